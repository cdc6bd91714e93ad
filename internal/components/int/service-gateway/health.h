// The gateway's health service: grpc.health.v1.Health (Check and Watch) on
// a server of its own. The holder keeps one status per service name; the
// overall status (the empty name) starts SERVING. Watch streams are the
// callback API's own: a change is written to each without a thread, and
// Shutdown ends them all.
#pragma once

#include <grpcpp/support/server_callback.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "corelib/core/mutex.h"
#include "grpc/health/v1/health.grpc.pb.h"

namespace tarvo::kinds::service_gateway {

namespace health = ::grpc::health::v1;

class HealthService final : public health::Health::CallbackService {
 public:
  HealthService();
  ~HealthService() override;

  // Every status held: SERVING (true) or NOT_SERVING (false).
  void SetAll(bool serving);
  // Ends every Watch stream; later ones end at once.
  void Shutdown();

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* call, const health::HealthCheckRequest* request,
                                  health::HealthCheckResponse* response) override;
  grpc::ServerWriteReactor<health::HealthCheckResponse>* Watch(grpc::CallbackServerContext* call,
                                                              const health::HealthCheckRequest* request) override;

  class Watcher;

 private:
  health::HealthCheckResponse::ServingStatus StatusLocked(const std::string& service) const
      TARVO_REQUIRES(mu_);
  void Forget(Watcher* watcher);

  core::Mutex mu_;
  std::map<std::string, health::HealthCheckResponse::ServingStatus> statuses_ TARVO_GUARDED_BY(mu_);
  std::set<Watcher*> watchers_ TARVO_GUARDED_BY(mu_);
  bool shutdown_ TARVO_GUARDED_BY(mu_) = false;
  std::condition_variable_any none_;
};

}  // namespace tarvo::kinds::service_gateway
