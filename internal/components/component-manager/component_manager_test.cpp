#include "internal/components/component-manager/component_manager.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "internal/components/component-manager/agent-components/agent_components.h"
#include "internal/components/component-manager/manager_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::component_manager {
namespace {

using testutil::CreateWorker;
using testutil::Legacy;
using testutil::Probe;
using testutil::SettingsDocument;
using testutil::Tenant;
using testutil::WriteWhole;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The kinds of these tests, in place of the agent's table.
Result<factory::RegistryPtr> TestTable(const std::vector<factory::RegistryOption>& options) {
  return agent_components::FillRegistry(
      {factory::BaseDefinition("worker", CreateWorker), factory::MandatoryDefinition("core", CreateWorker),
       factory::BaseDefinition("fixed", CreateWorker, {factory::WithName("fixed-name")}),
       factory::BaseDefinition("denied", CreateWorker),
       factory::BaseV1Definition("legacy", [] { return std::make_shared<Legacy>(); }),
       factory::BaseDefinition("publisher",
                               [](const Context&) -> Result<factory::ComponentPtr> {
                                 return std::make_shared<testutil::Publisher>();
                               }),
       factory::BaseV1Definition("legacy-publisher", [] { return std::make_shared<testutil::LegacyPublisher>(); })},
      options);
}

json Enabled(const std::string& kind, json settings = json::object()) {
  return {{"id", kind}, {"enabled", true}, {"settings", std::move(settings)}};
}

class ComponentManagerTest : public ::testing::Test {
 protected:
  ComponentManagerTest() {
    Probe::Get().Reset();
    SetFactoryRegistryFunc(TestTable);
  }
  ~ComponentManagerTest() override {
    Probe::Get().Release();
    stop_();
    manager.reset();  // waits for every instance to end
  }

  std::string SettingsDirectory() const { return tenant.dir.file("agent-settings.d"); }

  void WriteAgentSettings(const json& items, const std::string& version = "1") {
    WriteWhole(tenant.dir.file("agent-settings.json"), SettingsDocument(items, version, "tester", 1700000000000));
  }

  // Builds and starts the manager with short waits and "denied" refused.
  void StartManager(std::vector<factory::RegistryOption> registry_options = {},
                    std::vector<ManagedConfigOption> timing = {WithRetryCooldownPeriod(300ms),
                                                               WithStopTimeout(500ms)}) {
    registry_options.push_back(factory::WithBlacklist({"denied"}));
    auto made = New(tenant.ctx, {WithRegistryOptions(registry_options), WithManagedConfigOptions(timing)});
    ASSERT_TRUE(made.has_value()) << made.error().what();
    manager = *made;
    auto [ctx, stop] = WithCancel(tenant.ctx);
    stop_ = stop;
    manager->Start(ctx);
  }

  // The latest published status of the instance, or null.
  json Published(const std::string& key) {
    auto all = tenant.instr->Latest("component-manager/components");
    return all && all->contains(key) ? (*all)[key] : json();
  }

  bool Running(const std::string& key) {
    return tarvo::testing::Eventually([&] {
      return Probe::Get().Started(key) > Probe::Get().Ended(key) && manager->GetComponentsStatus().contains(key);
    });
  }

  std::vector<std::string> NotificationTitles() {
    std::vector<std::string> titles;
    for (const auto& message : tenant.router->Messages()) {
      titles.push_back(message->Meta().at("event.action.notify.title"));
    }
    return titles;
  }

  // Runs fn on a thread of its own; true when it returned within a bound
  // that no stop limit of these tests comes near. Otherwise the blocked
  // components are let go, so that the test fails instead of hanging.
  static bool ReturnsInTime(const std::function<void()>& fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(5s) == std::future_status::ready) {
      return true;
    }
    Probe::Get().Release();
    return false;
  }

  Tenant tenant;
  std::shared_ptr<ComponentManager> manager;
  CancelFunc stop_;
};

TEST_F(ComponentManagerTest, BootRunsTheConfiguredInstancesAndPublishesTheirStatus) {
  WriteAgentSettings({Enabled("worker", {{"name", "a"}}), Enabled("legacy")});
  StartManager();
  for (const char* key : {"worker:a", "legacy:legacy", "core:core"}) {
    EXPECT_TRUE(Running(key)) << key;
  }
  // The mandatory kind's default item, at the default log level.
  EXPECT_EQ(Probe::Get().Runs("core:core")[0].level, logging::Severity::kInfo);

  EXPECT_EQ(tenant.instr->Latest("bootup"), json(true));
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    return tenant.instr->Latest("component-manager/components") ==
           json({{"core:core", json::object()}, {"legacy:legacy", json::object()}, {"worker:a", json::object()}});
  }));
  EXPECT_TRUE(tarvo::testing::Eventually([&] {
    return tenant.instr->Latest("component-manager/available") ==
           json({{"core", {{"mandatory", true}, {"schema", nullptr}}},
                  {"fixed", {{"mandatory", false}, {"schema", nullptr}}},
                  {"legacy", {{"mandatory", false}, {"schema", nullptr}}},
                  {"legacy-publisher", {{"mandatory", false}, {"schema", nullptr}}},
                  {"publisher", {{"mandatory", false}, {"schema", nullptr}}},
                  {"worker", {{"mandatory", false}, {"schema", nullptr}}}});
  }));

  // The same view through the registry.
  auto view = dependency::Get<types::ComponentManager>(tenant.ctx);
  EXPECT_EQ(view->GetComponentsStatus().size(), 3u);
  EXPECT_EQ(view->GetSchemas().size(), 6u);
  EXPECT_FALSE(view->GetSchemas().contains("denied"));
}

TEST_F(ComponentManagerTest, AChangedSettingRestartsTheInstanceOnlyAfterTheOldOneFinished) {
  WriteAgentSettings({Enabled("worker", {{"name", "a"}, {"mode", "block"}}), Enabled("worker", {{"name", "b"}})});
  // The agent's own stop limit: the old instance is not abandoned meanwhile.
  StartManager({}, {});
  ASSERT_TRUE(Running("worker:a"));
  ASSERT_TRUE(Running("worker:b"));

  WriteAgentSettings({Enabled("worker", {{"name", "a"}, {"mode", "run"}}), Enabled("worker", {{"name", "b"}})}, "2");
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return tenant.Logged({"config changed", "\"version\":\"2\""}); }));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return tenant.Logged({"removed: worker:a"}); }));
  EXPECT_FALSE(tenant.Logged({"removed: worker:b"}));  // unchanged: left running
  ASSERT_TRUE(tarvo::testing::Eventually(
      [&] { return tenant.LoggedAfter("removed: worker:a", "created managed config"); }));
  EXPECT_LT(tenant.LineOf("removed: worker:a"), tenant.LineOf("\"msg\":\"added component\""));
  // The replacement waits while the old instance is still stopping.
  EXPECT_EQ(Probe::Get().Started("worker:a"), 1u);

  Probe::Get().Release();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Probe::Get().Started("worker:a") == 2; }));
  auto runs = Probe::Get().Runs("worker:a");
  ASSERT_TRUE(runs[0].ended.has_value());
  EXPECT_GE(runs[1].started, *runs[0].ended);
  EXPECT_EQ(Probe::Get().Started("worker:b"), 1u);
}

TEST_F(ComponentManagerTest, UnregisteredAndRefusedKindsAreReported) {
  WriteAgentSettings({Enabled("worker"), Enabled("nowhere"), Enabled("denied")});
  StartManager();
  ASSERT_TRUE(Running("worker:worker"));
  EXPECT_EQ(tenant.instr->Latest("bootup"), json(false));
  EXPECT_TRUE(tenant.Logged({"unable to create component", "nowhere:nowhere",
                             "component 'nowhere' not registered in factory"}));

  // The refused kind gets an instance that ends for good.
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    return Published("denied:denied") ==
           json({{"state", "unrecoverable"},
                 {"retries", 0},
                 {"lastError", "unable to create component: factory for component 'denied' disallowed"}});
  }));
  EXPECT_FALSE(manager->GetComponentsStatus().contains("nowhere:nowhere"));
  EXPECT_TRUE(tenant.Logged({"failed to instantiate component", "denied:denied"}));

  ASSERT_TRUE(tarvo::testing::Eventually([&] { return tenant.router->Messages().size() == 2; }));
  EXPECT_THAT(NotificationTitles(), Contains("Error Starting Component: nowhere:nowhere"));
  EXPECT_THAT(NotificationTitles(), Contains("Error Starting Component: denied:denied"));
  for (const auto& message : tenant.router->Messages()) {
    if (message->Meta().at("event.action.notify.title").ends_with("nowhere:nowhere")) {
      EXPECT_EQ(message->Meta().at("event.action.notify.content"),
                "component 'nowhere' not registered in factory\n${$robot.project}.${$robot.callsign}");
    }
  }

  // Dropping the item that never got an instance: a warning, and the rest of
  // the changeset still applies.
  WriteAgentSettings({Enabled("worker"), Enabled("denied"), Enabled("worker", {{"name", "new"}})}, "2");
  ASSERT_TRUE(Running("worker:new"));
  EXPECT_TRUE(tenant.Logged({"attempting to remove unregistered item", "nowhere:nowhere"}));
  EXPECT_EQ(Probe::Get().Started("worker:worker"), 1u);
}

TEST_F(ComponentManagerTest, AnInstancesOwnFailureIsReportedUnderItsFixedName) {
  WriteAgentSettings(json::array({Enabled("fixed", {{"name", "mine"}, {"mode", "fail"}})}));
  StartManager();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return !tenant.router->Messages().empty(); }));
  EXPECT_EQ(NotificationTitles(), std::vector<std::string>{"Error Starting Component: fixed:fixed-name"});
  EXPECT_EQ(tenant.router->Messages()[0]->Meta().at("event.action.notify.content"),
            "boom\n${$robot.project}.${$robot.callsign}");
}

TEST_F(ComponentManagerTest, ARecoverableFailureShowsRetryingThenRunning) {
  WriteAgentSettings(json::array({Enabled("worker", {{"mode", "flaky"}})}));
  StartManager();
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    return manager->GetComponentsStatus()["worker:worker"].State == "retrying";
  }));
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    return Published("worker:worker") == json({{"state", "running"}, {"retries", 1}, {"lastError", "try again"}});
  }));
  EXPECT_TRUE(tenant.router->Messages().empty());  // restarts are not failures to report
}

TEST_F(ComponentManagerTest, SettingsFilesComeAndGoWithTheirInstances) {
  WriteAgentSettings(json::array({Enabled("worker", {{"name", "base"}})}));
  std::filesystem::create_directories(SettingsDirectory());
  WriteWhole(SettingsDirectory() + "/extra.json", SettingsDocument(json::array({Enabled("worker", {{"name", "b"}})})));
  WriteWhole(SettingsDirectory() + "/notes.txt", "not settings");
  StartManager();
  ASSERT_TRUE(Running("worker:base"));
  ASSERT_TRUE(Running("worker:b"));  // part of the initial configuration
  EXPECT_TRUE(tenant.Logged({"ignoring file in managed settings directory without required file extension",
                             "notes.txt", "\"requiredExtension\":\".json\""}));

  // A file that appears adds its group, one whose name has several dots too.
  WriteWhole(SettingsDirectory() + "/more.v2.json", SettingsDocument(json::array({Enabled("worker", {{"name", "c"}})})));
  ASSERT_TRUE(Running("worker:c"));
  EXPECT_TRUE(tenant.Logged({"file change detected in watched config directory; creating new config group",
                             "more.v2.json"}));

  // A group writing itself goes through "<name>.bak.json" beside its file:
  // that temporary file never becomes a group of its own.
  WriteWhole(SettingsDirectory() + "/more.v2.bak.json", SettingsDocument(json::array({Enabled("worker", {{"name", "tmp"}})})));
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    return tenant.Logged({"ignoring temporary file of a settings group being written", "more.v2.bak.json"});
  }));
  std::filesystem::remove(SettingsDirectory() + "/more.v2.bak.json");
  EXPECT_FALSE(manager->GetComponentsStatus().contains("worker:tmp"));

  // Deleting it stops what only it configured.
  std::filesystem::remove(SettingsDirectory() + "/more.v2.json");
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return !manager->GetComponentsStatus().contains("worker:c"); }));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return Probe::Get().Ended("worker:c") == 1; }));

  // A rename removes the old group and adds the new one.
  std::filesystem::rename(SettingsDirectory() + "/extra.json", SettingsDirectory() + "/renamed.json");
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Probe::Get().Started("worker:b") == 2; }));
  ASSERT_TRUE(Running("worker:b"));
  EXPECT_EQ(Probe::Get().Started("worker:base"), 1u);

  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    return tenant.Logged({"settings file removed from watched config directory; removing config group",
                          "extra.json"});
  }));
}

// Files in the settings directory that the agent cannot safely read neither
// block nor crash it, at start or while it runs: a FIFO named like a settings
// file is skipped with a warning (opening it would wait for a writer for
// ever), and a file nested far too deep is refused with an error that names
// it. A name with two dots in a row is an ordinary group.
TEST_F(ComponentManagerTest, SettingsFilesThatCannotBeReadSafelyAreSkipped) {
  auto nested = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) {
      text += "{\"a\":";
    }
    return text + "1" + std::string(levels, '}');
  };
  WriteAgentSettings(json::array({Enabled("worker", {{"name", "base"}})}));
  std::filesystem::create_directories(SettingsDirectory());
  ASSERT_EQ(::mkfifo((SettingsDirectory() + "/pipe.json").c_str(), 0600), 0);
  WriteWhole(SettingsDirectory() + "/deep.json", nested(131000));
  WriteWhole(SettingsDirectory() + "/a..b.json", SettingsDocument(json::array({Enabled("worker", {{"name", "dots"}})})));
  StartManager();
  ASSERT_TRUE(Running("worker:base"));
  ASSERT_TRUE(Running("worker:dots"));
  EXPECT_TRUE(tenant.Logged({"ignoring file in managed settings directory that is not a regular file",
                             "pipe.json", "\"level\":\"warn\""}));
  EXPECT_TRUE(tenant.Logged({"deep.json", "JSON nested deeper than 512 levels"}));

  // The same files landing while the agent runs.
  ASSERT_EQ(::mkfifo((SettingsDirectory() + "/later-pipe.json").c_str(), 0600), 0);
  WriteWhole(SettingsDirectory() + "/later-deep.json", nested(131000));
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    return tenant.Logged({"ignoring file in managed settings directory that is not a regular file",
                          "later-pipe.json"}) &&
           tenant.Logged({"later-deep.json", "JSON nested deeper than 512 levels"});
  }));
  // The agent lives on: once the refused files are gone (a group that holds
  // no items fails every changeset while it is there), a new file takes effect.
  std::filesystem::remove(SettingsDirectory() + "/deep.json");
  std::filesystem::remove(SettingsDirectory() + "/later-deep.json");
  WriteWhole(SettingsDirectory() + "/after.json", SettingsDocument(json::array({Enabled("worker", {{"name", "after"}})})));
  ASSERT_TRUE(Running("worker:after"));
  EXPECT_EQ(Probe::Get().Ended("worker:base"), 0u);
}

TEST_F(ComponentManagerTest, AStrayCopyOfTheMainSettingsFileLeavesTheMainGroupAlone) {
  WriteAgentSettings(json::array({Enabled("worker", {{"name", "base"}})}));
  StartManager();
  ASSERT_TRUE(Running("worker:base"));

  // "agent-settings.json" in the directory: its group name is taken.
  WriteWhole(SettingsDirectory() + "/agent-settings.json", SettingsDocument(json::array({Enabled("worker", {{"name", "stray"}})})));
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    return tenant.Logged({"error adding config group for file event detected in directory",
                          "config group agent-settings already exists"});
  }));
  std::filesystem::remove(SettingsDirectory() + "/agent-settings.json");
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    return tenant.Logged({"error removing config group for file removed from directory",
                          "config group agent-settings is not a group of the settings directory"});
  }));

  // Changesets apply in order: once a later file's instance runs, a removal
  // of the main group would have stopped the instances it configures.
  WriteWhole(SettingsDirectory() + "/later.json", SettingsDocument(json::array({Enabled("worker", {{"name", "later"}})})));
  ASSERT_TRUE(Running("worker:later"));
  EXPECT_EQ(Probe::Get().Ended("worker:base"), 0u);
  EXPECT_EQ(Probe::Get().Ended("core:core"), 0u);
  EXPECT_FALSE(manager->GetComponentsStatus().contains("worker:stray"));
}

TEST_F(ComponentManagerTest, WithZeroComponentsTheManagerRunsOnAndTakesLaterGroups) {
  WriteAgentSettings(json::array());
  StartManager({factory::WithBlacklist({"core"})});  // no mandatory kind either
  EXPECT_TRUE(tenant.Logged({"reading configuration found zero components"}));
  EXPECT_TRUE(tenant.Logged({"could not create components from config", "found zero components"}));
  EXPECT_FALSE(tenant.instr->Latest("bootup").has_value());

  WriteWhole(SettingsDirectory() + "/late.json", SettingsDocument(json::array({Enabled("worker", {{"name", "late"}})})));
  ASSERT_TRUE(Running("worker:late"));
}

TEST_F(ComponentManagerTest, WithZeroComponentsARunLocalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WriteAgentSettings(json::array());
        (void)tenant.staticConfig->Set("local", true);
        StartManager({factory::WithBlacklist({"core"})});
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(ComponentManagerTest, ResetStopsAndRecreatesAnInstance) {
  WriteAgentSettings({Enabled("worker", {{"name", "a"}}), Enabled("worker", {{"name", "b"}})});
  StartManager();
  ASSERT_TRUE(Running("worker:a"));
  ASSERT_TRUE(Running("worker:b"));

  struct Case {
    std::string name;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"worker", "invalid component name"},
                                         {"worker:a:b", "invalid component name"},
                                         {"worker:zzz", "worker:zzz is not a registered component"}}) {
    auto reset = manager->ResetComponent(c.name);
    ASSERT_FALSE(reset.has_value()) << c.name;
    EXPECT_EQ(reset.error().what(), c.error);
  }

  // Through the Resetter proxy, as the diagnostics components reset.
  ASSERT_TRUE(dependency::Get<types::Resetter>(tenant.ctx)->ResetComponent("worker:a").has_value());
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Probe::Get().Started("worker:a") == 2; }));
  EXPECT_EQ(Probe::Get().Ended("worker:a"), 1u);
  EXPECT_EQ(Probe::Get().Started("worker:b"), 1u);
  ASSERT_TRUE(Running("worker:a"));
}

TEST_F(ComponentManagerTest, TheEndOfItsContextStopsEveryInstance) {
  WriteAgentSettings({Enabled("worker", {{"name", "a"}}), Enabled("legacy")});
  StartManager();
  ASSERT_TRUE(Running("worker:a"));
  ASSERT_TRUE(Running("legacy:legacy"));
  stop_();
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    return Probe::Get().Ended("worker:a") == 1 && Probe::Get().Ended("legacy:legacy") == 1 &&
           Probe::Get().Ended("core:core") == 1;
  }));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return tenant.Logged({"components stopped"}); }));
  EXPECT_LT(tenant.LineOf("stopping all components..."), tenant.LineOf("\"msg\":\"components stopped\""));
  EXPECT_TRUE(manager->GetComponentsStatus().empty());
}

// The manager has stopped its components only once each has: a component
// whose stop takes its time is waited for before "components stopped".
TEST_F(ComponentManagerTest, TheEndOfItsContextWaitsForEveryStop) {
  WriteAgentSettings({Enabled("worker", {{"name", "a"}}), Enabled("legacy", {{"mode", "block"}})});
  StartManager();
  ASSERT_TRUE(Running("legacy:legacy"));
  stop_();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return tenant.Logged({"legacy probe stopping"}); }));
  EXPECT_FALSE(tenant.Logged({"components stopped"}));
  Probe::Get().Release();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return tenant.Logged({"components stopped"}); }));
  EXPECT_LT(tenant.LineOf("legacy probe stopped"), tenant.LineOf("\"msg\":\"components stopped\""));
  EXPECT_EQ(Probe::Get().Ended("legacy:legacy"), 1u);
}

// The manager's own thread is its run loop, which also sends the error
// notifications at its status tick: the notifier has no thread of its own,
// nor has the settings directory's watch (the watcher's thread hands over
// its changes and reports its errors).
TEST_F(ComponentManagerTest, TheNotifierHasNoThreadOfItsOwn) {
  WriteAgentSettings({Enabled("worker", {{"name", "w0"}}), Enabled("nowhere", {{"name", "nowhere"}})});
  StartManager();
  ASSERT_TRUE(Running("worker:w0"));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return !tenant.router->Messages().empty(); }));
  EXPECT_THAT(NotificationTitles(), Contains("Error Starting Component: nowhere:nowhere"));
  std::vector<std::string> own;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Its tasks are named, or named after the manager's folders when not.
    if (name.starts_with("mgr-") || name == "component-manag" || name == "notifications") {
      own.push_back(name);
    }
  }
  std::sort(own.begin(), own.end());
  EXPECT_THAT(own, ::testing::ElementsAre("mgr-run"));
}

// A running instance costs the process one thread, its component's run:
// supervising it takes none. Eight more instances make eight more threads.
TEST_F(ComponentManagerTest, ARunningInstanceCostsOneThread) {
  WriteAgentSettings(json::array({Enabled("worker", {{"name", "w0"}})}));
  StartManager();
  ASSERT_TRUE(Running("worker:w0"));
  ASSERT_TRUE(Running("core:core"));
  const auto before = tarvo::testing::ProcessResources::Now().threads;

  json items = json::array();
  for (int i = 0; i < 9; ++i) {
    items.push_back(Enabled("worker", {{"name", "w" + std::to_string(i)}}));
  }
  WriteAgentSettings(items, "2");
  for (int i = 1; i < 9; ++i) {
    ASSERT_TRUE(Running("worker:w" + std::to_string(i)));
  }
  // Threads that a changeset uses only while it is applied have ended once
  // the count settles.
  std::size_t now = 0;
  EXPECT_TRUE(tarvo::testing::Eventually([&] {
    now = tarvo::testing::ProcessResources::Now().threads;
    return now == before + 8;
  })) << "8 more instances took " << (static_cast<long>(now) - static_cast<long>(before)) << " more threads";
}

TEST_F(ComponentManagerTest, ComponentsOfBothGenerationsPublishThroughTheirSourcePart) {
  WriteAgentSettings({Enabled("publisher", {{"name", "pub"}}), Enabled("legacy-publisher", {{"name", "old-pub"}})});
  StartManager();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Probe::Get().Started("pub") == 1; }));
  ASSERT_TRUE(Running("legacy-publisher:old-pub"));

  // Each joined the tenant's group of telemetry sources when it was created;
  // subscribe each to its topic as the subscription manager would.
  std::vector<std::string> roots;
  auto sources = dependency::Get<dependency::group::Group<types::Sourcer>>(tenant.ctx);
  sources->All(tenant.ctx)([&](const std::shared_ptr<types::Sourcer>& source) {
    roots.push_back(source->Root());
    EXPECT_TRUE(source->Subscribe("status").has_value());
    return true;
  });
  EXPECT_THAT(roots, ::testing::UnorderedElementsAre("pub", "old-pub"));
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    return tenant.telemetry->Count("/pub/status") >= 3 && tenant.telemetry->Count("/old-pub/status") >= 3;
  }));

  // Once an instance is gone it has left the group.
  WriteAgentSettings(json::array({Enabled("publisher", {{"name", "pub"}})}), "2");
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Probe::Get().Ended("legacy-publisher:old-pub") == 1; }));
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    std::vector<std::string> left;
    sources->All(tenant.ctx)([&](const std::shared_ptr<types::Sourcer>& source) {
      left.push_back(source->Root());
      return true;
    });
    return left == std::vector<std::string>{"pub"};
  }));
}

// A component that ignores its stop is abandoned after the stop limit
// (500 ms here) and still blocks afterwards; nothing of the manager may wait
// for it.
TEST_F(ComponentManagerTest, AComponentRemovedWhileIgnoringItsStopHoldsUpNoLaterChangeset) {
  WriteAgentSettings(json::array({Enabled("worker", {{"name", "a"}, {"mode", "block"}})}));
  StartManager();
  ASSERT_TRUE(Running("worker:a"));

  WriteAgentSettings(json::array(), "2");
  ASSERT_TRUE(tarvo::testing::Eventually(
      [&] { return tenant.Logged({"timed out waiting for component to stop", "worker:a"}); }));

  WriteAgentSettings(json::array({Enabled("worker", {{"name", "b"}})}), "3");
  EXPECT_TRUE(Running("worker:b")) << "the changeset after the abandoned instance was never applied";
  // The run loop is free again: it goes on publishing, now with the new
  // instance.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return Published("worker:b").is_object(); }));
  EXPECT_FALSE(manager->GetComponentsStatus().contains("worker:a"));
  EXPECT_EQ(Probe::Get().Ended("worker:a"), 0u) << "still blocked: the abandoned run was never waited for";
}

TEST_F(ComponentManagerTest, AResetOfAComponentThatIgnoresItsStopReturnsAndLaterChangesetsApply) {
  WriteAgentSettings(json::array({Enabled("worker", {{"name", "a"}, {"mode", "block"}})}));
  StartManager();
  ASSERT_TRUE(Running("worker:a"));

  Status reset = Ok();
  ASSERT_TRUE(ReturnsInTime([&] { reset = manager->ResetComponent("worker:a"); }));
  EXPECT_TRUE(reset.has_value());
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return Probe::Get().Started("worker:a") == 2; }));
  EXPECT_EQ(Probe::Get().Ended("worker:a"), 0u);

  WriteAgentSettings({Enabled("worker", {{"name", "a"}, {"mode", "block"}}), Enabled("worker", {{"name", "b"}})},
                     "2");
  EXPECT_TRUE(Running("worker:b"));
  EXPECT_TRUE(Running("worker:a"));
}

TEST_F(ComponentManagerTest, TheManagersOwnStopEndsWhileAComponentIgnoresIt) {
  WriteAgentSettings({Enabled("worker", {{"name", "a"}, {"mode", "block"}}), Enabled("worker", {{"name", "b"}})});
  StartManager();
  ASSERT_TRUE(Running("worker:a"));
  ASSERT_TRUE(Running("worker:b"));

  bool blocked_throughout = false;
  ASSERT_TRUE(ReturnsInTime([&] {
    stop_();
    manager.reset();  // the caller's is the last reference: this runs the manager's destructor
    blocked_throughout = Probe::Get().Ended("worker:a") == 0;
  }));
  EXPECT_TRUE(blocked_throughout);
  EXPECT_EQ(Probe::Get().Ended("worker:b"), 1u) << "the instance that heeds its stop was stopped";
  EXPECT_TRUE(tenant.Logged({"timed out waiting for component to stop", "worker:a"}));
}

TEST_F(ComponentManagerTest, TheManagersLinesCarryTheTenantOfTheLoggerEntry) {
  // As start-up does: the logger entry is the tenant logger's root.
  auto tenant_root = tenant.log.with({{"tenant", "robot-1.proj"}});
  registry::Register(tenant.ctx, std::make_shared<logging::Logger>(tenant_root));
  WriteAgentSettings(json::array({Enabled("worker", {{"name", "a"}})}));
  StartManager();
  ASSERT_TRUE(Running("worker:a"));

  std::size_t managers_lines = 0;
  for (const auto& line : tenant.output->lines()) {
    if (line.find(R"("component":"component-manager")") == std::string::npos) {
      continue;
    }
    ++managers_lines;
    EXPECT_THAT(line, HasSubstr(R"("tenant":"robot-1.proj")"));
  }
  EXPECT_GT(managers_lines, 0u);
  EXPECT_TRUE(tenant.Logged({"created managed config", "worker:a", R"("tenant":"robot-1.proj")"}));
}

TEST_F(ComponentManagerTest, BuildingNeedsAFactoryAndAConfigurator) {
  auto no_factory = NewManagerBuilder(tenant.ctx).Build();
  ASSERT_FALSE(no_factory.has_value());
  EXPECT_EQ(no_factory.error().what(), "factory is required");
  auto no_configurator = NewManagerBuilder(tenant.ctx).WithFactory(factory::NewRegistry()).Build();
  ASSERT_FALSE(no_configurator.has_value());
  EXPECT_EQ(no_configurator.error().what(), "configurator is required");
}

}  // namespace
}  // namespace tarvo::component_manager
