/*
 * Checks how a settings object becomes resolved settings: what is refused, what falls back to a
 * default and what is logged on the way. Where log lines matter, ParseSettings gets a logger that
 * writes to memory, and the test compares both the result and the lines of one level. The last
 * test covers the schema text of a source definition, which needs no logger.
 */
#include "internal/tcp/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"

namespace tarvo::tcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The logger and the test share the output, so the lines can be read after the call. out must stay
// declared before log, whose initializer uses it, because members are set up in the order they are
// declared.
struct Logged {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);

  // The lines of one level, parsed.
  std::vector<json> at(std::string_view level) const {
    std::vector<json> r;
    for (const auto& line : out->lines()) {
      // parse throws on a line that is not JSON, which fails the test.
      json j = json::parse(line);
      if (j["level"] == level) r.push_back(std::move(j));
    }
    return r;
  }
};

// With no settings, or with address and type both empty, the address is what gets reported. An
// absent type has a text of its own, while lower case "raw" counts as unknown.
TEST(TcpSettings, RefusalsComeInOrderWithTheirTexts) {
  struct Case {
    json settings;
    std::string error;
    bool logged;  // at error level, before it is returned
  };
  const std::vector<Case> cases = {
      {json(nullptr), "provided config did not have required setting address", true},
      {{{"type", "RAW"}}, "provided config did not have required setting address", true},
      {{{"address", ""}, {"type", ""}}, "provided config did not have required setting address", true},
      {{{"address", ":0"}}, "provided config did not have a payload", true},
      {{{"address", ":0"}, {"type", "raw"}}, "invalid payload type", true},
      {{{"address", 7}, {"type", "RAW"}}, "failed to unmarshal settings: address: expected a string, got a number",
       false},
      {{{"address", ":0"}, {"type", "RAW"}, {"rawPktBytes", "16"}}, "failed to unmarshal settings: rawPktBytes", false},
      {{{"address", ":0"}, {"type", "RAW"}, {"rawPktTxTimeout", "soon"}},
       "failed to unmarshal settings: rawPktTxTimeout: invalid duration", false},
      {{{"address", ":0"}, {"type", "HCBF"}, {"hcbfAddresses", {{"1", 2}}}}, "failed to unmarshal settings", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    Logged logged;
    auto s = ParseSettings(c.settings, logged.log);
    ASSERT_FALSE(s);
    // rfind from position 0 can match just at the start, so c.error is compared as a prefix and a
    // case may leave out the detailed reason.
    EXPECT_EQ(s.error().what().rfind(c.error, 0), 0u) << s.error().what();
    if (c.logged) {
      auto errors = logged.at("error");
      // Exactly one line: the refusal ends the parsing before a second could be logged.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]["msg"], c.error) << errors[0];
    }
  }
  Logged logged;
  ASSERT_FALSE(ParseSettings({{"address", ":0"}, {"type", "Json"}}, logged.log));
  // The error text does not name the refused type; the log field does, spelled as given.
  EXPECT_EQ(logged.at("error").at(0)["type"], "Json");
}

// A plain number is a count of nanoseconds, so 2500000 equals 2500us. The row with three warnings
// has a negative size and two negative timeouts, while zeros and an empty timeout give none.
TEST(TcpSettings, RawPacketSizeAndTimeouts) {
  struct Case {
    json given;
    std::uint64_t bytes;
    std::chrono::nanoseconds tx, rx;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {json::object(), 16, kNever, kNever, 0},
      {{{"rawPktBytes", 0}, {"rawPktTxTimeout", 0}, {"rawPktRxTimeout", ""}}, 16, kNever, kNever, 0},
      {{{"rawPktBytes", 0.5}}, 0, kNever, kNever, 0},
      {{{"rawPktBytes", 40.9}, {"rawPktTxTimeout", "1s"}, {"rawPktRxTimeout", 2500000}}, 40, 1s, 2500us, 0},
      {{{"rawPktBytes", -3}, {"rawPktTxTimeout", -5}, {"rawPktRxTimeout", "-1s"}}, 16, kNever, kNever, 3},
      {{{"rawPktBytes", 1e30}}, 16, kNever, kNever, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    json settings = c.given;
    settings["address"] = "127.0.0.1:0";
    settings["type"] = "RAW";
    // An unknown key has to pass without an error or a warning, so it is added to each case.
    settings["unknown"] = true;
    Logged logged;
    auto s = ParseSettings(settings, logged.log);
    ASSERT_TRUE(s) << s.error().what();
    EXPECT_EQ(s->type, PayloadType::kRaw);
    EXPECT_EQ(s->packet_bytes, c.bytes);
    EXPECT_EQ(s->tx_timeout, c.tx);
    EXPECT_EQ(s->rx_timeout, c.rx);
    EXPECT_EQ(logged.at("warn").size(), c.warnings);
  }
}

TEST(TcpSettings, TypesAndAddressTables) {
  const std::vector<std::pair<std::string, PayloadType>> types = {
      {"RAW", PayloadType::kRaw},   {"JSON", PayloadType::kJson}, {"ENVELOPED", PayloadType::kEnveloped},
      {"HCBF", PayloadType::kHcbf}, {"PWBF", PayloadType::kPwbf},
  };
  for (const auto& [text, type] : types) {
    auto s = ParseSettings({{"address", ":0"}, {"type", text}});
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(s->type, type);
  }

  Logged logged;
  auto s = ParseSettings({{"address", ":9000"},
                          {"type", "HCBF"},
                          {"hcbfAddresses", {{"0x0A", "boom"}, {"10", "jib"}, {"mast", "x"}, {"256", "hook"}}}},
                         logged.log);
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_EQ(s->address, ":9000");
  // "0x0A" and "10" are both address 10. The keys come in text order, so "0x0A" is first and its
  // topic stays. 256 keeps its low 8 bits, which are 0.
  EXPECT_EQ(s->hcbf_addresses.topics, (std::map<std::uint32_t, std::string>{{10, "boom"}, {0, "hook"}}));
  auto errors = logged.at("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["msg"], "invalid HCBF message address");
  EXPECT_EQ(errors[0]["address"], "mast");
  EXPECT_TRUE(errors[0].contains("error"));
  auto warnings = logged.at("warn");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["msg"], "duplicate HCBF message address");
  EXPECT_EQ(warnings[0]["address"], "0x0A");
  EXPECT_EQ(warnings[0]["duplicate"], "10");

  Logged pwbf_log;
  s = ParseSettings({{"address", ":0"}, {"type", "PWBF"}, {"pwbfAddresses", {{"65537", "one"}, {"-1", "x"}}}},
                    pwbf_log.log);
  ASSERT_TRUE(s);
  // 65537 is 65536 + 1, so 16 bits leave 1; "-1" is refused instead of wrapping round to 65535.
  EXPECT_EQ(s->pwbf_addresses.topics, (std::map<std::uint32_t, std::string>{{1, "one"}}));
  EXPECT_EQ(pwbf_log.at("error").at(0)["msg"], "invalid PWBF message address");

  s = ParseSettings({{"address", ":0"}, {"type", "ENVELOPED"}, {"definitionRequired", true},
                     {"sourceDef", {{"schema", "x"}}}});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->definition_required);
  // The definition is kept whole as JSON, not reduced to its schema text.
  EXPECT_EQ(s->source_def, (json{{"schema", "x"}}));
}

}  // namespace
}  // namespace tarvo::tcp

namespace tarvo::tcp {
namespace {

// A schema given as text comes back character for character, and one given as an object is written
// out without spaces. With no usable schema the result is nullopt, which an empty text would not
// equal.
TEST(TcpSettings, ASourceDefinitionGivesItsSchemaTextOnlyWhenItHasOne) {
  using nlohmann::json;
  struct Case {
    json definition;
    std::optional<std::string> schema;
  };
  const std::vector<Case> cases = {
      {{{"schema", R"({"type":"object"})"}, {"hash", "x"}}, R"({"type":"object"})"},
      {{{"schema", {{"type", "number"}}}}, R"({"type":"number"})"},
      {{{"schema", 7}}, std::nullopt},
      {{{"hasChildren", false}}, std::nullopt},
      {json::array({1}), std::nullopt},
      {json(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceDefinitionSchema(c.definition), c.schema) << c.definition.dump();
}

}  // namespace
}  // namespace tarvo::tcp
