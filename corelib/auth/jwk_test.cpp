#include "corelib/auth/jwk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/support/test_jwt.h"

namespace tarvo::auth::jwk {
namespace {

using namespace std::chrono_literals;

const testing::TestSigningKey& Key1() {
  static const auto key = testing::TestSigningKey::Make("k1");
  return key;
}
const testing::TestSigningKey& Key2() {
  static const auto key = testing::TestSigningKey::Make("k2");
  return key;
}

TEST(KeySetTest, KeepsOnlyRSASigningKeys) {
  nlohmann::json usable = Key1().JWK();
  nlohmann::json bare = Key2().JWK();
  bare.erase("use");
  bare.erase("alg");
  auto with = [](nlohmann::json jwk, const char* name, nlohmann::json value) {
    jwk[name] = std::move(value);
    jwk["kid"] = std::string("x-") + name;
    return jwk;
  };
  const nlohmann::json set = {
      {"keys",
       {usable, bare, with(usable, "use", "enc"), with(usable, "alg", "RS384"), with(usable, "kty", "EC"),
        with(usable, "n", "!!"), with(usable, "e", 3), with(usable, "use", 1), "not a key"}}};
  auto keys = ParseKeySet(set.dump());
  ASSERT_TRUE(keys) << keys.error().what();
  EXPECT_EQ(keys->Kids(), (std::vector<std::string>{"k1", "k2"}));
}

TEST(KeySetTest, RefusesDocumentsThatAreNoKeySet) {
  for (const char* body : {"", "not json", "[]", "{}", R"({"keys": {}})", R"({"keys": "x"})"}) {
    auto keys = ParseKeySet(body);
    ASSERT_FALSE(keys) << body;
    EXPECT_EQ(keys.error().what(), "failed to decode the key set") << body;
  }
}

Result<PublicKey> Lookup(const std::string& kid) {
  static const auto set = ParseKeySet(nlohmann::json{{"keys", {Key1().JWK()}}}.dump());
  const auto it = set->keys.find(kid);
  if (it == set->keys.end()) {
    return Fail("unknown key id");
  }
  return it->second;
}

TEST(VerifyRS256TokenTest, AcceptsOnlyAnRS256SignatureOfTheNamedKey) {
  const nlohmann::json claims = {{"iss", "i"}, {"aud", {"a", "b"}}, {"exp", 4102444800}};
  const std::string good = Key1().Sign(claims);
  std::string tampered = good;
  tampered[tampered.find('.') + 2] ^= 1;
  struct Case {
    const char* name;
    std::string token;
    const char* error;  // nullptr: accepted
  };
  const std::string none = Key1().Sign(claims, "none");
  const Case cases[] = {
      {"valid", good, nullptr},
      {"hs256 with the public key as secret", Key1().Sign(claims, "HS256", Key1().Modulus()),
       "token is not signed with RS256"},
      {"rs384", Key1().Sign(claims, "RS384"), "token is not signed with RS256"},
      {"none", none, "token is not signed with RS256"},
      {"signed by another key", Key2().Sign(claims, "RS256", {}, &Key1().kid()), "token signature is invalid"},
      {"unknown kid", Key2().Sign(claims), "unknown key id"},
      {"tampered claims", tampered, nullptr},
      {"two segments", good.substr(0, good.rfind('.')), "token contains an invalid number of segments"},
      {"empty signature", good.substr(0, good.rfind('.') + 1), "token has a malformed signature"},
  };
  for (const auto& c : cases) {
    auto verified = VerifyRS256Token(c.token, Lookup);
    if (c.error == nullptr && std::string(c.name) == "valid") {
      ASSERT_TRUE(verified) << c.name << ": " << verified.error().what();
      EXPECT_EQ(verified->kid, "k1");
      EXPECT_EQ(verified->registered.aud, (std::vector<std::string>{"a", "b"}));
      continue;
    }
    ASSERT_FALSE(verified) << c.name;
    if (c.error != nullptr) {
      EXPECT_NE(verified.error().what().find(c.error), std::string::npos) << c.name << ": " << verified.error().what();
    }
  }
}

TEST(CheckTimesTest, AllowsTheSkewEitherWay) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::optional<jwt::TimePoint> exp, nbf, iat;
    const char* error;
  };
  const Case cases[] = {
      {now + 1h, now - 1h, now - 1h, nullptr},
      {now - 59s, now + 59s, now + 59s, nullptr},
      {now - 61s, {}, {}, "token is expired"},
      {{}, now + 61s, {}, "token is not valid yet"},
      {{}, {}, now + 61s, "token used before issued"},
  };
  for (const auto& c : cases) {
    jwt::RegisteredClaims claims;
    claims.exp = c.exp;
    claims.nbf = c.nbf;
    claims.iat = c.iat;
    auto st = CheckTimes(claims, now, 60s);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().what();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarvo::auth::jwk
