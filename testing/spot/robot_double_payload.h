// The robot's payload register and its Spot Check, as the robot double
// serves them.
//
//   auto payloads = PayloadModel::Install(*robot);
//   payloads->SetPayloads({cam, arm});              // ListPayloads answers these
//   payloads->SetStatus("RegisterPayload", 2);      // the next answers' status
//   payloads->SetHeaderCode("GetPayloadAuthToken", CommonError::CODE_INTERNAL_SERVER_ERROR);
//
//   auto checks = SpotCheckModel::Install(*robot);
//   checks->ScriptSpotCheck({starting, loadcell, waiting});  // feedback after each START
//   checks->ScriptCalibration({processing, success});
//   ... checks->SpotCheckCommands() holds every command with its lease ...
//
// The register answers every registration RPC with the scripted header code
// (CODE_OK unless set) and status (STATUS_OK unless set); a successful
// registration adds the payload, neither authorized nor enabled, to what
// ListPayloads answers. A token request answers the scripted token.
//
// Each START command of Spot Check (or calibration) begins its script again:
// the feedback answers follow it one per call, and the last one repeats.
// Before any START, feedback is STATE_WAITING_FOR_COMMAND (STATUS_NEVER_RUN).
// Commands are recorded whatever they ask; the handlers only answer.
//
// Thread-safe; each model lives as long as the handlers it installs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bosdyn::api {
class Lease;
class Payload;
namespace spot {
class CameraCalibrationCommandRequest;
class CameraCalibrationFeedbackResponse;
class SpotCheckCommandRequest;
class SpotCheckFeedbackResponse;
}  // namespace spot
}  // namespace bosdyn::api

namespace tarvo::testing {

class RobotDouble;

class PayloadModel {
 public:
  // Serves PayloadService and PayloadRegistrationService on robot.
  static std::shared_ptr<PayloadModel> Install(RobotDouble& robot);

  void SetPayloads(std::vector<bosdyn::api::Payload> payloads);
  // The status (a number of the RPC's response Status) and the header code
  // (a CommonError code) of the RPC's answers from now on; rpc is the
  // method's name ("RegisterPayload").
  void SetStatus(std::string_view rpc, int status);
  void SetHeaderCode(std::string_view rpc, int code);
  void SetToken(std::string token);

  // What ListPayloads answers now.
  std::vector<bosdyn::api::Payload> Payloads() const;

  struct State;
  explicit PayloadModel(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class SpotCheckModel {
 public:
  // Serves SpotCheckService on robot.
  static std::shared_ptr<SpotCheckModel> Install(RobotDouble& robot);

  void ScriptSpotCheck(std::vector<bosdyn::api::spot::SpotCheckFeedbackResponse> feedback);
  void ScriptCalibration(std::vector<bosdyn::api::spot::CameraCalibrationFeedbackResponse> feedback);
  // Checks the lease of every Spot Check and calibration command with
  // lease_is_current (for example [lease](const auto& l) { return
  // lease->Use(l); }): a command with an older lease is answered with the
  // lease result STATUS_OLDER (a Spot Check command with STATUS_ERROR) and
  // starts nothing. Without it every lease is taken as it comes.
  void FollowLease(std::function<bool(const bosdyn::api::Lease&)> lease_is_current);

  // The commands received, in order.
  std::vector<bosdyn::api::spot::SpotCheckCommandRequest> SpotCheckCommands() const;
  std::vector<bosdyn::api::spot::CameraCalibrationCommandRequest> CalibrationCommands() const;

  struct State;
  explicit SpotCheckModel(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::testing
