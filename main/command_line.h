// The agent's command line and the environment variables that give its
// defaults, and the texts the program entry prints for people.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main/flags.h"

namespace tarvo::entry {

// The six environment variables read before the flags are defined, so that
// they become the flags' defaults.
struct Environment {
  bool initAgent = false;  // TARVO_INIT
  bool multi = false;      // TARVO_MULTI
  std::string pat;         // TARVO_PAT
  std::string callsign;    // TARVO_CALLSIGN
  std::string robotName;   // TARVO_NAME
  std::string mode;        // TARVO_MODE; no flag sets it
};

using Getenv = std::function<const char*(const char* name)>;

// Texts are taken when non-empty; the booleans follow strings::ParseBool, any other
// non-empty text giving false.
Environment ReadEnvironment(const Getenv& getenv);

// The flags. "config" holds those whose values also feed the static
// configuration, "command" the rest; "union" is both, and is the set parsed.
struct CommandLine {
  FlagSet config{"config"};
  FlagSet command{"command"};
  FlagSet all{"union"};

  std::shared_ptr<Flag> verbosity, local;
  std::shared_ptr<Flag> logout, help, version, init, daemon, force, multi, prof, pat, callsign, name,
      noRegistration, debugPort, selfTest, whoami, watcher;
};

std::unique_ptr<CommandLine> DefineFlags(const Environment& env);

// The values the rest of the start-up reads, set before the static
// configuration is set up and never changed afterwards.
struct Options {
  bool writingToTerminal = false;
  bool initAgent = false;
  bool force = false;
  bool multi = false;
  std::string prof;
  std::string pat;
  std::string callsign;
  std::string robotName;
  std::string mode;
  bool noRegistration = false;
  std::string diagnosticsPort;
  bool selfTest = false;
  bool whoAmI = false;
  bool panicWatch = false;
  // Local to the program entry.
  bool logout = false;
  bool help = false;
  bool version = false;
  bool daemon = false;
};

Options ReadOptions(const Environment& env, const CommandLine& flags, bool writing_to_terminal);

// "Set default verbosity of log output using a number, corresponding to 0
// (panic) ... 6 (trace). Default is 4 (info)".
std::string VerbosityUsage();
// "Enable CPU or Memory profiling of agent, given args "cpu" or "mem"".
std::string ProfUsage();

// "v" + version, then " (build - release)", " (build)" or "(release)".
std::string VersionLine(const std::string& version, const std::string& build, const std::string& release);
// On a terminal three labelled lines; otherwise subsystem.callsign.project
// and a line end.
std::string WhoAmIText(bool terminal, const std::string& subsystem, const std::string& callsign,
                       const std::string& project);
// The first banner line, unstyled: "Tarvo Agent v<version> (SHA: <build>)
// (Release: <release>) on <os>/<arch>, PID: <pid>".
std::string BannerLine(const std::string& version, const std::string& build, const std::string& release, int pid);
// The operating system and processor names of the build: "linux" and
// "amd64", "arm64", "arm", "386", ...
std::string BuildPlatform();

}  // namespace tarvo::entry
