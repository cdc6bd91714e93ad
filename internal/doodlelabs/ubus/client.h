// The mesh radio's ubus JSON-RPC interface over HTTPS: every exchange is one
// JSON-RPC 2.0 "call" POSTed to "/ubus", naming a ubus object, a method and an
// argument object, and carrying the current ubus session.
//
// The session comes from a "session" "login" sent with the null session. An
// operation whose session the radio refuses (JSON-RPC error -32002) clears
// it, asks the login worker for a new login (one pending request stands for
// any number of refusals) and tries again after 1.5 s, three times at most.
// The worker runs as a task only while a login is asked for: the first at its
// start, then one per pending request. Requests are bounded by a context
// deadline (so a manual clock drives it) of 5 s, 30 s for slow operations and
// the scan's own limit, and every answer by 16 MiB; one idle connection per
// client is kept, for 5 s, and no proxy is used.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/http/client.h"
#include "internal/shared/integration/session.h"

namespace tarvo::doodlelabs {

// The one error by which an operation reports that the radio refused its
// session: "session token expired".
extern const ErrorKind errTokenExpired;

inline constexpr std::string_view kNullSession = "00000000000000000000000000000000";
inline constexpr std::int64_t kTokenExpiredCode = -32002;
inline constexpr std::size_t kMaxResponseBytes = 16 << 20;
// The most values one answer of the radio, or one file it reads back, may
// hold: the byte cap alone lets 16 MiB of "[0,0,..." parse into a tree of
// hundreds of megabytes. The radio's largest answers (a Wi-Fi scan, a whole
// UCI configuration) hold a few thousand.
inline constexpr canonical_json::ReadLimits kAnswerLimits{.maxValues = 100'000};
inline constexpr std::chrono::seconds kRequestTimeout{5};
inline constexpr std::chrono::seconds kSlowRequestTimeout{30};
inline constexpr std::chrono::milliseconds kTokenRetryWait{1500};
inline constexpr int kTokenAttempts = 3;

// The radio login as the client sees it: read afresh for every request.
using credentialsProvider = integration::DeviceLogin;

// The request envelope; its JSON keys go out in the order "jsonrpc", "id",
// "method", "params".
struct jsonRPCRequest {
  std::string jsonrpc = "2.0";
  std::uint64_t id = 0;
  std::string method = "call";
  // [session, ubus object, ubus method, argument object]
  nlohmann::ordered_json params = nlohmann::ordered_json::array();
};

struct jsonRPCError {
  std::int64_t code = 0;
  std::string message;
};

// The answer envelope: "result" absent, or its raw JSON (null included);
// "jsonrpc" and "id" are not looked at.
struct jsonRPCResponse {
  std::optional<nlohmann::json> result;
  std::optional<jsonRPCError> error;
};

// A "result" array split into the ubus status code and the data object.
struct ubusResult {
  std::int64_t code = 0;
  std::optional<nlohmann::json> data;
};

// A JSON integer that fits 64 signed bits, or nothing (fractions, texts,
// larger numbers).
std::optional<std::int64_t> jsonInt64(const nlohmann::json& v);

Result<ubusResult> parseResult(const std::optional<nlohmann::json>& result);
// The envelope's JSON text. It cannot fail: a byte of a text that is not
// part of valid UTF-8 goes out as U+FFFD.
std::string marshalRequest(const jsonRPCRequest& request);
// An answer body as an envelope; fails with the decoder's problem.
Result<jsonRPCResponse> decodeResponse(std::string_view body);

// The trust the radio's certificate is checked against: the roots in place
// of the host's store (empty: the host's store).
struct ubusTrust {
  std::string rootCAsPEM;
  // The radio certificate's SHA-256 in hexadecimal: only that certificate is
  // accepted, whatever signed it or names it (empty: the roots decide).
  std::string certificateSHA256;
};

// One of the client's HTTP clients with its per-request limit.
struct ubusHTTPClient {
  ubusHTTPClient(const ubusTrust& trust, std::chrono::steady_clock::duration limit);
  http::Client client;
  std::chrono::steady_clock::duration timeout;
};

// The radio's files the readers take, from the model table.
struct radioPaths {
  std::string linkStatusPath;
  std::string macAddressPath;
  std::string pancakePath;
};

class ubusClient {
 public:
  // Never fails; nothing is sent before the first call. address is the
  // radio's host (and port).
  ubusClient(std::string_view address, std::shared_ptr<const credentialsProvider> creds, radioPaths paths,
             logging::Logger log, ubusTrust trust = {},
             std::chrono::steady_clock::duration scanTimeout = std::chrono::seconds(30));

  const std::string& url() const { return url_; }
  const radioPaths& paths() const { return paths_; }
  ubusHTTPClient& httpClient() { return httpClient_; }
  ubusHTTPClient& uciHTTPClient() { return uciHTTPClient_; }
  ubusHTTPClient& scanHTTPClient() { return scanHTTPClient_; }
  const logging::Logger& log() const { return log_; }

  // The next request id: 1 for the first request.
  std::uint64_t nextID() { return requestID_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Sends one envelope and decodes the answer, whatever its HTTP status.
  Result<jsonRPCResponse> doRequestWithClient(const Context& ctx, const jsonRPCRequest& envelope,
                                              ubusHTTPClient& client);
  // One login; on success the session is stored.
  Status doLogin(const Context& ctx);
  std::string getSessionToken() const;
  void setSessionToken(std::string token);

  // One operation with the current session: its data object (absent when the
  // result holds only the status). what names the operation in its errors
  // ("read board status: ...", "read board status failed with error code 4").
  Result<std::optional<nlohmann::json>> call(const Context& ctx, ubusHTTPClient& client, std::string_view object,
                                             std::string_view method, nlohmann::ordered_json args,
                                             std::string_view what);

  // Runs op, and again after a refused session (clearing it, asking for a
  // login and waiting 1.5 s), three times at most.
  Status retryOnTokenExpiry(const Context& ctx, const std::function<Status()>& op);
  // retryOnTokenExpiry for an operation with a value: the value of the last
  // attempt or the final error.
  template <typename T>
  Result<T> withRetry(const Context& ctx, const std::function<Result<T>()>& op) {
    return session_.Call<Result<T>>(ctx, op);
  }

  // Starts the login worker on a group of ctx; later requests for a login
  // start it again whenever it has ended. Call once.
  Status startAuthWorker(const Context& ctx) { return session_.Start(ctx); }
  // Waits until the worker has ended (after ctx ended, at once).
  void waitAuthWorker() { session_.Wait(); }
  // The login worker: one login at once, then one for each pending request;
  // returns when no request is pending or ctx has ended.
  void authWorker(const Context& ctx) { session_.Worker(ctx); }

 private:
  std::string url_;
  std::shared_ptr<const credentialsProvider> creds_;
  radioPaths paths_;
  ubusHTTPClient httpClient_;
  ubusHTTPClient uciHTTPClient_;
  ubusHTTPClient scanHTTPClient_;
  logging::Logger log_;
  std::atomic<std::uint64_t> requestID_ = 0;
  mutable core::Mutex sessionTokenLock_;
  std::string sessionToken_ TARVO_GUARDED_BY(sessionTokenLock_);
  integration::Session session_;
};

}  // namespace tarvo::doodlelabs
