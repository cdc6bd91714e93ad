// The kind "registry-probe": a component kind for tests only, never in the
// agent's kind table. Mandatory, one instance named "registry-probe" in
// every registry whose manager knows the kind. Each instance reports from inside the registry it runs
// in what that registry holds: which object stands for each of the entries a
// robot identity has (by address, so that a test tells the host's from a
// tenant's), the directories, the robot identity's token, the live
// credentials of the system "probe" and the lines the registry's tenant
// logger writes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::registry_probe {

inline constexpr const char* kKind = "registry-probe";

factory::DefinitionPtr Definition();

// What one instance found as it started.
struct Finding {
  // The Tenant entry: whose registry this is.
  std::string callsign;
  std::string project;
  // Entry name ("RobotAuth", "Config", "Paths", "TenantLogger",
  // "ConfigManager", "Tenant", "TarvoURIBuilder", "Host", "PlatformURI") to
  // the object registered, null when there is none.
  std::map<std::string, const void*> entries;
  std::string configDirectory;
  std::string cacheDirectory;
  std::string tempDirectory;
  // The robot identity's token, empty without an identity holder.
  std::string token;
};

class Probe {
 public:
  virtual ~Probe() = default;
  virtual Finding Found() const = 0;
  // The key of the system "probe" in the registry's credentials as it is
  // now; empty while there is none.
  virtual std::string CredentialKey() const = 0;
};

// The instances running now, oldest first.
std::vector<std::shared_ptr<Probe>> Running();
// For each callsign whose probe has stopped: whether its configuration
// directory was still there as it stopped, a moment after its context ended
// (as a component still writing its files would find it).
std::map<std::string, bool> DirectoryAtStop();
// Every line written through a probed registry's tenant logger since the
// process started (from each probe's start on), with its fields as text.
std::vector<std::string> TenantLines();

}  // namespace tarvo::kinds::registry_probe
