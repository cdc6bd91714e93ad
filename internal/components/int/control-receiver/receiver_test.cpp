#include "internal/components/int/control-receiver/receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/manual_clock.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/control-router-in/router.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/init.h"
#include "quoits/quoits.pb.h"
#include "testing/platform_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::control_receiver {
namespace {

using namespace std::chrono_literals;
namespace pb = ::quoits::v1;

constexpr const char* kStream = "/quoits.v1.RobotControl/ConnectRobotWithAckStream";

// A component with the control part: "move" acknowledges with its payload,
// "later" keeps the callback for the test to call after the stream is gone.
class Arm final : public types::Component, public embedded_types::DefaultControllable {
 public:
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
  std::atomic<int> handled = 0;
};

// The agent's side: registry, real inward control router, the "arm1"
// controllable and the receiver, against the double, under a manual clock.
struct Env : service_receiver::testutil::RobotContext {
  Env() {
    auto started = testing::PlatformDouble::Start();
    EXPECT_TRUE(started.has_value());
    platform = std::move(*started);
    BuildRobot(platform->grpc_address());
    EXPECT_TRUE(inward->SetConfig({}).has_value());
    EXPECT_TRUE(inward->Start(ctx).has_value());
    registry::Register(ctx, std::shared_ptr<types::InwardControlRouter>(inward));

    arm_ctx = dependency::Inherit(ctx);
    registry::Register(arm_ctx, types::NewComponentName("arm", "arm1"));
    embedded_types::InitEmbeddedTypes(*arm, arm_ctx);
    arm->SetControlHandler("move", [this](std::shared_ptr<types::ControlMessage> m) {
      arm->handled++;
      return embedded_types::ControllableResult{
          std::make_shared<types::ControlAck>(types::ControlAck{"", "moved " + m->Payload(), true, "final"}),
          std::nullopt};
    });
    registry::Register(arm_ctx, std::shared_ptr<types::Controllable>(arm));

    receiver_ctx = dependency::Inherit(ctx);
    registry::Register(receiver_ctx, types::NewComponentName(kKind, "ctl1"));
    receiver->SetLog(log);
    embedded_types::InitEmbeddedTypes(*receiver, receiver_ctx);
  }
  ~Env() {
    if (receiver->State() == types::v1::ComponentStarted) {
      (void)receiver->Stop();
    }
    (void)inward->Stop();
    cancel();
    platform->Stop();
  }

  Status Start(nlohmann::json settings = {{"name", "ctl1"}}) {
    types::v1::ComponentConfig config;
    config.Settings = std::make_shared<const nlohmann::json>(std::move(settings));
    if (auto set = receiver->SetConfig(config); !set) {
      return set;
    }
    return receiver->Start(receiver_ctx);
  }

  // Lets the back-off pass until the n-th stream is open.
  // The clock moves (through any back-off) only until the agent says its
  // n-th stream's loop has started: the loop arms its heartbeat ticker just
  // after that, so a test knows the ticker's start to within one step. (The
  // double's record of the call is no such mark: the agent's side of a call
  // can be open before the double's handler has run.)
  bool OpenNext(std::size_t n) {
    return tarvo::testing::Eventually([&] {
      if (Logged("control receiver loop started") >= n) {
        return platform->Calls(kStream).size() >= n && platform->OpenStreams(kStream) == 1;
      }
      clock.Advance(100ms);
      return false;
    });
  }

  std::vector<pb::ControlAck> Acks(bool heartbeats = false) const {
    std::vector<pb::ControlAck> out;
    for (auto& ack : platform->Received<pb::ControlAck>(kStream)) {
      if ((ack.txid() == "hb") == heartbeats) {
        out.push_back(std::move(ack));
      }
    }
    return out;
  }
  bool WaitForAcks(std::size_t n) const {
    return tarvo::testing::Eventually([&] { return Acks().size() >= n; });
  }
  std::size_t Logged(std::string_view msg) const { return LogCount(msg); }
  bool PushAndWait(const pb::ControlMessage& m) {
    const std::size_t before = Logged("control stream healthy") + Logged("received heartbeat on control stream") +
                               Logged("received control message") + Logged("failed to parse control message destination");
    if (!platform->Push(kStream, m)) {
      return false;
    }
    return tarvo::testing::Eventually([&] {
      return Logged("control stream healthy") + Logged("received heartbeat on control stream") +
                 Logged("received control message") + Logged("failed to parse control message destination") >
             before;
    });
  }

  ScopedManualClock clock;
  std::unique_ptr<testing::PlatformDouble> platform;
  Context arm_ctx;
  Context receiver_ctx;
  std::shared_ptr<control_router_in::Router> inward = std::make_shared<control_router_in::Router>();
  std::shared_ptr<Arm> arm = std::make_shared<Arm>();
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
};

pb::ControlMessage Wire(std::string destination, std::string txid, std::string payload = "{}") {
  pb::ControlMessage m;
  m.set_destination(std::move(destination));
  m.set_txid(std::move(txid));
  m.set_payload(std::move(payload));
  return m;
}

pb::ControlMessage Heartbeat() { return Wire("", "hb"); }

TEST(ControlReceiverTest, MessagesReachTheControllableAndTheirAcksReturnOnTheStream) {
  Env env;
  ASSERT_TRUE(env.Start().has_value());
  ASSERT_TRUE(env.OpenNext(1));
  const auto calls = env.platform->Calls(kStream);
  EXPECT_EQ(calls[0].Metadata("r-cs"), "rover7");
  EXPECT_EQ(calls[0].Metadata("r-p"), "p-alpha");
  EXPECT_EQ(calls[0].Metadata("r-v"), "9.8.7");
  EXPECT_FALSE(calls[0].Metadata("authorization").has_value()) << "no token over plain text";

  ASSERT_TRUE(env.PushAndWait(Heartbeat()));
  EXPECT_EQ(env.arm->handled, 0) << "a heartbeat reaches nobody";
  ASSERT_TRUE(env.PushAndWait(Wire("rover7.p-alpha/arm1/move", "tx-7", "left")));
  ASSERT_TRUE(env.WaitForAcks(1));
  auto acks = env.Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].txid(), "tx-7");
  EXPECT_EQ(acks[0].stage(), "final");
  EXPECT_TRUE(acks[0].success());
  EXPECT_EQ(acks[0].message(), "moved left");
  EXPECT_EQ(acks[0].seq(), 0);
  EXPECT_EQ(env.arm->handled, 1);
  const auto healthy = env.published->Values("control/ctl1/healthy");
  ASSERT_EQ(healthy.size(), 1u);
  EXPECT_TRUE(healthy[0].async);
}

TEST(ControlReceiverTest, UndeliverableMessagesAreAnsweredWithAFailedFinalAck) {
  struct Case {
    std::string destination;
    std::string message;  // the start of the ack's message
  };
  const std::vector<Case> cases = {
      {"rover7.p-alpha/gripper/open", "no route to control endpoint: "},
      {"not a uri", "failed to parse control message destination: "},
  };
  Env env;
  ASSERT_TRUE(env.Start().has_value());
  ASSERT_TRUE(env.OpenNext(1));
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    ASSERT_TRUE(env.PushAndWait(Wire(c.destination, "tx-" + std::to_string(++n))));
    ASSERT_TRUE(env.WaitForAcks(n));
    const auto ack = env.Acks().back();
    EXPECT_EQ(ack.txid(), "tx-" + std::to_string(n));
    EXPECT_FALSE(ack.success());
    EXPECT_EQ(ack.stage(), "final");
    EXPECT_EQ(ack.message().rfind(c.message, 0), 0u) << ack.message();
  }
  EXPECT_EQ(env.arm->handled, 0);
}

TEST(ControlReceiverTest, HeartbeatsEveryTwoSecondsAndTheWatchdogGivesASilentStreamUp) {
  Env env;
  ASSERT_TRUE(env.Start().has_value());
  ASSERT_TRUE(env.OpenNext(1));
  // The double sees the stream before the agent's listening loop (and its
  // heartbeat ticker) starts; a delivered message shows the loop is running.
  ASSERT_TRUE(env.PushAndWait(Heartbeat()));
  // OpenNext may have moved the clock one last 100 ms step just before the
  // loop armed its ticker, so the ticker's start is known to within that
  // step: none by 1.8 s, one by 2 s.
  env.clock.Advance(1800ms);
  EXPECT_EQ(env.Acks(true).size(), 0u);
  env.clock.Advance(200ms);
  // The platform can have a heartbeat before the receiver has handled its
  // write, and one that falls due while the one before is in flight is
  // skipped: the next period starts once the receiver is done with it.
  ASSERT_TRUE(tarvo::testing::Eventually(
      [&] { return env.receiver->HeartbeatsDone() == 1 && env.Acks(true).size() == 1; }));
  env.clock.Advance(2s);
  ASSERT_TRUE(tarvo::testing::Eventually(
      [&] { return env.receiver->HeartbeatsDone() == 2 && env.Acks(true).size() == 2; }));
  const auto hb = env.Acks(true).front();
  EXPECT_FALSE(hb.success());
  EXPECT_EQ(hb.stage(), "");
  // A heartbeat from the platform keeps the stream; silence does not.
  ASSERT_TRUE(env.PushAndWait(Heartbeat()));
  env.clock.Advance(8s);
  EXPECT_EQ(env.Logged("control stream watchdog strike"), 0u);
  env.clock.Advance(2s);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.Logged("control stream watchdog strike") == 1; }));
  ASSERT_TRUE(env.OpenNext(2)) << "a new stream after the back-off";
  const auto healthy = env.published->Values("control/ctl1/healthy");
  ASSERT_EQ(healthy.size(), 2u);
  EXPECT_FALSE(healthy[1].value.get<bool>());
}

// Once the stream works, the heartbeats either way wake the receiver's
// task no more: the platform's are noted as they are read, the receiver's
// own are written from the ticker's step, and the watchdog counts from the
// last of them.
TEST(ControlReceiverTest, HeartbeatsOfAWorkingStreamLeaveTheReceiversTaskAsleep) {
  Env env;
  ASSERT_TRUE(env.Start().has_value());
  ASSERT_TRUE(env.OpenNext(1));
  ASSERT_TRUE(env.PushAndWait(Heartbeat()));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.Logged("control stream healthy") == 1; }));
  const auto task = [](std::string_view name) { return name == "ctl-receiver"; };
  const long before = tarvo::testing::VoluntarySwitches(task);
  constexpr std::size_t kRounds = 6;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    ASSERT_TRUE(env.PushAndWait(Heartbeat()));
    env.clock.Advance(2s);
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.Acks(true).size() >= round; }));
  }
  // Each round woke it three times before: the platform's heartbeat, the
  // tick and its write's completion.
  EXPECT_LT(tarvo::testing::VoluntarySwitches(task) - before, static_cast<long>(kRounds) / 2);
  env.clock.Advance(7s);  // 9 s after the platform's last heartbeat
  EXPECT_EQ(env.Logged("control stream watchdog strike"), 0u) << "the last heartbeat counts";
  env.clock.Advance(1s);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return env.Logged("control stream watchdog strike") == 1; }));
  EXPECT_TRUE(env.OpenNext(2));
}

TEST(ControlReceiverTest, AnAckAfterItsStreamIsGoneFails) {
  Env env;
  types::ControlAckCallback kept;
  env.arm->SetControlHandler("later", [](std::shared_ptr<types::ControlMessage>) {
    return embedded_types::ControllableResult{
        std::make_shared<types::ControlAck>(types::ControlAck{"", "queued", true, "queued"}), std::nullopt};
  });
  ASSERT_TRUE(env.Start().has_value());
  ASSERT_TRUE(env.OpenNext(1));
  // The inward router passes the stream's own sender; keep it through a
  // controllable that answers later.
  class Keeper final : public types::Controllable {
   public:
    explicit Keeper(types::ControlAckCallback& out) : out_(out) {}
    Status HandleControl(std::shared_ptr<types::ControlMessage>, types::ControlAckCallback ack) override {
      out_ = ack;
      types::ControlAck first{"tx-1", "queued", true, "queued"};
      return ack(&first);
    }
    std::string Root() override { return "keeper"; }

   private:
    types::ControlAckCallback& out_;
  };
  registry::Register(env.arm_ctx, std::shared_ptr<types::Controllable>(std::make_shared<Keeper>(kept)));
  ASSERT_TRUE(env.PushAndWait(Wire("rover7.p-alpha/keeper/x", "tx-1")));
  ASSERT_TRUE(env.WaitForAcks(1));
  ASSERT_TRUE(kept != nullptr);
  types::ControlAck later{"tx-1", "done", true, "final"};
  EXPECT_TRUE(kept(&later).has_value()) << "from another task, while the stream is open";
  ASSERT_TRUE(env.WaitForAcks(2));
  ASSERT_TRUE(env.receiver->Stop().has_value());
  EXPECT_FALSE(kept(&later).has_value()) << "the stream is gone";
  EXPECT_EQ(env.Acks().size(), 2u);
  kept = nullptr;
}

TEST(ControlReceiverTest, RepeatedRegistrationFailuresAreLoggedOnce) {
  Env env;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(env.platform->FailNext(kStream, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")).has_value());
  }
  ASSERT_TRUE(env.Start().has_value());
  // Each failed attempt waits longer: keep moving time until the fifth
  // stream stays open.
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    if (env.platform->OpenStreams(kStream) == 1 && env.platform->Calls(kStream).size() >= 5) {
      return true;
    }
    env.clock.Advance(500ms);
    return false;
  }));
  // The last failure may still be on its way into the log. (On a loaded
  // machine the moving clock can also end a failing attempt another way, so
  // the count of these lines is not exact.)
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    return tarvo::testing::LogEntriesWith(*env.lines, "error on control stream; unknown gRPC error").size() >= 3;
  }));
  std::size_t warned = 0;
  std::size_t repeated = 0;
  for (const auto& line : tarvo::testing::LogEntriesWith(*env.lines, "error on control stream; unknown gRPC error")) {
    (line["level"] == "warn" ? warned : repeated)++;
  }
  EXPECT_EQ(warned, 1u) << "the first failure at warn";
  EXPECT_GE(repeated, 2u) << "its repeats at debug";
}

TEST(ControlReceiverTest, SettingsAndLifecycle) {
  Env env;
  types::v1::ComponentConfig bad;
  bad.Settings = std::make_shared<const nlohmann::json>(nlohmann::json{{"address", "[::1"}});
  auto refused = env.receiver->SetConfig(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "failed to parse address");
  EXPECT_EQ(env.receiver->Start(env.receiver_ctx).error().what(),
            "attempted to start component without configuration loaded");
  ASSERT_TRUE(env.Start().has_value());
  EXPECT_EQ(env.receiver->ComponentAddress(), "/ctl1");
  EXPECT_EQ(env.receiver->SetConfig({}).error().what(), "attempted to load configuration while started");
  ASSERT_TRUE(env.receiver->Stop().has_value());
  EXPECT_EQ(env.receiver->Stop().error().what(), "attempted to stop component which is not started");
}

}  // namespace
}  // namespace tarvo::kinds::control_receiver
