// The transform tree into a map: one write of the "ros.tf" adapter with
// 1,000 buffered parent and child pairs (the drained buffer written in one
// transaction: every pair's matrix built and checked, its frames found and
// its TRANSFORM edge added). Beside it, as the baseline, 1,000 AddNewEdge
// calls with the same matrices in one ReadWrite. Both start from a map that
// holds the frames and no edge, are warmed up untimed and take turns at
// going first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/graph/map.h"
#include "corelib/transform/transform.h"
#include "internal/maps/adapters/ros/frame/writes.h"
#include "internal/maps/adapters/ros/tf/tf.h"
#include "internal/maps/common/contracts.h"

namespace tarvo {
namespace {

constexpr int kPairs = 1000;

std::string Child(int i) { return "link_" + std::to_string(i); }

// A chain of frames from "map": each link's parent is the one before it.
std::string Parent(int i) { return i == 0 ? "map" : Child(i - 1); }

transform::Quaternion Rotation(int i) {
  const double half = 0.0005 * i;
  return {0, 0, std::sin(half), std::cos(half)};
}
transform::Vector3 Translation(int i) { return {0.1 * i, 0.2, 0.3}; }

const maps::ros::TfAdapter::Buffer& Pairs() {
  static const maps::ros::TfAdapter::Buffer buffer = [] {
    maps::ros::TfAdapter::Buffer out;
    for (int i = 0; i < kPairs; ++i) {
      ros_types::TransformStamped tf;
      // Sent with the leading slash the adapter drops.
      std::string parent(1, '/');
      parent.append(Parent(i));
      tf.Header = ros_types::Header{.Seq = 1, .Stamp = std::nullopt, .FrameId = std::move(parent)};
      tf.ChildFrameId = Child(i);
      tf.Transform = ros_types::Transform{.Translation = Translation(i), .Rotation = Rotation(i)};
      out[{tf.Header->FrameId, tf.ChildFrameId}] = tf;
    }
    return out;
  }();
  return buffer;
}

// A map with every frame node and no edge.
std::shared_ptr<graph::Map> Frames() {
  auto map = graph::NewMap();
  (void)map->ReadWrite(Context::Background(), [](const Context&, graph::MapAccessor m) -> Status {
    (void)m.AddNewNode("map", "FRAME", {}, {}, {});
    for (int i = 0; i < kPairs; ++i) {
      (void)m.AddNewNode(Child(i), "FRAME", {}, {}, {});
    }
    return Ok();
  });
  return map;
}

std::size_t Edges(graph::Map& map) {
  std::size_t n = 0;
  (void)map.Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    n = m.NumEdges();
    return Ok();
  });
  return n;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The adapter, made as the registry makes it, with its default source.
std::shared_ptr<maps::ros::TfAdapter> Adapter() {
  auto deps = std::make_shared<maps::ComponentDependencies>();
  std::shared_ptr<types::TarvoURIBuilder> builder =
      types::NewTarvoURIBuilder({.Project = "p-bench", .Callsign = "rover"});
  deps->GetURIBuilder = [builder] { return builder; };
  auto adapter = std::make_shared<maps::ros::TfAdapter>("tf", deps, logging::Nop());
  if (!adapter->SetConfig(nlohmann::json::object())) {
    std::fprintf(stderr, "the adapter refused its settings\n");
  }
  return adapter;
}

double AdapterRound(const maps::ros::TfAdapter& adapter) {
  auto map = Frames();
  const auto start = std::chrono::steady_clock::now();
  adapter.Write(Context::Background(), *map, Pairs());
  const double ms = Since(start);
  if (Edges(*map) != kPairs) {
    std::fprintf(stderr, "the adapter wrote %zu edges\n", Edges(*map));
  }
  return ms;
}

double BareRound(const std::vector<graph::DataMap>& matrices) {
  auto map = Frames();
  const auto start = std::chrono::steady_clock::now();
  (void)map->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
    for (int i = 0; i < kPairs; ++i) {
      (void)m.AddNewEdge(Parent(i), Child(i), "TRANSFORM", matrices[i], {}, {});
    }
    return Ok();
  });
  const double ms = Since(start);
  if (Edges(*map) != kPairs) {
    std::fprintf(stderr, "the baseline wrote %zu edges\n", Edges(*map));
  }
  return ms;
}

void BM_TfWriteBesideAddNewEdge(benchmark::State& state) {
  constexpr int kRounds = 10;
  const auto adapter = Adapter();
  std::vector<graph::DataMap> matrices;
  for (int i = 0; i < kPairs; ++i) {
    matrices.push_back(
        maps::ros::TransformData(transform::NewMatrix4FromQuaternionAndTranslation(Rotation(i), Translation(i))));
  }
  (void)Pairs();
  double adapterMs = 0;
  double bareMs = 0;
  for (auto _ : state) {
    (void)AdapterRound(*adapter);
    (void)BareRound(matrices);
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        adapterMs += AdapterRound(*adapter) / kRounds;
        bareMs += BareRound(matrices) / kRounds;
      } else {
        bareMs += BareRound(matrices) / kRounds;
        adapterMs += AdapterRound(*adapter) / kRounds;
      }
    }
  }
  state.counters["tf_write_ms"] = adapterMs;
  state.counters["add_new_edge_ms"] = bareMs;
  state.counters["tf_write_ratio"] = bareMs > 0 ? adapterMs / bareMs : 0;
}
BENCHMARK(BM_TfWriteBesideAddNewEdge)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
