// A streaming walk over JSON text: the members of an object or the
// elements of an array in order, each handed out as its raw text and its
// JSON type, without building a tree. A string's raw text is what stands
// between its quote marks, escapes undecoded; any other value's is its
// whole text (an object or array with its brackets). A nested value is
// skipped by a bracket scan with its own stack, never by recursion, so no
// nesting depth can exhaust the call stack.
//
//   Status s = jsonwalk::ObjectEach(text, [&](std::string_view name, std::string_view raw,
//                                            jsonwalk::Type type) -> Status { ... });
//
// The walk stops at the first error, its own or the callback's, which it
// returns unchanged; members before it have been handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::ros::jsonwalk {

enum class Type { kString, kNumber, kObject, kArray, kBoolean, kNull };

inline constexpr std::string_view kObjectError = "Value looks like object, but can't find closing '}' symbol";
inline constexpr std::string_view kArrayError = "Value is array, but can't find closing ']' symbol";
inline constexpr std::string_view kUnknownType = "Unknown value type";
inline constexpr std::string_view kMalformedValue =
    "Value looks like Number/Boolean/None, but can't find its end: ',' or '}' symbol";
inline constexpr std::string_view kOverflow = "Value is number, but overflowed while parsing";
inline constexpr std::string_view kMalformedJSON = "Malformed JSON error";
inline constexpr std::string_view kStringError = "Value is string, but can't find closing '\"' symbol";
inline constexpr std::string_view kBadEscape = "Encountered an invalid escape sequence in a string";

// A failure with one of the texts above (they hold braces, so they are no
// format strings).
inline std::unexpected<Error> Failure(std::string_view text) { return Fail(Error(std::string(text))); }

struct Token {
  std::string_view raw;
  Type type = Type::kNull;
};

// The value that starts at text[pos] (blanks before it skipped); pos ends
// just after it.
Result<Token> ReadValue(std::string_view text, std::size_t& pos);
// A member name's raw text with the JSON escapes decoded.
Result<std::string> DecodeName(std::string_view raw);
void SkipSpace(std::string_view text, std::size_t& pos);
// The value of the n hexadecimal digits at s[at], or false.
bool HexDigits(std::string_view s, std::size_t at, std::size_t n, std::uint32_t& out);
// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendUtf8(std::string& out, std::uint32_t cp);

// Calls fn(name, raw, type) for each member of the object that text starts
// with; text after its closing brace is not read.
template <class Fn>
Status ObjectEach(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  SkipSpace(text, pos);
  if (pos >= text.size() || text[pos] != '{') {
    return Failure(kObjectError);
  }
  ++pos;
  SkipSpace(text, pos);
  if (pos < text.size() && text[pos] == '}') {
    return Ok();
  }
  while (true) {
    SkipSpace(text, pos);
    if (pos >= text.size()) {
      return Failure(kObjectError);
    }
    if (text[pos] != '"') {
      return Failure(kMalformedJSON);
    }
    Result<Token> key = ReadValue(text, pos);
    if (!key) {
      return Fail(std::move(key.error()));
    }
    Result<std::string> name = DecodeName(key->raw);
    if (!name) {
      return Fail(std::move(name.error()));
    }
    SkipSpace(text, pos);
    if (pos >= text.size()) {
      return Failure(kObjectError);
    }
    if (text[pos] != ':') {
      return Failure(kMalformedJSON);
    }
    ++pos;
    SkipSpace(text, pos);
    if (pos >= text.size()) {
      return Failure(kObjectError);
    }
    Result<Token> value = ReadValue(text, pos);
    if (!value) {
      return Fail(std::move(value.error()));
    }
    if (Status s = fn(std::string_view(*name), value->raw, value->type); !s) {
      return s;
    }
    SkipSpace(text, pos);
    if (pos >= text.size()) {
      return Failure(kObjectError);
    }
    if (text[pos] == '}') {
      return Ok();
    }
    if (text[pos] != ',') {
      return Failure(kMalformedJSON);
    }
    ++pos;
  }
}

// Calls fn(raw, type) for each element of the array that text starts with.
template <class Fn>
Status ArrayEach(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  SkipSpace(text, pos);
  if (pos >= text.size() || text[pos] != '[') {
    return Failure(kArrayError);
  }
  ++pos;
  SkipSpace(text, pos);
  if (pos < text.size() && text[pos] == ']') {
    return Ok();
  }
  while (true) {
    SkipSpace(text, pos);
    if (pos >= text.size()) {
      return Failure(kArrayError);
    }
    Result<Token> value = ReadValue(text, pos);
    if (!value) {
      return Fail(std::move(value.error()));
    }
    if (Status s = fn(value->raw, value->type); !s) {
      return s;
    }
    SkipSpace(text, pos);
    if (pos >= text.size()) {
      return Failure(kArrayError);
    }
    if (text[pos] == ']') {
      return Ok();
    }
    if (text[pos] != ',') {
      return Failure(kMalformedJSON);
    }
    ++pos;
  }
}

}  // namespace tarvo::ros::jsonwalk
