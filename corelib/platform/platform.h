// The program's name, its standard directories and its termination signals.
//
// The program runs either installed as a service, with its files in the
// system's /etc/opt, /opt and /var/opt trees, or from a working directory,
// with every directory being ".". It is installed when the environment
// variable "TARVO_INSTALLED" exists (any value, the empty one included); the
// environment is read once, on first use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corelib/core/channel.h"

namespace tarvo::platform {

// The program's name.
inline constexpr std::string_view appName = "tarvo-agent";

// Whether the environment marks the program as installed, read now.
bool InstalledFromEnvironment();
// Whether the program is installed, as the environment said on first use.
bool IsInstalled();

// Each directory for the layout the program runs in, and for a given layout.
// Installed | not installed:
std::string GetConfigPath();  // /etc/opt/tarvo-agent | .
std::string GetConfigPath(bool installed);
std::string GetStaticConfigPath();  // /etc/opt/tarvo-agent | .
std::string GetStaticConfigPath(bool installed);
std::string GetBinPath();  // /opt/tarvo-agent/bin | .
std::string GetBinPath(bool installed);
std::string GetStaticResourcePath();  // /opt/tarvo-agent | .
std::string GetStaticResourcePath(bool installed);
std::string GetCachePath();  // /var/opt/tarvo-agent | .
std::string GetCachePath(bool installed);
std::string GetResourcePath();  // /var/opt/tarvo-agent | .
std::string GetResourcePath(bool installed);

// The temporary directory: "TMPDIR" (read on every call; empty counts as
// unset), else "/tmp"; one trailing "/" is removed, except from "/" itself.
std::string GetTmpPath();

// A channel with room for one signal on which every later SIGINT and SIGTERM
// of the process is delivered (as its signal number). A signal that finds the
// channel full is dropped for this channel. Each call gives a channel of its
// own, and each receives every signal; once a caller drops its channel,
// nothing more is delivered to it. The process no longer ends by default on
// these signals once this has been called.
std::shared_ptr<Channel<int>> SetupSignals();

}  // namespace tarvo::platform
