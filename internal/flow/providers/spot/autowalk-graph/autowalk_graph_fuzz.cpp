// Fuzz target: the conversion of a visual-script document into Autowalk
// walks, which reads documents that platform resources and scripts supply.
// Any crash, sanitizer report or broken invariant (a fatal fault) is a
// finding. Invariants: a failure carries one of the extraction's texts; a
// success gives, per graph, element names that are all different, each
// report element naming a report service that is advertised; the walk holds
// the graph's elements and, with a dock, the three of its return; and
// removing the loader's services leaves none behind.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "corelib/core/fatal.h"
#include "internal/flow/loader/loader.h"
#include "internal/flow/providers/spot/autowalk-graph/autowalk_graph.h"
#include "internal/shared/embedded-types/callable.h"
#include "testing/flow/stub_host.h"

namespace {

using namespace tarvo;
using flow::providers::spot::autowalkgraph::AutowalkGraph;

void Check(bool ok) {
  if (!ok) {
    core::Fatal("broken invariant");
  }
}

using Host = ::tarvo::testing::StubFlowHost;

std::set<std::string> Services(Host& host) {
  types::TreelikeQuery all;
  all.Type = types::kTreelikeQueryAll;
  std::set<std::string> out;
  for (const auto& [name, _] : host.callable.GetCallableDefinitions(all)) {
    out.insert(name);
  }
  return out;
}

bool KnownFailure(const std::string& text) {
  for (const char* prefix : {"error creating dependency graph: ", "error finding graph IO: ",
                             "error converting forward connections to map: ", "error constructing autowalk graph: "}) {
    if (text.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

void CheckGraph(flow::types::FlowLoader& loader, Host& host, AutowalkGraph& graph) {
  const std::set<std::string> advertised = Services(host);
  std::set<std::string> names;
  for (const auto& e : graph.elementsInOrder) {
    Check(names.insert(e->name()).second);
    // Report elements are made here (incoming ones are dropped), so any
    // element named as one is one of this conversion's.
    const std::string& n = e->name();
    if (n.ends_with(" - Report Step Start") || n.ends_with(" - Report Step Data") ||
        n.ends_with(" - Report Step Success")) {
      Check(e->action().has_remote_grpc() && e->action().remote_grpc().inputs_size() == 1);
      const std::string uri = e->action().remote_grpc().inputs(0).value().constant().string_value();
      Check(uri == "/" + host.callable.Root() + "/flows/f/i/" + e->id());
      Check(advertised.contains("flows/f/i/" + e->id()));
    }
  }
  auto walk = flow::providers::spot::autowalkgraph::ConvertGraphToWalk(
      Context(), loader, graph, "map", [](const Context&, const bosdyn::api::autowalk::Walk&) { return Ok(); });
  if (!walk) {
    // Only the return to the dock can fail here, on a taken name.
    Check(graph.dock != nullptr);
    return;
  }
  const int extra = (*walk)->elements_size() - static_cast<int>(graph.elementsInOrder.size());
  Check(extra == 0 || (graph.dock != nullptr && extra == 3));
  Check((*walk)->global_parameters().group_name() == "fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto host = std::make_shared<Host>();
  auto loader = flow::loader::Loader::New(
      {.host = host, .definition = nullptr, .log = logging::Nop(), .instanceID = "i", .flowID = "f"});
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto graphs = flow::providers::spot::autowalkgraph::ExtractAutowalkGraphs(
      *loader, {std::make_shared<::tarvo::testing::StubFlowSource>("walks/fuzz.graph", "spot", "walks"), bytes}, logging::Nop());
  if (!graphs) {
    Check(KnownFailure(graphs.error().what()));
  } else {
    for (auto& [name, graph] : *graphs) {
      CheckGraph(*loader, *host, graph);
    }
  }
  loader->RemoveAllDynamicServices();
  Check(Services(*host).empty());
  return 0;
}
