#include "internal/components/int/command-receiver/receiver.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/shared/embedded-types/init.h"
#include "testing/platform_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "tusker/tusker.v1.pb.h"

namespace tarvo::kinds::command_receiver {
namespace {

using namespace std::chrono_literals;
namespace pb = ::tusker::v1;

types::CommandResponse R(const std::string& tx, std::uint32_t status, std::string msg = "", std::string payload = "") {
  types::CommandResponse response;
  response.Tx = tx;
  response.Status = status;
  response.Msg = std::move(msg);
  response.Payload = std::move(payload);
  return response;
}

constexpr const char* kStream = "/tusker.v1.CommandReceiver/RegisterReceiver";

// The executor's place: records each command and keeps its callback.
class FakeExecutor final : public types::Commandable {
 public:
  struct Started {
    std::string tx;
    types::TarvoURI uri;
    std::map<std::string, std::string> params;
    types::TimePoint deadline;
    types::CommandResultCallback cb;
  };
  bool CmdStatus(const types::CommandTransactionID&) override { return false; }
  Status StartCmd(const types::CommandTransactionID& tx, const types::TarvoURI& uri,
                  const std::map<std::string, std::string>& params, types::TimePoint deadline,
                  types::CommandResultCallback cb) override {
    const core::MutexLock lock(mu);
    started.push_back({tx, uri, params, deadline, std::move(cb)});
    if (tx == "busy") {
      return Fail("transaction id already in use");
    }
    return Ok();
  }
  Status StopCmd(const types::CommandTransactionID&) override { return Ok(); }
  std::vector<Started> Commands() {
    const core::MutexLock lock(mu);
    return started;
  }
  core::Mutex mu;
  std::vector<Started> started TARVO_GUARDED_BY(mu);
};

struct Env : service_receiver::testutil::RobotContext {
  Env() {
    auto started = testing::PlatformDouble::Start();
    EXPECT_TRUE(started.has_value());
    platform = std::move(*started);
    BuildRobot(platform->grpc_address());
    registry::Register(ctx, std::shared_ptr<types::Commandable>(executor));
    receiver_ctx = dependency::Inherit(ctx);
    registry::Register(receiver_ctx, types::NewComponentName(kKind, "cmd1"));
    receiver->SetLog(log);
    embedded_types::InitEmbeddedTypes(*receiver, receiver_ctx);
  }
  ~Env() {
    if (receiver->State() == types::v1::ComponentStarted) {
      (void)receiver->Stop();
    }
    cancel();
    platform->Stop();
  }

  // Starts the receiver and opens its first stream.
  void Open() {
    types::v1::ComponentConfig config;
    config.Settings = std::make_shared<const nlohmann::json>(nlohmann::json{{"name", "cmd1"}});
    ASSERT_TRUE(receiver->SetConfig(config).has_value());
    ASSERT_TRUE(receiver->Start(receiver_ctx).has_value());
    ASSERT_TRUE(OpenNext(1));
  }
  bool OpenNext(std::size_t n) {
    return tarvo::testing::Eventually([&] {
      if (platform->Calls(kStream).size() >= n && platform->OpenStreams(kStream) == 1) {
        return true;
      }
      clock.Advance(100ms);
      return false;
    });
  }
  std::size_t Logged(std::string_view msg) const { return LogCount(msg); }
  bool PushAndWait(const pb::RequestChannelMessage& m) {
    const std::size_t before = Logged("received command stream message");
    if (!platform->Push(kStream, m)) {
      return false;
    }
    return tarvo::testing::Eventually([&] { return Logged("received command stream message") > before; });
  }
  std::vector<pb::CommandResponse> Responses() const {
    std::vector<pb::CommandResponse> out;
    for (const auto& m : platform->Received<pb::ResponseChannelMessage>(kStream)) {
      if (m.has_commandresponse()) {
        out.push_back(m.commandresponse());
      }
    }
    return out;
  }
  std::size_t Heartbeats() const {
    std::size_t n = 0;
    for (const auto& m : platform->Received<pb::ResponseChannelMessage>(kStream)) {
      n += m.has_heartbeat() ? 1 : 0;
    }
    return n;
  }
  bool WaitForResponses(std::size_t n) const {
    return tarvo::testing::Eventually([&] { return Responses().size() >= n; });
  }

  ScopedManualClock clock;
  std::unique_ptr<testing::PlatformDouble> platform;
  Context receiver_ctx;
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
};

pb::RequestChannelMessage Request(std::string tx, pb::CommandResponseLevel level, std::uint64_t deadline_ms) {
  pb::RequestChannelMessage m;
  auto* r = m.mutable_commandrequest();
  r->set_txid(std::move(tx));
  r->mutable_uri()->mutable_path()->set_component("command-executor");
  r->mutable_uri()->mutable_path()->set_topic("dock");
  (*r->mutable_parameters())["speed"] = "2";
  r->set_reslevel(level);
  r->set_deadlinems(deadline_ms);
  return m;
}

std::uint64_t InAMinute() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>((time::Now() + 60s).time_since_epoch()).count());
}

std::string Summary(const pb::CommandResponse& r) {
  if (r.has_ack()) {
    return "ack " + pb::AckStatus_Name(r.ack().status());
  }
  if (r.has_return_()) {
    return "return " + r.return_().payload();
  }
  return "result " + pb::ResultStatus_Name(r.result().status()) +
         (r.result().message().empty() ? "" : " " + r.result().message());
}

std::vector<std::string> Summaries(const std::vector<pb::CommandResponse>& all, const std::string& tx) {
  std::vector<std::string> out;
  for (const auto& r : all) {
    if (r.txid() == tx) {
      out.push_back(Summary(r));
    }
  }
  return out;
}

TEST(CommandReceiverTest, CommandsReachTheExecutorAndTheirResponsesFollowTheLevel) {
  Env env;
  env.Open();
  const auto calls = env.platform->Calls(kStream);
  EXPECT_EQ(calls[0].Metadata("r-cs"), "rover7");
  EXPECT_EQ(calls[0].Metadata("r-v"), "9.8.7");
  EXPECT_FALSE(calls[0].Metadata("authorization").has_value());
  struct Case {
    pb::CommandResponseLevel level;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {pb::ALL, {"ack RECEIVED", "ack PROGRESS", "return out", "result COMPLETE_SUCCESS"}},
      {pb::RETURN_AND_RESULT, {"return out", "result COMPLETE_SUCCESS"}},
      {pb::RESULT_ONLY, {"result COMPLETE_SUCCESS"}},
      {pb::NONE, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(pb::CommandResponseLevel_Name(c.level));
    const std::string tx = "tx-" + std::to_string(++n);
    ASSERT_TRUE(env.PushAndWait(Request(tx, c.level, InAMinute())));
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.executor->Commands().size() == std::size_t(n); }));
    auto command = env.executor->Commands().back();
    EXPECT_EQ(command.tx, tx) << "the command runs at every level";
    EXPECT_EQ(command.uri.Scheme, "cmd");
    EXPECT_EQ(command.params.at("speed"), "2");
    command.cb(R(tx, types::CommandStatusInProgress));
    command.cb(R(tx, types::CommandStatusReturn, "", "out"));
    command.cb(R(tx, types::CommandStatusSuccess));
    // The double reads the stream on its own; wait for what should come.
    EXPECT_TRUE(tarvo::testing::Eventually([&] { return Summaries(env.Responses(), tx).size() >= c.want.size(); }));
    EXPECT_EQ(Summaries(env.Responses(), tx), c.want);
  }
  // One more command whose result does arrive: nothing of the NONE command
  // came before it either.
  ASSERT_TRUE(env.PushAndWait(Request("tx-last", pb::RESULT_ONLY, InAMinute())));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.executor->Commands().size() == std::size_t(n + 1); }));
  env.executor->Commands().back().cb(R("tx-last", types::CommandStatusSuccess));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return !Summaries(env.Responses(), "tx-last").empty(); }));
  EXPECT_TRUE(Summaries(env.Responses(), "tx-" + std::to_string(n)).empty());
}

TEST(CommandReceiverTest, ExpiredDeadlinesAreAnsweredWithoutStartingTheCommand) {
  Env env;
  env.Open();
  struct Case {
    std::string tx;
    pb::CommandResponseLevel level;
    std::uint64_t deadline;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"zero", pb::ALL, 0, {"ack RECEIVED", "result TIMED_OUT received command had expired deadline"}},
      {"past", pb::RESULT_ONLY, 1500, {"result TIMED_OUT received command had expired deadline"}},
      {"none", pb::NONE, 1500, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tx);
    ASSERT_TRUE(env.PushAndWait(Request(c.tx, c.level, c.deadline)));
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return Summaries(env.Responses(), c.tx).size() == c.want.size(); }));
    EXPECT_EQ(Summaries(env.Responses(), c.tx), c.want);
  }
  EXPECT_TRUE(env.executor->Commands().empty());
  EXPECT_EQ(env.Logged("received command had expired deadline"), 3u);
}

TEST(CommandReceiverTest, ARefusedCommandIsLoggedAndLaterReportsStillGoUp) {
  Env env;
  env.Open();
  ASSERT_TRUE(env.PushAndWait(Request("busy", pb::ALL, InAMinute())));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.Logged("failed to start command") == 1; }));
  env.executor->Commands().back().cb(R("busy", types::CommandStatusFatal, "x"));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return Summaries(env.Responses(), "busy").size() >= 2; }));
  EXPECT_EQ(Summaries(env.Responses(), "busy"), (std::vector<std::string>{"ack RECEIVED", "result FATAL x"}));
}

TEST(CommandReceiverTest, HeartbeatsComeAfterTwoSecondsWithoutASend) {
  Env env;
  env.Open();
  ASSERT_TRUE(env.PushAndWait(pb::RequestChannelMessage()));  // unexpected content: the stream is given up
  ASSERT_TRUE(tarvo::testing::Eventually(
      [&] { return env.Logged("unexpected type of content in gRPC RequestChannelMessage") == 1; }));
  ASSERT_TRUE(env.OpenNext(2));
  pb::RequestChannelMessage hb;
  hb.mutable_heartbeat();
  ASSERT_TRUE(env.PushAndWait(hb));
  const std::size_t before = env.Heartbeats();
  env.clock.Advance(1s);
  ASSERT_TRUE(env.PushAndWait(Request("tx-1", pb::ALL, InAMinute())));  // RECEIVED is a send
  ASSERT_TRUE(env.WaitForResponses(1));
  // The platform can have the response before the sending task re-arms the
  // heartbeat; the log line comes after the re-arming.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.Logged("sent command response message") >= 1; }));
  env.clock.Advance(1500ms);
  EXPECT_EQ(env.Heartbeats(), before) << "the send re-armed the heartbeat";
  env.clock.Advance(500ms);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.Heartbeats() == before + 1; }));
  // The stream goes when the platform stays silent for 10 s; a response for
  // it afterwards is dropped, not carried to the next stream.
  env.clock.Advance(8s);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.Logged("command stream watchdog strike") == 1; }));
  env.executor->Commands().back().cb(R("tx-1", types::CommandStatusSuccess));
  EXPECT_EQ(env.Logged("command response send failed: no healthy command stream"), 1u);
  ASSERT_TRUE(env.OpenNext(3));
  EXPECT_EQ(Summaries(env.Responses(), "tx-1"), std::vector<std::string>{"ack RECEIVED"});
}

// Once the stream works, the heartbeats either way wake the receiver's
// task no more: the platform's are noted as they are read, the receiver's
// own are written from the timer's step, and the watchdog counts from the
// last of them.
TEST(CommandReceiverTest, HeartbeatsOfAWorkingStreamLeaveTheReceiversTaskAsleep) {
  Env env;
  env.Open();
  pb::RequestChannelMessage hb;
  hb.mutable_heartbeat();
  ASSERT_TRUE(env.PushAndWait(hb));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.Logged("command stream healthy") == 1; }));
  const auto task = [](std::string_view name) { return name == "cmd-receiver"; };
  const long before = tarvo::testing::VoluntarySwitches(task);
  const std::size_t sent = env.Heartbeats();
  constexpr std::size_t kRounds = 6;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    ASSERT_TRUE(env.PushAndWait(hb));
    env.clock.Advance(2s);
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.Heartbeats() >= sent + round; }));
  }
  // Each round woke it three times before: the platform's heartbeat, the
  // tick and its write's completion.
  EXPECT_LT(tarvo::testing::VoluntarySwitches(task) - before, static_cast<long>(kRounds) / 2);
  env.clock.Advance(7s);  // 9 s after the platform's last heartbeat
  EXPECT_EQ(env.Logged("command stream watchdog strike"), 0u) << "the last heartbeat counts";
  env.clock.Advance(1s);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.Logged("command stream watchdog strike") == 1; }));
  EXPECT_TRUE(env.OpenNext(2));
}

TEST(CommandReceiverTest, HealthAndWireSizesAreReported) {
  Env env;
  env.Open();
  pb::RequestChannelMessage hb;
  hb.mutable_heartbeat();
  ASSERT_TRUE(env.PushAndWait(hb));
  env.clock.Advance(1s);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return !env.published->Values("commands/cmd1/wiresizeDown").empty(); }));
  EXPECT_GT(env.published->Values("commands/cmd1/wiresizeDown")[0].value.get<std::uint64_t>(), 0u);
  ASSERT_TRUE(env.receiver->Stop().has_value());
  const auto healthy = env.published->Values("commands/cmd1/healthy");
  ASSERT_EQ(healthy.size(), 2u);
  EXPECT_TRUE(healthy[0].value.get<bool>());
  EXPECT_FALSE(healthy[1].value.get<bool>()) << "stopping a healthy stream reports it";
  EXPECT_EQ(env.Logged("command context cancelled"), 1u);
}

}  // namespace
}  // namespace tarvo::kinds::command_receiver
