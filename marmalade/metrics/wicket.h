// The event-service interface through which the gateway reports sender
// connections as platform events, and the one implementation the agent
// uses: it accepts every event and sends nothing.
#pragma once

#include <any>
#include <functional>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tumbler::v1 {
class TarvoEvent;
}  // namespace tumbler::v1

namespace tarvo::marmalade::metrics {

// The platform events of sender connections.
inline constexpr const char* kEventTelemetryConnected = "tarvo.events.platform.agent.telemetry.connected";
inline constexpr const char* kEventTelemetryDisconnected = "tarvo.events.platform.agent.telemetry.disconnected";

class WicketServicer {
 public:
  virtual ~WicketServicer() = default;
  virtual Status SendAgentEvent(const Context& ctx, const ::tumbler::v1::TarvoEvent* event, std::string arg) = 0;
  virtual Status SendPlatformEvent(const Context& ctx, std::string eventType, std::string arg1, std::string arg2,
                                   std::any payload) = 0;
};

// Runs the matching action when one is set and returns its result;
// succeeds otherwise.
class MockWicketService final : public WicketServicer {
 public:
  std::function<Status()> SendAgentEventMockedAction;
  std::function<Status()> SendPlatformEventMockedAction;

  Status SendAgentEvent(const Context& ctx, const ::tumbler::v1::TarvoEvent* event, std::string arg) override;
  Status SendPlatformEvent(const Context& ctx, std::string eventType, std::string arg1, std::string arg2,
                           std::any payload) override;
};

}  // namespace tarvo::marmalade::metrics
