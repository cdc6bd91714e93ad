/*
 * Serves XML-RPC calls over HTTP. The constructor's callback takes a slot for a connection, calls
 * One for request after request until it returns false, and gives the slot back. One reads a head
 * and a body, passes the body to Handler::Serve and writes what comes back. A call that fails is
 * still answered with status 200 and a fault document; HTTP error statuses are for requests that
 * never reach the handler. Slots bound the connections, while closing_ and serving_ let Stop wait
 * for calls under way.
 */
#include "roswire/xmlrpc/handler.h"

#include <fmt/core.h>
#include <sys/socket.h>

#include <map>
#include <optional>

#include "roswire/xmlrpc/codec.h"

namespace tarvo::xmlrpc {
namespace {

std::string Fault(std::string_view text) {
  std::string out;
  (void)emitFault(out, 1, text);  // a code and a text always write
  return out;
}

using RealClock = httpserver::RealClock;
// Counted from the start of a write, apart from the deadlines for reading.
constexpr auto kWriteLimit = std::chrono::seconds(10);

std::string Plain(int status, std::string_view reason) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason);
}

// Answers a request that cannot be served and ends the connection.
void Refuse(httpserver::Connection& connection, int status, std::string_view reason) {
  if (connection.Write(Plain(status, reason), RealClock::now() + kWriteLimit)) {
    connection.Linger(std::chrono::milliseconds(200), 64 * 1024);
  }
}

}  // namespace

// The connections being served, each with its client's address and whether
// it waits on its client (for a request, or for its answer to be taken) or
// runs a method. A connection beyond a bound ends the waiting one that has
// waited longest (of its client, when the client's bound is reached).
class Server::Slots {
 public:
  // A bound of 0 means no bound: Enter then skips its check.
  Slots(std::size_t max, std::size_t per_client) : max_(max), per_client_(per_client) {}

  // A slot for the connection on fd, or none when every connection that
  // would have to make room runs a method.
  std::optional<std::uint64_t> Enter(int fd, const std::string& client) {
    // One lock covers counting, ending and adding, so two connections cannot both take the last
    // place. With per_client_ 2 and two waiting connections of one client, a third ends the one
    // that has waited longer, which brings the count to 1, and then goes in. That also lowers the
    // total, so the second check ends no other.
    const core::MutexLock lock(mu_);
    if (per_client_ > 0 && Held(&client) >= per_client_ && !EndOldest(&client)) {
      return std::nullopt;
    }
    if (max_ > 0 && Held(nullptr) >= max_ && !EndOldest(nullptr)) {
      return std::nullopt;
    }
    const std::uint64_t id = next_++;
    // The slot starts out waiting, so a connection that has not yet sent a byte can be ended to
    // make room.
    slots_.emplace(id, Slot{.fd = fd, .client = client, .since = RealClock::now()});
    return id;
  }
  void Waiting(std::uint64_t id, bool waiting) {
    const core::MutexLock lock(mu_);
    if (const auto it = slots_.find(id); it != slots_.end()) {
      it->second.waiting = waiting;
      it->second.since = RealClock::now();
    }
  }
  void Leave(std::uint64_t id) {
    const core::MutexLock lock(mu_);
    // Takes mu_, which EndOldest holds through its shutdown call, so once this returns no shutdown
    // can reach the descriptor.
    slots_.erase(id);
  }

 private:
  struct Slot {
    int fd = -1;
    std::string client;
    RealClock::time_point since;
    bool waiting = true;
    // The slot stays in the map until its own task leaves, but is no longer counted or picked.
    bool ended = false;
  };

  // Slots not ended, of the client or of all.
  std::size_t Held(const std::string* client) const TARVO_REQUIRES(mu_) {
    std::size_t n = 0;
    for (const auto& [id, slot] : slots_) {
      n += !slot.ended && (client == nullptr || slot.client == *client) ? 1 : 0;
    }
    return n;
  }
  // Ends the connection that has waited longest (of the client, or of all).
  bool EndOldest(const std::string* client) TARVO_REQUIRES(mu_) {
    Slot* oldest = nullptr;
    for (auto& [id, slot] : slots_) {
      // On equal times the lower id is kept, since the map runs in id order and the comparison is
      // strict.
      if (slot.waiting && !slot.ended && (client == nullptr || slot.client == *client) &&
          (oldest == nullptr || slot.since < oldest->since)) {
        oldest = &slot;
      }
    }
    if (oldest == nullptr) {
      return false;
    }
    // Its reads and writes return at once; its own task closes the socket
    // after Leave, so the descriptor is still its own here.
    (void)::shutdown(oldest->fd, SHUT_RDWR);
    oldest->ended = true;
    return true;
  }

  const std::size_t max_;
  const std::size_t per_client_;
  core::Mutex mu_;
  std::map<std::uint64_t, Slot> slots_ TARVO_GUARDED_BY(mu_);
  std::uint64_t next_ TARVO_GUARDED_BY(mu_) = 0;
};

std::string Handler::Serve(std::string_view body) {
  {
    core::MutexLock lock(mu_);
    ++in_flight_;
  }
  // Runs without the lock, so calls can run side by side; in_flight_ counts them.
  std::string answer = Answer(body);
  {
    core::MutexLock lock(mu_);
    if (--in_flight_ == 0) {
      idle_.notify_all();
    }
  }
  return answer;
}

// Does not turn new calls away: they have to be kept out first, or one may start right after the
// return.
void Handler::WaitForShutdown() {
  core::UniqueLock lock(mu_);
  lock.Wait(idle_, [&]() TARVO_REQUIRES(mu_) { return in_flight_ == 0; });
}

std::string Handler::Answer(std::string_view body) {
  Result<ParsedRequest> request = parseRequest(body);
  if (!request) {
    return Fault("Invalid request.");
  }
  const auto it = mapping_.find(request->method);
  if (it == mapping_.end()) {
    return Fault(fmt::format("No method named '{}'.", request->method));
  }
  const Method& method = it->second;
  // A method with either function unset gets the same fault as wrong arguments.
  if (!method.accepts || !method.call || !method.accepts(request->args)) {
    return Fault(fmt::format("Method '{}' called with invalid arguments.", request->method));
  }
  Result<Value> result = method.call(request->args);
  if (!result) {
    return Fault(fmt::format("Method '{}' call failed.", request->method));
  }
  std::string out;
  // Fails for a result such as an unsigned 2^63; the partly written text is dropped and the fault
  // starts a buffer of its own.
  if (Status s = emitResponse(out, *result); !s) {
    return Fault(fmt::format("Method '{}' return an invalid result type.", request->method));
  }
  return out;
}

Server::Server(logging::Logger log, std::shared_ptr<Handler> handler, ServerLimits limits)
    : log_(std::move(log)),
      handler_(std::move(handler)),
      limits_(limits),
      slots_(std::make_unique<Slots>(limits_.max_connections, limits_.max_connections_per_client)),
      // Room for the connections being ended beside the ones served.
      server_(log_, httpserver::Limits{.max_connections = 2 * limits_.max_connections},
              Plain(503, "Service Unavailable"), "failed to accept XML-RPC connections",
              [this](httpserver::Connection& connection) {
                // Without a slot there is nothing to give back, hence the return before Leave.
                const std::optional<std::uint64_t> slot = slots_->Enter(connection.fd(), connection.client());
                if (!slot) {
                  Refuse(connection, 503, "Service Unavailable");
                  return;
                }
                for (bool first = true; One(connection, *slot, first); first = false) {
                }
                slots_->Leave(*slot);
              }) {}

Server::~Server() { Stop(); }

Result<int> Server::Listen(const std::string& host) { return server_.Listen(host, 0, SOMAXCONN); }

void Server::Start() { server_.Start(); }

// closing_ is set before the wait so that no further request joins serving_. The wait gives up
// after drain_limit, perhaps with calls still running. mu_ is released before server_.Stop, as a
// connection finishing its call needs it to lower serving_.
void Server::Stop() {
  {
    core::UniqueLock lock(mu_);
    closing_ = true;
    lock.WaitFor(drained_, limits_.drain_limit, [&]() TARVO_REQUIRES(mu_) { return serving_ == 0; });
  }
  server_.Stop();
}

bool Server::One(httpserver::Connection& connection, std::uint64_t slot, bool first) {
  using Read = httpserver::Connection::Read;
  if (!first) {
    slots_->Waiting(slot, true);
  }
  // Wait for the request's first byte; then the whole request has its
  // deadline.
  const auto wait_until = RealClock::now() + (first ? limits_.request_deadline : limits_.idle_limit);
  // Bytes left in the buffer after the last request may already begin the next one, and then there
  // is no wait.
  while (connection.input().empty()) {
    const Read r = connection.More(wait_until);
    // A kept connection that stays idle is closed without a status, since it has no request
    // pending.
    if (r == Read::kTimedOut && first) {
      Refuse(connection, 408, "Request Timeout");
    }
    if (r != Read::kOk) {
      return false;
    }
  }
  // One deadline covers head and body, and it starts anew here: with a request_deadline of 30 s, a
  // first request may take 30 s to begin and 30 s more to arrive.
  const auto deadline = RealClock::now() + limits_.request_deadline;
  httpserver::HeadRules rules;
  rules.max_head_bytes = limits_.max_head_bytes;
  httpserver::HeadParse parse;
  if (const Read r = connection.ReadHead(rules, deadline, parse); r != Read::kOk) {
    if (r == Read::kTimedOut) {
      Refuse(connection, 408, "Request Timeout");
    }
    return false;
  }
  if (parse.state == httpserver::HeadParse::State::kRefused) {
    Refuse(connection, parse.status, parse.status == 431 ? "Request Header Fields Too Large" : "Bad Request");
    return false;
  }
  const httpserver::Head& head = parse.head;
  connection.input().erase(0, head.size);
  // HTTP/1.0 closes unless asked to stay, later versions stay unless asked to close. The word
  // close is looked for first, so it wins when the header holds both.
  bool close = head.version == "HTTP/1.0";
  const std::string connection_header = httpserver::Lower(head.Header("Connection"));
  if (connection_header.find("close") != std::string::npos) {
    close = true;
  } else if (connection_header.find("keep-alive") != std::string::npos) {
    close = false;
  }

  const httpserver::BodyFrame frame = httpserver::FrameOf(head, rules.allow_equal_lengths);
  switch (frame.framing) {
    case httpserver::Framing::kMalformedLength:
    case httpserver::Framing::kLengthAndEncoding:
      Refuse(connection, 400, "Bad Request");
      return false;
    case httpserver::Framing::kUnsupportedEncoding:
      Refuse(connection, 501, "Not Implemented");
      return false;
    default:
      break;
  }
  // Checked before a 100 Continue would invite the client to send the body.
  if (frame.length > limits_.max_body_bytes) {
    Refuse(connection, 413, "Request Entity Too Large");
    return false;
  }
  const bool chunked = frame.framing == httpserver::Framing::kChunked;
  if ((frame.length > 0 || chunked) && httpserver::Lower(head.Header("Expect")) == "100-continue" &&
      !connection.Write("HTTP/1.1 100 Continue\r\n\r\n", RealClock::now() + kWriteLimit)) {
    return false;
  }
  std::string body;
  if (chunked) {
    // 0 means the body is complete, a positive number is the status to refuse with, and a negative
    // one ends the connection without an answer.
    if (const int refused = connection.ReadChunked(limits_.max_body_bytes, deadline, body); refused != 0) {
      if (refused > 0) {
        Refuse(connection, refused, refused == 413 ? "Request Entity Too Large" : "Bad Request");
      }
      return false;
    }
  } else if (frame.length > 0) {
    if (const Read r = connection.ReadAtLeast(frame.length, deadline); r != Read::kOk) {
      if (r == Read::kTimedOut) {
        Refuse(connection, 408, "Request Timeout");
      }
      return false;
    }
    // Takes just this request's bytes: with a length of 10 and 25 bytes buffered, the other 15
    // stay for the next call of One.
    body = connection.input().substr(0, frame.length);
    connection.input().erase(0, frame.length);
  }

  {
    core::MutexLock lock(mu_);
    // Tested and counted under one lock: either Stop finds this request in serving_, or the
    // request finds closing_ set.
    if (closing_) {
      Refuse(connection, 503, "Service Unavailable");
      return false;
    }
    ++serving_;
  }
  // Until the next Waiting call EndOldest passes this connection over, so a running method keeps
  // its client. Writing the answer counts as waiting again.
  slots_->Waiting(slot, false);
  const std::string answer = handler_->Serve(body);
  slots_->Waiting(slot, true);
  bool closing = false;
  {
    core::MutexLock lock(mu_);
    // Read again because Stop may have begun during the call; the answer then announces the close.
    closing = closing_;
  }
  close = close || closing;
  std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n", answer.size(),
                                close ? "Connection: close\r\n" : "");
  out += answer;
  // The outcome is kept rather than returned at once, so that serving_ is lowered after a failed
  // write too. Lowering it after the write makes Stop wait for the answer, not just for the
  // method.
  const bool written = connection.Write(out, RealClock::now() + kWriteLimit);
  {
    core::MutexLock lock(mu_);
    if (--serving_ == 0) {
      drained_.notify_all();
    }
  }
  return written && !close;
}

}  // namespace tarvo::xmlrpc
