#include "roswire/ros/job_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::ros {
namespace {

using namespace std::chrono_literals;

// Waits until some taker waits in q, for up to 10 s.
bool TakerWaits(JobQueue& q) {
  for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (q.Waiting() > 0) {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// Runs every job q has now.
void RunAll(JobQueue& q) {
  while (std::optional<std::function<void()>> job = q.Take(0s)) {
    (*job)();
  }
}

// A taker that waits gets the first job the moment it is offered, so a
// second frame of the endpoint that comes while the taker wakes goes into the
// slot instead of replacing the first. With nobody waiting only the newest
// waits, and a flow-control discard drops it, not a job already handed over.
TEST(JobQueue, ATakerThatWaitsGetsItsJobBeforeTheNextComes) {
  struct Case {
    const char* name;
    bool waiting;                   // a taker waits when the two jobs come
    bool discard;                   // the slot is discarded after both
    std::vector<std::string> want;  // what ran, in order
  };
  const std::vector<Case> cases = {
      {"taker waits", true, false, {"a", "b"}},
      {"taker waits, then a discard", true, true, {"a"}},
      {"nobody waits", false, false, {"b"}},
      {"nobody waits, then a discard", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobQueue q;
    std::shared_ptr<JobQueue::Slot> slot = q.NewSlot();
    std::vector<std::string> ran;
    std::optional<std::function<void()>> taken;
    std::thread taker;
    if (c.waiting) {
      taker = std::thread([&] { taken = q.Take(10s); });
      ASSERT_TRUE(TakerWaits(q));
    }
    EXPECT_FALSE(q.Offer(slot, [&] { ran.push_back("a"); }));
    EXPECT_EQ(q.Offer(slot, [&] { ran.push_back("b"); }), !c.waiting) << "b replaced a";
    if (c.discard) {
      q.Discard(slot);
    }
    if (taker.joinable()) {
      taker.join();
      ASSERT_TRUE(taken.has_value());
      (*taken)();
    }
    RunAll(q);
    EXPECT_EQ(ran, c.want);
  }
}

// A closed queue drops the jobs handed over and not yet picked up, and
// refuses further offers.
TEST(JobQueue, CloseDropsWhatWaitsAndRefusesOffers) {
  JobQueue q;
  std::shared_ptr<JobQueue::Slot> slot = q.NewSlot();
  int ran = 0;
  EXPECT_FALSE(q.Offer(slot, [&] { ++ran; }));
  q.Close();
  EXPECT_FALSE(q.Take(0s).has_value());
  EXPECT_FALSE(q.Offer(slot, [&] { ++ran; }));
  EXPECT_FALSE(q.Take(0s).has_value());
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace tarvo::ros
