#include "clientkit/common/client.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <grpcpp/security/credentials.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib/auth/grpc_creds.h"

namespace tarvo::clientkit::common {

namespace {

struct Settings {
  std::mutex mu;
  std::string tenant_claim{kDefaultTenantClaim};
  std::string default_endpoint{kDefaultPublicEndpoint};
};

Settings& GlobalSettings() {
  static Settings settings;
  return settings;
}

}  // namespace

std::string TenantClaim() {
  auto& s = GlobalSettings();
  std::lock_guard lock(s.mu);
  return s.tenant_claim;
}

void SetTenantClaim(std::string claim) {
  auto& s = GlobalSettings();
  std::lock_guard lock(s.mu);
  s.tenant_claim = std::move(claim);
}

std::string DefaultEndpoint() {
  auto& s = GlobalSettings();
  std::lock_guard lock(s.mu);
  return s.default_endpoint;
}

void SetDefaultEndpoint(std::string address) {
  auto& s = GlobalSettings();
  std::lock_guard lock(s.mu);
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

namespace {

using Json = nlohmann::json;

// Base64url without padding; padding is accepted as well.
std::optional<std::string> DecodeSegment(std::string_view in) {
  std::size_t len = in.size();
  while (len > 0 && in[len - 1] == '=') {
    --len;
  }
  if (len != in.size() && (in.size() % 4 != 0 || in.size() - len > 2)) {
    return std::nullopt;
  }
  if (len % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(len * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const char c = in[i];
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<std::uint32_t>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      v = static_cast<std::uint32_t>(c - '0' + 52);
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | v;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// The claims of a JWT, read without verifying it: the header must be a JSON
// object and the claims segment JSON.
Result<Json> ParseUnverified(std::string_view token) {
  constexpr auto npos = std::string_view::npos;
  const std::size_t first = token.find('.');
  const std::size_t second = first == npos ? npos : token.find('.', first + 1);
  if (second == npos || token.find('.', second + 1) != npos) {
    return Fail("failed to parse token: token contains an invalid number of segments");
  }
  const std::array<std::string_view, 2> parts = {token.substr(0, first), token.substr(first + 1, second - first - 1)};
  auto header = DecodeSegment(parts[0]);
  if (!header) {
    return Fail("failed to parse token: the header is not base64url");
  }
  if (Json h = Json::parse(*header, nullptr, false); h.is_discarded() || !h.is_object()) {
    return Fail("failed to parse token: the header is not a JSON object");
  }
  auto payload = DecodeSegment(parts[1]);
  if (!payload) {
    return Fail("failed to parse token: the claims are not base64url");
  }
  Json claims = Json::parse(*payload, nullptr, false);
  if (claims.is_discarded()) {
    return Fail("failed to parse token: the claims are not JSON");
  }
  return claims;
}

}  // namespace

Result<AuthFunc> NewAuthFunc(std::string_view token) {
  if (token.empty()) {
    return AuthFunc([]() -> std::shared_ptr<auth::Identity> { return auth::NewUserIdentity("", ""); });
  }
  auto claims = ParseUnverified(token);
  if (!claims) {
    return Fail(std::move(claims.error()));
  }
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
