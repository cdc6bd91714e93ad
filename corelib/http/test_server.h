// Test support of the HTTP tests: a cpp-httplib server (plain or TLS) on
// 127.0.0.1 on a port the system chooses, serving on a thread of its own, and
// the self-signed test certificate for it.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "testing/support/http_serving.h"
#include "testing/support/test_cert.h"

namespace tarvo::http::testing {

using tarvo::testing::MakeTestCert;
using tarvo::testing::TestCert;

// Serves until destroyed. Register routes on server() before Start().
class TestServer {
 public:
  TestServer() : server_(std::make_unique<httplib::Server>()) { Exclusive(); }
  // A TLS server with the certificate.
  explicit TestServer(const TestCert& tc)
      : server_(std::make_unique<httplib::SSLServer>(tc.cert.get(), tc.key.get())), tls_(true) {
    Exclusive();
  }
  ~TestServer() {
    server_->stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Binds host (a loopback address) and starts serving; the port is then known.
  void Start(const std::string& host = "127.0.0.1") {
    host_ = host;
    port_ = server_->bind_to_any_port(host);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server that is already running: wait for that.
    (void)::tarvo::testing::WaitUntilServing(*server_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) + path;
  }

 private:
  // The library's default listener also sets SO_REUSEPORT: another process
  // of the same user that binds the port this server was given (say, one
  // that asked for a free port a moment before) would then share it, and the
  // kernel would hand some of this server's connections to that one. Address
  // reuse only keeps the port this server's own.
  void Exclusive() {
    server_->set_socket_options([](socket_t sock) {
      int yes = 1;
      (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
  }

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tarvo::http::testing
