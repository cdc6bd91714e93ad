// Fuzz target: the visual-script document reader and the dependency step,
// which read documents that platform resources and scripts supply. Any
// crash, sanitizer report or broken invariant (a fatal fault) is a finding.
// Invariants: a failure is either a decoding failure naming the resource or
// the cycle refusal; a success sets every graph's path, processes every
// graph of the relation and picks a main graph exactly when there is one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "corelib/core/fatal.h"
#include "internal/flow/types/vs-graph-format/vs_graph_format.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    tarvo::core::Fatal("broken invariant");
  }
}

class Source final : public tarvo::flow::types::FlowSourceDefinition {
 public:
  std::string Path() override { return "fuzz.graph"; }
  std::string Provider() override { return "visualscript"; }
  std::string Runtime() override { return "vs"; }
  tarvo::flow::types::ValueList RuntimeOpts() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::flow::types::vs_graph_format;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto graph = CreateDependencyGraph({std::make_shared<Source>(), bytes});
  if (!graph) {
    const std::string text = graph.error().what();
    Check(text.starts_with("could not unmarshal source (fuzz.graph): ") || text == "cycle detected within graph");
    return 0;
  }
  for (const auto& [name, schema] : graph->Schemas.Graphs) {
    Check(schema.FilePath == "fuzz.graph");
    Check(graph->Tree.contains(name));
  }
  for (const auto& [name, node] : graph->Tree) {
    Check(node.Processed && node.Name == name);
  }
  Check((graph->MainNode == nullptr) == graph->Tree.empty());
  if (graph->MainNode != nullptr) {
    Check(graph->Tree.contains(graph->MainNode->Name));
  }
  return 0;
}
