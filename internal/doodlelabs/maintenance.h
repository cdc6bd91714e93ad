// The pieces of the radio's raw UCI, maintenance and mesh traceroute
// services that need no component: the checks of what an operator sends,
// the radio's uci program run with one argument vector, the shell lines of
// a restart, a factory reset and a reboot, and a traceroute's destination
// and hops.
//
// Only an init-script name that passed its check is ever put into a shell
// line; every other value an operator sends reaches the radio as one
// argument of a fixed program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/doodlelabs/ubus/readers.h"

namespace tarvo::doodlelabs {

// A UCI path: one or more of letters, digits, '.', '_', '@', '[', ']', '-'
// (a config, config.section, config.section.option, config.@type[0].option).
Status validateUCIPath(std::string_view path);
// Any value (the empty one too) without a line feed, carriage return or NUL.
Status validateUCIValue(std::string_view value);
// A config or an init script: one or more of letters, digits, '_', '-'.
Status validateUCIConfig(std::string_view config);
Status validateServiceName(std::string_view name);

// What a command that failed on the radio said: its trimmed standard error,
// else its trimmed standard output, else "exit code <code>".
std::string commandMessage(const doodlelabs::fileExecResult& ran);

// The radio's uci with args as they are (each one argument): its trimmed
// standard output, or "uci <first argument>: " and why it failed.
Result<std::string> execUCI(const Context& ctx, doodlelabs::commandExecutor& executor,
                            const std::vector<std::string>& args);

// "/etc/init.d/<name> restart" for each name, joined by "; ", so that each
// restart is tried in turn. Only checked names may come here.
std::string restartLine(const std::vector<std::string>& services);

inline constexpr char kFactoryResetScriptPath[] = "/tmp/factory_reset.sh";
inline constexpr char kRebootScriptPath[] = "/tmp/reboot.sh";
// The scripts a reset and a reboot leave on the radio; each waits 1 s first.
std::string factoryResetScript();
std::string rebootScript();
// Writes script to path through a quoted here-document (nothing in it is
// expanded), makes it executable and starts it detached, so that the line
// returns at once.
std::string launchLine(std::string_view path, std::string_view script);

// Six colon-separated pairs of hexadecimal digits, or twelve digits, as the
// lower-case colon form; nothing for any other text.
std::optional<std::string> normalizeMAC(std::string_view text);
// A MAC as normalizeMAC gives it, or an IPv4 address (also written as
// ::ffff:a.b.c.d) in dotted form; nothing for IPv6, names and other texts.
std::optional<std::string> normalizeDest(std::string_view text);
// The MAC of every hop line ("<n>: <mac> ...") of a traceroute's output, in
// order and as printed; empty when there is none.
std::vector<std::string> parseTracerouteHops(std::string_view output);

}  // namespace tarvo::doodlelabs
