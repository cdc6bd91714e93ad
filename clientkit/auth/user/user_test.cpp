#include "clientkit/auth/user/user.h"

#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clientkit/common/client.h"
#include "clientkit/common/test_tokens.h"
#include "corelib/auth/jwt.h"
#include "testing/platform_rest_api.h"
#include "testing/rest_double.h"

namespace tarvo::clientkit::user {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using common::test_tokens::MakeToken;

std::int64_t NowSeconds(std::chrono::seconds shift = {}) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + shift).time_since_epoch())
      .count();
}

Json Tenant(Json fields) { return Json{{std::string(common::TenantClaim()), std::move(fields)}}; }

const Json kAccounts = Json::array({
    {{"id", "a1"}, {"createdAt", "2024"}, {"name", "First"}, {"projects", {{{"id", "p1"}, {"name", "One"}, {"description", "d"}}}}},
    {{"id", "a2"}, {"name", "Second"}, {"projects", Json::array()}},
});

std::string UserToken(std::int64_t exp) {
  return MakeToken(Tenant({{"name", "Ada"}, {"userEmail", "ada@example.org"}, {"accounts", kAccounts}}), exp);
}

// Counts the synchronisations a token check asks for and answers with result.
class TimeSyncSpy {
 public:
  explicit TimeSyncSpy(Status result = Ok()) {
    SetTimeSyncCheck([this, result] {
      ++calls;
      return result;
    });
  }
  ~TimeSyncSpy() { SetTimeSyncCheck(nullptr); }
  std::atomic<int> calls{0};
};

TEST(ChallengeTest, AddressCarriesOnlyTheDigestOfTheVerifier) {
  Challenge challenge("https://portal.example/agent-login", "https://api.example/users");
  EXPECT_EQ(challenge.verifier(), "");
  auto address = challenge.NewChallengeURL();
  ASSERT_TRUE(address) << address.error().what();
  const std::string prefix = "https://portal.example/agent-login?code_challenge=";
  ASSERT_THAT(*address, StartsWith(prefix));
  const std::string code_challenge = address->substr(prefix.size());
  EXPECT_EQ(code_challenge.size(), 43u);
  EXPECT_EQ(challenge.verifier().size(), 43u);
  EXPECT_EQ(address->find('&'), std::string::npos);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(challenge.verifier().data()), challenge.verifier().size(), digest);
  EXPECT_EQ(code_challenge, auth::jwt::Base64URLEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)));

  // A new address comes with a new verifier.
  const std::string first = challenge.verifier();
  ASSERT_TRUE(challenge.NewChallengeURL());
  EXPECT_NE(challenge.verifier(), first);
}

TEST(ChallengeTest, NoRandomBytesNoAddress) {
  Challenge challenge("r", "a", [](void*, std::size_t) -> ssize_t {
    errno = EIO;
    return -1;
  });
  auto address = challenge.NewChallengeURL();
  ASSERT_FALSE(address);
  EXPECT_THAT(address.error().what(), HasSubstr("random"));
  EXPECT_EQ(challenge.verifier(), "");
}

class VerifyCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::RestDouble::Start();
    ASSERT_TRUE(started) << started.error().what();
    rest = std::move(*started);
    api = std::make_unique<testing::PlatformRestApi>(*rest);
  }

  std::unique_ptr<testing::RestDouble> rest;
  std::unique_ptr<testing::PlatformRestApi> api;
};

TEST_F(VerifyCodeTest, TradesTheCodeAndVerifierForTheUsersIdentity) {
  const std::string token = UserToken(NowSeconds(std::chrono::hours(1)));
  api->AddUser(" code 7 ", token, Json::object());
  Challenge challenge(api->redirect_url(), api->accounts_url());
  ASSERT_TRUE(challenge.NewChallengeURL());

  auto info = challenge.VerifyCode(Context(), " code 7 ");
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ((*info)->Name(), "Ada");
  EXPECT_EQ((*info)->Email(), "ada@example.org");
  EXPECT_EQ((*info)->Token()->Raw(), token);
  const auto accounts = (*info)->Accounts();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0]->Name(), "First");
  ASSERT_EQ(accounts[0]->Projects().size(), 1u);
  EXPECT_EQ(accounts[0]->Projects()[0]->ID(), "p1");
  EXPECT_EQ(accounts[0]->Projects()[0]->Description(), "d");
  EXPECT_EQ(accounts[1]->Name(), "Second");

  const auto requests = rest->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/users/agent-install/auth");
  EXPECT_EQ(requests[0].body, R"({"verifier":")" + challenge.verifier() + R"(","inviteCode":" code 7 "})");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].Header("Authorization"));
}

TEST_F(VerifyCodeTest, FailuresOfTheExchange) {
  rest->Handle("POST", "/bad-json/agent-install/auth", [](const testing::HttpRequest&) {
    testing::HttpResponse r;
    r.body = R"({"token": 5})";
    return r;
  });
  rest->Handle("POST", "/not-json/agent-install/auth", [](const testing::HttpRequest&) {
    testing::HttpResponse r;
    r.body = "<html>";
    return r;
  });
  const std::string no_email = MakeToken(Tenant({{"name", "Ada"}}), NowSeconds(std::chrono::hours(1)));
  rest->Handle("POST", "/no-email/agent-install/auth", [no_email](const testing::HttpRequest&) {
    testing::HttpResponse r;
    r.body = Json{{"token", no_email}}.dump();
    return r;
  });
  struct Case {
    std::string auth_url;
    const char* error;
  };
  const std::vector<Case> cases = {
      {api->accounts_url(), "recieved invalid status 401"},  // the code is unknown
      {rest->base_url() + "/bad-json", "json error: "},
      {rest->base_url() + "/not-json", "json error: "},
      {rest->base_url() + "/no-email", "missing fields in token tenant claims"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth_url);
    Challenge challenge(api->redirect_url(), c.auth_url);
    ASSERT_TRUE(challenge.NewChallengeURL());
    auto info = challenge.VerifyCode(Context(), "wrong");
    ASSERT_FALSE(info);
    EXPECT_THAT(info.error().what(), StartsWith(c.error));
  }

  // Nothing listening: the transport error.
  const std::string gone = rest->base_url();
  rest->Stop();
  Challenge challenge(api->redirect_url(), gone);
  ASSERT_TRUE(challenge.NewChallengeURL());
  EXPECT_FALSE(challenge.VerifyCode(Context(), "x"));
}

TEST(InfoFromJwtTest, RefusesTokensThatDoNotDescribeAUser) {
  const std::int64_t later = NowSeconds(std::chrono::hours(1));
  struct Case {
    const char* name;
    std::string token;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"two segments", "e30.e30", "token contains an invalid number of segments"},
      {"header not JSON", auth::jwt::Base64URLEncode("{") + ".e30.s", "incompatible token claims"},
      {"claims not JSON", "e30." + auth::jwt::Base64URLEncode("nope") + ".s", "missing fields in token tenant claims"},
      {"no user e-mail", MakeToken(Tenant({{"name", "Ada"}}), later), "missing fields in token tenant claims"},
      {"empty name", MakeToken(Tenant({{"name", ""}, {"userEmail", "e"}}), later),
       "missing fields in token tenant claims"},
      {"tenant under another claim", MakeToken({{"https://other.example/tenant", {{"name", "A"}, {"userEmail", "e"}}}}),
       "missing fields in token tenant claims"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = infoFromJwt(c.token);
    ASSERT_FALSE(info);
    EXPECT_THAT(info.error().what(), HasSubstr(c.error));
  }
}

TEST(InfoFromJwtTest, DatesThatDoNotFitTheClockAskForOneSynchronisation) {
  {
    TimeSyncSpy sync;
    EXPECT_TRUE(infoFromJwt(UserToken(NowSeconds(std::chrono::hours(1)))));
    EXPECT_EQ(sync.calls, 0);
  }
  {
    // Issued in the future by our clock: synchronised once; the clock did not
    // move, so the second check still fails and that verdict is returned.
    TimeSyncSpy sync;
    Json claims = Tenant({{"name", "Ada"}, {"userEmail", "e"}});
    claims["nbf"] = NowSeconds(std::chrono::hours(2));
    const std::string token = MakeToken(claims, NowSeconds(std::chrono::hours(3)));
    auto info = infoFromJwt(token);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().what(), "token is not valid yet");
    EXPECT_EQ(sync.calls, 1);
  }
  {
    TimeSyncSpy sync(Fail("platform clock unreachable"));
    auto info = infoFromJwt(UserToken(NowSeconds(-std::chrono::hours(1))));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().what(), "platform clock unreachable");
    EXPECT_EQ(sync.calls, 1);
  }
  // Without a synchronisation the first verdict stands.
  auto expired = infoFromJwt(UserToken(NowSeconds(-std::chrono::hours(1))));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().what(), "token is expired");
}

TEST(InfoFromJwtTest, TokenExpiryIsReadAgainFromTheText) {
  const std::int64_t exp = NowSeconds(std::chrono::hours(1));
  auto info = infoFromJwt(UserToken(exp));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->Token()->Expiry(), TimePoint(std::chrono::seconds(exp)));

  auto without = infoFromJwt(MakeToken(Tenant({{"name", "Ada"}, {"userEmail", "e"}})));
  ASSERT_TRUE(without);
  EXPECT_EQ((*without)->Token()->Expiry(), TimePoint());  // the Unix epoch
}

}  // namespace
}  // namespace tarvo::clientkit::user
