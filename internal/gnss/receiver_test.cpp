// The receiver session against receivers on loopback and on a pseudo-terminal
// pair: frames read in pieces, writes reaching the receiver, the link opened
// again after its end, the back-off on the manual clock, bounded writes and
// prompt stops.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/devio/net.h"
#include "internal/gnss/framing_test_util.h"
#include "internal/gnss/receiver.h"
#include "testing/gnss/receiver_double.h"
#include "testing/support/process_resources.h"
#include "testing/support/pty_pair.h"
#include "testing/support/temp_dir.h"

namespace tarvo::gnss {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::kTestWait;

// Counts the frames of every connection's consumer, from the run task.
struct Frames {
  // Atomic because the session's run task adds to the counts while the test's thread polls them.
  // consumers counts the factory's calls, so it also tells how many connections have been made.
  std::atomic<int> consumers{0};
  std::atomic<int> ubx{0};
  std::atomic<int> nmea{0};
};

// Each connection gets its own instance, and all of them add to the one Frames they refer to. The
// totals therefore outlive a closed link and go on across reconnections; the Frames must outlive
// every consumer.
class Counting final : public FrameConsumer {
 public:
  explicit Counting(Frames& f) : f_(f) {}
  void OnSbf(const SbfBlock&, const FrameBytes&) override {}
  void OnUbx(const UbxMessage&, const FrameBytes&) override { ++f_.ubx; }
  void OnNmea(const NmeaFrame&) override { ++f_.nmea; }
  void OnRtcm(const RtcmHeader&, const std::shared_ptr<const nlohmann::json>&, const FrameBytes&) override {}
  void OnCommandReply(const FrameBytes&) override {}

 private:
  Frames& f_;
};

// A session wired to a log kept in memory and to the shared counts. Member order matters: session
// comes last, so it is built after the log and counts it uses and destroyed before them. The
// factory captures this, so a Rig has to stay where it was built.
struct Rig {
  explicit Rig(LinkSettings link, std::string protocol = "ubx",
               ReceiverSession::Options options = ReceiverSession::Options{})
      : out(std::make_shared<logging::MemoryOutput>()),
        log(logging::Nop().with_output(out).with_level(logging::Severity::kDebug)),
        session(ReceiverSettings{"", std::move(protocol), std::move(link)}, "0123", log,
                [this] {
                  ++frames.consumers;
                  return std::make_unique<Counting>(frames);
                },
                options) {}
  std::size_t Lines(std::string_view text) const { return out->count(text); }

  std::shared_ptr<logging::MemoryOutput> out;
  logging::Logger log;
  Frames frames;
  ReceiverSession session;
};

std::span<const std::uint8_t> Span(const std::vector<std::uint8_t>& v) { return v; }

// The TCP test cuts this frame after its fifth byte, so it must stay longer than that.
const std::vector<std::uint8_t> kEoe = testutil::UbxOf(0x01, 0x61, {1, 2, 3, 4});

// A stop must not wait for the receiver: a generous bound that only a stop
// blocked on a silent link exceeds.
void ExpectPromptStop(ReceiverSession& session) {
  // Read from the real steady clock, so the bound measures true elapsed time even in a test that
  // drives the session by a manual clock.
  const auto before = std::chrono::steady_clock::now();
  session.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST(GnssReceiverSession, TcpFramesInPiecesWritesAndAReceiverThatClosesIsReconnectedAtOnce) {
  // Port 0 lets the system choose a free port, so parallel runs do not collide; Address() then
  // gives the one chosen.
  auto listener = devio::ListenTCP(Context::Background(), "127.0.0.1:0", devio::Family::kIPv4);
  ASSERT_TRUE(listener.has_value());
  Rig rig({.type = LinkType::kTcp, .address = (*listener)->Address()});
  // Before Start there is no link, and a write fails at once instead of waiting for one.
  EXPECT_EQ(rig.session.Write(Span(kEoe)).error().what(), "no open connection to the GNSS device");
  ASSERT_TRUE(rig.session.Start(Context::Background()).has_value());

  auto peer = (*listener)->Accept();
  ASSERT_TRUE(peer.has_value());
  auto& receiver = *peer->stream;
  // The first five bytes are no whole frame, so the count reaches 1 only if the framing machine
  // keeps them until the rest comes. TCP may still hand both pieces over in one read, which must
  // give the same count.
  ASSERT_TRUE(receiver.Write(std::span(kEoe).first(5)).has_value());
  ASSERT_TRUE(receiver.Write(std::span(kEoe).subspan(5)).has_value());
  ASSERT_TRUE(Eventually([&] { return rig.frames.ubx == 1; }, kTestWait));
  // A returned Accept does not prove that the session has stored its stream yet, and a write made
  // before that fails with "no open connection". The wait closes that gap.
  ASSERT_TRUE(Eventually([&] { return rig.session.Connected(); }, kTestWait));

  // One write, exactly those bytes; a payload is written as its base64 says.
  ASSERT_TRUE(rig.session.WritePayload(R"("AAEC")", false).has_value());
  std::vector<std::uint8_t> got(16);
  std::size_t have = 0;
  // TCP keeps no write boundaries: the three bytes may come in one read or several, so the loop
  // reads on until it has them.
  while (have < 3) {
    auto n = receiver.Read(std::span(got).subspan(have));
    ASSERT_TRUE(n.has_value());
    have += *n;
  }
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 3), (std::vector<std::uint8_t>{0, 1, 2}));
  // Three characters are no whole group of four, so the padded decoder refuses them and nothing
  // can be written. The text shows the session's prefix in front of the decoder's own cause.
  const auto bad = rig.session.WritePayload(R"("AAE")", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().what(), "failed to write data to port: illegal base64 data at input byte 0");

  // The receiver closes its port: the end of the stream is read as a failure
  // and the link is dialled again at once, with a fresh consumer.
  ASSERT_TRUE(receiver.Close().has_value());
  // Blocks until the session dials a second time; no manual clock is in force here, so any wait of
  // the session would pass in real time.
  auto again = (*listener)->Accept();
  ASSERT_TRUE(again.has_value());
  // The failed read comes before the new dial, so its line is already in the log once the second
  // Accept has returned and needs no polling.
  EXPECT_GE(rig.Lines("error occurred reading from connection"), 1U);
  EXPECT_EQ(rig.Lines("connection failed; backing off..."), 0U);
  // Polled, because the connection can be accepted here before the session has made the consumer
  // for it.
  ASSERT_TRUE(Eventually([&] { return rig.frames.consumers == 2; }, kTestWait));
  ExpectPromptStop(rig.session);
  EXPECT_FALSE(rig.session.Connected());
}

TEST(GnssReceiverSession, PayloadForms) {
  struct Case {
    std::string payload;
    bool objects;
    std::optional<std::string> bytes;  // nothing: writes nothing
    std::string error;
  };
  // Expected bytes that hold a zero are built with an explicit length, since a plain C string
  // would end at the zero: "AAEC" decodes to 0, 1, 2. The same {"message": "AAEC"} appears twice
  // to show that only the flag decides whether an object carries bytes.
  const std::vector<Case> cases = {
      {R"("AAEC")", false, std::string("\x00\x01\x02", 3), ""},
      {"{}", false, std::nullopt, ""},
      {"[1, 2]", false, std::nullopt, ""},
      {"null", true, std::nullopt, ""},
      {R"({"message": "AAEC"})", false, std::nullopt, ""},
      {R"({"message": "AAEC"})", true, std::string("\x00\x01\x02", 3), ""},
      {R"({"message": [0, 255, 10]})", true, std::string("\x00\xff\x0a", 3), ""},
      {R"({"other": 1})", true, std::nullopt, ""},
      {R"({"message": [256]})", true, std::nullopt,
       "'message' should be a base64 text or an array of byte values from 0 to 255"},
      {R"({"message": 5})", true, std::nullopt, "'message' should be a base64 text or an array of byte values"},
      {R"("A")", true, std::nullopt, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    const auto got = PayloadBytes(c.payload, c.objects);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.payload;
      EXPECT_EQ(got.error().what(), c.error) << c.payload;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.payload << ": " << got.error().what();
    // Compares optionals, so "nothing to write" (nullopt) stays distinct from an empty string of
    // bytes.
    EXPECT_EQ(*got, c.bytes) << c.payload;
  }
  // Only the failure is checked here, as the text is the JSON reader's own.
  EXPECT_FALSE(PayloadBytes("not json", false).has_value());
}

TEST(GnssReceiverSession, AnUnreachableReceiverIsRetriedAfter100msWithItsCauseLoggedOnceThenRecovered) {
  std::string address;
  {
    // The probe finds a free port and gives it up at the end of the block. Nobody listens on the
    // address afterwards, so a dial to it is refused at once.
    auto probe = devio::ListenTCP(Context::Background(), "127.0.0.1:0", devio::Family::kIPv4);
    ASSERT_TRUE(probe.has_value());
    address = (*probe)->Address();
  }
  // Declared before the rig, so the session's first wait already runs on the manual clock and the
  // rig is gone before the clock is.
  ScopedManualClock clock;
  Rig rig({.type = LinkType::kTcp, .address = address});
  ASSERT_TRUE(rig.session.Start(Context::Background()).has_value());
  ASSERT_TRUE(Eventually([&] { return rig.Lines("connection failed; backing off...") == 1; }, kTestWait));
  // The first wait is exactly the minimum.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 100ms));
  // Advanced only after the wait is armed. An advance made earlier would be lost: the session
  // would then arm its 100 ms from the later time and never wake.
  clock.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return rig.Lines("connection failed; backing off...") == 2; }, kTestWait));
  // Two attempts but one line for the cause: the repeated cause is suppressed until the link
  // opens, while each back-off is still logged.
  EXPECT_EQ(rig.Lines("attempting to open connection..."), 2U);
  EXPECT_EQ(rig.Lines("unable to open connection to GNSS device"), 1U);

  // The receiver comes: the next attempt (at most 200 ms on) opens the link.
  auto listener = devio::ListenTCP(Context::Background(), address, devio::Family::kIPv4);
  ASSERT_TRUE(listener.has_value());
  std::optional<Result<devio::Accepted>> peer;
  // Accept blocks, and this thread has to keep moving the clock for the session to dial at all, so
  // it runs on a thread of its own. peer may be read only after the join.
  std::thread accept([&] { peer = (*listener)->Accept(); });
  ASSERT_TRUE(Eventually(
      [&] {
        // Each poll moves the clock by 20 ms, so a wait of 200 ms is over after ten steps.
        clock.Advance(20ms);
        return rig.session.Connected();
      },
      kTestWait));
  accept.join();
  ASSERT_TRUE(peer->has_value());
  EXPECT_EQ(rig.Lines("recovered"), 1U);
  EXPECT_EQ(rig.Lines("opened connection to GNSS device"), 1U);

  // It goes again: reopened at once, then after exactly 100 ms, the back-off
  // having started again at the open.
  // Counted while the link is up: once the peer closes, the session may
  // fail its next open before this test reads the count again.
  const auto failed = rig.Lines("connection failed; backing off...");
  // The listener goes first. Were the peer closed first, the immediate reopen could still succeed
  // against the listener and no back-off would follow.
  ASSERT_TRUE((*listener)->Close().has_value());
  ASSERT_TRUE((*peer)->stream->Close().has_value());
  ASSERT_TRUE(Eventually([&] { return rig.Lines("connection failed; backing off...") == failed + 1; }, kTestWait));
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 100ms));
  // The same cause, once more after the recovery.
  EXPECT_EQ(rig.Lines("unable to open connection to GNSS device"), 2U);
  ExpectPromptStop(rig.session);
}

TEST(GnssReceiverSession, AWriteToAReceiverThatStopsReadingEndsAtItsDeadline) {
  auto listener = devio::ListenTCP(Context::Background(), "127.0.0.1:0", devio::Family::kIPv4);
  ASSERT_TRUE(listener.has_value());
  // A time-out of 200 ms in place of the default 5 s keeps the test short.
  Rig rig({.type = LinkType::kTcp, .address = (*listener)->Address()}, "ubx", {.write_timeout = 200ms});
  ASSERT_TRUE(rig.session.Start(Context::Background()).has_value());
  // The peer is accepted and kept but never read. Keeping it open matters: a closed peer would end
  // the write with a connection error, not with the time-out.
  auto peer = (*listener)->Accept();
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(Eventually([&] { return rig.session.Connected(); }, kTestWait));
  // More than every socket buffer on the way holds.
  const std::vector<std::uint8_t> flood(std::size_t{64} << 20, 0x55);
  // 64 MiB in one write: the first part fills the buffers, and the rest can only wait for the
  // deadline.
  const auto written = rig.session.Write(flood);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().is(devio::ErrTimeout)) << written.error().what();
  ExpectPromptStop(rig.session);
}

TEST(GnssReceiverSession, UdpReadsDatagramsOnceTheSessionHasSpoken) {
  auto receiver = devio::ListenUDP(Context::Background(), "127.0.0.1:0", devio::Family::kIPv4);
  ASSERT_TRUE(receiver.has_value());
  Rig rig({.type = LinkType::kUdp, .address = (*receiver)->Address()});
  ASSERT_TRUE(rig.session.Start(Context::Background()).has_value());
  ASSERT_TRUE(Eventually([&] { return rig.session.Connected(); }, kTestWait));
  // The session has to speak first: the receiver learns its address only from this datagram
  // (heard->from), and the replies below go there.
  ASSERT_TRUE(rig.session.Write(Span(kEoe)).has_value());
  std::vector<std::uint8_t> buf(64);
  auto heard = (*receiver)->ReadFrom(buf);
  ASSERT_TRUE(heard.has_value());
  // One write makes one datagram, so its size is that of the whole frame.
  EXPECT_EQ(heard->size, kEoe.size());
  // An empty datagram is an empty read, not the end of the link.
  ASSERT_TRUE((*receiver)->WriteTo({}, heard->from).has_value());
  ASSERT_TRUE((*receiver)->WriteTo(kEoe, heard->from).has_value());
  ASSERT_TRUE(Eventually([&] { return rig.frames.ubx == 1; }, kTestWait));
  // Still the first consumer: had the empty datagram counted as the end of the stream, the link
  // would have been reopened and a second one made.
  EXPECT_EQ(rig.frames.consumers, 1);
  EXPECT_EQ(rig.Lines("error occurred reading from connection"), 0U);
  ExpectPromptStop(rig.session);
}

// CPU time used by all threads of the process. Sleeping adds nothing to it, so a run task that
// spins shows up while one that waits does not.
double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(GnssReceiverSession, SerialLinesGetTheirSpeedAndAnUnpluggedLineIsReopenedWithoutSpinning) {
  testing::TempDir dir;
  struct Case {
    LinkSettings link;
    speed_t speed;
  };
  int n = 0;
  // The USB case asks for 115200 and still expects 9600, because a USB link ignores the configured
  // speed. The first case sets no speed and so pins the serial default of 115200.
  for (const Case& c : {Case{{.type = LinkType::kSerial}, B115200},
                        Case{{.type = LinkType::kUsb, .baud = 115200}, B9600},
                        Case{{.type = LinkType::kSerial, .baud = 57600, .stop_bits = devio::StopBits::kTwo}, B57600}}) {
    // Links of their own: a killed socat leaves its links behind, and they
    // come to life again when the system hands their terminals' numbers out.
    const std::string dev = dir.path() + "/dev" + std::to_string(n);
    const std::string feed_path = dir.path() + "/feed" + std::to_string(n++);
    auto pair = std::make_unique<testing::PtyPair>(dev, feed_path);
    ASSERT_TRUE(pair->Ready());
    LinkSettings link = c.link;
    link.address = pair->dev();
    Rig rig(link, "sbf");
    ASSERT_TRUE(rig.session.Start(Context::Background()).has_value());
    ASSERT_TRUE(Eventually([&] { return rig.session.Connected(); }, kTestWait));
    EXPECT_EQ(testing::gnss::LineSpeed(pair->dev()), c.speed) << static_cast<int>(c.link.type) << " " << c.link.baud;

    const int feed = testing::OpenFeed(pair->feed());
    ASSERT_GE(feed, 0);
    const std::string gga = "$GPGGA,153824.00,4916.4500,N,12311.1200,W,1,08,0.9,545.4,M,46.9,M,,*75\r\n";
    // Cut after "$GPGGA,153", so the sentence is complete only with the second write. The session
    // runs the sbf protocol here and must still count the NMEA sentence.
    ASSERT_EQ(::write(feed, gga.data(), 10), 10);
    ASSERT_EQ(::write(feed, gga.data() + 10, gga.size() - 10), static_cast<ssize_t>(gga.size() - 10));
    ASSERT_TRUE(Eventually([&] { return rig.frames.nmea == 1; }, kTestWait));
    ::close(feed);

    // Only the first of the three cases goes through the unplugging, so the one-second sleep is
    // paid once.
    if (c.link.type == LinkType::kSerial && c.speed == B115200) {
      // Unplugged: the hang-up ends the read loop, the device is gone, and
      // the back-off keeps the task idle.
      pair->Kill();
      // The names are removed by hand since killing the pair leaves them behind; with them gone,
      // opening the device fails.
      std::filesystem::remove(dev);
      std::filesystem::remove(feed_path);
      ASSERT_TRUE(Eventually([&] { return rig.Lines("connection failed; backing off...") >= 1; }, kTestWait));
      const double before = ProcessCpuSeconds();
      std::this_thread::sleep_for(1s);
      // A single spinning thread would use about 1 s of CPU time over this 1 s sleep, so 0.3 tells
      // spinning from the few short attempts of the back-off.
      EXPECT_LT(ProcessCpuSeconds() - before, 0.3);
      // Plugged in again under the same names: reopened.
      pair = std::make_unique<testing::PtyPair>(dev, feed_path);
      ASSERT_TRUE(pair->Ready());
      ASSERT_TRUE(Eventually([&] { return rig.frames.consumers == 2 && rig.session.Connected(); }, kTestWait));
      EXPECT_GE(rig.Lines("error occurred reading from connection"), 1U);
    }
    ExpectPromptStop(rig.session);
  }
}

TEST(GnssReceiverSession, LinksThatCannotOpenSayWhy) {
  struct Case {
    LinkSettings link;
    std::string cause;
  };
  for (const Case& c : {Case{{.type = LinkType::kNone, .address = "x"},
                             "unable to open connection for unknown connection type"},
                        Case{{.type = LinkType::kSerial, .address = "/dev/null", .stop_bits = devio::StopBits::kOnePointFive},
                             "1.5 stop bits need 5 data bits"},
                        Case{{.type = LinkType::kSerial, .address = "/dev/null", .baud = -5}, "unsupported baud rate -5"}}) {
    auto opened = OpenLink(Context::Background(), c.link);
    ASSERT_FALSE(opened.has_value());
    // Looks for the cause anywhere in the text, so words put around it do not break the test.
    EXPECT_NE(opened.error().what().find(c.cause), std::string::npos) << opened.error().what();
  }
}

TEST(GnssReceiverSession, StartAndStopRoundsGiveBackTheirThreadsAndDescriptors) {
  auto listener = devio::ListenTCP(Context::Background(), "127.0.0.1:0", devio::Family::kIPv4);
  ASSERT_TRUE(listener.has_value());
  Rig rig({.type = LinkType::kTcp, .address = (*listener)->Address()});
  // The round owns its peer, whose descriptor belongs to this same process and would otherwise be
  // counted. An ASSERT in here leaves only the lambda, not the test.
  const auto round = [&] {
    ASSERT_TRUE(rig.session.Start(Context::Background()).has_value());
    auto peer = (*listener)->Accept();
    ASSERT_TRUE(peer.has_value());
    ASSERT_TRUE(Eventually([&] { return rig.session.Connected(); }, kTestWait));
    rig.session.Stop();
  };
  // One round runs before the baseline, so that what the process sets up once is not taken for a
  // leak. After that, a single descriptor lost per round would add up to 20.
  round();
  const auto baseline = testing::ProcessResources::Now();
  for (int i = 0; i < 20; ++i) {
    round();
  }
  EXPECT_TRUE(testing::BackToBaseline(baseline));
}

}  // namespace
}  // namespace tarvo::gnss
