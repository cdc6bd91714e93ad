// Real H.264 RTP packets for the RTP tests, made by GStreamer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "internal/shared/message-types/gst_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::rtp::testutil {

// The RTP packets of `frames` frames of H.264 test video as GStreamer's
// payloader makes them (at most 200 bytes each, so frames span several
// packets), with a transport-wide sequence number in a one-byte header
// extension with id 5. Empty, with a test failure, when GStreamer fails; the
// caller skips first when gst-launch-1.0 is missing.
inline std::vector<std::string> GStreamerH264Packets(int frames) {
  tarvo::testing::TempDir dir;
  const std::string file = dir / "h264.rtp";
  const std::string pipeline = fmt::format(
      "videotestsrc num-buffers={} ! video/x-raw,width=64,height=48,framerate=30/1 ! "
      "x264enc key-int-max=5 ! rtph264pay mtu=200 ! "
      "'application/x-rtp,extmap-5=(string)http://www.ietf.org/id/"
      "draft-holmer-rmcat-transport-wide-cc-extensions-01' ! rtpstreampay ! filesink location='{}'",
      frames, file);
  if (auto made = media_testing::GstLaunch(pipeline); !made) {
    ADD_FAILURE() << made.message();
    return {};
  }
  const std::string framed = tarvo::testing::ReadFile(file);
  // Each packet follows its 16-bit big-endian length.
  std::vector<std::string> packets;
  std::size_t pos = 0;
  while (pos + 2 <= framed.size()) {
    const std::size_t len = (static_cast<std::uint8_t>(framed[pos]) << 8) | static_cast<std::uint8_t>(framed[pos + 1]);
    pos += 2;
    if (len > framed.size() - pos) {
      ADD_FAILURE() << "truncated packet in " << file;
      break;
    }
    packets.push_back(framed.substr(pos, len));
    pos += len;
  }
  return packets;
}

}  // namespace tarvo::rtp::testutil
