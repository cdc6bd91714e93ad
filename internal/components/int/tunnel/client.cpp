/*
 * Carries local TCP connections to a remote host over WebRTC data channels, in a chain of runs. A
 * timer set by Start launches a run on a task. The run prepares a peer, opens the listener, trades
 * session descriptions through a service call and accepts connections until its context is
 * cancelled, after which the timer is armed for the next run. Bytes leave through a copy task per
 * open channel and come back through the channel's message handler and the shared writer. mu_
 * guards the client's state and current peer, countLock_ the links and the connection count, and
 * no method takes one while holding the other.
 */
#include "internal/components/int/tunnel/client.h"

#include <fmt/core.h>

#include <thread>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/channel.h"
#include "corelib/randomid/time_ordered.h"
#include "internal/components/int/tunnel/common.h"

namespace tarvo::kinds::tunnel {

namespace {

using namespace std::chrono_literals;

// Size of a connection's read buffer, and so the largest message a copy sends on a channel.
constexpr std::size_t kBuffer = 32768;
constexpr auto kBackoffMin = 5s;
constexpr auto kBackoffMax = 60s;
// The flow control of the landed channel copy: above 512 KiB queued, wait
// until at most 128 KiB are.
constexpr std::uint64_t kMaxBuffered = 512 * 1024;
constexpr std::uint64_t kLowBuffered = 128 * 1024;
// How long a copy waits between two looks at a channel's queue.
constexpr std::chrono::milliseconds kPoll{10};

// The endpoint with its field names and values, for people.
std::string Describe(const types::TarvoURI& uri) {
  // The doubled braces are fmt's escapes and print as single ones.
  return fmt::format(
      "types.TarvoURI{{Scheme:\"{}\", Authority:\"{}\", Path:types.TarvoURIPath{{Project:\"{}\", Callsign:\"{}\", "
      "Subsystem:\"{}\", Component:\"{}\", Topic:\"{}\"}}}}",
      uri.Scheme, uri.Authority, uri.Path.Project, uri.Path.Callsign, uri.Path.Subsystem, uri.Path.Component,
      uri.Path.Topic);
}

}  // namespace

// Checks the address alone; a bad port or bind address shows up later, when a run tries to listen.
Status ClientConfig::Verify() const { return VerifyAddress(Address); }

// The constructor is private, so std::make_shared cannot be used. The client has to be owned by a
// shared_ptr, because its callbacks are built on weak_from_this.
Result<std::shared_ptr<Client>> Client::New(const logging::Logger& log, ClientConfig config) {
  if (auto verified = config.Verify(); !verified) {
    return Fail(verified.error());
  }
  return std::shared_ptr<Client>(new Client(log, std::move(config)));
}

// The writer gets its task through spawn, which refuses before Start and after Stop. Its callback
// keeps a plain this, which works because the writer is a member of the client.
Client::Client(const logging::Logger& log, ClientConfig config)
    : log_(log),
      config_(std::move(config)),
      created_(time::Now()),
      stats_(std::make_shared<NoopStatsGatherer>()),
      writer_(log_, [this](std::function<void(const Context&)> fn) { return spawn("tunnel-write", std::move(fn)); }),
      retry_(kBackoffMin, kBackoffMax) {}

Client::~Client() { Stop(); }

// Fills in the task group and clears stopped_ before the timer is set: launch goes through spawn,
// which would refuse the first run otherwise.
void Client::Start(const Context& ctx, std::shared_ptr<types::Caller> caller,
                   std::chrono::steady_clock::duration delay, PeerConfigFunc config) {
  {
    const core::MutexLock lock(mu_);
    caller_ = std::move(caller);
    peerConfig_ = std::move(config);
    tasks_ = std::make_unique<TaskGroup>(ctx, "tunnel-client");
    stopped_ = false;
  }
  // A weak pointer keeps a waiting timer from holding the client alive; if the client is gone when
  // the timer fires, nothing happens.
  std::weak_ptr<Client> weak = weak_from_this();
  retry_.Start(delay, [weak] {
    if (auto self = weak.lock()) {
      self->launch();
    }
  });
}

// Shuts down in a fixed order: refuse new tasks, stop the timer, stop the running tasks, then
// close the peer. A second call finds no task group, and the link's ended flag keeps the count
// from being reduced twice.
void Client::Stop() {
  std::unique_ptr<TaskGroup> tasks;
  {
    const core::MutexLock lock(mu_);
    stopped_ = true;
    // The group is moved out so that it can be stopped without mu_. Running tasks take mu_
    // themselves, for example in establishTunnel, and joining them under the lock would deadlock.
    tasks = std::move(tasks_);
  }
  (void)retry_.Stop();
  if (tasks != nullptr) {
    tasks->stop();
  }
  Current current;
  {
    const core::MutexLock lock(mu_);
    current = current_;
  }
  if (current.peer != nullptr) {
    current.peer->Connection().Close();
    endConnections(*current.link);
  }
}

// The stopped check and the start share one lock, so Stop cannot take the group away between them.
// Call it without holding mu_.
bool Client::spawn(std::string_view name, std::function<void(const Context&)> fn) {
  const core::MutexLock lock(mu_);
  if (stopped_ || tasks_ == nullptr) {
    return false;
  }
  if (auto spawned = tasks_->spawn(name, std::move(fn)); !spawned) {
    log_.error("failed to start a task", {{"error", spawned.error()}});
    return false;
  }
  return true;
}

// The run and the arming of the next one share a task, so the next run cannot begin before this
// one has returned and closed what it opened. If spawn refuses, the chain of runs ends here.
void Client::launch() {
  (void)spawn("tunnel-run", [this](const Context& ctx) {
    if (tarvo::Status ran = run(ctx); !ran) {
      log_.warn("error when running tunnel client", {{"error", ran.error()}});
    }
    afterRun(ctx);
  });
}

void Client::afterRun(const Context& ctx) {
  // Here ctx is the task's own context, not the one a run cancels for itself: it is done when the
  // client is stopping, not when a peer connection merely failed.
  if (ctx.done()) {
    return;
  }
  {
    const core::MutexLock lock(mu_);
    if (stopped_) {
      return;
    }
  }
  std::weak_ptr<Client> weak = weak_from_this();
  (void)retry_.Arm([weak] {
    if (auto self = weak.lock()) {
      self->log_.info("attempting to reconnect to tunnel host");
      self->launch();
    }
  });
}

Status Client::run(const Context& ctx) {
  auto link = std::make_shared<Link>();
  auto made = webRTCSetupPeer(ctx, link);
  if (!made) {
    return Fail(made.error());
  }
  std::shared_ptr<webrtc::Peer> peer = std::move(*made);
  {
    // Published before the tunnel is agreed, since establishTunnel reads it: a connection kept
    // from an earlier run can already ask for a channel on this peer.
    const core::MutexLock lock(mu_);
    current_ = {.peer = peer, .link = link};
  }
  // A child context lets a failed peer end this run alone. ctx stays live, so afterRun still arms
  // a retry.
  auto [runCtx, cancel] = WithCancel(ctx);
  std::shared_ptr<devio::Listener> listener;
  // Holds -1 until the peer fails or closes, then the state's number. It is shared because the
  // handler that writes it may outlive this call.
  auto failed = std::make_shared<std::atomic<int>>(-1);
  // The run's end closes what it opened; connections it accepted stay for
  // the next run's peer connection.
  struct Ending {
    std::function<void()> fn;
    // Runs on every return below. The object is declared after the variables its function refers
    // to, so it is destroyed before them.
    ~Ending() { fn(); }
  } ending{[&] {
    cancel();
    // Still null when listening failed.
    if (listener != nullptr) {
      (void)listener->Close();
    }
    peer->Connection().Close();
    endConnections(*link);
  }};

  const std::string bind = config_.Bind.empty() ? std::string(kDefaultBind) : config_.Bind;
  const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
  // Listening comes before the service call, so a port that is already taken ends the run without
  // asking the host for a tunnel.
  auto listening = devio::ListenTCP(ctx, host + ":" + config_.Port, devio::Family::kAny);
  if (!listening) {
    return Fail(listening.error());
  }
  listener = std::move(*listening);
  // A failed or closed connection ends the run, so that the back-off and a
  // new run follow; the handler only wakes the run.
  std::weak_ptr<devio::Listener> weakListener = listener;
  peer->Connection().OnConnectionStateChange([log = log_, failed, weakListener, cancel](webrtc::PeerConnectionState s) {
    log.debug("peer connection state changed", {{"state", std::string(webrtc::ToString(s))}});
    if (s != webrtc::PeerConnectionState::kFailed && s != webrtc::PeerConnectionState::kClosed) {
      return;
    }
    // The state is stored before the cancel, so the run finds it there once it wakes. Closing the
    // listener is needed too, because Accept is not given the context.
    failed->store(static_cast<int>(s));
    cancel();
    if (auto l = weakListener.lock()) {
      (void)l->Close();
    }
  });

  Request request{.Address = config_.Address, .SDP = {}, .Candidates = {}};
  auto local = peer->Connection().LocalDescription();
  if (!local) {
    return Fail("no local description");
  }
  request.SDP = FromSessionDescription(*local);
  // Gathering finished in webRTCSetupPeer, so the candidates travel together with the offer in one
  // request. One that cannot be parsed is left out and the others are still offered.
  for (const auto& candidate : peer->Candidates()) {
    auto parsed = FromAttribute(candidate.Candidate);
    if (!parsed) {
      log_.warn("skipping a local candidate", {{"error", parsed.error()}});
      continue;
    }
    request.Candidates.push_back(std::move(*parsed));
  }
  auto response = requestTunnel(runCtx, request);
  if (!response) {
    return Fail(response.error());
  }
  if (auto applied = webRTCSetupRemote(*peer, *response); !applied) {
    return applied;
  }
  tarvo::Status served = listenForTunnels(runCtx, *listener);
  // When the handler cancelled the run, listenForTunnels reports an orderly end; the stored state
  // turns that into an error for launch to log. After a plain stop it is still -1 and the result
  // passes through.
  if (const int state = failed->load(); state >= 0) {
    return Fail("peer connection {}", webrtc::ToString(static_cast<webrtc::PeerConnectionState>(state)));
  }
  return served;
}

// Returns a peer whose offer is registered and whose candidates are gathered. The offer is made
// while the gathering task is under way, and the result is awaited afterwards.
Result<std::shared_ptr<webrtc::Peer>> Client::webRTCSetupPeer(const Context& ctx, const std::shared_ptr<Link>& link) {
  auto [setupCtx, cancel] = WithCancel(ctx);
  // Cancels the gathering task's context on every way out, so an early failure does not leave it
  // gathering.
  struct Cancel {
    CancelFunc fn;
    ~Cancel() { fn(); }
  } cancelled{cancel};
  PeerConfigFunc config;
  {
    // The function is copied under the lock and called outside it, so mu_ is not held while
    // foreign code runs.
    const core::MutexLock lock(mu_);
    config = peerConfig_;
  }
  auto made = webrtc::NewPeer(config ? config() : webrtc::Configuration{}, log_);
  if (!made) {
    return Fail(made.error());
  }
  std::shared_ptr<webrtc::Peer> peer = std::move(*made);
  // The caller's clean-up covers a peer only once it has been returned, so failures from here on
  // close it themselves.
  const auto fail = [&](const Error& error) -> Result<std::shared_ptr<webrtc::Peer>> {
    peer->Connection().Close();
    return Fail(error);
  };
  // Made before the offer, because an offer describes a data section only if a channel exists by
  // then. This channel is counted like the others: with three tunnelled connections open, the
  // count is 4.
  auto data = peer->Connection().CreateDataChannel("data", {});
  if (!data) {
    return fail(data.error());
  }
  std::weak_ptr<Client> weak = weak_from_this();
  (*data)->OnOpen([weak, link] {
    if (auto self = weak.lock()) {
      self->incrementConnections(*link);
    }
  });
  (*data)->OnClose([weak, link] {
    if (auto self = weak.lock()) {
      self->decrementConnections(*link);
    }
  });
  // The stack keeps every candidate from the connection's start, so the
  // gathering task sees them all however late it begins; its result is
  // offered without waiting, for a set-up that may have ended.
  auto gathered = std::make_shared<core::Channel<tarvo::Status>>(1);
  if (!spawn("tunnel-gather", [peer, gathered, setupCtx](const Context&) {
        (void)gathered->try_send(peer->GatherCandidates(setupCtx));
      })) {
    return fail(Error("client stopped"));
  }
  std::this_thread::sleep_for(kGatherStart);
  if (auto offered = peer->CreateAndRegisterOffer(); !offered) {
    return fail(offered.error());
  }
  // Waits for the gathering to finish or the context to end; without a result, the context's error
  // is reported.
  auto result = gathered->receive(setupCtx);
  tarvo::Status gathering = result ? std::move(*result) : tarvo::Status(Fail(setupCtx.status().error()));
  if (!gathering) {
    return fail(gathering.error());
  }
  return peer;
}

// Sends the offer as a service call and reads its replies until one decides the outcome. Leaving
// the function cancels the call's context.
Result<Response> Client::requestTunnel(const Context& ctx, const Request& request) {
  const std::string payload = EncodeRequest(request);
  auto [callCtx, cancel] = WithCancel(ctx);
  struct Cancel {
    CancelFunc fn;
    ~Cancel() { fn(); }
  } cancelled{cancel};
  auto registry = dependency::FromContext(ctx);
  auto builder = registry != nullptr ? dependency::GetFromRegistry<types::TarvoURIBuilder>(*registry) : nullptr;
  if (builder == nullptr) {
    return Fail("unable to access item in dependency registry");
  }
  auto endpoint = builder->FromLocal("tunnel/start");
  if (!endpoint) {
    return Fail(endpoint.error());
  }
  // The address is built for the local robot and then pointed at the host by replacing project and
  // callsign; the rest stays as built.
  endpoint->Path.Project = config_.Project;
  endpoint->Path.Callsign = config_.Callsign;
  std::shared_ptr<types::Caller> caller;
  {
    const core::MutexLock lock(mu_);
    caller = caller_;
  }
  if (caller == nullptr) {
    return Fail(Error("no service caller"), "failed to call {}", Describe(*endpoint));
  }
  auto call = std::make_shared<types::DefaultCallableRequest>(std::make_shared<types::TarvoURI>(*endpoint), payload,
                                                              randomid::NewTimeOrderedID(), std::map<std::string, std::string>{},
                                                              time::Now());
  auto responses = caller->Call(callCtx, call);
  if (!responses) {
    return Fail(responses.error(), "failed to call {}", Describe(*endpoint));
  }
  // The answer may come with a progress message or with the final success, and the latest
  // non-empty payload wins. Progress carrying an answer, followed by an empty success, returns the
  // answer from the progress message.
  std::optional<Response> decoded;
  const auto decode = [&](const std::string& text) -> tarvo::Status {
    auto r = DecodeResponse(text);
    if (!r) {
      return Fail(r.error(), "failed to unmarshal {}", text);
    }
    decoded = std::move(*r);
    return Ok();
  };
  while (true) {
    auto next = (*responses)->receive(callCtx);
    if (!next) {
      // Separates a cancelled call, whose error carries the cause, from a reply stream that ended
      // without a final status.
      if (callCtx.done()) {
        return Fail(Error("failed to establish tunnel", ctx.done() ? ctx.status().error() : Error("call ended")));
      }
      return Fail("failed to establish tunnel");
    }
    switch (next->Status) {
      case types::CallableStatusProgress:
        if (!next->Payload.empty()) {
          if (auto s = decode(next->Payload); !s) {
            return Fail(s.error());
          }
        }
        break;
      case types::CallableStatusSuccess:
        if (!next->Payload.empty()) {
          if (auto s = decode(next->Payload); !s) {
            return Fail(s.error());
          }
        }
        if (!decoded) {
          return Fail("failed to establish tunnel: empty tunnel response");
        }
        return std::move(*decoded);
      case types::CallableStatusFailed:
        return Fail("failed to establish tunnel");
      default:
        break;
    }
  }
}

// The remote description has to be set first, since WebRTC refuses candidates without one. Unlike
// a bad local candidate, a remote one that is refused fails the whole run.
Status Client::webRTCSetupRemote(webrtc::Peer& peer, const Response& response) {
  auto answer = ToSessionDescription(response.SDP);
  if (!answer) {
    return Fail(answer.error());
  }
  if (auto set = peer.Connection().SetRemoteDescription(*answer); !set) {
    return set;
  }
  for (const auto& candidate : response.Candidates) {
    if (auto added = peer.Connection().AddICECandidate(ToAttribute(candidate), 0); !added) {
      return added;
    }
  }
  return Ok();
}

Status Client::listenForTunnels(const Context& ctx, devio::Listener& listener) {
  {
    const core::MutexLock lock(mu_);
    // With port "0" the system picks one, so the real port is read back from the listener.
    // Searching from the last colon also suits IPv6: "[::]:49152" gives "49152".
    if (config_.Port == "0") {
      const std::string& address = listener.Address();
      port_ = address.substr(address.rfind(':') + 1);
    } else {
      port_ = config_.Port;
    }
  }
  while (true) {
    auto accepted = listener.Accept();
    // Looked at before the accept result, so a listener closed to end the run counts as an orderly
    // exit and not as an accept error.
    if (ctx.done()) {
      log_.info("exiting tunnel listener");
      return Ok();
    }
    log_.info("new connection");
    if (!accepted) {
      return Fail(accepted.error());
    }
    // The result of establishTunnel is ignored below: it closes the stream itself when no channel
    // can be made, and the loop goes on with the next connection.
    auto conn = std::make_shared<Conn>();
    conn->stream = std::move(accepted->stream);
    // A failed write ends the connection; its copy then closes the channel.
    conn->outbox = writer_.Open(conn->stream, [log = log_, weak = std::weak_ptr<devio::Stream>(conn->stream),
                                               label = accepted->peer](const Error& error) {
      log.debug("closing connection", {{"label", label}, {"error", error}});
      if (auto stream = weak.lock()) {
        (void)stream->Close();
      }
    });
    conn->label = accepted->peer;
    conn->buffer.assign(kBuffer, '\0');
    (void)establishTunnel(conn);
  }
}

// Serves both a newly accepted connection and one resuming after its channel closed. It uses the
// current peer, which may belong to a later run than the connection's last channel.
Status Client::establishTunnel(const std::shared_ptr<Conn>& conn) {
  Current current;
  {
    const core::MutexLock lock(mu_);
    // Peer and link are copied together, so the channel is entered in the link that belongs to its
    // own peer.
    current = current_;
  }
  Result<std::shared_ptr<webrtc::DataChannel>> channel =
      current.peer != nullptr ? current.peer->Connection().CreateDataChannel(conn->label, {})
                              : Result<std::shared_ptr<webrtc::DataChannel>>(Fail("no peer connection"));
  if (!channel) {
    (void)conn->stream->Close();
    return Fail(channel.error());
  }
  setupChannel(*channel, conn, current.link);
  return Ok();
}

void Client::setupChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const std::shared_ptr<Conn>& conn,
                          const std::shared_ptr<Link>& link) {
  {
    const core::MutexLock lock(countLock_);
    // An ended link takes no more channels, because endConnections has already released what it
    // held and will not do so again.
    if (!link->ended) {
      link->channels[channel.get()] = channel;
    }
  }
  std::weak_ptr<Client> weak = weak_from_this();
  // The channel holds these handlers, so a strong pointer to itself would form a cycle and keep it
  // alive. conn and link are held strongly and last as long as the handlers.
  std::weak_ptr<webrtc::DataChannel> weakChannel = channel;
  channel->OnOpen([weak, weakChannel, conn, link] {
    auto self = weak.lock();
    auto ch = weakChannel.lock();
    if (self == nullptr || ch == nullptr) {
      return;
    }
    self->log_.debug("data channel opened", {{"label", conn->label}});
    self->incrementConnections(*link);
    self->Stats()->RegisterDataChannel(*ch);
    // The task gets a plain pointer, as Stop joins it. With a shared one it could drop the last
    // reference, and the destructor would then wait for the task it runs on.
    Client* client = self.get();
    if (!self->spawn("tunnel-copy", [client, ch, conn](const Context& ctx) {
          // The end of the local stream also arrives as a failed status and closes both sides. A
          // copy that handed over to a new channel returns success, so the stream stays open for
          // its successor.
          if (tarvo::Status copied = client->readerToWebRTC(ctx, conn, *ch); !copied) {
            (void)conn->stream->Close();
            ch->Close();
          }
        })) {
      (void)conn->stream->Close();
      ch->Close();
    }
  });
  // Bytes the connection cannot take now wait for the writer, up to its
  // bound: past it they are lost, so the connection ends with the channel.
  channel->OnMessage([weak, weakChannel, conn](const webrtc::DataChannelMessage& message) {
    auto self = weak.lock();
    if (self == nullptr) {
      return;
    }
    if (auto queued = self->writer_.Queue(conn->outbox, message.Data); !queued) {
      // Several messages may arrive after the first refusal; the exchange lets just one of them
      // log it.
      if (!conn->closed.exchange(true)) {
        self->log_.error("connection closed", {{"label", conn->label}, {"error", queued.error()}});
      }
      (void)conn->stream->Close();
      if (auto ch = weakChannel.lock()) {
        ch->Close();
      }
    }
  });
  // The stream is left open on purpose: a copy still reading it finds the channel closed at its
  // next send and asks for a new one.
  channel->OnClose([weak, weakChannel, conn, link] {
    auto self = weak.lock();
    if (self == nullptr) {
      return;
    }
    self->log_.debug("data channel closed", {{"label", conn->label}});
    self->decrementConnections(*link);
    std::shared_ptr<webrtc::DataChannel> ch = weakChannel.lock();
    if (ch != nullptr) {
      self->Stats()->UnregisterDataChannel(*ch);
      // ch is declared before the lock and still holds the channel, so the erase cannot destroy it
      // while countLock_ is held.
      const core::MutexLock lock(self->countLock_);
      link->channels.erase(ch.get());
    }
  });
}

// Moves bytes from the connection to the channel until reading or sending fails, the context ends
// during a wait, or the work passes to a new channel. The copy lock gives one task at a time the
// buffer and its pending count.
Status Client::readerToWebRTC(const Context& ctx, const std::shared_ptr<Conn>& shared, webrtc::DataChannel& channel) {
  Conn& conn = *shared;
  // A copy that resumed on a new channel starts once the one before has
  // handed over.
  const core::MutexLock copying(conn.copy);
  while (true) {
    tarvo::Status read = Ok();
    // A count other than zero means an earlier copy left bytes unsent; they go out before anything
    // new is read.
    if (conn.pending == 0) {
      auto n = conn.stream->Read(std::span<char>(conn.buffer.data(), conn.buffer.size()));
      if (n) {
        conn.pending = *n;
      } else {
        read = n.error().is(devio::ErrEndOfStream) ? tarvo::Status(Fail(webrtc::ErrEndOfStream)) : tarvo::Status(Fail(n.error()));
      }
    }
    if (conn.pending > 0) {
      // The stack queues without limit: a fast local writer would fill memory.
      if (channel.BufferedAmount() + conn.pending > kMaxBuffered) {
        // After a full read of 32768 bytes the wait starts if more than 491520 are queued, and it
        // ends at 131072 or fewer. The state check stops the wait when the channel closes, leaving
        // Send to report it.
        while (channel.BufferedAmount() > kLowBuffered && channel.ReadyState() == webrtc::DataChannelState::kOpen) {
          if (!ctx.wait_for(kPoll)) {
            return Fail(ctx.status().error());
          }
        }
      }
      if (auto sent = channel.Send(std::string_view(conn.buffer.data(), conn.pending)); !sent) {
        // pending is left as it is: if 1000 bytes were read and the send found the channel closed,
        // the next copy skips its read and sends those 1000 first.
        if (sent.error().is(webrtc::ErrClosedPipe)) {
          // Resuming: a new channel of the same label sends the bytes kept.
          return establishTunnel(shared);
        }
        return sent;
      }
      conn.pending = 0;
    }
    if (!read) {
      return read;
    }
  }
}

// Adds to the link's share and the total together, so the total stays the sum over links that have
// not ended. Callbacks arriving after the end change nothing.
void Client::incrementConnections(Link& link) {
  const core::MutexLock lock(countLock_);
  if (!link.ended) {
    ++link.open;
    ++connections_;
  }
}

void Client::decrementConnections(Link& link) {
  const core::MutexLock lock(countLock_);
  // A channel can close without ever having opened; the check on open keeps these unsigned counts
  // from wrapping below zero.
  if (!link.ended && link.open > 0) {
    --link.open;
    --connections_;
  }
}

void Client::endConnections(Link& link) {
  // Declared before the lock, so the channels swapped into it are released after countLock_ is
  // free again.
  std::map<const webrtc::DataChannel*, std::shared_ptr<webrtc::DataChannel>> channels;
  const core::MutexLock lock(countLock_);
  if (!link.ended) {
    // Takes off the link's whole share at once: with a total of 5 and 3 open here, 2 remain.
    connections_ -= link.open;
    link.open = 0;
    link.ended = true;
  }
  channels.swap(link.channels);
}

std::size_t Client::getConnections() {
  const core::MutexLock lock(countLock_);
  return connections_;
}

// The port is set when a run begins to accept and is kept between runs.
std::string Client::Address() {
  const core::MutexLock lock(mu_);
  return port_.empty() ? "not connected" : "localhost:" + port_;
}

// The address and the count are read under separate locks, so they may be from slightly different
// moments.
ClientStatus Client::Status() {
  return {.Client = Address(),
          .Host = fmt::format("{}.{}({})", config_.Callsign, config_.Project, config_.Address),
          .Connections = getConnections(),
          .Created = FormatCreated(created_)};
}

std::shared_ptr<networker::WebRTCGatherer> Client::Stats() {
  const core::MutexLock lock(mu_);
  return stats_;
}

// Must not be given null, as the channel handlers call through the result of Stats without
// checking it.
void Client::SetStats(std::shared_ptr<networker::WebRTCGatherer> stats) {
  const core::MutexLock lock(mu_);
  stats_ = std::move(stats);
}

}  // namespace tarvo::kinds::tunnel
