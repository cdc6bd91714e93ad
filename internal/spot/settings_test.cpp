#include "internal/spot/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"

namespace tarvo::spot {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The lines of one logger, at every level from the one given.
class LogCapture {
 public:
  explicit LogCapture(logging::Severity level = logging::Severity::kDebug)
      : log_(logging::Logger().with_output(out_).with_level(level)) {}
  const logging::Logger& logger() const { return log_; }
  std::size_t Count(std::string_view text) const { return out_->count(text); }
  std::vector<std::string> Lines() const { return out_->lines(); }

 private:
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  logging::Logger log_;
};

json Minimal() {
  return {{"address", "10.0.0.3"}, {"username", "op"}, {"password", "pw-s3cret"}, {"tabletServiceIP", "10.0.0.9"}};
}

Status Read(const json& settings, Settings& out, const StoredLogin& stored = {},
            const logging::Logger& log = logging::Nop()) {
  return ReadSettings(settings, stored, log, out);
}

TEST(SpotSettings, DefaultsOfTheMinimalSettings) {
  Settings s;
  ASSERT_TRUE(Read(Minimal(), s).has_value());
  EXPECT_EQ(s.address, "10.0.0.3");
  EXPECT_EQ(s.username, "op");
  EXPECT_EQ(s.password, "pw-s3cret");
  EXPECT_TRUE(s.enterpriseModel);
  EXPECT_FALSE(s.takeControlAtStartUp);
  EXPECT_EQ(s.pubIntervalImages, milliseconds(200));
  EXPECT_EQ(s.pollImageSourcesPeriod, milliseconds(60000));
  EXPECT_EQ(s.downloadGraphInterval, milliseconds(10000));
  EXPECT_EQ(s.downloadNewDataPeriod, milliseconds(60000));
  EXPECT_FLOAT_EQ(s.spotcamPanOffset, 144.0F);
  EXPECT_EQ(s.thermalImageTypes, std::vector<std::string>{"csv"});
  EXPECT_EQ(s.tabletServices, nullptr);
  EXPECT_TRUE(s.estopEndpointRole.empty());
}

// Each refusal in the order the keys are read: a document that breaks two
// rules gets the earlier one's text.
TEST(SpotSettings, RefusalsComeInKeyOrder) {
  struct Case {
    const char* name;
    json patch;  // merged over Minimal(); null members are removed
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no address", {{"address", nullptr}, {"tabletServiceIP", nullptr}}, "missing address"},
      {"address a number", {{"address", 7}}, "missing address"},
      {"no username", {{"username", nullptr}, {"password", 3}}, "missing username"},
      {"password a number", {{"password", 3}}, "missing password"},
      {"no tablet ip", {{"tabletServiceIP", nullptr}, {"tabletServices", 3}}, "missing tabletServiceIP"},
      {"tablet services a list", {{"tabletServices", json::array()}}, "tabletServices should be an object"},
      {"calibration a number", {{"spotcamCalibrations", {{"ptz", 5}}}}, "invalid format for spotcamCalibrations"},
      {"duplicate stream",
       {{"dataStreams", json::array({{{"serviceName", "a"}}, {{"serviceName", "a"}, {"interval", "2s"}}})}},
       "error parsing data streams: duplicate stream for same service name not allowed: a"},
      {"stream not an object", {{"dataStreams", json::array({1})}},
       "error parsing data streams: invalid format for data stream; expected object"},
      {"stream without a name", {{"metadataStreams", json::array({json::object()})}},
       "error parsing metadata streams: no service name specified for data stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json settings = Minimal();
    for (const auto& [key, value] : c.patch.items()) {
      if (value.is_null()) {
        settings.erase(key);
      } else {
        settings[key] = value;
      }
    }
    Settings s;
    const Status read = Read(settings, s);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().what(), std::string(c.error));
  }
}

TEST(SpotSettings, AStreamIntervalThatDoesNotParseIsWrapped) {
  json settings = Minimal();
  settings["dataStreams"] = json::array({{{"serviceName", "a"}, {"interval", "soon"}}});
  Settings s;
  const Status read = Read(settings, s);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(std::string(read.error().what()).rfind("error parsing data streams: error parsing interval: ", 0), 0u)
      << read.error().what();
}

TEST(SpotSettings, MillisecondPeriodsDropTheFractionAndKeepTheDefaultOtherwise) {
  const std::vector<std::pair<json, milliseconds>> cases = {
      {50, milliseconds(50)},   {12.9, milliseconds(12)},  {0, milliseconds(200)},   {-5, milliseconds(200)},
      {"50", milliseconds(200)}, {0.5, milliseconds(200)}, {true, milliseconds(200)}, {nullptr, milliseconds(200)},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    json settings = Minimal();
    for (const char* key : {"pubIntervalImages", "pubIntervalWorldObjects", "pubIntervalLocalGrids",
                            "pubIntervalSpotcamData"}) {
      settings[key] = value;
    }
    Settings s;
    ASSERT_TRUE(Read(settings, s).has_value());
    EXPECT_EQ(s.pubIntervalImages, expected);
    EXPECT_EQ(s.pubIntervalWorldObjects, expected);
    EXPECT_EQ(s.pubIntervalLocalGrids, expected);
    EXPECT_EQ(s.pubIntervalSpotcamData, expected);
  }
}

TEST(SpotSettings, StoredLoginWinsOnlyWithBothValues) {
  {
    LogCapture logs;
    json settings = Minimal();
    settings.erase("username");
    settings.erase("password");
    Settings s;
    ASSERT_TRUE(Read(settings, s, {"stored-user", "stored-key"}, logs.logger()).has_value());
    EXPECT_EQ(s.username, "stored-user");
    EXPECT_EQ(s.password, "stored-key");
    EXPECT_EQ(logs.Count("no Spot credentials found, reverting to username/password in settings"), 0u);
  }
  {
    LogCapture logs;
    Settings s;
    ASSERT_TRUE(Read(Minimal(), s, {"stored-user", ""}, logs.logger()).has_value());
    EXPECT_EQ(s.username, "op");
    EXPECT_EQ(s.password, "pw-s3cret");
    EXPECT_EQ(logs.Count("no Spot credentials found, reverting to username/password in settings"), 1u);
  }
  {
    json settings = Minimal();
    settings.erase("password");
    Settings s;
    const Status read = Read(settings, s, {"stored-user", ""});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().what(), std::string("missing password"));
  }
}

TEST(SpotSettings, ThePasswordReachesNoLogLine) {
  LogCapture logs(logging::Severity::kTrace);
  json settings = Minimal();
  settings["estop"] = {{"role", "PDB_rooted"}, {"editConfig", true}};
  settings["dataStreams"] = json::array({{{"serviceName", "a"}}});
  settings["spotcamCalibrations"] = {{"ptz", {{"minZoom", 1}}}};
  settings["unknownKey"] = "pw-s3cret";
  Settings s;
  ASSERT_TRUE(Read(settings, s, {}, logs.logger()).has_value());
  EXPECT_GT(logs.Lines().size(), 0u);
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find("pw-s3cret"), std::string::npos) << line;
  }
}

TEST(SpotSettings, EstopRoleAndEditPermission) {
  LogCapture logs;
  json settings = Minimal();
  settings["estop"] = {{"role", "operator"}, {"editConfig", true}};
  Settings s;
  ASSERT_TRUE(Read(settings, s, {}, logs.logger()).has_value());
  EXPECT_EQ(s.estopEndpointRole, "operator");
  EXPECT_TRUE(s.estopConfigWritingEnabled);
  EXPECT_EQ(logs.Count("edit estop config permissions provided"), 1u);

  settings["estop"] = "operator";
  Settings t;
  ASSERT_TRUE(Read(settings, t, {}, logs.logger()).has_value());
  EXPECT_TRUE(t.estopEndpointRole.empty());
  EXPECT_FALSE(t.estopConfigWritingEnabled);
  EXPECT_EQ(logs.Count("no E-Stop role specified in configuration; agent will attempt to assume PDB_rooted role if "
                       "register endpoint is requested"),
            1u);
}

TEST(SpotSettings, ThermalTypesAreMappedThenDefaulted) {
  const std::vector<std::tuple<json, std::vector<std::string>, bool>> cases = {
      {json::array({"jpeg", "png", 7}), {"jpg"}, false},
      {json::array({"csv", "tiff", "jpg", "csv"}), {"csv", "tiff", "jpg", "csv"}, false},
      {json::array({"png"}), {"csv"}, true},
      {json::array(), {"csv"}, true},
      {"jpg", {"csv"}, false},
  };
  for (const auto& [value, expected, warned] : cases) {
    SCOPED_TRACE(value.dump());
    LogCapture logs;
    json settings = Minimal();
    settings["thermalImageTypes"] = value;
    Settings s;
    ASSERT_TRUE(Read(settings, s, {}, logs.logger()).has_value());
    EXPECT_EQ(s.thermalImageTypes, expected);
    EXPECT_EQ(logs.Count("unsupported thermal image type; using default"), warned ? 1u : 0u);
  }
}

TEST(SpotSettings, FileAttributesAreAllTextsOrNone) {
  LogCapture logs;
  json settings = Minimal();
  settings["automaticDownloadFileAttributes"] = {{"site", "north"}, {"level", 3}};
  Settings s;
  ASSERT_TRUE(Read(settings, s, {}, logs.logger()).has_value());
  EXPECT_TRUE(s.automaticDownloadFileAttributes.empty());
  EXPECT_EQ(logs.Count("error extracting automatic download file attributes"), 1u);

  settings["automaticDownloadFileAttributes"] = {{"site", "north"}, {"level", "3"}};
  ASSERT_TRUE(Read(settings, s).has_value());
  EXPECT_EQ(s.automaticDownloadFileAttributes, (std::map<std::string, std::string>{{"level", "3"}, {"site", "north"}}));
}

TEST(SpotSettings, CalibrationsStreamsAndNumbers) {
  json settings = Minimal();
  settings["spotcamCalibrations"] = {{"ptz", {{"minZoom", 1}, {"maxZoom", 30}, {"aspectRatio", "wide"}}}};
  settings["dataStreams"] = json::array({{{"serviceName", "a"}, {"interval", 5}}, {{"serviceName", "b"}, {"interval", "500ms"}}});
  settings["metadataStreams"] = json::array({{{"serviceName", "a"}}});
  settings["spotcamDefaultBitrate"] = 2500000.7;
  settings["spotcamTiltOffset"] = -12.5;
  settings["dockingStationId"] = 520.9;
  settings["tabletServices"] = {{"inspect", json::object()}};
  Settings s;
  ASSERT_TRUE(Read(settings, s).has_value());
  ASSERT_EQ(s.spotcamCalibratedValues.count("ptz"), 1u);
  const auto& ptz = s.spotcamCalibratedValues.at("ptz");
  EXPECT_FLOAT_EQ(ptz.MinZoom, 1);
  EXPECT_FLOAT_EQ(ptz.MaxZoom, 30);
  EXPECT_FLOAT_EQ(ptz.MinHFOV, 0);
  EXPECT_FLOAT_EQ(ptz.AspectRatio, 0);
  EXPECT_FALSE(ptz.IsManuallyUpdated);
  ASSERT_EQ(s.dataStreams.size(), 2u);
  EXPECT_EQ(s.dataStreams[0].ServiceName, "a");
  EXPECT_EQ(s.dataStreams[0].PollInterval, std::chrono::seconds(1));
  EXPECT_EQ(s.dataStreams[1].PollInterval, milliseconds(500));
  ASSERT_EQ(s.metadataStreams.size(), 1u);
  EXPECT_EQ(s.spotcamBitrate, 2500000);
  EXPECT_FLOAT_EQ(s.spotcamTiltOffset, -12.5F);
  EXPECT_EQ(s.defaultDockingStationId, 520u);
  ASSERT_NE(s.tabletServices, nullptr);
  EXPECT_TRUE(s.tabletServices->contains("inspect"));

  for (const auto& [given, expected] : std::vector<std::pair<json, std::uint32_t>>{
           {-3, 0u}, {5e12, 4294967295u}, {"7", 0u}}) {
    settings["dockingStationId"] = given;
    ASSERT_TRUE(Read(settings, s).has_value());
    EXPECT_EQ(s.defaultDockingStationId, expected) << given.dump();
  }
}

// Every key the kind reads is known to it; only others are reported as
// ignored.
TEST(SpotSettings, OnlyKeysTheKindDoesNotReadAreReportedAsIgnored) {
  json settings = Minimal();
  settings["estop"] = {{"role", "PDB_rooted"}};
  settings["tabletServices"] = json::object();
  settings["automaticDownloadFileAttributes"] = {{"site", "north"}};
  settings["spotcamCalibrations"] = {{"ptz", {{"minZoom", 1}}}};
  settings["dataStreams"] = json::array();
  settings["metadataStreams"] = json::array();
  settings["thermalImageTypes"] = json::array({"csv"});
  LogCapture log;
  Settings s;
  ASSERT_TRUE(Read(settings, s, {}, log.logger()).has_value());
  EXPECT_EQ(log.Count("unknown setting ignored"), 0u) << ::testing::PrintToString(log.Lines());
  settings["bogus"] = 1;
  ASSERT_TRUE(Read(settings, s, {}, log.logger()).has_value());
  EXPECT_EQ(log.Count("unknown setting ignored"), 1u);
}

// A number a 32-bit float cannot hold is not taken as infinity: the value
// keeps its default and the setting is named in a warning.
TEST(SpotSettings, NumbersBeyondAFloatKeepTheirDefaultWithAWarning) {
  json settings = Minimal();
  settings["spotcamPanOffset"] = 1e300;
  settings["spotcamTiltOffset"] = -4e38;
  settings["spotcamCalibrations"] = {{"ptz", {{"minZoom", 1e39}, {"maxZoom", 3.4e38}}}};
  LogCapture log(logging::Severity::kWarn);
  Settings s;
  ASSERT_TRUE(Read(settings, s, {}, log.logger()).has_value());
  EXPECT_FLOAT_EQ(s.spotcamPanOffset, 144.0F);
  EXPECT_FLOAT_EQ(s.spotcamTiltOffset, 0.0F);
  const auto& ptz = s.spotcamCalibratedValues.at("ptz");
  EXPECT_FLOAT_EQ(ptz.MinZoom, 0.0F);
  EXPECT_FLOAT_EQ(ptz.MaxZoom, 3.4e38F);
  const std::string lines = ::testing::PrintToString(log.Lines());
  for (const char* named : {"spotcamPanOffset", "spotcamTiltOffset", "spotcamCalibrations.ptz.minZoom"}) {
    EXPECT_NE(lines.find(named), std::string::npos) << named << " in " << lines;
  }
  EXPECT_EQ(lines.find("maxZoom"), std::string::npos) << lines;
}

// A wrong type at any key gives either its default or the key's refusal,
// never a crash.
TEST(SpotSettings, EveryKeyWithEveryWrongTypeIsReadOrRefused) {
  const std::vector<json> values = {nullptr, true, 1.5, -1, "x", json::array({1, "a"}), json::object({{"k", 1}})};
  const json base = Minimal();
  std::vector<std::string> keys = {"name", "estop", "takeControlAtStartUp", "autoClearBehaviorFaults",
                                   "enterpriseModel", "pollIntervalImageSources", "downloadGraphInterval",
                                   "automaticallyRecordMap", "dataAcquisitionUploadDirectory",
                                   "automaticallyDownloadNewData", "downloadNewDataPeriod",
                                   "automaticDownloadFileAttributes", "spotcamPanOffset", "spotcamTiltOffset",
                                   "spotcamDefaultBitrate", "dockingStationId", "thermalImageTypes"};
  for (const std::string& key : keys) {
    for (const json& value : values) {
      SCOPED_TRACE(key + "=" + value.dump());
      json settings = base;
      settings[key] = value;
      Settings s;
      EXPECT_TRUE(Read(settings, s).has_value());
    }
  }
  Settings s;
  EXPECT_FALSE(Read(json::array(), s).has_value());
  EXPECT_FALSE(Read("text", s).has_value());
}

}  // namespace
}  // namespace tarvo::spot
