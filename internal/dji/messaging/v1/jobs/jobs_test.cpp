#include "internal/dji/messaging/v1/jobs/jobs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarvo::dji::jobs {
namespace {

TEST(DjiResult, MessagesAndErrors) {
  struct Case {
    Result code;
    const char* text;
    bool known;
    const char* string;
  };
  const Case cases[] = {
      {0, "no error", true, "no error"},
      {1, "failed", true, "failed"},
      {2, "timed out", true, "timed out"},
      {314000, "operation not supported; check device status", true, "operation not supported; check device status"},
      {514134, "heavy rainfall; unable to perform task; try again later", true,
       "heavy rainfall; unable to perform task; try again later"},
      // The dock's answer when its link is gone, which leaving direct control
      // takes for success by this text.
      {514303, "network error; disconnected", true, "network error; disconnected"},
      // The table is looked up before the 328xxx rule.
      {328248, "failed to take off; try again later; contact DJI Support if issue persists", true,
       "failed to take off; try again later; contact DJI Support if issue persists"},
      {328100, "an error happened; please check the HMS alarms for more details", true,
       "an error happened; please check the HMS alarms for more details"},
      {329000, "unknown error", false, "unknown error: 329000"},
      {-1, "unknown error", false, "unknown error: -1"},
      {312002, "unknown error", false, "unknown error: 312002"},
  };
  for (const Case& c : cases) {
    auto [text, known] = ResultMessage(c.code);
    EXPECT_EQ(text, c.text) << c.code;
    EXPECT_EQ(known, c.known) << c.code;
    EXPECT_EQ(ResultString(c.code), c.string) << c.code;
  }
  EXPECT_TRUE(ResultToError(0).has_value());
  auto failed = ResultToError(1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "DJI returned an error: failed");
  auto unknown = ResultToError(329000);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "DJI returned an error: unknown error: 329000");
}

TEST(DjiResult, TableHoldsEveryFamilyRow) {
  EXPECT_EQ(ResultTableSize(), 511u);
  // A sample of each range's ends: all known, with a text of their own.
  const Result known[] = {312001, 312030, 314025, 314200, 315065, 316111, 317007, 319046, 319999, 321788,
                          322649, 324030, 325012, 326107, 327500, 328052, 336517, 337546, 338255, 341002,
                          386535, 513099, 514185, 514304};
  std::set<std::string> seen;
  for (Result code : known) {
    auto [text, is_known] = ResultMessage(code);
    EXPECT_TRUE(is_known) << code;
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_NE(text, "unknown error") << code;
    seen.emplace(text);
  }
  // Not one shared text for all.
  EXPECT_GT(seen.size(), 20u);
  // Codes between the listed ranges are not in the table.
  for (Result code : {312002, 314022, 316028, 322554, 514115, 514305}) {
    EXPECT_FALSE(ResultMessage(code).second) << code;
  }
}

TEST(DjiStatus, TextsAndClasses) {
  struct Case {
    const char* text;
    Status status;
    bool done, failure, success;
  };
  const Case cases[] = {
      {"sent", Status::kSent, false, false, false},
      {"in_progress", Status::kInProgress, false, false, false},
      {"partially_done", Status::kPartiallyDone, true, true, false},
      {"ok", Status::kOk, true, false, true},
      {"paused", Status::kPaused, false, false, false},
      {"rejected", Status::kRejected, true, true, false},
      {"failed", Status::kFailed, true, true, false},
      {"canceled", Status::kCanceled, true, true, false},
      {"timeout", Status::kTimeout, true, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusFromString(c.text), c.status) << c.text;
    EXPECT_EQ(String(c.status), c.text);
    EXPECT_EQ(IsDone(c.status), c.done) << c.text;
    EXPECT_EQ(IsFailure(c.status), c.failure) << c.text;
    EXPECT_EQ(IsSuccess(c.status), c.success) << c.text;
  }
  EXPECT_FALSE(IsDone(Status::kUnknown));
  EXPECT_EQ(String(static_cast<Status>(10)), "unknown");

  auto ok = UnmarshalStatus("\"OK\"");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, Status::kOk);
  auto done = UnmarshalStatus("\"done\"");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, Status::kUnknown);
  EXPECT_FALSE(UnmarshalStatus("4").has_value());
  EXPECT_EQ(MarshalJSON(Status::kInProgress), "\"in_progress\"");
}

TEST(DjiStep, TextsAndPhases) {
  struct Case {
    Step step;
    Phase phase;
    const char* text;
  };
  const Case cases[] = {
      {-5, Phase::kUnknown, "Unknown step"},
      {0, Phase::kInitial, "Initial state"},
      {1, Phase::kChecking, "Pre-launch check: Is the aircraft executing the route?"},
      {4, Phase::kChecking, "Pre-launch check: Return in progress"},
      {5, Phase::kPreparing, "Route execution entering preparation state, waiting for task issuance to begin"},
      {19, Phase::kPreparing, "Home point settings"},
      {20, Phase::kExecuting, "Trigger route execution"},
      {21, Phase::kExecuting, "Route execution in progress"},
      {22, Phase::kReturning, "Entering return check preparation"},
      {32, Phase::kReturning,
       "Task execution completed; whether to initiate log retrieval based on configuration file"},
      {33, Phase::kLogging, "Log list retrieval - Aircraft list"},
      {42, Phase::kLogging, "Log retrieval - Notify results"},
      {100, Phase::kLogging, "Unknown step"},
      {65532, Phase::kLogging, "Unknown step"},
      {65533, Phase::kUnknown, "Waiting for service response after completion"},
      {70000, Phase::kUnknown, "Unknown step"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StepPhase(c.step), c.phase) << c.step;
    EXPECT_EQ(StepString(c.step), c.text) << c.step;
  }
  EXPECT_EQ(String(Phase::kReturning), "returning");
  EXPECT_EQ(String(static_cast<Phase>(9)), "unknown");
}

}  // namespace
}  // namespace tarvo::dji::jobs
