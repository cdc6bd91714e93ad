// gRPC-Web for browsers on the agent's own HTTP/1.1 server: each POST of
// "/<package.Service>/<Method>" with an "application/grpc-web",
// "application/grpc-web+proto" or "application/grpc-web-text" body becomes
// one call through a gRPC channel (a server's in-process channel), so that
// the server's handlers, and the token check in front of them, serve both
// transports alike.
//
//   grpcweb::Adaptor web(server->InProcessChannel(args), {.log = log});
//   httpserver::Server http(log, limits, busy, "...", [&](auto& c) { web.Serve(c); });
//
// Request headers become call metadata (lower case, the transport's own
// left out, values gRPC would refuse answered InvalidArgument), and
// "grpc-timeout" the call's deadline. Answers go out chunked, each message
// a data frame as it arrives, then the status and message in a trailer
// frame; a call that sent nothing is answered trailers-only. The client
// going away cancels the call. CORS: every origin, every path; a preflight
// allows the headers it asks for, and answers expose "grpc-status" and
// "grpc-message". A body is bounded by the message limit before any of it
// is read (ResourceExhausted).
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/httpserver/server.h"

namespace tarvo::grpcweb {

struct Options {
  // The largest message; a request body may hold one message and its
  // frame header.
  std::size_t max_message_bytes = 10'000'000;
  std::size_t max_head_bytes = 16 * 1024;
  // Receiving one request, head and body, from its first byte (and an idle
  // keep-alive connection's wait for its next request).
  std::chrono::milliseconds request_timeout{10000};
  // Writing one piece of an answer.
  std::chrono::milliseconds write_timeout{10000};
  // Every request that carries "Origin" is refused with 403: for an
  // endpoint whose calls are not authenticated, so that no web page a
  // browser opens can drive it.
  bool refuse_origins = false;
  logging::Logger log = logging::Nop();
};

class Adaptor {
 public:
  Adaptor(std::shared_ptr<grpc::Channel> channel, Options options);

  // Serves the requests of one connection, one after another, until the
  // client closes it, a request asks to, or the server stops.
  void Serve(httpserver::Connection& connection);

  const Options& options() const { return options_; }

 private:
  struct Request;
  // False when the connection is to be closed.
  bool ServeOne(httpserver::Connection& connection);
  bool Call(httpserver::Connection& connection, const Request& request);

  const std::shared_ptr<grpc::Channel> channel_;
  const Options options_;
};

}  // namespace tarvo::grpcweb
