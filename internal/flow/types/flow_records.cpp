#include "internal/flow/types/flow_records.h"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"
#include "internal/flow/types/json.h"
#include "internal/flow/types/json_tree.h"

namespace tarvo::flow::types {
namespace {

using Json = nlohmann::json;

std::string Quote(std::string_view text) {
  auto encoded = canonical_json::Encode(Json(std::string(text)));
  return encoded ? *encoded : "\"\"";
}

Result<std::string> MapJSON(const ValueMap& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    auto text = ToJSONText(v);
    if (!text) {
      return Fail(text.error());
    }
    if (out.size() > 1) {
      out += ',';
    }
    out += Quote(k);
    out += ':';
    out += *text;
  }
  return out + "}";
}

Error WrongType(const Json& j, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", j.type_name(), field, type));
}

}  // namespace

Result<StartFlowInfo> StartFlowInfoFromJSON(std::string_view text) {
  auto tree = ParseJSONText(text);
  if (!tree) {
    return Fail(tree.error());
  }
  if (!tree->is_object()) {
    return Fail(WrongType(*tree, "StartFlowInfo", "object"));
  }
  StartFlowInfo info;
  for (const auto& [k, v] : tree->items()) {
    if (strings::EqualFold(k, "instance") || strings::EqualFold(k, "id")) {
      if (v.is_null()) {
        continue;
      }
      if (!v.is_string()) {
        return Fail(WrongType(v, k, "string"));
      }
      (strings::EqualFold(k, "id") ? info.ID : info.InstanceID) = v.get<std::string>();
    } else if (strings::EqualFold(k, "settings")) {
      if (v.is_null()) {
        continue;
      }
      if (!v.is_object()) {
        return Fail(WrongType(v, k, "StartFlowSettings"));
      }
      StartFlowSettings settings;
      for (const auto& [sk, sv] : v.items()) {
        if (sv.is_null()) {
          continue;
        }
        if (strings::EqualFold(sk, "logLevel")) {
          if (!sv.is_number_unsigned() && !(sv.is_number_integer() && sv.get<std::int64_t>() >= 0)) {
            return Fail(WrongType(sv, sk, "uint32"));
          }
          const auto level = sv.get<std::uint64_t>();
          if (level > std::numeric_limits<std::uint32_t>::max()) {
            return Fail(WrongType(sv, sk, "uint32"));
          }
          settings.LogLevel = static_cast<std::uint32_t>(level);
        } else if (strings::EqualFold(sk, "tracing")) {
          if (!sv.is_boolean()) {
            return Fail(WrongType(sv, sk, "bool"));
          }
          settings.Tracing = sv.get<bool>();
        } else if (strings::EqualFold(sk, "restart")) {
          auto policy = RestartFlowPolicyFromJSON(sv.dump());
          if (!policy) {
            return Fail(policy.error());
          }
          settings.RestartPolicy = *policy;
        } else if (strings::EqualFold(sk, "arguments")) {
          if (!sv.is_object()) {
            return Fail(WrongType(sv, sk, "map[string]interface {}"));
          }
          auto generic = GenericFromTree(sv);
          if (!generic) {
            return Fail(generic.error());
          }
          settings.Arguments = *generic->get<std::shared_ptr<const ValueMap>>();
        }
      }
      info.Settings = std::move(settings);
    }
  }
  return info;
}

Result<std::string> StartFlowInfoJSON(const StartFlowInfo& info) {
  std::string out = "{\"instance\":" + Quote(info.InstanceID) + ",\"id\":" + Quote(info.ID) + ",\"settings\":";
  if (!info.Settings) {
    return out + "null}";
  }
  const auto& s = *info.Settings;
  auto args = MapJSON(s.Arguments);
  if (!args) {
    return Fail(args.error());
  }
  out += fmt::format("{{\"logLevel\":{},\"tracing\":{},\"restart\":{},\"arguments\":{}}}}}", s.LogLevel,
                     s.Tracing ? "true" : "false", Quote(RestartFlowPolicyString(s.RestartPolicy)), *args);
  return out;
}

Result<std::string> FlowStateContainerJSON(const FlowStateContainer& c) {
  std::string globals = "null";
  if (c.Globals) {
    auto text = MapJSON(*c.Globals);
    if (!text) {
      return Fail(text.error());
    }
    globals = *text;
  }
  return "{\"id\":" + Quote(c.ID) + ",\"instance_id\":" + Quote(c.InstanceID) + ",\"state\":" + Quote(c.State) +
         ",\"globals\":" + globals + "}";
}

Result<std::string> FlowOutputContainerJSON(const FlowOutputContainer& c) {
  auto content = ToJSONText(c.Content);
  if (!content) {
    return Fail(content.error());
  }
  return "{\"id\":" + Quote(c.ID) + ",\"instance_id\":" + Quote(c.InstanceID) + ",\"content\":" + *content + "}";
}

std::string SymbolRegistryContainerJSON(const SymbolRegistryContainer& c) {
  return "{\"id\":" + Quote(c.ID) + ",\"instance_id\":" + Quote(c.InstanceID) +
         ",\"registry\":" + SymbolRegistryTreeJSON(c.Registry) + "}";
}

}  // namespace tarvo::flow::types
