/*
 * Exercises Channel as a first-in, first-out queue between threads: unbounded, bounded, and with
 * capacity zero, where a send finishes only once its item is taken. Later tests switch to serve(),
 * where a callback consumes the items instead of receive(), and the Served helper records which
 * thread each call came on. Tests of blocking put one side on a jthread, let it block by polling
 * size() or a flag or by a short sleep, and then act from the test's own thread. A thread's final
 * result is checked after that thread is joined, because the other side can return before the
 * result is stored.
 */
#include "corelib/core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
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
  // On an open, empty channel this receive would block; it returns empty because the channel is
  // both closed and drained.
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
  // clear() returns how many items it dropped and leaves the channel open, so the send of 42 below
  // is still accepted and is the next item out.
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
  // ctx was cancelled above and stays ended, so this receive returns empty although 5 is queued.
  // The plain receive after it proves that 5 was not consumed on the way.
  EXPECT_FALSE(ch.receive(ctx).has_value()) << "an ended context wins over a waiting item";
  EXPECT_EQ(ch.receive().value(), 5) << "and the item stays for the next reader";
}

TEST(Channel, ReceiveWakesOnSendFromAnotherThread) {
  Channel<int> ch;
  std::jthread producer([&] {
    // The pause gives the receive below time to block first. If the send wins the race anyway, the
    // item is simply queued and the test still passes.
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
  // The channel holds 1 and 2, so this send blocks until the receive of 1 makes room. Item 3 then
  // queues behind 2.
  std::jthread producer([&] { sent = ch.send(Context(), 3); });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.receive().value(), 1);
  // The receive only makes room; the producer may not have stored its result yet. Joining first
  // makes the check of sent reliable.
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
    // Gives both threads time to block. Should a close come first, the send and the receive still
    // report failure, so the expectations hold in either order.
    std::this_thread::sleep_for(10ms);
    full.close();
    empty.close();
  }
  // Leaving the block above joined both jthreads, so both increments have happened by now.
  EXPECT_EQ(woken.load(), 2);
}

TEST(Channel, BoundToAContextItEndsWithIt) {
  Channel<int> ch;
  auto [ctx, cancel] = WithCancel(Context());
  ch.bind(ctx);
  ch.send(1);
  // Nothing waits between this call and the checks, so the bound channel must already be closed
  // when cancel() returns. Unlike a plain close(), this also drops the queued 1.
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
  // size() turns 1 when the blocked sender has placed its item in the channel, which shows that
  // the send has begun without relying on a sleep.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return ch.size() == 1; }));
  EXPECT_FALSE(sent.load()) << "the item waits in the channel until it is taken";
  EXPECT_EQ(ch.receive().value(), 7);
  producer.join();
  EXPECT_TRUE(sent.load());

  std::jthread consumer([&] { EXPECT_EQ(ch.receive(), std::optional<int>(8)); });
  // With capacity zero, try_send succeeds only if a receiver is already waiting, so it is retried
  // until the consumer has blocked. The polling stops at the first success, so 8 is handed over
  // once.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return ch.try_send(8); })) << "a receiver is waiting";
  ch.close();  // wakes the consumer should the hand-over have failed
}

TEST(Channel, RendezvousSendGivesUpWithItsContextOrADrop) {
  Channel<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  EXPECT_FALSE(ch.send(ctx, 1)) << "nobody received before the context ended";
  // If the item stayed behind, a later receiver could get a value whose send had already reported
  // failure.
  EXPECT_EQ(ch.size(), 0u) << "the sender took its item back";
  EXPECT_FALSE(ch.try_receive().has_value());

  // Both rounds use the same channel, so the order matters: clear() runs first and leaves it open,
  // while close_discarding() would make the second round's send fail at once.
  for (bool discard : {false, true}) {
    // Starts at -1 so that a send that never reported is distinct from one that returned false (0)
    // or true (1).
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
  // The waiting item 3 is already in the channel, so close() does not fail its send; that send
  // returns true once 3 is received. A sender blocked on a full bounded channel differs: its item
  // never got in, and close() makes it return false.
  ch.close();
  EXPECT_FALSE(ch.send(Context(), 4)) << "no sends after close";
  EXPECT_EQ(ch.receive().value(), 3);
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_FALSE(ch.receive().has_value());
}

// What a served channel's consumer saw: items, the thread each came on, and
// the end's thread.
struct Served {
  // Guards the two records below. The counters are atomics instead, so that overlapping calls can
  // be noticed before either takes this lock.
  Mutex mu;
  std::vector<std::pair<int, std::thread::id>> items TARVO_GUARDED_BY(mu);
  std::vector<std::thread::id> ends TARVO_GUARDED_BY(mu);
  std::atomic<int> inside{0};
  std::atomic<int> overlapped{0};

  void Serve(Channel<int>& ch) {
    ch.serve(
        [this](int v) {
          // fetch_add returns the count before the increment: 0 for a call that is alone, 1 for a
          // call that enters while another is still inside, which is then counted as an overlap.
          if (inside.fetch_add(1) != 0) {
            overlapped.fetch_add(1);
          }
          std::this_thread::sleep_for(50us);  // lets a second sender catch the consumer busy
          {
            const MutexLock lock(mu);
            items.emplace_back(v, std::this_thread::get_id());
          }
          inside.fetch_sub(1);
          return true;
        },
        [this] {
          const MutexLock lock(mu);
          ends.push_back(std::this_thread::get_id());
        });
  }
  std::vector<int> Values() {
    const MutexLock lock(mu);
    std::vector<int> out;
    for (const auto& [v, id] : items) {
      out.push_back(v);
    }
    return out;
  }
};

TEST(Channel, AServedChannelHandsEachItemOverOnItsSendersThread) {
  Channel<int> ch(0);
  Served served;
  std::atomic<bool> first{false};
  // A plain variable is enough: the producer writes it and the test reads it only after the join.
  std::thread::id producer_id;
  std::jthread producer([&] {
    producer_id = std::this_thread::get_id();
    first = ch.send(Context(), 1);
    // The consumer has taken each item by the time its send returns.
    EXPECT_TRUE(ch.send(Context(), 2));
    EXPECT_EQ(served.Values().size(), 2u);
    EXPECT_TRUE(ch.try_send(3)) << "the consumer is free";
  });
  // Item 1 must be waiting before serve() starts. Otherwise the producer could hand it over
  // itself, and the check that it came on the test's thread would fail.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return ch.size() == 1; }));
  served.Serve(ch);  // the item waiting is taken here
  producer.join();
  EXPECT_TRUE(first.load());
  ch.close();
  EXPECT_FALSE(ch.send(Context(), 4)) << "no sends after close";
  const MutexLock lock(served.mu);
  ASSERT_EQ(served.items.size(), 3u);
  EXPECT_EQ(served.items[0], std::make_pair(1, std::this_thread::get_id())) << "queued: taken by serve";
  EXPECT_EQ(served.items[1], std::make_pair(2, producer_id));
  EXPECT_EQ(served.items[2], std::make_pair(3, producer_id));
  EXPECT_EQ(served.ends, std::vector<std::thread::id>{std::this_thread::get_id()}) << "one end, on the closer";
}

TEST(Channel, AServedChannelTakesOneItemAtATime) {
  Channel<int> ch(0);
  Served served;
  served.Serve(ch);
  {
    TaskGroup producers;
    for (int p = 0; p < 4; ++p) {
      producers.spawn([&, p](const Context& ctx) {
        for (int i = 0; i < 50; ++i) {
          // Gives each item its own value, from 0 to 199: producer 3's last is 3 * 50 + 49 = 199.
          // A set of 200 values in a list of 200 therefore means nothing was lost or repeated.
          ASSERT_TRUE(ch.send(ctx, p * 50 + i));
        }
      });
    }
    producers.wait();
  }
  EXPECT_EQ(served.overlapped.load(), 0) << "the consumer never ran twice at once";
  auto values = served.Values();
  EXPECT_EQ(std::set<int>(values.begin(), values.end()).size(), 200u);
  EXPECT_EQ(values.size(), 200u);

  // A sender waiting for the busy consumer gives up with its context.
  Channel<int> busy(0);
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  busy.serve(
      [&](int) {
        entered = true;
        // Keeps the consumer occupied until release is set, so the try_send and the timed send
        // below both meet a busy consumer.
        EXPECT_TRUE(tarvo::testing::Eventually([&] { return release.load(); }));
        return true;
      },
      nullptr);
  std::jthread holder([&] { EXPECT_TRUE(busy.send(Context(), 1)); });
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return entered.load(); }));
  EXPECT_FALSE(busy.try_send(0)) << "the consumer is busy";
  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  EXPECT_FALSE(busy.send(ctx, 2));
  // Must come before the scope ends, since holder's destructor joins a thread that is still inside
  // the callback.
  release = true;
}

TEST(Channel, AServedChannelEndsOnceAfterItsLastItem) {
  // Closed while an item is being taken: the end follows it, on its thread.
  {
    Channel<int> ch(0);
    std::atomic<bool> closed{false};
    std::thread::id sender;
    std::vector<std::string> seen;
    Mutex mu;
    ch.serve(
        [&](int v) {
          // Closing from inside the consumer must not run the end callback on the spot: the item
          // is recorded only after close() returns, so an early end would come first in seen.
          ch.close();
          closed = true;
          const MutexLock lock(mu);
          seen.push_back("item " + std::to_string(v));
          return true;
        },
        [&] {
          const MutexLock lock(mu);
          seen.push_back(std::this_thread::get_id() == sender ? "end on the sender" : "end elsewhere");
        });
    std::jthread producer([&] {
      sender = std::this_thread::get_id();
      EXPECT_TRUE(ch.send(Context(), 5));
    });
    producer.join();
    // The channel has already ended; a second close of either kind must not add another end.
    ch.close_discarding();
    const MutexLock lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"item 5", "end on the sender"}));
  }
  // Served after it was closed: what was queued is taken, then it ends, here.
  {
    Channel<int> ch;
    ASSERT_TRUE(ch.send(1));
    ASSERT_TRUE(ch.send(2));
    ch.close();
    Served served;
    // The checks follow directly, so serve() itself must take 1 and 2 and run the end callback
    // before it returns.
    served.Serve(ch);
    EXPECT_EQ(served.Values(), (std::vector<int>{1, 2}));
    const MutexLock lock(served.mu);
    EXPECT_EQ(served.ends.size(), 1u);
  }
  // A consumer that discards the channel refuses every later send, and a
  // send returns whether the consumer took its item.
  {
    Channel<int> ch(0);
    int taken = 0;
    int ends = 0;
    ch.serve(
        [&](int v) {
          ++taken;
          ch.close_discarding();
          // Item 0 yields false, so its send returns false even though the callback ran and taken
          // became 1. The later sends fail without reaching the callback, and taken stays at 1.
          return v != 0;  // the consumer's answer is the send's
        },
        [&] { ++ends; });
    EXPECT_FALSE(ch.send(Context(), 0)) << "the consumer refused it";
    EXPECT_FALSE(ch.send(Context(), 2));
    EXPECT_FALSE(ch.try_send(3));
    ch.close();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(ends, 1);
  }
}

TEST(Channel, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 5000;
  for (std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{16}, Channel<int>::kUnbounded}) {
    Channel<int> ch(capacity);
    // One vector per consumer, so no lock is needed; the test reads them after the consumers have
    // finished.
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
              // The value encodes its producer: 12345 / 5000 gives producer 2, whose item 2345 it
              // is. The order check below relies on this.
              ASSERT_TRUE(ch.send(ctx, p * kPerProducer + i));
            }
          });
        }
        // Producers must finish before close(), or their remaining sends would fail. close() must
        // in turn precede the wait for the consumers, whose loops end only when a receive returns
        // empty.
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
        // Compares x with the last value from the same producer only, as items of different
        // producers may interleave freely. Starting at -1 lets producer 0's first value, 0, pass.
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
