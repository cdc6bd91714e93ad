// The "position" and "static-pointcloud" adapters of "map" end to end on the
// agent harness: frames from the telemetry of a feed component through
// value expressions, "position/get" and the files kind's position
// attributes answered from the edge the adapter keeps, "setFrames" called by
// the platform double through the service receiver; an OBJ file in a voxel
// tiler, replaced by a writer under its lock and read again through the
// rename-on-read handshake, an empty file and a refused sample size.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/files/files.h"
#include "corelib/graph/map.h"
#include "internal/components/int/map/component.h"
#include "internal/components/int/map/map_e2e_test_util.h"
#include "internal/components/int/service-receiver/platform_calls_test_util.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/maps/nodes/voxeltiler/voxeltiler.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/kinds/feed/definition.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::map {
namespace {

namespace fs = std::filesystem;
namespace rx = service_receiver::testutil;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

json Adapter(const std::string& type, const json& settings) {
  return {{"enabled", true}, {"type", type}, {"settings", settings}};
}

// A 4x4 row-major transform moving by x along the first axis.
json Translation(double x) { return json::array({1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}); }

class PositionAdaptersEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start({.kinds = {feed::Definition()}, .timing = {}});
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
  }

  void Boot(const json& adapters, bool receiver) {
    json items = {{{"id", "feed"}, {"enabled", true}, {"settings", {{"name", "feed1"}, {"topics", {"frames"}}}}},
                  {{"id", "map"}, {"enabled", true}, {"settings", {{"dynamicMaps", {{"lab", {{"adapters", adapters}}}}}}}},
                  {{"id", "files"}, {"enabled", true}}};
    if (receiver) {
      items.push_back({{"id", "service-receiver"}, {"enabled", true}, {"settings", {{"name", "rx"}}}});
    }
    ASSERT_TRUE(agent_->PushSettings(items, std::to_string(++version_)).has_value());
    ASSERT_TRUE(agent_->WaitForState("map:map", "running"));
    ASSERT_TRUE(agent_->WaitForState("feed:feed1", "running"));
    ASSERT_TRUE(Eventually(
        [&] {
          auto host = testing::FindInstance<C>(agent_->context(), "map");
          return host != nullptr && host->GetCallableDefinition("dynamicMaps/lab/transact").has_value();
        },
        kTestWait));
    if (receiver) {
      ASSERT_TRUE(agent_->WaitForState("service-receiver:rx", "running"));
      ASSERT_TRUE(agent_->platform().WaitForOpenStreams(rx::kRegister, 1, kTestWait));
      ASSERT_TRUE(rx::KeepServiceStreamAlive(*agent_));
    }
  }

  types::CallableResponse Call(const std::string& component, const std::string& service, const json& payload) {
    auto responses = agent_->Call(component, service, payload.dump());
    EXPECT_TRUE(responses && !responses->empty()) << service << ": " << (responses ? "" : responses.error().what());
    return responses && !responses->empty() ? responses->back() : types::CallableResponse{};
  }
  // The x of the robot's position, none while there is no position.
  std::optional<double> PositionX() {
    auto responses = agent_->Call("map", "position/get", "null");
    if (!responses || responses->empty() || responses->back().Status != types::CallableStatusSuccess) {
      return std::nullopt;
    }
    const json position = json::parse(responses->back().Payload, nullptr, false);
    if (!position.is_object() || !position.contains("pos")) {
      return std::nullopt;
    }
    return position["pos"].value("x", -1.0);
  }
  void Publish(const std::string& frame) {
    const auto published = Call("feed1", "publish", {{"topic", "frames"}, {"payload", {{"frame", frame}}}});
    EXPECT_EQ(published.Status, types::CallableStatusSuccess) << published.Msg;
  }

  std::shared_ptr<graph::Map> Graph() {
    auto host = testing::FindInstance<C>(agent_->context(), "map");
    if (host == nullptr) {
      return nullptr;
    }
    auto maps = host->DynamicMaps();
    return maps.contains("lab") ? maps.at("lab")->Map() : nullptr;
  }
  // The x of every voxel of the tiler, nothing without the tiler.
  std::optional<std::set<long>> TilerXs(const std::string& tiler) {
    auto graph = Graph();
    if (graph == nullptr) {
      return std::nullopt;
    }
    std::optional<std::set<long>> xs;
    EXPECT_TRUE(graph->Read(agent_->context(), [&](const Context& c, graph::MapReadAccessor m) {
      auto node = m.GetNode(tiler);
      auto* voxels = node ? dynamic_cast<maps::voxeltiler::VoxelTilerNode*>(node->Raw().get()) : nullptr;
      if (voxels == nullptr) {
        return Ok();
      }
      xs.emplace();
      voxels->CompilePoints(c).Run([&](const Result<maps::Point>& p) {
        if (p) {
          xs->insert(std::lround(p->Location().X));
        }
        return p.has_value();
      });
      return Ok();
    }));
    return xs;
  }

  std::unique_ptr<AgentHarness> agent_;
  int version_ = 0;
};

TEST_F(PositionAdaptersEndToEnd, TheRobotFrameFollowsTelemetryAndTheServices) {
  ASSERT_NO_FATAL_FAILURE(Boot({{"pose", Adapter("position", {{"fixedFrame", "odom"},
                                                              {"robotFrame",
                                                               {{"source", "/feed1/frames"},
                                                                {"value", "(msg) => msg.frame"}}}})}},
                               true));
  json operations = json::array();
  for (const char* id : {"odom", "b1", "b2"}) {
    operations.push_back({{"type", "addNode"}, {"details", {{"id", id}, {"type", "FRAME"}}}});
  }
  for (const auto& [id, x] : std::vector<std::pair<std::string, double>>{{"b1", 1}, {"b2", 2}}) {
    operations.push_back({{"type", "addEdge"},
                          {"details", {{"from", "odom"}, {"to", id}, {"type", "TRANSFORM"},
                                       {"data", {{"TransformMatrix", Translation(x)}}}}}});
  }
  const auto applied = Call("map", "dynamicMaps/lab/transact", {{"operations", operations}});
  ASSERT_EQ(applied.Status, types::CallableStatusSuccess) << applied.Msg;
  EXPECT_FALSE(PositionX()) << "no robot frame before the first message";

  // The map subscribes to the feed once it runs: each frame is sent again
  // until it is seen (an evaluation a loaded machine kept past its limit is
  // dropped).
  ASSERT_TRUE(Eventually([&] {
    Publish("b1");
    return PositionX() == 1.0;
  }));
  ASSERT_TRUE(Eventually([&] {
    Publish("b2");
    return PositionX() == 2.0;
  }));

  // A burst that names the first frame only at its end, so that the robot
  // is on it only once the last message has been handled: with the frames
  // alternating, a write of an earlier "b1" let the wait end while later
  // messages were still coming in.
  for (int i = 0; i < 100; ++i) {
    Publish(i < 99 ? "b2" : "b1");
  }
  ASSERT_TRUE(Eventually([&] { return PositionX() == 1.0; })) << "the edge ends on the last frame";

  // A file the files kind writes carries the position.
  tarvo::testing::TempDir dir;
  if (tarvo::testing::UserAttributeSupport(dir.path()) == 0) {
    const std::string file = dir / "note.txt";
    const auto written = Call("files", "ops/write", {{"path", file}, {"content", "aGVsbG8="}});
    ASSERT_EQ(written.Status, types::CallableStatusSuccess) << written.Msg;
    const auto attributes = tarvo::files::ExtendedAttributeList(file);
    ASSERT_TRUE(attributes.status.has_value());
    EXPECT_EQ(attributes.values.at("frame-id"), "odom");
    EXPECT_EQ(attributes.values.at("x"), "1");
    EXPECT_EQ(attributes.values.at("qw"), "1");
  }

  // The platform clears the robot frame: the edge goes.
  const auto [last, returned] = rx::PlatformCall(*agent_, "frames-1", "map", "dynamicMaps/lab/pose/position/setFrames",
                                                 R"({"robotFrame": ""})");
  EXPECT_TRUE(last.starts_with("result ")) << last;
  EXPECT_EQ(json::parse(returned, nullptr, false), (json{{"fixedFrame", "odom"}, {"robotFrame", ""}})) << returned;
  EXPECT_FALSE(PositionX());
}

std::string Points(double x0, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "v " + std::to_string(x0 + i) + " 0 0 1 0.5 0\n";
  }
  return text;
}

TEST_F(PositionAdaptersEndToEnd, APointFileFillsATilerAndIsHandedOverUnderItsLock) {
  tarvo::testing::TempDir dir;
  const fs::path cloud = fs::path(dir.path()) / "cloud.obj";
  const fs::path empty = fs::path(dir.path()) / "empty.obj";
  {
    std::ofstream(cloud) << Points(0, 3);
    std::ofstream(empty) << "";
  }
  const json common = {{"frame", "site"}, {"updateMethod", "onchange"}};
  json all = common;
  all["filepath"] = cloud.string();
  all["sampleMethod"] = "all";
  all["renameFileOnRead"] = true;
  json sampled = common;
  sampled["filepath"] = empty.string();
  sampled["sampleSize"] = 5;
  const json pose = Adapter("position", {{"fixedFrame", "site"},
                                         {"robotFrame", {{"source", "/feed1/frames"}, {"value", "${msg.frame}"}}}});
  ASSERT_NO_FATAL_FAILURE(Boot({{"cloud", Adapter("static-pointcloud", all)},
                                {"nothing", Adapter("static-pointcloud", sampled)},
                                {"pose", pose}},
                               false));

  ASSERT_TRUE(Eventually([&] { return TilerXs("cloud") == std::set<long>{0, 1, 2}; }));
  const auto robotOnTiler = [&] {
    return Eventually([&] {
      Publish("cloud");
      auto responses = agent_->Call("map", "position/get", "null");
      return responses && !responses->empty() && responses->back().Status == types::CallableStatusSuccess;
    });
  };
  ASSERT_TRUE(robotOnTiler()) << "the robot frame is the tiler node";
  EXPECT_TRUE(Eventually([&] { return TilerXs("nothing") == std::set<long>{}; }))
      << "an empty file gives an empty frame";
  EXPECT_EQ(fs::file_size(cloud), Points(0, 3).size()) << "the file is back after the read";

  // A writer replaces the file in place while it holds the lock.
  {
    const int fd = ::open(cloud.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    const std::string text = Points(100, 2);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  ASSERT_TRUE(Eventually([&] {
    auto xs = TilerXs("cloud");
    return xs && xs->contains(100) && xs->contains(101);
  })) << "the new points after the handshake";
  EXPECT_TRUE(Eventually([&] { return fs::exists(cloud) && fs::file_size(cloud) == Points(100, 2).size(); }));
  EXPECT_FALSE(fs::exists(cloud.string() + ".copy"));

  // Everything is given back: a second run of the same (the first made what
  // the process keeps, such as the interpreter's helper threads), its
  // position adapter fed a frame, leaves no thread or descriptor once
  // removed.
  ASSERT_TRUE(agent_->PushSettings(json::array(), std::to_string(++version_)).has_value());
  ASSERT_TRUE(agent_->WaitForGone("map:map"));
  ASSERT_TRUE(agent_->WaitForGone("feed:feed1"));
  ASSERT_TRUE(agent_->WaitForGone("files:files"));
  const tarvo::testing::ThreadFilter counted = testutil::CountedThread;
  const auto baseline = tarvo::testing::ProcessResources::Now(counted);
  ASSERT_NO_FATAL_FAILURE(Boot({{"cloud", Adapter("static-pointcloud", all)},
                                {"nothing", Adapter("static-pointcloud", sampled)},
                                {"pose", pose}},
                               false));
  ASSERT_TRUE(Eventually([&] { return TilerXs("cloud") == std::set<long>{100, 101}; }));
  ASSERT_TRUE(robotOnTiler()) << "the robot frame is the tiler node";
  // Their workers end once they have lingered.
  const tarvo::testing::ThreadFilter workers = [](std::string_view name) { return name.starts_with("map-"); };
  EXPECT_TRUE(Eventually([&] { return tarvo::testing::ThreadsNamed(workers) == 0; }, kTestWait))
      << "adapters with nothing to do hold no thread: " << tarvo::testing::ProcessResources::Now(counted).thread_names;
  ASSERT_TRUE(agent_->PushSettings(json::array(), std::to_string(++version_)).has_value());
  ASSERT_TRUE(agent_->WaitForGone("map:map"));
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 0, .fds = 1}, counted));

  // A negative sample size is refused: the map does not start.
  sampled["sampleSize"] = -5;
  ASSERT_TRUE(agent_
                  ->PushSettings({{{"id", "map"},
                                   {"enabled", true},
                                   {"settings", {{"dynamicMaps", {{"lab", {{"adapters", {{"nothing", Adapter("static-pointcloud", sampled)}}}}}}}}}}},
                                 std::to_string(++version_))
                  .has_value());
  ASSERT_TRUE(Eventually([&] {
    auto instance = agent_->Instance("map:map");
    return instance && instance->LastError.find("sampleSize must not be negative: -5") != std::string::npos;
  }, kTestWait)) << (agent_->Instance("map:map") ? agent_->Instance("map:map")->LastError : "gone");
}

}  // namespace
}  // namespace tarvo::kinds::map
