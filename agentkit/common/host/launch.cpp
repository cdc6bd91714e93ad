#include "agentkit/common/host/launch.h"

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/strings/strings.h"

namespace tarvo::pluginhost {

logging::Severity PluginLogLevel(logging::Severity start, const std::vector<std::string>& env) {
  logging::Level level = logging::ConvertLoggerLevelToLevel(start);
  for (const auto& entry : env) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || entry.find('=', eq + 1) != std::string::npos ||
        std::string_view(entry).substr(0, eq) != "TARVO_PLUGIN_LOG_LEVEL") {
      continue;
    }
    const std::string_view value = std::string_view(entry).substr(eq + 1);
    long number = 0;
    if (const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        ec == std::errc() && end == value.data() + value.size() && !value.empty()) {
      level = number < 0 ? 0 : number > static_cast<long>(logging::kMaxLevel) ? logging::kDefaultLevel
                                                                              : static_cast<logging::Level>(number);
    } else {
      level = logging::ConvertStringToLevel(strings::Trim(value), level);
    }
  }
  return logging::ConvertLevelToLoggerLevel(level);
}

void PluginLaunch::Kill() const {
  if (host != nullptr) {
    host->Kill();
  }
  if (adaptor != nullptr) {
    adaptor->Close();
  }
  if (client != nullptr) {
    client->RemoveFiledCallbacks();
  }
}

Result<PluginLaunch> GetPluginClient(const std::string& path, logging::Logger log, const std::vector<std::string>& env,
                                     const LaunchOptions& options) {
  PluginLaunch launch;
  launch.adaptor = pluginlogger::NewAdaptor(log.with_level(PluginLogLevel(log.level(), env)));
  auto console = launch.adaptor->NewConsoleCache(kConsoleCacheSize);
  auto host = Client::Start({.Path = path,
                             .Env = env,
                             .Logger = launch.adaptor->GetHostLogger(),
                             .StartTimeout = options.StartTimeout,
                             .TempDir = options.TempDir});
  if (!host) {
    std::string diagnostics;
    for (const auto& message : launch.adaptor->GetArchivedMsgs()) {
      diagnostics += (diagnostics.empty() ? "" : " | ") + message;
    }
    log.error("could not connect to client", {{"pluginDiagnostics", diagnostics}});
    launch.adaptor->Close();
    return Fail(Error("could not connect to the plugin client", host.error()));
  }
  launch.host = std::move(*host);
  launch.client = std::make_shared<common::GRPCClient>(launch.host->Channel(), launch.host, launch.host, console);
  return launch;
}

}  // namespace tarvo::pluginhost
