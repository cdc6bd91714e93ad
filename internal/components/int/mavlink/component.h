// The "mavlink" component: joins MAVLink links (serial ports, UDP and TCP
// clients and servers, UDP broadcast) to the platform. Start builds the
// dialect from the configured XML definitions, or from the common message
// set the program carries when those cannot be read, and runs a MAVLink node
// over the endpoints; its event task publishes every received message as
// telemetry under the message's name and forwards every frame, untouched,
// to the node's other links.
//
// An older-generation component on the lifecycle base, driven by the
// manager's adaptor. Threads while started: the event task and the node's
// (mavwire/node); none while stopped.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "corelib-shared/types/component.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/task.h"
#include "internal/components/int/mavlink/settings.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "mavwire/dialect.h"
#include "mavwire/message.h"
#include "mavwire/node/node.h"

namespace tarvo::kinds::mavlink {

inline constexpr const char* kKind = "mavlink";
// The embedded common set's name in the component's fallback directory.
inline constexpr const char* kFallbackFile = "common.xml";

class C final : public types::v1::LifecycleComponent, public embedded_types::DefaultSourcer {
 public:
  C();
  // Removes the fallback directory, when one was made.
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

  // The directory the common set was written into at the first fallback;
  // empty before.
  std::string FallbackDirectory() const { return fallbackDir_; }

 protected:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

 private:
  // Parses the embedded common set written into the fallback directory,
  // which then becomes the only include directory.
  Result<libgen::Definitions> parseFallback(const Context& ctx, const Error& cause);
  // The event task (telemetry.cpp).
  void doEvents(const Context& ctx);
  void onFrame(const mavwire::EventFrame& ev);
  void sendMessageToTelemetryRouter(const mavwire::EventFrame& ev);

  Config config_;
  std::shared_ptr<const mavwire::DialectRT> dRT_;
  std::unique_ptr<mavwire::node::Node> n_;
  std::set<std::uint32_t> unknownMessages_;  // the event task's while it runs
  // MISSION_REQUEST and MISSION_ACK for an upload that waits at that moment.
  std::unique_ptr<core::Channel<std::shared_ptr<mavwire::DynamicMessage>>> incomingMissionMessage_;
  std::string fallbackDir_;
  // The event task of the current start (a group's context, once ended,
  // stays ended); stopping it is the stop handshake.
  std::unique_ptr<core::TaskGroup> worker_;
};

}  // namespace tarvo::kinds::mavlink
