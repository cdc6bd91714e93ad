// The component kind "service-gateway": programs on the robot's network
// register with it as receivers of service calls, and callers (programs over
// gRPC, browsers over gRPC-Web) call those receivers through it, every call
// behind the token check under the gateway's own settings. It serves on one
// plain-TCP gRPC server:
//   placemat.v1.ServiceReceiver, placemat.v1.ServiceCaller and
//   placemat.v1.WebServiceCaller over its own two tables;
//   server reflection ("grpc.reflection.v1alpha.ServerReflection", which
//   needs no token);
// and, with "health", grpc.health.v1.Health on a second server at the next
// port.
//
// Threads: gRPC's own, a task per open stream or web call, the upkeep passes
// on one PeriodicTask (no thread between passes), the web endpoint's accept
// task while "webGateway" is on, and a one-off hang-up task at each stop.
#pragma once

#include <grpcpp/server.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/task.h"
#include "corelib/httpserver/server.h"
#include "corelib/tracer/tracer.h"
#include "corelib-shared/types/component.h"
#include "internal/shared/gateway/token_check.h"
#include "keyset-client/jwks_client.h"
#include "placemat/service-gateway/relay.h"
#include "placemat/storage/storage.h"

namespace tarvo::grpcweb {
class Adaptor;
}

namespace tarvo::kinds::service_gateway {

inline constexpr const char* kKind = "service-gateway";

namespace storage = placemat::storage;

class HealthService;

class C : public types::v1::LifecycleComponent {
 public:
  // root_log: what the component's and the key-set client's loggers are
  // copies of; the process root logger when none is given.
  explicit C(std::optional<logging::Logger> root_log = std::nullopt);
  ~C() override;

  bool IsReceiver() const { return true; }

  // Where connected callsigns are reported; the no-op storage unless set
  // before Start.
  void SetConnectedCallsignStorage(std::shared_ptr<storage::ConnectedCallsignStorage> storage);
  // The component's spans.
  const std::shared_ptr<tracer::DefaultTraceable>& tracing() const { return tracing_; }

  // The settings held.
  const std::string& address() const { return address_; }
  const std::string& web_address() const { return web_address_; }
  bool web_gateway() const { return web_gateway_; }
  const std::string& auth_address() const { return auth_address_; }
  bool authenticate() const { return req_auth_; }
  bool allow_user_tokens_for_robots() const { return allow_user_tokens_for_robots_; }
  bool health() const { return health_enable_; }
  placemat::service_gateway::pb::Stage stage() const { return stage_; }
  // The ports the running servers bound (0 when none).
  int GrpcPort() const;
  int WebPort() const;
  int HealthPort() const;
  // The key-set client of the token check (null until a start that checks tokens).
  const std::shared_ptr<keyset::JwksClient>& token_client() const { return jwks_; }
  // Whether an upkeep pass runs now.
  bool UpkeepRunning() const { return upkeep_ != nullptr && upkeep_->running(); }
  // The tables of the run (null while stopped).
  std::shared_ptr<placemat::service_gateway::Tables> tables() const;

 protected:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

 private:
  void RunServer(const Context& run);
  void RunHealthServer(const Context& run);
  void StartWeb();
  void SetHealth(bool serving);
  // The monitor, then the statistics every fifth second.
  void Upkeep(const Context& main, const Context& pass);

  const std::optional<logging::Logger> root_log_;
  logging::Logger Root() const { return root_log_ ? *root_log_ : logging::Root(); }

  // Settings, written by SetConfig while stopped and read by the rest.
  std::string address_;
  std::string web_address_;
  bool web_gateway_ = false;
  std::string auth_address_;
  bool req_auth_ = true;
  bool allow_user_tokens_for_robots_ = false;
  bool health_enable_ = false;
  placemat::service_gateway::pb::Stage stage_ = placemat::service_gateway::pb::DEVICE_GATEWAY;

  const std::shared_ptr<tracer::DefaultTraceable> tracing_ = std::make_shared<tracer::DefaultTraceable>();
  // Made at the first start that checks tokens, kept with the component.
  std::shared_ptr<keyset::JwksClient> jwks_;

  mutable core::Mutex mu_;
  std::shared_ptr<storage::ConnectedCallsignStorage> storage_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<placemat::service_gateway::Tables> tables_ TARVO_GUARDED_BY(mu_);
  int grpc_port_ TARVO_GUARDED_BY(mu_) = 0;
  int web_port_ TARVO_GUARDED_BY(mu_) = 0;
  int health_port_ TARVO_GUARDED_BY(mu_) = 0;
  std::shared_ptr<HealthService> health_ TARVO_GUARDED_BY(mu_);

  // The run, from OnStart to OnStop (both on the adaptor's thread).
  CancelFunc cancel_;
  Context run_;
  // The receivers' streams end by the hang-up; this ends those that ignore it.
  CancelFunc cancel_receivers_;
  std::shared_ptr<gateway::TokenCheck> check_;
  std::unique_ptr<placemat::service_gateway::ReceiverService> receivers_;
  std::unique_ptr<placemat::service_gateway::CallerService> callers_;
  std::unique_ptr<placemat::service_gateway::WebCallerService> web_callers_;
  std::unique_ptr<grpc::Service> reflection_v1alpha_;
  std::unique_ptr<grpc::Service> reflection_v1_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpcweb::Adaptor> web_;
  std::unique_ptr<httpserver::Server> web_server_;
  std::unique_ptr<grpc::Server> health_server_;
  CancelCallback health_stop_;
  Context main_;
  tracer::SpanPtr main_span_;
  // The run's own lines, each also an event of the span "MainThread".
  logging::Logger main_log_;
  std::atomic<std::int64_t> next_stats_{0};
  std::unique_ptr<PeriodicTask> upkeep_;
  TaskGroup hang_ups_;
};

}  // namespace tarvo::kinds::service_gateway
