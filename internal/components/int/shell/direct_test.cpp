// The "start" service on a component of its own: the checks of the request
// and the stale check of direct sessions, with shortened bounds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "internal/components/int/shell/shell_test_util.h"
#include "internal/components/int/shell/shell_webrtc_test_util.h"

namespace tarvo::kinds::shell {
namespace {

using namespace testutil;
using nlohmann::json;

struct DirectStart : ShellFixture {
  void SetUp() override {
    webrtc::UseLoopbackOnlyForTests(true);
    auto [ctx, cancel] = WithCancel(Context::Background());
    run = ctx;
    stop_run = cancel;
    StartShell({{"shellSessionCommand", kInteractiveBash}, {"servers", json::array()}}, run);
    c->SetDirectSessionTimeouts(std::chrono::seconds(30), std::chrono::seconds(2));
  }
  void TearDown() override {
    stop_run();
    if (c->State() == types::v1::ComponentStarted) {
      (void)c->Stop();
    }
    ShellFixture::TearDown();
  }

  std::vector<types::CallableResponse> Call(const std::string& payload) {
    auto endpoint = std::make_shared<types::TarvoURI>();
    endpoint->Path = {.Project = "p", .Callsign = "r", .Component = "shell", .Topic = "start"};
    auto request = std::make_shared<types::DefaultCallableRequest>(endpoint, payload, "tx-1",
                                                                   std::map<std::string, std::string>{}, time::Now());
    auto [call, end] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto queue = c->HandleCall(call, request);
    EXPECT_TRUE(queue);
    std::vector<types::CallableResponse> out;
    while (queue) {
      auto r = (*queue)->receive(call);
      if (!r) {
        break;
      }
      out.push_back(std::move(*r));
    }
    end();  // as the service receiver does once the handler has closed its queue
    return out;
  }

  Context run;
  CancelFunc stop_run;
};

TEST_F(DirectStart, RequestsAreCheckedBeforeAnythingStarts) {
  const json offer_sdp = {{"type", "offer"}, {"sdp", "v=0"}};
  const json udp = {{"foundation", "1"}, {"protocol", "UDP"}, {"address", "127.0.0.1"}, {"port", 9}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid request JSON: unexpected end of JSON input"},
      {R"({"cols":"80"})", "invalid request JSON: json: cannot unmarshal string \"80\" into field \"cols\" of an "
                           "integer type"},
      {json{{"sdp", {{"type", "offer"}, {"sdp", ""}}}}.dump(), "SDP content is empty"},
      {json{{"sdp", {{"type", "Bogus"}, {"sdp", "v=0"}}}}.dump(), "invalid SDP type: Bogus"},
      {json{{"sdp", offer_sdp}, {"candidates", {udp}}}.dump(), "invalid protocol 'UDP' in candidate"},
      {json{{"sdp", {{"type", "answer"}, {"sdp", "v=0"}}}}.dump(), "SDP must be an offer, got: answer"},
      {json{{"cols", 1001}, {"rows", 10}, {"sdp", offer_sdp}}.dump(), "terminal dimensions too large (max 1000x1000)"},
      {json{{"cols", 10}, {"rows", 1001}, {"sdp", offer_sdp}}.dump(), "terminal dimensions too large (max 1000x1000)"},
  };
  for (const auto& [payload, message] : cases) {
    auto responses = Call(payload);
    ASSERT_FALSE(responses.empty()) << payload;
    EXPECT_EQ(responses.back().Status, types::CallableStatusFailed) << payload;
    EXPECT_EQ(responses.back().Msg, message) << payload;
  }
  EXPECT_EQ(c->Sessions().Size(), 0U);
  // Within the bounds the checks pass and the stack judges the offer.
  auto accepted = Call(json{{"cols", 1000}, {"rows", 1000}, {"sdp", offer_sdp}}.dump());
  ASSERT_FALSE(accepted.empty());
  EXPECT_EQ(accepted.back().Msg.rfind("WebRTC exchange failed", 0), 0U) << accepted.back().Msg;
  EXPECT_EQ(c->Sessions().Size(), 0U);
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(DirectStart, ASessionStillConnectingAtTheStaleCheckIsRemovedOneStillNewIsNot) {
  // The operator never takes the answer: the agent's checks against its
  // candidates go unanswered and the connection stays "connecting".
  auto op = Operator::Start(false);
  ASSERT_NE(op, nullptr);
  auto responses = Call(json{{"sdp", {{"type", "offer"}, {"sdp", op->Offer()}}}}.dump());
  ASSERT_FALSE(responses.empty());
  ASSERT_EQ(responses.back().Status, types::CallableStatusSuccess) << responses.back().Msg;
  const std::string id = json::parse(responses.back().Payload)["id"];
  ASSERT_EQ(c->Sessions().Size(), 1U);
  const pid_t shell = (*c->Sessions().GetSession(id))->Command()->Pid();
  EXPECT_TRUE(WaitForLogged("peer connection not established and seems stale, cleaning up session"));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return c->Sessions().Size() == 0; }));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return process::testing::Session(shell).empty(); }));
  EXPECT_EQ(Logged("stopping shell session..."), 1U);

  // Without any candidate of the operator the connection stays "new".
  auto quiet = Operator::Start(false);
  ASSERT_NE(quiet, nullptr);
  const std::string bare = std::regex_replace(quiet->Offer(), std::regex("a=candidate:[^\r\n]*\r\n"), "");
  responses = Call(json{{"sdp", {{"type", "offer"}, {"sdp", bare}}}}.dump());
  ASSERT_EQ(responses.back().Status, types::CallableStatusSuccess) << responses.back().Msg;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(c->Sessions().Size(), 1U);
  EXPECT_EQ(Logged("peer connection not established and seems stale, cleaning up session"), 1U);
  ASSERT_TRUE(c->Stop());
  EXPECT_EQ(c->Sessions().Size(), 0U);
  EXPECT_TRUE(NoChildrenLeft({op->Pid(), quiet->Pid()}));
}

}  // namespace
}  // namespace tarvo::kinds::shell
