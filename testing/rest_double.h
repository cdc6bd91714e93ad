// The REST side of the platform test double: an HTTP server on 127.0.0.1 with
// a route table that tests fill, recording every request it receives.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "testing/support/scripted_double.h"

namespace tarvo::testing {

// One request as the double received it.
struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // decoded, without the query
  std::multimap<std::string, std::string> query;    // decoded query parameters
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The first value of a header (name in any case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
  // The first value of a query parameter, or nothing.
  std::optional<std::string> Query(std::string_view key) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::multimap<std::string, std::string> headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// The certificate and key a double serves TLS with (the test certificate of
// testing/support/test_cert.h, or one a test root signs).
struct RestTls {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

class RestDouble {
 public:
  // Listens on 127.0.0.1 on a port that the system chooses: plain HTTP, or
  // HTTPS with the certificate and key when tls is given (the double keeps
  // no reference to them after Start).
  static Result<std::unique_ptr<RestDouble>> Start(std::optional<RestTls> tls = std::nullopt);
  // The same on a given address and port (port 0: one the system chooses),
  // for a device that is reached at a fixed one (inside a test's own network
  // namespace).
  static Result<std::unique_ptr<RestDouble>> StartAt(std::string host, int port,
                                                     std::optional<RestTls> tls = std::nullopt);

  ~RestDouble();
  RestDouble(const RestDouble&) = delete;
  RestDouble& operator=(const RestDouble&) = delete;

  // Stops listening and ends every connection; returns within a few seconds
  // even while clients hold connections open. Later calls do nothing.
  void Stop();

  int port() const { return port_; }
  // "http://<host>:<port>", or "https://..." when it serves TLS.
  std::string base_url() const;

  // Routes method and path to handler, replacing an earlier route of the same
  // method and path. A path that ends in "*" routes every path that begins with
  // the text before the "*". An exact route wins over a prefix route, a longer
  // prefix over a shorter one. Requests that no route takes get 404. A handler
  // runs on a server thread; one that throws answers 500.
  void Handle(std::string method, std::string path, HttpHandler handler);

  // Every request received so far, routed or not, in arrival order.
  std::vector<HttpRequest> Requests() const;
  // Waits until at least n requests have arrived; false when timeout passes first.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Server;
  RestDouble();
  HttpResponse Dispatch(const HttpRequest& request);

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::string host_ = "127.0.0.1";
  bool tls_ = false;

  RequestLog<HttpRequest> requests_;
  mutable core::Mutex mu_;
  std::map<std::pair<std::string, std::string>, HttpHandler> exact_ TARVO_GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, HttpHandler> prefixes_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::testing
