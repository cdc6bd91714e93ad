#include "clientkit/common/client.h"

#include <mutex>
#include <utility>

#include <grpcpp/security/credentials.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib/auth/grpc_creds.h"
#include "corelib/auth/jwt.h"
#include "corelib/core/mutex.h"

namespace tarvo::clientkit::common {

namespace {

struct Settings {
  core::Mutex mu;
  std::string tenant_claim TARVO_GUARDED_BY(mu){kDefaultTenantClaim};
  std::string default_endpoint TARVO_GUARDED_BY(mu){kDefaultPublicEndpoint};
};

Settings& GlobalSettings() {
  static Settings settings;
  return settings;
}

}  // namespace

std::string TenantClaim() {
  auto& s = GlobalSettings();
  core::MutexLock lock(s.mu);
  return s.tenant_claim;
}

void SetTenantClaim(std::string claim) {
  auto& s = GlobalSettings();
  core::MutexLock lock(s.mu);
  s.tenant_claim = std::move(claim);
}

std::string DefaultEndpoint() {
  auto& s = GlobalSettings();
  core::MutexLock lock(s.mu);
  return s.default_endpoint;
}

void SetDefaultEndpoint(std::string address) {
  auto& s = GlobalSettings();
  core::MutexLock lock(s.mu);
  s.default_endpoint = std::move(address);
}

Status Client::InitBase(AuthFunc auth, std::string address, logging::Logger log, std::vector<DialOption> options) {
  std::shared_ptr<auth::Identity> identity = auth ? auth() : nullptr;
  if (!identity) {
    return Fail("invalid auth provided");
  }
  const bool has_token = !identity->Token().empty();
  if (!has_token) {
    log.trace("empty token; using insecure transport");
  }
  if (address.empty()) {
    address = DefaultEndpoint();
  }
  Log = std::move(log);
  Auth = std::move(auth);
  Dialer = has_token ? NewSecureDialer(std::move(address), std::move(options))
                     : NewInsecureDialer(std::move(address), std::move(options));
  return Ok();
}

std::shared_ptr<auth::Identity> Client::CurrentIdentity() const { return Auth ? Auth() : nullptr; }

std::shared_ptr<grpc::CallCredentials> Client::GetAuthCallOpts() const {
  auto identity = CurrentIdentity();
  if (!identity) {
    return nullptr;
  }
  std::string token = identity->Token();
  if (token.empty()) {
    return nullptr;
  }
  return auth::NewJwtCallCredentials(auth::JwtCreds(std::move(token)));
}

Context Client::AppendURIHeadersToContext(const Context& ctx, const types::TarvoURI& uri) const {
  auto identity = CurrentIdentity();
  if (auto* robot = dynamic_cast<const auth::RobotIdentity*>(identity.get())) {
    const std::string callsign = robot->Callsign();
    const std::string project = robot->ProjectID();
    const std::string subsystem = robot->Subsystem();
    return ctxmeta::AppendToOutgoingContext(
        ctx,
        {{ctxmeta::kCallsignKey, callsign}, {ctxmeta::kProjectIDKey, project}, {ctxmeta::kSubsystemKey, subsystem}});
  }
  return ctxmeta::AppendToOutgoingContext(ctx, {{ctxmeta::kCallsignKey, uri.Path.Callsign},
                                                {ctxmeta::kProjectIDKey, uri.Path.Project},
                                                {ctxmeta::kSubsystemKey, uri.Path.Subsystem}});
}

Result<AuthFunc> NewAuthFunc(std::string_view token) {
  if (token.empty()) {
    return AuthFunc([]() -> std::shared_ptr<auth::Identity> { return auth::NewUserIdentity("", ""); });
  }
  auto parsed = auth::jwt::ParseUnverified(token);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  const nlohmann::json* claims = &parsed->claims;
  if (!claims->is_object()) {
    return Fail("token has no claims");
  }
  auto tenant = claims->find(TenantClaim());
  if (tenant == claims->end()) {
    return Fail("token has no tenant field");
  }
  if (!tenant->is_object()) {
    return Fail("tenant field is not a map");
  }
  auto agent = tenant->find("robotAgent");
  if (agent == tenant->end()) {
    return AuthFunc(
        [t = std::string(token)]() -> std::shared_ptr<auth::Identity> { return auth::NewUserIdentity(t, ""); });
  }
  if (!agent->is_object()) {
    return Fail("robotAgent is not a map");
  }
  auto callsign = agent->find("callsign");
  if (callsign == agent->end() || !callsign->is_string()) {
    return Fail("agent map has no valid callsign");
  }
  auto project = agent->find("projectId");
  if (project == agent->end() || !project->is_string()) {
    return Fail("agent map has no valid projectId");
  }
  return AuthFunc([t = std::string(token), cs = callsign->get<std::string>(),
                   p = project->get<std::string>()]() -> std::shared_ptr<auth::Identity> {
    return auth::NewRobotIdentity(cs, p, "", t, "");
  });
}

}  // namespace tarvo::clientkit::common
