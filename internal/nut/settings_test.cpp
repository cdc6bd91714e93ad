// The "nut" settings: the table of values and what they become, the
// refusal of a value of the wrong type, and the published document.
#include "internal/nut/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::nut {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Wraps a copy of the value in the shared pointer ParseSettings takes and leaves the logger at its
// silent default.
Result<Settings> Parse(const json& settings) { return ParseSettings(std::make_shared<const json>(settings)); }

TEST(NutSettings, EmptySettingsDiscoverOnTheLocalServer) {
  // Three ways of giving nothing: no object at all, an object without keys, and a key whose value
  // is null, which has to count as missing and not as a wrong type.
  for (const auto& given : {std::shared_ptr<const json>(), std::make_shared<const json>(json::object()),
                            std::make_shared<const json>(json{{"host", nullptr}})}) {
    auto parsed = ParseSettings(given);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
    EXPECT_EQ(parsed->Host, "127.0.0.1");
    EXPECT_EQ(parsed->Port, 3493);
    EXPECT_TRUE(parsed->UPSNames.empty());
    EXPECT_EQ(parsed->Interval, 5s);
    EXPECT_FALSE(parsed->UseAuth);
  }
}

TEST(NutSettings, ValuesAndTheirReplacements) {
  struct Case {
    json settings;
    std::chrono::nanoseconds interval;
    std::int32_t port;
    std::string host;
  };
  // Bare interval numbers are nanoseconds: 2000000000 is 2 s, and the fraction of 2000000000.9 is
  // dropped. Whatever lies below kMinInterval, the empty text included, comes out as 1 s. Port 0
  // turns into the default, but -1 is kept, since only 0 is replaced.
  const std::vector<Case> cases = {
      {{{"interval", "0s"}}, 1s, 3493, "127.0.0.1"},
      {{{"interval", "250ms"}}, 1s, 3493, "127.0.0.1"},
      {{{"interval", -1}}, 1s, 3493, "127.0.0.1"},
      {{{"interval", ""}}, 1s, 3493, "127.0.0.1"},
      {{{"interval", "2s"}}, 2s, 3493, "127.0.0.1"},
      {{{"interval", 2000000000}}, 2s, 3493, "127.0.0.1"},
      {{{"interval", 2000000000.9}}, 2000000000ns, 3493, "127.0.0.1"},
      {{{"interval", "10m"}}, 10min, 3493, "127.0.0.1"},
      {{{"port", 0}, {"host", ""}}, 5s, 3493, "127.0.0.1"},
      {{{"port", 4000}, {"host", "ups.local"}}, 5s, 4000, "ups.local"},
      {{{"port", -1}}, 5s, -1, "127.0.0.1"},
  };
  // The unit bound has a table of its own, as Case has no field for it; 1 is the lowest value
  // accepted.
  for (const auto& [given, bound] : std::vector<std::pair<json, std::int32_t>>{
           {json::object(), 256}, {{{"maxUnits", 1}}, 1}, {{{"maxUnits", 3}}, 3}}) {
    auto parsed = Parse(given);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
    EXPECT_EQ(parsed->MaxUnits, bound) << given.dump();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    auto parsed = Parse(c.settings);
    // An ASSERT, because the lines below dereference the result, which holds no settings after a
    // failure.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
    EXPECT_EQ(parsed->Interval, c.interval);
    EXPECT_EQ(parsed->Port, c.port);
    EXPECT_EQ(parsed->Host, c.host);
  }
  // The reader checks only that the names are strings, so a duplicate and a name with a space come
  // through unchanged and in order.
  auto full = Parse({{"upsNames", {"ups1", "ups1", "a b"}}, {"useAuth", true}});
  ASSERT_TRUE(full.has_value()) << full.error().what();
  EXPECT_EQ(full->UPSNames, (std::vector<std::string>{"ups1", "ups1", "a b"}));
  EXPECT_TRUE(full->UseAuth);
}

TEST(NutSettings, AValueOfTheWrongTypeRefusesTheSettings) {
  // Each prefix names the key at fault. The ports fail for different reasons: text is not
  // converted, 3493.5 is not whole, and 4294967296 is whole but does not fit 32 bits. The bounds 0
  // and -1 quote the reason too, which tells them from the type failure of "many".
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"port", "3493"}}, "failed to unmarshal settings: port: "},
      {{{"port", 3493.5}}, "failed to unmarshal settings: port: "},
      {{{"port", 4294967296}}, "failed to unmarshal settings: port: "},
      {{{"host", 5}}, "failed to unmarshal settings: host: "},
      {{{"upsNames", "ups1"}}, "failed to unmarshal settings: upsNames: "},
      {{{"upsNames", {"ups1", 2}}}, "failed to unmarshal settings: upsNames: "},
      {{{"interval", "soon"}}, "failed to unmarshal settings: interval: invalid duration"},
      {{{"interval", true}}, "failed to unmarshal settings: interval: invalid duration"},
      {{{"useAuth", "yes"}}, "failed to unmarshal settings: useAuth: "},
      {{{"maxUnits", "many"}}, "failed to unmarshal settings: maxUnits: "},
      // A bound below 1 keeps no unit at all, and -1 taken as a size none.
      {{{"maxUnits", 0}}, "failed to unmarshal settings: maxUnits: expected a whole number of at least 1"},
      {{{"maxUnits", -1}}, "failed to unmarshal settings: maxUnits: expected a whole number of at least 1"},
  };
  for (const auto& [settings, prefix] : cases) {
    SCOPED_TRACE(settings.dump());
    auto parsed = Parse(settings);
    ASSERT_FALSE(parsed.has_value());
    // Only the start is compared, because some reasons go on with the type or value that was
    // found.
    EXPECT_TRUE(parsed.error().what().starts_with(prefix)) << parsed.error().what();
  }
}

// Pins the published document, so a new setting or a changed default has to be entered here as
// well. The "5s" is written out in the spec's shape, apart from kDefaultInterval, so changing that
// constant means changing both.
TEST(NutSettings, TheDocumentHasTheSixPropertiesWithTheirDefaults) {
  auto document = canonical_json::Parse(SettingsSpec().Schema("nut")->Render());
  ASSERT_TRUE(document.has_value());
  // Compared as parsed JSON: key order and spacing do not matter, but a missing or additional
  // property fails.
  EXPECT_EQ(*document, json::parse(R"({
    "$id": "nut",
    "$schema": "https://json-schema.org/draft-07/schema#",
    "type": "object",
    "properties": {
      "host": {"type": "string", "default": "127.0.0.1"},
      "port": {"type": "integer", "default": 3493},
      "upsNames": {"type": "array", "default": [], "items": {"type": "string", "default": ""}},
      "interval": {"type": "string", "default": "5s"},
      "useAuth": {"type": "boolean", "default": false},
      "maxUnits": {"type": "integer", "default": 256}
    }
  })"));
}

}  // namespace
}  // namespace tarvo::nut
