/*
 * Builds the radio's JSON-RPC requests, sends them over HTTPS and turns the answers into a ubus
 * status and data. Both doLogin and call assemble the params array, go through doRequestWithClient
 * for transport and envelope decoding, and pass "result" to parseResult. The token that doLogin
 * stores under sessionTokenLock_ is what the next call sends. When the radio refuses that token,
 * call returns errTokenExpired, the one error session_ is set up to answer by clearing the token
 * and retrying.
 */
#include "internal/doodlelabs/ubus/client.h"

#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/core.h>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"

namespace tarvo::doodlelabs {

// session_ holds the address of this object as its refusal marker, and call returns it bare,
// without the operation's name in front.
const ErrorKind errTokenExpired("session token expired");

namespace {

using nlohmann::json;

http::ClientSettings Settings(const ubusTrust& trust) {
  http::ClientSettings s;
  s.ProxyFromEnvironment = false;
  s.MaxIdleConnections = 1;
  s.IdleConnectionTimeout = std::chrono::seconds(5);
  // With redirects off, a 3xx comes back as an ordinary response, so neither the Authorization
  // header nor the login body is sent on to another location.
  s.FollowRedirects = false;
  s.TLS.RootCAsPEM = trust.rootCAsPEM;
  s.TLS.CertificateSHA256 = trust.certificateSHA256;
  return s;
}

// A Content-Length value; nothing for one that is not a decimal count.
std::optional<std::uint64_t> DecimalLength(std::string_view text) {
  std::uint64_t n = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // from_chars stops at the first non-digit, so "12a" leaves ptr before end and is refused; a
  // count above 64 bits sets ec.
  if (ec != std::errc() || ptr != end || text.empty()) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

std::optional<std::int64_t> jsonInt64(const json& v) {
  // The unsigned case must come first: is_number_integer is also true for unsigned values, and
  // reading 9223372036854775808 as int64_t would turn it negative. Here it yields nothing.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  return std::nullopt;
}

// An absent result and a JSON null fail differently: the first is "nil result", while null passes
// the array check and is reported as an empty array.
Result<ubusResult> parseResult(const std::optional<json>& result) {
  if (!result) {
    return Fail("nil result");
  }
  if (!result->is_null() && !result->is_array()) {
    return Fail(Error(fmt::format("cannot read JSON {} as an array", result->type_name())), "result is not an array");
  }
  // This check also guards the access to element 0 below.
  if (result->is_null() || result->empty()) {
    return Fail("result array is empty");
  }
  const auto code = jsonInt64((*result)[0]);
  if (!code) {
    return Fail(Error(fmt::format("cannot read JSON {} {} as an integer", (*result)[0].type_name(),
                                      canonical_json::LenientDump((*result)[0]))),
                "failed to parse error code");
  }
  ubusResult out{.code = *code, .data = std::nullopt};
  // Elements after the second are ignored, so [0,{"a":1},"more"] gives code 0 and {"a":1}. A null
  // second element leaves data set and holding JSON null, which is why doLogin tests for both.
  if (result->size() >= 2) {
    out.data = (*result)[1];
  }
  return out;
}

std::string marshalRequest(const jsonRPCRequest& request) {
  // ordered_json keeps insertion order; the plain json type would sort the keys and put "id"
  // first.
  nlohmann::ordered_json envelope;
  envelope["jsonrpc"] = request.jsonrpc;
  envelope["id"] = request.id;
  envelope["method"] = request.method;
  envelope["params"] = request.params;
  return canonical_json::LenientDump(envelope);
}

Result<jsonRPCResponse> decodeResponse(std::string_view body) {
  auto read = canonical_json::Parse(body, kAnswerLimits);
  if (!read) {
    return Fail(std::move(read.error()));
  }
  json parsed = std::move(*read);
  if (!parsed.is_object()) {
    return Fail("cannot read JSON {} as the response envelope", parsed.type_name());
  }
  jsonRPCResponse out;
  // A "result" of null still sets out.result, holding JSON null, so parseResult can tell it from a
  // missing key.
  if (auto it = parsed.find("result"); it != parsed.end()) {
    out.result = std::move(*it);
  }
  if (auto it = parsed.find("error"); it != parsed.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail("cannot read JSON {} as the error object", it->type_name());
    }
    jsonRPCError error;
    // A missing or null code leaves error.code at 0, which call does not take for a refused
    // session.
    if (auto code = it->find("code"); code != it->end() && !code->is_null()) {
      const auto c = jsonInt64(*code);
      if (!c) {
        return Fail("cannot read JSON {} as the error code", code->type_name());
      }
      error.code = *c;
    }
    if (auto message = it->find("message"); message != it->end() && !message->is_null()) {
      if (!message->is_string()) {
        return Fail("cannot read JSON {} as the error message", message->type_name());
      }
      error.message = message->get<std::string>();
    }
    out.error = std::move(error);
  }
  return out;
}

ubusHTTPClient::ubusHTTPClient(const ubusTrust& trust, std::chrono::steady_clock::duration limit)
    : client(Settings(trust)), timeout(limit) {}

// The hooks given to session_ capture this, so they hold only while the client stays at its
// address. session_ is declared last, hence built after the token, its lock and the logger that
// the hooks use, and destroyed before them.
ubusClient::ubusClient(std::string_view address, std::shared_ptr<const credentialsProvider> creds, radioPaths paths,
                       logging::Logger log, ubusTrust trust, std::chrono::steady_clock::duration scanTimeout)
    : url_("https://" + std::string(address) + "/ubus"),
      creds_(std::move(creds)),
      paths_(std::move(paths)),
      httpClient_(trust, kRequestTimeout),
      uciHTTPClient_(trust, kSlowRequestTimeout),
      scanHTTPClient_(trust, scanTimeout),
      log_(std::move(log)),
      session_({
          .task_name = "doodlelabs-auth",
          .login = [this](const Context& c) { return doLogin(c); },
          .first_failure =
              [this](const Error& error) {
                log_.warn("initial radio login failed (will retry on demand)", {{"error", error}});
              },
          .before_relogin = [this] { log_.debug("re-authenticating with radio..."); },
          .relogin_failure = [this](const Error& error,
                                    core::Backoff::Duration) { log_.warn("radio re-auth failed", {{"error", error}}); },
          .backoff = std::nullopt,
          .refusal = {.refused = &errTokenExpired,
                      .attempts = kTokenAttempts,
                      .wait = kTokenRetryWait,
                      .forget = [this] { setSessionToken(""); },
                      .exhausted = [] { return Error(fmt::format("token expired after {} retries", kTokenAttempts)); }},
      }) {}

// Returns a copy made under the lock, since the login worker may replace the token while another
// thread builds a request.
std::string ubusClient::getSessionToken() const {
  core::MutexLock lock(sessionTokenLock_);
  return sessionToken_;
}

void ubusClient::setSessionToken(std::string token) {
  core::MutexLock lock(sessionTokenLock_);
  sessionToken_ = std::move(token);
}

Result<jsonRPCResponse> ubusClient::doRequestWithClient(const Context& ctx, const jsonRPCRequest& envelope,
                                                        ubusHTTPClient& client) {
  auto request = http::NewRequest("POST", url_, std::make_shared<http::StringReader>(marshalRequest(envelope)));
  if (!request) {
    return Fail(std::move(request.error()), "create request");
  }
  request->Headers.Set("Content-Type", "application/json");
  request->Headers.Set("Authorization", "Basic " + strings::Base64Encode(creds_->ID() + ":" + creds_->Key()));
  // The deadline covers reading the body as well as sending, because release is called only after
  // ReadAtMost has returned.
  auto [bounded, release] = WithTimeout(ctx, client.timeout);
  auto response = client.client.Do(bounded, *request);
  if (!response) {
    release();
    return Fail(std::move(response.error()));
  }
  // Read whole, but never more than kMaxResponseBytes: a radio that sends
  // more is refused instead of filling the agent's memory, and one that
  // announces more is refused before anything is read.
  Result<std::string> text = Fail("the body is larger than {} bytes", kMaxResponseBytes);
  // A length that is not a decimal count becomes 0 here and goes on to the capped read, which
  // enforces the limit itself. An announced 16777217 skips the read, so text keeps the failure it
  // was preset with.
  if (const auto length = response->Headers.Get("Content-Length");
      !length || DecimalLength(*length).value_or(0) <= kMaxResponseBytes) {
    text = http::ReadAtMost(*response->Body, kMaxResponseBytes);
  }
  // Body and deadline are let go before text is examined, so a failed read releases them too.
  response->Body->Close();
  release();
  if (!text) {
    return Fail(std::move(text.error()), "read response");
  }
  auto decoded = decodeResponse(*text);
  if (!decoded) {
    return Fail(std::move(decoded.error()), "decode response");
  }
  return std::move(*decoded);
}

// Sends its request directly instead of through call, because it needs the null session in place
// of the stored token. The envelope's error is not looked at: an answer holding just an error
// fails as "nil result".
Status ubusClient::doLogin(const Context& ctx) {
  jsonRPCRequest envelope;
  envelope.id = nextID();
  nlohmann::ordered_json args;
  args["username"] = creds_->ID();
  args["password"] = creds_->Key();
  envelope.params = nlohmann::ordered_json::array({std::string(kNullSession), "session", "login", std::move(args)});
  auto response = doRequestWithClient(ctx, envelope, httpClient_);
  if (!response) {
    return Fail(std::move(response.error()), "login request failed");
  }
  auto result = parseResult(response->result);
  if (!result) {
    return Fail(std::move(result.error()), "login");
  }
  if (result->code != 0) {
    return Fail("login failed with error code {}", result->code);
  }
  std::string token;
  if (result->data && !result->data->is_null()) {
    const json& data = *result->data;
    if (!data.is_object()) {
      return Fail(Error(fmt::format("cannot read JSON {} as the session object", data.type_name())),
                  "login: failed to parse session data");
    }
    // A missing or null key is not a parse failure; it leaves token empty and is caught by the
    // check below.
    if (auto it = data.find("ubus_rpc_session"); it != data.end() && !it->is_null()) {
      if (!it->is_string()) {
        return Fail(Error(fmt::format("cannot read JSON {} as the session token", it->type_name())),
                    "login: failed to parse session data");
      }
      token = it->get<std::string>();
    }
  } else {
    return Fail(Error("no session data"), "login: failed to parse session data");
  }
  if (token.empty()) {
    return Fail("login: empty session token in response");
  }
  // Storing comes last, so a login that fails at an earlier step leaves the previous token in
  // place.
  setSessionToken(std::move(token));
  return Ok();
}

Result<std::optional<json>> ubusClient::call(const Context& ctx, ubusHTTPClient& client, std::string_view object,
                                             std::string_view method, nlohmann::ordered_json args,
                                             std::string_view what) {
  jsonRPCRequest envelope;
  envelope.id = nextID();
  // An empty session goes out as it is: the refusal it brings asks for a login.
  envelope.params =
      nlohmann::ordered_json::array({getSessionToken(), std::string(object), std::string(method), std::move(args)});
  auto response = doRequestWithClient(ctx, envelope, client);
  if (!response) {
    return Fail(std::move(response.error()), "{}", what);
  }
  // Must come before parseResult: a refusal without a result would otherwise end as "nil result",
  // which session_ would not recognise as a reason to log in again. Other error codes do fall
  // through to parseResult.
  if (response->error && response->error->code == kTokenExpiredCode) {
    return Fail(errTokenExpired);
  }
  auto result = parseResult(response->result);
  if (!result) {
    return Fail(std::move(result.error()), "{}", what);
  }
  if (result->code != 0) {
    return Fail("{} failed with error code {}", what, result->code);
  }
  return std::move(result->data);
}

// op may run several times, so it has to be repeatable and should go through call each time, which
// reads the token afresh.
Status ubusClient::retryOnTokenExpiry(const Context& ctx, const std::function<Status()>& op) {
  return session_.Call<Status>(ctx, op);
}

}  // namespace tarvo::doodlelabs
