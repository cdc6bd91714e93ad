// What the robot perceives around it: its world objects, every local grid and
// the visible fiducials (the world objects that carry an AprilTag with an id
// other than 0).
//
// Local grids are all or nothing: when the robot reports any failed grid type,
// ListLocalGrids fails with ErrUnsuccessfulGridResponse and returns none of
// the grids that did arrive.
//
// It offers "world/getVisibleFiducials". The world objects and the local
// grids are published on "world/worldObjects" and "world/localGrids" while
// they are subscribed (NewWorldObjectsPoll, LocalGridsPoll).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/backoff.h"
#include "corelib/core/error.h"
#include "corelib/core/periodic.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/common/topic_schema.h"

namespace bosdyn::api {
class LocalGridResponse;
class WorldObject;
}  // namespace bosdyn::api

namespace tarvo::types {
class Suppression;
}  // namespace tarvo::types

namespace tarvo::spot {

inline constexpr std::string_view kGetVisibleFiducialsService = "world/getVisibleFiducials";
inline constexpr std::string_view kWorldObjectsTopic = "world/worldObjects";
inline constexpr std::string_view kLocalGridsTopic = "world/localGrids";
// The back-off of the local grids' poll after a failure.
inline constexpr std::chrono::seconds kGridBackoffMin{1};
inline constexpr std::chrono::seconds kGridBackoffMax{10};
// The topics the world is published on, in the order they are advertised.
TopicSchemas WorldTopics();

// "failed to successfully retrieve requested local grids".
extern const ErrorKind ErrUnsuccessfulGridResponse;

class WorldClient {
 public:
  virtual ~WorldClient() = default;

  // Offers "world/getVisibleFiducials".
  virtual void OfferServices(integration::Face& face) = 0;
  // Dials the world-object and the local-grid service; a failure keeps the
  // clients of the last good dial.
  virtual Status Dial() = 0;
  // The world objects with an AprilTag whose id is not 0, in the robot's
  // order.
  virtual Result<std::vector<bosdyn::api::WorldObject>> GetVisibleFiducials(const Context& ctx) = 0;
  // One answer per grid type the robot lists, as the robot sent them.
  virtual Result<std::vector<bosdyn::api::LocalGridResponse>> ListLocalGrids(const Context& ctx) = 0;
  // Every world object, unfiltered.
  virtual Result<std::vector<bosdyn::api::WorldObject>> ListWorldObjects(const Context& ctx) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  virtual Status VerifyCallbacks() const = 0;
};

// Dials at once; a dial error makes no client.
Result<std::unique_ptr<WorldClient>> NewWorldClient(DialFunc dial, logging::Logger log);

// One pass of the world objects' poll: every world object, in one message,
// or the failure logged ("error retrieving world objects").
void PublishWorldObjects(const Context& ctx, WorldClient& world, SpotSourcer& sourcer, const logging::Logger& log);

// Every period while "world/worldObjects" is subscribed, one pass of
// PublishWorldObjects; once ctx ends, "exiting world objects loop" (debug).
// The world client and the sourcer outlive the poll.
std::unique_ptr<core::PeriodicTask> NewWorldObjectsPoll(const Context& ctx, WorldClient& world,
                                                        SpotSourcer& sourcer, std::chrono::nanoseconds period,
                                                        logging::Logger log);

// Every period while "world/localGrids" is subscribed, the robot's local
// grids in one message. A failure is logged once for a run of failures
// ("error retrieving grids") and backs off (kGridBackoffMin doubling up to
// kGridBackoffMax); the next period counts from the end of the back-off.
// The world client and the sourcer outlive the poll.
class LocalGridsPoll {
 public:
  LocalGridsPoll(const Context& ctx, WorldClient& world, SpotSourcer& sourcer,
                 std::chrono::nanoseconds period, logging::Logger log);
  // Ends the ticks and waits for a pass under way (its back-off ends with it).
  void stop() { task_.stop(); }

 private:
  void Pass(const Context& ctx);

  WorldClient& world_;
  SpotSourcer& sourcer_;
  const logging::Logger log_;
  // Touched by the passes alone, which never overlap.
  core::Backoff backoff_;
  const std::shared_ptr<types::Suppression> suppression_;
  // Last: its passes use everything above.
  core::PeriodicTask task_;
};

}  // namespace tarvo::spot
