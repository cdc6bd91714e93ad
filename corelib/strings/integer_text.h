// Pieces of reading integer literals written as in source code: a base
// prefix ("0b", "0o", "0x", or a lone leading "0" for octal) and
// underscores that separate digits ("1_000", "0x_ff").
#pragma once

#include <string_view>

namespace tarvo::strings {

// Takes the base prefix off digits (a text without its sign) and returns the
// base it names: 2, 8 or 16 for "0b", "0o" and "0x" (in either case) when at
// least one character follows, 8 for any other leading "0" (which it takes
// off), 10 otherwise (digits unchanged).
int TakeBasePrefix(std::string_view& digits);

// Whether every underscore of the literal text (its sign included) stands
// between two digits or between a base prefix and a digit; a text without
// underscores passes. The digits themselves are not checked.
bool UnderscoresBetweenDigits(std::string_view text);

}  // namespace tarvo::strings
