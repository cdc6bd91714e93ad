// Loading a static map into a dynamic map: Insert of a 20,000-node map whose
// nodes refer to 200 asset files (read from its graph, the assets copied into
// the map's directory, the content replaced in one transaction); beside it,
// as the baseline, UnmarshalJSON of the same map file into a bare graph plus
// a plain copy of the same asset files. The map and its directory are
// emptied (untimed) before each side, both sides are warmed up untimed and
// they take turns at going first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/graph/map.h"
#include "corelib/strings/strings.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "internal/maps/resources/static_map.h"
#include "testing/support/temp_dir.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr int kNodes = 20000;
constexpr int kAssets = 200;
constexpr std::size_t kAssetBytes = 16 * 1024;
constexpr int kRounds = 6;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The asset bytes of index i, and the map file: waypoints in a chain, every
// hundredth referring to one asset.
std::string AssetBytes(int i) { return std::string(kAssetBytes, static_cast<char>('a' + i % 26)) + std::to_string(i); }

std::string MapFile() {
  auto m = graph::NewMap();
  (void)m->ReadWrite(Context::Background(), [](const Context&, graph::MapAccessor w) -> Status {
    for (int i = 0; i < kNodes; ++i) {
      graph::ExternalDataMap refs;
      if (i % (kNodes / kAssets) == 0) {
        refs["blob"] = graph::NewExternalData("x", strings::Md5Hex(AssetBytes(i / (kNodes / kAssets))), "");
      }
      (void)w.AddNewNode(fmt::format("waypoint-{}", i), "place", {{"x", i * 0.5}, {"name", fmt::format("wp {}", i)}},
                         refs, {});
      if (i > 0) {
        (void)w.AddNewEdge(fmt::format("waypoint-{}", i - 1), fmt::format("waypoint-{}", i), "link", {}, {}, {});
      }
    }
    w.SetMapInfo({{"timestamp", "1700000000000000000"}, {"validateAssets", true}});
    return Ok();
  });
  auto text = m->MarshalJSON();
  return text ? *text : std::string();
}

void Empty(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    fs::remove_all(e.path(), ec);
  }
}

void BM_MapInsertBesideUnmarshalAndCopy(benchmark::State& state) {
  testing::TempDir root;
  const std::string assets = root / "assets";
  const std::string plain = root / "plain";
  fs::create_directories(assets);
  fs::create_directories(plain);
  for (int i = 0; i < kAssets; ++i) {
    testing::WriteFile(assets + "/" + strings::Md5Hex(AssetBytes(i)), AssetBytes(i));
  }
  const std::string file = MapFile();
  auto staticMap = maps::resources::CreateStaticMapGraph();
  if (!staticMap->UnmarshalJSON(file)) {
    state.SkipWithError("the map file does not read back");
    return;
  }
  auto deps = std::make_shared<maps::ComponentDependencies>();
  auto made = maps::dynamicmap::NewDefaultDynamicMap("lab", deps, nlohmann::json::object(), root / "dynamic/lab",
                                                     logging::Nop());
  if (!made) {
    state.SkipWithError(made.error().what().c_str());
    return;
  }
  auto map = *made;

  const auto insert = [&] {
    return staticMap
        ->Read(Context::Background(),
               [&](const Context& c, graph::MapReadAccessor view) { return map->Insert(c, view); })
        .has_value();
  };
  const auto bare = [&] {
    auto g = graph::NewMap();
    if (!g->UnmarshalJSON(file)) {
      return false;
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(assets)) {
      fs::copy_file(e.path(), fs::path(plain) / e.path().filename(), ec);
      if (ec) {
        return false;
      }
    }
    return true;
  };
  const auto timed = [&](const auto& side, double& ms) {
    (void)map->Map()->ReadWrite(Context::Background(), [](const Context&, graph::MapAccessor m) {
      m.Clear();
      return Ok();
    });
    Empty(map->Directory());
    Empty(plain);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = side();
    ms += Since(start) / kRounds;
    return ok;
  };
  double insertMs = 0, bareMs = 0;
  for (auto _ : state) {
    double warm = 0;
    if (!timed(insert, warm) || !timed(bare, warm)) {
      state.SkipWithError("a side failed");
      break;
    }
    for (int round = 0; round < kRounds; ++round) {
      const bool ok = round % 2 == 0 ? timed(insert, insertMs) && timed(bare, bareMs)
                                     : timed(bare, bareMs) && timed(insert, insertMs);
      if (!ok) {
        state.SkipWithError("a side failed");
        break;
      }
    }
  }
  state.counters["insert_ms"] = insertMs;
  state.counters["unmarshal_copy_ms"] = bareMs;
  state.counters["insert_ratio"] = bareMs > 0 ? insertMs / bareMs : 0;
}
BENCHMARK(BM_MapInsertBesideUnmarshalAndCopy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
