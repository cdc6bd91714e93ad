/*
 * Checks that geographic messages end up as "lat", "lon" and "alt" on the one edge from the
 * ellipsoid node, and that refused messages leave that edge as it was. Messages are built as JSON
 * and delivered through test hooks, and their effects are polled with Eventually because they need
 * not be there when Deliver returns. Where nothing should change, the tests wait for the refusal's
 * log line first and only then read the edge through GeoOf.
 */
#include "internal/maps/adapters/ros/geopose/geopose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/maps/adapters/ros/frame/ros_adapter_test_util.h"

namespace tarvo::maps::ros {
namespace {

using nlohmann::json;
using testutil::Eventually;

// The edge's "lat", "lon" and "alt", null when there is no edge.
json GeoOf(graph::Map& map, const std::string& node) {
  // Starts as null and becomes an object only when the edge is found, so a missing edge cannot
  // equal the expected data. The read succeeds either way, which lets callers poll before the
  // first write.
  json out;
  EXPECT_TRUE(map.Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    if (auto edge = m.GetEdgeByID("TRANSFORM.ELLIPSOID_WGS84_to_" + node)) {
      out = json::object();
      edge->Data().Run([&](const std::string& k, const json& v) {
        out[k] = v;
        return true;
      });
    }
    return Ok();
  }));
  return out;
}

json Fix(double lat, double lon, int status = 0) {
  return {{"header", {{"frame_id", "gps"}}},
          {"status", {{"status", status}, {"service", 1}}},
          {"latitude", lat},
          {"longitude", lon},
          {"altitude", 12.5}};
}
json GeoPose(double lat, double lon) {
  return {{"position", {{"latitude", lat}, {"longitude", lon}, {"altitude", 3}}},
          {"orientation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}};
}

TEST(GeographicAdapters, AFixInRangeIsWrittenAndOneOutOfRangeIsRefused) {
  testutil::Running f(NewNavSatFixAdapter, "gps", {{"source", "/ros/fix"}});
  struct Case {
    json message;
    json written;        // the edge's data after it
    std::string reason;  // a refusal's trace, empty when written
  };
  // Rows run in order against one adapter: the two refused rows expect the values the first row
  // wrote, and this running total matches a log that is not cleared between rows.
  int refused = 0;
  for (const Case& c : std::vector<Case>{
           {Fix(90, -180), {{"lat", 90.0}, {"lon", -180.0}, {"alt", 12.5}}, ""},
           {Fix(91, 0), {{"lat", 90.0}, {"lon", -180.0}, {"alt", 12.5}}, "latitude is out of range"},
           {Fix(0, -181), {{"lat", 90.0}, {"lon", -180.0}, {"alt", 12.5}}, "longitude is out of range"},
           {Fix(-12.25, 45, -1), {{"lat", -12.25}, {"lon", 45.0}, {"alt", 12.5}}, ""},  // no fix: written
       }) {
    SCOPED_TRACE(c.message.dump());
    f.hooks.Deliver(c.message);
    if (c.reason.empty()) {
      EXPECT_TRUE(Eventually([&] { return GeoOf(f.graph(), "gps") == c.written; })) << GeoOf(f.graph(), "gps");
    } else {
      ++refused;
      // The edge already holds the expected values here, so reading it before this line appears
      // would prove nothing about the refused message.
      ASSERT_TRUE(Eventually([&] { return f.logs.out->count("invalid navsatfix message") == std::size_t(refused); }));
      EXPECT_EQ(f.logs.out->count(c.reason), 1u);
      EXPECT_EQ(GeoOf(f.graph(), "gps"), c.written);
    }
  }
  EXPECT_EQ(testutil::NodeType(f.graph(), "WGS84"), "ellipsoid.v1");
  EXPECT_EQ(testutil::NodeType(f.graph(), "gps"), "FRAME");
  EXPECT_EQ(testutil::NumEdges(f.graph()), 1u);
}

TEST(GeographicAdapters, GeographicPosesShareTheEllipsoidAndANodeTheyShare) {
  testutil::Running pose(NewGeoPoseAdapter, "a", {{"source", "/ros/geo"}, {"node_id", "rover"}});
  // A second adapter on the same map, on the same node.
  testutil::Hooks stampedHooks;
  // The second adapter has hooks of its own, so each message can be sent to one adapter, but it
  // shares the first one's log, where both refusals are counted later.
  auto own = NewGeoPoseStampedAdapter("b", stampedHooks.Deps(), {{"source", "/ros/geo2"}, {"node_id", "rover"}},
                                      pose.logs.log);
  ASSERT_TRUE(own);
  auto [ctx, cancel] = WithCancel(Context::Background());
  (*own)->Attach(pose.map);
  (*own)->Run(ctx);

  // Must come before the first delivery: the adapter would otherwise make the node itself, with
  // its default type.
  ASSERT_TRUE(pose.graph().ReadWrite(Context::Background(), [](const Context&, graph::MapAccessor m) {
    return m.AddNewNode("rover", "robot", {}, {}, {}).second;
  }));
  pose.hooks.Deliver(GeoPose(10, 20));
  const auto at = [&](double lat, double lon) {
    return Eventually([&] { return GeoOf(pose.graph(), "rover") == json{{"lat", lat}, {"lon", lon}, {"alt", 3.0}}; });
  };
  // Waiting here fixes the order of the two adapters' writes; without it (10, 20) could land after
  // (11, 21).
  EXPECT_TRUE(at(10, 20));
  stampedHooks.Deliver(json{{"header", {{"frame_id", "x"}}}, {"pose", GeoPose(11, 21)}});
  EXPECT_TRUE(at(11, 21)) << "the later message wins on the shared edge";
  EXPECT_EQ(testutil::NodeType(pose.graph(), "rover"), "robot") << "an existing node keeps its type";
  EXPECT_EQ(testutil::NumEdges(pose.graph()), 1u);

  // Without a position, or a stamped one without a pose: nothing changes.
  pose.hooks.Deliver(json{{"orientation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}});
  stampedHooks.Deliver(json{{"header", {{"frame_id", "x"}}}});
  ASSERT_TRUE(Eventually([&] {
    return pose.logs.out->count("invalid GeoPose message") == 1 &&
           pose.logs.out->count("invalid GeoPoseStamped message") == 1;
  }));
  EXPECT_EQ(pose.logs.out->count("position is nil"), 1u);
  EXPECT_EQ(pose.logs.out->count("pose is nil"), 1u);
  EXPECT_EQ(GeoOf(pose.graph(), "rover"), (json{{"lat", 11.0}, {"lon", 21.0}, {"alt", 3.0}}));
  cancel();
}

}  // namespace
}  // namespace tarvo::maps::ros
