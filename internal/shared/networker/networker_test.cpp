/*
 * Checks the network statistics from several sides. The JSON forms are compared with literal
 * documents, and the gRPC handler is driven with hand-made events at fixed times, so counts and
 * durations can be stated exactly. A real channel to a platform double then shows that the
 * interceptors and the state watch feed the same figures. The HTTP client is run against a local
 * server, and the WebRTC gatherer against fakes whose reports the test sets before each update.
 * Where real connections are used, byte totals are checked by lower bounds only.
 */
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "corelib/core/mutex.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/shared/networker/grpc_networker.h"
#include "internal/shared/networker/http_client.h"
#include "internal/shared/networker/networker_json.h"
#include "internal/shared/networker/webrtc_gatherer.h"
#include "protoshelf/edmund/v2/edmund.grpc.pb.h"
#include "testing/platform_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::networker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

// A fixed base instant. Events are placed at offsets from it and the statistics are asked for at
// another offset, so durations do not depend on the real clock.
const time::TimePoint kT{std::chrono::seconds(1'700'000'000)};

// A component that talks gRPC to the platform.
class UplinkComponent : public types::Component, public DefaultGRPCNetworker {
 public:
  // Only waits for the context to end; the tests feed the inherited statistics themselves.
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
};

TEST(GRPCStats, TheJSONFormLeavesOutDurationsNotYetKnown) {
  GRPCStats empty;
  EXPECT_EQ(nlohmann::json(empty), nlohmann::json::parse(R"({"connection":{"state":"","stateChanges":0},
      "streams":{"opened":0,"closed":0,"errors":{}},"rpcs":{}})"));
  // Compared as text and not as parsed JSON, so key order and the absence of spaces are checked
  // too.
  EXPECT_EQ(empty.Schema("/agent/grpc"),
            R"({"$id":"/agent/grpc","$schema":"https://json-schema.org/draft-07/schema#","type":"object"})");

  GRPCStats full;
  full.Connection = {"READY", 2};
  // The braces follow the declaration order of the fields: opened, closed, errors, then the
  // duration. Messages below starts with its duration instead, followed by sent and received.
  // Reordering fields in the structs would change what these values mean. The 1500ms here must
  // come out as 1500000000 nanoseconds.
  full.Streams = {3, 2, {{"Unavailable", 1}}, 1500ms};
  full.RPCs["/a.B/C"] = {{250ms, 4, 5}, 1, 1};
  // Without a duration the sinceLastMessage key is left out, while the zero counts are still
  // written.
  full.RPCs["/a.B/D"] = {{std::nullopt, 0, 0}, 1, 0};
  EXPECT_EQ(nlohmann::json(full), nlohmann::json::parse(R"({"connection":{"state":"READY","stateChanges":2},
      "streams":{"opened":3,"closed":2,"errors":{"Unavailable":1},"sinceLastClosed":1500000000},
      "rpcs":{"/a.B/C":{"messages":{"sinceLastMessage":250000000,"sent":4,"received":5},"opened":1,"closed":1},
              "/a.B/D":{"messages":{"sent":0,"received":0},"opened":1,"closed":0}}})"));
  EXPECT_EQ(full.DeepCopy(), full);
}

// Drives the statistics handler with the events of calls, as the gRPC
// library reports them.
struct HandlerFixture : ::testing::Test {
  HandlerFixture() : env("uplink", "uplink1") { InitEmbeddedTypes(uplink, env.ctx); }

  // Tags a fresh context with the method. The events of the call must be handled with the returned
  // context, since that is what ties them to the method.
  Context Call(const std::string& method) { return handler->TagRPC(Context(), stats::RPCTagInfo{method}); }

  // The member order matters: the handler refers to uplink, so it is declared after it and
  // destroyed before it. The environment is made first and goes last, as its context is used to
  // set up uplink.
  embedded_types::testutil::ComponentContext env;
  UplinkComponent uplink;
  std::shared_ptr<stats::Handler> handler = NewGRPCStatsHandler(uplink);
};

// Each event has a different size, so a wrong source shows in the sums. Wire lengths are what
// counts: 15 sent, not the message length 10, and 40 + 8 + 12 = 60 received.
TEST_F(HandlerFixture, AUnaryCallCountsUnderItsMethodOnly) {
  const auto call = Call("/edmund.v2.ConfigReceiver/SetAttributes");
  handler->HandleRPC(call, stats::Begin{true, kT, false, false});
  handler->HandleRPC(call, stats::OutHeader{true});
  handler->HandleRPC(call, stats::OutPayload{true, 10, 15, kT + 1ms});
  handler->HandleRPC(call, stats::InHeader{true, 40, ""});
  handler->HandleRPC(call, stats::InPayload{true, 3, 8, kT + 5ms});
  handler->HandleRPC(call, stats::InTrailer{true, 12});
  handler->HandleRPC(call, stats::End{true, kT, kT + 6ms, std::nullopt});

  const auto stats = uplink.GRPCStats(kT + 1s);
  EXPECT_EQ(stats.Streams, GRPCStreamStats{}) << "not a stream";
  ASSERT_THAT(stats.RPCs, ::testing::SizeIs(1));
  const auto& method = stats.RPCs.at("/edmund.v2.ConfigReceiver/SetAttributes");
  EXPECT_EQ(method.Opened, 1u);
  EXPECT_EQ(method.Closed, 1u);
  EXPECT_EQ(method.Messages.Sent, 1u);
  EXPECT_EQ(method.Messages.Received, 1u);
  // The latest message is the response at kT + 5ms, not the end of the call at kT + 6ms: 1000 - 5
  // = 995ms.
  EXPECT_EQ(method.Messages.SinceLastMessage, 995ms) << "since the latest message time";

  const auto bytes = uplink.Stats(time::Now());
  EXPECT_EQ(bytes.Sent.Total, 15u);
  EXPECT_EQ(bytes.Received.Total, 40u + 8u + 12u) << "headers, payload and trailers";
}

TEST_F(HandlerFixture, StreamsCountTheirEndsAndErrorsExceptCancellation) {
  struct Stream {
    time::TimePoint begin;
    std::optional<int> code;  // the error code the stream ends with
  };
  // Each stream begins and ends before the next one begins, its end stamped 10ms after its begin.
  // Code 14 occurs twice and 16 once; neither the cancellation nor the good end adds an error.
  const std::vector<Stream> streams = {
      {kT, 14},                     // Unavailable
      {kT + 1ms, 1},                // cancelled: closed, but no error
      {kT + 2ms, std::nullopt},     // ended well
      {kT + 3ms, 14},
      {kT + 4ms, 16},               // Unauthenticated
  };
  for (const auto& s : streams) {
    const auto call = Call("/marmalade.v1.TelemetryGateway/RegisterSender");
    handler->HandleRPC(call, stats::Begin{true, s.begin, true, true});
    // Made afresh for each stream, so one without a code ends with no error and does not inherit
    // the previous one.
    std::optional<stats::RPCError> error;
    if (s.code) {
      error = stats::RPCError{*s.code, "x"};
    }
    handler->HandleRPC(call, stats::End{true, s.begin, s.begin + 10ms, error});
  }
  // One more stream begins at the instant of another in progress: the two
  // count as one.
  const auto twin = Call("/x.Y/Z");
  handler->HandleRPC(twin, stats::Begin{true, kT + 20ms, false, true});
  handler->HandleRPC(twin, stats::Begin{true, kT + 20ms, false, true});
  handler->HandleRPC(twin, stats::End{true, kT + 20ms, kT + 30ms, std::nullopt});
  handler->HandleRPC(twin, stats::End{true, kT + 20ms, kT + 30ms, std::nullopt});
  handler->HandleRPC(twin, stats::End{true, kT + 99ms, kT + 99ms, std::nullopt});  // never begun

  const auto stats = uplink.GRPCStats(kT + 1s);
  // Both twin begins are counted as opened, 5 + 2 = 7. The set of begin times holds their shared
  // instant once, so only the first twin end finds it: 5 + 1 = 6 closed. The second twin end and
  // the one never begun match nothing.
  EXPECT_EQ(stats.Streams.Opened, 7u);
  EXPECT_EQ(stats.Streams.Closed, 6u);
  EXPECT_THAT(stats.Streams.Errors, ElementsAre(Pair("Unauthenticated", 1u), Pair("Unavailable", 2u)));
  // The latest matched end is the twin's at kT + 30ms: 1000 - 30 = 970ms. Had the unmatched end at
  // kT + 99ms been taken, this would be 901ms.
  EXPECT_EQ(stats.Streams.SinceLastClosed, 970ms) << "since the latest end";
  // A method's Closed includes the cancelled call, which only the error map leaves out.
  EXPECT_EQ(stats.RPCs.at("/marmalade.v1.TelemetryGateway/RegisterSender").Closed, 5u);
  // Begin and End are not messages, so a call with nothing else leaves no message time.
  EXPECT_FALSE(stats.RPCs.at("/x.Y/Z").Messages.SinceLastMessage.has_value());
}

TEST_F(HandlerFixture, EventsOfACallWithoutTagCountOnlyBytes) {
  // A bare context carries no method, so RPCs stays empty. The stream is still counted from the
  // Begin event itself, and the bytes from the payload's wire length of 6.
  handler->HandleRPC(Context(), stats::Begin{true, kT, true, false});
  handler->HandleRPC(Context(), stats::OutPayload{true, 1, 6, kT});
  EXPECT_TRUE(uplink.GRPCStats(kT).RPCs.empty());
  EXPECT_EQ(uplink.GRPCStats(kT).Streams.Opened, 1u);
  EXPECT_EQ(uplink.Stats(time::Now()).Sent.Total, 6u);
}

// Records what it is given, in order, with a name.
class RecordingHandler final : public stats::Handler {
 public:
  // Both recorders write to the same log, which makes their relative order visible. It is held by
  // reference and must outlive them.
  RecordingHandler(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  // Left in the context by tagging, so a later tagging can show whose context it was given.
  struct Mark {
    std::string by;
  };
  Context TagRPC(const Context& ctx, const stats::RPCTagInfo&) override {
    log_.push_back(name_ + " tags rpc" + (ctx.value<Mark>() ? " after " + ctx.value<Mark>()->by : ""));
    return WithValue(ctx, std::make_shared<Mark>(Mark{name_}));
  }
  void HandleRPC(const Context&, const stats::RPCStats& event) override {
    // The index is the alternative's position in the variant: End is 7 in RPCStats, and ConnEnd is
    // 1 in ConnStats. Reordering the variants changes the expected log.
    log_.push_back(name_ + " rpc event " + std::to_string(event.index()));
  }
  Context TagConn(const Context& ctx, const stats::ConnTagInfo&) override {
    log_.push_back(name_ + " tags conn");
    return WithValue(ctx, std::make_shared<Mark>(Mark{name_}));
  }
  void HandleConn(const Context&, const stats::ConnStats& event) override {
    log_.push_back(name_ + " conn event " + std::to_string(event.index()));
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(GRPCStatsDecorator, HandsEveryEventToTheHandlerThenTheDecorated) {
  std::vector<std::string> log;
  auto decorator = NewGRPCStatsDecorator(std::make_shared<RecordingHandler>("first", log),
                                         std::make_shared<RecordingHandler>("second", log));
  const auto rpc = decorator->TagRPC(Context(), stats::RPCTagInfo{"/a.B/C"});
  // The decorated handler tags last, so its mark hides the one set by the first.
  EXPECT_EQ(rpc.value<RecordingHandler::Mark>()->by, "second");
  decorator->HandleRPC(rpc, stats::End{});
  const auto conn = decorator->TagConn(Context(), stats::ConnTagInfo{});
  EXPECT_EQ(conn.value<RecordingHandler::Mark>()->by, "second");
  decorator->HandleConn(conn, stats::ConnEnd{});
  EXPECT_THAT(log, ElementsAre("first tags rpc", "second tags rpc after first", "first rpc event 7",
                               "second rpc event 7", "first tags conn", "second tags conn", "first conn event 1",
                               "second conn event 1"))
      << "a call's context passes through both; a connection's context is the decorated one's alone";
}

// A real channel to the platform double, with the statistics interceptors.
TEST(GRPCNetworker, CountsTheCallsAndStateOfARealChannel) {
  auto platform = testing::PlatformDouble::Start();
  ASSERT_TRUE(platform.has_value()) << platform.error().what();
  embedded_types::testutil::ComponentContext env("uplink", "uplink1");
  UplinkComponent uplink;
  InitEmbeddedTypes(uplink, env.ctx);

  // The channel's interceptors reach uplink through the handler. Since uplink is declared earlier,
  // it is destroyed after the channel, as the handler requires.
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      (*platform)->grpc_address(), grpc::InsecureChannelCredentials(), grpc::ChannelArguments(),
      StatsInterceptors(NewGRPCStatsHandler(uplink)));
  std::vector<std::pair<std::string, std::string>> changes;
  core::Mutex mu;
  uplink.HandleConnStateChanges(env.ctx, channel, [&](grpc_connectivity_state from, grpc_connectivity_state to) {
    // State changes are followed on the stream queue and not on the test's thread, so the list
    // needs its own lock.
    const core::MutexLock lock(mu);
    changes.emplace_back(StateName(from), StateName(to));
  });
  // Starting the watch reads the current state but does not count it as a change, so State is
  // still empty. The channel stays idle until a call needs it.
  EXPECT_EQ(uplink.GRPCStats(time::Now()).Connection, GRPCConnectionStats{}) << "no change seen yet";

  auto stub = edmund::v2::ConfigReceiver::NewStub(channel);
  const std::string set_attributes = "/edmund.v2.ConfigReceiver/SetAttributes";
  {
    // The first call makes the channel connect, which brings about the state changes checked at
    // the end.
    grpc::ClientContext call;
    edmund::v2::SetAttributesRequest request;
    auto* attribute = request.add_attributes();
    attribute->set_key("host.os");
    attribute->set_value("linux");
    edmund::v2::SetAttributesResponse response;
    ASSERT_TRUE(stub->SetAttributes(&call, request, &response).ok());
  }
  // The request still goes out, so the failed call adds a sent message but no received one.
  ASSERT_TRUE((*platform)->FailNext(set_attributes, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")).has_value());
  {
    grpc::ClientContext call;
    edmund::v2::SetAttributesResponse response;
    EXPECT_EQ(stub->SetAttributes(&call, {}, &response).error_code(), grpc::StatusCode::UNAVAILABLE);
  }

  // A stream that ends with an error, and one the client cancels.
  const std::string register_receiver = "/edmund.v2.ConfigReceiver/RegisterReceiver";
  ASSERT_TRUE((*platform)->FailNext(register_receiver, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")).has_value());
  {
    grpc::ClientContext call;
    auto stream = stub->RegisterReceiver(&call);
    edmund::v2::ConfigStreamResponse in;
    // Read gives false once no further message will come; the status itself is available only from
    // Finish.
    EXPECT_FALSE(stream->Read(&in));
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  {
    grpc::ClientContext call;
    auto stream = stub->RegisterReceiver(&call);
    edmund::v2::ConfigRequest heartbeat;
    heartbeat.mutable_heartbeat();
    ASSERT_TRUE(stream->Write(heartbeat));
    // Waiting for the heartbeat to arrive, then reading the pushed reply, completes one message in
    // each direction before the cancellation. A cancelled call may drop messages still under way,
    // which would make the counts below uncertain.
    ASSERT_TRUE((*platform)->WaitForReceived(register_receiver, 1, 5s));
    ASSERT_TRUE((*platform)->Push(register_receiver, edmund::v2::ConfigStreamResponse()).has_value());
    edmund::v2::ConfigStreamResponse in;
    ASSERT_TRUE(stream->Read(&in));
    call.TryCancel();
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }

  const auto stats = uplink.GRPCStats(time::Now());
  const auto& unary = stats.RPCs.at(set_attributes);
  EXPECT_EQ(unary.Opened, 2u);
  EXPECT_EQ(unary.Closed, 2u);
  EXPECT_EQ(unary.Messages.Sent, 2u);
  EXPECT_EQ(unary.Messages.Received, 1u) << "the failed call received nothing";
  const auto& streaming = stats.RPCs.at(register_receiver);
  EXPECT_EQ(streaming.Opened, 2u);
  EXPECT_EQ(streaming.Closed, 2u);
  EXPECT_EQ(streaming.Messages.Sent, 1u);
  EXPECT_EQ(streaming.Messages.Received, 1u);
  EXPECT_EQ(stats.Streams.Opened, 2u) << "unary calls are not streams";
  EXPECT_EQ(stats.Streams.Closed, 2u);
  EXPECT_THAT(stats.Streams.Errors, ElementsAre(Pair("Unavailable", 1u))) << "the cancelled stream adds no error";
  EXPECT_TRUE(stats.Streams.SinceLastClosed.has_value());

  const auto bytes = uplink.Stats(time::Now());
  // A lower bound of 25 bytes: two 5-byte frame headers for the unary requests plus 15. The
  // stream's heartbeat comes on top.
  EXPECT_GE(bytes.Sent.Total, 2u * 5u + 15u) << "the messages with their frame headers";
  EXPECT_GT(bytes.Received.Total, 0u);

  // The state is reported from another thread and may lag behind calls that have already ended, so
  // it is polled and not checked once.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return uplink.GRPCStats(time::Now()).Connection.State == "READY"; }));
  const auto connection = uplink.GRPCStats(time::Now()).Connection;
  const core::MutexLock lock(mu);
  // Each change is both passed to the callback and counted, so the list and the counter must
  // agree.
  EXPECT_EQ(connection.StateChanges, changes.size());
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front().first, "IDLE");
  EXPECT_EQ(changes.back().second, "READY");
}

// ---------------------------------------------------------------------------
// HTTP and WebRTC byte counts

class CountingProvider final : public Provider {
 public:
  void RegisterReceived(time::TimePoint, std::uint64_t bytes) override { received += bytes; }
  void RegisterSent(time::TimePoint, std::uint64_t bytes) override { sent += bytes; }
  // Atomic, so that counts may be registered on one thread while the test reads on another.
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
};

TEST(HttpNetworkerClient, CountsTheBytesOfItsRequestsAndResponses) {
  httplib::Server server;
  const std::string reply(4000, 'r');
  server.Post("/upload", [&](const httplib::Request& request, httplib::Response& response) {
    // The reply ends with the size of the request body the server saw. That is 4000 + 4 = 4004
    // bytes, and the text proves that all 3000 bytes arrived.
    response.set_content(reply + std::to_string(request.body.size()), "text/plain");
  });
  // Binding before the thread starts makes the system-chosen port known at once.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  // Stops the server and joins its thread on every return, including that of a failed ASSERT.
  // Destroying a std::thread that is still joinable would terminate the process.
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{server, serving};
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return server.is_running(); }));

  CountingProvider provider;
  // Declared after the provider, so the client and the response taken from it go first.
  auto client = HttpNetworkerClient(provider);
  // The platform's transport settings.
  const auto& settings = client->settings();
  EXPECT_TRUE(settings.ProxyFromEnvironment);
  EXPECT_EQ(settings.ConnectTimeout, 30s);
  EXPECT_EQ(settings.KeepAlive, 30s);
  EXPECT_TRUE(settings.AttemptHTTP2);
  EXPECT_EQ(settings.MaxIdleConnections, 100u);
  EXPECT_EQ(settings.IdleConnectionTimeout, 90s);
  EXPECT_EQ(settings.ExpectContinueTimeout, 1s);
  auto request = http::NewRequest("POST", "http://127.0.0.1:" + std::to_string(port) + "/upload",
                                  std::make_shared<http::StringReader>(std::string(3000, 's')));
  ASSERT_TRUE(request.has_value());
  auto response = client->Do(Context(), *request);
  ASSERT_TRUE(response.has_value()) << response.error().what();
  auto body = http::ReadAll(*response->Body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, reply + "3000");
  // The body alone is 3000 bytes, so a strictly greater count shows that the request line and
  // headers are included.
  EXPECT_GT(provider.sent.load(), 3000u) << "request line, headers and body";
  EXPECT_GT(provider.received.load(), 4004u) << "status line, headers and body";
}

struct FakeDataChannel : DataChannel {
  explicit FakeDataChannel(std::optional<std::uint16_t> id) : id_(id) {}
  std::optional<std::uint16_t> ID() const override { return id_; }
  std::optional<std::uint16_t> id_;
};

// Returns whatever report the test set last, so each update sees the counts assigned just before
// it.
struct FakeConnection : PeerConnectionStats {
  WebRTCStatsReport GetStats() override { return report; }
  WebRTCStatsReport report;
};

// Keeps each registered count as its own entry and not as a sum, so the number of reports and the
// zeros among them are checked too.
class UpdateProvider final : public Provider {
 public:
  void RegisterReceived(time::TimePoint, std::uint64_t bytes) override { received.push_back(bytes); }
  void RegisterSent(time::TimePoint, std::uint64_t bytes) override { sent.push_back(bytes); }
  std::vector<std::uint64_t> received;
  std::vector<std::uint64_t> sent;
};

TEST(WebRTCGatherer, ReportsTheGrowthOfTheRegisteredChannelsAtEachUpdate) {
  auto connection = std::make_shared<FakeConnection>();
  UpdateProvider provider;
  auto gatherer = NewWebRTCGatherer(connection, provider);
  // The channel without an identifier and the one with identifier 9 can match no entry of the
  // reports, so registering them must not change the sums.
  const FakeDataChannel a(1), b(2), unnamed(std::nullopt), unknown(9);
  gatherer->RegisterDataChannel(a);
  gatherer->RegisterDataChannel(b);
  gatherer->RegisterDataChannel(unnamed);
  gatherer->RegisterDataChannel(unknown);  // not in the reports

  // Each entry is an identifier with its sent and received bytes. Channel 7 is reported but not
  // registered, so the first update gives 100 + 50 = 150 sent and 10 + 5 = 15 received.
  connection->report.DataChannels = {{1, {100, 10}}, {2, {50, 5}}, {7, {999, 999}}};
  EXPECT_EQ(gatherer->Update().DataChannels.size(), 3u) << "the report is handed back whole";
  // Only growth since the previous update counts: 30 + 10 = 40 sent and 0 + 20 = 20 received.
  connection->report.DataChannels = {{1, {130, 10}}, {2, {60, 25}}};
  gatherer->Update();
  gatherer->Update();  // no growth: zero is reported too
  gatherer->UnregisterDataChannel(b);
  // With channel 2 unregistered, its growth of 30 sent and 5 received is ignored, leaving 140 -
  // 130 = 10 sent and 0 received.
  connection->report.DataChannels = {{1, {140, 10}}, {2, {90, 30}}};
  gatherer->Update();
  // Counts below the previous ones are taken whole, as 5 and 1. Plain subtraction, 5 - 140, would
  // wrap round in the unsigned count the provider takes.
  connection->report.DataChannels = {{1, {5, 1}}};  // counts that started again
  gatherer->Update();

  // One entry for each of the five updates, summed over the registered channels.
  EXPECT_EQ(provider.sent, (std::vector<std::uint64_t>{150, 40, 0, 10, 5}));
  EXPECT_EQ(provider.received, (std::vector<std::uint64_t>{15, 20, 0, 0, 1}));
}

}  // namespace
}  // namespace tarvo::networker
