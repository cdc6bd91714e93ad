#pragma once
// The base of every server of the log service: a server that does not
// override Log answers UNIMPLEMENTED with "method Log not implemented". Brings
// the generated gRPC header: include it only from the sources that implement
// the service.

#include <grpcpp/grpcpp.h>

#include "logspb/tarvo_agent_shared_log.grpc.pb.h"

namespace tarvo::logspb {

class LogServerBase : public ::agentkit::proto::logspb::Log::CallbackService {
 public:
  grpc::ServerUnaryReactor* Log(grpc::CallbackServerContext* ctx, const ::agentkit::proto::logspb::Bytes*,
                                ::agentkit::proto::logspb::Empty*) override {
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method Log not implemented"));
    return reactor;
  }
};

}  // namespace tarvo::logspb
