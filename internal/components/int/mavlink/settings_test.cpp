/*
 * Checks how a JSON settings object becomes the node's configuration: number truncation, flags and
 * paths, key bytes, endpoints and the rendered schema. The number and key cases go through Read,
 * which starts from a fresh Config and supplies an endpoint when the case has none. Cases that
 * need a captured log, a second reading into the same Config or a missing endpoint list call
 * ReadSettings directly. Refusals are compared by their full text, so rewording a message in the
 * reader breaks a test here.
 */
#include "internal/components/int/mavlink/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mavwire/transport/transport.h"
#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"

namespace tarvo::kinds::mavlink {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace t = mavwire::transport;

// The smallest list the reader accepts: a non-empty array whose object has a string type. The null
// type needs no address.
const json kEndpoint = json::array({{{"type", "null"}}});

// Returns either the filled Config or the error alone. What a failed reading had already set is
// lost with the local c, so partial results can't be tested through this helper.
Result<Config> Read(json settings) {
  Config c;
  if (!settings.contains("endpoints")) {
    settings["endpoints"] = kEndpoint;
  }
  auto s = ReadSettings(&settings, logging::Nop(), c);
  if (!s) {
    return std::unexpected(s.error());
  }
  return c;
}

TEST(SettingsTest, NumbersAreTruncatedToTheirFields) {
  struct Case {
    json settings;
    std::uint8_t system, component;
    mavwire::Version version;
    std::uint32_t frequency;
    std::chrono::nanoseconds period;
    std::int64_t autopilot, type;
  };
  // Ids keep their low eight bits: 256 becomes 0, -1 becomes 255, and 257.9 loses its fraction and
  // then wraps to 1. Negative frequencies and periods become 0 instead of wrapping, and 1500.7 is
  // cut to 1500 ms. 4294967299 is 2^32 + 3, so 3 remains. An outVersion of 2 is expected as V1, 3
  // as V2 and 0 as kNotGiven. Values of another JSON type count as absent, which leaves system id
  // 1 and V2.
  const std::vector<Case> cases = {
      {json::object(), 1, 0, mavwire::Version::V2, 0, 0ns, 0, 0},
      {{{"systemId", 256}, {"componentId", -1}, {"outVersion", 2}}, 0, 255, mavwire::Version::V1, 0, 0ns, 0, 0},
      {{{"systemId", 257.9}, {"outVersion", 3}, {"streamRequestFrequency", -3}}, 1, 0, mavwire::Version::V2, 0, 0ns,
       0, 0},
      {{{"systemId", "5"}, {"outVersion", 0}, {"streamRequestFrequency", 10.9}, {"heartbeatPeriod", 1500.7}}, 1, 0,
       mavwire::Version::kNotGiven, 10, 1500ms, 0, 0},
      {{{"heartbeatPeriod", -20}, {"heartbeatAutopilotType", 4294967299.0}, {"heartbeatSystemType", -1}}, 1, 0,
       mavwire::Version::V2, 0, 0ns, 3, -1},
      {{{"heartbeatPeriod", "5s"}, {"componentId", true}, {"outVersion", nullptr}}, 1, 0, mavwire::Version::V2, 0, 0ns,
       0, 0},
  };
  for (const auto& c : cases) {
    auto got = Read(c.settings);
    ASSERT_TRUE(got) << c.settings.dump() << ": " << got.error().what();
    const auto& n = got->nConf;
    EXPECT_EQ(n.OutSystemId, c.system) << c.settings.dump();
    EXPECT_EQ(n.OutComponentId, c.component) << c.settings.dump();
    EXPECT_EQ(n.OutVersion, c.version) << c.settings.dump();
    EXPECT_EQ(n.StreamRequestFrequency, c.frequency) << c.settings.dump();
    EXPECT_EQ(n.HeartbeatPeriod, c.period) << c.settings.dump();
    EXPECT_EQ(n.HeartbeatAutopilotType, c.autopilot) << c.settings.dump();
    EXPECT_EQ(n.HeartbeatSystemType, c.type) << c.settings.dump();
  }
}

TEST(SettingsTest, FlagsPathsAndTheMissingSystemIdWarning) {
  auto out = std::make_shared<logging::MemoryOutput>();
  const logging::Logger log = logging::Root().with_output(out).with_level(logging::Severity::kTrace);
  Config c;
  json settings = {{"dialectPath", "/d/x.xml"},     {"dialectIncludePath", ":a::b:"}, {"heartbeatEnable", false},
                   {"streamRequestEnable", true},   {"name", "drone"},                {"endpoints", kEndpoint}};
  ASSERT_TRUE(ReadSettings(&settings, log, c));
  EXPECT_EQ(c.name, "drone");
  EXPECT_EQ(c.xmlPath, "/d/x.xml");
  // The path is split at each colon and empty parts are kept, so the four colons of ":a::b:" give
  // five entries.
  EXPECT_EQ(c.xmlIncludes, (std::vector<std::string>{"", "a", "", "b", ""}));
  // The setting says enable while the node's field says disable, so the value is stored inverted.
  EXPECT_TRUE(c.nConf.HeartbeatDisable);
  EXPECT_TRUE(c.nConf.StreamRequestEnable);
  EXPECT_EQ(testing::LogEntriesWith(*out, "no MAVLink systemId specified; Using default value of 1").size(), 1u);
  // Read again without them: the include list is emptied, the rest kept.
  json again = {{"systemId", 3}, {"endpoints", kEndpoint}};
  ASSERT_TRUE(ReadSettings(&again, log, c));
  EXPECT_TRUE(c.xmlIncludes.empty());
  EXPECT_EQ(c.xmlPath, "/d/x.xml");
  // Declared gives heartbeatEnable a default of true, yet an absent key must not apply it: the
  // flag set by the first reading stays. A reader that copied every declared value would fail
  // here.
  EXPECT_TRUE(c.nConf.HeartbeatDisable);
}

TEST(SettingsTest, KeysAreThirtyTwoBytes) {
  // An unset key becomes an empty vector, which can't be mistaken for a set one because those have
  // 32 entries.
  const auto bytes = [](const std::optional<mavwire::Key>& k) {
    return k ? std::vector<int>(k->Bytes().begin(), k->Bytes().end()) : std::vector<int>{};
  };
  // The elements 1, -1 and 256 are cut to the bytes 1, 255 and 0, and the places after them are
  // filled with zeros.
  std::vector<int> three(32, 0);
  three[0] = 1;
  three[1] = 255;
  three[2] = 0;
  auto got = Read({{"outKey", {1, -1, 256}}, {"inKey", json::array()}});
  ASSERT_TRUE(got);
  EXPECT_EQ(bytes(got->nConf.OutKey), three);
  EXPECT_EQ(bytes(got->nConf.InKey), std::vector<int>(32, 0));
  // Forty elements, 1 to 40, are more than a key holds. The first 32 are kept, so the byte at
  // index 31 is 32, and the surplus is no error.
  json forty = json::array();
  for (int i = 0; i < 40; ++i) {
    forty.push_back(i + 1);
  }
  got = Read({{"outKey", forty}, {"inKey", "0102"}});
  ASSERT_TRUE(got);
  ASSERT_EQ(bytes(got->nConf.OutKey).size(), 32u);
  EXPECT_EQ(bytes(got->nConf.OutKey)[31], 32);
  EXPECT_FALSE(got->nConf.InKey);
  for (const char* name : {"outKey", "inKey"}) {
    // An array with an element that is no number is refused, whereas the string given for inKey
    // above only leaves the key unset.
    auto bad = Read({{name, {1, "2"}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().what(), std::string(name) + " must be an array of bytes");
  }
}

TEST(SettingsTest, EndpointsAndTheirRefusals) {
  struct Case {
    json endpoints;  // null: absent
    std::string error;
  };
  // Type names are matched with their case, and the type is judged before the address, so "udp"
  // fails on its name although an address is there. In the last row the null endpoint is valid,
  // but one bad entry refuses the whole list.
  const std::vector<Case> cases = {
      {nullptr, "missing property 'endpoints'"},
      {json::object(), "endpoints should be an array"},
      {json::array(), "at least one endpoint entry is required"},
      {{1}, "endpoints elements should be objects"},
      {{{{"address", "x"}}}, "endpoint element requires 'type' field"},
      {{{{"type", 3}}}, "endpoint element requires 'type' field"},
      {{{{"type", "udp"}, {"address", "x"}}}, "unknown endpoint type"},
      {{{{"type", "UdpClient"}, {"address", "x"}}}, "unknown endpoint type"},
      {{{{"type", "udpClient"}}}, "udpClient endpoint element requires 'address' field"},
      {{{{"type", "udpServer"}, {"address", 1}}}, "udpServer endpoint element requires 'address' field"},
      {{{{"type", "tcpClient"}}}, "tcpClient endpoint element requires 'address' field"},
      {{{{"type", "tcpServer"}}}, "tcpServer endpoint element requires 'address' field"},
      {{{{"type", "udpBroadcast"}}}, "udpBroadcast endpoint element requires 'address' field"},
      {{{{"type", "null"}}, {{"type", "serial"}}}, "serial endpoint element requires 'address' field"},
  };
  for (const auto& c : cases) {
    Config conf;
    // Built here and not through Read, which would add an endpoint list and hide the
    // missing-property case.
    json settings = json::object();
    if (!c.endpoints.is_null()) {
      settings["endpoints"] = c.endpoints;
    }
    auto s = ReadSettings(&settings, logging::Nop(), conf);
    ASSERT_FALSE(s) << c.endpoints.dump();
    EXPECT_EQ(s.error().what(), c.error) << c.endpoints.dump();
  }

  // Addresses are stored as given, without being parsed: an empty string and ":2" both pass. The
  // null type ignores its address, so the number 7 does no harm.
  auto got = Read({{"endpoints",
                    {{{"type", "udpClient"}, {"address", "1.2.3.4:5"}},
                     {{"type", "udpServer"}, {"address", ""}},
                     {{"type", "tcpClient"}, {"address", "h:1"}},
                     {{"type", "tcpServer"}, {"address", ":2"}},
                     {{"type", "udpBroadcast"}, {"address", "10.0.0.255:3"}},
                     {{"type", "serial"}, {"address", "/dev/ttyS0:57600"}},
                     {{"type", "null"}, {"address", 7}}}}});
  ASSERT_TRUE(got) << got.error().what();
  const auto& e = got->nConf.Endpoints;
  ASSERT_EQ(e.size(), 7u);
  // A cast to a reference throws on the wrong class, so each line checks the endpoint's type and
  // its place in the list as well as the address.
  EXPECT_EQ(dynamic_cast<const t::EndpointUdpClient&>(*e[0]).Address, "1.2.3.4:5");
  EXPECT_EQ(dynamic_cast<const t::EndpointUdpServer&>(*e[1]).Address, "");
  EXPECT_EQ(dynamic_cast<const t::EndpointTcpClient&>(*e[2]).Address, "h:1");
  EXPECT_EQ(dynamic_cast<const t::EndpointTcpServer&>(*e[3]).Address, ":2");
  EXPECT_EQ(dynamic_cast<const t::EndpointUdpBroadcast&>(*e[4]).BroadcastAddress, "10.0.0.255:3");
  EXPECT_EQ(dynamic_cast<const t::EndpointUdpBroadcast&>(*e[4]).LocalAddress, "");
  EXPECT_EQ(dynamic_cast<const t::EndpointSerial&>(*e[5]).Address, "/dev/ttyS0:57600");
  EXPECT_NE(dynamic_cast<const t::EndpointCustom&>(*e[6]).ReadWriteCloser, nullptr);
}

TEST(SettingsTest, TheSchemaShowsNoKey) {
  auto schema = SettingsSpec().Schema("mavlink");
  ASSERT_TRUE(schema);
  const auto doc = json::parse(schema->Render());
  // Every default under a key's setting is an empty value.
  const std::function<void(const json&)> empty_defaults = [&](const json& node) {
    if (node.is_object()) {
      for (const auto& [k, v] : node.items()) {
        if (k == "default") {
          // For this library empty() is true for null and for empty arrays and objects, but false
          // for an empty string, a number or a boolean, so those are compared one by one.
          EXPECT_TRUE(v.empty() || v == 0 || v == false || v == "") << v.dump();
        }
        empty_defaults(v);
      }
    } else if (node.is_array()) {
      for (const auto& v : node) {
        empty_defaults(v);
      }
    }
  };
  for (const char* key : {"outKey", "inKey"}) {
    // doc is const, and indexing a const object with a missing key is undefined, so the presence
    // check must stop the test first.
    ASSERT_TRUE(doc["properties"].contains(key));
    empty_defaults(doc["properties"][key]);
  }
}

}  // namespace
}  // namespace tarvo::kinds::mavlink
