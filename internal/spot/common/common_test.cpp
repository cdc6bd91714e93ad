// The shared request helpers: headers and response checks (also against the
// robot double), the timeout signal, dock ids, versions, the overridden
// command error and the stored robot facts.
#include "internal/spot/common/common.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/header.pb.h"
#include "bosdyn/api/lease.grpc.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/clock.h"
#include "corelib/core/manual_clock.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Joins both timestamp fields into one nanosecond count, so that stamps can be subtracted and
// compared exactly with clock readings.
std::chrono::nanoseconds SinceEpoch(const google::protobuf::Timestamp& t) {
  return std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos());
}

// ---- request header -------------------------------------------------------

TEST(MakeHeader, StampsTheAgentClockNotTheHostClockAndNamesTheAgent) {
  // Holds time still, so the host clock read after the call gives the same instant MakeHeader saw
  // and the comparison can be exact.
  ScopedManualClock clock;
  auto& offset = time::internal::DefaultClockOffset();
  // The offset is shared by the whole process. It is saved here and put back right after the one
  // call under test, before any expectation runs, so it doesn't leak into other tests.
  const auto restore = offset.load();
  // The offset is stored as a bare nanosecond count, here 2500000000. A header stamped from the
  // raw host clock would miss the expectation below by exactly this much.
  offset.store(std::chrono::nanoseconds(2500ms).count());
  const bosdyn::api::RequestHeader header = MakeHeader();
  offset.store(restore);

  const auto host = core::WallClock::now().time_since_epoch();
  EXPECT_EQ(SinceEpoch(header.request_timestamp()), std::chrono::duration_cast<std::chrono::nanoseconds>(host) + 2500ms);
  // The range checks matter beside the sum above: SinceEpoch would give the same total for a stamp
  // whose nanos had spilled over into a further second.
  EXPECT_GE(header.request_timestamp().nanos(), 0);
  EXPECT_LT(header.request_timestamp().nanos(), 1'000'000'000);
  EXPECT_EQ(header.client_name(), "tarvo-agent");
  EXPECT_FALSE(header.disable_rpc_logging());
}

TEST(MakeHeader, EachCallReadsTheClockAnew) {
  ScopedManualClock clock;
  const auto first = MakeHeader();
  // The step of 1500 ms crosses a whole second, so the difference comes out right only when
  // seconds and nanos are carried together.
  clock.Advance(1500ms);
  const auto second = MakeHeader();
  EXPECT_EQ(SinceEpoch(second.request_timestamp()) - SinceEpoch(first.request_timestamp()), 1500ms);
}

// ---- response header ------------------------------------------------------

TEST(VerifyResponseHeaderErrorCode, OnlyCodeOkPasses) {
  // The two ways of having no code are kept apart: with_header false passes a null pointer, while
  // an empty code passes a header whose error record was never set.
  struct Case {
    const char* name;
    std::optional<int> code;  // nothing: a header without an error record
    bool with_header;
    const char* error;        // null: passes
  };
  const Case cases[] = {
      {"no header", std::nullopt, false, "status code not ok; status: CODE_UNSPECIFIED"},
      {"no error record", std::nullopt, true, "status code not ok; status: CODE_UNSPECIFIED"},
      {"unspecified", bosdyn::api::CommonError::CODE_UNSPECIFIED, true, "status code not ok; status: CODE_UNSPECIFIED"},
      {"ok", bosdyn::api::CommonError::CODE_OK, true, nullptr},
      {"internal", bosdyn::api::CommonError::CODE_INTERNAL_SERVER_ERROR, true,
       "status code not ok; status: CODE_INTERNAL_SERVER_ERROR"},
      {"invalid", bosdyn::api::CommonError::CODE_INVALID_REQUEST, true,
       "status code not ok; status: CODE_INVALID_REQUEST"},
      {"a code without a name", 42, true, "status code not ok; status: 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bosdyn::api::ResponseHeader header;
    if (c.code) {
      // The cast lets the table use 42, which the enum doesn't name. The protobuf field keeps the
      // number, and the check has to print it in digits.
      header.mutable_error()->set_code(static_cast<bosdyn::api::CommonError::Code>(*c.code));
    }
    const Status st = VerifyResponseHeaderErrorCode(c.with_header ? &header : nullptr);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().what();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().what(), c.error);
    }
  }
}

// ---- against the robot double ---------------------------------------------

class HeaderAgainstRobotDouble : public ::testing::Test {
 protected:
  // The full gRPC method path, under which the double is given its answer and later asked for the
  // calls it received.
  static constexpr char kTakeLease[] = "/bosdyn.api.LeaseService/TakeLease";

  // Each test gets its own double and token, so scripted answers and recorded calls don't carry
  // over. A failed ASSERT here makes GoogleTest skip the test body, which would otherwise use a
  // null robot_.
  void SetUp() override {
    auto started = testing::RobotDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    robot_ = std::move(*started);
    token_ = robot_->IssueToken();
  }

  // Makes one real TLS call to the double over a new channel. The returned status covers the
  // transport alone; an error inside the response header has to be checked separately.
  grpc::Status TakeLease(const bosdyn::api::TakeLeaseRequest& request, bosdyn::api::TakeLeaseResponse* response) {
    const std::string authority(spotapi::AuthorityOf("bosdyn.api.LeaseService"));
    grpc::SslCredentialsOptions tls;
    // The channel accepts the double's certificate because the double's own root is the one given
    // here.
    tls.pem_root_certs = robot_->root_pem();
    grpc::ChannelArguments args;
    // The channel dials the double's address but checks the certificate against the service's
    // authority name, which is also what the call carries as its authority.
    args.SetSslTargetNameOverride(authority);
    auto stub = bosdyn::api::LeaseService::NewStub(
        grpc::CreateCustomChannel(robot_->address(), grpc::SslCredentials(tls), args));
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + token_);
    // Taken from the real system clock, so a test that holds the manual clock still has a working
    // deadline and a stuck call ends after 10 seconds.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    return stub->TakeLease(&ctx, request, response);
  }

  std::unique_ptr<testing::RobotDouble> robot_;
  std::string token_;
};

TEST_F(HeaderAgainstRobotDouble, ARequestCarriesTheAgentClockAsTheRobotRecordsItsArrival) {
  ScopedManualClock clock;  // time stands still while the call travels
  // The answer has to be scripted before the call is made. An empty response is enough, since this
  // test looks at the request.
  robot_->Answer(kTakeLease, bosdyn::api::TakeLeaseResponse());
  bosdyn::api::TakeLeaseRequest request;
  *request.mutable_header() = MakeHeader();
  request.set_resource("body");
  bosdyn::api::TakeLeaseResponse response;
  const grpc::Status status = TakeLease(request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();

  const auto calls = robot_->Calls(kTakeLease);
  ASSERT_EQ(calls.size(), 1u);
  bosdyn::api::TakeLeaseRequest received;
  // Decodes the request as the double received it, so the checks below cover what went over the
  // wire and not the local message.
  ASSERT_TRUE(calls[0].Request(received));
  EXPECT_EQ(received.header().client_name(), "tarvo-agent");
  // Exact equality is possible because the manual clock stands still: the stamp and the recorded
  // arrival are the same instant, with no travel time between them.
  EXPECT_EQ(SinceEpoch(received.header().request_timestamp()), calls[0].arrival.time_since_epoch());
}

TEST_F(HeaderAgainstRobotDouble, AnAnswerWithAnInternalErrorIsRefusedByName) {
  bosdyn::api::TakeLeaseResponse scripted;
  // The answer carries both a code and a message. The expected error text further down holds the
  // code's name and leaves the message out.
  scripted.mutable_header()->mutable_error()->set_code(bosdyn::api::CommonError::CODE_INTERNAL_SERVER_ERROR);
  scripted.mutable_header()->mutable_error()->set_message("lease store unavailable");
  robot_->Answer(kTakeLease, scripted);
  bosdyn::api::TakeLeaseRequest request;
  *request.mutable_header() = MakeHeader();
  bosdyn::api::TakeLeaseResponse response;
  const grpc::Status status = TakeLease(request, &response);
  // The call itself succeeds although the robot reports an error, which is why callers need the
  // header check in addition to the gRPC status.
  ASSERT_TRUE(status.ok()) << status.error_message();

  const Status verified = VerifyResponseHeaderErrorCode(&response.header());
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().what(), "status code not ok; status: CODE_INTERNAL_SERVER_ERROR");
}

// ---- timeout signal -------------------------------------------------------

bool Closed(const TimeoutSignal& signal) { return signal->closed(); }

TEST(TriggerOnTimeout, ClosesWhenTheDurationHasElapsedAndWakesAWaitingReceiver) {
  ScopedManualClock clock;
  const TimeoutSignal signal = TriggerOnTimeout(Context::Background(), 5s);
  ASSERT_NE(signal, nullptr);
  // The explicit async policy starts a real thread. With a deferred policy, receive would not run
  // until get was called, and nothing would be waiting when the signal closes.
  auto waiter = std::async(std::launch::async, [&] { return signal->receive(); });
  // Stops 1 ms short of the 5 s duration. The signal must still be open here, and the next step of
  // 1 ms reaches the due time exactly.
  clock.Advance(4999ms);
  EXPECT_FALSE(Closed(signal));
  // A wait of zero is a poll: timeout means the receiver has not returned yet.
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ms);
  EXPECT_TRUE(Closed(signal));
  // This wait is in real time. The receiver's thread needs a moment to wake after the close, and
  // 10 seconds bounds a hang.
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter.get().has_value()) << "nothing is ever sent on the signal";
  // Later receivers return at once as well.
  EXPECT_FALSE(signal->receive().has_value());
}

TEST(TriggerOnTimeout, AContextThatEndsFirstLeavesTheSignalOpenForGood) {
  ScopedManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  const TimeoutSignal signal = TriggerOnTimeout(ctx, 5s);
  // The context ends at 2 s, with 3 s of the timeout left, so the timer is still pending when
  // cancel runs.
  clock.Advance(2s);
  cancel();
  // Moves far beyond the 5 s due time. A timer entry that still closed its signal after the cancel
  // would show here.
  clock.Advance(1h);
  EXPECT_FALSE(Closed(signal));
  // The same for a context that had ended before the call.
  const TimeoutSignal late = TriggerOnTimeout(ctx, 1s);
  clock.Advance(1h);
  EXPECT_FALSE(Closed(late));
}

TEST(TriggerOnTimeout, AZeroOrNegativeDurationClosesAtOnce) {
  for (const auto d : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-3s)}) {
    SCOPED_TRACE(d.count());
    // No manual clock is installed in this test, so the timer runs on real time and the close has
    // to be polled for. A negative duration is clamped to zero and takes the same path.
    const TimeoutSignal signal = TriggerOnTimeout(Context::Background(), d);
    // The scheduler's thread runs it as soon as it sees it; no clock moves.
    EXPECT_TRUE(testing::Eventually([&] { return Closed(signal); }));
  }
}

TEST(TriggerOnTimeout, PendingSignalsCostNoThreadEach) {
  ScopedManualClock clock;
  (void)TriggerOnTimeout(Context::Background(), 0s);  // the scheduler's thread exists from here on
  // Counted after the first call above, so the scheduler's own thread is part of the baseline and
  // not taken for growth.
  const auto before = testing::ProcessResources::Now();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<TimeoutSignal> signals;
  for (int i = 0; i < 200; ++i) {
    // Even indexes use the context that is cancelled later, odd ones the background context. This
    // gives 100 signals that must stay open and 100 that must close.
    signals.push_back(TriggerOnTimeout(i % 2 == 0 ? ctx : Context::Background(), 10s));
  }
  // A thread per pending signal would show as 200 more; other tests' stray
  // threads stay far below that.
  EXPECT_LT(testing::ProcessResources::Now().threads, before.threads + 10);
  // Cancelled before time moves. Were the clock advanced first, all 200 timers would be due and
  // the even signals would close as well.
  cancel();
  clock.Advance(10s);
  for (std::size_t i = 0; i < signals.size(); ++i) {
    // Signal 0 must be open and signal 1 closed, and so on: ending one context must not affect the
    // timers of another.
    EXPECT_EQ(Closed(signals[i]), i % 2 == 1) << i;
  }
}

// ---- dock ids -------------------------------------------------------------

TEST(DockIdFromJSON, TruncatesTowardZeroAndSaturates) {
  constexpr DockId kMax = std::numeric_limits<DockId>::max();
  // The JSON number kinds take different branches: json(7) is stored signed, the std::uint64_t
  // value unsigned and 3.9 as a double. 4294967296 is one above the maximum and appears both
  // signed and unsigned, so both integer branches must saturate.
  const std::pair<json, std::optional<DockId>> cases[] = {
      {json(3.9), 3},
      {json(7), 7},
      {json(-4), 0},
      {json(-0.5), 0},
      {json(4294967295.0), kMax},
      {json(5e9), kMax},
      {json(std::uint64_t{4294967296}), kMax},
      {json(std::int64_t{4294967296}), kMax},
      {json(1e300), kMax},
      {json("7"), std::nullopt},
      {json(true), std::nullopt},
      {json::object({{"id", 3}}), std::nullopt},
      {json(nullptr), std::nullopt},
  };
  // The values are compared as optionals, so "not a number" (nothing) stays distinct from a number
  // that gives 0.
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(DockIdFromJSON(value), want);
  }
}

// One row of the precedence table. When error is set, want is not looked at.
struct DockCase {
  const char* name;
  json params;
  DockId default_id;
  std::optional<DockId> found;  // nothing: the finder fails
  DockId want;
  bool finder_called;
  const char* log_message;  // null: nothing logged
  const char* error;        // null: no error
};

TEST(ExtractDockID, TheRequestThenTheDefaultThenTheFinder) {
  const char* kFailed = "error finding dock id in graphnav graph to overwrite empty request value";
  // Request, default and finder hold different ids in most rows (12, 5 and 40 in the first), so
  // the returned id shows which source was used. In "finder finds zero" the result is 0 and still
  // a success.
  const DockCase cases[] = {
      {"request wins", {{"dockingStationId", 12}}, 5, 40, 12, false, nullptr, nullptr},
      {"fraction dropped", {{"dockingStationId", 3.9}}, 5, 40, 3, false, nullptr, nullptr},
      {"zero is not given", {{"dockingStationId", 0}}, 5, 40, 5, false,
       "overwriting empty dock id in request with default", nullptr},
      {"negative is zero", {{"dockingStationId", -8}}, 5, 40, 5, false,
       "overwriting empty dock id in request with default", nullptr},
      {"text is not given", {{"dockingStationId", "7"}}, 5, 40, 5, false,
       "overwriting empty dock id in request with default", nullptr},
      {"text without default", {{"dockingStationId", "7"}}, 0, 40, 40, true,
       "overwriting empty dock id in request with graphnav graph value", nullptr},
      {"missing key", json::object(), 0, 41, 41, true,
       "overwriting empty dock id in request with graphnav graph value", nullptr},
      {"finder finds zero", json::object(), 0, 0, 0, true,
       "overwriting empty dock id in request with graphnav graph value", nullptr},
      {"not an object", json::array({1, 2}), 6, 40, 6, false, "overwriting empty dock id in request with default",
       nullptr},
      {"finder fails", json::object(), 0, std::nullopt, 0, true, kFailed,
       "error finding dock id in graphnav graph to overwrite empty request value: no graph loaded"},
  };
  for (const DockCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<logging::MemoryOutput>();
    // The level is lowered to trace so that the debug entries written when an id is replaced reach
    // the memory output.
    const auto log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
    int calls = 0;
    // Counts its calls, so the test can tell that the finder was left alone when the request or
    // the default already gave an id.
    DockIdFinder finder = [&]() -> Result<DockId> {
      ++calls;
      if (!c.found) {
        return Fail("no graph loaded");
      }
      return *c.found;
    };
    const Result<DockId> got = ExtractDockID(c.params, c.default_id, finder, log);
    EXPECT_EQ(calls > 0, c.finder_called);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(*got, c.want);
    }
    const auto entries = testing::LogEntries(*out);
    // An id taken from the request must leave no log entry at all. The checks below read entry 0,
    // so the row ends here.
    if (c.log_message == nullptr) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    // Exactly one entry is expected: a failure is logged once, not once in the finder's branch and
    // again on return.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["msg"], c.log_message);
    if (c.error != nullptr) {
      EXPECT_EQ(entries[0]["level"], "error");
      // The log field holds the bare cause, while the returned error has the longer prefix in
      // front of it.
      EXPECT_EQ(entries[0]["err"], "no graph loaded");
    } else {
      EXPECT_EQ(entries[0]["level"], "debug");
      // The logged id must be the one returned, whether it came from the default or from the
      // finder.
      EXPECT_EQ(entries[0]["dockingStationId"], c.want);
    }
  }
}

TEST(OverwriteEmptyDockID, TheIdThenTheDefaultThenTheFinder) {
  struct Case {
    const char* name;
    DockId id;
    DockId default_id;
    std::optional<DockId> found;
    DockId want;
    bool finder_called;
    const char* log_message;
  };
  // There are no rows for JSON values because the id arrives as a number. What remains is the
  // order of the three sources and the finder's failure.
  const Case cases[] = {
      {"id given", 9, 5, 40, 9, false, nullptr},
      {"default", 0, 5, 40, 5, false, "overwriting empty dock id with default"},
      {"finder", 0, 0, 40, 40, true, "overwriting empty dock id with graphnav graph value"},
      {"finder fails", 0, 0, std::nullopt, 0, true, "error finding dock id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<logging::MemoryOutput>();
    const auto log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
    int calls = 0;
    const Result<DockId> got = OverwriteEmptyDockID(
        c.id, c.default_id,
        [&]() -> Result<DockId> {
          ++calls;
          if (!c.found) {
            return Fail("no graph loaded");
          }
          return *c.found;
        },
        log);
    EXPECT_EQ(calls > 0, c.finder_called);
    // The finder fails only in a row where it is reached and has nothing to give, so this
    // condition picks out the error row without a field of its own.
    if (!c.found && c.finder_called) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), "error finding dock id in graphnav graph: no graph loaded");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(*got, c.want);
    }
    const auto entries = testing::LogEntries(*out);
    if (c.log_message == nullptr) {
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_EQ(entries.size(), 1u);
      // In the failing row the logged message is the short "error finding dock id", while the
      // returned error also names the graphnav graph.
      EXPECT_EQ(entries[0]["msg"], c.log_message);
    }
  }
}

// ---- versions -------------------------------------------------------------

bosdyn::api::SoftwareVersion Version(int major, int minor, int patch) {
  bosdyn::api::SoftwareVersion v;
  v.set_major_version(major);
  v.set_minor_version(minor);
  v.set_patch_level(patch);
  return v;
}

TEST(MeetsMinimumVersion, ComparesNumbersNotTexts) {
  struct Case {
    // An empty optional stands for a missing record and is passed as a null pointer below.
    std::optional<bosdyn::api::SoftwareVersion> version, minimum;
    bool meets;
  };
  // 3.10.0 against 3.9.0 appears in both directions, because comparing text would put "3.10"
  // before "3.9". 2.99.99 against 3.0.0 shows that large later parts can't make up for a smaller
  // major number.
  const Case cases[] = {
      {Version(3, 2, 0), Version(3, 2, 0), true},   {Version(3, 1, 9), Version(3, 2, 0), false},
      {Version(4, 0, 0), Version(3, 2, 5), true},   {Version(3, 10, 0), Version(3, 9, 0), true},
      {Version(3, 9, 0), Version(3, 10, 0), false}, {Version(3, 2, 10), Version(3, 2, 9), true},
      {std::nullopt, Version(0, 0, 0), true},       {std::nullopt, Version(0, 0, 1), false},
      {Version(0, 0, 1), std::nullopt, true},       {Version(2, 99, 99), Version(3, 0, 0), false},
  };
  for (const Case& c : cases) {
    // The pointer refers into the table row, which outlives the call.
    const auto* v = c.version ? &*c.version : nullptr;
    const auto* m = c.minimum ? &*c.minimum : nullptr;
    EXPECT_EQ(MeetsMinimumVersion(v, m), c.meets) << SpotVersionToString(v) << " against " << SpotVersionToString(m);
  }
}

TEST(SpotVersionToString, ThreeNumbersAndZerosForAMissingRecord) {
  const auto v = Version(3, 2, 1);
  EXPECT_EQ(SpotVersionToString(&v), "3.2.1");
  // The parts are printed as signed 32-bit numbers without any range check, so -1 and the largest
  // value come out unchanged.
  const auto big = Version(10, -1, 2147483647);
  EXPECT_EQ(SpotVersionToString(&big), "10.-1.2147483647");
  EXPECT_EQ(SpotVersionToString(nullptr), "0.0.0");
}

// ---- command overridden ---------------------------------------------------

TEST(ErrCommandOverridden, IsFoundThroughChainsAndNeverByText) {
  const Error direct(ErrCommandOverridden);
  EXPECT_EQ(direct.what(), "command overridden");
  // Wrapping puts new text in front and keeps the kind, so the cause can still be recognised after
  // two layers.
  const Error wrapped = Error(ErrCommandOverridden).wrap("go to failed").wrap("mission step failed");
  EXPECT_TRUE(wrapped.is(ErrCommandOverridden));
  EXPECT_EQ(wrapped.what(), "mission step failed: go to failed: command overridden");
  // The same words without the kind are another error.
  const Error lookalike = Error("command overridden").wrap("go to failed");
  // Matching goes by kind: equal words alone must not make a caller take another failure for an
  // overridden command.
  EXPECT_FALSE(lookalike.is(ErrCommandOverridden));
}

// ---- robot facts ----------------------------------------------------------

TEST(SpotModel, WritesEveryMemberInOrderAndReadsItBack) {
  SpotModel model;
  // IsArmAttached, the middle flag, is left false between two true ones, so two flags written in
  // swapped positions would show in the text.
  model.IsEnterprise = true;
  model.IsSpotCamAttached = true;
  auto id = std::make_shared<bosdyn::api::RobotId>();
  *id->mutable_software_release()->mutable_version() = Version(3, 3, 0);
  model.RobotID = id;
  const auto text = MarshalSpotModel(model);
  ASSERT_TRUE(text.has_value()) << text.error().what();
  // The version is 3.3.0, yet the text has no patch_level: the Spot JSON form leaves out a number
  // field that is 0. The outer flags and robot_id are written even when false or null.
  EXPECT_EQ(*text,
            R"({"enterprise_model":true,"arm_attached":false,"spot_cam_attached":true,)"
            R"("robot_id":{"software_release":{"version":{"major_version":3,"minor_version":3}}}})");

  const auto back = UnmarshalSpotModel(*text);
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_TRUE(back->IsEnterprise);
  EXPECT_FALSE(back->IsArmAttached);
  EXPECT_TRUE(back->IsSpotCamAttached);
  // Checked with ASSERT because the next line dereferences the pointer.
  ASSERT_NE(back->RobotID, nullptr);
  EXPECT_EQ(back->RobotID->software_release().version().minor_version(), 3);

  // A default model has no robot id, which must appear as null and not be dropped from the object.
  const auto bare = MarshalSpotModel(SpotModel{});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, R"({"enterprise_model":false,"arm_attached":false,"spot_cam_attached":false,"robot_id":null})");
}

TEST(SpotModel, NullIsABareModelAndBadTextFails) {
  const auto bare = UnmarshalSpotModel("null");
  ASSERT_TRUE(bare.has_value()) << bare.error().what();
  EXPECT_FALSE(bare->IsEnterprise || bare->IsArmAttached || bare->IsSpotCamAttached);
  EXPECT_EQ(bare->RobotID, nullptr);

  // The empty text and "{" are not JSON, while "[]" and "5" are valid JSON but not objects. The
  // last two are objects with a wrong member: a string where a flag belongs, and a number where
  // the robot id needs a nested message.
  for (const char* bad : {"", "{", "[]", "5", R"({"arm_attached":"yes"})", R"({"robot_id":{"software_release":7}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UnmarshalSpotModel(bad).has_value());
  }
}

}  // namespace
}  // namespace tarvo::spot
