/*
 * Tests the contracts shared by the maps code by calling each function directly and checking its
 * value or exact error text. Cases that need graph data go through OnMap, which commits a build
 * step in a write transaction and then runs the checks in a separate read transaction on the same
 * map. Table-driven tests start from fresh state for each row, so one row cannot influence the
 * next. Error strings are compared whole, which makes their wording part of what is pinned here.
 */
#include "internal/maps/common/contracts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/graph/map.h"

namespace tarvo::maps {
namespace {

// Fills the hooks with inert stubs so that a test can clear one and know that nothing else is
// absent. A hook that Validate comes to require must be given a stub here too, or the first
// expectation below fails.
ComponentDependencies Complete() {
  ComponentDependencies d;
  d.Root = [] { return "map"; };
  d.GetURIBuilder = [] { return nullptr; };
  d.GetTopicPrefix = [] { return "dynamicMaps/m"; };
  d.InstrumentSync = [](const std::string&, const nlohmann::json&) {};
  d.AddSourceDefinition = [](const std::string&, const std::string&, const std::vector<SourceDefinitionOption>&) {};
  d.RemoveSourceDefinition = [](const std::string&) {};
  d.SendTelemetryMessage = [](const std::string&, types::TelemetryMessagePtr,
                              const std::vector<SendTelemetryOption>&) {};
  d.CheckForTopicSubscribers = [](const std::string&) { return false; };
  d.AddCallableDefinition = [](const std::string&, types::CallableImp) {};
  d.SubscribeTo = [](const Context&, const types::TarvoURI&, std::function<void(types::TelemetryMessagePtr)>) {
    return Ok();
  };
  d.GetSpotGraphProvider = [] { return nullptr; };
  d.SendControl = [](const types::TarvoURI&, const std::string&, const std::map<std::string, std::string>&,
                     types::ControlAckCallback) { return Ok(); };
  return d;
}

TEST(ComponentDependencies, ValidateReportsTheFirstMissingHook) {
  // The temporary unique_ptr lives until the end of the full expression, so the raw pointer is
  // still valid while Validate reads it.
  EXPECT_TRUE(Validate(std::make_unique<ComponentDependencies>(Complete()).get()).has_value());
  EXPECT_EQ(Validate(nullptr).error().what(), "nil component dependencies");

  // The spot graph provider is the optional hook: validation succeeds without it, which is why it
  // has no row in the table below.
  auto noSpot = Complete();
  noSpot.GetSpotGraphProvider = nullptr;
  EXPECT_TRUE(Validate(&noSpot).has_value());

  // Each row clears hooks on a complete set and names the error expected. The last row clears both
  // SendControl and Root and expects the Root message, which pins the order of the checks and not
  // just their presence.
  struct Case {
    std::function<void(ComponentDependencies&)> drop;
    std::string error;
  } cases[] = {
      {[](auto& d) { d.Root = nullptr; }, "nil get root func"},
      {[](auto& d) { d.GetURIBuilder = nullptr; }, "nil get uri builder func"},
      {[](auto& d) { d.GetTopicPrefix = nullptr; }, "nil get topic prefix func"},
      {[](auto& d) { d.InstrumentSync = nullptr; }, "nil instrument sync func"},
      {[](auto& d) { d.AddSourceDefinition = nullptr; }, "nil add source definition func"},
      {[](auto& d) { d.RemoveSourceDefinition = nullptr; }, "nil remove source definition func"},
      {[](auto& d) { d.SendTelemetryMessage = nullptr; }, "nil send telemetry message func"},
      {[](auto& d) { d.CheckForTopicSubscribers = nullptr; }, "nil check for topic subscribers func"},
      {[](auto& d) { d.AddCallableDefinition = nullptr; }, "nil add callable definition func"},
      {[](auto& d) { d.SubscribeTo = nullptr; }, "nil add subscribe to func"},
      {[](auto& d) { d.SendControl = nullptr; }, "nil send control func"},
      {[](auto& d) { d.SendControl = nullptr, d.Root = nullptr; }, "nil get root func"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A new complete set per row keeps the hooks cleared by earlier rows from being reported
    // instead.
    auto d = Complete();
    c.drop(d);
    const Status got = Validate(&d);
    // Fatal on purpose: the next line reads error(), which is meaningful only when the result
    // holds no value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what(), c.error);
  }
}

TEST(IngestionMessage, CompiledFrames) {
  // The two clock readings bracket the call, so the timestamp can be checked as a range without a
  // fake clock.
  const auto before = time::Now();
  auto empty = CompileIngestionMessage({}, "body");
  const auto after = time::Now();
  EXPECT_EQ(empty->GetHeader().Length, 0u);
  EXPECT_EQ(empty->GetHeader().FrameID, "body");
  EXPECT_TRUE(empty->GetFields().empty());
  // An origin is present even for a message without points, and it is the zero vector; the
  // assertion guards the dereference that follows.
  ASSERT_TRUE(empty->GetOrigin().has_value());
  EXPECT_EQ(*empty->GetOrigin(), vectormaths::Vector3(0, 0, 0));
  // Brings a time point to the header's unit, unsigned nanoseconds since the epoch, so both ends
  // of the bracket compare directly.
  auto ns = [](time::TimePoint t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  EXPECT_GE(empty->GetHeader().Timestamp, ns(before));
  EXPECT_LE(empty->GetHeader().Timestamp, ns(after));

  std::vector<Point> points(3);
  points[1].SetLocation(1, 2, 3);
  points[1].SetColor(4, 5, 6);
  points[1].SetIntensity(7);
  // Taken before the move, since a moved vector hands its heap buffer on; finding the same address
  // in the frame shows that no copy was made on the way.
  const Point* storage = points.data();
  auto frame = CompileIngestionMessage(std::move(points), "odom");
  EXPECT_EQ(frame->GetHeader().Length, 3u);
  EXPECT_EQ(frame->GetPoints().data(), storage);  // the list itself, not a copy
  EXPECT_EQ(frame->GetPoints()[1].Location().Y, 2);
  EXPECT_EQ(frame->GetPoints()[1].Color().B, 6);
  EXPECT_EQ(frame->GetPoints()[1].Intensity(), 7);
}

// Modes match by exact, case-sensitive text: "voxelmap" is voxel, while "VoxelMap", "disabled" and
// the empty string are neither raster nor voxel.
TEST(OutputMode, RasterAndVoxel) {
  struct Case {
    std::string mode;
    bool raster, voxel;
  } cases[] = {{"rastermap", true, false}, {"rastertiler", true, false}, {"voxelmap", false, true},
               {"voxeltiler", false, true}, {"disabled", false, false},   {"", false, false},
               {"VoxelMap", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsRaster(c.mode), c.raster) << c.mode;
    EXPECT_EQ(IsVoxel(c.mode), c.voxel) << c.mode;
  }
}

// A stub with a fixed type and ID, the two parts from which the signature is built; attaching and
// running do nothing.
class NamedAdapter final : public Adapter {
 public:
  void Attach(std::weak_ptr<DynamicMap>) override {}
  std::string ID() const override { return "front-lidar"; }
  void Run(const Context&) override {}
  std::string Type() const override { return "ros.point-cloud"; }
};

TEST(Contracts, ParentAdapterSignature) {
  // The signature is type, dot, ID. The type here contains a dot itself, so splitting at the first
  // dot would not recover the two parts.
  EXPECT_EQ(ParentAdapterSignature(NamedAdapter()), "ros.point-cloud.front-lidar");
}

// Runs fn in a read transaction of a map built by build.
void OnMap(const std::function<void(graph::MapAccessor)>& build, const std::function<void(graph::MapReadAccessor)>& fn) {
  // The build step must be committed before the read begins. A fatal assertion in build or fn
  // leaves only that callback, which then still reports Ok, so the test goes on with its remaining
  // steps.
  auto map = graph::NewMap();
  ASSERT_TRUE(map->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
                   build(m);
                   return Ok();
                 }).has_value());
  ASSERT_TRUE(map->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) -> Status {
                   fn(m);
                   return Ok();
                 }).has_value());
}

TEST(Contracts, ExternalDataHashesOnceEach) {
  OnMap([](graph::MapAccessor) {}, [](graph::MapReadAccessor m) { EXPECT_TRUE(ListExternalDataHashes(m).empty()); });
  OnMap(
      [](graph::MapAccessor m) {
        // "h1" is used by both nodes under different first arguments, so the expected single entry
        // shows that duplicates are merged by hash.
        ASSERT_TRUE(m.AddNewNode("a", "voxels.external.v1", {}, {{"voxels", graph::NewExternalData("s1", "h1", "")}}, {})
                        .second.has_value());
        ASSERT_TRUE(m.AddNewNode("b", "voxels.external.v1", {},
                                 {{"voxels", graph::NewExternalData("s2", "h1", "")},
                                  {"colours", graph::NewExternalData("s3", "h2", "")}},
                                 {})
                        .second.has_value());
        // Edge data counts as well as node data: "h3" occurs only on this edge.
        ASSERT_TRUE(
            m.AddNewEdge("a", "b", "link", {}, {{"blob", graph::NewExternalData("s4", "h3", "raw")}}, {}).second.has_value());
        // Not stored yet: no file to name.
        ASSERT_TRUE(
            m.AddNewEdge("b", "a", "link", {}, {{"blob", graph::NewExternalData("s5", "", "raw")}}, {}).second.has_value());
      },
      [](graph::MapReadAccessor m) {
        auto hashes = ListExternalDataHashes(m);
        // Sorting first keeps the test from depending on the order in which hashes are listed.
        std::sort(hashes.begin(), hashes.end());
        EXPECT_EQ(hashes, (std::vector<std::string>{"h1", "h2", "h3"}));
      });
}

TEST(Contracts, MapInfoEntries) {
  OnMap([](graph::MapAccessor) {},
        [](graph::MapReadAccessor m) {
          EXPECT_EQ(ParseTimestamp(m).error().what(), "graph is missing the MapInfo node.");
          EXPECT_EQ(ParseValidateAssets(m).error().what(), "graph is missing the MapInfo node.");
        });
  // The timestamp must be a JSON string holding a whole signed integer. A JSON number is reported
  // as if the entry were absent, "12ab" fails on its trailing letters, and the twenty-digit value
  // is larger than any 64-bit integer.
  struct Case {
    nlohmann::json timestamp;
    std::string want;  // the value, or the error
    bool ok;
  } cases[] = {
      {"1703779200123456789", "1703779200123456789", true},
      {"-42", "-42", true},
      {1703779200.0, "no timestamp available in MapInfo node.", false},
      {nullptr, "no timestamp available in MapInfo node.", false},
      {"12ab", "parsing \"12ab\": invalid syntax", false},
      {"", "parsing \"\": invalid syntax", false},
      {"99999999999999999999", "parsing \"99999999999999999999\": value out of range", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp.dump());
    OnMap(
        [&](graph::MapAccessor m) {
          graph::DataMap info;
          // A null row stores a MapInfo without the entry, which must give a different error from
          // the missing node checked above.
          if (!c.timestamp.is_null()) {
            info["timestamp"] = c.timestamp;
          }
          m.SetMapInfo(info);
        },
        [&](graph::MapReadAccessor m) {
          auto got = ParseTimestamp(m);
          if (c.ok) {
            ASSERT_TRUE(got.has_value()) << got.error().what();
            // Compared as text so that one column can hold either the value or the error.
            EXPECT_EQ(std::to_string(*got), c.want);
          } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().what(), c.want);
          }
        });
  }
  OnMap([](graph::MapAccessor m) { m.SetMapInfo({{"validateAssets", true}}); },
        [](graph::MapReadAccessor m) { EXPECT_EQ(ParseValidateAssets(m).value(), true); });
  // Only a JSON boolean counts; the string "true" is treated like a missing entry.
  OnMap([](graph::MapAccessor m) { m.SetMapInfo({{"validateAssets", "true"}}); },
        [](graph::MapReadAccessor m) {
          EXPECT_EQ(ParseValidateAssets(m).error().what(), "no validateAssets available in MapInfo node.");
        });
}

}  // namespace
}  // namespace tarvo::maps
