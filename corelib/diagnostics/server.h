// The diagnostics HTTP server: a small local server for looking into a
// running process. A request router (Mux) keeps a description of every route
// and serves an index of them for every path no route matches; route sets
// are registration functions (Handler) applied when the server is made.
//
//   auto server = diagnostics::NewServer(log, {diagnostics::WithLogLevel(), diagnostics::WithPprof()});
//   const std::string address = server->Start(ctx, "6060");   // "127.0.0.1:6060"; "" when it cannot listen
//
// Routes: a path without a trailing "/" matches only itself; one with a
// trailing "/" matches itself and every path below it; the longest match
// wins; a subtree route's path without its "/" is redirected (301) to it.
//
// The server answers every request at once, whatever its method (a body is
// read only when the request announces one, and at most kMaxRequestBody bytes
// of it: a longer one is answered 413). Each connection is served by a task
// of its own, at most kMaxConnections at once, while one accept task takes
// new connections: a slow or idle client holds up nobody else. Every client
// is local, from one address, so there is no bound per client: a connection
// beyond the cap ends the one that has been waiting longest on its client
// (for its request, or for its answer to be read), and is answered 503 and
// closed only when every connection is running a handler. A request's line, headers and body must arrive within
// kRequestLimit of the server starting to wait for it; a client that is slower
// gets 408 and is closed. A request whose Host is neither the bound address
// nor "localhost", with the bound port, gets 403: the server serves plain HTTP
// on the address given to NewServer (loopback unless told otherwise), and a
// web page on the same machine must not reach its routes through a name of
// its own (they change the log level, show stacks and the command line, and
// check nobody). A handler's request context ends when the client goes away.
//
// The server is built on the tree's own small HTTP server parts
// (corelib/httpserver), which give a deadline for a whole request and a sign
// that the client has gone: HTTP/1.0 and 1.1, keep-alive, bodies by length
// or chunked.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/logging/logging.h"

namespace tarvo::diagnostics {

// The limits of the server (see above).
inline constexpr std::size_t kMaxConnections = 128;
inline constexpr std::size_t kMaxRequestBody = 8 * 1024;
inline constexpr std::size_t kMaxRequestHeader = 16 * 1024;
inline constexpr std::chrono::seconds kRequestLimit{5};
// How long a kept-alive connection waits for its next request.
inline constexpr std::chrono::seconds kIdleLimit{2};

// One request as a handler sees it. Header names are in lower case.
struct Request {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;
  std::string body;
  Context ctx;  // derived from the server's context; ends when the client goes away

  // The first value of a header (name in any case), or "".
  std::string Header(std::string_view name) const;
  // The first value of a query key, or "".
  std::string Param(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces the header of that name.
  void SetHeader(std::string name, std::string value);
  // The value of a header (name in any case), or "".
  std::string Header(std::string_view name) const;
};

using HandlerFunc = std::function<void(Response& response, const Request& request)>;

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual void ServeHTTP(Response& response, const Request& request) = 0;
};

class Mux {
 public:
  virtual ~Mux() = default;
  // A copy of the descriptions by path ("" for routes without one).
  virtual std::map<std::string, std::string> Descriptions() = 0;
  virtual void HandleFunc(const std::string& path, HandlerFunc handler) = 0;
  virtual void HandleFuncWithDescription(const std::string& path, const std::string& description,
                                         HandlerFunc handler) = 0;
  virtual void Handler(const std::string& path, std::shared_ptr<HttpHandler> handler) = 0;
  virtual void HandlerWithDescription(const std::string& path, const std::string& description,
                                      std::shared_ptr<HttpHandler> handler) = 0;
};

// A route registration.
using Handler = std::function<void(Mux& mux)>;

class Server {
 public:
  virtual ~Server() = default;
  // Listens on port (0: one the system chooses) and serves in tasks of the
  // server's own; returns "host:port", or "" after logging "failed to serve
  // port" with the field "port". The server serves until it is destroyed.
  virtual std::string Start(const Context& ctx, const std::string& port) = 0;
  // Answers one request as the server would (for tests and in-process callers).
  virtual Response Serve(const Request& request) = 0;
  // The connections being served now (at most kMaxConnections), not counting
  // those already ended to make room for a newer one.
  virtual std::size_t Connections() = 0;
};

// The router with every registration applied, in order. A duplicate or
// malformed path is logged with "unexpected error in mux handleFunc" (or the
// sister message of the operation used) and the fields "panic_value",
// "panic_type" and "stack", and skipped.
std::unique_ptr<Server> NewServer(const logging::Logger& log, const std::vector<Handler>& handlers,
                                  std::string host = "127.0.0.1");

// "/logging": GET the process-wide log level, PUT {"level": name} (content
// type exactly "application/json") to set it; other methods get 405.
Handler WithLogLevel();

// "/debug/pprof/" (the index and the named profiles "goroutine", "heap",
// "threadcreate"), "/debug/pprof/cmdline", "/debug/pprof/profile",
// "/debug/pprof/symbol" and "/debug/pprof/trace".
Handler WithPprof();

// The process's one CPU profiler, behind "/debug/pprof/profile?seconds=n" and
// the agent's profile service: takes a CPU profile over the time (less when
// the context ends first) and returns it in the gzip-compressed profile
// format, or fails (also when a profile is already being taken). The program
// installs it where a CPU profiler is linked; without one the route answers
// 501.
using CpuProfiler = std::function<Result<std::string>(const Context& ctx, std::chrono::nanoseconds duration)>;
void SetCpuProfiler(CpuProfiler profiler);
// The installed profiler; empty when there is none.
CpuProfiler GetCpuProfiler();

// The text with "<", ">", "&", '"' and "'" written as HTML character references.
std::string EscapeHtml(std::string_view text);

}  // namespace tarvo::diagnostics
