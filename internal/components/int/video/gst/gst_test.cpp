/*
 * Tests the gst-launch-1.0 video pipeline from the outside in. The pure parts (command line, RTP
 * header, sequence and frame counting, bit rate) are checked with tables, and whole pipelines are
 * then run against a real gst-launch-1.0 found on the search path. A fixture gives the pipelines
 * of a test one recorder, one log, one message channel and one stats sink, so packets, log lines
 * and statuses of several pipelines in a test add up. Since packets and rates arrive from the
 * pipeline's own tasks, such results are polled for instead of read once. The last part runs a
 * pipeline in a child agent, kills that agent and checks that the process goes with it.
 */
#include "internal/components/int/video/gst/gst.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "internal/shared/message-types/rtp/wire.h"
#include "internal/shared/process/process_testing.h"
#include "testing/support/child_agent.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::video::gst {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;

// The upper bound of a wait, not a delay: a poll returns as soon as its condition holds, so a
// large value costs time in a failing run and leaves room on a slow machine.
constexpr auto kWait = 60s;

// A live H.264 source whose encoder browsers accept, as an operator's
// offer names it.
const std::string kH264 =
    "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! videoconvert ! "
    "video/x-raw,format=I420 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! "
    "video/x-h264,profile=constrained-baseline ! appsink name=appsink";

// Puts a bar between words so that a comparison shows where the command was split. "width=320"
// kept inside one word with a blank would read differently from the two words the splitter must
// make.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    out += (out.empty() ? "" : "|") + w;
  }
  return out;
}

TEST(VideoCommandLine, TheOperatorsCommandGetsTheFixedRTPEndingAndIsSplitAtWhiteSpace) {
  // The port in this text has to equal the 5004 passed to CommandLine below. Both tables append
  // this ending to their expected words.
  const std::string ending =
      "queue|silent=true|!|rtph264pay|mtu=1400|config-interval=-1|!|"
      "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264|!|queue|silent=true|!|udpsink|"
      "host=127.0.0.1|port=5004|sync=false|async=true";
  struct Case {
    std::string command;
    std::string words;
  } cases[] = {
      {"videotestsrc ! x264enc ! appsink name=appsink", "gst-launch-1.0|videotestsrc|!|x264enc|!|" + ending},
      // Without the appsink ending the whole text stays.
      {"videotestsrc ! x264enc", "gst-launch-1.0|videotestsrc|!|x264enc|!|" + ending},
      {"videotestsrc ! appsink name=other", "gst-launch-1.0|videotestsrc|!|appsink|name=other|!|" + ending},
      // No shell and no quoting: caps with blanks become several words.
      {"videotestsrc ! \"video/x-raw, width=320\" ! x264enc",
       "gst-launch-1.0|videotestsrc|!|\"video/x-raw,|width=320\"|!|x264enc|!|" + ending},
      {"  a \t\n b  ", "gst-launch-1.0|a|b|!|" + ending},
      {"", "gst-launch-1.0|!|" + ending},
      {"; rm -rf / $(reboot)", "gst-launch-1.0|;|rm|-rf|/|$(reboot)|!|" + ending},
  };
  for (const auto& c : cases) {
    const auto words = CommandLine(c.command, 5004);
    EXPECT_EQ(Joined(words), c.words) << c.command;
    EXPECT_EQ(words.front(), "gst-launch-1.0") << "the operator never chooses the program";
  }
  // The operator's sources that receive on a local port listen on this host
  // only, unless the command names an address or the deployment allows them.
  const struct {
    std::string command;
    std::set<std::string> allowed;
    std::string words;
  } listening[] = {
      {"udpsrc port=5000 ! rtph264depay", {}, "gst-launch-1.0|udpsrc|port=5000|address=127.0.0.1|!|rtph264depay|!|"},
      {"rtpsrc uri=rtp://:5004 ! rtph264depay", {},
       "gst-launch-1.0|rtpsrc|uri=rtp://:5004|address=127.0.0.1|!|rtph264depay|!|"},
      {"udpsrc port=5000 address=0.0.0.0 ! rtph264depay", {},
       "gst-launch-1.0|udpsrc|port=5000|address=0.0.0.0|!|rtph264depay|!|"},
      {"udpsrc port=5000 ! rtph264depay", {"udpsrc"}, "gst-launch-1.0|udpsrc|port=5000|!|rtph264depay|!|"},
  };
  for (const auto& c : listening) {
    EXPECT_EQ(Joined(CommandLine(c.command, 5004, c.allowed)), c.words + ending) << c.command;
  }
}

TEST(VideoCommandLine, WordsThatLoadPluginFilesAreRefused) {
  // The refused option stands as the first word, after an element and as the last word, so a check
  // of the leading options alone would not pass.
  for (const char* command : {"--gst-plugin-load=/tmp/x.so videotestsrc", "videotestsrc --gst-plugin-path=/tmp",
                              "fakesrc ! --gst-plugin-spew"}) {
    EXPECT_FALSE(CheckCommandLine(CommandLine(command, 1))) << command;
  }
  // Other options of gst-launch-1.0 stay usable: the refusal goes by the "--gst-plugin" prefix,
  // not by the leading dashes or by "--gst-".
  for (const char* command : {"videotestsrc ! x264enc", "-e videotestsrc", "--gst-debug-level=2 videotestsrc"}) {
    EXPECT_TRUE(CheckCommandLine(CommandLine(command, 1))) << command;
  }
}

TEST(StreamCounter, SequenceMissesAndAccessUnits) {
  struct Packet {
    std::uint16_t seq;
    std::uint32_t ts;
  };
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    // A miss sets the next expectation from the packet that arrived, so one late packet counts
    // twice. For 5, 7, 6: 7 arrives where 6 is expected, then 6 arrives where 8 is expected. In
    // the wrap case 65535 is followed by 0 without a miss, because the 16-bit number overflows to
    // 0.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> misses;  // expected, got
    // The counter compares with a last timestamp that begins at 0, so a stream that starts at
    // timestamp 0 gets no unit for its first frame. Timestamps 0, 0, 3000, 3000, 6000 give 2
    // units, and 3000, 3000, 6000 give 2 as well.
    std::uint32_t access_units;
  } cases[] = {
      {"wrap", {{65534, 0}, {65535, 0}, {0, 0}, {1, 0}}, {}, 0},
      {"gap", {{10, 0}, {12, 0}}, {{11, 12}}, 0},
      {"reorder", {{5, 0}, {7, 0}, {6, 0}}, {{6, 7}, {8, 6}}, 0},
      {"units from zero", {{1, 0}, {2, 0}, {3, 3000}, {4, 3000}, {5, 6000}}, {}, 2},
      {"units from a timestamp", {{1, 3000}, {2, 3000}, {3, 6000}}, {}, 2},
  };
  for (const auto& c : cases) {
    // A new counter for each case, because the expected number and the last timestamp carry over
    // from packet to packet.
    StreamCounter counter;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> misses;
    for (const auto& p : c.packets) {
      if (auto miss = counter.Count(p.seq, p.ts)) {
        misses.emplace_back(miss->expected, miss->got);
      }
    }
    EXPECT_EQ(misses, c.misses) << c.name;
    EXPECT_EQ(counter.TakeAccessUnits(), c.access_units) << c.name;
    // Taking the units also resets them; otherwise one period's frames would be counted again in
    // the next.
    EXPECT_EQ(counter.TakeAccessUnits(), 0u) << c.name;
  }
}

TEST(RTPHeader, PacketsAreTakenOrRefusedAsTheSharedRTPParserDoes) {
  // Builds a packet of the given size whose first byte is chosen by the case: the top two bits are
  // the version, 0x20 marks padding, 0x10 an extension, and the low four bits count the
  // contributing sources. Sequence 0x1234 and timestamp 0x00010203 are fixed, so a byte read from
  // the wrong place or in the wrong order shows. The size must be at least 8 for these writes.
  auto packet = [](std::uint8_t first, std::size_t size) {
    std::string p(size, '\0');
    p[0] = static_cast<char>(first);
    p[1] = 96;
    p[2] = 0x12;
    p[3] = 0x34;
    p[4] = 0x00;
    p[5] = 0x01;
    p[6] = 0x02;
    p[7] = 0x03;
    return p;
  };
  auto with = [](std::string p, std::size_t at, std::uint8_t value) {
    p[at] = static_cast<char>(value);
    return p;
  };
  // There is no expected outcome in the table; the shared parser supplies it. Two sources need 12
  // + 2 * 4 = 20 bytes, so 20 is enough and 19 is not. For padding the last byte, at index 19, is
  // the count: 20 bytes leave 8 after the header, so 4 fits and 9 does not.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"plain", packet(0x80, 100)},
      {"header only", packet(0x80, 12)},
      {"short", packet(0x80, 11)},
      {"version 1", packet(0x40, 100)},
      {"two sources", packet(0x82, 20)},
      {"sources past the end", packet(0x82, 19)},
      {"extension", with(packet(0x90, 24), 19, 1)},
      {"extension past the end", with(packet(0x90, 24), 19, 3)},
      {"extension header cut", packet(0x90, 14)},
      {"padding", with(packet(0xA0, 20), 19, 4)},
      {"padding of zero", with(packet(0xA0, 20), 19, 0)},
      {"padding past the end", with(packet(0xA0, 20), 19, 9)},
  };
  for (const auto& c : cases) {
    const auto ours = ParseRTPHeader(c.bytes);
    const auto shared = rtp::ParseRTP(c.bytes);
    // Fatal on purpose: once both parsers agree, a value in ours means there is one in shared,
    // which the lines below dereference.
    ASSERT_EQ(ours.has_value(), shared.has_value()) << c.name;
    if (ours) {
      EXPECT_EQ(ours->sequence, shared->header.sequence_number) << c.name;
      EXPECT_EQ(ours->timestamp, shared->header.timestamp) << c.name;
      EXPECT_EQ(ours->sequence, 0x1234) << c.name;
      EXPECT_EQ(ours->timestamp, 0x00010203u) << c.name;
    }
  }
}

TEST(StreamCounter, BitRateIsBitsPerSecondOfTheElapsedPeriod) {
  // 125000 bytes are 1000000 bits; spread over two seconds they make half that rate.
  EXPECT_EQ(BitRate(125000, 1s), 1000000u);
  EXPECT_EQ(BitRate(125000, 2s), 500000u);
  // 8000 bits over 1.5 seconds are 5333.33, and the fraction is dropped.
  EXPECT_EQ(BitRate(1000, 1500ms), 5333u);  // truncated
  EXPECT_EQ(BitRate(0, 1s), 0u);
  // An elapsed time of zero gives a rate of 0 instead of a division by zero.
  EXPECT_EQ(BitRate(1000, 0s), 0u);
}

// Records the packets written; fails the first `failures` writes.
class Recorder final : public RTPWriter {
 public:
  explicit Recorder(int failures = 0) : failures_(failures) {}
  // Runs on the pipeline's reader task while the test reads the packets, hence the lock. A write
  // that fails is not recorded, so the number of packets counts successful writes alone.
  Status WriteRTP(std::string_view packet) override {
    core::MutexLock lock(mu_);
    if (failures_ > 0) {
      --failures_;
      return Fail("track closed");
    }
    packets_.emplace_back(packet);
    return Ok();
  }
  // Returns a copy, so a test can walk through one snapshot while the reader keeps adding packets.
  // Two calls in a row may differ in length.
  std::vector<std::string> Packets() const {
    core::MutexLock lock(mu_);
    return packets_;
  }

 private:
  mutable core::Mutex mu_;
  int failures_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> packets_ TARVO_GUARDED_BY(mu_);
};

// Adds up the bytes the pipeline reports as sent and ignores received ones. The sum is atomic
// because the pipeline's task adds to it while the test polls it.
class RecordingStats final : public networker::Provider {
 public:
  void RegisterReceived(time::TimePoint, std::uint64_t) override {}
  void RegisterSent(time::TimePoint, std::uint64_t bytes) override { sent += bytes; }
  std::atomic<std::uint64_t> sent{0};
};

// Holds what the pipelines of one test share. The pipelines themselves are locals of the test
// bodies, so they are destroyed before the stats object they point to, as Pipeline requires.
struct PipelineTest : ::testing::Test {
  // Without a writer of its own the pipeline writes to the shared recorder. The log level is trace
  // so that lines of every severity can be counted.
  std::shared_ptr<Pipeline> Make(const std::string& command, std::shared_ptr<RTPWriter> writer = nullptr,
                                 std::set<std::string> allowed = {}) {
    if (writer == nullptr) {
      writer = recorder;
    }
    return std::make_shared<Pipeline>(std::vector<std::shared_ptr<RTPWriter>>{writer}, command,
                                      logging::Logger().with_output(lines).with_level(logging::Severity::kTrace),
                                      messages, &stats, std::move(allowed));
  }
  // Takes one status off the channel, so a test calls it once for each process that ended. The
  // wait is bounded, and an empty result equals no status, so a missing message fails the
  // comparison.
  std::optional<StreamStatus> Message() {
    auto [ctx, cancel] = WithTimeout(Context(), kWait);
    return messages->receive(ctx);
  }
  // Counts over the whole test, not for one pipeline: after two pipelines have ended their
  // readers, the count for that line is 2.
  std::size_t Lines(std::string_view msg) const { return tarvo::testing::LogEntriesWith(*lines, msg).size(); }
  // Runs after the test body, when its local pipelines have been destroyed, so a child found here
  // was left behind by one of them.
  void TearDown() override {
    EXPECT_TRUE(Eventually([] { return process::testing::Children().empty(); }, kWait)) << "a child outlived its test";
  }

  std::shared_ptr<logging::MemoryOutput> lines = std::make_shared<logging::MemoryOutput>();
  StreamMessages messages = std::make_shared<core::Channel<StreamStatus>>(0);
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  RecordingStats stats;
};

TEST_F(PipelineTest, H264FromTheProcessReachesTheTrackPacketByPacketWithItsRates) {
  auto pipeline = Make(kH264);
  ASSERT_TRUE(pipeline->Start());
  ASSERT_TRUE(Eventually([&] { return recorder->Packets().size() >= 30; }, kWait));
  std::set<int> nal_types;
  for (const auto& bytes : recorder->Packets()) {
    auto packet = rtp::ParseRTP(bytes);
    ASSERT_TRUE(packet) << "every datagram is written as the RTP packet it is";
    ASSERT_FALSE(packet->payload.empty());
    // The low five bits of the first payload byte are the NAL unit type. Type 28 is a fragment
    // (FU-A), which carries the type of the fragmented unit in the low five bits of its second
    // byte: 0x7c gives 28, and a following 0x85 then gives 5, a key frame slice.
    const int type = static_cast<unsigned char>(packet->payload[0]) & 0x1f;
    nal_types.insert(type == 28 ? (static_cast<unsigned char>(packet->payload[1]) & 0x1f) : type);
  }
  EXPECT_TRUE(nal_types.contains(7) && nal_types.contains(8)) << "SPS and PPS repeated before key frames";
  // Both rates stay 0 until the housekeeper has finished a period with traffic in it, so they are
  // polled.
  EXPECT_TRUE(Eventually([&] { return pipeline->GetFramerateLastPeriod() > 0 && pipeline->GetBitrateLastPeriod() > 0; },
                         kWait));
  EXPECT_LE(pipeline->GetFramerateLastPeriod(), 90u) << "access units of about one second at 30 frames per second";
  EXPECT_TRUE(Eventually([&] { return stats.sent > 0; }, kWait));

  // Read before the stop, since Pid gives 0 once the pipeline no longer runs.
  const pid_t pid = pipeline->Pid();
  ASSERT_GT(pid, 0);
  pipeline->Stop();
  EXPECT_EQ(Message(), StreamStatus::kEnded) << "a stopped pipeline is never reported as failed";
  EXPECT_EQ(pipeline->Pid(), 0);
  EXPECT_EQ(Lines("stopped video pipeline"), 1u);
  pipeline->Stop();  // a second stop does nothing
  EXPECT_EQ(Lines("stopped video pipeline"), 1u);
  // The reader and the housekeeper end on their own tasks, possibly after Stop has returned and
  // the status has arrived.
  EXPECT_TRUE(Eventually([&] { return Lines("stopped video stream reader") == 1; }, kWait));
  EXPECT_TRUE(Eventually([&] { return Lines("stopped pipeline housekeeping") == 1; }, kWait));
}

TEST_F(PipelineTest, EveryNonZeroExitStatusIsAFailureAndASignalIsNot) {
  struct Case {
    std::string command;
    StreamStatus message;
  } cases[] = {
      {"videotestsrc num-buffers=5 ! x264enc ! appsink name=appsink", StreamStatus::kEnded},  // status 0
      {"nosuchelement ! appsink name=appsink", StreamStatus::kFailed},                      // status 1
      // A device that is not there fails while the pipeline runs: status 255.
      {"v4l2src device=/dev/video-none-here ! x264enc", StreamStatus::kFailed},
  };
  for (const auto& c : cases) {
    auto pipeline = Make(c.command);
    ASSERT_TRUE(pipeline->Start()) << c.command;
    // The status is taken before the next round, because the pipelines share one channel and a
    // status does not say which of them it belongs to.
    EXPECT_EQ(Message(), c.message) << c.command;
  }
}

TEST_F(PipelineTest, StartFailuresLeaveNoProcessAndStopBeforeStartDoesNothing) {
  auto unstarted = Make(kH264);
  unstarted->Stop();
  EXPECT_EQ(Lines("stopped video pipeline"), 0u);

  auto refused = Make("--gst-plugin-load=/tmp/evil.so videotestsrc ! x264enc");
  auto started = refused->Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().what().find("--gst-plugin-load=/tmp/evil.so"), std::string::npos);
  EXPECT_TRUE(process::testing::Children().empty());
  // The tasks start before the command is checked, so a refused Start has to end the reader again;
  // this line shows that it did.
  EXPECT_TRUE(Eventually([&] { return Lines("stopped video stream reader") == 1; }, kWait));

  // The search path without the program: the start fails.
  {
    tarvo::testing::ScopedEnv path("PATH", "/nonexistent");
    auto missing = Make(kH264);
    EXPECT_FALSE(missing->Start());
  }
  // One line for two failed starts: a refused word does not produce it, a process that cannot be
  // started does.
  EXPECT_EQ(Lines("error starting video sender"), 1u);
  // The count includes the reader of the refused pipeline above.
  EXPECT_TRUE(Eventually([&] { return Lines("stopped video stream reader") == 2; }, kWait));
}

TEST_F(PipelineTest, AnOperatorsCommandCannotCopyAFileWhileTheSessionStreams) {
  tarvo::testing::TempDir dir;
  const std::filesystem::path secret = std::filesystem::path(dir.path()) / "secret";
  const std::filesystem::path copy = std::filesystem::path(dir.path()) / "copy";
  // The stream is a temporary, so the file is written and closed at the end of this statement. Its
  // 12 bytes are the size the copy is compared with below.
  std::ofstream(secret) << "robot-secret";
  // A second chain beside the camera's, as an operator could send it.
  const std::string command = "filesrc location=" + secret.string() + " ! filesink location=" + copy.string() + " " + kH264;
  auto refused = Make(command);
  auto started = refused->Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().what().find("refused pipeline element filesrc"), std::string::npos) << started.error().what();
  EXPECT_TRUE(process::testing::Children().empty());
  EXPECT_EQ(Lines("refused the operator's video command"), 1u);
  EXPECT_TRUE(Eventually([&] { return Lines("stopped video stream reader") == 1; }, kWait));
  EXPECT_FALSE(std::filesystem::exists(copy));

  // A deployment that needs them allows the elements by name; the
  // pipeline's own network ending is never the operator's to refuse.
  auto allowed = Make(command, nullptr, {"filesrc", "filesink"});
  ASSERT_TRUE(allowed->Start());
  ASSERT_TRUE(Eventually([&] { return !recorder->Packets().empty(); }, kWait));
  EXPECT_TRUE(Eventually(
      [&] {
        // With an error code a copy that does not exist yet makes file_size return an error value
        // rather than throw, so the poll simply tries again.
        std::error_code ec;
        return std::filesystem::file_size(copy, ec) == 12;
      },
      kWait));
  allowed->Stop();
  EXPECT_EQ(Message(), StreamStatus::kEnded);
}

TEST_F(PipelineTest, OnlyThePipelinesOwnPacketsReachTheTrack) {
  auto pipeline = Make(kH264);
  ASSERT_TRUE(pipeline->Start());
  // The reader picks the port, and the test learns it from the log. The line is there when Start
  // returns, because the command line needs the port.
  const auto listening = tarvo::testing::LogEntriesWith(*lines, "listening for UDP");
  ASSERT_EQ(listening.size(), 1u);
  const int port = listening[0]["port"].get<int>();
  // The pipeline's process is held still until a stranger's datagram has
  // been judged, so the stranger is read first however busy the machine is
  // (read after the pipeline's own, the socket is already connected and the
  // kernel drops it without a word).
  const pid_t pid = pipeline->Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // Another local process sends well-formed RTP to the session's port, from
  // before the pipeline's first packet until well after it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Version 2, payload type 96, SSRC 0x0badf00d, then a payload.
  std::string forged = {'\x80', '\x60', '\x00', '\x01', '\x00', '\x00', '\x00', '\x01',
                        '\x0b', '\xad', '\xf0', '\x0d'};
  forged += "injected";
  const auto dropped = [&] { return Lines("dropped UDP datagrams from a sender other than the pipeline"); };
  (void)::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Kept in a variable and asserted after SIGCONT, so that the process is resumed even when the
  // wait ran out.
  const bool judged = Eventually([&] { return dropped() >= 1; }, kWait);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(judged);
  // Mixes forged datagrams with the pipeline's first packets, for at most 60 * 20 ms = 1.2 s and
  // until 30 packets have arrived.
  for (int i = 0; i < 60 && recorder->Packets().size() < 30; ++i) {
    (void)::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(Eventually([&] { return recorder->Packets().size() >= 30; }, kWait));
  for (int i = 0; i < 20; ++i) {
    (void)::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Ten further packets after the burst show that the reader went on past it, so a forged datagram
  // it had accepted would be in the recorder by the time of the check.
  const std::size_t before = recorder->Packets().size();
  ASSERT_TRUE(Eventually([&] { return recorder->Packets().size() >= before + 10; }, kWait));
  ::close(fd);
  for (const auto& packet : recorder->Packets()) {
    EXPECT_EQ(packet.find("injected"), std::string::npos) << "a forged packet reached the track";
  }
  // One line for the flood, however many datagrams it held.
  EXPECT_EQ(dropped(), 1u);
  pipeline->Stop();
  EXPECT_EQ(Message(), StreamStatus::kEnded);
}

TEST_F(PipelineTest, AFailingTrackIsReportedOnceUntilAWriteSucceeds) {
  auto failing = std::make_shared<Recorder>(5);
  auto pipeline = Make(kH264, failing);
  ASSERT_TRUE(pipeline->Start());
  // Three recorded packets mean at least eight writes: five that failed and three that worked. The
  // five failures give one error line, and the first success gives one line of its own.
  ASSERT_TRUE(Eventually([&] { return failing->Packets().size() >= 3; }, kWait));
  pipeline->Stop();
  EXPECT_EQ(Lines("error writing sample"), 1u);
  EXPECT_EQ(Lines("wrote sample successfully"), 1u);
  EXPECT_EQ(Message(), StreamStatus::kEnded);
}

TEST_F(PipelineTest, StopsFromSeveralTasksAtOnceKillOnce) {
  auto pipeline = Make(kH264);
  ASSERT_TRUE(pipeline->Start());
  ASSERT_GT(pipeline->Pid(), 0);
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 8; ++i) {
    // The lambdas hold the local pipeline by reference, so the threads must be joined before it
    // goes out of scope.
    stoppers.emplace_back([&] { pipeline->Stop(); });
  }
  for (auto& t : stoppers) {
    t.join();
  }
  EXPECT_EQ(Message(), StreamStatus::kEnded);
  EXPECT_EQ(Lines("stopped video pipeline"), 1u);
  EXPECT_EQ(Lines("failed to kill video pipeline"), 0u);
}

TEST_F(PipelineTest, DestroyingARunningPipelineKillsItsProcess) {
  pid_t pid = 0;
  {
    auto pipeline = Make(kH264);
    ASSERT_TRUE(pipeline->Start());
    pid = pipeline->Pid();
    ASSERT_GT(pid, 0);
  }
  // Checked at once, without polling: the destructor joins the task that waits for the exit, so
  // the process is already gone and reaped when the block ends.
  EXPECT_TRUE(process::testing::Children().empty());
  EXPECT_TRUE(process::testing::Zombies().empty());
}

// A pipeline that runs until it is ended and neither writes output nor
// sends to its port (whose closing alone would end it).
const std::string kQuietLive = "-q videotestsrc is-live=true ! fakesink fakesrc num-buffers=0";

// The agent side of the test below: runs a pipeline, writes its process's
// pid to VIDEO_PIPELINE_PID_FILE and waits to be killed.
TEST(PipelineAgentChild, DISABLED_RunAPipeline) {
  auto messages = std::make_shared<core::Channel<StreamStatus>>(0);
  Pipeline pipeline({std::make_shared<Recorder>()}, kQuietLive, logging::Nop(), messages, nullptr);
  ASSERT_TRUE(pipeline.Start());
  const std::string file = std::getenv("VIDEO_PIPELINE_PID_FILE");
  {
    // The number goes to a temporary name first, and the block closes the stream before the
    // rename. The parent polls for the final name, so it cannot read an empty or half-written
    // number.
    std::ofstream out(file + ".tmp");
    out << pipeline.Pid();
  }
  std::filesystem::rename(file + ".tmp", file);
  // Far longer than the parent's waits. If the body returned, the pipeline's destructor would kill
  // the process, and the test below would prove nothing about a killed agent.
  std::this_thread::sleep_for(10min);
}

bool Running(pid_t pid) {
  auto stat = process::testing::ReadStat(pid);
  // A zombie counts as ended: it has stopped executing and merely waits to be reaped, which is no
  // longer the dead agent's doing. A pid without a stat entry counts as ended too.
  return stat && stat->state != 'Z';
}

TEST(PipelineAgent, AKilledAgentLeavesNoPipelineProcessBehind) {
  tarvo::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/tmp");
  const std::string pid_file = dir.path() + "/pid";
  tarvo::testing::ChildAgent child("PipelineAgentChild.DISABLED_RunAPipeline", dir.path(),
                                   {{"VIDEO_PIPELINE_PID_FILE", pid_file}}, dir.path() + "/child.log");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(pid_file); }, kWait))
      << tarvo::testing::ReadFile(dir.path() + "/child.log");
  const pid_t pid = std::stoi(tarvo::testing::ReadFile(pid_file));
  ASSERT_GT(pid, 0);
  // Makes the last check meaningful: a process that had already ended by itself would pass it as
  // well.
  ASSERT_TRUE(Running(pid));
  ASSERT_TRUE(child.Kill()) << "the agent was still running";
  EXPECT_TRUE(Eventually([&] { return !Running(pid); }, kWait)) << "gst-launch-1.0 outlived the agent";
}

}  // namespace
}  // namespace tarvo::kinds::video::gst
