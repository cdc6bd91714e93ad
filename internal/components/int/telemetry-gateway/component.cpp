/*
 * Builds the state and the gRPC services of a gateway on top of a shared frame. BuildPieces makes
 * one Pieces object, hands it to a v1 and a v2 server and then publishes it under the mutex;
 * ReleasePieces drops it again. Both servers get the same two admission checks, so a sender meets
 * the same rule over either version.
 */
#include "internal/components/int/telemetry-gateway/component.h"

#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/logging/ctxlogging.h"
#include "marmalade/metrics/wicket.h"

namespace tarvo::kinds::telemetry_gateway {

namespace {

// Set after the caller's options are taken, so a caller cannot switch the child context off.
gateway::FrameOptions WithChildContext(gateway::FrameOptions options) {
  options.child_context = true;
  return options;
}

}  // namespace

GatewayComponent::GatewayComponent(gateway::FrameOptions options)
    : Frame({.kind = kKind, .words = "telemetry gateway"}, WithChildContext(std::move(options))) {}

std::shared_ptr<marmalade::server::Pieces> GatewayComponent::pieces() const {
  const core::MutexLock lock(mu_);
  return pieces_;
}

Status GatewayComponent::BuildPieces(const Context& ctx, gateway::Services& services) {
  namespace server = marmalade::server;
  auto pieces = std::make_shared<server::Pieces>(logging::Insert(ctx, Log), kReceiverQueueSize);
  // The callbacks below capture this guard by reference, so it must outlive every use of them.
  const gateway::Guard& checked = guard();
  server::Admit admit = [&checked](const grpc::ServerContextBase& call) { return checked.Check(call); };
  // A sender is the robot itself: it registers with its own token.
  server::Admit admitSender = [&checked](const grpc::ServerContextBase& call) { return checked.CheckRobot(call); };
  std::string v1Name = ::marmalade::v1::TelemetryGateway::service_full_name();
  std::string v2Name = ::telemetry::v2::TelemetrySender::service_full_name();
  services.Register(std::move(v1Name), std::make_shared<server::TeleGatewayServer>(
                                           pieces, std::make_shared<marmalade::metrics::MockWicketService>(),
                                           std::vector<std::string>{}, admit, admitSender));
  services.Register(std::move(v2Name), std::make_shared<server::SenderServer>(
                                           pieces, std::make_shared<marmalade::metrics::MockWicketService>(),
                                           std::vector<std::string>{}, admit, admitSender));
  // The move empties the local pointer, so it comes after both servers have been given theirs.
  const core::MutexLock lock(mu_);
  pieces_ = std::move(pieces);
  return Ok();
}

void GatewayComponent::ReleasePieces() {
  const core::MutexLock lock(mu_);
  pieces_.reset();
}

}  // namespace tarvo::kinds::telemetry_gateway
