#include "internal/components/int/tenant/settings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvo::kinds::tenant {
namespace {

using nlohmann::json;

TEST(TenantSettings, EveryMemberIsOptionalAndAWrongTypeFailsWithoutTheValue) {
  auto empty = SettingsSpec().ReadChecked(json::object());
  ASSERT_TRUE(empty.has_value()) << empty.error().what();
  EXPECT_EQ(empty->pat, "");
  EXPECT_EQ(empty->name, "");
  EXPECT_TRUE(empty->blacklist.empty());
  EXPECT_TRUE(empty->whitelist.empty());

  auto full = SettingsSpec().ReadChecked(json{{"pat", "pat-secret"},
                                              {"callsign", "rover-a"},
                                              {"name", "a"},
                                              {"blacklist", {"mqtt"}},
                                              {"whitelist", {"tcp", "http"}}});
  ASSERT_TRUE(full.has_value()) << full.error().what();
  EXPECT_EQ(full->pat, "pat-secret");
  EXPECT_EQ(full->callsign, "rover-a");
  EXPECT_EQ(full->name, "a");
  EXPECT_EQ(full->blacklist, std::vector<std::string>{"mqtt"});
  EXPECT_EQ(full->whitelist, (std::vector<std::string>{"tcp", "http"}));

  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{{"pat", 12345},
                                                                            {"callsign", json::array()},
                                                                            {"name", true},
                                                                            {"blacklist", "mqtt"},
                                                                            {"whitelist", {1, 2}}}) {
    json settings = {{"pat", "pat-secret-2"}};
    settings[key] = value;
    auto read = SettingsSpec().ReadChecked(settings);
    ASSERT_FALSE(read.has_value()) << key;
    const std::string text = read.error().what();
    EXPECT_EQ(text.rfind("failed to unmarshal settings: " + key, 0), 0u) << text;
    EXPECT_EQ(text.find("pat-secret"), std::string::npos) << text;
  }
}

// Which of the host's kinds and the special ones a child manager built with
// the options allows.
std::set<std::string> Allowed(const std::set<std::string>& host_kinds, const Settings& settings) {
  auto registry = factory::NewRegistry(TenantRegistryOptions(host_kinds, settings));
  std::set<std::string> every = host_kinds;
  every.insert({"diag-tenant", "tenant", "diag-host", "unknown-kind"});
  std::set<std::string> allowed;
  for (const auto& kind : every) {
    if (registry->IsAllowed(kind)) {
      allowed.insert(kind);
    }
  }
  return allowed;
}

TEST(TenantRegistryOptions, HostKindsNarrowedByTheWhitelistLessTheRefusedOnes) {
  const std::set<std::string> host = {"diag-host",        "tenant",           "mqtt",           "tcp",
                                      "telemetry-sender", "service-receiver", "command-executor", "tarvo"};
  struct Case {
    const char* name;
    Settings settings;
    std::set<std::string> allowed;
  };
  const Case cases[] = {
      {"no lists",
       {},
       {"mqtt", "tcp", "telemetry-sender", "service-receiver", "command-executor", "tarvo", "diag-tenant"}},
      {"blacklist mqtt",
       {.blacklist = {"mqtt"}},
       {"tcp", "telemetry-sender", "service-receiver", "command-executor", "tarvo", "diag-tenant"}},
      // The fixed set beside the whitelist, but only what the host has.
      {"whitelist mqtt",
       {.whitelist = {"mqtt"}},
       {"mqtt", "telemetry-sender", "service-receiver", "command-executor", "diag-tenant"}},
      {"whitelisting the refused kinds changes nothing",
       {.whitelist = {"tenant", "diag-host", "unknown-kind"}},
       {"telemetry-sender", "service-receiver", "command-executor", "diag-tenant"}},
      {"blacklist beats whitelist", {.blacklist = {"mqtt"}, .whitelist = {"mqtt"}},
       {"telemetry-sender", "service-receiver", "command-executor", "diag-tenant"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Allowed(host, c.settings), c.allowed) << c.name;
  }
  EXPECT_EQ(WhitelistDefaults().size(), 9u);
}

TEST(TenantReadiness, TheContributionAndItsReasons) {
  EXPECT_EQ(ReadinessContributor("a"), "tenant:a");
  EXPECT_EQ(ReadinessReason("a", types::RobotReadinessIdle), "tenant a is idle");
  EXPECT_EQ(ReadinessReason("a", types::RobotReadinessBusy), "tenant a is busy");
  EXPECT_EQ(ReadinessReason("a", types::RobotReadinessUnknown), "tenant a is unknown");
  EXPECT_EQ(ReadinessReason("b", static_cast<types::RobotReadiness>(9)), "tenant b is unknown");
}

}  // namespace
}  // namespace tarvo::kinds::tenant
