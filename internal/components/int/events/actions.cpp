#include "internal/components/int/events/actions.h"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control_json.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/duration/duration.h"

namespace tarvo::kinds::events {

using nlohmann::json;

namespace {

// A map of texts; a value that is not a text fails.
Result<std::map<std::string, std::string>> TextMap(const json& value, std::string_view key) {
  std::map<std::string, std::string> out;
  if (value.is_null()) {
    return out;
  }
  if (!value.is_object()) {
    return Fail("\"{}\" must be an object of texts", key);
  }
  for (const auto& [k, v] : value.items()) {
    if (!v.is_string()) {
      return Fail("\"{}\" must be an object of texts", key);
    }
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

Result<std::string> Text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Fail("\"{}\" must be a text", key);
  }
  return it->get<std::string>();
}

Result<Action> DecodeAction(const json& value) {
  if (!value.is_object()) {
    return Fail("an action must be an object");
  }
  Action action;
  for (auto [key, field] : {std::pair{"id", &action.ID}, std::pair{"uri", &action.URI},
                            std::pair{"payload", &action.Payload}, std::pair{"timeoutMS", &action.TimeoutMs},
                            std::pair{"timeout", &action.Timeout}}) {
    auto text = Text(value, key);
    if (!text) {
      return Fail(text.error());
    }
    *field = std::move(*text);
  }
  if (auto it = value.find("parameters"); it != value.end() && !it->is_null()) {
    auto params = TextMap(*it, "parameters");
    if (!params) {
      return Fail(params.error());
    }
    action.Parameters = std::move(*params);
    action.hasParameters = true;
  }
  if (auto it = value.find("meta"); it != value.end()) {
    auto meta = TextMap(*it, "meta");
    if (!meta) {
      return Fail(meta.error());
    }
    action.Meta = std::move(*meta);
  }
  if (auto it = value.find("executeLocally"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return Fail("\"executeLocally\" must be a boolean");
    }
    action.ExecuteLocally = it->get<bool>();
  }
  return action;
}

// A whole decimal number of milliseconds.
Result<std::chrono::nanoseconds> ParseMilliseconds(std::string_view text) {
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail("invalid number of milliseconds: \"{}\"", text);
  }
  if (ms > std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()).count() ||
      ms < std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::min()).count()) {
    return Fail("number of milliseconds out of range: \"{}\"", text);
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

Result<ActionList> DecodeActions(const json& actions) {
  ActionList out;
  if (actions.is_null()) {
    return out;
  }
  if (!actions.is_array()) {
    return Fail("\"actions\" must be a list");
  }
  for (const auto& entry : actions) {
    if (!entry.is_object()) {
      return Fail("each entry of \"actions\" must be an object of actions");
    }
    std::map<std::string, Action> map;
    for (const auto& [name, value] : entry.items()) {
      auto action = DecodeAction(value);
      if (!action) {
        return Fail(action.error(), "failed to read action {}", name);
      }
      map.emplace(name, std::move(*action));
    }
    out.push_back(std::move(map));
  }
  return out;
}

Status CompileAction(Action& action) {
  action.log = action.log.with({{"name", action.actionName}, {"id", action.ID}});
  const std::string& name = action.actionName;
  std::string target;
  if (name == "sendCommand" || name == "command") {
    action.actionType = types::ActionTypeCommand;
    target = "/command-executor/" + action.ID;
    if (action.hasParameters) {
      auto text = canonical_json::Encode(json(action.Parameters));
      if (!text) {
        return Fail(text.error(), "error marshalling command parameters into payload");
      }
      action.decodedPayload = std::move(*text);
      action.log.debug("command parameters added to action config", {{"params", action.decodedPayload}});
    }
  } else if (name == "control" || name == "service") {
    action.actionType = name == "control" ? types::ActionTypeControl : types::ActionTypeService;
    target = action.URI;
    auto decoded = types::internal::DecodeBase64(action.Payload);
    if (!decoded) {
      return Fail(decoded.error(), "unable to decode base64 payload");
    }
    action.decodedPayload = std::move(*decoded);
    action.log.debug(name == "control" ? "control payload added to action config"
                                       : "service payload added to action config",
                     {{"payload", action.decodedPayload}});
  } else {
    return Fail("unknown action: {}", name);
  }

  auto timeout = !action.Timeout.empty() ? duration::Parse(action.Timeout) : ParseMilliseconds(action.TimeoutMs);
  if (!timeout) {
    action.log.error("error extracting action timeout", {{"error", timeout.error()}});
    return Fail(timeout.error());
  }
  action.timeout = *timeout;
  action.log.debug("timeout parsed for action", {{"timeout", duration::Format(action.timeout)}});

  // No default project, callsign or subsystem: a text that begins with "/"
  // is an address of this robot.
  auto uri = types::NewTarvoURIBuilder()->FromCanonical(target);
  if (!uri) {
    action.log.error("error building uri for action", {{"error", uri.error()}});
    return Fail(uri.error());
  }
  action.uri = std::move(*uri);
  action.log.debug("uri built for action", {{"uri", action.uri.ToCanonical()}});
  return Ok();
}

Status ConfigureActions(ActionList& actions, const std::string& event_id, const logging::Logger& log,
                        const ActionerSource& actioner) {
  for (auto& map : actions) {
    for (auto& [name, action] : map) {
      if (!action.ExecuteLocally) {
        continue;
      }
      action.log = log.with({{"action", name}, {"event", event_id}});
      action.actionName = name;
      if (auto compiled = CompileAction(action); !compiled) {
        return Fail(compiled.error(), "error compiling action params");
      }
      types::ActionConfig config{
          .Type = action.actionType, .URI = action.uri.Copy(), .Request = action.decodedPayload, .Meta = action.Meta};
      action.actionFunctions.push_back(
          [config = std::move(config), limit = action.timeout, actioner](const Context& ctx) -> Status {
            auto performer = actioner ? actioner() : nullptr;
            if (performer == nullptr) {
              return Fail("no actioner available");
            }
            auto [limited, cancel] = WithTimeout(ctx, limit);
            Status done = performer->PerformAction(limited, config);
            cancel();
            return done;
          });
    }
  }
  return Ok();
}

std::vector<LocalRunnable> CollectLocalActions(const ActionList& actions, const std::string& event_id) {
  std::vector<LocalRunnable> out;
  for (const auto& map : actions) {
    for (const auto& [name, action] : map) {
      if (!action.ExecuteLocally) {
        continue;
      }
      for (std::size_t i = 0; i < action.actionFunctions.size(); ++i) {
        out.push_back({action.actionFunctions[i], action.log.with({{"index", i},
                                                                   {"event", event_id},
                                                                   {"action", name},
                                                                   {"timeout", duration::Format(action.timeout)}})});
      }
    }
  }
  return out;
}

void RunLocalActions(const Context& ctx, const std::vector<LocalRunnable>& runnables) {
  for (const auto& runnable : runnables) {
    runnable.log.debug("executing local action...");
    if (Status done = runnable.run(ctx); !done) {
      runnable.log.error("error executing local action", {{"error", done.error()}});
    } else {
      runnable.log.debug("successfully executed local action");
    }
  }
}

}  // namespace tarvo::kinds::events
