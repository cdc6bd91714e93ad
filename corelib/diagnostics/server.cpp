#include "corelib/diagnostics/server.h"

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/diagnostics/profile.h"
#include "corelib/diagnostics/stacks.h"
#include "corelib/core/task.h"
#include "corelib/url/url.h"

namespace tarvo::diagnostics {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}


std::string JsonLine(const nlohmann::json& value) { return canonical_json::LenientDump(value) + "\n"; }

class FuncHandler final : public HttpHandler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(Response& response, const Request& request) override { fn_(response, request); }

 private:
  HandlerFunc fn_;
};

class DefaultMux final : public Mux {
 public:
  explicit DefaultMux(logging::Logger log) : log_(std::move(log)) {}

  std::map<std::string, std::string> Descriptions() override {
    const std::shared_lock lock(mu_);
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

  Response Serve(const Request& request) {
    Response response;
    std::shared_ptr<HttpHandler> handler;
    {
      const std::shared_lock lock(mu_);
      if (auto exact = routes_.find(request.path); exact != routes_.end()) {
        handler = exact->second;
      } else {
        std::size_t best = 0;
        for (const auto& [path, h] : routes_) {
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
      const std::unique_lock lock(mu_);
      if (path.empty() || path.front() != '/') {
        fault = "http: invalid pattern " + path;
      } else if (handler == nullptr) {
        fault = "http: nil handler";
      } else if (routes_.contains(path) || path == "/") {
        fault = "http: multiple registrations for " + path;
      } else {
        routes_[path] = std::move(handler);
        descriptions_[path] = description;
      }
    }
    if (!fault.empty()) {
      log_.error(message, {{"panic_value", fault}, {"panic_type", "string"}, {"stack", CurrentStack()}});
    }
  }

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
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<HttpHandler>> routes_;
  std::map<std::string, std::string> descriptions_;
};

// Poll waits run on the real steady clock: the kernel's time-outs follow it,
// not the agent clock that tests may hold still.
using RealClock = std::chrono::steady_clock;

int MillisUntil(RealClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - RealClock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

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
    default: return status < 300 ? "OK" : status < 400 ? "Redirect" : status < 500 ? "Client Error" : "Server Error";
  }
}

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return "";
  }
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// "%XX" sequences of a path decoded ("+" stays); nullopt for a bad one.
std::optional<std::string> DecodePath(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= path.size() ||
        std::from_chars(path.data() + i + 1, path.data() + i + 3, value, 16).ptr != path.data() + i + 3) {
      return std::nullopt;
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// A whole response: status line, headers, the body's length and the body.
std::string Serialise(const Response& response, bool close, bool head) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, Reason(response.status));
  for (const auto& [name, value] : response.headers) {
    const std::string lower = Lower(name);
    if (lower == "content-length" || lower == "connection" || lower == "transfer-encoding") {
      continue;
    }
    out += fmt::format("{}: {}\r\n", name, value);
  }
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

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

class HttpServer;

// One client connection, served on a task of its own: requests one after the
// other while the client keeps the connection.
class Connection {
 public:
  Connection(HttpServer& server, Fd fd, int wake) : server_(server), fd_(std::move(fd)), wake_(wake) {}
  void Serve();

 private:
  enum class Read { kOk, kClosed, kTimedOut, kStopped };

  // Appends what the socket holds, waiting until the deadline for it.
  Read More(RealClock::time_point deadline) {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{fd_.get(), POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
      const int ready = ::poll(fds.data(), fds.size(), MillisUntil(deadline));
      if (ready < 0 && errno != EINTR) {
        return Read::kClosed;
      }
      if (fds[1].revents != 0) {
        return Read::kStopped;
      }
      if (ready > 0) {
        std::array<char, 4096> buffer{};
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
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

  bool Write(std::string_view data) {
    const auto deadline = RealClock::now() + std::chrono::seconds(30);
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
      std::array<pollfd, 2> fds{pollfd{fd_.get(), POLLOUT, 0}, pollfd{wake_, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), MillisUntil(deadline)) == 0 || fds[1].revents != 0 ||
          RealClock::now() >= deadline) {
        return false;
      }
    }
    return true;
  }

  // Takes one line (without its line end) from position at of the input,
  // reading more while it is incomplete; kOk with the line, or why not.
  Read Line(std::size_t& at, std::string& line, std::size_t limit, RealClock::time_point deadline) {
    for (;;) {
      if (const auto end = in_.find('\n', at); end != std::string::npos) {
        line = in_.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        at = end + 1;
        return Read::kOk;
      }
      if (in_.size() - at > limit) {
        return Read::kClosed;
      }
      if (const Read r = More(deadline); r != Read::kOk) {
        return r;
      }
    }
  }

  // The body of a chunked request into body; 413 past the limit, 400 for
  // a malformed chunk, 408 late; 0 when whole.
  int Chunked(std::size_t& at, std::string& body, RealClock::time_point deadline) {
    for (;;) {
      std::string line;
      if (const Read r = Line(at, line, 1024, deadline); r != Read::kOk) {
        return r == Read::kTimedOut ? 408 : -1;
      }
      const std::string size_text = Trim(line.substr(0, line.find(';')));
      std::size_t size = 0;
      if (size_text.empty() || size_text.size() > 8 ||
          std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16).ptr !=
              size_text.data() + size_text.size()) {
        return 400;
      }
      if (size == 0) {
        // Trailer fields, up to the empty line; they are not kept.
        for (std::size_t trailers = 0;; ++trailers) {
          if (const Read r = Line(at, line, 1024, deadline); r != Read::kOk) {
            return r == Read::kTimedOut ? 408 : -1;
          }
          if (line.empty()) {
            return 0;
          }
          if (trailers > 32) {
            return 431;
          }
        }
      }
      if (body.size() + size > kMaxRequestBody) {
        return 413;
      }
      while (in_.size() - at < size + 2) {
        if (const Read r = More(deadline); r != Read::kOk) {
          return r == Read::kTimedOut ? 408 : -1;
        }
      }
      body.append(in_, at, size);
      if (in_.compare(at + size, 2, "\r\n") != 0) {
        return 400;
      }
      at += size + 2;
    }
  }

  // Sends a refusal and ends the connection. What the client is still
  // sending is read and dropped for a moment first: a close with unread
  // bytes resets the connection, and the client could lose the answer.
  void Refuse(int status, std::string text) {
    if (!Write(Serialise(Plain(status, std::move(text)), true, false))) {
      return;
    }
    (void)::shutdown(fd_.get(), SHUT_WR);
    const auto until = RealClock::now() + std::chrono::milliseconds(500);
    for (std::size_t dropped = 0; dropped < 256 * 1024;) {
      in_.clear();
      if (More(until) != Read::kOk) {
        break;
      }
      dropped += in_.size();
    }
    in_.clear();
  }

  // Reads, answers and writes one request; false when the connection ends.
  bool One(bool first);

  HttpServer& server_;
  Fd fd_;
  const int wake_;
  std::string in_;  // read and not yet used
};

class HttpServer final : public Server {
 public:
  HttpServer(logging::Logger log, std::string host) : log_(std::move(log)), host_(std::move(host)), mux_(log_) {}

  ~HttpServer() override {
    cancel_();
    if (wake_.get() >= 0) {
      (void)::eventfd_write(wake_.get(), 1);
    }
    accept_.reset();
    connections_.reset();
  }

  DefaultMux& mux() { return mux_; }
  const logging::Logger& log() const { return log_; }
  const Context& life() const { return life_; }

  std::string Start(const Context& ctx, const std::string& port) override {
    int number = -1;
    if (auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535) {
      log_.error("failed to serve port", {{"port", port}, {logging::kErrorFieldName, "invalid port " + port}});
      return "";
    }
    if (accept_ != nullptr) {
      log_.error("failed to serve port", {{"port", port}, {logging::kErrorFieldName, "the server is already serving"}});
      return "";
    }
    auto bound = Listen(number);
    if (!bound) {
      log_.error("failed to serve port", {{"port", port}, {logging::kErrorFieldName, bound.error().what()}});
      return "";
    }
    const std::string authority = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    hosts_ = {Lower(fmt::format("{}:{}", authority, *bound)), fmt::format("localhost:{}", *bound)};
    if (*bound == 80) {
      hosts_.push_back(Lower(authority));
      hosts_.push_back("localhost");
    }
    auto [life, cancel] = WithCancel(ctx);
    life_ = life;
    cancel_ = cancel;
    connections_ = std::make_unique<TaskGroup>(life_);
    accept_ = std::make_unique<Task>(Context::Background(), [this](const Context&) { AcceptLoop(); });
    return fmt::format("{}:{}", host_, *bound);
  }

  Response Serve(const Request& request) override { return mux_.Serve(request); }

  // Whether a request's Host names this server.
  bool KnownHost(const Request& request) const {
    const auto [first, last] = request.headers.equal_range("host");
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
      log_.error("diagnostics handler failed", {{"path", request.path}, {logging::kErrorFieldName, e.what()}});
      return Plain(500, "Internal Server Error\n");
    }
  }

  void Closed() { open_.fetch_sub(1); }

 private:
  Result<int> Listen(int number) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(number);
    if (const int rc = ::getaddrinfo(host_.empty() ? nullptr : host_.c_str(), service.c_str(), &hints, &found);
        rc != 0) {
      return Fail("cannot listen on {}:{}: {}", host_, number, ::gai_strerror(rc));
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    Fd sock(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) {
      return Fail("cannot listen on {}:{}: {}", host_, number, std::strerror(errno));
    }
    // Address reuse only, never a port shared with other listeners
    // (SO_REUSEPORT would hide a port already in use).
    int yes = 1;
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(sock.get(), found->ai_addr, found->ai_addrlen) != 0 || ::listen(sock.get(), SOMAXCONN) != 0) {
      return Fail("cannot listen on {}:{}: {}", host_, number, std::strerror(errno));
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return Fail("cannot listen on {}:{}: {}", host_, number, std::strerror(errno));
    }
    const int port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
      return Fail("cannot listen on {}:{}: {}", host_, number, std::strerror(errno));
    }
    listener_ = std::move(sock);
    wake_ = std::move(wake);
    return port;
  }

  // Takes connections until the server goes, each to a task of its own.
  void AcceptLoop() {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{listener_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        log_.error("stats server failed to serve", {{logging::kErrorFieldName, std::strerror(errno)}});
        return;
      }
      if (fds[1].revents != 0) {
        return;
      }
      if (fds[0].revents == 0) {
        continue;
      }
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.get() < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory for now: try again shortly.
          std::array<pollfd, 1> wait{pollfd{wake_.get(), POLLIN, 0}};
          (void)::poll(wait.data(), wait.size(), 50);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
                   errno != EPROTO && errno != EPERM) {
          log_.error("stats server failed to serve", {{logging::kErrorFieldName, std::strerror(errno)}});
          return;
        }
        continue;
      }
      if (open_.load() >= kMaxConnections) {
        const std::string busy = Serialise(Plain(503, "too many connections\n"), true, false);
        (void)::send(client.get(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        continue;
      }
      open_.fetch_add(1);
      connections_->spawn([this, fd = std::make_shared<Fd>(std::move(client))](const Context&) {
        Connection(*this, std::move(*fd), wake_.get()).Serve();
        Closed();
      });
    }
  }

  const logging::Logger log_;
  const std::string host_;
  DefaultMux mux_;
  std::vector<std::string> hosts_;  // the Host values accepted, in lower case
  Fd listener_;
  Fd wake_;  // readable once the server goes
  Context life_;
  CancelFunc cancel_;
  std::atomic<std::size_t> open_{0};
  std::unique_ptr<TaskGroup> connections_;
  std::unique_ptr<Task> accept_;
};

void Connection::Serve() {
  for (bool first = true; One(first); first = false) {
  }
}

bool Connection::One(bool first) {
  const auto started = RealClock::now();
  const auto deadline = started + kRequestLimit;
  // A kept-alive connection waits a short while for its next request.
  while (in_.empty()) {
    const Read r = More(first ? deadline : started + kIdleLimit);
    if (r == Read::kTimedOut && first) {
      Refuse(408, "request timed out\n");
    }
    if (r != Read::kOk) {
      return false;
    }
  }
  // The request line (empty lines before it are skipped) and the headers.
  std::size_t at = 0;
  std::string line;
  std::vector<std::string> lines;
  for (;;) {
    const Read r = Line(at, line, kMaxRequestHeader, deadline);
    if (r == Read::kTimedOut) {
      Refuse(408, "request timed out\n");
      return false;
    }
    if (r != Read::kOk) {
      if (r == Read::kClosed && in_.size() > kMaxRequestHeader) {
        Refuse(431, "request header too large\n");
      }
      return false;
    }
    if (at > kMaxRequestHeader) {
      Refuse(431, "request header too large\n");
      return false;
    }
    if (line.empty()) {
      if (lines.empty()) {
        continue;
      }
      break;
    }
    lines.push_back(line);
  }

  Request request;
  bool close = false;
  {
    const std::string& request_line = lines.front();
    const auto sp1 = request_line.find(' ');
    const auto sp2 = sp1 == std::string::npos ? sp1 : request_line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || request_line.find(' ', sp2 + 1) != std::string::npos) {
      Refuse(400, "malformed request line\n");
      return false;
    }
    request.method = request_line.substr(0, sp1);
    const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = request_line.substr(sp2 + 1);
    if (!IsToken(request.method) || target.empty() || target.front() != '/') {
      Refuse(400, "malformed request line\n");
      return false;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      Refuse(505, "unsupported HTTP version\n");
      return false;
    }
    close = version == "HTTP/1.0";
    const auto question = target.find('?');
    auto path = DecodePath(target.substr(0, question));
    if (!path) {
      Refuse(400, "malformed request path\n");
      return false;
    }
    request.path = std::move(*path);
    if (question != std::string::npos) {
      for (auto& [key, values] : url::ParseQuery(std::string_view(target).substr(question + 1))) {
        for (auto& value : values) {
          request.query.emplace(key, std::move(value));
        }
      }
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto colon = lines[i].find(':');
      if (colon == std::string::npos || !IsToken(std::string_view(lines[i]).substr(0, colon))) {
        Refuse(400, "malformed request header\n");
        return false;
      }
      request.headers.emplace(Lower(std::string_view(lines[i]).substr(0, colon)),
                              Trim(std::string_view(lines[i]).substr(colon + 1)));
    }
  }
  const std::string connection = Lower(request.Header("Connection"));
  if (connection.find("close") != std::string::npos) {
    close = true;
  } else if (connection.find("keep-alive") != std::string::npos) {
    close = false;
  }
  const bool head = request.method == "HEAD";

  // Only this server's own names: a page on this machine that reaches the
  // port under a name of its own (DNS rebinding) is turned away.
  if (!server_.KnownHost(request)) {
    Refuse(403, "unknown host\n");
    return false;
  }

  // The body, when the request announces one, up to the limit.
  const std::string transfer = Lower(request.Header("Transfer-Encoding"));
  const auto lengths = request.headers.equal_range("content-length");
  const bool has_length = lengths.first != lengths.second;
  std::size_t length = 0;
  if (has_length) {
    const std::string& text = lengths.first->second;
    if (text.empty() || text.size() > 18 ||
        std::from_chars(text.data(), text.data() + text.size(), length).ptr != text.data() + text.size() ||
        std::any_of(lengths.first, lengths.second, [&](const auto& h) { return h.second != text; })) {
      Refuse(400, "malformed content length\n");
      return false;
    }
  }
  if (!transfer.empty() && has_length) {
    Refuse(400, "both a content length and a transfer encoding\n");
    return false;
  }
  if (!transfer.empty() && transfer != "chunked") {
    Refuse(501, "unsupported transfer encoding\n");
    return false;
  }
  if (length > kMaxRequestBody) {
    Refuse(413, fmt::format("request body larger than {} bytes\n", kMaxRequestBody));
    return false;
  }
  const bool announces = length > 0 || !transfer.empty();
  if (announces && Lower(request.Header("Expect")) == "100-continue" &&
      !Write("HTTP/1.1 100 Continue\r\n\r\n")) {
    return false;
  }
  if (!transfer.empty()) {
    if (const int refused = Chunked(at, request.body, deadline); refused != 0) {
      if (refused > 0) {
        Refuse(refused, refused == 413 ? fmt::format("request body larger than {} bytes\n", kMaxRequestBody)
                                       : std::string(Reason(refused)) + "\n");
      }
      return false;
    }
  } else if (length > 0) {
    while (in_.size() - at < length) {
      if (const Read r = More(deadline); r != Read::kOk) {
        if (r == Read::kTimedOut) {
          Refuse(408, "request timed out\n");
        }
        return false;
      }
    }
    request.body = in_.substr(at, length);
    at += length;
  }
  in_.erase(0, at);

  // The handler runs on a task of its own while this one watches the
  // connection: the request's context ends when the client goes away.
  auto [request_ctx, cancel] = WithCancel(server_.life());
  request.ctx = request_ctx;
  Response response;
  bool gone = false;
  Fd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (done.get() < 0) {
    response = server_.Answer(request);
  } else {
    Task handler(Context::Background(), [&](const Context&) {
      response = server_.Answer(request);
      (void)::eventfd_write(done.get(), 1);
    });
    for (;;) {
      std::array<pollfd, 3> fds{pollfd{done.get(), POLLIN, 0}, pollfd{gone ? -1 : fd_.get(), POLLRDHUP, 0},
                                pollfd{wake_, POLLIN, 0}};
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
        fds[2].fd = -1;
        break;  // the handler sees its ended context; the task's end is awaited below
      }
    }
    handler.wait();
  }
  cancel();
  if (gone) {
    return false;
  }
  return Write(Serialise(response, close, head)) && !close;
}

// The level names the selector offers, in its order.
constexpr std::array<std::string_view, 7> kLevelNames = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};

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

Result<logging::Severity> DecodePutJSON(const Request& request) {
  const std::string content_type = request.Header("Content-Type");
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
    response.body = JsonLine({{"level", logging::LevelName(logging::GlobalLevel())}});
    return;
  }
  if (request.method == "PUT") {
    auto level = DecodePutJSON(request);
    if (!level) {
      response.status = 400;
      response.body = JsonLine({{"error", level.error().what()}});
      return;
    }
    logging::SetGlobalLevel(*level);
    response.body = JsonLine({{"level", logging::LevelName(logging::GlobalLevel())}});
    return;
  }
  response.status = 405;
  response.body = JsonLine({{"error", "Only GET and PUT are supported."}});
}

std::mutex& ProfilerMu() {
  static std::mutex mu;
  return mu;
}
CpuProfiler& Profiler() {
  static CpuProfiler profiler;
  return profiler;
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
  const std::string name = request.path.substr(std::string_view("/debug/pprof/").size());
  if (name == "goroutine") {
    PlainText(response, 200, AllStacks());
    return;
  }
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
    if (ec != std::errc() || end != given.data() + given.size() || seconds <= 0 || seconds > kMaxSeconds) {
      PlainText(response, 400, "bad seconds\n");
      return;
    }
  }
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
  std::replace(words.begin(), words.end(), '+', ' ');
  std::istringstream in(words);
  for (std::string word; in >> word;) {
    std::uint64_t address = 0;
    const char* begin = word.data() + (word.starts_with("0x") ? 2 : 0);
    auto [end, ec] = std::from_chars(begin, word.data() + word.size(), address, 16);
    if (ec != std::errc() || end != word.data() + word.size()) {
      continue;
    }
    Dl_info info{};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address is only looked up
    if (::dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
      body += fmt::format("{:#x} {}\n", address, info.dli_sname);
    }
  }
  PlainText(response, 200, std::move(body));
}

void ServeTrace(Response& response, const Request& /*request*/) {
  PlainText(response, 501, "execution traces are not available: this program has no execution tracer\n");
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

std::string Request::Param(std::string_view key) const {
  auto it = query.find(std::string(key));
  return it == query.end() ? "" : it->second;
}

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

void SetCpuProfiler(CpuProfiler profiler) {
  const std::lock_guard lock(ProfilerMu());
  Profiler() = std::move(profiler);
}

CpuProfiler GetCpuProfiler() {
  const std::lock_guard lock(ProfilerMu());
  return Profiler();
}

}  // namespace tarvo::diagnostics
