// The store's settings and credentials, the key check and the request signer,
// without a store.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/dji/object-storage/objectstorage.h"
#include "internal/dji/object-storage/sigv4.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::objectstorage {
namespace {

using nlohmann::json;

TEST(ObjectStorageEndpoint, SplitsTheSchemeAndGuessesTlsOnlyFromLowerCaseHttps) {
  struct Case {
    std::string in;
    std::string endpoint;
    bool secure;
  };
  for (const Case& c : std::vector<Case>{{"http://store:9000", "store:9000", false},
                                         {"https://store:9000", "store:9000", true},
                                         {"HTTPS://store", "store", false},
                                         {"store:9000", "store:9000", false},
                                         {"https://", "", true},
                                         {"ftp://a://b", "a://b", false}}) {
    auto [endpoint, secure] = ExtractSecureEndpoint(c.in);
    EXPECT_EQ(endpoint, c.endpoint) << c.in;
    EXPECT_EQ(secure, c.secure) << c.in;
  }
}

// Fixed device credential values.
class StaticCreds final : public config::helpers::Credentials {
 public:
  StaticCreds(std::string id, std::string key) : id_(std::move(id)), key_(std::move(key)) {}
  std::optional<config::helpers::DeviceCredentialACL> ACL() const override { return std::nullopt; }
  std::string ID() const override { return id_; }
  std::string Key() const override { return key_; }
  std::optional<config::helpers::DeviceCredentialMeta> Meta() const override { return std::nullopt; }

 private:
  std::string id_;
  std::string key_;
};

// The number of warnings that hold the text.
std::size_t Warnings(const testing::FakeComponent& cmpt, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : cmpt.Lines()) {
    n += line.find(text) != std::string::npos && line.find(R"("level":"warn")") != std::string::npos ? 1 : 0;
  }
  return n;
}

TEST(ObjectStorageConfigure, WithoutASectionEverythingIsDefaultAndTheDeviceCredentialsAreNotApplied) {
  testing::FakeComponent cmpt;
  auto shared_creds = std::make_shared<StaticCreds>("dock-id", "dock-secret");
  const Config cfg = Configure(cmpt, json{{"other", 1}}, shared_creds, shared_creds);
  // No store unless one is named: nothing is signed for a host nobody chose.
  EXPECT_EQ(cfg.Endpoint, "");
  EXPECT_EQ(Warnings(cmpt, "no object storage endpoint configured"), 1U);
  EXPECT_TRUE(cfg.Secure);
  EXPECT_EQ(cfg.Provider, "minio");
  EXPECT_EQ(cfg.Region, "us-east-1");
  EXPECT_EQ(cfg.SharedCredentials->KeyID, "");
  EXPECT_EQ(cfg.PrivateCredentials->KeyID, "");
  EXPECT_EQ(cfg.SharedCredentials->ExpireTime, 3600);
  EXPECT_NE(cfg.SharedCredentials, cfg.PrivateCredentials);
  EXPECT_EQ(cmpt.Logged("no 'objectstorage' settings specified in agent settings; using defaults"), 1U);
}

TEST(ObjectStorageConfigure, ReadsEachKeyAndTheLevelsInheritFromTheOneAbove) {
  struct Case {
    std::string name;
    json section;
    std::string endpoint;
    bool secure;
    std::string shared_token, private_token;
    std::int64_t shared_expire, private_expire;
  };
  const std::vector<Case> cases = {
      {"http endpoint guesses plain", {{"endpoint", "http://h:9000"}}, "h:9000", false, "", "", 3600, 3600},
      {"secure overrides the guess", {{"endpoint", "http://h:9000"}, {"secure", true}}, "h:9000", true, "", "", 3600,
       3600},
      {"no scheme guesses plain", {{"endpoint", "h:1"}}, "h:1", false, "", "", 3600, 3600},
      {"no endpoint stays secure", {{"secure", "yes"}}, "", true, "", "", 3600, 3600},
      {"base token reaches both", {{"sessionToken", "T"}}, "", true, "T", "T", 3600, 3600},
      {"private inherits the shared lifetime",
       {{"sharedCreds", {{"expireTime", 600}}}, {"privateCreds", {{"sessionToken", "P"}}}},
       "", true, "", "P", 600, 600},
      {"zero is missing and fractions are cut",
       {{"expireTime", 0}, {"sharedCreds", {{"expireTime", 1.9}}}, {"privateCreds", {{"expireTime", -7.5}}}},
       "", true, "", "", 1, -7},
  };
  for (const Case& c : cases) {
    testing::FakeComponent cmpt;
    const Config cfg = Configure(cmpt, json{{"objectstorage", c.section}}, nullptr, nullptr);
    EXPECT_EQ(cfg.Endpoint, c.endpoint) << c.name;
    EXPECT_EQ(cfg.Secure, c.secure) << c.name;
    EXPECT_EQ(cfg.SharedCredentials->SessionToken, c.shared_token) << c.name;
    EXPECT_EQ(cfg.PrivateCredentials->SessionToken, c.private_token) << c.name;
    EXPECT_EQ(cfg.SharedCredentials->ExpireTime, c.shared_expire) << c.name;
    EXPECT_EQ(cfg.PrivateCredentials->ExpireTime, c.private_expire) << c.name;
  }
}

TEST(ObjectStorageConfigure, LogsOneMessagePerMissingKeyAndLevel) {
  testing::FakeComponent cmpt;
  (void)Configure(cmpt, json{{"objectstorage", {{"sessionToken", "T"}}}}, nullptr, nullptr);
  EXPECT_EQ(Warnings(cmpt, "no object storage endpoint configured"), 1U);
  EXPECT_EQ(cmpt.Logged("'endpoint'"), 0U);
  EXPECT_EQ(cmpt.Logged("invalid/missing 'secure' specified in agent settings; guessing from endpoint"), 1U);
  EXPECT_EQ(cmpt.Logged("invalid/missing 'provider' specified in agent settings; using default"), 1U);
  EXPECT_EQ(cmpt.Logged("invalid/missing 'region' specified in agent settings; using default"), 1U);
  // Neither sub-level is there; the base level logs nothing of its own.
  EXPECT_EQ(cmpt.Logged("no creds with this level specified in agent settings; using defaults"), 2U);
  EXPECT_EQ(cmpt.Logged("invalid/missing 'sessionToken'"), 0U);
}

TEST(ObjectStorageConfigure, TheLinesShowTheValuesKept) {
  testing::FakeComponent cmpt;
  (void)Configure(cmpt,
                  json{{"objectstorage",
                        {{"endpoint", "http://h:9000"}, {"region", ""}, {"sharedCreds", {{"expireTime", "soon"}}}}}},
                  nullptr, nullptr);
  int seen = 0;
  for (const std::string& line : cmpt.Lines()) {
    const json j = json::parse(line);
    const std::string msg = j.value("msg", "");
    if (msg.starts_with("invalid/missing 'secure'")) {
      EXPECT_EQ(j["secure"], false) << "the guess from the endpoint";
      ++seen;
    } else if (msg.starts_with("invalid/missing 'region'")) {
      EXPECT_EQ(j["region"], "us-east-1");
      ++seen;
    } else if (msg.starts_with("invalid/missing 'expireTime'")) {
      EXPECT_EQ(j["expireTime"], 3600);
      EXPECT_EQ(j["credsLevel"], "sharedCreds");
      ++seen;
    }
  }
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(Warnings(cmpt, "no object storage endpoint configured"), 0U);
}

TEST(ObjectStorageConfigure, TheDeviceCredentialsFillTheKeysAndNoSecretIsEverLogged) {
  testing::FakeComponent cmpt;
  const json section = {{"endpoint", "https://store"},
                        {"sessionToken", "base-token-value"},
                        {"sharedCreds", {{"sessionToken", "shared-token-value"}}},
                        {"privateCreds", {{"sessionToken", "private-token-value"}}}};
  const Config cfg = Configure(cmpt, json{{"objectstorage", section}},
                               std::make_shared<StaticCreds>("dock-id", "dock-secret-value"),
                               std::make_shared<StaticCreds>("agent-id", "agent-secret-value"));
  EXPECT_EQ(cfg.SharedCredentials->KeyID, "dock-id");
  EXPECT_EQ(cfg.SharedCredentials->KeySecret, "dock-secret-value");
  EXPECT_EQ(cfg.SharedCredentials->SessionToken, "shared-token-value");
  EXPECT_EQ(cfg.PrivateCredentials->KeyID, "agent-id");
  EXPECT_EQ(cfg.PrivateCredentials->KeySecret, "agent-secret-value");
  EXPECT_EQ(cfg.PrivateCredentials->SessionToken, "private-token-value");
  const auto lines = cmpt.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(cmpt.Logged("parsed objectstorage config"), 1U);
  for (const auto& line : lines) {
    for (const char* secret : {"dock-secret-value", "agent-secret-value", "base-token-value", "shared-token-value",
                               "private-token-value"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST(ObjectStorageKeys, RefusesWhatCouldChangeTheRequestAndKeepsEveryOtherKey) {
  const std::string long_key(1025, 'a');
  for (const std::string& bad : std::vector<std::string>{"", "a/../b", "..", "./a", "a/.", "x/./y", long_key,
                                                          std::string("a\nb"), std::string("a\x7f"), "\xc3\x28",
                                                          "\xed\xa0\x80", std::string("a\0b", 3)}) {
    auto s = ValidateObjectKey(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_TRUE(s.error().is(ErrInvalidObjectKey)) << bad;
  }
  for (const std::string& good : std::vector<std::string>{"x?y", "a b#c", "a/b/c.jpg", "...", "a..b/.c",
                                                           std::string(1024, 'k'), "caf\xc3\xa9", "%2e%2e"}) {
    EXPECT_TRUE(ValidateObjectKey(good).has_value()) << good;
  }
}

TEST(ObjectStorageSigner, EncodesEveryByteButTheUnreservedOnes) {
  EXPECT_EQ(sigv4::UriEncode("a b#c?d/e~_-.", true), "a%20b%23c%3Fd/e~_-.");
  EXPECT_EQ(sigv4::UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(sigv4::UriEncode("\xc3\xa9+", true), "%C3%A9%2B");
  EXPECT_EQ(sigv4::CanonicalQuery({{"prefix", "a b"}, {"list-type", "2"}, {"lifecycle", ""}}),
            "lifecycle=&list-type=2&prefix=a%20b");
}

// The published worked examples of the signature (GET of a range, and a
// presigned GET valid for a day).
TEST(ObjectStorageSigner, MatchesThePublishedExamples) {
  const sigv4::Signer signer{.KeyID = "AKIAIOSFODNN7EXAMPLE",
                             .Secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                             .SessionToken = "",
                             .Region = "us-east-1"};
  const auto t = std::chrono::sys_days{std::chrono::year{2013} / 5 / 24};
  const sigv4::SignInput get{.Method = "GET",
                             .Path = "/test.txt",
                             .Query = {},
                             .Headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                                         {"Range", "bytes=0-9"},
                                         {"x-amz-content-sha256", std::string(sigv4::kEmptyPayloadHash)},
                                         {"x-amz-date", "20130524T000000Z"}},
                             .PayloadHash = std::string(sigv4::kEmptyPayloadHash),
                             .Time = t};
  EXPECT_EQ(sigv4::Authorization(signer, get),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  const std::string query =
      sigv4::PresignQuery(signer, "examplebucket.s3.amazonaws.com", "/test.txt", std::chrono::seconds(86400), {}, t);
  EXPECT_EQ(query.substr(query.rfind("X-Amz-Signature=")),
            "X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(ObjectStorageNew, RefusesAnEndpointThatIsNoHostAndPort) {
  testing::FakeComponent cmpt;
  for (const std::string& bad : std::vector<std::string>{"h:", "h:0", "h:65536", "h/p", "h:9000/x", "[::1", "a b"}) {
    auto cfg = std::make_shared<Config>();
    cfg->Endpoint = bad;
    auto client = New(cmpt, cfg);
    ASSERT_FALSE(client.has_value()) << bad;
    EXPECT_EQ(client.error().what().rfind("failed to create MinIO client: ", 0), 0U) << client.error().what();
  }
  for (const std::string& good : std::vector<std::string>{"store", "127.0.0.1:9000", "[::1]:443", "s3.example.com"}) {
    auto cfg = std::make_shared<Config>();
    cfg->Endpoint = good;
    cfg->Secure = false;
    auto client = New(cmpt, cfg);
    ASSERT_TRUE(client.has_value()) << good;
    EXPECT_EQ((*client)->Endpoint(), "http://" + good);
  }
}

template <class T>
Status Outcome(Result<T> r) {
  if (!r) {
    return Fail(std::move(r.error()));
  }
  return Ok();
}

// Without an endpoint the client exists (the component runs without media
// and log uploads) and refuses every operation with one clear error.
TEST(ObjectStorageNew, WithoutAnEndpointEveryOperationFailsClearly) {
  testing::FakeComponent cmpt;
  auto cfg = std::make_shared<Config>();
  cfg->PrivateCredentials->KeyID = "agent-id";
  cfg->PrivateCredentials->KeySecret = "agent-secret";
  auto client = New(cmpt, cfg);
  ASSERT_TRUE(client.has_value()) << client.error().what();
  Client& c = **client;
  EXPECT_EQ(c.Endpoint(), "");
  const Context ctx = Context::Background();
  const ::tarvo::testing::TempDir dir;
  const std::string file = dir.path() + "/f";
  ::tarvo::testing::WriteFile(file, "data");
  const std::vector<std::pair<std::string, Status>> ops = {
      {"OpenBucket", c.OpenBucket(ctx, "media", 1)},
      {"PutObject", Outcome(c.PutObject(ctx, "media", "k", "data", {}))},
      {"FPutObject", Outcome(c.FPutObject(ctx, "media", "k", file, {}))},
      {"FGetObject", c.FGetObject(ctx, "media", "k", file, {})},
      {"GetObject", Outcome(c.GetObject(ctx, "media", "k", {}))},
      {"StatObject", Outcome(c.StatObject(ctx, "media", "k", {}))},
      {"RemoveObject", c.RemoveObject(ctx, "media", "k", {})},
      {"ListObjects", c.ListObjects(ctx, "media", {}, [](const ObjectInfo&) { return true; })},
      {"PresignedGetObject",
       Outcome(c.PresignedGetObject(ctx, "media", "k", std::chrono::seconds(60), {}))},
  };
  for (const auto& [name, s] : ops) {
    ASSERT_FALSE(s.has_value()) << name;
    EXPECT_TRUE(s.error().is(ErrNoEndpoint)) << name << ": " << s.error().what();
    EXPECT_NE(s.error().what().find("no object storage endpoint configured"), std::string::npos) << s.error().what();
  }
}

}  // namespace
}  // namespace tarvo::dji::objectstorage
