// The telemetry gateway's services on a loopback gRPC server, called by C++
// clients of both wire versions: sender registration, intake, receivers'
// registration and requests.
#include "marmalade/server/server.h"

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <fmt/format.h>

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/types/uri.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "marmalade/metrics/metrics.h"
#include "marmalade/receiver/channel.h"
#include "marmalade/sender/sender.h"
#include "testing/marmalade/span_recorder.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::marmalade::server {
namespace {

namespace pbv1 = ::marmalade::v1;
namespace pbv2 = ::telemetry::v2;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using tarvo::testing::LogEntriesWith;
using tarvo::testing::marmalade::SpanRecorder;
using Metadata = std::map<std::string, std::string>;

// Default caller identity: project p1 and callsign r1, the pair under which tests look the sender
// up in the registry. The whole authorization value, "Bearer " included, comes back as the token
// of the connected event, so changing it here changes what that test must expect.
const Metadata kR1{{"r-p", "p1"}, {"r-cs", "r1"}, {"r-v", "dev"}, {"authorization", "Bearer t1"}};

// Keeps every platform event the services send.
class RecordingWicket final : public metrics::WicketServicer {
 public:
  struct Event {
    std::string type, source, id;
    // Holds a different type for each kind of event: a string map for a connect, a TarvoURIPath
    // for a disconnect. any_cast must name exactly the stored type, or it throws.
    std::any data;
  };
  // Agent events are accepted but not kept, so the sizes and indexes that tests check on Events()
  // count platform events alone.
  Status SendAgentEvent(const Context&, const ::tumbler::v1::TarvoEvent*, std::string) override { return Ok(); }
  Status SendPlatformEvent(const Context&, std::string type, std::string source, std::string id,
                           std::any data) override {
    // Handlers run on the gRPC server's threads while the test thread polls Events(), so both
    // sides take the lock. Events() returns a copy, which a test can index after the lock is gone.
    const core::MutexLock lock(mu_);
    events_.push_back({std::move(type), std::move(source), std::move(id), std::move(data)});
    return Ok();
  }
  std::vector<Event> Events() {
    const core::MutexLock lock(mu_);
    return events_;
  }

 private:
  core::Mutex mu_;
  std::vector<Event> events_ TARVO_GUARDED_BY(mu_);
};

// Each RPC needs a context of its own, since a ClientContext cannot serve a second call. It is
// held by pointer because it cannot be moved, while the call structs that own it are returned and
// moved.
std::unique_ptr<grpc::ClientContext> Call(const Metadata& md) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  for (const auto& [k, v] : md) {
    ctx->AddMetadata(k, v);
  }
  // A bound on every call: a stream the server fails to end finishes with a deadline error instead
  // of hanging the test. It is twice kTestWait so that an Eventually inside a call gives up first.
  // It uses the system clock, so a manual clock does not shift it.
  ctx->set_deadline(std::chrono::system_clock::now() + 2 * kTestWait);
  return ctx;
}

template <class Config>
struct SenderCall {
  // Declared before the reader so that it is destroyed after it: the context must outlive the call
  // that uses it.
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientReader<Config>> reader;
  // The next message that is not a keep-alive.
  std::optional<Config> Next() {
    Config msg;
    while (reader->Read(&msg)) {
      // The size test comes first, so index 0 is read only when there is exactly one action. A
      // lone "noop" is skipped, a lone "unsubscribe" is returned, and a message with two actions
      // is returned even if the first is a noop.
      if (msg.requestedactions_size() != 1 || msg.requestedactions(0).operation() != "noop") {
        return msg;
      }
    }
    // Read returned false, so the stream is over; the caller gets the reason from
    // reader->Finish().
    return std::nullopt;
  }
};

struct ReceiverCall {
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientReader<pbv1::TelemetryMessage>> reader;
  // Stays empty when the server did not open the stream with its "subscribed" message, which is
  // how a test recognizes a refused registration.
  std::string id;
  // The next telemetry message (heartbeats skipped).
  std::optional<pbv1::TelemetryMessage> Next() {
    pbv1::TelemetryMessage msg;
    while (reader->Read(&msg)) {
      if (msg.source() != "/tarvo/agent/telemetry/noop") {
        return msg;
      }
    }
    return std::nullopt;
  }
};

class GatewayServices : public ::testing::Test {
 protected:
  // The tracer provider is set before the server starts, so no call runs without it. Port 0 lets
  // the system pick a free port, which BuildAndStart writes to port_; the channel can therefore be
  // made only afterwards. Both stubs share that one channel.
  void SetUp() override {
    v1_.SetProvider(provider_);
    v2_.SetProvider(provider_);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&v1_);
    builder.RegisterService(&v2_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    stub1_ = pbv1::TelemetryGateway::NewStub(channel);
    stub2_ = pbv2::TelemetrySender::NewStub(channel);
  }
  // Cancels the context the shared pieces were built on, then shuts down with a deadline of now.
  // Registrations are streams that stay open, so a shutdown that waited for them to finish by
  // themselves would hang; an expired deadline cancels them.
  void TearDown() override {
    root_.second();
    server_->Shutdown(std::chrono::system_clock::now());
  }

  std::size_t logged(const std::string& text) { return LogEntriesWith(*out_, text).size(); }

  // A registration, once the registry holds its sender.
  template <class Config = pbv1::ConfigMessage>
  SenderCall<Config> registerSender(const Metadata& md = kR1) {
    // The call is only started when this function returns, and nothing has been read from it. A
    // test that needs the sender in the registry calls registered() next; one that expects a
    // refusal goes straight to Finish().
    SenderCall<Config> call{Call(md), nullptr};
    if constexpr (std::is_same_v<Config, pbv1::ConfigMessage>) {
      call.reader = stub1_->RegisterSender(call.ctx.get(), {});
    } else {
      call.reader = stub2_->RegisterSender(call.ctx.get(), {});
    }
    return call;
  }
  // Polls because the handler adds the sender on a server thread some time after the client call
  // began. Telemetry sent before that is refused as coming from an unregistered sender. It looks
  // in project p1 only.
  bool registered(const std::string& callsign = "r1") {
    return Eventually([&] { return pieces_->senders.Get("p1", callsign) != nullptr; }, kTestWait);
  }

  // Unlike registerSender, this blocks until the server's first message, so a filled id means the
  // receiver is registered. That message is consumed here, and Next() starts with whatever follows
  // it. On a refusal Read fails and id stays empty.
  ReceiverCall registerReceiver(const Metadata& md = {{"r-p", "p1"}}) {
    ReceiverCall call{Call(md), nullptr, ""};
    call.reader = stub1_->RegisterReceiver(call.ctx.get(), {});
    pbv1::TelemetryMessage first;
    if (call.reader->Read(&first) && first.source() == "/tarvo/agent/telemetry/subscribed") {
      call.id = nlohmann::json::parse(first.payload()).value("subscriberId", "");
    }
    return call;
  }

  // A registered sender r1 and a receiver subscribed to its /echo/ticks,
  // the sender told so.
  std::pair<SenderCall<pbv1::ConfigMessage>, ReceiverCall> subscribedPair() {
    auto tx = registerSender();
    EXPECT_TRUE(registered());
    auto rx = registerReceiver();
    EXPECT_TRUE(request(rx.id, {{"subscribe", {"/echo/ticks"}}}).ok());
    // Taking the "subscribe" off the stream here matters to callers: their first tx.Next() then
    // yields what their own step caused, such as an "unsubscribe".
    auto told = tx.Next();
    // Fatal assertions need a function that returns void, so this one can only record a failure
    // and go on. Callers check HasFailure() before they use the pair.
    EXPECT_TRUE(told.has_value() && told->requestedactions(0).operation() == "subscribe");
    return {std::move(tx), std::move(rx)};
  }

  // Builds one action per entry, each with the full list of callsigns. {{"subscribe",
  // {"/echo/ticks"}}} with the default becomes a single action for callsign r1 and one source. The
  // caller is identified by project alone; the subscriber id travels in the message.
  grpc::Status request(const std::string& id, const std::vector<std::pair<std::string, std::vector<std::string>>>& actions,
                       const std::vector<std::string>& callsigns = {"r1"}) {
    pbv1::TelemetryRequest req;
    req.set_subscriberid(id);
    for (const auto& [operation, sources] : actions) {
      auto* action = req.add_requestedactions();
      action->set_operation(operation);
      for (const auto& cs : callsigns) {
        action->add_callsigns(cs);
      }
      for (const auto& s : sources) {
        action->add_sources(s);
      }
    }
    pbv1::TelemetryRequestAck ack;
    auto ctx = Call({{"r-p", "p1"}});
    return stub1_->RequestTelemetry(ctx.get(), req, &ack);
  }

  // The message type selects the ack type, so the stub passed in must be of the same wire version
  // or the call does not compile.
  template <class Stub, class Msg>
  grpc::Status unary(Stub& stub, const Msg& msg, const Metadata& md = kR1) {
    auto ctx = Call(md);
    if constexpr (std::is_same_v<Msg, pbv1::TelemetryMessage>) {
      pbv1::TelemetryMessageAck ack;
      return stub.SendTelemetryMessage(ctx.get(), msg, &ack);
    } else {
      pbv2::TelemetryMessageAck ack;
      return stub.SendTelemetryMessage(ctx.get(), msg, &ack);
    }
  }

  // Leaves the creation time at zero, which counts as 1970. A test that adds a "ttl" must also set
  // the creation time, unless it wants the message to be expired on arrival.
  static pbv1::TelemetryMessage Msg(const std::string& source, const std::string& payload = "{}") {
    pbv1::TelemetryMessage msg;
    msg.set_source(source);
    msg.set_payload(payload);
    return msg;
  }

  // The order of these members matters, since each initializer uses earlier ones: the log output
  // feeds the root context, that feeds the pieces, and both services share the pieces and the
  // wicket. Destruction runs backwards, so the stubs and the server go before the services the
  // server points to.
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  // The context carries a logger that writes into out_ at debug level, so tests can also count
  // debug lines. The second half of the pair is the cancel function that TearDown calls.
  std::pair<Context, CancelFunc> root_ =
      WithCancel(logging::Insert(Context::Background(), logging::Root().with_output(out_).with_level(logging::Severity::kDebug)));
  std::shared_ptr<SpanRecorder> spans_ = std::make_shared<SpanRecorder>();
  tracer::ProviderPtr provider_ = tracer::NewProvider({spans_});
  std::shared_ptr<Pieces> pieces_ = std::make_shared<Pieces>(root_.first, 8'388'608);
  std::shared_ptr<RecordingWicket> wicket_ = std::make_shared<RecordingWicket>();
  TeleGatewayServer v1_{pieces_, wicket_};
  SenderServer v2_{pieces_, wicket_};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pbv1::TelemetryGateway::Stub> stub1_;
  std::unique_ptr<pbv2::TelemetrySender::Stub> stub2_;
};

TEST_F(GatewayServices, ARegistrationWithoutCallsignIsRefusedAndLeavesNothing) {
  // Only the callsign is missing. The refusal must come before the registry or the wicket is
  // touched, hence the zero count and the empty event list below.
  auto call = registerSender({{"r-p", "p1"}});
  const grpc::Status status = call.reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(status.error_message(), "no callsign found in context for key 'r-cs'");
  EXPECT_EQ(pieces_->senders.Count(), 0u);
  EXPECT_TRUE(wicket_->Events().empty());
  EXPECT_EQ(logged("Not able to extract fields from context"), 1u);
}

TEST_F(GatewayServices, OneSenderPerCallsignOverBothVersionsAndTheRefusedOneMakesWayForTheNext) {
  // No keep-alive is due while the clock stands: a client that leaves is
  // noticed by its call's end alone.
  ScopedManualClock clock;
  auto first = registerSender(Metadata{{"r-p", "p1"}, {"r-cs", "r1"}, {"r-v", "dev"}, {"r-tid", "mine"},
                                       {"authorization", "Bearer t1"}});
  ASSERT_TRUE(registered());
  // The shared pointer keeps the sender object alive after it has left the registry; its trace id
  // is compared with the recorded spans at the end of the test.
  const auto tx = std::dynamic_pointer_cast<sender::Sender>(pieces_->senders.Get("p1", "r1"));
  ASSERT_NE(tx, nullptr);
  // The caller sent "mine" as r-tid, yet the sender carries an id of 32 characters that the server
  // chose.
  EXPECT_NE(tx->TraceID(), "mine");
  EXPECT_EQ(tx->TraceID().size(), 32u);

  // A v2 registration of the same agent is refused the same way, and the
  // open one is stopped.
  auto second = registerSender<pbv2::ConfigMessage>();
  grpc::Status status = second.reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(status.error_message(), "sender already registered: r1 in p1");
  EXPECT_EQ(logged("error adding sender "), 1u);
  EXPECT_EQ(first.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The third registration has to wait for this. While the first sender is still in the registry,
  // the third would be refused just as the second was.
  ASSERT_TRUE(Eventually([&] { return pieces_->senders.Count() == 0; }, kTestWait));

  auto third = registerSender();
  ASSERT_TRUE(registered());
  third.ctx->TryCancel();
  (void)third.reader->Finish();
  // Four events are a connect and a disconnect for the first sender and the same for the third;
  // the refused call adds none. The registry is checked right after without polling, so a sender
  // must have left it by the time its disconnect event is sent.
  ASSERT_TRUE(Eventually([&] { return wicket_->Events().size() == 4; }, kTestWait));
  EXPECT_EQ(pieces_->senders.Count(), 0u);
  const auto events = wicket_->Events();
  EXPECT_EQ(events[0].type, metrics::kEventTelemetryConnected);
  EXPECT_EQ(events[0].source, "r1.p1/telemetry");
  const std::map<std::string, std::string> connected{
      {"project", "p1"}, {"callsign", "r1"}, {"subsystem", ""}, {"token", "Bearer t1"}};
  using Data = std::map<std::string, std::string>;
  // The alias keeps the comma of the map type out of the macro's arguments, where the preprocessor
  // would split on it.
  EXPECT_EQ(std::any_cast<Data>(events[0].data), connected);
  EXPECT_EQ(events[1].type, metrics::kEventTelemetryDisconnected);
  const auto path = std::any_cast<types::v1::TarvoURIPath>(events[1].data);
  EXPECT_EQ(path.Project, "p1");
  EXPECT_EQ(path.Callsign, "r1");
  EXPECT_TRUE(path.Component.empty());
  EXPECT_NE(events[0].id, events[1].id);
  EXPECT_EQ(events[2].type, metrics::kEventTelemetryConnected);

  // Three calls make three spans: first, refused and third. The refusal must be the sole error of
  // exactly one span, and the first sender's trace id must appear on exactly one.
  ASSERT_TRUE(Eventually([&] { return spans_->Named("RegisterSender").size() == 3; }, kTestWait));
  int refusedSpans = 0;
  int firstSpans = 0;
  for (const auto& span : spans_->Named("RegisterSender")) {
    EXPECT_TRUE(span.attributes.contains("senderCount"));
    refusedSpans += span.errors == std::vector<std::string>{"sender already registered: r1 in p1"} ? 1 : 0;
    firstSpans += std::get<std::string>(span.attributes.at("roboticsTraceID")) == tx->TraceID() ? 1 : 0;
  }
  EXPECT_EQ(refusedSpans, 1);
  EXPECT_EQ(firstSpans, 1);
}

TEST_F(GatewayServices, TelemetryFromAnUnregisteredCallerIsRefusedOnBothPathsButANoopIsAccepted) {
  auto ctx = Call(kR1);
  pbv1::TelemetryStreamAck ack;
  auto writer = stub1_->SendTelemetry(ctx.get(), &ack);
  // Nothing is written, so the refusal depends on the caller and not on a message. A stream
  // reports it as ABORTED with the inner code spelled out in the text, while the unary call below
  // returns FAILED_PRECONDITION itself.
  writer->WritesDone();
  grpc::Status status = writer->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(),
            "rpc error: code = FailedPrecondition desc = sender sent telemetry before it had registered: r1 in p1");

  const std::string big(4096, 'x');
  status = unary(*stub1_, Msg("/echo/ticks", big));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "sender sent telemetry before it had registered: r1 in p1");
  const auto lines = LogEntriesWith(*out_, "no record of sender r1 - it may have sent telemetry message before it was registered");
  // One line for two refusals: the unary path logs it and the stream path does not. Its msgBody
  // holds just the first kLoggedBodyBytes of the 4096-byte payload.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("msgBody", ""), big.substr(0, kLoggedBodyBytes));

  // A noop passes without a registration on either version, and does not create a sender, as the
  // count shows.
  EXPECT_TRUE(unary(*stub1_, Msg("noop")).ok());
  pbv2::TelemetryMessage noop;
  noop.set_source("noop");
  EXPECT_TRUE(unary(*stub2_, noop).ok());
  EXPECT_EQ(pieces_->senders.Count(), 0u);
}

TEST_F(GatewayServices, AUnaryMessageNobodyTakesStopsItsSourceAtTheSender) {
  auto tx = registerSender();
  ASSERT_TRUE(registered());
  struct Case {
    std::string source;
    grpc::StatusCode code;
    std::string text;
  };
  const std::vector<Case> cases{
      {"/echo/ticks", grpc::StatusCode::UNKNOWN, "no receiver registered for this source"},
      {kHeartbeatSource, grpc::StatusCode::ABORTED, "receiver not found for heartbeat: r1 in p1"},
  };
  // Each refused message also makes the server tell the sender to stop that source. The config is
  // read inside the loop, so every case sees its own "unsubscribe". The "cid" set in the metadata
  // must turn up as correlationID in the log.
  for (const auto& c : cases) {
    auto msg = Msg(c.source);
    (*msg.mutable_meta())["cid"] = "c7";
    const grpc::Status status = unary(*stub1_, msg);
    EXPECT_EQ(status.error_code(), c.code) << c.source;
    EXPECT_EQ(status.error_message(), c.text);
    auto config = tx.Next();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->requestedactions(0).operation(), "unsubscribe");
    EXPECT_EQ(std::vector<std::string>(config->requestedactions(0).sources().begin(),
                                       config->requestedactions(0).sources().end()),
              std::vector<std::string>{c.source});
  }
  for (const auto& line : LogEntriesWith(*out_, "Received the Telemetry Unary msg")) {
    EXPECT_EQ(line.value("correlationID", ""), "c7");
  }
  // The converter's refusal reaches the caller unchanged.
  const grpc::Status status = unary(*stub1_, Msg("/echo"));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(logged("converting message failed"), 1u);
}

// A sender that streams ever new source names nobody takes: each is told to
// stop once, while the sender remembers only a bounded number of them (and
// of the sources it saw), and the log gets a few lines, not one per source.
TEST_F(GatewayServices, AStreamOfEverNewUnwantedSourcesIsToldToStopWithinBoundedMemoryAndLog) {
  ScopedManualClock clock;
  auto tx = registerSender();
  ASSERT_TRUE(registered());
  core::Mutex mu;
  std::vector<pbv1::ConfigMessage> told;
  // Reads until the call is cancelled, which the end of the test does.
  struct Reader {
    grpc::ClientContext* call;
    std::jthread thread;
    // The body runs before the members are destroyed. Cancelling first makes the blocked Read
    // return, so the jthread's join can finish; without it the join would last until the call's
    // deadline.
    ~Reader() {
      call->TryCancel();
    }
  } reader{tx.ctx.get(), std::jthread([&] {
             pbv1::ConfigMessage msg;
             while (tx.reader->Read(&msg)) {
               const core::MutexLock lock(mu);
               told.push_back(msg);
             }
           })};
  // Flattens the sources of all "unsubscribe" messages in the order they arrived. The thread reads
  // the stream directly and not through Next(), so keep-alives are in the list too and are
  // filtered out here.
  const auto stopped = [&] {
    std::vector<std::string> out;
    const core::MutexLock lock(mu);
    for (const auto& msg : told) {
      if (msg.requestedactions(0).operation() == "unsubscribe") {
        out.insert(out.end(), msg.requestedactions(0).sources().begin(), msg.requestedactions(0).sources().end());
      }
    }
    return out;
  };
  // Names of 1 KiB: the bytes bound is the one reached.
  const auto name = [](int i) { return fmt::format("/flood/{:04}{}", i, std::string(1020, 'x')); };
  constexpr int kSources = 600;
  const auto stream = [&](const std::vector<int>& indexes) {
    auto ctx = Call(kR1);
    pbv1::TelemetryStreamAck ack;
    auto writer = stub1_->SendTelemetry(ctx.get(), &ack);
    for (const int i : indexes) {
      auto msg = Msg(name(i));
      // A current creation time together with the ttl of one hour keeps the message from being
      // dropped as expired before its source is looked at.
      msg.set_created(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count());
      (*msg.mutable_meta())["ttl"] = "1h";
      ASSERT_TRUE(writer->Write(msg)) << i;
    }
    writer->WritesDone();
    (void)writer->Finish();
  };
  std::vector<int> all(kSources);
  std::iota(all.begin(), all.end(), 0);
  stream(all);
  ASSERT_TRUE(Eventually([&] { return stopped().size() == kSources; }, kTestWait)) << stopped().size();
  const auto first = stopped();
  // 600 stops with 600 distinct names: every source was told, and none twice.
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), std::size_t{kSources});

  // The newest are still remembered as told; the oldest were forgotten for
  // them and are told once more.
  stream({kSources - 1, kSources - 2, 0, 0, 0});
  ASSERT_TRUE(Eventually([&] { return stopped().size() == kSources + 1; }, kTestWait));
  EXPECT_EQ(stopped().back(), name(0));

  auto sender = std::dynamic_pointer_cast<sender::Sender>(pieces_->senders.Get("p1", "r1"));
  ASSERT_NE(sender, nullptr);
  const auto seen = sender->AuditSources();
  std::size_t bytes = 0;
  for (const auto& s : seen) {
    bytes += s.size();
  }
  EXPECT_LE(bytes, sender::kMaxRememberedSourceBytes);
  EXPECT_GT(seen.size(), 100u) << "the newest sources seen are listed";

  // A few lines at info; the rest counted at the next keep-alive. (Only
  // the lines of these messages are parsed: the debug lines of the flood
  // are many.)
  const auto lines = [&](std::string_view msg) {
    std::vector<nlohmann::json> out;
    for (const auto& line : out_->lines()) {
      if (line.find(msg) != std::string::npos) {
        out.push_back(nlohmann::json::parse(line));
      }
    }
    return out;
  };
  std::size_t info = 0;
  for (const auto& line : lines("config channel message sending out")) {
    info += line.value("level", "") == "info" ? 1 : 0;
  }
  EXPECT_EQ(info, sender::kLoggedStops);
  // The manual clock has stood still until now, so no keep-alive has been due and the count line
  // cannot have been written earlier.
  clock.Advance(sender::kDefaultHeartbeat);
  ASSERT_TRUE(Eventually([&] { return out_->count("sources told to stop, logged at debug") == 1; }, kTestWait));
  const auto counted = lines("sources told to stop, logged at debug");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].value("level", ""), "info");
  // The info lines and this count add up to 601: the 600 first stops and the one repeated for
  // name(0).
  EXPECT_EQ(counted[0].value("count", 0u), kSources + 1 - sender::kLoggedStops);
}

TEST_F(GatewayServices, AStreamThatEndsNormallyDeliversEverythingItSentStampedAndUnderTheCallersCallsign) {
  auto rx = registerReceiver();
  ASSERT_EQ(rx.id.size(), 32u);
  // Here the subscription comes before the sender exists. The server hands it over on
  // registration, which is why the sender's first config is already a "subscribe".
  ASSERT_TRUE(request(rx.id, {{"subscribe", {"/echo/ticks"}}}).ok());
  auto tx = registerSender();
  ASSERT_TRUE(registered());
  auto subscribe = tx.Next();
  ASSERT_TRUE(subscribe.has_value());
  EXPECT_EQ(subscribe->requestedactions(0).operation(), "subscribe");

  constexpr int kBurst = 50;
  auto ctx = Call(kR1);
  pbv1::TelemetryStreamAck ack;
  auto writer = stub1_->SendTelemetry(ctx.get(), &ack);
  // Dropped at once: its deadline lies in 1970.
  auto expired = Msg("/echo/ticks", "expired");
  (*expired.mutable_meta())["ttl"] = "10s";
  ASSERT_TRUE(writer->Write(expired));
  for (int i = 0; i < kBurst; ++i) {
    auto msg = Msg("/echo/ticks", std::to_string(i));
    msg.set_created(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count());
    // The callsign and "t.gw.in" are set to false values on purpose. The gateway must replace
    // both, the callsign with that of the calling sender.
    msg.set_callsign("someone-else");
    (*msg.mutable_meta())["t.gw.in"] = "mine";
    (*msg.mutable_meta())["ttl"] = "1h";
    ASSERT_TRUE(writer->Write(msg));
  }
  writer->WritesDone();
  const grpc::Status status = writer->Finish();
  // A stream the client closes normally still ends with a non-OK status: CANCELLED with the text
  // "EOF". Client code has to take this pair as the regular end.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(status.error_message(), "EOF");

  for (int i = 0; i < kBurst; ++i) {
    auto msg = rx.Next();
    ASSERT_TRUE(msg.has_value()) << i;
    // The first payload read is "0" and not "expired", so the expired message was dropped and the
    // other 50 kept their order.
    EXPECT_EQ(msg->payload(), std::to_string(i));
    EXPECT_EQ(msg->callsign(), "r1");
    EXPECT_NE(msg->meta().at("t.gw.in"), "mine");
    EXPECT_FALSE(msg->uid().empty());
  }
  const auto streams = spans_->Named("SendTelemetry");
  ASSERT_EQ(streams.size(), 1u);
  // 51 and not 50: the expired message counts as well, because the counter covers what the stream
  // took in and not what was delivered.
  EXPECT_EQ(std::get<std::int64_t>(streams[0].attributes.at("sentCount")), kBurst + 1);
  EXPECT_EQ(streams[0].errors, std::vector<std::string>{"EOF"});
}

TEST_F(GatewayServices, AStreamedMessageTheConverterRefusesIsDroppedAndTheStreamGoesOn) {
  auto rx = registerReceiver();
  ASSERT_TRUE(request(rx.id, {{"subscribe", {"/echo/ticks"}}}).ok());
  auto tx = registerSender<pbv2::ConfigMessage>();
  ASSERT_TRUE(registered());
  auto ctx = Call(kR1);
  pbv2::TelemetryStreamAck ack;
  auto writer = stub2_->SendTelemetry(ctx.get(), &ack);
  // One source of each kind: the converter refuses "/echo", the noop is logged and goes no
  // further, and the last one is delivered. The payload repeats the source, so the receiver can
  // show which message got through. It was sent over v2 and is read by a v1 receiver.
  for (const char* source : {"/echo", "noop", "/echo/ticks"}) {
    pbv2::TelemetryMessage msg;
    msg.set_source(source);
    msg.set_payload(source);
    ASSERT_TRUE(writer->Write(msg));
  }
  auto msg = rx.Next();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->payload(), "/echo/ticks");
  EXPECT_EQ(logged("converting message failed"), 1u);
  EXPECT_EQ(logged("Received a Telemetry Stream noop"), 1u);
  writer->WritesDone();
  (void)writer->Finish();
  const auto streams = spans_->Named("SendTelemetry");
  ASSERT_EQ(streams.size(), 1u);
  // The v2 service names this attribute "sendCount", the v1 service "sentCount". The refused
  // message and the noop are included in the 3.
  EXPECT_EQ(std::get<std::int64_t>(streams[0].attributes.at("sendCount")), 3);
}

TEST_F(GatewayServices, ReceiverRequestsAreCheckedAndAFailedActionKeepsTheOnesBeforeIt) {
  ReceiverCall refused{Call({}), nullptr, ""};
  refused.reader = stub1_->RegisterReceiver(refused.ctx.get(), {});
  EXPECT_EQ(refused.reader->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(pieces_->receivers.Count(), 0u);

  auto rx = registerReceiver();
  struct Case {
    std::string id;
    std::vector<std::pair<std::string, std::vector<std::string>>> actions;
    grpc::StatusCode code;
    std::string text;
  };
  const std::vector<Case> cases{
      {"", {{"subscribe", {"/echo/ticks"}}}, grpc::StatusCode::INVALID_ARGUMENT, "empty subscriber ID provided"},
      {rx.id, {}, grpc::StatusCode::INVALID_ARGUMENT, "telemetry request must include at least one requested action"},
      {"nobody", {{"subscribe", {"/echo/ticks"}}}, grpc::StatusCode::FAILED_PRECONDITION,
       "subscriber requested telemetry before it had registered: nobody in p1"},
  };
  for (const auto& c : cases) {
    const grpc::Status status = request(c.id, c.actions);
    EXPECT_EQ(status.error_code(), c.code) << c.text;
    EXPECT_EQ(status.error_message(), c.text);
  }
  // Actions are applied in order and not rolled back. The second source is refused, so the whole
  // request fails, yet the first subscription stays in force.
  const grpc::Status status = request(rx.id, {{"subscribe", {"/echo/ticks"}}, {"subscribe", {"http://gw/x/y"}}});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  // No sender r1 is registered in this test, so a route can exist before its sender does.
  EXPECT_TRUE(pieces_->routes.SourceHasRoutes("p1", "r1", "/echo/ticks"));

  pbv1::TelemetryQueryRequest query;
  query.set_subscriberid(rx.id);
  query.set_operation("subscribe");
  pbv1::TelemetryRequestAck ack;
  auto ctx = Call({{"r-p", "p1"}});
  // The token is checked before the arguments: the same query fails with UNAUTHENTICATED without
  // one and with INVALID_ARGUMENT once it is there.
  EXPECT_EQ(stub1_->RequestTelemetryQuery(ctx.get(), query, &ack).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  auto withToken = Call({{"r-p", "p1"}, {"authorization", "Bearer t"}});
  EXPECT_EQ(stub1_->RequestTelemetryQuery(withToken.get(), query, &ack).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(GatewayServices, UnsubscribingTheLastSourceEndsTheReceiverAndTellsTheSender) {
  auto [tx, rx] = subscribedPair();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(request(rx.id, {{"unsubscribe", {"/echo/ticks"}}}).ok());
  // The server ends the stream by itself after the last route is gone, so Next() returns nothing
  // though the client did not cancel.
  EXPECT_FALSE(rx.Next().has_value());
  const grpc::Status status = rx.reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(status.error_message(), "Receiver disconnected due to error: <nil>");
  auto stop = tx.Next();
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->requestedactions(0).operation(), "unsubscribe");
  EXPECT_EQ(pieces_->receivers.Count(), 0u);
  EXPECT_FALSE(pieces_->routes.SubscriberHasRoutes("p1", rx.id));
  // Polled, since the log line may be written after the client has already seen its call end.
  ASSERT_TRUE(Eventually([&] { return logged("Receiver removed") == 1; }, kTestWait));
}

TEST_F(GatewayServices, AReceiverThatLeavesIsRemovedAtOnceAndItsSourceStoppedAtTheSender) {
  // No heartbeat is due while the clock stands: the receiver's end comes
  // from its call's end alone.
  ScopedManualClock clock;
  auto [tx, rx] = subscribedPair();
  ASSERT_FALSE(HasFailure());
  rx.ctx->TryCancel();
  EXPECT_EQ(rx.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Finish() returns as soon as the client cancels, while the server learns of it later. Waiting
  // for this line makes the checks of the table and the routes below meaningful.
  ASSERT_TRUE(Eventually([&] { return logged("Receiver removed") == 1; }, kTestWait));
  EXPECT_EQ(pieces_->receivers.Count(), 0u);
  EXPECT_FALSE(pieces_->routes.SubscriberHasRoutes("p1", rx.id));
  auto stop = tx.Next();
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->requestedactions(0).operation(), "unsubscribe");
}

TEST_F(GatewayServices, AReceiverThatStopsReadingIsCutOffAndRemoved) {
  ScopedManualClock clock;
  auto [tx, rx] = subscribedPair();
  ASSERT_FALSE(HasFailure());
  // The client reads no more: once the windows are full, a write waits on
  // it until its limit ends the call.
  const std::string big(std::size_t{1} << 20, 'x');
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(unary(*stub1_, Msg("/echo/ticks", big)).ok()) << i;
  }
  // One advance may not be enough, because the write's time limit starts only when that write
  // does. Each round moves the clock by a full limit and gives the server up to 200 ms of real
  // time, about 10 seconds over 50 rounds.
  for (int i = 0; i < 50 && pieces_->receivers.Count() != 0; ++i) {
    clock.Advance(receiver::kDefaultFireForgetTimeout);
    (void)Eventually([&] { return pieces_->receivers.Count() == 0; }, std::chrono::milliseconds(200));
  }
  ASSERT_EQ(pieces_->receivers.Count(), 0u);
  ASSERT_TRUE(Eventually([&] { return logged("Receiver removed") == 1; }, kTestWait));
  const auto stopped = LogEntriesWith(*out_, "Receiver stopped running");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].value("err", ""), Error(receiver::ErrForwardTimeout).what());
  EXPECT_FALSE(pieces_->routes.SubscriberHasRoutes("p1", rx.id));
  rx.ctx->TryCancel();
  EXPECT_EQ(rx.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(GatewayServices, RegistrationsBeyondTheServicesBoundAreRefusedUntilOneLeaves) {
  // Senders and receivers share this bound: one of each fills it, and the next receiver is
  // refused.
  v1_.maxRegistrations = 2;
  auto tx = registerSender();
  ASSERT_TRUE(registered());
  auto rx = registerReceiver();
  ASSERT_EQ(rx.id.size(), 32u);
  auto refused = registerReceiver();
  EXPECT_TRUE(refused.id.empty());
  const grpc::Status status = refused.reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "too many open registrations");
  EXPECT_EQ(pieces_->receivers.Count(), 1u);
  // The other service counts its own.
  auto other = registerSender<pbv2::ConfigMessage>(Metadata{{"r-p", "p1"}, {"r-cs", "r2"}, {"r-v", "dev"}});
  EXPECT_TRUE(registered("r2"));

  rx.ctx->TryCancel();
  (void)rx.reader->Finish();
  EXPECT_TRUE(Eventually(
      [&] {
        // The slot is free only once the server has noticed that the receiver left, so
        // registration is tried repeatedly. Each attempt is cancelled and finished before the
        // next, so that an accepted one does not keep the slot.
        auto again = registerReceiver();
        const bool taken = again.id.size() == 32;
        again.ctx->TryCancel();
        (void)again.reader->Finish();
        return taken;
      },
      kTestWait));
}

// Table entries of the stats pass: a sender or receiver of a project.
struct Entry final : registry::RegisteredSender, registry::RegisteredReceiver {
  // Callsign and SubscriberID both return this id, so one type can stand in either table. Stop
  // does nothing because no call runs behind an entry.
  Entry(std::string project, std::string id) : project_(std::move(project)), id_(std::move(id)) {}
  std::string ProjectID() const override { return project_; }
  std::string Callsign() const override { return id_; }
  std::string SubscriberID() const override { return id_; }
  void Stop(const Context&) override {}
  std::string project_, id_;
};

TEST_F(GatewayServices, StatsCountsSendersAndReceiversPerProjectEveryMinute) {
  ScopedManualClock clock;
  ASSERT_TRUE(pieces_->senders.Add(root_.first, std::make_shared<Entry>("stats-p1", "a")));
  ASSERT_TRUE(pieces_->senders.Add(root_.first, std::make_shared<Entry>("stats-p1", "b")));
  ASSERT_TRUE(pieces_->receivers.Add(root_.first, std::make_shared<Entry>("stats-p2", "rx")));
  auto [ctx, stop] = WithCancel(root_.first);
  // Stats does not return until its context is cancelled, so it gets its own thread, and stop()
  // must come before join(). The context is captured by copy.
  std::thread pass([&, ctx = ctx] { v1_.Stats(ctx); });
  // The thread may not be waiting on the clock yet when the first advance happens, so the clock is
  // moved until a pass shows in the log. The receiver line is the one awaited, and the sender line
  // must be there by then.
  for (int i = 0; i < 50 && logged("Project Receiver Count.") == 0; ++i) {
    clock.Advance(kStatsPeriod);
    (void)Eventually([&] { return logged("Project Receiver Count.") > 0; }, std::chrono::milliseconds(100));
  }
  stop();
  pass.join();
  const auto senders = LogEntriesWith(*out_, "Project Sender Count.");
  ASSERT_FALSE(senders.empty());
  EXPECT_EQ(senders[0].value("projectID", ""), "stats-p1");
  EXPECT_EQ(senders[0].value("senderCount", 0), 2);
  // The gauges are reached through a free function and not through the fixture, so values may
  // remain from other tests. The project names used here occur in no other test of this file.
  const auto& gauges = metrics::Metrics();
  ASSERT_NE(gauges.senders->Find({"stats-p1", "senderCount"}), nullptr);
  EXPECT_EQ(gauges.senders->Find({"stats-p1", "senderCount"})->Value(), 2);
  ASSERT_NE(gauges.receivers->Find({"stats-p2", "receiverCount"}), nullptr);
  EXPECT_EQ(gauges.receivers->Find({"stats-p2", "receiverCount"})->Value(), 1);
  // Only the v1 service ran its pass, so the v2 gauge has no entry for this project.
  EXPECT_EQ(gauges.sendersV2->Find({"stats-p1", "senderCount"}), nullptr);
}

}  // namespace
}  // namespace tarvo::marmalade::server
