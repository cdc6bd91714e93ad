// The receiver link's settings: what each accepted form gives, and the first
// refusal in the order and with the texts older configurations know.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "internal/gnss/settings.h"

namespace tarvo::gnss {
namespace {

using nlohmann::json;

ReadResult Read(const json& settings) { return ReadSettings(std::make_shared<const json>(settings), logging::Nop()); }

// Each row gives settings and the exact text expected. Rows with two faults pin the order of
// judgement: parity "x" with stop bits 3 must report the parity.
TEST(GnssSettings, TheFirstRefusalInOrder) {
  struct Case {
    json settings;
    std::string error;
  };
  // Accepted as it stands, as the first row of the next test shows, so a refusal in the rows that
  // extend it comes from the added keys.
  const json serial = {{"type", "serial"}, {"address", "/dev/ttyS0"}};
  // The base is taken by value, so update() adds or replaces keys in a copy and the shared serial
  // object stays unchanged for later rows.
  const auto with = [](json base, const json& extra) {
    base.update(extra);
    return base;
  };
  // An absent endpoint and a null one are separate rows, as they must give different texts.
  // "Serial" and "SBF" show that type and protocol are matched by case, while "Weird" comes back
  // lower-cased.
  const std::vector<Case> cases = {
      {json::object(), "'protocol' is invalid; supported values are 'sbf' and 'ubx'"},
      {{{"protocol", "SBF"}, {"endpoint", serial}}, "'protocol' is invalid; supported values are 'sbf' and 'ubx'"},
      {{{"protocol", 1}, {"endpoint", serial}}, "'protocol' is invalid; supported values are 'sbf' and 'ubx'"},
      // The protocol is judged before a missing endpoint.
      {{{"protocol", "ubxx"}}, "'protocol' is invalid; supported values are 'sbf' and 'ubx'"},
      {{{"protocol", "ubx"}}, "'endpoint' object is required"},
      {{{"protocol", "ubx"}, {"endpoint", nullptr}}, "'endpoint' should be an object"},
      {{{"protocol", "ubx"}, {"endpoint", "tcp://x"}}, "'endpoint' should be an object"},
      {{{"protocol", "sbf"}, {"endpoint", {{"type", "Serial"}, {"address", "/dev/x"}}}}, "unknown endpoint type 'Serial'"},
      {{{"protocol", "sbf"}, {"endpoint", {{"type", "tcp"}}}}, "'address' is invalid"},
      {{{"protocol", "sbf"}, {"endpoint", {{"type", "tcp"}, {"address", 4}}}}, "'address' is invalid"},
      {{{"protocol", "sbf"}, {"endpoint", with(serial, {{"parity", "Weird"}})}}, "unknown parity 'weird'"},
      {{{"protocol", "sbf"}, {"endpoint", with(serial, {{"stopbits", 3}})}}, "unknown stop bits '3'"},
      {{{"protocol", "sbf"}, {"endpoint", with(serial, {{"stopbits", 2.5}})}}, "unknown stop bits '2.5'"},
      // Parity is judged before the stop bits.
      {{{"protocol", "sbf"}, {"endpoint", with(serial, {{"parity", "x"}, {"stopbits", 3}})}}, "unknown parity 'x'"},
  };
  for (const auto& c : cases) {
    const auto read = Read(c.settings);
    // An ASSERT, since error() on the next line needs a refusal to read; it ends the test at the
    // first row wrongly accepted, whereas the EXPECT below lets later rows run.
    ASSERT_FALSE(read.settings.has_value()) << c.settings.dump();
    EXPECT_EQ(read.settings.error().what(), c.error) << c.settings.dump();
  }
}

TEST(GnssSettings, AcceptedFormsAndTheirLineSettings) {
  // The expected link is written as an aggregate, so its values follow the member order of
  // LinkSettings: type, address, baud, data bits, parity, stop bits.
  struct Case {
    json endpoint;
    LinkSettings link;
  };
  using devio::Parity;
  using devio::StopBits;
  // Fractions are cut, not rounded: 9600.9 baud gives 9600 and 7.5 data bits give 7. The tcp row
  // carries a parity that a serial line would refuse, showing that the key is not read for that
  // type.
  const std::vector<Case> cases = {
      {{{"type", "serial"}, {"address", "/dev/ttyS0"}}, {LinkType::kSerial, "/dev/ttyS0", 115200, 8, Parity::kNone, StopBits::kOne}},
      {{{"type", "serial"}, {"address", "/dev/a"}, {"baud", 9600.9}, {"databits", 7.5}, {"parity", "Odd"}, {"stopbits", 1.5}},
       {LinkType::kSerial, "/dev/a", 9600, 7, Parity::kOdd, StopBits::kOnePointFive}},
      // Data bits kept in 8 bits; a parity that is no text is none, stop bits that are no number 1.
      {{{"type", "serial"}, {"address", "/dev/a"}, {"databits", 264}, {"parity", 3}, {"stopbits", "2"}},
       {LinkType::kSerial, "/dev/a", 115200, 8, Parity::kNone, StopBits::kOne}},
      {{{"type", "serial"}, {"address", "/dev/a"}, {"parity", "S"}, {"stopbits", 2}},
       {LinkType::kSerial, "/dev/a", 115200, 8, Parity::kSpace, StopBits::kTwo}},
      // A USB adaptor reads none of the line's keys: 9600 8N1.
      {{{"type", "usb"}, {"address", "/dev/ttyUSB0"}, {"baud", 115200}, {"parity", "even"}, {"stopbits", 3}},
       {LinkType::kUsb, "/dev/ttyUSB0", 9600, 8, Parity::kNone, StopBits::kOne}},
      {{{"type", "tcp"}, {"address", "127.0.0.1:28784"}, {"parity", "nonsense"}},
       {LinkType::kTcp, "127.0.0.1:28784", 115200, 8, Parity::kNone, StopBits::kOne}},
      // No type: accepted; every open then fails.
      {{{"address", "x"}}, {LinkType::kNone, "x", 115200, 8, Parity::kNone, StopBits::kOne}},
  };
  for (const auto& c : cases) {
    const auto read = Read({{"protocol", "ubx"}, {"endpoint", c.endpoint}, {"name", "rover"}});
    // The streamed error() is evaluated only when the assertion fails, so it is not called on an
    // accepted row.
    ASSERT_TRUE(read.settings.has_value()) << c.endpoint.dump() << ": " << read.settings.error().what();
    const LinkSettings& l = read.settings->link;
    EXPECT_EQ(l.type, c.link.type) << c.endpoint.dump();
    EXPECT_EQ(l.address, c.link.address);
    EXPECT_EQ(l.baud, c.link.baud) << c.endpoint.dump();
    EXPECT_EQ(l.data_bits, c.link.data_bits) << c.endpoint.dump();
    EXPECT_EQ(l.parity, c.link.parity) << c.endpoint.dump();
    EXPECT_EQ(l.stop_bits, c.link.stop_bits) << c.endpoint.dump();
    EXPECT_EQ(read.settings->protocol, "ubx");
    EXPECT_EQ(read.name, "rover");
  }
}

// ReadSettings copies the name before its first check, so a refused protocol still leaves it for
// the caller.
TEST(GnssSettings, TheNameIsReadEvenWhenTheRestIsRefused) {
  const auto read = Read({{"name", "base"}, {"protocol", "nmea"}});
  EXPECT_EQ(read.name, "base");
  EXPECT_FALSE(read.settings.has_value());
  // A null pointer reads as an empty object, so the protocol is the first thing refused.
  EXPECT_EQ(ReadSettings(nullptr, logging::Nop()).settings.error().what(),
            "'protocol' is invalid; supported values are 'sbf' and 'ubx'");
}

}  // namespace
}  // namespace tarvo::gnss
