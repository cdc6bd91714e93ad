/*
 * Tests the laser scan adapter from the inside out: first the conversion to points and the hit
 * cell image as plain functions, then whole adapters fed with JSON messages. Scan builds the
 * messages and AsJSON turns them into what the adapter receives. The adapter tests swap in a graph
 * that can make layer nodes before anything is delivered, then poll instruments, logs and nodes,
 * since handling need not be done when a delivery returns.
 */
#include "internal/maps/adapters/ros/laserscan/laserscan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/graph/map.h"
#include "internal/maps/adapters/ros/frame/ros_adapter_test_util.h"
#include "internal/maps/dynamic-map/dynamic_map.h"

namespace tarvo::maps::ros {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::Eventually;

// Ranges from 0.5 to 10 are kept by default and the angle grows by 0.5 for each index. Without
// intensities the field is set but empty, which the conversion treats like an absent one.
ros_types::LaserScan Scan(json ranges, std::vector<float> intensities = {}, float rangeMin = 0.5f,
                          float rangeMax = 10.0f) {
  ros_types::LaserScan scan;
  scan.Header = ros_types::Header{.Seq = 0, .Stamp = std::nullopt, .FrameId = "laser"};
  scan.AngleMin = 0;
  scan.AngleIncrement = 0.5f;
  scan.RangeMin = rangeMin;
  scan.RangeMax = rangeMax;
  scan.Ranges = std::make_shared<const json>(std::move(ranges));
  scan.Intensities = std::move(intensities);
  return scan;
}

json AsJSON(const ros_types::LaserScan& scan) { return json::parse(*ros_types::MarshalJSON(scan)); }

// Gives each point's distance from the origin, not its x, so the kept ranges can be compared
// whatever their angles.
std::vector<double> Xs(const std::vector<Point>& points) {
  std::vector<double> out;
  for (const auto& p : points) {
    out.push_back(std::hypot(p.Location().X, p.Location().Y));
  }
  return out;
}

TEST(LaserScanPoints, RangesWithinTheLimitsAtTheAngleOfTheirIndex) {
  // Both limits are kept; beyond them, null and texts are skipped.
  auto points = LaserScanPoints(Scan({0.5, 10, 10.0001, 0.4999, nullptr, "inf", 3}));
  ASSERT_TRUE(points);
  EXPECT_EQ(Xs(*points), (std::vector<double>{0.5, 10, 3}));
  // The third kept range is index 6: its angle is 6 × 0.5, not 2 × 0.5.
  const auto& last = (*points)[2];
  // The angle is worked out in 32-bit floats and only then widened, as the conversion does; doing
  // it in doubles could differ in the last digits for other increments.
  EXPECT_DOUBLE_EQ(last.Location().X, std::cos(static_cast<double>(0.0f + 6.0f * 0.5f)) * 3);
  EXPECT_DOUBLE_EQ(last.Location().Y, std::sin(static_cast<double>(0.0f + 6.0f * 0.5f)) * 3);
  EXPECT_EQ(last.Location().Z, 0);
  EXPECT_EQ(last.Color().G, 255);
  EXPECT_EQ(last.Color().R, 0);

  // A limit of 0.1 is its 32-bit value, a little above 0.1.
  auto tight = LaserScanPoints(Scan({0.1, 0.1000001}, {}, 0.1f, 1.0f));
  // The widened limit is about 0.1000000015, so 0.1 falls below it and 0.1000001 stays.
  ASSERT_TRUE(tight);
  EXPECT_EQ(Xs(*tight), (std::vector<double>{0.1000001}));
}

TEST(LaserScanPoints, IntensityIsScaledToTheLargest) {
  struct Case {
    std::vector<float> intensities;
    std::vector<int> want;
  };
  // 10 of 20 gives 127.5, cut to 127 and not rounded to 128. With a largest of 0 nothing is
  // divided, and a negative intensity keeps only the low byte of -127, which is 129.
  for (const Case& c : std::vector<Case>{
           {{}, {0, 0}},
           {{10, 20}, {127, 255}},
           {{0, 0}, {0, 0}},
           {{-5, 10}, {static_cast<std::uint8_t>(-127), 255}},
       }) {
    auto points = LaserScanPoints(Scan({1, 2}, c.intensities));
    ASSERT_TRUE(points);
    ASSERT_EQ(points->size(), 2u);
    EXPECT_EQ((std::vector<int>{(*points)[0].Intensity(), (*points)[1].Intensity()}), c.want);
  }
}

TEST(LaserScanPoints, ScansThatCannotBeConverted) {
  // One missing intensity fails the whole scan; the ranges that do have one are not kept.
  auto shortIntensities = LaserScanPoints(Scan({1, 2, 3}, {1, 2}));
  ASSERT_FALSE(shortIntensities);
  EXPECT_EQ(shortIntensities.error().what(), "intensities has 2 values for 3 ranges");
  auto headless = Scan({1});
  headless.Header.reset();
  EXPECT_FALSE(LaserScanPoints(headless));
}

TEST(HitCellImage, CellsRoundHalfAwayFromZeroAndKeepTheirCoordinates) {
  RasterTilerConfig raster;
  raster.ResolutionX = raster.ResolutionY = 0.5;
  raster.PixelFormat = "rgba";
  MappingRasterConfig mapping;
  mapping.OccupiedColor = RasterColor{0, 200, 0, 255};
  std::vector<Point> points(3);
  points[0].SetLocation(0.25, 0, 0);   // cell 1
  points[1].SetLocation(-0.25, 0, 0);  // cell -1
  points[2].SetLocation(0.2, 1.3, 0);  // cell 0, row 3
  auto image = HitCellImage(points, raster, mapping);
  ASSERT_TRUE(image);
  // Columns -1 to 1 and rows 0 to 3 are hit, and the upper bounds lie one past them. Row 3 comes
  // from 1.3 / 0.5 = 2.6.
  EXPECT_EQ(image->Bounds(), (Rect{-1, 0, 2, 4}));
  EXPECT_EQ(image->At(1, 0), Color::FromNRGBA(0, 200, 0, 255));
  EXPECT_EQ(image->At(-1, 0), Color::FromNRGBA(0, 200, 0, 255));
  EXPECT_EQ(image->At(0, 3), Color::FromNRGBA(0, 200, 0, 255));
  // Inside the bounds but not hit, so it stays fully transparent.
  EXPECT_EQ(image->At(0, 0), Color::FromNRGBA(0, 0, 0, 0));

  raster.PixelFormat = "gray8";
  auto gray = HitCellImage(points, raster, mapping);
  ASSERT_TRUE(gray);
  EXPECT_EQ(gray->Kind(), PixelKind::kGray8);
  // The same colour setting is used for gray images, so the expected value is its conversion to
  // that pixel kind.
  EXPECT_EQ(gray->At(1, 0), Color::FromNRGBA(0, 200, 0, 255).To(PixelKind::kGray8));

  EXPECT_FALSE(HitCellImage({}, raster, mapping));
  // 2^27 pixels and one more row.
  std::vector<Point> far(2);
  // With the other point at the origin this makes 8193 × 16385 = 134242305 pixels, over the limit
  // of 134217728. Each side alone is far below it, so the product check is what refuses the image.
  far[1].SetLocation(8192 * 0.5, 16384 * 0.5, 0);
  EXPECT_FALSE(HitCellImage(far, raster, mapping));
}

// A graph that makes the layer nodes.
std::shared_ptr<graph::Map> LayerGraph() {
  return dynamicmap::CreateMapWithNodeConstructors(logging::Nop(), nullptr, nullptr);
}

TEST(LaserScanAdapter, SettingsTheAdapterRefuses) {
  testutil::Hooks hooks;
  testutil::Logs logs;
  // An unknown mode is the one setting here that fails construction itself; the settings below
  // still yield an adapter.
  auto mode = NewLaserScanAdapter("scan", hooks.Deps(), {{"source", "/ros/scan"}, {"outputMode", "sideways"}},
                                  logs.log);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().what(), "failed to parse outputMode: unknown outputMode: sideways");

  // Made, but not configured: Run says so and subscribes to nothing.
  for (const auto& [settings, logged] : std::vector<std::pair<json, std::string>>{
           {json::object(), ""},
           {{{"source", "only/two"}}, "unable to parse the laserScan source uri"},
           {{{"source", "/ros/scan"}, {"outputMode", "rastermap"}},
            "raster output mode requires resolutionX and resolutionY to be set in rasterSettings"},
       }) {
    SCOPED_TRACE(settings.dump());
    testutil::Hooks h;
    testutil::Logs l;
    auto made = NewLaserScanAdapter("scan", h.Deps(), settings, l.log);
    ASSERT_TRUE(made);
    // An empty text marks a row with no message of its own to look for; the complaint from Run is
    // checked for every row.
    if (!logged.empty()) {
      EXPECT_EQ(l.out->count(logged), 1u);
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    (*made)->Run(ctx);
    EXPECT_EQ(l.out->count("adapter is incorrectly configured"), 1u);
    cancel();
  }
}

TEST(LaserScanAdapter, ScansGoIntoAVoxelLayerUnderTheirFrame) {
  testutil::Running f(NewLaserScanAdapter, "scan", {{"source", "/ros/scan"}});
  // Replaced before the first delivery, so the layer and frame nodes are made in a graph that
  // knows their types.
  f.map->graph = LayerGraph();
  // 20 is beyond the default limit of 10, so two of the three ranges are ingested.
  json message = AsJSON(Scan({1, 2, 20}));
  message["header"]["frame_id"] = "/laser";
  f.DeliverWhenIdle(message);
  // Handle publishes the point count after the frame and both durations, so once it shows, those
  // can be read without waiting.
  ASSERT_TRUE(Eventually([&] { return f.hooks.Instrument("adapters/scan/lastPointsIngested") == 2; }));
  EXPECT_EQ(f.hooks.Instrument("adapters/scan/sourceFrameID"), "laser") << "one leading slash is dropped";
  EXPECT_TRUE(f.hooks.Instrument("adapters/scan/lastDecodeDuration").is_string());
  // Needs its own wait, because the insertion starts only after the count is published.
  ASSERT_TRUE(Eventually([&] { return testutil::NodeType(f.graph(), "scan") == "voxels.tiler.v1"; }));
  EXPECT_EQ(testutil::NodeType(f.graph(), "laser"), "FRAME");
  // The identity matrix: the layer has no offset from the scan's frame.
  EXPECT_EQ(testutil::EdgeMatrix(f.graph(), "TRANSFORM_laser_to_scan"),
            (std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(f.graph().Read(Context::Background(), [](const Context&, graph::MapReadAccessor m) {
    return m.GetEdgeByID("ros.laserscan.observation.v1_laser_to_scan") ? Ok() : Fail("no observation edge");
  }));

  // What cannot be converted is logged, and the adapter takes the next scan.
  f.DeliverWhenIdle(AsJSON(Scan({1, 2}, {5})));
  // Must be seen before the next message is sent: a failed unmarshal logs this same text too, and
  // the count would become 2.
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("failed to decode laserscan from payload") == 1; }));
  // Text in place of the array is already refused while unmarshalling, so LaserScanPoints never
  // sees it.
  f.DeliverWhenIdle(json{{"ranges", "none"}});
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("error unmarshalling ROS laserScan") == 1; }));
  // One range gives a count of 1, which differs from the 2 left by the first scan, so the wait
  // cannot be met by the old value.
  f.DeliverWhenIdle(AsJSON(Scan({1})));
  EXPECT_TRUE(Eventually([&] { return f.hooks.Instrument("adapters/scan/lastPointsIngested") == 1; }));

  // Cancels the context the adapter runs under, which should end it with one line of each kind.
  f.run.second();
  EXPECT_TRUE(Eventually([&] { return f.logs.out->count("notifying of shutdown") == 1; }));
  EXPECT_EQ(f.logs.out->count("shutting down"), 1u);
}

TEST(LaserScanAdapter, ScansGoIntoARasterLayerAsHitCells) {
  for (const std::string mode : {"rastermap", "rastertiler"}) {
    SCOPED_TRACE(mode);
    // Only resolutionX is given, and the settings are still accepted for raster output.
    testutil::Running f(NewLaserScanAdapter, "scan",
                        {{"source", "/ros/scan"},
                         {"outputMode", mode},
                         {"rasterSettings", {{"resolutionX", 0.5}}},
                         {"mappingSettings", {{"occupiedColor", "red"}}}});
    f.map->graph = LayerGraph();
    auto scan = Scan({1, 2});
    // Puts both points on the x axis. At 0.5 per cell the ranges 1 and 2 land in cells 2 and 4 of
    // row 0, with cell 3 left between them unhit.
    scan.AngleIncrement = 0;
    f.DeliverWhenIdle(AsJSON(scan));
    const std::string type = mode == "rastermap" ? "raster.v1" : "raster.tiler.v1";
    ASSERT_TRUE(Eventually([&] { return testutil::NodeType(f.graph(), "scan") == type; }));
    std::vector<NRGBA> pixels;
    ASSERT_TRUE(f.graph().Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) -> Status {
      auto* node = dynamic_cast<PixelRasterNode*>(m.GetNode("scan")->Raw().get());
      if (node == nullptr) {
        return Fail("not a raster node");
      }
      for (int x : {2, 3, 4}) {
        auto pixel = node->GetPixel(x, 0);
        pixels.push_back(pixel ? pixel->ToNRGBA() : NRGBA{1, 1, 1, 1});
      }
      return Ok();
    }));
    EXPECT_EQ(pixels, (std::vector<NRGBA>{{255, 0, 0, 255}, {0, 0, 0, 0}, {255, 0, 0, 255}}));
  }
}

TEST(LaserScanAdapter, UptimeIsPublishedEverySecond) {
  // Made before the adapter, so that the adapter's timing follows this clock and not real time.
  core::ScopedManualClock clock;
  testutil::Running f(NewLaserScanAdapter, "scan", {{"source", "/ros/scan"}});
  // Nothing is published until the first second has passed.
  EXPECT_TRUE(f.hooks.Instrument("adapters/scan/uptime").is_null());
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return f.hooks.Instrument("adapters/scan/uptime") == 1; }));
  clock.Advance(2s);
  // One advance of two seconds takes the uptime from 1 to 3: it is the total time, not the time
  // since the last value.
  EXPECT_TRUE(Eventually([&] { return f.hooks.Instrument("adapters/scan/uptime") == 3; }));
}

}  // namespace
}  // namespace tarvo::maps::ros
