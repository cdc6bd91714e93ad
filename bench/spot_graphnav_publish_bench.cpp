// One publishing tick of the map's topics ("graphnav/graph",
// "graphnav/graphGeojson", "graphnav/waypoints") on a stored map of 2,000
// anchored waypoints joined in a chain, every topic subscribed and every
// value encoded as a sender would encode it, beside the Spot JSON encoding
// of the same graph alone, in one run. The counters give both times per
// tick and their ratio: the GeoJSON conversion (which rebuilds the feature
// indexes under the store's write lock) and its encoding are the overhead.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/spot/client/graphnav/graphnav_impl.h"
#include "internal/spot/common/spot_json.h"

namespace {

namespace gn = bosdyn::api::graph_nav;

constexpr int kWaypoints = 2000;

// Subscribed to everything; encodes each value and counts the bytes.
class EncodingSourcer final : public tarvo::spot::SpotSourcer {
 public:
  bool IsSubscribed(std::initializer_list<std::string_view>) override { return true; }
  void SendValueMessage(std::string_view, std::shared_ptr<const google::protobuf::Message> value,
                        const std::map<std::string, std::string>&) override {
    if (value) {
      if (auto text = tarvo::spot::MarshalJSON(*value); text) {
        bytes += text->size();
      }
    }
  }
  void SendPlainValue(std::string_view, const nlohmann::json& value) override { bytes += value.dump().size(); }
  void SendTelemetryMessage(const std::string&, const tarvo::types::TelemetryMessagePtr& message) override {
    if (auto encoded = message->Payload()->Bytes(tarvo::types::JSONPayloadCodec); encoded) {
      bytes += encoded->size();
    }
  }
  std::size_t bytes = 0;
};

gn::Graph Chain() {
  gn::Graph graph;
  for (int i = 0; i < kWaypoints; ++i) {
    auto* w = graph.add_waypoints();
    w->set_id(fmt::format("waypoint-{:04}", i));
    w->set_snapshot_id(fmt::format("snapshot-{:04}", i));
    w->mutable_annotations()->set_name(fmt::format("wp {}", i));
    w->mutable_waypoint_tform_ko()->mutable_position()->set_x(i);
    w->mutable_waypoint_tform_ko()->mutable_rotation()->set_w(1);
    auto* anchor = graph.mutable_anchoring()->add_anchors();
    anchor->set_id(w->id());
    anchor->mutable_seed_tform_waypoint()->mutable_position()->set_x(i * 0.5);
    anchor->mutable_seed_tform_waypoint()->mutable_position()->set_y(i * 0.25);
    anchor->mutable_seed_tform_waypoint()->mutable_rotation()->set_w(1);
    if (i > 0) {
      auto* e = graph.add_edges();
      e->mutable_id()->set_from_waypoint(fmt::format("waypoint-{:04}", i - 1));
      e->mutable_id()->set_to_waypoint(w->id());
      e->set_snapshot_id(fmt::format("edge-{:04}", i));
    }
  }
  return graph;
}

void BM_GraphNavGraphTopicsTickBesideSpotJSON(benchmark::State& state) {
  auto sourcer = std::make_shared<EncodingSourcer>();
  auto client = std::make_unique<tarvo::spot::DefaultGraphNavClient>(
      "bench", nullptr, nullptr, nullptr, nullptr, tarvo::spot::DialFunc{}, sourcer, 0, tarvo::spot::SoftwareVersionFunc{},
      tarvo::logging::Nop());
  tarvo::spot::FullGraph full;
  full.Graph = std::make_shared<gn::Graph>(Chain());
  if (auto stored = client->StoreGraph(full); !stored) {
    state.SkipWithError(stored.error().what().c_str());
    return;
  }
  double tick_seconds = 0;
  double bare_seconds = 0;
  std::size_t bare_bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    client->PublishGraphTelemetry();
    sourcer->SendPlainValue(tarvo::spot::kWaypointsTopic, client->GetNumWaypoints());
    tick_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    start = std::chrono::steady_clock::now();
    auto text = tarvo::spot::MarshalJSON(*full.Graph);
    bare_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bare_bytes += text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tick_ms"] = tick_seconds / n * 1e3;
  state.counters["spot_json_ms"] = bare_seconds / n * 1e3;
  state.counters["tick_to_spot_json_time_ratio"] = bare_seconds > 0 ? tick_seconds / bare_seconds : 0;
  state.counters["tick_bytes"] = static_cast<double>(sourcer->bytes) / n;
  state.counters["spot_json_bytes"] = static_cast<double>(bare_bytes) / n;
}
BENCHMARK(BM_GraphNavGraphTopicsTickBesideSpotJSON)->Unit(benchmark::kMillisecond);

}  // namespace
