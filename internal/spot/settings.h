// The settings of the "spot" component: the robot's address and login, the
// E-Stop endpoint, what the component does at start-up, the periods of its
// polls, the data-acquisition captures, the Spot CAM mount and calibrations
// and the live data streams.
//
// ReadSettings reads the keys in a fixed order. A key of another JSON type
// than its own counts as missing and keeps its default, except where a
// refusal is named below. Millisecond periods are JSON numbers whose fraction
// is dropped; zero or less keeps the default. The refusals, in the order they
// can arise:
//   "missing address"                       "address" is no text
//   "missing username", "missing password"  no stored login and no text setting
//   "missing tabletServiceIP"               "tabletServiceIP" is no text
//   "tabletServices should be an object"
//   "invalid format for spotcamCalibrations" a camera's entry is no object
//   "error parsing data streams: ...", "error parsing metadata streams: ..."
// The password is never written to a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"
#include "internal/spot/client/spotcam/zoom-converter/zoom_converter.h"
#include "internal/spot/common/common.h"

namespace tarvo::spot {

// The login the configuration group "credentials" holds for the system
// "spot": ID is the user name, Key the password; each empty when absent.
struct StoredLogin {
  std::string ID;
  std::string Key;
};

struct Settings {
  // "name": the instance name; empty: the kind.
  std::string name;
  // "address": the robot's host, or host and port ("10.0.0.3:443").
  std::string address;
  std::string username;
  std::string password;
  // "estop": {"role", "editConfig"}.
  std::string estopEndpointRole;
  bool estopConfigWritingEnabled = false;
  bool takeControlAtStartUp = false;
  bool autoClearBehaviorFaults = false;
  // "enterpriseModel".
  bool enterpriseModel = true;
  std::chrono::milliseconds pubIntervalWorldObjects{200};
  std::chrono::milliseconds pubIntervalLocalGrids{200};
  std::chrono::milliseconds pubIntervalImages{200};
  std::chrono::milliseconds pubIntervalSpotcamData{200};
  // "pollIntervalImageSources".
  std::chrono::milliseconds pollImageSourcesPeriod{60000};
  std::chrono::milliseconds downloadGraphInterval{10000};
  bool automaticallyRecordMap = false;
  std::string tabletServiceIP;
  // "tabletServices" as given (null when absent), for the remote mission
  // servers' own reader.
  std::shared_ptr<const nlohmann::json> tabletServices;
  std::string dataAcquisitionUploadDirectory;
  bool automaticallyDownloadNewData = false;
  std::chrono::milliseconds downloadNewDataPeriod{60000};
  // "automaticDownloadFileAttributes": every member a text, else none at all.
  std::map<std::string, std::string> automaticDownloadFileAttributes;
  float spotcamPanOffset = 144.0F;
  float spotcamTiltOffset = 0.0F;
  // "spotcamDefaultBitrate", fraction dropped; 0 or less: the camera's own.
  std::int64_t spotcamBitrate = 0;
  // "dockingStationId", as DockIdFromJSON converts it.
  ::tarvo::spot::DockId defaultDockingStationId = 0;
  std::map<std::string, ::tarvo::spot::zoom::CalibratedValues> spotcamCalibratedValues;
  std::vector<::tarvo::spot::DataStream> dataStreams;
  std::vector<::tarvo::spot::DataStream> metadataStreams;
  std::vector<std::string> thermalImageTypes{"csv"};
};

// Reads settings into out, key by key in the documented order, with stored
// the login of the credentials group. Values read before a refusal stay in
// out. A settings value that is not an object reads as an empty object.
Status ReadSettings(const nlohmann::json& settings, const StoredLogin& stored, const logging::Logger& log,
                    Settings& out);

// One entry per element of a "dataStreams" or "metadataStreams" array.
Result<std::vector<::tarvo::spot::DataStream>> ParseDataStreams(const nlohmann::json& streams,
                                                                const logging::Logger& log);

}  // namespace tarvo::spot
