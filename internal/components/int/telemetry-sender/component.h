// The telemetry sender: the component that carries routed telemetry to the
// platform. While running it is a TelemetrySender (the outward router hands
// it every message whose endpoints the platform subscribed for its UID) and
// owns a gateway client, which owns the configuration stream, the workers
// and their caches. Its gRPC byte and call statistics go to its networker
// part.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/telemetry-sender/client.h"
#include "internal/components/int/telemetry-sender/settings.h"
#include "internal/shared/embedded-types/instrumented.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/networker/grpc_networker.h"

namespace tarvo::kinds::telemetry_sender {

class Sender final : public types::v1::LifecycleComponent,
                     public embedded_types::DefaultPlatformer,
                     public networker::DefaultGRPCNetworker,
                     public embedded_types::DefaultInstrumented,
                     public types::TelemetrySender {
 public:
  Sender();
  ~Sender() override;

  // While running: the client's Send; otherwise the message is dropped.
  Status Send(types::TelemetryMessagePtr message) override;
  // kind:instance name.
  std::string UID() override;

  const Settings& settings() const { return settings_; }
  // The running client, or null (for tests).
  std::shared_ptr<SenderClient> Client();

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  Settings settings_;
  core::Mutex client_mu_;
  std::shared_ptr<SenderClient> client_ TARVO_GUARDED_BY(client_mu_);
};

}  // namespace tarvo::kinds::telemetry_sender
