// Voxel layers at work. 1,000,000 random points inserted into a flat octree
// of depth 12 at 0.02 m, then every voxel extracted as a point and the
// binary voxel form exported; beside it, as the baseline, octomap's OcTree
// does the same work (updateNode per point, a walk over its leaves and
// writeBinary). Then a tiler frame of 100,000 points over 27 tiles beside
// the same points inserted into one octree. Both sides of each pair are
// warmed up untimed and take turns at going first.
#include <benchmark/benchmark.h>
#include <octomap/OcTree.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/graph/map.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/nodes/voxelmap/libflatoctree/octree.h"
#include "internal/maps/nodes/voxelmap/voxelmap.h"
#include "internal/maps/nodes/voxeltiler/voxeltiler.h"

namespace tarvo {
namespace {

// Two comparisons use fixed-seed random points, compiled into an ingestion frame before any
// timing. The first builds a new tree per round on each side and times insertion and extraction
// apart. The second sends one frame to a tiler node living in a graph map and to a single larger
// octree. The depths and the spread of the points belong together: a tree of depth d spans 2^d
// voxels per axis, and the point cubes are sized to fit that span.
constexpr int kDepth = 12;
// At depth 12 the tree spans 4,096 × 0.02 = 81.92 m per axis, slightly more than the 80 m cube of
// points used below.
constexpr double kResolution = 0.02;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Uniform points in the cube of half side, with colours.
std::vector<maps::Point> RandomPoints(std::size_t n, double half, unsigned seed) {
  // A fixed seed makes the generator give the same sequence again, so every round works on the
  // same points.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-half, half);
  std::vector<maps::Point> points(n);
  for (auto& p : points) {
    p.SetLocation(u(rng), u(rng), u(rng));
    // The cast keeps the low eight bits of each draw, which gives a colour channel from 0 to 255.
    p.SetColor(static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()));
  }
  return points;
}

struct Times {
  double insert = 0, extract = 0;
};

Times FlatOctreeRound(const maps::IngestionMessage& frame, std::size_t& voxels) {
  auto tree = maps::flatoctree::Octree::New(kResolution, kDepth, logging::Nop());
  auto start = std::chrono::steady_clock::now();
  (*tree)->InsertPoints(frame, false);
  Times t;
  t.insert = Since(start);
  // The clock is restarted, so t.extract holds the point walk and the binary export together but
  // none of the insertion.
  start = std::chrono::steady_clock::now();
  std::size_t n = 0;
  double sum = 0;
  (*tree)->ExtractVoxelsAsPoints(kDepth, [&](const maps::Point& p) {
    // Summing a coordinate gives the walk a result, and DoNotOptimize below keeps the compiler
    // from dropping it.
    sum += p.Location().X;
    ++n;
    return true;
  });
  const std::string bytes = (*tree)->ExtractVoxelsAsBytes(kDepth, 1);
  t.extract = Since(start);
  benchmark::DoNotOptimize(sum);
  benchmark::DoNotOptimize(bytes.data());
  voxels = n;
  return t;
}

Times OctomapRound(const std::vector<maps::Point>& points, std::size_t& voxels) {
  octomap::OcTree tree(kResolution);
  auto start = std::chrono::steady_clock::now();
  for (const auto& p : points) {
    const auto l = p.Location();
    // OctoMap's points hold floats, so the doubles are narrowed here, inside the timed loop.
    tree.updateNode(octomap::point3d(static_cast<float>(l.X), static_cast<float>(l.Y), static_cast<float>(l.Z)), true);
  }
  Times t;
  t.insert = Since(start);
  start = std::chrono::steady_clock::now();
  std::size_t n = 0;
  double sum = 0;
  // OctoMap can merge eight equal children into their parent, so one leaf may stand for more than
  // one finest voxel. The two voxel counters therefore need not match.
  for (auto it = tree.begin_leafs(), end = tree.end_leafs(); it != end; ++it) {
    sum += it.getCoordinate().x();
    ++n;
  }
  std::ostringstream out;
  tree.writeBinary(out);
  t.extract = Since(start);
  benchmark::DoNotOptimize(sum);
  voxels = n;
  return t;
}

void BM_FlatOctreeBesideOctomap(benchmark::State& state) {
  constexpr int kRounds = 2;
  const auto points = RandomPoints(1'000'000, 40.0, 7);
  const auto frame = maps::CompileIngestionMessage(points, "bench");
  std::size_t ours = 0, theirs = 0;
  Times agent, baseline;
  for (auto _ : state) {
    (void)FlatOctreeRound(*frame, ours);
    (void)OctomapRound(points, theirs);
    for (int round = 0; round < kRounds; ++round) {
      // The round's times are kept in a and b, so the sums below are the same whichever side ran
      // first.
      Times a, b;
      if (round % 2 == 0) {
        a = FlatOctreeRound(*frame, ours);
        b = OctomapRound(points, theirs);
      } else {
        b = OctomapRound(points, theirs);
        a = FlatOctreeRound(*frame, ours);
      }
      agent.insert += a.insert / kRounds;
      agent.extract += a.extract / kRounds;
      baseline.insert += b.insert / kRounds;
      baseline.extract += b.extract / kRounds;
    }
  }
  state.counters["octree_insert_ms"] = agent.insert;
  state.counters["octree_extract_ms"] = agent.extract;
  state.counters["octomap_insert_ms"] = baseline.insert;
  state.counters["octomap_extract_ms"] = baseline.extract;
  state.counters["octree_voxels"] = static_cast<double>(ours);
  state.counters["octomap_voxels"] = static_cast<double>(theirs);
  state.counters["octree_insert_ratio"] = baseline.insert > 0 ? agent.insert / baseline.insert : 0;
  state.counters["octree_extract_ratio"] = baseline.extract > 0 ? agent.extract / baseline.extract : 0;
}
BENCHMARK(BM_FlatOctreeBesideOctomap)->Iterations(1)->Unit(benchmark::kMillisecond);

// A tiler of side 5.12 m (depth 8 at 0.02 m) fed one frame spread over
// 3 × 3 × 3 tiles, in one read-write transaction of its map.
struct TilerRound {
  // The map and the node outlive a single Run, so later frames go to the same tiler that took the
  // warm-up frame.
  std::shared_ptr<graph::Map> map = graph::NewMap();
  std::shared_ptr<graph::Node> node;

  TilerRound() {
    // Both node types are registered before the transaction adds the tiler node, as the map builds
    // a node of a registered type through its constructor.
    map->RegisterNodeConstructor(std::string(maps::voxeltiler::kVoxelTilerNodeType), maps::voxeltiler::NewVoxelTilerNode,
                                 {graph::WithNodeLogger(logging::Nop())});
    map->RegisterNodeConstructor(std::string(maps::voxelmap::kVoxelNodeType), maps::voxelmap::NewVoxelMapNode,
                                 {graph::WithNodeLogger(logging::Nop())});
    (void)map->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
      auto [added, status] =
          m.AddNewNode("layer", std::string(maps::voxeltiler::kVoxelTilerNodeType),
                       {{"cfg", {{"octreeDepth", 8}, {"octreeResolution", kResolution}, {"refreshOctree", true}}}}, {}, {});
      if (added) {
        // The node pointer is kept beyond the transaction so that Run can reach the tiler without
        // looking it up again.
        node = added->Raw();
      }
      return status;
    });
  }

  double Run(const maps::IngestionMessage& frame) {
    // The graph node is cast to its ingestion interface before the clock starts. Run relies on the
    // constructor having set the node.
    auto* tiler = dynamic_cast<maps::PointIngestor*>(node.get());
    const auto start = std::chrono::steady_clock::now();
    (void)map->ReadWrite(Context::Background(), [&](const Context& ctx, graph::MapAccessor) -> Status {
      // The frame is inserted with the context the transaction hands to its callback, not with the
      // background context.
      tiler->InsertFrame(ctx, frame);
      return Ok();
    });
    return Since(start);
  }
};

// The same points into one octree that holds all 27 tiles' cube.
double OneOctreeRound(const maps::IngestionMessage& frame) {
  // Depth 10 spans 1,024 × 0.02 = 20.48 m, enough for the cube of 3 × 5.12 = 15.36 m, while depth
  // 9 would span only 10.24 m. A new tree is made for each round, before the clock starts.
  auto tree = maps::flatoctree::Octree::New(kResolution, 10, logging::Nop());
  const auto start = std::chrono::steady_clock::now();
  (*tree)->InsertPoints(frame, true);
  return Since(start);
}

void BM_TilerFrameBesideOneOctree(benchmark::State& state) {
  constexpr int kRounds = 6;
  // The 256 is 2^8 and has to follow the octreeDepth of 8 set in TilerRound.
  const double side = kResolution * 256;
  // Half the cube is 1.5 × 5.12 = 7.68 m, three tiles per axis when one tile is centred on the
  // origin. The small margin keeps points off the outer faces, where they could fall into a
  // further tile.
  const auto frame = maps::CompileIngestionMessage(RandomPoints(100'000, 1.5 * side - 1e-6, 11), "bench");
  TilerRound agent;
  double agentMs = 0, octreeMs = 0;
  for (auto _ : state) {
    (void)agent.Run(*frame);
    (void)OneOctreeRound(*frame);
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        agentMs += agent.Run(*frame) / kRounds;
        octreeMs += OneOctreeRound(*frame) / kRounds;
      } else {
        octreeMs += OneOctreeRound(*frame) / kRounds;
        agentMs += agent.Run(*frame) / kRounds;
      }
    }
  }
  state.counters["tiler_frame_ms"] = agentMs;
  state.counters["one_octree_ms"] = octreeMs;
  state.counters["tiler_ratio"] = octreeMs > 0 ? agentMs / octreeMs : 0;
}
BENCHMARK(BM_TilerFrameBesideOneOctree)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
