#include "agentkit/common/client.h"

#include <google/protobuf/timestamp.pb.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "agentkit/proto/conversionspb/conversions.h"
#include "callbackspb/tarvo_agent_shared_callbacks.pb.h"
#include "componentpb/tarvo_agent_shared_component.grpc.pb.h"
#include "componentpb/tarvo_agent_shared_component.pb.h"
#include "conversionspb/tarvo_agent_shared_conversions.pb.h"
#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::common {

const ErrorKind ErrPluginExited("plugin exited");

namespace {

namespace cw = ::agentkit::proto::componentpb;
namespace vw = ::agentkit::proto::conversionspb;
using Stubs = cw::ComponentServices::Stub;

// Binds a call to the caller's context: its deadline, and its end cancels
// the call.
class CallContext {
 public:
  explicit CallContext(const Context& ctx) {
    if (const auto deadline = ctx.deadline()) {
      const auto left = std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                  *deadline - SteadyClock::now()));
      call_.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
    link_ = ctx.on_cancel([this] { call_.TryCancel(); });
  }
  grpc::ClientContext* get() { return &call_; }

 private:
  grpc::ClientContext call_;
  core::CancelCallback link_;
};

// The error of a failed call: the plug-in's text (or the transport's).
Error CallError(const grpc::Status& status) { return Error(status.error_message()); }

Status Check(const grpc::Status& status) {
  if (status.ok()) {
    return {};
  }
  return Fail(CallError(status));
}

void ControlMessageToGrpc(const types::ControlMessage& message, cw::ControlMessage* out) {
  const auto endpoint = message.Endpoint();
  out->set_end_point(endpoint ? endpoint->ToCanonical() : std::string());
  out->set_payload(message.Payload());
  out->set_tx_id(message.TxID());
  for (const auto& [key, value] : message.Meta()) {
    (*out->mutable_meta())[key] = value;
  }
  conversionspb::TimestampFromTime(message.Created(), out->mutable_created());
}

// The verdict of a call's first response, handed from the reactor to the
// caller that waits for it.
struct Verdict {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> status;

  void Give(Status s) {
    const std::lock_guard lock(mu);
    if (!status) {
      status = std::move(s);
      cv.notify_all();
    }
  }
  Status Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return status.has_value(); });
    return *status;
  }
};

// The client's calls in flight. A call's context holds the channel, and the
// last reference to a channel released on one of gRPC's callback threads
// shuts down the completion queue that thread serves: the client's
// destructor cancels its calls and waits until every reactor is gone, so
// that the channel goes with the client.
class CallTracker {
 public:
  void Add(grpc::ClientContext* call) {
    const std::lock_guard lock(mu_);
    calls_.insert(call);
    ++active_;
  }
  // The reactor is about to go: no cancellation reaches its context now.
  void Leaving(grpc::ClientContext* call) {
    const std::lock_guard lock(mu_);
    calls_.erase(call);
  }
  // The reactor is gone.
  void Gone() {
    const std::lock_guard lock(mu_);
    --active_;
    cv_.notify_all();
  }
  void CancelAndWait() {
    std::unique_lock lock(mu_);
    for (auto* call : calls_) {
      call->TryCancel();
    }
    cv_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<grpc::ClientContext*> calls_;
  int active_ = 0;
};

// Reads one HandleCall stream. The first response decides the call's
// verdict; every delivered response waits until the caller takes it. Ends
// itself once gRPC has reported the stream's end.
class CallReader final : public grpc::ClientReadReactor<vw::ServiceResponse> {
 public:
  CallReader(const Context& ctx, std::shared_ptr<CallTracker> tracker, logging::Logger log,
             types::CallableResponseQueue responses, std::shared_ptr<Verdict> verdict)
      : ctx_(ctx),
        tracker_(std::move(tracker)),
        log_(std::move(log)),
        responses_(std::move(responses)),
        verdict_(std::move(verdict)) {
    if (const auto deadline = ctx.deadline()) {
      const auto left = std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                  *deadline - SteadyClock::now()));
      call_.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
  }

  void Start(Stubs& stub, const cw::HandleCallInputs& request) {
    tracker_->Add(&call_);
    // The stream lives in the caller's context.
    link_ = ctx_.on_cancel([this] { call_.TryCancel(); });
    stub.async()->HandleCall(&call_, &request, this);
    StartRead(&response_);
    StartCall();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      return;  // OnDone follows with the stream's status
    }
    if (first_) {
      first_ = false;
      if (response_.status() == types::CallableStatusFailed) {
        verdict_->Give(Fail(Error(response_.msg())));
        failed_ = true;
        call_.TryCancel();
        return;
      }
      verdict_->Give({});
    }
    // Waits until the caller takes the response; a caller whose context has
    // ended drops it, and the stream, cancelled with that context, ends.
    (void)responses_->send(ctx_, conversionspb::ServiceResponseConverterFromGrpc(response_));
    StartRead(&response_);
  }

  void OnDone(const grpc::Status& status) override {
    link_.reset();
    if (status.ok()) {
      log_.trace("end of the stream");
    } else if (!failed_) {
      log_.error("stream error", {{"error", status.error_message()}});
    }
    if (first_) {
      verdict_->Give(status.ok() ? Fail("plugin ended the call without a response") : Fail(CallError(status)));
    }
    log_.trace("closing the response channel");
    responses_->close();
    auto tracker = tracker_;
    tracker->Leaving(&call_);
    delete this;
    tracker->Gone();
  }

 private:
  Context ctx_;
  std::shared_ptr<CallTracker> tracker_;
  logging::Logger log_;
  types::CallableResponseQueue responses_;
  std::shared_ptr<Verdict> verdict_;
  grpc::ClientContext call_;
  core::CancelCallback link_;
  vw::ServiceResponse response_;
  bool first_ = true;   // touched only by gRPC's callbacks, one at a time
  bool failed_ = false;
};

}  // namespace

struct GRPCClient::Stub {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<Stubs> stub;
  std::shared_ptr<CallTracker> calls = std::make_shared<CallTracker>();
};

GRPCClient::GRPCClient(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<ConnectionBroker> broker,
                       std::shared_ptr<ExecClient> exec, std::shared_ptr<ConsoleCache> console)
    : stub_(std::make_unique<Stub>()),
      broker_(std::move(broker)),
      exec_(std::move(exec)),
      console_(std::move(console)) {
  stub_->stub = cw::ComponentServices::NewStub(channel);
  stub_->channel = std::move(channel);
}

GRPCClient::~GRPCClient() { stub_->calls->CancelAndWait(); }

logging::Logger GRPCClient::Log() {
  const core::MutexLock lock(log_mu_);
  return log_;
}

void GRPCClient::SetLogger(const Context&, logging::Logger log) {
  const core::MutexLock lock(log_mu_);
  log_ = std::move(log);
}

bool GRPCClient::Exited() {
  const core::MutexLock lock(exited_mu_);
  if (has_exited_) {
    return true;
  }
  if (!exec_ || !exec_->Exited()) {
    return false;
  }
  has_exited_ = true;
  const std::vector<std::string> console = console_ ? console_->Get() : std::vector<std::string>();
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& line : console) {
    lines.push_back(line);
  }
  Log().error("plugin has shutdown unexpectedly", {{"console", logging::RawJson{canonical_json::LenientDump(lines)}}});
  return true;
}

#define TARVO_EXIT_CHECK(answer) \
  if (Exited()) {                \
    return answer;               \
  }

Status GRPCClient::Start(const Context& ctx) {
  TARVO_EXIT_CHECK(Fail(ErrPluginExited));
  CallContext call(ctx);
  cw::Empty reply;
  return Check(stub_->stub->Start(call.get(), cw::Empty(), &reply));
}

Status GRPCClient::Stop(const Context& ctx) {
  TARVO_EXIT_CHECK(Fail(ErrPluginExited));
  CallContext call(ctx);
  cw::Empty reply;
  return Check(stub_->stub->Stop(call.get(), cw::Empty(), &reply));
}

types::v1::ComponentState GRPCClient::State(const Context& ctx) {
  TARVO_EXIT_CHECK(types::v1::ComponentFailed);
  CallContext call(ctx);
  cw::ComponentState reply;
  const auto status = stub_->stub->State(call.get(), cw::Empty(), &reply);
  if (!status.ok()) {
    Log().error("gRPC client failed to get State", {{"error", status.error_message()}});
    return types::v1::ComponentFailed;
  }
  return static_cast<types::v1::ComponentState>(reply.component_state());
}

void GRPCClient::RegisterStateCB(const Context& ctx, CallbackMapKey key, callbackspb::StateCallback cb) {
  TARVO_EXIT_CHECK();
  callbackspb::EmplaceStateCallback(key, std::move(cb));
  {
    const core::MutexLock lock(filed_mu_);
    filed_state_.push_back(key);
  }
  cw::RegisterStateCBInputs request;
  callbackspb::CallbackKeyToGrpc(key, request.mutable_cb_key());
  CallContext call(ctx);
  cw::Empty reply;
  if (const auto status = stub_->stub->RegisterStateCB(call.get(), request, &reply); !status.ok()) {
    Log().error("failed to register state", {{"error", status.error_message()}});
  }
}

std::string GRPCClient::ComponentID(const Context& ctx) {
  TARVO_EXIT_CHECK(std::string());
  CallContext call(ctx);
  cw::ComponentIDOut reply;
  if (const auto status = stub_->stub->ComponentID(call.get(), cw::Empty(), &reply); !status.ok()) {
    Log().error("gRPC client failed to get ComponentID", {{"error", status.error_message()}});
    return {};
  }
  return reply.component_id();
}

std::string GRPCClient::InstanceName(const Context& ctx) {
  TARVO_EXIT_CHECK(std::string());
  CallContext call(ctx);
  cw::InstanceNameOut reply;
  if (const auto status = stub_->stub->InstanceName(call.get(), cw::Empty(), &reply); !status.ok()) {
    Log().error("gRPC client failed to get InstanceName", {{"error", status.error_message()}});
    return {};
  }
  return reply.instance_name();
}

Status GRPCClient::SetConfig(const Context& ctx, const types::v1::ComponentConfig& config) {
  TARVO_EXIT_CHECK(Fail(ErrPluginExited));
  auto settings = conversionspb::GrpcSettingsInterfacer(config.Settings ? *config.Settings : nlohmann::json());
  if (!settings) {
    return Fail(settings.error());
  }
  cw::ComponentConfig request;
  request.set_id(config.ID);
  request.set_enabled(config.Enabled);
  *request.mutable_settings() = std::move(*settings);
  request.set_agent_version(config.AgentVersion);
  request.set_hash(config.Hash);
  CallContext call(ctx);
  cw::Empty reply;
  return Check(stub_->stub->SetConfig(call.get(), request, &reply));
}

std::pair<types::CallableDefinitionPtr, bool> GRPCClient::GetCallableDefinition(const Context& ctx,
                                                                                const std::string& name) {
  TARVO_EXIT_CHECK(std::make_pair(nullptr, false));
  cw::Topic request;
  request.set_topic(name);
  CallContext call(ctx);
  cw::GetCallableDefinitionOut reply;
  if (const auto status = stub_->stub->GetCallableDefinition(call.get(), request, &reply); !status.ok()) {
    Log().error("failed to get service definition", {{"error", status.error_message()}});
    return {nullptr, false};
  }
  return {conversionspb::ServiceDefinitionConverterFromGrpc(reply.service_definition()), reply.ok()};
}

types::CallableDefinitions GRPCClient::GetCallableDefinitions(const Context& ctx, const types::TreelikeQuery& query) {
  TARVO_EXIT_CHECK({});
  auto request = conversionspb::GrpcQueryMaker(query);
  if (!request) {
    Log().error("failed to get service definitions", {{"error", request.error()}});
  }
  CallContext call(ctx);
  cw::GetCallableDefinitionsOut reply;
  if (const auto status = stub_->stub->GetCallableDefinitions(call.get(), request.value_or(vw::Query()), &reply);
      !status.ok()) {
    Log().error("failed to get service definitions", {{"error", status.error_message()}});
    return {};
  }
  return conversionspb::ServiceDefinitionMapConverterFromGrpc(reply.out());
}

void GRPCClient::RegisterServiceDefinitionsCB(const Context& ctx, CallbackMapKey key, const types::TreelikeQuery& query,
                                              callbackspb::ServiceDefinitionsCallback cb) {
  TARVO_EXIT_CHECK();
  auto converted = conversionspb::GrpcTreeLikeQueryMake(query);
  if (!converted) {
    Log().error("failed to register service definitions callback", {{"error", converted.error()}});
  }
  callbackspb::EmplaceServiceDefinitionCallback(key, std::move(cb));
  {
    const core::MutexLock lock(filed_mu_);
    filed_service_.push_back(key);
  }
  cw::RegisterServiceDefinitionsCBInputs request;
  callbackspb::CallbackKeyToGrpc(key, request.mutable_cb_key());
  *request.mutable_query() = converted.value_or(vw::TreelikeQuery());
  CallContext call(ctx);
  cw::Empty reply;
  if (const auto status = stub_->stub->RegisterServiceDefinitionsCB(call.get(), request, &reply); !status.ok()) {
    Log().error("failed to register service definitions", {{"error", status.error_message()}});
  }
}

Result<types::CallableResponseQueue> GRPCClient::HandleCall(const Context& ctx, const std::string& name,
                                                            std::shared_ptr<types::CallableRequest> request) {
  TARVO_EXIT_CHECK(Fail(ErrPluginExited));
  auto responses = std::make_shared<core::Channel<types::CallableResponse>>(0);
  auto verdict = std::make_shared<Verdict>();
  cw::HandleCallInputs inputs;
  inputs.set_callable(name);
  *inputs.mutable_request() = conversionspb::GrpcServiceRequestMaker(*request);
  // The reactor deletes itself once the stream has ended; the request is
  // sent at the start, so it need not outlive this call.
  auto* reader = new CallReader(ctx, stub_->calls, Log(), responses, verdict);
  reader->Start(*stub_->stub, inputs);
  if (auto status = verdict->Wait(); !status) {
    return Fail(std::move(status.error()));
  }
  return responses;
}

std::pair<types::SourceDefinitionPtr, bool> GRPCClient::GetSourceDefinition(const Context& ctx,
                                                                            const std::string& path) {
  TARVO_EXIT_CHECK(std::make_pair(nullptr, false));
  cw::Topic request;
  request.set_topic(path);
  CallContext call(ctx);
  cw::GetSourceDefinitionOut reply;
  if (const auto status = stub_->stub->GetSourceDefinition(call.get(), request, &reply); !status.ok()) {
    Log().error("failed to get source definition", {{"error", status.error_message()}});
    return {conversionspb::SourceDefinitionConverterFromGrpc(vw::SourceDefinition()), false};
  }
  return {conversionspb::SourceDefinitionConverterFromGrpc(reply.source_definition()), reply.ok()};
}

types::SourceDefinitionMap GRPCClient::GetSourceDefinitions(const Context& ctx, const types::TreelikeQuery& query) {
  TARVO_EXIT_CHECK({});
  auto request = conversionspb::GrpcQueryMaker(query);
  if (!request) {
    Log().error("failed to get source definitions", {{"error", request.error()}});
  }
  CallContext call(ctx);
  vw::SourceDefinitionMap reply;
  if (const auto status = stub_->stub->GetSourceDefinitions(call.get(), request.value_or(vw::Query()), &reply);
      !status.ok()) {
    Log().error("failed to get source definitions", {{"error", status.error_message()}});
    return {};
  }
  return conversionspb::SourceDefinitionMapConverterFromGrpc(reply);
}

void GRPCClient::RegisterSourceDefinitionsCB(const Context& ctx, CallbackMapKey key, const types::TreelikeQuery& query,
                                             callbackspb::SourceDefinitionsCallback cb) {
  TARVO_EXIT_CHECK();
  auto converted = conversionspb::GrpcQueryMaker(query);
  if (!converted) {
    Log().error("failed to register source definitions callback", {{"error", converted.error()}});
  }
  callbackspb::EmplaceSourceDefinitionCallback(key, std::move(cb));
  {
    const core::MutexLock lock(filed_mu_);
    filed_source_.push_back(key);
  }
  cw::RegisterSourceDefinitionsCBInput request;
  callbackspb::CallbackKeyToGrpc(key, request.mutable_cb_key());
  *request.mutable_query() = converted.value_or(vw::Query());
  CallContext call(ctx);
  cw::Empty reply;
  if (const auto status = stub_->stub->RegisterSourceDefinitionsCB(call.get(), request, &reply); !status.ok()) {
    Log().error("failed to register source definitions callback", {{"error", status.error_message()}});
  }
}

Status GRPCClient::Subscribe(const Context& ctx, const std::string& source) {
  TARVO_EXIT_CHECK(Fail(ErrPluginExited));
  cw::Source request;
  request.set_source(source);
  CallContext call(ctx);
  cw::Empty reply;
  return Check(stub_->stub->Subscribe(call.get(), request, &reply));
}

void GRPCClient::Unsubscribe(const Context& ctx, const std::string& source) {
  TARVO_EXIT_CHECK();
  cw::Source request;
  request.set_source(source);
  CallContext call(ctx);
  cw::Empty reply;
  if (const auto status = stub_->stub->Unsubscribe(call.get(), request, &reply); !status.ok()) {
    Log().error("failed to unsubscribe", {{"error", status.error_message()}});
  }
}

Status GRPCClient::HandleControl(const Context& ctx, std::shared_ptr<types::ControlMessage> message) {
  TARVO_EXIT_CHECK(Fail(ErrPluginExited));
  cw::ControlMessage request;
  ControlMessageToGrpc(*message, &request);
  CallContext call(ctx);
  cw::Empty reply;
  return Check(stub_->stub->HandleControl(call.get(), request, &reply));
}

Status GRPCClient::HandleControlWithAck(const Context& ctx, std::shared_ptr<types::ControlMessage> message,
                                        const CallbackMapKey& key) {
  TARVO_EXIT_CHECK(Fail(ErrPluginExited));
  cw::ControlMessage request;
  ControlMessageToGrpc(*message, &request);
  callbackspb::CallbackKeyToGrpc(key, request.mutable_cb_key());
  CallContext call(ctx);
  cw::Empty reply;
  return Check(stub_->stub->HandleControlWithAck(call.get(), request, &reply));
}

std::string GRPCClient::Destination(const Context& ctx) {
  TARVO_EXIT_CHECK(std::string());
  CallContext call(ctx);
  cw::String reply;
  if (!stub_->stub->Destination(call.get(), cw::Empty(), &reply).ok()) {
    return {};
  }
  return reply.strings();
}

std::shared_ptr<ConnectionBroker> GRPCClient::PassBroker(const Context& ctx, std::shared_ptr<ConnectionBroker>) {
  TARVO_EXIT_CHECK(nullptr);
  CallContext call(ctx);
  cw::Empty reply;
  if (const auto status = stub_->stub->PassBroker(call.get(), cw::Empty(), &reply); !status.ok()) {
    Log().error("failed to pass broker", {{"error", status.error_message()}});
  }
  return broker_;
}

#define TARVO_PASS_BROKER_ID(Name)                                 \
  Status GRPCClient::Name(const Context& ctx, std::uint32_t id) {  \
    TARVO_EXIT_CHECK(Fail(ErrPluginExited));                       \
    cw::BrokerID request;                                          \
    request.set_broker_id(id);                                     \
    CallContext call(ctx);                                         \
    cw::Empty reply;                                               \
    return Check(stub_->stub->Name(call.get(), request, &reply)); \
  }
TARVO_PASS_BROKER_ID(PassTelemetryRouterOutBrokerID)
TARVO_PASS_BROKER_ID(PassLoggingBrokerID)
TARVO_PASS_BROKER_ID(PassCallbacksBrokerID)
#undef TARVO_PASS_BROKER_ID

Status GRPCClient::StartPluginClients(const Context& ctx) {
  TARVO_EXIT_CHECK(Fail(ErrPluginExited));
  CallContext call(ctx);
  cw::Empty reply;
  return Check(stub_->stub->StartPluginClients(call.get(), cw::Empty(), &reply));
}

Status GRPCClient::StopPlugin(const Context& ctx) {
  TARVO_EXIT_CHECK(Fail(ErrPluginExited));
  CallContext call(ctx);
  cw::Empty reply;
  return Check(stub_->stub->StopPlugin(call.get(), cw::Empty(), &reply));
}

Status GRPCClient::PassPluginPath(const Context& ctx, const std::string& path) {
  TARVO_EXIT_CHECK(Fail(ErrPluginExited));
  cw::String request;
  request.set_strings(path);
  CallContext call(ctx);
  cw::Empty reply;
  return Check(stub_->stub->PassPluginPath(call.get(), request, &reply));
}

Status GRPCClient::UpdateTimeSyncManager(const Context& ctx, const time::TimeSyncManagerParameters& params) {
  TARVO_EXIT_CHECK(Fail(ErrPluginExited));
  cw::TimeOffsetParams request;
  request.set_offset(params.ClockOffset.count());
  request.set_clock_sync_state(params.ClockSyncStatus);
  conversionspb::TimestampFromTime(params.TimeLastSync, request.mutable_time_last_sync());
  conversionspb::TimestampFromTime(params.TimeNextSync, request.mutable_time_next_sync());
  request.set_time_sync_period(params.TimeSyncPeriod.count());
  conversionspb::TimestampFromTime(params.LastCheckWallClockTime, request.mutable_last_check_wall_clock_time());
  CallContext call(ctx);
  cw::Empty reply;
  return Check(stub_->stub->UpdateTimeSyncManager(call.get(), request, &reply));
}

#undef TARVO_EXIT_CHECK

void GRPCClient::RemoveFiledCallbacks() {
  std::vector<CallbackMapKey> state, service, source;
  {
    const core::MutexLock lock(filed_mu_);
    state.swap(filed_state_);
    service.swap(filed_service_);
    source.swap(filed_source_);
  }
  for (const auto& key : state) {
    callbackspb::RemoveStateCallback(key);
  }
  for (const auto& key : service) {
    callbackspb::RemoveServiceDefinitionCallback(key);
  }
  for (const auto& key : source) {
    callbackspb::RemoveSourceDefinitionCallback(key);
  }
}

}  // namespace tarvo::common
