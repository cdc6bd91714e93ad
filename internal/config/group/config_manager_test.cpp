/*
 * Exercises group sharing, callbacks, lifetimes, backend choice and remote registration through
 * the public interface, with fakes for the remote manager and the instrumentation. The fixture
 * puts the fake instrumentation into a registry carried by the root context, then builds managers
 * on that context whose factory hands out one shared fake remote. The fake remote keeps the
 * handler and context of a registered group, so a test can push an update through the handler and
 * watch the context to see when the group is released. File groups live in a temporary directory,
 * and lifetime tests install a manual clock before they make a manager.
 */
#include "internal/config/group/config_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/config/internal/backend/test_util.h"
#include "internal/instrumentation/instrumentation.h"
#include "testing/support/process_resources.h"

namespace tarvo::config {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// A remote manager that records what it is asked to manage.
class FakeRemote final : public RemoteConfigManager {
 public:
  // Builds an object keyed by group name, which is what the publishing tests look for under the
  // "edmund" topic. A name registered twice appears once, because the second assignment overwrites
  // the first.
  json InstrumentationData() override {
    core::MutexLock lock(mu);
    json data = json::object();
    for (const auto& [name, handler] : managed) {
      data[name] = {{"lastStatus", ""}};
    }
    return data;
  }
  // Records the call before looking at fail, so a refused registration still leaves its name,
  // handler and context behind. The failure test counts on that when it expects one name.
  Status ManageGroup(const Context& ctx, std::string_view name, std::shared_ptr<RemoteUpdateHandler> handler) override {
    core::MutexLock lock(mu);
    managed.emplace_back(std::string(name), handler);
    // The kept copy lets a test ask done() later, which is how the end of a group is observed.
    contexts.push_back(ctx);
    if (fail) {
      return Fail("stream registration failed");
    }
    return Ok();
  }
  // Returns a copy made under the lock, so the caller can search or compare it without holding mu.
  std::vector<std::string> names() {
    core::MutexLock lock(mu);
    std::vector<std::string> out;
    for (const auto& [name, handler] : managed) {
      out.push_back(name);
    }
    return out;
  }

  // Held by the methods above while they touch the records. Tests also index managed and contexts
  // directly, after the NewConfigGroup call that filled them has returned.
  core::Mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<RemoteUpdateHandler>>> managed;
  std::vector<Context> contexts;
  // When true, ManageGroup returns an error, though the call has been recorded by then.
  bool fail = false;
};

// Records the values synced on each topic.
class FakeInstrumentation final : public instrumentation::Instrumentation {
 public:
  // Stores values in its owner through a raw pointer, so the FakeInstrumentation must outlive its
  // endpoints. Sync is the one method with an effect; the others satisfy the interface.
  class RecordingEndpoint final : public instrumentation::Endpoint {
   public:
    RecordingEndpoint(FakeInstrumentation* owner, std::string topic) : owner_(owner), topic_(std::move(topic)) {}
    void Async(const instrumentation::Value&) override {}
    instrumentation::EndpointPtr Expect(const instrumentation::Value&) override { return nullptr; }
    std::string Schema(std::string_view) override { return ""; }
    // Keeps the latest value per topic: a second Sync on the same topic replaces the first.
    void Sync(const instrumentation::Value& value) override {
      core::MutexLock lock(owner_->mu);
      owner_->synced[topic_] = value;
    }
    std::string Topic() override { return topic_; }

   private:
    FakeInstrumentation* owner_;
    std::string topic_;
  };
  // Makes a new endpoint per call, yet endpoints for one topic write to the same map entry, so it
  // doesn't matter which of them published.
  instrumentation::EndpointPtr Endpoint(std::string_view topic) override {
    return std::make_shared<RecordingEndpoint>(this, std::string(topic));
  }
  // An empty result means nothing was synced on the topic since the map was last cleared, which
  // differs from a synced empty object.
  std::optional<json> Synced(const std::string& topic) {
    core::MutexLock lock(mu);
    auto it = synced.find(topic);
    return it == synced.end() ? std::nullopt : std::optional<json>(it->second);
  }

  core::Mutex mu;
  std::map<std::string, json> synced TARVO_GUARDED_BY(mu);
};

// Shared setup: contexts made from root end when scope is cancelled, and a test that needs a
// shorter-lived caller derives its own cancellable context from root.
class ConfigManagerTest : public ::testing::Test {
 protected:
  // Registers the instrumentation before deriving root, since a manager finds it through the
  // registry that root carries. Deriving from scope.first makes cancelling the scope end root too.
  ConfigManagerTest() {
    auto registry = std::make_shared<dependency::Registry>(std::make_shared<logging::Logger>(logging::Nop()));
    dependency::Register<instrumentation::Instrumentation>(*registry, instr, dependency::TenantScope);
    root = dependency::WithRegistry(scope.first, registry);
  }
  // The local-mode source is process-wide, so it is cleared here; otherwise one test's setting
  // would decide ManagementAuto in the next. Cancelling the scope then ends what was made on root.
  ~ConfigManagerTest() override {
    SetLocalModeSource(nullptr);
    scope.second();
  }

  // The factory captures the fixture, counts its runs and returns the same fake each time, so
  // records from several managers in one test pile up in one list.
  std::shared_ptr<ConfigManager> Manager(bool local = false) {
    return NewManager(root, logging::Nop(),
                      {WithLocalMode(local), WithRemoteManager([this](const Context&, const logging::Logger&, bool) {
                         ++remotes_made;
                         return remote;
                       })});
  }

  // Declared first and therefore destroyed last, after the contexts and fakes below it.
  TempDir dir;
  std::pair<Context, CancelFunc> scope = WithCancel(Context());
  Context root;
  std::shared_ptr<FakeRemote> remote = std::make_shared<FakeRemote>();
  std::shared_ptr<FakeInstrumentation> instr = std::make_shared<FakeInstrumentation>();
  std::atomic<int> remotes_made{0};
};

// The first call fixes the file, defaults and object; the second, with a different directory
// holding a = 2, merely adds its callback.
TEST_F(ConfigManagerTest, OneGroupPerNameSharedByItsCallers) {
  auto manager = Manager();
  WriteText(dir.file("shared.json"), R"({"a": 1})");
  TempDir other;
  WriteText(other.file("shared.json"), R"({"a": 2})");
  std::atomic<int> first_calls{0};
  std::atomic<int> second_calls{0};

  auto first = manager->NewConfigGroup(root, "shared",
                                       {WithFilePath(dir.path()), WithDefaults({{"d", "first"}}),
                                        WithCallback([&](const Context&) { ++first_calls; })});
  ASSERT_TRUE(first) << first.error().what();
  auto [other_caller, end_other_caller] = WithCancel(root);
  auto second = manager->NewConfigGroup(other_caller, "shared",
                                        {WithFilePath(other.path()), WithDefaults({{"d", "second"}}),
                                         WithCallback([&](const Context&) { ++second_calls; })});
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  auto config = (*second)->Config();
  EXPECT_EQ(config.get(), (*first)->Config().get());
  EXPECT_EQ(config->Int("a"), 1);  // the second call's directory and defaults are not applied
  EXPECT_EQ(config->String("d"), "first");
  EXPECT_EQ((*second)->Group(), "shared");

  // One file change must reach both callbacks. The wait is needed because the file watch reports
  // it asynchronously.
  WriteText(dir.file("shared.json"), R"({"a": 3})");
  ASSERT_TRUE(Eventually([&] { return first_calls.load() == 1 && second_calls.load() == 1; }));
  EXPECT_EQ(config->Int("a"), 3);
}

TEST_F(ConfigManagerTest, AWeakManagerForwardsWhileTheManagerLivesAndRefusesAfter) {
  auto manager = Manager();
  WriteText(dir.file("weak.json"), R"({"a": 1})");
  auto weak = NewWeakManager(manager);
  auto group = weak->NewConfigGroup(root, "weak", {WithFilePath(dir.path())});
  ASSERT_TRUE(group) << group.error().what();
  EXPECT_EQ(group->get(), manager->NewConfigGroup(root, "weak")->get());  // the manager's own group
  EXPECT_EQ((*group)->Config()->Int("a"), 1);

  group->reset();
  // Drops the test's own strong reference. The refusal below requires that no other owner is left,
  // so that the weak pointer has expired.
  manager.reset();
  auto refused = weak->NewConfigGroup(root, "weak");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "configuration manager has gone");
}

TEST_F(ConfigManagerTest, CallbackIsDroppedOnceItsContextEnds) {
  auto manager = Manager();
  WriteText(dir.file("cb.json"), R"({"n": 0})");
  std::atomic<int> kept{0};
  std::atomic<int> dropped{0};
  auto group = manager->NewConfigGroup(root, "cb", {WithFilePath(dir.path()), WithCallback([&](const Context&) {
                                                     ++kept;
                                                   })});
  ASSERT_TRUE(group);
  auto [caller, end_caller] = WithCancel(root);
  // The returned group is discarded at once, which shows that the callback's registration hangs on
  // the caller's context and not on holding the group.
  ASSERT_TRUE(manager->NewConfigGroup(caller, "cb", {WithCallback([&](const Context&) { ++dropped; })}));

  WriteText(dir.file("cb.json"), R"({"n": 1})");
  ASSERT_TRUE(Eventually([&] { return kept.load() == 1 && dropped.load() == 1; }));
  // Must come before the next write, or the second change could still find the callback
  // registered.
  end_caller();
  WriteText(dir.file("cb.json"), R"({"n": 2})");
  // Waiting for the kept callback shows that the second change was delivered; without it, dropped
  // could equal 1 merely because nothing had happened yet.
  ASSERT_TRUE(Eventually([&] { return kept.load() == 2; }));
  EXPECT_EQ(dropped.load(), 1);
}

// Callbacks are keyed by context: "two" replaces "one" because both come with root, while "three"
// comes with another context and is added beside it.
TEST_F(ConfigManagerTest, SecondCallbackUnderOneContextReplacesTheFirst) {
  auto manager = Manager();
  std::vector<std::string> calls;
  core::Mutex mu;
  auto record = [&](std::string tag) {
    // The tag is captured by copy because it is a parameter of record and is gone once record
    // returns; calls and mu outlive the callbacks' use here.
    return WithCallback([&, tag](const Context&) {
      core::MutexLock lock(mu);
      calls.push_back(tag);
    });
  };
  auto [other, end_other] = WithCancel(root);
  ASSERT_TRUE(manager->NewConfigGroup(
      root, "mem", {WithBackendType(ConfigBackendMemory), WithManagement(ManagementAlways), record("one")}));
  ASSERT_TRUE(manager->NewConfigGroup(root, "mem", {record("two")}));
  ASSERT_TRUE(manager->NewConfigGroup(other, "mem", {record("three")}));
  // Three calls for one name make one registration, so managed[0] is this group's handler.
  ASSERT_EQ(remote->managed.size(), 1u);
  // The in-memory backend runs the change fan-out in the caller's task.
  ASSERT_TRUE(remote->managed[0].second->ApplyRemoteUpdate(Context(), RemoteUpdate{}));
  // Sorting keeps the check independent of the order in which callbacks run; "three" sorts before
  // "two".
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"three", "two"}));
}

TEST_F(ConfigManagerTest, GroupOutlivesItsCreatorByTenSeconds) {
  // Installed before the manager exists, so that the ten-second period and its timers follow the
  // test's clock instead of real time.
  ScopedManualClock clock;
  auto manager = Manager();
  WriteText(dir.file("life.json"), R"({"n": 1})");
  // Groups whose creators are done at once: "short" has no other user, "life"
  // gets one more user within its first 10 s, "probe" comes later.
  auto make_abandoned = [&](const char* name) {
    auto [caller, end_caller] = WithCancel(root);
    // Ended before the group is requested, so the group starts without a live user and its ten
    // seconds run from its creation.
    end_caller();
    auto group = manager->NewConfigGroup(caller, name, {WithFilePath(dir.path()), WithManagement(ManagementAlways)});
    ASSERT_TRUE(group);
    // Marks the object: the file still says 1, so reading 2 later proves the same group was
    // returned, and reading 1 proves it was loaded again.
    ASSERT_TRUE((*group)->Config()->Set("n", 2));  // in memory only
  };
  make_abandoned("short");
  make_abandoned("life");
  ASSERT_EQ(remote->contexts.size(), 2u);
  // The fake appends contexts in registration order: "short" is index 0, "life" index 1 and
  // "probe", made later, index 2.
  const Context short_ctx = remote->contexts[0];
  const Context life_ctx = remote->contexts[1];

  auto [late, end_late] = WithCancel(root);
  auto within = manager->NewConfigGroup(late, "life", {WithFilePath(dir.path())});
  ASSERT_TRUE(within);
  EXPECT_EQ((*within)->Config()->Int("n"), 2);  // still the same group

  // "short" ends once its 10 s are over; "life" lives on with its later user.
  clock.Advance(10s - 1ms);
  EXPECT_FALSE(short_ctx.done()) << "ended before its 10 s";
  // Brings the total from 9.999 s to exactly 10 s, the moment at which "short" falls due.
  clock.Advance(1ms);
  // The release runs on another task, so even after the manual clock has moved the test waits in
  // real time for up to 3 s.
  ASSERT_TRUE(Eventually([&] { return short_ctx.done(); }, 3s));
  // A later group's end is a point by which every removal due before it has
  // been made.
  clock.Advance(1h);
  make_abandoned("probe");
  ASSERT_EQ(remote->contexts.size(), 3u);
  const Context probe_ctx = remote->contexts[2];
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return probe_ctx.done(); }, 3s));
  EXPECT_FALSE(life_ctx.done()) << "ended while a caller still used it";

  // Its last user gone too: the group's context ends (ending its watch and
  // its remote registration) and the next caller reads it afresh, while the
  // old object still answers with what it held.
  end_late();
  // The clock isn't moved after the last user ends: the first ten seconds are long over, so the
  // release needs no further period.
  ASSERT_TRUE(Eventually([&] { return life_ctx.done(); }, 3s));
  auto fresh = manager->NewConfigGroup(root, "life", {WithFilePath(dir.path())});
  ASSERT_TRUE(fresh);
  // The test still holds the old object through within, so the new one can't reuse its address and
  // the comparison is reliable.
  EXPECT_NE(fresh->get(), within->get());
  EXPECT_EQ((*fresh)->Config()->Int("n"), 1);
  EXPECT_EQ((*within)->Config()->Int("n"), 2);
}

TEST_F(ConfigManagerTest, BackendErrors) {
  auto manager = Manager();
  auto invalid = manager->NewConfigGroup(root, "t3", {WithBackendType(3)});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().what(), "invalid backend type");

  // The explicit length 2 keeps the NUL byte in the last name; built from the literal alone, the
  // string would stop at "x" and be an ordinary name.
  for (const std::string& name : std::vector<std::string>{"", "a/b", "..", std::string("x\0", 2)}) {
    auto refused = manager->NewConfigGroup(root, name, {WithFilePath(dir.path())});
    EXPECT_FALSE(refused) << name;
  }
  auto refused = manager->NewConfigGroup(root, "../up", {WithFilePath(dir.path())});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "invalid config group name \"../up\": it must not contain \"/\"");

  // An option the backend does not support is left out without an error.
  auto memory = manager->NewConfigGroup(root, "m", {WithBackendType(ConfigBackendMemory), WithEnvvars("TARVO_"),
                                                    WithFilePath(dir.path())});
  ASSERT_TRUE(memory);
  EXPECT_FALSE((*memory)->Config()->Exists("path-config"));
  // No call in this test asks for management, so the type stays none and nothing is registered.
  EXPECT_TRUE(remote->names().empty());
}

TEST_F(ConfigManagerTest, ManagementModesDecideRemoteRegistration) {
  struct Case {
    bool manager_local;
    bool agent_local;
    ManagementMode mode;
    bool managed;
  };
  // Columns are manager local, agent local, mode, expected registration. For example, {false,
  // true, ManagementAuto, false} shows that a local agent alone rules out automatic management,
  // while {true, true, ManagementAlways, true} shows that ManagementAlways ignores both flags.
  const std::vector<Case> cases = {
      {false, false, ManagementNever, false}, {false, false, ManagementAuto, true},
      {true, false, ManagementAuto, false},   {false, true, ManagementAuto, false},
      {true, true, ManagementAlways, true},   {false, false, ManagementAlways, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    // Set before the group is requested, since WithManagement consults it. The value is copied
    // into the lambda because the source stays installed beyond this iteration.
    SetLocalModeSource([local = c.agent_local] { return local; });
    auto manager = Manager(c.manager_local);
    // Each case needs its own name: the fake remembers names from earlier cases, and a repeated
    // one would be found even if this case registered nothing.
    const std::string name = fmt::format("managed-{}", i++);
    auto group = manager->NewConfigGroup(root, name, {WithBackendType(ConfigBackendMemory), WithManagement(c.mode)});
    ASSERT_TRUE(group);
    auto names = remote->names();
    EXPECT_EQ(std::find(names.begin(), names.end(), name) != names.end(), c.managed);
  }
}

TEST_F(ConfigManagerTest, RemoteManagerIsMadeOnceAndHandsUpdatesToTheBackend) {
  auto manager = Manager();
  WriteText(dir.file("pushed.json"), R"({"configgroup": "pushed"})");
  std::atomic<int> changes{0};
  auto group = manager->NewConfigGroup(root, "pushed", {WithFilePath(dir.path()), WithManagement(ManagementAlways),
                                                        WithCallback([&](const Context&) { ++changes; })});
  ASSERT_TRUE(group);
  ASSERT_TRUE(manager->NewConfigGroup(root, "second", {WithBackendType(ConfigBackendMemory),
                                                       WithManagement(ManagementAlways)}));
  // Two managed groups of one manager share a single run of the factory.
  EXPECT_EQ(remotes_made.load(), 1);
  ASSERT_EQ(remote->names(), (std::vector<std::string>{"pushed", "second"}));

  RemoteUpdate update;
  update.Profile = "p";
  update.Version = "7";
  update.Username = "u";
  // Items are placed under "configitems", so {"item": {"x": 1}} is read back as
  // configitems.item.x.
  update.Items = std::make_shared<json>(json{{"item", {{"x", 1}}}});
  auto handler = remote->managed[0].second;
  auto applied = handler->ApplyRemoteUpdate(Context(), update);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);
  // Checked without waiting: the callback has run by the time ApplyRemoteUpdate returns.
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ((*group)->Config()->Int("configitems.item.x"), 1);
  EXPECT_EQ(json::parse(*ReadText(dir.file("pushed.json")))["version"], "7");
  // The same update a second time alters nothing, and the handler reports that by returning false
  // rather than an error.
  auto again = handler->ApplyRemoteUpdate(Context(), update);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // The data of the remote manager is published every second.
  ASSERT_TRUE(Eventually([&] { return instr->Synced("config/remote-groups/edmund").has_value(); }, 3s));
  EXPECT_TRUE(instr->Synced("config/remote-groups/edmund")->contains("pushed"));
}

TEST_F(ConfigManagerTest, ManageGroupErrorIsReturnedAndTheGroupStays) {
  remote->fail = true;
  auto manager = Manager();
  auto group = manager->NewConfigGroup(root, "failing", {WithBackendType(ConfigBackendMemory),
                                                         WithManagement(ManagementAlways)});
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().what(), "stream registration failed");
  remote->fail = false;
  // Names no backend, yet succeeds, because the group made by the failed call is found again and
  // its creation options are left as they were.
  auto again = manager->NewConfigGroup(root, "failing", {WithManagement(ManagementAlways)});
  ASSERT_TRUE(again);
  EXPECT_EQ(remote->names().size(), 1u);  // registered once, when the group was made
}

TEST_F(ConfigManagerTest, AManagerCostsNoThreadWhileNothingIsToBeReleased) {
  ScopedManualClock clock;
  // The process-wide timer thread and reaper run from here on.
  auto ended = std::make_shared<core::EndMark>();
  ended->set();
  // Hands over an empty thread whose mark is already set, which gets the reaper going with nothing
  // to wait for.
  core::Reap(std::jthread(), ended);
  ASSERT_TRUE(Eventually([] { return core::ReaperPending() == 0; }));
  // Taken after the shared threads have started and the reaper is idle; a baseline taken earlier
  // would blame those threads on the manager.
  const auto before = tarvo::testing::ProcessResources::Now().threads;

  auto manager = Manager();
  auto [caller, end_caller] = WithCancel(root);
  auto group = manager->NewConfigGroup(caller, "idle",
                                       {WithBackendType(ConfigBackendMemory), WithManagement(ManagementAlways)});
  ASSERT_TRUE(group);
  EXPECT_EQ(tarvo::testing::ProcessResources::Now().threads, before) << "the manager or its group started a thread";

  // The remote manager's data is still published every second.
  clock.Advance(1s);
  // Read straight after the clock moves, without polling, so the value must be published before
  // Advance returns.
  EXPECT_TRUE(instr->Synced("config/remote-groups/edmund").has_value());

  // Its users gone, the group is released (its context ends) on a task that
  // lasts only as long as the release.
  end_caller();
  // Both the caller's context and the test's own handle are let go before the ten seconds pass.
  group->reset();
  clock.Advance(10s);
  ASSERT_EQ(remote->contexts.size(), 1u);
  ASSERT_TRUE(Eventually([&] { return remote->contexts[0].done(); }, 3s));
  // The releasing task may still be finishing when the context ends, so the thread count is polled
  // until it is back at the baseline.
  EXPECT_TRUE(Eventually([&] { return tarvo::testing::ProcessResources::Now().threads == before; }, 3s));

  // Nothing is published once the manager's context has ended.
  scope.second();
  {
    core::MutexLock lock(instr->mu);
    // Removes the value published earlier, which would otherwise still be found and hide whether
    // anything new arrived during the five seconds below.
    instr->synced.clear();
  }
  clock.Advance(5s);
  EXPECT_FALSE(instr->Synced("config/remote-groups/edmund").has_value());
}

}  // namespace
}  // namespace tarvo::config
