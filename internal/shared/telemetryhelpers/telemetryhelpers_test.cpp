#include "internal/shared/telemetryhelpers/telemetryhelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "testing/support/temp_dir.h"

namespace tarvo::telemetryhelpers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

types::TelemetryMessagePtr Message() {
  return types::NewTelemetryMessage(types::NewEncodedPayload("{}", types::JSONPayloadCodec));
}

// Runs the loop on a task of its own and records when the producer was asked
// and what was emitted.
class Loop {
 public:
  // The producer answers with a message while `producing` is true.
  Loop(types::EmissionResult result, std::vector<EmitOption> options, bool produce = true)
      : producing(produce), result_(result) {
    task_ = std::make_unique<Task>(Context(), [this, options = std::move(options)](const Context& ctx) {
      EmitTelemetryFromProducer(
          ctx,
          [this](types::TelemetryMessagePtr message) {
            EXPECT_NE(message, nullptr);
            ++emitted_;
            return result_;
          },
          [this]() -> types::TelemetryMessagePtr {
            {
              const core::MutexLock lock(mu_);
              asked_.push_back(Clock::now());
            }
            return producing.load() ? Message() : nullptr;
          },
          options);
      ended_ = true;
    });
  }
  ~Loop() { task_->stop(); }

  std::size_t Asked() {
    const core::MutexLock lock(mu_);
    return asked_.size();
  }
  Clock::time_point AskedAt(std::size_t i) {
    const core::MutexLock lock(mu_);
    return asked_.at(i);
  }
  bool WaitForAsked(std::size_t n) { return tarvo::testing::Eventually([&] { return Asked() >= n; }, 10s); }
  int Emitted() const { return emitted_.load(); }
  // Ends the loop's context and tells whether the loop returned.
  bool Stop() {
    task_->stop();
    return ended_.load();
  }

  std::atomic<bool> producing{true};

 private:
  types::EmissionResult result_;
  core::Mutex mu_;
  std::vector<Clock::time_point> asked_ TARVO_GUARDED_BY(mu_);
  std::atomic<int> emitted_{0};
  std::atomic<bool> ended_{false};
  std::unique_ptr<Task> task_;
};

TEST(EmitTelemetryFromProducer, EmissionsArePacedByNextReadyIn) {
  Loop loop({.NextReadyIn = 40ms, .EmitUnchanged = false}, {});
  ASSERT_TRUE(loop.WaitForAsked(3));
  EXPECT_GE(loop.AskedAt(1) - loop.AskedAt(0), 40ms);
  EXPECT_GE(loop.AskedAt(2) - loop.AskedAt(1), 40ms);
  EXPECT_GE(loop.Emitted(), 2);

  loop.producing = false;  // nothing to say: asked again after the last delay
  const auto quiet = loop.Asked();
  ASSERT_TRUE(loop.WaitForAsked(quiet + 2));
  EXPECT_GE(loop.AskedAt(quiet + 1) - loop.AskedAt(quiet), 40ms);
  EXPECT_TRUE(loop.Stop());
}

TEST(EmitTelemetryFromProducer, AProducerWithNothingIsAskedAgainAfterTheSkipFloor) {
  Loop floor({}, {WithSkipFloor(50ms)}, false);
  ASSERT_TRUE(floor.WaitForAsked(3));
  EXPECT_GE(floor.AskedAt(1) - floor.AskedAt(0), 50ms);
  EXPECT_GE(floor.AskedAt(2) - floor.AskedAt(1), 50ms);
  EXPECT_EQ(floor.Emitted(), 0);
  EXPECT_TRUE(floor.Stop());

  Loop busy({}, {}, false);  // no delay and no floor: asked again at once until the context ends
  ASSERT_TRUE(busy.WaitForAsked(100));
  EXPECT_TRUE(busy.Stop());
}

TEST(EmitTelemetryFromProducer, WithAChangeSignalItEmitsAfterChangesOnly) {
  types::PendingUpdateGroup changes;
  auto [changed, remove] = changes.Add();
  Loop loop({.NextReadyIn = 30ms, .EmitUnchanged = false}, {WithChangeSignal(changed)});
  ASSERT_TRUE(loop.WaitForAsked(1));

  std::this_thread::sleep_for(100ms);  // the change comes well after NextReadyIn has passed
  EXPECT_EQ(loop.Asked(), 1u) << "no change yet";
  const auto set_at = Clock::now();
  changes.Set();
  ASSERT_TRUE(loop.WaitForAsked(2));
  EXPECT_GE(loop.AskedAt(1), set_at);

  // A change right after an emission still waits for NextReadyIn.
  changes.Set();
  ASSERT_TRUE(loop.WaitForAsked(3));
  EXPECT_GE(loop.AskedAt(2) - loop.AskedAt(1), 30ms);
  EXPECT_TRUE(loop.Stop()) << "the end of the context ends the wait for a change";
  remove();
}

TEST(EmitTelemetryFromProducer, SubscribersAskingForUnchangedValuesNeedNoChange) {
  types::PendingUpdateGroup changes;
  auto [changed, remove] = changes.Add();
  Loop loop({.NextReadyIn = 10ms, .EmitUnchanged = true}, {WithChangeSignal(changed)});
  ASSERT_TRUE(loop.WaitForAsked(4)) << "asked again each NextReadyIn without any change";
  EXPECT_TRUE(loop.Stop());
  remove();
}

}  // namespace
}  // namespace tarvo::telemetryhelpers
