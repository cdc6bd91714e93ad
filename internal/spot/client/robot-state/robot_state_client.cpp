/*
 * Polls a Spot robot over gRPC for its state and metrics and hands the results to a telemetry
 * sourcer, topic by topic. The state and metrics polls wait for the robot to answer once, then
 * repeat: a reply is moved into a shared, immutable message, and most topic values are closures
 * over it that become JSON when a codec asks. The state poll also refreshes the motor-power and
 * rest flags, and a separate idleness poll turns the rest flag into a settled answer; callers read
 * these under locks. Wi-Fi statistics come over HTTP from the robot's data buffer. The factory
 * functions dial before returning a client, and the poll methods block until their context ends.
 */
#include "internal/spot/client/robot-state/robot_state_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <grpcpp/channel.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/robot_state.grpc.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/backoff.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/retry.h"
#include "corelib/core/task.h"
#include "corelib/duration/duration.h"
#include "internal/shared/ros-types/ros_types_json.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/client/graphnav/graphnav_client.h"
#include "internal/spot/client/missions/mission_client.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/geometry.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {
namespace {

using bosdyn::api::RobotMetrics;
using bosdyn::api::RobotState;
using bosdyn::api::RobotStateService;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Both odometry frames share this key, so a failure in either one silences the error log for both
// during the same ten seconds.
constexpr std::string_view kRosOdomSuppressionKey = "spot-ros-odom";
constexpr auto kRosOdomSuppression = 10s;
constexpr std::string_view kWifiStatsPath = "/v1/data-buffer/messages/";
constexpr std::string_view kWifiStatsType = "bosdyn.api.WifiStats";
// Deeper values than this are refused before they are re-encoded: the
// protobuf JSON reader refuses them anyway, and encoding a deeper tree
// recurses once per level.
constexpr std::size_t kMaxWifiMessageDepth = 100;

// A value published on a robot-state topic: encoded once, on first use, by
// encode, which holds what it needs (usually the shared robot state). Until
// a codec asks for it the value costs nothing but the shared state.
class LazyValue final : public EncodedJSONValue {
 public:
  // The text given to the base class is a fixed error message; encode must own, or keep alive,
  // what it reads, because it may run long after the publisher has returned.
  explicit LazyValue(std::function<Result<std::string>()> encode)
      : EncodedJSONValue("robot state encoding is not JSON"), encode_(std::move(encode)) {}

 private:
  // Runs the closure and then drops it. The member is changed without a lock here, so this relies
  // on the base class asking for the encoding once.
  Result<std::string> Encode() const override {
    // Text the robot sent that JSON cannot carry (invalid UTF-8) fails the
    // encoding, never the publisher.
    Result<std::string> encoded;
    // Besides the closure's own error results, this turns exceptions into errors, such as those
    // nlohmann throws from dump() on invalid UTF-8 or from parse() on bad text.
    try {
      encoded = encode_();
    } catch (const std::exception& e) {
      encoded = Result<std::string>(Fail("error encoding robot state value: {}", e.what()));
    }
    // Clearing the closure releases the robot state it captured, so a message that lives on after
    // encoding holds its text and not the whole state as well.
    encode_ = nullptr;
    return encoded;
  }

  // Mutable because Encode is const yet has to clear it after use.
  mutable std::function<Result<std::string>()> encode_;
};

// Wraps an encoder as a telemetry payload. Nothing is encoded here, so an encoding error reaches
// whoever asks for the text and not the code that publishes.
types::TelemetryMessagePtr LazyMessage(std::function<Result<std::string>()> encode, types::Metadata metadata = {}) {
  return types::NewTelemetryMessage(
      types::NewValuePayload(std::shared_ptr<const types::PayloadObject>(std::make_shared<LazyValue>(std::move(encode)))),
      std::move(metadata));
}

// The message of the shared state in the Spot JSON form; an absent one gives
// the empty payload, as a null value does.
types::TelemetryMessagePtr StateMessage(const std::shared_ptr<const RobotState>& state,
                                        const google::protobuf::Message* part) {
  // Decided now and not in the closure: an absent part is known at once and needs no encoder.
  if (part == nullptr) {
    return types::NewTelemetryMessage(types::NewValuePayload(std::monostate{}));
  }
  // part points into *state, so capturing state is what keeps the pointer valid until the value is
  // encoded. Dropping that seemingly unused capture would leave part dangling.
  return LazyMessage([state, part] { return MarshalJSON(*part); });
}

// list must be a repeated field inside *state. The closure keeps a reference to the field itself,
// not to this function's parameter, and the captured state keeps that field alive.
template <class Repeated>
types::TelemetryMessagePtr StateListMessage(const std::shared_ptr<const RobotState>& state, const Repeated& list) {
  return LazyMessage([state, &list] {
    // MarshalJSONArray takes base-class pointers, so lists of different message types share one
    // encoder. An empty field gives an empty list of items and is still published.
    std::vector<const google::protobuf::Message*> items;
    items.reserve(static_cast<std::size_t>(list.size()));
    for (const auto& item : list) {
      items.push_back(&item);
    }
    return MarshalJSONArray(items);
  });
}

// A sub-message in the Spot JSON form as a tree, null when absent.
Result<ordered_json> PartJSON(bool present, const google::protobuf::Message& part) {
  // The caller passes presence separately because a protobuf getter returns a default instance for
  // an unset field, which would otherwise be encoded as a real value.
  if (!present) {
    return ordered_json(nullptr);
  }
  auto text = MarshalJSON(part);
  if (!text) {
    return Fail(std::move(text.error()));
  }
  // The text is parsed back into a tree so that it can be nested under a key of a larger record;
  // the ordered type keeps the keys in the order MarshalJSON wrote them.
  return ordered_json::parse(*text);
}

// The published battery record: every key present, null for a missing
// part, the status by its name.
Result<ordered_json> BatteryRecord(const bosdyn::api::BatteryState& battery) {
  // ordered_json keeps keys in insertion order, so the order of the table below is the order of
  // the published record, followed by temperatures and status.
  ordered_json record = ordered_json::object();
  // Pairs a key with the part's presence and address. A null address marks identifier, which is a
  // plain string and not a message; it sits in the table to hold its place in the key order.
  const std::pair<const char*, std::pair<bool, const google::protobuf::Message*>> parts[] = {
      {"timestamp", {battery.has_timestamp(), &battery.timestamp()}},
      {"identifier", {false, nullptr}},
      {"charge_percentage", {battery.has_charge_percentage(), &battery.charge_percentage()}},
      {"estimated_runtime", {battery.has_estimated_runtime(), &battery.estimated_runtime()}},
      {"current", {battery.has_current(), &battery.current()}},
      {"voltage", {battery.has_voltage(), &battery.voltage()}},
  };
  for (const auto& [key, part] : parts) {
    if (part.second == nullptr) {
      record[key] = battery.identifier();
      continue;
    }
    auto value = PartJSON(part.first, *part.second);
    if (!value) {
      return Fail(std::move(value.error()));
    }
    record[key] = std::move(*value);
  }
  ordered_json temperatures = ordered_json::array();
  for (const double t : battery.temperatures()) {
    // JSON has no NaN or infinity, and nlohmann would write null for them without complaint, so
    // such a reading fails the record.
    if (!std::isfinite(t)) {
      return Fail("battery temperature is not a finite number");
    }
    temperatures.push_back(t);
  }
  record["temperatures"] = std::move(temperatures);
  record["status"] = EnumText(bosdyn::api::BatteryState::Status_descriptor(), battery.status());
  return record;
}

// One battery that cannot be encoded fails the whole list, so a subscriber does not get a list
// with a battery silently left out.
Result<std::string> BatteryRecords(const RobotState& state) {
  ordered_json records = ordered_json::array();
  for (const auto& battery : state.battery_states()) {
    auto record = BatteryRecord(battery);
    if (!record) {
      return Fail(std::move(record.error()));
    }
    records.push_back(std::move(*record));
  }
  // dump() throws when a string such as the identifier is not valid UTF-8; LazyValue turns that
  // into an error result.
  return records.dump();
}

// The record of the first comms state; a state without Wi-Fi reads as
// "MODE_UNKNOWN" with an empty essid.
Result<std::string> CommsRecord(const bosdyn::api::CommsState& comms) {
  // Assembled by hand from the parts that are published, so that the two Wi-Fi fields sit at the
  // top level beside the timestamp.
  ordered_json record = ordered_json::object();
  auto timestamp = PartJSON(comms.has_timestamp(), comms.timestamp());
  if (!timestamp) {
    return Fail(std::move(timestamp.error()));
  }
  record["timestamp"] = std::move(*timestamp);
  record["current_mode"] = EnumText(bosdyn::api::WiFiState::Mode_descriptor(),
                                    comms.has_wifi_state() ? comms.wifi_state().current_mode() : 0);
  record["essid"] = comms.has_wifi_state() ? comms.wifi_state().essid() : std::string();
  return record.dump();
}

// Deeper than limit, counting containers, without recursion.
bool DeeperThan(const json& value, std::size_t limit) {
  // An explicit stack of nodes and their depths, with the root at depth 1. With a limit of 2,
  // [[1]] passes because the inner array is at depth 2, while [[[]]] has a container at depth 3
  // and is refused.
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    // Scalars are skipped before the depth test, so a number or string inside a container at
    // exactly the limit does not count as too deep.
    if (!node->is_structured()) {
      continue;
    }
    if (depth > limit) {
      return true;
    }
    for (const auto& child : *node) {
      pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// Returns the first metric with the label, or null when there is none. The pointer refers into
// metrics and is valid only as long as that message is.
const bosdyn::api::Parameter* FindMetric(const RobotMetrics& metrics, std::string_view label) {
  for (const auto& metric : metrics.metrics()) {
    if (metric.label() == label) {
      return &metric;
    }
  }
  return nullptr;
}

// The same text serves the getters and the publisher, both of which reach it through DistanceOf
// and TimeMovingOf.
Error MissingMetric(std::string_view label) {
  return Error(fmt::format("unable to find parameter in robot metrics: {}", label));
}

Result<double> DistanceOf(const RobotMetrics& metrics) {
  const auto* metric = FindMetric(metrics, "distance");
  if (metric == nullptr) {
    return Fail(MissingMetric("distance"));
  }
  // A missing metric is an error, but one that is present with another kind of value reads as
  // zero.
  return metric->values_case() == bosdyn::api::Parameter::kFloatValue ? metric->float_value() : 0.0;
}

// Follows the rule of DistanceOf: an absent metric is an error and a value of another kind is
// zero. A duration of 12 seconds and 500000000 nanos gives 12.5 seconds, held as a nanosecond
// count.
Result<std::chrono::nanoseconds> TimeMovingOf(const RobotMetrics& metrics) {
  const auto* metric = FindMetric(metrics, "time moving");
  if (metric == nullptr) {
    return Fail(MissingMetric("time moving"));
  }
  if (metric->values_case() != bosdyn::api::Parameter::kDurationValue) {
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::seconds(metric->duration_value().seconds()) +
         std::chrono::nanoseconds(metric->duration_value().nanos());
}

// Serves direct queries, which call the robot, and cached answers, which the polls keep up to
// date. Motor power and idleness come from the cache, so they stay at false until PollRobotState
// has run and received data. time and http are plain pointers that are not owned here and must
// outlive the client.
class DefaultRobotStateClient final : public ClientBase<RobotStateClient> {
 public:
  // Only stores its collaborators; no connection is made until Dial is called.
  DefaultRobotStateClient(RobotActivity activity, TimeClient* time, HttpClient* http,
                          DialFunc dial, std::shared_ptr<SpotSourcer> sourcer, logging::Logger log)
      : ClientBase(std::move(dial)),
        activity_(std::move(activity)),
        time_(std::move(time)),
        http_(std::move(http)),
        sourcer_(std::move(sourcer)),
        log_(std::move(log)),
        suppress_(types::NewSuppression()) {}

  Status Dial() override {
    log_.debug("dialing spot robot state service client...");
    auto channel = Connection(spotapi::AuthorityOf("bosdyn.api.RobotStateService"));
    if (!channel) {
      return Fail(std::move(channel.error()));
    }
    // Reached only once a channel exists, so a failed dial leaves the previous stub in place.
    stub_.Replace(*channel);
    log_.debug("successfully dialed spot robot state service client...");
    return Ok();
  }

  // Asks the robot on each call and keeps nothing; the cost and the possible wait are those of
  // GetRobotMetrics.
  Result<std::chrono::nanoseconds> GetDurationInMotion(const Context& ctx) override {
    auto metrics = GetRobotMetrics(ctx);
    if (!metrics) {
      log_.error("unable to get time in motion; error getting spot metrics", {{"err", metrics.error()}});
      return Fail(std::move(metrics.error()));
    }
    auto moving = TimeMovingOf(*metrics);
    if (!moving) {
      log_.error("error extracting time in motion", {{"err", moving.error()}});
      return Fail(std::move(moving.error()));
    }
    return moving;
  }

  Result<double> GetMetresTravelled(const Context& ctx) override {
    auto metrics = GetRobotMetrics(ctx);
    if (!metrics) {
      log_.error("unable to get metres travelled; error getting spot metrics", {{"err", metrics.error()}});
      return Fail(std::move(metrics.error()));
    }
    auto distance = DistanceOf(*metrics);
    if (!distance) {
      log_.error("error extracting distance travelled", {{"err", distance.error()}});
      return Fail(std::move(distance.error()));
    }
    return distance;
  }

  Result<RobotMetrics> GetRobotMetrics(const Context& ctx) override {
    // A fresh back-off for each request, so an earlier run of empty replies does not lengthen the
    // waits of this one.
    core::Backoff backoff(kGetRobotStateMinBackoff, kGetRobotStateMaxBackoff);
    return core::Retry(
        ctx, backoff,
        [this](const Context& c) -> Result<RobotMetrics> {
          auto response = CallUnary(c, stub_.lock, stub_.stub, &RobotStateService::Stub::GetRobotMetrics,
                                    bosdyn::api::RobotMetricsRequest(), Redial().get());
          if (!response) {
            log_.error("error getting robot metrics", {{"err", response.error()}});
            // A failed call is marked permanent so that it goes back to the caller at once; the
            // back-off is meant for a reply that arrives without metrics, as the retry callback's
            // text says.
            return Fail(core::Permanent(std::move(response.error())));
          }
          if (!response->has_robot_metrics()) {
            return Fail("nil robot metrics");
          }
          // Moves the message out of the reply, which is about to be destroyed. The presence check
          // has to come first, because the mutable accessor would create an empty message for an
          // unset field.
          return std::move(*response->mutable_robot_metrics());
        },
        [this](const Error&, core::Backoff::Duration wait) {
          log_.debug("nil robot metrics received; backing off then retrying getting robot metrics",
                     {{"backoff", duration::Format(wait)}});
        });
  }

  // Retries in the same way as GetRobotMetrics, but does not log a failed call. The callers decide
  // that, which lets the state poll report a run of failures once.
  Result<RobotState> GetRobotState(const Context& ctx) override {
    core::Backoff backoff(kGetRobotStateMinBackoff, kGetRobotStateMaxBackoff);
    return core::Retry(
        ctx, backoff,
        [this](const Context& c) -> Result<RobotState> {
          auto response = CallUnary(c, stub_.lock, stub_.stub, &RobotStateService::Stub::GetRobotState,
                                    bosdyn::api::RobotStateRequest(), Redial().get());
          if (!response) {
            return Fail(core::Permanent(std::move(response.error())));
          }
          if (!response->has_robot_state()) {
            return Fail("nil robot state");
          }
          return std::move(*response->mutable_robot_state());
        },
        [this](const Error&, core::Backoff::Duration wait) {
          log_.debug("nil robot state received; backing off then retrying getting robot state",
                     {{"backoff", duration::Format(wait)}});
        });
  }

  Result<bool> IsArmAttached(const Context& ctx) override {
    auto state = GetRobotState(ctx);
    if (!state) {
      return Fail(std::move(state.error()));
    }
    // An arm counts as attached when the state carries a manipulator part. This is a fresh
    // request, not a cached answer.
    return state->has_manipulator_state();
  }

  // Gives the value from the last state that was published. A failed poll does not reset it, so it
  // can be as old as the last successful one.
  bool IsMotorPowerOn() override {
    core::ReaderLock held(motor_lock_);
    return motor_power_on_;
  }

  // Idle means no known activity and a body that has been at rest long enough. An activity
  // callback that is not set counts as that activity not going on. The callbacks run before
  // idle_lock_ is taken, so they never run while it is held.
  bool IsSpotIdle() override {
    if (activity_.navigating_route && activity_.navigating_route()) {
      log_.trace("spot is navigating route; not idle");
      return false;
    }
    if (activity_.processing_map && activity_.processing_map()) {
      log_.trace("spot is processing map; not idle");
      return false;
    }
    if (activity_.mission_in_progress && activity_.mission_in_progress()) {
      log_.trace("spot mission in progress; not idle");
      return false;
    }
    core::ReaderLock held(idle_lock_);
    // The settled flag and not the latest reading, so a short pause between movements does not
    // count as idle.
    return settled_idle_;
  }

  void PollRobotMetrics(const Context& ctx) override {
    if (WaitForStartUpCompletion(ctx)) {
      // Declared before the task, as is watched, because the task's callback refers to both and
      // locals are destroyed in reverse order.
      bool failing = false;
      const auto watched = [this] {
        return sourcer_->IsSubscribed({kAllMetricsTopic, kMetresTravelledTopic, kSecondsInMotionTopic});
      };
      const core::PeriodicTask poll(
          ctx, "robot-metrics", kRobotMetricsPublishInterval,
          [&](const Context& c) {
            // The same predicate is given to the task as its due option and asked again here, so
            // the robot is not called for metrics that have no subscriber.
            if (!watched()) {
              return;
            }
            auto metrics = GetRobotMetrics(c);
            if (!metrics) {
              // Logs the first failure of a run only. For fail, fail, success, fail the log shows
              // an error, nothing, the recovery message and then an error again.
              if (!failing) {
                log_.error("error retrieving robot metrics", {{"err", metrics.error()}});
              }
              failing = true;
              return;
            }
            if (failing) {
              log_.info("robot state publisher no longer in error state; normal publishing resuming");
              failing = false;
            }
            PublishMetrics(std::make_shared<const RobotMetrics>(std::move(*metrics)));
          },
          core::PeriodicTask::Options{.due = watched});
      // Keeps this frame alive while the task runs, since the task's callback uses its locals by
      // reference.
      ctx.wait();
    }
    log_.debug("exiting robot state loop");
  }

  void PollRobotState(const Context& ctx) override {
    // The idleness and Wi-Fi polls, each pass on a task of its own for as
    // long as this poll runs.
    auto last_motion = time::Now();
    // Started before the robot has answered; IdlePass does nothing until UpdateIdle has stored a
    // first reading. last_motion begins at the start of the poll, so the settle period is counted
    // from there if no motion is seen.
    const core::PeriodicTask idle(ctx, "robot-state", kRobotMetricsPublishInterval,
                                  [this, &last_motion](const Context&) { IdlePass(last_motion); });
    // Optional so that the task's lifetime is that of this method, even though it is created
    // inside the condition below.
    std::optional<core::PeriodicTask> wifi;
    if (time_ != nullptr && http_ != nullptr) {
      // A client made without the robot's clock or its HTTPS side has no
      // data buffer to read.
      wifi.emplace(ctx, "robot-state", kRobotMetricsPublishInterval, [this](const Context& c) { WifiStatsPass(c); },
                   core::PeriodicTask::Options{.due = [this] { return sourcer_->IsSubscribed({kWifiStatsTopic}); }});
    }
    if (WaitForStartUpCompletion(ctx)) {
      bool failing = false;
      // Runs whether or not a topic has subscribers, because PublishState also feeds
      // IsMotorPowerOn and the idleness flags.
      const core::PeriodicTask poll(ctx, "robot-state", kRobotStatePublishInterval, [&](const Context& c) {
        auto state = GetRobotState(c);
        if (!state) {
          // A request cut short because the context ended is part of shutting down, so it is
          // neither logged nor counted as a failure.
          if (!failing && !c.done()) {
            log_.error("error retrieving robot state", {{"err", state.error()}});
            failing = true;
          }
          return;
        }
        if (failing) {
          log_.info("robot state publisher no longer in error state; normal publishing resuming");
          failing = false;
        }
        // The state becomes const and shared here. The lazy messages hold pointers and references
        // into it, so it must not change from now on.
        PublishState(std::make_shared<const RobotState>(std::move(*state)));
      });
      ctx.wait();
    }
    log_.debug("exiting robot state loop");
  }

  Status VerifyCallbacks() const override { return VerifyDialled(); }

 private:
  // Asks for the state every 200 ms until the robot first answers; false
  // when ctx ended first.
  bool WaitForStartUpCompletion(const Context& ctx) {
    // A fixed interval between the attempts: the back-off's bounds are equal.
    core::Backoff every(kRobotStatePublishInterval, kRobotStatePublishInterval);
    // The state that ends the wait is thrown away; the poll that follows fetches its own.
    return core::Retry(
               ctx, every, [this](const Context& c) { return GetRobotState(c); },
               [this](const Error& error, core::Backoff::Duration) {
                 log_.error("error retrieving robot state", {{"err", error}});
               })
        .has_value();
  }

  void Publish(std::string_view topic, types::TelemetryMessagePtr message) {
    sourcer_->SendTelemetryMessage(std::string(topic), message);
  }

  // Updates the cached flags and sends one message per topic, all from the same snapshot. The
  // heavy encoding is deferred, so a topic nobody encodes costs little even at this rate.
  void PublishState(const std::shared_ptr<const RobotState>& state) {
    {
      // Held in a block of its own so that motor_lock_ is released before anything is sent. A
      // state without a power part reads as the default message, whose motor state is not
      // STATE_ON, and so gives false.
      core::WriterLock held(motor_lock_);
      motor_power_on_ = state->power_state().motor_power_state() == bosdyn::api::PowerState::STATE_ON;
    }
    Publish(kPowerStateTopic, StateMessage(state, state->has_power_state() ? &state->power_state() : nullptr));
    Publish(kBatteryStatesTopic, LazyMessage([state] { return BatteryRecords(*state); }));
    // With no comms state there is nothing to take the first of, so the topic is skipped, whereas
    // the other lists are published even when empty. The check also makes index 0 valid later,
    // since the state cannot change.
    if (state->comms_states_size() > 0) {
      Publish(kCommsStatesTopic, LazyMessage([state] { return CommsRecord(state->comms_states(0)); }));
    }
    Publish(kEstopStatesTopic, StateListMessage(state, state->estop_states()));
    Publish(kKinematicStateTopic,
            StateMessage(state, state->has_kinematic_state() ? &state->kinematic_state() : nullptr));
    Publish(kFootStateTopic, StateListMessage(state, state->foot_state()));
    Publish(kManipulatorStateTopic,
            StateMessage(state, state->has_manipulator_state() ? &state->manipulator_state() : nullptr));
    UpdateIdle(*state);
    PublishOdometry(*state);
  }

  // Both frames of one poll carry the same sequence number; the number
  // grows once per poll, whichever frames were subscribed.
  void PublishOdometry(const RobotState& state) {
    // Taken before the subscription checks so that the number counts polls. Being unsigned, it
    // wraps to 0 after 4294967295.
    const std::uint32_t seq = odom_sequence_number_++;
    for (const auto& [topic, frame] : {std::pair{kRosOdomTopic, "odom"}, std::pair{kRosVisionTopic, "vision"}}) {
      if (!sourcer_->IsSubscribed({topic})) {
        continue;
      }
      // Converted now and not lazily, so that a failure can be logged here and no message is sent
      // for that frame. An absent kinematic part is passed as null.
      auto odometry = CreateRosOdomFromSpotTransform(
          state.has_kinematic_state() ? &state.kinematic_state() : nullptr, frame, seq);
      if (!odometry) {
        // A robot without a usable pose would fail on each poll, so the log is limited by the
        // shared key. The loop goes on, and the other frame is still tried.
        if (suppress_->DoWithTimeout(std::string(kRosOdomSuppressionKey), kRosOdomSuppression)) {
          log_.error("failed to create ros odom message from spot pose",
                     {{"err", odometry.error()}, {"frameName", frame}});
        }
        continue;
      }
      // Shared so that the closure, which std::function requires to be copyable, copies a pointer
      // and not the document.
      auto document = std::make_shared<const ordered_json>(ros_types::ToJSON(*odometry));
      Publish(topic, LazyMessage([document]() -> Result<std::string> {
                try {
                  // Catching here gives the error a text that names ros odometry; LazyValue would
                  // otherwise catch it with its general one.
                  return document->dump();
                } catch (const std::exception& e) {
                  return Fail("error encoding ros odometry: {}", e.what());
                }
              },
                                 {{"ros.type", "nav_msgs/Odometry"}}));
    }
  }

  // Stores the latest rest reading and reports the moment motion begins. A state without a body
  // velocity leaves the flags as they were, so missing data reads neither as rest nor as motion.
  void UpdateIdle(const RobotState& state) {
    if (!state.has_kinematic_state() || !state.kinematic_state().has_velocity_of_body_in_odom()) {
      return;
    }
    const auto& velocity = state.kinematic_state().velocity_of_body_in_odom();
    const double components[] = {velocity.angular().x(), velocity.angular().y(), velocity.angular().z(),
                                 velocity.linear().x(),  velocity.linear().y(),  velocity.linear().z()};
    // A NaN component is not at rest.
    const bool at_rest = std::all_of(std::begin(components), std::end(components),
                                     [](double v) { return std::abs(v) < kIdleVelocityThreshold; });
    bool left_rest = false;
    {
      core::WriterLock held(idle_lock_);
      instantaneous_idle_ = at_rest;
      valid_idle_data_received_ = true;
      // Must be worked out before previous_idle_ is overwritten. For readings rest, rest, motion,
      // motion it is true at the third only, so false is sent once here, without waiting for the
      // idleness poll.
      left_rest = previous_idle_ && !at_rest;
      previous_idle_ = at_rest;
    }
    // Sent after the lock is released, so a slow send does not hold up readers of the idle state.
    if (left_rest) {
      sourcer_->SendPlainValue(kIdleTopic, false);
    }
  }

  // One tick of the idleness poll; last_motion is the last time the robot
  // was seen moving.
  void IdlePass(time::TimePoint& last_motion) {
    // Stays empty when the robot is at rest but has not been so for long enough; in that case
    // nothing is sent and settled_idle_ keeps its value.
    std::optional<bool> publish;
    {
      core::WriterLock held(idle_lock_);
      // Without this check the initial false of instantaneous_idle_ would be taken for motion and
      // published before the robot had reported any velocity.
      if (!valid_idle_data_received_) {
        return;
      }
      const auto now = time::Now();
      // The comparison is strict, so a pass at exactly the settle period is still too early. Once
      // settled, each later pass at rest sends true again, which repeats the value for new
      // subscribers.
      if (instantaneous_idle_ && now - last_motion > kIdleSettlePeriod) {
        settled_idle_ = true;
        publish = true;
      } else if (!instantaneous_idle_) {
        // Restarts the settle period on each pass that sees motion, so the time at rest counts
        // from the last such pass.
        last_motion = now;
        settled_idle_ = false;
        publish = false;
      }
    }
    if (publish) {
      sourcer_->SendPlainValue(kIdleTopic, *publish);
    }
  }

  // The three topics are independent: a metric that is missing is logged, and the others are still
  // sent.
  void PublishMetrics(const std::shared_ptr<const RobotMetrics>& metrics) {
    Publish(kAllMetricsTopic, LazyMessage([metrics] { return MarshalJSON(*metrics); }));
    if (auto distance = DistanceOf(*metrics); distance) {
      sourcer_->SendPlainValue(kMetresTravelledTopic, *distance);
    } else {
      log_.error("error publishing metres travelled", {{"err", distance.error()}});
    }
    if (auto moving = TimeMovingOf(*metrics); moving) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*moving);
      // Whole seconds and the remainder are converted separately: 12.5 s becomes 12 + 500000000 /
      // 1e9. A full nanosecond count would exceed the 2^53 that a double holds exactly after about
      // 104 days of motion.
      sourcer_->SendPlainValue(kSecondsInMotionTopic, static_cast<double>(seconds.count()) +
                                                          static_cast<double>((*moving - seconds).count()) / 1e9);
    } else {
      log_.error("error publishing time in motion", {{"err", moving.error()}});
    }
  }

  void WifiStatsPass(const Context& ctx) {
    // Checked before the HTTP request, so an unwatched topic costs the robot no request.
    if (!sourcer_->IsSubscribed({kWifiStatsTopic})) {
      return;
    }
    auto stats = GetWifiStats(ctx);
    if (!stats) {
      if (!ctx.done()) {
        log_.error("error publishing wifi stats", {{"err", stats.error()}});
      }
      return;
    }
    // A successful result can still hold null when the buffer had no entry; then nothing is
    // published for this pass.
    if (*stats != nullptr) {
      Publish(kWifiStatsTopic, LazyMessage([stats = *stats] { return MarshalJSON(*stats); }));
    }
  }

  // The latest statistics in the robot's data buffer over the last second
  // of robot time; null when the buffer holds none. Each failure is logged
  // with the text of its step.
  Result<std::shared_ptr<const bosdyn::api::WifiStats>> GetWifiStats(const Context& ctx) {
    // Logs a step's failure, unless the context has ended, and passes the error on, so the steps
    // below can return it in one statement.
    const auto failed = [&](std::string_view text, Error error) {
      if (!ctx.done()) {
        log_.error(text, {{"err", error}});
      }
      return Fail(std::move(error));
    };
    // The buffer is queried by the robot's clock, which may differ from the local one. A robot
    // time of 1000 asks for from_sec=999 and to_sec=1000. time_ and http_ must not be null here,
    // which holds because the poll is started only when both are set.
    const std::int64_t robot_seconds = time_->GenerateTimestampNowInRobotTime().seconds();
    const std::string path = fmt::format("{}?from_sec={}&to_sec={}&type={}", kWifiStatsPath, robot_seconds - 1,
                                         robot_seconds, kWifiStatsType);
    auto body = http_->Get(ctx, path, nullptr);
    if (!body) {
      return failed("error getting wifi stats", std::move(body.error()));
    }
    const json response = canonical_json::ParseOrDiscarded(*body);
    // Bad JSON shows up as a discarded value and not as an exception, so it has to be tested
    // before the value is used.
    if (response.is_discarded()) {
      return failed("error unmarshalling response body", Error("response body is not JSON"));
    }
    // The reply is examined step by step because its shape is not guaranteed: an object, then a
    // messages key, then an array. Each test makes the next access valid.
    const auto messages = response.is_object() ? response.find("messages") : response.end();
    if (!response.is_object() || messages == response.end() || !messages->is_array()) {
      return failed("error extracting wifi stats from http response",
                    Error("unable to extract messages from wifi stats response"));
    }
    // An empty list is a normal answer and not an error. It must be handled before back(), which
    // is undefined on an empty array.
    if (messages->empty()) {
      return std::shared_ptr<const bosdyn::api::WifiStats>();
    }
    // The last entry is taken as the most recent.
    const json& entry = messages->back();
    if (!entry.is_object()) {
      return failed("error extracting most recent message entry",
                    Error("unable to extract message entry from wifi stats response"));
    }
    const auto message = entry.find("message");
    if (message == entry.end()) {
      return failed("error extracting most recent message entry",
                    Error("unable to extract message from wifi stats response"));
    }
    std::string text;
    // Must come before dump(), which recurses with the nesting of the value.
    if (DeeperThan(*message, kMaxWifiMessageDepth)) {
      return failed("error marshalling message", Error("wifi stats message nested too deeply"));
    }
    try {
      // Turned back into text because UnmarshalProtoJSON reads text and not a parsed tree.
      text = message->dump();
    } catch (const std::exception& e) {
      return failed("error marshalling message", Error(e.what()));
    }
    auto stats = std::make_shared<bosdyn::api::WifiStats>();
    if (auto decoded = UnmarshalProtoJSON(text, *stats); !decoded) {
      return failed("error unmarshalling proto message", std::move(decoded.error()));
    }
    return std::shared_ptr<const bosdyn::api::WifiStats>(std::move(stats));
  }

  // Its callbacks may be empty; IsSpotIdle tests each one before calling it.
  const RobotActivity activity_;
  // Null here or in http_ turns the Wi-Fi poll off; the rest of the client does not use either.
  TimeClient* const time_;
  HttpClient* const http_;
  const std::shared_ptr<SpotSourcer> sourcer_;
  const logging::Logger log_;
  const std::shared_ptr<types::Suppression> suppress_;

  // Write-held only while a dial replaces the stub; every call reads.
  ServiceStub<RobotStateService> stub_;

  core::SharedMutex idle_lock_;
  // Whether the body was at rest in the latest reading. Written by UpdateIdle and read by
  // IdlePass.
  bool instantaneous_idle_ TARVO_GUARDED_BY(idle_lock_) = false;
  // The answer behind IsSpotIdle. Only IdlePass writes it, after the settle period or when it sees
  // motion.
  bool settled_idle_ TARVO_GUARDED_BY(idle_lock_) = false;
  // The reading before the current one, kept so that UpdateIdle can tell the start of motion from
  // continued motion.
  bool previous_idle_ TARVO_GUARDED_BY(idle_lock_) = false;
  // Set by the first velocity reading and never cleared.
  bool valid_idle_data_received_ TARVO_GUARDED_BY(idle_lock_) = false;

  // Separate from idle_lock_, since the two states are unrelated and are never needed together.
  core::SharedMutex motor_lock_;
  bool motor_power_on_ TARVO_GUARDED_BY(motor_lock_) = false;

  // Touched only by the robot-state task.
  std::uint32_t odom_sequence_number_ = 0;
};

}  // namespace

// Dials before handing the client out, so the caller gets either a client that has been dialled or
// the dial error, in which case the client is destroyed here.
Result<std::unique_ptr<RobotStateClient>> NewRobotStateClient(RobotActivity activity,
                                                              TimeClient* time,
                                                              HttpClient* http, DialFunc dial,
                                                              std::shared_ptr<SpotSourcer> sourcer,
                                                              logging::Logger log) {
  auto client = std::make_unique<DefaultRobotStateClient>(std::move(activity), std::move(time), std::move(http),
                                                          std::move(dial), std::move(sourcer), std::move(log));
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<RobotStateClient>(std::move(client));
}

Result<std::unique_ptr<RobotStateClient>> NewRobotStateClient(GraphNavClient* graphnav,
                                                              MissionClient* missions,
                                                              TimeClient* time,
                                                              HttpClient* http, DialFunc dial,
                                                              std::shared_ptr<SpotSourcer> sourcer,
                                                              logging::Logger log) {
  // A null graphnav or missions leaves its callbacks empty, which IsSpotIdle takes as no such
  // activity. The closures keep the raw pointers, so both objects must outlive the returned
  // client.
  RobotActivity activity;
  if (graphnav) {
    activity.navigating_route = [graphnav] { return graphnav->IsNavigatingRoute(); };
    activity.processing_map = [graphnav] { return graphnav->IsProcessingMap(); };
  }
  if (missions) {
    activity.mission_in_progress = [missions] { return missions->IsMissionInProgress(); };
  }
  return NewRobotStateClient(std::move(activity), std::move(time), std::move(http), std::move(dial),
                             std::move(sourcer), std::move(log));
}

// Describes the topics this client publishes, for use without a client. It is written separately
// from the encoders above, so a change to a record there has to be carried over here by hand.
TopicSchemas RobotStateTopics() {
  using namespace schema_parts;
  using nlohmann::json;
  json battery = Generated<bosdyn::api::BatteryState>();
  // BatteryRecord publishes the status as a name, so the generated schema is overridden. This
  // relies on the second oneOf branch being the one that holds the properties.
  battery["oneOf"][1]["properties"]["status"] = Type("string");
  // contact admits the enum's name or its number, so both "CONTACT_MADE" and 1 match.
  json foot = Object({{"contact", {{"type", json::array({"string", "integer"})},
                                   {"enum", json::array({"CONTACT_UNKNOWN", 0, "CONTACT_MADE", 1, "CONTACT_LOST", 2})}}},
                      {"foot_position_rt_body", Vec3()}});
  foot["description"] = "Per-foot information.";
  // Shared by the two hand velocities of the manipulator topic, so they keep the same shape.
  const json velocity = Object({{"linear", Vec3()}, {"angular", Vec3()}});
  const json association = Object({{"mac_address", Type("string")},     {"connected_time", Type("object")},
                                   {"rx_signal_dbm", Type("integer")},   {"rx_signal_avg_dbm", Type("integer")},
                                   {"rx_beacon_signal_avg_dbm", Type("integer")},
                                   {"expected_bits_per_second", Type("integer")},
                                   {"rx_bytes", Type("integer")},        {"rx_packets", Type("integer")},
                                   {"rx_bits_per_second", Type("integer")}, {"tx_bytes", Type("integer")},
                                   {"tx_packets", Type("integer")},      {"tx_bits_per_second", Type("integer")},
                                   {"tx_retries", Type("integer")},      {"tx_failed", Type("integer")},
                                   {"beacons_received", Type("integer")}, {"beacon_loss_count", Type("integer")}});
  return {
      {std::string(kPowerStateTopic), Generated<bosdyn::api::PowerState>()},
      {std::string(kBatteryStatesTopic), battery},
      {std::string(kCommsStatesTopic),
       Object({{"timestamp", Type("object")}, {"currentMode", Type("string")}, {"essid", Type("string")}})},
      {std::string(kEstopStatesTopic), Generated<bosdyn::api::EStopState>()},
      {std::string(kKinematicStateTopic),
       Object({{"joint_states", ArrayOf(Type("object"))},
               {"acquisition_timestamp", Object({{"seconds", Type("number")}, {"nanos", Type("number")}})},
               {"transforms_snapshot", Object({{"child_to_parent_edge_map", Type("object")}})},
               {"velocity_of_body_in_vision", Type("object")},
               {"velocity_of_body_in_odom", Type("object")}})},
      {std::string(kFootStateTopic), foot},
      {std::string(kManipulatorStateTopic), Object({{"gripper_open_percentage", Type("number")},
                                                    {"is_gripper_holding_item", Type("boolean")},
                                                    {"estimated_end_effector_force_in_hand", Vec3()},
                                                    {"stow_state", Type("string")},
                                                    {"velocity_of_hand_in_vision", velocity},
                                                    {"velocity_of_hand_in_odom", velocity},
                                                    {"carry_state", Type("string")}})},
      {std::string(kWifiStatsTopic), Object({{"hostname", Type("string")},
                                             {"devices", ArrayOf(Object({{"type", Type("string")},
                                                                         {"name", Type("string")},
                                                                         {"mac_address", Type("string")},
                                                                         {"ssid", Type("string")},
                                                                         {"tx_power_dbm", Type("integer")},
                                                                         {"associations", ArrayOf(association)}}))}})},
      {std::string(kIdleTopic), Type("boolean")},
      {std::string(kRosOdomTopic), RosOdometry(), true},
      {std::string(kRosVisionTopic), RosOdometry(), true},
      {std::string(kAllMetricsTopic), Type("object")},
      {std::string(kMetresTravelledTopic), Type("number")},
      {std::string(kSecondsInMotionTopic), Type("number")},
  };
}

}  // namespace tarvo::spot
