#include "internal/components/int/telemetry-sender/dispatch.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "internal/components/int/telemetry-sender/message.h"
#include "internal/components/int/telemetry-sender/sender_test_util.h"
#include "testing/platform_double.h"
#include "testing/support/temp_dir.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::telemetry_sender {
namespace {

using namespace std::chrono_literals;
using marmalade::v1::TelemetryMessage;
using testutil::JsonMessage;

constexpr const char* kSendMessage = "/marmalade.v1.TelemetryGateway/SendTelemetryMessage";
constexpr const char* kSendStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::StartRelayedDouble(platform_, relay_);
    ASSERT_FALSE(HasFatalFailure());
    // Keepalive as the client dials it, with shorter times: a stalled link
    // is noticed by its unanswered pings.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 1000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 1000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    auto channel = grpc::CreateCustomChannel(relay_->address(), grpc::InsecureChannelCredentials(), args);
    access_.log = log_.log;
    access_.stub = marmalade::v1::TelemetryGateway::NewStub(channel);
    access_.handle_grpc_error = [this](const grpc::Status& status) { handled_.push_back(status.error_code()); };
  }

  template <class D>
  std::unique_ptr<D> Make(const std::string& source, bool gzip = false, std::chrono::nanoseconds ttl = 1500ms) {
    return std::make_unique<D>(access_, source, gzip, ttl);
  }

  testutil::CapturedLog log_;
  std::unique_ptr<tarvo::testing::PlatformDouble> platform_;
  std::unique_ptr<tarvo::testing::TcpRelay> relay_;
  GatewayAccess access_;
  std::vector<grpc::StatusCode> handled_;
};

TEST_F(DispatchTest, UnarySendsTheWireMessageOfTheEntry) {
  auto dispatch = Make<UnaryDispatch>("/arm/pose?enc=json&ttl=1500ms");
  const auto created = time::Now() - 3s;
  auto message =
      types::NewEncodedTelemetryMessageAtTime(R"({"x":1})", {{"frame", "base"}}, created, {}, types::JSONPayloadCodec);
  ASSERT_TRUE(dispatch->SendMessage(Context::Background(), message.get(), 42, 2s).has_value());
  EXPECT_FALSE(dispatch->BackoffRequired());
  EXPECT_EQ(dispatch->LastSentPayloadSize(), 7);

  auto received = platform_->Received<TelemetryMessage>(kSendMessage);
  ASSERT_EQ(received.size(), 1u);
  const auto& wire = received[0];
  EXPECT_EQ(wire.source(), "/arm/pose?enc=json&ttl=1500ms");
  EXPECT_EQ(wire.seq(), 42u);
  EXPECT_EQ(wire.payload(), R"({"x":1})");
  EXPECT_EQ(wire.created(), std::chrono::duration_cast<std::chrono::nanoseconds>(created.time_since_epoch()).count());
  EXPECT_EQ(wire.meta().at("frame"), "base");
  EXPECT_EQ(wire.meta().at("encoding"), "JSON");
  EXPECT_EQ(wire.meta().at("ttl"), "1.5s");
  const auto sent_at = std::stoull(wire.meta().at("t.tx.out"), nullptr, 16);
  const auto now = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time::Now().time_since_epoch()).count());
  EXPECT_LE(sent_at, now);
  EXPECT_GT(sent_at, now - 60'000'000'000ull);
  EXPECT_TRUE(platform_->Calls(kSendStream).empty());
}

TEST_F(DispatchTest, GzipIsAskedForOnlyWhenTheSourceCompresses) {
  for (const bool gzip : {false, true}) {
    grpc::ClientContext call;
    for (const auto& option : SendCallOptions(access_, gzip)) {
      option(call);
    }
    EXPECT_EQ(call.compression_algorithm(), gzip ? GRPC_COMPRESS_GZIP : GRPC_COMPRESS_NONE) << gzip;
  }
  // A compressed call still reaches the gateway whole.
  auto dispatch = Make<UnaryDispatch>("/arm/pose", true);
  ASSERT_TRUE(dispatch->SendMessage(Context::Background(), JsonMessage(std::string(4000, 'a')).get(), 1, 2s));
  auto received = platform_->Received<TelemetryMessage>(kSendMessage);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload().size(), 4002u);
}

TEST_F(DispatchTest, OversizeByTheEstimateIsRefusedBeforeAnythingIsSent) {
  const std::string source = "/big/blob";
  // The estimate: source + payload + 16 + meta ("encoding": "json",
  // "t.tx.out": 16 hex digits, "ttl": "1s"); a JSON string payload is its
  // text plus two quotes.
  const std::size_t meta = 8 + 4 + 8 + types::FromTimestamp(time::Now()).size() + 3 + 2;
  const std::size_t fits = kMaxMessageSize - source.size() - 16 - meta - 2;
  auto dispatch = Make<UnaryDispatch>(source, false, 1s);
  auto at_limit = dispatch->SendMessage(Context::Background(), JsonMessage(std::string(fits, 'a')).get(), 1, 5s);
  if (!at_limit) {
    EXPECT_FALSE(at_limit.error().is(ErrMessageOversize)) << at_limit.error().what();
  }
  // (The double's own receive limit may refuse it: that is not ours to judge.)
  const auto calls = platform_->Calls(kSendMessage).size();

  auto over = dispatch->SendMessage(Context::Background(), JsonMessage(std::string(fits + 1, 'a')).get(), 2, 5s);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().is(ErrMessageOversize));
  EXPECT_TRUE(over.error().is(ErrMessageUnsendable));
  EXPECT_EQ(over.error().what(), "message oversize: message cannot be sent");
  EXPECT_EQ(platform_->Calls(kSendMessage).size(), calls);
}

TEST_F(DispatchTest, AMessageWithoutAnyEncodingIsUnsendable) {
  // A source that is no URI names no codec.
  auto dispatch = Make<UnaryDispatch>("http://[bad");
  auto message = JsonMessage(1);
  auto sent = dispatch->SendMessage(Context::Background(), message.get(), 1, 1s);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().is(ErrMessageUnsendable));
  EXPECT_FALSE(sent.error().is(ErrMessageOversize));
  EXPECT_TRUE(
      sent.error().what().starts_with("failed to encode payload: failed to get codec for endpoint http://[bad: "))
      << sent.error().what();
  EXPECT_TRUE(sent.error().what().ends_with(": message cannot be sent"));
  EXPECT_TRUE(platform_->Calls(kSendMessage).empty());

  auto nil = dispatch->SendMessage(Context::Background(), nullptr, 2, 1s);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().what(), "received nil message: message cannot be sent");
}

TEST_F(DispatchTest, UnaryFailuresAreClassifiedForTheWorker) {
  struct Case {
    grpc::Status status;
    std::string logged;  // the message logged at the first failure
    bool logged_again;   // logged at the second identical failure too
  };
  const Case cases[] = {
      {grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "nobody"), "unary send failed; no receiver registered",
       true},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), "unary send failed; the gateway was unavailable", true},
      {grpc::Status(grpc::StatusCode::NOT_FOUND, "no receiver registered for this source"),
       "unary send failed; no receiver", false},
      {grpc::Status(grpc::StatusCode::INTERNAL, "boom"), "unary send failed; unknown gRPC error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    log_ = testutil::CapturedLog{};
    access_.log = log_.log;
    handled_.clear();
    auto dispatch = Make<UnaryDispatch>("/arm/pose");
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(platform_->FailNext(kSendMessage, c.status).has_value());
      auto sent = dispatch->SendMessage(Context::Background(), JsonMessage(1).get(), i, 2s);
      ASSERT_FALSE(sent.has_value());
      EXPECT_FALSE(sent.error().is(ErrDeadlineExceeded));
      EXPECT_TRUE(dispatch->BackoffRequired());
      EXPECT_EQ(dispatch->LastSentPayloadSize(), 0);
    }
    EXPECT_EQ(log_.Msg(c.logged), c.logged_again ? 2u : 1u);
    EXPECT_EQ(handled_, std::vector<grpc::StatusCode>(2, c.status.error_code()));

    // A success clears the back-off; after suppressed failures it says so once.
    ASSERT_TRUE(dispatch->SendMessage(Context::Background(), JsonMessage(1).get(), 3, 2s).has_value());
    ASSERT_TRUE(dispatch->SendMessage(Context::Background(), JsonMessage(1).get(), 4, 2s).has_value());
    EXPECT_FALSE(dispatch->BackoffRequired());
    EXPECT_EQ(log_.Msg("message send successful"), c.logged_again ? 0u : 1u);
  }
}

TEST_F(DispatchTest, AnUnansweredUnarySendEndsAtItsDeadlineAndAsksForBackoff) {
  auto dispatch = Make<UnaryDispatch>("/arm/pose");
  ASSERT_TRUE(dispatch->SendMessage(Context::Background(), JsonMessage(1).get(), 1, 2s).has_value());
  relay_->Stall();
  const auto started = std::chrono::steady_clock::now();
  auto sent = dispatch->SendMessage(Context::Background(), JsonMessage(2).get(), 2, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, tarvo::testing::kTestWait);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().is(ErrDeadlineExceeded));
  EXPECT_EQ(sent.error().what(), "deadline exceeded");
  EXPECT_TRUE(dispatch->BackoffRequired());
  EXPECT_EQ(log_.Msg("unary send failed; deadline exceeded"), 1u);

  // A zero deadline expires at once, without a call.
  relay_->Restore();
  const auto calls = platform_->Calls(kSendMessage).size();
  auto zero = dispatch->SendMessage(Context::Background(), JsonMessage(3).get(), 3, 0ms);
  ASSERT_FALSE(zero.has_value());
  EXPECT_TRUE(zero.error().is(ErrDeadlineExceeded));
  EXPECT_EQ(platform_->Calls(kSendMessage).size(), calls);
}

TEST_F(DispatchTest, CancelAndTheEndOfTheContextEndAStalledUnarySend) {
  auto dispatch = Make<UnaryDispatch>("/arm/pose");
  ASSERT_TRUE(dispatch->SendMessage(Context::Background(), JsonMessage(1).get(), 1, 2s).has_value());
  relay_->Stall();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto sent = dispatch->SendMessage(ctx, JsonMessage(2).get(), 2, 60s);
  canceller.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().is(core::ErrCanceled)) << sent.error().what();
  EXPECT_TRUE(dispatch->BackoffRequired());

  std::thread cancel_send([&] {
    std::this_thread::sleep_for(200ms);
    dispatch->CancelSend();
  });
  auto cancelled = dispatch->SendMessage(Context::Background(), JsonMessage(3).get(), 3, 60s);
  cancel_send.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_FALSE(cancelled.error().is(ErrDeadlineExceeded));
}

// The send loop removes what it sent before while its next call is under
// way: that work runs while a unary call has reached the gateway and waits
// for its answer, and exactly once whichever way a send ends.
TEST_F(DispatchTest, WorkMeanwhileRunsDuringTheCallAndOnceWhateverTheEnd) {
  auto unary = Make<UnaryDispatch>("/arm/pose");
  const auto before = platform_->Calls(kSendMessage).size();
  int runs = 0;
  bool reached = false;
  ASSERT_TRUE(unary
                  ->SendMessage(Context::Background(), JsonMessage(1).get(), 1, 10s,
                                [&] {
                                  ++runs;
                                  reached = platform_->WaitForCalls(kSendMessage, before + 1, tarvo::testing::kTestWait);
                                })
                  .has_value());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(reached) << "the work ran before the call went out";

  auto unsendable = Make<UnaryDispatch>("http://[bad");
  auto stream = Make<StreamDispatch>("/arm/pose?txp=stream");
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  struct Case {
    const char* name;
    std::function<Status(const MessageDispatch::Meanwhile&)> send;
    bool ok;
  };
  const Case cases[] = {
      {"answered",
       [&](const auto& work) {
         return unary->SendMessage(Context::Background(), JsonMessage(2).get(), 2, 10s, work);
       },
       true},
      {"refused by the gateway",
       [&](const auto& work) {
         EXPECT_TRUE(platform_->FailNext(kSendMessage, grpc::Status(grpc::StatusCode::INTERNAL, "boom")));
         return unary->SendMessage(Context::Background(), JsonMessage(3).get(), 3, 10s, work);
       },
       false},
      {"unanswered past its deadline",
       [&](const auto& work) {
         relay_->Stall();
         auto sent = unary->SendMessage(Context::Background(), JsonMessage(4).get(), 4, 300ms, work);
         relay_->Restore();
         return sent;
       },
       false},
      {"no time left",
       [&](const auto& work) {
         return unary->SendMessage(Context::Background(), JsonMessage(5).get(), 5, 0ms, work);
       },
       false},
      {"context ended",
       [&](const auto& work) {
         return unary->SendMessage(cancelled, JsonMessage(6).get(), 6, 10s, work);
       },
       false},
      {"unsendable",
       [&](const auto& work) {
         return unsendable->SendMessage(Context::Background(), JsonMessage(7).get(), 7, 10s, work);
       },
       false},
      {"stream write",
       [&](const auto& work) {
         return stream->SendMessage(Context::Background(), JsonMessage(8).get(), 8, 10s, work);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs = 0;
    const Status sent = c.send([&] { ++runs; });
    EXPECT_EQ(sent.has_value(), c.ok) << (sent ? "" : sent.error().what());
    EXPECT_EQ(runs, 1);
  }
}

TEST_F(DispatchTest, StreamCarriesEveryMessageOnOneCallUntilItBreaks) {
  auto dispatch = Make<StreamDispatch>("/arm/pose?txp=stream");
  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    ASSERT_TRUE(dispatch->SendMessage(Context::Background(), JsonMessage(seq).get(), seq, 2s).has_value());
  }
  ASSERT_TRUE(platform_->WaitForReceived(kSendStream, 3, tarvo::testing::kTestWait));
  EXPECT_EQ(platform_->Calls(kSendStream).size(), 1u);
  auto received = platform_->Received<TelemetryMessage>(kSendStream);
  ASSERT_EQ(received.size(), 3u);
  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    EXPECT_EQ(received[seq].seq(), seq);
    EXPECT_EQ(received[seq].payload(), std::to_string(seq));
    EXPECT_EQ(received[seq].meta().at("ttl"), "1.5s");
  }
  EXPECT_EQ(dispatch->LastSentPayloadSize(), 1);

  // A cancelled stream is replaced by a new one at the next send.
  dispatch->CancelSend();
  ASSERT_TRUE(dispatch->SendMessage(Context::Background(), JsonMessage(9).get(), 9, 2s).has_value());
  ASSERT_TRUE(platform_->WaitForReceived(kSendStream, 4, tarvo::testing::kTestWait));
  EXPECT_EQ(platform_->Calls(kSendStream).size(), 2u);
  EXPECT_TRUE(platform_->WaitForOpenStreams(kSendStream, 1, tarvo::testing::kTestWait));
}

// A burst's writes told that another follows wait in the buffer for the
// one that ends it, and all arrive in order on the stream; one told so that
// nothing followed goes out at the flush, which ends the stream (the next
// send opens another). A flush with nothing buffered changes nothing.
TEST_F(DispatchTest, ABurstArrivesWholeAndAFlushPutsOutWhatNoWriteFollowed) {
  auto dispatch = Make<StreamDispatch>("/arm/pose");
  ASSERT_TRUE(dispatch->SendsInBursts());
  constexpr std::uint64_t kBurst = 5;
  for (std::uint64_t seq = 0; seq < kBurst; ++seq) {
    dispatch->FollowedAtOnce(seq + 1 < kBurst);
    ASSERT_TRUE(dispatch->SendMessage(Context::Background(), JsonMessage(seq).get(), seq, 2s).has_value());
  }
  ASSERT_TRUE(platform_->WaitForReceived(kSendStream, kBurst, tarvo::testing::kTestWait));

  dispatch->FollowedAtOnce(true);
  ASSERT_TRUE(dispatch->SendMessage(Context::Background(), JsonMessage(kBurst).get(), kBurst, 2s).has_value());
  dispatch->Flush();
  ASSERT_TRUE(platform_->WaitForReceived(kSendStream, kBurst + 1, tarvo::testing::kTestWait))
      << "the buffered write went out at the flush";
  EXPECT_EQ(platform_->Calls(kSendStream).size(), 1u);

  ASSERT_TRUE(dispatch->SendMessage(Context::Background(), JsonMessage(9).get(), 9, 2s).has_value());
  dispatch->Flush();  // nothing buffered
  ASSERT_TRUE(dispatch->SendMessage(Context::Background(), JsonMessage(10).get(), 10, 2s).has_value());
  ASSERT_TRUE(platform_->WaitForReceived(kSendStream, kBurst + 3, tarvo::testing::kTestWait));
  EXPECT_EQ(platform_->Calls(kSendStream).size(), 2u) << "one stream after the flush that ended the first";
  const auto received = platform_->Received<TelemetryMessage>(kSendStream);
  std::vector<std::uint64_t> seqs;
  for (const auto& m : received) {
    seqs.push_back(m.seq());
  }
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 9, 10}));
}

TEST_F(DispatchTest, AStreamThatTheGatewayEndsFailsTheSendAndIsReopened) {
  auto dispatch = Make<StreamDispatch>("/arm/pose");
  ASSERT_TRUE(platform_->FailNext(kSendStream, grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away")));
  // The refused stream shows at a write at the latest; keep writing until it does.
  Status sent = Ok();
  for (std::uint64_t seq = 0; seq < 100 && sent.has_value(); ++seq) {
    sent = dispatch->SendMessage(Context::Background(), JsonMessage(seq).get(), seq, 2s);
    if (sent.has_value()) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(dispatch->BackoffRequired());
  EXPECT_EQ(log_.Msg("stream send failed; the gateway was unavailable"), 1u);
  ASSERT_TRUE(dispatch->SendMessage(Context::Background(), JsonMessage(7).get(), 1000, 2s).has_value());
  ASSERT_TRUE(platform_->WaitForReceived(kSendStream, 1, tarvo::testing::kTestWait));
  EXPECT_EQ(platform_->Calls(kSendStream).size(), 2u);
  EXPECT_EQ(platform_->Received<TelemetryMessage>(kSendStream).back().seq(), 1000u);
}

// A write that the transport has taken cannot be called back: when the link
// stalls with its buffers full, the write ends when keepalive finds the
// connection dead, and counts as a send past its deadline.
TEST_F(DispatchTest, AStalledStreamWriteEndsPastItsDeadline) {
  auto dispatch = Make<StreamDispatch>("/arm/pose");
  ASSERT_TRUE(dispatch->SendMessage(Context::Background(), JsonMessage(1).get(), 1, 2s).has_value());
  relay_->Stall();
  // Writes go into the transport's buffers until they are full; a large
  // message fills them at once.
  Status sent = Ok();
  const auto big = JsonMessage(std::string(1 << 20, 'b'));
  std::chrono::steady_clock::duration took{};
  for (std::uint64_t seq = 2; seq < 40 && sent.has_value(); ++seq) {
    const auto begun = std::chrono::steady_clock::now();
    sent = dispatch->SendMessage(Context::Background(), big.get(), seq, 300ms);
    took = std::chrono::steady_clock::now() - begun;
  }
  ASSERT_FALSE(sent.has_value());
  if (took >= 300ms) {
    EXPECT_TRUE(sent.error().is(ErrDeadlineExceeded)) << sent.error().what();
  } else {
    // A loaded machine may still be preparing the next message when
    // keepalive gives the connection up: that write finds it dead at once.
    EXPECT_NE(sent.error().what().find("keepalive"), std::string::npos) << sent.error().what();
  }
  EXPECT_TRUE(dispatch->BackoffRequired());
}

// A gateway that reads slowly holds the writes on flow control, here longer
// than their deadline. Cancelling the call at the deadline would discard
// every earlier message that the transport still held, each already
// reported sent; so every send succeeds once the gateway reads on, and every
// message reported sent arrives.
TEST_F(DispatchTest, AStreamWriteThatASlowGatewayHoldsPastItsDeadlineLosesNothingReportedSent) {
  ASSERT_TRUE(platform_->HoldReads(kSendStream, true).has_value());
  auto dispatch = Make<StreamDispatch>("/arm/pose");
  // 16 MiB in all: far more than flow control lets through unread.
  constexpr std::uint64_t kMessages = 1024;
  const auto payload = JsonMessage(std::string(16 << 10, 'p'));
  std::vector<std::uint64_t> sent;
  std::promise<void> finished;
  auto writer_done = finished.get_future();
  std::thread writer([&] {
    for (std::uint64_t seq = 0; seq < kMessages; ++seq) {
      // The first send also opens the stream, which a loaded machine may
      // take longer than the short deadline to do.
      const auto deadline = seq == 0 ? std::chrono::milliseconds(tarvo::testing::kTestWait) : 100ms;
      if (!dispatch->SendMessage(Context::Background(), payload.get(), seq, deadline).has_value()) {
        break;
      }
      sent.push_back(seq);
    }
    finished.set_value();
  });
  // The writes stop on flow control; the one waiting must outlast its
  // deadline many times over before the gateway reads on.
  const bool ended_while_held = writer_done.wait_for(3s) == std::future_status::ready;
  ASSERT_TRUE(platform_->HoldReads(kSendStream, false).has_value());
  writer.join();
  EXPECT_FALSE(ended_while_held) << "all " << sent.size() << " writes went through a gateway that did not read";
  EXPECT_EQ(sent.size(), kMessages);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(platform_->WaitForReceived(kSendStream, sent.size(), tarvo::testing::kTestWait));
  std::set<std::uint64_t> arrived;
  for (const auto& wire : platform_->Received<TelemetryMessage>(kSendStream)) {
    arrived.insert(wire.seq());
  }
  std::size_t missing = 0;
  for (const auto seq : sent) {
    missing += arrived.count(seq) == 0 ? 1 : 0;
  }
  EXPECT_EQ(missing, 0u) << "of " << sent.size() << " messages reported sent";
  EXPECT_EQ(platform_->Calls(kSendStream).size(), 1u);
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_sender
