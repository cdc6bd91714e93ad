// The camera payload's live video and audio over WebRTC.
//
// The camera offers its stream at https://<robot host>:31102/h264.sdp: a GET
// answers {"id": <number>, "sdp": <offer, standard base64>}, a POST of
// {"id": <the same number>, "sdp": <answer, standard base64>} takes the
// answer. Both go through the robot's HTTPS client (login token, the robot
// root as the only trusted root). The client answers receive-only with two
// codecs (Opus 48000/2 and H.264 constrained baseline, packetization mode 1),
// no ICE server and every gathered candidate inside the answer, and publishes
// each access unit of the "video" and "audio" tracks on
// "spotcam/streams/video" and "spotcam/streams/audio" ("mimetype" "rtp.v0",
// "codec" "H264" or "OPUS").
//
// At most one stream runs. A start retries set-ups (each with a fresh offer)
// backing off from 1 s to 5 s until one succeeds or the caller's context
// ends; a connection that fails or disconnects is rebuilt at once under the
// same context. A stop tears down the connection, ends any rebuild under way
// and waits for the track publishers.
//
// Every start is a generation: a stop ends it, and a rebuild (which runs on
// a task of the WebRTC stack, beside the component's own tasks) installs its
// new connection only while its generation is still current; otherwise it
// closes what it made. So a connection never outlives the stop that ended
// its generation. No lock of the client is held across a wait of a set-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/http/http_client.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/common/topic_schema.h"
#include "internal/webrtc/peer_connection.h"

namespace tarvo::spot {

// The port and path of the camera's signalling endpoint on the robot.
inline constexpr std::string_view kSpotcamSDPAddress = ":31102/h264.sdp";
inline constexpr std::string_view kSpotcamStreamID = "spotcam-webrtc-stream";
inline constexpr std::string_view kSpotcamStreamsTopicPrefix = "spotcam/streams/";
// The stream topics, one a track the camera offers ("video", "audio"), in
// the order they are advertised.
TopicSchemas WebRTCTopics();
inline constexpr std::chrono::seconds kMinRetryStartStreamBackoff{1};
inline constexpr std::chrono::seconds kMaxRetryStartStreamBackoff{5};
// The longest wait for ICE gathering of one set-up.
inline constexpr std::chrono::seconds kSpotcamGatheringTimeout{20};

// The two codecs a camera connection receives.
std::vector<webrtc::RTPCodecParameters> SpotcamReceiveCodecs();

struct WebrtcClientSettings {
  // Outlives the client.
  HttpClient* httpClient = nullptr;
  std::shared_ptr<SpotSourcer> sourcer;
  logging::Logger log;
  std::string httpAddress = std::string(kSpotcamSDPAddress);
  std::chrono::steady_clock::duration minRetryStartStreamBackoff = kMinRetryStartStreamBackoff;
  std::chrono::steady_clock::duration maxRetryStartStreamBackoff = kMaxRetryStartStreamBackoff;
  // Tests only: runs in a restart between tearing down the failed connection
  // and building the next one.
  std::function<void()> afterRestartTeardown;
};

class WebrtcClient {
 public:
  virtual ~WebrtcClient() = default;
  // Returns nil once a connection is set up, at once (nil, nothing done) when
  // a stream is already active, or the context's error when it ends before a
  // set-up succeeded (the client is then idle again). ctx bounds the stream.
  virtual Status StartWebrtcStream(const Context& ctx) = 0;
  // Tears the stream down; nil also when none is active.
  virtual Status StopWebrtcStream() = 0;
};

// Stops its stream when the last reference goes.
std::unique_ptr<WebrtcClient> NewWebrtcClient(WebrtcClientSettings settings);

}  // namespace tarvo::spot
