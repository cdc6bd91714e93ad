/*
 * Two independent helpers for integer literals: one strips the base prefix and names the base, the
 * other checks where underscores stand. Neither checks that the digits suit the base.
 */
#include "corelib/strings/integer_text.h"

#include <cstddef>

#include "corelib/strings/strings.h"

namespace tarvo::strings {

int TakeBasePrefix(std::string_view& digits) {
  if (digits.empty() || digits[0] != '0') {
    return 10;
  }
  // A bare "0x" is too short for a prefix, so it counts as octal with "x" left over, which is no
  // octal digit.
  if (digits.size() >= 3) {
    switch (ToLower(digits[1])) {
      case 'b':
        digits.remove_prefix(2);
        return 2;
      case 'o':
        digits.remove_prefix(2);
        return 8;
      case 'x':
        digits.remove_prefix(2);
        return 16;
      default:
        break;
    }
  }
  digits.remove_prefix(1);
  return 8;
}

bool UnderscoresBetweenDigits(std::string_view text) {
  // What the last character was: '^' the start, '0' a digit or a base
  // prefix, '_' an underscore, '!' anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    text.remove_prefix(1);
  }
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' && (ToLower(text[1]) == 'b' || ToLower(text[1]) == 'o' || ToLower(text[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = ToLower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    const char c = ToLower(text[i]);
    // Letters count as digits just after "0x", so "0xa_b" passes and "1_a" fails.
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  // An underscore at the very end has no digit after it.
  return saw != '_';
}

}  // namespace tarvo::strings
