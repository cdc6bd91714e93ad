#include "keyset-client/jwks_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "testing/gateway/identity_provider.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::keyset {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogEntriesWith;
using testing::gateway::IdentityProvider;

const std::string kInternal(auth::idp::kInternalAudience);
const std::string kIssuer(auth::idp::kIssuer);

struct Fixture {
  IdentityProvider idp;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Root().with_output(out).with_level(logging::Severity::kTrace);

  std::shared_ptr<JwksClient> Start() {
    return JwksClient::Start(idp.url(), kInternal, auth::idp::ApiAudience(), kIssuer, Options{.log = log});
  }
  std::size_t Lines(std::string_view msg) const { return LogEntriesWith(*out, msg).size(); }
};

TEST(JwksClientTest, HoldsTheKeySetAndChecksTokens) {
  Fixture f;
  auto client = f.Start();
  ASSERT_TRUE(client->WaitFirst(Context::Background()));
  EXPECT_EQ(f.Lines("Attempting to create JWKS from resource at the given URL"), 1u);
  const auto retrieved = LogEntriesWith(*f.out, "Retrieved JWKS");
  ASSERT_EQ(retrieved.size(), 1u);
  EXPECT_EQ(retrieved[0]["keys"], nlohmann::json({"k1"}));
  EXPECT_NE(retrieved[0]["jwks"].get<std::string>().find("\"k1\""), std::string::npos);

  auto claims = IdentityProvider::BaseClaims();
  struct Case {
    const char* name;
    nlohmann::json change;  // merged into the claims (null: none)
    const char* token_error;
    const char* claims_error;
  };
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const Case cases[] = {
      {"api audience", {}, nullptr, nullptr},
      {"internal audience", {{"aud", kInternal}}, nullptr, nullptr},
      {"other audience", {{"aud", "https://other.example/"}}, nullptr, "Invalid token audience"},
      {"no audience", {{"aud", nullptr}}, nullptr, "Invalid token audience"},
      {"other issuer", {{"iss", "https://evil.example/"}}, nullptr, "Invalid token issuer"},
      {"expired", {{"exp", now - 120}}, "Failed to parse JWT token", nullptr},
      {"not yet valid", {{"nbf", now + 120}}, "Failed to parse JWT token", nullptr},
      {"audience of the wrong type", {{"aud", 7}}, "Failed to parse JWT token", nullptr},
  };
  for (const auto& c : cases) {
    auto token_claims = claims;
    if (!c.change.is_null()) {
      token_claims.merge_patch(c.change);
    }
    auto token = client->ValidateToken(f.idp.Sign(token_claims));
    if (c.token_error != nullptr) {
      ASSERT_FALSE(token) << c.name;
      EXPECT_EQ(token.error().what(), c.token_error) << c.name;
      continue;
    }
    ASSERT_TRUE(token) << c.name << ": " << token.error().what();
    auto st = client->ValidateClaims(*token);
    if (c.claims_error != nullptr) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().what(), c.claims_error) << c.name;
    } else {
      EXPECT_TRUE(st) << c.name << ": " << st.error().what();
    }
  }
  EXPECT_GE(f.Lines("Failed to parse token"), 3u);
  EXPECT_EQ(f.Lines("Invalid audience"), 2u);
  EXPECT_EQ(f.Lines("Invalid issuer"), 1u);
  // Forms that are no RS256 signature of a key of the set.
  const auto& key = f.idp.key();
  for (const std::string& bad : {key.Sign(claims, "HS256", key.Modulus()), key.Sign(claims, "none"),
                                 "Bearer " + key.Sign(claims), f.idp.Unserved("k1").Sign(claims), std::string("x.y.z")}) {
    auto token = client->ValidateToken(bad);
    ASSERT_FALSE(token) << bad;
    EXPECT_EQ(token.error().what(), "Failed to parse JWT token");
  }
}

TEST(JwksClientTest, RetriesWithTheFixedWaitsThenEveryFiveMinutesUntilAKeySetIsHeld) {
  ScopedManualClock clock;
  Fixture f;
  f.idp.SetStatus(500);
  auto client = f.Start();
  const std::string token = f.idp.RobotToken("p", "cs");
  // Each try's failure arms the next one after its wait.
  for (auto wait : {1s, 2s, 4s, 8s, 16s}) {
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + wait)) << wait.count();
    // No key set yet: a token is refused without waiting for the network.
    const auto fetches = f.idp.fetches();
    auto refused = client->ValidateToken(token);
    EXPECT_FALSE(refused);
    EXPECT_EQ(f.idp.fetches(), fetches);
    clock.Advance(wait);
  }
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 5min));
  EXPECT_EQ(f.idp.fetches(), 6u);
  EXPECT_EQ(f.Lines("Attempting to create JWKS from resource at the given URL"), 6u);
  const auto failed = LogEntriesWith(*f.out, "Failed to create JWKS from resource at the given URL");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0]["err"].get<std::string>().find("status 500"), std::string::npos);
  auto first = client->WaitFirst(Context::Background());
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().what().find("status 500"), std::string::npos);

  f.idp.SetStatus(200);
  clock.Advance(5min);
  ASSERT_TRUE(Eventually([&] { return client->Ready(); }));
  EXPECT_TRUE(client->ValidateToken(token));
  // Held from now on: the next fetch is the hourly refresh.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1h));
}

TEST(JwksClientTest, ANewKeyIsFetchedAtMostOncePerFiveMinutesAndAFailedRefreshKeepsTheKeys) {
  ScopedManualClock clock;
  Fixture f;
  auto client = f.Start();
  ASSERT_TRUE(client->WaitFirst(Context::Background()));
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1h));
  const auto& rotated = f.idp.Rotate("k2");
  const std::string new_token = rotated.Sign(IdentityProvider::RobotClaims("p", "cs"));

  // Within 5 minutes of the last fetch: refused at once, nothing fetched.
  EXPECT_FALSE(client->ValidateToken(new_token));
  EXPECT_EQ(f.idp.fetches(), 1u);
  clock.Advance(5min);
  // Now the unknown key id refreshes the set, and the token passes.
  EXPECT_TRUE(client->ValidateToken(new_token));
  EXPECT_EQ(f.idp.fetches(), 2u);
  // A key id the provider does not serve either: within 5 minutes again.
  EXPECT_FALSE(client->ValidateToken(f.idp.Unserved("k3").Sign(IdentityProvider::RobotClaims("p", "cs"))));
  EXPECT_EQ(f.idp.fetches(), 2u);

  // The hourly refresh answers nonsense, then a key of another type: the
  // keys held stay.
  for (const char* body : {"not json", R"({"keys":[{"kty":"EC","kid":"k1","crv":"P-256","x":"AA","y":"AA"}]})"}) {
    f.idp.SetBody(body);
    const auto fetches = f.idp.fetches();
    clock.Advance(55min);
    ASSERT_TRUE(Eventually([&] { return f.idp.fetches() == fetches + 1; })) << body;
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1h)) << body;
    EXPECT_TRUE(client->ValidateToken(f.idp.RobotToken("p", "cs"))) << body;
    EXPECT_TRUE(client->ValidateToken(rotated.Sign(IdentityProvider::RobotClaims("p", "cs")))) << body;
    clock.Advance(5min);
  }
}

TEST(JwksClientTest, NewJwksClientWaitsForTheFirstKeySetAndEndsWithItsContext) {
  Fixture f;
  auto made = NewJwksClient(Context::Background(), f.idp.url(), kInternal, auth::idp::ApiAudience(), kIssuer,
                            Options{.log = f.log});
  ASSERT_TRUE(made) << made.error().what();
  EXPECT_TRUE((*made)->Ready());

  f.idp.SetStatus(503);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto refused = NewJwksClient(ctx, f.idp.url(), kInternal, auth::idp::ApiAudience(), kIssuer, Options{.log = f.log});
  ASSERT_FALSE(refused);
}

}  // namespace
}  // namespace tarvo::keyset
