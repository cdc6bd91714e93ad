#include "internal/components/int/telemetry-sender/client.h"

#include <gtest/gtest.h>

#include "corelib/core/manual_clock.h"
#include "internal/components/int/telemetry-sender/sender_test_util.h"
#include "internal/components/int/telemetry-sender/settings.h"
#include "testing/support/temp_dir.h"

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

TEST_F(UnreachableClientTest, AMemorySourceHoldsNoMoreThanItsTimeToLive) {
  core::ScopedManualClock clock;
  const std::string source = "/p/data?dqp=FIFO&ttl=2s";
  auto client = MakeClient();
  // 100 messages a second for 6 s while nothing can be sent.
  std::uint64_t queued = 0;
  std::uint64_t at_three_seconds = 0;
  for (int step = 1; step <= 60; ++step) {
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(SendTo(*client, source, step * 10 + i).has_value());
    }
    queued += 10;
    ASSERT_TRUE(Eventually([&] { return Data(*client, source).Queued.Total == queued; }));
    clock.Advance(100ms);
    if (step == 30) {
      at_three_seconds = Data(*client, source).CacheLength;
    }
  }
  const auto data = Data(*client, source);
  // Rate × time to live (the front expires as new messages arrive).
  EXPECT_LE(at_three_seconds, 210u);
  EXPECT_GE(at_three_seconds, 190u);
  EXPECT_LE(data.CacheLength, at_three_seconds + 10);
  ASSERT_TRUE(data.Dropped.has_value());
  ASSERT_TRUE(data.Dropped->Expired.has_value());
  EXPECT_EQ(data.Queued.Total, data.CacheLength + data.Dropped->Expired->Total);
  client->Stop();
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_sender
