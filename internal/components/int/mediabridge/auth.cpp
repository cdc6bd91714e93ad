/*
 * Guards HTTP handlers with a bearer token check. The middleware passes the Authorization header
 * to ValidateAuthorization, which extracts the token, verifies its RS256 signature with a key
 * looked up by key id, and only then judges scope type, issuer, audience and times. Keys come from
 * a TokenValidator, which caches a fetched key set under a mutex and finds its address through the
 * issuer's discovery document when the configured one is unusable. A refusal at any step is logged
 * and answered with 401, and the next handler does not run.
 */
#include "internal/components/int/mediabridge/auth.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib/auth/jwk.h"
#include "corelib/auth/jwt.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/strings/strings.h"
#include "internal/shared/http/client.h"

namespace tarvo::kinds::mediabridge {

using logging::kErrorFieldName;

Status CustomClaims::Validate(const Context& /*ctx*/) const { return Ok(); }

// Compares whole space-separated words, so with "read:all write:all" the scope "read:all" matches
// but "read" does not. Case matters.
bool CustomClaims::HasScope(std::string_view scope) const {
  std::string_view rest = Scope;
  while (true) {
    const auto space = rest.find(' ');
    if (rest.substr(0, space) == scope) {
      return true;
    }
    if (space == std::string_view::npos) {
      return false;
    }
    rest.remove_prefix(space + 1);
  }
}

namespace {

using KeyPtr = auth::jwk::PublicKey;
using auth::jwk::ParseKeySet;

// One client serves all fetches. The body is read, up to kMaxKeySetBytes, before the status is
// examined, so an oversized or broken body is reported as a read failure even when the status is
// not 200.
Result<std::string> Get(const std::string& url) {
  static http::Client client([] {
    http::ClientSettings settings;
    settings.ConnectTimeout = std::chrono::seconds(10);
    return settings;
  }());
  auto request = http::NewRequest("GET", url, nullptr);
  if (!request) {
    return std::unexpected(request.error());
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kKeySetFetchTimeout);
  auto response = client.Do(ctx, *request);
  if (!response) {
    return Fail(response.error(), "failed to fetch {}", url);
  }
  auto body = http::ReadAtMost(*response->Body, kMaxKeySetBytes);
  if (!body) {
    return Fail(body.error(), "failed to read {}", url);
  }
  if (response->StatusCode != 200) {
    return Fail("failed to fetch {}: status {}", url, response->StatusCode);
  }
  return body;
}

bool IsAbsoluteHTTPURL(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme) && url.size() > scheme.size() && url[scheme.size()] != '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

class TokenValidator {
 public:
  TokenValidator(std::string jwksEndpoint, std::string issuer)
      : jwksEndpoint_(std::move(jwksEndpoint)), issuer_(std::move(issuer)) {}

  // The key of the id, from a key set at most kKeyCacheLifetime old. One
  // fetch runs at a time: the lock is held across it, so that concurrent
  // checks share its result; a failed fetch leaves the cache as it was.
  Result<KeyPtr> Key(const std::string& kid) {
    const core::MutexLock lock(mu_);
    // Taken before the fetch, so the time spent fetching counts towards the age of the keys. A
    // steady clock keeps wall clock changes from affecting it.
    const auto now = core::SteadyClock::now();
    if (!fetched_ || now - *fetched_ >= kKeyCacheLifetime) {
      auto fetched = Fetch();
      // Expired keys are not used as a fallback: the check fails, and since fetched_ is unchanged
      // the next call tries to fetch again.
      if (!fetched) {
        return std::unexpected(fetched.error());
      }
      // Replaces the whole map, so a key withdrawn from the set stops being accepted.
      keys_ = std::move(fetched->keys);
      fetched_ = now;
    }
    // An unknown id causes no fetch of its own; a newly published key is seen only after the
    // cached set expires.
    const auto it = keys_.find(kid);
    if (it == keys_.end()) {
      return Fail("no key of the key set has the token's key id");
    }
    return it->second;
  }

  const std::string& issuer() const { return issuer_; }

  std::size_t fetches() const {
    const core::MutexLock lock(mu_);
    return fetches_;
  }

 private:
  // Counts attempts, not successes or requests: a discovery lookup followed by the key set is one
  // fetch, and a failed one counts too.
  Result<auth::jwk::KeySet> Fetch() TARVO_REQUIRES(mu_) {
    ++fetches_;
    std::string url = jwksEndpoint_;
    if (!IsAbsoluteHTTPURL(url)) {
      // Without a usable key-set address the issuer's discovery document
      // names it.
      auto discovery = Get(issuer_ + ".well-known/openid-configuration");
      if (!discovery) {
        return std::unexpected(discovery.error());
      }
      auto doc = canonical_json::ParseOrDiscarded(*discovery);
      if (!doc.is_object() || !doc.contains("jwks_uri") || !doc["jwks_uri"].is_string()) {
        return Fail("the discovery document names no key set");
      }
      url = doc["jwks_uri"].get<std::string>();
    }
    auto body = Get(url);
    if (!body) {
      return std::unexpected(body.error());
    }
    return ParseKeySet(*body);
  }

  const std::string jwksEndpoint_;
  // Must end with a slash, because the discovery path is appended without one.
  const std::string issuer_;
  mutable core::Mutex mu_;
  std::optional<core::SteadyClock::time_point> fetched_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, KeyPtr> keys_ TARVO_GUARDED_BY(mu_);
  std::size_t fetches_ TARVO_GUARDED_BY(mu_) = 0;
};

std::shared_ptr<TokenValidator> NewTokenValidator(std::string jwksEndpoint, std::string issuer) {
  return std::make_shared<TokenValidator>(std::move(jwksEndpoint), std::move(issuer));
}

std::size_t KeySetFetches(const TokenValidator& validator) { return validator.fetches(); }

namespace {

// The token of "Bearer <token>": two parts separated by white space, the
// first "bearer" in any letter case.
Result<std::string_view> BearerToken(std::string_view header) {
  if (header.empty()) {
    return Fail("required authorization token not found");
  }
  std::vector<std::string_view> parts;
  // Splits on runs of white space, so "  Bearer   abc " gives "Bearer" and "abc", while "Bearer a
  // b" gives three parts and is refused. The casts matter because isspace is undefined for
  // negative char values.
  std::size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && std::isspace(static_cast<unsigned char>(header[i])) != 0) {
      ++i;
    }
    const std::size_t start = i;
    while (i < header.size() && std::isspace(static_cast<unsigned char>(header[i])) == 0) {
      ++i;
    }
    if (i > start) {
      parts.push_back(header.substr(start, i - start));
    }
  }
  if (parts.size() != 2) {
    return Fail("authorization header format must be Bearer {{token}}");
  }
  if (!strings::EqualFold(parts[0], "bearer")) {
    return Fail("authorization header format must be Bearer {{token}}");
  }
  // A view into the header text, which must stay alive while the token is in use.
  return parts[1];
}

}  // namespace

Result<ValidatedClaims> ValidateAuthorization(TokenValidator& validator, std::string_view authorization) {
  auto token = BearerToken(authorization);
  if (!token) {
    return std::unexpected(token.error());
  }
  auto verified = auth::jwk::VerifyRS256Token(*token, [&](const std::string& kid) { return validator.Key(kid); });
  if (!verified) {
    return std::unexpected(verified.error());
  }
  const auto& parsed = verified->token;
  const auto& registered = verified->registered;
  CustomClaims custom;
  // A missing or null scope is accepted and leaves Scope at its default; any other type than a
  // string is refused.
  if (const auto it = parsed.claims.find("scope"); it != parsed.claims.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail("invalid type for claim scope");
    }
    custom.Scope = it->get<std::string>();
  }
  if (registered.iss != validator.issuer()) {
    return Fail("token has an unexpected issuer");
  }
  const std::string audience = validator.issuer() + std::string(kAudienceSuffix);
  if (std::find(registered.aud.begin(), registered.aud.end(), audience) == registered.aud.end()) {
    return Fail("token has an unexpected audience");
  }
  if (auto times = auth::jwk::CheckTimes(registered, time::Now(), kAllowedClockSkew); !times) {
    return std::unexpected(times.error());
  }
  if (auto valid = custom.Validate(Context::Background()); !valid) {
    return std::unexpected(valid.error());
  }
  return ValidatedClaims{.Issuer = registered.iss, .Subject = registered.sub, .Custom = std::move(custom)};
}

Authenticator::Authenticator(logging::Logger log, std::string jwksEndpoint)
    : logger_(std::move(log)), jwksEndpoint_(std::move(jwksEndpoint)) {}

Middleware Authenticator::EnsureValidToken() const {
  // Created once per call and captured by the middleware, so all handlers it wraps share one key
  // cache; a second call starts with an empty one.
  auto validator = NewTokenValidator(jwksEndpoint_);
  return [validator, log = logger_](Handler next) -> Handler {
    return [validator, log, next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
      Result<ValidatedClaims> claims = Fail("token check failed");
      try {
        claims = ValidateAuthorization(*validator, req.get_header_value("Authorization"));
      } catch (const std::exception&) {
        // Whatever a library throws on a hostile token or key set is one
        // more refusal; its text stays out of the answer.
        claims = Fail("token check failed on malformed input");
      }
      if (!claims) {
        log.error("Encountered error while validating JWT", {{kErrorFieldName, claims.error()}});
        res.status = 401;
        res.set_content(std::string(kUnauthorizedBody), "application/json");
        return;
      }
      // Outside the try block, so an exception thrown by the handler is not turned into a 401.
      next(req, res);
    };
  };
}

}  // namespace tarvo::kinds::mediabridge
