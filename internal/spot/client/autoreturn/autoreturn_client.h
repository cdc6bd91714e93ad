// Auto-return: starts the robot's own return, bounded by a maximum
// displacement and a maximum duration, on an undocked robot. Start returns
// once the robot has accepted the request; the return itself is the robot's.
//
// Nothing reaches the robot before the parameters are valid, the robot is
// known to be undocked and the body lease is held.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/docking/docking_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"

namespace tarvo::spot {

inline constexpr std::string_view kAutoreturnStartService = "autoreturn/start";

// "cannot start autoreturn while docked"
extern const ErrorKind ErrDocked;

// The argument of Start and the body of "autoreturn/start".
struct StartAutoreturnParams {
  double MaxDisplacement = 0;               // "maxDisplacement", metres; 0 is allowed
  std::chrono::nanoseconds MaxDuration{0};  // "maxDuration", a duration text ("30s", "5m")

  Status Validate() const;
  // An object with "maxDisplacement" (a number) and "maxDuration" (a duration
  // text); null gives the zero record. Anything else fails, as does a
  // "maxDuration" that is no duration.
  static Result<StartAutoreturnParams> FromJSON(std::string_view text);
};

class AutoreturnClient {
 public:
  virtual ~AutoreturnClient() = default;
  // Offers "autoreturn/start".
  virtual void OfferServices(integration::Face& face) = 0;
  virtual Status Dial() = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  virtual Status Start(const Context& ctx, const StartAutoreturnParams& params) = 0;
  virtual Status VerifyCallbacks() const = 0;
};

// Dials at once; a dial error makes no client.
Result<std::unique_ptr<AutoreturnClient>> NewAutoreturnClient(LeaseClient* lease,
                                                              DockingClient* docking, DialFunc dial,
                                                              logging::Logger log);

}  // namespace tarvo::spot
