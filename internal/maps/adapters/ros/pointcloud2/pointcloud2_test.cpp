/*
 * Tests the unpacking and the projection as plain functions first, then the adapter running on a
 * graph. Cloud builds float32 records whose layout the cases bend one field at a time, and AsJSON
 * turns them into the messages that the adapter tests deliver. The adapter works asynchronously,
 * so those tests wait for an instrument, a log line or a node before they check the rest. The
 * graph has to be replaced with LayerGraph before the first cloud is delivered.
 */
#include "internal/maps/adapters/ros/pointcloud2/pointcloud2.h"

#include <gtest/gtest.h>

#include <bit>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/strings/strings.h"
#include "internal/maps/adapters/ros/frame/ros_adapter_test_util.h"
#include "internal/maps/dynamic-map/dynamic_map.h"

namespace tarvo::maps::ros {
namespace {

using nlohmann::json;
using testutil::Eventually;

constexpr std::uint8_t kFloat32 = 7;

// Appends the lowest byte first by shifting, so the test data is little-endian on any host.
void PutFloat(std::string& data, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) {
    data.push_back(static_cast<char>(bits >> (8 * i)));
  }
}

// A cloud of float32 records x, y, z and the given extra fields after them.
ros_types::PC2 Cloud(const std::vector<std::vector<float>>& records, std::vector<std::string> extra = {}) {
  ros_types::PC2 cloud;
  cloud.Header = ros_types::Header{.Seq = 0, .Stamp = std::nullopt, .FrameId = "lidar"};
  std::vector<ros_types::PointField> fields;
  std::vector<std::string> names = {"x", "y", "z"};
  names.insert(names.end(), extra.begin(), extra.end());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Every value takes four bytes: with one extra field the offsets are 0, 4, 8 and 12, and the
    // step is 16.
    fields.push_back({names[i], static_cast<std::uint32_t>(4 * i), kFloat32, 1});
  }
  cloud.Fields = fields;
  cloud.Point_step = static_cast<std::uint32_t>(4 * names.size());
  // One row with a column for each record; no records give width 0 and empty data, which still
  // match.
  cloud.Width = static_cast<std::uint32_t>(records.size());
  cloud.Height = 1;
  std::string data;
  for (const auto& r : records) {
    for (float v : r) {
      PutFloat(data, v);
    }
  }
  cloud.Data = data;
  return cloud;
}

// Packs the colour into the bits of a float, as the "rgb" field carries it: (10, 20, 30) becomes
// 0x000A141E. The float's numeric value has no meaning.
float RGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return std::bit_cast<float>(std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b);
}

std::vector<std::vector<double>> Locations(const std::vector<Point>& points) {
  std::vector<std::vector<double>> out;
  for (const auto& p : points) {
    out.push_back({p.Location().X, p.Location().Y, p.Location().Z});
  }
  return out;
}

TEST(CloudPoints, RecordsAreUnpackedAndInvalidPointsSkipped) {
  const float nan = std::nanf("");
  // The bad record stands in the middle, so the test also shows that the points around it keep
  // their order.
  auto points = CloudPoints(Cloud({{1, 2, 3}, {nan, 0, 0}, {4, 5, 6}}), ColorTransformer::kAuto);
  ASSERT_TRUE(points);
  EXPECT_EQ(Locations(*points), (std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(std::vector<int>({(*points)[0].Color().R, (*points)[0].Color().G, (*points)[0].Color().B}),
            (std::vector<int>{0, 0, 0}))
      << "auto without rgb or intensity is black";

  // Big-endian is read as little-endian; FLOAT64 and UINT8 read 0; a field
  // past the data reads 0.
  auto big = Cloud({{1, 2, 3}});
  // Only the flag changes, not the bytes; the same result shows that the flag has no influence.
  big.Is_bigendian = true;
  EXPECT_EQ(Locations(*CloudPoints(big, ColorTransformer::kAuto)), (std::vector<std::vector<double>>{{1, 2, 3}}));
  // Each coordinate reads 0 for its own reason: x has a code whose eight bytes fit into the data
  // but are not interpreted, y has a one-byte code, and z starts at 100 in 12 bytes of data. Zero
  // is finite, so the point stays.
  auto doubles = Cloud({{1, 2, 3}});
  (*doubles.Fields)[0].Datatype = 8;
  (*doubles.Fields)[1].Datatype = 2;
  (*doubles.Fields)[2].Offset = 100;
  EXPECT_EQ(Locations(*CloudPoints(doubles, ColorTransformer::kAuto)), (std::vector<std::vector<double>>{{0, 0, 0}}));
  // Code 200 lies outside 1 to 8 and has to be turned away before it indexes the size table; y and
  // z are read as usual.
  auto oddCode = Cloud({{1, 2, 3}});
  (*oddCode.Fields)[0].Datatype = 200;
  EXPECT_EQ(Locations(*CloudPoints(oddCode, ColorTransformer::kAuto)), (std::vector<std::vector<double>>{{0, 2, 3}}));

  auto unsized = Cloud({{1, 2, 3}});
  // Claims 2 x 1 x 12 = 24 bytes where 12 are present.
  unsized.Width = 2;
  auto refused = CloudPoints(unsized, ColorTransformer::kAuto);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(),
            "the length of the received bytes does not match the specified width x height x point_step");
  // Width × height × point_step beyond 64 bits does not wrap to the length.
  auto wrapped = Cloud({});
  // Width times height still fits into 64 bits, but it is far above the largest uint64 divided by
  // the step, 2^32 + 1, so the overflow check refuses it.
  wrapped.Width = wrapped.Height = 0xffffffffu;
  wrapped.Point_step = 0xffffffffu;
  EXPECT_FALSE(CloudPoints(wrapped, ColorTransformer::kAuto));
  // Two records of 12 bytes make 24, above the limit of 16 passed here.
  EXPECT_FALSE(CloudPoints(Cloud({{1, 2, 3}, {4, 5, 6}}), ColorTransformer::kAuto, 16)) << "above the byte limit";
}

TEST(CloudPoints, ColoursFollowTheTransformer) {
  struct Case {
    std::vector<std::string> fields;
    ColorTransformer colors;
    std::vector<int> rgb;
    int intensity;
  };
  // The first three cases have the field they need, by choice or by auto's preference for rgb. The
  // last two name a field the cloud lacks and get the marker colour; their intensity still follows
  // the data, 0 without the field and 44 with it.
  for (const Case& c : std::vector<Case>{
           {{"rgb", "intensity"}, ColorTransformer::kAuto, {10, 20, 30}, 44},
           {{"intensity"}, ColorTransformer::kAuto, {44, 44, 44}, 44},
           {{"rgb", "intensity"}, ColorTransformer::kIntensity, {44, 44, 44}, 44},
           {{"rgb"}, ColorTransformer::kIntensity, {244, 0, 255}, 0},
           {{"intensity"}, ColorTransformer::kRGB, {244, 0, 255}, 44},
       }) {
    // The extra values have to follow in the order of c.fields, since Cloud assigns the offsets in
    // that order.
    std::vector<float> record = {1, 2, 3};
    for (const auto& f : c.fields) {
      record.push_back(f == "rgb" ? RGB(10, 20, 30) : 300.7f);  // 300 keeps its low byte, 44
    }
    auto points = CloudPoints(Cloud({record}, c.fields), c.colors);
    ASSERT_TRUE(points);
    ASSERT_EQ(points->size(), 1u);
    const auto& p = (*points)[0];
    EXPECT_EQ(std::vector<int>({p.Color().R, p.Color().G, p.Color().B}), c.rgb);
    EXPECT_EQ(p.Intensity(), c.intensity);
  }
}

// Each row is x, y, z and red. The red value serves as a label that shows which point won a pixel.
std::vector<Point> At(const std::vector<std::vector<double>>& xyzrgb) {
  std::vector<Point> out;
  for (const auto& v : xyzrgb) {
    Point p;
    p.SetLocation(v[0], v[1], v[2]);
    p.SetColor(static_cast<std::uint8_t>(v[3]), 0, 0);
    out.push_back(p);
  }
  return out;
}

TEST(ProjectCloud, ThePixelsKeepThePointTheMethodChooses) {
  ProjectionSettings settings;
  settings.ResolutionX = settings.ResolutionY = 1;
  // Two points in pixel (0, 0) at equal height, one lower, one at z = 0 in
  // pixel (2, 1); a point at x = -0.5 falls in column -1, at 0.49 in 0.
  const auto points = At({{0.49, 0, 1, 10}, {0, 0, 1, 20}, {0, 0, -1, 30}, {2, 1, 0, 40}, {-0.5, 0, 5, 50}});
  struct Case {
    Projection method;
    int origin;  // the red of pixel (0, 0)
  };
  // In pixel (0, 0) the heights arrive as 1, 1, -1 with reds 10, 20, 30. The highest is 10, as the
  // equal 20 does not replace it; the lowest is 30, which is also the last. The filter case has
  // its own checks, so its 0 is not used.
  for (const Case& c : std::vector<Case>{{Projection::kZMax, 10},
                                         {Projection::kZMin, 30},
                                         {Projection::kZDiscard, 30},
                                         {Projection::kZFilter, 0}}) {
    settings.Method = c.method;
    auto image = ProjectCloud(points, settings);
    ASSERT_TRUE(image && *image);
    const auto& img = **image;
    if (c.method == Projection::kZFilter) {
      // Neither bound set: only z exactly 0 stays.
      EXPECT_EQ(img.Bounds(), (Rect{2, 1, 3, 2}));
      EXPECT_EQ(img.At(2, 1), Color::FromNRGBA(40, 0, 0, 255));
      continue;
    }
    // The pixels reached span columns -1 to 2 and rows 0 to 1; the upper corner is one past them.
    EXPECT_EQ(img.Bounds(), (Rect{-1, 0, 3, 2})) << "the corner is the lowest pixel";
    EXPECT_EQ(img.At(0, 0), Color::FromNRGBA(static_cast<std::uint8_t>(c.origin), 0, 0, 255));
    EXPECT_EQ(img.At(-1, 0), Color::FromNRGBA(50, 0, 0, 255));
    // A pixel inside the bounds that no point reached stays fully transparent.
    EXPECT_EQ(img.At(1, 1), Color::FromNRGBA(0, 0, 0, 0));
  }
  settings.Method = Projection::kZFilter;
  settings.ZFilterMin = 10;
  settings.ZFilterMax = 20;
  auto none = ProjectCloud(points, settings);
  // No height lies within 10 to 20: the call succeeds but holds no image, hence the two separate
  // checks.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  settings.Method = Projection::kZDiscard;
  // Two points are enough, as the extent counts and not the number of points. 16384 x 8192 would
  // be exactly 2^27 pixels; counting both end pixels makes it 16385 x 8193, just over the limit.
  auto large = ProjectCloud(At({{0, 0, 0, 1}, {16384, 8192, 0, 1}}), settings);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().what(),
            "pointcloud2 raster image too large: 16385x8193 = 134242305 pixels (max 134217728); frame dropped");
}

// A map made with node constructors, for the tests that expect layer nodes in the graph.
std::shared_ptr<graph::Map> LayerGraph() {
  return dynamicmap::CreateMapWithNodeConstructors(logging::Nop(), nullptr, nullptr);
}

json AsJSON(const ros_types::PC2& cloud) { return json::parse(*ros_types::MarshalJSON(cloud)); }

TEST(PointCloud2Adapter, Settings) {
  testutil::Hooks hooks;
  testutil::Logs logs;
  PointCloud2Adapter adapter("cloud", hooks.Deps(), logs.log);
  // The names are in mixed case on purpose, and zFilterMin is a string, which must be ignored
  // without failing the call.
  EXPECT_TRUE(adapter.SetConfig({{"source", "/ros/points"},
                                 {"colorTransformer", "RGB8"},
                                 {"rasterSettings", {{"projectionMethod", "Z-Max"}, {"zFilterMin", "1"}}}}));
  EXPECT_EQ(adapter.Colors(), ColorTransformer::kRGB);
  EXPECT_EQ(adapter.ProjectionOf().Method, Projection::kZMax);
  EXPECT_EQ(adapter.ProjectionOf().ZFilterMin, 0) << "only numbers are taken";
  EXPECT_FALSE(adapter.SetConfig({{"source", "only/two"}}));
  // A count of one shows as well that the valid source above logged nothing.
  EXPECT_EQ(logs.out->count("unable to parse the pointcloud source uri"), 1u);
}

TEST(PointCloud2Adapter, CloudsGoIntoAVoxelLayerAndTheMetadataIsPublished) {
  testutil::Running f(NewPointCloud2Adapter, "cloud", {{"source", "/ros/points"}});
  f.map->graph = LayerGraph();
  auto cloud = Cloud({{1, 2, 3}, {4, 5, 6}});
  cloud.Header->FrameId = "//lidar";
  json message = AsJSON(cloud);
  // The data as a list of byte values.
  json bytes = json::array();
  // Iterating as unsigned char gives list entries from 0 to 255; a signed char would turn high
  // bytes negative.
  for (unsigned char b : *cloud.Data) {
    bytes.push_back(b);
  }
  message["data"] = bytes;
  f.DeliverWhenIdle(message);
  ASSERT_TRUE(Eventually([&] { return testutil::NodeType(f.graph(), "cloud") == "voxels.tiler.v1"; }));
  EXPECT_EQ(testutil::NodeType(f.graph(), "/lidar"), "FRAME") << "one of two leading slashes is dropped";
  EXPECT_EQ(f.hooks.Instrument("adapters/cloud/lastPointsIngested"), 2);
  EXPECT_TRUE(f.hooks.Instrument("adapters/cloud/rosPC2Metadata")
                  .get<std::string>()
                  .starts_with(R"({"fields":[{"name":"x","offset":0,"datatype":7,"count":1},)"));
  // Edge ids are built as type, start and end. Both the observation and the transform must run
  // from the frame to the layer.
  EXPECT_TRUE(f.graph().Read(Context::Background(), [](const Context&, graph::MapReadAccessor m) {
    return m.GetEdgeByID("ros.pc2.observation.v1_/lidar_to_cloud") && m.GetEdgeByID("TRANSFORM_/lidar_to_cloud")
               ? Ok()
               : Fail("edges missing");
  }));

  // A cloud whose data does not fit its size still ensures the layer, with
  // no points; a header-less one is dropped; the adapter goes on.
  auto unsized = Cloud({{1, 2, 3}});
  // Claims 3 x 12 = 36 bytes for 12 bytes of data.
  unsized.Width = 3;
  f.DeliverWhenIdle(AsJSON(unsized));
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("error returned when decoding the received pointcloud") == 1; }));
  auto headless = AsJSON(Cloud({{1, 2, 3}}));
  headless.erase("header");
  headless["fields"].push_back(nullptr);
  f.DeliverWhenIdle(headless);
  // This text is logged both when unmarshalling fails and when the header is missing, so the wait
  // holds for either cause.
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("failed to decode pointcloud from payload") == 1; }));
  // One point, where the last good cloud had two, so the count can only come from this message.
  f.DeliverWhenIdle(AsJSON(Cloud({{7, 8, 9}})));
  EXPECT_TRUE(Eventually([&] { return f.hooks.Instrument("adapters/cloud/lastPointsIngested") == 1; }));
}

// A cloud that comes while the previous one is still being written is
// dropped, not delayed.
TEST(PointCloud2Adapter, ACloudDuringASlowWriteIsDropped) {
  testutil::Running f(NewPointCloud2Adapter, "cloud", {{"source", "/ros/points"}});
  f.map->graph = LayerGraph();
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool release = false;
  // Another writer holds the map while the first cloud wants it.
  std::thread writer([&] {
    (void)f.graph().ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor) {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      // Waiting lets go of mu but not of the map, because the callback has not returned. The
      // predicate covers a release that comes early and a spurious wakeup.
      cv.wait(lock, [&] { return release; });
      return Ok();
    });
  });
  {
    // The first cloud may go out only once the writer is inside its transaction, or it could be
    // written before there is anything to wait for.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  f.DeliverWhenIdle(AsJSON(Cloud({{1, 2, 3}})));
  // The count is published before the insert, so it appears although the map is still held. From
  // then on the adapter is busy with the first cloud.
  ASSERT_TRUE(Eventually([&] { return f.hooks.Instrument("adapters/cloud/lastPointsIngested") == 1; }));
  f.hooks.Deliver(AsJSON(Cloud({{1, 2, 3}, {4, 5, 6}})));  // the first still waits for the map
  {
    // release changes under the mutex, so the writer cannot miss it between testing the predicate
    // and going to sleep.
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // The thread uses mu, cv and both flags by reference, so it has to end before they go out of
  // scope.
  writer.join();
  ASSERT_TRUE(Eventually([&] { return testutil::NodeType(f.graph(), "cloud") == "voxels.tiler.v1"; }));
  auto* layer = dynamic_cast<DefaultVoxelAdapter*>(f.adapter.get());
  // Once idle, the adapter has finished the first cloud; a second one taken after it would have
  // changed the count to 2.
  ASSERT_TRUE(Eventually([&] { return layer->State() == AdapterState::kIdle; }));
  EXPECT_EQ(f.hooks.Instrument("adapters/cloud/lastPointsIngested"), 1) << "the second cloud was not taken";
  // Three points, a number not used before, prove that the adapter takes clouds again after the
  // drop.
  f.DeliverWhenIdle(AsJSON(Cloud({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}})));
  ASSERT_TRUE(Eventually([&] { return f.hooks.Instrument("adapters/cloud/lastPointsIngested") == 3; }));
  EXPECT_EQ(f.logs.out->count("error"), 0u) << "the dropped cloud leaves no line";
}

TEST(PointCloud2Adapter, CloudsProjectedIntoARasterLayer) {
  testutil::Running f(NewPointCloud2Adapter, "cloud",
                      {{"source", "/ros/points"},
                       {"outputMode", "rastertiler"},
                       {"rasterSettings", {{"resolutionX", 1}, {"projectionMethod", "z-max"}}}});
  f.map->graph = LayerGraph();
  // The first two points share pixel (0, 0) and z-max keeps the one at height 2, (4, 5, 6). The
  // third lands in column 2 and leaves column 1 empty.
  f.DeliverWhenIdle(AsJSON(Cloud({{0, 0, 1, RGB(1, 2, 3)}, {0, 0, 2, RGB(4, 5, 6)}, {2, 0, 0, RGB(7, 8, 9)}},
                                 {"rgb"})));
  ASSERT_TRUE(Eventually([&] { return testutil::NodeType(f.graph(), "cloud") == "raster.tiler.v1"; }));
  std::vector<NRGBA> pixels;
  ASSERT_TRUE(f.graph().Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) -> Status {
    // GetNode is dereferenced unchecked; the wait above has already seen the node.
    auto* node = dynamic_cast<PixelRasterNode*>(m.GetNode("cloud")->Raw().get());
    if (node == nullptr) {
      return Fail("not a raster node");
    }
    for (int x : {0, 2}) {
      auto pixel = node->GetPixel(x, 0);
      // A missing pixel is recorded as {1, 1, 1, 1}, which matches neither expected colour, so the
      // comparison fails instead of dereferencing nothing.
      pixels.push_back(pixel ? pixel->ToNRGBA() : NRGBA{1, 1, 1, 1});
    }
    return Ok();
  }));
  EXPECT_EQ(pixels, (std::vector<NRGBA>{{4, 5, 6, 255}, {7, 8, 9, 255}}));

  // Disabled: messages are taken and the map is not touched.
  testutil::Running off(NewPointCloud2Adapter, "cloud", {{"source", "/ros/points"}, {"outputMode", "disabled"}});
  off.DeliverWhenIdle(AsJSON(Cloud({{1, 2, 3}})));
  off.DeliverWhenIdle(AsJSON(Cloud({{1, 2, 3}})));
  // No point count appears in this mode, so the clouds are not even unpacked.
  EXPECT_TRUE(off.hooks.Instrument("adapters/cloud/lastPointsIngested").is_null());
  EXPECT_EQ(testutil::NumEdges(off.graph()), 0u);
}

}  // namespace
}  // namespace tarvo::maps::ros
