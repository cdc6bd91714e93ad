/*
 * Maps one installed flag to the program's directories and works out the temporary directory. The
 * overloads without an argument pass the cached flag to those that take it, so the layout stays
 * fixed for the process, while the temporary path follows the environment on each call.
 */
#include "corelib/platform/platform.h"

#include <cstdlib>

namespace tarvo::platform {

bool InstalledFromEnvironment() { return std::getenv("TARVO_INSTALLED") != nullptr; }

bool IsInstalled() {
  // The static is initialised once, even when several threads make the first call together.
  static const bool installed = InstalledFromEnvironment();
  return installed;
}

namespace {

// Nothing is inserted between the parts, so root must end in "/" and a suffix must bring its own:
// "/opt/" and "/bin" give "/opt/tarvo-agent/bin".
std::string Under(std::string_view root, std::string_view suffix = "") {
  std::string path(root);
  path.append(appName).append(suffix);
  return path;
}

}  // namespace

std::string GetConfigPath(bool installed) { return installed ? Under("/etc/opt/") : "."; }
std::string GetStaticConfigPath(bool installed) { return installed ? Under("/etc/opt/") : "."; }
std::string GetBinPath(bool installed) { return installed ? Under("/opt/", "/bin") : "."; }
std::string GetStaticResourcePath(bool installed) { return installed ? Under("/opt/") : "."; }
std::string GetCachePath(bool installed) { return installed ? Under("/var/opt/") : "."; }
std::string GetResourcePath(bool installed) { return installed ? Under("/var/opt/") : "."; }

std::string GetConfigPath() { return GetConfigPath(IsInstalled()); }
std::string GetStaticConfigPath() { return GetStaticConfigPath(IsInstalled()); }
std::string GetBinPath() { return GetBinPath(IsInstalled()); }
std::string GetStaticResourcePath() { return GetStaticResourcePath(IsInstalled()); }
std::string GetCachePath() { return GetCachePath(IsInstalled()); }
std::string GetResourcePath() { return GetResourcePath(IsInstalled()); }

std::string GetTmpPath() {
  const char* env = std::getenv("TMPDIR");
  std::string path = (env != nullptr && *env != '\0') ? env : "/tmp";
  // "/" stays: without it the root would become the empty (current) directory.
  if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

}  // namespace tarvo::platform
