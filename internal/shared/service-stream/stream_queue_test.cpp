#include "internal/shared/networker/stream_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/service-stream/bidi.h"
#include "testing/support/process_resources.h"
#include "testing/support/refused_threads.h"
#include "testing/support/temp_dir.h"

namespace tarvo::service_stream {
namespace {

using namespace std::chrono_literals;

std::size_t QueueThreads() {
  return tarvo::testing::ThreadsNamed([](std::string_view n) { return n == "stream-queue"; });
}

// What a test waits for: set once, from any thread.
class Flag {
 public:
  void Set() {
    const core::MutexLock lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds within = tarvo::testing::kTestWait) {
    core::UniqueLock lock(mu_);
    return lock.WaitFor(cv_, within, [&]() TARVO_REQUIRES(mu_) { return set_; });
  }

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  bool set_ TARVO_GUARDED_BY(mu_) = false;
};

// The queue has one thread for all its members, from the first join to the
// last leave, and none between; an alarm is a member while it is armed, so
// the queue outlives the session that armed it until the alarm has run.
TEST(StreamQueue, OneThreadWhileMembersLiveAndAlarmsKeepItUntilTheyRun) {
  ASSERT_FALSE(StreamQueue::Running());
  {
    std::vector<std::unique_ptr<StreamQueue::Member>> members;
    for (int i = 0; i < 3; ++i) {
      auto member = StreamQueue::Join();
      ASSERT_TRUE(member) << member.error().what();
      members.push_back(std::move(*member));
    }
    EXPECT_TRUE(StreamQueue::Running());
    EXPECT_EQ(QueueThreads(), 1U);
    EXPECT_EQ(members[0]->cq(), members[2]->cq()) << "one queue for all";
  }
  EXPECT_FALSE(StreamQueue::Running());
  EXPECT_EQ(QueueThreads(), 0U);

  Flag fired;
  std::atomic<bool> on_queue{false};
  ASSERT_TRUE(QueueAlarm::Arm(30ms, [&](bool ok) {
    on_queue = StreamQueue::OnQueueThread();
    if (ok) {
      fired.Set();
    }
  }));
  EXPECT_TRUE(StreamQueue::Running()) << "the alarm holds the queue";
  ASSERT_TRUE(fired.Wait());
  EXPECT_TRUE(on_queue) << "the alarm runs on the queue's thread";
  EXPECT_TRUE(tarvo::testing::Eventually([] { return !StreamQueue::Running() && QueueThreads() == 0; }))
      << "the alarm's end was the last leave, on the queue's own thread";
}

// A join that would start the queue's thread fails when the system refuses
// the thread, and leaves no queue behind; a join beside a running queue needs
// no thread, and once threads can be had the queue starts again.
TEST(StreamQueue, AJoinRefusedTheQueuesThreadFailsAndLeavesNoQueue) {
  ASSERT_FALSE(StreamQueue::Running());
  // A stream's channel holds the library, as here: the refused queue's
  // completion queue going is then not the library's last user, whose
  // shutdown would need a thread of its own.
  const grpc::CompletionQueue library;
  {
    const tarvo::testing::RefusedThreads refused;
    auto member = StreamQueue::Join();
    ASSERT_FALSE(member);
    EXPECT_EQ(member.error().what(), "failed to start the stream queue's thread: Resource temporarily unavailable");
    bool called = false;
    auto alarm = QueueAlarm::Arm(1ms, [&](bool) { called = true; });
    ASSERT_FALSE(alarm);
    EXPECT_FALSE(StreamQueue::Running());
    EXPECT_FALSE(called);
  }
  auto first = StreamQueue::Join();
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_TRUE(StreamQueue::Running());
  {
    const tarvo::testing::RefusedThreads refused;
    auto beside = StreamQueue::Join();
    ASSERT_TRUE(beside) << beside.error().what();
    EXPECT_EQ((*beside)->cq(), (*first)->cq());
  }
  first->reset();
  EXPECT_TRUE(tarvo::testing::Eventually([] { return !StreamQueue::Running() && QueueThreads() == 0; }));
}

// An offer resolves once: taken, or dropped when its limit passes, or
// dropped when it goes; whatever comes after the first changes nothing.
TEST(HandOver, AnOfferResolvesOnceTakenOrDropped) {
  struct Case {
    const char* name;
    bool take;          // taken at once
    bool wait_for_end;  // left to its limit
  };
  for (const Case& c : std::vector<Case>{
           {"taken", true, false}, {"left to its limit", false, true}, {"gone untaken", false, false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> resolved{0};
    Flag once;
    auto offer = HandOver::Offer(c.wait_for_end ? 50ms : 10s, [&] {
      ++resolved;
      once.Set();
    });
    if (c.take) {
      EXPECT_TRUE(offer->Take());
      EXPECT_FALSE(offer->Take()) << "taken once";
    }
    if (c.wait_for_end) {
      ASSERT_TRUE(once.Wait());
      EXPECT_FALSE(offer->Take()) << "dropped at its limit";
    }
    offer.reset();
    ASSERT_TRUE(once.Wait());
    EXPECT_EQ(resolved.load(), 1);
  }
  EXPECT_TRUE(tarvo::testing::Eventually([] { return !StreamQueue::Running(); }))
      << "a resolved offer's alarm leaves the queue";
}

}  // namespace
}  // namespace tarvo::service_stream
