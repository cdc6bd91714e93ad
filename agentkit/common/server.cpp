#include "agentkit/common/server.h"

#include <google/protobuf/timestamp.pb.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <utility>

#include "agentkit/proto/componentpb/server_base.h"
#include "agentkit/proto/conversionspb/conversions.h"
#include "callbackspb/tarvo_agent_shared_callbacks.pb.h"
#include "componentpb/tarvo_agent_shared_component.pb.h"
#include "conversionspb/tarvo_agent_shared_conversions.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/uri.h"

namespace tarvo::common {
namespace {

namespace cw = ::agentkit::proto::componentpb;
namespace vw = ::agentkit::proto::conversionspb;

grpc::Status ToGrpc(const Status& status) {
  if (status) {
    return grpc::Status::OK;
  }
  return {grpc::StatusCode::UNKNOWN, status.error().what()};
}

// The RPC's context: the call's deadline, when it has one.
class RpcContext {
 public:
  explicit RpcContext(const grpc::ServerContext* call) {
    const auto deadline = call->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      auto [ctx, cancel] = WithDeadline(Context::Background(),
                                        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                                 deadline - std::chrono::system_clock::now()));
      ctx_ = std::move(ctx);
      cancel_.emplace(std::move(cancel));
    }
  }
  ~RpcContext() {
    if (cancel_) {
      (*cancel_)();
    }
  }
  const Context& get() const { return ctx_; }

 private:
  Context ctx_;
  std::optional<CancelFunc> cancel_;
};

std::shared_ptr<types::ControlMessage> ControlMessageFromGrpc(const cw::ControlMessage& message) {
  return types::NewControlMessageAtTimeFromTopic(
      message.payload(), std::map<std::string, std::string>(message.meta().begin(), message.meta().end()),
      conversionspb::TimeFromTimestamp(message.created()), message.end_point(), message.tx_id());
}

// Relays one call's responses. The component's queue is served: each
// response is handed over on the thread that sends it, which first waits
// until the previous write is done, so a slow stream slows the component
// down and the call costs no thread of its own. Responses already queued when
// the queue is served are handed over on gRPC's thread, which must not wait:
// they are kept here and written one after another as writes complete.
// Shared by the reactor and the queue's consumer, which may outlive it.
class Relay {
 public:
  explicit Relay(logging::Logger log) : log_(std::move(log)) {}

  void Attach(grpc::ServerWriteReactor<vw::ServiceResponse>* reactor) {
    const std::lock_guard lock(mu_);
    reactor_ = reactor;
  }

  // Marks the hand-over of the responses queued before the relay began.
  void SetDraining(bool draining) {
    const std::lock_guard lock(mu_);
    draining_ = draining;
  }

  // False once the call is over: the response is not taken.
  bool Write(const types::CallableResponse& response) {
    std::unique_lock lock(mu_);
    if (!draining_) {
      cv_.wait(lock, [&] { return Over() || (!in_flight_ && pending_.empty()); });
    }
    if (Over()) {
      return false;
    }
    pending_.push_back(conversionspb::GrpcServiceResponseMaker(response));
    if (!in_flight_) {
      StartNext();
    }
    return true;
  }

  void WriteDone(bool ok) {
    const std::lock_guard lock(mu_);
    in_flight_ = false;
    if (!ok) {
      if (!finished_) {
        log_.error("failed to stream service response");
      }
      pending_.clear();
      FinishLocked();
    } else if (!pending_.empty()) {
      StartNext();
    } else if (end_requested_) {
      FinishLocked();
    }
    cv_.notify_all();
  }

  // The component closed its queue: the call ends after the last write.
  void End() {
    const std::lock_guard lock(mu_);
    end_requested_ = true;
    if (!in_flight_ && pending_.empty()) {
      FinishLocked();
    }
  }

  // The call was cancelled: nothing more is taken.
  void Cancel() {
    const std::lock_guard lock(mu_);
    pending_.clear();
    end_requested_ = true;
    if (!in_flight_) {
      FinishLocked();
    }
    cv_.notify_all();
  }

  // The call is over.
  void Detach() {
    const std::lock_guard lock(mu_);
    reactor_ = nullptr;
    pending_.clear();
    cv_.notify_all();
  }

 private:
  bool Over() const { return finished_ || reactor_ == nullptr; }

  void StartNext() {
    current_ = std::move(pending_.front());
    pending_.pop_front();
    in_flight_ = true;
    reactor_->StartWrite(&current_);
  }

  void FinishLocked() {
    if (finished_ || reactor_ == nullptr) {
      return;
    }
    finished_ = true;
    reactor_->Finish(grpc::Status::OK);
    cv_.notify_all();
  }

  logging::Logger log_;
  std::mutex mu_;
  std::condition_variable cv_;
  grpc::ServerWriteReactor<vw::ServiceResponse>* reactor_ = nullptr;
  std::deque<vw::ServiceResponse> pending_;
  vw::ServiceResponse current_;
  bool in_flight_ = false;
  bool draining_ = false;
  bool end_requested_ = false;
  bool finished_ = false;
};

class CallWriter final : public grpc::ServerWriteReactor<vw::ServiceResponse> {
 public:
  CallWriter(std::shared_ptr<Relay> relay, CancelFunc cancel) : relay_(std::move(relay)), cancel_(std::move(cancel)) {
    relay_->Attach(this);
  }
  void OnWriteDone(bool ok) override { relay_->WriteDone(ok); }
  void OnCancel() override {
    cancel_();
    relay_->Cancel();
  }
  void OnDone() override {
    cancel_();
    relay_->Detach();
    delete this;
  }

 private:
  std::shared_ptr<Relay> relay_;
  CancelFunc cancel_;
};

// A reactor that writes one response and ends the stream with an error.
class RefusedCall final : public grpc::ServerWriteReactor<vw::ServiceResponse> {
 public:
  RefusedCall(vw::ServiceResponse response, grpc::Status status, logging::Logger log)
      : response_(std::move(response)), log_(std::move(log)) {
    StartWriteAndFinish(&response_, grpc::WriteOptions(), std::move(status));
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      log_.error("failed to stream initial service response");
    }
  }
  void OnDone() override { delete this; }

 private:
  vw::ServiceResponse response_;
  logging::Logger log_;
};

class FinishedCall final : public grpc::ServerWriteReactor<vw::ServiceResponse> {
 public:
  explicit FinishedCall(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

class GRPCServer::Impl final : public componentpb::ComponentServicesBase {
 public:
  Impl(std::shared_ptr<ComponentInterface> impl, std::shared_ptr<ConnectionBroker> broker, logging::Logger log)
      : impl_(std::move(impl)),
        broker_(std::move(broker)),
        log_(std::move(log)),
        uris_(types::NewTarvoURIBuilder({.Component = "plugin"})) {}

  void SetLogger(logging::Logger log) {
    const core::MutexLock lock(log_mu_);
    log_ = std::move(log);
  }

  grpc::Status Start(grpc::ServerContext* call, const cw::Empty*, cw::Empty*) override {
    RpcContext ctx(call);
    return ToGrpc(impl_->Start(ctx.get()));
  }
  grpc::Status Stop(grpc::ServerContext* call, const cw::Empty*, cw::Empty*) override {
    RpcContext ctx(call);
    return ToGrpc(impl_->Stop(ctx.get()));
  }
  grpc::Status State(grpc::ServerContext* call, const cw::Empty*, cw::ComponentState* reply) override {
    RpcContext ctx(call);
    reply->set_component_state(static_cast<std::uint32_t>(impl_->State(ctx.get())));
    return grpc::Status::OK;
  }
  grpc::Status RegisterStateCB(grpc::ServerContext*, const cw::RegisterStateCBInputs*, cw::Empty*) override {
    return grpc::Status::OK;
  }
  grpc::Status ComponentID(grpc::ServerContext* call, const cw::Empty*, cw::ComponentIDOut* reply) override {
    RpcContext ctx(call);
    reply->set_component_id(impl_->ComponentID(ctx.get()));
    return grpc::Status::OK;
  }
  grpc::Status InstanceName(grpc::ServerContext* call, const cw::Empty*, cw::InstanceNameOut* reply) override {
    RpcContext ctx(call);
    reply->set_instance_name(impl_->InstanceName(ctx.get()));
    return grpc::Status::OK;
  }
  grpc::Status SetConfig(grpc::ServerContext* call, const cw::ComponentConfig* request, cw::Empty*) override {
    auto settings = conversionspb::Interfacer(request->settings());
    if (!settings) {
      return ToGrpc(Fail(settings.error()));
    }
    types::v1::ComponentConfig config;
    config.ID = request->id();
    config.Enabled = request->enabled();
    config.Settings = std::make_shared<const nlohmann::json>(std::move(*settings));
    config.AgentVersion = request->agent_version();
    config.Hash = request->hash();
    RpcContext ctx(call);
    return ToGrpc(impl_->SetConfig(ctx.get(), config));
  }
  grpc::Status UpdateTimeSyncManager(grpc::ServerContext* call, const cw::TimeOffsetParams* request,
                                     cw::Empty*) override {
    // Fields 5 and 6 are not read.
    time::TimeSyncManagerParameters params;
    params.ClockOffset = std::chrono::nanoseconds(request->offset());
    params.ClockSyncStatus = request->clock_sync_state();
    params.TimeLastSync = conversionspb::TimeFromTimestamp(request->time_last_sync());
    params.TimeNextSync = conversionspb::TimeFromTimestamp(request->time_next_sync());
    params.TimeSyncPeriod = std::chrono::nanoseconds(request->time_sync_period());
    params.LastCheckWallClockTime = conversionspb::TimeFromTimestamp(request->last_check_wall_clock_time());
    RpcContext ctx(call);
    return ToGrpc(impl_->UpdateTimeSyncManager(ctx.get(), params));
  }
  grpc::Status GetCallableDefinition(grpc::ServerContext* call, const cw::Topic* request,
                                     cw::GetCallableDefinitionOut* reply) override {
    RpcContext ctx(call);
    auto [definition, ok] = impl_->GetCallableDefinition(ctx.get(), request->topic());
    *reply->mutable_service_definition() = conversionspb::GrpcServiceDefinitionMaker(definition);
    reply->set_ok(ok);
    return grpc::Status::OK;
  }
  grpc::Status GetCallableDefinitions(grpc::ServerContext* call, const vw::Query* request,
                                      cw::GetCallableDefinitionsOut* reply) override {
    auto query = conversionspb::TreelikeQueryConverterFromGrpc(request->query());
    if (!query) {
      Log().error("failed to get service definitions", {{"error", query.error()}});
    }
    RpcContext ctx(call);
    *reply->mutable_out() = conversionspb::GrpcServiceDefinitionMapMaker(
        impl_->GetCallableDefinitions(ctx.get(), query.value_or(types::TreelikeQuery())));
    return grpc::Status::OK;
  }
  grpc::Status RegisterServiceDefinitionsCB(grpc::ServerContext* call,
                                            const cw::RegisterServiceDefinitionsCBInputs* request,
                                            cw::Empty*) override {
    auto query = conversionspb::TreelikeQueryConverterFromGrpc(request->query());
    if (!query) {
      Log().error("failed to register service definitions callback", {{"error", query.error()}});
    }
    RpcContext ctx(call);
    impl_->RegisterServiceDefinitionsCB(ctx.get(), callbackspb::CallbackKeyFromGrpc(request->cb_key()),
                                        query.value_or(types::TreelikeQuery()), [](auto&&...) {});
    return grpc::Status::OK;
  }
  grpc::Status GetSourceDefinition(grpc::ServerContext* call, const cw::Topic* request,
                                   cw::GetSourceDefinitionOut* reply) override {
    RpcContext ctx(call);
    auto [definition, ok] = impl_->GetSourceDefinition(ctx.get(), request->topic());
    *reply->mutable_source_definition() = conversionspb::GrpcSourceDefinitionMaker(definition);
    reply->set_ok(ok);
    return grpc::Status::OK;
  }
  grpc::Status GetSourceDefinitions(grpc::ServerContext* call, const vw::Query* request,
                                    vw::SourceDefinitionMap* reply) override {
    auto query = conversionspb::TreelikeQueryConverterFromGrpc(request->query());
    if (!query) {
      Log().error("failed to get source definitions", {{"error", query.error()}});
    }
    RpcContext ctx(call);
    *reply = conversionspb::GrpcSourceDefinitionMapMaker(
        impl_->GetSourceDefinitions(ctx.get(), query.value_or(types::TreelikeQuery())));
    return grpc::Status::OK;
  }
  grpc::Status RegisterSourceDefinitionsCB(grpc::ServerContext* call,
                                           const cw::RegisterSourceDefinitionsCBInput* request,
                                           cw::Empty*) override {
    auto query = conversionspb::QueryConverterFromGrpc(request->query());
    if (!query) {
      Log().error("failed to register source definitions callback", {{"error", query.error()}});
    }
    RpcContext ctx(call);
    impl_->RegisterSourceDefinitionsCB(ctx.get(), callbackspb::CallbackKeyFromGrpc(request->cb_key()),
                                       query.value_or(types::TreelikeQuery()), [](auto&&...) {});
    return grpc::Status::OK;
  }
  grpc::Status Subscribe(grpc::ServerContext* call, const cw::Source* request, cw::Empty*) override {
    RpcContext ctx(call);
    return ToGrpc(impl_->Subscribe(ctx.get(), request->source()));
  }
  grpc::Status Unsubscribe(grpc::ServerContext* call, const cw::Source* request, cw::Empty*) override {
    RpcContext ctx(call);
    impl_->Unsubscribe(ctx.get(), request->source());
    return grpc::Status::OK;
  }
  grpc::Status HandleControl(grpc::ServerContext* call, const cw::ControlMessage* request, cw::Empty*) override {
    RpcContext ctx(call);
    return ToGrpc(impl_->HandleControl(ctx.get(), ControlMessageFromGrpc(*request)));
  }
  grpc::Status HandleControlWithAck(grpc::ServerContext* call, const cw::ControlMessage* request,
                                    cw::Empty*) override {
    RpcContext ctx(call);
    return ToGrpc(impl_->HandleControlWithAck(ctx.get(), ControlMessageFromGrpc(*request),
                                              callbackspb::CallbackKeyFromGrpc(request->cb_key())));
  }
  grpc::Status Destination(grpc::ServerContext* call, const cw::Empty*, cw::String* reply) override {
    RpcContext ctx(call);
    reply->set_strings(impl_->Destination(ctx.get()));
    return grpc::Status::OK;
  }
  grpc::Status PassBroker(grpc::ServerContext* call, const cw::Empty*, cw::Empty*) override {
    RpcContext ctx(call);
    (void)impl_->PassBroker(ctx.get(), broker_);
    return grpc::Status::OK;
  }
  grpc::Status PassTelemetryRouterOutBrokerID(grpc::ServerContext* call, const cw::BrokerID* request,
                                              cw::Empty*) override {
    RpcContext ctx(call);
    return ToGrpc(impl_->PassTelemetryRouterOutBrokerID(ctx.get(), request->broker_id()));
  }
  grpc::Status PassLoggingBrokerID(grpc::ServerContext* call, const cw::BrokerID* request, cw::Empty*) override {
    RpcContext ctx(call);
    return ToGrpc(impl_->PassLoggingBrokerID(ctx.get(), request->broker_id()));
  }
  grpc::Status PassCallbacksBrokerID(grpc::ServerContext* call, const cw::BrokerID* request, cw::Empty*) override {
    RpcContext ctx(call);
    return ToGrpc(impl_->PassCallbacksBrokerID(ctx.get(), request->broker_id()));
  }
  grpc::Status PassPluginPath(grpc::ServerContext* call, const cw::String* request, cw::Empty*) override {
    RpcContext ctx(call);
    return ToGrpc(impl_->PassPluginPath(ctx.get(), request->strings()));
  }
  grpc::Status StartPluginClients(grpc::ServerContext* call, const cw::Empty*, cw::Empty*) override {
    RpcContext ctx(call);
    return ToGrpc(impl_->StartPluginClients(ctx.get()));
  }
  grpc::Status StopPlugin(grpc::ServerContext* call, const cw::Empty*, cw::Empty*) override {
    RpcContext ctx(call);
    return ToGrpc(impl_->StopPlugin(ctx.get()));
  }

  grpc::ServerWriteReactor<vw::ServiceResponse>* HandleCall(grpc::CallbackServerContext*,
                                                            const cw::HandleCallInputs* request) override {
    auto uri = uris_->FromTopic(request->callable());
    if (!uri) {
      return new FinishedCall(ToGrpc(Fail(uri.error(), "failed to convert callable name to URI")));
    }
    auto call_request = conversionspb::ServiceRequestConverterFromGrpc(
        std::make_shared<types::TarvoURI>(std::move(*uri)), request->request());
    // The stream's context: it ends when the call is cancelled or over.
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto responses = impl_->HandleCall(ctx, request->callable(), call_request);
    if (!responses) {
      cancel();
      Log().error("call handle error on the server side", {{"error", responses.error()}});
      vw::ServiceResponse refused;
      refused.set_status(types::CallableStatusFailed);
      refused.set_msg(responses.error().what());
      refused.set_tx_id(call_request->TxID());
      for (const auto& [key, value] : call_request->Meta()) {
        (*refused.mutable_meta())[key] = value;
      }
      conversionspb::TimestampFromTime(time::Now(), refused.mutable_created());
      return new RefusedCall(std::move(refused), ToGrpc(Fail(responses.error())), Log());
    }
    auto relay = std::make_shared<Relay>(Log());
    auto* writer = new CallWriter(relay, std::move(cancel));
    relay->SetDraining(true);
    (*responses)->serve([relay](types::CallableResponse response) { return relay->Write(response); },
                        [relay] { relay->End(); });
    relay->SetDraining(false);
    return writer;
  }

 private:
  logging::Logger Log() {
    const core::MutexLock lock(log_mu_);
    return log_;
  }

  std::shared_ptr<ComponentInterface> impl_;
  std::shared_ptr<ConnectionBroker> broker_;
  core::Mutex log_mu_;
  logging::Logger log_ TARVO_GUARDED_BY(log_mu_);
  std::unique_ptr<types::TarvoURIBuilder> uris_;
};

GRPCServer::GRPCServer(std::shared_ptr<ComponentInterface> impl, std::shared_ptr<ConnectionBroker> broker,
                       logging::Logger log)
    : impl_(std::make_unique<Impl>(std::move(impl), std::move(broker), std::move(log))) {}

GRPCServer::~GRPCServer() = default;

grpc::Service* GRPCServer::Service() { return impl_.get(); }

void GRPCServer::SetLogger(const Context&, logging::Logger log) { impl_->SetLogger(std::move(log)); }

}  // namespace tarvo::common
