/*
 * Turns the string metadata of a control message into the fields of an MQTT PUBLISH and stops at
 * the first value that cannot be read. One local map serves every lookup, and an absent flag or
 * content type goes through the same parser as a sent one, by way of a default text. The current
 * time is an argument, so no clock is read here.
 */
#include "internal/mqtt/control.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "corelib-shared/v2/types/services.h"
#include "corelib/core/saturating.h"
#include "corelib/strings/strings.h"
#include "corelib/url/url.h"
#include "corelib/utf8/utf8.h"

namespace tarvo::kinds::mqtt {

namespace {

constexpr std::string_view kUserPrefix = "mqtt.user.";

}  // namespace

Result<::tarvo::mqtt::Publish> BuildPublishFromControl(const std::string& topic, const types::ControlMessage& message,
                                                       time::TimePoint now) {
  const std::map<std::string, std::string> meta = message.Meta();
  const auto get = [&](const std::string& key) -> std::optional<std::string> {
    auto it = meta.find(key);
    return it == meta.end() ? std::nullopt : std::optional<std::string>(it->second);
  };

  ::tarvo::mqtt::Publish p;
  p.Topic = topic;
  p.QoS = 0;
  auto retain = strings::ParseBool(get("mqtt.retain").value_or("false"));
  if (!retain) {
    return Fail(retain.error(), "failed to parse retain flag from metadata");
  }
  p.Retain = *retain;

  auto content_type = url::PathUnescape(get("mqtt.contentType").value_or(""));
  if (!content_type) {
    return Fail(content_type.error(), "failed to unescape content type from metadata");
  }
  p.ContentType = std::move(*content_type);

  p.Payload = message.Payload();
  p.PayloadFormat = utf8::Valid(p.Payload) ? 1 : 0;

  for (const auto& [key, value] : meta) {
    // The map is sorted, so the properties go out in key order, not in the order they were set;
    // "mqtt.user.a" becomes the property "a".
    if (key.starts_with(kUserPrefix)) {
      p.UserProperties.push_back({key.substr(kUserPrefix.size()), value});
    }
  }

  if (auto ttl_text = get("ttl")) {
    auto ttl = types::ParseDuration(*ttl_text);
    if (!ttl) {
      return Fail(ttl.error(), "failed to parse TTL from metadata");
    }
    // A life past the clock's range ends at the clock's last moment.
    const time::TimePoint end = core::SaturatingAdd(message.Created(), *ttl);
    // A life that ends exactly now counts as over, so what is left below is above zero.
    if (end <= now) {
      return Fail("message TTL has already expired");
    }
    const auto left = end - now;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    // The cast to seconds drops the fraction: 19.5 s gives 19, and 0.5 s gives 0, which is raised
    // to 1. The cap is applied in 64 bits, before the narrowing, which would otherwise wrap a long
    // life to a short one.
    p.MessageExpiry = seconds < 1 ? 1U : static_cast<std::uint32_t>(std::min<std::int64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
  }
  return p;
}

}  // namespace tarvo::kinds::mqtt
