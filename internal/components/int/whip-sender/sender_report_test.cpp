/*
 * Checks the report arithmetic against tables of worked numbers, then takes a SenderReporter
 * through binding, recording, reporting and unbinding. Time is a plain value passed in or moved by
 * the test, so no test sleeps and the expected RTP times are exact. The NTP fraction is the
 * exception and is compared with a tolerance.
 */
#include "internal/components/int/whip-sender/sender_report.h"

#include <gtest/gtest.h>

namespace tarvo::kinds::whip_sender {
namespace {

using namespace std::chrono_literals;

// Builds only where the system clock counts in nanoseconds or finer, since chrono does not convert
// implicitly to a coarser duration.
SystemTime At(std::int64_t unix_ns) { return SystemTime(std::chrono::nanoseconds(unix_ns)); }

TEST(SenderReportArithmetic, NTPTimeOfUnixTimes) {
  struct Case {
    const char* name;
    std::int64_t unix_ns;
    NTPTime want;
  };
  const Case cases[] = {
      {"the Unix epoch", 0, {2'208'988'800u, 0}},
      {"half a second", 500'000'000, {2'208'988'800u, 2'147'483'647u}},
      // 1.7e9 s after the epoch plus a quarter: the fraction is 0.25 x (2^32 - 1).
      {"a quarter second in 2023", 1'700'000'000'250'000'000, {3'908'988'800u, 1'073'741'823u}},
  };
  for (const auto& c : cases) {
    const NTPTime got = ToNTP(At(c.unix_ns));
    EXPECT_EQ(got.Seconds, c.want.Seconds) << c.name;
    // The double carries about 0.2 us at today's times: compare within 2^32/10^6 steps.
    EXPECT_NEAR(static_cast<double>(got.Fraction), static_cast<double>(c.want.Fraction), 4300.0) << c.name;
  }
}

TEST(SenderReportArithmetic, RTPExtrapolationTruncatesAndWraps) {
  struct Case {
    const char* name;
    std::uint32_t base;
    double rate;
    std::chrono::nanoseconds elapsed;
    std::uint32_t want;
  };
  // One tick at 90 kHz lasts about 11,111.1 ns, so 11,111 ns is 0.99999 ticks and gives 0, while
  // 22,221 ns is 1.99989 ticks and gives 1. The wrapping case ends at 89744, which is 90000 less
  // the 256 steps left before 2^32.
  const Case cases[] = {
      {"one second at 90 kHz", 1000, 90000, 1s, 91000},
      {"a partial tick is cut off", 0, 90000, 11'111ns, 0},
      {"just under two ticks", 0, 90000, 22'221ns, 1},
      {"wraps past 2^32", 0xFFFFFF00u, 90000, 1s, 0xFFFFFF00u + 90000u},
      {"opus clock", 5, 48000, 500ms, 24005},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtrapolateRTP(c.base, c.rate, c.elapsed), c.want) << c.name;
  }
}

TEST(SenderReportArithmetic, AnchorAgeLimits) {
  const SystemTime now = At(1'700'000'000'000'000'000);
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;
    bool usable;
  };
  // The lower limit is inclusive and the upper one exclusive. A negative age places the capture
  // after now.
  const Case cases[] = {
      {"fresh", 0ns, true},
      {"9.9 s old", 9900ms, true},
      {"exactly 10 s old", 10s, false},
      {"in the future", -1ms, false},
  };
  for (const auto& c : cases) {
    const CaptureAnchor anchor{.RTPTimestamp = 7, .CaptureTime = now - c.age};
    EXPECT_EQ(AnchorUsable(anchor, now), c.usable) << c.name;
  }
}

TEST(SenderReportArithmetic, RecordingFollowsNewerSequenceNumbersOnly) {
  const SystemTime t0 = At(1'000'000'000);
  SentRecord r;
  RecordPacket(r, 65535, 1000, 100, t0);
  RecordPacket(r, 0, 1000, 50, t0 + 1ms);  // wraps: newer; same timestamp keeps the write time
  EXPECT_EQ(r.LastSequence, 0);
  EXPECT_EQ(r.LastWriteTime, t0);
  RecordPacket(r, 1, 4000, 10, t0 + 2ms);  // newer timestamp
  EXPECT_EQ(r.LastRTPTimestamp, 4000u);
  EXPECT_EQ(r.LastWriteTime, t0 + 2ms);
  RecordPacket(r, 40000, 9999, 10, t0 + 3ms);  // more than half the space ahead: older, counted only
  EXPECT_EQ(r.LastSequence, 1);
  EXPECT_EQ(r.LastRTPTimestamp, 4000u);
  EXPECT_EQ(r.PacketCount, 4u);
  // 100 + 50 + 10 + 10: the late packet adds its bytes although it leaves the timestamps alone.
  EXPECT_EQ(r.OctetCount, 170u);
}

TEST(SenderReportArithmetic, ReportRTPTimeSources) {
  const SystemTime now = At(2'000'000'000);
  SentRecord sent;
  RecordPacket(sent, 1, 3000, 10, now - 500ms);
  struct Case {
    const char* name;
    SentRecord record;
    std::optional<CaptureAnchor> anchor;
    std::uint32_t want;
  };
  // Half a second at 90 kHz is 45000 ticks on top of 3000. With an anchor one second old the
  // result is 100 + 90000, and the record's 3000 plays no part. A write time in the future returns
  // the 3000 unchanged.
  const Case cases[] = {
      {"nothing sent, no anchor", SentRecord{}, std::nullopt, 0},
      {"last sent, extrapolated", sent, std::nullopt, 3000 + 45000},
      {"anchor wins", sent, CaptureAnchor{.RTPTimestamp = 100, .CaptureTime = now - 1s}, 100 + 90000},
      {"write time after now", [&] {
         SentRecord r;
         RecordPacket(r, 1, 3000, 10, now + 1s);
         return r;
       }(), std::nullopt, 3000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReportRTPTime(c.record, 90000, c.anchor, now), c.want) << c.name;
  }
}

// The anchor is a public field so that the test can change it between two reports; the SSRC is
// ignored.
class FixedAnchor : public CaptureAnchorSource {
 public:
  std::optional<CaptureAnchor> anchor;
  std::optional<CaptureAnchor> GetCaptureAnchor(std::uint32_t) const override { return anchor; }
};

TEST(SenderReporter, ReportsUseYoungAnchorsAndCounts) {
  SystemTime now = At(1'700'000'000'000'000'000);
  auto anchors = std::make_shared<FixedAnchor>();
  // The clock captures now by reference, so adding to it moves the reporter's time. The reporter
  // holds the source weakly, so the local anchors pointer has to live as long as anchors are
  // expected to count.
  SenderReporter reporter(logging::Nop(), [&] { return now; }, anchors);
  EXPECT_FALSE(reporter.Report(42)) << "an unbound stream has no report";
  reporter.BindLocalStream(42, 90000);
  // A bound stream that has sent nothing still gets a report, with zero counters; the source has
  // no anchor yet either.
  auto empty = reporter.Report(42);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->RTPTime, 0u);
  EXPECT_EQ(empty->PacketCount, 0u);
  EXPECT_EQ(empty->OctetCount, 0u);

  reporter.RecordRTP(42, 10, 5000, 1200);
  reporter.RecordRTP(42, 11, 5000, 300);
  reporter.RecordRTP(7, 12, 5000, 300);  // another stream: ignored
  now += 2s;
  anchors->anchor = CaptureAnchor{.RTPTimestamp = 4000, .CaptureTime = now - 9900ms};
  auto young = reporter.Report(42);
  ASSERT_TRUE(young);
  // 9.9 s at 90 kHz is 891000 ticks, counted from the anchor's 4000 and not from the 5000 last
  // sent. The packet on SSRC 7 is missing from the counters below.
  EXPECT_EQ(young->RTPTime, 4000u + 891000u);
  EXPECT_EQ(young->PacketCount, 2u);
  EXPECT_EQ(young->OctetCount, 1500u);
  EXPECT_EQ(young->NTPSeconds, ToNTP(now).Seconds);

  anchors->anchor->CaptureTime = now - 10s;  // too old: the last sent timestamp, extrapolated
  auto old = reporter.Report(42);
  ASSERT_TRUE(old);
  // An age of exactly 10 s is refused, so the time runs from the packets written 2 s ago: 2 x
  // 90000 = 180000 ticks.
  EXPECT_EQ(old->RTPTime, 5000u + 180000u);

  reporter.UnbindLocalStream(42);
  EXPECT_FALSE(reporter.Report(42));
}

}  // namespace
}  // namespace tarvo::kinds::whip_sender
