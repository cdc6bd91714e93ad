// A served service: its listener and sessions on the node's TCPROS loop,
// one request per connection, each handler run as a job of the node.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "corelib/devio/devio.h"
#include "roswire/ros/dynamic_service.h"
#include "roswire/ros/node.h"
#include "roswire/ros/service_internal.h"
#include "roswire/ros/wire.h"

namespace tarvo::ros {
namespace {

// A job's course: queued until the job loop takes it, unless the session
// gave up first.
enum JobState : int { kQueued, kTaken, kAbandoned };

}  // namespace

// Shared by the session on the loop thread and the queued job on the job loop's thread. Both sides
// leave kQueued only by compare-exchange, so exactly one of them wins: either the handler runs or
// the session has given up.
struct defaultServiceServer::Job {
  std::atomic<int> state{kQueued};
};

// One accepted connection, touched on the loop thread only. It does not close its descriptor
// itself; end() does that, and the server's destructor for sessions still in the map.
struct defaultServiceServer::Session {
  // The steps are passed in this order. A session may end at any of them, and one that got its
  // answer out ends after kResponse.
  enum class Step { kHeader, kAnswer, kRequest, kJob, kRunning, kResponse };

  // The key in sessions_. Timers, watches and jobs carry this number instead of a pointer, so one
  // that comes late finds no entry and does nothing. Descriptors would not do as keys, since the
  // kernel reuses them.
  std::uint64_t id = 0;
  int fd = -1;
  std::string peer;
  Step step = Step::kHeader;
  FrameReader header{static_cast<std::uint32_t>(kMaxConnectionHeader) + 1};
  // The client's header, kept because it is judged only after the answer header has gone out.
  HeaderFields fields;
  FrameReader request;
  // Bytes of the request frame taken so far, the 4 length bytes included.
  std::size_t requestBytes = 0;
  // What goes out: the answer header, then the response frame.
  std::string out;
  std::size_t outAt = 0;
  // True while EPOLLOUT is watched because a send would have blocked.
  bool wantOut = false;
  // The session's one pending timer, or 0 when none is. A callback that fires sets it to 0 before
  // anything else can cancel a spent id.
  TCPRosLoop::TimerId timer = 0;
  std::shared_ptr<Job> job;
  std::shared_ptr<JobQueue::Slot> slot;

  explicit Session(std::uint32_t maxBody) : request(maxBody + 1) {}
};

// The listener must come first, because the address registered at the master contains its port.
// Watching starts last, so a failed registration leaves nothing on the loop.
Result<std::shared_ptr<defaultServiceServer>> defaultServiceServer::newDefaultServiceServer(
    ServiceServerEnv env, const xmlrpc::XMLClient& master, const std::string& masterURI, std::string service,
    std::shared_ptr<const ServiceType> srvType, ServiceHandler handler, ServiceServerLimits limits) {
  // Copied because env is moved into the server below, while the failure paths still log.
  const logging::Logger log = env.log;
  Result<std::pair<int, int>> listener = listenRandomPort(env.listenIP);
  if (!listener) {
    log.error("failed to listen to random port", {{logging::kErrorFieldName, listener.error()}});
    return Fail(listener.error());
  }
  std::shared_ptr<defaultServiceServer> server(
      new defaultServiceServer(std::move(env), std::move(service), std::move(srvType), std::move(handler), limits));
  // From here the server owns the descriptor, and the early return below closes it through the
  // destructor.
  server->listener_ = listener->first;
  // The address others dial: the node's host name, bracketed when it is an
  // IPv6 address, so that the URI parses.
  const std::string& host = server->env_.hostname;
  server->rosrpcAddr_ = host.find(':') != std::string::npos ? fmt::format("rosrpc://[{}]:{}", host, listener->second)
                                                            : fmt::format("rosrpc://{}:{}", host, listener->second);
  log.debug("ServiceServer listen", {{"address", server->rosrpcAddr_}});
  if (Result<xmlrpc::Value> r = callRosAPI(master, masterURI, "registerService",
                                           {server->env_.nodeID, server->service_, server->rosrpcAddr_,
                                            server->env_.xmlrpcURI});
      !r) {
    log.error("failed to register service", {{"service", server->service_}, {logging::kErrorFieldName, r.error()}});
    // Nothing was registered: the server must not withdraw anything.
    server->shutDown_.store(true);
    return Fail(r.error());
  }
  // Not part of the constructor: start() calls shared_from_this, which needs a shared_ptr that
  // already owns the server.
  server->start();
  return server;
}

// md5_ and typeName_ read the member srvType_, not the parameter, which has been moved from by
// then. This relies on srvType_ being declared before them in the class.
defaultServiceServer::defaultServiceServer(ServiceServerEnv env, std::string service,
                                           std::shared_ptr<const ServiceType> srvType, ServiceHandler handler,
                                           ServiceServerLimits limits)
    : env_(std::move(env)),
      service_(std::move(service)),
      srvType_(std::move(srvType)),
      md5_(srvType_->MD5Sum()),
      typeName_(srvType_->Name()),
      handler_(std::move(handler)),
      limits_(limits) {}

defaultServiceServer::~defaultServiceServer() {
  // Not through Shutdown: a server being destroyed has nothing left on the
  // loop to post to.
  if (!shutDown_.exchange(true) && env_.unregistrations != nullptr) {
    // The same entry that Shutdown adds; the exchange on shutDown_ ensures that only one of the
    // two adds it.
    env_.unregistrations->Add("unregisterService", service_, "failed unregisterService", rosrpcAddr_);
  }
  // What the loop did not close (it ended before the server's stop ran).
  if (listener_ >= 0) {
    ::close(listener_);
  }
  for (const auto& [id, s] : sessions_) {
    ::close(s->fd);
  }
}

void defaultServiceServer::start() {
  // The posted function holds a shared_ptr, so the server lives at least until it has run. Once
  // posted, listener_ and sessions_ belong to the loop thread.
  const bool posted = env_.loop->Post([self = shared_from_this()] {
    self->env_.log.debug("service server start listening", {{"service", self->service_}, {"address", self->rosrpcAddr_}});
    if (self->listener_ < 0) {
      return;  // shut down before it started
    }
    // The callback holds a plain pointer and does not keep the server alive, so the watch must be
    // gone before the server is. stopOnLoop removes it.
    if (Status s = self->env_.loop->Watch(self->listener_, EPOLLIN, [p = self.get()](std::uint32_t) { p->onAccept(); });
        !s) {
      self->env_.log.debug("s.listner.Accept() failed", {{logging::kErrorFieldName, s.error()}});
      self->stopOnLoop();
    }
  });
  if (!posted) {
    env_.log.debug("s.listner.Accept() failed", {{logging::kErrorFieldName, "the node's TCPROS loop has ended"}});
  }
}

void defaultServiceServer::Shutdown() {
  // The exchange lets the first caller through and turns repeated or concurrent calls into no-ops.
  if (shutDown_.exchange(true)) {
    return;
  }
  env_.log.debug("defaultServiceServer.start Receive shutdownChan");
  if (env_.unregistrations != nullptr) {
    env_.unregistrations->Add("unregisterService", service_, "failed unregisterService", rosrpcAddr_);
  }
  // The loop takes it at once; an idle server waits on nothing.
  (void)env_.loop->Post([self = shared_from_this()] { self->stopOnLoop(); });
}

// May run more than once: after a failed watch or accept, and again for Shutdown. The second run
// finds listener_ at -1 and no sessions.
void defaultServiceServer::stopOnLoop() {
  if (listener_ >= 0) {
    env_.loop->Unwatch(listener_);
    ::close(listener_);
    // The value -1 also tells a start that has not run yet, and a listener resting in onAccept,
    // that there is nothing left to watch.
    listener_ = -1;
    env_.log.debug("defaultServiceServer.start closed listener");
  }
  // Sessions in progress are dropped: a queued job will not run, a running
  // handler's outcome finds no session.
  while (!sessions_.empty()) {
    // end() erases the entry, so the loop takes the first one afresh each time instead of holding
    // an iterator.
    end(sessions_.begin()->first, std::nullopt);
  }
  env_.log.debug("defaultServiceServer.start session cleared");
  env_.log.debug("defaultServiceServer.start exit");
}

void defaultServiceServer::onAccept() {
  // One event may stand for several waiting connections, so accept until none is left.
  for (;;) {
    const AcceptResult accepted = AcceptConnection(listener_);
    if (accepted.kind == AcceptResult::kNone) {
      return;
    }
    if (accepted.kind == AcceptResult::kOutOfDescriptors) {
      // Out of descriptors for now: listen again a little later instead
      // of spinning on a listener that stays readable.
      env_.log.debug("s.listner.Accept() failed", {{logging::kErrorFieldName, std::strerror(accepted.err)}});
      // The condition is for a stop that happens during the rest, after which the listener must
      // not be watched again.
      RestListener(*env_.loop, listener_, [this] { return listener_ >= 0; });
      return;
    }
    if (accepted.kind == AcceptResult::kFailed) {
      env_.log.debug("s.listner.Accept() failed", {{logging::kErrorFieldName, std::strerror(accepted.err)}});
      // This closes the open sessions too, but leaves shutDown_ false, so a later Shutdown or the
      // destructor still withdraws the service at the master.
      stopOnLoop();
      return;
    }
    const int fd = accepted.fd;
    const std::string& address = accepted.peer;
    // With the default of 8, a ninth connection is closed while eight are open. It is never
    // watched and gets no answer header.
    if (sessions_.size() >= limits_.maxSessions) {
      env_.log.warn("too many service sessions: connection closed",
                    {{"service", service_}, {"address", address}, {"sessions", sessions_.size()}});
      ::close(fd);
      continue;
    }
    env_.log.debug("connected", {{"address", address}});
    auto s = std::make_unique<Session>(limits_.maxBody);
    s->id = nextSession_++;
    s->fd = fd;
    s->peer = address;
    const std::uint64_t id = s->id;
    // Watched before it is in the map, which is fine because callbacks run on this same thread,
    // after this function. On failure the descriptor is closed by hand, as the Session being
    // dropped does not do it.
    if (Status w = env_.loop->Watch(fd, EPOLLIN, [this, id](std::uint32_t events) { onSession(id, events); }); !w) {
      env_.log.error("", {{logging::kErrorFieldName, w.error()}});
      ::close(fd);
      continue;
    }
    env_.log.debug("remoteClientSession.start", {{"service", service_}});
    Session& added = *sessions_.emplace(id, std::move(s)).first->second;
    // One step for the whole header: readHeader does not arm again, so a client sending it
    // piecemeal gains no time.
    arm(added, limits_.step, "failed to read connection header");
  }
}

// Replaces the session's timer, so only the latest bound counts. The pointer what is kept until
// the timer fires and must outlive it, as string literals do; null means that only end() logs the
// timeout. With 10 ms the error reads "i/o timeout after 10 ms".
void defaultServiceServer::arm(Session& s, std::chrono::milliseconds d, const char* what) {
  env_.loop->Cancel(s.timer);
  const std::uint64_t id = s.id;
  s.timer = env_.loop->After(d, [this, id, d, what] {
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      return;
    }
    it->second->timer = 0;
    const Error late(devio::ErrTimeout, fmt::format("i/o timeout after {} ms", d.count()));
    if (what != nullptr) {
      env_.log.error(what, {{logging::kErrorFieldName, late}});
    }
    end(id, late);
  });
}

void defaultServiceServer::onSession(std::uint64_t id, std::uint32_t events) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    return;
  }
  Session& s = *it->second;
  // Writing goes first. If an error is reported along with EPOLLOUT, the send in flush meets it
  // and ends the session.
  if ((events & EPOLLOUT) != 0 && (s.step == Session::Step::kAnswer || s.step == Session::Step::kResponse)) {
    flush(s);
    return;
  }
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0) {
    return;
  }
  switch (s.step) {
    case Session::Step::kHeader:
      readHeader(s);
      return;
    case Session::Step::kRequest:
      readRequest(s);
      return;
    default: {
      // Nothing more is read once the request is in. A reset connection
      // ends the session (the job's outcome then finds none); bytes after
      // the request, or the client's end of sending, are left alone and
      // no longer watched: the answer still goes out.
      std::array<char, 256> scratch{};
      // MSG_PEEK tells a reset from data or end of stream without consuming anything.
      const ssize_t n = ::recv(s.fd, scratch.data(), scratch.size(), MSG_PEEK);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        end(id, Error(std::strerror(errno)));
      } else if (n >= 0) {
        // Without dropping EPOLLIN the unread bytes would wake the loop again and again. A reset
        // still gets through, since epoll reports EPOLLERR and EPOLLHUP even for an empty mask.
        env_.loop->Rewatch(s.fd, s.wantOut ? static_cast<std::uint32_t>(EPOLLOUT) : 0U);
      }
      return;
    }
  }
}

void defaultServiceServer::readHeader(Session& s) {
  // Three outcomes: a failure ends the session, an empty optional means the header is incomplete
  // and the next event goes on, and a value is the whole header.
  Result<std::optional<HeaderFields>> fields = ReadConnectionHeaderFrom(s.fd, s.header);
  if (!fields) {
    env_.log.error("failed to read connection header", {{logging::kErrorFieldName, fields.error()}});
    end(s.id, fields.error());
    return;
  }
  if (*fields) {
    answerHeader(s, **fields);
  }
}

// The answer goes out before the client's fields are checked, so a client of another type still
// receives this service's MD5 and type and can see the mismatch itself.
void defaultServiceServer::answerHeader(Session& s, const HeaderFields& fields) {
  s.fields = fields;
  const HeaderFields answer = {{"service", service_}, {"md5sum", md5_}, {"type", typeName_}, {"callerid", env_.nodeID}};
  env_.log.debug("TCPROS response header");
  for (const auto& [key, value] : answer) {
    env_.log.debug("", {{"header", key}, {"value", value}});
  }
  s.out = EncodeConnectionHeader(answer);
  s.outAt = 0;
  // Set before flush, which decides from the step what follows a completed write.
  s.step = Session::Step::kAnswer;
  arm(s, limits_.step, "failed to write connection header");
  // Nothing is read while the answer goes out.
  env_.loop->Rewatch(s.fd, 0);
  // May run through to end() and destroy the session, so s must not be used after it. The same
  // holds for every caller of flush, readRequest and afterAnswer.
  flush(s);
}

// Sends what is left of out and resumes at outAt on the next EPOLLOUT. Of 100 bytes, a send that
// takes 60 leaves outAt at 60 and the next one offers 40.
void defaultServiceServer::flush(Session& s) {
  const std::uint64_t id = s.id;
  while (s.outAt < s.out.size()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that would kill
    // the process.
    const ssize_t n = ::send(s.fd, s.out.data() + s.outAt, s.out.size() - s.outAt, MSG_NOSIGNAL);
    if (n > 0) {
      s.outAt += static_cast<std::size_t>(n);
      // The answer header gets no such extension: it has one step in all, armed in answerHeader.
      if (s.step == Session::Step::kResponse) {
        // The answer's bound counts from its last progress.
        arm(s, limits_.step, nullptr);
      }
      continue;
    }
    // EINTR may wait like a full buffer, as a socket that is still writable reports EPOLLOUT at
    // once.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!s.wantOut) {
        s.wantOut = true;
        env_.loop->Rewatch(s.fd, EPOLLOUT);
      }
      return;
    }
    const Error e(n < 0 ? std::strerror(errno) : "connection wrote nothing");
    if (s.step == Session::Step::kAnswer) {
      env_.log.error("failed to write connection header", {{logging::kErrorFieldName, e}});
    }
    end(id, e);
    return;
  }
  s.wantOut = false;
  if (s.step == Session::Step::kAnswer) {
    afterAnswer(s);
  } else {
    // The response is out, and closing the connection completes the exchange.
    end(id, std::nullopt);
  }
}

void defaultServiceServer::afterAnswer(Session& s) {
  std::map<std::string, std::string, std::less<>> table;
  for (const auto& [key, value] : s.fields) {
    // When the client sends a key twice, the last value counts.
    table.insert_or_assign(key, value);
  }
  const auto field = [&](std::string_view key) {
    const auto it = table.find(key);
    // A missing field reads as an empty string, so a header without md5sum fails the comparison
    // below like a wrong one.
    return it == table.end() ? std::string() : it->second;
  };
  // Tested before the service and MD5, so a probe needs to send neither. The answer header it came
  // for has already gone out.
  if (field("probe") == "1") {
    env_.log.debug("TCPROS header 'probe' detected. session closed");
    end(s.id, std::nullopt);
    return;
  }
  if (field("service") != service_ || field("md5sum") != md5_) {
    env_.log.error("incompatible message type!",
                   {{"service", service_}, {"header-service", field("service")}, {"header-md5", field("md5sum")}});
    // Ends without a reason because the mismatch has just been logged; a reason would log it a
    // second time as a session error.
    end(s.id, std::nullopt);
    return;
  }
  s.step = Session::Step::kRequest;
  s.out.clear();
  s.outAt = 0;
  env_.log.debug("reading message size...");
  arm(s, limits_.step, nullptr);
  env_.loop->Rewatch(s.fd, EPOLLIN);
  // The request may already be waiting in the socket. If not, the read returns and the watch takes
  // over.
  readRequest(s);
}

void defaultServiceServer::readRequest(Session& s) {
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    // Never asks for more than the frame still lacks, so bytes after the request stay in the
    // socket.
    const std::size_t want = std::min(buf.size(), s.request.needed());
    const ssize_t n = ::recv(s.fd, buf.data(), want, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return;
    }
    if (n <= 0) {
      // End of stream here is a failure, because the frame is not complete yet.
      end(s.id, n == 0 ? Error(devio::ErrEndOfStream) : Error(std::strerror(errno)));
      return;
    }
    const bool hadLength = s.requestBytes >= 4;
    Result<std::size_t> fed = s.request.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!fed) {
      end(s.id, Error(fmt::format("service request larger than {} bytes", limits_.maxBody), fed.error()));
      return;
    }
    s.requestBytes += *fed;
    if (!hadLength && s.requestBytes >= 4) {
      // The length is known now. What the body still lacks plus what came beyond the 4 length
      // bytes is its full size: for a 1-byte body with only the length in, 1 + (4 - 4) = 1.
      env_.log.debug("", {{"message-size", s.request.needed() + (s.requestBytes - 4)}});
      env_.log.debug("reading message body...");
      // The length had its own step and the body gets a new one. This happens once, when the
      // length completes, so later reads do not extend it.
      arm(s, limits_.step, nullptr);
    }
    if (s.request.done()) {
      queueJob(s);
      return;
    }
  }
}

void defaultServiceServer::queueJob(Session& s) {
  // Still watched for input, so that a client's reset ends the session while the job waits or
  // runs.
  env_.loop->Rewatch(s.fd, EPOLLIN);
  s.step = Session::Step::kJob;
  s.job = std::make_shared<Job>();
  const std::shared_ptr<Job> job = s.job;
  const std::uint64_t id = s.id;
  // The job loop may never come: the wait ends after its bound (or at
  // shutdown), and the job, should it be taken later, does nothing.
  env_.loop->Cancel(s.timer);
  // Not done through arm, because the timer must first win the job. If the exchange fails, the job
  // has just been taken, and onTaken is about to set the handler's own bound.
  s.timer = env_.loop->After(limits_.queued, [this, id, job] {
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      return;
    }
    it->second->timer = 0;
    int queued = kQueued;
    if (job->state.compare_exchange_strong(queued, kAbandoned)) {
      end(id, Error(fmt::format("service callback not run within {} ms: nobody spins the node", limits_.queued.count())));
    }
  });
  // Weak, so a job nobody runs does not keep the server alive.
  std::weak_ptr<defaultServiceServer> weak = weak_from_this();
  std::shared_ptr<TCPRosLoop> loop = env_.loop;
  // Stored in the session before the offer, so that end() can discard the job and the request
  // bytes it holds.
  s.slot = env_.jobs->NewSlot();
  // Runs on the job loop. onTaken is posted before the handler starts and onOutcome after it
  // returns; onOutcome accepts only a session that onTaken has moved to kRunning, so this order
  // must stay.
  env_.jobs->Offer(s.slot, [weak, loop, job, id, request = s.request.Take()] {
    int queued = kQueued;
    if (!job->state.compare_exchange_strong(queued, kTaken)) {
      return;
    }
    std::shared_ptr<defaultServiceServer> self = weak.lock();
    if (self == nullptr) {
      return;
    }
    (void)loop->Post([self, id] { self->onTaken(id); });
    Result<std::string> outcome = self->runHandler(request);
    (void)loop->Post([self, id, outcome = std::move(outcome)]() mutable { self->onOutcome(id, std::move(outcome)); });
  });
}

// Called off the loop thread, so it must keep to members that do not change after construction and
// leave sessions_ and listener_ alone. Every failure returned here, even of a request that does
// not parse, is sent to the client as its error text.
Result<std::string> defaultServiceServer::runHandler(const std::string& request) const {
  std::unique_ptr<Service> call = srvType_->NewService();
  ByteReader reader(request);
  if (Status s = call->ReqMessage().Deserialize(reader); !s) {
    return Fail(s.error());
  }
  if (Status s = handler_(*call); !s) {
    env_.log.debug("service callback failure");
    return Fail(s.error());
  }
  env_.log.debug("service callback success");
  std::string response;
  // A response that does not serialize is a failure, never an empty answer.
  if (Status s = call->ResMessage().Serialize(response); !s) {
    return Fail(s.error());
  }
  return response;
}

void defaultServiceServer::onTaken(std::uint64_t id) {
  const auto it = sessions_.find(id);
  // The session may have ended, by a reset or a stop, between the job's exchange and this call.
  if (it == sessions_.end() || it->second->step != Session::Step::kJob) {
    return;
  }
  Session& s = *it->second;
  s.step = Session::Step::kRunning;
  env_.loop->Cancel(s.timer);
  // Expiry closes the connection without an answer but does not interrupt the handler. One that
  // takes two seconds against a bound of one runs to its end, and onOutcome then finds no session.
  s.timer = env_.loop->After(limits_.handler, [this, id] {
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) {
      return;
    }
    found->second->timer = 0;
    end(id, Error("service callback timeout"));
  });
}

void defaultServiceServer::onOutcome(std::uint64_t id, Result<std::string> outcome) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->step != Session::Step::kRunning) {
    return;
  }
  Session& s = *it->second;
  if (outcome) {
    env_.log.debug("", {{"response-size", outcome->size()}});
    // The flag tells the client success from failure; the failure frame carries the error's text
    // instead of a response.
    s.out = EncodeServiceResponse(true, *outcome);
  } else {
    env_.log.error("", {{logging::kErrorFieldName, outcome.error()}});
    s.out = EncodeServiceResponse(false, outcome.error().what());
  }
  s.outAt = 0;
  s.step = Session::Step::kResponse;
  arm(s, limits_.step, nullptr);
  flush(s);
}

// The one way a session leaves the map while the loop runs. An unknown id is ignored. References
// to the session are dead once it returns, so callers return right after it. Without a reason it
// logs no error, as for a probe, a completed answer or a stop.
void defaultServiceServer::end(std::uint64_t id, std::optional<Error> why) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    return;
  }
  std::unique_ptr<Session> s = std::move(it->second);
  sessions_.erase(it);
  if (s->job != nullptr) {
    int queued = kQueued;
    // Does nothing if the job was taken or already abandoned by the queue timer. The load that
    // follows covers both ways of being abandoned.
    s->job->state.compare_exchange_strong(queued, kAbandoned);
    if (s->job->state.load() == kAbandoned) {
      // The request's bytes go now, not when somebody spins.
      env_.jobs->Discard(s->slot);
    }
  }
  env_.loop->Cancel(s->timer);
  // Unwatched before the close, because the kernel may give the same number to the next
  // connection.
  env_.loop->Unwatch(s->fd);
  ::close(s->fd);
  if (why) {
    env_.log.error("session error",
                   {{logging::kErrorFieldName, fmt::format("remoteClientSession {} error: {}", s->peer, why->what())}});
  }
  env_.log.debug("service session removed", {{"session", s->peer}});
  env_.log.debug("remoteClientSession.start exit");
}

}  // namespace tarvo::ros
