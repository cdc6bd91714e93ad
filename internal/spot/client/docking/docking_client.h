// Docking: dock the robot on a docking station, walk it to the station's
// prep pose, undock it, navigate to a station and dock, read the docks'
// configuration and the robot's dock state, and publish that state on
// "docking/dockingState" while the platform subscribes.
//
// Every motion first powers the motors on through the command client and
// carries a fresh body sublease; the motion pause refuses it before the
// power-on. A command carries an end time of robot now + 60 s: the robot's
// own limit of the motion. The agent follows the command's feedback once a
// second, each feedback call under the per-call limit of the call helper and
// the wait under the caller's context, which ends it at once (the robot's
// command is not cancelled). A misaligned dock is tried again, three commands
// in all; nothing else is retried.
//
// The dock id of a dock is the one given, else the configured default, else
// the one the GraphNav map names (through the injected finder). The GraphNav
// functions and the redial client are set after construction;
// VerifyCallbacks fails until they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/commands/command_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/client/time/time_client.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/topic_schema.h"

namespace bosdyn::api::docking {
class DockingCommandFeedbackResponse;
class GetDockingConfigResponse;
class GetDockingStateResponse;
}  // namespace bosdyn::api::docking

namespace tarvo::spot {

inline constexpr std::string_view kDockingStateTopic = "docking/dockingState";
// The topics the client publishes on, in the order they are advertised.
TopicSchemas DockingTopics();
// The period of every feedback wait and of the state publication.
inline constexpr std::chrono::seconds kDockingFeedbackPollingInterval{1};
// The robot-side limit of each docking command (its end time from now).
inline constexpr std::chrono::seconds kDockingCommandEndTime{60};
// Dock commands in all when the robot reports the dock misaligned.
inline constexpr int kMaxDockAttempts = 3;

using NavigateNextToDockFunc = std::function<Status(const Context& ctx, DockId dock_id)>;

class DockingClient {
 public:
  virtual ~DockingClient() = default;

  // Offers "docking/navigateAndDock", "docking/dock", "docking/undock",
  // "docking/getDockingConfig" and "docking/getDockingState", in that order.
  virtual void OfferServices(integration::Face& face) = 0;
  virtual Status Dial() = 0;
  // Docks at the station (0: the default or the map's), unless docked.
  virtual Status Dock(const Context& ctx, DockId dock_id) = 0;
  // Walks to the station's prep pose.
  virtual Status DockPrepPose(const Context& ctx, DockId dock_id) = 0;
  virtual Result<bosdyn::api::docking::DockingCommandFeedbackResponse> DockingCommandFeedback(
      const Context& ctx, std::uint32_t command_id) = 0;
  virtual Result<bosdyn::api::docking::GetDockingConfigResponse> GetDockingConfig(const Context& ctx) = 0;
  virtual Result<bosdyn::api::docking::GetDockingStateResponse> GetDockingState(const Context& ctx) = 0;
  // True only when the robot reports DOCK_STATUS_UNDOCKED (docking,
  // undocking, unknown and an absent state are not undocked).
  virtual Result<bool> IsUndocked(const Context& ctx) = 0;
  // Navigates next to the station on the map, then docks. Only an override
  // or an outdated sublease ends it after the navigation; any other
  // navigation failure docks from where the robot stands.
  virtual Status NavigateAndDock(const Context& ctx, DockId dock_id) = 0;
  // Publishes the dock state every second while subscribed, until ctx ends.
  virtual void PollDockingState(const Context& ctx) = 0;
  virtual void SetFindDockingStationIdFunc(DockIdFinder find) = 0;
  virtual void SetNavigateNextToDockFunc(NavigateNextToDockFunc navigate) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  // Undocks to the prep pose, unless undocked.
  virtual Status Undock(const Context& ctx) = 0;
  virtual Status VerifyCallbacks() const = 0;
};

// Dials at once; a dial error makes no client.
Result<std::unique_ptr<DockingClient>> NewDockingClient(LeaseClient* lease,
                                                        TimeClient* time,
                                                        CommandClient* command, DialFunc dial,
                                                        std::shared_ptr<SpotSourcer> sourcer,
                                                        DockId default_docking_station_id, logging::Logger log);

}  // namespace tarvo::spot
