/*
 * Checks the server stream and bidirectional channels against stream doubles that record what is
 * written and can block, fail or answer. The fixture supplies a manual clock, a context whose
 * logger writes to memory, and a way to run a waiting Send on a second thread. The test thread
 * then waits until the write is under way, moves the clock, cancels or lets the double answer, and
 * looks at the result. Errors and log lines are matched by their text, so rewording one in the
 * channel can fail a test here.
 */
#include "marmalade/receiver/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "marmalade/receiver/stream_doubles_test_util.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::marmalade::receiver {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
namespace pb = ::marmalade::v1;

// The default uid "u1" is the one the acknowledgement cases answer to, and the trace test expects
// the fixed seq 7 in its log line.
TelemetryMessageWrapped Item(const std::string& source, const std::string& uid = "u1", bool traced = false) {
  pb::TelemetryMessage msg;
  msg.set_source(source);
  msg.set_payload("{\"v\":1}");
  msg.set_uid(uid);
  msg.set_seq(7);
  return {.TelemetryMessage = msg, .IsTracable = traced};
}

pb::ReceiverStreamMessage Ack(const std::string& uid, pb::TelemetryAckStatus status, bool noRetry) {
  pb::ReceiverStreamMessage msg;
  msg.mutable_ack()->set_uid(uid);
  msg.mutable_ack()->set_status(status);
  msg.mutable_ack()->set_noretry(noRetry);
  return msg;
}

class ChannelTest : public ::testing::Test {
 protected:
  // Tests step the time with Advance, so a limit of several seconds is reached without waiting for
  // it.
  ScopedManualClock clock_;
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  Context ctx_ = logging::Insert(Context::Background(),
                                 logging::Root().with_output(out_).with_level(logging::Severity::kDebug));
  // A new log for the next case.
  void freshLog() {
    // Output and context are replaced together, because the logger inside ctx_ keeps the output it
    // was built with. Counts from logged() then start again at zero.
    out_ = std::make_shared<logging::MemoryOutput>();
    ctx_ = logging::Insert(Context::Background(),
                           logging::Root().with_output(out_).with_level(logging::Severity::kDebug));
  }
  std::size_t logged(const std::string& msg) { return tarvo::testing::LogEntriesWith(*out_, msg).size(); }

  // Runs send on a thread of its own; the result once it returns.
  struct Pending {
    // The thread writes result before it sets done, so a test may read result once it has seen
    // done as true. The thread member is declared last and so destroyed first: its join ends while
    // result and done still exist.
    std::atomic<bool> done{false};
    std::optional<ReceiverChannelError> result;
    std::jthread thread;
  };
  // Pending lives on the heap because the thread holds a raw pointer to it, which must stay valid
  // when the unique_ptr goes back to the test. Whatever send captures by reference has to outlive
  // the call.
  std::unique_ptr<Pending> start(std::function<std::optional<ReceiverChannelError>()> send) {
    auto pending = std::make_unique<Pending>();
    pending->thread = std::jthread([p = pending.get(), send] {
      p->result = send();
      p->done = true;
    });
    return pending;
  }
};

TEST_F(ChannelTest, TheServerStreamCarriesHeartbeatsAndStampedMessages) {
  auto stream = std::make_shared<ServerStream>();
  auto channel = NewServerStreamChannel(stream);
  // A server stream has no way back from the client, so Recv gives null; Receiver::Run tests for
  // this before it sets up its reader.
  EXPECT_EQ(channel->Recv(ctx_), nullptr);
  EXPECT_FALSE(channel->Send(ctx_, TelemetryMessageWrapped::Heartbeat()));
  EXPECT_FALSE(channel->Send(ctx_, Item("/comp/topic")));
  const auto written = stream->call.written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].source(), "/tarvo/agent/telemetry/noop");
  EXPECT_EQ(written[0].payload(), "{}");
  // A heartbeat goes out without meta, while the routed message below gets the "t.gw.out" stamp.
  // The stamp's value is not fixed, so it is merely checked to be there and not empty.
  EXPECT_TRUE(written[0].meta().empty());
  EXPECT_EQ(written[1].source(), "/comp/topic");
  EXPECT_EQ(written[1].payload(), "{\"v\":1}");
  ASSERT_TRUE(written[1].meta().contains("t.gw.out"));
  EXPECT_FALSE(written[1].meta().at("t.gw.out").empty());
}

// A policy that does not fit the server stream gives a permanent error, which makes a Receiver
// stop. The stream policy on a bidirectional channel gives a warning and no error, so the caller
// sees success although nothing was written.
TEST_F(ChannelTest, PoliciesTheChannelRefusesOrCannotDeliverWriteNothing) {
  struct Case {
    const char* name;
    bool bidi;
    const char* source;
    bool permanent;  // else no error at all
    const char* warning;
  };
  for (const Case c : {
           Case{"unary on a server stream", false, "/c/t?rx.p=unary", true,
                "Provided delivery policy is invalid for the non stream channel"},
           Case{"stream on a server stream", false, "/c/t?rx.p=stream", true,
                "Provided delivery policy is invalid for the non stream channel"},
           Case{"stream on a bidirectional stream", true, "/c/t?rx.p=stream", false,
                "Unsupported stream delivery policy provided"},
       }) {
    SCOPED_TRACE(c.name);
    freshLog();
    // Both doubles exist in each case, so the checks at the end also show that the one not in use
    // stayed empty.
    auto server = std::make_shared<ServerStream>();
    auto bidi = std::make_shared<BidiStream>();
    auto channel = c.bidi ? NewBidiStreamChannel(bidi) : NewServerStreamChannel(server);
    const auto err = channel->Send(ctx_, Item(c.source));
    if (c.permanent) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->IsPermanent);
      EXPECT_EQ(err->what(), "the receiver policy is invalid for the receiver channel");
    } else {
      EXPECT_FALSE(err);
    }
    EXPECT_EQ(logged(c.warning), 1u);
    EXPECT_TRUE(server->call.written().empty());
    EXPECT_TRUE(bidi->call.written().empty());
  }
}

TEST_F(ChannelTest, AFireAndForgetWriteTheClientDoesNotTakeEndsAfterFiveSeconds) {
  auto stream = std::make_shared<ServerStream>();
  stream->call.block = true;
  auto channel = NewServerStreamChannel(stream);
  // The source's own time limit does not count.
  auto pending = start([&] { return channel->Send(ctx_, Item("/c/t?rx.timeout=60s")); });
  // The clock may move only once the write is under way; time that passed before the send began
  // would not count towards its limit.
  ASSERT_TRUE(Eventually([&] { return stream->call.writing.load(); }, kTestWait));
  clock_.Advance(4s);
  // At 4 s the write must still be waiting. The next second makes 5 s, which ends it although the
  // source asks for 60 s.
  EXPECT_FALSE(pending->done);
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return pending->done.load(); }, kTestWait));
  ASSERT_TRUE(pending->result);
  EXPECT_TRUE(pending->result->IsPermanent);
  EXPECT_EQ(pending->result->what(), "timed out forwarding msg through receiver channel, require receiver to re-connect");
  // A write behind it (a heartbeat) names the same cause, not the ended call.
  const auto behind = channel->Send(ctx_, TelemetryMessageWrapped::Heartbeat());
  ASSERT_TRUE(behind);
  EXPECT_TRUE(behind->IsPermanent);
  EXPECT_EQ(behind->what(), pending->result->what());
}

TEST_F(ChannelTest, AFailedWriteIsPermanentAndAnEndedReceiverIsNot) {
  {
    // The stream's own error text reaches the caller unchanged, marked permanent because the
    // stream cannot be used again.
    auto stream = std::make_shared<ServerStream>();
    stream->call.fail = true;
    const auto err = NewServerStreamChannel(stream)->Send(ctx_, Item("/c/t"));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->IsPermanent);
    EXPECT_EQ(err->what(), "stream broken");
  }
  auto stream = std::make_shared<ServerStream>();
  stream->call.block = true;
  auto channel = NewServerStreamChannel(stream);
  auto [ctx, cancel] = WithCancel(ctx_);
  // The closure takes its own copy of the context, so the thread does not depend on the structured
  // binding. Cancelling still reaches it, as the copy shares the cancel state.
  auto pending = start([&, ctx = ctx] { return channel->Send(ctx, Item("/c/t", "u1", true)); });
  ASSERT_TRUE(Eventually([&] { return stream->call.writing.load(); }, kTestWait));
  cancel();
  ASSERT_TRUE(Eventually([&] { return pending->done.load(); }, kTestWait));
  // Cancellation is no delivery error: Send returns nothing, and the log line checked next is the
  // sign that the write was given up.
  EXPECT_FALSE(pending->result);
  const auto cancelled = tarvo::testing::LogEntriesWith(*out_, "Cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["traceName"], "SendingMessageFF");
}

TEST_F(ChannelTest, AcknowledgedDeliveryEndsAsTheClientAnswers) {
  struct Case {
    const char* name;
    std::optional<pb::ReceiverStreamMessage> answer;  // none: never answers
    bool wantError;
    bool permanent;
    std::string text;
  };
  // A REJECT is an error only while a retry is allowed, and then not a permanent one. With noretry
  // set the message counts as settled, so Send reports success. Silence is the one permanent
  // failure here.
  const std::vector<Case> cases = {
      {"accepted", Ack("u1", pb::OK, false), false, false, ""},
      {"rejected, retry", Ack("u1", pb::REJECT, false), true, false, "subscriber rejected the message"},
      {"rejected, no retry", Ack("u1", pb::REJECT, true), false, false, ""},
      {"no answer", std::nullopt, true, true, "wait for ack timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<BidiStream>();
    auto channel = NewBidiStreamChannel(stream);
    // The client answers before the write has even returned.
    stream->call.onWrite = [&](const pb::TelemetryStreamMessage& msg) {
      EXPECT_TRUE(msg.isackable());
      if (c.answer) {
        // The acknowledgement must find its waiter while Send is still inside the write, so Send
        // has to register the uid before it writes.
        EXPECT_TRUE(channel->ProcessAckMessage(ctx_, *c.answer));
      }
    };
    auto pending = start([&] { return channel->Send(ctx_, Item("/c/t?rx.p=unary&rx.timeout=2s")); });
    if (!c.answer) {
      // This line in the log shows that the write has returned and the wait for the answer is what
      // remains. Advancing by 2 s then uses up the rx.timeout=2s of the source.
      ASSERT_TRUE(Eventually([&] { return logged("Forward message channel returned") == 1; }, kTestWait));
      clock_.Advance(2s);
    }
    ASSERT_TRUE(Eventually([&] { return pending->done.load(); }, kTestWait));
    ASSERT_EQ(pending->result.has_value(), c.wantError);
    if (c.wantError) {
      EXPECT_EQ(pending->result->IsPermanent, c.permanent);
      EXPECT_EQ(pending->result->what(), c.text);
    }
    // A second answer to the same message finds no waiter.
    EXPECT_FALSE(channel->ProcessAckMessage(ctx_, Ack("u1", pb::OK, false)));
    // The wait above expects a count of exactly 1, so lines from earlier cases must not stay in
    // the log. Replacing ctx_ here is possible because the send thread has finished with it.
    freshLog();
  }
}

TEST_F(ChannelTest, TheBidirectionalStreamCarriesHeartbeatsAndItsClientsMessages) {
  auto stream = std::make_shared<BidiStream>();
  auto channel = NewBidiStreamChannel(stream);
  EXPECT_FALSE(channel->Send(ctx_, TelemetryMessageWrapped::Heartbeat()));
  // With no policy in the source the message is not ackable, and Send returns without waiting for
  // the client.
  EXPECT_FALSE(channel->Send(ctx_, Item("/c/t")));
  const auto written = stream->call.written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(written[0].has_heartbeat());
  ASSERT_TRUE(written[1].has_message());
  EXPECT_FALSE(written[1].isackable());
  EXPECT_TRUE(written[1].message().meta().contains("t.gw.out"));

  const auto inbound = channel->Recv(ctx_);
  ASSERT_NE(inbound, nullptr);
  // A second Recv hands out the same queue, so one reader serves the stream however often it is
  // asked for.
  EXPECT_EQ(channel->Recv(ctx_), inbound);
  pb::ReceiverStreamMessage beat;
  beat.mutable_heartbeat();
  stream->call.fromClient.send(beat);
  stream->call.fromClient.send(Ack("u9", pb::OK, false));
  const auto first = inbound->receive(ctx_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->has_heartbeat());
  const auto second = inbound->receive(ctx_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ack().uid(), "u9");
  // The client goes: the queue closes.
  stream->Cancel();
  // The log is read next without waiting, so the reader must write its line before it closes the
  // queue.
  EXPECT_FALSE(inbound->receive(ctx_));
  EXPECT_EQ(logged("got error, exiting"), 1u);
}

TEST_F(ChannelTest, OnlyTracedMessagesWriteTraceLines) {
  auto channel = NewServerStreamChannel(std::make_shared<ServerStream>());
  EXPECT_FALSE(channel->Send(ctx_, Item("/c/t", "plain")));
  EXPECT_EQ(logged("Sending message to receiver channel"), 0u);
  EXPECT_FALSE(channel->Send(ctx_, Item("/c/t", "traced", true)));
  const auto lines = tarvo::testing::LogEntriesWith(*out_, "Sent message to receiver channel");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["traceName"], "SendingMessageFF");
  EXPECT_EQ(lines[0]["dbg.trace"], true);
  EXPECT_EQ(lines[0]["msgID"], "traced");
  EXPECT_EQ(lines[0]["seq"], 7);
  // The count is still 1 after two sends, which shows that the untraced message added no line of
  // its own.
  EXPECT_EQ(logged("Sending message to receiver channel"), 1u);
}

}  // namespace
}  // namespace tarvo::marmalade::receiver
