// Terminal sessions end to end: the whole agent with the shell kind of the
// kind table, an operator on werift (another WebRTC stack), the signalling
// service of the platform double, and a STUN server on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/components/int/shell/shell_test_util.h"
#include "internal/components/int/shell/shell_webrtc_test_util.h"
#include "internal/webrtc/signaling/codec.h"
#include "protoshelf/kestrel/v1/kestrel.pb.h"
#include "testing/agent_harness.h"

namespace tarvo::kinds::shell {
namespace {

using namespace testutil;
using tarvo::testing::AgentHarness;
using nlohmann::json;

constexpr char kConnect[] = "/kestrel.v1.camera/connect";
constexpr char kAnswer[] = "/kestrel.v1.camera/answer";

struct ShellWebRTC : ::testing::Test {
  void SetUp() override {
    webrtc::UseLoopbackOnlyForTests(true);
    const int stun = webrtc::testpeers::FreeUDPPort();
    const int relay = 42000 + static_cast<int>(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 18000);
    auto turn = webrtc::testpeers::TurnServer::Start(stun, relay, relay + 50, "tarvo", "turn-secret");
    ASSERT_TRUE(turn) << turn.error().what();
    turn_ = std::move(*turn);
    for (const auto& child : process::testing::Children()) {
      before_.push_back(child.pid);  // the STUN server
    }
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started) << started.error().what();
    agent = std::move(*started);
    ASSERT_TRUE(agent
                    ->PushSettings({{{"id", "shell"},
                                     {"enabled", true},
                                     {"settings",
                                      {{"shellSessionCommand", kInteractiveBash},
                                       {"servers", {{{"urls", {"stun:127.0.0.1:" + std::to_string(stun)}}}}}}}}})
                    .has_value());
    ASSERT_TRUE(agent->WaitForState("shell:shell", "running"));
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return agent->Call("shell", "run", R"({"cmd":"true"})").has_value(); }));
  }

  // A signalled session: "startSession" answers with the id, the operator
  // offers through the signalling service under that id and takes the
  // agent's answer; returns once the raw channel is open.
  struct Signalled {
    std::unique_ptr<CallReader> call;
    CancelFunc end;
    std::string id;
    std::unique_ptr<Operator> op;
  };
  Signalled OpenSignalled(const std::string& payload) {
    Signalled s;
    // The signalling stream of an earlier session has ended.
    EXPECT_TRUE(agent->platform().WaitForOpenStreams(kConnect, 0, kPeerWait));
    auto call = agent->StartCall("shell", "startSession", payload, std::chrono::minutes(3));
    EXPECT_TRUE(call) << (call ? "" : call.error().what());
    if (!call) {
      return s;
    }
    s.end = call->end;
    s.call = std::make_unique<CallReader>(call->queue, call->context);
    EXPECT_TRUE(s.call->WaitFor(1));
    auto first = s.call->Responses().at(0);
    EXPECT_EQ(first.Status, types::CallableStatusSuccess);
    s.id = json::parse(first.Payload).value("id", "");
    EXPECT_EQ(s.id.size(), 32U);
    ++signalled_;
    EXPECT_TRUE(agent->platform().WaitForOpenStreams(kConnect, 1, kPeerWait));
    s.op = Operator::Start(true);
    if (s.op == nullptr) {
      return s;
    }
    ::kestrel::v1::Message offer;
    offer.set_videoid(s.id);
    offer.set_messagetype("offer");
    auto encoded = tarvo::signaling::Encode({.Type = webrtc::SDPType::kOffer, .SDP = s.op->Offer()});
    offer.set_payload(json{{"videoId", s.id}, {"clientId", "operator-1"}, {"sdp", *encoded}}.dump());
    EXPECT_TRUE(agent->platform().Push(kConnect, offer));
    EXPECT_TRUE(agent->platform().WaitForReceived(kAnswer, signalled_, kPeerWait));
    auto answers = agent->platform().Received<::kestrel::v1::AnswerRequest>(kAnswer);
    if (answers.size() < signalled_) {
      return s;
    }
    auto answer = tarvo::signaling::Decode(answers[signalled_ - 1].sdp());
    EXPECT_TRUE(answer);
    s.op->Answer(answer->SDP);
    EXPECT_TRUE(s.op->WaitOpen("raw"));
    // The channels open before the command starts, and what is typed
    // before it has a terminal is dropped: wait for the shell's prompt
    // ("bash-5.2$ ").
    EXPECT_TRUE(s.op->ReadUntil("raw", "bash-"));
    return s;
  }

  // A direct session: "start" with the operator's offer; the call ends with
  // the agent's answer, which the operator takes. Returns the id.
  std::string OpenDirect(Operator& op, const std::string& sdp_type = "Offer") {
    json request = {{"cols", 0}, {"rows", 0}, {"sdp", {{"type", sdp_type}, {"sdp", op.Offer()}}},
                    {"candidates", json::array()}};
    auto responses = agent->Call("shell", "start", request.dump(), std::chrono::seconds(90));
    EXPECT_TRUE(responses) << (responses ? "" : responses.error().what());
    if (!responses || responses->empty()) {
      return "";
    }
    const auto& last = responses->back();
    EXPECT_EQ(last.Status, types::CallableStatusSuccess) << last.Msg;
    auto result = json::parse(last.Payload, nullptr, false);
    EXPECT_TRUE(result.is_object()) << last.Payload;
    if (!result.is_object()) {
      return "";
    }
    EXPECT_EQ(result["sdp"]["type"], "answer");
    EXPECT_FALSE(result["candidates"].empty());
    EXPECT_EQ(result["candidates"][0]["address"], "127.0.0.1");
    op.Answer(result["sdp"]["sdp"]);
    EXPECT_TRUE(op.WaitOpen("raw"));
    return result.value("id", "");
  }

  // Types a line and waits for the text in the terminal's output.
  static bool Type(Operator& op, const std::string& line, const std::string& until) {
    op.Send("raw", line + "\n");
    return op.ReadUntil("raw", until);
  }
  // The children the test itself started: the operators given and the STUN
  // server.
  std::vector<pid_t> Peers(std::initializer_list<const Operator*> ops) const {
    std::vector<pid_t> out = before_;
    for (const auto* op : ops) {
      out.push_back(op->Pid());
    }
    return out;
  }

  std::unique_ptr<webrtc::testpeers::TurnServer> turn_;
  std::vector<pid_t> before_;
  std::unique_ptr<AgentHarness> agent;
  std::size_t signalled_ = 0;
};

// The shell's pid as it prints it.
pid_t ShellPid(Operator& op) {
  op.Send("raw", "echo PID=$((1000000+$$))\n");
  if (!op.ReadUntil("raw", "PID=1")) {
    return 0;
  }
  std::string text = op.Take("raw");
  // The echo of the typed line holds "PID=$((": take the printed number.
  const auto at = text.find("PID=1");
  return static_cast<pid_t>(std::stol(text.substr(at + 4)) - 1000000);
}

TEST_F(ShellWebRTC, ASignalledSessionCarriesTheTerminalUntilTheShellExits) {
  auto s = OpenSignalled(R"({"cols":80,"rows":24})");
  ASSERT_NE(s.op, nullptr);
  ASSERT_TRUE(Type(*s.op, "echo hi", "hi\r\n"));

  // Resize through the control channel.
  s.op->Send("control", R"({"type":0,"cols":120,"rows":40})");
  ASSERT_TRUE(s.op->ReadUntil("control", R"({"type":0,"success":true})"));
  ASSERT_TRUE(Type(*s.op, "stty size", "40 120"));
  // A control message that is no JSON is logged and the session goes on.
  s.op->Send("control", "nonsense");
  EXPECT_TRUE(agent->WaitForLogged({"error unmarshaling control message"}));
  ASSERT_TRUE(Type(*s.op, "echo still", "still\r\n"));

  // A burst of output arrives whole, in messages of at most 4096 bytes.
  s.op->Take("raw");
  ASSERT_TRUE(Type(*s.op, "head -c 10000 /dev/zero | tr '\\0' x; echo; echo E''ND", "END"));
  const std::string burst = s.op->Take("raw");
  EXPECT_GE(std::count(burst.begin(), burst.end(), 'x'), 10000);
  for (auto size : s.op->Sizes("raw")) {
    EXPECT_LE(size, 4096U);
  }

  s.op->Send("raw", "exit\n");
  ASSERT_TRUE(s.call->WaitClosed());
  auto responses = s.call->Responses();
  EXPECT_EQ(responses.back().Status, types::CallableStatusSuccess);
  EXPECT_EQ(responses.back().Payload, "");
  std::vector<std::string> progress;
  for (const auto& r : responses) {
    if (r.Status == types::CallableStatusProgress) {
      progress.push_back(r.Msg);
    }
  }
  EXPECT_NE(std::find(progress.begin(), progress.end(), "Setting up WebRTC connection"), progress.end());
  EXPECT_NE(std::find(progress.begin(), progress.end(), "The session is now running."), progress.end());
  s.end();
  EXPECT_TRUE(NoChildrenLeft(Peers({s.op.get()})));
  EXPECT_TRUE(process::testing::Zombies().empty());
}

TEST_F(ShellWebRTC, EveryEndOfASignalledSessionLeavesNoProcessBehind) {
  struct Case {
    std::string name;
    std::function<void(Signalled&)> end;
    bool foreground_job;  // a "sleep" runs in the foreground when the session ends
    bool success;
  };
  const std::vector<Case> cases = {
      {"exit 3", [](Signalled& s) { s.op->Send("raw", "exit 3\n"); }, false, false},
      {"exit 129", [](Signalled& s) { s.op->Send("raw", "exit 129\n"); }, false, true},
      // The hang-up ends bash by its signal: a non-zero end.
      {"control end", [](Signalled& s) { s.op->Send("control", R"({"type":1})"); }, true, false},
      {"raw channel closed", [](Signalled& s) { s.op->CloseChannel("raw"); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = OpenSignalled("");  // an empty payload: 40 by 24
    ASSERT_NE(s.op, nullptr);
    ASSERT_TRUE(Type(*s.op, "stty size", "24 40"));
    const pid_t shell = ShellPid(*s.op);
    ASSERT_GT(shell, 0);
    if (c.foreground_job) {
      s.op->Send("raw", "sleep 1000\n");
      ASSERT_TRUE(tarvo::testing::Eventually([&] { return process::testing::Session(shell).size() >= 2; }));
    }
    c.end(s);
    ASSERT_TRUE(s.call->WaitClosed());
    const auto last = s.call->Responses().back();
    if (c.success) {
      EXPECT_EQ(last.Status, types::CallableStatusSuccess);
    } else {
      EXPECT_EQ(last.Status, types::CallableStatusFailed);
      EXPECT_EQ(last.Msg, "The session terminated with non-zero exit code.");
    }
    s.end();
    EXPECT_TRUE(tarvo::testing::Eventually([&] { return process::testing::Session(shell).empty(); }));
    EXPECT_TRUE(NoChildrenLeft(Peers({s.op.get()})));
    EXPECT_TRUE(process::testing::Zombies().empty());
  }
}

TEST_F(ShellWebRTC, ADirectSessionOutlivesItsCallUntilItEnds) {
  for (const std::string end : {"control", "raw closed"}) {
    SCOPED_TRACE(end);
    auto op = Operator::Start(false, {"data"});
    ASSERT_NE(op, nullptr);
    // The call has ended (and its context with it) once OpenDirect returns.
    const std::string id = OpenDirect(*op);
    ASSERT_EQ(id.size(), 32U);
    ASSERT_TRUE(Type(*op, "stty size", "24 40"));
    ASSERT_TRUE(Type(*op, "echo hi", "hi\r\n"));
    EXPECT_TRUE(agent->WaitForLogged({"unknown data channel label", "data"}));
    op->Send("control", R"({"type":0,"cols":100,"rows":30})");
    ASSERT_TRUE(op->ReadUntil("control", R"({"type":0,"success":true})"));
    const pid_t shell = ShellPid(*op);
    ASSERT_GT(shell, 0);
    op->Send("raw", "sleep 1000\n");
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return process::testing::Session(shell).size() >= 2; }));
    if (end == "control") {
      op->Send("control", R"({"type":1})");
    } else {
      op->CloseChannel("raw");
    }
    EXPECT_TRUE(agent->WaitForLogged({"stopped shell session", id}));
    EXPECT_TRUE(tarvo::testing::Eventually([&] { return process::testing::Session(shell).empty(); }));
    EXPECT_TRUE(NoChildrenLeft(Peers({op.get()})));
    EXPECT_TRUE(process::testing::Zombies().empty());
  }
}

TEST_F(ShellWebRTC, ASignalledSessionWhoseOperatorNeverComesEndsWithItsCall) {
  // {}: a terminal of 0 by 0 until the operator resizes it.
  auto call = agent->StartCall("shell", "startSession", "{}", std::chrono::minutes(3));
  ASSERT_TRUE(call);
  CallReader reader(call->queue, call->context);
  ASSERT_TRUE(tarvo::testing::Eventually(
      [&] {
        for (const auto& r : reader.Responses()) {
          if (r.Status == types::CallableStatusProgress && r.Msg.starts_with("Connecting")) {
            return true;
          }
        }
        return false;
      },
      kPeerWait));
  EXPECT_EQ(reader.Responses().front().Status, types::CallableStatusSuccess);
  call->end();
  EXPECT_TRUE(reader.WaitClosed());
  EXPECT_TRUE(agent->WaitForLogged({"cancelled shell session bringup"}));
  EXPECT_TRUE(agent->WaitForLogged({"stopped shell session"}));
  EXPECT_EQ(agent->Logged({"the session failed to start"}), 0U);
  EXPECT_TRUE(NoChildrenLeft(Peers({})));
}

TEST_F(ShellWebRTC, TheComponentsStopEndsItsSessions) {
  auto s = OpenSignalled(R"({"cols":80,"rows":24})");
  ASSERT_NE(s.op, nullptr);
  auto direct = Operator::Start(false);
  ASSERT_NE(direct, nullptr);
  ASSERT_EQ(OpenDirect(*direct).size(), 32U);
  const pid_t signalled_shell = ShellPid(*s.op);
  const pid_t direct_shell = ShellPid(*direct);
  ASSERT_GT(signalled_shell, 0);
  ASSERT_GT(direct_shell, 0);
  s.op->Send("raw", "sleep 1000\n");
  direct->Send("raw", "sleep 1000\n");
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    return process::testing::Session(signalled_shell).size() >= 2 && process::testing::Session(direct_shell).size() >= 2;
  }));
  ASSERT_TRUE(agent->PushSettings(json::array(), "2").has_value());
  ASSERT_TRUE(agent->WaitForGone("shell:shell"));
  EXPECT_TRUE(s.call->WaitClosed());
  s.end();
  EXPECT_TRUE(tarvo::testing::Eventually([&] {
    return process::testing::Session(signalled_shell).empty() && process::testing::Session(direct_shell).empty();
  }));
  EXPECT_TRUE(NoChildrenLeft(Peers({s.op.get(), direct.get()})));
  EXPECT_TRUE(process::testing::Zombies().empty());
}

}  // namespace
}  // namespace tarvo::kinds::shell
