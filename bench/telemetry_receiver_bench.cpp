// The telemetry gateway's receiver on a server-stream channel: messages of
// 1 KiB under a fire-and-forget source handed to one receiver, which queues
// them and writes them to a C++ gRPC client reading on loopback, timed
// beside a bare server-streaming handler that writes the same wire messages
// to the same kind of client, in the same run.

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "marmalade/receiver/grpc_streams.h"
#include "marmalade/receiver/receiver.h"
#include "protoshelf/telemetry/v1/telemetry.grpc.pb.h"

namespace {

namespace pb = ::marmalade::v1;
namespace marmalade = tarvo::marmalade;
using tarvo::Context;

// Drives two server-streaming calls of one in-process server and times them in turn. The
// RegisterReceiver handler passes its Receiver to the benchmark through one channel, and the
// benchmark passes round sizes to the bare handler through another. A Reader per stream counts
// arrivals on its own thread, and each timed part ends when that count reaches the round's total.
// The Receiver has to be picked up before the first Send, and the context is cancelled before the
// server shuts down so that waiting handlers can return.
constexpr int kPerIteration = 256;
constexpr const char* kSource = "/bench/data";

marmalade::message::Telemetry message() {
  marmalade::message::Telemetry msg;
  msg.Uri.emplace();
  // Component and Topic have to come out as kSource on the wire: the Reader counts only messages
  // with that source, so with another one waitFor would not return.
  msg.Uri->Path = {.Project = "p-bench", .Callsign = "rover", .Component = "bench", .Topic = "data"};
  msg.Payload = std::make_shared<const std::string>(1024, 'x');
  msg.Created = tarvo::time::Now();
  msg.Uid = "0123456789abcdef0123456789abcdef";
  return msg;
}

// The receiver's call hands the stream to a receiver; the bare call writes
// as many copies of the wire message as it is asked for.
class Server final : public pb::TelemetryGateway::Service {
 public:
  explicit Server(const Context& ctx) : ctx_(ctx) {}

  grpc::Status RegisterReceiver(grpc::ServerContext* call, const pb::RegistrationMessage*,
                                grpc::ServerWriter<pb::TelemetryMessage>* writer) override {
    // gRPC owns call and writer and keeps them usable only until this handler returns, so the
    // handler stays in Run while the stream is in use.
    auto rx = std::make_shared<marmalade::receiver::Receiver>(
        ctx_, "p-bench",
        marmalade::receiver::NewServerStreamChannel(
            std::make_shared<marmalade::receiver::GrpcTelemetryChannel>(call, writer)));
    // Handed over before Run, because the benchmark needs the receiver in order to send while Run
    // holds this thread.
    receivers.send(rx);
    (void)rx->Run(ctx_);
    return grpc::Status::OK;
  }

  grpc::Status RegisterServerStreamReceiverOverGRPC(grpc::ServerContext* call, const pb::RegistrationMessage*,
                                                    grpc::ServerWriter<pb::TelemetryMessage>* writer) override {
    pb::TelemetryMessage wire;
    wire.set_source(kSource);
    wire.set_payload(std::string(1024, 'x'));
    wire.set_callsign("rover");
    wire.set_created(1'700'000'000'000'000'000);
    wire.set_uid("0123456789abcdef0123456789abcdef");
    // Waits between rounds; an empty result ends the loop. The client's cancel is not tied to this
    // wait, which watches only ctx_.
    while (auto n = bareRounds.receive(ctx_)) {
      for (int i = 0; i < *n; ++i) {
        if (!writer->Write(wire)) {
          return grpc::Status::OK;
        }
      }
      if (call->IsCancelled()) {
        break;
      }
    }
    return grpc::Status::OK;
  }

  Context ctx_;
  tarvo::core::Channel<std::shared_ptr<marmalade::receiver::Receiver>> receivers{1};
  // Unbounded, so that the send inside the bare timed part does not wait for the handler to take
  // the number.
  tarvo::core::Channel<int> bareRounds{tarvo::core::Channel<int>::kUnbounded};
};

// A client reading one stream, counting the messages under the source.
class Reader {
 public:
  template <class Open>
  explicit Reader(Open open) : reader_(open(&call_)) {
    // Started in the constructor's body, once reader_ and count exist, since the thread uses both.
    thread_ = std::jthread([this] {
      pb::TelemetryMessage msg;
      while (reader_->Read(&msg)) {
        if (msg.source() == kSource) {
          count.fetch_add(1);
          count.notify_all();
        }
      }
    });
  }
  ~Reader() {
    // Makes a blocked Read return false; without it the join would wait on a stream the server
    // still holds open.
    call_.TryCancel();
    thread_.join();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The target is a running total since the stream opened, not a round's size. An arrival between
  // the load and the wait is not missed, as wait returns at once when the value no longer equals
  // seen.
  void waitFor(std::int64_t target) {
    for (auto seen = count.load(); seen < target; seen = count.load()) {
      count.wait(seen);
    }
  }

  std::atomic<std::int64_t> count{0};

 private:
  // Declared before reader_, which is opened with its address and must be destroyed first.
  grpc::ClientContext call_;
  std::unique_ptr<grpc::ClientReader<pb::TelemetryMessage>> reader_;
  std::jthread thread_;
};

void BM_TelemetryReceiverBesideBareStream(benchmark::State& state) {
  auto [base, cancel] = tarvo::WithCancel(Context::Background());
  const Context ctx = tarvo::logging::Insert(base, tarvo::logging::Nop());
  Server service(ctx);
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free one; it is known only after BuildAndStart, so the channel
  // is created later.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    cancel();
    state.SkipWithError("no loopback server");
    return;
  }
  auto stub = pb::TelemetryGateway::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  {
    Reader viaReceiver([&](grpc::ClientContext* c) { return stub->RegisterReceiver(c, pb::RegistrationMessage{}); });
    Reader bare(
        [&](grpc::ClientContext* c) { return stub->RegisterServerStreamReceiverOverGRPC(c, pb::RegistrationMessage{}); });
    auto rx = service.receivers.receive(ctx);
    if (!rx) {
      cancel();
      state.SkipWithError("no receiver");
      return;
    }
    const auto msg = message();
    const auto secondsSince = [](std::chrono::steady_clock::time_point since) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };
    std::int64_t rounds = 0;
    double receiverS = 0;
    double bareS = 0;
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kPerIteration; ++i) {
        (*rx)->Send(ctx, msg);
      }
      // In the third iteration rounds is 512, so this waits for a total of 768. Both waits use the
      // same rounds because each path sends 256 messages an iteration.
      viaReceiver.waitFor(rounds + kPerIteration);
      receiverS += secondsSince(start);
      start = std::chrono::steady_clock::now();
      service.bareRounds.send(kPerIteration);
      bare.waitFor(rounds + kPerIteration);
      bareS += secondsSince(start);
      rounds += kPerIteration;
    }
    state.SetItemsProcessed(rounds);
    state.counters["receiver_msgs_per_s"] = receiverS > 0 ? static_cast<double>(rounds) / receiverS : 0;
    // Both rates divide the same rounds, so their ratio reduces to the inverse ratio of the times:
    // 2 s for the receiver and 1 s bare give 0.5.
    state.counters["bare_stream_msgs_per_s"] = bareS > 0 ? static_cast<double>(rounds) / bareS : 0;
    // Of the two rates: below 1 when the receiver delivers fewer a second.
    state.counters["receiver_to_bare_stream_ratio"] = receiverS > 0 ? bareS / receiverS : 0;
    (*rx)->Stop(ctx);
    cancel();
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}
// Wall time, since this thread mostly sleeps in waitFor while others do the work.
BENCHMARK(BM_TelemetryReceiverBesideBareStream)->UseRealTime();

}  // namespace
