// The robot's state: polled every 200 ms whatever is subscribed (the idle
// estimate and the motor-power flag depend on it) and published on the
// "robot_state/..." topics; the robot's metrics every second while a metrics
// topic is subscribed; the robot's Wi-Fi statistics from its data buffer
// every second while "robot_state/wifi_stats" is subscribed; ROS odometry of
// the "odom" and "vision" frames while their topics are subscribed.
//
// The getters serve the other clients: the command client reads the state,
// the idle flag and the motor power, the GraphNav client the idle flag, the
// mission client the distance travelled and the time in motion, the fault
// client the state's faults.
//
// Published values share the one state the robot sent and are encoded only
// when a subscriber's codec asks for them, so topics nobody subscribes cost
// a pointer each.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/http/http_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/client/time/time_client.h"
#include "internal/spot/common/topic_schema.h"

namespace bosdyn::api {
class RobotMetrics;
class RobotState;
}  // namespace bosdyn::api

namespace tarvo::spot {

class GraphNavClient;
class MissionClient;

inline constexpr std::string_view kPowerStateTopic = "robot_state/power_state";
inline constexpr std::string_view kBatteryStatesTopic = "robot_state/battery_states";
inline constexpr std::string_view kCommsStatesTopic = "robot_state/comms_states";
inline constexpr std::string_view kEstopStatesTopic = "robot_state/estop_states";
inline constexpr std::string_view kKinematicStateTopic = "robot_state/kinematic_state";
inline constexpr std::string_view kFootStateTopic = "robot_state/foot_state";
inline constexpr std::string_view kManipulatorStateTopic = "robot_state/manipulator_state";
inline constexpr std::string_view kWifiStatsTopic = "robot_state/wifi_stats";
inline constexpr std::string_view kIdleTopic = "robot_state/idle";
inline constexpr std::string_view kRosOdomTopic = "robot_state/ros/odom";
inline constexpr std::string_view kRosVisionTopic = "robot_state/ros/vision";
inline constexpr std::string_view kAllMetricsTopic = "robot_state/metrics/allMetrics";
inline constexpr std::string_view kMetresTravelledTopic = "robot_state/metrics/metresTravelled";
inline constexpr std::string_view kSecondsInMotionTopic = "robot_state/metrics/secondsInMotion";
// The topics the client publishes on, in the order they are advertised.
TopicSchemas RobotStateTopics();

// The robot-state poll period.
inline constexpr std::chrono::milliseconds kRobotStatePublishInterval{200};
// The metrics and Wi-Fi poll period, and the idle task's.
inline constexpr std::chrono::seconds kRobotMetricsPublishInterval{1};
// The back-off bounds while the robot answers without a state or metrics.
inline constexpr std::chrono::seconds kGetRobotStateMinBackoff{1};
inline constexpr std::chrono::seconds kGetRobotStateMaxBackoff{60};
// How long the body must be at rest before the robot counts as idle.
inline constexpr std::chrono::seconds kIdleSettlePeriod{10};
// A body velocity component at or above this (m/s or rad/s) is motion.
inline constexpr double kIdleVelocityThreshold = 0.05;

// What else keeps the robot busy while its body is at rest: a route being
// followed, a map being processed, a mission being played. A missing
// function counts as not busy.
struct RobotActivity {
  std::function<bool()> navigating_route;
  std::function<bool()> processing_map;
  std::function<bool()> mission_in_progress;
};

class RobotStateClient {
 public:
  virtual ~RobotStateClient() = default;

  // Dials the robot state service; a dial error is returned as it came.
  virtual Status Dial() = 0;
  // The metric "time moving" (0 when it is of another kind).
  virtual Result<std::chrono::nanoseconds> GetDurationInMotion(const Context& ctx) = 0;
  // The metric "distance" in metres (0 when it is of another kind).
  virtual Result<double> GetMetresTravelled(const Context& ctx) = 0;
  // One metrics request; an answer without metrics is asked again after a
  // back-off of 1 s, then up to 2 s, 4 s ... 60 s, until ctx ends.
  virtual Result<bosdyn::api::RobotMetrics> GetRobotMetrics(const Context& ctx) = 0;
  // One state request, backing off as GetRobotMetrics on empty answers.
  virtual Result<bosdyn::api::RobotState> GetRobotState(const Context& ctx) = 0;
  // True when the robot's state has a manipulator state.
  virtual Result<bool> IsArmAttached(const Context& ctx) = 0;
  // Whether the motors were on (STATE_ON) in the last state polled.
  virtual bool IsMotorPowerOn() = 0;
  // False while the robot is busy (RobotActivity), else whether its body
  // has been at rest for longer than the settle period.
  virtual bool IsSpotIdle() = 0;
  // The metrics task; returns when ctx ends.
  virtual void PollRobotMetrics(const Context& ctx) = 0;
  // The robot-state task with its idle and Wi-Fi tasks; returns when ctx
  // has ended and all three have returned.
  virtual void PollRobotState(const Context& ctx) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  // "nil redialClient", else "nil dialFunc", else Ok.
  virtual Status VerifyCallbacks() const = 0;
};

// Dials at once; a dial error makes no client. The GraphNav and mission
// clients may be null (a host without them); without a time client or an
// HTTP client no Wi-Fi statistics are read.
Result<std::unique_ptr<RobotStateClient>> NewRobotStateClient(GraphNavClient* graphnav,
                                                              MissionClient* missions,
                                                              TimeClient* time,
                                                              HttpClient* http, DialFunc dial,
                                                              std::shared_ptr<SpotSourcer> sourcer,
                                                              logging::Logger log);
// The same with the robot's activity given as functions.
Result<std::unique_ptr<RobotStateClient>> NewRobotStateClient(RobotActivity activity,
                                                              TimeClient* time,
                                                              HttpClient* http, DialFunc dial,
                                                              std::shared_ptr<SpotSourcer> sourcer,
                                                              logging::Logger log);

}  // namespace tarvo::spot
