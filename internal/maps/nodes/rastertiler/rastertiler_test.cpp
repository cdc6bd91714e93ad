/*
 * Runs the tiler inside a real map: each fixture registers the raster and tiler constructors, adds
 * one tiler with the id "grid", writes through the RasterTiler interface, and then compares what
 * the tiler reads with the nodes and edges the map holds. Tiles are 512 × 512 pixels unless a
 * test's config sets other sizes. Effects of a write are asserted at once, while whatever depends
 * on the cache rebuild or on the watcher of deletions is polled with Eventually, because those run
 * as separate jobs. Tests that restore a map from JSON register the constructors on the second map
 * first, as reading it has to construct both node types.
 */
#include "internal/maps/nodes/rastertiler/rastertiler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/graph/graph_test_util.h"
#include "corelib/graph/map.h"
#include "corelib/graph/transform_edge.h"
#include "internal/maps/nodes/rastermap/rastermap.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::maps::rastertiler {
namespace {

using nlohmann::json;
using rastermap::RasterNode;

// Opaque red is the usual written value, as it differs from every unknown colour used here. Fully
// transparent black is what a blank RGBA pixel reads as, and also the unknown colour of a config
// that names none.
const Color kRed = Color::FromNRGBA(255, 0, 0, 255);
const Color kClear = Color::FromNRGBA(0, 0, 0, 0);

// Both types are needed even where a test only touches the tiler, since its tiles are raster nodes
// made by the same map. The returned output collects the log entries of both down to trace level,
// so tests can count warnings.
std::shared_ptr<logging::MemoryOutput> Registered(graph::Map& map) {
  auto out = std::make_shared<logging::MemoryOutput>();
  const auto log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  map.RegisterNodeConstructor(std::string(rastermap::kRasterNodeType), rastermap::NewRasterMapNode,
                              {graph::WithNodeLogger(log)});
  map.RegisterNodeConstructor(std::string(kRasterTilerNodeType), NewRasterTilerNode, {graph::WithNodeLogger(log)});
  return out;
}

// The members initialise in this order: the map has to exist before Registered takes it.
struct Fixture {
  std::shared_ptr<graph::Map> map = graph::NewMap();
  std::shared_ptr<logging::MemoryOutput> out = Registered(*map);

  // A null config leaves the "cfg" key out of the data altogether, which is how WithoutConfig gets
  // a tiler with no settings.
  explicit Fixture(json cfg = {{"resolutionX", 0.05}}) {
    graph::Write(*map, [&](const graph::MapAccessor& m) {
      graph::DataMap data;
      if (!cfg.is_null()) {
        data["cfg"] = cfg;
      }
      auto [node, added] = m.AddNewNode("grid", std::string(kRasterTilerNodeType), data, {}, {});
      // A failed assertion returns from this lambda, not from the constructor; raw then stays
      // null, and so does tiler after the cast.
      ASSERT_TRUE(added) << added.error().what();
      raw = node->Raw();
    });
    tiler = dynamic_cast<RasterTiler*>(raw.get());
  }

  // Collects every raster node of the map, whether or not an edge ties it to the tiler, so a stray
  // tile shows up too. Sorting makes the result independent of the visiting order; '-' sorts
  // before the digits, so tile -1 comes before tile 0.
  std::vector<std::string> TileIDs() {
    std::vector<std::string> ids;
    graph::Write(*map, [&](const graph::MapAccessor& m) {
      m.Nodes().Run([&](const graph::NodeAccessor& n) {
        if (n.Type() == rastermap::kRasterNodeType) {
          ids.push_back(n.ID());
        }
        return true;
      });
    });
    return graph::Sorted(ids);
  }

  // A tile as the map holds it.
  std::shared_ptr<RasterNode> Tile(const std::string& id) {
    // Stays null when the id is missing or names a node of another type.
    std::shared_ptr<RasterNode> tile;
    graph::Write(*map, [&](const graph::MapAccessor& m) {
      if (auto node = m.GetNode(id)) {
        tile = std::dynamic_pointer_cast<RasterNode>(node->Raw());
      }
    });
    return tile;
  }

  // Owns the node; tiler is a plain pointer to the same object and is valid while this is held,
  // even after the map has dropped the node.
  std::shared_ptr<graph::Node> raw;
  RasterTiler* tiler = nullptr;
};

// The rectangle is half open, so {0, 0, 1, 1} is a single pixel.
Image Filled(PixelKind kind, Rect r, Color c) {
  auto image = Image::New(kind, r);
  EXPECT_TRUE(image);
  image->Fill(c);
  return std::move(*image);
}

// Covers the floor division by itself and then through SetPixel, where it also decides the pixel's
// place inside its tile.
TEST(RasterTiler, Geometry) {
  // Integer division in C++ truncates towards zero, so -1 / 512 and -513 / 512 would give 0 and -1
  // where the floor is -1 and -2. An exact multiple such as -512 must not be moved down a second
  // time. The two extreme rows catch arithmetic that shifts the pixel before dividing and so
  // overflows.
  struct Case {
    std::int64_t pixel, size, tile;
  } cases[] = {{-1, 512, -1}, {-512, 512, -1}, {-513, 512, -2}, {511, 512, 0}, {512, 512, 1}, {0, 512, 0},
               {std::numeric_limits<std::int64_t>::min(), 1, std::numeric_limits<std::int64_t>::min()},
               {std::numeric_limits<std::int64_t>::max(), 3, std::numeric_limits<std::int64_t>::max() / 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(pixelToTile(c.pixel, c.size), c.tile) << c.pixel << " / " << c.size;
  }
  EXPECT_EQ(tileNodeID("grid", -1, 2), "grid_tile_-1:2");

  Fixture f;
  // Pixel -1 lies in tile -1, which starts at -512, so its place in the tile is -1 + 512 = 511.
  // Pixel 512 opens tile 1 at place 0.
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), -1, -1, kRed));
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 512, 0, kRed));
  EXPECT_EQ(f.TileIDs(), (std::vector<std::string>{"grid_tile_-1:-1", "grid_tile_1:0"}));
  EXPECT_EQ(*f.Tile("grid_tile_-1:-1")->GetPixel(511, 511), kRed);
  EXPECT_EQ(*f.Tile("grid_tile_1:0")->GetPixel(0, 0), kRed);
  EXPECT_EQ(*f.tiler->GetPixel(-1, -1), kRed);
  // This pixel's tile exists but the pixel was not written, so the answer comes from the blank
  // tile.
  EXPECT_EQ(*f.tiler->GetPixel(-2, -1), kClear);
  EXPECT_EQ(*f.tiler->GetPixel(5000, 5000), kClear);  // no tile: the unknown colour
}

// X1 and Y1 are exclusive. The last case is the single pixel (-513, -1), which must create tile -2
// and not tile -1, although its X1 of -512 is the first pixel of tile -1.
TEST(RasterTiler, SetImageWritesTheTilesItCovers) {
  struct Case {
    Rect r;
    std::vector<std::string> tiles;
  } cases[] = {
      {{0, 0, 1024, 512}, {"grid_tile_0:0", "grid_tile_1:0"}},
      {{-1, 0, 1, 1}, {"grid_tile_-1:0", "grid_tile_0:0"}},
      {{-513, -1, -512, 0}, {"grid_tile_-2:-1"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.tiler->SetImage(Context::Background(), Filled(PixelKind::kRGBA, c.r, kRed)));
    EXPECT_EQ(f.TileIDs(), c.tiles);
    // The first and last pixel of the rectangle, which lie in different tiles in the first two
    // cases.
    EXPECT_EQ(*f.tiler->GetPixel(c.r.X0, c.r.Y0), kRed);
    EXPECT_EQ(*f.tiler->GetPixel(c.r.X1 - 1, c.r.Y1 - 1), kRed);
    // One pixel past the right edge: in the first case it falls in a tile that does not exist, in
    // the second in an unwritten part of tile 0.
    EXPECT_EQ(*f.tiler->GetPixel(c.r.X1, c.r.Y1 - 1), kClear);
  }
}

TEST(RasterTiler, NewTilesArePlacedAndContained) {
  Fixture f;
  // X = 1024 is the first pixel of tile 2, and Y = -1 lies in tile -1.
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 2 * 512, -1, kRed));
  graph::Write(*f.map, [&](const graph::MapAccessor& m) {
    auto placed = m.GetEdge("grid", "grid_tile_2:-1", "TRANSFORM");
    ASSERT_TRUE(placed);
    auto* edge = dynamic_cast<graph::TransformEdge*>(placed->Raw().get());
    ASSERT_NE(edge, nullptr);
    // The offset is tile index × tile size × resolution: 2 × 512 × 0.05 = 51.2 and -1 × 512 × 0.05
    // = -25.6. The config gives no resolutionY, so Y uses the same 0.05.
    auto t = edge->GetTransform()->Translation();
    EXPECT_DOUBLE_EQ(t.X, 51.2);
    EXPECT_DOUBLE_EQ(t.Y, -25.6);
    EXPECT_EQ(t.Z, 0);
    EXPECT_TRUE(m.GetEdge("grid", "grid_tile_2:-1", "contains.tile"));
    // The tile's own bounds start at 0 wherever it lies; its position is held by the TRANSFORM
    // edge alone.
    const json cfg = *m.GetNode("grid_tile_2:-1")->GetData("cfg");
    EXPECT_EQ(cfg["minX"], 0);
    EXPECT_EQ(cfg["maxX"], 512);
    EXPECT_EQ(cfg["maxY"], 512);
  });
}

// Without settings a tiler can still be added, warns once and answers reads with the transparent
// default, while writes and composites fail with the same error.
TEST(RasterTiler, WithoutConfig) {
  Fixture f(nullptr);
  EXPECT_EQ(testing::LogEntriesWith(*f.out, "raster tiler node created without a valid config").size(), 1U);
  EXPECT_EQ(*f.tiler->GetPixel(3, 4), kClear);
  EXPECT_EQ(f.tiler->SetPixel(Context::Background(), 0, 0, kRed).error().what(), "raster tiler has no config");
  EXPECT_EQ(f.tiler->SetImage(Context::Background(), Filled(PixelKind::kRGBA, {0, 0, 1, 1}, kRed)).error().what(),
            "raster tiler has no config");
  EXPECT_EQ(f.tiler->CompileImage(Context::Background()).error().what(), "raster tiler has no config");
  // It writes its "cfg" as null and reads back.
  const std::string text = graph::JSONOf(*f.map);
  auto fresh = graph::NewMap();
  Registered(*fresh);
  EXPECT_TRUE(fresh->UnmarshalJSON(text));
}

// Bad data must make AddNewNode fail with the constructor's full message.
TEST(RasterTiler, ConstructorErrors) {
  auto map = graph::NewMap();
  Registered(*map);
  struct Case {
    graph::DataMap data;
    std::string error;
  } cases[] = {
      {{{"cfg", json::object()}, {"img", ""}}, "failed to create raster tiler node; unknown data key: img"},
      {{{"cfg", {{"resolutionX", 0.1}, {"pixelFormat", "cmyk"}}}},
       "failed to create raster tiler node; bad config: failed to parse raster tiler config: raster tiler config "
       "unknown pixel format: cmyk"},
  };
  for (const auto& c : cases) {
    // Both cases use the id "t", so a failed attempt must leave no node behind, or the second
    // would meet a taken id.
    graph::Write(*map, [&](const graph::MapAccessor& m) {
      auto [node, added] = m.AddNewNode("t", std::string(kRasterTilerNodeType), c.data, {}, {});
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().what(), c.error);
    });
  }
  // Neither direct call passes a logger. The second also has an empty id and reports that instead,
  // so the id has to be examined before the logger.
  EXPECT_EQ(NewRasterTilerNode({}, nullptr, "t", "", {}, {}, {}).error().what(),
            "raster tiler node created without a valid logger");
  EXPECT_EQ(NewRasterTilerNode({}, nullptr, "", "", {}, {}, {}).error().what(), "empty id");
}

// Each case makes one tile with a red pixel, then overwrites it so that the tile may hold nothing
// but the unknown colour.
TEST(RasterTiler, TilesLeftUnknownArePruned) {
  struct Case {
    std::string pixelFormat;
    json unknown;
    Color cleared;
    bool kept;
    NRGBA reads;
  } cases[] = {
      {"rgba", nullptr, kClear, false, {0, 0, 0, 0}},
      // Grey never equals a colour below full alpha: the tile stays, and its
      // pixel reads as opaque black.
      {"gray8", nullptr, kClear, true, {0, 0, 0, 255}},
      {"gray8", "black", Color::Gray8(0), false, {0, 0, 0, 255}},
      {"rgba", "blue", Color::FromNRGBA(0, 0, 255, 255), false, {0, 0, 255, 255}},
  };
  // A null entry leaves unknownColor out of the config, so the tiler falls back to its default.
  for (const auto& c : cases) {
    json cfg = {{"resolutionX", 1}, {"pixelFormat", c.pixelFormat}};
    if (!c.unknown.is_null()) {
      cfg["unknownColor"] = c.unknown;
    }
    Fixture f(cfg);
    ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 7, 7, kRed));
    // The red pixel differs from the unknown colour in all four cases, so the first write has to
    // leave its tile in place.
    ASSERT_EQ(f.TileIDs().size(), 1U);
    if (c.unknown.is_null()) {
      // A fresh tile starts blank, not in the unknown colour; set the rest.
      ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 7, 7, c.cleared));
    } else {
      ASSERT_TRUE(f.tiler->SetImage(Context::Background(), Filled(PixelKind::kRGBA, {0, 0, 512, 512}, c.cleared)));
    }
    // No waiting: the pruning is part of the write and is finished when SetPixel or SetImage
    // returns.
    EXPECT_EQ(f.TileIDs().size(), c.kept ? 1U : 0U) << c.pixelFormat;
    // For a pruned tile this reads the unknown colour through the missing tile, for the kept one
    // the stored pixel.
    EXPECT_EQ(f.tiler->GetPixel(7, 7)->ToNRGBA(), c.reads) << c.pixelFormat;
  }
}

// Pixels 0 and 1535 lie in tiles 0 and 2, so the composite spans 3 × 512 = 1536 columns and tile 1
// is a gap.
TEST(RasterTiler, CompileImageFillsGapsWithTheUnknownColour) {
  Fixture f({{"resolutionX", 1}, {"unknownColor", "blue"}});
  auto none = f.tiler->CompileImage(Context::Background());
  ASSERT_TRUE(none);
  // A tiler without tiles is a success that holds a null image, so callers have to test the
  // pointer as well as the result.
  EXPECT_EQ(*none, nullptr);
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 0, 0, kRed));
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 1024 + 511, 511, kRed));
  auto image = f.tiler->CompileImage(Context::Background());
  ASSERT_TRUE(image) << image.error().what();
  ASSERT_NE(*image, nullptr);
  EXPECT_EQ((*image)->Bounds(), (Rect{0, 0, 1536, 512}));
  EXPECT_EQ((*image)->At(0, 0), kRed);
  EXPECT_EQ((*image)->At(1535, 511), kRed);
  EXPECT_EQ((*image)->At(1, 0), kClear);                                   // a fresh tile is blank
  EXPECT_EQ((*image)->At(700, 100), Color::FromNRGBA(0, 0, 255, 255));  // no tile: the unknown colour
}

TEST(RasterTiler, CompileImageRefusesCompositesOverTheCap) {
  // 64 × 64 tiles: the tiles (0, 0) and (32767, 0) span exactly 2^27 pixels.
  Fixture f({{"resolutionX", 1}, {"tileWidth", 64}, {"tileHeight", 64}, {"pixelFormat", "gray8"}});
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 0, 0, Color::Gray8(9)));
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 32767 * 64, 0, Color::Gray8(9)));
  auto exact = f.tiler->CompileImage(Context::Background());
  ASSERT_TRUE(exact) << exact.error().what();
  EXPECT_EQ((*exact)->Bounds().Width() * (*exact)->Bounds().Height(), std::uint64_t{1} << 27);
  // Drops the image of 2^27 pixels before going on, so that it does not stay in memory for the
  // rest of the test.
  exact->reset();
  // One tile further right makes 32769 × 4096 = 134,221,824 pixels, 4096 over the limit of
  // 134,217,728. The gap counts in full, though just three tiles exist.
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 32768 * 64, 0, Color::Gray8(9)));
  EXPECT_EQ(f.tiler->CompileImage(Context::Background()).error().what(),
            "compiled raster image would exceed maximum pixel count");
  // Tiles at the ends of the 64-bit range: refused without overflow.
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::int64_t>::min(), Color::Gray8(9)));
  EXPECT_EQ(f.tiler->CompileImage(Context::Background()).error().what(),
            "compiled raster image would exceed maximum pixel count");
}

// With the default height of 512 a tile would have 2^31 × 512 = 2^40 pixels. The size is refused
// when the first write tries to create the tile, not when the tiler is added.
TEST(RasterTiler, HugeTileSizesFailWithoutLargeAllocations) {
  Fixture f({{"resolutionX", 1}, {"tileWidth", 1LL << 31}});
  auto refused = f.tiler->SetPixel(Context::Background(), 0, 0, kRed);
  ASSERT_FALSE(refused);
  // The prefix shows the wrapping of each layer in order: SetPixel, tile creation, raster node
  // constructor. The text between it and the limit message is left open.
  EXPECT_TRUE(refused.error().what().starts_with("failed to get or create tile for SetPixel: failed to create raster "
                                                 "tile node: failed to create raster node; bad config dimensions: "))
      << refused.error().what();
  EXPECT_NE(refused.error().what().find("exceeds the maximum pixel count"), std::string::npos);
  // The failed creation must not leave a half-made tile in the map.
  EXPECT_TRUE(f.TileIDs().empty());
}

// A new "cfg" is compared with the current one after its defaults are filled in. In the second
// case resolutionX takes its value from resolutionY, so the settings turn out equal and the tiles
// stay.
TEST(RasterTiler, ConfigChangesDiscardTheTiles) {
  struct Case {
    std::string name;
    json cfg;
    bool keeps;
  } cases[] = {
      {"equal", {{"resolutionX", 0.05}}, true},
      {"equal after defaults", {{"resolutionY", 0.05}, {"tileWidth", 512}, {"pixelFormat", "rgba"}}, true},
      {"unknown colour", {{"resolutionX", 0.05}, {"unknownColor", "blue"}}, false},
      {"tile size", {{"resolutionX", 0.05}, {"tileHeight", 256}}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 3, 3, kRed));
    // The discarding has to be done when this write to the map returns, as the next lines do not
    // wait.
    graph::Write(*f.map, [&](const graph::MapAccessor& m) { ASSERT_TRUE(m.GetNode("grid")->SetData("cfg", c.cfg)); });
    EXPECT_EQ(f.TileIDs().size(), c.keeps ? 1U : 0U) << c.name;
    // A discarded tile reads as transparent or blue, neither of which equals red.
    EXPECT_EQ(*f.tiler->GetPixel(3, 3) == kRed, c.keeps) << c.name;
  }
}

// A cached tile can be gone from the map before the cache knows it. The first half writes in that
// window, the second after the watcher has caught up.
TEST(RasterTiler, TilesDeletedByOthersAreRecreatedBlank) {
  Fixture f;
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 3, 3, kRed));
  graph::Write(*f.map, [&](const graph::MapAccessor& m) { ASSERT_TRUE(m.DeleteNode("grid_tile_0:0")); });
  // The write right after the deletion reaches the map, also before the
  // watcher has taken the deletion event.
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 4, 4, kRed));
  auto tile = f.Tile("grid_tile_0:0");
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(*tile->GetPixel(4, 4), kRed);
  EXPECT_EQ(*tile->GetPixel(3, 3), kClear);

  // Once the watcher took the deletion, the cache forgets the tile.
  graph::Write(*f.map, [&](const graph::MapAccessor& m) { ASSERT_TRUE(m.DeleteNode("grid_tile_0:0")); });
  // Polled, since the cache may still answer from the deleted tile until the watcher's job has
  // run.
  EXPECT_TRUE(testing::Eventually([&] { return *f.tiler->GetPixel(4, 4) == kClear; }));
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 5, 5, kRed));
  // The recreated tile starts blank and brings back none of the old pixels.
  EXPECT_EQ(*f.Tile("grid_tile_0:0")->GetPixel(4, 4), kClear);
  EXPECT_EQ(*f.tiler->GetPixel(5, 5), kRed);
}

// The JSON form carries the tiles as nodes of their own, so the restored tiler finds them through
// its edges.
TEST(RasterTiler, TilersReadFromJSONFindTheirTiles) {
  Fixture f;
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), -1, -1, kRed));
  // X = 600 lies in tile 1, at place 88.
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 600, 2, Color::FromNRGBA(1, 2, 3, 4)));
  const std::string text = graph::JSONOf(*f.map);

  auto fresh = graph::NewMap();
  auto out = Registered(*fresh);
  ASSERT_TRUE(fresh->UnmarshalJSON(text));
  RasterTiler* tiler = nullptr;
  std::shared_ptr<graph::Node> raw;
  graph::Write(*fresh, [&](const graph::MapAccessor& m) { raw = m.GetNode("grid")->Raw(); });
  tiler = dynamic_cast<RasterTiler*>(raw.get());
  ASSERT_NE(tiler, nullptr);
  // Waits for the rebuild that starts when the map is read. The next line does not wait, so the
  // rebuild has to make both tiles visible together.
  EXPECT_TRUE(testing::Eventually([&] { return *tiler->GetPixel(-1, -1) == kRed; }));
  EXPECT_EQ(*tiler->GetPixel(600, 2), Color::FromNRGBA(1, 2, 3, 4));
  // A write into an existing tile goes into it: no second tile, the old
  // pixels kept.
  ASSERT_TRUE(tiler->SetPixel(Context::Background(), -2, -2, kRed));
  std::size_t nodes = 0;
  graph::Write(*fresh, [&](const graph::MapAccessor& m) { nodes = m.NumNodes(); });
  // The tiler and its two tiles, as (-2, -2) shares a tile with (-1, -1).
  EXPECT_EQ(nodes, 3U);
  auto image = tiler->CompileImage(Context::Background());
  ASSERT_TRUE(image);
  // Tile (-1, -1) covers -512 to 0 on both axes; tile (1, 0) covers 512 to 1024 in X and 0 to 512
  // in Y. The union also takes in the two empty corners.
  EXPECT_EQ((*image)->Bounds(), (Rect{-512, -512, 1024, 512}));
  EXPECT_EQ((*image)->At(-1, -1), kRed);
  EXPECT_EQ((*image)->At(-2, -2), kRed);
  // Deleting the tiler stops its watcher; its tiles stay, without its edges.
  graph::Write(*fresh, [&](const graph::MapAccessor& m) { ASSERT_TRUE(m.DeleteNode("grid")); });
  graph::Write(*fresh, [&](const graph::MapAccessor& m) {
    EXPECT_EQ(m.NumNodes(), 2U);
    EXPECT_EQ(m.NumEdges(), 0U);
  });
}

// The key is read from the tile's id, and "3:x" has no number for the second axis.
TEST(RasterTiler, UnparsableTileKeysAreSkipped) {
  Fixture f;
  ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 1, 1, kRed));
  graph::Write(*f.map, [&](const graph::MapAccessor& m) {
    // Added by hand with its own "contains.tile" edge, because the rebuild starts from those edges
    // and would not see an unconnected node.
    auto [node, added] = m.AddNewNode("grid_tile_3:x", std::string(rastermap::kRasterNodeType), {}, {}, {});
    ASSERT_TRUE(added);
    ASSERT_TRUE(m.AddNewEdge("grid", "grid_tile_3:x", "contains.tile", {}, {}, {}).second);
  });
  auto fresh = graph::NewMap();
  auto out = Registered(*fresh);
  ASSERT_TRUE(fresh->UnmarshalJSON(graph::JSONOf(*f.map)));
  // The count must be exactly 1: the bad key is reported once and the good tile "grid_tile_0:0"
  // brings no warning.
  EXPECT_TRUE(testing::Eventually([&] {
    auto warned = testing::LogEntriesWith(*out, "failed to parse tile key during cache rebuild; skipping");
    return warned.size() == 1 && warned[0].value("tile", "") == "grid_tile_3:x";
  }));
}

TEST(RasterTiler, CompileImageAgainstWrites) {
  Fixture f({{"resolutionX", 1}, {"tileWidth", 32}, {"tileHeight", 32}});
  // Creates tiles (0, 0) and (1, 0) before the writer starts, so the composite's bounds are the
  // same from the first round on.
  ASSERT_TRUE(f.tiler->SetImage(Context::Background(), Filled(PixelKind::kRGBA, {0, 0, 64, 32}, kRed)));
  std::atomic<bool> done{false};
  // Each write fills a whole tile with one value, pixel by pixel or as an
  // image; a composite read while a tile is written would show a tile of
  // two values.
  std::thread writer([&] {
    for (int v = 1; v < 40; ++v) {
      // Opaque and therefore never equal to the transparent unknown colour, so no tile is pruned
      // midway and the bounds stay 64 × 32.
      const Color c = Color::FromNRGBA(static_cast<std::uint8_t>(v), 0, 0, 255);
      (void)f.tiler->SetImage(Context::Background(), Filled(PixelKind::kRGBA, {0, 0, 32, 32}, c));
      (void)f.tiler->SetPixel(Context::Background(), 40, 3, c);
    }
    // Set after the last write; the loop below compiles until it sees this.
    done = true;
  });
  int compiled = 0;
  int torn = 0;
  while (!done) {
    auto image = f.tiler->CompileImage(Context::Background());
    ASSERT_TRUE(image) << image.error().what();
    ASSERT_NE(*image, nullptr);
    EXPECT_EQ((*image)->Bounds(), (Rect{0, 0, 64, 32}));
    // The first tile is written as a whole image, so each of its pixels must match this one. The
    // second tile changes by a single pixel and is not compared.
    const Color first = (*image)->At(0, 0);
    for (std::int64_t y = 0; y < 32; ++y) {
      for (std::int64_t x = 0; x < 32; ++x) {
        torn += (*image)->At(x, y) == first ? 0 : 1;
      }
    }
    ++compiled;
  }
  writer.join();
  // With no composite compiled, a torn count of 0 would prove nothing.
  EXPECT_GT(compiled, 0);
  EXPECT_EQ(torn, 0);
}

// The threads of this process.
std::size_t Threads() {
  std::size_t n = 0;
  // On Linux this directory has one entry for each thread of the process.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

TEST(RasterTiler, AnIdleTilerHoldsNoThread) {
  // A full life of a tiler, including a deletion for its watcher to handle. With removeTiler the
  // tiler leaves the map first; otherwise it goes away together with the map.
  auto session = [](bool removeTiler) {
    Fixture f;
    EXPECT_TRUE(f.tiler->SetPixel(Context::Background(), 3, 3, kRed));
    graph::Write(*f.map, [&](const graph::MapAccessor& m) { ASSERT_TRUE(m.DeleteNode("grid_tile_0:0")); });
    EXPECT_TRUE(testing::Eventually([&] { return *f.tiler->GetPixel(3, 3) == kClear; }));
    if (removeTiler) {
      graph::Write(*f.map, [&](const graph::MapAccessor& m) { ASSERT_TRUE(m.DeleteNode("grid")); });
    }
  };
  session(false);  // the process-wide helpers, started once
  // Counted after one complete session, so threads that outlive a tiler are already part of the
  // number.
  const std::size_t baseline = Threads();
  {
    // Kept alive while the threads are counted, unlike in a session.
    Fixture f;
    ASSERT_TRUE(f.tiler->SetPixel(Context::Background(), 3, 3, kRed));
    graph::Write(*f.map, [&](const graph::MapAccessor& m) { ASSERT_TRUE(m.DeleteNode("grid_tile_0:0")); });
    EXPECT_TRUE(testing::Eventually([&] { return *f.tiler->GetPixel(3, 3) == kClear; }));
    // Alive, with nothing to do: no thread of its own.
    EXPECT_TRUE(testing::Eventually([&] { return Threads() == baseline; })) << Threads() << " " << baseline;
  }
  session(true);
  // Polled, as a thread that is finishing its last job may take a moment to disappear.
  EXPECT_TRUE(testing::Eventually([&] { return Threads() == baseline; })) << Threads() << " " << baseline;
}

}  // namespace
}  // namespace tarvo::maps::rastertiler
