// A time client for the Spot client tests that is always in sync.
#pragma once

#include <memory>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/time/time_client.h"

namespace tarvo::spot::testing {

// Offers no service; dialling, the callbacks' check and every sync succeed
// at once, and the clock sync is valid. A test's clock gives the skew, the
// clock's identifier and the robot times.
class SyncedTimeClient : public TimeClient {
 public:
  void OfferServices(integration::Face&) override {}
  Status Dial() override { return Ok(); }
  void SetRedialClient(std::shared_ptr<RedialClient>) override {}
  Status VerifyCallbacks() const override { return Ok(); }
  Status TimeSync(const Context&) override { return Ok(); }
  bool ValidClockSync() const override { return true; }
};

}  // namespace tarvo::spot::testing
