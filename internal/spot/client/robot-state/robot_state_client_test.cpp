// The robot-state client against the robot double's robot-state model, on
// the manual clock: the poll and its publications, the idle estimate, the
// back-off on empty answers, the metrics, ROS odometry and the Wi-Fi
// statistics of the data buffer.
#include "internal/spot/client/robot-state/robot_state_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/timestamp.pb.h>
#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/robot_state.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/duration/duration.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/test_robot.h"
#include "internal/spot/client/test_sourcer.h"
#include "internal/spot/client/test_time_client.h"
#include "internal/spot/common/grpc_call.h"
#include "testing/spot/robot_double_robot_state.h"
#include "testing/spot/robot_https.h"
#include "testing/support/temp_dir.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/tcp_relay.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;
using tarvo::testing::kGetRobotMetrics;
using tarvo::testing::kGetRobotState;
using tarvo::testing::LogEntriesWith;
using tarvo::testing::RobotDouble;
using tarvo::testing::RobotStateModel;
using testing::RecordingSourcer;

// Robot time as the test sets it; nothing else of time sync is used.
class FixedRobotTime final : public testing::SyncedTimeClient {
 public:
  // A skew of zero makes robot time and local time agree, so no offset enters the values the tests
  // compare.
  std::optional<std::chrono::nanoseconds> ClockSkew() const override { return std::chrono::nanoseconds(0); }
  std::string TimeClockID() const override { return "clk"; }
  google::protobuf::Timestamp GenerateTimestampInRobotTime(time::TimePoint) const override { return Now(); }
  google::protobuf::Timestamp GenerateTimestampNowInRobotTime() const override { return Now(); }
  google::protobuf::Timestamp GenerateTimestampInRobotTimeFromTTL(std::chrono::nanoseconds) const override {
    return Now();
  }
  // Gives the default time point whatever the timestamp, so no expectation here may depend on a
  // robot timestamp turned into local time.
  time::TimePoint ConvertRobotTimestampToRtime(const google::protobuf::Timestamp&) const override { return {}; }

  // Atomic because the client's tasks read it while the test body owns the object. At 100 the
  // Wi-Fi query is expected to ask for seconds 99 to 100.
  std::atomic<std::int64_t> seconds{100};

 private:
  google::protobuf::Timestamp Now() const {
    google::protobuf::Timestamp t;
    t.set_seconds(seconds.load());
    // The quarter second is there to be dropped: 100.25 s of robot time must appear in the
    // data-buffer query as the whole second 100.
    t.set_nanos(250'000'000);
    return t;
  }
};

// A data buffer that answers every GET with a scripted body or error.
class ScriptedHttp final : public HttpClient {
 public:
  // Notes the path before it looks at the error, so failed requests count in Paths() too. The
  // tests rely on this to tell how many fetches have been made. An empty error text means that the
  // body is the answer.
  Result<std::string> Get(const Context&, std::string_view path, const nlohmann::json*) override {
    core::MutexLock held(mu_);
    paths_.emplace_back(path);
    if (!error_.empty()) {
      return Fail(Error(error_));
    }
    return body_;
  }
  Result<std::string> Post(const Context&, std::string_view, const nlohmann::json*) override {
    return Fail("not used");
  }
  Status VerifyCallbacks() const override { return Ok(); }

  // Replaces body and error under one lock, so a Get running meanwhile sees either the old pair or
  // the new one. Leaving out the error clears an earlier failure.
  void Answer(std::string body, std::string error = {}) {
    core::MutexLock held(mu_);
    body_ = std::move(body);
    error_ = std::move(error);
  }
  // Returns a copy made under the lock, which the caller can read while the Wi-Fi task goes on
  // adding paths.
  std::vector<std::string> Paths() const {
    core::MutexLock held(mu_);
    return paths_;
  }

 private:
  mutable core::Mutex mu_;
  // Until a test scripts something else the buffer holds no messages, an answer that publishes
  // nothing and logs nothing.
  std::string body_ TARVO_GUARDED_BY(mu_) = R"({"messages": []})";
  std::string error_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> paths_ TARVO_GUARDED_BY(mu_);
};

// A kinematic state complete enough for odometry. Both frames have the same forward velocity, and
// the acquisition time of 7 s and 5 ns returns as the stamp of the odometry header.
bosdyn::api::KinematicState MovingBody(double v) {
  bosdyn::api::KinematicState k;
  k.mutable_acquisition_timestamp()->set_seconds(7);
  k.mutable_acquisition_timestamp()->set_nanos(5);
  for (auto* velocity : {k.mutable_velocity_of_body_in_odom(), k.mutable_velocity_of_body_in_vision()}) {
    velocity->mutable_linear()->set_x(v);
  }
  auto& edges = *k.mutable_transforms_snapshot()->mutable_child_to_parent_edge_map();
  // Both frames hang below "body", so an edge gives the frame's pose in the body: x = -2 with no
  // rotation. Odometry wants the opposite, the body's pose in the frame, which is x = +2.
  for (const char* frame : {"odom", "vision"}) {
    edges[frame].set_parent_frame_name("body");
    edges[frame].mutable_parent_tform_child()->mutable_position()->set_x(-2);
    edges[frame].mutable_parent_tform_child()->mutable_rotation()->set_w(1);
  }
  // Indexing the map inserts an empty edge. With no parent name, "body" is the root at which the
  // walk up from either frame ends.
  edges["body"];
  return k;
}

class RobotStateTest : public testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    model_ = RobotStateModel::Install(*robot_);
  }

  // Makes the client and completes its callbacks. A failed ASSERT returns from this function
  // alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop before they use a null client_.
  void Build(RobotActivity activity = {}) {
    // The client gets plain pointers to the time and HTTP doubles. The fixture keeps owning them
    // and must hold them for as long as the client is polling.
    auto client = NewRobotStateClient(std::move(activity), time_.get(), http_.get(), Dial(), sourcer_, log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    client_ = std::move(*client);
    // Counts redials instead of dialling. The counter is atomic because the call comes from a
    // polling task while the test body reads it.
    client_->SetRedialClient(NewRedialClient([this] { ++redials_; }, log_));
    ASSERT_TRUE(client_->VerifyCallbacks().has_value());
  }

  // Runs PollRobotState (and PollRobotMetrics) on tasks of their own.
  void StartPolling() {
    // The pointer is captured by value, so client_ must be neither reset nor replaced until the
    // tasks have stopped.
    tasks_.spawn([client = client_.get()](const Context& c) { client->PollRobotState(c); });
    tasks_.spawn([client = client_.get()](const Context& c) { client->PollRobotMetrics(c); });
  }

  std::size_t Published(std::string_view topic) const { return sourcer_->On(topic).size(); }

  std::shared_ptr<RobotStateModel> model_;
  std::shared_ptr<FixedRobotTime> time_ = std::make_shared<FixedRobotTime>();
  std::shared_ptr<ScriptedHttp> http_ = std::make_shared<ScriptedHttp>();
  std::shared_ptr<RecordingSourcer> sourcer_ = std::make_shared<RecordingSourcer>();
  std::unique_ptr<RobotStateClient> client_;
  std::atomic<int> redials_{0};
  // Declared last and therefore destroyed first, before the client and the doubles that the
  // spawned tasks reach through plain pointers. Keep it below them.
  core::TaskGroup tasks_;
};

TEST_F(RobotStateTest, EachPollPublishesTheStateInOrder) {
  bosdyn::api::RobotState state;
  auto* full = state.add_battery_states();
  full->set_identifier("pack-1");
  full->mutable_charge_percentage()->set_value(87.5);
  full->mutable_estimated_runtime()->set_seconds(3600);
  full->mutable_voltage()->set_value(52.1);
  full->add_temperatures(31.5);
  full->set_status(bosdyn::api::BatteryState::STATUS_DISCHARGING);
  // Shows how absent parts are encoded: submessages become null, while the identifier becomes an
  // empty string, the temperatures an empty list and the status the name of its zero value.
  state.add_battery_states();  // every part missing
  state.add_comms_states()->mutable_wifi_state()->set_essid("robot-ap");
  state.mutable_comms_states(0)->mutable_wifi_state()->set_current_mode(bosdyn::api::WiFiState::MODE_ACCESS_POINT);
  state.mutable_comms_states(0)->mutable_timestamp()->set_seconds(5);
  // A second comms state, which must not show up: the topic carries one record, taken from the
  // first entry, and not a list.
  state.add_comms_states()->mutable_wifi_state()->set_essid("second");
  state.add_estop_states()->set_name("hardware_estop");
  state.mutable_estop_states(0)->set_state(bosdyn::api::EStopState::STATE_NOT_ESTOPPED);
  state.add_foot_state()->set_contact(bosdyn::api::FootState::CONTACT_MADE);
  *state.mutable_kinematic_state() = MovingBody(0);
  model_->SetState(state);
  // The state built above has no power state. This one provides the motor_power_state of 2
  // expected on the topic and turns the motor-power flag on.
  model_->SetMotorsOn(true);
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Build());
  // The flag comes from the last poll, so before the first one it is false even though the robot's
  // motors are on.
  EXPECT_FALSE(client_->IsMotorPowerOn());
  StartPolling();
  // The manipulator state closes a poll's publications, so a second one means that two whole polls
  // are recorded, at least 2 x 7 = 14 entries. Waiting on an earlier topic could stop in the
  // middle of a poll.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kManipulatorStateTopic) >= 2; }));
  tasks_.stop();

  // One poll's publications, in their order; nothing is subscribed, so
  // neither odometry nor metrics nor Wi-Fi is worked.
  const std::vector<std::string> want = {
      std::string(kPowerStateTopic),     std::string(kBatteryStatesTopic), std::string(kCommsStatesTopic),
      std::string(kEstopStatesTopic),    std::string(kKinematicStateTopic), std::string(kFootStateTopic),
      std::string(kManipulatorStateTopic)};
  const auto topics = sourcer_->Topics();
  ASSERT_GE(topics.size(), 2 * want.size());
  // Compares the first poll alone, which fixes the order in which subscribers see the parts of one
  // state.
  EXPECT_EQ(std::vector<std::string>(topics.begin(), topics.begin() + 7), want);
  EXPECT_TRUE(client_->IsMotorPowerOn());
  EXPECT_TRUE(robot_->Calls(kGetRobotMetrics).empty());

  // The power state encodes its enum as a number, as do the e-stop and foot states below, whereas
  // battery status and Wi-Fi mode are encoded by name. Subscribers depend on this difference.
  EXPECT_EQ(sourcer_->On(kPowerStateTopic)[0], json::parse(R"({"motor_power_state": 2})"));
  EXPECT_EQ(sourcer_->On(kBatteryStatesTopic)[0], json::parse(R"([
      {"timestamp": null, "identifier": "pack-1", "charge_percentage": {"value": 87.5},
       "estimated_runtime": {"seconds": 3600}, "current": null, "voltage": {"value": 52.1},
       "temperatures": [31.5], "status": "STATUS_DISCHARGING"},
      {"timestamp": null, "identifier": "", "charge_percentage": null, "estimated_runtime": null,
       "current": null, "voltage": null, "temperatures": [], "status": "STATUS_UNKNOWN"}])"));
  EXPECT_EQ(sourcer_->On(kCommsStatesTopic)[0],
            json::parse(R"({"timestamp": {"seconds": 5}, "current_mode": "MODE_ACCESS_POINT", "essid": "robot-ap"})"));
  EXPECT_EQ(sourcer_->On(kEstopStatesTopic)[0], json::parse(R"([{"name": "hardware_estop", "state": 2}])"));
  EXPECT_EQ(sourcer_->On(kFootStateTopic)[0], json::parse(R"([{"contact": 1}])"));
  EXPECT_EQ(sourcer_->On(kKinematicStateTopic)[0]["acquisition_timestamp"], json::parse(R"({"seconds": 7, "nanos": 5})"));
  // Without an arm the manipulator state is null: an empty payload.
  EXPECT_EQ(sourcer_->On(kManipulatorStateTopic)[0], nullptr);
}

TEST_F(RobotStateTest, AStateWithoutCommsOrBatteriesPublishesNoCommsRecordAndNoBatteries) {
  model_->SetState(bosdyn::api::RobotState());
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Build());
  StartPolling();
  // Batteries are published just before comms, so the second battery value proves that the first
  // poll has gone past the comms step. Only then does a count of zero for comms mean something.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kBatteryStatesTopic) >= 2; }));
  tasks_.stop();
  EXPECT_EQ(Published(kCommsStatesTopic), 0u);
  // The three kinds of absence differ: no batteries give an empty list, no power state gives null,
  // and no comms state gives no publication at all.
  EXPECT_EQ(sourcer_->On(kBatteryStatesTopic)[0], json::array());
  EXPECT_EQ(sourcer_->On(kPowerStateTopic)[0], nullptr);
  EXPECT_FALSE(client_->IsMotorPowerOn());
  // Asks the robot itself and does not read the last polled state. That is why it still answers
  // with polling stopped, and why it sees the arm added below at once.
  EXPECT_EQ(client_->IsArmAttached(Context::Background()).value(), false);
  bosdyn::api::RobotState with_arm;
  // One field set inside the submessage makes it present, and presence is what decides whether an
  // arm is attached.
  with_arm.mutable_manipulator_state()->set_gripper_open_percentage(40);
  model_->SetState(with_arm);
  EXPECT_EQ(client_->IsArmAttached(Context::Background()).value(), true);
}

// The body's odom velocity with the given components.
bosdyn::api::RobotState BodyVelocity(double lx, double ly, double lz, double ax, double ay, double az) {
  bosdyn::api::RobotState state;
  // Fills the velocity in the odom frame and leaves the one in vision unset, so the moving cases
  // show that motion in odom alone is enough to count.
  auto* velocity = state.mutable_kinematic_state()->mutable_velocity_of_body_in_odom();
  velocity->mutable_linear()->set_x(lx);
  velocity->mutable_linear()->set_y(ly);
  velocity->mutable_linear()->set_z(lz);
  velocity->mutable_angular()->set_x(ax);
  velocity->mutable_angular()->set_y(ay);
  velocity->mutable_angular()->set_z(az);
  return state;
}

// Turns the values of the idle topic into booleans. get<bool>() throws on another JSON type, so a
// null or a number on the topic fails the test instead of passing as false.
std::vector<bool> Flags(const std::vector<json>& values) {
  std::vector<bool> out;
  for (const auto& v : values) {
    out.push_back(v.get<bool>());
  }
  return out;
}

// Rest is every component strictly below 0.05 in magnitude. While moving,
// the idle task publishes false every second; at rest it stays silent for
// 10 s (a tick may still see the motion of the poll before).
TEST_F(RobotStateTest, TheBodyIsAtRestOnlyWithEveryComponentBelowTheThreshold) {
  struct Case {
    const char* what;
    bosdyn::api::RobotState state;
    bool at_rest;
  };
  // Resting and moving cases alternate so that no rest comes near the 10 s settle period: each
  // lasts about 2.5 s before motion starts it afresh. Two resting cases in a row would make the
  // expectations depend on their total length.
  const std::vector<Case> cases = {
      {"all 0.049", BodyVelocity(0.049, -0.049, 0.049, -0.049, 0.049, -0.049), true},
      {"linear x 0.05", BodyVelocity(0.05, 0, 0, 0, 0, 0), false},
      {"all zero", BodyVelocity(0, 0, 0, 0, 0, 0), true},
      {"angular z -0.05", BodyVelocity(0, 0, 0, 0, 0, -0.05), false},
      {"linear z -0.049, angular y 0.049", BodyVelocity(0, 0, -0.049, 0, 0.049, 0), true},
      {"angular x 1.2", BodyVelocity(0, 0, 0, 1.2, 0, 0), false},
  };
  ScopedManualClock clock;
  model_->SetState(cases[0].state);
  ASSERT_NO_FATAL_FAILURE(Build());
  StartPolling();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kKinematicStateTopic) >= 1; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->SetState(c.state);
    const std::size_t before = Published(kIdleTopic);
    // The idle task ticks once a second, so 2.5 s hold at least two ticks wherever the window
    // starts. That is the count a moving case must reach.
    const auto until = clock.steady_now() + 2500ms;
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return clock.steady_now() >= until; }, 3500ms));
    const auto published = Flags(sourcer_->On(kIdleTopic));
    // Cuts off what earlier cases published, leaving the values of this window.
    const std::vector<bool> window(published.begin() + static_cast<std::ptrdiff_t>(before), published.end());
    EXPECT_EQ(std::count(window.begin(), window.end(), true), 0);
    if (c.at_rest) {
      // With a poll every 200 ms, the first tick can come before the poll that sees the new rest.
      // It then publishes one last false; the ticks after it are silent.
      EXPECT_LE(window.size(), 1u);
    } else {
      EXPECT_GE(window.size(), 2u);
    }
    EXPECT_FALSE(client_->IsSpotIdle());
  }
  tasks_.stop();
}

// From the last idle tick that saw motion: silent while at rest for 10 s,
// then true every second; one moving poll publishes false at once, and the
// next tick false again, clearing the settled value.
TEST_F(RobotStateTest, IdleSettlesAfterTenSecondsAtRestAndFallsAtOnceOnMotion) {
  ScopedManualClock clock;
  model_->SetBodyVelocity(0.2);
  ASSERT_NO_FATAL_FAILURE(Build());
  StartPolling();
  // Two values published during motion show the steady false each second and leave the test just
  // past a tick, from which the settle period is counted.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kIdleTopic) >= 2; }));
  EXPECT_EQ(Flags(sourcer_->On(kIdleTopic)), (std::vector<bool>{false, false}));
  // Just after an idle tick; the next poll sees the body at rest.
  const auto tick = clock.steady_now();
  model_->SetBodyVelocity(0);
  // The ticks at +1 s to +10 s fall in this span and must be silent. The one at +10 s finds
  // exactly 10 s of rest, and the rest has to be longer than that.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return clock.steady_now() >= tick + 10500ms; }, 11s));
  EXPECT_EQ(Published(kIdleTopic), 2u);
  EXPECT_FALSE(client_->IsSpotIdle());
  // Two more ticks, at +11 s and +12 s, find more than 10 s of rest and publish true, which makes
  // the list false, false, true, true.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return clock.steady_now() >= tick + 12500ms; }, 3s));
  EXPECT_EQ(Flags(sourcer_->On(kIdleTopic)), (std::vector<bool>{false, false, true, true}));
  EXPECT_TRUE(client_->IsSpotIdle());

  const int reads = model_->StateReads();
  model_->SetBodyVelocity(0.3);
  // The clock is near +12.5 s and the next idle tick is due at +13 s, so a value within 300 ms
  // cannot come from the tick. It comes from the poll, which runs every 200 ms.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kIdleTopic) > 4; }, 300ms));
  EXPECT_EQ(sourcer_->On(kIdleTopic).back(), false);
  // Two reads are allowed because one poll may already have been on its way with the old velocity.
  // Motion must show in the next.
  EXPECT_LE(model_->StateReads() - reads, 2);
  // The second false is the idle tick's own. The limit of 1.5 s leaves room for one whole tick
  // period.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kIdleTopic) > 5; }, 1500ms));
  EXPECT_EQ(sourcer_->On(kIdleTopic).back(), false);
  EXPECT_FALSE(client_->IsSpotIdle());
  tasks_.stop();
}

TEST_F(RobotStateTest, IdleAsksTheNavigationAndMissionClientsFirst) {
  std::atomic<bool> navigating{true};
  std::atomic<bool> processing{false};
  std::atomic<bool> mission{false};
  model_->SetBodyVelocity(0);
  ScopedManualClock clock;
  // The functions are given in the order of RobotActivity's fields: route, map, mission. They
  // capture locals of this test by reference, so polling has to stop before the test returns.
  ASSERT_NO_FATAL_FAILURE(Build({[&] { return navigating.load(); }, [&] { return processing.load(); },
                                 [&] { return mission.load(); }}));
  StartPolling();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !sourcer_->On(kIdleTopic).empty(); }, 15s));
  // The topic says true while a route is being followed: it carries the body's estimate alone. The
  // activity functions come in when IsSpotIdle is called, so the two can differ.
  EXPECT_EQ(sourcer_->On(kIdleTopic).back(), true);
  EXPECT_FALSE(client_->IsSpotIdle());  // at rest, but following a route
  // The clock stays where it is through these changes, which shows that the activity is asked
  // afresh at each call and not kept from a poll. Each of the three is enough by itself to make
  // the robot busy.
  navigating = false;
  processing = true;
  EXPECT_FALSE(client_->IsSpotIdle());
  processing = false;
  mission = true;
  EXPECT_FALSE(client_->IsSpotIdle());
  mission = false;
  EXPECT_TRUE(client_->IsSpotIdle());

  // A state without kinematic state leaves the estimate as it was.
  model_->SetState(bosdyn::api::RobotState());
  const std::size_t before = Published(kIdleTopic);
  // Two further ticks run on polls that bring no kinematic state. They still publish true, so a
  // gap in the data neither counts as motion nor restarts the settle period.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kIdleTopic) >= before + 2; }));
  EXPECT_EQ(sourcer_->On(kIdleTopic).back(), true);
  EXPECT_TRUE(client_->IsSpotIdle());
  tasks_.stop();
}

TEST_F(RobotStateTest, AnEmptyAnswerIsAskedAgainAfterAGrowingBackoff) {
  bosdyn::api::RobotStateResponse empty;
  for (int i = 0; i < 4; ++i) {
    // Queued replies are used up before the model answers, so calls one to four get no state and
    // the fifth gets the model's.
    robot_->Enqueue(kGetRobotState, RobotDouble::Reply::Of(empty));
  }
  model_->SetBodyVelocity(0.2);
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Build());
  // Written by the task and read here only after done is seen true. Setting done after the result
  // is what makes the plain read below well ordered.
  std::optional<Result<bosdyn::api::RobotState>> got;
  std::atomic<bool> done{false};
  core::TaskGroup tasks;
  // GetRobotState does not return until it has a state, so it needs a task of its own while this
  // thread moves the clock.
  tasks.spawn([&](const Context& c) {
    got = client_->GetRobotState(c);
    done = true;
  });
  // The clock stands still from a call's arrival until the client has armed
  // its back-off (which it logs first), then moves exactly to the back-off's
  // end: each call then arrives exactly its back-off after the one before.
  constexpr std::string_view kBackingOff = "nil robot state received; backing off then retrying getting robot state";
  std::vector<std::chrono::nanoseconds> waits;
  for (std::size_t n = 0; n < 4; ++n) {
    ASSERT_TRUE(Eventually([&] { return log_out_->count(kBackingOff) > n; })) << n;
    std::string line;
    // Goes through every line and keeps the last match, since the lines of earlier back-offs stay
    // in the log.
    for (const std::string& l : log_out_->lines()) {
      if (l.find(kBackingOff) != std::string::npos) {
        line = l;  // the latest
      }
    }
    std::smatch backoff;
    // Picks the duration that follows the word "backoff" and any punctuation, such as 1s or 1.52s.
    // The message's own "backing off" does not match.
    ASSERT_TRUE(std::regex_search(line, backoff, std::regex(R"(backoff\W+([0-9][0-9.a-zµ]*))"))) << line;
    auto wait = duration::Parse(backoff[1].str());
    ASSERT_TRUE(wait.has_value()) << line;
    waits.push_back(*wait);
    // The log line comes before the timer is armed. Advancing in between would start the wait at
    // the later time, and with the clock then standing still the next call would never arrive.
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + *wait)) << n;
    clock.Advance(*wait);
    // After wait n there must be n + 2 calls: the first one and one for each back-off so far.
    ASSERT_TRUE(Eventually([&] { return robot_->Calls(kGetRobotState).size() > n + 1; })) << n;
  }
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  ASSERT_TRUE(got->has_value()) << got->error().what();
  EXPECT_DOUBLE_EQ((*got)->kinematic_state().velocity_of_body_in_odom().linear().x(), 0.2);
  const auto calls = robot_->Calls(kGetRobotState);
  ASSERT_EQ(calls.size(), 5u);
  // Wait n (from 0) lies between 1 s and 2^n s, and is what came between
  // the calls.
  for (std::size_t n = 0; n < 4; ++n) {
    EXPECT_GE(waits[n], 1s) << n;
    // The upper bounds are 1, 2, 4 and 8 s. For the first wait both bounds are 1 s, so it is
    // exact; the later ones may lie anywhere between.
    EXPECT_LE(waits[n], std::chrono::seconds(1 << n)) << n;
    // An exact comparison is possible because the clock moves by precisely the wait that was read.
    // A retry that came early or late would show as a difference.
    EXPECT_EQ(calls[n + 1].arrival - calls[n].arrival, waits[n]) << n;
  }
  EXPECT_EQ(log_out_->count(kBackingOff), 4u);
}

TEST_F(RobotStateTest, APollWaitingOnBackoffEndsAtOnceWhenCancelled) {
  bosdyn::api::RobotStateResponse empty;
  robot_->Enqueue(kGetRobotState, RobotDouble::Reply::Of(empty));
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Build());
  std::atomic<bool> returned{false};
  core::TaskGroup tasks;
  tasks.spawn([&](const Context& c) {
    client_->PollRobotState(c);
    returned = true;
  });
  // Both the call and its log line are awaited before cancelling, so the cancellation meets the
  // poll in its back-off and not inside the request.
  ASSERT_TRUE(Eventually([&] { return robot_->Calls(kGetRobotState).size() == 1; }, 5s));
  ASSERT_TRUE(Eventually([&] { return log_out_->count("nil robot state received") == 1; }, 5s));
  tasks.cancel();
  // The clock stands still: only the cancellation ends the wait, and the
  // idle and Wi-Fi tasks end with it.
  EXPECT_TRUE(Eventually([&] { return returned.load(); }, 5s));
  tasks.wait();
  // Cancelling ends the wait without one more request to the robot.
  EXPECT_EQ(robot_->Calls(kGetRobotState).size(), 1u);
}

TEST_F(RobotStateTest, EachRunOfThePollGivesBackItsTasks) {
  model_->SetBodyVelocity(0);
  // With the topic subscribed the Wi-Fi task has fetches to make, so its resources are part of
  // what each run must give back. This test uses real time.
  sourcer_->Subscribe(std::string(kWifiStatsTopic));
  ASSERT_NO_FATAL_FAILURE(Build());
  const auto run_once = [&] {
    const std::size_t before = Published(kPowerStateTopic);
    core::TaskGroup run;
    run.spawn([client = client_.get()](const Context& c) { client->PollRobotState(c); });
    EXPECT_TRUE(Eventually([&] { return Published(kPowerStateTopic) > before; }, 10s));
    run.stop();
  };
  // The first run comes before the baseline, so that whatever is set up once and then kept, such
  // as the connection, is not taken for a leak.
  run_once();
  const auto baseline = tarvo::testing::ProcessResources::Now();
  // Four more runs multiply whatever a single run would leave behind, so it stands out from the
  // baseline.
  for (int i = 0; i < 4; ++i) {
    run_once();
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

TEST_F(RobotStateTest, AClientNeedsItsDialAndRedialFunctions) {
  // Without a dial function creation itself fails, since a client dials as it is made. The redial
  // client is different: it is set later, so its absence shows only in VerifyCallbacks.
  auto undialled = NewRobotStateClient(RobotActivity{}, time_.get(), http_.get(), nullptr, sourcer_, log_);
  ASSERT_FALSE(undialled.has_value());
  EXPECT_EQ(undialled.error().what(), "nil dialFunc");
  auto client = NewRobotStateClient(RobotActivity{}, time_.get(), http_.get(), Dial(), sourcer_, log_);
  ASSERT_TRUE(client.has_value());
  auto unchecked = (*client)->VerifyCallbacks();
  ASSERT_FALSE(unchecked.has_value());
  EXPECT_EQ(unchecked.error().what(), "nil redialClient");
}

TEST_F(RobotStateTest, ErrorsAreLoggedOncePerRunAndSeenByTheRedialClient) {
  model_->SetBodyVelocity(0);
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Build());
  // Runs the state poll alone, so that the queued errors and the redial count below belong to it.
  tasks_.spawn([client = client_.get()](const Context& c) { client->PollRobotState(c); });
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kPowerStateTopic) >= 1; }));
  // Three errors in a row form one run of failures. The first two are of a kind that must not
  // redial; the third, Unauthenticated, must.
  robot_->Enqueue(kGetRobotState, RobotDouble::Reply::Error(grpc::StatusCode::UNAVAILABLE, "down"));
  robot_->Enqueue(kGetRobotState, RobotDouble::Reply::Error(grpc::StatusCode::UNAVAILABLE, "down"));
  robot_->Enqueue(kGetRobotState, RobotDouble::Reply::Error(grpc::StatusCode::UNAUTHENTICATED, "expired"));
  // A poll already under way may still be answered well: the run is over
  // once the client has been through the errors and publishes again.
  const std::size_t before = Published(kPowerStateTopic);
  // Needs both conditions: the resume message shows that the errors were met and are over, and a
  // new publication shows that states flow again. Either alone could be true too early or leave
  // the rest unproven.
  ASSERT_TRUE(AdvanceUntil(clock, [&] {
    return log_out_->count("robot state publisher no longer in error state; normal publishing resuming") >= 1 &&
           Published(kPowerStateTopic) > before;
  }));
  tasks_.stop();
  const auto errors = LogEntriesWith(*log_out_, "error retrieving robot state");
  // One line for three failures, and it names the first of them: the later errors of a run are not
  // logged, even when their code differs.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0]["err"].get<std::string>().find("Unavailable"), std::string::npos);
  EXPECT_EQ(log_out_->count("robot state publisher no longer in error state; normal publishing resuming"), 1u);
  EXPECT_EQ(redials_.load(), 1);  // the Unauthenticated answer
}

// Through a relay that stalls after the first poll: each poll fails at the
// per-call limit, and the state is published again once the link is back.
TEST_F(RobotStateTest, AStalledLinkFailsEachPollAtThePerCallLimit) {
  // Made here and not through Build(), whose dial goes straight to the double. There is no manual
  // clock either, because the limit under test is that of a real call.
  std::unique_ptr<tarvo::testing::TcpRelay> relay;
  DialFunc dial;
  ASSERT_NO_FATAL_FAILURE(DialThroughRelay(relay, dial));
  model_->SetBodyVelocity(0);
  auto client = NewRobotStateClient(
      RobotActivity{}, time_.get(), http_.get(),
      dial, sourcer_, log_);
  ASSERT_TRUE(client.has_value());
  (*client)->SetRedialClient(NewRedialClient([] {}, log_));
  // The closure takes over the client, so it lives as long as the task that polls with it.
  tasks_.spawn([client = std::shared_ptr<RobotStateClient>(std::move(*client))](const Context& c) {
    client->PollRobotState(c);
  });
  ASSERT_TRUE(Eventually([&] { return Published(kPowerStateTopic) >= 1; }, 10s));
  relay->Stall();
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return log_out_->count("error retrieving robot state") == 1; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(kUnaryCallLimit + 5s)));
  // A second of tolerance covers a call that began shortly before the stall was timed. An error
  // much earlier than the limit would mean that something else ended the call.
  EXPECT_GE(std::chrono::steady_clock::now() - stalled, kUnaryCallLimit - 1s);
  EXPECT_NE(log_out_->last().find("DeadlineExceeded"), std::string::npos) << log_out_->last();
  const std::size_t before = Published(kPowerStateTopic);
  relay->Restore();
  // The poll under way when the link returns may still have to run to its limit before the next
  // one succeeds, so the wait is as long as the one for the error.
  EXPECT_TRUE(Eventually([&] { return Published(kPowerStateTopic) > before; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(kUnaryCallLimit + 5s)));
  tasks_.stop();
}

TEST_F(RobotStateTest, OdometryIsWorkedOnlyForSubscribedFramesAndSharesOneSequence) {
  bosdyn::api::RobotState state;
  *state.mutable_kinematic_state() = MovingBody(0.5);
  model_->SetState(state);
  sourcer_->Subscribe(std::string(kRosVisionTopic));
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Build());
  tasks_.spawn([client = client_.get()](const Context& c) { client->PollRobotState(c); });
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kRosVisionTopic) >= 1; }));
  // Subscribing while the poll runs shows that subscriptions are looked up as it goes and not
  // fixed at its start.
  sourcer_->Subscribe(std::string(kRosOdomTopic));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kRosOdomTopic) >= 2; }));
  tasks_.stop();
  const auto vision = sourcer_->On(kRosVisionTopic);
  const auto odom = sourcer_->On(kRosOdomTopic);
  // One message came before odom was subscribed and one came with each of the two odom polls,
  // which makes at least three.
  ASSERT_GE(vision.size(), 3u);
  for (std::size_t i = 1; i < vision.size(); ++i) {
    // The number grows by exactly one per poll, also once both frames are worked. A count per
    // message would jump by two from then on.
    EXPECT_EQ(vision[i]["header"]["seq"].get<std::uint32_t>(), vision[i - 1]["header"]["seq"].get<std::uint32_t>() + 1);
  }
  // Both frames of a poll carry its number.
  const auto last_odom_seq = odom.back()["header"]["seq"];
  bool shared = false;
  // Vision started earlier, so equal positions in the two lists belong to different polls. The
  // last odom number is therefore looked for among all the vision messages.
  for (const auto& v : vision) {
    shared = shared || v["header"]["seq"] == last_odom_seq;
  }
  EXPECT_TRUE(shared);
  EXPECT_EQ(vision[0]["header"]["frame_id"], "vision");
  EXPECT_EQ(vision[0]["child_frame_id"], "body");
  // The edge places the frame at x = -2 in the body; inverted, the body stands at x = 2 in the
  // frame. The twist keeps the 0.5 of the velocity as it is.
  EXPECT_DOUBLE_EQ(vision[0]["pose"]["pose"]["position"]["x"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(vision[0]["twist"]["twist"]["linear"]["x"].get<double>(), 0.5);
  EXPECT_EQ(vision[0]["header"]["stamp"], json::parse(R"({"sec": 7, "nsec": 5})"));
  for (const auto& meta : sourcer_->MetadataOn(kRosVisionTopic)) {
    EXPECT_EQ(meta.at("ros.type"), "nav_msgs/Odometry");
  }
}

TEST_F(RobotStateTest, AFailedConversionIsLoggedOncePerTenSecondsForBothFrames) {
  model_->SetBodyVelocity(0);  // a kinematic state without a snapshot
  sourcer_->Subscribe(std::string(kRosOdomTopic));
  sourcer_->Subscribe(std::string(kRosVisionTopic));
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Build());
  tasks_.spawn([client = client_.get()](const Context& c) { client->PollRobotState(c); });
  // Twenty polls span about 19 x 200 ms = 3.8 s, well inside the 10 s limit. With two frames
  // failing in each, some forty failures share one log line.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kPowerStateTopic) >= 20; }));
  const std::string failed = "failed to create ros odom message from spot pose";
  EXPECT_EQ(log_out_->count(failed), 1u);
  const auto entry = LogEntriesWith(*log_out_, failed).at(0);
  // Odom is worked before vision, so it takes the one line allowed and vision's failures stay
  // silent for the period.
  EXPECT_EQ(entry["frameName"], "odom");
  EXPECT_EQ(entry["err"], "nil transform snapshot");
  // The clock has used up nearly 4 s of the 10 s, so 12 s are enough for the second line to fall
  // due.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return log_out_->count(failed) == 2; }, 12s));
  tasks_.stop();
  EXPECT_EQ(Published(kRosOdomTopic) + Published(kRosVisionTopic), 0u);
}

// Two metrics of different kinds: a distance of 12.5 as a float, and a duration of 3 s and
// 500,000,000 ns, which is 3.5 s. Leaving out the distance gives an answer that is valid but lacks
// one label.
bosdyn::api::RobotMetrics Metrics(bool with_distance) {
  bosdyn::api::RobotMetrics metrics;
  if (with_distance) {
    auto* distance = metrics.add_metrics();
    distance->set_label("distance");
    distance->set_float_value(12.5);
  }
  auto* moving = metrics.add_metrics();
  moving->set_label("time moving");
  moving->mutable_duration_value()->set_seconds(3);
  moving->mutable_duration_value()->set_nanos(500'000'000);
  return metrics;
}

TEST_F(RobotStateTest, MetricsArePolledOnlyWhileSubscribed) {
  model_->SetMetrics(Metrics(true));
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Build());
  StartPolling();
  // Fifteen polls take about 14 x 200 ms = 2.8 s, so the one-second metrics period has passed at
  // least twice without a request.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kPowerStateTopic) >= 15; }));
  EXPECT_TRUE(robot_->Calls(kGetRobotMetrics).empty());
  // One subscribed metrics topic is enough to start the requests, and each answer is then
  // published on the other metrics topics as well, as the counts below show.
  sourcer_->Subscribe(std::string(kSecondsInMotionTopic));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kSecondsInMotionTopic) >= 1; }));
  // Changed after the first publication, so one round has the distance and the next has not.
  model_->SetMetrics(Metrics(false));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kSecondsInMotionTopic) >= 2; }));
  tasks_.stop();
  EXPECT_EQ(sourcer_->On(kAllMetricsTopic)[0], json::parse(R"({"metrics": [
      {"label": "distance", "Values": {"FloatValue": 12.5}},
      {"label": "time moving", "Values": {"DurationValue": {"seconds": 3, "nanos": 500000000}}}]})"));
  // A single value from two rounds: when the label is absent nothing is published, neither a zero
  // nor null.
  EXPECT_EQ(sourcer_->On(kMetresTravelledTopic), std::vector<json>{12.5});
  EXPECT_EQ(sourcer_->On(kSecondsInMotionTopic), (std::vector<json>{3.5, 3.5}));
  // Without "distance" the other metric topics are still published.
  EXPECT_EQ(Published(kAllMetricsTopic), 2u);
  const auto missing = LogEntriesWith(*log_out_, "error publishing metres travelled");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["err"], "unable to find parameter in robot metrics: distance");
}

TEST_F(RobotStateTest, TheMetricGettersReadTheirLabelAndGiveZeroForAnotherKind) {
  ASSERT_NO_FATAL_FAILURE(Build());
  model_->SetMetrics(Metrics(true));
  EXPECT_EQ(client_->GetMetresTravelled(Context::Background()).value(), 12.5);
  EXPECT_EQ(client_->GetDurationInMotion(Context::Background()).value(), 3500ms);
  bosdyn::api::RobotMetrics other;
  // The labels are there but hold integers. The getters then answer zero without an error, which
  // callers cannot tell from a robot that has never moved.
  for (const char* label : {"distance", "time moving"}) {
    auto* metric = other.add_metrics();
    metric->set_label(label);
    metric->set_int_value(9);
  }
  model_->SetMetrics(other);
  EXPECT_EQ(client_->GetMetresTravelled(Context::Background()).value(), 0.0);
  EXPECT_EQ(client_->GetDurationInMotion(Context::Background()).value(), 0ns);
  // Metrics that are present but empty are an answer, so there is no back-off. The label is looked
  // for, not found, and reported as an error, unlike a label with a value of another kind.
  model_->SetMetrics(bosdyn::api::RobotMetrics());
  auto none = client_->GetMetresTravelled(Context::Background());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "unable to find parameter in robot metrics: distance");
  EXPECT_EQ(log_out_->count("error extracting distance travelled"), 1u);
  robot_->Enqueue(kGetRobotMetrics, RobotDouble::Reply::Error(grpc::StatusCode::INTERNAL, "broken"));
  EXPECT_FALSE(client_->GetDurationInMotion(Context::Background()).has_value());
  // One failed request leaves two lines: the request's own here, and the getter's below, which
  // says what could not be read because of it.
  EXPECT_EQ(log_out_->count("error getting robot metrics"), 1u);
  EXPECT_EQ(log_out_->count("unable to get time in motion; error getting spot metrics"), 1u);
}

// Written as the data buffer sends it: camel-case names, the 64-bit byte count as a string and the
// duration as "12s". The topic must show mac_address, the number 1024 and {"seconds": 12}.
constexpr const char* kWifiMessage =
    R"({"hostname": "spot", "devices": [{"name": "wlp3s0", "ssid": "robot-ap", "txPowerDbm": 20,
        "associations": [{"macAddress": "aa:bb", "rxBytes": "1024", "connectedTime": "12s"}]}]})";

TEST_F(RobotStateTest, WifiStatsAreTheLastBufferedMessageOfTheLastSecond) {
  // Two messages, oldest first. The host name "old" must not appear, since the last entry is the
  // one published.
  http_->Answer(json{{"messages", json::array({{{"message", json::parse(R"({"hostname": "old"})")}},
                                               {{"message", json::parse(kWifiMessage)}}})}}
                    .dump());
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Build());
  tasks_.spawn([client = client_.get()](const Context& c) { client->PollRobotState(c); });
  // Eight polls take about 1.4 s, long enough for the one-second Wi-Fi period to pass, so an empty
  // path list shows that an unsubscribed topic causes no request.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kPowerStateTopic) >= 8; }));
  EXPECT_TRUE(http_->Paths().empty());  // not subscribed
  sourcer_->Subscribe(std::string(kWifiStatsTopic));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kWifiStatsTopic) >= 1; }));
  tasks_.stop();
  // Robot time is 100.25 s. Its whole second is the end of the range and one less is the start,
  // which gives 99 to 100.
  EXPECT_EQ(http_->Paths().at(0), "/v1/data-buffer/messages/?from_sec=99&to_sec=100&type=bosdyn.api.WifiStats");
  EXPECT_EQ(sourcer_->On(kWifiStatsTopic)[0], json::parse(R"({"hostname": "spot", "devices": [
      {"name": "wlp3s0", "ssid": "robot-ap", "tx_power_dbm": 20,
       "associations": [{"mac_address": "aa:bb", "connected_time": {"seconds": 12}, "rx_bytes": 1024}]}]})"));
}

TEST_F(RobotStateTest, ABadDataBufferAnswerIsLoggedWithItsStepAndPublishesNothing) {
  // One answer of the data buffer together with the log message of the step at which it must stop.
  struct Case {
    const char* what;
    std::string body;
    std::string error;     // the HTTP client's failure
    const char* step_log;  // "" when nothing is logged
  };
  // The brackets balance, so the answer parses and the entry does have a message. It is the depth
  // of 200 that must be refused, at the marshalling step and not before.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The failures follow the order of the steps from request to message. Each answer passes the
  // steps before its own, so the message logged shows which check turned it down.
  const std::vector<Case> cases = {
      {"empty list", R"({"messages": []})", "", ""},
      {"transport", "", "error response received from http request; code: 500", "error getting wifi stats"},
      {"not JSON", "<html>", "", "error unmarshalling response body"},
      {"no messages", R"({"items": []})", "", "error extracting wifi stats from http response"},
      {"messages not a list", R"({"messages": {}})", "", "error extracting wifi stats from http response"},
      {"entry not an object", R"({"messages": [1]})", "", "error extracting most recent message entry"},
      {"entry without message", R"({"messages": [{"msg": {}}]})", "", "error extracting most recent message entry"},
      {"unknown field", R"({"messages": [{"message": {"hostname": "x", "uptime": 3}}]})", "",
       "error unmarshalling proto message"},
      {"nested too deeply", R"({"messages": [{"message": )" + deep + "}]}", "", "error marshalling message"},
  };
  sourcer_->Subscribe(std::string(kWifiStatsTopic));
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Build());
  tasks_.spawn([client = client_.get()](const Context& c) { client->PollRobotState(c); });
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Published(kPowerStateTopic) >= 1; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http_->Answer(c.body, c.error);
    // Counted after the new answer is in place, so the fetches awaited below receive it.
    const std::size_t asked = http_->Paths().size();
    const std::size_t lines = log_out_->lines().size();
    // Two fetches, so a log line written after the first one is seen.
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return http_->Paths().size() >= asked + 2; }));
    const auto logged = log_out_->lines();
    std::size_t step = 0;
    std::size_t publishing = 0;
    for (std::size_t i = lines; i < logged.size(); ++i) {
      // The quotes around the text demand the whole message, so a longer one that contains it does
      // not count. The test for an empty step comes first, because a bare pair of quotes would
      // match any empty value in a line.
      step += *c.step_log != '\0' && logged[i].find(std::string("\"") + c.step_log + "\"") != std::string::npos;
      publishing += logged[i].find("\"error publishing wifi stats\"") != std::string::npos;
    }
    if (*c.step_log == '\0') {
      EXPECT_EQ(step + publishing, 0u);
    } else {
      // Each failure logs its step, then "error publishing wifi stats".
      EXPECT_GE(step, 1u);
      EXPECT_GE(publishing, 1u);
    }
    // Checked after each case against zero in total: a single publication for a bad answer would
    // fail this case and the ones after it.
    EXPECT_EQ(Published(kWifiStatsTopic), 0u);
  }
  tasks_.stop();
}

// The whole way: the robot HTTPS client against the double's data buffer on
// the robot's own port, in a network namespace of the test's own.
TEST_F(RobotStateTest, WifiStatsComeFromTheRobotsDataBufferOverHttps) {
  // The server below binds port 443, which needs a network namespace of the test's own. Elsewhere
  // the test ends here.
  if (!tarvo::testing::InPrivateNetwork()) {
    return;
  }
  tarvo::testing::RobotHttps https(robot_->IssueServerCertificate({}), 443);
  tarvo::testing::ServeDataBuffer(https.server(), model_);
  ASSERT_TRUE(https.Start());
  model_->SetDataBufferBody(json{{"messages", json::array({{{"message", json::parse(kWifiMessage)}}})}}.dump());
  // The token is fetched through a function instead of being passed once, so the client can ask
  // for the current one. The robot's root certificate is given so that the server certificate
  // issued above can be verified.
  auto http = NewHttpClient([auth = auth_.get()] { return auth->GetToken(); },
                            "https://127.0.0.1:" + std::to_string(robot_->port()), log_, robot_->root_pem());
  // The client holds a plain pointer to the local http, so tasks_ has to stop before this test
  // returns.
  auto client = NewRobotStateClient(RobotActivity{}, time_.get(), http.get(), Dial(), sourcer_, log_);
  ASSERT_TRUE(client.has_value());
  (*client)->SetRedialClient(NewRedialClient([] {}, log_));
  sourcer_->Subscribe(std::string(kWifiStatsTopic));
  tasks_.spawn([client = std::shared_ptr<RobotStateClient>(std::move(*client))](const Context& c) {
    client->PollRobotState(c);
  });
  ASSERT_TRUE(Eventually([&] { return Published(kWifiStatsTopic) >= 1; }, 10s));
  tasks_.stop();
  // The time double is still in use, so the range is the same 99 to 100 although the fetch itself
  // runs in real time.
  EXPECT_EQ(model_->DataBufferQueries().at(0), "from_sec=99&to_sec=100&type=bosdyn.api.WifiStats");
  EXPECT_EQ(sourcer_->On(kWifiStatsTopic)[0]["hostname"], "spot");
}

}  // namespace
}  // namespace tarvo::spot
