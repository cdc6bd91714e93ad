#include "internal/components/int/mqtt/topics.h"

#include "corelib/url/url.h"

namespace tarvo::kinds::mqtt {

namespace {

// The bytes a topic keeps unescaped in its telemetry name.
constexpr std::string_view kKeptTopicBytes = "-_.~$&+=@/";

}  // namespace

std::string RemoveTopicPrefix(std::string_view prefix, std::string_view topic) {
  std::string encoded = url::PathSegmentEscape(topic, kKeptTopicBytes);
  if (prefix.empty()) {
    return encoded;
  }
  const std::string head = std::string(prefix) + "/";
  if (encoded.starts_with(head)) {
    encoded.erase(0, head.size());
  }
  return encoded;
}

Result<std::string> AddTopicPrefix(std::string_view prefix, std::string_view text) {
  auto decoded = url::PathUnescape(text);
  if (!decoded) {
    return std::unexpected(decoded.error());
  }
  if (prefix.empty()) {
    return *decoded;
  }
  std::string_view rest = *decoded;
  if (rest.starts_with('/')) {
    rest.remove_prefix(1);
  }
  return std::string(prefix) + "/" + std::string(rest);
}

}  // namespace tarvo::kinds::mqtt
