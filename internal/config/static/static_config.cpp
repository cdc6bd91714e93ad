#include "internal/config/static/static_config.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/platform/platform.h"

namespace tarvo::config::static_config {

namespace {

using json = nlohmann::json;

struct StaticHolder {
  std::mutex mu;
  // The manager that made the group is kept with it: it runs the change
  // callbacks the caller's options registered.
  std::shared_ptr<ConfigManager> manager;
  std::shared_ptr<ConfigGroup> group;
  std::shared_ptr<types::Config> config;
};

StaticHolder& Holder() {
  // Deliberately never destroyed: the static configuration lives as long as
  // the process, and its file watch must not be joined during exit.
  static StaticHolder& holder = *new StaticHolder();
  return holder;
}

}  // namespace

std::shared_ptr<types::Config> StaticConfig() {
  auto& h = Holder();
  std::lock_guard lock(h.mu);
  return h.config;
}

std::string GetStaticConfigPath() {
  const char* dir = std::getenv("TARVO_PATH_CONFIG_STATIC");
  if (dir != nullptr && *dir != '\0') {
    return dir;
  }
  return platform::GetStaticConfigPath(platform::IsInstalled());
}

json StaticDefaults(bool installed) {
  return json{
      {"verbosity", 4},
      {"local", false},
      {"time-sync-disable", false},
      {"time-sync-period", "6h"},
      {"path-config", platform::GetConfigPath(installed)},
      {"path-log", platform::GetBinPath(installed)},
      {"path-cache", platform::GetCachePath(installed)},
      {"path-bin", platform::GetBinPath(installed)},
      {"path-res-static", platform::GetStaticResourcePath(installed)},
      {"path-res", platform::GetResourcePath(installed)},
      {"path-tmp", platform::GetTmpPath()},
  };
}

Status SetupStatic(const Context& ctx, const logging::Logger& log, std::vector<ConfigGroupOption> options) {
  // A manager of its own, only to make this group; it is not registered.
  auto manager = NewManager(ctx, log, {WithLocalMode(true)});
  options.push_back(WithManagement(ManagementNever));
  options.push_back(WithFilePath(GetStaticConfigPath()));
  options.push_back(WithEnvvars("TARVO_"));
  options.push_back(WithDefaults(StaticDefaults(platform::IsInstalled())));
  auto group = manager->NewConfigGroup(ctx, kGroupName, std::move(options));
  if (!group) {
    return Fail(group.error(), "failed to instantiate local config group for agent settings");
  }
  std::shared_ptr<ConfigManager> previous_manager;
  std::shared_ptr<ConfigGroup> previous_group;
  {
    auto& h = Holder();
    std::lock_guard lock(h.mu);
    previous_manager = std::exchange(h.manager, manager);
    previous_group = std::exchange(h.group, *group);
    h.config = (*group)->Config();
  }
  // A group set up before (tests set up more than once) ends here, outside
  // the lock: its watch is joined.
  SetLocalModeSource(&IsLocal);
  return Ok();
}

std::string getPath(std::string_view key) {
  auto config = StaticConfig();
  if (!config) {
    logging::Root().fatal("no static agent config group");
  }
  std::string path = config->String(key);
  if (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

std::string readRobotField(std::string_view name) {
  auto config = StaticConfig();
  if (!config) {
    return "";
  }
  const json robot = config->Get("robot");
  if (!robot.is_object()) {
    return "";
  }
  auto it = robot.find(name);
  if (it == robot.end() || !it->is_string()) {
    return "";
  }
  return it->get<std::string>();
}

bool IsRobotValid() {
  auto config = StaticConfig();
  if (!config) {
    return false;
  }
  const json robot = config->Get("robot");
  if (!robot.is_object()) {
    return false;
  }
  for (const auto& [key, value] : robot.items()) {
    if (!value.is_string()) {
      return false;
    }
  }
  auto field = [&](const char* name) {
    auto it = robot.find(name);
    return it == robot.end() ? std::string() : it->get<std::string>();
  };
  return !field("projectId").empty() && !field("callsign").empty() && !field("token").empty();
}

bool IsLocal() {
  auto config = StaticConfig();
  return config ? config->Bool("local") : false;
}

}  // namespace tarvo::config::static_config
