// A plug-in's service call through the agent-side client and the plug-in-side
// server, beside the bare generated stub calling the same server with the
// same messages on the same connection. One request, three responses (an
// acknowledgement and two returns) per call. The two sides take turns at
// going first in each iteration, after an untimed warm-up of both.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "agentkit/common/client.h"
#include "agentkit/common/server.h"
#include "agentkit/proto/conversionspb/conversions.h"
#include "componentpb/tarvo_agent_shared_component.grpc.pb.h"
#include "conversionspb/tarvo_agent_shared_conversions.pb.h"
#include "corelib-shared/time/clock.h"

namespace tarvo::bench {
namespace {

// A component whose every call answers at once with three responses.
class ThreeAnswers final : public common::ComponentInterface {
 public:
  // The whole answer is queued and the queue closed before the return, with no thread behind it,
  // so the component itself adds little to the measured time. The sends run before anyone can read
  // the queue, which works because a default-built channel takes items without a waiting receiver.
  Result<types::CallableResponseQueue> HandleCall(const Context&, const std::string&,
                                                  std::shared_ptr<types::CallableRequest> request) override {
    auto queue = std::make_shared<core::Channel<types::CallableResponse>>();
    const auto now = time::Now();
    // Captures by reference, which holds because it is used only inside this call. The three
    // responses share one creation time and the request's transaction id, and differ in status,
    // message and payload.
    auto answer = [&](types::CallableResultStatus status, std::string msg, std::string payload) {
      types::CallableResponse r;
      r.Status = status;
      r.Msg = std::move(msg);
      r.Payload = std::move(payload);
      r.TxID = request->TxID();
      r.Created = now;
      queue->send(std::move(r));
    };
    answer(types::CallableStatusProgress, "Service call received by agent", "");
    answer(types::CallableStatusSuccess, "", std::string(64, 'a'));
    answer(types::CallableStatusSuccess, "", std::string(64, 'b'));
    // Marks the end of the answer. A reader that drains the queue to its end would otherwise wait
    // for a fourth response.
    queue->close();
    return queue;
  }

  // From here on the overrides are inert: lookups find nothing and registrations are dropped,
  // since the benchmark exercises HandleCall alone.
  std::string ComponentID(const Context&) override { return "bench"; }
  std::string Destination(const Context&) override { return {}; }
  bool Exited() override { return false; }
  std::pair<types::CallableDefinitionPtr, bool> GetCallableDefinition(const Context&, const std::string&) override {
    return {nullptr, false};
  }
  types::CallableDefinitions GetCallableDefinitions(const Context&, const types::TreelikeQuery&) override { return {}; }
  std::pair<types::SourceDefinitionPtr, bool> GetSourceDefinition(const Context&, const std::string&) override {
    return {nullptr, false};
  }
  types::SourceDefinitionMap GetSourceDefinitions(const Context&, const types::TreelikeQuery&) override { return {}; }
  Status HandleControl(const Context&, std::shared_ptr<types::ControlMessage>) override { return {}; }
  Status HandleControlWithAck(const Context&, std::shared_ptr<types::ControlMessage>,
                              const common::CallbackMapKey&) override {
    return {};
  }
  std::string InstanceName(const Context&) override { return "bench"; }
  std::shared_ptr<common::ConnectionBroker> PassBroker(const Context&,
                                                       std::shared_ptr<common::ConnectionBroker> b) override {
    return b;
  }
  Status PassCallbacksBrokerID(const Context&, std::uint32_t) override { return {}; }
  Status PassLoggingBrokerID(const Context&, std::uint32_t) override { return {}; }
  Status PassPluginPath(const Context&, const std::string&) override { return {}; }
  Status PassTelemetryRouterOutBrokerID(const Context&, std::uint32_t) override { return {}; }
  void RegisterServiceDefinitionsCB(const Context&, common::CallbackMapKey, const types::TreelikeQuery&,
                                    callbackspb::ServiceDefinitionsCallback) override {}
  void RegisterSourceDefinitionsCB(const Context&, common::CallbackMapKey, const types::TreelikeQuery&,
                                   callbackspb::SourceDefinitionsCallback) override {}
  Status SetConfig(const Context&, const types::v1::ComponentConfig&) override { return {}; }
  void SetLogger(const Context&, logging::Logger) override {}
  Status Start(const Context&) override { return {}; }
  Status StartPluginClients(const Context&) override { return {}; }
  types::v1::ComponentState State(const Context&) override { return types::v1::ComponentStarted; }
  Status Stop(const Context&) override { return {}; }
  Status StopPlugin(const Context&) override { return {}; }
  Status Subscribe(const Context&, const std::string&) override { return {}; }
  void Unsubscribe(const Context&, const std::string&) override {}
  Status UpdateTimeSyncManager(const Context&, const time::TimeSyncManagerParameters&) override { return {}; }
};

// The server runs inside the benchmark's own process, so there is no plug-in process whose exit
// the client could learn of.
class NeverExits final : public common::ExecClient {
 public:
  bool Exited() override { return false; }
};

void BM_PluginHandleCall(benchmark::State& state) {
  // Declared before the server because gRPC does not take ownership of a registered service, which
  // must outlive the server using it.
  common::GRPCServer plugin(std::make_shared<ThreeAnswers>(), nullptr, logging::Nop());
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port. The number is written to port by BuildAndStart, so
  // the channel's address can be put together only after that call.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(plugin.Service());
  auto server = builder.BuildAndStart();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  common::GRPCClient client(channel, nullptr, std::make_shared<NeverExits>(), nullptr);
  auto bare = ::agentkit::proto::componentpb::ComponentServices::NewStub(channel);
  const Context ctx;

  auto request = std::make_shared<types::DefaultCallableRequest>(std::make_shared<types::TarvoURI>(), "{}", "tx-1",
                                                                 std::map<std::string, std::string>{{"k", "v"}},
                                                                 time::Now());
  ::agentkit::proto::componentpb::HandleCallInputs inputs;
  // Built once, outside the timed calls, so the stub's figure holds no conversion of the request.
  // The callable name must match the one through_client passes, or the two sides would send
  // different messages.
  inputs.set_callable("svc/run");
  *inputs.mutable_request() = conversionspb::GrpcServiceRequestMaker(*request);

  auto through_client = [&] {
    auto queue = client.HandleCall(ctx, "svc/run", request);
    if (!queue) {
      return false;
    }
    int n = 0;
    while (auto r = (*queue)->receive()) {
      benchmark::DoNotOptimize(r->Payload.data());
      ++n;
    }
    return n == 3;
  };
  auto through_stub = [&] {
    // A gRPC client context serves a single call, so each call makes its own.
    grpc::ClientContext call;
    auto reader = bare->HandleCall(&call, inputs);
    ::agentkit::proto::conversionspb::ServiceResponse response;
    int n = 0;
    while (reader->Read(&response)) {
      benchmark::DoNotOptimize(response.payload().data());
      ++n;
    }
    // Read returns false both at the regular end of the stream and on an error; only the final
    // status tells them apart. A stream that breaks after its third response therefore still
    // counts as failed.
    return reader->Finish().ok() && n == 3;
  };

  // The channel connects lazily, so the first of these calls also pays for setting up the
  // connection.
  for (int i = 0; i < 300; ++i) {
    if (!through_client() || !through_stub()) {
      state.SkipWithError("a warm-up call failed");
      return;
    }
  }
  constexpr int kPerIteration = 50;
  double client_s = 0;
  double bare_s = 0;
  std::int64_t calls = 0;
  bool client_first = true;
  // Times a batch of 50 calls with one pair of clock readings, which keeps the clock's own cost
  // out of the per-call figure. The first failed call ends the batch and leaves the total as it
  // was.
  auto timed = [&](auto& call, double& total) {
    const auto since = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerIteration; ++i) {
      if (!call()) {
        return false;
      }
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    return true;
  };
  for (auto _ : state) {
    // The second side runs only if the first succeeded.
    const bool ok = client_first ? timed(through_client, client_s) && timed(through_stub, bare_s)
                                 : timed(through_stub, bare_s) && timed(through_client, client_s);
    if (!ok) {
      state.SkipWithError("a call failed");
      break;
    }
    client_first = !client_first;
    // Counts the calls of one side, not of both: ten iterations give 500 here, though 1000 calls
    // were made.
    calls += kPerIteration;
  }
  server->Shutdown();
  if (calls > 0) {
    // Seconds per call turned into microseconds: 0.05 s over 500 calls gives 100.
    state.counters["client_call_us"] = client_s / static_cast<double>(calls) * 1e6;
    state.counters["bare_stub_call_us"] = bare_s / static_cast<double>(calls) * 1e6;
    // Both totals cover the same number of calls, so their quotient is also the ratio per call; 1
    // would mean the client costs nothing over the stub.
    state.counters["client_overhead_ratio"] = bare_s > 0 ? client_s / bare_s : 0;
  }
}
// The time reported per iteration spans 100 calls, 50 from each side, so the per-call figures are
// in the counters. Wall time is used because a call also waits on work done by gRPC's and the
// server's threads, which the main thread's CPU time would miss.
BENCHMARK(BM_PluginHandleCall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace tarvo::bench
