#include "internal/components/int/tunnel/host.h"

#include <thread>
#include <utility>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/devio/net.h"
#include "corelib/randomid/time_ordered.h"
#include "internal/components/int/tunnel/common.h"

namespace tarvo::kinds::tunnel {

struct Host::Channel {
  explicit Channel(logging::Logger l) : log(std::move(l)) {}
  const logging::Logger log;
  core::Mutex mu;
  std::shared_ptr<Target> target TARVO_GUARDED_BY(mu);
  std::vector<std::string> early TARVO_GUARDED_BY(mu);
  bool failed TARVO_GUARDED_BY(mu) = false;

  // Writes one message whole to the target; a failure is logged and closes
  // nothing.
  void write(Target& t, std::string_view bytes) TARVO_REQUIRES(mu) {
    StreamWriter writer(*t.stream);
    if (auto written = webrtc::DataChannelToWriter(writer, {.IsString = false, .Data = std::string(bytes)}); !written) {
      log.info("write failed", {{"error", written.error()}});
    }
  }
};

Host::Host(const logging::Logger& log, std::string address)
    : id_(randomid::NewTimeOrderedID()),
      address_(std::move(address)),
      created_(time::Now()),
      log_(log.with({{"id", id_}, {"addr", address_}})),
      stats_(std::make_shared<NoopStatsGatherer>()) {}

Host::~Host() { Close(); }

HostStatus Host::Status() {
  HostStatus status{.Address = address_, .Connections = 0, .Created = FormatCreated(created_)};
  const core::MutexLock lock(pairLock_);
  status.Connections = pairs_.size();
  return status;
}

std::shared_ptr<networker::WebRTCGatherer> Host::Stats() {
  const core::MutexLock lock(mu_);
  return stats_;
}

void Host::SetStats(std::shared_ptr<networker::WebRTCGatherer> stats) {
  const core::MutexLock lock(mu_);
  stats_ = std::move(stats);
}

std::shared_ptr<webrtc::Peer> Host::Peer() {
  const core::MutexLock lock(mu_);
  return peer_;
}

void Host::Close() {
  std::shared_ptr<webrtc::Peer> peer;
  {
    const core::MutexLock lock(mu_);
    peer = peer_;
  }
  if (peer != nullptr) {
    peer->Connection().Close();
  }
  std::map<std::string, Pair> pairs;
  {
    const core::MutexLock lock(pairLock_);
    closed_ = true;
    pairs.swap(pairs_);
  }
  for (auto& [label, pair] : pairs) {
    (void)pair.target->stream->Close();
  }
  tasks_.stop();
}

Result<std::shared_ptr<webrtc::Peer>> Host::PrepareTunnel(const Context& ctx, const Request& request,
                                                          const webrtc::Configuration& config) {
  auto made = webrtc::NewPeer(config, log_);
  if (!made) {
    log_.error("failed to create webrtc peer", {{"error", made.error()}});
    return Fail(made.error());
  }
  std::shared_ptr<webrtc::Peer> peer = std::move(*made);
  {
    const core::MutexLock lock(mu_);
    peer_ = peer;
  }
  const auto fail = [&](const char* text, const Error& error) -> Result<std::shared_ptr<webrtc::Peer>> {
    log_.error(text, {{"error", error}});
    peer->Connection().Close();
    return Fail(error);
  };
  std::weak_ptr<Host> weak = weak_from_this();
  peer->Connection().OnDataChannel([weak](std::shared_ptr<webrtc::DataChannel> channel) {
    if (auto self = weak.lock()) {
      self->onDataChannel(channel);
    }
  });

  // The stack keeps every candidate from the connection's start, so the
  // gathering task sees them all however late it begins; its result is
  // offered without waiting, for a caller that may have gone.
  auto gathered = std::make_shared<core::Channel<tarvo::Status>>(1);
  if (auto spawned = tasks_.spawn("tunnel-gather", [peer, gathered, ctx](const Context&) {
        (void)gathered->try_send(peer->GatherCandidates(ctx));
      });
      !spawned) {
    return fail("failed to gather candidates", spawned.error());
  }
  std::this_thread::sleep_for(kGatherStart);

  auto offer = ToSessionDescription(request.SDP);
  if (!offer) {
    return fail("failed to create SDP answer", offer.error());
  }
  if (auto answered = peer->CreateAndRegisterAnswer(*offer); !answered) {
    return fail("failed to create SDP answer", answered.error());
  }
  auto result = gathered->receive(ctx);
  tarvo::Status gathering = result ? std::move(*result) : tarvo::Status(Fail(ctx.status().error()));
  if (!gathering) {
    return fail("failed to gather candidates", gathering.error());
  }
  if (request.Candidates.empty()) {
    return fail("failed to gather candidates", Error("candidates are empty"));
  }
  for (const auto& candidate : request.Candidates) {
    if (auto added = peer->Connection().AddICECandidate(ToAttribute(candidate), 0); !added) {
      log_.warn("failed to add candidate", {{"error", added.error()}});
    }
  }
  return peer;
}

void Host::onDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel) {
  auto state = std::make_shared<Channel>(log_.with({{"label", channel->Label()}}));
  // Messages that come while the channel is paired wait for the pair, in
  // their order.
  std::weak_ptr<webrtc::DataChannel> weak = channel;
  channel->OnMessage([state](const webrtc::DataChannelMessage& message) {
    const core::MutexLock lock(state->mu);
    if (state->target != nullptr) {
      state->write(*state->target, message.Data);
    } else if (!state->failed) {
      state->early.push_back(message.Data);
    }
  });
  std::size_t opened = 0;
  std::size_t closed = 0;
  {
    const core::MutexLock lock(mu_);
    opened = ++opened_;
    closed = closedChannels_;
  }
  log_.debug("data channels", {{"opened", opened}, {"closed", closed}});
  // The dial may take long: it runs on a task of the host's, so that the
  // stack's events go on meanwhile.
  const auto spawned = tasks_.spawn("tunnel-pair", [this, channel, state](const Context&) {
    setupChannel(channel, state);
  });
  if (!spawned) {
    state->log.error("channel setup failed", {{"error", spawned.error()}});
    channel->Close();
  }
}

void Host::setupChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const std::shared_ptr<Channel>& state) {
  auto pair = tunnelPairFromDataChannel(tasks_.context(), channel);
  if (!pair) {
    state->log.error("channel setup failed", {{"error", pair.error()}});
    const core::MutexLock lock(state->mu);
    state->failed = true;
    state->early.clear();
    return;
  }
  {
    const core::MutexLock lock(state->mu);
    for (const auto& bytes : state->early) {
      state->write(*pair->target, bytes);
    }
    state->early.clear();
    state->target = pair->target;
  }
  std::weak_ptr<webrtc::DataChannel> weak = channel;
  std::shared_ptr<Target> target = pair->target;
  std::weak_ptr<Host> host = weak_from_this();
  channel->OnClose([host, weak, log = state->log] {
    auto self = host.lock();
    if (self == nullptr) {
      return;
    }
    if (auto ch = weak.lock()) {
      self->Stats()->UnregisterDataChannel(*ch);
    }
    {
      const core::MutexLock lock(self->mu_);
      ++self->closedChannels_;
    }
    log.debug("data channel closed");
  });
  channel->OnOpen([host, weak, target, log = state->log] {
    auto self = host.lock();
    auto ch = weak.lock();
    if (self == nullptr || ch == nullptr) {
      return;
    }
    self->Stats()->RegisterDataChannel(*ch);
    Host* h = self.get();
    const auto spawned = h->tasks_.spawn("tunnel-copy", [h, ch, target, log](const Context& ctx) {
      h->copyFromTarget(ctx, ch, target, log);
    });
    if (!spawned) {
      log.error("channel setup failed", {{"error", spawned.error()}});
      ch->Close();
    }
  });
}

Result<Host::Pair> Host::tunnelPairFromDataChannel(const Context& ctx,
                                                   const std::shared_ptr<webrtc::DataChannel>& channel) {
  const std::string label = channel->Label();
  // Channels of one host pair one at a time; the table's own lock is not
  // held over the dial, so that the status never waits for one.
  const core::MutexLock pairing(pairing_);
  Pair pair{.channel = channel, .target = nullptr};
  {
    const core::MutexLock lock(pairLock_);
    if (closed_) {
      channel->Close();
      return Fail("dial failed: host closed");
    }
    if (auto it = pairs_.find(label); it != pairs_.end()) {
      // The same client connection on a new channel: the earlier channel
      // goes, its TCP connection stays.
      it->second.channel->Close();
      pair.target = it->second.target;
    }
  }
  if (pair.target == nullptr) {
    auto stream = devio::DialTCP(ctx, address_, devio::Family::kAny, kDialTimeout);
    if (!stream) {
      channel->Close();
      return Fail(Error("dial failed", stream.error()));
    }
    pair.target = std::make_shared<Target>();
    pair.target->stream = std::move(*stream);
  }
  const core::MutexLock lock(pairLock_);
  if (closed_) {
    (void)pair.target->stream->Close();
    channel->Close();
    return Fail("dial failed: host closed");
  }
  pairs_[label] = pair;
  return pair;
}

void Host::copyFromTarget(const Context& ctx, const std::shared_ptr<webrtc::DataChannel>& channel,
                          const std::shared_ptr<Target>& target, const logging::Logger& log) {
  // A channel that took over from one whose copy still waits on the target
  // starts once that copy has found its channel closed.
  const core::MutexLock copying(target->copy);
  StreamReader reader(*target->stream);
  const tarvo::Status copied = webrtc::ReaderToDataChannel(ctx, reader, *channel);
  if (copied) {
    return;  // the channel closed under it: the pair waits for a resumed one
  }
  log.debug("closing connection", {{"error", copied.error()}});
  (void)target->stream->Close();
  channel->Close();
  const core::MutexLock lock(pairLock_);
  if (auto it = pairs_.find(channel->Label()); it != pairs_.end() && it->second.target == target) {
    pairs_.erase(it);
  }
}

}  // namespace tarvo::kinds::tunnel
