/*
 * Starts the polling tasks of a robot connection in the constructor and ends them in Stop. Client
 * loops are spawned on one shared task group, while timed polls are objects kept in periodic_,
 * apart from the local grids, which have a member of their own. Each start also records a name, so
 * Names follows the order of the constructor's statements. The names are written only during
 * construction, so reading them later needs no lock.
 */
#include "internal/spot/client/polls/polls.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/spot/client/autowalk/autowalk_client.h"
#include "internal/spot/client/control/control_client.h"
#include "internal/spot/client/docking/docking_client.h"
#include "internal/spot/client/estop/estop_client.h"
#include "internal/spot/client/faults/fault_client.h"
#include "internal/spot/client/graphnav/graphnav_client.h"
#include "internal/spot/client/keepalive/keepalive_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/missions/mission_client.h"
#include "internal/spot/client/robot-state/robot_state_client.h"
#include "internal/spot/client/set/client_set.h"
#include "internal/spot/client/spotcam/spotcam_client.h"

namespace tarvo::spot {

namespace {

// The robot's facts on "diagnostics/spotModel" every kSpotModelPeriod.
std::unique_ptr<core::PeriodicTask> NewSpotModelPoll(const Context& ctx, std::function<SpotModel()> model,
                                                     SpotSourcer& sourcer, logging::Logger log) {
  // The model function is called anew on each pass, so a changed fact shows up at the next tick.
  // The sourcer is held by reference and has to outlive the task.
  auto pass = [model = std::move(model), &sourcer, log](const Context&) {
    auto text = MarshalSpotModel(model());
    // A failed encoding costs this pass only: nothing is sent, and the next tick tries again.
    if (!text) {
      log.error("error encoding spot model", {{"err", text.error()}});
      return;
    }
    sourcer.SendPlainValue(kSpotModelTopic, canonical_json::ParseOrDiscarded(*text));
  };
  return std::make_unique<core::PeriodicTask>(ctx, "publishRobotID", kSpotModelPeriod, std::move(pass));
}

}  // namespace

// config.set and config.sourcer are dereferenced at once and must not be null. Without a Spot CAM
// or the enterprise model 18 tasks start; the camera adds two and the enterprise model one, so 21
// at most.
Polls::Polls(const Context& ctx, PollsConfig config) : handovers_(ctx, "spot-poll") {
  const auto& set = config.set;
  SpotSourcer& sourcer = *config.sourcer;
  HandOver("pollRobotState", [c = set->RobotState()](const Context& c2) { c->PollRobotState(c2); });
  HandOver("pollRobotMetrics", [c = set->RobotState()](const Context& c2) { c->PollRobotMetrics(c2); });
  Periodic("pollWorldObjects", NewWorldObjectsPoll(ctx, *set->World(), sourcer, config.worldObjectsPeriod, config.log));
  // The grids poll is not kept in periodic_, so its name is added by hand here to hold its place
  // in the start order.
  names_.emplace_back("pollLocalGridState");
  grids_ = std::make_unique<LocalGridsPoll>(ctx, *set->World(), sourcer, config.localGridsPeriod, config.log);
  Periodic("pollImages",
           NewImagesPoll(ctx, set->Image(), std::move(config.imageSources), sourcer, config.imagesPeriod, config.log));
  // The interval is captured by value because config ends with the constructor while the task runs
  // on.
  HandOver("pollGraphInfo", [c = set->GraphNav(), interval = config.downloadGraphInterval](const Context& c2) {
    c->PublishGraphInfo(c2, interval);
  });
  HandOver("pollMissionInfo", [c = set->Mission()](const Context& c2) { c->PublishMissionInfo(c2); });
  HandOver("pollMissionsSavedToDisk", [c = set->Mission()](const Context& c2) { c->PublishStoredMissions(c2); });
  HandOver("pollGraphsSavedToDisk", [c = set->GraphNav()](const Context& c2) { c->PublishStoredGraphNames(c2); });
  HandOver("pollAutowalksSavedToDisk",
           [c = set->Autowalk()](const Context& c2) { c->PublishListOfSavedAutowalks(c2); });
  HandOver("pollLeaseStatus", [c = set->Lease()](const Context& c2) { c->PublishLeaseStatus(c2); });
  HandOver("pollEstopInfo", [c = set->Estop()](const Context& c2) { c->PublishEstopInfo(c2); });
  // Read once: a later change of the model alters what publishRobotID sends, but not which tasks
  // run.
  if (config.model.IsSpotCamAttached) {
    HandOver("pollSpotcamData", [c = set->Spotcam()](const Context& c2) { c->PollPtzPose(c2); });
    HandOver("pollSpotcamLedBrightness", [c = set->Spotcam()](const Context& c2) { c->PollLEDBrightness(c2); });
  }
  if (config.model.IsEnterprise) {
    HandOver("pollDockingState", [c = set->Docking()](const Context& c2) { c->PollDockingState(c2); });
  }
  Periodic("publishRobotID", NewSpotModelPoll(ctx, std::move(config.currentModel), sourcer, config.log));
  HandOver("publishDataStreams", [c = set->DataAcquisition(), streams = std::move(config.dataStreams)](
                                     const Context& c2) { c->StreamData(c2, streams); });
  HandOver("publishMetadataStreams", [c = set->DataAcquisition(), streams = std::move(config.metadataStreams)](
                                         const Context& c2) { c->StreamMetadata(c2, streams); });
  HandOver("publishControlStatus", [c = set->Control()](const Context& c2) { c->PublishControlStatus(c2); });
  HandOver("publishKeepAliveStatus", [c = set->KeepAlive()](const Context& c2) { c->PollStatus(c2); });
  HandOver("publishFaults", [c = set->Fault()](const Context& c2) { c->PollFaults(c2); });
}

// Runs Stop again even when the owner has already called it, so Stop must bear a second call.
Polls::~Polls() { Stop(); }

// The stops run one after another, so a later periodic task may still tick while an earlier one is
// waited for.
void Polls::Stop() {
  handovers_.stop();
  if (grids_ != nullptr) {
    grids_->stop();
  }
  // Each stops its ticks and waits for a pass under way.
  for (auto& task : periodic_) {
    task->stop();
  }
}

void Polls::HandOver(const char* name, std::function<void(const Context&)> task) {
  names_.emplace_back(name);
  handovers_.spawn(std::move(task));
}

// The task arrives already built; periodic_ owns it from here, which is how Stop finds it.
void Polls::Periodic(const char* name, std::unique_ptr<core::PeriodicTask> task) {
  names_.emplace_back(name);
  periodic_.push_back(std::move(task));
}

}  // namespace tarvo::spot
