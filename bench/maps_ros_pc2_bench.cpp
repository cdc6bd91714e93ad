// A ROS point cloud into a voxel layer: 1,000,000 records of x, y, z and rgb
// as 32-bit floats unpacked into points by the "ros.pointcloud2" adapter,
// then written by it into a voxel tiler (one transaction: the frame node,
// the layer node, its edges and the frame). Beside each, as the baselines, a
// plain loop copies the same fields with memcpy into a point vector, and the
// same points go straight into the tiler's InsertFrame. Both sides are
// warmed up untimed and take turns at going first.
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/graph/map.h"
#include "internal/maps/adapters/ros/frame/graph_only_map.h"
#include "internal/maps/adapters/ros/pointcloud2/pointcloud2.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/nodes/voxelmap/voxelmap.h"
#include "internal/maps/nodes/voxeltiler/voxeltiler.h"

namespace tarvo {
namespace {

constexpr std::size_t kPoints = 1'000'000;
// Four 4-byte floats with no padding. Cloud's field offsets and the float[4] copies depend on this
// size.
constexpr std::size_t kStep = 16;
constexpr double kHalf = 7.5;  // metres: a cube of 3 × 3 × 3 tiles of 5.12 m

// Built on the first call and kept for the whole run. The benchmark calls it once before any
// timing, so no round pays for making the 16,000,000 bytes.
const ros_types::PC2& Cloud() {
  static const ros_types::PC2 cloud = [] {
    ros_types::PC2 c;
    c.Header = ros_types::Header{.Seq = 0, .Stamp = std::nullopt, .FrameId = "lidar"};
    std::vector<ros_types::PointField> fields;
    std::uint32_t offset = 0;
    for (const char* name : {"x", "y", "z", "rgb"}) {
      // The offsets come out as 0, 4, 8 and 12. In ROS's point field, 7 is the code for a 32-bit
      // float and 1 the number of elements.
      fields.push_back({name, offset, 7, 1});
      offset += 4;
    }
    c.Fields = fields;
    c.Width = kPoints;
    // The cloud is a single row, so the row step equals the length of the whole data.
    c.Height = 1;
    c.Point_step = kStep;
    c.Row_step = kStep * kPoints;
    std::string data(kPoints * kStep, '\0');
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-kHalf, kHalf);
    for (std::size_t i = 0; i < kPoints; ++i) {
      // A braced list is evaluated from left to right, so the draws keep the order x, y, z, colour
      // and the fixed seed gives the same cloud each time. The colour is a 24-bit integer whose
      // bits are carried in a float, not a number converted to one.
      const float v[4] = {coordinate(random), coordinate(random), coordinate(random),
                          std::bit_cast<float>(static_cast<std::uint32_t>(random()) & 0xffffffu)};
      std::memcpy(data.data() + i * kStep, v, sizeof v);
    }
    c.Data = std::move(data);
    return c;
  }();
  return cloud;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The baseline's unpacking: each record's four floats copied out.
std::vector<maps::Point> CopyPoints() {
  const std::string& data = *Cloud().Data;
  std::vector<maps::Point> points;
  // Reserved up front, so the loop never reallocates and moves the points.
  points.reserve(kPoints);
  for (std::size_t offset = 0; offset < data.size(); offset += kStep) {
    float v[4];
    std::memcpy(v, data.data() + offset, sizeof v);
    // Takes the bits back as an integer laid out as 0x00RRGGBB: 0x00102030 gives red 16, green 32
    // and blue 48.
    const auto rgb = std::bit_cast<std::uint32_t>(v[3]);
    maps::Point p;
    p.SetLocation(v[0], v[1], v[2]);
    p.SetColor(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
               static_cast<std::uint8_t>(rgb));
    points.push_back(p);
  }
  return points;
}

// A map with the tiler "cloud" of side 5.12 m.
std::shared_ptr<graph::Map> TilerMap() {
  auto map = graph::NewMap();
  map->RegisterNodeConstructor(std::string(maps::voxeltiler::kVoxelTilerNodeType), maps::voxeltiler::NewVoxelTilerNode,
                               {graph::WithNodeLogger(logging::Nop())});
  map->RegisterNodeConstructor(std::string(maps::voxelmap::kVoxelNodeType), maps::voxelmap::NewVoxelMapNode,
                               {graph::WithNodeLogger(logging::Nop())});
  (void)map->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
    // The tile's side follows from the settings: a depth of 8 gives 2^8 = 256 voxels a side, and
    // 256 × 0.02 m = 5.12 m.
    return m
        .AddNewNode("cloud", std::string(maps::voxeltiler::kVoxelTilerNodeType),
                    {{"cfg", {{"octreeDepth", 8}, {"octreeResolution", 0.02}, {"refreshOctree", true}}}}, {}, {})
        .second;
  });
  return map;
}

// Serves both as one round's times and as the running means. The zero defaults matter for both:
// the means are added up from them, and a round that stops after decoding leaves ingest at 0.
struct Times {
  double decode = 0, ingest = 0;
};

struct AdapterSide {
  std::shared_ptr<maps::ros::GraphOnlyMap> map = std::make_shared<maps::ros::GraphOnlyMap>();
  std::shared_ptr<maps::ros::PointCloud2Adapter> adapter;

  AdapterSide() {
    auto deps = std::make_shared<maps::ComponentDependencies>();
    adapter = std::make_shared<maps::ros::PointCloud2Adapter>("cloud", deps, logging::Nop());
    if (!adapter->SetCommonConfig(nlohmann::json::object())) {
      std::fprintf(stderr, "the adapter refused its settings\n");
    }
    // Attached once, to the wrapper. Run then swaps the graph inside it, so each round has a fresh
    // map without a new adapter.
    adapter->Attach(map);
  }

  Times Run() {
    // A new map each round, so the insert always meets an empty tiler. Making it, and releasing
    // the last round's map if nothing else holds it, happens before the clock starts.
    map->graph = TilerMap();
    Times t;
    auto start = std::chrono::steady_clock::now();
    auto points = maps::ros::CloudPoints(Cloud(), maps::ros::ColorTransformer::kAuto);
    t.decode = Since(start);
    if (!points || points->size() != kPoints) {
      std::fprintf(stderr, "the adapter unpacked no cloud\n");
      return t;
    }
    start = std::chrono::steady_clock::now();
    // The points are moved in, so no copy of a million points is timed. InsertVoxels opens its own
    // transaction, whereas BareRound opens one itself.
    if (auto written = adapter->InsertVoxels(Context::Background(), std::move(*points), "lidar",
                                             maps::ros::kPointCloud2Observation);
        !written) {
      std::fprintf(stderr, "the adapter's write failed: %s\n", written.error().what().c_str());
    }
    t.ingest = Since(start);
    return t;
  }
};

Times BareRound() {
  auto map = TilerMap();
  std::shared_ptr<graph::Node> node;
  (void)map->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    // Keeps the node alive beyond the read transaction, as the pointer cast from it is used in the
    // later write.
    node = m.GetNode("cloud")->Raw();
    return Ok();
  });
  auto* tiler = dynamic_cast<maps::PointIngestor*>(node.get());
  Times t;
  auto start = std::chrono::steady_clock::now();
  auto points = CopyPoints();
  t.decode = Since(start);
  benchmark::DoNotOptimize(points.data());
  start = std::chrono::steady_clock::now();
  (void)map->ReadWrite(Context::Background(), [&](const Context& ctx, graph::MapAccessor) -> Status {
    // The message is built inside the timed transaction, so its cost counts as ingest. The frame
    // is "lidar" here as on the adapter's side, but no frame node or edge is written by this code.
    tiler->InsertFrame(ctx, *maps::CompileIngestionMessage(std::move(points), "lidar"));
    return Ok();
  });
  t.ingest = Since(start);
  return t;
}

void BM_PointCloud2BesideMemcpy(benchmark::State& state) {
  constexpr int kRounds = 4;
  (void)Cloud();
  AdapterSide agent;
  Times ours, bare;
  // Adds a quarter of each round's times, so four decodes of 8, 10, 9 and 9 ms add up to their
  // mean of 9. Warm-up runs are not passed to it.
  const auto add = [](Times& into, const Times& t) {
    into.decode += t.decode / kRounds;
    into.ingest += t.ingest / kRounds;
  };
  for (auto _ : state) {
    (void)agent.Run();
    (void)BareRound();
    for (int round = 0; round < kRounds; ++round) {
      // Even rounds start with the adapter and odd ones with the baseline, so each goes first in
      // two of the four.
      if (round % 2 == 0) {
        add(ours, agent.Run());
        add(bare, BareRound());
      } else {
        add(bare, BareRound());
        add(ours, agent.Run());
      }
    }
  }
  state.counters["pc2_decode_ms"] = ours.decode;
  state.counters["memcpy_decode_ms"] = bare.decode;
  state.counters["pc2_ingest_ms"] = ours.ingest;
  state.counters["direct_ingest_ms"] = bare.ingest;
  // Above 1 means the adapter took longer than the baseline. A baseline time of 0 gives 0 instead
  // of a division by zero.
  state.counters["pc2_decode_ratio"] = bare.decode > 0 ? ours.decode / bare.decode : 0;
  state.counters["pc2_ingest_ratio"] = bare.ingest > 0 ? ours.ingest / bare.ingest : 0;
}
BENCHMARK(BM_PointCloud2BesideMemcpy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
