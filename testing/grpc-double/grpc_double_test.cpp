// The scripted gRPC double on its own: the order of its scripts, what it
// records of a call, and TLS with a required client certificate.
#include "testing/grpc-double/grpc_double.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "spacex/api/device/device.grpc.pb.h"
#include "testing/support/test_cert.h"

namespace tarvo::testing {
namespace {

namespace api = SpaceX::API::Device;
constexpr char kHandle[] = "/SpaceX.API.Device.Device/Handle";

api::Response WithId(std::uint64_t id) {
  api::Response response;
  response.set_id(id);
  return response;
}

// One call: its status, and the answer's id.
std::pair<grpc::Status, std::uint64_t> Call(api::Device::Stub& stub, std::string metadata = "") {
  grpc::ClientContext ctx;
  if (!metadata.empty()) {
    ctx.AddMetadata("x-caller", metadata);
  }
  api::Request request;
  request.mutable_get_status();
  api::Response response;
  const grpc::Status status = stub.Handle(&ctx, request, &response);
  return {status, response.id()};
}

TEST(GrpcDouble, QueuedAnswersComeFirstThenTheHandlerThenTheFixedAnswer) {
  auto server = GrpcDouble::Start({});
  ASSERT_TRUE(server) << server.error().what();
  auto stub = api::Device::NewStub(grpc::CreateChannel((*server)->address(), grpc::InsecureChannelCredentials()));

  EXPECT_EQ(Call(*stub).first.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  (*server)->Answer(kHandle, WithId(3));
  (*server)->Enqueue(kHandle, GrpcDouble::Reply::Of(WithId(1)));
  (*server)->Enqueue(kHandle, GrpcDouble::Reply::Error(14, "down"));
  EXPECT_EQ(Call(*stub).second, 1u);
  EXPECT_EQ(Call(*stub).first.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Call(*stub).second, 3u);
  (*server)->Handle(kHandle, [](const GrpcDouble::Call& call) { return GrpcDouble::Reply::Of(WithId(call.requests.size() + 10)); });
  EXPECT_EQ(Call(*stub, "me").second, 11u);
  (*server)->Handle(kHandle, nullptr);
  EXPECT_EQ(Call(*stub).second, 3u);

  const auto calls = (*server)->Calls(kHandle);
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].answered_code, static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
  EXPECT_EQ(calls[2].answered_code, 14);
  EXPECT_EQ(calls[4].Metadata("x-caller"), "me");
  EXPECT_EQ(calls[4].peer_cert_pem, "");
  api::Request request;
  ASSERT_TRUE(calls[4].Request(request));
  EXPECT_TRUE(request.has_get_status());
  EXPECT_EQ(calls[4].authority, (*server)->address());
}

TEST(GrpcDouble, AGateAnswersBeforeTheScripts) {
  GrpcDouble::Options options;
  options.gate = [](const GrpcDouble::Call& call) -> std::optional<GrpcDouble::Reply> {
    if (call.Metadata("x-caller") != "allowed") {
      return GrpcDouble::Reply::Error(16, "who are you");
    }
    return std::nullopt;
  };
  auto server = GrpcDouble::Start(std::move(options));
  ASSERT_TRUE(server) << server.error().what();
  (*server)->Answer(kHandle, WithId(5));
  auto stub = api::Device::NewStub(grpc::CreateChannel((*server)->address(), grpc::InsecureChannelCredentials()));
  EXPECT_EQ(Call(*stub).first.error_message(), "who are you");
  EXPECT_EQ(Call(*stub, "allowed").second, 5u);
  EXPECT_EQ((*server)->Calls().size(), 2u);
}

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

  auto dial = [&](const TestCert* client) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = root.cert_pem;
    if (client != nullptr) {
      tls.pem_private_key = client->key_pem;
      tls.pem_cert_chain = client->cert_pem;
    }
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("dish.test");
    return api::Device::NewStub(grpc::CreateCustomChannel((*server)->address(), grpc::SslCredentials(tls), args));
  };
  EXPECT_FALSE(Call(*dial(nullptr)).first.ok());
  EXPECT_EQ(Call(*dial(&client_cert)).second, 9u);
  const auto calls = (*server)->Calls(kHandle);
  ASSERT_EQ(calls.size(), 1u) << "a refused handshake is no call";
  EXPECT_EQ(calls[0].peer_cert_pem, client_cert.cert_pem);
}

}  // namespace
}  // namespace tarvo::testing
