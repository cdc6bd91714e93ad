// The UCI operations against the radio double: the arguments each sends, the
// result rules (the status before the data, an absent value as ""), their
// error texts, and a refused session healed by a new login on a manual clock.
#include "internal/doodlelabs/ubus/uci.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/manual_clock.h"
#include "testing/doodlelabs/radio_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::doodlelabs {
namespace {

using nlohmann::json;
using testing::RadioDouble;
using testing::UbusAnswer;
using testing::UbusReply;

// Each test gets its own radio double and a client that has already logged in once, so tests that
// count logins start from one. The default handlers answer the three operations with success, and
// a test scripts other answers where it needs them.
class UciTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RadioDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    radio_ = std::move(*started);
    radio_->SetLogin("user", "secret");
    radio_->Handle("uci", "get", [](const json&) { return UbusReply{.code = 0, .data = json{{"value", "20"}}}; });
    radio_->Handle("uci", "set", [](const json&) { return UbusReply{}; });
    radio_->Handle("uci", "commit", [](const json&) { return UbusReply{}; });
    client_ = std::make_unique<ubusClient>(radio_->address(), std::make_shared<Login>(), radioPaths{}, logging::Nop(),
                                           ubusTrust{.rootCAsPEM = radio_->caPEM()});
    ASSERT_TRUE(client_->doLogin(Context::Background()));
    uci_ = std::make_unique<uciTransport>(*client_);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped at a failed start, when radio_ is still null.
    // The message is built only if the check fails, so front() is not called on an empty list.
    if (radio_ != nullptr) {
      EXPECT_TRUE(radio_->Violations().empty()) << radio_->Violations().front();
    }
  }

  class Login final : public credentialsProvider {
   public:
    std::string ID() const override { return "user"; }
    std::string Key() const override { return "secret"; }
  };

  // Members are destroyed from the last to the first: uci_ holds a reference to *client_ and must
  // go before it, and the client goes before the radio it talks to.
  std::unique_ptr<RadioDouble> radio_;
  std::unique_ptr<ubusClient> client_;
  std::unique_ptr<uciTransport> uci_;
};

TEST_F(UciTransport, EachOperationSendsItsArguments) {
  const auto ctx = Context::Background();
  auto value = uci_->uciGet(ctx, "wireless", "", "txpower");
  ASSERT_TRUE(value) << value.error().what();
  EXPECT_EQ(*value, "20");
  ASSERT_TRUE(uci_->uciSet(ctx, "wireless", "radio0", {{"txpower", "20"}, {"htmode", "HT20"}}));
  ASSERT_TRUE(uci_->uciCommit(ctx, "wireless"));

  const auto get = radio_->Calls("uci", "get");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].args, json({{"config", "wireless"}, {"section", ""}, {"option", "txpower"}}))
      << "an empty section is sent too";
  // The call carries the session obtained by the login in SetUp.
  EXPECT_EQ(get[0].session, client_->getSessionToken());
  const auto set = radio_->Calls("uci", "set");
  ASSERT_EQ(set.size(), 1u) << "both pairs in one call";
  // JSON objects compare by key and value here, so the order in which the pairs were sent is not
  // checked.
  EXPECT_EQ(set[0].args, json({{"config", "wireless"},
                               {"section", "radio0"},
                               {"values", {{"txpower", "20"}, {"htmode", "HT20"}}}}));
  const auto commit = radio_->Calls("uci", "commit");
  ASSERT_EQ(commit.size(), 1u);
  EXPECT_EQ(commit[0].args, json({{"config", "wireless"}}));
}

// The error and value columns together choose the check. An error text must match in full; a value
// without an error means success; nullptr in both means a failure whose text is fixed only up to
// its label. So a get with {"value": null} must succeed with "", while a set answered with "not
// json" must fail with a text starting "uci set: ".
TEST_F(UciTransport, ResultRulesAndTheirTexts) {
  const struct {
    const char* method;
    UbusAnswer answer;
    const char* error;  // nullptr: success
    const char* value;  // what a get returns
  } cases[] = {
      {"get", {.reply = {.code = 0, .data = json::object()}}, nullptr, ""},
      {"get", {.reply = {.code = 0, .data = json{{"value", nullptr}}}}, nullptr, ""},
      {"get", {.reply = {.code = 0, .data = std::nullopt}}, "uci get: failed to parse result: no data object", nullptr},
      {"get",
       {.reply = {.code = 0, .data = json{{"value", 20}}}},
       "uci get: failed to parse result: cannot read JSON number as string \"value\"",
       nullptr},
      {"get", {.reply = {.code = 4, .data = json{{"value", "x"}}}}, "uci get failed with error code 4", nullptr},
      {"get", {.body = R"({"jsonrpc":"2.0","id":1})"}, "uci get: nil result", nullptr},
      {"set", {.reply = {.code = 5, .data = json{{"value", "x"}}}}, "uci set failed with error code 5", nullptr},
      {"set", {.body = "not json"}, nullptr, nullptr},
      {"commit", {.reply = {.code = 6, .data = std::nullopt}}, "uci commit failed with error code 6", nullptr},
      {"commit", {.body = R"({"jsonrpc":"2.0","id":1,"result":"ok"})"}, nullptr, nullptr},
  };
  const auto ctx = Context::Background();
  for (const auto& c : cases) {
    radio_->Script("uci", c.method, {c.answer});
    Status status = Ok();
    std::optional<std::string> value;
    // Compared as std::string, since == on two const char* would compare addresses.
    if (std::string(c.method) == "get") {
      auto got = uci_->uciGet(ctx, "wireless", "radio0", "txpower");
      if (got) {
        value = *got;
      } else {
        // Moved into the shared status so that a get passes through the same checks as a set and a
        // commit.
        status = Fail(got.error());
      }
    } else if (std::string(c.method) == "set") {
      status = uci_->uciSet(ctx, "wireless", "radio0", {{"txpower", "20"}});
    } else {
      status = uci_->uciCommit(ctx, "wireless");
    }
    const std::string label = std::string(c.method) + " " + (c.answer.body ? *c.answer.body : "");
    if (c.error == nullptr && c.value == nullptr) {
      // A transport or decoding failure: only its label is fixed.
      ASSERT_FALSE(status) << label;
      EXPECT_TRUE(status.error().what().starts_with("uci " + std::string(c.method) + ": ")) << status.error().what();
      continue;
    }
    if (c.error != nullptr) {
      ASSERT_FALSE(status) << label;
      EXPECT_EQ(status.error().what(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(status) << label << ": " << status.error().what();
    // Only get cases arrive here: a set or commit expected to succeed would have nullptr in both
    // columns and be taken for a failure above. The optional keeps "" apart from no value at all.
    EXPECT_EQ(value, c.value) << label;
  }
}

// The set is refused once, waits on the manual clock while the auth worker logs in again, and is
// then sent a second time. The steps below hold the calling thread, the worker and the clock in
// that order.
TEST_F(UciTransport, ARefusedSessionIsHealedByANewLogin) {
  core::ScopedManualClock clock;
  const auto start = clock.steady_now();
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(client_->startAuthWorker(ctx));
  // The first login was made in SetUp and the second is the worker's own at its start. Waiting for
  // it here means that the third one, awaited below, follows the refusal.
  ASSERT_TRUE(radio_->WaitForCalls("session", "login", 2));
  radio_->Script("uci", "set", {{.body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002}})"}});
  std::optional<Status> result;
  std::jthread caller([&, c = ctx] { result = uci_->uciSet(c, "wireless", "radio0", {{"txpower", "20"}}); });
  // Time stands still until Advance, so the retry's deadline is exactly start + kTokenRetryWait.
  ASSERT_TRUE(clock.WaitForArmed(start + kTokenRetryWait));
  ASSERT_TRUE(radio_->WaitForCalls("session", "login", 3));
  // The radio sees the login before the client has stored its token, so the token is awaited
  // separately; moving the clock earlier could let the retry run without the new session.
  ASSERT_TRUE(testing::Eventually([&] { return !client_->getSessionToken().empty(); }));
  clock.Advance(kTokenRetryWait);
  caller.join();
  ASSERT_TRUE(*result) << result->error().what();
  const auto set = radio_->Calls("uci", "set");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_NE(set[1].session, set[0].session) << "sent again with the new session";
  // The worker must end before the manual clock leaves scope.
  cancel();
  client_->waitAuthWorker();
}

}  // namespace
}  // namespace tarvo::doodlelabs
