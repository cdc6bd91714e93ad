/*
 * Drives the external voxel map node against an in-memory snapshot store, so no test touches a
 * disk. Fixture registers the node constructor with hooks that lead into its SnapshotStore; a
 * frame inserted through the map reaches the write hook, and asking the node for its octree goes
 * back through the read hook. The tests then compare the store's files, write count and removal
 * list, the error texts and the map's events. Two tests call the constructor directly, without a
 * map, to check option errors and logging.
 */
#include "internal/maps/nodes/external-voxelmap/external_voxelmap.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/graph/graph_test_util.h"
#include "corelib/graph/map.h"
#include "corelib/strings/strings.h"
#include "internal/maps/nodes/voxelmap/libflatoctree/octree_test_util.h"

namespace tarvo::maps::externalvoxelmap {
namespace {

using flatoctree::testutil::Pt;
using nlohmann::json;

// The snapshot folder of a dynamic map, in memory: files by MD5 name.
struct SnapshotStore {
  std::map<std::string, std::string> files;
  int writes = 0;
  std::vector<std::string> opened, removed;

  // The hooks from this and the next two methods capture `this`, so the store must stay at its
  // address for as long as a node holds them.
  WriteExternalDataToDiskFunc Writer() {
    return [this](std::istream& in) -> Result<std::string> {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string name = strings::Md5Hex(text);
      // The name comes from the content, so equal snapshots collide on purpose: emplace keeps the
      // first file and `writes` counts new contents only.
      if (files.emplace(name, text).second) {
        ++writes;
      }
      return name;
    };
  }
  ReadExternalDataFromDiskFunc Reader() {
    return [this](const std::string& name) -> Result<std::unique_ptr<std::istream>> {
      // Recorded before the lookup, so an attempt to open a missing file counts too.
      opened.push_back(name);
      auto it = files.find(name);
      if (it == files.end()) {
        return Fail("open {}: no such file or directory", name);
      }
      return std::make_unique<std::istringstream>(it->second);
    };
  }
  RemoveExternalDataFromDiskFunc Remover() {
    return [this](const std::string& name) -> Status {
      // Recorded even when no such file exists; the erase is then a no-op.
      removed.push_back(name);
      files.erase(name);
      return Ok();
    };
  }
};

json Cfg(int depth, double res) { return {{"octreeDepth", depth}, {"octreeResolution", res}, {"refreshOctree", false}}; }

struct Fixture {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // Declared before `l` and so destroyed after it: the map's nodes hold hooks that point into the
  // store.
  SnapshotStore store;
  graph::Listened l;

  Fixture() {
    // The hooks are bound to the node type, not to one node, so nodes made by Add and nodes made
    // by UnmarshalJSON both use this fixture's store.
    l.map->RegisterNodeConstructor(
        std::string(kExternalVoxelNodeType), NewExternalDataVoxelMapNode,
        {graph::WithNodeLogger(logging::Nop().with_output(out).with_level(logging::Severity::kTrace)),
         WithWriteExternalDataToDiskFunc(store.Writer()), WithReadExternalDataFromDiskFunc(store.Reader()),
         WithRemoveExternalDataFromDiskFunc(store.Remover())});
  }
  Status Add(const std::string& id, const graph::DataMap& data, const graph::ExternalDataMap& ext = {}) {
    Status added = Ok();
    graph::Write(*l.map, [&](const graph::MapAccessor& m) {
      // The callback returns nothing, so the status leaves through the captured variable.
      added = m.AddNewNode(id, std::string(kExternalVoxelNodeType), data, ext, {}).second;
    });
    // Drops the events of the add itself, so that a later event count starts from zero.
    l.Take();
    return added;
  }
  void With(const std::string& id, const std::function<void(const graph::NodeAccessor&, ExternalDataVoxelNode&)>& fn) {
    graph::Write(*l.map, [&](const graph::MapAccessor& m) {
      auto node = m.GetNode(id);
      // A fatal assertion in a lambda leaves only the lambda: `fn` is skipped, but the calling
      // test runs on.
      ASSERT_TRUE(node);
      auto* v = dynamic_cast<ExternalDataVoxelNode*>(node->Raw().get());
      ASSERT_NE(v, nullptr);
      fn(*node, *v);
    });
  }
  void Frame(const std::string& id, std::vector<Point> points) {
    ASSERT_TRUE(l.map->ReadWrite(Context::Background(), [&](const Context& ctx, graph::MapAccessor m) -> Status {
      auto node = m.GetNode(id);
      EXPECT_TRUE(node);
      dynamic_cast<PointIngestor*>(node->Raw().get())->InsertFrame(ctx, *CompileIngestionMessage(std::move(points), "f"));
      return Ok();
    }));
  }
  // Counts the voxels at the tree's deepest level. A failed read is passed on as the error, so
  // tests can match its text; the initial 0 remains only when With could not reach the node.
  Result<std::size_t> Voxels(const std::string& id) {
    Result<std::size_t> n = 0;
    With(id, [&](const graph::NodeAccessor&, ExternalDataVoxelNode& v) {
      auto tree = v.Octree(Context::Background());
      n = tree ? Result<std::size_t>(flatoctree::testutil::Voxels(**tree, (*tree)->MaxDepth()).size())
               : Result<std::size_t>(Fail(tree.error()));
    });
    return n;
  }
};

TEST(ExternalVoxelMapNode, Construction) {
  SnapshotStore s;
  auto log = graph::WithNodeLogger(logging::Nop());
  const graph::DataMap data{{"cfg", Cfg(4, 0.5)}};
  // The cases follow the order of the node's checks. With both hooks absent the write hook is the
  // one named, so it is checked before the read hook, and the config is looked at after both.
  // Depth 16 is one past the largest allowed value.
  struct Case {
    std::vector<graph::NodeOption> options;
    graph::DataMap data;
    const char* error;
  } cases[] = {
      {{log, WithReadExternalDataFromDiskFunc(s.Reader())}, data, "no write snapshot to disk function set"},
      {{log}, data, "no write snapshot to disk function set"},
      {{log, WithWriteExternalDataToDiskFunc(s.Writer())}, data, "no read snapshot from disk function set"},
      {{log, WithWriteExternalDataToDiskFunc(s.Writer()), WithReadExternalDataFromDiskFunc(s.Reader())}, {},
       "error creating external data node; no valid cfg in data: missing voxel map config in data"},
      {{log, WithWriteExternalDataToDiskFunc(s.Writer()), WithReadExternalDataFromDiskFunc(s.Reader())},
       {{"cfg", Cfg(16, 0.5)}},
       "error creating external data node; no valid cfg in data: failed to parse voxel map config: octree depth "
       "must be between 0 and 15, got 16"},
      {{[](graph::Node&) -> Status { return Fail("boom"); }}, data,
       "failed to apply option to external data voxel node: boom"},
  };
  for (const auto& c : cases) {
    auto n = NewExternalDataVoxelMapNode({}, nullptr, "x", "voxels.external.v1", c.data, {}, c.options);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().what(), std::string(c.error));
  }
}

TEST(ExternalVoxelMapNode, EachFrameIsOneSnapshot) {
  Fixture f;
  ASSERT_TRUE(f.Add("e", {{"cfg", Cfg(4, 0.5)}}));
  f.Frame("e", {Pt(1, 1, 1), Pt(-1, -1, -1)});
  EXPECT_EQ(*f.Voxels("e"), 2u);
  // Nothing accumulates; the replaced snapshot is removed.
  f.Frame("e", {Pt(2, 2, 2)});
  // One voxel rather than three shows that the second frame replaced the first; its file went with
  // it, hence one file and one removal below.
  EXPECT_EQ(*f.Voxels("e"), 1u);
  EXPECT_EQ(f.store.files.size(), 1u);
  EXPECT_EQ(f.store.removed.size(), 1u);
  // Equal voxels give one name and one file.
  const int writes = f.store.writes;
  f.Frame("e", {Pt(2, 2, 2)});
  EXPECT_EQ(f.store.writes, writes);
  EXPECT_EQ(f.store.removed.size(), 1u);
  // Each stored frame is reported twice.
  f.l.Take();
  // The origin has not been stored before, so this frame makes a new snapshot rather than
  // repeating the last one.
  f.Frame("e", {Pt(0, 0, 0)});
  auto types = f.l.Types();
  EXPECT_EQ(std::count(types.begin(), types.end(), std::string(graph::kNodeDataChangedEvent)), 2);
}

// Both nodes store the same voxels and so share one file name. When `a` moves on to another
// snapshot, the old file must remain, or reading `b` would fail.
TEST(ExternalVoxelMapNode, SharedSnapshotsStay) {
  Fixture f;
  ASSERT_TRUE(f.Add("a", {{"cfg", Cfg(4, 0.5)}}));
  ASSERT_TRUE(f.Add("b", {{"cfg", Cfg(4, 0.5)}}));
  f.Frame("a", {Pt(1, 1, 1)});
  f.Frame("b", {Pt(1, 1, 1)});
  f.Frame("a", {Pt(2, 2, 2)});
  EXPECT_TRUE(f.store.removed.empty());  // b still refers to it
  EXPECT_EQ(*f.Voxels("b"), 1u);
}

TEST(ExternalVoxelMapNode, ReadingBackFailures) {
  Fixture f;
  ASSERT_TRUE(f.Add("e", {{"cfg", Cfg(4, 0.5)}}));
  EXPECT_EQ(f.Voxels("e").error().what(), "failed to get voxel bytes from disk: no external voxel data found");
  f.Frame("e", {Pt(100, 0, 0)});  // outside the cube: an empty snapshot
  // The text differs from the one above: a snapshot was stored for the frame, and reading it back
  // is what finds no voxels.
  EXPECT_EQ(f.Voxels("e").error().what(), "failed to get voxel bytes from disk: empty voxels in snapshot");
  f.With("e", [](const graph::NodeAccessor& n, ExternalDataVoxelNode&) {
    EXPECT_EQ(n.SetData("cfg", Cfg(4, 0.5)).error().what(), "external data voxel node does not support setting data");
    // Clearing the external data brings the node back to the state before its first frame, as the
    // repeated first error shows.
    ASSERT_TRUE(n.SetExternalData("voxelData", nullptr));
  });
  EXPECT_EQ(f.Voxels("e").error().what(), "failed to get voxel bytes from disk: no external voxel data found");
  // A name from map data that is no snapshot name never reaches the reader.
  const std::size_t opened = f.store.opened.size();
  // Adding the node succeeds; the bad name is refused only when the octree is asked for.
  ASSERT_TRUE(f.Add("evil", {{"cfg", Cfg(4, 0.5)}},
                    {{"voxelData", std::make_shared<graph::DefaultExternalData>("voxelData", "../x", "b64")}}));
  EXPECT_EQ(f.Voxels("evil").error().what(),
            "failed to get voxel bytes from disk: failed to read voxel snapshot from disk: invalid snapshot name");
  EXPECT_EQ(f.store.opened.size(), opened);
}

// No remove hook is given and construction still succeeds, so that hook is optional, unlike the
// other two. The failed write must appear in the log exactly once.
TEST(ExternalVoxelMapNode, FailingHooksAreLogged) {
  auto out = std::make_shared<logging::MemoryOutput>();
  auto node = NewExternalDataVoxelMapNode(
      {}, nullptr, "x", "voxels.external.v1", {{"cfg", Cfg(4, 0.5)}}, {},
      std::vector<graph::NodeOption>{
          graph::WithNodeLogger(logging::Nop().with_output(out).with_level(logging::Severity::kTrace)),
          WithWriteExternalDataToDiskFunc(
              [](std::istream&) -> Result<std::string> { return Fail("write external data func not implemented"); }),
          WithReadExternalDataFromDiskFunc([](const std::string&) -> Result<std::unique_ptr<std::istream>> {
            return Fail("read external data func not implemented");
          })});
  ASSERT_TRUE(node);
  dynamic_cast<PointIngestor*>(node->get())->InsertFrame(Context::Background(), *CompileIngestionMessage({Pt(0, 0, 0)}, ""));
  EXPECT_EQ(out->count("failed to write voxel data to disk"), 1u);
}

TEST(ExternalVoxelMapNode, MapJSONRoundTrip) {
  Fixture f;
  ASSERT_TRUE(f.Add("e", {{"cfg", Cfg(4, 0.5)}}));
  f.Frame("e", {Pt(1, 1, 1), Pt(-2, 1, 0)});
  const std::string text = graph::JSONOf(*f.l.map);
  Fixture g;
  // The map's JSON refers to the snapshot by name, so the second store needs the file itself
  // before the voxels can be read.
  g.store.files = f.store.files;
  ASSERT_TRUE(g.l.map->UnmarshalJSON(text));
  EXPECT_EQ(*g.Voxels("e"), 2u);
  // Loading and writing again must give the identical text, the snapshot name included.
  EXPECT_EQ(graph::JSONOf(*g.l.map), text);
}

}  // namespace
}  // namespace tarvo::maps::externalvoxelmap
