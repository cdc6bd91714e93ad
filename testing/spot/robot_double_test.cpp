// The robot double against a bare gRPC client built from the same schemas.
#include "testing/spot/robot_double.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bosdyn/api/auth.grpc.pb.h"
#include "bosdyn/api/data_chunk.pb.h"
#include "bosdyn/api/graph_nav/graph_nav.grpc.pb.h"
#include "bosdyn/api/lease.grpc.pb.h"
#include "bosdyn/api/manipulation_api.grpc.pb.h"
#include "bosdyn/api/mission/mission.grpc.pb.h"
#include "bosdyn/api/power.grpc.pb.h"
#include "bosdyn/api/robot_command.grpc.pb.h"
#include "bosdyn/api/robot_state.grpc.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "bosdyn/api/spot/spot_check.grpc.pb.h"
#include "corelib/core/clock.h"
#include "corelib/core/manual_clock.h"
#include "testing/spot/robot_double_commands.h"
#include "testing/spot/robot_double_estop.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/spot/robot_double_manipulation.h"
#include "testing/spot/robot_double_mission_runner.h"
#include "testing/spot/robot_double_payload.h"
#include "testing/spot/robot_double_robot_state.h"
#include "spotapi/authorities.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"
#include "testing/tcp_relay.h"

namespace tarvo::testing {
namespace {

using namespace std::chrono_literals;

// Full gRPC method paths, the keys under which the double scripts a method and records its calls.
constexpr char kTakeLease[] = "/bosdyn.api.LeaseService/TakeLease";
constexpr char kGetAuthToken[] = "/bosdyn.api.AuthService/GetAuthToken";
constexpr char kGetMissionAsChunks[] = "/bosdyn.api.mission.MissionService/GetMissionAsChunks";
constexpr char kUploadWaypointSnapshot[] = "/bosdyn.api.graph_nav.GraphNavService/UploadWaypointSnapshot";
constexpr char kLoadMissionAsChunks2[] = "/bosdyn.api.mission.MissionService/LoadMissionAsChunks2";

const std::string kLeaseAuthority(spotapi::AuthorityOf("bosdyn.api.LeaseService"));
const std::string kAuthAuthority(spotapi::AuthorityOf("bosdyn.api.AuthService"));

// A connection as a Spot client makes one: the given root as its only trust,
// the authority as TLS server name and request authority.
std::shared_ptr<grpc::Channel> Dial(const std::string& address, const std::string& root_pem,
                                    const std::string& authority) {
  // No connection is made yet: gRPC connects when the first call needs it, so a wrong root or name
  // shows up as that call's status and not here.
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = root_pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(authority);
  return grpc::CreateCustomChannel(address, grpc::SslCredentials(tls), args);
}

// The deadline is taken from the real system clock, so a manual clock advanced by a test does not
// shorten it; a call that hangs still ends after 5 s by default.
void Prepare(grpc::ClientContext& ctx, const std::string& token, std::chrono::milliseconds deadline = 5s) {
  if (!token.empty()) {
    // An empty token sends no authorization entry at all, which is how the tests make a call
    // without a login. gRPC requires metadata keys in lower case.
    ctx.AddMetadata("authorization", "Bearer " + token);
  }
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
}

// A request the double accepts: the header must be there, since one without it is answered
// INVALID_ARGUMENT.
bosdyn::api::TakeLeaseRequest LeaseRequest() {
  bosdyn::api::TakeLeaseRequest request;
  request.mutable_header()->set_client_name("tarvo-agent");
  request.set_resource("body");
  return request;
}

// The single sequence number works as a marker: tests script different numbers and read back which
// answer was served.
bosdyn::api::TakeLeaseResponse LeaseAnswer(std::uint32_t first) {
  bosdyn::api::TakeLeaseResponse response;
  response.set_status(bosdyn::api::TakeLeaseResponse::STATUS_OK);
  response.mutable_lease()->set_resource("body");
  response.mutable_lease()->add_sequence(first);
  return response;
}

// Gives each test a fresh double with a valid token. The double stays empty until the test scripts
// a method, so calls and answers of one test cannot reach another.
class RobotDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RobotDouble::Start();
    // A fatal assertion in SetUp keeps the test body from running, so the tests can use robot_
    // without checking it for null.
    ASSERT_TRUE(started.has_value()) << started.error().what();
    robot_ = std::move(*started);
    token_ = robot_->IssueToken();
  }

  grpc::Status TakeLease(const std::string& authority, const std::string& token,
                         bosdyn::api::TakeLeaseResponse* response,
                         const bosdyn::api::TakeLeaseRequest& request = LeaseRequest()) {
    // Each call dials its own channel, so the authority can change from call to call and no
    // earlier TLS handshake is reused through the stub.
    auto stub = bosdyn::api::LeaseService::NewStub(Dial(robot_->address(), robot_->root_pem(), authority));
    grpc::ClientContext ctx;
    Prepare(ctx, token);
    return stub->TakeLease(&ctx, request, response);
  }

  std::unique_ptr<RobotDouble> robot_;
  std::string token_;
};

TEST_F(RobotDoubleTest, AnswersAScriptedCallAndRecordsWhatArrived) {
  robot_->Answer(kTakeLease, LeaseAnswer(7));
  // Taken before the call; together with the second reading further down it brackets the recorded
  // arrival time without assuming how long the call takes.
  const auto before = core::WallClock::now();
  bosdyn::api::TakeLeaseResponse response;
  const grpc::Status status = TakeLease(kLeaseAuthority, token_, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.lease().sequence(0), 7u);

  const auto calls = robot_->Calls(kTakeLease);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authority, kLeaseAuthority);
  EXPECT_EQ(calls[0].token, token_);
  // 0 is the gRPC status code OK.
  EXPECT_EQ(calls[0].answered_code, 0);
  EXPECT_GE(calls[0].arrival, before);
  EXPECT_LE(calls[0].arrival, core::WallClock::now());
  bosdyn::api::TakeLeaseRequest received;
  ASSERT_TRUE(calls[0].Request(received));
  EXPECT_EQ(received.header().client_name(), "tarvo-agent");
  EXPECT_EQ(received.resource(), "body");
}

// Each case breaks one half of the TLS check and keeps the other half right, so a refusal can be
// put down to that half.
TEST_F(RobotDoubleTest, RefusesTlsWithAnotherRootOrForANameItHasNoCertificateFor) {
  robot_->Answer(kTakeLease, LeaseAnswer(1));
  const TestCert other_root = MakeTestRoot();
  struct Case {
    const char* what;
    std::string root;
    std::string authority;
  };
  const Case cases[] = {
      {"untrusted root", other_root.cert_pem, kLeaseAuthority},
      {"name outside the authority table", robot_->root_pem(), "lease.example.invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stub = bosdyn::api::LeaseService::NewStub(Dial(robot_->address(), c.root, c.authority));
    grpc::ClientContext ctx;
    Prepare(ctx, token_, 2s);
    bosdyn::api::TakeLeaseResponse response;
    const grpc::Status status = stub->TakeLease(&ctx, LeaseRequest(), &response);
    // gRPC fails a call that cannot connect with UNAVAILABLE unless it was told to wait for a
    // connection, so the test need not run into the 2 s deadline.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  }
  // Nothing got past the handshake.
  EXPECT_TRUE(robot_->Calls().empty());
}

// The TLS name is valid here, so the call gets through the handshake and is refused by the routing
// from authority to service. The message must name the authority used, which tells the caller what
// was wrong.
TEST_F(RobotDoubleTest, AServiceCalledAtAnotherServicesAuthorityIsUnimplemented) {
  robot_->Answer(kTakeLease, LeaseAnswer(1));
  bosdyn::api::TakeLeaseResponse response;
  const grpc::Status status = TakeLease(kAuthAuthority, token_, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_NE(status.error_message().find(kAuthAuthority), std::string::npos) << status.error_message();
  // A refused call is recorded too, with the code it was answered with.
  ASSERT_EQ(robot_->Calls(kTakeLease).size(), 1u);
  EXPECT_EQ(robot_->Calls(kTakeLease)[0].answered_code, grpc::StatusCode::UNIMPLEMENTED);

  // A service hosted at an extra authority (an image service of its own, say)
  // is reached there too.
  robot_->Host(kAuthAuthority, "bosdyn.api.LeaseService");
  // The same call with the same token now passes, so the authority was the sole reason for the
  // refusal above.
  EXPECT_TRUE(TakeLease(kAuthAuthority, token_, &response).ok());
}

TEST_F(RobotDoubleTest, OnlyATokenItIssuedAndThatHasNotExpiredIsAccepted) {
  robot_->Answer(kTakeLease, LeaseAnswer(1));
  bosdyn::api::TakeLeaseResponse response;
  // No token and an unknown token are refused alike; the issued token then passes on the same
  // method, which shows the script itself is in order.
  EXPECT_EQ(TakeLease(kLeaseAuthority, "", &response).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(TakeLease(kLeaseAuthority, "made-up", &response).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(TakeLease(kLeaseAuthority, token_, &response).ok());
  robot_->ExpireTokens();
  EXPECT_EQ(TakeLease(kLeaseAuthority, token_, &response).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // A new login gives a token that works again.
  EXPECT_TRUE(TakeLease(kLeaseAuthority, robot_->IssueToken(), &response).ok());
  // Every attempt counts, refused or not: no token, made-up, valid, expired and renewed.
  EXPECT_EQ(robot_->Calls(kTakeLease).size(), 5u);
}

TEST_F(RobotDoubleTest, ATokenExpiresWhenTheAgentClockPassesItsLifetime) {
  // Must be in place before the token is issued, so that its lifetime is measured on the clock the
  // test moves.
  ScopedManualClock clock;
  robot_->Answer(kTakeLease, LeaseAnswer(1));
  const std::string token = robot_->IssueToken(10s);
  bosdyn::api::TakeLeaseResponse response;
  clock.Advance(9s);
  EXPECT_TRUE(TakeLease(kLeaseAuthority, token, &response).ok());
  // This brings the clock to exactly 10 s after issue. A token is thus good at 9 s and expired at
  // the very end of its lifetime, not only after it.
  clock.Advance(1s);
  const grpc::Status status = TakeLease(kLeaseAuthority, token, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(status.error_message(), "token expired");
}

TEST_F(RobotDoubleTest, TheLoginServiceNeedsNoToken) {
  bosdyn::api::GetAuthTokenResponse answer;
  answer.set_status(bosdyn::api::GetAuthTokenResponse::STATUS_OK);
  answer.set_token(token_);
  robot_->Answer(kGetAuthToken, answer);
  auto stub = bosdyn::api::AuthService::NewStub(Dial(robot_->address(), robot_->root_pem(), kAuthAuthority));
  grpc::ClientContext ctx;
  // The login call goes out without a token, as a client has none before it logs in.
  Prepare(ctx, "");
  bosdyn::api::GetAuthTokenRequest request;
  request.mutable_header()->set_client_name("tarvo-agent");
  request.set_username("user");
  request.set_password("secret");
  bosdyn::api::GetAuthTokenResponse response;
  ASSERT_TRUE(stub->GetAuthToken(&ctx, request, &response).ok());
  EXPECT_EQ(response.token(), token_);
}

// The order matters: the first call has to come before Answer scripts the method, or it would not
// meet the unscripted case.
TEST_F(RobotDoubleTest, BadInputIsRefusedAndRecorded) {
  bosdyn::api::TakeLeaseResponse response;
  // Not scripted: UNIMPLEMENTED with the method's name.
  grpc::Status status = TakeLease(kLeaseAuthority, token_, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_NE(status.error_message().find(kTakeLease), std::string::npos) << status.error_message();

  // Scripted, but the request has no header.
  robot_->Answer(kTakeLease, LeaseAnswer(1));
  bosdyn::api::TakeLeaseRequest headerless;
  headerless.set_resource("body");
  status = TakeLease(kLeaseAuthority, token_, &response, headerless);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // Both refusals are in the record, in the order the calls were made, each with its own code.
  const auto calls = robot_->Calls(kTakeLease);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].answered_code, grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(calls[1].answered_code, grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(RobotDoubleTest, QueuedAnswersComeFirstThenTheHandlerThenTheFixedAnswer) {
  // The fixed answer is scripted first and the queue filled after it, yet the queue is served
  // first: the calls give 1, then the error, then 100 once the queue is empty.
  robot_->Answer(kTakeLease, LeaseAnswer(100));
  robot_->Enqueue(kTakeLease, RobotDouble::Reply::Of(LeaseAnswer(1)));
  robot_->Enqueue(kTakeLease, RobotDouble::Reply::Error(grpc::StatusCode::UNAVAILABLE, "robot busy"));
  bosdyn::api::TakeLeaseResponse response;
  ASSERT_TRUE(TakeLease(kLeaseAuthority, token_, &response).ok());
  EXPECT_EQ(response.lease().sequence(0), 1u);
  const grpc::Status busy = TakeLease(kLeaseAuthority, token_, &response);
  EXPECT_EQ(busy.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(busy.error_message(), "robot busy");
  ASSERT_TRUE(TakeLease(kLeaseAuthority, token_, &response).ok());
  EXPECT_EQ(response.lease().sequence(0), 100u);

  // A handler answers from the request it sees.
  robot_->Handle(kTakeLease, [](const RobotDouble::Call& call) {
    // The handler's answer depends on the request: the resource "body" has 4 characters, so the
    // sequence number is 4. A 100 here would mean the fixed answer had been served instead.
    bosdyn::api::TakeLeaseRequest request;
    if (!call.Request(request)) {
      return RobotDouble::Reply::Error(grpc::StatusCode::INTERNAL, "unparsed");
    }
    auto answer = LeaseAnswer(static_cast<std::uint32_t>(request.resource().size()));
    return RobotDouble::Reply::Of(answer);
  });
  ASSERT_TRUE(TakeLease(kLeaseAuthority, token_, &response).ok());
  EXPECT_EQ(response.lease().sequence(0), 4u);  // "body"
}

TEST_F(RobotDoubleTest, ADelayedAnswerWaitsForTheManualClock) {
  ScopedManualClock clock;
  robot_->Answer(kTakeLease, LeaseAnswer(3));
  robot_->Delay(kTakeLease, 5s);
  bosdyn::api::TakeLeaseResponse response;
  // The call blocks until it is answered, so it runs on another thread. The future is declared
  // after response and its destructor waits for the call, so response outlives the call even if an
  // assertion ends the test early.
  auto pending = std::async(std::launch::async, [&] { return TakeLease(kLeaseAuthority, token_, &response); });
  // The clock may only move once the double holds the call; advancing earlier could use up the
  // time before the 5 s delay had begun.
  ASSERT_TRUE(Eventually([&] { return robot_->Held() == 1; }));
  // The call is recorded on arrival, before it has been answered.
  EXPECT_EQ(robot_->Calls(kTakeLease).size(), 1u);
  clock.Advance(4s);
  // A short wait in real time: at 4 s of the 5 s delay the answer must still be held back.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(robot_->InFlight(), 1u);
  // Completes the 5 s, after which the answer must come without any further advance.
  clock.Advance(1s);
  ASSERT_EQ(pending.wait_for(kTestWait), std::future_status::ready);
  EXPECT_TRUE(pending.get().ok());
  EXPECT_EQ(response.lease().sequence(0), 3u);
}

TEST_F(RobotDoubleTest, AScriptedStreamOfThreeChunksArrivesWhole) {
  const std::string whole = std::string(5, 'a') + std::string(5, 'b') + std::string(3, 'c');
  std::vector<bosdyn::api::DataChunk> chunks(3);
  // Cuts the 13 bytes at offsets 0, 5 and 10 into pieces of 5, 5 and 3. Each piece names the full
  // 13 as total size, not its own length.
  for (std::size_t i = 0, at = 0; i < chunks.size(); ++i) {
    const std::size_t n = i < 2 ? 5 : 3;
    chunks[i].set_total_size(whole.size());
    chunks[i].set_data(whole.substr(at, n));
    at += n;
  }
  robot_->Answer(kGetMissionAsChunks, RobotDouble::Reply::Stream({&chunks[0], &chunks[1], &chunks[2]}));

  const std::string authority(spotapi::AuthorityOf("bosdyn.api.mission.MissionService"));
  auto stub = bosdyn::api::mission::MissionService::NewStub(Dial(robot_->address(), robot_->root_pem(), authority));
  grpc::ClientContext ctx;
  Prepare(ctx, token_);
  bosdyn::api::mission::GetMissionRequest request;
  request.mutable_header()->set_client_name("tarvo-agent");
  auto reader = stub->GetMissionAsChunks(&ctx, request);
  std::string joined;
  int pieces = 0;
  bosdyn::api::DataChunk chunk;
  // Read returns false at the end of the stream as well as on an error; Finish tells the two
  // apart.
  while (reader->Read(&chunk)) {
    ++pieces;
    EXPECT_EQ(chunk.total_size(), whole.size());
    joined += chunk.data();
  }
  ASSERT_TRUE(reader->Finish().ok());
  // Counting the pieces shows they arrive one message each; the joined text alone would also match
  // a single large message.
  EXPECT_EQ(pieces, 3);
  EXPECT_EQ(joined, whole);
}

TEST_F(RobotDoubleTest, EveryPieceOfAnUploadIsRecordedAndChecked) {
  bosdyn::api::graph_nav::UploadWaypointSnapshotResponse done;
  robot_->Answer(kUploadWaypointSnapshot, done);
  const std::string authority(spotapi::AuthorityOf("bosdyn.api.graph_nav.GraphNavService"));
  auto stub =
      bosdyn::api::graph_nav::GraphNavService::NewStub(Dial(robot_->address(), robot_->root_pem(), authority));

  // Sends three pieces on one client stream. With header_on_last false just the third lacks its
  // header, so a check of the first piece alone would let the upload through.
  auto upload = [&](bool header_on_last) {
    grpc::ClientContext ctx;
    Prepare(ctx, token_);
    bosdyn::api::graph_nav::UploadWaypointSnapshotResponse response;
    auto writer = stub->UploadWaypointSnapshot(&ctx, &response);
    for (int i = 0; i < 3; ++i) {
      bosdyn::api::graph_nav::UploadWaypointSnapshotRequest piece;
      if (i < 2 || header_on_last) {
        piece.mutable_header()->set_client_name("tarvo-agent");
      }
      piece.mutable_chunk()->set_total_size(6);
      // Gives "xx", "yy" and "zz", 6 bytes together, which is the total size named in each piece.
      piece.mutable_chunk()->set_data(std::string(2, static_cast<char>('x' + i)));
      EXPECT_TRUE(writer->Write(piece));
    }
    // Tells the server that no more pieces follow; Finish then waits for the single response and
    // the status.
    writer->WritesDone();
    return writer->Finish();
  };
  ASSERT_TRUE(upload(true).ok());
  // One piece without its header fails the whole upload.
  EXPECT_EQ(upload(false).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  const auto calls = robot_->Calls(kUploadWaypointSnapshot);
  // The refused upload is recorded as a call of its own beside the accepted one.
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].requests.size(), 3u);
  std::string joined;
  for (std::size_t i = 0; i < calls[0].requests.size(); ++i) {
    bosdyn::api::graph_nav::UploadWaypointSnapshotRequest piece;
    // The index picks the piece within the call, so the pieces can be checked in the order they
    // were sent.
    ASSERT_TRUE(calls[0].Request(piece, i));
    joined += piece.chunk().data();
  }
  EXPECT_EQ(joined, "xxyyzz");
}

// A mission sent as bare pieces: the pieces' total sizes, their size limit
// and the request they make are checked; the recorded call joins them.
TEST_F(RobotDoubleTest, AMissionSentInPiecesIsCheckedAndJoined) {
  bosdyn::api::mission::LoadMissionResponse loaded;
  loaded.set_status(bosdyn::api::mission::LoadMissionResponse::STATUS_OK);
  bosdyn::api::DataChunk answer;
  answer.set_data(loaded.SerializeAsString());
  // Has to come after set_data, because the size is read back from the data just stored.
  answer.set_total_size(answer.data().size());
  robot_->Answer(kLoadMissionAsChunks2, answer);
  const std::string authority(spotapi::AuthorityOf("bosdyn.api.mission.MissionService"));
  auto stub =
      bosdyn::api::mission::MissionService::NewStub(Dial(robot_->address(), robot_->root_pem(), authority));

  // Sends `whole` cut into pieces of `piece` bytes, each naming `total` (or
  // the true size when total is negative) as the size of the transfer.
  auto send = [&](const std::string& whole, std::size_t piece, long long total = -1) {
    grpc::ClientContext ctx;
    Prepare(ctx, token_);
    auto stream = stub->LoadMissionAsChunks2(&ctx);
    for (std::size_t at = 0; at < whole.size(); at += piece) {
      bosdyn::api::DataChunk chunk;
      chunk.set_total_size(total < 0 ? whole.size() : static_cast<std::uint64_t>(total));
      chunk.set_data(whole.substr(at, piece));
      // A failed write means the stream is already over, for example because the server refused an
      // earlier piece. The loop stops and leaves it to Finish to give the reason.
      if (!stream->Write(chunk)) {
        break;
      }
    }
    stream->WritesDone();
    bosdyn::api::DataChunk reply;
    std::string replied;
    // The answer comes as pieces too. They are read to the end before Finish, so no message is
    // left unread when the status is taken.
    while (stream->Read(&reply)) {
      replied += reply.data();
    }
    return std::make_pair(stream->Finish(), replied);
  };

  bosdyn::api::mission::LoadMissionRequest request;
  request.mutable_header()->set_client_name("tarvo-agent");
  // The long name makes the request larger than one piece: a little over 300000 bytes, cut at
  // 200000, gives the two pieces expected in calls[0] below.
  request.mutable_root()->set_name(std::string(300000, 'm'));
  const std::string whole = request.SerializeAsString();

  const auto [ok, replied] = send(whole, 200000);
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  // The joined answer has to parse as a LoadMissionResponse, as the pieces carry its serialized
  // bytes.
  bosdyn::api::mission::LoadMissionResponse got;
  ASSERT_TRUE(got.ParseFromString(replied));
  EXPECT_EQ(got.status(), bosdyn::api::mission::LoadMissionResponse::STATUS_OK);

  // A piece one byte over the limit.
  EXPECT_EQ(send(whole, 204801).first.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // Pieces that name a size other than the transfer's.
  EXPECT_EQ(send(whole, 200000, static_cast<long long>(whole.size()) - 1).first.error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  // Pieces that make a request without a header.
  bosdyn::api::mission::LoadMissionRequest headless = request;
  // Just the header is removed, and the pieces name the true size of the shorter message, so the
  // missing header is the one thing left to refuse.
  headless.clear_header();
  EXPECT_EQ(send(headless.SerializeAsString(), 200000).first.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The limit itself is allowed.
  EXPECT_TRUE(send(whole, 204800).first.ok());

  const auto calls = robot_->Calls(kLoadMissionAsChunks2);
  // In order: the good transfer, the oversized piece, the wrong total, the missing header and the
  // piece at the limit. Hence calls[1] is a refusal and calls[4] a success.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].requests.size(), 2u);
  bosdyn::api::mission::LoadMissionRequest joined;
  ASSERT_TRUE(joined.ParseFromString(calls[0].Joined()));
  EXPECT_EQ(joined.header().client_name(), "tarvo-agent");
  EXPECT_EQ(joined.root().name().size(), 300000u);
  EXPECT_EQ(calls[1].answered_code, static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));
  EXPECT_EQ(calls[4].answered_code, 0);
}

TEST_F(RobotDoubleTest, AStalledRelayHoldsACallUntilItsDeadline) {
  robot_->Answer(kTakeLease, LeaseAnswer(1));
  auto relayed = TcpRelay::Start(robot_->port());
  ASSERT_TRUE(relayed.has_value()) << relayed.error().what();
  auto relay = std::move(*relayed);
  // One stub serves all three calls, so the stall hits a connection that already works and not a
  // new handshake.
  auto stub = bosdyn::api::LeaseService::NewStub(Dial(relay->address(), robot_->root_pem(), kLeaseAuthority));
  bosdyn::api::TakeLeaseResponse response;
  {
    grpc::ClientContext ctx;
    Prepare(ctx, token_);
    ASSERT_TRUE(stub->TakeLease(&ctx, LeaseRequest(), &response).ok());
  }

  relay->Stall();
  {
    grpc::ClientContext ctx;
    // A short deadline, since the stalled call can end in no other way than by running out of
    // time.
    Prepare(ctx, token_, 300ms);
    EXPECT_EQ(stub->TakeLease(&ctx, LeaseRequest(), &response).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // The held call never reached the robot.
  EXPECT_EQ(robot_->Calls(kTakeLease).size(), 1u);

  // The count above is taken before this, while the relay still holds back what the second call
  // sent.
  relay->Restore();
  {
    grpc::ClientContext ctx;
    Prepare(ctx, token_);
    // The same channel has to work again after the stall, without being dialled anew.
    EXPECT_TRUE(stub->TakeLease(&ctx, LeaseRequest(), &response).ok());
  }
}

// The robot's E-Stop cuts motor power: once an endpoint of the active
// configuration stops checking in (or asks for a cut), the motors of the
// command model are off and stay off until the E-Stop lets them run again.
TEST_F(RobotDoubleTest, AnEstopCutSwitchesTheMotorsOffAndRefusesPowerOn) {
  core::ScopedManualClock clock;
  auto estop = EstopModel::Install(*robot_);
  auto commands = CommandModel::Install(*robot_);
  // The lambda holds its own shared pointer to the E-Stop model, so the command model can ask it
  // at any time without depending on the test's variable.
  commands->FollowEstop([estop] { return estop->MotorsMayRun(); });
  estop->SetConfig({{"PDB_rooted", 9s, 13s}});
  (void)estop->RegisterOther("PDB_rooted", "operator");
  ASSERT_TRUE(estop->MotorsMayRun());

  auto stub = bosdyn::api::PowerService::NewStub(
      Dial(robot_->address(), robot_->root_pem(), std::string(spotapi::AuthorityOf("bosdyn.api.PowerService"))));
  // The RPC itself is expected to succeed in each case; whether the robot accepted the power
  // command is told by the status in the response.
  const auto power_on = [&] {
    bosdyn::api::PowerCommandRequest request;
    request.mutable_header()->set_client_name("tarvo-agent");
    request.set_request(bosdyn::api::PowerCommandRequest::REQUEST_ON_MOTORS);
    bosdyn::api::PowerCommandResponse response;
    grpc::ClientContext ctx;
    Prepare(ctx, token_);
    EXPECT_TRUE(stub->PowerCommand(&ctx, request, &response).ok());
    return response.status();
  };
  const auto motors = [&] {
    bosdyn::api::RobotState state;
    // The command model hands out its state as serialized bytes, which are parsed here. This is
    // read from the model directly, not through a service call.
    EXPECT_TRUE(state.ParseFromString(commands->RobotState()));
    return state.power_state().motor_power_state();
  };
  EXPECT_EQ(power_on(), bosdyn::api::STATUS_IN_PROGRESS);
  EXPECT_EQ(motors(), bosdyn::api::PowerState::STATE_ON);

  // The operator's endpoint misses its timeout.
  clock.Advance(10s);
  EXPECT_FALSE(estop->MotorsMayRun());
  EXPECT_EQ(motors(), bosdyn::api::PowerState::STATE_OFF);
  EXPECT_FALSE(commands->MotorsOn());
  // Refused while the cut lasts; the next line checks that the attempt did not switch the motors
  // on anyway.
  EXPECT_EQ(power_on(), bosdyn::api::STATUS_ESTOPPED);
  EXPECT_EQ(motors(), bosdyn::api::PowerState::STATE_OFF);

  // A fresh endpoint lets them run again, once powered on.
  (void)estop->RegisterOther("PDB_rooted", "operator");
  ASSERT_TRUE(estop->MotorsMayRun());
  // Permission to run and power are separate: the fresh endpoint restores the first, and the
  // motors stay off until the power command below.
  EXPECT_EQ(motors(), bosdyn::api::PowerState::STATE_OFF);
  EXPECT_EQ(power_on(), bosdyn::api::STATUS_IN_PROGRESS);
  EXPECT_EQ(motors(), bosdyn::api::PowerState::STATE_ON);
}

// The robot-state service reports the motors as the E-Stop leaves them: a
// cut switches them off, and they stay off when the E-Stop lets them run
// again until they are switched on.
TEST_F(RobotDoubleTest, TheRobotStateReportsTheMotorsAnEstopCutSwitchedOff) {
  core::ScopedManualClock clock;
  auto estop = EstopModel::Install(*robot_);
  auto state = RobotStateModel::Install(*robot_);
  state->FollowEstop([estop] { return estop->MotorsMayRun(); });
  estop->SetConfig({{"PDB_rooted", 9s, 13s}});
  (void)estop->RegisterOther("PDB_rooted", "operator");
  ASSERT_TRUE(estop->MotorsMayRun());

  auto stub = bosdyn::api::RobotStateService::NewStub(
      Dial(robot_->address(), robot_->root_pem(), std::string(spotapi::AuthorityOf("bosdyn.api.RobotStateService"))));
  // Goes through the GetRobotState service, because the model's handler is the place where the
  // E-Stop is asked and a cut applied.
  const auto motors = [&] {
    bosdyn::api::RobotStateRequest request;
    request.mutable_header()->set_client_name("tarvo-agent");
    bosdyn::api::RobotStateResponse response;
    grpc::ClientContext ctx;
    Prepare(ctx, token_);
    EXPECT_TRUE(stub->GetRobotState(&ctx, request, &response).ok());
    return response.robot_state().power_state().motor_power_state();
  };
  state->SetMotorsOn(true);
  EXPECT_EQ(motors(), bosdyn::api::PowerState::STATE_ON);

  // The operator's endpoint misses its timeout.
  clock.Advance(10s);
  // This read does more than check: the handler finds the cut, clears the model's motors flag and
  // stores STATE_OFF. It must come before the endpoint is registered again, or the model would not
  // have noticed the cut.
  EXPECT_EQ(motors(), bosdyn::api::PowerState::STATE_OFF);
  (void)estop->RegisterOther("PDB_rooted", "operator");
  ASSERT_TRUE(estop->MotorsMayRun());
  // The E-Stop no longer cuts, but the flag cleared by the read before is still false, so the
  // stored STATE_OFF is answered.
  EXPECT_EQ(motors(), bosdyn::api::PowerState::STATE_OFF);
  state->SetMotorsOn(true);
  EXPECT_EQ(motors(), bosdyn::api::PowerState::STATE_ON);
}

// A lease on "body" with the given sequence; its first number is the robot's number, which changes
// with each TabletTakes in these tests.
bosdyn::api::Lease BodyLease(std::vector<std::uint32_t> sequence) {
  bosdyn::api::Lease lease;
  lease.set_resource("body");
  for (const std::uint32_t number : sequence) {
    lease.add_sequence(number);
  }
  return lease;
}

// The robot's check of the lease a service is called with: the holder's
// current lease, never older than one used before, where a lease and its
// subleases are not older than one another.
TEST_F(RobotDoubleTest, TheLeaseCheckRefusesOlderLeasesAndAnotherHoldersLease) {
  auto lease = LeaseModel::Install(*robot_);
  lease->TabletTakes();  // robot number 1
  struct Use {
    std::vector<std::uint32_t> sequence;
    bool admitted;
  };
  // The rows build on each other and must keep their order. After {1, 0, 3} the shorter {1, 0}
  // passes but does not lower the mark, so {1, 0, 2} is older and refused. {1, 1} then moves the
  // second number on, which makes {1, 0, 9} and {1, 0} old, as 0 is below 1 whatever follows.
  const std::vector<Use> uses = {
      {{1}, true},         {{1, 0}, true},     {{1, 0, 0}, true},  {{1, 0, 3}, true},
      {{1, 0}, true},      // the lease of the sublease just used
      {{1, 0, 2}, false},  // an older sublease
      {{1, 1}, true},      {{1, 0, 9}, false}, {{1, 0}, false},    {{2}, false},  // another robot number
      {{1, 1, 0}, true},
  };
  for (const auto& use : uses) {
    // Adds the sequence to a failure message, since the rows share one expectation.
    SCOPED_TRACE(::testing::PrintToString(use.sequence));
    EXPECT_EQ(lease->Use(BodyLease(use.sequence)), use.admitted);
  }
  bosdyn::api::Lease other = BodyLease({1, 2});
  // On "body" the sequence {1, 2} would be newer than the {1, 1, 0} used last, so the refusal
  // comes from the resource.
  other.set_resource("arm");
  EXPECT_FALSE(lease->Use(other));
  lease->TabletTakes();  // robot number 2: the leases of number 1 are gone
  // Newer than any lease used under number 1, and still refused because the current holder's
  // number is 2.
  EXPECT_FALSE(lease->Use(BodyLease({1, 3})));
  EXPECT_TRUE(lease->Use(BodyLease({2, 0})));
}

// A mission played with a lease the robot refuses gets STATUS_OLDER for it.
TEST_F(RobotDoubleTest, APlayWithAnOlderLeaseIsAnsweredStatusOlder) {
  auto lease = LeaseModel::Install(*robot_);
  auto runner = MissionRunnerModel::Install(*robot_);
  // The runner asks the lease model about each lease it is given. Use also remembers an admitted
  // lease, so the plays below affect one another.
  runner->FollowLease([lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
  lease->TabletTakes();
  auto stub = bosdyn::api::mission::MissionService::NewStub(Dial(
      robot_->address(), robot_->root_pem(), std::string(spotapi::AuthorityOf("bosdyn.api.mission.MissionService"))));
  const auto play = [&](std::vector<std::uint32_t> sequence) {
    bosdyn::api::mission::PlayMissionRequest request;
    request.mutable_header()->set_client_name("tarvo-agent");
    *request.add_leases() = BodyLease(std::move(sequence));
    bosdyn::api::mission::PlayMissionResponse response;
    grpc::ClientContext ctx;
    Prepare(ctx, token_);
    EXPECT_TRUE(stub->PlayMission(&ctx, request, &response).ok());
    // A failed EXPECT does not stop the lambda, so the return below checks the size again before
    // it reads the first result.
    EXPECT_EQ(response.lease_use_results_size(), 1);
    return response.lease_use_results_size() == 1 ? response.lease_use_results(0).status()
                                                  : bosdyn::api::LeaseUseResult::STATUS_UNKNOWN;
  };
  EXPECT_EQ(play({1, 0, 0}), bosdyn::api::LeaseUseResult::STATUS_OK);
  EXPECT_EQ(play({1, 0, 1}), bosdyn::api::LeaseUseResult::STATUS_OK);
  // The same lease passed two plays earlier; the use of {1, 0, 1} in between has made it older.
  EXPECT_EQ(play({1, 0, 0}), bosdyn::api::LeaseUseResult::STATUS_OLDER);
  lease->TabletTakes();
  // By sequence {1, 1, 0} is newer than what was played, but the second TabletTakes has moved the
  // robot's number from 1 to 2.
  EXPECT_EQ(play({1, 1, 0}), bosdyn::api::LeaseUseResult::STATUS_OLDER);
}

// A manipulation command with a lease the robot refuses is not taken.
TEST_F(RobotDoubleTest, AManipulationWithAnOlderLeaseIsNotTaken) {
  auto lease = LeaseModel::Install(*robot_);
  auto manipulation = ManipulationModel::Install(*robot_);
  manipulation->FollowLease([lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
  lease->TabletTakes();
  auto stub = bosdyn::api::ManipulationApiService::NewStub(Dial(
      robot_->address(), robot_->root_pem(), std::string(spotapi::AuthorityOf("bosdyn.api.ManipulationApiService"))));
  const auto command = [&](std::vector<std::uint32_t> sequence) {
    bosdyn::api::ManipulationApiRequest request;
    request.mutable_header()->set_client_name("tarvo-agent");
    *request.mutable_lease() = BodyLease(std::move(sequence));
    // Called for its side effect: it selects the kind of command in the request, with its fields
    // left at their defaults.
    request.mutable_pick_object_in_image();
    bosdyn::api::ManipulationApiResponse response;
    grpc::ClientContext ctx;
    Prepare(ctx, token_);
    EXPECT_TRUE(stub->ManipulationApi(&ctx, request, &response).ok());
    return std::pair{response.lease_use_result().status(), response.manipulation_cmd_id()};
  };
  // The first command taken gets id 1. The refused one below gets no id, which reads as 0, the
  // protobuf default for an unset number.
  EXPECT_EQ(command({1, 0, 0}), std::pair(bosdyn::api::LeaseUseResult::STATUS_OK, 1));
  lease->TabletTakes();
  EXPECT_EQ(command({1, 0, 1}), std::pair(bosdyn::api::LeaseUseResult::STATUS_OLDER, 0));
  // Just the admitted command was kept; the refused one left no trace in the model.
  EXPECT_EQ(manipulation->Requests().size(), 1u);
}

// A Spot Check with a lease the robot refuses starts nothing.
TEST_F(RobotDoubleTest, ASpotCheckWithAnOlderLeaseStartsNothing) {
  auto lease = LeaseModel::Install(*robot_);
  auto checks = SpotCheckModel::Install(*robot_);
  checks->FollowLease([lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
  bosdyn::api::spot::SpotCheckFeedbackResponse running;
  running.set_state(bosdyn::api::spot::SpotCheckFeedbackResponse::STATE_CAMERA_CHECK);
  // The scripted feedback is what a started check reports, so seeing STATE_CAMERA_CHECK later
  // proves that a start was accepted.
  checks->ScriptSpotCheck({running});
  lease->TabletTakes();  // robot number 1
  auto stub = bosdyn::api::spot::SpotCheckService::NewStub(Dial(
      robot_->address(), robot_->root_pem(), std::string(spotapi::AuthorityOf("bosdyn.api.spot.SpotCheckService"))));
  // Returns the verdict on the lease; whether a check really started is read separately through
  // the feedback call below.
  const auto start = [&](std::vector<std::uint32_t> sequence) {
    bosdyn::api::spot::SpotCheckCommandRequest request;
    request.mutable_header()->set_client_name("tarvo-agent");
    *request.mutable_lease() = BodyLease(std::move(sequence));
    request.set_command(bosdyn::api::spot::SpotCheckCommandRequest::COMMAND_START);
    bosdyn::api::spot::SpotCheckCommandResponse response;
    grpc::ClientContext ctx;
    Prepare(ctx, token_);
    EXPECT_TRUE(stub->SpotCheckCommand(&ctx, request, &response).ok());
    return response.lease_use_result().status();
  };
  const auto state = [&] {
    bosdyn::api::spot::SpotCheckFeedbackRequest request;
    request.mutable_header()->set_client_name("tarvo-agent");
    bosdyn::api::spot::SpotCheckFeedbackResponse response;
    grpc::ClientContext ctx;
    Prepare(ctx, token_);
    EXPECT_TRUE(stub->SpotCheckFeedback(&ctx, request, &response).ok());
    return response.state();
  };
  lease->TabletTakes();  // robot number 2: the leases of number 1 are gone
  EXPECT_EQ(start({1, 0, 0}), bosdyn::api::LeaseUseResult::STATUS_OLDER);
  // Still waiting, so the refused start did not set the scripted feedback going.
  EXPECT_EQ(state(), bosdyn::api::spot::SpotCheckFeedbackResponse::STATE_WAITING_FOR_COMMAND);
  // The same command with the current holder's number is taken, which shows that the lease alone
  // caused the refusal before.
  EXPECT_EQ(start({2, 0, 0}), bosdyn::api::LeaseUseResult::STATUS_OK);
  EXPECT_EQ(state(), bosdyn::api::spot::SpotCheckFeedbackResponse::STATE_CAMERA_CHECK);
}

// A robot command with a newer sequence but another holder's robot number
// is refused once the commands follow the lease.
TEST_F(RobotDoubleTest, ARobotCommandWithTheLeaseOfAnEarlierHolderIsRefused) {
  auto lease = LeaseModel::Install(*robot_);
  auto commands = CommandModel::Install(*robot_);
  commands->FollowLease([lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
  lease->TabletTakes();  // robot number 1
  auto stub = bosdyn::api::RobotCommandService::NewStub(Dial(
      robot_->address(), robot_->root_pem(), std::string(spotapi::AuthorityOf("bosdyn.api.RobotCommandService"))));
  // A stop request is enough here, since the test is about the lease and not about what the
  // command does.
  const auto stop = [&](std::vector<std::uint32_t> sequence) {
    bosdyn::api::RobotCommandRequest request;
    request.mutable_header()->set_client_name("tarvo-agent");
    *request.mutable_lease() = BodyLease(std::move(sequence));
    request.mutable_command()->mutable_full_body_command()->mutable_stop_request();
    bosdyn::api::RobotCommandResponse response;
    grpc::ClientContext ctx;
    Prepare(ctx, token_);
    EXPECT_TRUE(stub->RobotCommand(&ctx, request, &response).ok());
    return response.status();
  };
  EXPECT_EQ(stop({1, 0, 0}), bosdyn::api::RobotCommandResponse::STATUS_OK);
  lease->TabletTakes();  // robot number 2
  // The sequence is newer than the {1, 0, 0} accepted before, so a check of age alone would pass
  // it; the robot number 1 is what no longer fits. The refusal shows as STATUS_UNKNOWN in a call
  // that itself succeeds.
  EXPECT_EQ(stop({1, 0, 1}), bosdyn::api::RobotCommandResponse::STATUS_UNKNOWN);
  EXPECT_EQ(commands->LeaseRefusals(), 1);
  EXPECT_EQ(stop({2, 0, 0}), bosdyn::api::RobotCommandResponse::STATUS_OK);
  // Counts {1, 0, 0} and {2, 0, 0}; the refused command in between is not included.
  EXPECT_EQ(commands->Accepted(), 2);

  // Power follows the same lease: an earlier holder's leaves the motors as
  // they are.
  auto power = bosdyn::api::PowerService::NewStub(
      Dial(robot_->address(), robot_->root_pem(), std::string(spotapi::AuthorityOf("bosdyn.api.PowerService"))));
  const auto motors_on = [&](std::vector<std::uint32_t> sequence) {
    bosdyn::api::PowerCommandRequest request;
    request.mutable_header()->set_client_name("tarvo-agent");
    *request.mutable_lease() = BodyLease(std::move(sequence));
    request.set_request(bosdyn::api::PowerCommandRequest::REQUEST_ON_MOTORS);
    bosdyn::api::PowerCommandResponse response;
    grpc::ClientContext ctx;
    Prepare(ctx, token_);
    EXPECT_TRUE(power->PowerCommand(&ctx, request, &response).ok());
    // Returned as an int so that it can be compared both with the model's own kPowerLeaseRefused
    // and with the status values of the schema.
    return static_cast<int>(response.status());
  };
  EXPECT_EQ(motors_on({1, 0, 2}), CommandModel::kPowerLeaseRefused);
  EXPECT_FALSE(commands->MotorsOn());
  // One counter covers robot commands and power commands: one refusal of each so far.
  EXPECT_EQ(commands->LeaseRefusals(), 2);
  // Newer than the {2, 0, 0} used by the stop command, and from the current holder, so the motors
  // go on.
  EXPECT_EQ(motors_on({2, 0, 1}), bosdyn::api::STATUS_IN_PROGRESS);
  EXPECT_TRUE(commands->MotorsOn());
}

TEST(RobotDoubleClock, TheRobotClockIsTheAgentClockPlusTheSkew) {
  ScopedManualClock clock;
  auto robot = RobotDouble::Start(RobotDouble::Options{.clock_skew = 1500ms});
  ASSERT_TRUE(robot.has_value());
  // Both times come from the manual clock, which stands still between the two readings, so the
  // difference can be compared exactly.
  EXPECT_EQ((*robot)->RobotNow() - core::WallClock::now(), 1500ms);
  clock.Advance(10s);
  (*robot)->SetClockSkew(-2s);
  // The new skew replaces the 1500 ms and is not added to it, and the 10 s advance moves both
  // clocks alike, so the difference is exactly -2 s.
  EXPECT_EQ((*robot)->RobotNow() - core::WallClock::now(), -2s);
}

TEST(RobotDoubleResources, StartingAndStoppingGivesEverythingBack) {
  // One full life of a double: start it, leave a call hanging on a delay of an hour, then destroy
  // it. The manual clock is not used here, so the delay cannot run out within the test.
  auto run = [] {
    auto robot = RobotDouble::Start();
    ASSERT_TRUE(robot.has_value());
    bosdyn::api::TakeLeaseResponse answer;
    (*robot)->Answer(kTakeLease, answer);
    (*robot)->Delay(kTakeLease, 1h);
    // A call still held when the double goes is cancelled, not waited for.
    auto stub =
        bosdyn::api::LeaseService::NewStub(Dial((*robot)->address(), (*robot)->root_pem(), kLeaseAuthority));
    grpc::ClientContext ctx;
    Prepare(ctx, (*robot)->IssueToken());
    const bosdyn::api::TakeLeaseRequest request = LeaseRequest();
    bosdyn::api::TakeLeaseResponse response;
    // The callback sets the status from a gRPC thread. The context, request and response are
    // locals as well and have to outlive the call, so the lambda waits for this promise before it
    // returns.
    std::promise<grpc::Status> done;
    stub->async()->TakeLease(&ctx, &request, &response,
                             [&done](grpc::Status status) { done.set_value(status); });
    // The double may be destroyed only once the call has reached it; otherwise the test would not
    // cover a held call.
    ASSERT_TRUE(Eventually([&] { return (*robot)->InFlight() == 1; }));
    // Destroys the double while the call is still held. The client must then get its status within
    // kTestWait, and it must be an error.
    robot->reset();
    auto status = done.get_future();
    ASSERT_EQ(status.wait_for(kTestWait), std::future_status::ready);
    EXPECT_FALSE(status.get().ok());
  };
  // A first run before the baseline, so that what gRPC sets up once per process and keeps is not
  // counted as a leak.
  run();
  const auto baseline = ProcessResources::Now();
  // Several rounds make a leak per run add up, so it stands out from the baseline.
  for (int i = 0; i < 3; ++i) {
    run();
  }
  EXPECT_TRUE(BackToBaseline(baseline));
}

}  // namespace
}  // namespace tarvo::testing
