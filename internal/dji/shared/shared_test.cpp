#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/weak.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "internal/dji/shared/gate.h"
#include "internal/dji/shared/payload_log.h"
#include "internal/dji/shared/periodic_sender.h"
#include "internal/dji/shared/recording_component_test_util.h"
#include "internal/dji/shared/task_runner.h"
#include "internal/dji/shared/while_alive.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::dji::shared {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;

TEST(DjiGate, NewGateIsClosedAndSignalsFlip) {
  auto gate = NewGate();
  EXPECT_FALSE(gate->Opened()->Fired());
  EXPECT_TRUE(gate->Closed()->Fired());

  auto waiting_open = gate->Opened();
  gate->Open();
  EXPECT_TRUE(waiting_open->Fired());
  EXPECT_TRUE(gate->Opened()->Fired());
  EXPECT_FALSE(gate->Closed()->Fired());

  // Opening an open gate changes nothing: the pending close signal stays.
  auto waiting_close = gate->Closed();
  gate->Open();
  EXPECT_FALSE(waiting_close->Fired());
  gate->Close();
  EXPECT_TRUE(waiting_close->Fired());
  gate->Close();
  EXPECT_FALSE(gate->Opened()->Fired());
}

TEST(DjiGate, WaiterWakesEvenIfGateClosesAgainBeforeItRuns) {
  auto gate = NewGate();
  auto opened = gate->Opened();
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = opened->Wait(Context::Background()); });
  gate->Open();
  gate->Close();
  waiter.join();
  EXPECT_TRUE(woke.load());
}

TEST(DjiGate, WaitEndsWithContext) {
  auto gate = NewGate();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_FALSE(gate->Opened()->Wait(ctx));
  canceller.join();
}

TEST(DjiTaskRunner, RunsOncePerOpenPeriodWithFreshContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  core::Mutex mu;
  std::vector<Context> runs;
  std::atomic<int> ended{0};
  {
    TaskRunner runner(ctx);
    runner.Register([&](const Context& run) {
      {
        const core::MutexLock lock(mu);
        runs.push_back(run);
      }
      run.wait();
      ++ended;
    });
    auto count = [&] {
      const core::MutexLock lock(mu);
      return runs.size();
    };
    // Registered before Start: nothing runs until the gate opens.
    EXPECT_EQ(count(), 0u);
    runner.Start();
    ASSERT_TRUE(Eventually([&] { return count() == 1; }));
    runner.Stop();
    ASSERT_TRUE(Eventually([&] { return ended.load() == 1; }));
    runner.Start();
    ASSERT_TRUE(Eventually([&] { return count() == 2; }));
    {
      const core::MutexLock lock(mu);
      EXPECT_TRUE(runs[0].done());
      EXPECT_FALSE(runs[1].done());
    }
    // A task registered while the gate is open starts at once.
    std::atomic<bool> late{false};
    runner.Register([&](const Context& run) {
      late = true;
      run.wait();
    });
    ASSERT_TRUE(Eventually([&] { return late.load(); }));
    // The end of the runner's context cancels every run.
    cancel();
    ASSERT_TRUE(Eventually([&] { return ended.load() == 2; }));
  }
}

TEST(DjiPeriodicSender, DefinesSendsAndRemovesTopic) {
  core::ScopedManualClock clock;
  auto cmpt = std::make_shared<testing::FakeComponent>();
  std::atomic<int> value{0};
  for (auto period : {std::chrono::steady_clock::duration(0s), std::chrono::steady_clock::duration(-3s)}) {
    // Zero or negative: every second.
    auto sender = NewPeriodicSender<int>(cmpt, "flag", std::function<int()>([&] { return value.load(); }), period);
    auto [ctx, cancel] = WithCancel(Context::Background());
    ASSERT_TRUE(sender->Start(ctx).has_value());
    ASSERT_TRUE(Eventually([&] { return !cmpt->Events().empty() && cmpt->Events().back() == "define flag"; }));
    // A second Start while the first one's context lasts is refused.
    auto second = sender->Start(ctx);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().what(), "spinner is already running");
    const std::size_t before = cmpt->Sent().size();
    value = 7;
    ASSERT_TRUE(Eventually([&] {
      clock.Advance(1s);
      return cmpt->Sent().size() > before;
    }));
    EXPECT_EQ(cmpt->Sent().back().second, "7");
    // Tick sends the current value in the caller, before it returns.
    value = 9;
    sender->Tick();
    bool nine = false;
    for (const auto& [topic, text] : cmpt->Sent()) {
      nine = nine || (topic == "flag" && text == "9");
    }
    EXPECT_TRUE(nine);
    cancel();
    sender->Wait();
    EXPECT_EQ(cmpt->Events().back(), "remove flag");
  }
}

// The first periodic send comes one period after the start, and a Tick
// restarts the period: the next periodic send comes one period after it.
// Stopped, it may start again.
TEST(DjiPeriodicSender, FirstSendOnePeriodAfterStartAndTickRestartsPeriod) {
  core::ScopedManualClock clock;
  auto cmpt = std::make_shared<testing::FakeComponent>();
  auto sends = [&] { return cmpt->Sent().size(); };
  auto sender = NewPeriodicSender<int>(cmpt, "flag", std::function<int()>([] { return 1; }), 10s);
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ASSERT_TRUE(sender->Start(ctx).has_value());
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 10s));
    clock.Advance(9s);
    EXPECT_EQ(sends(), 0u);
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return sends() == 1; }));
    // A tick while that send's task still runs would be skipped.
    ASSERT_TRUE(Eventually([] { return tarvo::testing::ThreadsNamed([](std::string_view n) { return n == "dji-sender"; }) == 0; }));
    clock.Advance(5s);
    sender->Tick();
    EXPECT_EQ(sends(), 2u);
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 10s));
    clock.Advance(9s);
    EXPECT_EQ(sends(), 2u);
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return sends() == 3; }));
    cancel();
    sender->Wait();
  }
  // Stopped: a Tick arms no periodic send again (the topic is gone, so the
  // fake records nothing either way).
  sender->Tick();
  clock.Advance(30s);
  EXPECT_EQ(sends(), 3u);
  // Start may run again: the topic is defined again and sent a period later.
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(sender->Start(ctx).has_value());
  EXPECT_EQ(cmpt->Events().back(), "define flag");
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 10s));
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return sends() == 4; }));
  cancel();
  sender->Wait();
  EXPECT_EQ(cmpt->Events().back(), "remove flag");
}

// A service of an object with one owner: a call under way holds the owner's
// destructor until it returns (the object is whole all through it), and a
// call after the object is gone fails without reaching it.
TEST(DjiWhileAlive, ACallHoldsTheObjectAndOneAfterItFails) {
  struct Owned {
    explicit Owned(std::atomic<bool>& gone) : gone_(gone) {}
    ~Owned() {
      weak_.Invalidate();
      gone_ = true;
    }
    std::atomic<bool>& gone_;
    std::vector<int> used{1, 2, 3};
    core::WeakFactory<Owned> weak_{this};
  };
  std::atomic<bool> gone{false};
  auto owned = std::make_unique<Owned>(gone);
  const core::WeakRef<Owned> weak = owned->weak_.GetWeak();
  auto cmpt = std::make_shared<testing::RecordingComponent>();
  std::atomic<bool> inside{false};
  std::atomic<bool> whole{false};
  auto probe = [&](Owned& self, const integration::OperationCall& op) {
    inside = true;
    // The owner lets go meanwhile: its destructor has begun once no new use
    // gets through, and it waits for this one.
    const bool begun = Eventually([&] { return weak.expired(); });
    whole = begun && !gone && self.used.size() == 3;
    op.Run([](const Context&) { return Ok(); });
  };
  cmpt->DefineService("probe", false, nullptr, nullptr,
                      integration::OperationService(logging::Nop(), "probe", WhileAlive(weak, probe)));
  std::jthread destroy([&] {
    ASSERT_TRUE(Eventually([&] { return inside.load(); }));
    owned.reset();
  });
  const auto during = cmpt->Call("probe", "");
  destroy.join();
  EXPECT_EQ(during.Status, types::CallableStatusSuccess) << during.Msg;
  EXPECT_TRUE(whole) << "the object went under the call";
  EXPECT_TRUE(gone);

  const auto after = cmpt->Call("probe", "");
  EXPECT_EQ(after.Status, types::CallableStatusFailed);
  EXPECT_EQ(after.Msg, "failed to probe; err: stopped");
}

TEST(DjiPayloadLog, RedactsCredentialsAtAnyDepth) {
  struct Case {
    const char* payload;
    const char* shown;  // nullptr: not loggable as JSON
  };
  const Case cases[] = {
      {R"({"data":{"device_secret":"s3cr3t","nonce":"n0nce","type":1}})",
       R"({"data":{"device_secret":"***","nonce":"***","type":1}})"},
      {R"({"data":{"sub_devices":[{"sn":"A","device_secret":"x"}]}})",
       R"({"data":{"sub_devices":[{"sn":"A","device_secret":"***"}]}})"},
      {R"({"output":{"credentials":{"access_key_id":"id","access_key_secret":"k","security_token":"t"}}})",
       R"({"output":{"credentials":{"access_key_id":"id","access_key_secret":"***","security_token":"***"}}})"},
      {R"({"password":{"nested":"x"},"token":5,"secret":null,"url":"rtmp://h/x"})",
       R"({"password":"***","token":"***","secret":"***","url":"rtmp://h/x"})"},
      // A stream URL keeps its host, path and other parameters; its
      // credentials are masked wherever it sits.
      {R"({"data":{"url":"rtmp://h:1935/live/x?auth=t0k&user=me&pass=hunter2&ch=1","url_type":1}})",
       R"({"data":{"url":"rtmp://h:1935/live/x?auth=xxxxx&user=xxxxx&pass=xxxxx&ch=1","url_type":1}})"},
      {R"({"list":["rtsp://me:hunter2@h/a?pass=p","srt://h/b?auth="]})",
       R"({"list":["rtsp://xxxxx@h/a?pass=xxxxx","srt://h/b?auth=xxxxx"]})"},
      {R"({"note":"user=me&pass=hunter2"})", R"({"note":"user=me&pass=hunter2"})"},
      {R"([1,"two"])", R"([1,"two"])"},
      {"not json at all, password=hunter2", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto shown = RedactForLog(c.payload);
    if (c.shown == nullptr) {
      EXPECT_FALSE(shown.has_value()) << c.payload;
    } else {
      ASSERT_TRUE(shown.has_value()) << c.payload;
      EXPECT_EQ(*shown, c.shown);
    }
  }
  struct UrlCase {
    const char* url;
    const char* shown;
  };
  const UrlCase urls[] = {
      {"rtmp://h/a?user=u&pass=p%26q", "rtmp://h/a?user=xxxxx&pass=xxxxx"},
      {"rtmp://u:p@h:1935/a?x=1", "rtmp://xxxxx@h:1935/a?x=1"},
      {"https://h/a/b@c", "https://h/a/b@c"},  // an at sign in the path is no user information
      {"rtmp://h/a", "rtmp://h/a"},
      {"rtmp://h/a?authority=1&auth=2", "rtmp://h/a?authority=1&auth=xxxxx"},
  };
  for (const UrlCase& c : urls) {
    EXPECT_EQ(MaskStreamUrl(c.url), c.shown) << c.url;
  }
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(RedactForLog(deep).has_value());
  EXPECT_FALSE(WithinNesting(deep));
  // Brackets inside strings do not count.
  EXPECT_TRUE(WithinNesting(R"({"a":")" + std::string(100, '[') + R"("})"));
  EXPECT_TRUE(WithinNesting(R"({"a":"\"[[[[[["})", 2));
}

}  // namespace
}  // namespace tarvo::dji::shared
