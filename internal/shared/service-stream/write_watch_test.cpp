#include "internal/shared/service-stream/write_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corelib/core/channel.h"
#include "testing/support/process_resources.h"

namespace tarvo::service_stream {
namespace {

using namespace std::chrono_literals;
using Clock = WriteWatch::Clock;

std::size_t WatchThreads() {
  return testing::ThreadsNamed([](std::string_view name) { return name == "stream-watch"; });
}

// Limits that pass call their expiries, in the order they fall due, on one
// thread for every member; a disarmed or re-armed limit never expires as
// first armed.
TEST(WriteWatch, LimitsExpireInTheirOrderOnOneThreadForEveryMember) {
  core::Channel<int> expired(16);
  std::vector<std::unique_ptr<WriteWatch::Member>> members;
  for (int i = 0; i < 4; ++i) {
    members.push_back(WriteWatch::Join());
  }
  EXPECT_EQ(WatchThreads(), 1U);
  const auto now = Clock::now();
  std::mutex idsMu;
  std::vector<std::thread::id> ids;
  const auto expire = [&](int n) {
    return [&, n] {
      {
        const std::lock_guard lock(idsMu);
        ids.push_back(std::this_thread::get_id());
      }
      expired.send(n);
    };
  };
  members[0]->Arm(now + 120ms, expire(0));
  members[1]->Arm(now + 40ms, expire(1));
  members[2]->Arm(now + 80ms, expire(2));
  members[3]->Arm(now + 60ms, expire(3));
  members[3]->Disarm();                        // written in time
  members[2]->Arm(now + 160ms, expire(22));    // the next write of the same stream
  EXPECT_EQ(expired.receive().value(), 1);
  EXPECT_EQ(expired.receive().value(), 0);
  EXPECT_EQ(expired.receive().value(), 22);
  EXPECT_GE(Clock::now(), now + 160ms) << "no expiry before its limit";
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(expired.try_receive().has_value()) << "the disarmed and the replaced limits never expire";
  ASSERT_EQ(ids.size(), 3U);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[1], ids[2]);
  EXPECT_NE(ids[0], std::this_thread::get_id());
}

// The thread runs while a member lives, and goes with the last one.
TEST(WriteWatch, TheThreadRunsOnlyWhileAStreamIsWatched) {
  ASSERT_FALSE(WriteWatch::Running());
  EXPECT_EQ(WatchThreads(), 0U);
  for (int round = 0; round < 3; ++round) {
    auto a = WriteWatch::Join();
    auto b = WriteWatch::Join();
    EXPECT_TRUE(WriteWatch::Running());
    EXPECT_EQ(WatchThreads(), 1U);
    a->Arm(Clock::now() + 1h, [] {});
    a.reset();
    EXPECT_TRUE(WriteWatch::Running()) << "b still watches";
    b.reset();
    EXPECT_FALSE(WriteWatch::Running());
    EXPECT_EQ(WatchThreads(), 0U) << "joined by the last member to leave";
  }
}

// A member leaving while its expiry runs waits for it; one leaving from
// inside its own expiry does not wait for itself.
TEST(WriteWatch, LeavingWaitsForTheMembersExpiryUnlessItIsThatExpiry) {
  {
    auto member = WriteWatch::Join();
    core::Channel<int> started(1);
    std::atomic<bool> returned{false};
    member->Arm(Clock::now(), [&] {
      started.send(1);
      std::this_thread::sleep_for(100ms);
      returned = true;
    });
    ASSERT_TRUE(started.receive().has_value());
    member.reset();
    EXPECT_TRUE(returned.load()) << "the member left before its expiry returned";
  }
  {
    auto keep = WriteWatch::Join();  // the thread outlives the member below
    std::unique_ptr<WriteWatch::Member> member = WriteWatch::Join();
    core::Channel<int> left(1);
    WriteWatch::Member* raw = member.get();
    raw->Arm(Clock::now(), [&] {
      member.reset();
      left.send(1);
    });
    EXPECT_TRUE(left.receive().has_value());
    keep.reset();
  }
  {
    std::unique_ptr<WriteWatch::Member> member = WriteWatch::Join();
    core::Channel<int> left(1);
    member->Arm(Clock::now(), [&] {
      member.reset();  // the last member, on the watch's own thread
      left.send(1);
    });
    EXPECT_TRUE(left.receive().has_value());
    for (int i = 0; i < 200 && WatchThreads() != 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(WatchThreads(), 0U) << "the thread that ended itself is joined by the reaper";
  }
}

}  // namespace
}  // namespace tarvo::service_stream
