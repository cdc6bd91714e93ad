/*
 * Runs a node as a set of tasks around one loop. NewNode checks the configuration, makes the
 * endpoints and their channels, then spawns the tasks. Requests and channel changes reach the loop
 * through eventsIn_; it passes writes to a channel's writeChan_, whose writer task feeds the
 * parser. Frames travel the other way, from the parser through the reader task to eventsOut_. Once
 * the loop runs, channels_ belongs to it alone, so other tasks post events instead of touching the
 * map. Tasks end when their queues or streams close, not by cancellation.
 */
#include "mavwire/node/node.h"

#include <cstdint>
#include <span>
#include <utility>

#include "corelib/core/random.h"

namespace tarvo::mavwire {

namespace {
// Why a stream that keeps giving nothing ends its channel.
const ErrorKind kEmptyReads("too many empty reads");
}  // namespace

// The count is local, so one read that yields bytes or an error returns at once and the next call
// starts again from zero.
Result<std::size_t> Channel::StreamReader::Read(std::span<std::uint8_t> buffer) {
  for (int empty = 0; empty < node::kMaxEmptyReads; ++empty) {
    auto n = s_->Read(buffer);
    if (!n || *n > 0) {
      return n;
    }
  }
  return Fail(kEmptyReads);
}

// Repeats partial writes: with 10 bytes and a stream that takes 4, the second round offers the
// other 6. Empty input succeeds without touching the stream.
Status Channel::StreamWriter::Write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = s_->Write(bytes);
    if (!n) {
      return std::unexpected(std::move(n.error()));
    }
    // Without this exit a stream that takes nothing would keep the loop spinning on the same
    // bytes.
    if (*n == 0) {
      return Fail("short write");
    }
    // The clamp keeps subspan within its range even if the stream reports more bytes than it was
    // offered.
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return Ok();
}

// Relies on the declaration order of the members: owned_ is set before rwc_ looks at it, and rwc_
// before reader_ and writer_ copy it. A non-null owned stream wins over rwc.
Channel::Channel(const transport::Endpoint& endpoint, std::string label, transport::ByteStream* rwc,
                 std::unique_ptr<transport::ByteStream> owned)
    : endpoint_(endpoint), label_(std::move(label)), owned_(std::move(owned)),
      rwc_(owned_ ? owned_.get() : rwc), reader_(rwc_), writer_(rwc_) {}

// May be called more than once and from different tasks; the exchange lets one caller through to
// Close.
void Channel::closeStream() {
  if (!streamClosed_.exchange(true) && rwc_ != nullptr) {
    (void)rwc_->Close();
  }
}

namespace node {

Node::Node(Token, NodeConf conf) : conf_(std::move(conf)), drains_(Context::Background(), "mavlink-node"),
                                   pool_(Context::Background(), "mavlink-node") {}

Node::~Node() { Close(); }

Result<std::unique_ptr<Node>> NewNode(NodeConf conf) {
  if (conf.Endpoints.empty()) {
    return Fail("at least one endpoint must be provided");
  }
  if (conf.HeartbeatPeriod.count() == 0) {
    conf.HeartbeatPeriod = kDefaultHeartbeatPeriod;
  }
  if (conf.HeartbeatSystemType == 0) {
    conf.HeartbeatSystemType = kDefaultHeartbeatSystemType;
  }
  if (conf.StreamRequestFrequency == 0) {
    conf.StreamRequestFrequency = kDefaultStreamRequestFrequency;
  }
  // Runs before any endpoint's init, so refused header settings leave nothing to undo.
  if (auto checked = CheckOutgoingFrames(conf.OutVersion, conf.OutSystemId, conf.OutComponentId, conf.OutKey);
      !checked) {
    return Fail(std::move(checked.error()));
  }

  auto n = std::make_unique<Node>(Node::Token{}, std::move(conf));
  // What was made before a failure is closed again, in order.
  const auto unwind = [&n] {
    for (auto& ch : n->initial_) {
      ch->closeStream();
    }
    for (auto* a : n->channelAccepters_) {
      (void)a->Close();
    }
    // Channels go before endpoints_, because they hold a reference to their endpoint and may use
    // it as their stream.
    n->initial_.clear();
    n->channelAccepters_.clear();
    n->endpoints_.clear();
  };
  for (const auto& ec : n->conf_.Endpoints) {
    auto e = ec->init();
    if (!e) {
      unwind();
      return std::unexpected(std::move(e.error()));
    }
    transport::Endpoint* endpoint = e->get();
    n->endpoints_.push_back(std::move(*e));
    if (auto* single = dynamic_cast<transport::endpointChannelSingle*>(endpoint)) {
      // A custom endpoint without a stream gives its channel none.
      const auto* custom = dynamic_cast<const transport::EndpointCustom*>(&single->Conf());
      transport::ByteStream* rwc = custom != nullptr && !custom->ReadWriteCloser ? nullptr : single;
      auto ch = n->newChannel(*single, single->Label(), rwc, nullptr);
      // The failed channel never reached initial_, so unwind would miss this endpoint's stream; it
      // is closed by hand first.
      if (!ch) {
        (void)single->Close();
        unwind();
        return std::unexpected(std::move(ch.error()));
      }
      n->initial_.push_back(std::move(*ch));
    } else if (auto* accepter = dynamic_cast<transport::endpointChannelAccepter*>(endpoint)) {
      // A peer is worth a channel, and its threads, once it sent a frame
      // that its channel would read.
      accepter->AdmitOnly([d = n->conf_.D, key = n->conf_.InKey](std::span<const std::uint8_t> bytes) {
        return HoldsFrame(bytes, d, key);
      });
      n->channelAccepters_.push_back(accepter);
    }
  }

  // The heartbeat built here is thrown away; it only shows whether one can be built.
  // writeHeartbeat makes a new one each time.
  if (n->conf_.HeartbeatDisable || !newHeartbeat(n->conf_)) {
    // No heartbeat: disabled, or no standard HEARTBEAT in the dialect.
  } else {
    Node* self = n.get();
    n->nodeHeartbeat_ = std::make_unique<Ticker>(
        n->conf_.HeartbeatPeriod,
        [self] { self->heartbeatTick(); },
        Ticker::Phase::kOwn);
  }
  n->nodeStreamRequest_ = nodeStreamRequest::New(*n);
  if (n->nodeStreamRequest_) {
    n->nodeStreamRequest_->run();
  }

  // Tasks: every channel, every accepter and the loop.
  Node* self = n.get();
  // Filling channels_ from this thread is sound because the loop task is not spawned yet. A reader
  // that ends early waits in put until the loop takes its notice.
  for (auto& ch : n->initial_) {
    self->channels_.emplace(ch.get(), ch);
    self->startChannel(ch);
  }
  n->initial_.clear();
  for (auto* a : n->channelAccepters_) {
    (void)self->pool_.spawn("mavlink-accept", [self, a](const Context&) { self->accept(*a); });
  }
  (void)self->pool_.spawn("mavlink-loop", [self](const Context&) { self->loop(); });
  self->running_ = true;
  return n;
}

// Called by NewNode and by accepter tasks, so it reads conf_ but stays away from channels_; the
// caller hands the result on.
Result<std::shared_ptr<mavwire::Channel>> Node::newChannel(const transport::Endpoint& endpoint, std::string label,
                                                           transport::ByteStream* rwc,
                                                           std::unique_ptr<transport::ByteStream> owned) {
  std::shared_ptr<mavwire::Channel> ch(new mavwire::Channel(endpoint, std::move(label), rwc, std::move(owned)));
  ParserConf pc;
  // A custom endpoint without a stream gives the parser no reader.
  pc.Reader = ch->rwc_ != nullptr ? &ch->reader_ : nullptr;
  pc.Writer = ch->rwc_ != nullptr ? &ch->writer_ : nullptr;
  pc.D = conf_.D;
  pc.InKey = conf_.InKey;
  pc.OutVersion = conf_.OutVersion;
  pc.OutSystemId = conf_.OutSystemId;
  pc.OutComponentId = conf_.OutComponentId;
  pc.OutKey = conf_.OutKey;
  // Keeps the low eight bits of the draw, so 0x1234 would give 0x34, and two channels can end up
  // with the same id.
  pc.OutSignatureLinkId = static_cast<std::uint8_t>(core::Random64());
  auto parser = NewParser(std::move(pc));
  if (!parser) {
    return std::unexpected(std::move(parser.error()));
  }
  ch->parser_ = std::move(*parser);
  return ch;
}

// Both tasks hold a share of the channel, so it outlives its removal from channels_ until they
// finish.
void Node::startChannel(const std::shared_ptr<mavwire::Channel>& ch) {
  (void)pool_.spawn("mavlink-read", [this, ch](const Context&) { readChannel(ch); });
  (void)pool_.spawn("mavlink-write", [this, ch](const Context&) { writeChannel(ch); });
}

void Node::readChannel(const std::shared_ptr<mavwire::Channel>& ch) {
  // A frame keeps its channel alive: an aliasing pointer into a record of
  // both.
  struct Held {
    std::unique_ptr<Frame> frame;
    std::shared_ptr<mavwire::Channel> ch;
  };
  emit(EventChannelOpen{ch.get(), ch});
  bool valid_seen = false;
  while (true) {
    auto frame = ch->parser_->Read();
    if (!frame) {
      // A parse error concerns some bytes and reading goes on; any other error ends the channel.
      if (frame.error().is(ParserError)) {
        emit(EventParseError{std::move(frame.error()), ch.get(), ch});
        continue;
      }
      break;
    }
    if (!valid_seen && ch->rwc_ != nullptr) {
      valid_seen = true;
      ch->rwc_->NoteValidFrame();
    }
    auto held = std::make_shared<Held>(Held{std::move(*frame), ch});
    // The raw pointer is taken before held is moved away in the next statement; the record itself
    // does not move.
    const Frame* f = held->frame.get();
    EventFrame ev{std::shared_ptr<const Frame>(std::move(held), f), ch.get()};
    if (nodeStreamRequest_) {
      nodeStreamRequest_->onEventFrame(ev, ch);
    }
    emit(std::move(ev));
  }
  // Requests are remembered by channel address. This task still holds the channel here, so no new
  // channel can have that address before the old entries are gone.
  if (nodeStreamRequest_) {
    nodeStreamRequest_->forget(ch.get());
  }
  // The loop takes this notice before the user hears of the close, so a write made in answer to
  // EventChannelClose no longer counts this channel.
  put(inChannelClosed{ch.get()});
  emit(EventChannelClose{ch.get(), ch});
}

// Runs until closeChannel closes the queue. Failed writes are ignored and do not end the channel;
// the last send tells closeChannel that the parser is no longer in use here.
void Node::writeChannel(const std::shared_ptr<mavwire::Channel>& ch) {
  while (auto what = ch->writeChan_.receive()) {
    if (auto* m = std::get_if<std::shared_ptr<Message>>(&*what)) {
      (void)ch->parser_->WriteMessage(*m);
    } else {
      (void)ch->parser_->WriteFrame(*std::get<std::shared_ptr<const Frame>>(*what));
    }
  }
  (void)ch->allWritten_.send(Unit{});
}

void Node::accept(transport::endpointChannelAccepter& accepter) {
  while (true) {
    auto s = accepter.Accept();
    if (!s) {
      return;  // errorTerminated: closed or failed
    }
    auto ch = newChannel(accepter, std::move(s->label), nullptr, std::move(s->stream));
    if (ch) {
      put(inChannelNew{std::move(*ch)});
    }
  }
}

// The order lets a write already in progress finish before its stream closes. Call it once per
// channel: the writer reports on allWritten_ a single time, and a second call would wait for a
// report that never comes.
void Node::closeChannel(mavwire::Channel& ch) {
  ch.writeChan_.close();
  (void)ch.allWritten_.receive();
  ch.closeStream();
}

void Node::loop() {
  const auto write = [](mavwire::Channel& ch, const What& what) { return ch.writeChan_.send(what); };
  while (true) {
    // The mark is cleared before writing, so a tick that arrives during the write is kept for the
    // next round.
    if (heartbeatDue_.exchange(false)) {
      writeHeartbeat();
    }
    // inHeartbeat has no branch below; its whole effect is to end this wait so that the mark is
    // looked at again.
    auto ev = eventsIn_.receive();
    if (!ev || std::holds_alternative<inClose>(*ev)) {
      break;
    }
    if (auto* e = std::get_if<inChannelNew>(&*ev)) {
      channels_.emplace(e->ch.get(), e->ch);
      startChannel(e->ch);
    } else if (auto* e = std::get_if<inChannelClosed>(&*ev)) {
      auto it = channels_.find(e->ch);
      if (it != channels_.end()) {
        // Moved out first, since erasing the entry could otherwise drop the last share while
        // closeChannel still needs the channel.
        std::shared_ptr<mavwire::Channel> ch = std::move(it->second);
        channels_.erase(it);
        closeChannel(*ch);
      }
    } else if (auto* e = std::get_if<inWriteTo>(&*ev)) {
      auto it = channels_.find(e->ch);
      if (it != channels_.end()) {
        write(*it->second, e->what);
      }
    } else if (auto* e = std::get_if<inWriteAll>(&*ev)) {
      std::size_t taken = 0;
      for (auto& [_, ch] : channels_) {
        taken += write(*ch, e->what) ? 1 : 0;
      }
      if (e->taken) {
        (void)e->taken->send(taken);
      }
    } else if (auto* e = std::get_if<inWriteExcept>(&*ev)) {
      for (auto& [p, ch] : channels_) {
        if (p != e->except) {
          write(*ch, e->what);
        }
      }
    }
  }

  // Channel and accepter tasks that end from now on must not wait on the
  // loop: what they hand in is dropped (a channel accepted meanwhile is
  // closed unstarted).
  (void)drains_.spawn("mavlink-drain", [this](const Context&) {
    while (auto ev = eventsIn_.receive()) {
      if (auto* e = std::get_if<inChannelNew>(&*ev)) {
        e->ch->closeStream();
      } else if (auto* w = std::get_if<inWriteAll>(&*ev); w != nullptr && w->taken) {
        (void)w->taken->send(0);  // no channel takes it any more
      }
    }
  });
  nodeHeartbeat_.reset();
  // Stopped after the ticker, whose callback is what arms this retry.
  heartbeatRetry_.stop();
  if (nodeStreamRequest_) {
    nodeStreamRequest_->stop();
  }
  for (auto* a : channelAccepters_) {
    (void)a->Close();
  }
  // Closing the streams also frees readers blocked on them; their closing notices go to the drain,
  // as the loop no longer receives.
  for (auto& [_, ch] : channels_) {
    closeChannel(*ch);
  }
  channels_.clear();
}

void Node::heartbeatTick() {
  // Set before the wake-up is tried; the other way round, the loop could wake, find no mark and go
  // back to waiting.
  heartbeatDue_.store(true);
  if (!eventsIn_.try_send(inHeartbeat{}) && heartbeatDue_.load()) {
    heartbeatRetry_.reset(std::chrono::milliseconds(10), [this] {
      if (heartbeatDue_.load()) {
        (void)eventsIn_.try_send(inHeartbeat{});
      }
    });
  }
}

void Node::writeHeartbeat() {
  auto hb = newHeartbeat(conf_);
  if (!hb) {
    return;
  }
  // The channels share one message object per heartbeat; copying the variant copies the pointer.
  const What what = hb;
  for (auto& [_, ch] : channels_) {
    (void)ch->writeChan_.send(what);
  }
}

// The order matters. The first drain frees readers stuck in emit, inClose then ends the loop, and
// the pool is waited for while both queues are still open. Closing the queues afterwards ends the
// drains.
void Node::Close() {
  // A node that NewNode gave up on runs no task.
  if (closed_.exchange(true) || !running_) {
    return;
  }
  (void)drains_.spawn("mavlink-drain", [this](const Context&) {
    while (eventsOut_.receive()) {
    }
  });
  put(inClose{});
  pool_.wait();
  eventsIn_.close();
  eventsOut_.close();
  drains_.wait();
}

void Node::WriteMessageTo(mavwire::Channel* ch, std::shared_ptr<Message> message) {
  put(inWriteTo{ch, What(std::move(message))});
}
std::size_t Node::WriteMessageAll(std::shared_ptr<Message> message) {
  auto taken = std::make_shared<core::Channel<std::size_t>>(1);
  // If the loop stops before taking the request, the drain takes it and answers 0, so the receive
  // below does not hang.
  if (!eventsIn_.send(inWriteAll{What(std::move(message)), taken})) {
    return 0;  // closed
  }
  return taken->receive().value_or(0);
}
void Node::WriteMessageExcept(mavwire::Channel* except, std::shared_ptr<Message> message) {
  put(inWriteExcept{except, What(std::move(message))});
}
void Node::WriteFrameTo(mavwire::Channel* ch, std::shared_ptr<const Frame> frame) {
  put(inWriteTo{ch, What(std::move(frame))});
}
void Node::WriteFrameAll(std::shared_ptr<const Frame> frame) { put(inWriteAll{What(std::move(frame)), nullptr}); }
void Node::WriteFrameExcept(mavwire::Channel* except, std::shared_ptr<const Frame> frame) {
  put(inWriteExcept{except, What(std::move(frame))});
}

}  // namespace node
}  // namespace tarvo::mavwire
