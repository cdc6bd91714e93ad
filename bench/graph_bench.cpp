// The map graph at scale: a map of 50,000 nodes and 100,000 edges built in
// one transaction, its JSON written and its content hash taken, beside the
// same document built directly as a JSON tree, written by the canonical
// writer and digested with MD5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/graph/map.h"
#include "corelib/strings/strings.h"

namespace tarvo {
namespace {

constexpr int kNodes = 50000;

std::string NodeID(int i) { return "waypoint-" + std::to_string(i); }

// The content both sides hold: waypoints with a position and a name, a
// "TRANSFORM" edge from each to the next and a "link" edge to another one.
struct EdgeSpec {
  int from;
  int to;
  bool transform;
};
// Edges come in pairs per node: k = 0 is the TRANSFORM 0 to 1, k = 1 the link 0 to 3. The modulo
// wraps the last node's TRANSFORM back to node 0. A link never points at its own node, since 6i +
// 3 is odd and kNodes is even.
EdgeSpec EdgeOf(int k) {
  const int i = k / 2;
  return k % 2 == 0 ? EdgeSpec{i, (i + 1) % kNodes, true} : EdgeSpec{i, (i * 7 + 3) % kNodes, false};
}
// Row by row, a 4 x 4 matrix with no rotation and its translation in the last column: i = 4 gives
// (2.0, -0.25, 0.125).
nlohmann::json Matrix(int i) {
  return nlohmann::json::array({1.0, 0.0, 0.0, i * 0.5, 0.0, 1.0, 0.0, -0.25, 0.0, 0.0, 1.0, 0.125, 0.0, 0.0, 0.0, 1.0});
}
// The type is part of the id because two edges may join the same nodes: 8333 * 7 + 3 wraps to
// 8334, so node 8333 has both a TRANSFORM and a link to 8334.
std::string EdgeID(const EdgeSpec& e) {
  return std::string(e.transform ? "TRANSFORM" : "link") + "_" + NodeID(e.from) + "_to_" + NodeID(e.to);
}

// Times are in milliseconds, as Since returns them; total() leaves out the text size.
struct Phases {
  double build = 0;
  double write = 0;
  double hash = 0;
  std::size_t bytes = 0;
  double total() const { return build + write + hash; }
};

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Phases GraphRound() {
  Phases p;
  auto start = std::chrono::steady_clock::now();
  auto map = graph::NewMap();
  // The build time spans the whole ReadWrite call, including whatever it does after the callback
  // returns.
  const Status built = map->ReadWrite(Context::Background(), [](const Context&, graph::MapAccessor m) -> Status {
    for (int i = 0; i < kNodes; ++i) {
      auto [node, status] = m.AddNewNode(
          NodeID(i), "waypoint", {{"x", i * 0.5}, {"y", i * -0.25}, {"name", "waypoint " + std::to_string(i)}}, {},
          {});
      if (!status) {
        return status;
      }
    }
    // The edges wait until all nodes exist, because many point forward: the first one already
    // needs node 1, and the link from node 1 needs node 10.
    for (int k = 0; k < 2 * kNodes; ++k) {
      const EdgeSpec e = EdgeOf(k);
      auto [edge, status] =
          e.transform ? m.AddNewEdge(NodeID(e.from), NodeID(e.to), "TRANSFORM", {{"TransformMatrix", Matrix(e.from)}},
                                     {}, {})
                      : m.AddNewEdge(NodeID(e.from), NodeID(e.to), "link", {{"cost", 1.5}}, {}, {});
      if (!status) {
        return status;
      }
    }
    return Ok();
  });
  p.build = Since(start);
  start = std::chrono::steady_clock::now();
  auto text = map->MarshalJSON();
  p.write = Since(start);
  start = std::chrono::steady_clock::now();
  auto hash = map->Hash();
  p.hash = Since(start);
  // The results are checked after the last clock read, so the check is in none of the phases. On
  // failure the times are kept but bytes stays 0.
  if (!built || !text || !hash) {
    std::fprintf(stderr, "graph round failed\n");
    return p;
  }
  p.bytes = text->size();
  benchmark::DoNotOptimize(hash);
  return p;
}

// Goes through the same three phases as GraphRound without the graph, and is the baseline for the
// ratios.
Phases BareRound() {
  Phases p;
  auto start = std::chrono::steady_clock::now();
  nlohmann::json nodes = nlohmann::json::object();
  nlohmann::json edges = nlohmann::json::object();
  for (int i = 0; i < kNodes; ++i) {
    // The node's "edges" object starts empty and is filled in the edge loop below.
    nodes[NodeID(i)] = {{"id", NodeID(i)},
                        {"type", "waypoint"},
                        {"edges", nlohmann::json::object()},
                        {"data", {{"x", i * 0.5}, {"y", i * -0.25}, {"name", "waypoint " + std::to_string(i)}}}};
  }
  for (int k = 0; k < 2 * kNodes; ++k) {
    const EdgeSpec e = EdgeOf(k);
    const std::string id = EdgeID(e);
    if (edges.contains(id)) {
      continue;  // the graph keeps the first of two edges with one id
    }
    // An edge is entered under both of its end nodes, as an empty object keyed by its id; its
    // content is held once, in the edges tree.
    nodes[NodeID(e.from)]["edges"][id] = nlohmann::json::object();
    nodes[NodeID(e.to)]["edges"][id] = nlohmann::json::object();
    edges[id] = {{"id", id},
                 {"type", e.transform ? "TRANSFORM" : "link"},
                 {"from", NodeID(e.from)},
                 {"to", NodeID(e.to)},
                 {"data", e.transform ? nlohmann::json::object({{"TransformMatrix", Matrix(e.from)}})
                                      : nlohmann::json::object({{"cost", 1.5}})}};
  }
  // Moving the two trees keeps a deep copy of the whole map out of the build time, which ends only
  // after this line.
  const nlohmann::json document = {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
  p.build = Since(start);
  start = std::chrono::steady_clock::now();
  auto text = canonical_json::Encode(document);
  p.write = Since(start);
  start = std::chrono::steady_clock::now();
  // If encoding failed, the digest is taken of an empty text and bytes is reported as 0.
  const std::string digest = strings::Md5Hex(text.value_or(""));
  p.hash = Since(start);
  p.bytes = text ? text->size() : 0;
  benchmark::DoNotOptimize(digest);
  return p;
}

// Both sides warmed up untimed, then rounds in which they take turns at
// going first, so that neither gains from what the other left warm.
void BM_GraphJSONBesideJSONTree(benchmark::State& state) {
  constexpr int kRounds = 2;
  Phases graphSum;
  Phases bareSum;
  // Dividing each round by kRounds turns the sum into a mean: rounds of 120 and 100 ms add 60 and
  // 50, giving 110. The size is overwritten instead, since the content is the same in each round.
  auto add = [](Phases& sum, const Phases& one) {
    sum.build += one.build / kRounds;
    sum.write += one.write / kRounds;
    sum.hash += one.hash / kRounds;
    sum.bytes = one.bytes;
  };
  for (auto _ : state) {
    (void)GraphRound();
    (void)BareRound();
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        add(graphSum, GraphRound());
        add(bareSum, BareRound());
      } else {
        add(bareSum, BareRound());
        add(graphSum, GraphRound());
      }
    }
  }
  state.counters["graph_build_ms"] = graphSum.build;
  state.counters["graph_json_ms"] = graphSum.write;
  state.counters["graph_hash_ms"] = graphSum.hash;
  state.counters["graph_total_ms"] = graphSum.total();
  state.counters["tree_build_ms"] = bareSum.build;
  state.counters["tree_json_ms"] = bareSum.write;
  state.counters["tree_md5_ms"] = bareSum.hash;
  state.counters["tree_total_ms"] = bareSum.total();
  // Above 1 the graph is the slower side. This ratio compares all three phases together, the next
  // one only the writing of the JSON.
  state.counters["graph_json_ratio"] = bareSum.total() > 0 ? graphSum.total() / bareSum.total() : 0;
  state.counters["write_only_ratio"] = bareSum.write > 0 ? graphSum.write / bareSum.write : 0;
  // The two text sizes are reported side by side to show how closely the documents match; nothing
  // here compares them.
  state.counters["graph_text_bytes"] = static_cast<double>(graphSum.bytes);
  state.counters["tree_text_bytes"] = static_cast<double>(bareSum.bytes);
}
// The sums are divided by kRounds but not by the number of iterations, so the means hold only
// while this stays at one iteration.
BENCHMARK(BM_GraphJSONBesideJSONTree)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
