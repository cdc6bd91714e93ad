// The component kind "telemetry-gateway": other agents on the robot's
// network register with it as telemetry senders (marmalade.v1 and
// telemetry.v2), receivers register and ask for sources of named callsigns,
// and every message reaches the receivers subscribed to it, on the gateway
// frame with its token check in front of every call. Each start builds new
// routers, registries and subscription manager under a child context that
// the stop ends: nothing of a registration survives a restart.
#pragma once

#include <memory>

#include "corelib/core/mutex.h"
#include "internal/shared/gateway/frame.h"
#include "marmalade/server/server.h"

namespace tarvo::kinds::telemetry_gateway {

inline constexpr const char* kKind = "telemetry-gateway";
// Payload bytes each receiver's delivery queue holds.
inline constexpr std::uint64_t kReceiverQueueSize = 8'388'608;

class GatewayComponent : public gateway::Frame {
 public:
  explicit GatewayComponent(gateway::FrameOptions options = {});

  bool IsReceiver() const { return true; }
  // What the running gateway shares between its services; null while
  // stopped.
  std::shared_ptr<marmalade::server::Pieces> pieces() const;

 protected:
  Status BuildPieces(const Context& ctx, gateway::Services& services) override;
  void ReleasePieces() override;

 private:
  mutable core::Mutex mu_;
  std::shared_ptr<marmalade::server::Pieces> pieces_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::kinds::telemetry_gateway
