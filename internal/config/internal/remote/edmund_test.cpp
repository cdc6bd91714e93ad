#include "internal/config/internal/remote/edmund.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/support/channel_arguments.h>

#include "clientkit/common/dialer.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/auth/auth.h"
#include "corelib/cbor/cbor.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "edmund/v2/edmund.pb.h"
#include "internal/config/group/config_manager.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/networker/stream_queue.h"
#include "testing/platform_double.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "testing/tcp_relay.h"

namespace tarvo::config::remote {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using tarvo::testing::PlatformDouble;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
namespace pb = ::edmund::v2;

constexpr char kStream[] = "/edmund.v2.ConfigReceiver/RegisterReceiver";
constexpr char kAttributes[] = "/edmund.v2.ConfigReceiver/SetAttributes";
constexpr char kMd5OfNothing[] = "d41d8cd98f00b204e9800998ecf8427e";

class CountingAuther final : public auth::Auther {
 public:
  void ForceTokenExpire() override { ++forced; }
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override { return id_; }
  void RefreshTokenCB(auth::TokenRefresher) override {}
  std::atomic<int> forced{0};

 private:
  std::shared_ptr<auth::RobotIdentity> id_ = auth::NewRobotIdentity("rover7", "p-alpha", "", "token-1", "");
};

// A group's handler: records what it is given and answers by the group's
// behaviour.
class RecordingHandler final : public RemoteUpdateHandler {
 public:
  using Behaviour = std::function<Result<bool>(const RemoteUpdate&)>;
  explicit RecordingHandler(Behaviour behaviour = [](const RemoteUpdate&) { return true; })
      : behaviour_(std::move(behaviour)) {}
  Result<bool> ApplyRemoteUpdate(const Context&, const RemoteUpdate& update) override {
    core::MutexLock lock(mu_);
    updates_.push_back(update);
    return behaviour_(update);
  }
  std::vector<RemoteUpdate> Updates() {
    core::MutexLock lock(mu_);
    return updates_;
  }

 private:
  core::Mutex mu_;
  Behaviour behaviour_ TARVO_GUARDED_BY(mu_);
  std::vector<RemoteUpdate> updates_ TARVO_GUARDED_BY(mu_);
};

// Options fast enough for tests: heartbeats every 200 ms, a 1.5 s watchdog
// and back-offs of at most 200 ms.
EdmundOptions Fast() {
  EdmundOptions o;
  o.heartbeat_period = 200ms;
  o.watchdog_period = 1500ms;
  o.backoff_min = 20ms;
  o.backoff_max = 200ms;
  o.dial_options.push_back([](grpc::ChannelArguments& args) {
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  });
  return o;
}

class EdmundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PlatformDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    platform_ = std::move(*started);
  }
  void TearDown() override {
    manager_.reset();
    cancel_();
    platform_->Stop();
  }

  // The manager's context: a tenant store with the identity holder, the
  // platform's gRPC address (address, or the double's) and the host record.
  Context MakeContext(const std::string& address, bool with_platform = true) {
    auto [base, cancel] = WithCancel(Context());
    cancel_ = cancel;
    Context ctx = registry::ContextWithRegistry(base, std::make_shared<logging::Logger>(log_));
    registry::Register(ctx, std::shared_ptr<auth::Auther>(auther_));
    registry::Register(ctx, types::NewHost("1.2.3", "b42", "stable"));
    registry::Register(ctx, types::NewComponentName("root", "root"));
    if (with_platform) {
      registry::Register(ctx, *types::NewPlatformURI("https://api.test", address, "ntp://127.0.0.1:1", "https://p"));
    }
    return ctx;
  }

  void Start(EdmundOptions options = Fast(), std::string address = "") {
    ctx_ = MakeContext(address.empty() ? platform_->grpc_address() : address);
    manager_ = NewEdmundManager(ctx_, log_, false, std::move(options));
  }

  // Starts the manager with options through a relay (kept in relay) in
  // front of the platform, manages group and waits until the first stream is
  // up and has sent.
  void StartThroughRelay(EdmundOptions options, const std::string& group,
                         std::unique_ptr<tarvo::testing::TcpRelay>& relay) {
    auto relayed = tarvo::testing::TcpRelay::Start(platform_->grpc_port());
    ASSERT_TRUE(relayed.has_value()) << relayed.error().what();
    Start(std::move(options), (*relayed)->address());
    relay = std::move(*relayed);
    Manage(group, ctx_);
    ASSERT_TRUE(platform_->WaitForCalls(kStream, 1, kTestWait));
    PushHeartbeat();
    ASSERT_TRUE(WaitForSent(1));
  }

  std::shared_ptr<RecordingHandler> Manage(const std::string& name, const Context& ctx,
                                           RecordingHandler::Behaviour behaviour = [](const RemoteUpdate&) {
                                             return true;
                                           }) {
    auto handler = std::make_shared<RecordingHandler>(std::move(behaviour));
    EXPECT_TRUE(manager_->ManageGroup(ctx, name, handler));
    return handler;
  }

  // What the agent sent on the stream, without heartbeats, as text:
  // "+group" / "-group" for registrations, "ack group STATUS msg" for acks.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& r : platform_->Received<pb::ConfigRequest>(kStream)) {
      if (r.has_parameters()) {
        out.push_back((r.parameters().unsubscribe() ? "-" : "+") + r.parameters().configgroup());
      } else if (r.has_ack()) {
        out.push_back("ack " + r.ack().configgroup() + " " + pb::Status_Name(r.ack().status()) + " " +
                      r.ack().msg());
      }
    }
    return out;
  }
  std::vector<pb::ConfigGroupAck> Acks() const {
    std::vector<pb::ConfigGroupAck> out;
    for (const auto& r : platform_->Received<pb::ConfigRequest>(kStream)) {
      if (r.has_ack()) {
        out.push_back(r.ack());
      }
    }
    return out;
  }
  std::size_t Heartbeats() const {
    std::size_t n = 0;
    for (const auto& r : platform_->Received<pb::ConfigRequest>(kStream)) {
      n += r.has_heartbeat() ? 1 : 0;
    }
    return n;
  }
  bool WaitForSent(std::size_t n) const {
    return Eventually([&] { return Sent().size() >= n; }, kTestWait);
  }

  void PushHeartbeat() {
    pb::ConfigStreamResponse m;
    m.mutable_heartbeat();
    ASSERT_TRUE(platform_->Push(kStream, m));
  }
  void PushSettings(const std::string& group, const std::map<std::string, std::string>& items,
                    std::int64_t date = 1700000000123) {
    pb::ConfigStreamResponse m;
    auto* s = m.mutable_settings();
    s->set_configgroup(group);
    s->set_profile("default");
    s->set_version("v7");
    s->set_username("ops@example");
    s->set_dateupdated(date);
    for (const auto& [k, v] : items) {
      (*s->mutable_items())[k] = v;
    }
    ASSERT_TRUE(platform_->Push(kStream, m));
  }

  std::size_t Logged(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& line : lines_->lines()) {
      n += json::parse(line).value("msg", "") == message ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<PlatformDouble> platform_;
  std::shared_ptr<logging::MemoryOutput> lines_ = std::make_shared<logging::MemoryOutput>();
  logging::Logger log_ = logging::Logger().with_output(lines_).with_level(logging::Severity::kTrace);
  std::shared_ptr<CountingAuther> auther_ = std::make_shared<CountingAuther>();
  CancelFunc cancel_;
  Context ctx_;
  std::shared_ptr<RemoteConfigManager> manager_;
};

// With the agent's own timings: a platform that says nothing gets a heartbeat
// every 2 s and no registration, and the stream is ended after 10 s and
// opened again.
TEST_F(EdmundTest, SilentPlatformGetsOnlyHeartbeatsAndIsReopenedAfterTheWatchdog) {
  Start(EdmundOptions{});
  Manage("agent-settings", ctx_);
  ASSERT_TRUE(platform_->WaitForCalls(kStream, 1, kTestWait));
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform_->WaitForCalls(kStream, 2, 15s));
  const auto reopened = std::chrono::steady_clock::now() - opened;
  EXPECT_GE(reopened, 9500ms);
  EXPECT_LE(reopened, 12s);
  EXPECT_GE(Heartbeats(), 4u);
  EXPECT_LE(Heartbeats(), 6u);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Logged("config stream watchdog strike"), 1u);
}

TEST_F(EdmundTest, SettingsAsFirstMessageRegisterEveryGroupBeforeTheAck) {
  Start();
  auto settings = Manage("agent-settings", ctx_);
  Manage("credentials", ctx_);
  ASSERT_TRUE(platform_->WaitForCalls(kStream, 1, kTestWait));
  // A message with neither arm is dropped: it does not make the stream healthy.
  ASSERT_TRUE(platform_->Push(kStream, pb::ConfigStreamResponse{}));
  ASSERT_TRUE(Eventually([&] { return Logged("received unexpected stream message") == 1; }, kTestWait));
  EXPECT_TRUE(Sent().empty());

  const auto before = std::chrono::system_clock::now();
  PushSettings("agent-settings", {{"gnss", R"({"kind":"gnss","settings":{"port":5}})"}});
  ASSERT_TRUE(WaitForSent(3));
  const auto sent = Sent();
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.begin() + 2),
            (std::set<std::string>{"+agent-settings", "+credentials"}));
  EXPECT_EQ(sent[2], "ack agent-settings SUCCESS ");

  const auto ack = Acks().at(0);
  EXPECT_EQ(ack.profile(), "default");
  EXPECT_EQ(ack.version(), "v7");
  EXPECT_EQ(ack.dateapplied(), 1700000000123);

  const auto updates = settings->Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(*updates[0].Items, json::parse(R"({"gnss":{"kind":"gnss","settings":{"port":5}}})"));
  EXPECT_EQ(updates[0].Username, "ops@example");
  EXPECT_EQ(updates[0].Modified, std::chrono::system_clock::time_point(1700000000123ms));

  const json data = manager_->InstrumentationData();
  EXPECT_EQ(data["agent-settings"]["lastStatus"], "applied");
  EXPECT_EQ(data["agent-settings"]["lastChanged"], std::int64_t{1700000000123} * 1'000'000);
  EXPECT_GE(data["agent-settings"]["lastReceived"].get<std::int64_t>(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count() -
                std::chrono::nanoseconds(1s).count());
  EXPECT_EQ(data["agent-settings"]["user"], "ops@example");
  EXPECT_EQ(data["credentials"]["lastStatus"], "");
  EXPECT_EQ(Logged("config stream healthy"), 1u);
}

// An item pushed nested deeper than the group's file can hold (the file
// nests it two levels down, within the codecs' 512 levels), or a hundred
// thousand levels, which used to overflow the stack while the group file was
// written, is refused before it is parsed: the push is acknowledged as
// failed, nothing reaches the group, and the stream goes on acknowledging
// the next push. An item acknowledged as applied is in the group's file, up
// to the deepest one the file holds. The group is the real thing: made by
// the configuration manager, kept in its file, registered with the stream
// manager the configuration manager makes.
TEST_F(EdmundTest, ItemsNestedTooDeepAreRefusedWithAFailedAck) {
  TempDir dir;
  ctx_ = MakeContext(platform_->grpc_address());
  auto configs = NewManager(ctx_, log_, {WithLocalMode(false), WithRemoteManager(EdmundManagerFactory(Fast()))});
  auto group = configs->NewConfigGroup(ctx_, "deep", {WithFilePath(dir.path()), WithManagement(ManagementAlways)});
  ASSERT_TRUE(group.has_value()) << group.error().what();
  ASSERT_TRUE(platform_->WaitForCalls(kStream, 1, kTestWait));
  PushHeartbeat();
  ASSERT_TRUE(WaitForSent(1));
  ASSERT_EQ(Sent()[0], "+deep");

  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
  const std::string refused =
      "ERROR_UNKNOWN failed to apply config: config item \"x\" is nested deeper than 510 levels";
  // The group's file as it is on disk.
  const auto stored_in_file = [&] {
    std::ifstream in(dir.file("deep.json"));
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str()).value("/configitems/x"_json_pointer, json());
  };
  struct Case {
    const char* name;
    std::string item;
    std::string ack;   // as Sent() writes it, after "ack deep "
    json stored;       // "configitems.x" of the group afterwards, in memory and in its file
  };
  const std::vector<Case> cases = {
      {"513 arrays", nested(513), refused, nullptr},
      {"100,000 arrays", nested(100000), refused, nullptr},
      {"100,000 objects after a string of brackets",
       "{\"s\":\"[[[\"," + std::string(100000, '{').replace(0, 1, "\"a\":") + "}", refused, nullptr},
      {"512 arrays", nested(512), refused, nullptr},
      {"511 arrays", nested(511), refused, nullptr},
      {"510 arrays", nested(510), "SUCCESS ", json::parse(nested(510))},
      {"a plain item after them", "42", "SUCCESS ", 42},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    PushSettings("deep", {{"x", cases[i].item}, {"y", "1"}}, 1700000000000 + static_cast<std::int64_t>(i));
    ASSERT_TRUE(WaitForSent(2 + i));
    EXPECT_EQ(Sent()[1 + i], "ack deep " + cases[i].ack);
    EXPECT_EQ((*group)->Config()->Get("configitems.x"), cases[i].stored);
    if (!cases[i].stored.is_null()) {
      EXPECT_EQ(stored_in_file(), cases[i].stored);
    }
  }
  EXPECT_EQ(Logged("failed to unmarshal received config item"), 5u);
  // One stream carried all of it: the agent never went down.
  EXPECT_EQ(platform_->Calls(kStream).size(), 1u);
}

TEST_F(EdmundTest, EveryOutcomeIsAcknowledgedAndRecorded) {
  Start();
  auto applied = Manage("applied", ctx_);
  Manage("unchanged", ctx_, [](const RemoteUpdate&) { return false; });
  Manage("failing", ctx_, [](const RemoteUpdate&) -> Result<bool> { return Fail("disk full"); });
  ASSERT_TRUE(platform_->WaitForCalls(kStream, 1, kTestWait));
  PushHeartbeat();
  ASSERT_TRUE(WaitForSent(3));

  struct Case {
    std::string group;
    std::map<std::string, std::string> items;
    std::string ack;     // as Sent() writes it
    std::string record;  // the group's lastStatus; "-" for a group that is not managed
  };
  const std::vector<Case> cases = {
      {"applied", {{"a", "1"}, {"bad", "{not json"}, {"c", R"("x")"}}, "ack applied SUCCESS ", "applied"},
      {"unchanged", {{"a", "1"}}, "ack unchanged SUCCESS no changes to existing local config", "no-change"},
      {"failing", {{"a", "1"}}, "ack failing ERROR_UNKNOWN failed to apply config: disk full", "failed"},
      {"../../etc/passwd", {{"a", "1"}}, "ack ../../etc/passwd ERROR_UNKNOWN unknown configuration group", "-"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].group);
    PushSettings(cases[i].group, cases[i].items);
    ASSERT_TRUE(WaitForSent(4 + i));
    EXPECT_EQ(Sent()[3 + i], cases[i].ack);
    const json data = manager_->InstrumentationData();
    if (cases[i].record == "-") {
      EXPECT_FALSE(data.contains(cases[i].group));
    } else {
      EXPECT_EQ(data[cases[i].group]["lastStatus"], cases[i].record);
    }
  }
  // The item that is not JSON was left out; the others were applied.
  ASSERT_EQ(applied->Updates().size(), 1u);
  EXPECT_EQ(*applied->Updates()[0].Items, json::parse(R"({"a":1,"c":"x"})"));
  EXPECT_EQ(Logged("failed to unmarshal received config item"), 1u);
  // Item texts (secrets, in the credentials group) never reach the log.
  for (const auto& line : lines_->lines()) {
    EXPECT_EQ(line.find("not json"), std::string::npos) << line;
  }
  EXPECT_EQ(Logged("received an unknown configuration group"), 1u);
  // The stream carried on through all of it.
  EXPECT_EQ(platform_->Calls(kStream).size(), 1u);
}

TEST_F(EdmundTest, GroupsChangedWhileUnhealthyAreSentAsTheCurrentList) {
  Start();
  Manage("kept", ctx_);
  auto [gone_ctx, gone] = WithCancel(ctx_);
  Manage("gone", gone_ctx);
  auto [later_ctx, later] = WithCancel(ctx_);
  ASSERT_TRUE(platform_->WaitForCalls(kStream, 1, kTestWait));
  gone();
  Manage("added", later_ctx);
  // A second caller for a managed name keeps the first handler.
  auto second = Manage("kept", ctx_, [](const RemoteUpdate&) { return false; });

  PushHeartbeat();
  ASSERT_TRUE(WaitForSent(2));
  const auto sent = Sent();
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()), (std::set<std::string>{"+kept", "+added"}));

  // Once healthy, changes follow in order.
  later();
  Manage("fresh", ctx_);
  ASSERT_TRUE(WaitForSent(4));
  EXPECT_EQ(Sent()[2], "-added");
  EXPECT_EQ(Sent()[3], "+fresh");

  PushSettings("kept", {{"a", "1"}});
  ASSERT_TRUE(WaitForSent(5));
  EXPECT_EQ(Sent()[4], "ack kept SUCCESS ");
  EXPECT_TRUE(second->Updates().empty());
}

// The names of the process's threads now.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, names.emplace_back());
  }
  return names;
}

// A healthy stream costs one thread, its main loop, which also writes and
// forwards group changes; its reads complete on the process's stream queue,
// whose thread ends with the manager.
TEST_F(EdmundTest, AHealthyStreamCostsItsLoopAndReadsOnTheStreamQueue) {
  Start();
  Manage("agent-settings", ctx_);
  ASSERT_TRUE(platform_->WaitForCalls(kStream, 1, kTestWait));
  PushHeartbeat();
  ASSERT_TRUE(WaitForSent(1));
  ASSERT_TRUE(platform_->WaitForCalls(kAttributes, 1, kTestWait));
  std::vector<std::string> stream;
  ASSERT_TRUE(Eventually(
      [&] {
        stream.clear();
        for (auto& name : ThreadNames()) {
          if (name.starts_with("cfg-") || name == "remote" || name == "stream-queue") {
            stream.push_back(std::move(name));
          }
        }
        std::sort(stream.begin(), stream.end());
        return stream == std::vector<std::string>{"cfg-stream", "stream-queue"};
      },
      kTestWait))
      << ::testing::PrintToString(stream);

  // Changes still go out in order from the main loop.
  auto [later_ctx, later] = WithCancel(ctx_);
  Manage("fresh", later_ctx);
  later();
  ASSERT_TRUE(WaitForSent(3));
  EXPECT_EQ(Sent()[1], "+fresh");
  EXPECT_EQ(Sent()[2], "-fresh");

  // Settings pushed now are still read, applied and acknowledged in order.
  PushSettings("agent-settings", {{"a", "1"}});
  PushSettings("agent-settings", {{"a", "2"}}, 1700000000999);
  ASSERT_TRUE(Eventually([&] { return Acks().size() >= 2; }, kTestWait));
  EXPECT_EQ(Acks()[0].dateapplied(), 1700000000123);
  EXPECT_EQ(Acks()[1].dateapplied(), 1700000000999);

  // Nothing of the stream is left on the queue once the manager is gone.
  cancel_();
  manager_.reset();
  EXPECT_TRUE(Eventually([] { return !networker::StreamQueue::Running(); }, kTestWait));
}

// On a healthy stream the heartbeats either way leave the main loop asleep:
// the platform's put the watchdog off as they are read, the agent's own are
// written from their ticker's step.
TEST_F(EdmundTest, HeartbeatsOfAHealthyStreamLeaveTheMainLoopAsleep) {
  Start();
  Manage("agent-settings", ctx_);
  ASSERT_TRUE(platform_->WaitForCalls(kStream, 1, kTestWait));
  PushHeartbeat();
  ASSERT_TRUE(WaitForSent(1));  // healthy: the registration went out
  const auto loop = [](std::string_view name) { return name == "cfg-stream"; };
  const long before = tarvo::testing::VoluntarySwitches(loop);
  const std::size_t sent = Heartbeats();
  constexpr std::size_t kRounds = 10;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    PushHeartbeat();
    ASSERT_TRUE(Eventually([&] { return Heartbeats() >= sent + round; }, kTestWait));
  }
  // Each round woke it three times before: the platform's heartbeat, the
  // tick and its write's completion.
  EXPECT_LT(tarvo::testing::VoluntarySwitches(loop) - before, static_cast<long>(kRounds) / 2);
  EXPECT_EQ(Logged("config stream watchdog strike"), 0u);
  EXPECT_EQ(platform_->Calls(kStream).size(), 1u) << "the one stream stays";
}

TEST_F(EdmundTest, AStreamEndedWithAnErrorIsReopenedAndAuthErrorsReachTheIdentity) {
  ASSERT_TRUE(platform_->FailNext(kStream, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token rejected")));
  Start();
  Manage("agent-settings", ctx_);
  ASSERT_TRUE(platform_->WaitForCalls(kStream, 2, kTestWait));
  EXPECT_TRUE(Eventually([&] { return auther_->forced.load() == 1; }, kTestWait));
  PushHeartbeat();
  ASSERT_TRUE(WaitForSent(1));
  EXPECT_EQ(Sent()[0], "+agent-settings");
  EXPECT_EQ(Logged("config stream closed"), 1u);
}

TEST_F(EdmundTest, LinkCutStalledAndRestoredThroughARelay) {
  std::unique_ptr<tarvo::testing::TcpRelay> relay;
  ASSERT_NO_FATAL_FAILURE(StartThroughRelay(Fast(), "agent-settings", relay));

  // Cut: the stream fails, and no new one gets through until the link is back.
  relay->Cut();
  ASSERT_TRUE(platform_->WaitForOpenStreams(kStream, 0, kTestWait));
  ASSERT_TRUE(Eventually([&] { return relay->Accepted() >= 3; }, kTestWait));
  EXPECT_EQ(platform_->Calls(kStream).size(), 1u);
  relay->Restore();
  ASSERT_TRUE(platform_->WaitForCalls(kStream, 2, kTestWait));
  PushHeartbeat();
  ASSERT_TRUE(WaitForSent(2));
  EXPECT_EQ(Sent()[1], "+agent-settings");

  // Stall: nothing reaches the agent, so the watchdog ends the stream; once
  // the link moves again a stream becomes healthy again.
  relay->Stall();
  ASSERT_TRUE(Eventually([&] { return Logged("config stream watchdog strike") >= 1; }, kTestWait));
  relay->Restore();
  ASSERT_TRUE(Eventually(
      [&] {
        PushHeartbeat();
        return Sent().size() >= 3;
      },
      kTestWait));
  EXPECT_EQ(Sent()[2], "+agent-settings");
}

// With the agent's own timings, a link cut for longer than the retry ceiling
// is back within the ceiling once it is restored: the stream waits for the
// connection that gRPC keeps trying (at most the ceiling apart) instead of
// failing at once and sleeping its own growing back-off on top.
TEST_F(EdmundTest, AfterALongOutageTheStreamIsBackWithinTheRetryCeiling) {
  std::unique_ptr<tarvo::testing::TcpRelay> relay;
  ASSERT_NO_FATAL_FAILURE(StartThroughRelay(EdmundOptions{}, "agent-settings", relay));

  relay->Cut();
  ASSERT_TRUE(platform_->WaitForOpenStreams(kStream, 0, kTestWait));
  std::this_thread::sleep_for(35s);
  const std::size_t opened = platform_->Calls(kStream).size();
  relay->Restore();
  const auto restored = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform_->WaitForCalls(kStream, opened + 1, clientkit::common::kReconnectCeiling + 10s));
  const auto back = std::chrono::steady_clock::now() - restored;
  EXPECT_LE(back, clientkit::common::kReconnectCeiling + 2s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms after the link was restored";
  PushHeartbeat();
  ASSERT_TRUE(WaitForSent(2));
  EXPECT_EQ(Sent()[1], "+agent-settings");
}

// Writes that a stalled link cannot take give up after the write limit
// ("timeout waiting on tcp send buffer") and end the stream.
TEST_F(EdmundTest, AWriteThatCannotGoOutEndsTheStreamAfterTheWriteLimit) {
  EdmundOptions options = Fast();
  options.watchdog_period = 10min;  // the write limit, not the watchdog, ends this stream
  // Nor keepalive: on a loaded machine its pings could find the stalled
  // link dead before the first write fills the buffers.
  options.dial_options.push_back([](grpc::ChannelArguments& args) { args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 600000); });
  std::unique_ptr<tarvo::testing::TcpRelay> relay;
  ASSERT_NO_FATAL_FAILURE(StartThroughRelay(options, "small", relay));

  relay->Stall();
  // More than the stream window and the socket buffers on the way hold (3 MiB
  // went through on loopback; the kernel buffers grow to a few MiB).
  auto [big_ctx, drop_big] = WithCancel(ctx_);
  const auto stalled = std::chrono::steady_clock::now();
  for (char c = 'a'; c < 'a' + 12; ++c) {
    Manage(std::string(1024 * 1024, c), big_ctx);
  }
  // Twelve 1 MiB registrations take a while to encode on a loaded machine
  // before the first write even meets the stalled link.
  ASSERT_TRUE(Eventually([&] { return Logged("timeout attempting to send request") >= 1; }, 6 * kTestWait));
  EXPECT_GE(std::chrono::steady_clock::now() - stalled, 900ms);
  EXPECT_EQ(Logged("config stream watchdog strike"), 0u);

  // The next stream registers what is managed then.
  drop_big();
  relay->Restore();
  ASSERT_TRUE(Eventually(
      [&] {
        PushHeartbeat();
        const auto sent = Sent();
        return std::count(sent.begin(), sent.end(), "+small") >= 2;
      },
      kTestWait));
}

TEST_F(EdmundTest, AttributesAreRetriedUntilTheyAreAccepted) {
  TempDir dir;
  WriteFile(dir.path() + "/etc-machine-id", "  0123456789abcdef\n");
  EdmundOptions options = Fast();
  options.machine_id_paths = {dir.path() + "/missing", dir.path() + "/etc-machine-id"};
  pb::SetAttributesResponse refused;
  refused.set_status(pb::ERROR_UNKNOWN);
  ASSERT_TRUE(platform_->SetReply(kAttributes, refused));
  Start(options);
  ASSERT_TRUE(platform_->WaitForCalls(kAttributes, 2, kTestWait));
  ASSERT_TRUE(platform_->SetReply(kAttributes, pb::SetAttributesResponse{}));
  ASSERT_TRUE(Eventually([&] { return Logged("failed to send robot attributes") >= 2; }, kTestWait));
  bool said = false;
  for (const auto& line : lines_->lines()) {
    said |= json::parse(line).value("err", "") == "failed to set attributes; received status 'ERROR_UNKNOWN'";
  }
  EXPECT_TRUE(said);

  // After the accepted call no further one is made.
  std::size_t calls = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        calls = platform_->Calls(kAttributes).size();
        std::this_thread::sleep_for(400ms);  // two maximum back-offs
        return platform_->Calls(kAttributes).size() == calls;
      },
      kTestWait));

  const auto requests = platform_->Received<pb::SetAttributesRequest>(kAttributes);
  std::map<std::string, std::string> attributes;
  for (const auto& a : requests.back().attributes()) {
    attributes[a.key()] = a.value();
  }
  EXPECT_EQ(attributes.size(), 7u);
  EXPECT_EQ(attributes["host.pid"], std::to_string(::getpid()));
  EXPECT_EQ(attributes["host.os"], "linux");
  EXPECT_EQ(attributes["agent.version"], "1.2.3");
  EXPECT_EQ(attributes["agent.build"], "b42");
  EXPECT_EQ(attributes["agent.release"], "stable");
  EXPECT_EQ(attributes["host.fingerprint"], types::Hash("0123456789abcdef"));
  EXPECT_FALSE(attributes["host.architecture"].empty());
  // Towards a private address the calls carry no credentials.
  EXPECT_FALSE(platform_->Calls(kAttributes).back().Metadata("authorization").has_value());
}

TEST(EdmundFingerprint, FirstReadableFileTrimmedElseDigestOfNothing) {
  TempDir dir;
  WriteFile(dir.path() + "/dbus", "\tdbus-id\r\n");
  WriteFile(dir.path() + "/etc", "etc-id\n");
  const std::string missing = dir.path() + "/missing";
  struct Case {
    std::vector<std::string> paths;
    std::string id;
  };
  const std::vector<Case> cases = {
      {{dir.path() + "/dbus", dir.path() + "/etc"}, "dbus-id"},
      {{missing, dir.path() + "/etc"}, "etc-id"},
      {{dir.path(), dir.path() + "/etc"}, "etc-id"},  // a directory cannot be read
      {{missing, missing}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MachineFingerprint(c.paths), types::Hash(c.id)) << c.paths[0];
  }
  EXPECT_EQ(MachineFingerprint({missing}), kMd5OfNothing);
}

TEST(EdmundTransport, PlainTextOnlyTowardsAPrivateAddressWithAPort) {
  using clientkit::common::Transport;
  const std::vector<std::pair<std::string, Transport>> cases = {
      {"10.0.0.5:443", Transport::kPlainText},  {"127.0.0.1:9000", Transport::kPlainText},
      {"192.168.1.2:50051", Transport::kPlainText}, {"10.0.0.5", Transport::kTLS},
      {"grpc.tarvo.example:443", Transport::kTLS},  {"8.8.8.8:443", Transport::kTLS},
      {"localhost:443", Transport::kTLS},
  };
  for (const auto& [address, transport] : cases) {
    EXPECT_EQ(ConfigTransport(address), transport) << address;
  }
}

TEST_F(EdmundTest, LocalModeNeverDialsAndAcceptsGroups) {
  ctx_ = MakeContext("", /*with_platform=*/false);
  manager_ = NewEdmundManager(ctx_, log_, true, Fast());
  for (const auto* name : {"agent-settings", "credentials"}) {
    Manage(name, ctx_);
  }
  std::this_thread::sleep_for(300ms);  // several back-offs of a remote manager
  EXPECT_TRUE(platform_->Calls(kStream).empty());
  EXPECT_TRUE(platform_->Calls(kAttributes).empty());
  EXPECT_EQ(Logged("remote config manager in local mode"), 1u);
  EXPECT_EQ(manager_->InstrumentationData().size(), 2u);
}

}  // namespace
}  // namespace tarvo::config::remote
