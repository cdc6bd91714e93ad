/*
 * Tests the serial settings as pure flag arithmetic on a termios, then the opened line over a
 * pseudo-terminal pair made by socat. In the pair tests OpenSerial opens one end and a plain
 * descriptor, the feed, plays the device at the other. They cover bytes in both directions, the
 * hang-up, a blocked read ended by Close or by cancelling the context, and refusals. Descriptor
 * counts taken before and after show that nothing stays open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/devio/serial.h"
#include "testing/support/process_resources.h"
#include "testing/support/pty_pair.h"
#include "testing/support/temp_dir.h"

extern char** environ;

namespace tarvo::devio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each good case starts from a termios full of contrary flags and checks each group of bits on its
// own, so a flag that is merely added and not cleared first shows up. The bad cases check the
// exact message and that the termios is untouched.
TEST(DevioSerialSettings, MapsEachSettingOntoTheTerminalFlags) {
  struct Case {
    SerialConfig config;
    speed_t speed;
    tcflag_t size;
    tcflag_t parity;  // of PARENB, PARODD, CMSPAR
    bool two_stop_bits;
  };
  // Fields left out take the defaults of SerialConfig: the first case sets only the speed and so
  // expects CS8, no parity and one stop bit. The rates include both ends of the table, 50 and
  // 4000000.
  const Case cases[] = {
      {{.path = "", .baud = 9600}, B9600, CS8, 0, false},
      {{.path = "", .baud = 50, .data_bits = 5}, B50, CS5, 0, false},
      {{.path = "", .baud = 4000000, .data_bits = 7, .parity = Parity::kEven}, B4000000, CS7, PARENB, false},
      {{.path = "", .baud = 115200, .parity = Parity::kOdd}, B115200, CS8, PARENB | PARODD, false},
      {{.path = "", .baud = 57600, .data_bits = 6, .parity = Parity::kMark}, B57600, CS6, PARENB | CMSPAR | PARODD,
       false},
      {{.path = "", .baud = 19200, .parity = Parity::kSpace, .stop_bits = StopBits::kTwo}, B19200, CS8,
       PARENB | CMSPAR, true},
      {{.path = "", .baud = 1200, .data_bits = 5, .stop_bits = StopBits::kOnePointFive}, B1200, CS5, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.baud);
    termios t{};
    // Flags a previous user of the line left behind must not survive.
    t.c_cflag = CRTSCTS | CSTOPB | PARENB | PARODD | CMSPAR;
    t.c_iflag = IXON | IXOFF | IXANY | ICRNL;
    t.c_lflag = ECHO | ICANON;
    ASSERT_TRUE(ApplyLineSettings(c.config, t));
    EXPECT_EQ(::cfgetospeed(&t), c.speed);
    EXPECT_EQ(::cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop_bits);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0U);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0U);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0U);
  }

  // Settings that must be refused, each with the full text of its error.
  struct Bad {
    SerialConfig config;
    const char* says;
  };
  const Bad bad[] = {
      {{.path = "", .baud = 12345}, "unsupported baud rate 12345"},
      {{.path = "", .baud = 0}, "unsupported baud rate 0"},
      {{.path = "", .baud = 9600, .data_bits = 9}, "unsupported data bits 9"},
      {{.path = "", .baud = 9600, .data_bits = 4}, "unsupported data bits 4"},
      {{.path = "", .baud = 9600, .data_bits = 8, .stop_bits = StopBits::kOnePointFive},
       "1.5 stop bits need 5 data bits"},
  };
  for (const auto& b : bad) {
    termios t{};
    // A recognisable value: CS7 is not the default size, so a partial write of the settings would
    // change it.
    t.c_cflag = CS7;
    auto s = ApplyLineSettings(b.config, t);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), b.says);
    EXPECT_EQ(t.c_cflag, static_cast<tcflag_t>(CS7)) << "a refused setting changed the flags";
  }
}

using testing::OpenFeed;
using testing::PtyPair;

// Follows one line through its life: a write, a read, a look at the settings the device kept, then
// the loss of the far side.
TEST(DevioSerial, BytesBothWaysOverAPseudoTerminalAndItsHangUp) {
  testing::TempDir dir;
  PtyPair pty(dir.path());
  ASSERT_TRUE(pty.Ready()) << "socat did not make its pseudo-terminals";
  const SerialConfig config{.path = pty.dev(), .baud = 115200, .data_bits = 8, .parity = Parity::kOdd,
                            .stop_bits = StopBits::kTwo};
  auto opened = OpenSerial(Context::Background(), config);
  ASSERT_TRUE(opened) << opened.error().what();
  auto& line = **opened;
  const int feed = OpenFeed(pty.feed());
  ASSERT_GE(feed, 0);

  ASSERT_TRUE(line.Write(std::string_view("$GPGGA,1*00\r\n")));
  std::string seen;
  std::array<char, 64> buf{};
  // The sentence is 13 bytes, 11 characters and the CR LF, and may arrive in pieces. Getting CR
  // and LF back unchanged also shows that output is not translated.
  while (seen.size() < 13) {
    const ssize_t n = ::read(feed, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    seen.append(buf.data(), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(seen, "$GPGGA,1*00\r\n");
  // The first byte has its top bit set, so a line that cut input to seven bits would fail the
  // comparison below.
  ASSERT_EQ(::write(feed, "\xb5\x62\x01\x07", 4), 4);
  std::string got;
  // A read gives whatever has arrived, which may be fewer than the four bytes.
  while (got.size() < 4) {
    auto n = line.Read(std::span<char>(buf.data(), buf.size()));
    ASSERT_TRUE(n) << n.error().what();
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, "\xb5\x62\x01\x07");

  // What the agent set, read back through a second open of the device. A
  // pseudo-terminal keeps the speed, the stop bits and the parity's sense.
  const int again = ::open(pty.dev().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(again, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(again, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_NE(t.c_cflag & CSTOPB, 0U);
  EXPECT_NE(t.c_cflag & PARODD, 0U);
  ::close(again);
  ::close(feed);

  // The far side goes away: the stream ends at once, every later read too.
  line.SetReadDeadline(Clock::now() + 5s);
  pty.Kill();
  const auto start = Clock::now();
  auto end = line.Read(std::span<char>(buf.data(), buf.size()));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrEndOfStream)) << end.error().what();
  int reads = 0;
  // The end must be repeatable: a thousand further reads each give the same error. The one-second
  // limit below is shorter than the 5 s read deadline, so a read that waited for its deadline
  // would fail the test.
  for (; reads < 1000; ++reads) {
    auto again_end = line.Read(std::span<char>(buf.data(), buf.size()));
    ASSERT_FALSE(again_end);
    ASSERT_TRUE(again_end.error().is(ErrEndOfStream)) << again_end.error().what();
  }
  EXPECT_LT(Clock::now() - start, 1s);
}

// Checks both ways of ending a read that has nothing to receive, then that repeated opens leave no
// descriptor behind.
TEST(DevioSerial, ABlockedReadEndsAtCloseAndAtTheContextsEnd) {
  testing::TempDir dir;
  PtyPair pty(dir.path());
  ASSERT_TRUE(pty.Ready());
  const int feed = OpenFeed(pty.feed());  // holds the far side open: no hang-up
  ASSERT_GE(feed, 0);
  for (const bool by_context : {false, true}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Shared with the lambda, so the stream outlives the read that runs on the other thread.
    std::shared_ptr<Stream> line = std::move(OpenSerial(ctx, {.path = pty.dev(), .baud = 9600}).value());
    auto pending = std::async(std::launch::async, [line] {
      std::array<std::uint8_t, 8> b{};
      return line->Read(b);
    });
    // Still pending after 150 ms: the read really is waiting when it is ended, and does not fail
    // on its own.
    ASSERT_EQ(pending.wait_for(150ms), std::future_status::timeout);
    const auto start = Clock::now();
    if (by_context) {
      cancel();
    } else {
      ASSERT_TRUE(line->Close());
    }
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, 100ms);
    // The reader sees the same error whichever way the stream was ended.
    EXPECT_TRUE(pending.get().error().is(ErrClosed));
    cancel();
  }
  // Opening and closing the line gives back every descriptor.
  const auto baseline = testing::ProcessResources::Now();
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto line = OpenSerial(ctx, {.path = pty.dev(), .baud = 9600});
    ASSERT_TRUE(line) << line.error().what();
    // Even rounds close the stream explicitly before the cancel; odd rounds leave the closing to
    // the cancel. In both, the stream is then destroyed at the end of the round.
    if (i % 2 == 0) {
      ASSERT_TRUE((*line)->Close());
    }
    cancel();
  }
  EXPECT_TRUE(testing::BackToBaseline(baseline, 5s, {.threads = 0, .fds = 0}));
  ::close(feed);
}

// Covers three refusals at three depths: a regular file that opens but has no terminal settings, a
// path that cannot be opened, and a rate refused before the open.
TEST(DevioSerial, WhatIsNoTerminalOrNoGoodSettingOpensNothing) {
  testing::TempDir dir;
  testing::WriteFile(dir / "plain", "not a device");
  const auto before = testing::ProcessResources::Now();
  auto file = OpenSerial(Context::Background(), {.path = dir / "plain", .baud = 9600});
  ASSERT_FALSE(file);
  // The error must name both the path and the reason, since the caller may have several lines
  // configured.
  EXPECT_NE(file.error().what().find(dir / "plain"), std::string::npos) << file.error().what();
  EXPECT_NE(file.error().what().find("not a terminal"), std::string::npos) << file.error().what();

  auto missing = OpenSerial(Context::Background(), {.path = dir / "none", .baud = 9600});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().what().find(dir / "none"), std::string::npos);

  // Settings are checked before the device is touched: a path that does
  // not exist still fails on the setting.
  auto rate = OpenSerial(Context::Background(), {.path = dir / "none", .baud = 31337});
  ASSERT_FALSE(rate);
  EXPECT_NE(rate.error().what().find("unsupported baud rate 31337"), std::string::npos) << rate.error().what();
  // The regular file was opened for a moment, so an equal count shows that its error path closed
  // it again.
  EXPECT_EQ(testing::ProcessResources::Now().fds, before.fds);
}

}  // namespace
}  // namespace tarvo::devio
