#include "internal/components/int/http-v2/paths.h"

#include <utility>

#include "corelib-shared/files/paths.h"
#include "corelib/duration/duration.h"
#include "corelib/strings/strings.h"
#include "corelib/url/url.h"

namespace tarvo::kinds::http_v2 {

namespace {

std::string CleanRelative(const std::string& joined) {
  std::string out = files::CleanPath(joined);
  return out == "." ? std::string() : out;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string parseServiceName(std::string_view api, std::string_view path, std::string_view method) {
  return CleanRelative("apis/" + std::string(api) + "/" + std::string(path) + "/" + strings::ToLower(method));
}

std::string topicName(std::string_view api, std::string_view path) {
  return CleanRelative("apis/" + std::string(api) + "/" + std::string(path));
}

std::vector<std::vector<std::string>> generateCombinations(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::vector<std::string>> out{{}};
  for (const auto& list : lists) {
    std::vector<std::vector<std::string>> next;
    for (const auto& prefix : out) {
      for (const auto& value : list) {
        auto combination = prefix;
        combination.push_back(value);
        next.push_back(std::move(combination));
      }
    }
    out = std::move(next);
  }
  return out;
}

std::vector<std::string> generatePathCombinations(const http_api::requests::API& api, const std::string& path) {
  if (path.find('{') == std::string::npos) {
    return {path};
  }
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> lists;
  for (const auto& [name, values] : api.PathParams) {
    if (path.find("{" + name + "}") != std::string::npos) {
      names.push_back(name);
      lists.push_back(values);
    }
  }
  if (names.empty()) {
    return {path};
  }
  std::vector<std::string> out;
  for (const auto& combination : generateCombinations(lists)) {
    std::string expanded = path;
    for (std::size_t i = 0; i < names.size(); ++i) {
      ReplaceAll(expanded, "{" + names[i] + "}", combination[i]);
    }
    out.push_back(std::move(expanded));
  }
  return out;
}

Result<std::pair<std::string, std::string>> SplitTopic(const std::string& topic) {
  const auto first = topic.find('/');
  if (first == std::string::npos) {
    return Fail("invalid topic format {}", topic);
  }
  const auto second = topic.find('/', first + 1);
  if (second == std::string::npos) {
    return std::pair{topic.substr(first + 1), std::string()};
  }
  return std::pair{topic.substr(first + 1, second - first - 1), topic.substr(second + 1)};
}

Result<std::map<std::string, std::vector<std::string>>> SourceQuery(const std::string& source) {
  auto parsed = url::Parse(source);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  return url::ParseQuery(parsed->RawQuery);
}

namespace {

std::string First(const std::map<std::string, std::vector<std::string>>& query, const std::string& name) {
  const auto it = query.find(name);
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

std::string QueryFirst(const std::string& source, const std::string& name) {
  auto query = SourceQuery(source);
  return query ? First(*query, name) : std::string();
}

Result<pollerKey> ParseKey(const std::string& source, std::string api, std::string path) {
  auto query = SourceQuery(source);
  if (!query) {
    return Fail(query.error(), "failed to parse source as URL {}", source);
  }
  pollerKey key{.api = std::move(api), .path = std::move(path), .interval = std::chrono::seconds(1), .streamMode = {}, .parseMode = {}};
  if (const std::string interval = First(*query, "int"); !interval.empty()) {
    auto d = duration::Parse(interval);
    if (!d) {
      return Fail(d.error(), "invalid interval format {}", interval);
    }
    if (d->count() <= 0) {
      return Fail("invalid interval format {}: interval must be positive", interval);
    }
    key.interval = *d;
  }
  key.streamMode = First(*query, "stream");
  key.parseMode = First(*query, "parse");
  return key;
}

std::map<std::string, std::string> QueryParamsOf(const std::string& source) {
  std::map<std::string, std::string> out;
  auto query = SourceQuery(source);
  if (!query) {
    return out;
  }
  for (const auto& [name, values] : *query) {
    if (name == "int" || name == "stream" || name == "parse" || values.empty() || values.front().empty()) {
      continue;
    }
    out[name] = values.front();
  }
  return out;
}

}  // namespace tarvo::kinds::http_v2
