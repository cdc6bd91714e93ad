/*
 * Runs a Receiver on its own thread over in-memory stream doubles and checks what reaches the
 * client and how Run ends. The fixture starts Run and waits for the subscription id, so that id is
 * already written when a test begins to send messages, move the manual clock or break the stream.
 * Outcomes are read from the recorded writes, the captured log entries and result_, which is
 * readable once finish() has joined the runner. The last test brings its own channel, whose write
 * outlasts the receiver's end.
 */
#include "marmalade/receiver/receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "marmalade/receiver/stream_doubles_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::marmalade::receiver {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

// Created is the current time, so a message counts as expired only if a test backdates it and adds
// a ttl. Component "comp" and topic "topic" give the source "/comp/topic".
message::Telemetry Message(const std::string& component, const std::string& topic, const std::string& payload = "x") {
  message::Telemetry msg;
  msg.Uri.emplace();
  msg.Uri->Path = {.Project = "p1", .Callsign = "r1", .Component = component, .Topic = topic};
  msg.Payload = std::make_shared<const std::string>(payload);
  msg.Created = time::Now();
  msg.Uid = "u-" + topic;
  return msg;
}

// Member order matters: members are destroyed in reverse, so runner_ goes first and joins its
// thread while the receiver, result_, done_ and the clock still exist.
class ReceiverTest : public ::testing::Test {
 protected:
  ScopedManualClock clock_;
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  Context ctx_ = logging::Insert(Context::Background(),
                                 logging::Root().with_output(out_).with_level(logging::Severity::kDebug));
  std::shared_ptr<ServerStream> server_ = std::make_shared<ServerStream>();
  std::unique_ptr<Receiver> receiver_;
  std::atomic<bool> done_{false};
  // Written by the runner before it sets done_ and guarded by no lock, so it must be read only
  // after finish().
  std::pair<std::int64_t, Status> result_;
  std::jthread runner_;

  // Stopping here lets Run return before runner_'s destructor joins it; without that the join
  // could wait forever. receiver_ is null if a test never called run().
  ~ReceiverTest() override {
    if (receiver_) {
      receiver_->Stop(ctx_);
    }
  }
  std::size_t logged(const std::string& msg) { return tarvo::testing::LogEntriesWith(*out_, msg).size(); }

  // Starts Run and waits for the subscription id to be written.
  void run(std::shared_ptr<ReceiverChannel> channel, const std::function<std::size_t()>& written) {
    // The receiver must be in place before the thread starts, because the thread reads receiver_
    // without a lock.
    receiver_ = std::make_unique<Receiver>(ctx_, "p1", std::move(channel));
    runner_ = std::jthread([this] {
      result_ = receiver_->Run(ctx_);
      done_ = true;
    });
    ASSERT_TRUE(Eventually([&] { return written() >= 1; }, kTestWait));
  }
  void runServer() {
    run(NewServerStreamChannel(server_), [&] { return server_->call.written().size(); });
  }
  // The wait on done_ bounds how long a hanging Run can hold the test up; the join after it makes
  // reading result_ free of races.
  void finish() {
    ASSERT_TRUE(Eventually([&] { return done_.load(); }, kTestWait));
    runner_.join();
  }
};

TEST_F(ReceiverTest, TheSubscriptionIDComesFirstAndHeartbeatsAfterIt) {
  runServer();
  const auto first = server_->call.written().at(0);
  EXPECT_EQ(first.source(), "/tarvo/agent/telemetry/subscribed");
  EXPECT_EQ(first.payload(), "{\"subscriberId\":\"" + receiver_->SubscriberID() + "\"}");
  EXPECT_EQ(receiver_->SubscriberID().size(), 32u);
  EXPECT_EQ(first.created(), 0);
  EXPECT_EQ(first.seq(), 0u);
  EXPECT_TRUE(first.uid().empty());
  // The channel's stamp is the only metadata.
  EXPECT_EQ(first.meta().size(), 1u);
  // The heartbeat's ticker starts once the id is written: move the clock on
  // until it has ticked.
  bool beat = false;
  // The test cannot see when the ticker starts, and an advance made before that is lost on it. So
  // the clock moves 4 s at a time, with up to 50 ms of real time for a beat to show, for at most
  // 100 rounds.
  for (int i = 0; i < 100 && !beat; ++i) {
    clock_.Advance(4s);
    beat = Eventually([&] { return server_->call.written().size() >= 2; }, 50ms);
  }
  ASSERT_TRUE(beat);
  EXPECT_EQ(server_->call.written().at(1).source(), "/tarvo/agent/telemetry/noop");
  EXPECT_EQ(server_->call.written().at(1).payload(), "{}");
}

TEST_F(ReceiverTest, EachMessageGoesOutUnderEveryFormTheClientSubscribedWith) {
  runServer();
  receiver_->RegisterCandidate("/comp/topic");
  receiver_->RegisterCandidate("comp/topic");
  receiver_->RegisterCandidate("/comp/topic?rx.p=unary");  // not on a server stream
  EXPECT_EQ(logged("did not register invalid source"), 1u);
  receiver_->RegisterQueryCandidates({"/q/t"});
  // Waiting for each delivery fixes the order of writes and makes sure a message is out before the
  // candidates change below.
  ASSERT_TRUE(receiver_->SendAndWait(ctx_, Message("comp", "topic")));
  ASSERT_TRUE(receiver_->SendAndWait(ctx_, Message("q", "t")));
  ASSERT_TRUE(receiver_->SendAndWait(ctx_, Message("other", "t")));
  receiver_->UnregisterCandidate("comp/topic");
  receiver_->UnregisterCandidate("/never/registered");
  receiver_->UnregisterQueryCandidates();
  ASSERT_TRUE(receiver_->SendAndWait(ctx_, Message("comp", "topic")));
  ASSERT_TRUE(receiver_->SendAndWait(ctx_, Message("q", "t")));
  std::vector<std::string> sources;
  for (const auto& msg : server_->call.written()) {
    if (msg.source() != "/tarvo/agent/telemetry/subscribed" && msg.source() != "/tarvo/agent/telemetry/noop") {
      sources.push_back(msg.source());
    }
  }
  // The first message matches two registered forms and goes out twice, "/q/t" matches the query
  // candidate, and "/other/t" matches nothing and goes out under its own path. After the removals
  // "/comp/topic" is left with one form, and "/q/t" falls back to its own path, which reads the
  // same: 2 + 1 + 1 + 1 + 1 = 6 entries.
  const std::vector<std::string> want = {"/comp/topic", "comp/topic", "/q/t", "/other/t", "/comp/topic", "/q/t"};
  EXPECT_EQ(sources, want);

  const auto [valid, invalid] = receiver_->ValidateSources(ctx_, {"/a/b", "/a/c?rx.p=unary"});
  EXPECT_EQ(valid, std::vector<std::string>{"/a/b"});
  EXPECT_EQ(invalid, std::vector<std::string>{"/a/c?rx.p=unary"});
}

TEST_F(ReceiverTest, APermanentChannelErrorStopsTheReceiverWithThatError) {
  runServer();
  // Set after the subscription id is through. The double checks this flag before it records a
  // write, so the message below never shows up in written().
  server_->call.fail = true;
  const auto sent = receiver_->SendAndWait(ctx_, Message("comp", "topic"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().what(), "stream broken");
  finish();
  EXPECT_TRUE(receiver_->Stopped());
  ASSERT_FALSE(result_.second);
  EXPECT_EQ(result_.second.error().what(), "stream broken");
  EXPECT_EQ(result_.first, 1);  // the subscription id
  EXPECT_EQ(logged("encountered error"), 1u);
  // A stopped receiver answers at once, and a second stop only says so.
  EXPECT_FALSE(receiver_->SendAndWait(ctx_, Message("comp", "topic")));
  receiver_->Stop(ctx_);
  EXPECT_EQ(logged("Receiver is already stopped"), 1u);
}

TEST_F(ReceiverTest, AnExpiredMessageIsAnsweredAndNotDelivered) {
  runServer();
  auto msg = Message("comp", "topic");
  // One hour old with a ttl of 1 s, so long expired.
  msg.Created = time::Now() - 1h;
  msg.Metadata = std::make_shared<message::MetaMap>();
  (*msg.Metadata)["ttl"] = "1s";
  EXPECT_FALSE(receiver_->SendAndWait(ctx_, msg));
  receiver_->Send(ctx_, msg);
  // A fresh message sent last acts as a barrier: once it is written, the expired one queued by
  // Send has had its turn. The two writes are then the subscription id and this message.
  ASSERT_TRUE(receiver_->SendAndWait(ctx_, Message("comp", "fresh")));
  const auto written = server_->call.written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].source(), "/comp/fresh");
  EXPECT_FALSE(receiver_->Stopped());
}

TEST_F(ReceiverTest, ABidirectionalClientsAnswersReachTheChannelAndItsLeavingStopsTheReceiver) {
  auto bidi = std::make_shared<BidiStream>();
  run(NewBidiStreamChannel(bidi), [&] { return bidi->call.written().size(); });
  pb::ReceiverStreamMessage beat;
  beat.mutable_heartbeat();
  bidi->call.fromClient.send(beat);
  pb::ReceiverStreamMessage ack;
  ack.mutable_ack()->set_uid("unknown");
  bidi->call.fromClient.send(ack);
  bidi->call.fromClient.send(pb::ReceiverStreamMessage{});
  // The three inputs are queued in order, so once the empty one has been logged the heartbeat and
  // the unknown acknowledgement have been handled too, and their counts can be checked without
  // waiting.
  ASSERT_TRUE(Eventually([&] { return logged("Non supported ReceiverStreamMessage type") == 1; }, kTestWait));
  EXPECT_EQ(logged("Heartbeat from receiver"), 1u);
  EXPECT_EQ(logged("Failed to process the Ack message sent from receiver"), 1u);
  bidi->Cancel();
  finish();
  ASSERT_FALSE(result_.second);
  EXPECT_EQ(result_.second.error().what(), "Receiver channel was closed");
  EXPECT_EQ(logged("Receiver stream channel was closed, it might due to receiver disconnection"), 1u);
}

// A channel whose writes of telemetry go on after the receiver's end, as a
// write that takes a while to give up would, and tell whether Run had
// already returned when they were over.
class LingeringChannel final : public ReceiverChannel {
 public:
  // Keeps a reference to the fixture's done_, which has to outlive the channel.
  explicit LingeringChannel(std::atomic<bool>& runDone) : runDone_(runDone) {}
  Status ProcessAckMessage(const Context&, const pb::ReceiverStreamMessage&) override { return Ok(); }
  InboundQueue Recv(const Context&) override { return nullptr; }
  bool ValidatePolicy(const Context&, const message::ReceiverPolicy&) override { return true; }
  void Close() override {}
  std::optional<ReceiverChannelError> Send(const Context& ctx, TelemetryMessageWrapped item) override {
    ++writes;
    // The heartbeat test comes first so that TelemetryMessage is not dereferenced for a heartbeat.
    // Letting the subscription id through at once is what allows run() to finish its wait.
    if (item.IsHeartbeat() || item.TelemetryMessage->source() == "/tarvo/agent/telemetry/subscribed") {
      return std::nullopt;
    }
    writing = true;
    // Nothing is ever sent on this channel, so the receive ends when ctx does, that is, when the
    // receiver is stopped.
    core::Channel<bool> never;
    (void)never.receive(ctx);
    // Run must not have returned while this write was under way: give it
    // the time to do so if it does not wait.
    ranPastWrite = Eventually([&] { return runDone_.load(); }, 200ms);
    return std::nullopt;
  }
  std::atomic<int> writes{0};
  std::atomic<bool> writing{false};
  std::atomic<bool> ranPastWrite{false};

 private:
  std::atomic<bool>& runDone_;
};

TEST_F(ReceiverTest, RunReturnsOnlyOnceTheJobUnderWayIsOver) {
  auto channel = std::make_shared<LingeringChannel>(done_);
  run(channel, [&] { return static_cast<std::size_t>(channel->writes.load()); });
  receiver_->Send(ctx_, Message("comp", "topic"));
  ASSERT_TRUE(Eventually([&] { return channel->writing.load(); }, kTestWait));
  // Queued behind the write under way: never run once the receiver ends.
  Status behind = Ok();
  // The outcome does not depend on timing: if this thread gets going only after Stop, the call
  // fails as well, since a stopped receiver refuses messages.
  std::jthread waiter([&] { behind = receiver_->SendAndWait(ctx_, Message("c", "t")); });
  receiver_->Stop(ctx_);
  finish();
  waiter.join();
  EXPECT_FALSE(channel->ranPastWrite.load());
  EXPECT_FALSE(behind);
  // The subscription id and the first message; the queued one never reached the channel.
  EXPECT_EQ(channel->writes.load(), 2);
}

}  // namespace
}  // namespace tarvo::marmalade::receiver
