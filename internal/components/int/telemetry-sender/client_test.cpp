#include "internal/components/int/telemetry-sender/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/kvstore/kvstore.h"
#include "internal/components/int/telemetry-sender/sender_test_util.h"
#include "internal/components/int/telemetry-sender/settings.h"
#include "internal/shared/telemetry-cache/supervisor.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/platform_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::telemetry_sender {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;
using testutil::JsonMessage;

// A client whose gateway cannot be reached: the configuration stream never
// becomes healthy, so every worker caches and nothing is sent.
class UnreachableClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<SenderClient> MakeClient() {
    ClientConfig config;
    config.Name = "telemetry-sender";
    config.UID = "telemetry-sender:telemetry-sender";
    config.Address = "127.0.0.1:1";
    config.DefaultSenderConfig = BuiltInSenderConfig();
    config.CacheDirectory = dir_.path();
    auto client = std::make_unique<SenderClient>(Context::Background(), log_.log, config);
    EXPECT_TRUE(client->Start().has_value());
    return client;
  }

  Status SendTo(SenderClient& client, const std::string& source, int n) {
    auto message = JsonMessage(n);
    message->AddEndpoint(source);
    return client.Send(message);
  }

  sender_stats::WorkerStatsData Data(SenderClient& client, const std::string& source) {
    if (auto worker = client.registry().Find(source)) {
      worker->UpdateStateStats();
    }
    return client.stats()->GetWorkerStats(source)->Data().value_or(sender_stats::WorkerStatsData{});
  }

  tarvo::testing::TempDir dir_;
  testutil::CapturedLog log_;
};

TEST_F(UnreachableClientTest, AReopenedCacheFileKeepsItsEntriesAndNumbersOnPastThem) {
  const std::string source = "/p/data?dqp=FIFO&ttl=10m&persist";
  {
    auto client = MakeClient();
    for (int n = 0; n < 3; ++n) {
      ASSERT_TRUE(SendTo(*client, source, n).has_value());
    }
    ASSERT_TRUE(Eventually([&] { return Data(*client, source).CacheLength == 3; }));
    EXPECT_EQ(Data(*client, source).State, "paused");
  }
  // The next run (or a worker made again after stale removal) opens the same
  // file: its new messages must not take the keys of the unsent ones.
  auto client = MakeClient();
  for (int n = 3; n < 5; ++n) {
    ASSERT_TRUE(SendTo(*client, source, n).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return Data(*client, source).Queued.Total == 2; }));
  ASSERT_TRUE(Eventually([&] { return Data(*client, source).CacheLength == 5; })) << Data(*client, source).CacheLength;
}

// A persisted source whose cache file cannot be opened (another store holds
// it) fails each of its messages: the failure is logged once per period,
// with the count of those not logged, while the other sources go on.
TEST_F(UnreachableClientTest, ASourceFailingEveryMessageIsLoggedOncePerPeriod) {
  core::ScopedManualClock clock;
  const std::string blocked = "/p/blocked?dqp=FIFO&ttl=10m&persist";
  const auto hold = [&](const std::string& source) {
    auto held = kvstore::Store::Open(dir_.file(telemetry_cache::CacheFileName("telemetry-sender:telemetry-sender", source)));
    EXPECT_TRUE(held) << held.error().what();
    return held ? std::move(*held) : nullptr;
  };
  auto holder = hold(blocked);
  auto client = MakeClient();
  const auto lines = [&] { return tarvo::testing::LogEntriesWith(*log_.out, "telemetry sender worker error"); };
  for (int n = 0; n < 50; ++n) {
    EXPECT_FALSE(SendTo(*client, blocked, n).has_value());
    ASSERT_TRUE(SendTo(*client, "/p/free?dqp=FIFO&ttl=10m", n).has_value());
  }
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].value("endpoint", ""), blocked);
  clock.Advance(kSendFailureLogPeriod);
  EXPECT_FALSE(SendTo(*client, blocked, 50).has_value());
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1].value("unlogged", 0), 49);
  // Its messages go through once the file can be opened; another source's
  // failure is logged at once, whatever the first one's period.
  holder.reset();
  ASSERT_TRUE(SendTo(*client, blocked, 51).has_value());
  auto other = hold("/p/other?persist");
  EXPECT_FALSE(SendTo(*client, "/p/other?persist", 1).has_value());
  EXPECT_EQ(lines().size(), 3u);
  EXPECT_TRUE(Eventually([&] { return Data(*client, "/p/free?dqp=FIFO&ttl=10m").Queued.Total == 50u; }));
}

TEST_F(UnreachableClientTest, AMemorySourceHoldsNoMoreThanItsTimeToLive) {
  core::ScopedManualClock clock;
  const std::string source = "/p/data?dqp=FIFO&ttl=2s";
  auto client = MakeClient();
  // 100 messages a second for 6 s while nothing can be sent: once the first
  // 2 s have passed, the front expires as fast as new messages arrive, so
  // "inQueue" stays at rate × time to live.
  std::uint64_t queued = 0;
  std::uint64_t longest = 0;
  // A message counts as queued before the worker has put it in the cache:
  // the messages are accounted for once each is in the cache or expired.
  const auto settled = [&] {
    const auto data = Data(*client, source);
    const std::uint64_t expired = data.Dropped && data.Dropped->Expired ? data.Dropped->Expired->Total : 0;
    return data.Queued.Total == queued && data.CacheLength + expired == queued;
  };
  for (int step = 1; step <= 60; ++step) {
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(SendTo(*client, source, step * 10 + i).has_value());
    }
    queued += 10;
    ASSERT_TRUE(Eventually(settled)) << step;
    const auto length = Data(*client, source).CacheLength;
    longest = std::max(longest, length);
    if (step > 20) {
      SCOPED_TRACE(step);
      EXPECT_LE(length, 210u);
      EXPECT_GE(length, 190u);
    }
    clock.Advance(100ms);
  }
  EXPECT_LE(longest, 210u);
  const auto data = Data(*client, source);
  ASSERT_TRUE(data.Dropped.has_value());
  ASSERT_TRUE(data.Dropped->Expired.has_value());
  EXPECT_GE(data.Dropped->Expired->Total, 350u);  // all but the last 2 s or so
  EXPECT_TRUE(Eventually(settled));
  client->Stop();
}

// ---------------------------------------------------------------------------
// A client of the platform double's gateway, directly or through a relay
// whose link a test cuts.

constexpr const char* kRegisterSender = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kSendUnary = "/marmalade.v1.TelemetryGateway/SendTelemetryMessage";

marmalade::v1::ConfigMessage Operation(const std::string& operation, const std::vector<std::string>& sources = {}) {
  marmalade::v1::ConfigMessage message;
  auto* action = message.add_requestedactions();
  action->set_operation(operation);
  for (const auto& source : sources) {
    action->add_sources(source);
  }
  return message;
}

// A subscription manager that records the sources it is asked to subscribe
// and holds the caller of the first Subscribe of one source until released
// (10 s at most).
class HoldingSubber final : public types::Subber {
 public:
  explicit HoldingSubber(std::string held) : held_(std::move(held)) {}

  bool IsSubscribed(const std::string&, const std::string&) override { return false; }
  void Subscribe(const std::string& source, const std::string&) override {
    core::UniqueLock lock(mu_);
    subscribed_.push_back(source);
    changed_.notify_all();
    if (source == held_) {
      lock.WaitFor(changed_, std::chrono::seconds(10), [&]() TARVO_REQUIRES(mu_) { return released_; });
    }
  }
  void Unsubscribe(const std::string&, const std::string&) override {}
  void UnsubscribeAll(const std::string&) override {}

  void Release() {
    const core::MutexLock lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Subscribed() {
    const core::MutexLock lock(mu_);
    return subscribed_;
  }
  bool WaitForSubscribe(const std::string& source) {
    core::UniqueLock lock(mu_);
    return lock.WaitFor(changed_, tarvo::testing::kTestWait, [&]() TARVO_REQUIRES(mu_) {
      return std::find(subscribed_.begin(), subscribed_.end(), source) != subscribed_.end();
    });
  }

 private:
  const std::string held_;
  core::Mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> subscribed_ TARVO_GUARDED_BY(mu_);
  bool released_ TARVO_GUARDED_BY(mu_) = false;
};

class GatewayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::StartRelayedDouble(platform_, relay_);
    ASSERT_FALSE(HasFatalFailure());
  }

  // A started client with the sender's settings, towards address.
  std::unique_ptr<SenderClient> MakeClient(const nlohmann::json& settings, const std::string& address,
                                           std::shared_ptr<types::Subber> subber = nullptr) {
    auto read = ReadSettings(settings, log_.log);
    EXPECT_TRUE(read.has_value());
    ClientConfig config;
    config.Name = "telemetry-sender";
    config.UID = "telemetry-sender:telemetry-sender";
    config.Address = address;
    config.SubManager = [subber] { return subber; };
    config.DefaultSenderConfig = read->defaults;
    config.PersistMaxSize = read->persistMaxSize;
    config.ConfigStreamTimeout = read->configStreamTimeout;
    config.CacheDirectory = dir_.path();
    auto client = std::make_unique<SenderClient>(Context::Background(), log_.log, config);
    EXPECT_TRUE(client->Start().has_value());
    return client;
  }

  Status Push(const marmalade::v1::ConfigMessage& message) { return platform_->Push(kRegisterSender, message); }

  static Status SendTo(SenderClient& client, const std::string& source, const nlohmann::json& value) {
    auto message = JsonMessage(value);
    message->AddEndpoint(source);
    return client.Send(message);
  }

  static sender_stats::WorkerStatsData Data(SenderClient& client, const std::string& source) {
    if (auto worker = client.registry().Find(source)) {
      worker->UpdateStateStats();
    }
    return client.stats()->GetWorkerStats(source)->Data().value_or(sender_stats::WorkerStatsData{});
  }

  // Bytes in the directory's send-cache files ("telemetry.*.db").
  std::int64_t CacheFilesSize() const {
    std::int64_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path(), ec)) {
      if (telemetry_cache::IsCacheFileName(entry.path().filename().string())) {
        const auto size = entry.file_size(ec);
        total += ec ? 0 : static_cast<std::int64_t>(size);
      }
    }
    return total;
  }

  tarvo::testing::TempDir dir_;
  testutil::CapturedLog log_;
  std::unique_ptr<tarvo::testing::PlatformDouble> platform_;
  std::unique_ptr<tarvo::testing::TcpRelay> relay_;
};

// The threads of this process that the client's own tasks run on (a task
// is named after its folder; the kernel keeps 15 characters of it).
std::size_t SenderThreads() { return testutil::ThreadsNamed("telemetry-sende"); }

// A registered client with nothing to send holds one thread: the
// configuration task, which runs the registration's loop; the stream's reads
// complete on the process's stream queue, whose thread goes with the last
// stream. The watchdog, the poke, the 1 s ticks and the cache supervision
// are timers; a supervision pass is a short task of its own.
TEST_F(GatewayClientTest, AnIdleRegistrationHoldsOneThread) {
  const auto queue_threads = [] { return testutil::ThreadsNamed("stream-queue"); };
  ASSERT_EQ(SenderThreads(), 0u);
  auto client = MakeClient(nlohmann::json::object(), platform_->grpc_address());
  ASSERT_TRUE(platform_->WaitForOpenStreams(kRegisterSender, 1, tarvo::testing::kTestWait));
  ASSERT_TRUE(Push(Operation("noop")).has_value());
  ASSERT_TRUE(Eventually([&] { return client->StreamOk(); })) << "the pushed message came through the queue";
  EXPECT_EQ(SenderThreads(), 1u);
  EXPECT_EQ(queue_threads(), 1u);
  client->Stop();
  EXPECT_EQ(SenderThreads(), 0u);
  EXPECT_EQ(queue_threads(), 0u);
}

// On a healthy stream the platform's "noop" keep-alives leave the run loop
// asleep: the reader feeds the watchdog itself, which still ends the stream
// a whole period after the last of them.
TEST_F(GatewayClientTest, KeepAlivesOfAHealthyStreamLeaveTheRunLoopAsleep) {
  core::ScopedManualClock clock;  // no 1 s tick wakes the loop meanwhile
  auto client = MakeClient(nlohmann::json::object(), platform_->grpc_address());
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(100ms);
    return platform_->OpenStreams(kRegisterSender) == 1;
  }));
  ASSERT_TRUE(Push(Operation("noop")).has_value());
  ASSERT_TRUE(Eventually([&] { return client->StreamOk() && log_.Msg("reset watchdog timer") == 1; }));
  const auto loop = [](std::string_view name) { return name == "telemetry-sende"; };
  const long before = tarvo::testing::VoluntarySwitches(loop);
  constexpr std::size_t kKeepAlives = 8;
  for (std::size_t n = 1; n <= kKeepAlives; ++n) {
    ASSERT_TRUE(Push(Operation("noop")).has_value());
    ASSERT_TRUE(Eventually([&] { return log_.Msg("reset watchdog timer") == n + 1; }));
  }
  EXPECT_LT(tarvo::testing::VoluntarySwitches(loop) - before, static_cast<long>(kKeepAlives) / 2)
      << "each woke it before";
  // The default period is 10 s, counted from the last keep-alive.
  clock.Advance(9s);
  EXPECT_EQ(log_.Msg("subscription stream watchdog strike"), 0u);
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return log_.Msg("subscription stream watchdog strike") == 1; }));
  client->Stop();
}

// A persisted source's backlog goes by unary calls, and each call's entry
// leaves the file while the next call is under way: every message arrives
// once, in order, and the file holds nothing once the last has gone.
TEST_F(GatewayClientTest, APersistedBacklogArrivesOnceEachInOrderAndLeavesNothingInTheFile) {
  constexpr int kMessages = 200;
  const std::string source = "/p/data?dqp=FIFO&ttl=10m&persist";
  auto client = MakeClient(nlohmann::json::object(), platform_->grpc_address());
  ASSERT_TRUE(platform_->WaitForOpenStreams(kRegisterSender, 1, tarvo::testing::kTestWait));
  ASSERT_TRUE(Push(Operation("noop")).has_value());
  ASSERT_TRUE(Push(Operation("subscribe", {source})).has_value());
  ASSERT_TRUE(Eventually([&] {
    auto worker = client->registry().Find(source);
    return client->StreamOk() && worker != nullptr && worker->State() == RunningState::kDispatch;
  }));
  for (int n = 0; n < kMessages; ++n) {
    ASSERT_TRUE(SendTo(*client, source, n).has_value());
  }
  ASSERT_TRUE(platform_->WaitForReceived(kSendUnary, kMessages, tarvo::testing::kTestWait));
  ASSERT_TRUE(Eventually([&] { return Data(*client, source).CacheLength == 0; })) << Data(*client, source).CacheLength;
  const auto received = platform_->Received<marmalade::v1::TelemetryMessage>(kSendUnary);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kMessages)) << "sent again after it had gone";
  for (int n = 0; n < kMessages; ++n) {
    EXPECT_EQ(received[n].seq(), static_cast<std::uint64_t>(n));
    EXPECT_EQ(received[n].payload(), std::to_string(n));
  }
  client->Stop();
}

// Thirty subscribed sources, each with its loop running, share the client's
// few send threads: the client's own threads stay the registration's one,
// and the client gives every thread back as it goes.
TEST_F(GatewayClientTest, ManyActiveSourcesShareTheClientsFewSendThreads) {
  core::ScopedManualClock clock;  // no loop idles out while the test looks
  constexpr int kSources = 30;
  constexpr int kMessages = 3;
  const std::string pool_thread = "sender-send";
  ASSERT_EQ(testutil::ThreadsNamed(pool_thread), 0u);
  // Threads of this name that were there before (the process's
  // connection-state watch takes the name of the thread that started it).
  const std::size_t before = SenderThreads();
  const auto before_ids = testutil::ThreadIdsNamed("telemetry-sende");
  auto client = MakeClient(nlohmann::json::object(), platform_->grpc_address());
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(100ms);
    return platform_->OpenStreams(kRegisterSender) == 1;
  }));
  std::vector<std::string> sources;
  for (int i = 0; i < kSources; ++i) {
    sources.push_back("/p/many/" + std::to_string(i) + "?dqp=FIFO&ttl=1m&txp=UNARY");
  }
  ASSERT_TRUE(Push(Operation("noop")).has_value());
  ASSERT_TRUE(Push(Operation("subscribe", sources)).has_value());
  ASSERT_TRUE(Eventually([&] {
    return client->StreamOk() && std::all_of(sources.begin(), sources.end(), [&](const std::string& source) {
             auto worker = client->registry().Find(source);
             return worker != nullptr && worker->State() == RunningState::kDispatch;
           });
  }));
  for (int m = 0; m < kMessages; ++m) {
    for (const auto& source : sources) {
      ASSERT_TRUE(SendTo(*client, source, m).has_value());
    }
  }
  const auto received = [&](const std::string& source) {
    const auto all = platform_->Received<marmalade::v1::TelemetryMessage>(kSendUnary);
    return std::count_if(all.begin(), all.end(), [&](const auto& m) { return m.source() == source; });
  };
  for (const auto& source : sources) {
    ASSERT_TRUE(Eventually([&] { return received(source) == kMessages; })) << source;
  }
  for (const auto& source : sources) {
    EXPECT_TRUE(client->registry().Find(source)->GetSenderRunning()) << source;
  }
  EXPECT_EQ(SenderThreads(), before + 1);
  // The client's own threads by id: a thread that a library starts later
  // from one of them takes its name, and outlives the client.
  const auto own = testutil::ThreadIdsNamed("telemetry-sende");
  const auto pool_threads = testutil::ThreadsNamed(pool_thread);
  EXPECT_GE(pool_threads, 1u);
  EXPECT_LE(pool_threads, SendPool::kDefaultMaxThreads);
  client->Stop();
  std::vector<std::string> left;
  for (const auto& id : testutil::ThreadIdsNamed("telemetry-sende")) {
    if (own.contains(id) && !before_ids.contains(id)) {
      left.push_back(id);
    }
  }
  EXPECT_TRUE(left.empty()) << left.size() << " of the client's threads outlived its stop";
  EXPECT_EQ(client->registry().Size(), 0u);
  client.reset();
  EXPECT_EQ(testutil::ThreadsNamed(pool_thread), 0u);
}

// The run task of a registration may be held up (here in the subscription
// manager) for longer than a second: the configuration messages that arrive
// meanwhile wait for it, none is dropped.
TEST_F(GatewayClientTest, AConfigurationMessageTheRunTaskTakesLateIsStillApplied) {
  const std::string first = "/p/first?dqp=FIFO&ttl=1m&txp=UNARY";
  const std::string second = "/p/second?dqp=FIFO&ttl=1m&txp=UNARY";
  auto subber = std::make_shared<HoldingSubber>(first);
  auto client = MakeClient(nlohmann::json::object(), platform_->grpc_address(), subber);
  ASSERT_TRUE(platform_->WaitForOpenStreams(kRegisterSender, 1, tarvo::testing::kTestWait));
  ASSERT_TRUE(Push(Operation("noop")).has_value());
  ASSERT_TRUE(Push(Operation("subscribe", {first})).has_value());
  ASSERT_TRUE(subber->WaitForSubscribe(first));  // the run task is held from here
  ASSERT_TRUE(Push(Operation("subscribe", {second})).has_value());
  ASSERT_TRUE(Push(Operation("noop")).has_value());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(subber->Subscribed(), std::vector<std::string>{first});
  subber->Release();

  ASSERT_TRUE(subber->WaitForSubscribe(second));
  ASSERT_TRUE(Eventually([&] {
    auto worker = client->registry().Find(second);
    return worker != nullptr && worker->State() == RunningState::kDispatch;
  }));
  ASSERT_TRUE(SendTo(*client, second, 7).has_value());
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : platform_->Received<marmalade::v1::TelemetryMessage>(kSendUnary)) {
      if (m.source() == second) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(client->StreamOk());
  EXPECT_EQ(platform_->Calls(kRegisterSender).size(), 1u);  // the same stream all along
  client->Stop();
}

// A persisted source behind a cut link, under a sender budget
// ("persistMaxSize") of 2 MiB and an intake under 1 MiB per 15 s: the
// supervisor's pass every 15 s keeps the cache files under the budget,
// trimming them back to about half of it (1 MiB) once they exceed that, and
// every trimmed entry is counted "obsolete".
TEST_F(GatewayClientTest, PersistedCacheFilesStayWithinTheBudgetWhileTheLinkIsCut) {
  constexpr std::int64_t kMiB = 1 << 20;
  core::ScopedManualClock clock;
  const std::string source = "/p/data?dqp=FIFO&ttl=10m&persist";
  auto client = MakeClient({{"persistMaxSize", "2MB"}}, relay_->address());
  // The first registration waits for the configuration stream's back-off.
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(100ms);
    return platform_->OpenStreams(kRegisterSender) == 1;
  }));
  ASSERT_TRUE(Push(Operation("noop")).has_value());
  ASSERT_TRUE(Push(Operation("subscribe", {source})).has_value());
  ASSERT_TRUE(Eventually([&] { return client->StreamOk() && client->registry().Find(source) != nullptr; }));
  // About 4 KiB a message.
  const std::string pad(4000, 'x');
  auto padded = [&](int n) { return nlohmann::json{{"n", n}, {"pad", pad}}; };
  int n = 0;
  for (; n < 5; ++n) {
    ASSERT_TRUE(SendTo(*client, source, padded(n)).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return Data(*client, source).Sent.Total == 5; }));

  relay_->Cut();
  ASSERT_TRUE(Eventually([&] { return !client->StreamOk() && Data(*client, source).State == "paused"; }));

  std::atomic<std::int64_t> largest{0};
  std::jthread sampler([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const auto size = CacheFilesSize();
      std::int64_t seen = largest.load();
      while (size > seen && !largest.compare_exchange_weak(seen, size)) {
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  auto obsolete_of = [](const sender_stats::WorkerStatsData& data) -> std::uint64_t {
    return data.Dropped && data.Dropped->Obsolete ? data.Dropped->Obsolete->Total : 0;
  };
  // Everything queued is sent, trimmed or still in the file.
  auto accounted = [&](const sender_stats::WorkerStatsData& data) {
    return data.Queued.Total == data.Sent.Total + obsolete_of(data) + data.CacheLength;
  };

  // 12 messages (about 48 KiB) a second for 62 s: about 0.7 MiB per 15 s.
  std::uint64_t queued = 5;
  std::uint64_t obsolete = 0;
  std::vector<std::int64_t> trimmed_to;
  for (int second = 1; second <= 62; ++second) {
    for (int i = 0; i < 12; ++i, ++n) {
      ASSERT_TRUE(SendTo(*client, source, padded(n)).has_value());
    }
    queued += 12;
    ASSERT_TRUE(Eventually([&] { return Data(*client, source).Queued.Total == queued; }));
    clock.Advance(1s);
    const auto data = Data(*client, source);
    if (obsolete_of(data) == obsolete) {
      continue;
    }
    // A pass trimmed the cache: the worker deletes the marked entries and the
    // file is compacted.
    SCOPED_TRACE(second);
    ASSERT_TRUE(Eventually([&] {
      const auto now = Data(*client, source);
      return accounted(now) && CacheFilesSize() < kMiB + kMiB / 5;
    })) << CacheFilesSize();
    obsolete = obsolete_of(Data(*client, source));
    trimmed_to.push_back(CacheFilesSize());
  }
  sampler.request_stop();
  sampler.join();

  // The last messages queued may still be on their way into the file.
  EXPECT_TRUE(Eventually([&] { return accounted(Data(*client, source)); }));
  const auto data = Data(*client, source);
  EXPECT_EQ(data.Sent.Total, 5u);
  EXPECT_TRUE(accounted(data)) << data.Queued.Total << " queued, " << obsolete_of(data) << " obsolete, "
                               << data.CacheLength << " in the file";
  EXPECT_GT(obsolete_of(data), 0u);
  // Trims at about 30 s, 45 s and 60 s; none before the files passed 1 MiB.
  EXPECT_GE(trimmed_to.size(), 2u);
  EXPECT_LE(trimmed_to.size(), 3u);
  // About 1 MiB: the pass trims to half the budget, and what arrived between
  // the pass and this look (a step or two, 48 KiB each) comes on top.
  for (const auto size : trimmed_to) {
    EXPECT_GE(size, kMiB - kMiB / 10);
    EXPECT_LT(size, kMiB + kMiB / 5);
  }
  EXPECT_GT(largest.load(), kMiB + kMiB / 4);  // it did grow past the trim size
  EXPECT_LT(largest.load(), 2 * kMiB);
  client->Stop();
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_sender
