#include "internal/spot/client/spotcam/webrtc/webrtc_client.h"

#include <condition_variable>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/backoff.h"
#include "corelib/core/mutex.h"
#include "corelib/core/retry.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/weak.h"
#include "corelib/strings/strings.h"
#include "internal/shared/message-types/rtp/publisher.h"
#include "internal/webrtc/log_adapter.h"
#include "internal/webrtc/webrtc-helpers/trickle.h"

namespace tarvo::spot {

std::vector<webrtc::RTPCodecParameters> SpotcamReceiveCodecs() {
  return {
      {.MimeType = "audio/opus",
       .ClockRate = 48000,
       .Channels = 2,
       .SDPFmtpLine = "minptime=10;useinbandfec=1",
       .PayloadType = 111},
      {.MimeType = "video/H264",
       .ClockRate = 90000,
       .Channels = 0,
       .SDPFmtpLine = fmt::format("level-asymmetry-allowed=1;packetization-mode={};profile-level-id={}", 1, "42e01f"),
       .Feedback = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}},
       // Registered at 0: the answer takes the offer's payload numbers.
       .PayloadType = 0},
  };
}

namespace {

using json = nlohmann::json;

// A remote track as the RTP publisher reads it.
class PublishedTrack final : public rtp::TrackRemote {
 public:
  explicit PublishedTrack(std::shared_ptr<webrtc::TrackRemote> track) : track_(std::move(track)) {}
  Result<rtp::TrackRead> Read(std::span<char> buffer) override {
    auto read = track_->ReadRTP(buffer);
    if (!read) {
      if (read.error().is(webrtc::ErrTrackEnded)) {
        return Fail(rtp::ErrEndOfStream);
      }
      return Fail(read.error());
    }
    return rtp::TrackRead{.bytes = *read, .attributes = {}};
  }

 private:
  std::shared_ptr<webrtc::TrackRemote> track_;
};

bool Restarts(webrtc::PeerConnectionState state) {
  return state == webrtc::PeerConnectionState::kFailed || state == webrtc::PeerConnectionState::kDisconnected;
}

class Client final : public WebrtcClient {
 public:
  explicit Client(WebrtcClientSettings settings) : settings_(std::move(settings)), log_(settings_.log) {}

  ~Client() override {
    // The stop ends the stream first: its track tasks, which run pinned,
    // return with the connection context, and a callback that comes after
    // finds its generation ended. Then the callbacks under way end, and none
    // comes after.
    (void)StopWebrtcStream();
    weak_.Invalidate();
    tracks_.stop();
  }

  Status StartWebrtcStream(const Context& ctx) override {
    if (settings_.httpClient == nullptr) {
      return Fail("nil httpClient");
    }
    if (settings_.sourcer == nullptr) {
      return Fail("nil sourcer");
    }
    // confirmSingletonStream
    {
      core::MutexLock lock(active_mu_);
      if (active_) {
        log_.debug("stream already active; start webrtc stream returning early");
        return Ok();
      }
      active_ = true;
    }
    std::uint64_t generation = 0;
    {
      core::MutexLock lock(mu_);
      generation = ++generations_;
      current_ = generation;
      stream_ctx_ = ctx;
    }
    auto started = StartGeneration(generation);
    if (!started) {
      core::MutexLock active(active_mu_);
      core::MutexLock lock(mu_);
      // A stop that came meanwhile has ended the generation and made the
      // client idle itself; a later start may own the flag by now.
      if (current_ == generation) {
        current_ = 0;
        active_ = false;
      }
      log_.error("error starting webrtc stream; setting active connection flag to false", {{"err", started.error()}});
      return started;
    }
    log_.debug("successfully started spotcam webrtc stream");
    return Ok();
  }

  Status StopWebrtcStream() override {
    core::MutexLock active(active_mu_);
    if (!active_) {
      log_.debug("no active connection; stop webrtc stream request returning early");
      return Ok();
    }
    std::shared_ptr<webrtc::PeerConnection> peer;
    std::optional<CancelFunc> cancel;
    {
      // The generation ends with taking its connection: a restart that has
      // not yet installed one finds it ended and builds nothing more.
      core::MutexLock lock(mu_);
      current_ = 0;
      peer = std::exchange(peer_, nullptr);
      cancel = std::exchange(cancel_, std::nullopt);
    }
    // Closing a connection of this stack cannot fail, so the stop always goes
    // on to end the connection context.
    if (peer != nullptr) {
      peer->Close();
    }
    if (cancel) {
      (*cancel)();
    }
    // A set-up under way (a start's or a restart's) ends with the context or
    // the generation and closes what it made; then the track publishers,
    // which end with the connection context.
    {
      core::UniqueLock lock(mu_);
      lock.Wait(setups_done_, [&]() TARVO_REQUIRES(mu_) { return setups_ == 0; });
    }
    tracks_.wait();
    active_ = false;
    log_.debug("successfully stopped spotcam webrtc stream");
    return Ok();
  }

 private:
  bool Current(std::uint64_t generation) const {
    core::MutexLock lock(mu_);
    return current_ == generation;
  }

  // startWebrtcStream: a new connection context from the stream's context,
  // the retry loop, and the connection installed while the generation is
  // still current.
  Status StartGeneration(std::uint64_t generation) {
    struct Counted {
      Client& client;
      explicit Counted(Client& c) : client(c) {
        core::MutexLock lock(client.mu_);
        ++client.setups_;
      }
      ~Counted() {
        core::MutexLock lock(client.mu_);
        --client.setups_;
        client.setups_done_.notify_all();
      }
      Counted(const Counted&) = delete;
      Counted& operator=(const Counted&) = delete;
    } counted(*this);
    Context connection;
    {
      core::MutexLock lock(mu_);
      if (current_ != generation) {
        return Fail(core::ErrCanceled);
      }
      auto [ctx, cancel] = WithCancel(stream_ctx_);
      connection = ctx;
      cancel_ = cancel;
    }
    auto peer = RetryStartUntilSuccessful(connection, generation);
    if (!peer) {
      return Fail(peer.error());
    }
    bool installed = false;
    {
      core::MutexLock lock(mu_);
      if (current_ == generation && !connection.done()) {
        peer_ = *peer;
        installed = true;
      }
    }
    if (!installed) {
      (*peer)->Close();
      return Fail(core::ErrCanceled);
    }
    log_.debug("successfully set up webrtc connection");
    // A connection that failed between its state check and here reported it
    // before it was installed: it is rebuilt now.
    if (Restarts((*peer)->GetConnectionState())) {
      Restart(generation, peer->get());
    }
    return Ok();
  }

  Result<std::shared_ptr<webrtc::PeerConnection>> RetryStartUntilSuccessful(const Context& ctx,
                                                                            std::uint64_t generation) {
    core::Backoff backoff(settings_.minRetryStartStreamBackoff, settings_.maxRetryStartStreamBackoff);
    auto peer = core::Retry(
        ctx, backoff,
        [this, generation](const Context& c) -> Result<std::shared_ptr<webrtc::PeerConnection>> {
          if (!Current(generation)) {  // a newer start took over
            return Fail(core::Permanent(core::ErrCanceled));
          }
          return SetUpConnection(c, generation);
        },
        [this](const Error& error, core::Backoff::Duration wait) {
          log_.error("error starting spotcam webrtc stream; retrying after backing off...",
                     {{"err", error}, {"backoff", std::chrono::duration<double>(wait).count()}});
        });
    if (!peer) {
      return Fail(core::ErrCanceled);
    }
    return peer;
  }

  // getSDPOfferFromSpotcam: the offer's id (as the camera wrote the number)
  // and its SDP text.
  Result<std::pair<json, std::string>> GetOffer(const Context& ctx) {
    auto body = settings_.httpClient->Get(ctx, settings_.httpAddress, nullptr);
    if (!body) {
      return Fail(body.error());
    }
    const json offer = canonical_json::ParseOrDiscarded(*body);
    if (offer.is_discarded() || !offer.is_object()) {
      return Fail("unable to parse spotcam sdp offer response");
    }
    const auto id = offer.find("id");
    if (id == offer.end() || !id->is_number()) {
      return Fail("unable to extract id from spotcam sdp offer response");
    }
    const auto sdp = offer.find("sdp");
    if (sdp == offer.end() || !sdp->is_string()) {
      return Fail("unable to extract sdp from spotcam sdp offer response");
    }
    auto text = strings::Base64Decode(sdp->get<std::string>());
    if (!text) {
      return Fail(text.error(), "unable to decode spotcam sdp offer");
    }
    return std::pair<json, std::string>{*id, std::move(*text)};
  }

  // setUpWebrtcConnection: one attempt; its connection is closed on every
  // failure after it was made.
  Result<std::shared_ptr<webrtc::PeerConnection>> SetUpConnection(const Context& ctx, std::uint64_t generation) {
    auto offer = GetOffer(ctx);
    if (!offer) {
      return Fail(offer.error());
    }
    const logging::Logger stack_log =
        webrtc::CommonLeveledLoggerFactory(
            log_.with({{"utility", "webrtcbin"}, {"stream", kSpotcamStreamID}}).with_level(logging::Severity::kError))
            .Log();
    auto made = webrtc::PeerConnection::New({.ICEServers = {}, .ReceiveCodecs = SpotcamReceiveCodecs()}, stack_log);
    if (!made) {
      log_.error("couldn't create new WebRTC peer connection", {{"err", made.error()}});
      return Fail(made.error());
    }
    std::shared_ptr<webrtc::PeerConnection> peer = *made;
    auto answered = Answer(ctx, generation, *peer, offer->first, offer->second);
    if (!answered) {
      peer->Close();
      return Fail(answered.error());
    }
    return peer;
  }

  Status Answer(const Context& ctx, std::uint64_t generation, webrtc::PeerConnection& peer, const json& offer_id,
                const std::string& offer_sdp) {
    AddCallbacks(ctx, generation, peer);
    if (auto set = peer.SetRemoteDescription({webrtc::SDPType::kOffer, offer_sdp}); !set) {
      return set;
    }
    auto answer = peer.CreateAnswer();
    if (!answer) {
      return Fail(answer.error());
    }
    if (auto set = peer.SetLocalDescription(*answer); !set) {
      return set;
    }
    if (auto gathered = webrtchelpers::DisableTrickleIceWithCtx(ctx, peer, log_, kSpotcamGatheringTimeout);
        !gathered) {
      return gathered;
    }
    const auto state = peer.GetConnectionState();
    if (state != webrtc::PeerConnectionState::kNew && state != webrtc::PeerConnectionState::kConnecting &&
        state != webrtc::PeerConnectionState::kConnected) {
      return Fail("connection state is not ok: {}", webrtc::ToString(state));
    }
    // sendAnswer: the complete local description, every candidate inside.
    const auto local = peer.LocalDescription();
    if (!local) {
      return Fail("nil local description");
    }
    const json request = {{"id", offer_id}, {"sdp", strings::Base64Encode(local->SDP)}};
    if (auto posted = settings_.httpClient->Post(ctx, settings_.httpAddress, &request); !posted) {
      return Fail(posted.error());
    }
    return Ok();
  }

  void AddCallbacks(const Context& ctx, std::uint64_t generation, webrtc::PeerConnection& peer) {
    const core::WeakRef<Client> weak = weak_.GetWeak();
    const webrtc::PeerConnection* self = &peer;
    peer.OnICEConnectionStateChange([log = log_](webrtc::ICEConnectionState state) {
      log.debug("spotcam ICE connection state change", {{"state", webrtc::ToString(state)}});
    });
    peer.OnICECandidate([](const std::optional<webrtc::ICECandidate>&) {});
    peer.OnICEGatheringStateChange([log = log_](webrtc::ICEGatheringState state) {
      log.debug("ICE gathering state changed", {{"stream", kSpotcamStreamID}, {"state", webrtc::ToString(state)}});
    });
    peer.OnConnectionStateChange([weak, generation, self](webrtc::PeerConnectionState state) {
      const auto client = weak.lock();
      if (!client) {
        return;
      }
      client->log_.debug("spotcam connection state change", {{"state", webrtc::ToString(state)}});
      if (Restarts(state)) {
        client->log_.error("spotcam connection in failed or disconnected state; restarting webrtc stream...");
        client->Restart(generation, self);
      }
    });
    peer.OnTrack([weak, ctx, generation](std::shared_ptr<webrtc::TrackRemote> track) {
      const auto client = weak.lock();
      if (!client || !client->Current(generation)) {
        return;
      }
      client->tracks_.spawn("spotcam-track", [weak, ctx, track](const Context&) {
        if (auto c = weak.lock()) {
          c->OnTrack(ctx, track);
        }
      });
    });
  }

  // restartWebrtcStream, for the connection that reported failed or
  // disconnected: only while it is the generation's installed connection.
  void Restart(std::uint64_t generation, const webrtc::PeerConnection* failed) {
    std::shared_ptr<webrtc::PeerConnection> peer;
    std::optional<CancelFunc> cancel;
    {
      core::MutexLock lock(mu_);
      if (current_ != generation || peer_.get() != failed) {
        return;
      }
      peer = std::exchange(peer_, nullptr);
      cancel = std::exchange(cancel_, std::nullopt);
    }
    // stopWebrtcStream of the restart (closing cannot fail here).
    peer->Close();
    if (cancel) {
      (*cancel)();
    }
    if (settings_.afterRestartTeardown) {
      settings_.afterRestartTeardown();
    }
    if (auto started = StartGeneration(generation); !started) {
      log_.error("error starting spotcam webrtc stream for requested restart", {{"err", started.error()}});
      log_.error("error in OnConnectionStateChange callback; failed attempt to restart webrtc stream",
                 {{"err", started.error()}});
      return;
    }
    log_.debug("succesfully restarted spotcam webrtc stream");
  }

  void OnTrack(const Context& ctx, const std::shared_ptr<webrtc::TrackRemote>& track) {
    log_.info("on track called for peer connection", {{"trackID", track->ID()}, {"streamID", track->StreamID()}});
    if (track->ID() != "video" && track->ID() != "audio") {
      log_.warn("unknown track received", {{"trackID", track->ID()}});
      return;
    }
    auto codec = types::CodecFromMimeType(track->Codec().MimeType);
    if (!codec) {
      log_.error("error getting codec from mime type", {{"err", codec.error()}, {"mimeType", track->Codec().MimeType}});
      return;
    }
    std::shared_ptr<SpotSourcer> sourcer = settings_.sourcer;
    auto publisher = rtp::NewPublisher(
        std::string(kSpotcamStreamsTopicPrefix) + track->ID(), *codec,
        [sourcer](const std::string& topic, types::TelemetryMessagePtr message) {
          sourcer->SendTelemetryMessage(topic, message);
        },
        {rtp::WithTrack(std::make_shared<PublishedTrack>(track)),
         rtp::WithLogger(log_.with({{"stream", track->StreamID()}, {"track", track->ID()}}))});
    if (!publisher) {
      log_.error("error creating rtp router", {{"err", publisher.error()}});
      return;
    }
    // The track's read under way ends with the connection context.
    const CancelCallback ended = ctx.on_cancel([track] { track->Close(); });
    (*publisher)->Run(ctx);
  }

  const WebrtcClientSettings settings_;
  const logging::Logger log_;

  // isConnectionActiveLock: held briefly by a start, for the whole of a stop.
  core::Mutex active_mu_;
  bool active_ TARVO_GUARDED_BY(active_mu_) = false;

  // The stream's shared state, between starts, stops and restarts.
  mutable core::Mutex mu_;
  std::uint64_t generations_ TARVO_GUARDED_BY(mu_) = 0;
  // The generation in force; 0 when none is.
  std::uint64_t current_ TARVO_GUARDED_BY(mu_) = 0;
  Context stream_ctx_ TARVO_GUARDED_BY(mu_);
  std::optional<CancelFunc> cancel_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<webrtc::PeerConnection> peer_ TARVO_GUARDED_BY(mu_);
  // Set-ups running (StartGeneration), which a stop waits for.
  int setups_ TARVO_GUARDED_BY(mu_) = 0;
  std::condition_variable setups_done_;

  // One task per published track.
  core::TaskGroup tracks_{Context::Background(), "spotcam-track"};

  // Last: the peer connection's callbacks and the track tasks reach the
  // client through it (see the destructor).
  core::WeakFactory<Client> weak_{this};
};

}  // namespace

std::unique_ptr<WebrtcClient> NewWebrtcClient(WebrtcClientSettings settings) {
  return std::make_unique<Client>(std::move(settings));
}

TopicSchemas WebRTCTopics() {
  using namespace schema_parts;
  return {
      {std::string(kSpotcamStreamsTopicPrefix) + "video", {{"type", "array"}, {"properties", nlohmann::json::object()}}},
      {std::string(kSpotcamStreamsTopicPrefix) + "audio", ArrayOf(Type("object"))},
  };
}

}  // namespace tarvo::spot
