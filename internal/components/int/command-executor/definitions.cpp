/*
 * Turns the JSON group of commands into a map from command id to definition. The small readers at
 * the top never fail: they fall back to a zero value, so LoadDefinitions can check for empty or
 * zero instead of for presence. An item that breaks a rule is logged and skipped while the others
 * still load.
 */
#include "internal/components/int/command-executor/definitions.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>


namespace tarvo::kinds::command_executor {
namespace {

// The typed reads of the group: a missing key or a value of another type
// reads as the type's zero value.
const nlohmann::json& At(const nlohmann::json& object, const char* key) {
  // Static, so the returned reference stays valid. Null is not an object either, so lookups chain:
  // with no "settings", the target reads as empty.
  static const nlohmann::json kNull;
  if (!object.is_object()) {
    return kNull;
  }
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string String(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

double Float(const nlohmann::json& v) { return v.is_number() ? v.get<double>() : 0.0; }

std::int64_t Int(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Casting a double outside the range of int64 is undefined, so such values read as 0. Others
    // lose their fraction: 2.9 becomes 2.
    if (std::isfinite(d) && d > -9.2e18 && d < 9.2e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  return 0;
}

bool Bool(const nlohmann::json& v) { return v.is_boolean() && v.get<bool>(); }

std::map<std::string, std::string> StringMap(const nlohmann::json& v) {
  std::map<std::string, std::string> out;
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      if (value.is_string()) {
        out[key] = value.get<std::string>();
      }
    }
  }
  return out;
}

}  // namespace

// Returns nullopt only when the group itself is no object; a group whose items are all bad gives
// an empty map.
std::optional<Definitions> LoadDefinitions(const nlohmann::json& items, const types::TarvoURIBuilder& agent,
                                           const logging::Logger& log) {
  if (!items.is_object()) {
    log.error("couldn't get items from config");
    return std::nullopt;
  }
  // The loop changes the default scheme, so it works on a copy and leaves the agent's builder
  // alone.
  auto builder = agent.Copy();
  Definitions out;
  for (const auto& [key, item] : items.items()) {
    const std::string id = String(At(item, "id"));
    if (id.empty()) {
      log.error("bad config; empty command id");
      continue;
    }
    if (Int(At(item, "schemaVersion")) != 1) {
      log.error("bad config; unsupported command schema version", {{"id", id}});
      continue;
    }
    auto def = std::make_shared<CommandDefinition>();
    def->topic = id;
    def->name = String(At(item, "name"));
    const std::string type = String(At(item, "type"));
    if (type == "callService") {
      // Has to precede FromCanonical, so that a target without a scheme, such as "/echo/echo", is
      // read as a service here and as a control address for sendMessage.
      builder->SetDefaultScheme("svc");
      def->action = kCallService;
    } else if (type == "sendMessage") {
      builder->SetDefaultScheme("ctl");
      def->action = kSendMessage;
    } else {
      log.error("bad config; unsupported action type " + type + " for command " + id, {{"id", id}});
      continue;
    }
    const nlohmann::json& settings = At(item, "settings");
    def->meta = StringMap(At(settings, "payloadMeta"));
    const std::string target = String(At(settings, "target"));
    if (target.empty()) {
      log.error("bad config; empty target for command " + id, {{"id", id}});
      continue;
    }
    auto parsed = builder->FromCanonical(target);
    if (!parsed) {
      log.error("bad config; invalid target for command " + id, {{"id", id}});
      continue;
    }
    def->target = std::move(*parsed);
    def->payloadTemplate = String(At(settings, "payloadTemplate"));
    def->requireSync = Bool(At(settings, "requiresClockSync"));
    const nlohmann::json& params = At(item, "parameters");
    if (params.is_object()) {
      for (const auto& [name, spec] : params.items()) {
        const std::string param_type = String(At(spec, "type"));
        const nlohmann::json& given = At(spec, "default");
        if (param_type == "number") {
          // The default is stored in the declared type; a missing one becomes 0, or an empty
          // string for "string".
          def->params[name] = {param_type, Float(given)};
        } else if (param_type == "string") {
          def->params[name] = {param_type, String(given)};
        } else if (param_type == "integer") {
          def->params[name] = {param_type, Int(given)};
        } else {
          // Drops this parameter alone; the command is still loaded.
          log.error("bad config; invalid parameter type for command " + id, {{"id", id}});
        }
      }
    }
    log.debug("imported command definition from config", {{"def", id}, {"target", def->target.ToCanonical()}});
    // Keyed by the item's id, not its key in the group: of two items with one id, the later
    // replaces the earlier.
    out[id] = std::move(def);
  }
  return out;
}

}  // namespace tarvo::kinds::command_executor
