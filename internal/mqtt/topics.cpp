#include "internal/mqtt/topics.h"

#include <cstdint>
#include <limits>

#include "corelib/strings/quote.h"
#include "corelib/url/url.h"
#include "corelib/utf8/utf8.h"

namespace tarvo::kinds::mqtt {

namespace {

// The bytes a topic keeps unescaped in its telemetry name.
constexpr std::string_view kKeptTopicBytes = "-_.~$&+=@/";

// The code point of the valid sequence of n bytes at s[i].
std::uint32_t CodePoint(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool NonCharacter(std::uint32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

}  // namespace

Status CheckTopicName(std::string_view topic) {
  const auto refuse = [&](std::string_view why) {
    return Fail(Error("invalid MQTT topic " + strings::QuoteText(topic), Error(std::string(why))));
  };
  if (topic.empty()) {
    return refuse("a topic name may not be empty");
  }
  if (topic.size() > std::numeric_limits<std::uint16_t>::max()) {
    return refuse("a topic name may not be longer than 65535 bytes");
  }
  for (std::size_t i = 0; i < topic.size();) {
    const auto c = static_cast<unsigned char>(topic[i]);
    const std::size_t n = c < 0x80 ? 1 : utf8::SequenceLength(topic, i);
    if (n == 0) {
      return refuse("a topic name must be valid UTF-8");
    }
    const std::uint32_t point = CodePoint(topic, i, n);
    if (point == '+' || point == '#') {
      return refuse("a topic name may not hold the wildcards \"+\" and \"#\"");
    }
    if (point == 0) {
      return refuse("a topic name may not hold the NUL character");
    }
    if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) {
      return refuse("a topic name may not hold control characters");
    }
    if (NonCharacter(point)) {
      return refuse("a topic name may not hold Unicode non-characters");
    }
    i += n;
  }
  return Ok();
}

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
