// The robot's faults: every second, while a fault topic is subscribed or
// behaviour faults are cleared automatically, the robot state's system,
// behaviour and service fault states are published as they came, and the
// critical ones ("robot_state/faults/critical_faults") while that topic is
// subscribed. With automatic clearing on, every clearable behaviour fault is
// asked to be cleared each time it is seen.
//
// The client has no connection of its own: it reads the state through the
// robot state client and clears faults through the given function (the
// command client's ClearBehaviorFault, which takes the agent's lease).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/robot-state/robot_state_client.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/common/topic_schema.h"

namespace tarvo::spot {

inline constexpr std::string_view kCriticalFaultsTopic = "robot_state/faults/critical_faults";
inline constexpr std::string_view kServiceFaultStateTopic = "robot_state/faults/service_fault_state";
inline constexpr std::string_view kBehaviorFaultStateTopic = "robot_state/faults/behavior_fault_state";
inline constexpr std::string_view kSystemFaultStateTopic = "robot_state/faults/system_fault_state";
// The topics the client publishes on, in the order they are advertised.
TopicSchemas FaultTopics();

inline constexpr std::chrono::seconds kFaultPollInterval{1};
// A repeated robot-state error is logged once per this window.
inline constexpr std::chrono::minutes kFaultErrorLogWindow{10};

using ClearBehaviorFaultFunc = std::function<Status(const Context& ctx, std::uint32_t fault_id)>;

class FaultClient {
 public:
  virtual ~FaultClient() = default;
  // Asks the robot to clear the behaviour fault.
  virtual Status ClearBehaviorFault(const Context& ctx, std::uint32_t fault_id) = 0;
  // The fault loop; returns when ctx ends.
  virtual void PollFaults(const Context& ctx) = 0;
};

std::unique_ptr<FaultClient> NewFaultClient(RobotStateClient* robot_state,
                                            ClearBehaviorFaultFunc clear, bool auto_clear_behavior_faults,
                                            std::shared_ptr<SpotSourcer> sourcer, logging::Logger log,
                                            std::chrono::nanoseconds poll_interval = kFaultPollInterval);

}  // namespace tarvo::spot
