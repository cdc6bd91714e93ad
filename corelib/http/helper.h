// The HTTP helper: the one way the agent's components make outgoing HTTP
// requests.
//
// A Helper sends a request with the per-call options (attempt budget, extra
// headers), retries transport failures with exponential back-off, logs each
// exchange, and hands every received response to the caller's handler; after
// the handler the rest of the body is read and the body closed, whatever the
// handler did, so the connection can be reused. The helper never looks at
// the status code: the handler decides what a 404 or a 500 means, and handler
// errors are never retried.
//
//   auto helper = http::NewHelper(log, http::ForInternalTrafficOnly());
//   auto st = helper->Get(ctx, url, [&](http::Response& r) -> Status {
//     if (!http::Is2xxNetworkRequestResponse(r)) return Fail("status {}", r.StatusCode);
//     ...
//   }, http::WithHeader("authorization", "Bearer " + token));
//
// A helper is immutable once made and may be used by any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/http/client.h"
#include "corelib/logging/logging.h"

namespace tarvo::http {

// An upper-case HTTP method name.
class HTTPMethod {
 public:
  explicit HTTPMethod(std::string name) : name_(std::move(name)) {}
  const std::string& String() const { return name_; }
  bool operator==(const HTTPMethod&) const = default;

 private:
  std::string name_;
};

inline const HTTPMethod MethodGet{"GET"};
inline const HTTPMethod MethodPut{"PUT"};
inline const HTTPMethod MethodPost{"POST"};
inline const HTTPMethod MethodPatch{"PATCH"};
inline const HTTPMethod MethodDelete{"DELETE"};
inline const HTTPMethod MethodOptions{"OPTIONS"};

// The method named by the text in any case (GET, PUT, POST, PATCH, DELETE or
// OPTIONS), or the error "unknown HTTP method"; a caller that needs a method
// anyway uses GET (value_or(MethodGet)).
Result<HTTPMethod> ParseMethod(std::string_view text);

// An entity tag as received.
class ETag {
 public:
  ETag() = default;
  explicit ETag(std::string tag) : tag_(std::move(tag)) {}
  const std::string& String() const { return tag_; }
  bool IsValid() const { return !tag_.empty(); }
  bool operator==(const ETag&) const = default;

 private:
  std::string tag_;
};

// The options of one call, fresh for every call.
struct requestCfg {
  int retries = 3;  // attempt budget; below 1: one attempt without retry logic
  std::map<std::string, std::string> headers;
  // Response headers (canonical names) whose values the trace log hides, on
  // top of the ones always hidden (cookies and Location).
  std::set<std::string> secret_response_headers;
};

using RequestOption = std::function<void(requestCfg&)>;

// Sets the attempt budget.
RequestOption WithRetries(int n);
// Sets one header; a later option with the same name replaces the value.
RequestOption WithHeader(std::string name, std::string value);
// Sets every header of the map.
RequestOption WithHeaders(std::map<std::string, std::string> headers);
// Marks a response header as secret: its value is logged as "xxxxx".
RequestOption WithSecretResponseHeader(std::string name);

// Called once per received response. It may read the body or not.
using NetworkRequestResponseHandler = std::function<Status(Response& response)>;

class Helper {
 public:
  virtual ~Helper() = default;

  // Sends the request and hands the response to the handler (see the file
  // comment). body may be null.
  virtual Status Call(const Context& ctx, const HTTPMethod& method, const std::string& uri,
                      std::shared_ptr<RequestBody> body, const NetworkRequestResponseHandler& handler,
                      std::vector<RequestOption> options = {}) const = 0;

  Status Delete(const Context& ctx, const std::string& uri, const NetworkRequestResponseHandler& handler,
                std::vector<RequestOption> options = {}) const {
    return Call(ctx, MethodDelete, uri, nullptr, handler, std::move(options));
  }
  Status Get(const Context& ctx, const std::string& uri, const NetworkRequestResponseHandler& handler,
             std::vector<RequestOption> options = {}) const {
    return Call(ctx, MethodGet, uri, nullptr, handler, std::move(options));
  }
  Status Options(const Context& ctx, const std::string& uri, const NetworkRequestResponseHandler& handler,
                 std::vector<RequestOption> options = {}) const {
    return Call(ctx, MethodOptions, uri, nullptr, handler, std::move(options));
  }
  Status Patch(const Context& ctx, const std::string& uri, std::shared_ptr<RequestBody> body,
               const NetworkRequestResponseHandler& handler, std::vector<RequestOption> options = {}) const {
    return Call(ctx, MethodPatch, uri, std::move(body), handler, std::move(options));
  }
  Status Post(const Context& ctx, const std::string& uri, std::shared_ptr<RequestBody> body,
              const NetworkRequestResponseHandler& handler, std::vector<RequestOption> options = {}) const {
    return Call(ctx, MethodPost, uri, std::move(body), handler, std::move(options));
  }
  Status Put(const Context& ctx, const std::string& uri, std::shared_ptr<RequestBody> body,
             const NetworkRequestResponseHandler& handler, std::vector<RequestOption> options = {}) const {
    return Call(ctx, MethodPut, uri, std::move(body), handler, std::move(options));
  }
};

// Makes the HTTP client of a new helper.
using ClientFactory = std::function<std::shared_ptr<Client>(Helper& helper)>;
// Applied to a helper right after it is made. The built-in options act only
// on helpers made by NewHelper.
using HelperOption = std::function<void(Helper& helper)>;

// A new client with the platform defaults (DefaultClientSettings), whose
// bytes are counted nowhere.
ClientFactory ForInternalTrafficOnly();
// A new client with the platform defaults whose every sent and received byte
// is reported to the counter (a component's network statistics).
ClientFactory ForExternalTraffic(std::shared_ptr<ByteCounter> counter);

// Gives the helper a new client that carries only the given TLS settings: it
// replaces the factory's client, so byte counting, the proxy and the
// factory's time-outs no longer apply.
HelperOption WithTLS(TLSSettings tls);
// Appends options applied to every call before the call's own.
HelperOption WithDefaultRequestOptions(std::vector<RequestOption> options);

// Makes the helper with the logger, calls the factory with it for its client,
// then applies the options in order.
std::shared_ptr<Helper> NewHelper(logging::Logger log, const ClientFactory& factory,
                                  std::vector<HelperOption> options = {});

// Response readers.
// The first Content-Length as a decimal count; 0 when absent or not a valid
// unsigned decimal number.
std::uint64_t GetContentLengthFromResponseHeaders(const Response& response);
// The first Location, or empty text.
std::string GetLocationFromResponseHeaders(const Response& response);
// The first ETag, or an empty tag.
ETag GetETagFromResponseHeader(const Response& response);
bool Is2xxNetworkRequestResponse(const Response& response);
bool DoesNetworkRequestResponseMatchStatusCode(const Response& response, int code);

}  // namespace tarvo::http
