// The E-Stop endpoint against the robot double's E-Stop model, on the
// manual clock.
#include "internal/spot/client/estop/estop_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bosdyn/api/estop.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/test_robot.h"
#include "internal/spot/client/test_sourcer.h"
#include "testing/spot/robot_double_estop.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"
#include "testing/tcp_relay.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::EstopModel;
using tarvo::testing::Eventually;
using tarvo::testing::LogEntriesWith;
using tarvo::testing::RobotDouble;
namespace api = bosdyn::api;

// These paths are the keys for both the calls the robot double records and the replies queued for
// it. A path that differs from the one the client calls finds no calls, so a check that nothing
// was sent would pass without proving anything.
constexpr char kGetConfig[] = "/bosdyn.api.EstopService/GetEstopConfig";
constexpr char kGetStatus[] = "/bosdyn.api.EstopService/GetEstopSystemStatus";
constexpr char kSetConfig[] = "/bosdyn.api.EstopService/SetEstopConfig";
constexpr char kRegister[] = "/bosdyn.api.EstopService/RegisterEstopEndpoint";
constexpr char kDeregister[] = "/bosdyn.api.EstopService/DeregisterEstopEndpoint";
constexpr char kCheckIn[] = "/bosdyn.api.EstopService/EstopCheckIn";
constexpr char kAgentName[] = "tarvo-agent-test";

// A request that doesn't parse fails the test but doesn't end it; the caller still gets a message
// to compare. M can't be deduced from the argument, so each call names it.
template <class M>
M RequestOf(const RobotDouble::Call& call) {
  M message;
  EXPECT_TRUE(call.Request(message));
  return message;
}

// Each test sets the robot's configuration on model_, builds the client with Make, and then
// usually takes over the time with a ScopedManualClock. What the client did is read back from the
// calls robot_ recorded, the state of model_, the topics in sourcer_ and the log.
class EstopTest : public testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked here
    // before robot_ is used.
    ASSERT_FALSE(HasFailure());
    model_ = EstopModel::Install(*robot_);
    sourcer_ = std::make_shared<testing::RecordingSourcer>();
    // A main loop the test can end by itself, separate from the contexts passed to the single
    // calls.
    auto [ctx, cancel] = WithCancel(Context::Background());
    main_loop_ = ctx;
    end_main_loop_ = cancel;
  }
  void TearDown() override {
    // The check-in tasks run on the main loop, so they are told to end before the client is
    // destroyed.
    end_main_loop_();
    client_.reset();
  }

  // Builds the client under test on the main_loop_ of that moment, so a test that wants another
  // main loop must set it first. Without a dial function it connects straight to the robot double.
  // edit is the permission to write a new E-Stop configuration.
  void Make(std::string role, bool edit, DialFunc dial = nullptr) {
    auto client = NewEstopClient(main_loop_, kAgentName, std::move(role), edit, dial ? dial : Dial(), sourcer_, log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    client_ = std::move(*client);
    client_->SetRedialClient(NewRedialClient([] {}, log_));
    // Make can run more than once in a test; the list is emptied so that a name finds the services
    // of the new client only.
    services_ = {};
    client_->OfferServices(services_.face());
  }

  std::vector<RobotDouble::Call> CallsOf(const char* method) const { return robot_->Calls(method); }

  // The client of a "PDB_rooted" endpoint (9 s timeout, 13 s to cut power)
  // that reaches the robot through relay, logged in through it, so that a
  // test can stall or cut the link.
  void MakeThroughRelay(std::unique_ptr<tarvo::testing::TcpRelay>& relay) {
    DialFunc dial;
    ASSERT_NO_FATAL_FAILURE(DialThroughRelay(relay, dial));
    model_->SetConfig({{"PDB_rooted", 9s, 13s}});
    Make("PDB_rooted", false, std::move(dial));
  }


  // Runs RegisterEndpoint on a task and moves the clock until it returns.
  Status Register(ScopedManualClock& clock) {
    // RegisterEndpoint blocks until its second check-in, about 6 s of manual time. Called on the
    // test's own thread it would wait for a clock that nobody moves, so it runs on a task while
    // this thread advances the time.
    std::atomic<bool> done{false};
    // Starts as a failure, so that a registration that doesn't return can't be taken for a
    // success.
    Status result = Fail("did not return");
    core::TaskGroup tasks;
    tasks.spawn([&](const Context&) {
      result = client_->RegisterEndpoint(Context::Background());
      done = true;
    });
    EXPECT_TRUE(AdvanceUntil(clock, [&] { return done.load(); }, 60s));
    tasks.stop();
    return result;
  }

  // The service's answers; the call runs on a task, which must end by itself.
  std::vector<types::CallableResponse> CallService(const std::string& name) {
    std::vector<types::CallableResponse> answers;
    std::atomic<bool> done{false};
    core::TaskGroup tasks;
    tasks.spawn([&](const Context&) {
      answers = services_.Call(name, "{}");
      done = true;
    });
    // Unlike Register, this doesn't move the manual clock: the service has to answer while the
    // client's time stands still, so no periodic check-in falls due during the call.
    EXPECT_TRUE(Eventually([&] { return done.load(); }, 10s)) << name << " did not return";
    tasks.wait();
    return answers;
  }

  std::shared_ptr<EstopModel> model_;
  std::shared_ptr<testing::RecordingSourcer> sourcer_;
  Context main_loop_;
  CancelFunc end_main_loop_;
  std::unique_ptr<EstopClient> client_;
  testing::AddedServices services_;
};

TEST_F(EstopTest, WithoutTheRoleItWritesAConfigOfItsOwnAndConfirmsWithTwoCheckIns) {
  // The only role here is another one, so the client can't join this configuration and, with
  // permission, has to write its own.
  model_->SetConfig({{"operator", 5s, 7s}});
  // Read before the registration, because the write must name the configuration it replaces.
  const std::string old_id = model_->ConfigId();
  // The empty role stands for the default one, which the written endpoint must then carry.
  Make("", true);
  ScopedManualClock clock;
  ASSERT_TRUE(Register(clock).has_value());
  EXPECT_TRUE(client_->IsEndpointRegistered());

  const auto sets = CallsOf(kSetConfig);
  ASSERT_EQ(sets.size(), 1u);
  const auto set = RequestOf<api::SetEstopConfigRequest>(sets[0]);
  EXPECT_EQ(set.target_config_id(), old_id);
  ASSERT_EQ(set.config().endpoints_size(), 1);
  EXPECT_EQ(set.config().endpoints(0).role(), "PDB_rooted");
  EXPECT_EQ(set.config().endpoints(0).name(), kAgentName);
  EXPECT_EQ(set.config().endpoints(0).timeout().seconds(), 9);
  EXPECT_EQ(set.config().endpoints(0).cut_power_timeout().seconds(), 13);
  EXPECT_EQ(set.config().endpoints(0).timeout().nanos(), 0);
  EXPECT_TRUE(set.config().unique_id().empty());

  const auto registered = CallsOf(kRegister);
  ASSERT_EQ(registered.size(), 1u);
  // The registration must name the configuration in force after the write, not the one it
  // replaced.
  EXPECT_EQ(RequestOf<api::RegisterEstopEndpointRequest>(registered[0]).target_config_id(), model_->ConfigId());

  // The first check-in asks for a cut without answering; the second answers
  // the challenge it got, at NONE.
  const auto checkins = CallsOf(kCheckIn);
  ASSERT_EQ(checkins.size(), 2u);
  const auto first = RequestOf<api::EstopCheckInRequest>(checkins[0]);
  EXPECT_EQ(first.stop_level(), api::ESTOP_LEVEL_CUT);
  // No challenge has been received yet, so both fields are still zero.
  EXPECT_EQ(first.challenge(), 0u);
  EXPECT_EQ(first.response(), 0u);
  const auto second = RequestOf<api::EstopCheckInRequest>(checkins[1]);
  EXPECT_EQ(second.stop_level(), api::ESTOP_LEVEL_NONE);
  // The answer to a challenge is its bitwise complement: a challenge of 5 is answered with
  // 0xFFFFFFFFFFFFFFFA.
  EXPECT_EQ(second.response(), ~second.challenge());
  // Without this check, a client that lost the challenge and sent the complement of zero would
  // pass the line above.
  EXPECT_NE(second.challenge(), 0u);
  // Check-ins are due 3 s and 6 s after the registration. The upper limit of 7 s shows that the
  // registration is confirmed by the second one without a further interval in between.
  EXPECT_GE(checkins[0].arrival - registered[0].arrival, 3s);
  EXPECT_GE(checkins[1].arrival - registered[0].arrival, 6s);
  EXPECT_LT(checkins[1].arrival - registered[0].arrival, 7s);
  EXPECT_TRUE(model_->MotorsMayRun());

  // Registered already: at once, nothing sent.
  ASSERT_TRUE(client_->RegisterEndpoint(Context::Background()).has_value());
  EXPECT_EQ(CallsOf(kRegister).size(), 1u);
  EXPECT_EQ(LogEntriesWith(*log_out_, "successfully registered estop endpoint").size(), 1u);

  // Check-ins go on every 3 s and keep the motors allowed.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return CallsOf(kCheckIn).size() >= 5; }));
  EXPECT_TRUE(model_->MotorsMayRun());
}

TEST_F(EstopTest, WithTheRoleHeldByALiveEndpointItReplacesThatEndpoint) {
  // Timeouts other than the client's own 9 s and 13 s, so that the checks below can tell values
  // taken over from the robot's configuration from the client's defaults.
  model_->SetConfig({{"PDB_rooted", 20s, 25s}});
  const std::string other = model_->RegisterOther("PDB_rooted", "tablet");
  // Replacing the holder of a role works without permission to write a configuration, since the
  // configuration itself stays as it is.
  Make("PDB_rooted", false);
  ScopedManualClock clock;
  ASSERT_TRUE(Register(clock).has_value());

  EXPECT_TRUE(CallsOf(kSetConfig).empty());
  const auto deregs = CallsOf(kDeregister);
  ASSERT_EQ(deregs.size(), 1u);
  const auto dereg = RequestOf<api::DeregisterEstopEndpointRequest>(deregs[0]);
  // The endpoint to remove is named by the id the robot gave the other holder, not by the agent's
  // own name.
  EXPECT_EQ(dereg.target_endpoint().unique_id(), other);
  EXPECT_EQ(dereg.target_config_id(), model_->ConfigId());
  const auto reg = RequestOf<api::RegisterEstopEndpointRequest>(CallsOf(kRegister).at(0));
  EXPECT_EQ(reg.target_config_id(), model_->ConfigId());
  EXPECT_EQ(reg.new_endpoint().timeout().seconds(), 20);
  EXPECT_EQ(reg.new_endpoint().cut_power_timeout().seconds(), 25);
  EXPECT_TRUE(reg.new_endpoint().unique_id().empty());
  const auto endpoints = model_->Endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].name, kAgentName);
}

TEST_F(EstopTest, WithoutPermissionItPollsUntilTheRoleAppears) {
  model_->SetConfig({{"operator", 9s, 13s}});
  Make("agent_role", false);
  ScopedManualClock clock;
  std::atomic<bool> done{false};
  Status result = Fail("did not return");
  core::TaskGroup tasks;
  tasks.spawn([&](const Context&) {
    result = client_->RegisterEndpoint(Context::Background());
    done = true;
  });
  // Six reads of the configuration show a loop that goes on, not a single retry.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return CallsOf(kGetConfig).size() >= 6; }));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(CallsOf(kSetConfig).empty());
  const auto polls = CallsOf(kGetConfig);
  for (std::size_t i = 1; i < polls.size(); ++i) {
    // The waits between polls must stay between the 100 ms minimum and the 5 s maximum of the
    // backoff; the upper check allows 100 ms on top.
    EXPECT_GE(polls[i].arrival - polls[i - 1].arrival, 100ms);
    EXPECT_LE(polls[i].arrival - polls[i - 1].arrival, 5100ms);
  }
  model_->SetConfig({{"agent_role", 9s, 13s}});
  // The next poll is at most about 5 s away and the two check-ins take 6 s more, so about 11 s are
  // needed and 30 s leave room.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return done.load(); }, 30s));
  EXPECT_TRUE(result.has_value()) << result.error().what();
  EXPECT_TRUE(CallsOf(kSetConfig).empty());
  tasks.stop();
}

TEST_F(EstopTest, StopsAnswerAtOnceWithoutAnEndpointEvenWhileARegistrationPolls) {
  model_->SetConfig({{"operator", 9s, 13s}});
  Make("agent_role", false);
  ScopedManualClock clock;
  core::TaskGroup registering;
  registering.spawn([&](const Context& ctx) { (void)client_->RegisterEndpoint(ctx); });
  // After the second poll the registration is known to be in its waiting loop, which is the state
  // the stops must not be held up by.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return CallsOf(kGetConfig).size() >= 2; }));

  for (const auto& [service, failure] : std::vector<std::pair<std::string, std::string>>{
           {"ESTOP", "error setting estop; err: "}, {"estop/reset", "error resetting estop; err: "}}) {
    const auto answers = CallService(service);
    ASSERT_EQ(answers.size(), 1u) << service;
    EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
    // Stop and reset pass on the text of the same error that a deregistration uses, which is why
    // it speaks of deregistering.
    EXPECT_EQ(answers[0].Msg, failure + "no valid endpoint registered; no need to deregister endpoint");
    EXPECT_TRUE(answers[0].Payload.empty());
  }
  EXPECT_FALSE(client_->IsEndpointRegistered());
  // The refusal comes from the client itself: no check-in reached the robot.
  EXPECT_TRUE(CallsOf(kCheckIn).empty());
  // The role doesn't appear in this test, so the registration ends only because its task's context
  // is cancelled here.
  registering.stop();
}

TEST_F(EstopTest, EstopCutsPowerAndResetReleasesIt) {
  model_->SetConfig({{"PDB_rooted", 9s, 13s}});
  Make("PDB_rooted", false);
  ScopedManualClock clock;
  ASSERT_TRUE(Register(clock).has_value());
  ASSERT_TRUE(model_->MotorsMayRun());

  auto answers = CallService("ESTOP");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusSuccess);
  EXPECT_EQ(answers[0].Msg, "");
  // The registration's first check-in asked for a cut as well, but it answered no challenge and
  // isn't in this count.
  EXPECT_EQ(model_->CutCheckIns(), 1);
  EXPECT_FALSE(model_->MotorsMayRun());
  // The periodic check-ins keep asking for the cut.
  const std::size_t before = CallsOf(kCheckIn).size();
  // The count was taken after the service call returned, so the next check-in is a periodic one
  // and shows the level the client kept.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return CallsOf(kCheckIn).size() > before; }));
  EXPECT_EQ(RequestOf<api::EstopCheckInRequest>(CallsOf(kCheckIn).back()).stop_level(), api::ESTOP_LEVEL_CUT);
  EXPECT_FALSE(model_->MotorsMayRun());

  answers = CallService("estop/reset");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusSuccess);
  // The clock hasn't moved since the reset, so the release came from the reset's own check-in and
  // not from a periodic one.
  EXPECT_TRUE(model_->MotorsMayRun());

  // A failed stop still leaves the cut as the level the check-ins ask for.
  robot_->Enqueue(kCheckIn, RobotDouble::Reply::Error(14, "busy"));
  // The clock stands still during the call, so no periodic check-in can use up the queued error in
  // place of the stop.
  answers = CallService("ESTOP");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
  EXPECT_EQ(answers[0].Msg, "error setting estop; err: rpc error: code = Unavailable desc = busy");
  const std::size_t after = CallsOf(kCheckIn).size();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return CallsOf(kCheckIn).size() > after; }));
  // The reset had allowed the motors and the failed stop got only the queued error, so this cut
  // comes from the periodic check-in that followed.
  EXPECT_FALSE(model_->MotorsMayRun());
}

TEST_F(EstopTest, AStopAskedBeforeTheFirstCheckInIsNotReleasedByIt) {
  model_->SetConfig({{"PDB_rooted", 9s, 13s}});
  Make("PDB_rooted", false);
  ScopedManualClock clock;
  std::atomic<bool> done{false};
  Status registered = Fail("did not return");
  core::TaskGroup tasks;
  tasks.spawn([&](const Context&) {
    registered = client_->RegisterEndpoint(Context::Background());
    done = true;
  });
  // The endpoint counts as registered as soon as its check-ins are set up, before the first one is
  // sent. Eventually doesn't move the clock, so that first check-in, due after 3 s, can't happen
  // before the stop below.
  ASSERT_TRUE(Eventually([&] { return client_->IsEndpointRegistered(); }));
  // No challenge yet: the robot refuses this stop's answer, but the level
  // it asked for stays.
  EXPECT_FALSE(client_->Estop(Context::Background()).has_value());
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return done.load(); }));
  ASSERT_TRUE(registered.has_value()) << registered.error().what();
  const auto checkins = CallsOf(kCheckIn);
  // The refused stop and the two check-ins of the registration. Without the stop the last of them
  // would ask for NONE.
  ASSERT_GE(checkins.size(), 3u);
  EXPECT_EQ(RequestOf<api::EstopCheckInRequest>(checkins.back()).stop_level(), api::ESTOP_LEVEL_CUT);
  EXPECT_FALSE(model_->MotorsMayRun());
  tasks.stop();
}

TEST_F(EstopTest, MotorsOnAtStartUpReturnsAtOnceAndRetriesTenSecondsLater) {
  model_->SetConfig({{"operator", 9s, 13s}});
  model_->SetMotorsPowered(true);
  Make("", true);
  ScopedManualClock clock;
  // Success here means only that the retry was handed to a background task; the next line shows
  // that nothing is registered yet.
  ASSERT_TRUE(client_->RegisterEndpointAtStartup(main_loop_).has_value());
  EXPECT_FALSE(client_->IsEndpointRegistered());
  ASSERT_EQ(CallsOf(kSetConfig).size(), 1u);
  model_->SetMotorsPowered(false);
  clock.Advance(9s);
  // At 9 s the retry isn't due. The short wait gives one that came too early the chance to show
  // up.
  EXPECT_FALSE(Eventually([&] { return CallsOf(kSetConfig).size() > 1; }, 100ms));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return client_->IsEndpointRegistered(); }));
  const auto sets = CallsOf(kSetConfig);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_GE(sets[1].arrival - sets[0].arrival, 10s);
}

TEST_F(EstopTest, TheEndOfTheMainLoopDeregistersOnceOnAContextOfItsOwn) {
  struct Case {
    const char* name;
    bool refuse;
  };
  for (const Case& c : {Case{"accepted", false}, Case{"refused", true}}) {
    SCOPED_TRACE(c.name);
    // The round before ended its main loop, so each case needs a new one, set before Make passes
    // it to the client.
    auto [ctx, cancel] = WithCancel(Context::Background());
    main_loop_ = ctx;
    end_main_loop_ = cancel;
    model_->SetConfig({{"PDB_rooted", 9s, 13s}});
    Make("PDB_rooted", false);
    ScopedManualClock clock;
    ASSERT_TRUE(Register(clock).has_value());
    // Queued only after the registration succeeded, so the refusal goes to the deregistration at
    // the end of the main loop.
    if (c.refuse) {
      api::DeregisterEstopEndpointResponse refused;
      refused.set_status(api::DeregisterEstopEndpointResponse::STATUS_MOTORS_ON);
      robot_->Enqueue(kDeregister, RobotDouble::Reply::Of(refused));
    }
    // The recorded calls add up over both cases, so the checks compare with the counts from just
    // before the end.
    const std::size_t deregs = CallsOf(kDeregister).size();
    const std::size_t checkins = CallsOf(kCheckIn).size();
    end_main_loop_();
    // The main loop's context is already cancelled at this point; a deregistration sent on it
    // would not reach the robot.
    ASSERT_TRUE(Eventually([&] { return CallsOf(kDeregister).size() == deregs + 1; }));
    EXPECT_FALSE(client_->IsEndpointRegistered());
    // As long as one check-in interval and longer than the 1 s before a first repeated
    // deregistration, so either would show up if it were still running.
    clock.Advance(3s);
    EXPECT_FALSE(Eventually([&] { return CallsOf(kDeregister).size() > deregs + 1; }, 200ms));
    EXPECT_EQ(CallsOf(kCheckIn).size(), checkins);
    if (c.refuse) {
      EXPECT_EQ(model_->Endpoints().size(), 1u);
      ASSERT_TRUE(Eventually([&] { return LogEntriesWith(*log_out_, "failed to deregister endpoint").size() == 1; }));
      EXPECT_EQ(LogEntriesWith(*log_out_, "failed to deregister endpoint")[0]["err"],
                "deregister endpoint status was not ok: STATUS_MOTORS_ON");
    } else {
      EXPECT_TRUE(model_->Endpoints().empty());
    }
    client_.reset();
  }
}

TEST_F(EstopTest, AStaleEndpointIsRegisteredAfresh) {
  model_->SetConfig({{"PDB_rooted", 9s, 13s}});
  Make("PDB_rooted", false);
  ScopedManualClock clock;
  ASSERT_TRUE(Register(clock).has_value());
  // A check-in fails, and so does the deregistration after it.
  robot_->Enqueue(kCheckIn, RobotDouble::Reply::Error(14, "down"));
  // A deregistration first asks the robot whether it still holds the endpoint, so an error on the
  // status call is enough to make it fail.
  robot_->Enqueue(kGetStatus, RobotDouble::Reply::Error(14, "down"));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !client_->IsEndpointRegistered(); }));
  ASSERT_TRUE(Eventually([&] { return LogEntriesWith(*log_out_, "failed to deregister endpoint").size() == 1; }));
  const std::size_t checkins = CallsOf(kCheckIn).size();
  // Two check-in intervals, in which a task that was still running would have sent something.
  clock.Advance(6s);
  EXPECT_FALSE(Eventually([&] { return CallsOf(kCheckIn).size() > checkins; }, 100ms));
  // The robot still holds the dead endpoint; a new registration replaces it.
  ASSERT_TRUE(Register(clock).has_value());
  EXPECT_TRUE(client_->IsEndpointRegistered());
  EXPECT_EQ(CallsOf(kRegister).size(), 2u);
  EXPECT_EQ(model_->Endpoints().size(), 1u);
  EXPECT_TRUE(model_->MotorsMayRun());
}

TEST_F(EstopTest, DeregisterSendsNothingWithoutAnEndpointAndClearsOneTheRobotDropped) {
  model_->SetConfig({{"PDB_rooted", 9s, 13s}});
  Make("PDB_rooted", false);
  ASSERT_TRUE(client_->DeregisterEndpoint(Context::Background()).has_value());
  // The status request is the first call of a deregistration, so its absence shows that the client
  // didn't contact the robot.
  EXPECT_TRUE(CallsOf(kGetStatus).empty());
  ScopedManualClock clock;
  ASSERT_TRUE(Register(clock).has_value());
  // Setting the configuration again drops the registered endpoint on the robot, while the client
  // still believes it has one.
  model_->SetConfig({{"PDB_rooted", 9s, 13s}});
  ASSERT_TRUE(client_->DeregisterEndpoint(Context::Background()).has_value());
  // The status showed the endpoint was gone, so there was nothing to remove; the client still
  // reports success and forgets it.
  EXPECT_TRUE(CallsOf(kDeregister).empty());
  EXPECT_FALSE(client_->IsEndpointRegistered());
}

TEST_F(EstopTest, ARegistrationRightAfterADeregistrationKeepsItsCheckIns) {
  model_->SetConfig({{"PDB_rooted", 9s, 13s}});
  Make("PDB_rooted", false);
  ScopedManualClock clock;
  // Each round registers right after a deregistration, when the previous check-in task may still
  // be finishing. Its cleanup must not touch the endpoint that came after it.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Register(clock).has_value());
    ASSERT_TRUE(client_->DeregisterEndpoint(Context::Background()).has_value());
    EXPECT_TRUE(model_->Endpoints().empty());
  }
  ASSERT_TRUE(Register(clock).has_value());
  // The ended check-in tasks cleaned up after themselves only.
  const std::size_t checkins = CallsOf(kCheckIn).size();
  // Two further check-ins show a task that keeps running, not just one that had a call under way.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return CallsOf(kCheckIn).size() >= checkins + 2; }));
  EXPECT_TRUE(client_->IsEndpointRegistered());
  EXPECT_EQ(model_->Endpoints().size(), 1u);
  EXPECT_TRUE(model_->MotorsMayRun());
}

TEST_F(EstopTest, RegistrationFailuresNameTheStatus) {
  struct Case {
    const char* name;
    int status;
    const char* message;
  };
  // 42 has no name in the enum. The protobuf message still carries it, and the error text then
  // shows the number itself.
  const std::vector<Case> cases = {
      {"named", api::RegisterEstopEndpointResponse::STATUS_INVALID_ENDPOINT,
       "unable to register endpoint: failed to register estop, status was STATUS_INVALID_ENDPOINT"},
      {"unknown number", 42, "unable to register endpoint: failed to register estop, status was 42"},
  };
  model_->SetConfig({{"PDB_rooted", 9s, 13s}});
  Make("PDB_rooted", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::RegisterEstopEndpointResponse refused;
    refused.set_status(static_cast<api::RegisterEstopEndpointResponse::Status>(c.status));
    robot_->Enqueue(kRegister, RobotDouble::Reply::Of(refused));
    const auto answers = CallService("estop/register");
    // The service may send more than one answer; the last one holds the outcome. No clock is
    // needed, because the refusal comes before the first check-in.
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().Status, types::CallableStatusFailed);
    EXPECT_EQ(answers.back().Msg, c.message);
    EXPECT_FALSE(client_->IsEndpointRegistered());
  }
  // An endpoint mismatch without permission to write a configuration.
  model_->RegisterOther("PDB_rooted", "tablet");
  api::RegisterEstopEndpointResponse mismatch;
  mismatch.set_status(api::RegisterEstopEndpointResponse::STATUS_ENDPOINT_MISMATCH);
  robot_->Enqueue(kRegister, RobotDouble::Reply::Of(mismatch));
  auto failed = client_->RegisterEndpoint(Context::Background());
  ASSERT_FALSE(failed.has_value());
  // After a mismatch the client would turn to a configuration of its own, which it may not write
  // here, so the caller gets that reason instead of the mismatch.
  EXPECT_TRUE(failed.error().is(ErrSettingEstopConfigDisallowed));
  EXPECT_TRUE(CallsOf(kSetConfig).empty());
}

TEST_F(EstopTest, PublishesStateEverySecondAndTheRegistrationTimeOnlyOnceConfirmed) {
  model_->SetConfig({{"PDB_rooted", 9s, 13s}});
  Make("PDB_rooted", false);
  ScopedManualClock clock;
  core::TaskGroup tasks;
  tasks.spawn([this](const Context& ctx) { client_->PublishEstopInfo(ctx); });
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On(kEstopRegisteredTopic).size() >= 2; }));
  EXPECT_EQ(sourcer_->On(kEstopRegisteredTopic).back(), false);
  EXPECT_TRUE(sourcer_->On(kEstopLastRegistrationTopic).empty());
  // Checked before Register, which reads the configuration itself. Until then a request could only
  // come from the publisher, which must not ask the robot while nobody is subscribed.
  EXPECT_TRUE(CallsOf(kGetConfig).empty());
  EXPECT_TRUE(CallsOf(kGetStatus).empty());

  ASSERT_TRUE(Register(clock).has_value());
  sourcer_->Subscribe(std::string(kEstopStatusTopic));
  sourcer_->Subscribe(std::string(kEstopConfigTopic));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !sourcer_->On(kEstopStatusTopic).empty(); }));
  // A tick may read the registration time just before the registration
  // ends and its flag just after: the time then comes with the next tick.
  ASSERT_TRUE(AdvanceUntil(clock, [&] {
    return sourcer_->On(kEstopRegisteredTopic).back() == true && !sourcer_->On(kEstopLastRegistrationTopic).empty();
  }));
  const auto stamp = sourcer_->On(kEstopLastRegistrationTopic);
  ASSERT_FALSE(stamp.empty());
  EXPECT_TRUE(stamp.back().is_number_integer());
  EXPECT_EQ(sourcer_->On(kEstopConfigTopic).back(), "bosdyn.api.GetEstopConfigResponse");
  const auto status = sourcer_->On(kEstopStatusTopic).back();
  EXPECT_EQ(status["stop_level"], "ESTOP_LEVEL_NONE");
  ASSERT_EQ(status["endpoints"].size(), 1u);
  EXPECT_EQ(status["endpoints"][0]["stop_level"], "ESTOP_LEVEL_NONE");
  EXPECT_EQ(status["endpoints"][0]["endpoint"]["name"], kAgentName);

  // A level this client does not name is published as its number.
  api::GetEstopSystemStatusResponse odd;
  odd.mutable_status()->set_stop_level(static_cast<api::EstopStopLevel>(9));
  robot_->Enqueue(kGetStatus, RobotDouble::Reply::Of(odd));
  // The queued reply serves one status request; later ones are answered by the model again.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On(kEstopStatusTopic).back()["stop_level"] == "9"; }));
  tasks.stop();
}

// Through a relay that stalls: the stop fails by its deadline instead of
// hanging, the robot cuts power once the endpoint's timeout passes, and a
// registration after the link is back works.
TEST_F(EstopTest, AStalledLinkFailsTheStopByItsDeadlineAndTheRobotCutsPower) {
  std::unique_ptr<tarvo::testing::TcpRelay> relay;
  ASSERT_NO_FATAL_FAILURE(MakeThroughRelay(relay));
  ScopedManualClock clock;
  ASSERT_TRUE(Register(clock).has_value());
  ASSERT_TRUE(model_->MotorsMayRun());

  relay->Stall();
  // Real time, not the manual clock: the clock isn't advanced during the call, so the deadline of
  // the RPC has to run out by itself.
  const auto started = std::chrono::steady_clock::now();
  const auto answers = CallService("ESTOP");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
  // Only the start is compared, because the text gRPC adds after the code can differ.
  EXPECT_EQ(answers[0].Msg.rfind("error setting estop; err: rpc error: code = DeadlineExceeded", 0), 0u)
      << answers[0].Msg;
  // The stop may first wait for a check-in that holds the endpoint's lock for up to its 3 s
  // deadline, then use its own 3 s: 6 s in all, plus 500 ms of tolerance.
  EXPECT_LE(took, 2 * kEstopCheckInInterval + 500ms);

  // Check-ins stop getting through; the robot cuts power after the timeout.
  const std::size_t received = CallsOf(kCheckIn).size();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !client_->IsEndpointRegistered(); }, 20s));
  // The client gave up on its own side; nothing came through the stalled link in the meantime.
  EXPECT_EQ(CallsOf(kCheckIn).size(), received);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !model_->MotorsMayRun(); }, 10s));
  const auto last_valid = CallsOf(kCheckIn).back().arrival;
  // The robot counts from the last check-in it received, so the cut can't come before the 9 s
  // timeout has passed since then.
  EXPECT_GE(clock.wall_now() - last_valid, 9s);

  relay->Restore();
  ASSERT_TRUE(Register(clock).has_value());
  EXPECT_TRUE(client_->IsEndpointRegistered());
  EXPECT_TRUE(model_->MotorsMayRun());
}

// A link lost for longer than the endpoint's timeout: the check-ins end, the
// deregistration after them fails on the dead link, and the robot cuts the
// motors. Once the link is back the endpoint must not stay behind on the
// robot, where it would keep every operator's motors cut.
TEST_F(EstopTest, AnEndpointLeftOnTheRobotByALostLinkIsDeregisteredOnceTheLinkIsBack) {
  std::unique_ptr<tarvo::testing::TcpRelay> relay;
  ASSERT_NO_FATAL_FAILURE(MakeThroughRelay(relay));
  ScopedManualClock clock;
  ASSERT_TRUE(Register(clock).has_value());
  ASSERT_TRUE(model_->MotorsMayRun());

  relay->Cut();
  const auto cut_at = clock.steady_now();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !client_->IsEndpointRegistered(); }, 20s));
  // The deregistration must have failed on the dead link before it is restored; one still under
  // way might succeed and leave nothing to retry.
  ASSERT_TRUE(Eventually([&] { return !LogEntriesWith(*log_out_, "failed to deregister endpoint").empty(); }));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !model_->MotorsMayRun(); }, 15s));
  // Brings the outage to at least 15 s, past both the 9 s timeout and the 13 s power-cut timeout.
  // If the waits above took 12 s, the clock moves 3 s more.
  if (const auto lost = clock.steady_now() - cut_at; lost < 15s) {
    clock.Advance(15s - lost);
  }
  ASSERT_EQ(model_->Endpoints().size(), 1u);

  relay->Restore();
  // The retries wait at most 30 s between attempts, so one falls due within this minute.
  EXPECT_TRUE(AdvanceUntil(clock, [&] { return model_->Endpoints().empty(); }, 60s));
  EXPECT_FALSE(client_->IsEndpointRegistered());
  // Nothing is tried once the robot has let the endpoint go (and the client
  // has its answer).
  ASSERT_TRUE(Eventually([&] {
    // The robot drops the endpoint before the client has read the reply, so the log entry is
    // awaited before the calls are counted.
    return !LogEntriesWith(*log_out_, "deregistered the endpoint left on the robot after its check-ins ended").empty();
  }));
  // Both methods are counted, since a further attempt would begin with a status request.
  const std::size_t deregistrations = CallsOf(kDeregister).size() + CallsOf(kGetStatus).size();
  // Four times the longest wait between retries, so a retry loop that was still running would have
  // sent something by now.
  clock.Advance(2min);
  EXPECT_FALSE(Eventually([&] { return CallsOf(kDeregister).size() + CallsOf(kGetStatus).size() > deregistrations; },
                          200ms));
  // An operator may register again.
  ASSERT_TRUE(Register(clock).has_value());
  EXPECT_TRUE(model_->MotorsMayRun());
}

}  // namespace
}  // namespace tarvo::spot
