/*
 * Runs small test flows through Runs against an in-memory host, and checks the two pure decision
 * functions with tables of cases. FakeHost notes states, completions and traced runs under one
 * mutex. Runs do their work on spawned tasks, so tests poll those notes with Eventually and do not
 * expect a result right after a start. Tests that go through a restart install a manual clock
 * first and move it on by hand, so the cooldown costs no real time.
 */
#include "internal/flow/engine/runs/runs.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/tracer/tracer.h"
#include "internal/flow/engine/definition/definition.h"
#include "internal/flow/instance/test_packages.h"
#include "testing/flow/stub_host.h"
#include "testing/support/temp_dir.h"

namespace tarvo::flow::engine::runs {
namespace {

using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::testing::ElementsAre;
using types::RestartFlowPolicy;

// The engine's side of the runs: its table, what it published and the
// runs' tasks, which end before the host goes.
class FakeHost final : public Host {
 public:
  ~FakeHost() override { Wait(); }
  // Joins the runs' tasks started so far.
  void Wait() { tasks_.wait(); }

  Context EngineContext() override { return Context::Background(); }
  Status Insert(const RecordPtr& record, bool allow_multiple) override {
    const core::MutexLock lock(mu_);
    // Ids are unique here whatever allow_multiple says, since the table is keyed by instance id
    // alone.
    if (table_.contains(record->instanceID)) {
      return Fail("instance id already exists");
    }
    (void)allow_multiple;
    table_[record->instanceID] = record;
    return Ok();
  }
  RecordPtr Find(const std::string& instance_id) override {
    const core::MutexLock lock(mu_);
    auto it = table_.find(instance_id);
    // Prepare takes null to mean that there is no running flow to restart.
    return it != table_.end() ? it->second : nullptr;
  }
  void Remove(const std::string& instance_id, const types::FlowLoaderPtr&) override {
    const core::MutexLock lock(mu_);
    // Erasing an id that is not there does nothing, so it does no harm when a restart's failed
    // load and the completion after it both remove the record.
    table_.erase(instance_id);
  }
  void Completed(const std::string& flow_id, const std::string& instance_id, const types::FlowLoaderPtr&) override {
    const core::MutexLock lock(mu_);
    // Written as flow id, slash, instance id, for example "f/i1".
    completed_.push_back(flow_id + "/" + instance_id);
  }
  types::HostAccessorPtr NewAccessor(const Context&) override {
    return std::make_shared<::tarvo::testing::StubFlowHost>();
  }
  logging::Logger FlowLogger(const std::string&, const std::string&) override { return logging::Nop(); }
  void Spawn(std::function<void()> fn) override {
    (void)tasks_.spawn([fn = std::move(fn)](const Context&) { fn(); });
  }
  void AdvertiseFlowTopics(const types::FlowLoaderPtr&, const std::string&, const std::string&) override {}
  void SetUpTracing(const types::FlowLoaderPtr&, const std::string&, const std::string&,
                    debugging::FlowCallstackTracer& tracer) override {
    const core::MutexLock lock(mu_);
    // The address is kept only for comparing. The provider is kept so that a test can still use it
    // after the record has moved on to another tracer.
    traced_.push_back({&tracer, tracer.GetTracerProvider()});
  }
  void PublishRegistryAndSnapshot(const types::FlowLoaderPtr&, debugging::FlowCallstackTracer*, const std::string&,
                                  const std::string&) override {}
  void UpdateFlowState(const std::string& flow_id, const std::string& instance_id, const std::string& state,
                       const std::optional<types::ValueMap>&) override {
    const core::MutexLock lock(mu_);
    // One line for each state in the order of publishing, such as "f/i1 starting".
    states_.push_back(flow_id + "/" + instance_id + " " + state);
  }
  void PublishRunningFlows() override {}
  void PublishReturn(const std::string&, const std::string&, std::string) override {}

  std::vector<std::string> States() {
    const core::MutexLock lock(mu_);
    // Returns a copy, so matchers can read it without the lock while tasks go on adding states.
    return states_;
  }
  std::vector<std::string> CompletedRuns() {
    const core::MutexLock lock(mu_);
    return completed_;
  }
  bool Empty() {
    const core::MutexLock lock(mu_);
    return table_.empty();
  }
  // Each traced run's tracer as it was set up, with its provider.
  struct Traced {
    const debugging::FlowCallstackTracer* tracer;
    tracer::ProviderPtr provider;
  };
  std::vector<Traced> TracedRuns() {
    const core::MutexLock lock(mu_);
    return traced_;
  }

 private:
  core::Mutex mu_;
  std::map<std::string, RecordPtr> table_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> states_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> completed_ TARVO_GUARDED_BY(mu_);
  std::vector<Traced> traced_ TARVO_GUARDED_BY(mu_);
  // Declared last and so destroyed first, while the mutex and the containers that tasks use still
  // exist.
  TaskGroup tasks_{Context::Background(), "flow-runs-test"};
};

// A definition whose inline manifest's main is the test package's entry.
std::shared_ptr<definition::Definition> FlowOf(const std::string& main) {
  testpackages::AddTestPackages();
  auto def = std::make_shared<definition::Definition>();
  // FlowOf("value") gives the manifest {"main":["test","value"]}, which declares no arguments, so
  // Prepare has none to check.
  def->Resources["manifest"] = definition::Resource{
      .Path = "manifest.json", .Type = "Manifest", .Data = R"({"main":["test",")" + main + R"("]})"};
  return def;
}

struct RunsFixture {
  // The runs' tasks end before the runs go.
  ~RunsFixture() { host.Wait(); }

  // Runs keeps references to the host, the logger and the debugger, so these stand before it and
  // outlive it.
  FakeHost host;
  logging::Logger log = logging::Nop();
  debugging::FlowDebugger debugger;
  Runs runs{host, log, debugger};

  // Makes a first start of flow "f". Without tracing the settings stay unset, which leaves the log
  // level to the logger.
  Status Start(const std::string& main, RestartFlowPolicy policy, const std::string& instance, bool tracing = false) {
    auto info = std::make_shared<types::StartFlowInfo>();
    info->ID = "f";
    info->InstanceID = instance;
    if (tracing) {
      info->Settings = types::StartFlowSettings{.Tracing = true};
    }
    return runs.StartWithRestartPolicy(Context::Background(), policy, info, FlowOf(main), false);
  }
  bool Count(const std::string& state, std::size_t n) {
    return Eventually([&] {
      std::size_t seen = 0;
      for (const auto& s : host.States()) {
        // The leading space matters: "f/i1 restarting" ends with "starting" but not with "
        // starting", so the two states are not mixed up.
        seen += s.ends_with(" " + state) ? 1 : 0;
      }
      // At least n and not exactly n, because further states may be published between two polls.
      return seen >= n;
    }, kTestWait);
  }
  // Moves the manual clock on by the restart cooldown until the run after
  // the first restart has started. The cooldown's wait may begin after the
  // state is out, so one step of the clock may come too early.
  bool AdvanceUntilRestarted(core::ScopedManualClock& clock) {
    return Eventually([&] {
      // A failed first run publishes four states: starting, running, failed and restarting. A
      // fifth can only come from the run after the restart.
      if (host.States().size() > 4) {
        return true;
      }
      // The check above comes first, so the clock is left alone once the restart has been seen.
      clock.Advance(kRestartCooldown);
      return false;
    }, kTestWait);
  }
};

TEST(FlowRunsTest, ARunPublishesItsStatesInOrderAndLeavesTheTableAtItsEnd) {
  struct Case {
    std::string main;
    std::string state;
  };
  // These two mains cover both ways of ending by oneself: returning a value and returning an
  // error.
  for (const Case& c : {Case{"value", "completed"}, Case{"fail", "failed"}}) {
    SCOPED_TRACE(c.main);
    RunsFixture f;
    ASSERT_TRUE(f.Start(c.main, RestartFlowPolicy::kNo, "i1"));
    // Without a restart policy the monitor completes the record after publishing the final state
    // and after removing it from the table, so the checks below see finished lists.
    ASSERT_TRUE(Eventually([&] { return !f.host.CompletedRuns().empty(); }, kTestWait));
    EXPECT_THAT(f.host.States(), ElementsAre("f/i1 starting", "f/i1 running", "f/i1 " + c.state));
    EXPECT_THAT(f.host.CompletedRuns(), ElementsAre("f/i1"));
    EXPECT_TRUE(f.host.Empty());
  }
}

TEST(FlowRunsTest, AnInstanceIdThatIsNoTopicSegmentIsRefusedBeforeAnythingRuns) {
  RunsFixture f;
  // The slash would split the name into two topic segments. The check is the first step of
  // Prepare, so no record is inserted and no state is published.
  auto refused = f.Start("value", RestartFlowPolicy::kNo, "a/b");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().what(), ::testing::StartsWith("invalid flow instance id"));
  EXPECT_TRUE(f.host.States().empty());
  EXPECT_TRUE(f.host.Empty());
}

// Under "on-failure" a failed run runs again after the cooldown under the
// same record; cancelling the record in its cooldown completes it.
TEST(FlowRunsTest, AFailedRunRestartsAfterTheCooldownUntilItsRecordIsCancelled) {
  // Stands before the fixture so that it is destroyed after it: the fixture joins its tasks while
  // the manual clock is still in place.
  core::ScopedManualClock clock;
  RunsFixture f;
  ASSERT_TRUE(f.Start("fail", RestartFlowPolicy::kOnFailure, "i1"));
  ASSERT_TRUE(f.Count("restarting", 1));
  // Taken during the cooldown, when the first run has ended but its record must still be in the
  // table.
  auto record = f.host.Find("i1");
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(f.AdvanceUntilRestarted(clock));
  // The second "restarting" shows that the restarted run has failed too and that its own handler
  // is now in charge.
  ASSERT_TRUE(f.Count("restarting", 2));
  // Compares pointers: the restart must reuse the record and not insert a new one under the same
  // id.
  EXPECT_EQ(f.host.Find("i1"), record);
  EXPECT_TRUE(f.host.CompletedRuns().empty());
  record->cancel();
  ASSERT_TRUE(Eventually([&] { return !f.host.CompletedRuns().empty(); }, kTestWait));
  // Two rounds of four states. No "cancelled" follows, because the cancel comes in a cooldown,
  // when the second run has already ended as failed.
  EXPECT_THAT(f.host.States(), ElementsAre("f/i1 starting", "f/i1 running", "f/i1 failed", "f/i1 restarting",
                                           "f/i1 starting", "f/i1 running", "f/i1 failed", "f/i1 restarting"));
  EXPECT_TRUE(f.host.Empty());
}

// A traced run's record holds the tracer of the run it runs: a restart's
// tracer replaces the one before, whose provider, still held by the earlier
// run's loader, then records nothing.
TEST(FlowRunsTest, ARestartedTracedRunsRecordHoldsTheNewRunsTracer) {
  core::ScopedManualClock clock;
  RunsFixture f;
  ASSERT_TRUE(f.Start("fail", RestartFlowPolicy::kOnFailure, "i1", true));
  ASSERT_TRUE(f.Count("restarting", 1));
  auto record = f.host.Find("i1");
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(f.AdvanceUntilRestarted(clock));
  ASSERT_TRUE(f.Count("restarting", 2));
  const auto traced = f.host.TracedRuns();
  ASSERT_GE(traced.size(), 2U);
  {
    // The tracer is guarded by the record's mutex, and the test has to take it like the code under
    // test.
    const core::MutexLock lock(record->mu);
    EXPECT_EQ(record->tracer.get(), traced.back().tracer);
  }
  // Uses the first run's provider after its tracer has been replaced. Starting and ending a span
  // must still work.
  auto [ctx, span] = traced.front().provider->GetTracer("flow", {})->Start(Context::Background(), "late", {});
  span->End();
  // Ends the second cooldown. Nobody moves the clock any more, so without this the handler would
  // go on waiting and the fixture could not join it.
  record->cancel();
  ASSERT_TRUE(Eventually([&] { return !f.host.CompletedRuns().empty(); }, kTestWait));
}

// A cancelled run never restarts, whatever the policy.
TEST(FlowRunsTest, ACancelledRunCompletesUnderEveryPolicy) {
  RunsFixture f;
  // The "block" main keeps running until it is cancelled, and kAlways is the policy that would
  // otherwise restart after every other end.
  ASSERT_TRUE(f.Start("block", RestartFlowPolicy::kAlways, "i1"));
  // Cancelling sooner could stop the flow during its load, and "running" would then be missing
  // from the states.
  ASSERT_TRUE(f.Count("running", 1));
  auto record = f.host.Find("i1");
  ASSERT_NE(record, nullptr);
  record->cancel();
  ASSERT_TRUE(Eventually([&] { return !f.host.CompletedRuns().empty(); }, kTestWait));
  // The restart handler completes the record as soon as the cancel comes,
  // and the run's monitor publishes the final state on its own task.
  ASSERT_TRUE(f.Count("cancelled", 1));
  EXPECT_THAT(f.host.States(), ElementsAre("f/i1 starting", "f/i1 running", "f/i1 cancelled"));
  EXPECT_TRUE(f.host.Empty());
}

TEST(FlowRunsTest, TheFinalStateIsCancelledOnlyForExactlyTheCancellationError) {
  // Has no cause, which is what makes it count as the cancellation itself. Wrapping it with "step"
  // adds one, so the same error then gives "failed".
  const Error cancelled(core::ErrCanceled);
  struct Case {
    std::string name;
    Status ctx;
    std::optional<Error> main;
    std::string state;
    std::string error;
  };
  // The last case sets both errors at once to fix the order: the context's deadline error wins and
  // "boom" is dropped.
  const std::vector<Case> cases = {
      {"main returned", Ok(), std::nullopt, "completed", ""},
      {"main failed", Ok(), Error("boom"), "failed", "boom"},
      {"context cancelled", Fail(cancelled), std::nullopt, "cancelled", ""},
      {"main returned the cancellation", Ok(), cancelled, "cancelled", ""},
      {"a wrapped cancellation is a failure", Ok(), cancelled.wrap("step"), "failed", "step: context canceled"},
      {"the context's error comes first", Fail(Error(core::ErrDeadlineExceeded)), Error("boom"), "failed",
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FinalState f = DecideFinalState(c.ctx, c.main);
    EXPECT_EQ(f.State, c.state);
    EXPECT_EQ(f.Err.has_value() ? f.Err->what() : "", c.error);
  }
}

TEST(FlowRunsTest, RestartPoliciesDecideByStateAndError) {
  struct Case {
    RestartFlowPolicy policy;
    std::string state;
    bool error;
    bool restart;
  };
  // A state and an error can disagree. "completed" with an error does not restart under
  // kOnSuccess, since either sign of failure is enough to refuse. kNo and kUnknown both fall to
  // the default branch.
  const std::vector<Case> cases = {
      {RestartFlowPolicy::kAlways, "cancelled", false, false}, {RestartFlowPolicy::kAlways, "failed", true, true},
      {RestartFlowPolicy::kAlways, "completed", false, true},  {RestartFlowPolicy::kOnFailure, "failed", true, true},
      {RestartFlowPolicy::kOnFailure, "completed", false, false}, {RestartFlowPolicy::kOnFailure, "", true, true},
      {RestartFlowPolicy::kOnSuccess, "completed", false, true}, {RestartFlowPolicy::kOnSuccess, "failed", false, false},
      {RestartFlowPolicy::kOnSuccess, "completed", true, false}, {RestartFlowPolicy::kNo, "completed", false, false},
      {RestartFlowPolicy::kUnknown, "failed", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(types::RestartFlowPolicyString(c.policy) + " " + c.state);
    EXPECT_EQ(ShouldRestart(c.policy, c.state, c.error), c.restart);
  }
}

}  // namespace
}  // namespace tarvo::flow::engine::runs
