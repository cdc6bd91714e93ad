// The scheduler in the whole agent: jobs pushed in "schedules" on the
// configuration stream's path, run against a component of the robot (its
// services and control topic) and a command of "commands-v2" through the
// command executor, and their topics seen by the platform double through the
// telemetry sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/strings/strings.h"
#include "internal/components/int/scheduler/component.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"

namespace tarvo::kinds::scheduler {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;

constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";

// The robot's target: services "record" (answers at once), "refuse" (fails)
// and "slow" (2.5 s), and the control topic "poke"; it records what each
// receives and the most "slow" calls it saw at once.
class Target final : public types::Component,
                     public embedded_types::DefaultSourcer,
                     public embedded_types::DefaultControllable {
 public:
  ~Target() override { StopCalls(); }
  Status Run(const Context& ctx) override {
    BootstrapCallableServiceDefinitions();
    BootstrapSourcerServiceDefinitions();
    for (const char* name : {"record", "refuse", "slow"}) {
      auto definition = std::make_shared<types::CallableDefinition>();
      definition->Schema = {R"({"type":"string"})", R"({"type":"string"})"};
      const std::string service = name;
      AddCallableDefinition(name, types::CallableImp{definition, [this, service](const Context& call, auto request,
                                                                                 types::CallableResponseQueue out) {
                              Record(service + " " + request->Payload());
                              if (service == "slow") {
                                Slow(request->Payload(), +1);
                                (void)call.wait_for(2500ms);
                                Slow(request->Payload(), -1);
                              }
                              types::CallableResponse answer;
                              answer.Status = service == "refuse" ? types::CallableStatusFailed
                                                                  : types::CallableStatusSuccess;
                              answer.TxID = request->TxID();
                              (void)out->send(call, std::move(answer));
                              out->close();
                            }});
    }
    SetControlHandler("poke", [this](std::shared_ptr<types::ControlMessage> m) {
      Record("poke " + m->Payload());
      return embedded_types::ControllableResult{
          std::make_shared<types::ControlAck>(types::ControlAck{"", "poked", true, "final"}), std::nullopt};
    });
    ctx.wait();
    return Ok();
  }
  Status Subscribe(const std::string& source) override {
    AddSubscriber(source);
    return Ok();
  }
  void Unsubscribe(const std::string& source) override { RemoveSubscriber(source); }

  void Record(std::string what) {
    const core::MutexLock lock(mu_);
    received_.push_back(std::move(what));
  }
  std::size_t Count(const std::string& what) {
    const core::MutexLock lock(mu_);
    return static_cast<std::size_t>(std::count(received_.begin(), received_.end(), what));
  }
  // The most "slow" calls with the payload that were under way at once.
  int MaxSlow(const std::string& payload) {
    const core::MutexLock lock(mu_);
    return maxSlow_[payload];
  }

 private:
  void Slow(const std::string& payload, int step) {
    const core::MutexLock lock(mu_);
    const int now = slowActive_[payload] += step;
    maxSlow_[payload] = std::max(maxSlow_[payload], now);
  }

  core::Mutex mu_;
  std::vector<std::string> received_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, int> slowActive_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, int> maxSlow_ TARVO_GUARDED_BY(mu_);
};

core::Mutex target_mu;
std::weak_ptr<Target> the_target TARVO_GUARDED_BY(target_mu);

factory::DefinitionPtr TargetDefinition() {
  return factory::BaseDefinition("target", [](const Context&) -> Result<factory::ComponentPtr> {
    auto target = std::make_shared<Target>();
    const core::MutexLock lock(target_mu);
    the_target = target;
    return target;
  });
}

std::shared_ptr<Target> TheTarget() {
  const core::MutexLock lock(target_mu);
  return the_target.lock();
}

std::string Local(const std::string& path) {
  return std::string(AgentHarness::kCallsign) + "." + AgentHarness::kProject + "/" + path;
}

json PlatformJob(const std::string& name, const std::string& type, const std::string& path, const std::string& request,
         json extra = json::object()) {
  json job = {{"action", {{"type", type}, {"uri", Local(path)}, {"request", strings::Base64Encode(request)}}},
              {"enabled", true},
              {"skippable", false},
              {"repeating", true},
              {"jobId", "id-" + name},
              {"name", name},
              {"schedule", "@every 1s"}};
  job.update(extra);
  return job;
}

class SchedulerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start({.kinds = {TargetDefinition()}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "target"}, {"enabled", true}},
                                    {{"id", "scheduler"}, {"enabled", true}},
                                    {{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}}})
                    .has_value());
    for (const char* key : {"scheduler:scheduler", "target:target", "telemetry-sender:telemetry-sender",
                            "command-executor:command-executor"}) {
      ASSERT_TRUE(agent_->WaitForState(key, "running")) << key;
    }
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }

  bool Defined(const std::string& topic) { return agent_->SourceDefinitions("scheduler").count(topic) > 0; }

  // Subscribes the platform to the topics once the scheduler defines them.
  void Watch(const std::vector<std::string>& topics) {
    std::vector<std::string> sources;
    for (const auto& topic : topics) {
      ASSERT_TRUE(Eventually([&] { return Defined(topic); }, kTestWait)) << topic;
      sources.push_back("/scheduler/" + topic + "?dqp=FIFO&ttl=1m");
    }
    ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", sources).has_value());
  }

  std::vector<json> Values(const std::string& topic) {
    std::vector<json> out;
    for (const auto& m : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kStream)) {
      if (m.source().substr(0, m.source().find('?')) == "/scheduler/" + topic) {
        out.push_back(json::parse(m.payload()));
      }
    }
    return out;
  }

  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SchedulerEndToEnd, ServiceControlAndCommandJobsRunAndThePlatformSeesTheirTopics) {
  ASSERT_TRUE(agent_
                  ->PushGroup("commands-v2",
                              {{"reboot",
                                {{"id", "reboot"},
                                 {"schemaVersion", 1},
                                 {"type", "callService"},
                                 {"settings", {{"target", "/target/record"},
                                               {"payloadTemplate", "`force=${$params.force}`"}}},
                                 {"parameters", {{"force", {{"type", "string"}}}}}}}},
                              "1")
                  .has_value());
  ASSERT_TRUE(agent_
                  ->PushGroup(kGroup,
                              {{"jobs",
                                {{"a", PlatformJob("svc", "service", "target/record", "hello")},
                                 {"b", PlatformJob("bad", "service", "target/refuse", "x")},
                                 {"c", PlatformJob("ctl", "control", "target/poke", "left")},
                                 {"d", PlatformJob("cmd", "command", "command-executor/reboot", R"({"force":"yes"})")}}}},
                              "1")
                  .has_value());
  Watch({"svc/nextTime"});
  auto target = TheTarget();
  ASSERT_TRUE(Eventually([&] {
    return target->Count("record hello") >= 1 && target->Count("poke left") >= 1 &&
           target->Count("record force=yes") >= 1 && target->Count("refuse x") >= 1;
  }, kTestWait));
  Watch({"svc/status", "bad/status", "ctl/status", "cmd/status", "svc/prevTime", "svc/prevStatus"});

  // "/nextTime" every second, each a later activation; "/status" after runs.
  ASSERT_TRUE(Eventually([&] {
    return Values("svc/nextTime").size() >= 3 && !Values("svc/status").empty() && !Values("bad/status").empty() &&
           !Values("ctl/status").empty() && !Values("cmd/status").empty() && !Values("svc/prevTime").empty() &&
           !Values("svc/prevStatus").empty();
  }, kTestWait));
  const auto next = Values("svc/nextTime");
  for (std::size_t i = 1; i < next.size(); ++i) {
    EXPECT_GE(next[i].get<std::int64_t>(), next[i - 1].get<std::int64_t>());
  }
  EXPECT_EQ(Values("svc/status").back(), json(true));
  EXPECT_EQ(Values("ctl/status").back(), json(true));
  EXPECT_EQ(Values("cmd/status").back(), json(true));
  EXPECT_EQ(Values("bad/status").back(), json(false));
  EXPECT_EQ(Values("svc/prevStatus").back(), json(true));

  // Disabling a job withdraws its four topics at the next update.
  ASSERT_TRUE(agent_
                  ->PushGroup(kGroup,
                              {{"jobs",
                                {{"a", PlatformJob("svc", "service", "target/record", "hello", {{"enabled", false}})},
                                 {"c", PlatformJob("ctl", "control", "target/poke", "left")}}}},
                              "2")
                  .has_value());
  ASSERT_TRUE(Eventually([&] {
    return !Defined("svc/nextTime") && !Defined("svc/prevTime") && !Defined("svc/prevStatus") &&
           !Defined("svc/status") && !Defined("bad/nextTime");
  }, kTestWait));
  EXPECT_TRUE(Defined("ctl/nextTime"));
}

TEST_F(SchedulerEndToEnd, SkippableJobsSkipOthersOverlapAndRunOnceJobsRunOnce) {
  ASSERT_TRUE(agent_
                  ->PushGroup(kGroup,
                              {{"jobs",
                                {{"s", PlatformJob("skip", "service", "target/slow", "skip", {{"skippable", true}})},
                                 {"o", PlatformJob("overlap", "service", "target/slow", "overlap")},
                                 {"r", PlatformJob("once", "service", "target/record", "once", {{"repeating", false}})}}}},
                              "1")
                  .has_value());
  auto target = TheTarget();
  // The skippable job's 2.5 s runs never overlap and the activations that
  // come during one are skipped; the other job's runs overlap.
  ASSERT_TRUE(Eventually([&] { return target->Count("slow overlap") >= 4; }, kTestWait));
  EXPECT_TRUE(agent_->WaitForLogged({"skip"}));
  EXPECT_GE(target->Count("slow skip"), 1U);
  EXPECT_EQ(target->MaxSlow("skip"), 1);
  EXPECT_GE(target->MaxSlow("overlap"), 2);
  // Four seconds and more of activations: the run-once job ran once.
  EXPECT_EQ(target->Count("record once"), 1U);
}

TEST_F(SchedulerEndToEnd, OnTheTestClockTheTopicsCarryTheActivationsAndFollowTheTicks) {
  // From here the agent clock, the cron's timers and its status ticks are
  // the test's; the clock stands still between its steps.
  ScopedManualClock clock;
  const auto start = std::chrono::floor<std::chrono::seconds>(time::Now());
  ASSERT_TRUE(agent_
                  ->PushGroup(kGroup,
                              {{"jobs",
                                {{"m", PlatformJob("every", "service", "target/record", "tick",
                                                   {{"schedule", "@every 30s"}})},
                                 {"n", PlatformJob("never", "service", "target/record", "never",
                                                   {{"schedule", "0 0 30 2 *"}})}}}},
                              "1")
                  .has_value());
  const std::int64_t first = UnixNano(start + 30s);
  Watch({"every/nextTime", "never/nextTime"});
  // A step of one second at a time, until the platform's subscription is
  // live and a value arrives (bounded well inside the 30 s).
  // At most ten status passes (the next activation is further off); what a
  // pass published may still be on its way to the platform after the last.
  auto step_until = [&](const std::function<bool()>& arrived) {
    for (int i = 0; i < 10; ++i) {
      clock.Advance(1s);
      if (Eventually(arrived, 1s)) return true;
    }
    return Eventually(arrived, kTestWait);
  };
  ASSERT_TRUE(step_until([&] { return !Values("every/nextTime").empty() && !Values("never/nextTime").empty(); }));
  // Each further second publishes again.
  for (int i = 0; i < 3; ++i) {
    const std::size_t seen = Values("every/nextTime").size();
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return Values("every/nextTime").size() > seen; }, kTestWait)) << i;
  }
  EXPECT_EQ(Values("every/nextTime").back(), json(first));
  EXPECT_EQ(Values("never/nextTime").back(), json(-6795364578871345152));

  // The activation: the job runs once; then "/prevTime" is that instant
  // and "/nextTime" 30 s later.
  auto target = TheTarget();
  EXPECT_EQ(target->Count("record tick"), 0U);
  clock.Advance(std::chrono::duration_cast<std::chrono::nanoseconds>((start + 30s) - time::Now()));
  ASSERT_TRUE(Eventually([&] { return target->Count("record tick") == 1; }, kTestWait));
  clock.Advance(1s);  // the next status pass defines "/prevTime"
  Watch({"every/prevTime"});
  ASSERT_TRUE(step_until([&] { return !Values("every/prevTime").empty(); }));
  EXPECT_EQ(Values("every/prevTime").back(), json(first));
  // The same pass sent the new "/nextTime", which reaches the platform on
  // its own time.
  const json next = first + std::int64_t{30} * 1000000000;
  EXPECT_TRUE(Eventually([&] { return Values("every/nextTime").back() == next; }, kTestWait))
      << Values("every/nextTime").back();
  EXPECT_EQ(target->Count("record tick"), 1U);
  EXPECT_EQ(target->Count("record never"), 0U);
}

}  // namespace
}  // namespace tarvo::kinds::scheduler
