/*
 * Drives the voxel map node through a real map: construction data, frames, change reports, new
 * settings and the JSON round trip. Fixture registers the constructor, and its helpers look the
 * node up by id inside a write transaction. Add discards the events of the creation, so Changes
 * counts what happened after it; the tests also rely on each Changes call starting a new count.
 */
#include "internal/maps/nodes/voxelmap/voxelmap.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/graph/graph_test_util.h"
#include "corelib/graph/map.h"
#include "corelib/strings/strings.h"
#include "internal/maps/nodes/voxelmap/libflatoctree/octree_test_util.h"

namespace tarvo::maps::voxelmap {
namespace {

using flatoctree::testutil::Pt;
using nlohmann::json;

// Takes the values unchecked, so that the tests can build depths such as 16 or -1 for the parser
// to refuse.
json Cfg(int depth, double res, bool refresh) {
  return {{"octreeDepth", depth}, {"octreeResolution", res}, {"refreshOctree", refresh}};
}

// A map with the voxel map constructor registered and a listener.
struct Fixture {
  // Collects the node's log output; failures of InsertFrame can be seen only there.
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  graph::Listened l;

  Fixture() {
    // The logger option is required, since the constructor refuses a node without a logger.
    l.map->RegisterNodeConstructor(
        std::string(kVoxelNodeType), NewVoxelMapNode,
        {graph::WithNodeLogger(logging::Nop().with_output(out).with_level(logging::Severity::kTrace))});
  }
  Status Add(const std::string& id, const graph::DataMap& data, std::vector<graph::NodeOption> options = {}) {
    Status added = Ok();
    graph::Write(*l.map, [&](const graph::MapAccessor& m) {
      added = m.AddNewNode(id, std::string(kVoxelNodeType), data, {}, options).second;
    });
    l.Take();
    return added;
  }
  // Hands over both the accessor, for data access through the graph, and the node's own interface.
  // A failed ASSERT leaves only the lambda: fn is then not called, and the test goes on, marked as
  // failed.
  void With(const std::string& id, const std::function<void(const graph::NodeAccessor&, VoxelNode&)>& fn) {
    graph::Write(*l.map, [&](const graph::MapAccessor& m) {
      auto node = m.GetNode(id);
      ASSERT_TRUE(node);
      auto* voxel = dynamic_cast<VoxelNode*>(node->Raw().get());
      ASSERT_NE(voxel, nullptr);
      fn(*node, *voxel);
    });
  }
  void Frame(const std::string& id, std::vector<Point> points) {
    With(id, [&](const graph::NodeAccessor&, VoxelNode& v) {
      v.InsertFrame(Context::Background(), *CompileIngestionMessage(std::move(points), "f"));
    });
  }
  int Changes() {
    auto types = l.Types();
    return static_cast<int>(std::count(types.begin(), types.end(), std::string(graph::kNodeDataChangedEvent)));
  }
  // Counts at the octree's own deepest level, not at the configured depth. The result stays 0 if
  // there is no octree.
  std::size_t VoxelCount(const std::string& id) {
    std::size_t n = 0;
    With(id, [&](const graph::NodeAccessor&, VoxelNode& v) {
      auto tree = v.Octree(Context::Background());
      ASSERT_TRUE(tree);
      n = flatoctree::testutil::Voxels(**tree, (*tree)->MaxDepth()).size();
    });
    return n;
  }
};

// The text "AAAA" passes base64 decoding and fails only when the header is read. In the last case
// the unknown key is accepted, because settings from an option keep the constructor from reading
// the data.
TEST(VoxelMapNode, ConstructionData) {
  struct Case {
    graph::DataMap data;
    std::vector<graph::NodeOption> options;
    const char* error;  // null: accepted
  } cases[] = {
      {{{"cfg", Cfg(8, 0.02, false)}, {"voxelData", ""}}, {}, nullptr},
      {{{"cfg", Cfg(8, 0.02, false)}, {"extra", 1}}, {}, "failed to created voxel map; not allowed to add additional data"},
      {{{"cfg", Cfg(16, 0.02, false)}}, {},
       "failed to create voxel map; bad voxel config; failed to parse: failed to parse voxel map config: octree depth "
       "must be between 0 and 15, got 16"},
      {{{"cfg", Cfg(-1, 0.02, false)}}, {},
       "failed to create voxel map; bad voxel config; failed to parse: failed to parse voxel map config: octree depth "
       "must be between 0 and 15, got -1"},
      {{{"cfg", Cfg(8, 0.02, false)}, {"voxelData", "AAAA"}}, {},
       "failed to create voxel map: failed to read voxelData: failed to read header: failed to read messageID: unexpected EOF"},
      {{{"extra", 1}}, {WithVoxelConfig({8, 0.02, false})}, nullptr},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.Add("v", c.data, c.options);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().what();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().what().find(c.error), std::string::npos) << st.error().what();
    }
  }
  Fixture f;
  auto st = f.Add("", {});
  EXPECT_FALSE(st);
  // Called directly, as nodes made through the fixture do get a logger. A null map and hook do no
  // harm here, because construction uses neither.
  auto noLog = NewVoxelMapNode({}, nullptr, "x", "voxels.v1", {}, {}, {});
  ASSERT_FALSE(noLog);
  EXPECT_EQ(noLog.error().what(), "voxel map created without a valid logger");
}

// A node without settings can be created but drops its frames: it has no octree, and its voxel
// text is "".
TEST(VoxelMapNode, FrameBeforeConfig) {
  Fixture f;
  ASSERT_TRUE(f.Add("v", {}));
  EXPECT_EQ(f.out->count("voxel map node created without a valid config"), 1u);
  f.Frame("v", {Pt(0, 0, 0)});
  EXPECT_EQ(f.out->count("failed to insert frame; no voxel configuration set"), 1u);
  f.With("v", [](const graph::NodeAccessor& n, VoxelNode& v) {
    EXPECT_EQ(v.Octree(Context::Background()).error().what(), "octree not initialized");
    EXPECT_EQ(*n.GetData("voxelData"), json(""));
    EXPECT_FALSE(n.GetData("cfg"));
  });
}

// With depth 4 and resolution 0.5 the octree is 0.5 * 16 = 8 wide, from -4 to 4 on each axis. So
// 1, 2 and -3 lie inside and 100 lies outside.
TEST(VoxelMapNode, RefreshAndReports) {
  Fixture f;
  ASSERT_TRUE(f.Add("r", {{"cfg", Cfg(4, 0.5, true)}}));
  f.Frame("r", {Pt(1, 1, 1), Pt(-1, -1, -1)});
  f.Frame("r", {Pt(2, 2, 2)});
  EXPECT_EQ(f.Changes(), 2);
  // Refresh removes the voxels that the newer frame does not hit: the first frame leaves two, the
  // second only its own one.
  EXPECT_EQ(f.VoxelCount("r"), 1u);

  ASSERT_TRUE(f.Add("a", {{"cfg", Cfg(4, 0.5, false)}}));
  f.Frame("a", {Pt(100, 0, 0)});  // outside: no node made, no report
  EXPECT_EQ(f.Changes(), 0);
  f.Frame("a", {Pt(1, 1, 1)});
  EXPECT_EQ(f.Changes(), 1);
  // The same voxel again creates no node: no report once the creations
  // were reported (the creation list is emptied with its report).
  f.Frame("a", {Pt(1, 1, 1)});
  EXPECT_EQ(f.Changes(), 0);
  // This octant has no nodes yet, so coarse ones are created on the way down, and that is
  // reported.
  f.Frame("a", {Pt(-3, -3, -3)});
  EXPECT_EQ(f.Changes(), 1);
  EXPECT_EQ(f.VoxelCount("a"), 2u);
  // Clear always reports, even with only the root left.
  f.With("a", [](const graph::NodeAccessor&, VoxelNode& v) {
    v.Clear(Context::Background());
    v.Clear(Context::Background());
    EXPECT_EQ(v.NodeCount(Context::Background()), 1u);
  });
  EXPECT_EQ(f.Changes(), 2);
}

TEST(VoxelMapNode, DataWrites) {
  Fixture f;
  ASSERT_TRUE(f.Add("v", {{"cfg", Cfg(4, 0.5, false)}}));
  f.Frame("v", {Pt(1, 1, 1)});
  // Discards the report of the frame, so the count at the end covers only the writes below.
  f.l.Take();
  f.With("v", [](const graph::NodeAccessor& n, VoxelNode& v) {
    EXPECT_EQ(n.SetData("voxelData", "x").error().what(), "can't write data to voxel node, must ingest points");
    EXPECT_TRUE(n.SetData("cfg", Cfg(4, 0.5, false)));  // same values: nothing happens
    // One point makes one node on each level below the root: 1 + 4 = 5. After the accepted change
    // only the root is left.
    EXPECT_EQ(v.NodeCount(Context::Background()), 5u);
    auto bad = n.SetData("cfg", Cfg(16, 0.5, false));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().what().find("failed to set voxel config; failed to parse"), std::string::npos);
    EXPECT_TRUE(n.SetData("cfg", Cfg(3, 0.5, false)));
    EXPECT_EQ(v.NodeCount(Context::Background()), 1u);
    auto tree = v.Octree(Context::Background());
    EXPECT_EQ((*tree)->MaxDepth(), 4);  // the geometry stays
  });
  // Only the change to depth 3 counts; the two refused writes and the one with equal values report
  // nothing.
  EXPECT_EQ(f.Changes(), 1);
}

TEST(VoxelMapNode, ExportIsStableAndSurvivesTheMapsJSON) {
  Fixture f;
  ASSERT_TRUE(f.Add("v", {{"cfg", Cfg(6, 0.1, false)}}));
  f.Frame("v", {Pt(0.5, 0.5, 0.5, 1, 2, 3), Pt(-1, 2, 0.3, 9, 8, 7), Pt(5, 5, 5)});  // one outside
  const std::string text = graph::JSONOf(*f.l.map);
  EXPECT_EQ(graph::JSONOf(*f.l.map), text);  // an unchanged layer writes the same text
  std::string voxelData;
  f.With("v", [&](const graph::NodeAccessor& n, VoxelNode&) { voxelData = n.GetData("voxelData")->get<std::string>(); });
  // The octree reaches 0.1 * 64 / 2 = 3.2 from its centre, so the point at 5 is left out and two
  // records of 11 bytes remain.
  EXPECT_EQ(strings::Base64Decode(voxelData)->size(), 86u + 2 * 11);
  Fixture g;
  ASSERT_TRUE(g.l.map->UnmarshalJSON(text));
  EXPECT_EQ(g.VoxelCount("v"), 2u);
  // Equal text also requires an equal message id, which holds because the id is computed from the
  // records.
  EXPECT_EQ(graph::JSONOf(*g.l.map), text);
}

}  // namespace
}  // namespace tarvo::maps::voxelmap
