#include "internal/components/int/tenant/settings.h"

namespace tarvo::kinds::tenant {

using settings::Policy;

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec =
      settings::Spec<Settings>(
          settings::String("pat", &Settings::pat)
              .Describe("The personal access token with which the tenant robot is registered.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::String("callsign", &Settings::callsign)
              .Describe("The tenant robot's callsign.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::String("name", &Settings::name)
              .Describe("The tenant's name.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::StringList("blacklist", &Settings::blacklist)
              .Describe("Component kinds the tenant may not run.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::StringList("whitelist", &Settings::whitelist)
              .Describe("When not empty, the only component kinds the tenant may run besides the fixed set.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired))
          .FailWith(settings::UnmarshalFailure);
  return spec;
}

const std::vector<std::string>& WhitelistDefaults() {
  static const std::vector<std::string> kinds = {
      "telemetry-sender", "persistent-sender", "whip-sender",      "control-receiver", "service-receiver",
      "service-sender",   "command-receiver",  "command-executor", "diag-tenant"};
  return kinds;
}

std::vector<factory::RegistryOption> TenantRegistryOptions(const std::set<std::string>& host_kinds,
                                                           const Settings& settings) {
  std::set<std::string> allowed = host_kinds;
  allowed.insert("diag-tenant");
  std::vector<factory::RegistryOption> options = {factory::WithWhitelist(std::move(allowed)),
                                                  factory::WithBlacklist({"tenant"}),
                                                  factory::WithBlacklist({"diag-host"})};
  for (const auto& kind : settings.blacklist) {
    options.push_back(factory::WithBlacklist({kind}));
  }
  if (!settings.whitelist.empty()) {
    std::set<std::string> narrowed(settings.whitelist.begin(), settings.whitelist.end());
    narrowed.insert(WhitelistDefaults().begin(), WhitelistDefaults().end());
    options.push_back(factory::WithWhitelist(std::move(narrowed)));
  }
  return options;
}

std::string ReadinessContributor(const std::string& name) { return "tenant:" + name; }

std::string ReadinessReason(const std::string& name, types::RobotReadiness readiness) {
  const char* state = "unknown";
  if (readiness == types::RobotReadinessIdle) {
    state = "idle";
  } else if (readiness == types::RobotReadinessBusy) {
    state = "busy";
  }
  return "tenant " + name + " is " + state;
}

}  // namespace tarvo::kinds::tenant
