/*
 * Serves one published topic to its TCPROS subscribers from the node's loop. A message is
 * serialized by the publishing caller, passes through msgChan_ and is fanned out by drain to a
 * queue per session, which flush writes as far as the socket takes it. A session begins in
 * onAccept, exchanges headers in readHeader and checkHeader, then sends frames until end removes
 * it. Sessions are handled only on the loop, so other threads reach them through channels and
 * posted steps. Watches and timers name a session by id, because end may have destroyed it before
 * they run.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <future>

#include <fmt/core.h>

#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/node.h"
#include "roswire/ros/publisher_internal.h"

namespace tarvo::ros {
namespace {

using Clock = TCPRosLoop::Clock;

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be negative and would index before kDigits. As unsigned, the byte 0x9f
    // gives 9 and 15, hence "9f".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<Frame> SerializeFrame(const Message& msg) {
  auto bytes = std::make_shared<std::string>();
  if (Status s = msg.Serialize(*bytes); !s) {
    return Fail(s.error().wrap("failed to serialize message:"));
  }
  return Frame(std::move(bytes));
}

// A missing key reads as an empty value. The result refers into table or to the static string, so
// it must not outlive table.
const std::string& Lookup(const std::map<std::string, std::string>& table, const std::string& key) {
  static const std::string kEmpty;
  const auto it = table.find(key);
  return it == table.end() ? kEmpty : it->second;
}

// The messages a session's own publisher hands over, drained by the loop.
struct SessionInbox {
  core::Channel<Frame> chan{10};
};

// The handle given to the connect and disconnect callbacks, for publishing to one subscriber. User
// code may keep it after the session has ended: it shares the inbox, but holds the publisher
// weakly so that it does not keep it alive.
class singleSubPub final : public SingleSubscriberPublisher {
 public:
  singleSubPub(std::string topic, std::shared_ptr<SessionInbox> inbox, std::weak_ptr<defaultPublisher> pub,
               std::uint64_t id)
      : topic_(std::move(topic)), inbox_(std::move(inbox)), pub_(std::move(pub)), id_(id) {}

  std::string GetSubscriberName() const override { return subName; }
  std::string GetTopic() const override { return topic_; }
  void Publish(const Message& msg) override {
    Result<Frame> frame = SerializeFrame(msg);
    // Publish returns nothing, so a message that cannot be serialized, or that comes after end has
    // closed the inbox, is dropped silently.
    if (!frame || !inbox_->chan.send(std::move(*frame))) {
      return;
    }
    if (std::shared_ptr<defaultPublisher> pub = pub_.lock()) {
      pub->kickSession(id_);
    }
  }

  // Set on the loop before any callback sees it.
  std::string subName;

 private:
  const std::string topic_;
  const std::shared_ptr<SessionInbox> inbox_;
  const std::weak_ptr<defaultPublisher> pub_;
  const std::uint64_t id_;
};

}  // namespace

struct defaultPublisher::Session {
  std::uint64_t id = 0;
  int fd = -1;
  bool sending = false;  // past the header exchange
  FrameReader header{static_cast<std::uint32_t>(kMaxConnectionHeader) + 1};
  // For both timers 0 means that none is armed.
  TCPRosLoop::TimerId headerTimer = 0;
  TCPRosLoop::TimerId writeTimer = 0;
  std::string callerID;
  std::shared_ptr<SessionInbox> inbox = std::make_shared<SessionInbox>();
  std::shared_ptr<singleSubPub> ssp;
  // Messages that came during the header exchange (as many as the
  // session's queue holds), then the outgoing queue.
  std::deque<Frame> waiting;
  std::deque<Frame> out;
  // The answer header, written before any frame.
  std::string answer;
  std::size_t answerAt = 0;
  // The frame being written: its length word and body, and how much of the
  // two went out.
  Frame current;
  std::array<char, 4> length{};
  std::size_t at = 0;
  // The two limits on a frame in flight: lastProgress moves with each byte count the socket takes
  // and catches a stalled peer, while frameDeadline stays fixed for the frame and catches one that
  // reads too slowly.
  Clock::time_point lastProgress;
  Clock::time_point frameDeadline;
  // Whether the socket's watch includes EPOLLOUT at the moment, so that flush calls Rewatch only
  // on a change.
  bool wantOut = false;
};

Result<std::shared_ptr<defaultPublisher>> defaultPublisher::newDefaultPublisher(
    PublisherEnv env, std::string topic, std::shared_ptr<const MessageType> msgType, SubscriberCallback connect,
    SubscriberCallback disconnect, SessionLimits limits) {
  // The port is taken before the object exists, so hostAndPort can answer before start has run.
  Result<std::pair<int, int>> listener = listenRandomPort(env.listenIP);
  if (!listener) {
    return Fail(listener.error());
  }
  std::shared_ptr<defaultPublisher> pub(new defaultPublisher(std::move(env), std::move(topic), std::move(msgType),
                                                             std::move(connect), std::move(disconnect), limits));
  pub->listener_ = listener->first;
  pub->port_ = listener->second;
  return pub;
}

// msgType must not be null. Its name, MD5 sum and text are read once here, through the member,
// because the parameter has been moved from by then.
defaultPublisher::defaultPublisher(PublisherEnv env, std::string topic, std::shared_ptr<const MessageType> msgType,
                                   SubscriberCallback connect, SubscriberCallback disconnect, SessionLimits limits)
    : env_(std::move(env)),
      topic_(std::move(topic)),
      msgType_(std::move(msgType)),
      typeName_(msgType_->Name()),
      md5_(msgType_->MD5Sum()),
      typeText_(msgType_->Text()),
      connectCallback_(std::move(connect)),
      disconnectCallback_(std::move(disconnect)),
      limits_(limits) {}

defaultPublisher::~defaultPublisher() {
  Shutdown();
  // When the loop refuses a post, the step that closes the listener never runs, and the descriptor
  // is still open here.
  if (listener_ >= 0) {
    ::close(listener_);
  }
}

void defaultPublisher::start() {
  env_.log.debug("defaultPublisher.start", {{"topic", topic_}});
  // The posted step owns a reference, so the publisher outlives it. The watch holds only a bare
  // pointer, which would dangle if closeListener did not take the listener off the loop.
  const bool posted = env_.loop->Post([self = shared_from_this()] {
    self->env_.log.debug("start listening", {{"address", fmt::format("{}:{}", self->env_.listenIP, self->port_)}});
    if (Status s = self->env_.loop->Watch(self->listener_, EPOLLIN, [p = self.get()](std::uint32_t) { p->onAccept(); });
        !s) {
      self->env_.log.debug("listener closed unexpectedly", {{logging::kErrorFieldName, s.error()}});
      self->closeListener();
    }
  });
  if (!posted) {
    env_.log.debug("listener closed unexpectedly", {{logging::kErrorFieldName, "the node's TCPROS loop has ended"}});
  }
}

Result<std::pair<std::string, int>> defaultPublisher::hostAndPort() const {
  if (port_ <= 0) {
    env_.log.error("failed to split host port");
    return Fail("publisher of {} has no port", topic_);
  }
  return std::make_pair(env_.hostname, port_);
}

Status defaultPublisher::TryPublish(const Message& msg) {
  // Serialized before the hand-over, so the caller may change msg as soon as this returns, and the
  // work is done once however many sessions there are.
  Result<Frame> frame = SerializeFrame(msg);
  if (!frame) {
    return Fail(frame.error());
  }
  if (!msgChan_.send(std::move(*frame))) {
    return Ok();  // shut down: dropped
  }
  // One posted drain serves all messages sent before it runs. The flag is cleared before draining:
  // a message sent meanwhile then posts a new drain, whereas clearing it afterwards could leave
  // that message in the channel with nobody coming for it.
  if (!drainPosted_.exchange(true)) {
    if (!env_.loop->Post([self = shared_from_this()] {
          self->drainPosted_.store(false);
          self->drain();
        })) {
      msgChan_.clear();
    }
  }
  return Ok();
}

void defaultPublisher::Publish(const Message& msg) { (void)TryPublish(msg); }

void defaultPublisher::kickSession(std::uint64_t id) {
  (void)env_.loop->Post([self = shared_from_this(), id] {
    // The session may have ended between the post and this step, so it is looked up again.
    const auto it = self->sessions_.find(id);
    if (it != self->sessions_.end()) {
      self->drainSession(*it->second);
    }
  });
}

void defaultPublisher::stop(bool awaitMaster) {
  // Only the first caller does the work; a later one returns at once, even if the first is still
  // under way.
  if (shutDown_.exchange(true)) {
    return;
  }
  const logging::Logger& log = env_.log;
  log.debug("defaultPublisher.start Receive shutdownChan");
  // Waits for a step on the loop; when the loop has ended nothing of the
  // publisher is left on it.
  const auto onLoop = [this](auto step) {
    // On the loop's own thread the step runs directly, since waiting there for a posted step would
    // block the thread that has to run it. Elsewhere the wait also keeps step and done alive while
    // the loop uses them by reference.
    if (env_.loop->OnLoop()) {
      step();
      return;
    }
    std::promise<void> done;
    if (env_.loop->Post([&] {
          step();
          done.set_value();
        })) {
      done.get_future().wait();
    }
  };
  // The listener goes first, so that no new session can appear while the existing ones are being
  // ended.
  onLoop([this] { closeListener(); });
  log.debug("defaultPublisher.start closed listener");
  if (env_.unregistrations != nullptr) {
    env_.unregistrations->Add("unregisterPublisher", topic_, "");
    if (awaitMaster) {
      env_.unregistrations->Await("unregisterPublisher", topic_);
    }
  }
  // Closed before the sessions end: what is still queued is thrown away, and a later TryPublish
  // finds the channel shut and drops its message.
  msgChan_.close_discarding();
  onLoop([this] { quitSessions(); });
  log.debug("defaultPublisher.start exit");
}

void defaultPublisher::closeListener() {
  if (listener_ >= 0) {
    // Taken off the loop before the close, because the system may give the same descriptor number
    // to the next socket. The -1 makes a repeated call, and the destructor, skip it.
    env_.loop->Unwatch(listener_);
    ::close(listener_);
    listener_ = -1;
  }
}

void defaultPublisher::quitSessions() {
  // end erases the entry it is given, so the loop always takes the first one left instead of
  // walking an iterator.
  while (!sessions_.empty()) {
    env_.log.debug("receive quitChan");
    end(sessions_.begin()->first, Error("Normal exit"));
  }
}

void defaultPublisher::onAccept() {
  // Takes every connection that is waiting, until AcceptConnection has none left to give.
  for (;;) {
    const AcceptResult accepted = AcceptConnection(listener_);
    if (accepted.kind == AcceptResult::kNone) {
      return;
    }
    if (accepted.kind == AcceptResult::kOutOfDescriptors) {
      // Out of descriptors for now: listen again a little later instead
      // of spinning on a listener that stays readable.
      env_.log.debug("pub.listner.Accept() failed", {{logging::kErrorFieldName, std::strerror(accepted.err)}});
      RestListener(*env_.loop, listener_, [this] { return listener_ >= 0; });
      return;
    }
    if (accepted.kind == AcceptResult::kFailed) {
      env_.log.debug("pub.listner.Accept() failed");
      env_.log.debug("listener closed unexpectedly", {{logging::kErrorFieldName, std::strerror(accepted.err)}});
      closeListener();
      return;
    }
    const int fd = accepted.fd;
    env_.log.debug("connected", {{"address", accepted.peer}});
    auto s = std::make_unique<Session>();
    s->id = sesssionIDCount_++;
    s->fd = fd;
    const std::uint64_t id = s->id;
    s->ssp = std::make_shared<singleSubPub>(topic_, s->inbox, weak_from_this(), id);
    if (Status w = env_.loop->Watch(fd, EPOLLIN, [this, id](std::uint32_t events) { onSession(id, events); }); !w) {
      env_.log.error("", {{logging::kErrorFieldName, w.error()}});
      ::close(fd);
      continue;
    }
    s->headerTimer = env_.loop->After(limits_.header, [this, id] {
      const auto it = sessions_.find(id);
      if (it == sessions_.end()) {
        return;
      }
      // This timer has just fired, so its id is forgotten before end cancels what is still armed.
      it->second->headerTimer = 0;
      const Error late(fmt::format("no connection header exchanged within {} ms", limits_.header.count()));
      env_.log.error("failed to read connection header", {{logging::kErrorFieldName, late}});
      end(id, late);
    });
    env_.log.debug("remoteSubscriberSession.start enter");
    sessions_.emplace(id, std::move(s));
    // Counted from the accept on, before the header has been checked; end takes it off again.
    numSubscribers_.fetch_add(1);
  }
}

void defaultPublisher::onSession(std::uint64_t id, std::uint32_t events) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    return;
  }
  Session& s = *it->second;
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
    if (!s.sending) {
      // readHeader may end the session and destroy s, so nothing here may touch it afterwards.
      readHeader(s);
      return;
    }
    // The subscriber sends nothing after its header: what comes is read
    // and dropped, and its end ends the session.
    std::array<char, 4096> scratch{};
    for (;;) {
      const ssize_t n = ::recv(s.fd, scratch.data(), scratch.size(), 0);
      if (n > 0) {
        continue;
      }
      // No more data for now is the normal way out of the loop. A result of 0, the peer's end of
      // stream, falls through and ends the session, as does any other error.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        break;
      }
      end(id, Error("Normal exit"));
      return;
    }
  }
  if ((events & EPOLLOUT) != 0) {
    flush(s);
  }
}

void defaultPublisher::readHeader(Session& s) {
  Result<std::optional<HeaderFields>> fields = ReadConnectionHeaderFrom(s.fd, s.header);
  if (!fields) {
    env_.log.error("failed to read connection header", {{logging::kErrorFieldName, fields.error()}});
    end(s.id, fields.error());
    return;
  }
  // Until the whole header has arrived the optional is empty, and the next readable event carries
  // on with what s.header has gathered.
  if (*fields) {
    checkHeader(s, **fields);
  }
}

void defaultPublisher::checkHeader(Session& s, const HeaderFields& fields) {
  const logging::Logger& log = env_.log;
  log.debug("TCPROS connection header:");
  std::map<std::string, std::string> table;
  for (const auto& [key, value] : fields) {
    log.debug("", {{"header", key}, {"value", value}});
    // When a key is repeated, the last value counts.
    table.insert_or_assign(key, value);
  }
  const std::string& type = Lookup(table, "type");
  // A subscriber may send "*" to accept any type, and likewise any md5sum below. A missing field
  // reads as empty and is compared like any other value.
  if (type != typeName_ && type != "*") {
    log.error("incompatible message type: does not match for topic",
              {{"topic", topic_}, {"session-type-name", typeName_}, {"header-type", type}});
    end(s.id, Error("Normal exit"));
    return;
  }
  const std::string& md5 = Lookup(table, "md5sum");
  if (md5 != md5_ && md5 != "*") {
    log.error("incompatible message md5: does not match for topic",
              {{"topic", topic_}, {"session-md5", md5_}, {"header-md5", md5}});
    end(s.id, Error("Normal exit"));
    return;
  }
  s.callerID = Lookup(table, "callerid");
  // Set before the connect callback is queued, so that the callback sees the name.
  s.ssp->subName = s.callerID;
  const HeaderFields answer = {{"message_definition", typeText_}, {"callerid", env_.nodeID}, {"latching", "0"},
                               {"md5sum", md5_},          {"topic", topic_},            {"type", typeName_}};
  log.debug("TCPROS response header");
  for (const auto& [key, value] : answer) {
    log.debug("", {{"header", key}, {"value", value}});
  }
  s.answer = EncodeConnectionHeader(answer);
  // flush takes frames from the queue only once this is set. The answer still goes out ahead of
  // them, because flush looks at it first.
  s.sending = true;
  log.debug("start sending messages...");
  for (Frame& f : s.waiting) {
    enqueue(s, std::move(f));
  }
  s.waiting.clear();
  // Queued before flush, which may end the session and queue the disconnect callback: the other
  // order could report the disconnect first. The copies of the callback and ssp do not depend on
  // the session staying alive.
  if (connectCallback_) {
    env_.callbacks->Send([cb = connectCallback_, ssp = s.ssp] { cb(ssp); });
  }
  flush(s);
}

void defaultPublisher::drain() {
  while (std::optional<Frame> frame = msgChan_.try_receive()) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session& s = *it->second;
      ++it;  // flush may end s
      if (!s.sending) {
        // The session's own queue holds 10 while its header is exchanged.
        if (s.waiting.size() < 10) {
          s.waiting.push_back(*frame);
        }
        continue;
      }
      enqueue(s, *frame);
      flush(s);
    }
  }
}

void defaultPublisher::drainSession(Session& s) {
  const std::uint64_t id = s.id;
  while (std::optional<Frame> frame = s.inbox->chan.try_receive()) {
    env_.log.trace("receive msgChan");
    enqueue(s, std::move(*frame));
  }
  if (sessions_.contains(id)) {
    flush(s);
  }
}

void defaultPublisher::enqueue(Session& s, Frame frame) {
  // A slow subscriber loses old messages and does not hold up the others: with frames 1 to 100
  // queued, adding 101 drops 1.
  if (s.out.size() >= 100) {
    s.out.pop_front();
  }
  s.out.push_back(std::move(frame));
}

// Writes until the socket is full or nothing is left, in a fixed order: the rest of the answer,
// the rest of the current frame, then the next queued frame. A write error ends the session and
// destroys s, so a caller must not use s after this returns.
void defaultPublisher::flush(Session& s) {
  const logging::Logger& log = env_.log;
  const std::uint64_t id = s.id;
  for (;;) {
    ssize_t n = 0;
    if (s.answerAt < s.answer.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could kill the process.
      n = ::send(s.fd, s.answer.data() + s.answerAt, s.answer.size() - s.answerAt, MSG_NOSIGNAL);
      if (n > 0) {
        s.answerAt += static_cast<std::size_t>(n);
        // The header limit runs until the whole answer is out, so it also covers a subscriber that
        // sends its header but never reads the reply.
        if (s.answerAt == s.answer.size() && s.headerTimer != 0) {
          env_.loop->Cancel(s.headerTimer);
          s.headerTimer = 0;
        }
        continue;
      }
    } else if (s.current != nullptr) {
      const std::string& body = *s.current;
      iovec parts[2];
      int count = 0;
      // s.at counts the length word and body together. With a 10-byte body and s.at at 6, the word
      // and 2 body bytes are out, so the next write starts at body byte 2 with 8 left; the frame
      // is done at 14.
      if (s.at < 4) {
        parts[count++] = iovec{s.length.data() + s.at, 4 - s.at};
        parts[count++] = iovec{const_cast<char*>(body.data()), body.size()};
      } else {
        parts[count++] = iovec{const_cast<char*>(body.data()) + (s.at - 4), body.size() - (s.at - 4)};
      }
      msghdr m{};
      m.msg_iov = parts;
      m.msg_iovlen = static_cast<std::size_t>(count);
      n = ::sendmsg(s.fd, &m, MSG_NOSIGNAL);
      if (n > 0) {
        s.at += static_cast<std::size_t>(n);
        s.lastProgress = Clock::now();
        if (s.at == 4 + body.size()) {
          if (log.enabled(logging::Severity::kDebug)) {
            log.debug("finished writing", {{"msg", Hex(body)}});
          }
          s.current = nullptr;
        }
        continue;
      }
    } else if (!s.out.empty() && s.sending) {
      s.current = std::move(s.out.front());
      s.out.pop_front();
      const std::string len = EncodeFrameLength(static_cast<std::uint32_t>(s.current->size()));
      std::copy(len.begin(), len.end(), s.length.begin());
      s.at = 0;
      // The stall clock starts with the frame, so time the session spent idle does not count
      // against it.
      s.lastProgress = Clock::now();
      // A large frame gets time in proportion to its size.
      s.frameDeadline = s.lastProgress + limits_.stall +
                        std::chrono::microseconds(s.current->size() * 1'000'000 / limits_.min_bytes_per_second);
      if (log.enabled(logging::Severity::kDebug)) {
        log.debug("writing", {{"msg", Hex(*s.current)}, {"count", s.current->size()}});
      }
      continue;
    } else {
      // Nothing left to write.
      if (s.wantOut) {
        s.wantOut = false;
        env_.loop->Rewatch(s.fd, EPOLLIN);
      }
      if (s.writeTimer != 0) {
        env_.loop->Cancel(s.writeTimer);
        s.writeTimer = 0;
      }
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!s.wantOut) {
        s.wantOut = true;
        env_.loop->Rewatch(s.fd, EPOLLIN | EPOLLOUT);
      }
      // Only a frame needs this timer, since the answer is still under the header timer. A timer
      // already running is left alone and checks the latest progress when it fires.
      if (s.current != nullptr && s.writeTimer == 0) {
        armWriteTimer(s);
      }
      return;
    }
    const Error e(n < 0 ? std::strerror(errno) : "connection wrote nothing");
    log.error("", {{logging::kErrorFieldName, e}});
    end(id, e);
    return;
  }
}

void defaultPublisher::armWriteTimer(Session& s) {
  // Whichever limit comes first. Progress pushes the stall limit back but not frameDeadline, so a
  // peer that takes a few bytes at a time still runs out of time.
  const Clock::time_point at = std::min(s.lastProgress + limits_.stall, s.frameDeadline);
  const std::uint64_t id = s.id;
  s.writeTimer = env_.loop->After(at - Clock::now(), [this, id] { onWriteTimer(id); });
}

void defaultPublisher::onWriteTimer(std::uint64_t id) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    return;
  }
  Session& s = *it->second;
  s.writeTimer = 0;
  if (s.current == nullptr) {
    return;
  }
  const Clock::time_point now = Clock::now();
  if (now >= s.lastProgress + limits_.stall || now >= s.frameDeadline) {
    env_.log.debug("timeout");
    end(id, Error("Normal exit"));
    return;
  }
  // Bytes have moved since the timer was set. With a stall limit of 10 s, a timer armed at 0 and
  // progress at 6, it fires at 10 and is set again for 16, or for frameDeadline if that is sooner.
  armWriteTimer(s);
}

// The one place where a session is taken down; an id that is already gone is ignored.
void defaultPublisher::end(std::uint64_t id, const Error& why) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    return;
  }
  // Out of the map first, so later lookups miss it, while the local pointer keeps its fields
  // usable until this returns. References to the session held by callers dangle from then on.
  std::unique_ptr<Session> s = std::move(it->second);
  sessions_.erase(it);
  env_.loop->Unwatch(s->fd);
  ::close(s->fd);
  env_.loop->Cancel(s->headerTimer);
  env_.loop->Cancel(s->writeTimer);
  // A callback may still hold ssp; with the inbox closed, its Publish gives up at the send.
  s->inbox->chan.close_discarding();
  numSubscribers_.fetch_sub(1);
  env_.log.error("", {{logging::kErrorFieldName,
                       fmt::format("remoteSubscriberSession: {} topic: {} error: {}", s->callerID, topic_, why.what())}});
  env_.log.debug("remoteSubscriberSession.start exit");
  if (disconnectCallback_) {
    env_.callbacks->Send([cb = disconnectCallback_, ssp = s->ssp] { cb(ssp); });
  }
}

}  // namespace tarvo::ros
