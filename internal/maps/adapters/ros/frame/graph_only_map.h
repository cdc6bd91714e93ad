// A dynamic map that is only its graph: what the adapters' writes use of a
// map, for their tests and benchmarks. Only Map(), Read() and ID() do
// anything.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/map.h"
#include "internal/maps/common/contracts.h"

namespace tarvo::maps::ros {

// The stubbed calls come in three kinds: void ones return at once, lookups give an empty result,
// and stubs returning a Status or Result fail with "not here", so a test that strays into one of
// those sees an error instead of a false success.
class GraphOnlyMap final : public DynamicMap {
 public:
  // Made with the object and public, so a test can look straight into the graph that the adapter
  // under test writes to through Map().
  std::shared_ptr<graph::Map> graph = graph::NewMap();

  std::map<std::string, std::shared_ptr<Adapter>> Adapters() override { return {}; }
  void AttachAdapter(const std::string&, std::shared_ptr<Adapter>) override {}
  void Clear(const Context&) override {}
  void DetachAdapter(const std::string&) override {}
  void DetachAllAdapters() override {}
  // Null, so code run against this map has to get its dependencies elsewhere, as the adapters do
  // from their constructor.
  std::shared_ptr<const ComponentDependencies> GetComponentDependencies() override { return nullptr; }
  std::string ID() override { return "lab"; }
  Status Insert(const Context&, graph::MapReadAccessor) override { return Fail("not here"); }
  std::optional<std::string> IsSnapshotSavedToDisk(const std::string&) override { return std::nullopt; }
  std::shared_ptr<graph::Map> Map() override { return graph; }
  Status Merge(const Context&, graph::MapReadAccessor) override { return Fail("not here"); }
  Status Read(const Context& ctx, const graph::Map::ReadFn& fn) override { return graph->Read(ctx, fn); }
  Result<std::unique_ptr<std::istream>> ReadSnapshotFromDisk(const std::string&) override { return Fail("not here"); }
  void Run(const Context&) override {}
  void Wait() override {}
  Result<std::string> WriteSnapshotToDisk(std::istream&) override { return Fail("not here"); }
  Result<WrittenMap> WriteToDisk(const Context&, const std::string&, const std::string&) override {
    return Fail("not here");
  }
};

}  // namespace tarvo::maps::ros
