#include "internal/auth/robot_auth.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/auth/jwt.h"
#include "internal/setup/setup_test_util.h"

namespace tarvo::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace tarvo::setup::testing;

constexpr auto kWait = 10s;

// What GetID loads: the "robot" section set in this process.
void StoreRobot(const Context& ctx, const std::string& token, const std::string& refresh) {
  ASSERT_TRUE(dependency::Get<types::Config>(ctx)->Set(
      "robot", {{"callsign", "spot"}, {"projectId", "proj"}, {"subsystem", "s"}, {"token", token},
                {"refreshToken", refresh}}));
}

tarvo::testing::HttpResponse Answer(int status, const std::string& body, const std::string& retry_after = "") {
  tarvo::testing::HttpResponse r;
  r.status = status;
  r.body = body;
  if (!retry_after.empty()) {
    r.headers.emplace("Retry-After", retry_after);
  }
  return r;
}

std::string Token(const std::string& alg, const Json& claims) {
  return jwt::Base64URLEncode(Json{{"alg", alg}}.dump()) + "." + jwt::Base64URLEncode(claims.dump()) + ".sig";
}

TimePoint ExpiryOf(const std::string& token) { return *internal::TokenExpiry(token); }

// The agent's configuration, whose first write comes only after a reload of
// its file: the write changes the file and waits until the backend has
// merged the file's robot (refresh token `stored`) back over the tokens that
// the writer set just before. A change of the file (a hand edit, another
// writer) can land there by chance; this makes it land there every time.
class ReloadedBeforeTheFirstWrite final : public types::Config {
 public:
  ReloadedBeforeTheFirstWrite(std::shared_ptr<types::Config> config, std::string path, std::string stored)
      : config_(std::move(config)), path_(std::move(path)), stored_(std::move(stored)) {}

  // Whether the first write found the file's tokens back in the values.
  bool Reverted() const { return reverted_; }

  Status Persist() override {
    if (!written_.exchange(true)) {
      WriteFile(path_, ReadFile(path_));
      reverted_ = Eventually([&] { return RefreshTokenHeld() == stored_; }, kWait);
    }
    return config_->Persist();
  }

  bool Bool(std::string_view key) override { return config_->Bool(key); }
  bool Exists(std::string_view key) override { return config_->Exists(key); }
  double Float64(std::string_view key) override { return config_->Float64(key); }
  Json Get(std::string_view key) override { return config_->Get(key); }
  int Int(std::string_view key) override { return config_->Int(key); }
  std::int64_t Int64(std::string_view key) override { return config_->Int64(key); }
  std::vector<std::string> MapKeys(std::string_view key) override { return config_->MapKeys(key); }
  Status Replace(std::string_view key, const Json& object) override { return config_->Replace(key, object); }
  Status Set(std::string_view key, const Json& value) override { return config_->Set(key, value); }
  std::string String(std::string_view key) override { return config_->String(key); }
  std::map<std::string, std::string> StringMap(std::string_view key) override { return config_->StringMap(key); }
  Status Unmarshal(std::string_view key, const types::ConfigDecoder& decode) override {
    return config_->Unmarshal(key, decode);
  }
  Status UnmarshalConfigItems(const types::ConfigDecoder& decode) override {
    return config_->UnmarshalConfigItems(decode);
  }

 private:
  std::string RefreshTokenHeld() {
    const Json robot = config_->Get("robot");
    return robot.is_object() ? robot.value("refreshToken", "") : "";
  }

  const std::shared_ptr<types::Config> config_;
  const std::string path_;
  const std::string stored_;
  std::atomic<bool> written_{false};
  std::atomic<bool> reverted_{false};
};

class RobotAuthTest : public ::testing::Test {
 protected:
  // A robot whose stored token lives for lifetime.
  void Robot(std::chrono::seconds lifetime) {
    platform.api->SetTokenLifetime(lifetime);
    std::tie(token, refresh) = platform.api->IssueRobotToken("spot", "proj");
    platform.api->SetTokenLifetime(3600s);
    StoreRobot(platform.ctx, token, refresh);
  }

  std::size_t RefreshRequests() const {
    std::size_t n = 0;
    for (const auto& r : platform.rest->Requests()) {
      n += r.path == "/projects/robots/token/refresh" ? 1 : 0;
    }
    return n;
  }

  // Entries of the message at the level.
  std::size_t Logged(const std::string& message, const std::string& level) const {
    std::size_t n = 0;
    for (const auto& e : platform.captured.With(message)) {
      n += e["level"] == level ? 1 : 0;
    }
    return n;
  }

  PlatformFixture platform;
  std::string token, refresh;
  RobotAuth::Timing timing;
};

TEST_F(RobotAuthTest, RefreshesAMinuteBeforeExpiryAndStoresTheNewTokens) {
  Robot(61s);  // the refresh point is a second away
  auto robot_auth = std::make_shared<RobotAuth>(platform.ctx);
  std::atomic<int> callbacks{0};
  robot_auth->RefreshTokenCB([&](std::shared_ptr<RobotIdentity>) { ++callbacks; });
  EXPECT_EQ(robot_auth->GetTokenExpiry(), kNoTokenExpiry);

  auto id = robot_auth->GetID();
  ASSERT_TRUE(id) << id.error().what();
  EXPECT_EQ((*id)->Token(), token);
  EXPECT_EQ(robot_auth->GetTokenExpiry(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(ExpiryOf(token).time_since_epoch()).count());
  ASSERT_TRUE(Eventually([&] { return !platform.captured.With("will refresh the token after expiry period").empty(); }));
  EXPECT_EQ(platform.captured.With("will refresh the token after expiry period")[0]["expires"],
            time::FormatRFC3339Nano(ExpiryOf(token) - 60s));

  ASSERT_TRUE(Eventually([&] { return platform.api->Refreshes() >= 1; }, kWait));
  ASSERT_TRUE(Eventually([&] {
    const Json stored = platform.StoredRobot();
    return stored.is_object() && stored.value("token", "") == (*id)->Token();
  })) << ReadFile(platform.dir.file("agent.json"));
  EXPECT_NE((*id)->Token(), token);
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(robot_auth->IsAuthOk());
  // The same record, updated in place, and persisted to the file.
  EXPECT_EQ(robot_auth->GetID()->get(), id->get());
  const Json stored = platform.StoredRobot();
  EXPECT_EQ(stored["token"], (*id)->Token());
  EXPECT_EQ(stored["refreshToken"], (*id)->RefreshToken());
  EXPECT_EQ(stored["callsign"], "spot");
  EXPECT_NE(stored["refreshToken"], refresh);
  // The request carried the refresh token and nothing of its own but JSON.
  const auto request = platform.rest->Requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, (Json{{"refreshToken", refresh}}.dump()));
  EXPECT_FALSE(request.Header("Authorization"));
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
}

TEST_F(RobotAuthTest, AnExpiredTokenIsRefreshedAtLoad) {
  Robot(-3600s);
  auto robot_auth = std::make_shared<RobotAuth>(platform.ctx);
  auto id = robot_auth->GetID();
  ASSERT_TRUE(id) << id.error().what();
  EXPECT_EQ(platform.api->Refreshes(), 1u);  // before GetID returned
  EXPECT_NE((*id)->Token(), token);
  EXPECT_GT(ExpiryOf((*id)->Token()), std::chrono::system_clock::now());
  EXPECT_EQ(Logged("token has expired, attempting to refresh", "info"), 1u);
  EXPECT_TRUE(robot_auth->IsAuthOk());
}

TEST_F(RobotAuthTest, ARefusedRefreshKeepsTheLastGoodToken) {
  Robot(-3600s);
  // The load's attempt and the loop's first one get a token without a
  // readable expiry; the next would come in an hour.
  for (int i = 0; i < 2; ++i) {
    platform.api->QueueRefreshAnswer(Answer(200, R"({"token": "not-a-jwt", "refreshToken": "r2"})"));
  }
  timing.retry_min = timing.retry_max = 1h;
  auto robot_auth = std::make_shared<RobotAuth>(platform.ctx, timing);
  auto id = robot_auth->GetID();
  ASSERT_TRUE(id) << id.error().what();  // GetID succeeds all the same
  EXPECT_FALSE(robot_auth->IsAuthOk());
  ASSERT_TRUE(Eventually([&] { return RefreshRequests() == 2; }));
  EXPECT_EQ((*id)->Token(), token);
  EXPECT_EQ((*id)->RefreshToken(), refresh);
  EXPECT_EQ(platform.StoredRobot(), Json());  // nothing persisted
  EXPECT_EQ(Logged("could not retrieve token expiry", "error"), 1u);
  EXPECT_FALSE(robot_auth->IsAuthOk());
}

TEST_F(RobotAuthTest, AnAnswerWithoutARefreshTokenKeepsTheOneInForce) {
  Robot(-3600s);
  const std::string fresh = platform.api->IssueRobotToken("spot", "proj").first;
  platform.api->QueueRefreshAnswer(Answer(200, Json{{"token", fresh}}.dump()));
  auto robot_auth = std::make_shared<RobotAuth>(platform.ctx);
  auto id = robot_auth->GetID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(robot_auth->IsAuthOk());
  EXPECT_EQ((*id)->Token(), fresh);
  EXPECT_EQ((*id)->RefreshToken(), refresh);
  EXPECT_EQ(platform.StoredRobot()["refreshToken"], refresh);
}

TEST_F(RobotAuthTest, RefreshedTokensThatCannotBeWrittenAreWrittenLater) {
  // The temporary file of every write is a directory that cannot be
  // replaced: each write fails as on a full disk.
  Robot(30s);  // due within the minute's lead: refreshed at once
  ASSERT_TRUE(dependency::Get<types::Config>(platform.ctx)->Persist());
  ASSERT_EQ(platform.StoredRobot()["refreshToken"], refresh);
  const std::string blocker = platform.dir.file("agent.bak.json");
  std::filesystem::create_directories(blocker + "/in-the-way");
  timing.retry_min = 20ms;
  timing.retry_max = 100ms;
  RobotAuth robot_auth(platform.ctx, timing);
  auto id = robot_auth.GetID();
  ASSERT_TRUE(id);
  ASSERT_TRUE(Eventually([&] { return (*id)->RefreshToken() != refresh; }, kWait));
  ASSERT_TRUE(Eventually([&] { return Logged("could not persist refreshed token", "debug") >= 2; }, kWait));
  EXPECT_EQ(platform.StoredRobot()["refreshToken"], refresh);  // the disk still holds the rotated-away token
  EXPECT_TRUE(robot_auth.IsAuthOk());  // the token in use is fine
  EXPECT_EQ(RefreshRequests(), 1u);    // writing again asks the platform for nothing
  // Once at error level, with what is at stake.
  const auto errors = platform.captured.With("could not persist refreshed token");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(Logged("could not persist refreshed token", "error"), 1u);
  EXPECT_THAT(errors[0].value("risk", ""), HasSubstr("locks the robot out"));

  std::filesystem::remove_all(blocker);
  ASSERT_TRUE(Eventually([&] { return platform.StoredRobot()["refreshToken"] == (*id)->RefreshToken(); }, kWait));
  EXPECT_EQ(platform.StoredRobot()["token"], (*id)->Token());
  EXPECT_TRUE(Eventually([&] { return Logged("persisted refreshed token after failed attempts", "info") == 1; }, kWait));
  // Written once, it is not written again.
  const std::size_t debug_lines = Logged("could not persist refreshed token", "debug");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Logged("could not persist refreshed token", "debug"), debug_lines);
  EXPECT_EQ(RefreshRequests(), 1u);
}

TEST_F(RobotAuthTest, AWriteThatAReloadOfTheFileUndidIsWrittenAgain) {
  Robot(30s);  // due within the minute's lead: refreshed at once
  auto config = dependency::Get<types::Config>(platform.ctx);
  ASSERT_TRUE(config->Persist());
  auto reloading = std::make_shared<ReloadedBeforeTheFirstWrite>(config, platform.dir.file("agent.json"), refresh);
  const Context ctx = dependency::Inherit(platform.ctx);
  dependency::Register<types::Config>(*dependency::FromContext(ctx), reloading, dependency::ComponentScope);
  timing.retry_min = 20ms;
  timing.retry_max = 100ms;
  RobotAuth robot_auth(ctx, timing);
  auto id = robot_auth.GetID();
  ASSERT_TRUE(id);
  // The refresh's write held the tokens that the platform has rotated away.
  ASSERT_TRUE(Eventually([&] { return reloading->Reverted(); }, kWait));
  ASSERT_NE((*id)->RefreshToken(), refresh);
  // Taken for a failed write, it is written again.
  ASSERT_TRUE(Eventually([&] { return platform.StoredRobot()["refreshToken"] == (*id)->RefreshToken(); }, kWait))
      << ReadFile(platform.dir.file("agent.json"));
  EXPECT_EQ(platform.StoredRobot()["token"], (*id)->Token());
  EXPECT_EQ(Logged("could not persist refreshed token", "error"), 1u);
  EXPECT_TRUE(Eventually([&] { return Logged("persisted refreshed token after failed attempts", "info") == 1; }, kWait));
  EXPECT_EQ(RefreshRequests(), 1u);
  EXPECT_TRUE(robot_auth.IsAuthOk());
}

TEST_F(RobotAuthTest, IdentitiesThatCannotBeLoaded) {
  struct Case {
    const char* name;
    Json robot;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing stored", Json(), "could not retrieve token - probably first run"},
      {"empty token", {{"callsign", "c"}, {"token", ""}}, "could not retrieve token - probably first run"},
      {"text that is not the JSON form", R"({"callsign": 5})", "robot info in env var could not be unmarshalled: "},
      {"text with an empty token", R"({"callsign": "c"})", "could not retrieve token - probably first run"},
      // The token library's own lead-in is not said twice.
      {"not a token", {{"token", "abc"}},
       "failed to parse token: parsing token failed: token contains an invalid number of segments"},
      {"not RSA", {{"token", Token("HS256", {{"exp", 1}})}}, "failed to parse token: unexpected token signing method: HS256"},
      {"claims not an object", {{"token", Token("RS256", Json::array())}}, "failed to parse token: claims not parsed correctly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dependency::Get<types::Config>(platform.ctx)->Set("robot", c.robot));
    RobotAuth robot_auth(platform.ctx);
    auto id = robot_auth.GetID();
    ASSERT_FALSE(id);
    EXPECT_THAT(id.error().what(), StartsWith(c.error));
    EXPECT_EQ(Count(id.error().what(), "failed to parse token"), c.error.starts_with("failed to parse token") ? 1u : 0u);
    EXPECT_EQ(robot_auth.GetTokenExpiry(), kNoTokenExpiry);
  }
  // A later call loads what is there by then.
  RobotAuth robot_auth(platform.ctx);
  EXPECT_FALSE(robot_auth.GetID());
  Robot(3600s);
  ASSERT_TRUE(robot_auth.GetID());
  // The environment's JSON text form loads as well.
  ASSERT_TRUE(dependency::Get<types::Config>(platform.ctx)
                  ->Set("robot", R"({"callsign":"env","projectId":"p","token":")" + token + R"("})"));
  RobotAuth from_text(platform.ctx);
  auto id = from_text.GetID();
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)->Callsign(), "env");
}

TEST_F(RobotAuthTest, ForcedRefreshes) {
  Robot(3600s);
  timing.force_wait = 300ms;
  timing.retry_min = timing.retry_max = 1h;
  auto robot_auth = std::make_shared<RobotAuth>(platform.ctx, timing);

  // No loop yet: the wait runs out, and the request stays for the loop.
  auto early = robot_auth->ForceTokenRefresh();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().what(), "timed out waiting for token update");
  ASSERT_TRUE(robot_auth->GetID());
  // Once the loop has scheduled the next refresh, the first one is done.
  auto scheduled = [&] { return platform.captured.With("will refresh the token after expiry period").size(); };
  ASSERT_TRUE(Eventually([&] { return scheduled() == 2; }, kWait));
  EXPECT_EQ(platform.api->Refreshes(), 1u);

  // Three reports at once make one refresh.
  robot_auth->ReportExpiredToken();
  robot_auth->ReportInvalidToken();
  robot_auth->ForceTokenExpire();
  ASSERT_TRUE(Eventually([&] { return scheduled() == 3; }, kWait));
  EXPECT_EQ(platform.api->Refreshes(), 2u);
  // A report that lands while the loop is already awake can wake it once more;
  // that tick finds the refresh done and makes none of its own (counted above).
  EXPECT_GE(platform.captured.With("refresh tick for token refresh loop").size(), 2u);

  // A forced refresh hands over the outcome of the latest attempt nobody
  // took, or waits for the one it asked for.
  ASSERT_TRUE(robot_auth->ForceTokenRefresh());
  platform.api->QueueRefreshAnswer(Answer(503, "busy"));
  std::optional<Error> refused;
  for (int i = 0; i < 4 && !refused; ++i) {
    if (auto st = robot_auth->ForceTokenRefresh(); !st && st.error().what() != "timed out waiting for token update") {
      refused = st.error();
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->what(), "failed to fetch new auth token");
  EXPECT_FALSE(robot_auth->IsAuthOk());
}

TEST_F(RobotAuthTest, FailuresBackOffAreLoggedOnceAndRecover) {
  Robot(30s);  // due at once
  timing.retry_min = 10ms;
  timing.retry_max = 40ms;
  for (int i = 0; i < 4; ++i) {
    platform.api->QueueRefreshAnswer(Answer(500, "down"));
  }
  auto robot_auth = std::make_shared<RobotAuth>(platform.ctx, timing);
  ASSERT_TRUE(robot_auth->GetID());
  // The fifth attempt succeeds.
  ASSERT_TRUE(Eventually([&] { return Logged("refreshed auth token after failed attempts", "info") == 1; }, kWait));
  EXPECT_EQ(platform.api->Refreshes(), 1u);
  EXPECT_EQ(RefreshRequests(), 5u);
  for (const char* message : {"failed to fetch new auth token", "could not refresh token",
                              "error refreshing and storing token"}) {
    EXPECT_EQ(Logged(message, "error"), 1u) << message;
    EXPECT_EQ(Logged(message, "debug"), 3u) << message;
  }
  EXPECT_TRUE(robot_auth->IsAuthOk());
  EXPECT_NE((*robot_auth->GetID())->Token(), token);
}

TEST_F(RobotAuthTest, NoPlatformListening) {
  PlatformFixture nowhere({{"robotsaddress", "http://127.0.0.1:1"}});
  platform.api->SetTokenLifetime(30s);
  auto [t, r] = platform.api->IssueRobotToken("spot", "proj");
  StoreRobot(nowhere.ctx, t, r);
  timing.retry_min = 10ms;
  timing.retry_max = 40ms;
  auto robot_auth = std::make_shared<RobotAuth>(nowhere.ctx, timing);
  ASSERT_TRUE(robot_auth->GetID());
  auto attempts = [&] { return nowhere.captured.With("refreshing auth token...").size(); };
  ASSERT_TRUE(Eventually([&] { return attempts() >= 6; }, kWait));
  EXPECT_EQ(nowhere.captured.With("http operation error refreshing auth token").at(0)["level"], "error");
  std::size_t errors = 0;
  for (const auto& e : nowhere.captured.With("http operation error refreshing auth token")) {
    errors += e["level"] == "error" ? 1 : 0;
  }
  EXPECT_EQ(errors, 1u);
  EXPECT_FALSE(robot_auth->IsAuthOk());
  EXPECT_EQ((*robot_auth->GetID())->Token(), t);
}

TEST_F(RobotAuthTest, ANewTokenThatIsAlreadyDueIsNotRefreshedOverAndOver) {
  // Tokens that live shorter than the minute's lead (or a platform clock far
  // ahead of the agent's) are due as soon as they arrive: the next refresh
  // waits with the retry back-off instead of following at once.
  Robot(30s);
  platform.api->SetTokenLifetime(30s);
  timing.retry_min = 100ms;
  timing.retry_max = 400ms;
  auto robot_auth = std::make_shared<RobotAuth>(platform.ctx, timing);
  ASSERT_TRUE(robot_auth->GetID());
  ASSERT_TRUE(Eventually([&] { return platform.api->Refreshes() >= 2; }, kWait));
  const std::size_t before = platform.api->Refreshes();
  std::this_thread::sleep_for(1s);
  // 400 ms apart at most once the back-off has grown: a handful, not hundreds.
  EXPECT_LE(platform.api->Refreshes() - before, 6u);
  EXPECT_TRUE(robot_auth->IsAuthOk());
  EXPECT_NE((*robot_auth->GetID())->Token(), token);
}

TEST_F(RobotAuthTest, AnInvalidRefreshTokenWaitsLonger) {
  Robot(30s);
  timing.retry_min = timing.retry_max = 10ms;
  timing.invalid_min = timing.invalid_max = 400ms;
  platform.api->QueueRefreshAnswer(Answer(401, R"({"code": "refresh_token_invalid"})"));
  auto robot_auth = std::make_shared<RobotAuth>(platform.ctx, timing);
  ASSERT_TRUE(robot_auth->GetID());
  ASSERT_TRUE(Eventually([&] { return RefreshRequests() == 1; }, kWait));
  const auto first = std::chrono::steady_clock::now();
  robot_auth->ForceTokenExpire();  // ignored while backing off
  ASSERT_TRUE(Eventually([&] { return platform.api->Refreshes() == 1; }, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 350ms);
  EXPECT_EQ(RefreshRequests(), 2u);
}

TEST_F(RobotAuthTest, ARetryAfterCountsNoAttemptSoTheNextTickRetries) {
  Robot(30s);
  timing.tick = 100ms;
  platform.api->QueueRefreshAnswer(Answer(503, "busy", "120"));
  auto robot_auth = std::make_shared<RobotAuth>(platform.ctx, timing);
  ASSERT_TRUE(robot_auth->GetID());
  ASSERT_TRUE(Eventually([&] { return platform.api->Refreshes() == 1; }, kWait));  // long before 120 s
  EXPECT_EQ(RefreshRequests(), 2u);
}

TEST_F(RobotAuthTest, TicksFollowCorrectionsOfTheAgentClock) {
  Robot(600s);
  std::atomic<std::int64_t> offset{0};
  timing.tick = 50ms;
  timing.now = [&] { return time::Now() + std::chrono::seconds(offset.load()); };
  auto robot_auth = std::make_shared<RobotAuth>(platform.ctx, timing);
  ASSERT_TRUE(robot_auth->GetID());
  ASSERT_TRUE(Eventually([&] { return !platform.captured.With("recalc token expiry").empty(); }));
  EXPECT_EQ(platform.api->Refreshes(), 0u);
  offset = 545;  // the clock moves 9 min 5 s forward: the refresh point has passed
  ASSERT_TRUE(Eventually([&] { return platform.api->Refreshes() == 1; }, kWait));
}

TEST_F(RobotAuthTest, WaitingForHealthyAuthentication) {
  Robot(-3600s);
  platform.api->QueueRefreshAnswer(Answer(500, "down"));  // the load's attempt
  platform.api->QueueRefreshAnswer(Answer(500, "down"));  // the loop's first
  timing.retry_min = timing.retry_max = 300ms;
  auto robot_auth = std::make_shared<RobotAuth>(platform.ctx, timing);
  ASSERT_TRUE(robot_auth->GetID());
  ASSERT_FALSE(robot_auth->IsAuthOk());

  auto [short_wait, cancel] = WithTimeout(Context(), 20ms);
  EXPECT_FALSE(robot_auth->WaitForAuth(short_wait));
  cancel();
  // The retry succeeds and wakes the waiter.
  EXPECT_TRUE(robot_auth->WaitForAuth(WithTimeout(Context(), kWait).first));
  EXPECT_TRUE(robot_auth->IsAuthOk());
}

TEST(RetryAfterTest, SecondsOrAnHTTPDateInTheFuture) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  };
  for (const Case& c : {Case{"", 0s}, Case{"120", 120s}, Case{"0", 0s}, Case{"-5", 0s}, Case{"1.5", 0s},
                        Case{"Sun, 06 Nov 1994 08:50:37 GMT", 60s}, Case{"Sunday, 06-Nov-94 08:49:47 GMT", 10s},
                        Case{"Sun Nov  6 08:49:57 1994", 20s}, Case{"Sun, 06 Nov 1994 08:40:00 GMT", 0s},
                        Case{"soon", 0s}}) {
    EXPECT_EQ(internal::ParseRetryAfter(c.value, now), c.want) << c.value;
  }
  EXPECT_GT(internal::ParseRetryAfter("99999999999999999999", now), std::chrono::hours(24 * 365));
}

TEST(TokenExpiryTest, TheExpClaimOrTheEpoch) {
  EXPECT_EQ(internal::TokenExpiry(Token("RS512", {{"exp", 1700000000}})), TimePoint(1700000000s));
  EXPECT_EQ(internal::TokenExpiry(Token("RS384", Json::object())), TimePoint());
  EXPECT_FALSE(internal::TokenExpiry(Token("ES256", {{"exp", 1}})));
  EXPECT_FALSE(internal::TokenExpiry(Token("RS256", {{"exp", "later"}})));
}

}  // namespace
}  // namespace tarvo::auth
