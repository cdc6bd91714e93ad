/*
 * Plays the robot's side of the gRPC API by registering answers on a scripted server and keeping a
 * small model of lease, runs, mode and missions behind them. Start wires everything before it
 * hands the double out. From then on, the server's handlers and the test's setters and getters
 * meet in the state guarded by mu_, so a setter shapes the answers to later requests. Event
 * streams, open counts and recorded messages are left to the server and bypass that state.
 */
#include "testing/anybotics/robot_double.h"

#include <google/protobuf/message_lite.h>

#include <utility>

#include "anymal_api_proto/inspection_payload.pb.h"
#include "anymal_api_proto/introspection.pb.h"
#include "anymal_api_proto/mission.pb.h"
#include "anymal_api_proto/power_cut.pb.h"
#include "anymal_api_proto/protective_stop.pb.h"
#include "anymal_api_proto/user_interaction_mode.pb.h"

namespace tarvo::testing {

namespace ap = anymal_api_proto;

const char* AnymalDouble::Method(Stream stream) {
  switch (stream) {
    case Stream::kControlStatus:
      return "/anymal_api_proto.SubscriptionService/SubscribeControlStatus";
    case Stream::kState:
      return "/anymal_api_proto.SubscriptionService/SubscribeAnymalState";
    case Stream::kConnection:
      return "/anymal_api_proto.SubscriptionService/SubscribeConnection";
    case Stream::kMission:
      return "/anymal_api_proto.SubscriptionService/SubscribeMission";
    case Stream::kInspection:
      return "/anymal_api_proto.SubscriptionService/SubscribeInspection";
    case Stream::kPhysicalCondition:
      return "/anymal_api_proto.SubscriptionService/SubscribeAnymalPhysicalCondition";
  }
  // Each enumerator returns above, so this is reached only by a value outside the enumeration. A
  // new stream needs a case here and an entry in kStreams, or Start will not register it.
  return "";
}

Result<std::unique_ptr<AnymalDouble>> AnymalDouble::Start(Options options) {
  GrpcDouble::Options server_options;
  server_options.tls = std::move(options.tls);
  auto server = GrpcDouble::Start(std::move(server_options));
  if (!server) {
    return std::unexpected(server.error());
  }
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<AnymalDouble> robot(new AnymalDouble());
  robot->server_ = std::move(*server);
  GrpcDouble& s = *robot->server_;
  for (const Stream stream : kStreams) {
    // Registered without a handler: these streams carry only what the test pushes.
    s.Live(Method(stream));
  }
  // The handlers keep this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // since the object itself does not move, and server_ is destroyed before the state the handlers
  // use.
  AnymalDouble* self = robot.get();
  s.Live(kControlAuthority, [self](const GrpcDouble::Call& call) { return self->OnControlMessage(call); });
  s.Handle(kControlStatus, [self](const GrpcDouble::Call& call) { return self->OnStatus(call); });
  s.Answer(kPowerCut, ap::PowerCutServiceResponse());
  s.Answer(kProtectiveStop, ap::ProtectiveStopServiceResponse());
  ap::VersionDetailsResponse version;
  version.mutable_version()->set_version("24.04.1");
  version.mutable_version()->set_git_version("a1b2c3d");
  s.Answer(kVersionDetails, version);
  s.Handle(kStartMission, [self](const GrpcDouble::Call& /*call*/) {
    const core::MutexLock lock(self->mu_);
    ap::InteractMissionResponse response;
    // The counter is shared with ControlMission below: a StartMission followed by a ControlMission
    // yields "run-1" and then "run-2", so an id names one run whichever call began it.
    response.set_mission_run_id("run-" + std::to_string(++self->runs_));
    return GrpcDouble::Reply::Of(response);
  });
  s.Handle(kControlMission, [self](const GrpcDouble::Call& /*call*/) {
    const core::MutexLock lock(self->mu_);
    ap::ControlMissionResponse response;
    response.mutable_header()->set_service_call_status(ap::ASCS_OK);
    response.set_control_mission_status(ap::CMS_OK);
    response.mutable_mission_run_uid()->set_value("run-" + std::to_string(++self->runs_));
    return GrpcDouble::Reply::Of(response);
  });
  s.Answer(kInteractMission, ap::InteractMissionResponse());
  s.Answer(kControlPayload, ap::InspectionPayloadResponse());
  s.Handle(kGetMode, [self](const GrpcDouble::Call& /*call*/) {
    const core::MutexLock lock(self->mu_);
    ap::GetUserInteractionModeResponse response;
    response.mutable_header()->set_service_call_status(ap::ASCS_OK);
    response.set_user_interaction_mode(self->mode_);
    return GrpcDouble::Reply::Of(response);
  });
  s.Handle(kSetMode, [self](const GrpcDouble::Call& call) {
    ap::SetUserInteractionModeRequest request;
    // A request that does not parse returns before the lock and leaves the mode as it was.
    if (!call.Request(request)) {
      return GrpcDouble::Reply::Error(3, "request does not parse");
    }
    const core::MutexLock lock(self->mu_);
    self->mode_ = request.user_interaction_mode();
    ap::SetUserInteractionModeResponse response;
    response.mutable_header()->set_service_call_status(ap::ASCS_OK);
    return GrpcDouble::Reply::Of(response);
  });
  s.Handle(kPredefinedMissions, [self](const GrpcDouble::Call& /*call*/) {
    const core::MutexLock lock(self->mu_);
    ap::GetPredefinedMissionsResponse response;
    response.mutable_header()->set_service_call_status(ap::ASCS_OK);
    for (const auto& [uid, label] : self->predefined_) {
      auto* mission = response.add_missions_metadata();
      mission->mutable_uid()->set_value(uid);
      mission->set_label(label);
    }
    return GrpcDouble::Reply::Of(response);
  });
  return robot;
}

GrpcDouble::Reply AnymalDouble::OnControlMessage(const GrpcDouble::Call& call) {
  ap::ControlAuthorityClientMsg message;
  // The call holds the stream's messages so far; the last one is the one to answer now.
  if (!call.Request(message, call.requests.size() - 1)) {
    return GrpcDouble::Reply::Error(3, "control message does not parse");
  }
  const core::MutexLock lock(mu_);
  ap::ControlAuthorityServerMsg answer;
  switch (message.msg_case()) {
    case ap::ControlAuthorityClientMsg::kLeaseControl:
      // Returns before the model is touched, so an unanswered request neither changes the holder
      // nor uses up a lease number.
      if (!answers_lease_) {
        return {};
      }
      answer.set_status(lease_status_);
      answer.set_message(lease_message_);
      // A refused request leaves the earlier holder in place. A granted one replaces whoever held
      // the lease, without asking for a release: after two grants the holder has "lease-2", and a
      // late release of "lease-1" changes nothing.
      if (lease_status_ == ap::SCS_OK) {
        holder_.set_client_name(message.lease_control().client_name());
        holder_.set_client_type(message.lease_control().client_type());
        holder_.set_lease_id("lease-" + std::to_string(++leases_));
        answer.set_lease_id(holder_.lease_id());
      }
      return GrpcDouble::Reply::Of(answer);
    case ap::ControlAuthorityClientMsg::kHeartbeat:
      // The holder plays no part here: a heartbeat gets the configured status whether or not its
      // sender has the lease.
      if (!answers_heartbeats_) {
        return {};
      }
      answer.set_status(heartbeat_status_);
      return GrpcDouble::Reply::Of(answer);
    case ap::ControlAuthorityClientMsg::kReleaseControl:
      // The first check keeps a release without an id from matching a holder without one, as both
      // ids would be empty.
      if (!holder_.lease_id().empty() && message.release_control().lease_id() == holder_.lease_id()) {
        holder_.Clear();
      }
      return {};
    // The message parsed but has none of the members set; it goes unanswered.
    case ap::ControlAuthorityClientMsg::MSG_NOT_SET:
      break;
  }
  return {};
}

GrpcDouble::Reply AnymalDouble::OnStatus(const GrpcDouble::Call& /*call*/) {
  const core::MutexLock lock(mu_);
  ap::GetControlAuthorityStatusResponse response;
  *response.mutable_control_authority_status() = holder_;
  // After a release, or before the first lease, this reports a holder with empty fields, not an
  // error.
  return GrpcDouble::Reply::Of(response);
}

// Calls into server_ are made without holding mu_, here and in the methods below. Handlers take
// mu_ while the server is running them, so holding it across such a call could lock in the
// opposite order.
std::size_t AnymalDouble::Push(Stream stream, const google::protobuf::MessageLite& message) {
  return server_->Push(Method(stream), message);
}

std::size_t AnymalDouble::End(Stream stream, int code, std::string message) {
  return server_->End(Method(stream), code, std::move(message));
}

// Counts recorded calls, ended ones included, so a reconnect shows as 2 here while OpenStreams
// shows 1.
std::size_t AnymalDouble::Opens(Stream stream) const { return server_->Calls(Method(stream)).size(); }

std::size_t AnymalDouble::OpenStreams(Stream stream) const { return server_->OpenStreams(Method(stream)); }

std::size_t AnymalDouble::OpenStreams() const { return server_->OpenStreams(); }

// Applies from the next lease request on; a lease already granted stays with its holder.
void AnymalDouble::SetLeaseAnswer(ap::ServiceCallStatus status, std::string message) {
  const core::MutexLock lock(mu_);
  lease_status_ = status;
  lease_message_ = std::move(message);
}

void AnymalDouble::SetHeartbeatAnswer(ap::ServiceCallStatus status) {
  const core::MutexLock lock(mu_);
  heartbeat_status_ = status;
}

// Requests that came while answers were off are not kept, so turning them on again does not answer
// them late.
void AnymalDouble::SetAnswersLease(bool answers) {
  const core::MutexLock lock(mu_);
  answers_lease_ = answers;
}

void AnymalDouble::SetAnswersHeartbeats(bool answers) {
  const core::MutexLock lock(mu_);
  answers_heartbeats_ = answers;
}

// Leaves the client type and the lease counter alone. The id set here is the one a release must
// name, and the next granted lease overwrites both values.
void AnymalDouble::SetHolder(std::string client_name, std::string lease_id) {
  const core::MutexLock lock(mu_);
  holder_.set_client_name(std::move(client_name));
  holder_.set_lease_id(std::move(lease_id));
}

std::string AnymalDouble::HolderName() const {
  const core::MutexLock lock(mu_);
  return holder_.client_name();
}

std::string AnymalDouble::LeaseId() const {
  const core::MutexLock lock(mu_);
  return holder_.lease_id();
}

// Goes call by call, so the messages of one lease stream stay together even if two streams
// overlapped in time.
std::vector<ap::ControlAuthorityClientMsg> AnymalDouble::ControlMessages() const {
  std::vector<ap::ControlAuthorityClientMsg> out;
  for (const GrpcDouble::Call& call : server_->Calls(kControlAuthority)) {
    for (std::size_t i = 0; i < call.requests.size(); ++i) {
      ap::ControlAuthorityClientMsg message;
      // A message that does not parse is left out, so the result can be shorter than what was
      // sent.
      if (call.Request(message, i)) {
        out.push_back(std::move(message));
      }
    }
  }
  return out;
}

// Nothing is sent to the agent; it sees the new mode when it next asks for it.
void AnymalDouble::SetUserInteractionMode(ap::UserInteractionMode mode) {
  const core::MutexLock lock(mu_);
  mode_ = mode;
}

ap::UserInteractionMode AnymalDouble::UserInteractionMode() const {
  const core::MutexLock lock(mu_);
  return mode_;
}

// Replaces the whole list; the next request lists the missions in the order given here.
void AnymalDouble::SetPredefinedMissions(std::vector<std::pair<std::string, std::string>> missions) {
  const core::MutexLock lock(mu_);
  predefined_ = std::move(missions);
}

// Taken from the recorded requests, not from the replies, so heartbeats left unanswered are
// included.
std::vector<ap::ControlAuthorityHeartbeat> AnymalDouble::Heartbeats() const {
  std::vector<ap::ControlAuthorityHeartbeat> out;
  for (const auto& message : ControlMessages()) {
    if (message.has_heartbeat()) {
      out.push_back(message.heartbeat());
    }
  }
  return out;
}

}  // namespace tarvo::testing
