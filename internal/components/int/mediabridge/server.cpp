#include "internal/components/int/mediabridge/server.h"

#include <arpa/inet.h>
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
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/components/int/mediabridge/auth.h"

namespace tarvo::kinds::mediabridge {

using logging::kErrorFieldName;

namespace {

// The library sends the response once the handler has returned; a failure
// to send it ends the connection there.
void WriteJSON(httplib::Response& res, const std::string& body) {
  res.status = 200;
  res.set_content(body, "application/json; charset=utf-8");
}

// The host and port of "host:port"; an empty host is every interface.
std::pair<std::string, int> SplitAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    host = "0.0.0.0";
  }
  int number = -1;
  try {
    std::size_t used = 0;
    number = std::stoi(port, &used);
    if (used != port.size()) {
      number = -1;
    }
  } catch (const std::exception&) {
    number = -1;
  }
  return {host, number};
}

}  // namespace

std::optional<HttpError> SDPController::PostSDP(const httplib::Request& req, httplib::Response& res) const {
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !(body.is_object() || body.is_null())) {
    return HttpError{.Status = "failed to decode request body", .StatusCode = 400};
  }
  std::string offer;
  if (body.is_object()) {
    if (const auto it = body.find("sdp"); it != body.end() && !it->is_null()) {
      if (!it->is_string()) {
        return HttpError{.Status = "failed to decode request body", .StatusCode = 400};
      }
      offer = it->get<std::string>();
    }
  }
  auto answer = webRTCService_->AddPeer(offer);
  if (!answer) {
    if (answer.error().is(kTooManyPeers)) {
      return HttpError{.Status = answer.error().what(), .StatusCode = 503};
    }
    return HttpError{.Status = answer.error().what(), .StatusCode = 400};
  }
  std::string json;
  try {
    json = nlohmann::ordered_json{{"answer", *answer}}.dump(2);
  } catch (const nlohmann::json::exception& e) {
    logger_.error("failed to marshal SDP answer into JSON", {{kErrorFieldName, e.what()}});
    return HttpError{.Status = "failed to marshal SDP answer into JSON", .StatusCode = 500};
  }
  WriteJSON(res, json);
  return std::nullopt;
}

std::optional<HttpError> SDPController::GetSDPConfiguration(const httplib::Request& /*req*/,
                                                            httplib::Response& res) const {
  std::string json;
  try {
    json = ConfigurationJSON(webRTCService_->GetConfiguration());
  } catch (const nlohmann::json::exception& e) {
    // Texts of the ICE servers that are not UTF-8.
    logger_.error("failed to marshal SDP request into JSON", {{kErrorFieldName, e.what()}});
    return HttpError{.Status = "failed to marshal SDP request into JSON", .StatusCode = 500};
  }
  WriteJSON(res, json);
  return std::nullopt;
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long, and how much, the server goes on taking from a client after it
// has answered and before it closes the connection.
constexpr std::chrono::milliseconds kLinger{250};
constexpr std::size_t kLingerBytes = 64 * 1024;

// Socket waits are real I/O and run on real time.
SteadyTime RealNow() { return std::chrono::steady_clock::now(); }

int MillisLeft(SteadyTime deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RealNow()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Waits until fd is ready for events or the deadline passes; false on the
// deadline, an error or a hang-up without data.
bool WaitFor(int fd, short events, SteadyTime deadline) {
  while (true) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&p, 1, MillisLeft(deadline));
    if (ready > 0) {
      return (p.revents & events) != 0 || (p.revents & POLLHUP) != 0;
    }
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

// Writes all of data before the deadline.
bool SendAll(int fd, std::string_view data, SteadyTime deadline) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, deadline)) {
      continue;
    }
    return false;
  }
  return true;
}

// Reads what is there, waiting until the deadline; 0 at the end of the
// stream, -1 on an error or the deadline.
ssize_t ReceiveSome(int fd, char* buf, std::size_t size, SteadyTime deadline) {
  while (true) {
    const ssize_t got = ::recv(fd, buf, size, MSG_DONTWAIT);
    if (got >= 0) {
      return got;
    }
    if (errno == EINTR) {
      continue;
    }
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLIN, deadline)) {
      continue;
    }
    return -1;
  }
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string PlainAnswer(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}\n",
      status, ReasonPhrase(status), text.size() + 1, text);
}

std::string Serialize(const httplib::Request& req, const httplib::Response& res) {
  const int status = res.status < 0 ? 200 : res.status;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
  for (const auto& [name, value] : res.headers) {
    // Framing is the server's own.
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "content-length" || lower == "connection" || lower == "transfer-encoding") {
      continue;
    }
    out += fmt::format("{}: {}\r\n", name, value);
  }
  out += "Connection: close\r\n";
  const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!bodiless) {
    out += fmt::format("Content-Length: {}\r\n", res.body.size());
  }
  out += "\r\n";
  if (!bodiless && req.method != "HEAD") {
    out += res.body;
  }
  return out;
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

bool IsToken(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The request line and headers of head (without the blank line), or the
// status of the refusal.
std::optional<int> ParseHead(std::string_view head, httplib::Request& req) {
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return 400;
  }
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  if (!IsToken(req.method) || req.target.empty() || (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")) {
    return 400;
  }
  for (const char c : req.target) {
    if (static_cast<unsigned char>(c) <= 32 || c == 127) {
      return 400;
    }
  }
  req.path = req.target.substr(0, req.target.find('?'));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = field.find(':');
    // No folded lines, no names with white space.
    if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) {
      return 400;
    }
    const std::string_view value = TrimSpaces(field.substr(colon + 1));
    for (const char c : value) {
      if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127) {
        return 400;
      }
    }
    req.headers.emplace(std::string(field.substr(0, colon)), std::string(value));
  }
  // One Content-Length, of digits only.
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  if (lengths > 1) {
    return 400;
  }
  if (lengths == 1) {
    const std::string length = req.get_header_value("Content-Length");
    if (length.empty() || length.size() > 18 ||
        !std::all_of(length.begin(), length.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return 400;
    }
  }
  return std::nullopt;
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  Handler health;
  Handler configs;
  Handler sdp;

  // One accepted connection and the task that serves it.
  struct Connection {
    int fd = -1;
    std::string client;
    std::thread task;
    std::atomic<bool> done{false};
  };

  // The body of a request whose head has been read, read on demand.
  struct PendingBody {
    int fd = -1;
    SteadyTime deadline;
    // What the head's read already took of the body.
    std::string start;
  };

  std::mutex mu;
  bool closed = false;
  int listener = -1;
  int wake = -1;
  std::list<std::unique_ptr<Connection>> connections;
  std::map<std::string, std::size_t> perClient;
  std::map<const httplib::Request*, PendingBody*> pending;
  std::atomic<bool> bound{false};
  std::atomic<bool> returned{false};

  // Reads the body of req, which is on its way to a controller: capped,
  // before the request's deadline, after a "100 Continue" when the client
  // waits for one. The answer to send instead when it cannot.
  Result<std::string> ReadBody(const httplib::Request& req, std::optional<HttpError>& refusal) {
    PendingBody* body = nullptr;
    {
      const std::lock_guard lock(mu);
      if (const auto it = pending.find(&req); it != pending.end()) {
        body = it->second;
      }
    }
    if (body == nullptr) {
      return req.body;
    }
    if (req.has_header("Transfer-Encoding")) {
      refusal = HttpError{.Status = "a body needs a Content-Length", .StatusCode = 411};
      return Fail("no length");
    }
    const std::string length_text = req.get_header_value("Content-Length");
    const std::uint64_t length = length_text.empty() ? 0 : std::stoull(length_text);
    if (length > options.Limits.MaxBodyBytes) {
      refusal = HttpError{.Status = "request body too large", .StatusCode = 413};
      return Fail("too large");
    }
    std::string out = body->start.substr(0, length);
    if (out.size() < length && req.get_header_value("Expect") == "100-continue" && body->start.empty()) {
      if (!SendAll(body->fd, "HTTP/1.1 100 Continue\r\n\r\n", body->deadline)) {
        refusal = HttpError{.Status = "request timed out", .StatusCode = 408};
        return Fail("timed out");
      }
    }
    std::array<char, 16384> buf{};
    while (out.size() < length) {
      const ssize_t got = ReceiveSome(body->fd, buf.data(), std::min<std::size_t>(buf.size(), length - out.size()),
                                      body->deadline);
      if (got <= 0) {
        refusal = HttpError{.Status = got == 0 ? "request body ended early" : "request timed out",
                            .StatusCode = got == 0 ? 400 : 408};
        return Fail("no body");
      }
      out.append(buf.data(), static_cast<std::size_t>(got));
    }
    return out;
  }

  // Joins the tasks of the connections that have ended.
  void Reap() {
    std::list<std::unique_ptr<Connection>> ended;
    {
      const std::lock_guard lock(mu);
      for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->done.load()) {
          ended.push_back(std::move(*it));
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : ended) {
      c->task.join();
    }
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const ServerOptions& o = impl_->options;
  auto peers = o.Peers != nullptr ? o.Peers : NewPeerSet();
  auto service = o.Service;
  if (service == nullptr) {
    service =
        NewWebRTCService(o.Log, std::make_shared<GrpcService>(o.Log, o.Gateway), o.ICEServers, peers, o.PeerBounds);
  }
  auto controller = std::make_shared<SDPController>(o.Log, service);
  const auto cors = Cors(o.Cors);
  const Authenticator authenticator(o.Log, o.JwksEndpoint);
  const RequestLogger logger(o.Log);

  impl_->health = GET()([](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(std::string(kHealthBody), "application/json");
  });
  auto chain = [&](Middleware method, Controller c) {
    // Each route has a token check, and so a key cache, of its own.
    return logger.WithLogging(cors(method(authenticator.EnsureValidToken()(ErrorHandler(std::move(c))))));
  };
  impl_->configs = chain(GET(), [controller](const httplib::Request& req, httplib::Response& res) {
    return controller->GetSDPConfiguration(req, res);
  });
  // The body of an offer is read here, behind every check of the chain.
  impl_->sdp = chain(POST(), [controller, impl = impl_.get()](const httplib::Request& req,
                                                               httplib::Response& res) -> std::optional<HttpError> {
    std::optional<HttpError> refusal;
    auto body = impl->ReadBody(req, refusal);
    if (!body) {
      return refusal;
    }
    httplib::Request whole = req;
    whole.body = std::move(*body);
    return controller->PostSDP(whole, res);
  });
}

Server::~Server() { (void)Close(); }

void Server::Route(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/health") {
    impl_->health(req, res);
  } else if (req.path == "/sdp/configs") {
    impl_->configs(req, res);
  } else if (req.path == "/sdp") {
    impl_->sdp(req, res);
  } else {
    WritePlainError(res, 404, "404 page not found");
  }
}

void Server::ServeConnection(int fd, const std::string& client, int client_port) {
  const HttpLimits& limits = impl_->options.Limits;
  const SteadyTime deadline = RealNow() + limits.RequestTimeout;
  std::string data;
  std::array<char, 4096> buf{};
  std::size_t head_end = std::string::npos;
  std::optional<std::string> answer;
  while (head_end == std::string::npos) {
    const std::size_t room = limits.MaxHeadBytes + 4 - std::min(data.size(), limits.MaxHeadBytes + 4);
    if (room == 0) {
      answer = PlainAnswer(431, "request header fields too large");
      break;
    }
    const ssize_t got = ReceiveSome(fd, buf.data(), std::min(buf.size(), room), deadline);
    if (got <= 0) {
      // A client that went away gets nothing; a slow one its deadline.
      if (got < 0 && RealNow() >= deadline) {
        answer = PlainAnswer(408, "request timed out");
      } else {
        answer = std::string();
      }
      break;
    }
    const std::size_t from = data.size() < 3 ? 0 : data.size() - 3;
    data.append(buf.data(), static_cast<std::size_t>(got));
    head_end = data.find("\r\n\r\n", from);
    if (head_end != std::string::npos && head_end > limits.MaxHeadBytes) {
      answer = PlainAnswer(431, "request header fields too large");
      break;
    }
  }
  if (!answer) {
    httplib::Request req;
    req.remote_addr = client;
    req.remote_port = client_port;
    if (auto refused = ParseHead(std::string_view(data).substr(0, head_end), req)) {
      answer = PlainAnswer(*refused, *refused == 400 ? "malformed request" : "request refused");
    } else {
      Impl::PendingBody body{.fd = fd, .deadline = deadline, .start = data.substr(head_end + 4)};
      {
        const std::lock_guard lock(impl_->mu);
        impl_->pending.emplace(&req, &body);
      }
      httplib::Response res;
      try {
        Route(req, res);
      } catch (const std::exception& e) {
        // A fault of a handler is logged; its text stays out of the answer.
        impl_->options.Log.error("request handler failed", {{kErrorFieldName, e.what()}});
        res = httplib::Response();
        WritePlainError(res, 500, "internal server error");
      }
      {
        const std::lock_guard lock(impl_->mu);
        impl_->pending.erase(&req);
      }
      answer = Serialize(req, res);
    }
  }
  if (!answer->empty()) {
    (void)SendAll(fd, *answer, RealNow() + limits.WriteTimeout);
  }
  // The connection ends here. A client may still be sending what was not
  // read; closing on unread data would reset the connection and could
  // destroy the answer before the client reads it, so the server first
  // ends its side and skips a little of what comes for a short while.
  ::shutdown(fd, SHUT_WR);
  const SteadyTime linger = RealNow() + kLinger;
  std::size_t skipped = 0;
  while (skipped < kLingerBytes) {
    const ssize_t got = ReceiveSome(fd, buf.data(), buf.size(), linger);
    if (got <= 0) {
      break;
    }
    skipped += static_cast<std::size_t>(got);
  }
  ::shutdown(fd, SHUT_RDWR);
}

Error Server::ListenAndServe() {
  const auto [host, port] = SplitAddress(impl_->options.Address);
  {
    const std::lock_guard lock(impl_->mu);
    if (impl_->closed) {
      return Error("http: Server closed");
    }
  }
  if (port < 0 || port > 65535) {
    return Errorf("listen tcp {}: invalid port", impl_->options.Address);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    return Errorf("listen tcp {}: cannot resolve the host", impl_->options.Address);
  }
  int listener = -1;
  for (addrinfo* ai = found; ai != nullptr && listener < 0; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      continue;
    }
    // Address reuse only: sharing the port with other listeners would hide
    // a port already in use.
    int yes = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      listener = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (listener < 0) {
    return Errorf("listen tcp {}: cannot listen", impl_->options.Address);
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  (void)::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &local_len);
  const int bound = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    const std::lock_guard lock(impl_->mu);
    if (impl_->closed || wake < 0) {
      // A Close that came while binding found nothing to stop.
      ::close(listener);
      if (wake >= 0) {
        ::close(wake);
      }
      impl_->bound.store(true);
      impl_->returned.store(true);
      return Error("http: Server closed");
    }
    impl_->listener = listener;
    impl_->wake = wake;
  }
  port_.store(bound);
  impl_->bound.store(true);

  const HttpLimits& limits = impl_->options.Limits;
  while (true) {
    pollfd fds[2] = {{.fd = listener, .events = POLLIN, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
    // Wakes now and then to join the tasks of ended connections.
    const int ready = ::poll(fds, 2, 1000);
    impl_->Reap();
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      break;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: let the open connections end first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    int client_port = 0;
    if (peer.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      client_port = ntohs(in6->sin6_port);
    } else {
      const auto* in4 = reinterpret_cast<const sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
      client_port = ntohs(in4->sin_port);
    }
    const std::string client = text;
    auto connection = std::make_unique<Impl::Connection>();
    connection->fd = fd;
    connection->client = client;
    Impl::Connection* c = connection.get();
    {
      const std::lock_guard lock(impl_->mu);
      if (impl_->connections.size() >= limits.MaxConnections || impl_->perClient[client] >= limits.MaxConnectionsPerClient) {
        const std::string busy = PlainAnswer(503, "too many connections");
        (void)::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        if (impl_->perClient[client] == 0) {
          impl_->perClient.erase(client);
        }
        continue;
      }
      ++impl_->perClient[client];
      c->task = std::thread([this, c, client_port] {
        ServeConnection(c->fd, c->client, client_port);
        const std::lock_guard lock(impl_->mu);
        ::close(c->fd);
        c->fd = -1;
        if (--impl_->perClient[c->client] == 0) {
          impl_->perClient.erase(c->client);
        }
        c->done.store(true);
      });
      impl_->connections.push_back(std::move(connection));
    }
  }
  // Every open connection ends: its task wakes from its wait and returns.
  {
    const std::lock_guard lock(impl_->mu);
    for (const auto& c : impl_->connections) {
      if (c->fd >= 0) {
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    impl_->listener = -1;
  }
  ::close(listener);
  std::list<std::unique_ptr<Impl::Connection>> open;
  {
    const std::lock_guard lock(impl_->mu);
    open.swap(impl_->connections);
  }
  for (auto& c : open) {
    c->task.join();
  }
  impl_->returned.store(true);
  return Error("http: Server closed");
}

Status Server::Close() {
  {
    const std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    if (impl_->wake >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(impl_->wake, &one, sizeof one);
    }
  }
  // A serving that has bound ends its connections before it returns.
  while (impl_->bound.load() && !impl_->returned.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::lock_guard lock(impl_->mu);
  if (impl_->wake >= 0 && impl_->returned.load()) {
    ::close(impl_->wake);
    impl_->wake = -1;
  }
  return Ok();
}

}  // namespace tarvo::kinds::mediabridge
