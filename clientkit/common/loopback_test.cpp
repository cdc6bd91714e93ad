// Real calls over loopback: what the platform receives from a client built on
// the base, over TLS and over plain text. The server is a generic service
// that records each call's metadata and echoes the request.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clientkit/common/client.h"
#include "clientkit/common/test_tokens.h"
#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/ctxmeta/grpc.h"
#include "corelib/auth/grpc_creds.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "testing/support/test_cert.h"

namespace tarvo::clientkit::common {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using tarvo::testing::MakeTestCert;
using tarvo::testing::TestCert;

// What the server saw of one call, read through ctxmeta as a gateway would.
struct SeenCall {
  std::string method;
  ctxmeta::Metadata md;
  Result<ctxmeta::CallerInfo> caller = Fail("not read");
  Result<std::string> token = Fail("not read");
};

class RecordingService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* call) override {
    const Context ctx = ctxmeta::NewIncomingContext(Context::Background(), *call);
    SeenCall seen{call->method(), *ctxmeta::FromIncomingContext(ctx), ctxmeta::GetCallerInfoFromIncoming(ctx),
                  ctxmeta::GetAuthTokenFromIncoming(ctx)};
    {
      core::MutexLock lock(mu_);
      calls_.push_back(std::move(seen));
    }
    // Echoes the one request message.
    class Echo final : public grpc::ServerGenericBidiReactor {
     public:
      Echo() { StartRead(&buf_); }
      void OnReadDone(bool ok) override {
        if (ok) {
          StartWriteAndFinish(&buf_, grpc::WriteOptions(), grpc::Status::OK);
        } else {
          Finish(grpc::Status::OK);
        }
      }
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer buf_;
    };
    return new Echo;
  }

  std::vector<SeenCall> Take() {
    core::MutexLock lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  core::Mutex mu_;
  std::vector<SeenCall> calls_ TARVO_GUARDED_BY(mu_);
};

class LoopbackTest : public ::testing::Test {
 protected:
  static constexpr const char* kMethod = "/tarvo.test.Echo/Ping";

  void SetUp() override {
    cert_ = MakeTestCert();
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({cert_.key_pem, cert_.cert_pem});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &plain_port_);
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &tls_port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(plain_port_, 0);
    ASSERT_NE(tls_port_, 0);
  }

  void TearDown() override {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + 5s);
    }
  }

  std::string PlainAddress() const { return "127.0.0.1:" + std::to_string(plain_port_); }

  // A TLS channel that trusts the test certificate, with the dialer's options.
  std::shared_ptr<grpc::Channel> TrustingTLSChannel(const GrpcDialer& dialer) const {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = cert_.cert_pem;
    grpc::ChannelArguments args;
    dialer.ApplyOptions(args);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(tls_port_), grpc::SslCredentials(tls), args);
  }

  // One unary call made the way a client on the base makes it: per-call
  // credentials from GetAuthCallOpts, identity metadata from
  // AppendURIHeadersToContext.
  grpc::Status CallAsClient(const Client& client, const std::shared_ptr<grpc::Channel>& channel,
                            bool with_credentials = true) {
    types::TarvoURI uri;
    uri.Path.Callsign = "uri-cs";
    uri.Path.Project = "uri-p";
    uri.Path.Subsystem = "uri-s";
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 20s);
    if (auto creds = client.GetAuthCallOpts(); creds && with_credentials) {
      call.set_credentials(creds);
    }
    const Context ctx = client.AppendURIHeadersToContext(Context::Background(), uri);
    if (auto s = ctxmeta::ApplyOutgoing(ctx, call); !s) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, s.error().what());
    }
    return Call(channel, call);
  }

  static grpc::Status Call(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& call) {
    grpc::GenericStub stub(channel);
    grpc::Slice slice(std::string("ping"));
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&call, kMethod, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status s) { done.set_value(std::move(s)); });
    return done.get_future().get();
  }

  static std::string RobotToken() {
    return test_tokens::MakeToken({{std::string(kDefaultTenantClaim),
                                    {{"robotAgent", {{"callsign", "spot-7"}, {"projectId", "proj-1"}}}}}});
  }

  TestCert cert_;
  RecordingService service_;
  int plain_port_ = 0;
  int tls_port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(LoopbackTest, TokenAndIdentityArriveOverTLS) {
  const std::string token = RobotToken();
  auto auth = NewAuthFunc(token);
  ASSERT_TRUE(auth) << auth.error().what();
  Client client;
  ASSERT_TRUE(client.InitBase(*auth, "grpc.example.com:443", logging::Nop()));
  const auto& dialer = dynamic_cast<const GrpcDialer&>(*client.Dialer);
  ASSERT_EQ(dialer.transport(), Transport::kTLS);

  const grpc::Status status = CallAsClient(client, TrustingTLSChannel(dialer));
  ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();

  const auto calls = service_.Take();
  ASSERT_EQ(calls.size(), 1U);
  const SeenCall& seen = calls[0];
  EXPECT_EQ(seen.method, kMethod);
  // The token byte for byte, with no scheme word.
  ASSERT_NE(seen.md.Values("authorization"), nullptr);
  EXPECT_THAT(*seen.md.Values("authorization"), ElementsAre(token));
  EXPECT_EQ(seen.token, token);
  // A robot identity: the identity's fields, not the URI's; the subsystem is
  // empty and still sent.
  EXPECT_THAT(*seen.md.Values("r-cs"), ElementsAre("spot-7"));
  EXPECT_THAT(*seen.md.Values("r-p"), ElementsAre("proj-1"));
  ASSERT_NE(seen.md.Values("r-s"), nullptr);
  EXPECT_THAT(*seen.md.Values("r-s"), ElementsAre(""));
  ASSERT_TRUE(seen.caller);
  EXPECT_EQ(seen.caller->Callsign, "spot-7");
  EXPECT_EQ(seen.caller->ProjectID, "proj-1");
  EXPECT_EQ(seen.caller->Version, "unknown");
}

TEST_F(LoopbackTest, TLSDialerChecksTheServerAgainstTheSystemTrustStore) {
  Client client;
  ASSERT_TRUE(client.InitBase(NewAuthFunc(RobotToken()).value(), "grpc.example.com:443", logging::Nop()));
  // The TLS transport of the dialer, pointed at the test server. (An IP
  // literal: InitBase would choose plain text for it, and it needs no name
  // lookup.)
  GrpcDialer tls("127.0.0.1:" + std::to_string(tls_port_), Transport::kTLS, {});
  auto channel = tls.Dial();
  ASSERT_TRUE(channel) << channel.error().what();
  // The test certificate is in no system store: the handshake fails and the
  // call never reaches the service.
  const grpc::Status status = CallAsClient(client, *channel);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_TRUE(service_.Take().empty());
}

// A token with a private address gives the secure dialer with a plain-text
// transport; gRPC refuses every call that carries the credentials there, and
// sends nothing. Calls without them go through with the identity metadata.
TEST_F(LoopbackTest, CredentialsOverPlainTextAreRefused) {
  Client client;
  ASSERT_TRUE(client.InitBase(NewAuthFunc(RobotToken()).value(), PlainAddress(), logging::Nop()));
  ASSERT_EQ(dynamic_cast<const GrpcDialer&>(*client.Dialer).transport(), Transport::kPlainText);
  auto channel = client.Dialer->Dial();
  ASSERT_TRUE(channel) << channel.error().what();

  const grpc::Status refused = CallAsClient(client, *channel);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_THAT(refused.error_message(), HasSubstr("security level"));
  EXPECT_TRUE(service_.Take().empty());

  const grpc::Status plain = CallAsClient(client, *channel, /*with_credentials=*/false);
  ASSERT_TRUE(plain.ok()) << plain.error_message();
  const auto calls = service_.Take();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].md.Values("authorization"), nullptr);
  EXPECT_EQ(calls[0].md.First("r-cs"), "spot-7");
}

TEST_F(LoopbackTest, WithoutTokenIdentityComesFromTheURI) {
  Client client;
  ASSERT_TRUE(client.InitBase(NewAuthFunc("").value(), PlainAddress(), logging::Nop()));
  EXPECT_EQ(client.GetAuthCallOpts(), nullptr);
  auto channel = client.Dialer->Dial();
  ASSERT_TRUE(channel) << channel.error().what();
  const grpc::Status status = CallAsClient(client, *channel);
  ASSERT_TRUE(status.ok()) << status.error_message();
  const auto calls = service_.Take();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].md.Values("authorization"), nullptr);
  EXPECT_FALSE(calls[0].token);
  ASSERT_TRUE(calls[0].caller);
  EXPECT_EQ(calls[0].caller->Callsign, "uri-cs");
  EXPECT_EQ(calls[0].caller->ProjectID, "uri-p");
  EXPECT_EQ(calls[0].caller->Subsystem, "uri-s");
}

// Text gRPC cannot carry never takes the process down: identity metadata is
// refused before the call, a token the credentials cannot send fails the call.
TEST_F(LoopbackTest, MetadataGRPCCannotCarryFailsTheCallOnly) {
  Client bad_identity;
  ASSERT_TRUE(bad_identity.InitBase(
      [] { return std::shared_ptr<auth::Identity>(auth::NewRobotIdentity("spot\n7", "p", "", "", "")); },
      PlainAddress(), logging::Nop()));
  auto channel = bad_identity.Dialer->Dial();
  ASSERT_TRUE(channel);
  EXPECT_EQ(CallAsClient(bad_identity, *channel).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  Client bad_token;
  ASSERT_TRUE(bad_token.InitBase(
      [] { return std::shared_ptr<auth::Identity>(auth::NewRobotIdentity("c", "p", "", "tok\nen", "")); },
      "grpc.example.com:443", logging::Nop()));
  const grpc::Status status =
      CallAsClient(bad_token, TrustingTLSChannel(dynamic_cast<const GrpcDialer&>(*bad_token.Dialer)));
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(service_.Take().empty());
}

}  // namespace
}  // namespace tarvo::clientkit::common
