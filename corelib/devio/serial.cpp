/*
 * Turns a baud rate, character size, parity and stop bits into termios flags and opens a terminal
 * device with them. OpenSerial runs ApplyLineSettings twice: first on a scratch termios, so that a
 * bad setting fails before the device is opened, then on the settings read from the device. Until
 * Stream::Adopt takes the descriptor, each failure after the open has to close it here.
 */
#include "corelib/devio/serial.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

namespace tarvo::devio {

namespace {

struct Rate {
  unsigned baud;
  speed_t speed;
};

// The terminal interface's standard rates.
constexpr Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

Result<speed_t> SpeedOf(unsigned baud) {
  for (const auto& rate : kRates) {
    if (rate.baud == baud) {
      return rate.speed;
    }
  }
  return Fail("unsupported baud rate {}", baud);
}

Result<tcflag_t> SizeOf(int data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    case 8:
      return CS8;
    default:
      return Fail("unsupported data bits {}", data_bits);
  }
}

}  // namespace

// Builds the result in a copy and assigns it to t as the last step, so any failure on the way
// leaves t unchanged.
Status ApplyLineSettings(const SerialConfig& config, termios& t) {
  auto speed = SpeedOf(config.baud);
  if (!speed) {
    return Fail(std::move(speed.error()));
  }
  auto size = SizeOf(config.data_bits);
  if (!size) {
    return Fail(std::move(size.error()));
  }
  if (config.stop_bits == StopBits::kOnePointFive && config.data_bits != 5) {
    return Fail("1.5 stop bits need 5 data bits");
  }
  termios out = t;
  ::cfmakeraw(&out);
  out.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // The settings below are only OR-ed in, so old bits must go first: CS6 over a leftover CS8 would
  // still read as CS8. CS5 is zero on Linux and shows only once CSIZE is cleared.
  out.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  out.c_cflag |= CLOCAL | CREAD | *size;
  switch (config.parity) {
    case Parity::kNone:
      break;
    case Parity::kOdd:
      out.c_cflag |= PARENB | PARODD;
      break;
    case Parity::kEven:
      out.c_cflag |= PARENB;
      break;
    case Parity::kMark:
      // With CMSPAR the parity bit is constant: PARODD set makes it 1 (mark), PARODD clear makes
      // it 0 (space).
      out.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case Parity::kSpace:
      out.c_cflag |= PARENB | CMSPAR;
      break;
  }
  // Two and 1.5 stop bits share this flag; the check above has already limited 1.5 to 5 data bits.
  if (config.stop_bits != StopBits::kOne) {
    out.c_cflag |= CSTOPB;
  }
  // Reads never block in the kernel (the descriptor is non-blocking and the
  // stream polls): take whatever has arrived.
  out.c_cc[VMIN] = 1;
  out.c_cc[VTIME] = 0;
  if (::cfsetispeed(&out, *speed) != 0 || ::cfsetospeed(&out, *speed) != 0) {
    return Fail("unsupported baud rate {}", config.baud);
  }
  t = out;
  return Ok();
}

Result<std::unique_ptr<Stream>> OpenSerial(const Context& ctx, const SerialConfig& config) {
  termios settings{};
  if (auto checked = ApplyLineSettings(config, settings); !checked) {
    return Fail(std::move(checked.error()).wrap(fmt::format("failed to open serial port {}", config.path)));
  }
  // O_NOCTTY keeps the port from becoming the process's controlling terminal. O_NONBLOCK keeps the
  // open from waiting for a carrier, and the stream needs it afterwards.
  const int fd = ::open(config.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return Fail(detail::SystemError(fmt::format("failed to open serial port {}", config.path), errno));
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(detail::SystemError(fmt::format("failed to open serial port {}: not a terminal", config.path), err));
  }
  if (auto applied = ApplyLineSettings(config, t); !applied) {
    ::close(fd);
    return Fail(std::move(applied.error()).wrap(fmt::format("failed to open serial port {}", config.path)));
  }
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(detail::SystemError(fmt::format("failed to configure serial port {}", config.path), err));
  }
  return Stream::Adopt(fd, StreamKind::kTerminal, ctx, config.path, config.path);
}

}  // namespace tarvo::devio
