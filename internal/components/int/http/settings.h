// The "http" kind's sources: configured HTTP requests polled into topics,
// read from the "sources" object of the settings, and the request record
// that the poll tasks, the control handler and "makeRequest" send.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"

namespace tarvo::kinds::http {

inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};

// One HTTP exchange to make.
struct Request {
  std::string Address;
  std::string Method = "GET";
  std::string Body;
  // Names as given; they are sent under their canonical form.
  std::vector<std::pair<std::string, std::string>> Headers;
  // The limit of the whole exchange; zero or less: kDefaultTimeout.
  std::chrono::milliseconds Timeout{0};
  // Non-empty: the answer's body is written to this path and not returned.
  std::string DestinationFile;
  bool SkipVerifyTLS = false;
};

// One configured source: its request, polled once an interval.
struct Source {
  std::string Name;
  // The topic's schema template ("%s" or "%[1]s" for the topic's URI); empty:
  // the schema follows the answers.
  std::string Response;
  std::chrono::milliseconds Interval{0};
  Request Req;
};

// The setting "name" when it is a text, else the empty text (as is a value
// that is no object).
std::string ReadInstanceName(const nlohmann::json& settings);

// A header value of the settings as text: a string unchanged, a number in
// its shortest general form (1000000 gives 1e+06), a boolean true or false,
// null the empty text, an object or array its compact JSON.
std::string HeaderValueText(const nlohmann::json& value);

// Reads the "sources" object of the settings into sources, one source after
// the other, each replacing an earlier one of its name. The first source
// that does not read ends the reading with its error; the sources stored
// before it stay. No "sources" key reads nothing.
Status ReadSources(const nlohmann::json& settings, std::map<std::string, Source>& sources,
                   const logging::Logger& log);

}  // namespace tarvo::kinds::http
