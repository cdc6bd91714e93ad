// The store-and-forward road in the test process: feed components stand in
// for the diagnostics and a robot topic, the outward router and the
// subscription manager route to the persistent sender, which stores every
// record and drains it to the platform double's storage pipeline (through
// the transfer manager proxy's fallback: no transfer manager runs here).
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/auth/auth.h"
#include "corelib/core/manual_clock.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/persistent-sender/component.h"
#include "internal/components/int/persistent-sender/store_test_util.h"
#include "internal/components/int/telemetry-router-out/stats.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/tenant-logger/tenant_logger.h"
#include "pipeline/lantern.pb.h"
#include "testing/agent_harness.h"
#include "testing/kinds/feed/definition.h"
#include "testing/support/child_agent.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::persistent_sender {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::UnorderedElementsAre;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

constexpr const char* kSenderKey = "persistent-sender:persistent-sender";

void RegisterIdentity(AgentHarness& agent) {
  registry::Register(agent.context(), std::make_shared<testutil::FixedIdentity>(auth::NewRobotIdentity(
                                          AgentHarness::kCallsign, AgentHarness::kProject, "sub-1", "token-1", "")));
}

// The feeds: "diagnostics" with the always-on topics and "spot" with "pose".
// The agent runs without its own diagnostics component, whose instance name
// the first feed takes.
json Feeds() {
  return json::array({
      {{"id", "feed"}, {"enabled", true},
       {"settings", {{"name", "diagnostics"}, {"topics", {"robot/status", "robot/status/contributors"}}}}},
      {{"id", "feed"}, {"enabled", true}, {"settings", {{"name", "spot"}, {"topics", {"pose"}}}}},
  });
}

json Stream(const std::string& id, std::uint64_t frequency) {
  return {{id, {{"name", "Stream " + id},
                {"data", {{{"sourceId", "spot"}, {"dataId", "pose"}, {"type", "json"}, {"frequency", frequency}}}}}}};
}

class PersistentEndToEnd : public ::testing::Test {
 protected:
  // Starts the agent with the feeds and a persistent sender towards address
  // (the double when empty).
  void Boot(json settings, const std::string& address = "") {
    auto started = AgentHarness::StartWithout({"diag-host"}, {.kinds = {kinds::feed::Definition()}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    RegisterIdentity(*agent_);
    RecordInstruments();
    settings["address"] = address.empty() ? agent_->platform().grpc_address() : address;
    json items = Feeds();
    items.push_back({{"id", kKind}, {"enabled", true}, {"settings", settings}});
    ASSERT_TRUE(agent_->PushSettings(items).has_value());
    ASSERT_TRUE(agent_->WaitForState("feed:diagnostics", "running"));
    ASSERT_TRUE(agent_->WaitForState("feed:spot", "running"));
    ASSERT_TRUE(agent_->WaitForState(kSenderKey, "running"));
    ASSERT_TRUE(WaitStarted());
  }

  // Until the sender's start has opened its store and its group "streams"
  // (the instance reports running before its start has returned).
  bool WaitStarted() {
    return Eventually(
        [&] {
          auto sender = Sender();
          return sender != nullptr && sender->Store() != nullptr;
        },
        kTestWait);
  }

  // The agent's instrumentation, recorded from the start on.
  void RecordInstruments() {
    registry::Register(agent_->context(), std::shared_ptr<instrumentation::Instrumentation>(instruments_));
  }

  // Until the outward router routes. An instance reports "running" before
  // its start has run, and until it has started the router drops what it is
  // given, before any sender sees it: a pair published then never reaches
  // the persistent sender. The router publishes its counters every second
  // once started (the first within a second).
  bool WaitRouting() {
    return Eventually([&] { return !instruments_->Values(telemetry_router_out::kStatsTopic).empty(); }, kTestWait);
  }

  std::vector<std::string> Subscribers(const std::string& feed) {
    auto responses = agent_->Call(feed, "subscribers", "{}");
    if (!responses || responses->empty()) {
      return {};
    }
    return json::parse(responses->front().Payload).value("subscribers", std::vector<std::string>{});
  }

  bool Publish(const std::string& feed, const std::string& topic, int n) {
    return agent_->Call(feed, "publish", json{{"topic", topic}, {"n", n}}.dump()).has_value();
  }

  // The running persistent sender.
  std::shared_ptr<PersistentSender> Sender() {
    std::shared_ptr<PersistentSender> found;
    dependency::group::GetAll<types::TelemetrySender>(agent_->context())([&](const auto& member) {
      found = std::dynamic_pointer_cast<PersistentSender>(member);
      return found == nullptr;
    });
    return found;
  }

  // What a failed wait for the platform prints: the records stored and
  // whether a drain transfer holds the drain lock.
  std::string StoreState() {
    auto sender = Sender();
    auto store = sender != nullptr ? sender->Store() : nullptr;
    if (store == nullptr) {
      return "no store";
    }
    std::size_t n = 0;
    (void)store->Store().View([&](kvstore::Tx& tx) -> Status {
      n = tx.Len().value_or(0);
      return Ok();
    });
    return fmt::format("{} records stored, drain {}held, {} arrived", n, store->DrainHeld() ? "" : "not ",
                       Arrived().size());
  }

  std::vector<pipeline::v1::DataMessage> Arrived() {
    return agent_->platform().Received<pipeline::v1::DataMessage>(testutil::kData);
  }

  // Declared before the agent, so that it outlives the endpoints the agent's
  // components hold.
  std::shared_ptr<testutil::RecordingInstrumentation> instruments_ =
      std::make_shared<testutil::RecordingInstrumentation>();
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(PersistentEndToEnd, SubscriptionsFollowTheStreamsGroupBesideTheAlwaysOnTopics) {
  Boot(json::object());
  // No streams yet: exactly the two always-on sources.
  ASSERT_TRUE(Eventually([&] { return Subscribers("diagnostics").size() == 2; }, kTestWait));
  EXPECT_THAT(Subscribers("diagnostics"), UnorderedElementsAre("robot/status?diff.hb=10s&lantern.id=always-on",
                                                               "robot/status/contributors?diff.hb=120s&lantern.id=always-on"));
  EXPECT_TRUE(Subscribers("spot").empty());

  ASSERT_TRUE(agent_->PushGroup("streams", Stream("s1", 500), "1").has_value());
  ASSERT_TRUE(Eventually([&] { return Subscribers("spot") == std::vector<std::string>{"pose?int=500ms&lantern.id=s1"}; },
                         kTestWait))
      << fmt::format("{}", fmt::join(Subscribers("spot"), " "));
  EXPECT_TRUE(agent_->WaitForLogged({"received storage stream configuration", "\"streams\":1", "\"topics\":1"}));

  // A change unsubscribes everything first: s1 is gone, s2 is there.
  ASSERT_TRUE(agent_->PushGroup("streams", Stream("s2", 0), "2").has_value());
  ASSERT_TRUE(
      Eventually([&] { return Subscribers("spot") == std::vector<std::string>{"pose?lantern.id=s2"}; }, kTestWait))
      << fmt::format("{}", fmt::join(Subscribers("spot"), " "));
  EXPECT_EQ(Subscribers("diagnostics").size(), 2u);

  // A document that does not decode leaves the always-on subscriptions only.
  ASSERT_TRUE(agent_->PushGroup("streams", json{{"s3", {{"data", "not a list"}}}}, "3").has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"unable to unmarshal data element in stream definition"}));
  ASSERT_TRUE(Eventually([&] { return Subscribers("spot").empty(); }, kTestWait));
  EXPECT_EQ(Subscribers("diagnostics").size(), 2u);
}

TEST_F(PersistentEndToEnd, RoutedTelemetryArrivesAsRecordsOfItsStream) {
  Boot({{"sendBatchSize", 5}});
  ASSERT_TRUE(agent_->PushGroup("streams", Stream("s1", 0), "1").has_value());
  ASSERT_TRUE(Eventually([&] { return Subscribers("spot").size() == 1 && Subscribers("diagnostics").size() == 2; },
                         kTestWait));
  ASSERT_TRUE(WaitRouting());
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(time::Now().time_since_epoch()).count();
  for (int n = 0; n < 4; ++n) {
    ASSERT_TRUE(Publish("spot", "pose", n));
  }
  ASSERT_TRUE(Publish("diagnostics", "robot/status", 100));
  ASSERT_TRUE(agent_->platform().WaitForReceived(testutil::kData, 5, kTestWait)) << StoreState();
  std::map<std::string, std::vector<pipeline::v1::DataMessage>> by_stream;
  for (auto& m : Arrived()) {
    by_stream[m.streamid()].push_back(m);
  }
  ASSERT_EQ(by_stream["s1"].size(), 4u);
  ASSERT_EQ(by_stream["always-on"].size(), 1u);
  const auto& status = by_stream["always-on"][0];
  EXPECT_EQ(status.sourceid(), "diagnostics");
  EXPECT_EQ(status.dataid(), "robot/status");
  EXPECT_EQ(json::parse(status.payload()), (json{{"n", 100}}));
  EXPECT_EQ(status.callsign(), AgentHarness::kCallsign);
  EXPECT_EQ(status.projectid(), AgentHarness::kProject);
  EXPECT_GE(static_cast<std::int64_t>(status.datecreated()), before);
  EXPECT_EQ(status.datereceived(), 0u);
  EXPECT_EQ(status.messagelength(), 0u);
  EXPECT_TRUE(status.correlationid().empty());
  std::set<int> poses;
  for (const auto& m : by_stream["s1"]) {
    EXPECT_EQ(m.sourceid(), "spot");
    EXPECT_EQ(m.dataid(), "pose");
    poses.insert(json::parse(m.payload())["n"].get<int>());
  }
  EXPECT_EQ(poses, (std::set<int>{0, 1, 2, 3}));
  // The calls carry the robot's identity and no token towards a private
  // address.
  const auto calls = agent_->platform().Calls(testutil::kData);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].Metadata("r-cs"), AgentHarness::kCallsign);
  EXPECT_EQ(calls[0].Metadata("r-p"), AgentHarness::kProject);
  EXPECT_EQ(calls[0].Metadata("r-s"), "sub-1");
  EXPECT_FALSE(calls[0].Metadata("authorization"));
  // Accepted records leave the store.
  auto sender = Sender();
  ASSERT_NE(sender, nullptr);
  EXPECT_TRUE(Eventually(
      [&] {
        std::size_t n = 1;
        auto store = sender->Store();
        (void)store->Store().View([&](kvstore::Tx& tx) -> Status {
          n = tx.Len().value_or(1);
          return Ok();
        });
        return n == 0;
      },
      kTestWait));
}

TEST_F(PersistentEndToEnd, EndpointsAreCheckedAndOversizeRecordsDropped) {
  Boot({{"sendBatchSize", 10}, {"disableAlwaysOn", true}});
  auto sender = Sender();
  ASSERT_NE(sender, nullptr);
  auto message = [](std::string payload, std::vector<std::string> endpoints, types::Metadata meta = {}) {
    auto m = types::NewTelemetryMessage(types::NewEncodedPayload(std::move(payload), types::JSONPayloadCodec),
                                        std::move(meta));
    for (auto& e : endpoints) {
      m->AddEndpoint(std::move(e));
    }
    return m;
  };
  // One message, two streams: two records with one creation time.
  ASSERT_TRUE(sender->Send(message("{\"a\":1}", {"/spot/pose?lantern.id=s1", "/spot/pose?lantern.id=s2&int=1s"},
                                   {{"k", "v"}}))
                  .has_value());
  // Endpoints that cannot be stored.
  ASSERT_TRUE(sender->Send(message("{}", {"/spot", "/spot/pose", "/spot/pose?x=1", "/spot/pose?lantern.id="})));
  // The estimate: exactly the limit is stored, one byte more is dropped.
  const std::string callsign = AgentHarness::kCallsign;
  const std::string project = AgentHarness::kProject;
  // A JSON text payload whose record in the stream has the estimate.
  const auto sized = [&](std::size_t estimate, const std::string& stream) {
    const std::size_t fixed = std::string("pose").size() + stream.size() + std::string("spot").size() +
                              callsign.size() + project.size() + 264;
    return "\"" + std::string(estimate - fixed - 2, 'x') + "\"";
  };
  ASSERT_TRUE(sender->Send(message(sized(kMaxRecordBytes, "big"), {"/spot/pose?lantern.id=big"})));
  ASSERT_TRUE(sender->Send(message(sized(kMaxRecordBytes + 1, "huge"), {"/spot/pose?lantern.id=huge"})));
  ASSERT_TRUE(sender->Send(nullptr));

  ASSERT_TRUE(agent_->platform().WaitForReceived(testutil::kData, 3, kTestWait));
  ASSERT_TRUE(agent_->WaitForLogged({"dropped persistent message due to oversize", "\"size\":1048577"}));
  EXPECT_TRUE(agent_->WaitForLogged({"could not parse source and data IDs", "expected at least 3 but got: 2"}));
  EXPECT_TRUE(agent_->WaitForLogged({"got message without any query params", "/spot/pose\""}));
  EXPECT_TRUE(agent_->WaitForLogged({"no stream ID on message", "/spot/pose?x=1"}));
  EXPECT_TRUE(agent_->WaitForLogged({"no stream ID on message", "/spot/pose?lantern.id="}));
  EXPECT_TRUE(agent_->WaitForLogged({"send failed, received nil message"}));
  std::this_thread::sleep_for(300ms);
  std::map<std::string, pipeline::v1::DataMessage> by_stream;
  for (auto& m : Arrived()) {
    by_stream[m.streamid()] = m;
  }
  ASSERT_EQ(by_stream.size(), 3u);
  EXPECT_EQ(by_stream["s1"].datecreated(), by_stream["s2"].datecreated());
  EXPECT_EQ(by_stream["s1"].meta().at("k"), "v");
  EXPECT_EQ(by_stream["s1"].payload(), "{\"a\":1}");
  EXPECT_TRUE(by_stream.contains("big"));
  EXPECT_EQ(by_stream["big"].payload(), sized(kMaxRecordBytes, "big"));
}

// The threads of the sender (every name it gives begins with "persist") and
// of the stores (the background pass's).
std::size_t SenderThreads() {
  return tarvo::testing::ThreadsNamed([](std::string_view name) { return name.starts_with("persist"); });
}
std::size_t KvStoreThreads() {
  return tarvo::testing::ThreadsNamed([](std::string_view name) { return name == "kvstore"; });
}

// An idle sender holds no thread. The purge, the report and the store's
// background pass wait on timers, and the pump, the group's changes and the
// inbox's worker run on tasks started for them. Time stands still, so no
// tick comes while the threads are counted (the drain transfer the start
// enqueued waits for the transfer manager's tick, on the manager's thread);
// once time moves, the drain, the reports and the first purge run, each on
// a task that ends with it. A message routed to the sender starts the
// inbox's worker, which stores it and ends after its linger.
TEST_F(PersistentEndToEnd, AnIdleSenderHoldsNoThread) {
  ScopedManualClock clock;
  Boot(json::object());
  // A change of the group is applied on a task that ends with it (the
  // subscriptions themselves may wait for the subscription manager's tick).
  ASSERT_TRUE(agent_->PushGroup("streams", Stream("s1", 0), "1").has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"received storage stream configuration", "\"streams\":1"}));
  auto sender = Sender();
  ASSERT_NE(sender, nullptr);
  auto store = sender->Store();
  ASSERT_NE(store, nullptr);
  const auto none = [] { return SenderThreads() == 0; };
  EXPECT_TRUE(Eventually(none, kTestWait)) << SenderThreads() << " threads of the sender";
  EXPECT_EQ(KvStoreThreads(), 0u);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(none()) << SenderThreads() << " threads of the sender";

  clock.Advance(kDefaultPurgePeriod);
  EXPECT_TRUE(Eventually([&] { return none() && KvStoreThreads() == 0 && !store->DrainHeld(); }, kTestWait))
      << SenderThreads() << " threads of the sender, " << KvStoreThreads() << " of the store, drain held "
      << store->DrainHeld();

  auto message = types::NewTelemetryMessage(types::NewEncodedPayload("{\"a\":1}", types::JSONPayloadCodec), {});
  message->AddEndpoint("/spot/pose?lantern.id=s1");
  ASSERT_TRUE(sender->Send(message).has_value());
  ASSERT_TRUE(Eventually(
      [&] {
        std::size_t stored = 0;
        (void)store->Store().View([&](kvstore::Tx& tx) -> Status {
          stored = tx.Len().value_or(0);
          return Ok();
        });
        return stored == 1 ||
               agent_->platform().WaitForReceived(testutil::kData, 1, std::chrono::milliseconds(0));
      },
      kTestWait))
      << "neither stored nor sent";
  EXPECT_TRUE(Eventually(none, kTestWait)) << "the inbox's worker outlived its linger";
}

// A "streams" topic and the always-on topics publish while the link to the
// pipeline is cut, then it is restored: every stored record arrives, batch
// after batch, oldest first. The cut lasts 5 s: long enough for the drain's
// runs to fail again and again and its back-off to grow past a second, short
// enough to keep the suite fast.
TEST_F(PersistentEndToEnd, EveryStoredRecordArrivesAfterTheLinkWasCut) {
  auto probe = AgentHarness::StartWithout({"diag-host"}, {.kinds = {kinds::feed::Definition()}, .timing = {}});
  ASSERT_TRUE(probe.has_value());
  auto link = tarvo::testing::TcpRelay::Start((*probe)->platform().grpc_port());
  ASSERT_TRUE(link.has_value());
  agent_ = std::move(*probe);
  RegisterIdentity(*agent_);
  RecordInstruments();
  constexpr int kBatch = 10;
  json items = Feeds();
  items.push_back({{"id", kKind}, {"enabled", true},
                   {"settings", {{"address", (*link)->address()}, {"sendBatchSize", kBatch}}}});
  ASSERT_TRUE(agent_->PushSettings(items).has_value());
  ASSERT_TRUE(agent_->WaitForState(kSenderKey, "running"));
  ASSERT_TRUE(WaitStarted());
  ASSERT_TRUE(agent_->PushGroup("streams", Stream("s1", 0), "1").has_value());
  ASSERT_TRUE(Eventually([&] { return Subscribers("spot").size() == 1 && Subscribers("diagnostics").size() == 2; },
                         kTestWait));
  ASSERT_TRUE(WaitRouting());

  // Counted, not timed: so many pairs before the cut, during it and after
  // it, however slowly a loaded machine publishes.
  int published = 0;
  auto produce = [&](int count) {
    const int until = published + count;
    for (int attempt = 0; published < until && attempt < 20 * count; ++attempt) {
      if (Publish("spot", "pose", published) && Publish("diagnostics", "robot/status", published)) {
        ++published;
      }
      std::this_thread::sleep_for(20ms);
    }
    return published == until;
  };
  ASSERT_TRUE(produce(40));
  (*link)->Cut();
  ASSERT_TRUE(produce(150));
  (*link)->Restore();
  ASSERT_TRUE(produce(40));
  const int total = published;

  // Every published pose and status as (stream, n), with the position of its
  // first arrival.
  auto first_arrivals = [&] {
    std::map<std::pair<std::string, int>, std::size_t> first;
    const auto arrived = Arrived();
    for (std::size_t i = 0; i < arrived.size(); ++i) {
      const auto payload = json::parse(arrived[i].payload(), nullptr, false);
      if (payload.is_object() && payload.contains("n")) {
        first.try_emplace({arrived[i].streamid(), payload["n"].get<int>()}, i);
      }
    }
    return first;
  };
  auto gaps = [&] {
    const auto first = first_arrivals();
    std::vector<std::string> missed;
    for (int n = 0; n < total; ++n) {
      for (const std::string stream : {"s1", "always-on"}) {
        if (!first.contains({stream, n})) {
          missed.push_back(fmt::format("{} {}", stream, n));
        }
      }
    }
    return missed;
  };
  auto missing = [&] { return gaps().size(); };
  EXPECT_TRUE(Eventually([&] { return missing() == 0; }, 60s))
      << missing() << " of " << 2 * total << " missing (" << fmt::format("{}", fmt::join(gaps(), ", ")) << "), "
      << StoreState();
  // Oldest first: records far enough apart in storing order are in different
  // batches, and the older one's batch went first.
  const auto first = first_arrivals();
  for (const std::string stream : {"s1", "always-on"}) {
    for (int n = 0; n + kBatch < total; ++n) {
      EXPECT_LT(first.at({stream, n}), first.at({stream, n + kBatch})) << stream << " " << n;
    }
  }
}

// ---------------------------------------------------------------------------
// SIGKILL and restart. The test program runs itself again as the agent: the
// child is the agent of the cases above with the "spot" feed publishing at a
// fixed rate into the stream s1, on a cache directory that outlives it. It
// writes a line for every record it stored (one write(2) each), so a kill
// loses none of those lines; records are stored in publishing order, so the
// k stored records of a run are its first k values.

constexpr const char* kChildDir = "TARVO_PERSISTENT_CHILD_DIR";
constexpr const char* kChildAddress = "TARVO_PERSISTENT_CHILD_ADDRESS";
constexpr const char* kChildRun = "TARVO_PERSISTENT_CHILD_RUN";
constexpr int kRunStride = 100000;
constexpr int kPublishesPerRun = 300;

TEST(PersistentRestartChild, DISABLED_StoresAndDrainsUntilKilled) {
  const char* dir = std::getenv(kChildDir);
  const char* address = std::getenv(kChildAddress);
  const char* run_text = std::getenv(kChildRun);
  if (dir == nullptr || address == nullptr || run_text == nullptr) {
    GTEST_SKIP() << "runs only as the child of PersistentRestart";
  }
  const int run = std::atoi(run_text);
  const std::string base = dir;
  const int lines = ::open((base + "/stored.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lines, 0);
  auto agent =
      AgentHarness::StartWithout({"diag-host"}, {.kinds = {kinds::feed::Definition()}, .timing = {}}, base + "/cache");
  ASSERT_TRUE(agent.has_value()) << agent.error().what();
  // When the sender last read its streams: each read subscribes anew.
  auto last_read = std::make_shared<std::atomic<std::int64_t>>(0);
  dependency::Get<tenant_logger::TenantLogger>((*agent)->context())
      ->AddRootHook([lines, run, last_read](const logging::Event&, logging::Severity, std::string_view message) {
        if (message == "enqueued message on persistent stream") {
          const std::string line = fmt::format("{}\n", run);
          (void)!::write(lines, line.data(), line.size());
        } else if (message == "received storage stream configuration") {
          *last_read = std::chrono::steady_clock::now().time_since_epoch().count();
        }
      });
  RegisterIdentity(**agent);
  ASSERT_TRUE((*agent)
                  ->PushSettings({{{"id", "feed"}, {"enabled", true}, {"settings", {{"name", "spot"}, {"topics", {"pose"}}}}},
                                  {{"id", kKind},
                                   {"enabled", true},
                                   {"settings",
                                    {{"address", address}, {"disableAlwaysOn", true}, {"sendBatchSize", 20},
                                     {"logLevel", 6}}}}})
                  .has_value());
  ASSERT_TRUE((*agent)->WaitForState(kSenderKey, "running"));
  // The group exists once the sender's start has made it.
  ASSERT_TRUE(Eventually([&] { return (*agent)->PushGroup("streams", Stream("s1", 0), "1").has_value(); }, 30s));
  // Publishing starts once the topic is subscribed, so that every value
  // published is stored.
  // The group may be read twice (at the start and for the push), and a
  // read subscribes again: a value published in between would not be
  // stored. So publishing waits until the reads have been quiet a while.
  ASSERT_TRUE(Eventually(
      [&] {
        auto responses = (*agent)->Call("spot", "subscribers", "{}");
        const std::int64_t read = last_read->load();
        return responses && !responses->empty() &&
               !json::parse(responses->front().Payload).value("subscribers", std::vector<std::string>{}).empty() &&
               read != 0 &&
               std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(read) > 1500ms;
      },
      30s));
  // The parent reads the i-th stored line as value run * stride + i: a
  // publish call that failed is made again, so that no value is skipped.
  for (int i = 0; i < kPublishesPerRun; ++i) {
    const std::string payload = json{{"topic", "pose"}, {"n", run * kRunStride + i}}.dump();
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto responses = (*agent)->Call("spot", "publish", payload);
      if (responses && !responses->empty() && responses->back().Status == types::CallableStatusSuccess) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(20ms);
  }
  tarvo::testing::WriteFile(base + "/published-" + std::to_string(run), "");
  // Draining on until the parent ends the run; bounded if it never does.
  std::this_thread::sleep_for(120s);
  ::close(lines);
}

// Runs killed with SIGKILL while storing (link cut) and while draining
// (link up), then started again on the same file: every record a run stored
// reaches the pipeline in the end; duplicates are allowed.
TEST(PersistentRestart, EveryStoredRecordArrivesThroughKillsAndRestarts) {
  tarvo::testing::TempDir dir;
  std::filesystem::create_directories(dir.file("cache"));
  std::filesystem::create_directories(dir.file("tmp"));
  auto started = tarvo::testing::PlatformDouble::Start();
  ASSERT_TRUE(started.has_value());
  auto& platform = **started;
  auto link = tarvo::testing::TcpRelay::Start(platform.grpc_port());
  ASSERT_TRUE(link.has_value());
  const std::uint32_t seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  const std::string lines = dir.file("stored.txt");
  auto stored_in = [&](int run) {
    std::size_t n = 0;
    for (char c : tarvo::testing::ReadFile(lines)) {
      n += c == static_cast<char>('0' + run) ? 1 : 0;
    }
    return n;
  };
  auto arrived = [&] {
    std::set<int> seen;
    for (const auto& m : platform.Received<pipeline::v1::DataMessage>(testutil::kData)) {
      const auto payload = json::parse(m.payload(), nullptr, false);
      if (payload.is_object() && payload.contains("n")) {
        seen.insert(payload["n"].get<int>());
      }
    }
    return seen;
  };
  constexpr int kRuns = 3;
  auto missing = [&] {
    const auto seen = arrived();
    std::vector<int> gaps;
    for (int run = 0; run < kRuns; ++run) {
      const auto n = static_cast<int>(stored_in(run));
      for (int i = 0; i < n; ++i) {
        if (!seen.contains(run * kRunStride + i)) {
          gaps.push_back(run * kRunStride + i);
        }
      }
    }
    return gaps;
  };
  auto log_of = [&](int run) { return dir.file(fmt::format("child-{}.log", run)); };
  std::size_t left_by_kills = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    tarvo::testing::ChildAgent child("PersistentRestartChild.DISABLED_StoresAndDrainsUntilKilled", dir.path(),
                                     {{kChildDir, dir.path()},
                                      {kChildAddress, (*link)->address()},
                                      {kChildRun, std::to_string(run)}},
                                     log_of(run));
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(Eventually([&] { return stored_in(run) > 20; }, 60s)) << tarvo::testing::ReadFile(log_of(run));
    if (run == kRuns - 1) {
      // The last run is left alone until everything has arrived, then killed
      // too, so that the file of stored lines is final when it is checked.
      ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir.file(fmt::format("published-{}", run))); },
                             60s));
      EXPECT_TRUE(Eventually([&] { return missing().empty(); }, 60s));
      ASSERT_TRUE(child.Kill()) << "the child ended before it was killed";
      break;
    }
    // Run 0 dies while storing with the link cut, so its file holds records
    // not yet sent; run 1 dies at a random moment while draining.
    if (run == 0) {
      (*link)->Cut();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 2000)(random)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    }
    ASSERT_TRUE(child.Kill()) << "the child ended before it was killed";
    if (run == 0) {
      (*link)->Restore();
    }
    left_by_kills += missing().size();
  }
  const auto gaps = missing();
  EXPECT_TRUE(gaps.empty()) << gaps.size() << " stored but never arrived, first " << (gaps.empty() ? 0 : gaps[0]);
  if (!gaps.empty()) {
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("cache"))) {
      std::printf("cache file %s\n", entry.path().filename().c_str());
    }
    const auto received = platform.Received<pipeline::v1::DataMessage>(testutil::kData);
    std::printf("%zu records arrived; the first ones:\n", received.size());
    for (std::size_t i = 0; i < received.size() && i < 3; ++i) {
      std::printf("  stream %s source %s/%s payload %s\n", received[i].streamid().c_str(), received[i].sourceid().c_str(),
                  received[i].dataid().c_str(), received[i].payload().substr(0, 80).c_str());
    }
    std::printf("run 0, its first reads and stored records:\n");
    std::istringstream first_log(tarvo::testing::ReadFile(log_of(0)));
    int shown = 0;
    for (std::string line; std::getline(first_log, line) && shown < 6;) {
      if (line.find("enqueued message on persistent stream") != std::string::npos ||
          line.find("received storage stream configuration") != std::string::npos) {
        std::printf("  %s\n", line.substr(0, 300).c_str());
        ++shown;
      }
    }
    for (int run = 0; run < kRuns; ++run) {
      std::istringstream log(tarvo::testing::ReadFile(log_of(run)));
      for (std::string line; std::getline(log, line);) {
        if (line.find("\"level\":\"error\"") != std::string::npos && line.find("fallback mode") == std::string::npos) {
          std::printf("run %d: %s\n", run, line.substr(0, 300).c_str());
        }
      }
    }
  }
  for (int run = 0; run < kRuns; ++run) {
    EXPECT_GT(stored_in(run), 0u) << run;
  }
  // Run 0 died with records unsent: a later run sent them from the file.
  EXPECT_GT(left_by_kills, 0u);
  std::printf("stored %zu, left unsent by the kills %zu\n", stored_in(0) + stored_in(1) + stored_in(2), left_by_kills);
}

}  // namespace
}  // namespace tarvo::kinds::persistent_sender
