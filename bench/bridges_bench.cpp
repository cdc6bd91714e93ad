// Two bridges beside their bare forms.
//
// "makeRequest" of the "http" kind: one GET called through the agent's
// service path (the registry's callables, as the inward service router calls
// them) into the kind, which makes a client of its own for the call, beside
// the same GET through a fresh http::Client per call (the kind's no-reuse
// rule, in both), against the same loopback server, in one run,
// alternately. The counters give both means and
// make_request_to_bare_client_ratio. Both sides pay a new connection per
// call, so the ratio shows what the service path, the payload decoding and
// the progress helper add to one loopback exchange.
//
// The ROS tf preset of the "conversion" kind: 10,000 tf messages of 20
// transforms each delivered to the rule as the inward router would, every
// frame subscribed, into a counting outward router, beside a bare loop that
// parses the same JSON and builds the same 20 records with nlohmann. The
// counters give both means per message and ros_tf_conversion_to_bare_ratio.
// The kind's side also writes each record's JSON payload (which the router
// reads back as the sender would), looks up each frame's definition and
// subscribers and makes one telemetry message per frame: that is the ratio's
// share beyond the parsing both sides do.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/encoding_router.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/conversion/component.h"
#include "internal/flow/types/records.h"
#include "internal/shared/embedded-types/init.h"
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

constexpr int kTfMessages = 10000;
constexpr int kTfTransforms = 20;

// One tf message of kTfTransforms frames, "link0" to "link19", each the
// child of the one before.
std::string TfMessage() {
  nlohmann::json transforms = nlohmann::json::array();
  for (int i = 0; i < kTfTransforms; ++i) {
    transforms.push_back(
        {{"header", {{"seq", i}, {"stamp", {{"sec", 1700000000 + i}, {"nsec", 250000000}}},
                     {"frame_id", i == 0 ? std::string("odom") : "link" + std::to_string(i - 1)}}},
         {"child_frame_id", "link" + std::to_string(i)},
         {"transform", {{"translation", {{"x", 0.1 * i}, {"y", -0.2 * i}, {"z", 0.05}}},
                        {"rotation", {{"x", 0.0}, {"y", 0.0}, {"z", 0.3826834}, {"w", 0.9238795}}}}}});
  }
  return nlohmann::json{{"transforms", transforms}}.dump();
}

// The records of one message as a plain reader builds them.
int BareTf(const std::string& text, const std::string& prefix) {
  const auto message = nlohmann::json::parse(text);
  int built = 0;
  for (const auto& t : message.at("transforms")) {
    tarvo::flow::types::TransformResponseMessage r;
    const auto& header = t.at("header");
    r.ID = prefix + t.at("child_frame_id").get<std::string>();
    const auto parent = header.at("frame_id").get<std::string>();
    r.Parent = parent.empty() ? parent : prefix + parent;
    const auto& stamp = header.at("stamp");
    r.Timestamp = stamp.at("sec").get<std::int64_t>() * 1000000000 + stamp.at("nsec").get<std::int64_t>();
    const auto& tr = t.at("transform");
    const auto& q = tr.at("rotation");
    r.Rotation = std::make_shared<const tarvo::transform::Quaternion>(tarvo::transform::Quaternion{
        q.at("x").get<double>(), q.at("y").get<double>(), q.at("z").get<double>(), q.at("w").get<double>()});
    const auto& v = tr.at("translation");
    r.Translation = std::make_shared<const tarvo::transform::Vector3>(
        tarvo::transform::Vector3{v.at("x").get<double>(), v.at("y").get<double>(), v.at("z").get<double>()});
    benchmark::DoNotOptimize(r);
    ++built;
  }
  return built;
}

void BM_RosTfConversionVsBare(benchmark::State& state) {
  namespace conversion = tarvo::kinds::conversion;
  auto [ctx, cancel, router] = tarvo::bench::NewComponentBenchContext("conversion");
  auto component = std::make_shared<conversion::C>();
  component->SetLog(tarvo::logging::Nop());
  tarvo::core::Mutex mu;
  tarvo::types::TelemetryCallback deliver;
  component->SetSubscribeFunction([&](const tarvo::Context&, const std::string&, const tarvo::types::TarvoURI&,
                                      tarvo::types::TelemetryCallback cb) -> tarvo::Status {
    const tarvo::core::MutexLock lock(mu);
    deliver = std::move(cb);
    return tarvo::Ok();
  });
  tarvo::types::v1::ComponentConfig config;
  config.ID = conversion::kKind;
  config.Settings = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"name", "bench"}, {"rules", {{"tf", {{"preset", "ros_tf_transforms"}, {"prefix", "r1/"}}}}}});
  if (!component->SetConfig(config)) {
    state.SkipWithError("settings refused");
    return;
  }
  tarvo::embedded_types::InitEmbeddedTypes(*component, ctx);
  if (!component->Start(ctx) || !deliver) {
    state.SkipWithError("start failed");
    return;
  }
  const std::string text = TfMessage();
  const auto message = [&] {
    return tarvo::types::NewTelemetryMessage(tarvo::types::NewEncodedPayload(text, tarvo::types::JSONPayloadCodec),
                                             {{"ros.type", "tf2_msgs/TFMessage"}});
  };
  // The first message defines the frames; then one subscriber on each.
  deliver(message());
  for (int i = 0; i < kTfTransforms; ++i) {
    if (!component->Subscribe("r1/link" + std::to_string(i))) {
      state.SkipWithError("a frame was not defined");
      return;
    }
  }
  double kind_s = 0;
  double bare_s = 0;
  std::int64_t messages = 0;
  for (auto _ : state) {
    const std::int64_t before = router->routed.load();
    auto t0 = Clock::now();
    for (int i = 0; i < kTfMessages; ++i) {
      deliver(message());
    }
    auto t1 = Clock::now();
    std::int64_t built = 0;
    for (int i = 0; i < kTfMessages; ++i) {
      built += BareTf(text, "r1/");
    }
    auto t2 = Clock::now();
    if (router->routed.load() - before != std::int64_t{kTfMessages} * kTfTransforms ||
        built != std::int64_t{kTfMessages} * kTfTransforms) {
      state.SkipWithError("a transform was lost");
      break;
    }
    kind_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    messages += kTfMessages;
  }
  (void)component->Stop();
  tarvo::embedded_types::StopEmbeddedTypes(*component);
  cancel();
  if (messages > 0 && bare_s > 0) {
    state.counters["conversion_us_per_message"] = kind_s * 1e6 / static_cast<double>(messages);
    state.counters["bare_us_per_message"] = bare_s * 1e6 / static_cast<double>(messages);
    state.counters["ros_tf_conversion_to_bare_ratio"] = kind_s / bare_s;
  }
}
BENCHMARK(BM_RosTfConversionVsBare)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
