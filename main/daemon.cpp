/*
 * Runs the agent from a loaded identity to the stop signal, and holds the checks and signal
 * handling around that. runAgent works in a fixed order: clock, identity, registry entries,
 * diagnostics server, component manager, then a blocking wait. Data passes between these steps
 * mainly through the registry in ctx, which is why the entries are registered before the manager
 * is built from ctx alone. A StopSignals object covers the time before the wait, and its watch
 * must end before Wait can receive a signal itself.
 */
#include "main/daemon.h"

#include <dirent.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/duration/duration.h"
#include "corelib/core/timer.h"
#include "corelib/platform/pages.h"
#include "corelib/platform/platform.h"
#include "internal/auth/robot_auth.h"
#include "internal/config/static/static_config.h"
#include "internal/setup/diagnostics/diagnostics.h"
#include "internal/setup/tenant/tenant.h"
#include "internal/instrumentation/diagnostics.h"
#include "internal/instrumentation/hub.h"
#include "main/agent_setup.h"

namespace tarvo::entry {
namespace {

namespace static_config = config::static_config;

// The process's name as the process directory tells it.
Result<std::string> ProcessName(const std::string& proc_root, const std::string& pid) {
  // The file holds the name and a line end, which getline drops. A process that ended after the
  // listing fails here too, so the caller has to treat an error as normal.
  std::ifstream comm(proc_root + "/" + pid + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name)) {
    return Fail("could not read {}/{}/comm: {}", proc_root, pid, std::strerror(errno));
  }
  return name;
}

}  // namespace

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return std::to_string(signal);
  }
}

// The watch task uses signals_, log_ and before_exit_ through this, so it is spawned in the body,
// after the members are built, and stopped by the destructor before they go.
StopSignals::StopSignals(logging::Logger log, std::function<void()> before_exit)
    : log_(std::move(log)), before_exit_(std::move(before_exit)), signals_(platform::SetupSignals()) {
  watch_.spawn([this](const Context& ctx) {
    auto signal = signals_->receive(ctx);
    if (!signal) {
      return;  // the daemon waits for the signals itself from now on
    }
    // The start-up is not finished and has nothing to tear down: the
    // process ends as the running daemon would.
    log_.info("shut down in response to signal", {{"signal", SignalName(*signal)}});
    // Runs before the flushes below, so that what it writes to the standard streams gets out as
    // well.
    if (before_exit_) {
      before_exit_();
    }
    // _Exit runs no destructors or exit handlers, so buffered output would be lost without these
    // two flushes.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(0);
  });
}

StopSignals::~StopSignals() { StopWatch(); }

void StopSignals::StopWatch() { watch_.stop(); }

int StopSignals::Wait() {
  StopWatch();  // a signal the watch took ends the process inside this call
  // An ended channel gives no signal and is reported as 0, which SignalName turns into "0".
  return signals_->receive().value_or(0);
}

void refuseSecondInstance(const logging::Logger& log, bool multi, bool panic_watch) {
  // With multi set the process list is not read at all, so an unreadable one cannot stop such a
  // start.
  if (!multi && checkInstanceRunning(log, panic_watch)) {
    log.fatal("an instance of the tarvo agent is already running, exiting");
  }
}

bool checkInstanceRunning(const logging::Logger& log, bool panic_watch, const std::string& proc_root) {
  DIR* dir = ::opendir(proc_root.c_str());
  // The loop below uses dir without another check and so relies on fatal not returning.
  if (dir == nullptr) {
    log.fatal("failed to fetch list of processes",
              {{logging::kErrorFieldName, fmt::format("open {}: {}", proc_root, std::strerror(errno))}});
  }
  std::vector<std::string> pids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // Process entries have purely numeric names; this drops others such as "self", which would
    // count the own process twice.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
      pids.emplace_back(name);
    }
  }
  ::closedir(dir);

  // The calling process is in the listing itself, so one match is normal, and two are with the
  // panic watcher.
  const int allowed = panic_watch ? 2 : 1;
  int count = 0;
  for (const auto& pid : pids) {
    auto name = ProcessName(proc_root, pid);
    if (!name) {
      log.trace("failed to fetch process name; probably just don't have permission",
                {{"pid", static_cast<std::int32_t>(std::stol(pid))}, {logging::kErrorFieldName, name.error()}});
      continue;
    }
    // The count grows on a match alone. Without the watcher, a second match makes 2 > 1 and ends
    // the search; with it, 2 > 2 is false and a third match is needed. Linux cuts these names to
    // 15 bytes, so a longer appName would never match.
    if (*name == platform::appName && ++count > allowed) {
      return true;
    }
  }
  return false;
}

bool isTimeSyncDisabled(types::Config& config) {
  return config.Bool("time-sync-disable") || config.Bool("disabletimesync") || config.Bool("local");
}

void setTimeSyncPeriod(const logging::Logger& log, types::Config& config, time::Time& clock) {
  const std::string text = config.String("time-sync-period");
  auto period = duration::Parse(text);
  if (!period) {
    log.error("failed to parse timesyncperiod duration from config",
              {{logging::kErrorFieldName, period.error()}, {"time-sync-period", text}});
    return;
  }
  log.debug("time sync period set", {{"period", duration::Format(*period)}});
  (void)clock.SetTimeSyncPeriod(*period);
}

void setTimeServerAddress(const std::string& address, const logging::Logger& log, time::Time& clock) {
  if (address.empty()) {
    log.error("time-sync-server-address is empty, skipping");
    return;
  }
  clock.SetTimeSyncServerAddress(address + "/time");
}

Status runAgent(const Context& ctx, const std::shared_ptr<auth::RobotAuth>& robot_auth, const DaemonOptions& options) {
  const logging::Logger log = *dependency::Get<logging::Logger>(ctx);
  auto config = static_config::StaticConfig();

  time::Time& clock = time::Default();
  clock.SetLog(log.with({{"component", "rtime"}}));
  if (isTimeSyncDisabled(*config)) {
    log.debug("timesync disabled");
  } else {
    // Period and address are set before the first check and the worker, so that both already start
    // with the configured values.
    setTimeSyncPeriod(log, *config, clock);
    setTimeServerAddress(config->String("robotsaddress"), log, clock);
    (void)clock.CheckTimeSync();
    clock.StartClockSyncWorker();
  }

  auto id = robot_auth->GetID();
  // Two failures meet here: an error, and a success that carries a null identity, for which the
  // log gets a text of its own.
  if (!id || *id == nullptr) {
    log.fatal("unable to establish credentials, please run with --init to authenticate",
              {{logging::kErrorFieldName, id ? Error("robotID is nil") : id.error()}});
  }
  const auto& identity = **id;

  installComponentKinds();

  // The same page goes to the hub as a publisher and to the server as its content; that link makes
  // published values visible over HTTP.
  auto page = instrumentation::NewDiagnostics();
  tenant::registerAgentEntries(
      ctx, {.project = identity.ProjectID(),
            .callsign = identity.Callsign(),
            .subsystem = identity.Subsystem(),
            .instrumentation = instrumentation::New(ctx, {instrumentation::WithPublisher({page})}),
            .robotAuth = robot_auth,
            .paths = types::NewPaths(static_config::getPath("path-config"), static_config::getPath("path-cache"),
                                     static_config::getPath("path-tmp")),
            .config = config,
            .configManager = [local = config->Bool("local")](const Context& c, const logging::Logger& tenant_log) {
              // local was read when the lambda was built, so a later change of the configuration
              // does not reach this call.
              return tenant::SetupTenant(c, tenant_log, local);
            }});
  setup_diagnostics::Start(ctx, log, options.diagnosticsPort, {setup_diagnostics::WithInstrumentation(page)},
                           std::cout);

  auto manager = newAgentComponentManager(ctx);
  if (!manager) {
    log.error("component creation failed", {{logging::kErrorFieldName, manager.error()}});
    std::fflush(nullptr);
    // Ends the process with status 1 instead of returning an error, so the caller's code after
    // runAgent does not run. The flush before it is needed because _Exit does none.
    std::_Exit(1);
  }
  (*manager)->Start(ctx);

  // Once the start has settled, the code and tables only the start read go
  // back to the kernel (several MiB); what the agent uses again is read back
  // on its first use. About 15 ms of the timer thread's time, once.
  core::Timer give_back(kStartSettled, [log] {
    const platform::GivenBack given = platform::GiveBackReadOnlyPages();
    // firstRefusal is read only when at least one range was refused.
    if (given.refused != 0) {
      log.debug("the kernel refused to take back the start's pages",
                {{"ranges", given.refused}, {logging::kErrorFieldName, *given.firstRefusal}});
    }
  });

  // Stays empty when the caller passed its own StopSignals. Otherwise it must live in this scope,
  // since signals points into it until Wait returns.
  std::optional<StopSignals> own;
  StopSignals* signals = options.signals;
  if (signals == nullptr) {
    signals = &own.emplace(log);
  }
  const int signal = signals->Wait();
  log.info("shut down in response to signal", {{"signal", SignalName(signal)}});
  return Ok();
}

}  // namespace tarvo::entry
