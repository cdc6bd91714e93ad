/*
 * Tests the frame's settings, subscription, pacing, error logging and shutdown through a small
 * adapter that records each point it writes. Messages enter through fake hooks on the test's task,
 * while writes happen on the adapter's worker, so results of a write are polled and results of
 * decoding are checked directly. The timing tests drive a manual clock and wait for the gap timer
 * to be armed before moving it.
 */
#include "internal/maps/adapters/ros/frame/frame.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "internal/maps/adapters/ros/frame/ros_adapter_test_util.h"

namespace tarvo::maps::ros {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::Eventually;

// With warnMissingSource and decodeWrap left at their defaults, a missing source is warned about
// and decoding errors are logged unwrapped.
constexpr FrameTexts kTexts{
    .type = "test.point",
    .sourceParse = "unable to parse point source uri",
    .decodeFailure = "error unmarshalling Point message",
    .processFailure = "failed to add point to map",
};

// Records the x of every point it writes; a write can be held until the
// test lets it go, and an x of -1 fails.
class PointAdapter final : public TypedMessageAdapter<ros_types::Point> {
 public:
  PointAdapter(std::shared_ptr<const ComponentDependencies> deps, logging::Logger log)
      : TypedMessageAdapter("points", std::move(deps), std::move(log), kTexts) {}
  // Configure calls this by name on the concrete type; it is not an override.
  bool SetConfig(const json& settings) { return SetSource(settings); }

  std::vector<double> Written() {
    const core::MutexLock lock(mu_);
    return written_;
  }
  void Hold() {
    const core::MutexLock lock(mu_);
    hold_ = true;
  }
  void Release() {
    const core::MutexLock lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  bool Writing() {
    const core::MutexLock lock(mu_);
    return writing_;
  }

 private:
  // Announces the write before blocking, so a test can tell that the worker has already taken its
  // message. The wait gives up the lock, which lets Release and Writing in. The value is recorded
  // before the failure check, so a failed -1 shows up in Written too.
  Status ProcessMessage(const Context&, const ros_types::Point& point) override {
    core::UniqueLock lock(mu_);
    writing_ = true;
    changed_.notify_all();
    lock.Wait(changed_, [&]() TARVO_REQUIRES(mu_) { return !hold_; });
    writing_ = false;
    written_.push_back(point.X);
    if (point.X == -1) {
      return Fail("no room");
    }
    return Ok();
  }

  // This lock and written_ are the test's own and hide the frame's private members of the same
  // names.
  core::Mutex mu_;
  std::condition_variable_any changed_;
  std::vector<double> written_ TARVO_GUARDED_BY(mu_);
  bool hold_ TARVO_GUARDED_BY(mu_) = false;
  bool writing_ TARVO_GUARDED_BY(mu_) = false;
};

// Member order matters: made uses hooks and logs, and adapter uses made. The destructor cancels
// the run while all of them still exist.
struct Fixture {
  testutil::Hooks hooks;
  testutil::Logs logs;
  Result<std::shared_ptr<Adapter>> made =
      Configure<PointAdapter>(hooks.Deps(), json{{"source", "/feed/points"}}, [this] {
        return std::make_shared<PointAdapter>(hooks.Deps(), logs.log);
      });
  std::shared_ptr<PointAdapter> adapter = made ? std::static_pointer_cast<PointAdapter>(*made) : nullptr;
  std::pair<Context, CancelFunc> run = WithCancel(Context::Background());

  Fixture() {
    EXPECT_TRUE(adapter);
    adapter->Run(run.first);
  }
  ~Fixture() { run.second(); }
  void Send(double x) { hooks.Deliver(json{{"x", x}}); }
  bool WrittenAre(const std::vector<double>& want) {
    return Eventually([&] { return adapter->Written() == want; });
  }
};

// A number as source gets the same warning as no source, since StringSetting returns nothing for
// both. The accepted cases show what gets filled in: "/feed/points" gains all of "arm.rover.proj",
// "dog.proj/feed/points" only "arm".
TEST(MessageAdapterFrame, SourceSettings) {
  struct Case {
    json settings;
    std::string warning;  // empty: accepted
    std::string canonical;
  };
  for (const Case& c : std::vector<Case>{
           {json::object(), "adapter requires source topic", ""},
           {{{"source", 7}}, "adapter requires source topic", ""},
           {{{"source", "only/two"}}, "unable to parse point source uri", ""},
           {{{"source", "/feed/points"}}, "", "arm.rover.proj/feed/points"},
           {{{"source", "dog.proj/feed/points"}}, "", "arm.dog.proj/feed/points"},
       }) {
    SCOPED_TRACE(c.settings.dump());
    testutil::Hooks hooks;
    testutil::Logs logs;
    std::shared_ptr<PointAdapter> adapter;
    auto made = Configure<PointAdapter>(hooks.Deps(), c.settings, [&] {
      // Keeps the concrete pointer as well, because Configure returns a plain Adapter, which has
      // no Source().
      return adapter = std::make_shared<PointAdapter>(hooks.Deps(), logs.log);
    });
    if (c.warning.empty()) {
      ASSERT_TRUE(made);
      EXPECT_EQ((*made)->Type(), "test.point");
      EXPECT_EQ((*made)->ID(), "points");
      EXPECT_EQ(adapter->Source().ToCanonical(), c.canonical);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().what(), "error setting adapter configuration");
      EXPECT_EQ(logs.out->count(c.warning), 1u);
    }
  }
  // The null result of this maker is never dereferenced: the dependency check fails before the
  // maker is called.
  auto missing = Configure<PointAdapter>(nullptr, json{{"source", "/feed/points"}}, [] {
    return std::shared_ptr<PointAdapter>();
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "nil component dependencies");
}

TEST(MessageAdapterFrame, SubscribesToItsSourceAndLogsARefusal) {
  Fixture f;
  {
    const core::MutexLock lock(f.hooks.mu);
    EXPECT_EQ(f.hooks.subscribed.ToCanonical(), "arm.rover.proj/feed/points");
  }
  testutil::Hooks refusing;
  refusing.refuse = true;
  testutil::Logs logs;
  // Configuring succeeds even with refusing hooks; the refusal appears only in Run, which logs it
  // and returns normally. The log line carries the local form of the source, not the canonical
  // one.
  auto made = Configure<PointAdapter>(refusing.Deps(), json{{"source", "/feed/points"}}, [&] {
    return std::make_shared<PointAdapter>(refusing.Deps(), logs.log);
  });
  ASSERT_TRUE(made);
  auto [ctx, cancel] = WithCancel(Context::Background());
  (*made)->Run(ctx);
  EXPECT_EQ(logs.out->count("unable to subscribe to source"), 1u);
  EXPECT_EQ(logs.out->count("\"source\":\"/feed/points\""), 1u);
  cancel();
}

TEST(MessageAdapterFrame, MessagesDuringAWriteLeadToOneFurtherWriteOfTheNewest) {
  ScopedManualClock clock;
  Fixture f;
  f.adapter->Hold();
  f.Send(1);
  // Without this wait, a later message could replace 1 in the slot before the worker takes it, and
  // the first write would not be 1.
  ASSERT_TRUE(Eventually([&] { return f.adapter->Writing(); }));
  for (int i = 2; i <= 10; ++i) {
    f.Send(i);
  }
  // Taken before the release, but still exact, as the manual clock stands still until advanced.
  const auto gapEnd = clock.steady_now() + MessageAdapter::kWriteGap;
  f.adapter->Release();
  ASSERT_TRUE(f.WrittenAre({1}));
  // The value is recorded before the timer is armed; advancing in between would start the gap from
  // the later time.
  ASSERT_TRUE(clock.WaitForArmed(gapEnd));
  // Stops at 19 ms of the 20, then the last millisecond lets the write of 10 through.
  clock.Advance(MessageAdapter::kWriteGap - 1ms);
  EXPECT_EQ(f.adapter->Written(), (std::vector<double>{1})) << "the gap has not passed";
  clock.Advance(1ms);
  ASSERT_TRUE(f.WrittenAre({1, 10}));

  // Nothing newer: the gap after the second write ends the worker, and the
  // next message is written at once.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + MessageAdapter::kWriteGap));
  clock.Advance(MessageAdapter::kWriteGap);
  // Whether the worker has gone idle yet does not matter: either AfterGap sees the raised count,
  // or this delivery starts a new write.
  f.Send(11);
  ASSERT_TRUE(f.WrittenAre({1, 10, 11}));
}

TEST(MessageAdapterFrame, BadMessagesAndFailedWritesAreLoggedAndLeaveTheSlot) {
  ScopedManualClock clock;
  Fixture f;
  f.Send(-1);
  ASSERT_TRUE(f.WrittenAre({-1}));
  // Polled, since the error is logged only after the value is recorded.
  EXPECT_TRUE(Eventually([&] { return f.logs.out->count("failed to add point to map") == 1; }));
  EXPECT_EQ(f.logs.out->count("no room"), 1u);

  // During the gap: two that do not decode, one message without a payload.
  f.hooks.DeliverText("{");
  f.hooks.Deliver(json{{"x", "far"}});
  f.hooks.Deliver(types::TelemetryMessagePtr());
  // No polling needed: decoding and its log lines run inside the delivering call.
  EXPECT_EQ(f.logs.out->count("error unmarshalling Point message"), 2u);
  EXPECT_EQ(f.logs.out->count("received nil message"), 1u);
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + MessageAdapter::kWriteGap));
  clock.Advance(MessageAdapter::kWriteGap);
  f.Send(2);
  // The record of -1 is still in the slot after its write, but equal counters keep AfterGap from
  // writing it again.
  ASSERT_TRUE(f.WrittenAre({-1, 2})) << "the failed write is not repeated, nothing undecoded is written";
}

TEST(MessageAdapterFrame, EndingTheRunDuringTheGapWritesNothingMore) {
  ScopedManualClock clock;
  Fixture f;
  f.Send(1);
  ASSERT_TRUE(f.WrittenAre({1}));
  const auto gapEnd = clock.steady_now() + MessageAdapter::kWriteGap;
  // Lands in the slot during the gap and would be written at its end if the run went on.
  f.Send(2);
  ASSERT_TRUE(clock.WaitForArmed(gapEnd));
  f.run.second();  // returns once the worker is finished
  clock.Advance(MessageAdapter::kWriteGap);
  // Dropped, because stopped_ is already set.
  f.Send(3);
  EXPECT_EQ(f.adapter->Written(), (std::vector<double>{1}));
}

}  // namespace
}  // namespace tarvo::maps::ros
