// The actions of an event definition: a service call, a command or a
// control message that follows the event. Those marked "executeLocally" are
// compiled when the definitions are read and run by the agent after each
// dispatch; the others are left to the platform, which receives the event.
//
//   "actions": [{"service": {"uri": "/arm/stow", "payload": "<base64>", "timeout": "5s",
//                            "executeLocally": true}},
//               {"command": {"id": "reboot", "parameters": {"force": "true"}, "timeoutMS": "5000",
//                            "executeLocally": true}}]
//
// The name of each action chooses its kind: "service", "command" or
// "sendCommand" (a command of the command executor, "/command-executor/" +
// "id"), "control". A local action whose name is none of these, whose
// payload is not base64, whose time limit is missing or unreadable, or whose
// target does not parse makes the whole definition read fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::kinds::events {

// The actioner the compiled actions run through, looked up at each run: the
// component's current one (made again at every start).
using ActionerSource = std::function<std::shared_ptr<types::Actioner>()>;

// One compiled step of an action: runs it under its own time limit.
using ActionFunction = std::function<Status(const Context& ctx)>;

struct Action {
  // As the platform writes them.
  std::string ID;                                // "id": a command's id
  std::string URI;                               // "uri": target of a service or control action
  std::map<std::string, std::string> Parameters;  // "parameters": command parameters
  std::map<std::string, std::string> Meta;        // "meta": sent with a service or control action
  std::string Payload;                            // "payload": base64 request
  bool ExecuteLocally = false;                    // "executeLocally"
  std::string TimeoutMs;                          // "timeoutMS": decimal milliseconds
  std::string Timeout;                            // "timeout": duration text; wins over "timeoutMS"
  bool hasParameters = false;                     // whether "parameters" was given

  // Compiled (local actions only).
  std::chrono::nanoseconds timeout{0};
  std::string decodedPayload;
  types::TarvoURI uri;
  std::vector<ActionFunction> actionFunctions;
  std::string actionName;
  std::uint32_t actionType = types::ActionTypeService;
  logging::Logger log;
};

// Each map: action name to action, as in the definition's "actions" list.
using ActionList = std::vector<std::map<std::string, Action>>;

// Reads "actions": a list of objects of actions. Nothing (null) is an empty
// list; anything else that is not that shape fails.
Result<ActionList> DecodeActions(const nlohmann::json& actions);

// Compiles one action under its name: its type, request, time limit and
// target. Failures are the texts the platform sees in the read's log.
Status CompileAction(Action& action);

// Compiles every local action of the list and gives each one runnable that
// performs it through the actioner of `actioner`. The first failure is
// returned as "error compiling action params: " and the cause.
Status ConfigureActions(ActionList& actions, const std::string& event_id, const logging::Logger& log,
                        const ActionerSource& actioner);

// One runnable of a local action with what its log lines name.
struct LocalRunnable {
  ActionFunction run;
  logging::Logger log;
};

// The runnables of the list's local actions, in list order.
std::vector<LocalRunnable> CollectLocalActions(const ActionList& actions, const std::string& event_id);

// Runs the runnables one after another on ctx; a failure is logged and the
// next one still runs.
void RunLocalActions(const Context& ctx, const std::vector<LocalRunnable>& runnables);

}  // namespace tarvo::kinds::events
