// The names of an API's services and topics, the paths the settings' path
// parameters expand a template into, and the poller key a subscription's
// source names.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"
#include "internal/http-api/requests/api.h"

namespace tarvo::kinds::http_v2 {

// "apis/<api>/<path>/<method in lower case>", cleaned: empty and "."
// segments removed, ".." resolved, no trailing slash; the case of the path
// kept.
std::string parseServiceName(std::string_view api, std::string_view path, std::string_view method);
// "apis/<api>/<path>", cleaned the same way.
std::string topicName(std::string_view api, std::string_view path);

// The cartesian product of the lists, the first varying slowest; any empty
// list makes it empty.
std::vector<std::vector<std::string>> generateCombinations(const std::vector<std::vector<std::string>>& lists);

// The path with every "{name}" of the API's path parameters replaced by each
// combination of their values; placeholders without values stay.
std::vector<std::string> generatePathCombinations(const http_api::requests::API& api, const std::string& path);

// The identity of a poller: two subscriptions with equal keys share one.
struct pollerKey {
  std::string api;
  std::string path;
  std::chrono::nanoseconds interval{std::chrono::seconds(1)};
  std::string streamMode;
  std::string parseMode;

  auto operator<=>(const pollerKey&) const = default;
};

// The API name and the path of a topic name ("apis/<api>[/<path>]"): fails
// with "invalid topic format <topic>" for one of fewer than two parts.
Result<std::pair<std::string, std::string>> SplitTopic(const std::string& topic);

// The key of a source ("<topic>[?<query>]") whose topic splits into api and
// path: "int" (first value; 1 s when absent or empty), "stream" and "parse"
// verbatim. Fails with "failed to parse source as URL <source>: <cause>" and
// "invalid interval format <int>: <cause>"; an interval of zero or less with
// "invalid interval format <int>: interval must be positive".
Result<pollerKey> ParseKey(const std::string& source, std::string api, std::string path);

// The members of the source's query other than "int", "stream" and "parse"
// that have a value, each with its first value; empty for a source that
// does not parse.
std::map<std::string, std::string> QueryParamsOf(const std::string& source);

// The first value of the source's query member; empty when it has none.
std::string QueryFirst(const std::string& source, const std::string& name);

// The query value lists of a source (nothing when it does not parse).
Result<std::map<std::string, std::vector<std::string>>> SourceQuery(const std::string& source);

}  // namespace tarvo::kinds::http_v2
