#include "internal/components/int/subscription-manager/delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::subscription_manager {
namespace {

using namespace std::chrono_literals;

// What a group routed.
struct Routed {
  std::vector<types::TelemetryMessagePtr> Messages() const {
    const core::MutexLock lock(mu);
    return messages;
  }
  mutable core::Mutex mu;
  std::vector<types::TelemetryMessagePtr> messages TARVO_GUARDED_BY(mu);
};

struct GroupFixture {
  explicit GroupFixture(types::OnPokeCallback poke = {}) {
    auto [c, end] = WithCancel(Context());
    group = std::make_shared<Group>(
        c, end, std::move(poke),
        [routed = routed](const types::TelemetryMessagePtr& m) {
          const core::MutexLock lock(routed->mu);
          routed->messages.push_back(m);
        },
        [this](std::function<void()> fn) {
          passes.fetch_add(1);
          return tasks.spawn([fn = std::move(fn)](const Context&) { fn(); }).has_value();
        });
  }
  ~GroupFixture() {
    group->cancel();
    tasks.stop();
  }

  SenderRecordPtr Add(const std::string& id, DeliverySettings settings) {
    auto sender = std::make_shared<SenderRecord>();
    sender->originalSource = "/c/t?" + id;
    sender->subscriptionSource = sender->originalSource;
    sender->settings = settings;
    const core::WriterLock lock(group->sendersLock);
    group->senders[id] = sender;
    return sender;
  }

  // The messages routed to sender id.
  std::size_t RoutedTo(const std::string& id) const {
    const auto messages = routed->Messages();
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
      const auto e = m->Endpoints();
      return std::find(e.begin(), e.end(), "/c/t?" + id) != e.end();
    }));
  }

  std::shared_ptr<Routed> routed = std::make_shared<Routed>();
  TaskGroup tasks;  // the heartbeat passes
  std::atomic<int> passes{0};
  std::shared_ptr<Group> group;  // last: it goes before the tasks that run its passes
};

types::TelemetryMessagePtr Value(time::TimePoint at, int v) {
  return types::NewEncodedTelemetryMessageAtTime("{\"v\":" + std::to_string(v) + "}", {}, at, {},
                                                 types::JSONPayloadCodec);
}

std::vector<std::string> Endpoints(const types::TelemetryMessagePtr& m) {
  auto e = m->Endpoints();
  std::sort(e.begin(), e.end());
  return e;
}

TEST(DeliveryTest, IntervalPacesEachSenderAndRestartsAfterAPause) {
  GroupFixture f;
  f.Add("a", {.interval = 1s});
  const time::TimePoint t0 = time::Now();
  int forwarded = 0;
  for (int i = 0; i < 30; ++i) {  // every 100 ms for 3 s
    const auto before = f.routed->Messages().size();
    Emit(*f.group, Value(t0 + i * 100ms, i));
    forwarded += f.routed->Messages().size() > before;
  }
  // At 0 s, then at 0.9 s, 1.9 s and 2.9 s: each slot opens a tenth of the
  // interval early, and the cadence keeps to the slots.
  EXPECT_EQ(forwarded, 4) << "the first message and then one per second";

  // One second spacing with messages up to a tenth early still passes.
  GroupFixture g;
  g.Add("a", {.interval = 1s});
  Emit(*g.group, Value(t0, 1));
  Emit(*g.group, Value(t0 + 900ms, 2));   // due at +1s, 100 ms early: taken
  Emit(*g.group, Value(t0 + 1850ms, 3));  // due at +2s, 150 ms early: held back
  const auto held = Emit(*g.group, Value(t0 + 1850ms, 4));
  EXPECT_EQ(held.NextReadyIn, 50ms) << "until the gate opens a tenth before the slot";
  EXPECT_EQ(g.routed->Messages().size(), 2u);
  // After a pause of several seconds the next message goes at once and the
  // cadence restarts from it.
  Emit(*g.group, Value(t0 + 10s, 5));
  Emit(*g.group, Value(t0 + 10s + 950ms, 6));
  Emit(*g.group, Value(t0 + 10s + 800ms, 7));
  EXPECT_EQ(g.routed->Messages().size(), 4u);
}

TEST(DeliveryTest, ChangesOnlyForwardsNewValuesAndOneRoutedCopyCarriesEveryTaker) {
  GroupFixture f;
  f.Add("d", {.changesOnly = true});
  f.Add("p", {});
  const time::TimePoint t0 = time::Now();
  auto r1 = Emit(*f.group, Value(t0, 1));
  auto r2 = Emit(*f.group, Value(t0 + 1ms, 1));
  Emit(*f.group, Value(t0 + 2ms, 2));
  EXPECT_TRUE(r1.EmitUnchanged) << "a sender without diff wants unchanged values";
  const auto messages = f.routed->Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(Endpoints(messages[0]), (std::vector<std::string>{"/c/t?d", "/c/t?p"}));
  EXPECT_EQ(Endpoints(messages[1]), (std::vector<std::string>{"/c/t?p"}));
  EXPECT_EQ(Endpoints(messages[2]), (std::vector<std::string>{"/c/t?d", "/c/t?p"}));
  (void)r2;

  GroupFixture only_diff;
  only_diff.Add("d", {.changesOnly = true});
  EXPECT_FALSE(Emit(*only_diff.group, Value(t0, 1)).EmitUnchanged);
}

TEST(DeliveryTest, AMessageNobodyIsDueForIsNotRoutedAndTheEmittedMessageIsLeftAlone) {
  GroupFixture f;
  f.Add("a", {.interval = 1s});
  const time::TimePoint t0 = time::Now();
  const auto first = Value(t0, 1);
  Emit(*f.group, first);
  EXPECT_TRUE(first->Endpoints().empty()) << "the component's message is not changed";
  const auto second = Emit(*f.group, Value(t0 + 200ms, 2));
  EXPECT_EQ(f.routed->Messages().size(), 1u);
  EXPECT_EQ(second.NextReadyIn, 700ms);

  // The same message emitted to two groups: each routes its own endpoints.
  GroupFixture other;
  other.Add("b", {});
  GroupFixture third;
  third.Add("c", {});
  const auto shared = Value(t0, 3);
  Emit(*other.group, shared);
  Emit(*third.group, shared);
  EXPECT_EQ(Endpoints(other.routed->Messages().at(0)), std::vector<std::string>{"/c/t?b"});
  EXPECT_EQ(Endpoints(third.routed->Messages().at(0)), std::vector<std::string>{"/c/t?c"});
}

TEST(DeliveryTest, ALatchedJoinGetsTheKeptValueAlone) {
  GroupFixture f;
  f.Add("first", {});
  const time::TimePoint t0 = time::Now();
  Emit(*f.group, Value(t0, 1));
  // Nothing was kept: no sender latched when the value was emitted.
  auto late = f.Add("late", {.latch = true});
  Join(*f.group, late);
  EXPECT_EQ(f.routed->Messages().size(), 1u);

  Emit(*f.group, Value(t0 + 1ms, 7));  // kept now
  auto later = f.Add("later", {.latch = true});
  Join(*f.group, later);
  const auto messages = f.routed->Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(Endpoints(messages[2]), std::vector<std::string>{"/c/t?later"});
  EXPECT_EQ(*messages[2]->Payload()->Bytes(types::JSONPayloadCodec), "{\"v\":7}");
  const core::MutexLock lock(later->mu);
  EXPECT_TRUE(later->haveLast);
}

// A producer whose only subscriber takes changes alone waits for a change;
// a later subscriber of every value gets the current one at once instead
// of waiting with it, and a later one for changes gets nothing new.
TEST(DeliveryTest, AJoinForEveryValueGetsTheValueKeptForTheChangesAlone) {
  GroupFixture f;
  f.Add("changes", {.changesOnly = true});
  Emit(*f.group, Value(time::Now(), 5));
  ASSERT_EQ(f.routed->Messages().size(), 1u);

  auto diff = f.Add("diff", {.changesOnly = true});
  Join(*f.group, diff);
  EXPECT_EQ(f.routed->Messages().size(), 1u) << "a subscriber for changes waits for one";

  auto plain = f.Add("plain", {});
  Join(*f.group, plain);
  const auto messages = f.routed->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(Endpoints(messages[1]), std::vector<std::string>{"/c/t?plain"});
  EXPECT_EQ(*messages[1]->Payload()->Bytes(types::JSONPayloadCodec), "{\"v\":5}");
}

TEST(DeliveryTest, OnPokeDecidesWhatAJoinSends) {
  types::TelemetryMessagePtr offered;
  GroupFixture f([&](types::TelemetryMessageProducer last, types::TelemetryEmitCallback emit) {
    offered = last();
    emit(Value(time::Now(), 42));
  });
  f.Add("first", {.latch = true});
  Emit(*f.group, Value(time::Now(), 1));
  auto late = f.Add("late", {.latch = true});
  Join(*f.group, late);
  ASSERT_NE(offered, nullptr);
  EXPECT_EQ(*offered->Payload()->Bytes(types::JSONPayloadCodec), "{\"v\":1}");
  const auto messages = f.routed->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(*messages[1]->Payload()->Bytes(types::JSONPayloadCodec), "{\"v\":42}");
  EXPECT_EQ(Endpoints(messages[1]), std::vector<std::string>{"/c/t?late"});
}

TEST(DeliveryTest, HeartbeatResendsAnUnchangedValue) {
  ScopedManualClock clock;
  GroupFixture f;
  auto sender = f.Add("hb", ReadDeliverySettings({{"diff.hb", {"5s"}}}, 0s, 0s));
  ASSERT_EQ(sender->settings.interval, 5s);
  Emit(*f.group, Value(time::Now(), 1));
  ASSERT_EQ(f.routed->Messages().size(), 1u);
  WakeHeartbeat(*f.group);  // a pass reads the new state

  // Time moves in small steps, each given a moment of real time for the
  // heartbeat pass to react, until the next beat shows. Once a beat is due
  // the clock stands still until it shows (or a generous real-time limit
  // passes): moving on before the task has reacted would make the beat look
  // late and the next one, counted from the beat's own time, look early.
  for (std::size_t beat = 2; beat <= 4; ++beat) {
    std::chrono::nanoseconds advanced{0};
    while (f.routed->Messages().size() < beat && advanced < 8s) {
      std::this_thread::sleep_for(2ms);
      clock.Advance(250ms);
      advanced += 250ms;
      const auto grace = advanced >= 5s ? std::chrono::milliseconds(2s) : 5ms;
      (void)testing::Eventually([&] { return f.routed->Messages().size() >= beat; }, grace);
    }
    ASSERT_EQ(f.routed->Messages().size(), beat);
    EXPECT_GE(advanced, 5s) << "beat " << beat;
    EXPECT_LE(advanced, 5250ms) << "beat " << beat;
  }
  // The same value emitted meanwhile is not forwarded (diff), a changed one
  // waits for its slot.
  Emit(*f.group, Value(time::Now(), 1));
  Emit(*f.group, Value(time::Now() + 1s, 2));
  EXPECT_EQ(f.routed->Messages().size(), 4u);
  for (const auto& m : f.routed->Messages()) {
    EXPECT_EQ(Endpoints(m), std::vector<std::string>{"/c/t?hb"});
  }
}

// The heartbeats hold no thread between their passes: a group of plain
// senders starts none, and a sender with a heartbeat has its beats while
// no task runs between them.
TEST(DeliveryTest, HeartbeatsHoldNoThreadBetweenTheirPasses) {
  ScopedManualClock clock;
  GroupFixture f;
  Join(*f.group, f.Add("plain", {}));
  Emit(*f.group, Value(time::Now(), 1));
  EXPECT_EQ(f.passes.load(), 0) << "no sender has a heartbeat";

  Join(*f.group, f.Add("hb", {.heartbeat = 1s}));
  EXPECT_EQ(f.passes.load(), 1);
  Emit(*f.group, Value(time::Now(), 2));  // kept now, for the beats
  ASSERT_EQ(f.RoutedTo("hb"), 1u);
  const auto idle = [&] { return f.tasks.running() == 0; };
  for (std::size_t beats = 1; beats <= 3; ++beats) {
    ASSERT_TRUE(testing::Eventually(idle)) << "a pass outlived its work";
    ASSERT_TRUE(testing::Eventually([&] {
      clock.Advance(100ms);
      return f.RoutedTo("hb") > beats;
    })) << "beat " << beats;
  }
  EXPECT_EQ(f.RoutedTo("plain"), 2u) << "plain senders have no heartbeat";

  // Without a sender with a heartbeat, the timer arms no further pass.
  {
    const core::WriterLock lock(f.group->sendersLock);
    f.group->senders.erase("hb");
  }
  ASSERT_TRUE(testing::Eventually(idle));
  clock.Advance(1s);  // the pass armed before: it finds no heartbeat
  ASSERT_TRUE(testing::Eventually(idle));
  const int passes = f.passes.load();
  clock.Advance(10s);
  std::this_thread::sleep_for(20ms);  // a pass the timer started would count by then
  EXPECT_EQ(f.passes.load(), passes);

  // A pass no longer starts once the group has ended.
  f.group->cancel();
  Join(*f.group, f.Add("late", {.heartbeat = 1s}));
  EXPECT_EQ(f.passes.load(), passes);
}

}  // namespace
}  // namespace tarvo::kinds::subscription_manager
