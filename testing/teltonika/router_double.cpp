#include "testing/teltonika/router_double.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tarvo::testing {

namespace {

const char* const kResources[] = {"/api/failover/status", "/api/interfaces/status", "/api/gps/position/status",
                                  "/api/modems/status"};

HttpResponse Json(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

}  // namespace

std::string RouterDouble::Envelope(bool success, const std::string& data) {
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
  RouterDouble* raw = router.get();
  router->rest_->Handle("POST", "/api/login", [raw](const HttpRequest& r) { return raw->Login(r); });
  for (const char* path : kResources) {
    router->rest_->Handle("GET", path, [raw, path](const HttpRequest& r) { return raw->Resource(path, r); });
  }
  return router;
}

RouterDouble::~RouterDouble() {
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

void RouterDouble::ExpireTokens() {
  core::MutexLock lock(mu_);
  valid_.clear();
}

void RouterDouble::SetData(const std::string& path, const std::string& data) {
  core::MutexLock lock(mu_);
  data_[path] = data;
}

void RouterDouble::Script(const std::string& path, std::vector<RouterAnswer> answers) {
  core::MutexLock lock(mu_);
  auto& queue = scripts_[path];
  for (auto& a : answers) {
    queue.push_back(std::move(a));
  }
}

void RouterDouble::Release() {
  core::MutexLock lock(mu_);
  released_ = true;
  changed_.notify_all();
}

std::vector<LoginRecord> RouterDouble::Logins() const {
  core::MutexLock lock(mu_);
  return logins_;
}

std::vector<HttpRequest> RouterDouble::Requests(const std::string& path) const {
  core::MutexLock lock(mu_);
  const auto it = requests_.find(path);
  return it == requests_.end() ? std::vector<HttpRequest>{} : it->second;
}

bool RouterDouble::WaitForRequests(const std::string& path, std::size_t n, std::chrono::milliseconds within) const {
  core::UniqueLock lock(mu_);
  return lock.WaitFor(changed_, within, [&]() TARVO_REQUIRES(mu_) {
    const auto it = requests_.find(path);
    return it != requests_.end() && it->second.size() >= n;
  });
}

bool RouterDouble::WaitForLogins(std::size_t n, std::chrono::milliseconds within) const {
  core::UniqueLock lock(mu_);
  return lock.WaitFor(changed_, within, [&]() TARVO_REQUIRES(mu_) { return logins_.size() >= n; });
}

HttpResponse RouterDouble::Login(const HttpRequest& request) {
  LoginRecord record;
  const auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (body.is_object()) {
    record.username = body.value("username", "");
    record.password = body.value("password", "");
    const bool order = body.size() == 2 && body.begin().key() == "password" && std::next(body.begin()).key() == "username";
    record.wellFormed = order && request.Header("content-type") == "application/json" &&
                        !request.Header("authorization").has_value();
  }
  core::MutexLock lock(mu_);
  logins_.push_back(record);
  changed_.notify_all();
  if (!record.wellFormed) {
    return Json(400, Envelope(false, "null"));
  }
  switch (mode_) {
    case LoginMode::kRefuse:
      return Json(401, Envelope(false, "null"));
    case LoginMode::kNoToken:
      return Json(200, Envelope(true, "{}"));
    case LoginMode::kToken:
    case LoginMode::kSuccessFalse:
      break;
  }
  const std::string token = fmt::format("token-{}", ++issued_);
  valid_.push_back(token);
  return Json(200, Envelope(mode_ == LoginMode::kToken, nlohmann::json({{"token", token}}).dump()));
}

HttpResponse RouterDouble::Resource(const std::string& path, const HttpRequest& request) {
  core::UniqueLock lock(mu_);
  requests_[path].push_back(request);
  changed_.notify_all();
  const std::string bearer = request.Header("authorization").value_or("");
  const auto authorised = [&]() TARVO_REQUIRES(mu_) {
    return std::any_of(valid_.begin(), valid_.end(),
                       [&](const std::string& token) { return bearer == "Bearer " + token; });
  };
  // An answer with a body is meant for an authorised request: one refused
  // for its token (the client sent it before its login's answer came back)
  // leaves the answer for the retry after the next login.
  std::optional<RouterAnswer> answer;
  if (auto& queue = scripts_[path]; !queue.empty() && (queue.front().status != 200 || authorised())) {
    answer = std::move(queue.front());
    queue.pop_front();
  }
  if (answer && answer->hold) {
    lock.Wait(changed_, [&]() TARVO_REQUIRES(mu_) { return released_; });
  }
  if (answer && answer->status != 200) {
    return Json(answer->status, answer->body);
  }
  if (!authorised()) {  // the tokens may have changed while the request was held
    return Json(401, Envelope(false, "null"));
  }
  if (answer) {
    return Json(200, answer->body);
  }
  const auto it = data_.find(path);
  return Json(200, Envelope(true, it == data_.end() ? "null" : it->second));
}

}  // namespace tarvo::testing
