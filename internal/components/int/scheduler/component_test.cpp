#include "internal/components/int/scheduler/component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/time/sync.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/strings/strings.h"
#include "internal/config/group/config_manager.h"
#include "internal/config/group/config_manager_test_util.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/support/gate.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::scheduler {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int64_t kZeroInstant = -6795364578871345152;

// Records every action. A URI topic "fail" fails; "hold" waits until its
// context ends (then fails); "gate" waits for the gate.
class RecordingActioner final : public types::Actioner {
 public:
  Status CallCommand(const Context&, const types::TarvoURI&, const std::map<std::string, std::string>&) override {
    return Fail("unused");
  }
  Status CallService(const Context&, const types::TarvoURI&, std::string,
                     const std::map<std::string, std::string>&) override {
    return Fail("unused");
  }
  Status SendControl(const Context&, const types::TarvoURI&, std::string,
                     const std::map<std::string, std::string>&) override {
    return Fail("unused");
  }
  Status PerformAction(const Context& ctx, const types::ActionConfig& action) override {
    {
      const core::MutexLock lock(mu);
      performed.push_back(action);
    }
    cv.notify_all();
    const std::string topic = action.URI.Path.Topic;
    if (topic == "hold") {
      ctx.wait();
      cancelled++;
      return Fail(core::ErrCanceled);
    }
    if (topic == "gate") {
      gate.Pass();
    }
    if (topic == "fail") {
      return Fail("refused by the target");
    }
    return Ok();
  }
  std::size_t Count(const std::string& topic) {
    const core::MutexLock lock(mu);
    std::size_t n = 0;
    for (const auto& a : performed) n += a.URI.Path.Topic == topic ? 1 : 0;
    return n;
  }
  bool WaitFor(const std::string& topic, std::size_t n) {
    core::UniqueLock lock(mu);
    return lock.WaitFor(cv, 10s, [&]() TARVO_REQUIRES(mu) {
      std::size_t count = 0;
      for (const auto& a : performed) count += a.URI.Path.Topic == topic ? 1 : 0;
      return count >= n;
    });
  }
  std::vector<types::ActionConfig> All() {
    const core::MutexLock lock(mu);
    return performed;
  }

  core::Mutex mu;
  std::condition_variable cv;
  std::vector<types::ActionConfig> performed TARVO_GUARDED_BY(mu);
  std::atomic<int> cancelled{0};
  testing::Gate gate;
};

json Job(const std::string& name, const std::string& type, const std::string& topic, const std::string& schedule,
         json extra = json::object()) {
  json job = {{"action",
               {{"type", type},
                {"uri", "rover7.p-alpha/target/" + topic},
                {"request", strings::Base64Encode(R"({"force":"yes"})")},
                {"meta", {{"k", "v"}}}}},
              {"enabled", true},
              {"skippable", false},
              {"repeating", true},
              {"jobId", "id-" + name},
              {"name", name},
              {"schedule", schedule},
              {"jitter", ""}};
  job.update(extra);
  return job;
}

json Jobs(std::initializer_list<json> jobs) {
  json all = json::object();
  int i = 0;
  for (const auto& j : jobs) all["k" + std::to_string(i++)] = j;
  return {{"jobs", all}};
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry::Register(env.ctx, std::shared_ptr<types::OutwardTelemetryRouter>(router));
    registry::Register(env.ctx, std::shared_ptr<config::ConfigManager>(manager));
    c = std::make_shared<C>(clock.get());
    embedded_types::InitEmbeddedTypes(*c, env.ctx);
    c->SetLog(logging::Nop().with_output(env.lines).with_level(logging::Severity::kTrace));
    c->SetActionerFactory([a = actioner](const Context&) { return a; });
  }
  void TearDown() override {
    actioner->gate.Open();
    if (c->State() == types::v1::ComponentStarted || c->State() == types::v1::ComponentStarting) {
      EXPECT_TRUE(c->Stop().has_value());
    }
    manager->Forget();
    embedded_types::StopEmbeddedTypes(*c);
  }

  void Start(const json& items) {
    manager->Push(items);
    types::v1::ComponentConfig config;
    config.ID = kKind;
    config.Settings = std::make_shared<const json>(json::object());
    ASSERT_TRUE(c->SetConfig(config).has_value());
    ASSERT_TRUE(c->Start(env.ctx).has_value());
    ASSERT_EQ(c->State(), types::v1::ComponentStarted);
  }

  // The values published on the topic (to subscribers), in order.
  std::vector<json> Published(const std::string& topic) {
    std::vector<json> out;
    for (const auto& m : router->Messages()) {
      for (const auto& e : m->Endpoints()) {
        if (e == "/scheduler/" + topic) {
          out.push_back(json::parse(*m->Payload()->Bytes(types::JSONPayloadCodec)));
          break;
        }
      }
    }
    return out;
  }
  bool WaitPublished(const std::string& topic, std::size_t n) {
    return testing::Eventually([&] { return Published(topic).size() >= n; });
  }

  ScopedManualClock manual;
  embedded_types::testutil::ComponentContext env{"scheduler", "scheduler"};
  std::shared_ptr<embedded_types::testutil::RecordingRouter> router =
      std::make_shared<embedded_types::testutil::RecordingRouter>();
  std::shared_ptr<config::testutil::FakeManager> manager =
      std::make_shared<config::testutil::FakeManager>(std::string(kGroup));
  std::shared_ptr<time::SyncManager> syncManager = time::NewSyncManager();
  std::shared_ptr<time::Time> clock = time::NewSyncTime(syncManager);
  std::shared_ptr<RecordingActioner> actioner = std::make_shared<RecordingActioner>();
  std::shared_ptr<C> c;
};

// ---------------------------------------------------------------------------
// Definitions

TEST(SchedulerDefinitions, BadJobsFailWithTheirTexts) {
  auto builder = types::NewTarvoURIBuilder({.Project = "p-alpha", .Callsign = "rover7"});
  struct Case {
    json extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"action", {{"type", "reboot"}, {"uri", "rover7.p-alpha/a/b"}}}}, "unknown job type 'reboot'"},
      {{{"action", {{"type", "Service"}, {"uri", "rover7.p-alpha/a/b"}}}}, "unknown job type 'Service'"},
      {{{"schedule", "0 0 * *"}},
       "invalid schedule for job '0 0 * *': expected exactly 5 fields, found 4: [0 0 * *]"},
      {{{"schedule", "TZ=Mars/Olympus 0 0 * * *"}},
       "invalid schedule for job 'TZ=Mars/Olympus 0 0 * * *': provided bad location Mars/Olympus: unknown time zone "
       "Mars/Olympus"},
      {{{"schedule", "TZ=../../etc/shadow 0 0 * * *"}},
       "invalid schedule for job 'TZ=../../etc/shadow 0 0 * * *': provided bad location ../../etc/shadow: invalid "
       "location name"},
      {{{"jitter", "10 minutes"}}, "invalid jitter specification for job '10 minutes': "},
      {{{"action", {{"type", "service"}, {"uri", "rover7.p-alpha/a/b"}, {"request", "not base64!"}}}},
       "unable to decode action request: "},
      // Disabled jobs are validated too.
      {{{"enabled", false}, {"schedule", "@Daily"}}, "invalid schedule for job '@Daily': unrecognized descriptor: @Daily"},
  };
  for (const auto& c : cases) {
    json job = Job("a", "service", "ok", "@every 1s");
    for (const auto& [k, v] : c.extra.items()) job[k] = v;
    auto defs = createJobDefinitions(json{{"a", job}}, *builder, logging::Nop());
    ASSERT_FALSE(defs) << c.want;
    EXPECT_TRUE(defs.error().what().starts_with(c.want)) << defs.error().what();
  }
  auto bad_uri = createJobDefinitions(json{{"a", Job("a", "service", "ok", "@every 1s", {{"action", {{"type", "service"}, {"uri", "rover7.p-alpha"}}}})}},
                                      *builder, logging::Nop());
  ASSERT_FALSE(bad_uri);
  EXPECT_TRUE(bad_uri.error().what().starts_with("invalid uri for job 'rover7.p-alpha': ")) << bad_uri.error().what();
}

TEST(SchedulerDefinitions, ValidJobsAndTheSameNameTwice) {
  auto builder = types::NewTarvoURIBuilder({.Project = "p-alpha", .Callsign = "rover7"});
  const json jobs = {{"x", Job("same", "command", "ok", "0 * * * *", {{"jitter", "-5m"}})},
                     {"y", Job("same", "control", "ok", "@hourly")},
                     {"z", Job("off", "service", "ok", "@daily", {{"enabled", false}})}};
  auto defs = createJobDefinitions(jobs, *builder, logging::Nop());
  ASSERT_TRUE(defs) << defs.error().what();
  ASSERT_EQ(defs->size(), 2U);
  const auto& same = defs->at("same");
  EXPECT_TRUE(same->jobType == types::ActionTypeCommand || same->jobType == types::ActionTypeControl);
  EXPECT_EQ(same->request, R"({"force":"yes"})");
  EXPECT_EQ(same->meta.at("k"), "v");
  EXPECT_EQ(same->uri.Path.Component, "target");
  EXPECT_FALSE(defs->at("off")->enabled);
  EXPECT_EQ(same->entryID, 0);
  EXPECT_FALSE(same->lastStatus.load());
}

TEST(SchedulerTopics, UnixNanoOfTheZeroInstant) {
  EXPECT_EQ(UnixNano(cron::kZeroTime), kZeroInstant);
  EXPECT_EQ(UnixNano(cron::TimePoint(1s)), 1000000000);
  EXPECT_EQ(UnixNano(cron::TimePoint(-1s)), -1000000000);
}

// ---------------------------------------------------------------------------
// Run once

TEST(SchedulerRunOnce, AnActivationDuringTheFirstRunDoesNotRunItAgain) {
  ScopedManualClock manual;
  cron::Cron cron({cron::WithTimeCallback([] { return time::Now(); })});
  testing::Gate gate;
  gate.Close();
  std::atomic<int> runs{0};
  auto def = std::make_shared<jobDefinition>();
  def->name = "once";
  auto body = std::make_shared<cron::FuncJob>([&] {
    runs++;
    gate.Pass();
  });
  auto job = cron::DelayIfStillRunning(cron::DiscardLogger())(runOnceJob(cron, def, logging::Nop())(body));
  def->entryID = cron.Schedule(std::make_shared<cron::ConstantDelaySchedule>(1s), job);
  cron.Start();
  manual.Advance(1s);
  ASSERT_TRUE(testing::Eventually([&] { return runs.load() == 1; }));
  manual.Advance(1s);  // the second activation waits for the first run
  manual.Advance(1s);  // and a third
  gate.Open();
  cron.Stop().wait();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(cron.Entry(def->entryID).Valid());
}

// ---------------------------------------------------------------------------
// The component

TEST_F(SchedulerTest, PublishesTimesAndStatusesOfItsJobs) {
  Start(Jobs({Job("ok", "service", "ok", "@every 10s"), Job("bad", "service", "fail", "@every 10s"),
              Job("never", "service", "ok", "0 0 30 2 *"), Job("off", "service", "ok", "@every 1s", {{"enabled", false}})}));
  // "/nextTime" is defined by the update; "/status" only by the first run.
  for (const char* topic : {"ok/nextTime", "bad/nextTime", "never/nextTime"}) {
    EXPECT_TRUE(c->Subscribe(topic).has_value()) << topic;
  }
  auto refused = c->Subscribe("ok/status");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "cant subscribe, no such source ok/status");
  EXPECT_FALSE(c->Subscribe("off/nextTime"));

  manual.Advance(1s);  // a status tick
  ASSERT_TRUE(WaitPublished("never/nextTime", 1));
  EXPECT_EQ(Published("never/nextTime")[0], json(kZeroInstant));
  const auto next = Published("ok/nextTime").at(0).get<std::int64_t>();
  EXPECT_GT(next, UnixNano(time::Now()));
  EXPECT_LE(next, UnixNano(time::Now() + 10s));

  manual.Advance(9s);  // the first runs
  ASSERT_TRUE(actioner->WaitFor("ok", 1));
  ASSERT_TRUE(actioner->WaitFor("fail", 1));
  const auto first = actioner->All().at(0);
  EXPECT_EQ(first.Type, types::ActionTypeService);
  EXPECT_EQ(first.Request, R"({"force":"yes"})");
  EXPECT_EQ(first.Meta.at("k"), "v");
  ASSERT_TRUE(testing::Eventually([&] {
    return c->Subscribe("ok/status").has_value() && c->Subscribe("bad/status").has_value();
  }));
  for (const char* topic : {"ok/prevTime", "ok/prevStatus", "bad/prevStatus"}) {
    ASSERT_TRUE(c->Subscribe(topic).has_value()) << topic;
  }
  manual.Advance(1s);
  ASSERT_TRUE(WaitPublished("bad/prevStatus", 1));
  EXPECT_EQ(Published("ok/prevStatus").back(), json(true));
  EXPECT_EQ(Published("bad/prevStatus").back(), json(false));
  EXPECT_EQ(Published("ok/prevTime").back().get<std::int64_t>(), next);

  manual.Advance(9s);  // the second runs, now observed
  ASSERT_TRUE(WaitPublished("ok/status", 1));
  ASSERT_TRUE(WaitPublished("bad/status", 1));
  EXPECT_EQ(Published("ok/status").back(), json(true));
  EXPECT_EQ(Published("bad/status").back(), json(false));
  EXPECT_EQ(actioner->Count("ok"), 2U);
}

TEST_F(SchedulerTest, AnUpdateCancelsTheRunningActionsAndWithdrawsDisabledJobs) {
  Start(Jobs({Job("hold", "control", "hold", "@every 5s"), Job("keep", "service", "ok", "@every 5s")}));
  manual.Advance(5s);
  ASSERT_TRUE(actioner->WaitFor("hold", 1));
  ASSERT_TRUE(testing::Eventually([&] { return c->GetSourceDefinition("keep/status") != nullptr; }));
  EXPECT_NE(c->GetSourceDefinition("hold/nextTime"), nullptr);

  // The push returns once the held action has seen its cancellation and
  // returned.
  manager->Push(Jobs({Job("hold", "control", "hold", "@every 5s", {{"enabled", false}}),
                      Job("keep", "service", "ok", "@every 5s")}));
  EXPECT_EQ(actioner->cancelled.load(), 1);
  for (const char* suffix : {kNextTime, kPrevTime, kPrevStatus, kStatus}) {
    EXPECT_EQ(c->GetSourceDefinition(std::string("hold") + suffix), nullptr) << suffix;
  }
  EXPECT_NE(c->GetSourceDefinition("keep/nextTime"), nullptr);
  const auto entries = c->Entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_TRUE(cron::IsZero(entries[0].Prev));  // a new generation starts afresh

  manual.Advance(5s);
  ASSERT_TRUE(actioner->WaitFor("ok", 2));
  EXPECT_EQ(actioner->Count("hold"), 1U);
}

TEST_F(SchedulerTest, ABadUpdateLeavesTheCronStoppedUntilAGoodOne) {
  Start(Jobs({Job("a", "service", "ok", "@every 5s")}));
  manager->Push(Jobs({Job("a", "service", "ok", "@every 5s"), Job("b", "service", "ok", "every 5s")}));
  EXPECT_FALSE(env.LinesWith("error updating scheduler config").empty());
  EXPECT_FALSE(env.LinesWith("error adding job definitions").empty());
  manual.Advance(20s);
  EXPECT_EQ(actioner->Count("ok"), 0U);  // stopped: nothing runs

  // The next good update removes what the last good one made.
  manager->Push(Jobs({Job("b", "service", "ok", "@every 5s")}));
  EXPECT_EQ(c->GetSourceDefinition("a/nextTime"), nullptr);
  EXPECT_NE(c->GetSourceDefinition("b/nextTime"), nullptr);
  EXPECT_EQ(c->Entries().size(), 1U);
  manual.Advance(5s);
  ASSERT_TRUE(actioner->WaitFor("ok", 1));
}

TEST_F(SchedulerTest, CommandJobsNeedAnObjectOfStrings) {
  Start(Jobs({Job("empty", "command", "ok", "@every 5s", {{"action", {{"type", "command"}, {"uri", "rover7.p-alpha/x/ok"}, {"request", ""}}}}),
              Job("number", "command", "ok", "@every 5s",
                  {{"action", {{"type", "command"}, {"uri", "rover7.p-alpha/x/ok"},
                               {"request", strings::Base64Encode(R"({"n":1})")}}}}),
              Job("good", "command", "ok", "@every 5s")}));
  manual.Advance(5s);
  ASSERT_TRUE(actioner->WaitFor("ok", 1));
  ASSERT_TRUE(testing::Eventually([&] {
    return c->GetSourceDefinition("empty/status") && c->GetSourceDefinition("number/status") &&
           c->GetSourceDefinition("good/status");
  }));
  for (const char* topic : {"empty/status", "number/status", "good/status"}) {
    ASSERT_TRUE(c->Subscribe(topic).has_value());
  }
  manual.Advance(5s);
  ASSERT_TRUE(WaitPublished("empty/status", 1));
  ASSERT_TRUE(WaitPublished("number/status", 1));
  ASSERT_TRUE(WaitPublished("good/status", 1));
  EXPECT_EQ(Published("empty/status").back(), json(false));
  EXPECT_EQ(Published("number/status").back(), json(false));
  EXPECT_EQ(Published("good/status").back(), json(true));
  EXPECT_EQ(actioner->Count("ok"), 2U);  // only the good one reached the executor
}

TEST_F(SchedulerTest, ATimeSyncCheckReArmsTheCronAgainstTheCorrectedClock) {
  Start(Jobs({Job("hourly", "service", "ok", "0 * * * *")}));
  const auto next = c->Entries().at(0).Next;
  manual.JumpWallClock(3h);
  syncManager->TriggerOnSyncCallbacks();
  ASSERT_TRUE(actioner->WaitFor("ok", 1));
  ASSERT_TRUE(testing::Eventually([&] { return c->Entries().at(0).Prev == next; }));
  EXPECT_GT(c->Entries().at(0).Next, time::Now());
  EXPECT_EQ(actioner->Count("ok"), 1U);
}

TEST_F(SchedulerTest, ANonRepeatingJobRunsOnceAndLeavesTheSchedule) {
  Start(Jobs({Job("once", "service", "gate", "@every 1s", {{"repeating", false}})}));
  actioner->gate.Close();
  manual.Advance(1s);
  ASSERT_TRUE(actioner->WaitFor("gate", 1));
  manual.Advance(1s);  // comes while the first run still goes
  manual.Advance(1s);
  actioner->gate.Open();
  ASSERT_TRUE(testing::Eventually([&] { return c->Entries().empty(); }));
  manual.Advance(5s);
  ASSERT_TRUE(c->Stop().has_value());
  EXPECT_EQ(actioner->Count("gate"), 1U);
}

// A job whose target never answers: at most kMaxOverlappingRuns of its runs
// go at once, each holding a thread, the others are skipped and counted, and
// every run's action ends at its deadline.
TEST_F(SchedulerTest, OverlappingRunsAreBoundedAndEveryActionHasADeadline) {
  constexpr const char* kSkipped = "skipped a job run while its earlier runs still go";
  Start(Jobs({Job("hold", "service", "hold", "@every 1s")}));
  const auto baseline = testing::ProcessResources::Now();
  constexpr std::size_t kDue = kMaxOverlappingRuns + 6;
  for (std::size_t i = 1; i <= kDue; ++i) {
    manual.Advance(1s);
    ASSERT_TRUE(testing::Eventually(
        [&] { return actioner->Count("hold") + env.LinesWith(kSkipped).size() == i; }))
        << "run " << i;
  }
  EXPECT_EQ(actioner->Count("hold"), kMaxOverlappingRuns);
  const auto skips = env.LinesWith(kSkipped);
  ASSERT_EQ(skips.size(), kDue - kMaxOverlappingRuns);
  EXPECT_EQ(skips.back().value("skipped", 0U), kDue - kMaxOverlappingRuns);
  EXPECT_EQ(skips.back().value("name", ""), "hold");
  EXPECT_TRUE(testing::Eventually(
      [&] { return testing::ProcessResources::Now().threads <= baseline.threads + kMaxOverlappingRuns + 1; }))
      << testing::ProcessResources::Now().thread_names;
  EXPECT_EQ(actioner->cancelled.load(), 0);

  // The first runs' deadlines pass: their actions are cancelled while the
  // job's generation still goes, and runs are performed again.
  manual.Advance(kActionTimeout);
  EXPECT_TRUE(testing::Eventually([&] { return actioner->cancelled.load() >= static_cast<int>(kMaxOverlappingRuns); }));
  manual.Advance(1s);
  EXPECT_TRUE(testing::Eventually([&] { return actioner->Count("hold") > kMaxOverlappingRuns; }));
}

TEST_F(SchedulerTest, AnIdleSchedulerHoldsNoThreadAndAStopGivesBackEveryJobTask) {
  // Overlapping runs whose actions hold until their generation ends.
  const json items = Jobs({Job("hold", "control", "hold", "@every 1s"), Job("later", "service", "ok", "@daily")});
  std::size_t held = 0;
  auto round = [&] {
    Start(items);
    manual.Advance(3s);
    held += 3;
    ASSERT_TRUE(actioner->WaitFor("hold", held));
    ASSERT_TRUE(c->Stop().has_value());  // cancels the three and waits for them
  };
  round();  // the first round makes the process-wide threads (timers, reaper)
  const auto baseline = testing::ProcessResources::Now();
  for (int i = 0; i < 3; ++i) {
    round();
  }
  EXPECT_TRUE(testing::BackToBaseline(baseline, 10s, {.threads = 0, .fds = 2}));
  EXPECT_EQ(actioner->cancelled.load(), static_cast<int>(held));

  // Started with nothing due: the cron waits on the process's timer, no
  // thread of its own.
  Start(items);
  EXPECT_TRUE(testing::BackToBaseline(baseline, 10s, {.threads = 0, .fds = 2}));
}

TEST_F(SchedulerTest, LifecycleAndSubscriptionRules) {
  auto not_started = c->Subscribe("a/nextTime");
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().what(), "can't subscribe; component not started: scheduler");
  auto stop = c->Stop();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().what(), "attempted to stop component which is not started");
  Start(Jobs({Job("a", "service", "ok", "@every 5s")}));
  EXPECT_EQ(manager->asked, std::vector<std::string>{kGroup});
  EXPECT_TRUE(c->Subscribe("a/nextTime?int=1s").has_value());
  ASSERT_TRUE(c->Stop().has_value());
  EXPECT_EQ(c->GetSourceDefinition("a/nextTime"), nullptr);
  EXPECT_TRUE(c->GetSubscribers().empty());
  manual.Advance(10s);
  EXPECT_EQ(actioner->Count("ok"), 0U);
}

}  // namespace
}  // namespace tarvo::kinds::scheduler
