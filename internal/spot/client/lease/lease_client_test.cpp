// The lease client against the robot double's lease model, on the manual
// clock.
#include "internal/spot/client/lease/lease_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bosdyn/api/lease.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/test_robot.h"
#include "internal/spot/client/test_sourcer.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;
using tarvo::testing::LeaseModel;
using tarvo::testing::LogEntriesWith;
using tarvo::testing::RobotDouble;

// The robot double is keyed by full gRPC method path, so these strings pick out recorded calls in
// CallsOf and Calls, scripted replies in Enqueue and held-up calls in Delay.
constexpr char kTake[] = "/bosdyn.api.LeaseService/TakeLease";
constexpr char kRetain[] = "/bosdyn.api.LeaseService/RetainLease";
constexpr char kReturn[] = "/bosdyn.api.LeaseService/ReturnLease";

// Copies the sequence into a vector so that a whole lease sequence can be compared with, say, {7,
// 2, 0} in one expectation. The result is the caller's own, so passing a temporary lease is fine.
std::vector<std::uint32_t> Seq(const bosdyn::api::Lease& lease) {
  return {lease.sequence().begin(), lease.sequence().end()};
}

// Builds a lease without asking the robot. The fixed resource, epoch and client name let a test
// check that a sublease carries them over. An empty sequence gives a lease that can be set, but
// from which GetLease gives an error.
bosdyn::api::Lease LeaseOf(std::vector<std::uint32_t> sequence) {
  bosdyn::api::Lease lease;
  lease.set_resource("body");
  lease.set_epoch("e");
  lease.add_client_names("agent");
  for (auto n : sequence) {
    lease.add_sequence(n);
  }
  return lease;
}

// Each test gets its own lease model and a client whose retention tasks run on a main loop the
// test can end.
class LeaseTest : public testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this check is what
    // stops the set-up here.
    ASSERT_FALSE(HasFailure());
    model_ = LeaseModel::Install(*robot_);
    sourcer_ = std::make_shared<testing::RecordingSourcer>();
    auto [ctx, cancel] = WithCancel(Context::Background());
    main_loop_ = ctx;
    end_main_loop_ = cancel;
    auto client = NewLeaseClient(main_loop_, nullptr, Dial(), sourcer_, log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    client_ = std::move(*client);
    client_->SetRedialClient(NewRedialClient([] {}, log_));
  }
  void TearDown() override {
    // Ending the main loop first tells a running retention to stop before the client is destroyed.
    // The test that ends the loop itself makes this a second call.
    end_main_loop_();
    client_.reset();
  }

  // The count covers the whole test so far, so a test that loops over cases notes it beforehand
  // and compares against that.
  std::size_t CallsOf(const char* method) const { return robot_->Calls(method).size(); }


  std::shared_ptr<LeaseModel> model_;
  std::shared_ptr<testing::RecordingSourcer> sourcer_;
  // Separate from the Context::Background() the tests pass to TakeLease: retention lives as long
  // as this context, whatever context the take was made with.
  Context main_loop_;
  CancelFunc end_main_loop_;
  std::unique_ptr<LeaseClient> client_;
};

TEST_F(LeaseTest, TakesTheLeaseAndRetainsItEveryTwoSeconds) {
  // In place before the take, so that the retention's 2 s waits follow the manual clock from the
  // first one on.
  ScopedManualClock clock;
  ASSERT_TRUE(client_->TakeLease(Context::Background()).has_value());
  EXPECT_TRUE(client_->IsValidLeaseHeld());
  EXPECT_EQ(model_->Holder(), LeaseModel::kAgentName);
  // A second take while held sends nothing.
  ASSERT_TRUE(client_->TakeLease(Context::Background()).has_value());
  EXPECT_EQ(CallsOf(kTake), 1u);

  // The double records a call once the model has answered it: both count.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return model_->Retained() >= 3 && CallsOf(kRetain) >= 3; }));
  const auto retains = robot_->Calls(kRetain);
  ASSERT_GE(retains.size(), 3u);
  for (std::size_t i = 1; i < retains.size(); ++i) {
    // Three retains give at least two gaps to check. A gap may not fall below the 2 s period, and
    // the 500 ms above it leaves room for the steps in which the clock is moved.
    EXPECT_GE(retains[i].arrival - retains[i - 1].arrival, 2s);
    EXPECT_LT(retains[i].arrival - retains[i - 1].arrival, 2500ms);
  }
  bosdyn::api::RetainLeaseRequest request;
  ASSERT_TRUE(retains[0].Request(request));
  // Nothing has called GetLease yet, so the held lease is still exactly what the robot gave, and
  // the retention must send that sequence unchanged.
  EXPECT_EQ(Seq(request.lease()), model_->Newest());
  EXPECT_TRUE(client_->IsValidLeaseHeld());
  EXPECT_TRUE(LogEntriesWith(*log_out_, "successfully took spot lease").size() == 1);
}

TEST_F(LeaseTest, ARefusedOrFailedRetentionDropsTheLeaseWithoutRetrying) {
  struct Case {
    const char* name;
    std::function<void(RobotDouble&, LeaseModel&)> script;
    const char* log;
  };
  // Three ways for a renewal to fail: refused by the robot's lease state, answered without a
  // result, and no answer but a call error. The cases share one client, so each also shows that a
  // new take works after the drop before it.
  const std::vector<Case> cases = {
      {"the tablet took the lease", [](RobotDouble&, LeaseModel& m) { m.TabletTakes(); },
       "got not ok status during lease retention"},
      {"no lease_use_result",
       [](RobotDouble& r, LeaseModel&) { r.Enqueue(kRetain, RobotDouble::Reply::Of(bosdyn::api::RetainLeaseResponse())); },
       "got not ok status during lease retention"},
      {"call error", [](RobotDouble& r, LeaseModel&) { r.Enqueue(kRetain, RobotDouble::Reply::Error(14, "down")); },
       "error trying to retain lease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedManualClock clock;
    const std::size_t retains_before = CallsOf(kRetain);
    // The first two cases log the same text, so the expected count is relative: the first goes
    // from 0 to 1, the second from 1 to 2.
    const std::size_t logged_before = LogEntriesWith(*log_out_, c.log).size();
    ASSERT_TRUE(client_->TakeLease(Context::Background()).has_value());
    // Runs after the take, which would otherwise win the lease back from the tablet. The clock has
    // not moved yet, so the first renewal is still to come and meets the scripted state.
    c.script(*robot_, *model_);
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return !client_->IsValidLeaseHeld(); }));
    const auto logged = LogEntriesWith(*log_out_, c.log);
    ASSERT_EQ(logged.size(), logged_before + 1);
    EXPECT_TRUE(logged.back().contains("response")) << logged.back().dump();
    // Not retried: no further retention goes out.
    clock.Advance(6s);
    // The 6 s just passed span three retention periods, yet only the one failed renewal of this
    // case may have been sent. The condition is expected to stay false for the full 100 ms.
    EXPECT_FALSE(Eventually([&] { return CallsOf(kRetain) > retains_before + 1; }, 100ms));
  }
  // A new take gets the lease back from whoever holds it.
  model_->TabletTakes();
  ASSERT_TRUE(client_->TakeLease(Context::Background()).has_value());
  EXPECT_EQ(model_->Holder(), LeaseModel::kAgentName);
}

TEST_F(LeaseTest, ReturnGivesTheLeaseBackAndSendsNothingWithoutOne) {
  ASSERT_TRUE(client_->ReturnLease(Context::Background()).has_value());
  EXPECT_EQ(CallsOf(kReturn), 0u);

  ASSERT_TRUE(client_->TakeLease(Context::Background()).has_value());
  ASSERT_TRUE(client_->ReturnLease(Context::Background()).has_value());
  EXPECT_EQ(model_->Returned(), 1);
  EXPECT_EQ(model_->Holder(), "");
  EXPECT_FALSE(client_->IsValidLeaseHeld());

  // A refused return of a retained lease still leaves none held, with the
  // status by its number.
  ASSERT_TRUE(client_->TakeLease(Context::Background()).has_value());
  // The client is not told of this, so it still counts the lease as held and sends the return,
  // which the robot then refuses.
  model_->TabletTakes();
  auto refused = client_->ReturnLease(Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "got a not ok status from return lease: 7");
  EXPECT_FALSE(client_->IsValidLeaseHeld());
}

TEST_F(LeaseTest, ReadersNeverWaitForATakeTheRobotHoldsUp) {
  ScopedManualClock clock;
  // The delay is longer than any step before the clock is moved below, so the take is still under
  // way while the readers run.
  robot_->Delay(kTake, 5s);
  std::atomic<bool> taken{false};
  std::atomic<bool> read{false};
  core::TaskGroup taking;
  taking.spawn([&](const Context&) { taken = client_->TakeLease(Context::Background()).has_value(); });
  // Without this wait the reader could run before the take has reached the robot, and the test
  // would prove nothing.
  ASSERT_TRUE(Eventually([&] { return robot_->Held() == 1; }));
  core::TaskGroup reading;
  // Reading in a task of its own means that a reader stuck behind the take shows up as a failed
  // expectation instead of blocking the test body. Both reads must report that no lease is held,
  // since the take has not been answered.
  reading.spawn([&](const Context&) {
    read = !client_->IsValidLeaseHeld() && !client_->GetLease().has_value();
  });
  EXPECT_TRUE(Eventually([&] { return read.load(); }));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return taken.load(); }));
  EXPECT_TRUE(client_->IsValidLeaseHeld());
  // Waited for only after the take is done, because a reader stuck behind it could not end any
  // earlier.
  reading.wait();
  taking.wait();
}

TEST_F(LeaseTest, ARefusedTakeHoldsNothingAndNamesTheStatus) {
  model_->RefuseTakes(true);
  auto taken = client_->TakeLease(Context::Background());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().what(), "got not ok status for take lease: 7");
  EXPECT_FALSE(client_->IsValidLeaseHeld());

  // With refusals switched off again, the queued error is the only reason left for this take to
  // fail. Code 14 is gRPC's Unavailable, the name expected in the error text.
  robot_->Enqueue(kTake, RobotDouble::Reply::Error(14, "robot away"));
  model_->RefuseTakes(false);
  taken = client_->TakeLease(Context::Background());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().what(), "rpc error: code = Unavailable desc = robot away");
  EXPECT_FALSE(client_->IsValidLeaseHeld());
}

TEST_F(LeaseTest, AdvancesTheHeldLeaseAndItsSubleasesByLevel) {
  // Without a lease.
  auto none = client_->GetLease();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(ErrNoValidLease));
  EXPECT_FALSE(client_->GetSublease().has_value());
  // It has the shape of a proper sublease, so the refusal comes from there being no held lease to
  // match it against.
  auto stray = LeaseOf({7, 0, 0});
  EXPECT_TRUE(client_->AdvanceSublease(&stray).error().is(ErrOutdatedSublease));

  client_->SetLease(LeaseOf({7}));
  // A held lease of one number gains a second that starts at 0, and later advances count that
  // second number up: [7] becomes [7,0], then [7,1].
  EXPECT_EQ(Seq(client_->GetLease().value()), (std::vector<std::uint32_t>{7, 0}));
  const auto first = client_->GetLease().value();
  EXPECT_EQ(Seq(first), (std::vector<std::uint32_t>{7, 1}));
  auto sub = client_->GetSublease().value();
  // GetSublease first advances the held lease from [7,1] to [7,2], then adds a third number
  // starting at 0 to the copy it hands out.
  EXPECT_EQ(Seq(sub), (std::vector<std::uint32_t>{7, 2, 0}));
  EXPECT_EQ(sub.resource(), "body");
  EXPECT_EQ(sub.epoch(), "e");
  ASSERT_EQ(sub.client_names_size(), 1);
  ASSERT_TRUE(client_->AdvanceSublease(&sub).has_value());
  EXPECT_EQ(Seq(sub), (std::vector<std::uint32_t>{7, 2, 1}));
  // What GetLease handed out is the caller's own copy: later advances leave it.
  EXPECT_EQ(Seq(first), (std::vector<std::uint32_t>{7, 1}));

  // Any later advance of the held lease outdates the sublease.
  ASSERT_TRUE(client_->GetLease().has_value());
  // The held lease is now [7,3] while the sublease still starts with [7,2], so they no longer
  // match. The refused sublease must keep its sequence, as checked below.
  auto outdated = client_->AdvanceSublease(&sub);
  ASSERT_FALSE(outdated.has_value());
  EXPECT_EQ(outdated.error().what(), "outdated sublease");
  EXPECT_EQ(Seq(sub), (std::vector<std::uint32_t>{7, 2, 1}));
  EXPECT_EQ(client_->AdvanceSublease(nullptr).error().what(), "outdated sublease");
  // This equals the held lease [7,3] but has no third number to advance, so it does not count as a
  // sublease.
  auto shallow = LeaseOf({7, 3});
  EXPECT_FALSE(client_->AdvanceSublease(&shallow).has_value());

  // A held lease with a sublease level of its own drops it.
  client_->SetLease(LeaseOf({7, 4, 9}));
  // The second number goes from 4 to 5 and the 9 is dropped, as it belonged to the level below the
  // old 4.
  EXPECT_EQ(Seq(client_->GetLease().value()), (std::vector<std::uint32_t>{7, 5}));

  // SetLease takes a lease without a sequence; the error comes only when GetLease has no number to
  // advance, and its text differs from the one for no lease at all.
  client_->SetLease(LeaseOf({}));
  EXPECT_EQ(client_->GetLease().error().what(), "unexpected error; lease has no sequence");
}

TEST_F(LeaseTest, CopiesHandedOutNeverRaceLaterAdvances) {
  client_->SetLease(LeaseOf({7}));
  core::TaskGroup tasks;
  // Sized up front so that each task writes only its own element and the vector never reallocates
  // under them.
  std::vector<bosdyn::api::Lease> held(4);
  for (int t = 0; t < 4; ++t) {
    tasks.spawn([&, t](const Context&) {
      for (int i = 0; i < 200; ++i) {
        held[t] = client_->GetLease().value();
        // Serialising what was handed out while others advance.
        (void)held[t].SerializeAsString();
      }
    });
  }
  tasks.wait();
  // Four tasks of 200 calls use up [7,0] to [7,799], so the next is [7,800]. A lost advance would
  // leave a lower number here.
  EXPECT_EQ(Seq(client_->GetLease().value()), (std::vector<std::uint32_t>{7, 800}));
}

TEST_F(LeaseTest, ARetentionEndingAfterAReturnLeavesTheNextTakeAlone) {
  ScopedManualClock clock;
  // Each round starts a retention and cancels it, so three exit lines are expected below; the
  // fourth take's retention is still running and adds none.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(client_->TakeLease(Context::Background()).has_value());
    ASSERT_TRUE(client_->ReturnLease(Context::Background()).has_value());
  }
  ASSERT_TRUE(client_->TakeLease(Context::Background()).has_value());
  // Every cancelled retention has ended (and cleaned up after itself)...
  ASSERT_TRUE(Eventually([&] { return LogEntriesWith(*log_out_, "exiting lease retention worker").size() == 3; }));
  // ...and the last take is still held and retained.
  const int retained = model_->Retained();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return model_->Retained() > retained; }));
  EXPECT_TRUE(client_->IsValidLeaseHeld());
}

// The retention of a returned lease ends only after the next take: its
// clean-up leaves the new lease held and its retention running.
TEST_F(LeaseTest, ARetentionEndingAfterTheNextTakeLeavesThatTakesLeaseAndRetention) {
  ScopedManualClock clock;
  // The first retention to end is held in its last log line until the test
  // lets it go on.
  std::promise<void> ending;
  // The two promises form a handshake: ending tells the test that the retention has reached its
  // last log line, and release lets it carry on with its clean-up.
  std::promise<void> release;
  const std::shared_future<void> go_on = release.get_future().share();
  std::atomic<bool> seen{false};
  const logging::Logger held_log = log_.with_hook([&](const logging::Event&, logging::Severity, std::string_view msg) {
    // The exchange lets only the first retention stop here. The second one logs the same line when
    // it ends, and setting the promise again would throw.
    if (msg == "exiting lease retention worker" && !seen.exchange(true)) {
      ending.set_value();
      (void)go_on.wait_for(30s);
    }
  });
  // A client of its own, because the fixture's was made with the plain log and would never reach
  // the hook.
  auto made = NewLeaseClient(main_loop_, nullptr, Dial(), sourcer_, held_log);
  ASSERT_TRUE(made.has_value()) << made.error().what();
  const std::unique_ptr<LeaseClient> client = std::move(*made);
  client->SetRedialClient(NewRedialClient([] {}, log_));
  // A failed step lets the retention go on before the client goes.
  struct ReleaseOnExit {
    std::promise<void>& release;
    bool released = false;
    // The object is declared after the client and so is destroyed before it, which frees a held
    // retention before the client goes. The flag prevents a second set_value, which would throw
    // from this destructor.
    ~ReleaseOnExit() {
      if (!released) {
        release.set_value();
      }
    }
  } release_on_exit{release};

  ASSERT_TRUE(client->TakeLease(Context::Background()).has_value());
  ASSERT_TRUE(client->ReturnLease(Context::Background()).has_value());
  // Once this is ready the old retention is held inside its log call, so the take that follows is
  // certain to come before its clean-up.
  ASSERT_EQ(ending.get_future().wait_for(30s), std::future_status::ready) << "the retention did not end";
  ASSERT_TRUE(client->TakeLease(Context::Background()).has_value());
  release_on_exit.released = true;
  release.set_value();

  const int retained = model_->Retained();
  // Two further renewals are asked for, so a new retention that stopped after a single one would
  // not pass.
  EXPECT_TRUE(AdvanceUntil(clock, [&] { return model_->Retained() >= retained + 2; }))
      << "the new take is no longer retained";
  EXPECT_TRUE(client->IsValidLeaseHeld());
  EXPECT_EQ(model_->Holder(), LeaseModel::kAgentName);
}

TEST_F(LeaseTest, AnInstalledLeaseIsRemovedOnlyWhileItIsStillTheOneHeld) {
  ScopedManualClock clock;
  // Nothing is installed over a held lease.
  ASSERT_TRUE(client_->TakeLease(Context::Background()).has_value());
  EXPECT_FALSE(client_->InstallLeaseIfNoneHeld(LeaseOf({40})).has_value());
  auto held = client_->GetLease();
  ASSERT_TRUE(held.has_value());
  // GetLease adds or advances only the second number, so the first still tells whose lease is
  // held: the robot's own, not the 40 that was refused.
  EXPECT_EQ(held->sequence(0), model_->Newest().front());
  ASSERT_TRUE(client_->ReturnLease(Context::Background()).has_value());

  struct Case {
    const char* name;
    // What happens between the install and the removal.
    std::function<void()> meanwhile;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, true},
      {"a command advances it", [&] { (void)client_->GetLease(); }, true},
      // Last: the lease set stays held.
      {"another lease is set", [&] { client_->SetLease(LeaseOf({41})); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(client_->IsValidLeaseHeld());
    auto mark = client_->InstallLeaseIfNoneHeld(LeaseOf({40}));
    ASSERT_TRUE(mark.has_value());
    EXPECT_TRUE(client_->IsValidLeaseHeld());
    c.meanwhile();
    // Advancing the lease to [40,0] leaves the mark good, so the removal works. Setting [41]
    // replaces the lease and outdates the mark, so the removal must leave [41] held.
    client_->RemoveInstalledLease(*mark);
    EXPECT_EQ(client_->IsValidLeaseHeld(), !c.removed);
  }
}

TEST_F(LeaseTest, TheEndOfTheMainLoopEndsRetentionAndDropsTheLease) {
  ScopedManualClock clock;
  ASSERT_TRUE(client_->TakeLease(Context::Background()).has_value());
  // The take was made with another context, so only the main loop's end can stop the retention
  // here.
  end_main_loop_();
  ASSERT_TRUE(Eventually([&] { return !client_->IsValidLeaseHeld(); }));
  EXPECT_EQ(LogEntriesWith(*log_out_, "exiting lease retention worker").size(), 1u);
  clock.Advance(5s);
  // The clock stood still until the loop had ended, so no renewal was ever due, and the 5 s since
  // then would have covered two.
  EXPECT_EQ(CallsOf(kRetain), 0u);
}

TEST_F(LeaseTest, PublishesHeldEverySecondAndTheTimestampOnlyAfterATake) {
  ScopedManualClock clock;
  core::TaskGroup tasks;
  tasks.spawn([this](const Context& ctx) { client_->PublishLeaseStatus(ctx); });
  // Two publications show that the status repeats, and that it goes out as false when no lease has
  // ever been held. They also make the back() calls below valid.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On(kLeaseHeldTopic).size() >= 2; }));
  EXPECT_EQ(sourcer_->On(kLeaseHeldTopic).back(), false);
  // A lease installed from elsewhere counts as held, but is no take.
  client_->SetLease(LeaseOf({3}));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On(kLeaseHeldTopic).back() == true; }));
  EXPECT_TRUE(sourcer_->On(kLeaseLastAcquisitionTopic).empty());

  // Stops the publishing task while the clock and the client it uses still exist.
  tasks.stop();
}

TEST_F(LeaseTest, PublishesTheTimeOfTheLastTake) {
  ScopedManualClock clock;
  core::TaskGroup tasks;
  tasks.spawn([this](const Context& ctx) { client_->PublishLeaseStatus(ctx); });
  // The manual clock does not move between this reading and the take, so the two times can be
  // compared exactly. It does move before the publication, so a stamp taken at publishing time
  // would not match.
  const auto taken_at = time::Now();
  ASSERT_TRUE(client_->TakeLease(Context::Background()).has_value());
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !sourcer_->On(kLeaseLastAcquisitionTopic).empty(); }));
  const auto stamp = sourcer_->On(kLeaseLastAcquisitionTopic).back();
  // Present-day Unix nanoseconds are beyond 2^53, where a double can no longer hold every integer,
  // so the value has to travel as an integer.
  ASSERT_TRUE(stamp.is_number_integer());
  EXPECT_EQ(stamp.get<std::int64_t>(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(taken_at.time_since_epoch()).count());
  tasks.stop();
}

TEST_F(LeaseTest, ServicesTakeAndReturnWithTheirTexts) {
  testing::AddedServices services;
  client_->OfferServices(services.face());
  ASSERT_EQ(services.order, (std::vector<std::string>{"lease/acquire", "lease/return"}));
  const auto schema = nlohmann::json::parse(services.by_name.at("lease/acquire").Definition->Schema.RequestSchema);
  EXPECT_EQ(schema["$id"], "/spot/lease/acquire");
  // A request may be an empty object or null; the calls below use one form for the acquire and the
  // other for the return.
  EXPECT_EQ(schema["type"], nlohmann::json::array({"object", "null"}));

  auto answers = services.Call("lease/acquire", "{}");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusSuccess);
  EXPECT_EQ(answers[0].Msg, "");
  EXPECT_EQ(answers[0].TxID, "tx-1");
  EXPECT_TRUE(services.closed);
  EXPECT_EQ(model_->Holder(), LeaseModel::kAgentName);

  answers = services.Call("lease/return", "null");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusSuccess);
  EXPECT_EQ(model_->Holder(), "");

  model_->RefuseTakes(true);
  answers = services.Call("lease/acquire", "{}");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
  // The service puts its own prefix before the client's error text, and a failure still gives
  // exactly one answer and closes the stream.
  EXPECT_EQ(answers[0].Msg, "unable to acquire lease; err: got not ok status for take lease: 7");
  EXPECT_TRUE(answers[0].Payload.empty());
  EXPECT_TRUE(services.closed);
}

TEST(LeaseCallbacks, ADialFunctionIsRequired) {
  // The missing dial function is reported as an error before the other null arguments matter, so
  // this test needs neither robot nor fixture.
  auto none = NewLeaseClient(Context::Background(), nullptr, nullptr, nullptr, logging::Nop());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "nil dialFunc");
}

}  // namespace
}  // namespace tarvo::spot
