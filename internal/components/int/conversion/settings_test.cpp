// The conversion settings: each refusal with its text, the presets' sources
// and schema, the defaults, and the rules read before a fault.
#include "internal/components/int/conversion/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::kinds::conversion {
namespace {

using nlohmann::json;

// A custom rule that passes on its own. Members of extra replace those of the same name, so a case
// can spoil a single member and keep the rest valid.
json Custom(json extra = json::object()) {
  json rule = {{"source", "/arm/state"}, {"messageParser", "[]"}, {"payloadSchemaName", kTransformSchemaName}};
  rule.update(extra);
  return rule;
}

TEST(ConversionSettings, RefusedSettingsGiveTheirTexts) {
  struct Case {
    json settings;
    std::string text;
  };
  // The cases follow the order of the checks, and each has a fault that stops the reading at the
  // expected text. The two with bad schemas also carry an empty "rules" object, so a missing
  // "rules" cannot be the cause of the refusal.
  const std::vector<Case> cases = {
      {json::object(), "transforms config missing property 'rules'"},
      {{{"rules", json::array()}}, "rules should be an object"},
      {{{"schemas", "x"}, {"rules", json::object()}}, "schemas should be an object"},
      {{{"schemas", {{"s", 1}}}, {"rules", json::object()}}, "schema definition must be a string"},
      {{{"rules", {{"r", 1}}}}, "rule configs should be objects"},
      {{{"rules", {{"r", {{"preset", 3}}}}}}, "'preset' configuration value must have a string value"},
      {{{"rules", {{"r", {{"preset", "lidar"}}}}}},
       "'preset' configuration value must be set to a valid option from the presets list"},
      {{{"rules", {{"r", Custom({{"messageParser", 1}})}}}}, "rule must have a 'messageParser' value"},
      {{{"rules", {{"r", Custom({{"payloadSchemaName", nullptr}})}}}}, "rule must have a 'payloadSchemaName'"},
      {{{"rules", {{"r", Custom({{"payloadSchemaName", "arm"}})}}}}, "no schema found for 'arm'"},
      {{{"schemas", {{"arm", "{\"$id\":"}}}, {"rules", {{"r", Custom({{"payloadSchemaName", "arm"}})}}}},
       "custom schema for 'r' is malformed: "},
      {{{"rules", {{"r", Custom({{"source", json::object()}})}}}}, "rule must have a 'source' value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    Config config;
    std::map<std::string, Rule> rules;
    auto s = ReadSettings(c.settings, config, rules);
    ASSERT_FALSE(s.has_value());
    // Compared by its beginning, because the text for a malformed schema goes on with the parser's
    // own message.
    EXPECT_TRUE(s.error().what().starts_with(c.text)) << s.error().what();
    // No case has more than one rule, and a rule that fails is never stored, so the map has to be
    // empty.
    EXPECT_TRUE(rules.empty());
  }
}

// Besides plain presets, the settings hold values that must have no effect: a "source" on the Spot
// preset, an "enabled" that is a string and a numeric "prefix". The rule "arm" names the preset
// "custom" outright, which has to read like a rule without a preset.
TEST(ConversionSettings, PresetsGiveTheirSourcesAndTheTransformSchema) {
  const json settings = {{"name", "tf"},
                         {"messageParserTimeout", "1s"},
                         {"schemas", {{"arm", R"({"$id":"%[1]s","type":"object"})"}}},
                         {"rules",
                          {{"ros", {{"preset", "ros_tf_transforms"}, {"prefix", "r1/"}}},
                           {"ros-own", {{"preset", "ros_tf_transforms"}, {"source", "/bridge/tf"}, {"enabled", "no"}}},
                           {"spot", {{"preset", "spot_transforms"}, {"source", "/elsewhere"}, {"enabled", false}}},
                           {"static", {{"preset", "static_transforms"}, {"transforms", json::array()}}},
                           {"arm", Custom({{"payloadSchemaName", "arm"}, {"preset", "custom"}, {"prefix", 7}})}}}};
  Config config;
  std::map<std::string, Rule> rules;
  ASSERT_TRUE(ReadSettings(settings, config, rules).has_value());
  EXPECT_EQ(config.name, "tf");
  EXPECT_EQ(config.parserTimeout, std::chrono::seconds(1));
  EXPECT_EQ(config.schemas.at(kTransformSchemaName), kTransformSchema);
  // The built-in schema and "arm".
  EXPECT_EQ(config.schemas.size(), 2u);
  struct Want {
    const char* id;
    Handler handler;
    const char* source;
    const char* schema;
    bool enabled;
  };
  // "ros-own" moves its source to "/bridge/tf" and stays enabled despite "enabled" being "no".
  // "spot" keeps the preset's source although "/elsewhere" was given, and its boolean false does
  // disable it.
  for (const Want& w : {Want{"ros", Handler::kROS, "/ros/tf", kTransformSchemaName, true},
                        Want{"ros-own", Handler::kROS, "/bridge/tf", kTransformSchemaName, true},
                        Want{"spot", Handler::kSpot, "/spot/robot_state/**", kTransformSchemaName, false},
                        Want{"static", Handler::kStatic, "/tarvo/agent/telemetry/heartbeat", kTransformSchemaName, true},
                        Want{"arm", Handler::kCustom, "/arm/state", "arm", true}}) {
    SCOPED_TRACE(w.id);
    ASSERT_EQ(rules.count(w.id), 1u);
    const Rule& r = rules.at(w.id);
    EXPECT_EQ(r.handler, w.handler);
    EXPECT_EQ(r.source, w.source);
    EXPECT_EQ(r.payloadSchemaName, w.schema);
    EXPECT_EQ(r.enabled, w.enabled);
    // In these settings the custom handler belongs only to the rule that names no table preset, so
    // the handler tells what fromPreset must be.
    EXPECT_EQ(r.fromPreset, w.handler != Handler::kCustom);
    // The whole rule object is kept, members that were ignored included; the static preset finds
    // its "transforms" list there.
    EXPECT_EQ(r.settings, settings["rules"][w.id]);
  }
  EXPECT_EQ(rules.at("ros").prefix, "r1/");
  EXPECT_EQ(rules.at("arm").prefix, "");  // not a string
  EXPECT_EQ(rules.at("arm").parser, "[]");
}

// Two faults of different weight in one call: the bad timeout is passed over, while the bad preset
// of "b" ends the reading and leaves "a" in the map.
TEST(ConversionSettings, ATimeoutThatDoesNotParseIsTheDefaultAndRulesBeforeAFaultStay) {
  Config config;
  std::map<std::string, Rule> rules;
  auto s = ReadSettings({{"messageParserTimeout", "soon"},
                         {"rules", {{"a", {{"preset", "spot_transforms"}}}, {"b", {{"preset", 1}}}}}},
                        config, rules);
  ASSERT_FALSE(s.has_value());
  // "soon" was refused by the duration parser, so the value set at the start of the reading is
  // still there.
  EXPECT_EQ(config.parserTimeout, kDefaultParserTimeout);
  ASSERT_EQ(rules.size(), 1u);  // "a" comes before "b"
  EXPECT_EQ(rules.begin()->first, "a");
}

}  // namespace
}  // namespace tarvo::kinds::conversion
