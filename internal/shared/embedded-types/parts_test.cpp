// Components made of several parts: the order of their initialisation, their
// place in the registry's groups and proxies, the platform identity part and
// the small access parts.
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>

#include "agentkit/dependency/group/group.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/embedded-types/advertising_sourcer.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/instrumented.h"
#include "internal/shared/embedded-types/networker.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "testing/support/test_cert.h"

namespace tarvo::embedded_types {
namespace {

using namespace std::chrono_literals;
using testutil::ComponentContext;
using testutil::MessageAt;
using testutil::RecordingRouter;
using testutil::Request;

// ---------------------------------------------------------------------------
// Initialisation

// Records the order in which its parts are initialised.
class SensorComponent : public types::Component,
                        public DefaultSourcer,
                        public DefaultControllable,
                        public DefaultNetworker {
 public:
  // Waits for the context to end and then returns Ok, so an ended run is not reported as an error.
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
  Status Subscribe(const std::string& source) override {
    AddSubscriber(source);
    return Ok();
  }
  void Unsubscribe(const std::string& source) override { RemoveSubscriber(source); }
  // The routers below ask for the root through Callable and Controllable; this one override
  // answers for every base with the sourcer's root.
  std::string Root() override { return DefaultSourcer::Root(); }

  // Each override notes its name and then calls the base by its qualified name. Without that call
  // the part would stay uninitialised; an unqualified call would recurse without end.
  void DefaultSourcerInit(const Context& ctx) override {
    order.push_back("sourcer");
    DefaultSourcer::DefaultSourcerInit(ctx);
  }
  // The callable part comes in through the sourcer, which is why "callable" is recorded although
  // no base of that name is listed.
  void DefaultCallableInit(const Context& ctx) override {
    order.push_back("callable");
    DefaultSourcer::DefaultCallableInit(ctx);
  }
  void DefaultControllableInit(const Context& ctx) override {
    order.push_back("controllable");
    DefaultControllable::DefaultControllableInit(ctx);
  }
  void DefaultNetworkerInit(const Context& ctx) override {
    order.push_back("networker");
    DefaultNetworker::DefaultNetworkerInit(ctx);
  }

  // Compared as a whole list, so a missing, repeated or misplaced initialisation fails the test.
  std::vector<std::string> order;
};

// Swaps the plain sourcer for the advertising one and adds the parts SensorComponent lacks, so the
// two classes together cover the order. It is used for that check alone and never registered.
class EverythingComponent : public types::Component,
                            public DefaultAdvertisingSourcer,
                            public DefaultControllable,
                            public DefaultInstrumented,
                            public DefaultPlatformer,
                            public DefaultSpotGrapher,
                            public DefaultNetworker {
 public:
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
  std::string Root() override { return DefaultAdvertisingSourcer::Root(); }

  void DefaultAdvertisingSourcerInit(const Context& ctx) override {
    order.push_back("advertising");
    DefaultAdvertisingSourcer::DefaultAdvertisingSourcerInit(ctx);
  }
  // As in SensorComponent, the callable part is reached through the sourcing base.
  void DefaultCallableInit(const Context& ctx) override {
    order.push_back("callable");
    DefaultAdvertisingSourcer::DefaultCallableInit(ctx);
  }
  void DefaultControllableInit(const Context& ctx) override {
    order.push_back("controllable");
    DefaultControllable::DefaultControllableInit(ctx);
  }
  void DefaultInstrumentedInit(const Context& ctx) override {
    order.push_back("instrumented");
    DefaultInstrumented::DefaultInstrumentedInit(ctx);
  }
  void DefaultPlatformerInit(const Context& ctx) override {
    order.push_back("platformer");
    DefaultPlatformer::DefaultPlatformerInit(ctx);
  }
  void DefaultSpotGrapherInit(const Context& ctx) override {
    order.push_back("spot grapher");
    DefaultSpotGrapher::DefaultSpotGrapherInit(ctx);
  }
  void DefaultNetworkerInit(const Context& ctx) override {
    order.push_back("networker");
    DefaultNetworker::DefaultNetworkerInit(ctx);
  }

  std::vector<std::string> order;
};

// Beyond the order, the root and the component name show that the forwarded calls really took
// effect: type "sensor" and name "sensor1" give "sensor:sensor1".
TEST(InitEmbeddedTypes, InitialisesEachEmbeddedPartInTheFixedOrder) {
  ComponentContext env("sensor", "sensor1");
  SensorComponent sensor;
  InitEmbeddedTypes(sensor, env.ctx);
  EXPECT_EQ(sensor.order, (std::vector<std::string>{"sourcer", "callable", "controllable", "networker"}));
  EXPECT_EQ(sensor.Root(), "sensor1");
  EXPECT_EQ(sensor.ComponentName()->String(), "sensor:sensor1");

  EverythingComponent everything;
  InitEmbeddedTypes(everything, env.ctx);
  EXPECT_EQ(everything.order, (std::vector<std::string>{"advertising", "callable", "controllable", "instrumented",
                                                        "platformer", "spot grapher", "networker"}));
}

// The group of T in the store of ctx. Routers keep the group, not a context
// carrying the store, which would keep the store alive through its own proxy.
template <class T>
std::shared_ptr<dependency::group::Group<T>> GroupOf(const Context& ctx) {
  // The context must carry a registry, because the pointer is dereferenced at once.
  return dependency::GetFromRegistry<dependency::group::Group<T>>(*dependency::FromContext(ctx));
}

// The inward routers as the registry's users see them: each finds the
// component in its group by the root of the address.
class GroupServiceRouter final : public types::InwardServiceRouter {
 public:
  // The context serves only to find the group and is not stored, for the reason given at GroupOf.
  explicit GroupServiceRouter(const Context& ctx) : group_(GroupOf<types::Callable>(ctx)) {}
  Result<types::CallableResponseQueue> RouteInward(const Context& ctx,
                                                   std::shared_ptr<types::CallableRequest> request) override {
    std::shared_ptr<types::Callable> target;
    group_->All(ctx)([&](const std::shared_ptr<types::Callable>& callable) {
      if (callable->Root() == request->Endpoint()->Path.Component) {
        target = callable;
        // Returning false ends the walk, so if two components shared a root, the first one visited
        // would get the call.
        return false;
      }
      return true;
    });
    if (target == nullptr) {
      return Fail("no route to service endpoint");
    }
    // target shares ownership, so the component stays alive during the call even if it leaves the
    // group meanwhile.
    return target->HandleCall(ctx, std::move(request));
  }

 private:
  std::shared_ptr<dependency::group::Group<types::Callable>> group_;
};

class GroupControlRouter final : public types::InwardControlRouter {
 public:
  explicit GroupControlRouter(const Context& ctx) : group_(GroupOf<types::Controllable>(ctx)) {}
  void RouteInward(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) override {
    // This RouteInward receives no context, so the walk runs with an empty one.
    group_->All(Context())([&](const std::shared_ptr<types::Controllable>& c) {
      if (c->Root() == message->Endpoint()->Path.Component) {
        // The returned status is dropped; the sender learns the outcome through ack. Message and
        // callback are passed without a move because a later member may need them too.
        static_cast<void>(c->HandleControl(message, ack));
      }
      // The walk goes on after a match, so unlike the service router this one reaches every
      // component with the root.
      return true;
    });
  }

 private:
  std::shared_ptr<dependency::group::Group<types::Controllable>> group_;
};

// Follows one component from registration to removal: group membership, an inward call, a control
// message, outward telemetry and the end of the run.
TEST(InitEmbeddedTypes, ARegisteredComponentIsReachedThroughTheRoutersAndGroups) {
  ComponentContext env("sensor", "sensor1");
  auto router = std::make_shared<RecordingRouter>();
  registry::Register(env.ctx, router);
  registry::Register(env.ctx, std::make_shared<GroupServiceRouter>(env.ctx));
  registry::Register(env.ctx, std::make_shared<GroupControlRouter>(env.ctx));

  auto sensor = std::make_shared<SensorComponent>();
  InitEmbeddedTypes(*sensor, env.ctx);
  // The component gets a context of its own below env.ctx, so stop() ends its run while the
  // registry and the routers stay usable for the final checks.
  auto [run, stop] = WithCancel(env.ctx);
  registry::Register(run, sensor);

  std::vector<std::string> groups;
  // The tag is a null pointer that only carries the type T. The name is added once per member
  // found, so a component listed twice in a group would show up twice.
  const auto member = [&](const char* name, auto tag) {
    using T = typename decltype(tag)::element_type;
    dependency::group::GetAll<T>(env.ctx)([&](const std::shared_ptr<T>&) {
      groups.push_back(name);
      return true;
    });
  };
  member("sourcer", std::shared_ptr<types::Sourcer>());
  member("callable", std::shared_ptr<types::Callable>());
  member("controllable", std::shared_ptr<types::Controllable>());
  member("networker", std::shared_ptr<networker::Networker>());
  // SensorComponent does not implement this interface, so the group is empty and the expected list
  // has no such name.
  member("grpc networker", std::shared_ptr<networker::GRPCNetworker>());
  EXPECT_EQ(groups, (std::vector<std::string>{"sourcer", "callable", "controllable", "networker"}));

  // A service call and a control message, routed to the component.
  sensor->BootstrapCallableServiceDefinitions();
  // The address names the component by its root "sensor1", which is what GroupServiceRouter
  // compares.
  auto queue =
      dependency::Get<types::InwardServiceRouter>(env.ctx)->RouteInward(env.ctx, Request("sensor1", "getServices"));
  ASSERT_TRUE(queue.has_value()) << queue.error().what();
  EXPECT_EQ(testutil::Drain(*queue).size(), 1u);

  // The handler leaves the transaction ID empty. The expected acknowledgement carries "tx-3", so
  // the controllable part has to fill it in from the message.
  sensor->SetDefaultControlHandler([](auto) {
    return ControllableResult{std::make_shared<types::ControlAck>(types::ControlAck{"", "done", true, "final"}),
                              std::nullopt};
  });
  types::TarvoURI to;
  // Component selects the receiver in GroupControlRouter. No handler is set for the topic
  // "calibrate", so the default one answers.
  to.Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "sensor1", .Topic = "calibrate"};
  std::vector<types::ControlAck> acks;
  // acks is captured by reference and read right after the call without a lock, so the
  // acknowledgement has to arrive before RouteInward returns.
  dependency::Get<types::InwardControlRouter>(env.ctx)->RouteInward(
      types::NewControlMessage("", {}, to, "tx-3"), [&](const types::ControlAck* ack) -> Status {
        acks.push_back(*ack);
        return Ok();
      });
  EXPECT_EQ(acks, (std::vector<types::ControlAck>{{"tx-3", "done", true, "final"}}));

  // Telemetry reaches the outward router through the registry's proxy.
  sensor->AddSourceDefinition("temperature", "{}");
  // The message is sent only after the topic has both a definition and a subscriber. Its endpoint
  // is then built from root and topic: "/sensor1/temperature".
  ASSERT_TRUE(sensor->Subscribe("temperature").has_value());
  sensor->SendTelemetryMessage("temperature", MessageAt(time::Now() + 1s));
  ASSERT_EQ(router->Messages().size(), 1u);
  EXPECT_EQ(router->Messages()[0]->Endpoints(), std::vector<std::string>{"/sensor1/temperature"});

  stop();  // the run ends: the component leaves its groups
  // member appends to the same vector, so the names of the first round must go before emptiness
  // can mean anything.
  groups.clear();
  member("sourcer", std::shared_ptr<types::Sourcer>());
  member("callable", std::shared_ptr<types::Callable>());
  member("controllable", std::shared_ptr<types::Controllable>());
  member("networker", std::shared_ptr<networker::Networker>());
  EXPECT_TRUE(groups.empty());
}

// No outward router is registered in this environment, and sending must still return normally.
TEST(InitEmbeddedTypes, TelemetryWithoutALiveRouterIsDropped) {
  ComponentContext env("sensor", "sensor1");
  SensorComponent sensor;
  InitEmbeddedTypes(sensor, env.ctx);
  sensor.AddSourceDefinition("temperature", "{}");
  sensor.AddSubscriber("temperature");
  // Kept in a variable so that its endpoints can be read after the send.
  auto message = MessageAt(time::Now() + 1s);
  sensor.SendTelemetryMessage("temperature", message);
  EXPECT_EQ(message->Endpoints(), std::vector<std::string>{"/sensor1/temperature"}) << "stamped, then dropped";
}

// ---------------------------------------------------------------------------
// Platform identity

class PlainAuther : public auth::Auther {
 public:
  // A null identity makes GetID fail, which lets a test play a holder without an identity.
  explicit PlainAuther(std::shared_ptr<auth::RobotIdentity> id) : id_(std::move(id)) {}
  // Counts the refreshes forced on a holder that cannot take a reported issue.
  void ForceTokenExpire() override { ++forced; }
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override {
    if (id_ == nullptr) {
      return Fail("no identity");
    }
    return id_;
  }
  void RefreshTokenCB(auth::TokenRefresher) override {}

  int forced = 0;

 private:
  std::shared_ptr<auth::RobotIdentity> id_;
};

// Adds the two optional interfaces to the plain holder, so the tests can tell whether the
// platformer uses them or falls back to forcing a refresh.
class ReportingAuther final : public PlainAuther, public types::AuthWaiter, public types::AuthIssueReporter {
 public:
  using PlainAuther::PlainAuther;
  // Deliberately false: with a holder lacking AuthWaiter the platformer answers true, so false
  // proves that the holder was asked.
  bool IsAuthOk() override { return false; }
  Status WaitForAuth(const Context& ctx) override {
    // Passing on the context's status makes a wait on an ended context fail, which the plain
    // holder's path does not do.
    ++waits;
    return ctx.status();
  }
  void ReportAuthIssue(const types::AuthIssueReason& reason) override { reasons.push_back(reason); }

  int waits = 0;
  std::vector<std::string> reasons;
};

// A first-generation component that sends to the platform.
class UplinkComponent final : public DefaultPlatformTelemetrySender {
 public:
  Status Start(const Context&) override {
    SetState(types::v1::ComponentStarted);
    return Ok();
  }
  Status Stop() override {
    SetState(types::v1::ComponentStopped);
    return Ok();
  }
};

// Kept apart from the gtest fixture so that a test can create a second, independent platformer
// with its own registry, as the identity test does.
struct Uplink {
  Uplink() : env("uplink", "uplink1") {
    registry::Register(env.ctx, *types::NewPlatformURI("api.tarvo.example", "grpc.tarvo.example:443",
                                                       "ntp.tarvo.example", "portal.tarvo.example"));
  }
  // A platformer over the registry with the identity holder.
  void Use(std::shared_ptr<auth::Auther> holder) {
    // The holder is registered under its base type, so the waiter and reporter interfaces of
    // ReportingAuther have to be found from the object itself. It is in place before the
    // platformer is initialised.
    registry::Register(env.ctx, std::move(holder));
    InitEmbeddedTypes(platformer, env.ctx);
  }

  // Declared before the platformer, so it is destroyed after it and the registry outlives its
  // user.
  ComponentContext env;
  UplinkComponent platformer;
};

// gtest builds a new fixture for each test, so holders and addresses set in one do not reach the
// next.
struct PlatformFixture : ::testing::Test, Uplink {};

TEST_F(PlatformFixture, IdentityComesFromTheHolderAtEachCall) {
  auto identity = auth::NewRobotIdentity("rover7", "p-alpha", "arm", "token-1", "refresh-1");
  auto holder = std::make_shared<PlainAuther>(identity);
  Use(holder);
  EXPECT_EQ(platformer.GetAuthManager(), holder);
  EXPECT_EQ(platformer.GetID(), identity);
  EXPECT_EQ(platformer.GetCallsign(), "rover7");
  EXPECT_EQ(platformer.GetProjectID(), "p-alpha");
  EXPECT_EQ(platformer.GetSubsystem(), "arm");
  EXPECT_EQ(platformer.GetToken(), "token-1");
  // The token is changed in the identity without touching the platformer, so the next read shows
  // that no old copy is kept.
  identity->SetToken("token-2");
  EXPECT_EQ(platformer.GetToken(), "token-2");
  platformer.SetComponentID("uplink");
  EXPECT_EQ(platformer.GetUID().Str(), "uplink:uplink") << "the first-generation base beside the platformer";

  // A fresh registry is used here, as the fixture's already has a holder with an identity.
  Uplink without;
  without.Use(std::make_shared<PlainAuther>(nullptr));
  EXPECT_EQ(without.platformer.GetID(), nullptr) << "the holder's error is dropped";
  EXPECT_EQ(without.platformer.GetCallsign(), "");
  EXPECT_EQ(without.platformer.GetToken(), "");
}

TEST_F(PlatformFixture, CallsToPrivateAddressesCarryNoCredentials) {
  Use(std::make_shared<PlainAuther>(auth::NewRobotIdentity("rover7", "p-alpha", "", "token-1", "")));
  EXPECT_EQ(platformer.Address().Host, "grpc.tarvo.example:443") << "the registry's gRPC address";
  // The registry's address is a host name, not a private IP address, so one credential is offered.
  EXPECT_EQ(platformer.GetAuthCallOpts().size(), 1u);

  struct Case {
    std::string address;
    std::size_t credentials;
  };
  // Private IPv4 ranges and the IPv6 loopback carry nothing; a public IP address and a host name
  // carry the token.
  for (const auto& c : std::vector<Case>{{"10.0.0.5:443", 0},
                                         {"192.168.1.20:8443", 0},
                                         {"[::1]:50051", 0},
                                         {"10.0.0.5", 1},  // no port: never private
                                         {"8.8.8.8:443", 1},
                                         {"grpc.other.example:443", 1}}) {
    SCOPED_TRACE(c.address);
    // The address is replaced on the same platformer, so the credentials must be worked out anew
    // at each call.
    platformer.SetAddress(*types::ParseAddress(c.address, "dns"));
    EXPECT_EQ(platformer.GetAuthCallOpts().size(), c.credentials);
  }
}

// A TLS server on 127.0.0.1 that records the "authorization" metadata of each
// call and echoes the request of every method.
class AuthorizationRecorder final : public grpc::CallbackGenericService {
 public:
  // Port 0 lets the system pick a free port, and BuildAndStart writes the number to port_, so
  // parallel test runs do not collide.
  AuthorizationRecorder() {
    cert_ = tarvo::testing::MakeTestCert();
    // TLS is needed because gRPC does not send call credentials over an insecure channel.
    grpc::SslServerCredentialsOptions tls;
    // The pair takes the private key first and the certificate second.
    tls.pem_key_cert_pairs.push_back({cert_.key_pem, cert_.cert_pem});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
    // A generic service receives methods that no registered service claims, so no generated stubs
    // are needed.
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  // Members are destroyed in reverse order, so mu_ and seen_ would go before server_. Shutting
  // down here ends the calls while both still exist; after 5 s, calls still open are cancelled.
  ~AuthorizationRecorder() override {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + 5s);
    }
  }

  // BuildAndStart returns null when it fails, and port_ stays 0 when the address could not be
  // bound.
  bool Started() const { return server_ != nullptr && port_ != 0; }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* call) override {
    // An empty optional marks a call without the header, as distinct from one with an empty value.
    std::optional<std::string> token;
    const auto& md = call->client_metadata();
    if (auto it = md.find("authorization"); it != md.end()) {
      // The metadata value is a view without a terminating zero that belongs to the call, so it is
      // copied by length.
      token.emplace(it->second.data(), it->second.size());
    }
    {
      // gRPC runs this on its own threads while the test reads from another. Recording happens
      // before the answer is sent, so a finished Call is already in Seen().
      const core::MutexLock lock(mu_);
      seen_.push_back(std::move(token));
    }
    // One object serves one call: the constructor starts the read, the finished read starts the
    // echo, and the end of the call deletes the object.
    class Answer final : public grpc::ServerGenericBidiReactor {
     public:
      Answer() { StartRead(&request_); }
      void OnReadDone(bool) override { StartWriteAndFinish(&request_, grpc::WriteOptions(), grpc::Status::OK); }
      // OnDone is the last callback gRPC makes on a reactor, so nothing uses the object after the
      // delete.
      void OnDone() override { delete this; }

     private:
      // A member and not a local, because the write still needs the buffer after OnReadDone has
      // returned.
      grpc::ByteBuffer request_;
    };
    return new Answer;
  }

  // One unary call over TLS with the given per-call options.
  grpc::Status Call(const std::vector<std::shared_ptr<grpc::CallCredentials>>& options) {
    grpc::SslCredentialsOptions tls;
    // The server's certificate is given as the client's root, so the handshake does not depend on
    // the roots installed on the machine.
    tls.pem_root_certs = cert_.cert_pem;
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(tls));
    grpc::ClientContext call;
    // The wait at the end has no timeout of its own; the deadline makes sure that the callback
    // comes.
    call.set_deadline(std::chrono::system_clock::now() + 20s);
    for (const auto& option : options) {
      // A later credential replaces an earlier one, and an empty list leaves the call without any.
      call.set_credentials(option);
    }
    grpc::GenericStub stub(channel);
    grpc::Slice slice(std::string("ping"));
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    // The generic service accepts any method, so the path only has to be well formed.
    stub.UnaryCall(&call, "/tarvo.test.Uplink/Send", grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    // Blocks until the callback has run, so the context, buffers and promise on this stack outlive
    // the call.
    return done.get_future().get();
  }

  // The "authorization" value of every call so far; none for a call without.
  std::vector<std::optional<std::string>> Seen() {
    // Returns a copy made under the lock, so the caller can compare it while the server goes on.
    const core::MutexLock lock(mu_);
    return seen_;
  }

 private:
  tarvo::testing::TestCert cert_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  core::Mutex mu_;
  std::vector<std::optional<std::string>> seen_ TARVO_GUARDED_BY(mu_);
};

// Checks what really arrives at a server, where the previous test only counted the credentials.
TEST_F(PlatformFixture, CallsCarryTheCurrentBareTokenOverTLS) {
  auto identity = auth::NewRobotIdentity("rover7", "p-alpha", "", "token-1", "refresh-1");
  Use(std::make_shared<PlainAuther>(identity));
  AuthorizationRecorder platform;
  ASSERT_TRUE(platform.Started());

  ASSERT_TRUE(platform.Call(platformer.GetAuthCallOpts()).ok());  // the registry's public address
  identity->SetToken("token-2");
  ASSERT_TRUE(platform.Call(platformer.GetAuthCallOpts()).ok());
  // The address only decides which credentials are offered. Call still connects to the local
  // recorder, so the third entry shows a call that arrived without a token.
  platformer.SetAddress(*types::ParseAddress("10.0.0.5:443", "dns"));
  ASSERT_TRUE(platform.Call(platformer.GetAuthCallOpts()).ok());
  EXPECT_EQ(platform.Seen(), (std::vector<std::optional<std::string>>{"token-1", "token-2", std::nullopt}))
      << "the bare token as it is at the call, nothing towards a private address";
}

// Both status codes for refused access lead to a report, and the text "jwt expired" decides
// between "expired" and "invalid".
TEST_F(PlatformFixture, AuthenticationFailuresAreReportedToTheHolder) {
  auto holder = std::make_shared<ReportingAuther>(auth::NewRobotIdentity("rover7", "p-alpha", "", "t", ""));
  Use(holder);
  const grpc::Status expired(grpc::StatusCode::UNAUTHENTICATED, "jwt expired");
  const grpc::Status invalid(grpc::StatusCode::UNAUTHENTICATED, "bad signature");
  const grpc::Status expired_other(grpc::StatusCode::PERMISSION_DENIED, "jwt expired");
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "connection refused");
  platformer.HandleGRPCErrorCommon(&expired);
  platformer.HandleGRPCErrorCommon(&invalid);
  platformer.HandleGRPCErrorCommon(&expired_other);
  // Neither an unreachable server nor a null status says anything about the identity, so these two
  // add no reason.
  platformer.HandleGRPCErrorCommon(&unavailable);
  platformer.HandleGRPCErrorCommon(nullptr);
  // Only 401 and 403 add a reason, both "invalid", which brings the three from gRPC to five.
  for (int code : {401, 403, 404, 500, 200}) {
    platformer.HandleRESTErrorCommon(code);
  }
  EXPECT_EQ(holder->reasons, (std::vector<std::string>{"expired", "invalid", "expired", "invalid", "invalid"}));
  // A holder that takes reports is not forced to refresh as well.
  EXPECT_EQ(holder->forced, 0);

  EXPECT_FALSE(platformer.IsAuthOk());
  auto [ended, end] = WithCancel(Context());
  // The context is ended before the wait, so the test cannot block and the error must come from
  // the holder's ctx.status().
  end();
  EXPECT_FALSE(platformer.WaitForAuth(ended).has_value()) << "the holder's own wait";
  EXPECT_EQ(holder->waits, 1);
}

TEST_F(PlatformFixture, AHolderWithoutWaitsOrReportsIsForcedToRefresh) {
  auto holder = std::make_shared<PlainAuther>(auth::NewRobotIdentity("rover7", "p-alpha", "", "t", ""));
  Use(holder);
  const grpc::Status expired(grpc::StatusCode::UNAUTHENTICATED, "jwt expired");
  platformer.HandleGRPCErrorCommon(&expired);
  platformer.HandleRESTErrorCommon(401);
  // One refresh for the gRPC status and one for the 401, as this holder cannot be told a reason.
  EXPECT_EQ(holder->forced, 2);
  EXPECT_TRUE(platformer.IsAuthOk());
  auto [ended, end] = WithCancel(Context());
  end();
  // The context has already ended here too, yet there is no error, so without a waiter its state
  // does not count.
  EXPECT_TRUE(platformer.WaitForAuth(ended).has_value()) << "returns at once without error";
}

// ---------------------------------------------------------------------------
// Instrumentation and Spot map access

class RecordingEndpoint final : public instrumentation::Endpoint {
 public:
  explicit RecordingEndpoint(std::string topic) : topic_(std::move(topic)) {}
  // Async and Sync write to the same list, so a test sees the values in order but not the way they
  // were sent.
  void Async(const instrumentation::Value& value) override { values.push_back(value); }
  instrumentation::EndpointPtr Expect(const instrumentation::Value&) override { return nullptr; }
  std::string Schema(std::string_view) override { return "{}"; }
  void Sync(const instrumentation::Value& value) override { values.push_back(value); }
  std::string Topic() override { return topic_; }

  std::vector<instrumentation::Value> values;

 private:
  std::string topic_;
};

class RecordingInstrumentation final : public instrumentation::Instrumentation {
 public:
  instrumentation::EndpointPtr Endpoint(std::string_view topic) override {
    // The endpoint is shared with this object, so its values can still be read after the caller
    // has let go of it. Asking twice for one topic gives two entries.
    auto endpoint = std::make_shared<RecordingEndpoint>(std::string(topic));
    endpoints.push_back(endpoint);
    return endpoint;
  }
  std::vector<std::shared_ptr<RecordingEndpoint>> endpoints;
};

// The do-nothing endpoint answers Schema with an empty text and the recording one with "{}", which
// tells them apart.
TEST(Instrumented, ThePartFindsTheInstrumentationOnceItIsLive) {
  DefaultInstrumented never;
  auto noop = never.Instrumentation()->Endpoint("a/b");
  EXPECT_EQ(noop->Topic(), "a/b");
  EXPECT_EQ(noop->Schema("/x"), "") << "a part never initialised gives the do-nothing instrumentation";
  noop->Sync(1);

  ComponentContext env;
  DefaultInstrumented part;
  part.DefaultInstrumentedInit(env.ctx);
  EXPECT_EQ(part.Instrumentation()->Endpoint("early")->Schema("/x"), "") << "none live yet";
  auto live = std::make_shared<RecordingInstrumentation>();
  registry::Register(env.ctx, live);
  // The same part now reaches the live object without a second initialisation, so the look-up
  // happens at use and not once at the start.
  part.Instrumentation()->Endpoint("late")->Sync(7);
  // One endpoint, not two: the earlier request for "early" was not replayed.
  ASSERT_EQ(live->endpoints.size(), 1u);
  EXPECT_EQ(live->endpoints[0]->Topic(), "late");
  EXPECT_EQ(live->endpoints[0]->values, std::vector<instrumentation::Value>{7});
}

// Answers without any robot: downloads return the kind and the ID, so a mix-up of edge and
// waypoint would show, and uploads succeed without keeping anything.
class FakeGraphs final : public types::SpotGraphProvider {
 public:
  Status ClearGraph(const Context&) override {
    ++cleared;
    return Ok();
  }
  Result<std::string> DownloadEdgeSnapshot(const Context&, const std::string& id) override { return "edge " + id; }
  Result<std::string> DownloadWaypointSnapshot(const Context&, const std::string& id) override {
    return "waypoint " + id;
  }
  Status UploadEdgeSnapshot(const Context&, const std::string&) override { return Ok(); }
  Status UploadGraph(const Context&, const bosdyn::api::graph_nav::Graph&) override { return Ok(); }
  Status UploadWaypointSnapshot(const Context&, const std::string&) override { return Ok(); }
  int cleared = 0;
};

// Steps through three states: not initialised gives null, initialised without a provider gives an
// object whose operations fail, and a registered provider receives the calls.
TEST(SpotGrapher, ThePartHandsOutTheSpotComponentsMapOperations) {
  DefaultSpotGrapher never;
  EXPECT_EQ(never.SpotGraphProvider(), nullptr);

  ComponentContext env;
  DefaultSpotGrapher part;
  part.DefaultSpotGrapherInit(env.ctx);
  auto none = part.SpotGraphProvider()->ClearGraph(env.ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "spotGraphProvider unavailable, could not clear graph");

  auto graphs = std::make_shared<FakeGraphs>();
  registry::Register(env.ctx, graphs);
  // The part is not initialised again; it finds the provider registered after it.
  EXPECT_TRUE(part.SpotGraphProvider()->ClearGraph(env.ctx).has_value());
  EXPECT_EQ(graphs->cleared, 1);
  EXPECT_EQ(part.SpotGraphProvider()->DownloadEdgeSnapshot(env.ctx, "e1").value(), "edge e1");
}

// ---------------------------------------------------------------------------
// Byte counters

TEST(Networker, TheRateCountsTheBytesOfTheRecentWindow) {
  ComponentContext env("radio", "radio1");
  DefaultNetworker counters;
  InitEmbeddedTypes(counters, env.ctx);
  EXPECT_EQ(counters.ComponentName()->Name(), "radio1");

  // A fixed time instead of the clock: the counters take the time as an argument, so the ages
  // below are exact.
  const time::TimePoint t{std::chrono::seconds(1'700'000'000)};
  counters.RegisterReceived(t, 100);
  counters.RegisterReceived(t + 500ms, 200);
  counters.RegisterReceived(t + 1200ms, 300);  // drops the first sample (1.2 s old)
  counters.RegisterSent(t, 0);
  counters.RegisterSent(t + 100ms, 5);

  struct Case {
    std::chrono::milliseconds at;
    networker::ByteStats received;
  };
  // The samples left are 200 at 0.5 s and 300 at 1.2 s. At 2.1 s the first is 1.6 s old and drops
  // out, and at 3 s the second is 1.8 s old. The total stays 600 throughout.
  for (const auto& c : std::vector<Case>{{1200ms, {600, 500}},
                                         {2000ms, {600, 500}},  // ages 1.5 s and 0.8 s: both count
                                         {2100ms, {600, 300}},
                                         {3000ms, {600, 0}}}) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(counters.Stats(t + c.at).Received, c.received);
  }
  // The sample of 0 bytes adds nothing, and the received bytes do not leak into this direction.
  EXPECT_EQ(counters.Stats(t + 200ms).Sent, (networker::ByteStats{5, 5}));
}

}  // namespace
}  // namespace tarvo::embedded_types
