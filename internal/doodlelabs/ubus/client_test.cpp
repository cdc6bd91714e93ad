// The ubus client against the radio double over HTTPS: the envelope and its
// basic authentication, the login and its failures, the result rules of an
// operation, the bounds on an answer and on a request's time, and the retry
// of a refused session with the login worker, on a manual clock.
#include "internal/doodlelabs/ubus/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "testing/doodlelabs/radio_double.h"
#include "testing/rest_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/refused_threads.h"
#include "testing/support/temp_dir.h"

namespace tarvo::doodlelabs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RadioDouble;
using testing::UbusAnswer;
using testing::UbusReply;

// Gives the same login for each request, so a test can compare what the radio double received with
// known values.
class FixedLogin final : public credentialsProvider {
 public:
  FixedLogin(std::string id, std::string key) : id_(std::move(id)), key_(std::move(key)) {}
  std::string ID() const override { return id_; }
  std::string Key() const override { return key_; }

 private:
  std::string id_;
  std::string key_;
};

// Walks parseResult through its refusals and its successes, with the exact error texts, which put
// the context before the cause.
TEST(UbusResult, SplitsTheStatusFromTheData) {
  const struct {
    const char* result;  // nullptr: no "result" at all
    const char* error;   // the failure's text; nullptr: success
    std::int64_t code;
    const char* data;  // nullptr: no data object
  } cases[] = {
      {nullptr, "nil result", 0, nullptr},
      {"null", "result array is empty", 0, nullptr},
      {"[]", "result array is empty", 0, nullptr},
      {"\"ok\"", "result is not an array: cannot read JSON string as an array", 0, nullptr},
      {"[\"0\"]", "failed to parse error code: cannot read JSON string \"0\" as an integer", 0, nullptr},
      {"[1.5]", "failed to parse error code: cannot read JSON number 1.5 as an integer", 0, nullptr},
      {"[0]", nullptr, 0, nullptr},
      {"[4]", nullptr, 4, nullptr},
      {"[0,{\"a\":1}]", nullptr, 0, "{\"a\":1}"},
      {"[0,{\"a\":1},\"more\"]", nullptr, 0, "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    // Left unset for a nullptr row, which stands for a missing "result" key; the row "null" sets
    // it to a JSON null instead, and the two expect different errors.
    std::optional<json> raw;
    if (c.result != nullptr) {
      raw = json::parse(c.result);
    }
    auto parsed = parseResult(raw);
    const char* label = c.result != nullptr ? c.result : "(absent)";
    if (c.error != nullptr) {
      ASSERT_FALSE(parsed) << label;
      EXPECT_EQ(parsed.error().what(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(parsed) << label << ": " << parsed.error().what();
    EXPECT_EQ(parsed->code, c.code) << label;
    EXPECT_EQ(parsed->data.has_value(), c.data != nullptr) << label;
    // The EXPECT above does not stop the test, so data is checked again before it is dereferenced.
    if (c.data != nullptr && parsed->data) {
      EXPECT_EQ(*parsed->data, json::parse(c.data)) << label;
    }
  }
}

TEST(UbusEnvelope, GoesOutWithItsKeysInOrder) {
  jsonRPCRequest request;
  request.id = 7;
  request.params = nlohmann::ordered_json::array({"tok", "file", "read", nlohmann::ordered_json{{"path", "/x"}}});
  EXPECT_EQ(marshalRequest(request),
            R"({"jsonrpc":"2.0","id":7,"method":"call","params":["tok","file","read",{"path":"/x"}]})");
  // A byte that is not UTF-8 goes out as U+FFFD, never as invalid JSON.
  request.params[0] = std::string("a\xff");
  // The bytes ef bf bd are U+FFFD in UTF-8: the single bad byte is replaced by one character and
  // the "a" before it survives.
  EXPECT_EQ(marshalRequest(request),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"call\",\"params\":[\"a\xef\xbf\xbd\",\"file\",\"read\",{\"path\":\"/x\"}]}");
}

// Sets up one HTTPS radio double and one client that trusts its CA, with the client's log kept in
// memory. Members are destroyed in reverse order, so the client goes before the radio and the log
// output it uses. A test that starts the login worker cancels its context and waits for the worker
// before it returns.
class UbusClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RadioDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    radio_ = std::move(*started);
    // The colon and the quote are deliberate test data: Basic authentication joins user and
    // password with a colon, and the JSON login body has to escape the quote.
    radio_->SetLogin("user", "pa:ss\"word");
    radio_->Handle("system", "board", [](const json&) {
      return UbusReply{.code = 0, .data = json{{"model", "RM-1700"}}};
    });
    client_ = MakeClient(radio_->caPEM(), "pa:ss\"word");
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and radio_ is then still null. The call to
    // front() in the message is evaluated only when the list is not empty.
    if (radio_ != nullptr) {
      EXPECT_TRUE(radio_->Violations().empty()) << radio_->Violations().front();
    }
  }

  // The root is a parameter so that a test can build a client that does not trust the radio. Debug
  // level is needed because the re-authentication message, which a test counts, is logged at that
  // level.
  std::unique_ptr<ubusClient> MakeClient(std::string root, std::string password) {
    return std::make_unique<ubusClient>(
        radio_->address(), std::make_shared<FixedLogin>("user", std::move(password)),
        radioPaths{.linkStatusPath = "/tmp/linkstate_current.json", .macAddressPath = "", .pancakePath = ""},
        logging::Nop().with_output(out_).with_level(logging::Severity::kDebug), ubusTrust{.rootCAsPEM = std::move(root)});
  }
  // A single attempt: a refused session comes straight back as errTokenExpired, with no login and
  // no wait.
  Result<std::optional<json>> Board(const Context& ctx) {
    return client_->call(ctx, client_->httpClient(), "system", "board", nlohmann::ordered_json::object(),
                         "read board information");
  }
  // The same operation under the retry rules; it blocks between attempts, so tests on the manual
  // clock run it in a thread of its own.
  Result<std::optional<json>> RetriedBoard(const Context& ctx) {
    return client_->withRetry<std::optional<json>>(ctx, [&] { return Board(ctx); });
  }
  std::size_t Logged(std::string_view msg) const { return testing::LogEntriesWith(*out_, msg).size(); }

  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<RadioDouble> radio_;
  std::unique_ptr<ubusClient> client_;
};

// Follows one token from the login answer into the next request and checks that ids count up from
// 1 across both.
TEST_F(UbusClient, LoginUsesTheNullSessionAndItsTokenCarriesTheNextCalls) {
  ASSERT_TRUE(client_->doLogin(Context::Background()));
  const std::string token = client_->getSessionToken();
  EXPECT_EQ(token.size(), 32u);
  auto board = Board(Context::Background());
  ASSERT_TRUE(board) << board.error().what();
  ASSERT_TRUE(board->has_value());
  EXPECT_EQ((**board)["model"], "RM-1700");

  const auto calls = radio_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, 1);
  EXPECT_EQ(calls[0].session, std::string(kNullSession));
  EXPECT_EQ(calls[0].object, "session");
  EXPECT_EQ(calls[0].method, "login");
  // Compared as parsed JSON, so the password must survive escaping on the way out and decoding at
  // the radio.
  EXPECT_EQ(calls[0].args, json({{"username", "user"}, {"password", "pa:ss\"word"}}));
  EXPECT_EQ(calls[1].id, 2);
  EXPECT_EQ(calls[1].session, token);
  // The basic login goes with both requests, the ubus login included, and is separate from the
  // ubus session.
  for (const auto& c : calls) {
    EXPECT_EQ(c.basicUser, "user");
    EXPECT_EQ(c.basicPassword, "pa:ss\"word");
  }
}

// Logs in first so that there is a token to lose, then checks after each failed login that it is
// still the one stored. The row with -32002 shows that a login does not treat that code as an
// expired session; it ends as "nil result".
TEST_F(UbusClient, LoginFailuresLeaveTheTokenAlone) {
  ASSERT_TRUE(client_->doLogin(Context::Background()));
  const std::string token = client_->getSessionToken();
  const struct {
    UbusAnswer answer;
    const char* error;  // the whole text, or its beginning when it ends in "..."
  } cases[] = {
      {{.reply = {.code = 6, .data = std::nullopt}}, "login failed with error code 6"},
      {{.reply = {.code = 0, .data = json::object()}}, "login: empty session token in response"},
      {{.reply = {.code = 0, .data = json{{"ubus_rpc_session", ""}}}}, "login: empty session token in response"},
      {{.reply = {.code = 0, .data = json{{"ubus_rpc_session", 5}}}}, "login: failed to parse session data: ..."},
      {{.reply = {.code = 0, .data = std::nullopt}}, "login: failed to parse session data: ..."},
      {{.body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"Access denied"}})"},
       "login: nil result"},
      {{.body = R"({"jsonrpc":"2.0","id":1,"result":[]})"}, "login: result array is empty"},
      {{.body = "<html>busy</html>", .status = 503}, "login request failed: decode response: ..."},
  };
  for (const auto& c : cases) {
    radio_->Script("session", "login", {c.answer});
    auto failed = client_->doLogin(Context::Background());
    ASSERT_FALSE(failed) << c.error;
    const std::string want = c.error;
    // A trailing "..." marks a text whose end comes from the decoder: the three dots are cut off
    // and the rest is compared as a prefix.
    if (want.ends_with("...")) {
      EXPECT_TRUE(failed.error().what().starts_with(want.substr(0, want.size() - 3))) << failed.error().what();
    } else {
      EXPECT_EQ(failed.error().what(), want);
    }
    EXPECT_EQ(client_->getSessionToken(), token) << c.error;
  }
}

// Each failure of call carries the operation's name, whether it arises in transport, decoding, the
// result's shape or the ubus status.
TEST_F(UbusClient, OperationsFailWithTheirOwnText) {
  ASSERT_TRUE(client_->doLogin(Context::Background()));
  // The string of x's alone is as long as the cap, 16777216 bytes, so the envelope around it
  // pushes the body over.
  const std::string big = RadioDouble::Envelope(9, {.code = 0, .data = json{{"x", std::string(kMaxResponseBytes, 'x')}}});
  // Well under the byte cap, but a tree of more values than an answer may hold.
  const std::string many = RadioDouble::Envelope(9, {.code = 0, .data = json::array_t(kAnswerLimits.maxValues, 0)});
  // The -32000 row has an error but no result, and ends as "nil result": among error codes, just
  // kTokenExpiredCode gets an answer of its own. In the last row the zeros alone number 100000,
  // and the containers around them exceed the value limit.
  const struct {
    UbusAnswer answer;
    const char* error;
  } cases[] = {
      {{.reply = {.code = 4, .data = std::nullopt}}, "read board information failed with error code 4"},
      {{.body = R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Object not found"}})"},
       "read board information: nil result"},
      {{.body = R"({"jsonrpc":"2.0","id":2,"result":"yes"})"},
       "read board information: result is not an array: cannot read JSON string as an array"},
      {{.body = R"({"jsonrpc":"2.0","id":2,"result":[0,)"}, "read board information: decode response: ..."},
      {{.body = big}, "read board information: read response: the body is larger than 16777216 bytes"},
      {{.body = many}, "read board information: decode response: JSON holds more than 100000 values"},
  };
  for (const auto& c : cases) {
    radio_->Script("system", "board", {c.answer});
    auto failed = Board(Context::Background());
    ASSERT_FALSE(failed) << c.error;
    const std::string want = c.error;
    if (want.ends_with("...")) {
      EXPECT_TRUE(failed.error().what().starts_with(want.substr(0, want.size() - 3))) << failed.error().what();
    } else {
      EXPECT_EQ(failed.error().what(), want);
    }
  }
  // A result of the status alone is a success with no data.
  radio_->Script("system", "board", {{.reply = {.code = 0, .data = std::nullopt}}});
  auto bare = Board(Context::Background());
  ASSERT_TRUE(bare) << bare.error().what();
  // Two layers are in play: the Result holds a success, and the optional inside it is empty.
  EXPECT_FALSE(bare->has_value());
}

// A radio that redirects the login or a call to plain HTTP on its own host:
// the client takes the redirect as the answer, so neither the basic login
// nor the password in the login's body goes out in clear.
TEST_F(UbusClient, ARedirectIsTheAnswerAndTakesNoPasswordElsewhere) {
  // Stands in for the plain HTTP side and records what reaches it, so an empty record at the end
  // shows that no redirect was followed.
  auto clear = testing::RestDouble::Start();
  ASSERT_TRUE(clear.has_value()) << clear.error().what();
  const std::string inClear = (*clear)->base_url() + "/ubus";
  // 307 and 308 ask a client to repeat the POST with its body, which here holds the password; 302
  // is commonly followed as a GET. The empty body of the redirect is no JSON, hence the decode
  // failure expected below.
  for (int status : {307, 308, 302}) {
    radio_->Script("session", "login", {{.body = "", .status = status, .location = inClear}});
    auto login = client_->doLogin(Context::Background());
    ASSERT_FALSE(login) << status;
    EXPECT_TRUE(login.error().what().starts_with("login request failed: decode response: ")) << login.error().what();
  }
  // The scripted redirects are used up by now, so this login succeeds and the next call carries a
  // real session.
  ASSERT_TRUE(client_->doLogin(Context::Background()));
  radio_->Script("system", "board", {{.body = "", .status = 301, .location = inClear}});
  auto board = Board(Context::Background());
  ASSERT_FALSE(board);
  EXPECT_TRUE(board.error().what().starts_with("read board information: decode response: ")) << board.error().what();
  EXPECT_EQ((*clear)->Requests().size(), 0u) << "the login went out in clear";
  (*clear)->Stop();
}

TEST_F(UbusClient, AnotherRootFailsBeforeAnyPasswordIsSent) {
  // This client trusts a freshly made certificate that has nothing to do with the radio's, so the
  // TLS handshake fails before any HTTP request is written.
  auto stranger = MakeClient(testing::MakeTestCert().cert_pem, "pa:ss\"word");
  auto failed = stranger->doLogin(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().what().starts_with("login request failed: ")) << failed.error().what();
  EXPECT_EQ(radio_->RequestCount(), 0u);
}

// Checks that the request limit also ends a call whose answer never comes, without spending real
// time on it.
TEST_F(UbusClient, AHeldAnswerRunsOutAtTheRequestLimit) {
  core::ScopedManualClock clock;
  // The clock stands still until Advance, so deadlines set from here on can be computed exactly
  // from start.
  const auto start = clock.steady_now();
  ASSERT_TRUE(client_->doLogin(Context::Background()));
  radio_->Script("system", "board", {{.reply = {.code = 0, .data = json::object()}, .hold = true}});
  std::optional<Result<std::optional<json>>> result;
  // Board blocks until the deadline, so it needs its own thread while this one moves the clock.
  std::jthread reader([&] { result = Board(Context::Background()); });
  ASSERT_TRUE(radio_->WaitForCalls("system", "board", 1));
  // The clock may move only once the deadline is armed at start plus 5 s. Were it moved earlier,
  // the deadline would be counted from the later time and never be reached.
  ASSERT_TRUE(clock.WaitForArmed(start + kRequestTimeout));
  clock.Advance(kRequestTimeout);
  reader.join();
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(core::ErrDeadlineExceeded)) << result->error().what();
  EXPECT_TRUE(result->error().what().starts_with("read board information: ")) << result->error().what();
  // Lets the double finish the answer it is still holding.
  radio_->Release();
}

TEST_F(UbusClient, AnOperationBeforeTheFirstLoginWaitsForTheWorkersToken) {
  core::ScopedManualClock clock;
  const auto start = clock.steady_now();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Callers before any login: sent with an empty session, refused, and
  // between them they ask for one login.
  constexpr int kCallers = 4;
  std::vector<std::jthread> callers;
  // Atomic because the four caller threads add to it concurrently.
  std::atomic<int> ok = 0;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, c = ctx] { ok += RetriedBoard(c).has_value() ? 1 : 0; });
  }
  // The worker is started only after all four first calls have reached the radio, so none of them
  // can pick up a token early.
  ASSERT_TRUE(radio_->WaitForCalls("system", "board", kCallers));
  ASSERT_TRUE(clock.WaitForArmed(start + kTokenRetryWait));
  for (const auto& c : radio_->Calls("system", "board")) {
    EXPECT_EQ(c.session, "");
  }
  ASSERT_TRUE(client_->startAuthWorker(ctx));
  // The worker's first login, then the one the callers asked for.
  ASSERT_TRUE(radio_->WaitForCalls("session", "login", 2));
  // The new token must be stored before the clock moves; a caller that woke earlier would send an
  // empty session again and use up another attempt.
  ASSERT_TRUE(testing::Eventually([&] { return !client_->getSessionToken().empty(); }));
  EXPECT_TRUE(testing::Eventually([&] { return Logged("re-authenticating with radio...") == 1; }));
  clock.Advance(kTokenRetryWait);
  for (auto& c : callers) {
    c.join();
  }
  EXPECT_EQ(ok.load(), kCallers);
  // One pending request stands for the refusals that arrive while it waits; a
  // caller whose refusal comes while the worker logs in may cause one more.
  EXPECT_LE(radio_->Calls("session", "login").size(), 3u);
  const auto board = radio_->Calls("system", "board");
  // Four callers make two calls each, eight in all: one refused, one accepted.
  ASSERT_EQ(board.size(), 2u * kCallers);
  // The first wave was recorded before the clock moved, so indexes 4 to 7 are the second attempts.
  for (std::size_t i = kCallers; i < board.size(); ++i) {
    EXPECT_EQ(board[i].session.size(), 32u) << "sent again with a session the worker stored";
  }
  // The worker's hooks use the client, so it has to end before the fixture destroys the client.
  cancel();
  client_->waitAuthWorker();
  EXPECT_EQ(Logged("initial radio login failed (will retry on demand)"), 0u);
}

// A login worker whose thread the system refused starts at the first
// refused session instead, once threads can be had again.
TEST_F(UbusClient, AWorkerTheSystemRefusedStartsAtTheFirstRefusedSession) {
  core::ScopedManualClock clock;
  const auto start = clock.steady_now();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A session the radio no longer takes; the login also has the double's
  // server threads all started before threads are refused.
  ASSERT_TRUE(client_->doLogin(Context::Background()));
  // The client still holds its token and learns of the expiry only from the refusal of its next
  // call.
  radio_->ExpireSessions();
  {
    // Scoped to this block: its end makes threads available again, which the caller thread below
    // needs.
    testing::RefusedThreads refused;
    EXPECT_FALSE(client_->startAuthWorker(ctx));
  }
  // Just the login made directly above; the failed start sent none.
  EXPECT_EQ(radio_->Calls("session", "login").size(), 1u);
  std::optional<decltype(RetriedBoard(ctx))> result;
  std::jthread caller([&, c = ctx] { result = RetriedBoard(c); });
  // An armed wait means the refusal has been handled and the old token cleared, so a non-empty
  // token seen below must come from the new login.
  ASSERT_TRUE(clock.WaitForArmed(start + kTokenRetryWait));
  ASSERT_TRUE(radio_->WaitForCalls("session", "login", 2));
  ASSERT_TRUE(testing::Eventually([&] { return !client_->getSessionToken().empty(); }));
  clock.Advance(kTokenRetryWait);
  caller.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().what();
  cancel();
  client_->waitAuthWorker();
}

// Pins the number of attempts and waits when no login ever succeeds, and the final error text from
// the exhausted hook.
TEST_F(UbusClient, ARadioThatAlwaysRefusesFailsAfterThreeWaits) {
  core::ScopedManualClock clock;
  const auto start = clock.steady_now();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Every call refused, and every login answered "permission denied".
  radio_->Script("system", "board",
                 std::vector<UbusAnswer>(kTokenAttempts, {.body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002}})"}));
  // Four refused logins are enough: one at the worker's start and at most one for each of the
  // three refused calls.
  radio_->Script("session", "login", std::vector<UbusAnswer>(kTokenAttempts + 1, {.reply = {.code = 6, .data = std::nullopt}}));
  ASSERT_TRUE(client_->startAuthWorker(ctx));
  // Waits for the first login to fail before any call is made, so later failures are logged as
  // re-authentication instead.
  ASSERT_TRUE(testing::Eventually([&] { return Logged("initial radio login failed (will retry on demand)") == 1; }));
  std::optional<Result<std::optional<json>>> result;
  std::jthread caller([&, c = ctx] { result = RetriedBoard(c); });
  // The waits end at 1.5, 3 and 4.5 s after start. The third refusal is followed by a wait too, so
  // the error comes only after the third advance.
  for (int i = 1; i <= kTokenAttempts; ++i) {
    ASSERT_TRUE(clock.WaitForArmed(start + i * kTokenRetryWait)) << "wait " << i;
    ASSERT_EQ(radio_->Calls("system", "board").size(), static_cast<std::size_t>(i));
    // The exact count holds only in the first round, as later refusals may add further failed
    // logins to the log.
    if (i == 1) {
      ASSERT_TRUE(testing::Eventually([&] { return Logged("radio re-auth failed") == 1; }));
    }
    clock.Advance(kTokenRetryWait);
  }
  caller.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().what(), "token expired after 3 retries");
  // At least 4.5 s on the manual clock, which moved only through the three advances above.
  EXPECT_GE(clock.steady_now() - start, 3 * kTokenRetryWait);
  EXPECT_EQ(radio_->Calls("system", "board").size(), 3u);
  cancel();
  client_->waitAuthWorker();
}

// No worker is started and the clock is never advanced, so the retry wait can end only through the
// cancellation, which is reported instead of the token error.
TEST_F(UbusClient, TheEndOfTheContextEndsTheWait) {
  core::ScopedManualClock clock;
  const auto start = clock.steady_now();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Result<std::optional<json>>> result;
  std::jthread caller([&, c = ctx] { result = RetriedBoard(c); });
  ASSERT_TRUE(clock.WaitForArmed(start + kTokenRetryWait));
  cancel();
  caller.join();
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(core::ErrCanceled)) << result->error().what();
}

}  // namespace
}  // namespace tarvo::doodlelabs
