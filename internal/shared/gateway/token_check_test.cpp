/*
 * Runs TokenCheck on tokens signed by a test identity provider and compares the text and code of
 * each refusal, with contexts built from plain metadata instead of a gRPC call. Fixture joins the
 * provider, a key-set client that has fetched its keys and a captured log; With and Call turn a
 * token and the claimed project and callsign into the context that Check takes. One test swaps in
 * tokens and keys made by a node process, and the last one works without a client.
 */
#include "internal/shared/gateway/token_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "clientkit/common/client.h"
#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/logging/memory_output.h"
#include "testing/gateway/identity_provider.h"
#include "testing/support/log_entries.h"
#include "testing/support/peer_cache.h"

namespace tarvo::gateway {
namespace {

using testing::LogEntriesWith;
using testing::gateway::IdentityProvider;

// A key-set client that holds the provider's keys, and checks on it.
struct Fixture {
  // The order of the members matters: client takes idp's url and log when it starts, and log takes
  // out. Destruction runs in reverse, so the fixture lets go of the client before the provider.
  IdentityProvider idp;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Root().with_output(out).with_level(logging::Severity::kTrace);
  std::shared_ptr<keyset::JwksClient> client = keyset::JwksClient::Start(
      idp.url(), std::string(auth::idp::kInternalAudience), auth::idp::ApiAudience(), std::string(auth::idp::kIssuer),
      keyset::Options{.log = log});

  Fixture() { EXPECT_TRUE(client->WaitFirst(Context::Background())); }

  std::unique_ptr<TokenCheck> Check(RefusalCodes codes = RefusalCodes::kUnauthenticated) {
    auto check = std::make_unique<TokenCheck>(TokenCheck::Options{.authenticate = true, .codes = codes, .log = log});
    check->SetClient(client);
    return check;
  }
};

// No metadata at all differs from metadata without a token: the first ends in "context not
// provided", the second in "token not present".
Context Call(std::optional<ctxmeta::Metadata> md) {
  return md ? ctxmeta::NewIncomingContext(Context::Background(), *md) : Context::Background();
}

// The defaults fit RobotClaims("p1", "cs1"), so a case names only what it changes; nullptr leaves
// the key out instead of sending it empty.
ctxmeta::Metadata With(const std::string& token, const char* project = "p1", const char* callsign = "cs1") {
  ctxmeta::Metadata md{{"authorization", token}};
  if (project != nullptr) {
    md = md.With("r-p", project);
  }
  if (callsign != nullptr) {
    md = md.With("r-cs", callsign);
  }
  return md;
}

TEST(TokenCheckTest, EveryRefusalWithItsTextAndCode) {
  Fixture f;
  const std::string tenant = clientkit::common::TenantClaim();
  const auto robot = IdentityProvider::RobotClaims("p1", "cs1");
  // A merge patch replaces what it names and removes what it sets to null. The case with
  // robotAgent null and accounts 1 thus has no robotAgent left, and Verify goes on to the
  // accounts, where it finds a number.
  auto claims_with = [&](nlohmann::json patch) {
    auto c = robot;
    c.merge_patch(patch);
    return c;
  };
  const auto user = IdentityProvider::UserClaims({{"p0"}, {"p9", "p1"}});
  auto internal = IdentityProvider::BaseClaims();
  internal["aud"] = auth::idp::kInternalAudience;
  // p1 is still in the second account, yet the call is refused: the search stops at the first
  // account, which has no projects.
  auto no_projects = user;
  no_projects[tenant]["accounts"][0].erase("projects");
  auto id_not_text = user;
  id_not_text[tenant]["accounts"][1]["projects"][0]["id"] = 5;
  // Times count from the provider's iat: the expired case ends at iat + 10 - 3600 = iat - 3590 and
  // the nbf case starts at iat + 3610, each about an hour off, so the test's own running time
  // cannot tip them.
  const auto now = IdentityProvider::BaseClaims()["iat"].get<long>() + 10;
  const auto& key = f.idp.key();

  struct Case {
    const char* name;
    std::optional<ctxmeta::Metadata> md;
    const char* refusal;   // nullptr: passes
    bool before_token;     // Unauthenticated on the service gateway too
  };
  // The HS256 case uses the public modulus as the HMAC secret, which a verifier that took the
  // algorithm from the token's header could accept. The user case can send the callsign "anything"
  // because that path does not read r-cs.
  const Case cases[] = {
      {"robot agent of the call's project and callsign", With(f.idp.Sign(robot)), nullptr, false},
      {"robot agent of another project", With(f.idp.Sign(robot), "p2"), "project claimed in header is invalid", false},
      {"robot agent of another callsign", With(f.idp.Sign(robot), "p1", "cs2"), "callsign claimed in header is invalid",
       false},
      {"robot agent without r-cs", With(f.idp.Sign(robot), "p1", nullptr), "callsign not present in header", false},
      {"user with the project in the second account", With(f.idp.Sign(user), "p1", "anything"), nullptr, false},
      {"user whose first account has no projects", With(f.idp.Sign(no_projects)),
       "project claimed in header is invalid", false},
      {"user with a project id that is not text", With(f.idp.Sign(id_not_text)),
       "project claimed in header is invalid", false},
      {"user of none of the projects", With(f.idp.Sign(user), "p7"), "project claimed in header is invalid", false},
      {"internal service without r-p", With(f.idp.Sign(internal), nullptr, nullptr), nullptr, false},
      {"no r-p", With(f.idp.Sign(robot), nullptr), "projectID not present in header", false},
      {"expired", With(f.idp.Sign(claims_with({{"exp", now - 3600}}))), "invalid token", false},
      {"nbf ahead", With(f.idp.Sign(claims_with({{"nbf", now + 3600}}))), "invalid token", false},
      {"wrong audience", With(f.idp.Sign(claims_with({{"aud", "https://other.example/"}}))), "invalid claims", false},
      {"wrong issuer", With(f.idp.Sign(claims_with({{"iss", "https://evil.example/"}}))), "invalid claims", false},
      {"unknown key id", With(f.idp.Unserved("k9").Sign(robot)), "invalid token", false},
      {"HS256 with the key's public text", With(key.Sign(robot, "HS256", key.Modulus())), "invalid token", false},
      {"alg none", With(key.Sign(robot, "none")), "invalid token", false},
      {"Bearer in front", With("Bearer " + f.idp.Sign(robot)), "invalid token", false},
      {"no tenant claim", With(f.idp.Sign(IdentityProvider::BaseClaims())), "token invalid", false},
      {"tenant claim that is not an object", With(f.idp.Sign(claims_with({{tenant, "x"}}))), "token invalid", false},
      {"robotAgent that is not an object", With(f.idp.Sign(claims_with({{tenant, {{"robotAgent", 1}}}}))),
       "token invalid", false},
      {"accounts that is not a list", With(f.idp.Sign(claims_with({{tenant, {{"robotAgent", nullptr}, {"accounts", 1}}}}))),
       "token invalid", false},
      {"no token", ctxmeta::Metadata{{"r-p", "p1"}}, "token not present", true},
      {"no metadata", std::nullopt, "context not provided", true},
  };
  for (const auto mode : {RefusalCodes::kUnauthenticated, RefusalCodes::kUnknownAfterToken}) {
    auto check = f.Check(mode);
    for (const auto& c : cases) {
      auto checked = check->Check(Call(c.md));
      if (c.refusal == nullptr) {
        EXPECT_TRUE(checked) << c.name << ": " << checked.error().error_message();
        continue;
      }
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().error_message(), c.refusal) << c.name;
      // The text is the same in both modes, the code is not: "expired" is UNAUTHENTICATED in the
      // first and UNKNOWN in the second, "no token" is UNAUTHENTICATED in both.
      const bool unauthenticated = mode == RefusalCodes::kUnauthenticated || c.before_token;
      EXPECT_EQ(checked.error().error_code(),
                unauthenticated ? grpc::StatusCode::UNAUTHENTICATED : grpc::StatusCode::UNKNOWN)
          << c.name;
    }
  }
}

TEST(TokenCheckTest, LogsNoSecretOfTheCall) {
  Fixture f;
  auto check = f.Check();
  // Valid but entitled to p0 only: with r-p p1 the call gets to the last refusal in Verify, the
  // one that logs header and claims.
  const std::string token = f.idp.Sign(IdentityProvider::UserClaims({{"p0"}}));
  auto md = With(token, "p1").Appended("cookie", "session=secret-cookie");
  EXPECT_FALSE(check->Check(Call(md)));
  EXPECT_FALSE(check->Check(Call(ctxmeta::Metadata{{"cookie", "session=secret-cookie"}, {"r-p", "p1"}})));
  for (const auto& line : f.out->lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find("secret-cookie"), std::string::npos) << line;
  }
  const auto mismatch = LogEntriesWith(*f.out, "projectID in header did not match token");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0]["header"]["r-p"], nlohmann::json({"p1"}));
  const auto md_line = LogEntriesWith(*f.out, "md data");
  ASSERT_EQ(md_line.size(), 1u);
  EXPECT_EQ(md_line[0]["keys"], nlohmann::json({"cookie", "r-p"}));
}

// Tokens and a key set of another implementation: jose signs, the check
// verifies.
TEST(TokenCheckTest, TokensOfAnIndependentSigner) {
  const std::string modules = testing::PeerCacheDir() + "/gateway-peers/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/jose"))
      << "jose is not installed in " << modules << ": run scripts/install-deps";
  // NODE_PATH lets node find jose in the cache directory. The issuer, audience and tenant claim go
  // along as arguments, so the tokens can match what the client below is started with.
  const std::string command =
      fmt::format("NODE_PATH='{}' node '{}' '{}' '{}' '{}'", modules, TARVO_GATEWAY_JOSE_SIGNER, auth::idp::kIssuer,
                  auth::idp::ApiAudience(), clientkit::common::TenantClaim());
  std::string out;
  FILE* signer = ::popen(command.c_str(), "r");
  ASSERT_NE(signer, nullptr);
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, signer)) {
    out.append(buf, n);
  }
  // pclose waits for the signer and returns its exit status, so a script that failed ends the test
  // with what it printed.
  ASSERT_EQ(::pclose(signer), 0) << out;
  const auto made = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(made.is_object()) << out;

  IdentityProvider idp;
  // Set before the client starts, so the first key set it fetches is the signer's and not the
  // provider's own.
  idp.SetBody(made["jwks"].dump());
  auto client = keyset::JwksClient::Start(idp.url(), std::string(auth::idp::kInternalAudience),
                                          auth::idp::ApiAudience(), std::string(auth::idp::kIssuer),
                                          keyset::Options{.log = logging::Nop()});
  ASSERT_TRUE(client->WaitFirst(Context::Background()));
  TokenCheck check({.authenticate = true});
  check.SetClient(client);
  const auto& tokens = made["tokens"];
  // noTenant fails only at the tenant claim, so its signature, audience and issuer were accepted;
  // expired and hs256 stop at ValidateToken.
  const struct {
    const char* token;
    const char* refusal;
  } cases[] = {
      {"robot", nullptr},
      {"user", nullptr},
      {"expired", "invalid token"},
      {"noTenant", "token invalid"},
      {"hs256", "invalid token"},
  };
  for (const auto& c : cases) {
    auto checked = check.Check(Call(With(tokens[c.token].get<std::string>())));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked) << c.token << ": " << checked.error().error_message();
    } else {
      ASSERT_FALSE(checked) << c.token;
      EXPECT_EQ(checked.error().error_message(), c.refusal) << c.token;
    }
  }
}

// Neither check is given a client. The first two calls carry no metadata either, as both the
// switch and the mark are tested before it.
TEST(TokenCheckTest, PassesWithoutAClientOnlyWhenSwitchedOffOrSkipped) {
  TokenCheck off({.authenticate = false});
  EXPECT_TRUE(off.Check(Call(std::nullopt)));
  TokenCheck on({.authenticate = true});
  EXPECT_TRUE(on.Check(WithSkipAuth(Call(std::nullopt))));
  // No key set yet: refused at once, whatever the token.
  auto refused = on.Check(Call(ctxmeta::Metadata{{"authorization", "a.b.c"}, {"r-p", "p"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_message(), "invalid token");
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

}  // namespace
}  // namespace tarvo::gateway
