// The dock's device topology: from each "update_topo" announcement the dock's
// and the aircraft's device secret, nonce and version, and whether the
// aircraft is on (listed as a sub-device). Sent at once for every
// announcement and every publish period:
//   "system/aircraft/isOn", "system/info/dock/{secret,nonce,thingVersion}",
//   and, once an aircraft has been announced,
//   "system/info/aircraft/{secret,nonce,thingVersion,dockControlChannel}".
// Secrets and nonces go out as received and are never logged.
//
// Threads: announcements are stored on the router's queue of the status
// callback, in arrival order, and each one's send runs there; the periodic
// sends run on a task started for each (no thread between them).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/messaging/v1/messages/messages.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::system {

struct DockInfo {
  std::string Secret;
  std::string Nonce;
  std::int64_t Version = 0;
  friend bool operator==(const DockInfo&, const DockInfo&) = default;
};

struct AircraftInfo : DockInfo {
  std::string DockControlChannel;  // the aircraft's "index" in the announcement
  friend bool operator==(const AircraftInfo&, const AircraftInfo&) = default;
};

// One run of the status side (beginStatus).
class StatusRun {
 public:
  virtual ~StatusRun() = default;
  // Ends the sends, unsubscribes and removes the topics; fails with the
  // router's error when the unsubscription is refused, leaving the topics.
  // The destructor ends a run not ended yet.
  virtual Status End() = 0;
};

class StatusPart {
 public:
  virtual ~StatusPart() = default;
  // Copies; empty texts, 0 and false before any announcement.
  virtual system::DockInfo DockInfo() = 0;
  virtual system::AircraftInfo AircraftInfo() = 0;
  virtual bool AircraftIsOn() = 0;
  // Defines the topics, follows the announcements and sends until ctx
  // ends, then removes the topics. Fails at once with the router's error
  // when the subscription is refused, and leaves the topics when the
  // unsubscription is.
  virtual Status startStatus(const Context& ctx) = 0;
  // The same without holding a task: defines the topics and follows the
  // announcements, sending until ctx ends or the run is ended.
  virtual Result<std::unique_ptr<StatusRun>> beginStatus(const Context& ctx) = 0;
  // Stores one announcement and asks for a send at once.
  virtual void handleStatus(const std::shared_ptr<const messages::StatusData>& data) = 0;
};

std::unique_ptr<StatusPart> newStatus(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                                      std::chrono::steady_clock::duration publish_period = std::chrono::seconds(1));

}  // namespace tarvo::dji::system
