/*
 * Drives the sender's counters through an in-memory instrumentation and checks what each
 * publication emits. Worker handles and the gRPC handler add to the counters, Publish pushes them
 * through endpoints into the recorder, and the tests read them back by short name. A value can
 * therefore be read only after a Publish that carries it. Several tests publish twice with nothing
 * in between, so that the second round shows which numbers restart and which stay.
 */
#include "internal/shared/sender-stats/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/networker/grpc_networker.h"

namespace tarvo::sender_stats {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps every value published, by topic, and whether it came by Sync.
class RecordingInstrumentation final : public instrumentation::Instrumentation {
 public:
  // Holds no values itself: both ways of publishing end in the owner's Record, which differs only
  // by the sync flag. It keeps a plain reference, so an endpoint must not outlive its
  // instrumentation.
  class Recorder final : public instrumentation::Endpoint {
   public:
    Recorder(RecordingInstrumentation& owner, std::string topic) : owner_(owner), topic_(std::move(topic)) {}
    void Async(const instrumentation::Value& v) override { owner_.Record(topic_, v, false); }
    // Returns no endpoint, so this double only suits code that never uses the result of Expect.
    instrumentation::EndpointPtr Expect(const instrumentation::Value&) override { return nullptr; }
    std::string Schema(std::string_view) override { return ""; }
    void Sync(const instrumentation::Value& v) override { owner_.Record(topic_, v, true); }
    std::string Topic() override { return topic_; }

   private:
    RecordingInstrumentation& owner_;
    std::string topic_;
  };

  // Makes a new endpoint on each call. Two endpoints of one topic still share their records,
  // because those are kept in the owner by topic.
  instrumentation::EndpointPtr Endpoint(std::string_view topic) override {
    return std::make_shared<Recorder>(*this, std::string(topic));
  }
  // Appends to the order but overwrites the value and the sync flag. After two publications of 13
  // topics the order holds 26 entries, while the maps hold the 13 latest values.
  void Record(const std::string& topic, const instrumentation::Value& v, bool sync) {
    const core::MutexLock lock(mu_);
    order_.push_back(topic);
    last_[topic] = v;
    synced_[topic] = sync;
  }
  // Returns a copy, so the caller needs no lock afterwards. The prefix must match the instance
  // name given in the fixture, and at() throws for a topic that was never published, which fails
  // the test.
  nlohmann::json Last(const std::string& name) {
    const core::MutexLock lock(mu_);
    return last_.at("telemetry/telemetry-sender/" + name);
  }
  std::vector<std::string> Order() {
    const core::MutexLock lock(mu_);
    return order_;
  }
  bool Synced(const std::string& name) {
    const core::MutexLock lock(mu_);
    return synced_.at("telemetry/telemetry-sender/" + name);
  }

 private:
  core::Mutex mu_;
  std::vector<std::string> order_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, nlohmann::json> last_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, bool> synced_ TARVO_GUARDED_BY(mu_);
};

class SenderStatsTest : public ::testing::Test {
 protected:
  // Declared before stats_ and so destroyed after it, which keeps the recorder alive for as long
  // as the stats object may use it.
  std::shared_ptr<RecordingInstrumentation> instr_ = std::make_shared<RecordingInstrumentation>();
  TelemetrySenderStatsPtr stats_ = NewTelemetrySenderStats([this] { return instr_; }, "telemetry-sender");
};

TEST_F(SenderStatsTest, PublishesPeriodCountersAndResetsRates) {
  auto pose = stats_->GetWorkerStats("/arm/pose");
  pose->AddToSendsQueued();
  pose->AddToSendsQueued();
  pose->AddToSendsComplete(3000);
  pose->AddToSendsComplete(2000);
  pose->SetState("dispatch");
  pose->SetCacheLength(0);
  // 12500 microseconds are 12,500,000 nanoseconds in the JSON record and "12.5ms" in the summary.
  pose->UpdateEstNetDelay(12500us);

  stats_->Publish();
  EXPECT_EQ(instr_->Last("txMsgsSent"), 2);
  EXPECT_EQ(instr_->Last("txBytesSent"), 5000);
  EXPECT_EQ(instr_->Last("txMsgsQueued"), 2);
  EXPECT_EQ(instr_->Last("txQueueSize"), 2);
  EXPECT_TRUE(instr_->Synced("txQueueSize"));
  EXPECT_FALSE(instr_->Synced("txMsgsSent"));
  // Last returns a temporary, so the element is copied out of it here; a reference to it would
  // dangle after this statement.
  const nlohmann::json first = instr_->Last("senderStats")["/arm/pose"];
  EXPECT_EQ(first["sent"], (nlohmann::json{{"total", 2}, {"rate", 2}}));
  EXPECT_EQ(first["estNetDelay"], 12500000);
  EXPECT_EQ(first["state"], "dispatch");
  EXPECT_FALSE(first.contains("dropped"));
  EXPECT_FALSE(first.contains("hash"));
  const std::string summary = instr_->Last("senderStatsSummary");
  // The 5000 payload bytes are about 4.88 units of 1024 and show as 4KB, cut and not rounded. The
  // state's first letter is raised, from "dispatch" to "Dispatch".
  EXPECT_EQ(summary,
            "Sender worker: /arm/pose\n"
            "  State: Dispatch\n"
            "  Queued (Rate): 2 (2/s)\n"
            "  Msgs in Queue: 0\n"
            "  Sent (Rate): 2 (2/s) -> 4KB (4KB/s)\n"
            "  Est Net Delay: 12.5ms\n");

  // Nothing is counted between the two publications, so a rate or period counter that still held a
  // value here would not have been restarted.
  stats_->Publish();
  EXPECT_EQ(instr_->Last("txMsgsSent"), 0);
  EXPECT_EQ(instr_->Last("txBytesSent"), 0);
  EXPECT_EQ(instr_->Last("txQueueSize"), 2);  // totals, not the period
  const nlohmann::json second = instr_->Last("senderStats")["/arm/pose"];
  EXPECT_EQ(second["sent"], (nlohmann::json{{"total", 2}, {"rate", 0}}));
  EXPECT_EQ(second["payloadBytesSent"], (nlohmann::json{{"total", 5000}, {"rate", 0}}));

  const std::vector<std::string> names = {"connectionCount",
                                          "senderStats",
                                          "senderStatsSummary",
                                          "wiresizeDown",
                                          "wiresizeUp",
                                          "txMsgsQueued",
                                          "txMsgsSent",
                                          "txBytesSent",
                                          "txMsgsDroppedTTL",
                                          "txMsgsDroppedObsolete",
                                          "txMsgsDroppedMalformed",
                                          "txMsgsDroppedOversize",
                                          "txQueueSize"};
  const auto order = instr_->Order();
  // Must stop the test on a mismatch, because the loop below indexes into order. It covers both
  // publications, 26 entries, while the loop compares the names of the first 13.
  ASSERT_EQ(order.size(), 2 * names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(order[i], "telemetry/telemetry-sender/" + names[i]);
  }
}

TEST_F(SenderStatsTest, DropsAppearByReasonInRecordSummaryAndPeriodCounters) {
  auto cam = stats_->GetWorkerStats("/cam");
  cam->AddDropDueToTTL();
  cam->AddDropDueToObsolete();
  cam->AddDropDueToObsolete();
  cam->AddDropDueToOversize();
  cam->AddDropDueToMalformed();
  cam->SetHash("abc");
  auto data = cam->Data();
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->Dropped);
  // Compares the optional with a plain count, so a reason that was never counted fails the check
  // without being dereferenced.
  EXPECT_EQ(data->Dropped->Obsolete, (Counts{2, 2}));
  EXPECT_EQ(data->Dropped->Expired, (Counts{1, 1}));

  stats_->Publish();
  EXPECT_EQ(instr_->Last("txMsgsDroppedObsolete"), 2);
  EXPECT_EQ(instr_->Last("txMsgsDroppedTTL"), 1);
  EXPECT_EQ(instr_->Last("txMsgsDroppedOversize"), 1);
  EXPECT_EQ(instr_->Last("txMsgsDroppedMalformed"), 1);
  const nlohmann::json record = instr_->Last("senderStats")["/cam"];
  EXPECT_EQ(record["dropped"]["obsolete"], (nlohmann::json{{"total", 2}, {"rate", 2}}));
  EXPECT_EQ(record["hash"], "abc");
  const std::string summary = instr_->Last("senderStatsSummary");
  // One contiguous text, so the order of the four reasons and the padding before "(Rate)" are
  // checked too.
  EXPECT_THAT(summary, HasSubstr("  Dropped - TTL Expired (Rate): 1 (1/s)\n"
                                 "  Dropped - Obsolete    (Rate): 2 (2/s)\n"
                                 "  Dropped - Malformed   (Rate): 1 (1/s)\n"
                                 "  Dropped - Oversize    (Rate): 1 (1/s)\n"));

  // A reason once counted stays in the record with its total; only its rate returns to zero.
  stats_->Publish();
  EXPECT_EQ(instr_->Last("senderStats")["/cam"]["dropped"]["obsolete"], (nlohmann::json{{"total", 2}, {"rate", 0}}));
}

TEST_F(SenderStatsTest, RemovedRecordIgnoresLateIncrements) {
  auto old = stats_->GetWorkerStats("/a");
  old->AddToSendsQueued();
  // The old handle outlives its record: the later calls through it must neither crash nor reach
  // the sender-wide counters.
  stats_->RemoveWorkerStats("/a");
  old->AddToSendsQueued();
  old->AddDropDueToTTL();
  auto data = old->Data();
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().what(), "data does not exist");

  stats_->Publish();
  EXPECT_EQ(instr_->Last("txMsgsQueued"), 1);  // only the increment before the removal
  EXPECT_EQ(instr_->Last("txMsgsDroppedTTL"), 0);
  EXPECT_EQ(instr_->Last("senderStats"), nlohmann::json::object());
  EXPECT_EQ(instr_->Last("senderStatsSummary"), "");

  // A source that comes back starts again from zero.
  auto again = stats_->GetWorkerStats("/a");
  ASSERT_TRUE(again->Data());
  EXPECT_EQ(again->Data()->Queued, (Counts{0, 0}));
}

TEST_F(SenderStatsTest, SummaryBlocksAreSortedAndJoined) {
  // "/b" is made before "/a", so the order found below cannot come from the order of creation.
  stats_->GetWorkerStats("/b")->SetState("idle");
  stats_->GetWorkerStats("/a")->SetState("paused");
  stats_->Publish();
  const std::string summary = instr_->Last("senderStatsSummary");
  const auto a = summary.find("Sender worker: /a\n  State: Paused\n");
  // A block ends with a newline and the join adds another. The leading newline here is the joining
  // one, so "/b" must follow a blank line.
  const auto b = summary.find("\nSender worker: /b\n  State: Idle\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_THAT(summary, HasSubstr("Est Net Delay: 0s\n\nSender worker: /b"));
  EXPECT_THAT(summary, Not(HasSubstr("Dropped")));
}

TEST_F(SenderStatsTest, HandlerCountsWireBytesAndConnectCycles) {
  auto handler = NewStatsHandler(stats_);
  ASSERT_NE(handler, nullptr);
  namespace s = networker::stats;
  const Context ctx;
  s::OutPayload out;
  out.WireLength = 100;
  handler->HandleRPC(ctx, out);
  out.WireLength = 50;
  handler->HandleRPC(ctx, out);
  s::InHeader header;
  header.WireLength = 7;
  handler->HandleRPC(ctx, header);
  s::InPayload in;
  in.WireLength = 20;
  handler->HandleRPC(ctx, in);
  s::InTrailer trailer;
  trailer.WireLength = 3;
  handler->HandleRPC(ctx, trailer);
  // Neither event carries wire bytes to count, so the sums stay at 100 + 50 = 150 up and 7 + 20 +
  // 3 = 30 down.
  handler->HandleRPC(ctx, s::Begin{});
  handler->HandleConn(ctx, s::ConnBegin{});
  stats_->SetConnectCycle(4);
  stats_->Publish();
  EXPECT_EQ(instr_->Last("wiresizeUp"), 150);
  EXPECT_EQ(instr_->Last("wiresizeDown"), 30);
  EXPECT_EQ(instr_->Last("connectionCount"), 4);
  stats_->Publish();
  EXPECT_EQ(instr_->Last("wiresizeUp"), 0);
  // The connect cycle is a value that was set, not a period count, so it survives the publication
  // that clears the wire sizes.
  EXPECT_EQ(instr_->Last("connectionCount"), 4);
}

TEST(DetachedWorkerStatsTest, DoesNothing) {
  auto stats = DetachedWorkerStats();
  stats->AddToSendsQueued();
  EXPECT_FALSE(stats->Data());
}

}  // namespace
}  // namespace tarvo::sender_stats
