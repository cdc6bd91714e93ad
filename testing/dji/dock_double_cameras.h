// The dock double's live-stream pusher: while attached, every successful
// "live_start_push" has the double push a test picture to the URL it was
// given, with GStreamer's gst-launch-1.0 (videotestsrc, x264enc, flvmux,
// rtmp2sink) for an RTMP URL and with the project's WHIP client (one H.264
// track of numbered RTP packets) for an http(s) URL; "live_stop_push" stops
// the pushes. The
// children are started from the pusher's own thread and ended with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corelib/core/error.h"
#include "testing/dji/dock_double.h"

namespace tarvo::dji::testing {

class StreamPusher {
 public:
  // Scripts the double's two push services: a start pushes the stream of
  // its video id, a stop ends the pushes of the video id it names.
  static std::unique_ptr<StreamPusher> Attach(DockDouble& dock);
  ~StreamPusher();
  StreamPusher(const StreamPusher&) = delete;
  StreamPusher& operator=(const StreamPusher&) = delete;

  // The URLs and video ids of the starts, in order.
  std::vector<std::string> Urls() const;
  std::vector<std::string> VideoIds() const;
  // How many pushes run now.
  std::size_t Running() const;

  struct Impl;

 private:
  StreamPusher() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvo::dji::testing
