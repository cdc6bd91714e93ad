// The camera package's own pieces of configuration: the inputs of the
// stream URLs and the lens values of the settings.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"
#include "internal/dji/functions/cameras/manager.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::cameras {

// The last path segment of each slot's stream.
struct streamNames {
  std::string payload = "payload";
  std::string fpv = "fpv";
  std::string dock = "dock";
};

struct streamUrlsParameters {
  StreamProtocol protocol = StreamProtocol::kRtmp;
  std::string endpoint;
  std::string namespace_;
  std::string user;
  std::string password;
  std::string auth;
  streamNames names;

  // Each slot's URL: the endpoint's path joined with the namespace, the
  // slot's name and, for WebRTC, "whip", then the credential query with its
  // values escaped as query components.
  Result<StreamUrls> Urls() const;
};

// The project id and callsign: "project/callsign".
std::string defaultStreamNamespace(shared::Component& cmpt);
// What comes before the first "://"; empty when nothing does.
std::string getPrefixFromUrl(const std::string& url);
// Reads the stream keys of "cameras"; every bad or missing key keeps its
// default with a log line. The user and password are left empty.
streamUrlsParameters parseStreamUrlParameters(shared::Component& cmpt, const nlohmann::json& settings);

// A lens value of the settings: a number cut towards zero, taken as a Lens
// without a range check.
Result<Lens> parseLense(const nlohmann::json& v);
// Stops at the first element that is not a lens value.
Result<std::vector<Lens>> parseLensesSlice(const nlohmann::json& list);

}  // namespace tarvo::dji::cameras
