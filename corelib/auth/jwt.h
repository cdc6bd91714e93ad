// JSON Web Tokens (RFC 7519) read without verifying their signature: the
// agent holds no key for the platform's tokens and only needs what they say
// about themselves (who, until when).
//
//   auto token = jwt::ParseUnverified(text);           // header and claims
//   auto registered = jwt::ReadRegisteredClaims(token->claims);
//   if (auto st = jwt::ValidateRegisteredClaims(*registered, time::Now()); !st) { ... }
//
// Include this header only where tokens are read: it brings nlohmann/json.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"

namespace tarvo::auth::jwt {

using TimePoint = std::chrono::system_clock::time_point;

// Base64url (RFC 4648, section 5) without padding.
std::string Base64URLEncode(std::string_view bytes);
// The bytes of base64url text; padding is accepted as well. Nothing when the
// text is not base64url.
std::optional<std::string> Base64URLDecode(std::string_view text);

// The three dot-separated segments of a token, as text.
struct Segments {
  std::string_view header;
  std::string_view claims;
  std::string_view signature;
};
// Fails with "failed to parse token: token contains an invalid number of
// segments" unless the text has exactly two dots.
Result<Segments> Split(std::string_view token);

// A token's decoded header and claims.
struct Token {
  nlohmann::json header;  // always an object
  nlohmann::json claims;  // any JSON value
};

// Decodes a token without checking its signature. The header must be a JSON
// object and the claims segment JSON. Errors begin with "failed to parse
// token: ".
Result<Token> ParseUnverified(std::string_view token);

// The registered claims of RFC 7519. Times are NumericDate values (seconds
// since the Unix epoch, fractions allowed); values beyond about 146 years
// from the epoch are held at that bound so that they stay representable.
struct RegisteredClaims {
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;  // a single text or a list of texts
  std::optional<TimePoint> exp;
  std::optional<TimePoint> nbf;
  std::optional<TimePoint> iat;
  std::string jti;
};

// The registered claims of a claims object. Fails with "claims not parsed
// correctly" when the claims are not an object, and with "invalid type for
// claim <name>" when a registered claim has the wrong kind of value. Other
// members are ignored.
Result<RegisteredClaims> ReadRegisteredClaims(const nlohmann::json& claims);

// The checks of RFC 7519 at the time now: now before "exp", not before "iat"
// and not before "nbf"; an absent claim is not checked, and "iss", "sub",
// "aud" and "jti" are never checked. Fails with "token is expired", "token
// used before issued" or "token is not valid yet".
Status ValidateRegisteredClaims(const RegisteredClaims& claims, TimePoint now);

}  // namespace tarvo::auth::jwt
