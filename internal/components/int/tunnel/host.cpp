#include "internal/components/int/tunnel/host.h"

#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "corelib/core/channel.h"
#include "corelib/devio/net.h"
#include "corelib/randomid/time_ordered.h"
#include "internal/components/int/tunnel/common.h"

namespace tarvo::kinds::tunnel {

namespace {

using namespace std::chrono_literals;

// One read from a target becomes one message of at most this size.
constexpr std::size_t kCopyChunk = 32 * 1024;
// A channel holding more than kCopyMaxBuffered for the far side is not read for
// until it holds at most kCopyLowBuffered: the stack queues without limit.
constexpr std::size_t kCopyMaxBuffered = 512 * 1024;
constexpr std::size_t kCopyLowBuffered = 128 * 1024;
// How often the copy task looks again at channels that were full.
constexpr auto kCopyFullPoll = 10ms;
// A read of a target reported ready waits no longer than this.
constexpr auto kCopyReadyRead = 5ms;

}  // namespace

struct Host::Channel {
  explicit Channel(logging::Logger l) : log(std::move(l)) {}
  const logging::Logger log;
  core::Mutex mu;
  std::shared_ptr<Target> target TARVO_GUARDED_BY(mu);
  std::vector<std::string> early TARVO_GUARDED_BY(mu);
  std::size_t earlyBytes TARVO_GUARDED_BY(mu) = 0;
  bool failed TARVO_GUARDED_BY(mu) = false;
  // Holds one of the host's dialling places until its pairing ends.
  bool dialing = false;
};

Host::Host(const logging::Logger& log, std::string address, HostLimits limits)
    : id_(randomid::NewTimeOrderedID()),
      address_(std::move(address)),
      created_(time::Now()),
      log_(log.with({{"id", id_}, {"addr", address_}})),
      limits_(limits),
      stats_(std::make_shared<NoopStatsGatherer>()),
      writer_(log_, [this](std::function<void(const Context&)> fn) {
        return tasks_.spawn("tunnel-write", std::move(fn)).has_value();
      }) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    log_.error("failed to make the copy task's wake-up", {{"error", devio::detail::SystemError("socketpair", errno)}});
    return;
  }
  wakeWrite_ = fds[1];
  // Bound to the tasks' context: their end closes it and ends the copy.
  wakeRead_ = std::make_unique<devio::Stream>(fds[0], devio::StreamKind::kStream, tasks_.context());
}

Host::~Host() {
  Close();
  if (wakeWrite_ >= 0) {
    ::close(wakeWrite_);
  }
}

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
  const std::string label = channel->Label();
  auto state = std::make_shared<Channel>(log_.with({{"label", label}}));
  {
    // A channel of a label not yet paired needs a TCP connection of its own.
    const core::MutexLock lock(pairLock_);
    if (!closed_ && !pairs_.contains(label)) {
      if (pairs_.size() + dialing_ >= limits_.MaxChannels) {
        state->log.error("channel refused",
                         {{"error", Errorf("too many channels: a host carries at most {}", limits_.MaxChannels)}});
        channel->Close();
        return;
      }
      ++dialing_;
      state->dialing = true;
    }
  }
  // Messages that come while the channel is paired wait for the pair, in
  // their order, up to kMaxEarlyBytes; past that the channel is given up.
  // Once paired they wait for the writer, which gives up the pair when its
  // target takes too little of them.
  std::weak_ptr<webrtc::DataChannel> weak = channel;
  std::weak_ptr<Host> host = weak_from_this();
  channel->OnMessage([state, weak, host](const webrtc::DataChannelMessage& message) {
    auto self = host.lock();
    if (self == nullptr) {
      return;
    }
    std::shared_ptr<Target> stalled;
    {
      const core::MutexLock lock(state->mu);
      if (state->failed) {
        return;
      }
      if (state->target != nullptr) {
        auto queued = self->writer_.Queue(state->target->outbox, message.Data);
        if (queued) {
          return;
        }
        state->failed = true;
        state->log.error("channel closed", {{"error", queued.error()}});
        stalled = std::move(state->target);
      } else if (state->earlyBytes + message.Data.size() <= kMaxEarlyBytes) {
        state->earlyBytes += message.Data.size();
        state->early.push_back(message.Data);
        return;
      } else {
        state->failed = true;
        state->early.clear();
        state->earlyBytes = 0;
        state->log.error("channel setup failed", {{"error", Errorf("more than {} bytes came before the target was connected",
                                                                   kMaxEarlyBytes)}});
      }
    }
    auto ch = weak.lock();
    if (ch == nullptr) {
      return;
    }
    if (stalled != nullptr) {
      self->endPair(ch->Label(), ch, stalled);
      return;
    }
    // Closed off the stack's task that delivers this message.
    if (!self->tasks_.spawn("tunnel-refuse", [ch](const Context&) { ch->Close(); })) {
      ch->Close();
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
    if (state->dialing) {
      const core::MutexLock lock(pairLock_);
      --dialing_;
    }
    channel->Close();
  }
}

void Host::setupChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const std::shared_ptr<Channel>& state) {
  auto pair = tunnelPairFromDataChannel(tasks_.context(), channel, *state);
  if (!pair) {
    state->log.error("channel setup failed", {{"error", pair.error()}});
    const core::MutexLock lock(state->mu);
    state->failed = true;
    state->early.clear();
    state->earlyBytes = 0;
    return;
  }
  {
    const core::MutexLock lock(state->mu);
    if (state->failed) {
      // Given up while the dial ran: the connection goes with it.
      endPair(channel->Label(), channel, pair->target);
      return;
    }
    tarvo::Status queued = Ok();
    for (const auto& bytes : state->early) {
      if (queued) {
        queued = writer_.Queue(pair->target->outbox, bytes);
      }
    }
    state->early.clear();
    state->earlyBytes = 0;
    if (!queued) {
      // The bytes of an earlier channel of the label still wait.
      state->failed = true;
      state->log.error("channel closed", {{"error", queued.error()}});
      endPair(channel->Label(), channel, pair->target);
      return;
    }
    state->target = pair->target;
  }
  std::weak_ptr<webrtc::DataChannel> weak = channel;
  std::weak_ptr<Host> host = weak_from_this();
  channel->OnClose([host, weak, log = state->log] {
    auto self = host.lock();
    if (self == nullptr) {
      return;
    }
    if (auto ch = weak.lock()) {
      self->Stats()->UnregisterDataChannel(*ch);
      self->setOpen(ch->Label(), ch, false);
    }
    {
      const core::MutexLock lock(self->mu_);
      ++self->closedChannels_;
    }
    log.debug("data channel closed");
  });
  channel->OnOpen([host, weak] {
    auto self = host.lock();
    auto ch = weak.lock();
    if (self == nullptr || ch == nullptr) {
      return;
    }
    self->Stats()->RegisterDataChannel(*ch);
    self->setOpen(ch->Label(), ch, true);
  });
}

Result<Host::Pair> Host::tunnelPairFromDataChannel(const Context& ctx,
                                                   const std::shared_ptr<webrtc::DataChannel>& channel,
                                                   Channel& state) {
  const std::string label = channel->Label();
  // The dialling place is given back however the pairing ends.
  const auto release = [&]() TARVO_REQUIRES(pairLock_) {
    if (state.dialing) {
      state.dialing = false;
      --dialing_;
    }
  };
  {
    const core::MutexLock lock(pairLock_);
    if (closed_) {
      release();
      channel->Close();
      return Fail("dial failed: host closed");
    }
    if (auto it = pairs_.find(label); it != pairs_.end()) {
      // The same client connection on a new channel: the earlier channel
      // goes, its TCP connection stays.
      release();
      it->second.channel->Close();
      it->second.channel = channel;
      it->second.open = false;
      return it->second;
    }
  }
  // The table's lock is not held over the dial: the dials of one host run
  // side by side, and the status never waits for one.
  auto stream = devio::DialTCP(ctx, address_, devio::Family::kAny, kDialTimeout);
  const core::MutexLock lock(pairLock_);
  release();
  if (!stream) {
    channel->Close();
    return Fail(Error("dial failed", stream.error()));
  }
  if (closed_) {
    (void)(*stream)->Close();
    channel->Close();
    return Fail("dial failed: host closed");
  }
  Pair pair{.channel = channel, .target = std::make_shared<Target>(), .open = false};
  pair.target->stream = std::move(*stream);
  std::weak_ptr<Host> host = weak_from_this();
  std::weak_ptr<Target> target = pair.target;
  pair.target->outbox = writer_.Open(pair.target->stream, [host, target, label](const Error& error) {
    auto self = host.lock();
    auto t = target.lock();
    if (self != nullptr && t != nullptr) {
      self->endTarget(label, t, error);
    }
  });
  if (auto it = pairs_.find(label); it != pairs_.end()) {
    // Paired meanwhile by a channel of the same label: this one replaces it.
    it->second.channel->Close();
    (void)it->second.target->stream->Close();
  }
  pairs_[label] = pair;
  return pair;
}

void Host::setOpen(const std::string& label, const std::shared_ptr<webrtc::DataChannel>& channel, bool open) {
  bool start = false;
  {
    const core::MutexLock lock(pairLock_);
    auto it = pairs_.find(label);
    if (it == pairs_.end() || it->second.channel != channel) {
      return;
    }
    it->second.open = open;
    if (open && !copying_ && !closed_) {
      copying_ = true;
      start = true;
    }
  }
  if (start) {
    if (auto spawned = tasks_.spawn("tunnel-copy", [this](const Context& ctx) { copyFromTargets(ctx); }); !spawned) {
      log_.error("channel setup failed", {{"error", spawned.error()}});
      const core::MutexLock lock(pairLock_);
      copying_ = false;
    }
  }
  wakeCopy();
}

void Host::endPair(const std::string& label, const std::shared_ptr<webrtc::DataChannel>& channel,
                   const std::shared_ptr<Target>& target) {
  (void)target->stream->Close();
  channel->Close();
  const core::MutexLock lock(pairLock_);
  if (auto it = pairs_.find(label); it != pairs_.end() && it->second.target == target) {
    pairs_.erase(it);
  }
}

void Host::endTarget(const std::string& label, const std::shared_ptr<Target>& target, const Error& error) {
  std::shared_ptr<webrtc::DataChannel> channel;
  {
    const core::MutexLock lock(pairLock_);
    if (auto it = pairs_.find(label); it != pairs_.end() && it->second.target == target) {
      channel = it->second.channel;
    }
  }
  log_.with({{"label", label}}).debug("closing connection", {{"error", error}});
  if (channel == nullptr) {
    (void)target->stream->Close();
    return;
  }
  endPair(label, channel, target);
}

void Host::wakeCopy() {
  if (wakeWrite_ >= 0) {
    const char byte = 1;
    (void)::send(wakeWrite_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);  // a full buffer wakes it already
  }
}

void Host::copyFromTargets(const Context& ctx) {
  struct Copy {
    std::string label;
    std::shared_ptr<webrtc::DataChannel> channel;
    std::shared_ptr<Target> target;
  };
  std::string buffer(kCopyChunk, '\0');
  std::set<std::string> full;  // labels whose channels wait for room
  std::vector<Copy> copies;
  std::vector<devio::Stream*> streams;
  while (!ctx.done() && wakeRead_ != nullptr) {
    copies.clear();
    bool waitingForRoom = false;
    {
      const core::MutexLock lock(pairLock_);
      for (const auto& [label, pair] : pairs_) {
        if (!pair.open) {
          continue;
        }
        const std::size_t buffered = pair.channel->BufferedAmount();
        const bool wasFull = full.contains(label);
        if ((wasFull && buffered > kCopyLowBuffered) || (!wasFull && buffered > kCopyMaxBuffered)) {
          full.insert(label);
          waitingForRoom = true;
          continue;
        }
        full.erase(label);
        copies.push_back({label, pair.channel, pair.target});
      }
    }
    streams.assign(1, wakeRead_.get());
    for (const auto& copy : copies) {
      streams.push_back(copy.target->stream.get());
    }
    auto ready = devio::WaitReadable(streams, waitingForRoom ? std::chrono::steady_clock::now() + kCopyFullPoll
                                                             : devio::kNoDeadline);
    if (!ready) {
      if (!ready.error().is(devio::ErrTimeout)) {
        log_.error("copy from targets failed", {{"error", ready.error()}});
        return;
      }
      continue;
    }
    for (const std::size_t i : *ready) {
      if (i == 0) {
        wakeRead_->SetReadDeadline(std::chrono::steady_clock::now() + kCopyReadyRead);
        if (auto drained = wakeRead_->Read(std::span<char>(buffer.data(), buffer.size()));
            !drained && !drained.error().is(devio::ErrTimeout)) {
          return;  // closed: the host's tasks end
        }
        continue;
      }
      const Copy& copy = copies[i - 1];
      copy.target->stream->SetReadDeadline(std::chrono::steady_clock::now() + kCopyReadyRead);
      auto n = copy.target->stream->Read(std::span<char>(buffer.data(), buffer.size()));
      if (!n && n.error().is(devio::ErrTimeout)) {
        continue;
      }
      tarvo::Status failed = Ok();
      if (!n) {
        failed = Fail(n.error());
      } else if (auto sent = copy.channel->Send(std::string_view(buffer.data(), *n)); !sent) {
        if (sent.error().is(webrtc::ErrClosedPipe)) {
          // The channel closed under it: the pair waits for a resumed one,
          // and these bytes are lost.
          setOpen(copy.label, copy.channel, false);
          continue;
        }
        failed = sent;
      }
      if (!failed) {
        log_.with({{"label", copy.label}}).debug("closing connection", {{"error", failed.error()}});
        endPair(copy.label, copy.channel, copy.target);
      }
    }
  }
}

}  // namespace tarvo::kinds::tunnel
