// "makeRequest" of the "http" kind: one GET called through the agent's
// service path (the registry's callables, as the inward service router calls
// them) into the kind, which makes a client of its own for the call, beside
// the same GET through a fresh http::Client per call (the kind's no-reuse
// rule, in both), against the same loopback server, in one run,
// alternately. The counters give both means and
// make_request_to_bare_client_ratio. Both sides pay a new connection per
// call, so the ratio shows what the service path, the payload decoding and
// the progress helper add to one loopback exchange.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "internal/shared/http/client.h"
#include "internal/shared/http/test_server.h"
#include "testing/agent_harness.h"

namespace {

using tarvo::testing::AgentHarness;
using Clock = std::chrono::steady_clock;

void BM_MakeRequestVsBareClient(benchmark::State& state) {
  tarvo::http::testing::TestServer device;
  device.server().Get("/v", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"v":1})", "application/json");
  });
  device.Start();
  auto started = AgentHarness::Start();
  if (!started) {
    state.SkipWithError(started.error().what().c_str());
    return;
  }
  auto agent = std::move(*started);
  const nlohmann::json components = {{{"id", "http"}, {"enabled", true}, {"settings", {{"name", "web"}}}}};
  if (!agent->PushSettings(components).has_value() || !agent->WaitForState("http:web", "running")) {
    state.SkipWithError("the http component did not start");
    return;
  }
  const std::string url = device.url("/v");
  const std::string payload = nlohmann::json{{"address", url}}.dump();
  const tarvo::Context ctx = tarvo::Context::Background();
  double kind_ns = 0;
  double bare_ns = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto responses = agent->Call("web", "makeRequest", payload);
    const auto t1 = Clock::now();
    if (!responses || responses->empty() || responses->back().Payload != R"({"v":1})") {
      state.SkipWithError("makeRequest failed");
      return;
    }
    tarvo::http::Client client(tarvo::http::ClientSettings{});
    auto request = tarvo::http::NewRequest("GET", url, nullptr);
    auto response = client.Do(ctx, *request);
    auto body = response ? tarvo::http::ReadAll(*response->Body) : tarvo::Result<std::string>(std::string());
    const auto t2 = Clock::now();
    if (!body || *body != R"({"v":1})") {
      state.SkipWithError("the bare GET failed");
      return;
    }
    kind_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++n;
  }
  if (n > 0) {
    state.counters["make_request_ns"] = kind_ns / static_cast<double>(n);
    state.counters["bare_client_ns"] = bare_ns / static_cast<double>(n);
    state.counters["make_request_to_bare_client_ratio"] = kind_ns / bare_ns;
  }
}
BENCHMARK(BM_MakeRequestVsBareClient)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
