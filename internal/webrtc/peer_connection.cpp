#include "internal/webrtc/peer_connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#define GST_USE_UNSTABLE_API
#include <fmt/core.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "corelib/core/channel.h"
#include "corelib/core/task.h"
#include "corelib/strings/strings.h"
#include "internal/webrtc/log_adapter.h"
#include "internal/webrtc/server_def.h"

namespace tarvo::webrtc {

const ErrorKind ErrClosedPipe("io: read/write on closed pipe");
const ErrorKind ErrTrackEnded("EOF");

namespace {

std::atomic<bool> g_loopback_only{false};

constexpr std::chrono::seconds kAssociationWait{10};
// The watch of the remote side (PeerConnection::Impl::Watch): how often it
// looks, how long a connection may stay disconnected, how long a sending
// connection may hear nothing back from its peer, and how recent a send
// must be for the connection to count as sending.
constexpr std::chrono::milliseconds kWatchInterval{500};
constexpr std::chrono::seconds kDisconnectedLimit{5};
constexpr std::chrono::seconds kSilentPeerLimit{10};
constexpr std::chrono::seconds kSendingWindow{2};
// The ids of pre-negotiated channels that can be added once a session has
// its association.
constexpr std::uint16_t kReservedChannels = 64;

// Work for the connection's event task.
using Event = std::function<void()>;
using EventQueue = core::Channel<Event>;

// The elements every session is made of (the package of the agent depends
// on the plug-ins that hold them).
constexpr std::array<const char*, 5> kStackElements = {"webrtcbin", "nicesrc", "nicesink", "appsrc", "appsink"};

// GStreamer is started once per process; a stack without its ICE plug-in
// cannot make a single connection, so that is reported, not discovered later.
Status InitStack() {
  static const Status status = []() -> Status {
    gst_init(nullptr, nullptr);
    for (const char* element : kStackElements) {
      GstElementFactory* factory = gst_element_factory_find(element);
      if (factory == nullptr) {
        return Fail("the WebRTC stack cannot start: the GStreamer element \"{}\" is not installed", element);
      }
      gst_object_unref(factory);
    }
    return Ok();
  }();
  return status;
}

// What binding a track needs of its codec: the media of its SDP section, the
// rtpmap text that names it (lower case) and its RTP caps.
struct TrackCodec {
  const char* media;
  const char* rtpmap;
  const char* encoding_name;
  int clock_rate;
  bool prefer_mode1;
};

std::optional<TrackCodec> CodecOfMimeType(std::string_view mime_type) {
  const std::string lower = strings::ToLower(mime_type);
  if (lower == "video/h264") {
    return TrackCodec{"video", " h264/90000", "H264", 90000, true};
  }
  if (lower == "audio/opus") {
    return TrackCodec{"audio", " opus/48000", "OPUS", 48000, false};
  }
  return std::nullopt;
}

// A GStreamer promise's reply, waited for. Nothing when the stack gave none.
struct PromiseReply {
  GstPromise* promise = nullptr;
  ~PromiseReply() {
    if (promise != nullptr) {
      gst_promise_unref(promise);
    }
  }
  // The reply's structure, or the failure it carries.
  Result<const GstStructure*> Wait(std::string_view what) {
    const GstPromiseResult result = gst_promise_wait(promise);
    if (result != GST_PROMISE_RESULT_REPLIED) {
      return Fail("failed to {}: the stack gave no reply", what);
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
      GError* error = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
      std::string message = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return Fail("failed to {}: {}", what, message);
    }
    return reply;
  }
};

Result<GstWebRTCSessionDescription*> ToGst(const SessionDescription& description) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(description.SDP.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr) {
    if (sdp != nullptr) {
      gst_sdp_message_free(sdp);
    }
    return Fail("failed to parse the session description");
  }
  // A text the parser took without a single valid line is no description.
  if (gst_sdp_message_get_version(sdp) == nullptr || gst_sdp_message_get_origin(sdp) == nullptr ||
      gst_sdp_message_get_origin(sdp)->sess_id == nullptr) {
    gst_sdp_message_free(sdp);
    return Fail("failed to parse the session description: no version or origin line");
  }
  GstWebRTCSDPType type = GST_WEBRTC_SDP_TYPE_OFFER;
  switch (description.Type) {
    case SDPType::kOffer:
      type = GST_WEBRTC_SDP_TYPE_OFFER;
      break;
    case SDPType::kPranswer:
      type = GST_WEBRTC_SDP_TYPE_PRANSWER;
      break;
    case SDPType::kAnswer:
      type = GST_WEBRTC_SDP_TYPE_ANSWER;
      break;
    case SDPType::kRollback:
      type = GST_WEBRTC_SDP_TYPE_ROLLBACK;
      break;
  }
  return gst_webrtc_session_description_new(type, sdp);
}

SessionDescription FromGst(const GstWebRTCSessionDescription* description) {
  SessionDescription out;
  switch (description->type) {
    case GST_WEBRTC_SDP_TYPE_OFFER:
      out.Type = SDPType::kOffer;
      break;
    case GST_WEBRTC_SDP_TYPE_PRANSWER:
      out.Type = SDPType::kPranswer;
      break;
    case GST_WEBRTC_SDP_TYPE_ANSWER:
      out.Type = SDPType::kAnswer;
      break;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK:
      out.Type = SDPType::kRollback;
      break;
  }
  gchar* text = gst_sdp_message_as_text(description->sdp);
  out.SDP = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Adds the candidates that the SDP text does not hold yet to their media
// sections (the stack adds most of them itself, but its end of gathering can
// be reported before the last candidate was written into the description).
std::string WithCandidates(const std::string& sdp, const std::vector<ICECandidate>& candidates) {
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  // The index of the line after each media section.
  std::vector<std::size_t> section_end;
  bool in_media = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("m=")) {
      if (in_media) {
        section_end.push_back(i);
      }
      in_media = true;
    }
  }
  if (in_media) {
    section_end.push_back(lines.size());
  }
  std::map<std::size_t, std::vector<std::string>> additions;
  for (const auto& candidate : candidates) {
    const std::string line = "a=" + candidate.Candidate;
    if (candidate.SDPMLineIndex >= section_end.size() || sdp.find(line + "\r\n") != std::string::npos ||
        sdp.find(line + "\n") != std::string::npos) {
      continue;
    }
    additions[section_end[candidate.SDPMLineIndex]].push_back(line);
  }
  if (additions.empty()) {
    return sdp;
  }
  std::string out;
  for (std::size_t i = 0; i <= lines.size(); ++i) {
    if (auto it = additions.find(i); it != additions.end()) {
      for (const auto& line : it->second) {
        out += line + "\r\n";
      }
    }
    if (i < lines.size()) {
      out += lines[i] + "\r\n";
    }
  }
  return out;
}

// The payload type of a track's codec in the offer's first section of the
// codec's media: the first one whose rtpmap names the codec's encoding and
// clock rate (for H.264, the first with packetization mode 1 before any
// other).
std::optional<std::uint8_t> OfferedPayloadType(const GstSDPMessage* sdp, const TrackCodec& codec) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    if (g_strcmp0(gst_sdp_media_get_media(media), codec.media) != 0) {
      continue;
    }
    std::optional<std::uint8_t> first;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const int pt = std::atoi(gst_sdp_media_get_format(media, f));
      const std::string prefix = fmt::format("{} ", pt);
      bool matches = false;
      bool mode1 = false;
      for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
        if (attr->value == nullptr || !std::string_view(attr->value).starts_with(prefix)) {
          continue;
        }
        const std::string value = strings::ToLower(attr->value);
        if (g_strcmp0(attr->key, "rtpmap") == 0 && value.find(codec.rtpmap) != std::string::npos) {
          matches = true;
        }
        if (g_strcmp0(attr->key, "fmtp") == 0 && value.find("packetization-mode=1") != std::string::npos) {
          mode1 = true;
        }
      }
      if (matches && pt >= 0 && pt < 128) {
        if (mode1 || !codec.prefer_mode1) {
          return static_cast<std::uint8_t>(pt);
        }
        if (!first) {
          first = static_cast<std::uint8_t>(pt);
        }
      }
    }
    return first;
  }
  return std::nullopt;
}


// The pieces of text between the separators.
std::vector<std::string_view> SplitText(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(at + 1);
  }
}

std::string TrimSpace(std::string_view text) { return std::string(strings::Trim(text)); }

// The format parameters of an fmtp text ("a=1;b=2") as a map, keys in lower
// case and blanks around each item dropped.
std::map<std::string, std::string> FmtpParameters(std::string_view fmtp) {
  std::map<std::string, std::string> out;
  for (auto item : SplitText(fmtp, ';')) {
    const std::string text = TrimSpace(item);
    if (text.empty()) {
      continue;
    }
    const auto eq = text.find('=');
    out[strings::ToLower(std::string_view(text).substr(0, eq))] = eq == std::string::npos ? "" : text.substr(eq + 1);
  }
  return out;
}

// One payload type of an SDP media section: its rtpmap (encoding name, clock
// rate, channels) and fmtp.
struct OfferedFormat {
  int payload = -1;
  std::string encoding;  // as written
  unsigned clock_rate = 0;
  unsigned channels = 0;
  std::string fmtp;
};

std::vector<OfferedFormat> FormatsOf(const GstSDPMedia* media) {
  std::vector<OfferedFormat> out;
  for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
    OfferedFormat format;
    format.payload = std::atoi(gst_sdp_media_get_format(media, f));
    const std::string prefix = fmt::format("{} ", format.payload);
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (attr->value == nullptr || !std::string_view(attr->value).starts_with(prefix)) {
        continue;
      }
      const std::string rest = TrimSpace(std::string_view(attr->value).substr(prefix.size()));
      if (g_strcmp0(attr->key, "rtpmap") == 0) {
        const auto parts = SplitText(rest, '/');
        if (!parts.empty()) {
          format.encoding = std::string(parts[0]);
        }
        if (parts.size() > 1) {
          format.clock_rate = static_cast<unsigned>(std::strtoul(std::string(parts[1]).c_str(), nullptr, 10));
        }
        if (parts.size() > 2) {
          format.channels = static_cast<unsigned>(std::strtoul(std::string(parts[2]).c_str(), nullptr, 10));
        }
      } else if (g_strcmp0(attr->key, "fmtp") == 0) {
        format.fmtp = rest;
      }
    }
    out.push_back(std::move(format));
  }
  return out;
}

// The part of a MIME type after the slash, and its media before it.
std::string_view MimeSubtype(std::string_view mime) {
  const auto slash = mime.find('/');
  return slash == std::string_view::npos ? mime : mime.substr(slash + 1);
}
std::string_view MimeMedia(std::string_view mime) { return mime.substr(0, std::min(mime.find('/'), mime.size())); }

// Whether an offered format is the receive codec: the same media, encoding
// (letter case ignored), clock rate, channels (an audio rtpmap without them
// means one) and format parameters.
bool Matches(const OfferedFormat& format, std::string_view media, const RTPCodecParameters& codec) {
  if (MimeMedia(codec.MimeType) != media ||
      strings::ToLower(format.encoding) != strings::ToLower(MimeSubtype(codec.MimeType)) ||
      format.clock_rate != codec.ClockRate) {
    return false;
  }
  if (media == "audio" && std::max(format.channels, 1u) != std::max(codec.Channels, 1u)) {
    return false;
  }
  return FmtpParameters(format.fmtp) == FmtpParameters(codec.SDPFmtpLine);
}

// The RTP caps the stack answers a receive codec with, under the offer's
// payload number: the codec's own format parameters and feedback.
GstCaps* ReceiveCaps(const RTPCodecParameters& codec, int payload) {
  const std::string media(MimeMedia(codec.MimeType));
  const std::string encoding = strings::ToUpper(MimeSubtype(codec.MimeType));
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, media.c_str(), "encoding-name",
                                      G_TYPE_STRING, encoding.c_str(), "clock-rate", G_TYPE_INT,
                                      static_cast<int>(codec.ClockRate), "payload", G_TYPE_INT, payload, nullptr);
  GstStructure* s = gst_caps_get_structure(caps, 0);
  if (media == "audio" && codec.Channels > 1) {
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(codec.Channels).c_str(), nullptr);
  }
  for (const auto& [key, value] : FmtpParameters(codec.SDPFmtpLine)) {
    gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
  }
  for (const auto& fb : codec.Feedback) {
    const std::string field = fb.Parameter.empty() ? "rtcp-fb-" + fb.Type : "rtcp-fb-" + fb.Type + "-" + fb.Parameter;
    gst_structure_set(s, field.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  return caps;
}

// The media section of an SDP message with the mid.
const GstSDPMedia* MediaOfMid(const GstSDPMessage* sdp, std::string_view mid) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    const char* value = gst_sdp_media_get_attribute_val(media, "mid");
    if (value != nullptr && mid == value) {
      return media;
    }
  }
  return nullptr;
}

// The media stream id and track id that a media section announces: its msid
// line, else the msid of its first ssrc line that has one.
std::pair<std::string, std::string> MsidOf(const GstSDPMedia* media) {
  auto split = [](std::string_view text) -> std::pair<std::string, std::string> {
    const std::string trimmed = TrimSpace(text);
    const auto space = trimmed.find(' ');
    if (space == std::string::npos) {
      return {trimmed, ""};
    }
    return {trimmed.substr(0, space), TrimSpace(std::string_view(trimmed).substr(space + 1))};
  };
  if (const char* msid = gst_sdp_media_get_attribute_val(media, "msid"); msid != nullptr) {
    return split(msid);
  }
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
    if (g_strcmp0(attr->key, "ssrc") != 0 || attr->value == nullptr) {
      continue;
    }
    const std::string_view value(attr->value);
    if (const auto at = value.find(" msid:"); at != std::string_view::npos) {
      return split(value.substr(at + 6));
    }
  }
  return {};
}

// An answer's codec lines as the receive codecs state them: for every payload
// type whose rtpmap names a receive codec, its fmtp line carries the codec's
// whole format parameters and its rtcp-fb lines are the codec's feedback
// (the stack leaves out parameters and feedback it does not act on).
std::string WithReceiveCodecLines(const std::string& sdp, const std::vector<RTPCodecParameters>& codecs) {
  std::vector<std::string> lines;
  for (auto line : SplitText(sdp, '\n')) {
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
  }
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  // The receive codec of each payload type, by media section.
  std::vector<std::string> out;
  std::map<int, const RTPCodecParameters*> by_payload;
  std::string media;
  auto flush_codec_lines = [&](int payload) {
    const auto* codec = by_payload.at(payload);
    if (!codec->SDPFmtpLine.empty()) {
      out.push_back(fmt::format("a=fmtp:{} {}", payload, codec->SDPFmtpLine));
    }
    for (const auto& fb : codec->Feedback) {
      out.push_back(fb.Parameter.empty() ? fmt::format("a=rtcp-fb:{} {}", payload, fb.Type)
                                         : fmt::format("a=rtcp-fb:{} {} {}", payload, fb.Type, fb.Parameter));
    }
  };
  for (const auto& line : lines) {
    if (line.starts_with("m=")) {
      by_payload.clear();
      media = line.substr(2, line.find(' ') - 2);
    }
    const bool fmtp = line.starts_with("a=fmtp:");
    const bool fb = line.starts_with("a=rtcp-fb:");
    if (fmtp || fb) {
      const int payload = std::atoi(line.c_str() + (fmtp ? 7 : 10));
      if (by_payload.contains(payload)) {
        continue;  // written after its rtpmap
      }
    }
    out.push_back(line);
    if (line.starts_with("a=rtpmap:")) {
      const int payload = std::atoi(line.c_str() + 9);
      const auto space = line.find(' ');
      if (space == std::string::npos) {
        continue;
      }
      OfferedFormat format;
      const auto parts = SplitText(std::string_view(line).substr(space + 1), '/');
      format.encoding = std::string(parts[0]);
      format.clock_rate = parts.size() > 1 ? static_cast<unsigned>(std::atoi(std::string(parts[1]).c_str())) : 0;
      format.channels = parts.size() > 2 ? static_cast<unsigned>(std::atoi(std::string(parts[2]).c_str())) : 0;
      for (const auto& codec : codecs) {
        OfferedFormat same = format;
        same.fmtp = codec.SDPFmtpLine;
        if (Matches(same, media, codec)) {
          by_payload[payload] = &codec;
          flush_codec_lines(payload);
          break;
        }
      }
    }
  }
  std::string text;
  for (const auto& line : out) {
    text += line;
    text += "\r\n";
  }
  return text;
}

// A track the remote peer sends: the stack's output for it ends in an
// appsink that the reader pulls from.
class RemoteTrack final : public TrackRemote {
 public:
  RemoteTrack(std::string id, std::string stream_id, RTPCodecParameters codec, std::uint32_t ssrc, GstElement* sink,
              std::shared_ptr<std::atomic<bool>> connection_closed)
      : id_(std::move(id)),
        stream_id_(std::move(stream_id)),
        codec_(std::move(codec)),
        ssrc_(ssrc),
        sink_(GST_ELEMENT(gst_object_ref(sink))),
        connection_closed_(std::move(connection_closed)) {}
  ~RemoteTrack() override { gst_object_unref(sink_); }
  RemoteTrack(const RemoteTrack&) = delete;
  RemoteTrack& operator=(const RemoteTrack&) = delete;

  const std::string& ID() const override { return id_; }
  const std::string& StreamID() const override { return stream_id_; }
  const RTPCodecParameters& Codec() const override { return codec_; }
  std::uint32_t SSRC() const override { return ssrc_; }

  Result<std::size_t> ReadRTP(std::span<char> buffer) override {
    // The wait is cut into short pulls so that a close on any side ends it.
    constexpr GstClockTime kPull = 50 * GST_MSECOND;
    for (;;) {
      if (closed_.load() || connection_closed_->load()) {
        return Fail(ErrTrackEnded);
      }
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), kPull);
      if (sample == nullptr) {
        if (gst_app_sink_is_eos(GST_APP_SINK(sink_))) {
          return Fail(ErrTrackEnded);
        }
        continue;
      }
      GstBuffer* gbuffer = gst_sample_get_buffer(sample);
      std::size_t size = 0;
      if (gbuffer != nullptr) {
        size = std::min<std::size_t>(gst_buffer_get_size(gbuffer), buffer.size());
        gst_buffer_extract(gbuffer, 0, buffer.data(), size);
      }
      gst_sample_unref(sample);
      if (size > 0) {
        return size;
      }
    }
  }

  void Close() override { closed_.store(true); }

 private:
  std::string id_;
  std::string stream_id_;
  RTPCodecParameters codec_;
  std::uint32_t ssrc_;
  GstElement* sink_;  // owned by the pipeline; ref held
  std::atomic<bool> closed_{false};
  std::shared_ptr<std::atomic<bool>> connection_closed_;
};

// What a signal handler needs: the object it reports for and the queue of
// the connection's event task. Lives as long as the handler is connected.
template <class T>
struct SignalTarget {
  std::weak_ptr<T> target;
  std::shared_ptr<EventQueue> events;
  static void Destroy(gpointer data, GClosure*) { delete static_cast<SignalTarget*>(data); }
};

template <class T, class Fn>
void Connect(gpointer instance, const char* signal, Fn callback, std::weak_ptr<T> target,
             std::shared_ptr<EventQueue> events) {
  g_signal_connect_data(instance, signal, G_CALLBACK(callback),
                        new SignalTarget<T>{std::move(target), std::move(events)}, &SignalTarget<T>::Destroy,
                        static_cast<GConnectFlags>(0));
}

// Queues on the event task a call of the target's handler `member` with
// `args`. The call is dropped when the target is gone or, under its lock,
// `dropped(target)` holds; the handler itself runs unlocked.
template <class T, class Member, class Dropped, class... Args>
void PostToHandler(SignalTarget<T>* t, Member member, Dropped dropped, Args... args) {
  t->events->send([w = t->target, member, dropped, args...] {
    auto self = w.lock();
    if (self == nullptr) {
      return;
    }
    core::UniqueLock lock(self->mu);
    if (dropped(*self)) {
      return;
    }
    auto handler = (*self).*member;
    lock.Unlock();
    if (handler) {
      handler(args...);
    }
  });
}

// Takes off every handler of `instance` that calls one of `callbacks`, in
// the order given.
template <class... Fn>
void DisconnectHandlers(gpointer instance, Fn... callbacks) {
  (g_signal_handlers_disconnect_matched(instance, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                        reinterpret_cast<gpointer>(callbacks), nullptr),
   ...);
}

// What the watch of a connection's remote side reads (see
// PeerConnection::Impl::Watch): the packets that came from the remote peer,
// counted where the stack receives them, and when the connection last sent
// media on a track or a message on a data channel.
struct PeerTraffic {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::int64_t> last_sent{0};  // steady clock, ns since its epoch; 0: never
  // Data channel sends under way: the stack holds a send while the
  // association has no room, until the peer acknowledges.
  std::atomic<int> sends_waiting{0};
};

// Counts one data channel send for the time it is inside the stack.
class SendUnderWay {
 public:
  explicit SendUnderWay(PeerTraffic& traffic) : traffic_(traffic) { ++traffic_.sends_waiting; }
  ~SendUnderWay() { --traffic_.sends_waiting; }
  SendUnderWay(const SendUnderWay&) = delete;
  SendUnderWay& operator=(const SendUnderWay&) = delete;

 private:
  PeerTraffic& traffic_;
};

std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void UseLoopbackOnlyForTests(bool on) { g_loopback_only = on; }
bool LoopbackOnlyForTests() { return g_loopback_only; }

std::string_view ToString(PeerConnectionState state) {
  static constexpr std::string_view kNames[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
  return kNames[static_cast<int>(state)];
}
std::string_view ToString(ICEConnectionState state) {
  static constexpr std::string_view kNames[] = {"new",    "checking",     "connected", "completed",
                                                "failed", "disconnected", "closed"};
  return kNames[static_cast<int>(state)];
}
std::string_view ToString(ICEGatheringState state) {
  static constexpr std::string_view kNames[] = {"new", "gathering", "complete"};
  return kNames[static_cast<int>(state)];
}

// ---------------------------------------------------------------------------
// Data channels

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
  GstWebRTCDataChannel* channel = nullptr;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<PeerTraffic> traffic;  // the connection's
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};

  mutable core::Mutex mu;
  std::string label TARVO_GUARDED_BY(mu);  // the label asked for, for a channel the connection made in advance
  bool open_delivered TARVO_GUARDED_BY(mu) = false;
  std::function<void()> on_open TARVO_GUARDED_BY(mu);
  std::function<void(const DataChannelMessage&)> on_message TARVO_GUARDED_BY(mu);
  std::function<void()> on_close TARVO_GUARDED_BY(mu);
  std::function<void(const Error&)> on_error TARVO_GUARDED_BY(mu);
  std::function<void()> on_low TARVO_GUARDED_BY(mu);

  ~Impl() {
    DisconnectHandlers(channel, &OnOpenSignal, &OnCloseSignal, &OnErrorSignal, &OnDataSignal, &OnStringSignal,
                       &OnLowSignal);
    gst_object_unref(channel);
  }

  void Wire() {
    std::weak_ptr<Impl> self = weak_from_this();
    Connect(channel, "on-open", &OnOpenSignal, self, events);
    Connect(channel, "on-close", &OnCloseSignal, self, events);
    Connect(channel, "on-error", &OnErrorSignal, self, events);
    Connect(channel, "on-message-data", &OnDataSignal, self, events);
    Connect(channel, "on-message-string", &OnStringSignal, self, events);
    Connect(channel, "on-buffered-amount-low", &OnLowSignal, self, events);
  }

  using Target = SignalTarget<Impl>;

  template <class Member, class... Args>
  static void Post(Target* t, Member member, Args... args) {
    const auto never = [](const Impl&) { return false; };
    PostToHandler(t, member, never, std::move(args)...);
  }

  static void OnOpenSignal(GstWebRTCDataChannel*, gpointer data) {
    auto* t = static_cast<Target*>(data);
    t->events->send([w = t->target] {
      if (auto self = w.lock()) {
        self->DeliverOpen();
      }
    });
  }

  // Calls the open handler once, when there is one: a channel made in
  // advance opens before its user has set a handler, which then learns of
  // the open at once.
  void DeliverOpen() {
    core::UniqueLock lock(mu);
    if (open_delivered || !on_open) {
      return;
    }
    open_delivered = true;
    auto handler = on_open;
    lock.Unlock();
    handler();
  }
  static void OnCloseSignal(GstWebRTCDataChannel*, gpointer data) { Post(static_cast<Target*>(data), &Impl::on_close); }
  static void OnErrorSignal(GstWebRTCDataChannel*, GError* error, gpointer data) {
    Post(static_cast<Target*>(data), &Impl::on_error,
         Error(fmt::format("data channel error: {}", error != nullptr ? error->message : "unknown")));
  }
  static void OnDataSignal(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto* t = static_cast<Target*>(data);
    DataChannelMessage message;
    if (bytes != nullptr) {
      gsize size = 0;
      const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      message.Data.assign(p != nullptr ? p : "", size);
    }
    if (auto self = t->target.lock()) {
      self->received += message.Data.size();
    }
    Post(t, &Impl::on_message, std::move(message));
  }
  static void OnStringSignal(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
    auto* t = static_cast<Target*>(data);
    DataChannelMessage message{.IsString = true, .Data = text != nullptr ? text : ""};
    if (auto self = t->target.lock()) {
      self->received += message.Data.size();
    }
    Post(t, &Impl::on_message, std::move(message));
  }
  static void OnLowSignal(GstWebRTCDataChannel*, gpointer data) { Post(static_cast<Target*>(data), &Impl::on_low); }

  DataChannelState State() const {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    switch (state) {
      case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING:
        return DataChannelState::kConnecting;
      case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
        return DataChannelState::kOpen;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
        return DataChannelState::kClosing;
      default:
        return DataChannelState::kClosed;
    }
  }
};

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;

std::optional<std::uint16_t> DataChannel::ID() const {
  gint id = -1;
  g_object_get(impl_->channel, "id", &id, nullptr);
  if (id < 0 || id > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(id);
}

std::string DataChannel::Label() const {
  {
    core::MutexLock lock(impl_->mu);
    if (!impl_->label.empty()) {
      return impl_->label;
    }
  }
  gchar* label = nullptr;
  g_object_get(impl_->channel, "label", &label, nullptr);
  std::string out = label != nullptr ? label : "";
  g_free(label);
  return out;
}

DataChannelState DataChannel::ReadyState() const { return impl_->State(); }

Status DataChannel::Send(std::string_view bytes) {
  if (impl_->State() != DataChannelState::kOpen) {
    return Fail(ErrClosedPipe);
  }
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* error = nullptr;
  gboolean ok = FALSE;
  {
    const SendUnderWay under_way(*impl_->traffic);
    ok = gst_webrtc_data_channel_send_data_full(impl_->channel, data, &error);
  }
  g_bytes_unref(data);
  if (!ok) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    if (impl_->State() != DataChannelState::kOpen) {
      return Fail(Error(ErrClosedPipe, message));
    }
    return Fail("failed to send on the data channel: {}", message);
  }
  impl_->sent += bytes.size();
  impl_->traffic->last_sent = SteadyNow();
  return Ok();
}

Status DataChannel::SendText(std::string_view text) {
  if (impl_->State() != DataChannelState::kOpen) {
    return Fail(ErrClosedPipe);
  }
  const std::string copy(text);
  GError* error = nullptr;
  gboolean ok = FALSE;
  {
    const SendUnderWay under_way(*impl_->traffic);
    ok = gst_webrtc_data_channel_send_string_full(impl_->channel, copy.c_str(), &error);
  }
  if (!ok) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return Fail("failed to send on the data channel: {}", message);
  }
  impl_->sent += text.size();
  impl_->traffic->last_sent = SteadyNow();
  return Ok();
}

std::uint64_t DataChannel::BufferedAmount() const {
  guint64 amount = 0;
  g_object_get(impl_->channel, "buffered-amount", &amount, nullptr);
  return amount;
}

std::uint64_t DataChannel::BufferedAmountLowThreshold() const {
  guint64 threshold = 0;
  g_object_get(impl_->channel, "buffered-amount-low-threshold", &threshold, nullptr);
  return threshold;
}

void DataChannel::SetBufferedAmountLowThreshold(std::uint64_t threshold) {
  g_object_set(impl_->channel, "buffered-amount-low-threshold", static_cast<guint64>(threshold), nullptr);
}

void DataChannel::Close() { gst_webrtc_data_channel_close(impl_->channel); }

void DataChannel::OnOpen(std::function<void()> handler) {
  {
    core::MutexLock lock(impl_->mu);
    impl_->on_open = std::move(handler);
  }
  if (impl_->State() == DataChannelState::kOpen) {
    impl_->events->send([w = std::weak_ptr<Impl>(impl_)] {
      if (auto self = w.lock()) {
        self->DeliverOpen();
      }
    });
  }
}
void DataChannel::OnMessage(std::function<void(const DataChannelMessage&)> handler) {
  core::MutexLock lock(impl_->mu);
  impl_->on_message = std::move(handler);
}
void DataChannel::OnClose(std::function<void()> handler) {
  core::MutexLock lock(impl_->mu);
  impl_->on_close = std::move(handler);
}
void DataChannel::OnError(std::function<void(const Error&)> handler) {
  core::MutexLock lock(impl_->mu);
  impl_->on_error = std::move(handler);
}
void DataChannel::OnBufferedAmountLow(std::function<void()> handler) {
  core::MutexLock lock(impl_->mu);
  impl_->on_low = std::move(handler);
}

networker::DataChannelStats DataChannel::Stats() const {
  return {.BytesSent = impl_->sent.load(), .BytesReceived = impl_->received.load()};
}

// ---------------------------------------------------------------------------
// Tracks

struct TrackLocalStaticRTP::Binding {
  GstElement* appsrc = nullptr;  // owned by the pipeline; ref held
  std::uint8_t payload_type = 0;
  std::shared_ptr<PeerTraffic> traffic;  // the connection's
  core::Mutex mu;
  bool closed TARVO_GUARDED_BY(mu) = false;
  ~Binding() {
    if (appsrc != nullptr) {
      gst_object_unref(appsrc);
    }
  }
};

TrackLocalStaticRTP::TrackLocalStaticRTP(std::string id, std::string stream_id, std::string mime_type)
    : id_(std::move(id)), stream_id_(std::move(stream_id)), mime_type_(std::move(mime_type)) {
  std::random_device rd;
  ssrc_ = static_cast<std::uint32_t>(rd()) | 1u;
}

TrackLocalStaticRTP::~TrackLocalStaticRTP() = default;

std::shared_ptr<TrackLocalStaticRTP::Binding> TrackLocalStaticRTP::Bound() const {
  core::MutexLock lock(mu_);
  return binding_;
}

void TrackLocalStaticRTP::Bind(std::shared_ptr<Binding> binding) {
  core::MutexLock lock(mu_);
  binding_ = std::move(binding);
}

std::optional<std::uint8_t> TrackLocalStaticRTP::PayloadType() const {
  auto binding = Bound();
  if (binding == nullptr) {
    return std::nullopt;
  }
  return binding->payload_type;
}

Status TrackLocalStaticRTP::WriteRTP(std::string_view packet) {
  if (packet.size() < 12) {
    return Fail("failed to write RTP: a packet of {} bytes has no RTP header", packet.size());
  }
  auto binding = Bound();
  if (binding == nullptr) {
    return Ok();
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  std::memcpy(map.data, packet.data(), packet.size());
  map.data[1] = static_cast<guint8>((map.data[1] & 0x80) | (binding->payload_type & 0x7f));
  map.data[8] = static_cast<guint8>(ssrc_ >> 24);
  map.data[9] = static_cast<guint8>(ssrc_ >> 16);
  map.data[10] = static_cast<guint8>(ssrc_ >> 8);
  map.data[11] = static_cast<guint8>(ssrc_);
  gst_buffer_unmap(buffer, &map);
  core::MutexLock lock(binding->mu);
  if (binding->closed) {
    gst_buffer_unref(buffer);
    return Fail(ErrClosedPipe);
  }
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(binding->appsrc), buffer);
  if (flow != GST_FLOW_OK) {
    return Fail("failed to write RTP: {}", gst_flow_get_name(flow));
  }
  if (binding->traffic != nullptr) {
    binding->traffic->last_sent = SteadyNow();
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Peer connections

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  logging::Logger log;
  GstElement* pipeline = nullptr;
  GstElement* webrtcbin = nullptr;
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
  std::unique_ptr<core::TaskGroup> worker;

  mutable core::Mutex mu;
  std::condition_variable gathered;
  bool closed TARVO_GUARDED_BY(mu) = false;
  webrtc::ICEGatheringState gathering TARVO_GUARDED_BY(mu) = webrtc::ICEGatheringState::kNew;
  std::vector<ICECandidate> candidates TARVO_GUARDED_BY(mu);
  std::optional<SessionDescription> remote TARVO_GUARDED_BY(mu);
  std::vector<std::shared_ptr<DataChannel::Impl>> channels TARVO_GUARDED_BY(mu);
  // Pre-negotiated channels made before the association existed, by id, for
  // CreateDataChannel to hand out (see ReserveChannels).
  std::map<std::uint16_t, std::shared_ptr<DataChannel::Impl>> reserved TARVO_GUARDED_BY(mu);
  std::set<std::uint16_t> negotiated_ids TARVO_GUARDED_BY(mu);
  bool reserved_made TARVO_GUARDED_BY(mu) = false;
  // The stack's own elements of each data channel (its sending appsrc and
  // receiving appsink, each in a bin of webrtcbin's), from the channel's
  // start to its close: the stack leaves them running once the channel has
  // closed, an appsrc's streaming thread each, until the connection ends.
  // Retire takes them out. Refs held on the channel and the bins.
  struct ChannelElements {
    GstElement* src = nullptr;
    GstElement* sink = nullptr;
  };
  std::map<GstWebRTCDataChannel*, ChannelElements> channel_elements TARVO_GUARDED_BY(mu);
  // Held while channels' elements are taken out and while the stack stops.
  core::Mutex retire_mu;
  std::vector<std::shared_ptr<TrackLocalStaticRTP>> pending_tracks TARVO_GUARDED_BY(mu);
  std::vector<std::shared_ptr<TrackLocalStaticRTP>> tracks TARVO_GUARDED_BY(mu);
  std::shared_ptr<PeerTraffic> traffic = std::make_shared<PeerTraffic>();
  // Set once the watch has taken the remote peer for gone: the connection
  // counts as failed from then on.
  bool given_up TARVO_GUARDED_BY(mu) = false;

  std::function<void(PeerConnectionState)> on_connection TARVO_GUARDED_BY(mu);
  std::function<void(webrtc::ICEConnectionState)> on_ice TARVO_GUARDED_BY(mu);
  std::function<void(webrtc::ICEGatheringState)> on_gathering TARVO_GUARDED_BY(mu);
  std::function<void(const std::optional<ICECandidate>&)> on_candidate TARVO_GUARDED_BY(mu);
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel TARVO_GUARDED_BY(mu);
  std::function<void(std::shared_ptr<TrackRemote>)> on_track TARVO_GUARDED_BY(mu);
  // The receive codecs of an answering connection (Configuration), and
  // whether the remote tracks' outputs have ended (set by Stop).
  std::vector<RTPCodecParameters> receive_codecs;
  std::shared_ptr<std::atomic<bool>> tracks_ended = std::make_shared<std::atomic<bool>>(false);

  // The sender-report rewriting: the handler, and the stack's internal RTP
  // sessions whose reports it sees (ref held). Called on the stack's RTCP
  // task, so it has a lock of its own.
  std::chrono::milliseconds rtcp_min_interval{0};
  mutable core::Mutex sr_mu;
  std::function<std::optional<SenderInfo>(std::uint32_t)> on_sender_report TARVO_GUARDED_BY(sr_mu);
  std::vector<GObject*> rtp_sessions TARVO_GUARDED_BY(sr_mu);

  using Target = SignalTarget<Impl>;

  ~Impl() {
    Stop();
    for (GObject* session : rtp_sessions) {
      DisconnectHandlers(session, &OnSendingRTCPSignal);
      g_object_unref(session);
    }
    if (webrtcbin != nullptr) {
      DisconnectHandlers(webrtcbin, &OnConnectionSignal, &OnICESignal, &OnGatheringSignal, &OnCandidateSignal,
                         &OnDataChannelSignal, &OnPadAddedSignal, &OnPrepareDataChannelSignal, &OnElementAddedSignal);
      gst_object_unref(webrtcbin);
    }
    {
      core::MutexLock lock(mu);
      for (auto& [channel, elements] : channel_elements) {
        DisconnectHandlers(channel, &OnChannelClosedSignal);
        ReleaseElements(channel, elements);
      }
      channel_elements.clear();
    }
    channels.clear();
    reserved.clear();
    tracks.clear();
    if (pipeline != nullptr) {
      gst_object_unref(pipeline);
    }
    events->close_discarding();
    // The event task may be the one releasing the connection: the group then
    // hands it to the reaper instead of joining itself.
    worker.reset();
  }

  void Stop() {
    std::vector<std::shared_ptr<TrackLocalStaticRTP>> bound;
    {
      core::MutexLock lock(mu);
      if (closed) {
        return;
      }
      closed = true;
      bound = tracks;
      gathered.notify_all();
    }
    tracks_ended->store(true);
    for (const auto& track : bound) {
      if (auto binding = track->Bound()) {
        core::MutexLock lock(binding->mu);
        binding->closed = true;
      }
    }
    if (pipeline != nullptr) {
      FlushDataChannels();
      core::MutexLock retiring(retire_mu);
      gst_element_set_state(pipeline, GST_STATE_NULL);
    }
  }

  // A channel's sender waits inside the stack while the association's send
  // buffer is full, holding its stream, and the stop would wait for it until
  // the association gives up: flushing the association's inputs lets the
  // senders go first.
  void FlushDataChannels() {
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory != nullptr && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpenc") == 0) {
        GstIterator* pads = gst_element_iterate_sink_pads(element);
        GValue pad = G_VALUE_INIT;
        while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
          gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
          g_value_reset(&pad);
        }
        g_value_unset(&pad);
        gst_iterator_free(pads);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
  }

  bool Closed() const {
    core::MutexLock lock(mu);
    return closed;
  }

  template <class Member, class... Args>
  static void Post(Target* t, Member member, Args... args) {
    const auto once_closed = [](const Impl& self) {
      self.mu.AssertHeld();  // PostToHandler asks under the target's lock
      return self.closed;
    };
    PostToHandler(t, member, once_closed, std::move(args)...);
  }

  static void OnConnectionSignal(GstElement* element, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(element, "connection-state", &state, nullptr);
    Post(static_cast<Target*>(data), &Impl::on_connection, static_cast<PeerConnectionState>(state));
  }

  static void OnICESignal(GstElement* element, GParamSpec*, gpointer data) {
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(element, "ice-connection-state", &state, nullptr);
    Post(static_cast<Target*>(data), &Impl::on_ice, static_cast<webrtc::ICEConnectionState>(state));
  }

  static void OnGatheringSignal(GstElement* element, GParamSpec*, gpointer data) {
    auto* t = static_cast<Target*>(data);
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(element, "ice-gathering-state", &state, nullptr);
    const auto ours = static_cast<webrtc::ICEGatheringState>(state);
    if (auto self = t->target.lock()) {
      core::MutexLock lock(self->mu);
      self->gathering = ours;
      self->gathered.notify_all();
    }
    Post(t, &Impl::on_gathering, ours);
    if (ours == webrtc::ICEGatheringState::kComplete) {
      Post(t, &Impl::on_candidate, std::optional<ICECandidate>());
    }
  }

  static void OnCandidateSignal(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* t = static_cast<Target*>(data);
    ICECandidate c{.Candidate = candidate != nullptr ? candidate : "", .SDPMLineIndex = mline};
    if (c.Candidate.starts_with("a=")) {
      c.Candidate.erase(0, 2);
    }
    if (c.Candidate.empty()) {
      return;
    }
    if (auto self = t->target.lock()) {
      core::MutexLock lock(self->mu);
      self->candidates.push_back(c);
    }
    Post(t, &Impl::on_candidate, std::optional<ICECandidate>(c));
  }

  static void OnDataChannelSignal(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* t = static_cast<Target*>(data);
    auto self = t->target.lock();
    if (self == nullptr) {
      return;
    }
    auto wrapped = self->Wrap(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
    Post(t, &Impl::on_data_channel, std::make_shared<DataChannel>(wrapped));
  }

  // The channel the stack is preparing on this thread: it adds the channel's
  // two bins to webrtcbin right after announcing it, on the same thread.
  static thread_local GstWebRTCDataChannel* preparing_channel;

  static void OnPrepareDataChannelSignal(GstElement*, GstWebRTCDataChannel* channel, gboolean, gpointer data) {
    auto* t = static_cast<Target*>(data);
    preparing_channel = nullptr;
    auto self = t->target.lock();
    if (self == nullptr) {
      return;
    }
    {
      core::MutexLock lock(self->mu);
      if (self->closed || !self->channel_elements.try_emplace(channel).second) {
        return;
      }
    }
    gst_object_ref(channel);
    Connect(channel, "on-close", &OnChannelClosedSignal, t->target, t->events);
    preparing_channel = channel;
  }

  static void OnElementAddedSignal(GstBin*, GstElement* element, gpointer data) {
    GstWebRTCDataChannel* channel = preparing_channel;
    auto self = static_cast<Target*>(data)->target.lock();
    if (channel == nullptr || self == nullptr || !GST_IS_BIN(element)) {
      return;
    }
    const bool sends = HoldsElementOf(GST_BIN(element), "appsrc");
    const bool receives = HoldsElementOf(GST_BIN(element), "appsink");
    core::MutexLock lock(self->mu);
    auto it = self->channel_elements.find(channel);
    if (it == self->channel_elements.end()) {
      preparing_channel = nullptr;
      return;
    }
    GstElement*& slot = sends ? it->second.src : it->second.sink;
    if ((sends || receives) && slot == nullptr) {
      slot = GST_ELEMENT(gst_object_ref(element));
    }
    if (it->second.src != nullptr && it->second.sink != nullptr) {
      preparing_channel = nullptr;
    }
  }

  // Whether the bin holds an element of the factory.
  static bool HoldsElementOf(GstBin* bin, const char* factory_name) {
    bool found = false;
    GstIterator* children = gst_bin_iterate_elements(bin);
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
      GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
      found = factory != nullptr &&
              g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factory_name) == 0;
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(children);
    return found;
  }

  // The channel has closed both ways: its elements go on the event task.
  static void OnChannelClosedSignal(GstWebRTCDataChannel* channel, gpointer data) {
    auto* t = static_cast<Target*>(data);
    gst_object_ref(channel);
    t->events->send([w = t->target, channel] {
      if (auto self = w.lock()) {
        self->Retire(channel);
      }
      gst_object_unref(channel);
    });
  }

  // Stops the closed channel's elements, which ends their threads, and
  // takes them out of webrtcbin.
  void Retire(GstWebRTCDataChannel* channel) {
    core::MutexLock retiring(retire_mu);
    ChannelElements elements;
    {
      core::MutexLock lock(mu);
      auto it = channel_elements.find(channel);
      if (it == channel_elements.end()) {
        return;
      }
      elements = it->second;
      channel_elements.erase(it);
      if (closed) {
        // The stack has stopped them with the connection.
        ReleaseElements(channel, elements);
        return;
      }
    }
    DisconnectHandlers(channel, &OnChannelClosedSignal);
    for (GstElement* bin : {elements.src, elements.sink}) {
      if (bin == nullptr) {
        continue;
      }
      gst_element_set_locked_state(bin, TRUE);
      gst_element_set_state(bin, GST_STATE_NULL);
      if (GST_OBJECT_PARENT(bin) == GST_OBJECT(webrtcbin)) {
        gst_bin_remove(GST_BIN(webrtcbin), bin);
      }
    }
    ReleaseElements(channel, elements);
  }

  static void ReleaseElements(GstWebRTCDataChannel* channel, const ChannelElements& elements) {
    for (GstElement* bin : {elements.src, elements.sink}) {
      if (bin != nullptr) {
        gst_object_unref(bin);
      }
    }
    gst_object_unref(channel);
  }

  std::shared_ptr<DataChannel::Impl> Wrap(GstWebRTCDataChannel* channel, bool listed = true) {
    auto impl = std::make_shared<DataChannel::Impl>();
    impl->channel = channel;
    impl->events = events;
    impl->traffic = traffic;
    impl->Wire();
    if (listed) {
      core::MutexLock lock(mu);
      channels.push_back(impl);
    }
    return impl;
  }

  // The stack takes a pre-negotiated channel only while it has no SCTP
  // association yet, or up to the association's channel count, which it
  // leaves at zero once the association exists: every channel a user may
  // add later is therefore made before the description that creates the
  // association is applied, and handed out by CreateDataChannel.
  void ReserveChannels(const GstSDPMessage* sdp) {
    bool application = false;
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
      application |= g_strcmp0(gst_sdp_media_get_media(gst_sdp_message_get_media(sdp, m)), "application") == 0;
    }
    {
      core::MutexLock lock(mu);
      if (!application || reserved_made) {
        return;
      }
      reserved_made = true;
    }
    for (std::uint16_t id = 0; id < kReservedChannels; ++id) {
      {
        core::MutexLock lock(mu);
        if (negotiated_ids.contains(id)) {
          continue;
        }
      }
      // A channel made earlier may have made the association's transport
      // already: the stack then takes no more ids.
      GObject* sctp = nullptr;
      g_object_get(webrtcbin, "sctp-transport", &sctp, nullptr);
      if (sctp != nullptr) {
        guint max_channels = 0;
        g_object_get(sctp, "max-channels", &max_channels, nullptr);
        g_object_unref(sctp);
        if (max_channels < id) {
          break;
        }
      }
      GstStructure* options = gst_structure_new("options", "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT,
                                                static_cast<int>(id), nullptr);
      GstWebRTCDataChannel* channel = nullptr;
      g_signal_emit_by_name(webrtcbin, "create-data-channel", "", options, &channel);
      gst_structure_free(options);
      if (channel != nullptr) {
        auto wrapped = Wrap(channel, /*listed=*/false);
        core::MutexLock lock(mu);
        reserved.emplace(id, std::move(wrapped));
      }
    }
  }

  // The watch of the remote side. The stack itself notices a peer that has
  // gone away only by its keepalive checks, which take close to a minute;
  // meanwhile the session holds what it uses (a camera, a pipeline). So a
  // connection counts as failed when
  // - the stack has reported it disconnected for kDisconnectedLimit, or
  // - it is connected and sending (media on a track or data channel
  //   messages within kSendingWindow, a data channel send waiting in the
  //   stack for room, or messages waiting in a channel's buffer), or it
  //   receives media (it has receive codecs and packets have come), yet
  //   nothing at all has come from the peer for kSilentPeerLimit: a live
  //   receiver of media sends its RTCP reports every few seconds, one of
  //   data acknowledges it at once, and a live sender sends its media.
  struct WatchState {
    std::uint64_t received = 0;
    std::chrono::steady_clock::time_point quiet_since = std::chrono::steady_clock::now();
    // Since when the connection has been disconnected, while `disconnected`.
    // (Not an optional: GCC 12 at -O3 misreads an engaged optional's value
    // as uninitialized here.)
    bool disconnected = false;
    std::chrono::steady_clock::time_point disconnected_since{};
    bool hooked = false;
  };

  // One look of the watch; false once there is nothing more to watch.
  bool Watch(WatchState& w) {
    {
      core::MutexLock lock(mu);
      if (closed || given_up) {
        return false;
      }
    }
    // The stack's ICE state leaves out the transport of a connection that
    // carries data channels only: its connection state counts as well.
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    GstWebRTCPeerConnectionState pc_state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtcbin, "ice-connection-state", &state, "connection-state", &pc_state, nullptr);
    const auto now = std::chrono::steady_clock::now();
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED ||
        pc_state == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED) {
      if (!w.disconnected) {
        w.disconnected = true;
        w.disconnected_since = now;
      } else if (now - w.disconnected_since >= kDisconnectedLimit) {
        GiveUp("the connection stayed disconnected");
        return false;
      }
    } else {
      w.disconnected = false;
    }
    const bool connected = state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED ||
                           state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED ||
                           pc_state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    if (connected && !w.hooked) {
      w.hooked = HookReceivers();
    }
    const std::uint64_t received = traffic->received.load();
    const std::int64_t last_sent = traffic->last_sent.load();
    const bool sending = traffic->sends_waiting.load() > 0 ||
                         (last_sent != 0 && SteadyNow() - last_sent < std::chrono::nanoseconds(kSendingWindow).count()) ||
                         (connected && DataWaiting());
    // A connection that receives media hears its sender all the time once
    // the media has begun.
    const bool receiving = !receive_codecs.empty() && w.received > 0;
    if (!connected || !w.hooked || !(sending || receiving) || received != w.received) {
      w.received = received;
      w.quiet_since = now;
      return true;
    }
    if (now - w.quiet_since >= kSilentPeerLimit) {
      GiveUp("the remote peer has sent nothing back");
      return false;
    }
    return true;
  }

  // Whether a data channel holds messages the peer has not taken yet: a
  // live peer acknowledges what comes through, or answers the probes of a
  // full window, every few seconds.
  bool DataWaiting() const {
    std::vector<std::shared_ptr<DataChannel::Impl>> listed;
    {
      core::MutexLock lock(mu);
      listed = channels;
    }
    for (const auto& channel : listed) {
      guint64 amount = 0;
      g_object_get(channel->channel, "buffered-amount", &amount, nullptr);
      if (amount > 0) {
        return true;
      }
    }
    return false;
  }

  // Takes the connection for failed and reports it as the stack would.
  void GiveUp(std::string_view why) {
    {
      core::MutexLock lock(mu);
      if (closed || given_up) {
        return;
      }
      given_up = true;
    }
    log.warn("the connection is taken as failed", {{"reason", std::string(why)}});
    events->send([w = weak_from_this()] {
      auto self = w.lock();
      if (self == nullptr) {
        return;
      }
      std::function<void(webrtc::ICEConnectionState)> on_ice_handler;
      std::function<void(PeerConnectionState)> on_connection_handler;
      {
        core::MutexLock lock(self->mu);
        if (self->closed) {
          return;
        }
        on_ice_handler = self->on_ice;
        on_connection_handler = self->on_connection;
      }
      if (on_ice_handler) {
        on_ice_handler(webrtc::ICEConnectionState::kFailed);
      }
      if (on_connection_handler) {
        on_connection_handler(PeerConnectionState::kFailed);
      }
    });
  }

  bool GivenUp() const {
    core::MutexLock lock(mu);
    return given_up;
  }

  // Counts every packet the stack receives from the remote peer (its ICE
  // sources inside the stack); true when at least one source is counted.
  bool HookReceivers() {
    static constexpr char kCounted[] = "tarvo-counted";
    bool any = false;
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory != nullptr && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "nicesrc") == 0) {
        if (g_object_get_data(G_OBJECT(element), kCounted) == nullptr) {
          if (GstPad* pad = gst_element_get_static_pad(element, "src"); pad != nullptr) {
            gst_pad_add_probe(
                pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                &OnReceived, new std::shared_ptr<PeerTraffic>(traffic),
                [](gpointer data) { delete static_cast<std::shared_ptr<PeerTraffic>*>(data); });
            gst_object_unref(pad);
            g_object_set_data(G_OBJECT(element), kCounted, GINT_TO_POINTER(1));
          }
        }
        any = true;
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return any;
  }

  static GstPadProbeReturn OnReceived(GstPad*, GstPadProbeInfo*, gpointer data) {
    (*static_cast<std::shared_ptr<PeerTraffic>*>(data))->received.fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
  }

  static GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
    const auto* log = static_cast<const CommonLeveledLogger*>(data);
    GError* error = nullptr;
    gchar* debug = nullptr;
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_ERROR:
        gst_message_parse_error(message, &error, &debug);
        log->Errorf("%s (%s)", error != nullptr ? error->message : "error", debug != nullptr ? debug : "");
        break;
      case GST_MESSAGE_WARNING:
        gst_message_parse_warning(message, &error, &debug);
        log->Warnf("%s (%s)", error != nullptr ? error->message : "warning", debug != nullptr ? debug : "");
        break;
      default:
        break;
    }
    g_clear_error(&error);
    g_free(debug);
    // A dropped message is the handler's to release; each one holds its
    // source element, and through it the whole pipeline, its threads and
    // its sockets.
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  // Makes the appsrc of each track waiting for the offer and links it to a
  // send-only transceiver with the offer's payload type of the track's codec.
  void BindTracks(const GstSDPMessage* offer) {
    std::vector<std::shared_ptr<TrackLocalStaticRTP>> waiting;
    {
      core::MutexLock lock(mu);
      waiting.swap(pending_tracks);
    }
    if (waiting.empty()) {
      return;
    }
    for (const auto& track : waiting) {
      const auto codec = CodecOfMimeType(track->MimeType());
      const auto pt = codec ? OfferedPayloadType(offer, *codec) : std::nullopt;
      if (!pt) {
        log.warn("the offer has no section for the track's codec: the track is not sent",
                 {{"track", track->ID()}, {"mimeType", track->MimeType()}});
        continue;
      }
      GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, codec->media, "encoding-name",
                                          G_TYPE_STRING, codec->encoding_name, "clock-rate", G_TYPE_INT,
                                          codec->clock_rate, "payload", G_TYPE_INT, static_cast<int>(*pt), "ssrc",
                                          G_TYPE_UINT, track->SSRC(), nullptr);
      GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
      g_object_set(appsrc, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "caps", caps, "max-bytes",
                   static_cast<guint64>(4 * 1024 * 1024), "block", FALSE, nullptr);
      gst_bin_add(GST_BIN(pipeline), appsrc);
      GstPad* sink = gst_element_request_pad_simple(webrtcbin, "sink_%u");
      GstPad* src = gst_element_get_static_pad(appsrc, "src");
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      g_object_get(sink, "transceiver", &transceiver, nullptr);
      if (transceiver != nullptr) {
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps,
                     nullptr);
        gst_object_unref(transceiver);
      }
      if (gst_pad_link(src, sink) != GST_PAD_LINK_OK) {
        log.warn("failed to link a track to the connection", {{"track", track->ID()}});
      }
      gst_object_unref(src);
      gst_object_unref(sink);
      gst_element_sync_state_with_parent(appsrc);
      gst_caps_unref(caps);
      auto binding = std::make_shared<TrackLocalStaticRTP::Binding>();
      binding->appsrc = GST_ELEMENT(gst_object_ref(appsrc));
      binding->payload_type = *pt;
      binding->traffic = traffic;
      track->Bind(binding);
      core::MutexLock lock(mu);
      tracks.push_back(track);
    }
  }

  // Watches the RTCP of every internal RTP session of the stack not watched
  // yet. The stack makes its sessions while descriptions are applied.
  void HookRTPSessions() {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtcbin), "rtpbin");
    if (rtpbin == nullptr) {
      return;
    }
    for (guint id = 0; id < 4; ++id) {
      GObject* session = nullptr;
      g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
      if (session == nullptr) {
        continue;
      }
      core::MutexLock lock(sr_mu);
      if (std::find(rtp_sessions.begin(), rtp_sessions.end(), session) != rtp_sessions.end()) {
        g_object_unref(session);
        continue;
      }
      if (rtcp_min_interval.count() > 0) {
        g_object_set(session, "rtcp-min-interval",
                     static_cast<guint64>(std::chrono::nanoseconds(rtcp_min_interval).count()), nullptr);
      }
      Connect(session, "on-sending-rtcp", &OnSendingRTCPSignal, weak_from_this(), events);
      rtp_sessions.push_back(session);
    }
    gst_object_unref(rtpbin);
  }

  // Rewrites the sender information of the sender reports in an outgoing
  // compound RTCP packet with what the handler gives for their SSRCs.
  static gboolean OnSendingRTCPSignal(GObject*, GstBuffer* buffer, gboolean, gpointer data) {
    auto* t = static_cast<Target*>(data);
    auto self = t->target.lock();
    if (self == nullptr) {
      return FALSE;
    }
    std::function<std::optional<SenderInfo>(std::uint32_t)> handler;
    {
      core::MutexLock lock(self->sr_mu);
      handler = self->on_sender_report;
    }
    if (!handler || !gst_buffer_is_writable(buffer)) {
      return FALSE;
    }
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp)) {
      return FALSE;
    }
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
      if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_SR) {
        continue;
      }
      guint32 ssrc = 0;
      guint64 ntp = 0;
      guint32 rtp_time = 0;
      guint32 packets = 0;
      guint32 octets = 0;
      gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, &rtp_time, &packets, &octets);
      if (auto info = handler(ssrc)) {
        const guint64 ours = (static_cast<guint64>(info->NTPSeconds) << 32) | info->NTPFraction;
        gst_rtcp_packet_sr_set_sender_info(&packet, ssrc, ours, info->RTPTime, info->PacketCount, info->OctetCount);
      }
    }
    gst_rtcp_buffer_unmap(&rtcp);
    return FALSE;
  }

  // Adds, for every audio and video section of the remote offer in order, a
  // receive-only transceiver whose codec preferences are the offered formats
  // that match a receive codec, under the offer's payload numbers; the
  // answer takes these transceivers for the sections, by kind and in order.
  // A section with none of them gets preferences that match nothing.
  void PrepareReceivers(const GstSDPMessage* offer) {
    for (guint m = 0; m < gst_sdp_message_medias_len(offer); ++m) {
      const GstSDPMedia* media = gst_sdp_message_get_media(offer, m);
      const std::string kind = gst_sdp_media_get_media(media);
      if (kind != "audio" && kind != "video") {
        continue;
      }
      GstCaps* caps = gst_caps_new_empty();
      for (const auto& format : FormatsOf(media)) {
        for (const auto& codec : receive_codecs) {
          if (Matches(format, kind, codec)) {
            gst_caps_append(caps, ReceiveCaps(codec, format.payload));
            break;
          }
        }
      }
      if (gst_caps_is_empty(caps)) {
        gst_caps_append(caps, gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, kind.c_str(),
                                                  "encoding-name", G_TYPE_STRING, "X-NONE", nullptr));
      }
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      g_signal_emit_by_name(webrtcbin, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                            &transceiver);
      if (transceiver != nullptr) {
        gst_object_unref(transceiver);
      }
      gst_caps_unref(caps);
    }
  }

  // An output of a remote stream: linked to an appsink, and reported as a
  // track once its first packet has come, when its payload type is known.
  static void OnPadAddedSignal(GstElement*, GstPad* pad, gpointer data) {
    auto* t = static_cast<Target*>(data);
    auto self = t->target.lock();
    if (self == nullptr || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) {
      return;
    }
    {
      core::MutexLock lock(self->mu);
      if (self->closed) {
        return;
      }
    }
    std::string mid;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver") != nullptr) {
      g_object_get(pad, "transceiver", &transceiver, nullptr);
    }
    if (transceiver != nullptr) {
      gchar* text = nullptr;
      g_object_get(transceiver, "mid", &text, nullptr);
      mid = text != nullptr ? text : "";
      g_free(text);
      gst_object_unref(transceiver);
    }
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, "max-buffers", 1000u, "drop", TRUE,
                 nullptr);
    gst_bin_add(GST_BIN(self->pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
    if (gst_pad_link(pad, sink_pad) != GST_PAD_LINK_OK) {
      self->log.warn("failed to link a remote track", {{"mid", mid}});
      gst_object_unref(sink_pad);
      return;
    }
    struct FirstPacket {
      std::weak_ptr<Impl> impl;
      std::shared_ptr<EventQueue> events;
      std::string mid;
      GstElement* sink;
    };
    gst_pad_add_probe(
        sink_pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer user) -> GstPadProbeReturn {
          auto* first = static_cast<FirstPacket*>(user);
          GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
          std::uint8_t header[12] = {};
          if (buffer == nullptr || gst_buffer_extract(buffer, 0, header, sizeof header) < sizeof header) {
            return GST_PAD_PROBE_OK;
          }
          const int payload = header[1] & 0x7f;
          const std::uint32_t ssrc = (static_cast<std::uint32_t>(header[8]) << 24) |
                                     (static_cast<std::uint32_t>(header[9]) << 16) |
                                     (static_cast<std::uint32_t>(header[10]) << 8) | header[11];
          if (auto impl = first->impl.lock()) {
            impl->ReportTrack(first->mid, payload, ssrc, first->sink);
          }
          return GST_PAD_PROBE_REMOVE;
        },
        new FirstPacket{self, self->events, mid, sink}, [](gpointer user) { delete static_cast<FirstPacket*>(user); });
    gst_object_unref(sink_pad);
  }

  // Reports the remote track of the section with the mid, whose first packet
  // carried the payload type and SSRC.
  void ReportTrack(const std::string& mid, int payload, std::uint32_t ssrc, GstElement* sink) {
    std::optional<SessionDescription> offer;
    {
      core::MutexLock lock(mu);
      if (closed) {
        return;
      }
      offer = remote;
    }
    std::string id;
    std::string stream_id;
    RTPCodecParameters codec;
    codec.PayloadType = static_cast<std::uint8_t>(payload);
    GstSDPMessage* sdp = nullptr;
    if (offer && gst_sdp_message_new_from_text(offer->SDP.c_str(), &sdp) == GST_SDP_OK && sdp != nullptr) {
      if (const GstSDPMedia* media = MediaOfMid(sdp, mid); media != nullptr) {
        std::tie(stream_id, id) = MsidOf(media);
        const std::string kind = gst_sdp_media_get_media(media);
        for (const auto& format : FormatsOf(media)) {
          if (format.payload != payload) {
            continue;
          }
          const auto found = std::find_if(receive_codecs.begin(), receive_codecs.end(),
                                          [&](const RTPCodecParameters& c) { return Matches(format, kind, c); });
          if (found != receive_codecs.end()) {
            codec = *found;
            codec.PayloadType = static_cast<std::uint8_t>(payload);
          }
        }
      }
    }
    if (sdp != nullptr) {
      gst_sdp_message_free(sdp);
    }
    auto track = std::make_shared<RemoteTrack>(std::move(id), std::move(stream_id), std::move(codec), ssrc, sink,
                                               tracks_ended);
    events->send([w = weak_from_this(), track] {
      auto self = w.lock();
      if (self == nullptr) {
        return;
      }
      std::function<void(std::shared_ptr<TrackRemote>)> handler;
      {
        core::MutexLock lock(self->mu);
        if (self->closed) {
          return;
        }
        handler = self->on_track;
      }
      if (handler) {
        handler(track);
      }
    });
  }

  Status SetDescription(const SessionDescription& description, const char* action, std::string_view what) {
    if (Closed()) {
      return Fail("failed to {}: the connection is closed", what);
    }
    auto gst = ToGst(description);
    if (!gst) {
      return Fail(gst.error());
    }
    if (std::string_view(action) == "set-remote-description" && description.Type == SDPType::kOffer) {
      BindTracks((*gst)->sdp);
    }
    ReserveChannels((*gst)->sdp);
    PromiseReply reply{gst_promise_new()};
    g_signal_emit_by_name(webrtcbin, action, *gst, reply.promise);
    auto result = reply.Wait(what);
    if (result && !receive_codecs.empty() && std::string_view(action) == "set-remote-description" &&
        description.Type == SDPType::kOffer) {
      PrepareReceivers((*gst)->sdp);
    }
    gst_webrtc_session_description_free(*gst);
    if (!result) {
      return Fail(result.error());
    }
    HookRTPSessions();
    return Ok();
  }

  Result<SessionDescription> Create(const char* action, const char* field, std::string_view what) {
    if (Closed()) {
      return Fail("failed to {}: the connection is closed", what);
    }
    PromiseReply reply{gst_promise_new()};
    g_signal_emit_by_name(webrtcbin, action, nullptr, reply.promise);
    auto structure = reply.Wait(what);
    if (!structure) {
      return Fail(structure.error());
    }
    GstWebRTCSessionDescription* description = nullptr;
    if (*structure == nullptr ||
        !gst_structure_get(*structure, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr) ||
        description == nullptr) {
      return Fail("failed to {}: the stack made no description", what);
    }
    SessionDescription out = FromGst(description);
    gst_webrtc_session_description_free(description);
    return out;
  }

  std::optional<SessionDescription> Description(const char* property) const {
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(webrtcbin, property, &description, nullptr);
    if (description == nullptr) {
      return std::nullopt;
    }
    SessionDescription out = FromGst(description);
    gst_webrtc_session_description_free(description);
    return out;
  }
};

thread_local GstWebRTCDataChannel* PeerConnection::Impl::preparing_channel = nullptr;

PeerConnection::PeerConnection() = default;

PeerConnection::~PeerConnection() = default;

Result<std::shared_ptr<PeerConnection>> PeerConnection::New(const Configuration& config, logging::Logger log) {
  if (auto status = InitStack(); !status) {
    return Fail(status.error());
  }
  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  auto impl = std::make_shared<Impl>();
  impl->log = log;
  {
    core::MutexLock lock(impl->mu);  // nobody else sees impl yet
    impl->reserved_made = !config.ReserveNegotiatedChannels;
  }
  impl->rtcp_min_interval = config.RTCPMinInterval;
  impl->receive_codecs = config.ReceiveCodecs;
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtcbin = gst_element_factory_make("webrtcbin", nullptr);
  if (impl->pipeline == nullptr || impl->webrtcbin == nullptr) {
    return Fail("failed to create a peer connection: the stack made no element");
  }
  gst_object_ref_sink(impl->webrtcbin);
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtcbin);
  g_object_set(impl->webrtcbin, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (config.TransportPolicy == ICETransportPolicy::kRelay) {
    g_object_set(impl->webrtcbin, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  }

  // The stack's STUN and TURN servers: one STUN server (the first), every
  // TURN URL with the server's credentials.
  bool have_stun = false;
  for (const auto& server : config.ICEServers) {
    for (const auto& url : server.URLs) {
      auto parsed = ICEServerURL(url, server.Username, server.Credential);
      if (!parsed && parsed.error().is(ErrUnsupportedICEServer)) {
        log.debug("ICE server not used", {{"url", url}, {"error", parsed.error()}});
        continue;
      }
      if (!parsed) {
        return Fail(parsed.error(), "failed to create a peer connection");
      }
      if (parsed->starts_with("stun://")) {
        if (!have_stun) {
          g_object_set(impl->webrtcbin, "stun-server", parsed->c_str(), nullptr);
          have_stun = true;
        }
        continue;
      }
      gboolean added = FALSE;
      g_signal_emit_by_name(impl->webrtcbin, "add-turn-server", parsed->c_str(), &added);
      if (!added) {
        return Fail("failed to create a peer connection: the TURN server {} was refused", url);
      }
    }
  }

  GstObject* ice = nullptr;
  g_object_get(impl->webrtcbin, "ice-agent", &ice, nullptr);
  if (ice != nullptr) {
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      g_object_get(ice, "agent", &agent, nullptr);
    }
    if (agent != nullptr) {
      // Keepalives that expect an answer: a peer that has gone away fails the
      // connection instead of leaving it connected for ever.
      g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
      // No UPnP: it would open multicast sockets for every connection and
      // could map the robot's ports on the site's router.
      g_object_set(agent, "upnp", FALSE, nullptr);
      g_object_unref(agent);
    }
    if (LoopbackOnlyForTests()) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
    }
    gst_object_unref(ice);
  }

  GstBus* bus = gst_element_get_bus(impl->pipeline);
  gst_bus_set_sync_handler(bus, &Impl::OnBusMessage, new CommonLeveledLogger(log),
                           [](gpointer data) { delete static_cast<CommonLeveledLogger*>(data); });
  gst_object_unref(bus);

  std::weak_ptr<Impl> self = impl;
  Connect(impl->webrtcbin, "notify::connection-state", &Impl::OnConnectionSignal, self, impl->events);
  Connect(impl->webrtcbin, "notify::ice-connection-state", &Impl::OnICESignal, self, impl->events);
  Connect(impl->webrtcbin, "notify::ice-gathering-state", &Impl::OnGatheringSignal, self, impl->events);
  Connect(impl->webrtcbin, "on-ice-candidate", &Impl::OnCandidateSignal, self, impl->events);
  Connect(impl->webrtcbin, "on-data-channel", &Impl::OnDataChannelSignal, self, impl->events);
  Connect(impl->webrtcbin, "prepare-data-channel", &Impl::OnPrepareDataChannelSignal, self, impl->events);
  Connect(impl->webrtcbin, "element-added", &Impl::OnElementAddedSignal, self, impl->events);
  if (!config.ReceiveCodecs.empty()) {
    // Only a receiving connection takes the remote streams' outputs.
    Connect(impl->webrtcbin, "pad-added", &Impl::OnPadAddedSignal, self, impl->events);
  }

  impl->worker = std::make_unique<core::TaskGroup>();
  impl->worker->spawn([events = impl->events](const Context& ctx) {
    while (auto event = events->receive(ctx)) {
      (*event)();
    }
  });
  impl->worker->spawn([self](const Context& ctx) {
    Impl::WatchState state;
    while (ctx.wait_for(kWatchInterval)) {
      auto impl = self.lock();
      if (impl == nullptr || !impl->Watch(state)) {
        return;
      }
    }
  });

  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Fail("failed to create a peer connection: the stack does not start");
  }
  pc->impl_ = std::move(impl);
  return pc;
}

Status PeerConnection::SetRemoteDescription(const SessionDescription& description) {
  auto status = impl_->SetDescription(description, "set-remote-description", "set the remote description");
  if (status) {
    core::MutexLock lock(impl_->mu);
    impl_->remote = description;
  }
  return status;
}

Result<SessionDescription> PeerConnection::CreateOffer() {
  return impl_->Create("create-offer", "offer", "create an offer");
}

Result<SessionDescription> PeerConnection::CreateAnswer() {
  {
    core::MutexLock lock(impl_->mu);
    if (!impl_->remote) {
      return Fail("failed to create an answer: no remote description");
    }
  }
  auto answer = impl_->Create("create-answer", "answer", "create an answer");
  if (answer && !impl_->receive_codecs.empty()) {
    answer->SDP = WithReceiveCodecLines(answer->SDP, impl_->receive_codecs);
  }
  return answer;
}

Status PeerConnection::SetLocalDescription(const SessionDescription& description) {
  return impl_->SetDescription(description, "set-local-description", "set the local description");
}

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
  auto description = impl_->Description("local-description");
  if (description) {
    description->SDP = WithCandidates(description->SDP, LocalCandidates());
  }
  return description;
}

std::optional<SessionDescription> PeerConnection::RemoteDescription() const {
  core::MutexLock lock(impl_->mu);
  return impl_->remote;
}

Status PeerConnection::AddICECandidate(std::string_view candidate, unsigned sdp_mline_index) {
  std::string text(candidate);
  if (text.starts_with("a=")) {
    text.erase(0, 2);
  }
  {
    core::MutexLock lock(impl_->mu);
    if (impl_->closed) {
      return Fail("failed to add the ICE candidate: the connection is closed");
    }
    if (!impl_->remote) {
      return Fail("failed to add the ICE candidate: no remote description");
    }
  }
  // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ..."
  std::istringstream fields(text);
  std::vector<std::string> parts;
  for (std::string part; fields >> part;) {
    parts.push_back(part);
  }
  if (parts.size() < 8 || !parts[0].starts_with("candidate:") || parts[6] != "typ") {
    return Fail("failed to add the ICE candidate: \"{}\" is not a candidate", text);
  }
  g_signal_emit_by_name(impl_->webrtcbin, "add-ice-candidate", sdp_mline_index, text.c_str());
  return Ok();
}

Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(const std::string& label,
                                                                       const DataChannelInit& init) {
  if (impl_->Closed()) {
    return Fail("failed to create the data channel: the connection is closed");
  }
  if (init.Negotiated && init.ID) {
    std::shared_ptr<DataChannel::Impl> made;
    {
      core::MutexLock lock(impl_->mu);
      impl_->negotiated_ids.insert(*init.ID);
      if (auto it = impl_->reserved.find(*init.ID); it != impl_->reserved.end() && init.Ordered) {
        made = std::move(it->second);
        impl_->reserved.erase(it);
        {
          // The channel's own lock guards its label; it is taken inside the
          // connection's, as nowhere the other way round.
          core::MutexLock channel_lock(made->mu);
          made->label = label;
        }
        impl_->channels.push_back(made);
      }
    }
    if (made != nullptr) {
      return std::make_shared<DataChannel>(made);
    }
  }
  GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.Ordered ? TRUE : FALSE,
                                            "negotiated", G_TYPE_BOOLEAN, init.Negotiated ? TRUE : FALSE, nullptr);
  if (init.ID) {
    gst_structure_set(options, "id", G_TYPE_INT, static_cast<int>(*init.ID), nullptr);
    // The stack refuses an id above the association's channel count, which
    // is zero from the connection's start until the association is up
    // (shortly after the connection): wait for it, within bounds.
    GObject* sctp = nullptr;
    g_object_get(impl_->webrtcbin, "sctp-transport", &sctp, nullptr);
    if (sctp != nullptr) {
      const auto until = std::chrono::steady_clock::now() + kAssociationWait;
      guint max_channels = 0;
      for (g_object_get(sctp, "max-channels", &max_channels, nullptr);
           max_channels < *init.ID && std::chrono::steady_clock::now() < until && !impl_->Closed();
           g_object_get(sctp, "max-channels", &max_channels, nullptr)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      g_object_unref(sctp);
      if (max_channels < *init.ID) {
        gst_structure_free(options);
        return Fail("failed to create the data channel \"{}\": the association takes no channel {}", label, *init.ID);
      }
    }
  }
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(impl_->webrtcbin, "create-data-channel", label.c_str(), options, &channel);
  gst_structure_free(options);
  if (channel == nullptr) {
    return Fail("failed to create the data channel \"{}\"", label);
  }
  return std::make_shared<DataChannel>(impl_->Wrap(channel));
}

Status PeerConnection::AddTrack(const std::shared_ptr<TrackLocalStaticRTP>& track) {
  if (track == nullptr) {
    return Fail("failed to add a track: no track");
  }
  core::MutexLock lock(impl_->mu);
  if (impl_->closed) {
    return Fail("failed to add a track: the connection is closed");
  }
  impl_->pending_tracks.push_back(track);
  return Ok();
}

Status PeerConnection::AddSendOnlyTransceiver(const std::shared_ptr<TrackLocalStaticRTP>& track) {
  if (track == nullptr) {
    return Fail("failed to add a transceiver: no track");
  }
  if (impl_->Closed()) {
    return Fail("failed to add a transceiver: the connection is closed");
  }
  const auto codec = CodecOfMimeType(track->MimeType());
  if (!codec) {
    return Fail("failed to add a transceiver: the codec {} cannot be sent", track->MimeType());
  }
  const bool h264 = std::string_view(codec->encoding_name) == "H264";
  const int pt = h264 ? 96 : 111;
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, codec->media, "encoding-name",
                                      G_TYPE_STRING, codec->encoding_name, "clock-rate", G_TYPE_INT, codec->clock_rate,
                                      "payload", G_TYPE_INT, pt, "ssrc", G_TYPE_UINT, track->SSRC(), nullptr);
  if (h264) {
    gst_caps_set_simple(caps, "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f",
                        "level-asymmetry-allowed", G_TYPE_STRING, "1", nullptr);
  } else {
    gst_caps_set_simple(caps, "encoding-params", G_TYPE_STRING, "2", nullptr);
  }
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  g_object_set(appsrc, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "caps", caps, "max-bytes",
               static_cast<guint64>(4 * 1024 * 1024), "block", FALSE, nullptr);
  gst_bin_add(GST_BIN(impl_->pipeline), appsrc);
  GstPad* sink = gst_element_request_pad_simple(impl_->webrtcbin, "sink_%u");
  GstPad* src = gst_element_get_static_pad(appsrc, "src");
  if (sink == nullptr) {
    gst_object_unref(src);
    gst_bin_remove(GST_BIN(impl_->pipeline), appsrc);
    gst_caps_unref(caps);
    return Fail("failed to add a transceiver: the stack gave no input");
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps,
                 "do-nack", TRUE, nullptr);
    gst_object_unref(transceiver);
  }
  const bool linked = gst_pad_link(src, sink) == GST_PAD_LINK_OK;
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_caps_unref(caps);
  if (!linked) {
    return Fail("failed to add a transceiver: the track cannot be linked");
  }
  gst_element_sync_state_with_parent(appsrc);
  auto binding = std::make_shared<TrackLocalStaticRTP::Binding>();
  binding->appsrc = GST_ELEMENT(gst_object_ref(appsrc));
  binding->payload_type = static_cast<std::uint8_t>(pt);
  binding->traffic = impl_->traffic;
  track->Bind(binding);
  core::MutexLock lock(impl_->mu);
  impl_->tracks.push_back(track);
  return Ok();
}

std::optional<OutboundRTPStats> PeerConnection::GetOutboundRTPStats(std::uint32_t ssrc) const {
  if (impl_->Closed()) {
    return std::nullopt;
  }
  PromiseReply reply{gst_promise_new()};
  g_signal_emit_by_name(impl_->webrtcbin, "get-stats", nullptr, reply.promise);
  auto structure = reply.Wait("get the statistics");
  if (!structure || *structure == nullptr) {
    return std::nullopt;
  }
  struct Search {
    std::uint32_t ssrc;
    std::optional<OutboundRTPStats> found;
  } search{ssrc, std::nullopt};
  gst_structure_foreach(
      *structure,
      [](GQuark, const GValue* value, gpointer data) -> gboolean {
        auto* s = static_cast<Search*>(data);
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) {
          return TRUE;
        }
        const GstStructure* entry = gst_value_get_structure(value);
        GstWebRTCStatsType type = GST_WEBRTC_STATS_CODEC;
        guint entry_ssrc = 0;
        if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) ||
            type != GST_WEBRTC_STATS_OUTBOUND_RTP || !gst_structure_get_uint(entry, "ssrc", &entry_ssrc) ||
            entry_ssrc != s->ssrc) {
          return TRUE;
        }
        OutboundRTPStats stats;
        guint64 u64 = 0;
        guint u32 = 0;
        if (gst_structure_get_uint64(entry, "packets-sent", &u64)) stats.PacketsSent = u64;
        if (gst_structure_get_uint64(entry, "bytes-sent", &u64)) stats.BytesSent = u64;
        if (gst_structure_get_uint64(entry, "header-bytes-sent", &u64)) {
          stats.HeaderBytesSent = u64;
        } else {
          // This stack does not count header bytes: its packets carry the
          // fixed 12-byte header and nothing more.
          stats.HeaderBytesSent = stats.PacketsSent * 12;
        }
        if (gst_structure_get_uint(entry, "nack-count", &u32)) stats.NACKCount = u32;
        if (gst_structure_get_uint(entry, "fir-count", &u32)) stats.FIRCount = u32;
        if (gst_structure_get_uint(entry, "pli-count", &u32)) stats.PLICount = u32;
        s->found = stats;
        return FALSE;
      },
      &search);
  return search.found;
}

void PeerConnection::OnSendingSenderReport(std::function<std::optional<SenderInfo>(std::uint32_t ssrc)> handler) {
  {
    core::MutexLock lock(impl_->sr_mu);
    impl_->on_sender_report = std::move(handler);
  }
  impl_->HookRTPSessions();
}

PeerConnectionState PeerConnection::GetConnectionState() const {
  if (impl_->Closed()) {
    return PeerConnectionState::kClosed;
  }
  if (impl_->GivenUp()) {
    return PeerConnectionState::kFailed;
  }
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(impl_->webrtcbin, "connection-state", &state, nullptr);
  return static_cast<PeerConnectionState>(state);
}

ICEConnectionState PeerConnection::GetICEConnectionState() const {
  if (impl_->Closed()) {
    return ICEConnectionState::kClosed;
  }
  if (impl_->GivenUp()) {
    return ICEConnectionState::kFailed;
  }
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(impl_->webrtcbin, "ice-connection-state", &state, nullptr);
  return static_cast<webrtc::ICEConnectionState>(state);
}

ICEGatheringState PeerConnection::GetICEGatheringState() const {
  core::MutexLock lock(impl_->mu);
  return impl_->gathering;
}

std::vector<ICECandidate> PeerConnection::LocalCandidates() const {
  core::MutexLock lock(impl_->mu);
  return impl_->candidates;
}

Status PeerConnection::WaitGatheringComplete(const Context& ctx, std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Registered before the lock is taken: on a context that has already ended
  // the callback runs at once, on this thread, and takes the lock itself.
  auto wake = ctx.on_cancel([this] {
    core::MutexLock inner(impl_->mu);
    impl_->gathered.notify_all();
  });
  core::UniqueLock lock(impl_->mu);
  while (impl_->gathering != webrtc::ICEGatheringState::kComplete) {
    if (ctx.done()) {
      return Fail(ctx.status().error());
    }
    if (impl_->closed) {
      return Fail("failed to gather candidates: the connection is closed");
    }
    if (lock.WaitUntil(impl_->gathered, deadline) == std::cv_status::timeout &&
        impl_->gathering != webrtc::ICEGatheringState::kComplete) {
      return Fail("timed out");
    }
  }
  return Ok();
}

networker::WebRTCStatsReport PeerConnection::GetStats() const {
  networker::WebRTCStatsReport report;
  std::vector<std::shared_ptr<DataChannel::Impl>> channels;
  {
    core::MutexLock lock(impl_->mu);
    channels = impl_->channels;
  }
  for (const auto& channel : channels) {
    DataChannel view(channel);
    if (auto id = view.ID()) {
      report.DataChannels[*id] = view.Stats();
    }
  }
  return report;
}

void PeerConnection::Close() { impl_->Stop(); }

void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) {
  core::MutexLock lock(impl_->mu);
  impl_->on_connection = std::move(handler);
}
void PeerConnection::OnICEConnectionStateChange(std::function<void(webrtc::ICEConnectionState)> handler) {
  core::MutexLock lock(impl_->mu);
  impl_->on_ice = std::move(handler);
}
void PeerConnection::OnICEGatheringStateChange(std::function<void(webrtc::ICEGatheringState)> handler) {
  core::MutexLock lock(impl_->mu);
  impl_->on_gathering = std::move(handler);
}
void PeerConnection::OnICECandidate(std::function<void(const std::optional<ICECandidate>&)> handler) {
  core::MutexLock lock(impl_->mu);
  impl_->on_candidate = std::move(handler);
}
void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  core::MutexLock lock(impl_->mu);
  impl_->on_data_channel = std::move(handler);
}

void PeerConnection::OnTrack(std::function<void(std::shared_ptr<TrackRemote>)> handler) {
  core::MutexLock lock(impl_->mu);
  impl_->on_track = std::move(handler);
}

}  // namespace tarvo::webrtc
