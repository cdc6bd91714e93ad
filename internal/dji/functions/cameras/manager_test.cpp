// The camera manager on a real router over a socket without a broker: the
// devices and their fallbacks, the device telemetry, every control's
// request, the stream calls and the dock's refusals.
#include "internal/dji/functions/cameras/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/dji/functions/cameras/manager_imp.h"
#include "internal/dji/shared/socket_rig_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::dji::cameras {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;

// Puts a real manager on a socket that the test reads and answers itself. A control called by a
// test blocks until its reply, so Answered plays the dock on a second thread, while state arrives
// through Dock messages and telemetry is read back from the component's record. A test that needs
// reported values must first run StartState or Start; without them the devices show their
// fallbacks. Background work runs in tasks, which must stop before the manager and socket go away.
struct Fixture : testing::SocketRig {
  explicit Fixture(const std::string& model = "0-67-1", Config cfg = Must()) {
    // The hint makes the model known without any message from the dock. An empty string leaves it
    // unknown.
    sys = system::New({.AircraftModelHint = system::AircraftModel(model)}, cmpt, router);
    // The cast is needed because the tests call methods such as payloadStreamId that the Manager
    // interface does not have.
    manager = std::dynamic_pointer_cast<managerImp>(New(cfg, cmpt, router, sys));
  }
  // Ends the running tasks while the members and the rig's socket they use still exist.
  ~Fixture() { tasks.stop(); }
  // The password "p" matters to the stream test, which searches the log for "pass=p" to see that
  // it is masked.
  static Config Must() {
    testing::FakeComponent c;
    return *Configure(c, {{"cameras", {{"streamEndpoint", "rtmps://media.example:1937/live"}}}}, "u", "p");
  }
  void StartState() {
    // The lambda holds its own shared_ptr, so the manager lives at least as long as the task.
    tasks.spawn([m = manager](const Context& c) { m->StartPropertiesInternal(c); });
    // The state starts on another task, so a message sent right away could come before its topics
    // exist. The definition of this topic is taken as the sign that it is ready.
    ASSERT_TRUE(Eventually([&] { return Defined("cameras/controls/liveView/bottom"); }));
  }
  // Runs the call while the dock answers its service with the result;
  // gives the call's outcome and the request the dock saw.
  std::pair<Status, json> Answered(const std::function<Status()>& call, int result = 0) {
    json seen;
    // The dock needs its own thread because the call below does not return before it has a reply.
    // Calls expected to fail before sending are made without this helper, since there would be no
    // request to wait for.
    std::jthread dock([&] {
      auto p = socket.NextPublished();
      // Without a request, seen stays null and no reply is delivered.
      if (!p) {
        return;
      }
      seen = p->second;
      // The reply copies tid, bid and method from the request, which ties it to the waiting call.
      // Only the result code is the test's choice.
      socket.Deliver("thing/product/D/services_reply", {{"tid", p->second["tid"]},
                                                        {"bid", p->second["bid"]},
                                                        {"gateway", "D"},
                                                        {"method", p->second["method"]},
                                                        {"data", {{"result", result}}}});
    });
    Status s = call();
    // The join must come before seen is moved out, as the dock thread writes it.
    dock.join();
    return {std::move(s), std::move(seen)};
  }

  std::shared_ptr<system::Manager> sys;
  std::shared_ptr<managerImp> manager;
  // Declared last and so destroyed first, before the manager its tasks use.
  TaskGroup tasks{Context::Background()};
};

TEST(CameraDevices, TheFallbacksFollowTheAircraftModel) {
  struct Case {
    std::string model;
    std::string payload, fpv;
    std::vector<Lens> lenses;
  };
  // Models ending in -0 have wide and zoom, those ending in -1 also infrared. The last two rows
  // are an absent model and one that is not in the table, and both must give empty values, not
  // those of some default aircraft.
  const std::vector<Case> cases = {
      {"0-67-0", "52-0-0", "39-0-7", {Lens::kWide, Lens::kZoom}},
      {"0-67-1", "53-0-0", "39-0-7", {Lens::kWide, Lens::kZoom, Lens::kIr}},
      {"0-91-0", "80-0-0", "176-0-0", {Lens::kWide, Lens::kZoom}},
      {"0-91-1", "81-0-0", "176-0-0", {Lens::kWide, Lens::kZoom, Lens::kIr}},
      {"0-100-0", "98-0-0", "176-0-0", {Lens::kWide, Lens::kZoom}},
      {"0-100-1", "99-0-0", "176-0-0", {Lens::kWide, Lens::kZoom, Lens::kIr}},
      {"", "", "", {}},
      {"1-2-3", "", "", {}},
  };
  for (const auto& c : cases) {
    // Each row needs a new fixture, as the model is given at construction. The state is never
    // started, so all values below are fallbacks.
    Fixture f(c.model);
    auto& m = *f.manager;
    EXPECT_EQ(m.PayloadCameraIndex(), c.payload) << c.model;
    EXPECT_EQ(m.FpvCameraIndex(), c.fpv) << c.model;
    // The dock's camera does not depend on the aircraft, so one value holds for all rows, even
    // those with no model.
    EXPECT_EQ(m.DockCameraIndex(), "165-0-7") << c.model;
    EXPECT_EQ(m.PayloadLensAvailable(), c.lenses) << c.model;
    EXPECT_TRUE(m.FpvLensAvailable().empty()) << c.model;
    EXPECT_TRUE(m.DockLensAvailable().empty()) << c.model;
    EXPECT_EQ(m.PayloadVideoIndex(), "normal-0") << c.model;
    EXPECT_EQ(m.PayloadParentSn(), "A") << c.model;
    EXPECT_EQ(m.FpvParentSn(), "A") << c.model;
    EXPECT_EQ(m.DockParentSn(), "D") << c.model;
  }
}

TEST(CameraDevices, ReportedValuesWinAndAReportedLensListIsKeptEvenEmpty) {
  // This model alone would give the payload index 52-0-0, so the 99-0-0 below can come only from
  // the report.
  Fixture f("0-67-0");
  f.StartState();
  // Only the FPV camera gets this list. The payload camera is reported with no videos, so its
  // video index still has to fall back.
  const json videos = json::array({{{"video_index", "normal-1"}, {"switchable_video_types", {"normal"}}}});
  f.Dock({{"live_capacity",
           {{"device_list",
             json::array({{{"sn", "AIR9"},
                           {"camera_list", json::array({{{"camera_index", "99-0-0"}, {"video_list", json::array()}},
                                                        {{"camera_index", "39-0-7"}, {"video_list", videos}}})}}})}}}});
  // The message is handled on another thread; the FPV camera turning on shows that the report has
  // been taken in.
  ASSERT_TRUE(Eventually([&] { return f.manager->FpvIsOn(); }));
  auto& m = *f.manager;
  EXPECT_EQ(m.PayloadCameraIndex(), "99-0-0");
  EXPECT_EQ(m.PayloadLensAvailable(), (std::vector<Lens>{Lens::kWide, Lens::kZoom})) << "the model's, not the index's";
  EXPECT_EQ(m.PayloadParentSn(), "AIR9");
  EXPECT_EQ(m.FpvVideoIndex(), "normal-1");
  // The reported type "normal" adds no entry to the lens list.
  EXPECT_TRUE(m.FpvLensAvailable().empty());
  // Mixes both sources: the serial number and camera index are reported, the video index is the
  // fallback.
  EXPECT_EQ(m.payloadStreamId(), "AIR9/99-0-0/normal-0");
  EXPECT_EQ(m.fpvStreamId(), "AIR9/39-0-7/normal-1");
  // The report names only the aircraft's device, so the dock's id is made of fallbacks throughout.
  EXPECT_EQ(m.dockStreamId(), "D/165-0-7/normal-0");
}

TEST(CameraTelemetry, TheDevicesGoOutEverySecondAndTheLockAtOnce) {
  // Installed before the fixture so that the tickers started later run on it and time moves only
  // by Advance.
  ScopedManualClock clock;
  Fixture f("0-67-1");
  f.tasks.spawn([m = f.manager](const Context& c) { (void)m->Start(c); });
  ASSERT_TRUE(Eventually([&] { return f.Defined("cameras/devices/payload/lensAvailable/desc"); }));
  ASSERT_TRUE(Eventually([&] { return f.Defined("cameras/controls/liveView/bottom"); }));
  f.manager->LockGimbal();
  EXPECT_TRUE(f.manager->IsGimbalLocked());
  // Time has not moved yet, so this one value comes from LockGimbal itself and not from the
  // periodic send.
  EXPECT_EQ(f.On("cameras/controls/orientation/isLocked"), (std::vector<std::string>{"true"}));
  EXPECT_TRUE(f.On("cameras/devices/payload/cameraIndex").empty()) << "nothing before the first second";
  // The name is cut to 15 characters because Linux keeps no more of a thread's name.
  EXPECT_EQ(tarvo::testing::ThreadsNamed([](std::string_view n) { return n.starts_with("camera-telemetr"); }), 0u)
      << "no thread waits for the next second";

  // The publication's ticker is armed before the topics are defined.
  clock.Advance(1s);
  // This topic is awaited as the last of the round, so the others can be checked below without
  // waiting.
  ASSERT_TRUE(Eventually([&] { return !f.On("cameras/devices/payload/lensAvailable/desc").empty(); }));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"cameras/devices/dock/parentSn", R"("D")"},          {"cameras/devices/dock/cameraIndex", R"("165-0-7")"},
      {"cameras/devices/dock/videoIndex", R"("normal-0")"}, {"cameras/devices/dock/lensAvailable", "[]"},
      {"cameras/devices/dock/lensAvailable/desc", "[]"},    {"cameras/devices/fpv/parentSn", R"("A")"},
      {"cameras/devices/fpv/cameraIndex", R"("39-0-7")"},   {"cameras/devices/fpv/videoIndex", R"("normal-0")"},
      {"cameras/devices/fpv/lensAvailable", "[]"},          {"cameras/devices/fpv/lensAvailable/desc", "[]"},
      {"cameras/devices/payload/parentSn", R"("A")"},       {"cameras/devices/payload/cameraIndex", R"("53-0-0")"},
      {"cameras/devices/payload/videoIndex", R"("normal-0")"},
      {"cameras/devices/payload/lensAvailable", "[2,3,4]"},
      {"cameras/devices/payload/lensAvailable/desc", R"(["wide","zoom","ir"])"},
  };
  for (const auto& [topic, value] : want) {
    // Comparing the whole list also fails if a topic was sent twice in one second.
    EXPECT_EQ(f.On(topic), std::vector<std::string>{value}) << topic;
  }
  // The second "true" is the periodic send repeating the lock, which has not changed.
  EXPECT_EQ(f.On("cameras/controls/orientation/isLocked"), (std::vector<std::string>{"true", "true"}));
  f.manager->UnlockGimbal();
  // A tick while that send's task still runs would be skipped.
  ASSERT_TRUE(Eventually([] {
    return tarvo::testing::ThreadsNamed([](std::string_view n) { return n.starts_with("camera-telemetr"); }) == 0;
  }));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return f.On("cameras/devices/payload/lensAvailable/desc").size() == 2; }));
  // Two values for each state: one at the change, one from the tick after it.
  EXPECT_EQ(f.On("cameras/controls/orientation/isLocked"), (std::vector<std::string>{"true", "true", "false", "false"}));

  f.tasks.stop();
  EXPECT_FALSE(f.Defined("cameras/devices/dock/parentSn") &&
               f.cmpt->AllEvents().back().rfind("define", 0) == 0)
      << "the topics are removed at the end";
}

TEST(CameraControls, EachControlSendsItsRequest) {
  Fixture f("0-91-1");
  // The running state is needed further down, where a live_status message has to reach
  // PayloadStreamLens.
  f.StartState();
  const Context ctx = Context::Background();
  auto& m = *f.manager;
  struct Case {
    const char* method;
    std::function<Status()> call;
    // Compared as a whole, so a missing or an extra key fails. Numbers compare by value, so 2 and
    // 2.0 would be equal.
    json data;
  };
  // No camera is reported, so the index 81-0-0 is the fallback of model 0-91-1. No stream is
  // reported either, which is why the aim's camera type is "unknown" here.
  const std::vector<Case> cases = {
      {"payload_authority_grab", [&] { return m.GrabPayloadAuthority(ctx); }, {{"payload_index", "81-0-0"}}},
      {"camera_photo_take", [&] { return m.TakePhoto(ctx); }, {{"payload_index", "81-0-0"}}},
      {"camera_recording_start", [&] { return m.StartRecording(ctx); }, {{"payload_index", "81-0-0"}}},
      {"camera_recording_stop", [&] { return m.StopRecording(ctx); }, {{"payload_index", "81-0-0"}}},
      {"camera_mode_switch", [&] { return m.SwitchToVideoMode(ctx); }, {{"payload_index", "81-0-0"}, {"camera_mode", 1}}},
      {"camera_mode_switch", [&] { return m.SwitchToPhotoMode(ctx); }, {{"payload_index", "81-0-0"}, {"camera_mode", 0}}},
      {"camera_screen_drag", [&] { return m.Drag(ctx, {.PitchSpeed = 1.5, .YawSpeed = -2}); },
       {{"payload_index", "81-0-0"}, {"locked", false}, {"pitch_speed", 1.5}, {"yaw_speed", -2.0}}},
      {"camera_aim", [&] { return m.Aim(ctx, {.X = 0.5, .Y = 0.25}); },
       {{"payload_index", "81-0-0"}, {"camera_type", "unknown"}, {"locked", false}, {"x", 0.5}, {"y", 0.25}}},
      {"camera_focal_length_set", [&] { return m.SetZoomColor(ctx, 7); },
       {{"payload_index", "81-0-0"}, {"camera_type", "zoom"}, {"zoom_factor", 7.0}}},
      {"camera_focal_length_set", [&] { return m.ResetZoomColor(ctx); },
       {{"payload_index", "81-0-0"}, {"camera_type", "zoom"}, {"zoom_factor", 2.0}}},
      {"camera_focal_length_set", [&] { return m.ResetZoomThermal(ctx); },
       {{"payload_index", "81-0-0"}, {"camera_type", "ir"}, {"zoom_factor", 2.0}}},
      {"gimbal_reset", [&] { return m.ResetGimbal(ctx, {.Mode = 9}); }, {{"payload_index", "81-0-0"}, {"reset_mode", 9}}},
      {"camera_look_at", [&] { return m.LookAt(ctx, {.Latitude = 22.5, .Longitude = 113.9, .Altitude = 120}); },
       {{"payload_index", "81-0-0"}, {"locked", false}, {"latitude", 22.5}, {"longitude", 113.9}, {"height", 120.0}}},
      {"camera_screen_split", [&] { return m.EnableScreenSplit(ctx); }, {{"payload_index", "81-0-0"}, {"enable", true}}},
      {"camera_screen_split", [&] { return m.DisableScreenSplit(ctx); },
       {{"payload_index", "81-0-0"}, {"enable", false}}},
      {"photo_storage_set", [&] { return m.setPhotoLensesInternal(ctx, {Lens::kWide, Lens::kIr}); },
       {{"payload_index", "81-0-0"}, {"photo_storage_settings", {"vision", "ir"}}}},
      {"video_storage_set", [&] { return m.setVideoLensesInternal(ctx, {}); },
       {{"payload_index", "81-0-0"}, {"video_storage_settings", json::array()}}},
  };
  for (const auto& c : cases) {
    auto [s, seen] = f.Answered(c.call);
    EXPECT_TRUE(s.has_value()) << c.method << ": " << s.error().what();
    EXPECT_EQ(seen.value("method", ""), c.method);
    EXPECT_EQ(seen["data"], c.data) << c.method;
  }

  // The keys go out in the request's own order.
  std::string text;
  // The raw text is needed because nlohmann::json sorts the keys of a parsed object, which would
  // hide the order they were sent in.
  std::jthread dock([&] {
    auto p = f.socket.NextPublishedText();
    text = p ? p->second : "";
    const json j = json::parse(text, nullptr, false);
    f.socket.Deliver("thing/product/D/services_reply",
                     {{"tid", j["tid"]}, {"bid", j["bid"]}, {"gateway", "D"}, {"method", j["method"]},
                      {"data", {{"result", 0}}}});
  });
  // Locked first, so that the request must carry "locked":true; the table above covered false. The
  // lock stays on for the aim at the end of the test.
  m.LockGimbal();
  ASSERT_TRUE(m.LookAt(ctx, {.Latitude = 1, .Longitude = 2, .Altitude = 3}).has_value());
  // Text is written by the dock thread and may be read only after this join.
  dock.join();
  EXPECT_NE(text.find(R"({"payload_index":"81-0-0","locked":true,"latitude":1.0,"longitude":2.0,"height":3.0})"),
            std::string::npos)
      << text;

  // The lens of the payload's stream is the aim's camera type.
  f.Dock({{"live_status", json::array({{{"video_id", "A/81-0-0/normal-0"}, {"status", 1}, {"error_status", 0},
                                         {"video_quality", 1}, {"video_type", "normal"}}})}});
  // The video type "normal" stands for kCurrent. The wait is needed because the report is handled
  // on another thread.
  ASSERT_TRUE(Eventually([&] { return m.PayloadStreamLens() == Lens::kCurrent; }));
  auto [aimed, seen] = f.Answered([&] { return m.Aim(ctx, {}); });
  EXPECT_EQ(seen["data"]["camera_type"], "normal");
  EXPECT_EQ(seen["data"]["locked"], true);
}

TEST(CameraControls, FailuresCarryTheOperationsText) {
  Fixture f("");
  const Context ctx = Context::Background();
  auto& m = *f.manager;
  // The result 1 makes the dock refuse. Each layer puts its own text in front, so the message
  // reads from the operation inward to the dock's reason.
  auto [photo, seen] = f.Answered([&] { return m.TakePhoto(ctx); }, 1);
  ASSERT_FALSE(photo.has_value());
  EXPECT_EQ(photo.error().what(), "failed to call service: service call failed: DJI returned an error: failed");
  EXPECT_EQ(seen["data"], json({{"payload_index", ""}})) << "no index known: sent empty";

  // The log line before the call must appear and the one for success must not, so a refused change
  // cannot look done in the log.
  auto [storage, _] = f.Answered([&] { return m.setPhotoLensesInternal(ctx, {Lens::kWide}); }, 1);
  EXPECT_EQ(storage.error().what().rfind("failed to call photo storage set service: ", 0), 0u);
  EXPECT_EQ(f.cmpt->Logged("setting photo storage ..."), 1u);
  EXPECT_EQ(f.cmpt->Logged(R"("msg":"photo storage set")"), 0u);

  // JSON has no NaN, so the request cannot be built. The call is made directly, as there is no
  // request for a dock thread to answer.
  auto nan = m.SetZoomThermal(ctx, std::nan(""));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().what().rfind("failed to marshal zoom service data: ", 0), 0u) << nan.error().what();
  EXPECT_EQ(f.socket.Pending(), 0u) << "nothing is sent";

  // Installed only now, after the answered calls, because the rest of the test is about time
  // running out.
  ScopedManualClock clock;
  std::atomic<bool> returned{false};
  Status zoomed = Ok();
  // The call blocks until its time-out, so it needs a thread of its own while the test moves the
  // clock.
  std::thread caller([&] {
    zoomed = m.SetZoomColor(ctx, 3);
    returned = true;
  });
  // Takes the request and leaves it unanswered, which also shows that the call got as far as
  // sending before time moves.
  ASSERT_TRUE(f.socket.NextPublished().has_value());
  // Steps one second at a time until the call returns, so the test does not depend on the
  // time-out's length or on when the wait began.
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(1s);
    return returned.load();
  }));
  caller.join();
  ASSERT_FALSE(zoomed.has_value());
  EXPECT_EQ(zoomed.error().what(), "failed to call zoom service: service timed out while awaiting reply from dock");
}

TEST(CameraStreams, TheFourCallsAndTheDocksRefusals) {
  Fixture f("0-67-1");
  const Context ctx = Context::Background();
  auto& m = *f.manager;
  const std::string url = m.config().StreamUrls.Payload;
  // An unknown quality is allowed for a start and goes out as video_quality 1.
  auto [started, start] = f.Answered([&] { return m.startStream(ctx, m.payloadStreamId(), StreamQuality::kUnknown, url); });
  ASSERT_TRUE(started.has_value()) << started.error().what();
  EXPECT_EQ(start["method"], "live_start_push");
  EXPECT_EQ(start["data"], json({{"url_type", 1}, {"url", url}, {"video_id", "A/53-0-0/normal-0"}, {"video_quality", 1}}));
  EXPECT_EQ(f.cmpt->Logged("stream started"), 1u);
  EXPECT_EQ(f.cmpt->Logged("pass=p"), 0u) << "the logged URL is masked";

  struct Refusal {
    int result;
    // A sentinel is recognised by its address, so the checks below compare pointers and not texts.
    const ErrorKind* sentinel;
  };
  // Each code is tried on a start and on a stop, since both must give the same sentinel for it. A
  // stop answered with 513003, for example, still reports that the stream was already started.
  for (const Refusal& r : {Refusal{513003, &ErrStreamAlreadyStarted}, Refusal{513011, &ErrStreamAlreadyStopped},
                           Refusal{513001, &ErrStreamAircraftIsNotAvailable}}) {
    auto [again, _] = f.Answered([&] { return m.startStream(ctx, "id", StreamQuality::kHigh, url); }, r.result);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), r.sentinel) << again.error().what();
    auto [stop, seen] = f.Answered([&] { return m.stopStream(ctx, "id"); }, r.result);
    EXPECT_EQ(stop.error().kind(), r.sentinel) << stop.error().what();
    EXPECT_EQ(seen["data"], json({{"video_id", "id"}}));
  }
  // A code outside the three above keeps the general text and gets no sentinel.
  auto [other, _o] = f.Answered([&] { return m.stopStream(ctx, "id"); }, 1);
  EXPECT_EQ(other.error().what(), "failed to call stream service: service call failed: DJI returned an error: failed");

  // The same 513003 is not translated for a quality change, which keeps its own error text.
  auto [quality, q] = f.Answered([&] { return m.SetStreamQualityFpv(ctx, StreamQuality::kUltraHigh); }, 513003);
  EXPECT_EQ(q["data"], json({{"video_id", "A/39-0-7/normal-0"}, {"video_quality", 4}}));
  EXPECT_EQ(quality.error().what().rfind("failed to call set stream quality service: ", 0), 0u);
  // Called without a dock because the conversion fails before sending; the empty socket at the end
  // confirms it.
  auto none = m.SetStreamQualityDock(ctx, StreamQuality::kUnknown);
  EXPECT_EQ(none.error().what(), "failed to convert stream quality enum to int: enum value out of bound");
  auto [lens, l] = f.Answered([&] { return m.setStreamLensDockInternal(ctx, Lens::kCurrent); });
  EXPECT_TRUE(lens.has_value());
  EXPECT_EQ(l["data"], json({{"video_id", "D/165-0-7/normal-0"}, {"video_type", "normal"}}));
  EXPECT_EQ(f.socket.Pending(), 0u);
}

TEST(CameraStreams, WithoutAStreamEndpointEveryStartIsRefused) {
  testing::FakeComponent c;
  // Credentials are given but no endpoint, so it is the missing endpoint alone that has to refuse
  // the start.
  const Config cfg = *Configure(c, json::object(), "agent-user", "s3cret");
  Fixture f("0-67-1", cfg);
  auto s = f.manager->startStream(Context::Background(), "id", StreamQuality::kAuto, cfg.StreamUrls.Payload);
  ASSERT_FALSE(s.has_value());
  // The kind lets callers single out this case, and the exact text checked next shows that nothing
  // is wrapped around it.
  EXPECT_TRUE(s.error().is(ErrNoStreamEndpoint)) << s.error().what();
  EXPECT_EQ(s.error().what(), "no stream endpoint configured");
  EXPECT_EQ(f.socket.Pending(), 0u);
}

TEST(CameraStreams, AnUnknownProtocolFailsEveryStart) {
  testing::FakeComponent c;
  // The configuration is accepted with the upper-case name, so the mistake shows only when a
  // stream is started, even with a complete URL.
  Fixture f("0-67-1", *Configure(c, {{"cameras", {{"streamProtocol", "RTMP"}}}}, "", ""));
  auto s = f.manager->startStream(Context::Background(), "id", StreamQuality::kAuto, "rtmp://h/x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what(), "failed to get stream protocol code: unknown stream protocol");
  EXPECT_EQ(f.socket.Pending(), 0u);
}

}  // namespace
}  // namespace tarvo::dji::cameras

namespace tarvo::dji::cameras {
namespace {

TEST(CameraManager, StartDefinesTheServicesAndTheDemandTopicAndRemovesThemWhenItEnds) {
  Fixture f;
  f.tasks.spawn([m = f.manager](const Context& c) { (void)m->Start(c); });
  // The demand topic is awaited as the sign that the services are already defined.
  ASSERT_TRUE(Eventually([&] { return f.Defined("cameras/streams/demand"); }));
  f.tasks.stop();
  std::vector<std::string> defined;
  std::vector<std::string> removed;
  bool demand_removed = false;
  for (const auto& e : f.cmpt->AllEvents()) {
    // The thermal services are the camera state's own.
    if (e.find("cameras/controls/thermal/") != std::string::npos) {
      continue;
    }
    if (e.starts_with("define service ")) {
      // Both prefixes, "define service " and "remove service ", are 15 characters long, so the
      // same offset leaves the bare name in either branch.
      defined.push_back(e.substr(15));
    } else if (e.starts_with("remove service ")) {
      removed.push_back(e.substr(15));
    }
    demand_removed = demand_removed || e == "remove cameras/streams/demand";
  }
  // An assertion that ends the test, as the lines below index into the list. The count must be
  // changed along with any service added or removed.
  ASSERT_EQ(defined.size(), 26u);
  EXPECT_EQ(defined.front(), "cameras/controls/grabAuthority");
  EXPECT_EQ(defined[9], "cameras/controls/orientation/lock");
  EXPECT_EQ(defined.back(), "cameras/streams/dock/quality/set");
  // Removal must mirror definition exactly, so a service left behind, removed twice or removed out
  // of order fails here.
  EXPECT_EQ(removed, std::vector<std::string>(defined.rbegin(), defined.rend()));
  EXPECT_TRUE(f.cmpt->ServiceNames().empty());
  EXPECT_TRUE(demand_removed);
}

}  // namespace
}  // namespace tarvo::dji::cameras

namespace tarvo::dji::cameras {
namespace {

TEST(CameraStreamDemands, TheAircraftModelWaitEndsAtItsTimeOutOrWithItsContext) {
  Fixture f("");
  ScopedManualClock clock;
  std::atomic<bool> returned{false};
  // Starts as a failure, so the check for success passes only if the wait really ran and stored
  // its result.
  Status waited = Fail("not run");
  std::thread waiter([&] {
    waited = waitUntilAircraftModelInfo(Context::Background(), logging::Nop(), f.sys.get(), 5s);
    returned = true;
  });
  // One second short of the limit, so the wait must still be running.
  clock.Advance(4s);
  EXPECT_FALSE(returned.load());
  // The waiter may have begun after the clock had already moved, which puts its end later than
  // five seconds on this clock. Stepping until it returns covers both orders.
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(1s);
    return returned.load();
  }));
  waiter.join();
  EXPECT_TRUE(waited.has_value()) << "a time-out is no error";

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The clock stands still from here on, so only the cancel can end this wait. It may come before
  // or after the wait begins, and the error is the same.
  std::thread ending([&] {
    waited = waitUntilAircraftModelInfo(ctx, logging::Nop(), f.sys.get(), 5s);
  });
  cancel();
  ending.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().what(), "context done before receiving aircraft model info: context canceled");

  // A known model needs no wait, and no system manager is an error.
  Fixture known("0-67-1");
  // Runs on the test's own thread with nobody moving the clock, so it would hang if a known model
  // still led to a wait.
  EXPECT_TRUE(waitUntilAircraftModelInfo(Context::Background(), logging::Nop(), known.sys.get(), 5s).has_value());
  EXPECT_FALSE(waitUntilAircraftModelInfo(Context::Background(), logging::Nop(), nullptr, 5s).has_value());
}

}  // namespace
}  // namespace tarvo::dji::cameras
