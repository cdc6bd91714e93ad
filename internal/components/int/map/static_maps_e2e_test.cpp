// Static maps end to end on the agent harness: the platform deploys a map
// through the group "map" and serves its file and assets from its REST side
// behind the robot's bearer token; "staticMaps" shows the map registered but
// not ready while an asset fails its check, then ready once the asset is
// served whole; "staticMaps/load" fills the dynamic map "lab"; a deployment
// and an archive that would write outside the map resources are refused; a
// load whose asset is missing leaves "lab" as it was; a saved map survives a
// restart of the agent on the same cache directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/graph/map.h"
#include "corelib/strings/strings.h"
#include "internal/components/int/map/component.h"
#include "internal/maps/adapters/registry.h"
#include "internal/maps/resources/resources.h"
#include "internal/components/int/map/map_e2e_test_util.h"
#include "internal/maps/resources/archive_test_util.h"
#include "internal/shared/tgz/tgz.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/support/child_agent.h"
#include "testing/support/file_size_limit.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::map {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using maps::resources::testutil::StaticMapFile;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using testutil::Await;

// The tests drive a whole agent from outside: MapStorage plays the cloud's file server, Deploy
// pushes the list of maps the robot should hold, and Call sends service requests to the "map"
// component. Results are read back from three places: the service answers, the published
// "staticMaps" topic and the files under the cache directory. Tests that open a manual clock must
// move it themselves, usually through Await, or nothing periodic happens. The kill test at the end
// stands apart from the fixture: it runs a second test of this program as a child process and
// examines the cache that process leaves behind.
constexpr const char* kToken = "token-1";

// The cloud's map storage as the platform's REST side serves it: map files by
// cloud id under /graphs/projects/<project>/maps/<id> and assets by hash
// under .../maps/externaldata/<hash>, each only with the robot's token.
class MapStorage {
 public:
  // One wildcard handler serves both kinds of file. It reads files_ at the time of each request,
  // so a test can add or replace bytes after the agent has started and the next download sees
  // them.
  explicit MapStorage(testing::RestDouble& rest) {
    rest.Handle("GET", std::string("/graphs/projects/") + AgentHarness::kProject + "/maps/*",
                [this](const testing::HttpRequest& request) {
                  testing::HttpResponse response;
                  // The token is checked before the lookup, so a request without it gets 401
                  // whether or not the file exists. It has to equal the one Start registers as the
                  // agent's identity.
                  if (request.Header("Authorization") != std::string("Bearer ") + kToken) {
                    response.status = 401;
                    return response;
                  }
                  const std::string prefix = std::string("/graphs/projects/") + AgentHarness::kProject + "/maps/";
                  // The table is filled by the test and read by request handlers, so the lock is
                  // held until the bytes have been copied into the response.
                  const core::MutexLock lock(mu_);
                  // What follows the prefix is the key in files_. With ".../maps/cloud-1" the key
                  // is "cloud-1", and with ".../maps/externaldata/ab12" it is "externaldata/ab12",
                  // exactly the form Asset stores.
                  auto it = files_.find(request.path.substr(prefix.size()));
                  if (it == files_.end()) {
                    response.status = 404;
                    return response;
                  }
                  response.body = it->second;
                  response.content_type = "application/octet-stream";
                  return response;
                });
  }
  void Map(const std::string& id, const std::string& bytes) { put(id, bytes); }
  // The hash is given apart from the bytes and is not compared with them, which lets a test serve
  // wrong content under a right name. Storing the same name again replaces the earlier bytes.
  void Asset(const std::string& hash, const std::string& bytes) { put("externaldata/" + hash, bytes); }

 private:
  void put(const std::string& name, const std::string& bytes) {
    const core::MutexLock lock(mu_);
    files_[name] = bytes;
  }
  core::Mutex mu_;
  std::map<std::string, std::string> files_ TARVO_GUARDED_BY(mu_);
};



// The position adapter's stand-in: its type makes its map the component's
// position provider; it runs nothing (the test writes the position edges).
class PositionStandIn final : public maps::Adapter {
 public:
  explicit PositionStandIn(std::string name) : name_(std::move(name)) {}
  void Attach(std::weak_ptr<maps::DynamicMap>) override {}
  std::string ID() const override { return name_; }
  void Run(const Context&) override {}
  std::string Type() const override { return "position"; }

 private:
  std::string name_;
};
// This registers during static initialization, so the type is known before a test pushes settings
// that name it. Two names are in play: "test.position-standin" selects the constructor in the
// settings, while Type() answers "position" once the adapter exists.
const maps::adapters::Registration kPositionStandIn(
    "test.position-standin",
    [](const std::string& name, std::shared_ptr<const maps::ComponentDependencies>, const json&,
       logging::Logger) -> Result<std::shared_ptr<maps::Adapter>> { return std::make_shared<PositionStandIn>(name); });

// Each test gets its own directory, agent and file storage. Every member except version_ and
// cacheRoot_ is set anew by Start, which is what lets a test replace the agent half-way and keep
// its disk.
class StaticMapsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }

  void Start() {
    // The path is the same on each call, so an agent started by Restart finds the map files its
    // predecessor wrote.
    auto started = AgentHarness::Start({}, cacheRoot_ / "cache");
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    // The identity comes before the settings push that starts the component, so the token is in
    // place for its first download.
    agent_->RegisterIdentity(kToken);
    storage_ = std::make_unique<MapStorage>(agent_->platform().rest());
    cache_ = dependency::Get<types::Paths>(agent_->context())->Cache();
    ASSERT_TRUE(agent_->PushSettings({{{"id", "telemetry-sender"},
                                       {"enabled", true},
                                       {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                      {{"id", "map"},
                                       {"enabled", true},
                                       {"settings",
                                        {{"dynamicMaps",
                                          {{"lab", json::object()},
                                           {"site",
                                            {{"adapters",
                                              {{"pos", {{"enabled", true}, {"type", "test.position-standin"}}}}}}}}}}}}},
                                     std::to_string(++version_))
                    .has_value());
    ASSERT_TRUE(agent_->WaitForState("map:map", "running"));
    // Downloads are transfers of the agent's transfer manager.
    ASSERT_TRUE(agent_->WaitForState("transfer-manager:transfer-manager", "running"));
    // The "running" state alone is not enough here: the tests call services of the component and
    // of both maps straight away, so one service of each is looked up first.
    ASSERT_TRUE(Eventually(
        [&] {
          auto host = testing::FindInstance<C>(agent_->context(), "map");
          // Started once every map has registered its services: a
          // subscription before that is refused.
          return host != nullptr && host->State() == tarvo::types::v1::ComponentStarted &&
                 host->GetCallableDefinition("staticMaps/load").has_value() &&
                 host->GetCallableDefinition("dynamicMaps/lab/get").has_value() &&
                 host->GetCallableDefinition("dynamicMaps/site/transact").has_value();
        },
        kTestWait));
  }
  // Only the directory and version_ outlive this. Live maps are rebuilt empty from the settings,
  // and the pushes of the new agent carry higher versions than those of the old one.
  void Restart() {
    storage_.reset();
    agent_.reset();
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  // The argument is the full list of maps, not an addition to the earlier one. The version rises
  // with every call, so a test can push an unchanged list again and still have it count as a new
  // deployment.
  void Deploy(const json& maps) {
    ASSERT_TRUE(agent_->PushGroup("map", {{"maps", maps}}, std::to_string(++version_)).has_value());
  }
  // Long operations may send progress messages before their result, so the last response is the
  // one returned. With no response at all the test is marked as failed but goes on, and the caller
  // gets a default response.
  types::CallableResponse Call(const std::string& service, const json& payload) {
    auto responses = agent_->Call("map", service, payload.dump());
    EXPECT_TRUE(responses) << service;
    if (!responses || responses->empty()) {
      return {};
    }
    return responses->back();
  }
  // A failed call also gives 0, so a result of 0 does not by itself show that the map could be
  // read.
  std::size_t LabNodes() {
    auto got = Call("dynamicMaps/lab/get", {{"mode", "monolithic"}});
    return got.Status == types::CallableStatusSuccess ? json::parse(got.Payload)["map"].value("nodes", json::object()).size()
                                                      : 0;
  }
  std::string Resources(const std::string& dir) const { return (fs::path(cache_) / "map-resources" / dir).string(); }
  // Every file under the test's root outside the map resources and the
  // agent's own directories.
  std::vector<std::string> Strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(cacheRoot_.path())) {
      const std::string p = e.path().string();
      // The match is on the whole path. Archives that a test writes beside the cache have "tgz" in
      // their names and are left out this way; any other regular file outside the map resources is
      // reported.
      if (e.is_regular_file() && p.find("/map-resources/") == std::string::npos && p.find("tgz") == std::string::npos) {
        out.push_back(p);
      }
    }
    return out;
  }

  // Declared first and therefore destroyed last: the directory is still there while the agent
  // shuts down.
  testing::TempDir cacheRoot_;
  std::unique_ptr<AgentHarness> agent_;
  std::unique_ptr<MapStorage> storage_;
  std::string cache_;
  int version_ = 0;
};

TEST_F(StaticMapsEndToEnd, ADeployedMapBecomesReadyAndLoadsIntoTheLab) {
  // The clock is taken over only now, after SetUp has brought the agent up on real time.
  core::ScopedManualClock clock;
  // The subscription is pushed through the platform's telemetry stream, so that stream has to be
  // open first. The next wait makes sure the component has seen the subscriber before anything is
  // deployed.
  ASSERT_TRUE(Await(clock, [&] {
    return agent_->platform().WaitForOpenStreams("/marmalade.v1.TelemetryGateway/RegisterSender", 1, 1ms);
  }));
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/map/staticMaps?dqp=FIFO&ttl=1m"}).has_value());
  ASSERT_TRUE(Await(clock, [&] {
    auto host = testing::FindInstance<C>(agent_->context(), "map");
    return host != nullptr && host->CheckForTopicSubscribers("staticMaps");
  }));

  const std::string map = StaticMapFile("cloud", {"good", "bad"});
  // A map is named by the MD5 digest of its file's bytes, and its assets by the digests of theirs.
  // The test can therefore work out every name in advance.
  const std::string hash = strings::Md5Hex(map);
  storage_->Map("cloud-1", map);
  storage_->Asset(strings::Md5Hex("good"), "good");
  // The name is the digest of "bad" but the bytes are others, so the download itself succeeds and
  // only the check of the content can reject it.
  storage_->Asset(strings::Md5Hex("bad"), "not the bytes its name says");
  // The second entry has a path in place of a digest. It must be turned down without holding up
  // the valid entry beside it; the size check further down shows that only one map was registered.
  ASSERT_NO_FATAL_FAILURE(Deploy({{"k", {{"id", "cloud-1"}, {"hash", hash}}},
                                  {"evil", {{"id", "cloud-2"}, {"hash", "../../x"}}}}));
  const auto listed = [&](bool ready) {
    // Each poll moves the clock by a second, so the periodic publishing goes on while Await
    // repeats the condition. Only the newest message is judged, because older ones may still show
    // the previous state.
    clock.Advance(1s);
    auto got = testing::ReceivedOn(agent_->platform(), "map", "staticMaps");
    return !got.empty() && got.back().contains(hash) && got.back()[hash]["nodes"] == 3 &&
           got.back()[hash]["ready"] == ready;
  };
  // Registered, not ready; the corrupt asset is dropped before it is served
  // whole.
  ASSERT_TRUE(Await(clock, [&] { return listed(false) && agent_->Logged({"asset file content is corrupted"}) > 0; }));
  const json info = testing::ReceivedOn(agent_->platform(), "map", "staticMaps").back()[hash];
  EXPECT_EQ(info["id"], "cloud-1");
  EXPECT_EQ(info["cloud"], true);
  EXPECT_EQ(testing::ReceivedOn(agent_->platform(), "map", "staticMaps").back().size(), 1u);

  // A load of a map that is not ready fails and changes nothing.
  auto early = Call("staticMaps/load", {{"sourceId", "cloud-1"}, {"dynamicMapId", "lab"}});
  EXPECT_EQ(early.Status, types::CallableStatusFailed);
  // The first part is the fixed text of the load service, the part after the colon is the store's
  // own reason.
  EXPECT_EQ(early.Msg, "error loading map: map is not ready");

  // The right bytes replace the wrong ones under the same name. The deployment that follows has
  // the same id and hash, so only the missing asset stands between the map and readiness.
  storage_->Asset(strings::Md5Hex("bad"), "bad");
  ASSERT_NO_FATAL_FAILURE(Deploy({{"k", {{"id", "cloud-1"}, {"hash", hash}}}}));
  ASSERT_TRUE(Await(clock, [&] { return listed(true); }));

  auto loaded = Call("staticMaps/load", {{"sourceId", "cloud-1"}, {"dynamicMapId", "lab"}});
  ASSERT_EQ(loaded.Status, types::CallableStatusSuccess) << loaded.Msg;
  // The map was asked for by its cloud id; the answer names the hash that id resolved to.
  EXPECT_EQ(json::parse(loaded.Payload), json({{"hash", hash}}));
  EXPECT_EQ(LabNodes(), 3u);
  auto gotMap = Call("staticMaps/get", {{"hash", hash}});
  ASSERT_EQ(gotMap.Status, types::CallableStatusSuccess) << gotMap.Msg;
  EXPECT_EQ(json::parse(gotMap.Payload)["assetsBasePath"], Resources("assets"));
  EXPECT_TRUE(Strays().empty());
}

TEST_F(StaticMapsEndToEnd, RefusedArchivesAndAFailedLoadLeaveEverythingAsItWas) {
  const std::string own = StaticMapFile("local", {"asset"});
  const std::string hash = strings::Md5Hex(own);
  // The archives go into the test's root rather than the cache, under names ending in ".tgz" so
  // that Strays skips them.
  const auto archive = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string path = cacheRoot_ / name;
    testing::WriteFile(path, maps::resources::testutil::MakeArchive(entries));
    return path;
  };
  // The first entry is a valid map and only the second points outside. The import has to refuse
  // the archive as a whole, which is why the maps directory is expected to be empty as well and
  // not to hold the good entry.
  auto escaping = Call("staticMaps/import", {{"filePath", archive("escape.tgz", {{"maps/" + hash, own},
                                                                                  {"../../outside", "x"}})}});
  EXPECT_EQ(escaping.Status, types::CallableStatusFailed);
  EXPECT_TRUE(Strays().empty());
  EXPECT_TRUE(fs::is_empty(Resources("maps")));

  auto imported = Call("staticMaps/import", {{"filePath", archive("whole.tgz", {{"maps/" + hash, own},
                                                                                {"assets/" + strings::Md5Hex("asset"), "asset"}})}});
  ASSERT_EQ(imported.Status, types::CallableStatusSuccess) << imported.Msg;
  EXPECT_EQ(json::parse(imported.Payload), json({{"hash", hash}}));

  // The lab holds a node of its own; the asset file is lost from the store.
  ASSERT_EQ(Call("dynamicMaps/lab/transact",
                 {{"operations", {{{"type", "addNode"}, {"details", {{"id", "mine"}, {"type", "place"}}}}}}})
                .Status,
            types::CallableStatusSuccess);
  // The file is deleted behind the store's back after the import succeeded, so the load is refused
  // only when it comes to copy the assets, not for an unknown map.
  fs::remove(Resources("assets") + "/" + strings::Md5Hex("asset"));
  // "unknown" matches no deployed map. The call gets as far as copying assets because a non-empty
  // sourceHash is used before sourceId is looked at.
  auto failed = Call("staticMaps/load", {{"sourceHash", hash}, {"sourceId", "unknown"}, {"dynamicMapId", "lab"}});
  EXPECT_EQ(failed.Status, types::CallableStatusFailed);
  EXPECT_NE(failed.Msg.find("error copying assets during dynamic map insert"), std::string::npos) << failed.Msg;
  // The one node is "mine": neither nodes of the failed map were added nor the existing one
  // removed.
  EXPECT_EQ(LabNodes(), 1u);

  // A saved map survives a restart on the same cache.
  auto saved = Call("staticMaps/save", {{"dynamicMapId", "lab"}});
  ASSERT_EQ(saved.Status, types::CallableStatusSuccess) << saved.Msg;
  const std::string savedHash = json::parse(saved.Payload)["hash"];
  // The restart empties "lab", so the two nodes counted at the end can only have come from the
  // saved file.
  ASSERT_NO_FATAL_FAILURE(Restart());
  auto again = Call("staticMaps/get", {{"hash", savedHash}});
  ASSERT_EQ(again.Status, types::CallableStatusSuccess) << again.Msg;
  EXPECT_EQ(json::parse(again.Payload)["map"]["nodes"].size(), 2u);  // mine and the map information
  auto reloaded = Call("staticMaps/load", {{"sourceHash", savedHash}, {"dynamicMapId", "lab"}});
  ASSERT_EQ(reloaded.Status, types::CallableStatusSuccess) << reloaded.Msg;
  EXPECT_EQ(LabNodes(), 2u);
}

TEST_F(StaticMapsEndToEnd, TheRequestFrameAndItsRefusals) {
  struct Case {
    const char* service;
    std::string payload;
    // Compared as a prefix of the message, so a case may leave out the parser's own detail after
    // "err: ".
    std::string want;
  };
  // The cases go from the outer check to the inner ones: an empty payload, a payload that is no
  // object, a parameter of the wrong type or empty, and finally a well-formed request that names
  // something unknown. A number given as "hash" counts as missing, because only strings are
  // accepted.
  const std::vector<Case> cases{
      {"staticMaps/get", "", "invalid request"},
      {"staticMaps/get", "[1]", "failed to unmarshal request; err: "},
      {"staticMaps/import", "[1]", "failed to unmarshal request"},
      {"staticMaps/get", R"({"hash": 1})", "missing hash value"},
      {"staticMaps/get", R"({"hash": ""})", "empty hash value"},
      {"staticMaps/get", R"({"hash": "0123456789abcdef0123456789abcdef"})",
       "error getting map; err: no map exists with hash: 0123456789abcdef0123456789abcdef"},
      {"staticMaps/export", "{}", "missing 'filePath' parameter"},
      {"staticMaps/load", R"({"dynamicMapId": "lab"})", "missing 'sourceHash' or 'sourceId' parameter"},
      {"staticMaps/load", R"({"dynamicMapId": "lab", "sourceId": "nowhere"})", "no deployed map with id: nowhere"},
      {"staticMaps/save", R"({"dynamicMapId": "nowhere"})", "error saving map: unknown source dynamic map: nowhere"},
  };
  for (const auto& c : cases) {
    auto responses = agent_->Call("map", c.service, c.payload);
    ASSERT_TRUE(responses) << c.service;
    // A refusal is a single response, with no progress message before it.
    ASSERT_EQ(responses->size(), 1u) << c.service << " " << c.payload;
    EXPECT_EQ(responses->back().Status, types::CallableStatusFailed) << c.service;
    EXPECT_EQ(responses->back().Msg.substr(0, c.want.size()), c.want) << c.service << " " << c.payload;
  }
}


TEST_F(StaticMapsEndToEnd, LoadWhenReadyWaitsForTheDeployedMapThenLoadsIt) {
  core::ScopedManualClock clock;
  const std::string map = StaticMapFile("later");
  const std::string hash = strings::Md5Hex(map);
  // StartCall leaves the call open, so the test can act while the service waits. The plain Call
  // used elsewhere would collect the answers of a finished call.
  auto call = agent_->StartCall("map", "staticMaps/load/whenReady",
                                json{{"sourceId", "cloud-1"}, {"dynamicMapId", "lab"}}.dump());
  ASSERT_TRUE(call);
  // Not deployed yet: the wait polls once a second.
  clock.Advance(1s);
  clock.Advance(1s);
  // The id is not known yet, and that must keep the call waiting instead of failing it.
  EXPECT_EQ(LabNodes(), 0u);
  storage_->Map("cloud-1", map);
  ASSERT_NO_FATAL_FAILURE(Deploy({{"k", {{"id", "cloud-1"}, {"hash", hash}}}}));
  std::vector<types::CallableResponse> answers;
  ASSERT_TRUE(Await(clock, [&] {
    // The queue is emptied on each poll. Progress messages may come first, so the wait is over
    // only when the newest answer is something other than progress.
    while (auto r = call->queue->try_receive()) {
      answers.push_back(*r);
    }
    return !answers.empty() && answers.back().Status != types::CallableStatusProgress;
  }));
  call->end();
  EXPECT_EQ(answers.back().Status, types::CallableStatusSuccess) << answers.back().Msg;
  EXPECT_EQ(json::parse(answers.back().Payload), json({{"hash", hash}}));
  EXPECT_EQ(LabNodes(), 3u);

  // A ready map answers at once, without a progress message.
  auto ready = agent_->Call("map", "staticMaps/load/whenReady", json{{"sourceHash", hash}}.dump());
  ASSERT_TRUE(ready);
  // No dynamicMapId is given here, so the service only reports that the map is ready and loads
  // nothing.
  ASSERT_EQ(ready->size(), 1u);
  EXPECT_EQ(ready->back().Status, types::CallableStatusSuccess);

  // One that never becomes ready ends with the call: the handler returns
  // and closes the call's queue.
  auto never = agent_->StartCall("map", "staticMaps/load/whenReady", R"({"sourceHash": ""})");
  // An empty sourceHash is present as a string, so the request is accepted, but it never resolves
  // to a map. That gives a wait which only the end of the call can finish.
  ASSERT_TRUE(never);
  clock.Advance(1s);
  EXPECT_FALSE(never->queue->closed());
  never->end();
  // Answers still in the queue are thrown away: what counts is that the queue gets closed.
  EXPECT_TRUE(Await(clock, [&] {
    while (never->queue->try_receive()) {
    }
    return never->queue->closed();
  }));
}

TEST_F(StaticMapsEndToEnd, PositionComesFromTheRobotPositionEdgeOfTheProvider) {
  const auto transact = [&](const json& operations) {
    return Call("dynamicMaps/site/transact", {{"operations", operations}}).Status;
  };
  const auto position = [&] { return Call("position/get", json::object()); };
  auto none = position();
  EXPECT_EQ(none.Status, types::CallableStatusFailed);
  // No graph holds a "robot.position.v1" edge yet. The service's text, the step that failed and
  // the graph's own error are joined in that order.
  EXPECT_EQ(none.Msg, "error getting current position; err: failed to find robot position edge: no edge found");

  // The position edge only says which two nodes matter. It carries no coordinates, so the next
  // call finds the pair and then fails for want of the "TRANSFORM.ELLIPSOID" edge between them.
  ASSERT_EQ(transact({{{"type", "addNode"}, {"details", {{"id", "WGS84"}, {"type", "ellipsoid.v1"}}}},
                      {{"type", "addNode"}, {"details", {{"id", "robot"}, {"type", "frame"}}}},
                      {{"type", "addEdge"}, {"details", {{"from", "WGS84"}, {"to", "robot"}, {"type", "robot.position.v1"}}}}}),
            types::CallableStatusSuccess);
  auto noGeo = position();
  EXPECT_EQ(noGeo.Status, types::CallableStatusFailed);
  EXPECT_NE(noGeo.Msg.find("failed to find ellipsoidal transform edge"), std::string::npos) << noGeo.Msg;

  // A second edge between the same two nodes, told apart by its type, brings the coordinates.
  // Pitch and roll are left out on purpose, to see them come back as null.
  ASSERT_EQ(transact({{{"type", "addEdge"},
                       {"details",
                        {{"from", "WGS84"},
                         {"to", "robot"},
                         {"type", "TRANSFORM.ELLIPSOID"},
                         {"data", {{"lat", 47.5}, {"lon", 8.25}, {"alt", 410.0}, {"yaw", 1.5}}}}}}}),
            types::CallableStatusSuccess);
  auto geo = position();
  ASSERT_EQ(geo.Status, types::CallableStatusSuccess) << geo.Msg;
  // The six keys in their order, null where the edge has none.
  EXPECT_EQ(geo.Payload, R"({"alt":410.0,"lat":47.5,"lon":8.25,"pitch":null,"roll":null,"yaw":1.5})");

  // With a second position edge there is no telling which node is the robot, so the service
  // refuses to choose. This error comes without the "failed to find robot position edge" text that
  // the missing edge gets.
  ASSERT_EQ(transact({{{"type", "addNode"}, {"details", {{"id", "other"}, {"type", "frame"}}}},
                      {{"type", "addEdge"}, {"details", {{"from", "WGS84"}, {"to", "other"}, {"type", "robot.position.v1"}}}}}),
            types::CallableStatusSuccess);
  EXPECT_EQ(position().Msg, "error getting current position; err: too many edges");
}

TEST_F(StaticMapsEndToEnd, ADownloadIntoAFullDiskLeavesNoPartialFile) {
  // 256 KiB against the limit of 64 KiB below, so the write of this asset breaks off part-way.
  const std::string big(256 * 1024, 'z');
  const std::string map = StaticMapFile("full", {big});
  storage_->Map("cloud-1", map);
  storage_->Asset(strings::Md5Hex(big), big);
  {
    // The map file fits; the asset does not.
    testing::FileSizeLimit full(64 * 1024);
    ASSERT_TRUE(full.ok());
    // The limit lasts to the end of this block, so the test has to see the failed download before
    // leaving it. Otherwise a late attempt could succeed and the empty directory would prove
    // nothing.
    ASSERT_NO_FATAL_FAILURE(Deploy({{"k", {{"id", "cloud-1"}, {"hash", strings::Md5Hex(map)}}}}));
    ASSERT_TRUE(Eventually([&] { return agent_->Logged({"asset file download failed"}) > 0; }, kTestWait));
  }
  // A leftover temporary file would make this fail too, since the directory must hold no entry at
  // all.
  EXPECT_TRUE(fs::is_empty(Resources("assets")));
  // With room again, the next asset pass brings it whole.
  ASSERT_NO_FATAL_FAILURE(Deploy({{"k", {{"id", "cloud-1"}, {"hash", strings::Md5Hex(map)}}}}));
  // The download runs in the background, so the load is repeated until it succeeds. This works
  // because a load of a map that is not ready leaves the target unchanged.
  ASSERT_TRUE(Eventually(
      [&] { return Call("staticMaps/load", {{"sourceId", "cloud-1"}, {"dynamicMapId", "lab"}}).Status == types::CallableStatusSuccess; },
      kTestWait));
  EXPECT_EQ(testing::ReadFile(Resources("assets") + "/" + strings::Md5Hex(big)), big);
}

// The agent of the kill test: a live map of a few thousand nodes saved again
// and again; after each save the hash goes into a marker file beside the
// cache. The parent kills it part-way.
TEST(StaticMapSaveChild, DISABLED_Run) {
  // The variable is set by the parent test. Without it there is no directory to work in, so a run
  // of the disabled tests by hand skips this one.
  const char* cache = std::getenv("TARVO_TEST_MAP_CACHE");
  if (cache == nullptr) {
    GTEST_SKIP() << "run by StaticMapsKill";
  }
  auto started = AgentHarness::Start({}, cache);
  ASSERT_TRUE(started) << started.error().what();
  auto agent = std::move(*started);
  agent->RegisterIdentity(kToken);
  ASSERT_TRUE(agent->PushSettings({{{"id", "map"},
                                    {"enabled", true},
                                    {"settings", {{"dynamicMaps", {{"lab", json::object()}}}}}}})
                  .has_value());
  ASSERT_TRUE(agent->WaitForState("map:map", "running"));
  json operations = json::array();
  // Three thousand nodes make each saved file large enough that a good part of the time goes into
  // writing.
  for (int i = 0; i < 3000; ++i) {
    operations.push_back({{"type", "addNode"},
                          {"details", {{"id", "n" + std::to_string(i)}, {"type", "place"}, {"data", {{"i", i}}}}}});
  }
  // The state "running" can come before the map has registered its services, so the transaction is
  // tried again until it is accepted.
  ASSERT_TRUE(Eventually(
      [&] {
        auto done = agent->Call("map", "dynamicMaps/lab/transact", json{{"operations", operations}}.dump());
        return done && !done->empty() && done->back().Status == types::CallableStatusSuccess;
      },
      kTestWait));
  // The loop is meant to outlast the parent's patience; the process normally ends by being killed
  // inside it.
  for (int round = 0; round < 10000; ++round) {
    auto saved = agent->Call("map", "staticMaps/save", R"({"dynamicMapId": "lab"})");
    ASSERT_TRUE(saved && !saved->empty() && saved->back().Status == types::CallableStatusSuccess);
    // Written only after the save was answered with success, so a marker stands for a map the
    // agent has promised to keep. "<cache>/../" is the directory the parent lists.
    testing::WriteFile(std::string(cache) + "/../saved-" + std::to_string(round),
                       json::parse(saved->back().Payload)["hash"].get<std::string>());
  }
}

// A kill in the middle of saving leaves every map file whole under its
// digest, and the maps saved before it are there after a restart.
TEST(StaticMapsKill, AKillDuringASaveLeavesWholeFilesOnly) {
  testing::TempDir dir;
  fs::create_directories(dir / "tmp");
  const std::string cache = dir / "cache";
  const auto markers = [&] {
    std::vector<std::string> hashes;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("saved-")) {
        hashes.push_back(testing::ReadFile(e.path().string()));
      }
    }
    return hashes;
  };
  {
    // The child is this same test program, told to run just the disabled test and given the cache
    // directory through the environment.
    testing::ChildAgent child("StaticMapSaveChild.DISABLED_Run", dir.path(), {{"TARVO_TEST_MAP_CACHE", cache}},
                              dir / "child.log");
    ASSERT_TRUE(child.started());
    // Three finished saves show that the loop is under way, so the kill falls somewhere in the
    // saving that follows. If they don't come within a minute, the start of the child's log is
    // shown.
    ASSERT_TRUE(Eventually([&] { return markers().size() >= 3; }, std::chrono::seconds(60)))
        << testing::ReadFile(dir / "child.log").substr(0, 4000);
    ASSERT_TRUE(child.Kill());
  }
  const std::string mapsDir = cache + "/map-resources/maps";
  std::size_t whole = 0;
  for (const auto& e : fs::directory_iterator(mapsDir)) {
    const std::string name = e.path().filename().string();
    if (maps::resources::IsMapHash(name)) {
      // The name is the digest of the full content, so a file cut off at any point no longer
      // matches it.
      EXPECT_EQ(strings::Md5Hex(testing::ReadFile(e.path().string())), name) << "a file cut short";
      ++whole;
    } else {
      EXPECT_TRUE(name.starts_with(".")) << name;  // only a hidden temporary may remain
    }
  }
  // Read again after the kill, because the child may have finished more saves since the third
  // marker was seen.
  const auto saved = markers();
  EXPECT_GE(whole, saved.size());
  auto started = AgentHarness::Start({}, cache);
  ASSERT_TRUE(started) << started.error().what();
  auto agent = std::move(*started);
  agent->RegisterIdentity(kToken);
  // No dynamic maps are configured this time: reading a stored map needs only the store.
  ASSERT_TRUE(agent->PushSettings({{{"id", "map"}, {"enabled", true}}}).has_value());
  ASSERT_TRUE(agent->WaitForState("map:map", "running"));
  for (const auto& hash : saved) {
    bool found = false;
    // The wait ends as soon as a call is delivered, whatever it answers. An answer that the map is
    // unknown is therefore not retried and shows up through "found".
    ASSERT_TRUE(Eventually(
        [&] {
          auto got = agent->Call("map", "staticMaps/get", json{{"hash", hash}}.dump());
          found = got && !got->empty() && got->back().Status == types::CallableStatusSuccess;
          return got.has_value();
        },
        kTestWait));
    EXPECT_TRUE(found) << hash;
  }
}
}  // namespace
}  // namespace tarvo::kinds::map
