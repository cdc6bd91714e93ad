// The router's REST client against the router double over HTTPS: the
// address, the login's body and token, the reads and their failures, the
// renewal of a refused token and the authentication task's back-off, with
// the waits on a manual clock.
#include "internal/teltonika/rest/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/teltonika/mobile.h"
#include "testing/rest_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "testing/teltonika/router_double.h"

namespace tarvo::teltonika {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LoginMode;
using testing::RouterAnswer;
using testing::RouterDouble;

// Stands in for the configured router login. The client asks its provider again at every login, so
// fixed values let each test compare what reached the router with known texts.
class FixedLogin final : public credentialsProvider {
 public:
  FixedLogin(std::string id, std::string key) : id_(std::move(id)), key_(std::move(key)) {}
  std::string ID() const override { return id_; }
  std::string Key() const override { return key_; }

 private:
  std::string id_;
  std::string key_;
};

TEST(TeltonikaAddress, IsNormalisedToOneHttpsBase) {
  const struct {
    const char* address;
    const char* base;
  } cases[] = {
      {" https://10.0.0.1/ ", "https://10.0.0.1"},
      {"http://10.0.0.1", "https://10.0.0.1"},
      {"10.0.0.1:8443/api-prefix//", "https://10.0.0.1:8443/api-prefix/"},
      {"https://http://router", "https://router"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normaliseAddress(c.address), c.base) << c.address;
  }
}

// Puts the three readers side by side on the same input, because they differ on purpose. " -71 "
// gives 0 from numish, which does not trim, but -71 from the two optional readers, which do. "N/A"
// is 0 for numish and absent for the others, so only the optional ones can tell "no value" from a
// real zero.
TEST(TeltonikaNumbers, LenientReadersTakeTheRoutersForms) {
  const struct {
    const char* value;
    std::optional<double> numish;  // nothing: the record fails
    std::optional<double> number;
    // Only a whole number written as such counts: 1e3 is absent here although it equals 1000.
    // 9223372036854775808 is 2^63, one more than the largest signed 64-bit value, so it is absent
    // too, while a double holds it exactly.
    std::optional<std::int64_t> integer;
  } cases[] = {
      {"null", 0.0, std::nullopt, std::nullopt},
      {"\"\"", 0.0, std::nullopt, std::nullopt},
      {"\"N/A\"", 0.0, std::nullopt, std::nullopt},
      {"\"n/a\"", 0.0, std::nullopt, std::nullopt},
      {"\"garbage\"", 0.0, std::nullopt, std::nullopt},
      {"\"1234\"", 1234.0, 1234.0, 1234},
      {"\" -71 \"", 0.0, -71.0, -71},
      {"7.9", 7.9, 7.9, std::nullopt},
      {"\"7.9\"", 7.9, 7.9, std::nullopt},
      {"1e3", 1000.0, 1000.0, std::nullopt},
      {"-42", -42.0, -42.0, -42},
      {"\"NaN\"", std::nullopt, std::nullopt, std::nullopt},
      {"\"inf\"", std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt},
      {"9223372036854775808", 9223372036854775808.0, 9223372036854775808.0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The table holds JSON source, so "\"1234\"" becomes a JSON string and -42 a JSON number, the
    // two forms in which a reader can meet a value.
    const json v = json::parse(c.value);
    auto n = numish(v);
    if (c.numish) {
      ASSERT_TRUE(n.has_value()) << c.value;
      EXPECT_DOUBLE_EQ(*n, *c.numish) << c.value;
    } else if (v.is_boolean()) {
      EXPECT_FALSE(n.has_value()) << c.value;
    }
    EXPECT_EQ(optionalNumber(v), c.number) << c.value;
    EXPECT_EQ(optionalInt64(v), c.integer) << c.value;
  }
}

TEST(TeltonikaRecords, DecodeLenientlyAndRefuseWrongTypes) {
  std::vector<mobileModem> modems;
  // One record mixes the accepted forms: rxbytes as text gives 1234, the integer rsrp gives
  // -101.0, and both "N/A" for rssi and the fraction 12.5 for txbytes leave their optionals empty
  // without failing the record.
  ASSERT_TRUE(decodeModems(json::parse(R"([{"id":"2-1","primary":true,"rssi":"N/A","rxbytes":"1234",
      "rsrp":-101,"operator":"Op","txbytes":12.5}])"),
                           modems));
  ASSERT_EQ(modems.size(), 1u);
  EXPECT_EQ(modems[0].id, "2-1");
  EXPECT_TRUE(modems[0].primary);
  EXPECT_FALSE(modems[0].rssi.has_value());
  EXPECT_EQ(modems[0].rxbytes, 1234);
  EXPECT_EQ(modems[0].rsrp, -101.0);
  EXPECT_FALSE(modems[0].txbytes.has_value());

  gpsData gps;
  // The same "N/A" that leaves a modem's rssi absent gives 0 for satellites, as gpsData holds
  // plain doubles and has no way to say "absent".
  ASSERT_TRUE(decodeGPS(json::parse(R"({"latitude":"54.5","longitude":25.3,"satellites":"N/A","fix_status":"1"})"), gps));
  EXPECT_EQ(gps.latitude, 54.5);
  EXPECT_EQ(gps.satellites, 0);
  EXPECT_EQ(gps.fix_status, 1);
  // A boolean is neither a number nor a text, so here the whole record is refused instead of
  // reading as 0.
  auto refused = decodeGPS(json::parse(R"({"latitude":true})"), gps);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrJSONType)) << refused.error().what();

  std::vector<ifaceStatus> ifaces;
  // The leniency does not reach every number: metric is a plain integer field, so the text "1"
  // fails the decoding where a modem's rxbytes would accept it.
  auto wrong = decodeInterfaces(json::parse(R"([{"interface":"wan","metric":"1"}])"), ifaces);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(ErrJSONType));
  // The JSON key is spelt with a hyphen, "ipv4-address", unlike the member ipv4_address. Decoding
  // under the member's spelling would leave the list empty, since absent members are no error.
  ASSERT_TRUE(decodeInterfaces(json::parse(R"([{"interface":"wan","ipv4-address":[{"address":"1.2.3.4","mask":24}]}])"),
                               ifaces));
  ASSERT_EQ(ifaces.size(), 1u);
  ASSERT_EQ(ifaces[0].ipv4_address.size(), 1u);
  EXPECT_EQ(ifaces[0].ipv4_address[0].address, "1.2.3.4");
}

// Gives each test its own router double, a client that trusts the double's CA, and a log kept in
// memory. Members are destroyed in reverse order, so the client goes before the router it talks
// to; keep client_ declared last.
class TeltonikaClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RouterDouble::Start();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null router_
    // or client_.
    ASSERT_TRUE(started.has_value()) << started.error().what();
    router_ = std::move(*started);
    client_ = MakeClient(router_->caPEM());
  }

  // The blanks and the slash around the address make every test pass through normaliseAddress, and
  // the quote in the password makes the login body need JSON escaping. The root is a parameter so
  // that a test can build a client that distrusts the router.
  std::unique_ptr<restClient> MakeClient(std::string root) {
    return std::make_unique<restClient>(" https://" + router_->address() + "/ ",
                                        std::make_shared<FixedLogin>("admin", "pa\"ss"),
                                        logging::Nop().with_output(out_).with_level(logging::Severity::kDebug),
                                        restTrust{.rootCAsPEM = std::move(root)});
  }
  std::size_t Logged(std::string_view msg) const { return testing::LogEntriesWith(*out_, msg).size(); }

  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<RouterDouble> router_;
  std::unique_ptr<restClient> client_;
};

TEST_F(TeltonikaClient, LoginSendsTheBodyInOrderAndStoresTheToken) {
  ASSERT_TRUE(client_->login(Context::Background()));
  const auto logins = router_->Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_TRUE(logins[0].wellFormed) << "\"password\" then \"username\", JSON content type, no Authorization";
  EXPECT_EQ(logins[0].username, "admin");
  EXPECT_EQ(logins[0].password, "pa\"ss");
  // The double numbers its tokens, so the text tells which login the stored token came from.
  EXPECT_EQ(client_->getToken(), "token-1");

  // "success" false at login still gives a usable token.
  router_->SetLoginMode(LoginMode::kSuccessFalse);
  ASSERT_TRUE(client_->login(Context::Background()));
  EXPECT_EQ(client_->getToken(), "token-2");

  router_->SetLoginMode(LoginMode::kNoToken);
  auto empty = client_->login(Context::Background());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "teltonika: login response had empty token");
  // A login that yields no token must leave the earlier one in place: the token is replaced only
  // on success.
  EXPECT_EQ(client_->getToken(), "token-2");

  router_->SetLoginMode(LoginMode::kRefuse);
  auto refused = client_->login(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errLoginFailed));
  EXPECT_EQ(Logged("teltonika: login request returned non-200 status"), 1u);
}

TEST_F(TeltonikaClient, AnotherRootFailsBeforeAnyPasswordIsSent) {
  // A freshly made certificate that did not sign the router's serves as the only root, so the TLS
  // handshake fails before any HTTP request is written. The router's empty login list shows that
  // the body never arrived.
  auto stranger = MakeClient(testing::MakeTestCert().cert_pem);
  auto failed = stranger->login(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().what().starts_with("login: request failed: ")) << failed.error().what();
  EXPECT_TRUE(router_->Logins().empty());
}

// A router that redirects the login and the reads (to plain HTTP on its own
// host, or to itself): the client follows none of them, so neither the
// password nor the token goes anywhere but to the router's API over TLS.
TEST_F(TeltonikaClient, RedirectsAreAnswersThatTakeNoCredentialsElsewhere) {
  auto clear = testing::RestDouble::Start();
  ASSERT_TRUE(clear.has_value()) << clear.error().what();
  const std::string inClear = (*clear)->base_url();
  const std::string login = "https://" + router_->address() + "/api/login";
  const std::string path = "/api/modems/status";

  // 307 tells a client to repeat the same method and body at the new place, so following it would
  // resend the password. The first target would show up at the plain HTTP double, the second as
  // extra logins at the router, which is why the count must be exactly two.
  for (const std::string& target : {inClear + "/api/login", login}) {
    router_->RedirectLogin(target, 307);
    auto redirected = client_->login(Context::Background());
    ASSERT_FALSE(redirected) << target;
    EXPECT_TRUE(redirected.error().is(errLoginFailed)) << redirected.error().what();
  }
  EXPECT_EQ(router_->Logins().size(), 2u) << "each login reached the router once";
  router_->RedirectLogin("");
  // The reads below then carry a real token, so a followed redirect would have something to give
  // away.
  ASSERT_TRUE(client_->login(Context::Background()));

  // Each redirect counts as an ordinary answer that is neither 200 nor 401, so it ends the read at
  // once with errUnexpectedStatus and no retry.
  for (int status : {301, 302, 307, 308}) {
    router_->Script(path, {{.status = status, .body = "", .hold = false, .location = inClear + path}});
    auto modems = client_->fetchMobileModems(Context::Background());
    ASSERT_FALSE(modems) << status;
    EXPECT_TRUE(modems.error().is(errUnexpectedStatus)) << status << ": " << modems.error().what();
  }
  EXPECT_EQ((*clear)->Requests().size(), 0u) << "the password or the token went out in clear";
  (*clear)->Stop();
}

TEST_F(TeltonikaClient, ReadsFailWithTheirOwnErrors) {
  ASSERT_TRUE(client_->login(Context::Background()));
  const std::string path = "/api/modems/status";
  // The text alone fills the byte cap and the envelope around it goes past it. Reading stops at
  // the cap, the string has no end, and the failure is therefore a syntax error.
  const std::string big = RouterDouble::Envelope(true, "\"" + std::string(kMaxAnswerBytes, 'x') + "\"");
  // Under the byte cap, but more values than an answer may hold.
  const std::string many = RouterDouble::Envelope(true, canonical_json::LenientDump(json(json::array_t(kAnswerLimits.maxValues, 0))));
  // The array in "many" takes about 200 KB, two bytes per zero, so the byte cap lets it through.
  // Its 100000 elements reach the value limit by themselves, and the envelope's own values go
  // beyond it.
  const struct {
    RouterAnswer answer;
    // Points at the declared kind itself, since callers tell these errors apart by identity.
    const ErrorKind* kind;
    const char* prefix;
    const char* mobileCode;
  } cases[] = {
      {{.status = 500, .body = "oops"}, &errUnexpectedStatus, "teltonika: unexpected http status", "transport_error"},
      {{.status = 200, .body = RouterDouble::Envelope(false, "[]")}, &errRequestNotSuccessful,
       "teltonika: request reported failure", "invalid_response"},
      {{.status = 200, .body = "not json"}, &ErrJSONSyntax, "decode envelope: ", "invalid_response"},
      {{.status = 200, .body = big}, &ErrJSONSyntax, "decode envelope: ", "invalid_response"},
      {{.status = 200, .body = many}, &ErrJSONSyntax, "decode envelope: JSON holds more than 100000 values",
       "invalid_response"},
      {{.status = 200, .body = RouterDouble::Envelope(true, "{}")}, &ErrJSONType, "decode response data: ",
       "invalid_response"},
  };
  for (const auto& c : cases) {
    // One scripted answer per case is enough: only a 401 is tried again, so each of these reads
    // sends a single GET.
    router_->Script(path, {c.answer});
    auto modems = client_->fetchMobileModems(Context::Background());
    ASSERT_FALSE(modems) << c.prefix;
    EXPECT_TRUE(modems.error().is(*c.kind)) << modems.error().what();
    EXPECT_TRUE(modems.error().what().starts_with(c.prefix)) << modems.error().what();
    EXPECT_EQ(mobileErrorCode(modems.error()), c.mobileCode) << modems.error().what();
  }
  // Exactly one entry of each kind over all the cases: the decoding failures must not be logged as
  // a bad status or a refused envelope.
  EXPECT_EQ(Logged("teltonika: GET returned unexpected http status"), 1u);
  EXPECT_EQ(Logged("teltonika: GET response envelope reported failure"), 1u);
  const auto warned = testing::LogEntriesWith(*out_, "teltonika: GET returned unexpected http status");
  EXPECT_EQ(warned[0].value("path", ""), path);
  EXPECT_EQ(warned[0].value("status", 0), 500);

  // The same client, with no new login, reads normally after the six failures.
  router_->SetData(path, R"([{"id":"1-1","primary":true}])");
  auto modems = client_->fetchMobileModems(Context::Background());
  ASSERT_TRUE(modems) << modems.error().what();
  ASSERT_EQ(modems->size(), 1u);
  EXPECT_EQ((*modems)[0].id, "1-1");
}

TEST_F(TeltonikaClient, RenewalAfterRefusalsCausesOneLoginForEveryReader) {
  core::ScopedManualClock clock;
  const auto start = clock.steady_now();
  router_->SetData("/api/gps/position/status", R"({"latitude":1,"longitude":2,"satellites":3,"fix_status":1})");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Readers before any login: their requests carry an empty token, are
  // refused, and ask for one login between them.
  constexpr int kReaders = 4;
  std::vector<std::jthread> readers;
  std::atomic<int> ok = 0;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, c = ctx] { ok += client_->fetchGPS(c).has_value() ? 1 : 0; });
  }
  // A wait armed for 1.5 s after the start shows that a reader has been refused. The manual clock
  // stands still, so no second attempt can begin before the Advance below.
  ASSERT_TRUE(clock.WaitForArmed(start + kUnauthorizedWait));
  ASSERT_TRUE(router_->WaitForRequests("/api/gps/position/status", kReaders));
  for (const auto& r : router_->Requests("/api/gps/position/status")) {
    // "Bearer " and no token; the server drops the trailing blank as HTTP
    // lets it.
    EXPECT_EQ(r.Header("authorization"), "Bearer");
  }
  // Started only after the refusals, so a request is already pending when the task makes its first
  // login.
  ASSERT_TRUE(client_->startAuthWorker(ctx));
  // The task's first login, then the one the readers asked for.
  ASSERT_TRUE(router_->WaitForLogins(2));
  // The router records a login before the client has its answer, so the login count alone does not
  // prove that the token is stored. Advancing earlier could send the second attempts without it.
  ASSERT_TRUE(testing::Eventually([&] { return !client_->getToken().empty(); }));
  clock.Advance(kUnauthorizedWait);
  for (auto& r : readers) {
    r.join();
  }
  EXPECT_EQ(ok.load(), kReaders);
  // One pending request absorbs the offers made while it waits; a reader
  // that offers after the task took it may cause one more.
  EXPECT_LT(router_->Logins().size() - 1, static_cast<std::size_t>(kReaders));
  // No login asked for: the task holds no thread while the client lives on.
  EXPECT_TRUE(testing::Eventually(
      [] { return testing::ThreadsNamed([](std::string_view n) { return n.starts_with("teltonika-auth"); }) == 0; }));
  cancel();
  client_->waitAuthWorker();
}

// No authentication task is started, so the request for a login goes unanswered, the token stays
// empty and every GET is refused.
TEST_F(TeltonikaClient, ThreeRefusalsExhaustTheRetriesAfterThreeWaits) {
  core::ScopedManualClock clock;
  const auto start = clock.steady_now();
  std::optional<Status> result;
  std::jthread reader([&] { result = client_->getInto(Context::Background(), "/api/modems/status", nullptr); });
  for (int i = 1; i <= kReadAttempts; ++i) {
    // The deadlines fall at 1.5 s, 3 s and 4.5 s. The third wait follows the last attempt, so the
    // error comes only after 4.5 s although no fourth GET is sent.
    ASSERT_TRUE(clock.WaitForArmed(start + i * kUnauthorizedWait)) << "wait " << i;
    ASSERT_EQ(router_->Requests("/api/modems/status").size(), static_cast<std::size_t>(i));
    clock.Advance(kUnauthorizedWait);
  }
  reader.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(errAuthRetriesExhausted));
  EXPECT_EQ(mobileErrorCode(result->error()), "auth_failed");
  EXPECT_EQ(router_->Requests("/api/modems/status").size(), 3u);
}

TEST_F(TeltonikaClient, AHeldAnswerRunsOutAtTheRequestLimit) {
  core::ScopedManualClock clock;
  const auto start = clock.steady_now();
  ASSERT_TRUE(client_->login(Context::Background()));
  // A held answer is kept back until Release, so only the client's own deadline can end the read.
  router_->Script("/api/modems/status", {{.status = 200, .body = "[]", .hold = true}});
  std::optional<Result<std::vector<mobileModem>>> result;
  std::jthread reader([&] { result = client_->fetchMobileModems(Context::Background()); });
  ASSERT_TRUE(router_->WaitForRequests("/api/modems/status", 1));
  // The login took no time on the manual clock, so the read's deadline lies exactly 5 s after
  // start.
  ASSERT_TRUE(clock.WaitForArmed(start + kRequestTimeout));
  clock.Advance(kRequestTimeout);
  reader.join();
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(core::ErrDeadlineExceeded)) << result->error().what();
  EXPECT_TRUE(result->error().what().starts_with("doGet: request: ")) << result->error().what();
  EXPECT_EQ(mobileErrorCode(result->error()), "request_timeout");
  router_->Release();
}

TEST_F(TeltonikaClient, ReauthenticationBacksOffTwoSecondsAfterAFailureAndAgainAfterASuccess) {
  core::ScopedManualClock clock;
  router_->SetLoginMode(LoginMode::kRefuse);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(client_->startAuthWorker(ctx));
  // The task's first login fails under its own message, apart from the "re-auth failed" entries
  // counted below.
  ASSERT_TRUE(testing::Eventually([&] { return Logged("teltonika: initial login failed (will retry on demand)") == 1; }));

  // A refused read asks for a login, which fails: 2 s exactly.
  const auto before = clock.steady_now();
  std::jthread reader([&, c = ctx] { (void)client_->getInto(c, "/api/modems/status", nullptr); });
  // This comes without any Advance, so the failed first login imposed no back-off on the reader's
  // request.
  ASSERT_TRUE(testing::Eventually([&] { return Logged("teltonika: re-auth failed") == 1; }));
  auto failed = testing::LogEntriesWith(*out_, "teltonika: re-auth failed");
  EXPECT_EQ(failed[0].value("backoff", 0), 2000);
  ASSERT_TRUE(clock.WaitForArmed(before + 2s));
  // Let the login succeed: the reader's next refusal brings it.
  router_->SetLoginMode(LoginMode::kToken);
  ASSERT_TRUE(clock.WaitForArmed(before + kUnauthorizedWait));
  clock.Advance(kUnauthorizedWait);  // the reader's second attempt
  // At 1.5 s the second attempt is refused, leaves a new request pending and waits until 3 s.
  // Seeing that wait armed ensures the request is there before the back-off ends at 2 s.
  ASSERT_TRUE(clock.WaitForArmed(before + 2 * kUnauthorizedWait));
  clock.Advance(2s - kUnauthorizedWait);  // the back-off ends; the pending request logs in
  ASSERT_TRUE(testing::Eventually([&] { return !client_->getToken().empty(); }));
  // Moves the clock from 2 s to 3 s, where the reader makes its third and last attempt; the token
  // had to be stored by then.
  clock.Advance(2 * kUnauthorizedWait - 2s);
  reader.join();

  // After that success, a failure waits the first step again.
  router_->ExpireTokens();
  router_->SetLoginMode(LoginMode::kRefuse);
  const std::size_t logins = router_->Logins().size();
  std::jthread again([&, c = ctx] { (void)client_->getInto(c, "/api/modems/status", nullptr); });
  ASSERT_TRUE(router_->WaitForLogins(logins + 1));
  ASSERT_TRUE(testing::Eventually([&] { return Logged("teltonika: re-auth failed") == 2; }));
  failed = testing::LogEntriesWith(*out_, "teltonika: re-auth failed");
  // The first step again: a back-off that went on growing across the success would show a larger
  // value here.
  EXPECT_EQ(failed[1].value("backoff", 0), 2000);
  // Must come before the join: nothing advances the clock any more, so only the cancelled context
  // can end the reader's wait and the task's back-off.
  cancel();
  again.join();
  client_->waitAuthWorker();
}

}  // namespace
}  // namespace tarvo::teltonika
