// The agent's one WebRTC stack: a peer connection with its data channels and
// send-only RTP tracks. Every other part of the agent goes through these
// types and never touches the media framework underneath.
//
// Events (state changes, local candidates, data-channel open, message, close
// and low-buffer reports, remote data channels, remote tracks) are delivered on one task
// owned by the peer connection, in the order the stack reported them; a
// handler may call any operation of the connection or its channels. A
// handler is replaced by setting another one.
//
//   auto pc = PeerConnection::New({.ICEServers = servers}, log);
//   (*pc)->OnConnectionStateChange([](PeerConnectionState s) { ... });
//   (*pc)->SetRemoteDescription(offer);
//   auto answer = (*pc)->CreateAnswer();
//   (*pc)->SetLocalDescription(*answer);
//   (*pc)->WaitGatheringComplete(ctx, 20s);
//   auto complete = (*pc)->LocalDescription();   // every local candidate inside
//
// After Close the stack reports nothing more: the closed state is set by
// Close itself and no handler is called for it.
//
// A peer that vanishes without closing anything is noticed within seconds,
// not only by the ICE keepalives (close to a minute): a connection that
// stays disconnected for 5 s, or hears nothing from its peer for 10 s
// while it sends media or data or once it has received media, reports the failed ICE and connection
// states as the stack would, and its state getters say failed from then on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/shared/networker/webrtc_gatherer.h"
#include "internal/webrtc/session_description.h"

namespace tarvo::webrtc {

// The failure of a send on a channel that is not open (closing or closed).
extern const ErrorKind ErrClosedPipe;

// Restricts every peer connection made afterwards to host candidates on
// 127.0.0.1 over UDP. Process-wide; only test programs set it.
void UseLoopbackOnlyForTests(bool on);
bool LoopbackOnlyForTests();

struct ICEServer {
  std::vector<std::string> URLs = {};  // "stun:host:port", "turn:host:port[?transport=udp|tcp]", "turns:..."
  std::string Username = {};
  std::string Credential = {};
};

enum class ICETransportPolicy { kAll, kRelay };

// One RTCP feedback of a codec ("nack", "nack" "pli", "ccm" "fir", "goog-remb").
struct RTCPFeedback {
  std::string Type = {};
  std::string Parameter = {};
};

// A codec a connection receives: its MIME type ("video/H264", "audio/opus"),
// clock rate, channel count (0 for video), format parameters as in an SDP
// fmtp line and its RTCP feedback, registered under a payload type. An
// answer carries the offer's payload numbers, never the registered one.
struct RTPCodecParameters {
  std::string MimeType = {};
  unsigned ClockRate = 0;
  unsigned Channels = 0;
  std::string SDPFmtpLine = {};
  std::vector<RTCPFeedback> Feedback = {};
  std::uint8_t PayloadType = 0;
};

struct Configuration {
  std::vector<ICEServer> ICEServers = {};
  // The codecs a connection that answers an offer receives, and no others:
  // every audio and video section of the offer is answered receive-only with
  // those of the offered codecs that match one of these (MIME type, clock
  // rate, channels and format parameters), in the offer's order, and the
  // answer's format parameters and RTCP feedback of each are the codec's.
  // Only such a connection reports remote tracks (OnTrack). Empty: offers
  // are answered as before.
  std::vector<RTPCodecParameters> ReceiveCodecs = {};
  webrtc::ICETransportPolicy TransportPolicy = webrtc::ICETransportPolicy::kAll;
  // Whether the pre-negotiated channel ids 0-63 are kept for channels added
  // once the session is up. A connection whose channels the remote side
  // announces in band turns it off: a reserved id would swallow the remote
  // side's channel of that id.
  bool ReserveNegotiatedChannels = true;
  // The shortest time between two RTCP reports of the connection's media;
  // zero keeps the stack's own (5 s).
  std::chrono::milliseconds RTCPMinInterval{0};
};

enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
enum class ICEConnectionState { kNew, kChecking, kConnected, kCompleted, kFailed, kDisconnected, kClosed };
enum class ICEGatheringState { kNew, kGathering, kComplete };
enum class DataChannelState { kConnecting, kOpen, kClosing, kClosed };

std::string_view ToString(PeerConnectionState state);
std::string_view ToString(ICEConnectionState state);
std::string_view ToString(ICEGatheringState state);

// One local ICE candidate: the SDP candidate attribute ("candidate:...") and
// the media section it belongs to.
struct ICECandidate {
  std::string Candidate = {};
  unsigned SDPMLineIndex = 0;
};

// The sender information of an RTCP sender report (RFC 3550 6.4.1).
struct SenderInfo {
  std::uint32_t NTPSeconds = 0;   // most significant word of the NTP time
  std::uint32_t NTPFraction = 0;  // least significant word
  std::uint32_t RTPTime = 0;
  std::uint32_t PacketCount = 0;
  std::uint32_t OctetCount = 0;
};

// The sending side of one local RTP stream, as the stack counts it.
struct OutboundRTPStats {
  std::uint64_t PacketsSent = 0;
  std::uint64_t BytesSent = 0;        // payload bytes
  std::uint64_t HeaderBytesSent = 0;  // RTP header bytes
  std::uint32_t NACKCount = 0;        // negative acknowledgements received
  std::uint32_t FIRCount = 0;         // full intra requests received
  std::uint32_t PLICount = 0;         // picture loss indications received
};

struct DataChannelMessage {
  bool IsString = false;
  std::string Data = {};
};

struct DataChannelInit {
  // Pre-negotiated: both sides create the channel with the same id and
  // nothing is announced in band.
  bool Negotiated = false;
  std::optional<std::uint16_t> ID = {};
  bool Ordered = true;
};

class PeerConnection;

class DataChannel : public networker::DataChannel {
 public:
  ~DataChannel() override;
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  std::optional<std::uint16_t> ID() const override;
  std::string Label() const;
  DataChannelState ReadyState() const;

  // Queues one binary message. ErrClosedPipe when the channel is not open.
  Status Send(std::string_view bytes);
  // Queues one text message.
  Status SendText(std::string_view text);
  std::uint64_t BufferedAmount() const;
  std::uint64_t BufferedAmountLowThreshold() const;
  // When the buffered amount falls to the threshold from above, the
  // buffered-amount-low handler runs.
  void SetBufferedAmountLowThreshold(std::uint64_t threshold);
  void Close();

  void OnOpen(std::function<void()> handler);
  void OnMessage(std::function<void(const DataChannelMessage&)> handler);
  void OnClose(std::function<void()> handler);
  void OnError(std::function<void(const Error&)> handler);
  void OnBufferedAmountLow(std::function<void()> handler);

  // The bytes of the messages sent and received so far.
  networker::DataChannelStats Stats() const;

  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// A send-only track fed with RTP packets of one codec, named by its MIME type
// (letter case ignored): "video/H264" (the default) or "audio/opus". Once
// negotiated, every packet written goes out with the payload type the remote
// side offered for that codec and the track's one SSRC, whatever the packet
// carried. A track whose codec the offer lacks is never bound.
class TrackLocalStaticRTP {
 public:
  TrackLocalStaticRTP(std::string id, std::string stream_id, std::string mime_type = "video/H264");
  ~TrackLocalStaticRTP();
  TrackLocalStaticRTP(const TrackLocalStaticRTP&) = delete;
  TrackLocalStaticRTP& operator=(const TrackLocalStaticRTP&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& StreamID() const { return stream_id_; }
  const std::string& MimeType() const { return mime_type_; }
  std::uint32_t SSRC() const { return ssrc_; }
  // The negotiated payload type; nothing before the track is bound.
  std::optional<std::uint8_t> PayloadType() const;

  // Sends one RTP packet (header and payload). Packets written before the
  // track is bound to a negotiated connection are dropped without error; a
  // text shorter than an RTP header fails.
  Status WriteRTP(std::string_view packet);

  struct Binding;

 private:
  friend class PeerConnection;
  std::string id_;
  std::string stream_id_;
  std::string mime_type_;
  std::uint32_t ssrc_;
  std::shared_ptr<Binding> Bound() const;
  void Bind(std::shared_ptr<Binding> binding);
  mutable core::Mutex mu_;
  std::shared_ptr<Binding> binding_ TARVO_GUARDED_BY(mu_);
};

// A track the remote peer sends, as it arrives: its id and media stream id
// (from the offer's msid line of its section; empty without one), its
// negotiated codec, and its RTP packets one per read. Packets that the reader
// does not take in time are dropped oldest first (the newest 1000 are kept).
class TrackRemote {
 public:
  virtual ~TrackRemote() = default;
  virtual const std::string& ID() const = 0;
  virtual const std::string& StreamID() const = 0;
  // The negotiated codec: its MIME type as the matching receive codec names
  // it, and the payload type on the wire.
  virtual const RTPCodecParameters& Codec() const = 0;
  virtual std::uint32_t SSRC() const = 0;
  // Copies the next RTP packet (header and payload) into buffer, waiting for
  // one; the packet's size (cut to the buffer when larger). Fails with
  // ErrTrackEnded once the connection is closed, the track's stream ends or
  // Close was called.
  virtual Result<std::size_t> ReadRTP(std::span<char> buffer) = 0;
  // Ends the track: a read under way and every later one fail with
  // ErrTrackEnded.
  virtual void Close() = 0;
};

// The failure of a read on a track that has ended.
extern const ErrorKind ErrTrackEnded;

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // A new peer connection; fails when the stack cannot start (its plug-ins
  // missing) or the configuration cannot be applied. The logger receives
  // the stack's own warnings and errors.
  static Result<std::shared_ptr<PeerConnection>> New(const Configuration& config, logging::Logger log);

  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  Status SetRemoteDescription(const SessionDescription& description);
  Result<SessionDescription> CreateOffer();
  Result<SessionDescription> CreateAnswer();
  Status SetLocalDescription(const SessionDescription& description);
  // The local description with every local candidate gathered so far.
  std::optional<SessionDescription> LocalDescription() const;
  std::optional<SessionDescription> RemoteDescription() const;
  // A remote candidate ("candidate:..." or "a=candidate:..."), for the media
  // section of the index. Fails without a remote description and for text
  // that is not a candidate.
  Status AddICECandidate(std::string_view candidate, unsigned sdp_mline_index = 0);

  Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label, const DataChannelInit& init);
  // Adds a send-only track. Call before the remote offer is set so that the
  // answer carries it.
  Status AddTrack(const std::shared_ptr<TrackLocalStaticRTP>& track);
  // Adds a send-only transceiver for the track to a connection that makes
  // the offer: the track is bound at once, offered with the fixed payload
  // type of its codec (H.264: 96, packetization mode 1, constrained
  // baseline; Opus: 111), and answers negative acknowledgements by
  // retransmission. Fails for a codec the stack cannot send.
  Status AddSendOnlyTransceiver(const std::shared_ptr<TrackLocalStaticRTP>& track);

  // The stack's counters of the local stream with the SSRC; nothing before
  // the stream has been reported on.
  std::optional<OutboundRTPStats> GetOutboundRTPStats(std::uint32_t ssrc) const;

  // Called on a task of the stack for every sender report it is about to
  // send, with the reporting SSRC; the sender information returned replaces
  // the stack's own, nothing leaves the report as it is. The handler must
  // not call the connection.
  void OnSendingSenderReport(std::function<std::optional<SenderInfo>(std::uint32_t ssrc)> handler);

  PeerConnectionState GetConnectionState() const;
  webrtc::ICEConnectionState GetICEConnectionState() const;
  webrtc::ICEGatheringState GetICEGatheringState() const;
  // Every local candidate reported since the connection was made, in order.
  std::vector<ICECandidate> LocalCandidates() const;

  // Waits until gathering is complete (at once when it is), the timeout
  // passes ("timed out") or ctx ends (its error).
  Status WaitGatheringComplete(const Context& ctx, std::chrono::steady_clock::duration timeout);

  // The byte counts of every data channel, by id.
  networker::WebRTCStatsReport GetStats() const;

  // Stops the stack. The connection is closed from then on; further calls
  // fail or do nothing. Safe to call more than once, and from a handler.
  void Close();

  void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler);
  void OnICEConnectionStateChange(std::function<void(webrtc::ICEConnectionState)> handler);
  void OnICEGatheringStateChange(std::function<void(webrtc::ICEGatheringState)> handler);
  // A local candidate; nothing at the end of gathering.
  void OnICECandidate(std::function<void(const std::optional<ICECandidate>&)> handler);
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler);
  // A remote track of a connection with receive codecs, once its first
  // packet has arrived. A track whose payload type is none of the receive
  // codecs' is reported all the same, with an empty MIME type.
  void OnTrack(std::function<void(std::shared_ptr<TrackRemote>)> handler);

  struct Impl;

 private:
  PeerConnection();
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvo::webrtc
