// The receiver channels' streams over a gRPC server call: a write is the
// call's write, and Cancel ends the call, which makes a write that waits on
// the client return.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include "corelib/core/error.h"
#include "marmalade/receiver/channel.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"

namespace tarvo::marmalade::receiver {

inline constexpr const char* kStreamClosed = "receiver stream closed";

class GrpcTelemetryChannel final : public TelemetryChannel {
 public:
  // Both outlive the channel: they are the handler's.
  GrpcTelemetryChannel(grpc::ServerContext* call, grpc::ServerWriter<::marmalade::v1::TelemetryMessage>* writer)
      : call_(call), writer_(writer) {}
  Status Send(const ::marmalade::v1::TelemetryMessage& msg) override {
    return writer_->Write(msg) ? Ok() : Fail(Error(kStreamClosed));
  }
  void Cancel() override { call_->TryCancel(); }

 private:
  grpc::ServerContext* call_;
  grpc::ServerWriter<::marmalade::v1::TelemetryMessage>* writer_;
};

class GrpcTelemetryStreamChannel final : public TelemetryStreamChannel {
 public:
  using Stream = grpc::ServerReaderWriter<::marmalade::v1::TelemetryStreamMessage, ::marmalade::v1::ReceiverStreamMessage>;
  GrpcTelemetryStreamChannel(grpc::ServerContext* call, Stream* stream) : call_(call), stream_(stream) {}
  Result<::marmalade::v1::ReceiverStreamMessage> Recv() override {
    ::marmalade::v1::ReceiverStreamMessage msg;
    if (!stream_->Read(&msg)) {
      return Fail(Error(kStreamClosed));
    }
    return msg;
  }
  Status Send(const ::marmalade::v1::TelemetryStreamMessage& msg) override {
    return stream_->Write(msg) ? Ok() : Fail(Error(kStreamClosed));
  }
  void Cancel() override { call_->TryCancel(); }

 private:
  grpc::ServerContext* call_;
  Stream* stream_;
};

}  // namespace tarvo::marmalade::receiver
