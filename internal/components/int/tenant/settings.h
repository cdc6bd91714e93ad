// The tenant component's settings, the kinds its child component manager may
// run, and the texts it contributes to the host's robot status.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/services.h"
#include "internal/components/component-manager/factory/factory.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::tenant {

struct Settings {
  // The personal access token the tenant robot is registered with; a secret,
  // sent only as the registration's bearer token.
  std::string pat;
  std::string callsign;
  // The tenant's name: its directory's prefix, its instrumentation prefix
  // and its readiness contribution.
  std::string name;
  std::vector<std::string> blacklist;
  std::vector<std::string> whitelist;
};

// Every member optional (absent ones empty); a member of the wrong type
// fails with "failed to unmarshal settings: …".
const settings::Spec<Settings>& SettingsSpec();

// The kinds always allowed beside a non-empty whitelist.
const std::vector<std::string>& WhitelistDefaults();

// The child manager's registry options, in order: allow the host's kinds and
// "diag-tenant"; refuse "tenant"; refuse "diag-host"; refuse each kind of
// the settings' blacklist; with a non-empty whitelist, allow it and the
// defaults (which narrows the allowed set to the kinds in both).
std::vector<factory::RegistryOption> TenantRegistryOptions(const std::set<std::string>& host_kinds,
                                                           const Settings& settings);

// "tenant:" and the name.
std::string ReadinessContributor(const std::string& name);
// "tenant <name> is idle", "… is busy", or "… is unknown" for any other value.
std::string ReadinessReason(const std::string& name, types::RobotReadiness readiness);

}  // namespace tarvo::kinds::tenant
