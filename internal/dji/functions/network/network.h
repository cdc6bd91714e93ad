// The connectivity manager: whether the dock and the aircraft are heard from
// and when they last were. Any OSD message of a device is a sign of life; a
// device is connected while its last one is less than 4 s old on the agent
// clock. "network/lastConnected/dock", "network/lastConnected/aircraft"
// (once heard from), "network/isConnected/dock" and
// "network/isConnected/aircraft" are sent every second, and at once when a
// device connects or goes silent.
#pragma once

#include <memory>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::network {

// What a device that was never heard from answers for its last contact.
extern const ErrorKind ErrNoData;  // "no data received from Dock yet"

class Manager {
 public:
  virtual ~Manager() = default;
  // Follows both devices and sends the topics until ctx ends; then removes
  // the topics and the subscriptions.
  virtual void Start(const Context& ctx) = 0;
};

std::shared_ptr<Manager> New(logging::Logger log, std::shared_ptr<shared::Component> cmpt,
                             std::shared_ptr<router::Router> router);

}  // namespace tarvo::dji::network
