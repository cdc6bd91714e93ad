#pragma once
// The base of every server of the outward-router service: a server that does
// not override RouteMessage answers UNIMPLEMENTED with "method RouteMessage
// not implemented". Brings the generated gRPC header: include it only from
// the sources that implement the service.

#include <grpcpp/grpcpp.h>

#include "routeroutpb/tarvo_agent_shared_outward_router.grpc.pb.h"

namespace tarvo::routeroutpb {

class RouterOutServerBase : public ::agentkit::proto::routeroutpb::RouterOut::CallbackService {
 public:
  grpc::ServerUnaryReactor* RouteMessage(grpc::CallbackServerContext* ctx,
                                         const ::agentkit::proto::routeroutpb::TelemetryMessage*,
                                         ::agentkit::proto::routeroutpb::Empty*) override {
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method RouteMessage not implemented"));
    return reactor;
  }
};

}  // namespace tarvo::routeroutpb
