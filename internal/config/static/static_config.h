// The static configuration: the agent's own settings (log verbosity, local
// mode, time sync, host directories, platform addresses, the robot identity),
// kept as the configuration group "agent" in "agent.json" of the static
// configuration directory.
//
// Layers, lowest first: the built-in defaults, the file (or, when it is
// missing, the default document of the build's release, which is then written
// as the file), every "TARVO_" environment variable except TARVO_PAT (TARVO_X_Y
// sets "x-y"; TARVO_ROBOT carries the identity as JSON text), and the flags
// given on the command line.
//
//   if (auto st = SetupStatic(ctx, log, {config::WithPflags(flags)}); !st) { ... }
//   auto level = StaticConfig()->Int("verbosity");
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/config/group/config_manager.h"
#include "internal/config/static/defaults/defaults.h"

namespace tarvo::config::static_config {

// The name of the static configuration group and so of its file "agent.json".
inline constexpr std::string_view kGroupName = "agent";

// Makes the group "agent" with the caller's options (the flag set, and
// WithReadOnly for one-shot commands) and keeps its Config as the process-wide
// static configuration. The release that names the default document comes
// from the Host record in ctx's registry.
//
// Unless read_only, a write of "agent.json" that was cut short (the process
// killed, the power lost) between its complete temporary "agent.bak.json"
// and the rename is finished first, when that temporary holds the same robot
// identity with newer tokens: the platform has rotated the refresh token, and
// the older one in "agent.json" would lock the robot out. Any other leftover
// temporary is left where it is and not read.
Status SetupStatic(const Context& ctx, const logging::Logger& log, std::vector<ConfigGroupOption> options = {},
                   bool read_only = false);

// The temporary that the last SetupStatic took in place of "agent.json";
// empty when it took none.
std::string TakenInterruptedWrite();

// The process-wide static configuration; null before SetupStatic.
std::shared_ptr<types::Config> StaticConfig();

// The static configuration directory: TARVO_PATH_CONFIG_STATIC when it is not
// empty, else "/etc/opt/tarvo-agent" when installed, else ".".
std::string GetStaticConfigPath();

// The defaults layer of the group for a layout: "verbosity" 4, "local" and
// "time-sync-disable" false, "time-sync-period" "6h" and the "path-" keys.
nlohmann::json StaticDefaults(bool installed);

// The key's text without one trailing "/". Before SetupStatic this is fatal.
std::string getPath(std::string_view key);

// The named field of the "robot" object; empty when absent.
std::string readRobotField(std::string_view name);

// True when "robot" is an object of texts whose "projectId", "callsign" and
// "token" are all non-empty. A "robot" given as text (TARVO_ROBOT) is not.
bool IsRobotValid();

// The log level that "verbosity" sets. A whole number from 0 (panic) to 6
// (trace) is taken, also as decimal text (TARVO_VERBOSITY); any other value
// (another type, a number outside the levels) gives the default level 4 and
// `replaced` is set, so that the caller can warn about it.
struct VerbositySetting {
  int level = 4;
  bool replaced = false;
  std::string given;  // the value as it was found, as JSON text; empty when missing
};
VerbositySetting Verbosity();

// The key "local"; false before SetupStatic.
bool IsLocal();

// The build identity. The version and the build are worked out once per
// process: a version fixed at build time as it is; otherwise the file
// "internal/config/version" under the static configuration directory (one
// trailing line end dropped) followed by "-dev", or "x.x.x-dev" when it cannot
// be read, and then "-cloud" when the build variant set holds "cloud". The
// build identifier is the one stamped into the program at build time (the
// commit of its source checkout), empty in a program without the stamp; it
// is never looked up at run time.
std::string ReadVersion();
std::string ReadBuild();
// The release name fixed at build time ("dev", "rc", "stable", ...); may be empty.
std::string ReadRelease();
// The variant names of this build: "linux".
const std::set<std::string, std::less<>>& BuildVariants();

namespace internal {
// The version rule for a build-time version (empty: none), a static
// configuration directory and a variant set.
std::string ComputeVersion(std::string_view built, const std::string& static_dir,
                           const std::set<std::string, std::less<>>& variants);
// The build rule for the stamp function of the program (null: no stamp).
std::string ComputeBuild(const char* (*stamp)() noexcept);
}  // namespace internal

}  // namespace tarvo::config::static_config
