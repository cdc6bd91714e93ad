/*
 * Checks the schema documents, the single senders and the progress helper, the latter against the
 * real clock. Most helper tests use a queue without capacity and a Reader that drains it on its
 * own task, recording when each response arrived. They wait for a number of responses, stop the
 * helper or report an error, then compare statuses, texts and times. Time checks are mostly lower
 * bounds, so a slow machine does not break them. The helper is declared after the Reader and so is
 * destroyed first, while its queue is still being read.
 */
#include "internal/shared/servicehelpers/servicehelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "testing/support/temp_dir.h"

namespace tarvo::servicehelpers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ServiceSchemas, EmptyServicesHaveNullBodiesUnderTheServicesID) {
  // A root with a leading slash and one without must lead to the same id.
  for (const std::string root : {"camera1", "/camera1"}) {
    SCOPED_TRACE(root);
    const RootFunc of = [root] { return root; };
    auto [request, response] = EmptyRequestAndResponseServiceSchema("reboot", of);
    // Compared as exact text, so key order counts too. The request carries "hidden" even when it
    // is false; the response has no such key.
    EXPECT_EQ(request,
              R"({"$id":"/camera1/reboot","$schema":"https://json-schema.org/draft-07/schema#","hidden":false,)"
              R"("type":"null"})");
    EXPECT_EQ(response, R"({"$id":"/camera1/reboot","$schema":"https://json-schema.org/draft-07/schema#","type":"null"})");
    auto [hidden, hidden_response] = EmptyHiddenRequestAndResponseServiceSchema("reboot", of);
    EXPECT_EQ(nlohmann::json::parse(hidden)["hidden"], true);
    EXPECT_EQ(hidden_response, response);
    EXPECT_EQ(EmptySchema("reboot", of), response);
  }
}

// This queue accepts responses with nobody reading, so a test can send several and look at them
// afterwards.
types::CallableResponseQueue Queue() { return std::make_shared<Channel<types::CallableResponse>>(); }

TEST(ServiceResponses, OneResponseCarriesItsStatusAndIsStampedNow) {
  auto queue = Queue();
  // Taken before the first send, so that it and a later time::Now() bracket the Created stamp.
  const auto before = time::Now();
  SendServiceResponseSuccess(Context(), "tx-1", "{\"ok\":true}", queue);
  SendServiceResponseFailed(Context(), "tx-1", "no camera", queue);
  SendServiceResponse(Context(), "tx-1", types::CallableStatusProgress, "half way", "", queue);
  // Asserted because the lines below dereference what try_receive returns.
  ASSERT_EQ(queue->size(), 3u);
  const auto success = *queue->try_receive();
  EXPECT_EQ(success.Status, types::CallableStatusSuccess);
  EXPECT_EQ(success.Msg, "");
  EXPECT_EQ(success.Payload, "{\"ok\":true}");
  EXPECT_EQ(success.TxID, "tx-1");
  EXPECT_TRUE(success.Meta.empty());
  EXPECT_GE(success.Created, before);
  EXPECT_LE(success.Created, time::Now());
  const auto failed = *queue->try_receive();
  EXPECT_EQ(failed.Status, types::CallableStatusFailed);
  EXPECT_EQ(failed.Msg, "no camera");
  EXPECT_EQ(failed.Payload, "");
  EXPECT_EQ(queue->try_receive()->Msg, "half way");

  // With no capacity a send can complete only by meeting a reader. The context is ended first, so
  // the call returns instead of waiting for one.
  auto rendezvous = std::make_shared<Channel<types::CallableResponse>>(0);
  auto [ended, end] = WithCancel(Context());
  end();
  SendServiceResponseSuccess(ended, "tx-2", "", rendezvous);  // nobody reads and the call is over: dropped
  EXPECT_EQ(rendezvous->size(), 0u);
}

// Collects the responses of one call on a task of its own, as a router does.
struct Reader {
  explicit Reader(types::CallableResponseQueue q) : queue(std::move(q)) {
    // Started in the body, after mu and got exist, since the loop uses both. The loop ends when
    // the queue is closed or the task's context ends.
    task = std::make_unique<Task>(Context(), [this](const Context& ctx) {
      while (auto response = queue->receive(ctx)) {
        const core::MutexLock lock(mu);
        // The time is that of receipt, which can be later than the moment the message was due.
        got.emplace_back(Clock::now(), std::move(*response));
      }
    });
  }
  ~Reader() {
    // Closing the queue ends the receive loop; the task must be gone before the members it uses
    // through this. Some tests have already closed the queue by then.
    queue->close();
    task.reset();
  }
  // Returns a copy, so checks run without the lock while the task may still be adding responses.
  std::vector<types::CallableResponse> Responses() {
    const core::MutexLock lock(mu);
    std::vector<types::CallableResponse> out;
    for (const auto& [at, response] : got) {
      out.push_back(response);
    }
    return out;
  }
  // Takes no lock itself, as Responses already locks mu.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : Responses()) {
      out.push_back(r.Msg);
    }
    return out;
  }
  // Waits for at least n responses; more may have arrived by the time it returns. False means that
  // the 10 s passed first.
  bool WaitFor(std::size_t n) {
    return tarvo::testing::Eventually([&] { return Responses().size() >= n; }, 10s);
  }
  // Throws when i has not arrived yet, so wait for i + 1 responses first.
  Clock::time_point At(std::size_t i) {
    const core::MutexLock lock(mu);
    return got.at(i).first;
  }

  types::CallableResponseQueue queue;
  core::Mutex mu;
  std::vector<std::pair<Clock::time_point, types::CallableResponse>> got TARVO_GUARDED_BY(mu);
  std::unique_ptr<Task> task;
};

TEST(ServiceResponseHelper, ProgressMessagesComeEachIntervalWithAnimatedDots) {
  auto queue = std::make_shared<Channel<types::CallableResponse>>(0);
  Reader reader(queue);
  const auto start = Clock::now();
  auto helper = NewServiceResponseHelper(Context(), "tx-7", queue);
  ASSERT_TRUE(reader.WaitFor(1));
  EXPECT_GE(reader.At(0) - start, 1s) << "the first message comes after one full default interval";

  // Taken before the interval changes, so the new schedule cannot start earlier than this and the
  // lower bounds below hold.
  const auto changed = Clock::now();
  helper->SetProgressInterval(50ms);
  // Five in total: one at the default interval and four at 50 ms.
  ASSERT_TRUE(reader.WaitFor(5));
  // StopProgress returns only after the emitter has ended, which makes the result the last
  // response.
  helper->StopProgress().ReportResult("done");
  ASSERT_TRUE(reader.WaitFor(6));
  const auto responses = reader.Responses();
  ASSERT_EQ(responses.size(), 6u) << "no progress after StopProgress";
  // Counts 0 to 4 give 0, 1, 2, 3 and again 0 dots; the empty text at the end is the message of
  // the result.
  EXPECT_THAT(reader.Messages(), ::testing::ElementsAre("working", "working.", "working..", "working...", "working",
                                                        ""));
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(responses[i].Status, types::CallableStatusProgress);
    EXPECT_EQ(responses[i].TxID, "tx-7");
    EXPECT_TRUE(responses[i].Payload.empty());
  }
  // A late reader can shorten the gap between two receipts, never the
  // schedule: the k-th message after the change comes k intervals later.
  for (std::size_t k = 1; k <= 4; ++k) {
    // Index 0 came before the change, so k starts at 1; the message at index 3, for example, may
    // not arrive before 150 ms.
    EXPECT_GE(reader.At(k) - changed, k * 50ms) << "one message per interval: " << k;
  }
  EXPECT_EQ(responses[5].Status, types::CallableStatusSuccess);
  EXPECT_EQ(responses[5].Payload, "done");
}

TEST(ServiceResponseHelper, MessagesWithoutTrailingDotsAndExplicitProgressShareTheCounter) {
  auto queue = std::make_shared<Channel<types::CallableResponse>>(0);
  Reader reader(queue);
  auto helper = NewServiceResponseHelper(Context(), "tx-8", queue);
  // Stopped well before its first message, due after 1 s, so the counter is still 0 for the
  // explicit messages.
  helper->StopProgress();
  // The two "saving..." texts take counts 0 and 1; "step 2 of 3" has no trailing dots and goes out
  // as it is.
  helper->ReportProgress("saving...").ReportProgress("saving...").ReportProgress("step 2 of 3");
  helper->SetAnimateDots(false).ReportProgress("saving...");
  // Text and interval are set before the start, so the new emitter uses both from its first
  // message on.
  helper->SetAnimateDots(true).SetProgressMessage("busy").SetProgressInterval(20ms).StartProgress();
  // Four explicit messages and two periodic ones.
  ASSERT_TRUE(reader.WaitFor(6));
  helper->StopProgress();
  // The emitter goes on every 20 ms until stopped: more may have come
  // between the sixth and the stop, each the same.
  auto messages = reader.Messages();
  ASSERT_GE(messages.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(messages.begin() + 6, messages.end()), ::testing::Each("busy"));
  // Cut to a fixed length, as the number of "busy" messages beyond the sixth depends on timing.
  messages.resize(6);
  EXPECT_THAT(messages, ::testing::ElementsAre("saving", "saving.", "step 2 of 3", "saving...", "busy", "busy"));
}

TEST(ServiceResponseHelper, AZeroIntervalKeepsTheCurrentOneForLaterEmittersToo) {
  auto queue = std::make_shared<Channel<types::CallableResponse>>(0);
  Reader reader(queue);
  auto helper = NewServiceResponseHelper(Context(), "tx-9", queue);
  // The last two calls must leave the 60 ms in place.
  helper->SetProgressInterval(60ms).SetProgressInterval(0ns).SetProgressInterval(-1s);
  // Ends the first emitter, so that the next one has to take its interval from the stored field.
  helper->StopProgress();
  const auto start = Clock::now();
  helper->StartProgress();
  ASSERT_TRUE(reader.WaitFor(2));
  EXPECT_GE(reader.At(0) - start, 50ms);
  // Two messages take about 120 ms at 60 ms each; at the default interval the second would need 2
  // s.
  EXPECT_LT(reader.At(1) - start, 900ms) << "the 60 ms interval, not the 1 s default";
}

TEST(ServiceResponseHelper, ErrorsStopTheProgressAndCancellationIsItsOwnStatus) {
  // report makes the call under test; status and message are what the last response must then
  // carry.
  struct Case {
    std::string name;
    std::function<void(ServiceResponseHelper&)> report;
    types::CallableResultStatus status;
    std::string message;
  };
  // Wrapped in another error below, to show that a cancellation is recognised inside a chain and
  // that the wrapping text is not sent.
  const Error cancelled(core::ErrCanceled);
  const std::vector<Case> cases = {
      {"an error", [](auto& h) { h.ReportError(Error("lens stuck")); }, types::CallableStatusFailed, "lens stuck"},
      {"a cancelled context's error, wrapped", [&](auto& h) { h.ReportError(Error("failed to move", cancelled)); },
       types::CallableStatusCancelled, "context cancelled"},
      {"a deadline is not a cancellation", [](auto& h) { h.ReportError(Error(core::ErrDeadlineExceeded)); },
       types::CallableStatusFailed, "context deadline exceeded"},
      {"a text", [](auto& h) { h.ReportErrorS("lens stuck"); }, types::CallableStatusFailed, "lens stuck"},
      {"the cancelled context's text", [](auto& h) { h.ReportErrorS("context canceled"); },
       types::CallableStatusCancelled, "context cancelled"},
      {"any case", [](auto& h) { h.ReportErrorS("Context CANCELLED"); }, types::CallableStatusCancelled,
       "context cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_shared<Channel<types::CallableResponse>>(0);
    Reader reader(queue);
    auto helper = NewServiceResponseHelper(Context(), "tx-1", queue);
    helper->SetProgressInterval(10ms);
    // Makes sure that progress is really being sent when the error is reported; otherwise stopping
    // it would go untested.
    ASSERT_TRUE(reader.WaitFor(1));
    c.report(*helper);
    queue->close();  // as the handler does when it returns: a running emitter could send nothing more
    // Once the reader's task has ended, every response taken from the queue is stored, so the list
    // is final.
    reader.task->wait();
    const auto responses = reader.Responses();
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(responses.back().Status, c.status);
    EXPECT_EQ(responses.back().Msg, c.message);
    // All responses before the last must be progress, so the error was reported once and nothing
    // followed it. Writing i + 1 avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < responses.size(); ++i) {
      EXPECT_EQ(responses[i].Status, types::CallableStatusProgress);
    }
  }
}

TEST(ServiceResponseHelper, TheEndOfTheCallEndsTheProgressForGood) {
  // No Reader here: the responses stay in the queue, so its size counts what was sent.
  auto queue = std::make_shared<Channel<types::CallableResponse>>();
  auto [call, hang_up] = WithCancel(Context());
  auto helper = NewServiceResponseHelper(call, "tx-1", queue);
  helper->SetProgressInterval(10ms);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return queue->size() >= 1; }));
  hang_up();
  helper->StopProgress();  // returns: the emitter has ended with the call
  // Counted after the stop has waited for the emitter, so no send under way can change it.
  const auto sent = queue->size();
  helper->StartProgress();  // the call is over: nothing starts
  helper->StopProgress();
  EXPECT_EQ(queue->size(), sent);
}

}  // namespace
}  // namespace tarvo::servicehelpers
