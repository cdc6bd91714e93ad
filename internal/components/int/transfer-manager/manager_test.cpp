/*
 * Steps a transfer manager by hand on a manual clock: a test queues transfers whose callbacks
 * follow a script, advances the clock, calls Tick and reads back item states, run counts and
 * status lists. Runs end on their own time, not within Tick, so a test must poll with WaitState,
 * WaitRuns or Eventually before it asserts on an outcome. Delays, credit and purge times follow
 * clock.Advance, so a test lands exactly on a boundary. Three tests start the loop and let the
 * clock drive the ticks instead. The last two check only how status text is formatted and cut,
 * with no manager at all.
 */
#include "internal/components/int/transfer-manager/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <utility>
#include <nlohmann/json.hpp>

#include "internal/components/int/transfer-manager/manager_test_util.h"

namespace tarvo::kinds::transfer_manager {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::Download;
using testutil::ManagerFixture;
using testutil::Script;
using testutil::Step;
using testutil::Upload;
using ::tarvo::testing::Eventually;

// Wraps the constraints as the single rule "all" of the policy "default": {{"concurrentTransfers",
// 1}} becomes policies.default.all.constraints.concurrentTransfers = 1. Extra policies are merged
// in by name, so an extra one called "default" would replace this rule.
json OneRulePolicy(const json& constraints, const json& extra_policies = json::object()) {
  json policies = {{"default", {{"all", {{"constraints", constraints}}}}}};
  for (const auto& [name, policy] : extra_policies.items()) {
    policies[name] = policy;
  }
  return {{"policies", policies}};
}

TEST(TransferManagerTest, EnqueueRefusals) {
  C unbuilt;
  Script script({Step{}});
  // A manager built without context or configuration must refuse with an error value, not fail in
  // some other way.
  auto refused = unbuilt.Enqueue(Context(), "t", Upload(), script.Callback(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "transfer manager not running");

  ManagerFixture f;
  auto wrong = f.manager->Enqueue(f.caller, "t", tm::NewTransferCharacteristics("up"), script.Callback(), {});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().what(), "unexpected transfer type");
  EXPECT_EQ(f.Logged("\"unexpected transfer type\""), 1u);
  // A refused enqueue leaves nothing behind in the queue.
  EXPECT_EQ(f.manager->QueueList().Count, 0u);

  // Both transfers have no natural end and nothing that bounds them. That is worth a warning but
  // is no refusal: the fixture's Enqueue itself expects success.
  f.Enqueue("stream", Upload().WithContinuousUnknownScale(), script);
  f.Enqueue("rate", Upload().WithContinuousRateScale(10), script);
  EXPECT_EQ(f.Logged("pathological transfer enqueued: ContinuousUnknown scale with no chunking or rate control"), 1u);
  EXPECT_EQ(f.Logged("pathological transfer enqueued: ContinuousRate scale with no chunking or rate control"), 1u);

  auto item = f.Enqueue("ok", Upload().WithExactPriority(7), script);
  EXPECT_EQ(item->State(), "queued");
  EXPECT_EQ(item->Priority(), 7);
  // An index of zero or more marks an item that sits in the queue. Later tests rely on this to see
  // that an item was queued again.
  EXPECT_GE(item->Index(), 0);
  ASSERT_NE(item->Creator(), nullptr);
  EXPECT_EQ(item->Creator()->Name(), "files-main");
}

TEST(TransferManagerTest, TheSmallestWeightRunsFirstOnePerTick) {
  ManagerFixture f(OneRulePolicy({{"concurrentTransfers", 1}}));
  // This run and c's hold their slot until their context ends, so once one of them starts, the
  // limit of 1 stays used up for the rest of the test.
  Script a({Step().WaitForCancel()});
  Script b({Step{}});
  Script c({Step().WaitForCancel()});
  auto first = f.Enqueue("a", Upload().WithExactPriority(500), a);
  // 250 is below the two weights of 500, so this one must go first although it was queued second.
  auto second = f.Enqueue("b", Upload().WithExactPriority(250), b);
  auto third = f.Enqueue("c", Upload().WithExactPriority(500), c);
  f.manager->Tick();
  ASSERT_TRUE(b.WaitRuns(1));
  // Waiting for the end of b frees the only slot. From here on the limit no longer explains why a
  // and c stand still; only the missing tick does.
  ASSERT_TRUE(f.WaitState(second, "completed"));
  EXPECT_EQ(a.Runs() + c.Runs(), 0u) << "one activation per tick";
  f.manager->Tick();
  // Of the two of weight 500 one runs (equal weights keep no arrival order);
  // the other waits for the limit.
  ASSERT_TRUE(Eventually([&] { return a.Runs() + c.Runs() == 1; }, 10s));
  f.manager->Tick();
  EXPECT_EQ(f.Eligibility(a.Runs() == 1 ? "c" : "a"), "concurrent_limit");
  EXPECT_EQ(a.Runs() + c.Runs(), 1u);
}

TEST(TransferManagerTest, ResumeStateGoesToTheNextRunAndIsDroppedWhenComplete) {
  ManagerFixture f;
  // An incomplete result without an error is no failure: the item goes back to "queued", and the
  // resume state travels with it to the next run.
  Script s({Step().Result(tm::TransferRunResult::Incomplete().WithResumeState(std::any(std::string("R")))),
            Step().Result(tm::TransferRunResult::Complete())});
  auto item = f.Enqueue("t", Upload(), s);
  f.manager->Tick();
  // The state alone would not do, since the item is also "queued" before its first run; the run
  // count shows that the run has taken place.
  ASSERT_TRUE(Eventually([&] { return s.Runs() == 1 && item->State() == "queued"; }, 10s));
  EXPECT_GE(item->Index(), 0) << "queued again";
  f.manager->Tick();
  ASSERT_TRUE(f.WaitState(item, "completed"));
  EXPECT_FALSE(s.At(0).resume.has_value());
  ASSERT_TRUE(s.At(1).resume.has_value());
  EXPECT_EQ(std::any_cast<std::string>(s.At(1).resume), "R");
  EXPECT_FALSE(item->Done().wait_for(5s));
}

TEST(TransferManagerTest, RetriesAndTheirEnd) {
  struct Case {
    std::string name;
    std::int64_t retries;
    Status err;
    std::string final_state;
    std::size_t runs;
  };
  // The retry count excludes the first run, so 2 retries give 3 runs and 0 retries give 1. An
  // error that wraps ErrTransferCancelled ends the transfer on the first run, whatever retries are
  // left.
  const std::vector<Case> cases = {
      {"two retries", 2, Fail("disk full"), "failed (no more retries)", 3},
      {"no retries", 0, Fail("disk full"), "failed (no more retries)", 1},
      {"cancelled by the callback", 3, Fail(Error(tm::ErrTransferCancelled).wrap("stopping")), "cancelled", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f;
    // A script repeats its last step, so this single step makes every run fail in the same way.
    Script s({Step().Result(tm::TransferRunResult::Incomplete()).Err(c.err)});
    auto item = f.Enqueue("t", Upload(), s, {tm::WithRetries(c.retries)});
    // The bound of 20 ticks turns a transfer that never ends into a failed assertion below instead
    // of a hang.
    for (int tick = 0; tick < 20 && !item->Done().done(); ++tick) {
      const auto before = s.Runs();
      f.manager->Tick();
      // Lets the run of this tick finish before the next tick. The result is ignored on purpose,
      // as a tick need not start a run; the assertions after the loop decide.
      Eventually([&] { return s.Runs() > before && item->State() != "active"; }, 2s);
    }
    ASSERT_TRUE(item->Done().done());
    EXPECT_EQ(item->State(), c.final_state);
    EXPECT_EQ(s.Runs(), c.runs);
    // Attempts counts the first run as well as the retries.
    EXPECT_EQ(f.manager->TerminalList().Transfers.at(0).Attempts, c.runs);
  }
}

TEST(TransferManagerTest, BackoffDelaysTheRetry) {
  ManagerFixture f;
  Script s({Step().Result(tm::TransferRunResult::Incomplete()).Err(Fail("offline"))});
  // With a minimum of 5 s above a maximum of 1 s, the maximum wins and the one retry is due after
  // 1 s.
  auto item = f.Enqueue("t", Upload(), s, {tm::WithRetries(1), tm::WithBackoff(5s, 1s)});
  f.manager->Tick();
  // The failure has to be recorded before the clock moves, because the delay is counted from it.
  // At 900 ms the retry is still held; the further 100 ms reach the full second.
  ASSERT_TRUE(f.WaitState(item, "failed (retrying)"));
  EXPECT_EQ(f.Eligibility("t"), "waiting");
  f.clock.Advance(900ms);
  f.manager->Tick();
  EXPECT_EQ(item->State(), "failed (retrying)") << "the minimum above the maximum: every delay is the maximum";
  f.clock.Advance(100ms);
  f.manager->Tick();  // back into the queue, and run again
  ASSERT_TRUE(f.WaitState(item, "failed (no more retries)"));
  EXPECT_EQ(s.Runs(), 2u);
}

TEST(TransferManagerTest, EndlessRetriesEndWithTheCallersContext) {
  ManagerFixture f;
  auto [ctx, cancel] = WithCancel(f.caller);
  Script s({Step().Result(tm::TransferRunResult::Incomplete()).Err(Fail("offline"))});
  // A retry count of -1 sets no limit, so only the end of the context passed here can finish the
  // transfer.
  auto item = f.Enqueue("t", Upload(), s, {tm::WithRetries(-1)}, &ctx);
  std::set<std::string> seen;
  // Each round makes two ticks and waits for two failed runs, so the item survives 12 failures in
  // all. Without a backoff a retry is due at the very next tick.
  for (int round = 0; round < 6; ++round) {
    const auto before = s.Runs();
    f.manager->Tick();  // requeues a due retry, then activates
    ASSERT_TRUE(Eventually([&] { return s.Runs() > before && item->State() == "failed (retrying)"; }, 10s));
    seen.insert(item->State());
    f.manager->Tick();  // requeues it again, and activates the next run
    seen.insert(item->State());
    // That run ends before the next round counts the runs: one still going
    // when the next tick comes keeps that tick from starting another.
    ASSERT_TRUE(Eventually([&] { return s.Runs() > before + 1 && item->State() == "failed (retrying)"; }, 10s));
  }
  EXPECT_TRUE(seen.contains("failed (retrying)"));
  EXPECT_TRUE(seen.contains("queued"));
  // No run is active at this point, so it is the next tick that finds the ended context and
  // cancels the waiting retry.
  cancel();
  f.manager->Tick();
  ASSERT_TRUE(f.WaitState(item, "cancelled"));
  EXPECT_FALSE(item->Done().wait_for(5s));
}

TEST(TransferManagerTest, PolicySwitchPreemptsInterruptibleRuns) {
  // The two policies differ, so that activating "night" is a real switch; "default" is the active
  // one at the start.
  ManagerFixture f(OneRulePolicy(json::object(), {{"night", {{"all", {{"constraints", {{"window", "5s"}}}}}}}}));
  // The first step returns only when its run is interrupted, and as incomplete; the second lets
  // the resumed run complete.
  Script interruptible({Step().Result(tm::TransferRunResult::Incomplete()).WaitForCancel(), Step{}});
  Script fixed({Step().WaitForCancel()});
  auto a = f.Enqueue("a", Upload().WithInterruptionAndResume(), interruptible);
  auto b = f.Enqueue("b", Download(), fixed);
  f.manager->Tick();
  // Either transfer may be picked first, and a tick starts just one, so a second tick is needed to
  // have both running.
  ASSERT_TRUE(interruptible.WaitRuns(1) || fixed.WaitRuns(1));
  f.manager->Tick();
  ASSERT_TRUE(interruptible.WaitRuns(1));
  ASSERT_TRUE(fixed.WaitRuns(1));

  // Naming the active policy again succeeds but must not interrupt anything.
  ASSERT_TRUE(f.manager->SetActivePolicy("default").has_value()) << "already active: nothing happens";
  EXPECT_EQ(a->State(), "active");
  auto unknown = f.manager->SetActivePolicy("weekend");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "policy 'weekend' does not exist");
  EXPECT_EQ(f.manager->PolicyStatus().Active, "default");

  ASSERT_TRUE(f.manager->SetActivePolicy("night").has_value());
  // The switch ends the context of a's run, its step returns incomplete, and the item waits in the
  // queue as "preempted" rather than "queued". The next tick can pick it like any other queued
  // item.
  ASSERT_TRUE(f.WaitState(a, "preempted"));
  EXPECT_GE(a->Index(), 0) << "queued again";
  EXPECT_EQ(b->State(), "active") << "a transfer that cannot be interrupted is left alone";
  EXPECT_EQ(f.manager->PolicyStatus().Active, "night");
  f.manager->Tick();
  ASSERT_TRUE(f.WaitState(a, "completed"));
  EXPECT_EQ(interruptible.Runs(), 2u);
}

TEST(TransferManagerTest, APreemptedRunThatCompletesAnywayIsCompleted) {
  ManagerFixture f(OneRulePolicy(json::object(), {{"night", json::object()}}));
  // This step returns only once its context ends, so reaching "completed" proves that the switch
  // did interrupt the run. Its own result of complete then takes precedence over the preemption.
  Script s({Step().Result(tm::TransferRunResult::Complete()).WaitForCancel()});
  auto item = f.Enqueue("a", Upload().WithChunking(1, 10, 10), s);
  f.manager->Tick();
  ASSERT_TRUE(s.WaitRuns(1));
  ASSERT_TRUE(f.manager->SetActivePolicy("night").has_value());
  ASSERT_TRUE(f.WaitState(item, "completed"));
}

TEST(TransferManagerTest, OneIdTwiceAggregates) {
  ManagerFixture f;
  Script first({Step().Report(100)});
  Script second({Step().Report(250)});
  auto one = f.Enqueue("same", Upload(), first);
  f.manager->Tick();
  ASSERT_TRUE(f.WaitState(one, "completed"));
  // The same id may be queued again once the first transfer has finished. The terminal list then
  // shows one entry for both, with a count of 2 and 100 + 250 = 350 bytes.
  auto two = f.Enqueue("same", Upload(), second);
  f.manager->Tick();
  ASSERT_TRUE(f.WaitState(two, "completed"));
  const auto terminal = f.manager->TerminalList();
  ASSERT_EQ(terminal.Count, 1u);
  EXPECT_EQ(terminal.Transfers[0].Count, 2u);
  EXPECT_EQ(terminal.Transfers[0].BytesTransferred, std::optional<std::uint64_t>(350));
  // This is the message that Script sends with each progress report.
  EXPECT_EQ(terminal.Transfers[0].Message, "moving");
}

TEST(TransferManagerTest, StoppingCancelsEverythingAndFiresEveryDone) {
  // Puts one transfer into each state that Stop has to deal with: running, waiting for a retry,
  // and queued. Ticks come between the enqueues because each tick starts one run.
  ManagerFixture f;
  Script running({Step().Result(tm::TransferRunResult::Incomplete()).WaitForCancel()});
  Script failing({Step().Result(tm::TransferRunResult::Incomplete()).Err(Fail("offline"))});
  Script waiting({Step{}});
  auto a = f.Enqueue("running", Upload(), running);
  f.manager->Tick();
  ASSERT_TRUE(running.WaitRuns(1));
  // The clock is never advanced here, so a backoff of an hour or more keeps this retry waiting
  // until Stop.
  auto b = f.Enqueue("retrying", Upload(), failing, {tm::WithRetries(5), tm::WithBackoff(1h, 2h)});
  f.manager->Tick();
  ASSERT_TRUE(f.WaitState(b, "failed (retrying)"));
  // Queued after the last tick, so it can never have started.
  auto c = f.Enqueue("queued", Upload(), waiting);
  f.manager->Stop();
  for (const auto& item : {a, b, c}) {
    // Checked without polling: by the time Stop returns, every item must already be finished.
    EXPECT_TRUE(item->Done().done()) << item->Id();
    EXPECT_EQ(item->State(), "cancelled") << item->Id();
  }
  EXPECT_EQ(waiting.Runs(), 0u);
  // An enqueue after the drain ends at once instead of waiting for ever.
  auto late = f.Enqueue("late", Upload(), waiting);
  EXPECT_TRUE(late->Done().done());
  EXPECT_EQ(late->State(), "cancelled");
}

TEST(TransferManagerTest, WaitingTransfersThatCanNeverRunAreCancelledAtTheNextTick) {
  // A 1 MB/s budget over 10 s: 20 MB of fixed rate can never be admitted.
  ManagerFixture f(OneRulePolicy({{"bitrate", 1000000}}));
  Script never({Step{}});
  Script gone({Step{}});
  Script fine({Step().WaitForCancel()});
  auto [ctx, cancel] = WithCancel(f.caller);
  // 20 MB is twice the 10 MB that the budget allows over its window, so no amount of waiting would
  // help.
  auto huge = f.Enqueue("huge", Upload().WithExactBytesScale(20000000), never);
  // Ten bytes fit the budget easily; this one is cancelled only because its own context ends.
  auto orphan = f.Enqueue("orphan", Upload().WithExactBytesScale(10), gone, {}, &ctx);
  // 9 MB fits within the 10 MB. It has background priority, yet it must run in this same tick, so
  // the two cancelled transfers may not use up the tick's one activation.
  auto big = f.Enqueue("big", Upload().WithExactBytesScale(9000000).WithBackgroundPriority(), fine);
  EXPECT_EQ(f.Eligibility("huge"), "policy_rate");
  cancel();
  f.manager->Tick();
  ASSERT_TRUE(huge->Done().done());
  EXPECT_EQ(huge->State(), "cancelled");
  ASSERT_TRUE(orphan->Done().done());
  EXPECT_EQ(orphan->State(), "cancelled");
  EXPECT_EQ(never.Runs() + gone.Runs(), 0u);
  // One line only: the orphan is cancelled too, but not for this reason.
  EXPECT_EQ(f.Logged("transfer can never start under the active policy; cancelled"), 1u);
  ASSERT_TRUE(fine.WaitRuns(1)) << "what can run still runs";
}

TEST(TransferManagerTest, PolicyBitrateBooksCreditAndAdmitsLater) {
  ManagerFixture f(OneRulePolicy({{"bitrate", 1000000}, {"window", "10s"}}));
  Script four({Step{}});
  Script seven({Step{}});
  auto a = f.Enqueue("four", Upload().WithExactBytesScale(4000000), four);
  f.manager->Tick();
  ASSERT_TRUE(f.WaitState(a, "completed"));
  const auto up = f.manager->PolicyStatus().Up;
  // Credit is booked by time: 4,000,000 bytes at 1,000,000 bytes/s take 4 s of the 10 s window.
  // The booking stays after the transfer has completed and shrinks only as the clock moves.
  EXPECT_EQ(up.CreditCommittedBytes, 4000000u) << "4 s booked";
  EXPECT_EQ(up.ThrottleReason, "policy");
  // Uploads and downloads keep separate credit.
  EXPECT_EQ(f.manager->PolicyStatus().Down.CreditCommittedBytes, 0u);

  auto b = f.Enqueue("seven", Upload().WithExactBytesScale(7000000), seven);
  // 4 s booked plus 7 s wanted make 11 s, more than the window of 10 s.
  EXPECT_EQ(f.Eligibility("seven"), "policy_rate");
  f.manager->Tick();
  EXPECT_EQ(seven.Runs(), 0u);
  EXPECT_EQ(b->State(), "queued");
  // One second later 3 s + 7 s = 10 s. Filling the window exactly is allowed.
  f.clock.Advance(1s);
  EXPECT_EQ(f.Eligibility("seven"), "eligible");
  f.manager->Tick();
  ASSERT_TRUE(f.WaitState(b, "completed"));
  // 3 s were left of the first booking; 7 s more follow it.
  EXPECT_EQ(f.manager->PolicyStatus().Up.CreditCommittedBytes, 10000000u);
}

TEST(TransferManagerTest, ObservedAgentRateHoldsUploads) {
  // In the "agent" mode the limit is compared with the rates measured on the registered
  // networkers, not with booked credit.
  ManagerFixture f(OneRulePolicy({{"bitrate", 500000}, {"bitrateMode", "agent"}}));
  auto net = std::make_shared<testutil::FakeNetworker>();
  net->sent = 600000;
  net->received = 100;
  auto [member_ctx, end_member] = WithCancel(f.tenant);
  registry::Register(member_ctx, net);
  Script s({Step{}});
  auto item = f.Enqueue("up", Upload(), s);
  // The tick has to come before the check, since it is the tick that reads the networker's rates.
  f.manager->Tick();
  EXPECT_EQ(f.Eligibility("up"), "agent_rate");
  const auto status = f.manager->PolicyStatus();
  EXPECT_EQ(status.Up.ObservedBytesPerSecond, 600000u);
  // 600000 sent is above the limit of 500000, and the headroom stops at 0 instead of going below
  // it. For downloads 500000 - 100 = 499900 remain.
  EXPECT_EQ(status.Up.AgentHeadroomBytesPerSecond, std::optional<std::uint64_t>(0));
  EXPECT_EQ(status.Up.ThrottleReason, "agent");
  EXPECT_EQ(status.Down.AgentHeadroomBytesPerSecond, std::optional<std::uint64_t>(499900));
  // 100000 is below the limit, so the next tick reads the new rate and starts the held upload.
  net->sent = 100000;
  f.manager->Tick();
  ASSERT_TRUE(f.WaitState(item, "completed"));
  EXPECT_EQ(s.At(0).grant.MaxBytes(), std::nullopt);
  end_member();
}

TEST(TransferManagerTest, GrantsReachTheCallback) {
  ManagerFixture f(OneRulePolicy({{"bitrate", 100000}, {"window", "10s"}}));
  Script chunked({Step{}});
  Script stream({Step{}});
  auto a = f.Enqueue("chunked", Upload().WithChunking(1, 0, 1048576), chunked);
  f.manager->Tick();
  ASSERT_TRUE(f.WaitState(a, "completed"));
  // The policy allows 100000 bytes/s for 10 s, so 1,000,000 bytes. That is less than the largest
  // chunk of 1048576, and the smaller figure becomes the grant.
  EXPECT_EQ(chunked.At(0).grant.MaxBytes(), std::optional<std::uint64_t>(1000000));
  auto b = f.Enqueue("stream", Download().WithContinuousRateScale(2000000).WithRateLimiting(150000), stream);
  f.manager->Tick();
  ASSERT_TRUE(f.WaitState(b, "completed"));
  // The granted rate is the 150000 given to WithRateLimiting, neither the 2000000 of the scale nor
  // the policy's 100000, and it holds for the length of the window.
  EXPECT_EQ(stream.At(0).grant.MaxBytesPerSecond(), std::optional<std::uint64_t>(150000));
  EXPECT_EQ(stream.At(0).grant.Duration(), std::optional<std::chrono::nanoseconds>(10s));
}

TEST(TransferManagerTest, PacingWaitsUntilAPolicySwitchClearsIt) {
  ManagerFixture f(OneRulePolicy({{"bitrate", 1000000}}, {{"other", json::object()}}));
  // A chunked run of unknown size that moved 3 MB is paced for 3 s.
  Script s({Step().Result(tm::TransferRunResult::Incomplete()).Report(3000000), Step{}});
  auto item = f.Enqueue("paced", Upload().WithChunking(1, 0, 1000000), s);
  f.manager->Tick();
  ASSERT_TRUE(Eventually([&] { return s.Runs() == 1 && item->State() == "queued"; }, 10s));
  EXPECT_EQ(f.Eligibility("paced"), "waiting");
  // Stops short of the 3 s on purpose: the transfer can then become eligible only through the
  // policy switch, not by time running out.
  f.clock.Advance(2s);
  EXPECT_EQ(f.Eligibility("paced"), "waiting");
  ASSERT_TRUE(f.manager->SetActivePolicy("other").has_value());
  EXPECT_EQ(f.Eligibility("paced"), "eligible");
}

TEST(TransferManagerTest, FinishedTransfersArePurgedAfterTheirTime) {
  ManagerFixture f(json{{"purgeTTL", "1m"}});
  Script s({Step{}});
  auto item = f.Enqueue("done", Upload(), s);
  f.manager->Tick();
  ASSERT_TRUE(f.WaitState(item, "completed"));
  EXPECT_EQ(f.manager->TerminalList().Count, 1u);
  // The entry outlives 59 s and is gone at exactly 60 s, without a further tick in between.
  f.clock.Advance(59s);
  EXPECT_EQ(f.manager->TerminalList().Count, 1u);
  f.clock.Advance(1s);
  EXPECT_EQ(f.manager->TerminalList().Count, 0u);
}

TEST(TransferManagerTest, ANegativePurgeTimeKeepsFinishedTransfers) {
  ManagerFixture keep(json{{"purgeTTL", "-1s"}});
  Script s({Step{}});
  auto kept = keep.Enqueue("kept", Upload(), s);
  keep.manager->Tick();
  ASSERT_TRUE(keep.WaitState(kept, "completed"));
  // A negative time switches purging off; it does not make the entry expire at once.
  keep.clock.Advance(24h);
  EXPECT_EQ(keep.manager->TerminalList().Count, 1u);
}

TEST(TransferManagerTest, TheLoopTicksWithTheClock) {
  ManagerFixture f;
  Script s({Step{}});
  auto item = f.Enqueue("t", Upload(), s);
  f.manager->StartLoop();
  // Starting the loop does not tick right away; the first tick comes after 100 ms.
  EXPECT_EQ(s.Runs(), 0u);
  f.clock.Advance(100ms);
  ASSERT_TRUE(f.WaitState(item, "completed"));
}

TEST(TransferManagerTest, AnIdleLoopStopsTickingAndResumesOnItsSeriesWhenATransferIsQueued) {
  ManagerFixture f;
  auto net = std::make_shared<testutil::FakeNetworker>();
  auto [member_ctx, end_member] = WithCancel(f.tenant);
  // Registered so that its counter shows whether a tick read any rates.
  registry::Register(member_ctx, net);
  f.manager->StartLoop();
  EXPECT_TRUE(f.manager->LoopTicking());
  // The first tick finds nothing to do; the one armed before it saw that may
  // still come, then nothing is armed.
  for (int i = 0; i < 3 && f.manager->LoopTicking(); ++i) {
    f.clock.Advance(100ms);
    // The loop handles a tick apart from Advance, so each step gives it time to notice that it has
    // no work. If it is still ticking after three steps, the assertion below fails.
    Eventually([&] { return !f.manager->LoopTicking(); }, 1s);
  }
  ASSERT_FALSE(f.manager->LoopTicking());
  for (int i = 0; i < 10; ++i) {
    f.clock.Advance(100ms);  // one idle second
  }
  EXPECT_FALSE(f.manager->LoopTicking());
  EXPECT_EQ(net->reads.load(), 0) << "an idle tick reads no rates";

  // Ticks fall on multiples of 100 ms from StartLoop, and this stops halfway between two. The next
  // one is due 50 ms from here, hence the steps of 49 ms and 1 ms. A series restarted by Enqueue
  // would tick only after 100 ms and miss this point.
  f.clock.Advance(50ms);  // between two ticks of the series started at StartLoop
  Script s({Step{}});
  auto item = f.Enqueue("t", Upload(), s);
  // Enqueue itself arms the ticker again, before it returns.
  EXPECT_TRUE(f.manager->LoopTicking());
  f.clock.Advance(49ms);
  EXPECT_EQ(s.Runs(), 0u);
  f.clock.Advance(1ms);  // the next tick of the series, as if it had never stopped
  ASSERT_TRUE(f.WaitState(item, "completed"));
  // Only the one tick that had a transfer to look at has read the rates.
  EXPECT_EQ(net->reads.load(), 1);
  // The tick after the run finds nothing left and stops the ticker again.
  for (int i = 0; i < 3 && f.manager->LoopTicking(); ++i) {
    f.clock.Advance(100ms);
    Eventually([&] { return !f.manager->LoopTicking(); }, 1s);
  }
  EXPECT_FALSE(f.manager->LoopTicking());
  end_member();
}

TEST(TransferManagerTest, ARetryWakesTheLoopThatStoppedTickingWhileItsRunWasActive) {
  ManagerFixture f;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Lets the first run go also when an assertion below ends the test early.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      // Setting a promise twice throws std::future_error, and the destructor still runs after the
      // explicit call, so only the first call may set it.
      if (!std::exchange(done, true)) {
        p.set_value();
      }
    }
    // Declared after the fixture and so destroyed before it: the blocked run is let go before the
    // fixture's destructor calls Stop. Ending the context would not free that run, as it waits on
    // the future alone.
    ~Release() { (*this)(); }
  } let_go{release};
  std::atomic<int> runs{0};
  // Written out instead of using a Script, whose wait ends with the context: here the test must
  // choose the moment at which the run fails.
  tm::TransferCB run = [&, released](const Context&, const tm::TransferConstraints&, const std::any&,
                                     tm::TransferProgressFn) {
    if (++runs == 1) {
      released.wait();
      return tm::TransferRunOutcome{tm::TransferRunResult::Incomplete(), Fail("offline")};
    }
    return tm::TransferRunOutcome{tm::TransferRunResult::Complete(), Ok()};
  };
  auto item = f.manager->Enqueue(f.caller, "t", Upload(), run, {tm::WithRetries(1), tm::WithBackoff(1s, 1s)});
  ASSERT_TRUE(item.has_value());
  f.manager->StartLoop();
  f.clock.Advance(100ms);  // starts the run
  ASSERT_TRUE(f.WaitState(*item, "active"));
  // Nothing queued and the run still going: the loop stops ticking.
  for (int i = 0; i < 3 && f.manager->LoopTicking(); ++i) {
    f.clock.Advance(100ms);
    Eventually([&] { return !f.manager->LoopTicking(); }, 1s);
  }
  ASSERT_FALSE(f.manager->LoopTicking());
  // The ticker is off now, so only the failure of this run can wake the loop again.
  let_go();
  ASSERT_TRUE(f.WaitState(*item, "failed (retrying)"));
  EXPECT_TRUE(f.manager->LoopTicking()) << "the waiting retry is work for the loop";
  // At 100 ms a step the retry is due after ten steps; 15 leave some room, and the loop ends as
  // soon as the second run has begun.
  for (int i = 0; i < 15 && runs.load() < 2; ++i) {
    f.clock.Advance(100ms);  // the retry is due one second after the failure
  }
  ASSERT_TRUE(f.WaitState(*item, "completed"));
  EXPECT_EQ(runs.load(), 2);
}

TEST(TransferManagerTest, StatusItemFields) {
  // A limit of 0 admits nothing, so both transfers stay in the queue with "concurrent_limit" as
  // the reason.
  ManagerFixture f(OneRulePolicy({{"concurrentTransfers", 0}}));
  Script s({Step{}});
  f.Enqueue("exact", Upload().WithExactBytesScale(2500).WithChunking(1, 1000, 4000), s);
  f.Enqueue("rated", Download().WithRateForDurationScale(100, 90s), s);
  const auto list = f.manager->QueueList();
  ASSERT_EQ(list.Count, 2u);
  const auto exact = ToJSON(list.Transfers[0]);
  EXPECT_EQ(exact["id"], "exact");
  EXPECT_EQ(exact["creator"], "files-main");
  EXPECT_EQ(exact["totalBytes"], 2500);
  // 2500 bytes in chunks of 1000 make 2.5, rounded up to 3. The figure used is the 1000, not the
  // 4000, which would give 1.
  EXPECT_EQ(exact["chunksTotal"], 3);
  EXPECT_EQ(exact["eligibility"], (json{{"eligible", false}, {"reason", "concurrent_limit"}}));
  // Count and attempts are left out of the JSON for a single transfer that has not run yet.
  EXPECT_FALSE(exact.contains("count"));
  EXPECT_FALSE(exact.contains("attempts"));
  const auto rated = ToJSON(list.Transfers[1]);
  EXPECT_EQ(rated["maxBytesPerSecond"], 100);
  EXPECT_EQ(rated["duration"], "1m30s");
  EXPECT_EQ(rated["type"], "download");
  EXPECT_EQ(rated["percent"], 0);
}

TEST(TransferSummaryTest, TablesByteForByte) {
  TransfersMessage empty;
  const std::string header =
      "ID                                   CREATOR                TYPE     STATE              COUNT  ATTS   PCT       "
      "TX_BYTES      REM_BYTES    TOTAL_BYTES ELIGIBILITY      MESSAGE";
  // The table ends without a newline, also when it has no rows.
  EXPECT_EQ(SummaryTable(empty), "count: 0\n" + header);

  TransferStatusItem t;
  // Longer than the ID column of 36: it is cut to 35 characters and an ellipsis, which keeps the
  // later columns aligned.
  t.Id = std::string(40, 'x');
  t.Creator = "files";
  t.State = "queued";
  t.Type = "upload";
  t.Attempts = 2;
  t.Percent = 40;
  // A total that is set to zero prints as 0, while the byte fields left unset print as "-". The
  // count is not set either and shows as 1.
  t.TotalBytes = 0;
  t.Eligibility = TransferEligibility{false, "waiting"};
  t.Message = "half";
  TransfersMessage one{1, {t}};
  const std::string row = std::string(35, 'x') +
                          "… files                  upload   queued                 1     2   40%              -"
                          "              -              0 waiting          half";
  EXPECT_EQ(SummaryTable(one), "count: 1\n" + header + "\n" + row);
}

TEST(TransferSummaryTest, CutsKeepCharactersWhole) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string cut;
  };
  const std::string e = "é";  // two bytes
  // The limit counts bytes, with one place kept for the ellipsis: text over 8 bytes keeps at most
  // 7, fewer if the cut falls inside a character. "abcdef" plus é would need 8, so é goes; "abcde"
  // plus é is exactly 7 and stays. The Japanese characters take 3 bytes each, so two fit (6) and a
  // third would reach 9.
  const std::vector<Case> cases = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"ninechars", 8, "ninecha…"},
      {"abcdef" + e + "x", 8, "abcdef…"},  // the cut would split é
      {"abcde" + e + "xy", 8, "abcde" + e + "…"},
      {"日本語のテキスト", 8, "日本…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = CutField(c.text, c.limit);
    EXPECT_EQ(got, c.cut);
    // The JSON library's dump throws on invalid UTF-8 by default, which makes it a check for a
    // split character.
    EXPECT_NO_THROW((void)json(got).dump()) << "the cut text is still valid UTF-8";
  }
}

}  // namespace
}  // namespace tarvo::kinds::transfer_manager
