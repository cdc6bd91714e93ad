// Autowalk flows beside the bare work they stand for:
//
//   BM_AutowalkConversion  a graph document of 500 encoded elements turned
//                          into a walk (report services advertised, a no-op
//                          compile), against the dependency step of the same
//                          document plus base64 decoding and parsing of the
//                          500 elements alone.
//   BM_AutowalkStart       one "start" of an Autowalk node on a docked robot
//                          (control, static map, docking state, undock,
//                          localise, load, start) through the inward service
//                          router to stand-in Spot services, against the nine
//                          bare calls of those services through the same
//                          router to the same stand-in.
//
// "*_to_bare_time_ratio" says how many times longer the flow's side takes
// than its bare form.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "beside_bare.h"
#include "bosdyn/api/autowalk/walks.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib/strings/strings.h"
#include "internal/flow/loader/loader.h"
#include "internal/flow/providers/native_function.h"
#include "internal/flow/providers/spot/autowalk-graph/autowalk_graph.h"
#include "internal/flow/providers/spot/spot.h"
#include "internal/flow/types/vs-graph-format/vs_graph_format.h"
#include "internal/shared/embedded-types/callable.h"
#include "testing/flow/stub_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tarvo::Context;
namespace aw = bosdyn::api::autowalk;
namespace ft = tarvo::flow::types;
namespace spot = tarvo::flow::providers::spot;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The service caller of the flow's host: each call goes through the inward
// router, and its last answer is the final one.
class RouterCaller final : public tarvo::types::Caller {
 public:
  // Keeps a reference, not a copy, so the RoutedServices must outlive this caller and the host
  // that owns it. BM_AutowalkStart declares services first, which means it is destroyed last.
  explicit RouterCaller(tarvo::bench::RoutedServices& services) : services_(services) {}
  tarvo::Result<tarvo::types::CallableResponseQueue> Call(const Context&,
                                                          std::shared_ptr<tarvo::types::CallableRequest> r) override {
    // The queue goes back unread; whoever called must drain it.
    return services_.Route(std::move(r));
  }
  tarvo::Result<tarvo::types::CallableResponse> CallAndHandleResponses(
      const Context& ctx, std::shared_ptr<tarvo::types::CallableRequest> r) override {
    auto answers = services_.Route(std::move(r));
    if (!answers) {
      return tarvo::Fail(answers.error());
    }
    tarvo::types::CallableResponse last;
    while (auto a = (*answers)->receive(ctx)) {
      last = *a;
    }
    if (last.Status != tarvo::types::CallableStatusSuccess) {
      return tarvo::Fail("service failed: {}", last.Msg);
    }
    return last;
  }

 private:
  tarvo::bench::RoutedServices& services_;
};

// A chain of n encoded elements, every fifth acquiring data; the encoded
// texts come back in encoded.
std::string ElementChain(int n, std::vector<std::string>& encoded) {
  // from always names the output that the next connection starts at: first the graph's own
  // "start", then the "out" port of the node just added. For n = 5 this gives five nodes and six
  // connections, the last one leading to "end". With n = 0 "start" would be joined straight to
  // "end".
  json nodes = json::object();
  json fc = json::array();
  json from = {{"fi", "start"}};
  for (int i = 0; i < n; ++i) {
    aw::Element e;
    e.set_name(fmt::format("Inspect {}", i));
    e.set_id(fmt::format("element-{}", i));
    e.mutable_target()->mutable_navigate_to()->set_destination_waypoint_id(fmt::format("wp-{}", i));
    // Takes i = 0, 5, 10 and so on, which is 100 of 500 elements. The size check in
    // BM_AutowalkConversion counts on exactly this share.
    if (i % 5 == 0) {
      e.mutable_action()->mutable_data_acquisition();
    }
    // Texts are appended, so the caller has to pass an empty vector if its size is to equal n. The
    // same text goes into the node's defaults, which gives both sides of the conversion benchmark
    // identical input.
    encoded.push_back(tarvo::strings::Base64Encode(e.SerializeAsString()));
    const std::string id = fmt::format("n{}", i);
    nodes[id] = {{"name", "element"}, {"defaults", {{"encoded", encoded.back()}}}};
    // The json::array call keeps "o" a list even though it holds a single source.
    fc.push_back({{"i", {{"node", id}, {"port", "in"}}}, {"o", json::array({from})}});
    from = {{"node", id}, {"port", "out"}};
  }
  fc.push_back({{"i", {{"fo", "end"}}}, {"o", json::array({from})}});
  return json{{"nodes", json::object()},
              {"graphs", {{"bench", {{"fi", {{"start", json::object()}}}, {"fo", {{"end", json::object()}}},
                                     {"n", nodes}, {"fc", fc}}}}}}
      .dump();
}

void BM_AutowalkConversion(benchmark::State& state) {
  std::vector<std::string> encoded;
  const std::string doc = ElementChain(500, encoded);
  auto host = std::make_shared<tarvo::testing::StubFlowHost>();
  auto loader = tarvo::flow::loader::Loader::New({.host = host, .definition = nullptr, .instanceID = "i", .flowID = "f", .tracerProvider = nullptr});
  const ft::FlowLoadedSourceDefinition source{std::make_shared<tarvo::testing::StubFlowSource>("walks/bench.graph", "spot", "walks"), doc};
  double flow_s = 0;
  double bare_s = 0;
  // The library's own time covers both halves of an iteration, so the comparison has to be read
  // from the counters, which are fed by flow_s and bare_s.
  for (auto _ : state) {
    auto start = Clock::now();
    auto graphs = spot::autowalkgraph::ExtractAutowalkGraphs(*loader, source, tarvo::logging::Nop());
    if (!graphs || graphs->size() != 1) {
      state.SkipWithError("the conversion failed");
      break;
    }
    // The compile callback succeeds at once, so flow_s holds the extraction and conversion but no
    // compile work.
    auto walk = spot::autowalkgraph::ConvertGraphToWalk(Context(), *loader, graphs->begin()->second, "map",
                                                        [](const Context&, const aw::Walk&) { return tarvo::Ok(); });
    // The walk is expected to hold three elements for each encoded one and one more for each that
    // acquires data: 500 * 3 + 100 = 1600. Changing the chain length or the every-fifth rule in
    // ElementChain means changing this number too.
    if (!walk || (*walk)->elements_size() != 500 * 3 + 100) {
      state.SkipWithError("the walk is not whole");
      break;
    }
    flow_s += Seconds(start);
    state.PauseTiming();
    // Drops the services that the conversion advertised on the shared loader, so that each
    // iteration starts from the same state. It runs after flow_s is taken and before start is
    // reset, so neither side pays for it.
    loader->RemoveAllDynamicServices();
    state.ResumeTiming();

    start = Clock::now();
    auto data = ft::vs_graph_format::CreateDependencyGraph(source);
    int parsed = 0;
    for (const auto& text : encoded) {
      auto bytes = tarvo::strings::Base64Decode(text);
      aw::Element e;
      // The conditional applies to the whole && expression, so a text that fails to decode counts
      // as 0 and its bytes are never dereferenced.
      parsed += bytes && e.ParseFromString(*bytes) ? 1 : 0;
    }
    // Keeps the dependency graph alive for the optimizer, as only its success is looked at
    // afterwards.
    benchmark::DoNotOptimize(data);
    if (!data || parsed != 500) {
      state.SkipWithError("the bare parse failed");
      break;
    }
    bare_s += Seconds(start);
  }
  // Mean milliseconds per iteration for the flow side alone; the guard avoids a division by zero
  // when no iteration ran.
  state.counters["conversion_ms"] = state.iterations() > 0 ? flow_s * 1e3 / static_cast<double>(state.iterations()) : 0;
  state.counters["conversion_to_bare_time_ratio"] = bare_s > 0 ? flow_s / bare_s : 0;
}
BENCHMARK(BM_AutowalkConversion)->Unit(benchmark::kMillisecond)->UseRealTime();

// The nine services of an Autowalk run, answered at once by the stand-in.
const std::vector<std::string> kServices = {
    "estop/register", "lease/acquire", "autowalk/compile", "autowalk/load", "autowalk/startAutowalk",
    "docking/getDockingState", "docking/undock", "docking/dock", "graphnav/localizeToNearestFiducial"};

// Builds a callable that owns its payload and sends it once per request, under the transaction id
// of that request. No work is done besides, so the time measured is that of the path to the
// service and back.
tarvo::types::CallableImp Answer(std::string payload) {
  auto definition = std::make_shared<tarvo::types::CallableDefinition>();
  definition->Schema = {R"({"type":["object","null"]})", R"({"type":"object"})"};
  return {std::move(definition), [payload = std::move(payload)](const Context& ctx,
                                                                std::shared_ptr<tarvo::types::CallableRequest> r,
                                                                tarvo::types::CallableResponseQueue q) {
            tarvo::types::CallableResponse a;
            a.Payload = payload;
            a.TxID = r->TxID();
            a.Created = tarvo::time::Now();
            (void)q->send(ctx, std::move(a));
            // Closing marks the single answer as the last one; a reader that drains the queue
            // until it ends, as RouterCaller does, depends on it.
            q->close();
          }};
}

void BM_AutowalkStart(benchmark::State& state) {
  tarvo::bench::RoutedServices services;
  for (const auto& s : kServices) {
    // Only the docking state carries content; the other eight services answer with an empty
    // object. All of them are added before Offer is called.
    services.Add()(s, Answer(s == "docking/getDockingState" ? R"({"dock_state":{"status":1}})" : "{}"));
  }
  services.Offer();
  const Context& ctx = services.context();
  auto host = std::make_shared<tarvo::testing::StubFlowHost>(std::make_shared<RouterCaller>(services));
  auto loader = tarvo::flow::loader::Loader::New({.host = host, .definition = nullptr, .instanceID = "i", .flowID = "f", .tracerProvider = nullptr});
  spot::Provider provider;
  // The hash "site" has to match the suffix of the load callable registered below under
  // kStaticMapPrefix, since that callable stands in for loading this map.
  auto options = provider.ParseRuntimeOptions(
      {ft::Value::MapOf({{"dynamicMapId", ft::Value::Of("yard")}, {"staticMapHash", ft::Value::Of("site")}})});
  // Each step runs only if the one before succeeded, so a failure in the options, the spawn or the
  // cast ends up as the one null check on instance.
  auto spawned = options ? provider.SpawnInstance(ctx, "walks", *loader, *options) : tarvo::Fail("no options");
  auto instance = spawned ? std::dynamic_pointer_cast<spot::Instance>(*spawned) : nullptr;
  if (instance == nullptr) {
    state.SkipWithError("no spot runtime instance");
    return;
  }
  // The static map's load node, answering at once.
  (void)instance->RegisterCallable(nullptr, std::string(spot::kStaticMapPrefix) + "site", "site.map",
                                   tarvo::flow::providers::Native([](const Context&, std::string) { return tarvo::Ok(); }));
  std::vector<std::string> encoded;
  // Five elements are enough here, because loading happens once before the timing and only the
  // "start" call is measured. The encoded texts are not used again.
  if (auto s = instance->LoadSource(ctx, {std::make_shared<tarvo::testing::StubFlowSource>("walks/bench.graph", "spot", "walks"), ElementChain(5, encoded)}); !s) {
    state.SkipWithError("the walk did not load");
    return;
  }
  // The ending "bench" is the name of the graph that ElementChain writes; renaming the graph there
  // breaks this lookup.
  auto ctor = loader->LookupCallableWithPath(nullptr, "autowalk.construct_node_bench");
  auto node = ctor ? (*ctor)->Call(ctx, {tarvo::flow::providers::SymbolValue(nullptr), ft::Value::Of("walk")})
                   : tarvo::Result<ft::Value>(tarvo::Fail("no constructor"));
  auto start = node ? loader->LookupCallable(tarvo::flow::providers::SymbolFromValue(*node), {"start"})
                    : tarvo::Result<std::shared_ptr<ft::CallableSymbol>>(tarvo::Fail("no node"));
  if (!start) {
    state.SkipWithError("no start callable");
    return;
  }
  std::int64_t calls = 0;
  tarvo::bench::TimeServiceBesideBare(
      state, 1, calls, [&] { return (*start)->Call(ctx, {}).has_value(); },
      [&] {
        bool ok = true;
        for (const auto& s : kServices) {
          // The call stands to the left of && so that it is made even after an earlier failure.
          // Every bare round therefore makes all nine calls, and a single failed one still turns
          // the result false.
          ok = services.Call(s, "bare-" + std::to_string(calls), [](const tarvo::types::CallableResponse& a) {
                 return a.Status == tarvo::types::CallableStatusSuccess;
               }) &&
               ok;
        }
        return ok;
      });
}
BENCHMARK(BM_AutowalkStart)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
