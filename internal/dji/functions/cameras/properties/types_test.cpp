// The camera value types and the parsers of the dock's live-video records.
#include "internal/dji/functions/cameras/properties/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::dji::cameras::properties {
namespace {

using nlohmann::json;

TEST(CameraLens, TextsAndCodesFollowTheirTables) {
  EXPECT_EQ(LensFromStr("vision"), Lens::kWide);
  EXPECT_EQ(LensFromStr("normal"), Lens::kCurrent);
  EXPECT_EQ(LensFromStr("Wide"), Lens::kUnknown) << "matched with case";
  EXPECT_EQ(LensFromStr(""), Lens::kUnknown);
  EXPECT_EQ(DjiCodeStream(Lens::kCurrent), "normal");
  EXPECT_EQ(DjiCodeStream(static_cast<Lens>(7)), "unknown");
  EXPECT_EQ(String(static_cast<Lens>(7)), "unknown");
  for (const char* model : {"0-91-0", "0-91-1", "0-100-0", "0-100-1"}) {
    EXPECT_EQ(DjiCodeStorage(Lens::kWide, model), "vision") << model;
  }
  EXPECT_EQ(DjiCodeStorage(Lens::kWide, "0-67-0"), "wide");
  EXPECT_EQ(DjiCodeStorage(Lens::kWide, ""), "wide");
  EXPECT_EQ(DjiCodeStorage(Lens::kIr, "0-100-1"), "ir");
  EXPECT_EQ(DjiCodeStorage(Lens::kCurrent, "0-67-0"), "current");
}

TEST(CameraStreamQuality, CodesAndTheirFailure) {
  EXPECT_EQ(Code(StreamQuality::kAuto).value(), 0);
  EXPECT_EQ(Code(StreamQuality::kUltraHigh).value(), 4);
  EXPECT_EQ(String(StreamQuality::kLow), "low definition");
  auto none = Code(StreamQuality::kUnknown);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "failed to convert stream quality enum to int: enum value out of bound");
  EXPECT_TRUE(none.error().is(property::ErrEnumOutOfBound));
}

TEST(CameraDescriptions, EveryConverterRefusesAnotherType) {
  EXPECT_EQ(ModeDescription(Value::Of(Mode::kBusy))->Get<std::string>(), "busy");
  EXPECT_EQ(ModeDescription(Value::Of(Mode::kUnknown))->Get<std::string>(), "unknown");
  EXPECT_EQ(ThermalPaletteDescription(Value::Of(ThermalPalette::kIceFire))->Get<std::string>(), "ice fire");
  EXPECT_EQ(RangeFinderStateDescription(Value::Of(RangeFinderState::kNoSignal))->Get<std::string>(), "no signal");
  EXPECT_EQ(LensArrayDescription(Value::Of(std::vector<Lens>{Lens::kIr, static_cast<Lens>(7)}))
                ->Get<std::vector<std::string>>(),
            (std::vector<std::string>{"ir", "unknown"}));
  const Value wrong = Value::Of(std::int64_t{1});
  for (auto conv : {ModeDescription, ThermalPaletteDescription, RangeFinderStateDescription, LensArrayDescription,
                    LiveCapacityFpvIsOn, LiveStatusPayloadStreamLensDesc}) {
    auto out = conv(wrong);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().what(), "type conversion failed");
  }
}

json Camera(const std::string& index, json videos) {
  return {{"camera_index", index}, {"video_list", std::move(videos)}};
}
json Video(const std::string& index, json types) {
  return {{"video_index", index}, {"switchable_video_types", std::move(types)}};
}
json Capacity(json devices) { return {{"available_video_number", 2}, {"device_list", std::move(devices)}}; }

TEST(CameraLiveCapacity, CamerasGoToTheirSlotsWithTheirLastVideo) {
  const json cap = Capacity(json::array(
      {{{"sn", "DOCK1"}, {"camera_list", json::array({Camera("165-0-7", json::array())})}},
       {{"sn", "AIR1"},
        {"camera_list",
         json::array({Camera("39-0-7", json::array({Video("normal-0", json::array({"normal"}))})),
                      Camera("53-0-0", json::array({Video("normal-0", json::array({"wide"})),
                                                    Video("normal-1", json::array({"normal", "wide", "zoom",
                                                                                   "ir"}))}))})}}}));
  auto parsed = ParseLiveCapacity(cap);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
  EXPECT_EQ(parsed->Dock, (LiveCapacityElem{.IsOn = true, .ParentSn = "DOCK1", .CameraIndex = "165-0-7"}))
      << "a camera without videos has no lens list";
  EXPECT_EQ(parsed->Fpv, (LiveCapacityElem{.IsOn = true,
                                           .ParentSn = "AIR1",
                                           .CameraIndex = "39-0-7",
                                           .VideoIndex = "normal-0",
                                           .LensAvailable = std::vector<Lens>{}}));
  EXPECT_EQ(parsed->Payload.VideoIndex, "normal-1");
  EXPECT_EQ(parsed->Payload.LensAvailable, (std::vector<Lens>{Lens::kWide, Lens::kZoom, Lens::kIr}));

  // A short index is the payload's; an empty list leaves every slot off.
  auto short_index =
      ParseLiveCapacity(Capacity(json::array({{{"sn", "A"}, {"camera_list", json::array({Camera("39-0", json::array())})}}})));
  ASSERT_TRUE(short_index.has_value());
  EXPECT_TRUE(short_index->Payload.IsOn);
  EXPECT_FALSE(short_index->Fpv.IsOn);
  auto none = ParseLiveCapacity(Capacity(json::array()));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, LiveCapacity{});
}

TEST(CameraLiveCapacity, MalformedRecordsFailWithTheirText) {
  const json ok_camera = Camera("53-0-0", json::array());
  struct Case {
    const char* name;
    json cap;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no list", json::object(), "error parsing device_list: type conversion failed"},
      {"device", Capacity(json::array({1})), "error parsing devices: type conversion failed"},
      {"sn", Capacity(json::array({{{"sn", 5}, {"camera_list", json::array()}}})),
       "error parsing sn: type conversion failed"},
      {"camera list", Capacity(json::array({{{"sn", "A"}}})), "error parsing camera_list: type conversion failed"},
      {"camera", Capacity(json::array({{{"sn", "A"}, {"camera_list", json::array({"x"})}}})),
       "error parsing camera: type conversion failed"},
      {"index", Capacity(json::array({{{"sn", "A"}, {"camera_list", json::array({{{"video_list", json::array()}}})}}})),
       "error parsing camera_index: type conversion failed"},
      {"videos", Capacity(json::array({{{"sn", "A"}, {"camera_list", json::array({{{"camera_index", "1-0-0"}}})}}})),
       "error parsing video_list: type conversion failed"},
      {"video index",
       Capacity(json::array(
           {{{"sn", "A"}, {"camera_list", json::array({Camera("1-0-0", json::array({{{"video_index", 0}}}))})}}})),
       "error parsing video_index: type conversion failed"},
      {"types",
       Capacity(json::array({{{"sn", "A"},
                              {"camera_list", json::array({Camera("1-0-0", json::array({Video("v", json::array({1}))}))})}}})),
       "error parsing switchable_video_types: type conversion failed"},
      {"two fpv",
       Capacity(json::array({{{"sn", "A"},
                              {"camera_list", json::array({Camera("39-0-7", json::array()),
                                                           Camera("39-0-8", json::array())})}}})),
       "multiple fpv cameras found"},
      {"two docks",
       Capacity(json::array({{{"sn", "D"}, {"camera_list", json::array({Camera("165-0-7", json::array())})}},
                             {{"sn", "E"}, {"camera_list", json::array({Camera("165-0-8", json::array())})}}})),
       "multiple dock cameras found"},
      {"two payloads",
       Capacity(json::array({{{"sn", "A"}, {"camera_list", json::array({ok_camera, ok_camera})}}})),
       "multiple payload (default) cameras found"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseLiveCapacity(c.cap);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().what(), c.error) << c.name;
  }
}

json Stream(const std::string& id, json status = 1, json quality = 2, json type = "wide", json error = 0) {
  return {{"error_status", std::move(error)},
          {"status", std::move(status)},
          {"video_id", id},
          {"video_quality", std::move(quality)},
          {"video_type", std::move(type)}};
}

TEST(CameraLiveStatus, StreamsGoToTheirSlots) {
  auto parsed = ParseLiveStatus(json::array({Stream("DOCK1/165-0-7/normal-0", "true", 0, "normal"),
                                             Stream("AIR1/176-0-0/normal-0", 0, 4, "zoom", "513003"),
                                             Stream("AIR1/53-0-0/normal-0", true, 3.7, "ir")}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
  EXPECT_EQ(parsed->Dock, (LiveStatusElem{.StreamIsEnabled = true,
                                          .StreamId = "DOCK1/165-0-7/normal-0",
                                          .StreamQuality = StreamQuality::kAuto,
                                          .StreamLens = Lens::kCurrent}));
  EXPECT_EQ(parsed->Fpv, (LiveStatusElem{.StreamIsEnabled = false,
                                         .StreamError = 513003,
                                         .StreamId = "AIR1/176-0-0/normal-0",
                                         .StreamQuality = StreamQuality::kUltraHigh,
                                         .StreamLens = Lens::kZoom}));
  EXPECT_EQ(parsed->Payload.StreamQuality, StreamQuality::kHigh) << "the fraction is cut off";
  EXPECT_TRUE(isFpvStreamId("A/39-0-7/normal-0"));
  EXPECT_FALSE(isFpvStreamId("39-0-7"));

  // Ids that are empty all go to the payload slot, the last one standing.
  auto empty = ParseLiveStatus(json::array({Stream("", 1, 1), Stream("", 0, 2)}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->Payload.StreamIsEnabled);
  EXPECT_EQ(empty->Payload.StreamQuality, StreamQuality::kStandard);
}

TEST(CameraLiveStatus, MalformedElementsFailTheWholeList) {
  json no_error = Stream("A/53-0-0/n");
  no_error.erase("error_status");
  json no_type = Stream("A/53-0-0/n");
  json bad_id = Stream("A/53-0-0/n");
  bad_id["video_id"] = 3;
  no_type.erase("video_type");
  struct Case {
    const char* name;
    json list;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not an object", json::array({1}), "type conversion failed"},
      {"no error", json::array({no_error}), "type conversion failed"},
      {"unknown error", json::array({Stream("A/53-0-0/n", 1, 1, "wide", 65535)}), "value unknown (65535)"},
      {"status 2", json::array({Stream("A/53-0-0/n", 2)}), "type conversion failed"},
      {"id", json::array({bad_id, Stream("")}),
       "type conversion failed"},
      {"quality 5", json::array({Stream("A/53-0-0/n", 1, 5)}), "enum value out of bound"},
      {"quality 65535", json::array({Stream("A/53-0-0/n", 1, 65535)}),
       "pre-conversion failed: value unknown (65535)"},
      {"type", json::array({no_type}), "type conversion failed"},
      {"two docks", json::array({Stream("D/165-0-7/n"), Stream("D/165-0-8/n")}), "multiple dock streams found"},
      {"two fpv", json::array({Stream("A/39-0-7/n"), Stream("A/176-0-0/n")}), "multiple fpv streams found"},
      {"two payloads", json::array({Stream("A/53-0-0/n"), Stream("A/53-0-0/m")}),
       "multiple payload (default) streams found"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseLiveStatus(c.list);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().what(), c.error) << c.name;
  }
}

TEST(CameraRangeFinder, TheTargetNeedsItsThreeNumbers) {
  auto ok = ParseRangeFinderTarget(
      {{"measure_target_longitude", 113.9}, {"measure_target_latitude", 22.5}, {"measure_target_altitude", 40}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (Position{.Latitude = 22.5, .Longitude = 113.9, .Altitude = 40}));
  auto missing = ParseRangeFinderTarget({{"measure_target_latitude", 22.5}, {"measure_target_altitude", 40}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "named value not found in map");
  auto text = ParseRangeFinderTarget(
      {{"measure_target_longitude", "1"}, {"measure_target_latitude", 22.5}, {"measure_target_altitude", 40}});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().what(), "type conversion failed");
  auto no_altitude = ParseRangeFinderTarget({{"measure_target_longitude", 1}, {"measure_target_latitude", 2}});
  ASSERT_FALSE(no_altitude.has_value());
  EXPECT_EQ(no_altitude.error().what(), "type conversion failed");
}

TEST(CameraLiveStatus, TheSlotConvertersReadTheirField) {
  LiveStatus s;
  s.Fpv = {.StreamIsEnabled = true, .StreamError = 513001, .StreamId = "A/39-0-7/n",
           .StreamQuality = StreamQuality::kHigh, .StreamLens = Lens::kIr};
  const Value v = Value::Of(s);
  EXPECT_EQ(LiveStatusFpvStreamIsEnabled(v)->Get<bool>(), true);
  EXPECT_EQ(LiveStatusFpvStreamError(v)->Get<std::int64_t>(), 513001);
  EXPECT_EQ(LiveStatusFpvStreamErrorDesc(v)->Get<std::string>(),
            "livestream failed; aircraft does not exist or aircraft type error");
  EXPECT_EQ(LiveStatusFpvStreamId(v)->Get<std::string>(), "A/39-0-7/n");
  EXPECT_EQ(LiveStatusFpvStreamQuality(v)->ToJson(), json(4));
  EXPECT_EQ(LiveStatusFpvStreamQualityDesc(v)->Get<std::string>(), "high definition");
  EXPECT_EQ(LiveStatusFpvStreamLens(v)->ToJson(), json(4));
  EXPECT_EQ(LiveStatusFpvStreamLensDesc(v)->Get<std::string>(), "ir");
  EXPECT_EQ(LiveStatusDockStreamIsEnabled(v)->Get<bool>(), false);
  EXPECT_EQ(LiveStatusPayloadStreamErrorDesc(v)->Get<std::string>(), "no error");
  EXPECT_EQ(LiveStatusDockStreamLensDesc(v)->Get<std::string>(), "unknown");
}

}  // namespace
}  // namespace tarvo::dji::cameras::properties
