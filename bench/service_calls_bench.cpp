// Service calls through the service receiver, each beside the bare gRPC call
// that moves the same bytes on the same loopback connection kind:
//
//   BM_ReceiverEchoCalls       a call from the gateway through the receiver,
//                              the inward router and a component's echo
//                              service back to the gateway (acknowledgement,
//                              return, result), against a bare unary echo,
//                              and against a bare client that answers the
//                              same request with the same three messages on
//                              a stream of its own to the same gateway
//   BM_ReceiverChunkedReturn   an 8 MiB return in 100 KiB chunks, against a
//                              bare stream of the same chunks
//
// The gateway is this file's own plain-text server on 127.0.0.1; the agent's
// side is the receiver with its registry, as the component manager sets it
// up. The "ratio" counters say how many times longer the receiver's path
// takes than the bare call.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agentkit/dependency/dependency.h"
#include "corelib/auth/auth.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/service-receiver/receiver.h"
#include "internal/components/int/service-receiver/wire.h"
#include "internal/components/int/service-router-in/router.h"
#include "internal/shared/embedded-types/callable.h"
#include "internal/shared/embedded-types/init.h"
#include "protoshelf/placemat/v1/placemat.grpc.pb.h"

namespace {

namespace pb = ::placemat::v1;
using namespace std::chrono_literals;
using tarvo::Context;

// The blob is not a whole number of chunks: 8388608 / 102400 is about 81.9, so the last chunk is
// shorter than the others.
constexpr std::size_t kChunk = 102400;
constexpr std::size_t kBlob = 8u << 20;

// The gateway: hands the receiver's stream to the benchmark, echoes unary
// calls, and streams a blob in chunks for every request on CallServices.
class Gateway final : public pb::ServiceReceiver::Service,
                      public pb::MeshAdmin::Service,
                      public pb::ServiceCaller::Service {
 public:
  // Only parks the stream: the handler publishes the pointer and then waits, while the benchmark
  // thread does the reads and writes. The stream object lives no longer than this call, so the
  // handler must not return while the benchmark still uses the pointer.
  grpc::Status RegisterReceiver(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<pb::RequestChannelMessage, pb::ResponseChannelMessage>* stream) override {
    tarvo::core::UniqueLock lock(mu_);
    // The receiver's stream comes first; the bare client's second.
    auto*& slot = stream_ == nullptr ? stream_ : bare_;
    slot = stream;
    cv_.notify_all();
    // A cancelled call does not notify cv_, so the wait is cut into 100 ms steps to let
    // IsCancelled be checked. Release does notify and ends the wait at once.
    while (!released_ && !ctx->IsCancelled()) {
      lock.WaitFor(cv_, 100ms);
    }
    // Still under the lock, so a waiter cannot pick up the pointer of a stream whose handler is
    // returning.
    slot = nullptr;
    return grpc::Status::OK;
  }

  // The unary echo: the request's address comes back as the name in the response's uid, which lets
  // the caller compare the two strings.
  grpc::Status AddGatewayNode(grpc::ServerContext*, const pb::MeshNodeRequest* request,
                              pb::MeshNodeResponse* response) override {
    response->set_ok(true);
    response->mutable_uid()->set_name(request->address());
    return grpc::Status::OK;
  }

  grpc::Status CallServices(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<pb::ResponseChannelMessage, pb::RequestChannelMessage>* stream) override {
    const std::string piece(kChunk, 'b');
    pb::RequestChannelMessage request;
    while (stream->Read(&request)) {
      // Rounds up: (8388608 + 102399) / 102400 gives 82 pieces, 81 full ones and a remainder.
      const std::size_t pieces = (kBlob + kChunk - 1) / kChunk;
      for (std::size_t k = 0; k < pieces; ++k) {
        pb::ResponseChannelMessage message;
        auto* chunk = message.mutable_chunks()->add_chunks();
        chunk->set_chunkindex(static_cast<std::uint32_t>(k + 1));
        chunk->set_chunkcount(static_cast<std::uint32_t>(pieces + 1));
        // For the last piece, k = 81 and 8388608 - 81 * 102400 leaves 94208 bytes, so the payloads
        // add up to exactly kBlob. The reader depends on that sum to know where a blob ends.
        chunk->set_payload(k + 1 < pieces ? piece : piece.substr(0, kBlob - k * kChunk));
        stream->Write(message);
      }
    }
    return grpc::Status::OK;
  }

  // The receiver's stream, once it is open.
  grpc::ServerReaderWriter<pb::RequestChannelMessage, pb::ResponseChannelMessage>* WaitForStream() {
    tarvo::core::UniqueLock lock(mu_);
    // Gives up after 20 seconds, and the pointer returned is then still null; callers have to
    // check it. The annotation on the lambda tells the thread-safety analysis that the predicate
    // runs with mu_ held.
    lock.WaitFor(cv_, 20s, [&]() TARVO_REQUIRES(mu_) { return stream_ != nullptr; });
    return stream_;
  }
  // The bare client's stream, once it is open.
  grpc::ServerReaderWriter<pb::RequestChannelMessage, pb::ResponseChannelMessage>* WaitForBare() {
    tarvo::core::UniqueLock lock(mu_);
    lock.WaitFor(cv_, 20s, [&]() TARVO_REQUIRES(mu_) { return bare_ != nullptr; });
    return bare_;
  }
  // Lets every parked RegisterReceiver handler return. Stream pointers handed out earlier must not
  // be used after this.
  void Release() {
    const tarvo::core::MutexLock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  tarvo::core::Mutex mu_;
  std::condition_variable cv_;
  // Both pointers are borrowed from the running handlers, guarded by mu_, and null whenever no
  // handler holds the slot.
  grpc::ServerReaderWriter<pb::RequestChannelMessage, pb::ResponseChannelMessage>* stream_ = nullptr;
  grpc::ServerReaderWriter<pb::RequestChannelMessage, pb::ResponseChannelMessage>* bare_ = nullptr;
  bool released_ = false;
};

// Hands out one fixed identity and ignores both token expiry and the refresh callback, so no token
// traffic takes part in the measurement.
class FixedAuther final : public tarvo::auth::Auther {
 public:
  void ForceTokenExpire() override {}
  tarvo::Result<std::shared_ptr<tarvo::auth::RobotIdentity>> GetID() override {
    return std::shared_ptr<tarvo::auth::RobotIdentity>(id_);
  }
  void RefreshTokenCB(tarvo::auth::TokenRefresher) override {}

 private:
  std::shared_ptr<tarvo::auth::DefaultRobotIdentity> id_ =
      tarvo::auth::NewRobotIdentity("rover", "p-bench", "", "", "");
};

class Provider final : public tarvo::embedded_types::DefaultCallable {
 public:
  // Stops in the derived destructor, while the DefaultCallable part is still whole.
  ~Provider() override { DefaultCallableStop(); }
};

// Wraps a plain string function as a callable with one answer per request. The function is
// captured by value, so the handler can outlive the caller's argument.
tarvo::types::CallableImp Answering(std::function<std::string(const std::string&)> fn) {
  auto definition = std::make_shared<tarvo::types::CallableDefinition>();
  definition->Schema = {R"({"type":"object"})", R"({"type":"object"})"};
  return {definition, [fn](const Context& ctx, std::shared_ptr<tarvo::types::CallableRequest> request,
                           tarvo::types::CallableResponseQueue responses) {
            tarvo::types::CallableResponse answer;
            answer.Payload = fn(request->Payload());
            // The answer carries the request's transaction id, which is what ties it to the call
            // that is waiting.
            answer.TxID = request->TxID();
            (void)responses->send(ctx, std::move(answer));
            // Closing after the single send marks the end of the answers; a consumer that drains
            // the queue would otherwise keep waiting for another one.
            responses->close();
          }};
}

// A plain client of the gateway's service-call stream: answers every request
// with the receiver's three messages (acknowledgement, return of the payload,
// result) from the task that read it, as a client without routing would.
class BareAnswerer {
 public:
  // The chunk size comes from the receiver under test, so both sides cut a payload by the same
  // limit. The thread starts in the body, after the initialisers have opened the stream it reads.
  BareAnswerer(const std::shared_ptr<grpc::Channel>& channel, std::int64_t chunk_size)
      : stub_(pb::ServiceReceiver::NewStub(channel)), stream_(stub_->RegisterReceiver(&call_)) {
    reader_ = std::thread([this, chunk_size] {
      namespace rx = tarvo::kinds::service_receiver;
      pb::RequestChannelMessage message;
      // One thread does all reads and writes on this stream, so no lock is needed. The loop ends
      // when Read fails, which the destructor brings about by cancelling the call.
      while (stream_->Read(&message)) {
        for (const auto& request : message.requests().requests()) {
          const std::string& tx = request.uid().hash();
          tarvo::types::CallableResponse answer;
          answer.Status = tarvo::types::CallableStatusSuccess;
          answer.Payload = request.payload();
          answer.TxID = tx;
          (void)stream_->Write(rx::AckMessage(tx, pb::RECEIVED, ""));
          for (auto& out : rx::AnswerMessages(answer, pb::ALL, chunk_size)) {
            (void)stream_->Write(out);
          }
          (void)stream_->Write(rx::ResultMessage(tx, pb::COMPLETE_SUCCESS, ""));
        }
      }
    });
  }
  // The order matters: cancelling unblocks the pending Read, the join makes sure nobody uses the
  // stream any more, and only then is Finish called.
  ~BareAnswerer() {
    call_.TryCancel();
    reader_.join();
    (void)stream_->Finish();
  }

 private:
  // Members are initialised in this order: RegisterReceiver takes the address of call_, so the
  // context must come before stream_, and it is also destroyed after it.
  grpc::ClientContext call_;
  std::unique_ptr<pb::ServiceReceiver::Stub> stub_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::ResponseChannelMessage, pb::RequestChannelMessage>> stream_;
  std::thread reader_;
};

// The gateway server and the agent's side: registry, inward router, a
// component with the services "echo" and "blob", and the receiver.
struct Bench {
  Bench() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // Gateway inherits grpc::Service through three bases, so a plain pointer conversion would be
    // ambiguous; each cast picks the base whose methods are registered.
    builder.RegisterService(static_cast<pb::ServiceReceiver::Service*>(&gateway));
    builder.RegisterService(static_cast<pb::MeshAdmin::Service*>(&gateway));
    builder.RegisterService(static_cast<pb::ServiceCaller::Service*>(&gateway));
    server = builder.BuildAndStart();
    // Port 0 in the listening address asks the system for a free port, and BuildAndStart writes
    // the chosen number into port. The address can therefore not be put together any earlier.
    const std::string address = "127.0.0.1:" + std::to_string(port);

    auto [base, end] = tarvo::WithCancel(Context());
    cancel = end;
    ctx = tarvo::registry::ContextWithRegistry(base, std::make_shared<tarvo::logging::Logger>(tarvo::logging::Nop()));
    tarvo::registry::Register(ctx, std::make_shared<tarvo::logging::Logger>(tarvo::logging::Nop()));
    tarvo::registry::Register(ctx, std::shared_ptr<tarvo::types::TarvoURIBuilder>(
                                       tarvo::types::NewTarvoURIBuilder({.Project = "p-bench", .Callsign = "rover"})));
    tarvo::registry::Register(ctx, std::shared_ptr<tarvo::auth::Auther>(std::make_shared<FixedAuther>()));
    tarvo::registry::Register(ctx, tarvo::types::NewHost("0.0.0", "bench", "bench"));
    tarvo::registry::Register(ctx,
                              *tarvo::types::NewPlatformURI("http://127.0.0.1:1", address, "", "http://127.0.0.1:1"));
    (void)inward->SetConfig({});
    (void)inward->Start(ctx);
    tarvo::registry::Register(ctx, std::shared_ptr<tarvo::types::InwardServiceRouter>(inward));

    // The provider gets an inherited context, as the receiver does below, so that each can
    // register a component name of its own beside the shared entries.
    provider_ctx = tarvo::dependency::Inherit(ctx);
    tarvo::registry::Register(provider_ctx, tarvo::types::NewComponentName("bench", "provider"));
    tarvo::embedded_types::InitEmbeddedTypes(*provider, provider_ctx);
    provider->AddCallableDefinition("echo", Answering([](const std::string& in) { return in; }));
    provider->AddCallableDefinition("blob", Answering([](const std::string&) { return std::string(kBlob, 'b'); }));
    tarvo::registry::Register(provider_ctx, std::shared_ptr<tarvo::types::Callable>(provider));

    receiver_ctx = tarvo::dependency::Inherit(ctx);
    tarvo::registry::Register(receiver_ctx, tarvo::types::NewComponentName("service-receiver", "bench"));
    receiver->SetLog(tarvo::logging::Nop());
    tarvo::embedded_types::InitEmbeddedTypes(*receiver, receiver_ctx);
    tarvo::types::v1::ComponentConfig config;
    config.Settings = std::make_shared<const nlohmann::json>(nlohmann::json::object());
    (void)receiver->SetConfig(config);
    (void)receiver->Start(receiver_ctx);
    // Null when the receiver opened no stream within the wait. The constructor does not report
    // this itself; each benchmark tests stream before its first call.
    stream = gateway.WaitForStream();

    channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    mesh = pb::MeshAdmin::NewStub(channel);
    caller = pb::ServiceCaller::NewStub(channel);
  }
  // The receiver stops while the gateway still serves its stream. Release must come before
  // Shutdown: the parked handlers would otherwise hold the server until its two-second deadline
  // cancels them.
  ~Bench() {
    (void)receiver->Stop();
    gateway.Release();
    (void)inward->Stop();
    cancel();
    server->Shutdown(std::chrono::system_clock::now() + 2s);
  }

  // One call through the receiver; false when the stream failed.
  bool Call(const std::string& tx, const std::string& service, const std::string& payload) {
    return CallOn(stream, tx, service, payload);
  }
  // Static and given the stream, so the receiver and the bare client go through the same exchange
  // and differ only in who answers. It handles one call at a time and reads on the calling thread;
  // two calls at once on one stream would take each other's messages.
  static bool CallOn(grpc::ServerReaderWriter<pb::RequestChannelMessage, pb::ResponseChannelMessage>* stream,
                     const std::string& tx, const std::string& service, const std::string& payload) {
    pb::RequestChannelMessage message;
    auto* request = message.mutable_requests()->add_requests();
    request->mutable_uid()->set_hash(tx);
    auto* path = request->mutable_header()->mutable_source()->mutable_path();
    path->set_project("p-bench");
    path->set_callsign("rover");
    path->set_component("provider");
    path->set_topic(service);
    request->set_payload(payload);
    if (!stream->Write(message)) {
      return false;
    }
    pb::ResponseChannelMessage answer;
    // Acknowledgements and returns are read and dropped; only a result with this tx ends the call,
    // so the measured time includes every message before it. Ids must not repeat, or an earlier
    // result could be taken for this call's. A result other than COMPLETE_SUCCESS gives false, as
    // does a broken stream.
    while (stream->Read(&answer)) {
      for (const auto& response : answer.responses().responses()) {
        if (response.uid().hash() == tx && response.has_result()) {
          return response.result().status() == pb::COMPLETE_SUCCESS;
        }
      }
    }
    return false;
  }

  // Declared before server, so it is destroyed after it: gRPC keeps raw pointers to registered
  // services and needs them alive as long as the server.
  Gateway gateway;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  tarvo::CancelFunc cancel;
  Context ctx;
  Context provider_ctx;
  Context receiver_ctx;
  std::shared_ptr<tarvo::kinds::service_router_in::Router> inward =
      std::make_shared<tarvo::kinds::service_router_in::Router>();
  std::shared_ptr<Provider> provider = std::make_shared<Provider>();
  std::shared_ptr<tarvo::kinds::service_receiver::Receiver> receiver =
      std::make_shared<tarvo::kinds::service_receiver::Receiver>();
  // Borrowed from the gateway's handler, not owned; valid until the destructor calls Release.
  grpc::ServerReaderWriter<pb::RequestChannelMessage, pb::ResponseChannelMessage>* stream = nullptr;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::MeshAdmin::Stub> mesh;
  std::unique_ptr<pb::ServiceCaller::Stub> caller;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_ReceiverEchoCalls(benchmark::State& state) {
  Bench bench;
  // This check must precede the bare client. With the first slot empty, the bare client's stream
  // would land in stream_ and WaitForBare would wait in vain.
  if (bench.stream == nullptr) {
    state.SkipWithError("the receiver did not open its stream");
    return;
  }
  // Declared after bench, so it is destroyed first and cancels its call while the gateway is still
  // running.
  BareAnswerer answerer(bench.channel, bench.receiver->ChunkSize());
  auto* bare = bench.gateway.WaitForBare();
  if (bare == nullptr) {
    state.SkipWithError("the bare client did not open its stream");
    return;
  }
  constexpr int kCalls = 200;
  const std::string payload = R"({"ping":1})";
  double receiver_seconds = 0;
  double unary_seconds = 0;
  double stream_seconds = 0;
  std::int64_t calls = 0;
  // Each iteration times three legs of 200 calls one after another, so a slow spell of the machine
  // tends to touch all three. With 5 iterations each leg totals 1000 calls.
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      // calls grows only at the end of an iteration, so ids run e0 to e199, then e200 to e399, and
      // never repeat on the stream. The bare leg uses the same numbers with an s on its own
      // stream.
      if (!bench.Call(fmt::format("e{}", calls + i), "echo", payload)) {
        state.SkipWithError("a call through the receiver failed");
        return;
      }
    }
    receiver_seconds += Seconds(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      grpc::ClientContext call;
      pb::MeshNodeRequest request;
      request.set_address(payload);
      pb::MeshNodeResponse response;
      // Comparing the echoed text keeps a call that succeeded with the wrong content out of the
      // timings.
      if (!bench.mesh->AddGatewayNode(&call, request, &response).ok() || response.uid().name() != payload) {
        state.SkipWithError("a bare unary call failed");
        return;
      }
    }
    unary_seconds += Seconds(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      if (!Bench::CallOn(bare, fmt::format("s{}", calls + i), "echo", payload)) {
        state.SkipWithError("a call through the bare client failed");
        return;
      }
    }
    stream_seconds += Seconds(start);
    calls += kCalls;
  }
  // The item rate derived from this spans the whole iteration, all three legs included; the rate
  // of a single path is in the counters.
  state.SetItemsProcessed(calls);
  state.counters["receiver_calls_per_s"] = static_cast<double>(calls) / receiver_seconds;
  state.counters["unary_calls_per_s"] = static_cast<double>(calls) / unary_seconds;
  state.counters["stream_calls_per_s"] = static_cast<double>(calls) / stream_seconds;
  // All legs made the same number of calls, so total times can be divided directly: 0.6 s against
  // 0.2 s gives 3, the receiver's path taking three times as long.
  state.counters["receiver_to_unary_time_ratio"] = receiver_seconds / unary_seconds;
  state.counters["receiver_to_stream_time_ratio"] = receiver_seconds / stream_seconds;
}
// Most of the work happens on server and client threads, so wall time is reported and not the CPU
// time of the benchmark thread.
BENCHMARK(BM_ReceiverEchoCalls)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReceiverChunkedReturn(benchmark::State& state) {
  Bench bench;
  if (bench.stream == nullptr) {
    state.SkipWithError("the receiver did not open its stream");
    return;
  }
  double receiver_seconds = 0;
  double stream_seconds = 0;
  std::int64_t returns = 0;
  grpc::ClientContext call;
  // Opened once and kept for all iterations, as the receiver's stream is, so neither side pays for
  // a new stream per blob.
  auto bare = bench.caller->CallServices(&call);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!bench.Call(fmt::format("b{}", returns), "blob", "{}")) {
      state.SkipWithError("a call through the receiver failed");
      return;
    }
    receiver_seconds += Seconds(start);
    start = std::chrono::steady_clock::now();
    pb::RequestChannelMessage request;
    // CallServices sends a blob for every message it reads and does not look at the content; the
    // heartbeat is just a small message to set it off.
    request.mutable_heartbeat();
    bare->Write(request);
    std::size_t received = 0;
    pb::ResponseChannelMessage message;
    // Counts bytes, not messages, and stops at 8388608, after 82 chunks. Nothing of this blob is
    // then left on the stream for the next iteration. The gateway puts one chunk in each message,
    // hence index 0.
    while (received < kBlob && bare->Read(&message)) {
      received += message.chunks().chunks(0).payload().size();
    }
    stream_seconds += Seconds(start);
    ++returns;
  }
  // Ends the handler's Read loop, so that it returns and Finish can complete.
  bare->WritesDone();
  (void)bare->Finish();
  state.SetBytesProcessed(returns * static_cast<std::int64_t>(kBlob));
  // The factor 8 is kBlob in MiB and has to change along with it.
  state.counters["receiver_MiB_per_s"] = static_cast<double>(returns) * 8 / receiver_seconds;
  state.counters["stream_MiB_per_s"] = static_cast<double>(returns) * 8 / stream_seconds;
  state.counters["receiver_to_stream_time_ratio"] = receiver_seconds / stream_seconds;
}
BENCHMARK(BM_ReceiverChunkedReturn)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
