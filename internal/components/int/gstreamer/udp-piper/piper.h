// The UDP piper: RTP packets that arrive as telemetry fed into a local
// GStreamer pipeline whose source is a udpsrc element.
//
// The piper starts the pipeline with GST_DEBUG=udpsrc:6, learns from its
// standard error the port its udpsrc bound, subscribes to the topic and
// writes every RTP packet to that port on 127.0.0.1, one datagram each.
// With a duration the pipeline is stopped (SIGINT) that long after the
// first packet went through, for example to record a stream to a file.
//
//   auto piper = NewUDPPiper(subscriber, log, "", 30s);
//   auto status = piper->PipeRTPPackets(ctx, {.Topic = "robot.project/camera/video",
//                                             .Pipeline = "-e udpsrc caps=... ! rtph264depay ! ...",
//                                             .Duration = 10s});
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::kinds::gstreamer::udp_piper {

struct Params {
  // The canonical URI of the telemetry source to pipe.
  std::string Topic = {};
  // The pipeline's command text (a template; $params holds Params).
  std::string Pipeline = {};
  // How long to pipe after the first packet; zero or less: until the
  // caller's context ends.
  std::chrono::nanoseconds Duration{0};
  std::map<std::string, nlohmann::json> Params = {};
  // The pipeline text came from the call, not from the service's settings:
  // its elements are checked as a caller's (no files, no network sinks).
  // A configured text is run as configured; only elements that the call's
  // values would add to it are checked.
  bool CallerPipeline = false;
  // Element names (or URI schemes with "://") the deployment allows beyond
  // the default.
  std::set<std::string> AllowedElements = {};

  // "topic is required", then "pipeline is required".
  Status Validate() const;
  nlohmann::json ToJSON() const;
};

class UDPPiper {
 public:
  virtual ~UDPPiper() = default;
  // Blocks until the piping has ended: the process ended, the duration ran
  // out or ctx ended. Without a duration the end of ctx is a normal end.
  virtual Status PipeRTPPackets(const Context& ctx, const Params& params) = 0;
};

// executable: the program put in front of the pipeline ("gst-launch-1.0"
// when empty). port_queue: where the bound port is handed over; each call
// makes its own when null.
std::unique_ptr<UDPPiper> NewUDPPiper(std::shared_ptr<types::Subscriber> subscriber, logging::Logger log,
                                      std::string executable, std::chrono::nanoseconds await_first_rtp_timeout,
                                      std::shared_ptr<core::Channel<int>> port_queue = nullptr);

}  // namespace tarvo::kinds::gstreamer::udp_piper
