#include "internal/components/int/mediabridge/auth.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib/auth/jwt.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/strings/strings.h"
#include "internal/shared/http/client.h"

namespace tarvo::kinds::mediabridge {

using logging::kErrorFieldName;

Status CustomClaims::Validate(const Context& /*ctx*/) const { return Ok(); }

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

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::shared_ptr<EVP_PKEY>;

// A BIGNUM from the unsigned big-endian bytes of a JWK member.
struct BigNum {
  BIGNUM* n = nullptr;
  explicit BigNum(const std::string& bytes)
      : n(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr)) {}
  ~BigNum() { BN_free(n); }
  BigNum(const BigNum&) = delete;
  BigNum& operator=(const BigNum&) = delete;
};

// The public key of one RSA JWK ("n" and "e", base64url).
Result<KeyPtr> RSAKeyFromJWK(const nlohmann::json& jwk) {
  if (!jwk.contains("n") || !jwk["n"].is_string() || !jwk.contains("e") || !jwk["e"].is_string()) {
    return Fail("RSA key without \"n\" or \"e\"");
  }
  auto n = auth::jwt::Base64URLDecode(jwk["n"].get<std::string>());
  auto e = auth::jwt::Base64URLDecode(jwk["e"].get<std::string>());
  if (!n || !e || n->empty() || e->empty()) {
    return Fail("RSA key with a malformed \"n\" or \"e\"");
  }
  const BigNum modulus(*n);
  const BigNum exponent(*e);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  if (build == nullptr || modulus.n == nullptr || exponent.n == nullptr ||
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, modulus.n) != 1 ||
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, exponent.n) != 1) {
    OSSL_PARAM_BLD_free(build);
    return Fail("failed to read an RSA key");
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  OSSL_PARAM_BLD_free(build);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  const bool made = params != nullptr && pctx != nullptr && EVP_PKEY_fromdata_init(pctx) == 1 &&
                    EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  if (!made || key == nullptr) {
    return Fail("failed to read an RSA key");
  }
  return KeyPtr(key, KeyFree());
}

// The text of a member: none when it is absent, and also when it is not
// text, which makes the key it belongs to unusable.
std::optional<std::string> TextMember(const nlohmann::json& jwk, const char* name, bool& mistyped) {
  const auto it = jwk.find(name);
  if (it == jwk.end()) {
    return std::nullopt;
  }
  if (!it->is_string()) {
    mistyped = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The signing keys of a key set by key id: RSA keys meant for signatures
// with RS256. A key naming another use or algorithm is left out, and so is
// a key with a member of the wrong type: one malformed key must not cost
// the others.
Result<std::map<std::string, KeyPtr>> ParseKeySet(const std::string& body) {
  auto set = nlohmann::json::parse(body, nullptr, false);
  if (set.is_discarded() || !set.is_object() || !set.contains("keys") || !set["keys"].is_array()) {
    return Fail("failed to decode the key set");
  }
  std::map<std::string, KeyPtr> keys;
  for (const auto& jwk : set["keys"]) {
    if (!jwk.is_object()) {
      continue;
    }
    bool mistyped = false;
    const auto kty = TextMember(jwk, "kty", mistyped);
    const auto kid = TextMember(jwk, "kid", mistyped);
    const auto use = TextMember(jwk, "use", mistyped);
    const auto alg = TextMember(jwk, "alg", mistyped);
    if (mistyped || kty != "RSA" || (use && *use != "sig") || (alg && *alg != "RS256")) {
      continue;
    }
    auto key = RSAKeyFromJWK(jwk);
    if (!key) {
      continue;
    }
    keys.emplace(kid.value_or(""), std::move(*key));
  }
  return keys;
}

bool VerifyRS256(EVP_PKEY* key, std::string_view signed_text, const std::string& signature) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) {
    return false;
  }
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// The body up to kMaxKeySetBytes; a longer one fails, read no further.
Result<std::string> ReadBounded(http::Reader& body) {
  std::string out;
  std::array<char, 16384> buf{};
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) {
      return Fail(std::move(n.error()));
    }
    if (*n == 0) {
      return out;
    }
    if (*n > kMaxKeySetBytes - out.size()) {
      return Fail("the body is larger than {} bytes", kMaxKeySetBytes);
    }
    out.append(buf.data(), *n);
  }
}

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
  auto body = ReadBounded(*response->Body);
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
    const auto now = core::SteadyClock::now();
    if (!fetched_ || now - *fetched_ >= kKeyCacheLifetime) {
      auto fetched = Fetch();
      if (!fetched) {
        return std::unexpected(fetched.error());
      }
      keys_ = std::move(*fetched);
      fetched_ = now;
    }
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
  Result<std::map<std::string, KeyPtr>> Fetch() TARVO_REQUIRES(mu_) {
    ++fetches_;
    std::string url = jwksEndpoint_;
    if (!IsAbsoluteHTTPURL(url)) {
      // Without a usable key-set address the issuer's discovery document
      // names it.
      auto discovery = Get(issuer_ + ".well-known/openid-configuration");
      if (!discovery) {
        return std::unexpected(discovery.error());
      }
      auto doc = nlohmann::json::parse(*discovery, nullptr, false);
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
  return parts[1];
}

}  // namespace

Result<ValidatedClaims> ValidateAuthorization(TokenValidator& validator, std::string_view authorization) {
  auto token = BearerToken(authorization);
  if (!token) {
    return std::unexpected(token.error());
  }
  auto segments = auth::jwt::Split(*token);
  if (!segments) {
    return std::unexpected(segments.error());
  }
  auto parsed = auth::jwt::ParseUnverified(*token);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  const auto alg = parsed->header.find("alg");
  if (alg == parsed->header.end() || !alg->is_string() || alg->get<std::string>() != "RS256") {
    return Fail("token is not signed with RS256");
  }
  std::string kid;
  if (const auto it = parsed->header.find("kid"); it != parsed->header.end()) {
    if (!it->is_string()) {
      return Fail("token has a key id that is not text");
    }
    kid = it->get<std::string>();
  }
  auto signature = auth::jwt::Base64URLDecode(segments->signature);
  if (!signature || signature->empty()) {
    return Fail("token has a malformed signature");
  }
  auto key = validator.Key(kid);
  if (!key) {
    return std::unexpected(key.error());
  }
  const std::string_view token_text = *token;
  const std::string_view signed_text = token_text.substr(0, segments->header.size() + 1 + segments->claims.size());
  if (!VerifyRS256(key->get(), signed_text, *signature)) {
    return Fail("token signature is invalid");
  }
  auto registered = auth::jwt::ReadRegisteredClaims(parsed->claims);
  if (!registered) {
    return std::unexpected(registered.error());
  }
  CustomClaims custom;
  if (const auto it = parsed->claims.find("scope"); it != parsed->claims.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail("invalid type for claim scope");
    }
    custom.Scope = it->get<std::string>();
  }
  if (registered->iss != validator.issuer()) {
    return Fail("token has an unexpected issuer");
  }
  const std::string audience = validator.issuer() + std::string(kAudienceSuffix);
  if (std::find(registered->aud.begin(), registered->aud.end(), audience) == registered->aud.end()) {
    return Fail("token has an unexpected audience");
  }
  const auto now = time::Now();
  if (registered->nbf && *registered->nbf > now + kAllowedClockSkew) {
    return Fail("token is not valid yet");
  }
  if (registered->exp && *registered->exp < now - kAllowedClockSkew) {
    return Fail("token is expired");
  }
  if (registered->iat && *registered->iat > now + kAllowedClockSkew) {
    return Fail("token used before issued");
  }
  if (auto valid = custom.Validate(Context::Background()); !valid) {
    return std::unexpected(valid.error());
  }
  return ValidatedClaims{.Issuer = registered->iss, .Subject = registered->sub, .Custom = std::move(custom)};
}

Authenticator::Authenticator(logging::Logger log, std::string jwksEndpoint)
    : logger_(std::move(log)), jwksEndpoint_(std::move(jwksEndpoint)) {}

Middleware Authenticator::EnsureValidToken() const {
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
      next(req, res);
    };
  };
}

}  // namespace tarvo::kinds::mediabridge
