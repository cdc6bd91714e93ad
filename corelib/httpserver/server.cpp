/*
 * Listens on a TCP port and serves each accepted connection in a task of its own. Listen opens the
 * socket and the stop eventfd, Start runs AcceptLoop, and AcceptLoop wraps each admitted socket in
 * a Connection for serve_. Connection's reading methods gather bytes in in_ through More, the one
 * place that receives. Stop writes the eventfd, which is never read back, so it stays readable and
 * wakes each poll that watches it.
 */
#include "corelib/httpserver/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarvo::httpserver {
namespace {

// Rounds up, so that 0.3 ms left gives 1 and a poll does not spin at 0 just before the deadline. A
// past deadline gives 0, never a negative value, which poll would take as no limit. Because of the
// 60 s cap, a longer wait in More takes several polls.
int MillisUntil(RealClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - RealClock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

std::pair<std::string, int> PeerOf(const sockaddr_storage& peer) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  int port = 0;
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
    port = ntohs(in6->sin6_port);
  } else if (peer.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&peer);
    ::inet_ntop(AF_INET, &in4->sin_addr, text.data(), text.size());
    port = ntohs(in4->sin_port);
  }
  return {std::string(text.data()), port};
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Connection::Connection(Fd fd, int stop, std::string client, int client_port)
    : fd_(std::move(fd)), stop_(stop), client_(std::move(client)), client_port_(client_port) {}

// Appends at most one receive of 4096 bytes to in_. The stop is checked before the data, so after
// a stop waiting bytes stay unread. A deadline already past still polls once with 0 ms, so bytes
// that are there are taken before kTimedOut is given.
Connection::Read Connection::More(RealClock::time_point deadline) {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{fd_.get(), POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), MillisUntil(deadline));
    if (ready < 0 && errno != EINTR) {
      return Read::kClosed;
    }
    if (fds[1].revents != 0) {
      return Read::kStopped;
    }
    if (ready > 0) {
      std::array<char, 4096> buffer{};
      const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        in_.append(buffer.data(), static_cast<std::size_t>(n));
        return Read::kOk;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return Read::kClosed;
      }
    }
    if (RealClock::now() >= deadline) {
      return Read::kTimedOut;
    }
  }
}

// Sends first and polls only when the socket takes no more, so a reply that fits the send buffer
// goes out even after a stop. False may come after part of the data was sent.
bool Connection::Write(std::string_view data, RealClock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    std::array<pollfd, 2> fds{pollfd{fd_.get(), POLLOUT, 0}, pollfd{stop_, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), MillisUntil(deadline)) == 0 || fds[1].revents != 0 ||
        RealClock::now() >= deadline) {
      return false;
    }
  }
  return true;
}

Connection::Read Connection::ReadHead(const HeadRules& rules, RealClock::time_point deadline, HeadParse& out) {
  for (;;) {
    // Parses from the start of in_ each time and leaves the head there, so a body begins at
    // out.head.size. A refused head also returns kOk: the caller must look at out.state.
    out = ParseHead(in_, rules);
    if (out.state != HeadParse::State::kIncomplete) {
      return Read::kOk;
    }
    if (const Read r = More(deadline); r != Read::kOk) {
      return r;
    }
  }
}

Connection::Read Connection::ReadAtLeast(std::size_t n, RealClock::time_point deadline) {
  while (in_.size() < n) {
    if (const Read r = More(deadline); r != Read::kOk) {
      return r;
    }
  }
  return Read::kOk;
}

int Connection::ReadChunked(std::size_t max_body, RealClock::time_point deadline, std::string& body) {
  ChunkedDecoder decoder(max_body);
  for (;;) {
    // The decoder holds an offset into in_, so nothing may be cut from its front between rounds.
    // Only a whole body is erased, which leaves a following request in place.
    const auto state = decoder.Feed(in_);
    if (state == ChunkedDecoder::State::kDone) {
      body = decoder.body();
      in_.erase(0, decoder.used());
      return 0;
    }
    if (state == ChunkedDecoder::State::kRefused) {
      return decoder.status();
    }
    if (const Read r = More(deadline); r != Read::kOk) {
      return r == Read::kTimedOut ? 408 : -1;
    }
  }
}

// Closing with unread input can make TCP reset the connection and cost the client the reply, so
// what still comes is read and dropped. The bound is checked between receives: with bytes at 5000,
// up to 8192 may be dropped.
void Connection::Linger(std::chrono::milliseconds time, std::size_t bytes) {
  (void)::shutdown(fd_.get(), SHUT_WR);
  const auto until = RealClock::now() + time;
  for (std::size_t dropped = 0; dropped < bytes;) {
    in_.clear();
    if (More(until) != Read::kOk) {
      break;
    }
    dropped += in_.size();
  }
  in_.clear();
}

// Runs fn in a task while this thread watches the socket, and cancels fn's context on a hangup or
// a stop. POLLRDHUP also fires when the client only shuts its sending side, so that counts as gone
// too.
bool Connection::WatchWhile(const Context& parent, const std::function<void(const Context&)>& fn) {
  auto [ctx, cancel] = WithCancel(parent);
  bool gone = false;
  const Fd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without the eventfd nothing could tell the loop that fn is over, so fn runs here unwatched and
  // the result is false.
  if (done.get() < 0) {
    fn(ctx);
  } else {
    Task handler(Context::Background(), [&](const Context&) {
      fn(ctx);
      (void)::eventfd_write(done.get(), 1);
    });
    for (;;) {
      // Once the client is gone its slot holds -1, which poll skips; the hangup would otherwise be
      // reported every round and the loop would spin until fn ends.
      std::array<pollfd, 3> fds{pollfd{done.get(), POLLIN, 0}, pollfd{gone ? -1 : fd_.get(), POLLRDHUP, 0},
                                pollfd{stop_, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        break;
      }
      if (fds[0].revents != 0) {
        break;
      }
      if (fds[1].revents != 0) {
        gone = true;
        cancel();
      }
      if (fds[2].revents != 0) {
        cancel();
        break;  // fn sees its ended context; the task's end is awaited below
      }
    }
    // The task uses ctx, fn and done by reference, so each way out of the loop must pass this
    // wait.
    handler.wait();
  }
  cancel();
  return gone;
}

Server::Server(logging::Logger log, Limits limits, std::string busy, std::string accept_failure,
               ConnectionFunc serve)
    : log_(std::move(log)),
      limits_(limits),
      busy_(std::move(busy)),
      accept_failure_(std::move(accept_failure)),
      serve_(std::move(serve)) {}

Server::~Server() { Stop(); }

// Keeps the first address that can be bound; if none can, the last one's error is reported.
// resolved turns false only when the lookup fails. With port 0 the system picks the port, and the
// result is read back from the socket.
Result<int> Server::Listen(const std::string& host, int port, int backlog, bool* resolved) {
  if (resolved != nullptr) {
    *resolved = true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0 || found == nullptr) {
    if (resolved != nullptr) {
      *resolved = false;
    }
    return Fail("{}", rc != 0 ? ::gai_strerror(rc) : "no address");
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  std::string failure;
  Fd sock;
  for (const addrinfo* ai = found; ai != nullptr && sock.get() < 0; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
      failure = std::strerror(errno);
      continue;
    }
    // Address reuse only, never a port shared with other listeners
    // (SO_REUSEPORT would hide a port already in use).
    int yes = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), backlog) != 0) {
      failure = std::strerror(errno);
      continue;
    }
    sock = std::move(fd);
  }
  if (sock.get() < 0) {
    return Fail("{}", failure);
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail("{}", std::strerror(errno));
  }
  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.get() < 0) {
    return Fail("{}", std::strerror(errno));
  }
  // Set only after everything that can fail, so a failed Listen leaves the members as they were.
  listener_ = std::move(sock);
  stop_ = std::move(stop);
  return PeerOf(address).second;
}

void Server::Start() {
  if (accept_ != nullptr || listener_.get() < 0) {
    return;
  }
  // Made before the accept task, which spawns into it.
  connections_ = std::make_unique<TaskGroup>();
  accept_ = std::make_unique<Task>(Context::Background(), "http-accept", [this](const Context&) { AcceptLoop(); });
}

void Server::Stop() {
  if (stop_.get() >= 0) {
    (void)::eventfd_write(stop_.get(), 1);
  }
  // The accept task goes before the group, because AcceptLoop uses connections_. A second Stop, as
  // from the destructor, finds both pointers empty.
  accept_.reset();
  if (connections_ != nullptr) {
    connections_->wait();
    connections_.reset();
  }
}

void Server::Closed(const std::string& client) {
  const core::MutexLock lock(mu_);
  // The entry goes with its last connection, so the map holds only clients with a connection open.
  if (auto it = per_client_.find(client); it != per_client_.end() && --it->second == 0) {
    per_client_.erase(it);
  }
  open_.fetch_sub(1);
}

// Takes connections until the server stops, each to a task of its own.
void Server::AcceptLoop() {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{listener_.get(), POLLIN, 0}, pollfd{stop_.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      log_.error(accept_failure_, {{logging::kErrorFieldName, std::strerror(errno)}});
      return;
    }
    if (fds[1].revents != 0) {
      return;
    }
    if (fds[0].revents == 0) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    Fd client(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length,
                        SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client.get() < 0) {
      // The waiting connection keeps the listener readable, so without a pause the loop would
      // spin. The pause polls stop_, so a stop cuts it short.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: try again shortly.
        std::array<pollfd, 1> wait{pollfd{stop_.get(), POLLIN, 0}};
        (void)::poll(wait.data(), wait.size(), 50);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
                 errno != EPROTO && errno != EPERM) {
        log_.error(accept_failure_, {{logging::kErrorFieldName, std::strerror(errno)}});
        return;
      }
      continue;
    }
    auto [address, port] = PeerOf(peer);
    {
      // Check and count share one lock, so Closed cannot change the numbers in between. A
      // per-client limit of 0 means none, while a max_connections of 0 turns everyone away.
      const core::MutexLock lock(mu_);
      const std::size_t of_client = per_client_.contains(address) ? per_client_[address] : 0;
      if (open_.load() >= limits_.max_connections ||
          (limits_.max_connections_per_client != 0 && of_client >= limits_.max_connections_per_client)) {
        (void)::send(client.get(), busy_.data(), busy_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)::shutdown(client.get(), SHUT_RDWR);
        continue;
      }
      ++per_client_[address];
      open_.fetch_add(1);
    }
    auto connection = std::make_shared<Connection>(std::move(client), stop_.get(), address, port);
    connections_->spawn([this, connection](const Context&) mutable {
      serve_(*connection);
      // Copied out, since the name is needed after the connection is gone.
      const std::string who = connection->client();
      connection.reset();  // closes the socket before the count drops
      Closed(who);
    });
  }
}

}  // namespace tarvo::httpserver
