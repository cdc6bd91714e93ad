/*
 * Translates topic names between MQTT and telemetry form and checks names and filters against the
 * broker's rules. Both checks run the same scan over the text, BrokenTextRule, and the filter
 * check then walks the levels to place the wildcards. The two prefix functions do not call the
 * checks, so a name built by AddTopicPrefix has to be checked separately. Nothing here keeps state
 * between calls.
 */
#include "internal/mqtt/topics.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "corelib/strings/quote.h"
#include "corelib/url/url.h"
#include "corelib/utf8/utf8.h"

namespace tarvo::kinds::mqtt {

namespace {

// The bytes a topic keeps unescaped in its telemetry name.
constexpr std::string_view kKeptTopicBytes = "-_.~$&+=@/";

// The code point of the valid sequence of n bytes at s[i].
std::uint32_t CodePoint(std::string_view s, std::size_t i, std::size_t n) {
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
  // signed.
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  // The lead byte loses its length marker and each following byte adds six bits: C3 A9 gives (0x03
  // << 6) | 0x29 = 0xE9.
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

// The mask ignores the lowest bit and the plane, so it catches the last two code points of every
// plane: 0x1FFFF & 0xFFFE is 0xFFFE.
bool NonCharacter(std::uint32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

// The first rule of topic names and filters that text breaks ("a topic name
// may not ..."), where the wildcards stand aside for a filter: 1 to 65535
// bytes of valid UTF-8 without the NUL, control characters or Unicode
// non-characters, and for a name without "+" and "#".
std::optional<std::string> BrokenTextRule(std::string_view text, bool filter) {
  const auto rule = [&](std::string_view r) { return fmt::format("a topic {} {}", filter ? "filter" : "name", r); };
  if (text.empty()) {
    return rule("may not be empty");
  }
  if (text.size() > std::numeric_limits<std::uint16_t>::max()) {
    return rule("may not be longer than 65535 bytes");
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A length of 0 marks an invalid sequence and must be refused before CodePoint, which reads n
    // bytes without checking them.
    const std::size_t n = c < 0x80 ? 1 : utf8::SequenceLength(text, i);
    if (n == 0) {
      return rule("must be valid UTF-8");
    }
    const std::uint32_t point = CodePoint(text, i, n);
    if (!filter && (point == '+' || point == '#')) {
      return rule("may not hold the wildcards \"+\" and \"#\"");
    }
    if (point == 0) {
      return rule("may not hold the NUL character");
    }
    // The second range includes controls that take two bytes in UTF-8, such as C2 85 for U+0085,
    // which is why the test is on code points rather than bytes.
    if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) {
      return rule("may not hold control characters");
    }
    if (NonCharacter(point)) {
      return rule("may not hold Unicode non-characters");
    }
    i += n;
  }
  return std::nullopt;
}

}  // namespace

Status CheckTopicName(std::string_view topic) {
  const auto refuse = [&](std::string why) {
    return Fail(Error("invalid MQTT topic " + strings::QuoteText(topic), Error(std::move(why))));
  };
  if (auto broken = BrokenTextRule(topic, false)) {
    return refuse(*broken);
  }
  return Ok();
}

Status CheckTopicFilter(std::string_view filter) {
  const auto refuse = [&](std::string why) {
    return Fail(Error("invalid MQTT topic filter " + strings::QuoteText(filter), Error(std::move(why))));
  };
  if (auto broken = BrokenTextRule(filter, true)) {
    return refuse(*broken);
  }
  // Each wildcard is a whole level; "#" only the last.
  for (std::size_t start = 0;;) {
    // find gives npos on the last level; clamping it to the size makes end == filter.size() the
    // sign of the last level below.
    const std::size_t end = std::min(filter.find('/', start), filter.size());
    const std::string_view level = filter.substr(start, end - start);
    if (level.size() > 1 && level.find_first_of("+#") != std::string_view::npos) {
      return refuse("a wildcard \"+\" or \"#\" must be a whole level of a topic filter");
    }
    // "#/" is refused here too: the slash after "#" opens one more, empty level.
    if (level == "#" && end != filter.size()) {
      return refuse("the wildcard \"#\" must be the last level of a topic filter");
    }
    if (end == filter.size()) {
      return Ok();
    }
    start = end + 1;
  }
}

std::string RemoveTopicPrefix(std::string_view prefix, std::string_view topic) {
  std::string encoded = url::PathSegmentEscape(topic, kKeptTopicBytes);
  if (prefix.empty()) {
    return encoded;
  }
  const std::string head = std::string(prefix) + "/";
  // The slash in head makes the match end at a level: "robots/r1" is not cut from "robots/r10/x",
  // and a topic equal to the prefix stays whole.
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
  // Tested after decoding, so a slash written as "%2F" counts as well. Only one is removed: "//x"
  // becomes "robots/r1//x".
  if (rest.starts_with('/')) {
    rest.remove_prefix(1);
  }
  return std::string(prefix) + "/" + std::string(rest);
}

}  // namespace tarvo::kinds::mqtt
