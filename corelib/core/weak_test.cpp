#include "corelib/core/weak.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "corelib/core/channel.h"
#include "testing/support/temp_dir.h"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

// An object with one owner whose destructor marks itself gone, so that a use
// that outlived it shows.
class Owned {
 public:
  explicit Owned(std::atomic<bool>& alive) : alive_(alive) { alive_ = true; }
  ~Owned() {
    weak_.Invalidate();
    alive_ = false;
  }
  std::function<bool()> Handler() {
    return [weak = weak_.GetWeak()] {
      if (auto self = weak.lock()) {
        return self->alive_.load();
      }
      return false;
    };
  }
  WeakRef<Owned> Weak() const { return weak_.GetWeak(); }
  bool Alive() const { return alive_; }

 private:
  std::atomic<bool>& alive_;
  WeakFactory<Owned> weak_{this};
};

using testing::Eventually;

TEST(WeakFactory, HandlesReachTheObjectOnlyWhileItLives) {
  std::atomic<bool> alive{false};
  auto owner = std::make_unique<Owned>(alive);
  const auto handler = owner->Handler();
  const WeakRef<Owned> weak = owner->Weak();
  const WeakRef<Owned> copy = weak;
  EXPECT_TRUE(handler());
  {
    auto pin = copy.lock();
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin.get(), owner.get());
    auto nested = weak.lock();  // pins nest on one thread
    EXPECT_TRUE(nested);
  }
  owner.reset();
  EXPECT_FALSE(handler()) << "a handle outlives its object and finds nothing";
  EXPECT_FALSE(weak.lock());
  EXPECT_EQ(copy.lock().get(), nullptr);
  EXPECT_TRUE(copy.expired());
  EXPECT_FALSE(WeakRef<Owned>().lock()) << "a default handle refers to nothing";
}

TEST(WeakFactory, TheObjectGoesOnlyOnceTheUsesUnderWayHaveEnded) {
  std::atomic<bool> alive{false};
  auto owner = std::make_unique<Owned>(alive);
  const WeakRef<Owned> weak = owner->Weak();
  Channel<bool> pinned(1);
  Channel<bool> release;
  std::atomic<bool> seen_alive_at_end{false};
  std::thread use([&] {
    auto self = weak.lock();
    ASSERT_TRUE(self);
    pinned.send(true);
    (void)release.receive();
    seen_alive_at_end = self->Alive();
  });
  ASSERT_TRUE(pinned.receive().has_value());
  std::atomic<bool> destroyed{false};
  std::thread destroy([&] {
    owner.reset();
    destroyed = true;
  });
  // Once the destruction has begun no new use gets through...
  ASSERT_TRUE(Eventually([&] { return weak.expired() || destroyed; }));
  EXPECT_FALSE(destroyed) << "the owner's destruction waits for the use under way";
  // ...while the use under way still has the whole object.
  ASSERT_TRUE(release.send(true));
  use.join();
  destroy.join();
  EXPECT_TRUE(seen_alive_at_end);
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(alive);
}

TEST(WeakFactory, ManyUsersAgainstOneDestruction) {
  // Every use either sees the whole object or nothing, never a half-gone
  // one (the sanitizer sees a use after the object went as well).
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> alive{false};
    auto owner = std::make_unique<Owned>(alive);
    const WeakRef<Owned> weak = owner->Weak();
    std::atomic<int> started{0};
    std::atomic<int> torn{0};
    std::atomic<int> reached{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i) {
      users.emplace_back([&] {
        ++started;
        while (true) {
          auto self = weak.lock();
          if (!self) {
            return;
          }
          ++reached;
          if (!self->Alive()) {
            ++torn;
          }
        }
      });
    }
    ASSERT_TRUE(Eventually([&] { return started == 4 && reached > 0; }));
    owner.reset();
    for (auto& t : users) {
      t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_FALSE(weak.lock());
  }
}

}  // namespace
}  // namespace tarvo::core
