/*
 * Drives the robot's missions over the MissionService stub and makes each start or resume block
 * until mission events settle its outcome. The public starts build a request and pass through
 * Launch, which registers a waiter, makes the call, stores the run id and then sits in Wait.
 * HandOver, called with the stream's events, feeds those waits through unbuffered channels. The
 * stored run id is what pause and resume act on, so a launch has to succeed first. Two separate
 * locks guard the waiters and the run id, and neither is held across a call to the robot or a
 * channel send.
 */
#include "internal/anybotics/client/mission_runner.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/randomid/randomid.h"
#include "internal/anybotics/client/call.h"

namespace tarvo::anybotics::internal {

namespace {

namespace ap = anymal_api_proto;
using namespace std::chrono_literals;
using nlohmann::json;

// How long the pause of an abandoned mission may take.
constexpr auto kPauseAfterCancel = 5s;

// The summaries of the robot's answers, for the logs.
logging::RawJson Summary(const ap::InteractMissionResponse& response) {
  return logging::RawJson{canonical_json::LenientDump(json{
      {"status", EnumName(response.status())},
      {"timestamp", response.timestamp().value()},
      {"message", response.message()},
      {"missionRunId", response.mission_run_id()},
      {"interactMissionStatus", EnumName(response.interact_mission_status())},
  })};
}

// The nested braces become JSON objects because nlohmann reads a list made up only of pairs that
// start with a string as an object. Adding an element of another shape would turn that level into
// an array.
logging::RawJson Summary(const ap::ControlMissionResponse& response) {
  return logging::RawJson{canonical_json::LenientDump(json{
      {"header",
       {{"serviceCallStatus", EnumName(response.header().service_call_status())},
        {"message", response.header().message()},
        {"timestamp", response.header().timestamp().value()}}},
      {"controlMissionStatus", EnumName(response.control_mission_status())},
      {"missionRunUid", response.mission_run_uid().value()},
      {"message", response.message()},
  })};
}

logging::RawJson Summary(const ap::GetPredefinedMissionsResponse& response) {
  // Starts as an explicit array so that a robot with no missions is logged as [] and not as null.
  json missions = json::array();
  for (const auto& mission : response.missions_metadata()) {
    missions.push_back({{"label", mission.label()}, {"uid", mission.uid().value()}});
  }
  return logging::RawJson{canonical_json::LenientDump(json{
      {"header",
       {{"serviceCallStatus", EnumName(response.header().service_call_status())},
        {"message", response.header().message()},
        {"timestamp", response.header().timestamp().value()}}},
      {"message", ""},
      {"missionMetadata", std::move(missions)},
  })};
}

// The only task of StartDock, and the last task of an asset mission that asks for docking.
ap::MissionTask DockTask() {
  ap::MissionTask task;
  task.set_task_id("Dock");
  task.mutable_operational_mode()->set_operational_mode(ap::OM_DOCK);
  return task;
}

}  // namespace

// The stub is kept by reference and must outlive the runner. The lease id is kept as a function,
// not a value, so each call that needs it asks for the one current at that moment.
MissionRunner::MissionRunner(ap::MissionService::Stub& stub, std::string robot_name, logging::Logger log,
                             std::function<std::string()> lease_id)
    : stub_(stub), robot_name_(std::move(robot_name)), log_(std::move(log)), lease_id_(std::move(lease_id)) {}

// Cancelling a waiter ends its receive in Wait. As the caller's own context is still live then,
// Wait reports that the client stopped and sends no pause.
MissionRunner::~MissionRunner() {
  const core::WriterLock lock(waiters_mu_);
  for (auto& [key, waiter] : waiters_) {
    waiter->cancel();
  }
}

// Returns a copy made under the lock, since a later launch may overwrite the string at any time.
std::string MissionRunner::RunId() const {
  const core::ReaderLock lock(run_id_mu_);
  return run_id_;
}

// The caller must pair each success with a Remove on every path. A waiter left in the map would
// hold up HandOver, whose send to an unbuffered channel lasts until someone receives or the
// waiter's context ends.
Result<std::pair<std::uint64_t, std::shared_ptr<MissionRunner::Waiter>>> MissionRunner::Register(const Context& ctx) {
  auto id = randomid::NewUUID();
  if (!id) {
    return Fail(id.error());
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->id = std::move(*id);
  // The waiter's context ends with the caller's or through its own cancel, whichever comes first.
  // The callback set next holds a plain pointer to the channel, because a shared_ptr to the waiter
  // stored inside that same waiter would keep it alive for good. The closing member is declared
  // after the channel, so it is destroyed before it.
  std::tie(waiter->ctx, waiter->cancel) = WithCancel(ctx);
  // A waiter whose caller has gone takes nothing more: a hand-over offering
  // it an event stops waiting for it at once.
  waiter->closing = waiter->ctx.on_cancel([events = &waiter->events] { events->close_discarding(); });
  // Filed only once its context and callback are in place, so HandOver never finds a half-built
  // waiter.
  const core::WriterLock lock(waiters_mu_);
  // Numbers only count up from 0 and are not reused, so map order is order of registration and a
  // stale key cannot remove a newer waiter.
  const std::uint64_t key = next_waiter_++;
  waiters_[key] = waiter;
  log_.debug("mission waiter registered", {{"waiter", waiter->id}});
  return std::pair{key, std::move(waiter)};
}

// An unknown key is ignored, so removing twice does no harm.
void MissionRunner::Remove(std::uint64_t key) {
  // Declared outside the locked block so that, if this is the last reference, the waiter is
  // destroyed after the lock is released.
  std::shared_ptr<Waiter> waiter;
  {
    const core::WriterLock lock(waiters_mu_);
    auto it = waiters_.find(key);
    if (it == waiters_.end()) {
      return;
    }
    waiter = std::move(it->second);
    // Cancelling closes the channel, which releases a HandOver that is blocked offering this
    // waiter an event it will no longer take.
    waiter->cancel();
    waiters_.erase(it);
  }
}

void MissionRunner::HandOver(const Context& stream_ctx, const ap::MissionEvent& event) {
  // The waiters are copied under the lock and served without it. A send can block until its waiter
  // receives or is cancelled, and Remove needs the write lock to cancel; holding the read lock
  // here would leave the two waiting for each other. The shared pointers keep a waiter alive even
  // if it is removed meanwhile. One registered after the copy first sees the next event.
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    const core::ReaderLock lock(waiters_mu_);
    for (const auto& [key, waiter] : waiters_) {
      waiters.push_back(waiter);
    }
  }
  for (const auto& waiter : waiters) {
    if (stream_ctx.done()) {
      return;
    }
    // false when this waiter's caller has given up: the others still get it.
    (void)waiter->events.send(stream_ctx, event);
  }
}

// Reads events until one decides the result. For example, running, running, completed with
// MO_SUCCESS gives two more rounds of the loop and then Ok; completed with another outcome gives a
// failure that names it.
Status MissionRunner::Wait(const Context& caller, Waiter& waiter) {
  while (true) {
    std::optional<ap::MissionEvent> event = waiter.events.receive(waiter.ctx);
    // No event means that the waiter's context has ended, through the caller or the destructor.
    // The code after the loop tells the two apart.
    if (!event) {
      break;
    }
    const ap::MissionSummary& summary = event->mission_summary();
    switch (summary.status()) {
      case ap::MS_RUNNING:
        continue;
      case ap::MS_PAUSED:
        // A pause ends this wait as a failure, whoever asked for it. Resume does not revive the
        // wait but registers a new one.
        return Fail("mission paused");
      case ap::MS_COMPLETED:
        if (summary.outcome() == ap::MO_SUCCESS) {
          return Ok();
        }
        return Fail("mission completed with non-success outcome: {}", EnumName(summary.outcome()));
      default:
        return Fail("unknown mission status: {}", EnumName(summary.status()));
    }
  }
  if (!caller.done()) {
    return Fail("mission wait ended: the client stopped");
  }
  // The caller gave up: the robot's mission is paused, on a context of its
  // own, so that it does not run on with nobody waiting for it.
  auto [pause_ctx, done] = WithTimeout(Context::Background(), kPauseAfterCancel);
  // The caller's context is already done, so a call made on it could not go through. A failed
  // pause is only logged, and the caller still gets its own context's error.
  if (Status paused = Pause(pause_ctx); !paused) {
    log_.error("error pausing mission following mission ctx cancellation", {{"err", paused.error()}});
  }
  done();
  return Fail(caller.status().error());
}

// The order matters: the waiter comes before the call so that early events find it, and the run id
// is stored before the wait because an abandoned wait pauses by that id. An event that arrives
// while the call is still under way holds HandOver until Wait receives it.
Status MissionRunner::Launch(const Context& ctx, const Launcher& launch, const LaunchTexts& texts) {
  auto registered = Register(ctx);
  if (!registered) {
    return Fail(registered.error());
  }
  // Both names refer into registered, which keeps the waiter alive after Remove has taken it out
  // of the map.
  const auto& [key, waiter] = *registered;
  auto run_id = launch(ctx);
  if (!run_id) {
    // A refused launch leaves the earlier run id in place.
    Remove(key);
    return Fail(run_id.error());
  }
  {
    const core::WriterLock lock(run_id_mu_);
    run_id_ = std::move(*run_id);
  }
  log_.info(texts.started);
  const Status waited = Wait(ctx, *waiter);
  // Runs before the result is looked at, so success and failure both take the waiter out.
  Remove(key);
  if (!waited) {
    log_.error(texts.await_error, {{"err", waited.error()}});
    return waited;
  }
  log_.info(texts.completed);
  return Ok();
}

// The launch succeeds only when three checks pass in turn: the call itself, the service status and
// the mission status. Until then no run id reaches Launch, so nothing is stored or waited for.
Status MissionRunner::Start(const Context& ctx, const ap::StartMissionRequest& request) {
  const auto launch = [&](const Context& call_ctx) -> Result<std::string> {
    const std::string lease_id = lease_id_();
    auto response = CallUnary(call_ctx, stub_, &ap::MissionService::Stub::StartMission, request, &lease_id);
    if (!response) {
      log_.error("error starting mission", {{"err", response.error()}});
      return Fail(response.error());
    }
    log_.debug("start mission response", {{"response", Summary(*response)}});
    if (response->status() != ap::SCS_OK) {
      return Fail("error starting mission; status: {}; msg: {}", EnumName(response->status()), response->message());
    }
    if (response->interact_mission_status() != ap::IMS_OK) {
      return Fail("error starting mission; status: {}; msg: {}", EnumName(response->interact_mission_status()),
                  response->message());
    }
    return response->mission_run_id();
  };
  return Launch(ctx, launch,
                {"successfully started mission", "error awaiting mission completion", "mission completed successfully"});
}

Status MissionRunner::Control(const Context& ctx, const ap::ControlMissionRequest& request) {
  // Makes the same three checks as Start, but this answer carries its service status and message
  // in a header and its run id as a wrapped uid. The lambda hides that difference from Launch.
  // Capturing by reference is enough because Launch calls it before returning.
  const auto launch = [&](const Context& call_ctx) -> Result<std::string> {
    const std::string lease_id = lease_id_();
    auto response = CallUnary(call_ctx, stub_, &ap::MissionService::Stub::ControlMission, request, &lease_id);
    if (!response) {
      log_.error("error sending control mission request", {{"err", response.error()}});
      return Fail(response.error());
    }
    log_.debug("control mission response", {{"response", Summary(*response)}});
    if (response->header().service_call_status() != ap::ASCS_OK) {
      return Fail("not ok service call status from control mission request; status: {}; msg: {}",
                  EnumName(response->header().service_call_status()), response->header().message());
    }
    if (response->control_mission_status() != ap::CMS_OK) {
      return Fail("not ok control mission status; status: {}; msg: {}", EnumName(response->control_mission_status()),
                  response->message());
    }
    return response->mission_run_uid().value();
  };
  return Launch(ctx, launch,
                {"successfully sent control mission request", "error awaiting control mission completion",
                 "control mission completed successfully"});
}

Status MissionRunner::StartPredefined(const Context& ctx, const PredefinedMissionSettings& settings) {
  log_.info("starting mission...");
  ap::StartMissionRequest request;
  request.set_anymal_name(robot_name_);
  request.set_mission_id(settings.mission_id);
  request.set_initial_task(settings.initial_task);
  request.set_mission_type(ap::MT_PREDEFINED);
  return Start(ctx, request);
}

Status MissionRunner::StartAdHocAssets(const Context& ctx, const AssetMissionSettings& settings) {
  log_.info("starting ad hoc asset mission...");
  ap::StartMissionRequest request;
  request.set_anymal_name(robot_name_);
  request.set_mission_type(ap::MT_AD_HOC);
  // Tasks are added in the order given, with the asset id used as task id too. Assets "a" and "b"
  // with dock set give the tasks "a", "b" and "Dock".
  for (const std::string& asset : settings.assets) {
    ap::MissionTask* task = request.mutable_mission_plan()->add_tasks();
    task->set_task_id(asset);
    task->mutable_inspection_task()->set_asset_id(asset);
  }
  // Added after the loop so that docking follows the inspections.
  if (settings.dock) {
    *request.mutable_mission_plan()->add_tasks() = DockTask();
  }
  return Start(ctx, request);
}

Status MissionRunner::StartDock(const Context& ctx) {
  log_.info("starting dock mission...");
  ap::StartMissionRequest request;
  request.set_anymal_name(robot_name_);
  request.set_mission_type(ap::MT_AD_HOC);
  *request.mutable_mission_plan()->add_tasks() = DockTask();
  return Start(ctx, request);
}

// Wraps a start request inside a control request, so the robot's name is set on both the outer and
// the inner message.
Status MissionRunner::StartNavigateToPose(const Context& ctx, const NavigateToPoseRequest& goal) {
  log_.info("starting navigate to pose mission...");
  ap::ControlMissionRequest request;
  request.set_anymal_name(robot_name_);
  ap::StartMissionRequest* start = request.mutable_start();
  start->set_anymal_name(robot_name_);
  start->set_mission_type(ap::MT_AD_HOC);
  ap::NavigationTaskDescription* navigation =
      start->mutable_mission_description()->add_task_descriptions()->mutable_navigation();
  // The goal carries a plain number, cast here unchecked. DecodeNavigateToPose yields only 1 or 2,
  // and those must keep matching the enum's values.
  navigation->set_path_planning_type(static_cast<ap::PathPlanningType>(goal.path_planning_type));
  ap::Pose* pose = navigation->mutable_navigation_goal()->mutable_pose();
  pose->set_frame_id(goal.frame);
  ap::Position* position = pose->mutable_value()->mutable_position();
  // Each coordinate goes out twice, as a double and as a float, and both must come from the same
  // source value. The float copy is rounded: 123456.789 becomes 123456.7890625.
  position->set_x_double(goal.position[0]);
  position->set_y_double(goal.position[1]);
  position->set_z_double(goal.position[2]);
  position->set_x(static_cast<float>(goal.position[0]));
  position->set_y(static_cast<float>(goal.position[1]));
  position->set_z(static_cast<float>(goal.position[2]));
  ap::Orientation* orientation = pose->mutable_value()->mutable_orientation();
  orientation->set_qx_double(goal.rotation[0]);
  orientation->set_qy_double(goal.rotation[1]);
  orientation->set_qz_double(goal.rotation[2]);
  // Index 3 is w: the array order is x, y, z, w, as the decoder fills it.
  orientation->set_qw_double(goal.rotation[3]);
  orientation->set_qx(static_cast<float>(goal.rotation[0]));
  orientation->set_qy(static_cast<float>(goal.rotation[1]));
  orientation->set_qz(static_cast<float>(goal.rotation[2]));
  orientation->set_qw(static_cast<float>(goal.rotation[3]));
  // Without a tolerance the field stays unset in the message, which differs from sending zeros.
  if (goal.tolerance) {
    ap::Tolerance* tolerance = navigation->mutable_navigation_goal()->mutable_tolerance();
    tolerance->set_translation(goal.tolerance->translation);
    tolerance->set_rotation(goal.tolerance->rotation);
  }
  return Control(ctx, request);
}

Status MissionRunner::Interact(const Context& ctx, ap::MissionInteraction interaction) {
  ap::InteractMissionRequest request;
  request.set_anymal_name(robot_name_);
  // Addresses the run launched last, read at the time of the call. Before any launch has succeeded
  // there is no such run and the id is empty.
  request.set_mission_run_id(RunId());
  request.set_interaction(interaction);
  const std::string lease_id = lease_id_();
  auto response = CallUnary(ctx, stub_, &ap::MissionService::Stub::InteractMission, request, &lease_id);
  if (!response) {
    return Fail(response.error());
  }
  log_.debug("interact mission response", {{"response", Summary(*response)}});
  if (response->status() != ap::SCS_OK) {
    return Fail("error interacting with mission; status: {}; msg: {}", EnumName(response->status()),
                response->message());
  }
  if (response->interact_mission_status() != ap::IMS_OK) {
    return Fail("error calling interact mission; status: {}; msg: {}", EnumName(response->interact_mission_status()),
                response->message());
  }
  return Ok();
}

// Returns once the robot has accepted the request. Waits in progress end separately, when the
// paused event reaches them through HandOver.
Status MissionRunner::Pause(const Context& ctx) {
  log_.info("pausing mission...");
  if (Status paused = Interact(ctx, ap::MI_PAUSE); !paused) {
    log_.error("error pausing mission", {{"err", paused.error()}});
    return paused;
  }
  log_.info("successfully paused mission");
  return Ok();
}

// Registers before the call, as Launch does, but stores no run id, since the resumed run is the
// one already stored. If the mission is paused again, this call fails as a start would.
Status MissionRunner::Resume(const Context& ctx) {
  auto registered = Register(ctx);
  if (!registered) {
    return Fail(registered.error());
  }
  const auto& [key, waiter] = *registered;
  if (Status resumed = Interact(ctx, ap::MI_RESUME); !resumed) {
    Remove(key);
    return resumed;
  }
  log_.info("successfully resumed mission");
  const Status waited = Wait(ctx, *waiter);
  Remove(key);
  if (!waited) {
    log_.error("error awaiting mission completion", {{"err", waited.error()}});
    return waited;
  }
  log_.info("mission completed successfully following resume request");
  return Ok();
}

// A plain query: it passes no lease id and registers no waiter.
Result<std::vector<MissionMetadata>> MissionRunner::ListPredefined(const Context& ctx) {
  ap::GetPredefinedMissionsRequest request;
  request.set_anymal_name(robot_name_);
  auto response = CallUnary(ctx, stub_, &ap::MissionService::Stub::GetPredefinedMissions, request);
  if (!response) {
    log_.error("error getting predefined missions", {{"err", response.error()}});
    return Fail(response.error());
  }
  log_.debug("predefined missions response", {{"response", Summary(*response)}});
  if (response->header().service_call_status() != ap::ASCS_OK) {
    return Fail("error getting predefined missions; status: {}", EnumName(response->header().service_call_status()));
  }
  std::vector<MissionMetadata> missions;
  for (const auto& mission : response->missions_metadata()) {
    // Filled by position, uid first and label second, so the order must follow the fields of
    // MissionMetadata.
    missions.push_back({mission.uid().value(), mission.label()});
  }
  return missions;
}

}  // namespace tarvo::anybotics::internal
