// Test support of the HTTP tests: a cpp-httplib server (plain or TLS) on
// 127.0.0.1 on a port the system chooses, serving on a thread of its own, and
// a self-signed certificate for it.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace tarvo::http::testing {

// A self-signed certificate for IP 127.0.0.1, made for this run.
struct TestCert {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string cert_pem;
};

inline TestCert MakeTestCert() {
  TestCert tc;
  tc.key.reset(EVP_EC_gen("P-256"));
  tc.cert.reset(X509_new());
  X509* c = tc.cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, tc.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tarvo-test"), -1, -1, 0);
  X509_set_issuer_name(c, X509_get_subject_name(c));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(c, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(c, tc.key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), c);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  tc.cert_pem.assign(data, static_cast<std::size_t>(len));
  return tc;
}

// Serves until destroyed. Register routes on server() before Start().
class TestServer {
 public:
  TestServer() : server_(std::make_unique<httplib::Server>()) {}
  // A TLS server with the certificate.
  explicit TestServer(const TestCert& tc)
      : server_(std::make_unique<httplib::SSLServer>(tc.cert.get(), tc.key.get())), tls_(true) {}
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
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tarvo::http::testing
