#include "testing/platform_rest_api.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "clientkit/common/client.h"
#include "corelib/auth/jwt.h"
#include "corelib/core/mutex.h"

namespace tarvo::testing {

namespace {

using Json = nlohmann::json;

HttpResponse JSONAnswer(int status, const Json& body) {
  HttpResponse response;
  response.status = status;
  response.body = body.dump();
  return response;
}

HttpResponse Plain(int status, std::string body = "") {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.content_type = "text/plain";
  return response;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

Json RobotJSON(const PlatformRestApi::Robot& robot) {
  Json out = {{"callsign", robot.callsign}, {"name", robot.name}, {"mode", robot.mode}};
  if (!robot.robotDefinition.empty()) {
    out["robotDefinition"] = robot.robotDefinition;
  }
  return out;
}

std::string TextOf(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

PlatformRestApi::PlatformRestApi(RestDouble& rest) : rest_(rest) {
  rest_.Handle("POST", "/users/agent-install/auth", [this](const HttpRequest& r) { return Auth(r); });
  rest_.Handle("GET", "/users", [this](const HttpRequest& r) { return Accounts(r); });
  rest_.Handle("GET", "/users/pat/verify", [this](const HttpRequest& r) { return VerifyPAT(r); });
  rest_.Handle("GET", "/projects/*", [this](const HttpRequest& r) { return Projects(r); });
  rest_.Handle("POST", "/projects/*", [this](const HttpRequest& r) { return Projects(r); });
  rest_.Handle("POST", "/projects/robots/token/refresh", [this](const HttpRequest& r) { return Refresh(r); });
}

std::string PlatformRestApi::accounts_url() const { return rest_.base_url() + "/users"; }
std::string PlatformRestApi::robots_url() const { return rest_.base_url(); }
std::string PlatformRestApi::redirect_url() const { return rest_.base_url() + "/agent-login"; }

void PlatformRestApi::AddUser(std::string code, std::string token, Json accounts) {
  core::MutexLock lock(mu_);
  codes_[std::move(code)] = token;
  users_[std::move(token)] = std::move(accounts);
}

void PlatformRestApi::AddPAT(std::string pat, std::string project, Json metadata) {
  core::MutexLock lock(mu_);
  pats_[std::move(pat)] = Json{{"projectid", std::move(project)}, {"metadata", std::move(metadata)}};
}

void PlatformRestApi::AddRobot(const std::string& project, Robot robot) {
  core::MutexLock lock(mu_);
  robots_[project].push_back(std::move(robot));
}

void PlatformRestApi::SetRobotDefinitions(const std::string& project, Json definitions) {
  core::MutexLock lock(mu_);
  definitions_[project] = std::move(definitions);
}

void PlatformRestApi::SetTokenLifetime(std::chrono::seconds lifetime) {
  core::MutexLock lock(mu_);
  lifetime_ = lifetime;
}

std::pair<std::string, std::string> PlatformRestApi::IssueRobotToken(const std::string& callsign,
                                                                     const std::string& project) {
  core::MutexLock lock(mu_);
  return IssueLocked(callsign, project);
}

void PlatformRestApi::QueueRefreshAnswer(HttpResponse answer) {
  core::MutexLock lock(mu_);
  refresh_answers_.push_back(std::move(answer));
}

std::vector<PlatformRestApi::Robot> PlatformRestApi::Robots(const std::string& project) const {
  core::MutexLock lock(mu_);
  auto it = robots_.find(project);
  return it == robots_.end() ? std::vector<Robot>{} : it->second;
}

std::size_t PlatformRestApi::Refreshes() const {
  core::MutexLock lock(mu_);
  return refreshes_;
}

std::pair<std::string, std::string> PlatformRestApi::IssueLocked(const std::string& callsign,
                                                                 const std::string& project) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ++issued_;
  Json claims = {{"iat", now},
                 {"exp", now + lifetime_.count()},
                 {"jti", fmt::format("robot-token-{}", issued_)},
                 {std::string(clientkit::common::TenantClaim()),
                  {{"robotAgent", {{"callsign", callsign}, {"projectId", project}}}}}};
  const std::string token = auth::jwt::Base64URLEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
                            auth::jwt::Base64URLEncode(claims.dump()) + ".c2lnbmF0dXJl";
  std::string refresh = fmt::format("refresh-{}-{}", callsign, issued_);
  refresh_tokens_[refresh] = {callsign, project};
  return {token, refresh};
}

std::optional<std::string> PlatformRestApi::Scope(const HttpRequest& request) const {
  const auto header = request.Header("Authorization");
  if (!header || !header->starts_with("Bearer ")) {
    return std::nullopt;
  }
  const std::string token = header->substr(7);
  if (users_.contains(token)) {
    return "*";
  }
  if (auto it = pats_.find(token); it != pats_.end()) {
    return TextOf(it->second, "projectid");
  }
  return std::nullopt;
}

HttpResponse PlatformRestApi::Auth(const HttpRequest& request) {
  const Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || TextOf(body, "verifier").size() != 43) {
    return Plain(400, "bad verification request");
  }
  core::MutexLock lock(mu_);
  auto it = codes_.find(TextOf(body, "inviteCode"));
  if (it == codes_.end()) {
    return Plain(401, "unknown code");
  }
  return JSONAnswer(200, {{"token", it->second}});
}

HttpResponse PlatformRestApi::Accounts(const HttpRequest& request) {
  core::MutexLock lock(mu_);
  const auto header = request.Header("Authorization");
  if (!header || !header->starts_with("Bearer ") || !users_.contains(header->substr(7))) {
    return Plain(401, "unauthorised");
  }
  return JSONAnswer(200, users_[header->substr(7)]);
}

HttpResponse PlatformRestApi::VerifyPAT(const HttpRequest& request) {
  core::MutexLock lock(mu_);
  const auto header = request.Header("Authorization");
  auto it = header && header->starts_with("Bearer ") ? pats_.find(header->substr(7)) : pats_.end();
  if (it == pats_.end()) {
    return Plain(401, "unknown personal access token");
  }
  return JSONAnswer(200, it->second);
}

HttpResponse PlatformRestApi::Projects(const HttpRequest& request) {
  const std::vector<std::string> parts = SplitPath(request.path);  // "projects", p, ...
  core::MutexLock lock(mu_);
  const auto scope = Scope(request);
  if (parts.size() < 3 || !scope || (*scope != "*" && *scope != parts[1])) {
    return Plain(401, "unauthorised");
  }
  const std::string& project = parts[1];
  auto& robots = robots_[project];
  auto find = [&](const std::string& callsign) {
    return std::find_if(robots.begin(), robots.end(), [&](const Robot& r) { return r.callsign == callsign; });
  };
  if (parts.size() == 3 && parts[2] == "robot-definitions" && request.method == "GET") {
    auto it = definitions_.find(project);
    return JSONAnswer(200, it == definitions_.end() ? Json::array() : it->second);
  }
  if (parts[2] != "robots") {
    return Plain(404, "no such collection");
  }
  if (parts.size() == 3 && request.method == "GET") {
    Json list = Json::array();
    for (const auto& robot : robots) {
      list.push_back(RobotJSON(robot));
    }
    return JSONAnswer(200, list);
  }
  if (parts.size() == 3 && request.method == "POST") {
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || TextOf(body, "callsign").empty()) {
      return Plain(400, "bad robot");
    }
    Robot robot{TextOf(body, "callsign"), TextOf(body, "name"), TextOf(body, "robotDefinition"),
                TextOf(body, "mode")};
    auto existing = find(robot.callsign);
    if (existing == robots.end()) {
      robots.push_back(std::move(robot));
      return Plain(201);
    }
    if (request.Query("forceOverride") != "1") {
      return Plain(409, "callsign taken");
    }
    *existing = std::move(robot);
    return Plain(204);
  }
  if (parts.size() == 4 && request.method == "GET") {
    auto it = find(parts[3]);
    return it == robots.end() ? Plain(404, "no such robot") : JSONAnswer(200, RobotJSON(*it));
  }
  if (parts.size() == 5 && parts[4] == "token" && request.method == "POST") {
    if (find(parts[3]) == robots.end()) {
      return Plain(404, "no such robot");
    }
    auto [token, refresh] = IssueLocked(parts[3], project);
    return JSONAnswer(200, {{"token", token}, {"refreshtoken", refresh}, {"expiresin", lifetime_.count()}});
  }
  return Plain(404, "no such route");
}

HttpResponse PlatformRestApi::Refresh(const HttpRequest& request) {
  core::MutexLock lock(mu_);
  if (!refresh_answers_.empty()) {
    HttpResponse answer = std::move(refresh_answers_.front());
    refresh_answers_.pop_front();
    return answer;
  }
  const Json body = Json::parse(request.body, nullptr, false);
  auto it = body.is_object() ? refresh_tokens_.find(TextOf(body, "refreshToken")) : refresh_tokens_.end();
  if (it == refresh_tokens_.end()) {
    return JSONAnswer(401, {{"code", "refresh_token_invalid"}});
  }
  const auto [callsign, project] = it->second;
  refresh_tokens_.erase(it);
  auto [token, refresh] = IssueLocked(callsign, project);
  ++refreshes_;
  return JSONAnswer(200, {{"token", token}, {"refreshToken", refresh}});
}

}  // namespace tarvo::testing
