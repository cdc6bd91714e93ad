// The scripted gRPC double on its own: the order of its scripts, what it
// records of a call, TLS with a required client certificate, and live calls
// fed by the test or answered per message.
#include "testing/grpc-double/grpc_double.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "anymal_api_proto/control.grpc.pb.h"
#include "anymal_api_proto/subscription.grpc.pb.h"
#include "spacex/api/device/device.grpc.pb.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"

namespace tarvo::testing {
namespace {

namespace api = SpaceX::API::Device;
// Scripts and records are keyed by this exact path, which the generated stub also sends; a
// different spelling would leave the calls below unscripted.
constexpr char kHandle[] = "/SpaceX.API.Device.Device/Handle";

// The id marks which script gave an answer, so the tests tell the scripts apart by number alone.
api::Response WithId(std::uint64_t id) {
  api::Response response;
  response.set_id(id);
  return response;
}

// One call: its status, and the answer's id.
std::pair<grpc::Status, std::uint64_t> Call(api::Device::Stub& stub, std::string metadata = "") {
  // gRPC allows a ClientContext for one call only, so it is made anew here.
  grpc::ClientContext ctx;
  // An empty string sends no x-caller key at all, and the server's Metadata("x-caller") then gives
  // "".
  if (!metadata.empty()) {
    ctx.AddMetadata("x-caller", metadata);
  }
  api::Request request;
  // Touching the field is enough to make it present on the wire, which has_get_status() checks on
  // the recorded request.
  request.mutable_get_status();
  api::Response response;
  const grpc::Status status = stub.Handle(&ctx, request, &response);
  // The id stays 0 when no response message arrived, so the expected ids are all non-zero.
  return {status, response.id()};
}

// Six calls in a row, each taking the next source: nothing scripted (UNIMPLEMENTED), queued id 1,
// queued error 14, fixed id 3, handler id 11, and fixed id 3 again once the handler is gone. The
// records are then checked by index, so a call added in between shifts the indices below.
TEST(GrpcDouble, QueuedAnswersComeFirstThenTheHandlerThenTheFixedAnswer) {
  auto server = GrpcDouble::Start({});
  ASSERT_TRUE(server) << server.error().what();
  auto stub = api::Device::NewStub(grpc::CreateChannel((*server)->address(), grpc::InsecureChannelCredentials()));

  EXPECT_EQ(Call(*stub).first.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  (*server)->Answer(kHandle, WithId(3));
  (*server)->Enqueue(kHandle, GrpcDouble::Reply::Of(WithId(1)));
  (*server)->Enqueue(kHandle, GrpcDouble::Reply::Error(14, "down"));
  // The fixed answer 3 was scripted before the queue was filled, yet the queue wins until its two
  // entries are used up.
  EXPECT_EQ(Call(*stub).second, 1u);
  EXPECT_EQ(Call(*stub).first.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Call(*stub).second, 3u);
  (*server)->Handle(kHandle, [](const GrpcDouble::Call& call) { return GrpcDouble::Reply::Of(WithId(call.requests.size() + 10)); });
  // A unary call holds one request when the handler sees it, hence 1 + 10 = 11.
  EXPECT_EQ(Call(*stub, "me").second, 11u);
  (*server)->Handle(kHandle, nullptr);
  // A null handler takes the handler away, and the fixed answer, left in place all along, serves
  // again.
  EXPECT_EQ(Call(*stub).second, 3u);

  const auto calls = (*server)->Calls(kHandle);
  // The unscripted call and the failed one are recorded like the others.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].answered_code, static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
  EXPECT_EQ(calls[2].answered_code, 14);
  EXPECT_EQ(calls[4].Metadata("x-caller"), "me");
  EXPECT_EQ(calls[4].peer_cert_pem, "");
  api::Request request;
  ASSERT_TRUE(calls[4].Request(request));
  EXPECT_TRUE(request.has_get_status());
  // The client sends its dial target as the authority, since the channel sets no other.
  EXPECT_EQ(calls[4].authority, (*server)->address());
}

TEST(GrpcDouble, AGateAnswersBeforeTheScripts) {
  GrpcDouble::Options options;
  // The gate depends on metadata alone, so one server shows both outcomes: a call without the key
  // is refused, one with "allowed" goes on.
  options.gate = [](const GrpcDouble::Call& call) -> std::optional<GrpcDouble::Reply> {
    if (call.Metadata("x-caller") != "allowed") {
      return GrpcDouble::Reply::Error(16, "who are you");
    }
    // No reply means the gate lets the call through to the scripts, here the fixed answer 5.
    return std::nullopt;
  };
  auto server = GrpcDouble::Start(std::move(options));
  ASSERT_TRUE(server) << server.error().what();
  (*server)->Answer(kHandle, WithId(5));
  auto stub = api::Device::NewStub(grpc::CreateChannel((*server)->address(), grpc::InsecureChannelCredentials()));
  EXPECT_EQ(Call(*stub).first.error_message(), "who are you");
  EXPECT_EQ(Call(*stub, "allowed").second, 5u);
  // A call the gate answers is recorded too: one refused, one allowed.
  EXPECT_EQ((*server)->Calls().size(), 2u);
}

// Two separate roots are used, one per direction: the client trusts root for the server's
// certificate, the server trusts client_root for the client's. Swapping them would make the
// handshake fail.
TEST(GrpcDouble, TlsWithARequiredClientCertificateRecordsThePeersCertificate) {
  const TestCert root = MakeTestRoot();
  const TestCert server_cert = MakeServerCert(root, {"dish.test"});
  const TestCert client_root = MakeTestRoot();
  const TestCert client_cert = internal::MakeSignedCert(
      "agent.test", 3, {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "clientAuth"}}, &client_root);
  GrpcDouble::Options options;
  options.tls = GrpcDouble::Tls{
      .cert_pem = server_cert.cert_pem, .key_pem = server_cert.key_pem, .client_root_pem = client_root.cert_pem};
  auto server = GrpcDouble::Start(std::move(options));
  ASSERT_TRUE(server) << server.error().what();
  (*server)->Answer(kHandle, WithId(9));

  // Dials with the given client certificate, or with none for nullptr; the server's root is
  // trusted in both cases, so only the client's side can differ.
  auto dial = [&](const TestCert* client) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = root.cert_pem;
    if (client != nullptr) {
      tls.pem_private_key = client->key_pem;
      tls.pem_cert_chain = client->cert_pem;
    }
    grpc::ChannelArguments args;
    // The channel dials an IP address while the certificate names dish.test; without the override
    // the host name check would refuse the server.
    args.SetSslTargetNameOverride("dish.test");
    return api::Device::NewStub(grpc::CreateCustomChannel((*server)->address(), grpc::SslCredentials(tls), args));
  };
  EXPECT_FALSE(Call(*dial(nullptr)).first.ok());
  EXPECT_EQ(Call(*dial(&client_cert)).second, 9u);
  const auto calls = (*server)->Calls(kHandle);
  ASSERT_EQ(calls.size(), 1u) << "a refused handshake is no call";
  // The recorded PEM must equal the client's own text exactly, not just describe the same
  // certificate.
  EXPECT_EQ(calls[0].peer_cert_pem, client_cert.cert_pem);
}

namespace ap = anymal_api_proto;

TEST(GrpcDouble, ALiveServerStreamSendsWhatTheTestPushesUntilItEnds) {
  constexpr char kMethod[] = "/anymal_api_proto.SubscriptionService/SubscribeConnection";
  auto server = GrpcDouble::Start({});
  ASSERT_TRUE(server) << server.error().what();
  (*server)->Live(kMethod);
  auto stub = ap::SubscriptionService::NewStub(
      grpc::CreateChannel((*server)->address(), grpc::InsecureChannelCredentials()));

  grpc::ClientContext ctx;
  ap::SubscribeConnectionRequest request;
  request.set_anymal_name("dog");
  auto reader = stub->SubscribeConnection(&ctx, request);
  // The client's call returns before the server need have read the request, so the record is
  // waited for. Pushing earlier could find no open call and send to none.
  ASSERT_TRUE(Eventually([&] { return (*server)->Calls(kMethod).size() == 1; }));
  EXPECT_EQ((*server)->OpenStreams(kMethod), 1u);
  ap::SubscribeConnectionRequest seen;
  ASSERT_TRUE((*server)->Calls(kMethod)[0].Request(seen));
  EXPECT_EQ(seen.anymal_name(), "dog");

  // Two different values, each read before the next is pushed, show that every push arrives as its
  // own message and in order.
  for (const int connected : {2, 1}) {
    ap::ConnectionEvent event;
    event.set_connected(static_cast<ap::ConnectionState>(connected));
    EXPECT_EQ((*server)->Push(kMethod, event), 1u);
    ap::ConnectionEvent got;
    ASSERT_TRUE(reader->Read(&got));
    EXPECT_EQ(got.connected(), connected);
  }
  EXPECT_EQ((*server)->End(kMethod, 14, "relay cut"), 1u);
  ap::ConnectionEvent none;
  // The failed read marks the end of the stream; Finish() then gives the status passed to End().
  EXPECT_FALSE(reader->Read(&none));
  const grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "relay cut");
  // The client can have its status before the server has closed its side of the books, so this is
  // waited for as well.
  EXPECT_TRUE(Eventually([&] { return (*server)->OpenStreams() == 0; }));
  EXPECT_EQ((*server)->Calls(kMethod)[0].answered_code, 14);
}

TEST(GrpcDouble, ALiveBidirectionalStreamIsAnsweredPerMessageAndClosesWithItsClient) {
  constexpr char kMethod[] = "/anymal_api_proto.ControlAuthorityService/ControlAuthority";
  auto server = GrpcDouble::Start({});
  ASSERT_TRUE(server) << server.error().what();
  // A model: each message is answered with the count of messages so far in
  // its text, and the third one ends the call.
  (*server)->Live(kMethod, [](const GrpcDouble::Call& call) {
    // The count comes from the call's own record, so it starts again with each call: 1 gives "1",
    // 2 gives "2", 3 ends the call with code 9 and no message.
    if (call.requests.size() == 3) {
      return GrpcDouble::Reply::Error(9, "enough");
    }
    ap::ControlAuthorityServerMsg answer;
    answer.set_message(std::to_string(call.requests.size()));
    return GrpcDouble::Reply::Of(answer);
  });
  auto stub = ap::ControlAuthorityService::NewStub(
      grpc::CreateChannel((*server)->address(), grpc::InsecureChannelCredentials()));

  {
    // The context is declared before the stream because it must outlive it.
    grpc::ClientContext ctx;
    auto stream = stub->ControlAuthority(&ctx);
    ap::ControlAuthorityClientMsg message;
    message.mutable_heartbeat()->set_lease_id("L1");
    ap::ControlAuthorityServerMsg answer;
    ASSERT_TRUE(stream->Write(message));
    ASSERT_TRUE(stream->Read(&answer));
    EXPECT_EQ(answer.message(), "1");
    // What the test pushes goes between the model's answers.
    ap::ControlAuthorityServerMsg pushed;
    pushed.set_message("pushed");
    EXPECT_EQ((*server)->Push(kMethod, pushed), 1u);
    ASSERT_TRUE(stream->Read(&answer));
    EXPECT_EQ(answer.message(), "pushed");
    ASSERT_TRUE(stream->Write(message));
    ASSERT_TRUE(stream->Read(&answer));
    EXPECT_EQ(answer.message(), "2");
    ASSERT_TRUE(stream->Write(message));
    // The third message is answered by a status alone, so there is nothing to read.
    EXPECT_FALSE(stream->Read(&answer));
    EXPECT_EQ(stream->Finish().error_message(), "enough");
  }
  // Three messages on one stream make one record with three requests, not three calls.
  ASSERT_EQ((*server)->Calls(kMethod).size(), 1u);
  ap::ControlAuthorityClientMsg recorded;
  // Index 2 is the third request, the one that ended the call; it is recorded as well.
  ASSERT_TRUE((*server)->Calls(kMethod)[0].Request(recorded, 2));
  EXPECT_EQ(recorded.heartbeat().lease_id(), "L1");

  // A client that goes while the call is open leaves nothing open.
  {
    grpc::ClientContext ctx;
    auto stream = stub->ControlAuthority(&ctx);
    ap::ControlAuthorityClientMsg message;
    message.mutable_lease_control()->set_client_name("x");
    ASSERT_TRUE(stream->Write(message));
    // The record from the first block remains, so the second call brings the count to 2.
    ASSERT_TRUE(Eventually([&] { return (*server)->Calls(kMethod).size() == 2; }));
    EXPECT_EQ((*server)->OpenStreams(kMethod), 1u);
    // Cancelling replaces the orderly close: neither End() nor a handler error ends this call,
    // only the client's going.
    ctx.TryCancel();
  }
  EXPECT_TRUE(Eventually([&] { return (*server)->OpenStreams() == 0; }));
}

}  // namespace
}  // namespace tarvo::testing
