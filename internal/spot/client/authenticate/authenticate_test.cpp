// The login client, the dial and the call helper against the robot double.
#include "internal/spot/client/authenticate/authenticate.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/keepalive.grpc.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/common/grpc_call.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"
#include "testing/tcp_relay.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using bosdyn::api::GetAuthTokenResponse;
using testing::Eventually;
using testing::RobotDouble;

// Full gRPC method paths. The double files its scripted replies and its recorded calls under these
// strings, so a path that differs in one letter would script or count nothing.
constexpr char kGetAuthToken[] = "/bosdyn.api.AuthService/GetAuthToken";
constexpr char kGetRobotId[] = "/bosdyn.api.RobotIdService/GetRobotId";
constexpr char kGetStatus[] = "/bosdyn.api.KeepaliveService/GetStatus";
// Used both to dial and to compare with the authority the robot saw, so the two sides of that
// check come from one value.
const std::string kKeepaliveAuthority(spotapi::AuthorityOf("bosdyn.api.KeepaliveService"));
constexpr char kUser[] = "operator-7";
constexpr char kPassword[] = "pw-Zq81-secret";

// Builds a call that succeeds as gRPC and carries the login's outcome in its status field.
// Reply::Error is the other case: there the call itself fails and no response message arrives. The
// client treats the two differently, so the tests need both.
RobotDouble::Reply AuthAnswer(GetAuthTokenResponse::Status status, const std::string& token = "") {
  GetAuthTokenResponse response;
  response.set_status(status);
  response.set_token(token);
  return RobotDouble::Reply::Of(response);
}

// A keepalive client's stub as every sub-client keeps one.
struct KeepaliveStub {
  // CallUnary takes the lock together with the stub it guards, so the two are kept side by side.
  core::SharedMutex lock;
  std::unique_ptr<bosdyn::api::KeepaliveService::Stub> stub;

  explicit KeepaliveStub(const Channel& channel) : stub(bosdyn::api::KeepaliveService::NewStub(channel)) {}
  // Without a handler a failed call is only returned and no redial can start. Tests of the
  // deadline pass a short limit in place of the default.
  Result<bosdyn::api::GetStatusResponse> Call(const Context& ctx, ErrorHandler* handler = nullptr,
                                              std::chrono::nanoseconds limit = kUnaryCallLimit) {
    return CallUnary(ctx, lock, stub, &bosdyn::api::KeepaliveService::Stub::GetStatus,
                     bosdyn::api::GetStatusRequest(), handler, limit);
  }
};

// Each test gets a fresh robot double and a fresh log, so call counts and log counts start at
// zero. The keepalive call has a standing answer; logins and robot ids are scripted by each test.
class AuthClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RobotDouble::Start();
    // A fatal failure here makes gtest skip the test body, so the tests use robot_ without
    // checking it.
    ASSERT_TRUE(started.has_value()) << started.error().what();
    robot_ = std::move(*started);
    robot_->Answer(kGetStatus, bosdyn::api::GetStatusResponse());
    log_out_ = std::make_shared<logging::MemoryOutput>();
    // The trace level lets the tests count and search the most detailed lines too.
    log_ = logging::Root().with_output(log_out_).with_level(logging::Severity::kTrace);
  }

  // ASSERT macros can only be used in functions returning void, so a failure is recorded with
  // EXPECT and handed on as a null pointer. That is why each caller asserts that its client is not
  // null.
  std::unique_ptr<AuthClient> NewClient(const std::string& root) {
    auto client = NewAuthClient(robot_->address(), log_, root);
    EXPECT_TRUE(client.has_value()) << client.error().what();
    return client.has_value() ? std::move(*client) : nullptr;
  }
  std::unique_ptr<AuthClient> NewClient() { return NewClient(robot_->root_pem()); }

  // Every token the double issued.
  std::string Issue() {
    std::string token = robot_->IssueToken();
    issued_.push_back(token);
    return token;
  }

  // Counts the logins that reached the robot, whatever their outcome. The count only grows during
  // a test, so a loop over several cases must compare with the count it began with.
  std::size_t LoginCalls() const { return robot_->Calls(kGetAuthToken).size(); }

  std::unique_ptr<RobotDouble> robot_;
  std::shared_ptr<logging::MemoryOutput> log_out_;
  logging::Logger log_;
  std::vector<std::string> issued_;
};

// Makes three keepalive calls over two connections: one before the login, one on a connection
// dialled after it, and one more on the first connection. The token belongs to the connection, so
// the login does not mend the older one.
TEST_F(AuthClientTest, AConnectionSendsTheTokenThatWasCurrentWhenItWasDialled) {
  const std::string token = Issue();
  robot_->Answer(kGetAuthToken, AuthAnswer(GetAuthTokenResponse::STATUS_OK, token));
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetToken(), "");

  auto before = client->Dial(kKeepaliveAuthority);
  ASSERT_TRUE(before.has_value()) << before.error().what();
  KeepaliveStub early(*before);
  // The link itself works here: the call reaches the robot and is refused there for its empty
  // token, which is why it is recorded below as the first call.
  auto refused = early.Call(Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(GrpcCodeOf(refused.error()), grpc::StatusCode::UNAUTHENTICATED) << refused.error().what();

  ASSERT_TRUE(client->Authenticate(Context::Background(), kUser, kPassword).has_value());
  EXPECT_EQ(client->GetToken(), token);

  auto after = client->Dial(kKeepaliveAuthority);
  ASSERT_TRUE(after.has_value());
  KeepaliveStub late(*after);
  EXPECT_TRUE(late.Call(Context::Background()).has_value());
  // The connection dialled before the login still sends the empty token.
  EXPECT_FALSE(early.Call(Context::Background()).has_value());

  // Refused calls are recorded as well, so the order is early, late, early. The size is asserted
  // before indexing, since a missing call would otherwise be read out of bounds.
  const auto calls = robot_->Calls(kGetStatus);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].token, "");
  EXPECT_EQ(calls[1].token, token);
  EXPECT_EQ(calls[2].token, "");
  for (const auto& call : calls) {
    EXPECT_EQ(call.authority, kKeepaliveAuthority);
  }

  const auto logins = robot_->Calls(kGetAuthToken);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].authority, spotapi::AuthorityOf("bosdyn.api.AuthService"));
  EXPECT_EQ(logins[0].token, "");  // dialled before any login
  // The recorded request is parsed back into a message to see what was really sent. The test never
  // sets a header, so the client name found in it was filled in by the login client.
  bosdyn::api::GetAuthTokenRequest sent;
  ASSERT_TRUE(logins[0].Request(sent));
  EXPECT_EQ(sent.username(), kUser);
  EXPECT_EQ(sent.password(), kPassword);
  EXPECT_EQ(sent.header().client_name(), kClientName);
}

// Drives a login through a failed call, a lock-out and a success, then a robot-id error and a dial
// to an unknown name, and searches all that was logged for the two secrets.
TEST_F(AuthClientTest, NeitherTheTokenNorThePasswordIsEverLogged) {
  // Put in place before the client and declared before the login's future, so it is there for
  // every wait and is destroyed after both.
  ScopedManualClock clock;
  const std::string token = Issue();
  // Queued replies are used up first, in order, and then the standing answer applies. This login
  // therefore sees an error, a lock-out and a success.
  robot_->Enqueue(kGetAuthToken, RobotDouble::Reply::Error(14, "down"));
  robot_->Enqueue(kGetAuthToken, AuthAnswer(GetAuthTokenResponse::STATUS_TEMPORARILY_LOCKED_OUT));
  robot_->Answer(kGetAuthToken, AuthAnswer(GetAuthTokenResponse::STATUS_OK, token));
  robot_->Answer(kGetRobotId, bosdyn::api::RobotIdResponse());
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  // The login blocks in its waits, so it runs on a thread of its own while the test thread moves
  // the clock.
  auto done = std::async(std::launch::async, [&] { return client->Authenticate(Context::Background(), kUser, kPassword); });
  ASSERT_TRUE(Eventually([&] { return LoginCalls() == 1; }));
  // Each wait is fixed once its line is logged: advance only then.
  ASSERT_TRUE(Eventually([&] {
    return testing::LogEntriesWith(*log_out_, "error authenticating spot, will try again in 20 seconds").size() == 1;
  }));
  clock.Advance(20s);
  ASSERT_TRUE(Eventually([&] { return LoginCalls() == 2; }));
  ASSERT_TRUE(Eventually([&] {
    return testing::LogEntriesWith(*log_out_, "temporarily locked out by spot auth server; backing off then retrying...")
               .size() == 1;
  }));
  clock.Advance(60s);
  ASSERT_TRUE(done.get().has_value());
  (void)client->ID(Context::Background());
  (void)client->Dial("no-such-service.invalid");

  const auto lines = log_out_->lines();
  // These lines must be present for the search below to mean anything: they show that the login,
  // the token and the robot-id steps really did log.
  EXPECT_FALSE(testing::LogEntriesWith(*log_out_, "spot authentication response received").empty());
  EXPECT_FALSE(testing::LogEntriesWith(*log_out_, "retrieved spot token").empty());
  EXPECT_FALSE(testing::LogEntriesWith(*log_out_, "error retrieving robot id").empty());
  // Whole lines are searched, so a secret is found in a field as well as in the message.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
}

// Five logins are expected: a failed call, three lock-outs and a success. The waits between them
// are 20 s, 60 s and then two of 60 to 120 s.
TEST_F(AuthClientTest, LoginWaitsTwentySecondsAfterAFailedCallAndBacksOffAfterLockOuts) {
  ScopedManualClock clock;
  const std::string token = Issue();
  robot_->Enqueue(kGetAuthToken, RobotDouble::Reply::Error(14, "link down"));
  // The first lock-out tests the fixed wait, the other two the varying one.
  for (int i = 0; i < 3; ++i) {
    robot_->Enqueue(kGetAuthToken, AuthAnswer(GetAuthTokenResponse::STATUS_TEMPORARILY_LOCKED_OUT));
  }
  robot_->Answer(kGetAuthToken, AuthAnswer(GetAuthTokenResponse::STATUS_OK, token));
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  auto done = std::async(std::launch::async, [&] { return client->Authenticate(Context::Background(), kUser, kPassword); });

  // Each wait is fixed once its line is logged: advance only then.
  const auto logged = [&](const char* message, std::size_t n) {
    return Eventually([&] { return testing::LogEntriesWith(*log_out_, message).size() == n; });
  };
  constexpr const char* kRetry = "error authenticating spot, will try again in 20 seconds";
  constexpr const char* kLockedOut = "temporarily locked out by spot auth server; backing off then retrying...";
  // The first attempt at once, the next 20 s after the failed call.
  ASSERT_TRUE(Eventually([&] { return LoginCalls() == 1; }));
  ASSERT_TRUE(logged(kRetry, 1));
  // 19.9 s is just short of the wait and must not bring a second login; the next 0.1 s completes
  // the 20 s and must.
  clock.Advance(19900ms);
  EXPECT_EQ(LoginCalls(), 1u);
  clock.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return LoginCalls() == 2; }));
  // The first lock-out waits exactly 60 s.
  ASSERT_TRUE(logged(kLockedOut, 1));
  // The same check around 60 s: nothing at 59.9 s, the third login at 60 s.
  clock.Advance(59900ms);
  EXPECT_EQ(LoginCalls(), 2u);
  clock.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return LoginCalls() == 3; }));
  // The next ones between 60 and 120 s.
  for (std::size_t expected = 4; expected <= 5; ++expected) {
    // Of the expected - 1 logins so far one was the failed call, so expected - 2 were lock-outs.
    // For the fourth login that makes two lock-out lines, for the fifth three.
    ASSERT_TRUE(logged(kLockedOut, expected - 2));
    clock.Advance(59900ms);
    EXPECT_EQ(LoginCalls(), expected - 1);
    // The exact wait is not known, so the clock moves 1 s at a time with a short real pause for
    // the login to arrive. At most 61 steps follow the 59.9 s, 120.9 s in all, which covers the
    // longest wait of 120 s.
    for (int step = 0; step < 61 && LoginCalls() < expected; ++step) {
      clock.Advance(1s);
      (void)Eventually([&] { return LoginCalls() == expected; }, 20ms);
    }
    ASSERT_EQ(LoginCalls(), expected);
    const auto calls = robot_->Calls(kGetAuthToken);
    // Arrival times follow the manual clock, as the test itself never takes a minute. The upper
    // bound is 121 s because steps of 1 s can pass the end of the wait by up to a second.
    const auto waited = calls[expected - 1].arrival - calls[expected - 2].arrival;
    EXPECT_GE(waited, 60s);
    EXPECT_LE(waited, 121s);
  }
  auto result = done.get();
  ASSERT_TRUE(result.has_value()) << result.error().what();
  EXPECT_EQ(client->GetToken(), token);
  // The totals show that each wait was of the expected kind: three lock-outs and one retry, with
  // no further line.
  EXPECT_EQ(testing::LogEntriesWith(*log_out_, "temporarily locked out by spot auth server; backing off then retrying...")
                .size(),
            3u);
  EXPECT_EQ(testing::LogEntriesWith(*log_out_, "error authenticating spot, will try again in 20 seconds").size(), 1u);
}

// One client logs in and is then refused twice. Each refusal must come back without a retry and
// leave the token from the first login in place.
TEST_F(AuthClientTest, ARefusedLoginEndsAtOnceAndKeepsTheToken) {
  const std::string token = Issue();
  // The queue decides the outcome and not the password sent. The loop below expects its two errors
  // in the order they are queued here.
  robot_->Enqueue(kGetAuthToken, AuthAnswer(GetAuthTokenResponse::STATUS_OK, token));
  robot_->Enqueue(kGetAuthToken, AuthAnswer(GetAuthTokenResponse::STATUS_INVALID_LOGIN));
  robot_->Enqueue(kGetAuthToken, AuthAnswer(GetAuthTokenResponse::STATUS_UNKNOWN));
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Authenticate(Context::Background(), kUser, kPassword).has_value());
  for (const char* want : {"received unexpected auth status: STATUS_INVALID_LOGIN",
                           "received unexpected auth status: STATUS_UNKNOWN"}) {
    auto refused = client->Authenticate(Context::Background(), kUser, "wrong");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().what(), want);
    EXPECT_EQ(client->GetToken(), token);
  }
  // One login for each of the three calls to Authenticate; a retry after a refusal would raise the
  // count.
  EXPECT_EQ(LoginCalls(), 3u);
}

// Runs the same cancellation against both kinds of login wait, each with a new client and a new
// clock on the same robot.
TEST_F(AuthClientTest, CancellingEndsEveryLoginWaitPromptly) {
  struct Case {
    const char* what;
    RobotDouble::Reply first;
  };
  const Case cases[] = {
      {"retry wait after a failed call", RobotDouble::Reply::Error(14, "down")},
      {"lock-out wait", AuthAnswer(GetAuthTokenResponse::STATUS_TEMPORARILY_LOCKED_OUT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This clock is never advanced, so a login wait can end only through the cancelled context.
    ScopedManualClock clock;
    // The robot is shared by the cases and the second one starts with the first one's login
    // already counted.
    const std::size_t before = LoginCalls();
    // A standing reply, so a login that wrongly went on would meet the same failure again and show
    // up in the count below.
    robot_->Answer(kGetAuthToken, c.first);
    auto client = NewClient();
    ASSERT_NE(client, nullptr);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The init capture gives the task its own copy of the context. It also keeps the code valid
    // before C++20, where a lambda cannot capture a structured binding directly.
    auto done = std::async(std::launch::async, [&, ctx = ctx] { return client->Authenticate(ctx, kUser, kPassword); });
    // The cancel may land while the reply is still on its way or once the wait has begun. Both
    // must end in the same error.
    ASSERT_TRUE(Eventually([&] { return LoginCalls() == before + 1; }));
    cancel();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(testing::kTestWait)), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(core::ErrCanceled));
    EXPECT_EQ(result.error().what(), "context canceled");
    // No further login went out after the cancel.
    EXPECT_EQ(LoginCalls(), before + 1);
  }
}

TEST_F(AuthClientTest, TheRobotIdIsReadAndAnAnswerWithoutOneIsAnError) {
  // A message field in protobuf records whether it was set. Setting one nested number is enough to
  // make the robot id present, while the default response below has none at all.
  bosdyn::api::RobotIdResponse with_id;
  with_id.mutable_robot_id()->mutable_software_release()->mutable_version()->set_major_version(4);
  robot_->Enqueue(kGetRobotId, RobotDouble::Reply::Of(with_id));
  robot_->Enqueue(kGetRobotId, RobotDouble::Reply::Of(bosdyn::api::RobotIdResponse()));
  robot_->Enqueue(kGetRobotId, RobotDouble::Reply::Error(13, "broken"));
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  auto id = client->ID(Context::Background());
  ASSERT_TRUE(id.has_value()) << id.error().what();
  EXPECT_EQ(id->software_release().version().major_version(), 4);
  EXPECT_EQ(testing::LogEntriesWith(*log_out_, "retrieved robot id").size(), 1u);

  auto missing = client->ID(Context::Background());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "nil robot id received");
  auto failed = client->ID(Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(GrpcCodeOf(failed.error()), grpc::StatusCode::INTERNAL);
  // The answer without an id and the failed call are logged under the same message, so two lines
  // are expected.
  EXPECT_EQ(testing::LogEntriesWith(*log_out_, "error retrieving robot id").size(), 2u);
}

TEST_F(AuthClientTest, ARootWithoutACertificateFailsEveryDial) {
  // The first is the text of the repository's placeholder for the robot
  // CA (a test build embeds a root of its own instead).
  for (const std::string& root : {std::string("This file stands in for the robot CA certificate.\n"), std::string(),
                                  std::string("not a pem")}) {
    // The client makes its login and robot-id connections while it is constructed, so a root that
    // holds no certificate fails here and leaves no client to dial with.
    auto client = NewAuthClient(robot_->address(), log_, root);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().what(), "failed to append cert to pool");
  }
  const auto logged = testing::LogEntriesWith(*log_out_, "error creating tls credentials with embedded certificate");
  // One line for each of the three roots.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].value("cert-path", ""), "spot.pem");
  EXPECT_EQ(logged[0].value("level", ""), "error");
  // Without a method path the calls of all methods are returned, so this shows that nothing at all
  // reached the robot.
  EXPECT_TRUE(robot_->Calls().empty());
}

TEST_F(AuthClientTest, AnUntrustedRootOrAWrongAuthorityReachesNoService) {
  // Another root: the handshake fails, nothing arrives.
  auto stranger = NewClient(testing::MakeTestRoot().cert_pem);
  // Creating the client succeeds even with the wrong root, because a gRPC channel connects only
  // when it is first used. The failed handshake therefore shows up in the first call.
  ASSERT_NE(stranger, nullptr);
  auto id = stranger->ID(Context::Background());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(GrpcCodeOf(id.error()), grpc::StatusCode::UNAVAILABLE) << id.error().what();

  // A name the robot has no certificate for.
  robot_->Answer(kGetRobotId, bosdyn::api::RobotIdResponse());
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  auto wrong = client->Dial("keepalive.example.invalid");
  // The dial succeeds for the same reason; the name is checked against the certificate only when
  // the call below connects.
  ASSERT_TRUE(wrong.has_value());
  KeepaliveStub stub(*wrong);
  auto refused = stub.Call(Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(GrpcCodeOf(refused.error()), grpc::StatusCode::UNAVAILABLE);

  // The service at another service's authority is routed nowhere.
  robot_->Answer(kGetAuthToken, AuthAnswer(GetAuthTokenResponse::STATUS_OK, Issue()));
  // Logs in first so that the code below tells of the routing. A call with an empty token would be
  // refused as UNAUTHENTICATED.
  ASSERT_TRUE(client->Authenticate(Context::Background(), kUser, kPassword).has_value());
  // The robot's certificate covers this name, so the handshake passes and the call arrives, but
  // the keepalive service is not served under it.
  auto elsewhere = client->Dial(spotapi::AuthorityOf("bosdyn.api.AuthService"));
  ASSERT_TRUE(elsewhere.has_value());
  KeepaliveStub misrouted(*elsewhere);
  auto unrouted = misrouted.Call(Context::Background());
  ASSERT_FALSE(unrouted.has_value());
  EXPECT_EQ(GrpcCodeOf(unrouted.error()), grpc::StatusCode::UNIMPLEMENTED);
  // The one recorded call is the misrouted one. The call to the unknown name ended in the
  // handshake and was never seen by the robot.
  EXPECT_TRUE(robot_->Calls(kGetStatus).size() == 1u);
}

// The call helper: header, deadline, cancellation and the redial hand-off.
class CallHelperTest : public AuthClientTest {
 protected:
  // The base set-up must come first, as it starts the robot that the login here needs. Each test
  // then begins with a client that holds a token.
  void SetUp() override {
    AuthClientTest::SetUp();
    robot_->Answer(kGetAuthToken, AuthAnswer(GetAuthTokenResponse::STATUS_OK, Issue()));
    client_ = NewClient();
    ASSERT_NE(client_, nullptr);
    ASSERT_TRUE(client_->Authenticate(Context::Background(), kUser, kPassword).has_value());
  }
  // Declared in the derived fixture, so it is destroyed before the robot of the base fixture.
  std::unique_ptr<AuthClient> client_;
};

TEST_F(CallHelperTest, OnlyAnUnauthenticatedErrorStartsTheRedial) {
  // Atomic because the redial runs on another thread than the one reading the count.
  std::atomic<int> redials{0};
  auto redial = NewRedialClient([&] { ++redials; }, log_);
  auto channel = client_->Dial(kKeepaliveAuthority);
  ASSERT_TRUE(channel.has_value());
  KeepaliveStub stub(*channel);

  ASSERT_TRUE(stub.Call(Context::Background(), redial.get()).has_value());
  // These two replies are used before the standing success answer, one for each of the two calls
  // that follow.
  robot_->Enqueue(kGetStatus, RobotDouble::Reply::Error(14, "unavailable"));
  robot_->Enqueue(kGetStatus, RobotDouble::Reply::Error(7, "denied"));
  EXPECT_FALSE(stub.Call(Context::Background(), redial.get()).has_value());
  EXPECT_FALSE(stub.Call(Context::Background(), redial.get()).has_value());
  EXPECT_EQ(redials.load(), 0);
  // The count could lag behind, since a redial runs on its own task, so the log is checked as
  // well.
  EXPECT_TRUE(testing::LogEntriesWith(*log_out_, "grpc connection error detected; redialing...").empty());

  // The connection keeps sending its old token, which the robot now refuses.
  robot_->ExpireTokens();
  auto expired = stub.Call(Context::Background(), redial.get());
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(GrpcCodeOf(expired.error()), grpc::StatusCode::UNAUTHENTICATED);
  // The call can return before the redial has run, so the count is waited for.
  ASSERT_TRUE(Eventually([&] { return redials.load() == 1; }));
  const auto logged = testing::LogEntriesWith(*log_out_, "grpc connection error detected; redialing...");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].value("grpc_code", ""), "Unauthenticated");
  EXPECT_EQ(logged[0].value("level", ""), "error");

  // Every call carried a fresh header.
  for (const auto& call : robot_->Calls(kGetStatus)) {
    bosdyn::api::GetStatusRequest sent;
    ASSERT_TRUE(call.Request(sent));
    EXPECT_EQ(sent.header().client_name(), kClientName);
  }
}

TEST_F(CallHelperTest, TheRedialRunsOnATaskOfItsOwnSoTheCallReturnsAtOnce) {
  std::promise<void> release;
  // The redial blocks on this future until the test sets the promise. Both are declared before the
  // redial client, whose callback refers to them.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  auto redial = NewRedialClient(
      [&] {
        started = true;
        released.wait();
      },
      log_);
  auto channel = client_->Dial(kKeepaliveAuthority);
  ASSERT_TRUE(channel.has_value());
  KeepaliveStub stub(*channel);
  robot_->ExpireTokens();
  auto call = std::async(std::launch::async, [&] { return stub.Call(Context::Background(), redial.get()); });
  // The call returns while the redial it started still runs.
  const bool returned = call.wait_for(std::chrono::seconds(testing::kTestWait)) == std::future_status::ready;
  // Kept non-fatal: leaving the test here would skip the release, and the future of a call still
  // held up by the redial would then block in its destructor.
  EXPECT_TRUE(returned);
  EXPECT_TRUE(Eventually([&] { return started.load(); }));
  release.set_value();
  EXPECT_FALSE(call.get().has_value());
}

TEST_F(CallHelperTest, AStalledLinkEndsAtTheCallLimitAndACancelledCallAtOnce) {
  // The relay stands between client and robot and can stop passing data. The certificate is still
  // checked against the service's authority, so the relay's different address does not disturb
  // TLS.
  auto relay = testing::TcpRelay::Start(robot_->port());
  ASSERT_TRUE(relay.has_value());
  auto via = NewAuthClient((*relay)->address(), log_, robot_->root_pem());
  ASSERT_TRUE(via.has_value());
  robot_->Answer(kGetAuthToken, AuthAnswer(GetAuthTokenResponse::STATUS_OK, Issue()));
  ASSERT_TRUE((*via)->Authenticate(Context::Background(), kUser, kPassword).has_value());
  auto channel = (*via)->Dial(kKeepaliveAuthority);
  ASSERT_TRUE(channel.has_value());
  KeepaliveStub stub(*channel);
  // A first call sets the connection up, so the stall below meets an open link and not the
  // handshake.
  ASSERT_TRUE(stub.Call(Context::Background()).has_value());

  (*relay)->Stall();
  const auto start = std::chrono::steady_clock::now();
  auto stalled = stub.Call(Context::Background(), nullptr, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(GrpcCodeOf(stalled.error()), grpc::StatusCode::DEADLINE_EXCEEDED) << stalled.error().what();
  // Far above the 300 ms limit to allow for a slow machine, but low enough to show that the limit
  // ended the call.
  EXPECT_LT(took, 5s);

  // The caller's own deadline, when earlier than the limit, holds.
  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 300ms);
  // No limit is passed, so the default applies and the context's 300 ms must win. The time is
  // measured from the first stalled call and covers both.
  auto timed = stub.Call(short_ctx);
  ASSERT_FALSE(timed.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Cancellation ends a stalled call long before its limit.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return stub.Call(ctx, nullptr, 60s); });
  // Still pending after 100 ms, so the call is truly held by the stall when the cancel comes and
  // has not failed for another reason.
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(testing::kTestWait)), std::future_status::ready);
  auto cancelled = pending.get();
  ASSERT_FALSE(cancelled.has_value());
  // A cancelled call gives the context's own error kind, the same one a cancelled login gives.
  EXPECT_TRUE(cancelled.error().is(core::ErrCanceled));

  (*relay)->Restore();
  // The link may need a moment to recover, so the call is repeated, each try held to 2 s.
  EXPECT_TRUE(Eventually([&] { return stub.Call(Context::Background(), nullptr, 2s).has_value(); }));
}

TEST(GrpcError, KeepsItsCodeThroughWrapping) {
  const Error error = GrpcError(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token expired"));
  EXPECT_EQ(error.what(), "rpc error: code = Unauthenticated desc = token expired");
  EXPECT_EQ(GrpcCodeOf(error.wrap("outer")), grpc::StatusCode::UNAUTHENTICATED);
  // The code is carried inside the error and is not read from its text, so a plain error with the
  // same wording has none.
  EXPECT_EQ(GrpcCodeOf(Error("rpc error: code = Unauthenticated desc = look-alike")), std::nullopt);
  EXPECT_EQ(GrpcCodeOf(GrpcError(grpc::Status(grpc::StatusCode::CANCELLED, ""))), grpc::StatusCode::CANCELLED);
}

}  // namespace
}  // namespace tarvo::spot
