/*
 * Answers WebRTC offers with peers that carry telemetry to a browser. AddPeer takes a slot in the
 * PeerSet, builds the connection with a video and an audio track and returns the encoded answer;
 * after that the peer is driven by callbacks. A data channel message is decoded into a subscribe
 * request, which opens or ends a feed, and the feed's packets go to one of the tracks. A failed
 * connection, a missed deadline or a failed setup step ends the peer through PeerSet::End, which
 * does the work once however many of them arrive. Callbacks hold weak references, and
 * subscriptions are cancelled outside the peer's lock.
 */
#include "internal/components/int/mediabridge/peers.h"

#include <fmt/format.h>

#include <atomic>
#include <list>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "corelib/strings/strings.h"
#include "internal/webrtc/signaling/codec.h"

namespace tarvo::kinds::mediabridge {

using logging::kErrorFieldName;
namespace telemetry = clientkit::telemetry;

namespace {

// Adapts a local WebRTC track to the RTPWriter interface that the telemetry callback writes to,
// and shares ownership of the track.
class TrackWriter final : public RTPWriter {
 public:
  explicit TrackWriter(std::shared_ptr<webrtc::TrackLocalStaticRTP> track) : track_(std::move(track)) {}
  Status WriteRTP(std::string_view packet) override { return track_->WriteRTP(packet); }

 private:
  std::shared_ptr<webrtc::TrackLocalStaticRTP> track_;
};

}  // namespace

// Without servers the result is "{}", as doc starts as an object and not as null. User name and
// credential are left out when empty, as for the STUN entry of GetConfiguration.
std::string ConfigurationJSON(const webrtc::Configuration& config) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!config.ICEServers.empty()) {
    auto servers = nlohmann::ordered_json::array();
    for (const auto& server : config.ICEServers) {
      nlohmann::ordered_json entry = {{"urls", server.URLs}};
      if (!server.Username.empty()) {
        entry["username"] = server.Username;
      }
      if (!server.Credential.empty()) {
        entry["credential"] = server.Credential;
      }
      servers.push_back(std::move(entry));
    }
    doc["iceServers"] = std::move(servers);
  }
  return doc.dump(2);
}

// Matches keys without regard to case, skips null values and ignores unknown keys of whatever
// type. A known key with a value that is neither null nor a string fails the whole request. Fields
// that are absent keep their defaults, so {"Topic":"a","MODE":null} sets Topic alone.
Result<SubscribeRequest> DecodeSubscribeRequest(std::string_view data) {
  auto doc = canonical_json::ParseOrDiscarded(data);
  if (doc.is_discarded()) {
    return Fail("invalid JSON");
  }
  if (!doc.is_object()) {
    return Fail("cannot unmarshal {} into SubscribeRequest", doc.type_name());
  }
  SubscribeRequest request;
  // The names must be in lower case, because each is compared with the lowered key.
  const std::pair<const char*, std::string SubscribeRequest::*> fields[] = {
      {"projectid", &SubscribeRequest::ProjectId}, {"callsign", &SubscribeRequest::Callsign},
      {"component", &SubscribeRequest::Component}, {"topic", &SubscribeRequest::Topic},
      {"token", &SubscribeRequest::Token},         {"loglevel", &SubscribeRequest::LogLevel},
      {"type", &SubscribeRequest::Type},           {"mode", &SubscribeRequest::Mode}};
  for (const auto& [key, value] : doc.items()) {
    const std::string lower = strings::ToLower(key);
    for (const auto& [name, member] : fields) {
      if (lower != name || value.is_null()) {
        continue;
      }
      if (!value.is_string()) {
        return Fail("cannot unmarshal {} into the member \"{}\" of SubscribeRequest", value.type_name(), key);
      }
      request.*member = value.get<std::string>();
    }
  }
  return request;
}

// serverTime and msg.Created must be in one unit for the latency to mean anything: 1250 and 1000
// give 250. The caller passes wall-clock nanoseconds since the epoch. The payload is given by its
// size only.
std::string StatJSON(const std::string& topic, const telemetry::TelemetryMessage& msg, std::int64_t serverTime) {
  const nlohmann::ordered_json stat = {{"topic", topic},           {"sequence", static_cast<std::int64_t>(msg.Seq)},
                                       {"createdAt", msg.Created}, {"payloadSize", msg.Payload.size()},
                                       {"serverTime", serverTime}, {"latency", serverTime - msg.Created}};
  return stat.dump();
}

namespace {

// One topic of a peer: its cancel operation and the feed's subscription,
// which ends with the cancel and goes when the entry goes.
struct Subscription {
  CancelFunc cancel;
  FeedSubscription feed;
};

// One peer: its connection and tracks, its context (ended when any of its
// data channels closes or the peer ends) and its subscriptions by topic.
struct Peer {
  std::uint64_t id = 0;
  logging::Logger log;
  // Null until AddPeer has made the connection. Finish dereferences it, so a peer without one must
  // leave the set through Forget and not End.
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<RTPWriter> video;
  std::shared_ptr<RTPWriter> audio;
  // Parent of each subscription's context, so ending it reaches them all. It is not renewed: once
  // it has ended, onMessage lets go any new subscription of this peer.
  Context ctx;
  CancelFunc cancel;
  core::Mutex mu;
  std::map<std::string, Subscription> subscriptions TARVO_GUARDED_BY(mu);
  // Keeps the channels alive, since their own callbacks hold only weak references. Finish empties
  // it.
  std::vector<std::shared_ptr<webrtc::DataChannel>> channels TARVO_GUARDED_BY(mu);
  bool ended TARVO_GUARDED_BY(mu) = false;
  // Set once the connection is up; until then the deadline may end the peer.
  std::atomic<bool> connected{false};
  core::Timer connectDeadline;

  // Ends the context and lets every subscription go (each ends at the
  // gateway with its last unsubscribe).
  void EndSubscriptions() {
    // The context must end before the map is emptied. onMessage tests ctx.done() under the same
    // lock before it stores a subscription, so one stored before the swap is taken here, and one
    // that comes after it finds the context ended. With the order reversed, a subscription could
    // slip in between and stay.
    cancel();
    std::map<std::string, Subscription> ending;
    {
      const core::MutexLock lock(mu);
      ending.swap(subscriptions);
    }
    // Runs without the lock, and the feeds go when the local map does, also after the lock.
    for (auto& [key, sub] : ending) {
      sub.cancel();
    }
  }
};

}  // namespace

// Owns the open peers, bounds their number and ends each of them. mu_ guards the peers and
// enders_mu_ the tasks that close peers in the background; a peer's own state has its own lock.
class PeerSet {
 public:
  ~PeerSet() {
    std::list<std::unique_ptr<Ender>> enders;
    {
      const core::MutexLock lock(enders_mu_);
      enders.swap(enders_);
    }
    // The tasks call End on this object, so they must be finished before the peers are taken and
    // the members go.
    enders.clear();  // joins the closes still at work
    std::map<std::uint64_t, std::shared_ptr<Peer>> open;
    {
      const core::MutexLock lock(mu_);
      open.swap(peers_);
    }
    for (auto& [id, peer] : open) {
      Finish(*peer);
    }
  }

  // Takes the peer in unless max peers are open already.
  bool Add(const std::shared_ptr<Peer>& peer, std::size_t max) {
    // Test and insertion share one lock, so two callers cannot both take the last slot. With max 2
    // and two peers open the third is refused, and max 0 refuses all. Ids start at 1.
    const core::MutexLock lock(mu_);
    if (peers_.size() >= max) {
      return false;
    }
    peer->id = ++next_;
    peers_.emplace(peer->id, peer);
    return true;
  }

  // Closes the peer once and lets it go.
  void End(const std::shared_ptr<Peer>& peer) {
    {
      // Closing the connection may report a closed state, which leads back here through end_peer.
      // The flag turns that second call away, and the lock is released before Finish, which takes
      // it again.
      const core::MutexLock lock(peer->mu);
      if (peer->ended) {
        return;
      }
      peer->ended = true;
    }
    Finish(*peer);
    // The slot is freed only after the connection has closed, so a peer that is still closing
    // counts towards the maximum.
    const core::MutexLock lock(mu_);
    peers_.erase(peer->id);
  }

  // Ends the peer on a task of its own: closing a connection stops its
  // pipeline, which must not hold up the scheduler that noticed the
  // deadline.
  void EndSoon(const std::shared_ptr<Peer>& peer) {
    std::list<std::unique_ptr<Ender>> finished;  // joined after the lock
    const core::MutexLock lock(enders_mu_);
    for (auto it = enders_.begin(); it != enders_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = enders_.erase(it);
      } else {
        ++it;
      }
    }
    auto ender = std::make_unique<Ender>();
    // The raw pointer stays good while the unique_ptr moves into the list, because the Ender
    // itself does not move.
    Ender* e = ender.get();
    e->task.emplace(Context::Background(), "mb-end", [this, peer, e](const Context&) {
      End(peer);
      // Set last, so that a later EndSoon collects only tasks with next to nothing left to do and
      // its join is short.
      e->done.store(true);
    });
    if (!e->task->status()) {
      // No thread for it: the peer ends here, late rather than never.
      End(peer);
      return;
    }
    enders_.push_back(std::move(ender));
  }

  // Lets go a peer that never got a connection to close.
  void Forget(const std::shared_ptr<Peer>& peer) {
    const core::MutexLock lock(mu_);
    peers_.erase(peer->id);
  }

  std::size_t size() const {
    const core::MutexLock lock(mu_);
    return peers_.size();
  }

 private:
  // Stops the deadline first, then ends the subscriptions, then closes the connection. The caller
  // must not hold peer.mu, which is taken twice on the way.
  static void Finish(Peer& peer) {
    (void)peer.connectDeadline.stop();
    peer.EndSubscriptions();
    peer.pc->Close();
    // Declared outside the block so that the channels are released after the lock.
    std::vector<std::shared_ptr<webrtc::DataChannel>> channels;
    {
      const core::MutexLock lock(peer.mu);
      channels.swap(peer.channels);
    }
  }

  struct Ender {
    std::atomic<bool> done{false};
    // Declared after done, so it is destroyed first: the task is joined while the flag it writes
    // still exists.
    std::optional<Task> task;
  };
  core::Mutex enders_mu_;
  std::list<std::unique_ptr<Ender>> enders_ TARVO_GUARDED_BY(enders_mu_);

  mutable core::Mutex mu_;
  std::uint64_t next_ TARVO_GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::shared_ptr<Peer>> peers_ TARVO_GUARDED_BY(mu_);
};

std::shared_ptr<PeerSet> NewPeerSet() { return std::make_shared<PeerSet>(); }
std::size_t OpenPeers(const PeerSet& peers) { return peers.size(); }

namespace {

class Service final : public WebRTCService {
 public:
  Service(logging::Logger log, std::shared_ptr<const GrpcService> grpc, std::optional<ICEServerConfig> ice,
          std::shared_ptr<PeerSet> peers, PeerLimits limits)
      : logger_(log.with({{"component", "WebRTCService"}})),
        shared_(std::make_shared<Shared>(Shared{.log = logger_, .grpc = std::move(grpc)})),
        ice_(std::move(ice)),
        peers_(std::move(peers)),
        limits_(limits) {}

  // Without an ICE configuration the server list stays empty.
  webrtc::Configuration GetConfiguration() const override {
    webrtc::Configuration config;
    // The browser announces its channels in band: no id is kept back.
    config.ReserveNegotiatedChannels = false;
    if (ice_) {
      config.ICEServers = {
          {.URLs = {ice_->URLSTUN}},
          {.URLs = {ice_->URLUDP}, .Username = ice_->UsernameUDP, .Credential = ice_->CredentialUDP},
          {.URLs = {ice_->URLTCP}, .Username = ice_->UsernameTCP, .Credential = ice_->CredentialTCP},
      };
    }
    return config;
  }

  // Runs the whole offer and answer exchange and blocks until the ICE candidates are gathered or
  // the wait fails. On success the peer lives on in the set, with its callbacks registered; on
  // failure it has left the set and its slot is free again.
  Result<std::string> AddPeer(const std::string& offer) override {
    auto peer = std::make_shared<Peer>();
    // The slot is taken before anything is made, so that offers arriving
    // together cannot pass the bound.
    if (!peers_->Add(peer, limits_.MaxPeers)) {
      Error busy(kTooManyPeers, fmt::format("too many peers: the gateway holds its most ({})", limits_.MaxPeers));
      logger_.error("error creating peer", {{kErrorFieldName, busy}});
      return std::unexpected(std::move(busy));
    }
    auto pc = webrtc::PeerConnection::New(GetConfiguration(), logger_);
    if (!pc) {
      logger_.error("error creating peer", {{kErrorFieldName, pc.error()}});
      // There is no connection yet, so End, which closes one, cannot be used.
      peers_->Forget(peer);
      return std::unexpected(pc.error());
    }
    peer->log = logger_;
    peer->pc = *pc;
    std::tie(peer->ctx, peer->cancel) = WithCancel(Context::Background());
    // A peer that fails from here on is closed: nothing else would ever
    // end it.
    auto failed = [&](std::string_view message, Error error) -> Result<std::string> {
      logger_.error(message, {{kErrorFieldName, error}});
      peers_->End(peer);
      return std::unexpected(std::move(error));
    };

    // The connection stores these callbacks and the peer owns the connection, so a strong
    // reference here would be a cycle that keeps the peer alive for good.
    const std::weak_ptr<Peer> weak = peer;
    const std::weak_ptr<PeerSet> weak_set = peers_;
    auto end_peer = [weak, weak_set] {
      auto p = weak.lock();
      auto set = weak_set.lock();
      if (p != nullptr && set != nullptr) {
        set->End(p);
      }
    };
    auto mark_connected = [weak] {
      if (auto p = weak.lock()) {
        // Never cleared again, so the deadline concerns only the first connection, not a later
        // loss.
        p->connected.store(true);
      }
    };
    peer->pc->OnICEConnectionStateChange([log = logger_, end_peer, mark_connected](webrtc::ICEConnectionState state) {
      log.info(fmt::format("Connection State has changed {}", webrtc::ToString(state)));
      if (state == webrtc::ICEConnectionState::kConnected || state == webrtc::ICEConnectionState::kCompleted) {
        mark_connected();
      }
      if (state == webrtc::ICEConnectionState::kFailed) {
        end_peer();
      }
    });
    // The stack's own view of the connection: a failed or closed connection
    // ends the peer, its subscriptions and their clients.
    peer->pc->OnConnectionStateChange([end_peer, mark_connected](webrtc::PeerConnectionState state) {
      if (state == webrtc::PeerConnectionState::kConnected) {
        mark_connected();
      }
      if (state == webrtc::PeerConnectionState::kFailed || state == webrtc::PeerConnectionState::kClosed) {
        end_peer();
      }
    });
    // A peer that any token holder can make must not live for good without
    // a browser on its other end.
    peer->connectDeadline.reset(limits_.ConnectTimeout, [weak, weak_set, log = logger_] {
      auto p = weak.lock();
      auto set = weak_set.lock();
      if (p != nullptr && set != nullptr && !p->connected.load()) {
        log.info("closing a peer that did not connect in time");
        set->EndSoon(p);
      }
    });

    // The tracks are added before CreateAnswer so that the answer describes them.
    auto video = createTrack(*peer->pc, "video", "video/H264");
    if (!video) {
      return failed("error creating video track", video.error());
    }
    auto audio = createTrack(*peer->pc, "audio", "audio/opus");
    if (!audio) {
      return failed("error creating audio track", audio.error());
    }
    peer->video = std::make_shared<TrackWriter>(*video);
    peer->audio = std::make_shared<TrackWriter>(*audio);
    // Registered before the remote description is applied, so that no channel can open without a
    // handler.
    peer->pc->OnDataChannel([shared = shared_, weak](std::shared_ptr<webrtc::DataChannel> channel) {
      if (auto p = weak.lock()) {
        onDataChannel(shared, p, std::move(channel));
      }
    });

    auto remote = signaling::Decode(offer);
    if (!remote) {
      logger_.error("failed to decode SDP", {{"sdp", offer}, {kErrorFieldName, remote.error()}});
      peers_->End(peer);
      return std::unexpected(remote.error());
    }
    if (auto set = peer->pc->SetRemoteDescription(*remote); !set) {
      return failed("error SetRemoteDescription", set.error());
    }
    auto answer = peer->pc->CreateAnswer();
    if (!answer) {
      return failed("error CreateAnswer", answer.error());
    }
    if (auto set = peer->pc->SetLocalDescription(*answer); !set) {
      return failed("error SetLocalDescription", set.error());
    }
    if (auto gathered = peer->pc->WaitGatheringComplete(Context::Background(), kGatheringTimeout); !gathered) {
      return failed("error gathering ICE candidates", gathered.error());
    }
    // Read back after gathering, rather than taken from the answer above, so that it holds the
    // candidates. The caller gets this one string and nothing here sends candidates later.
    const auto local = peer->pc->LocalDescription();
    if (!local) {
      return failed("failed to encode local description", Error("no local description"));
    }
    auto encoded = signaling::Encode(*local);
    if (!encoded) {
      return failed("failed to encode local description", encoded.error());
    }
    return encoded;
  }

 private:
  static Result<std::shared_ptr<webrtc::TrackLocalStaticRTP>> createTrack(webrtc::PeerConnection& pc,
                                                                          const std::string& id,
                                                                          const std::string& mime_type) {
    auto track = std::make_shared<webrtc::TrackLocalStaticRTP>(id, kStreamID, mime_type);
    if (auto added = pc.AddTrack(track); !added) {
      return std::unexpected(added.error());
    }
    // The stack reads and answers the receiver's RTCP itself.
    return track;
  }

  // What the handlers of a peer use of the service: they may outlive it.
  struct Shared {
    logging::Logger log;
    std::shared_ptr<const GrpcService> grpc;
  };

  static void onDataChannel(const std::shared_ptr<const Shared>& shared, const std::shared_ptr<Peer>& peer,
                            std::shared_ptr<webrtc::DataChannel> channel) {
    const logging::Logger& logger_ = shared->log;
    const std::string label = channel->Label();
    // A channel may have no id yet; the log then shows -1.
    const int id = channel->ID() ? static_cast<int>(*channel->ID()) : -1;
    logger_.debug(fmt::format("New DataChannel {} {}", label, id));
    const std::weak_ptr<Peer> weak = peer;
    const std::weak_ptr<webrtc::DataChannel> weak_channel = channel;
    channel->OnOpen([log = logger_] { log.debug("Channel open"); });
    channel->OnClose([log = logger_, weak, label, id] {
      log.debug(fmt::format("DataChannel Closed: {} {}", label, id));
      if (auto p = weak.lock()) {
        // Closing one channel ends the subscriptions made over all channels of the peer, while the
        // connection itself stays up until its state changes or the peer is ended.
        p->EndSubscriptions();
      }
    });
    channel->OnMessage([shared, weak, weak_channel, label](const webrtc::DataChannelMessage& message) {
      auto p = weak.lock();
      auto ch = weak_channel.lock();
      if (p != nullptr && ch != nullptr) {
        onMessage(*shared, p, ch, label, message);
      }
    });
    // End sets ended under this lock before Finish empties the list. A channel is therefore either
    // stored in time to be released there or, once the peer has ended, dropped when this call
    // returns.
    const core::MutexLock lock(peer->mu);
    if (!peer->ended) {
      peer->channels.push_back(std::move(channel));
    }
  }

  // Handles one request. A request that cannot be decoded or gives no URI is logged and gets no
  // answer on the channel.
  static void onMessage(const Shared& shared, const std::shared_ptr<Peer>& peer,
                        const std::shared_ptr<webrtc::DataChannel>& channel, const std::string& label,
                        const webrtc::DataChannelMessage& message) {
    const logging::Logger& logger_ = shared.log;
    logger_.debug(fmt::format("Message from DataChannel '{}'", label));
    auto request = DecodeSubscribeRequest(message.Data);
    if (!request) {
      logger_.error("failed to unmarshal message data into SubscribeRequest", {{kErrorFieldName, request.error()}});
      return;
    }
    logger_.info("Subscription request message", {{"projectID", request->ProjectId},
                                                  {"callsign", request->Callsign},
                                                  {"component", request->Component},
                                                  {"topic", request->Topic},
                                                  {"type", request->Type},
                                                  {"mode", request->Mode}});
    auto uri = CreateURI(request->ProjectId, request->Callsign, request->Component, request->Topic);
    if (!uri) {
      logger_.error("failed to create URI", {{kErrorFieldName, uri.error()}});
      return;
    }
    // The key holds project, callsign, component and topic but not the type, so asking for a topic
    // as "audio" after "video" replaces the first subscription.
    const std::string key = uri->ToCanonical();
    // Any other mode, an empty one included, subscribes. Unsubscribing from a topic that is not
    // held does nothing.
    if (strings::ToLower(request->Mode) == "unsubscribe") {
      // Moved out under the lock and cancelled after it; the same holds for replaced below.
      std::optional<Subscription> ending;
      {
        const core::MutexLock lock(peer->mu);
        if (auto it = peer->subscriptions.find(key); it != peer->subscriptions.end()) {
          ending = std::move(it->second);
          peer->subscriptions.erase(it);
        }
      }
      if (ending) {
        ending->cancel();
      }
      return;
    }
    // Any type but "audio" goes to the video track.
    const auto track = strings::ToLower(request->Type) == "audio" ? peer->audio : peer->video;
    auto [sub_ctx, sub_cancel] = WithCancel(peer->ctx);
    // The callback may run before the subscription is stored below, so it uses nothing from the
    // peer's map. It shares ownership of the track writer but holds the channel weakly: once the
    // channel is gone, texts are dropped.
    auto callback = [log = logger_, weak_channel = std::weak_ptr<webrtc::DataChannel>(channel), track,
                     topic = request->Topic, trace = strings::ToLower(request->LogLevel) == "trace",
                     sub_ctx = sub_ctx](Result<telemetry::TelemetryMessage> msg) {
      auto send = [&](const std::string& text) {
        auto ch = weak_channel.lock();
        if (ch == nullptr) {
          return;
        }
        if (auto sent = ch->SendText(text); !sent) {
          log.error("failed to send text in readTelemetryCallback", {{kErrorFieldName, sent.error()}});
        }
      };
      if (!msg) {
        // The end of the subscription is no failure to report.
        if (!sub_ctx.done()) {
          send("Error: " + msg.error().what());
        }
        return;
      }
      if (trace) {
        const auto now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(core::WallClock::now().time_since_epoch()).count();
        // The statistics go out before the packet is passed on, so the time in them does not
        // include writing to the track.
        send(StatJSON(topic, *msg, now));
      }
      onTelemetryMsgCallback(log, *msg, *track);
    };
    // Called without the peer's lock, which is why the context has to be tested again before the
    // result is stored.
    auto feed = shared.grpc->ReadFromTelemetry(sub_ctx, *uri, request->Token, std::move(callback));
    if (!feed) {
      sub_cancel();
      logger_.error("failed to read from telemetry", {{kErrorFieldName, feed.error()}});
      return;
    }
    std::optional<Subscription> replaced;
    {
      const core::MutexLock lock(peer->mu);
      if (peer->ctx.done()) {
        // The peer's subscriptions have ended: this one ends at once.
        replaced = Subscription{.cancel = sub_cancel, .feed = std::move(*feed)};
      } else {
        auto& slot = peer->subscriptions[key];
        // operator[] makes an empty entry for a new key, and a null client marks it, so only a
        // real subscription is moved out and cancelled.
        if (slot.feed.client != nullptr) {
          replaced = std::move(slot);
        }
        slot = Subscription{.cancel = sub_cancel, .feed = std::move(*feed)};
      }
    }
    // A second subscription of one topic replaces the first, which ends, so
    // that its packets stop and one "unsubscribe" ends the topic.
    if (replaced) {
      replaced->cancel();
    }
  }

  logging::Logger logger_;
  // Must stay declared after logger_: members are initialized in this order, and the constructor
  // copies logger_ into the shared state.
  std::shared_ptr<const Shared> shared_;
  std::optional<ICEServerConfig> ice_;
  std::shared_ptr<PeerSet> peers_;
  PeerLimits limits_;
};

}  // namespace

std::shared_ptr<WebRTCService> NewWebRTCService(logging::Logger log, std::shared_ptr<const GrpcService> grpc,
                                                std::optional<ICEServerConfig> iceServerConfig,
                                                std::shared_ptr<PeerSet> peers, PeerLimits limits) {
  return std::make_shared<Service>(std::move(log), std::move(grpc), std::move(iceServerConfig), std::move(peers),
                                   limits);
}

}  // namespace tarvo::kinds::mediabridge
