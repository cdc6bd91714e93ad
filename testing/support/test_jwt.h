// Test support: RSA signing keys made for this run, their JSON Web Key Set,
// and tokens signed with them (RS256, RS384, or HS256 with any secret), for
// tests of token checks. No key is kept in the tree.
//
//   auto key = testing::TestSigningKey::Make("key-1");
//   platform.rest().Handle("GET", "/jwks", [&](auto&) {
//     return testing::HttpResponse{.body = testing::KeySetJSON({&key})};
//   });
//   std::string token = key.Sign({{"iss", issuer}, {"aud", audience}});
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::testing {

inline std::string Base64Url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  for (; i + 2 < in.size(); i += 3) {
    const unsigned n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    unsigned n = byte(i) << 16;
    if (rest == 2) {
      n |= byte(i + 1) << 8;
    }
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) {
      out += kAlphabet[(n >> 6) & 63];
    }
  }
  return out;
}

class TestSigningKey {
 public:
  TestSigningKey() = default;
  // A 2048-bit RSA key with the key id, different from every other key made
  // in the same test case.
  static TestSigningKey Make(std::string kid) {
    TestSigningKey key;
    key.kid_ = std::move(kid);
    key.key_ = CaseKey();
    return key;
  }

  const std::string& kid() const { return kid_; }

  // The public key as a JWK.
  nlohmann::json JWK() const {
    return {{"kty", "RSA"},
            {"kid", kid_},
            {"use", "sig"},
            {"alg", "RS256"},
            {"n", Base64Url(Param(OSSL_PKEY_PARAM_RSA_N))},
            {"e", Base64Url(Param(OSSL_PKEY_PARAM_RSA_E))}};
  }
  // The modulus as big-endian bytes: what an HMAC "secret" made of the key
  // would be.
  std::string Modulus() const { return Param(OSSL_PKEY_PARAM_RSA_N); }

  // A compact token with the claims, signed with the algorithm ("RS256",
  // "RS384"; "HS256" signs with secret; "none" has an empty signature). The
  // header names this key's id unless kid is given.
  std::string Sign(const nlohmann::json& claims, std::string_view alg = "RS256", std::string_view secret = {},
                   const std::string* kid = nullptr) const {
    const nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}, {"kid", kid != nullptr ? *kid : kid_}};
    const std::string signing = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
    std::string signature;
    if (alg == "RS256" || alg == "RS384") {
      signature = RSASign(signing, alg == "RS256" ? EVP_sha256() : EVP_sha384());
    } else if (alg == "HS256") {
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
      signature.assign(reinterpret_cast<const char*>(mac), len);
    }
    return signing + "." + Base64Url(signature);
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };

  // Making an RSA key costs 0.1 to 0.9 s of CPU, and the programs that use
  // these keys made one or more in every case. A process keeps the keys it
  // made and hands one out again once nothing holds it any more (the
  // providers and keys of an earlier case are gone) and it has not been
  // handed out before in the same case (GoogleTest's current test): every
  // key alive is different from every other, and a token a case signed with
  // a key it has since dropped is not signed by any key the case makes later.
  static std::shared_ptr<EVP_PKEY> CaseKey() {
    struct Pooled {
      std::shared_ptr<EVP_PKEY> key;
      const ::testing::TestInfo* given_in = nullptr;
    };
    struct Pool {
      std::mutex mu;
      std::vector<Pooled> keys;
    };
    static Pool pool;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::lock_guard lock(pool.mu);
    for (Pooled& pooled : pool.keys) {
      // Only the pool holds it: nobody else can copy it meanwhile.
      if (pooled.key.use_count() == 1 && pooled.given_in != test) {
        pooled.given_in = test;
        return pooled.key;
      }
    }
    std::shared_ptr<EVP_PKEY> made(EVP_RSA_gen(2048), Free());
    if (made == nullptr) {
      throw std::runtime_error("failed to make an RSA key");
    }
    pool.keys.push_back({made, test});
    return made;
  }

  std::string Param(const char* name) const {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), name, &bn) != 1) {
      throw std::runtime_error("failed to read an RSA key");
    }
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  }

  std::string RSASign(const std::string& text, const EVP_MD* md) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    std::string out;
    if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key_.get()) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1) {
      out.resize(len);
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size());
      out.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    return out;
  }

  std::string kid_;
  std::shared_ptr<EVP_PKEY> key_;
};

// {"keys": [...]} of the keys.
inline std::string KeySetJSON(const std::vector<const TestSigningKey*>& keys) {
  nlohmann::json set = {{"keys", nlohmann::json::array()}};
  for (const auto* key : keys) {
    set["keys"].push_back(key->JWK());
  }
  return set.dump();
}

}  // namespace tarvo::testing
