// The robot's HTTPS endpoints in tests: a cpp-httplib TLS server on
// 127.0.0.1 with a certificate of the robot double's root
// (RobotDouble::IssueServerCertificate). The robot serves on 443 and on
// other ports of its own (the camera payload's signalling port), so tests run
// it inside a network namespace of their own (InPrivateNetwork), where they
// may hold 127.0.0.1:443.
//
//   RobotHttps https(robot->IssueServerCertificate({}), 443);
//   https.server().Get("/status", ...);
//   ASSERT_TRUE(https.Start());
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "testing/spot/robot_double.h"
#include "testing/support/http_serving.h"
#include "testing/support/network_namespace.h"

namespace tarvo::testing {

class RobotHttps {
 public:
  RobotHttps(const RobotDouble::ServerCertificate& certificate, int port) : port_(port) {
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
        BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size())), BIO_free);
    cert_.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    key_.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    server_ = std::make_unique<httplib::SSLServer>(cert_.get(), key_.get());
    // One request per connection: this server reads no body of a GET, which
    // would otherwise run into the next request.
    server_->set_keep_alive_max_count(1);
    server_->set_socket_options([](socket_t sock) {
      int yes = 1;
      (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
  }
  ~RobotHttps() {
    server_->stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  RobotHttps(const RobotHttps&) = delete;
  RobotHttps& operator=(const RobotHttps&) = delete;

  // Register routes before Start.
  httplib::SSLServer& server() { return *server_; }

  // Binds 127.0.0.1 and serves; false when the port cannot be had.
  bool Start() {
    if (!server_->is_valid() || !server_->bind_to_port("127.0.0.1", port_)) {
      return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return WaitUntilServing(*server_);
  }

 private:
  int port_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

// True inside the private network namespace. Outside it, runs the current
// test again in one of its own (only lo, brought up), checks that it passed
// and gives false: the caller returns.
inline bool InPrivateNetwork() { return InOwnNetworkNamespace(); }

}  // namespace tarvo::testing
