// The 29 camera properties on a real router over a socket without a broker:
// every topic of a full aircraft report, the payload key, the silent and the
// logged failures, the dock's live records with their merges and echo, the
// thermal setters and the subscriptions.
#include "internal/dji/functions/cameras/properties/properties.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/dji/shared/socket_rig_test_util.h"

namespace tarvo::dji::cameras::properties {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;
namespace tt = tarvo::types;

// An aircraft report of the payload camera "53-0-0" and its camera list.
json AircraftReport() {
  // Integers such as "ir_zoom_factor" 2 and "bottom" 1 stand beside fractions to show that both
  // are read as doubles and published as "2.0" and "1.0". The lens "x" is in no list, so it has to
  // come out as kUnknown without failing the two lenses before it.
  return json::parse(R"({
    "cameras": [{"payload_index": "53-0-0", "camera_mode": 1, "zoom_factor": 5.5, "ir_zoom_factor": 2,
                 "screen_split_enable": true, "photo_state": 0, "remain_photo_num": 1200,
                 "photo_storage_settings": ["current", "vision"], "video_storage_settings": ["zoom", "ir", "x"],
                 "recording_state": 1, "record_time": 42, "remain_record_duration": 3600,
                 "liveview_world_region": {"left": 0.25, "top": 0.5, "right": 0.75, "bottom": 1}}],
    "53-0-0": {"gimbal_yaw": 10.5, "gimbal_pitch": -30, "gimbal_roll": 0,
               "thermal_current_palette_style": 8, "thermal_gain_mode": 2, "thermal_isotherm_state": 1,
               "thermal_isotherm_lower_limit": -10, "thermal_isotherm_upper_limit": 120,
               "thermal_global_temperature_min": -5.5, "thermal_global_temperature_max": 80.25,
               "measure_target_error_state": 3, "measure_target_distance": 88.5,
               "measure_target_longitude": 113.9, "measure_target_latitude": 22.5, "measure_target_altitude": 40},
    "height": 120
  })");
}

// Holds the properties under the same three prefixes for every test. Construction only builds
// them; readings are handled after Start, so a test calls Start before it sends a report.
struct Fixture : testing::PropertiesRig<PropertiesInternal> {
  Fixture() {
    props = New(cmpt->GetLogger("cameras"), cmpt, router, "cameras/devices", "cameras/streams", "cameras/controls");
  }
  // StartPropertiesInternal returns only when its context ends, so the rig is handed the method to
  // run, where a direct call would block the test.
  void Start() { RunUntilDefined(&PropertiesInternal::StartPropertiesInternal, "cameras/controls/liveView/bottom"); }
};

// Sends one report that holds every control value and compares the published JSON text topic by
// topic. Enum topics carry the platform's own numbers, not the DJI codes: camera_mode 1 goes out
// as 2, palette 8 as 7, gain 2 as 3 and range finder state 3 as 4.
TEST(CameraProperties, AFullAircraftReportFillsEveryControlTopic) {
  Fixture f;
  f.Start();
  f.Aircraft(AircraftReport());
  struct Row {
    const char* topic;
    const char* value;
  };
  // The values are compared as dumped JSON, so the number type matters as well: a double keeps its
  // ".0" while the integer range limits stay "-10" and "120". Strings carry their quotes.
  const std::vector<Row> rows = {
      {"cameras/controls/mode", "2"},
      {"cameras/controls/mode/desc", R"("video")"},
      {"cameras/controls/zoom/color", "5.5"},
      {"cameras/controls/zoom/thermal", "2.0"},
      {"cameras/controls/orientation", R"({"yaw":10.5,"pitch":-30.0,"roll":0.0})"},
      {"cameras/controls/thermal/palette", "7"},
      {"cameras/controls/thermal/palette/desc", R"("ice fire")"},
      {"cameras/controls/thermal/gain", "3"},
      {"cameras/controls/thermal/range/isOn", "true"},
      {"cameras/controls/thermal/range/min", "-10"},
      {"cameras/controls/thermal/range/max", "120"},
      {"cameras/controls/thermal/measure/min", "-5.5"},
      {"cameras/controls/thermal/measure/max", "80.25"},
      {"cameras/controls/splitScreen/isOn", "true"},
      {"cameras/controls/photo/isShooting", "false"},
      {"cameras/controls/photo/lens", "[1,2]"},
      {"cameras/controls/photo/lens/desc", R"(["current","wide"])"},
      {"cameras/controls/video/lens", "[3,4,0]"},
      {"cameras/controls/video/lens/desc", R"(["zoom","ir","unknown"])"},
      {"cameras/controls/photo/capacity", "1200"},
      {"cameras/controls/video/isRecording", "true"},
      {"cameras/controls/video/duration", "42"},
      {"cameras/controls/video/capacity", "3600"},
      {"cameras/controls/rangeFinder/state", "4"},
      {"cameras/controls/rangeFinder/state/desc", R"("no signal")"},
      {"cameras/controls/rangeFinder/target", R"({"latitude":22.5,"longitude":113.9,"altitude":40.0})"},
      {"cameras/controls/rangeFinder/distance", "88.5"},
      {"cameras/controls/liveView/left", "0.25"},
      {"cameras/controls/liveView/top", "0.5"},
      {"cameras/controls/liveView/right", "0.75"},
      {"cameras/controls/liveView/bottom", "1.0"},
  };
  // The payload key is detected from this message and its properties may
  // read it before they see the key: a second report reads under it.
  ASSERT_TRUE(Eventually([&] { return f.props->PayloadCameraIndexInternal() == "53-0-0"; }));
  // Sent only after the key is known, so the values under "53-0-0" are sure to be found this time.
  f.Aircraft(AircraftReport());
  for (const auto& row : rows) {
    ASSERT_TRUE(Eventually([&] { return !f.On(row.topic).empty(); })) << row.topic;
    // The last message is taken because both reports may have published the topic, so the number
    // of messages is not fixed.
    EXPECT_EQ(f.On(row.topic).back(), row.value) << row.topic;
  }
  EXPECT_EQ(f.props->Mode(), Mode::kVideo);
  EXPECT_EQ(f.props->ThermalPalette(), ThermalPalette::kIceFire);
  EXPECT_EQ(f.props->Orientation(), (property::Orientation{.Yaw = 10.5, .Pitch = -30, .Roll = 0}));
  EXPECT_EQ(f.props->RangeFinderTarget(), (Position{.Latitude = 22.5, .Longitude = 113.9, .Altitude = 40}));
  EXPECT_EQ(f.props->VideoLenses(), (std::vector<Lens>{Lens::kZoom, Lens::kIr, Lens::kUnknown}));
  EXPECT_EQ(f.props->LiveViewBottom(), 1.0);
  // Neither a payload value read before the key was known nor the unlisted lens "x" may count as a
  // failure.
  EXPECT_EQ(f.cmpt->Logged("failed to ingest data"), 0u);
  EXPECT_EQ(f.SentUnder("cameras/devices"), 0u) << "the dock's records were never reported";
  EXPECT_EQ(f.SentUnder("cameras/streams"), 0u);
  // The services of the five writable values.
  const auto names = f.cmpt->ServiceNames();
  for (const char* s : {"cameras/controls/thermal/palette/set", "cameras/controls/thermal/palette/reset",
                        "cameras/controls/thermal/gain/set", "cameras/controls/thermal/gain/reset",
                        "cameras/controls/thermal/range/isOn/on", "cameras/controls/thermal/range/isOn/off",
                        "cameras/controls/thermal/range/min/set", "cameras/controls/thermal/range/min/reset",
                        "cameras/controls/thermal/range/max/set", "cameras/controls/thermal/range/max/reset"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), s), names.end()) << s;
  }
  // Five writable values with two services each make ten. The exact count also catches a value
  // that becomes writable by mistake.
  EXPECT_EQ(names.size(), 10u);
}

// Checks that a report with two candidate keys is logged and leaves the stored key as it was, and
// that later payload values are still read under that key.
TEST(CameraProperties, ThePayloadKeyIsKeptWhenAReportNamesTwo) {
  Fixture f;
  f.Start();
  // No key yet: the payload values find nothing and log nothing.
  f.Aircraft({{"53-0-0", {{"thermal_gain_mode", 1}}}, {"cameras", json::array({{{"camera_mode", 0}}})}});
  // Mode comes from the camera list and needs no payload key, so it shows that this report was
  // handled even if the gain in it was not read.
  ASSERT_TRUE(Eventually([&] { return f.props->Mode() == Mode::kPhoto; }));
  ASSERT_TRUE(Eventually([&] { return f.props->PayloadCameraIndexInternal() == "53-0-0"; }));
  // "x53-0-0y" counts as a candidate too, since the key pattern may sit inside a longer name. With
  // "99-1-2" that makes two, and neither may replace "53-0-0".
  f.Aircraft({{"x53-0-0y", {{"thermal_gain_mode", 1}}}, {"99-1-2", {{"thermal_gain_mode", 0}}}});
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("found several possible payload keys in message : ") == 1; }));
  for (const auto& line : f.cmpt->Lines()) {
    if (line.find("found several possible payload keys") != std::string::npos) {
      // The order in which the two names are joined is not part of the rule, so both orders pass.
      EXPECT_TRUE(line.find("x53-0-0y,99-1-2") != std::string::npos || line.find("99-1-2,x53-0-0y") != std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(f.props->PayloadCameraIndexInternal(), "53-0-0");
  // Gain 2 stands under the old key alone, so reading kAuto proves that "53-0-0" is still the key
  // in use.
  f.Aircraft({{"53-0-0", {{"thermal_gain_mode", 2}}}});
  ASSERT_TRUE(Eventually([&] { return f.props->ThermalGain() == ThermalGain::kAuto; }));
  // The one failure is the double key. The gain that was absent under "53-0-0" in that same report
  // must stay silent.
  EXPECT_EQ(f.cmpt->Logged("failed to ingest data"), 1u);
}

// Separates the kinds of bad reading: a code outside its range or an index past the end is logged,
// while an absent or unknown value is silent. In each case the last good value stays.
TEST(CameraProperties, BadReadingsKeepTheirValueAndOnlyTheMistypedOnesAreLogged) {
  Fixture f;
  f.Start();
  // -1 is a listed mode code meaning busy, so it must not be taken for a failure.
  f.Aircraft({{"cameras", json::array({{{"photo_state", 1}, {"camera_mode", -1}}})}});
  ASSERT_TRUE(Eventually([&] { return f.props->PhotoIsShooting() && f.props->Mode() == Mode::kBusy; }));
  // The getter can change before the description topic goes out, so the topic needs its own wait.
  ASSERT_TRUE(Eventually([&] { return !f.On("cameras/controls/mode/desc").empty(); }));
  EXPECT_EQ(f.On("cameras/controls/mode/desc").back(), R"("busy")");

  f.Aircraft({{"cameras", json::array({{{"photo_state", 2}}})}});
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("enum value out of bound") == 1; }));
  // photo_state 2 is neither 0 nor 1. It is refused, and the true from the report before it
  // remains.
  EXPECT_TRUE(f.props->PhotoIsShooting());

  // Without "cameras" nothing is read; an empty list is an index past its end
  // for each of the fifteen camera-list values.
  f.Aircraft({{"height", 1}});
  f.Aircraft({{"cameras", json::array()}});
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("out-of-bound array index as property name") == 15; }));
  // 65535 is unknown and silent; a text number is read.
  f.Aircraft({{"cameras", json::array({{{"remain_photo_num", 65535}}})}});
  // Reports of one property are handled in order, so once 12 is seen the 65535 sent before it has
  // been dealt with and the log count below is final.
  f.Aircraft({{"cameras", json::array({{{"remain_photo_num", "12"}}})}});
  ASSERT_TRUE(Eventually([&] { return f.props->PhotoCapacity() == 12; }));
  // One for photo_state 2 and fifteen for the empty list make 16. The report with only "height"
  // and the 65535 add nothing.
  EXPECT_EQ(f.cmpt->Logged("failed to ingest data"), 16u);
  EXPECT_EQ(f.props->Mode(), Mode::kBusy);
}

// Builds a live capacity message with a payload camera on AIR1, a dock camera on DOCK1 and, if
// asked, an FPV camera on AIR1. The slot follows from the start of camera_index: "165-0-" is the
// dock, "39-0-" the FPV, and "53-0-0" falls to the payload.
json Capacity(bool with_fpv) {
  // The three types include "normal", which the parser leaves out of the available lenses. The
  // dock camera further down has an empty video list, so it ends up with no lens list at all.
  json cameras = json::array({{{"camera_index", "53-0-0"},
                               {"video_list", json::array({{{"video_index", "normal-0"},
                                                            {"switchable_video_types", {"normal", "wide", "ir"}}}})}}});
  if (with_fpv) {
    cameras.push_back({{"camera_index", "39-0-7"},
                       {"video_list", json::array({{{"video_index", "normal-0"},
                                                    {"switchable_video_types", {"normal"}}}})}});
  }
  return {{"live_capacity",
           {{"device_list", json::array({{{"sn", "AIR1"}, {"camera_list", cameras}},
                                         {{"sn", "DOCK1"},
                                          {"camera_list", json::array({{{"camera_index", "165-0-7"},
                                                                        {"video_list", json::array()}}})}}})}}}};
}

json Status(json streams) { return {{"live_status", std::move(streams)}}; }
// Quality 3 and type "ir" are the same for every stream, so tests expect "high definition" and
// lens 4 in whichever slot the id selects.
json Stream(const std::string& id, int status, int error = 0) {
  return {{"video_id", id}, {"status", status}, {"error_status", error}, {"video_quality", 3}, {"video_type", "ir"}};
}

// Follows both live records through several messages: a slot that a message leaves out is switched
// off but keeps its other values, a failing message changes nothing, and the last state is sent
// again each second.
TEST(CameraProperties, TheLiveRecordsMergeBySlotAndAreEchoed) {
  Fixture f;
  f.Start();
  f.Dock(Capacity(true));
  // Waits for a topic as well as the getter, because the getter may show the new record before its
  // messages have gone out.
  ASSERT_TRUE(Eventually([&] { return f.props->FpvIsOn() && !f.On("cameras/devices/payload/isOn").empty(); }));
  EXPECT_EQ(f.On("cameras/devices/fpv/isOn"), (std::vector<std::string>{"true"}));
  EXPECT_EQ(f.On("cameras/devices/dock/isOn"), (std::vector<std::string>{"true"}));
  // "normal" was dropped from the three reported types, leaving wide and ir in their order.
  EXPECT_EQ(f.props->PayloadLensAvailableInternal(), (std::vector<Lens>{Lens::kWide, Lens::kIr}));
  EXPECT_EQ(f.props->DockParentSnInternal(), "DOCK1");
  // With no video in the dock's list nothing set its lenses, so they are absent, which differs
  // from the empty list the FPV camera gives below.
  EXPECT_EQ(f.props->DockLensAvailableInternal(), std::nullopt);

  // The FPV camera is gone: its slot keeps what it knew, switched off.
  f.Dock(Capacity(false));
  // A second payload message appears though its value is still true: each accepted record is
  // published, changed or not. That makes the count a sign that the second record was handled.
  ASSERT_TRUE(Eventually([&] { return f.On("cameras/devices/payload/isOn").size() == 2; }));
  EXPECT_FALSE(f.props->FpvIsOn());
  EXPECT_EQ(f.On("cameras/devices/fpv/isOn").back(), "false");
  EXPECT_EQ(f.props->FpvCameraIndexInternal(), "39-0-7");
  EXPECT_EQ(f.props->FpvParentSnInternal(), "AIR1");
  // The FPV camera's only type was "normal", so its list is present but empty, and it survives the
  // switch to off.
  EXPECT_EQ(f.props->FpvLensAvailableInternal(), std::vector<Lens>{});

  // A second FPV camera fails the whole record, which is logged.
  json two = Capacity(true);
  two["live_capacity"]["device_list"][0]["camera_list"].push_back(
      {{"camera_index", "39-0-8"}, {"video_list", json::array()}});
  f.Dock(two);
  ASSERT_TRUE(Eventually([&] { return f.cmpt->Logged("multiple fpv cameras found") == 1; }));
  // FPV would be on had the failed record been applied in part. It is still off from the record
  // before.
  EXPECT_FALSE(f.props->FpvIsOn());

  f.Dock(Status(json::array({Stream("AIR1/53-0-0/normal-0", 1), Stream("DOCK1/165-0-7/normal-0", 1)})));
  ASSERT_TRUE(Eventually([&] { return !f.On("cameras/streams/payload/lens/desc").empty(); }));
  EXPECT_TRUE(f.props->PayloadStreamIsEnabled());
  EXPECT_EQ(f.On("cameras/streams/payload/quality/desc").back(), R"("high definition")");
  EXPECT_EQ(f.On("cameras/streams/payload/lens").back(), "4");
  EXPECT_EQ(f.On("cameras/streams/payload/error/desc").back(), R"("no error")");
  // The message held no FPV stream, yet the slot is published with its initial empty id.
  EXPECT_EQ(f.On("cameras/streams/fpv/id").back(), R"("")");
  // 65535 is unknown: nothing changes and nothing is logged.
  const auto sent = f.On("cameras/streams/payload/isEnabled").size();
  f.Dock(Status(json::array({Stream("AIR1/53-0-0/normal-0", 0, 65535)})));
  // The payload stream has stopped; the dock's is gone and keeps its id.
  f.Dock(Status(json::array({Stream("AIR1/53-0-0/normal-0", 0, 513011)})));
  // Two descriptions stand for the first and the third status message; the one with 65535 in
  // between published none.
  ASSERT_TRUE(Eventually([&] { return f.On("cameras/streams/payload/lens/desc").size() == 2; }));
  EXPECT_EQ(f.props->PayloadStreamError(), 513011);
  EXPECT_EQ(f.On("cameras/streams/payload/isEnabled").size(), sent + 1);
  EXPECT_FALSE(f.props->DockStreamIsEnabled());
  EXPECT_EQ(f.props->DockStreamId(), "DOCK1/165-0-7/normal-0");
  EXPECT_EQ(f.props->DockStreamLens(), Lens::kIr);
  // Still only the double FPV camera from above: the unknown error code added no failure.
  EXPECT_EQ(f.cmpt->Logged("failed to ingest data"), 1u);
  for (const auto& line : f.cmpt->Lines()) {
    // Trace lines are left out of the check; at the other levels the unknown code must not appear.
    if (line.find(R"("level":"trace")") == std::string::npos) {
      EXPECT_EQ(line.find("65535"), std::string::npos) << line;
    }
  }

  // Both records go out again every second, with the other topics quiet.
  const auto fpv = f.On("cameras/devices/fpv/isOn").size();
  const auto lens = f.On("cameras/streams/dock/lens/desc").size();
  const auto mode = f.SentUnder("cameras/controls");
  f.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] {
    return f.On("cameras/devices/fpv/isOn").size() == fpv + 1 && f.On("cameras/streams/dock/lens/desc").size() == lens + 1;
  }));
  // The dock stream is disabled by now, but its kept lens is echoed with the rest of the record.
  EXPECT_EQ(f.On("cameras/streams/dock/lens/desc").back(), R"("ir")");
  // The echo covers just the two live records; no control topic may be repeated by it.
  EXPECT_EQ(f.SentUnder("cameras/controls"), mode);
}

// The initial records are not real readings and must not be published as if the dock had sent
// them.
TEST(CameraProperties, NothingIsEchoedBeforeTheFirstRecord) {
  Fixture f;
  f.Start();
  f.clock.Advance(3s);
  // The clock has passed three echo periods by now. Waiting for this reading gives the running
  // properties time to act before the counts are checked for zero.
  f.Aircraft({{"cameras", json::array({{{"camera_mode", 0}}})}});
  ASSERT_TRUE(Eventually([&] { return f.props->Mode() == Mode::kPhoto; }));
  EXPECT_EQ(f.SentUnder("cameras/devices"), 0u);
  EXPECT_EQ(f.SentUnder("cameras/streams"), 0u);
}

// Takes the thermal values through their services and setters, checking the exact property set
// sent and that a value changes only when the aircraft accepts it.
TEST(CameraProperties, ThermalValuesAreSetUnderThePayloadKey) {
  Fixture f;
  f.Start();
  f.Aircraft({{"53-0-0", {{"thermal_current_palette_style", 0}}}});
  // A set is filed under the payload key, so the key must be known before the first call.
  ASSERT_TRUE(Eventually([&] { return f.props->PayloadCameraIndexInternal() == "53-0-0"; }));

  json set;
  // The call waits for the answer to its property set, so the answer has to come from a second
  // thread.
  std::jthread dock([&] { set = f.AnswerSet(0); });
  auto palette = f.cmpt->Call("cameras/controls/thermal/palette/set", "7");
  // The other thread writes the captured message, so it must be joined before the message is
  // compared.
  dock.join();
  EXPECT_EQ(palette.Status, tt::CallableStatusSuccess) << palette.Msg;
  // The service took the platform number 7 and the aircraft gets DJI code 8; both mean ice fire.
  EXPECT_EQ(set, json({{"53-0-0", {{"thermal_current_palette_style", 8}}}}));
  EXPECT_EQ(f.props->ThermalPalette(), ThermalPalette::kIceFire) << "taken at once";
  EXPECT_EQ(f.On("cameras/controls/thermal/palette").back(), "7");
  EXPECT_EQ(f.On("cameras/controls/thermal/palette/desc").back(), R"("ice fire")");

  // A palette without a DJI code is refused before anything is sent.
  auto bad = f.cmpt->Call("cameras/controls/thermal/palette/set", "11");
  EXPECT_EQ(bad.Status, tt::CallableStatusFailed);
  EXPECT_NE(bad.Msg.find("enum value out of bound"), std::string::npos) << bad.Msg;
  EXPECT_EQ(f.socket.Pending(), 0u);

  dock = std::jthread([&] { set = f.AnswerSet(0); });
  auto reset = f.cmpt->Call("cameras/controls/thermal/range/min/reset", "");
  dock.join();
  EXPECT_EQ(reset.Status, tt::CallableStatusSuccess) << reset.Msg;
  EXPECT_EQ(set, json({{"53-0-0", {{"thermal_isotherm_lower_limit", -20}}}}));
  // The reset sends the default lower limit, -20, like any other set, and the value is taken once
  // it is accepted.
  EXPECT_EQ(f.props->ThermalRangeMin(), -20);

  dock = std::jthread([&] { set = f.AnswerSet(0); });
  auto on = f.cmpt->Call("cameras/controls/thermal/range/isOn/on", "");
  dock.join();
  EXPECT_EQ(on.Status, tt::CallableStatusSuccess) << on.Msg;
  EXPECT_EQ(set, json({{"53-0-0", {{"thermal_isotherm_state", 1}}}}));

  // Refused by the aircraft: the error comes back and the value stays.
  dock = std::jthread([&] { set = f.AnswerSet(1); });
  auto gain = f.props->SetThermalGain(Context::Background(), ThermalGain::kHigh);
  dock.join();
  EXPECT_EQ(set, json({{"53-0-0", {{"thermal_gain_mode", 1}}}}));
  ASSERT_FALSE(gain.has_value());
  EXPECT_NE(gain.error().what().find("failed to set property"), std::string::npos) << gain.error().what();
  // No gain was ever reported in this test, so the value that stays is the initial kUnknown.
  EXPECT_EQ(f.props->ThermalGain(), ThermalGain::kUnknown);

  dock = std::jthread([&] { set = f.AnswerSet(0); });
  ASSERT_TRUE(f.props->SetThermalRangeMax(Context::Background(), 140).has_value());
  dock.join();
  EXPECT_EQ(set, json({{"53-0-0", {{"thermal_isotherm_upper_limit", 140}}}}));
}

// Shows that a value sent before the subscription is not heard, that an unchanged one sent after
// it is, and that the lens subscriptions of all slots share the ids of the one live status
// property.
TEST(CameraProperties, SubscriptionsHearOnlyLaterValuesAndTheirSlotsLens) {
  Fixture f;
  f.Start();
  f.Dock(Status(json::array({Stream("A/39-0-7/normal-0", 1)})));
  // Every output of this value has gone out: its listeners have been served.
  ASSERT_TRUE(Eventually([&] { return !f.On("cameras/streams/payload/lens/desc").empty(); }));
  // Callbacks run on the router's queues while the test thread reads, so the list is guarded and
  // Get hands out a copy.
  struct Heard {
    core::Mutex mu;
    std::vector<std::string> values TARVO_GUARDED_BY(mu);
    void Add(std::string v) {
      const core::MutexLock lock(mu);
      values.push_back(std::move(v));
    }
    std::vector<std::string> Get() {
      const core::MutexLock lock(mu);
      return values;
    }
  };
  // Shared ownership keeps the list alive for as long as a callback still holds it.
  auto heard = std::make_shared<Heard>();
  ASSERT_TRUE(f.props->FpvStreamLensSubscribe("lens", [heard](const Value& v) { heard->Add(v.ToJson().dump()); })
                  .has_value());
  ASSERT_TRUE(f.props->PhotoLensesSubscribe("photo", [heard](const Value& v) { heard->Add(v.ToJson().dump()); })
                  .has_value());
  // "lens" was registered through the FPV slot, yet the dock's subscription is refused, because
  // both land on live status.
  auto again = f.props->DockStreamLensSubscribe("lens", [](const Value&) {});
  ASSERT_FALSE(again.has_value()) << "one id per property";
  EXPECT_EQ(again.error().what(), "a callback already exists with this ID");

  // The same status as before: the subscriber hears it although nothing changed.
  f.Dock(Status(json::array({Stream("A/39-0-7/normal-0", 1)})));
  f.Aircraft({{"cameras", json::array({{{"photo_storage_settings", {"ir"}}}})}});
  ASSERT_TRUE(Eventually([&] { return heard->Get().size() == 2; }));
  auto got = heard->Get();
  // The two values come from different properties with no order between them. Sorted as text, "4"
  // comes before "[4]".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"4", "[4]"}));

  // The id was added through the FPV slot and can be removed through the payload's, since they
  // share one set of ids. The next call therefore finds nothing left.
  ASSERT_TRUE(f.props->PayloadStreamLensUnsubscribe("lens").has_value());
  auto gone = f.props->LiveStatusUnsubscribe("lens");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().what(), "no callback found with this ID");
}

}  // namespace
}  // namespace tarvo::dji::cameras::properties
