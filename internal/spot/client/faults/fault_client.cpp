/*
 * Polls the robot state at a fixed interval and turns its fault parts into telemetry, asking for
 * clearable behaviour faults to be cleared when that is switched on. A tick fetches one state,
 * freezes it in a shared pointer and hands out messages that point into it and are encoded only on
 * demand. Publishing comes before clearing, so the telemetry shows the faults as they were
 * fetched. No fault is remembered between ticks; the log suppression is the only thing that
 * carries over.
 */
#include "internal/spot/client/faults/fault_client.h"

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/robot_state.pb.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/clock.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot {
namespace {

using bosdyn::api::BehaviorFault;
using bosdyn::api::RobotState;
using bosdyn::api::ServiceFault;
using bosdyn::api::SystemFault;
using Clock = core::SteadyClock;

// A Spot message of the shared state, encoded when first asked for.
class SharedMessage final : public EncodedJSONValue {
 public:
  // The parts must point into the given state, since holding that state is what keeps them valid.
  // Without as_fault_list there must be at least one part, because only the first is encoded.
  SharedMessage(std::shared_ptr<const RobotState> state, std::vector<const google::protobuf::Message*> parts,
                bool as_fault_list)
      : EncodedJSONValue("robot fault encoding is not JSON"),
        state_(std::move(state)),
        parts_(std::move(parts)),
        as_fault_list_(as_fault_list) {}

 private:
  // A single part is encoded bare, while a list is wrapped in an object: parts a and b give
  // {"faults":[a,b]}, and no parts give {"faults":[]}. A failed encoding is passed on as the
  // error.
  Result<std::string> Encode() const override {
    if (!as_fault_list_) {
      return MarshalJSON(parts_.front());
    }
    auto list = MarshalJSONArray(parts_);
    return list ? Result<std::string>("{\"faults\":" + *list + "}") : Result<std::string>(Fail(list.error()));
  }

  // Encode does not read this; it owns the memory that parts_ points into, which may be needed
  // long after the tick has ended.
  const std::shared_ptr<const RobotState> state_;
  const std::vector<const google::protobuf::Message*> parts_;
  const bool as_fault_list_;
};

types::TelemetryMessagePtr Shared(std::shared_ptr<const RobotState> state,
                                  std::vector<const google::protobuf::Message*> parts, bool as_fault_list) {
  return types::NewTelemetryMessage(types::NewValuePayload(std::shared_ptr<const types::PayloadObject>(
      std::make_shared<SharedMessage>(std::move(state), std::move(parts), as_fault_list))));
}

class DefaultFaultClient final : public FaultClient {
 public:
  DefaultFaultClient(RobotStateClient* robot_state, ClearBehaviorFaultFunc clear, bool auto_clear,
                     std::shared_ptr<SpotSourcer> sourcer, logging::Logger log, std::chrono::nanoseconds interval)
      : robot_state_(std::move(robot_state)),
        clear_(std::move(clear)),
        auto_clear_(auto_clear),
        sourcer_(std::move(sourcer)),
        log_(std::move(log)),
        poll_interval_(interval),
        suppress_(types::NewSuppression()) {}

  // An empty function gives an error here, where calling it would throw std::bad_function_call.
  Status ClearBehaviorFault(const Context& ctx, std::uint32_t fault_id) override {
    if (!clear_) {
      return Fail("no command client to clear behavior faults");
    }
    return clear_(ctx, fault_id);
  }

  // The first tick comes one interval after the call. Deadlines are counted from the previous
  // deadline, not from the end of a tick, so the time a tick takes does not add up as drift.
  void PollFaults(const Context& ctx) override {
    // After a tick that overran its period (a robot-state request backing
    // off), one tick follows at once and the rest of the missed ones are
    // dropped.
    for (auto next = Clock::now() + poll_interval_; ctx.wait_until(next);) {
      Tick(ctx);
      next += poll_interval_;
      // The division drops the fraction, leaving the latest deadline already passed. With a 1 s
      // interval, a tick due at 10 s that ends at 13.4 s has next at 11 s, 2.4 s behind, so 2 s
      // are added and the tick due at 13 s runs at once, then the one at 14 s on time. The
      // interval is the divisor and must not be zero.
      if (const auto now = Clock::now(); next < now) {
        next += (now - next) / poll_interval_ * poll_interval_;
      }
    }
  }

 private:
  void Tick(const Context& ctx) {
    // One subscribed topic out of the four is enough to have the state fetched.
    const bool subscribed = sourcer_->IsSubscribed(
        {kCriticalFaultsTopic, kServiceFaultStateTopic, kBehaviorFaultStateTopic, kSystemFaultStateTopic});
    if (!subscribed && !auto_clear_) {
      return;
    }
    auto fetched = robot_state_->GetRobotState(ctx);
    if (!fetched) {
      // An error seen once ctx has ended is not logged. The suppression goes by the error text, so
      // a new error is logged at once even while another is held back. Nothing is published for a
      // failed fetch, and the next tick tries again.
      if (!ctx.done() && suppress_->DoWithTimeout(fetched.error().what(), kFaultErrorLogWindow)) {
        log_.error("error getting robot faults", {{"err", fetched.error()}});
      }
      return;
    }
    const auto state = std::make_shared<const RobotState>(std::move(*fetched));
    // Presence is passed separately because the protobuf getter returns a default instance for an
    // unset field, which would look like a state without faults. An absent part is published as
    // null.
    const auto publish = [&](std::string_view topic, bool present, const google::protobuf::Message& part) {
      sourcer_->SendTelemetryMessage(std::string(topic),
                                     present ? Shared(state, {&part}, false)
                                             : types::NewTelemetryMessage(types::NewValuePayload(std::monostate{})));
    };
    // These three go out after every successful fetch, whichever topic caused it, and even when
    // only automatic clearing did.
    publish(kSystemFaultStateTopic, state->has_system_fault_state(), state->system_fault_state());
    publish(kBehaviorFaultStateTopic, state->has_behavior_fault_state(), state->behavior_fault_state());
    publish(kServiceFaultStateTopic, state->has_service_fault_state(), state->service_fault_state());
    // Asked again because the tick may be running for another topic or for clearing alone.
    if (sourcer_->IsSubscribed({kCriticalFaultsTopic})) {
      sourcer_->SendTelemetryMessage(std::string(kCriticalFaultsTopic), Shared(state, CriticalFaults(*state), true));
    }
    if (!auto_clear_) {
      return;
    }
    // An unset behaviour fault state reads as an empty list, so nothing is cleared.
    for (const auto& fault : state->behavior_fault_state().faults()) {
      if (fault.status() != BehaviorFault::STATUS_CLEARABLE) {
        continue;
      }
      const std::string text = TextForm(fault);
      log_.warn("auto-clearing behavior fault...", {{"fault", text}});
      // A failure is logged and the loop moves on to the next fault. The failed one is tried again
      // on the next tick if the robot still reports it as clearable.
      if (auto cleared = ClearBehaviorFault(ctx, fault.behavior_fault_id()); !cleared) {
        log_.error("error clearing behavior fault", {{"err", cleared.error()}});
      } else {
        log_.info("successfully auto-cleared behavior fault", {{"fault", text}});
      }
    }
  }

  // System faults of critical severity, then unclearable behaviour faults,
  // then service faults of critical severity.
  static std::vector<const google::protobuf::Message*> CriticalFaults(const RobotState& state) {
    // The pointers go into the given state and are valid only while it lives, so they must be
    // paired with the same shared state.
    std::vector<const google::protobuf::Message*> critical;
    for (const auto& fault : state.system_fault_state().faults()) {
      if (fault.severity() == SystemFault::SEVERITY_CRITICAL) {
        critical.push_back(&fault);
      }
    }
    for (const auto& fault : state.behavior_fault_state().faults()) {
      if (fault.status() == BehaviorFault::STATUS_UNCLEARABLE) {
        critical.push_back(&fault);
      }
    }
    for (const auto& fault : state.service_fault_state().faults()) {
      if (fault.severity() == ServiceFault::SEVERITY_CRITICAL) {
        critical.push_back(&fault);
      }
    }
    return critical;
  }

  // Borrowed, not owned: it must outlive this client.
  RobotStateClient* const robot_state_;
  const ClearBehaviorFaultFunc clear_;
  const bool auto_clear_;
  const std::shared_ptr<SpotSourcer> sourcer_;
  const logging::Logger log_;
  const std::chrono::nanoseconds poll_interval_;
  // Kept for the life of the client, since the log window spans many ticks.
  const std::shared_ptr<types::Suppression> suppress_;
};

}  // namespace

std::unique_ptr<FaultClient> NewFaultClient(RobotStateClient* robot_state,
                                            ClearBehaviorFaultFunc clear, bool auto_clear_behavior_faults,
                                            std::shared_ptr<SpotSourcer> sourcer, logging::Logger log,
                                            std::chrono::nanoseconds poll_interval) {
  return std::make_unique<DefaultFaultClient>(std::move(robot_state), std::move(clear), auto_clear_behavior_faults,
                                              std::move(sourcer), std::move(log), poll_interval);
}

TopicSchemas FaultTopics() {
  using namespace schema_parts;
  // NullOr admits the null that a tick sends for an absent service fault state. The critical list
  // is always wrapped in an object, even when empty, so a plain object type is enough there.
  return {
      {std::string(kSystemFaultStateTopic), Generated<bosdyn::api::SystemFaultState>()},
      {std::string(kBehaviorFaultStateTopic), Generated<bosdyn::api::BehaviorFaultState>()},
      {std::string(kServiceFaultStateTopic), NullOr(Object({{"faults", ArrayOf(Type("object"))},
                                                            {"historical_faults", ArrayOf(Type("object"))},
                                                            {"aggregated", Type("object")}}))},
      {std::string(kCriticalFaultsTopic), Type("object")},
  };
}

}  // namespace tarvo::spot
