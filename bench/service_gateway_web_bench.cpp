// The service gateway component: CallService over its gRPC-Web endpoint
// (the project's HTTP client on one keep-alive connection) beside
// CallServices over gRPC, to the same C++ receiver, one request and one
// result per call, in the same run.
//   web_calls_per_s, grpc_calls_per_s, web_to_grpc_call_ratio (web time / gRPC time).

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/components/int/service-gateway/component.h"
#include "protoshelf/placemat/v1/placemat.grpc.pb.h"
#include "testing/gateway/web_client.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;
namespace pb = ::placemat::v1;

constexpr int kCalls = 2000;

// The path names the same three values under which the receiver registers, which is how the
// gateway can find it. i only makes the id: the web leg uses c0 to c1999 and the gRPC leg c2000 to
// c3999, so no id occurs twice.
pb::ServiceRequest Request(int i) {
  pb::ServiceRequest request;
  request.mutable_uid()->set_hash("c" + std::to_string(i));
  auto* path = request.mutable_header()->mutable_source()->mutable_path();
  path->set_project("p1");
  path->set_callsign("rover");
  path->set_subsystem("main");
  request.set_payload(std::string(64, 'x'));
  return request;
}

// Must run before the call is started, because gRPC sends the client's metadata when the call
// opens.
void Identify(grpc::ClientContext& call, const std::string& callsign) {
  call.AddMetadata("r-p", "p1");
  call.AddMetadata("r-cs", callsign);
  call.AddMetadata("r-s", "main");
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ServiceGatewayWebBesideGrpc(benchmark::State& state) {
  kinds::service_gateway::C gw(logging::Nop());
  types::v1::ComponentConfig config;
  config.ID = kinds::service_gateway::kKind;
  config.Settings = std::make_shared<const nlohmann::json>(nlohmann::json{{"address", "127.0.0.1:0"},
                                                                          {"webAddress", "127.0.0.1:0"},
                                                                          {"webGateway", true},
                                                                          {"authAddress", "http://127.0.0.1:1/"},
                                                                          {"authenticate", false}});
  // Both endpoints ask for port 0, so GrpcPort and WebPort are read only after a successful Start.
  if (!gw.SetConfig(config) || !gw.Start(Context::Background()) || gw.State() != types::v1::ComponentStarted) {
    state.SkipWithError("the gateway did not start");
    return;
  }
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(gw.GrpcPort()), grpc::InsecureChannelCredentials());
  grpc::ClientContext rx;
  Identify(rx, "rover");
  auto receiver = pb::ServiceReceiver::NewStub(channel)->RegisterReceiver(&rx);
  // Answers each request with a single successful result under the same uid. This thread alone
  // reads and writes the stream; a failed Read or Write ends it.
  std::thread serving([&] {
    pb::RequestChannelMessage request;
    while (receiver->Read(&request)) {
      for (const auto& r : request.requests().requests()) {
        pb::ResponseChannelMessage answer;
        auto* result = answer.mutable_responses()->add_responses();
        *result->mutable_uid() = r.uid();
        result->mutable_result()->set_status(pb::COMPLETE_SUCCESS);
        if (!receiver->Write(answer)) {
          return;
        }
      }
    }
  });
  // Opening the stream does not mean the gateway has recorded it yet. Polls up to 2000 times, a
  // millisecond or more apart, so that the first timed call finds its receiver.
  for (int i = 0; i < 2000 && gw.tables()->FindReceiver("p1", "rover", "main").record == nullptr; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  const std::vector<std::pair<std::string, std::string>> headers = {{"r-p", "p1"}, {"r-cs", "ops"}, {"r-s", "ui"}};
  testing::gateway::WebClient web(gw.WebPort());
  auto callers = pb::ServiceCaller::NewStub(channel);
  double web_s = 0;
  double grpc_s = 0;
  bool failed = false;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls && !failed; ++i) {
      auto answer = web.Call("/placemat.v1.WebServiceCaller/CallService", {Request(i).SerializeAsString()}, headers);
      // Requires a zero gRPC status and exactly two messages. The first failure stops this loop
      // and keeps the gRPC loop from starting, but the cleanup below still runs.
      failed = !answer || answer->grpc_status != 0 || answer->messages.size() != 2;
    }
    // Assigned, not added up: the figures are those of one pass, which fits the single iteration
    // set at registration.
    web_s = SecondsSince(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls && !failed; ++i) {
      grpc::ClientContext call;
      Identify(call, "ops");
      // A new stream for every call, opened and finished inside the timed loop, to match the web
      // side's one request per call.
      auto stream = callers->CallServices(&call);
      pb::RequestChannelMessage message;
      *message.mutable_requests()->add_requests() = Request(kCalls + i);
      failed = !stream->Write(message);
      bool resulted = false;
      pb::ResponseChannelMessage answer;
      // Messages without a result are skipped; a stream that ends before a result counts as a
      // failure.
      while (!failed && !resulted && stream->Read(&answer)) {
        for (const auto& r : answer.responses().responses()) {
          resulted = resulted || r.has_result();
        }
      }
      failed = failed || !resulted;
      stream->WritesDone();
      (void)stream->Finish();
    }
    grpc_s = SecondsSince(start);
  }
  // Cancelling makes the pending Read fail, which lets the thread end. It must be joined before
  // Finish and before rx and receiver go out of scope.
  rx.TryCancel();
  serving.join();
  (void)receiver->Finish();
  (void)gw.Stop();
  // Tested only after the cleanup, so a failed run also joins its thread and stops the gateway.
  if (failed || web_s <= 0 || grpc_s <= 0) {
    state.SkipWithError("a call was not answered");
    return;
  }
  state.counters["web_calls_per_s"] = kCalls / web_s;
  state.counters["grpc_calls_per_s"] = kCalls / grpc_s;
  // A ratio of times, so above 1 means the web path is slower: 1 s against 0.5 s gives 2, at 2000
  // and 4000 calls per second.
  state.counters["web_to_grpc_call_ratio"] = web_s / grpc_s;
}

}  // namespace

BENCHMARK(BM_ServiceGatewayWebBesideGrpc)->Iterations(1)->Unit(benchmark::kMillisecond);
