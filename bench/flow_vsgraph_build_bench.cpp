// Visual-script documents built and read on the graph model, beside the
// bare JSON work of the same document:
//
//   BM_VisualScriptBuildDocument  AddGraph and the document's text for a
//                                 graph of 1,000 nodes and 2,000
//                                 connections (a forward chain and a data
//                                 wire per node), against
//                                 canonical_json::Encode of the same
//                                 finished document as a parsed tree.
//   BM_VisualScriptReadGraph      the same text read back into a model
//                                 graph (decoding and GraphFromSchema),
//                                 against parsing the text alone.
//
// "*_to_bare_time_ratio" says how many times longer the model's work takes
// than its bare form.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/flow/types/vs-graph-model/vs_graph_model.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace model = tarvo::flow::types::vs_graph_model;
using tarvo::flow::types::Value;

constexpr int kNodes = 1000;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// start -> 1000 -> 1001 -> ... -> done, and each node's "value" input fed
// by the node before it (the first by the graph's input "seed").
model::GraphPtr BigGraph() {
  auto g = model::NewGraph("big");
  auto start = model::NewPort("start");
  auto done = model::NewPort("done");
  auto seed = model::NewPort("seed");
  (void)g->AddForwardInput(start);
  (void)g->AddForwardOutput(done);
  (void)g->AddBackwardInput(seed, "float64", {{"unit", "m"}});
  model::PortPtr prevOut = start;
  model::PortPtr prevData = seed;
  for (int i = 0; i < kNodes; ++i) {
    auto n = model::NewNode(i % 2 == 0 ? "Delay" : "Notify");
    n->SetPosition(350.0 * i, (i % 7) * 25.5);
    (void)n->AddDefault("title", Value::Of(fmt::format("step <{}>", i)));
    (void)g->AddNode(n);
    (void)g->ConnectForward(prevOut, *n->Port("start"));
    (void)g->ConnectBackward(prevData, *n->Port("value"));
    prevOut = *n->Port("done");
    prevData = *n->Port("result");
  }
  (void)g->ConnectForward(prevOut, done);
  return g;
}

void BM_VisualScriptBuildDocument(benchmark::State& state) {
  const model::GraphPtr g = BigGraph();
  model::Specification first = model::NewSpecification();
  first.AddGraph(*g);
  const std::string text = model::EncodeSpecification(first).value();
  const nlohmann::json tree = nlohmann::json::parse(text);
  double modelSeconds = 0;
  double bareSeconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    model::Specification spec = model::NewSpecification();
    spec.AddGraph(*g);
    auto out = model::EncodeSpecification(spec);
    modelSeconds += Seconds(t0);
    benchmark::DoNotOptimize(out);
    if (!out || *out != text) {
      state.SkipWithError("the document changed between runs");
      return;
    }
    bytes = out->size();
    t0 = Clock::now();
    auto bare = tarvo::canonical_json::Encode(tree);
    bareSeconds += Seconds(t0);
    benchmark::DoNotOptimize(bare);
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
  state.counters["build_to_bare_time_ratio"] = bareSeconds > 0 ? modelSeconds / bareSeconds : 0;
}
BENCHMARK(BM_VisualScriptBuildDocument)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VisualScriptReadGraph(benchmark::State& state) {
  model::Specification first = model::NewSpecification();
  first.AddGraph(*BigGraph());
  const std::string text = model::EncodeSpecification(first).value();
  double modelSeconds = 0;
  double bareSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto spec = model::DecodeSpecification(text);
    auto g = spec ? spec->GetGraph("big") : tarvo::Result<model::GraphPtr>(tarvo::Fail("no document"));
    modelSeconds += Seconds(t0);
    if (!g || (*g)->nodes.size() != kNodes || (*g)->backwardConnections.size() != kNodes) {
      state.SkipWithError("the graph did not read back whole");
      return;
    }
    t0 = Clock::now();
    auto bare = nlohmann::json::parse(text);
    bareSeconds += Seconds(t0);
    benchmark::DoNotOptimize(bare);
  }
  state.counters["read_to_bare_time_ratio"] = bareSeconds > 0 ? modelSeconds / bareSeconds : 0;
}
BENCHMARK(BM_VisualScriptReadGraph)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
