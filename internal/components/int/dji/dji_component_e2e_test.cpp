// The "dji" component in the whole agent, against the private broker, the
// dock double and the S3 peer: every manager's services and topics under the
// one instance name, the lifecycle's refusals, the settings' failures, a
// failed build that leaves nothing behind, and the subscription rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/component.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/dji/component.h"
#include "internal/components/int/dji/e2e_setup_test_util.h"
#include "internal/shared/embedded-types/init.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"
#include "testing/dji/dock_double_cameras.h"
#include "testing/dji/dock_double_flight.h"
#include "testing/dji/dock_double_logs.h"
#include "testing/dji/dock_double_maint.h"
#include "testing/dji/dock_double_media.h"
#include "testing/dji/dock_double_wayline.h"
#include "testing/dji/media_server.h"
#include "testing/dji/s3_peer.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::dji {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
namespace dt = ::tarvo::dji::testing;

// A topic of each manager that the dock's OSD feeds, and the report that
// feeds it beside the double's whole model (the aircraft's when marked).
struct OsdTopic {
  std::string topic;
  json report;
  bool aircraft = false;
};
std::vector<OsdTopic> OsdTopics() {
  return {{"system/position", nullptr},
          {"maintenance/dock", dt::MaintainStatus({dt::DockMaintainRecord(0, 17, 1700000000, 12)})},
          {"weather/humidity", dt::DockWeatherOsd({.humidity = 61.5})},
          {"firmware/dock/version", {{"firmware_version", "10.01.0205"}, {"compatible_status", 0}}},
          {"flight/isFlying", nullptr},
          {"network/isConnected/dock", nullptr},
          {"simulation/isEnabled", nullptr},
          // The camera of the double's aircraft, under its payload key.
          {"cameras/controls/mode", json::parse(R"({"cameras":[{"payload_index":"81-0-0","camera_mode":1}]})"), true}};
}

class DjiComponentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, {.kinds = {}, .timing = {}}));
    auto peer = dt::S3Peer::Start({.dir = agent_->directory().path() + "/s3",
                                   .keys = {{"dock-key", "dock-secret", ""}, {"agent-key", "agent-secret", ""}}});
    ASSERT_TRUE(peer.has_value()) << peer.error().what();
    peer_ = std::move(*peer);
  }

  // Every section, the stream credentials and the store's keys as defaults
  // in the settings (the credentials group has no records for them).
  json FullSettings() const {
    return {{"mqtt", testutil::MqttSettings(*broker_)},
            {"objectstorage",
             {{"endpoint", "http://" + peer_->endpoint()},
              {"keyId", "dock-key"},
              {"keySecret", "dock-secret"},
              {"privateCreds", {{"keyId", "agent-key"}, {"keySecret", "agent-secret"}}}}},
            {"cameras", {{"streamUser", "su"}, {"streamPass", "sp"}}},
            {"system", json::object()},
            {"media", {{"uploadMode", "filesync"}}},
            // A bucket of its own: the media manager opens "dock-media" at
            // the same time.
            {"logs", {{"bucketName", "dock-logs"}, {"targetDirectory", agent_->directory().path() + "/logs"}}},
            {"simulation", json::object()},
            {"areas", json::object()},
            {"drc", {{"enabled", true}}},
            {"flight", json::object()}};
  }

  // The full settings as a deployment of instance "dock7" gives them: the
  // media land in the agent's directory, the logs are collected there, the
  // cameras push to the live-media server, and the aircraft is an M30T.
  // Call StartMediaServer first.
  json Dock7Settings() const {
    const std::string dir = agent_->directory().path();
    json settings = FullSettings();
    settings["name"] = "dock7";
    settings["system"] = {{"aircraftModelHint", "m30t"}};
    settings["media"] = {{"uploadMode", "filesync"},
                         {"bucketName", "dock-media"},
                         {"objectPrefix", "/proj/robot/"},
                         {"dataDirectory", dir + "/media"}};
    settings["logs"]["objectPrefix"] = "/proj/robot/logs";
    settings["cameras"]["streamEndpoint"] = media_->endpoint();
    settings["cameras"]["streamNamespace"] = "";
    return settings;
  }

  void StartMediaServer() {
    auto media = dt::MediaServer::Start({.App = "live"});
    ASSERT_TRUE(media.has_value()) << media.error().what();
    media_ = std::move(*media);
  }

  // The component under its instance name with the telemetry sender.
  void RunComponent(const json& settings, const std::string& instance) {
    ASSERT_TRUE(testutil::PushHostSettings(*agent_, settings));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_, instance));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(testutil::kTelemetryRegister, 1, kTestWait));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForAgentSubscriptions(*broker_));
  }

  // The response payload of a built-in listing service of the instance, once
  // it lists every one of the names (the managers define theirs as they
  // start).
  json Listing(const std::string& instance, const std::string& service, const std::vector<std::string>& names = {}) {
    json out;
    EXPECT_TRUE(Eventually([&] {
      auto responses = agent_->Call(instance, service, R"({"query":{"type":1}})");
      if (!responses || responses->empty() || responses->back().Status != types::CallableStatusSuccess) {
        return false;
      }
      out = json::parse(responses->back().Payload, nullptr, false);
      return out.is_object() && out.size() > 10 &&
             std::all_of(names.begin(), names.end(), [&](const std::string& n) { return out.contains(n); });
    })) << service << " lists " << out.size();
    return out;
  }

  // A context as the component manager gives an instance: the agent's
  // registry with the instance's name in a component scope of its own.
  Context InstanceContext(const std::string& instance = kKind) {
    Context ctx = dependency::Inherit(agent_->context());
    registry::Register(ctx, types::NewComponentName(kKind, instance));
    return ctx;
  }
  // The instance context of a component the test runs itself, with the parts
  // it embeds initialised on it, as the component manager does once for each
  // component it builds.
  Context Prepared(C& c) {
    const Context ctx = InstanceContext();
    embedded_types::InitEmbeddedTypes(c, ctx);
    return ctx;
  }

  static types::v1::ComponentConfig Config(const json& settings) {
    types::v1::ComponentConfig cfg;
    cfg.ID = kKind;
    cfg.Enabled = true;
    cfg.Settings = std::make_shared<const json>(settings);
    return cfg;
  }

  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker_;
  std::unique_ptr<dt::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
  std::unique_ptr<dt::S3Peer> peer_;
  std::unique_ptr<dt::MediaServer> media_;
};

// How often the text holds the part.
std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// The connections the broker logged of one client id (a component's is its
// project and callsign): another client's, the dock's, are not counted.
std::size_t ConnectionsOf(const std::string& log, const std::string& client) {
  return CountOf(log, " as " + client + " ");
}

// The client id of a component the agent harness runs.
const std::string kHarnessClient = std::string(AgentHarness::kProject) + "." + AgentHarness::kCallsign;

// Every "$id" of a listing ({name: {"schema": {"request", "response"}}} or
// {name: {"schema": text}}) in one set.
std::set<std::string> IdsOf(const json& listing) {
  std::set<std::string> ids;
  const std::function<void(const json&)> walk = [&](const json& j) {
    if (j.is_object()) {
      for (const auto& [key, value] : j.items()) {
        if (key == "$id" && value.is_string()) {
          ids.insert(value.get<std::string>());
        }
        walk(value);
      }
    } else if (j.is_array()) {
      for (const auto& v : j) {
        walk(v);
      }
    } else if (j.is_string()) {
      const json inner = json::parse(j.get<std::string>(), nullptr, false);
      if (inner.is_object()) {
        walk(inner);
      }
    }
  };
  walk(listing);
  return ids;
}

TEST_F(DjiComponentEndToEnd, EveryManagerAppearsUnderTheInstanceName) {
  ASSERT_NO_FATAL_FAILURE(StartMediaServer());
  ASSERT_NO_FATAL_FAILURE(RunComponent(Dock7Settings(), "dock7"));

  // A service or a topic of each manager, under its own first element.
  const std::vector<std::string> service_names = {
      "system/aircraft/on", "cameras/controls/aim",   "flight/takeOff/do", "simulation/enable",
      "drc/control/start",  "firmware/upgrade/start", "logs/list",         "raw/services"};
  std::vector<std::string> topic_names = {"hms/dock",     "airsense",    "media/progress", "drc/state",
                                          "areas/alarms", "logs/upload", "raw/drc/up"};
  // Each manager defines its topics as it starts: the listing is read once
  // all of them are there.
  for (const auto& t : OsdTopics()) {
    topic_names.push_back(t.topic);
  }
  const json services = Listing("dock7", "getServices", service_names);
  const json topics = Listing("dock7", "getTelemetry", topic_names);
  for (const auto& t : OsdTopics()) {
    EXPECT_TRUE(topics.contains(t.topic)) << t.topic;
  }
  for (const auto& ids : {IdsOf(services), IdsOf(topics)}) {
    ASSERT_FALSE(ids.empty());
    for (const auto& id : ids) {
      EXPECT_EQ(id.rfind("/dock7/", 0), 0u) << id;
    }
  }

  // The dock's and the aircraft's reports reach a topic of each manager.
  std::vector<std::string> sources;
  for (const auto& t : OsdTopics()) {
    sources.push_back("/dock7/" + t.topic + "?dqp=FIFO&ttl=1m");
  }
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", sources).has_value());
  auto received = [&](const std::string& topic) {
    for (const auto& m : agent_->platform().Received<marmalade::v1::TelemetryMessage>(testutil::kTelemetryStream)) {
      if (m.source().rfind("/dock7/" + topic, 0) == 0) {
        return true;
      }
    }
    return false;
  };
  for (const auto& t : OsdTopics()) {
    EXPECT_TRUE(testutil::RepeatUntilSeen(
        [&] {
          (void)dock_->PublishOsd();
          (void)dock_->PublishAircraftOsd();
          if (!t.report.is_null()) {
            (void)(t.aircraft ? dock_->PublishAircraftOsd(t.report) : dock_->PublishOsd(t.report));
          }
        },
        [&] { return received(t.topic); }))
        << t.topic;
  }
}

// Subscribes the platform to topics of instance "dock7" (each with its own
// query, if any) until the component sees a subscriber on each.
bool SubscribeDock7(::tarvo::testing::PlatformDouble& platform, const Context& agent,
                    const std::vector<std::string>& topics) {
  return ::tarvo::testing::SubscribeTo(platform, agent, "dock7", topics);
}

// The values instance "dock7" sent on the topic, in order.
std::vector<json> ReceivedOnDock7(::tarvo::testing::PlatformDouble& platform, const std::string& topic) {
  return ::tarvo::testing::ReceivedOn(platform, "dock7", topic);
}

// Publishes the dock's last word on a call until the call ends (an event
// that arrives before the manager listens for it is not heard), and gives
// the call's last response; an empty one when the call never ended.
types::CallableResponse EndWith(AgentHarness::OpenCall& call, const std::function<void()>& publish) {
  types::CallableResponse last;
  bool closed = false;
  for (int attempt = 0; attempt < 10 && !closed; ++attempt) {
    publish();
    auto [wait, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
    while (auto r = call.queue->receive(wait)) {
      last = *r;
    }
    closed = !wait.done();
    cancel();
  }
  call.end();
  return closed ? last : types::CallableResponse{};
}

// A mission file of three waypoints.
std::string ThreeWaypoints() {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml><Document><Folder>";
  for (int i = 0; i < 3; ++i) {
    out += "<Placemark><Point><coordinates>113." + std::to_string(i) + ",22.5</coordinates></Point><wpml:index>" +
           std::to_string(i) + "</wpml:index></Placemark>";
  }
  return out + "</Folder></Document></kml>\n";
}

// In the one configuration that names the instance "dock7", each manager
// does its work: a reported photo lands in the upload directory, a log
// archive is collected, a take-off and a wayline mission run to their
// results, and a demand starts a stream.
TEST_F(DjiComponentEndToEnd, WithTheFullSettingsEveryManagerDoesItsWork) {
  ASSERT_NO_FATAL_FAILURE(StartMediaServer());
  const auto missions = dt::ScriptMissionDownloads(*dock_);
  const auto pusher = dt::StreamPusher::Attach(*dock_);
  ASSERT_NO_FATAL_FAILURE(RunComponent(Dock7Settings(), "dock7"));
  const std::string dir = agent_->directory().path();
  auto& platform = agent_->platform();
  ASSERT_TRUE(SubscribeDock7(platform, agent_->context(), {"wayline/result", "flight/result"}));
  ASSERT_TRUE(dock_->PublishOsd().has_value());  // the router learns the serial numbers
  ASSERT_TRUE(dock_->PublishAircraftOsd().has_value());

  // The photo: the dock asks where to upload, uploads and reports it.
  json storage;
  ASSERT_TRUE(Eventually([&] {
    auto reply = dt::RequestStorageConfig(*dock_, json::object());
    if (!reply || reply->value("result", 1) != 0) {
      return false;
    }
    storage = (*reply)["output"];
    return true;
  }));
  const std::string photo_key = "proj/robot/F1/DJI_0001.JPG";
  std::ofstream(dir + "/photo", std::ios::binary) << "a photo";
  auto put = dt::UploadWithCurl(storage, photo_key, dir + "/photo");
  ASSERT_TRUE(put.has_value()) << put.error().what();
  ASSERT_EQ(*put, 200);
  ASSERT_TRUE(dt::ReportFile(*dock_, {.ObjectKey = photo_key,
                                      .Name = "DJI_0001.JPG",
                                      .FlightId = "F1",
                                      .Expected = 1,
                                      .Uploaded = 1})
                  .has_value());
  EXPECT_TRUE(Eventually([&] { return testutil::ReadFile(dir + "/media/upload/DJI_0001.JPG") == "a photo"; }))
      << ::testing::PrintToString(testutil::Names(dir + "/media/upload"));

  // The log archive: listed, uploaded by the dock where it was told, and
  // collected into the target directory.
  dock_->Script("fileupload_list", {.Output = {{"files", json::array({dt::LogListEntry("3", {{2, 20, 300, 400}})})}}});
  auto upload = agent_->Call("dock7", "logs/upload/start", R"({"filter":{"bootIndexes":[2]}})", std::chrono::seconds(30));
  ASSERT_TRUE(upload.has_value()) << upload.error().what();
  ASSERT_FALSE(upload->empty());
  ASSERT_EQ(upload->back().Status, types::CallableStatusSuccess) << upload->back().Msg;
  const auto starts = dt::ServiceCalls(*dock_, "fileupload_start");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(starts[0]["params"]["files"].size(), 1u) << starts[0].dump();
  const std::string log_key = starts[0]["params"]["files"][0].value("object_key", "");
  std::ofstream(dir + "/archive", std::ios::binary) << "an archive";
  auto archived = dt::UploadWithCurl(starts[0], log_key, dir + "/archive");
  ASSERT_TRUE(archived.has_value()) << archived.error().what();
  ASSERT_EQ(*archived, 200) << log_key;
  ASSERT_TRUE(dt::ReportLogUpload(*dock_, {{.Key = log_key, .Status = "ok", .CurrentStep = 3, .Percent = 100, .Size = 10}})
                  .has_value());
  const std::string collected = dir + "/logs/" + std::filesystem::path(log_key).filename().string();
  EXPECT_TRUE(Eventually([&] { return testutil::ReadFile(collected) == "an archive"; }))
      << ::testing::PrintToString(testutil::Names(dir + "/logs"));

  // The take-off: the aircraft in the dock at a known place, the dock's
  // progress to the flight's end.
  ASSERT_TRUE(Eventually([&] {
    (void)dock_->PublishOsd({{"drone_in_dock", 1}, {"latitude", 22.5}, {"longitude", 113.9}, {"height", 40}});
    auto host = testutil::FindHost(agent_->context(), "dock7");
    auto system = host ? host->SystemManager() : nullptr;
    return system != nullptr && system->AircraftIsDocked() && system->Position().Latitude == 22.5;
  }));
  ASSERT_TRUE(testutil::WaitForHostServices(agent_->context(), {"flight/takeOff/do", "wayline/start"}, "dock7"));
  auto takeoff = agent_->StartCall("dock7", "flight/takeOff/do", R"({"flightId":"T7","disableAreasRefresh":true})");
  ASSERT_TRUE(takeoff.has_value()) << takeoff.error().what();
  ASSERT_TRUE(Eventually([&] { return dt::ServiceCalls(*dock_, "takeoff_to_point").size() == 1; }));
  const auto flown = EndWith(*takeoff, [&] {
    (void)dt::PublishToPointProgress(*dock_, "takeoff_to_point_progress", "T7", "task_finish");
  });
  EXPECT_EQ(flown.Status, types::CallableStatusSuccess) << flown.Msg;
  EXPECT_TRUE(Eventually([&] { return !ReceivedOnDock7(platform, "flight/result").empty(); }));

  // The mission: its archive in the store, downloaded by the dock, run to
  // its result.
  ASSERT_TRUE(Eventually([&] { return dt::RequestMissionResource(*dock_, "nothing", std::chrono::seconds(1)).has_value(); }));
  auto mission = agent_->Call("dock7", "wayline/start",
                              json({{"flightId", "W7"}, {"wpmlFile", {{"data", ThreeWaypoints()}}}}).dump(),
                              std::chrono::seconds(40));
  ASSERT_TRUE(mission.has_value()) << mission.error().what();
  ASSERT_FALSE(mission->empty());
  ASSERT_EQ(mission->back().Status, types::CallableStatusSuccess) << mission->back().Msg;
  ASSERT_EQ(missions->Prepared().size(), 1u);
  EXPECT_TRUE(missions->Prepared()[0].Error.empty()) << missions->Prepared()[0].Error;
  ASSERT_TRUE(dt::PublishMissionProgress(*dock_, dt::MissionProgressData("W7", "ok", 100, std::nullopt, 0, 3)).has_value());
  const json want = {{"flightId", "W7"}, {"error", {{"code", 0}, {"msg", "no error"}}}, {"mediaCount", 3}};
  EXPECT_TRUE(Eventually([&] {
    const auto results = ReceivedOnDock7(platform, "wayline/result");
    return std::find(results.begin(), results.end(), want) != results.end();
  })) << ::testing::PrintToString(ReceivedOnDock7(platform, "wayline/result"));

  // The stream: a platform demand for the payload camera has the dock push
  // to the live-media server.
  // The cameras manager knows the aircraft's own payload camera once it has
  // read the aircraft's report (the stream would otherwise name the model's
  // default camera).
  ASSERT_TRUE(Eventually([&] {
    auto host = testutil::FindHost(agent_->context(), "dock7");
    auto cameras = host ? host->CamerasManager() : nullptr;
    if (cameras != nullptr && cameras->PayloadCameraIndex() == "81-0-0") return true;
    // The router hears the aircraft once the dock's report has named it.
    (void)dock_->PublishOsd();
    (void)dock_->PublishAircraftOsd();
    return false;
  }));
  ASSERT_TRUE(SubscribeDock7(platform, agent_->context(), {"cameras/streams/demand?path=payload"}));
  // The aircraft's own payload camera, as its report names it.
  ASSERT_TRUE(Eventually([&] { return !pusher->VideoIds().empty(); }));
  EXPECT_EQ(pusher->VideoIds().front().rfind("AIR1/81-0-0/", 0), 0u) << ::testing::PrintToString(pusher->VideoIds());
  ASSERT_TRUE(media_->WaitForPublishes(1)) << media_->Log();
  EXPECT_EQ(media_->Publishes().front().Fields.at("name"), "payload");
}

// A manager whose run fails is only logged: the others run on, and the
// component stops cleanly.
TEST_F(DjiComponentEndToEnd, AManagerWhoseRunFailsLeavesTheOthersRunning) {
  peer_->Fault({{"method", "PUT"}, {"contains", "/dock-waylines"}, {"action", "refuse"}, {"status", 403},
                {"code", "AccessDenied"}, {"message", "no buckets for you"}});
  ASSERT_NO_FATAL_FAILURE(RunComponent(FullSettings(), kKind));
  EXPECT_TRUE(agent_->WaitForLogged({"error running wayline manager", "AccessDenied"}));
  // The dock's reports and the platform's calls reach the other managers.
  ASSERT_TRUE(testutil::SubscribeTo(agent_->platform(), agent_->context(), {"system/position"}));
  EXPECT_TRUE(Eventually([&] {
    (void)dock_->PublishOsd({{"latitude", 22.5}, {"longitude", 113.9}, {"height", 40}});
    return Eventually([&] { return !testutil::ReceivedOn(agent_->platform(), "system/position").empty(); },
                      std::chrono::milliseconds(300));
  }));
  auto lock = agent_->Call(kKind, "system/lock/on", "");
  ASSERT_TRUE(lock.has_value()) << lock.error().what();
  ASSERT_FALSE(lock->empty());
  EXPECT_EQ(lock->back().Status, types::CallableStatusSuccess) << lock->back().Msg;
  auto reply = dt::RequestStorageConfig(*dock_, json::object());
  ASSERT_TRUE(reply.has_value()) << reply.error().what();
  EXPECT_EQ(reply->value("result", 1), 0) << reply->dump();
  auto instance = agent_->Instance(std::string(kKind) + ":" + kKind);
  ASSERT_TRUE(instance.has_value());
  EXPECT_EQ(instance->State, "running");
  auto host = testutil::FindHost(agent_->context());
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->State(), types::v1::ComponentStarted);

  // The instance goes: the stop waits for every manager and returns in time.
  ASSERT_TRUE(agent_->PushSettings({{{"id", kKind}, {"enabled", false}}}, "2").has_value());
  EXPECT_TRUE(agent_->WaitForGone(std::string(kKind) + ":" + kKind));
  EXPECT_TRUE(Eventually([&] { return host->State() == types::v1::ComponentStopped; }));
  EXPECT_EQ(agent_->Logged({"timed out waiting for component to stop"}), 0u);
}

TEST_F(DjiComponentEndToEnd, WithoutANameEveryIdBeginsWithTheKind) {
  ASSERT_NO_FATAL_FAILURE(RunComponent(FullSettings(), kKind));
  for (const char* service : {"getServices", "getTelemetry"}) {
    const auto ids = IdsOf(Listing(kKind, service));
    ASSERT_FALSE(ids.empty()) << service;
    for (const auto& id : ids) {
      EXPECT_EQ(id.rfind("/dji/", 0), 0u) << id;
    }
  }
}

TEST_F(DjiComponentEndToEnd, TheLifecycleRefusesWhatItCannotDo) {
  // An instance of the test's own: the agent's component manager would
  // restart one it runs as settings and credentials arrive, and each such
  // start connects anew.
  auto running = std::make_shared<C>("p", "c");
  running->SetLog(logging::Nop());
  ASSERT_TRUE(running->SetConfig(Config(FullSettings())).has_value());
  const Context ctx = Prepared(*running);
  ASSERT_TRUE(running->Start(ctx).has_value());
  ASSERT_TRUE(Eventually([&] { return ConnectionsOf(broker_->Log(), "p.c") == 1; })) << broker_->Log();

  auto again = running->Start(ctx);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().what(), std::string("attempted to start component which is already started"));
  auto config = running->SetConfig(Config(json::object()));
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().what(), std::string("attempted to load configuration while started"));
  EXPECT_EQ(running->State(), types::v1::ComponentStarted);
  EXPECT_FALSE(Eventually([&] { return ConnectionsOf(broker_->Log(), "p.c") > 1; }, 1s))
      << "the second start built a second broker connection\n" << broker_->Log();
  ASSERT_TRUE(running->Stop().has_value());
  EXPECT_EQ(running->State(), types::v1::ComponentStopped);

  C fresh("p", "c");
  auto stop = fresh.Stop();
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().what(), std::string("attempted to stop component which is not started"));
  auto unconfigured = fresh.Start(Prepared(fresh));
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(unconfigured.error().what(), std::string("attempted to start component without configuration loaded"));
  EXPECT_EQ(fresh.State(), types::v1::ComponentFailed);
}

TEST_F(DjiComponentEndToEnd, AFailedBuildLeavesNothingBehindAndTheNextStartRuns) {
  // A first run makes the process-wide things (the broker client library,
  // the HTTP client) that outlive every component.
  {
    C warm("p", "c");
    warm.SetLog(logging::Nop());
    ASSERT_TRUE(warm.SetConfig(Config(FullSettings())).has_value());
    ASSERT_TRUE(warm.Start(Prepared(warm)).has_value());
    ASSERT_TRUE(warm.Stop().has_value());
  }
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  const std::size_t connections = ConnectionsOf(broker_->Log(), "p.c");

  auto c = std::make_shared<C>("p", "c");
  c->SetLog(logging::Nop());
  const Context ctx = Prepared(*c);
  // A step early in the build, and its very end: the socket, the router and
  // every manager are built by then, and none of them may stay behind.
  json bad = FullSettings();
  bad["objectstorage"]["endpoint"] = "http://not a host:9000";
  ASSERT_TRUE(c->SetConfig(Config(bad)).has_value());
  auto started = c->Start(ctx);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(std::string(started.error().what()).rfind("failed to create object storage client: ", 0), 0u)
      << started.error().what();
  EXPECT_EQ(c->State(), types::v1::ComponentFailed);
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline));
  EXPECT_EQ(ConnectionsOf(broker_->Log(), "p.c"), connections)
      << "the failed start connected to the broker";

  ASSERT_TRUE(c->SetConfig(Config(FullSettings())).has_value());
  c->SetBuiltCheckForTest([] { return Status(Fail("the last step failed")); });
  started = c->Start(ctx);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(std::string(started.error().what()), "the last step failed");
  EXPECT_EQ(c->State(), types::v1::ComponentFailed);
  // Not one thread more: by now every object is built, and one that kept a
  // task would leave it behind.
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, std::chrono::seconds(20), {.threads = 0, .fds = 2}));
  EXPECT_EQ(ConnectionsOf(broker_->Log(), "p.c"), connections)
      << "the failed start connected to the broker";
  c->SetBuiltCheckForTest(nullptr);

  // The same component configured anew starts and connects once.
  ASSERT_TRUE(c->SetConfig(Config(FullSettings())).has_value());
  ASSERT_TRUE(c->Start(ctx).has_value());
  EXPECT_EQ(c->State(), types::v1::ComponentStarted);
  EXPECT_TRUE(Eventually(
      [&] { return ConnectionsOf(broker_->Log(), "p.c") == connections + 1; }, kTestWait));
  ASSERT_TRUE(c->Stop().has_value());
  EXPECT_EQ(c->State(), types::v1::ComponentStopped);
}

TEST_F(DjiComponentEndToEnd, AMissingBrokerCredentialFailsTheSettingsAndKeepsTheState) {
  C c("p", "c");
  c.SetLog(logging::Nop());
  json settings = FullSettings();
  settings["mqtt"].erase("user");
  settings["mqtt"].erase("pass");
  ASSERT_TRUE(c.SetConfig(Config(settings)).has_value());
  auto started = c.Start(Prepared(c));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(std::string(started.error().what()).rfind("applying config failed: failed to read mqtt credentials: ", 0),
            0u)
      << started.error().what();
  EXPECT_EQ(c.State(), types::v1::ComponentStopped);
}

TEST_F(DjiComponentEndToEnd, SubscriptionsNeedAStartedComponentAndADefinedTopic) {
  auto c = std::make_shared<C>("p", "c");
  c->SetLog(logging::Nop());
  std::atomic<int> fired{0};
  c->Face()->RegisterSubscribersCallback("count", [&](const std::string&, bool) { ++fired; });

  auto before = c->Subscribe("system/position");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().what(), std::string("component not started: dji"));

  ASSERT_TRUE(c->SetConfig(Config(FullSettings())).has_value());
  const Context ctx = Prepared(*c);
  ASSERT_TRUE(c->Start(ctx).has_value());
  auto undefined = c->Subscribe("nowhere/at/all?int=1");
  ASSERT_FALSE(undefined.has_value());
  EXPECT_EQ(undefined.error().what(), std::string("no topic defined for source: nowhere/at/all?int=1"));

  // A defined topic is taken and heard of by the callbacks the managers and
  // the test registered.
  c->Face()->RegisterSubscribersCallback("count", [&](const std::string&, bool) { ++fired; });
  ASSERT_TRUE(Eventually([&] { return c->GetSourceDefinition("system/position") != nullptr; }));
  EXPECT_EQ(fired.load(), 0);
  ASSERT_TRUE(c->Subscribe("system/position").has_value());
  EXPECT_TRUE(Eventually([&] { return fired.load() == 1; }));
  ASSERT_TRUE(c->Stop().has_value());
  EXPECT_EQ(c->GetSourceDefinition("system/position"), nullptr);
  EXPECT_TRUE(c->GetSubscribers().empty());
}

TEST_F(DjiComponentEndToEnd, AStopDuringATakeOffSendsTheStopRequestAndReturns) {
  // The settings carry every credential: one push, one instance.
  ASSERT_TRUE(agent_->PushSettings({{{"id", kKind}, {"enabled", true}, {"settings", FullSettings()}}}, "1").has_value());
  ASSERT_TRUE(agent_->WaitForState(std::string(kKind) + ":" + kKind, "running"));
  // The aircraft in the dock at a known place: the take-off can be sent.
  ASSERT_TRUE(Eventually([&] {
    (void)dock_->PublishOsd({{"drone_in_dock", 1}, {"latitude", 22.5}, {"longitude", 113.9}, {"height", 40}});
    auto host = testutil::FindHost(agent_->context());
    auto system = host ? host->SystemManager() : nullptr;
    return system != nullptr && system->AircraftIsDocked() && system->Position().Latitude == 22.5;
  }));
  ASSERT_TRUE(testutil::WaitForHostServices(agent_->context(), {"flight/takeOff/do"}));
  auto call = agent_->StartCall(kKind, "flight/takeOff/do", R"({"flightId":"F0","disableAreasRefresh":true})");
  ASSERT_TRUE(call.has_value()) << call.error().what();
  ASSERT_TRUE(Eventually([&] { return dt::ServiceCalls(*dock_, "takeoff_to_point").size() == 1; }, kTestWait));
  EXPECT_TRUE(dt::ServiceCalls(*dock_, "fly_to_point_stop").empty());
  // The dock has accepted the take-off, and the call follows its progress
  // (a response after the reply went out).
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : dock_->AllPublished()) {
      if (r.Topic.ends_with("/services_reply") && r.Json().value("method", "") == "takeoff_to_point") {
        return true;
      }
    }
    return false;
  }));
  {
    auto [wait, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    EXPECT_TRUE(call->queue->receive(wait).has_value()) << "no progress";
    cancel();
  }

  // The instance goes: the component's stop ends the call, whose stop
  // request reaches the dock before the stop returns.
  ASSERT_TRUE(agent_->PushSettings({{{"id", kKind}, {"enabled", false}}}, "2").has_value());
  ASSERT_TRUE(agent_->WaitForGone(std::string(kKind) + ":" + kKind, 40s));
  EXPECT_TRUE(Eventually([&] { return dt::ServiceCalls(*dock_, "fly_to_point_stop").size() == 1; }, 40s));
  // The call has ended with the stop: its responses are closed, and none of
  // them tells of a take-off.
  auto [wait, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  bool succeeded = false;
  while (auto r = call->queue->receive(wait)) {
    succeeded = succeeded || r->Status == types::CallableStatusSuccess;
  }
  const bool closed = !wait.done();
  cancel();
  call->end();
  EXPECT_TRUE(closed) << "the call's responses never ended";
  EXPECT_FALSE(succeeded);
}

TEST_F(DjiComponentEndToEnd, TwentyRunsGiveBackTheirThreadsConnectionsAndDescriptors) {
  const std::string& id = kHarnessClient;
  C c(AgentHarness::kProject, AgentHarness::kCallsign);
  c.SetLog(logging::Nop());
  const Context ctx = Prepared(c);
  const auto cycle = [&](C& c) {
    const std::size_t connected = ConnectionsOf(broker_->Log(), id);
    ASSERT_TRUE(c.SetConfig(Config(FullSettings())).has_value());
    ASSERT_TRUE(c.Start(ctx).has_value());
    EXPECT_EQ(c.State(), types::v1::ComponentStarted);
    // Each run connects before it stops.
    ASSERT_TRUE(Eventually([&] { return ConnectionsOf(broker_->Log(), id) > connected; }, kTestWait));
    ASSERT_TRUE(c.Stop().has_value());
    EXPECT_EQ(c.State(), types::v1::ComponentStopped);
  };
  // One first run makes what outlives every component (the broker client
  // library's and the HTTP client's process-wide state).
  ASSERT_NO_FATAL_FAILURE(cycle(c));
  auto open_connections = [&] {
    const std::string log = broker_->Log();
    const std::size_t made = CountOf(log, "as " + id);
    const std::size_t gone = CountOf(log, "Client " + id + " disconnected") + CountOf(log, "Client " + id + " closed");
    return made > gone ? made - gone : 0;
  };
  ASSERT_TRUE(Eventually([&] { return open_connections() == 0; })) << broker_->Log();
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  const std::size_t connects = CountOf(broker_->Log(), "as " + id);

  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(cycle(c));
  }
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline));
  EXPECT_TRUE(Eventually([&] { return open_connections() == 0; })) << "connections still open: " << open_connections();
  EXPECT_EQ(CountOf(broker_->Log(), "as " + id), connects + 20) << "one connection a run";
}

}  // namespace
}  // namespace tarvo::kinds::dji
