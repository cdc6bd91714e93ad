/*
 * Drives the double over real gRPC connections on the loopback address, with generated client
 * stubs in the agent's place. A test opens calls as a client, steers the double's end through
 * Push, SetReply, FailNext or a keep-alive, and compares what reached each side field by field.
 * Client and double run on different threads, so a recording is read after a Wait* helper or after
 * a reply that proves the message had arrived. A stream the double would hold open is cancelled
 * before Finish, which would otherwise block. The later tests cover beat timing on a manual clock,
 * the choice between several open streams, refused arguments and shutdown.
 */
#include "testing/platform_double.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "pipeline/lantern.grpc.pb.h"
#include "protoshelf/edmund/v2/edmund.grpc.pb.h"
#include "protoshelf/kestrel/v1/kestrel.grpc.pb.h"
#include "protoshelf/placemat/v1/placemat.grpc.pb.h"
#include "protoshelf/schema_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.grpc.pb.h"
#include "quoits/quoits.grpc.pb.h"
#include "testing/support/temp_dir.h"
#include "tusker/tusker.v1.grpc.pb.h"

namespace tarvo::testing {
namespace {

using protoshelf::schema_test::SameMessage;
using ::testing::ElementsAre;


// These paths are the keys under which the double files its calls, messages, replies and pushes.
// The service part is needed to tell methods apart: RegisterReceiver exists in four of the
// services below, each with message types of its own. A misspelt path reads as a method without
// calls, so a wait on it would time out rather than report the name.
constexpr char kConfigRegisterReceiver[] = "/edmund.v2.ConfigReceiver/RegisterReceiver";
constexpr char kConfigSetAttributes[] = "/edmund.v2.ConfigReceiver/SetAttributes";
constexpr char kRegisterSender[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kRegisterReceiver[] = "/marmalade.v1.TelemetryGateway/RegisterReceiver";
constexpr char kSendTelemetry[] = "/marmalade.v1.TelemetryGateway/SendTelemetry";
constexpr char kSendTelemetryMessage[] = "/marmalade.v1.TelemetryGateway/SendTelemetryMessage";
constexpr char kRequestTelemetry[] = "/marmalade.v1.TelemetryGateway/RequestTelemetry";
constexpr char kPipelineData[] = "/pipeline.v1.stream/data";
constexpr char kPipelineDefinition[] = "/pipeline.v1.stream/definition";
constexpr char kPipelineHealthCheck[] = "/pipeline.v1.stream/healthCheck";
constexpr char kCommandRegisterReceiver[] = "/tusker.v1.CommandReceiver/RegisterReceiver";
constexpr char kConnectRobot[] = "/quoits.v1.RobotControl/ConnectRobot";
constexpr char kConnectRobotWithAckStream[] = "/quoits.v1.RobotControl/ConnectRobotWithAckStream";
constexpr char kControlRobot[] = "/quoits.v1.RobotControl/ControlRobot";
constexpr char kControlRobotCall[] = "/quoits.v1.RobotControl/ControlRobotCall";
constexpr char kControlRobotCallWithAckStream[] = "/quoits.v1.RobotControl/ControlRobotCallWithAckStream";
constexpr char kControlStatus[] = "/quoits.v1.RobotControl/Status";
constexpr char kServiceRegisterReceiver[] = "/placemat.v1.ServiceReceiver/RegisterReceiver";
constexpr char kCallServices[] = "/placemat.v1.ServiceCaller/CallServices";
constexpr char kListKnownReceivers[] = "/placemat.v1.ServiceCaller/ListKnownReceivers";
constexpr char kCameraConnect[] = "/kestrel.v1.camera/connect";
constexpr char kCameraAnswer[] = "/kestrel.v1.camera/answer";

// gtest builds a new fixture for each test, so recordings, queued pushes, set replies and pending
// failures never carry over from one test to the next. Counts such as "one call so far" rely on
// that.
class PlatformDoubleTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests use platform_ and channel_
  // without checking them.
  void SetUp() override {
    auto started = PlatformDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    platform_ = std::move(*started);
    // Creating the channel does not connect yet; the first call does. It has to be built after
    // Start, because the port is known only then. The credentials are plain text to match Start,
    // as opposed to StartTls.
    channel_ = grpc::CreateChannel(platform_->grpc_address(), grpc::InsecureChannelCredentials());
  }

  // A client context carrying a robot's metadata, as the agent's links send it.
  static std::unique_ptr<grpc::ClientContext> RobotContext(std::chrono::seconds deadline = std::chrono::seconds(30)) {
    // On the heap because a ClientContext can be neither copied nor moved, while the tests pass it
    // on. It serves a single call, so each call takes a new one, and it must stay alive until that
    // call has finished.
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->AddMetadata("authorization", "token-1");
    ctx->AddMetadata("r-cs", "rover-1");
    ctx->AddMetadata("r-p", "p-1");
    ctx->AddMetadata("r-s", "spot");
    ctx->AddMetadata("r-v", "1.2.3");
    // The deadline is what ends a blocking Read or Finish when the expected message never comes:
    // the test then fails after 30 s instead of hanging. It counts on the system clock, so
    // advancing a manual agent clock does not bring it nearer.
    ctx->set_deadline(std::chrono::system_clock::now() + deadline);
    return ctx;
  }

  // Metadata returns an optional, and an absent key compares unequal to the text, so a missing
  // entry shows up as an ordinary failure. The values must stay equal to those RobotContext sets.
  // The method path is printed because several calls are checked through this one helper.
  static void ExpectRobotMetadata(const GrpcCall& call) {
    EXPECT_EQ(call.Metadata("authorization"), "token-1") << call.method;
    EXPECT_EQ(call.Metadata("r-cs"), "rover-1") << call.method;
    EXPECT_EQ(call.Metadata("r-p"), "p-1") << call.method;
    EXPECT_EQ(call.Metadata("r-s"), "spot") << call.method;
    EXPECT_EQ(call.Metadata("r-v"), "1.2.3") << call.method;
  }

  // Declared before the channel, so it is destroyed after it: members go in reverse order, and the
  // client side lets go of its channel first.
  std::unique_ptr<PlatformDouble> platform_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(PlatformDoubleTest, ServesThePlatformMethods) {
  // ElementsAre compares the number and the order as well as the names, so adding, dropping or
  // moving a served method fails here until the list is adjusted. The last five paths are written
  // out because no other test in this file uses them.
  EXPECT_THAT(platform_->Methods(),
              ElementsAre(kConfigRegisterReceiver, kConfigSetAttributes, kRegisterSender, kRegisterReceiver,
                          kSendTelemetry, kSendTelemetryMessage, kRequestTelemetry, kPipelineData, kPipelineDefinition,
                          kPipelineHealthCheck, kCommandRegisterReceiver, kConnectRobot, kConnectRobotWithAckStream,
                          kControlRobot, kControlRobotCall, kControlRobotCallWithAckStream, kControlStatus,
                          kServiceRegisterReceiver, kCallServices, kListKnownReceivers, kCameraConnect, kCameraAnswer,
                          "/lacework.v1.Lacework/AgentGetOps", "/lacework.v1.Lacework/AgentUpload",
                          "/lacework.v1.Lacework/AgentDownload", "/lacework.v1.Lacework/SendInfo",
                          "/lacework.v1.Lacework/ServerReqOp"));
  // Port 0 is the request for a free port, not a result; a value above it shows that the server
  // was really bound and that the chosen port was read back.
  EXPECT_GT(platform_->grpc_port(), 0);
  EXPECT_EQ(platform_->grpc_address(), "127.0.0.1:" + std::to_string(platform_->grpc_port()));
}

TEST_F(PlatformDoubleTest, ConfigReceiver) {
  auto stub = edmund::v2::ConfigReceiver::NewStub(channel_);

  auto ctx = RobotContext();
  auto stream = stub->RegisterReceiver(ctx.get());
  edmund::v2::ConfigRequest registration;
  registration.mutable_parameters()->set_configgroup("agent-settings");
  ASSERT_TRUE(stream->Write(registration));
  // A Write that returns true has only handed the message to gRPC; the double may not have read it
  // yet. Without this wait the index [0] in the next check could reach into an empty vector.
  ASSERT_TRUE(platform_->WaitForReceived(kConfigRegisterReceiver, 1, kTestWait));
  EXPECT_TRUE(SameMessage(registration, platform_->Received<edmund::v2::ConfigRequest>(kConfigRegisterReceiver)[0]));

  edmund::v2::ConfigStreamResponse settings;
  settings.mutable_settings()->set_configgroup("agent-settings");
  settings.mutable_settings()->set_dateupdated(1700000000000);
  (*settings.mutable_settings()->mutable_items())["gnss"] = R"({"kind":"gnss"})";
  // The pushed type must be the one the method sends to its clients, here ConfigStreamResponse,
  // while Received above asks for ConfigRequest, the type that travels up the same stream.
  ASSERT_TRUE(platform_->Push(kConfigRegisterReceiver, settings));
  edmund::v2::ConfigStreamResponse got;
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_TRUE(SameMessage(settings, got));

  // Closing the sending side is what ends this bidirectional call with OK. Finish without it would
  // wait until the deadline, since the double does not end a stream by itself.
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_TRUE(stream->Finish().ok());
  // Calls counts streams opened, not messages: the one registration call carried a message each
  // way and still counts once.
  ASSERT_EQ(platform_->Calls(kConfigRegisterReceiver).size(), 1u);
  ExpectRobotMetadata(platform_->Calls(kConfigRegisterReceiver)[0]);
  // The client may have its final status before the double has taken the stream off its count, so
  // the test waits for zero instead of reading OpenStreams once.
  EXPECT_TRUE(platform_->WaitForOpenStreams(kConfigRegisterReceiver, 0, kTestWait));

  edmund::v2::SetAttributesResponse failed;
  failed.set_status(edmund::v2::ERROR_UNKNOWN);
  ASSERT_TRUE(platform_->SetReply(kConfigSetAttributes, failed));
  // A reply and a failure are now both set for the method. The failure is used up by the next
  // call, and the reply answers the call after it, so the order of the two blocks below matters.
  ASSERT_TRUE(platform_->FailNext(kConfigSetAttributes, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "expired")));
  edmund::v2::SetAttributesRequest attributes;
  auto* attribute = attributes.add_attributes();
  attribute->set_key("host.os");
  attribute->set_value("linux");
  edmund::v2::SetAttributesResponse response;
  {
    auto call = RobotContext();
    // The application's answer and the call's outcome are separate: here the gRPC status itself
    // fails with the code and text given to FailNext. In the next block the gRPC status is OK and
    // the error sits inside the reply message.
    const grpc::Status status = stub->SetAttributes(call.get(), attributes, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(status.error_message(), "expired");
  }
  {
    auto call = RobotContext();
    ASSERT_TRUE(stub->SetAttributes(call.get(), attributes, &response).ok());
    EXPECT_EQ(response.status(), edmund::v2::ERROR_UNKNOWN);
  }
  const auto received = platform_->Received<edmund::v2::SetAttributesRequest>(kConfigSetAttributes);
  // Two, because a call that FailNext ends is recorded with its request before it fails. Index 1
  // is therefore the call that succeeded, and Calls(...)[0] below is the refused one, whose
  // metadata must have been kept too.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(SameMessage(attributes, received[1]));
  ExpectRobotMetadata(platform_->Calls(kConfigSetAttributes)[0]);
}

TEST_F(PlatformDoubleTest, TelemetryGateway) {
  auto stub = marmalade::v1::TelemetryGateway::NewStub(channel_);

  // The sender's registration stream gets the pushed subscriptions.
  auto sender_ctx = RobotContext();
  // A server-streaming call sends its one request as it is opened, so nothing has to be written
  // before the stream counts as open at the double.
  auto sender = stub->RegisterSender(sender_ctx.get(), marmalade::v1::RegistrationMessage());
  ASSERT_TRUE(platform_->WaitForOpenStreams(kRegisterSender, 1, kTestWait));
  marmalade::v1::ConfigMessage subscribe;
  auto* action = subscribe.add_requestedactions();
  action->set_operation("subscribe");
  action->add_sources("/spot/pose?txp=STREAM");
  ASSERT_TRUE(platform_->Push(kRegisterSender, subscribe));
  marmalade::v1::ConfigMessage config;
  ASSERT_TRUE(sender->Read(&config));
  EXPECT_TRUE(SameMessage(subscribe, config));

  // A send stream: every message is recorded, the reply comes at its end.
  marmalade::v1::TelemetryStreamAck stream_ack;
  auto send_ctx = RobotContext();
  // The acknowledgement is passed when the stream is opened but filled in by Finish, so stream_ack
  // has to outlive the writer and means nothing before then.
  auto send = stub->SendTelemetry(send_ctx.get(), &stream_ack);
  marmalade::v1::TelemetryMessage first;
  first.set_source("/spot/pose?txp=STREAM");
  first.set_payload("{}");
  (*first.mutable_meta())["encoding"] = "JSON";
  // A copy that differs from the first in its sequence number alone. With two equal messages, the
  // checks on sent[0] and sent[1] could not tell whether the order was kept.
  marmalade::v1::TelemetryMessage second = first;
  second.set_seq(1);
  ASSERT_TRUE(send->Write(first));
  ASSERT_TRUE(send->Write(second));
  ASSERT_TRUE(send->WritesDone());
  // Finish returns after the double has read the stream to its end and replied. Both messages are
  // recorded by then, which is why no WaitForReceived comes before the recording is read.
  EXPECT_TRUE(send->Finish().ok());
  const auto sent = platform_->Received<marmalade::v1::TelemetryMessage>(kSendTelemetry);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(SameMessage(first, sent[0]));
  EXPECT_TRUE(SameMessage(second, sent[1]));

  // Unary sends answer the configured reply.
  marmalade::v1::TelemetryMessageAck reject;
  reject.set_status(marmalade::v1::REJECT);
  reject.set_noretry(true);
  ASSERT_TRUE(platform_->SetReply(kSendTelemetryMessage, reject));
  marmalade::v1::TelemetryMessageAck ack;
  {
    auto ctx = RobotContext();
    // A rejected message is still a successful call: the gRPC status is OK, and REJECT with its
    // no-retry flag arrives in the acknowledgement. A client that looked at the status alone would
    // take the message as accepted.
    ASSERT_TRUE(stub->SendTelemetryMessage(ctx.get(), first, &ack).ok());
    EXPECT_TRUE(SameMessage(reject, ack));
  }

  // A receiver: its registration stream carries pushed telemetry; a request can be made to fail.
  auto receiver_ctx = RobotContext();
  auto receiver = stub->RegisterReceiver(receiver_ctx.get(), marmalade::v1::RegistrationMessage());
  ASSERT_TRUE(platform_->WaitForOpenStreams(kRegisterReceiver, 1, kTestWait));
  marmalade::v1::TelemetryMessage subscribed;
  subscribed.set_source("/tarvo/agent/telemetry/subscribed");
  subscribed.set_payload(R"({"subscriberId":"0123"})");
  ASSERT_TRUE(platform_->Push(kRegisterReceiver, subscribed));
  marmalade::v1::TelemetryMessage delivered;
  ASSERT_TRUE(receiver->Read(&delivered));
  EXPECT_TRUE(SameMessage(subscribed, delivered));
  ASSERT_TRUE(platform_->FailNext(
      kRequestTelemetry, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "empty subscriber ID provided")));
  marmalade::v1::TelemetryRequestAck request_ack;
  {
    auto ctx = RobotContext();
    const grpc::Status status = stub->RequestTelemetry(ctx.get(), marmalade::v1::TelemetryRequest(), &request_ack);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "empty subscriber ID provided");
  }

  // Only an on-site gateway serves query requests.
  {
    auto ctx = RobotContext();
    const grpc::Status status =
        stub->RequestTelemetryQuery(ctx.get(), marmalade::v1::TelemetryQueryRequest(), &request_ack);
    // This method is not among those Methods lists, so FailNext could not arrange the answer; it
    // is what the double gives unasked. The text is compared because a client may match on it.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method RequestTelemetryQuery not implemented");
  }

  for (const char* method : {kRegisterSender, kSendTelemetry, kSendTelemetryMessage, kRegisterReceiver}) {
    // ASSERT rather than EXPECT, since the next line indexes the first call and must not run on an
    // empty list.
    ASSERT_FALSE(platform_->Calls(method).empty()) << method;
    ExpectRobotMetadata(platform_->Calls(method)[0]);
  }

  // Cancelling a stream closes it at the double.
  sender_ctx->TryCancel();
  // After TryCancel, Finish returns CANCELLED without the remaining messages having been read.
  // Called on its own it would wait for the double to end the stream, which does not happen here
  // before the deadline.
  EXPECT_EQ(sender->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(platform_->WaitForOpenStreams(kRegisterSender, 0, kTestWait));
  receiver_ctx->TryCancel();
  // The status is ignored: the cancellation's result was checked on the sender's stream, and this
  // pair merely closes the receiver's before its context goes out of scope.
  receiver->Finish();
}

TEST_F(PlatformDoubleTest, StoragePipeline) {
  auto stub = pipeline::v1::stream::NewStub(channel_);

  pipeline::v1::DataMessage record;
  record.set_dataid("robot/status");
  record.set_payload(R"({"ok":true})");
  record.set_streamid("always-on");
  pipeline::v1::Outcome outcome;
  {
    auto ctx = RobotContext();
    ASSERT_TRUE(stub->data(ctx.get(), record, &outcome).ok());
    // No reply was set, so this is the method's built-in answer. Other unary methods answer an
    // empty message until SetReply is called, as the StatusMessage in the RobotControl test shows.
    EXPECT_EQ(outcome.outcome(), "0");
    EXPECT_EQ(outcome.message(), "success");
  }
  ASSERT_TRUE(platform_->FailNext(kPipelineData, grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "too large")));
  {
    auto ctx = RobotContext();
    EXPECT_EQ(stub->data(ctx.get(), record, &outcome).error_code(), grpc::StatusCode::OUT_OF_RANGE);
  }
  const auto records = platform_->Received<pipeline::v1::DataMessage>(kPipelineData);
  // The refused record counts as well: one accepted and one ended with OUT_OF_RANGE make two. The
  // metadata check below takes index 1, the refused call.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(SameMessage(record, records[0]));
  ExpectRobotMetadata(platform_->Calls(kPipelineData)[1]);

  auto ctx = RobotContext();
  pipeline::v1::Callsign callsign;
  callsign.set_callsign("rover-1");
  auto definitions = stub->definition(ctx.get(), callsign);
  pipeline::v1::StreamDefList list;
  list.add_streamdeflist()->set_id("s1");
  // No wait for the stream is needed here. If the call has not reached the double yet, the message
  // stays queued until it does, and Read blocks until it is delivered.
  ASSERT_TRUE(platform_->Push(kPipelineDefinition, list));
  pipeline::v1::StreamDefList got;
  ASSERT_TRUE(definitions->Read(&got));
  EXPECT_TRUE(SameMessage(list, got));
  // A list delivered on the stream proves that the double had already taken the call, so the
  // request can be looked up without a wait. With at(0) an empty recording throws, and gtest
  // reports that as a failure.
  EXPECT_TRUE(SameMessage(callsign, platform_->Received<pipeline::v1::Callsign>(kPipelineDefinition).at(0)));
  ctx->TryCancel();
  definitions->Finish();

  // This Status is a protobuf message of the pipeline package, unrelated to grpc::Status and to
  // the tarvo Status that SetReply returns.
  pipeline::v1::Status healthy;
  healthy.set_outcome("ok");
  ASSERT_TRUE(platform_->SetReply(kPipelineHealthCheck, healthy));
  pipeline::v1::Status health;
  auto health_ctx = RobotContext();
  ASSERT_TRUE(stub->healthCheck(health_ctx.get(), pipeline::v1::Empty(), &health).ok());
  EXPECT_EQ(health.outcome(), "ok");
}

TEST_F(PlatformDoubleTest, CommandReceiver) {
  auto stub = tusker::v1::CommandReceiver::NewStub(channel_);
  auto ctx = RobotContext();
  auto stream = stub->RegisterReceiver(ctx.get());
  // The client has written nothing so far. Opening a bidirectional stream sends its metadata at
  // once, and that is enough for the double to record the call and count the stream as open.
  ASSERT_TRUE(platform_->WaitForOpenStreams(kCommandRegisterReceiver, 1, kTestWait));
  ExpectRobotMetadata(platform_->Calls(kCommandRegisterReceiver).at(0));

  tusker::v1::RequestChannelMessage command;
  auto* request = command.mutable_commandrequest();
  request->set_txid("tx-1");
  request->mutable_uri()->mutable_path()->set_component("tarvo");
  request->mutable_uri()->mutable_path()->set_topic("reboot");
  (*request->mutable_parameters())["delay"] = "5s";
  ASSERT_TRUE(platform_->Push(kCommandRegisterReceiver, command));
  tusker::v1::RequestChannelMessage got;
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_TRUE(SameMessage(command, got));

  tusker::v1::ResponseChannelMessage result;
  result.mutable_commandresponse()->set_txid("tx-1");
  result.mutable_commandresponse()->mutable_result()->set_status(tusker::v1::COMPLETE_SUCCESS);
  tusker::v1::ResponseChannelMessage heartbeat;
  // Calling the mutable accessor marks the heartbeat as present although it stays empty, and
  // has_heartbeat below relies on that. A message without this line would arrive with no content
  // at all.
  heartbeat.mutable_heartbeat();
  ASSERT_TRUE(stream->Write(heartbeat));
  ASSERT_TRUE(stream->Write(result));
  // Waits for two messages because both are indexed afterwards. They were written on one stream,
  // which keeps their order, so the heartbeat is at 0 and the result at 1.
  ASSERT_TRUE(platform_->WaitForReceived(kCommandRegisterReceiver, 2, kTestWait));
  const auto responses = platform_->Received<tusker::v1::ResponseChannelMessage>(kCommandRegisterReceiver);
  EXPECT_TRUE(responses[0].has_heartbeat());
  EXPECT_TRUE(SameMessage(result, responses[1]));
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(PlatformDoubleTest, RobotControl) {
  auto stub = quoits::v1::RobotControl::NewStub(channel_);

  // The robot's stream: control down, acknowledgements up.
  auto robot_ctx = RobotContext();
  // This stream stays open until the end of the test, beside the other calls. Pushes are sorted by
  // method, so those for ConnectRobot or ControlRobotCallWithAckStream further down do not land on
  // it.
  auto robot = stub->ConnectRobotWithAckStream(robot_ctx.get());
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnectRobotWithAckStream, 1, kTestWait));
  quoits::v1::ControlMessage drive;
  drive.set_destination("/spot/drive");
  drive.set_payload("{\"v\":1}");
  drive.set_txid("tx-7");
  ASSERT_TRUE(platform_->Push(kConnectRobotWithAckStream, drive));
  quoits::v1::ControlMessage control;
  ASSERT_TRUE(robot->Read(&control));
  EXPECT_TRUE(SameMessage(drive, control));
  quoits::v1::ControlAck robot_ack;
  robot_ack.set_success(true);
  robot_ack.set_stage("agent");
  robot_ack.set_txid("tx-7");
  ASSERT_TRUE(robot->Write(robot_ack));
  ASSERT_TRUE(platform_->WaitForReceived(kConnectRobotWithAckStream, 1, kTestWait));
  EXPECT_TRUE(SameMessage(robot_ack, platform_->Received<quoits::v1::ControlAck>(kConnectRobotWithAckStream)[0]));
  ExpectRobotMetadata(platform_->Calls(kConnectRobotWithAckStream)[0]);

  // A caller's acknowledgement stream.
  auto call_ctx = RobotContext();
  auto acks = stub->ControlRobotCallWithAckStream(call_ctx.get(), drive);
  ASSERT_TRUE(platform_->WaitForOpenStreams(kControlRobotCallWithAckStream, 1, kTestWait));
  quoits::v1::ControlAck server;
  server.set_stage("server");
  quoits::v1::ControlAck final_ack;
  final_ack.set_stage("final");
  final_ack.set_success(true);
  // Both acknowledgements are queued before the first Read. The two reads then check that queued
  // messages arrive one by one in the order of the pushes: "server", then "final".
  ASSERT_TRUE(platform_->Push(kControlRobotCallWithAckStream, server));
  ASSERT_TRUE(platform_->Push(kControlRobotCallWithAckStream, final_ack));
  quoits::v1::ControlAck got;
  ASSERT_TRUE(acks->Read(&got));
  EXPECT_EQ(got.stage(), "server");
  ASSERT_TRUE(acks->Read(&got));
  EXPECT_EQ(got.stage(), "final");
  EXPECT_TRUE(SameMessage(drive, platform_->Received<quoits::v1::ControlMessage>(kControlRobotCallWithAckStream)[0]));
  call_ctx->TryCancel();
  acks->Finish();

  // A client stream of control with its closing answer.
  quoits::v1::ControlEnd not_connected;
  not_connected.set_code(404);
  not_connected.set_reason("robot not connected");
  // The 404 belongs to the closing message, not to the call: Finish below is still OK, and the
  // code reaches the client in the ControlEnd.
  ASSERT_TRUE(platform_->SetReply(kControlRobot, not_connected));
  quoits::v1::ControlEnd end;
  auto stream_ctx = RobotContext();
  auto writer = stub->ControlRobot(stream_ctx.get(), &end);
  ASSERT_TRUE(writer->Write(drive));
  ASSERT_TRUE(writer->WritesDone());
  ASSERT_TRUE(writer->Finish().ok());
  EXPECT_TRUE(SameMessage(not_connected, end));
  EXPECT_EQ(platform_->Received<quoits::v1::ControlMessage>(kControlRobot).size(), 1u);

  // The unary calls and the plain connect stream.
  {
    auto ctx = RobotContext();
    // No reply is set for this method, so the answer is the empty message, which replaces what an
    // earlier Read left in got. The test checks that the call is served and, further down, that it
    // was counted once.
    ASSERT_TRUE(stub->ControlRobotCall(ctx.get(), drive, &got).ok());
    quoits::v1::StatusMessage status;
    auto status_ctx = RobotContext();
    ASSERT_TRUE(stub->Status(status_ctx.get(), quoits::v1::StatusRequest(), &status).ok());
    // Zero although a robot's stream is open at this moment: the double keeps no register of
    // connected robots, and its reply is the empty message until a test sets one.
    EXPECT_EQ(status.connectedrobots_size(), 0);
  }
  auto connect_ctx = RobotContext();
  auto connect = stub->ConnectRobot(connect_ctx.get(), quoits::v1::ConnectRequest());
  ASSERT_TRUE(platform_->Push(kConnectRobot, drive));
  ASSERT_TRUE(connect->Read(&control));
  EXPECT_TRUE(SameMessage(drive, control));
  connect_ctx->TryCancel();
  connect->Finish();
  EXPECT_EQ(platform_->Calls(kControlRobotCall).size(), 1u);
  EXPECT_EQ(platform_->Calls(kControlStatus).size(), 1u);

  // Ends the stream held since the start of the test; without the cancellation Finish would block
  // until the context's deadline.
  robot_ctx->TryCancel();
  robot->Finish();
}

TEST_F(PlatformDoubleTest, ServiceReceiverAndCaller) {
  // The receiver's stream: calls down, answers up.
  auto receiver_stub = placemat::v1::ServiceReceiver::NewStub(channel_);
  auto receiver_ctx = RobotContext();
  auto receiver = receiver_stub->RegisterReceiver(receiver_ctx.get());
  ASSERT_TRUE(platform_->WaitForOpenStreams(kServiceRegisterReceiver, 1, kTestWait));
  placemat::v1::RequestChannelMessage call;
  auto* request = call.mutable_requests()->add_requests();
  request->mutable_uid()->set_hash("tx-1");
  request->mutable_header()->mutable_source()->mutable_path()->set_component("arm");
  request->set_payload("{}");
  ASSERT_TRUE(platform_->Push(kServiceRegisterReceiver, call));
  placemat::v1::RequestChannelMessage got_call;
  ASSERT_TRUE(receiver->Read(&got_call));
  EXPECT_TRUE(SameMessage(call, got_call));
  placemat::v1::ResponseChannelMessage answer;
  auto* response = answer.mutable_responses()->add_responses();
  response->mutable_uid()->set_hash("tx-1");
  response->mutable_result()->set_status(placemat::v1::COMPLETE_SUCCESS);
  // The hash "tx-1" ties this answer to the request above. The double does not match the two, so
  // the test builds both ends of the exchange itself.
  ASSERT_TRUE(receiver->Write(answer));
  ASSERT_TRUE(platform_->WaitForReceived(kServiceRegisterReceiver, 1, kTestWait));
  EXPECT_TRUE(
      SameMessage(answer, platform_->Received<placemat::v1::ResponseChannelMessage>(kServiceRegisterReceiver)[0]));
  ExpectRobotMetadata(platform_->Calls(kServiceRegisterReceiver)[0]);
  ASSERT_TRUE(receiver->WritesDone());
  EXPECT_TRUE(receiver->Finish().ok());

  // The caller's stream: calls up, answers down; and the receiver list.
  auto caller_stub = placemat::v1::ServiceCaller::NewStub(channel_);
  auto caller_ctx = RobotContext();
  auto caller = caller_stub->CallServices(caller_ctx.get());
  // The same two messages now travel the other way: on the caller's stream the client writes the
  // call and the double pushes the answer. Pushing a RequestChannelMessage here would be refused
  // as the wrong type.
  ASSERT_TRUE(caller->Write(call));
  ASSERT_TRUE(platform_->WaitForReceived(kCallServices, 1, kTestWait));
  EXPECT_TRUE(SameMessage(call, platform_->Received<placemat::v1::RequestChannelMessage>(kCallServices)[0]));
  ASSERT_TRUE(platform_->Push(kCallServices, answer));
  placemat::v1::ResponseChannelMessage got_answer;
  ASSERT_TRUE(caller->Read(&got_answer));
  EXPECT_TRUE(SameMessage(answer, got_answer));
  caller_ctx->TryCancel();
  caller->Finish();

  placemat::v1::ReceiverRecords records;
  auto* record = records.add_records();
  record->set_project("p-1");
  record->set_callsign("rover-2");
  record->set_subsystem("spot");
  ASSERT_TRUE(platform_->SetReply(kListKnownReceivers, records));
  placemat::v1::ReceiverRecords listed;
  auto list_ctx = RobotContext();
  ASSERT_TRUE(caller_stub->ListKnownReceivers(list_ctx.get(), google::protobuf::Empty(), &listed).ok());
  EXPECT_TRUE(SameMessage(records, listed));
}

// A stream kept alive gets a beat at once and then one every period of the
// agent clock; beats that fall due while no stream is open, or while another
// message waits, do not pile up behind it.
TEST_F(PlatformDoubleTest, KeepAliveBeatsEachPeriodOfTheAgentClockWithoutPilingUp) {
  // Must exist before KeepAlive starts its ticker, so that the ticker counts on this clock. Time
  // then moves through Advance alone, and a slow machine cannot add a beat.
  ScopedManualClock clock;
  placemat::v1::RequestChannelMessage heartbeat;
  heartbeat.mutable_heartbeat();
  ASSERT_TRUE(platform_->KeepAlive(kServiceRegisterReceiver, heartbeat, std::chrono::seconds(2)));
  // Three periods pass before a stream opens: the one beat waits for it.
  for (int period = 0; period < 3; ++period) {
    // The ticker sets its next due time on a thread of its own. Advancing before that is done
    // could let a period go by without a tick, so each step first waits until something is due
    // exactly 2 s ahead.
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + std::chrono::seconds(2)));
    clock.Advance(std::chrono::seconds(2));
  }
  auto stub = placemat::v1::ServiceReceiver::NewStub(channel_);
  auto ctx = RobotContext();
  auto stream = stub->RegisterReceiver(ctx.get());
  placemat::v1::RequestChannelMessage got;
  // Beats fell due at 0, 2, 4 and 6 s with no stream open. The first was queued at once, and the
  // later three found it still waiting and added nothing, so a single beat is delivered here.
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_TRUE(got.has_heartbeat()) << got.ShortDebugString();
  placemat::v1::RequestChannelMessage call;
  call.mutable_requests()->add_requests()->mutable_uid()->set_hash("tx-1");
  ASSERT_TRUE(platform_->Push(kServiceRegisterReceiver, call));
  // This read tells one beat from several: had the periods piled up, a second heartbeat would
  // stand in the queue ahead of the call.
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_TRUE(SameMessage(call, got)) << "a second beat came before the call: " << got.ShortDebugString();
  // The next period brings the next beat.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + std::chrono::seconds(2)));
  // Brings the clock from 6 to 8 s. The queue is empty now, so this tick adds a beat again; a tick
  // skipped earlier has not stopped the ticker.
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_TRUE(got.has_heartbeat()) << got.ShortDebugString();
  ctx->TryCancel();
  stream->Finish();
}

// The client end of one stream the agent holds to the platform, for reading
// what the double sends down it.
struct HeldStream {
  std::function<std::unique_ptr<google::protobuf::Message>()> read;  // nothing once the stream has ended
  // Cancels the call and then collects its status, so that it does not block on a stream the
  // double keeps open. Meant to be called once, when no more reads follow.
  std::function<void()> end;
};

// In is the type the double sends on the stream and has to be named by the caller; Stream is
// deduced from the argument. Both lambdas hand out plain protobuf messages and void, so streams of
// different types fit into one vector.
template <class In, class Stream>
HeldStream Hold(std::unique_ptr<grpc::ClientContext> ctx, std::unique_ptr<Stream> stream) {
  // std::function requires a callable that can be copied, which a lambda owning a unique_ptr is
  // not. Shared ownership solves that and lets read and end refer to the same stream.
  std::shared_ptr<grpc::ClientContext> shared_ctx = std::move(ctx);
  std::shared_ptr<Stream> shared_stream = std::move(stream);
  return {.read = [shared_stream]() -> std::unique_ptr<google::protobuf::Message> {
            auto message = std::make_unique<In>();
            if (!shared_stream->Read(message.get())) {
              return nullptr;
            }
            return message;
          },
          .end =
              [shared_ctx, shared_stream] {
                shared_ctx->TryCancel();
                (void)shared_stream->Finish();
              }};
}

// Every stream the agent holds open to the platform gets the platform's own
// keep-alive: a heartbeat down the configuration, service (both directions)
// and command streams, a control message of transaction "hb" down the control
// streams and a "noop" down the telemetry sender's, at once and then every
// 2 s of the agent clock. Without one, the agent's watchdog on that stream
// gives it up after 10 s.
TEST_F(PlatformDoubleTest, KeepAgentStreamsAliveBeatsDownEveryStreamTheAgentHolds) {
  ScopedManualClock clock;
  // Called before any stream is open, so the first beats are queued and wait. That makes beat 0 in
  // the loop below independent of how long it takes to open the streams.
  ASSERT_TRUE(platform_->KeepAgentStreamsAlive());

  edmund::v2::ConfigStreamResponse config_beat;
  config_beat.mutable_heartbeat();
  placemat::v1::RequestChannelMessage service_call_beat;
  service_call_beat.mutable_heartbeat();
  placemat::v1::ResponseChannelMessage service_answer_beat;
  service_answer_beat.mutable_heartbeat();
  tusker::v1::RequestChannelMessage command_beat;
  command_beat.mutable_heartbeat();
  quoits::v1::ControlMessage control_beat;
  // Control messages are recognised as beats by their transaction id, whereas the messages above
  // carry a heartbeat part. One expected message serves both control streams.
  control_beat.set_txid("hb");
  marmalade::v1::ConfigMessage noop;
  noop.add_requestedactions()->set_operation("noop");

  auto config = edmund::v2::ConfigReceiver::NewStub(channel_);
  auto service = placemat::v1::ServiceReceiver::NewStub(channel_);
  auto caller = placemat::v1::ServiceCaller::NewStub(channel_);
  auto command = tusker::v1::CommandReceiver::NewStub(channel_);
  auto control = quoits::v1::RobotControl::NewStub(channel_);
  auto telemetry = marmalade::v1::TelemetryGateway::NewStub(channel_);
  // The beat is held by reference, so the expected messages above must outlive the vector; they
  // do, being declared earlier in the same function.
  struct Case {
    const char* method;
    const google::protobuf::Message& beat;
    HeldStream stream;
  };
  std::vector<Case> cases;
  {
    auto ctx = RobotContext();
    // The stream is opened with the context's raw pointer before the context is moved into Hold.
    // Moving a unique_ptr leaves the object where it is, so the pointer gRPC holds stays valid.
    // The blocks below follow the same order.
    auto stream = config->RegisterReceiver(ctx.get());
    cases.push_back({kConfigRegisterReceiver, config_beat,
                     Hold<edmund::v2::ConfigStreamResponse>(std::move(ctx), std::move(stream))});
  }
  {
    auto ctx = RobotContext();
    auto stream = service->RegisterReceiver(ctx.get());
    cases.push_back({kServiceRegisterReceiver, service_call_beat,
                     Hold<placemat::v1::RequestChannelMessage>(std::move(ctx), std::move(stream))});
  }
  {
    auto ctx = RobotContext();
    auto stream = caller->CallServices(ctx.get());
    // On this method the agent is the caller and reads answers, so the beat is a
    // ResponseChannelMessage; on the service receiver's stream it is a RequestChannelMessage.
    cases.push_back({kCallServices, service_answer_beat,
                     Hold<placemat::v1::ResponseChannelMessage>(std::move(ctx), std::move(stream))});
  }
  {
    auto ctx = RobotContext();
    auto stream = command->RegisterReceiver(ctx.get());
    cases.push_back({kCommandRegisterReceiver, command_beat,
                     Hold<tusker::v1::RequestChannelMessage>(std::move(ctx), std::move(stream))});
  }
  {
    auto ctx = RobotContext();
    auto stream = control->ConnectRobot(ctx.get(), quoits::v1::ConnectRequest());
    cases.push_back({kConnectRobot, control_beat, Hold<quoits::v1::ControlMessage>(std::move(ctx), std::move(stream))});
  }
  {
    auto ctx = RobotContext();
    auto stream = control->ConnectRobotWithAckStream(ctx.get());
    cases.push_back({kConnectRobotWithAckStream, control_beat,
                     Hold<quoits::v1::ControlMessage>(std::move(ctx), std::move(stream))});
  }
  {
    auto ctx = RobotContext();
    auto stream = telemetry->RegisterSender(ctx.get(), marmalade::v1::RegistrationMessage());
    cases.push_back({kRegisterSender, noop, Hold<marmalade::v1::ConfigMessage>(std::move(ctx), std::move(stream))});
  }

  // The first beat waited for the stream; each period brings the next.
  for (int beat = 0; beat < 3; ++beat) {
    // Beat 0 was queued without any time passing, so the clock stays put for it. Beats 1 and 2
    // each take one period, which makes 4 s of agent time for the three rounds.
    if (beat > 0) {
      ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + std::chrono::seconds(2)));
      clock.Advance(std::chrono::seconds(2));
    }
    // Each stream is read in each round before the clock moves on. A beat left waiting would keep
    // the next tick from queuing another, and that stream would then be one beat short.
    for (auto& c : cases) {
      auto got = c.stream.read();
      // read returns null once a stream has ended, so this has to stop the test before the next
      // line dereferences the message.
      ASSERT_NE(got, nullptr) << c.method << ": the stream ended before beat " << beat;
      EXPECT_TRUE(SameMessage(c.beat, *got)) << c.method << ", beat " << beat;
    }
  }
  for (auto& c : cases) {
    c.stream.end();
  }
}

TEST_F(PlatformDoubleTest, CameraSignalling) {
  auto stub = kestrel::v1::camera::NewStub(channel_);
  auto ctx = RobotContext();
  kestrel::v1::CameraConnectRequest request;
  request.set_videoid("/p-1/rover-2/videotest");
  auto stream = stub->connect(ctx.get(), request);
  ASSERT_TRUE(platform_->WaitForOpenStreams(kCameraConnect, 1, kTestWait));
  EXPECT_TRUE(SameMessage(request, platform_->Received<kestrel::v1::CameraConnectRequest>(kCameraConnect)[0]));
  kestrel::v1::Message offer;
  offer.set_videoid("/p-1/rover-2/videotest");
  offer.set_messagetype("offer");
  offer.set_payload(R"({"sdp":"e30="})");
  ASSERT_TRUE(platform_->Push(kCameraConnect, offer));
  kestrel::v1::Message got;
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_TRUE(SameMessage(offer, got));

  kestrel::v1::AnswerRequest answer;
  answer.set_videoid("/p-1/rover-2/videotest");
  answer.set_sdp("e30=");
  kestrel::v1::Outcome outcome;
  auto answer_ctx = RobotContext();
  // The outcome is left unchecked, since no reply was set and it is the empty message. What
  // matters is that the double recorded the answer the client sent.
  ASSERT_TRUE(stub->answer(answer_ctx.get(), answer, &outcome).ok());
  EXPECT_TRUE(SameMessage(answer, platform_->Received<kestrel::v1::AnswerRequest>(kCameraAnswer)[0]));
  ctx->TryCancel();
  stream->Finish();
}

TEST_F(PlatformDoubleTest, PushesWaitForAStreamAndGoToTheNewest) {
  auto stub = marmalade::v1::TelemetryGateway::NewStub(channel_);
  marmalade::v1::ConfigMessage one;
  one.add_requestedactions()->set_operation("subscribe");
  marmalade::v1::ConfigMessage two;
  two.add_requestedactions()->set_operation("unsubscribe");
  marmalade::v1::ConfigMessage three;
  three.add_requestedactions()->set_operation("noop");

  // Queued before any stream is open: delivered, in order, to the first one.
  ASSERT_TRUE(platform_->Push(kRegisterSender, one));
  ASSERT_TRUE(platform_->Push(kRegisterSender, two));
  // A shorter deadline than usual: a push that went to the wrong stream would leave a Read here
  // blocked, and the test then fails after 10 s.
  auto old_ctx = RobotContext(std::chrono::seconds(10));
  auto old_stream = stub->RegisterSender(old_ctx.get(), marmalade::v1::RegistrationMessage());
  marmalade::v1::ConfigMessage got;
  ASSERT_TRUE(old_stream->Read(&got));
  EXPECT_TRUE(SameMessage(one, got));
  ASSERT_TRUE(old_stream->Read(&got));
  EXPECT_TRUE(SameMessage(two, got));

  // A newer stream takes the next push; once it closes, the older one does.
  auto new_ctx = RobotContext(std::chrono::seconds(10));
  auto new_stream = stub->RegisterSender(new_ctx.get(), marmalade::v1::RegistrationMessage());
  // Opening a stream at the client does not mean that the double has it yet. Until both are
  // counted, the older stream would still be the newest one known, and the push could go there.
  ASSERT_TRUE(platform_->WaitForOpenStreams(kRegisterSender, 2, kTestWait));
  ASSERT_TRUE(platform_->Push(kRegisterSender, three));
  ASSERT_TRUE(new_stream->Read(&got));
  EXPECT_TRUE(SameMessage(three, got));
  new_ctx->TryCancel();
  new_stream->Finish();
  // Waits until the double has noticed the cancellation, so that the older stream is the only one
  // left when the next message is pushed.
  ASSERT_TRUE(platform_->WaitForOpenStreams(kRegisterSender, 1, kTestWait));
  ASSERT_TRUE(platform_->Push(kRegisterSender, one));
  ASSERT_TRUE(old_stream->Read(&got));
  EXPECT_TRUE(SameMessage(one, got));
  old_ctx->TryCancel();
  old_stream->Finish();
}

TEST_F(PlatformDoubleTest, RefusesMisuse) {
  marmalade::v1::ConfigMessage config;
  // The calls run while the array is filled, each on the same double, and the loop then looks at
  // the results alone. Each case has one thing wrong: config is the right type for
  // kRegisterSender, for example, so the last entry can fail only because of its zero period.
  struct Case {
    const char* what;
    Status result;
  } cases[] = {
      {"push to an unknown method", platform_->Push("/nothing.v1.Service/Method", config)},
      {"push to a unary method", platform_->Push(kSendTelemetryMessage, marmalade::v1::TelemetryMessageAck())},
      {"push to a client stream", platform_->Push(kSendTelemetry, marmalade::v1::TelemetryStreamAck())},
      {"push of the wrong type", platform_->Push(kRegisterSender, marmalade::v1::TelemetryMessage())},
      {"reply of a streaming method", platform_->SetReply(kRegisterSender, config)},
      {"reply of the wrong type", platform_->SetReply(kSendTelemetryMessage, config)},
      {"failure with an OK status", platform_->FailNext(kSendTelemetryMessage, grpc::Status::OK)},
      {"failure of an unknown method", platform_->FailNext("/x/y", grpc::Status::CANCELLED)},
      {"keep-alive of a unary method",
       platform_->KeepAlive(kSendTelemetryMessage, marmalade::v1::TelemetryMessageAck(), std::chrono::seconds(1))},
      {"keep-alive of the wrong type", platform_->KeepAlive(kRegisterSender, marmalade::v1::TelemetryMessage(),
                                                            std::chrono::seconds(1))},
      {"keep-alive without a period", platform_->KeepAlive(kRegisterSender, config, std::chrono::seconds(0))},
  };
  for (const auto& c : cases) {
    // A table entry's text names the case in the output, and EXPECT lets the remaining cases run
    // after one has failed.
    EXPECT_FALSE(c.result.has_value()) << c.what;
  }
  EXPECT_TRUE(platform_->Calls("/nothing.v1.Service/Method").empty());
  // With a timeout of zero the wait becomes a single look at the state. An unknown method gives a
  // plain false here, not an error, and the refused push above has left no call behind.
  EXPECT_FALSE(platform_->WaitForCalls("/nothing.v1.Service/Method", 1, std::chrono::milliseconds(0)));
}

TEST_F(PlatformDoubleTest, StopEndsOpenStreams) {
  auto config_stub = edmund::v2::ConfigReceiver::NewStub(channel_);
  auto telemetry_stub = marmalade::v1::TelemetryGateway::NewStub(channel_);

  auto bidi_ctx = RobotContext();
  auto bidi = config_stub->RegisterReceiver(bidi_ctx.get());
  auto server_ctx = RobotContext();
  auto server_stream = telemetry_stub->RegisterSender(server_ctx.get(), marmalade::v1::RegistrationMessage());
  marmalade::v1::TelemetryStreamAck ack;
  auto client_ctx = RobotContext();
  auto client_stream = telemetry_stub->SendTelemetry(client_ctx.get(), &ack);
  // An empty message is enough, as its content is not examined. Neither this stream nor the
  // bidirectional one is closed from the client's side, so the status each gets must come from the
  // double.
  ASSERT_TRUE(client_stream->Write(marmalade::v1::TelemetryMessage()));
  // All three kinds of stream must have reached the double before it stops. A call still on its
  // way would fail as well, but for lack of a server, and would show nothing about ending open
  // streams.
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConfigRegisterReceiver, 1, kTestWait));
  ASSERT_TRUE(platform_->WaitForOpenStreams(kRegisterSender, 1, kTestWait));
  ASSERT_TRUE(platform_->WaitForOpenStreams(kSendTelemetry, 1, kTestWait));

  // The clients are left blocked in their reads while the double stops.
  std::thread stopper([&] { platform_->Stop(); });

  edmund::v2::ConfigStreamResponse response;
  // EXPECT, not ASSERT, from here to the join: a fatal failure would leave the function while the
  // thread is still joinable, and destroying such a std::thread terminates the whole program.
  EXPECT_FALSE(bidi->Read(&response));
  grpc::Status status = bidi->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  // UNAVAILABLE is also what gRPC reports for a broken connection. The text shows that the double
  // ended the stream itself.
  EXPECT_EQ(status.error_message(), "platform double stopped");
  marmalade::v1::ConfigMessage config;
  EXPECT_FALSE(server_stream->Read(&config));
  EXPECT_EQ(server_stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(client_stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  // Stop has returned after this, so the open count below can be read directly, without a Wait
  // helper.
  stopper.join();

  // Recordings stay; nothing answers any more.
  EXPECT_EQ(platform_->OpenStreams(kConfigRegisterReceiver), 0u);
  EXPECT_EQ(platform_->Calls(kSendTelemetry).size(), 1u);
  // A call to a server that is gone fails at once with UNAVAILABLE, because it does not ask to
  // wait for the connection. One that hung would end with DEADLINE_EXCEEDED after 5 s and fail the
  // check.
  auto late = RobotContext(std::chrono::seconds(5));
  marmalade::v1::TelemetryMessageAck message_ack;
  EXPECT_EQ(telemetry_stub->SendTelemetryMessage(late.get(), marmalade::v1::TelemetryMessage(), &message_ack)
                .error_code(),
            grpc::StatusCode::UNAVAILABLE);
  platform_->Stop();  // again: nothing happens
}

}  // namespace
}  // namespace tarvo::testing
