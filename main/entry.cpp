#include "main/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "clientkit/auth/user/user.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/time/sync.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/colour/colour.h"
#include "corelib/platform/platform.h"
#include "internal/auth/robot_auth.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/config/static/static_config.h"
#include "internal/selftest/ui.h"
#include "internal/setup/setup.h"
#include "internal/shared/panicwatcher/panicwatcher.h"
#include "main/command_line.h"
#include "main/daemon.h"
#include "main/profiling.h"
#include "main/stdlog.h"

namespace tarvo::entry {
namespace {

namespace static_config = config::static_config;

// The portal that "portaladdress" names when the static configuration leaves
// it empty.
constexpr std::string_view kDefaultPortalAddress = "https://app.tarvo.example";
constexpr std::chrono::seconds kSelfTestBudget{120};

bool g_writing_to_terminal = false;

[[noreturn]] void ExitProcess(int status) {
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// A line for people on standard output; when that is not a terminal (the
// journal, a pipe) its lines stand among JSON log lines, so the colours go.
void Line(const std::string& text = "") {
  std::cout << (g_writing_to_terminal ? text : colour::Unstyled(text)) << std::endl;
}

// The networking self-test, live on standard output. The context carries the
// registry: the checks read their targets from the static configuration and
// the platform's addresses registered in it.
void RunSelfTest(const Context& ctx, std::chrono::seconds budget) {
  std::cout.flush();
  selftest::RunAndPrint(ctx, budget);
  std::cout.flush();
}

}  // namespace

void SetupLogOutput() {
  g_writing_to_terminal = ::isatty(STDOUT_FILENO) == 1;
  logging::SetRootOutputFormat(g_writing_to_terminal ? "console" : "json");
  logging::SetTimeProvider([] { return time::Now(); });
  RedirectStandardLog(logging::Root());
  // A user token whose dates do not fit the agent clock gets one
  // synchronisation of the clock before its dates are judged again.
  clientkit::user::SetTimeSyncCheck([]() -> Status {
    if (auto offset = time::CheckTimeSync(); !offset) {
      return Fail(std::move(offset.error()));
    }
    return Ok();
  });
}

int Main(int argc, char** argv) {
  auto [root_ctx, cancel] = WithCancel(Context::Background());

  const Environment env = ReadEnvironment([](const char* name) { return std::getenv(name); });
  std::shared_ptr<CommandLine> flags = DefineFlags(env);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  (void)flags->all.Parse(arguments);  // stops silently at the first bad argument
  const Options options = ReadOptions(env, *flags, g_writing_to_terminal);

  if (options.help) {
    std::cerr << "Usage of " << platform::appName << ":\n" << flags->all.FlagUsages();
    ExitProcess(0);
  }

  logging::SetRootLogLevel(2);
  auto main_log = std::make_shared<logging::Logger>(logging::Root().with({{"component", "registry"}}));
  const Context ctx = registry::ContextWithRegistry(root_ctx, main_log);
  registry::Register(ctx, types::NewComponentName("root", "root"));
  registry::Register(ctx, std::make_shared<logging::Logger>(logging::Root()));

  const std::string version = static_config::ReadVersion();
  const std::string build = static_config::ReadBuild();
  std::string release = static_config::ReadRelease();
  if (release.empty()) {
    release = "local";
  }
  registry::Register(ctx, types::NewHost(version, build, release));

  const bool one_shot = options.version || options.selfTest || options.whoAmI;
  std::vector<config::ConfigGroupOption> static_options = {
      config::WithPflags(std::shared_ptr<const config::FlagSet>(flags, &flags->config))};
  if (one_shot) {
    static_options.push_back(config::WithReadOnly());
  }
  const logging::Logger static_log = main_log->with({{"component", "static-config"}});
  if (auto st = static_config::SetupStatic(ctx, static_log, static_options, one_shot); !st) {
    Line(colour::Error(fmt::format("Failed to setup static configuration: {}", st.error().what())));
    ExitProcess(1);
  }

  if (options.panicWatch) {
    panicwatcher::StartPanicWatcher(*main_log, static_config::getPath("path-res"));
  }

  if (options.version) {
    Line(VersionLine(version, build, release));
    ExitProcess(0);
  }
  if (options.whoAmI) {
    std::cout << WhoAmIText(options.writingToTerminal, static_config::readRobotField("subsystem"),
                            static_config::readRobotField("callsign"), static_config::readRobotField("projectId"));
    ExitProcess(0);
  }

  auto config = static_config::StaticConfig();
  const static_config::VerbositySetting verbosity = static_config::Verbosity();
  const auto level = static_cast<logging::Level>(verbosity.level);
  logging::SetRootLogLevel(level);
  *main_log = main_log->with({{"component", "main"}});
  if (verbosity.replaced) {
    main_log->warn("invalid verbosity; using the default level",
                   {{"verbosity", verbosity.given}, {"log-level", logging::ConvertLevelToString(level)}});
  }
  if (const std::string taken = static_config::TakenInterruptedWrite(); !taken.empty()) {
    main_log->warn("took the refreshed token of an interrupted write of the static configuration",
                   {{"temporaryFilePath", taken}});
  }
  main_log->debug("log level set",
                  {{"log-level", logging::ConvertLevelToString(logging::ConvertLoggerLevelToLevel(main_log->level()))}});

  std::unique_ptr<Profile> profile;
  if (options.prof == "cpu" || options.prof == "mem") {
    auto started = StartProfile(options.prof);
    if (started) {
      profile = std::move(*started);
    } else {
      main_log->error("failed to start profiling", {{"prof", options.prof}, {logging::kErrorFieldName, started.error()}});
    }
  } else if (!options.prof.empty()) {
    main_log->error("invalid arg supplied to profiling flag", {{"prof", options.prof}});
  }

  Line();
  Line(colour::Title(BannerLine(version, build, release, static_cast<int>(::getpid()))));
  Line();
  std::string zone = time::Default().GetFormattedTimeZone();
  while (!zone.empty() && zone.back() == '\n') {
    zone.pop_back();
  }
  Line(colour::Title("System Time Zone: " + zone));
  Line();

  const bool valid = static_config::IsRobotValid();

  registry::Register(ctx, main_log);
  registry::Register(ctx, config);

  auto platform_uri = types::NewPlatformURI(config->String("robotsaddress"), config->String("configaddress"),
                                            config->String("ntpaddress"), config->String("portaladdress"));
  if (!platform_uri) {
    main_log->fatal("failed to parse platform URIs", {{logging::kErrorFieldName, platform_uri.error()}});
  }
  registry::Register(ctx, *platform_uri);
  // The login of a registration may need one synchronisation of the agent
  // clock (a user token that is not yet valid by it), long before the daemon
  // configures time sync: it asks the platform's clock as well.
  if (const std::string robots = config->String("robotsaddress"); !robots.empty()) {
    time::Default().SetTimeSyncServerAddress(robots + "/time");
  }

  if (options.selfTest || (!valid && !options.daemon && options.writingToTerminal)) {
    RunSelfTest(ctx, kSelfTestBudget);
    if (options.selfTest) {
      ExitProcess(0);
    }
  }

  // Whether this start ends in the daemon: a registered robot with --daemon,
  // or a registration with a personal access token and --daemon.
  const bool registers = !valid || options.initAgent;
  const bool runs_daemon = options.daemon && (!registers || !options.pat.empty());
  std::optional<StopSignals> signals;
  if (runs_daemon) {
    // Before the identity is loaded or registered: a refused second daemon
    // must not refresh (and so rotate) the token of the running one.
    refuseSecondInstance(*main_log, options.multi, options.panicWatch);
    // Before the first network call, which may take long against a silent
    // platform: a stop signal during the start-up is never lost.
    // A profile is written out on that early exit too.
    signals.emplace(*main_log, [&profile] {
      if (profile) {
        profile->Stop();
      }
    });
  }

  auto robot_auth = auth::NewRobotAuth(ctx);

  if (valid && !options.initAgent) {
    auto id = robot_auth->GetID();
    if (!id) {
      main_log->fatal("unable to establish credentials, please run with --init to authenticate",
                      {{logging::kErrorFieldName, id.error()}});
    }
    if (*id == nullptr) {
      main_log->fatal("unable to establish credentials, please run with --init to authenticate",
                      {{logging::kErrorFieldName, "robotID is nil"}});
    }
    Line();
    Line(colour::Title("ProjectID: " + (*id)->ProjectID()));
    Line(colour::Title("Callsign: " + (*id)->Callsign()));
    Line(colour::Title("Subsystem: " + (*id)->Subsystem()));
    Line();
    std::cout.flush();
    panicwatcher::LogPanicReport(*main_log);
  }

  main_log->trace("first run and init agent check", {{"initAgent", options.initAgent}, {"first-run", !valid}});

  if (valid && !options.daemon && !options.initAgent) {
    Line(colour::Error("Agent already initialised"));
    Line(colour::Result("Please run with the -d or --daemon option to run the agent. Alternatively, run with the "
                        "--init option to re-initialize the agent."));
    ExitProcess(1);
  }

  if (registers) {
    const setup::SetupOptions setup_options{*main_log,      options.pat,  options.robotName,     options.callsign,
                                            options.force,  options.mode, options.noRegistration};
    std::cout.flush();
    if (auto st = setup::Setup(ctx, nullptr, setup_options); !st) {
      Line("Setup failed.");
      ExitProcess(1);
    }
    Line();
    auto id = robot_auth->GetID();
    if (!id || *id == nullptr) {
      main_log->fatal("an error occurred with final validation",
                      {{logging::kErrorFieldName, id ? Error("robotID is nil") : id.error()}});
    }
    Line(colour::Result("The Tarvo Agent has been configured successfully."));
    std::string portal = config->String("portaladdress");
    if (portal.empty()) {
      portal = kDefaultPortalAddress;
    }
    std::cout << fmt::format("You can view this robot's details at {}/project/{}/robots/{}/dashboard\n", portal,
                             (*id)->ProjectID(), (*id)->Callsign());
    if (options.pat.empty() || !options.daemon) {
      ExitProcess(0);
    }
    Line();
    Line(colour::Result("Starting agent"));
  }
  std::cout.flush();

  (void)runAgent(ctx, robot_auth,
                 DaemonOptions{.panicWatch = options.panicWatch,
                               .diagnosticsPort = options.diagnosticsPort,
                               .signals = signals ? &*signals : nullptr});

  if (profile) {
    profile->Stop();
  }
  cancel();
  return 0;
}

}  // namespace tarvo::entry
