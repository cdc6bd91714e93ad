/*
 * Checks the grid conversions first as plain functions and then through a running adapter. Most
 * cases start from one 2 × 2 grid that holds a cell of each class, so a wrong class, row order or
 * offset shows up in the expected points or pixels. The adapter tests deliver messages as JSON and
 * wait for the instruments, graph nodes or log lines that follow, since the effects may appear
 * later than the delivery.
 */
#include "internal/maps/adapters/ros/occupancygrid/occupancygrid.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/maps/adapters/ros/frame/ros_adapter_test_util.h"
#include "internal/maps/dynamic-map/dynamic_map.h"

namespace tarvo::maps::ros {
namespace {

using nlohmann::json;
using testutil::Eventually;

// A 2 × 2 grid of resolution 0.5 at the origin (1, 2).
json Grid(std::vector<int> data = {-1, 0, 100, 50}, double resolution = 0.5) {
  // Row 0 holds -1 and 0, row 1 holds 100 and 50, so by default only the second row is included.
  return {{"header", {{"frame_id", "/map"}}},
          {"info",
           {{"resolution", resolution},
            {"width", 2},
            {"height", 2},
            {"origin", {{"position", {{"x", 1}, {"y", 2}, {"z", 0}}}, {"orientation", {{"w", 1}}}}}}},
          {"data", data}};
}
// The result is dereferenced unchecked, so the JSON passed in has to decode.
ros_types::OccupancyGrid Decoded(const json& grid) { return *ros_types::UnmarshalJSON<ros_types::OccupancyGrid>(grid.dump()); }

// Compared exactly: the expected coordinates, such as 1.25 and 2.75, are sums of powers of two and
// lose nothing in 32-bit floats.
struct Summary {
  double x, y;
  std::array<std::uint8_t, 3> color;
  bool operator==(const Summary&) const = default;
};
std::vector<Summary> Summarise(const std::vector<Point>& points) {
  std::vector<Summary> out;
  for (const auto& p : points) {
    out.push_back({p.Location().X, p.Location().Y, {p.Color().R, p.Color().G, p.Color().B}});
  }
  return out;
}

TEST(GridPoints, IncludedCellsAtTheirCentresInTheirClassColours) {
  auto points = GridPoints(Decoded(Grid()), CellClasses{});
  ASSERT_TRUE(points);
  // Row 1: column 0 (100) and column 1 (50).
  EXPECT_EQ(Summarise(*points), (std::vector<Summary>{{1.25, 2.75, {20, 20, 20}}, {1.75, 2.75, {244, 0, 255}}}));

  // With every class on, the points come out in the order of the data, row 0 first.
  CellClasses all;
  all.Unexplored = all.Unoccupied = true;
  auto every = GridPoints(Decoded(Grid()), all);
  ASSERT_TRUE(every);
  EXPECT_EQ(Summarise(*every), (std::vector<Summary>{{1.25, 2.25, {255, 255, 255}},
                                                     {1.75, 2.25, {50, 255, 50}},
                                                     {1.25, 2.75, {20, 20, 20}},
                                                     {1.75, 2.75, {244, 0, 255}}}));

  // Data shorter than the grid is read as far as it goes.
  auto shorter = GridPoints(Decoded(Grid({100})), CellClasses{});
  ASSERT_TRUE(shorter);
  EXPECT_EQ(Summarise(*shorter), (std::vector<Summary>{{1.25, 2.25, {20, 20, 20}}}));

  // Either missing part refuses the whole grid rather than giving an empty list.
  json headless = Grid();
  headless.erase("header");
  EXPECT_FALSE(GridPoints(Decoded(headless), CellClasses{}));
  json noOrigin = Grid();
  noOrigin["info"].erase("origin");
  EXPECT_FALSE(GridPoints(Decoded(noOrigin), CellClasses{}));
  // Width × height beyond 32 bits, with little data: bounded by the data.
  json huge = Grid({100, 100});
  // The product, 18446744065119617025, still fits in 64 bits. In 32 bits it would wrap to 1 and
  // only one of the two cells would be read.
  huge["info"]["width"] = 4294967295u;
  huge["info"]["height"] = 4294967295u;
  auto bounded = GridPoints(Decoded(huge), CellClasses{});
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->size(), 2u);
}

TEST(GridImage, OneImageAtTheGridsResolutionAndPlace) {
  RasterTilerConfig raster;
  raster.ResolutionX = raster.ResolutionY = 0.5;
  raster.PixelFormat = "rgba";
  raster.UnknownColor = RasterColor{1, 2, 3, 4};
  auto image = GridImage(Decoded(Grid()), CellClasses{}, raster);
  ASSERT_TRUE(image) << image.error().what();
  // The origin (1, 2) divided by 0.5 is pixel (2, 4), and two cells each way end at (4, 6).
  EXPECT_EQ(image->Bounds(), (Rect{2, 4, 4, 6}));
  EXPECT_EQ(image->At(2, 4), Color::FromNRGBA(1, 2, 3, 4)) << "an excluded cell keeps the fill";
  EXPECT_EQ(image->At(2, 5), Color::FromNRGBA(20, 20, 20, 255));
  EXPECT_EQ(image->At(3, 5), Color::FromNRGBA(244, 0, 255, 255));

  struct Case {
    json grid;
    double configured;
    std::string error;  // empty: accepted
  };
  json large = Grid();
  // 16384 × 8192 is exactly 2^27, so this grid is one row too tall. Its four data entries do not
  // matter, as the declared size is what is limited.
  large["info"]["width"] = 16384;
  large["info"]["height"] = 8193;
  json infoless = Grid();
  infoless.erase("info");
  // The empty list replaces the default data, and the accepted case shows that a grid without any
  // data still makes an image. The two near resolutions lie on either side of the 1 % limit, at
  // about 0.8 % and 2 %.
  for (const Case& c : std::vector<Case>{
           {Grid({}, 0.0504), 0.05, ""},
           {Grid({}, 0.051), 0.05,
            "occupancyGrid raster resolution mismatch: configured (0.050000, 0.050000) vs native 0.051000; omit "
            "resolutionX/Y in rasterSettings to use native resolution automatically"},
           {Grid({}, 0), 0.05, "occupancyGrid native resolution is zero or negative"},
           {large, 0.5, "occupancyGrid raster image too large: 16384x8193 = 134234112 pixels (max 134217728)"},
           {infoless, 0.5, "occupancyGrid has no MapMetaData"},
       }) {
    SCOPED_TRACE(c.grid.dump());
    raster.ResolutionX = raster.ResolutionY = c.configured;
    auto made = GridImage(Decoded(c.grid), CellClasses{}, raster);
    if (c.error.empty()) {
      EXPECT_TRUE(made) << made.error().what();
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().what(), c.error);
    }
  }
}

TEST(OccupancyGridAdapter, ColourSettings) {
  struct Case {
    json value;
    std::array<std::uint8_t, 3> want;
  };
  // In turn: three numbers reduced to their low bytes (300 - 256 = 44, -1 + 256 = 255, 10.9 cut to
  // 10), a value that is no list, a list of the wrong length, and a list with an entry that is no
  // number. The default is white, so falling back cannot be confused with the black of a wrong
  // length.
  for (const Case& c : std::vector<Case>{
           {{300, -1, 10.9}, {44, 255, 10}},
           {"white", {255, 255, 255}},
           {{1, 2}, {0, 0, 0}},
           {{1, "a", 2}, {255, 255, 255}},
       }) {
    SCOPED_TRACE(c.value.dump());
    testutil::Hooks hooks;
    testutil::Logs logs;
    OccupancyGridAdapter adapter("grid", hooks.Deps(), logs.log);
    EXPECT_TRUE(adapter.SetConfig({{"source", "/ros/map"}, {"unexploredColor", c.value}}));
    EXPECT_EQ(adapter.Classes().UnexploredColor, c.want);
  }
}

std::shared_ptr<graph::Map> GridLayerGraph() {
  return dynamicmap::CreateMapWithNodeConstructors(logging::Nop(), nullptr, nullptr);
}

TEST(OccupancyGridAdapter, GridsGoIntoAVoxelLayer) {
  testutil::Running f(NewOccupancyGridAdapter, "grid", {{"source", "/ros/map"}, {"outputMode", "voxelmap"}});
  f.map->graph = GridLayerGraph();
  f.DeliverWhenIdle(Grid());
  // The layer's node carries the adapter's name.
  ASSERT_TRUE(Eventually([&] { return testutil::NodeType(f.graph(), "grid") == "voxels.v1"; }));
  // The message says "/map", but the node is "map": the frame's leading slash is gone by the time
  // it reaches the graph.
  EXPECT_EQ(testutil::NodeType(f.graph(), "map"), "FRAME");
  // Only 100 and 50 are included by default, hence two points from four cells.
  EXPECT_EQ(f.hooks.Instrument("adapters/grid/lastPointsIngested"), 2);
  EXPECT_TRUE(f.hooks.Instrument("adapters/grid/occupancyGridMetadata")
                  .get<std::string>()
                  .starts_with(R"({"map_load_time":null,"resolution":0.5,"width":2,"height":2,"origin":{)"))
      << f.hooks.Instrument("adapters/grid/occupancyGridMetadata");
  EXPECT_TRUE(f.graph().Read(Context::Background(), [](const Context&, graph::MapReadAccessor m) {
    return m.GetEdgeByID("ros.occgrid.observation.v1_map_to_grid") ? Ok() : Fail("no observation edge");
  }));
}

TEST(OccupancyGridAdapter, TheFirstGridResolvesTheRasterAndFailuresLogOnceUntilAGoodGrid) {
  // The raster settings are empty, so the resolution has to come from the first grid, 0.5.
  testutil::Running f(NewOccupancyGridAdapter, "grid",
                      {{"source", "/ros/map"}, {"outputMode", "rastermap"}, {"rasterSettings", json::object()}});
  f.map->graph = GridLayerGraph();
  const auto delivered = [&](const json& grid, const std::string& instrument, const json& value) {
    f.DeliverWhenIdle(grid);
    return Eventually([&] { return f.hooks.Instrument(instrument) == value; });
  };
  // Four although two cells are excluded, because the raster path counts data entries.
  ASSERT_TRUE(delivered(Grid(), "adapters/grid/lastPointsIngested", 4));
  ASSERT_TRUE(Eventually([&] { return testutil::NodeType(f.graph(), "grid") == "raster.v1"; }));
  std::vector<NRGBA> pixels;
  ASSERT_TRUE(f.graph().Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) -> Status {
    auto* node = dynamic_cast<PixelRasterNode*>(m.GetNode("grid")->Raw().get());
    if (node == nullptr) {
      return Fail("not a raster node");
    }
    // Pixel (2, 4) is the excluded -1 cell and shows the default fill, which is transparent; (2,
    // 5) is the cell of value 100.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{2, 4}, {2, 5}}) {
      auto pixel = node->GetPixel(x, y);
      pixels.push_back(pixel ? pixel->ToNRGBA() : NRGBA{1, 1, 1, 1});
    }
    return Ok();
  }));
  EXPECT_EQ(pixels, (std::vector<NRGBA>{{0, 0, 0, 0}, {20, 20, 20, 255}}));

  // Another resolution than the first grid's, twice: one line.
  f.DeliverWhenIdle(Grid({}, 0.25));
  f.DeliverWhenIdle(Grid({}, 0.25));
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("resolution mismatch") >= 1; }));
  // One entry, so that the awaited value 1 differs from the 4 left by the first grid and can only
  // come from this one.
  ASSERT_TRUE(delivered(Grid({100}), "adapters/grid/lastPointsIngested", 1));
  EXPECT_EQ(f.logs.out->count("failed to decode occupancyGrid as raster image (further errors suppressed)"), 1u);
  // After a good grid the next failure logs again.
  f.DeliverWhenIdle(Grid({}, 0.25));
  EXPECT_TRUE(Eventually([&] {
    return f.logs.out->count("failed to decode occupancyGrid as raster image (further errors suppressed)") == 2;
  }));
}

}  // namespace
}  // namespace tarvo::maps::ros
