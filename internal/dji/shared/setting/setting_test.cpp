#include "internal/dji/shared/setting/setting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::setting {
namespace {

using namespace std::chrono_literals;
using property::Value;
using tarvo::testing::Eventually;

const ErrorKind kDockBusy("dock busy");

// The device side of a setting: the listener it registered and the values
// its setter wrote.
template <class T>
struct Device {
  core::Mutex mu;
  property::Callback listener TARVO_GUARDED_BY(mu);
  // Taken under mu by the setter and the subscription calls; the test bodies
  // read and set them directly once those calls have returned.
  std::vector<T> writes;
  std::string listener_id;
  bool unsubscribed = false;
  Status next = Ok();

  std::function<Status(const Context&, const T&)> Setter() {
    return [this](const Context&, const T& v) {
      const core::MutexLock lock(mu);
      writes.push_back(v);
      return next;
    };
  }
  Subscriber Subscribe() {
    return [this](const std::string& id, property::Callback cb) {
      const core::MutexLock lock(mu);
      listener_id = id;
      listener = std::move(cb);
      return Ok();
    };
  }
  Unsubscriber Unsubscribe() {
    return [this](const std::string&) {
      const core::MutexLock lock(mu);
      unsubscribed = true;
      return Ok();
    };
  }
  void Report(const Value& v) {
    property::Callback cb;
    {
      const core::MutexLock lock(mu);
      cb = listener;
    }
    cb(v);
  }
  bool HasListener() {
    const core::MutexLock lock(mu);
    return listener != nullptr;
  }
  std::size_t Writes() {
    const core::MutexLock lock(mu);
    return writes.size();
  }
};

// Runs the setting's Start until the end of the test.
struct Running {
  explicit Running(SettingBase& s) : group(Context::Background()) {
    group.spawn([&s](const Context& c) { s.Start(c); });
  }
  TaskGroup group;
};

TEST(DjiSetting, PushesAgainWhenTheDeviceDisagreesAfterTheBackoff) {
  ScopedManualClock clock;
  testing::FakeComponent cmpt;
  Device<bool> dev;
  auto s = NewSimple<bool>(cmpt.GetLogger("t"), "charger", dev.Setter(), dev.Subscribe(), dev.Unsubscribe(), true,
                           0s);
  {
    Running run(*s);
    ASSERT_TRUE(Eventually([&] { return dev.Writes() == 0 && dev.HasListener(); }));
    EXPECT_EQ(dev.listener_id, "charger");
    // Agreeing reports write nothing, however many.
    for (int i = 0; i < 3; ++i) {
      dev.Report(Value::Of(true));
    }
    EXPECT_EQ(dev.Writes(), 0u);
    // The first disagreeing report writes at once.
    dev.Report(Value::Of(false));
    EXPECT_EQ(dev.Writes(), 1u);
    // Within the default 5 s of that attempt: backing off, not after 1 s.
    clock.Advance(1s);
    dev.Report(Value::Of(false));
    clock.Advance(3900ms);
    dev.Report(Value::Of(false));
    EXPECT_EQ(dev.Writes(), 1u);
    EXPECT_EQ(cmpt.Logged("pushed recently; backing off"), 2u);
    clock.Advance(100ms);
    dev.Report(Value::Of(false));
    EXPECT_EQ(dev.Writes(), 2u);
    // A report of another type is logged and ignored.
    clock.Advance(10s);
    dev.Report(Value::Of(std::int64_t{0}));
    EXPECT_EQ(cmpt.Logged("callback received unexpected type"), 1u);
    EXPECT_EQ(dev.Writes(), 2u);
    // Set writes at once whatever the back-off, also a value the device holds.
    dev.Report(Value::Of(false));
    ASSERT_EQ(dev.Writes(), 3u);
    ASSERT_TRUE(s->Set(Context::Background(), false));
    EXPECT_EQ(dev.Writes(), 4u);
    EXPECT_EQ(s->Get(), false);
    ASSERT_TRUE(s->Reset(Context::Background()));
    EXPECT_EQ(dev.writes, (std::vector<bool>{true, true, true, false, false}));
    // Clearing the target: no write now, none on reports.
    ASSERT_TRUE(s->Set(Context::Background(), std::nullopt));
    clock.Advance(10s);
    dev.Report(Value::Of(true));
    EXPECT_EQ(dev.Writes(), 5u);
    EXPECT_EQ(s->Get(), std::nullopt);
    run.group.stop();
  }
  EXPECT_TRUE(dev.unsubscribed);
}

TEST(DjiSetting, WithoutTargetNothingIsWritten) {
  testing::FakeComponent cmpt;
  Device<int> dev;
  auto s = NewSimple<int>(cmpt.GetLogger("t"), "lens", dev.Setter(), dev.Subscribe(), dev.Unsubscribe(),
                          std::nullopt, 0s);
  Running run(*s);
  ASSERT_TRUE(Eventually([&] { return dev.HasListener(); }));
  dev.Report(Value::Of(3));
  ASSERT_TRUE(s->Reset(Context::Background()));
  EXPECT_EQ(dev.Writes(), 0u);
  EXPECT_EQ(cmpt.Logged("no target value defined; skipping callback"), 1u);
  ASSERT_TRUE(s->Set(Context::Background(), 4));
  dev.Report(Value::Of(4));
  EXPECT_EQ(dev.writes, std::vector<int>{4});
}

TEST(DjiSetting, FailuresWrapTheSettersError) {
  testing::FakeComponent cmpt;
  Device<int> dev;
  dev.next = Fail(Error(kDockBusy));
  auto s = NewSimple<int>(cmpt.GetLogger("t"), "lens", dev.Setter(), dev.Subscribe(), dev.Unsubscribe(), 1, 0s);
  auto failed = s->Set(Context::Background(), 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "failed to push setting now; will retry on next callback: dock busy");
  EXPECT_TRUE(failed.error().is(kDockBusy));
  EXPECT_FALSE(failed.error().is(ErrWillRetry));
  // The target stays.
  EXPECT_EQ(s->Get(), 2);
  Running run(*s);
  ASSERT_TRUE(Eventually([&] { return dev.HasListener(); }));
  dev.Report(Value::Of(1));  // within the back-off of the failed attempt
  EXPECT_EQ(dev.Writes(), 1u);

  Device<int> refused;
  auto never = NewSimple<int>(
      cmpt.GetLogger("t"), "x", refused.Setter(),
      [](const std::string&, property::Callback) -> Status { return Fail("no such property"); },
      refused.Unsubscribe(), 1, 0s);
  never->Start(Context::Background());  // returns at once
  EXPECT_EQ(cmpt.Logged("failed to subscribe to setting updates"), 1u);
}

TEST(DjiSetting, ListsAreComparedSortedAndCopied) {
  ScopedManualClock clock;
  testing::FakeComponent cmpt;
  Device<std::vector<int>> dev;
  auto s = NewSlice<int>(cmpt.GetLogger("t"), "lenses", dev.Setter(), dev.Subscribe(), dev.Unsubscribe(),
                         std::vector<int>{3, 1}, 1ms);
  EXPECT_EQ(s->Get(), (std::vector<int>{1, 3}));
  Running run(*s);
  ASSERT_TRUE(Eventually([&] { return dev.HasListener(); }));
  dev.Report(Value::Of(std::vector<int>{1, 3}));
  dev.Report(Value::Of(std::vector<int>{3, 1}));
  EXPECT_EQ(dev.Writes(), 0u);
  dev.Report(Value::Of(std::vector<int>{1}));
  ASSERT_EQ(dev.Writes(), 1u);
  EXPECT_EQ(dev.writes.back(), (std::vector<int>{1, 3}));
  clock.Advance(1ms);  // the back-off has passed
  dev.Report(Value::Of(std::vector<int>{1, 3, 3}));
  EXPECT_EQ(dev.Writes(), 2u);
  dev.Report(Value::Of(std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(cmpt.Logged("callback received unexpected type"), 1u);
  // What Get hands out is a copy.
  auto got = s->Get();
  got->push_back(9);
  EXPECT_EQ(s->Get(), (std::vector<int>{1, 3}));
}

TEST(DjiSetting, ReportPushesAreBoundedAndGetNeverWaits) {
  ScopedManualClock clock;
  testing::FakeComponent cmpt;
  Device<int> dev;
  std::atomic<bool> in_setter{false};
  Status seen = Ok();
  auto blocked = [&](const Context& ctx, const int&) -> Status {
    in_setter = true;
    ctx.wait();  // a dock that never answers
    seen = ctx.status();
    return seen;
  };
  auto s = NewSimple<int>(cmpt.GetLogger("t"), "limit", blocked, dev.Subscribe(), dev.Unsubscribe(), 1, 0s);
  Running run(*s);
  ASSERT_TRUE(Eventually([&] { return dev.HasListener(); }));
  std::jthread report([&] { dev.Report(Value::Of(2)); });
  ASSERT_TRUE(Eventually([&] { return in_setter.load(); }));
  EXPECT_EQ(s->Get(), 1);
  clock.Advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cmpt.Logged("failed to push setting"), 0u);
  clock.Advance(1s);
  report.join();
  EXPECT_FALSE(seen);
  EXPECT_EQ(cmpt.Logged("failed to push setting"), 1u);
}

}  // namespace
}  // namespace tarvo::dji::setting
