/*
 * Decides whether a call's context may go on, and records which kind of credential let it through.
 * Check hands the context to Verify, which stops at the first step that settles the matter: the
 * switch or the mark, the metadata, the token and its claims, the internal audience, then the
 * project and, for a robot, the callsign. A refusal leaves as a status built by Refuse; a pass
 * returns the caller's context with a CheckedCredential added, which CredentialOf reads back. The
 * key-set client can be replaced while checks run, so each check copies its pointer under the
 * mutex.
 */
#include "internal/shared/gateway/token_check.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clientkit/common/client.h"
#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::gateway {

using logging::kErrorFieldName;
using logging::RawJson;

Context WithSkipAuth(const Context& ctx) { return WithValue(ctx, std::make_shared<SkipAuth>(SkipAuth{true})); }

Credential CredentialOf(const Context& ctx) {
  const auto checked = ctx.value<CheckedCredential>();
  return checked == nullptr ? Credential::kUnchecked : checked->kind;
}

const char* CredentialName(Credential kind) {
  switch (kind) {
    case Credential::kUnchecked:
      return "unchecked";
    case Credential::kInternal:
      return "internal service";
    case Credential::kRobot:
      return "robot";
    case Credential::kUser:
      return "user";
  }
  return "unknown";
}

// A check already past Client() finishes on the client it took; later ones use the new one. Null
// brings back the refusal of every token checked.
void TokenCheck::SetClient(std::shared_ptr<keyset::JwksClient> client) {
  const core::MutexLock lock(mu_);
  client_ = std::move(client);
}

std::shared_ptr<keyset::JwksClient> TokenCheck::Client() const {
  const core::MutexLock lock(mu_);
  return client_;
}

// before_token wins over the configured codes: with kUnknownAfterToken a missing token gives
// UNAUTHENTICATED, while an expired one gives UNKNOWN.
grpc::Status TokenCheck::Refuse(bool before_token, const char* message) const {
  const bool unauthenticated = before_token || options_.codes == RefusalCodes::kUnauthenticated;
  return grpc::Status(unauthenticated ? grpc::StatusCode::UNAUTHENTICATED : grpc::StatusCode::UNKNOWN, message);
}

namespace {

RawJson Json(const nlohmann::json& value) { return RawJson{canonical_json::LenientDump(value)}; }

// The keys of the metadata, for a line that must not carry its values.
RawJson Keys(const ctxmeta::Metadata& md) {
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& [key, values] : md.entries()) {
    keys.push_back(key);
  }
  return Json(keys);
}

// The metadata with the values of the keys that carry secrets left out.
RawJson WithoutSecrets(const ctxmeta::Metadata& md) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, values] : md.entries()) {
    if (key == ctxmeta::kAuthorizationKey || key == "cookie") {
      out[key] = {"<redacted>"};
    } else {
      out[key] = values;
    }
  }
  return Json(out);
}

}  // namespace

// kind stays kUnchecked unless Verify reaches a credential, so a call let through unverified still
// carries a CheckedCredential, one that says so.
std::expected<Context, grpc::Status> TokenCheck::Check(const Context& ctx) const {
  Credential kind = Credential::kUnchecked;
  auto passed = Verify(ctx, kind);
  if (!passed) {
    return passed;
  }
  return WithValue(*passed, std::make_shared<CheckedCredential>(CheckedCredential{kind}));
}

std::expected<Context, grpc::Status> TokenCheck::Verify(const Context& ctx, Credential& kind) const {
  const logging::Logger& log = options_.log;
  if (!options_.authenticate) {
    log.trace("authorisation disabled; skipping auth check");
    return ctx;
  }
  // The mark must be present and true; a SkipAuth holding false goes through the whole check. It
  // is tested before the metadata, so a marked call needs none.
  if (const auto skip = ctx.value<SkipAuth>(); skip != nullptr && skip->value) {
    log.trace("skipping auth check due to previous interceptor");
    return ctx;
  }
  const auto md = ctxmeta::FromIncomingContext(ctx);
  if (!md) {
    return std::unexpected(Refuse(true, "context not provided"));
  }
  const auto token = md->First(ctxmeta::kAuthorizationKey);
  if (!token) {
    log.debug("md data", {{"keys", Keys(*md)}});
    return std::unexpected(Refuse(true, "token not present"));
  }
  const auto client = Client();
  // A missing client becomes a failed verification, so the one branch below handles both, and
  // client is known to be non-null after it.
  auto verified = client != nullptr ? client->ValidateToken(*token) : Fail("no key set is held yet");
  if (!verified) {
    log.warn("invalid token", {{kErrorFieldName, verified.error()}});
    return std::unexpected(Refuse(false, "invalid token"));
  }
  if (auto claims = client->ValidateClaims(*verified); !claims) {
    log.warn("invalid claims", {{kErrorFieldName, claims.error()}});
    return std::unexpected(Refuse(false, "invalid claims"));
  }
  const auto& aud = verified->registered.aud;
  // Tested once signature and claims have passed and before the project is read: an internal token
  // needs neither r-p nor r-cs. One match among several audiences is enough.
  if (std::find(aud.begin(), aud.end(), client->audience_internal()) != aud.end()) {
    log.debug("request is from internal service");
    kind = Credential::kInternal;
    return ctx;
  }
  const auto project = md->First(ctxmeta::kProjectIDKey);
  if (!project) {
    log.warn("projectID not present in header");
    return std::unexpected(Refuse(false, "projectID not present in header"));
  }
  const nlohmann::json& claims = verified->token.claims;
  const auto tenant = claims.find(clientkit::common::TenantClaim());
  if (tenant == claims.end()) {
    log.warn("token did not have correct claim", {{"claims", Json(claims)}});
    return std::unexpected(Refuse(false, "token invalid"));
  }
  if (!tenant->is_object()) {
    log.debug("could not convert token", {{"token", Json(*tenant)}});
    return std::unexpected(Refuse(false, "token invalid"));
  }
  // The key's presence alone picks the robot path: a token with robotAgent set to null is refused
  // even when its accounts list the project.
  if (const auto agent = tenant->find("robotAgent"); agent != tenant->end()) {
    if (!agent->is_object()) {
      log.warn("could not parse agent info from token", {{"agentInfo", Json(*agent)}});
      return std::unexpected(Refuse(false, "token invalid"));
    }
    const auto id = agent->find("projectId");
    // The order matters: the iterator may be read only once end() is excluded, and
    // get<std::string> throws on a value that is not text.
    if (id == agent->end() || !id->is_string() || id->get<std::string>() != *project) {
      log.warn("project claimed in header is invalid", {{"project", *project}});
      return std::unexpected(Refuse(false, "project claimed in header is invalid"));
    }
    const auto callsign = md->First(ctxmeta::kCallsignKey);
    if (!callsign) {
      log.warn("callsign not present in header");
      return std::unexpected(Refuse(false, "callsign not present in header"));
    }
    const auto cs = agent->find("callsign");
    if (cs == agent->end() || !cs->is_string() || cs->get<std::string>() != *callsign) {
      log.warn("callsign claimed in header is invalid", {{"callsign", *callsign}});
      return std::unexpected(Refuse(false, "callsign claimed in header is invalid"));
    }
    kind = Credential::kRobot;
    return ctx;
  }
  const auto accounts = tenant->find("accounts");
  if (accounts == tenant->end()) {
    log.warn("could not find accounts info in token");
    return std::unexpected(Refuse(false, "token invalid"));
  }
  if (!accounts->is_array()) {
    log.warn("could not parse accounts info from token", {{"accounts", Json(*accounts)}});
    return std::unexpected(Refuse(false, "token invalid"));
  }
  // Malformed account data and a project that does not match give the caller the same text; the
  // log line, with the offending value under field, tells them apart.
  const auto invalid_project = [&](const char* line, const char* field, const nlohmann::json& value,
                                   bool debug = false) {
    if (debug) {
      log.debug(line, {{field, Json(value)}});
    } else {
      log.warn(line, {{field, Json(value)}});
    }
    return std::unexpected(Refuse(false, "project claimed in header is invalid"));
  };
  // The first match passes the call, so a malformed entry counts only when it comes before the
  // match. With accounts [p0] and [p9, p1] and r-p p1, the ids p0 and p9 are passed over and p1
  // ends the search; were p9's id the number 5, the call would be refused there.
  for (const auto& account : *accounts) {
    if (!account.is_object()) {
      return invalid_project("could not parse account from token", "account", account);
    }
    const auto projects = account.find("projects");
    if (projects == account.end()) {
      return invalid_project("no projects info in account", "account", account);
    }
    if (!projects->is_array()) {
      return invalid_project("could not parse projects list from token", "projects", *projects);
    }
    for (const auto& entry : *projects) {
      if (!entry.is_object()) {
        return invalid_project("could not parse project entry from token", "project", entry);
      }
      const auto id = entry.find("id");
      if (id == entry.end()) {
        return invalid_project("id field not found in project info", "project", entry);
      }
      if (!id->is_string()) {
        return invalid_project("could not parse project id from token", "id", *id, true);
      }
      if (id->get<std::string>() == *project) {
        kind = Credential::kUser;
        return ctx;
      }
    }
  }
  // Also reached with an empty accounts list. The header goes through WithoutSecrets because it
  // holds the token itself; the claims are logged as they are.
  log.warn("projectID in header did not match token", {{"header", WithoutSecrets(*md)}, {"claims", Json(claims)}});
  return std::unexpected(Refuse(false, "project claimed in header is invalid"));
}

}  // namespace tarvo::gateway
