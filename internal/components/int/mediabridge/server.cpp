#include "internal/components/int/mediabridge/server.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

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

// Whether httplib reads a body before the request can be routed: only when
// the request announces one.
bool AnnouncesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) {
    return req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
  }
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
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

struct Server::Impl {
  ServerOptions options;
  httplib::Server http;
  Handler health;
  Handler configs;
  Handler sdp;
  std::mutex mu;
  bool closed = false;
  std::atomic<bool> bound{false};
  std::atomic<bool> returned{false};
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const ServerOptions& o = impl_->options;
  auto peers = o.Peers != nullptr ? o.Peers : NewPeerSet();
  auto service = o.Service;
  if (service == nullptr) {
    service = NewWebRTCService(o.Log, std::make_shared<GrpcService>(o.Log, o.Gateway), o.ICEServers, peers);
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
  impl_->sdp = chain(POST(), [controller](const httplib::Request& req, httplib::Response& res) {
    return controller->PostSDP(req, res);
  });

  auto& http = impl_->http;
  // Address reuse only: the library's default also shares the port with
  // other listeners (SO_REUSEPORT), which hides a port already in use.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Every request goes through the routes here, OPTIONS included, so that
  // the library answers nothing by itself; a request with a body is routed
  // once the body has been read.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (AnnouncesBody(req)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Route(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_body = [this](const httplib::Request& req, httplib::Response& res) { Route(req, res); };
  const std::string any = ".*";
  http.Get(any, with_body);
  http.Post(any, with_body);
  http.Put(any, with_body);
  http.Patch(any, with_body);
  http.Delete(any, with_body);
  http.Options(any, with_body);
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
  const int bound = port == 0 ? impl_->http.bind_to_any_port(host) : (impl_->http.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    return Errorf("listen tcp {}: cannot listen", impl_->options.Address);
  }
  port_.store(bound);
  impl_->bound.store(true);
  {
    // A Close that came while binding found nothing to stop.
    const std::lock_guard lock(impl_->mu);
    if (impl_->closed) {
      impl_->returned.store(true);
      return Error("http: Server closed");
    }
  }
  impl_->http.listen_after_bind();
  impl_->returned.store(true);
  return Error("http: Server closed");
}

Status Server::Close() {
  {
    const std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  // The library ignores a stop that comes before its listening loop has
  // begun: repeat it until a serving that has bound has returned.
  while (true) {
    impl_->http.stop();
    if (!impl_->bound.load() || impl_->returned.load()) {
      return Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace tarvo::kinds::mediabridge
