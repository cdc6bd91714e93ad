/*
 * Gives meaning to the numbers and texts of job reports: result codes, statuses and steps.
 * ResultMessage looks a code up, and ResultString and ResultToError build on its answer. Statuses
 * are translated both ways through one array indexed by the enum, while a step number gives a text
 * and, separately, a coarser phase. Nothing here keeps state between calls, as the functions work
 * on constant tables.
 */
#include "internal/dji/messaging/v1/jobs/jobs.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"

namespace tarvo::dji::jobs {
namespace {

struct ResultRow {
  Result code;
  std::string_view text;
};

constexpr ResultRow kResultRows[] = {
#include "internal/dji/messaging/v1/jobs/result_texts.inc"
};

// FindRow's binary search needs this order. The test is >= and not >, so two neighbours with the
// same code fail as well, and the build stops on either.
constexpr bool SortedByCode() {
  for (std::size_t i = 1; i < std::size(kResultRows); ++i) {
    if (kResultRows[i - 1].code >= kResultRows[i].code) {
      return false;
    }
  }
  return true;
}
static_assert(SortedByCode(), "result_texts.inc must list each code once, in ascending order");

// Returns a pointer into the constant table, or null when the code has no row. lower_bound stops
// at the first code that is not smaller, which may be a greater one or the end, hence the two
// checks.
const ResultRow* FindRow(Result code) {
  const std::span<const ResultRow> rows(kResultRows);
  const auto it = std::lower_bound(rows.begin(), rows.end(), code,
                                   [](const ResultRow& row, Result c) { return row.code < c; });
  return it != rows.end() && it->code == code ? &*it : nullptr;
}

// The index is the status's number, so the order must follow the Status enum. StatusFromString and
// String both rely on it.
constexpr std::array<std::string_view, 10> kStatusTexts = {
    "unknown", "sent", "in_progress", "partially_done", "ok", "paused", "rejected", "failed", "canceled", "timeout"};

// The index is the step number, 0 to 42. Inserting or moving a text shifts the steps after it, and
// the limits in StepPhase count on the same numbers.
constexpr std::array<std::string_view, 43> kStepTexts = {
    "Initial state",
    "Pre-launch check: Is the aircraft executing the route?",
    "Pre-launch check: Is the dock exiting work mode?",
    "Pre-launch check: Route execution in progress",
    "Pre-launch check: Return in progress",
    "Route execution entering preparation state, waiting for task issuance to begin",
    "Dock entering operational state",
    "Entering startup check preparation and hatch opening preparation",
    "Waiting for flight system readiness, push connection establishment",
    "Waiting for RTK source monitoring with reported values",
    "Check if RTK source is from the dock; if not, reset",
    "Waiting for flight control notification",
    "Dock has no control; wresting control from the aircraft",
    "Get the latest KMZ URL",
    "Download KMZ",
    "KMZ uploading",
    "Dye configuration",
    "Aircraft takeoff parameter settings, alternate landing point settings, takeoff altitude settings, dye settings",
    "Aircraft 'flyto' takeoff parameter settings",
    "Home point settings",
    "Trigger route execution",
    "Route execution in progress",
    "Entering return check preparation",
    "Aircraft landing at the dock",
    "Hatch closure after landing",
    "Dock exiting work mode",
    "Dock abnormal recovery",
    "Dock uploading flight system logs",
    "Camera recording status check",
    "Get the number of media files",
    "Abnormal recovery of dock takeoff hatch opening",
    "Notify task results",
    "Task execution completed; whether to initiate log retrieval based on configuration file",
    "Log list retrieval - Aircraft list",
    "Log list retrieval - Dock list retrieval",
    "Log list retrieval - Upload log list results",
    "Log retrieval - Retrieve aircraft logs",
    "Log retrieval - Retrieve dock logs",
    "Log retrieval - Compress aircraft logs",
    "Log retrieval - Compress dock logs",
    "Log retrieval - Upload aircraft logs",
    "Log retrieval - Upload dock logs",
    "Log retrieval - Notify results",
};

// Far outside the text array, so StepString handles it by itself.
constexpr Step kWaitingForServiceStep = 65533;

constexpr std::array<std::string_view, 7> kPhaseTexts = {"unknown",   "initial",   "checking", "preparing",
                                                         "executing", "returning", "logging"};

}  // namespace

// Goes from the exact to the general: three fixed codes, then the table, then a range. The flag is
// false only when none of them matches.
std::pair<std::string_view, bool> ResultMessage(Result code) {
  switch (code) {
    case 0:
      return {"no error", true};
    case 1:
      return {"failed", true};
    case 2:
      return {"timed out", true};
    default:
      break;
  }
  if (const ResultRow* row = FindRow(code)) {
    return {row->text, true};
  }
  // Reached only by codes without a row, so a table text wins over this general one.
  if (code >= 328000 && code <= 328999) {
    return {"an error happened; please check the HMS alarms for more details", true};
  }
  return {"unknown error", false};
}

// An unknown code is written into the text, because the message alone would lose it.
std::string ResultString(Result code) {
  const auto [text, known] = ResultMessage(code);
  if (!known) {
    return fmt::format("unknown error: {}", code);
  }
  return std::string(text);
}

// Only 0 is a success, and an unknown code is an error too. Code 1 gives "DJI returned an error:
// failed". The return type is qualified because Status alone means the job status in this
// namespace.
tarvo::Status ResultToError(Result code) {
  if (code == 0) {
    return Ok();
  }
  return Fail("DJI returned an error: {}", ResultString(code));
}

std::size_t ResultTableSize() { return std::size(kResultRows); }

// Ignores case: "OK" is lowered to "ok" and gives index 4. The loop can skip index 0, since
// "unknown" ends in the same result as a text without a match.
Status StatusFromString(std::string_view text) {
  const std::string lower = strings::ToLower(text);
  for (std::size_t i = 1; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == lower) {
      return static_cast<Status>(i);
    }
  }
  return Status::kUnknown;
}

// A number outside the array reads "unknown" instead of running past its end.
std::string_view String(Status s) {
  const auto i = static_cast<std::size_t>(s);
  return i < kStatusTexts.size() ? kStatusTexts[i] : kStatusTexts[0];
}

// The texts hold only small letters and underscores, so quotes are enough and nothing needs
// escaping.
std::string MarshalJSON(Status s) { return fmt::format("\"{}\"", String(s)); }

// Fails only for input that is not a JSON string. A string with an unlisted text succeeds and
// gives kUnknown.
tarvo::Result<Status> UnmarshalStatus(std::string_view json) {
  const nlohmann::json value = canonical_json::ParseOrDiscarded(json);
  if (value.is_discarded() || !value.is_string()) {
    return Fail("job status must be a JSON string");
  }
  return StatusFromString(value.get<std::string>());
}

// Statuses not listed, such as paused or unknown, count as not done, so they are neither a success
// nor a failure.
bool IsDone(Status s) {
  switch (s) {
    case Status::kPartiallyDone:
    case Status::kOk:
    case Status::kRejected:
    case Status::kFailed:
    case Status::kCanceled:
    case Status::kTimeout:
      return true;
    default:
      return false;
  }
}

// A partially done job counts as a failure here: it is done, but not kOk.
bool IsFailure(Status s) { return IsDone(s) && s != Status::kOk; }

bool IsSuccess(Status s) { return s == Status::kOk; }

std::string_view StepString(Step step) {
  // The sign is tested before the cast, which would turn a negative step into a huge index.
  if (step >= 0 && static_cast<std::size_t>(step) < kStepTexts.size()) {
    return kStepTexts[static_cast<std::size_t>(step)];
  }
  if (step == kWaitingForServiceStep) {
    return "Waiting for service response after completion";
  }
  return "Unknown step";
}

// The limits are tested in rising order, so each needs only its upper end: step 19 is still
// preparing, 20 and 21 are executing, 22 begins returning.
Phase StepPhase(Step step) {
  if (step < 0) {
    return Phase::kUnknown;
  }
  if (step == 0) {
    return Phase::kInitial;
  }
  if (step <= 4) {
    return Phase::kChecking;
  }
  if (step <= 19) {
    return Phase::kPreparing;
  }
  if (step <= 21) {
    return Phase::kExecuting;
  }
  if (step <= 32) {
    return Phase::kReturning;
  }
  // Covers 33 and up, including steps without a text of their own: 43 is logging here but "Unknown
  // step" in StepString. The waiting step itself falls through to kUnknown.
  if (step < kWaitingForServiceStep) {
    return Phase::kLogging;
  }
  return Phase::kUnknown;
}

std::string_view String(Phase p) {
  const auto i = static_cast<std::size_t>(p);
  return i < kPhaseTexts.size() ? kPhaseTexts[i] : kPhaseTexts[0];
}

}  // namespace tarvo::dji::jobs
