// Receivers and senders on a loopback gRPC server of the test's, which hands
// each receiver call to a receiver of the factory and each sender
// registration to a sender, through the two registries.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/ctxmeta/grpc.h"
#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/channel.h"
#include "corelib/core/manual_clock.h"
#include "marmalade/receiver/grpc_streams.h"
#include "marmalade/registry/receiver_factory.h"
#include "marmalade/registry/registry.h"
#include "marmalade/sender/grpc_config_stream.h"
#include "protoshelf/telemetry/v1/telemetry.grpc.pb.h"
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

class Gateway final : public pb::TelemetryGateway::Service {
 public:
  explicit Gateway(const Context& ctx) : ctx_(ctx), senders(ctx), receivers(ctx, -1) {}

  grpc::Status RegisterReceiver(grpc::ServerContext* call, const pb::RegistrationMessage*,
                                grpc::ServerWriter<pb::TelemetryMessage>* writer) override {
    const Context ctx = ctxmeta::NewIncomingContext(ctx_, *call);
    auto made = factory.New(ctx, std::make_shared<receiver::GrpcTelemetryChannel>(call, writer));
    if (!made) {
      return {grpc::StatusCode::UNAUTHENTICATED, made.error().what()};
    }
    auto rx = *made;
    if (auto added = receivers.Add(ctx, rx); !added) {
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, added.error().what()};
    }
    auto [count, err] = rx->Run(ctx);
    receivers.Remove(ctx, rx->ProjectID(), rx->SubscriberID());
    ended.send(err ? std::string() : err.error().what());
    return err ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAVAILABLE, err.error().what());
  }

  grpc::Status RegisterSender(grpc::ServerContext* call, const pb::RegistrationMessage*,
                              grpc::ServerWriter<pb::ConfigMessage>* writer) override {
    const Context ctx = ctxmeta::NewIncomingContext(ctx_, *call);
    auto made = senderFactory.New(
        ctx,
        [&](const Context& c, const std::string& project, const std::string& callsign, bool subsFirst, bool events,
            const std::string& traceID) -> std::shared_ptr<RegisteredSender> {
          return sender::New<pb::ConfigMessage>(
              c, {.projectID = project, .callsign = callsign, .sendSubsFirst = subsFirst, .events = events, .traceID = traceID},
              std::make_shared<sender::GrpcConfigStream<pb::ConfigMessage>>(call, writer));
        },
        {});
    if (!made) {
      return {grpc::StatusCode::UNAUTHENTICATED, made.error().what()};
    }
    auto tx = std::dynamic_pointer_cast<sender::Sender>(*made);
    if (auto added = senders.Add(ctx, tx); !added) {
      return {grpc::StatusCode::ALREADY_EXISTS, added.error().what()};
    }
    const auto err = tx->Run(ctx, {});
    senders.Remove(ctx, tx->ProjectID(), tx->Callsign(), tx.get());
    return err ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAVAILABLE, err.error().what());
  }

  // The bidirectional receiver, which only this test's server offers.
  class StreamReceivers final : public pb::TelemetryReceiver::Service {
   public:
    explicit StreamReceivers(Gateway& gw) : gw_(gw) {}
    grpc::Status RegisterStreamReceiver(
        grpc::ServerContext* call,
        grpc::ServerReaderWriter<pb::TelemetryStreamMessage, pb::ReceiverStreamMessage>* stream) override {
      const Context ctx = ctxmeta::NewIncomingContext(gw_.ctx_, *call);
      auto made = gw_.factory.NewStream(ctx, std::make_shared<receiver::GrpcTelemetryStreamChannel>(call, stream));
      if (!made) {
        return {grpc::StatusCode::UNAUTHENTICATED, made.error().what()};
      }
      auto rx = *made;
      (void)gw_.receivers.Add(ctx, rx);
      auto [count, err] = rx->Run(ctx);
      gw_.receivers.Remove(ctx, rx->ProjectID(), rx->SubscriberID());
      gw_.ended.send(err ? std::string() : err.error().what());
      return grpc::Status::OK;
    }

   private:
    Gateway& gw_;
  };

  Context ctx_;
  StreamReceivers streams{*this};
  SenderRegistry senders;
  ReceiverRegistry receivers;
  MemoryReceiverFactory factory;
  SimpleSenderFactory senderFactory;
  // The error each receiver's Run ended with ("" for none).
  core::Channel<std::string> ended;
};

class GatewayClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&gateway_);
    builder.RegisterService(&gateway_.streams);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    stub_ = pb::TelemetryGateway::NewStub(channel);
    streamStub_ = pb::TelemetryReceiver::NewStub(channel);
  }
  void TearDown() override {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + 5s);
    }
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
  Gateway gateway_{ctx_};
  std::unique_ptr<grpc::Server> server_;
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
