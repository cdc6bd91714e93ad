// The settings of an "anybotics" instance, read by SetConfig from its
// configuration's "settings" map. A value of the wrong JSON type counts as
// absent; a key that is absent keeps the value an earlier configuration
// gave it.
//
//   "name"                 the instance name (taken when not empty)
//   "address"              required: the robot's gRPC target, "host:port"
//   "robotName"            required: the robot's name on its API
//   "certPath", "keyPath"  the PEM client pair; empty: the installation's
//   "caCertPath"           PEM roots the robot's certificate is checked
//                          against; empty: the host's store
//   "uploadDataDirectory"  where inspection data goes; empty: the cache
//                          directory's "data/raw/anymal"
//   "thermalImageType"     one thermal output format ("csv", "jpg", "jpeg",
//                          "tiff"), or else
//   "thermalImageTypes"    a list of them (other members are skipped)
//   "isSimulation"         plain text to a simulated robot
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::anybotics {

struct Settings {
  std::string name;
  std::string address;
  std::string robot_name;
  std::string cert_path;
  std::string key_path;
  std::string ca_cert_path;
  std::string upload_data_directory;
  // As given; Configure resolves them into thermal_image_types.
  std::string thermal_image_type;
  std::vector<std::string> thermal_image_type_list;
  bool is_simulation = false;

  // The output formats of thermal measurements, each "csv", "jpg" or "tiff".
  std::vector<std::string> thermal_image_types;

  bool operator==(const Settings&) const = default;
};

// The one declaration of the settings: their decoder and their schema.
const settings::Spec<Settings>& SettingsSpec();

// What one configuration makes of the settings an instance holds: the new
// settings, or the failure with the value read before the first missing
// required key stored in `held` ("missing address in anymal settings",
// "missing robotName in anymal settings"). The upload data directory starts
// empty every time.
Status Configure(const nlohmann::json& given, Settings& held, const logging::Logger& log);

}  // namespace tarvo::anybotics
