// The "anybotics" component: one legged robot's API client
// (internal/anybotics/client) wired to the component's parts. From Start
// until Stop the client keeps the robot's event streams open and publishes
// them, with the authority status and whether the agent holds the control
// lease, on the eight topics defined at Start; the robot's safety stops, its
// lease and its version are offered as services.
//
// An older-generation component: the manager drives it through its adaptor
// (SetConfig, Start, Stop). Stop ends the client's run (its streams, polls
// and any heartbeats, without releasing a held lease) and takes back the
// topics and their subscribers; the services stay installed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/anybotics/client/client.h"
#include "internal/anybotics/settings.h"
#include "internal/livekit/room.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/robot.h"
#include "internal/shared/integration/sourcer_face.h"
#include "internal/shared/integration/topic.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::kinds::anybotics {

inline constexpr const char* kKind = "anybotics";

// The bodies of the topics' documents: their JSON type alone.
std::shared_ptr<const schema::JsonType> EventSchema();
std::shared_ptr<const schema::JsonType> HeldSchema();

// The eight topics a start defines, in order, each a draft-04 document of
// its type under the instance's name ({"$id", "$schema", "type"}).
inline constexpr integration::Topic kTopics[] = {
    {.name = "state/state", .schema = EventSchema, .draft = integration::kDraft04},
    {.name = "state/controlStatus", .schema = EventSchema, .draft = integration::kDraft04},
    {.name = "connection/event", .schema = EventSchema, .draft = integration::kDraft04},
    {.name = "inspection/event", .schema = EventSchema, .draft = integration::kDraft04},
    {.name = "mission/event", .schema = EventSchema, .draft = integration::kDraft04},
    {.name = "physicalCondition/event", .schema = EventSchema, .draft = integration::kDraft04},
    {.name = "control/status", .schema = EventSchema, .draft = integration::kDraft04},
    {.name = "control/held", .schema = HeldSchema, .draft = integration::kDraft04},
};

class C final : public types::v1::LifecycleComponent, public embedded_types::DefaultSourcer {
 public:
  struct Options {
    // Where the installation's default client pair lies
    // ("certificates/anymal.crt" and "certificates/anymal.key" below it).
    std::string resource_dir;
    // The room client the live view joins the robot's rooms with;
    // livekit::DefaultRoomClient() when none is given.
    std::shared_ptr<livekit::RoomClient> room_client;
    // The robot the component's face names.
    integration::Robot robot{};
  };
  explicit C(Options options);
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override { return DefaultSourcer::Root(); }

  // The settings of the last configuration (for tests).
  ::tarvo::anybotics::Settings CurrentSettings();
  // The client of the last successful start; null before (for tests).
  std::shared_ptr<::tarvo::anybotics::AnymalClient> Client();

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  // The upload data directory, made before the component counts as starting.
  Status PrepareStart(const Context& ctx) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  void AfterStop() override;

  void Send(const std::string& topic, types::PayloadValue value);

  const Options options_;
  core::Mutex mu_;
  ::tarvo::anybotics::Settings settings_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<::tarvo::anybotics::AnymalClient> client_ TARVO_GUARDED_BY(mu_);
  CancelFunc cancel_ TARVO_GUARDED_BY(mu_);
  // The data task of the current run: the client's PollData.
  std::unique_ptr<core::TaskGroup> data_ TARVO_GUARDED_BY(mu_);
  // The topics, messages and services of the robot's client, under the
  // component; there is no control part.
  integration::SourcerFace face_{*this, nullptr, options_.robot.project, options_.robot.callsign};
};

}  // namespace tarvo::kinds::anybotics
