// The gateway's WebRTC peers: one peer connection per posted offer, with an
// H.264 video track and an Opus audio track, and the data channels that the
// browser opens to ask for telemetry topics.
//
// Data-channel protocol, browser to gateway: one JSON object per message
// (text or binary), keys matched without regard to case:
//   {"projectId", "callsign", "component", "topic", "token",
//    "loglevel": "trace" for statistics, "type": "audio" for the audio track
//    (any other the video track), "mode": "unsubscribe" to end (any other
//    subscribes)}
// Gateway to browser: "Error: <text>" for a failed subscription, and with
// "loglevel" "trace" one statistics object per telemetry message:
//   {"topic", "sequence", "createdAt", "payloadSize", "serverTime", "latency"}.
//
// A peer lives until the browser closes it, its connection fails, or it has
// not connected within its deadline (PeerLimits); its
// subscriptions end when any of its data channels closes, when the peer
// ends, or one by one with "unsubscribe".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/components/int/mediabridge/feed.h"
#include "internal/webrtc/peer_connection.h"

namespace tarvo::kinds::mediabridge {

// How long AddPeer waits for ICE gathering before it gives up on the peer.
inline constexpr std::chrono::seconds kGatheringTimeout{20};
// The bounds of the peers of one gateway.
struct PeerLimits {
  // A peer that has not connected this long after its offer came is
  // closed: a browser that never connects must not hold a pipeline.
  std::chrono::milliseconds ConnectTimeout{30000};
  // Peers open at once, those still being answered included; an offer
  // beyond them is refused with kTooManyPeers.
  std::size_t MaxPeers = 16;
};

// The error of an offer refused because the gateway holds its most peers.
inline constexpr core::ErrorKind kTooManyPeers{"too many peers"};

// The media-stream identifier of every peer's two tracks.
inline constexpr const char* kStreamID = "tarvo";

struct ICEServerConfig {
  std::string URLSTUN;
  std::string URLUDP;
  std::string URLTCP;
  std::string UsernameUDP;
  std::string UsernameTCP;
  std::string CredentialUDP;
  std::string CredentialTCP;
};

// The WebRTC configuration as "/sdp/configs" gives it: {"iceServers": [...]}
// or {} without servers, indented by two spaces.
std::string ConfigurationJSON(const webrtc::Configuration& config);

// What a browser asks for over a data channel.
struct SubscribeRequest {
  std::string ProjectId;
  std::string Callsign;
  std::string Component;
  std::string Topic;
  std::string Token;
  std::string LogLevel;
  std::string Type;
  std::string Mode;
};
// Keys matched without regard to case, unknown keys ignored; members that
// are not text fail.
Result<SubscribeRequest> DecodeSubscribeRequest(std::string_view data);

// The statistics of one telemetry message, as the browser receives them
// (members in this order).
std::string StatJSON(const std::string& topic, const clientkit::telemetry::TelemetryMessage& msg,
                     std::int64_t serverTime);

// Where every peer lives until it ends. Owned by the component, so that
// peers outlive a stop of the HTTP server; destroying it closes the peers
// still open.
class PeerSet;
std::shared_ptr<PeerSet> NewPeerSet();
// How many peers are open.
std::size_t OpenPeers(const PeerSet& peers);

// The operations the SDP controllers use.
class WebRTCService {
 public:
  virtual ~WebRTCService() = default;
  // Takes the encoded offer and gives the encoded answer, which carries
  // every local candidate.
  virtual Result<std::string> AddPeer(const std::string& offer) = 0;
  virtual webrtc::Configuration GetConfiguration() const = 0;
};

std::shared_ptr<WebRTCService> NewWebRTCService(logging::Logger log, std::shared_ptr<const GrpcService> grpc,
                                                std::optional<ICEServerConfig> iceServerConfig,
                                                std::shared_ptr<PeerSet> peers, PeerLimits limits = {});

}  // namespace tarvo::kinds::mediabridge
