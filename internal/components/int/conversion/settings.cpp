/*
 * Turns the JSON settings of the component into a Config and a map of rules. ReadSettings stores
 * the schemas first and then hands each rule object to ReadRule, which fills it from the preset
 * table or, for a custom rule, through ReadCustom. Schemas have to be complete before the rules
 * are read, because a custom rule is refused when its schema name is not found. Optional values of
 * the wrong kind mostly fall back to defaults, while faults in the schemas or rules end the
 * reading with an error.
 */
#include "internal/components/int/conversion/settings.h"

#include <functional>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/duration/duration.h"

namespace tarvo::kinds::conversion {

// The placeholder stands inside a JSON string, so the template parses as JSON even before the URI
// is put in. Custom schemas are parsed in the same unfilled form.
const char* const kTransformSchema =
    R"({"$id":"%[1]s","$schema":"https://json-schema.org/draft-07/schema#","type":"object",)"
    R"("properties":{"id":{"type":"string"},"parent":{"type":"string"},)"
    R"("rot":{"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"},"z":{"type":"number"},"w":{"type":"number"}}},)"
    R"("tim":{"type":"integer"},)"
    R"("pos":{"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"},"z":{"type":"number"}}}}})";

namespace {

using nlohmann::json;

// One preset: what its rules run and which source they subscribe to.
struct Preset {
  Handler handler;
  std::function<std::string(const json& rule)> source;
};

// The table is built on the first call and shared from then on. "custom" is not in it, since
// ReadRule handles that name itself.
const std::map<std::string, Preset, std::less<>>& Presets() {
  static const std::map<std::string, Preset, std::less<>> presets{
      {"ros_tf_transforms",
       {Handler::kROS,
        [](const json& rule) {
          // A "source" that is missing or not a string gives the default topic and no error; of
          // the presets, only this one looks at the rule.
          const auto s = rule.find("source");
          return s != rule.end() && s->is_string() ? s->get<std::string>() : std::string("/ros/tf");
        }}},
      {"spot_transforms", {Handler::kSpot, [](const json&) { return std::string("/spot/robot_state/**"); }}},
      {"static_transforms",
       {Handler::kStatic, [](const json&) { return std::string("/tarvo/agent/telemetry/heartbeat"); }}},
  };
  return presets;
}

// The pointer leads into the object passed in, so it is valid only while that object lives and is
// not changed.
const json* Member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The checks run in a fixed order, parser, schema name, schema text, source, so a rule with
// several faults reports the first of these. The rule's fields are written only after all checks
// have passed.
Status ReadCustom(const std::string& id, const json& object, const Config& config, Rule& rule) {
  const json* parser = Member(object, "messageParser");
  if (parser == nullptr || !parser->is_string()) {
    return Fail("rule must have a 'messageParser' value");
  }
  const json* schema = Member(object, "payloadSchemaName");
  if (schema == nullptr || !schema->is_string()) {
    return Fail("rule must have a 'payloadSchemaName'");
  }
  const std::string& name = schema->get_ref<const std::string&>();
  const auto found = config.schemas.find(name);
  if (found == config.schemas.end()) {
    return Fail(Error("no schema found for '" + name + "'"));
  }
  // This tests only that the text is well-formed JSON, not that it is a valid schema. A malformed
  // schema that no custom rule names goes unnoticed here.
  if (auto parsed = canonical_json::Parse(found->second); !parsed) {
    return Fail(Error("custom schema for '" + id + "' is malformed: " + parsed.error().what()));
  }
  const json* source = Member(object, "source");
  if (source == nullptr || !source->is_string()) {
    return Fail("rule must have a 'source' value");
  }
  rule.handler = Handler::kCustom;
  rule.preset = "custom";
  rule.parser = parser->get<std::string>();
  rule.payloadSchemaName = name;
  rule.source = source->get<std::string>();
  return Ok();
}

Status ReadRule(const std::string& id, const json& object, const Config& config, Rule& rule) {
  if (!object.is_object()) {
    return Fail("rule configs should be objects");
  }
  rule.id = id;
  const json* enabled = Member(object, "enabled");
  // Only a boolean false disables a rule: a missing member or a value such as "no" leaves it
  // enabled.
  rule.enabled = enabled == nullptr || !enabled->is_boolean() || enabled->get<bool>();
  const json* prefix = Member(object, "prefix");
  rule.prefix = prefix != nullptr && prefix->is_string() ? prefix->get<std::string>() : std::string();
  const json* preset = Member(object, "preset");
  if (preset != nullptr) {
    if (!preset->is_string()) {
      return Fail("'preset' configuration value must have a string value");
    }
    const std::string& name = preset->get_ref<const std::string&>();
    // A rule that says "custom" and a rule without a preset both leave fromPreset false and go on
    // to ReadCustom. This relies on the caller passing a fresh Rule.
    if (name != "custom") {
      const auto found = Presets().find(name);
      if (found == Presets().end()) {
        return Fail("'preset' configuration value must be set to a valid option from the presets list");
      }
      rule.handler = found->second.handler;
      rule.preset = name;
      rule.fromPreset = true;
      rule.payloadSchemaName = kTransformSchemaName;
      rule.source = found->second.source(object);
    }
  }
  if (!rule.fromPreset) {
    if (Status s = ReadCustom(id, object, config, rule); !s) {
      return s;
    }
  }
  rule.settings = object;
  return Ok();
}

}  // namespace

Status ReadSettings(const json& settings, Config& config, std::map<std::string, Rule>& rules) {
  // The built-in schema goes in first, so an entry of the same name in the settings replaces it.
  config.schemas[kTransformSchemaName] = kTransformSchema;
  config.parserTimeout = kDefaultParserTimeout;
  // Settings that are not an object are read as an empty one and so fail on the missing "rules".
  // The named object keeps the reference and the pointers from Member valid.
  const json empty = json::object();
  const json& s = settings.is_object() ? settings : empty;
  if (const json* name = Member(s, "name"); name != nullptr && name->is_string()) {
    config.name = name->get<std::string>();
  }
  if (const json* timeout = Member(s, "messageParserTimeout"); timeout != nullptr && timeout->is_string()) {
    // A duration that does not parse is no error; the default set above stays.
    if (auto parsed = duration::Parse(timeout->get_ref<const std::string&>())) {
      config.parserTimeout = *parsed;
    }
  }
  if (const json* schemas = Member(s, "schemas"); schemas != nullptr) {
    if (!schemas->is_object()) {
      return Fail("schemas should be an object");
    }
    for (const auto& [name, text] : schemas->items()) {
      if (!text.is_string()) {
        return Fail("schema definition must be a string");
      }
      config.schemas[name] = text.get<std::string>();
    }
  }
  const json* list = Member(s, "rules");
  if (list == nullptr) {
    return Fail("transforms config missing property 'rules'");
  }
  if (!list->is_object()) {
    return Fail("rules should be an object");
  }
  // The JSON object yields its ids in sorted order, so with a good rule "a" and a faulty rule "b",
  // "a" is stored before the reading fails on "b".
  for (const auto& [id, object] : list->items()) {
    Rule rule;
    if (Status read = ReadRule(id, object, config, rule); !read) {
      return read;
    }
    rules[id] = std::move(rule);
  }
  return Ok();
}

}  // namespace tarvo::kinds::conversion
