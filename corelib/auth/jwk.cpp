#include "corelib/auth/jwk.h"
#include "corelib/canonical-json/canonical_json.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace tarvo::auth::jwk {

std::vector<std::string> KeySet::Kids() const {
  std::vector<std::string> kids;
  kids.reserve(keys.size());
  for (const auto& [kid, key] : keys) {
    kids.push_back(kid);
  }
  return kids;
}

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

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
Result<PublicKey> RSAKeyFromJWK(const nlohmann::json& jwk) {
  if (!jwk.contains("n") || !jwk["n"].is_string() || !jwk.contains("e") || !jwk["e"].is_string()) {
    return Fail("RSA key without \"n\" or \"e\"");
  }
  auto n = jwt::Base64URLDecode(jwk["n"].get<std::string>());
  auto e = jwt::Base64URLDecode(jwk["e"].get<std::string>());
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
  return PublicKey(key, KeyFree());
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

}  // namespace

Result<KeySet> ParseKeySet(std::string_view body) {
  auto set = canonical_json::ParseOrDiscarded(body);
  if (set.is_discarded() || !set.is_object() || !set.contains("keys") || !set["keys"].is_array()) {
    return Fail("failed to decode the key set");
  }
  KeySet out;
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
    out.keys.emplace(kid.value_or(""), std::move(*key));
  }
  return out;
}

bool VerifyRS256(EVP_PKEY* key, std::string_view signed_text, std::string_view signature) {
  if (key == nullptr) {
    return false;
  }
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

Result<VerifiedToken> VerifyRS256Token(std::string_view token, const KeyLookup& lookup) {
  auto segments = jwt::Split(token);
  if (!segments) {
    return std::unexpected(segments.error());
  }
  auto parsed = jwt::ParseUnverified(token);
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
  auto signature = jwt::Base64URLDecode(segments->signature);
  if (!signature || signature->empty()) {
    return Fail("token has a malformed signature");
  }
  auto key = lookup(kid);
  if (!key) {
    return std::unexpected(key.error());
  }
  const std::string_view signed_text = token.substr(0, segments->header.size() + 1 + segments->claims.size());
  if (!VerifyRS256(key->get(), signed_text, *signature)) {
    return Fail("token signature is invalid");
  }
  auto registered = jwt::ReadRegisteredClaims(parsed->claims);
  if (!registered) {
    return std::unexpected(registered.error());
  }
  return VerifiedToken{.token = std::move(*parsed), .registered = std::move(*registered), .kid = std::move(kid)};
}

Status CheckTimes(const jwt::RegisteredClaims& claims, jwt::TimePoint now, std::chrono::seconds skew) {
  if (claims.nbf && *claims.nbf > now + skew) {
    return Fail("token is not valid yet");
  }
  if (claims.exp && *claims.exp < now - skew) {
    return Fail("token is expired");
  }
  if (claims.iat && *claims.iat > now + skew) {
    return Fail("token used before issued");
  }
  return Ok();
}

}  // namespace tarvo::auth::jwk
