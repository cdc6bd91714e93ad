#pragma once
// The agent's outward-router service for one plug-in: the plug-in sends each
// telemetry message in one RouteMessage call, and the agent hands it to the
// outward telemetry router as a message whose payload stays the JSON bytes
// that came (decoded only when someone reads its value). The service never
// fails and looks neither into the payload nor at the endpoints.

#include <memory>

#include "agentkit/common/brokered_server.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"

namespace agentkit::proto::routeroutpb {
class TelemetryMessage;
}  // namespace agentkit::proto::routeroutpb

namespace tarvo::routeroutpb {

// The wire message as a telemetry message: the endpoints as a set, the
// creation time from created with its nanoseconds carried into the seconds
// (the Unix epoch without one), the metadata copied, the payload as JSON.
types::TelemetryMessagePtr telemetryMessageAtTime(::agentkit::proto::routeroutpb::TelemetryMessage message);

// Builds a server (no listening ports, no options) that routes every message
// into router, takes the broker's next connection id and has the broker serve
// the server on that connection.
common::BrokeredServer RegisterTelemetryRouterOutServerWithBroker(
    std::shared_ptr<types::OutwardTelemetryRouter> router, common::ConnectionBroker& broker, const Context& ctx);

}  // namespace tarvo::routeroutpb
