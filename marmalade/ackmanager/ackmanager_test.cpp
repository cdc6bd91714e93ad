/*
 * Drives the in-memory manager through acknowledgements, rejections, time-outs, refused input and
 * destruction, and checks both the result channels and the log entries. Time moves only when a
 * test advances the manual clock, so no test sleeps through a wait. The usual path is to register
 * a waiter, process an acknowledgement or advance past the deadline, then read the channel with
 * try_receive. A second read that finds nothing shows that the waiter got one result only.
 */
#include "marmalade/ackmanager/ackmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/support/log_entries.h"

namespace tarvo::marmalade::ackmanager {
namespace {

using namespace std::chrono_literals;
namespace pb = ::marmalade::v1;

pb::TelemetryMessage message(const std::string& uid) {
  pb::TelemetryMessage msg;
  msg.set_uid(uid);
  msg.set_source("/arm/state?rx.p=unary");
  return msg;
}

// mutable_ack() is what makes has_ack() true; the manager refuses a stream message without it.
pb::ReceiverStreamMessage ack(const std::string& uid, pb::TelemetryAckStatus status = pb::OK, bool noRetry = false) {
  pb::ReceiverStreamMessage msg;
  msg.mutable_ack()->set_uid(uid);
  msg.mutable_ack()->set_status(status);
  msg.mutable_ack()->set_noretry(noRetry);
  return msg;
}

// Members are built in declared order and destroyed in reverse: the context needs the output, and
// the manager goes first, while the clock its timers run on still exists.
class AckManagerTest : public ::testing::Test {
 protected:
  // Install the clock before the manager: its timers run on it.
  ScopedManualClock clock_;
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  // Debug level lets the info entry "WaitForAck called" through, which a test below counts.
  Context ctx_ = logging::Insert(Context::Background(),
                                 logging::Root().with_output(out_).with_level(logging::Severity::kDebug));
  MemoryAckManager manager_;

  // The message dies when this returns; the wait goes on because the waiter holds its own copy of
  // the uid. A failed wait is recorded and gives null, so callers can check before they
  // dereference.
  ResultChannel wait(const std::string& uid, std::chrono::nanoseconds waitTime = 30s) {
    const auto msg = message(uid);
    auto result = manager_.WaitForAck(ctx_, &msg, waitTime);
    EXPECT_TRUE(result.has_value());
    return result.value_or(nullptr);
  }
  Status process(const pb::ReceiverStreamMessage& msg) { return manager_.ProcessAckMessage(ctx_, &msg); }
  std::vector<nlohmann::json> logged(const std::string& msg) { return tarvo::testing::LogEntriesWith(*out_, msg); }
};

TEST_F(AckManagerTest, EachWaitEndsWithExactlyOneResult) {
  struct Case {
    const char* name;
    std::optional<pb::ReceiverStreamMessage> answer;  // none: no acknowledgement at all
    bool acked;
    bool noRetry;
    std::optional<std::string> errorType;
    std::string errorText;
  };
  // Status 7 is neither OK nor REJECT, so its result has IsAcked false and no AckError.
  const std::vector<Case> cases = {
      {"ok after a second", ack("m", pb::OK), true, false, std::nullopt, ""},
      {"reject without retry", ack("m", pb::REJECT, true), false, true, kReject, "subscriber rejected the message"},
      {"reject with retry", ack("m", pb::REJECT, false), false, false, kReject, "subscriber rejected the message"},
      {"an unknown status", ack("m", static_cast<pb::TelemetryAckStatus>(7)), false, false, std::nullopt, ""},
      {"no acknowledgement", std::nullopt, false, false, kTimeout, "wait for ack timed out"},
  };
  // The cases share the uid "m" and one manager, so a waiter left over from one case would take
  // the next one's acknowledgement.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = wait("m");
    ASSERT_NE(result, nullptr);
    // One second is well inside the 30s wait, so the waiter is still in the table when the answer
    // comes.
    clock_.Advance(1s);
    if (c.answer) {
      EXPECT_TRUE(process(*c.answer).has_value());
    }
    // The clock is now 31s past the start of the wait. An unanswered waiter times out here; for an
    // answered one this shows that its stopped timer adds no second result.
    clock_.Advance(30s);
    auto got = result->try_receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->IsAcked, c.acked);
    EXPECT_EQ(got->NoRetry, c.noRetry);
    ASSERT_EQ(got->AckError.has_value(), c.errorType.has_value());
    if (c.errorType) {
      EXPECT_EQ(got->AckError->ErrorType, *c.errorType);
      EXPECT_EQ(got->AckError->what(), c.errorText);
    }
    EXPECT_FALSE(result->try_receive().has_value()) << "one result only";
    // The waiter is gone: a second acknowledgement finds nobody.
    auto again = process(ack("m"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().what(),
              "message ack listener is not ready or removed. This could be due to duplicated message");
  }
  const auto timedOut = logged("Message ack watcher timed out");
  // Only the case without an answer times out. Its entry carries the msgID because the waiter
  // keeps the logger made in WaitForAck.
  ASSERT_EQ(timedOut.size(), 1u);
  EXPECT_EQ(timedOut[0]["level"], "warn");
  EXPECT_EQ(timedOut[0]["msgID"], "m");
  const auto called = logged("WaitForAck called");
  ASSERT_EQ(called.size(), cases.size());
  EXPECT_EQ(called[0]["level"], "info");
  EXPECT_EQ(called[0]["msgID"], "m");
  const auto rejected = logged("Subscriber rejected the msg");
  // One entry for each of the two REJECT cases; the unknown status logs no rejection.
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0]["level"], "warn");
}

// The waiter exists once WaitForAck has returned, so an acknowledgement sent
// back at once (before any time passes) is matched; one that comes before
// the wait is refused, and that wait then times out.
TEST_F(AckManagerTest, AnAcknowledgementRightAfterTheSendIsMatchedOneBeforeTheWaitIsNot) {
  auto fast = wait("fast");
  EXPECT_TRUE(process(ack("fast")).has_value());
  auto got = fast->try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->IsAcked);

  auto early = process(ack("early"));
  ASSERT_FALSE(early.has_value());
  // ProcessAckMessage replaces the table lookup's own error with this kind, which is the one
  // callers can test for.
  EXPECT_TRUE(early.error().is(ErrListenerNotReady));
  const auto before = logged("The ack message came back before the message was sent");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]["level"], "warn");
  EXPECT_EQ(before[0]["msgID"], "early");
  // The refused acknowledgement was not kept for later, so this wait starts with nothing to match.
  // Advancing by exactly 5s is enough: the timer fires at its deadline, not after it.
  auto late = wait("early", 5s);
  clock_.Advance(5s);
  auto timedOut = late->try_receive();
  ASSERT_TRUE(timedOut.has_value());
  ASSERT_TRUE(timedOut->AckError.has_value());
  EXPECT_EQ(timedOut->AckError->ErrorType, kTimeout);
}

TEST_F(AckManagerTest, MissingMessagesAreRefused) {
  auto noUid = message("");
  auto refused = manager_.WaitForAck(ctx_, &noUid, 1s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "provided message is nil for waiting msg ack");
  EXPECT_FALSE(manager_.WaitForAck(ctx_, nullptr, 1s).has_value());
  // One entry for the empty uid and one for the null message.
  EXPECT_EQ(logged("Cannot wait message ack for nil msg or message with empty uid").size(), 2u);

  auto nilAck = manager_.ProcessAckMessage(ctx_, nullptr);
  ASSERT_FALSE(nilAck.has_value());
  EXPECT_EQ(nilAck.error().what(), "provided message is nil for processing the message ack");
  pb::ReceiverStreamMessage heartbeat;
  // Sets the heartbeat and leaves the ack unset, so has_ack() is false although the message itself
  // is not null.
  heartbeat.mutable_heartbeat();
  EXPECT_TRUE(!process(heartbeat).has_value()) << "a heartbeat is no acknowledgement";
  EXPECT_EQ(logged("Cannot process nil ack message").size(), 2u);
}

// Many deliveries of one uid wait at once; acknowledgements from several
// threads race their time-outs. Each acknowledgement that is taken serves
// exactly one waiter, and every waiter ends with exactly one result.
TEST_F(AckManagerTest, ManyWaitersOfOneUidAcknowledgementsAndTimeoutsRacing) {
  // With 48 acknowledgements for 64 waiters, at least 16 waiters must time out however the race
  // goes. Each of the four threads sends 12, so kAcks has to stay a multiple of four.
  constexpr int kWaiters = 64;
  constexpr int kAcks = 48;
  std::vector<ResultChannel> results;
  for (int i = 0; i < kWaiters; ++i) {
    results.push_back(wait("same", 10s));
  }
  std::atomic<int> accepted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Holds the threads back until all are started and the clock stands at 9s, so that their
      // acknowledgements meet the last second of the wait.
      while (!go) {
        std::this_thread::yield();
      }
      for (int i = 0; i < kAcks / 4; ++i) {
        const auto msg = ack("same");
        // An acknowledgement that finds the table already emptied by time-outs is refused; that is
        // a valid outcome here and is not counted.
        if (manager_.ProcessAckMessage(ctx_, &msg)) {
          ++accepted;
        }
      }
    });
  }
  clock_.Advance(9s);
  go = true;
  clock_.Advance(1s);  // the time-outs fire while the acknowledgements arrive
  for (auto& r : readers) {
    r.join();
  }
  int acked = 0;
  int timedOut = 0;
  // The threads are joined and the deadline has passed, so each channel must already hold its
  // result and try_receive need not wait.
  for (const auto& r : results) {
    auto got = r->try_receive();
    ASSERT_TRUE(got.has_value()) << "every waiter has its result";
    EXPECT_FALSE(r->try_receive().has_value()) << "and only one";
    if (got->IsAcked) {
      ++acked;
    } else {
      ASSERT_TRUE(got->AckError.has_value());
      EXPECT_EQ(got->AckError->ErrorType, kTimeout);
      ++timedOut;
    }
  }
  // A taken acknowledgement that reached no waiter, or reached two, would make these counts
  // differ.
  EXPECT_EQ(acked, accepted.load());
  EXPECT_EQ(acked + timedOut, kWaiters);
  EXPECT_FALSE(process(ack("same")).has_value()) << "no waiter is left";
}

// Destroying the manager empties the table without sending a result, so the channel, kept alive by
// the caller's pointer, stays empty. The clock is declared outside the inner block so that it
// outlives the manager and can pass the 1s deadline afterwards.
TEST(AckManagerLifetime, AManagerGoesWithWaitersStillWaiting) {
  ScopedManualClock clock;
  ResultChannel result;
  {
    MemoryAckManager manager;
    const auto msg = message("pending");
    result = manager.WaitForAck(Context::Background(), &msg, 1s).value_or(nullptr);
    ASSERT_NE(result, nullptr);
  }
  clock.Advance(2s);  // the timer went with the manager
  EXPECT_FALSE(result->try_receive().has_value());
}

}  // namespace
}  // namespace tarvo::marmalade::ackmanager
