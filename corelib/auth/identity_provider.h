// The identity provider whose tokens the agent's own servers accept (the
// media gateway's SDP routes, the on-site gateways): its issuer and
// audiences, fixed for the build, and the clock skew allowed on its time
// claims.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarvo::auth::idp {

// The tenant address; tokens name it as "iss".
inline constexpr std::string_view kIssuer = "https://identity.tarvo.example/";
// The platform API's audience is the issuer followed by this.
inline constexpr std::string_view kAudienceSuffix = "api/v2/";
// The audience of tokens that the platform's own services carry.
inline constexpr std::string_view kInternalAudience = "https://internal.tarvo.example/";
// How far a token's "exp", "nbf" and "iat" may be off the agent clock.
inline constexpr std::chrono::seconds kAllowedClockSkew{60};

// The API audience: the issuer and kAudienceSuffix.
inline std::string ApiAudience(std::string_view issuer = kIssuer) {
  return std::string(issuer) + std::string(kAudienceSuffix);
}

// The platform's key set at the robots address: "<robots>/jwks".
inline std::string KeySetURL(std::string robots) {
  if (robots.ends_with('/')) {
    robots.pop_back();
  }
  return robots + "/jwks";
}

}  // namespace tarvo::auth::idp
