/*
 * Drives the voxel tiler through map transactions: points go in as frames, and the tests examine
 * the tile nodes, edges, voxels and log messages that result. Fixture registers the tiler and both
 * kinds of voxel map in one map, because the tiler builds its tiles from those node types. A test
 * adds a tiler with Add, sends points with Frame and reads back with NodeIDs or Compile. Frame
 * passes on no result from the insertion, so dropped points and frames are recognised by counting
 * log messages.
 */
#include "internal/maps/nodes/voxeltiler/voxeltiler.h"

#include <algorithm>
#include <iterator>
#include <limits>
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
#include "corelib/graph/transform_edge.h"
#include "corelib/strings/strings.h"
#include "internal/maps/nodes/external-voxelmap/external_voxelmap.h"
#include "internal/maps/nodes/voxelmap/libflatoctree/octree_test_util.h"
#include "internal/maps/nodes/voxelmap/voxelmap.h"

namespace tarvo::maps::voxeltiler {
namespace {

using flatoctree::testutil::Pt;
using nlohmann::json;

// Settings in the JSON form that the "cfg" data entry takes. A tile's side follows from the first
// two: depth 2 at 0.25 gives 0.25 × 4 = 1, depth 3 gives 2.
json Cfg(int depth, double res, bool refresh) {
  return {{"octreeDepth", depth}, {"octreeResolution", res}, {"refreshOctree", refresh}};
}

// A map with every voxel layer constructor registered, snapshots in memory.
struct Fixture {
  // The order of these members matters: they are destroyed in reverse, so the map in l goes before
  // the log output and the files that its nodes write to. The registered callbacks also hold this,
  // so a Fixture must not be copied or moved.
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // Snapshot bytes by the MD5 of their content. Writing the same content twice gives the same name
  // and leaves one entry.
  std::map<std::string, std::string> files;
  graph::Listened l;

  Fixture() { Register(*l.map); }
  void Register(graph::Map& map) {
    auto log = graph::WithNodeLogger(logging::Nop().with_output(out).with_level(logging::Severity::kTrace));
    map.RegisterNodeConstructor(std::string(kVoxelTilerNodeType), NewVoxelTilerNode, {log});
    map.RegisterNodeConstructor(std::string(voxelmap::kVoxelNodeType), voxelmap::NewVoxelMapNode, {log});
    map.RegisterNodeConstructor(
        std::string(externalvoxelmap::kExternalVoxelNodeType), externalvoxelmap::NewExternalDataVoxelMapNode,
        {log, externalvoxelmap::WithWriteExternalDataToDiskFunc([this](std::istream& in) -> Result<std::string> {
           std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
           const std::string name = strings::Md5Hex(text);
           files[name] = text;
           return name;
         }),
         externalvoxelmap::WithReadExternalDataFromDiskFunc(
             [this](const std::string& name) -> Result<std::unique_ptr<std::istream>> {
               // at() throws for a name that was not stored, so a map loaded in a second fixture
               // needs the first one's files copied over beforehand.
               return std::make_unique<std::istringstream>(files.at(name));
             })});
  }
  // Hands back the result of AddNewNode itself, so a test can check the text of a refusal. Options
  // given here apply to this one node, on top of the logger registered with its constructor.
  Status Add(const std::string& id, const std::string& type, const graph::DataMap& data,
             std::vector<graph::NodeOption> options = {}) {
    Status added = Ok();
    graph::Write(*l.map, [&](const graph::MapAccessor& m) { added = m.AddNewNode(id, type, data, {}, options).second; });
    return added;
  }
  // Sends one frame inside a write transaction, whose context InsertFrame needs to nest its own.
  // The id must name a node that ingests points, since the cast result is used without a check. It
  // returns void because ASSERT_TRUE can only be used in such a function; a failed assertion
  // leaves Frame but not the calling test.
  void Frame(const std::string& id, std::vector<Point> points) {
    ASSERT_TRUE(l.map->ReadWrite(Context::Background(), [&](const Context& ctx, graph::MapAccessor m) -> Status {
      auto node = m.GetNode(id);
      EXPECT_TRUE(node);
      dynamic_cast<PointIngestor*>(node->Raw().get())->InsertFrame(ctx, *CompileIngestionMessage(std::move(points), "f"));
      return Ok();
    }));
  }
  // The tiler itself is in the list, so a size of 3 means two tiles. Sorting makes whole-list
  // comparisons stable and puts "t" before its tiles, being a prefix of their ids.
  std::vector<std::string> NodeIDs() {
    std::vector<std::string> ids;
    graph::Write(*l.map, [&](const graph::MapAccessor& m) {
      m.Nodes().Run([&](const graph::NodeAccessor& n) {
        ids.push_back(n.ID());
        return true;
      });
    });
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Collects points until the sequence ends or gives an error. After an error the points read so
  // far are still returned, so a caller that passes no error string sees just a shorter list.
  std::vector<Point> Compile(const std::string& id, std::string* error = nullptr) {
    std::vector<Point> points;
    std::shared_ptr<graph::Node> raw;
    // The shared pointer is taken out of the transaction and keeps the node alive while the
    // sequence runs below.
    graph::Write(*l.map, [&](const graph::MapAccessor& m) { raw = m.GetNode(id)->Raw(); });
    // The sequence opens its own transaction when it is run.
    {
      auto* tiler = dynamic_cast<VoxelTilerNode*>(raw.get());
      EXPECT_NE(tiler, nullptr);
      tiler->CompilePoints(Context::Background()).Run([&](const Result<Point>& p) {
        if (!p) {
          if (error != nullptr) {
            *error = p.error().what();
          }
          return false;
        }
        points.push_back(*p);
        return true;
      });
    }
    return points;
  }
  graph::NodeAccessor Get(const graph::MapAccessor& m, const std::string& id) { return *m.GetNode(id); }
};

TEST(VoxelTilerNode, PointsGoToTheirTilesInLocalCoordinates) {
  Fixture f;
  // Depth 2 at 0.25: tiles of side 1.
  ASSERT_TRUE(f.Add("t", std::string(kVoxelTilerNodeType), {{"cfg", Cfg(2, 0.25, false)}}));
  // Tiles are half-open, so a shared face belongs to the higher tile: 0.5 is the lower face of
  // tile 1, which covers 0.5 to 1.5, and is -0.5 from its centre. Likewise -0.5 still belongs to
  // tile 0. For -1.6 the tile is -2, covering -2.5 to -1.5, and the local position is -1.6 + 2 =
  // 0.4.
  struct Case {
    double x;
    const char* tile;
    double local;
  } cases[] = {{0.5, "t_tile_1:0:0", -0.5}, {-0.5, "t_tile_0:0:0", -0.5}, {0.49, "t_tile_0:0:0", 0.49},
               {-1.6, "t_tile_-2:0:0", 0.4}};
  for (const auto& c : cases) {
    Fixture g;
    ASSERT_TRUE(g.Add("t", std::string(kVoxelTilerNodeType), {{"cfg", Cfg(2, 0.25, false)}}));
    g.Frame("t", {Pt(c.x, 0, 0)});
    const auto ids = g.NodeIDs();
    ASSERT_EQ(ids, (std::vector<std::string>{"t", c.tile})) << c.x;
    // Both edges must exist: TRANSFORM places the tile and contains.tile marks it as the tiler's.
    graph::Write(*g.l.map, [&](const graph::MapAccessor& m) {
      auto edge = m.GetEdge("t", c.tile, "TRANSFORM");
      ASSERT_TRUE(edge);
      EXPECT_TRUE(m.GetEdge("t", c.tile, "contains.tile"));
      auto* tile = dynamic_cast<voxelmap::VoxelNode*>(g.Get(m, c.tile).Raw().get());
      auto tree = tile->Octree(Context::Background());
      ASSERT_TRUE(tree);
      auto v = flatoctree::testutil::Voxels(**tree, 2);
      ASSERT_EQ(v.size(), 1u);
      // The voxel centre nearest the local position (a position on the upper
      // face goes to the last voxel).
      EXPECT_NEAR(v[0].Location().X, c.local, 0.25 + 1e-9) << c.x;
    });
    // CompilePoints gives the voxel centre offset by the tile centre.
    auto points = g.Compile("t");
    ASSERT_EQ(points.size(), 1u);
    // A stored point comes back as its voxel's centre, so it is compared within one voxel, 0.25,
    // and not for equality.
    EXPECT_NEAR(points[0].Location().X, c.x, 0.25 + 1e-9);
  }
}

TEST(VoxelTilerNode, RefreshPrunesUntouchedTiles) {
  for (bool refresh : {true, false}) {
    Fixture f;
    ASSERT_TRUE(f.Add("t", std::string(kVoxelTilerNodeType), {{"cfg", Cfg(2, 0.25, refresh)}}));
    // With side 1 these points fall in tiles 0:0:0 and 3:0:0, which with the tiler makes 3 nodes.
    f.Frame("t", {Pt(0, 0, 0), Pt(3, 0, 0)});
    EXPECT_EQ(f.NodeIDs().size(), 3u);
    // The point lands in the new tile 0:5:0. With refresh the two earlier tiles go, leaving 2
    // nodes; without it they stay, making 4.
    f.Frame("t", {Pt(0, 5, 0)});
    EXPECT_EQ(f.NodeIDs().size(), refresh ? 2u : 4u) << refresh;
    // An empty frame touches no tile, so with refresh it removes the last one, and without refresh
    // it changes nothing.
    f.Frame("t", {});
    EXPECT_EQ(f.NodeIDs().size(), refresh ? 1u : 4u) << refresh;
  }
}

TEST(VoxelTilerNode, HostilePointsAndSettings) {
  Fixture f;
  ASSERT_TRUE(f.Add("t", std::string(kVoxelTilerNodeType), {{"cfg", Cfg(2, 0.25, false)}}));
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // NaN, infinity and coordinates too large for a tile index are dropped without creating a tile.
  // The message is counted once for the frame, not once for each of the four points.
  f.Frame("t", {Pt(nan, 0, 0), Pt(0, inf, 0), Pt(1e300, 0, 0), Pt(0, 0, -1e300)});
  EXPECT_EQ(f.NodeIDs(), std::vector<std::string>{"t"});
  EXPECT_EQ(f.out->count("points outside any tile dropped"), 1u);
  // A depth no octree can have is refused where it enters.
  auto bad = f.Add("u", std::string(kVoxelTilerNodeType), {{"cfg", Cfg(16, 0.25, false)}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().what().find("octree depth must be between 0 and 15, got 16"), std::string::npos);
  // Given by an option it is unchecked until a frame comes: then dropped.
  ASSERT_TRUE(f.Add("w", std::string(kVoxelTilerNodeType), {}, {voxelmap::WithVoxelConfig({40, 1e300, false})}));
  f.Frame("w", {Pt(0, 0, 0)});
  EXPECT_EQ(f.out->count("failed to insert frame into tiler; invalid voxel configuration"), 1u);
}

TEST(VoxelTilerNode, DataAndConstruction) {
  Fixture f;
  EXPECT_EQ(f.Add("x", std::string(kVoxelTilerNodeType), {{"cfg", Cfg(2, 0.25, false)}, {"extra", 1}}).error().what(),
            "failed to created voxel tiler; not allowed to add additional data");
  // Called directly with an empty map pointer and no change hook: the absent logger is reported
  // before either of them is needed.
  auto noLog = NewVoxelTilerNode({}, nullptr, "x", "voxels.tiler.v1", {}, {}, {});
  EXPECT_EQ(noLog.error().what(), "voxel tiler created without a valid logger");
  ASSERT_TRUE(f.Add("t", std::string(kVoxelTilerNodeType), {}));
  EXPECT_EQ(f.out->count("voxel tiler node created without a valid voxel configuration"), 1u);
  // A tiler without settings is allowed to exist, but it cannot work out a tile side, so the frame
  // is dropped with a message until "cfg" is set.
  f.Frame("t", {Pt(0, 0, 0)});
  EXPECT_EQ(f.out->count("failed to insert frame into tiler; no voxel configuration set"), 1u);
  graph::Write(*f.l.map, [&](const graph::MapAccessor& m) {
    auto t = f.Get(m, "t");
    // The value must be a real bool; the string "true" is not converted.
    EXPECT_EQ(t.SetData("storeExternally", "true").error().what(), "unable to case store externally value to bool");
    EXPECT_EQ(t.SetData("other", 1).error().what(), "can't write data to tiler node, must ingest points");
    ASSERT_TRUE(t.SetData("cfg", Cfg(2, 0.25, false)));
  });
  f.Frame("t", {Pt(0, 0, 0), Pt(2, 0, 0)});
  EXPECT_EQ(f.NodeIDs().size(), 3u);
  f.l.Take();
  graph::Write(*f.l.map, [&](const graph::MapAccessor& m) {
    ASSERT_TRUE(f.Get(m, "t").SetData("cfg", Cfg(2, 0.25, false)));  // same: tiles stay
  });
  EXPECT_EQ(f.NodeIDs().size(), 3u);
  // Depth 3 doubles the side from 1 to 2, so the old tiles no longer fit the grid and are deleted.
  // The equal settings written just before left them in place.
  graph::Write(*f.l.map, [&](const graph::MapAccessor& m) { ASSERT_TRUE(f.Get(m, "t").SetData("cfg", Cfg(3, 0.25, false))); });
  EXPECT_EQ(f.NodeIDs(), std::vector<std::string>{"t"});
  auto types = f.l.Types();
  EXPECT_NE(std::find(types.begin(), types.end(), std::string(graph::kNodeDataChangedEvent)), types.end());
}

TEST(VoxelTilerNode, AdoptionAndLeftoverEdges) {
  Fixture f;
  ASSERT_TRUE(f.Add("t", std::string(kVoxelTilerNodeType), {{"cfg", Cfg(2, 0.25, false)}}));
  // A voxel map that already has a tile's id, but no edges to the tiler. The frame must take it
  // over as tile 0:0:0, and Compile finding the voxel through the tiler shows that it did.
  ASSERT_TRUE(f.Add("t_tile_0:0:0", std::string(voxelmap::kVoxelNodeType), {{"cfg", Cfg(2, 0.25, false)}}));
  f.Frame("t", {Pt(0, 0, 0)});
  EXPECT_EQ(f.Compile("t").size(), 1u);  // adopted
  ASSERT_TRUE(f.Add("t_tile_5:0:0", std::string(voxelmap::kVoxelNodeType), {{"cfg", Cfg(2, 0.25, false)}}));
  // Here the TRANSFORM edge exists before the tile is adopted, so the tiler's attempt to add its
  // own fails and is logged.
  graph::Write(*f.l.map, [&](const graph::MapAccessor& m) {
    ASSERT_TRUE(m.AddNewEdge("t", "t_tile_5:0:0", "TRANSFORM", {}, {}, {}).second);
  });
  f.Frame("t", {Pt(5, 0, 0)});
  EXPECT_EQ(f.out->count("failed to create transform edge for new tile"), 1u);
}

// Every voxel layer type in one map, saved as JSON and read into a map with
// the constructors registered: every voxel is still there.
TEST(VoxelTilerNode, AllVoxelLayersSurviveTheMapsJSON) {
  Fixture f;
  ASSERT_TRUE(f.Add("t", std::string(kVoxelTilerNodeType), {{"cfg", Cfg(2, 0.25, false)}}));
  ASSERT_TRUE(f.Add("x", std::string(kVoxelTilerNodeType), {{"cfg", Cfg(2, 0.25, false)}}, {WithExternalDataVoxels()}));
  ASSERT_TRUE(f.Add("v", std::string(voxelmap::kVoxelNodeType), {{"cfg", Cfg(6, 0.1, false)}}));
  ASSERT_TRUE(f.Add("e", std::string(externalvoxelmap::kExternalVoxelNodeType), {{"cfg", Cfg(6, 0.1, false)}}));
  // The tilers put the first and third points in tile 0:0:0 and the second in -1:1:2, so more than
  // one tile goes through the JSON. The plain layers have a side of 0.1 × 64 = 6.4, wide enough
  // for the whole frame.
  const std::vector<Point> frame = {Pt(0.1, 0.2, 0.3, 1, 2, 3), Pt(-1.2, 0.7, 2.4, 4, 5, 6), Pt(0.3, -0.3, 0.1)};
  for (const char* id : {"t", "x", "v", "e"}) {
    f.Frame(id, frame);
  }
  const std::size_t tiled = f.Compile("t").size(), external = f.Compile("x").size();
  EXPECT_EQ(tiled, 3u);
  EXPECT_EQ(external, 3u);
  const std::string text = graph::JSONOf(*f.l.map);
  Fixture g;
  // Must come before UnmarshalJSON, so that external layers can find their snapshots by name in
  // the new fixture.
  g.files = f.files;
  ASSERT_TRUE(g.l.map->UnmarshalJSON(text));
  EXPECT_EQ(g.Compile("t").size(), tiled);
  EXPECT_EQ(g.Compile("x").size(), external);
  graph::Write(*g.l.map, [&](const graph::MapAccessor& m) {
    for (const char* id : {"v", "e"}) {
      auto* exporter = dynamic_cast<voxelmap::OctreeExporter*>(g.Get(m, id).Raw().get());
      auto tree = exporter->Octree(Context::Background());
      ASSERT_TRUE(tree) << id;
      EXPECT_EQ(flatoctree::testutil::Voxels(**tree, 6).size(), 3u) << id;
    }
  });
  // Saving the loaded map again must give the same text, which also covers edges and data that the
  // voxel counts do not.
  EXPECT_EQ(graph::JSONOf(*g.l.map), text);
}

}  // namespace
}  // namespace tarvo::maps::voxeltiler
