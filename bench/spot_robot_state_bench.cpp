// What the robot-state poll costs: one poll with its publications to
// subscribed topics (power, batteries, comms, E-Stop, kinematics, feet, arm,
// both ROS odometry frames; each value encoded as JSON, as the uplink would
// for a subscriber) beside a bare GetRobotState RPC loop on a stub dialled
// the same way, measured alternately in one run against the same robot
// double (TLS on loopback). Polls are driven by a manual clock, so a poll
// costs only its own work. The counters give the polls per second of both
// and the ratio of their times.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/beside_bare.h"
#include "bench/spot_session.h"
#include "bosdyn/api/robot_state.grpc.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/robot-state/robot_state_client.h"
#include "internal/spot/common/common.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double.h"
#include "testing/support/process_resources.h"
#include "testing/spot/robot_double_robot_state.h"

namespace {

using tarvo::Context;
using namespace std::chrono_literals;

// Subscribed to everything; encodes each value as JSON and counts the polls
// (one power state each).
class EncodingSourcer final : public tarvo::spot::SpotSourcer {
 public:
  bool IsSubscribed(std::initializer_list<std::string_view> /*topics*/) override { return true; }
  void SendValueMessage(std::string_view /*topic*/, std::shared_ptr<const google::protobuf::Message> /*value*/,
                        const std::map<std::string, std::string>& /*metadata*/) override {}
  void SendPlainValue(std::string_view /*topic*/, const nlohmann::json& value) override {
    const std::size_t size = value.dump().size();
    const std::lock_guard held(mu_);
    bytes_ += size;
  }
  void SendTelemetryMessage(const std::string& topic, const tarvo::types::TelemetryMessagePtr& message) override {
    auto encoded = message->Payload()->Bytes(tarvo::types::JSONPayloadCodec);
    const std::lock_guard held(mu_);
    bytes_ += encoded ? encoded->size() : 0;
    if (topic == tarvo::spot::kPowerStateTopic) {
      ++polls_;
    }
    changed_.notify_all();
  }
  bool WaitBeyond(std::int64_t seen, std::chrono::milliseconds wait) {
    std::unique_lock held(mu_);
    return changed_.wait_for(held, wait, [&] { return polls_ > seen; });
  }
  std::int64_t polls() {
    const std::lock_guard held(mu_);
    return polls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::int64_t polls_ = 0;
  std::size_t bytes_ = 0;
};

// A robot state of the usual size: four batteries, Wi-Fi, two stops, the
// body in both frames, twelve joints, four feet.
bosdyn::api::RobotState UsualState() {
  bosdyn::api::RobotState state;
  state.mutable_power_state()->set_motor_power_state(bosdyn::api::PowerState::STATE_ON);
  for (int i = 0; i < 4; ++i) {
    auto* battery = state.add_battery_states();
    battery->set_identifier("pack-" + std::to_string(i));
    battery->mutable_charge_percentage()->set_value(80 + i);
    battery->mutable_voltage()->set_value(52.3);
    battery->mutable_current()->set_value(-3.1);
    battery->mutable_estimated_runtime()->set_seconds(5400);
    battery->add_temperatures(31.5);
    battery->add_temperatures(32.25);
    battery->set_status(bosdyn::api::BatteryState::STATUS_DISCHARGING);
  }
  state.add_comms_states()->mutable_wifi_state()->set_essid("robot-ap");
  for (const char* name : {"hardware", "software"}) {
    auto* stop = state.add_estop_states();
    stop->set_name(name);
    stop->set_state(bosdyn::api::EStopState::STATE_NOT_ESTOPPED);
  }
  auto* kinematic = state.mutable_kinematic_state();
  kinematic->mutable_acquisition_timestamp()->set_seconds(1700000000);
  auto& edges = *kinematic->mutable_transforms_snapshot()->mutable_child_to_parent_edge_map();
  for (const char* frame : {"odom", "vision", "gpe"}) {
    edges[frame].set_parent_frame_name("body");
    edges[frame].mutable_parent_tform_child()->mutable_position()->set_x(1.25);
    edges[frame].mutable_parent_tform_child()->mutable_rotation()->set_w(1);
  }
  edges["body"];
  for (int j = 0; j < 12; ++j) {
    auto* joint = kinematic->add_joint_states();
    joint->set_name("joint-" + std::to_string(j));
    joint->mutable_position()->set_value(0.1 * j);
    joint->mutable_velocity()->set_value(0.01);
    joint->mutable_load()->set_value(2.5);
  }
  for (int f = 0; f < 4; ++f) {
    auto* foot = state.add_foot_state();
    foot->set_contact(bosdyn::api::FootState::CONTACT_MADE);
    foot->mutable_foot_position_rt_body()->set_x(0.3);
  }
  return state;
}

void BM_RobotStatePollVsBareGetRobotState(benchmark::State& state) {
  auto robot = tarvo::bench::StartRobot(state);
  if (!robot) {
    return;
  }
  auto model = tarvo::testing::RobotStateModel::Install(**robot);
  model->SetState(UsualState());
  auto auth = tarvo::bench::LogIn(state, **robot);
  if (!auth) {
    return;
  }
  const tarvo::spot::DialFunc dial = [a = auth->get()](std::string_view authority) { return a->Dial(authority); };
  auto sourcer = std::make_shared<EncodingSourcer>();
  auto client = tarvo::spot::NewRobotStateClient(tarvo::spot::RobotActivity{}, nullptr, nullptr, dial, sourcer,
                                                 tarvo::logging::Nop());
  if (!client) {
    state.SkipWithError(client.error().what().c_str());
    return;
  }
  (*client)->SetRedialClient(tarvo::spot::NewRedialClient([] {}, tarvo::logging::Nop()));
  auto channel = dial(tarvo::spotapi::AuthorityOf("bosdyn.api.RobotStateService"));
  if (!channel) {
    state.SkipWithError(channel.error().what().c_str());
    return;
  }
  const auto stub = bosdyn::api::RobotStateService::NewStub(*channel);

  tarvo::ScopedManualClock clock;
  tarvo::core::TaskGroup poller;
  poller.spawn([c = client->get()](const Context& ctx) { c->PollRobotState(ctx); });
  // The poll runs on a task of its own each period, and a tick that comes
  // while the last pass still runs is skipped: each poll waits for its pass
  // to end (its thread gone) before the next tick is given.
  const auto pass_ended = [] {
    for (int i = 0; i < 10000; ++i) {
      if (tarvo::testing::ThreadsNamed([](std::string_view name) { return name == "robot-state"; }) == 0) {
        return true;
      }
      std::this_thread::sleep_for(100us);
    }
    return false;
  };
  const auto poll = [&] {
    const std::int64_t seen = sourcer->polls();
    clock.Advance(tarvo::spot::kRobotStatePublishInterval);
    return sourcer->WaitBeyond(seen, std::chrono::seconds(10)) && pass_ended();
  };
  const auto bare = [&] {
    bosdyn::api::RobotStateRequest request;
    *request.mutable_header() = tarvo::spot::MakeHeader();
    grpc::ClientContext call;
    bosdyn::api::RobotStateResponse response;
    return stub->GetRobotState(&call, request, &response).ok() && response.has_robot_state();
  };
  // Past the start-up wait, with the connections up.
  bool polled = false;
  for (int i = 0; i < 200 && !polled; ++i) {
    const std::int64_t seen = sourcer->polls();
    clock.Advance(tarvo::spot::kRobotStatePublishInterval);
    polled = sourcer->WaitBeyond(seen, 50ms);
  }
  if (!polled || !bare()) {
    state.SkipWithError("a first poll failed");
    return;
  }

  std::int64_t polls = 0;
  tarvo::bench::TimeServiceBesideBare(state, 100, polls, poll, bare);
  state.counters["polls_per_s"] = state.counters["service_calls_per_s"];
  state.counters["bare_polls_per_s"] = state.counters["bare_calls_per_s"];
  poller.stop();
}
BENCHMARK(BM_RobotStatePollVsBareGetRobotState)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
