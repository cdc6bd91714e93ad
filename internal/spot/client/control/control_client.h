// Control of the robot as one step: the agent's E-Stop endpoint and the body
// lease. Acquiring registers the endpoint first and then takes the lease
// (taking it from whoever holds it, an operator's tablet included);
// returning gives the lease back first and then deregisters the endpoint.
// Neither undoes its first step when the second fails. The agent holds
// control while its endpoint is registered and it holds a lease;
// "control/held" says so every second while it has a subscriber.
//
// It offers "control/acquire" and "control/return". It keeps no state and
// no connection of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/estop/estop_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/common/topic_schema.h"

namespace tarvo::spot {

inline constexpr std::string_view kControlHeldTopic = "control/held";
// The topics the client publishes on, in the order they are advertised.
TopicSchemas ControlTopics();
inline constexpr std::string_view kControlAcquireService = "control/acquire";
inline constexpr std::string_view kControlReturnService = "control/return";
inline constexpr std::chrono::seconds kControlPublishPeriod{1};

class ControlClient {
 public:
  virtual ~ControlClient() = default;

  virtual Status AcquireControl(const Context& ctx) = 0;
  // Offers "control/acquire", then "control/return".
  virtual void OfferServices(integration::Face& face) = 0;
  virtual void PublishControlStatus(const Context& ctx) = 0;
  virtual Status ReturnControl(const Context& ctx) = 0;
};

std::unique_ptr<ControlClient> NewControlClient(EstopClient* estop,
                                                LeaseClient* lease,
                                                std::chrono::nanoseconds publish_period,
                                                std::shared_ptr<SpotSourcer> sourcer, logging::Logger log);

}  // namespace tarvo::spot
