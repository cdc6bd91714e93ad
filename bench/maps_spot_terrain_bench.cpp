// The Spot adapter's map work beside plain baselines:
//  - a 512 × 512 run-length terrain grid (runs of 7 cells, every 16th cell
//    masked out) decoded and coloured into points, beside a plain loop that
//    expands the same runs into a vector without colouring
//    (terrain_decode_ratio);
//  - the extraction of the Spot part of a map of 2,000 waypoints (mirrored
//    content with a tiler per waypoint and other content beside it) beside
//    MarshalJSON of the same map (extract_ratio).
// Both sides are warmed up untimed and take turns at going first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/local_grid.pb.h"
#include "corelib/core/context.h"
#include "corelib/graph/map.h"
#include "corelib/transform/transform.h"
#include "internal/maps/adapters/spot/adapter.h"
#include "internal/maps/adapters/spot/converter.h"
#include "internal/maps/adapters/spot/spot_graph_test_util.h"
#include "internal/maps/adapters/spot/terrain.h"

namespace tarvo {
namespace {

// Two independent comparisons share the clock helper and the same alternating scheme. The terrain
// pair builds its two run-length grids once, then TerrainRound decodes both while ExpandRound
// unrolls only the height grid. The extraction pair builds one map and hands it to both sides in
// every round. Each round function reads the clock before it checks its result, and a failed check
// is reported on stderr while the time is still returned. Results leave through the counters as
// mean milliseconds and a ratio.
constexpr int kSide = 512;
constexpr int kRun = 7;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Builds either the height grid or its mask, both covering the same 512 × 512 = 262,144 cells.
// Each run gets exactly one count and one float, and ExpandRound relies on that pairing when it
// sizes its values by the number of counts.
bosdyn::api::LocalGrid RunGrid(bool mask) {
  bosdyn::api::LocalGrid g;
  g.mutable_extent()->set_num_cells_x(kSide);
  g.mutable_extent()->set_num_cells_y(kSide);
  g.mutable_extent()->set_cell_size(0.03);
  g.set_encoding(bosdyn::api::LocalGrid::ENCODING_RLE);
  std::vector<float> values;
  for (int left = kSide * kSide; left > 0;) {
    // Heights take runs of 7, so 37,449 full runs cover 262,143 cells and a last run of 1 fills
    // the grid. The mask takes 15 ones and then a zero, which divides the grid evenly into 16,384
    // such pairs.
    const int run = mask ? (left >= 16 ? 15 : left) : (left >= kRun ? kRun : left);
    g.add_rle_counts(run);
    // The height depends on the index of the run, climbing from -0.6 to about -0.0001 over 6,000
    // runs and then starting again.
    values.push_back(mask ? 1.0F : -0.6F + 0.0001F * static_cast<float>(values.size() % 6000));
    left -= run;
    // A shorter last run would already have used up the remaining cells, so the zero is added only
    // while some are left and the counts never pass the grid size.
    if (mask && left > 0) {
      g.add_rle_counts(1);
      values.push_back(0);
      left -= 1;
    }
  }
  g.set_cell_format(bosdyn::api::LocalGrid::CELL_FORMAT_FLOAT32);
  // The floats are stored as raw bytes, four per run, in the machine's own byte order.
  std::string data(values.size() * 4, '\0');
  std::memcpy(data.data(), values.data(), data.size());
  g.set_data(data);
  return g;
}

double TerrainRound(const bosdyn::api::LocalGrid& terrain, const bosdyn::api::LocalGrid& valid,
                    const transform::Transform& body) {
  const auto start = std::chrono::steady_clock::now();
  auto points = maps::spot::TerrainPoints(terrain, valid, body);
  const double ms = Since(start);
  if (!points || points->empty()) {
    std::fprintf(stderr, "the terrain gave no points\n");
  }
  return ms;
}

double ExpandRound(const bosdyn::api::LocalGrid& terrain) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<float> values(static_cast<std::size_t>(terrain.rle_counts_size()));
  // The bytes are copied into real floats instead of being read in place, so the alignment of the
  // string's buffer does not matter.
  std::memcpy(values.data(), terrain.data().data(), values.size() * 4);
  std::vector<double> cells;
  // Reserving the full grid keeps regrowth of the vector out of the measured loop.
  cells.reserve(static_cast<std::size_t>(kSide) * kSide);
  for (int j = 0; j < terrain.rle_counts_size(); ++j) {
    cells.insert(cells.end(), static_cast<std::size_t>(terrain.rle_counts(j)), values[static_cast<std::size_t>(j)]);
  }
  const double ms = Since(start);
  // The run lengths have to add up to the whole grid, which shows that no run was lost.
  if (cells.size() != static_cast<std::size_t>(kSide) * kSide) {
    std::fprintf(stderr, "the baseline expanded %zu cells\n", cells.size());
  }
  return ms;
}

void BM_TerrainDecodeBesideRunExpansion(benchmark::State& state) {
  constexpr int kRounds = 6;
  const auto terrain = RunGrid(false);
  const auto valid = RunGrid(true);
  // Both horizontal offsets are half the side of the grid: 512 × 0.03 / 2 = 7.68.
  const auto body = transform::NewTransformFromMatrix(
      {}, "body", "grid",
      transform::NewMatrix4FromQuaternionAndTranslation(transform::Quaternion{0, 0, 0, 1}, {-7.68, -7.68, -0.3}));
  double terrainMs = 0;
  double expandMs = 0;
  for (auto _ : state) {
    (void)TerrainRound(terrain, valid, body);
    (void)ExpandRound(terrain);
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        terrainMs += TerrainRound(terrain, valid, body) / kRounds;
        expandMs += ExpandRound(terrain) / kRounds;
      } else {
        expandMs += ExpandRound(terrain) / kRounds;
        terrainMs += TerrainRound(terrain, valid, body) / kRounds;
      }
    }
  }
  state.counters["terrain_decode_ms"] = terrainMs;
  state.counters["run_expand_ms"] = expandMs;
  state.counters["terrain_decode_ratio"] = expandMs > 0 ? terrainMs / expandMs : 0;
}
BENCHMARK(BM_TerrainDecodeBesideRunExpansion)->Iterations(1)->Unit(benchmark::kMillisecond);

// The converted chain with a tiler node per waypoint and as many nodes of
// other content hanging from a frame of their own.
std::shared_ptr<graph::Map> MirroredMap(int waypoints) {
  auto map = maps::spot::FromGraphNav(Context::Background(), maps::spot::testutil::ChainGraph(waypoints), "seed").value();
  (void)map->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
    (void)m.AddNewNode("lidar", "FRAME", {}, {}, {});
    for (int i = 0; i < waypoints; ++i) {
      // The edge below starts at this id, so it relies on the chain naming its waypoints wp-0,
      // wp-1 and so on. For 2,000 waypoints the loop and the lidar frame ask for 4,001 more nodes
      // and 4,000 more edges.
      const std::string w = "wp-" + std::to_string(i);
      (void)m.AddNewNode(w + "_voxels", "voxels.tiler.v1", {}, {}, {});
      (void)m.AddNewEdge(w, w + "_voxels", "bd.spot.observation.v1", {}, {}, {});
      (void)m.AddNewNode("other-" + std::to_string(i), "marker", {{"i", i}}, {}, {});
      (void)m.AddNewEdge("lidar", "other-" + std::to_string(i), "TRANSFORM", {}, {}, {});
    }
    return Ok();
  });
  return map;
}

double ExtractRound(graph::Map& map) {
  const auto start = std::chrono::steady_clock::now();
  auto extracted = maps::spot::SpotGraphNavAdapter::ExtractSpotRelevantMap(Context::Background(), map);
  const double ms = Since(start);
  if (!extracted) {
    std::fprintf(stderr, "the extraction failed\n");
  }
  return ms;
}

double MarshalRound(graph::Map& map) {
  const auto start = std::chrono::steady_clock::now();
  // The size stays 0 if the callback does not run, and a failed marshal also gives 0, so the one
  // check after the clock covers both.
  std::size_t size = 0;
  (void)map.Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    size = m.MarshalJSON().value_or("").size();
    return Ok();
  });
  const double ms = Since(start);
  if (size == 0) {
    std::fprintf(stderr, "the map wrote no JSON\n");
  }
  return ms;
}

void BM_ExtractBesideMarshalJSON(benchmark::State& state) {
  constexpr int kRounds = 4;
  auto map = MirroredMap(2000);
  double extractMs = 0;
  double marshalMs = 0;
  for (auto _ : state) {
    (void)ExtractRound(*map);
    (void)MarshalRound(*map);
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        extractMs += ExtractRound(*map) / kRounds;
        marshalMs += MarshalRound(*map) / kRounds;
      } else {
        marshalMs += MarshalRound(*map) / kRounds;
        extractMs += ExtractRound(*map) / kRounds;
      }
    }
  }
  state.counters["extract_ms"] = extractMs;
  state.counters["marshal_json_ms"] = marshalMs;
  // The guard keeps a baseline of zero from turning the ratio into a division by zero.
  state.counters["extract_ratio"] = marshalMs > 0 ? extractMs / marshalMs : 0;
}
BENCHMARK(BM_ExtractBesideMarshalJSON)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
