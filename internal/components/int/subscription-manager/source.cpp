/*
 * Reads the text of sources, sender ids and topic patterns and turns it into parts, keys, match
 * results and delivery settings. The functions keep no state, so each result depends on the
 * arguments alone. Malformed input gives a neutral answer such as zero, no match or an empty
 * result, not an error. Pattern matching runs in stages: text is decoded to code points, the
 * pattern becomes tokens, and the tokens are then run over the topic. Functions that return string
 * views point into the caller's text, which must outlive them.
 */
#include "internal/components/int/subscription-manager/source.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "corelib/duration/duration.h"
#include "corelib/url/url.h"

namespace tarvo::kinds::subscription_manager {

// Empty parts are kept, so "/cam/t" gives "", "cam" and "t", and an empty source gives one empty
// part; the result is never empty. A slash inside the query splits too.
std::vector<std::string_view> SplitSource(std::string_view source) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = source.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(source.substr(start));
      return parts;
    }
    parts.push_back(source.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string QueryText(std::string_view source) {
  const auto mark = source.find('?');
  if (mark == std::string_view::npos) {
    return {};
  }
  std::string text(source.substr(mark + 1));
  // Further question marks act as separators: "/c/t?int=1s?depth=2" yields "int=1s&depth=2", so
  // both parameters are found.
  std::replace(text.begin(), text.end(), '?', '&');
  return text;
}

std::int64_t SourceDepth(std::string_view source) {
  const auto query = url::ParseQuery(QueryText(source));
  const auto it = query.find("depth");
  if (it == query.end() || it->second.empty()) {
    return 0;
  }
  const std::string& text = it->second.front();
  std::int64_t depth = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), depth);
  // The number must fill the whole value: "3x" stops early and an overflow sets the error, and
  // both give 0. A negative number is returned as it is.
  if (error != std::errc() || end != text.data() + text.size()) {
    return 0;
  }
  return depth;
}

std::string_view KeyComponent(std::string_view key) {
  if (key.starts_with('/')) {
    key.remove_prefix(1);
  }
  return key.substr(0, key.find('/'));
}

// A member id with a detail also answers to the part before its first "::". So "router::viewer"
// matches "router" and itself, but not "route" or "router::other". The rule is one-way: member
// "router" does not match asked "router::viewer".
bool SenderMatches(std::string_view member, std::string_view asked) {
  if (member == asked) {
    return true;
  }
  const auto separator = member.find("::");
  return separator != std::string_view::npos && member.substr(0, separator) == asked;
}

namespace {

// Code points of UTF-8 text; a byte that starts no valid sequence stands for
// itself.
std::u32string CodePoints(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length; 0 marks a continuation byte or a lead
    // that no sequence uses.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    // The bounds test must come before the loop, which reads the following bytes without checking
    // again.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not
    // characters: read byte by byte, an overlong "\xC1\x9B" is never "[".
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && value >= kLeast[length] && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
    if (!valid) {
      out.push_back(lead);
      // Only one byte is consumed, so a valid sequence starting at the next byte is still
      // recognised.
      ++i;
      continue;
    }
    out.push_back(value);
    i += length;
  }
  return out;
}

struct Token {
  enum Kind { kLiteral, kAnyOne, kStar, kClass } kind = kLiteral;
  char32_t c = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool Accepts(char32_t x) const {
    switch (kind) {
      case kLiteral:
        return x == c;
      case kAnyOne:
      case kStar:
        return x != U'/';
      case kClass: {
        const bool in = std::any_of(ranges.begin(), ranges.end(), [x](const auto& r) { return r.first <= x && x <= r.second; });
        return in != negated;
      }
    }
    return false;
  }
};

// The tokens of the pattern, or nothing when it is malformed.
std::optional<std::vector<Token>> Tokens(const std::u32string& pattern) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  // One class member: a character, or an escaped one; "-" and "]" need the
  // escape.
  auto member = [&](char32_t& out) {
    if (i >= pattern.size() || pattern[i] == U'-' || pattern[i] == U']') {
      return false;
    }
    if (pattern[i] == U'\\') {
      if (++i >= pattern.size()) {
        return false;
      }
    }
    out = pattern[i++];
    return true;
  };
  while (i < pattern.size()) {
    const char32_t c = pattern[i];
    Token token;
    if (c == U'*') {
      token.kind = Token::kStar;
      ++i;
      if (!tokens.empty() && tokens.back().kind == Token::kStar) {
        continue;  // "**" is the same as "*" here
      }
    } else if (c == U'?') {
      token.kind = Token::kAnyOne;
      ++i;
    } else if (c == U'\\') {
      if (i + 1 >= pattern.size()) {
        return std::nullopt;
      }
      token.c = pattern[i + 1];
      i += 2;
    } else if (c == U'[') {
      token.kind = Token::kClass;
      ++i;
      if (i < pattern.size() && pattern[i] == U'^') {
        token.negated = true;
        ++i;
      }
      while (true) {
        if (i >= pattern.size()) {
          return std::nullopt;  // not closed
        }
        // A "]" closes the class only after at least one range. In "[]" it reaches member instead,
        // which refuses it, and the whole pattern is malformed.
        if (pattern[i] == U']' && !token.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo = 0;
        if (!member(lo)) {
          return std::nullopt;
        }
        char32_t hi = lo;
        if (i < pattern.size() && pattern[i] == U'-') {
          ++i;
          // A range must ascend, so "[z-a]" is malformed; a single character is stored as a range
          // from itself to itself.
          if (!member(hi) || hi < lo) {
            return std::nullopt;
          }
        }
        token.ranges.emplace_back(lo, hi);
      }
    } else {
      token.c = c;
      ++i;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace

// The pattern must cover the whole topic, and a malformed pattern matches nothing. All possible
// pattern positions advance together, without backtracking, so the time is bounded by pattern
// length times topic length, however many stars there are.
bool MatchTopicPattern(std::string_view pattern_text, std::string_view topic_text) {
  const auto tokens = Tokens(CodePoints(pattern_text));
  if (!tokens) {
    return false;
  }
  const std::size_t n = tokens->size();
  // The set of positions in the pattern reachable after the text read so
  // far; a star may also be passed over without reading.
  std::vector<char> now(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  // Going upwards lets one pass carry a position across stars, since a mark set at s + 1 is seen
  // in the next step.
  auto close = [&](std::vector<char>& set) {
    for (std::size_t s = 0; s < n; ++s) {
      if (set[s] && (*tokens)[s].kind == Token::kStar) {
        set[s + 1] = 1;
      }
    }
  };
  now[0] = 1;
  close(now);
  for (const char32_t x : CodePoints(topic_text)) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t s = 0; s < n; ++s) {
      if (!now[s] || !(*tokens)[s].Accepts(x)) {
        continue;
      }
      // A star stays in place to read more; other tokens move on. With "a*" and "ab", "a" leads to
      // position 1, which close extends to 2; "b" keeps the star at 1, and close marks 2 again,
      // the end, so it matches.
      next[(*tokens)[s].kind == Token::kStar ? s : s + 1] = 1;
      any = true;
    }
    if (!any) {
      return false;
    }
    close(next);
    std::swap(now, next);
  }
  return now[n] != 0;
}

types::QueryMap HandledQuery(const types::TarvoURI& uri, const std::vector<std::string>& handled) {
  types::QueryMap out;
  if (!uri.Query) {
    return out;
  }
  for (const auto& key : handled) {
    const auto it = uri.Query->find(key);
    // An empty value counts as absent, so "mode=" gives the same result as no mode at all. Only
    // the first value of a key is kept.
    if (it != uri.Query->end() && !it->second.empty() && !it->second.front().empty()) {
      out[key] = {it->second.front()};
    }
  }
  return out;
}

// Subscriptions that differ only in parameters outside handled get the same key. With handled
// {"mode"}, "/c/t?int=1s" and "/c/t?int=5s&mode=" share one key without a query, while
// "/c/t?mode=a" gets its own.
std::string NormalisedKey(const types::TarvoURI& uri, const std::vector<std::string>& handled) {
  types::TarvoURI base = uri;
  // The query is dropped on the copy only, because HandledQuery below still reads it from uri.
  base.Query.reset();
  auto local = base.ToLocal();
  std::string key = local ? *local : "/" + uri.Path.Topic;
  key = key.substr(0, key.find('?'));
  const auto query = HandledQuery(uri, handled);
  if (!query.empty()) {
    key += '?';
    key += url::EncodeQuery(query);
  }
  return key;
}

namespace {

// A delivery duration: the first value of the key; 0 when absent,
// unreadable or negative.
std::chrono::nanoseconds FirstDuration(const types::QueryMap& query, const std::string& key) {
  const auto it = query.find(key);
  if (it == query.end() || it->second.empty()) {
    return std::chrono::nanoseconds(0);
  }
  const auto parsed = duration::Parse(it->second.front());
  return parsed && *parsed > std::chrono::nanoseconds(0) ? *parsed : std::chrono::nanoseconds(0);
}

}  // namespace

DeliverySettings ReadDeliverySettings(const types::QueryMap& query, std::chrono::nanoseconds default_interval,
                                      std::chrono::nanoseconds min_interval) {
  using std::chrono::nanoseconds;
  DeliverySettings s;
  // For the plain flags presence is enough; their value is not looked at.
  s.changesOnly = query.contains("diff");
  s.latch = query.contains("latch");
  if (query.contains("diff.hb")) {
    s.heartbeat = FirstDuration(query, "diff.hb");
    s.changesOnly = true;
    s.latch = true;
  }
  if (query.contains("latch.hb")) {
    const auto latch_hb = FirstDuration(query, "latch.hb");
    // A positive "diff.hb" takes precedence; "latch.hb" fills the heartbeat only while it is still
    // zero.
    if (latch_hb > nanoseconds(0) && s.heartbeat == nanoseconds(0)) {
      s.heartbeat = latch_hb;
    }
    s.latch = true;
  }
  if (query.contains("int")) {
    // A present but unreadable "int" gives 0 here, not the default interval, and is then raised to
    // min_interval below.
    s.interval = FirstDuration(query, "int");
  } else {
    const nanoseconds base = s.changesOnly ? min_interval : default_interval;
    // Without "int", a heartbeat shorter than the base interval replaces it: base 1s with
    // heartbeat 500ms gives 500ms. A base of zero or less also yields to the heartbeat.
    s.interval = s.heartbeat > nanoseconds(0) && (base <= nanoseconds(0) || base > s.heartbeat) ? s.heartbeat : base;
  }
  // The minimum is applied last so that it also bounds an explicit "int" and a heartbeat.
  s.interval = std::max(s.interval, min_interval);
  return s;
}

}  // namespace tarvo::kinds::subscription_manager

namespace tarvo::kinds::subscription_manager {

// Returns the text between the first and second slash, or to the end: "/cam/t" gives "cam".
// Without a slash there is no value, whereas "/" gives an empty view, so callers can tell the two
// apart.
std::optional<std::string_view> SecondElement(std::string_view source) {
  const auto first = source.find('/');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  const auto rest = source.substr(first + 1);
  return rest.substr(0, rest.find('/'));
}

}  // namespace tarvo::kinds::subscription_manager
