// The camera manager's settings, services and stream demands in the whole
// agent: the "dji" component fed by the dock double over a private mosquitto
// broker, the platform double subscribing and calling, nginx with its RTMP
// module receiving what the double's pusher sends.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/dji/functions/cameras/manager_imp.h"
#include "internal/shared/embedded-types/callable.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "testing/agent_harness.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"
#include "testing/dji/dock_double_cameras.h"
#include "testing/dji/media_server.h"
#include "internal/components/int/dji/e2e_setup_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::dji_e2e::djiset_e2e {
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
// A video id joins the device serial, the camera index and the video index. "AIR1", "53-0-0" and
// "normal-0" are the same parts that Capacity() reports, and the doubles' messages have to use
// exactly these ids or a report reaches no slot under test.
constexpr const char* kPayloadId = "AIR1/53-0-0/normal-0";
constexpr const char* kFpvId = "AIR1/39-0-7/normal-0";
constexpr const char* kDockId = "DOCK1/165-0-7/normal-0";

// Builds a platform source from a topic relative to the host. The delivery options are joined with
// "&" when the topic has a query already: "cameras/streams/demand?path=fpv" ends in
// "?path=fpv&dqp=FIFO&ttl=1m", while plain "cameras/streams/demand" gets "?dqp=FIFO&ttl=1m".
std::string Source(const std::string& topic_and_query) {
  const char* sep = topic_and_query.find('?') == std::string::npos ? "?" : "&";
  return "/" + std::string(kKind) + "/" + topic_and_query + sep + "dqp=FIFO&ttl=1m";
}

// The host with the given "cameras" member, an M30T as its model and the
// telemetry sender.
class DjiCameraSettingsEndToEnd : public ::testing::Test {
 protected:
  // Brings everything up in the order the parts depend on each other: broker and dock first, then
  // the agent, whose settings need the broker's address. A fatal assertion only leaves this
  // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE; otherwise the test would go on with
  // null members.
  void Start(const json& cameras) {
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    auto observer = [this](std::shared_ptr<cams::Manager> m) {
      const core::MutexLock lock(mu_);
      // The cast gives null for any other Manager implementation, and the check on Cameras()
      // further down in Start then fails.
      cameras_ = std::dynamic_pointer_cast<cams::managerImp>(m);
    };
    observers_ = {.cameras = observer};
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, {.kinds = {}, .timing = {}}));
    auto& platform = agent_->platform();
    const json mqtt = testutil::MqttSettings(*broker_);
    // Works on a copy of the caller's member. The user and password below replace whatever the
    // test passed, while an endpoint from the test is kept, which is how a test points the agent
    // at its own media server.
    json section = cameras;
    section["streamUser"] = "agent";
    section["streamPass"] = "pw";
    // A media server the settings name: without one no stream starts.
    if (!section.contains("streamEndpoint")) {
      section["streamEndpoint"] = "rtmps://media.example:1937/live";
    }
    const json settings = {{"mqtt", mqtt},
                           {"objectstorage", testutil::LoopbackStore()},
                           {"system", {{"aircraftModelHint", "m30t"}}},
                           {"cameras", section},
                           {"logLevel", 6}};
    // The "dji" entry has to stay at index 0: the stop and restart test switches it through
    // components_[0] and pushes the same array again, leaving the telemetry sender running.
    components_ = {{{"id", kKind}, {"enabled", true}, {"settings", settings}},
                   {{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", platform.grpc_address()}}}}};
    ASSERT_TRUE(agent_->PushSettings(components_).has_value());
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_));
    ASSERT_NO_FATAL_FAILURE(testutil::HandManagers(agent_->context(), observers_));
    // A message published before the agent has subscribed would be missed, so no test may publish
    // before this wait is over. The stream wait below does the same for the platform's side:
    // without an open stream there is nobody to hand a telemetry config to.
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForAgentSubscriptions(*broker_));
    ASSERT_TRUE(platform.WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
    ASSERT_NE(Cameras(), nullptr);
    // Every service is defined once the last one is.
    ASSERT_TRUE(Eventually([&] {
      auto callable = std::dynamic_pointer_cast<embedded_types::DefaultCallable>(testutil::FindHost(agent_->context()));
      return callable != nullptr && callable->GetCallableDefinition("cameras/streams/dock/quality/set").has_value();
    }));
  }

  std::shared_ptr<cams::managerImp> Cameras() {
    // Returns a copy of the pointer taken under the lock, so the manager stays alive for the
    // caller even if the field changes afterwards.
    const core::MutexLock lock(mu_);
    return cameras_;
  }

  Result<std::vector<types::CallableResponse>> Call(const std::string& service, const std::string& payload) {
    // There are two levels of failure. The Result is an error when the call could not be made; a
    // service that ran and failed still gives a value, whose last response has the Failed status.
    // Tests therefore check has_value() first and then back().
    return agent_->Call(kKind, service, payload);
  }

  // Subscribes (or unsubscribes) the platform with each source and waits
  // until the host sees the change.
  void Subscribe(const std::vector<std::string>& sources, bool subscribe = true) {
    ASSERT_TRUE(agent_->platform().PushTelemetryConfig(subscribe ? "subscribe" : "unsubscribe", sources).has_value());
    ASSERT_TRUE(Eventually([&] {
      auto host = testutil::FindHost(agent_->context());
      if (host == nullptr) {
        return false;
      }
      // The host sees the source relative to itself.
      for (const auto& s : sources) {
        // Drops the leading slash, the kind and the slash after it, which is the kind's length
        // plus 2. The query and delivery options stay in the compared text, so sources have to
        // come from Source(); a text shorter than the prefix would make substr throw.
        if (host->CheckSubscriber(s.substr(std::string(kKind).size() + 2)) != subscribe) {
          return false;
        }
      }
      return true;
    }));
  }

  // The service requests of the method the dock received, in order.
  std::vector<dji::testing::Received> Requests(const std::string& method, const std::string& video_id = "") {
    // Counts run from the dock's start and are not reset, so callers compare with a total or with
    // a count they took before. An empty video_id matches requests for every slot, including
    // methods that carry no video id at all.
    std::vector<dji::testing::Received> out;
    for (const auto& r : dock_->AllReceived()) {
      if (r.Topic.ends_with("/services") && r.Json().value("method", "") == method &&
          (video_id.empty() || r.Json()["data"].value("video_id", "") == video_id)) {
        out.push_back(r);
      }
    }
    return out;
  }
  bool WaitForRequests(const std::string& method, std::size_t n, const std::string& video_id = "",
                       std::chrono::milliseconds within = kTestWait) {
    // True as soon as there are at least n requests. It cannot show that there are no more than n;
    // tests that need this compare Requests().size() after a log line proves the agent has handled
    // the trigger.
    return Eventually([&] { return Requests(method, video_id).size() >= n; }, within);
  }
  // The live status of one slot's stream.
  Status ReportStream(const std::string& video_id, int status, int error = 0) {
    // Status 0 reports the stream as off and 1 as running: a 0 against a wanted stream leads to a
    // start, a 1 against an unwanted one to a stop. A non-zero error makes the setting's watcher
    // skip the report.
    return dock_->PublishOsd(testutil::LiveStatusOsd(video_id, status, error));
  }

  // Moves the clock in steps of 100 ms until the line is logged (count
  // times), giving the agent's threads a moment after each step to arm
  // their next wait; the time moved, or nothing when it is not logged
  // within the limit.
  std::optional<std::chrono::milliseconds> AdvanceUntilLogged(ScopedManualClock& clock,
                                                              std::initializer_list<std::string_view> texts,
                                                              std::size_t count, std::chrono::milliseconds limit) {
    // Looks before it moves, so a line already logged gives 0 ms, and results are multiples of 100
    // ms. A 5 s wait shows up as 5000 ms at the earliest, plus 100 ms for each step on which the
    // agent's thread was late; callers leave some room above for that. Logged() counts from the
    // start of the agent, so count has to include earlier occurrences of the same line.
    for (std::chrono::milliseconds moved{0}; moved <= limit; moved += 100ms) {
      if (Eventually([&] { return agent_->Logged(texts) >= count; }, 20ms)) {
        return moved;
      }
      clock.Advance(100ms);
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the agent goes before the dock double and the
  // broker it talks to.
  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker_;
  std::unique_ptr<dji::testing::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
  testutil::Observers observers_;
  json components_;
  core::Mutex mu_;
  std::shared_ptr<cams::managerImp> cameras_ TARVO_GUARDED_BY(mu_);
};

// One call and the dock request expected from it. Only the members listed in data are compared, so
// a request may carry more than that without failing the case.
struct ServiceCase {
  std::string service;
  std::string payload;
  std::string method;  // empty: no dock call
  json data;           // the members the request must carry
};

TEST_F(DjiCameraSettingsEndToEnd, EveryServiceSendsItsRequestAndSucceeds) {
  ASSERT_NO_FATAL_FAILURE(Start(json::object()));
  // The order of the rows matters. Lock comes before drag, which expects "locked" true, and unlock
  // comes before lookAt, which expects it false. The rows also fix the translations: lens numbers
  // 2, 3 and 4 become "wide", "zoom" and "ir", [3, 2] is sent sorted as wide then zoom, a quality
  // goes out one lower (4 becomes 3), and member names match in any case ("Latitude", "yawspeed").
  const std::vector<ServiceCase> cases = {
      {"cameras/controls/grabAuthority", "", "payload_authority_grab", {{"payload_index", "53-0-0"}}},
      {"cameras/controls/mode/toPhoto", "", "camera_mode_switch", {{"camera_mode", 0}}},
      {"cameras/controls/mode/toVideo", "", "camera_mode_switch", {{"camera_mode", 1}}},
      {"cameras/controls/photo/lens/set", "[3, 2]", "photo_storage_set",
       {{"photo_storage_settings", {"wide", "zoom"}}}},
      {"cameras/controls/video/lens/set", "[4]", "video_storage_set", {{"video_storage_settings", {"ir"}}}},
      {"cameras/controls/zoom/color/set", "4.5", "camera_focal_length_set",
       {{"camera_type", "zoom"}, {"zoom_factor", 4.5}}},
      {"cameras/controls/zoom/color/set", "null", "camera_focal_length_set", {{"zoom_factor", 0}}},
      {"cameras/controls/zoom/color/reset", "", "camera_focal_length_set", {{"camera_type", "zoom"}, {"zoom_factor", 2}}},
      {"cameras/controls/zoom/thermal/set", "3", "camera_focal_length_set", {{"camera_type", "ir"}, {"zoom_factor", 3}}},
      {"cameras/controls/zoom/thermal/reset", "", "camera_focal_length_set", {{"camera_type", "ir"}, {"zoom_factor", 2}}},
      {"cameras/controls/orientation/lock", "", "", nullptr},
      {"cameras/controls/drag", R"({"pitchSpeed": 2, "yawspeed": -1})", "camera_screen_drag",
       {{"locked", true}, {"pitch_speed", 2}, {"yaw_speed", -1}}},
      {"cameras/controls/orientation/unlock", "{}", "", nullptr},
      {"cameras/controls/orientation/reset", "7", "gimbal_reset", {{"reset_mode", 7}}},
      {"cameras/controls/lookAt", R"({"Latitude": 1, "longitude": 2})", "camera_look_at",
       {{"locked", false}, {"latitude", 1}, {"longitude", 2}, {"height", 0}}},
      {"cameras/controls/aim", R"({"x": 0.5, "y": 0.25})", "camera_aim", {{"x", 0.5}, {"y", 0.25}}},
      {"cameras/controls/splitScreen/on", "", "camera_screen_split", {{"enable", true}}},
      {"cameras/controls/splitScreen/off", "", "camera_screen_split", {{"enable", false}}},
      {"cameras/controls/photo/shoot", "", "camera_photo_take", {{"payload_index", "53-0-0"}}},
      {"cameras/controls/video/start", "", "camera_recording_start", {{"payload_index", "53-0-0"}}},
      {"cameras/controls/video/stop", "", "camera_recording_stop", {{"payload_index", "53-0-0"}}},
      {"cameras/streams/payload/lens/set", "3", "live_lens_change", {{"video_id", kPayloadId}, {"video_type", "zoom"}}},
      {"cameras/streams/payload/quality/set", "4", "live_set_quality", {{"video_id", kPayloadId}, {"video_quality", 3}}},
      {"cameras/streams/fpv/lens/set", "3", "live_lens_change", {{"video_id", kFpvId}, {"video_type", "zoom"}}},
      {"cameras/streams/fpv/quality/set", "2", "live_set_quality", {{"video_id", kFpvId}, {"video_quality", 1}}},
      {"cameras/streams/dock/lens/set", "1", "live_lens_change", {{"video_id", kDockId}, {"video_type", "normal"}}},
      {"cameras/streams/dock/quality/set", "1", "live_set_quality", {{"video_id", kDockId}, {"video_quality", 0}}},
  };
  auto m = Cameras();
  for (const auto& c : cases) {
    // Several rows share a method, such as the two mode switches and the five zoom calls, so a
    // fixed count would be met by an earlier row. The count taken before the call makes sure the
    // request looked at below belongs to this row.
    const std::size_t before = c.method.empty() ? 0 : Requests(c.method).size();
    auto r = Call(c.service, c.payload);
    ASSERT_TRUE(r.has_value()) << c.service << ": " << r.error().what();
    ASSERT_FALSE(r->empty());
    // Progress messages may come before the result, so the outcome is the last response and not
    // the first.
    EXPECT_EQ(r->back().Status, types::CallableStatusSuccess) << c.service << ": " << r->back().Msg;
    if (c.method.empty()) {
      continue;
    }
    ASSERT_TRUE(WaitForRequests(c.method, before + 1)) << c.service;
    const json data = Requests(c.method).back().Json()["data"];
    for (const auto& [key, want] : c.data.items()) {
      EXPECT_EQ(data[key], want) << c.service << " " << key << " in " << data.dump();
    }
  }
  // The lens sets are desired values now; the stream lens is not.
  EXPECT_EQ(m->settings().photoLenses(), (std::vector<cams::Lens>{cams::Lens::kWide, cams::Lens::kZoom}));
  EXPECT_FALSE(m->settings().streamLensFpv().has_value());
  EXPECT_FALSE(m->IsGimbalLocked());
}

struct ParseCase {
  std::string service;
  std::string payload;
  std::string message;  // held by the failure's text
};

TEST_F(DjiCameraSettingsEndToEnd, RequestsThatDoNotDecodeAndDockFailuresReachTheCaller) {
  ASSERT_NO_FATAL_FAILURE(Start(json::object()));
  // An empty payload is refused for the zoom, while the text "null" is accepted in the test above
  // and sent as factor 0. Numbers in quotes, fractions where a whole number is needed, lens names
  // and an array in place of an object all fail to decode.
  const std::vector<ParseCase> cases = {
      {"cameras/controls/zoom/color/set", "", "failed to parse request; err: empty payload"},
      {"cameras/controls/zoom/color/set", "\"4\"", "failed to parse request; err: failed to unmarshal request: "},
      {"cameras/controls/photo/lens/set", "[2.5]", "failed to parse request; err: failed to unmarshal request: "},
      {"cameras/controls/photo/lens/set", "[\"wide\"]", "failed to parse request; err: failed to unmarshal request: "},
      {"cameras/controls/orientation/reset", "1.5", "failed to parse request; err: failed to unmarshal request: "},
      {"cameras/controls/lookAt", "[1]", "failed to parse request; err: failed to unmarshal request: "},
  };
  for (const auto& c : cases) {
    auto r = Call(c.service, c.payload);
    ASSERT_TRUE(r.has_value()) << c.service;
    EXPECT_EQ(r->back().Status, types::CallableStatusFailed) << c.service << " " << c.payload;
    // With position 0, rfind finds the text only at the very start, so this is a prefix check.
    // What follows "failed to unmarshal request: " is the decoder's own wording and is left open.
    EXPECT_EQ(r->back().Msg.rfind(c.message, 0), 0u) << c.payload << ": " << r->back().Msg;
  }
  // A payload that does not decode must not reach the dock. Counting here also shows that starting
  // the agent sends neither of these requests by itself.
  EXPECT_TRUE(Requests("photo_storage_set").empty());
  EXPECT_TRUE(Requests("gimbal_reset").empty());

  dock_->Script("camera_photo_take", {.Result = 1});
  auto failed = Call("cameras/controls/photo/shoot", "");
  ASSERT_TRUE(failed.has_value());
  // The whole text is compared, so it pins each layer's prefix: the service's "failed to take
  // photo", the call's "failed to call service" and the dock's error at the end.
  EXPECT_EQ(failed->back().Msg,
            "failed to take photo; err: failed to call service: service call failed: DJI returned an error: failed");
  // Lock and unlock touch only the agent's flag, whatever the dock does.
  dock_->Script("camera_screen_drag", {.NoReply = true});
  for (const char* s : {"cameras/controls/orientation/lock", "cameras/controls/orientation/unlock"}) {
    auto r = Call(s, "");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->back().Status, types::CallableStatusSuccess) << s;
  }
}

TEST_F(DjiCameraSettingsEndToEnd, ASlowReplySendsProgressWithOneThenTwoFullStops) {
  ASSERT_NO_FATAL_FAILURE(Start(json::object()));
  ScopedManualClock clock;
  // The test answers in place of the dock, 2.5 s after the request.
  dock_->Script("camera_photo_take", {.NoReply = true});
  auto call = agent_->StartCall(kKind, "cameras/controls/photo/shoot", "");
  ASSERT_TRUE(call.has_value()) << call.error().what();
  auto request = dock_->WaitFor("/services", [](const auto& r) { return r.Json().value("method", "") == "camera_photo_take"; });
  ASSERT_TRUE(request.has_value());
  std::vector<types::CallableResponse> responses;
  // Empties the queue into responses on each try. The vector grows over all calls, so n is the
  // total seen since the start and not the number of new messages.
  auto collect = [&](std::size_t n) {
    return Eventually([&] {
      while (auto r = call->queue->try_receive()) {
        responses.push_back(*r);
      }
      return responses.size() >= n;
    });
  };
  auto collect_for = [&](std::size_t n, std::chrono::milliseconds within) {
    return Eventually([&] {
      while (auto r = call->queue->try_receive()) {
        responses.push_back(*r);
      }
      return responses.size() >= n;
    }, within);
  };
  // Each message arms the next second once it has been sent: small steps,
  // each giving the sender a moment to send and arm again, keep the clock
  // from running ahead of it.
  for (int step = 1; step <= 25; ++step) {
    // 25 steps of 100 ms make 2.5 s: progress is due at 1 s and at 2 s, and a third would come
    // only at 3 s. One big step of 2.5 s could pass both moments before the sender had armed its
    // second wait, and a message would be lost.
    clock.Advance(100ms);
    (void)collect_for(responses.size() + 1, 20ms);
  }
  ASSERT_TRUE(collect(2));
  // The reply has to carry the tid and bid of the request, since that is how it is matched to the
  // waiting call. They are new for each request and so are copied from the one received.
  const json sent = request->Json();
  const json reply = {{"tid", sent["tid"]}, {"bid", sent["bid"]},           {"timestamp", 1},
                      {"gateway", "DOCK1"}, {"method", "camera_photo_take"}, {"data", {{"result", 0}}}};
  ASSERT_TRUE(dock_->PublishRaw("thing/product/DOCK1/services_reply", reply.dump()).has_value());
  ASSERT_TRUE(collect(3));
  call->end();
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].Status, types::CallableStatusProgress);
  EXPECT_EQ(responses[0].Msg, "take photo.");
  EXPECT_EQ(responses[1].Status, types::CallableStatusProgress);
  EXPECT_EQ(responses[1].Msg, "take photo..");
  EXPECT_EQ(responses[2].Status, types::CallableStatusSuccess);
}

// An aircraft report naming the lenses in use for photos on camera 53-0-0. Reports carry names
// where the services take numbers: "wide" is 2 and "zoom" is 3.
json PhotoLensReport(const std::vector<std::string>& lenses) {
  return {{"cameras", json::array({{{"payload_index", "53-0-0"}, {"photo_storage_settings", lenses}}})}};
}

TEST_F(DjiCameraSettingsEndToEnd, PhotoLensesArePushedAtOnceAndAgainAtMostEveryFiveSeconds) {
  ASSERT_NO_FATAL_FAILURE(Start(json::object()));
  ASSERT_TRUE(testutil::SubscribeTo(agent_->platform(), agent_->context(), {"cameras/controls/photo/lens"}));
  // The payload key comes with the first report.
  ASSERT_TRUE(testutil::RepeatUntilSeen([&] { (void)dock_->PublishAircraftOsd(PhotoLensReport({"zoom", "wide"})); },
                                        [&] {
                                          // The reported order is kept on the topic, so {"zoom",
                                          // "wide"} is received as [3, 2] and not sorted.
                                          const auto got =
                                              testutil::ReceivedOn(agent_->platform(), "cameras/controls/photo/lens");
                                          return !got.empty() && got.back() == json({3, 2});
                                        }));
  // Time stands still from here on, so both Sets below happen at the same moment and the back-off
  // can be counted in exact seconds.
  ScopedManualClock clock;
  auto set = Call("cameras/controls/photo/lens/set", "[2, 3]");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->back().Status, types::CallableStatusSuccess) << set->back().Msg;
  ASSERT_EQ(Requests("photo_storage_set").size(), 1u) << "a Set pushes even the reported value";
  // The same lenses in another order are no change.
  ASSERT_TRUE(dock_->PublishAircraftOsd(PhotoLensReport({"zoom", "wide"})).has_value());
  // Waiting for the skip to be logged proves the report was handled. Without it the count of
  // requests would be right simply because the agent had not got to the report yet.
  ASSERT_TRUE(agent_->WaitForLogged({"setting has not changed; skipping", "photoLenses"}));

  // This push goes out although the one before it was made at the same clock time: a Set does not
  // wait for the back-off, which holds only for pushes caused by a report.
  set = Call("cameras/controls/photo/lens/set", "[2]");
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(Requests("photo_storage_set").size(), 2u);
  EXPECT_EQ(Requests("photo_storage_set").back().Json()["data"]["photo_storage_settings"], json({"wide"}));
  for (int second = 1; second <= 4; ++second) {
    clock.Advance(1s);
    ASSERT_TRUE(dock_->PublishAircraftOsd(PhotoLensReport({"zoom", "wide"})).has_value());
    // Each differing report adds one more such line, so after the report at 3 s there must be
    // three. Waiting for the exact total keeps the reports from running ahead of the agent.
    ASSERT_TRUE(agent_->WaitForLogged({"pushed recently; backing off", "photoLenses"}, second)) << second;
  }
  EXPECT_EQ(Requests("photo_storage_set").size(), 2u);
  // The fifth second since [2] was pushed. At 4 s the report was still held off; at exactly 5 s it
  // leads to a new push, which starts the back-off again, as the fifth "backing off" line below
  // shows.
  clock.Advance(1s);
  ASSERT_TRUE(dock_->PublishAircraftOsd(PhotoLensReport({"zoom", "wide"})).has_value());
  ASSERT_TRUE(WaitForRequests("photo_storage_set", 3));
  EXPECT_EQ(Requests("photo_storage_set").back().Json()["data"]["photo_storage_settings"], json({"wide"}));
  ASSERT_TRUE(dock_->PublishAircraftOsd(PhotoLensReport({"zoom", "wide"})).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"pushed recently; backing off", "photoLenses"}, 5));
  EXPECT_EQ(Requests("photo_storage_set").size(), 3u);
}

TEST_F(DjiCameraSettingsEndToEnd, ADemandedStreamRunsUntilItsLastSubscriberLeaves) {
  auto media = dji::testing::MediaServer::Start({.App = "live"});
  ASSERT_TRUE(media.has_value()) << media.error().what();
  ASSERT_NO_FATAL_FAILURE(Start({{"streamEndpoint", (*media)->endpoint()}, {"streamNamespace", ""}}));
  // Attached after Start, which creates the dock double, and before the first demand, so that the
  // pusher sees the first start request. It has to live until the end of the test.
  auto pusher = dji::testing::StreamPusher::Attach(*dock_);
  const std::string first = Source("cameras/streams/demand?path=payload");
  // The extra query member makes this a different source for the host, while path still names the
  // same slot. That gives two subscribers to one stream.
  const std::string second = Source("cameras/streams/demand?path=payload&viewer=2");
  Subscribe({first});
  ASSERT_TRUE(WaitForRequests("live_start_push", 1, kPayloadId));
  const auto start = Requests("live_start_push", kPayloadId).front();
  // The address is compared with the one in the manager's configuration; the media server's record
  // below then shows that a stream really arrived under the slot's name.
  EXPECT_EQ(start.Json()["data"]["url"], Cameras()->config().StreamUrls.Payload);
  ASSERT_TRUE((*media)->WaitForPublishes(1)) << (*media)->Log();
  EXPECT_EQ((*media)->Publishes().front().Fields.at("name"), "payload");

  // A second viewer enables again; the dock's refusal counts as success.
  dock_->Script("live_start_push", {.Result = 513003});
  Subscribe({second});
  ASSERT_TRUE(WaitForRequests("live_start_push", 2, kPayloadId));
  ASSERT_TRUE(agent_->WaitForLogged({"stream started already", kPayloadId}));
  Subscribe({first}, false);
  ASSERT_TRUE(agent_->WaitForLogged({"subscribers left; do nothing", "payload"}));
  auto stops_after = [&] {
    std::size_t n = 0;
    for (const auto& r : Requests("live_stop_push", kPayloadId)) {
      // A slot without a demand is stopped once by the check 5 s after the listeners start, which
      // may come before the first demand here. Only stops received after the first start are the
      // answer to a subscriber leaving.
      n += r.Seq > start.Seq ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(stops_after(), 0u);
  Subscribe({second}, false);
  ASSERT_TRUE(Eventually([&] { return stops_after() == 1; }));
  // The double ends its push once it has answered the stop.
  EXPECT_TRUE(Eventually([&] { return pusher->Running() == 0u; })) << pusher->Running();
  EXPECT_TRUE(Requests("live_start_push", kFpvId).empty());
  EXPECT_TRUE(Requests("live_start_push", kDockId).empty());
}

TEST_F(DjiCameraSettingsEndToEnd, WithoutDemandsEachSlotIsStoppedOnceAndOtherPathsAreNoDemand) {
  ASSERT_NO_FATAL_FAILURE(Start(json::object()));
  // The path is compared with its case, so "Payload" names no slot, and neither does a demand
  // without a path. Both are real subscriptions to the topic and must still not start anything.
  Subscribe({Source("cameras/streams/demand?path=Payload"), Source("cameras/streams/demand")});
  // Three lines, one from the listener of each slot, since every slot looks at each change of
  // subscribers.
  ASSERT_TRUE(agent_->WaitForLogged({"not a demand; ignoring", "path=Payload"}, 3));
  // The first check comes 5 s after the listeners start.
  for (const char* id : {kPayloadId, kFpvId, kDockId}) {
    // This test runs on real time, so the limit of 15 s has to cover the 5 s before the check and
    // leave room for a slow machine.
    ASSERT_TRUE(WaitForRequests("live_stop_push", 1, id, 15s)) << id;
  }
  ASSERT_TRUE(agent_->WaitForLogged({"no existing demand; stopping stream"}, 3));
  EXPECT_TRUE(Requests("live_start_push").empty());
  for (const char* id : {kPayloadId, kFpvId, kDockId}) {
    EXPECT_EQ(Requests("live_stop_push", id).size(), 1u) << id;
  }
}

TEST_F(DjiCameraSettingsEndToEnd, AnOverriddenDockStreamIsHeldOffWithoutListeningToDemands) {
  ASSERT_NO_FATAL_FAILURE(Start({{"streamEnabledOverrides", {{"dock", false}}}}));
  ASSERT_TRUE(WaitForRequests("live_stop_push", 1, kDockId));
  // The push is stamped once the dock has answered.
  ASSERT_TRUE(agent_->WaitForLogged({"stream stopped", kDockId}));
  // Waits for a slot that does listen before counting the dock's lines; before any listener has
  // started, the zero below would say nothing.
  ASSERT_TRUE(agent_->WaitForLogged({"listening to stream demands", R"("demandPath":"payload")"}));
  EXPECT_EQ(agent_->Logged({"listening to stream demands", R"("demandPath":"dock")"}), 0u);
  // A dock demand changes nothing.
  Subscribe({Source("cameras/streams/demand?path=dock")});
  // The setting's watcher listens to the reports once its property has
  // started, which may come after the stop: a report it only skips (a
  // stream error, a new one each time) goes until it is taken, so that the
  // reports below are not lost.
  int error = 0;
  ASSERT_TRUE(Eventually([&] {
    (void)ReportStream(kDockId, 0, ++error);
    return agent_->WaitForLogged({"stream has error; skipping callback", "streamEnabledDock"}, 1, 300ms);
  }));
  ScopedManualClock clock;
  // Takes the stop pushed at the start out of the 5 s back-off, so the first report of a running
  // stream is answered at once.
  clock.Advance(5s);
  ASSERT_TRUE(ReportStream(kDockId, 1).has_value());
  ASSERT_TRUE(WaitForRequests("live_stop_push", 2, kDockId));
  ASSERT_TRUE(ReportStream(kDockId, 1).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"pushed recently; backing off", "streamEnabledDock"}));
  clock.Advance(4s);
  ASSERT_TRUE(ReportStream(kDockId, 1).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"pushed recently; backing off", "streamEnabledDock"}, 2));
  EXPECT_EQ(Requests("live_stop_push", kDockId).size(), 2u);
  // Together with the 4 s above this makes 5 s since the second stop, the first moment at which a
  // report may lead to another push.
  clock.Advance(1s);
  ASSERT_TRUE(ReportStream(kDockId, 1).has_value());
  ASSERT_TRUE(WaitForRequests("live_stop_push", 3, kDockId));
  EXPECT_TRUE(Requests("live_start_push", kDockId).empty());
}

json Capacity(bool payload_on) {
  // Made an array explicitly: with the payload off nothing is added, and a default json would be
  // sent as null where the report needs an empty camera list.
  json air = json::array();
  if (payload_on) {
    air.push_back({{"camera_index", "53-0-0"},
                   {"video_list", json::array({{{"video_index", "normal-0"}, {"switchable_video_types", {"normal"}}}})}});
  }
  return {{"live_capacity",
           {{"available_video_number", 3},
            {"device_list", json::array({{{"sn", "AIR1"}, {"camera_list", air}}})}}}};
}

TEST_F(DjiCameraSettingsEndToEnd, AWantedStreamWaitsForItsCameraThenStartsIfStillOff) {
  ASSERT_NO_FATAL_FAILURE(Start({{"streamEnabledOverrides", {{"payload", true}}}}));
  ASSERT_TRUE(WaitForRequests("live_start_push", 1, kPayloadId)) << "the override is pushed at start";
  // The push counts for the back-off from the dock's answer. Taking over the clock before that
  // would leave it open whether the 5 s below have passed.
  ASSERT_TRUE(agent_->WaitForLogged({"stream started", kPayloadId}));
  ASSERT_TRUE(dock_->PublishOsd(Capacity(false)).has_value());
  // The agent must know the camera is off before the stream report arrives, or the report would
  // not lead to the wait for the camera.
  ASSERT_TRUE(Eventually([&] { return !Cameras()->PayloadIsOn(); }));
  ScopedManualClock clock;
  clock.Advance(5s);

  // The camera stays off: after 5 s the report is dropped.
  ASSERT_TRUE(ReportStream(kPayloadId, 0).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"waiting for camera to turn on", "streamEnabledPayload"}));
  const auto gave_up =
      AdvanceUntilLogged(clock, {"camera is not turning on after all; abandoning callback", "streamEnabledPayload"}, 1, 7s);
  ASSERT_TRUE(gave_up.has_value());
  // The camera is waited for 5 s. The lower limit shows that the report is not dropped early, and
  // the upper one allows five late steps of the clock.
  EXPECT_GE(*gave_up, 5s);
  EXPECT_LE(*gave_up, 5500ms);

  // Two reports 0.5 s apart: the first wait gives way to the second.
  ASSERT_TRUE(ReportStream(kPayloadId, 0).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"waiting for camera to turn on", "streamEnabledPayload"}, 2));
  clock.Advance(500ms);
  ASSERT_TRUE(ReportStream(kPayloadId, 0).has_value());
  // Only one wait per slot goes on at a time. The first is given up 0.5 s in, and the count of
  // three below is the earlier abandoned wait plus these two.
  ASSERT_TRUE(agent_->WaitForLogged({"received new isEnabled update before camera was on; skipping callback"}));
  ASSERT_TRUE(agent_->WaitForLogged({"waiting for camera to turn on", "streamEnabledPayload"}, 3));
  // The camera turns on; 1 s later the stream is still off and is started.
  ASSERT_TRUE(dock_->PublishOsd(Capacity(true)).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"waiting for camera to be ready", "streamEnabledPayload"}));
  // The camera being on is not enough: the request may go out only after the further second of
  // getting ready, so the count is still that of the override's push.
  EXPECT_EQ(Requests("live_start_push", kPayloadId).size(), 1u);
  const auto ready = AdvanceUntilLogged(clock, {"camera is ready; executing callback now", "streamEnabledPayload"}, 1, 3s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_GE(*ready, 1s);
  EXPECT_LE(*ready, 1500ms);
  ASSERT_TRUE(WaitForRequests("live_start_push", 2, kPayloadId));

  // A stream with an error is left alone.
  clock.Advance(5s);
  ASSERT_TRUE(ReportStream(kPayloadId, 0, 513005).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"stream has error; skipping callback", "streamEnabledPayload"}));
  clock.Advance(2s);
  EXPECT_EQ(Requests("live_start_push", kPayloadId).size(), 2u);
}

TEST_F(DjiCameraSettingsEndToEnd, ADockThatNeverAnswersHoldsOnlyItsOwnSlot) {
  ASSERT_NO_FATAL_FAILURE(Start(json::object()));
  dock_->Script("live_start_push", {.NoReply = true});
  // The clock is held before the first demand, so the unanswered starts cannot run out while the
  // other steps are checked.
  ScopedManualClock clock;
  Subscribe({Source("cameras/streams/demand?path=payload")});
  ASSERT_TRUE(WaitForRequests("live_start_push", 1, kPayloadId));
  // Other topics' changes and the other slots' demands go on meanwhile.
  Subscribe({Source("cameras/devices/dock/isOn")});
  // Three lines mean that the payload's listener handled this change too, although its own start
  // is still waiting for the dock.
  ASSERT_TRUE(agent_->WaitForLogged({"not a demand; ignoring", "cameras/devices/dock/isOn"}, 3));
  Subscribe({Source("cameras/streams/demand?path=fpv")});
  ASSERT_TRUE(WaitForRequests("live_start_push", 1, kFpvId));
  // The stuck starts end at the router's limit.
  const auto ended = AdvanceUntilLogged(clock, {"failed to enable stream at demand time", "fpv"}, 1, 32s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_GE(*ended, 29s);
  ASSERT_TRUE(agent_->WaitForLogged({"failed to enable stream at demand time", "payload"}));
}

TEST_F(DjiCameraSettingsEndToEnd, StoppingTheHostRemovesTheDemandTopicAndGivesBackItsThreads) {
  ASSERT_NO_FATAL_FAILURE(Start(json::object()));
  // Holding the pointer keeps the host alive past its removal from the agent, so its source
  // definitions can still be asked for after the stop.
  auto host = testutil::FindHost(agent_->context());
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(Eventually([&] { return host->GetSourceDefinition("cameras/streams/demand") != nullptr; }));
  components_[0]["enabled"] = false;
  ASSERT_TRUE(agent_->PushSettings(components_, "2").has_value());
  ASSERT_TRUE(agent_->WaitForGone("dji:dji"));
  EXPECT_TRUE(agent_->WaitForLogged({"stop listening to stream demands"}, 3));
  EXPECT_TRUE(Eventually([&] { return host->GetSourceDefinition("cameras/streams/demand") == nullptr; }));
  host.reset();

  // A run with a demand, a watched stream and a service call gives back its
  // threads and descriptors.
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  components_[0]["enabled"] = true;
  ASSERT_TRUE(agent_->PushSettings(components_, "3").has_value());
  ASSERT_TRUE(agent_->WaitForState("dji:dji", "running"));
  // The state may be "running" before the service is defined, so the call is repeated until it
  // gets through. Only the call itself is checked here and not its outcome.
  ASSERT_TRUE(Eventually([&] { return Call("cameras/controls/photo/shoot", "").has_value(); }));
  Subscribe({Source("cameras/streams/demand?path=dock")});
  ASSERT_TRUE(WaitForRequests("live_start_push", 1, kDockId));
  // The setting's watcher listens to the reports once its property has
  // started, which may come after the push: the report goes until it is
  // taken.
  ASSERT_TRUE(Eventually([&] {
    (void)ReportStream(kDockId, 0);
    return agent_->WaitForLogged({"waiting for camera to turn on", "streamEnabledDock"}, 1, 300ms);
  }));
  // The stop comes while the dock slot is still waiting for its camera to turn on. That wait has
  // to end with the host, or its thread would show up in the comparison below.
  components_[0]["enabled"] = false;
  ASSERT_TRUE(agent_->PushSettings(components_, "4").has_value());
  ASSERT_TRUE(agent_->WaitForGone("dji:dji"));
  // Log lines are counted over both runs: three listeners ended at the first stop and three more
  // at this one.
  EXPECT_TRUE(agent_->WaitForLogged({"stop listening to stream demands"}, 6));
  // The agent, the broker and the doubles are still running, so the numbers are compared with the
  // baseline and not with zero, with a small allowance for threads and descriptors that come and
  // go.
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 4, .fds = 2}));
}

}  // namespace
}  // namespace tarvo::dji_e2e::djiset_e2e
