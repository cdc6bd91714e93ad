// The command service "run" in the whole agent: the shell kind of the kind
// table, configured as the platform would, called as the inward service
// router calls it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/components/int/shell/shell_test_util.h"
#include "testing/agent_harness.h"

namespace tarvo::kinds::shell {
namespace {

using namespace testutil;
using tarvo::testing::AgentHarness;

constexpr std::uint64_t kSmallLimit = 1000;

struct RunService : ::testing::Test {
  void SetUp() override {
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started) << started.error().what();
    agent = std::move(*started);
    ASSERT_TRUE(agent
                    ->PushSettings({{{"id", "shell"}, {"enabled", true}, {"settings", nlohmann::json::object()}},
                                    {{"id", "shell"},
                                     {"enabled", true},
                                     {"settings",
                                      {{"name", "blank"},
                                       {"serviceCommandTemplate", "  ${''}  "},
                                       {"enableInteractiveShells", false}}}},
                                    {{"id", "shell"},
                                     {"enabled", true},
                                     {"settings",
                                      {{"name", "small"},
                                       {"serviceCommandOutputLimit", kSmallLimit},
                                       {"enableInteractiveShells", false}}}}})
                    .has_value());
    ASSERT_TRUE(agent->WaitForState("shell:shell", "running"));
    ASSERT_TRUE(agent->WaitForState("shell:blank", "running"));
    ASSERT_TRUE(agent->WaitForState("shell:small", "running"));
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return agent->Call("shell", "run", R"({"cmd":"true"})").has_value(); }));
  }
  std::unique_ptr<AgentHarness> agent;
};

TEST_F(RunService, AnswersWithTheCommandsStandardOutputOrItsFailure) {
  struct Case {
    std::string component;
    std::string payload;
    types::CallableResultStatus status;
    std::string last;  // the payload of a success, the message of a failure
  };
  const std::vector<Case> cases = {
      {"shell", R"({"cmd":"echo hi"})", types::CallableStatusSuccess, R"("hi\n")"},
      // The quotes of "cmd" take part in the splitting of the command line.
      {"shell", R"({"cmd":"echo \"hello\""})", types::CallableStatusSuccess, R"("hello\n")"},
      {"shell", R"({"cmd":"pwd"})", types::CallableStatusSuccess, R"("/\n")"},
      {"shell", R"({"cmd":"echo out; echo err >&2"})", types::CallableStatusSuccess, R"("out\n")"},
      {"shell", R"({"cmd":"cat"})", types::CallableStatusSuccess, R"("")"},  // standard input reads nothing
      {"shell", R"({"cmd":"printf '<&>'"})", types::CallableStatusSuccess, R"("<&>")"},
      {"shell", R"({"cmd":"exit 3"})", types::CallableStatusFailed,
       "command terminated with non-zero exit code: 3; err: exit status 3"},
      {"shell", R"({"cmd":"kill -TERM $$"})", types::CallableStatusFailed,
       "command terminated with non-zero exit code: -1; err: signal: terminated"},
      {"shell", "", types::CallableStatusFailed,
       "failed to prepare command; err: failed to unmarshal command parameters: unexpected end of JSON input"},
      {"shell", R"({"cmd":7})", types::CallableStatusFailed,
       "failed to prepare command; err: failed to unmarshal command parameters: json: cannot unmarshal number into "
       "field \"cmd\" of type string"},
      {"blank", R"({"cmd":"echo hi"})", types::CallableStatusFailed,
       "failed to prepare command; err: invalid command; no tokens"},
  };
  for (const auto& c : cases) {
    auto responses = agent->Call(c.component, "run", c.payload);
    ASSERT_TRUE(responses) << c.payload << ": " << responses.error().what();
    ASSERT_GE(responses->size(), 2U) << c.payload;
    EXPECT_EQ(responses->front().Status, types::CallableStatusProgress) << c.payload;
    EXPECT_EQ(responses->front().Msg, "starting command...") << c.payload;
    EXPECT_EQ(responses->back().Status, c.status) << c.payload << " " << responses->back().Msg;
    EXPECT_EQ(c.status == types::CallableStatusSuccess ? responses->back().Payload : responses->back().Msg, c.last)
        << c.payload;
  }
  EXPECT_TRUE(agent->WaitForLogged({"command terminated with non-zero exit code"}));
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(RunService, WithoutInteractiveShellsTheSessionServicesAreNotThere) {
  for (const char* service : {"startSession", "start"}) {
    auto responses = agent->Call("blank", service, "");
    ASSERT_FALSE(responses) << service;
    EXPECT_NE(responses.error().what().find("no such service definition: "), std::string::npos)
        << responses.error().what();
  }
}

TEST_F(RunService, ReportsProgressWhileTheCommandRuns) {
  auto responses = agent->Call("shell", "run", R"({"cmd":"sleep 1.3; echo done"})");
  ASSERT_TRUE(responses) << responses.error().what();
  bool running = false;
  for (const auto& r : *responses) {
    running = running || (r.Status == types::CallableStatusProgress && r.Msg.starts_with("running"));
  }
  EXPECT_TRUE(running);
  EXPECT_EQ(responses->back().Payload, R"("done\n")");
}

// Output up to the limit is the answer; a command that writes more is ended
// with what it started, at once, and the call fails with the truncation.
TEST_F(RunService, OutputPastTheLimitEndsTheCommand) {
  auto exact = agent->Call("small", "run", R"({"cmd":"head -c 1000 /dev/zero | tr '\\0' a"})");
  ASSERT_TRUE(exact) << exact.error().what();
  EXPECT_EQ(exact->back().Status, types::CallableStatusSuccess) << exact->back().Msg;
  EXPECT_EQ(exact->back().Payload, "\"" + std::string(kSmallLimit, 'a') + "\"");

  const std::string ended = "command output exceeded the limit of 1000 bytes; the command was ended";
  for (const char* payload : {R"({"cmd":"head -c 1001 /dev/zero; sleep 60"})",
                              R"({"cmd":"(sleep 60; echo late) & yes"})"}) {
    const auto before = std::chrono::steady_clock::now();
    auto responses = agent->Call("small", "run", payload);
    ASSERT_TRUE(responses) << payload << ": " << responses.error().what();
    EXPECT_EQ(responses->back().Status, types::CallableStatusFailed) << payload;
    EXPECT_EQ(responses->back().Msg, ended) << payload;
    // Not the 60 s of the sleep: the command went with the truncation.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30)) << payload;
    EXPECT_TRUE(NoChildrenLeft()) << payload;
  }
  EXPECT_TRUE(agent->WaitForLogged({"command output truncated"}));
  // The default instance keeps far more.
  auto large = agent->Call("shell", "run", R"({"cmd":"head -c 100000 /dev/zero | tr '\\0' b"})");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->back().Status, types::CallableStatusSuccess) << large->back().Msg;
  EXPECT_EQ(large->back().Payload.size(), 100002U);
}

// The limit counts the output as the answer writes it: a NUL byte as
// "\u0000", a byte outside UTF-8 as U+FFFD (3 bytes), a valid UTF-8
// character as itself.
TEST_F(RunService, TheLimitCountsTheOutputAsTheAnswerWritesIt) {
  const struct {
    const char* cmd;
    bool fits;
  } cases[] = {
      {"head -c 166 /dev/zero", true},  // 996 bytes written
      {"head -c 167 /dev/zero", false},
      {"head -c 200 /dev/zero; sleep 60", false},
      {"head -c 333 /dev/zero | tr '\\0' '\\377'", true},  // 999
      {"head -c 334 /dev/zero | tr '\\0' '\\377'", false},
      {"head -c 500 /dev/zero | tr '\\0' x | sed 's/x/\u00e9/g'", true},  // 1000, in 2-byte characters
      {"head -c 499 /dev/zero | tr '\\0' '\\n'", true},                  // 998
      {"head -c 501 /dev/zero | tr '\\0' '\\n'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto responses = agent->Call("small", "run", nlohmann::json{{"cmd", c.cmd}}.dump());
    ASSERT_TRUE(responses) << responses.error().what();
    if (c.fits) {
      EXPECT_EQ(responses->back().Status, types::CallableStatusSuccess) << responses->back().Msg;
      EXPECT_LE(responses->back().Payload.size(), kSmallLimit + 2);
    } else {
      EXPECT_EQ(responses->back().Status, types::CallableStatusFailed);
      EXPECT_EQ(responses->back().Msg, "command output exceeded the limit of 1000 bytes; the command was ended");
    }
  }
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(RunService, TheEndOfTheCallKillsTheCommandAndWhatItStarted) {
  // The command's own child holds the output pipe: the whole group must go
  // for the call to end.
  auto call = agent->StartCall("shell", "run", R"({"cmd":"sleep 30; echo late"})");
  ASSERT_TRUE(call);
  auto first = call->queue->receive(call->context);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Msg, "starting command...");
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return !process::testing::Children().empty(); }));
  call->end();
  EXPECT_TRUE(NoChildrenLeft());
  EXPECT_TRUE(agent->WaitForLogged({"command terminated with non-zero exit code"}));
}

}  // namespace
}  // namespace tarvo::kinds::shell
