// The token check against a key set served on loopback, with keys and
// tokens made for the run.
#include "internal/components/int/mediabridge/auth.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "internal/components/int/mediabridge/mediabridge_test_util.h"

namespace tarvo::kinds::mediabridge {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

// Each case builds its header inside a callback, so signing happens when the loop reaches the
// case, after the clock has been fixed. The callback is given key-1; a case that needs key-2
// captures it.
struct TokenCase {
  std::string name;
  // Changes the good claims, or replaces the whole header value.
  std::function<std::string(const testing::TestSigningKey& key)> authorization;
  bool passes;
};

// The table runs through one validator on a clock that is not advanced, so the key set cannot age
// between cases.
TEST(TokenCheckTest, AcceptsOnlyRS256TokensOfTheIssuerWithinTheSkew) {
  KeySetServer keys;
  const auto& key = keys.AddKey("key-1");
  // The reference to key-1 is still used after this call, so KeySetServer must keep earlier keys
  // in place when it adds one.
  const auto& other = keys.AddKey("key-2");
  // Time stands still, so that the margins around the skew stay exact.
  core::ScopedManualClock clock;
  const auto now = time::Now();
  // Starts from fresh good claims on each call, so no case affects another. A null removes the
  // claim, as {"aud", nullptr} does below; another value replaces or adds it.
  auto with = [](nlohmann::json changes) {
    auto claims = GoodClaims();
    for (auto& [k, v] : changes.items()) {
      if (v.is_null()) {
        claims.erase(k);
      } else {
        claims[k] = v;
      }
    }
    return claims;
  };
  auto bearer = [](const std::string& token) { return "Bearer " + token; };
  // The two HS256 cases use material that the key set publishes as the HMAC secret. Their
  // signatures would verify if the validator let the token choose its algorithm, so they hold it
  // to RS256.
  const std::vector<TokenCase> cases = {
      {"good", [&](const auto& k) { return bearer(k.Sign(GoodClaims())); }, true},
      {"scheme in capitals", [&](const auto& k) { return "BEARER " + k.Sign(GoodClaims()); }, true},
      {"token alone", [&](const auto& k) { return k.Sign(GoodClaims()); }, false},
      {"three parts", [&](const auto& k) { return "Bearer " + k.Sign(GoodClaims()) + " extra"; }, false},
      {"another scheme", [&](const auto& k) { return "Basic " + k.Sign(GoodClaims()); }, false},
      {"empty header", [&](const auto&) { return std::string(); }, false},
      {"second key of the set", [&](const auto&) { return bearer(other.Sign(GoodClaims())); }, true},
      {"audience among others",
       [&](const auto& k) {
         // An audience list passes as soon as one of its entries is the expected one.
         return bearer(k.Sign(with({{"aud", {"https://else/", Audience()}}})));
       },
       true},
      {"only other audiences",
       [&](const auto& k) {
         // The issuer's address alone is not the audience, which has the suffix after it.
         return bearer(k.Sign(with({{"aud", {"https://else/", std::string(kIssuer)}}})));
       },
       false},
      {"no audience",
       [&](const auto& k) {
         return bearer(k.Sign(with({{"aud", nullptr}})));
       },
       false},
      {"issuer without its slash",
       [&](const auto& k) {
         // The issuer is compared as exact text; the loss of its last character is enough for a
         // refusal.
         std::string iss(kIssuer);
         iss.pop_back();
         return bearer(k.Sign(with({{"iss", iss}})));
       },
       false},
      {"expired 30 s ago",
       [&](const auto& k) {
         // 30 s late passes and 61 s late fails, here and for "nbf" below. Setting
         // kAllowedClockSkew to 20 s or to 90 s would therefore break these cases.
         return bearer(k.Sign(with({{"exp", Seconds(now - 30s)}})));
       },
       true},
      {"expired 61 s ago",
       [&](const auto& k) {
         return bearer(k.Sign(with({{"exp", Seconds(now - 61s)}})));
       },
       false},
      {"valid in 30 s",
       [&](const auto& k) {
         return bearer(k.Sign(with({{"nbf", Seconds(now + 30s)}})));
       },
       true},
      {"valid in 61 s",
       [&](const auto& k) {
         return bearer(k.Sign(with({{"nbf", Seconds(now + 61s)}})));
       },
       false},
      {"issued in 61 s",
       [&](const auto& k) {
         return bearer(k.Sign(with({{"iat", Seconds(now + 61s)}})));
       },
       false},
      {"RS384 with a key of the set", [&](const auto& k) { return bearer(k.Sign(GoodClaims(), "RS384")); }, false},
      {"HS256 with the RSA modulus as secret",
       [&](const auto& k) { return bearer(k.Sign(GoodClaims(), "HS256", k.Modulus())); }, false},
      {"HS256 with the key set as secret",
       [&](const auto& k) { return bearer(k.Sign(GoodClaims(), "HS256", testing::KeySetJSON({&k}))); }, false},
      {"alg none", [&](const auto& k) { return bearer(k.Sign(GoodClaims(), "none")); }, false},
      {"unknown key id",
       [&](const auto& k) {
         // Sign takes the key id by address, so it needs a named string that lives through the
         // call.
         const std::string kid = "key-9";
         return bearer(k.Sign(GoodClaims(), "RS256", {}, &kid));
       },
       false},
      {"signed by one key, naming another",
       [&](const auto& k) {
         // The signature is good for key-1, which is in the set, but the header names key-2. The
         // refusal shows that the key is picked by its id and the rest of the set is not tried.
         const std::string kid = other.kid();
         return bearer(k.Sign(GoodClaims(), "RS256", {}, &kid));
       },
       false},
      {"claims changed after signing",
       [&](const auto& k) {
         // Swaps the middle part of header.payload.signature. For "aaa.bbb.ccc" the dots are at 3
         // and 7, so "aaa." and ".ccc" are kept around the new payload.
         const std::string token = k.Sign(GoodClaims());
         const auto first = token.find('.');
         const auto second = token.find('.', first + 1);
         return bearer(token.substr(0, first + 1) + testing::Base64Url(with({{"sub", "admin"}}).dump()) +
                       token.substr(second));
       },
       false},
      {"scope not text",
       [&](const auto& k) {
         // A correctly signed token is still refused when a custom claim has the wrong type.
         return bearer(k.Sign(with({{"scope", 7}})));
       },
       false},
  };
  // The set is fetched by the first check and not here, but both keys must be in it by then, as
  // later cases reuse that fetch.
  auto validator = NewTokenValidator(keys.url());
  for (const auto& c : cases) {
    auto result = ValidateAuthorization(*validator, c.authorization(key));
    EXPECT_EQ(result.has_value(), c.passes) << c.name << (result ? "" : ": " + result.error().what());
  }
  // Every case was checked against one fetch of the key set.
  EXPECT_EQ(keys.fetches(), 1);
}

// HasScope needs no token, so the claims are built directly. "read" is a prefix of a scope and
// "Read:video" differs in case; neither counts. An empty scope text grants nothing.
TEST(TokenCheckTest, ScopesMatchWholeWordsExactly) {
  const CustomClaims claims{.Scope = "read:video write:video"};
  EXPECT_TRUE(claims.HasScope("read:video"));
  EXPECT_TRUE(claims.HasScope("write:video"));
  EXPECT_FALSE(claims.HasScope("read"));
  EXPECT_FALSE(claims.HasScope("Read:video"));
  EXPECT_FALSE(CustomClaims{}.HasScope("read:video"));
}

// Pins both sides of the 300 s lifetime: at 299 s the old set still serves, and at exactly 300 s
// the next check fetches.
TEST(KeyCacheTest, KeysAddedAfterAFetchCountOnlyOnceTheCacheHasAged) {
  KeySetServer keys;
  const auto& first = keys.AddKey("key-1");
  core::ScopedManualClock clock;
  auto validator = NewTokenValidator(keys.url());
  ASSERT_TRUE(ValidateAuthorization(*validator, "Bearer " + first.Sign(GoodClaims())).has_value());
  const auto& added = keys.AddKey("key-2");
  clock.Advance(299s);
  // The unknown key id must not cause an early fetch; the count stays at 1.
  EXPECT_FALSE(ValidateAuthorization(*validator, "Bearer " + added.Sign(GoodClaims())).has_value());
  EXPECT_EQ(keys.fetches(), 1);
  clock.Advance(1s);
  EXPECT_TRUE(ValidateAuthorization(*validator, "Bearer " + added.Sign(GoodClaims())).has_value());
  EXPECT_EQ(keys.fetches(), 2);
}

TEST(KeyCacheTest, AFailedFetchCachesNothingAndTheNextCheckFetchesAgain) {
  KeySetServer keys;
  const auto& key = keys.AddKey("key-1");
  auto validator = NewTokenValidator(keys.url());
  // Set before the first check, which is the one that fetches. The failed attempt counts too,
  // hence the total of 2 below.
  keys.SetFailing(true);
  EXPECT_FALSE(ValidateAuthorization(*validator, "Bearer " + key.Sign(GoodClaims())).has_value());
  keys.SetFailing(false);
  EXPECT_TRUE(ValidateAuthorization(*validator, "Bearer " + key.Sign(GoodClaims())).has_value());
  EXPECT_EQ(keys.fetches(), 2);

  // An unreachable key set fails the check as well.
  auto unreachable = NewTokenValidator("http://127.0.0.1:1/jwks");
  EXPECT_FALSE(ValidateAuthorization(*unreachable, "Bearer " + key.Sign(GoodClaims())).has_value());
}

TEST(KeyCacheTest, MalformedKeysAreSkippedAndTheRestOfTheSetIsCached) {
  KeySetServer keys;
  const auto& good = keys.AddKey("key-1");
  // Keys whose members have the wrong type, beside the good one; each of
  // them alone used to fail every check of the route.
  const auto jwk = good.JWK();
  // Copies the good key, gives it an id of its own, then spoils one member. The order matters for
  // "kid", where the bad value has to replace the new id. with("n", 12) gives the id "bad-n" and a
  // numeric modulus.
  auto with = [&](const char* member, nlohmann::json value) {
    auto bad = jwk;
    bad["kid"] = "bad-" + std::string(member);
    bad[member] = std::move(value);
    return bad;
  };
  // The last three entries are not objects at all. Elements of an initializer list are const, so
  // each is copied before it is moved into the server.
  for (auto bad : {with("kty", 7), with("kid", 7), with("kid", nlohmann::json::array({"key-1"})),
                   with("use", 1), with("alg", nlohmann::json::object()), with("n", 12), with("e", true),
                   nlohmann::json("key"), nlohmann::json(nullptr), nlohmann::json::array()}) {
    keys.AddRawKey(std::move(bad));
  }
  core::ScopedManualClock clock;
  auto validator = NewTokenValidator(keys.url());
  // Were the set thrown away because of a bad entry, these three checks would cost three fetches.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ValidateAuthorization(*validator, "Bearer " + good.Sign(GoodClaims())).has_value());
  }
  // A token naming one of the malformed keys' ids is refused, not thrown at.
  const auto stranger = testing::TestSigningKey::Make("bad-kty");
  EXPECT_FALSE(ValidateAuthorization(*validator, "Bearer " + stranger.Sign(GoodClaims())).has_value());
  // The set was fetched once and kept for its cache period.
  EXPECT_EQ(keys.fetches(), 1);
  clock.Advance(kKeyCacheLifetime);
  EXPECT_TRUE(ValidateAuthorization(*validator, "Bearer " + good.Sign(GoodClaims())).has_value());
  EXPECT_EQ(keys.fetches(), 2);
}

// A key set is read up to its bound: a larger one fails the fetch whole
// (however good its keys), is not kept, and is fetched again by the next
// check; one within the bound serves as usual.
TEST(KeyCacheTest, AKeySetLargerThanItsBoundIsRefused) {
  struct Case {
    const char* name;
    std::size_t padding;  // bytes of a member beside the keys
    bool passes;
  };
  // The 4096 bytes left in the first case make room for key-1 and the JSON around it. In the
  // second the padding alone fills the bound, so the rest takes the body past it.
  const Case cases[] = {
      {"a set within the bound", kMaxKeySetBytes - 4096, true},
      {"a set over the bound", kMaxKeySetBytes, false},
      {"a set far over the bound", 4 * kMaxKeySetBytes, false},
  };
  KeySetServer keys;
  const auto& key = keys.AddKey("key-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the padding of earlier cases would add up.
    keys.ClearRawKeys();
    keys.AddRawKey({{"kty", "oct"}, {"pad", std::string(c.padding, 'p')}});
    // The server counts over the whole test, so each case looks at the difference.
    const int fetched = keys.fetches();
    // A new validator starts with no cached keys; the set cached in the first case would otherwise
    // answer for the later ones.
    auto validator = NewTokenValidator(keys.url());
    EXPECT_EQ(ValidateAuthorization(*validator, "Bearer " + key.Sign(GoodClaims())).has_value(), c.passes);
    EXPECT_EQ(ValidateAuthorization(*validator, "Bearer " + key.Sign(GoodClaims())).has_value(), c.passes);
    // The second check is served from the cache after a good fetch, but has to fetch again after a
    // refused one.
    EXPECT_EQ(keys.fetches() - fetched, c.passes ? 1 : 2);
  }
}

TEST(KeyCacheTest, ConcurrentChecksShareOneFetch) {
  KeySetServer keys;
  const auto& key = keys.AddKey("key-1");
  auto validator = NewTokenValidator(keys.url());
  // Holds back the key set's answer, so that checks can pile up behind the first fetch.
  keys.gate().Close();
  std::vector<std::future<bool>> checks;
  for (int i = 0; i < 4; ++i) {
    checks.push_back(std::async(std::launch::async, [&] {
      return ValidateAuthorization(*validator, "Bearer " + key.Sign(GoodClaims())).has_value();
    }));
  }
  // One request at the server is enough to go on. A check that starts after the gate opens finds
  // the cache filled, so the count is 1 either way.
  ASSERT_TRUE(keys.rest().WaitForRequests(1, 10s));
  keys.gate().Open();
  for (auto& check : checks) {
    EXPECT_TRUE(check.get());
  }
  EXPECT_EQ(keys.fetches(), 1);
}

}  // namespace
}  // namespace tarvo::kinds::mediabridge
