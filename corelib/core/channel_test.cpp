#include "corelib/core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/task.h"
#include "testing/support/temp_dir.h"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ItemsComeOutInSendOrder) {
  Channel<std::string> ch;
  for (const char* s : {"a", "b", "c"}) {
    ASSERT_TRUE(ch.send(s));
  }
  EXPECT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch.receive().value(), "a");
  EXPECT_EQ(ch.try_receive().value(), "b");
  EXPECT_EQ(ch.receive(Context()).value(), "c");
  EXPECT_FALSE(ch.try_receive().has_value());
}

TEST(Channel, CloseDrainsThenReportsClosed) {
  Channel<int> ch;
  ch.send(1);
  ch.send(2);
  ch.close();
  EXPECT_FALSE(ch.send(3)) << "no sends after close";
  EXPECT_EQ(ch.receive().value(), 1);
  EXPECT_EQ(ch.receive().value(), 2);
  EXPECT_FALSE(ch.receive().has_value());
  EXPECT_TRUE(ch.closed());
}

TEST(Channel, CloseDiscardingDropsQueuedItems) {
  Channel<std::unique_ptr<int>> ch;
  ch.send(std::make_unique<int>(1));
  ch.close_discarding();
  EXPECT_FALSE(ch.receive().has_value());
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Channel, ClearDropsOnlyWhatIsQueued) {
  Channel<int> ch;
  for (int i = 0; i < 5; ++i) {
    ch.send(i);
  }
  EXPECT_EQ(ch.clear(), 5u);
  ch.send(42);
  EXPECT_EQ(ch.receive().value(), 42);
}

TEST(Channel, ReceiveWakesWhenTheContextEnds) {
  Channel<int> ch;
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(ch.receive(ctx).has_value());
  auto [timed, unused] = WithTimeout(Context(), 10ms);
  EXPECT_FALSE(ch.receive(timed).has_value()) << "a deadline wakes a blocked receive";
  ch.send(5);
  EXPECT_FALSE(ch.receive(ctx).has_value()) << "an ended context wins over a waiting item";
  EXPECT_EQ(ch.receive().value(), 5) << "and the item stays for the next reader";
}

TEST(Channel, ReceiveWakesOnSendFromAnotherThread) {
  Channel<int> ch;
  std::jthread producer([&] {
    std::this_thread::sleep_for(10ms);
    ch.send(9);
  });
  EXPECT_EQ(ch.receive().value(), 9);
}

TEST(Channel, BoundedSendWaitsForRoomOrTheContext) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3)) << "full";

  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  EXPECT_FALSE(ch.send(ctx, 3)) << "the context ends while the channel is full";

  std::atomic<bool> sent{false};
  std::jthread producer([&] { sent = ch.send(Context(), 3); });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.receive().value(), 1);
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.receive().value(), 2);
  EXPECT_EQ(ch.receive().value(), 3);
}

TEST(Channel, CloseWakesBlockedSendersAndReceivers) {
  Channel<int> full(1);
  full.send(1);
  Channel<int> empty;
  std::atomic<int> woken{0};
  {
    std::jthread sender([&] {
      EXPECT_FALSE(full.send(Context(), 2));
      ++woken;
    });
    std::jthread receiver([&] {
      EXPECT_FALSE(empty.receive().has_value());
      ++woken;
    });
    std::this_thread::sleep_for(10ms);
    full.close();
    empty.close();
  }
  EXPECT_EQ(woken.load(), 2);
}

TEST(Channel, BoundToAContextItEndsWithIt) {
  Channel<int> ch;
  auto [ctx, cancel] = WithCancel(Context());
  ch.bind(ctx);
  ch.send(1);
  cancel();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.receive().has_value()) << "items not yet received are gone";
  EXPECT_FALSE(ch.send(2));
}

TEST(Channel, RendezvousSendWaitsForTheReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.try_send(1)) << "nobody is waiting to receive";

  std::atomic<bool> sent{false};
  std::jthread producer([&] { sent = ch.send(Context(), 7); });
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return ch.size() == 1; }));
  EXPECT_FALSE(sent.load()) << "the item waits in the channel until it is taken";
  EXPECT_EQ(ch.receive().value(), 7);
  producer.join();
  EXPECT_TRUE(sent.load());

  std::jthread consumer([&] { EXPECT_EQ(ch.receive(), std::optional<int>(8)); });
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return ch.try_send(8); })) << "a receiver is waiting";
  ch.close();  // wakes the consumer should the hand-over have failed
}

TEST(Channel, RendezvousSendGivesUpWithItsContextOrADrop) {
  Channel<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  EXPECT_FALSE(ch.send(ctx, 1)) << "nobody received before the context ended";
  EXPECT_EQ(ch.size(), 0u) << "the sender took its item back";
  EXPECT_FALSE(ch.try_receive().has_value());

  for (bool discard : {false, true}) {
    std::atomic<int> result{-1};
    std::jthread producer([&] { result = ch.send(Context(), 2) ? 1 : 0; });
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return ch.size() == 1; }));
    if (discard) {
      ch.close_discarding();
    } else {
      EXPECT_EQ(ch.clear(), 1u);
    }
    producer.join();
    EXPECT_EQ(result.load(), 0) << (discard ? "close_discarding" : "clear");
  }
}

TEST(Channel, RendezvousCloseLeavesTheItemForReceivers) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread producer([&] { sent = ch.send(Context(), 3); });
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return ch.size() == 1; }));
  ch.close();
  EXPECT_FALSE(ch.send(Context(), 4)) << "no sends after close";
  EXPECT_EQ(ch.receive().value(), 3);
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_FALSE(ch.receive().has_value());
}

TEST(Channel, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 5000;
  for (std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{16}, Channel<int>::kUnbounded}) {
    Channel<int> ch(capacity);
    std::vector<std::vector<int>> got(kConsumers);
    {
      TaskGroup consumers;
      for (int c = 0; c < kConsumers; ++c) {
        consumers.spawn([&, c](const Context&) {
          while (auto v = ch.receive()) {
            got[c].push_back(*v);
          }
        });
      }
      {
        TaskGroup producers;
        for (int p = 0; p < kProducers; ++p) {
          producers.spawn([&, p](const Context& ctx) {
            for (int i = 0; i < kPerProducer; ++i) {
              ASSERT_TRUE(ch.send(ctx, p * kPerProducer + i));
            }
          });
        }
        producers.wait();
      }
      ch.close();
      consumers.wait();
    }
    std::set<int> all;
    std::size_t total = 0;
    for (const auto& v : got) {
      total += v.size();
      all.insert(v.begin(), v.end());
      // Each producer's items reach any one consumer in the order they were sent.
      std::vector<int> last(kProducers, -1);
      for (int x : v) {
        EXPECT_GT(x, last[x / kPerProducer]);
        last[x / kPerProducer] = x;
      }
    }
    EXPECT_EQ(total, std::size_t{kProducers * kPerProducer}) << "capacity " << capacity;
    EXPECT_EQ(all.size(), total) << "no duplicates";
  }
}

}  // namespace
}  // namespace tarvo::core
