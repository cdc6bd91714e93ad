// The telemetry gateway component: telemetry messages of 1 KiB from a C++
// sender's SendTelemetry stream through the gateway to one C++ receiver's
// RegisterReceiver stream, beside a bare relay (one server that writes
// every message it reads to the receiver's stream) on loopback, taking
// turns in the same run.
//   gateway_msgs_per_s, bare_relay_msgs_per_s, gateway_to_bare_relay_ratio
//   (gateway time / bare relay time).

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "internal/components/int/telemetry-gateway/component.h"
#include "protoshelf/telemetry/v1/telemetry.grpc.pb.h"

namespace {

using namespace tarvo;
namespace pb = ::marmalade::v1;

// Messages per side and turn; at 1024 payload bytes each, one batch carries about 2 MB of payload.
constexpr int kBatch = 2000;
const std::string kPayload(1024, 'x');

// Has to run before the call starts, because client metadata goes out with the call's opening.
// Waiting for ready makes a call queue until its channel connects instead of failing at once.
void Identify(grpc::ClientContext& call, const std::string& callsign) {
  call.AddMetadata("r-p", "p1");
  call.AddMetadata("r-cs", callsign);
  call.AddMetadata("r-v", "dev");
  call.set_wait_for_ready(true);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One server that hands every message it reads to the one receiver's stream.
class BareRelay final : public pb::TelemetryGateway::Service {
 public:
  grpc::Status RegisterReceiver(grpc::ServerContext* call, const pb::RegistrationMessage*,
                                grpc::ServerWriter<pb::TelemetryMessage>* writer) override {
    pb::TelemetryMessage ready;
    ready.set_source("/ready");
    // Held from the ready message until the wait releases it, so SendTelemetry can neither write
    // ahead of that message nor see a half-registered stream.
    std::unique_lock lock(mu_);
    // Its first message tells the client that the relay holds its stream.
    (void)writer->Write(ready);
    writer_ = writer;
    // The handler must stay blocked here, since gRPC's writer is usable only until it returns. The
    // predicate is rechecked on a wakeup, which End supplies; cancelling the call does not notify
    // by itself.
    changed_.wait(lock, [&] { return done_ || call->IsCancelled(); });
    writer_ = nullptr;
    return grpc::Status::OK;
  }
  grpc::Status SendTelemetry(grpc::ServerContext*, grpc::ServerReader<pb::TelemetryMessage>* reader,
                             pb::TelemetryStreamAck*) override {
    pb::TelemetryMessage msg;
    while (reader->Read(&msg)) {
      // Keeping the lock across the write stops RegisterReceiver from returning while its writer
      // is in use. A message read while no receiver is registered is dropped.
      const std::lock_guard lock(mu_);
      if (writer_ != nullptr) {
        (void)writer_->Write(msg);
      }
    }
    return grpc::Status::OK;
  }
  void End() {
    const std::lock_guard lock(mu_);
    done_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Borrowed from the running RegisterReceiver call, null outside it, and guarded by mu_.
  grpc::ServerWriter<pb::TelemetryMessage>* writer_ = nullptr;
  bool done_ = false;
};

// A receiver of one gateway and a sender's open stream into it.
class Ends {
 public:
  // Opens the receiving stream first, since the gateway's first message on it carries the id that
  // the subscription needs. With subscribe false, as for the relay, that message only proves the
  // stream is up and its payload is not parsed.
  explicit Ends(const std::string& address, bool subscribe)
      : stub_(pb::TelemetryGateway::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))) {
    Identify(rxCall_, "viewer");
    rx_ = stub_->RegisterReceiver(&rxCall_, {});
    pb::TelemetryMessage first;
    ok_ = rx_->Read(&first);
    if (subscribe && ok_) {
      pb::TelemetryRequest request;
      request.set_subscriberid(nlohmann::json::parse(first.payload()).value("subscriberId", ""));
      auto* action = request.add_requestedactions();
      action->set_operation("subscribe");
      action->add_callsigns("rover");
      action->add_sources("/bench/data");
      grpc::ClientContext call;
      Identify(call, "viewer");
      pb::TelemetryRequestAck ack;
      ok_ = stub_->RequestTelemetry(&call, request, &ack).ok();
      Identify(txCall_, "rover");
      registration_ = stub_->RegisterSender(&txCall_, {});
      pb::ConfigMessage config;
      // The sender is registered once its subscription comes.
      ok_ = ok_ && registration_->Read(&config);
    }
    // Starts only after the first message was read above, so the stream never has two readers at
    // once.
    reader_ = std::thread([this] {
      pb::TelemetryMessage msg;
      while (rx_->Read(&msg)) {
        // Other sources on the stream must not count towards a batch.
        if (msg.source() == "/bench/data") {
          const std::lock_guard lock(mu_);
          ++received_;
          changed_.notify_all();
        }
      }
    });
    Identify(streamCall_, "rover");
    stream_ = stub_->SendTelemetry(&streamCall_, &ack_);
  }
  // The sending stream is closed first. Cancelling the receiving call then makes the blocked Read
  // return false, which lets the thread be joined before Finish is called on the same stream.
  ~Ends() {
    stream_->WritesDone();
    (void)stream_->Finish();
    rxCall_.TryCancel();
    reader_.join();
    (void)rx_->Finish();
    if (registration_) {
      txCall_.TryCancel();
      (void)registration_->Finish();
    }
  }

  bool ok() const { return ok_; }
  // Sends a batch and waits until the receiver has it all.
  bool Batch() {
    std::int64_t target = 0;
    {
      const std::lock_guard lock(mu_);
      // Taken before the first write, so early deliveries count towards this batch: with 4000
      // already received, the target is 6000.
      target = received_ + kBatch;
    }
    pb::TelemetryMessage msg;
    msg.set_source("/bench/data");
    msg.set_payload(kPayload);
    for (int i = 0; i < kBatch; ++i) {
      if (!stream_->Write(msg)) {
        return false;
      }
    }
    std::unique_lock lock(mu_);
    // Gives false if the target is not reached within 30 seconds.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return received_ >= target; });
  }

 private:
  std::unique_ptr<pb::TelemetryGateway::Stub> stub_;
  // One context per call, kept as members because each must outlive its stream.
  grpc::ClientContext rxCall_, txCall_, streamCall_;
  std::unique_ptr<grpc::ClientReader<pb::TelemetryMessage>> rx_;
  std::unique_ptr<grpc::ClientReader<pb::ConfigMessage>> registration_;
  std::unique_ptr<grpc::ClientWriter<pb::TelemetryMessage>> stream_;
  pb::TelemetryStreamAck ack_;
  bool ok_ = true;
  std::mutex mu_;
  std::condition_variable changed_;
  std::int64_t received_ = 0;
  std::thread reader_;
};

void BM_TelemetryGatewayBesideBareRelay(benchmark::State& state) {
  kinds::telemetry_gateway::GatewayComponent gw(gateway::FrameOptions{.root_log = logging::Nop()});
  types::v1::ComponentConfig config;
  config.ID = kinds::telemetry_gateway::kKind;
  config.Settings = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"address", "127.0.0.1:0"}, {"authAddress", "http://127.0.0.1:1/"}, {"authenticate", false}});
  if (!gw.SetConfig(config) || !gw.Start(Context::Background()) || gw.GrpcPort() == 0) {
    state.SkipWithError("the gateway did not start");
    return;
  }
  BareRelay relay;
  int relayPort = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; relayPort holds the chosen port once BuildAndStart has run.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &relayPort);
  builder.RegisterService(&relay);
  auto relayServer = builder.BuildAndStart();
  double gatewayS = 0;
  double bareS = 0;
  std::int64_t messages = 0;
  {
    // The inner scope destroys both ends, and so finishes their streams, before either server is
    // stopped.
    Ends viaGateway("127.0.0.1:" + std::to_string(gw.GrpcPort()), true);
    Ends viaRelay("127.0.0.1:" + std::to_string(relayPort), false);
    const bool ready = viaGateway.ok() && viaRelay.ok();
    if (!ready) {
      state.SkipWithError("a receiver did not register");
    }
    bool gatewayFirst = true;
    for (auto _ : state) {
      if (!ready) {
        break;
      }
      for (int turn = 0; turn < 2; ++turn) {
        // Swaps the order each iteration so drift does not favour one side. With gatewayFirst
        // true, turn 0 is the gateway and turn 1 the relay; with it false, turn 0 gives true ==
        // false, the relay, and turn 1 gives false == false, the gateway.
        const bool gatewayTurn = (turn == 0) == gatewayFirst;
        const auto start = std::chrono::steady_clock::now();
        if (!(gatewayTurn ? viaGateway.Batch() : viaRelay.Batch())) {
          state.SkipWithError(gatewayTurn ? "a gateway batch was not delivered" : "a relay batch was not delivered");
          break;
        }
        (gatewayTurn ? gatewayS : bareS) += SecondsSince(start);
      }
      gatewayFirst = !gatewayFirst;
      // Added once per iteration, as both sides carry the same batch; the two rates therefore
      // share this numerator.
      messages += kBatch;
    }
    // Lets the relay's RegisterReceiver handler return before the server shuts down.
    relay.End();
  }
  relayServer->Shutdown(std::chrono::system_clock::now());
  (void)gw.Stop();
  state.SetItemsProcessed(messages);
  state.counters["gateway_msgs_per_s"] = gatewayS > 0 ? static_cast<double>(messages) / gatewayS : 0;
  state.counters["bare_relay_msgs_per_s"] = bareS > 0 ? static_cast<double>(messages) / bareS : 0;
  // Above 1 the gateway is slower: 3 s against 1.5 s gives 2. Zero means no relay time was
  // recorded.
  state.counters["gateway_to_bare_relay_ratio"] = bareS > 0 ? gatewayS / bareS : 0;
}

// Ten iterations let each side go first five times.
BENCHMARK(BM_TelemetryGatewayBesideBareRelay)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
