// The telemetry receiver: how local subscribers (through the inward
// telemetry router) receive telemetry that is not produced on this robot.
//
// For each subscription it runs one subscription of the telemetry client
// against the gateway and hands the subscriber every message whose source is
// exactly the subscription's local form, query included, as a message of
// JSON-encoded payload, the relayed meta, the agent clock's time of arrival
// and the source as its one endpoint.
//
// Subscribe returns at the subscription's first result: its first message,
// the failure of its first attempt (returned, and the subscription ended),
// or the end of the subscriber's context. A silent remote topic therefore
// holds its caller until the first message arrives.
//
// Settings: "name" (the instance name) and "address" (the gateway; the
// platform's gRPC address by default). Towards a private IP address the
// receiver dials plain text and sends no token: the calls carry the robot's
// callsign and project only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "clientkit/telemetry/client.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/types/uri.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/url/url.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/networker/grpc_networker.h"

namespace tarvo::kinds::telemetry_receiver {

inline constexpr const char* kKind = "telemetry-receiver";

class Receiver final : public types::v1::LifecycleComponent,
                       public embedded_types::DefaultPlatformer,
                       public networker::DefaultGRPCNetworker,
                       public types::TelemetryReceiver {
 public:
  Receiver();
  ~Receiver() override;

  bool IsReceiver() override { return true; }
  Status Subscribe(const Context& ctx, const std::string& subscriber_name, const types::TarvoURI& uri,
                   types::TelemetryCallback cb) override;
  void UnsubscribeAll(const std::string& subscriber_name) override;

  // "/" and the instance name.
  std::string Address();

  // Keeps the component's context too, to find whether it has an identity
  // holder at all.
  void DefaultPlatformerInit(const Context& ctx) override;

 private:
  // Only while stopped.
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  // The context is not kept: subscriptions live on their subscribers'
  // contexts.
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  struct subscriptionRecordEntry {
    std::uint64_t id = 0;
    types::v1::TarvoURI uri;
    CancelFunc cancel;
  };

  // Cancels every subscription of the name; false when it has none.
  bool cancelLocked(const std::string& subscriber_name) TARVO_REQUIRES(subscriptionsLock_);
  std::shared_ptr<clientkit::telemetry::TelemetryClient> Client() const;
  bool HasAuthManager() const;

  std::optional<url::URL> address_;
  Context registryCtx_;
  std::shared_ptr<networker::stats::Handler> statsHandler_;

  mutable core::SharedMutex subscriptionsLock_;
  std::map<std::string, std::vector<subscriptionRecordEntry>> subscriptions_ TARVO_GUARDED_BY(subscriptionsLock_);
  std::uint64_t lastEntry_ TARVO_GUARDED_BY(subscriptionsLock_) = 0;
  // Last: it ends its subscriptions before the members they reach go.
  std::shared_ptr<clientkit::telemetry::TelemetryClient> client_;
};

}  // namespace tarvo::kinds::telemetry_receiver
