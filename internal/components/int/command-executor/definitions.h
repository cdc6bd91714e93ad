// The command definitions of the configuration group "commands-v2".
//
// The group's "configitems" is an object of free keys, each value one
// command:
//
//   {"id": "dock", "schemaVersion": 1, "name": "Dock", "type": "callService",
//    "settings": {"target": "/docking/dock", "payloadTemplate": "`{\"speed\":${$params.speed}}`",
//                 "payloadMeta": {"k": "v"}, "requiresClockSync": false},
//    "parameters": {"speed": {"type": "number", "default": 0.5}}}
//
// "type" is "callService" (a service call; the target's default scheme
// "svc") or "sendMessage" (a control message; "ctl"); the target is filled
// from the agent's own identity. A parameter is "number", "string" or
// "integer"; a missing default is 0.0, "" or 0.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/uri.h"

namespace tarvo::js {
class JSHelper;
}  // namespace tarvo::js

namespace tarvo::kinds::command_executor {

enum CommandAction : unsigned {
  kSendMessage = 0,         // a control message to the target
  kSubscribeTelemetry = 1,  // the target's telemetry (no document type selects it)
  kCallService = 2,         // a service call to the target
};

struct ParamSpec {
  std::string paramType;                                     // "number", "string" or "integer"
  std::variant<double, std::string, std::int64_t> defaultValue;
};

struct CommandDefinition {
  unsigned version = 1;
  std::string name;
  std::string topic;  // the command id
  CommandAction action = kCallService;
  types::TarvoURI target;
  std::string payloadTemplate;
  std::map<std::string, std::string> meta;
  std::map<std::string, ParamSpec> params;
  bool requireSync = false;

  // The definition's own helper, made at its first run (under the
  // executor's running-table lock) and kept with the definition.
  std::shared_ptr<js::JSHelper> o;
};

using Definitions = std::map<std::string, std::shared_ptr<CommandDefinition>>;

// The definitions of the items (the group's "configitems"), or nothing when
// the items are not an object. Bad items are left out with an error line.
std::optional<Definitions> LoadDefinitions(const nlohmann::json& items, const types::TarvoURIBuilder& agent,
                                           const logging::Logger& log);

}  // namespace tarvo::kinds::command_executor
