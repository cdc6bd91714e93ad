// Readers of numbers written as in source code: integers with base prefixes
// and underscores between digits, floats in decimal or hexadecimal notation.
// The flow conversions, the MAVLink mission text and the TCP bridge's frame
// keys read their numbers with them.
#pragma once

#include <cstdint>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::strings {

// Base prefixes ("0x", "0o", "0b", a leading "0" for octal) and single
// underscores between digits when base is 0; no blanks; a value outside
// bits is an error.
Result<std::int64_t> ParseInt(std::string_view text, int base, int bits);
Result<std::uint64_t> ParseUint(std::string_view text, int base, int bits);
// Decimal or hexadecimal (with a binary exponent) floats, "inf",
// "infinity" and "nan" in any letter case, underscores as for integers; a
// finite text beyond the range of bits (32 or 64) is an error.
Result<double> ParseFloat(std::string_view text, int bits);

}  // namespace tarvo::strings
