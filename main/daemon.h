// The daemon: turns a registered robot into a running agent and waits for
// SIGINT or SIGTERM.
//
// runAgent refuses a second agent process on the host (unless multi),
// configures the agent clock's time sync, registers the tenant record, the
// URI defaults, the instrumentation hub, the identity holder, the
// directories, the tenant logger and the tenant's configuration manager in
// the context's dependency registry, starts the diagnostics server when a
// port is given, builds and starts the component manager, and then blocks
// until the first SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/sync.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/task.h"

namespace tarvo::auth {
class RobotAuth;
}  // namespace tarvo::auth

namespace tarvo::entry {

// SIGINT and SIGTERM, taken over before the start-up's first network call:
// without it a stop signal that arrives during a long start-up (a token
// refresh against a silent platform) would be lost when the agent runs as
// PID 1, where the default action does not apply. Until Wait is called, a
// signal ends the process at once with status 0 (after the info entry
// "shut down in response to signal" and before_exit, which finishes what
// must survive the process, such as a running profile).
class StopSignals {
 public:
  explicit StopSignals(logging::Logger log, std::function<void()> before_exit = {});
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Ends the start-up's watch and waits for the first signal, also one that
  // arrived meanwhile; gives the signal number.
  int Wait();

 private:
  void StopWatch();

  logging::Logger log_;
  std::function<void()> before_exit_;
  std::shared_ptr<Channel<int>> signals_;
  TaskGroup watch_;
};

// The name a signal is logged with ("interrupt", "terminated").
std::string SignalName(int signal);

struct DaemonOptions {
  bool panicWatch = false;      // the panic watcher runs as a second agent process
  std::string diagnosticsPort;  // empty: no diagnostics server
  // Taken over by the program entry; null: runAgent takes them over itself
  // right before it waits.
  StopSignals* signals = nullptr;
};

// How long after the components were started the daemon gives the kernel
// back the pages that only the start read (corelib/platform/pages.h).
inline constexpr std::chrono::seconds kStartSettled{10};

// ctx carries the registry that the program entry filled (component name,
// main logger, host record, static configuration, platform addresses). The
// instance check (refuseSecondInstance) is the caller's, made before the
// identity is loaded. Returns after a signal, without error.
Status runAgent(const Context& ctx, const std::shared_ptr<auth::RobotAuth>& robot_auth, const DaemonOptions& options);

// Unless multi: the fatal entry "an instance of the tarvo agent is already
// running, exiting" when checkInstanceRunning says so. Runs before anything
// touches the identity or the static configuration, so that a refused
// process changes nothing that the running agent uses (its token above all:
// a refresh rotates the refresh token under the running agent).
void refuseSecondInstance(const logging::Logger& log, bool multi, bool panic_watch);

// True when more processes named "tarvo-agent" run than allowed (two with the
// panic watcher, else one). Processes are listed from the process directory
// (normally "/proc"); an unreadable listing is fatal.
bool checkInstanceRunning(const logging::Logger& log, bool panic_watch, const std::string& proc_root = "/proc");

// "time-sync-disable", the older "disabletimesync" or "local" is true.
bool isTimeSyncDisabled(types::Config& config);

// Hands the static "time-sync-period" (a duration text) to the clock; an
// unreadable text is logged and leaves the clock's own period.
void setTimeSyncPeriod(const logging::Logger& log, types::Config& config, time::Time& clock);

// The clock's time server becomes address + "/time"; an empty address is
// logged and sets nothing.
void setTimeServerAddress(const std::string& address, const logging::Logger& log, time::Time& clock);

}  // namespace tarvo::entry
