#include "corelib/auth/jwt.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"

namespace tarvo::auth::jwt {

namespace {

using Json = nlohmann::json;

// NumericDate values are held within this many seconds of the epoch, so that
// nanosecond time points and the differences taken from them never overflow.
constexpr double kMaxSeconds = 4.6e9;

Result<std::optional<TimePoint>> NumericDate(const Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) {
    return std::nullopt;
  }
  if (!it->is_number()) {
    return Fail("invalid type for claim {}", name);
  }
  double seconds = it->get<double>();
  if (std::isnan(seconds)) {
    return Fail("invalid type for claim {}", name);
  }
  seconds = std::fmax(-kMaxSeconds, std::fmin(kMaxSeconds, seconds));
  const auto since_epoch = std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds));
  return TimePoint(since_epoch);
}

Result<std::string> Text(const Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Fail("invalid type for claim {}", name);
  }
  return it->get<std::string>();
}

}  // namespace

std::string Base64URLEncode(std::string_view in) {
  return strings::Base64Encode(in, strings::Base64Alphabet::kUrl, strings::Base64Padding::kOptional);
}

std::optional<std::string> Base64URLDecode(std::string_view in) {
  auto bytes = strings::Base64Decode(in, strings::Base64Alphabet::kUrl, strings::Base64Padding::kOptional);
  if (!bytes) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

Result<Segments> Split(std::string_view token) {
  constexpr auto npos = std::string_view::npos;
  const std::size_t first = token.find('.');
  const std::size_t second = first == npos ? npos : token.find('.', first + 1);
  if (second == npos || token.find('.', second + 1) != npos) {
    return Fail("failed to parse token: token contains an invalid number of segments");
  }
  return Segments{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
}

Result<Token> ParseUnverified(std::string_view token) {
  auto segments = Split(token);
  if (!segments) {
    return Fail(std::move(segments.error()));
  }
  auto header = Base64URLDecode(segments->header);
  if (!header) {
    return Fail("failed to parse token: the header is not base64url");
  }
  Token out;
  out.header = canonical_json::ParseOrDiscarded(*header);
  if (out.header.is_discarded() || !out.header.is_object()) {
    return Fail("failed to parse token: the header is not a JSON object");
  }
  auto claims = Base64URLDecode(segments->claims);
  if (!claims) {
    return Fail("failed to parse token: the claims are not base64url");
  }
  out.claims = canonical_json::ParseOrDiscarded(*claims);
  if (out.claims.is_discarded()) {
    return Fail("failed to parse token: the claims are not JSON");
  }
  return out;
}

Result<RegisteredClaims> ReadRegisteredClaims(const Json& claims) {
  if (!claims.is_object()) {
    return Fail("claims not parsed correctly");
  }
  RegisteredClaims out;
  for (auto [name, field] : {std::pair{"iss", &out.iss}, std::pair{"sub", &out.sub}, std::pair{"jti", &out.jti}}) {
    auto text = Text(claims, name);
    if (!text) {
      return Fail(std::move(text.error()));
    }
    *field = std::move(*text);
  }
  if (auto aud = claims.find("aud"); aud != claims.end() && !aud->is_null()) {
    if (aud->is_string()) {
      out.aud.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& entry : *aud) {
        if (!entry.is_string()) {
          return Fail("invalid type for claim aud");
        }
        out.aud.push_back(entry.get<std::string>());
      }
    } else {
      return Fail("invalid type for claim aud");
    }
  }
  for (auto [name, field] : {std::pair{"exp", &out.exp}, std::pair{"nbf", &out.nbf}, std::pair{"iat", &out.iat}}) {
    auto date = NumericDate(claims, name);
    if (!date) {
      return Fail(std::move(date.error()));
    }
    *field = *date;
  }
  return out;
}

Status ValidateRegisteredClaims(const RegisteredClaims& claims, TimePoint now) {
  if (claims.exp && !(now < *claims.exp)) {
    return Fail("token is expired");
  }
  if (claims.iat && now < *claims.iat) {
    return Fail("token used before issued");
  }
  if (claims.nbf && now < *claims.nbf) {
    return Fail("token is not valid yet");
  }
  return Ok();
}

}  // namespace tarvo::auth::jwt
