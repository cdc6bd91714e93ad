// The camera manager in the whole agent: the camera state and the device
// telemetry in the DJI component, fed by the dock double over a private
// mosquitto broker and seen by the platform double; the thermal services
// through the platform; the controls and stream calls on the manager over
// the real router.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/dji/functions/cameras/manager_imp.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/webrtc/testpeers/peer_process.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"
#include "testing/dji/dock_double_cameras.h"
#include "testing/dji/media_server.h"
#include "internal/components/int/dji/e2e_setup_test_util.h"

namespace tarvo::dji_e2e::cameras_e2e {
namespace {

using kinds::dji::kKind;
namespace testutil = kinds::dji::testutil;

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
namespace cams = ::tarvo::dji::cameras;

using testutil::kTelemetryRegister;

std::vector<std::string> CameraTopics() {
  std::vector<std::string> topics = {
      "cameras/controls/mode", "cameras/controls/mode/desc", "cameras/controls/zoom/color",
      "cameras/controls/zoom/thermal", "cameras/controls/orientation", "cameras/controls/orientation/isLocked",
      "cameras/controls/thermal/palette", "cameras/controls/thermal/palette/desc", "cameras/controls/thermal/gain",
      "cameras/controls/thermal/range/isOn", "cameras/controls/thermal/range/min",
      "cameras/controls/thermal/range/max", "cameras/controls/thermal/measure/min",
      "cameras/controls/thermal/measure/max", "cameras/controls/splitScreen/isOn",
      "cameras/controls/photo/isShooting", "cameras/controls/photo/lens", "cameras/controls/photo/lens/desc",
      "cameras/controls/video/lens", "cameras/controls/video/lens/desc", "cameras/controls/photo/capacity",
      "cameras/controls/video/isRecording", "cameras/controls/video/duration", "cameras/controls/video/capacity",
      "cameras/controls/rangeFinder/state", "cameras/controls/rangeFinder/state/desc",
      "cameras/controls/rangeFinder/target", "cameras/controls/rangeFinder/distance",
      "cameras/controls/liveView/left", "cameras/controls/liveView/top", "cameras/controls/liveView/right",
      "cameras/controls/liveView/bottom"};
  for (const char* slot : {"dock", "fpv", "payload"}) {
    const std::string s = slot;
    topics.push_back("cameras/devices/" + s + "/isOn");
    for (const char* name : {"parentSn", "cameraIndex", "videoIndex", "lensAvailable", "lensAvailable/desc"}) {
      topics.push_back("cameras/devices/" + s + "/" + name);
    }
    for (const char* name : {"isEnabled", "error", "error/desc", "id", "quality", "quality/desc", "lens", "lens/desc"}) {
      topics.push_back("cameras/streams/" + s + "/" + name);
    }
  }
  return topics;
}

// The host with the given "cameras" member (and the M30T as its model),
// the telemetry sender and every camera topic subscribed.
class DjiCamerasEndToEnd : public ::testing::Test {
 protected:
  // rtmp: the host's "rtmp" entry in the credentials group, when given.
  std::size_t StreamsOffWarnings() const {
    return agent_->Logged({"no stream endpoint configured; live streams are off", R"("level":"warn")"});
  }

  void Start(const json& cameras, const std::string& model_hint = "m30t", const json& rtmp = nullptr) {
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    auto observer = [this](std::shared_ptr<cams::Manager> m) {
      const core::MutexLock lock(mu_);
      cameras_ = std::dynamic_pointer_cast<cams::managerImp>(m);
    };
    observers_ = {.cameras = observer};
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, {.kinds = {}, .timing = {}}));
    auto& platform = agent_->platform();
    const json mqtt = testutil::MqttSettings(*broker_);
    const json settings = {{"mqtt", mqtt},
                           {"objectstorage", testutil::LoopbackStore()},
                           {"system", {{"aircraftModelHint", model_hint}}},
                           {"cameras", cameras}};
    const json components = {{{"id", kKind}, {"enabled", true}, {"settings", settings}},
                             {{"id", "telemetry-sender"},
                              {"enabled", true},
                              {"settings", {{"address", platform.grpc_address()}}}}};
    ASSERT_TRUE(agent_->PushSettings(components).has_value());
    if (!rtmp.is_null()) {
      // The credentials group exists once the component has read it: the
      // first run fails without the "rtmp" entry, the next one finds it.
      ASSERT_TRUE(
          agent_->PushGroup("credentials", {{"credentials", {{"credentials", {{kKind, {{"rtmp", rtmp}}}}}}}}, "1")
              .has_value());
      // The same settings again are no change: the instance goes and comes
      // back.
      ASSERT_TRUE(agent_->PushSettings({{{"id", kKind}, {"enabled", false}}}, "2").has_value());
      ASSERT_TRUE(agent_->WaitForGone(std::string(kKind) + ":" + kKind));
      // What the earlier runs logged is not the last run's. (A run whose
      // preparation was still reading its settings when it was removed may
      // yet log once more; its start is then refused.)
      streams_off_before_ = StreamsOffWarnings();
      ASSERT_TRUE(agent_->PushSettings(components, "3").has_value());
    }
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_));
    ASSERT_NO_FATAL_FAILURE(testutil::HandManagers(agent_->context(), observers_));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForAgentSubscriptions(*broker_));
    ASSERT_TRUE(platform.WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
    const auto topics = CameraTopics();
    ASSERT_TRUE(testutil::SubscribeTo(platform, agent_->context(), topics));
    ASSERT_NE(Cameras(), nullptr);
  }

  // The payload stream's demand listener stops the stream once, 5 s after
  // it started, when nobody demands it. It arms that stop on the clock of
  // its own start, so a manual clock installed after Start cannot hold it
  // back: a test that reads a stream it started itself waits until that
  // stop has been answered, so it can neither stop the test's stream nor
  // cross its start.
  void WaitForTheUndemandedPayloadStop() {
    ASSERT_TRUE(agent_->WaitForLogged({"no existing demand; stopping stream", R"("demandPath":"payload")"}));
    const std::string stream = fmt::format(R"("streamId":"{}")", Cameras()->payloadStreamId());
    ASSERT_TRUE(agent_->WaitForLogged({"stream stopped", stream})) << stream;
  }

  std::shared_ptr<cams::managerImp> Cameras() {
    const core::MutexLock lock(mu_);
    return cameras_;
  }

  std::shared_ptr<embedded_types::DefaultSourcer> Host() { return testutil::FindHost(agent_->context()); }

  std::vector<json> Received(const std::string& topic) { return testutil::ReceivedOn(agent_->platform(), topic); }
  json WaitForLast(const std::string& topic, const std::function<bool(const json&)>& accept) {
    return testutil::WaitForLast(agent_->platform(), topic, accept);
  }
  // Sends the aircraft report until a value that is read under the payload
  // key reaches the platform: the key comes with the first report and the
  // payload values may read that one before the key is known.
  // Then once more: every payload value reads that one under the key.
  bool ReportUntil(const json& report, const std::string& topic) {
    const bool keyed = testutil::RepeatUntilSeen([&] { (void)dock_->PublishAircraftOsd(report); },
                                                 [&] { return !Received(topic).empty(); });
    return keyed && dock_->PublishAircraftOsd(report).has_value();
  }
  json WaitForLast(const std::string& topic, const json& want) {
    return WaitForLast(topic, [&](const json& v) { return v == want; });
  }

  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker_;
  std::unique_ptr<dji::testing::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
  std::size_t streams_off_before_ = 0;
  testutil::Observers observers_;
  core::Mutex mu_;
  std::shared_ptr<cams::managerImp> cameras_ TARVO_GUARDED_BY(mu_);
};

// A media server the settings name (no stream goes anywhere without one)
// and the stream's credentials.
const json kCredentials = {
    {"streamEndpoint", "rtmps://media.example:1937/live"}, {"streamUser", "agent"}, {"streamPass", "pw"}};

json AircraftOsd() {
  return json::parse(R"({
    "cameras": [{"payload_index": "53-0-0", "camera_mode": 0, "zoom_factor": 4, "ir_zoom_factor": 2,
                 "screen_split_enable": false, "photo_state": 1, "remain_photo_num": 900,
                 "photo_storage_settings": ["wide", "ir"], "video_storage_settings": ["zoom"],
                 "recording_state": 0, "record_time": 0, "remain_record_duration": 7200,
                 "liveview_world_region": {"left": 0.1, "top": 0.2, "right": 0.3, "bottom": 0.4}}],
    "53-0-0": {"gimbal_yaw": 90, "gimbal_pitch": -45, "gimbal_roll": 0,
               "thermal_current_palette_style": 11, "thermal_gain_mode": 0, "thermal_isotherm_state": 0,
               "thermal_isotherm_lower_limit": -20, "thermal_isotherm_upper_limit": 150,
               "thermal_global_temperature_min": 12.5, "thermal_global_temperature_max": 33,
               "measure_target_error_state": 0, "measure_target_distance": 55,
               "measure_target_longitude": 113.9, "measure_target_latitude": 22.5, "measure_target_altitude": 35}
  })");
}

TEST_F(DjiCamerasEndToEnd, TheAircraftReportReachesEveryTopicAndBadReportsAreLogged) {
  ASSERT_NO_FATAL_FAILURE(Start(kCredentials));
  auto m = Cameras();
  // The payload key comes with the first report; the second is read under it.
  ASSERT_TRUE(ReportUntil(AircraftOsd(), "cameras/controls/orientation"));
  const std::vector<std::pair<std::string, json>> want = {
      {"cameras/controls/mode", 1},
      {"cameras/controls/mode/desc", "photo"},
      {"cameras/controls/zoom/color", 4.0},
      {"cameras/controls/orientation", {{"yaw", 90.0}, {"pitch", -45.0}, {"roll", 0.0}}},
      {"cameras/controls/thermal/palette", 8},
      {"cameras/controls/thermal/palette/desc", "color 1"},
      {"cameras/controls/thermal/gain", 1},
      {"cameras/controls/thermal/range/isOn", false},
      {"cameras/controls/thermal/range/min", -20},
      {"cameras/controls/thermal/measure/max", 33.0},
      {"cameras/controls/photo/isShooting", true},
      {"cameras/controls/photo/lens", {2, 4}},
      {"cameras/controls/photo/lens/desc", {"wide", "ir"}},
      {"cameras/controls/video/lens/desc", {"zoom"}},
      {"cameras/controls/video/capacity", 7200},
      {"cameras/controls/rangeFinder/state/desc", "normal"},
      {"cameras/controls/rangeFinder/target", {{"latitude", 22.5}, {"longitude", 113.9}, {"altitude", 35.0}}},
      {"cameras/controls/liveView/bottom", 0.4},
  };
  for (const auto& [topic, value] : want) {
    EXPECT_EQ(WaitForLast(topic, value), value) << topic;
  }

  // Two payload keys: logged with both, the old key kept.
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"53-0-0", {{"thermal_gain_mode", 1}}}, {"81-0-0", json::object()}}).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"found several possible payload keys in message : ", "81-0-0"}));
  EXPECT_EQ(m->PayloadCameraIndex(), "53-0-0");
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"cameras", json::array()}}).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"failed to ingest data", "out-of-bound array index as property name"}, 15));
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"cameras", json::array({{{"photo_state", 2}, {"camera_mode", -1}}})}})
                  .has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"failed to ingest data", "enum value out of bound", "photo/isShooting"}));
  EXPECT_EQ(WaitForLast("cameras/controls/mode/desc", json("busy")), "busy");
  EXPECT_TRUE(m->PhotoIsShooting());
}

json LiveCapacity(bool with_fpv) {
  json air = json::array({{{"camera_index", "53-0-0"},
                           {"video_list", json::array({{{"video_index", "normal-0"},
                                                        {"switchable_video_types", {"normal", "wide", "zoom", "ir"}}}})}}});
  if (with_fpv) {
    air.push_back({{"camera_index", "39-0-7"},
                   {"video_list", json::array({{{"video_index", "normal-0"}, {"switchable_video_types", {"normal"}}}})}});
  }
  return {{"available_video_number", 3},
          {"device_list", json::array({{{"sn", "AIR1"}, {"camera_list", air}},
                                       {{"sn", "DOCK1"},
                                        {"camera_list", json::array({{{"camera_index", "165-0-7"},
                                                                      {"video_list", json::array()}}})}}})}};
}

TEST_F(DjiCamerasEndToEnd, TheDocksLiveRecordsArePublishedPerSlotAndEchoed) {
  ASSERT_NO_FATAL_FAILURE(Start(kCredentials));
  // The reported payload stream must stay enabled to the end.
  ASSERT_NO_FATAL_FAILURE(WaitForTheUndemandedPayloadStop());
  ScopedManualClock clock;
  auto m = Cameras();
  ASSERT_TRUE(dock_->PublishOsd({{"live_capacity", LiveCapacity(true)}}).has_value());
  EXPECT_EQ(WaitForLast("cameras/devices/fpv/isOn", json(true)), true);
  EXPECT_EQ(WaitForLast("cameras/devices/payload/isOn", json(true)), true);
  ASSERT_TRUE(dock_->PublishOsd(testutil::LiveStatusOsd("AIR1/53-0-0/normal-0", 1, 0, 2, "zoom")).has_value());
  EXPECT_EQ(WaitForLast("cameras/streams/payload/id", json("AIR1/53-0-0/normal-0")), "AIR1/53-0-0/normal-0");
  EXPECT_EQ(WaitForLast("cameras/streams/payload/quality/desc", json("standard definition")), "standard definition");
  EXPECT_EQ(WaitForLast("cameras/streams/payload/lens/desc", json("zoom")), "zoom");
  EXPECT_EQ(WaitForLast("cameras/streams/fpv/isEnabled", json(false)), false);

  // A second FPV camera fails the record; a gone one keeps its values.
  json two = LiveCapacity(true);
  two["device_list"][0]["camera_list"].push_back({{"camera_index", "176-0-0"}, {"video_list", json::array()}});
  ASSERT_TRUE(dock_->PublishOsd({{"live_capacity", two}}).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"failed to ingest data", "multiple fpv cameras found"}));
  ASSERT_TRUE(dock_->PublishOsd({{"live_capacity", LiveCapacity(false)}}).has_value());
  EXPECT_EQ(WaitForLast("cameras/devices/fpv/isOn", json(false)), false);
  EXPECT_EQ(m->FpvCameraIndex(), "39-0-7");
  EXPECT_EQ(m->FpvParentSn(), "AIR1");
  // 65535 changes nothing.
  ASSERT_TRUE(dock_->PublishOsd(testutil::LiveStatusOsd("AIR1/53-0-0/normal-0", 0, 65535, 2, "zoom")).has_value());

  for (int second = 1; second <= 2; ++second) {
    const auto fpv = Received("cameras/devices/fpv/isOn").size();
    const auto lens = Received("cameras/streams/payload/lens").size();
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] {
      return Received("cameras/devices/fpv/isOn").size() > fpv && Received("cameras/streams/payload/lens").size() > lens;
    })) << "second " << second;
    EXPECT_EQ(Received("cameras/streams/payload/lens").back(), 3);
    EXPECT_EQ(Received("cameras/devices/fpv/isOn").back(), false);
  }
  EXPECT_TRUE(m->PayloadStreamIsEnabled()) << "the 65535 report was dropped";
}

TEST_F(DjiCamerasEndToEnd, ThePaletteIsSetThroughThePlatform) {
  ASSERT_NO_FATAL_FAILURE(Start(kCredentials));
  auto m = Cameras();
  ASSERT_TRUE(ReportUntil({{"53-0-0", {{"thermal_current_palette_style", 0}}}}, "cameras/controls/thermal/palette"));
  // A report still on its way would undo the set below: one more, of another
  // style, seen on the topic, means every earlier one has been read.
  const json before = Received("cameras/controls/thermal/palette").back();
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"53-0-0", {{"thermal_current_palette_style", 1}}}}).has_value());
  ASSERT_NE(WaitForLast("cameras/controls/thermal/palette", [&](const json& v) { return v != before; }), json());
  auto set = agent_->Call(kKind, "cameras/controls/thermal/palette/set", "7");
  ASSERT_TRUE(set.has_value()) << set.error().what();
  EXPECT_EQ(set->back().Status, types::CallableStatusSuccess) << set->back().Msg;
  auto sent = dock_->WaitFor("/property/set");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->Json()["data"], json({{"53-0-0", {{"thermal_current_palette_style", 8}}}}));
  EXPECT_EQ(WaitForLast("cameras/controls/thermal/palette", json(7)), 7);
  EXPECT_EQ(m->ThermalPalette(), dji::cameras::properties::ThermalPalette::kIceFire);

  auto bad = agent_->Call(kKind, "cameras/controls/thermal/palette/set", "11");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->back().Status, types::CallableStatusFailed);
  EXPECT_NE(bad->back().Msg.find("enum value out of bound"), std::string::npos) << bad->back().Msg;
  auto reset = agent_->Call(kKind, "cameras/controls/thermal/range/min/reset", "");
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->back().Status, types::CallableStatusSuccess) << reset->back().Msg;
  EXPECT_EQ(dock_->CountReceived("/property/set"), 2u) << "the refused palette sent nothing";
  auto min = dock_->WaitFor("/property/set", [](const auto& r) {
    return r.Json()["data"].dump().find("thermal_isotherm_lower_limit") != std::string::npos;
  });
  ASSERT_TRUE(min.has_value());
  EXPECT_EQ(min->Json()["data"], json({{"53-0-0", {{"thermal_isotherm_lower_limit", -20}}}}));
}

TEST_F(DjiCamerasEndToEnd, WithoutReportsTheDevicesCarryTheModelsFallbacks) {
  ASSERT_NO_FATAL_FAILURE(Start(kCredentials));
  const std::vector<std::pair<std::string, json>> want = {
      {"cameras/devices/payload/cameraIndex", "53-0-0"},
      {"cameras/devices/payload/lensAvailable", {2, 3, 4}},
      {"cameras/devices/payload/lensAvailable/desc", {"wide", "zoom", "ir"}},
      {"cameras/devices/payload/parentSn", "AIR1"},
      {"cameras/devices/payload/videoIndex", "normal-0"},
      {"cameras/devices/fpv/cameraIndex", "39-0-7"},
      {"cameras/devices/fpv/lensAvailable", json::array()},
      {"cameras/devices/dock/cameraIndex", "165-0-7"},
      {"cameras/devices/dock/parentSn", "DOCK1"},
      {"cameras/devices/dock/lensAvailable/desc", json::array()},
      {"cameras/controls/orientation/isLocked", false},
  };
  for (const auto& [topic, value] : want) {
    EXPECT_EQ(WaitForLast(topic, value), value) << topic;
  }
}

TEST_F(DjiCamerasEndToEnd, AReportedIndexWithoutLensesTakesTheModelsLenses) {
  ASSERT_NO_FATAL_FAILURE(Start(kCredentials, "m30"));
  json cap = LiveCapacity(false);
  cap["device_list"][0]["camera_list"][0] = {{"camera_index", "99-0-0"}, {"video_list", json::array()}};
  ASSERT_TRUE(dock_->PublishOsd({{"live_capacity", cap}}).has_value());
  EXPECT_EQ(WaitForLast("cameras/devices/payload/cameraIndex", json("99-0-0")), "99-0-0");
  EXPECT_EQ(WaitForLast("cameras/devices/payload/lensAvailable", json({2, 3})), json({2, 3}));
}

TEST_F(DjiCamerasEndToEnd, TheControlsSendTheirDataAndReportTheRoutersFailures) {
  ASSERT_NO_FATAL_FAILURE(Start(kCredentials));
  auto m = Cameras();
  const Context ctx = Context::Background();
  m->LockGimbal();
  EXPECT_EQ(WaitForLast("cameras/controls/orientation/isLocked", json(true)), true);
  ASSERT_TRUE(m->Drag(ctx, {.PitchSpeed = 2, .YawSpeed = -1}).has_value());
  auto drag = dock_->WaitFor("/services", [](const auto& r) { return r.Json().value("method", "") == "camera_screen_drag"; });
  ASSERT_TRUE(drag.has_value());
  EXPECT_EQ(drag->Json()["data"],
            json({{"payload_index", "53-0-0"}, {"locked", true}, {"pitch_speed", 2.0}, {"yaw_speed", -1.0}}));
  ASSERT_TRUE(m->setPhotoLensesInternal(ctx, {cams::Lens::kWide, cams::Lens::kIr}).has_value());
  auto storage = dock_->WaitFor("/services", [](const auto& r) { return r.Json().value("method", "") == "photo_storage_set"; });
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(storage->Json()["data"], json({{"payload_index", "53-0-0"}, {"photo_storage_settings", {"wide", "ir"}}}));

  dock_->Script("camera_photo_take", {.Result = 1});
  auto photo = m->TakePhoto(ctx);
  ASSERT_FALSE(photo.has_value());
  EXPECT_EQ(photo.error().what(), "failed to call service: service call failed: DJI returned an error: failed");

  ScopedManualClock clock;
  dock_->Script("camera_focal_length_set", {.NoReply = true});
  std::atomic<bool> returned{false};
  Status zoomed = Ok();
  std::thread caller([&] {
    zoomed = m->SetZoomColor(ctx, 3);
    returned = true;
  });
  ASSERT_TRUE(dock_->WaitFor("/services", [](const auto& r) {
    return r.Json().value("method", "") == "camera_focal_length_set";
  }).has_value());
  // The reply's time limit is armed once the publish returns, after the dock
  // has the request: the clock moves once that wait is there.
  const bool armed = clock.WaitForArmed(clock.steady_now() + dji::router::Options{}.ServiceTimeout);
  clock.Advance(dji::router::Options{}.ServiceTimeout);
  if (!armed) {
    // Lets the call end before the test fails, so the caller can be joined.
    (void)Eventually([&] {
      clock.Advance(1s);
      return returned.load();
    });
  }
  caller.join();
  ASSERT_TRUE(armed) << "no wait was armed at the reply's time limit";
  EXPECT_EQ(zoomed.error().what(), "failed to call zoom service: service timed out while awaiting reply from dock");
}

TEST_F(DjiCamerasEndToEnd, TheStreamCallsMapTheDocksRefusals) {
  ASSERT_NO_FATAL_FAILURE(Start(kCredentials));
  auto m = Cameras();
  const Context ctx = Context::Background();
  const std::string url = m->config().StreamUrls.Payload;
  ASSERT_TRUE(m->startStream(ctx, m->payloadStreamId(), cams::StreamQuality::kUnknown, url).has_value());
  auto start = dock_->WaitFor("/services", [](const auto& r) { return r.Json().value("method", "") == "live_start_push"; });
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->Json()["data"],
            json({{"url_type", 1}, {"url", url}, {"video_id", "AIR1/53-0-0/normal-0"}, {"video_quality", 1}}));
  dock_->Script("live_start_push", {.Result = 513003});
  auto again = m->startStream(ctx, m->payloadStreamId(), cams::StreamQuality::kHigh, url);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), &cams::ErrStreamAlreadyStarted);
  dock_->Script("live_stop_push", {.Result = 513011});
  auto stop = m->stopStream(ctx, m->payloadStreamId());
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().kind(), &cams::ErrStreamAlreadyStopped);
  EXPECT_EQ(agent_->Logged({R"("sub-component":"cameras")", "pass=pw"}), 0u) << "the URL is logged masked";
  EXPECT_GT(agent_->Logged({"starting stream...", "pass=xxxxx"}), 0u);
}

TEST_F(DjiCamerasEndToEnd, ConfigurationCasesOfTheSection) {
  Start({{"streamEndpoint", "rtmps://media.example:1937/live"},
         {"streamUser", "agent"},
         {"streamPass", "pw"},
         {"photoLenses", {2, "zoom"}},
         {"streamLenses", {{"fpv", "ir"}}},
         {"streamNamespace", ""},
         {"streamProtocol", "RTMP"}});
  auto m = Cameras();
  EXPECT_GT(agent_->Logged({"invalid 'photoLenses' specified in agent settings; ignoring"}), 0u);
  EXPECT_GT(agent_->Logged({"invalid value for 'fpv' specified in agent settings under 'streamLenses'; ignoring"}), 0u);
  EXPECT_TRUE(m->config().PhotoLenses.empty());
  EXPECT_EQ(m->config().StreamUrls.Dock, "rtmps://media.example:1937/live/dock?user=agent&pass=pw");
  auto s = m->startStream(Context::Background(), m->dockStreamId(), cams::StreamQuality::kAuto, m->config().StreamUrls.Dock);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what(), "failed to get stream protocol code: unknown stream protocol");
}

TEST_F(DjiCamerasEndToEnd, NoSectionTakesTheDefaults) {
  // A "cameras" member that is no object is no section. There is no media
  // server to push to: the stream's credentials go nowhere, and a start is
  // refused before the dock is asked.
  ASSERT_NO_FATAL_FAILURE(Start(nullptr, "m30t", {{"id", "u1"}, {"key", "k&1"}}));
  auto m = Cameras();
  EXPECT_GT(agent_->Logged({"no 'cameras' settings specified in agent settings; using default"}), 0u);
  EXPECT_GE(StreamsOffWarnings() - streams_off_before_, 1u);
  EXPECT_EQ(m->config().StreamProtocol, cams::StreamProtocol::kRtmp);
  EXPECT_EQ(m->config().StreamUrls.Payload, "");
  auto s = m->startStream(Context::Background(), m->payloadStreamId(), cams::StreamQuality::kAuto,
                          m->config().StreamUrls.Payload);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what(), "no stream endpoint configured");
  EXPECT_EQ(agent_->Logged({"k%261"}), 0u);
}

TEST_F(DjiCamerasEndToEnd, TheDockPushesOverRtmpWithTheCredentialsIntact) {
  auto media = dji::testing::MediaServer::Start({.App = "live"});
  ASSERT_TRUE(media.has_value()) << media.error().what();
  // A password that an unescaped query would break three ways.
  const std::string pass = "p&w#d%1";
  Start({{"streamEndpoint", (*media)->endpoint()}, {"streamNamespace", ""}, {"streamUser", "agent"},
         {"streamPass", pass}});
  // The stream is not demanded: the stop of undemanded streams must come
  // before the push, not while the test still reads the running push.
  ASSERT_NO_FATAL_FAILURE(WaitForTheUndemandedPayloadStop());
  auto pusher = dji::testing::StreamPusher::Attach(*dock_);
  auto m = Cameras();
  const Context ctx = Context::Background();
  ASSERT_TRUE(m->startStream(ctx, m->payloadStreamId(), cams::StreamQuality::kUnknown, m->config().StreamUrls.Payload)
                  .has_value());
  ASSERT_TRUE((*media)->WaitForPublishes(1)) << (*media)->Log();
  const auto publish = (*media)->Publishes().front().Fields;
  EXPECT_EQ(publish.at("name"), "payload");
  EXPECT_EQ(publish.at("user"), "agent");
  EXPECT_EQ(publish.at("pass"), pass);
  EXPECT_EQ(pusher->VideoIds(), std::vector<std::string>{"AIR1/53-0-0/normal-0"});

  dock_->Script("live_start_push", {.Result = 513003});
  auto again = m->startStream(ctx, m->payloadStreamId(), cams::StreamQuality::kLow, m->config().StreamUrls.Payload);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), &cams::ErrStreamAlreadyStarted);
  dock_->Script("live_stop_push", {.Result = 513011});
  auto stop = m->stopStream(ctx, m->payloadStreamId());
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().kind(), &cams::ErrStreamAlreadyStopped);
  EXPECT_EQ(pusher->Running(), 1u);

  // The dock reports the stream it pushes. The payload's stream setting
  // was turned off by the undemanded stop, so a report that it runs, more
  // than the setting's back-off after that stop, has the setting stop it
  // again: the report comes after the checks of the running push.
  ASSERT_TRUE(dock_->PublishOsd(testutil::LiveStatusOsd("AIR1/53-0-0/normal-0", 1)).has_value());
  EXPECT_EQ(WaitForLast("cameras/streams/payload/isEnabled", json(true)), true);
  // The push ends with the pusher.
  pusher.reset();
}

TEST_F(DjiCamerasEndToEnd, TheDockPushesOverWhipToTheStreamsWhipPath) {
  auto server = webrtc::testpeers::PeerProcess::Start("whip_server.js", {{"options", "405"}}, "werift");
  ASSERT_TRUE(server.has_value()) << server.error().what();
  auto listening = (*server)->Next("listening", kTestWait);
  ASSERT_TRUE(listening.has_value()) << "the WHIP server did not start";
  const std::string endpoint = "http://127.0.0.1:" + std::to_string((*listening)["port"].get<int>());
  Start({{"streamProtocol", "webrtc"}, {"streamEndpoint", endpoint}, {"streamNamespace", "ns"},
         {"streamUser", "agent"}, {"streamPass", "p&w#1"}});
  auto pusher = dji::testing::StreamPusher::Attach(*dock_);
  auto m = Cameras();
  const std::string url = m->config().StreamUrls.Fpv;
  EXPECT_EQ(url, endpoint + "/ns/fpv/whip?user=agent&pass=p%26w%231");
  ASSERT_TRUE(m->startStream(Context::Background(), m->fpvStreamId(), cams::StreamQuality::kHigh, url).has_value());
  auto start = dock_->WaitFor("/services", [](const auto& r) { return r.Json().value("method", "") == "live_start_push"; });
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->Json()["data"]["url_type"], 4);
  // The session's offer goes to the stream's WHIP path with the credentials.
  std::optional<json> offer;
  const auto until = std::chrono::steady_clock::now() + kTestWait;
  while (!offer && std::chrono::steady_clock::now() < until) {
    auto r = (*server)->Next("request", kTestWait);
    if (!r) {
      break;
    }
    if ((*r)["method"] == "POST") {
      offer = *r;
    }
  }
  ASSERT_TRUE(offer.has_value());
  const std::string path = (*offer)["path"];
  EXPECT_EQ(path.substr(0, path.find('?')), "/ns/fpv/whip");
  EXPECT_EQ(path.substr(path.find('?')), "?user=agent&pass=p%26w%231");
  pusher.reset();
}

}  // namespace
}  // namespace tarvo::dji_e2e::cameras_e2e
