// Receivers and senders on the tests' loopback gateway, which hands each
// receiver call to a receiver of the factory and each sender registration to
// a sender, through the two registries, with C++ clients.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "marmalade/receiver/receiver.h"
#include "marmalade/sender/sender.h"
#include "protoshelf/telemetry/v1/telemetry.grpc.pb.h"
#include "testing/marmalade/loopback_gateway.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::marmalade::registry {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
namespace pb = ::marmalade::v1;

// A message under an acknowledged source with a 2 s limit.
message::Telemetry Message(const std::string& uid) {
  message::Telemetry msg;
  msg.Uri.emplace();
  msg.Uri->Path = {.Component = "c", .Topic = "t"};
  msg.Uri->Query = types::v1::QueryMap{{"rx.p", {"unary"}}, {"rx.timeout", {"2s"}}};
  msg.Payload = std::make_shared<const std::string>("{}");
  msg.Uid = uid;
  return msg;
}

class GatewayClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Started());
    auto channel = grpc::CreateChannel(gateway_.Address(), grpc::InsecureChannelCredentials());
    stub_ = pb::TelemetryGateway::NewStub(channel);
    streamStub_ = pb::TelemetryReceiver::NewStub(channel);
  }

  std::unique_ptr<grpc::ClientContext> call(std::vector<std::pair<std::string, std::string>> md) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    for (const auto& [k, v] : md) {
      ctx->AddMetadata(k, v);
    }
    return ctx;
  }
  // The error the next receiver's Run ends with.
  std::string endedWith() {
    std::optional<std::string> got;
    Eventually([&] { return (got = gateway_.ended.try_receive()).has_value(); }, kTestWait);
    return got.value_or("<none>");
  }

  ScopedManualClock clock_;
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  Context ctx_ = logging::Insert(Context::Background(), logging::Root().with_output(out_));
  tarvo::testing::marmalade::LoopbackGateway gateway_{ctx_};
  std::unique_ptr<pb::TelemetryGateway::Stub> stub_;
  std::unique_ptr<pb::TelemetryReceiver::Stub> streamStub_;
};

TEST_F(GatewayClientsTest, AReceiverLearnsItsIDAndIsCutOffOnceItStopsReading) {
  auto ctx = call({{"r-p", "p1"}});
  pb::RegistrationMessage reg;
  auto reader = stub_->RegisterReceiver(ctx.get(), reg);
  pb::TelemetryMessage first;
  ASSERT_TRUE(reader->Read(&first));
  EXPECT_EQ(first.source(), "/tarvo/agent/telemetry/subscribed");
  ASSERT_TRUE(Eventually([&] { return gateway_.receivers.Count() == 1; }, kTestWait));
  const auto ids = gateway_.receivers.GetReceiverSubscriptionIDs();
  EXPECT_EQ(first.payload(), "{\"subscriberId\":\"" + ids.substr(1, ids.size() - 2) + "\"}");
  auto rx = std::dynamic_pointer_cast<receiver::Receiver>(gateway_.receivers.Get("p1", ids.substr(1, 32)));
  ASSERT_NE(rx, nullptr);

  // The client reads no more: 1 KiB messages until the stream's windows are
  // full and a write waits, then 5 s on the clock cut it off.
  message::Telemetry msg;
  msg.Uri.emplace();
  msg.Uri->Path = {.Component = "comp", .Topic = "topic"};
  msg.Payload = std::make_shared<const std::string>(1024, 'x');
  bool cut = false;
  for (int i = 0; i < 2000 && !cut; ++i) {
    for (int j = 0; j < 64; ++j) {
      rx->Send(ctx_, msg);
    }
    clock_.Advance(1s);
    cut = rx->Stopped();
  }
  ASSERT_TRUE(cut);
  EXPECT_EQ(endedWith(), "timed out forwarding msg through receiver channel, require receiver to re-connect");
  ASSERT_TRUE(Eventually([&] { return gateway_.receivers.Count() == 0; }, kTestWait));
  ctx->TryCancel();
}

TEST_F(GatewayClientsTest, ACallWithoutItsProjectGetsNoReceiver) {
  auto ctx = call({});
  auto reader = stub_->RegisterReceiver(ctx.get(), pb::RegistrationMessage{});
  pb::TelemetryMessage msg;
  EXPECT_FALSE(reader->Read(&msg));
  const auto status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(gateway_.receivers.Count(), 0u);
}

TEST_F(GatewayClientsTest, StopEndsTheRegistrationOfASenderThatStoppedReadingAndTheCallsignRegistersAgain) {
  auto ctx = call({{"r-p", "p1"}, {"r-cs", "r1"}, {"r-v", "0.0.12"}});
  auto reader = stub_->RegisterSender(ctx.get(), pb::RegistrationMessage{});
  ASSERT_TRUE(Eventually([&] { return gateway_.senders.Count() == 1; }, kTestWait));
  auto tx = std::dynamic_pointer_cast<sender::Sender>(gateway_.senders.Get("p1", "r1"));
  ASSERT_NE(tx, nullptr);
  // The agent reads nothing: big subscriptions fill the stream's windows.
  for (int i = 0; i < 64; ++i) {
    tx->Subscribe(ctx_, {"/" + std::string(64 * 1024, static_cast<char>('a' + i % 26)) + std::to_string(i)});
  }
  // A second registration for the callsign is refused and stops the first.
  auto second = call({{"r-p", "p1"}, {"r-cs", "r1"}});
  auto refused = stub_->RegisterSender(second.get(), pb::RegistrationMessage{});
  pb::ConfigMessage msg;
  EXPECT_FALSE(refused->Read(&msg));
  EXPECT_EQ(refused->Finish().error_code(), grpc::StatusCode::ALREADY_EXISTS);
  ASSERT_TRUE(Eventually([&] { return gateway_.senders.Count() == 0; }, kTestWait));

  auto third = call({{"r-p", "p1"}, {"r-cs", "r1"}});
  auto again = stub_->RegisterSender(third.get(), pb::RegistrationMessage{});
  ASSERT_TRUE(Eventually([&] { return gateway_.senders.Count() == 1; }, kTestWait));
  EXPECT_NE(gateway_.senders.Get("p1", "r1"), tx);
  // Its agent does not take subscriptions first: a keep-alive comes at once.
  ASSERT_TRUE(again->Read(&msg));
  EXPECT_EQ(msg.requestedactions(0).operation(), "noop");
  // The registration ends with its sender.
  gateway_.senders.Remove(ctx_, "p1", "r1");
  EXPECT_FALSE(again->Read(&msg));
  // Stop ends the call itself.
  EXPECT_EQ(again->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(gateway_.senders.Count(), 0u);
}

TEST_F(GatewayClientsTest, ThreadsAndDescriptorsComeBackAfterClientsLeave) {
  // One receiver and one sender that connect and leave.
  const auto round = [&] {
    auto rxCall = call({{"r-p", "p1"}});
    auto reader = stub_->RegisterReceiver(rxCall.get(), pb::RegistrationMessage{});
    pb::TelemetryMessage first;
    ASSERT_TRUE(reader->Read(&first));
    auto txCall = call({{"r-p", "p1"}, {"r-cs", "r1"}, {"r-v", "dev"}});
    auto registration = stub_->RegisterSender(txCall.get(), pb::RegistrationMessage{});
    ASSERT_TRUE(Eventually([&] { return gateway_.senders.Count() == 1; }, kTestWait));
    gateway_.senders.Remove(ctx_, "p1", "r1");
    pb::ConfigMessage msg;
    while (registration->Read(&msg)) {
    }
    // The receiver learns that its client went at its next heartbeat.
    rxCall->TryCancel();
    for (int i = 0; i < 100 && gateway_.receivers.Count() > 0; ++i) {
      clock_.Advance(4s);
      Eventually([&] { return gateway_.receivers.Count() == 0; }, 100ms);
    }
    ASSERT_EQ(gateway_.receivers.Count(), 0u);
    (void)gateway_.ended.try_receive();
  };
  round();
  const auto baseline = tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 50; ++i) {
    round();
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

TEST_F(GatewayClientsTest, ABidirectionalClientsAcknowledgementsEndEachDelivery) {
  auto rxCall = call({{"r-p", "p1"}});
  auto stream = streamStub_->RegisterStreamReceiver(rxCall.get());
  pb::TelemetryStreamMessage first;
  ASSERT_TRUE(stream->Read(&first));
  ASSERT_TRUE(first.has_message());
  EXPECT_EQ(first.message().source(), "/tarvo/agent/telemetry/subscribed");
  ASSERT_TRUE(Eventually([&] { return gateway_.receivers.Count() == 1; }, kTestWait));
  const auto ids = gateway_.receivers.GetReceiverSubscriptionIDs();
  auto rx = std::dynamic_pointer_cast<receiver::Receiver>(gateway_.receivers.Get("p1", ids.substr(1, 32)));
  ASSERT_NE(rx, nullptr);
  // The client answers each message as its uid asks, twice for "twice".
  std::jthread client([&] {
    pb::TelemetryStreamMessage in;
    while (stream->Read(&in)) {
      if (!in.has_message() || !in.isackable()) {
        continue;
      }
      const auto& uid = in.message().uid();
      pb::ReceiverStreamMessage ack;
      ack.mutable_ack()->set_uid(uid);
      ack.mutable_ack()->set_status(uid == "ok" || uid == "twice" ? pb::OK : pb::REJECT);
      ack.mutable_ack()->set_noretry(uid == "noretry");
      if (uid != "silent") {
        stream->Write(ack);
      }
      if (uid == "twice") {
        stream->Write(ack);
      }
    }
  });
  struct Case {
    const char* uid;
    std::string want;  // empty: delivered
  };
  const auto send = [&](const char* uid) {
    auto msg = Message(uid);
    return rx->SendAndWait(ctx_, msg);
  };
  for (const Case& c : {Case{"ok", ""}, Case{"reject", "subscriber rejected the message"}, Case{"noretry", ""},
                        Case{"twice", ""}}) {
    const auto sent = send(c.uid);
    EXPECT_EQ(sent ? std::string() : sent.error().what(), c.want) << c.uid;
    EXPECT_FALSE(rx->Stopped()) << c.uid;
  }
  // A client that never answers: the acknowledgement's limit stops it.
  std::atomic<bool> answered{false};
  std::optional<Status> silent;
  std::jthread waiter([&] {
    silent = send("silent");
    answered = true;
  });
  // The clock moves on until the wait, armed once the write is through,
  // has run out.
  for (int i = 0; i < 100 && !answered; ++i) {
    clock_.Advance(1s);
    Eventually([&] { return answered.load(); }, 50ms);
  }
  waiter.join();
  ASSERT_TRUE(silent);
  ASSERT_FALSE(*silent);
  EXPECT_EQ(silent->error().what(), "wait for ack timed out");
  ASSERT_TRUE(Eventually([&] { return rx->Stopped(); }, kTestWait));
  EXPECT_EQ(endedWith(), "wait for ack timed out");
  rxCall->TryCancel();
}

}  // namespace
}  // namespace tarvo::marmalade::registry
