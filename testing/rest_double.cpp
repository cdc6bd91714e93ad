#include "testing/rest_double.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <httplib.h>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "testing/support/http_serving.h"

namespace tarvo::testing {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::string> First(const std::multimap<std::string, std::string>& values, const std::string& key) {
  const auto it = values.find(key);
  if (it == values.end()) {
    return std::nullopt;
  }
  return it->second;
}

// Ends the connections a stopped server still serves on the port: the
// library's stop() closes the listening socket only, and a connection that
// a client keeps open is then served on until its idle limit runs out.
// Each descriptor of the process is looked at through a duplicate of its
// own, so that the socket found to be one of those connections is the one
// shut down even when its number is closed and taken again meanwhile.
// Shutting down its reading side ends the wait for a next request at once,
// while a response on its way still goes out.
void EndServedConnections(int port) {
  std::error_code error;
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc()) {
      fds.push_back(fd);
    }
  }
  for (const int fd : fds) {
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
      continue;
    }
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof(local);
    socklen_t peer_len = sizeof(peer);
    int listening = 1;
    socklen_t listening_len = sizeof(listening);
    if (::getsockname(held, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 &&
        ::getpeername(held, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
        ::getsockopt(held, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_len) == 0 && listening == 0) {
      int local_port = -1;
      if (local.ss_family == AF_INET) {
        local_port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
      } else if (local.ss_family == AF_INET6) {
        local_port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
      }
      if (local_port == port) {
        ::shutdown(held, SHUT_RD);
      }
    }
    ::close(held);
  }
}

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const { return First(headers, Lower(name)); }

std::optional<std::string> HttpRequest::Query(std::string_view key) const { return First(query, std::string(key)); }

struct RestDouble::Server {
  std::unique_ptr<httplib::Server> http;
  std::jthread listener;
};

RestDouble::RestDouble() : server_(std::make_unique<Server>()) {}

Result<std::unique_ptr<RestDouble>> RestDouble::Start(std::optional<RestTls> tls) {
  return StartAt("127.0.0.1", 0, tls);
}

Result<std::unique_ptr<RestDouble>> RestDouble::StartAt(std::string host, int port, std::optional<RestTls> tls) {
  std::unique_ptr<RestDouble> rest(new RestDouble());
  rest->host_ = std::move(host);
  if (tls) {
    if (tls->cert == nullptr || tls->key == nullptr) {
      return Fail("failed to start the REST double: TLS needs a certificate and a key");
    }
    rest->server_->http = std::make_unique<httplib::SSLServer>(tls->cert, tls->key);
    rest->tls_ = true;
  } else {
    rest->server_->http = std::make_unique<httplib::Server>();
  }
  auto& http = *rest->server_->http;
  if (!http.is_valid()) {
    return Fail("failed to start the REST double: the server could not be set up");
  }
  // Short idle and read limits: Stop waits for connections to close (it ends
  // those waiting for a next request itself), and a test's client may keep
  // one open.
  http.set_keep_alive_timeout(1);
  http.set_read_timeout(2, 0);
  http.set_write_timeout(2, 0);

  auto handler = [raw = rest.get()](const httplib::Request& req, httplib::Response& res) {
    HttpRequest request;
    request.method = req.method;
    request.path = req.path;
    request.body = req.body;
    for (const auto& [key, value] : req.params) {
      request.query.emplace(key, value);
    }
    for (const auto& [name, value] : req.headers) {
      request.headers.emplace(Lower(name), value);
    }
    const HttpResponse response = raw->Dispatch(request);
    res.status = response.status;
    for (const auto& [name, value] : response.headers) {
      res.set_header(name, value);
    }
    res.set_content(response.body, response.content_type);
  };
  // Every path of every method reaches Dispatch, which routes by the table.
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Patch(".*", handler);
  http.Delete(".*", handler);
  http.Options(".*", handler);

  if (port == 0) {
    rest->port_ = http.bind_to_any_port(rest->host_);
  } else if (http.bind_to_port(rest->host_, port)) {
    rest->port_ = port;
  }
  if (rest->port_ <= 0) {
    return Fail("failed to start the REST double: cannot listen on {}:{}", rest->host_, port);
  }
  // The socket already listens: connections wait in its backlog until the
  // accept loop runs.
  rest->server_->listener = std::jthread([&http] { http.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  if (!WaitUntilServing(http)) {
    return Fail("failed to start the REST double: its accept loop did not start");
  }
  return rest;
}

RestDouble::~RestDouble() { Stop(); }

void RestDouble::Stop() {
  if (!server_->listener.joinable()) {
    return;
  }
  server_->http->stop();
  EndServedConnections(port_);
  server_->listener.join();
}

std::string RestDouble::base_url() const { return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host_, port_); }

void RestDouble::Handle(std::string method, std::string path, HttpHandler handler) {
  core::MutexLock lock(mu_);
  if (!path.empty() && path.back() == '*') {
    path.pop_back();
    prefixes_[{std::move(method), std::move(path)}] = std::move(handler);
  } else {
    exact_[{std::move(method), std::move(path)}] = std::move(handler);
  }
}

std::vector<HttpRequest> RestDouble::Requests() const { return requests_.All(); }

bool RestDouble::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  return requests_.WaitFor(n, nullptr, timeout);
}

HttpResponse RestDouble::Dispatch(const HttpRequest& request) {
  HttpHandler handler;
  {
    // Recorded with the route chosen under one lock: a test that has seen
    // the request knows which handler answers it.
    core::MutexLock lock(mu_);
    requests_.Record(request);
    if (const auto it = exact_.find({request.method, request.path}); it != exact_.end()) {
      handler = it->second;
    } else {
      std::size_t best = 0;
      for (const auto& [key, candidate] : prefixes_) {
        const auto& [method, prefix] = key;
        if (method == request.method && request.path.starts_with(prefix) && (!handler || prefix.size() > best)) {
          handler = candidate;
          best = prefix.size();
        }
      }
    }
  }
  HttpResponse failure;
  failure.content_type = "text/plain";
  if (!handler) {
    failure.status = 404;
    failure.body = fmt::format("no route for {} {}", request.method, request.path);
    return failure;
  }
  try {
    return handler(request);
  } catch (const std::exception& e) {
    failure.status = 500;
    failure.body = e.what();
    return failure;
  }
}

}  // namespace tarvo::testing
