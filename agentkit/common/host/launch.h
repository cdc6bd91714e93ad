#pragma once
// The launch of one plug-in: its process through the host, the log adaptor
// of its host logger, and the component client on the connection.
//
// The level of the plug-in's forwarded log lines starts from the given
// logger's; an entry "TARVO_PLUGIN_LOG_LEVEL=<value>" (exactly one "=")
// changes it: a whole number is an agent verbosity (below 0 counts as 0,
// above 6 as info), anything else a level name (case and surrounding blanks
// ignored) with the level so far as fallback; the last entry counts.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agentkit/common/client.h"
#include "agentkit/common/host/host.h"
#include "agentkit/common/plugin-logger/plugin_logger.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"

namespace tarvo::pluginhost {

// The console cache the launch asks its adaptor for.
inline constexpr std::size_t kConsoleCacheSize = 20;

logging::Severity PluginLogLevel(logging::Severity start, const std::vector<std::string>& env);

struct LaunchOptions {
  std::chrono::milliseconds StartTimeout = std::chrono::seconds(60);
  std::string TempDir;  // the agent's temporary directory when empty
};

// One running plug-in. Kill ends everything the launch holds: the process
// (gracefully, then by force), the reader, the socket directory, the log
// adaptor and the callbacks the client filed.
struct PluginLaunch {
  std::shared_ptr<common::GRPCClient> client;
  std::shared_ptr<Client> host;
  std::shared_ptr<pluginlogger::Adaptor> adaptor;

  void Kill() const;
};

// Starts the executable at path with the environment entries and connects.
// Failures: "could not connect to the plugin client: <cause>" (logged with
// the adaptor's archive in "pluginDiagnostics"); nothing is left running.
Result<PluginLaunch> GetPluginClient(const std::string& path, logging::Logger log, const std::vector<std::string>& env,
                                     const LaunchOptions& options = {});

}  // namespace tarvo::pluginhost
