// A sender's configuration stream over a gRPC server call; Cancel ends the
// call, so that a write the agent does not take returns.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include "corelib/core/error.h"
#include "marmalade/sender/sender.h"

namespace tarvo::marmalade::sender {

template <class ConfigMessage>
class GrpcConfigStream final : public ConfigStream<ConfigMessage> {
 public:
  // Both outlive the stream: they are the handler's.
  GrpcConfigStream(grpc::ServerContext* call, grpc::ServerWriter<ConfigMessage>* writer)
      : call_(call), writer_(writer) {}
  Status Write(const ConfigMessage& msg) override {
    return writer_->Write(msg) ? Ok() : Fail(Error("config stream closed"));
  }
  void Cancel() override { call_->TryCancel(); }

 private:
  grpc::ServerContext* call_;
  grpc::ServerWriter<ConfigMessage>* writer_;
};

}  // namespace tarvo::marmalade::sender
