// The gateway's HTTP server: "/health", "/sdp/configs" and "/sdp", each
// with its handler chain; every other path answers 404.
//
//   /health       GET   method filter
//   /sdp/configs  GET   logging, CORS, method filter, token check, errors
//   /sdp          POST  logging, CORS, method filter, token check, errors
//
// Plain HTTP; requests are handled each on a task of the server's pool, so
// several offers are worked on at once.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/components/int/mediabridge/middleware.h"
#include "internal/components/int/mediabridge/peers.h"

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
  // Stops listening and ends every open connection; a ListenAndServe that
  // has not begun yet returns at once when it does.
  Status Close();
  // The port bound by ListenAndServe; 0 before it has bound.
  int Port() const { return port_.load(); }

 private:
  void Route(const httplib::Request& req, httplib::Response& res);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> port_{0};
};

}  // namespace tarvo::kinds::mediabridge
