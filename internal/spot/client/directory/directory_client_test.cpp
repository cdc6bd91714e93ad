// The directory client against the robot double.
#include "internal/spot/client/directory/directory_client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/timestamp.pb.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/directory.pb.h"
#include "corelib/core/manual_clock.h"
#include "internal/spot/client/test_robot.h"
#include "internal/spot/client/test_time_client.h"
#include "internal/spot/common/grpc_call.h"
#include "testing/support/gate.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using bosdyn::api::GetServiceEntryResponse;
using bosdyn::api::ListServiceEntriesResponse;
using bosdyn::api::RegisterServiceRequest;
using bosdyn::api::RegisterServiceResponse;
using bosdyn::api::UnregisterServiceRequest;
using tarvo::testing::Eventually;
using tarvo::testing::LogEntriesWith;
using tarvo::testing::RobotDouble;

// Full method paths of the robot's directory services. The tests script the double's answers by
// them and read back the recorded calls under the same keys.
constexpr char kRegister[] = "/bosdyn.api.DirectoryRegistrationService/RegisterService";
constexpr char kUnregister[] = "/bosdyn.api.DirectoryRegistrationService/UnregisterService";
constexpr char kList[] = "/bosdyn.api.DirectoryService/ListServiceEntries";
constexpr char kGet[] = "/bosdyn.api.DirectoryService/GetServiceEntry";
// Not zero, so a timestamp written in local time by mistake cannot equal the one expected in robot
// time.
constexpr auto kSkew = 2500ms;

// Splits the count since the epoch into whole seconds and the rest: 12.5 s is 12'500'000'000 ns,
// which gives seconds 12 and nanos 500'000'000. It expects a time at or after the epoch, as the
// remainder of a negative count would be negative too.
google::protobuf::Timestamp Stamp(time::TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  google::protobuf::Timestamp out;
  out.set_seconds(ns / 1'000'000'000);
  out.set_nanos(static_cast<int>(ns % 1'000'000'000));
  return out;
}

// Undoes the split of Stamp, so two timestamps can be compared as one number.
std::chrono::nanoseconds AsDuration(const google::protobuf::Timestamp& t) {
  return std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos());
}

// A synced time client with a fixed skew; while its gate is closed, reading
// robot time waits there (a registration being built).
class FixedSkewTime final : public testing::SyncedTimeClient {
 public:
  std::optional<std::chrono::nanoseconds> ClockSkew() const override { return kSkew; }
  std::string TimeClockID() const override { return "clk"; }
  // Robot time is local time plus the skew. ConvertRobotTimestampToRtime takes the same skew off
  // again, so a time converted there and back is unchanged.
  google::protobuf::Timestamp GenerateTimestampInRobotTime(time::TimePoint t) const override {
    return Stamp(t + kSkew);
  }
  google::protobuf::Timestamp GenerateTimestampNowInRobotTime() const override {
    // Counted before the gate is passed: a test that sees the count rise knows the reader has
    // arrived, even while the closed gate holds it. The other order would hide a held reader.
    ++reads;
    gate.Pass();
    return GenerateTimestampInRobotTime(time::Now());
  }
  google::protobuf::Timestamp GenerateTimestampInRobotTimeFromTTL(std::chrono::nanoseconds ttl) const override {
    return GenerateTimestampInRobotTime(time::Now() + ttl);
  }
  time::TimePoint ConvertRobotTimestampToRtime(const google::protobuf::Timestamp& t) const override {
    return time::TimePoint(std::chrono::duration_cast<time::TimePoint::duration>(AsDuration(t) - kSkew));
  }

  // Mutable because the const reads above change both members. The count is atomic since the
  // keep-alive task reads robot time while the test body looks at it.
  mutable tarvo::testing::Gate gate;
  mutable std::atomic<int> reads{0};
};

// Sets the status and nothing else, so the answer has no header and the client's verdict on it
// rests on the status.
RobotDouble::Reply Registered(RegisterServiceResponse::Status status) {
  RegisterServiceResponse response;
  response.set_status(status);
  return RobotDouble::Reply::Of(response);
}

// A directory client on the logged-in robot double, with skewed time and a redial callback that
// does nothing but count. Answer sets the standing reply for a method, while Enqueue puts one-time
// replies in front of it.
class DirectoryClientTest : public testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // lines below would go on with a half-built fixture.
    ASSERT_FALSE(HasFailure());
    time_ = std::make_shared<FixedSkewTime>();
    auto client = NewDirectoryClient(time_.get(), Dial(), log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    directory_ = std::move(*client);
    directory_->SetRedialClient(NewRedialClient([this] { ++redials_; }, log_));
    // Both calls succeed unless a test scripts something else.
    robot_->Answer(kRegister, Registered(RegisterServiceResponse::STATUS_OK));
    robot_->Answer(kUnregister, bosdyn::api::UnregisterServiceResponse());
  }

  // Counts the calls that reached the robot, whatever became of them: refused ones count, and so
  // does one whose answer is still held back.
  std::size_t Registrations() const { return robot_->Calls(kRegister).size(); }
  std::size_t Logged(const char* message) const { return LogEntriesWith(*log_out_, message).size(); }

  const TcpAddress address_{"127.0.0.1", 50051};
  // The client gets this as a plain pointer. Members are destroyed in reverse order, so declaring
  // it before directory_ keeps it alive for as long as the client.
  std::shared_ptr<FixedSkewTime> time_;
  std::unique_ptr<DirectoryClient> directory_;
  std::atomic<int> redials_{0};
};

TEST_F(DirectoryClientTest, EveryAttemptSendsTheWholeRecordAFreshAndTheEntryIsRenewedEveryFiveSeconds) {
  // Installed before the registration, so the task's ticker runs on it from the start and moves
  // with Advance alone.
  ScopedManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  const auto registered_at = time::Now();
  ASSERT_TRUE(directory_->RegisterServiceWithSpot(ctx, "tablet", address_).has_value());
  ASSERT_EQ(Registrations(), 1u);

  // The first renewal comes one interval after the registration.
  clock.Advance(4900ms);
  // The task runs beside the test, so the absence of a call can be shown only by giving it some
  // time to appear. The clock stands 100 ms short of the tick here.
  EXPECT_FALSE(Eventually([&] { return Registrations() > 1; }, 50ms));
  clock.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return Registrations() == 2; }));
  // Advanced only after the second call has arrived. A renewal stamps itself from the clock while
  // it is built, so moving on too early would shift its times off the 5 s grid checked below.
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return Registrations() == 3; }));

  const auto calls = robot_->Calls(kRegister);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    RegisterServiceRequest request;
    ASSERT_TRUE(calls[i].Request(request));
    EXPECT_EQ(calls[i].authority, "directory.spot-api.tarvo");
    EXPECT_EQ(request.endpoint().host_ip(), "127.0.0.1");
    EXPECT_EQ(request.endpoint().port(), 50051);
    const auto& entry = request.service_entry();
    EXPECT_EQ(entry.name(), "tablet");
    EXPECT_EQ(entry.type(), "bosdyn.api.mission.RemoteMissionService");
    EXPECT_EQ(entry.authority(), "remote-mission");
    EXPECT_TRUE(entry.user_token_required());
    EXPECT_EQ(entry.permission_required(), "user");
    EXPECT_EQ(entry.liveness_timeout_secs(), 10.0);
    EXPECT_EQ(entry.host_payload_guid(), "");
    // A fresh header and robot time at each attempt.
    const auto attempt_time = registered_at + i * 5s;
    // The header carries local time and last_update carries robot time. For the third call, i is
    // 2: the header reads 10 s after the registration, last_update 12.5 s after it.
    EXPECT_EQ(AsDuration(request.header().request_timestamp()),
              std::chrono::duration_cast<std::chrono::nanoseconds>(attempt_time.time_since_epoch()));
    EXPECT_EQ(AsDuration(entry.last_update()),
              std::chrono::duration_cast<std::chrono::nanoseconds>(attempt_time.time_since_epoch()) + kSkew);
  }
  // The task ends once: waiting for the next tick, or, when the third
  // renewal's answer is still on its way, with that call cut short.
  cancel();
  EXPECT_TRUE(Eventually([&] {
    return Logged("context cancelled; returning from maintaining spot gRPC server") +
               Logged("cancelled code returned from register service; returning from maintaining spot gRPC server") ==
           1;
  }));
  // Ten seconds hold two ticks, so a task that was still alive would have had two more renewals
  // due.
  clock.Advance(10s);
  EXPECT_EQ(Registrations(), 3u);
}

TEST_F(DirectoryClientTest, AnExistingEntryCountsAsRegisteredAndOtherStatusesFailWithTheirName) {
  ScopedManualClock clock;
  // Replaces the standing reply of the fixture, so the first registration and its renewal are both
  // answered this way.
  robot_->Answer(kRegister, Registered(RegisterServiceResponse::STATUS_ALREADY_EXISTS));
  ASSERT_TRUE(directory_->RegisterServiceWithSpot(Context::Background(), "tablet", address_).has_value());
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return Registrations() == 2; }));
  EXPECT_EQ(Logged("error keeping service alive; backing off then retrying"), 0u);
  // Ends the task of "tablet", so any later renewal could come only from "other".
  ASSERT_TRUE(directory_->UnregisterServiceWithSpot(Context::Background(), "tablet").has_value());

  robot_->Answer(kRegister, Registered(RegisterServiceResponse::STATUS_UNKNOWN));
  auto refused = directory_->RegisterServiceWithSpot(Context::Background(), "other", address_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "failed to register mission service server; status: STATUS_UNKNOWN");
  EXPECT_EQ(Logged("error registering service with spot"), 1u);
  // No keep-alive task, nothing recorded.
  clock.Advance(10s);
  // Three calls are expected so far: the registration and one renewal of "tablet", and the refused
  // one of "other". A task for "other" would add a fourth.
  EXPECT_FALSE(Eventually([&] { return Registrations() > 3; }, 50ms));
  auto missing = directory_->UnregisterServiceWithSpot(Context::Background(), "other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "service is not registered: other");
  // The single removal is that of "tablet". A name that is not recorded fails in the client,
  // without a call to the robot.
  EXPECT_EQ(robot_->Calls(kUnregister).size(), 1u);
}

TEST_F(DirectoryClientTest, AFailedRenewalBacksOffAndTheTaskGoesOnWithTheNextTick) {
  ScopedManualClock clock;
  ASSERT_TRUE(directory_->RegisterServiceWithSpot(Context::Background(), "tablet", address_).has_value());
  // Queued after the registration, so the renewals take them in turn: the first gets an RPC error,
  // the second an answer with a refusing status, the third the standing STATUS_OK. Both kinds of
  // failure have to back off.
  robot_->Enqueue(kRegister, RobotDouble::Reply::Error(14, "link down"));
  robot_->Enqueue(kRegister, Registered(RegisterServiceResponse::STATUS_UNKNOWN));
  constexpr const char* kBackingOff = "error keeping service alive; backing off then retrying";
  // Reads the wait the client chose from its log entry, as the second one is known only as a
  // range. std::stoll takes the leading digits, so "200ms" gives 200; an entry without the field
  // would make it throw.
  const auto backoff = [&](std::size_t i) {
    return std::chrono::milliseconds(std::stoll(LogEntriesWith(*log_out_, kBackingOff)[i].value("backoff", "")));
  };
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return Logged(kBackingOff) == 1; }));
  // The first wait is the minimum, the second between it and twice that.
  EXPECT_EQ(backoff(0), 200ms);
  // Moves in two steps. The first ends the back-off and the second covers the rest of the
  // interval: 200 ms and 4800 ms make 5 s, which lands on the next tick.
  clock.Advance(backoff(0));
  clock.Advance(5s - backoff(0));
  ASSERT_TRUE(Eventually([&] { return Logged(kBackingOff) == 2; }));
  EXPECT_GE(backoff(1), 200ms);
  EXPECT_LE(backoff(1), 400ms);
  clock.Advance(backoff(1));
  clock.Advance(5s - backoff(1));
  // The third renewal succeeds. A success that follows failures is logged with a message of its
  // own.
  ASSERT_TRUE(Eventually([&] { return Logged("successfully retried keeping service alive") == 1; }));
  // Renewals stay on the 5 s ticker: the back-off does not shift them.
  const auto calls = robot_->Calls(kRegister);
  ASSERT_EQ(calls.size(), 4u);
  // The calls must arrive 5, 10 and 15 s after the registration. If the back-off restarted the
  // ticker, the second renewal would come 200 ms late, at 10.2 s.
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].arrival - calls[0].arrival, i * 5s) << i;
  }
  // The background context never ends, so the task has to be stopped here, before the manual clock
  // goes out of scope.
  ASSERT_TRUE(directory_->UnregisterServiceWithSpot(Context::Background(), "tablet").has_value());
}

TEST_F(DirectoryClientTest, ARenewalCancelledInFlightEndsTheTaskWithoutBackingOff) {
  ScopedManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(directory_->RegisterServiceWithSpot(ctx, "tablet", address_).has_value());
  // Set once the registration has been answered, so it holds only the renewal. An hour is far
  // longer than the test moves the clock, which leaves the cancellation as the way for the call to
  // end.
  robot_->Delay(kRegister, 1h);
  clock.Advance(5s);
  // The renewal itself held by the robot.
  ASSERT_TRUE(Eventually([&] { return Registrations() == 2 && robot_->Held() == 1; }));
  cancel();
  // The attempt logs its own failure first, then the task logs why it ends.
  ASSERT_TRUE(Eventually([&] { return Logged("error registering service") == 1; }));
  EXPECT_TRUE(Eventually([&] {
    return Logged("cancelled code returned from register service; returning from maintaining spot gRPC server") == 1;
  }));
  EXPECT_EQ(Logged("error keeping service alive; backing off then retrying"), 0u);
  // The task has ended: stopping it takes no time, and the entry is removed.
  ASSERT_TRUE(directory_->UnregisterServiceWithSpot(Context::Background(), "tablet").has_value());
  // The end of the context stops the renewals but does not forget the name, which is why the
  // removal still goes to the robot.
  EXPECT_EQ(robot_->Calls(kUnregister).size(), 1u);
}

TEST_F(DirectoryClientTest, UnregisteringStopsTheTaskFirstAndKeepsTheNameWhenItCannotFinish) {
  ScopedManualClock clock;
  ASSERT_TRUE(directory_->RegisterServiceWithSpot(Context::Background(), "tablet", address_).has_value());
  // The next renewal is held while it builds its request.
  time_->gate.Close();
  clock.Advance(5s);
  // The registration made the first read. The second belongs to the renewal, which now stands at
  // the closed gate.
  ASSERT_TRUE(Eventually([&] { return time_->reads.load() == 2; }));
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Runs on a thread of its own because the call blocks until the task has ended or its context
    // does.
    auto waiting = std::async(std::launch::async, [&] { return directory_->UnregisterServiceWithSpot(ctx, "tablet"); });
    // The task cannot finish while the gate holds it, so the call must still be waiting.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    // This context belongs to the unregister call, not to the registration: cancelling it gives up
    // the wait.
    cancel();
    auto unfinished = waiting.get();
    ASSERT_FALSE(unfinished.has_value());
    EXPECT_EQ(unfinished.error().what(), "context canceled");
  }
  // A removal sent while a renewal is still under way could be undone by that renewal, which would
  // put the entry back. Hence nothing may be sent until the task has ended.
  EXPECT_TRUE(robot_->Calls(kUnregister).empty());
  time_->gate.Open();

  // Later the task has finished; the robot refuses the removal once, so the
  // name stays recorded and the next call removes it.
  robot_->Enqueue(kUnregister, RobotDouble::Reply::Error(14, "link down"));
  auto failed = directory_->UnregisterServiceWithSpot(Context::Background(), "tablet");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(Logged("error unregistering service"), 1u);
  ASSERT_TRUE(directory_->UnregisterServiceWithSpot(Context::Background(), "tablet").has_value());
  const auto calls = robot_->Calls(kUnregister);
  ASSERT_EQ(calls.size(), 2u);
  UnregisterServiceRequest request;
  ASSERT_TRUE(calls[1].Request(request));
  EXPECT_EQ(request.service_name(), "tablet");
  EXPECT_TRUE(request.has_header());
  // The successful removal has dropped the record, so a further call finds no such name.
  EXPECT_FALSE(directory_->UnregisterServiceWithSpot(Context::Background(), "tablet").has_value());
  // No renewal after the removal.
  const std::size_t registrations = Registrations();
  clock.Advance(10s);
  EXPECT_FALSE(Eventually([&] { return Registrations() > registrations; }, 50ms));
}

TEST_F(DirectoryClientTest, ASecondRegistrationOfANameStopsTheEarlierRenewals) {
  ScopedManualClock clock;
  ASSERT_TRUE(directory_->RegisterServiceWithSpot(Context::Background(), "tablet", address_).has_value());
  // Another port under the same name, which tells the renewals of the two registrations apart.
  ASSERT_TRUE(directory_->RegisterServiceWithSpot(Context::Background(), "tablet", {"127.0.0.1", 50052}).has_value());
  ASSERT_EQ(Registrations(), 2u);
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return Registrations() == 3; }));
  // Two live tasks would both renew at the 5 s tick and bring the count to four.
  EXPECT_FALSE(Eventually([&] { return Registrations() > 3; }, 100ms));
  RegisterServiceRequest renewal;
  ASSERT_TRUE(robot_->Calls(kRegister).back().Request(renewal));
  // The one renewal must carry the newer address, so it was the earlier task that stopped.
  EXPECT_EQ(renewal.endpoint().port(), 50052);
  ASSERT_TRUE(directory_->UnregisterServiceWithSpot(Context::Background(), "tablet").has_value());
}

TEST_F(DirectoryClientTest, AFailedRedialKeepsTheClientsOfTheLastGoodDial) {
  int dials = 0;
  auto* auth = auth_.get();
  auto client = NewDirectoryClient(
      time_.get(),
      [&dials, auth](std::string_view authority) -> Result<Channel> {
        // Making the client takes two dials, one for the directory and one for the registration
        // service. Both succeed, and the explicit Dial below fails on the third.
        if (++dials > 2) {
          return Fail("dial refused");
        }
        return auth->Dial(authority);
      },
      log_);
  ASSERT_TRUE(client.has_value());
  (*client)->SetRedialClient(NewRedialClient({}, log_));
  EXPECT_FALSE((*client)->Dial().has_value());
  EXPECT_EQ(Logged("failed to get directory conn"), 1u);
  robot_->Answer(kList, ListServiceEntriesResponse());
  // No dial has succeeded since the client was made, so an answer here must have come over the
  // first connection.
  EXPECT_TRUE((*client)->ListServiceEntries(Context::Background()).has_value());
}

TEST_F(DirectoryClientTest, AnExpiredTokenStartsARedialFromAnyCall) {
  robot_->ExpireTokens();
  auto listed = directory_->ListServiceEntries(Context::Background());
  ASSERT_FALSE(listed.has_value());
  // The redial does not rescue the call that found the token expired: the caller still gets its
  // error.
  EXPECT_EQ(GrpcCodeOf(listed.error()), grpc::StatusCode::UNAUTHENTICATED);
  // Waited for, so the test does not depend on the redial being counted before the call returns.
  EXPECT_TRUE(Eventually([&] { return redials_.load() == 1; }));
}

// Adds the client's two services to a stand that records the offer order, calls a service by name
// with a text payload, and notes whether the call was closed.
class DirectoryServicesTest : public DirectoryClientTest {
 protected:
  void SetUp() override {
    DirectoryClientTest::SetUp();
    ASSERT_FALSE(HasFailure());
    directory_->OfferServices(services_.face());
  }
  testing::AddedServices services_;
};

TEST_F(DirectoryServicesTest, ListServicesAnswersTheRobotsDirectoryInTheSpotJsonForm) {
  ASSERT_EQ(services_.order, (std::vector<std::string>{"directory/listServices", "directory/getService"}));
  for (const auto& name : services_.order) {
    const auto& schema = services_.by_name.at(name).Definition->Schema;
    for (const auto& text : {schema.RequestSchema, schema.ResponseSchema}) {
      const auto doc = nlohmann::json::parse(text);
      // The id is the service name after "/spot/", such as "/spot/directory/getService".
      EXPECT_EQ(doc.at("$id"), "/spot/" + name);
      EXPECT_EQ(doc.at("$schema"), "https://json-schema.org/draft-07/schema#");
      EXPECT_EQ(doc.at("type"), "object");
    }
  }
  EXPECT_EQ(nlohmann::json::parse(services_.by_name.at("directory/getService").Definition->Schema.RequestSchema)
                .at("properties")
                .at("name")
                .at("type"),
            "string");

  ListServiceEntriesResponse listing;
  auto* entry = listing.add_service_entries();
  entry->set_name("image");
  entry->set_type("bosdyn.api.ImageService");
  entry->set_authority("image.spot-api.tarvo");
  entry->mutable_last_update()->set_seconds(12);
  entry->set_user_token_required(true);
  entry->set_liveness_timeout_secs(2.5);
  robot_->Answer(kList, listing);
  auto answers = services_.Call("directory/listServices", "{}");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(services_.closed);
  ASSERT_EQ(answers[0].Status, types::CallableStatusSuccess) << answers[0].Msg;
  EXPECT_EQ(answers[0].TxID, "tx-1");
  // Compared as parsed JSON, so key order and spacing do not count. The type is wrapped in an
  // object of its own, and fields left unset above, like the nanos of last_update, must be absent,
  // not written as zero.
  EXPECT_EQ(nlohmann::json::parse(answers[0].Payload), nlohmann::json::parse(R"({"service_entries":[{
      "name":"image","ServiceType":{"Type":"bosdyn.api.ImageService"},"authority":"image.spot-api.tarvo",
      "last_update":{"seconds":12},"user_token_required":true,"liveness_timeout_secs":2.5}]})"));

  // An answer the agent cannot read fails the call with what it was doing.
  robot_->Enqueue(kList, RobotDouble::Reply{0, "", {std::string("\xff\xff\xff", 3)}});
  // The empty payload is accepted here, unlike in getService: the failure comes from the listing,
  // not from the request.
  answers = services_.Call("directory/listServices", "");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
  // Only the prefix is fixed by the client; the rest depends on the error of the call beneath.
  EXPECT_TRUE(answers[0].Msg.starts_with("error listing service entries; err: ")) << answers[0].Msg;
  EXPECT_TRUE(services_.closed);
}

TEST_F(DirectoryServicesTest, GetServiceReadsItsNameAndPassesOnlyAHeaderErrorAsAFailure) {
  struct Case {
    const char* payload;
    const char* message;
  };
  // A name of the wrong type counts as missing. An empty payload has its own message, while valid
  // JSON that is no object, such as [1], is reported like text that does not parse.
  for (const Case& c : {Case{R"({"name": 5})", "missing parameter name"}, Case{"{}", "missing parameter name"},
                        Case{"", "invalid request"}, Case{"not json", "failed to unmarshal request"},
                        Case{"[1]", "failed to unmarshal request"}}) {
    const auto answers = services_.Call("directory/getService", c.payload);
    ASSERT_EQ(answers.size(), 1u) << c.payload;
    EXPECT_EQ(answers[0].Status, types::CallableStatusFailed) << c.payload;
    EXPECT_EQ(answers[0].Msg, c.message) << c.payload;
    EXPECT_TRUE(answers[0].Payload.empty());
    EXPECT_TRUE(services_.closed) << c.payload;
  }
  // All five requests were turned down before any lookup was sent.
  EXPECT_TRUE(robot_->Calls(kGet).empty());

  // No such entry, but the lookup itself went well: a success.
  GetServiceEntryResponse none;
  none.mutable_header()->mutable_error()->set_code(bosdyn::api::CommonError::CODE_OK);
  none.set_status(GetServiceEntryResponse::STATUS_NONEXISTENT_SERVICE);
  robot_->Enqueue(kGet, RobotDouble::Reply::Of(none));
  auto answers = services_.Call("directory/getService", R"({"name":"image"})");
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0].Status, types::CallableStatusSuccess) << answers[0].Msg;
  // The enum is written as its number, not its name, and the caller has to read it to learn that
  // the entry does not exist.
  EXPECT_EQ(nlohmann::json::parse(answers[0].Payload).at("status"), 2);
  bosdyn::api::GetServiceEntryRequest sent;
  ASSERT_TRUE(robot_->Calls(kGet).back().Request(sent));
  EXPECT_EQ(sent.service_name(), "image");

  GetServiceEntryResponse failed;
  failed.mutable_header()->mutable_error()->set_code(bosdyn::api::CommonError::CODE_INTERNAL_SERVER_ERROR);
  failed.mutable_header()->mutable_error()->set_message("boom");
  // The status is good on purpose, so the failure can come only from the header.
  failed.set_status(GetServiceEntryResponse::STATUS_OK);
  robot_->Enqueue(kGet, RobotDouble::Reply::Of(failed));
  answers = services_.Call("directory/getService", R"({"name":"image"})");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
  // Built from the service's prefix, the client's error and the message in the robot's header, in
  // that order.
  EXPECT_EQ(answers[0].Msg, "error getting service entry; err: error code not ok; error msg: boom");
  EXPECT_EQ(Logged("not ok error code received in response"), 1u);
}

// A call that comes after the client has gone is closed with no answer.
TEST_F(DirectoryServicesTest, ACallAfterTheClientHasGoneEndsWithoutAnAnswer) {
  // The handlers offered in SetUp outlive the client and have to notice that it is gone.
  directory_.reset();
  for (const std::string name : {"directory/listServices", "directory/getService"}) {
    // The payload is valid for both services, so a missing answer cannot be blamed on the request.
    // The call must still be closed, or its caller would go on waiting.
    EXPECT_TRUE(services_.Call(name, R"({"name":"image"})").empty()) << name;
    EXPECT_TRUE(services_.closed) << name;
  }
  EXPECT_TRUE(robot_->Calls(kList).empty());
  EXPECT_TRUE(robot_->Calls(kGet).empty());
}

TEST(DirectoryCallbacks, ADialFunctionAndARedialClientAreRequired) {
  // The missing time client is not the cause: the client below is made with none as well and
  // succeeds.
  EXPECT_FALSE(NewDirectoryClient(nullptr, nullptr, logging::Nop()).has_value());
  auto client = NewDirectoryClient(
      nullptr,
      [](std::string_view) -> Result<Channel> {
        // Creating a gRPC channel does not wait for a connection, so nothing has to listen at this
        // address.
        return grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
      },
      logging::Nop());
  ASSERT_TRUE(client.has_value());
  // The redial client is set after construction, so its absence shows up here and not as a failure
  // to make the client.
  auto missing = (*client)->VerifyCallbacks();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "nil redialClient");
  (*client)->SetRedialClient(NewRedialClient({}, logging::Nop()));
  EXPECT_TRUE((*client)->VerifyCallbacks().has_value());
}

}  // namespace
}  // namespace tarvo::spot
