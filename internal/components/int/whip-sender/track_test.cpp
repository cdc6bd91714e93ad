/*
 * Drives a Track and its H264Packetizer the way a subscription would, and checks the RTP that
 * comes out at a capturing sink instead of the stack's track. Forwarded RTP is written within the
 * OnTelemetry call, so those tests read the sink straight after it, while queued fMP4 goes through
 * the packetizer's task and has to be waited for. Output timestamps and sequence numbers are
 * compared only as differences, because the series has a base of its own. Log lines caught in
 * memory stand as evidence for input that was refused. The sink and whatever a callback captures
 * are declared before the track or packetizer where its task may still call them.
 */
#include "internal/components/int/whip-sender/track.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/components/int/whip-sender/whip_test_util.h"

namespace tarvo::kinds::whip_sender {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

// The logger writes into out at trace level so that tests can count debug lines too. Members are
// initialised in order, so out has to stay ahead of log. The function from sink.Fn() points into
// this object, so a track must not outlive its fixture.
struct Fixture {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  PacketSink sink;
};

TEST(Track, ClockRatesAndPacketizerByMimeType) {
  struct Case {
    const char* mime;
    std::uint32_t clock;
    bool packetizes;
  };
  // Letter case matters differently here: upper-case PCMU is still expected to get its 8000 Hz
  // clock, while lower-case h264 gets 90000 Hz but no packetizer.
  const Case cases[] = {
      {"video/H264", 90000, true},
      {"audio/opus", 48000, false},
      {"AUDIO/PCMU", 8000, false},
      {"audio/pcma", 8000, false},
      {"video/h264", 90000, false},
  };
  // Three frames at 30 fps last 100 ms, so the clip is about one fragment long.
  const std::string file = MakeFMP4(3, 100);
  const auto fragments = Fragments(file);
  ASSERT_FALSE(fragments.empty());
  for (const auto& c : cases) {
    Fixture f;
    auto track = Track::New(Context::Background(), f.log, "/cam/video", c.mime, f.sink.Fn());
    ASSERT_TRUE(track) << c.mime;
    EXPECT_EQ((*track)->ClockRate(), c.clock) << c.mime;
    (*track)->OnTelemetry(FragmentMessage(fragments.front()));
    // The packetizer sends from its own task, hence the wait. The refusal in the other branch is
    // logged during OnTelemetry and can be checked at once.
    if (c.packetizes) {
      EXPECT_TRUE(Eventually([&] { return f.sink.Size() > 0; }, kTestWait)) << c.mime;
    } else {
      EXPECT_EQ(f.out->count("received mp4 fragment but track has no H264 packetizer"), 1u) << c.mime;
      EXPECT_EQ(f.sink.Size(), 0u) << c.mime;
    }
  }
}

// Input timestamps 1000, 4000 and 2000 with sequence numbers 500, 501 and 9 stand for a source
// that restarts. The first step is copied as 4000 - 1000 = 3000; the step back to 2000 cannot be,
// so elapsed time replaces it.
TEST(Track, ForwardedRTPGetsItsOwnContinuousSeries) {
  Fixture f;
  auto track = *Track::New(Context::Background(), f.log, "/a", "audio/opus", f.sink.Fn());
  track->OnTelemetry(RTPMessage({RTP(500, 1000), RTP(501, 4000)}));
  std::this_thread::sleep_for(20ms);  // the elapsed time the backwards jump is measured by
  track->OnTelemetry(RTPMessage({RTP(9, 2000)}));
  const auto got = f.sink.Packets();
  ASSERT_EQ(got.size(), 3u);
  const std::uint32_t base = got[0].packet.header.timestamp;
  EXPECT_EQ(got[1].packet.header.timestamp, base + 3000);
  // Unsigned subtraction wraps modulo 2^32, so the difference is right even if the series passes
  // zero between the two packets.
  const std::uint32_t jump = got[2].packet.header.timestamp - (base + 3000);
  // The 20 ms sleep is at least 960 ticks at 48 kHz. The upper bound of ten seconds leaves room
  // for a slow machine yet still catches a backwards step, which would wrap to a huge value.
  EXPECT_GE(jump, 20u * 48u) << "a restarted source continues by the elapsed time at 48 kHz";
  EXPECT_LT(jump, 48000u * 10u);
  // The operands are promoted to int, so the cast back to 16 bits is what makes 0 - 65535 come out
  // as 1 when the number wraps.
  EXPECT_EQ(static_cast<std::uint16_t>(got[1].packet.header.sequence_number - got[0].packet.header.sequence_number), 1);
  EXPECT_EQ(static_cast<std::uint16_t>(got[2].packet.header.sequence_number - got[1].packet.header.sequence_number), 1);
  EXPECT_EQ(got[0].packet.payload, "x");
}

TEST(Track, CaptureAnchorFromTheFirstPacketOfAMessage) {
  Fixture f;
  auto track = *Track::New(Context::Background(), f.log, "/a", "video/H264", f.sink.Fn());
  // Before any packet there is nothing to anchor to, so the optional is empty.
  EXPECT_FALSE(track->GetCaptureAnchor(0));
  // Created at time zero: no anchor, latency untouched.
  const std::string json = R"([{"header":{"version":2,"payloadType":96,"sequenceNumber":1,"timestamp":10,"ssrc":1},"payload":"eA=="}])";
  // This payload arrives as JSON text rather than as a packet object, so it also covers decoding
  // chosen by the mimetype entry.
  track->OnTelemetry(types::NewEncodedTelemetryMessageAtTime(json, {{"mimetype", "rtp.v0"}}, time::TimePoint{}, {},
                                                             types::JSONPayloadCodec));
  ASSERT_EQ(f.sink.Size(), 1u) << "the generic form is read through its mime type";
  EXPECT_FALSE(track->GetCaptureAnchor(0));
  EXPECT_EQ(track->Stats().PipelineLatencyMs, 0.0);

  track->OnTelemetry(RTPMessage({RTP(1, 100), RTP(2, 200), RTP(3, 300)}));
  const auto got = f.sink.Packets();
  ASSERT_EQ(got.size(), 4u);
  auto anchor = track->GetCaptureAnchor(0);
  ASSERT_TRUE(anchor);
  // got[0] belongs to the earlier message without a time, so got[1] is the first packet of this
  // one. The anchor holds the output timestamp, not the incoming 100.
  EXPECT_EQ(anchor->RTPTimestamp, got[1].packet.header.timestamp) << "only the message's first packet anchors";
  EXPECT_GE(track->Stats().PipelineLatencyMs, 0.0);
}

// While an error is set, packets are counted and not sent. Drops are counted per packet, so one
// message with two packets gives a total of 2.
TEST(Track, ErrorDropsPacketsUntilCleared) {
  Fixture f;
  auto track = *Track::New(Context::Background(), f.log, "/a", "video/H264", f.sink.Fn());
  track->SetError(Error("WHIP server refused"));
  track->OnTelemetry(RTPMessage({RTP(1, 1), RTP(2, 2)}));
  auto stats = track->Stats();
  EXPECT_EQ(stats.Drops, (Counts{2, 2}));
  EXPECT_EQ(stats.Error, "WHIP server refused");
  // Reading has a side effect: the Stats call above took the rate of 2, and with no drops since,
  // this one reports 0 beside the unchanged total.
  EXPECT_EQ(track->Stats().Drops, (Counts{2, 0})) << "rates restart at each read";
  track->ClearError();
  track->OnTelemetry(RTPMessage({RTP(3, 3)}));
  EXPECT_EQ(f.sink.Size(), 1u);
  EXPECT_EQ(track->Stats().Error, "");
}

TEST(Track, StatisticsFromTheStackAndConnectionStates) {
  Fixture f;
  auto track = *Track::New(Context::Background(), f.log, "/cam", "video/H264", f.sink.Fn());
  webrtc::OutboundRTPStats stack{.PacketsSent = 10, .BytesSent = 1000, .HeaderBytesSent = 120, .NACKCount = 1,
                                 .FIRCount = 2, .PLICount = 3};
  std::uint32_t asked = 0;
  track->SetSSRC(77);
  // The getter captures by reference, so changing stack below changes what the next Stats call
  // sees. asked records which SSRC the track passed on.
  track->SetStatsGetter([&](std::uint32_t ssrc) {
    asked = ssrc;
    return std::optional(stack);
  });
  auto s = track->Stats();
  EXPECT_EQ(asked, 77u);
  EXPECT_EQ(s.PacketsSent, (Counts{10, 10}));
  EXPECT_EQ(s.BytesSent, (Counts{1000, 1000}));
  EXPECT_EQ(s.HeaderBytesSent, 120u);
  EXPECT_EQ(s.NACKCount + s.FIRCount + s.PLICount, 6u);
  stack.PacketsSent = 15;
  // The rate is the growth since the previous read: 15 - 10 = 5.
  EXPECT_EQ(track->Stats().PacketsSent, (Counts{15, 5}));
  stack.PacketsSent = 4;  // a redialled session counts from zero
  // The counter fell from 15 to 4, so a plain difference would wrap below zero. The whole new
  // value is taken as the rate instead.
  EXPECT_EQ(track->Stats().PacketsSent, (Counts{4, 4}));

  for (auto state : {webrtc::ICEConnectionState::kChecking, webrtc::ICEConnectionState::kDisconnected,
                     webrtc::ICEConnectionState::kFailed, webrtc::ICEConnectionState::kClosed}) {
    track->OnConnectionState(state);
  }
  track->WHIPFailed();
  s = track->Stats();
  EXPECT_EQ(s.Connection, "closed");
  EXPECT_EQ(s.ICEDisconnects, 1u);
  // Two failures are expected although kFailed is reported only once in the loop; the disconnect
  // is counted apart from them.
  EXPECT_EQ(s.ICEFailures, 2u);
  EXPECT_EQ(s.WHIPFailures, 1u);
  EXPECT_EQ(s.Path, "/cam");
  const auto json = ToJSON(s);
  // The key spellings are mixed (camel case, capitals, hyphens), and readers of the document
  // depend on them exactly, so each is written out. Only presence is checked here, not the values.
  for (const char* key : {"path", "packetsSent", "bytesSent", "headerBytesSent", "NACKCount", "FIRCount", "PLICount",
                          "drops", "connection", "error", "whip-failures", "ice-failures", "ice-disconnects",
                          "pipelineLatencyMs"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
}

// Each message fails at a different point: an unknown mimetype, then a plain number where RTP
// packets and an fMP4 fragment are due. Each must leave its own log line once and send nothing.
TEST(Track, BadTelemetryIsLoggedAndDropped) {
  Fixture f;
  auto track = *Track::New(Context::Background(), f.log, "/a", "video/H264", f.sink.Fn());
  track->OnTelemetry(Message(nlohmann::json{{"x", 1}}, {{"mimetype", "text/plain"}}));
  track->OnTelemetry(Message(nlohmann::json(42), {{"mimetype", "rtp.v0"}}));
  track->OnTelemetry(Message(nlohmann::json(42), {{"mimetype", "video.fmp4.v0"}}));
  EXPECT_EQ(f.out->count("unsupported telemetry payload type"), 1u);
  EXPECT_EQ(f.out->count("failed to convert deserialized RTP payload"), 1u);
  EXPECT_EQ(f.out->count("failed to deserialize mp4 fragment"), 1u);
  EXPECT_EQ(f.sink.Size(), 0u);
}

TEST(H264Payloader, SingleUnitsAndFragmentationUnits) {
  std::string big(3000, '\x11');
  big[0] = '\x65';  // IDR slice, NRI 3
  // The lengths are given explicitly because the start codes contain zero bytes, which would end a
  // C string early. Both the four-byte and the three-byte start code occur.
  const std::string au = std::string("\0\0\0\1\x09\xf0", 6) + std::string("\0\0\0\1\x67\x42", 6) +
                         std::string("\0\0\1", 3) + big;
  const auto payloads = PayloadH264(au, 1200);
  // One byte of the 3000 is the NAL header, which is not repeated as data. Each part spends 2 of
  // its 1200 bytes on FU-A headers, so 2999 bytes at 1198 per part need three parts.
  ASSERT_EQ(payloads.size(), 1u + 3u) << "the delimiter is left out; 3000 bytes need three FU-A parts";
  EXPECT_EQ(payloads[0], std::string("\x67\x42", 2));
  std::string joined;
  for (std::size_t i = 1; i < payloads.size(); ++i) {
    EXPECT_LE(payloads[i].size(), 1200u);
    // The first byte keeps the NRI bits of 0x65 (0x60) and replaces the type with 28. The original
    // type, 5, moves to the low bits of the second byte.
    EXPECT_EQ(static_cast<unsigned char>(payloads[i][0]), 0x60u | 28u);
    const auto fu = static_cast<unsigned char>(payloads[i][1]);
    EXPECT_EQ((fu & 0x80) != 0, i == 1) << "start bit on the first part only";
    EXPECT_EQ((fu & 0x40) != 0, i == payloads.size() - 1) << "end bit on the last part only";
    EXPECT_EQ(fu & 0x1f, 5);
    joined += payloads[i].substr(2);
  }
  // The slice's first byte is missing from the joined data because a receiver rebuilds it from the
  // two FU-A header bytes.
  EXPECT_EQ(joined, big.substr(1));
}

TEST(H264Packetizer, PacesSamplesAndPutsParameterSetsFirst) {
  if (auto missing = media_testing::GstLaunchMissing()) {
    GTEST_SKIP() << *missing;
  }
  // 640x480 frames: key frames are larger than one payload.
  const auto fragments = Fragments(MakeFMP4(10, 100, "width=640,height=480"));
  ASSERT_GE(fragments.size(), 2u);
  PacketSink sink;
  // ProcessFragment runs on this thread, so the vector needs no lock.
  std::vector<time::TimePoint> captures;
  H264Packetizer packetizer(Context::Background(), logging::Nop(), [&](rtp::WirePacket p, time::TimePoint c) {
    captures.push_back(c);
    (void)sink.Fn()(*rtp::MarshalRTP(p));
  });
  const auto capture = time::Now();
  const auto start = std::chrono::steady_clock::now();
  // The call returns after the last paced sample is written, so the sink can be read without
  // waiting.
  ASSERT_TRUE(packetizer.ProcessFragment(Context::Background(), *fragments[0], capture));
  const auto got = sink.Packets();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(captures.front(), capture);
  for (std::size_t i = 1; i < captures.size(); ++i) {
    EXPECT_EQ(captures[i], time::TimePoint{}) << "only the fragment's first packet carries the capture time";
  }
  // Group by timestamp: each sample starts with SPS and PPS, ends with the marker.
  std::vector<std::vector<Captured>> samples;
  for (const auto& c : got) {
    EXPECT_LE(c.packet.payload.size(), kMaxPayloadSize);
    EXPECT_EQ(c.packet.header.payload_type, kH264PayloadType);
    if (samples.empty() || samples.back().front().packet.header.timestamp != c.packet.header.timestamp) {
      samples.emplace_back();
    }
    samples.back().push_back(c);
  }
  ASSERT_GE(samples.size(), 3u);
  bool fragmented = false;
  for (std::size_t s = 0; s < samples.size(); ++s) {
    const auto& sample = samples[s];
    // Parameter sets are expected ahead of every sample, not just key frames, so a receiver
    // joining late can configure its decoder at the next key frame.
    EXPECT_EQ(NalType(sample[0].packet.payload), 7) << "SPS first in sample " << s;
    EXPECT_EQ(NalType(sample[1].packet.payload), 8) << "PPS second in sample " << s;
    for (std::size_t i = 0; i < sample.size(); ++i) {
      EXPECT_EQ(sample[i].packet.header.marker, i + 1 == sample.size());
      fragmented |= (static_cast<unsigned char>(sample[i].packet.payload[0]) & 0x1f) == 28;
    }
    if (s > 0) {
      // One frame at 30 fps is 90000 / 30 = 3000 ticks.
      EXPECT_EQ(sample[0].packet.header.timestamp - samples[s - 1][0].packet.header.timestamp, 3000u);
      // Due 1/30 s apart from the start of processing.
      EXPECT_GE(sample[0].at - start, std::chrono::microseconds(33'333 * static_cast<int>(s)) - 1ms);
    }
  }
  EXPECT_TRUE(fragmented) << "a key frame of 640x480 does not fit one payload";
  // Numbering has to run on across sample boundaries as well as within a fragmented unit.
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(static_cast<std::uint16_t>(got[i].packet.header.sequence_number - got[i - 1].packet.header.sequence_number),
              1);
  }
}

TEST(H264Packetizer, DecodeTimesThatRestartContinueTheSeries) {
  H264Packetizer packetizer(Context::Background(), logging::Nop(), [](rtp::WirePacket, time::TimePoint) {});
  const std::uint32_t base = packetizer.TranslateTFDT(9000, 90000);
  EXPECT_EQ(packetizer.TranslateTFDT(12000, 90000), base + 3000);
  // The step is taken in the new timescale: 512 / 1024 s is 45000 ticks at 90 kHz, on top of the
  // earlier 3000.
  EXPECT_EQ(packetizer.TranslateTFDT(12000 + 512, 1024), base + 3000 + 45000) << "0.5 s at a timescale of 1024";
  std::this_thread::sleep_for(10ms);
  const std::uint32_t after = packetizer.TranslateTFDT(0, 90000);
  // The decode time dropped from 12512 to 0, so the series advances by the time that passed: 10 ms
  // is 900 ticks.
  EXPECT_GE(after - (base + 48000), 900u) << "10 ms at 90 kHz at least";
  EXPECT_EQ(packetizer.TranslateTFDT(3000, 0), after + 3000) << "a timescale of 0 reads as 90000";
}

TEST(H264Packetizer, BadFragmentsAreLoggedAndTheNextOneWorks) {
  if (auto missing = media_testing::GstLaunchMissing()) {
    GTEST_SKIP() << *missing;
  }
  const auto fragments = Fragments(MakeFMP4(6, 100));
  ASSERT_FALSE(fragments.empty());
  auto out = std::make_shared<logging::MemoryOutput>();
  PacketSink sink;
  auto [ctx, cancel] = WithCancel(Context::Background());
  H264Packetizer packetizer(ctx, logging::Nop().with_output(out).with_level(logging::Severity::kTrace),
                            [&](rtp::WirePacket p, time::TimePoint) { (void)sink.Fn()(*rtp::MarshalRTP(p)); });
  // The first fragment fails on its init segment, the second on its media after a good init
  // segment. The last two reuse those same init bytes, so one parse is to serve all three.
  packetizer.EnqueueFragment(std::make_shared<mp4::Fragment>("not an init segment", fragments[0]->Media), {});
  packetizer.EnqueueFragment(std::make_shared<mp4::Fragment>(fragments[0]->Init, "no media"), {});
  packetizer.EnqueueFragment(fragments[0], {});
  packetizer.EnqueueFragment(fragments[0], {});
  ASSERT_TRUE(Eventually([&] { return out->count("h264: error processing fragment") == 2; }, kTestWait));
  ASSERT_TRUE(Eventually([&] { return sink.Size() > 0; }, kTestWait));
  EXPECT_TRUE(Eventually([&] { return out->count("h264: parsed init segment") == 1; }, kTestWait))
      << "an unchanged init segment is not parsed again";
  // Ending the context ends the packetizer's task.
  cancel();
}

}  // namespace
}  // namespace tarvo::kinds::whip_sender
