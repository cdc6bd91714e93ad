// The command executor: turns a named remote command into a service call,
// a control message or a telemetry subscription (the jobs of jobs.h).
//
// StartCmd(tx, uri, params, deadline, callback), one command at a time:
//   - refuses while not started ("executor not started") or while tx runs
//     ("transaction id already in use"), with nothing through the callback;
//   - a URI that does not fit this executor (the agent's identity, the
//     executor's instance name as component) responds FATAL "wrong
//     executor: <uri>"; an unknown topic REJECTED_ID "no commmand named:
//     <topic>" (the platform's text); a command that needs clock sync while
//     the clock has none TIMED_OUT "agent does not have clock sync";
//   - the parameters are typed by the definition ("number", "integer",
//     "string"; undeclared names dropped, missing ones defaulted); a value
//     that does not parse responds REJECTED_PARAMS with the error and
//     returns "invalid float parameter" or "invalid integer parameter"; an
//     integer that a JavaScript number cannot hold exactly (beyond
//     ±(2^53−1)) is refused the same way;
//   - the template ("payloadTemplate", or "`{}`") is evaluated with the
//     typed parameters as the global "$params" (data, never source) for at
//     most 250 ms; a failure responds FATAL "template script execution
//     failed: <cause>";
//   - then the job runs on a task of its own, and StartCmd returns; a
//     service call to a local endpoint is made before StartCmd returns,
//     and its answers are taken on the callee's thread (jobs.h).
// Early responses go through one responder (in order, on a task that runs
// only while it has responses to deliver), so StartCmd never waits for the
// callback. StopCmd asks the running job to stop; CmdStatus tells
// whether tx runs.
//
// The definitions come from the configuration group "commands-v2" (managed
// by the platform unless the agent runs locally), reloaded at every change.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/gate.h"
#include "corelib/core/mutex.h"
#include "corelib/core/serial.h"
#include "corelib/core/task.h"
#include "internal/components/int/command-executor/definitions.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::config {
class ConfigGroup;
}  // namespace tarvo::config

namespace tarvo::kinds::command_executor {

inline constexpr const char* kKind = "command-executor";
inline constexpr const char* kGroup = "commands-v2";

class Job;

// How long the task that delivers responses waits for the next before it
// ends: commands that follow one another share it.
inline constexpr std::chrono::milliseconds kResponseLinger{2000};

// Settings: "name", the instance name (the kind when absent or empty).
struct Settings {
  std::string name;
};

const settings::Spec<Settings>& SettingsSpec();

class Executor final : public types::v1::LifecycleComponent,
                       public embedded_types::DefaultPlatformer,
                       public types::Commandable {
 public:
  Executor();
  ~Executor() override;

  bool CmdStatus(const types::CommandTransactionID& tx) override;
  Status StartCmd(const types::CommandTransactionID& tx, const types::TarvoURI& command,
                  const std::map<std::string, std::string>& params, types::TimePoint deadline,
                  types::CommandResultCallback on_result) override;
  Status StopCmd(const types::CommandTransactionID& tx) override;

  // "/" + the instance name.
  std::string ComponentAddress();

  // Adds a definition made in code, such as the telemetry subscription,
  // which no document type selects. It lasts until the next reload.
  void PutDefinition(std::shared_ptr<CommandDefinition> definition);
  // Whether the agent clock is synchronised; the process clock's state
  // unless replaced (tests).
  void SetClockSyncCheck(std::function<bool()> check);
  std::size_t DefinitionCount();

  // The working context and the job bookkeeping the jobs use.
  const Context& WorkingContext() const { return ctx_; }
  void Done(const types::CommandTransactionID& tx, const Job* job);
  // Starts a task of the jobs (nothing once the executor stops). It never
  // waits for StartCmd: a context's end may call it.
  void Spawn(std::function<void(const Context&)> task);
  // Hands the response to the responder (in order, on its task).
  void Respond(types::CommandResultCallback cb, types::CommandResponse response);

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  void Reload();
  void EndJobs();

  Context ctx_;
  CancelFunc cancelWorker_;
  std::shared_ptr<config::ConfigGroup> cg_;
  std::function<bool()> clockSyncOk_;

  core::SharedMutex jobsRunningLock_;
  std::map<types::CommandTransactionID, std::shared_ptr<Job>> jobsRunning_ TARVO_GUARDED_BY(jobsRunningLock_);
  bool accepting_ TARVO_GUARDED_BY(jobsRunningLock_) = false;  // started, not stopping
  std::shared_ptr<core::Gate> gate_ TARVO_GUARDED_BY(jobsRunningLock_);  // the served jobs' way to the executor
  core::SharedMutex definitionsLock_;
  Definitions definitions_ TARVO_GUARDED_BY(definitionsLock_);

  std::shared_ptr<core::Serial> responses_;  // responses, in order, on a task of their own
  core::Mutex tasksLock_;  // after jobsRunningLock_
  std::unique_ptr<TaskGroup> tasks_ TARVO_GUARDED_BY(tasksLock_);  // the jobs; last
};

}  // namespace tarvo::kinds::command_executor
