// The time client against the robot double.
#include "internal/spot/client/time/time_client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <google/protobuf/timestamp.pb.h>

#include "bosdyn/api/time_sync.pb.h"
#include "corelib/core/manual_clock.h"
#include "internal/spot/client/test_robot.h"
#include "internal/spot/common/grpc_call.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using bosdyn::api::TimeSyncState;
using bosdyn::api::TimeSyncUpdateRequest;
using bosdyn::api::TimeSyncUpdateResponse;
using tarvo::testing::Eventually;
using tarvo::testing::RobotDouble;

constexpr char kTimeSyncUpdate[] = "/bosdyn.api.TimeSyncService/TimeSyncUpdate";
// Has a whole and a fractional part: it travels as seconds 2 and nanos 500000000, so a client that
// lost either field would miss the times expected below.
constexpr auto kSkew = 2500ms;

// Signed distance between a protobuf timestamp and a clock reading, both counted from the clock's
// epoch; negative when the timestamp lies before the reading, as the -7500 ms check further down
// needs.
std::chrono::nanoseconds Since(const google::protobuf::Timestamp& later, time::TimePoint earlier) {
  return std::chrono::seconds(later.seconds()) + std::chrono::nanoseconds(later.nanos()) -
         std::chrono::duration_cast<std::chrono::nanoseconds>(earlier.time_since_epoch());
}

class TimeClientTest : public testing::LoggedInRobot {
 protected:
  // A fatal assertion in the base set-up returns from that function alone, so the failure check
  // keeps this one from going on with a half-built robot. The redial client given to the time
  // client does nothing but count, which lets a test see whether a failed call asked for a new
  // connection.
  void SetUp() override {
    // Goes before the base set-up, so the skew is already in place when that runs.
    skew_ = kSkew;
    LoggedInRobot::SetUp();
    ASSERT_FALSE(HasFailure());
    auto client = NewTimeClient(Dial(), log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    time_ = std::move(*client);
    time_->SetRedialClient(NewRedialClient([this] { ++redials_; }, log_));
  }

  // An answer of the status; the robot echoes the request's header and
  // stamps its own times.
  RobotDouble::Handler Answering(TimeSyncState::Status status, std::string clock_id) {
    // The status and the clock id are captured by value, so the handler can outlive this function.
    // The robot's time and skew are read on each call, not when the handler is made.
    return [this, status, clock_id](const RobotDouble::Call& call) {
      TimeSyncUpdateRequest request;
      (void)call.Request(request);
      TimeSyncUpdateResponse response;
      *response.mutable_header()->mutable_request_header() = request.header();
      // Cut down to whole seconds, with nanos left at 0. Sending is stamped exactly one second
      // after receipt, a gap the round-trip checks look for to tell the two stamps apart.
      const auto robot_now = robot_->RobotNow().time_since_epoch();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(robot_now);
      response.mutable_header()->mutable_request_received_timestamp()->set_seconds(secs.count());
      response.mutable_header()->mutable_response_timestamp()->set_seconds(secs.count() + 1);
      response.mutable_state()->set_status(status);
      // An estimate goes out with STATUS_OK alone; answers of another status leave best_estimate
      // unset.
      if (status == TimeSyncState::STATUS_OK) {
        // A skew of 2500 ms is split into 2 whole seconds and a remainder of 500 ms, sent as
        // 500000000 nanos. The remainder's tick count is used as it is, which holds while the skew
        // is kept in nanoseconds.
        const auto skew = robot_->clock_skew();
        response.mutable_state()->mutable_best_estimate()->mutable_clock_skew()->set_seconds(
            std::chrono::duration_cast<std::chrono::seconds>(skew).count());
        response.mutable_state()->mutable_best_estimate()->mutable_clock_skew()->set_nanos(
            static_cast<int>((skew % 1s).count()));
      }
      response.set_clock_identifier(clock_id);
      return RobotDouble::Reply::Of(response);
    };
  }

  // Counts from the start of the test, not from the last sync, so a test with two syncs must add
  // up both.
  std::size_t Exchanges() const { return robot_->Calls(kTimeSyncUpdate).size(); }

  std::unique_ptr<TimeClient> time_;
  // Atomic because the redial callback may run on another thread while the test polls the count.
  std::atomic<int> redials_{0};
};

TEST_F(TimeClientTest, LaterRequestsCarryTheLatestRoundTripAndTheRobotTimeIsTheAgentTimePlusTheSkew) {
  // The manual clock stands still unless advanced, so two readings taken one after the other are
  // equal and the differences below can be compared exactly.
  ScopedManualClock clock;
  // Before any sync, conversions use no skew.
  EXPECT_FALSE(time_->ValidClockSync());
  EXPECT_EQ(Since(time_->GenerateTimestampNowInRobotTime(), time::Now()), 0ns);

  // Numbers the exchanges: the first two ask for more samples under "clk-1" and "clk-2", the third
  // brings the estimate under "clk-final" and ends the sync.
  int n = 0;
  robot_->Handle(kTimeSyncUpdate, [&, more = Answering(TimeSyncState::STATUS_MORE_SAMPLES_NEEDED, ""),
                                   ok = Answering(TimeSyncState::STATUS_OK, "")](const RobotDouble::Call& call) {
    ++n;
    auto reply = (n < 3 ? Answering(TimeSyncState::STATUS_MORE_SAMPLES_NEEDED, "clk-" + std::to_string(n))
                        : Answering(TimeSyncState::STATUS_OK, "clk-final"))(call);
    return reply;
  });
  ASSERT_TRUE(time_->TimeSync(Context::Background()).has_value());

  const auto calls = robot_->Calls(kTimeSyncUpdate);
  ASSERT_EQ(calls.size(), 3u);
  TimeSyncUpdateRequest first;
  ASSERT_TRUE(calls[0].Request(first));
  EXPECT_FALSE(first.has_previous_round_trip());
  EXPECT_EQ(first.clock_identifier(), "");
  // Pairs each request with the one before it, since a round trip can be reported only after it is
  // complete.
  for (std::size_t i = 1; i < calls.size(); ++i) {
    TimeSyncUpdateRequest previous;
    TimeSyncUpdateRequest later;
    ASSERT_TRUE(calls[i - 1].Request(previous));
    ASSERT_TRUE(calls[i].Request(later));
    // Index 1 is the second request, which must hand back the id of the first answer, "clk-1";
    // index 2 hands back "clk-2".
    EXPECT_EQ(later.clock_identifier(), "clk-" + std::to_string(i));
    ASSERT_TRUE(later.has_previous_round_trip());
    const auto& trip = later.previous_round_trip();
    EXPECT_EQ(trip.client_tx().seconds(), previous.header().request_timestamp().seconds());
    EXPECT_EQ(trip.client_tx().nanos(), previous.header().request_timestamp().nanos());
    // The robot double stamps sending one second after receipt, so swapped or doubled server
    // stamps fail here.
    EXPECT_EQ(trip.server_tx().seconds(), trip.server_rx().seconds() + 1);
    EXPECT_TRUE(trip.has_client_rx());
  }

  EXPECT_TRUE(time_->ValidClockSync());
  EXPECT_EQ(time_->ClockSkew(), std::chrono::nanoseconds(kSkew));
  EXPECT_EQ(time_->TimeClockID(), "clk-final");
  const auto now = time::Now();
  EXPECT_EQ(Since(time_->GenerateTimestampNowInRobotTime(), now), kSkew);
  // A zero TTL does not expire at once: 2500 ms of skew and 500 ms more make 3 s. A given TTL is
  // used as it is, without those 500 ms: 10 s and 2.5 s make 12.5 s.
  EXPECT_EQ(Since(time_->GenerateTimestampInRobotTimeFromTTL(0s), now), 3s);
  EXPECT_EQ(Since(time_->GenerateTimestampInRobotTimeFromTTL(10s), now), 12500ms);
  // Converting back takes the skew off again, so the round trip lands on the starting time.
  EXPECT_EQ(time_->ConvertRobotTimestampToRtime(time_->GenerateTimestampNowInRobotTime()), now);
  // Ten seconds ago plus the skew: -10000 ms + 2500 ms = -7500 ms.
  EXPECT_EQ(Since(time_->GenerateTimestampInRobotTime(now - 10s), now), -7500ms);
  // The largest TTL, and a time at the clock's end with the skew on top,
  // hold at the clock's end instead of wrapping into the past.
  constexpr std::int64_t kLastSecond = std::numeric_limits<std::int64_t>::max() / 1000000000;
  // Signed 64-bit nanoseconds run out within second 9223372036, so both results must end there. A
  // sum that overflowed would come out negative instead.
  EXPECT_EQ(time_->GenerateTimestampInRobotTimeFromTTL(std::chrono::nanoseconds::max()).seconds(), kLastSecond);
  EXPECT_EQ(time_->GenerateTimestampInRobotTime(time::TimePoint::max()).seconds(), kLastSecond);
}

TEST_F(TimeClientTest, NotReadyAnswersBackOffAndDoNotCount) {
  ScopedManualClock clock;
  for (int i = 0; i < 3; ++i) {
    // The handler is run right here with an empty call, so these are three finished replies, used
    // up before the standing handler below gets a turn.
    robot_->Enqueue(kTimeSyncUpdate, Answering(TimeSyncState::STATUS_SERVICE_NOT_READY, "")(RobotDouble::Call{}));
  }
  robot_->Handle(kTimeSyncUpdate, Answering(TimeSyncState::STATUS_OK, "clk"));
  // Runs on its own thread because the sync blocks on the manual clock, which this thread has to
  // move.
  auto done = std::async(std::launch::async, [&] { return time_->TimeSync(Context::Background()); });
  // Each wait is drawn between 5 s and 5 s, 10 s, 20 s, and no exchange
  // comes before it has passed.
  const std::chrono::milliseconds upper[] = {5s, 10s, 20s};
  constexpr char kNotReady[] = "time sync service not ready status received; backing off before retrying timesync...";
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(Eventually([&] { return Exchanges() == i + 1; }));
    ASSERT_TRUE(Eventually([&] { return tarvo::testing::LogEntriesWith(*log_out_, kNotReady).size() == i + 1; }));
    const std::string text = tarvo::testing::LogEntriesWith(*log_out_, kNotReady)[i].value("backoff", "");
    // stoll stops at the first character that is not a digit, so a unit after the number does no
    // harm; the number itself is taken as milliseconds.
    const std::chrono::milliseconds backoff(std::stoll(text));
    EXPECT_GE(backoff, 5s) << text;
    EXPECT_LE(backoff, upper[i]) << text;
    // The first range runs from 5 s to 5 s and leaves one possible value.
    if (i == 0) {
      EXPECT_EQ(backoff, 5s);
    }
    // Up to 300 steps of 100 ms make 30 s, more than the longest back-off of 20 s. The short wait
    // after each step lets the sync's thread react before the clock moves again.
    for (int step = 0; step < 300 && Exchanges() == i + 1; ++step) {
      clock.Advance(100ms);
      (void)Eventually([&] { return Exchanges() > i + 1; }, 20ms);
    }
    ASSERT_TRUE(Eventually([&] { return Exchanges() == i + 2; }));
    const auto calls = robot_->Calls(kTimeSyncUpdate);
    EXPECT_GE(calls[i + 1].arrival - calls[i].arrival, backoff);
  }
  ASSERT_TRUE(done.get().has_value());
  // The three "not ready" answers use up no iteration, so the estimate arrives in iteration 0. The
  // default of -1 makes a missing field fail.
  const auto achieved = tarvo::testing::LogEntriesWith(*log_out_, "time sync achieved");
  ASSERT_EQ(achieved.size(), 1u);
  EXPECT_EQ(achieved[0].value("iterations", -1), 0);
  // "Not ready" answers are not recorded: the answer after them is a first request.
  TimeSyncUpdateRequest last;
  ASSERT_TRUE(robot_->Calls(kTimeSyncUpdate).back().Request(last));
  EXPECT_FALSE(last.has_previous_round_trip());
}

TEST_F(TimeClientTest, HundredExchangesWithoutAnEstimateGiveUpWithTheLastAnswer) {
  // The same answer for each request: a sync that never gets its estimate must stop by its own
  // limit.
  robot_->Handle(kTimeSyncUpdate, Answering(TimeSyncState::STATUS_MORE_SAMPLES_NEEDED, "clk"));
  auto result = time_->TimeSync(Context::Background());
  ASSERT_FALSE(result.has_value());
  const std::string prefix = "could not establish time sync; last response: ";
  // The fixed prefix and the status name are checked apart, which leaves the rest of the printed
  // response free to change.
  EXPECT_EQ(result.error().what().substr(0, prefix.size()), prefix);
  EXPECT_NE(result.error().what().find("STATUS_MORE_SAMPLES_NEEDED"), std::string::npos) << result.error().what();
  EXPECT_EQ(Exchanges(), 100u);
  EXPECT_FALSE(time_->ValidClockSync());
}

TEST_F(TimeClientTest, ReadersGetTheLastGoodSkewAtOnceWhileASyncWaitsOnNotReady) {
  ScopedManualClock clock;
  // One good sync first, so there is a skew and an id to fall back on. The later answers carry the
  // id "clk-other", which would show if a "not ready" answer were adopted.
  robot_->Enqueue(kTimeSyncUpdate, Answering(TimeSyncState::STATUS_OK, "clk-good")(RobotDouble::Call{}));
  ASSERT_TRUE(time_->TimeSync(Context::Background()).has_value());
  robot_->Handle(kTimeSyncUpdate, Answering(TimeSyncState::STATUS_SERVICE_NOT_READY, "clk-other"));

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The task keeps its own copy of the context; cancel() on this thread still reaches it.
  auto sync = std::async(std::launch::async, [&, ctx = ctx] { return time_->TimeSync(ctx); });
  // The sync has its "not ready" answer and waits on the (manual) clock: a
  // cancel from here on ends the wait, not the exchange in flight.
  ASSERT_TRUE(Eventually([&] {
    const auto lines = log_out_->lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("time sync service not ready status received") != std::string::npos;
    });
  }));
  // One exchange from the good sync and one that got "not ready"; the waiting sync sends nothing
  // more while the clock stands.
  EXPECT_EQ(Exchanges(), 2u);
  // The sync now waits on "not ready"; every reader answers at once.
  auto read = std::async(std::launch::async, [&] {
    return std::make_pair(Since(time_->GenerateTimestampNowInRobotTime(), time::Now()), time_->TimeClockID());
  });
  // The limit is 2 s of real time, not of the manual clock, so a reader held up behind the waiting
  // sync shows as a failure.
  ASSERT_EQ(read.wait_for(2s), std::future_status::ready);
  const auto [ahead, id] = read.get();
  EXPECT_EQ(ahead, kSkew);
  EXPECT_EQ(id, "clk-good");
  EXPECT_TRUE(time_->ValidClockSync());

  // A second sync waits for the first; cancelling ends both waits.
  cancel();
  auto result = sync.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().what(), "context canceled");
  // A cancelled sync leaves the earlier estimate untouched.
  EXPECT_EQ(time_->ClockSkew(), std::chrono::nanoseconds(kSkew));
  EXPECT_EQ(time_->TimeClockID(), "clk-good");
}

TEST_F(TimeClientTest, AFailedCallEndsTheSyncAtOnceAndAnExpiredTokenStartsARedial) {
  // Code 14 is gRPC's UNAVAILABLE: the sync returns it after one exchange, with no retry and no
  // redial.
  robot_->Enqueue(kTimeSyncUpdate, RobotDouble::Reply::Error(14, "unreachable"));
  auto failed = time_->TimeSync(Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(GrpcCodeOf(failed.error()), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Exchanges(), 1u);
  EXPECT_EQ(redials_.load(), 0);

  robot_->ExpireTokens();
  auto refused = time_->TimeSync(Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(GrpcCodeOf(refused.error()), grpc::StatusCode::UNAUTHENTICATED);
  // Polled, since the redial need not have run by the time the refused call returns.
  EXPECT_TRUE(Eventually([&] { return redials_.load() == 1; }));
}

TEST_F(TimeClientTest, TheSyncTimeServiceAnswersOnceWithTheTransactionAndTheCauseOfAFailure) {
  testing::AddedServices services;
  time_->OfferServices(services.face());
  // Compares the whole list, so a second service offered by the client would fail here too.
  ASSERT_EQ(services.order, std::vector<std::string>{"time/syncTime"});
  const auto& schema = services.by_name.at("time/syncTime").Definition->Schema;
  const auto request = nlohmann::json::parse(schema.RequestSchema);
  EXPECT_EQ(request.at("$id"), "/spot/time/syncTime");
  EXPECT_EQ(request.at("$schema"), "https://json-schema.org/draft-07/schema#");
  // "null" is allowed beside "object", so a request without content fits the schema.
  EXPECT_EQ(request.at("type"), nlohmann::json::array({"object", "null"}));
  const auto response = nlohmann::json::parse(schema.ResponseSchema);
  EXPECT_EQ(response.at("$id"), "/spot/time/syncTime");
  EXPECT_EQ(response.at("type"), "object");

  robot_->Handle(kTimeSyncUpdate, Answering(TimeSyncState::STATUS_OK, "clk"));
  // Any body is ignored.
  auto answers = services.Call("time/syncTime", "not json at all");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusSuccess);
  EXPECT_EQ(answers[0].TxID, "tx-1");
  EXPECT_TRUE(answers[0].Payload.empty());
  EXPECT_TRUE(services.closed);
  EXPECT_TRUE(time_->ValidClockSync());

  // A queued reply goes before the standing handler and serves one call, so this sync fails
  // although the handler still answers OK.
  robot_->Enqueue(kTimeSyncUpdate, RobotDouble::Reply::Error(14, "robot unreachable"));
  answers = services.Call("time/syncTime", "");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
  // The message is a fixed prefix followed by the cause; the cause is searched for, as the gRPC
  // error text adds words of its own.
  EXPECT_TRUE(answers[0].Msg.starts_with("unable to get time sync; err: ")) << answers[0].Msg;
  EXPECT_NE(answers[0].Msg.find("robot unreachable"), std::string::npos) << answers[0].Msg;
  EXPECT_EQ(answers[0].TxID, "tx-1");
  EXPECT_TRUE(services.closed);
}

TEST(TimeClientCallbacks, ARedialClientIsRequired) {
  // A dial that reports success but hands over an empty channel makes no client.
  EXPECT_FALSE(NewTimeClient([](std::string_view) -> Result<Channel> { return Channel(); }, logging::Nop()));
  // Connections are made lazily: nothing listens here.
  auto client = NewTimeClient(
      [](std::string_view) -> Result<Channel> {
        return grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
      },
      logging::Nop());
  ASSERT_TRUE(client.has_value());
  // Building the client succeeds without a redial client; its absence is reported here, so this
  // check belongs after the wiring and before use.
  auto missing = (*client)->VerifyCallbacks();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "nil redialClient");
  (*client)->SetRedialClient(NewRedialClient({}, logging::Nop()));
  // A redial client with an empty callback is enough, so the check is for its presence and not for
  // what it would do.
  EXPECT_TRUE((*client)->VerifyCallbacks().has_value());
  EXPECT_FALSE(NewTimeClient(nullptr, logging::Nop()).has_value());
}

}  // namespace
}  // namespace tarvo::spot
