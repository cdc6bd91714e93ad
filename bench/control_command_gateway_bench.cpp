// The control and command gateways, each beside a bare relay of the same
// exchange written here, in the same run, sequential calls from one caller:
//   control: ControlRobotCallWithAckStream through the "control-gateway"
//     kind, the server acknowledgement and one "final" acknowledgement from
//     a C++ robot stream;
//   command: CallCommand at level ALL through the "command-gateway" kind,
//     the gateway's acknowledgement, then an acknowledgement and a result
//     from a C++ receiver stream.
//   control_gateway_calls_per_s, control_bare_calls_per_s,
//   command_gateway_calls_per_s, command_bare_calls_per_s,
//   control_relay_ratio, command_relay_ratio (gateway time / bare time).

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "corelib/core/channel.h"
#include "internal/components/int/command-gateway/component.h"
#include "internal/components/int/control-gateway/component.h"
#include "quoits/quoits.grpc.pb.h"
#include "tusker/tusker.v1.grpc.pb.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;
namespace qpb = ::quoits::v1;
namespace tpb = ::tusker::v1;

constexpr int kCalls = 1000;

void Identify(grpc::ClientContext& call) {
  call.AddMetadata("r-p", "p1");
  call.AddMetadata("r-cs", "rover");
  call.set_wait_for_ready(true);
}

types::v1::ComponentConfig GatewayConfig() {
  types::v1::ComponentConfig config;
  config.Settings = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"address", "127.0.0.1:0"}, {"authenticate", false}});
  return config;
}

// Asks call(-1) until the stream it needs is filed and it gets through,
// then times kCalls calls call(0), call(1), ...; negative when any fails.
double TimeCalls(const std::function<bool(int)>& call) {
  bool through = false;
  for (int i = 0; i < 2000 && !through; ++i) {
    through = call(-1);
    if (!through) {
      std::this_thread::sleep_for(1ms);
    }
  }
  if (!through) {
    return -1;
  }
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    if (!call(i)) {
      return -1;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// ---- control ----

// The bare relay: the one robot's stream, a caller's message written to it
// under a lock and the robot's acknowledgement handed back to that caller.
class BareControl final : public qpb::RobotControl::Service {
 public:
  grpc::Status ConnectRobotWithAckStream(grpc::ServerContext* /*call*/,
                                         grpc::ServerReaderWriter<qpb::ControlMessage, qpb::ControlAck>* stream) override {
    {
      std::lock_guard lock(mu_);
      robot_ = stream;
    }
    qpb::ControlAck ack;
    while (stream->Read(&ack)) {
      (void)acks_.send(ack);
    }
    std::lock_guard lock(mu_);
    robot_ = nullptr;
    return grpc::Status::OK;
  }
  grpc::Status ControlRobotCallWithAckStream(grpc::ServerContext* /*call*/, const qpb::ControlMessage* message,
                                             grpc::ServerWriter<qpb::ControlAck>* writer) override {
    {
      std::lock_guard lock(mu_);
      if (robot_ == nullptr) {
        return {grpc::StatusCode::NOT_FOUND, "no robot"};
      }
      qpb::ControlAck server;
      server.set_success(true);
      server.set_stage("server");
      server.set_txid(message->txid());
      (void)writer->Write(server);
      (void)robot_->Write(*message);
    }
    auto ack = acks_.receive();
    if (!ack) {
      return {grpc::StatusCode::UNAVAILABLE, "robot gone"};
    }
    ack->set_seq(1);
    (void)writer->Write(*ack);
    return grpc::Status::OK;
  }

 private:
  std::mutex mu_;
  grpc::ServerReaderWriter<qpb::ControlMessage, qpb::ControlAck>* robot_ = nullptr;
  Channel<qpb::ControlAck> acks_;
};

// One acknowledged call: true when it ended with a "final" acknowledgement.
bool ControlCall(qpb::RobotControl::Stub& stub, int i) {
  grpc::ClientContext call;
  Identify(call);
  qpb::ControlMessage message;
  message.set_destination("rover.p1/arm/move");
  message.set_txid("c" + std::to_string(i));
  message.set_payload(std::string(64, 'x'));
  auto reader = stub.ControlRobotCallWithAckStream(&call, message);
  qpb::ControlAck ack;
  bool final = false;
  while (reader->Read(&ack)) {
    final = final || ack.stage() == "final";
  }
  return reader->Finish().ok() && final;
}

// Connects a robot that answers every message with "final", waits until a
// call gets through, and times kCalls calls; negative on failure.
double TimeControl(int port) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = qpb::RobotControl::NewStub(channel);
  grpc::ClientContext rx;
  Identify(rx);
  auto robot = stub->ConnectRobotWithAckStream(&rx);
  std::thread serving([&] {
    qpb::ControlMessage m;
    while (robot->Read(&m)) {
      if (m.txid() == "hb") {
        continue;
      }
      qpb::ControlAck ack;
      ack.set_success(true);
      ack.set_stage("final");
      ack.set_txid(m.txid());
      if (!robot->Write(ack)) {
        return;
      }
    }
  });
  const double seconds = TimeCalls([&](int i) { return ControlCall(*stub, i); });
  rx.TryCancel();
  serving.join();
  (void)robot->Finish();
  return seconds;
}

// ---- command ----

// The bare relay: the one receiver's stream, a caller's request written to
// it under a lock, and the receiver's responses handed back to that caller
// until the result.
class BareCommand final : public tpb::CommandReceiver::Service, public tpb::Command::Service {
 public:
  grpc::Status RegisterReceiver(
      grpc::ServerContext* /*call*/,
      grpc::ServerReaderWriter<tpb::RequestChannelMessage, tpb::ResponseChannelMessage>* stream) override {
    {
      std::lock_guard lock(mu_);
      receiver_ = stream;
    }
    tpb::ResponseChannelMessage m;
    while (stream->Read(&m)) {
      (void)responses_.send(m);
    }
    std::lock_guard lock(mu_);
    receiver_ = nullptr;
    return grpc::Status::OK;
  }
  grpc::Status CallCommand(grpc::ServerContext* /*call*/, const tpb::CommandRequest* request,
                           grpc::ServerWriter<tpb::ResponseChannelMessage>* writer) override {
    {
      std::lock_guard lock(mu_);
      if (receiver_ == nullptr) {
        return {grpc::StatusCode::NOT_FOUND, "no receiver"};
      }
      tpb::ResponseChannelMessage ack;
      ack.mutable_commandresponse()->set_txid(request->txid());
      ack.mutable_commandresponse()->mutable_ack()->set_stage(tpb::CLOUD_GATEWAY);
      (void)writer->Write(ack);
      tpb::RequestChannelMessage out;
      *out.mutable_commandrequest() = *request;
      (void)receiver_->Write(out);
    }
    while (auto m = responses_.receive()) {
      (void)writer->Write(*m);
      if (m->commandresponse().has_result()) {
        return grpc::Status::OK;
      }
    }
    return {grpc::StatusCode::UNAVAILABLE, "receiver gone"};
  }

 private:
  std::mutex mu_;
  grpc::ServerReaderWriter<tpb::RequestChannelMessage, tpb::ResponseChannelMessage>* receiver_ = nullptr;
  Channel<tpb::ResponseChannelMessage> responses_;
};

// One command: true when it ended with a result.
bool CommandCall(tpb::Command::Stub& stub, int i) {
  grpc::ClientContext call;
  Identify(call);
  tpb::CommandRequest request;
  request.set_txid("k" + std::to_string(i));
  request.set_reslevel(tpb::ALL);
  request.set_deadlinems(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     (std::chrono::system_clock::now() + 60s).time_since_epoch())
                                     .count()));
  auto reader = stub.CallCommand(&call, request);
  tpb::ResponseChannelMessage m;
  bool result = false;
  while (reader->Read(&m)) {
    result = result || m.commandresponse().has_result();
  }
  return reader->Finish().ok() && result;
}

// Registers a receiver that answers every command with an acknowledgement
// and a result, waits until a call gets through, and times kCalls calls;
// negative on failure.
double TimeCommand(int port) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto receivers = tpb::CommandReceiver::NewStub(channel);
  auto callers = tpb::Command::NewStub(channel);
  grpc::ClientContext rx;
  Identify(rx);
  auto receiver = receivers->RegisterReceiver(&rx);
  std::thread serving([&] {
    tpb::RequestChannelMessage m;
    while (receiver->Read(&m)) {
      if (!m.has_commandrequest()) {
        continue;
      }
      tpb::ResponseChannelMessage ack;
      ack.mutable_commandresponse()->set_txid(m.commandrequest().txid());
      ack.mutable_commandresponse()->mutable_ack()->set_stage(tpb::DEVICE_GATEWAY);
      tpb::ResponseChannelMessage result;
      result.mutable_commandresponse()->set_txid(m.commandrequest().txid());
      result.mutable_commandresponse()->mutable_result()->set_status(tpb::COMPLETE_SUCCESS);
      if (!receiver->Write(ack) || !receiver->Write(result)) {
        return;
      }
    }
  });
  const double seconds = TimeCalls([&](int i) { return CommandCall(*callers, i); });
  rx.TryCancel();
  serving.join();
  (void)receiver->Finish();
  return seconds;
}

// The bare relay's server on a port of its own for the time of fn(port).
double WithBare(const std::function<void(grpc::ServerBuilder&)>& add, const std::function<double(int)>& fn) {
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  add(builder);
  auto server = builder.BuildAndStart();
  const double seconds = fn(port);
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  server->Wait();
  return seconds;
}

// The gateway kind, configured and started, for the time of fn(port).
template <class Gateway>
double WithGateway(const std::function<double(int)>& fn) {
  Gateway gateway(gateway::FrameOptions{.root_log = logging::Nop()});
  if (!gateway.SetConfig(GatewayConfig()) || !gateway.Start(Context::Background()) || gateway.GrpcPort() == 0) {
    return -1;
  }
  const double seconds = fn(gateway.GrpcPort());
  (void)gateway.Stop();
  return seconds;
}

void BM_ControlAndCommandGatewaysBesideBare(benchmark::State& state) {
  double control_s = 0;
  double control_bare_s = 0;
  double command_s = 0;
  double command_bare_s = 0;
  for (auto _ : state) {
    control_s = WithGateway<kinds::control_gateway::C>(TimeControl);
    BareControl control;
    control_bare_s = WithBare([&](grpc::ServerBuilder& b) { b.RegisterService(&control); }, TimeControl);
    command_s = WithGateway<kinds::command_gateway::C>(TimeCommand);
    BareCommand command;
    command_bare_s = WithBare(
        [&](grpc::ServerBuilder& b) {
          b.RegisterService(static_cast<tpb::CommandReceiver::Service*>(&command));
          b.RegisterService(static_cast<tpb::Command::Service*>(&command));
        },
        TimeCommand);
  }
  if (control_s <= 0 || control_bare_s <= 0 || command_s <= 0 || command_bare_s <= 0) {
    state.SkipWithError("a relay did not answer every call");
    return;
  }
  state.counters["control_gateway_calls_per_s"] = kCalls / control_s;
  state.counters["control_bare_calls_per_s"] = kCalls / control_bare_s;
  state.counters["command_gateway_calls_per_s"] = kCalls / command_s;
  state.counters["command_bare_calls_per_s"] = kCalls / command_bare_s;
  state.counters["control_relay_ratio"] = control_s / control_bare_s;
  state.counters["command_relay_ratio"] = command_s / command_bare_s;
}

}  // namespace

BENCHMARK(BM_ControlAndCommandGatewaysBesideBare)->Iterations(1)->Unit(benchmark::kMillisecond);
