// Duration text: the one parser and formatter of the code base.
//
// The text is an optional sign and one or more decimal numbers, each with a
// unit: "300ms", "-1.5h", "1h30m", "2h45m10.5s". Units are "ns", "us" (or
// "µs", either micro sign), "ms", "s", "m" and "h". The lone text "0" is
// zero as well.
//
// Format writes the form Parse reads: hours, minutes and seconds for
// durations of at least one second ("1h2m3s", "6h0m0s", "1.5s"), a single
// unit below that ("250ms", "1.5µs", "10ns"), "0s" for zero, and a leading
// "-" for negative durations.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::duration {

// The duration the text denotes. Fails for empty or malformed text, an
// unknown unit and a value outside the range of std::chrono::nanoseconds.
Result<std::chrono::nanoseconds> Parse(std::string_view text);

// The text of d in the form described above.
std::string Format(std::chrono::nanoseconds d);

}  // namespace tarvo::duration
