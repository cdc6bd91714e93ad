/*
 * Exercises the configurator through its public interface, with group documents written as files
 * in a temporary tenant directory. The fixture registers a callback that records each changeset,
 * and the tests add, rewrite or remove groups and then compare the recorded changesets and the
 * current list. Since a successful recomputation delivers exactly one changeset, even an empty
 * one, tests address changesets by number. The last test builds its own configurator with a
 * blocking callback to check the order of delivery.
 */
#include "internal/components/component-manager/configurator/configurator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "corelib/core/mutex.h"
#include "internal/components/component-manager/manager_test_util.h"

namespace tarvo::configurator {
namespace {

using component_manager::testutil::SettingsDocument;
using component_manager::testutil::Tenant;
using component_manager::testutil::WriteWhole;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Names instances by their fixed name "diagnostics" for the kind "diag", as
// the factory registry's namer does.
Namer FixedNamer() {
  return [](const types::ComponentConfig& config) -> std::shared_ptr<types::ComponentName> {
    // Gives a kind an instance name that differs from it, so the tests can tell whether defaults
    // are keyed through the namer ("diag:diagnostics") or by the bare kind.
    if (config.ID == "diag") {
      return types::NewComponentName("diag", "diagnostics");
    }
    return config.ConfigName();
  };
}

// Two mandatory kinds are set, so lists built from readable groups also hold "core:core" and
// "diag:diagnostics" unless a test configures those kinds itself.
class ConfiguratorTest : public ::testing::Test {
 protected:
  ConfiguratorTest() {
    configurator = New(tenant.log, {WithNamer(FixedNamer()), WithDefault("diag"), WithDefault("core")});
    // Registered before any group is added, so no changeset is missed and number 1 is the result
    // of the first successful recomputation.
    current = configurator->RegisterConfigChangedCB([this](const Changeset& changeset) {
      core::MutexLock lock(mu);
      changesets.push_back(changeset);
      return Ok();
    });
  }

  std::string GroupFile(const std::string& group) { return tenant.dir.file(group + ".json"); }

  Status Add(const std::string& group) {
    // The option names the directory, while the file in it carries the group's name, as GroupFile
    // builds it. A file therefore has to be written under the same name that is passed here.
    return configurator->AddConfigGroup(tenant.ctx, group, {config::WithFilePath(tenant.dir.path())});
  }

  // The changesets delivered so far.
  std::vector<Changeset> Delivered() {
    core::MutexLock lock(mu);
    return changesets;
  }
  // Waits for the n-th changeset and gives it.
  Changeset Nth(std::size_t n) {
    // Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a timeout
    // the empty changeset below avoids an index out of range and lets the test go on to report.
    EXPECT_TRUE(tarvo::testing::Eventually([&] { return Delivered().size() >= n; })) << "changeset " << n;
    auto all = Delivered();
    return all.size() >= n ? all[n - 1] : Changeset{};
  }

  // The current list, as a new registrant sees it.
  ComponentConfigs List() {
    // Registration is the one public way to read the list. Each call leaves another callback
    // behind, harmless here because it does nothing and succeeds.
    return configurator->RegisterConfigChangedCB([](const Changeset&) { return Ok(); });
  }

  // Keys come out in the map's sorted order, by kind and then name, so the tests can use
  // ElementsAre with a fixed order.
  static std::vector<std::string> Keys(const ComponentConfigs& configs) {
    std::vector<std::string> keys;
    for (const auto& [key, config] : configs) {
      keys.push_back(key.String());
    }
    return keys;
  }
  static std::vector<std::string> Keys(const std::set<ComponentNameKey>& set) {
    std::vector<std::string> keys;
    for (const auto& key : set) {
      keys.push_back(key.String());
    }
    return keys;
  }

  Tenant tenant;
  std::shared_ptr<Configurator> configurator;
  ComponentConfigs current;
  core::Mutex mu;
  std::vector<Changeset> changesets TARVO_GUARDED_BY(mu);
};

TEST_F(ConfiguratorTest, AGroupBecomesTheListWithTheDefaultsOfMandatoryKinds) {
  // Nothing is computed until a group is added, so even the mandatory kinds are absent at first.
  EXPECT_THAT(current, IsEmpty());
  // Of the five items, "off" has no "enabled" and "no" is disabled, so both drop out. The two
  // named "left" share the key "tcp:left" and become one, which leaves files, tcp and the two
  // defaults.
  WriteWhole(GroupFile("agent-settings"),
             SettingsDocument(json::array({{{"id", "files"}, {"enabled", true}, {"settings", {{"root", "/data"}}}},
                                           {{"id", "tcp"}, {"enabled", true}, {"settings", {{"name", "left"}}}},
                                           {{"id", "tcp"}, {"settings", {{"name", "off"}}}},
                                           // The same key again in one list: the later item wins.
                                           {{"id", "tcp"}, {"enabled", true}, {"settings", {{"name", "left"}, {"port", 2}}}},
                                           {{"id", "tcp"}, {"enabled", false}, {"settings", {{"name", "no"}}}}}),
                              "7", "operator", 1700000000123));
  ASSERT_TRUE(Add("agent-settings").has_value());

  auto first = Nth(1);
  EXPECT_THAT(Keys(first.Added), ElementsAre("core:core", "diag:diagnostics", "files:files", "tcp:left"));
  EXPECT_THAT(first.Deleted, IsEmpty());
  EXPECT_EQ(first.Version, "7");
  EXPECT_EQ(first.ChangedBy, "operator");
  EXPECT_EQ(first.ChangedOn, 1700000000123);

  const auto& core = first.Added.at({"core", "core"});
  EXPECT_TRUE(core.Enabled);
  EXPECT_EQ(*core.Settings, (json{{"logLevel", 4}}));
  EXPECT_TRUE((*core.Settings)["logLevel"].is_number());
  EXPECT_EQ(*first.Added.at({"files", "files"}).Settings, (json{{"root", "/data"}}));
  EXPECT_EQ(*first.Added.at({"tcp", "left"}).Settings, (json{{"name", "left"}, {"port", 2}}));
  // Shows that the delivered items carry their hash, which later comparisons depend on.
  EXPECT_NE(first.Added.at({"files", "files"}).Hash, 0u);

  // The name is refused while the first group is still there, before a second group is made.
  auto again = Add("agent-settings");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().what(), "config group agent-settings already exists");
}

TEST_F(ConfiguratorTest, AMandatoryKindConfiguredUnderAnotherNameGetsNoDefault) {
  WriteWhole(GroupFile("g"), SettingsDocument(json::array({{{"id", "core"}, {"enabled", true},
                                                            {"settings", {{"name", "main"}}}}})));
  ASSERT_TRUE(Add("g").has_value());
  // The only core instance is "core:main". A default chosen by instance name instead of kind would
  // have added "core:core" beside it.
  EXPECT_THAT(Keys(Nth(1).Added), ElementsAre("core:main", "diag:diagnostics"));
}

TEST_F(ConfiguratorTest, TheFirstGroupWinsAndLaterGroupsAddMissingSettings) {
  WriteWhole(GroupFile("first"),
             SettingsDocument(json::array(
                 {{{"id", "tcp"}, {"enabled", true}, {"settings", {{"port", 1}, {"opts", {{"a", 1}}}}}},
                  {{"id", "http"}, {"enabled", false}, {"settings", {{"url", "first"}}}}})));
  WriteWhole(GroupFile("second"),
             SettingsDocument(json::array(
                 {{{"id", "tcp"}, {"enabled", true}, {"settings", {{"port", 2}, {"host", "h"}, {"opts", {{"b", 2}}}}}},
                  {{"id", "http"}, {"enabled", true}, {"settings", {{"url", "second"}}}}})));
  // The order of these two calls decides precedence: "first" keeps its port 1 against the 2 of
  // "second", which can only contribute "host" and the http item.
  ASSERT_TRUE(Add("first").has_value());
  ASSERT_TRUE(Add("second").has_value());

  auto list = List();
  // Only top-level keys are merged: "opts" stays the first group's.
  EXPECT_EQ(*list.at({"tcp", "tcp"}).Settings, (json{{"port", 1}, {"host", "h"}, {"opts", {{"a", 1}}}}));
  // A disabled item takes no part: the later group's enabled item is used.
  EXPECT_EQ(*list.at({"http", "http"}).Settings, (json{{"url", "second"}}));

  // The second group's addition changed tcp (a new key) and added http.
  auto second = Nth(2);
  EXPECT_THAT(Keys(second.Added), ElementsAre("http:http", "tcp:tcp"));
  EXPECT_THAT(Keys(second.Deleted), ElementsAre("tcp:tcp"));
}

TEST_F(ConfiguratorTest, ChangesOfAGroupFileBecomeChangesets) {
  WriteWhole(GroupFile("g"),
             SettingsDocument(json::array({{{"id", "tcp"}, {"enabled", true}, {"settings", {{"a", 1}, {"b", 2}}}},
                                           {{"id", "http"}, {"enabled", true}}}),
                              "1"));
  ASSERT_TRUE(Add("g").has_value());
  // Checks that the first changeset is there before the file is rewritten, so that the counts
  // below start from a known state.
  Nth(1);

  // One setting changed: stopped and created again.
  WriteWhole(GroupFile("g"),
             SettingsDocument(json::array({{{"id", "tcp"}, {"enabled", true}, {"settings", {{"a", 1}, {"b", 3}}}},
                                           {{"id", "http"}, {"enabled", true}}}),
                              "2"));
  // Only tcp appears: http is written again unchanged, gets the same hash and is left out of both
  // sets.
  auto changed = Nth(2);
  EXPECT_EQ(changed.Version, "2");
  EXPECT_THAT(Keys(changed.Added), ElementsAre("tcp:tcp"));
  EXPECT_THAT(Keys(changed.Deleted), ElementsAre("tcp:tcp"));

  // The same settings written in another order: no change, still delivered.
  WriteWhole(GroupFile("g"), R"({"version": "3", "configitems": {"components": {"settings": [
      {"settings": {"b": 3, "a": 1}, "enabled": true, "id": "tcp"}, {"enabled": true, "id": "http"}]}}})");
  // Waiting for number 3 works only because a changeset without additions or deletions is
  // delivered too; its labels still tell of the new version.
  auto reordered = Nth(3);
  EXPECT_EQ(reordered.Version, "3");
  EXPECT_THAT(reordered.Added, IsEmpty());
  EXPECT_THAT(reordered.Deleted, IsEmpty());

  // Empty settings written out are the same as none.
  WriteWhole(GroupFile("g"),
             SettingsDocument(json::array({{{"id", "tcp"}, {"enabled", true}, {"settings", {{"a", 1}, {"b", 3}}}},
                                           {{"id", "http"}, {"enabled", true}, {"settings", json::object()}}}),
                              "3b"));
  // http had no "settings" before and has an empty map now; both hash alike, so it is not
  // restarted.
  auto empty_settings = Nth(4);
  EXPECT_EQ(empty_settings.Version, "3b");
  EXPECT_THAT(empty_settings.Added, IsEmpty());
  EXPECT_THAT(empty_settings.Deleted, IsEmpty());

  // An item dropped (here: no longer enabled) is deleted.
  WriteWhole(GroupFile("g"), SettingsDocument(json::array({{{"id", "tcp"}, {"settings", {{"a", 1}, {"b", 3}}}},
                                                           {{"id", "http"}, {"enabled", true}}}),
                                              "4"));
  // tcp keeps its settings but loses "enabled", which reads as disabled, so it leaves the list
  // without being added again.
  auto dropped = Nth(5);
  EXPECT_THAT(dropped.Added, IsEmpty());
  EXPECT_THAT(Keys(dropped.Deleted), ElementsAre("tcp:tcp"));
}

TEST_F(ConfiguratorTest, AMalformedGroupBlocksEveryRecomputationUntilMended) {
  WriteWhole(GroupFile("good"), SettingsDocument(json::array({{{"id", "tcp"}, {"enabled", true}}})));
  ASSERT_TRUE(Add("good").has_value());
  Nth(1);

  // One malformed document, with the log message that its reading must produce.
  struct Case {
    const char* what;
    std::string document;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"two entries in configitems",
       R"({"configitems": {"a": {"settings": []}, "b": {"settings": []}}})",
       "expected just one item for component config"},
      {"no configitems", R"({"version": "1"})", "couldn't get items from config"},
      {"an entry key with a dot", R"({"configitems": {"a.b": {"settings": []}}})", "unable to unmarshal config key"},
      {"settings that are not a list of items", R"({"configitems": {"a": {"settings": [5]}}})",
       "unable to unmarshal config key"},
  };
  for (const auto& c : cases) {
    // The index of the case is its distance from the start of the vector, giving the groups
    // "bad-0" to "bad-3".
    const std::string group = std::string("bad-") + std::to_string(&c - cases.data());
    WriteWhole(GroupFile(group), c.document);
    // The group is added although its content does not read.
    ASSERT_TRUE(Add(group).has_value()) << c.what;
    EXPECT_TRUE(tenant.Logged({c.logged})) << c.what;
    EXPECT_TRUE(tenant.Logged({"failed to load component configuration from file", group})) << c.what;
    // A failed recomputation delivers nothing. At index 2 the count is 3: one changeset from
    // "good" and one from each of the two earlier removals.
    EXPECT_EQ(Delivered().size(), 1u + (&c - cases.data())) << c.what;
    // The list from before the bad group stays in force, including the instances of the good
    // group.
    EXPECT_THAT(Keys(List()), ElementsAre("core:core", "diag:diagnostics", "tcp:tcp")) << c.what;
    ASSERT_TRUE(configurator->RemoveConfigGroup(group).has_value()) << c.what;
    // With the bad group gone the remaining one reads again, so the removal delivers changeset 2
    // for index 0, 3 for index 1 and so on. Waiting for it keeps the next case's count exact.
    Nth(2 + (&c - cases.data()));  // the removal recomputes
  }
}

// Reading the group fails before the defaults are filled in, so neither a list nor a changeset
// comes about.
TEST_F(ConfiguratorTest, AGroupWithoutContentYieldsNotEvenTheDefaults) {
  ASSERT_TRUE(Add("empty").has_value());  // no file, no embedded defaults
  EXPECT_TRUE(tenant.Logged({"couldn't get items from config"}));
  EXPECT_THAT(List(), IsEmpty());
  EXPECT_THAT(Delivered(), IsEmpty());
}

TEST_F(ConfiguratorTest, RemovingAGroupStopsWhatOnlyItConfiguredAndRestartsWhatItChanged) {
  WriteWhole(GroupFile("base"), SettingsDocument(json::array({{{"id", "tcp"}, {"enabled", true},
                                                               {"settings", {{"port", 1}}}}})));
  WriteWhole(GroupFile("extra"), SettingsDocument(json::array({{{"id", "tcp"}, {"enabled", true},
                                                                {"settings", {{"host", "h"}}}},
                                                               {{"id", "http"}, {"enabled", true}}}),
                                                  "9", "remover", 5));
  ASSERT_TRUE(Add("base").has_value());
  ASSERT_TRUE(Add("extra").has_value());
  Nth(2);

  ASSERT_TRUE(configurator->RemoveConfigGroup("extra").has_value());
  auto removed = Nth(3);
  EXPECT_THAT(Keys(removed.Added), ElementsAre("tcp:tcp"));
  // http was configured by "extra" alone and is only deleted. tcp loses "host", so its hash
  // changes and it is in both sets, with "base" supplying what remains.
  EXPECT_THAT(Keys(removed.Deleted), ElementsAre("http:http", "tcp:tcp"));
  EXPECT_EQ(*removed.Added.at({"tcp", "tcp"}).Settings, (json{{"port", 1}}));
  // Labelled with the removed group's last document.
  EXPECT_EQ(removed.Version, "9");
  EXPECT_EQ(removed.ChangedBy, "remover");
  EXPECT_EQ(removed.ChangedOn, 5);

  auto missing = configurator->RemoveConfigGroup("extra");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "config group extra does not exist");

  // A group added again goes after the others.
  ASSERT_TRUE(Add("extra").has_value());
  EXPECT_EQ(*List().at({"tcp", "tcp"}).Settings, (json{{"port", 1}, {"host", "h"}}));
}

TEST_F(ConfiguratorTest, CallbackFailuresAreReportedButDoNotUndoTheList) {
  int later = 0;
  // The refusing callback comes before the counting one, so the count shows whether a failure
  // stops the calls that follow it.
  configurator->RegisterConfigChangedCB([](const Changeset&) -> Status { return Fail("first refused"); });
  configurator->RegisterConfigChangedCB([&later](const Changeset&) -> Status {
    ++later;
    return Ok();
  });
  WriteWhole(GroupFile("g"), SettingsDocument(json::array({{{"id", "tcp"}, {"enabled", true}}})));
  ASSERT_TRUE(Add("g").has_value());  // a failed recomputation is only logged
  EXPECT_EQ(later, 1);                // every callback is called
  EXPECT_TRUE(tenant.Logged({"could not notify updated config", "first refused"}));
  EXPECT_TRUE(tenant.Logged({"failed to load component configuration from file",
                             "could not notify updated config: first refused"}));
  // The list is replaced before the callbacks run, so the refusal comes too late to keep tcp out.
  EXPECT_THAT(Keys(List()), ElementsAre("core:core", "diag:diagnostics", "tcp:tcp"));
}

TEST_F(ConfiguratorTest, ChangesetsArriveInTheOrderTheyWereComputed) {
  // Built without options, so no defaults appear and an item without a "name" setting is named
  // after its kind, as in "one:one".
  auto slow = New(tenant.log);
  core::Mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::vector<std::string> arrived;
  slow->RegisterConfigChangedCB([&](const Changeset& changeset) {
    core::UniqueLock lock(gate_mu);
    if (changeset.Added.contains({"one", "one"})) {
      // Waiting releases gate_mu, so the test can open the gate and a callback delivered out of
      // turn could get in and record itself first.
      lock.Wait(gate_cv, [&] { return open; });  // the first delivery is slow
    }
    for (const auto& [key, config] : changeset.Added) {
      arrived.push_back(key.String());
    }
    return Ok();
  });
  WriteWhole(GroupFile("one"), SettingsDocument(json::array({{{"id", "one"}, {"enabled", true}}})));
  WriteWhole(GroupFile("two"), SettingsDocument(json::array({{{"id", "two"}, {"enabled", true}}})));
  // Needs its own thread because AddConfigGroup returns only after its changeset is delivered, and
  // that delivery is held at the gate.
  std::jthread first([&] { EXPECT_TRUE(slow->AddConfigGroup(tenant.ctx, "one", {config::WithFilePath(tenant.dir.path())})); });
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    // The list already shows "one" while its callback is blocked, because the list is replaced and
    // its lock released before delivery.
    return slow->RegisterConfigChangedCB([](const Changeset&) { return Ok(); }).contains({"one", "one"});
  }));
  std::jthread second([&] { EXPECT_TRUE(slow->AddConfigGroup(tenant.ctx, "two", {config::WithFilePath(tenant.dir.path())})); });
  // The second list is computed while the first changeset is still on its way.
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    // Once "two" is in the list its changeset has been computed and has a later turn, so it must
    // now wait for the first.
    return slow->RegisterConfigChangedCB([](const Changeset&) { return Ok(); }).contains({"two", "two"});
  }));
  {
    // Set under the mutex the waiting callback checks it with, so the change cannot slip in
    // between its check and its sleep and be missed.
    core::MutexLock lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  // Both threads are joined before arrived is read, since the check below takes no lock.
  first.join();
  second.join();
  // The second changeset adds only "two", so its callback never waits at the gate. Delivered out
  // of turn, it would have been recorded first.
  EXPECT_THAT(arrived, ElementsAre("one:one", "two:two"));
}

}  // namespace
}  // namespace tarvo::configurator
