// The hand-over of a stream's batches to their dispatch: one at a time, in
// order, each batch waiting at most the limit for the dispatch of the one
// before, on a task that exists only while there is a batch to dispatch.
#include "internal/components/int/file-transfer/batches.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "testing/support/gate.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::file_transfer {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;
namespace v1 = ::lacework::v1;

constexpr auto kLimit = 1s;

v1::OpRequests Batch(const std::string& path) {
  v1::OpRequests batch;
  batch.add_requests()->set_path(path);
  return batch;
}

std::size_t DispatchThreads() {
  return tarvo::testing::ThreadsNamed([](std::string_view name) { return name == "ft-dispatch"; });
}

// Records the first path of every batch dispatched; a dispatch can be held
// in the gate until the test opens it.
struct Recorder {
  core::Mutex mu;
  std::vector<std::string> paths TARVO_GUARDED_BY(mu);
  tarvo::testing::Gate gate;

  BatchDispatch::Dispatch Dispatch() {
    return [this](const v1::OpRequests& batch) {
      {
        const core::MutexLock lock(mu);
        paths.push_back(batch.requests(0).path());
      }
      gate.Pass();
    };
  }
  std::vector<std::string> Paths() {
    const core::MutexLock lock(mu);
    return paths;
  }
  bool WaitFor(std::size_t n) {
    return Eventually([&] { return Paths().size() >= n; });
  }
};

struct BatchDispatchTest : ::testing::Test {
  core::ScopedManualClock clock;  // the hand-over limit moves only when the test moves it
  Recorder recorder;
  std::pair<Context, CancelFunc> run = WithCancel(Context::Background());
  std::unique_ptr<BatchDispatch> dispatch = std::make_unique<BatchDispatch>(run.first, recorder.Dispatch());

  // The hand-overs made from threads of their own, as the stream's reader
  // makes them; ended and awaited by TearDown whatever the test did.
  std::deque<std::future<bool>> pending;

  std::future<bool>& HandOverAsync(const std::string& path) {
    return pending.emplace_back(
        std::async(std::launch::async, [this, path] { return dispatch->HandOver(Batch(path), kLimit); }));
  }
  // Holds the dispatch busy on "busy", then hands the batch over from
  // another task, returning once its wait for the dispatch has begun.
  std::future<bool>& HandOverBehindABusyDispatch(const std::string& path) {
    recorder.gate.Close();
    EXPECT_TRUE(dispatch->HandOver(Batch("busy"), kLimit));
    EXPECT_TRUE(recorder.WaitFor(1));
    const auto limit = clock.steady_now() + kLimit;
    auto& waiting = HandOverAsync(path);
    EXPECT_TRUE(clock.WaitForArmed(limit));
    return waiting;
  }
  void TearDown() override {
    run.second();
    recorder.gate.Open();
    pending.clear();
    dispatch.reset();
  }
};

TEST_F(BatchDispatchTest, BatchesAreDispatchedInOrderOnATaskThatExistsOnlyWhileThereIsWork) {
  EXPECT_EQ(DispatchThreads(), 0u);
  ASSERT_TRUE(dispatch->HandOver(Batch("a"), kLimit));
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_TRUE(Eventually([] { return DispatchThreads() == 0; })) << "the dispatch outlived its batch";

  // A batch handed over while the dispatch of the one before runs waits for
  // it and is taken as soon as that has returned.
  recorder.gate.Close();
  ASSERT_TRUE(dispatch->HandOver(Batch("b"), kLimit));
  ASSERT_TRUE(recorder.WaitFor(2));
  auto& c = HandOverAsync("c");
  EXPECT_EQ(c.wait_for(100ms), std::future_status::timeout) << "taken while the dispatch was busy";
  EXPECT_EQ(DispatchThreads(), 1u);
  recorder.gate.Open();
  EXPECT_TRUE(c.get());
  ASSERT_TRUE(recorder.WaitFor(3));
  dispatch->Finish();
  EXPECT_EQ(recorder.Paths(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(DispatchThreads(), 0u);
}

TEST_F(BatchDispatchTest, ABatchNotTakenWithinTheLimitIsDroppedAndTheNextOneIsTaken) {
  auto& late = HandOverBehindABusyDispatch("late");
  ASSERT_FALSE(HasFailure());
  clock.Advance(kLimit);
  EXPECT_FALSE(late.get()) << "a batch that waited past the limit was taken";
  recorder.gate.Open();
  ASSERT_TRUE(Eventually([] { return DispatchThreads() == 0; }));
  ASSERT_TRUE(dispatch->HandOver(Batch("next"), kLimit));
  dispatch->Finish();
  EXPECT_EQ(recorder.Paths(), (std::vector<std::string>{"busy", "next"}));
}

// Once the run has ended nothing more is dispatched: a batch waiting for
// the busy dispatch is dropped at once, and so is a later one.
TEST_F(BatchDispatchTest, TheEndOfTheRunDropsWhatWaitsAndRefusesTheRest) {
  auto& waiting = HandOverBehindABusyDispatch("waiting");
  ASSERT_FALSE(HasFailure());
  run.second();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(dispatch->HandOver(Batch("after"), kLimit));
  recorder.gate.Open();
  dispatch->Finish();
  EXPECT_EQ(recorder.Paths(), (std::vector<std::string>{"busy"}));
  EXPECT_EQ(DispatchThreads(), 0u);
}

}  // namespace
}  // namespace tarvo::kinds::file_transfer
