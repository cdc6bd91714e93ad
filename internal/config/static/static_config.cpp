#include "internal/config/static/static_config.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/auth/jwt.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/platform/platform.h"

namespace tarvo::config::static_config {

namespace {

using json = nlohmann::json;

struct StaticHolder {
  core::Mutex mu;
  // The manager that made the group is kept with it: it runs the change
  // callbacks the caller's options registered.
  std::shared_ptr<ConfigManager> manager TARVO_GUARDED_BY(mu);
  std::shared_ptr<ConfigGroup> group TARVO_GUARDED_BY(mu);
  std::shared_ptr<types::Config> config TARVO_GUARDED_BY(mu);
  std::string taken_interrupted_write TARVO_GUARDED_BY(mu);
};

StaticHolder& Holder() {
  // Deliberately never destroyed: the static configuration lives as long as
  // the process, and its file watch must not be joined during exit.
  static StaticHolder& holder = *new StaticHolder();
  return holder;
}

std::optional<json> ReadObject(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  json doc = canonical_json::ParseOrDiscarded(text.str());
  if (doc.is_discarded() || !doc.is_object()) {
    return std::nullopt;
  }
  return doc;
}

std::string Field(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<auth::jwt::TimePoint> Expiry(const std::string& token) {
  auto parsed = auth::jwt::ParseUnverified(token);
  if (!parsed) {
    return std::nullopt;
  }
  auto claims = auth::jwt::ReadRegisteredClaims(parsed->claims);
  if (!claims || !claims->exp) {
    return std::nullopt;
  }
  return claims->exp;
}

// Whether the temporary's robot is the file's robot with tokens that were
// issued later: same callsign, project and subsystem, other tokens, and a
// token that expires after the file's.
bool HoldsNewerTokens(const json& file, const json& temporary) {
  const auto file_robot = file.find("robot");
  const auto temporary_robot = temporary.find("robot");
  if (file_robot == file.end() || temporary_robot == temporary.end() || !file_robot->is_object() ||
      !temporary_robot->is_object()) {
    return false;
  }
  for (const char* name : {"callsign", "projectId", "subsystem"}) {
    if (Field(*file_robot, name) != Field(*temporary_robot, name)) {
      return false;
    }
  }
  if (Field(*file_robot, "callsign").empty() || Field(*file_robot, "projectId").empty()) {
    return false;
  }
  if (Field(*file_robot, "token") == Field(*temporary_robot, "token") &&
      Field(*file_robot, "refreshToken") == Field(*temporary_robot, "refreshToken")) {
    return false;
  }
  const auto old_expiry = Expiry(Field(*file_robot, "token"));
  const auto new_expiry = Expiry(Field(*temporary_robot, "token"));
  return old_expiry && new_expiry && *new_expiry > *old_expiry;
}

// Finishes a write of the group's file that stopped before its rename; the
// temporary's path when it did.
std::string FinishInterruptedWrite(const std::string& directory) {
  const std::string file = directory + "/" + std::string(kGroupName) + ".json";
  const std::string temporary = directory + "/" + std::string(kGroupName) + ".bak.json";
  const auto written = ReadObject(temporary);
  if (!written) {
    return "";
  }
  const auto current = ReadObject(file);
  if (!current || !HoldsNewerTokens(*current, *written)) {
    return "";
  }
  // The temporary was complete and flushed before the rename was due: the
  // rename is all that is left of that write.
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    return "";
  }
  if (const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return temporary;
}

}  // namespace

std::string TakenInterruptedWrite() {
  auto& h = Holder();
  core::MutexLock lock(h.mu);
  return h.taken_interrupted_write;
}

std::shared_ptr<types::Config> StaticConfig() {
  auto& h = Holder();
  core::MutexLock lock(h.mu);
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

Status SetupStatic(const Context& ctx, const logging::Logger& log, std::vector<ConfigGroupOption> options,
                   bool read_only) {
  const std::string taken = read_only ? std::string() : FinishInterruptedWrite(GetStaticConfigPath());
  {
    auto& h = Holder();
    core::MutexLock lock(h.mu);
    h.taken_interrupted_write = taken;
  }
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
    core::MutexLock lock(h.mu);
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

VerbositySetting Verbosity() {
  constexpr int kDefault = 4;
  constexpr int kHighest = 6;
  VerbositySetting setting;
  auto config = StaticConfig();
  if (!config) {
    return setting;
  }
  const json value = config->Get("verbosity");
  if (value.is_null()) {
    return setting;  // no layer sets it: the default, nothing to warn about
  }
  setting.given = canonical_json::LenientDump(value);
  std::optional<long long> number;
  if (value.is_number_integer()) {
    number = value.is_number_unsigned()
                 ? static_cast<long long>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kHighest + 1))
                 : value.get<long long>();
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (!text.empty() && text.size() <= 2 &&
        std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
      number = std::stoll(text);
    }
  }
  if (number && *number >= 0 && *number <= kHighest) {
    setting.level = static_cast<int>(*number);
    return setting;
  }
  setting.level = kDefault;
  setting.replaced = true;
  return setting;
}

bool IsLocal() {
  auto config = StaticConfig();
  return config ? config->Bool("local") : false;
}

}  // namespace tarvo::config::static_config
