/*
 * Keeps a directory of registered services for the robot double and makes real gRPC calls to the
 * servers in it. Install puts two handlers on the double that write registrations and removals
 * into a State, and the returned MissionRunner reads that same State under its mutex. Connect
 * looks a name up there and passes its host and port to Dial, which builds a GrpcMissionClient. A
 * service must have registered before Connect finds it, while Dial needs no entry.
 */
#include "testing/spot/robot_double_missions.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "bosdyn/api/directory.pb.h"
#include "bosdyn/api/mission/remote.grpc.pb.h"
#include "corelib/core/mutex.h"
#include "testing/spot/robot_double.h"

namespace tarvo::testing {

namespace {

namespace mission = bosdyn::api::mission;
using namespace std::chrono_literals;

constexpr auto kCallLimit = 10s;

// Loopback only: no proxy from the environment.
grpc::ChannelArguments Args() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return args;
}

// Splits the wall clock, not the robot double's clock, into seconds and nanos: 1'500'000'000 ns
// gives 1 s and 500'000'000 nanos. Other header fields keep what they had.
void FreshHeader(bosdyn::api::RequestHeader* header) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  header->mutable_request_timestamp()->set_seconds(ns / 1'000'000'000);
  header->mutable_request_timestamp()->set_nanos(static_cast<int>(ns % 1'000'000'000));
  header->set_client_name("robot-mission-runner");
}

// Looks only at the transport result: a response whose own status field reports an error still
// gives Ok. Code 14 with message "x" becomes "rpc error: code = 14 desc = x".
Status Checked(const grpc::Status& status) {
  if (status.ok()) {
    return Ok();
  }
  return Fail("rpc error: code = {} desc = {}", static_cast<int>(status.error_code()), status.error_message());
}

class GrpcMissionClient final : public MissionClient {
 public:
  // gRPC connects lazily, so building a client for a server that is not listening succeeds and the
  // failure shows in the first call.
  explicit GrpcMissionClient(const std::string& target)
      : stub_(mission::RemoteMissionService::NewStub(
            grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), Args()))) {}

  Status EstablishSession(mission::EstablishSessionResponse* response) override {
    mission::EstablishSessionRequest request;
    FreshHeader(request.mutable_header());
    grpc::ClientContext call;
    // The deadline is an absolute time, so it is computed anew for each call; without one, a call
    // to a silent server could wait forever. The ClientContext is new too, as it cannot serve a
    // second call.
    call.set_deadline(std::chrono::system_clock::now() + kCallLimit);
    return Checked(stub_->EstablishSession(&call, request, response));
  }

  Status Tick(const mission::TickRequest& given, mission::TickResponse* response) override {
    // given is const, so the header is renewed on a copy; the rest of the tick goes out unchanged.
    mission::TickRequest request = given;
    FreshHeader(request.mutable_header());
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + kCallLimit);
    return Checked(stub_->Tick(&call, request, response));
  }

  Status Stop(const std::string& session_id, mission::StopResponse* response) override {
    mission::StopRequest request;
    FreshHeader(request.mutable_header());
    request.set_session_id(session_id);
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + kCallLimit);
    return Checked(stub_->Stop(&call, request, response));
  }

  Status TeardownSession(const std::string& session_id, mission::TeardownSessionResponse* response) override {
    mission::TeardownSessionRequest request;
    FreshHeader(request.mutable_header());
    request.set_session_id(session_id);
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + kCallLimit);
    return Checked(stub_->TeardownSession(&call, request, response));
  }

  std::pair<int, std::string> GetRemoteMissionServiceInfo() override {
    mission::GetRemoteMissionServiceInfoRequest request;
    FreshHeader(request.mutable_header());
    mission::GetRemoteMissionServiceInfoResponse response;
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + kCallLimit);
    const grpc::Status status = stub_->GetRemoteMissionServiceInfo(&call, request, &response);
    // The code stays a number instead of going through Checked; 0 means success. The response body
    // is dropped.
    return {static_cast<int>(status.error_code()), status.error_message()};
  }

 private:
  std::unique_ptr<mission::RemoteMissionService::Stub> stub_;
};

}  // namespace

struct MissionRunner::State {
  mutable core::Mutex mu;
  std::map<std::string, Entry> entries TARVO_GUARDED_BY(mu);
  std::vector<std::string> unregistered TARVO_GUARDED_BY(mu);
};

std::shared_ptr<MissionRunner> MissionRunner::Install(RobotDouble& robot) {
  auto state = std::make_shared<State>();
  robot.Handle("/bosdyn.api.DirectoryRegistrationService/RegisterService", [state](const RobotDouble::Call& call) {
    bosdyn::api::RegisterServiceRequest request;
    (void)call.Request(request);
    bosdyn::api::RegisterServiceResponse response;
    const core::MutexLock held(state->mu);
    // operator[] creates the entry on the first registration and finds it on a renewal, so host
    // and port follow the latest request: two registrations of one name leave one entry with
    // registrations 2.
    Entry& entry = state->entries[request.service_entry().name()];
    entry.name = request.service_entry().name();
    entry.host = request.endpoint().host_ip();
    entry.port = request.endpoint().port();
    ++entry.registrations;
    response.set_status(bosdyn::api::RegisterServiceResponse::STATUS_OK);
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.DirectoryRegistrationService/UnregisterService", [state](const RobotDouble::Call& call) {
    bosdyn::api::UnregisterServiceRequest request;
    (void)call.Request(request);
    bosdyn::api::UnregisterServiceResponse response;
    const core::MutexLock held(state->mu);
    // Erasing drops the count too, so a later registration starts again at 1. A name that was not
    // registered is still logged and answered STATUS_OK.
    state->entries.erase(request.service_name());
    state->unregistered.push_back(request.service_name());
    response.set_status(bosdyn::api::UnregisterServiceResponse::STATUS_OK);
    return RobotDouble::Reply::Of(response);
  });
  return std::make_shared<MissionRunner>(state);
}

std::optional<MissionRunner::Entry> MissionRunner::Find(const std::string& name) const {
  const core::MutexLock held(state_->mu);
  auto it = state_->entries.find(name);
  if (it == state_->entries.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<MissionRunner::Entry> MissionRunner::Entries() const {
  const core::MutexLock held(state_->mu);
  std::vector<Entry> out;
  for (const auto& [name, entry] : state_->entries) {
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> MissionRunner::Unregistered() const {
  const core::MutexLock held(state_->mu);
  return state_->unregistered;
}

Result<std::unique_ptr<MissionClient>> MissionRunner::Connect(const std::string& name) const {
  // Find returns a copy and has released the mutex by now, so dialing does not hold up the
  // handlers.
  auto entry = Find(name);
  if (!entry) {
    return Fail("not in the directory: {}", name);
  }
  return Dial(entry->host, entry->port);
}

std::unique_ptr<MissionClient> MissionRunner::Dial(const std::string& host, int port) {
  // A host with a colon is taken as an IPv6 literal and bracketed, as its last group would
  // otherwise read as the port: a::b with port 50 gives [a::b]:50, while h gives h:50.
  const std::string target =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  return std::make_unique<GrpcMissionClient>(target);
}

}  // namespace tarvo::testing
