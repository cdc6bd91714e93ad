#include "corelib/auth/auth.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::auth {

namespace {

using Json = nlohmann::json;

// The members of a JSON object whose values are all strings; null reads as
// the empty string.
Result<std::map<std::string, std::string>> ParseStringObject(std::string_view text, std::string_view what) {
  Json doc = canonical_json::ParseOrDiscarded(text);
  if (doc.is_discarded()) {
    return Fail("failed to parse {}: invalid JSON", what);
  }
  if (!doc.is_object()) {
    return Fail("failed to parse {}: not a JSON object", what);
  }
  std::map<std::string, std::string> out;
  for (auto& [key, value] : doc.items()) {
    if (value.is_null()) {
      out.emplace(key, "");
    } else if (value.is_string()) {
      out.emplace(key, value.get<std::string>());
    } else {
      return Fail("failed to parse {}: the value of {:?} is not a string", what, key);
    }
  }
  return out;
}

std::string Take(std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : std::move(it->second);
}

std::string StringAt(const Json& map, const char* key) {
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

DefaultRobotIdentity::DefaultRobotIdentity(std::string callsign, std::string project_id, std::string subsystem,
                                           std::string token, std::string refresh_token)
    : callsign_(std::move(callsign)),
      project_id_(std::move(project_id)),
      subsystem_(std::move(subsystem)),
      token_(std::move(token)),
      refresh_token_(std::move(refresh_token)) {}

std::string DefaultRobotIdentity::Callsign() const {
  core::MutexLock lock(mu_);
  return callsign_;
}
std::string DefaultRobotIdentity::ProjectID() const {
  core::MutexLock lock(mu_);
  return project_id_;
}
std::string DefaultRobotIdentity::RefreshToken() const {
  core::MutexLock lock(mu_);
  return refresh_token_;
}
std::string DefaultRobotIdentity::Subsystem() const {
  core::MutexLock lock(mu_);
  return subsystem_;
}
std::string DefaultRobotIdentity::Token() const {
  core::MutexLock lock(mu_);
  return token_;
}

void DefaultRobotIdentity::SetCallsign(std::string callsign) {
  core::MutexLock lock(mu_);
  callsign_ = std::move(callsign);
}
void DefaultRobotIdentity::SetProjectID(std::string project_id) {
  core::MutexLock lock(mu_);
  project_id_ = std::move(project_id);
}
void DefaultRobotIdentity::SetRefreshToken(std::string refresh_token) {
  core::MutexLock lock(mu_);
  refresh_token_ = std::move(refresh_token);
}
void DefaultRobotIdentity::SetSubsystem(std::string subsystem) {
  core::MutexLock lock(mu_);
  subsystem_ = std::move(subsystem);
}
void DefaultRobotIdentity::SetToken(std::string token) {
  core::MutexLock lock(mu_);
  token_ = std::move(token);
}

std::string DefaultRobotIdentity::MarshalJSON() const {
  Json doc = Json::object();
  {
    core::MutexLock lock(mu_);
    doc["callsign"] = callsign_;
    doc["projectId"] = project_id_;
    doc["refreshToken"] = refresh_token_;
    doc["subsystem"] = subsystem_;
    doc["token"] = token_;
  }
  // Members sorted by name; invalid UTF-8 in a field is written as U+FFFD, so
  // the record is always writable.
  return canonical_json::LenientDump(doc);
}

Status DefaultRobotIdentity::UnmarshalJSON(std::string_view text) {
  auto fields = ParseStringObject(text, "robot identity");
  if (!fields) {
    return Fail(std::move(fields.error()));
  }
  core::MutexLock lock(mu_);
  callsign_ = Take(*fields, "callsign");
  project_id_ = Take(*fields, "projectId");
  subsystem_ = Take(*fields, "subsystem");
  token_ = Take(*fields, "token");
  refresh_token_ = Take(*fields, "refreshToken");
  return Ok();
}

std::shared_ptr<DefaultRobotIdentity> NewRobotIdentity(std::string callsign, std::string project_id,
                                                       std::string subsystem, std::string token,
                                                       std::string refresh_token) {
  return std::make_shared<DefaultRobotIdentity>(std::move(callsign), std::move(project_id), std::move(subsystem),
                                                std::move(token), std::move(refresh_token));
}

std::shared_ptr<DefaultRobotIdentity> NewRobotIdentityFromMap(const nlohmann::json& map) {
  if (!map.is_object()) {
    return std::make_shared<DefaultRobotIdentity>();
  }
  return NewRobotIdentity(StringAt(map, "callsign"), StringAt(map, "projectId"), StringAt(map, "subsystem"),
                          StringAt(map, "token"), StringAt(map, "refreshToken"));
}

DefaultUserIdentity::DefaultUserIdentity(std::string token, std::string refresh_token)
    : token_(std::move(token)), refresh_token_(std::move(refresh_token)) {}

std::string DefaultUserIdentity::RefreshToken() const {
  core::MutexLock lock(mu_);
  return refresh_token_;
}
std::string DefaultUserIdentity::Token() const {
  core::MutexLock lock(mu_);
  return token_;
}
void DefaultUserIdentity::SetRefreshToken(std::string refresh_token) {
  core::MutexLock lock(mu_);
  refresh_token_ = std::move(refresh_token);
}
void DefaultUserIdentity::SetToken(std::string token) {
  core::MutexLock lock(mu_);
  token_ = std::move(token);
}

std::string DefaultUserIdentity::MarshalJSON() const {
  Json doc = Json::object();
  {
    core::MutexLock lock(mu_);
    doc["refreshToken"] = refresh_token_;
    doc["token"] = token_;
  }
  return canonical_json::LenientDump(doc);
}

Status DefaultUserIdentity::UnmarshalJSON(std::string_view text) {
  auto fields = ParseStringObject(text, "user identity");
  if (!fields) {
    return Fail(std::move(fields.error()));
  }
  core::MutexLock lock(mu_);
  token_ = Take(*fields, "token");
  refresh_token_ = Take(*fields, "refreshToken");
  return Ok();
}

std::shared_ptr<DefaultUserIdentity> NewUserIdentity(std::string token, std::string refresh_token) {
  return std::make_shared<DefaultUserIdentity>(std::move(token), std::move(refresh_token));
}

Result<std::map<std::string, std::string>> JwtCreds::GetRequestMetadata(
    const Context& /*ctx*/, const std::vector<std::string>& /*uris*/) const {
  return std::map<std::string, std::string>{{"authorization", token_}};
}

std::string JwtCreds::MarshalJSON() const {
  Json doc = Json::object();
  doc["token"] = token_;
  return canonical_json::LenientDump(doc);
}

Status JwtCreds::UnmarshalJSON(std::string_view text) {
  auto fields = ParseStringObject(text, "token credentials");
  if (!fields) {
    return Fail(std::move(fields.error()));
  }
  token_ = Take(*fields, "token");
  return Ok();
}

}  // namespace tarvo::auth
