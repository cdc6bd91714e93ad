#include "internal/config/helpers/credentials.h"

#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/config/group/config_manager.h"
#include "testing/support/temp_dir.h"

namespace tarvo::config::helpers {
namespace {

using json = nlohmann::json;
using tarvo::testing::Eventually;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// The platform side: keeps the update handler of every group registered.
class FakeRemote final : public RemoteConfigManager {
 public:
  json InstrumentationData() override { return json::object(); }
  Status ManageGroup(const Context&, std::string_view name, std::shared_ptr<RemoteUpdateHandler> handler) override {
    core::MutexLock lock(mu);
    handlers[std::string(name)] = std::move(handler);
    return Ok();
  }
  std::shared_ptr<RemoteUpdateHandler> Handler(const std::string& name) {
    core::MutexLock lock(mu);
    auto it = handlers.find(name);
    return it == handlers.end() ? nullptr : it->second;
  }

  core::Mutex mu;
  std::map<std::string, std::shared_ptr<RemoteUpdateHandler>> handlers TARVO_GUARDED_BY(mu);
};

// Records every reload callback with the values the object held then.
class Recorder {
 public:
  struct Call {
    ReloadOutcome outcome;
    std::string id;
    std::string key;
  };
  CredentialsReloadCallback Callback() {
    return [this](const ReloadOutcome& outcome, const std::shared_ptr<Credentials>& credentials) {
      core::MutexLock lock(mu_);
      calls_.push_back(Call{outcome, credentials->ID(), credentials->Key()});
    };
  }
  std::size_t Count() {
    core::MutexLock lock(mu_);
    return calls_.size();
  }
  Call Last() {
    core::MutexLock lock(mu_);
    return calls_.back();
  }

 private:
  core::Mutex mu_;
  std::vector<Call> calls_ TARVO_GUARDED_BY(mu_);
};

// The group's items holding the records of each component.
json Items(const json& components) { return {{"credentials", {{"credentials", components}}}}; }

json Record(std::string id, std::string key) { return {{"id", std::move(id)}, {"key", std::move(key)}}; }

class CredentialsTest : public ::testing::Test {
 protected:
  CredentialsTest() {
    tenant = registry::ContextWithRegistry(scope.first, nullptr);
    registry::Register(tenant, types::NewTenant("proj-1", "robot-7", ""));
    registry::Register(tenant, types::NewPaths(dir.path(), dir.path() + "/cache", dir.path() + "/tmp"));
    manager =
        NewManager(tenant, logging::Nop(), {WithRemoteManager([this](const Context&, const logging::Logger&, bool) {
                     return std::static_pointer_cast<RemoteConfigManager>(remote);
                   })});
    // Without ownership, so that callbacks that hold a component's context (and
    // so its store) do not keep the manager alive.
    registry::Register(tenant, NewWeakManager(manager));
    ups = Component("ups-1");
  }
  ~CredentialsTest() override {
    scope.second();
    manager.reset();
  }

  // The context of one component instance.
  Context Component(const std::string& name) {
    auto child = dependency::Inherit(tenant);
    registry::Register(child, types::NewComponentName("nut", name));
    return child;
  }

  // The group kept in memory, made before any component reads it.
  std::shared_ptr<types::Config> MemoryGroup() {
    auto group = manager->NewConfigGroup(tenant, "credentials",
                                         {WithBackendType(ConfigBackendMemory), WithManagement(ManagementAuto)});
    EXPECT_TRUE(group) << group.error().what();
    return (*group)->Config();
  }

  void WriteGroupFile(const json& items) {
    WriteFile(dir.file("credentials.json"), json{{"configgroup", "credentials"}, {"configitems", items}}.dump(1, '\t'));
  }

  // The platform pushes the items; the callbacks run before this returns.
  void Push(const json& items) {
    auto handler = remote->Handler("credentials");
    ASSERT_NE(handler, nullptr);
    RemoteUpdate update;
    update.Profile = "default";
    update.Version = std::to_string(++version);
    update.Items = std::make_shared<json>(items);
    auto applied = handler->ApplyRemoteUpdate(tenant, update);
    ASSERT_TRUE(applied) << applied.error().what();
    ASSERT_TRUE(*applied);
  }

  TempDir dir;
  std::pair<Context, CancelFunc> scope = WithCancel(Context());
  Context tenant;
  std::shared_ptr<FakeRemote> remote = std::make_shared<FakeRemote>();
  std::shared_ptr<ConfigManager> manager;
  Context ups;
  int version = 0;
};

TEST_F(CredentialsTest, ReadsTheRecordOfItsComponentAndSystemFromTheFile) {
  WriteGroupFile(Items({
      {"ups-1",
       {{"upsd",
         {{"id", "${robot.callsign}-monitor"},
          {"key", "${robot.project}-s3cr3t"},
          {"acl",
           {{{"resource", "ups/${robot.project}/status"}, {"action", "read"}},
            {{"resource", "ups/${tenant.callsign}/${robot.callsign}"}, {"action", "${write}"}}}},
          {"meta", {{"auth", "plain"}, {"port", 3493}}}}},
        {"radio", Record("radio-user", "radio-key")}}},
      {"ups-2", {{"upsd", Record("other", "other-key")}}},
  }));

  auto [credentials, status] = ReadCredentials(ups, "upsd");
  ASSERT_TRUE(status) << status.error().what();
  ASSERT_NE(credentials, nullptr);
  EXPECT_EQ(credentials->ID(), "robot-7-monitor");
  EXPECT_EQ(credentials->Key(), "${robot.project}-s3cr3t");  // the secret is used as stored
  const DeviceCredentialACL want_acl = {{"ups/proj-1/status", "read"}, {"ups/robot-7/robot-7", "${write}"}};
  EXPECT_EQ(credentials->ACL(), want_acl);
  const DeviceCredentialMeta want_meta = {{"auth", "plain"}, {"port", "3493"}};
  EXPECT_EQ(credentials->Meta(), want_meta);  // not templated; numbers read as text

  auto radio = ReadCredentials(ups, "radio");
  ASSERT_TRUE(radio.status) << radio.status.error().what();
  EXPECT_EQ(radio.credentials->ID(), "radio-user");
  EXPECT_EQ(radio.credentials->ACL(), std::nullopt);
  EXPECT_EQ(radio.credentials->Meta(), std::nullopt);

  auto other = ReadCredentials(Component("ups-2"), "upsd");
  ASSERT_TRUE(other.status) << other.status.error().what();
  EXPECT_EQ(other.credentials->Key(), "other-key");

  // The group is one the platform manages.
  EXPECT_NE(remote->Handler("credentials"), nullptr);
}

TEST_F(CredentialsTest, MissingRecordsAndDefaults) {
  auto config = MemoryGroup();
  const staticCredentials defaults{.ID = "${robot.callsign}-default", .Key = "factory", .ACL = {}, .Meta = {}};
  struct Case {
    std::string name;
    json items;
    bool with_defaults = false;
    bool error_on_defaults = false;
    std::string want_error;  // empty: Ok
    const ErrorKind* want_kind = nullptr;
    std::string want_id;
  };
  const json only_other = Items({{"ups-2", {{"upsd", Record("u", "k")}}}});
  const std::vector<Case> cases = {
      {"no credentials item", json::object(), false, false, "credentials group empty", &ErrCredentialsGroupEmpty, ""},
      {"no credentials member", json{{"credentials", json::object()}}, false, false, "credentials group empty",
       &ErrCredentialsGroupEmpty, ""},
      {"other component only", only_other, false, false, "credentials missing for component",
       &ErrCredentialsComponentAbsent, ""},
      {"null component", Items({{"ups-1", nullptr}}), false, false, "credentials missing for component",
       &ErrCredentialsComponentAbsent, ""},
      {"other system only", Items({{"ups-1", {{"radio", Record("u", "k")}}}}), false, false,
       "credentials missing for system", &ErrCredentialsSystemAbsent, ""},
      {"null record", Items({{"ups-1", {{"upsd", nullptr}}}}), false, false, "credentials missing for system",
       &ErrCredentialsSystemAbsent, ""},
      {"no items at all", nullptr, false, false,
       "failed to unmarshal credentials config: config key doesn't exist: configitems", nullptr, ""},
      {"defaults", only_other, true, false, "", nullptr, "robot-7-default"},
      {"defaults reported", only_other, true, true, "default credentials used: credentials missing for component",
       &ErrCredentialsComponentAbsent, "robot-7-default"},
      {"defaults for no items at all", nullptr, true, false, "", nullptr, "robot-7-default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config->Set("configitems", c.items));
    std::vector<CredentialsOption> options;
    if (c.with_defaults) {
      options.push_back(WithDefaults(defaults));
    }
    if (c.error_on_defaults) {
      options.push_back(WithErrorOnDefaults());
    }
    auto [credentials, status] = ReadCredentials(ups, "upsd", options);
    ASSERT_NE(credentials, nullptr);  // also on errors: it follows the group
    if (c.want_error.empty()) {
      EXPECT_TRUE(status) << status.error().what();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().what(), c.want_error);
      if (c.want_kind != nullptr) {
        EXPECT_TRUE(status.error().is(*c.want_kind));
      }
      EXPECT_EQ(status.error().is(ErrDefaultCredentialsUsed), c.error_on_defaults);
    }
    EXPECT_EQ(credentials->ID(), c.want_id);
    EXPECT_EQ(credentials->Key(), c.with_defaults ? "factory" : "");
  }
}

TEST_F(CredentialsTest, DefaultCredentialsUsedErrors) {
  const Error plain = DefaultCredentialsUsedError();
  EXPECT_EQ(plain.what(), "default credentials used");
  EXPECT_EQ(plain.cause(), nullptr);
  const Error wrapped = DefaultCredentialsUsedError(Error(ErrCredentialsSystemAbsent));
  EXPECT_EQ(wrapped.what(), "default credentials used: credentials missing for system");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(wrapped.cause()->is(ErrCredentialsSystemAbsent));
  // Every one matches the others by kind.
  EXPECT_TRUE(plain.is(ErrDefaultCredentialsUsed));
  EXPECT_TRUE(wrapped.is(ErrDefaultCredentialsUsed));
  EXPECT_FALSE(Error(ErrCredentialsSystemAbsent).is(ErrDefaultCredentialsUsed));
}

TEST_F(CredentialsTest, UnreadableRecordsNeverShowTheSecret) {
  auto config = MemoryGroup();
  const std::vector<std::pair<std::string, json>> cases = {
      {"record as a list", Items({{"ups-1", {{"upsd", json::array({"admin", "s3cr3t"})}}}})},
      {"record as a text", Items({{"ups-1", {{"upsd", "admin:s3cr3t"}}}})},
      {"key as an object", Items({{"ups-1", {{"upsd", {{"id", "admin"}, {"key", {{"value", "s3cr3t"}}}}}}}})},
      {"id as a list", Items({{"ups-1", {{"upsd", {{"id", json::array({"s3cr3t"})}}}}}})},
      {"meta as a list", Items({{"ups-1", {{"upsd", {{"id", "admin"}, {"meta", json::array({"s3cr3t"})}}}}}})},
      {"meta value as an object",
       Items({{"ups-1", {{"upsd", {{"id", "admin"}, {"meta", {{"pass", {{"v", "s3cr3t"}}}}}}}}}})},
      {"permission as a text", Items({{"ups-1", {{"upsd", {{"id", "admin"}, {"acl", json::array({"s3cr3t"})}}}}}})},
      {"component as a text", Items({{"ups-1", "s3cr3t"}})},
      {"another component's record",
       Items({{"ups-1", {{"upsd", Record("admin", "k")}}}, {"ups-2", {{"upsd", json::array({"s3cr3t"})}}}})},
      {"credentials as a list", json{{"credentials", json::array({"s3cr3t"})}}},
      {"items as a text", "s3cr3t"},
  };
  for (const auto& [name, items] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(config->Set("configitems", items));
    auto [credentials, status] = ReadCredentials(ups, "upsd");
    ASSERT_FALSE(status);
    const std::string text = status.error().what();
    EXPECT_TRUE(text.starts_with("failed to unmarshal credentials config: ")) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(credentials->Key(), "");

    // Defaults stand in for a record that cannot be read.
    auto with_defaults = ReadCredentials(ups, "upsd", {WithDefaults({.ID = "admin", .Key = "factory"})});
    EXPECT_TRUE(with_defaults.status) << with_defaults.status.error().what();
    EXPECT_EQ(with_defaults.credentials->Key(), "factory");
  }
}

TEST_F(CredentialsTest, LooseValuesAreRead) {
  auto config = MemoryGroup();
  ASSERT_TRUE(config->Set("configitems", Items({{"ups-1",
                                                 {{"upsd",
                                                   {{"ID", 42},
                                                    {"Key", 1234},
                                                    {"acl", {{"resource", "all"}, {"action", true}}},
                                                    {"meta", {{"empty", nullptr}}}}}}}})));
  auto [credentials, status] = ReadCredentials(ups, "upsd");
  ASSERT_TRUE(status) << status.error().what();
  EXPECT_EQ(credentials->ID(), "42");
  EXPECT_EQ(credentials->Key(), "1234");
  // A single permission is a list of one.
  EXPECT_EQ(credentials->ACL(), (DeviceCredentialACL{{"all", "1"}}));
  EXPECT_EQ(credentials->Meta(), (DeviceCredentialMeta{{"empty", ""}}));
}

TEST_F(CredentialsTest, TemplateFailuresOnTheFirstRead) {
  auto config = MemoryGroup();
  struct Case {
    std::string name;
    json record;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"identity", {{"id", "${unknown}"}, {"key", "k"}}, "failed to template ID: failed to evaluate template: "},
      {"permission",
       {{"id", "u"}, {"key", "k"}, {"acl", {{{"resource", "${robot.callsign"}, {"action", "read"}}}}},
       "failed to template ACL entry: failed to evaluate template: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config->Set("configitems", Items({{"ups-1", {{"upsd", c.record}}}})));
    auto [credentials, status] = ReadCredentials(ups, "upsd");
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().what().starts_with(c.want_prefix)) << status.error().what();
    EXPECT_EQ(credentials->ID(), "");

    auto reported =
        ReadCredentials(ups, "upsd", {WithDefaults({.ID = "admin", .Key = "factory"}), WithErrorOnDefaults()});
    ASSERT_FALSE(reported.status);
    EXPECT_TRUE(reported.status.error().is(ErrDefaultCredentialsUsed));
    EXPECT_TRUE(reported.status.error().what().starts_with("default credentials used: " + c.want_prefix))
        << reported.status.error().what();
    EXPECT_EQ(reported.credentials->ID(), "admin");
  }

  // Defaults whose own identity cannot be templated.
  ASSERT_TRUE(config->Set("configitems", json::object()));
  auto [credentials, status] = ReadCredentials(ups, "upsd", {WithDefaults({.ID = "`", .Key = "factory"})});
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().what().starts_with("failed to template ID: ")) << status.error().what();
  EXPECT_NE(credentials, nullptr);
}

TEST_F(CredentialsTest, FollowsTheFileWhenItIsRewritten) {
  WriteGroupFile(
      Items({{"ups-1", {{"upsd", Record("${robot.callsign}-a", "k1")}}}, {"ups-2", {{"upsd", Record("b", "k")}}}}));
  Recorder recorder;
  auto [credentials, status] = ReadCredentials(ups, "upsd", {WithOnReload(recorder.Callback())});
  ASSERT_TRUE(status) << status.error().what();
  EXPECT_EQ(recorder.Count(), 0u);  // not for the first read

  WriteGroupFile(
      Items({{"ups-1", {{"upsd", Record("${robot.callsign}-b", "k2")}}}, {"ups-2", {{"upsd", Record("b", "k")}}}}));
  ASSERT_TRUE(Eventually([&] { return recorder.Count() >= 1 && recorder.Last().id == "robot-7-b"; }));
  auto changed = recorder.Last();
  EXPECT_TRUE(changed.outcome.Changed);
  EXPECT_FALSE(changed.outcome.Missing);
  EXPECT_FALSE(changed.outcome.Err);
  EXPECT_EQ(changed.id, "robot-7-b");
  EXPECT_EQ(credentials->Key(), "k2");

  // Only another component's record changes.
  WriteGroupFile(
      Items({{"ups-1", {{"upsd", Record("${robot.callsign}-b", "k2")}}}, {"ups-2", {{"upsd", Record("c", "k")}}}}));
  ASSERT_TRUE(Eventually([&] { return recorder.Count() >= 2; }));
  EXPECT_FALSE(recorder.Last().outcome.Changed);
  EXPECT_FALSE(recorder.Last().outcome.Err);

  // The record is taken away (a file is laid over the values in memory, so
  // it is written as null).
  // A rewrite may be seen more than once (emptied, then written), so wait for
  // its outcome rather than for a count.
  WriteGroupFile(Items({{"ups-1", nullptr}, {"ups-2", {{"upsd", Record("c", "k")}}}}));
  ASSERT_TRUE(Eventually([&] { return recorder.Count() >= 3 && recorder.Last().outcome.Missing; }));
  auto missing = recorder.Last();
  EXPECT_FALSE(missing.outcome.Changed);
  EXPECT_TRUE(missing.outcome.Missing);
  ASSERT_TRUE(missing.outcome.Err);
  EXPECT_TRUE(missing.outcome.Err->is(ErrCredentialsComponentAbsent));
  EXPECT_EQ(credentials->ID(), "robot-7-b");  // the values stay
  EXPECT_EQ(credentials->Key(), "k2");
}

TEST_F(CredentialsTest, FollowsThePlatformsPushes) {
  MemoryGroup();
  Push(Items({{"ups-1", {{"upsd", Record("a", "k1")}}}}));

  const staticCredentials defaults{.ID = "${robot.callsign}-default", .Key = "factory"};
  Recorder plain, with_defaults, reported;
  std::vector<std::string> order;
  auto first =
      ReadCredentials(ups, "upsd",
                      {WithOnReload(plain.Callback()), WithOnReload([&](auto&&...) { order.push_back("first"); }),
                       WithOnReload([&](auto&&...) { order.push_back("second"); })});
  auto second = ReadCredentials(ups, "upsd", {WithDefaults(defaults), WithOnReload(with_defaults.Callback())});
  auto third = ReadCredentials(Component("ups-1"), "upsd",
                               {WithDefaults(defaults), WithErrorOnDefaults(), WithOnReload(reported.Callback())});
  for (const auto* read : {&first, &second, &third}) {
    ASSERT_TRUE(read->status) << read->status.error().what();
  }

  struct Want {
    bool changed;
    bool missing;
    std::string error;  // the start of the error's text; empty: no error
    std::string id;
    std::string key;
  };
  struct Step {
    std::string name;
    json items;
    Want plain, with_defaults, reported;
  };
  const std::string unreadable = "failed to unmarshal credentials config: ";
  const std::string untemplatable = "failed to template ID: failed to evaluate template: ";
  const std::vector<Step> steps = {
      {"another component changes",
       Items({{"ups-1", {{"upsd", Record("a", "k1")}}}, {"ups-2", {{"x", Record("", "")}}}}),
       {false, false, "", "a", "k1"},
       {false, false, "", "a", "k1"},
       {false, false, "", "a", "k1"}},
      {"the secret changes",
       Items({{"ups-1", {{"upsd", Record("a", "k2")}}}}),
       {true, false, "", "a", "k2"},
       {true, false, "", "a", "k2"},
       {true, false, "", "a", "k2"}},
      {"the record goes",
       Items({{"ups-2", {{"upsd", Record("a", "k2")}}}}),
       {false, true, "credentials missing for component", "a", "k2"},
       {true, false, "", "robot-7-default", "factory"},
       {true, false, "default credentials used: credentials missing for component", "robot-7-default", "factory"}},
      {"still gone",
       Items({{"ups-1", {{"radio", Record("a", "k2")}}}}),
       {false, true, "credentials missing for system", "a", "k2"},
       {false, false, "", "robot-7-default", "factory"},
       {false, false, "default credentials used: credentials missing for system", "robot-7-default", "factory"}},
      {"an unreadable record",
       Items({{"ups-1", {{"upsd", json::array({"a", "k3"})}}}}),
       {false, false, unreadable, "a", "k2"},
       {false, false, unreadable, "robot-7-default", "factory"},
       {false, false, unreadable, "robot-7-default", "factory"}},
      {"an identity that cannot be templated",
       Items({{"ups-1", {{"upsd", Record("${nothing}", "k3")}}}}),
       {false, false, untemplatable, "a", "k2"},
       {false, false, untemplatable, "robot-7-default", "factory"},
       {false, false, untemplatable, "robot-7-default", "factory"}},
      {"the record comes back",
       Items({{"ups-1", {{"upsd", Record("${robot.project}-user", "k4")}}}}),
       {true, false, "", "proj-1-user", "k4"},
       {true, false, "", "proj-1-user", "k4"},
       {true, false, "", "proj-1-user", "k4"}},
  };
  std::size_t calls = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Push(step.items);
    ++calls;
    for (auto [recorder, want, credentials] : {std::tuple{&plain, step.plain, first.credentials},
                                               std::tuple{&with_defaults, step.with_defaults, second.credentials},
                                               std::tuple{&reported, step.reported, third.credentials}}) {
      ASSERT_EQ(recorder->Count(), calls);
      const auto got = recorder->Last();
      EXPECT_EQ(got.outcome.Changed, want.changed);
      EXPECT_EQ(got.outcome.Missing, want.missing);
      if (want.error.empty()) {
        EXPECT_FALSE(got.outcome.Err) << got.outcome.Err->what();
      } else {
        ASSERT_TRUE(got.outcome.Err);
        EXPECT_TRUE(got.outcome.Err->what().starts_with(want.error)) << got.outcome.Err->what();
      }
      EXPECT_EQ(got.id, want.id);
      EXPECT_EQ(got.key, want.key);
      EXPECT_EQ(credentials->ID(), want.id);
    }
  }
  EXPECT_EQ(order.size(), 2 * steps.size());
  for (std::size_t i = 0; i + 1 < order.size(); i += 2) {
    EXPECT_EQ(order[i], "first");
    EXPECT_EQ(order[i + 1], "second");
  }
}

TEST_F(CredentialsTest, ReadsOfOneComponentFollowTheGroupSideBySide) {
  // A component that reads two systems with one context keeps both live.
  MemoryGroup();
  Push(Items({{"ups-1", {{"broker", Record("b1", "k")}, {"mqtt", Record("m1", "k")}}}}));
  Recorder broker_calls, mqtt_calls;
  auto broker = ReadCredentials(ups, "broker", {WithOnReload(broker_calls.Callback())});
  auto mqtt = ReadCredentials(ups, "mqtt", {WithOnReload(mqtt_calls.Callback())});
  ASSERT_TRUE(broker.status);
  ASSERT_TRUE(mqtt.status);

  Push(Items({{"ups-1", {{"broker", Record("b2", "k")}, {"mqtt", Record("m2", "k")}}}}));
  EXPECT_EQ(broker_calls.Count(), 1u);
  EXPECT_EQ(mqtt_calls.Count(), 1u);
  EXPECT_EQ(broker.credentials->ID(), "b2");
  EXPECT_EQ(mqtt.credentials->ID(), "m2");
}

TEST_F(CredentialsTest, StopsFollowingWhenTheCallersContextEnds) {
  MemoryGroup();
  Push(Items({{"ups-1", {{"upsd", Record("a", "k1")}}}}));
  auto [caller, end_caller] = WithCancel(ups);
  Recorder recorder;
  auto [credentials, status] = ReadCredentials(caller, "upsd", {WithOnReload(recorder.Callback())});
  ASSERT_TRUE(status);

  end_caller();
  Push(Items({{"ups-1", {{"upsd", Record("b", "k2")}}}}));
  EXPECT_EQ(recorder.Count(), 0u);
  EXPECT_EQ(credentials->ID(), "a");  // the last values stay readable
  EXPECT_EQ(credentials->Key(), "k1");
}

TEST_F(CredentialsTest, AGroupThatCannotBeOpenedGivesNoObject) {
  // A tenant whose configuration manager knows no configuration directory.
  auto bare = registry::ContextWithRegistry(scope.first, nullptr);
  registry::Register(bare, types::NewTenant("proj-1", "robot-7", ""));
  auto lost = NewManager(bare, logging::Nop(), {WithLocalMode(true)});
  registry::Register(bare, NewWeakManager(lost));
  auto component = dependency::Inherit(bare);
  registry::Register(component, types::NewComponentName("nut", "ups-1"));

  auto [credentials, status] = ReadCredentials(component, "upsd", {WithDefaults({.ID = "admin", .Key = "factory"})});
  EXPECT_EQ(credentials, nullptr);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().what().starts_with("failed to create credentials config group: "))
      << status.error().what();
}

}  // namespace
}  // namespace tarvo::config::helpers
