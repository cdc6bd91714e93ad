// A small HTTP/1.1 server's moving parts, for servers that answer every
// request themselves: a listening socket, one accept task that hands each
// connection to a task of its own (bounded in all and per client address;
// one beyond a bound gets a fixed answer and is closed), and a Connection
// that reads a head (request.h) and a body under a deadline, writes, tells
// whether the client went away while a handler works, and closes without
// losing its last answer. What a server does between head and body (check
// its names, a token, the method) is its own code in its connection
// function: nothing of the body is read before it asks.
//
//   httpserver::Server server(log, {.max_connections = 64}, busy_answer,
//                             [](httpserver::Connection& c) { ... });
//   auto port = server.Listen("127.0.0.1", 0, SOMAXCONN);
//   server.Start();
//   ...
//   server.Stop();   // also in the destructor
//
// Socket waits run on the real steady clock: the kernel's time-outs follow
// it, not the agent clock that tests may hold still.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/httpserver/request.h"
#include "corelib/logging/logging.h"

namespace tarvo::httpserver {

using RealClock = std::chrono::steady_clock;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// One accepted connection.
class Connection {
 public:
  enum class Read { kOk, kClosed, kTimedOut, kStopped };

  // stop: readable once the server stops.
  Connection(Fd fd, int stop, std::string client, int client_port);

  // Appends what the socket holds to input(), waiting until the deadline.
  Read More(RealClock::time_point deadline);
  // Writes all of data before the deadline (and before the server stops).
  bool Write(std::string_view data, RealClock::time_point deadline);

  // Reads until input() holds a whole head, a refused one, or the read
  // fails: kOk with the parse (done or refused), or why not; a head too
  // large is a refused parse with 431.
  Read ReadHead(const HeadRules& rules, RealClock::time_point deadline, HeadParse& out);
  // Reads until input() holds at least n bytes.
  Read ReadAtLeast(std::size_t n, RealClock::time_point deadline);
  // A chunked body from the start of input(), which it then drops: 0 when
  // whole, else the decoder's refusal (ChunkedDecoder::status()), 408 late,
  // -1 when the connection ended.
  int ReadChunked(std::size_t max_body, RealClock::time_point deadline, std::string& body);

  // Ends the sending side and reads and drops what the client still sends,
  // for at most the time or the bytes: closing on unread data would reset
  // the connection, and the client could lose the answer.
  void Linger(std::chrono::milliseconds time, std::size_t bytes);

  // Runs fn on a task of its own while watching the socket; the context
  // given to fn (derived from parent) ends when the client goes away or
  // the server stops. True when the client went away.
  bool WatchWhile(const Context& parent, const std::function<void(const Context&)>& fn);

  // Read and not yet used.
  std::string& input() { return in_; }
  int fd() const { return fd_.get(); }
  const std::string& client() const { return client_; }
  int client_port() const { return client_port_; }

 private:
  Fd fd_;
  const int stop_;
  const std::string client_;
  const int client_port_;
  std::string in_;
};

struct Limits {
  // Open connections in all, and of one client address (0: no bound).
  std::size_t max_connections = 128;
  std::size_t max_connections_per_client = 0;
};

class Server {
 public:
  using ConnectionFunc = std::function<void(Connection& connection)>;

  // busy: sent as it is to a connection beyond a bound. accept_failure:
  // the message logged when accepting fails for good.
  Server(logging::Logger log, Limits limits, std::string busy, std::string accept_failure, ConnectionFunc serve);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on host (every interface when empty) and port (0: one the
  // system chooses); the port bound. resolved is false when the host
  // could not be resolved.
  Result<int> Listen(const std::string& host, int port, int backlog, bool* resolved = nullptr);
  // Takes connections on a task of its own until Stop.
  void Start();
  // Stops taking connections, ends the open ones (their reads and writes
  // return kStopped / false and a WatchWhile's context ends) and waits
  // for their tasks. Idempotent.
  void Stop();
  bool listening() const { return listener_.get() >= 0; }
  std::size_t open() const { return open_.load(); }

 private:
  void AcceptLoop();
  void Closed(const std::string& client);

  const logging::Logger log_;
  const Limits limits_;
  const std::string busy_;
  const std::string accept_failure_;
  const ConnectionFunc serve_;
  Fd listener_;
  Fd stop_;
  core::Mutex mu_;
  std::map<std::string, std::size_t> per_client_ TARVO_GUARDED_BY(mu_);
  std::atomic<std::size_t> open_{0};
  std::unique_ptr<TaskGroup> connections_;
  std::unique_ptr<Task> accept_;
};

}  // namespace tarvo::httpserver
