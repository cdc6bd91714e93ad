#include "corelib/auth/jwt.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvo::auth::jwt {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TimePoint At(std::int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

TEST(Base64URLTest, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  for (std::size_t n = 0; n <= all.size(); n += 17) {
    const std::string bytes = all.substr(0, n);
    const std::string text = Base64URLEncode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    auto back = Base64URLDecode(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes);
  }
  // RFC 4648 test vectors, in the URL alphabet and without padding.
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  EXPECT_EQ(Base64URLEncode("fo"), "Zm8");
  EXPECT_EQ(Base64URLEncode("foo"), "Zm9v");
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64URLDecode("Zm8="), "fo");  // padding is accepted
  for (const char* bad : {"Z", "Zm9v+", "Zm/v", "Zm8===", "Zm=8"}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  }
}

TEST(ParseUnverifiedTest, SplitsAndDecodesWithoutCheckingTheSignature) {
  const std::string token = Base64URLEncode(R"({"alg":"RS256"})") + "." + Base64URLEncode(R"({"sub":"x"})") +
                            ".not-a-real-signature";
  auto parsed = ParseUnverified(token);
  ASSERT_TRUE(parsed) << parsed.error().what();
  EXPECT_EQ(parsed->header["alg"], "RS256");
  EXPECT_EQ(parsed->claims["sub"], "x");

  struct Case {
    std::string token;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a.b", "invalid number of segments"},
      {"a.b.c.d", "invalid number of segments"},
      {Base64URLEncode("[1]") + ".e30.s", "the header is not a JSON object"},
      {"e30.e3+.s", "the claims are not base64url"},
      {"e30." + Base64URLEncode("{") + ".s", "the claims are not JSON"},
  };
  for (const auto& c : cases) {
    auto got = ParseUnverified(c.token);
    ASSERT_FALSE(got) << c.token;
    EXPECT_THAT(got.error().what(), HasSubstr(c.error));
    EXPECT_THAT(got.error().what(), ::testing::StartsWith("failed to parse token: "));
  }
}

TEST(RegisteredClaimsTest, ReadsKnownClaimsAndRefusesWrongKinds) {
  auto claims = ReadRegisteredClaims(
      {{"iss", "i"}, {"aud", "a"}, {"exp", 1700000000}, {"nbf", 1.5}, {"jti", nullptr}, {"other", {1, 2}}});
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->iss, "i");
  EXPECT_EQ(claims->aud, std::vector<std::string>{"a"});
  EXPECT_EQ(claims->exp, At(1700000000));
  EXPECT_EQ(claims->nbf, TimePoint(1500ms));
  EXPECT_FALSE(claims->iat);
  EXPECT_EQ(claims->jti, "");

  // A date far beyond what nanosecond time points hold stays representable.
  auto far = ReadRegisteredClaims({{"exp", 1e300}});
  ASSERT_TRUE(far);
  EXPECT_GT(*far->exp, At(4000000000));

  for (const nlohmann::json& bad : {nlohmann::json{{"exp", "soon"}}, nlohmann::json{{"iss", 3}},
                                    nlohmann::json{{"aud", {1}}}, nlohmann::json{{"iat", true}}}) {
    auto got = ReadRegisteredClaims(bad);
    ASSERT_FALSE(got) << bad.dump();
    EXPECT_THAT(got.error().what(), HasSubstr("invalid type for claim"));
  }
  EXPECT_EQ(ReadRegisteredClaims(nlohmann::json::array()).error().what(), "claims not parsed correctly");
}

TEST(RegisteredClaimsTest, ValidatesTheDatesAtTheGivenTime) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> exp, iat, nbf;
    std::int64_t now;
    const char* error;  // null: valid
  };
  const std::vector<Case> cases = {
      {"no dates", {}, {}, {}, 100, nullptr},
      {"before expiry", 200, {}, {}, 199, nullptr},
      {"at expiry", 200, {}, {}, 200, "token is expired"},
      {"issued in the future", {}, 300, {}, 200, "token used before issued"},
      {"at issue time", {}, 200, {}, 200, nullptr},
      {"not yet valid", {}, {}, 300, 200, "token is not valid yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegisteredClaims claims;
    auto at = [](std::optional<std::int64_t> s) { return s ? std::optional(At(*s)) : std::nullopt; };
    claims.exp = at(c.exp);
    claims.iat = at(c.iat);
    claims.nbf = at(c.nbf);
    const auto st = ValidateRegisteredClaims(claims, At(c.now));
    if (c.error == nullptr) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarvo::auth::jwt
