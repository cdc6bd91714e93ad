// The OpenAPI device component against one loopback device server, in one
// run: per-operation service calls "apis/<api>/status/get" through the
// inward service router (the operation's address and credentials, request
// execution, the response record's JSON) beside the same GET through a bare
// http::Helper (api_call_to_bare_get_ratio); and server-sent events a
// second through a poller into a counting telemetry router beside
// http::HandleSSE reading the same stream into a counter
// (sse_poller_to_bare_reader_ratio). Both sides of each pair share the
// server, so the ratios show what the component adds. What limits them:
// each call's round trip to the loopback server (one thread per connection
// in cpp-httplib) bounds both call rates, so the call ratio shows only what
// routing, the address and the response record add on top; the poller pays
// per event for a response record, a telemetry message and the sourcer's
// subscriber check, which the bare reader does not, and both read the same
// 64 KiB-line reader.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/task.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/http-v2/component.h"
#include "internal/components/int/service-router-in/router.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/http/helper.h"
#include "internal/shared/http/stream.h"
#include "internal/shared/http/test_server.h"

namespace tarvo {
namespace {

using nlohmann::json;

constexpr int kCalls = 200;
constexpr int kEvents = 20000;

// Counts the messages the component hands on.
class CountingRouter final : public types::OutwardTelemetryRouter {
 public:
  void OutwardRouter() override {}
  void RouteMessage(types::TelemetryMessagePtr) override { ++count; }
  std::atomic<int> count{0};
};

std::string Events() {
  std::string body;
  for (int i = 0; i < kEvents; ++i) {
    body += fmt::format("data: {{\"n\":{}}}\n\n", i);
  }
  return body;
}

// The agent's side: a registry, the inward service router and the component
// "dev" with one API on the device server.
class Agent {
 public:
  explicit Agent(const std::string& device) {
    auto [base, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    auto log = std::make_shared<logging::Logger>(logging::Nop());
    ctx_ = registry::ContextWithRegistry(base, log);
    registry::Register(ctx_, log);
    registry::Register(ctx_, std::shared_ptr<types::TarvoURIBuilder>(
                                 types::NewTarvoURIBuilder({.Project = "p-bench", .Callsign = "rover"})));
    registry::Register(ctx_, std::shared_ptr<types::OutwardTelemetryRouter>(router_));
    (void)inward_->SetConfig({});
    (void)inward_->Start(ctx_);
    registry::Register(ctx_, std::shared_ptr<types::InwardServiceRouter>(inward_));
    component_ctx_ = dependency::Inherit(ctx_);
    registry::Register(component_ctx_, types::NewComponentName("http-v2", "dev"));
    registry::Register(component_ctx_, log);
    const json ok = {{"200", {{"description", "ok"}}}};
    const json doc = {{"openapi", "3.0.3"},
                      {"info", {{"title", "bench"}, {"version", "1"}}},
                      {"servers", {{{"url", device}}}},
                      {"paths", {{"/status", {{"get", {{"responses", ok}}}}}, {"/sse", {{"get", {{"responses", ok}}}}}}}};
    auto config = std::make_shared<types::ComponentConfig>();
    config->ID = "http-v2";
    config->Settings = std::make_shared<const json>(json{{"name", "dev"}, {"apis", {{"b", {{"spec", doc}}}}}});
    registry::Register(component_ctx_, config);
    embedded_types::InitEmbeddedTypes(*component_, component_ctx_);
    run_ = std::make_unique<Task>(component_ctx_, [this](const Context& c) { (void)component_->Run(c); });
    while (component_->GetSourceDefinition("apis/b/status") == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    registry::Register(component_ctx_, std::shared_ptr<types::Callable>(component_));
  }
  ~Agent() {
    cancel_();
    run_->stop();
    embedded_types::StopEmbeddedTypes(*component_);
    (void)inward_->Stop();
  }

  bool Call(int n) {
    types::TarvoURI endpoint;
    endpoint.Path = {.Project = "p-bench", .Callsign = "rover", .Component = "dev", .Topic = "apis/b/status/get"};
    auto request = std::make_shared<types::DefaultCallableRequest>(
        // An empty text body: a GET without one (the device server takes
        // no body on a GET).
        std::make_shared<types::TarvoURI>(std::move(endpoint)), R"({"body":""})", fmt::format("tx-{}", n),
        std::map<std::string, std::string>{}, time::Now());
    auto answers = inward_->RouteInward(ctx_, request);
    if (!answers) {
      last_ = answers.error().what();
      return false;
    }
    bool ok = false;
    while (auto answer = (*answers)->receive(ctx_)) {
      ok = answer->Status == types::CallableStatusSuccess;
      last_ = answer->Msg;
    }
    return ok;
  }

  kinds::http_v2::C& component() { return *component_; }
  // The last call's failure.
  const std::string& last() const { return last_; }
  CountingRouter& router() { return *router_; }

 private:
  using C = kinds::http_v2::C;
  CancelFunc cancel_;
  Context ctx_;
  Context component_ctx_;
  std::shared_ptr<CountingRouter> router_ = std::make_shared<CountingRouter>();
  std::shared_ptr<kinds::service_router_in::Router> inward_ = std::make_shared<kinds::service_router_in::Router>();
  // The API has no credentials: the store is not consulted.
  std::shared_ptr<C> component_ = std::make_shared<C>(
      Context::Background(), [](const std::string&, std::vector<config::helpers::CredentialsOption>) {
        return config::helpers::CredentialsRead{nullptr, Fail(Error("no credential store"))};
      });
  std::unique_ptr<Task> run_;
  std::string last_;
};

double SecondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_HttpV2ApiCallsAndSsePollerBesideBare(benchmark::State& state) {
  http::testing::TestServer device;
  // Without it the server's small answers wait for the client's delayed
  // acknowledgement, and both sides would measure that wait.
  device.server().set_tcp_nodelay(true);
  const std::string events = Events();
  device.server().Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true,"battery":97})", "application/json");
  });
  device.server().Get("/sse", [&events](const httplib::Request&, httplib::Response& res) {
    res.set_content(events, "text/event-stream");
  });
  device.Start();
  const std::string base = device.url("");
  Agent agent(base);
  auto bare = http::NewHelper(logging::Nop(), http::ForInternalTrafficOnly());
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      if (!agent.Call(i)) {
        state.SkipWithError(("a service call failed: " + agent.last()).c_str());
        return;
      }
    }
    const double api_s = SecondsSince(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      std::string body;
      auto st = bare->Get(Context::Background(), base + "/status", [&body](http::Response& r) -> Status {
        auto read = http::ReadAll(*r.Body);
        body = read ? *read : "";
        return Ok();
      }, {http::WithRetries(0)});
      if (!st || body.empty()) {
        state.SkipWithError("a bare GET failed");
        return;
      }
    }
    const double bare_get_s = SecondsSince(start);

    // The poller's first request comes a second after the subscription:
    // the time counts from its first event to its last.
    agent.router().count = 0;
    if (!agent.component().Subscribe("apis/b/sse")) {
      state.SkipWithError("the subscription was refused");
      return;
    }
    while (agent.router().count == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    start = std::chrono::steady_clock::now();
    while (agent.router().count < kEvents) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double poller_s = SecondsSince(start);
    agent.component().Unsubscribe("apis/b/sse");
    int read = 0;
    start = std::chrono::steady_clock::now();
    (void)bare->Get(Context::Background(), base + "/sse", [&](http::Response& r) -> Status {
      return http::HandleSSE(Context::Background(), logging::Nop(), &r,
                             [&read](const std::string&, const std::string&, const std::string&) -> Status {
                               ++read;
                               return Ok();
                             });
    });
    const double reader_s = SecondsSince(start);
    if (read != kEvents) {
      state.SkipWithError("the bare reader missed events");
      return;
    }
    state.counters["api_calls_per_s"] = kCalls / api_s;
    state.counters["bare_gets_per_s"] = kCalls / bare_get_s;
    state.counters["api_call_to_bare_get_ratio"] = api_s / bare_get_s;
    state.counters["sse_poller_events_per_s"] = (kEvents - 1) / poller_s;
    state.counters["bare_reader_events_per_s"] = kEvents / reader_s;
    state.counters["sse_poller_to_bare_reader_ratio"] = (poller_s / (kEvents - 1)) / (reader_s / kEvents);
  }
}

BENCHMARK(BM_HttpV2ApiCallsAndSsePollerBesideBare)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tarvo
