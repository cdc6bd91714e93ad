// The tenant kind end to end on the agent harness, with the platform double
// and its REST API as the platform: tenants register, run a registry of
// their own beside the host's and leave nothing behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/mutex.h"
#include "corelib/platform/platform.h"
#include "edmund/v2/edmund.pb.h"
#include "corelib/auth/auth.h"
#include "internal/components/component-manager/agent-components/agent_components.h"
#include "internal/components/component-manager/component_manager.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/tenant/settings.h"
#include "internal/diag/base/base.h"
#include "internal/config/group/config_manager.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/tenant-logger/tenant_logger.h"
#include "internal/shared/telemetry-cache/supervisor.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/kinds/registry-probe/definition.h"
#include "testing/platform_rest_api.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::tenant {
namespace {

namespace fs = std::filesystem;
namespace probe = registry_probe;
using nlohmann::json;
using testing::AgentHarness;
using testing::kTestWait;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kProject = "proj-tenants";
constexpr const char* kConfigStream = "/edmund.v2.ConfigReceiver/RegisterReceiver";

// Every value the host's instrumentation publishers were handed, by topic.
class Capture final : public instrumentation::Publisher {
 public:
  void PublishInstrumentation(const instrumentation::EndpointPtr& endpoint,
                              const instrumentation::Value& value) override {
    core::MutexLock lock(mu_);
    values_[endpoint->Topic()] = value;
  }
  std::map<std::string, json> Values() const {
    core::MutexLock lock(mu_);
    return values_;
  }
  // The topics under the prefix.
  std::set<std::string> Under(const std::string& prefix) const {
    std::set<std::string> topics;
    for (const auto& [topic, value] : Values()) {
      if (topic.starts_with(prefix)) {
        topics.insert(topic);
      }
    }
    return topics;
  }

 private:
  mutable core::Mutex mu_;
  std::map<std::string, json> values_ TARVO_GUARDED_BY(mu_);
};

json TenantItem(const std::string& name, const std::string& callsign, const std::string& pat, json extra = {}) {
  json settings = {{"name", name}, {"callsign", callsign}, {"pat", pat}};
  if (extra.is_object()) {
    settings.update(extra);
  }
  return {{"id", "tenant"}, {"enabled", true}, {"settings", settings}};
}

// The tenant directories under the temporary directory whose name begins
// with the prefix.
std::set<std::string> TenantDirectories(const std::string& prefix) {
  std::set<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(platform::GetTmpPath(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.size() == prefix.size() + 6) {
      found.insert(entry.path().string());
    }
  }
  return found;
}

// Names, sizes and modification times of every file below the directory.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> Listing(const std::string& dir) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) {
      out[it->path().string()] = {it->file_size(), it->last_write_time()};
    }
  }
  return out;
}

std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& [path, meta] : Listing(dir)) {
    out[path] = testing::ReadFile(path);
  }
  return out;
}

// A tenant name of this process's own, so that copies of the program running
// at once never take each other's directories for their own.
std::string Unique(const std::string& base) { return base + std::to_string(::getpid()); }

std::shared_ptr<probe::Probe> ProbeOf(const std::string& callsign) {
  for (const auto& p : probe::Running()) {
    if (p->Found().callsign == callsign) {
      return p;
    }
  }
  return nullptr;
}

// The readiness contributions of the host's robot status, id to
// "<value> <reason>".
std::map<std::string, std::string> HostReadiness(const Context& host) {
  std::shared_ptr<diag::BaseComponent> diagnostics;
  dependency::group::GetAll<types::Controllable>(host)([&](const std::shared_ptr<types::Controllable>& member) {
    diagnostics = std::dynamic_pointer_cast<diag::BaseComponent>(member);
    return diagnostics == nullptr;
  });
  std::map<std::string, std::string> found;
  if (diagnostics != nullptr) {
    for (const auto& c : diagnostics->Manager().SnapshotStatusContributors().readiness) {
      found[c.id] = std::to_string(c.value) + " " + c.reason;
    }
  }
  return found;
}

std::set<std::string> Keys(const json& object) {
  std::set<std::string> keys;
  if (object.is_object()) {
    for (const auto& [key, value] : object.items()) {
      keys.insert(key);
    }
  }
  return keys;
}

// Everything the process writes on its standard output (where the root
// logger and every tenant logger write) while it lives, in a file.
class StdoutCapture {
 public:
  StdoutCapture() : file_(dir_.file("stdout")) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() { Stop(); }
  // The lines written so far; standard output goes back where it was, and
  // what was not a log line (the test's own reports) is written there.
  std::vector<std::string> Stop() {
    if (saved_ < 0) {
      return {};
    }
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
    std::vector<std::string> lines;
    std::istringstream in(testing::ReadFile(file_));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("{")) {
        std::cout << line << "\n";
      }
      lines.push_back(line);
    }
    std::cout << std::flush;
    return lines;
  }

 private:
  testing::TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

// The objects standing for an identity's entries in the registry of ctx, by
// entry name (null for none).
std::map<std::string, const void*> IdentityEntries(const Context& ctx) {
  auto registry = dependency::FromContext(ctx);
  const auto entry = [&](auto* type) -> const void* {
    using T = std::remove_pointer_t<decltype(type)>;
    return dependency::GetFromRegistry<T>(*registry).get();
  };
  return {{"Auther", entry(static_cast<auth::Auther*>(nullptr))},
          {"Config", entry(static_cast<types::Config*>(nullptr))},
          {"Paths", entry(static_cast<types::Paths*>(nullptr))},
          {"TenantLogger", entry(static_cast<tenant_logger::TenantLogger*>(nullptr))},
          {"ConfigManager", entry(static_cast<config::ConfigManager*>(nullptr))},
          {"Tenant", entry(static_cast<types::Tenant*>(nullptr))},
          {"TarvoURIBuilder", entry(static_cast<types::TarvoURIBuilder*>(nullptr))},
          {"Host", entry(static_cast<types::Host*>(nullptr))},
          {"PlatformURI", entry(static_cast<types::PlatformURI*>(nullptr))},
          {"logger", entry(static_cast<logging::Logger*>(nullptr))}};
}

class TenantEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The probe in every registry: the host's and each tenant's managers
    // build their factory registries with the same process-wide builder.
    component_manager::SetFactoryRegistryFunc([](const std::vector<factory::RegistryOption>& options) {
      auto kinds = agent_components::AgentComponents();
      kinds.push_back(probe::Definition());
      return agent_components::FillRegistry(kinds, options);
    });
  }

  void SetUp() override {
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    api_ = std::make_unique<testing::PlatformRestApi>(agent_->platform().rest());
    api_->AddPAT("pat-tenant-secret-a", kProject, {{"defaultRobotDefinitionId", "def-7"}});
    api_->AddPAT("pat-tenant-secret-b", kProject);
    auto host_config = dependency::Get<types::Config>(agent_->context());
    ASSERT_TRUE(host_config->Set("accountsaddress", api_->accounts_url()).has_value());
    ASSERT_TRUE(host_config->Set("redirecturl", api_->redirect_url()).has_value());
    // The platform keeps each tenant's configuration stream alive.
    ::edmund::v2::ConfigStreamResponse beat;
    beat.mutable_heartbeat();
    ASSERT_TRUE(agent_->platform().KeepAlive(kConfigStream, beat, 1s).has_value());
  }

  // How many times the tenants' configuration streams registered the group.
  std::size_t Registrations(const std::string& group) const {
    std::size_t n = 0;
    for (const auto& r : agent_->platform().Received<::edmund::v2::ConfigRequest>(kConfigStream)) {
      n += r.has_parameters() && r.parameters().configgroup() == group && !r.parameters().unsubscribe() ? 1 : 0;
    }
    return n;
  }
  std::vector<::edmund::v2::ConfigGroupAck> Acks() const {
    std::vector<::edmund::v2::ConfigGroupAck> acks;
    for (const auto& r : agent_->platform().Received<::edmund::v2::ConfigRequest>(kConfigStream)) {
      if (r.has_ack()) {
        acks.push_back(r.ack());
      }
    }
    return acks;
  }
  // Pushes the group's items as the platform does, once the newest tenant's
  // configuration stream has registered the group (the registrations of the
  // group reach `registered`); the double pushes down the newest stream.
  // Fails unless that tenant acknowledges the push as applied.
  ::testing::AssertionResult PushToNewestTenant(const std::string& group, const json& items, std::size_t registered,
                                                const std::string& version) {
    if (!testing::Eventually([&] { return Registrations(group) >= registered; }, kTestWait)) {
      return ::testing::AssertionFailure() << group << " registered " << Registrations(group) << " times";
    }
    const std::size_t acked = Acks().size();
    ::edmund::v2::ConfigStreamResponse push;
    auto* settings = push.mutable_settings();
    settings->set_configgroup(group);
    settings->set_profile("default");
    settings->set_version(version);
    settings->set_username("tester");
    settings->set_dateupdated(1700000000000);
    for (const auto& [key, item] : items.items()) {
      (*settings->mutable_items())[key] = item.dump();
    }
    if (!agent_->platform().Push(kConfigStream, push).has_value()) {
      return ::testing::AssertionFailure() << "the push failed";
    }
    if (!testing::Eventually([&] { return Acks().size() > acked; }, kTestWait)) {
      return ::testing::AssertionFailure() << "no acknowledgement of " << group;
    }
    const auto ack = Acks()[acked];
    if (ack.status() != ::edmund::v2::SUCCESS) {
      return ::testing::AssertionFailure() << group << " refused: " << ack.msg();
    }
    return ::testing::AssertionSuccess();
  }
  // The tenant's components, pushed to the newest tenant.
  ::testing::AssertionResult GiveComponents(const json& components, std::size_t registered,
                                            const std::string& version = "1") {
    return PushToNewestTenant("agent-settings", {{"components", {{"settings", components}}}}, registered, version);
  }

  std::shared_ptr<probe::Probe> WaitForProbe(const std::string& callsign) {
    std::shared_ptr<probe::Probe> found;
    (void)testing::Eventually([&] { return (found = ProbeOf(callsign)) != nullptr; }, kTestWait);
    return found;
  }

  std::unique_ptr<AgentHarness> agent_;
  std::unique_ptr<testing::PlatformRestApi> api_;
};

TEST_F(TenantEndToEnd, TwoTenantsRunRegistriesOfTheirOwnBesideTheHostsAndLeaveNothingBehind) {
  auto capture = std::make_shared<Capture>();
  registry::Register(agent_->context(), capture);
  // The host's own components, and a tenant's run before, which makes what
  // a process makes once (its first platform client's): everything the
  // tenants below start must go with them.
  const std::string warm = Unique("warm");
  ASSERT_TRUE(agent_->PushSettings({TenantItem(warm, "rover-warm", "pat-tenant-secret-b")}, "0").has_value());
  ASSERT_TRUE(agent_->WaitForState("tenant:" + warm, "running"));
  ASSERT_TRUE(testing::Eventually([&] { return Registrations("agent-settings") >= 1; }, kTestWait));
  ASSERT_TRUE(agent_->PushSettings(json::array(), "0.1").has_value());
  ASSERT_TRUE(agent_->WaitForGone("tenant:" + warm));
  ASSERT_TRUE(testing::Eventually([&] { return TenantDirectories(warm).empty(); }, kTestWait));
  ASSERT_NE(WaitForProbe(AgentHarness::kCallsign), nullptr);
  ASSERT_TRUE(agent_->WaitForState("diag-host:diagnostics", "running"));
  const testing::ThreadFilter own = [](std::string_view name) { return !testing::IsGrpcPoolThread(name); };
  const auto baseline = testing::ProcessResources::Now(own);

  const std::string na = Unique("a");
  const std::string nb = Unique("b");
  // One after the other: the double pushes to the newest stream.
  ASSERT_TRUE(agent_->PushSettings({TenantItem(na, "rover-a", "pat-tenant-secret-a")}).has_value());
  ASSERT_TRUE(agent_->WaitForState("tenant:" + na, "running"));
  ASSERT_TRUE(GiveComponents(json::array(), 2));
  ASSERT_TRUE(agent_->PushSettings({TenantItem(na, "rover-a", "pat-tenant-secret-a"),
                                    TenantItem(nb, "rover-b", "pat-tenant-secret-b")},
                                   "2")
                  .has_value());
  ASSERT_TRUE(agent_->WaitForState("tenant:" + nb, "running"));
  // The host's files as its own last change left them: the tenants' runs
  // never touch them.
  const auto host_files = Contents(agent_->directory().path());
  ASSERT_FALSE(host_files.empty());
  ASSERT_TRUE(GiveComponents(json::array(), 3));
  auto host = WaitForProbe(AgentHarness::kCallsign);
  auto a = WaitForProbe("rover-a");
  auto b = WaitForProbe("rover-b");
  ASSERT_NE(host, nullptr);
  ASSERT_NE(a, nullptr) << "no probe in tenant a";
  ASSERT_NE(b, nullptr) << "no probe in tenant b";

  // Both robots are on the platform, registered with force override.
  std::set<std::string> robots;
  for (const auto& robot : api_->Robots(kProject)) {
    robots.insert(robot.callsign + "/" + robot.name);
  }
  EXPECT_EQ(robots, (std::set<std::string>{"rover-a/Rover A", "rover-b/Rover B", "rover-warm/Rover Warm"}));

  // Only Host and PlatformURI are the host's; every other entry is each
  // tenant's own.
  const probe::Finding h = host->Found();
  for (const auto& tenant : {a->Found(), b->Found()}) {
    EXPECT_EQ(tenant.project, kProject);
    for (const auto& [entry, object] : tenant.entries) {
      ASSERT_NE(object, nullptr) << tenant.callsign << " has no " << entry;
      if (entry == "Host" || entry == "PlatformURI") {
        EXPECT_EQ(object, h.entries.at(entry)) << tenant.callsign << ": " << entry;
      } else {
        EXPECT_NE(object, h.entries.at(entry)) << tenant.callsign << ": " << entry << " is the host's";
      }
    }
    // Configuration and caches in its own private directory; temporary
    // files with the host's.
    EXPECT_EQ(tenant.configDirectory, tenant.cacheDirectory);
    EXPECT_EQ(fs::path(tenant.configDirectory).parent_path().string(), platform::GetTmpPath());
    struct stat st {};
    ASSERT_EQ(::lstat(tenant.configDirectory.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(tenant.tempDirectory, h.tempDirectory);
    EXPECT_FALSE(tenant.token.empty());
    // The static group, with the robot's tokens, lies in the directory.
    const json stored = json::parse(testing::ReadFile(tenant.configDirectory + "/agent.json"), nullptr, false);
    ASSERT_TRUE(stored.is_object()) << tenant.configDirectory;
    EXPECT_NE(stored.dump().find(tenant.token), std::string::npos);
  }
  const probe::Finding fa = a->Found();
  const probe::Finding fb = b->Found();
  EXPECT_NE(fa.token, fb.token);
  EXPECT_NE(fa.configDirectory, fb.configDirectory);
  EXPECT_TRUE(fs::path(fa.configDirectory).filename().string().starts_with(na));
  EXPECT_TRUE(fs::path(fb.configDirectory).filename().string().starts_with(nb));
  for (const auto& [entry, object] : fa.entries) {
    if (entry != "Host" && entry != "PlatformURI") {
      EXPECT_NE(object, fb.entries.at(entry)) << entry << " shared by the tenants";
    }
  }

  // Each tenant's instrumentation reaches the host under its own prefix:
  // its child manager reports every mandatory kind running ("diag-tenant"
  // in place of "diag-host").
  std::map<std::string, json> components;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        const auto values = capture->Values();
        for (const auto& name : {na, nb}) {
          auto it = values.find("tenant/" + name + "/instrumentation/component-manager/components");
          if (it == values.end()) {
            return false;
          }
          components[name] = it->second;
        }
        return std::all_of(components.begin(), components.end(), [](const auto& listed) {
          return listed.second.contains("diag-tenant:diagnostics") &&
                 std::all_of(listed.second.begin(), listed.second.end(), [](const json& info) { return info.empty(); });
        });
      },
      kTestWait))
      << json(components).dump() << " among " << json(capture->Under("")).dump();
  for (const auto& name : {na, nb}) {
    const json& listed = components[name];
    EXPECT_FALSE(listed.contains("diag-host:diagnostics")) << name;
    EXPECT_TRUE(listed.contains("registry-probe:registry-probe")) << name;
    for (const auto& kind : {"subscription-manager", "telemetry-router-in", "telemetry-router-out",
                             "service-router-in", "service-router-out", "control-router-in", "control-router-out",
                             "command-executor", "tarvo", "transfer-manager", "events"}) {
      bool found = false;
      for (const auto& [key, info] : listed.items()) {
        found = found || key.starts_with(std::string(kind) + ":");
      }
      EXPECT_TRUE(found) << name << " runs no " << kind << ": " << listed.dump();
    }
  }
  for (const auto& [own, other] : {std::pair{na, nb}, std::pair{nb, na}}) {
    const auto topics = capture->Under("tenant/" + own + "/");
    EXPECT_FALSE(topics.empty());
    for (const auto& topic : topics) {
      EXPECT_TRUE(topic.starts_with("tenant/" + own + "/instrumentation/")) << topic;
      EXPECT_EQ(topic.find(other), std::string::npos) << topic;
    }
  }

  // The host's robot status holds each tenant's readiness.
  const auto contributors = [&] { return HostReadiness(agent_->context()); };
  EXPECT_TRUE(testing::Eventually(
      [&] {
        auto found = contributors();
        return found["tenant:" + na] == "1 tenant " + na + " is idle" &&
               found["tenant:" + nb] == "1 tenant " + nb + " is idle";
      },
      kTestWait))
      << json(contributors()).dump();
  EXPECT_EQ(Contents(agent_->directory().path()), host_files);

  // Stopped, the tenants leave no directory, contribution or probe.
  a.reset();
  b.reset();
  ASSERT_TRUE(agent_->PushSettings(json::array(), "3").has_value());
  ASSERT_TRUE(agent_->WaitForGone("tenant:" + na));
  ASSERT_TRUE(agent_->WaitForGone("tenant:" + nb));
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return !fs::exists(fs::symlink_status(fa.configDirectory)) &&
               !fs::exists(fs::symlink_status(fb.configDirectory));
      },
      kTestWait));
  EXPECT_TRUE(testing::Eventually(
      [&] { return !contributors().contains("tenant:" + na) && !contributors().contains("tenant:" + nb); }, kTestWait))
      << json(contributors()).dump();
  EXPECT_TRUE(testing::Eventually([&] { return ProbeOf("rover-a") == nullptr && ProbeOf("rover-b") == nullptr; },
                                  kTestWait));
  // The directory went only once the tenant's components had stopped.
  const auto at_stop = probe::DirectoryAtStop();
  for (const char* callsign : {"rover-a", "rover-b"}) {
    ASSERT_TRUE(at_stop.contains(callsign)) << callsign;
    EXPECT_TRUE(at_stop.at(callsign)) << callsign << "'s directory was gone before its components stopped";
  }
  EXPECT_TRUE(testing::BackToBaseline(baseline, kTestWait, {}, own));
}

// What a tenant may run: the host's kinds and "diag-tenant", narrowed by a
// whitelist (with the fixed set), less "tenant", "diag-host" and a
// blacklist; its diagnostics' readiness is the host's contribution.
TEST_F(TenantEndToEnd, ATenantRunsTheKindsItMayAndItsReadinessReachesTheHost) {
  auto capture = std::make_shared<Capture>();
  registry::Register(agent_->context(), capture);
  const std::string nw = Unique("w");
  const std::string nk = Unique("k");
  const json diag_tenant_here = {{"id", "diag-tenant"}, {"enabled", true}, {"settings", json::object()}};
  ASSERT_TRUE(
      agent_->PushSettings({TenantItem(nw, "rover-w", "pat-tenant-secret-a", {{"whitelist", {"mqtt"}}}), diag_tenant_here})
          .has_value());
  ASSERT_TRUE(agent_->WaitForState("tenant:" + nw, "running"));
  const json busy = {{"id", "diag-tenant"}, {"enabled", true}, {"settings", {{"status", {{"defaultReadiness", "busy"}}}}}};
  ASSERT_TRUE(GiveComponents({busy,
                              {{"id", "diag-host"}, {"enabled", true}},
                              TenantItem("nested", "rover-n", "pat-tenant-secret-b"),
                              {{"id", "registry-probe"}, {"enabled", true}}},
                             1));
  EXPECT_TRUE(testing::Eventually(
      [&] { return HostReadiness(agent_->context())["tenant:" + nw] == "2 tenant " + nw + " is busy"; }, kTestWait))
      << json(HostReadiness(agent_->context())).dump();

  ASSERT_TRUE(agent_->PushSettings({TenantItem(nw, "rover-w", "pat-tenant-secret-a", {{"whitelist", {"mqtt"}}}),
                                    TenantItem(nk, "rover-k", "pat-tenant-secret-b", {{"blacklist", {"mqtt"}}}),
                                    diag_tenant_here},
                                   "2")
                  .has_value());
  ASSERT_TRUE(agent_->WaitForState("tenant:" + nk, "running"));

  const auto listed = [&](const std::string& name, const std::string& what) {
    auto values = capture->Values();
    auto it = values.find("tenant/" + name + "/instrumentation/component-manager/" + what);
    return it == values.end() ? json() : it->second;
  };
  std::set<std::string> host_kinds;
  for (const auto& [kind, info] : dependency::Get<types::ComponentManager>(agent_->context())->GetSchemas()) {
    host_kinds.insert(kind);
  }
  ASSERT_TRUE(host_kinds.contains("mqtt"));
  std::set<std::string> whitelisted = {"mqtt", "diag-tenant"};
  for (const auto& kind : WhitelistDefaults()) {
    if (host_kinds.contains(kind) || kind == "diag-tenant") {
      whitelisted.insert(kind);
    }
  }
  std::set<std::string> blacklisted = host_kinds;
  blacklisted.insert("diag-tenant");
  for (const char* refused : {"mqtt", "tenant", "diag-host"}) {
    blacklisted.erase(refused);
  }
  EXPECT_TRUE(testing::Eventually([&] { return Keys(listed(nw, "available")) == whitelisted; }, kTestWait))
      << listed(nw, "available").dump();
  EXPECT_TRUE(testing::Eventually([&] { return Keys(listed(nk, "available")) == blacklisted; }, kTestWait))
      << listed(nk, "available").dump();

  // What the tenant's configuration asked for that it may not run was never
  // made; its diagnostics runs, busy as configured.
  const json instances = listed(nw, "components");
  ASSERT_TRUE(instances.contains("diag-tenant:diagnostics")) << instances.dump();
  EXPECT_TRUE(instances["diag-tenant:diagnostics"].empty()) << instances.dump();
  for (const char* refused : {"diag-host:diagnostics", "tenant:nested", "registry-probe:registry-probe"}) {
    ASSERT_TRUE(instances.contains(refused)) << instances.dump();
    EXPECT_NE(instances[refused].value("state", ""), "running") << refused;
    EXPECT_NE(instances[refused].value("lastError", "").find("disallowed"), std::string::npos) << refused;
  }
  EXPECT_EQ(ProbeOf("rover-w"), nullptr);
  // The host never runs "diag-tenant".
  auto host_diag_tenant = agent_->Instance("diag-tenant:diagnostics");
  ASSERT_TRUE(host_diag_tenant.has_value());
  EXPECT_NE(host_diag_tenant->State, "running");
  EXPECT_NE(host_diag_tenant->LastError.find("disallowed"), std::string::npos) << host_diag_tenant->LastError;

  ASSERT_TRUE(agent_->PushSettings({diag_tenant_here}, "3").has_value());
  ASSERT_TRUE(agent_->WaitForGone("tenant:" + nw));
  EXPECT_TRUE(testing::Eventually(
      [&] {
        auto found = HostReadiness(agent_->context());
        return !found.contains("tenant:" + nw) && !found.contains("tenant:" + nk);
      },
      kTestWait))
      << json(HostReadiness(agent_->context())).dump();
}

// A tenant's identity, credentials and files are its own: its calls go out
// under its callsign, its token is refreshed with its own refresh token, a
// credential pushed to it is read inside it only, its traffic shows in the
// host's bandwidth, and its run leaves the host's token, cache and files as
// they were and the personal access token in no log line.
TEST_F(TenantEndToEnd, ATenantsTokensCredentialsAndFilesAreItsOwn) {
  StdoutCapture out;
  auto capture = std::make_shared<Capture>();
  registry::Register(agent_->context(), capture);
  const std::string kPat = "pat-tenant-secret-a";
  const std::string nt = Unique("t");

  // The host's own identity, with a token of its own, in its static
  // configuration and its identity holder.
  auto [host_token, host_refresh] = api_->IssueRobotToken(AgentHarness::kCallsign, AgentHarness::kProject);
  auto host_config = dependency::Get<types::Config>(agent_->context());
  ASSERT_TRUE(host_config
                  ->Set("robot", {{"callsign", AgentHarness::kCallsign},
                                  {"projectId", AgentHarness::kProject},
                                  {"subsystem", ""},
                                  {"token", host_token},
                                  {"refreshToken", host_refresh}})
                  .has_value());
  agent_->RegisterIdentity(host_token);
  const auto host_auther = dependency::Get<auth::Auther>(agent_->context());
  const std::string host_cache = agent_->directory().file("cache");
  fs::create_directories(host_cache);
  testing::WriteFile(host_cache + "/kept", "the host's");

  const json sender = {
      {"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", agent_->platform().grpc_address()}}}};
  ASSERT_TRUE(agent_->PushSettings({sender}).has_value());
  auto host = WaitForProbe(AgentHarness::kCallsign);
  ASSERT_NE(host, nullptr);
  const json host_record = {{"id", "host-id"}, {"key", "host-key"}};
  ASSERT_TRUE(agent_->PushGroup("credentials", {{"credentials", {{"credentials", {{"registry-probe", {{"probe", host_record}}}}}}}}, "2"));
  ASSERT_TRUE(testing::Eventually([&] { return host->CredentialKey() == "host-key"; }, kTestWait));
  const auto host_cache_before = Listing(host_cache);
  auto host_files = Contents(agent_->directory().path());
  const auto host_entries = IdentityEntries(agent_->context());

  // Tokens that are due soon, so that the tenant refreshes its own.
  api_->SetTokenLifetime(62s);
  ASSERT_TRUE(agent_->PushSettings({sender, TenantItem(nt, "rover-t", kPat)}, "2").has_value());
  ASSERT_TRUE(agent_->WaitForState("tenant:" + nt, "running"));
  ASSERT_TRUE(GiveComponents({sender}, 1));
  auto tenant = WaitForProbe("rover-t");
  ASSERT_NE(tenant, nullptr);
  const probe::Finding found = tenant->Found();
  const std::string dir = found.configDirectory;
  TempDir outside;
  testing::WriteFile(outside.file("precious"), "not the tenant's");
  fs::create_symlink(outside.file("precious"), dir + "/planted");

  const json tenant_record = {{"id", "tenant-id"}, {"key", "tenant-key"}};
  ASSERT_TRUE(PushToNewestTenant("credentials",
                                 {{"credentials", {{"credentials", {{"registry-probe", {{"probe", tenant_record}}}}}}}}, 1,
                                 "1"));
  EXPECT_TRUE(testing::Eventually([&] { return tenant->CredentialKey() == "tenant-key"; }, kTestWait))
      << tenant->CredentialKey();
  EXPECT_EQ(host->CredentialKey(), "host-key");

  // The tenant's token is refreshed with its own refresh token and stored
  // in its own static group only.
  const auto stored_token = [&] {
    const json doc = json::parse(testing::ReadFile(dir + "/agent.json"), nullptr, false);
    return doc.is_object() ? doc.value("/robot/token"_json_pointer, std::string()) : std::string();
  };
  ASSERT_TRUE(testing::Eventually([&] { return api_->Refreshes() >= 1 && stored_token() != found.token; }, kTestWait))
      << api_->Refreshes();
  const std::set<std::string> tenant_tokens = {found.token, stored_token()};
  EXPECT_EQ(host_config->String("robot.token"), host_token);

  // Every call that names its robot named one of the two, the tenant's
  // telemetry sender the tenant and the host's the host; a token, where one
  // is sent (never in plain text), is the robot's own.
  ASSERT_TRUE(agent_->platform().WaitForCalls(testing::kTelemetrySenderStream, 2, kTestWait));
  std::map<std::string, std::set<std::string>> methods_by_robot;
  for (const auto& method : agent_->platform().Methods()) {
    for (const auto& call : agent_->platform().Calls(method)) {
      const auto named = call.Metadata("r-cs");
      if (!named) {
        continue;
      }
      const std::string callsign = *named;
      methods_by_robot[callsign].insert(method);
      const auto authorization = call.Metadata("authorization");
      if (callsign == "rover-t") {
        EXPECT_EQ(call.Metadata("r-p"), kProject) << method;
        if (authorization) {
          EXPECT_TRUE(tenant_tokens.contains(authorization->substr(authorization->find(' ') + 1))) << method;
        }
      } else {
        EXPECT_EQ(callsign, AgentHarness::kCallsign) << method;
        EXPECT_EQ(call.Metadata("r-p"), AgentHarness::kProject) << method;
        if (authorization) {
          EXPECT_EQ(authorization->substr(authorization->find(' ') + 1), host_token) << method;
        }
      }
    }
  }
  EXPECT_TRUE(methods_by_robot["rover-t"].contains(testing::kTelemetrySenderStream));
  EXPECT_TRUE(methods_by_robot[AgentHarness::kCallsign].contains(testing::kTelemetrySenderStream));

  // A persisted source of the tenant's sender (the newest sender stream)
  // keeps its cache in the tenant's directory.
  const std::string persisted = "/tarvo/agent/telemetry/heartbeat?dqp=FIFO&ttl=10m&persist";
  ASSERT_TRUE(agent_->platform().WaitForOpenStreams(testing::kTelemetrySenderStream, 2, kTestWait));
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {persisted}).has_value());
  const std::string cache_file =
      dir + "/" + telemetry_cache::CacheFileName("telemetry-sender:telemetry-sender", persisted);
  EXPECT_TRUE(testing::Eventually([&] { return fs::exists(cache_file); }, kTestWait)) << cache_file;

  // The personal access token is in none of the tenant's files.
  for (const auto& [path, content] : Contents(dir)) {
    EXPECT_EQ(content.find(kPat), std::string::npos) << path;
  }

  // The host's bandwidth lists the tenant with what its components sent.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        const auto values = capture->Values();
        auto it = values.find("network/bandwidth");
        if (it == values.end()) {
          return false;
        }
        const json entry = it->second["components"].value("tenant:" + nt, json());
        return entry.is_object() && entry["transferred"]["up"].get<std::uint64_t>() > 0;
      },
      kTestWait))
      << capture->Values()["network/bandwidth"].dump();

  // The host's files as they were before the tenant came: the host's only
  // change since is its own settings, which name the tenant (with its token,
  // as the platform pushed them).
  auto host_now = Contents(agent_->directory().path());
  const std::string settings_file = agent_->directory().file("agent-settings.json");
  ASSERT_TRUE(host_now.contains(settings_file));
  host_now.erase(settings_file);
  host_files.erase(settings_file);
  EXPECT_EQ(host_now, host_files);
  for (const auto& [path, content] : host_now) {
    EXPECT_EQ(content.find(kPat), std::string::npos) << path;
  }

  ASSERT_TRUE(agent_->PushSettings({sender}, "3").has_value());
  ASSERT_TRUE(agent_->WaitForGone("tenant:" + nt));
  tenant.reset();
  EXPECT_TRUE(testing::Eventually([&] { return !fs::exists(fs::symlink_status(dir)); }, kTestWait));
  EXPECT_EQ(testing::ReadFile(outside.file("precious")), "not the tenant's");
  EXPECT_EQ(dependency::Get<auth::Auther>(agent_->context()), host_auther);
  auto after = host_auther->GetID();
  ASSERT_TRUE(after.has_value() && *after != nullptr);
  EXPECT_EQ((*after)->Token(), host_token);
  EXPECT_EQ(host_config->String("robot.token"), host_token);
  EXPECT_EQ(host_config->String("robot.refreshToken"), host_refresh);
  EXPECT_EQ(Listing(host_cache), host_cache_before);
  EXPECT_EQ(IdentityEntries(agent_->context()), host_entries);

  // The tenant's lines carry its identity, and the personal access token is
  // in no line of the run.
  const auto lines = out.Stop();
  std::size_t tenant_lines = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(kPat), std::string::npos) << line;
    tenant_lines += line.find("\"tenant\":\"rover-t." + std::string(kProject) + "\"") != std::string::npos ? 1 : 0;
  }
  EXPECT_GT(tenant_lines, 0u);
  for (const auto& line : probe::TenantLines()) {
    EXPECT_EQ(line.find(kPat), std::string::npos) << line;
  }
  EXPECT_EQ(agent_->Logged({kPat}), 0u);
}

// Bad input: a name that is not one path segment, a token the platform
// refuses and settings of the wrong types end the tenant with their error
// and change nothing of the host's.
TEST_F(TenantEndToEnd, ARefusedTenantLeavesNoDirectoryAndTheHostAsItWas) {
  const std::string nr = Unique("refused");
  ASSERT_TRUE(agent_->PushSettings({TenantItem(nr, "rover-r", "pat-the-platform-never-issued"),
                                    TenantItem("../x", "rover-x", "pat-tenant-secret-a"),
                                    TenantItem("a/b", "rover-y", "pat-tenant-secret-a"),
                                    {{"id", "tenant"}, {"enabled", true}, {"settings", {{"name", "typed"}, {"pat", 7}}}}})
                  .has_value());
  const auto error_of = [&](const std::string& key) {
    std::string error;
    (void)testing::Eventually(
        [&] {
          auto instance = agent_->Instance(key);
          error = instance ? instance->LastError : "";
          return !error.empty();
        },
        kTestWait);
    return error;
  };
  const auto host_files = Contents(agent_->directory().path());
  const auto host_entries = IdentityEntries(agent_->context());
  const std::string refused = error_of("tenant:" + nr);
  EXPECT_TRUE(refused.starts_with("failed to register with PAT: ")) << refused;
  EXPECT_EQ(error_of("tenant:../x"), "failed to create tenantPath");
  EXPECT_EQ(error_of("tenant:a/b"), "failed to create tenantPath");
  const std::string typed = error_of("tenant:typed");
  EXPECT_NE(typed.find("failed to unmarshal settings: pat"), std::string::npos) << typed;
  EXPECT_TRUE(TenantDirectories(nr).empty());
  EXPECT_TRUE(api_->Robots(kProject).empty());
  EXPECT_EQ(ProbeOf("rover-r"), nullptr);
  for (const std::string& error : {refused, typed}) {
    EXPECT_EQ(error.find("pat-the-platform"), std::string::npos) << error;
  }
  EXPECT_EQ(agent_->Logged({"pat-the-platform-never-issued"}), 0u);
  EXPECT_EQ(Contents(agent_->directory().path()), host_files);
  EXPECT_EQ(IdentityEntries(agent_->context()), host_entries);
}

}  // namespace
}  // namespace tarvo::kinds::tenant
