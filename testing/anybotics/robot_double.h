// A stand-in for the legged robot's gRPC API in tests, on the scripted gRPC
// double (testing/grpc-double), in plain text or TLS with a required client
// certificate:
//
//   auto robot = AnymalDouble::Start({}).value();
//   ... the agent dials robot->address() and opens its streams ...
//   robot->Push(AnymalDouble::Stream::kState, event);
//   robot->End(AnymalDouble::Stream::kState);          // status OK
//
// The six event streams are live calls the test feeds and ends. The control
// authority is a model: a lease request is answered with the configured
// status and, when OK, makes its client the holder under a new lease id; each
// heartbeat is answered with the configured status; a release of the current
// lease id frees it; the authority status call reports the holder. The model
// can be told to leave lease requests or heartbeats unanswered (a stalled
// robot). The mission model answers each start (StartMission, ControlMission)
// OK with a new run id ("run-1", "run-2", ...), each interaction OK, and the
// list of predefined missions with what the test set; the test feeds the
// missions' events into the open mission stream. The interaction mode is a
// model too (autonomous at first): read back as it was last set. The
// payload commands, the safety stops and the version answer OK. The test scripts any of them otherwise through
// server() (a queued answer goes first), which also holds every recorded
// call.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "anymal_api_proto/control.pb.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "testing/grpc-double/grpc_double.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace tarvo::testing {

class AnymalDouble {
 public:
  enum class Stream { kControlStatus, kState, kConnection, kMission, kInspection, kPhysicalCondition };
  static constexpr Stream kStreams[] = {Stream::kControlStatus, Stream::kState,      Stream::kConnection,
                                        Stream::kMission,       Stream::kInspection, Stream::kPhysicalCondition};
  static const char* Method(Stream stream);

  static constexpr char kControlAuthority[] = "/anymal_api_proto.ControlAuthorityService/ControlAuthority";
  static constexpr char kControlStatus[] = "/anymal_api_proto.ControlAuthorityService/GetControlAuthorityStatus";
  static constexpr char kPowerCut[] = "/anymal_api_proto.PowerCutService/PowerCut";
  static constexpr char kProtectiveStop[] = "/anymal_api_proto.ProtectiveStopService/ProtectiveStop";
  static constexpr char kVersionDetails[] = "/anymal_api_proto.IntrospectionService/VersionDetails";
  static constexpr char kStartMission[] = "/anymal_api_proto.MissionService/StartMission";
  static constexpr char kInteractMission[] = "/anymal_api_proto.MissionService/InteractMission";
  static constexpr char kControlMission[] = "/anymal_api_proto.MissionService/ControlMission";
  static constexpr char kPredefinedMissions[] = "/anymal_api_proto.MissionService/GetPredefinedMissions";
  static constexpr char kControlPayload[] = "/anymal_api_proto.InspectionPayloadService/ControlInspectionPayload";
  static constexpr char kGetMode[] = "/anymal_api_proto.UserInteractionModeService/GetUserInteractionMode";
  static constexpr char kSetMode[] = "/anymal_api_proto.UserInteractionModeService/SetUserInteractionMode";

  struct Options {
    // Plain text when absent.
    std::optional<GrpcDouble::Tls> tls;
  };

  static Result<std::unique_ptr<AnymalDouble>> Start(Options options);

  // The stream's open calls get message; returns how many got it.
  std::size_t Push(Stream stream, const google::protobuf::MessageLite& message);
  // Ends the stream's open calls with the status; returns how many.
  std::size_t End(Stream stream, int code = 0, std::string message = {});
  // How often the stream was opened so far, and how many of its calls (or of
  // all live calls, the lease streams included) are open now.
  std::size_t Opens(Stream stream) const;
  std::size_t OpenStreams(Stream stream) const;
  std::size_t OpenStreams() const;

  // The control authority model.
  void SetLeaseAnswer(anymal_api_proto::ServiceCallStatus status, std::string message = {});
  void SetHeartbeatAnswer(anymal_api_proto::ServiceCallStatus status);
  void SetAnswersLease(bool answers);
  void SetAnswersHeartbeats(bool answers);
  // The holder the status call reports, whatever was leased.
  void SetHolder(std::string client_name, std::string lease_id);
  std::string HolderName() const;
  std::string LeaseId() const;
  // The user interaction mode the model holds.
  void SetUserInteractionMode(anymal_api_proto::UserInteractionMode mode);
  anymal_api_proto::UserInteractionMode UserInteractionMode() const;

  // The predefined missions listed: uid and label of each.
  void SetPredefinedMissions(std::vector<std::pair<std::string, std::string>> missions);

  // Every message the lease streams carried, in arrival order.
  std::vector<anymal_api_proto::ControlAuthorityClientMsg> ControlMessages() const;
  // The heartbeats among them, in order.
  std::vector<anymal_api_proto::ControlAuthorityHeartbeat> Heartbeats() const;

  GrpcDouble& server() { return *server_; }
  std::string address() const { return server_->address(); }

 private:
  AnymalDouble() = default;
  GrpcDouble::Reply OnControlMessage(const GrpcDouble::Call& call);
  GrpcDouble::Reply OnStatus(const GrpcDouble::Call& call);

  mutable core::Mutex mu_;
  anymal_api_proto::ServiceCallStatus lease_status_ TARVO_GUARDED_BY(mu_) = anymal_api_proto::SCS_OK;
  std::string lease_message_ TARVO_GUARDED_BY(mu_);
  anymal_api_proto::ServiceCallStatus heartbeat_status_ TARVO_GUARDED_BY(mu_) = anymal_api_proto::SCS_OK;
  bool answers_lease_ TARVO_GUARDED_BY(mu_) = true;
  bool answers_heartbeats_ TARVO_GUARDED_BY(mu_) = true;
  anymal_api_proto::ControlAuthorityLease holder_ TARVO_GUARDED_BY(mu_);
  int leases_ TARVO_GUARDED_BY(mu_) = 0;
  int runs_ TARVO_GUARDED_BY(mu_) = 0;
  anymal_api_proto::UserInteractionMode mode_ TARVO_GUARDED_BY(mu_) = anymal_api_proto::UIM_AUTONOMOUS;
  std::vector<std::pair<std::string, std::string>> predefined_ TARVO_GUARDED_BY(mu_);
  std::unique_ptr<GrpcDouble> server_;  // last: stopped first
};

}  // namespace tarvo::testing
