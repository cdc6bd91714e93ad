/*
 * Plays a router's HTTPS API by registering handlers on a REST double that call back into this
 * object. Login logs each attempt and issues numbered tokens; Resource compares the bearer token
 * with those still valid and then gives a scripted answer or the standing one. Tests steer both
 * through setters that share mu_ with the handlers, and a held request waits on released_changed_
 * until Release or the destructor lets it go.
 */
#include "testing/teltonika/router_double.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tarvo::testing {

namespace {

const char* const kResources[] = {"/api/failover/status", "/api/interfaces/status", "/api/gps/position/status",
                                  "/api/modems/status"};

HttpResponse Json(int status, std::string body, const std::string& location = "") {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  if (!location.empty()) {
    response.headers.emplace("Location", location);
  }
  return response;
}

}  // namespace

std::string RouterDouble::Envelope(bool success, const std::string& data) {
  // The doubled braces are literal ones for fmt. data is inserted as raw JSON text without
  // quoting, so "{}" gives {"success":true,"data":{}} and a string value must bring its own
  // quotes.
  return fmt::format(R"({{"success":{},"data":{}}})", success ? "true" : "false", data);
}

Result<std::unique_ptr<RouterDouble>> RouterDouble::Start(bool unnamedCertificate) {
  std::unique_ptr<RouterDouble> router(new RouterDouble());
  router->cert_ = unnamedCertificate ? MakeUnnamedSelfSignedCert("router") : MakeTestCert();
  auto rest = RestDouble::Start(RestTls{.cert = router->cert_.cert.get(), .key = router->cert_.key.get()});
  if (!rest) {
    return Fail(std::move(rest.error()));
  }
  router->rest_ = std::move(*rest);
  // Handlers keep this raw pointer. Returning the unique_ptr does not move the object itself, and
  // the destructor stops the REST double before the members go.
  RouterDouble* raw = router.get();
  router->rest_->Handle("POST", "/api/login", [raw](const HttpRequest& r) { return raw->Login(r); });
  for (const char* path : kResources) {
    router->rest_->Handle("GET", path, [raw, path](const HttpRequest& r) { return raw->Resource(path, r); });
  }
  return router;
}

RouterDouble::~RouterDouble() {
  // Held handlers wait without a time limit, so they are let go before the server is stopped.
  // rest_ is still null if Start failed.
  Release();
  if (rest_ != nullptr) {
    rest_->Stop();
  }
}

std::string RouterDouble::address() const { return fmt::format("127.0.0.1:{}", rest_->port()); }

void RouterDouble::SetLoginMode(LoginMode mode) {
  core::MutexLock lock(mu_);
  mode_ = mode;
}

void RouterDouble::RedirectLogin(std::string location, int status) {
  core::MutexLock lock(mu_);
  loginRedirect_ = RouterAnswer{.status = status, .body = "", .hold = false, .location = std::move(location)};
}

void RouterDouble::ExpireTokens() {
  core::MutexLock lock(mu_);
  // issued_ is not reset, so an expired token never becomes valid again: after "token-1" expires
  // the next login gets "token-2".
  valid_.clear();
}

void RouterDouble::SetData(const std::string& path, const std::string& data) {
  answers_.Always(path, RouterAnswer{.status = 200, .body = data, .hold = false});
}

void RouterDouble::Script(const std::string& path, std::vector<RouterAnswer> answers) {
  answers_.Once(path, std::move(answers));
}

void RouterDouble::Release() {
  core::MutexLock lock(mu_);
  // Stays set for the double's lifetime; answers marked hold that are taken later no longer wait.
  released_ = true;
  released_changed_.notify_all();
}

std::vector<LoginRecord> RouterDouble::Logins() const { return logins_.All(); }

std::vector<HttpRequest> RouterDouble::Requests(const std::string& path) const {
  return requests_.Matching([&](const HttpRequest& r) { return r.path == path; });
}

bool RouterDouble::WaitForRequests(const std::string& path, std::size_t n, std::chrono::milliseconds within) const {
  return requests_.WaitFor(n, [&](const HttpRequest& r) { return r.path == path; }, within);
}

bool RouterDouble::WaitForLogins(std::size_t n, std::chrono::milliseconds within) const {
  return logins_.WaitFor(n, nullptr, within);
}

HttpResponse RouterDouble::Login(const HttpRequest& request) {
  LoginRecord record;
  // With exceptions off, a malformed body gives a value that is not an object, and the record
  // stays not well-formed. The ordered type keeps the keys as they were sent, which the order
  // check below needs.
  const auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (body.is_object()) {
    record.username = body.value("username", "");
    record.password = body.value("password", "");
    // The size is checked first, so begin and next are only used on an object with two members.
    const bool order = body.size() == 2 && body.begin().key() == "password" && std::next(body.begin()).key() == "username";
    record.wellFormed = order && request.Header("content-type") == "application/json" &&
                        !request.Header("authorization").has_value();
  }
  core::MutexLock lock(mu_);
  // Logged before any answer is chosen, so redirected, malformed and refused logins appear in
  // Logins too.
  logins_.Record(record);
  if (!loginRedirect_.location.empty()) {
    return Json(loginRedirect_.status, "", loginRedirect_.location);
  }
  if (!record.wellFormed) {
    return Json(400, Envelope(false, "null"));
  }
  switch (mode_) {
    case LoginMode::kRefuse:
      return Json(401, Envelope(false, "null"));
    case LoginMode::kNoToken:
      return Json(200, Envelope(true, "{}"));
    case LoginMode::kToken:
    // This mode issues a token that the resources accept, although the envelope says false; a
    // client that ignores "success" would therefore get through.
    case LoginMode::kSuccessFalse:
      break;
  }
  const std::string token = fmt::format("token-{}", ++issued_);
  valid_.push_back(token);
  return Json(200, Envelope(mode_ == LoginMode::kToken, nlohmann::json({{"token", token}}).dump()));
}

HttpResponse RouterDouble::Resource(const std::string& path, const HttpRequest& request) {
  core::UniqueLock lock(mu_);
  // Logged before the request may be held, so a test can wait for its arrival and only then call
  // Release.
  requests_.Record(request);
  const std::string bearer = request.Header("authorization").value_or("");
  // A lambda because the check runs twice, before an answer is taken and again after a possible
  // hold. A request with no header gives an empty string, which matches no token.
  const auto authorised = [&]() TARVO_REQUIRES(mu_) {
    return std::any_of(valid_.begin(), valid_.end(),
                       [&](const std::string& token) { return bearer == "Bearer " + token; });
  };
  // An answer with a body is meant for an authorised request: one refused
  // for its token (the client sent it before its login's answer came back)
  // leaves the answer for the retry after the next login.
  const bool authorised_now = authorised();
  std::optional<RouterAnswer> answer =
      answers_.TakeQueued(path, [&](const RouterAnswer& a) { return a.status != 200 || authorised_now; });
  if (answer && answer->hold) {
    // The wait gives up mu_, so ExpireTokens, new logins and Release can run while this request is
    // held.
    lock.Wait(released_changed_, [&]() TARVO_REQUIRES(mu_) { return released_; });
  }
  // Scripted failures and redirects go out without a token check, with the body exactly as
  // scripted.
  if (answer && answer->status != 200) {
    return Json(answer->status, answer->body, answer->location);
  }
  if (!authorised()) {  // the tokens may have changed while the request was held
    return Json(401, Envelope(false, "null"));
  }
  if (answer) {
    // A scripted body is sent as it stands, so the script supplies the whole envelope; the
    // standing data below is wrapped here.
    return Json(200, answer->body);
  }
  const auto data = answers_.Standing(path);
  // A path without standing data still succeeds, with "data" null.
  return Json(200, Envelope(true, data ? data->body : "null"));
}

}  // namespace tarvo::testing
