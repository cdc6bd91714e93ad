// The service gateway as a component: its settings, its start and stop with
// the relay's services, reflection, the health server and the upkeep passes.
#include "internal/components/int/service-gateway/component.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/time/v1/clock.h"
#include "corelib/core/manual_clock.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/shared/gateway/frame.h"
#include "testing/gateway/identity_provider.h"
#include "testing/gateway/method_walk.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::service_gateway {
namespace {

using namespace std::chrono_literals;
namespace pb = placemat::service_gateway::pb;
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Wraps settings in the form SetConfig takes. Nothing is checked here, so a test can hand over
// missing keys or values of the wrong type and see how the component itself answers.
types::v1::ComponentConfig Config(nlohmann::json settings) {
  types::v1::ComponentConfig config;
  config.ID = kKind;
  config.Settings = std::make_shared<const nlohmann::json>(std::move(settings));
  return config;
}

// A free port on 127.0.0.1 whose next port is free too (the health server's).
int FreePortPair() {
  // Asks the kernel for a port and then tries the one after it, up to fifty times. The first
  // socket stays bound while the second is tried, so both ports are known to be free at the same
  // moment. Both are closed before the return, as the gateway has to bind them itself.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int a = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The zeroed sin_port makes bind pick a free port; getsockname then writes that choice back
    // into addr, where the port is read from.
    if (::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(a);
      continue;
    }
    const int port = ntohs(addr.sin_port);
    int b = ::socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_port = htons(static_cast<std::uint16_t>(port + 1));
    // The range check has to come before the bind. With port 65535 the sum 65536 is cut to 0 in
    // sixteen bits, and binding port 0 succeeds on some unrelated free port, which would make the
    // pair look good.
    const bool nextFree = port < 65535 && ::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(b);
    ::close(a);
    if (nextFree) {
      return port;
    }
  }
  // ADD_FAILURE marks the test as failed but goes on, since the fatal ASSERT macros cannot be used
  // in a function that returns a value. The caller then gets 0.
  ADD_FAILURE() << "no two free ports in a row";
  return 0;
}

// A gateway together with the log it writes. The order of the members matters: out is made first
// because the initializer of gw uses it. The logger is set to trace level so that tests can count
// the lower-level lines of the relay too.
struct Gateway {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<C> gw = std::make_unique<C>(logging::Root().with_output(out).with_level(logging::Severity::kTrace));

  // Brings the gateway to the started state. The state is checked as well as the result, because
  // Start also succeeds when the listener could not be made and then leaves the component
  // starting. A fatal failure in here ends this method, not the test that called it.
  void Start(nlohmann::json settings) {
    ASSERT_TRUE(gw->SetConfig(Config(std::move(settings))));
    ASSERT_TRUE(gw->Start(Context::Background()));
    ASSERT_EQ(gw->State(), types::v1::ComponentStarted);
  }
  // Reads the bound port at the moment of the call, since most tests configure port 0. After a
  // restart the port may differ, so a fresh channel has to be taken.
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(gw->GrpcPort()), grpc::InsecureChannelCredentials());
  }
};

// Has to run before the call starts, because the deadline and the metadata are fixed by then. The
// 30 s limit turns a call that hangs into a failed one, which also bounds the blocking reads in
// these tests. Empty metadata leaves a call with a deadline and no identity.
void Identify(grpc::ClientContext& call, const Metadata& md) {
  call.set_deadline(std::chrono::system_clock::now() + 30s);
  for (const auto& [k, v] : md) {
    call.AddMetadata(k, v);
  }
}

// The metadata by which a client names itself. The token is put in unchanged, and with no token
// the "authorization" entry is left out altogether, which is the missing-token case of the checks.
Metadata Who(const std::string& project, const std::string& callsign, const std::string& subsystem,
             const std::string& token = "") {
  Metadata md{{"r-p", project}, {"r-cs", callsign}, {"r-s", subsystem}};
  if (!token.empty()) {
    md.emplace_back("authorization", token);
  }
  return md;
}

// The simplest call that passes through the token check, used to see whether a client gets in. The
// temporary stub lasts until the end of the statement, and the call is synchronous, so it is over
// by then. Callers that want just the status leave records null.
grpc::Status ListReceivers(const std::shared_ptr<grpc::Channel>& channel, const Metadata& md,
                           pb::ReceiverRecords* records = nullptr) {
  grpc::ClientContext call;
  Identify(call, md);
  pb::ReceiverRecords ignored;
  return pb::ServiceCaller::NewStub(channel)->ListKnownReceivers(&call, {}, records != nullptr ? records : &ignored);
}

// Runs several configurations through one component, as the point is what a failed or later
// SetConfig leaves behind. An address of the wrong type, such as the number 7000, gives the same
// error as a missing one.
TEST(ServiceGateway, SettingsAreReadWithTheirDefaultsAndKeptAsTheRulesSay) {
  C gw;
  EXPECT_TRUE(gw.IsReceiver());
  for (const nlohmann::json& settings : {nlohmann::json::object(), nlohmann::json{{"address", 7000}}}) {
    auto configured = gw.SetConfig(Config(settings));
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().what(), "missing mandatory config setting 'address'");
  }
  for (const nlohmann::json& auth : {nlohmann::json(nullptr), nlohmann::json(5)}) {
    // With the null case the key is left out, and with 5 it has the wrong type; both have to end
    // in the same message. "address" and "webGateway" are valid, so the failure comes from
    // "authAddress" alone.
    nlohmann::json settings{{"address", "127.0.0.1:7000"}, {"webGateway", true}};
    if (!auth.is_null()) {
      settings["authAddress"] = auth;
    }
    auto configured = gw.SetConfig(Config(settings));
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().what(), "missing mandatory config setting 'authAddress'");
    // What came before it is stored; the component stays unconfigured.
    EXPECT_EQ(gw.address(), "127.0.0.1:7000");
    // No "webAddress" was given, so it is derived from "address" by taking the next port: 7000
    // gives 7001.
    EXPECT_EQ(gw.web_address(), "127.0.0.1:7001");
    EXPECT_TRUE(gw.web_gateway());
    // A failed SetConfig leaves some settings stored, yet Start must refuse to run on them, and
    // the state must not move.
    auto started = gw.Start(Context::Background());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().what(), "attempted to start component without configuration loaded");
    EXPECT_EQ(gw.State(), types::v1::ComponentStopped);
  }
  // The address is a string this time, but its port is not a number, and that is refused as well.
  auto bad = gw.SetConfig(Config({{"address", "127.0.0.1:x"}, {"authAddress", "http://127.0.0.1:1/jwks"}}));
  EXPECT_FALSE(bad);

  // Sets "health", "cloud" and "authenticate" to the opposite of their defaults, so that the next
  // configuration, which gives no usable value for them, shows which are kept and which fall back.
  ASSERT_TRUE(gw.SetConfig(Config({{"address", "127.0.0.1:7000"},
                                   {"authAddress", "http://127.0.0.1:1/jwks"},
                                   {"webAddress", ""},
                                   {"health", true},
                                   {"cloud", true},
                                   {"authenticate", false}})));
  EXPECT_EQ(gw.web_address(), "");
  EXPECT_TRUE(gw.health());
  EXPECT_EQ(gw.stage(), pb::CLOUD_GATEWAY);
  EXPECT_FALSE(gw.authenticate());
  // Absent: "health" keeps its value, the token check is on again, the
  // stage is the device's; anything but a bool is absent.
  ASSERT_TRUE(gw.SetConfig(Config(
      {{"address", "127.0.0.1:7000"}, {"authAddress", "http://127.0.0.1:1/jwks"}, {"cloud", "yes"}, {"health", 1}})));
  EXPECT_TRUE(gw.health());
  EXPECT_EQ(gw.stage(), pb::DEVICE_GATEWAY);
  EXPECT_TRUE(gw.authenticate());
  EXPECT_FALSE(gw.web_gateway());
  // An explicit false is what switches "health" off again after two configurations that had it on.
  ASSERT_TRUE(gw.SetConfig(
      Config({{"address", "127.0.0.1:7000"}, {"authAddress", "http://127.0.0.1:1/jwks"}, {"health", false}})));
  EXPECT_FALSE(gw.health());
}

// The names of the spans that ended, with their events' names.
class EndedSpans final : public tracer::SpanProcessor {
 public:
  // Spans may end on the gateway's threads while the test reads, hence the lock. Each event adds
  // its name and a semicolon, so two events named "log" give "log;log;". The list keeps every span
  // that ended, while the parent map holds the latest one of each name.
  void OnEnd(const tracer::SpanData& span) override {
    core::MutexLock lock(mu_);
    std::string events;
    for (const auto& e : span.events) {
      events += e.name + ";";
    }
    ended_.emplace_back(span.name, events);
    parents_[span.name] = span.parentID;
  }
  // Returns a copy made under the lock, so the caller's iterators stay valid while further spans
  // end.
  std::vector<std::pair<std::string, std::string>> ended() const {
    core::MutexLock lock(mu_);
    return ended_;
  }
  // Throws when no span of that name has ended, so a test first looks the name up in ended().
  tracer::SpanID parent(const std::string& name) const {
    core::MutexLock lock(mu_);
    return parents_.at(name);
  }

 private:
  mutable core::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> ended_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, tracer::SpanID> parents_ TARVO_GUARDED_BY(mu_);
};

TEST(ServiceGateway, StartsServesAndStopsAgainAndAgain) {
  Gateway g;
  auto spans = std::make_shared<EndedSpans>();
  // The provider is set before the start, because the span "MainThread" begins with the run and
  // has to be recorded through it.
  g.gw->tracing()->SetProvider(tracer::NewProvider({spans}));
  g.Start({{"address", "127.0.0.1:0"}, {"authAddress", "http://127.0.0.1:1/jwks"}, {"authenticate", false}});
  EXPECT_EQ(g.out->count("private network detected; TLS disabled"), 1U);
  // The entry's "address" is the setting as given, with port 0, and not the port that was bound.
  const auto open = ::tarvo::testing::LogEntriesWith(*g.out, "authorisation disabled; skipping auth check");
  ASSERT_EQ(open.size(), 1U);
  EXPECT_EQ(open[0]["level"], "warn");
  EXPECT_EQ(open[0].value("address", ""), "127.0.0.1:0") << "the warning names the gateway it is about";
  EXPECT_EQ(g.out->count("serving..."), 1U);
  // Started: a second Start is refused, configuration too.
  auto again = g.gw->Start(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), "attempted to start component which is already started");
  auto reconfigured = g.gw->SetConfig(Config({{"address", "127.0.0.1:0"}, {"authAddress", "x"}}));
  ASSERT_FALSE(reconfigured);
  EXPECT_EQ(reconfigured.error().what(), "attempted to load configuration while started");

  EXPECT_TRUE(ListReceivers(g.Channel(), Who("p1", "ops", "ui")).ok());
  // Every service is the callback API's: no thread of a synchronous pool waits.
  EXPECT_EQ(::tarvo::testing::ThreadsNamed([](std::string_view name) { return name.starts_with("grpcpp_sync"); }),
            0U);
  ASSERT_TRUE(g.gw->Stop());
  EXPECT_EQ(g.gw->State(), types::v1::ComponentStopped);
  EXPECT_EQ(g.gw->tables(), nullptr);
  for (const char* line : {"server is stopping...", "server has stopped.", "finished serving"}) {
    EXPECT_EQ(g.out->count(line), 1U) << line;
  }
  // The run's span got its shutdown lines as events; the hang-up's span is a pass of its own.
  const auto ended = spans->ended();
  const auto main = std::find_if(ended.begin(), ended.end(), [](const auto& s) { return s.first == "MainThread"; });
  ASSERT_NE(main, ended.end());
  EXPECT_EQ(main->second, "log;log;");
  EXPECT_EQ(spans->parent("MainThread"), tracer::SpanID{}) << "a root span";
  // A second stop is an error and not a silent success, so code that may stop twice has to look at
  // the state or accept the failure.
  auto stopped = g.gw->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().what(), "attempted to stop component which is not started");

  // The settings held start it again, with new tables.
  ASSERT_TRUE(g.gw->Start(Context::Background()));
  EXPECT_EQ(g.gw->State(), types::v1::ComponentStarted);
  // The tables were null after the stop, so a value here means that this start made its own. The
  // call below takes a new channel because the port was chosen anew.
  EXPECT_NE(g.gw->tables(), nullptr);
  EXPECT_TRUE(ListReceivers(g.Channel(), Who("p1", "ops", "ui")).ok());
  ASSERT_TRUE(g.gw->Stop());
}

// The first gateway holds its port for the whole test, and the second is told to serve on that
// same port. Being declared first, the holder is destroyed last.
TEST(ServiceGateway, AnAddressThatCannotBeServedLeavesTheComponentStarting) {
  Gateway holder;
  holder.Start({{"address", "127.0.0.1:0"}, {"authAddress", "x"}, {"authenticate", false}});
  Gateway g;
  ASSERT_TRUE(g.gw->SetConfig(Config({{"address", "127.0.0.1:" + std::to_string(holder.gw->GrpcPort())},
                                      {"authAddress", "x"},
                                      {"authenticate", false}})));
  // Start reports success although the listener failed; the failure shows in the log and in the
  // state, which stays at starting. A caller that needs a serving gateway therefore has to check
  // the state. Stop works from this state too.
  ASSERT_TRUE(g.gw->Start(Context::Background()));
  EXPECT_EQ(g.gw->State(), types::v1::ComponentStarting);
  EXPECT_EQ(g.out->count("failed to create listener"), 1U);
  EXPECT_TRUE(g.gw->Start(Context::Background()));  // starting: nothing happens
  ASSERT_TRUE(g.gw->Stop());
  EXPECT_EQ(g.gw->State(), types::v1::ComponentStopped);
}

// One exchange on a reflection stream through the generic API: the
// list_services request (field 7, empty); the answer's bytes, or the status.
std::pair<std::string, grpc::Status> ListServices(const std::shared_ptr<grpc::Channel>& channel,
                                                  const std::string& method, const Metadata& md) {
  // The generic stub takes the method as a path, so the same code drives both reflection versions
  // without generated classes for either.
  grpc::GenericStub stub(channel);
  grpc::ClientContext call;
  Identify(call, md);
  grpc::CompletionQueue cq;
  auto stream = stub.PrepareCall(&call, method, &cq);
  void* tag = nullptr;
  bool ok = false;
  // Waits for the one operation under way and checks that its tag is the expected one. Each
  // operation is started after the previous one has completed, so the tags 1 to 5 arrive in that
  // order. The returned flag is false when a read found no message.
  const auto step = [&](int n) {
    EXPECT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(tag, reinterpret_cast<void*>(n));
    return ok;
  };
  stream->StartCall(reinterpret_cast<void*>(1));
  step(1);
  // The first byte 0x3a is 58, which is 7 * 8 + 2: field 7 with wire type 2, a length-delimited
  // value. The second byte is its length, 0. The size is passed explicitly because a string built
  // from the literal alone would end before the zero byte.
  const std::string request("\x3a\x00", 2);
  grpc::Slice slice(request);
  grpc::ByteBuffer out(&slice, 1);
  stream->Write(out, reinterpret_cast<void*>(2));
  step(2);
  grpc::ByteBuffer in;
  stream->Read(&in, reinterpret_cast<void*>(3));
  std::string answer;
  // When the gateway refuses the stream, the read completes without a message. The answer then
  // stays empty, and the reason comes with the status from Finish.
  if (step(3)) {
    std::vector<grpc::Slice> slices;
    (void)in.Dump(&slices);
    for (const auto& piece : slices) {
      answer.append(reinterpret_cast<const char*>(piece.begin()), piece.size());
    }
  }
  stream->WritesDone(reinterpret_cast<void*>(4));
  step(4);
  grpc::Status status;
  stream->Finish(&status, reinterpret_cast<void*>(5));
  step(5);
  // A completion queue has to be shut down and drained before it is destroyed, so the loop runs
  // until Next reports that nothing is left.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return {answer, status};
}

TEST(ServiceGateway, EveryCallNeedsATokenButTheOlderReflectionStream) {
  // Declared before the gateway and so destroyed after it, since the gateway fetches its key set
  // from this provider's address.
  testing::gateway::IdentityProvider idp;
  Gateway g;
  g.Start({{"address", "127.0.0.1:0"}, {"authAddress", idp.url()}});
  auto channel = g.Channel();
  const grpc::Status refused = ListReceivers(channel, Who("p1", "ops", "ui"));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAUTHENTICATED) << refused.error_message();
  // The key set is fetched on the client's own schedule: wait for the first.
  ASSERT_TRUE(g.gw->token_client()->WaitFirst(Context::Background()));
  const grpc::Status passed = ListReceivers(channel, Who("p1", "ops", "ui", idp.RobotToken("p1", "ops")));
  EXPECT_TRUE(passed.ok()) << passed.error_code() << " " << passed.error_message();

  // The v1alpha reflection stream answers without a token, naming the
  // gateway's services; the v1 stream needs one.
  auto [answer, status] = ListServices(channel, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", {});
  EXPECT_TRUE(status.ok()) << status.error_message();
  for (const char* service : {"placemat.v1.ServiceReceiver", "placemat.v1.ServiceCaller",
                              "placemat.v1.WebServiceCaller"}) {
    // Service names stand as plain text inside the encoded answer, so a search in the raw bytes
    // finds them without parsing the message.
    EXPECT_NE(answer.find(service), std::string::npos) << service;
  }
  const std::string v1 = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
  auto [none, refusedV1] = ListServices(channel, v1, {});
  EXPECT_EQ(refusedV1.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(none.empty());
  auto [listed, passedV1] = ListServices(channel, v1, Who("p1", "ops", "ui", idp.RobotToken("p1", "ops")));
  EXPECT_TRUE(passedV1.ok()) << passedV1.error_message();
  EXPECT_NE(listed.find("placemat.v1.WebServiceCaller"), std::string::npos);

  // A reflection stream left open ends with the stop, which waits for it.
  grpc::GenericStub stub(channel);
  // This client neither writes nor half-closes, so nothing on its side ends the stream before its
  // 30 s deadline. The completed StartCall is awaited first, so that the call is under way when
  // the stop begins.
  grpc::ClientContext open;
  Identify(open, {});
  grpc::CompletionQueue cq;
  auto stream = stub.PrepareCall(&open, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
  stream->StartCall(reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  ASSERT_TRUE(cq.Next(&tag, &ok));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(g.gw->Stop());
  grpc::Status closed;
  stream->Finish(&closed, reinterpret_cast<void*>(2));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  // Finished by the gateway; the status may be lost with the connection
  // as the server goes right after.
  EXPECT_TRUE(closed.ok() || closed.error_code() == grpc::StatusCode::CANCELLED) << closed.error_message();
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

TEST(ServiceGateway, TheHealthServerAtTheNextPortFollowsTheGateway) {
  // Real port numbers are needed here rather than port 0, because the health server takes the port
  // after the gateway's, and the test has to know that it is free.
  const int port = FreePortPair();
  Gateway g;
  g.Start({{"address", "127.0.0.1:" + std::to_string(port)}, {"authAddress", "x"}, {"authenticate", false},
           {"health", true}});
  ASSERT_EQ(g.gw->HealthPort(), port + 1);
  auto health = grpc::health::v1::Health::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port + 1), grpc::InsecureChannelCredentials()));
  grpc::ClientContext check;
  Identify(check, {});
  grpc::health::v1::HealthCheckResponse response;
  // The request names no service, which in the health protocol asks about the server as a whole.
  // The unknown name further down has to fail with NOT_FOUND instead of reporting some state.
  ASSERT_TRUE(health->Check(&check, {}, &response).ok());
  EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  grpc::ClientContext unknown;
  Identify(unknown, {});
  grpc::health::v1::HealthCheckRequest other;
  other.set_service("nothing");
  EXPECT_EQ(health->Check(&unknown, other, &response).error_code(), grpc::StatusCode::NOT_FOUND);

  // A watcher sees SERVING, then NOT_SERVING as the gateway stops, then its end.
  grpc::ClientContext watch;
  Identify(watch, {});
  auto stream = health->Watch(&watch, {});
  // The first state is read before the stop, so the watcher is known to be registered when the
  // state changes.
  ASSERT_TRUE(stream->Read(&response));
  EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  ASSERT_TRUE(g.gw->Stop());
  // The change to NOT_SERVING has to go out before the health server shuts down. If the server
  // went first, this read would fail and a watcher would lose the stream without learning why.
  ASSERT_TRUE(stream->Read(&response));
  EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  EXPECT_FALSE(stream->Read(&response));
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(g.gw->HealthPort(), 0);
}

// Without "webAddress" the web endpoint takes the port after the gateway's, which is also the
// health server's. The web endpoint is bound first and keeps it. The missing health server does
// not hold up the start, as the helper still sees the started state.
TEST(ServiceGateway, TheHealthServerLosesItsPortToTheDefaultWebAddress) {
  const int port = FreePortPair();
  Gateway g;
  g.Start({{"address", "127.0.0.1:" + std::to_string(port)}, {"authAddress", "x"}, {"authenticate", false},
           {"health", true}, {"webGateway", true}});
  EXPECT_EQ(g.gw->WebPort(), port + 1);
  EXPECT_EQ(g.out->count("started web server"), 1U);
  EXPECT_EQ(g.out->count("failed to create health listener"), 1U);
  EXPECT_EQ(g.gw->HealthPort(), 0);
  ASSERT_TRUE(g.gw->Stop());
}

using ReceiverStream = grpc::ClientReaderWriter<pb::ResponseChannelMessage, pb::RequestChannelMessage>;
using CallerStream = grpc::ClientReaderWriter<pb::RequestChannelMessage, pb::ResponseChannelMessage>;

// Keeps a stream together with its context. The stream refers to the context, so the context is
// declared first and destroyed last, and the pair lives on the heap because a ClientContext cannot
// be moved.
template <class Stream>
struct Client {
  grpc::ClientContext call;
  std::unique_ptr<Stream> stream;
};

// Returns as soon as the stream is opened, which may be before the gateway has entered the
// receiver in its table. Tests that send a request to it call AwaitReceivers in between.
std::unique_ptr<Client<ReceiverStream>> Receive(const std::shared_ptr<grpc::Channel>& channel, const Metadata& md) {
  auto c = std::make_unique<Client<ReceiverStream>>();
  Identify(c->call, md);
  c->stream = pb::ServiceReceiver::NewStub(channel)->RegisterReceiver(&c->call);
  return c;
}

std::unique_ptr<Client<CallerStream>> Call(const std::shared_ptr<grpc::Channel>& channel, const Metadata& md) {
  auto c = std::make_unique<Client<CallerStream>>();
  Identify(c->call, md);
  c->stream = pb::ServiceCaller::NewStub(channel)->CallServices(&c->call);
  return c;
}

// Polls the gateway's table until it holds exactly n receivers. The gateway must be running, as
// the tables are null while it is stopped.
void AwaitReceivers(C& gw, std::size_t n) {
  ASSERT_TRUE(::tarvo::testing::Eventually(
      [&] {
        pb::ReceiverRecords records;
        gw.tables()->ListReceivers(std::nullopt, records);
        return static_cast<std::size_t>(records.records_size()) == n;
      },
      ::tarvo::testing::kTestWait))
      << "receivers did not register";
}

// One request under the given hash. The path in the header's source field names the receiver that
// is to get the call, not the caller: with "rover" it reaches the receiver registered as p1,
// rover, main. A web call takes the single request out of this message.
pb::RequestChannelMessage Requests(const std::string& hash, const std::string& callsign) {
  pb::RequestChannelMessage message;
  auto* request = message.mutable_requests()->add_requests();
  request->mutable_uid()->set_hash(hash);
  auto* path = request->mutable_header()->mutable_source()->mutable_path();
  path->set_project("p1");
  path->set_callsign(callsign);
  path->set_subsystem("main");
  return message;
}

// Reads the next message that is not a heartbeat.
template <class Stream, class Message>
bool ReadAnswer(Stream& stream, Message& message) {
  // Blocks until an answer or the end of the stream, and false means the stream ended. Heartbeats
  // can arrive between any two messages, so a test that counted plain reads would depend on
  // timing.
  while (stream.Read(&message)) {
    if (!message.has_heartbeat()) {
      return true;
    }
  }
  return false;
}

// A receiver is a robot offering its own services: behind the token check
// it registers only with that robot's own token. A user's token of its
// project is refused and logged without the token, unless the setting lets
// other tokens in as before.
TEST(ServiceGateway, AReceiverRegistersOnlyWithItsRobotsOwnToken) {
  testing::gateway::IdentityProvider idp;
  const std::string user = idp.Sign(idp.UserClaims({{"p1"}}));
  struct Case {
    const char* name;
    bool allowOthers;
    std::string token;
    bool registers;
  };
  for (const Case& c : {Case{"the robot's own", false, idp.RobotToken("p1", "rover"), true},
                        Case{"a user's", false, user, false},
                        Case{"a user's, allowed by the setting", true, user, true}}) {
    SCOPED_TRACE(c.name);
    // Every case gets a gateway of its own, so the log and the table start out empty and the
    // counts below belong to this case.
    Gateway g;
    g.Start({{"address", "127.0.0.1:0"}, {"authAddress", idp.url()}, {"allowUserTokensForRobots", c.allowOthers}});
    ASSERT_TRUE(g.gw->token_client()->WaitFirst(Context::Background()));
    auto receiver = Receive(g.Channel(), Who("p1", "rover", "main", c.token));
    const auto refusals = [&] {
      return ::tarvo::testing::LogEntriesWith(*g.out, "refused a robot connection without the robot's own token");
    };
    if (c.registers) {
      // Being listed in the table is the proof of admission; an open stream alone would not show
      // it.
      AwaitReceivers(*g.gw, 1);
      EXPECT_TRUE(refusals().empty());
      receiver->call.TryCancel();
      (void)receiver->stream->Finish();
    } else {
      pb::RequestChannelMessage message;
      EXPECT_FALSE(receiver->stream->Read(&message));
      const grpc::Status refused = receiver->stream->Finish();
      EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(refused.error_message(), gateway::kRobotTokenRequired);
      // The log is read right after Finish without waiting, so the refusal has to be logged before
      // the status reaches the client.
      const auto lines = refusals();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["callsign"], "rover");
      EXPECT_EQ(lines[0]["token"], "user");
      // The entry's "token" field holds the kind of token, here "user". The whole entry is
      // searched for the token itself, so it may not turn up under another field either.
      EXPECT_EQ(lines[0].dump().find(user), std::string::npos);
      pb::ReceiverRecords records;
      g.gw->tables()->ListReceivers(std::nullopt, records);
      EXPECT_EQ(records.records_size(), 0);
    }
    ASSERT_TRUE(g.gw->Stop());
  }
}

TEST(ServiceGateway, TheMonitorEndsACallWhoseReceiverHasGoneWithinASecond) {
  Gateway g;
  g.Start({{"address", "127.0.0.1:0"}, {"authAddress", "x"}, {"authenticate", false}, {"cloud", true}});
  auto channel = g.Channel();
  auto receiver = Receive(channel, Who("p1", "rover", "main"));
  AwaitReceivers(*g.gw, 1);
  auto caller = Call(channel, Who("p1", "ops", "ui"));
  ASSERT_TRUE(caller->stream->Write(Requests("t1", "rover")));
  pb::RequestChannelMessage got;
  // The receiver takes the request but sends no result, which leaves the call open. The caller's
  // first answer is the gateway's own acknowledgement, and its stage follows the "cloud" setting.
  ASSERT_TRUE(ReadAnswer(*receiver->stream, got));
  pb::ResponseChannelMessage ack;
  ASSERT_TRUE(ReadAnswer(*caller->stream, ack));
  EXPECT_EQ(ack.responses().responses(0).ack().stage(), pb::CLOUD_GATEWAY);

  // From here no answer can come from the receiver, so the next one the caller reads must be made
  // by the monitor.
  receiver->call.TryCancel();
  (void)receiver->stream->Finish();
  const auto gone = std::chrono::steady_clock::now();
  pb::ResponseChannelMessage result;
  ASSERT_TRUE(ReadAnswer(*caller->stream, result));
  // Passes come a second apart, so the result is due after one pass at the latest, and the other
  // second is slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 2s);
  ASSERT_EQ(result.responses().responses_size(), 1);
  EXPECT_EQ(result.responses().responses(0).uid().hash(), "t1");
  EXPECT_EQ(result.responses().responses(0).result().status(), pb::TIMED_OUT);
  // The empty message tells this end apart from that of a call without progress, which has the
  // same status but says "timed out waiting for responses".
  EXPECT_EQ(result.responses().responses(0).result().message(), "");
  EXPECT_EQ(g.out->count("killing off transaction without endpoint"), 1U);
  caller->stream->WritesDone();
  EXPECT_TRUE(caller->stream->Finish().ok());
  ASSERT_TRUE(g.gw->Stop());
}

// Fifty calls whose receiver has gone and whose callers never took a
// thing: the monitor waits up to 2 s on each final result, outside the
// table's lock, so a call to another receiver goes on meanwhile; the stop
// cuts those waits short.
TEST(ServiceGateway, AMonitorPassEndingAbandonedCallsHoldsUpNoOtherCall) {
  Gateway g;
  g.Start({{"address", "127.0.0.1:0"}, {"authAddress", "x"}, {"authenticate", false}});
  auto channel = g.Channel();
  auto receiver = Receive(channel, Who("p1", "rover", "main"));
  AwaitReceivers(*g.gw, 1);
  // Plays the receiver on its own thread, answering each request with success under the request's
  // uid. It runs until the gateway's stop ends the stream.
  std::thread answering([&] {
    pb::RequestChannelMessage got;
    while (receiver->stream->Read(&got)) {
      for (const auto& request : got.requests().requests()) {
        pb::ResponseChannelMessage result;
        auto* r = result.mutable_responses()->add_responses();
        *r->mutable_uid() = request.uid();
        r->mutable_result()->set_status(pb::COMPLETE_SUCCESS);
        (void)receiver->stream->Write(result);
      }
    }
  });
  {
    auto tables = g.gw->tables();
    ::uri::v1::TarvoURI ghost;
    ghost.mutable_path()->set_project("p1");
    ghost.mutable_path()->set_callsign("ghost");
    ghost.mutable_path()->set_subsystem("main");
    // The records go straight into the table, under the lock that guards it. No receiver is
    // registered as "ghost", and nothing serves the records' responses, so nobody takes the final
    // results. The block ends before the wait below, since a monitor pass needs this lock as well.
    core::WriterLock lock(tables->liveTransactionsLock);
    for (int i = 0; i < 50; ++i) {
      pb::ServiceCallUID uid;
      uid.set_hash("gone-" + std::to_string(i));
      tables->liveTransactions[placemat::service_gateway::MakeTxid(&uid, "p1")] =
          placemat::service_gateway::NewTransactionRecord(ghost);
    }
  }
  (void)::tarvo::testing::Eventually([&] { return g.out->count("killing off transaction without endpoint") >= 50; }, ::tarvo::testing::kTestWait);
  ASSERT_EQ(g.out->count("killing off transaction without endpoint"), 50U);
  // The clock starts once all fifty calls have been picked up, so the web call runs while their
  // results are still waiting to be taken.
  const auto begun = std::chrono::steady_clock::now();
  grpc::ClientContext web;
  Identify(web, Who("p1", "ops", "ui"));
  auto reader =
      pb::WebServiceCaller::NewStub(channel)->CallService(&web, Requests("quick", "rover").requests().requests(0));
  pb::ResponseChannelMessage message;
  while (reader->Read(&message)) {
  }
  EXPECT_TRUE(reader->Finish().ok());
  // Far below the 2 s of even one of the results still being handed over.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  // Fewer than fifty timeouts means that some of the waits were still open when the web call
  // finished, so the two really overlapped.
  EXPECT_LT(g.out->count("timed out sending the final response back to transaction caller"), 50U);

  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(g.gw->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  // Joined after the stop, because it is the stop that makes the thread's Read return false.
  answering.join();
}

// On the manual clock: a call that makes no progress ends between 10 and
// 11 s after its start, and an answer that counts as progress moves that
// limit; the monitor pass comes every second.
TEST(ServiceGateway, ACallWithoutProgressEndsBetweenTenAndElevenSecondsAfterItsLast) {
  // Put in place before the gateway is made, so that the upkeep timer and the times in the records
  // follow this clock from the start.
  core::ScopedManualClock clock;
  Gateway g;
  g.Start({{"address", "127.0.0.1:0"}, {"authAddress", "x"}, {"authenticate", false}});
  auto tables = g.gw->tables();
  const placemat::service_gateway::CallContext key{.project = "p1", .callsign = "rover", .subsystem = "main"};
  {
    // A receiver entered by hand, without a stream. It has to be there because a call whose
    // receiver is missing is ended by the monitor straight away, which would hide the limit tested
    // here.
    core::WriterLock lock(tables->connectedReceiversLock);
    tables->InsertReceiverLocked(key, std::make_shared<placemat::service_gateway::connectedReceiverRecord>());
  }
  // Two calls: "idle" never progresses, "busy" does at 6 s.
  std::map<std::string, std::shared_ptr<placemat::service_gateway::liveTransactionRecord>> records;
  auto ended = std::make_shared<core::Channel<std::string>>();
  for (const std::string hash : {"idle", "busy"}) {
    ::uri::v1::TarvoURI target;
    target.mutable_path()->set_project("p1");
    target.mutable_path()->set_callsign("rover");
    target.mutable_path()->set_subsystem("main");
    auto record = placemat::service_gateway::NewTransactionRecord(target);
    // Takes the final result in place of a caller and passes it on as text, for example
    // "idle:TIMED_OUT:timed out waiting for responses". The channel is captured by shared
    // ownership, so it stays valid for as long as a record keeps the callback.
    record->response->serve(
        [ended](placemat::service_gateway::ResponseMessage m) {
          const auto& r = m->responses().responses(0);
          return ended->send(r.uid().hash() + ":" + pb::ResultStatus_Name(r.result().status()) + ":" +
                             r.result().message());
        },
        [] {});
    pb::ServiceCallUID uid;
    uid.set_hash(hash);
    core::WriterLock lock(tables->liveTransactionsLock);
    tables->liveTransactions[placemat::service_gateway::MakeTxid(&uid, "p1")] = record;
    records[hash] = record;
  }
  // Counts the line that a pass logs, which tells the loop that a pass has taken place.
  const auto passes = [&] { return g.out->count("monitor transactions - locked transactions"); };
  std::map<int, std::vector<std::string>> endedAt;
  for (int second = 1; second <= 17; ++second) {
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s, 10s)) << second;
    // The order is what makes a step exact: first the timer must be armed for the next second,
    // then the count is taken, and then the clock moves. Moving the clock before the timer is
    // armed could skip a pass, and counting afterwards could miss one.
    const std::size_t before = passes();
    clock.Advance(1s);
    ASSERT_TRUE(testing::Eventually([&] { return passes() > before; })) << second;
    // Over before the clock moves again, so that no tick comes during it.
    ASSERT_TRUE(testing::Eventually([&] { return !g.gw->UpkeepRunning(); })) << second;
    while (auto e = ended->try_receive()) {
      endedAt[second].push_back(*e);
    }
    // Stands for progress at 6 s. The pass of this second is over, and the lock is still taken
    // because the monitor uses the same records.
    if (second == 6) {
      core::WriterLock lock(tables->liveTransactionsLock);
      records["busy"]->lastResponse = time::v1::Now();
    }
  }
  // A call ends once more than 10 s have gone by since its last progress. "idle" starts at 0, so
  // the pass at 10 spares it and the one at 11 ends it. "busy" counts from 6: 16 - 6 is 10 and not
  // enough, 17 - 6 is 11.
  EXPECT_EQ(endedAt, (std::map<int, std::vector<std::string>>{
                         {11, {"idle:TIMED_OUT:timed out waiting for responses"}},
                         {17, {"busy:TIMED_OUT:timed out waiting for responses"}}}));
  {
    // The stop hangs up on the receivers in the table, and this one has no stream that could end,
    // so it is taken out first.
    core::WriterLock lock(tables->connectedReceiversLock);
    tables->connectedReceivers.clear();
  }
  ASSERT_TRUE(g.gw->Stop());
}

TEST(ServiceGateway, StoppingHangsUpOnEveryReceiverAndEndsEveryCall) {
  Gateway g;
  g.Start({{"address", "127.0.0.1:0"}, {"authAddress", "x"}, {"authenticate", false}});
  auto channel = g.Channel();
  auto first = Receive(channel, Who("p1", "rover", "main"));
  auto second = Receive(channel, Who("p1", "dozer", "main"));
  AwaitReceivers(*g.gw, 2);
  auto caller = Call(channel, Who("p1", "ops", "ui"));
  // Two calls are open when the stop comes, one over each caller service and each with a different
  // receiver. Both requests are read by their receivers first, so the calls are known to be live.
  ASSERT_TRUE(caller->stream->Write(Requests("s1", "rover")));
  pb::RequestChannelMessage got;
  ASSERT_TRUE(ReadAnswer(*first->stream, got));
  grpc::ClientContext web;
  Identify(web, Who("p1", "ops", "ui"));
  auto webCall =
      pb::WebServiceCaller::NewStub(channel)->CallService(&web, Requests("s2", "dozer").requests().requests(0));
  ASSERT_TRUE(ReadAnswer(*second->stream, got));

  ASSERT_TRUE(g.gw->Stop());
  EXPECT_EQ(g.out->count("hung up on receiver"), 2U);
  EXPECT_EQ(g.out->count("timed out trying to hang up"), 0U);
  for (auto* r : {first.get(), second.get()}) {
    // Messages sent before the hang-up, such as heartbeats, may still be queued, so they are read
    // off before the status is taken. Receivers get a different text from the callers, who see
    // ABORTED.
    while (r->stream->Read(&got)) {
    }
    const grpc::Status ended = r->stream->Finish();
    EXPECT_EQ(ended.error_message(), "server-side hang-up: server is shutting down");
  }
  pb::ResponseChannelMessage message;
  while (caller->stream->Read(&message)) {
  }
  const grpc::Status ended = caller->stream->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(ended.error_message(), "server is shutting down");
  while (webCall->Read(&message)) {
  }
  const grpc::Status webEnded = webCall->Finish();
  EXPECT_EQ(webEnded.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(webEnded.error_message(), "server is shutting down");
}

TEST(ServiceGateway, CallsAndRestartsGiveBackTheirThreadsAndDescriptors) {
  Gateway g;
  g.Start({{"address", "127.0.0.1:0"}, {"authAddress", "x"}, {"authenticate", false}});
  // One round of use followed by a restart. It makes two calls for each count: one whose caller
  // leaves without reading anything, and one web call that is answered properly. The round ends
  // with the gateway started again, so measurements taken after two rounds compare the same state.
  auto session = [&](int calls) {
    auto channel = g.Channel();
    auto receiver = Receive(channel, Who("p1", "rover", "main"));
    AwaitReceivers(*g.gw, 1);
    for (int i = 0; i < calls; ++i) {
      auto caller = Call(channel, Who("p1", "ops", "ui"));
      ASSERT_TRUE(caller->stream->Write(Requests("c" + std::to_string(i), "rover")));
      pb::RequestChannelMessage got;
      ASSERT_TRUE(ReadAnswer(*receiver->stream, got));
      caller->call.TryCancel();
      (void)caller->stream->Finish();
      grpc::ClientContext web;
      Identify(web, Who("p1", "ops", "ui"));
      auto reader = pb::WebServiceCaller::NewStub(channel)->CallService(&web, Requests("w" + std::to_string(i), "rover").requests().requests(0));
      ASSERT_TRUE(ReadAnswer(*receiver->stream, got));
      pb::ResponseChannelMessage result;
      // Calling mutable_result on the response marks a result as present even though no field of
      // it is set, and that result is what ends the web call.
      result.mutable_responses()->add_responses()->mutable_uid()->set_hash("w" + std::to_string(i));
      result.mutable_responses()->mutable_responses(0)->mutable_result();
      ASSERT_TRUE(receiver->stream->Write(result));
      pb::ResponseChannelMessage message;
      while (reader->Read(&message)) {
      }
      EXPECT_TRUE(reader->Finish().ok());
    }
    receiver->stream->WritesDone();
    (void)receiver->stream->Finish();
    ASSERT_TRUE(g.gw->Stop());
    ASSERT_TRUE(g.gw->Start(Context::Background()));
  };
  // gRPC's own pools (its executors and timers) grow and shrink as they
  // please: every other thread counts.
  const ::tarvo::testing::ThreadFilter ours = [](std::string_view name) {
    // Linux keeps at most 15 characters of a thread's name, so the longer names are matched in
    // their cut form: "default-executo" is exactly 15 characters long.
    return !name.starts_with("default-executo") && !name.starts_with("grpc_global_tim") &&
           !name.starts_with("event_engine") && !name.starts_with("resolver-execut");
  };
  // A short round comes first, so that whatever is created on first use is already part of the
  // baseline. The round of 50 makes 100 calls, so even one thread or descriptor kept per call
  // would stand out clearly.
  session(2);
  const auto baseline = ::tarvo::testing::ProcessResources::Now(ours);
  session(50);
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, std::chrono::seconds(10), {}, ours));
  ASSERT_TRUE(g.gw->Stop());
}

// Every method of the three relay services, over gRPC (grpc-js) and
// gRPC-Web (connect-node, and the hand-framed client for the streaming
// requests), is refused without a valid token, before any relay code: a
// missing token with Unauthenticated, every later refusal with Unknown.
TEST(ServiceGateway, EveryMethodOfItsServicesRefusesABadTokenOverBothTransports) {
  testing::gateway::IdentityProvider idp;
  Gateway g;
  // The web address is given with port 0 so that a free port is picked for it, and the bound one
  // is then read from WebPort.
  g.Start({{"address", "127.0.0.1:0"},
           {"authAddress", idp.url()},
           {"webGateway", true},
           {"webAddress", "127.0.0.1:0"}});
  ASSERT_NE(g.gw->WebPort(), 0);
  // The key set is held once a call with a valid token passes.
  ASSERT_TRUE(::tarvo::testing::Eventually(
      [&] { return ListReceivers(g.Channel(), Who("p1", "ops", "ui", idp.RobotToken("p1", "ops"))).ok(); },
      ::tarvo::testing::kTestWait));
  // Runs after a valid token has passed, so the refusals are due to the tokens themselves and not
  // to a key set that has yet to arrive.
  testing::gateway::ExpectEveryMethodRefused(
      {.grpc_port = g.gw->GrpcPort(),
       .web_port = g.gw->WebPort(),
       .services = {pb::ServiceReceiver::service_full_name(), pb::ServiceCaller::service_full_name(),
                    pb::WebServiceCaller::service_full_name()},
       .proto_dirs = {TARVO_SERVICE_GATEWAY_PROTO_DIR, "/usr/include"},
       .proto_files = {"placemat/v1/placemat.proto"}},
      testing::gateway::BadTokens(idp, true));
  // No bad call got as far as the relay, where a connecting caller is logged. The valid
  // ListKnownReceivers calls above do not log this line either, so the count stays at zero.
  EXPECT_EQ(g.out->count("services caller connected"), 0u);
}

}  // namespace
}  // namespace tarvo::kinds::service_gateway
