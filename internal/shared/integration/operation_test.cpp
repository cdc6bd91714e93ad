/*
 * Runs whole operations through OperationService and checks what a caller and a log reader would
 * see. Call starts the callback on a thread of its own and reads its responses from a channel,
 * while Log keeps the lines in memory. Handlers capture counters and channels of the test by
 * reference, so a test drains its Call with All, which also joins the thread, before it looks at
 * them for the last time. The tests cover parameter decoding, a refused progress thread, result
 * encoding, progress timing and the end of the stream.
 */
#include "internal/shared/integration/operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/channel.h"
#include "corelib/core/manual_clock.h"
#include "internal/shared/integration/operation_json.h"
#include "testing/support/log_entries.h"
#include "testing/support/refused_threads.h"
#include "testing/support/temp_dir.h"

namespace tarvo::integration {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;
namespace tt = tarvo::types;

struct Args {
  int height = 0;
  std::string name;
};
// The height is required: at throws when the key is missing, and DecodeJson turns that exception
// into a refused request. The name falls back to an empty string, so {"height":120} decodes and
// {"name":"x"} does not.
void from_json(const nlohmann::json& j, Args& a) {
  j.at("height").get_to(a.height);
  a.name = j.value("name", "");
}

struct Reply {
  int n = 0;
};
void to_json(nlohmann::json& j, const Reply& r) { j = nlohmann::json{{"n", r.n}}; }

// A record whose readers expect "z" before "a".
struct Ordered {};
// The ordered_json type keeps the order of insertion, while plain nlohmann::json sorts its keys
// and would print {"a":2,"z":1}. The function sits in the namespace of Ordered so that EncodeJson
// can find it.
nlohmann::ordered_json OrderedForm(const Ordered&) { return nlohmann::ordered_json{{"z", 1}, {"a", 2}}; }

// RunProgress reads nothing but Print from a progress value, so the other two overrides return
// fixed answers.
class TextProgress final : public Progress {
 public:
  explicit TextProgress(std::string text) : text_(std::move(text)) {}
  Status Error() const override { return Ok(); }
  bool IsLast() const override { return false; }
  std::string Print() const override { return text_; }

 private:
  std::string text_;
};

// A logger writing into memory.
struct Log {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // The lowest level is needed because "parse service request" and "run service logic" are debug
  // lines, and the tests compare the full list.
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);

  // The messages logged so far, in order; each line carries the service.
  std::vector<std::string> Messages(const std::string& service) const {
    std::vector<std::string> messages;
    for (const auto& entry : testing::LogEntries(*out)) {
      // This expectation does not stop the loop, so the caller still gets the complete list to
      // compare. It also means that a Log shared by several services cannot be read through
      // Messages.
      EXPECT_EQ(entry.value("service", ""), service) << entry.dump();
      messages.push_back(entry.value("msg", ""));
    }
    return messages;
  }
};

// Runs one call of the callback on its own thread and collects every
// response until the stream ends.
class Call {
 public:
  // The thread works on its own copies of the callback, request, context and queue, so the
  // arguments may go away once the constructor returns. Whatever the handler itself captured by
  // reference must outlive the thread.
  Call(const ServiceCallback& cb, std::string payload, const Context& ctx = Context::Background())
      : responses_(std::make_shared<Channel<tt::CallableResponse>>()) {
    auto request = std::make_shared<tt::DefaultCallableRequest>(nullptr, std::move(payload), "tx-1",
                                                               std::map<std::string, std::string>{},
                                                               std::chrono::system_clock::time_point{});
    thread_ = std::jthread([cb, request, ctx, q = responses_] { cb(ctx, request, q); });
  }
  // Every response up to the end of the stream.
  std::vector<tt::CallableResponse> All() {
    std::vector<tt::CallableResponse> out;
    while (auto r = responses_->receive()) {
      out.push_back(std::move(*r));
    }
    // The stream can end just before the callback has returned, so the join makes sure that the
    // handler's captures are no longer in use. A thread can be joined once, so All is called once
    // for each Call.
    thread_.join();
    return out;
  }
  std::optional<tt::CallableResponse> Next() { return responses_->receive(); }
  // Returns at once when nothing is waiting, which lets a test poll and move the manual clock in
  // between instead of blocking on a heartbeat.
  std::optional<tt::CallableResponse> TryNext() { return responses_->try_receive(); }

 private:
  std::shared_ptr<Channel<tt::CallableResponse>> responses_;
  std::jthread thread_;
};

TEST(Operation, TheParameterIsDecodedOrTheCallRefused) {
  std::atomic<int> runs{0};
  struct Case {
    const char* payload;
    tt::CallableResultStatus status;
    const char* msg_prefix;
    int runs;
    std::vector<std::string> logged;
  };
  // The third payload is valid JSON but lacks the height, so it fails in from_json with the same
  // prefix as the malformed one. The fourth decodes to -1 and is refused by the work itself, so it
  // counts one run and its message comes from Finish.
  const Case cases[] = {
      {"", tt::CallableStatusFailed, "failed to parse request; err: empty payload", 0,
       {"parse service request", "failed to parse request"}},
      {"{bad", tt::CallableStatusFailed, "failed to parse request; err: failed to unmarshal request: ", 0,
       {"parse service request", "failed to parse request"}},
      {R"({"name":"x"})", tt::CallableStatusFailed, "failed to parse request; err: failed to unmarshal request: ", 0,
       {"parse service request", "failed to parse request"}},
      {R"({"height":-1})", tt::CallableStatusFailed, "failed to set height; err: too low", 1,
       {"parse service request", "run service logic", "failed to set height"}},
      {R"({"height":120})", tt::CallableStatusSuccess, "", 1,
       {"parse service request", "run service logic", "set height successfully"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    runs = 0;
    const Log log;
    auto cb = OperationService(log.log, "set height", [&](const OperationCall& op) {
      auto args = op.Param(DecodeJson<Args>);
      if (!args) {
        return;
      }
      op.Run([&](const Context&) -> Status {
        ++runs;
        return args->height > 0 ? Ok() : Status(Fail("too low"));
      });
    });
    auto all = Call(cb, c.payload).All();
    // One response means the final one only: the work returns long before the first one-second
    // heartbeat is due.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Status, c.status);
    EXPECT_EQ(all[0].TxID, "tx-1");
    EXPECT_EQ(all[0].Payload, "");
    EXPECT_TRUE(all[0].Msg.starts_with(c.msg_prefix)) << all[0].Msg;
    EXPECT_EQ(runs.load(), c.runs);
    EXPECT_EQ(log.Messages("set height"), c.logged);
  }
}

// A call whose progress reports get no thread fails with that error, and
// its work does not run; once threads start again the same service answers.
TEST(Operation, ARefusedThreadFailsTheCallInsteadOfTheAgent) {
  const Log log;
  std::atomic<int> runs{0};
  std::atomic<bool> refuse{true};
  auto cb = OperationService(log.log, "set height", [&](const OperationCall& op) {
    // The refusal begins inside the handler because Call needs a thread of its own to get this
    // far. The optional lives to the end of the handler, so it covers the start of the progress
    // task in Execute.
    std::optional<testing::RefusedThreads> refused;
    if (refuse) {
      refused.emplace();
    }
    op.Run([&](const Context&) -> Status {
      ++runs;
      return Ok();
    });
  });
  auto all = Call(cb, "").All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Status, tt::CallableStatusFailed);
  // Two layers build this text: Execute puts "failed to start the progress reports" before the
  // thread error, and Finish puts "failed to set height; err: " before that.
  EXPECT_TRUE(all[0].Msg.starts_with("failed to set height; err: failed to start the progress reports: ")) << all[0].Msg;
  EXPECT_EQ(runs.load(), 0);
  refuse = false;
  all = Call(cb, "").All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Status, tt::CallableStatusSuccess);
  EXPECT_EQ(runs.load(), 1);
}

TEST(Operation, ResultsAreAnsweredAsTheirEncoderWritesThem) {
  const Log log;
  // No parameter: any payload, even an invalid one, is ignored.
  auto none = OperationService(log.log, "reboot",
                               [](const OperationCall& op) { op.Run([](const Context&) { return Ok(); }); });
  auto r1 = Call(none, "{{{not json").All();
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0].Status, tt::CallableStatusSuccess);
  EXPECT_EQ(r1[0].Payload, "");

  // A decoder of its own sees the payload as it came; a byte-list result is
  // sent as it is.
  auto bytes = OperationService(log.log, "echo", [](const OperationCall& op) {
    // Param takes its value type from the decoder's Result, here std::string, so a decoder need
    // not know about JSON.
    auto text = op.Param([](std::string_view p) -> Result<std::string> { return "<" + std::string(p) + ">"; });
    if (!text) {
      return;
    }
    op.Run([&](const Context&) -> Result<std::string> { return *text; }, Verbatim);
  });
  auto r2 = Call(bytes, "not json").All();
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0].Payload, "<not json>");

  struct Case {
    const char* name;
    std::function<void(const OperationCall&)> run;
    tt::CallableResultStatus status;
    std::string message;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"a record as its JSON text",
       [](const OperationCall& op) {
         // This overload of Run stores the value while Execute runs and calls the encoder only
         // afterwards, from Finish.
         op.Run([](const Context&) -> Result<Reply> { return Reply{.n = 3}; }, EncodeJson<Reply>);
       },
       tt::CallableStatusSuccess, "", R"({"n":3})"},
      {"a string as a JSON string",
       [](const OperationCall& op) {
         op.Run([](const Context&) -> Result<std::string> { return "v1.2"; }, EncodeJson<std::string>);
       },
       tt::CallableStatusSuccess, "", R"("v1.2")"},
      {"an ordered record in its own order",
       [](const OperationCall& op) {
         op.Run([](const Context&) -> Result<Ordered> { return Ordered{}; }, EncodeJson<Ordered>);
       },
       tt::CallableStatusSuccess, "", R"({"z":1,"a":2})"},
      {"a text that is not UTF-8 has no JSON form",
       [](const OperationCall& op) {
         // The byte 0xff cannot occur in UTF-8, so dump throws and EncodeJson returns the failure
         // with its "json: " prefix. The work has succeeded by then, yet the call is answered as
         // failed.
         op.Run([](const Context&) -> Result<std::string> { return "\xff"; }, EncodeJson<std::string>);
       },
       tt::CallableStatusFailed, "failed to print response; err: json: ", ""},
      {"an encoder's failure",
       [](const OperationCall& op) {
         op.Run([](const Context&) -> Result<Reply> { return Reply{}; },
                [](const Reply&) -> Result<std::string> { return Fail("no form"); });
       },
       tt::CallableStatusFailed, "failed to print response; err: no form", ""},
      {"a failed work is never encoded",
       [](const OperationCall& op) {
         // Finish returns on a failed work before it calls print. That order matters, since Run's
         // stored result is still empty and encoding it would dereference an empty optional.
         op.Run([](const Context&) -> Result<Reply> { return Fail("gone"); },
                [](const Reply&) -> Result<std::string> {
                  ADD_FAILURE() << "encoded";
                  return std::string();
                });
       },
       tt::CallableStatusFailed, "failed to count; err: gone", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto all = Call(OperationService(log.log, "count", c.run), "").All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Status, c.status);
    EXPECT_TRUE(all[0].Msg.starts_with(c.message)) << all[0].Msg;
    EXPECT_EQ(all[0].Payload, c.payload);
  }
  // Two rows reach this line: the text that is not UTF-8 and the encoder that fails. The failed
  // work logs "failed to count" instead.
  EXPECT_EQ(testing::LogEntriesWith(*log.out, "failed to print response").size(), 2u);
}

TEST(Operation, ProgressEverySecondAndOnEachValue) {
  // Set up before the call starts, so that the progress task's timers follow this clock from the
  // first one on.
  core::ScopedManualClock clock;
  const Log log;
  Channel<int> release;
  std::atomic<bool> work_started{false};
  auto cb = OperationService(log.log, "toggle on", [&](const OperationCall& op) {
    op.Run([&](const Context& ctx, const ProgressQueue& q) -> Status {
      work_started = true;
      // Each number steers the work: a negative one ends it with success, zero offers a progress
      // with empty text, and a positive one offers "step" and the number.
      while (auto step = release.receive(ctx)) {
        if (*step < 0) {
          return Ok();
        }
        // The queue is made with capacity 0, so the send waits until RunProgress takes the value.
        if (!q->send(ctx, std::make_shared<TextProgress>(*step == 0 ? "" : "step " + std::to_string(*step)))) {
          return Fail("gave up");
        }
      }
      return Fail("cancelled");
    });
  });
  Call call(cb, "");
  ASSERT_TRUE(Eventually([&] { return work_started.load(); }));
  // Five heartbeats: one, two, three, none, one dot again. The progress
  // task arms its next 1 s timer after each response, so time moves a second
  // at a time and each step waits for its heartbeat before the next.
  std::vector<std::string> messages;
  while (messages.size() < 5) {
    clock.Advance(1s);
    std::optional<tt::CallableResponse> r;
    // An advance may come before the progress task has armed its timer and then brings no
    // heartbeat. In that case the poll gives up and the loop moves the clock another second.
    if (Eventually([&] { return (r = call.TryNext()).has_value(); }, 500ms)) {
      EXPECT_EQ(r->Status, tt::CallableStatusProgress);
      EXPECT_EQ(r->TxID, "tx-1");
      messages.push_back(r->Msg);
    }
  }
  // The count n runs from 1 to 5 and n mod 4 gives 1, 2, 3, 0 and 1 dots.
  EXPECT_EQ(messages, (std::vector<std::string>{"toggle on.", "toggle on..", "toggle on...", "toggle on", "toggle on."}));
  // A progress value sends at once, with its text after a line break.
  release.send(3);
  auto p = call.Next();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Msg, "toggle on..\nstep 3");
  // An empty text: no line break.
  release.send(0);
  p = call.Next();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Msg, "toggle on...");
  release.send(-1);
  auto rest = call.All();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].Status, tt::CallableStatusSuccess);
  // Seven progress responses went out, yet none of them shows up in the log.
  EXPECT_EQ(log.Messages("toggle on"),
            (std::vector<std::string>{"parse service request", "run service logic", "toggle on successfully"}));
}

TEST(Operation, QuickWorkSendsNoProgressAndTheStreamAlwaysEnds) {
  const Log log;
  auto cb = OperationService(log.log, "quick", [](const OperationCall& op) { op.Run([](const Context&) { return Ok(); }); });
  auto all = Call(cb, "").All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Status, tt::CallableStatusSuccess);

  // A handler that answers nothing still ends the stream.
  auto silent = OperationService(log.log, "nothing", [](const OperationCall&) {});
  EXPECT_TRUE(Call(silent, "").All().empty());

  // A call whose context has ended still ends its stream.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call starts, so the work finds an error in its context's status to
  // return.
  cancel();
  auto failing = OperationService(log.log, "open cover", [](const OperationCall& op) {
    op.Run([](const Context& c) -> Status { return Fail(c.status().error()); });
  });
  auto none = Call(failing, "", ctx).All();
  // Either count is accepted, because the point is that All returns at all, which it does only
  // when the stream ends.
  EXPECT_LE(none.size(), 1u);

  // A work that offers progress after the call has stopped waiting for it
  // finds no taker instead of blocking.
  ProgressQueue kept;
  auto leaves = OperationService(log.log, "leave", [&](const OperationCall& op) {
    op.Run([&](const Context&, const ProgressQueue& q) {
      // Copying the shared pointer keeps the channel alive after Execute has closed it and let go
      // of its own reference.
      kept = q;
      return Ok();
    });
  });
  ASSERT_EQ(Call(leaves, "").All().size(), 1u);
  ASSERT_TRUE(kept);
  // (Bounded, so that a fault fails rather than hangs.)
  auto [bounded, stop] = WithTimeout(Context::Background(), 10s);
  EXPECT_FALSE(kept->send(bounded, std::make_shared<TextProgress>("late")));
  // Shows that the send failed because the queue was closed and not because the ten seconds ran
  // out.
  EXPECT_FALSE(bounded.done());
  stop();
}

}  // namespace
}  // namespace tarvo::integration
