// The bearer-token check of the gateway's SDP routes: a JSON Web Token of
// the platform's identity provider, signed RS256 with a key of the
// platform's key set.
//
//   Authenticator auth(log, "https://robots.example/jwks");
//   Handler checked = auth.EnsureValidToken()(next);
//
// Each middleware that EnsureValidToken gives keeps a key cache of its own.
// A request whose token fails any check gets 401 with the JSON body
// {"message":"Failed to validate JWT."}; only the log tells the failures
// apart, and the token itself is never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/auth/identity_provider.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/components/int/mediabridge/middleware.h"

namespace tarvo::kinds::mediabridge {

// The identity provider's tenant address, fixed for the build; tokens must
// name it as "iss", and the audience is it followed by "api/v2/".
inline constexpr std::string_view kIssuer = auth::idp::kIssuer;
inline constexpr std::string_view kAudienceSuffix = auth::idp::kAudienceSuffix;
inline constexpr std::chrono::seconds kAllowedClockSkew = auth::idp::kAllowedClockSkew;
inline constexpr std::chrono::seconds kKeyCacheLifetime{300};
// How long one fetch of the key set may take.
inline constexpr std::chrono::seconds kKeySetFetchTimeout{30};
// The largest key set (and discovery document) read: a platform's key set
// holds a few keys of well under a kilobyte each. A larger body fails the
// fetch, and nothing of it is kept.
inline constexpr std::size_t kMaxKeySetBytes = 1 << 20;

inline constexpr std::string_view kUnauthorizedBody = R"({"message":"Failed to validate JWT."})";

// The custom claims of a token: its scopes separated by single spaces.
struct CustomClaims {
  std::string Scope;

  Status Validate(const Context& ctx) const;
  // Whether one of the scopes equals scope exactly.
  bool HasScope(std::string_view scope) const;
};

// What a validated token said.
struct ValidatedClaims {
  std::string Issuer;
  std::string Subject;
  CustomClaims Custom;
};

// The keys of a route and how they are fetched and checked; shared by every
// request of one route.
class TokenValidator;

class Authenticator {
 public:
  Authenticator(logging::Logger log, std::string jwksEndpoint);

  Middleware EnsureValidToken() const;

 private:
  logging::Logger logger_;
  std::string jwksEndpoint_;
};

// Checks one "Authorization" header value with the validator of a route.
// Exposed for the tests of the checks themselves.
Result<ValidatedClaims> ValidateAuthorization(TokenValidator& validator, std::string_view authorization);
std::shared_ptr<TokenValidator> NewTokenValidator(std::string jwksEndpoint, std::string issuer = std::string(kIssuer));
// How many times the validator has fetched its key set.
std::size_t KeySetFetches(const TokenValidator& validator);

}  // namespace tarvo::kinds::mediabridge
