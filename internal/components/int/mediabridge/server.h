// The gateway's HTTP server: "/health", "/sdp/configs" and "/sdp", each
// with its handler chain; every other path answers 404.
//
//   /health       GET   method filter
//   /sdp/configs  GET   logging, CORS, method filter, token check, errors
//   /sdp          POST  logging, CORS, method filter, token check, errors
//
// Plain HTTP/1.1, one request per connection, each connection on a task of
// its own, so several offers are worked on at once. The server reads a
// request's head first and its body only once the request has passed every
// check in front of its controller (method, token): a refused request is
// answered without its body being read, and the connection is closed.
// Bodies are capped, receiving a request has a deadline, and the
// connections of one client address and of all clients are bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/components/int/mediabridge/middleware.h"
#include "internal/components/int/mediabridge/peers.h"

namespace tarvo::httpserver {
class Connection;
}  // namespace tarvo::httpserver

namespace tarvo::kinds::mediabridge {

inline constexpr std::string_view kHealthBody = R"({"status": "UP"})";

// The SDP controllers over the peer service.
class SDPController {
 public:
  SDPController(logging::Logger log, std::shared_ptr<WebRTCService> service)
      : logger_(std::move(log)), webRTCService_(std::move(service)) {}
  std::optional<HttpError> PostSDP(const httplib::Request& req, httplib::Response& res) const;
  std::optional<HttpError> GetSDPConfiguration(const httplib::Request& req, httplib::Response& res) const;

 private:
  logging::Logger logger_;
  std::shared_ptr<WebRTCService> webRTCService_;
};

// The bounds of the HTTP side.
struct HttpLimits {
  // The largest body read; an offer is some kilobytes. Beyond it: 413.
  std::size_t MaxBodyBytes = 256 * 1024;
  // The largest request line and headers together. Beyond it: 431.
  std::size_t MaxHeadBytes = 16 * 1024;
  // How long receiving one request (head and body) may take from the
  // moment the connection was accepted. Beyond it: 408 and the connection
  // is closed.
  std::chrono::milliseconds RequestTimeout{10000};
  // How long writing one response may take.
  std::chrono::milliseconds WriteTimeout{10000};
  // Open connections of one client address, and of all clients; a
  // connection beyond either is answered 503 and closed at once.
  std::size_t MaxConnectionsPerClient = 8;
  std::size_t MaxConnections = 64;
};

struct ServerOptions {
  std::string JwksEndpoint;
  std::optional<ICEServerConfig> ICEServers;
  std::string Gateway;
  std::string Address;
  CorsOptions Cors;
  logging::Logger Log;
  // Where the peers live; a set of the server's own when none is given.
  std::shared_ptr<PeerSet> Peers;
  // The peer service; made from the options above when none is given.
  std::shared_ptr<WebRTCService> Service;
  HttpLimits Limits = {};
  // The bounds of the peers the service made from these options keeps.
  PeerLimits PeerBounds = {};
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address and serves until Close; the error that ended the
  // serving (a listen failure, or the closed server's error after Close).
  Error ListenAndServe();
  // Stops listening and ends every open connection (waiting for handlers
  // at work to return); a ListenAndServe that has not begun yet returns at
  // once when it does.
  Status Close();
  // The port bound by ListenAndServe; 0 before it has bound.
  int Port() const { return port_.load(); }

 private:
  void Route(const httplib::Request& req, httplib::Response& res);
  // Serves the one request of an accepted connection.
  void ServeConnection(httpserver::Connection& connection);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> port_{0};
};

}  // namespace tarvo::kinds::mediabridge
