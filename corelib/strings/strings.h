// Small text helpers shared across the agent. All of them work on bytes and
// know only ASCII: bytes 0x80-0xFF are never folded, trimmed or changed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::strings {

// Whether a and b are equal ignoring ASCII case ("Content-Type" and
// "content-type" are; bytes outside A-Z/a-z must match exactly).
bool EqualFold(std::string_view a, std::string_view b);

// The characters the trimming functions remove by default: space, tab,
// newline, carriage return, form feed and vertical tab.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\r\f\v";
// Space and tab only: the blanks around HTTP header values and template words.
inline constexpr std::string_view kSpaceAndTab = " \t";

// s without the leading and trailing characters that appear in chars.
std::string_view Trim(std::string_view s, std::string_view chars = kAsciiWhitespace);
// s without the leading characters that appear in chars.
std::string_view TrimLeft(std::string_view s, std::string_view chars = kAsciiWhitespace);
// s without the trailing characters that appear in chars.
std::string_view TrimRight(std::string_view s, std::string_view chars = kAsciiWhitespace);

// s with A-Z turned into a-z (ToLower) or a-z into A-Z (ToUpper); every other
// byte is kept as it is.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// One byte c folded the same way.
constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

enum class Base64Alphabet {
  kStandard,  // "+" and "/" (RFC 4648, section 4)
  kUrl,       // "-" and "_" (RFC 4648, section 5)
};

enum class Base64Padding {
  // Encoding ends with "=" to a multiple of four characters; decoding requires
  // that length and allows "=" only as the last one or two characters.
  kRequired,
  // Encoding writes no "="; decoding takes text with or without it (when "="
  // is present the text must be a multiple of four long, as padded text is).
  kOptional,
};

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                         Base64Padding padding = Base64Padding::kRequired);

// The bytes that Base64 text stands for. Fails with "illegal base64 data at
// input byte N" (N counted from 0) on a character outside the alphabet, a
// misplaced "=" or a length that no encoding gives.
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                 Base64Padding padding = Base64Padding::kRequired);

// The boolean words "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F",
// "FALSE", "false", "False"; any other text fails with
// `parsing "<text>": invalid syntax`.
Result<bool> ParseBool(std::string_view text);

// The MD5 digest of bytes as 32 lower-case hexadecimal characters.
std::string Md5Hex(std::string_view bytes);
// The MD5 digest of bytes as its 16 raw bytes.
std::string Md5Sum(std::string_view bytes);

// The MD5 digest of bytes that arrive in pieces (a file or a request body
// read a buffer at a time): Update with each piece in order, then Sum gives
// the 16 raw bytes that Md5Sum gives for all the pieces joined, and starts
// the digest over, empty.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(std::string_view bytes);
  std::string Sum();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarvo::strings
