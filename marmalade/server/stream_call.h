// The registration calls of the telemetry gateway (a sender's configuration
// stream, a receiver's telemetry stream) on gRPC's callback API. Each call
// runs on one task of its service's group for as long as it lasts, and its
// context ends the moment gRPC sees the call end (the client gone, its
// deadline, the server's shutdown): a sender or receiver running on it stops
// at once, instead of at its next write to a client that has left.
#pragma once

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <expected>
#include <functional>
#include <string_view>
#include <utility>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/task.h"
#include "internal/shared/gateway/relay_call.h"
#include "marmalade/receiver/channel.h"
#include "marmalade/receiver/grpc_streams.h"
#include "marmalade/sender/sender.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"

namespace tarvo::marmalade::server {

template <class Message>
class StreamCall final : public gateway::TaskCall<grpc::ServerWriteReactor<Message>> {
 public:
  // What the call does on its task; its status ends the call.
  using Body = std::function<grpc::Status(const Context&, StreamCall&)>;

  StreamCall(const Context& base, grpc::CallbackServerContext* call, Body body)
      : gateway::TaskCall<grpc::ServerWriteReactor<Message>>(base), call_(call), body_(std::move(body)) {}

  void OnWriteDone(bool ok) override { writer_.Done(ok); }

  // Waits until gRPC has taken the message or the call has ended.
  bool Write(Message msg) { return writer_.Write(*this, std::move(msg)); }
  // Ends the call: a write under way or to come fails.
  void Cancel() { call_->TryCancel(); }

 private:
  grpc::Status Serve() override { return body_(this->ctx(), *this); }

  grpc::CallbackServerContext* call_;
  Body body_;
  gateway::CallWriter<StreamCall, Message> writer_;
};

// The call's reactor: body runs on a task of group with the admitted
// context; a refused admission finishes the call with its status at once.
template <class Message>
grpc::ServerWriteReactor<Message>* ServeStream(TaskGroup& group, std::string_view name,
                                               std::expected<Context, grpc::Status> admitted,
                                               grpc::CallbackServerContext* call,
                                               typename StreamCall<Message>::Body body) {
  return gateway::SpawnCall<grpc::ServerWriteReactor<Message>>(
      group, name, std::move(admitted),
      [&](const Context& ctx) { return new StreamCall<Message>(ctx, call, std::move(body)); });
}

// A sender's configuration stream on the call. The sender writes it only
// while its run lasts, which the call outlives.
template <class Config>
class CallConfigStream final : public sender::ConfigStream<Config> {
 public:
  explicit CallConfigStream(StreamCall<Config>& call) : call_(call) {}
  Status Write(const Config& msg) override { return call_.Write(msg) ? Ok() : Fail(Error("config stream closed")); }
  void Cancel() override { call_.Cancel(); }

 private:
  StreamCall<Config>& call_;
};

// A receiver's telemetry stream on the call; written only while the
// receiver's run lasts.
class CallTelemetryChannel final : public receiver::TelemetryChannel {
 public:
  explicit CallTelemetryChannel(StreamCall<::marmalade::v1::TelemetryMessage>& call) : call_(call) {}
  Status Send(const ::marmalade::v1::TelemetryMessage& msg) override {
    return call_.Write(msg) ? Ok() : Fail(Error(receiver::kStreamClosed));
  }
  void Cancel() override { call_.Cancel(); }

 private:
  StreamCall<::marmalade::v1::TelemetryMessage>& call_;
};

}  // namespace tarvo::marmalade::server
