#include "clientkit/common/client.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clientkit/common/dialer.h"
#include "clientkit/common/test_tokens.h"
#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/logging/memory_output.h"

namespace tarvo::clientkit::common {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

json RobotClaims(const json& agent) { return {{std::string(kDefaultTenantClaim), {{"robotAgent", agent}}}}; }

TEST(NewAuthFuncTest, EmptyTokenGivesAFreshEmptyUserIdentity) {
  auto auth = NewAuthFunc("");
  ASSERT_TRUE(auth);
  auto first = (*auth)();
  auto second = (*auth)();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_NE(dynamic_cast<auth::UserIdentity*>(first.get()), nullptr);
  EXPECT_EQ(first->Token(), "");
  EXPECT_EQ(first->RefreshToken(), "");
}

TEST(NewAuthFuncTest, RobotTokenGivesRobotIdentity) {
  // Expired long ago: claims are not validated.
  const std::string token =
      test_tokens::MakeToken(RobotClaims({{"callsign", "spot-1"}, {"projectId", "proj-9"}, {"other", 3}}), 1);
  auto auth = NewAuthFunc(token);
  ASSERT_TRUE(auth) << auth.error().what();
  auto id = (*auth)();
  auto* robot = dynamic_cast<auth::RobotIdentity*>(id.get());
  ASSERT_NE(robot, nullptr);
  EXPECT_EQ(robot->Callsign(), "spot-1");
  EXPECT_EQ(robot->ProjectID(), "proj-9");
  EXPECT_EQ(robot->Subsystem(), "");
  EXPECT_EQ(robot->Token(), token);
  EXPECT_EQ(robot->RefreshToken(), "");
  EXPECT_NE((*auth)(), id);  // a new record at every call
}

TEST(NewAuthFuncTest, TenantWithoutRobotAgentIsAUser) {
  const std::string token = test_tokens::MakeToken({{std::string(kDefaultTenantClaim), {{"org", "x"}}}});
  auto auth = NewAuthFunc(token);
  ASSERT_TRUE(auth) << auth.error().what();
  auto id = (*auth)();
  EXPECT_EQ(dynamic_cast<auth::RobotIdentity*>(id.get()), nullptr);
  EXPECT_NE(dynamic_cast<auth::UserIdentity*>(id.get()), nullptr);
  EXPECT_EQ(id->Token(), token);
  EXPECT_EQ(id->RefreshToken(), "");
}

TEST(NewAuthFuncTest, ClaimErrors) {
  const std::string tenant(kDefaultTenantClaim);
  struct Case {
    const char* name;
    json claims;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"claims are an array", json::array({1, 2}), "token has no claims"},
      {"claims are null", nullptr, "token has no claims"},
      {"no tenant", {{"sub", "x"}}, "token has no tenant field"},
      {"tenant under another name", {{"https://elsewhere/tenant", {{"robotAgent", {}}}}}, "token has no tenant field"},
      {"tenant is text", {{tenant, "t"}}, "tenant field is not a map"},
      {"robotAgent is a list", {{tenant, {{"robotAgent", json::array()}}}}, "robotAgent is not a map"},
      {"callsign is a number", RobotClaims({{"callsign", 5}, {"projectId", "p"}}), "agent map has no valid callsign"},
      {"callsign missing", RobotClaims({{"projectId", "p"}}), "agent map has no valid callsign"},
      {"projectId missing", RobotClaims({{"callsign", "c"}}), "agent map has no valid projectId"},
      {"projectId is null", RobotClaims({{"callsign", "c"}, {"projectId", nullptr}}),
       "agent map has no valid projectId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = NewAuthFunc(test_tokens::MakeToken(c.claims));
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error().what(), c.error);
  }
}

TEST(NewAuthFuncTest, MalformedTokensAreErrors) {
  const std::string header = test_tokens::B64Url(R"({"alg":"none"})");
  const std::string claims = test_tokens::B64Url(RobotClaims({{"callsign", "c"}, {"projectId", "p"}}).dump());
  struct Case {
    const char* name;
    std::string token;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"one segment", "abc", "invalid number of segments"},
      {"two segments", header + "." + claims, "invalid number of segments"},
      {"four segments", header + "." + claims + ".s.x", "invalid number of segments"},
      {"only dots", "..", "header is not a JSON object"},
      {"standard alphabet", header + "." + claims + "+/." + "s", "claims are not base64url"},
      {"impossible length", header + "." + claims.substr(0, 4 * (claims.size() / 4)) + "A.s",
       "claims are not base64url"},
      {"bad padding", header + "." + "e30===.s", "claims are not base64url"},
      {"header not JSON", test_tokens::B64Url("nope") + "." + claims + ".s", "header is not a JSON object"},
      {"header an array", test_tokens::B64Url("[]") + "." + claims + ".s", "header is not a JSON object"},
      {"claims not JSON", header + "." + test_tokens::B64Url("{\"a\":") + ".s", "claims are not JSON"},
      {"binary garbage", std::string("\xff\x00.\x01.", 5), "header is not base64url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = NewAuthFunc(c.token);
    ASSERT_FALSE(auth);
    EXPECT_THAT(auth.error().what(), HasSubstr(c.error_part));
    EXPECT_THAT(auth.error().what(), HasSubstr("failed to parse token"));
  }
}

TEST(NewAuthFuncTest, PaddedSegmentsAreAccepted) {
  const json claims = RobotClaims({{"callsign", "c"}, {"projectId", "p"}});
  // Claims whose encoding needs padding.
  json padded = claims;
  padded["x"] = "";
  while (padded.dump().size() % 3 == 0) {
    padded["x"] = padded["x"].get<std::string>() + "y";
  }
  const std::string token =
      test_tokens::B64Url(R"({"alg":"none"})", true) + "." + test_tokens::B64Url(padded.dump(), true) + ".";
  ASSERT_NE(token.find('='), std::string::npos);
  auto auth = NewAuthFunc(token);
  ASSERT_TRUE(auth) << auth.error().what();
  EXPECT_EQ(dynamic_cast<auth::RobotIdentity*>((*auth)().get())->Callsign(), "c");
}

TEST(NewAuthFuncTest, TenantClaimIsASetting) {
  const std::string custom = "https://fleet.example.org/tenant";
  const json agent = {{"callsign", "c"}, {"projectId", "p"}};
  const std::string token = test_tokens::MakeToken({{custom, {{"robotAgent", agent}}}});
  EXPECT_FALSE(NewAuthFunc(token));
  SetTenantClaim(custom);
  auto auth = NewAuthFunc(token);
  SetTenantClaim(std::string(kDefaultTenantClaim));
  ASSERT_TRUE(auth) << auth.error().what();
  EXPECT_EQ(dynamic_cast<auth::RobotIdentity*>((*auth)().get())->ProjectID(), "p");
}

AuthFunc Fixed(std::shared_ptr<auth::Identity> id) {
  return [id] { return id; };
}

GrpcDialer& AsGrpc(const std::shared_ptr<Dialer>& d) {
  auto* g = dynamic_cast<GrpcDialer*>(d.get());
  EXPECT_NE(g, nullptr);
  return *g;
}

TEST(InitBaseTest, InvalidAuthLeavesTheClientAsItWas) {
  for (const AuthFunc& auth : {AuthFunc(), AuthFunc([] { return std::shared_ptr<auth::Identity>(); })}) {
    Client client;
    auto s = client.InitBase(auth, "10.0.0.1:443", logging::Nop());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), "invalid auth provided");
    EXPECT_EQ(client.Dialer, nullptr);
    EXPECT_FALSE(client.Auth);
  }
}

TEST(InitBaseTest, EmptyTokenUsesPlainTextWithoutCredentials) {
  auto out = std::make_shared<logging::MemoryOutput>();
  const auto log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  Client client;
  ASSERT_TRUE(client.InitBase(Fixed(auth::NewRobotIdentity("c", "p", "s", "", "")), "grpc.example.com:443", log));
  EXPECT_THAT(out->last(), HasSubstr("\"msg\":\"empty token; using insecure transport\""));
  EXPECT_THAT(out->last(), HasSubstr("\"level\":\"trace\""));
  EXPECT_EQ(AsGrpc(client.Dialer).transport(), Transport::kPlainText);
  EXPECT_EQ(AsGrpc(client.Dialer).address(), "grpc.example.com:443");
  EXPECT_EQ(client.GetAuthCallOpts(), nullptr);
  client.Log.info("through the client's logger");
  EXPECT_THAT(out->last(), HasSubstr("through the client's logger"));
}

TEST(InitBaseTest, TransportFollowsTokenAndAddress) {
  struct Case {
    const char* name;
    std::string token;
    std::string address;
    Transport want;
    std::string want_address;
  };
  const std::vector<Case> cases = {
      {"token, public host", "t", "grpc.example.com:443", Transport::kTLS, "grpc.example.com:443"},
      {"token, host without port", "t", "grpc.example.com", Transport::kTLS, "grpc.example.com"},
      {"token, host name for loopback", "t", "localhost:8080", Transport::kTLS, "localhost:8080"},
      {"token, public IP", "t", "8.8.8.8:443", Transport::kTLS, "8.8.8.8:443"},
      {"token, private IP", "t", "192.168.1.20:9000", Transport::kPlainText, "192.168.1.20:9000"},
      {"token, private IPv6", "t", "[fd00::1]:9000", Transport::kPlainText, "[fd00::1]:9000"},
      {"token, private IP without port", "t", "10.1.2.3", Transport::kTLS, "10.1.2.3"},
      {"token, no address", "t", "", Transport::kTLS, std::string(kDefaultPublicEndpoint)},
      {"no token, public host", "", "grpc.example.com:443", Transport::kPlainText, "grpc.example.com:443"},
      {"no token, no address", "", "", Transport::kPlainText, std::string(kDefaultPublicEndpoint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.InitBase(Fixed(auth::NewUserIdentity(c.token, "")), c.address, logging::Nop()));
    EXPECT_EQ(AsGrpc(client.Dialer).transport(), c.want);
    EXPECT_EQ(AsGrpc(client.Dialer).address(), c.want_address);
    EXPECT_EQ(client.GetAuthCallOpts() != nullptr, !c.token.empty());
  }
}

TEST(InitBaseTest, DefaultEndpointIsASetting) {
  SetDefaultEndpoint("gateway.fleet.example.org:8443");
  Client client;
  const auto s = client.InitBase(Fixed(auth::NewUserIdentity("t", "")), "", logging::Nop());
  SetDefaultEndpoint(std::string(kDefaultPublicEndpoint));
  ASSERT_TRUE(s);
  EXPECT_EQ(AsGrpc(client.Dialer).address(), "gateway.fleet.example.org:8443");
}

TEST(InitBaseTest, CredentialsFollowTheCurrentToken) {
  auto id = auth::NewRobotIdentity("c", "p", "s", "t1", "");
  Client client;
  ASSERT_TRUE(client.InitBase(Fixed(id), "grpc.example.com:443", logging::Nop()));
  EXPECT_NE(client.GetAuthCallOpts(), nullptr);
  id->SetToken("");
  EXPECT_EQ(client.GetAuthCallOpts(), nullptr);
  // The transport was decided once.
  EXPECT_EQ(AsGrpc(client.Dialer).transport(), Transport::kTLS);
}

int IntArg(const grpc::ChannelArguments& args, const char* key) {
  const grpc_channel_args c = args.c_channel_args();
  int found = -1;
  for (size_t i = 0; i < c.num_args; ++i) {
    if (std::string(c.args[i].key) == key && c.args[i].type == GRPC_ARG_INTEGER) {
      found = c.args[i].value.integer;  // the last setting wins
    }
  }
  return found;
}

TEST(DialerTest, KeepaliveThenOptionsInOrder) {
  auto dialer = NewSecureDialer("grpc.example.com:443",
                                {
                                    [](grpc::ChannelArguments& a) { a.SetInt("test.a", 1); },
                                    [](grpc::ChannelArguments& a) { a.SetInt("test.a", 2); },
                                    [](grpc::ChannelArguments& a) { a.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000); },
                                });
  grpc::ChannelArguments args;
  dialer->ApplyOptions(args);
  EXPECT_EQ(IntArg(args, GRPC_ARG_KEEPALIVE_TIMEOUT_MS), 5000);
  EXPECT_EQ(IntArg(args, GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS), 1);
  EXPECT_EQ(IntArg(args, "test.a"), 2);
  EXPECT_EQ(IntArg(args, GRPC_ARG_KEEPALIVE_TIME_MS), 30000);
  // gRPC reads the first of a repeated key: an option's keepalive is the only one.
  const grpc_channel_args c = args.c_channel_args();
  EXPECT_EQ(std::count_if(c.args, c.args + c.num_args,
                          [](const grpc_arg& a) { return std::string(a.key) == GRPC_ARG_KEEPALIVE_TIME_MS; }),
            1);

  grpc::ChannelArguments plain;
  NewInsecureDialer("10.0.0.1:1")->ApplyOptions(plain);
  EXPECT_EQ(IntArg(plain, GRPC_ARG_KEEPALIVE_TIME_MS), 5000);
}

TEST(DialerTest, DialDoesNotConnectAndRefusesUnusableTargets) {
  // Nothing listens there: dialling still succeeds, the failure would come
  // with the first call.
  for (const auto& dialer : {NewInsecureDialer("127.0.0.1:1"), NewSecureDialer("grpc.invalid:443")}) {
    auto channel = dialer->Dial();
    ASSERT_TRUE(channel) << channel.error().what();
    EXPECT_NE(*channel, nullptr);
  }
  auto bad = GrpcDialer("dns:///", Transport::kPlainText, {}).Dial();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().what(), HasSubstr("failed to dial"));
}

TEST(AppendURIHeadersTest, RobotIdentityOrURIPath) {
  types::TarvoURI uri;
  uri.Path.Callsign = "uri-cs";
  uri.Path.Project = "uri-p";
  struct Case {
    const char* name;
    std::shared_ptr<auth::Identity> id;
    std::string callsign, project, subsystem;
  };
  const std::vector<Case> cases = {
      {"robot", auth::NewRobotIdentity("id-cs", "id-p", "id-s", "t", ""), "id-cs", "id-p", "id-s"},
      {"robot without token", auth::NewRobotIdentity("id-cs", "id-p", "", "", ""), "id-cs", "id-p", ""},
      {"user: from the URI, no subsystem", auth::NewUserIdentity("t", ""), "uri-cs", "uri-p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.InitBase(Fixed(c.id), "grpc.example.com:443", logging::Nop()));
    const Context base = ctxmeta::SetVersionInOutgoing(Context::Background(), "1.0");
    const Context ctx = client.AppendURIHeadersToContext(base, uri);
    const auto md = ctxmeta::FromOutgoingContext(ctx);
    ASSERT_TRUE(md);
    EXPECT_EQ(*md, (ctxmeta::Metadata{{"r-cs", c.callsign}, {"r-p", c.project}, {"r-s", c.subsystem}, {"r-v", "1.0"}}));
    EXPECT_EQ(*ctxmeta::FromOutgoingContext(base), (ctxmeta::Metadata{{"r-v", "1.0"}}));
  }
  // Appended: a context that already names a callsign keeps it first.
  Client client;
  ASSERT_TRUE(client.InitBase(Fixed(auth::NewUserIdentity("", "")), "", logging::Nop()));
  const Context ctx =
      client.AppendURIHeadersToContext(ctxmeta::SetCallsignInOutgoing(Context::Background(), "earlier"), uri);
  EXPECT_THAT(*ctxmeta::FromOutgoingContext(ctx)->Values("r-cs"), ElementsAre("earlier", "uri-cs"));
}

}  // namespace
}  // namespace tarvo::clientkit::common
