// The Spot Check client against the robot double's scripted routines, on the
// manual clock.
#include "internal/spot/client/spotcheck/spotcheck_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/lease.pb.h"
#include "bosdyn/api/spot/spot_check.pb.h"
#include "corelib/core/channel.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/spot/client/test_robot.h"
#include "internal/spot/common/spot_json.h"
#include "testing/spot/robot_double_payload.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tarvo::testing::Eventually;
using tarvo::testing::LogEntriesWith;
using tarvo::testing::RobotDouble;
using tarvo::testing::SpotCheckModel;
namespace sp = bosdyn::api::spot;
using Feedback = sp::SpotCheckFeedbackResponse;
using Calibration = sp::CameraCalibrationFeedbackResponse;

// The full gRPC path of the feedback RPC. The tests pass it to the double to queue an error reply,
// to delay the RPC and to read the recorded calls, so it has to match the service's real method
// path.
constexpr char kCheckFeedback[] = "/bosdyn.api.spot.SpotCheckService/SpotCheckFeedback";
constexpr char kCalibrationFeedback[] = "/bosdyn.api.spot.SpotCheckService/CameraCalibrationFeedback";

// Sets only the state and the progress, a fraction where 1 is 100%; a case that needs an error, a
// last command or a timestamp adds it to the returned message.
Feedback FeedbackOf(Feedback::State state, float progress = 0) {
  Feedback feedback;
  feedback.set_state(state);
  feedback.set_progress(progress);
  return feedback;
}

// The calibration counterpart of FeedbackOf: here the end of the routine is told by a status
// instead of a state.
Calibration CalibrationOf(Calibration::Status status, float progress = 0) {
  Calibration feedback;
  feedback.set_status(status);
  feedback.set_progress(progress);
  return feedback;
}

// A body lease held as [7]: each sublease is [7, n, 0] for the n-th one
// handed out. The sublease numbered hold_at waits until Release.
class FakeLease final : public LeaseClient {
 public:
  Status AdvanceSublease(bosdyn::api::Lease* /*sublease*/) override { return Ok(); }
  void OfferServices(integration::Face& /*face*/) override {}
  Status Dial() override { return Ok(); }
  // The whole lease is refused on purpose: a client that sent it instead of a sublease would fail
  // here.
  Result<bosdyn::api::Lease> GetLease() override { return Fail(ErrNoValidLease); }
  Result<bosdyn::api::Lease> GetSublease() override {
    std::uint32_t n = 0;
    {
      // The lock covers only the check and the count. It is gone before the wait below, so a held
      // sublease does not block Drop, IsValidLeaseHeld or another GetSublease.
      core::MutexLock lock(mu_);
      if (!held_) {
        return Fail(ErrNoValidLease);
      }
      // Counting starts at 1, so a hold_at of 0 matches no sublease and holds nothing.
      n = ++handed_;
    }
    // Nothing is ever sent on gate_, so the receive ends only when Release closes it. It waits
    // under the background context, which lets a test hold a sublease beyond the limit of the
    // command that asked for it.
    if (static_cast<int>(n) == hold_at) {
      (void)gate_.receive(Context::Background());
    }
    bosdyn::api::Lease lease;
    lease.set_resource("body");
    lease.add_sequence(7);
    // The count makes the subleases differ: the first is [7, 1, 0], the second [7, 2, 0]. The
    // cancellation test compares their serialized bytes to see that a stop did not reuse the
    // start's sublease.
    lease.add_sequence(n);
    lease.add_sequence(0);
    return lease;
  }
  // Remote missions' lease hand-over is no part of Spot Check.
  std::optional<std::uint64_t> InstallLeaseIfNoneHeld(const bosdyn::api::Lease& /*lease*/) override {
    return std::nullopt;
  }
  bool IsValidLeaseHeld() const override {
    core::MutexLock lock(mu_);
    return held_;
  }
  void PublishLeaseStatus(const Context& /*ctx*/) override {}
  void RemoveInstalledLease(std::uint64_t /*mark*/) override {}
  Status ReturnLease(const Context& /*ctx*/) override { return Ok(); }
  void SetLease(const bosdyn::api::Lease& /*lease*/) override {}
  void SetRedialClient(std::shared_ptr<RedialClient> /*redial*/) override {}
  Status TakeLease(const Context& /*ctx*/) override { return Ok(); }
  Status VerifyCallbacks() const override { return Ok(); }

  // Makes the next GetSublease fail with ErrNoValidLease; subleases handed out before stay as they
  // are.
  void Drop() {
    core::MutexLock lock(mu_);
    held_ = false;
  }
  // Lets a held sublease go. A test may call it before TearDown does so again, so it has to stand
  // a second call.
  void Release() { gate_.close(); }

  // Read without the lock on the call's thread, so a test must set it before it starts the call.
  int hold_at = 0;

 private:
  // Mutable because the const IsValidLeaseHeld locks it too.
  mutable core::Mutex mu_;
  bool held_ TARVO_GUARDED_BY(mu_) = true;
  std::uint32_t handed_ TARVO_GUARDED_BY(mu_) = 0;
  core::Channel<std::monostate> gate_;
};

// A service call running on a thread of its own, its answers read as they
// come.
class RunningCall {
 public:
  // The cancel function is stored before the thread starts, so Cancel and the destructor can use
  // it from the beginning. The thread keeps a pointer to this object, which therefore must stay at
  // its address; Start puts it on the heap for that reason.
  RunningCall(const types::CallableImp& imp, const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    cancel_ = cancel;
    // The callable and the context are copied into the thread, so it does not depend on the
    // constructor's arguments, which may be gone while the call runs.
    thread_ = std::jthread([this, imp, ctx = ctx] {
      auto request = std::make_shared<types::DefaultCallableRequest>(
          nullptr, "", "tx-1", std::map<std::string, std::string>{}, time::Now());
      imp.Imp(ctx, request, queue_);
      // Set after the handler has come back, which is later than its last answer. Whoever sees
      // returned() as true can therefore drain the queue and have the complete list.
      returned_ = true;
    });
  }
  ~RunningCall() {
    // The cancel has to come before the join: a scripted routine may stay in a running state for
    // good, and the join would then wait for a call that nobody ends.
    cancel_();
    thread_.join();
  }

  void Cancel() { cancel_(); }
  bool returned() const { return returned_; }
  bool closed() const { return queue_->closed(); }
  // Every answer so far.
  std::vector<types::CallableResponse> Answers() {
    // Moves what the queue holds at this moment into answers_ without waiting, then gives a copy
    // of the whole list, so answers read by an earlier poll are not lost to a later one. answers_
    // has no lock: this and Progressed belong to one thread at a time.
    while (auto answer = queue_->try_receive()) {
      answers_.push_back(std::move(*answer));
    }
    return answers_;
  }
  // Whether a progress answer holds the text.
  bool Progressed(const std::string& text) {
    const auto all = Answers();
    // Searches the whole list rather than the last answer, so a poll that comes late still finds a
    // state that newer progress has replaced.
    return std::any_of(all.begin(), all.end(), [&](const types::CallableResponse& a) {
      return a.Status == types::CallableStatusProgress && a.Msg.find(text) != std::string::npos;
    });
  }

 private:
  types::CallableResponseQueue queue_ = std::make_shared<core::Channel<types::CallableResponse>>();
  CancelFunc cancel_;
  // Atomic because the call's thread writes it while the test's thread polls it.
  std::atomic<bool> returned_{false};
  std::vector<types::CallableResponse> answers_;
  std::jthread thread_;
};

// Sets up a logged-in robot double with a scripted routine model, a fake lease and a client whose
// two services are registered by name. A test scripts the model, starts a service on a
// RunningCall, moves the manual clock until the awaited answer shows, then reads the commands the
// model recorded.
class SpotCheckTest : public testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be looked
    // for here before robot_ is used.
    ASSERT_FALSE(HasFailure());
    model_ = SpotCheckModel::Install(*robot_);
    lease_ = std::make_shared<FakeLease>();
    // The client gets a plain pointer to the lease and does not own it; lease_ must outlive
    // client_.
    auto client = NewSpotCheckClient(lease_.get(), Dial(), log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    client_ = std::move(*client);
    client_->SetRedialClient(NewRedialClient([] {}, log_));
    // Fills services_.by_name, where Start looks the handlers up.
    client_->OfferServices(services_.face());
  }
  void TearDown() override {
    // Whatever still runs (a held sublease) is let go.
    lease_->Release();
  }

  // The parent context is the background one, so the call ends by its routine, by Cancel or by the
  // client's own cancellation. A service name that was not offered makes at() throw.
  std::unique_ptr<RunningCall> Start(const std::string& service) {
    return std::make_unique<RunningCall>(services_.by_name.at(service), Context::Background());
  }

  // The call's final answer once its handler has returned.
  types::CallableResponse Final(ScopedManualClock& clock, RunningCall& call) {
    // Non-fatal checks are used because ASSERT macros need a function returning void. Waiting for
    // the return first is what makes the last element of the list the final answer.
    EXPECT_TRUE(AdvanceUntil(clock, [&] { return call.returned(); }));
    EXPECT_TRUE(call.closed());
    auto answers = call.Answers();
    // A list that is empty or ends in a progress answer means the handler returned without a
    // result; the test is failed here and gets an empty response to go on with.
    if (answers.empty() || answers.back().Status == types::CallableStatusProgress) {
      ADD_FAILURE() << "no final answer";
      return {};
    }
    return answers.back();
  }

  std::shared_ptr<SpotCheckModel> model_;
  // Members are destroyed in reverse order: the registered services go first, then the client,
  // then the lease it points to. Moving lease_ below client_ would leave the client with a
  // dangling pointer during its own destruction.
  std::shared_ptr<FakeLease> lease_;
  std::unique_ptr<SpotCheckClient> client_;
  testing::AddedServices services_;
};

TEST(SpotCheckProgress, APercentageWithAtMostTwoDecimalsInItsShortestForm) {
  struct Case {
    float fraction;
    const char* text;
  };
  // The fraction is rounded as hundredths of a percent: 0.99999 is 99.999%, which rounds to 100,
  // while 0.9999 stays 99.99. 0.12345 is 12.345% and gives 12.35; 0.000049 is 0.0049%, below half
  // a hundredth, and gives 0. The negative case shows that the value is not clamped to the range
  // from 0 to 1.
  const Case cases[] = {{0.4253F, "42.53"}, {1.0F, "100"}, {0.0F, "0"},        {0.425F, "42.5"},
                        {0.5F, "50"},       {0.9999F, "99.99"}, {0.99999F, "100"}, {0.12345F, "12.35"},
                        {0.000049F, "0"},   {-0.001F, "-0.1"}};
  for (const Case& c : cases) {
    EXPECT_EQ(SpotCheckProgressText(c.fraction), c.text) << c.fraction;
  }
}

TEST_F(SpotCheckTest, ASpotCheckReportsItsStatesAndAnswersItsLastFeedback) {
  ScopedManualClock clock;
  // Waiting for a command is a good end here because earlier feedbacks have reported progress; the
  // same state as the first feedback is a failure, as the next test shows.
  Feedback last = FeedbackOf(Feedback::STATE_WAITING_FOR_COMMAND, 1);
  last.set_last_command(sp::SpotCheckCommandRequest::COMMAND_START);
  last.set_error(Feedback::ERROR_NONE);
  last.mutable_last_cal_timestamp()->set_seconds(1700000000);
  (*last.mutable_camera_results())["frontleft"];
  // The middle state is repeated because progress answers go out on a one-second period of their
  // own: three equal feedbacks keep the state current long enough for one of those answers to
  // carry it.
  model_->ScriptSpotCheck({FeedbackOf(Feedback::STATE_STARTING, 0.1F), FeedbackOf(Feedback::STATE_LOADCELL_CAL, 0.4253F),
                           FeedbackOf(Feedback::STATE_LOADCELL_CAL, 0.4253F),
                           FeedbackOf(Feedback::STATE_LOADCELL_CAL, 0.4253F), last});
  auto call = Start("diagnostics/spotCheck");
  ASSERT_TRUE(AdvanceUntil(clock, [&] {
    return call->Progressed("spot check state: STATE_LOADCELL_CAL; progress: 42.53%");
  }));
  const auto answer = Final(clock, *call);
  ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  const json sent = json::parse(answer.Payload);
  EXPECT_EQ(sent["state"], Feedback::STATE_WAITING_FOR_COMMAND);
  // The payload keeps the raw fraction, 1, and enums as numbers; the percentage and the state
  // names belong to the progress text only.
  EXPECT_EQ(sent["progress"], 1);
  EXPECT_EQ(sent["last_command"], 1);
  EXPECT_EQ(sent["last_cal_timestamp"], json({{"seconds", 1700000000}}));
  EXPECT_TRUE(sent.contains("header"));
  EXPECT_TRUE(sent["camera_results"].contains("frontleft"));

  // One start with a sublease, then one feedback a second, the first a
  // second after the start.
  const auto commands = model_->SpotCheckCommands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].command(), sp::SpotCheckCommandRequest::COMMAND_START);
  // Three numbers mean a sublease of the held [7], here [7, 1, 0], and not the lease itself.
  EXPECT_EQ(commands[0].lease().sequence_size(), 3);
  const auto feedback = robot_->Calls(kCheckFeedback);
  // As many polls as scripted feedbacks: the client stopped asking at the one that ended the
  // routine.
  ASSERT_EQ(feedback.size(), 5u);
  const auto start = robot_->Calls("/bosdyn.api.spot.SpotCheckService/SpotCheckCommand");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_GE(feedback[0].arrival - start[0].arrival, 1s);
  // Ticks are a second apart; an arrival may lag its tick by one step of
  // the test's clock.
  for (std::size_t i = 1; i < feedback.size(); ++i) {
    EXPECT_GE(feedback[i].arrival - feedback[i - 1].arrival, 900ms);
  }
  // Five polls span four intervals, 4 s, less one 100 ms step of lag. The check on single gaps
  // would accept four gaps of 900 ms, 3.6 s in all; this one rules out a period that is short
  // every time.
  EXPECT_GE(feedback.back().arrival - feedback.front().arrival, 3900ms);
  EXPECT_EQ(LogEntriesWith(*log_out_, "successfully completed spot check").size(), 1u);
}

TEST_F(SpotCheckTest, TheRobotsFailuresEndTheCallWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(RobotDouble&, SpotCheckModel&, FakeLease&)> script;
    const char* service;
    const char* message;
    // The commands the robot receives.
    std::size_t commands;
  };
  // The commands count tells how far a call got: 0 when no start reached the model, 1 when only
  // the start did. A failure therefore must not add a stop command, which would make it 2.
  const Case cases[] = {
      {"the robot never took the command",
       [](RobotDouble&, SpotCheckModel& m, FakeLease&) {
         m.ScriptSpotCheck({FeedbackOf(Feedback::STATE_WAITING_FOR_COMMAND)});
       },
       "diagnostics/spotCheck", "error running spot check: no spot check command feedback found", 1},
      {"the check failed",
       [](RobotDouble&, SpotCheckModel& m, FakeLease&) {
         Feedback failed = FeedbackOf(Feedback::STATE_ERROR);
         failed.set_error(Feedback::ERROR_LOADCELL_TIMEOUT);
         m.ScriptSpotCheck({FeedbackOf(Feedback::STATE_STARTING), failed});
       },
       "diagnostics/spotCheck",
       "error running spot check: error status returned: STATE_ERROR, with error message: ERROR_LOADCELL_TIMEOUT", 1},
      {"no body lease",
       [](RobotDouble&, SpotCheckModel&, FakeLease& l) { l.Drop(); }, "diagnostics/spotCheck",
       "error running spot check: no valid lease held", 0},
      {"the start command fails",
       [](RobotDouble& r, SpotCheckModel&, FakeLease&) {
         // The queued error answers the start in place of the model, which is why the model
         // records no command in this case.
         r.Enqueue("/bosdyn.api.spot.SpotCheckService/SpotCheckCommand",
                   RobotDouble::Reply::Error(grpc::StatusCode::UNAVAILABLE, "link down"));
       },
       "diagnostics/spotCheck", "error running spot check: rpc error: code = Unavailable desc = link down", 0},
      {"a feedback fails: the routine is not aborted",
       [](RobotDouble& r, SpotCheckModel& m, FakeLease&) {
         m.ScriptSpotCheck({FeedbackOf(Feedback::STATE_STARTING)});
         // The routine is scripted as still running, so the error comes from the RPC alone. One
         // recorded command proves that no abort followed it.
         r.Enqueue(kCheckFeedback, RobotDouble::Reply::Error(grpc::StatusCode::UNAVAILABLE, "link down"));
       },
       "diagnostics/spotCheck", "error running spot check: rpc error: code = Unavailable desc = link down", 1},
      {"a calibration never run",
       [](RobotDouble&, SpotCheckModel& m, FakeLease&) {
         m.ScriptCalibration({CalibrationOf(Calibration::STATUS_NEVER_RUN)});
       },
       "diagnostics/calibrateCameras", "error calibrating cameras: error status returned: STATUS_NEVER_RUN", 1},
      {"a calibration that loses its target",
       [](RobotDouble&, SpotCheckModel& m, FakeLease&) {
         // The first feedback is a running one, so the failure is met in the middle of the polling
         // and not at its first answer as in the case above.
         m.ScriptCalibration({CalibrationOf(Calibration::STATUS_PROCESSING, 0.2F),
                              CalibrationOf(Calibration::STATUS_TARGET_NOT_CENTERED)});
       },
       "diagnostics/calibrateCameras", "error calibrating cameras: error status returned: STATUS_TARGET_NOT_CENTERED",
       1},
      {"a calibration feedback fails",
       [](RobotDouble& r, SpotCheckModel& m, FakeLease&) {
         m.ScriptCalibration({CalibrationOf(Calibration::STATUS_PROCESSING)});
         r.Enqueue(kCalibrationFeedback, RobotDouble::Reply::Error(grpc::StatusCode::INTERNAL, "broken"));
       },
       "diagnostics/calibrateCameras", "error calibrating cameras: rpc error: code = Internal desc = broken", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued replies, scripts and recorded commands stay with a robot, so sharing one would mix
    // the counts of the cases. Declaration order matters below: the call is declared last and is
    // joined before the client, lease, login and robot it uses are destroyed.
    auto robot = RobotDouble::Start();
    ASSERT_TRUE(robot.has_value());
    // A robot, lease and client of the case's own.
    (void)(*robot)->AnswerLogin();
    auto auth = NewAuthClient((*robot)->address(), log_, (*robot)->root_pem());
    ASSERT_TRUE(auth.has_value());
    ASSERT_TRUE((*auth)->Authenticate(Context::Background(), "u", "p").has_value());
    auto model = SpotCheckModel::Install(**robot);
    auto lease = std::make_shared<FakeLease>();
    // The dial function holds a plain pointer to the auth client, which is declared earlier and so
    // outlives the client.
    auto client = NewSpotCheckClient(
        lease.get(), [a = auth->get()](std::string_view authority) { return a->Dial(authority); }, log_);
    ASSERT_TRUE(client.has_value());
    (*client)->SetRedialClient(NewRedialClient([] {}, log_));
    testing::AddedServices services;
    (*client)->OfferServices(services.face());
    c.script(**robot, *model, *lease);

    ScopedManualClock clock;
    RunningCall call(services.by_name.at(c.service), Context::Background());
    const auto answer = Final(clock, call);
    EXPECT_EQ(answer.Status, types::CallableStatusFailed);
    EXPECT_EQ(answer.Msg, c.message);
    // A case runs only one of the two services, so the other list is empty and the sum is that
    // service's count.
    EXPECT_EQ(model->SpotCheckCommands().size() + model->CalibrationCommands().size(), c.commands);
  }
}

TEST_F(SpotCheckTest, ACalibrationReportsProgressAndAnswersNothingOnSuccess) {
  ScopedManualClock clock;
  // Repeated for the same reason as in the Spot Check test: a progress answer has to fall while
  // 50% is the latest value.
  model_->ScriptCalibration({CalibrationOf(Calibration::STATUS_PROCESSING, 0.5F),
                             CalibrationOf(Calibration::STATUS_PROCESSING, 0.5F),
                             CalibrationOf(Calibration::STATUS_PROCESSING, 0.5F),
                             CalibrationOf(Calibration::STATUS_SUCCESS, 1)});
  auto call = Start("diagnostics/calibrateCameras");
  ASSERT_TRUE(AdvanceUntil(
      clock, [&] { return call->Progressed("camera calibration state: STATUS_PROCESSING; progress: 50%"); }));
  const auto answer = Final(clock, *call);
  EXPECT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  // Unlike Spot Check, a finished calibration has no feedback to hand over, so success comes with
  // an empty payload.
  EXPECT_EQ(answer.Payload, "");
  const auto commands = model_->CalibrationCommands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].command(), sp::CameraCalibrationCommandRequest::COMMAND_START);
}

TEST_F(SpotCheckTest, ACancelledCallStopsItsRoutineOnTheRobotWithANewSublease) {
  struct Case {
    const char* service;
    std::function<std::vector<std::pair<int, std::string>>()> commands;
    // Held as an int because the two services have different command enums; the recorded commands
    // are turned into ints as well.
    int stop;
  };
  const Case cases[] = {
      {"diagnostics/spotCheck",
       [&] {
         std::vector<std::pair<int, std::string>> out;
         for (const auto& c : model_->SpotCheckCommands()) {
           // The lease is kept in serialized form so that two subleases can be compared as plain
           // strings.
           out.emplace_back(c.command(), c.lease().SerializeAsString());
         }
         return out;
       },
       sp::SpotCheckCommandRequest::COMMAND_ABORT},
      {"diagnostics/calibrateCameras",
       [&] {
         std::vector<std::pair<int, std::string>> out;
         for (const auto& c : model_->CalibrationCommands()) {
           out.emplace_back(c.command(), c.lease().SerializeAsString());
         }
         return out;
       },
       sp::CameraCalibrationCommandRequest::COMMAND_CANCEL},
  };
  // A routine that stays in a running state (a user abort included) until
  // it is stopped.
  model_->ScriptSpotCheck({FeedbackOf(Feedback::STATE_USER_ABORTED, 0.3F)});
  model_->ScriptCalibration({CalibrationOf(Calibration::STATUS_PROCESSING, 0.3F)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    ScopedManualClock clock;
    auto call = Start(c.service);
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return call->Progressed("progress: 30%"); }));
    // The 30% answer must come from a call that is still running, otherwise the cancel below would
    // have nothing to stop.
    EXPECT_FALSE(call->returned());
    call->Cancel();
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return call->returned(); }, 5s));
    EXPECT_TRUE(call->closed());
    const auto answers = call->Answers();
    // The final answer is optional for a cancelled call, since its context has already ended when
    // it would be sent; only if there is one are its status and text checked.
    if (!answers.empty() && answers.back().Status != types::CallableStatusProgress) {
      EXPECT_EQ(answers.back().Status, types::CallableStatusCancelled);
      EXPECT_EQ(answers.back().Msg, "context cancelled");
    }
    const auto commands = c.commands();
    // Exactly the start and the stop: a repeated stop would make three. The second carries a later
    // sublease, [7, 2, 0] after [7, 1, 0] in the first case, and [7, 4, 0] after [7, 3, 0] in the
    // second, as both share the fixture's lease.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].first, c.stop);
    EXPECT_NE(commands[1].second, commands[0].second);
  }
  EXPECT_EQ(LogEntriesWith(*log_out_, "successfully stopped spot check").size(), 1u);
  EXPECT_EQ(LogEntriesWith(*log_out_, "successfully stopped camera calibration").size(), 1u);
}

TEST_F(SpotCheckTest, ACallCancelledWhileTheRobotIsAskedStillStopsTheRoutine) {
  ScopedManualClock clock;
  model_->ScriptSpotCheck({FeedbackOf(Feedback::STATE_CAMERA_CHECK, 0.4F)});
  auto call = Start("diagnostics/spotCheck");
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return call->Progressed("40%"); }));
  // The next feedback is held by the robot; the call is cancelled meanwhile.
  robot_->Delay(kCheckFeedback, 1h);
  // Waits until the poll is really pending at the robot. Without this the cancel could fall
  // between two polls, which the test above already covers.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return robot_->InFlight() > 0; }));
  call->Cancel();
  // The robot would hold its reply for an hour, so a return within 5 s shows that the cancel broke
  // off the pending RPC.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return call->returned(); }, 5s));
  const auto commands = model_->SpotCheckCommands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].command(), sp::SpotCheckCommandRequest::COMMAND_ABORT);
  // The poll fails because of the call's own cancellation, which must not be logged as a feedback
  // error.
  EXPECT_TRUE(LogEntriesWith(*log_out_, "error getting spot check feedback").empty());
}

TEST_F(SpotCheckTest, WaitingForCancellationStopsRunningCallsAndRefusesLaterOnes) {
  ScopedManualClock clock;
  model_->ScriptSpotCheck({FeedbackOf(Feedback::STATE_CAMERA_CHECK, 0.6F)});
  model_->ScriptCalibration({CalibrationOf(Calibration::STATUS_PROCESSING, 0.6F)});
  // Two calls run on one client at the same time, so the wait has to count both and not stop at
  // the first that ends.
  auto check = Start("diagnostics/spotCheck");
  auto calibration = Start("diagnostics/calibrateCameras");
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return check->Progressed("60%") && calibration->Progressed("60%"); }));

  // Runs on the test's own thread while the clock stands still: cancelling, both stop commands and
  // the signal must work without a tick.
  client_->WaitForChecksCancellation();
  // Both calls have ended (their handlers return right after).
  EXPECT_TRUE(Eventually([&] { return check->returned() && calibration->returned(); }));
  EXPECT_EQ(model_->SpotCheckCommands().back().command(), sp::SpotCheckCommandRequest::COMMAND_ABORT);
  EXPECT_EQ(model_->CalibrationCommands().back().command(), sp::CameraCalibrationCommandRequest::COMMAND_CANCEL);
  EXPECT_EQ(LogEntriesWith(*log_out_, "successfully completed waiting for spot checks cancellation").size(), 1u);

  // The client stays cancelled: a later call ends at once, sending nothing.
  const auto sent = robot_->Calls().size();
  auto later = Start("diagnostics/spotCheck");
  ASSERT_TRUE(Eventually([&] { return later->returned(); }));
  const auto answers = later->Answers();
  // A single answer, with no progress before it, shows that the call was refused before a routine
  // was started.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusCancelled);
  EXPECT_EQ(answers[0].Msg, "context cancelled");
  EXPECT_EQ(robot_->Calls().size(), sent);

  // A second wait has nothing to wait for.
  client_->WaitForChecksCancellation();
  EXPECT_EQ(LogEntriesWith(*log_out_, "successfully completed waiting for spot checks cancellation").size(), 2u);
}

// The client's end aborts a check under way, as a wait for cancellation
// would, and returns once the check's call has ended.
TEST_F(SpotCheckTest, ReleasingTheClientAbortsACheckUnderWayAndReturnsOnceItsCallHasEnded) {
  ScopedManualClock clock;
  model_->ScriptSpotCheck({FeedbackOf(Feedback::STATE_CAMERA_CHECK, 0.6F)});
  auto check = Start("diagnostics/spotCheck");
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return check->Progressed("60%"); }));

  std::atomic<bool> released{false};
  // The release blocks until the check has ended, so it gets its own thread and the test can put a
  // limit on it. The flag is declared first, since the thread is joined before the flag goes away.
  std::jthread releaser([&] {
    client_.reset();
    released = true;
  });
  if (!Eventually([&] { return released.load(); })) {
    check->Cancel();  // lets the release end
    FAIL() << "the release waited for the check to end by itself";
  }
  EXPECT_TRUE(Eventually([&] { return check->returned(); }));
  // The model is held by the fixture and not by the client, so its commands can still be read
  // after the client is gone.
  EXPECT_EQ(model_->SpotCheckCommands().back().command(), sp::SpotCheckCommandRequest::COMMAND_ABORT);
}

TEST_F(SpotCheckTest, WaitingForCancellationGivesUpAfterFiveSeconds) {
  ScopedManualClock clock;
  model_->ScriptSpotCheck({FeedbackOf(Feedback::STATE_STARTING)});
  // The abort's sublease (the second) never comes until released.
  lease_->hold_at = 2;
  auto check = Start("diagnostics/spotCheck");
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return check->Progressed("STATE_STARTING"); }));

  std::atomic<bool> waited{false};
  std::jthread waiter([&] {
    client_->WaitForChecksCancellation();
    waited = true;
  });
  // The abort has begun once the wait has cancelled the client.
  ASSERT_TRUE(Eventually([&] { return !LogEntriesWith(*log_out_, "stopping spot check...").empty(); }));
  // Stops 100 ms short of the 5 s limit, and the next step of 100 ms reaches it exactly, so the
  // limit is checked from both sides.
  clock.Advance(4900ms);
  EXPECT_FALSE(Eventually([&] { return waited.load(); }, 100ms));
  clock.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return waited.load(); }));
  EXPECT_EQ(LogEntriesWith(*log_out_, "timed out waiting for running spot checks cancellation").size(), 1u);
  // Giving up ends the wait and not the call, whose thread is still held by the missing sublease.
  EXPECT_FALSE(check->returned());

  // The sublease comes after the abort's own 5 s: the abort is given up
  // unsent, and the call ends.
  lease_->Release();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return check->returned(); }, 5s));
  // Only the start was received, so the abort whose time had run out was not sent late.
  EXPECT_EQ(model_->SpotCheckCommands().size(), 1u);
  EXPECT_EQ(LogEntriesWith(*log_out_, "error stopping spot check with new ctx").size(), 1u);
}

TEST_F(SpotCheckTest, CancelledCallsLeaveNoThreadOrDescriptorBehind) {
  ScopedManualClock clock;
  model_->ScriptSpotCheck({FeedbackOf(Feedback::STATE_CAMERA_CHECK, 0.5F)});
  // The RunningCall is destroyed at the end of the lambda, which joins its thread, so the test's
  // own thread does not count as left behind.
  const auto one = [&] {
    auto call = Start("diagnostics/spotCheck");
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return call->Progressed("50%"); }));
    call->Cancel();
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return call->returned(); }, 5s));
  };
  // One call runs before the baseline is taken, so that threads and descriptors made once at first
  // use are not mistaken for a leak.
  one();
  const auto baseline = tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 5; ++i) {
    one();
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
  // Six calls, one before the baseline and five after it, with a start and an abort each: 12
  // commands.
  EXPECT_EQ(model_->SpotCheckCommands().size(), 12u);
}

TEST_F(SpotCheckTest, WaitingWithNothingRunningReturnsAtOnce) {
  ScopedManualClock clock;
  // The clock is not moved, so a wait that ran until its time limit instead of seeing that no call
  // runs would not come back.
  client_->WaitForChecksCancellation();
  EXPECT_EQ(LogEntriesWith(*log_out_, "successfully completed waiting for spot checks cancellation").size(), 1u);
  auto verified = client_->VerifyCallbacks();
  EXPECT_TRUE(verified.has_value());
  // This client was given a dial function but no redial client, so the check has to fail on
  // exactly the missing one.
  auto bare = NewSpotCheckClient(lease_.get(), Dial(), log_);
  ASSERT_TRUE(bare.has_value());
  ASSERT_FALSE((*bare)->VerifyCallbacks().has_value());
  EXPECT_EQ((*bare)->VerifyCallbacks().error().what(), "nil redialClient");
}

}  // namespace
}  // namespace tarvo::spot
