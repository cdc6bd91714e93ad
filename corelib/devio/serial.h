// Serial lines (and USB serial adaptors) through the kernel's terminal
// interface: raw bytes, no flow control, the speed, data bits, parity and
// stop bits of the line's settings.
#pragma once

#include <termios.h>

#include <memory>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/devio/stream.h"

namespace tarvo::devio {

enum class Parity { kNone, kOdd, kEven, kMark, kSpace };

enum class StopBits { kOne, kOnePointFive, kTwo };

struct SerialConfig {
  std::string path;
  unsigned baud = 9600;
  int data_bits = 8;
  Parity parity = Parity::kNone;
  StopBits stop_bits = StopBits::kOne;
};

// The line settings written into t: raw mode (no echo, no line editing, no
// translation), receiver on, modem lines ignored, no hardware or software
// flow control, and the speed, character size, parity and stop bits of
// config. The terminal interface has no 1.5 stop bits: a line gives them
// with two stop bits set at 5 data bits, so 1.5 needs 5 data bits. Fails,
// leaving t as it was, on a speed outside the terminal interface's rates
// ("unsupported baud rate N"), data bits outside 5 to 8 ("unsupported data
// bits N") or 1.5 stop bits at other data bits ("1.5 stop bits need 5 data
// bits").
Status ApplyLineSettings(const SerialConfig& config, termios& t);

// Opens the device at config.path, configures the line and gives its byte
// stream (reads of what arrived; a hang-up is ErrEndOfStream). Bad settings
// are refused before anything is opened; a path that is not a terminal is
// refused with the path in the error. The end of ctx closes the stream.
Result<std::unique_ptr<Stream>> OpenSerial(const Context& ctx, const SerialConfig& config);

}  // namespace tarvo::devio
