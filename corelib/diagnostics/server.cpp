/*
 * Serves a process's diagnostics over HTTP/1.1: log level, stack and memory figures, CPU profiles,
 * symbol names and an HTML index of the routes. NewServer builds an HttpServer and lets each given
 * Handler add routes to its mux; Start then binds the port and begins serving. A connection takes
 * a slot and passes through HttpServer::One once per request, which reads and checks the request,
 * runs the route's handler on a separate task and writes the serialised answer. The slot table is
 * shared by all connections and decides which one gives way when the limit is reached. The CPU
 * profiler is process-wide state behind its own mutex, set apart from any server.
 */
#include "corelib/diagnostics/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/diagnostics/profile.h"
#include "corelib/diagnostics/stacks.h"
#include "corelib/diagnostics/symbols.h"
#include "corelib/httpserver/request.h"
#include "corelib/httpserver/server.h"
#include "corelib/strings/strings.h"
#include "corelib/url/url.h"

namespace tarvo::diagnostics {
namespace {

std::string Lower(std::string_view text) { return strings::ToLower(text); }


std::string JsonLine(const nlohmann::json& value) { return canonical_json::LenientDump(value) + "\n"; }

// Adapts a plain function to HttpHandler, so that routes_ holds a single kind of object whichever
// registration method was used.
class FuncHandler final : public HttpHandler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(Response& response, const Request& request) override { fn_(response, request); }

 private:
  HandlerFunc fn_;
};

// The route table. Both maps are written together in Register under the writer lock, so they hold
// the same set of paths. A bad registration is logged with a stack and dropped; nothing is thrown
// and the caller gets no result to check.
class DefaultMux final : public Mux {
 public:
  explicit DefaultMux(logging::Logger log) : log_(std::move(log)) {}

  // Returns a copy, so callers can walk it after the lock is released.
  std::map<std::string, std::string> Descriptions() override {
    const core::ReaderLock lock(mu_);
    return descriptions_;
  }
  void HandleFunc(const std::string& path, HandlerFunc handler) override {
    Register("unexpected error in mux handleFunc", path, "", std::make_shared<FuncHandler>(std::move(handler)));
  }
  void HandleFuncWithDescription(const std::string& path, const std::string& description,
                                 HandlerFunc handler) override {
    Register("unexpected error in mux handleFuncWithDescription", path, description,
             std::make_shared<FuncHandler>(std::move(handler)));
  }
  void Handler(const std::string& path, std::shared_ptr<HttpHandler> handler) override {
    Register("unexpected error in mux handler", path, "", std::move(handler));
  }
  void HandlerWithDescription(const std::string& path, const std::string& description,
                              std::shared_ptr<HttpHandler> handler) override {
    Register("unexpected error in mux handlerWithDescription", path, description, std::move(handler));
  }

  // Tries an exact path first, then the longest registered path that ends in a slash and starts
  // the request path, then a redirect to the slash form, and last the index page. With
  // "/debug/pprof/" registered, "/debug/pprof/heap" goes to that route, while "/debug/pprof" is
  // answered with a 301 to "/debug/pprof/".
  Response Serve(const Request& request) {
    Response response;
    std::shared_ptr<HttpHandler> handler;
    {
      // The lock covers the lookup alone. The shared_ptr copy keeps the handler alive afterwards,
      // so a capture of many seconds does not hold up registration, and Index can take the same
      // lock again through Descriptions.
      const core::ReaderLock lock(mu_);
      if (auto exact = routes_.find(request.path); exact != routes_.end()) {
        handler = exact->second;
      } else {
        std::size_t best = 0;
        for (const auto& [path, h] : routes_) {
          // Only paths ending in a slash act as prefixes. A route such as "/logging" therefore
          // matches exactly and does not catch "/logging/x" or "/loggingx".
          if (path.ends_with('/') && request.path.starts_with(path) && path.size() > best) {
            best = path.size();
            handler = h;
          }
        }
        if (handler == nullptr && routes_.contains(request.path + "/")) {
          response.status = 301;
          response.SetHeader("Location", request.path + "/");
          response.SetHeader("Content-Type", "text/html; charset=utf-8");
          response.body = "<a href=\"" + EscapeHtml(request.path + "/") + "\">Moved Permanently</a>.\n\n";
          return response;
        }
      }
    }
    if (handler == nullptr) {
      // An unmatched path gets the index with status 200, not a 404.
      Index(response);
    } else {
      handler->ServeHTTP(response, request);
    }
    return response;
  }

 private:
  void Register(std::string_view message, const std::string& path, const std::string& description,
                std::shared_ptr<HttpHandler> handler) {
    std::string fault;
    {
      const core::WriterLock lock(mu_);
      if (path.empty() || path.front() != '/') {
        fault = "http: invalid pattern " + path;
      } else if (handler == nullptr) {
        fault = "http: nil handler";
      } else if (routes_.contains(path) || path == "/") {
        // "/" is refused as if already taken, because the index stands there: it answers whatever
        // no route matches. A repeated path keeps its first handler and description.
        fault = "http: multiple registrations for " + path;
      } else {
        routes_[path] = std::move(handler);
        descriptions_[path] = description;
      }
    }
    // Logged after the lock is released, so neither taking the stack nor writing the line delays
    // requests that need the route table.
    if (!fault.empty()) {
      log_.error(message, {{"panic_value", fault}, {"panic_type", "string"}, {"stack", CurrentStack()}});
    }
  }

  // Paths are escaped but descriptions are inserted as they are, since they carry markup of their
  // own, such as the log level selector with its script. Whoever registers a description must
  // supply finished HTML.
  void Index(Response& response) {
    std::string body =
        "<html>\n<head>\n<title>/debug/pprof/</title>\n<style>\n.profile-name{\n\tdisplay:inline-block;\n"
        "\twidth:6rem;\n}\n</style>\n</head>\n<body>\nThings to do:\n";
    for (const auto& [path, description] : Descriptions()) {  // the map keeps paths in byte order
      body += fmt::format("<h2><a href=\"{0}\">{0}</a></h2>\n<p>{1}</p>\n", EscapeHtml(path), description);
    }
    body += "</body>\n</html>\n";
    response.status = 200;
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
    response.body = std::move(body);
  }

  const logging::Logger log_;
  core::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<HttpHandler>> routes_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, std::string> descriptions_ TARVO_GUARDED_BY(mu_);
};


using httpserver::RealClock;

std::string_view Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // A status missing from the list gets a phrase for its class: 302 gives "Redirect" and 418
    // gives "Client Error".
    default: return status < 300 ? "OK" : status < 400 ? "Redirect" : status < 500 ? "Client Error" : "Server Error";
  }
}

std::string Trim(std::string_view text) { return std::string(strings::Trim(text, strings::kSpaceAndTab)); }

// "%XX" sequences of a path decoded ("+" stays); nullopt for a bad one.
std::optional<std::string> DecodePath(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    unsigned value = 0;
    // Two characters must follow the percent sign and both must be hex digits. "%41" becomes "A";
    // "%4" at the end is too short; in "%4g" from_chars stops after one digit, so the pointer
    // comparison fails.
    if (i + 2 >= path.size() ||
        std::from_chars(path.data() + i + 1, path.data() + i + 3, value, 16).ptr != path.data() + i + 3) {
      return std::nullopt;
    }
    out += static_cast<char>(value);
    // Skips the two digits; the loop's own increment steps over the percent sign.
    i += 2;
  }
  return out;
}

// A whole response: status line, headers, the body's length and the body.
std::string Serialise(const Response& response, bool close, bool head) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, Reason(response.status));
  for (const auto& [name, value] : response.headers) {
    const std::string lower = Lower(name);
    // These three describe the framing of the message, which is decided here from the body and the
    // close flag. A handler's own values are dropped so that they cannot contradict what is sent.
    if (lower == "content-length" || lower == "connection" || lower == "transfer-encoding") {
      continue;
    }
    out += fmt::format("{}: {}\r\n", name, value);
  }
  // Written for HEAD too, where it gives the length the body would have had although the body
  // itself is left out below.
  out += fmt::format("Content-Length: {}\r\n", response.body.size());
  if (close) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  if (!head) {
    out += response.body;
  }
  return out;
}

Response Plain(int status, std::string body) {
  Response response;
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

// The rules of a request head here: lenient line ends and leading empty
// lines, as many clients send them; a target of a path only.
constexpr httpserver::HeadRules kHeadRules = httpserver::LenientHeadRules(kMaxRequestHeader);

// How long writing one answer may take.
constexpr std::chrono::seconds kWriteLimit{30};

// The connections being served. Every client of the server is local and
// comes from the same address, so a bound per address would bound all of
// them together: instead, a connection beyond kMaxConnections ends the one
// that has been waiting longest on its client (for its request, or for its
// answer to be read), so that clients which hold connections open without
// using them cannot keep a new one out. Connections whose handler is running
// are never ended; when every one is, the new one is refused.
class Slots {
 public:
  using Id = std::uint64_t;

  // Takes a slot for the connection on fd, ending a waiting connection when
  // the slots are full; none when every slot is running a handler.
  std::optional<Id> Enter(int fd) {
    const core::MutexLock lock(mu_);
    // held_ counts the slots not yet ended, so slots_ can be larger for a while. With a limit of
    // 2, A waiting and B running, a new C ends A: held_ goes 2, 1, 2 while slots_ has three
    // entries until A's task calls Leave.
    if (held_ >= kMaxConnections) {
      auto oldest = slots_.end();
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        // Ended slots are passed over because their place has already been given away. Choosing
        // one again would lower held_ twice for one connection.
        if (it->second.waiting && !it->second.ended &&
            (oldest == slots_.end() || it->second.since < oldest->second.since)) {
          oldest = it;
        }
      }
      if (oldest == slots_.end()) {
        return std::nullopt;
      }
      // Its reads and writes return at once; its task ends and closes the
      // socket after Leave, so the descriptor is still its own here.
      (void)::shutdown(oldest->second.fd, SHUT_RDWR);
      oldest->second.ended = true;
      --held_;
    }
    // Ids come from a counter and not from the descriptor, since the system reuses descriptor
    // numbers once they are closed. A late Waiting or Leave thus cannot touch a newer connection's
    // slot.
    const Id id = next_++;
    slots_.emplace(id, Slot{.fd = fd, .since = RealClock::now()});
    ++held_;
    return id;
  }

  // The connection waits on its client from now on (waiting), or runs its
  // handler (not waiting).
  void Waiting(Id id, bool waiting) {
    const core::MutexLock lock(mu_);
    if (auto it = slots_.find(id); it != slots_.end()) {
      it->second.waiting = waiting;
      // The time restarts at each call, so the comparison in Enter measures the present wait and
      // not the age of the connection. A long-lived connection that has just been answered counts
      // as recent.
      it->second.since = RealClock::now();
    }
  }

  std::size_t Held() {
    const core::MutexLock lock(mu_);
    return held_;
  }

  void Leave(Id id) {
    const core::MutexLock lock(mu_);
    if (auto it = slots_.find(id); it != slots_.end()) {
      // An ended slot was already taken off held_ in Enter; lowering it again here would let in
      // more connections than the limit.
      if (!it->second.ended) {
        --held_;
      }
      slots_.erase(it);
    }
  }

 private:
  // A new slot starts out waiting, as its connection has yet to send a request. It can therefore
  // be ended before its first handler runs.
  struct Slot {
    int fd = -1;
    RealClock::time_point since;
    bool waiting = true;
    // Set once by Enter and not cleared; the entry stays in the map until the connection's own
    // task calls Leave.
    bool ended = false;
  };
  core::Mutex mu_;
  std::map<Id, Slot> slots_ TARVO_GUARDED_BY(mu_);
  std::size_t held_ TARVO_GUARDED_BY(mu_) = 0;  // slots not ended
  Id next_ TARVO_GUARDED_BY(mu_) = 0;
};

// Ties the socket server, the route table and the slots together. Routes are added through mux(),
// and Start makes the listening socket and the list of accepted Host values.
class HttpServer final : public Server {
 public:
  HttpServer(logging::Logger log, std::string host)
      : log_(std::move(log)),
        host_(std::move(host)),
        mux_(log_),
        // Room for the connections that are being ended beside the ones
        // served (see Slots).
        server_(log_, {.max_connections = 2 * kMaxConnections},
                Serialise(Plain(503, "too many connections\n"), true, false), "stats server failed to serve",
                [this](httpserver::Connection& connection) {
                  const auto slot = slots_.Enter(connection.fd());
                  // No slot means that each counted connection is running a handler. The client is
                  // told with a 503, and Leave is not called because nothing was entered.
                  if (!slot) {
                    (void)connection.Write(Serialise(Plain(503, "too many connections\n"), true, false),
                                           RealClock::now() + kIdleLimit);
                    return;
                  }
                  // first is true for the opening request only; One uses it to choose between the
                  // full request limit and the shorter idle limit. The loop runs until One reports
                  // that the connection is over, and then the slot is given back.
                  for (bool first = true; One(connection, *slot, first); first = false) {
                  }
                  slots_.Leave(*slot);
                }) {}

  ~HttpServer() override {
    // Cancels life_, the context One hands to WatchWhile, before the server is stopped, so
    // handlers that heed their context are told to finish first.
    cancel_();
    server_.Stop();
  }

  DefaultMux& mux() { return mux_; }

  std::size_t Connections() override { return slots_.Held(); }

  // Returns the address served as host and port, or an empty string when nothing was started; the
  // reason for a failure goes to the log only.
  std::string Start(const Context& ctx, const std::string& port) override {
    int number = -1;
    // The whole text must be a number from 0 to 65535: "80x", "", "-1" and "65536" are all
    // refused. Port 0 is let through and asks the system for a free port, which is why the code
    // below uses the bound port and not this number.
    if (auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535) {
      log_.error("failed to serve port", {{"port", port}, {logging::kErrorFieldName, "invalid port " + port}});
      return "";
    }
    if (server_.listening()) {
      log_.error("failed to serve port", {{"port", port}, {logging::kErrorFieldName, "the server is already serving"}});
      return "";
    }
    auto bound = server_.Listen(host_, number, SOMAXCONN);
    if (!bound) {
      log_.error("failed to serve port",
                 {{"port", port},
                  {logging::kErrorFieldName,
                   fmt::format("cannot listen on {}:{}: {}", host_, number, bound.error().what())}});
      return "";
    }
    // An IPv6 address is bracketed in a Host header, so "::1" on port 8080 is expected as
    // "[::1]:8080".
    const std::string authority = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    hosts_ = {Lower(fmt::format("{}:{}", authority, *bound)), fmt::format("localhost:{}", *bound)};
    // Clients leave the port out of Host when it is HTTP's default, so on port 80 the bare names
    // must match as well.
    if (*bound == 80) {
      hosts_.push_back(Lower(authority));
      hosts_.push_back("localhost");
    }
    // hosts_, life_ and cancel_ are all set before server_.Start(), because connection tasks read
    // hosts_ and life_ without a lock.
    auto [life, cancel] = WithCancel(ctx);
    life_ = life;
    cancel_ = cancel;
    server_.Start();
    return fmt::format("{}:{}", host_, *bound);
  }

  // Goes straight to the mux. The Host check, the size limits and the 500 for a throwing handler
  // belong to One and Answer and do not apply here.
  Response Serve(const Request& request) override { return mux_.Serve(request); }

 private:
  // Whether a request's Host names this server.
  bool KnownHost(const Request& request) const {
    const auto [first, last] = request.headers.equal_range("host");
    // Exactly one Host header is required; none or two count as unknown. One stores header names
    // in lower case, so this lookup covers every spelling a client may use.
    if (first == last || std::next(first) != last) {
      return false;
    }
    return std::find(hosts_.begin(), hosts_.end(), Lower(Trim(first->second))) != hosts_.end();
  }

  // The route's answer; a handler that throws gets 500.
  Response Answer(const Request& request) {
    try {
      return mux_.Serve(request);
    } catch (const std::exception& e) {
      // The exception's text goes to the log, while the client gets only the general message.
      log_.error("diagnostics handler failed", {{"path", request.path}, {logging::kErrorFieldName, e.what()}});
      return Plain(500, "Internal Server Error\n");
    }
  }

  // Sends a refusal and ends the connection, reading and dropping for a
  // moment what the client is still sending.
  static void Refuse(httpserver::Connection& connection, int status, std::string text) {
    if (!connection.Write(Serialise(Plain(status, std::move(text)), true, false), RealClock::now() + kWriteLimit)) {
      return;
    }
    // Reads on for at most half a second or 256 KiB. Closing a TCP socket with unread input can
    // reset the connection, and the client might then lose the refusal before reading it.
    connection.Linger(std::chrono::milliseconds(500), 256 * 1024);
  }

  // Reads, answers and writes one request; false when the connection ends.
  bool One(httpserver::Connection& connection, Slots::Id slot, bool first);

  const logging::Logger log_;
  const std::string host_;
  DefaultMux mux_;
  std::vector<std::string> hosts_;  // the Host values accepted, in lower case
  // Derived in Start from the caller's context, so it ends with that context or through cancel_,
  // whichever comes first.
  Context life_;
  CancelFunc cancel_;
  Slots slots_;  // before server_, whose connections use it
  httpserver::Server server_;
};

// The checks run from cheap to costly: head, path, Host, body framing, declared size, then the
// body itself. A refusal always ends the connection, since unread input could otherwise be taken
// for the next request.
bool HttpServer::One(httpserver::Connection& connection, Slots::Id slot, bool first) {
  using Read = httpserver::Connection::Read;
  const auto started = RealClock::now();
  // The first request needs no call: Enter has just created the slot as waiting, with the current
  // time.
  if (!first) {
    slots_.Waiting(slot, true);
  }
  const auto deadline = started + kRequestLimit;
  // A kept-alive connection waits a short while for its next request.
  while (connection.input().empty()) {
    // Skipped when input is left over from the previous request, as with a client that sends
    // several at once. A first request that times out gets a 408; a kept-alive connection that
    // stays idle is closed without a word, since no request was begun.
    const Read r = connection.More(first ? deadline : started + kIdleLimit);
    if (r == Read::kTimedOut && first) {
      Refuse(connection, 408, "request timed out\n");
    }
    if (r != Read::kOk) {
      return false;
    }
  }
  httpserver::HeadParse parse;
  if (const Read r = connection.ReadHead(kHeadRules, deadline, parse); r != Read::kOk) {
    if (r == Read::kTimedOut) {
      Refuse(connection, 408, "request timed out\n");
    }
    return false;
  }
  if (parse.state == httpserver::HeadParse::State::kRefused) {
    switch (parse.fault) {
      case httpserver::Fault::kHeadTooLarge:
        Refuse(connection, 431, "request header too large\n");
        break;
      case httpserver::Fault::kBadVersion:
        Refuse(connection, 505, "unsupported HTTP version\n");
        break;
      case httpserver::Fault::kMalformedHeader:
        Refuse(connection, 400, "malformed request header\n");
        break;
      default:
        Refuse(connection, 400, "malformed request line\n");
    }
    return false;
  }
  const httpserver::Head& head = parse.head;
  // Removes the head so that the buffer starts with the body. Once the body is removed too, what
  // remains belongs to the next request.
  connection.input().erase(0, head.size);

  Request request;
  request.method = head.method;
  // HTTP/1.0 closes after one answer unless the client asks for keep-alive; other accepted
  // versions stay open unless it asks for close. If the Connection header names both, close wins.
  bool close = head.version == "HTTP/1.0";
  const auto question = head.target.find('?');
  // The target is split at the question mark before decoding, so an encoded one stays in the path:
  // "/a%3Fb?x=1" gives the path "/a?b" and the query x=1. Without a question mark, substr takes
  // the whole target.
  auto path = DecodePath(std::string_view(head.target).substr(0, question));
  if (!path) {
    Refuse(connection, 400, "malformed request path\n");
    return false;
  }
  request.path = std::move(*path);
  if (question != std::string::npos) {
    for (auto& [key, values] : url::ParseQuery(std::string_view(head.target).substr(question + 1))) {
      for (auto& value : values) {
        request.query.emplace(key, std::move(value));
      }
    }
  }
  for (const auto& [name, value] : head.headers) {
    // Lower-case names are what Request::Header and KnownHost search for.
    request.headers.emplace(Lower(name), value);
  }
  const std::string connection_header = Lower(request.Header("Connection"));
  if (connection_header.find("close") != std::string::npos) {
    close = true;
  } else if (connection_header.find("keep-alive") != std::string::npos) {
    close = false;
  }
  const bool head_only = request.method == "HEAD";

  // Only this server's own names: a page on this machine that reaches the
  // port under a name of its own (DNS rebinding) is turned away.
  if (!KnownHost(request)) {
    Refuse(connection, 403, "unknown host\n");
    return false;
  }

  // The body, when the request announces one, up to the limit.
  const httpserver::BodyFrame frame = httpserver::FrameOf(head, kHeadRules.allow_equal_lengths);
  switch (frame.framing) {
    case httpserver::Framing::kMalformedLength:
      Refuse(connection, 400, "malformed content length\n");
      return false;
    case httpserver::Framing::kLengthAndEncoding:
      Refuse(connection, 400, "both a content length and a transfer encoding\n");
      return false;
    case httpserver::Framing::kUnsupportedEncoding:
      Refuse(connection, 501, "unsupported transfer encoding\n");
      return false;
    default:
      break;
  }
  const std::size_t length = frame.length;
  // The announced length is checked before any of the body is read. A chunked body announces none,
  // so ReadChunked is given the same limit to apply as it goes.
  if (length > kMaxRequestBody) {
    Refuse(connection, 413, fmt::format("request body larger than {} bytes\n", kMaxRequestBody));
    return false;
  }
  const bool chunked = frame.framing == httpserver::Framing::kChunked;
  const bool announces = length > 0 || chunked;
  // The go-ahead is sent only after the Host and length checks, so a client that waits for it
  // learns of a refusal without sending its body.
  if (announces && Lower(request.Header("Expect")) == "100-continue" &&
      !connection.Write("HTTP/1.1 100 Continue\r\n\r\n", RealClock::now() + kWriteLimit)) {
    return false;
  }
  if (chunked) {
    // Zero means the body is complete. A positive result is the HTTP status to refuse with; a
    // negative one ends the connection without an answer.
    if (const int refused = connection.ReadChunked(kMaxRequestBody, deadline, request.body); refused != 0) {
      if (refused > 0) {
        Refuse(connection, refused,
               refused == 413 ? fmt::format("request body larger than {} bytes\n", kMaxRequestBody)
                              : std::string(Reason(refused)) + "\n");
      }
      return false;
    }
  } else if (length > 0) {
    if (const Read r = connection.ReadAtLeast(length, deadline); r != Read::kOk) {
      if (r == Read::kTimedOut) {
        Refuse(connection, 408, "request timed out\n");
      }
      return false;
    }
    // The buffer may hold more than this body, so exactly length bytes are taken and the rest is
    // left for the next call.
    request.body = connection.input().substr(0, length);
    connection.input().erase(0, length);
  }

  // The handler runs on a task of its own while this one watches the
  // connection: the request's context ends when the client goes away.
  Response response;
  // Marks the slot as running before the handler starts, which keeps Enter from ending this
  // connection in the middle of its work.
  slots_.Waiting(slot, false);
  // The task works on request and response by reference, and response is read only after
  // WatchWhile has returned. When WatchWhile returns true, the answer is dropped and the
  // connection ends.
  if (connection.WatchWhile(life_, [&](const Context& ctx) {
        request.ctx = ctx;
        response = Answer(request);
      })) {
    return false;
  }
  // Sending counts as waiting on the client again, so a client that does not read its answer can
  // be ended to make room.
  slots_.Waiting(slot, true);
  return connection.Write(Serialise(response, close, head_only), RealClock::now() + kWriteLimit) && !close;
}

// The level names the selector offers, in its order.
constexpr std::array<std::string_view, 7> kLevelNames = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};

// Builds the markup for the index page. Each option's id is the level name itself, because the
// script looks up the element whose id equals the level reported by GET /logging in order to
// preselect it.
std::string LogLevelDescription() {
  std::string options;
  for (const auto name : kLevelNames) {
    options += fmt::format("<option id=\"{0}\" value=\"{0}\">{0}</option>", name);
  }
  return "View \\ change the global log level of the program.<br/>\n"
         "<label for=\"loglevelselector\">log level:</label>\n"
         "<select id=\"loglevelselector\">" +
         options +
         "</select>\n"
         "<button onclick=\"setLevel()\">Set Level</button>\n"
         "<script>\n"
         "fetch('/logging').then(r => r.json()).then(d => {\n"
         "  const o = document.getElementById(d.level); if (o) { o.selected = true; }\n"
         "});\n"
         "function setLevel() {\n"
         "  const level = document.getElementById('loglevelselector').value;\n"
         "  fetch('/logging', {method: 'PUT', headers: {'Content-Type': 'application/json'},\n"
         "                     body: JSON.stringify({level: level})})\n"
         "    .then(r => r.json()).then(d => { if (d.error) { throw new Error(d.error); }\n"
         "                                     alert('log level set to: ' + d.level); })\n"
         "    .catch(e => alert('error' + e.message));\n"
         "}\n"
         "</script>";
}

// Turns a body such as {"level":"debug"} into a severity, or fails with a message that
// ServeLogLevel returns in a 400.
Result<logging::Severity> DecodePutJSON(const Request& request) {
  const std::string content_type = request.Header("Content-Type");
  // An exact comparison: "application/json; charset=utf-8" is refused too.
  if (content_type != "application/json") {
    return Fail("invalid content type: {}", content_type);
  }
  nlohmann::json body;
  try {
    std::istringstream in(request.body);
    in >> body;  // the first JSON value; what follows it is not read
  } catch (const nlohmann::json::exception& e) {
    return Fail("malformed request body: {}", e.what());
  }
  // Stays empty for a null body, a missing or null "level" and an empty string, so all four end in
  // the same "must specify" message. A value of another type is reported as malformed instead.
  std::string level;
  if (body.is_object()) {
    if (auto it = body.find("level"); it != body.end() && !it->is_null()) {
      if (!it->is_string()) {
        return Fail("malformed request body: the value of \"level\" is not a string");
      }
      level = it->get<std::string>();
    }
  } else if (!body.is_null()) {
    return Fail("malformed request body: the body is not an object");
  }
  if (level.empty()) {
    return Fail("must specify logging level");
  }
  auto parsed = logging::ParseLevel(level);
  if (!parsed) {
    return Fail("failed to parse level, {}", parsed.error().what());
  }
  return *parsed;
}

void ServeLogLevel(Response& response, const Request& request) {
  if (request.method == "GET") {
    response.body = JsonLine({{"level", logging::LevelName(logging::RootLevel())}});
    return;
  }
  if (request.method == "PUT") {
    auto level = DecodePutJSON(request);
    if (!level) {
      response.status = 400;
      response.body = JsonLine({{"error", level.error().what()}});
      return;
    }
    // The level of the root logger, which every logger taken from it
    // follows: the level the agent's lines are written at.
    logging::SetRootLevel(*level);
    // Reads the level back from the logger instead of echoing the request, so the answer has the
    // same form as the one to GET.
    response.body = JsonLine({{"level", logging::LevelName(logging::RootLevel())}});
    return;
  }
  response.status = 405;
  response.body = JsonLine({{"error", "Only GET and PUT are supported."}});
}

// The CPU profiler the pprof handler captures with.
struct ProfilerSlot {
  core::Mutex mu;
  CpuProfiler profiler TARVO_GUARDED_BY(mu);
};
ProfilerSlot& Profiler() {
  // A function-local static is built on first use, and C++ makes that step thread-safe.
  // SetCpuProfiler can thus be called from another file's static initialiser without depending on
  // initialisation order.
  static ProfilerSlot slot;
  return slot;
}

void PlainText(Response& response, int status, std::string body) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
}

std::string HeapText() {
  const HeapFigures heap = ReadHeapFigures();
  return fmt::format(
      "heap profile: memory figures of the allocator ({})\n"
      "# in_use = {}\n# heap = {}\n# free = {}\n# released = {}\n",
      heap.allocator, heap.in_use, heap.heap, heap.free, heap.released);
}

void ServeProfileIndex(Response& response, const Request& request) {
  // The path must start with this prefix, which the mux ensures for the route "/debug/pprof/";
  // substr would throw on a shorter one. "/debug/pprof/heap" leaves "heap", and the bare route
  // leaves an empty name, which selects the list below.
  const std::string name = request.path.substr(std::string_view("/debug/pprof/").size());
  if (name == "goroutine") {
    PlainText(response, 200, AllStacks());
    return;
  }
  // Both names give the same current allocator figures.
  if (name == "heap" || name == "allocs") {
    PlainText(response, 200, HeapText());
    return;
  }
  if (name == "threadcreate") {
    PlainText(response, 200, fmt::format("threadcreate profile: total {}\n", ThreadCount()));
    return;
  }
  if (!name.empty()) {
    PlainText(response, 404, "Unknown profile\n");
    return;
  }
  std::string body =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n<br>\n<p>Set debug=1 as a "
      "query parameter to export in legacy text format</p>\n<br>\nTypes of profiles available:\n<table>\n"
      "<thead><td>Count</td><td>Profile</td></thead>\n";
  // The links are relative and resolve properly only from a page whose address ends in a slash,
  // which the mux's redirect brings about for "/debug/pprof".
  body += fmt::format("<tr><td>{0}</td><td><a href='goroutine?debug=1'>goroutine</a></td></tr>\n", ThreadCount());
  body += "<tr><td>0</td><td><a href='heap?debug=1'>heap</a></td></tr>\n";
  body += fmt::format("<tr><td>{0}</td><td><a href='threadcreate?debug=1'>threadcreate</a></td></tr>\n",
                      ThreadCount());
  body +=
      "<tr><td></td><td><a href='profile'>profile</a></td></tr>\n"
      "<tr><td></td><td><a href='trace'>trace</a></td></tr>\n"
      "</table>\n<a href=\"goroutine?debug=2\">full goroutine stack dump</a>\n</body>\n</html>\n";
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  response.body = std::move(body);
}

void ServeCmdline(Response& response, const Request& /*request*/) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel ends each argument with a NUL. Only the last one is removed; those between
  // arguments stay as separators. If the file cannot be read, the answer is an empty text with
  // status 200.
  if (!text.empty() && text.back() == '\0') {
    text.pop_back();
  }
  PlainText(response, 200, std::move(text));
}

void ServeCpuProfile(Response& response, const Request& request) {
  // The longest capture is the longest duration the profile service takes:
  // what a count of nanoseconds can hold.
  constexpr std::int64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  std::int64_t seconds = 30;
  if (const std::string given = request.Param("seconds"); !given.empty()) {
    auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), seconds);
    // The upper bound works out at 9223372036 seconds. One more would overflow 64 bits in the
    // conversion to nanoseconds further down. Trailing text, as in "30s", is refused as well.
    if (ec != std::errc() || end != given.data() + given.size() || seconds <= 0 || seconds > kMaxSeconds) {
      PlainText(response, 400, "bad seconds\n");
      return;
    }
  }
  // Works on a copy, so the profiler's mutex is not held during the capture and SetCpuProfiler
  // need not wait for it.
  const CpuProfiler profiler = GetCpuProfiler();
  if (!profiler) {
    PlainText(response, 501, "Could not enable CPU profiling: no CPU profiler in this program\n");
    return;
  }
  // The capture ends early when the client goes away (the request's context).
  auto profile = profiler(request.ctx, std::chrono::nanoseconds(seconds * 1'000'000'000));
  if (!profile) {
    PlainText(response, 500, fmt::format("Could not enable CPU profiling: {}\n", profile.error().what()));
    return;
  }
  response.SetHeader("Content-Type", "application/octet-stream");
  response.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  response.body = std::move(*profile);
}

// "num_symbols: 1" for GET; for POST, one line per address of the body
// ("0x..." words joined by "+"): the address and its symbol name.
void ServeSymbol(Response& response, const Request& request) {
  std::string body;
  if (request.method != "POST") {
    PlainText(response, 200, "num_symbols: 1\n");
    return;
  }
  std::string words = request.body;
  // Blanks in place of the plus signs let the stream below split the body into words.
  std::replace(words.begin(), words.end(), '+', ' ');
  std::istringstream in(words);
  const Symbolizer names;
  for (std::string word; in >> word;) {
    std::uint64_t address = 0;
    // The prefix is stepped over because from_chars does not accept "0x". A word that is not
    // entirely hex, or is too large for 64 bits, is skipped: "0x1f+zz" looks up 0x1f only.
    const char* begin = word.data() + (word.starts_with("0x") ? 2 : 0);
    auto [end, ec] = std::from_chars(begin, word.data() + word.size(), address, 16);
    if (ec != std::errc() || end != word.data() + word.size()) {
      continue;
    }
    // Addresses without a known name produce no line, so the answer can be shorter than the
    // request; each line repeats its address so that the client can match them up.
    if (const std::string name = names.Function(address); !name.empty()) {
      body += fmt::format("{:#x} {}\n", address, name);
    }
  }
  PlainText(response, 200, std::move(body));
}

void ServeTrace(Response& response, const Request& /*request*/) {
  PlainText(response, 501, "execution traces are not available: this program has no execution tracer\n");
}

}  // namespace

// The keys must already be in lower case, as One stores them. A missing header and an empty one
// both give an empty string.
std::string Request::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

// Unlike header names, query keys are matched with their case as given.
std::string Request::Param(std::string_view key) const {
  auto it = query.find(std::string(key));
  return it == query.end() ? "" : it->second;
}

// Names match without regard to case. Setting one again replaces the value but keeps its position
// and first spelling, so a header set only through this method appears once.
void Response::SetHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (Lower(n) == Lower(name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (Lower(n) == Lower(name)) {
      return v;
    }
  }
  return "";
}

// The routes are registered before the caller receives the server, and nothing listens until Start
// is called on it.
std::unique_ptr<Server> NewServer(const logging::Logger& log, const std::vector<Handler>& handlers, std::string host) {
  auto server = std::make_unique<HttpServer>(log, std::move(host));
  for (const auto& handler : handlers) {
    handler(server->mux());
  }
  return server;
}

Handler WithLogLevel() {
  return [](Mux& mux) { mux.HandleFuncWithDescription("/logging", LogLevelDescription(), ServeLogLevel); };
}

Handler WithPprof() {
  // The first route ends in a slash and so also receives names such as "heap" and "goroutine"; the
  // four below are exact matches, which the mux prefers. Those four have no description and show
  // up in the index as bare links.
  return [](Mux& mux) {
    mux.HandleFuncWithDescription(
        "/debug/pprof/",
        "PProf related things:<br/>\n<a href=\"/debug/pprof/goroutine?debug=2\">full goroutine stack dump</a>",
        ServeProfileIndex);
    mux.HandleFunc("/debug/pprof/cmdline", ServeCmdline);
    mux.HandleFunc("/debug/pprof/profile", ServeCpuProfile);
    mux.HandleFunc("/debug/pprof/symbol", ServeSymbol);
    mux.HandleFunc("/debug/pprof/trace", ServeTrace);
  };
}

// Makes text fit for HTML content and for attributes in either kind of quotes. It works in a
// single pass, so the ampersands it adds are not escaped again, but calling it twice on the same
// text would escape them.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Replaces the profiler for later requests; a capture already under way goes on with its own copy.
// An empty profiler makes the profile route answer 501.
void SetCpuProfiler(CpuProfiler profiler) {
  ProfilerSlot& slot = Profiler();
  const core::MutexLock lock(slot.mu);
  slot.profiler = std::move(profiler);
}

CpuProfiler GetCpuProfiler() {
  ProfilerSlot& slot = Profiler();
  const core::MutexLock lock(slot.mu);
  // The copy is made while the lock is held, so it cannot overlap with a replacement in
  // SetCpuProfiler.
  return slot.profiler;
}

}  // namespace tarvo::diagnostics
