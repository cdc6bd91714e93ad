// The ROS message adapters of "map" end to end on the agent harness: a feed
// component publishes ROS messages in their JSON form, as the ROS bridge
// relays them, on the sources of one dynamic map that carries an adapter of
// each type; what the adapters write is read back through
// "dynamicMaps/<id>/get". The gaps between writes run on the manual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/core/manual_clock.h"
#include "corelib/strings/strings.h"
#include "corelib/graph/events.h"
#include "internal/components/int/map/component.h"
#include "internal/components/int/map/map_e2e_test_util.h"
#include "internal/maps/common/adapter_base.h"
#include "internal/maps/common/contracts.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/kinds/feed/definition.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::map {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using testutil::Await;

// The feed's topics, the adapters' sources "/ros/<topic>".
const std::vector<std::string> kTopics = {"odom", "pose", "stamped", "fix", "geo", "plan", "poses", "fence", "tf"};

json Entry(const std::string& type, json settings) {
  return {{"enabled", true}, {"type", type}, {"settings", std::move(settings)}};
}

// One adapter of each type.
const json kAdapters = {
    {"odom", Entry("ros.odometry", {{"source", "/ros/odom"}, {"node_id", "base"}})},
    {"tool", Entry("ros.pose", {{"source", "/ros/pose"}, {"parent_frame", "world"}})},
    {"cam", Entry("ros.posestamped", {{"source", "/ros/stamped"}})},
    {"gnss", Entry("ros.navsatfix", {{"source", "/ros/fix"}, {"frame", "antenna"}})},
    {"geo", Entry("ros.geopose", {{"source", "/ros/geo"}, {"node_id", "antenna"}})},
    {"plan", Entry("ros.path", {{"source", "/ros/plan"}})},
    {"array", Entry("ros.posearray", {{"source", "/ros/poses"}, {"node_id", "P"}, {"node_type", "array"},
                                      {"edge_type", "member"}})},
    {"fence", Entry("ros.polygon", {{"source", "/ros/fence"}})},
    {"tf", Entry("ros.tf", json::object())},
};

json Header(const std::string& frame) { return {{"seq", 1}, {"stamp", {{"sec", 1}, {"nsec", 0}}}, {"frame_id", frame}}; }
json Pose(double x, double y = 0) {
  return {{"position", {{"x", x}, {"y", y}, {"z", 0}}}, {"orientation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}};
}
json Stamped(const std::string& frame, double x) { return {{"header", Header(frame)}, {"pose", Pose(x)}}; }
json Transform(const std::string& parent, const std::string& child, double x) {
  return {{"header", Header(parent)},
          {"child_frame_id", child},
          {"transform", {{"translation", {{"x", x}, {"y", 0}, {"z", 0}}}, {"rotation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}}}};
}
json PathOf(int n) {
  json poses = json::array();
  for (int i = 0; i < n; ++i) {
    poses.push_back(Stamped("map", i));
  }
  return {{"header", Header("map")}, {"poses", poses}};
}

class RosAdaptersEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start({.kinds = {feed::Definition()}, .timing = {}});
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
  }

  json Components(bool withMap) const {
    json items = json::array({{{"id", "feed"}, {"enabled", true}, {"settings", {{"name", "ros"}, {"topics", topics_}}}}});
    if (withMap) {
      items.push_back({{"id", "map"}, {"enabled", true}, {"settings", {{"dynamicMaps", {{"lab", {{"adapters", adapters_}}}}}}}});
    }
    return items;
  }

  // The map and the feed run, every adapter subscribed. The manager shows
  // the map "running" as soon as it calls the map's Start, and the feed
  // lists a source once its first adapter subscribed: only the map's own
  // started state, which its Start sets once every adapter has subscribed,
  // says that a second adapter on a source takes the next message too.
  // Under a manual clock the subscription path's timers run on it.
  void Start(core::ScopedManualClock* clock = nullptr) {
    ASSERT_TRUE(agent_->PushSettings(Components(true), std::to_string(++version_)).has_value());
    ASSERT_TRUE(agent_->WaitForState("map:map", "running"));
    std::vector<std::string> sorted = topics_;
    std::sort(sorted.begin(), sorted.end());
    const auto subscribed = [&] {
      auto host = tarvo::testing::FindInstance<C>(agent_->context(), "map");
      if (host == nullptr || host->State() != types::v1::ComponentStarted) {
        return false;
      }
      auto answer = agent_->Call("ros", "subscribers", "{}");
      return answer && answer->size() == 1 &&
             json::parse((*answer)[0].Payload, nullptr, false).value("subscribers", json()) == json(sorted);
    };
    ASSERT_TRUE(clock != nullptr ? Await(*clock, subscribed) : Eventually(subscribed, kTestWait))
        << "every adapter subscribes to its source";
  }
  void Stop() {
    ASSERT_TRUE(agent_->PushSettings(Components(false), std::to_string(++version_)).has_value());
    ASSERT_TRUE(agent_->WaitForGone("map:map"));
  }

  // Publishes the message on the feed's topic as the ROS bridge would.
  void Publish(const std::string& topic, const json& message, const std::string& rosType = "") {
    json request = {{"topic", topic}, {"payload", message}};
    if (!rosType.empty()) {
      request["metadata"] = {{"ros.type", rosType}};
    }
    auto answer = agent_->Call("ros", "publish", request.dump());
    ASSERT_TRUE(answer && answer->size() == 1) << topic;
    ASSERT_EQ(json::parse((*answer)[0].Payload).value("endpoints", json()), json({"/ros/" + topic}));
  }

  // The map's content: {"nodes": {id: node}, "edges": {id: edge}}.
  json Map() {
    auto answer = agent_->Call("map", "dynamicMaps/lab/get", json{{"mode", "monolithic"}}.dump());
    if (!answer || answer->size() != 1) {
      return json();
    }
    return json::parse((*answer)[0].Payload, nullptr, false).value("map", json());
  }
  json Node(const std::string& id) { return Element("nodes", id); }
  json Edge(const std::string& id) { return Element("edges", id); }
  json Element(const std::string& kind, const std::string& id) {
    const json map = Map();
    const json all = map.is_object() ? map.value(kind, json::object()) : json::object();
    return all.is_object() ? all.value(id, json()) : json();
  }
  bool Has(const json& map, const std::string& kind, const std::string& id) {
    return map.is_object() && map.contains(kind) && map.at(kind).contains(id);
  }
  // The translation x of a TRANSFORM edge, NaN when there is none.
  double X(const std::string& edge) {
    const json e = Edge(edge);
    const json m = e.is_object() ? e.value("data", json()).value("TransformMatrix", json()) : json();
    return m.is_array() && m.size() == 16 ? m[3].get<double>() : std::nan("");
  }

  std::shared_ptr<maps::dynamicmap::DefaultDynamicMap> LabMap() {
    auto host = tarvo::testing::FindInstance<C>(agent_->context(), "map");
    if (host == nullptr) {
      return nullptr;
    }
    auto maps = host->DynamicMaps();
    return maps.contains("lab") ? maps.at("lab") : nullptr;
  }

  std::unique_ptr<AgentHarness> agent_;
  int version_ = 0;
  std::vector<std::string> topics_ = kTopics;
  json adapters_ = kAdapters;
};

TEST_F(RosAdaptersEndToEnd, EachAdapterWritesTheMessagesOfItsSource) {
  core::ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Start(&clock));

  ASSERT_NO_FATAL_FAILURE(Publish("odom", {{"header", Header("odom")}, {"child_frame_id", "body"},
                                           {"pose", {{"pose", Pose(1.5)}}}}, "nav_msgs/Odometry"));
  ASSERT_NO_FATAL_FAILURE(Publish("pose", Pose(2)));
  ASSERT_NO_FATAL_FAILURE(Publish("stamped", Stamped("/camera_link", 3)));
  ASSERT_NO_FATAL_FAILURE(Publish("fix", {{"header", Header("gps")}, {"status", {{"status", -1}}},
                                          {"latitude", 90}, {"longitude", -180}, {"altitude", 12}}));
  ASSERT_NO_FATAL_FAILURE(Publish("plan", PathOf(3)));
  ASSERT_NO_FATAL_FAILURE(Publish("poses", {{"header", Header("odom")},
                                            {"poses", {Pose(0), {{"position", {{"x", 1}}}}, Pose(2)}}}));
  json square = json::array();
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}) {
    square.push_back({{"x", x}, {"y", y}, {"z", 0}});
  }
  ASSERT_NO_FATAL_FAILURE(Publish("fence", {{"header", Header("map")}, {"polygon", {{"points", square}}}}));
  ASSERT_NO_FATAL_FAILURE(Publish("tf", {{"transforms", {Transform("/map", "odom", 4)}}}));
  // A second message of pairs before the next write may start: both pairs
  // are written, the first by the first write or the next.
  ASSERT_NO_FATAL_FAILURE(Publish("tf", {{"transforms", {Transform("odom", "base_link", 5)}}}));

  ASSERT_TRUE(Await(clock, [&] {
    const json map = Map();
    for (const char* edge : {"TRANSFORM_odom_to_base", "TRANSFORM_world_to_tool", "TRANSFORM_/camera_link_to_cam",
                             "TRANSFORM.ELLIPSOID_WGS84_to_antenna", "TRANSFORM_odom_to_base_link",
                             "TRANSFORM_map_to_odom"}) {
      if (!Has(map, "edges", edge)) {
        return false;
      }
    }
    return Has(map, "nodes", "P.pose-2") && Has(map, "nodes", "ros.polygon.fence.index-3") &&
           Has(map, "nodes", "ros.path.plan.index-2");
  })) << Map().dump();
  EXPECT_EQ(X("TRANSFORM_odom_to_base"), 1.5);
  EXPECT_EQ(X("TRANSFORM_world_to_tool"), 2);
  EXPECT_EQ(X("TRANSFORM_/camera_link_to_cam"), 3) << "a stamped pose keeps its frame as sent";
  EXPECT_EQ(X("TRANSFORM_map_to_odom"), 4) << "one leading slash is dropped";
  EXPECT_EQ(X("TRANSFORM_odom_to_base_link"), 5);
  EXPECT_EQ(Node("WGS84").value("type", ""), "ellipsoid.v1");
  EXPECT_EQ(Edge("TRANSFORM.ELLIPSOID_WGS84_to_antenna").value("data", json()),
            (json{{"lat", 90}, {"lon", -180}, {"alt", 12}}))
      << "the range's ends are written, a fix without a fix too";
  // The pose without an orientation is skipped; the others keep their index.
  const json map = Map();
  EXPECT_TRUE(Has(map, "nodes", "P.pose-0") && Has(map, "nodes", "P.pose-2"));
  EXPECT_FALSE(Has(map, "nodes", "P.pose-1"));
  EXPECT_EQ(Node("ros.polygon.fence.index-0").value("type", ""), "polygon.node.v1");
  EXPECT_EQ(Edge("path.start.v1_fence_to_ros.polygon.fence.index-0").value("data", json()).value("path.closed", false),
            true);
  EXPECT_EQ(X("TRANSFORM_map_to_ros.polygon.fence.index-2"), 1);

  // A shorter path replaces the stored one whole.
  ASSERT_NO_FATAL_FAILURE(Publish("plan", PathOf(2)));
  ASSERT_TRUE(Await(clock, [&] { return Node("ros.path.plan.index-2").is_null(); }));
  EXPECT_EQ(Node("ros.path.plan.index-1").value("type", ""), "path.node.v1");
  EXPECT_EQ(Node("plan").value("type", ""), "path.parent.v1");
}

// Counts the write transactions of a map from the moment it is made.
class WriteCounter {
 public:
  explicit WriteCounter(const std::shared_ptr<graph::Map>& map) {
    queue_ = map->Events(ctx_.first);
    queue_->serve(
        [this](std::shared_ptr<const graph::mapEvent> event) {
          if (event->EventType == graph::kTransactionStartEvent) {
            ++writes_;
          }
          return true;
        },
        [] {});
  }
  ~WriteCounter() { ctx_.second(); }
  WriteCounter(const WriteCounter&) = delete;
  WriteCounter& operator=(const WriteCounter&) = delete;
  int writes() const { return writes_.load(); }

 private:
  std::pair<Context, CancelFunc> ctx_ = WithCancel(Context::Background());
  std::shared_ptr<graph::MapEventQueue> queue_;
  std::atomic<int> writes_{0};
};

TEST_F(RosAdaptersEndToEnd, ABurstOfPosesGivesAtMostTwoWritesTheLastWithTheLastPose) {
  core::ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Start(&clock));
  auto lab = LabMap();
  ASSERT_NE(lab, nullptr);
  WriteCounter counter(lab->Map());
  // The clock stands still from the first write on: its gap does not end
  // while the burst comes.
  ASSERT_NO_FATAL_FAILURE(Publish("pose", Pose(1)));
  ASSERT_TRUE(Eventually([&] { return X("TRANSFORM_world_to_tool") == 1; }, kTestWait));
  for (int i = 2; i <= 100; ++i) {
    ASSERT_NO_FATAL_FAILURE(Publish("pose", Pose(i)));
  }
  // Delivered in order: once the message that does not decode is logged,
  // every pose before it is in the adapter's slot.
  ASSERT_NO_FATAL_FAILURE(Publish("pose", "not a pose"));
  ASSERT_TRUE(agent_->WaitForLogged({"error unmarshalling Pose message"}));
  EXPECT_EQ(counter.writes(), 1);
  ASSERT_TRUE(Await(clock, [&] { return X("TRANSFORM_world_to_tool") == 100; }));
  clock.Advance(100ms);
  EXPECT_FALSE(Eventually([&] { return counter.writes() > 2; }, 200ms));
  EXPECT_EQ(counter.writes(), 2);
}

// Messages that would put what the map cannot hold into it, or that lack
// what the adapter needs, change nothing, and the adapter goes on.
TEST_F(RosAdaptersEndToEnd, BadMessagesLeaveTheMapAsItWasAndTheAdaptersRunning) {
  core::ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Start(&clock));
  ASSERT_NO_FATAL_FAILURE(Publish("pose", Pose(1)));
  ASSERT_NO_FATAL_FAILURE(Publish("plan", PathOf(2)));
  ASSERT_NO_FATAL_FAILURE(Publish("tf", {{"transforms", {Transform("map", "odom", 1)}}}));
  ASSERT_TRUE(Await(clock, [&] {
    return X("TRANSFORM_world_to_tool") == 1 && !Node("ros.path.plan.index-1").is_null() &&
           X("TRANSFORM_map_to_odom") == 1;
  }));
  const json before = Map();

  // JSON holds no NaN: a bridge's text for one is refused with the message.
  json nan = Pose(1);
  nan["position"]["x"] = "NaN";
  ASSERT_NO_FATAL_FAILURE(Publish("pose", nan));
  json nullPose = PathOf(2);
  nullPose["poses"][1] = nullptr;
  ASSERT_NO_FATAL_FAILURE(Publish("plan", nullPose));
  ASSERT_NO_FATAL_FAILURE(Publish("poses", {{"poses", {Pose(1)}}}));  // no header
  // A null transform and one without its header are skipped, the rest of
  // the message is written.
  ASSERT_NO_FATAL_FAILURE(Publish("tf", {{"transforms", {nullptr, {{"child_frame_id", "x"}}, Transform("map", "odom", 2)}}}));
  ASSERT_TRUE(Await(clock, [&] { return X("TRANSFORM_map_to_odom") == 2; }));
  json expected = before;
  expected["edges"]["TRANSFORM_map_to_odom"] = Edge("TRANSFORM_map_to_odom");
  // The refusals are logged at trace level only: the other adapters are
  // given a moment to write what they should not.
  clock.Advance(100ms);
  EXPECT_FALSE(Eventually([&] { return Map() != expected; }, 300ms));
  EXPECT_EQ(Map(), expected);

  // Every adapter still writes.
  ASSERT_NO_FATAL_FAILURE(Publish("pose", Pose(7)));
  ASSERT_NO_FATAL_FAILURE(Publish("plan", PathOf(1)));
  ASSERT_TRUE(Await(clock, [&] { return X("TRANSFORM_world_to_tool") == 7 && Node("ros.path.plan.index-1").is_null(); }));
}

// Stopping the instance ends every adapter's subscription and worker: the
// threads come back to what they were, and the agent's registry is not kept
// alive by a subscription that ended.
TEST_F(RosAdaptersEndToEnd, StoppingTheMapGivesBackEveryThreadItsAdaptersTook) {
  const tarvo::testing::ThreadFilter counted = testutil::CountedThread;
  const auto round = [&] {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Publish("pose", Pose(1)));
    ASSERT_NO_FATAL_FAILURE(Publish("tf", {{"transforms", {Transform("map", "odom", 1)}}}));
    ASSERT_TRUE(Eventually([&] { return X("TRANSFORM_world_to_tool") == 1 && X("TRANSFORM_map_to_odom") == 1; },
                           kTestWait));
    ASSERT_NO_FATAL_FAILURE(Stop());
  };
  ASSERT_NO_FATAL_FAILURE(round());  // the first round makes what the process keeps
  const auto baseline = tarvo::testing::ProcessResources::Now(counted);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(round());
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 0, .fds = 1}, counted));
}

// The layer adapters: one of each type and output mode, on three sources.
class RosLayersEndToEnd : public RosAdaptersEndToEnd {
 protected:
  RosLayersEndToEnd() {
    topics_ = {"scan", "grid", "points"};
    adapters_ = {
        {"scanVoxels", Entry("ros.laser-scan", {{"source", "/ros/scan"}})},
        {"scanRaster", Entry("ros.laser-scan", {{"source", "/ros/scan"},
                                                {"outputMode", "rastermap"},
                                                {"rasterSettings", {{"resolutionX", 0.5}}},
                                                {"mappingSettings", {{"occupiedColor", "red"}}}})},
        {"gridVoxels", Entry("ros.occupancy-grid", {{"source", "/ros/grid"}, {"outputMode", "voxelmap"}})},
        {"gridRaster", Entry("ros.occupancy-grid", {{"source", "/ros/grid"},
                                                    {"outputMode", "rastertiler"},
                                                    {"rasterSettings", json::object()}})},
        {"cloudVoxels", Entry("ros.pointcloud2", {{"source", "/ros/points"}})},
        {"cloudRaster", Entry("ros.pointcloud2", {{"source", "/ros/points"},
                                                  {"outputMode", "rastermap"},
                                                  {"rasterSettings", {{"resolutionX", 1}, {"projectionMethod", "z-max"}}}})},
    };
  }

  // Every layer adapter of the map is idle: an adapter that still holds a
  // message (it logs a refusal before it lets go) drops the next one.
  bool AdaptersIdle() {
    auto lab = LabMap();
    if (lab == nullptr) {
      return false;
    }
    for (const auto& [name, adapter] : lab->Adapters()) {
      auto layer = std::dynamic_pointer_cast<maps::DefaultVoxelAdapter>(adapter);
      if (layer == nullptr || layer->State() != maps::AdapterState::kIdle) {
        return false;
      }
    }
    return true;
  }

  // The pixel of a raster node as the raster service answers it, or its
  // failure text.
  std::string Pixel(const std::string& node, int x, int y) {
    auto answer = agent_->Call("map", "dynamicMaps/lab/raster/get/pixel",
                               json{{"id", node}, {"px", x}, {"py", y}}.dump());
    if (!answer || answer->size() != 1) {
      return "<no answer>";
    }
    const auto& r = (*answer)[0];
    if (r.Status != types::CallableStatusSuccess) {
      return r.Msg;
    }
    const json pixel = json::parse(r.Payload, nullptr, false);
    return pixel.is_object() ? fmt::format("{},{},{},{}", pixel.value("r", -1), pixel.value("g", -1),
                                           pixel.value("b", -1), pixel.value("a", -1))
                             : r.Payload;
  }
};

json Scan(json ranges, json intensities = json::array()) {
  return {{"header", Header("/laser")}, {"angle_min", 0},      {"angle_max", 0},
          {"angle_increment", 0},       {"range_min", 0.5},    {"range_max", 10},
          {"ranges", std::move(ranges)}, {"intensities", std::move(intensities)}};
}

json Grid(json data) {
  return {{"header", Header("map")},
          {"info",
           {{"resolution", 0.5},
            {"width", 2},
            {"height", 2},
            {"origin", {{"position", {{"x", 1}, {"y", 2}, {"z", 0}}}, {"orientation", {{"w", 1}}}}}}},
          {"data", std::move(data)}};
}

// A cloud of float32 x, y, z and rgb records in base64.
json Cloud(const std::vector<std::array<float, 4>>& records, bool bigEndian = false) {
  std::string data;
  for (const auto& record : records) {
    for (float v : record) {
      const auto bits = std::bit_cast<std::uint32_t>(v);
      for (int i = 0; i < 4; ++i) {
        data.push_back(static_cast<char>(bits >> (8 * i)));
      }
    }
  }
  json fields = json::array();
  int offset = 0;
  for (const char* name : {"x", "y", "z", "rgb"}) {
    fields.push_back({{"name", name}, {"offset", offset}, {"datatype", 7}, {"count", 1}});
    offset += 4;
  }
  return {{"header", Header("lidar")},   {"height", 1},          {"width", records.size()},
          {"fields", fields},            {"is_bigendian", bigEndian}, {"point_step", 16},
          {"row_step", 16 * records.size()}, {"is_dense", true}, {"data", strings::Base64Encode(data)}};
}

float RGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return std::bit_cast<float>(std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b);
}

TEST_F(RosLayersEndToEnd, ScansGridsAndCloudsBecomeTheirLayers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Ranges: 0.5 and 10 are kept, 10.0001, 0.4999 and null are not; at 0.5 m
  // a cell, 0.5 and 10 fall in cells 1 and 20.
  ASSERT_NO_FATAL_FAILURE(Publish("scan", Scan({0.5, 10, 10.0001, 0.4999, nullptr})));
  ASSERT_NO_FATAL_FAILURE(Publish("grid", Grid({-1, 0, 100, 50})));
  // Two points of one pixel at one height: the first stays; the NaN point
  // is skipped; big-endian is read as little-endian.
  const float nan = std::nanf("");
  ASSERT_NO_FATAL_FAILURE(Publish("points", Cloud({{0, 0, 1, RGB(10, 20, 30)},
                                                   {0.2f, 0, 1, RGB(40, 50, 60)},
                                                   {nan, 0, 0, RGB(1, 1, 1)},
                                                   {2, 0, 0, RGB(7, 8, 9)}},
                                                  true)));
  ASSERT_TRUE(Eventually(
      [&] {
        const json map = Map();
        for (const char* node : {"scanVoxels", "scanRaster", "gridVoxels", "gridRaster", "cloudVoxels", "cloudRaster"}) {
          if (!Has(map, "nodes", node)) {
            return false;
          }
        }
        return true;
      },
      kTestWait))
      << Map().dump();
  EXPECT_EQ(Node("scanVoxels").value("type", ""), "voxels.tiler.v1");
  EXPECT_EQ(Node("laser").value("type", ""), "FRAME") << "one leading slash is dropped";
  EXPECT_FALSE(Edge("ros.laserscan.observation.v1_laser_to_scanRaster").is_null());
  EXPECT_EQ(Node("gridVoxels").value("type", ""), "voxels.v1");
  EXPECT_FALSE(Edge("ros.occgrid.observation.v1_map_to_gridRaster").is_null());
  EXPECT_FALSE(Edge("ros.pc2.observation.v1_lidar_to_cloudVoxels").is_null());

  EXPECT_EQ(Pixel("scanRaster", 1, 0), "255,0,0,255");
  EXPECT_EQ(Pixel("scanRaster", 20, 0), "255,0,0,255");
  EXPECT_EQ(Pixel("scanRaster", 2, 0), "0,0,0,0");
  // The grid at its own resolution from pixel (2, 4): the occupied cell in
  // its colour, the other value in the fixed one.
  EXPECT_EQ(Pixel("gridRaster", 2, 5), "20,20,20,255");
  EXPECT_EQ(Pixel("gridRaster", 3, 5), "244,0,255,255");
  EXPECT_EQ(Pixel("cloudRaster", 0, 0), "10,20,30,255");
  EXPECT_EQ(Pixel("cloudRaster", 2, 0), "7,8,9,255");
  EXPECT_EQ(Pixel("cloudRaster", 1, 0), "0,0,0,0");
  EXPECT_EQ(Pixel("cloudRaster", 3, 0), "failed to get pixel: pixel coordinates out of bounds")
      << "the image spans the pixels reached";
}

TEST_F(RosLayersEndToEnd, MessagesTheAdaptersCannotTakeLeaveThemRunning) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Publish("scan", Scan({1, 2}, {5})));  // fewer intensities than ranges
  ASSERT_TRUE(agent_->WaitForLogged({"failed to decode laserscan from payload"}, 2));
  ASSERT_TRUE(Eventually([&] { return AdaptersIdle(); }, kTestWait));
  json headless = Scan({1});
  headless.erase("header");
  ASSERT_NO_FATAL_FAILURE(Publish("scan", headless));
  ASSERT_TRUE(agent_->WaitForLogged({"failed to decode laserscan from payload"}, 4));
  json nullField = Cloud({{1, 0, 0, RGB(1, 2, 3)}});
  nullField["fields"].push_back(nullptr);
  nullField.erase("header");
  ASSERT_NO_FATAL_FAILURE(Publish("points", nullField));
  ASSERT_TRUE(agent_->WaitForLogged({"failed to decode pointcloud from payload"}, 2));
  ASSERT_TRUE(Eventually([&] { return AdaptersIdle(); }, kTestWait));
  // A frame of more than 2^27 pixels is dropped before it is made.
  ASSERT_NO_FATAL_FAILURE(Publish("points", Cloud({{0, 0, 0, RGB(1, 2, 3)}, {16384, 8192, 0, RGB(1, 2, 3)}})));
  ASSERT_TRUE(agent_->WaitForLogged({"pointcloud2 raster image too large: 16385x8193"}));
  EXPECT_TRUE(Node("cloudRaster").is_null());
  // Short grid data: in the voxel modes the grid is read as far as it goes.
  ASSERT_NO_FATAL_FAILURE(Publish("grid", Grid({100})));
  ASSERT_TRUE(Eventually([&] { return !Node("gridVoxels").is_null() && !Node("gridRaster").is_null(); }, kTestWait));
  EXPECT_EQ(Pixel("gridRaster", 2, 4), "20,20,20,255");

  // Every adapter takes the next good message.
  ASSERT_TRUE(Eventually(
      [&] {
        (void)agent_->Call("ros", "publish", json{{"topic", "scan"}, {"payload", Scan({1})}}.dump());
        (void)agent_->Call("ros", "publish",
                           json{{"topic", "points"}, {"payload", Cloud({{1, 0, 0, RGB(1, 2, 3)}})}}.dump());
        return Pixel("scanRaster", 2, 0) == "255,0,0,255" && Pixel("cloudRaster", 1, 0) == "1,2,3,255";
      },
      kTestWait));
}

TEST_F(RosLayersEndToEnd, StoppingTheMapGivesBackEveryThreadItsAdaptersTook) {
  const tarvo::testing::ThreadFilter counted = testutil::CountedThread;
  const auto round = [&] {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Publish("scan", Scan({1})));
    ASSERT_NO_FATAL_FAILURE(Publish("grid", Grid({100})));
    ASSERT_NO_FATAL_FAILURE(Publish("points", Cloud({{1, 0, 0, RGB(1, 2, 3)}})));
    ASSERT_TRUE(Eventually(
        [&] {
          const json map = Map();
          return Has(map, "nodes", "scanRaster") && Has(map, "nodes", "gridRaster") && Has(map, "nodes", "cloudRaster");
        },
        kTestWait));
    ASSERT_NO_FATAL_FAILURE(Stop());
  };
  ASSERT_NO_FATAL_FAILURE(round());  // the first round makes what the process keeps
  const auto baseline = tarvo::testing::ProcessResources::Now(counted);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(round());
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 0, .fds = 1}, counted));
}

}  // namespace
}  // namespace tarvo::kinds::map
