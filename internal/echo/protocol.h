// The echo device's line protocol: one request line, one answer line, each
// ended by "\n". A request "SAY <text>" is answered "OK <text>" (the device
// says the text back) or "ERR <reason>" (it refuses).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::echo {

// The longest answer line the client reads, without its "\n".
inline constexpr std::size_t kMaxLine = 4096;

extern const ErrorKind ErrRefused;  // "refused"

// The request line that makes the device say the text; fails for a text
// that holds a line break (it would end the line early).
Result<std::string> EncodeSay(std::string_view text);
// What the device said from its answer line (without "\n"): the text of an
// "OK" answer, ErrRefused ("refused: <reason>") for an "ERR" one.
Result<std::string> DecodeAnswer(std::string_view line);

}  // namespace tarvo::echo
