// JSON Web Keys (RFC 7517) and the RS256 check of a token's signature, on
// OpenSSL's EVP interface. Only RSA keys meant for signatures are read, and
// only RS256 signatures are accepted: a token whose header names "none", an
// HMAC or any other algorithm is refused before any key is looked at, so a
// public key can never serve as an HMAC secret.
//
//   auto keys = jwk::ParseKeySet(body);                     // kid -> key
//   auto token = jwk::VerifyRS256Token(text, [&](const std::string& kid) { ... });
//   if (auto st = jwk::CheckTimes(token->registered, time::Now(), kAllowedClockSkew); !st) { ... }
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/auth/jwt.h"
#include "corelib/core/error.h"

namespace tarvo::auth::jwk {

// A public key; never null in a key set.
using PublicKey = std::shared_ptr<EVP_PKEY>;

// The usable keys of a key set by key id (a key without "kid" under "").
struct KeySet {
  std::map<std::string, PublicKey> keys;
  // The ids of the keys, in order.
  std::vector<std::string> Kids() const;
};

// The signing keys of a JWK Set document: keys whose "kty" is "RSA", whose
// "use" is "sig" or absent and whose "alg" is RS256 or absent. A key naming
// another type, use or algorithm, or with a member of the wrong type or a
// malformed modulus or exponent, is left out: one bad key must not cost the
// others. Fails with "failed to decode the key set" when the text is not a
// JSON object with a "keys" list.
Result<KeySet> ParseKeySet(std::string_view body);

// Whether signature is an RS256 (RSASSA-PKCS1-v1_5 with SHA-256) signature
// of signed_text by key.
bool VerifyRS256(EVP_PKEY* key, std::string_view signed_text, std::string_view signature);

// A token whose signature was verified.
struct VerifiedToken {
  jwt::Token token;
  jwt::RegisteredClaims registered;
  std::string kid;
};

// The key of a key id, or why there is none.
using KeyLookup = std::function<Result<PublicKey>(const std::string& kid)>;

// Verifies a compact token: three segments, a header naming "alg" RS256
// (anything else fails "token is not signed with RS256"), a text "kid" when
// present, a non-empty signature, the key that lookup gives for the kid, the
// signature over the first two segments and registered claims of the right
// types. Times are not checked here (CheckTimes).
Result<VerifiedToken> VerifyRS256Token(std::string_view token, const KeyLookup& lookup);

// The time claims at now, each allowed skew either way: "nbf" ahead fails
// "token is not valid yet", "exp" behind "token is expired", "iat" ahead
// "token used before issued". An absent claim is not checked.
Status CheckTimes(const jwt::RegisteredClaims& claims, jwt::TimePoint now, std::chrono::seconds skew);

}  // namespace tarvo::auth::jwk
