// One "wan" poll of the router kind: the two reads through the REST client
// (its token, deadline and 1 MiB bound), the decoding, the join and sort of
// 8 uplinks with 8 interface records, and the record's message encoded as
// the telemetry layer sends it, beside the same two GETs sent by the HTTP
// client alone, against the same HTTPS router double, in one run,
// alternately. The counters give both means and wan_poll_to_bare_gets_ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench/beside_bare.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "internal/teltonika/rest/client.h"
#include "internal/teltonika/topics.h"
#include "internal/shared/http/client.h"
#include "testing/teltonika/router_double.h"

namespace {

namespace teltonika = tarvo::teltonika;
using tarvo::testing::RouterDouble;

class Login final : public teltonika::credentialsProvider {
 public:
  std::string ID() const override { return "admin"; }
  std::string Key() const override { return "bench"; }
};

void BM_WanPollVsBareGets(benchmark::State& state) {
  auto router = RouterDouble::Start();
  if (!router) {
    state.SkipWithError(router.error().what().c_str());
    return;
  }
  nlohmann::json failover = nlohmann::json::object();
  nlohmann::json interfaces = nlohmann::json::array();
  for (int i = 0; i < 8; ++i) {
    const std::string id = fmt::format("wan{}", i);
    failover[id] = {{"enabled", true}, {"up", true}, {"score", 100}, {"online", 1}, {"uptime", 3600},
                    {"status", i == 3 ? "online" : "offline"}, {"running", true}};
    interfaces.push_back({{"interface", id}, {"name", "Uplink " + id}, {"network_type", "mobile"},
                          {"area_type", "wan"}, {"metric", 8 - i}, {"up", true}, {"gwaddr", "10.0.0.1"},
                          {"rx_bytes", 123456789}, {"tx_bytes", 98765432},
                          {"ipv4-address", {{{"address", fmt::format("10.0.{}.2", i)}, {"mask", 24}}}}});
  }
  (*router)->SetData("/api/failover/status", failover.dump());
  (*router)->SetData("/api/interfaces/status", interfaces.dump());

  const tarvo::Context ctx = tarvo::Context::Background();
  teltonika::restClient client((*router)->address(), std::make_shared<Login>(), tarvo::logging::Nop(),
                               {.rootCAsPEM = (*router)->caPEM(), .certificateSHA256 = ""});
  if (auto ok = client.login(ctx); !ok) {
    state.SkipWithError(ok.error().what().c_str());
    return;
  }
  tarvo::http::ClientSettings settings;
  settings.MaxIdleConnections = 1;
  settings.IdleConnectionTimeout = std::chrono::seconds(5);
  settings.TLS.RootCAsPEM = (*router)->caPEM();
  tarvo::http::Client bare(settings);
  const std::string base = "https://" + (*router)->address();
  const std::string bearer = "Bearer " + client.getToken();

  bool failed = false;
  auto through_component = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto wan = teltonika::fetchWan(ctx, client);
    std::size_t size = 0;
    if (wan) {
      auto message = tarvo::types::NewTelemetryMessage(
          tarvo::types::NewValuePayload(tarvo::types::PayloadValue(teltonika::toJSON(*wan))));
      auto bytes = message->Payload()->Bytes(tarvo::types::JSONPayloadCodec);
      size = bytes ? bytes->size() : 0;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    failed = failed || size == 0;
    benchmark::DoNotOptimize(size);
    return std::chrono::duration<double, std::micro>(took).count();
  };
  auto bare_get = [&](const std::string& path) {
    auto request = tarvo::http::NewRequest("GET", base + path, nullptr);
    if (!request) {
      return std::size_t{0};
    }
    request->Headers.Set("Authorization", bearer);
    auto response = bare.Do(ctx, *request);
    if (!response || response->StatusCode != 200) {
      return std::size_t{0};
    }
    auto body = tarvo::http::ReadAll(*response->Body);
    return body ? body->size() : 0;
  };
  auto through_bare = [&] {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t size = bare_get("/api/failover/status") + bare_get("/api/interfaces/status");
    const auto took = std::chrono::steady_clock::now() - start;
    failed = failed || size == 0;
    return std::chrono::duration<double, std::micro>(took).count();
  };
  // Both connections up before timing.
  through_component();
  through_bare();

  const auto sums = tarvo::bench::SumBesideBare(state, through_component, through_bare);
  if (failed) {
    state.SkipWithError("a wan poll or a bare GET failed");
    return;
  }
  tarvo::bench::ReportMeansBesideBare(state, sums, "wan_poll_us", "bare_gets_us", "wan_poll_to_bare_gets_ratio");
}
BENCHMARK(BM_WanPollVsBareGets)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
