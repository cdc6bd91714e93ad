#pragma once
// The base of every server of the callback service: each method it does not
// override answers UNIMPLEMENTED with "method <Name> not implemented". (The
// generated base answers with an empty text.) Brings the generated gRPC
// header: include it only from the sources that implement the service.

#include <grpcpp/grpcpp.h>

#include <string>

#include "callbackspb/tarvo_agent_shared_callbacks.grpc.pb.h"

namespace tarvo::callbackspb {

class CallbackParameterPasserBase : public ::agentkit::proto::callbackspb::CallbackParameterPasser::CallbackService {
 public:
  using Empty = ::agentkit::proto::callbackspb::Empty;

  grpc::ServerUnaryReactor* StatePass(grpc::CallbackServerContext* ctx,
                                      const ::agentkit::proto::callbackspb::StateCallbackParam*, Empty*) override {
    return Unimplemented(ctx, "StatePass");
  }
  grpc::ServerUnaryReactor* ServiceDefinitionPass(grpc::CallbackServerContext* ctx,
                                                  const ::agentkit::proto::callbackspb::ServiceCallbackParams*,
                                                  Empty*) override {
    return Unimplemented(ctx, "ServiceDefinitionPass");
  }
  grpc::ServerUnaryReactor* SourceDefinitionPass(grpc::CallbackServerContext* ctx,
                                                 const ::agentkit::proto::callbackspb::SourceCallbackParams*,
                                                 Empty*) override {
    return Unimplemented(ctx, "SourceDefinitionPass");
  }
  grpc::ServerUnaryReactor* ControlAckPass(grpc::CallbackServerContext* ctx,
                                           const ::agentkit::proto::callbackspb::ControlAck*, Empty*) override {
    return Unimplemented(ctx, "ControlAckPass");
  }

 private:
  static grpc::ServerUnaryReactor* Unimplemented(grpc::CallbackServerContext* ctx, const char* method) {
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string("method ") + method + " not implemented"));
    return reactor;
  }
};

}  // namespace tarvo::callbackspb
