/*
 * Keeps one topic's connections to its publishers. Each new publisher list is compared with the
 * connections held; new publishers are asked over XML-RPC for an address on a request queue, then
 * dialled, checked by their header and read on the loop, and each message frame is offered as a
 * job that decodes it and runs the callbacks. Connections, lists and retries belong to the loop
 * thread, and other threads reach them through Post. The atomic batch number marks answers that a
 * newer list has made stale. Handlers carry a connection's id and look it up again, since it may
 * be gone by then.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>

#include <fmt/core.h>

#include "roswire/ros/connection_header.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/node.h"
#include "roswire/ros/subscriber_internal.h"
#include "roswire/ros/tcpros.h"
#include "roswire/ros/wire.h"

namespace tarvo::ros {
namespace {

using Clock = TCPRosLoop::Clock;

// One bound for connecting, sending the header and receiving the answer together, as its timer
// starts in dial().
constexpr auto kHeaderBound = std::chrono::seconds(5);
// Waits before dialling again after an oversized frame. They double up to the last one: 100, 200,
// 400, 800, 1600, 3200 and then 5000 ms.
constexpr auto kFirstBackOff = std::chrono::milliseconds(100);
constexpr auto kLastBackOff = std::chrono::seconds(5);

std::string FieldsText(const HeaderFields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += (out.empty() ? "" : " ") + k + "=" + v;
  }
  return out;
}

std::string MapText(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += (out.empty() ? "" : " ") + k + "=" + v;
  }
  return out;
}

}  // namespace

// Returns the items of a that are not in b, in a's order and each once: for a = [x, y, x, z] and b
// = [y] the result is [x, z]. A publisher listed twice is therefore requested once.
std::vector<std::string> setDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::set<std::string> in_b(b.begin(), b.end());
  std::set<std::string> taken;
  std::vector<std::string> out;
  for (const std::string& x : a) {
    if (!in_b.contains(x) && taken.insert(x).second) {
      out.push_back(x);
    }
  }
  return out;
}

// One publisher's connection, owned by conns_. It moves from dialing to header to reading, and
// goes back to dialing when an oversized frame forces a new socket.
struct defaultSubscriber::Conn {
  std::uint64_t id = 0;
  std::string pubURI;
  TopicAddress address;
  std::string uri;  // "host:port"
  int fd = -1;
  enum class Phase { kDialing, kHeader, kReading } phase = Phase::kDialing;
  std::string out;  // the header, while it goes out
  std::size_t outAt = 0;
  // Bounded by the header limit until the answer is accepted; checkHeader then puts in a reader
  // for message frames.
  FrameReader reader{static_cast<std::uint32_t>(kMaxConnectionHeader) + 1};
  // The one timer of the connection, 0 when none is set. It serves in turn as header bound, stall
  // check and wait before a new dial, so each use must clear it before the next.
  TCPRosLoop::TimerId timer = 0;
  Clock::time_point lastByte;
  // Filled from the answer header and copied for each frame, which adds only its receipt time.
  MessageEvent event;
  std::chrono::milliseconds backOff = kFirstBackOff;
  bool proven = false;  // a frame came through
};

defaultSubscriber::defaultSubscriber(SubscriberEnv env, std::string topic, std::shared_ptr<const MessageType> msgType,
                                     MessageCallback callback, std::shared_ptr<core::Channel<bool>> flowControl)
    : env_(std::move(env)),
      topic_(std::move(topic)),
      msgType_(std::move(msgType)),
      typeName_(msgType_->Name()),
      md5_(msgType_->MD5Sum()),
      flowControl_(std::move(flowControl)),
      // A publisher is asked once per connection: its slave API keeps no
      // connection (nor the thread that serves it) for this subscriber.
      xmlClient_(std::make_unique<xmlrpc::XMLClient>(
          xmlrpc::ClientSettings{.timeout = std::chrono::seconds(1), .keep_alive = false})),
      slot_(env_.jobs->NewSlot()) {
  callbacks_ = std::make_shared<const std::vector<MessageCallback>>(std::vector<MessageCallback>{std::move(callback)});
  jobShared_ = std::make_shared<const JobShared>(JobShared{.type = msgType_, .log = env_.log, .topic = topic_});
}

defaultSubscriber::~defaultSubscriber() { Shutdown(); }

// The object must already be owned by a shared_ptr, or the weak pointer taken here is empty and
// flow switches are ignored. It is weak so that the channel does not keep the subscriber alive.
void defaultSubscriber::start() {
  env_.log.debug("defaultSubscriber.start", {{"topic", topic_}});
  if (flowControl_ != nullptr) {
    std::weak_ptr<defaultSubscriber> weak = weak_from_this();
    flowControl_->serve(
        [weak](bool on) {
          // Taken as the loop takes it, as from an unbuffered channel: once
          // send returns, the switch is set and the waiting job dropped.
          std::shared_ptr<defaultSubscriber> self = weak.lock();
          if (self == nullptr) {
            return true;
          }
          // On the loop thread the switch is made directly: waiting there for a posted task would
          // block the thread that has to run it.
          if (self->env_.loop->OnLoop()) {
            self->onFlow(on);
            return true;
          }
          auto done = std::make_shared<std::promise<void>>();
          std::future<void> taken = done->get_future();
          // Waits only if the loop accepted the task, as otherwise nothing would ever fulfil the
          // promise.
          if (self->env_.loop->Post([self, on, done] {
                self->onFlow(on);
                done->set_value();
              })) {
            taken.wait();
          }
          return true;
        },
        [] {});
  }
}

// The waiting job is dropped on both switches, so a message received before the switch is not
// delivered after it.
void defaultSubscriber::onFlow(bool on) {
  deliver_ = on;
  env_.jobs->Discard(slot_);
}

// May be called from other threads. The posted task holds a shared pointer, so the subscriber
// outlives the call until the task has run.
void defaultSubscriber::updatePublishers(std::vector<std::string> pubs) {
  (void)env_.loop->Post([self = shared_from_this(), pubs = std::move(pubs)]() mutable { self->onList(std::move(pubs)); });
}

void defaultSubscriber::addCallback(MessageCallback callback) {
  (void)env_.loop->Post([self = shared_from_this(), callback = std::move(callback)]() mutable {
    self->env_.log.debug("receive addCallbackChan", {{"topic", self->topic_}});
    // The list is copied and replaced, never changed in place, because jobs already queued hold
    // the old one and may be reading it on another thread.
    auto more = std::make_shared<std::vector<MessageCallback>>(*self->callbacks_);
    more->push_back(std::move(callback));
    self->callbacks_ = std::move(more);
  });
}

// Takes over a new publisher list on the loop. With connections to [A, B] and a new list [B, C], A
// is removed, C is requested and B's connection is left alone.
void defaultSubscriber::onList(std::vector<std::string> pubs) {
  if (ended_) {
    return;
  }
  const std::uint64_t batch = batch_.fetch_add(1) + 1;  // the older batch is cancelled
  env_.log.debug("receive pubListChan", {{"topic", topic_}});
  const std::vector<std::string> dead = setDifference(pubList_, pubs);
  // pubList_ holds the publishers that have a connection entry, not all that were listed. One
  // whose request failed or was cancelled by this batch is thus fresh again and is asked once
  // more.
  const std::vector<std::string> fresh = setDifference(pubs, pubList_);
  pubList_ = setDifference(pubList_, dead);
  numPublishers_.store(static_cast<int>(pubList_.size()));
  for (const std::string& pub : dead) {
    if (const auto it = connOf_.find(pub); it != connOf_.end()) {
      // Removed without askAgain(), unlike a connection that drops by itself, because the
      // publisher is no longer wanted.
      removeConn(it->second);
    }
  }
  listed_ = std::move(pubs);
  // A publisher that is no longer listed is not asked for again; one that
  // is, and waits for its next attempt, is asked for in this batch. Its
  // back-off stays, so a publisher that keeps failing is not asked faster.
  for (auto it = retries_.begin(); it != retries_.end();) {
    env_.loop->Cancel(it->second.timer);
    it->second.timer = 0;
    if (std::find(listed_.begin(), listed_.end(), it->first) == listed_.end()) {
      it = retries_.erase(it);
    } else {
      ++it;
    }
  }
  if (fresh.empty()) {
    return;
  }
  request(batch, fresh, false);
}

// Asks the publishers one after another away from the loop, since each call blocks. Each answer is
// posted as it comes, so a slow publisher delays only those after it.
void defaultSubscriber::request(std::uint64_t batch, std::vector<std::string> pubs, bool again) {
  requests_.Send([self = shared_from_this(), batch, pubs = std::move(pubs), again] {
    for (const std::string& pub : pubs) {
      // A newer list or a shutdown raises batch_ and ends this run before its next call. A call
      // already under way finishes, and onResult discards its answer.
      if (self->batch_.load() != batch) {
        return;
      }
      Result<TopicAddress> address = self->RequestTopicURI(pub);
      (void)self->env_.loop->Post([self, batch, pub, address = std::move(address), again]() mutable {
        self->onResult(batch, pub, std::move(address), again);
      });
    }
  });
}

// Plans another request for a publisher that is still listed. At most one timer runs for each
// publisher.
void defaultSubscriber::askAgain(const std::string& pub) {
  if (ended_ || std::find(listed_.begin(), listed_.end(), pub) == listed_.end()) {
    return;
  }
  Retry& r = retries_[pub];
  if (r.timer != 0) {
    return;
  }
  // A zero wait marks a new entry, which starts at firstRetry. The stored wait doubles each time,
  // so the delays are firstRetry, twice that, four times that, up to lastRetry.
  const std::chrono::milliseconds wait = r.wait.count() > 0 ? r.wait : env_.limits.firstRetry;
  r.wait = std::min<std::chrono::milliseconds>(wait * 2, env_.limits.lastRetry);
  env_.log.debug("publisher requested again", {{"topic", topic_}, {"pubURI", pub}, {"after", fmt::format("{}ms", wait.count())}});
  // Captures this without ownership, which holds because endAll() cancels the timer on the loop
  // before the subscriber ends.
  r.timer = env_.loop->After(wait, [this, pub] { onRetry(pub); });
}

void defaultSubscriber::onRetry(const std::string& pub) {
  const auto it = retries_.find(pub);
  if (it == retries_.end()) {
    return;
  }
  // The timer has fired and must be marked so, or askAgain would take it as still pending and
  // never set another.
  it->second.timer = 0;
  if (ended_ || std::find(pubList_.begin(), pubList_.end(), pub) != pubList_.end()) {
    return;
  }
  // Uses the current batch without raising it, so other requests go on, while the next list still
  // cancels this one.
  request(batch_.load(), {pub}, true);
}

// Asks one publisher for its TCPROS address and resolves the host. It blocks on the network, so it
// belongs on the request queue and not on the loop. The expected value has the form ["TCPROS",
// host, port].
Result<TopicAddress> defaultSubscriber::RequestTopicURI(const std::string& pub) const {
  const xmlrpc::List protocols{xmlrpc::Value(xmlrpc::List{"TCPROS"})};
  Result<xmlrpc::Value> reply = callRosAPI(*xmlClient_, pub, "requestTopic", {env_.nodeID, topic_, protocols});
  if (!reply) {
    return Fail(reply.error());
  }
  const auto* list = reply->get_if<xmlrpc::List>();
  if (list == nullptr) {
    return Fail("invalid requestTopic result");
  }
  // A publisher that offers no common protocol may answer with an empty list, which is refused
  // here before the elements are read.
  if (list->size() < 3) {
    return Fail("invalid requestTopic result with length {}", list->size());
  }
  const auto* protocol = (*list)[0].get_if<std::string>();
  if (protocol == nullptr) {
    return Fail("invalid requestTopic result");
  }
  if (*protocol != "TCPROS") {
    return Fail("roswire does not support protocol: {}", *protocol);
  }
  const auto* host = (*list)[1].get_if<std::string>();
  if (host == nullptr) {
    return Fail("failed to extract addr from requestTopic result");
  }
  const auto* port = (*list)[2].get_if<std::int32_t>();
  if (port == nullptr) {
    return Fail("failed to extract port from requestTopic result");
  }
  // A port the system cannot dial or no host at all is refused here.
  if (*port < 1 || *port > 65535 || host->empty()) {
    return Fail("invalid requestTopic address {}:{}", *host, *port);
  }
  TopicAddress address{.host = *host, .port = *port};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(*port);
  if (const int rc = ::getaddrinfo(host->c_str(), service.c_str(), &hints, &found); rc != 0 || found == nullptr) {
    return Fail("lookup {}: {}", *host, ::gai_strerror(rc));
  }
  // Only the first address found is used. It is copied, as the list is freed right after.
  std::memcpy(&address.addr, found->ai_addr, found->ai_addrlen);
  address.addrLength = found->ai_addrlen;
  ::freeaddrinfo(found);
  return address;
}

void defaultSubscriber::onResult(std::uint64_t batch, const std::string& pub, Result<TopicAddress> address,
                                 bool again) {
  if (ended_ || batch != batch_.load()) {
    return;
  }
  if (!address) {
    env_.log.error("uri request failed for topic with error",
                   {{"topic", topic_}, {logging::kErrorFieldName, address.error()}});
    // A publisher is asked again only if it had a connection before, shown by the flag or by its
    // retry entry. One that fails on its very first request waits for the next list.
    if (again || retries_.contains(pub)) {
      askAgain(pub);  // its connection ended: it may answer once the link is back
    }
    return;
  }
  if (std::find(pubList_.begin(), pubList_.end(), pub) != pubList_.end()) {
    return;
  }
  // Counted from here on, before the dial has succeeded; disconnected() takes it out again.
  pubList_.push_back(pub);
  numPublishers_.store(static_cast<int>(pubList_.size()));
  auto c = std::make_unique<Conn>();
  c->id = nextConn_++;
  c->pubURI = pub;
  c->uri = fmt::format("{}:{}", address->host, address->port);
  c->address = std::move(*address);
  // The reference stays valid after the move, because only the owning pointer goes into the map,
  // not the object.
  Conn& conn = *c;
  connOf_[pub] = c->id;
  conns_.emplace(c->id, std::move(c));
  // Must come last: a dial that fails at once calls disconnected(), which destroys the connection.
  dial(conn);
}

// Opens a socket for a new connection or for one that dials again, so the phase, reader and
// outgoing header are all reset. The back-off is kept.
void defaultSubscriber::dial(Conn& c) {
  // Copied because disconnected() destroys c, and because the handlers below must find the
  // connection by id.
  const std::uint64_t id = c.id;
  c.phase = Conn::Phase::kDialing;
  c.reader = FrameReader(static_cast<std::uint32_t>(kMaxConnectionHeader) + 1);
  c.fd = ::socket(c.address.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const auto fail = [&](int err) {
    env_.log.debug("failed to dial publisher",
                   {{"topic", topic_}, {"pubURI", c.uri}, {logging::kErrorFieldName, std::strerror(err)}});
    disconnected(id);
  };
  if (c.fd < 0) {
    fail(errno);
    return;
  }
  // A non-blocking connect normally reports EINPROGRESS. The outcome then shows in onConn when the
  // socket becomes writable.
  if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&c.address.addr), c.address.addrLength) != 0 &&
      errno != EINPROGRESS) {
    fail(errno);
    return;
  }
  // tcp_nodelay asks the publisher to send each message as it comes: with
  // its socket's default coalescing a stream of small messages waits on
  // this side's delayed acknowledgements, a few hundred a second at most.
  const HeaderFields header = {{"topic", topic_},
                               {"md5sum", md5_},
                               {"type", typeName_},
                               {"callerid", env_.nodeID},
                               {"tcp_nodelay", "1"}};
  env_.log.debug("writing TCPROS connection header", {{"sub-headers", FieldsText(header)}});
  c.out = EncodeConnectionHeader(header);
  c.outAt = 0;
  if (Status w = env_.loop->Watch(c.fd, EPOLLIN | EPOLLOUT, [this, id](std::uint32_t ev) { onConn(id, ev); }); !w) {
    fail(EBADF);
    return;
  }
  c.timer = env_.loop->After(kHeaderBound, [this, id] {
    const auto it = conns_.find(id);
    if (it == conns_.end()) {
      return;
    }
    it->second->timer = 0;
    env_.log.error("failed to read response header",
                   {{"topic", topic_}, {logging::kErrorFieldName, "no answer header within 5 s"}});
    refused(*it->second, "header", "no answer header within 5 s");
    disconnected(id);
  });
}

// Drives a connection through its dial and the sending of its header, then hands incoming data to
// readFrom.
void defaultSubscriber::onConn(std::uint64_t id, std::uint32_t events) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) {
    return;
  }
  Conn& c = *it->second;
  if (c.phase == Conn::Phase::kDialing) {
    // The result of a non-blocking connect is kept in SO_ERROR: zero together with a writable
    // socket means connected, another value is the reason for the failure.
    int err = 0;
    socklen_t len = sizeof err;
    (void)::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      env_.log.debug("failed to dial publisher",
                     {{"topic", topic_}, {"pubURI", c.uri}, {logging::kErrorFieldName, std::strerror(err)}});
      disconnected(id);
      return;
    }
    if ((events & EPOLLOUT) == 0) {
      return;
    }
    c.phase = Conn::Phase::kHeader;
  }
  if (c.outAt < c.out.size()) {
    // May take only part of the header: if 100 of 180 bytes go out, outAt is 100 and the next
    // event sends the other 80. MSG_NOSIGNAL turns a closed peer into an error instead of a signal
    // that would end the process.
    const ssize_t n = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      env_.log.error("failed to write connection header", {{"topic", topic_}, {logging::kErrorFieldName, std::strerror(errno)}});
      disconnected(id);
      return;
    }
    if (n > 0) {
      c.outAt += static_cast<std::size_t>(n);
    }
    if (c.outAt == c.out.size()) {
      c.out.clear();
      c.outAt = 0;
      // With the header sent, only incoming data matters, so the socket is no longer watched for
      // writing.
      env_.loop->Rewatch(c.fd, EPOLLIN);
    }
    return;
  }
  // Errors and hang-ups also go to readFrom, where recv returns the remaining data or the cause.
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
    readFrom(c);
  }
}

// Reads until the socket is empty and cuts the bytes into frames. The buffer belongs to the loop,
// so nothing may point into it after the return.
void defaultSubscriber::readFrom(Conn& c) {
  const std::uint64_t id = c.id;
  char* const buf = env_.loop->ReadBuffer();
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, TCPRosLoop::kReadBufferSize, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      break;
    }
    if (n <= 0) {
      // Before the answer header is accepted, a close or an error counts as a refusal with a
      // reason. Later, a close is the ordinary end of a publisher.
      if (c.phase != Conn::Phase::kReading) {
        const Error e = n == 0 ? Error(devio::ErrEndOfStream) : Error(std::strerror(errno));
        env_.log.error("failed to read response header", {{"topic", topic_}, {logging::kErrorFieldName, e}});
        refused(c, "header", "the answer header could not be read: " + e.what());
        disconnected(id);
      } else if (n == 0) {
        env_.log.info("connection closed - publisher has disconnected", {{"topic", topic_}, {"pubURI", c.uri}});
        disconnected(id);
      } else {
        env_.log.error("connection closed - failed to read a message correctly", {{"topic", topic_}});
        disconnected(id);
      }
      return;
    }
    c.lastByte = Clock::now();
    std::string_view bytes(buf, static_cast<std::size_t>(n));
    // One read may hold part of a frame or several. If the answer header and a first message
    // arrive together, the header is checked, the reader is replaced, and the rest is fed to the
    // new one.
    while (!bytes.empty()) {
      Result<std::size_t> took = c.reader.Feed(bytes);
      if (!took) {
        if (c.phase != Conn::Phase::kReading) {
          env_.log.error("failed to read response header",
                         {{"topic", topic_}, {logging::kErrorFieldName, "answer header too large"}});
          refused(c, "header", "the answer header is too large");
          // Closes the socket but keeps the entry in conns_ and pubList_, so the publisher is not
          // fresh in later lists and is not dialled again until it leaves the list.
          closeConn(c);
          return;
        }
        // Out of step: dial again, after a back-off that grows while the
        // publisher keeps sending such frames.
        env_.log.debug("message size is too large, reconnecting", {{"topic", topic_}, {"pubURI", c.uri}});
        env_.loop->Unwatch(c.fd);
        ::close(c.fd);
        c.fd = -1;
        env_.loop->Cancel(c.timer);
        const auto wait = c.backOff;
        c.backOff = std::min<std::chrono::milliseconds>(c.backOff * 2, kLastBackOff);
        // The entry stays in conns_ during the wait. If a new list removes the publisher,
        // removeConn cancels this timer.
        c.timer = env_.loop->After(wait, [this, id] {
          const auto it = conns_.find(id);
          if (it != conns_.end()) {
            it->second->timer = 0;
            dial(*it->second);
          }
        });
        return;
      }
      bytes.remove_prefix(*took);
      if (c.reader.done()) {
        std::string body = c.reader.Take();
        if (c.phase != Conn::Phase::kReading) {
          checkHeader(c, body);
          // The map is asked first, as c may be read only while its entry exists. A refused header
          // leaves the phase unchanged, and the bytes behind it are dropped.
          if (!conns_.contains(id) || c.phase != Conn::Phase::kReading) {
            return;
          }
        } else {
          c.backOff = kFirstBackOff;
          // Only a complete message frame clears the retry entry. A publisher that accepts
          // connections and drops them before sending anything keeps its growing wait.
          if (!c.proven) {
            c.proven = true;
            retries_.erase(c.pubURI);  // a drop from now on starts a fresh back-off
          }
          onFrame(c, std::move(body));
        }
      }
    }
  }
  // A frame begun must keep coming.
  if (c.phase == Conn::Phase::kReading && !c.reader.idle() && c.timer == 0) {
    // Set once for a partial frame and not moved on each read; onStall works out from lastByte how
    // long is left.
    c.timer = env_.loop->After(env_.limits.frameStall, [this, id] { onStall(id); });
  }
}

// Ends a connection whose frame stopped halfway. Between frames a publisher may stay silent for
// any time, so an idle reader ends the check.
void defaultSubscriber::onStall(std::uint64_t id) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) {
    return;
  }
  Conn& c = *it->second;
  c.timer = 0;
  if (c.reader.idle()) {
    return;
  }
  const auto quiet = Clock::now() - c.lastByte;
  if (quiet >= env_.limits.frameStall) {
    env_.log.error("connection closed - failed to read a message correctly",
                   {{"topic", topic_}, {logging::kErrorFieldName, "a frame stopped arriving"}});
    refused(c, "stall",
            fmt::format("a message stopped arriving for {} ms; asked for again",
                        std::chrono::duration_cast<std::chrono::milliseconds>(env_.limits.frameStall).count()));
    disconnected(id);
    return;
  }
  // Waits only for what remains: with a limit of 1000 ms and the last byte 300 ms ago, the next
  // check comes in 700 ms.
  c.timer = env_.loop->After(env_.limits.frameStall - quiet, [this, id] { onStall(id); });
}

// Decides whether the publisher's answer fits this subscriber. On success the connection moves to
// reading; on refusal its phase stays as it was, which tells readFrom to stop.
void defaultSubscriber::checkHeader(Conn& c, const std::string& body) {
  Result<HeaderFields> fields = DecodeConnectionHeaderPayload(body);
  if (!fields) {
    env_.log.error("failed to read response header", {{"topic", topic_}, {logging::kErrorFieldName, fields.error()}});
    refused(c, "header", "the answer header could not be read: " + fields.error().what());
    closeConn(c);
    return;
  }
  auto header = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& [k, v] : *fields) {
    (*header)[k] = v;
  }
  env_.log.debug("received TCPROS response header", {{"topic", topic_}, {"resp-headers", MapText(*header)}});
  const auto field = [&](const char* key) {
    const auto it = header->find(key);
    return it == header->end() ? std::string() : it->second;
  };
  // Both must match exactly. A missing field reads as empty, so an answer that carries only an
  // error text is refused here and its text goes into the reason.
  if (field("type") != typeName_ || field("md5sum") != md5_) {
    const HeaderFields sent = {{"topic", topic_}, {"md5sum", md5_}, {"type", typeName_}, {"callerid", env_.nodeID}};
    env_.log.error("publisher provided incompatable message header",
                   {{"pubs", MapText(*header)}, {"subs", FieldsText(sent)}});
    refused(c, "type",
            fmt::format("it publishes type {:?} with MD5 {:?}{}, not {} with MD5 {}", field("type"), field("md5sum"),
                        field("error").empty() ? "" : " (" + field("error") + ")", typeName_, md5_));
    closeConn(c);
    return;
  }
  // Filled in if the publisher left it out, so callbacks find the topic in the connection header.
  if (field("topic").empty()) {
    (*header)["topic"] = topic_;
  }
  // Has to precede the move on the next line, as field() reads through header.
  c.event.PublisherName = field("callerid");
  c.event.ConnectionHeader = std::move(header);
  c.phase = Conn::Phase::kReading;
  c.reader = FrameReader();
  // Ends the header bound and frees the timer for the stall check.
  env_.loop->Cancel(c.timer);
  c.timer = 0;
}

// Turns a frame into a job for the subscriber's slot. While flow is off the frame has still been
// read, so the stream stays in step and only its delivery is skipped.
void defaultSubscriber::onFrame(Conn& c, std::string body) {
  if (!deliver_) {
    return;
  }
  const bool tracing = env_.log.enabled(logging::Severity::kTrace);
  if (tracing) {
    env_.log.trace("receive msgChan", {{"topic", topic_}});
  }
  // Copied so that the job has its own receipt time and does not refer to the connection, which
  // may be gone when it runs.
  MessageEvent event = c.event;
  event.ReceiptTime = std::chrono::system_clock::now();
  // Decoded only when the job runs, on the spinning thread. What every job
  // of the subscriber needs is shared, not copied for each frame.
  auto job = [callbacks = callbacks_, shared = jobShared_, body = std::make_shared<const std::string>(std::move(body)),
              event = std::move(event)] {
    // Decoded once for the job: all callbacks get the same message object, so a change made by one
    // is seen by the next. If decoding fails, none of them runs.
    std::shared_ptr<Message> msg = shared->type->NewMessage();
    ByteReader reader(*body);
    if (Status s = msg->Deserialize(reader); !s) {
      shared->log.error("", {{"topic", shared->topic}, {logging::kErrorFieldName, s.error()}});
      return;
    }
    for (const MessageCallback& cb : *callbacks) {
      std::visit(
          [&](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            // Calling an empty std::function would throw, so an empty callback is passed over.
            if (!f) {
              return;
            }
            if constexpr (std::is_same_v<F, std::function<void()>>) {
              f();
            } else if constexpr (std::is_same_v<F, std::function<void(const std::shared_ptr<Message>&)>>) {
              f(msg);
            } else {
              f(msg, event);
            }
          },
          cb);
    }
  };
  if (env_.jobs->Offer(slot_, std::move(job)) && tracing) {
    env_.log.trace("stale message dropped", {{"topic", topic_}});
  }
}

// Warns once for each publisher and kind of refusal, so a publisher that is retried again and
// again does not fill the log. Without a refusals logger nothing is recorded.
void defaultSubscriber::refused(const Conn& c, std::string_view kind, const std::string& reason) {
  if (!env_.refusals || !told_.emplace(c.pubURI, std::string(kind)).second) {
    return;
  }
  env_.refusals->warn("ROS publisher refused", {{"topic", topic_}, {"publisher", c.pubURI}, {"reason", reason}});
}

// Releases the socket and timer but leaves the maps alone. It may be called twice: the descriptor
// is then already -1.
void defaultSubscriber::closeConn(Conn& c) {
  if (c.fd >= 0) {
    // Unwatched before the close, because the system may give the same descriptor number to the
    // next socket opened.
    env_.loop->Unwatch(c.fd);
    ::close(c.fd);
    c.fd = -1;
  }
  env_.loop->Cancel(c.timer);
  c.timer = 0;
}

// Handles a connection that was lost rather than withdrawn: it is removed, and the publisher is
// asked again if it is still listed.
void defaultSubscriber::disconnected(std::uint64_t id) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) {
    return;
  }
  env_.log.debug("connection to uri was disconnected", {{"uri", it->second->uri}});
  // Copied, since removeConn destroys the connection that holds the text.
  const std::string pub = it->second->pubURI;
  removeConn(id);
  pubList_.erase(std::remove(pubList_.begin(), pubList_.end(), pub), pubList_.end());
  numPublishers_.store(static_cast<int>(pubList_.size()));
  askAgain(pub);
}

// Destroys the connection, so references to it are invalid afterwards. connOf_ is cleared first
// because its key is read from the connection.
void defaultSubscriber::removeConn(std::uint64_t id) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) {
    return;
  }
  closeConn(*it->second);
  connOf_.erase(it->second->pubURI);
  conns_.erase(it);
}

// Runs on the loop. ended_ makes lists, answers and retries that are still posted return without
// effect.
void defaultSubscriber::endAll() {
  ended_ = true;
  batch_.fetch_add(1);
  for (auto& [pub, retry] : retries_) {
    env_.loop->Cancel(retry.timer);
  }
  retries_.clear();
  // Takes the first entry each time, as removeConn erases from the map and would invalidate the
  // iterator of a plain loop.
  while (!conns_.empty()) {
    removeConn(conns_.begin()->first);
  }
  env_.jobs->Discard(slot_);
}

// Only the first call does the work, so an explicit shutdown followed by the destructor's is
// harmless.
void defaultSubscriber::Shutdown() {
  if (shutDown_.exchange(true)) {
    return;
  }
  env_.log.debug("receive shutdownChan", {{"topic", topic_}});
  if (env_.loop->OnLoop()) {
    endAll();
  } else {
    std::promise<void> done;
    // Captures by reference, which holds because this thread waits for the task. A shared pointer
    // could not be taken here, since the destructor also comes this way.
    if (env_.loop->Post([&] {
          endAll();
          done.set_value();
        })) {
      done.get_future().wait();
    }
  }
  // Raised here too, so a running request stops before its next publisher even if the loop did not
  // accept the task.
  batch_.fetch_add(1);
  requests_.Finish();
  if (env_.unregistrations != nullptr) {
    env_.unregistrations->Add("unregisterSubscriber", topic_, "unregister error");
  }
  xmlClient_->CloseIdleConnections();
  env_.log.debug("defaultSubscriber.start exit", {{"topic", topic_}});
}

}  // namespace tarvo::ros
