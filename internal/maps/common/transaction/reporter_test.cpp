/*
 * Tests the reporter first alone, by calling it in chosen orders, then behind a real map whose
 * events reach two adapter threads. Results handed in before the wait let most cases run on one
 * thread. The cancellation and event-queue tests need more, and there futures and a promise fix
 * the order of steps.
 */
#include "internal/maps/common/transaction/reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/context.h"
#include "corelib/graph/map.h"
#include "testing/support/log_entries.h"

namespace tarvo::maps::transaction {
namespace {

TEST(TransactionReporter, Outcomes) {
  struct Report {
    std::string id;
    std::optional<std::string> err;
  };
  struct Case {
    std::string name;
    std::vector<std::string> participants;
    std::vector<Report> reports;
    std::string want;  // empty: success
  } cases[] = {
      {"nobody takes part", {}, {}, ""},
      {"both succeed", {"a", "b"}, {{"a", {}}, {"b", {}}}, ""},
      {"first fails, second succeeds", {"a", "b"}, {{"a", "upload refused"}, {"b", {}}},
       "error reported by adapter: a: upload refused"},
      {"both fail: the later error", {"a", "b"}, {{"a", "one"}, {"b", "two"}}, "error reported by adapter: b: two"},
      {"a report before the other's start is kept", {"a", "b"}, {{"b", "late"}, {"a", {}}},
       "error reported by adapter: b: late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<logging::MemoryOutput>();
    // The memory output collects the log entries, so that the test can count them after the wait.
    auto reporter = NewTransactionReporter(logging::Nop().with_output(out).with_level(logging::Severity::kTrace),
                                           c.participants);
    for (const auto& r : c.reports) {
      // All results are in before the wait starts, so WaitForResults returns without blocking and
      // no second thread is needed.
      reporter->ReportResult({r.id, r.err ? std::optional<Error>(Error(*r.err)) : std::nullopt});
    }
    const Status got = reporter->WaitForResults(Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().what();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), c.want);
    }
    // Each failed report must be logged, although the wait returns only the last error: "both
    // fail" expects two entries and the error of b.
    std::size_t errors = 0;
    for (const auto& r : c.reports) {
      errors += r.err ? 1 : 0;
    }
    const auto logged = testing::LogEntriesWith(*out, "error reported during transaction");
    ASSERT_EQ(logged.size(), errors);
    for (const auto& entry : logged) {
      EXPECT_TRUE(entry.contains("adapter"));
      EXPECT_EQ(entry.value("level", ""), "error");
    }
  }
}

TEST(TransactionReporter, WaitEndsWithItsContextWhileAResultIsOutstanding) {
  auto reporter = NewTransactionReporter(logging::Nop(), {"a", "b"});
  reporter->ReportResult({"a", std::nullopt});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The wait runs on its own thread because it blocks until cancel. The init-capture gives the
  // lambda its own copy of the context.
  auto wait = std::async(std::launch::async, [&, ctx = ctx] { return reporter->WaitForResults(ctx); });
  // Still waiting after 50 ms shows that the result of "a" alone does not end the wait.
  EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  const Status got = wait.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(core::ErrCanceled));

  // A late result is kept; a later wait reads it.
  reporter->ReportResult({"b", Error("too late")});
  const Status after = reporter->WaitForResults(Context::Background());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().what(), "error reported by adapter: b: too late");

  // Nobody expected: at once, even with an ended context.
  EXPECT_TRUE(NewTransactionReporter(logging::Nop(), {})->WaitForResults(ctx).has_value());
}

TEST(TransactionReporter, AnAdapterThatWasNotRegisteredJoinsByAcknowledging) {
  auto reporter = NewTransactionReporter(logging::Nop(), {"a"});
  reporter->AcknowledgeStart("extra");
  reporter->AcknowledgeStart("a");  // already expected: still one result
  reporter->ReportResult({"a", std::nullopt});
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  // "extra" joined by acknowledging and still owes a result, so this wait can end only through its
  // 20 ms deadline.
  EXPECT_TRUE(reporter->WaitForResults(ctx).error().is(core::ErrDeadlineExceeded));
  reporter->ReportResult({"extra", Error("no robot")});
  EXPECT_EQ(reporter->WaitForResults(Context::Background()).error().what(),
            "error reported by adapter: extra: no robot");
  // A start acknowledged after its result changes nothing.
  reporter->AcknowledgeStart("extra");
  // Were "extra" expected again, this wait would hang, since nothing cancels its context. It
  // returns the stored error instead, which also shows that reading an error does not clear it.
  EXPECT_FALSE(reporter->WaitForResults(Context::Background()).has_value());
}

TEST(TransactionReporter, ContextLookup) {
  EXPECT_EQ(GetTransactionReporterFromCtx(Context::Background()).error().what(),
            "transaction reporter not found in context");
  EXPECT_EQ(GetTransactionReporterFromCtx(WithTransactionReporter(Context::Background(), nullptr)).error().what(),
            "transaction reporter not found in context");
  auto reporter = NewTransactionReporter(logging::Nop(), {});
  // The lookup is made on a child context, which must see the entry of its parent.
  auto [child, cancel] = WithCancel(WithTransactionReporter(Context::Background(), reporter));
  auto found = GetTransactionReporterFromCtx(child);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->get(), reporter.get());
}

// Two adapters follow a real map's events, each on its own task through its
// own listener queue. The failing adapter's acknowledgement and report are
// held back behind its queue until the other adapter has reported: the wait
// must still return the failing adapter's error, and only after it came.
TEST(TransactionReporter, DelayedAdaptersBehindTheirEventQueues) {
  auto map = graph::NewMap();
  auto [run, stop] = WithCancel(Context::Background());
  // Both ids are expected from here on, so the viewer's early report cannot empty the set before
  // the upload adapter has even seen the start.
  auto reporter = NewTransactionReporter(logging::Nop(), {"upload", "viewer"});

  std::promise<void> viewerReported;
  std::atomic<bool> uploadReported = false;
  auto adapter = [&](const std::string& id, std::shared_ptr<graph::MapEventQueue> events,
                     std::optional<std::string> err, std::shared_future<void> holdUntil) {
    // The thread outlives this call, so the id, queue, error and future are captured by copy. The
    // flag and the promise are shared by reference and must live until both threads are joined.
    return std::thread([=, &uploadReported, &viewerReported] {
      std::shared_ptr<TransactionReporter> mine;
      while (auto event = events->receive(run)) {
        // The viewer gets an empty future, which is not valid, and so does not wait. For the
        // upload adapter only the first event really blocks, because a ready future returns at
        // once.
        if (holdUntil.valid()) {
          holdUntil.wait();
        }
        auto found = GetTransactionReporterFromCtx((*event)->GetContext());
        // An event whose context carries no reporter is passed over, and the thread goes on to the
        // next one.
        if (!found) {
          continue;
        }
        if ((*event)->EventType == graph::kTransactionStartEvent) {
          (*found)->AcknowledgeStart(id);
        } else if ((*event)->EventType == graph::kTransactionEndEvent) {
          if (id == "upload") {
            // The flag is set before the report. The report may release the waiting test thread at
            // once, and that thread then expects to read true.
            uploadReported = true;
          }
          (*found)->ReportResult({id, err ? std::optional<Error>(Error(*err)) : std::nullopt});
          if (id == "viewer") {
            // The promise is fulfilled after the viewer's report, which is what holds the upload
            // adapter back until then. It can be fulfilled only once; the return below sees to
            // that.
            viewerReported.set_value();
          }
          return;
        }
      }
    });
  };
  std::shared_future<void> afterViewer = viewerReported.get_future().share();
  auto [viewerListens, endViewer] = WithCancel(run);
  auto [uploadListens, endUpload] = WithCancel(run);
  // Both queues are opened on this thread before the transaction runs, so neither adapter can miss
  // its start event.
  std::thread viewer = adapter("viewer", map->Events(viewerListens), std::nullopt, {});
  std::thread upload = adapter("upload", map->Events(uploadListens), "robot rejected the map", afterViewer);

  const Context tx = WithTransactionReporter(run, reporter);
  // Running the write under tx is what puts the reporter within reach of the adapters, through
  // each event's context.
  ASSERT_TRUE(map->ReadWrite(tx, [](const Context&, graph::MapAccessor m) -> Status {
                   return m.AddNewNode("n", "waypoint", {}, {}, {}).second;
                 }).has_value());
  const Status got = reporter->WaitForResults(tx);
  // Had the wait returned after the viewer's report alone, the flag could still be false here.
  EXPECT_TRUE(uploadReported.load());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().what(), "error reported by adapter: upload: robot rejected the map");
  // Each thread returns by itself after reporting on the end event, so the joins come before run
  // is cancelled.
  viewer.join();
  upload.join();
  stop();
}

}  // namespace
}  // namespace tarvo::maps::transaction
