/*
 * Drives the raster node through a real graph map, so that construction, locking, change events
 * and JSON are tested together rather than the node class alone. A Fixture registers the
 * constructor with a logger that writes to memory; Add creates a node, With hands it to a callback
 * inside a write transaction, and Changes then counts the data-changed events. Expected pixels
 * come from numbered patterns in which a shifted or swapped pixel shows. The last test leaves the
 * transactions aside and calls one node from two threads.
 */
#include "internal/maps/nodes/rastermap/rastermap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/graph/graph_test_util.h"
#include "corelib/graph/map.h"
#include "corelib/strings/strings.h"
#include "internal/maps/nodes/rastermap/encoding.h"
#include "testing/support/log_entries.h"

namespace tarvo::maps::rastermap {
namespace {

using nlohmann::json;

// The configuration leaves out resolutionY. Bounds are merged over the fixed keys, so a case may
// give four, some or none of them.
json Cfg(json bounds, std::string pixelFormat = "rgba", std::string imageFormat = "png") {
  json c = {{"resolutionX", 0.5}, {"pixelFormat", pixelFormat}, {"imageFormat", imageFormat}};
  // Cfg({}) passes a null json, not an empty object, and update() throws on null; the check makes
  // it mean "no bounds".
  if (bounds.is_object()) {
    c.update(bounds);
  }
  return c;
}

// Numbers the pixels from 1 in row order, with red = 20 × number and green = number. In a 4 × 3
// image the pixel at (3, 2) is number 12, so red 240 and green 12. From number 13 on red wraps
// (260 becomes 4), but green still tells the pixels apart. Alpha is 255, so the colours survive
// conversion between straight and premultiplied form.
Image NodePattern(PixelKind kind, Rect r) {
  auto image = Image::New(kind, r);
  EXPECT_TRUE(image);
  int i = 1;
  for (std::int64_t y = r.Y0; y < r.Y1; ++y) {
    for (std::int64_t x = r.X0; x < r.X1; ++x, ++i) {
      image->Set(x, y, Color::FromNRGBA(static_cast<std::uint8_t>(i * 20), static_cast<std::uint8_t>(i), 7, 255));
    }
  }
  return std::move(*image);
}

// A failed encoding is recorded as a test failure and yields an empty string, so the caller
// carries on without reading a missing value.
std::string PNGOf(const Image& image) {
  auto png = encodeImage(image, "png");
  EXPECT_TRUE(png);
  return png.value_or("");
}

// A map with the raster constructor registered and a listener.
struct Fixture {
  // Shared with the logger given to the nodes, so a test can search what they logged. The trace
  // level set below keeps low-severity entries from being filtered out.
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  graph::Listened l;

  Fixture() {
    l.map->RegisterNodeConstructor(std::string(kRasterNodeType), NewRasterMapNode,
                                   {graph::WithNodeLogger(logging::Nop().with_output(out).with_level(logging::Severity::kTrace))});
  }

  // Adds the node with the data; the result of the addition.
  Status Add(const std::string& id, const graph::DataMap& data) {
    // Declared outside the transaction because the callback has no return value of its own; the
    // lambda fills it by reference.
    Status added = Ok();
    graph::Write(*l.map, [&](const graph::MapAccessor& m) {
      added = m.AddNewNode(id, std::string(kRasterNodeType), data, {}, {}).second;
    });
    // Takes the events of the addition itself, so that a later Changes() counts only what the test
    // did to the node afterwards.
    l.Take();
    return added;
  }

  // Runs fn on the node inside a transaction.
  void With(const std::string& id, const std::function<void(const graph::NodeAccessor&, RasterNode&)>& fn) {
    // ASSERT macros only return from the function they stand in. One that fails here or in fn ends
    // that lambda, and the test goes on after With.
    graph::Write(*l.map, [&](const graph::MapAccessor& m) {
      auto node = m.GetNode(id);
      ASSERT_TRUE(node);
      auto* raster = dynamic_cast<RasterNode*>(node->Raw().get());
      ASSERT_NE(raster, nullptr);
      fn(*node, *raster);
    });
  }

  // The data-changed events since the last call.
  int Changes() {
    auto types = l.Types();
    return static_cast<int>(std::count(types.begin(), types.end(), std::string(graph::kNodeDataChangedEvent)));
  }
};

// A node without data is valid: it logs the fact, serialises as an empty "img" and a null "cfg",
// and refuses pixel access with an error.
TEST(RasterMapNode, WithoutDataItHasNoImage) {
  Fixture f;
  ASSERT_TRUE(f.Add("r", {}));
  EXPECT_EQ(testing::LogEntriesWith(*f.out, "raster node created without a valid config").size(), 1U);
  f.With("r", [&](const graph::NodeAccessor& n, RasterNode& r) {
    EXPECT_EQ(*n.GetData("img"), json(""));
    EXPECT_EQ(*n.GetData("cfg"), json(nullptr));
    EXPECT_EQ(r.GetPixel(0, 0).error().what(), "raster node has no image data");
    EXPECT_EQ(r.SetPixel(Context::Background(), 0, 0, Color::Gray8(1)).error().what(),
              "raster node has no image data; set config first");
    EXPECT_TRUE(r.IsAllColor(Color::FromNRGBA(9, 9, 9, 9)));
    EXPECT_TRUE(r.Clear(Context::Background()));
    EXPECT_EQ(n.SetData("other", 1).error().what(), "unknown data key for raster node: other");
    EXPECT_EQ(n.SetExternalData("x", nullptr).error().what(), "raster node does not support external data");
  });
  // Neither the Clear without an image nor the refused writes count as a change.
  EXPECT_EQ(f.Changes(), 0);

  auto noLogger = NewRasterMapNode({}, nullptr, "x", "raster.v1", {}, {}, {});
  EXPECT_EQ(noLogger.error().what(), "raster node created without a valid logger");
  // This call lacks a logger too, yet the error names the id: the id is checked before the logger.
  auto noID = NewRasterMapNode({}, nullptr, "", "raster.v1", {}, {}, {});
  EXPECT_EQ(noID.error().what(), "empty id");
}

TEST(RasterMapNode, ConstructionErrors) {
  // Each error is matched as a prefix, since the base64 case ends in the decoder's own text. In
  // the length case, 2 × 2 pixels of gray16 need 2 · 2 · 2 = 8 bytes and get 7. In the last one a
  // PNG 3 pixels wide meets bounds 4 wide.
  struct Case {
    graph::DataMap data;
    std::string error;
  } cases[] = {
      {{{"cfg", Cfg({{"minX", 0}, {"maxX", 2}}, "gray8", "raw")}, {"img", "AAA="}},
       "failed to create raster node; bad config: failed to parse raster map config: raster config must specify "
       "bounds on both axes or neither"},
      {{{"cfg", Cfg({{"minX", 0}, {"minY", 0}}, "gray8", "raw")}, {"img", "AAA="}},
       "failed to create raster node; bad image data: imageFormat \"raw\" requires cfg with full bounds to be set "
       "first"},
      {{{"cfg", Cfg({{"minX", 0}, {"maxX", 2}, {"minY", 0}, {"maxY", 2}}, "gray16", "raw")},
        {"img", strings::Base64Encode(std::string(7, 'x'))}},
       "failed to create raster node; bad image data: raw image data length does not match expected size for gray16"},
      {{{"img", 5}}, "failed to create raster node; bad image data: imageData must be a base64-encoded string"},
      {{{"img", "!!"}}, "failed to create raster node; bad image data: failed to base64-decode imageData: "},
      // Bounds of 2^33 pixels: refused before anything is allocated.
      {{{"cfg", Cfg({{"minX", 0}, {"maxX", 1LL << 17}, {"minY", 0}, {"maxY", 1LL << 16}})}},
       "failed to create raster node; bad config dimensions: image of 131072 x 65536 pixels exceeds the maximum "
       "pixel count"},
      {{{"cfg", Cfg({{"minX", 0}, {"maxX", 4}, {"minY", 0}, {"maxY", 3}})},
        {"img", strings::Base64Encode(PNGOf(NodePattern(PixelKind::kRGBA, {0, 0, 3, 3})))}},
       "failed to create raster node; bad image data: imageData width does not match config X bounds"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto added = f.Add("r", c.data);
    ASSERT_FALSE(added) << c.error;
    EXPECT_TRUE(added.error().what().starts_with(c.error)) << added.error().what();
  }
}

// Raw bytes carry no size, so they can be read only once the bounds are known. "img" is listed
// first here to show that the order of the data does not matter.
TEST(RasterMapNode, RawImageIsKeptAsGiven) {
  Fixture f;
  // Two gray16 pixels with the high byte first: 12 34 is pixel (0, 0) and AB CD is pixel (1, 0),
  // read as 0xABCD.
  const std::string raw("\x12\x34\xAB\xCD", 4);
  ASSERT_TRUE(f.Add("r", {{"img", strings::Base64Encode(raw)},
                          {"cfg", Cfg({{"minX", 0}, {"maxX", 2}, {"minY", 0}, {"maxY", 1}}, "gray16", "raw")}}));
  f.With("r", [&](const graph::NodeAccessor& n, RasterNode& r) {
    EXPECT_EQ(*n.GetData("img"), json(strings::Base64Encode(raw)));
    EXPECT_EQ(*r.GetPixel(1, 0), Color::Gray16(0xABCD));
  });
}

// With only the minimums given, the image size supplies the maximums: -10 + 4 = -6 and 5 + 3 = 8.
// The image's (0, 0) then lies at (-10, 5), and its last pixel (3, 2) at (-7, 7).
TEST(RasterMapNode, PNGCompletesMissingBounds) {
  Fixture f;
  const Image source = NodePattern(PixelKind::kRGBA, {0, 0, 4, 3});
  ASSERT_TRUE(f.Add("r", {{"cfg", Cfg({{"minX", -10}, {"minY", 5}})}, {"img", strings::Base64Encode(PNGOf(source))}}));
  f.With("r", [&](const graph::NodeAccessor& n, RasterNode& r) {
    const json cfg = *n.GetData("cfg");
    EXPECT_EQ(cfg["maxX"], -6);
    EXPECT_EQ(cfg["maxY"], 8);
    EXPECT_EQ(*r.GetPixel(-10, 5), source.At(0, 0));
    EXPECT_EQ(*r.GetPixel(-7, 7), source.At(3, 2));
    // The maximums are exclusive, so -6 and 8 are already outside, as is -11 just before the
    // minimum.
    EXPECT_EQ(r.GetPixel(-6, 5).error().what(), "pixel coordinates out of bounds");
    EXPECT_EQ(r.GetPixel(-10, 8).error().what(), "pixel coordinates out of bounds");
    EXPECT_EQ(r.GetPixel(-11, 5).error().what(), "pixel coordinates out of bounds");
  });

  // Without any configuration the image's own bounds, format and kind.
  Fixture g;
  ASSERT_TRUE(g.Add("r", {{"img", strings::Base64Encode(PNGOf(source))}}));
  g.With("r", [&](const graph::NodeAccessor& n, RasterNode&) {
    EXPECT_EQ(*n.GetData("cfg"), json({{"minX", 0}, {"maxX", 4}, {"minY", 0}, {"maxY", 3}, {"resolutionX", 1.0},
                                       {"resolutionY", 1.0}, {"pixelFormat", "rgba"}, {"imageFormat", "png"}}));
  });
}

// Pixels survive a new configuration as long as bounds and pixel format stay the same. Otherwise
// the image is replaced by a blank one, even where old and new bounds overlap.
TEST(RasterMapNode, ConfigChangesKeepOrBlankThePixels) {
  const json base = Cfg({{"minX", 0}, {"maxX", 3}, {"minY", 0}, {"maxY", 3}});
  struct Case {
    std::string name;
    json change;
    bool keeps;
    // Expected data-changed events. Leaving the bounds out counts as no change, because the node
    // goes on with those it has.
    int changes;
  } cases[] = {
      {"equal", {}, true, 0},
      {"resolution", {{"resolutionX", 2.0}}, true, 1},
      {"image format", {{"imageFormat", "tiff"}}, true, 1},
      {"no bounds given", {{"minX", nullptr}, {"maxX", nullptr}, {"minY", nullptr}, {"maxY", nullptr}}, true, 0},
      {"bound", {{"maxX", 4}}, false, 1},
      {"pixel format", {{"pixelFormat", "gray8"}}, false, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.Add("r", {{"cfg", base}}));
    const Color red = Color::FromNRGBA(255, 0, 0, 255);
    f.With("r", [&](const graph::NodeAccessor&, RasterNode& r) { ASSERT_TRUE(r.SetPixel(Context::Background(), 1, 1, red)); });
    // Serialised once, so that the change must re-encode from the pixels.
    f.With("r", [&](const graph::NodeAccessor& n, RasterNode&) { (void)n.GetData("img"); });
    // Discards the event of the SetPixel above, leaving the configuration change alone to be
    // counted.
    f.Changes();
    json next = base;
    // The "equal" case holds a null json, which update() would reject.
    if (c.change.is_object()) {
      next.update(c.change);
    }
    // A null in the change stands for "remove this key". erase() invalidates the iterator, so the
    // loop continues from the one it returns.
    for (auto it = next.begin(); it != next.end();) {
      it = it->is_null() ? next.erase(it) : std::next(it);
    }
    f.With("r", [&](const graph::NodeAccessor& n, RasterNode& r) {
      ASSERT_TRUE(n.SetData("cfg", next)) << c.name;
      auto pixel = r.GetPixel(1, 1);
      ASSERT_TRUE(pixel) << c.name;
      // Compared as straight RGBA because the pixel may now be of another kind: a blank gray8
      // pixel becomes opaque black, which differs from red.
      EXPECT_EQ(pixel->ToNRGBA() == red.ToNRGBA(), c.keeps) << c.name;
    });
    EXPECT_EQ(f.Changes(), c.changes) << c.name;
    // The image still serialises in the configured format and reads back.
    f.With("r", [&](const graph::NodeAccessor& n, RasterNode& r) {
      auto bytes = strings::Base64Decode(n.GetData("img")->get<std::string>());
      ASSERT_TRUE(bytes);
      auto cfg = r.Config();
      // The bounds start at (0, 0), so the decoded image has the same coordinates as the node and
      // (1, 1) is the pixel set above.
      auto decoded = decodeImage(*bytes, cfg->ImageFormat);
      ASSERT_TRUE(decoded) << c.name;
      EXPECT_EQ(decoded->At(1, 1).ToNRGBA() == red.ToNRGBA(), c.keeps) << c.name;
    });
  }
}

// Without bounds there is no image, and setting empty text leaves it so. The write still counts:
// one event for the new pixel format and one for "img".
TEST(RasterMapNode, EmptyImageTextStillReportsAChange) {
  Fixture f;
  ASSERT_TRUE(f.Add("r", {{"cfg", Cfg({})}}));
  f.With("r", [&](const graph::NodeAccessor& n, RasterNode&) {
    ASSERT_TRUE(n.SetData("cfg", Cfg({}, "gray8")));
    ASSERT_TRUE(n.SetData("img", ""));
    EXPECT_EQ(*n.GetData("img"), json(""));
  });
  EXPECT_EQ(f.Changes(), 2);
}

// With four bounds known, SetEncodedImage succeeds even for bytes that are no image; the failure
// appears at the first call that needs a pixel.
TEST(RasterMapNode, EncodedImagesAreDecodedWhenFirstNeeded) {
  Fixture f;
  ASSERT_TRUE(f.Add("r", {{"cfg", Cfg({{"minX", 0}, {"maxX", 4}, {"minY", 0}, {"maxY", 3}}, "rgba", "raw")}}));
  f.With("r", [&](const graph::NodeAccessor& n, RasterNode& r) {
    ASSERT_TRUE(r.SetEncodedImage(Context::Background(), "abc"));
    // The configured "raw" gives way to the format found in the bytes. Bytes of no recognised
    // format count as "png", which is why the error below speaks of PNG.
    EXPECT_EQ(r.Config()->ImageFormat, "png");
    auto pixel = r.GetPixel(0, 0);
    ASSERT_FALSE(pixel);
    EXPECT_TRUE(pixel.error().what().starts_with("failed to lazily decode image: failed to PNG-decode raster image: "))
        << pixel.error().what();
    EXPECT_EQ(r.SetPixel(Context::Background(), 0, 0, Color::Gray8(0)).error().what(), pixel.error().what());
    EXPECT_EQ(r.Image(), nullptr);
    // False, unlike the true of a node without an image: the content is unknown here, so it must
    // not pass for a single colour.
    EXPECT_FALSE(r.IsAllColor(Color::FromNRGBA(0, 0, 0, 0)));
    // The stored bytes are still what serialises.
    EXPECT_EQ(*n.GetData("img"), json(strings::Base64Encode("abc")));
  });
  // Image and IsAllColor have no error to return, so the log is where their failed decoding shows.
  EXPECT_EQ(testing::LogEntriesWith(*f.out, "Failed to lazily decode image.").size(), 1U);
  EXPECT_EQ(testing::LogEntriesWith(*f.out, "failed to lazily decode image for IsAllColor check").size(), 1U);

  // Good bytes: kept exactly, decoded on the first read.
  const Image source = NodePattern(PixelKind::kRGBA, {0, 0, 4, 3});
  auto tiff = encodeImage(source, "tiff");
  ASSERT_TRUE(tiff);
  f.With("r", [&](const graph::NodeAccessor& n, RasterNode& r) {
    // New bytes replace the undecodable ones, and the earlier failure does not stick to the node.
    ASSERT_TRUE(r.SetEncodedImage(Context::Background(), *tiff));
    EXPECT_EQ(r.Config()->ImageFormat, "tiff");
    EXPECT_EQ(*n.GetData("img"), json(strings::Base64Encode(*tiff)));
    EXPECT_EQ(*r.GetPixel(3, 2), source.At(3, 2));
  });
}

// Where bounds are missing the bytes must be decoded at once to learn the size, so bad bytes fail
// in SetEncodedImage itself instead of at the first read.
TEST(RasterMapNode, EncodedImagesGiveBoundsToNodesWithoutThem) {
  const Image source = NodePattern(PixelKind::kRGBA, {0, 0, 4, 3});
  const std::string png = PNGOf(source);
  struct Case {
    std::string name;
    graph::DataMap data;
    json bounds;
  } cases[] = {
      {"no config", {}, {{"minX", 0}, {"maxX", 4}, {"minY", 0}, {"maxY", 3}}},
      {"minimums only", {{"cfg", Cfg({{"minX", -10}, {"minY", 5}}, "rgba", "tiff")}},
       {{"minX", -10}, {"maxX", -6}, {"minY", 5}, {"maxY", 8}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.Add("r", c.data));
    f.With("r", [&](const graph::NodeAccessor& n, RasterNode& r) {
      ASSERT_TRUE(r.SetEncodedImage(Context::Background(), png)) << c.name;
      const json cfg = *n.GetData("cfg");
      for (const auto& [key, value] : c.bounds.items()) {
        EXPECT_EQ(cfg[key], value) << c.name << " " << key;
      }
      EXPECT_EQ(cfg["imageFormat"], "png") << c.name;
      // The bytes given are what serialises, not a new encoding.
      EXPECT_EQ(*n.GetData("img"), json(strings::Base64Encode(png))) << c.name;
      // Column 3 and row 2 counted from the minimums: for the second case that is (-10 + 3, 5 + 2)
      // = (-7, 7).
      EXPECT_EQ(*r.GetPixel(*c.bounds["minX"].get_ptr<const std::int64_t*>() + 3,
                            *c.bounds["minY"].get_ptr<const std::int64_t*>() + 2),
                source.At(3, 2))
          << c.name;
    });
  }
  Fixture f;
  ASSERT_TRUE(f.Add("r", {}));
  f.With("r", [&](const graph::NodeAccessor&, RasterNode& r) {
    EXPECT_EQ(r.SetEncodedImage(Context::Background(), "").error().what(), "encoded image data is empty");
    auto bad = r.SetEncodedImage(Context::Background(), "abc");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().what().starts_with("failed to decode image for bounds inference: failed to PNG-decode"))
        << bad.error().what();
    // The refused bytes left no half-made configuration behind.
    EXPECT_EQ(r.Config(), nullptr);
  });
}

// SetImage takes over the image's own bounds, negative ones included, and completes a missing
// configuration from it. A pixel format already configured wins over the image's kind.
TEST(RasterMapNode, SetImageTakesTheImagesShape) {
  Fixture f;
  ASSERT_TRUE(f.Add("r", {}));
  const Image source = NodePattern(PixelKind::kRGBA, {-2, -3, 1, 0});
  f.With("r", [&](const graph::NodeAccessor& n, RasterNode& r) {
    ASSERT_TRUE(r.SetImage(Context::Background(), source));
    EXPECT_EQ(*n.GetData("cfg"), json({{"minX", -2}, {"maxX", 1}, {"minY", -3}, {"maxY", 0}, {"resolutionX", 1.0},
                                       {"resolutionY", 1.0}, {"pixelFormat", "rgba"}, {"imageFormat", "png"}}));
    EXPECT_EQ(*r.GetPixel(0, -1), source.At(0, -1));
    // A grey image into an "rgba" node: converted, with the new bounds.
    auto gray = Image::New(PixelKind::kGray8, {5, 5, 7, 6});
    gray->Fill(Color::Gray8(0x40));
    ASSERT_TRUE(r.SetImage(Context::Background(), *gray));
    EXPECT_EQ(r.Config()->PixelFormat, "rgba");
    EXPECT_EQ(*r.GetPixel(6, 5), Color::FromNRGBA(0x40, 0x40, 0x40, 255));
    // This point lay inside the first image; the second one replaced the bounds instead of
    // extending them.
    EXPECT_FALSE(r.GetPixel(0, -1));
  });
  // One event for each SetImage, although both the configuration and the pixels changed.
  EXPECT_EQ(f.Changes(), 2);
}

TEST(RasterMapNode, DrawIntoClipsAndAlwaysReports) {
  Fixture f;
  ASSERT_TRUE(f.Add("r", {{"cfg", Cfg({{"minX", 0}, {"maxX", 4}, {"minY", 0}, {"maxY", 4}}, "gray8")}}));
  const Image source = NodePattern(PixelKind::kRGBA, {100, 100, 104, 104});
  f.With("r", [&](const graph::NodeAccessor&, RasterNode& r) {
    // r hangs over the left edge: the clipped corner takes the source point
    // moved by as much.
    ASSERT_TRUE(r.DrawInto(Context::Background(), Rect{-1, 0, 2, 1}, source, 100, 100));
    // The rectangle starts at x = -1, so the clipping drops one column and x = 0 takes source
    // column 100 + 1 = 101.
    EXPECT_EQ(*r.GetPixel(0, 0), source.At(101, 100).To(PixelKind::kGray8));
    EXPECT_EQ(*r.GetPixel(1, 0), source.At(102, 100).To(PixelKind::kGray8));
    // The rectangle ends before x = 2, so this pixel stays blank.
    EXPECT_EQ(*r.GetPixel(2, 0), Color::Gray8(0));
    // Lies wholly outside the image: nothing is copied, yet the call succeeds and makes the second
    // of the two events.
    ASSERT_TRUE(r.DrawInto(Context::Background(), Rect{10, 10, 12, 12}, source, 100, 100));
  });
  EXPECT_EQ(f.Changes(), 2);
}

// A blank image differs by kind: gray8 has no alpha and reads as opaque black, while rgba starts
// fully transparent.
TEST(RasterMapNode, IsAllColorComparesStraightRGBA) {
  Fixture f;
  ASSERT_TRUE(f.Add("g", {{"cfg", Cfg({{"minX", 0}, {"maxX", 2}, {"minY", 0}, {"maxY", 2}}, "gray8")}}));
  ASSERT_TRUE(f.Add("c", {{"cfg", Cfg({{"minX", 0}, {"maxX", 2}, {"minY", 0}, {"maxY", 2}}, "rgba")}}));
  f.With("g", [&](const graph::NodeAccessor&, RasterNode& r) {
    EXPECT_FALSE(r.IsAllColor(Color::FromNRGBA(0, 0, 0, 0)));
    EXPECT_TRUE(r.IsAllColor(Color::FromNRGBA(0, 0, 0, 255)));
  });
  f.With("c", [&](const graph::NodeAccessor&, RasterNode& r) {
    EXPECT_TRUE(r.IsAllColor(Color::FromNRGBA(0, 0, 0, 0)));
    // Changes nothing but the alpha of one pixel, by one step, which is enough to break
    // uniformity.
    ASSERT_TRUE(r.SetPixel(Context::Background(), 1, 1, Color::FromNRGBA(0, 0, 0, 1)));
    EXPECT_FALSE(r.IsAllColor(Color::FromNRGBA(0, 0, 0, 0)));
    ASSERT_TRUE(r.Clear(Context::Background()));
    EXPECT_TRUE(r.IsAllColor(Color::FromNRGBA(0, 0, 0, 0)));
  });
}

// The snapshot taken before the write must keep its old pixel, while a new call to Image sees the
// new one.
TEST(RasterMapNode, ImagesHandedOutAreNotChangedByLaterWrites) {
  Fixture f;
  ASSERT_TRUE(f.Add("r", {{"cfg", Cfg({{"minX", 0}, {"maxX", 2}, {"minY", 0}, {"maxY", 2}})}}));
  f.With("r", [&](const graph::NodeAccessor&, RasterNode& r) {
    auto before = r.Image();
    ASSERT_NE(before, nullptr);
    ASSERT_TRUE(r.SetPixel(Context::Background(), 0, 0, Color::FromNRGBA(1, 2, 3, 4)));
    EXPECT_EQ(before->At(0, 0), Color::FromNRGBA(0, 0, 0, 0));
    EXPECT_EQ(r.Image()->At(0, 0), Color::FromNRGBA(1, 2, 3, 4));
  });
}

// Writes a map to JSON, reads it into a fresh one and expects the same text again. The gray16
// value 0xBEEF would lose its low byte if the TIFF kept only 8 bits, and the negative minX shows
// that the position is restored from "cfg".
TEST(RasterMapNode, MapsWithRasterNodesReadBack) {
  Fixture f;
  ASSERT_TRUE(f.Add("empty", {}));
  ASSERT_TRUE(f.Add("gray", {{"cfg", Cfg({{"minX", -1}, {"maxX", 2}, {"minY", 0}, {"maxY", 2}}, "gray16", "tiff")}}));
  f.With("gray", [&](const graph::NodeAccessor&, RasterNode& r) {
    ASSERT_TRUE(r.SetPixel(Context::Background(), -1, 1, Color::Gray16(0xBEEF)));
  });
  const std::string text = graph::JSONOf(*f.l.map);
  // An unconfigured node writes "cfg" as null; the map reads back all the same.
  EXPECT_NE(text.find(R"("cfg":null)"), std::string::npos) << text;
  // The second fixture is needed for its registered constructor, through which the map rebuilds
  // nodes of this type.
  Fixture g;
  ASSERT_TRUE(g.l.map->UnmarshalJSON(text));
  g.With("empty", [&](const graph::NodeAccessor& n, RasterNode& r) {
    EXPECT_EQ(r.Config(), nullptr);
    EXPECT_EQ(*n.GetData("img"), json(""));
  });
  g.With("gray", [&](const graph::NodeAccessor&, RasterNode& r) {
    EXPECT_EQ(*r.GetPixel(-1, 1), Color::Gray16(0xBEEF));
    EXPECT_EQ(*r.GetPixel(0, 1), Color::Gray16(0));
  });
  EXPECT_EQ(graph::JSONOf(*g.l.map), text);
}

TEST(RasterMapNode, ConcurrentReadersAndWriters) {
  Fixture f;
  ASSERT_TRUE(f.Add("r", {{"cfg", Cfg({{"minX", 0}, {"maxX", 64}, {"minY", 0}, {"maxY", 64}})}}));
  std::shared_ptr<graph::Node> raw;
  // The shared pointer keeps the node alive beyond the transaction, so both threads can call it
  // directly and rely on its own lock.
  f.With("r", [&](const graph::NodeAccessor& n, RasterNode&) { raw = n.Raw(); });
  auto* r = dynamic_cast<RasterNode*>(raw.get());
  std::atomic<bool> stop{false};
  // Writes the diagonal from corner to corner with rising values, so at any moment an earlier
  // pixel is never behind a later one. Midway through v = 5 the first pixels hold 5 and the rest
  // 4.
  std::thread writer([&] {
    for (std::uint8_t v = 1; v < 30; ++v) {
      for (int i = 0; i < 64; ++i) {
        (void)r->SetPixel(Context::Background(), i, i, Color::FromNRGBA(v, v, v, v));
      }
    }
    stop = true;
  });
  // Every snapshot is whole: its diagonal holds one value from corner to corner.
  int torn = 0;
  while (!stop) {
    auto image = r->Image();
    // The corner is written last in each pass. A diagonal pixel below it could only come from an
    // image that changed while it was being copied or read.
    const std::uint8_t last = image->At(63, 63).R;
    for (int i = 0; i < 63; ++i) {
      torn += image->At(i, i).R < last ? 1 : 0;
    }
    (void)r->IsAllColor(Color::FromNRGBA(0, 0, 0, 0));
  }
  // Joined before the count is checked and before the locals that the thread uses by reference are
  // destroyed.
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace tarvo::maps::rastermap
