// The "mavlink" kind's settings: read in their order into the node's
// configuration and the paths of the XML definitions.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/shared/settings/settings.h"
#include "mavwire/node/node.h"

namespace tarvo::kinds::mavlink {

// What the settings set. A key that is absent (or of another JSON type)
// leaves its field as it was, so a record that is read again keeps what an
// earlier reading set there.
struct Config {
  std::string name;  // the instance name; empty: not given
  std::string xmlPath;
  std::vector<std::string> xmlIncludes;
  mavwire::node::NodeConf nConf;
};

// The declaration: the settings as given, every one silent (the kind judges
// the values itself) and none ever written to a log line.
struct Declared {
  std::string name;
  std::string dialectPath;
  std::string dialectIncludePath;
  double systemId = 0;
  double componentId = 0;
  double outVersion = 0;
  nlohmann::json outKey;
  nlohmann::json inKey;
  bool streamRequestEnable = false;
  double streamRequestFrequency = 0;
  bool heartbeatEnable = true;
  double heartbeatPeriod = 0;
  double heartbeatAutopilotType = 0;
  double heartbeatSystemType = 0;
  nlohmann::json endpoints;
};
const settings::Spec<Declared>& SettingsSpec();

// Reads the settings into c, key by key in their order; the first failure is
// returned and what was read before it stays in c. The include list is
// emptied and the frame version set to MAVLink 2 first.
Status ReadSettings(const nlohmann::json* settings, const logging::Logger& log, Config& c);

}  // namespace tarvo::kinds::mavlink
