#include "placemat/service-gateway/response.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"

namespace tarvo::placemat::service_gateway {
namespace {

using namespace std::chrono_literals;

ResponseMessage QueuedAnswer(const std::string& hash) {
  auto message = std::make_shared<pb::ResponseChannelMessage>();
  auto* response = message->mutable_responses()->add_responses();
  response->mutable_uid()->set_hash(hash);
  response->mutable_ack()->set_stage(pb::AGENT);
  return message;
}

// Two transactions routed into one caller's queue.
struct Fixture {
  Tables tables;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kDebug);
  std::pair<Context, CancelFunc> caller = WithCancel(Context::Background());
  std::shared_ptr<ResponseQueue> queue = createInfiniteBufferedChannel(caller.first);
  txid a{.hash = "a", .projectID = "p1"};
  txid b{.hash = "b", .projectID = "p1"};

  Fixture() {
    for (const txid& key : {a, b}) {
      auto record = std::make_shared<liveTransactionRecord>();
      {
        core::WriterLock lock(tables.liveTransactionsLock);
        tables.liveTransactions[key] = record;
      }
      makeResponseChanListeners(queue, log, record);
    }
  }
  std::vector<std::string> Drain() {
    std::vector<std::string> hashes;
    while (auto m = queue->try_receive()) {
      hashes.push_back((*m)->responses().responses(0).uid().hash());
    }
    return hashes;
  }
};

TEST(ResponseQueueTest, AnswersOfAllSourcesComeOutInTheOrderTheyWentIn) {
  Fixture f;
  // Right after the listeners are made, a hand-over is taken at once.
  ASSERT_EQ(f.tables.HandToTransaction(f.a, QueuedAnswer("a"), 50ms), AnswerHandOver::kHanded);
  ASSERT_TRUE(f.queue->send(QueuedAnswer("own")));  // the gateway's own answer
  ASSERT_EQ(f.tables.HandToTransaction(f.b, QueuedAnswer("b"), 50ms), AnswerHandOver::kHanded);
  ASSERT_EQ(f.tables.HandToTransaction(f.a, QueuedAnswer("a2"), 50ms), AnswerHandOver::kHanded);
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"a", "own", "b", "a2"}));
  EXPECT_EQ(f.out->count("queued response message"), 3U);
  EXPECT_EQ(f.out->count("response message details"), 3U);
}

TEST(ResponseQueueTest, ACallerThatDoesNotReadNeverSlowsTheReceivers) {
  Fixture f;
  constexpr int kAnswers = 5000;
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < kAnswers; ++i) {
    ASSERT_EQ(f.tables.HandToTransaction(i % 2 == 0 ? f.a : f.b, QueuedAnswer(std::to_string(i)), 50ms),
              AnswerHandOver::kHanded)
        << i;
  }
  // Had any hand-over waited out its limit, this would take minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  std::vector<std::string> hashes = f.Drain();
  ASSERT_EQ(hashes.size(), static_cast<std::size_t>(kAnswers));
  for (int i = 0; i < kAnswers; ++i) {
    EXPECT_EQ(hashes[i], std::to_string(i));
  }
}

// The limit is for a wait on the forwarding alone: an answer it can take at
// once is handed however long the handing thread has been off its core
// since the limit was set, here as if it had been the whole limit.
TEST(ResponseQueueTest, AnAnswerTakenAtOnceIsHandedWhateverTimeHasPassed) {
  Fixture f;
  EXPECT_EQ(f.tables.HandToTransaction(f.a, QueuedAnswer("a"), 0ms), AnswerHandOver::kHanded);
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"a"});
  // A queue that has ended still refuses it, at once.
  f.caller.second();
  EXPECT_EQ(f.tables.HandToTransaction(f.a, QueuedAnswer("late"), 0ms), AnswerHandOver::kNobodyListening);
}

TEST(ResponseQueueTest, TheCallersEndDropsPendingAnswersAndLaterOnesWithoutWaiting) {
  Fixture f;
  ASSERT_EQ(f.tables.HandToTransaction(f.a, QueuedAnswer("a"), 50ms), AnswerHandOver::kHanded);
  f.caller.second();
  EXPECT_TRUE(f.queue->closed());
  EXPECT_EQ(f.queue->size(), 0U);
  EXPECT_FALSE(f.queue->receive().has_value());
  // The forwarding drops the answer at once, even with a long limit.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(f.tables.HandToTransaction(f.a, QueuedAnswer("late"), 10s), AnswerHandOver::kNobodyListening);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(ResponseQueueTest, AClosedTransactionForwardsNothingMore) {
  Fixture f;
  std::shared_ptr<liveTransactionRecord> record;
  {
    core::WriterLock lock(f.tables.liveTransactionsLock);
    record = f.tables.liveTransactions.at(f.a);
    ASSERT_TRUE(f.tables.CloseOutLocked(f.a));
  }
  EXPECT_FALSE(record->response->send(QueuedAnswer("a")));
  EXPECT_EQ(f.tables.HandToTransaction(f.a, QueuedAnswer("a"), 50ms), AnswerHandOver::kNoTransaction);
  EXPECT_TRUE(f.Drain().empty());
}

// The bytes a caller's answers may hold: answers pass while they fit; a lone
// answer passes whatever its size (the message limit bounds it), and once
// one is refused every later one is too, written room or not.
TEST(AnswerBudget, AnswersPassWhileTheyFitAndNoneOnceOneWasRefused) {
  AnswerBudget budget(100);
  bool first = false;
  EXPECT_TRUE(budget.Take(60, first));
  EXPECT_TRUE(budget.Take(40, first));
  EXPECT_FALSE(first);
  EXPECT_EQ(budget.pending(), 100U);
  budget.Give(100);
  EXPECT_TRUE(budget.Take(500, first)) << "a lone answer larger than the bound";
  EXPECT_FALSE(budget.Take(1, first));
  EXPECT_TRUE(first);
  EXPECT_TRUE(budget.refused());
  budget.Give(500);
  EXPECT_FALSE(budget.Take(1, first)) << "refused for good";
  EXPECT_FALSE(first) << "only the first refusal is told";
  EXPECT_EQ(budget.pending(), 0U);
}

}  // namespace
}  // namespace tarvo::placemat::service_gateway
