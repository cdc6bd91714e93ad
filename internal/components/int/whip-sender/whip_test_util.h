// Shared fixtures of the whip-sender tests: fMP4 made by GStreamer, packet
// capture and telemetry messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/int/whip-sender/track.h"
#include "internal/shared/message-types/gst_test_util.h"
#include "internal/shared/message-types/mp4/mp4.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::whip_sender::testutil {

// An fMP4 file of test video made by GStreamer: frames at 30 fps, a
// fragment every fragment_ms.
inline std::string MakeFMP4(int frames, int fragment_ms, const std::string& size = "width=64,height=48") {
  // The clip is read into memory before dir goes out of scope, so callers never depend on the
  // file.
  tarvo::testing::TempDir dir;
  const std::string path = dir / "clip.mp4";
  // The size argument is pasted into the caps as text, so it must have the form
  // width=...,height=.... Zero-latency tuning and the baseline profile rule out B-frames, which
  // keeps decode times evenly spaced at 1/30 s. A key frame comes at least every ten frames.
  const auto made = media_testing::GstLaunch(fmt::format(
      "videotestsrc num-buffers={} ! video/x-raw,{},framerate=30/1 ! videoconvert ! video/x-raw,format=I420 ! "
      "x264enc key-int-max=10 tune=zerolatency speed-preset=ultrafast ! video/x-h264,profile=constrained-baseline ! "
      "h264parse ! mp4mux fragment-duration={} ! filesink location='{}'",
      frames, size, fragment_ms, path));
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one.
  EXPECT_TRUE(made);
  return tarvo::testing::ReadFile(path);
}

// The fragments of an fMP4 file, in order.
inline std::vector<mp4::FragmentPtr> Fragments(const std::string& file) {
  std::vector<mp4::FragmentPtr> out;
  std::istringstream in(file);
  auto parser = mp4::NewFMP4StreamParser(logging::Nop());
  // Returning Ok from the callback lets the parser go on to the next fragment.
  auto status = parser->ConsumeStream(Context::Background(), in, [&](mp4::FragmentPtr f) {
    out.push_back(f);
    return Ok();
  });
  // The message is built only when the check fails, so error() is not called on a good status.
  EXPECT_TRUE(status) << status.error().what();
  return out;
}

// Packets written by a track, with when they were written.
struct Captured {
  rtp::WirePacket packet;
  // A steady clock, so that pacing can be measured against a start time whatever happens to the
  // wall clock.
  std::chrono::steady_clock::time_point at;
};

// Collects what a track writes. Writes may come from the packetizer's task while the test reads,
// so the list is kept under a lock.
class PacketSink {
 public:
  std::function<Status(const std::string&)> Fn() {
    // The function holds a bare pointer to this sink, which must therefore stay in place and
    // outlive every track or packetizer that writes to it.
    return [this](const std::string& bytes) -> Status {
      auto p = rtp::ParseRTP(bytes);
      if (!p) {
        // Bytes that do not parse as RTP go back to the writer as an error and are not counted by
        // Size.
        return Fail(p.error());
      }
      core::MutexLock lock(mu_);
      // The time is taken under the lock, so the stored order and the times agree.
      packets_.push_back({*p, std::chrono::steady_clock::now()});
      return Ok();
    };
  }
  std::vector<Captured> Packets() const {
    core::MutexLock lock(mu_);
    // Returns a copy, which later writes do not change.
    return packets_;
  }
  std::size_t Size() const {
    core::MutexLock lock(mu_);
    return packets_.size();
  }

 private:
  mutable core::Mutex mu_;
  std::vector<Captured> packets_ TARVO_GUARDED_BY(mu_);
};

// The payload type is 96 whatever the track's MIME type; tests vary only the sequence number,
// timestamp and payload.
inline rtp::WirePacketPtr RTP(std::uint16_t seq, std::uint32_t ts, std::string payload = "x") {
  auto p = std::make_shared<rtp::WirePacket>();
  p->header.version = 2;
  p->header.payload_type = 96;
  p->header.sequence_number = seq;
  p->header.timestamp = ts;
  p->payload = std::move(payload);
  return p;
}

inline types::TelemetryMessagePtr Message(types::PayloadValue value, types::Metadata meta = {}) {
  return types::NewTelemetryMessage(types::NewValuePayload(std::move(value)), std::move(meta));
}

inline types::TelemetryMessagePtr RTPMessage(std::vector<rtp::WirePacketPtr> packets) {
  // The packets travel as an in-memory object, not as JSON, so the track gets them without
  // decoding.
  return Message(std::shared_ptr<const types::PayloadObject>(std::make_shared<rtp::Payload>(std::move(packets))),
                 {{"mimetype", std::string(rtp::kMimeType)}});
}

inline types::TelemetryMessagePtr FragmentMessage(mp4::FragmentPtr fragment) {
  // The message shares ownership of the fragment instead of copying its bytes.
  return Message(std::shared_ptr<const types::PayloadObject>(fragment), {{"mimetype", std::string(mp4::kMimeType)}});
}

// Lines of the output at the level ("error", "debug", ...) with the message.
inline std::size_t CountLines(const logging::MemoryOutput& out, std::string_view level, std::string_view msg) {
  std::size_t n = 0;
  const std::string want_level = fmt::format("\"level\":\"{}\"", level);
  // The closing quote is part of the pattern, so a longer message that merely starts with msg does
  // not match.
  const std::string want_msg = fmt::format("\"msg\":\"{}\"", msg);
  for (const auto& line : out.lines()) {
    n += line.find(want_level) != std::string::npos && line.find(want_msg) != std::string::npos;
  }
  return n;
}

inline std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Without the casts, a byte such as 0xff could be sign-extended and set bits above the 24 in
    // use, and v >> 18 would then index past the alphabet.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One byte left over gives two characters and two pads: 0x78 becomes indexes 30 and 0, so
  // "eA==".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// The NAL unit type of an H.264 RTP payload (for FU-A, the fragment's).
inline int NalType(const std::string& payload) {
  // The low five bits hold the type. For bytes 0x7c 0x85 that is 28, so the second byte is read
  // and gives 5. The payload must not be empty, and a fragment needs both bytes.
  const int t = static_cast<unsigned char>(payload[0]) & 0x1f;
  return t == 28 ? static_cast<unsigned char>(payload[1]) & 0x1f : t;
}

}  // namespace tarvo::kinds::whip_sender::testutil
