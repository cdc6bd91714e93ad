// UTF-8 byte classification shared by the text writers (log lines, canonical
// JSON): one definition of what a valid sequence is.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvo::utf8 {

// True for a continuation byte (10xxxxxx).
inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence that starts at s[i] (a byte >= 0x80),
// or 0 when it is not one: overlong forms, surrogates, code points above
// U+10FFFF and truncated sequences are invalid.
inline std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char c = at(0);
  if (c >= 0xC2 && c <= 0xDF) {
    return IsContinuation(at(1)) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && IsContinuation(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && IsContinuation(at(2)) && IsContinuation(at(3)) ? 4 : 0;
  }
  return 0;
}

// The longest beginning of s of at most max bytes that does not end inside
// a UTF-8 sequence (a cut before a continuation byte moves back to the
// sequence's first byte).
inline std::string_view Prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) {
    return s;
  }
  std::size_t n = max;
  while (n > 0 && IsContinuation(static_cast<unsigned char>(s[n]))) {
    --n;
  }
  return s.substr(0, n);
}

// True when the whole text is valid UTF-8 (the empty text is).
inline bool Valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = SequenceLength(s, i);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace tarvo::utf8
