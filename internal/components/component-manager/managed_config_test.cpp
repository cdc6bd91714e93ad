#include "internal/components/component-manager/managed_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "corelib/core/manual_clock.h"
#include "internal/components/component-manager/manager_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::component_manager {
namespace {

using testutil::CreateWorker;
using testutil::FakePlugin;
using testutil::Item;
using testutil::Legacy;
using testutil::Probe;
using testutil::Tenant;
using nlohmann::json;
using namespace std::chrono_literals;

factory::FactoryOption TokenTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](factory::factory& f) { f.timeout = timeout; };
}

// One supervised instance: Start runs on a thread of its own. At the end the
// blocked components are let go, the instance stopped and the thread joined.
class Supervised {
 public:
  explicit Supervised(std::shared_ptr<ManagedConfig> instance) : instance_(std::move(instance)) {
    future_ = result_.get_future();
    thread_ = std::jthread([this] { result_.set_value(instance_->Start()); });
  }
  ~Supervised() {
    Probe::Get().Release();
    if (instance_ != nullptr) {
      instance_->Cancel();
    }
  }
  // Stops the instance, waits for Start and lets the instance go, leaving
  // blocked components blocked.
  void Drop() {
    instance_->Cancel();
    if (thread_.joinable()) {
      thread_.join();
    }
    instance_.reset();
  }
  ManagedConfig& operator*() { return *instance_; }
  ManagedConfig* operator->() { return instance_.get(); }

  // What Start returned, waiting at most the time for it.
  std::optional<Status> Result(std::chrono::milliseconds within = 5000ms) {
    if (future_.wait_for(within) != std::future_status::ready) {
      return std::nullopt;
    }
    if (!taken_) {
      taken_ = future_.get();
    }
    return taken_;
  }

 private:
  std::shared_ptr<ManagedConfig> instance_;
  std::promise<Status> result_;
  std::future<Status> future_;
  std::optional<Status> taken_;
  std::jthread thread_;  // last: joined first
};

class ManagedConfigTest : public ::testing::Test {
 protected:
  ManagedConfigTest() {
    Probe::Get().Reset();
    factories = factory::NewRegistry({factory::WithBlacklist({"denied"})});
    EXPECT_TRUE(factories->Register("worker", factory::BaseFactory(CreateWorker)));
    EXPECT_TRUE(factories->Register("solo", factory::SingletonFactory(CreateWorker, {TokenTimeout(5s)})));
    EXPECT_TRUE(factories->Register("fixed", factory::BaseFactory(CreateWorker, {factory::WithName("fixed-name")})));
    EXPECT_TRUE(factories->Register("denied", factory::BaseFactory(CreateWorker)));
    EXPECT_TRUE(factories->Register("legacy", factory::BaseV1Factory([] { return std::make_shared<Legacy>(); })));
    EXPECT_TRUE(factories->Register("plugin", factory::PluginFactory([] { return std::make_shared<FakePlugin>(); })));
  }

  std::shared_ptr<ManagedConfig> Make(const types::ComponentConfig& config,
                                      const std::vector<ManagedConfigOption>& options = {}) {
    auto made = ManagedConfig::New(tenant.ctx, std::make_shared<const types::ComponentConfig>(config), tenant.log,
                                   factories, options);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().what());
    return made ? *made : nullptr;
  }

  bool InState(ManagedConfig& instance, const std::string& state) {
    return tarvo::testing::Eventually([&] { return instance.DiagInfo().State == state; });
  }

  Tenant tenant;
  factory::RegistryPtr factories;
};

TEST_F(ManagedConfigTest, ARecoverableErrorRestartsAfterTheCooldown) {
  Supervised instance(Make(Item("worker", {{"mode", "flaky"}}), {WithRetryCooldownPeriod(300ms)}));
  ASSERT_TRUE(InState(*instance, "retrying"));
  EXPECT_EQ(instance->DiagInfo(), (types::ManagedConfigDiagnosticInfo{"retrying", 0, "try again"}));
  EXPECT_TRUE(tenant.Logged({"backing off before restart"}));

  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Probe::Get().Started("worker:worker") == 2; }));
  ASSERT_TRUE(InState(*instance, "running"));
  EXPECT_EQ(instance->DiagInfo().Retries, 1u);
  EXPECT_TRUE(tenant.Logged({"attempting to start again"}));
  auto runs = Probe::Get().Runs("worker:worker");
  ASSERT_TRUE(runs[0].ended.has_value());
  EXPECT_GE(runs[1].started - *runs[0].ended, 300ms);

  instance->Cancel();
  auto result = instance.Result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(instance->DiagInfo(), (types::ManagedConfigDiagnosticInfo{"unrecoverable", 1, ""}));
  EXPECT_TRUE(instance->Done().done());
}

TEST_F(ManagedConfigTest, AStopDuringTheCooldownEndsSupervisionAtOnce) {
  // The agent's own 60 s cooldown: the stop must not wait for it.
  Supervised instance(Make(Item("worker", {{"mode", "recoverable"}})));
  ASSERT_TRUE(InState(*instance, "retrying"));
  instance->Cancel();
  auto result = instance.Result(2000ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(instance->DiagInfo().State, "retrying");
  EXPECT_TRUE(instance->Done().done());
  EXPECT_TRUE(tenant.Logged({"stopping component", "worker:worker"}));
}

TEST_F(ManagedConfigTest, FailuresThatEndSupervisionForGood) {
  struct Case {
    types::ComponentConfig config;
    std::string error;
    std::size_t runs;
  };
  const std::vector<Case> cases = {
      {Item("worker", {{"mode", "fail"}}), "boom", 1},
      {Item("worker", {{"mode", "return"}}), "component stopped unepectedly without error", 1},
      {Item("nowhere"), "unable to create component: factory for component 'nowhere' not registered", 0},
      {Item("denied"), "unable to create component: factory for component 'denied' disallowed", 0},
      {Item("legacy", {{"mode", "refuse"}}),
       "unable to create component: could not set configuration for component: bad settings", 0},
      {Item("legacy", {{"mode", "no-start"}}), "cannot start", 0},
      {Item("plugin"), "unable to create component: plugin process path not found in component settings", 0},
  };
  for (const auto& c : cases) {
    Probe::Get().Reset();
    auto instance = Make(c.config, {WithRetryCooldownPeriod(10ms)});
    auto result = instance->Start();  // returns by itself: nothing is retried
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().what(), c.error);
    EXPECT_EQ(instance->DiagInfo(), (types::ManagedConfigDiagnosticInfo{"unrecoverable", 0, c.error}));
    EXPECT_EQ(Probe::Get().Started(instance->Name()->String()), c.runs) << c.error;

    auto again = instance->Start();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().what(), "managed config can only be started once");
  }
  EXPECT_TRUE(tenant.Logged({"component stopped due to an error", "boom"}));
  EXPECT_TRUE(tenant.Logged({"component stopped unepectedly without error"}));
}

TEST_F(ManagedConfigTest, APluginProcessThatCannotStartIsRetried) {
  Supervised instance(Make(Item("plugin", {{"plugin", "/missing"}}), {WithRetryCooldownPeriod(50ms)}));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return instance->DiagInfo().Retries >= 2; }));
  auto info = instance->DiagInfo();
  EXPECT_EQ(info.LastError, "could not start plugin process: no such file");
  EXPECT_NE(info.State, "running");  // a creation failure never passes "running"
}

TEST_F(ManagedConfigTest, AComponentThatDoesNotStopInTimeIsAbandoned) {
  for (const char* kind : {"solo", "legacy"}) {
    Probe::Get().Reset();
    const std::string key = std::string(kind) + ":" + kind;
    Supervised instance(Make(Item(kind, {{"mode", "block"}}), {WithStopTimeout(200ms)}));
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return Probe::Get().Started(key) == 1; })) << kind;
    ASSERT_TRUE(InState(*instance, "running")) << kind;

    const auto stopping = std::chrono::steady_clock::now();
    instance->Cancel();
    auto result = instance.Result();
    ASSERT_TRUE(result.has_value()) << kind;
    ASSERT_FALSE(result->has_value()) << kind;
    EXPECT_EQ(result->error().what(), "component failed to stop");
    EXPECT_GE(std::chrono::steady_clock::now() - stopping, 200ms);
    EXPECT_EQ(instance->DiagInfo().LastError, "component failed to stop");
    EXPECT_EQ(instance->DiagInfo().State, "unrecoverable");
    EXPECT_TRUE(tenant.Logged({"timed out waiting for component to stop", key}));
    EXPECT_EQ(Probe::Get().Ended(key), 0u) << kind;  // still blocked

    // The instance goes (its last reference here) while the abandoned run
    // still blocks: nothing waits for that run.
    auto dropped = std::async(std::launch::async, [&] { instance.Drop(); });
    const bool returned = dropped.wait_for(5s) == std::future_status::ready;
    EXPECT_EQ(Probe::Get().Ended(key), 0u) << kind;
    if (!returned) {
      Probe::Get().Release();  // fail rather than hang
    }
    ASSERT_TRUE(returned) << kind << ": the last reference waited for the abandoned run";
  }
  // The abandoned instance was disposed of anyway: the singleton's token is
  // back, so another instance of the kind starts at once.
  Supervised next(Make(Item("solo", {{"name", "next"}})));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Probe::Get().Started("solo:next") == 1; }, 2000ms));
}

// A stop that meets a recoverable end (before, during or after the
// component's creation and run) ends supervision without waiting for time to
// pass, and no later attempt starts: the cooldown never restarts a stopped
// instance. Time stands still, so a stop that waited for the cooldown or the
// stop limit would not return.
TEST_F(ManagedConfigTest, AStopMeetingARecoverableEndNeverStartsAnotherAttempt) {
  ScopedManualClock clock;
  for (int round = 0; round < 40; ++round) {
    Probe::Get().Reset();
    Supervised instance(Make(Item("worker", {{"mode", "recoverable"}}), {WithRetryCooldownPeriod(1s)}));
    if (round % 2 == 1) {
      std::this_thread::yield();
    }
    instance->Cancel();
    auto result = instance.Result();
    ASSERT_TRUE(result.has_value()) << "round " << round << ": the stop waited for time to pass";
    EXPECT_TRUE(result->has_value()) << result->error().what();
    EXPECT_TRUE(instance->Done().done());
    const auto state = instance->DiagInfo().State;
    EXPECT_TRUE(state == "retrying" || state == "unrecoverable") << state;
    clock.Advance(5s);
    EXPECT_LE(Probe::Get().Started("worker:worker"), 1u) << "round " << round;
  }
  EXPECT_FALSE(tenant.Logged({"attempting to start again"}));
}

// The cooldown falling due at the moment of a stop: whether the second
// attempt started or not, supervision ends, and ends only once every run it
// started has returned.
TEST_F(ManagedConfigTest, AStopAtTheEndOfTheCooldownLeavesNoRunBehind) {
  ScopedManualClock clock;
  for (int round = 0; round < 40; ++round) {
    Probe::Get().Reset();
    Supervised instance(Make(Item("worker", {{"mode", "flaky"}}), {WithRetryCooldownPeriod(1s)}));
    ASSERT_TRUE(InState(*instance, "retrying"));
    auto advanced = std::async(std::launch::async, [&] { clock.Advance(1s); });
    instance->Cancel();
    advanced.wait();
    auto result = instance.Result();
    ASSERT_TRUE(result.has_value()) << "round " << round;
    EXPECT_TRUE(result->has_value()) << result->error().what();
    const auto started = Probe::Get().Started("worker:worker");
    EXPECT_EQ(Probe::Get().Ended("worker:worker"), started) << "round " << round << ": a run outlived supervision";
    clock.Advance(5s);
    EXPECT_EQ(Probe::Get().Started("worker:worker"), started) << "round " << round << ": started after the end";
  }
}

// A component that returns at the moment its stop limit runs out is either
// judged stopped or given up, and is disposed of exactly once either way:
// the singleton's one token comes back once, so the next instance of the
// kind starts at once and no second disposal is refused.
TEST_F(ManagedConfigTest, AReturnAtTheStopLimitIsDisposedOfOnce) {
  ScopedManualClock clock;
  for (int round = 0; round < 30; ++round) {
    Probe::Get().Reset();
    Supervised instance(Make(Item("solo", {{"mode", "block"}}), {WithStopTimeout(2s)}));
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return Probe::Get().Started("solo:solo") == 1; }));
    instance->Cancel();
    clock.Advance(1s);
    auto advanced = std::async(std::launch::async, [&] { clock.Advance(1s); });
    Probe::Get().Release();
    advanced.wait();
    auto result = instance.Result();
    ASSERT_TRUE(result.has_value()) << "round " << round;
    if (!result->has_value()) {
      EXPECT_EQ(result->error().what(), "component failed to stop");
    }
    instance.Drop();

    Probe::Get().Reset();
    Supervised next(Make(Item("solo", {{"name", "next"}})));
    ASSERT_TRUE(InState(*next, "running")) << "round " << round << ": the singleton's token never came back";
    next.Drop();
  }
  EXPECT_FALSE(tenant.Logged({"could not dispose of component"}));
}

// An older-generation component runs between its Start and its Stop: while
// it runs, no thread waits for it, and its stop still calls Stop.
TEST_F(ManagedConfigTest, OlderGenerationInstancesHoldNoThreadWhileTheyRun) {
  const auto before = tarvo::testing::ProcessResources::Now().threads;
  std::vector<std::shared_ptr<ManagedConfig>> instances;
  std::vector<std::promise<Status>> ends(6);
  for (std::size_t i = 0; i < ends.size(); ++i) {
    instances.push_back(Make(Item("legacy", {{"name", "old" + std::to_string(i)}})));
    ASSERT_TRUE(instances.back()->Launch([&ends, i](const Status& result) { ends[i].set_value(result); }));
  }
  for (std::size_t i = 0; i < instances.size(); ++i) {
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return Probe::Get().Started("legacy:old" + std::to_string(i)) == 1; }));
    ASSERT_TRUE(InState(*instances[i], "running"));
  }
  std::size_t now = 0;
  EXPECT_TRUE(tarvo::testing::Eventually([&] {
    now = tarvo::testing::ProcessResources::Now().threads;
    return now <= before;
  })) << "6 running instances hold " << (static_cast<long>(now) - static_cast<long>(before)) << " threads";
  // Nor a returned thread, which would keep its stack until the instance's
  // stop: the start's thread is held until it is joined.
  for (const auto& instance : instances) {
    EXPECT_EQ(instance->RunThreads(), 1u);
    EXPECT_TRUE(tarvo::testing::Eventually([&] {
      instance->JoinReturnedRuns();
      return instance->RunThreads() == 0;
    })) << "the start's thread was never joined";
  }

  for (std::size_t i = 0; i < instances.size(); ++i) {
    instances[i]->Cancel();
    auto end = ends[i].get_future();
    ASSERT_EQ(end.wait_for(5s), std::future_status::ready) << i;
    EXPECT_TRUE(end.get().has_value());
    EXPECT_EQ(Probe::Get().Ended("legacy:old" + std::to_string(i)), 1u) << "Stop was called";
    EXPECT_EQ(instances[i]->DiagInfo().State, "unrecoverable");
  }
  EXPECT_TRUE(tenant.Logged({"component stopped without error", "legacy:old5"}));
}

TEST_F(ManagedConfigTest, TheOlderGenerationRunsUntilStopped) {
  Supervised instance(Make(Item("legacy", {{"name", "old"}})));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Probe::Get().Started("legacy:old") == 1; }));
  EXPECT_EQ(instance->DiagInfo().State, "running");
  instance->Cancel();
  auto result = instance.Result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(Probe::Get().Ended("legacy:old"), 1u);  // Stop was called
  EXPECT_TRUE(tenant.Logged({"component stopped without error", "legacy:old"}));
}

TEST_F(ManagedConfigTest, TheLogLevelSettingSetsTheComponentsLogger) {
  struct Case {
    json level;
    logging::Severity severity;
  };
  const std::vector<Case> cases = {
      {5, logging::Severity::kDebug},
      {2.9, logging::Severity::kError},
      {-1, logging::Severity::kPanic},
      {9, logging::Severity::kInfo},
      {"5", logging::Severity::kTrace},  // text: the tenant logger's own level
  };
  for (const auto& c : cases) {
    Probe::Get().Reset();
    Supervised instance(Make(Item("worker", {{"logLevel", c.level}})));
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return Probe::Get().Started("worker:worker") == 1; }));
    EXPECT_EQ(Probe::Get().Runs("worker:worker")[0].level, c.severity) << c.level.dump();
  }
}

TEST_F(ManagedConfigTest, NamesKeysAndRefusedConfigurations) {
  auto fixed = Make(Item("fixed", {{"name", "mine"}}));
  EXPECT_EQ(fixed->Name()->String(), "fixed:fixed-name");
  EXPECT_EQ(fixed->DiagInfo(), (types::ManagedConfigDiagnosticInfo{"initializing", 0, ""}));
  EXPECT_EQ(fixed->Config()->ID, "fixed");

  auto disabled = ManagedConfig::New(tenant.ctx, std::make_shared<const types::ComponentConfig>(
                                                     Item("worker", {{"name", "off"}}, false)),
                                     tenant.log, factories);
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error().what(), "attempting to manage disabled component worker:off");

  auto none = ManagedConfig::New(tenant.ctx, nullptr, tenant.log, factories);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "component configuration and definition are required");
}

}  // namespace
}  // namespace tarvo::component_manager
