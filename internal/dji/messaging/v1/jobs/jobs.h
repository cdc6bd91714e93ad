// Result codes, job states and flight-task steps of the dock's replies and
// progress events, with the texts shown to platform users.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/core/error.h"

namespace tarvo::dji::jobs {

// A result code of a reply or progress event; a plain JSON number.
using Result = std::int32_t;

// The text of a code and whether the code is known: 0 "no error", 1 "failed",
// 2 "timed out"; the table's text; for 328000..328999 outside the table the
// hint to read the health alarms; else "unknown error", not known.
std::pair<std::string_view, bool> ResultMessage(Result code);
// ResultMessage's text, except "unknown error: <code>" for an unknown code.
std::string ResultString(Result code);
// Ok for 0; else the error "DJI returned an error: " + ResultString(code).
tarvo::Status ResultToError(Result code);
// How many codes the text table holds.
std::size_t ResultTableSize();

// A job's state in a progress event; JSON form: its text.
enum class Status : std::uint8_t {
  kUnknown = 0,
  kSent = 1,
  kInProgress = 2,
  kPartiallyDone = 3,
  kOk = 4,
  kPaused = 5,
  kRejected = 6,
  kFailed = 7,
  kCanceled = 8,
  kTimeout = 9,
};

Status StatusFromString(std::string_view text);
std::string_view String(Status s);
std::string MarshalJSON(Status s);
// Reads a JSON string through StatusFromString; any other JSON is an error.
tarvo::Result<Status> UnmarshalStatus(std::string_view json);
bool IsDone(Status s);
bool IsFailure(Status s);
bool IsSuccess(Status s);

// The phase of a flight task that a step belongs to.
enum class Phase : std::uint8_t {
  kUnknown = 0,
  kInitial = 1,
  kChecking = 2,
  kPreparing = 3,
  kExecuting = 4,
  kReturning = 5,
  kLogging = 6,
};

// The current step of a flight task ("current_step").
using Step = std::int32_t;

std::string_view StepString(Step step);
Phase StepPhase(Step step);
std::string_view String(Phase p);

}  // namespace tarvo::dji::jobs
