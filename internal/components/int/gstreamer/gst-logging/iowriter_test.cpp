/*
 * Feeds literal chunks of output to a writer and checks the text and level it logs, the callbacks
 * it runs and its resource flag. Each writer gets its own log and a new suppression, so no test
 * can silence a line in another. Together the cases pin down that suppression drops only the log
 * entry of a repeated line, while the port and playing-state callbacks still run.
 */
#include "internal/components/int/gstreamer/gst-logging/iowriter.h"

#include <gtest/gtest.h>

#include "internal/components/int/gstreamer/gstreamer_test_util.h"

namespace tarvo::kinds::gstreamer::gst_logging {
namespace {

using testutil::TestLog;

// The colour codes and the time stamp are part of the fixture: the port must be found behind them,
// and the logged text must still contain them.
constexpr std::string_view kBoundLine =
    "0:00:00.937301985 \x1b[31m18882\x1b[00m 0x55687096c890 \x1b[37mDEBUG  \x1b[00m \x1b[00m              udpsrc "
    "gstudpsrc.c:1769:gst_udpsrc_open:<udpsrc0>\x1b[00m bound, on port 40000";

// The writer is declared last because its initialiser uses log, and its callback writes to ports
// through this. A copied or moved Monitor would leave that callback pointing at the old object.
struct Monitor {
  TestLog log;
  std::vector<int> ports;
  IOWriterPtr writer = NewIOWriter(types::NewSuppression(), log.log,
                                   {WithBoundPortParsing([this](int port) { ports.push_back(port); })});
};

TEST(IOWriter, ABoundPortLineCallsBackAndIsLoggedRawAtDebug) {
  Monitor m;
  const std::string chunk = std::string(kBoundLine) + "\n";
  // The returned size includes the newline, although no logged line contains it.
  EXPECT_EQ(m.writer->Write(chunk), chunk.size());
  EXPECT_EQ(m.ports, std::vector<int>{40000});
  auto lines = m.log.With("gst-launch: " + std::string(kBoundLine));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "debug");
  // The empty last piece is a line too.
  EXPECT_EQ(m.log.Count("gst-launch: "), 1u);
  EXPECT_EQ(m.log.With("bound port detected").at(0)["port"], 40000);
}

TEST(IOWriter, LevelsPrefixesAndStripping) {
  struct Case {
    std::string line;
    std::string msg;
    std::string level;
  };
  // The fourth row has ERROR after a time stamp and without a colon, and stays at debug.
  const std::vector<Case> cases = {
      {"ERROR: from element /GstPipeline:pipeline0/GstV4l2Src:v4l2src0: no device", "", "error"},
      {"WARNING: erroneous pipeline: no element \"foo\"", "", "warn"},
      {"/GstPipeline:pipeline0/GstCapsFilter:capsfilter0.GstPad:src: caps = video/x-raw", "", "trace"},
      {"0:00:01.000000001 ERROR something failed here", "", "debug"},
      {"Setting pipeline to PAUSED ...", "", "debug"},
  };
  for (const auto& c : cases) {
    TestLog log;
    auto writer = NewIOWriter(types::NewSuppression(), log.log);
    writer->Write(c.line);
    // Trace lines are logged without the prefix, so that row is looked up by its bare text.
    const std::string expected = c.level == "trace" ? c.line : "gst-launch: " + c.line;
    auto lines = log.With(expected);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0]["level"], c.level) << c.line;
  }
}

TEST(IOWriter, RepeatsAreLoggedOnceButStillAnalysed) {
  Monitor m;
  // Two lines that differ only in their time stamps are one line for the
  // suppression; the port check runs for both.
  m.writer->Write("0:00:00.000000001 x bound, on port 5000");
  m.writer->Write("0:00:09.999999999 x bound, on port 5000");
  EXPECT_EQ(m.ports, (std::vector<int>{5000, 5000}));
  EXPECT_EQ(m.log.Count("gst-launch: 0:00:00.000000001 x bound, on port 5000"), 1u);
  EXPECT_EQ(m.log.Count("gst-launch: 0:00:09.999999999 x bound, on port 5000"), 0u);

  // A line that only looks like a stamp keeps its text for the suppression.
  m.writer->Write("1:00:00.0000 a");
  // These stamps have four fractional digits, not nine, so they are not cut off and the two lines
  // stay different.
  m.writer->Write("2:00:00.0000 a");
  EXPECT_EQ(m.log.Count("gst-launch: 1:00:00.0000 a"), 1u);
  EXPECT_EQ(m.log.Count("gst-launch: 2:00:00.0000 a"), 1u);
}

TEST(IOWriter, ResourceFlagAndHealthyCallback) {
  TestLog log;
  auto writer = NewIOWriter(types::NewSuppression(), log.log);
  int healthy = 0;
  writer->SetPipelineHealthyCB([&] { ++healthy; });
  EXPECT_FALSE(writer->IsResourceUnavailableDetected());
  writer->Write("ERROR: Could not open resource for reading.\nSetting pipeline to PLAYING ...\n");
  // The flag survives the PLAYING line of the same chunk: the writer runs the callback but does
  // not clear its own flag, and this callback only counts.
  EXPECT_TRUE(writer->IsResourceUnavailableDetected());
  EXPECT_EQ(healthy, 1);
  EXPECT_EQ(log.Count("pipeline healthy detected"), 1u);
  // The same chunk again: logged lines are suppressed, the analysis is not.
  writer->Write("ERROR: Could not open resource for reading.\nSetting pipeline to PLAYING ...\n");
  EXPECT_EQ(healthy, 2);
  writer->SetPipelineHealthy();
  EXPECT_FALSE(writer->IsResourceUnavailableDetected());
}

TEST(IOWriter, APortTooLargeIsLoggedAndNotCalledBack) {
  Monitor m;
  // Twenty digits exceed even a 64-bit integer, so parsing fails and the whole line is logged in
  // the error's line field.
  m.writer->Write("udpsrc bound, on port 99999999999999999999");
  EXPECT_TRUE(m.ports.empty());
  auto lines = m.log.With("failed to parse bound port");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["line"], "udpsrc bound, on port 99999999999999999999");
  // Without the option no port is looked for.
  TestLog log;
  auto plain = NewIOWriter(types::NewSuppression(), log.log);
  plain->Write("udpsrc bound, on port 5000");
  EXPECT_EQ(log.Count("bound port detected"), 0u);
}

}  // namespace
}  // namespace tarvo::kinds::gstreamer::gst_logging
