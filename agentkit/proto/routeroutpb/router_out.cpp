/*
 * Receives telemetry messages over gRPC and passes them to a router within the same process. Each
 * call converts the wire message through telemetryMessageAtTime, hands the result to the shared
 * router and then finishes with OK, so the client's reply is not sent before the router has
 * returned.
 */
#include "agentkit/proto/routeroutpb/router_out.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "agentkit/proto/routeroutpb/server_base.h"
#include "corelib-shared/v2/types/payload.h"
#include "routeroutpb/tarvo_agent_shared_outward_router.pb.h"

namespace tarvo::routeroutpb {
namespace {

namespace wire = ::agentkit::proto::routeroutpb;

// Shares ownership of the router, which therefore lives at least as long as the server that calls
// it.
class RouterOutServerWrapper final : public RouterOutServerBase {
 public:
  RouterOutServerWrapper(Context ctx, std::shared_ptr<types::OutwardTelemetryRouter> router)
      : ctx_(std::move(ctx)), router_(std::move(router)) {}

  grpc::ServerUnaryReactor* RouteMessage(grpc::CallbackServerContext* ctx, const wire::TelemetryMessage* request,
                                         wire::Empty*) override {
    // The request is gRPC's until the call finishes: its payload is taken
    // over rather than copied.
    auto message = telemetryMessageAtTime(std::move(*const_cast<wire::TelemetryMessage*>(request)));
    // Without a router the message is converted and dropped, and the caller still gets OK.
    if (router_ != nullptr) {
      router_->RouteMessage(std::move(message));
    }
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  const Context ctx_;  // the plug-in component's, under which the service was opened
  const std::shared_ptr<types::OutwardTelemetryRouter> router_;
};

}  // namespace

types::TelemetryMessagePtr telemetryMessageAtTime(wire::TelemetryMessage message) {
  // Being a set, it collapses repeated endpoints: /a, /a, /b becomes two entries.
  types::EndpointSet endpoints(message.end_points().begin(), message.end_points().end());
  // Zero-initialised, which is the epoch; a message without created keeps this value.
  time::TimePoint created{};
  if (message.has_created()) {
    // Seconds and nanoseconds added as they come: nanoseconds outside a
    // second carry into the seconds.
    created += std::chrono::duration_cast<time::TimePoint::duration>(
        std::chrono::seconds(message.created().seconds()) + std::chrono::nanoseconds(message.created().nanos()));
  }
  types::Metadata meta(message.meta().begin(), message.meta().end());
  // The payload is moved out of the function's own copy of the message, so a caller that passed an
  // lvalue keeps its bytes.
  return types::NewEncodedTelemetryMessageAtTime(std::move(*message.mutable_payload()), std::move(meta), created,
                                                 std::move(endpoints), types::JSONPayloadCodec);
}

common::BrokeredServer RegisterTelemetryRouterOutServerWithBroker(
    std::shared_ptr<types::OutwardTelemetryRouter> router, common::ConnectionBroker& broker, const Context& ctx) {
  return common::ServeOnBroker(std::make_unique<RouterOutServerWrapper>(ctx, std::move(router)), broker);
}

}  // namespace tarvo::routeroutpb
