// The robot's Spot Check (its self-test and calibration routine) and the
// calibration of its body cameras, run as the platform services
// "diagnostics/spotCheck" and "diagnostics/calibrateCameras".
//
// A call takes a sublease of the held body lease, starts the routine, then
// asks for its feedback every second and sends the caller a progress answer
// every second with the latest state ("spot check state: STATE_LOADCELL_CAL;
// progress: 42.53%"). Spot Check ends with STATE_FINISHED, or with
// STATE_WAITING_FOR_COMMAND once it has reported progress; it fails on
// STATE_ERROR and on STATE_WAITING_FOR_COMMAND at the first feedback (the
// robot never took the command). Calibration ends with STATUS_SUCCESS and
// fails on any status but STATUS_PROCESSING. Success answers the last Spot
// Check feedback in the Spot JSON form, and nothing for a calibration.
//
// Every RPC goes through the Spot call helper (CallUnary), so each carries
// the per-call limit and a stalled link fails the call with the RPC's error
// instead of holding it. A failed feedback RPC ends the call without
// aborting the routine on the robot, which goes on by itself: the caller
// learns only that the agent lost track of it.
//
// A call that is cancelled (by its caller, or by WaitForChecksCancellation)
// aborts its routine on the robot: COMMAND_ABORT, or COMMAND_CANCEL for a
// calibration, with a new sublease, under a context of its own limited to
// 5 s so that it reaches the robot although the call has ended. Such a call
// ends with status 3 "context cancelled", or with no final answer.
//
// WaitForChecksCancellation, called when the component stops, cancels every
// running call and waits at most 5 s for them to end. The client stays
// cancelled: a call made afterwards is answered "context cancelled" at once
// and sends nothing, so no call can start while (or after) the wait counts
// the running ones. The wait takes no thread of its own: the last call to
// end signals it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"

namespace bosdyn::api::spot {
class SpotCheckFeedbackResponse;
}  // namespace bosdyn::api::spot

namespace tarvo::spot {

inline constexpr std::string_view kSpotCheckService = "diagnostics/spotCheck";
inline constexpr std::string_view kCalibrateCamerasService = "diagnostics/calibrateCameras";

// The period of the feedback polls.
inline constexpr std::chrono::seconds kSpotCheckFeedbackInterval{1};
// The limit of an abort or cancel command and of WaitForChecksCancellation.
inline constexpr std::chrono::seconds kStopSpotCheckTimeout{5};

// "no spot check command feedback found"
extern const ErrorKind ErrNoSpotCheckCommandFeedback;

// The progress value of a feedback's fraction: a percentage rounded to two
// decimals (halves away from zero), in its shortest form ("42.53", "100",
// "0", "42.5").
std::string SpotCheckProgressText(float fraction);

class SpotCheckClient {
 public:
  virtual ~SpotCheckClient() = default;

  // Offers "diagnostics/spotCheck", then "diagnostics/calibrateCameras".
  virtual void OfferServices(integration::Face& face) = 0;
  // Runs a calibration to its end, setting the helper's progress text.
  virtual Status CalibrateCameras(const Context& ctx, servicehelpers::ServiceResponseHelper& helper) = 0;
  // Replaces the stub; calls in flight finish on the old one.
  virtual Status Dial() = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  // Runs Spot Check to its end, setting the helper's progress text; gives
  // the last feedback.
  virtual Result<bosdyn::api::spot::SpotCheckFeedbackResponse> SpotCheck(
      const Context& ctx, servicehelpers::ServiceResponseHelper& helper) = 0;
  // "nil redialClient", then "nil dialFunc".
  virtual Status VerifyCallbacks() const = 0;
  // Cancels every running call and waits for them, at most 5 s.
  virtual void WaitForChecksCancellation() = 0;
};

// Dials at once; a dial error makes no client.
Result<std::unique_ptr<SpotCheckClient>> NewSpotCheckClient(LeaseClient* lease, DialFunc dial,
                                                            logging::Logger log);

}  // namespace tarvo::spot
