#include "main/command_line.h"

#include <fmt/format.h>

#include "corelib-shared/logging/logging.h"
#include "corelib/strings/strings.h"

namespace tarvo::entry {

Environment ReadEnvironment(const Getenv& getenv) {
  auto text = [&](const char* name) {
    const char* value = getenv(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  auto boolean = [&](const char* name) {
    const std::string value = text(name);
    if (value.empty()) {
      return false;
    }
    auto parsed = strings::ParseBool(value);
    return parsed ? *parsed : false;
  };
  Environment env;
  env.initAgent = boolean("TARVO_INIT");
  env.pat = text("TARVO_PAT");
  env.callsign = text("TARVO_CALLSIGN");
  env.robotName = text("TARVO_NAME");
  env.mode = text("TARVO_MODE");
  env.multi = boolean("TARVO_MULTI");
  return env;
}

std::string VerbosityUsage() {
  std::string usage = "Set default verbosity of log output using a number, corresponding to";
  for (logging::Level level : logging::GetLevels()) {
    usage += fmt::format(" {} ({})", level, logging::ConvertLevelToString(level));
  }
  usage += fmt::format(". Default is {} ({})", logging::kDefaultLevel, logging::ConvertLevelToString(logging::kDefaultLevel));
  return usage;
}

std::string ProfUsage() { return "Enable CPU or Memory profiling of agent, given args \"cpu\" or \"mem\""; }

std::unique_ptr<CommandLine> DefineFlags(const Environment& env) {
  auto flags = std::make_unique<CommandLine>();
  FlagSet& config = flags->config;
  FlagSet& command = flags->command;
  flags->verbosity = config.Uint32("verbosity", 'v', logging::kDefaultLevel, VerbosityUsage());
  flags->local = config.Bool("local", 'l', false, "Disable remote agent configuration management");

  flags->logout = command.Bool("logout", 'o', false, "Logout the agent and force the auth flow");
  flags->help = command.Bool("help", 'h', false, "Print usage information");
  flags->version = command.Bool("version", 0, false, "Print agent version");
  flags->init = command.Bool("init", 'i', env.initAgent, "Initialize or re-initialize the agent");
  flags->daemon = command.Bool("daemon", 'd', false, "Run the agent in daemon mode");
  flags->force = command.Bool("force", 'f', false,
                              "Force registration even when a robot with the chosen callsign already exists");
  flags->multi = command.Bool("multi", 'm', env.multi,
                              "Allow multiple agent process to run on the same host (or in hosted Docker images)");
  flags->prof = command.Text("prof", 'a', "", ProfUsage());
  flags->pat = command.Text(
      "pat", 'p', env.pat,
      "Set your Personal Access Token (PAT) for automated provisioning. Can only be used with the init flag");
  flags->pat->HideDefault();  // a secret: never shown in the listing
  flags->callsign = command.Text("callsign", 'c', env.callsign,
                                 "Set your callsign for use in provisioning. Can only be used with the init flag");
  flags->name = command.Text("name", 'n', env.robotName,
                             "Set your robot's name for use in provisioning. Can only be used with the init flag");
  flags->noRegistration = command.Bool(
      "no-registration", 0, false,
      "Fetch credentials for an already-registered robot only; never create or modify a robot record. For "
      "stateless deployments (e.g. virtual robots) that re-authenticate on every boot. Can only be used with --pat.");
  flags->debugPort = command.Text("debug-port", 0, "", "Set the port for accessing robot diagnostics");
  flags->selfTest = command.Bool("self-test", 's', false,
                                 "Run networking self-test to verify the agent can connect to various services");
  flags->whoami = command.Bool("whoami", 'w', false, "Print agent subsystem, callsign and project");
  flags->watcher = command.Bool("watcher", 'x', false, "Enable panicwatch to log panics to a file");

  flags->all.AddFlagSet(config);
  flags->all.AddFlagSet(command);
  return flags;
}

Options ReadOptions(const Environment& env, const CommandLine& flags, bool writing_to_terminal) {
  Options o;
  o.writingToTerminal = writing_to_terminal;
  o.initAgent = flags.init->bool_value();
  o.force = flags.force->bool_value();
  o.multi = flags.multi->bool_value();
  o.prof = flags.prof->text_value();
  o.pat = flags.pat->text_value();
  o.callsign = flags.callsign->text_value();
  o.robotName = flags.name->text_value();
  o.mode = env.mode;
  o.noRegistration = flags.noRegistration->bool_value();
  o.diagnosticsPort = flags.debugPort->text_value();
  o.selfTest = flags.selfTest->bool_value();
  o.whoAmI = flags.whoami->bool_value();
  o.panicWatch = flags.watcher->bool_value();
  o.logout = flags.logout->bool_value();
  o.help = flags.help->bool_value();
  o.version = flags.version->bool_value();
  o.daemon = flags.daemon->bool_value();
  return o;
}

std::string VersionLine(const std::string& version, const std::string& build, const std::string& release) {
  std::string suffix;
  if (!build.empty() && !release.empty()) {
    suffix = fmt::format(" ({} - {})", build, release);
  } else if (!build.empty()) {
    suffix = fmt::format(" ({})", build);
  } else if (!release.empty()) {
    suffix = fmt::format("({})", release);
  }
  return "v" + version + suffix;
}

std::string WhoAmIText(bool terminal, const std::string& subsystem, const std::string& callsign,
                       const std::string& project) {
  if (terminal) {
    return fmt::format("Subsystem: {}\nCallsign: {}\nProject: {}\n", subsystem, callsign, project);
  }
  return fmt::format("{}.{}.{}\n", subsystem, callsign, project);
}

std::string BuildPlatform() {
#if defined(__x86_64__)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#elif defined(__arm__)
  constexpr std::string_view arch = "arm";
#elif defined(__i386__)
  constexpr std::string_view arch = "386";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr std::string_view arch = "riscv64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return fmt::format("linux/{}", arch);
}

std::string BannerLine(const std::string& version, const std::string& build, const std::string& release, int pid) {
  std::string line = "Tarvo Agent v" + version;
  if (!build.empty()) {
    line += " (SHA: " + build + ")";
  }
  line += " (Release: " + release + ")";
  line += fmt::format(" on {}, PID: {}", BuildPlatform(), pid);
  return line;
}

}  // namespace tarvo::entry
