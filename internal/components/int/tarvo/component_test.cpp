#include "internal/components/int/tarvo/component.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/call_carrier.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/scheduler.h"
#include "corelib/core/task.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/instrumentation/hub.h"
#include "internal/shared/agent-status/self_reset.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/shared/tenant-logger/tenant_logger.h"
#include "testing/support/refused_threads.h"

namespace tarvo::kinds::tarvo {
namespace {

using namespace std::chrono_literals;
using embedded_types::testutil::CallOnce;
using embedded_types::testutil::ComponentContext;
using embedded_types::testutil::RecordingRouter;
using nlohmann::json;
using ::tarvo::testing::Eventually;

// Lines on standard error, for the tests that end the process.
// Set once the quit task has announced its exit: its delay starts next.
std::atomic<bool> quit_announced{false};

class StderrOutput final : public logging::Output {
 public:
  void write(std::string_view line) override {
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    if (line.find("the agent will exit in") != std::string_view::npos) {
      quit_announced = true;
    }
  }
};

// A host whose version can be made to block.
// Set once a version call waits on its gate: the publication is stuck.
std::atomic<bool> version_stuck{false};

class Host final : public types::Host {
 public:
  class Ver final : public types::HostVersion {
   public:
    explicit Ver(std::latch* gate) : gate_(gate) {}
    std::string Build() const override { return "b7"; }
    std::string Release() const override { return "stable"; }
    std::string String() const override { return "1.2.3"; }
    std::string Version() const override {
      if (gate_ != nullptr) {
        version_stuck = true;
        gate_->wait();
      }
      return "1.2.3";
    }

   private:
    std::latch* gate_;
  };
  explicit Host(std::latch* gate = nullptr) : gate_(gate) {}
  std::shared_ptr<types::HostVersion> Version() const override { return std::make_shared<Ver>(gate_); }

 private:
  std::latch* gate_;
};

class FakeGrpc final : public networker::GRPCNetworker {
 public:
  std::shared_ptr<types::ComponentName> ComponentName() override {
    return types::NewComponentName("control-sender", "robots");
  }
  networker::GRPCStats GRPCStats(time::TimePoint) override { return {}; }
};

class FakeNet final : public networker::Networker {
 public:
  FakeNet(std::string kind, std::string name, std::uint64_t sent, std::uint64_t received)
      : name_(types::NewComponentName(std::move(kind), std::move(name))), sent_(sent), received_(received) {}
  std::shared_ptr<types::ComponentName> ComponentName() override { return name_; }
  networker::NetworkerStats Stats(time::TimePoint) override {
    return {.Sent = {.Total = sent_, .Rate = sent_ / 10}, .Received = {.Total = received_, .Rate = received_ / 10}};
  }

 private:
  std::shared_ptr<types::ComponentName> name_;
  std::uint64_t sent_;
  std::uint64_t received_;
};

// A resetter that records its calls; the first one waits until opened.
class GatedResetter final : public types::Resetter {
 public:
  Status ResetComponent(const std::string& instance_name) override {
    core::UniqueLock lock(mu_);
    calls_.push_back(instance_name);
    lock.Wait(cv_, [&]() TARVO_REQUIRES(mu_) { return open_ || calls_.size() > 1; });
    return Ok();
  }
  void Open() {
    const core::MutexLock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    const core::MutexLock lock(mu_);
    return calls_;
  }

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  bool open_ TARVO_GUARDED_BY(mu_) = false;
  std::vector<std::string> calls_ TARVO_GUARDED_BY(mu_);
};

class TarvoComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry::Register(env_.ctx, router_);
    registry::Register(env_.ctx, tenant_logger::NewTenantLogger("rover7", "p-alpha"));
    registry::Register(env_.ctx, std::static_pointer_cast<types::Host>(std::make_shared<Host>(gate_)));
    registry::Register(env_.ctx, std::shared_ptr<instrumentation::Instrumentation>(instrumentation::New(env_.ctx)));
    c_ = std::make_shared<C>();
    embedded_types::InitEmbeddedTypes(*c_, env_.ctx);
    c_->SetLog(logging::Nop().with_output(env_.lines).with_level(logging::Severity::kTrace));
  }
  void TearDown() override {
    if (c_->State() == types::v1::ComponentStarted || c_->State() == types::v1::ComponentStarting) {
      (void)c_->Stop();
    }
    embedded_types::StopEmbeddedTypes(*c_);
  }

  Status Configure(json settings = json::object()) {
    types::v1::ComponentConfig config;
    config.ID = kKind;
    config.Settings = std::make_shared<const json>(std::move(settings));
    return c_->SetConfig(config);
  }
  void StartRunning(json settings = json::object()) {
    ASSERT_TRUE(Configure(std::move(settings)).has_value());
    ASSERT_TRUE(c_->Start(env_.ctx).has_value());
    // Started, and the last of its definitions made.
    ASSERT_TRUE(Eventually([&] {
      return c_->State() == types::v1::ComponentStarted &&
             c_->GetSourceDefinition("agent/network/bandwidthSummary") != nullptr;
    }));
  }
  // The messages routed so far to the topic.
  std::vector<types::TelemetryMessagePtr> Sent(const std::string& topic) {
    std::vector<types::TelemetryMessagePtr> found;
    for (const auto& message : router_->Messages()) {
      for (const auto& endpoint : message->Endpoints()) {
        if (endpoint == "/camera1/" + topic || endpoint.starts_with("/camera1/" + topic + "?")) {
          found.push_back(message);
          break;
        }
      }
    }
    return found;
  }
  static json Payload(const types::TelemetryMessagePtr& message) {
    return json::parse(*message->Payload()->Bytes(types::JSONPayloadCodec));
  }

  std::latch* gate_ = nullptr;
  ComponentContext env_{"tarvo", "camera1"};
  std::shared_ptr<RecordingRouter> router_ = std::make_shared<RecordingRouter>();
  std::shared_ptr<C> c_;
};

// The bounds of a period, after truncation: 1 ms to 9.2e12 ms.
TEST(TarvoSettings, PeriodsAreTakenBetweenOneMillisecondAndTheirLimit) {
  struct Case {
    json value;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases = {
      {1, 1ms},
      {1.0, 1ms},
      {0.999, 1s},
      {9.2e12, std::chrono::milliseconds(9'200'000'000'000)},
      {9.2e12 + 0.5, std::chrono::milliseconds(9'200'000'000'000)},
      {9.2e12 + 1, 1s},
      {1e300, 1s},
      {nullptr, 1s},
      {true, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(ReadSettings({{"logPeriod", c.value}}, logging::Nop()).logPeriod, c.want);
  }
}

TEST(TarvoSettings, PeriodsAndFilterParametersFallBackToTheirDefaults) {
  struct Case {
    json settings;
    std::chrono::nanoseconds heartbeat;
    std::chrono::nanoseconds stack;
  };
  const std::vector<Case> cases = {
      {json::object(), 1s, 5s},
      {{{"heartbeatPeriod", "500"}}, 1s, 5s},
      {{{"heartbeatPeriod", 1500.9}, {"stackTracePeriod", 250}}, 1500ms, 250ms},
      {{{"heartbeatPeriod", 0.5}, {"stackTracePeriod", -3}}, 1s, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    const auto s = ReadSettings(c.settings, logging::Nop());
    EXPECT_EQ(s.heartbeatPeriod, c.heartbeat);
    EXPECT_EQ(s.stackTracePeriod, c.stack);
    EXPECT_EQ(s.diagnosticsPeriod, 1s);
    EXPECT_EQ(s.logPeriod, 1s);
    EXPECT_FALSE(s.filter.has_value());
  }

  auto out = std::make_shared<logging::MemoryOutput>();
  const auto log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  EXPECT_FALSE(ReadSettings({{"timeSyncFilterParams", {{"numerators", {1, "2"}}}}}, log).filter.has_value());
  EXPECT_EQ(out->count("failed to set timeSyncFilterParams numerators, using default values"), 1u);
  EXPECT_EQ(out->count("numerators should be integers"), 1u);

  const auto sampled = ReadSettings({{"timeSyncFilterParams", {{"sampleSize", 10}}}}, log).filter;
  ASSERT_TRUE(sampled.has_value());
  EXPECT_EQ(sampled->Stage1.SampleSize, 10);
  EXPECT_EQ(sampled->Stage1.MaxSyncRetries, 0);
  EXPECT_EQ(sampled->Stage2.Numerators, (std::vector<std::int64_t>{3, 3, 3, 3}));
  EXPECT_EQ(sampled->Stage2.Divider, 1000);

  EXPECT_FALSE(ReadSettings({{"timeSyncFilterParams", {{"divider", 0.5}}}}, log).filter.has_value());
  EXPECT_EQ(out->count("timeSyncFilterParams divider is zero, using default value"), 1u);
  const auto numbered = ReadSettings({{"timeSyncFilterParams", {{"numerators", {1.7, 2}}, {"divider", 7}}}}, log);
  ASSERT_TRUE(numbered.filter.has_value());
  EXPECT_EQ(numbered.filter->Stage2.Numerators, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(numbered.filter->Stage2.Divider, 7);
}

// Which debug line a refused filter value gives depends on the kind of value
// given; numbers that do not fit a 64-bit integer are refused like others.
TEST(TarvoSettings, EachRefusedFilterValueGivesTheLineOfItsKind) {
  constexpr const char* kNumeratorsMissing = "timeSyncFilterParams numerators not found, using default values";
  constexpr const char* kNumeratorsBad = "failed to set timeSyncFilterParams numerators, using default values";
  constexpr const char* kDividerMissing = "timeSyncFilterParams divider not found, using default value";
  constexpr const char* kDividerZero = "timeSyncFilterParams divider is zero, using default value";
  struct Case {
    json params;
    std::vector<std::string> lines;  // the debug lines, in order
    bool filter;
    std::vector<std::int64_t> numerators;
    std::int64_t divider;
    int sample_size;
  };
  const std::vector<Case> cases = {
      {json::object(), {kNumeratorsMissing, kDividerMissing}, false, {3, 3, 3, 3}, 1000, 0},
      {{{"numerators", "1,2"}, {"divider", "7"}}, {kNumeratorsMissing, kDividerMissing}, false, {3, 3, 3, 3}, 1000, 0},
      {{{"numerators", nullptr}, {"divider", nullptr}}, {kNumeratorsMissing, kDividerMissing}, false, {3, 3, 3, 3}, 1000, 0},
      {{{"numerators", {1, 1e19}}, {"divider", 1e19}}, {kNumeratorsBad, kDividerZero}, false, {3, 3, 3, 3}, 1000, 0},
      {{{"numerators", {1, nullptr}}, {"divider", -0.9}}, {kNumeratorsBad, kDividerZero}, false, {3, 3, 3, 3}, 1000, 0},
      {{{"numerators", json::array()}, {"divider", -7.9}}, {}, true, {}, -7, 0},
      {{{"numerators", {-2.5, 9.2e18}}, {"sampleSize", 1e12}}, {kDividerMissing}, true,
       {-2, 9200000000000000000}, 1000, INT32_MAX},
      {{{"sampleSize", -1e12}, {"maxSyncRetry", "3"}}, {kNumeratorsMissing, kDividerMissing}, true, {3, 3, 3, 3}, 1000,
       INT32_MIN},
      {{{"sampleSize", 1e19}}, {kNumeratorsMissing, kDividerMissing}, false, {3, 3, 3, 3}, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto out = std::make_shared<logging::MemoryOutput>();
    const auto log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
    const auto s = ReadSettings({{"timeSyncFilterParams", c.params}}, log);
    std::vector<std::string> lines;
    for (const auto& line : out->lines()) {
      lines.push_back(json::parse(line)["msg"]);
    }
    EXPECT_EQ(lines, c.lines);
    ASSERT_EQ(s.filter.has_value(), c.filter);
    if (c.filter) {
      EXPECT_EQ(s.filter->Stage2.Numerators, c.numerators);
      EXPECT_EQ(s.filter->Stage2.Divider, c.divider);
      EXPECT_EQ(s.filter->Stage1.SampleSize, c.sample_size);
    }
  }
  // Not an object: no filter and no line.
  for (const json& params : {json(nullptr), json("x"), json::array({1})}) {
    auto out = std::make_shared<logging::MemoryOutput>();
    const auto log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
    EXPECT_FALSE(ReadSettings({{"timeSyncFilterParams", params}}, log).filter.has_value()) << params;
    EXPECT_TRUE(out->lines().empty()) << params;
  }
}

TEST_F(TarvoComponentTest, LifecycleRulesAndSubscriptionErrors) {
  // No configuration: failed, yet the log hook collects and the start time is set.
  const auto unconfigured = c_->Start(env_.ctx);
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(unconfigured.error().what(), "attempted to start component without configuration loaded");
  EXPECT_EQ(c_->State(), types::v1::ComponentFailed);
  dependency::Get<tenant_logger::TenantLogger>(env_.ctx)->Root().info("collected");
  ASSERT_NE(c_->LogHook(), nullptr);
  EXPECT_EQ(c_->LogHook()->Size(), 1u);

  EXPECT_EQ(c_->Subscribe("agent/telemetry/heartbeat").error().what(),
            "can't subscribe; component not started: tarvo");
  StartRunning();
  EXPECT_EQ(Configure().error().what(), "attempted to load configuration while started");
  EXPECT_EQ(c_->Start(env_.ctx).error().what(), "attempted to start component which is already started");
  EXPECT_EQ(c_->Subscribe("agent/nothing?int=1s").error().what(), "cant subscribe, no such source agent/nothing?int=1s");
  ASSERT_TRUE(c_->Subscribe("agent/telemetry/heartbeat?int=5000").has_value());
  EXPECT_TRUE(c_->CheckSubscriber("agent/telemetry/heartbeat?int=5000"));
  c_->Unsubscribe("agent/version");
  EXPECT_FALSE(env_.LinesWith("can't unsubscribe; not subscribed").empty());

  // Stop removes definitions and subscribers; a new start makes the definitions again.
  ASSERT_TRUE(c_->Stop().has_value());
  EXPECT_EQ(c_->Stop().error().what(), "attempted to stop component which is not started");
  EXPECT_EQ(c_->GetSourceDefinition("agent/telemetry/heartbeat"), nullptr);
  StartRunning();
  EXPECT_NE(c_->GetSourceDefinition("agent/telemetry/heartbeat"), nullptr);
  EXPECT_TRUE(c_->GetSubscribers().empty());
  // The definitions of every status topic, with the listed documents.
  for (const char* topic : {"agent/diagnostics/numGoRoutines", "agent/diagnostics/heapAlloc",
                            "agent/diagnostics/stackTrace", "agent/version", "agent/logs", "agent/proc",
                            "agent/clock/timezone", "agent/clock/upTime", "agent/clock/sync/statusOk",
                            "agent/clock/wallClockChangedDifference", "agent/clock/offset", "agent/token/expiry",
                            "agent/network/bandwidth", "agent/network/bandwidthSummary"}) {
    EXPECT_NE(c_->GetSourceDefinition(topic), nullptr) << topic;
  }
  EXPECT_EQ(c_->GetSourceDefinition("agent/clock/offsetRaw"), nullptr);
  const auto heartbeat = json::parse(c_->GetSourceDefinition("agent/telemetry/heartbeat")->Schema());
  EXPECT_EQ(heartbeat["$id"], "/camera1/agent/telemetry/heartbeat");
  EXPECT_EQ(heartbeat["properties"]["tim"]["type"], "integer");
  EXPECT_EQ(json::parse(c_->GetSourceDefinition("agent/clock/sync/statusOk")->Schema())["type"], "boolean");
}

TEST_F(TarvoComponentTest, TicksPublishOnlyToSubscribersOfTheirTopic) {
  ScopedManualClock clock;
  StartRunning();
  clock.Advance(1s);
  std::this_thread::sleep_for(300ms);  // the loop takes the ticks
  EXPECT_TRUE(router_->Messages().empty());  // no subscriber: nothing leaves

  ASSERT_TRUE(c_->Subscribe("agent/telemetry/heartbeat").has_value());
  ASSERT_TRUE(c_->Subscribe("agent/version").has_value());
  ASSERT_TRUE(c_->Subscribe("agent/clock/offset").has_value());
  ASSERT_TRUE(c_->Subscribe("agent/clock/sync/last").has_value());
  ASSERT_TRUE(c_->Subscribe("agent/diagnostics/stackTrace").has_value());
  clock.Advance(1s);
  // One tick publishes the clock topics one after the other.
  ASSERT_TRUE(Eventually([&] {
    return Sent("agent/clock/offset").size() == 2 && Sent("agent/clock/sync/last").size() == 2 &&
           !Sent("agent/telemetry/heartbeat").empty() && !Sent("agent/version").empty();
  }));
  const auto beats = Sent("agent/telemetry/heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(Payload(beats[0]), (json{{"tim", UnixNanos(time::Now())}}));
  ASSERT_EQ(Sent("agent/version").size(), 1u);
  EXPECT_EQ(Payload(Sent("agent/version")[0]), (json{{"version", "1.2.3"}, {"build", "b7"}, {"release", "stable"}}));
  // The clock topics twice per tick, with their metadata.
  const auto offsets = Sent("agent/clock/offset");
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(offsets[0]->Meta().at("mimetype"), "duration");
  EXPECT_EQ(Payload(Sent("agent/clock/sync/last")[0]), -6795364578871345152);
  EXPECT_EQ(Sent("agent/clock/sync/last")[0]->Meta().at("mimetype"), "time.local");
  EXPECT_TRUE(Sent("agent/diagnostics/stackTrace").empty());

  clock.Advance(4s);  // the stack-trace tick
  ASSERT_TRUE(Eventually([&] { return !Sent("agent/diagnostics/stackTrace").empty(); }));
  const std::string trace = Payload(Sent("agent/diagnostics/stackTrace")[0]).get<std::string>();
  EXPECT_TRUE(trace.starts_with("Stack Trace: ")) << trace.substr(0, 80);
  EXPECT_NE(trace.find("/524288 Bytes\n\nthread "), std::string::npos) << trace.substr(0, 80);
}

// The ticks fall on the agent's shared phase of their period (the moments at
// which the agent's other once-a-second work wakes the timer thread), not a
// phase of the component's start; the first comes at the first such moment
// a whole period or more after the start.
TEST_F(TarvoComponentTest, TicksKeepTheSharedPhaseAndTheFirstComesAWholePeriodAfterTheStart) {
  ScopedManualClock clock;  // the shared phase's moments: whole seconds from here
  const auto origin = time::Now();
  clock.Advance(300ms);
  const auto started = core::SteadyClock::now();
  StartRunning();
  EXPECT_EQ(core::Scheduler::Instance().scheduled_at(started + 1s), 0u)
      << "a tick a period after the start would wake the timer thread at a moment of its own";
  ASSERT_TRUE(c_->Subscribe("agent/telemetry/heartbeat").has_value());
  clock.Advance(700ms);  // a shared moment, 0.7 s after the start: no heartbeat
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return !Sent("agent/telemetry/heartbeat").empty(); }));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Sent("agent/telemetry/heartbeat").size() == 2; }));
  const auto beats = Sent("agent/telemetry/heartbeat");
  EXPECT_EQ(Payload(beats[0]), (json{{"tim", UnixNanos(origin + 2s)}}));
  EXPECT_EQ(Payload(beats[1]), (json{{"tim", UnixNanos(origin + 3s)}}));
}

TEST_F(TarvoComponentTest, LogLinesGoOutInBatchesOnlyWhileSubscribed) {
  ScopedManualClock clock;
  StartRunning();
  const auto root = dependency::Get<tenant_logger::TenantLogger>(env_.ctx)->Root().with({{"component", "x"}});
  root.info("first line");
  clock.Advance(1s);
  EXPECT_TRUE(Sent("agent/logs").empty());
  ASSERT_TRUE(c_->Subscribe("agent/logs").has_value());
  root.info("second line");
  clock.Advance(1s);
  // The tick of the moment before the subscription runs on the component's
  // own task and may be handled only once the subscription is made: it then
  // sends what it holds by then. Either way the lines arrive in order, in one
  // batch or two.
  json entries = json::array();
  std::size_t batches = 0;
  ASSERT_TRUE(Eventually([&] {
    const auto sent = Sent("agent/logs");
    entries = json::array();
    for (const auto& message : sent) {
      const json payload = Payload(message);
      for (const auto& entry : payload["entries"]) {
        entries.push_back(entry);
      }
    }
    batches = sent.size();
    return entries.size() >= 2;
  }));
  ASSERT_LE(batches, 2u);
  EXPECT_EQ(entries[0]["message"], "first line");  // kept while nobody subscribed
  EXPECT_EQ(entries[1]["message"], "second line");
  EXPECT_EQ(entries[1]["fields"]["component"], "x");
  clock.Advance(1s);  // nothing new from the tenant's loggers: nothing sent
  EXPECT_FALSE(Eventually([&] { return Sent("agent/logs").size() > batches; }, 200ms));
  // After a stop the old hook collects nothing.
  auto old_hook = c_->LogHook();
  ASSERT_TRUE(c_->Stop().has_value());
  root.info("after stop");
  EXPECT_EQ(old_hook->Size(), 0u);
}

TEST_F(TarvoComponentTest, InstrumentationValuesBecomeAgentTopicsWithADefinitionOnFirstUse) {
  StartRunning();
  auto hub = instrumentation::New(env_.ctx);
  auto endpoint = hub->Endpoint("component-manager/components");
  endpoint->Expect(json::array());
  c_->PublishInstrumentation(endpoint, json::array({"a"}));
  const auto definition = c_->GetSourceDefinition("agent/component-manager/components");
  ASSERT_NE(definition, nullptr);
  EXPECT_EQ(json::parse(definition->Schema())["$id"], "/camera1/agent/component-manager/components");
  ASSERT_TRUE(c_->Subscribe("agent/component-manager/components").has_value());
  c_->PublishInstrumentation(endpoint, json::array({"b"}));
  ASSERT_EQ(Sent("agent/component-manager/components").size(), 1u);
  EXPECT_EQ(Payload(Sent("agent/component-manager/components")[0]), json::array({"b"}));
}

TEST_F(TarvoComponentTest, GrpcTopicsFollowTheLiveComponents) {
  ScopedManualClock clock;
  StartRunning();
  auto [member_ctx, leave] = WithCancel(env_.ctx);
  registry::Register(member_ctx, std::static_pointer_cast<networker::GRPCNetworker>(std::make_shared<FakeGrpc>()));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return c_->GetSourceDefinition("agent/network/grpc/control-sender_robots") != nullptr; }));
  ASSERT_TRUE(c_->Subscribe("agent/network/grpc/control-sender_robots").has_value());
  ASSERT_TRUE(c_->Subscribe("agent/network/bandwidthSummary").has_value());
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] {
    return !Sent("agent/network/grpc/control-sender_robots").empty() && !Sent("agent/network/bandwidthSummary").empty();
  }));
  EXPECT_TRUE(Payload(Sent("agent/network/grpc/control-sender_robots")[0]).contains("connection"));
  EXPECT_EQ(Payload(Sent("agent/network/bandwidthSummary")[0]), "aggregate - up: 0 B (0 B/s) down: 0 B (0 B/s)\n");
  leave();
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return c_->GetSourceDefinition("agent/network/grpc/control-sender_robots") == nullptr; }));
}

TEST_F(TarvoComponentTest, BandwidthSumsTheNetworkersAndListsThemInKeyOrder) {
  ScopedManualClock clock;
  StartRunning();
  registry::Register(env_.ctx, std::static_pointer_cast<networker::Networker>(
                                   std::make_shared<FakeNet>("service-sender", "placemat", 100, 200)));
  registry::Register(env_.ctx, std::static_pointer_cast<networker::Networker>(
                                   std::make_shared<FakeNet>("command-receiver", "commands", 10, 20)));
  ASSERT_TRUE(c_->Subscribe("agent/network/bandwidth").has_value());
  ASSERT_TRUE(c_->Subscribe("agent/network/bandwidthSummary").has_value());
  clock.Advance(1s);
  ASSERT_TRUE(Eventually(
      [&] { return !Sent("agent/network/bandwidthSummary").empty() && !Sent("agent/network/bandwidth").empty(); }));
  const auto record = Payload(Sent("agent/network/bandwidth")[0]);
  EXPECT_EQ(record["agg"], (json{{"rate", {{"up", 11}, {"down", 22}}}, {"transferred", {{"up", 110}, {"down", 220}}}}));
  EXPECT_EQ(record["components"]["service-sender:placemat"]["transferred"]["down"], 200);
  EXPECT_EQ(Payload(Sent("agent/network/bandwidthSummary")[0]),
            "aggregate - up: 110 B (11 B/s) down: 220 B (22 B/s)\n"
            "command-receiver:commands - up: 10 B (1 B/s) down: 20 B (2 B/s)\n"
            "service-sender:placemat - up: 100 B (10 B/s) down: 200 B (20 B/s)");
}

TEST_F(TarvoComponentTest, ClockTopicsAcrossWallClockJumps) {
  ScopedManualClock clock;
  StartRunning();
  const std::vector<std::string> spans = {"agent/clock/upTime", "agent/clock/systemTime"};
  for (const auto& topic : spans) {
    ASSERT_TRUE(c_->Subscribe(topic).has_value()) << topic;
  }
  // The latest values of the two, after a tick.
  // Ticks the loop took late (the clock moved many times below) come out
  // first: what a tick publishes is read once the topics are quiet.
  auto settle = [&] {
    for (int round = 0; round < 30; ++round) {
      const std::size_t before = Sent("agent/clock/systemTime").size();
      std::this_thread::sleep_for(300ms);
      if (Sent("agent/clock/systemTime").size() == before) {
        return;
      }
    }
  };
  auto tick = [&] {
    settle();
    const std::size_t seen = Sent("agent/clock/systemTime").size();
    clock.Advance(1s);
    EXPECT_TRUE(Eventually([&] { return Sent("agent/clock/systemTime").size() >= seen + 2; }));
    settle();
    return std::pair<std::int64_t, std::int64_t>(Payload(Sent("agent/clock/upTime").back()),
                                                 Payload(Sent("agent/clock/systemTime").back()));
  };
  // A jump shows between two looks of the agent clock's watcher (every 10 s;
  // its wait may have begun on the real clock). Let it look twice on this
  // clock first: the first look compares with one taken before it.
  std::int64_t advanced = 0;
  for (int looks = 0; looks < 2; ++looks) {
    const auto looked = time::Default().GetTimeSyncManagerParameters().LastCheckWallClockTime;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (time::Default().GetTimeSyncManagerParameters().LastCheckWallClockTime == looked &&
           std::chrono::steady_clock::now() < limit) {
      clock.Advance(1s);
      ++advanced;
      (void)Eventually(
          [&] { return time::Default().GetTimeSyncManagerParameters().LastCheckWallClockTime != looked; }, 100ms);
    }
    ASSERT_NE(time::Default().GetTimeSyncManagerParameters().LastCheckWallClockTime, looked);
  }
  for (const char* topic : {"agent/clock/wallClockLastChanged", "agent/clock/wallClockChangedDifference"}) {
    ASSERT_TRUE(c_->Subscribe(topic).has_value()) << topic;
  }
  const auto [up0, system0] = tick();
  EXPECT_EQ(up0, (advanced + 1) * 1'000'000'000) << "the time since the start";

  // The host's clock is set forward by 30 s; one more second passes.
  clock.JumpWallClock(30s);
  const auto [up1, system1] = tick();
  EXPECT_EQ(up1 - up0, 1'000'000'000) << "the uptime goes on by the time elapsed";
  EXPECT_EQ(system1 - system0, 31'000'000'000);

  // The watcher finds the jump at its next look and the component sends the
  // time and size of the change.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (Sent("agent/clock/wallClockChangedDifference").empty() && std::chrono::steady_clock::now() < limit) {
    clock.Advance(1s);
    (void)Eventually([&] { return !Sent("agent/clock/wallClockChangedDifference").empty(); }, 100ms);
  }
  ASSERT_FALSE(Sent("agent/clock/wallClockChangedDifference").empty());
  const auto difference = Sent("agent/clock/wallClockChangedDifference")[0];
  EXPECT_EQ(difference->Meta().at("mimetype"), "duration");
  // The clock's measure of a jump: steady minus wall time elapsed between
  // two looks, so a clock set forward by 30 s gives minus 30 s.
  EXPECT_NEAR(static_cast<double>(Payload(difference).get<std::int64_t>()), -30'000'000'000.0, 5'000'000.0);
  ASSERT_TRUE(Eventually([&] { return !Sent("agent/clock/wallClockLastChanged").empty(); }));
  ASSERT_EQ(Sent("agent/clock/wallClockLastChanged").size(), 1u);
  const auto changed = Sent("agent/clock/wallClockLastChanged")[0];
  EXPECT_EQ(changed->Meta().at("mimetype"), "time.local");
  EXPECT_LE(Payload(changed).get<std::int64_t>(), UnixNanos(time::Now()));
  EXPECT_GT(Payload(changed).get<std::int64_t>(), UnixNanos(time::Now() - 1min)) << "in the new frame of the clock";

  // Set back by an hour. Nothing resynchronises the agent clock here, so it
  // goes back with the wall clock, and a subscriber takes no message older
  // than its last one: subscribe anew.
  const auto [up2, system2] = tick();
  clock.JumpWallClock(-1h);
  for (const auto& topic : spans) {
    c_->Unsubscribe(topic);
    ASSERT_TRUE(c_->Subscribe(topic).has_value()) << topic;
  }
  const auto [up3, system3] = tick();
  EXPECT_EQ(up3 - up2, 1'000'000'000) << "the uptime goes on by the time elapsed";
  EXPECT_EQ(system3 - system2, 1'000'000'000 - 3'600'000'000'000) << "the system time drops by the hour";
}

TEST_F(TarvoComponentTest, ControlEndpointsAcknowledge) {
  StartRunning();
  auto send = [&](const std::string& topic, const std::string& payload) {
    types::TarvoURI destination;
    destination.Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "tarvo", .Topic = topic};
    std::optional<types::ControlAck> seen;
    (void)c_->HandleControl(types::NewControlMessage(payload, {}, destination, "tx-" + topic),
                            [&](const types::ControlAck* ack) -> Status {
                              seen = *ack;
                              return Ok();
                            });
    return seen;
  };
  for (const char* topic : {"agent/test", "agent/echo", "test", "echo"}) {
    auto ack = send(topic, "hello");
    ASSERT_TRUE(ack.has_value()) << topic;
    EXPECT_TRUE(ack->Success);
    EXPECT_EQ(ack->Message, "hello");
    EXPECT_EQ(ack->Stage, "final");
    EXPECT_EQ(ack->TxID, std::string("tx-") + topic);
  }
  auto ping = send("agent/ping", "");
  ASSERT_TRUE(ping.has_value());
  EXPECT_TRUE(ping->Success);
  EXPECT_GT(json::parse(ping->Message)["timestamp"].get<std::uint64_t>(), 0u);
  auto missing = send("agent/nothing", "");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->Success);
  EXPECT_EQ(missing->Message, "missing controllable handler");
}

TEST_F(TarvoComponentTest, QuitExitsWithStatusOneTwoSecondsLater) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto quit = [&] {
        ScopedManualClock clock;
        c_->SetLog(logging::Nop().with_output(std::make_shared<StderrOutput>()).with_level(logging::Severity::kInfo));
        StartRunning();
        types::TarvoURI destination;
        destination.Path = {.Component = "tarvo", .Topic = "agent/quit"};
        std::string message;
        (void)c_->HandleControl(types::NewControlMessage("", {}, destination, "tx"), [&](const types::ControlAck* ack) -> Status {
          message = ack->Message;
          return Ok();
        });
        // The two seconds count from the announcement, on the test clock;
        // the ack is printed after it, as the announcement is logged on the
        // component's own task.
        if (!Eventually([] { return quit_announced.load(); }, 20s)) {
          std::fprintf(stderr, "the quit was never announced\n");
          std::_Exit(3);
        }
        std::fprintf(stderr, "ack %s\n", message.c_str());
        std::this_thread::sleep_for(100ms);
        clock.Advance(1500ms);
        std::this_thread::sleep_for(100ms);
        std::fprintf(stderr, "still running\n");
        clock.Advance(500ms);
        std::this_thread::sleep_for(10s);
  };
  EXPECT_EXIT(quit(), ::testing::ExitedWithCode(1),
      "handling quit control message; the agent will exit in 2s\\.\\.\\.(.|\n)*ack ok(.|\n)*still running(.|\n)*"
      "handling quit control message; exiting");
}

TEST_F(TarvoComponentTest, APublicationStuckForTenSecondsEndsTheProcessWithItsStacks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto stuck = [&] {
        ScopedManualClock clock;
        std::latch never(1);
        registry::Register(env_.ctx, std::static_pointer_cast<types::Host>(std::make_shared<Host>(&never)));
        StartRunning();
        (void)c_->Subscribe("agent/version");
        clock.Advance(1s);  // the diagnostics tick blocks in the version
        // The guard's limit counts from the start of the publication.
        if (!Eventually([] { return version_stuck.load(); }, 20s)) {
          std::fprintf(stderr, "the publication never started\n");
          std::_Exit(3);
        }
        clock.Advance(9s);
        std::this_thread::sleep_for(200ms);
        std::fprintf(stderr, "not yet\n");
        clock.Advance(1s);
        std::this_thread::sleep_for(10s);
  };
  EXPECT_EXIT(stuck(), ::testing::ExitedWithCode(1),
      "not yet(.|\n)*panic: failed to send diagnostic data in a timely fashion: \\{\\{ Stack Trace: [0-9]+/524288 "
      "Bytes\n\nthread (.|\n)* \\}\\}");
}

}  // namespace
}  // namespace tarvo::kinds::tarvo

namespace tarvo::kinds::tarvo {
namespace {

// A reset of this very instance, or of the instance whose stream carries the
// call, would cut off its own answer: the answer goes first and the reset
// runs later on a thread that the process's reaper owns.
TEST_F(TarvoComponentTest, ResetsThatWouldCutOffTheirAnswerAnswerFirstOnAReapedThread) {
  auto resetter = std::make_shared<GatedResetter>();
  registry::Register(env_.ctx, std::static_pointer_cast<types::Resetter>(resetter));
  StartRunning();
  const std::string self = "tarvo:camera1";  // this instance's registry name
  const auto reset = [&](const Context& ctx, const std::string& name) {
    return CallOnce(*c_, ctx,
                    embedded_types::testutil::Request(c_->InstanceName(), "agent/component-manager/reset",
                                                      json{{"name", name}}.dump()));
  };

  const std::size_t reaped_before = core::ReaperPending();
  const auto own = reset(env_.ctx, self);
  EXPECT_EQ(own.Status, types::CallableStatusSuccess) << own.Msg;
  EXPECT_EQ(own.Payload, "reset " + self);
  ASSERT_TRUE(Eventually([&] { return resetter->Calls().size() == 1; }));
  // The reset, still running, is held by the reaper, and released once done.
  EXPECT_EQ(core::ReaperPending(), reaped_before + 1);
  resetter->Open();
  EXPECT_TRUE(Eventually([&] { return core::ReaperPending() == reaped_before; }));

  // The carrier's reset waits until the carrier has sent the answer.
  auto [call, delivered] = WithCancel(env_.ctx);
  const Context carried =
      WithValue(call, std::make_shared<types::CallCarrier>(types::CallCarrier{"service-receiver:rx", call}));
  const auto carrier = reset(carried, "service-receiver:rx");
  EXPECT_EQ(carrier.Status, types::CallableStatusSuccess) << carrier.Msg;
  EXPECT_EQ(carrier.Payload, "reset service-receiver:rx");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(resetter->Calls().size(), 1u) << "reset before the answer was out";
  delivered();
  EXPECT_TRUE(Eventually([&] { return resetter->Calls().size() == 2; }));
  EXPECT_EQ(resetter->Calls().back(), "service-receiver:rx");
  EXPECT_TRUE(Eventually([&] { return core::ReaperPending() == reaped_before; }));

  // Any other instance is reset on the call, and its outcome is the answer.
  auto [next_call, next_delivered] = WithCancel(env_.ctx);
  const Context next =
      WithValue(next_call, std::make_shared<types::CallCarrier>(types::CallCarrier{"service-receiver:rx", next_call}));
  const auto other = reset(next, "files:files");
  EXPECT_EQ(other.Payload, "reset files:files");
  EXPECT_EQ(resetter->Calls().back(), "files:files");

  // No thread for a reset that would answer first: the call is answered with
  // the refusal, not with a success whose reset never comes.
  auto [refused_call, refused_delivered] = WithCancel(env_.ctx);
  const Context refused_carried = WithValue(
      refused_call, std::make_shared<types::CallCarrier>(types::CallCarrier{"service-receiver:rx", refused_call}));
  bool answered = false;
  std::optional<Status> refused_reset;
  {
    const ::tarvo::testing::RefusedThreads refused;
    refused_reset = agent_status::ResetForCall(refused_carried, env_.ctx, "service-receiver:rx", logging::Nop(),
                                               [&] { answered = true; });
  }
  ASSERT_TRUE(refused_reset.has_value()) << "answered as if the reset would come";
  ASSERT_FALSE(*refused_reset);
  EXPECT_TRUE(refused_reset->error().what().starts_with("could not reset component service-receiver:rx: "))
      << refused_reset->error().what();
  EXPECT_FALSE(answered);
  refused_delivered();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(resetter->Calls().size(), 3u);
  EXPECT_TRUE(Eventually([&] { return core::ReaperPending() == reaped_before; }));
}

}  // namespace
}  // namespace tarvo::kinds::tarvo
