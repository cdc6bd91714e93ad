// The service gateway's relay: one request and one result per call from a
// C++ receiver, sequentially on one CallServices stream, beside a bare
// bidirectional relay of the same exchange written here (the caller's
// requests written straight to the receiver's stream, the answers straight
// back), in the same run.
//   relay_calls_per_s, bare_calls_per_s, service_relay_ratio (bare / relay).

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "corelib/core/channel.h"
#include "placemat/service-gateway/relay.h"
#include "protoshelf/placemat/v1/placemat.grpc.pb.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;
namespace pb = ::placemat::v1;
namespace sg = tarvo::placemat::service_gateway;

constexpr int kCalls = 2000;

// The bare relay: one receiver stream, callers' requests written to it
// under a lock, its answers handed to the one caller's writer.
class BareRelay final : public pb::ServiceReceiver::Service, public pb::ServiceCaller::Service {
 public:
  grpc::Status RegisterReceiver(
      grpc::ServerContext* /*call*/,
      grpc::ServerReaderWriter<pb::RequestChannelMessage, pb::ResponseChannelMessage>* stream) override {
    {
      // The pointer is stored before ready_ is signalled, so a caller that starts after the signal
      // finds a receiver.
      std::lock_guard lock(mu_);
      receiver_ = stream;
    }
    ready_.send(true);
    pb::ResponseChannelMessage answer;
    // Runs for as long as the receiver stays connected. The outcome of send is ignored, so answers
    // that arrive after the caller has gone do not end the loop.
    while (stream->Read(&answer)) {
      (void)toCaller_.send(answer);
    }
    // The stream is invalid once this handler returns. Clearing the pointer under the lock keeps
    // CallServices from writing to it afterwards.
    std::lock_guard lock(mu_);
    receiver_ = nullptr;
    return grpc::Status::OK;
  }
  grpc::Status CallServices(
      grpc::ServerContext* /*call*/,
      grpc::ServerReaderWriter<pb::ResponseChannelMessage, pb::RequestChannelMessage>* stream) override {
    // Answers need a thread of their own because this handler blocks in Read. gRPC allows one
    // reader and one writer on a stream at the same time.
    std::thread writer([&] {
      while (auto answer = toCaller_.receive()) {
        if (!stream->Write(*answer)) {
          break;
        }
      }
    });
    pb::RequestChannelMessage request;
    while (stream->Read(&request)) {
      // Held across the Write, so that the receiver's handler cannot return in the middle of it. A
      // request is dropped when no receiver is connected.
      std::lock_guard lock(mu_);
      if (receiver_ != nullptr) {
        (void)receiver_->Write(request);
      }
    }
    // Closing ends the writer's receive loop, and the join must come before the return because the
    // writer uses this call's stream. The channel is not opened again, so one BareRelay serves one
    // caller stream, which is all that TimeCalls opens.
    toCaller_.close();
    writer.join();
    return grpc::Status::OK;
  }
  // Public because the benchmark polls it to learn that the receiver has connected.
  Channel<bool> ready_;

 private:
  std::mutex mu_;
  grpc::ServerReaderWriter<pb::RequestChannelMessage, pb::ResponseChannelMessage>* receiver_ = nullptr;
  Channel<pb::ResponseChannelMessage> toCaller_;
};

void Identify(grpc::ClientContext& call, const std::string& callsign) {
  call.AddMetadata("r-p", "p1");
  call.AddMetadata("r-cs", callsign);
  call.AddMetadata("r-s", "main");
}

// Answers every request with one result.
void ServeReceiver(grpc::ClientReaderWriter<pb::ResponseChannelMessage, pb::RequestChannelMessage>& stream) {
  pb::RequestChannelMessage request;
  while (stream.Read(&request)) {
    for (const auto& r : request.requests().requests()) {
      pb::ResponseChannelMessage answer;
      auto* result = answer.mutable_responses()->add_responses();
      *result->mutable_uid() = r.uid();
      result->mutable_result()->set_status(pb::COMPLETE_SUCCESS);
      if (!stream.Write(answer)) {
        return;
      }
    }
  }
}

// Seconds for kCalls sequential calls, each waiting for its result; negative on failure.
double TimeCalls(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext call;
  Identify(call, "ops");
  auto stream = pb::ServiceCaller::NewStub(channel)->CallServices(&call);
  // Starts after the stream is created, so the figure covers the exchanges and not the creation of
  // the stub and call.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    pb::RequestChannelMessage message;
    auto* request = message.mutable_requests()->add_requests();
    request->mutable_uid()->set_hash("c" + std::to_string(i));
    auto* path = request->mutable_header()->mutable_source()->mutable_path();
    path->set_project("p1");
    path->set_callsign("rover");
    path->set_subsystem("main");
    request->set_payload(std::string(64, 'x'));
    if (!stream->Write(message)) {
      return -1;
    }
    pb::ResponseChannelMessage answer;
    bool resulted = false;
    // Reads on until a result arrives, passing over anything else. The next request is not sent
    // before that, so there is never more than one call under way.
    while (!resulted && stream->Read(&answer)) {
      for (const auto& r : answer.responses().responses()) {
        resulted = resulted || r.has_result();
      }
    }
    if (!resulted) {
      return -1;
    }
  }
  // Taken before the stream is closed, to keep the teardown out of the time.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stream->WritesDone();
  // Finish then need not wait for the server to end the call by itself; its status says nothing
  // useful after a cancel and is dropped.
  call.TryCancel();
  (void)stream->Finish();
  return seconds;
}

// Registers a receiver and times the calls through the server on port.
double Run(int port, const std::function<bool()>& registered) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::ClientContext rx;
  Identify(rx, "rover");
  auto receiver = pb::ServiceReceiver::NewStub(channel)->RegisterReceiver(&rx);
  std::thread serving([&] { ServeReceiver(*receiver); });
  // Registration reaches the server asynchronously, so this polls up to 2000 times with a
  // millisecond's sleep or more between tries.
  for (int i = 0; i < 2000 && !registered(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // registered is asked again after the loop, so it has to stay true once it has been true. A
  // receiver that never registered gives -1, and the cleanup below runs either way.
  const double seconds = registered() ? TimeCalls(channel) : -1;
  rx.TryCancel();
  serving.join();
  (void)receiver->Finish();
  return seconds;
}

void BM_ServiceRelayBesideBare(benchmark::State& state) {
  double relay_s = 0;
  double bare_s = 0;
  for (auto _ : state) {
    {
      auto [base, stop] = WithCancel(Context::Background());
      // Both services get the same tables: the receiver service's entry is what the caller service
      // looks up, and what the lambda passed to Run polls.
      sg::RelayOptions options{.tables = std::make_shared<sg::Tables>(), .base = base};
      sg::ReceiverService receivers(options);
      sg::CallerService callers(options);
      int port = 0;
      grpc::ServerBuilder builder;
      builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
      builder.RegisterService(&receivers);
      builder.RegisterService(&callers);
      auto server = builder.BuildAndStart();
      relay_s = Run(port, [&] { return options.tables->FindReceiver("p1", "rover", "main").record != nullptr; });
      // Cancels the base context given to the relay before the server is shut down; Shutdown then
      // allows five seconds for calls that remain.
      stop();
      server->Shutdown(std::chrono::system_clock::now() + 5s);
      server->Wait();
    }
    {
      // The first server is gone by now, as its scope has closed, so the two never run side by
      // side.
      BareRelay bare;
      int port = 0;
      grpc::ServerBuilder builder;
      builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
      // BareRelay has two grpc::Service bases, so the cast must say which one is meant.
      builder.RegisterService(static_cast<pb::ServiceReceiver::Service*>(&bare));
      builder.RegisterService(static_cast<pb::ServiceCaller::Service*>(&bare));
      auto server = builder.BuildAndStart();
      bool ready = false;
      bare_s = Run(port, [&] {
        // The handler signals once and try_receive takes that signal away, so ready remembers it.
        // Without that, Run's second question would get false and the calls would never be timed.
        ready = ready || bare.ready_.try_receive().has_value();
        return ready;
      });
      server->Shutdown(std::chrono::system_clock::now() + 5s);
      server->Wait();
    }
  }
  // A failed run reports -1, so this catches failures on either side before anything is divided.
  if (relay_s <= 0 || bare_s <= 0) {
    state.SkipWithError("a relay did not answer every call");
    return;
  }
  state.counters["relay_calls_per_s"] = kCalls / relay_s;
  state.counters["bare_calls_per_s"] = kCalls / bare_s;
  // Relay time over bare time, which equals the bare rate over the relay rate since both made
  // kCalls calls: 0.4 s against 0.1 s is 5000 against 20000 calls per second, a ratio of 4.
  state.counters["service_relay_ratio"] = relay_s / bare_s;
}

}  // namespace

BENCHMARK(BM_ServiceRelayBesideBare)->Iterations(1)->Unit(benchmark::kMillisecond);
