// The "mavlink" component: joins MAVLink links (serial ports, UDP and TCP
// clients and servers, UDP broadcast) to the platform. Start builds the
// dialect from the configured XML definitions, or from the common message
// set the program carries when those cannot be read, and runs a MAVLink node
// over the endpoints; its event task publishes every received message as
// telemetry under the message's name and forwards every frame, untouched,
// to the node's other links.
//
// A control message to a topic named after a message of the dialect sends
// that message, built from its JSON payload, on every link; one to
// "mission/upload" uploads the tab-separated mission it carries with the
// mission protocol, on a task of the component's own, one upload at a time
// (control.cpp, mission_upload.cpp). Each item goes out as MISSION_ITEM or,
// to a vehicle that asks with MISSION_REQUEST_INT, as MISSION_ITEM_INT; the
// upload is addressed to the vehicle whose heartbeat came last (a sender
// that is neither a ground station nor without an autopilot), to system 1,
// component 1 before any.
//
// An older-generation component on the lifecycle base, driven by the
// manager's adaptor. Threads while started: the event task and the node's
// (mavwire/node), and the upload's while one runs; none while stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/int/mavlink/settings.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/first_use_topics.h"
#include "internal/shared/integration/sourcer_face.h"
#include "mavwire/dialect.h"
#include "mavwire/message.h"
#include "mavwire/mission/mission.h"
#include "mavwire/node/node.h"

namespace tarvo::kinds::mavlink {

inline constexpr const char* kKind = "mavlink";
// The embedded common set's name in the component's fallback directory.
inline constexpr const char* kFallbackFile = "common.xml";

// The mission protocol's timing: every message is sent again at this
// interval until its answer comes, at most for the limit; then the upload
// waits this long for the vehicle's last word.
inline constexpr std::chrono::milliseconds kRepeatInterval{10};
inline constexpr std::chrono::seconds kRepeatLimit{10};
inline constexpr std::chrono::seconds kMissionAckWait{3};

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public types::Controllable {
 public:
  // The project and callsign are the robot's (types::Tenant); a component
  // made without them (the tests') has them empty.
  explicit C(std::string project = {}, std::string callsign = {});
  // Removes the fallback directory, when one was made.
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

  // Sends the message the destination's topic names, or starts a mission
  // upload; every message handled while running is answered by one
  // acknowledgement of stage "final" (an upload's from the upload's task,
  // after its progress of stage "component"). Not running: an error and no
  // acknowledgement.
  Status HandleControl(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) override;
  std::string Root() override { return DefaultSourcer::Root(); }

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
  // Keeps the ids of a vehicle's heartbeat for the uploads.
  void noteVehicle(const mavwire::EventFrame& ev);
  void sendMessageToTelemetryRouter(const mavwire::EventFrame& ev);

  using MissionQueue = core::Channel<std::shared_ptr<mavwire::DynamicMessage>>;
  // What the control handler and an upload use of the current start; they
  // hold it, so a stop meanwhile frees nothing under them.
  struct Link {
    std::shared_ptr<mavwire::node::Node> node;
    std::shared_ptr<const mavwire::DialectRT> dialect;
    std::shared_ptr<MissionQueue> missions;
  };
  // The link of the current start, or null when stopped.
  std::shared_ptr<const Link> currentLink();
  // Starts the upload on the upload task, or answers why not (control.cpp).
  Status startUpload(const std::shared_ptr<const Link>& link, const types::ControlMessage& message,
                     const types::ControlAckCallback& ack, types::ControlAck final);
  // The mission upload (mission_upload.cpp); ctx ends with the component's
  // stop, as does the mission queue.
  Status sendMission(const Link& link, const Context& ctx, std::string_view payload, const std::string& tx,
                     const types::ControlAckCallback& ack);
  Status sendMissionItems(const Link& link, const Context& ctx,
                          const std::vector<mavwire::MessageMissionItem>& items, const std::string& tx,
                          const types::ControlAckCallback& ack);
  Status repeatEncode(const Link& link, const Context& ctx, const std::shared_ptr<mavwire::DynamicMessage>& message,
                      const std::function<bool(const mavwire::DynamicMessage&)>& match,
                      std::chrono::nanoseconds interval, std::chrono::nanoseconds limit);

  // The topics, one per message name, are defined at the message's first
  // arrival and stay while the component lives, as the subscriptions made
  // to them do across a restart.
  integration::SourcerFace face_;
  integration::FirstUseTopics topics_{face_};
  Config config_;
  std::shared_ptr<const mavwire::DialectRT> dRT_;
  std::shared_ptr<mavwire::node::Node> n_;
  std::set<std::uint32_t> unknownMessages_;  // the event task's while it runs
  // The system and component ids of the vehicle whose heartbeat came last
  // (system << 8 | component), with kVehicleKnown set once one came;
  // written by the event task, read by the uploads.
  static constexpr std::uint32_t kVehicleKnown = 1U << 16;
  std::atomic<std::uint32_t> vehicle_{0};
  // MISSION_REQUEST and MISSION_ACK for an upload that waits at that moment.
  std::shared_ptr<MissionQueue> incomingMissionMessage_;
  core::Mutex linkMu_;
  std::shared_ptr<const Link> link_ TARVO_GUARDED_BY(linkMu_);
  // The upload's task of the current start, and whether one runs.
  std::unique_ptr<core::TaskGroup> uploads_ TARVO_GUARDED_BY(linkMu_);
  bool uploading_ TARVO_GUARDED_BY(linkMu_) = false;
  std::string fallbackDir_;
  // The event task of the current start (a group's context, once ended,
  // stays ended); stopping it is the stop handshake.
  std::unique_ptr<core::TaskGroup> worker_;
};

}  // namespace tarvo::kinds::mavlink
