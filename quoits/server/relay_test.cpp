// The relay over loopback gRPC: robots and callers of this test's own.
#include "quoits/server/relay.h"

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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "testing/gateway/h2_call.h"
#include "testing/gateway/node_peer.h"
#include "testing/support/temp_dir.h"

namespace tarvo::quoits::server {
namespace {

using namespace std::chrono_literals;
using Metadata = std::vector<std::pair<std::string, std::string>>;
using RobotStream = grpc::ClientReaderWriter<pb::ControlAck, pb::ControlMessage>;

// Runs the relay behind a real gRPC server on loopback and drives it from both ends with blocking
// clients: robots that hold a connection open and callers that send messages through it. A relay
// test builds its Gateway before its robots and callers, so that the server outlives them. It then
// waits in AwaitBridge until the robot is filed, because a call that arrives earlier is answered
// NOT_FOUND. Tests of time limits put a ScopedManualClock in front of the Gateway and move it by
// hand. Node.js and raw HTTP/2 peers serve where a client must stop reading or hundreds of calls
// run at once.
struct Gateway {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // Members initialise in declared order, so out must stay above relay, whose logger takes it. The
  // trace level lets Count and the tests see the lowest log records too.
  std::unique_ptr<robotControlServer> relay =
      std::make_unique<robotControlServer>(logging::Nop().with_output(out).with_level(logging::Severity::kTrace));
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::RobotControl::Stub> stub;

  Gateway() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. gRPC stores the number in port during
    // BuildAndStart, so the channel's address can only be put together after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(relay.get());
    server = builder.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    stub = pb::RobotControl::NewStub(channel);
  }
  ~Gateway() {
    // Without a deadline a stream still open would hold Shutdown up for as long as it lasts; with
    // one, calls left after 5 seconds are cancelled. The relay goes only after Wait, when none of
    // its calls runs any more.
    server->Shutdown(std::chrono::system_clock::now() + 5s);
    server->Wait();
    relay.reset();
  }

  int Count(std::string_view message) const { return static_cast<int>(out->count(message)); }
  // Waits (bounded) until the robot's bridge is filed, or gone.
  std::shared_ptr<robotBridge> AwaitBridge(const std::string& project, const std::string& callsign, bool filed = true,
                                           const std::string& other = "") {
    std::shared_ptr<robotBridge> bridge;
    if (::tarvo::testing::Eventually(
            [&] {
              bridge = relay->getRobotBridge(project, callsign);
              // Passing the uuid of an earlier bridge as other makes the wait go on until a
              // replacement is filed, where the plain lookup would be content with the old one.
              return filed ? bridge != nullptr && bridge->uuid != other : bridge == nullptr;
            },
            ::tarvo::testing::kTestWait)) {
      return bridge;
    }
    // The failure is recorded but does not stop the test, so a caller that goes on to use the
    // pointer has to check it. With filed false null is also the good result, and only this
    // failure tells the two apart.
    ADD_FAILURE() << "bridge of " << project << "_" << callsign << (filed ? " never filed" : " never removed");
    return nullptr;
  }
};

void Identify(grpc::ClientContext& call, const Metadata& md) {
  // Bounds every blocking read of the call, so that a relay that never answers fails the test
  // instead of hanging it. The limit runs on the system clock, which a ScopedManualClock does not
  // move. Deadline and metadata must be set before the stub starts the call.
  call.set_deadline(std::chrono::system_clock::now() + 60s);
  for (const auto& [k, v] : md) {
    call.AddMetadata(k, v);
  }
}

// Serves both ends: a robot names itself with this metadata, a caller the robot it wants to reach.
// Without a version the "r-v" key is left out altogether instead of being sent empty.
Metadata Robot(const std::string& callsign = "r1", const std::string& version = "") {
  Metadata md{{"r-p", "p1"}, {"r-cs", callsign}};
  if (!version.empty()) {
    md.emplace_back("r-v", version);
  }
  return md;
}

// call is declared before stream and therefore destroyed after it, as the stream uses the context
// for its whole life. The other client structs keep the same order.
struct AckRobot {
  grpc::ClientContext call;
  std::unique_ptr<RobotStream> stream;
  AckRobot(Gateway& gw, const Metadata& md) {
    Identify(call, md);
    stream = gw.stub->ConnectRobotWithAckStream(&call);
  }
  // The next message that is not a heartbeat.
  bool Next(pb::ControlMessage& m) {
    while (stream->Read(&m)) {
      // Heartbeats come by time and can fall between any two messages, so a test that expects a
      // certain message must not count them. False means that the stream has ended.
      if (m.txid() != "hb") {
        return true;
      }
    }
    return false;
  }
  // Leaves seq unset, since the relay numbers the acknowledgements it forwards. A failed write
  // returns from this function only; the test itself runs on with the failure recorded.
  void Ack(const std::string& txid, const std::string& stage) {
    pb::ControlAck ack;
    ack.set_txid(txid);
    ack.set_stage(stage);
    ack.set_success(true);
    ASSERT_TRUE(stream->Write(ack));
  }
};

// ConnectRobot gives the robot no way to acknowledge, yet the version decides what kind of bridge
// it gets. With "0.0.6-4160" it holds an acknowledging bridge that no acknowledgement ever
// reaches, which is what the timeout test needs.
struct LegacyRobot {
  grpc::ClientContext call;
  std::unique_ptr<grpc::ClientReader<pb::ControlMessage>> stream;
  LegacyRobot(Gateway& gw, const Metadata& md) {
    Identify(call, md);
    stream = gw.stub->ConnectRobot(&call, pb::ConnectRequest());
  }
};

// The constructor already sends the request, so the robot can be read on the same thread before
// the caller reads anything.
struct AckCaller {
  grpc::ClientContext call;
  std::unique_ptr<grpc::ClientReader<pb::ControlAck>> stream;
  AckCaller(Gateway& gw, const Metadata& md, const std::string& txid = "caller-tx") {
    Identify(call, md);
    pb::ControlMessage message;
    message.set_destination("tarvo://p1/r1/arm");
    message.set_txid(txid);
    stream = gw.stub->ControlRobotCallWithAckStream(&call, message);
  }
  // Blocks until the relay ends the call, so the robot's last acknowledgement must be on its way
  // before this is called. A refused call and a finished one both end the loop; Finish tells them
  // apart.
  std::vector<pb::ControlAck> All() {
    std::vector<pb::ControlAck> acks;
    pb::ControlAck ack;
    while (stream->Read(&ack)) {
      acks.push_back(ack);
    }
    return acks;
  }
};

// Returns once the relay has answered, which does not wait for the robot to read its stream: the
// tests make this call first and read the message afterwards on the same thread.
grpc::Status Unary(Gateway& gw, const Metadata& md, const std::string& txid, pb::ControlAck* ack) {
  grpc::ClientContext call;
  Identify(call, md);
  pb::ControlMessage message;
  message.set_txid(txid);
  return gw.stub->ControlRobotCall(&call, message, ack);
}

TEST(RobotControlRelay, AcknowledgedCallForwardsTheRobotsAcksInOrderUnderAFreshTransaction) {
  Gateway gw;
  AckRobot robot(gw, Robot("r1", "1.2.3"));
  gw.AwaitBridge("p1", "r1");
  // The relay must replace this txid. "caller-tx" has 9 characters, so it could not pass the check
  // for 32 hex characters below.
  AckCaller caller(gw, Robot(), "caller-tx");

  pb::ControlMessage got;
  ASSERT_TRUE(robot.Next(got));
  EXPECT_EQ(got.destination(), "tarvo://p1/r1/arm");
  ASSERT_EQ(got.txid().size(), 32u);
  EXPECT_EQ(got.txid().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Heartbeat answers and acks for unknown transactions are dropped; the
  // connection goes on.
  robot.Ack("hb", "final");
  robot.Ack("not-a-transaction", "final");
  robot.Ack(got.txid(), "agent");
  robot.Ack(got.txid(), "final");

  std::vector<pb::ControlAck> acks = caller.All();
  EXPECT_TRUE(caller.stream->Finish().ok());
  // One acknowledgement from the server and two from the robot. The two dropped ones use up no
  // number, so seq runs 0, 1, 2 without a gap.
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].stage(), "server");
  EXPECT_EQ(acks[0].message(), "control message successfully received by server");
  EXPECT_TRUE(acks[0].success());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(acks[i].seq(), i);
    EXPECT_EQ(acks[i].txid(), got.txid());
  }
  EXPECT_EQ(acks[1].stage(), "agent");
  EXPECT_EQ(acks[2].stage(), "final");
  // Read without waiting: the transaction must have left the bridge by the time the caller sees
  // its call end.
  EXPECT_EQ(gw.relay->getRobotBridge("p1", "r1")->PendingAcks(), 0u);
  // Exactly one, for "not-a-transaction": the answer to a heartbeat is dropped without this log
  // line.
  EXPECT_EQ(gw.Count("could not find an ack channel associated with txID"), 1);

  // The unary call keeps the caller's txid and answers an empty ack.
  pb::ControlAck ack;
  // Filled beforehand so that the size of 0 below shows the answer replaced the content, not that
  // nobody touched it.
  ack.set_stage("untouched?");
  ASSERT_TRUE(Unary(gw, Robot(), "kept", &ack).ok());
  EXPECT_EQ(ack.ByteSizeLong(), 0u);
  ASSERT_TRUE(robot.Next(got));
  EXPECT_EQ(got.txid(), "kept");

  // Status answers an empty list while a robot is connected.
  grpc::ClientContext statusCall;
  pb::StatusMessage status;
  ASSERT_TRUE(gw.stub->Status(&statusCall, pb::StatusRequest(), &status).ok());
  EXPECT_EQ(status.connectedrobots_size(), 0);
  robot.call.TryCancel();
}

TEST(RobotControlRelay, CallsNamingNoConnectedRobotOrNoIdentityAreRefusedAndChangeNoBridge) {
  Gateway gw;
  AckRobot robot(gw, Robot("r1"));
  auto bridge = gw.AwaitBridge("p1", "r1");
  struct Case {
    Metadata md;
    grpc::StatusCode code;
    // unary is the text of both ControlRobotCall and ControlRobotCallWithAckStream, stream that of
    // ControlRobot, which words an unknown robot differently and puts a prefix before an identity
    // error. All are compared in full.
    std::string unary, stream;
  };
  const std::vector<Case> cases = {
      {{{"r-p", "p1"}, {"r-cs", "r2"}},
       grpc::StatusCode::NOT_FOUND,
       "Robot r2 not found for tenant p1",
       "robot r2 not found for project p1"},
      {{{"r-cs", "r1"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "no projectID found in context for key 'r-p'",
       "error getting caller info from context: no projectID found in context "
       "for key 'r-p'"},
      {{{"r-p", "p1"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "no callsign found in context for key 'r-cs'",
       "error getting caller info from context: no callsign found in context "
       "for key 'r-cs'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unary);
    pb::ControlAck ack;
    grpc::Status unary = Unary(gw, c.md, "x", &ack);
    EXPECT_EQ(unary.error_code(), c.code);
    EXPECT_EQ(unary.error_message(), c.unary);

    AckCaller caller(gw, c.md);
    // A refused call does not even get the server's own acknowledgement; only the status carries
    // the reason.
    EXPECT_TRUE(caller.All().empty());
    grpc::Status acked = caller.stream->Finish();
    EXPECT_EQ(acked.error_code(), c.code);
    EXPECT_EQ(acked.error_message(), c.unary);

    grpc::ClientContext call;
    Identify(call, c.md);
    pb::ControlEnd end;
    auto writer = gw.stub->ControlRobot(&call, &end);
    // No message is written: the refusal has to come from the metadata alone.
    writer->WritesDone();
    grpc::Status streamed = writer->Finish();
    EXPECT_EQ(streamed.error_code(), c.code);
    EXPECT_EQ(streamed.error_message(), c.stream);
  }
  // Compares the pointers, so a bridge closed and filed anew under the same name would fail here.
  EXPECT_EQ(gw.relay->getRobotBridge("p1", "r1"), bridge);
  EXPECT_EQ(bridge->PendingAcks(), 0u);
  robot.call.TryCancel();
}

TEST(RobotControlRelay, ControlStreamHandsEveryMessageToTheRobotInOrder) {
  Gateway gw;
  AckRobot robot(gw, Robot("r1"));
  gw.AwaitBridge("p1", "r1");
  grpc::ClientContext call;
  Identify(call, Robot());
  pb::ControlEnd end;
  auto writer = gw.stub->ControlRobot(&call, &end);
  for (const std::string txid : {"a", "b", "c"}) {
    pb::ControlMessage m;
    m.set_txid(txid);
    ASSERT_TRUE(writer->Write(m));
  }
  writer->WritesDone();
  // The robot starts reading only after all three messages are written, so their order rests on
  // the relay and not on the test taking turns.
  for (const std::string txid : {"a", "b", "c"}) {
    pb::ControlMessage got;
    ASSERT_TRUE(robot.Next(got));
    EXPECT_EQ(got.txid(), txid);
  }
  EXPECT_TRUE(writer->Finish().ok());
  robot.call.TryCancel();
}

TEST(RobotControlRelay, ASecondConnectionReplacesTheFirstWhichLeavesItFiledWhenItEnds) {
  Gateway gw;
  auto first = std::make_unique<AckRobot>(gw, Robot("r1"));
  auto one = gw.AwaitBridge("p1", "r1");
  AckRobot second(gw, Robot("r1"));
  auto two = gw.AwaitBridge("p1", "r1", true, one->uuid);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(one->uuid, two->uuid);
  EXPECT_EQ(two->key, "p1_r1");

  first->call.TryCancel();
  (void)first->stream->Finish();
  first.reset();
  (void)::tarvo::testing::Eventually([&] {
    // The first connection ends in its own time. Only this log line shows that its clean-up has
    // run and found another bridge filed; checking the table earlier would prove nothing. The text
    // has to match the relay's letter for letter.
    return gw.Count("the bridge for removing is not the brdige found "
                    "from dictionary. This might "
                    "due to delayed stream cancel error") != 0;
  }, ::tarvo::testing::kTestWait);
  EXPECT_EQ(gw.relay->getRobotBridge("p1", "r1"), two);
  pb::ControlAck ack;
  ASSERT_TRUE(Unary(gw, Robot(), "to-second", &ack).ok());
  pb::ControlMessage got;
  ASSERT_TRUE(second.Next(got));
  EXPECT_EQ(got.txid(), "to-second");

  // The second one's end removes its own bridge: calls are then NotFound.
  second.call.TryCancel();
  (void)second.stream->Finish();
  gw.AwaitBridge("p1", "r1", false);
  EXPECT_EQ(Unary(gw, Robot(), "late", &ack).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST(RobotControlRelay, LegacyConnectionsByVersionAndTheirEnd) {
  struct Case {
    std::string version;  // "" sends no "r-v"
    bool legacy;
  };
  // Semantic versioning compares numeric pre-release parts as numbers, so 4159 lies below the
  // threshold 4160, and it ranks a release above its own pre-releases, so "0.0.6" is not legacy
  // although it looks shorter. A missing or unreadable version counts as legacy.
  const std::vector<Case> cases = {
      {"", true},       {"0.0.6-4159", true}, {"not-a-version", true}, {"0.0.6-4160", false},
      {"0.0.6", false}, {"0.1.0", false}};
  Gateway gw;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto robot = std::make_unique<LegacyRobot>(gw, Robot("r1", c.version));
    auto bridge = gw.AwaitBridge("p1", "r1");
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(bridge->legacy, c.legacy);
    if (c.legacy) {
      // On a legacy bridge the relay answers for the robot: one successful "final" without a txid
      // ends the call before the test has read the robot's stream. The robot sees the caller's own
      // txid, since no transaction replaces it.
      AckCaller caller(gw, Robot());
      std::vector<pb::ControlAck> acks = caller.All();
      EXPECT_TRUE(caller.stream->Finish().ok());
      ASSERT_EQ(acks.size(), 1u);
      EXPECT_TRUE(acks[0].success());
      EXPECT_EQ(acks[0].stage(), "final");
      EXPECT_EQ(acks[0].txid(), "");
      pb::ControlMessage got;
      ASSERT_TRUE(robot->stream->Read(&got));
      EXPECT_EQ(got.txid(), "caller-tx");
    }
    // A robot that has gone no longer takes messages nobody would read.
    robot->call.TryCancel();
    (void)robot->stream->Finish();
    // Also keeps the rounds apart: they share one callsign, and the next AwaitBridge would accept
    // this round's bridge if it were still filed.
    gw.AwaitBridge("p1", "r1", false);
    pb::ControlAck ack;
    EXPECT_EQ(Unary(gw, Robot(), "after", &ack).error_code(), grpc::StatusCode::NOT_FOUND);
  }
  EXPECT_GE(gw.Count("error parsing semver"), 2);
}

TEST(RobotControlRelay, ARobotThatNeverAcknowledgesTimesTheCallOutAfterFifteenSeconds) {
  // Comes before the Gateway so that the relay's timers run on it from the start and it outlives
  // them.
  ScopedManualClock clock;
  Gateway gw;
  LegacyRobot robot(gw, Robot("r1", "0.0.6-4160"));
  auto bridge = gw.AwaitBridge("p1", "r1");
  AckCaller caller(gw, Robot());
  pb::ControlAck server;
  ASSERT_TRUE(caller.stream->Read(&server));
  pb::ControlMessage got;
  ASSERT_TRUE(robot.stream->Read(&got));
  const auto due = clock.steady_now() + kFinalAckLimit;
  // The timer must be armed before the clock moves. Advanced too early, the clock would stand at
  // 15 seconds when the relay arms the timer for 30, and the call would never time out.
  ASSERT_TRUE(clock.WaitForArmed(due));
  clock.Advance(kFinalAckLimit);
  std::vector<pb::ControlAck> rest = caller.All();
  grpc::Status status = caller.stream->Finish();
  // The server's acknowledgement, seq 0, was read above, so only the relay's own failure report
  // with seq 1 is left.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_FALSE(rest[0].success());
  EXPECT_EQ(rest[0].stage(), "agent");
  EXPECT_EQ(rest[0].message(), "timed out waiting for ack");
  EXPECT_EQ(rest[0].txid(), server.txid());
  EXPECT_EQ(rest[0].seq(), 1);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(),
            "timed out waiting for downstream acks. Bridge UUID: " + bridge->uuid + "; key: p1_r1");
  EXPECT_EQ(bridge->PendingAcks(), 0u);
  robot.call.TryCancel();
}

TEST(RobotControlRelay, HeartbeatsEveryFiveSecondsAndACallerThatLeftNeverStallsTheReader) {
  ScopedManualClock clock;
  Gateway gw;
  AckRobot robot(gw, Robot("r1"));
  auto bridge = gw.AwaitBridge("p1", "r1");
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + kHeartbeatPeriod));
  clock.Advance(kHeartbeatPeriod);
  pb::ControlMessage hb;
  ASSERT_TRUE(robot.stream->Read(&hb));
  EXPECT_EQ(hb.txid(), "hb");
  // The heartbeat carries nothing but its txid: one byte of field tag, one of length and two for
  // "hb" make 4.
  EXPECT_EQ(hb.ByteSizeLong(), pb::ControlMessage().ByteSizeLong() + 4);

  // A caller that leaves after the server ack: its transaction goes, and the
  // acks the robot still sends for it are dropped.
  {
    auto gone = std::make_unique<AckCaller>(gw, Robot());
    pb::ControlAck server;
    // Reading the server's acknowledgement and then the robot's message makes sure that the
    // transaction exists and its txid is known before the caller leaves.
    ASSERT_TRUE(gone->stream->Read(&server));
    pb::ControlMessage got;
    ASSERT_TRUE(robot.Next(got));
    gone->call.TryCancel();
    (void)gone->stream->Finish();
    (void)::tarvo::testing::Eventually([&] { return bridge->PendingAcks() == 0; }, ::tarvo::testing::kTestWait);
    EXPECT_EQ(bridge->PendingAcks(), 0u);
    // Nobody takes these three any more. Were the reader to wait for the caller that left, the
    // "final" of the next call, sent on the same stream, would never get through.
    for (int i = 0; i < 3; ++i) {
      robot.Ack(got.txid(), "agent");
    }
  }
  AckCaller next(gw, Robot());
  pb::ControlMessage got;
  ASSERT_TRUE(robot.Next(got));
  robot.Ack(got.txid(), "final");
  std::vector<pb::ControlAck> acks = next.All();
  EXPECT_TRUE(next.stream->Finish().ok());
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].stage(), "final");
  EXPECT_EQ(acks[1].seq(), 1);
  robot.call.TryCancel();
}

// The grpc-js peer (control_peer.js) in one of its modes against the gateway.
std::string Peer(const Gateway& gw, const std::string& mode, nlohmann::json args) {
  // update overwrites, so these fixed values win over the same keys in args. The finished JSON
  // stands in single quotes on a shell command line, and therefore no value may contain one.
  args.update({{"project", "p1"}, {"user", ""}, {"robots", nlohmann::json::object()}, {"callsign", "r1"}});
  return fmt::format("NODE_PATH='{}' node '{}' '{}' 127.0.0.1:{} '{}' '{}'",
                     ::tarvo::testing::gateway::NodeModules("grpc-peers"), TARVO_GATEWAY_CONTROL_PEER,
                     TARVO_QUOITS_PROTO_DIR, gw.port, mode, args.dump());
}

// The peer's next line that is the event or the case, past the others.
std::optional<nlohmann::json> Await(::tarvo::testing::gateway::NodePeer& peer, const std::string& key,
                                    const std::string& value) {
  // Lines that do not match are thrown away, so events must be awaited in the order in which the
  // peer prints them. nullopt means that no further line came.
  while (auto line = peer.Next()) {
    // value throws on anything but an object, hence the check before it. An object without the key
    // yields the empty default and is passed over.
    if (line->is_object() && line->value(key, "") == value) {
      return line;
    }
  }
  return std::nullopt;
}

// An acknowledged caller over HTTP/2 that reads the server's ack and then
// no more (its stream's window spent, its connection answering pings)
// beside a grpc-js robot and grpc-js calls of the same robot. The robot's
// acknowledgement reader waits for the stuck call to take its next one
// until the call's write has waited out its limit; then the call is cut
// off with its own error, and the robot's other calls go on.
TEST(RobotControlRelay, ACallerThatStopsReadingIsCutOffAndTheRobotsOtherCallsGoOn) {
  ASSERT_TRUE(::tarvo::testing::gateway::GrpcPeersInstalled()) << "run scripts/install-deps";
  Gateway gw;
  ::tarvo::testing::TempDir dir;
  const std::string go = dir.path() + "/go";
  ::tarvo::testing::gateway::NodePeer peer(Peer(gw, "beside", {{"go_file", go}, {"calls", 3}}));
  auto ready = Await(peer, "event", "ready");
  ASSERT_TRUE(ready) << peer.output();
  ASSERT_EQ((*ready)["code"], 0) << peer.output();

  // Room for the server's ack, and not a byte more.
  pb::ControlAck server;
  server.set_success(true);
  server.set_stage("server");
  server.set_message("control message successfully received by server");
  // Only the length counts: a transaction id from the relay has 32 characters as well. seq stays
  // 0, as in the server's real acknowledgement, so both encode to the same size.
  server.set_txid(std::string(32, 'f'));
  // gRPC puts 5 bytes before each message, a flag and a four-byte length. The first
  // acknowledgement fills the window exactly, and the relay's next write stays stuck.
  const auto window = static_cast<std::uint32_t>(server.ByteSizeLong() + 5);
  pb::ControlMessage message;
  message.set_destination("arm/move");
  message.set_payload("stuck");
  ::tarvo::testing::gateway::H2Call stuck(gw.port, "/quoits.v1.RobotControl/ControlRobotCallWithAckStream", Robot(),
                                          {message.SerializeAsString()}, window);
  ASSERT_TRUE(stuck.connected());
  // The robot has the message and acknowledges it twice: the first ack
  // waits in the stuck call's write, the second in the reader.
  while (auto line = Await(peer, "event", "message")) {
    if ((*line)["payload"] == "stuck") {
      break;
    }
  }
  // Created only now that the robot has the stuck call's message, so that the peer's three calls
  // meet a call that is already in the way.
  std::ofstream(go).put('\n');
  auto beside = Await(peer, "case", "beside");
  ASSERT_TRUE(beside) << peer.output();
  ASSERT_EQ((*beside)["calls"].size(), 3u) << beside->dump();
  for (const auto& call : (*beside)["calls"]) {
    EXPECT_EQ(call["code"], 0) << beside->dump();
    EXPECT_EQ(call["stages"], nlohmann::json::parse(R"(["server", "moving", "final"])")) << beside->dump();
  }
  EXPECT_EQ(peer.Close(), 0) << peer.output();

  // HTTP/2 flow control applies to message data only, so the status still arrives although the
  // window is full. The equal byte count below shows that no part of a second acknowledgement came
  // through.
  auto end = stuck.AwaitEnd(::tarvo::testing::kTestWait);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->grpc_status, grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(end->grpc_message, "timed out sending ack");
  EXPECT_EQ(stuck.received(), window);
  auto bridge = gw.relay->getRobotBridge("p1", "r1");
  // The peer's robot left with the peer, so the bridge may be gone already; if it is still filed,
  // the stuck call must have left no transaction on it.
  EXPECT_TRUE(bridge == nullptr || bridge->PendingAcks() == 0);
}

// A robot whose stream stopped taking data (its connection still answering
// pings), and a few hundred grpc-js acknowledged calls of 256 KiB each that
// give up on it. Each call's message leaves the robot's queue with the
// call, while the connection still stands; the write the robot never takes
// then ends the connection with its own error, and its bridge goes.
TEST(RobotControlRelay, CallsGivenUpOnAStalledRobotLeaveItsQueueAndTheStallEndsIt) {
  ASSERT_TRUE(::tarvo::testing::gateway::GrpcPeersInstalled()) << "run scripts/install-deps";
  ScopedManualClock clock;  // the write limit is looked at only as the test moves it
  Gateway gw;
  ::tarvo::testing::gateway::H2Call robot(gw.port, "/quoits.v1.RobotControl/ConnectRobotWithAckStream", Robot(), {}, 0,
                                          false);
  // With a window of 0 the stream opens, but no byte of any message can be delivered on it.
  ASSERT_TRUE(robot.connected());
  auto bridge = gw.AwaitBridge("p1", "r1");
  ASSERT_NE(bridge, nullptr);
  // Its first heartbeat goes into a write it never takes.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + kHeartbeatPeriod));
  clock.Advance(kHeartbeatPeriod);
  // Taken from the real clock, which runs on while the test's stands still; the sleep further down
  // counts from here.
  const auto stalled = std::chrono::steady_clock::now();
  constexpr int kCalls = 300;
  // The most messages queued at once while the calls wait.
  std::atomic<bool> over = false;
  std::size_t most = 0;
  // Only this thread writes most, and the test reads it after join, so it needs no lock. over is
  // shared while both threads run and is therefore atomic.
  std::thread watch([&] {
    while (!over.load()) {
      most = std::max(most, bridge->Offered());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Blocks until all calls have given up, each after 2 seconds of real time. The relay's own
  // limits cannot end them, because the test's clock does not move meanwhile.
  const auto lines = ::tarvo::testing::gateway::JsonLines(::tarvo::testing::gateway::RunNode(
      Peer(gw, "abandon", {{"calls", kCalls}, {"bytes", 256 << 10}, {"deadline_ms", 2000}})));
  over.store(true);
  watch.join();
  ASSERT_EQ(lines.size(), 1u);
  // 4 is DEADLINE_EXCEEDED, so all 300 calls ended by their own deadline.
  EXPECT_EQ(lines[0]["codes"], (nlohmann::json{{"4", kCalls}})) << lines[0].dump();
  std::cout << "most messages queued: " << most << std::endl;
  // Sampling every 5 ms can miss the peak, so more than 300 / 10 = 30 is enough. It shows that
  // messages really piled up; otherwise the empty queue below would mean nothing.
  EXPECT_GT(most, kCalls / 10);
  EXPECT_TRUE(::tarvo::testing::Eventually([&] { return bridge->Offered() == 0; }, ::tarvo::testing::kTestWait))
      << bridge->Offered() << " messages of calls that have gone are still queued";
  EXPECT_TRUE(::tarvo::testing::Eventually([&] { return bridge->PendingAcks() == 0; }, ::tarvo::testing::kTestWait));
  // Closing the bridge would empty the queue as well. The same bridge still filed and the stream
  // not yet ended show that the calls withdrew their messages themselves.
  EXPECT_EQ(gw.relay->getRobotBridge("p1", "r1"), bridge);
  EXPECT_FALSE(robot.AwaitEnd(std::chrono::milliseconds(0)));

  // Past the limit on the real clock as on the test's.
  std::this_thread::sleep_until(stalled + gateway::kRobotWriteLimit + std::chrono::milliseconds(500));
  // The test's clock has not moved since the heartbeat was written, so that write's limit is still
  // due exactly one kRobotWriteLimit from now.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + gateway::kRobotWriteLimit));
  clock.Advance(gateway::kRobotWriteLimit);
  auto end = robot.AwaitEnd(::tarvo::testing::kTestWait);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->grpc_status, grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(end->grpc_message, "timed out sending heartbeat");
  gw.AwaitBridge("p1", "r1", false);
  // The test's own pointer keeps the bridge alive after it has left the table.
  EXPECT_TRUE(bridge->closed());
}

TEST(RobotControlRelay, TransactionIdsFallBackToTheClockWhenTheSourceFails) {
  auto out = std::make_shared<logging::MemoryOutput>();
  const std::string id =
      generateTransactionID(logging::Nop().with_output(out).with_level(logging::Severity::kTrace),
                            [] { return Result<std::string>(std::unexpected(Error("no entropy"))); });
  EXPECT_TRUE(id.starts_with("Fallback:"));
  // "Fallback:" has 9 characters. The hex check starts at index 9 and would also pass on nothing,
  // so the length has to prove that digits follow.
  EXPECT_GT(id.size(), 9u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  // The failing source is logged once, and nothing else is.
  ASSERT_EQ(out->lines().size(), 1u);
  EXPECT_NE(out->lines()[0].find("could not generate transactionID"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::quoits::server
