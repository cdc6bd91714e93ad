// The robot's missions for the client: starts that wait for the mission's
// end, fed by the mission stream's events (HandOver), pause and resume, and
// the list of predefined missions.
//
// Each start or resume registers a waiter before its call, so that no event
// of its mission is missed, and waits on its own caller's task; every waiter
// sees every mission event. A caller that gives up pauses the mission (on a
// context of its own of 5 s), so that no mission runs on with nobody waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "anymal_api_proto/mission.grpc.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/anybotics/client/missions.h"

namespace tarvo::anybotics::internal {

class MissionRunner {
 public:
  MissionRunner(anymal_api_proto::MissionService::Stub& stub, std::string robot_name, logging::Logger log,
                std::function<std::string()> lease_id);
  ~MissionRunner();

  Status StartPredefined(const Context& ctx, const PredefinedMissionSettings& settings);
  Status StartAdHocAssets(const Context& ctx, const AssetMissionSettings& settings);
  Status StartDock(const Context& ctx);
  Status StartNavigateToPose(const Context& ctx, const NavigateToPoseRequest& request);
  Status Pause(const Context& ctx);
  Status Resume(const Context& ctx);
  Result<std::vector<MissionMetadata>> ListPredefined(const Context& ctx);

  // Offers the event to every waiter in turn, each taking it as it waits; a
  // waiter whose caller has given up is passed over. Returns early only when
  // stream_ctx ends.
  void HandOver(const Context& stream_ctx, const anymal_api_proto::MissionEvent& event);

  // The run id of the mission the agent started last ("" before).
  std::string RunId() const;

 private:
  struct Waiter {
    // A fresh UUID, for the logs.
    std::string id;
    Context ctx;
    CancelFunc cancel;
    core::Channel<anymal_api_proto::MissionEvent> events{0};
    core::CancelCallback closing;
  };
  // A waiter filed under the next number, and the number.
  Result<std::pair<std::uint64_t, std::shared_ptr<Waiter>>> Register(const Context& ctx);
  void Remove(std::uint64_t key);
  // The call that starts a mission, checked: the new run id, or the refusal.
  using Launcher = std::function<Result<std::string>(const Context& ctx)>;
  struct LaunchTexts {
    const char* started;
    const char* await_error;
    const char* completed;
  };
  // A waiter registered, the call, the run id kept, then the wait.
  Status Launch(const Context& ctx, const Launcher& launch, const LaunchTexts& texts);
  // Start through StartMission (predefined, ad hoc, dock) or ControlMission
  // (navigation), then the wait.
  Status Start(const Context& ctx, const anymal_api_proto::StartMissionRequest& request);
  Status Control(const Context& ctx, const anymal_api_proto::ControlMissionRequest& request);
  Status Wait(const Context& caller, Waiter& waiter);
  Status Interact(const Context& ctx, anymal_api_proto::MissionInteraction interaction);

  anymal_api_proto::MissionService::Stub& stub_;
  const std::string robot_name_;
  const logging::Logger log_;
  const std::function<std::string()> lease_id_;

  mutable core::SharedMutex run_id_mu_;
  std::string run_id_ TARVO_GUARDED_BY(run_id_mu_);
  mutable core::SharedMutex waiters_mu_;
  // In the order they came: the hand-over offers each event in that order.
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters_ TARVO_GUARDED_BY(waiters_mu_);
  std::uint64_t next_waiter_ TARVO_GUARDED_BY(waiters_mu_) = 0;
};

}  // namespace tarvo::anybotics::internal
