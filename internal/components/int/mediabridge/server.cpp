#include "internal/components/int/mediabridge/server.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/httpserver/request.h"
#include "corelib/httpserver/server.h"
#include "corelib/strings/strings.h"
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
  auto body = canonical_json::ParseOrDiscarded(req.body);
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

using httpserver::RealClock;

// How long, and how much, the server goes on taking from a client after it
// has answered and before it closes the connection.
constexpr std::chrono::milliseconds kLinger{250};
constexpr std::size_t kLingerBytes = 64 * 1024;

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
    const std::string lower = strings::ToLower(name);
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

}  // namespace

struct Server::Impl {
  ServerOptions options;
  Handler health;
  Handler configs;
  Handler sdp;

  // The body of a request whose head has been read, read on demand.
  struct PendingBody {
    httpserver::Connection* connection = nullptr;
    RealClock::time_point deadline;
  };

  core::Mutex mu;
  std::condition_variable changed;
  bool closed TARVO_GUARDED_BY(mu) = false;
  std::unique_ptr<httpserver::Server> http TARVO_GUARDED_BY(mu);
  std::map<const httplib::Request*, PendingBody*> pending TARVO_GUARDED_BY(mu);
  std::atomic<bool> bound{false};
  std::atomic<bool> returned{false};

  // Reads the body of req, which is on its way to a controller: capped,
  // before the request's deadline, after a "100 Continue" when the client
  // waits for one. The answer to send instead when it cannot.
  Result<std::string> ReadBody(const httplib::Request& req, std::optional<HttpError>& refusal) {
    PendingBody* body = nullptr;
    {
      const core::MutexLock lock(mu);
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
    httpserver::Connection& connection = *body->connection;
    if (connection.input().size() < length && req.get_header_value("Expect") == "100-continue" &&
        connection.input().empty()) {
      if (!connection.Write("HTTP/1.1 100 Continue\r\n\r\n", body->deadline)) {
        refusal = HttpError{.Status = "request timed out", .StatusCode = 408};
        return Fail("timed out");
      }
    }
    if (const auto r = connection.ReadAtLeast(length, body->deadline); r != httpserver::Connection::Read::kOk) {
      const bool late = r == httpserver::Connection::Read::kTimedOut;
      refusal = HttpError{.Status = late ? "request timed out" : "request body ended early",
                          .StatusCode = late ? 408 : 400};
      return Fail("no body");
    }
    std::string out = connection.input().substr(0, length);
    connection.input().erase(0, length);
    return out;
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


void Server::ServeConnection(httpserver::Connection& connection) {
  using Read = httpserver::Connection::Read;
  const HttpLimits& limits = impl_->options.Limits;
  const auto deadline = RealClock::now() + limits.RequestTimeout;
  // The head ends at its first empty line; the limit leaves room for it.
  const httpserver::HeadRules rules{.max_head_bytes = limits.MaxHeadBytes + 4};
  httpserver::HeadParse parse;
  std::string answer;
  if (const Read r = connection.ReadHead(rules, deadline, parse); r != Read::kOk) {
    // A client that went away gets nothing; a slow one its deadline.
    if (r == Read::kTimedOut) {
      answer = PlainAnswer(408, "request timed out");
    }
  } else if (parse.state == httpserver::HeadParse::State::kRefused) {
    answer = parse.status == 431   ? PlainAnswer(431, "request header fields too large")
             : parse.status == 400 ? PlainAnswer(400, "malformed request")
                                   : PlainAnswer(parse.status, "request refused");
  } else {
    const httpserver::Head& head = parse.head;
    // One Content-Length, of digits only.
    bool malformed = false;
    (void)httpserver::ContentLength(head, false, malformed);
    if (malformed) {
      answer = PlainAnswer(400, "malformed request");
    } else {
      httplib::Request req;
      req.remote_addr = connection.client();
      req.remote_port = connection.client_port();
      req.method = head.method;
      req.target = head.target;
      req.version = head.version;
      req.path = req.target.substr(0, req.target.find('?'));
      for (const auto& [name, value] : head.headers) {
        req.headers.emplace(name, value);
      }
      connection.input().erase(0, head.size);
      Impl::PendingBody body{.connection = &connection, .deadline = deadline};
      {
        const core::MutexLock lock(impl_->mu);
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
        const core::MutexLock lock(impl_->mu);
        impl_->pending.erase(&req);
      }
      answer = Serialize(req, res);
    }
  }
  if (!answer.empty()) {
    (void)connection.Write(answer, RealClock::now() + limits.WriteTimeout);
  }
  // The connection ends here. A client may still be sending what was not
  // read; closing on unread data would reset the connection and could
  // destroy the answer before the client reads it, so the server first
  // ends its side and skips a little of what comes for a short while.
  connection.Linger(kLinger, kLingerBytes);
  ::shutdown(connection.fd(), SHUT_RDWR);
}

Error Server::ListenAndServe() {
  const auto [host, port] = SplitAddress(impl_->options.Address);
  {
    const core::MutexLock lock(impl_->mu);
    if (impl_->closed) {
      return Error("http: Server closed");
    }
  }
  if (port < 0 || port > 65535) {
    return Errorf("listen tcp {}: invalid port", impl_->options.Address);
  }
  const HttpLimits& limits = impl_->options.Limits;
  auto http = std::make_unique<httpserver::Server>(
      impl_->options.Log,
      httpserver::Limits{.max_connections = limits.MaxConnections,
                         .max_connections_per_client = limits.MaxConnectionsPerClient},
      PlainAnswer(503, "too many connections"), "gateway server failed to accept",
      [this](httpserver::Connection& connection) { ServeConnection(connection); });
  bool resolved = true;
  const auto bound = http->Listen(host, port, 128, &resolved);
  if (!bound) {
    return resolved ? Errorf("listen tcp {}: cannot listen", impl_->options.Address)
                    : Errorf("listen tcp {}: cannot resolve the host", impl_->options.Address);
  }
  core::UniqueLock lock(impl_->mu);
  if (impl_->closed) {
    // A Close that came while binding found nothing to stop.
    lock.Unlock();
    http.reset();
    impl_->bound.store(true);
    impl_->returned.store(true);
    return Error("http: Server closed");
  }
  http->Start();
  impl_->http = std::move(http);
  port_.store(*bound);
  impl_->bound.store(true);
  lock.Wait(impl_->changed, [&]() TARVO_REQUIRES(impl_->mu) { return impl_->closed; });
  // Every open connection ends: its task wakes from its wait and returns.
  auto serving = std::move(impl_->http);
  lock.Unlock();
  serving->Stop();
  serving.reset();
  impl_->returned.store(true);
  return Error("http: Server closed");
}

Status Server::Close() {
  {
    const core::MutexLock lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->changed.notify_all();
  // A serving that has bound ends its connections before it returns.
  while (impl_->bound.load() && !impl_->returned.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return Ok();
}

}  // namespace tarvo::kinds::mediabridge
