// The settings directory "agent-settings.d": every ".json" file in it is a
// component-settings group named by the file's base name without ".json",
// added when the file appears and removed when it is deleted or renamed.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "corelib-shared/files/files.h"
#include "corelib-shared/files/paths.h"
#include "internal/components/component-manager/component_manager.h"
#include "internal/config/group/config_manager.h"
#include "internal/shared/filehelpers/watcher.h"

namespace tarvo::component_manager {
namespace {

constexpr std::string_view kRequiredExtension = ".json";
constexpr std::chrono::milliseconds kPollingInterval(100);
constexpr std::chrono::seconds kNonExistentPollingInterval(5);

// The extension of a base name: from its last "." on, or empty.
std::string_view Extension(std::string_view base) {
  const auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// The temporary file through which a group in the directory writes itself
// ("<group>.bak.json"): never a group of its own.
bool IsGroupWriteTemporary(std::string_view base) { return base.ends_with(".bak.json"); }

// True for a path that exists and is not a regular file (or a link to one): a
// FIFO, a socket or a device named "x.json" is never a settings group.
bool IsNonRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// The group of a settings file: its base name without the extension.
std::string GroupName(std::string_view base) { return std::string(base.substr(0, base.size() - Extension(base).size())); }

// Makes the directory and its missing parents with the permission bits.
Status MakeDirectories(const std::string& path, mode_t mode) {
  std::string partial;
  std::size_t from = 0;
  while (from <= path.size()) {
    auto slash = path.find('/', from);
    if (slash == std::string::npos) {
      slash = path.size();
    }
    partial = path.substr(0, slash);
    from = slash + 1;
    if (partial.empty()) {
      continue;
    }
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(files::PathError("mkdir", partial, errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(files::PathError("mkdir", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(files::PathError("mkdir", path, ENOTDIR));
  }
  return Ok();
}

// The entries of the directory that are not directories, in name order.
Result<std::vector<std::string>> ListFiles(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) {
      names.push_back(it->path().filename().string());
    }
  }
  if (ec) {
    return Fail(files::PathError("open", directory, ec.value()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<config::ConfigGroupOption> SettingsFileGroupOptions(const std::string& directory) {
  return {config::WithFilePath(directory), config::WithManagement(config::ManagementNever)};
}

}  // namespace

Status ComponentManager::SetupSettingsDirectory() {
  const std::string& directory = settingsDirectory_;
  if (auto made = MakeDirectories(directory, 0744); !made) {
    log_.error("error making managed settings directory", {{"directory", directory}, {"err", made.error()}});
    return made;
  }

  // The watcher's own thread reports its listing errors and hands each
  // change to OnSettingsFileEvent: no thread of ours waits for them. A change
  // seen while the files already there are taken waits until they are.
  watcher_ = filehelpers::FileWatcher::NewFileWatcher(
      ctx_, log_, kPollingInterval, kNonExistentPollingInterval,
      [this](const Error& err) {
        log_.error("error watching managed settings directory", {{"directory", settingsDirectory_}, {"err", err}});
      },
      [this](filehelpers::FileEvent event) { OnSettingsFileEvent(event); });
  if (auto added = watcher_->Add(directory, true); !added) {
    log_.error("error adding directory to watch", {{"directory", directory}, {"err", added.error()}});
    log_.error("error creating managed settings directory watcher", {{"directory", directory}});
    watcher_->Close();
    return added;
  }

  Status taken = Ok();
  {
    const core::MutexLock lock(settingsMu_);
    taken = TakeExistingSettingsFiles(directory);
  }
  if (!taken) {
    watcher_->Close();  // not under settingsMu_: a change waiting in the handler would hold up the close
    return taken;
  }
  return Ok();
}

Status ComponentManager::TakeExistingSettingsFiles(const std::string& directory) {
  auto files = ListFiles(directory);
  if (!files) {
    log_.error("error getting existing files in directory", {{"directory", directory}, {"err", files.error()}});
    log_.error("error adding existing managed settings config files", {{"directory", directory}});
    return Fail(files.error());
  }
  for (const auto& base : *files) {
    const std::string path = files::JoinPath(directory, base);
    if (Extension(base) != kRequiredExtension) {
      log_.debug("ignoring file in managed settings directory without required file extension",
                 {{"file", path}, {"requiredExtension", kRequiredExtension}});
      continue;
    }
    if (IsGroupWriteTemporary(base)) {
      log_.debug("ignoring temporary file of a settings group being written", {{"file", path}});
      continue;
    }
    if (IsNonRegularFile(path)) {
      log_.warn("ignoring file in managed settings directory that is not a regular file", {{"file", path}});
      continue;
    }
    settingsFiles_.insert(base);
    const std::string group = GroupName(base);
    log_.debug("existing file found in watched config directory; creating new config group",
               {{"file", path}, {"group", group}});
    if (auto added = configurator_->AddConfigGroup(ctx_, group, SettingsFileGroupOptions(directory)); !added) {
      log_.error("error adding config group for existing file in directory",
                 {{"err", added.error()}, {"file", path}, {"group", group}});
    }
  }

  return Ok();
}

void ComponentManager::OnSettingsFileEvent(const filehelpers::FileEvent& event) {
  const core::MutexLock lock(settingsMu_);
  if (ctx_.done()) {
    return;  // the manager is ending: its groups are not changed any more
  }
  const std::string& directory = settingsDirectory_;
  const std::string base = files::BaseName(event.Path);
  if (event.Operations == filehelpers::FileOperation::CREATE) {
    if (Extension(base) != kRequiredExtension) {
      log_.debug("ignoring file in managed settings directory without required file extension",
                 {{"file", base}, {"requiredExtension", kRequiredExtension}});
      return;
    }
    if (IsGroupWriteTemporary(base)) {
      log_.debug("ignoring temporary file of a settings group being written", {{"file", base}});
      return;
    }
    if (IsNonRegularFile(event.Path)) {
      log_.warn("ignoring file in managed settings directory that is not a regular file", {{"file", base}});
      return;
    }
    if (!settingsFiles_.insert(base).second) {
      return;
    }
    log_.debug("file change detected in watched config directory; creating new config group", {{"file", base}});
    if (auto added = configurator_->AddConfigGroup(ctx_, GroupName(base), SettingsFileGroupOptions(directory));
        !added) {
      log_.error("error adding config group for file event detected in directory",
                 {{"err", added.error()}, {"file", base}});
    }
  } else if (event.Operations == filehelpers::FileOperation::REMOVE ||
             event.Operations == filehelpers::FileOperation::RENAME) {
    if (Extension(base) != kRequiredExtension || IsGroupWriteTemporary(base)) {
      return;
    }
    settingsFiles_.erase(base);
    log_.debug("settings file removed from watched config directory; removing config group",
               {{"file", event.Path}});
    const std::string group = GroupName(base);
    if (group == kAgentSettingsGroup) {
      // A stray copy of the main settings file never became a group (the
      // name is taken); its removal must not take the main group with it.
      log_.error("error removing config group for file removed from directory",
                 {{"err", Errorf("config group {} is not a group of the settings directory", group)},
                  {"file", event.Path}});
      return;
    }
    if (auto removed = configurator_->RemoveConfigGroup(group); !removed) {
      log_.error("error removing config group for file removed from directory",
                 {{"err", removed.error()}, {"file", event.Path}});
    }
  }
}

}  // namespace tarvo::component_manager
