// Byte streams to devices: serial lines, TCP and UDP, each over one
// non-blocking descriptor whose every wait is a poll on the descriptor and
// on a wake-up, so that Close from another thread or the end of the context
// the stream was opened with ends a blocked call within milliseconds.
//
// Results are told apart by kind, never by text:
//   ErrEndOfStream  the peer closed a TCP stream, or a terminal hung up;
//   ErrTimeout      a read or write deadline passed, or a dial timed out;
//   ErrClosed       the stream was closed (by Close or by its context).
// Failures of the system come wrapped: "failed to read: <cause>".
//
// Deadlines are on real time (std::chrono::steady_clock, not the agent's
// clock that tests may hold still): they bound real input and output.
#pragma once

#include <chrono>

#include "corelib/core/error.h"

namespace tarvo::devio {

extern const ErrorKind ErrEndOfStream;  // "end of stream"
extern const ErrorKind ErrTimeout;      // "i/o timeout"
extern const ErrorKind ErrClosed;       // "use of closed connection"

// A moment on real time; Deadline{} (kNoDeadline) means none.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline{};

// Which addresses a dial or a listener may use.
enum class Family {
  kAny,   // IPv4 or IPv6, whichever the address is
  kIPv4,  // IPv4 only: a name resolves to IPv4 addresses, an IPv6 literal is refused
};

}  // namespace tarvo::devio
