// The robot's state as the robot double serves it: the robot state service
// (state and metrics) and the robot's data buffer of Wi-Fi statistics on its
// HTTPS side.
//
//   auto state = RobotStateModel::Install(*robot);
//   state->SetBodyVelocity(0.3);            // the body moves
//   state->SetMotorsOn(true);
//   RobotHttps https(robot->IssueServerCertificate({}), 443);
//   ServeDataBuffer(https.server(), state);
//
// GetRobotState answers the model's state, with the motor power (STATE_ON
// once switched on) and body velocity (once set) applied over it; while the
// E-Stop it follows (FollowEstop) cuts power the motors are STATE_OFF, and
// stay off until switched on again. GetRobotMetrics answers the metrics set
// (none at first: an empty answer). Queued answers, statuses and delays of the double
// (Enqueue, Reply::Error, Delay) come before the model, as for any method.
// The data buffer answers "/v1/data-buffer/messages/" with the body set by
// SetDataBufferBody (at first {"messages": []}) and records each query.
// Thread-safe; it lives as long as the handlers it installs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bosdyn::api {
class RobotMetrics;
class RobotState;
}  // namespace bosdyn::api

namespace tarvo::testing {

class RobotDouble;

inline constexpr const char* kGetRobotState = "/bosdyn.api.RobotStateService/GetRobotState";
inline constexpr const char* kGetRobotMetrics = "/bosdyn.api.RobotStateService/GetRobotMetrics";
inline constexpr const char* kDataBufferPath = "/v1/data-buffer/messages/";

class RobotStateModel {
 public:
  static std::shared_ptr<RobotStateModel> Install(RobotDouble& robot);

  // The whole state answered from now on (the motors switched on and a
  // body velocity set below are applied over it).
  void SetState(const bosdyn::api::RobotState& state);
  // From now on, the body's velocity in the "odom" and "vision" frames is
  // x m/s along x (0: at rest).
  void SetBodyVelocity(double x);
  void SetMotorsOn(bool on);
  // Ties the motors to the robot's E-Stop, as CommandModel::FollowEstop:
  // while motors_may_run gives false the motors are off.
  void FollowEstop(std::function<bool()> motors_may_run);
  // Behaviour faults in the state: id and status (a BehaviorFault::Status).
  void SetBehaviorFaults(std::vector<std::pair<std::uint32_t, int>> faults);
  // The metrics answered from now on.
  void SetMetrics(const bosdyn::api::RobotMetrics& metrics);
  // State answers given so far.
  int StateReads() const;

  // The data buffer's answer body, and the queries it received.
  void SetDataBufferBody(std::string body);
  std::string DataBufferBody() const;
  void RecordDataBufferQuery(std::string query);
  std::vector<std::string> DataBufferQueries() const;

  struct State;
  explicit RobotStateModel(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Serves the model's data buffer on a cpp-httplib server (RobotHttps).
template <class Server>
void ServeDataBuffer(Server& server, std::shared_ptr<RobotStateModel> model) {
  server.Get(kDataBufferPath, [model](const auto& request, auto& response) {
    const auto query = request.target.find('?');
    model->RecordDataBufferQuery(query == std::string::npos ? std::string() : request.target.substr(query + 1));
    response.set_content(model->DataBufferBody(), "application/json");
  });
}

}  // namespace tarvo::testing
