// The command relay over loopback gRPC: receivers and callers of this test's
// own.
#include "tusker/server/server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/clock.h"
#include "corelib/core/manual_clock.h"
#include "testing/gateway/h2_call.h"
#include "testing/gateway/node_peer.h"
#include "testing/support/temp_dir.h"

namespace tarvo::tusker::server {
namespace {

using namespace std::chrono_literals;
using Metadata = std::vector<std::pair<std::string, std::string>>;
using ReceiverStream = grpc::ClientReaderWriter<pb::ResponseChannelMessage, pb::RequestChannelMessage>;

struct Gateway {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  std::shared_ptr<ReceiverManager> manager;
  std::unique_ptr<CommandReceiverServer> receivers;
  std::unique_ptr<CommandServer> commands;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::shared_ptr<grpc::Channel> channel;

  explicit Gateway(std::shared_ptr<ReceiverManager> shared = nullptr)
      : manager(shared != nullptr ? std::move(shared) : std::make_shared<ReceiverManager>(log)),
        receivers(std::make_unique<CommandReceiverServer>(manager, log)),
        commands(std::make_unique<CommandServer>(manager, log)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(receivers.get());
    builder.RegisterService(commands.get());
    server = builder.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  ~Gateway() {
    server->Shutdown(std::chrono::system_clock::now() + 5s);
    server->Wait();
    receivers.reset();
    commands.reset();
  }
  int Count(std::string_view text) const { return static_cast<int>(out->count(text)); }
};

void Identify(grpc::ClientContext& call, const Metadata& md) {
  call.set_deadline(std::chrono::system_clock::now() + 60s);
  for (const auto& [k, v] : md) {
    call.AddMetadata(k, v);
  }
}

Metadata Robot(const std::string& callsign = "r1") { return {{"r-p", "p1"}, {"r-cs", callsign}}; }

struct Receiver {
  grpc::ClientContext call;
  std::unique_ptr<ReceiverStream> stream;
  Receiver(Gateway& gw, const Metadata& md) {
    Identify(call, md);
    stream = pb::CommandReceiver::NewStub(gw.channel)->RegisterReceiver(&call);
  }
  ~Receiver() { call.TryCancel(); }
  // The next command, past heartbeats.
  bool Next(pb::CommandRequest& request) {
    pb::RequestChannelMessage m;
    while (stream->Read(&m)) {
      if (m.has_commandrequest()) {
        request = m.commandrequest();
        return true;
      }
    }
    return false;
  }
  void Send(pb::CommandResponse response) {
    pb::ResponseChannelMessage m;
    *m.mutable_commandresponse() = std::move(response);
    ASSERT_TRUE(stream->Write(m));
  }
};

// Waits (bounded) until the robot's bridge is another than `other`.
std::shared_ptr<receiver_manager::ReceiverBridge> AwaitBridge(Gateway& gw, const std::string& callsign,
                                                              const receiver_manager::ReceiverBridge* other = nullptr) {
  std::shared_ptr<receiver_manager::ReceiverBridge> bridge;
  if (::tarvo::testing::Eventually(
          [&] {
            bridge = gw.manager->GetReceiverBridge("p1", callsign);
            return bridge != nullptr && bridge.get() != other;
          },
          ::tarvo::testing::kTestWait)) {
    return bridge;
  }
  ADD_FAILURE() << "no bridge for " << callsign;
  return nullptr;
}

struct Caller {
  grpc::ClientContext call;
  std::unique_ptr<grpc::ClientReader<pb::ResponseChannelMessage>> stream;
  Caller(Gateway& gw, const Metadata& md, pb::CommandRequest request) {
    Identify(call, md);
    stream = pb::Command::NewStub(gw.channel)->CallCommand(&call, request);
  }
  std::vector<pb::CommandResponse> All() {
    std::vector<pb::CommandResponse> got;
    pb::ResponseChannelMessage m;
    while (stream->Read(&m)) {
      got.push_back(m.commandresponse());
    }
    return got;
  }
};

pb::CommandRequest Request(pb::CommandResponseLevel level, std::string txid = "",
                           std::uint64_t deadlineMs = std::numeric_limits<std::uint64_t>::max()) {
  pb::CommandRequest request;
  request.set_txid(std::move(txid));
  request.set_reslevel(level);
  request.set_deadlinems(deadlineMs);
  (*request.mutable_parameters())["speed"] = "3";
  return request;
}

pb::CommandResponse Response(const std::string& txid, char kind, pb::ResultStatus status = pb::COMPLETE_SUCCESS) {
  pb::CommandResponse r;
  r.set_txid(txid);
  switch (kind) {
    case 'a':
      r.mutable_ack()->set_status(pb::PROGRESS);
      break;
    case 'r':
      r.mutable_return_()->set_message("out");
      break;
    default:
      r.mutable_result()->set_status(status);
  }
  return r;
}

// "a", "r", "R" for ack, return, result, one letter per response.
std::string Kinds(const std::vector<pb::CommandResponse>& got) {
  std::string kinds;
  for (const auto& r : got) {
    kinds += r.has_result() ? "R" : r.has_return_() ? "r" : r.has_ack() ? "a" : "?";
  }
  return kinds;
}

TEST(CommandRelay, ResponsesReachTheCallerAsItsLevelAsksUnderTheCallsTxid) {
  Gateway gw;
  Receiver receiver(gw, Robot());
  AwaitBridge(gw, "r1");
  struct Case {
    pb::CommandResponseLevel level;
    std::string kinds;
  };
  const std::vector<Case> cases = {{pb::ALL, "aarrR"},
                                   {pb::RETURN_AND_RESULT, "rrR"},
                                   {pb::RESULT_ONLY, "R"},
                                   {static_cast<pb::CommandResponseLevel>(7), "aarrR"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    Caller caller(gw, Robot(), Request(c.level));
    pb::CommandRequest got;
    ASSERT_TRUE(receiver.Next(got));
    ASSERT_EQ(got.txid().size(), 32u);
    EXPECT_EQ(got.parameters().at("speed"), "3");
    receiver.Send(Response(got.txid(), 'a'));
    receiver.Send(Response(got.txid(), 'r'));
    receiver.Send(Response(got.txid(), 'r'));
    receiver.Send(Response(got.txid(), 'R'));
    std::vector<pb::CommandResponse> responses = caller.All();
    EXPECT_TRUE(caller.stream->Finish().ok());
    EXPECT_EQ(Kinds(responses), c.kinds);
    for (const auto& r : responses) {
      EXPECT_EQ(r.txid(), got.txid());
    }
    if (c.level == pb::ALL) {
      EXPECT_EQ(responses[0].ack().stage(), pb::CLOUD_GATEWAY);
      EXPECT_EQ(responses[0].ack().status(), pb::RECEIVED);
    }
  }
  EXPECT_EQ(gw.manager->GetReceiverBridge("p1", "r1")->Transactions(), 0u);
}

TEST(CommandRelay, NoReceiverNoIdentityAndLevelNone) {
  Gateway gw;
  {
    Caller caller(gw, Robot("r9"), Request(pb::ALL, "mine"));
    std::vector<pb::CommandResponse> got = caller.All();
    grpc::Status status = caller.stream->Finish();
    ASSERT_EQ(Kinds(got), "aR");
    EXPECT_EQ(got[1].txid(), "mine");
    EXPECT_EQ(got[1].result().status(), pb::REJECTED_NO_RECEIVER);
    EXPECT_EQ(got[1].result().message(), "Command receiver r9 not found in projectp1");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "Receiver not found. Command receiver r9 not found in projectp1");
  }
  {
    Caller caller(gw, Robot("r9"), Request(pb::NONE));
    EXPECT_TRUE(caller.All().empty());
    EXPECT_TRUE(caller.stream->Finish().ok());
  }
  {
    Caller caller(gw, {{"r-cs", "r1"}}, Request(pb::ALL));
    EXPECT_TRUE(caller.All().empty());
    grpc::Status status = caller.stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_TRUE(status.error_message().starts_with("no project info found in context for key 'r-p' (ctx: "));
    Receiver nameless(gw, {{"r-p", "p1"}});
    pb::CommandRequest none;
    EXPECT_FALSE(nameless.Next(none));
    status = nameless.stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(status.error_message(), "no callsign found in context for key 'r-cs'");
  }
  // NONE with a receiver: the command goes out, the call ends at once, and
  // the receiver's later answers are dropped with the connection going on.
  Receiver receiver(gw, Robot());
  AwaitBridge(gw, "r1");
  Caller caller(gw, Robot(), Request(pb::NONE, "quiet"));
  EXPECT_TRUE(caller.All().empty());
  EXPECT_TRUE(caller.stream->Finish().ok());
  pb::CommandRequest got;
  ASSERT_TRUE(receiver.Next(got));
  EXPECT_EQ(got.txid(), "quiet");
  receiver.Send(Response("quiet", 'R'));
  ASSERT_TRUE(receiver.stream->Write(pb::ResponseChannelMessage()));
  Caller next(gw, Robot(), Request(pb::RESULT_ONLY, "next"));
  ASSERT_TRUE(receiver.Next(got));
  receiver.Send(Response("next", 'R', pb::COMPLETE_ERROR));
  EXPECT_EQ(Kinds(next.All()), "R");
  EXPECT_TRUE(next.stream->Finish().ok());
  EXPECT_EQ(gw.Count("could not find a command response channel associated "
                     "with that txID: quiet"),
            1);
  EXPECT_EQ(gw.Count("Receiving response with empty content"), 1);
}

TEST(CommandRelay, TimeOuts) {
  ScopedManualClock clock;
  Gateway gw;
  Receiver receiver(gw, Robot());
  auto bridge = AwaitBridge(gw, "r1");
  const auto inMs = [&](std::chrono::seconds d) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>((core::WallClock::now() + d).time_since_epoch()).count());
  };
  const auto expectTimedOut = [](Caller& caller, const std::string& kinds) {
    std::vector<pb::CommandResponse> got = caller.All();
    grpc::Status status = caller.stream->Finish();
    EXPECT_EQ(Kinds(got), kinds);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().result().status(), pb::TIMED_OUT);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(status.error_message(), "timed out waiting for command return");
  };
  pb::CommandRequest got;
  {
    // A deadline of 0 has passed already.
    Caller caller(gw, Robot(), Request(pb::ALL, "zero", 0));
    ASSERT_TRUE(receiver.Next(got));
    expectTimedOut(caller, "aR");
  }
  {
    // A silent receiver: the window ends the call after 10 s, although the
    // deadline lies beyond the clock's range.
    Caller caller(gw, Robot(), Request(pb::RESULT_ONLY, "silent"));
    ASSERT_TRUE(receiver.Next(got));
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + kSlidingWindow));
    clock.Advance(kSlidingWindow);
    expectTimedOut(caller, "R");
  }
  {
    // Acks every 5 s keep the window open until the execution deadline.
    Caller caller(gw, Robot(), Request(pb::ALL, "slow", inMs(12s)));
    ASSERT_TRUE(receiver.Next(got));
    pb::ResponseChannelMessage ownAck;
    ASSERT_TRUE(caller.stream->Read(&ownAck));
    for (int i = 0; i < 2; ++i) {
      const auto window = clock.steady_now() + kSlidingWindow;
      receiver.Send(Response("slow", 'a'));
      pb::ResponseChannelMessage forwarded;
      ASSERT_TRUE(caller.stream->Read(&forwarded));
      ASSERT_TRUE(clock.WaitForArmed(window));
      clock.Advance(5s);
    }
    clock.Advance(2s);
    expectTimedOut(caller, "R");
  }
  EXPECT_EQ(bridge->Transactions(), 0u);
}

TEST(CommandRelay, ASecondRegistrationTakesNewCallsWhileTheFirstFinishesItsOwn) {
  Gateway gw;
  Gateway other(gw.manager);  // a second gateway on the same receivers
  auto first = std::make_unique<Receiver>(gw, Robot());
  auto one = AwaitBridge(gw, "r1");
  Caller early(gw, Robot(), Request(pb::RESULT_ONLY, "early"));
  pb::CommandRequest got;
  ASSERT_TRUE(first->Next(got));

  Receiver second(other, Robot());
  AwaitBridge(gw, "r1", one.get());
  Caller late(gw, Robot(), Request(pb::RESULT_ONLY, "late"));
  ASSERT_TRUE(second.Next(got));
  EXPECT_EQ(got.txid(), "late");
  second.Send(Response("late", 'R'));
  first->Send(Response("early", 'R'));
  EXPECT_EQ(Kinds(early.All()), "R");
  EXPECT_TRUE(early.stream->Finish().ok());
  EXPECT_EQ(Kinds(late.All()), "R");
  EXPECT_TRUE(late.stream->Finish().ok());

  first->call.TryCancel();
  (void)first->stream->Finish();
  first.reset();
  (void)::tarvo::testing::Eventually(
      [&] { return gw.Count("Trying to remove the receiver bridge for a different context. Ignored.") != 0; },
      ::tarvo::testing::kTestWait);
  EXPECT_EQ(gw.Count("Trying to remove the receiver bridge for a different "
                     "context. Ignored."),
            1);
  EXPECT_NE(gw.manager->GetReceiverBridge("p1", "r1"), nullptr);
  EXPECT_EQ(ReceiverManager::Shared(gw.log), ReceiverManager::Shared(logging::Nop()));
}

// The grpc-js peer (command_peer.js) in one of its modes against the gateway.
std::string Peer(const Gateway& gw, const std::string& mode, nlohmann::json args) {
  args.update({{"project", "p1"}, {"user", ""}, {"robots", nlohmann::json::object()}, {"callsign", "r1"}});
  return fmt::format("NODE_PATH='{}' node '{}' '{}' 127.0.0.1:{} '{}' '{}'",
                     ::tarvo::testing::gateway::NodeModules("grpc-peers"), TARVO_GATEWAY_COMMAND_PEER,
                     TARVO_TUSKER_PROTO_DIR, gw.port, mode, args.dump());
}

// The peer's next line that is the event or the case, past the others.
std::optional<nlohmann::json> Await(::tarvo::testing::gateway::NodePeer& peer, const std::string& key,
                                    const std::string& value) {
  while (auto line = peer.Next()) {
    if (line->is_object() && line->value(key, "") == value) {
      return line;
    }
  }
  return std::nullopt;
}

// A caller over HTTP/2 that never reads (its stream's window shut, its
// connection answering pings) beside a grpc-js receiver and grpc-js calls of
// the same receiver. The stuck call holds the receiver's next response
// until its own answer has waited out the write limit; then it is cut off
// with its own error, and the receiver's other calls go on as if it had
// never been there.
TEST(CommandRelay, ACallerThatNeverReadsIsCutOffAndTheReceiversOtherCallsGoOn) {
  ASSERT_TRUE(::tarvo::testing::gateway::GrpcPeersInstalled()) << "run scripts/install-deps";
  Gateway gw;
  ::tarvo::testing::TempDir dir;
  const std::string go = dir.path() + "/go";
  ::tarvo::testing::gateway::NodePeer peer(Peer(gw, "beside", {{"go_file", go}, {"calls", 3}}));
  auto ready = Await(peer, "event", "ready");
  ASSERT_TRUE(ready) << peer.output();
  ASSERT_EQ((*ready)["code"], 0) << peer.output();

  ::tarvo::testing::gateway::H2Call stuck(gw.port, "/tusker.v1.Command/CallCommand", Robot(),
                                          {Request(pb::ALL, "stuck").SerializeAsString()}, 0);
  ASSERT_TRUE(stuck.connected());
  // The receiver has the command and answers it: the acknowledgement is
  // read and waits for the stuck call, the result behind it.
  while (auto line = Await(peer, "event", "command")) {
    if ((*line)["txid"] == "stuck") {
      break;
    }
  }
  std::ofstream(go).put('\n');
  auto beside = Await(peer, "case", "beside");
  ASSERT_TRUE(beside) << peer.output();
  ASSERT_EQ((*beside)["calls"].size(), 3u) << beside->dump();
  for (const auto& call : (*beside)["calls"]) {
    EXPECT_EQ(call["code"], 0) << beside->dump();
    EXPECT_EQ(call["kinds"], nlohmann::json::parse(R"(["ack", "ack", "result"])")) << beside->dump();
  }
  EXPECT_EQ(peer.Close(), 0) << peer.output();

  auto end = stuck.AwaitEnd(::tarvo::testing::kTestWait);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->grpc_status, grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(end->grpc_message, "timed out sending command response");
  EXPECT_EQ(stuck.received(), 0u);
  EXPECT_EQ(gw.Count("Response handler finished with error: timed out sending command response"), 1);
}

// A receiver whose stream stopped taking data (its connection still
// answering pings), and a few hundred grpc-js calls of 256 KiB each that give
// up on it. Each call's command leaves the receiver's queue with the call,
// while the registration still stands; the write the receiver never takes
// then ends the registration with its own error, and its bridge goes.
TEST(CommandRelay, CallsGivenUpOnAStalledReceiverLeaveItsQueueAndTheStallEndsIt) {
  ASSERT_TRUE(::tarvo::testing::gateway::GrpcPeersInstalled()) << "run scripts/install-deps";
  ScopedManualClock clock;  // the write limit is looked at only as the test moves it
  Gateway gw;
  ::tarvo::testing::gateway::H2Call receiver(gw.port, "/tusker.v1.CommandReceiver/RegisterReceiver", Robot(), {}, 0,
                                             false);
  ASSERT_TRUE(receiver.connected());
  auto bridge = AwaitBridge(gw, "r1");
  ASSERT_NE(bridge, nullptr);
  // Its first heartbeat goes into a write it never takes.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + kHeartbeatPeriod));
  clock.Advance(kHeartbeatPeriod);
  const auto stalled = std::chrono::steady_clock::now();
  constexpr int kCalls = 300;
  // The most commands queued at once while the calls wait.
  std::atomic<bool> over = false;
  std::size_t most = 0;
  std::thread watch([&] {
    while (!over.load()) {
      most = std::max(most, bridge->Offered());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto lines = ::tarvo::testing::gateway::JsonLines(::tarvo::testing::gateway::RunNode(
      Peer(gw, "abandon", {{"calls", kCalls}, {"bytes", 256 << 10}, {"deadline_ms", 2000}})));
  over.store(true);
  watch.join();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["codes"], (nlohmann::json{{"4", kCalls}})) << lines[0].dump();
  std::cout << "most commands queued: " << most << std::endl;
  EXPECT_GT(most, kCalls / 10);
  EXPECT_TRUE(::tarvo::testing::Eventually([&] { return bridge->Offered() == 0; }, ::tarvo::testing::kTestWait))
      << bridge->Offered() << " commands of calls that have gone are still queued";
  EXPECT_TRUE(
      ::tarvo::testing::Eventually([&] { return bridge->Transactions() == 0; }, ::tarvo::testing::kTestWait));
  EXPECT_EQ(gw.manager->GetReceiverBridge("p1", "r1"), bridge);
  EXPECT_FALSE(receiver.AwaitEnd(std::chrono::milliseconds(0)));

  // Past the limit on the real clock as on the test's.
  std::this_thread::sleep_until(stalled + gateway::kRobotWriteLimit + std::chrono::milliseconds(500));
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + gateway::kRobotWriteLimit));
  clock.Advance(gateway::kRobotWriteLimit);
  auto end = receiver.AwaitEnd(::tarvo::testing::kTestWait);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->grpc_status, grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(end->grpc_message, "timed out sending heartbeat");
  EXPECT_EQ(gw.manager->GetReceiverBridge("p1", "r1"), nullptr);
  EXPECT_TRUE(bridge->closed());
}

TEST(CommandRelay, ExecutionTimeoutsHoldAtTheClocksEnd) {
  EXPECT_EQ(ExecutionTimeout(0), std::chrono::nanoseconds::zero());
  EXPECT_GT(ExecutionTimeout(std::numeric_limits<std::uint64_t>::max()), std::chrono::hours(24 * 365 * 100));
  // Just past the year 2262, where the product leaves 64 bits.
  EXPECT_GT(ExecutionTimeout(9'300'000'000'000ULL), std::chrono::hours(24 * 365 * 100));
}

}  // namespace
}  // namespace tarvo::tusker::server
