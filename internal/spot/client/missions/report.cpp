// The mission-info task: the robot's mission state every second, the node
// lists of the running mission, and the report of each run.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/core/clock.h"
#include "corelib/duration/duration.h"
#include "internal/spot/client/missions/mission_impl.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot {
namespace {

using nlohmann::json;

// In a node name this is followed by a zero-based index into the report's elementNames: with
// elements A, B, C, "Autowalk Element 2" stands for C.
constexpr std::string_view kAutowalkElementPrefix = "Autowalk Element ";

// A message that cannot be marshalled becomes null instead of being dropped, so the entries keep
// their positions.
template <class M>
json MessagesJSON(const std::vector<M>& messages) {
  json out = json::array();
  for (const auto& m : messages) {
    auto text = MarshalJSON(m);
    out.push_back(text ? json::parse(*text) : json(nullptr));
  }
  return out;
}

}  // namespace

std::string MissionTimeText(time::TimePoint t) {
  const auto since = t.time_since_epoch();
  // Floor, not truncation, keeps the fraction non-negative for times before the epoch: -0.25 s
  // splits into -1 s and 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&tt, &local);
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
  std::string out = date;
  if (nanos != 0) {
    // Padding to nine digits keeps the place value before zeros are cut from the end: 5000000 ns
    // becomes "005000000", then ".005".
    std::string fraction = fmt::format("{:09d}", nanos);
    while (!fraction.empty() && fraction.back() == '0') {
      fraction.pop_back();
    }
    out += "." + fraction;
  }
  char zone[32];
  std::strftime(zone, sizeof(zone), " %z %Z", &local);
  out += zone;
  // The monotonic reading the time carries, as seconds with nine decimals.
  const auto mono = std::chrono::duration_cast<std::chrono::nanoseconds>(core::SteadyClock::now().time_since_epoch());
  const long long m = mono.count();
  out += fmt::format(" m={}{}.{:09d}", m < 0 ? '-' : '+', (m < 0 ? -m : m) / 1000000000, (m < 0 ? -m : m) % 1000000000);
  return out;
}

json MissionNodeInfoJSON(const MissionNodeInfo& info) {
  return json{{"name", info.Name}, {"id", info.Id}, {"result", info.Result}, {"error", info.Error}};
}

// Absence is written in two ways: missing question lists become null, while empty texts and zero
// metres leave their key out. The result shares nothing with the report, so callers build it under
// mission_report_lock_ and publish it after release.
json MissionReportJSON(const MissionReport& report) {
  json nodes = json::array();
  for (const auto& node : report.NodesReport) {
    nodes.push_back(json{{"name", node.Name}, {"timestamp", node.Timestamp}});
  }
  json out{{"missionName", report.MissionName},
           {"mission_id", report.MissionID},
           {"nodesReport", std::move(nodes)},
           {"runByAgent", report.RunByAgent},
           {"questionsAsked", report.QuestionsAsked ? MessagesJSON(*report.QuestionsAsked) : json(nullptr)},
           {"questionsAnswered", report.QuestionsAnswered ? MessagesJSON(*report.QuestionsAnswered) : json(nullptr)}};
  if (!report.MissionError.empty()) {
    out["missionError"] = report.MissionError;
  }
  if (report.MetresTravelled != 0) {
    out["metresTravelled"] = report.MetresTravelled;
  }
  const std::pair<const char*, const std::string*> texts[] = {{"durationInMotion", &report.DurationInMotion},
                                                             {"startTime", &report.StartTime},
                                                             {"finishTime", &report.FinishTime},
                                                             {"missionDuration", &report.MissionDuration}};
  for (const auto& [key, value] : texts) {
    if (!value->empty()) {
      out[key] = *value;
    }
  }
  return out;
}

// Returns a copy, so the caller can keep it while ticks go on changing the report.
MissionReport DefaultMissionClient::Report() const {
  core::ReaderLock held(mission_report_lock_);
  return mission_report_;
}

void DefaultMissionClient::PublishMissionInfo(const Context& ctx) {
  int paused_count = 0;
  auto next = core::SteadyClock::now() + timings_.publish;
  while (ctx.wait_until(next)) {
    // Deadlines step from the previous deadline, not from the end of the tick, so the time ticks
    // take does not add up as drift.
    next += timings_.publish;
    MissionInfoTick(ctx, paused_count);
  }
}

// One round: read the state, filter a lone paused reading, advance the report, publish.
// UpdateMissionReport has to come before the node extraction, because on a run's first tick it
// loads the node tree in which ExtractNodesFromTick looks up names. A failed state read ends the
// round with nothing published and the pause count kept.
void DefaultMissionClient::MissionInfoTick(const Context& ctx, int& paused_count) {
  auto state = GetState(ctx);
  if (!state) {
    log_.error("error getting state for mission info publishing", {{"err", state.error()}});
    return;
  }
  const auto status = state->state().status();
  if (status == mission_api::State::STATUS_PAUSED) {
    ++paused_count;
    // The first paused reading returns before UpdateMissionReport, so the stored previous state is
    // still RUNNING. RUNNING, PAUSED, RUNNING is therefore one run, while a second PAUSED brings
    // the count to 2 and is handled as a step from RUNNING to PAUSED.
    if (paused_count < 2) {
      log_.trace("filtering potential spurious paused status in mission info loop", {{"pausedCount", paused_count}});
      return;
    }
  } else {
    paused_count = 0;
  }
  UpdateMissionReport(ctx, *state);

  json info{{"mission_id", state->state().mission_id()}, {"state", MissionStatusName(status)}};
  if (status == mission_api::State::STATUS_RUNNING) {
    // Neither an empty history nor a failed extraction stops the tick; info then goes out with
    // just the mission id and the state.
    if (state->state().history().empty()) {
      log_.debug("empty node state history; skipping adding mission node info");
    } else if (auto nodes = ExtractNodesFromTick(state->state().history(0)); !nodes) {
      log_.error("error extracting nodes from tick", {{"err", nodes.error()}});
    } else {
      const auto list = [](const std::vector<MissionNodeInfo>& entries) {
        json out = json::array();
        for (const auto& e : entries) {
          out.push_back(MissionNodeInfoJSON(e));
        }
        return out;
      };
      if (!nodes->nodeStates.empty()) {
        info["nodeStates"] = list(nodes->nodeStates);
      }
      if (!nodes->runningNodes.empty()) {
        info["runningNodes"] = nodes->runningNodes;
      }
      if (!nodes->errorNodes.empty()) {
        info["errorNodes"] = list(nodes->errorNodes);
      }
      UpdateMissionReportActionNodes(nodes->actionNodes);
    }
  }
  Publish(kMissionInfoTopic, info);
  json report;
  {
    core::ReaderLock held(mission_report_lock_);
    report = MissionReportJSON(mission_report_);
  }
  Publish(kLiveMissionReportTopic, report);
}

// Compares this state with that of the previous tick to see whether a run starts, goes on or ends.
// A result waiting in the queue goes first and uses up the tick. Every path stores the state as
// the next tick's previous one, or the same transition would be seen twice.
void DefaultMissionClient::UpdateMissionReport(const Context& ctx, const mission_api::GetStateResponse& state) {
  const auto store_previous = [&] { mission_report_previous_response_ = state; };
  // The outer optional tells whether a result was waiting, the inner one whether it carries an
  // error; an empty inner value means success.
  if (auto result = mission_report_error_chan_.try_receive()) {
    if (*result) {
      log_.error("mission run by agent failed; publishing final mission report...", {{"err", **result}});
    } else {
      log_.info("mission run by agent succeeded; publishing final mission report...");
    }
    PublishMissionComplete(*result);
    PublishFinalMissionReport(ctx, *result);
    store_previous();
    return;
  }
  // Checked after the queue, so a result already waiting is still reported when the context has
  // ended.
  if (ctx.done()) {
    store_previous();
    return;
  }
  // Before the first stored state the previous status counts as UNKNOWN, so a mission already
  // running at start-up is taken as a new run.
  const auto previous = mission_report_previous_response_ ? mission_report_previous_response_->state().status()
                                                          : mission_api::State::STATUS_UNKNOWN;
  const auto current = state.state().status();
  if (previous != mission_api::State::STATUS_RUNNING && current == mission_api::State::STATUS_RUNNING) {
    log_.info("new mission running; creating new mission report",
              {{"currentStatus", MissionStatusName(current)}, {"previousStatus", MissionStatusName(previous)}});
    // The report is replaced and the node tree read before the start is announced. A failed tree
    // read is just logged, and node_info_ keeps the tree it had.
    CreateNewMissionReport(ctx);
    if (auto updated = UpdateStoredNodeInfo(ctx); !updated) {
      log_.error("error updating stored node info on new mission report creation", {{"err", updated.error()}});
    }
    Publish(kMissionStartTopic, true);
  } else if (current == mission_api::State::STATUS_RUNNING) {
    {
      // The metrics update relies on its caller for the writer lock, while
      // UpdateMissionReportWithQuestions takes it for itself, so this scope has to close between
      // the two.
      core::WriterLock held(mission_report_lock_);
      UpdateMissionReportMetricsUnsafe(ctx);
    }
    UpdateMissionReportWithQuestions(state.state());
  } else {
    bool run_by_agent = false;
    {
      core::ReaderLock held(mission_report_lock_);
      run_by_agent = mission_report_.RunByAgent;
    }
    // The end of an agent's run is left to the queue above. Any other run ends with the step out
    // of RUNNING, and a status other than SUCCESS, PAUSED included, counts as failed.
    if (!run_by_agent && previous == mission_api::State::STATUS_RUNNING) {
      MissionResult result;
      if (current == mission_api::State::STATUS_SUCCESS) {
        log_.info("mission not run by agent succeeded; publishing final mission report...");
      } else {
        result = Error(fmt::format("received not ok status response for mission; status: {}, missionError: {}",
                                   MissionStatusName(current), state.state().error()));
        log_.error("mission not run by agent failed; publishing final mission report...", {{"err", *result}});
      }
      PublishMissionComplete(result);
      PublishFinalMissionReport(ctx, result);
    }
  }
  store_previous();
}

// Starts the report of a new run. The mission is downloaded before the report lock is taken, so
// readers do not wait for the download. If it fails, the report is still created, but without the
// mission's id, name and walk.
void DefaultMissionClient::CreateNewMissionReport(const Context& ctx) {
  auto mission = DownloadMissionFromSpot(ctx);
  if (!mission) {
    log_.error("failed to download mission from spot for mission report updating", {{"err", mission.error()}});
  }
  const bool run_by_agent = IsMissionRunByAgent();
  MetresTravelledFunc metres;
  DurationInMotionFunc motion;
  {
    core::MutexLock held(wiring_mu_);
    metres = get_metres_travelled_;
    motion = get_duration_in_motion_;
  }
  core::WriterLock held(mission_report_lock_);
  // The reset comes before the fields are filled. It also clears finishedUpdating, which would
  // otherwise keep the new run's report frozen.
  mission_report_ = MissionReport{};
  mission_report_.RunByAgent = run_by_agent;
  // Start metrics.
  if (auto m = metres ? metres(ctx) : Result<double>(Fail("nil getMetresTravelledFunc")); m) {
    mission_report_.startingMetresTravelled = *m;
  } else {
    log_.error("failed to get starting metres travelled for mission report metrics", {{"err", m.error()}});
  }
  if (auto d = motion ? motion(ctx) : Result<std::chrono::nanoseconds>(Fail("nil getDurationInMotionFunc")); d) {
    mission_report_.startingDurationInMotion = *d;
  } else {
    log_.error("failed to get starting seconds in motion for mission report metrics", {{"err", d.error()}});
  }
  mission_report_.startTime = time::Now();
  mission_report_.StartTime = MissionTimeText(mission_report_.startTime);
  if (mission) {
    mission_report_.MissionID = mission->id();
    const auto stored = GetStoredMissionInfo();
    const auto named = std::find_if(stored.begin(), stored.end(),
                                    [&](const StoredMissionInfo& s) { return s.MissionID == mission->id(); });
    if (named != stored.end()) {
      mission_report_.MissionName = named->MissionName;
    } else {
      log_.error("error getting mission name from id",
                 {{"err", Error(fmt::format("no mission stored with given id: {}", mission->id()))}});
    }
    DecodeAndStoreAutowalkUnsafe(*mission);
  }
  log_.debug("new mission report created", {{"runByAgent", run_by_agent}});
}

// The caller must hold mission_report_lock_ for writing. wiring_mu_ is taken inside it, so code
// that holds wiring_mu_ must not go on to take the report lock. A failed reading leaves its metric
// at the last value, while the mission duration is still updated.
void DefaultMissionClient::UpdateMissionReportMetricsUnsafe(const Context& ctx) {
  // A finished report is frozen: the state can stay RUNNING after the agent's result has arrived,
  // and those ticks must not move the figures.
  if (mission_report_.finishedUpdating) {
    return;
  }
  MetresTravelledFunc metres;
  DurationInMotionFunc motion;
  {
    core::MutexLock held(wiring_mu_);
    metres = get_metres_travelled_;
    motion = get_duration_in_motion_;
  }
  if (auto m = metres ? metres(ctx) : Result<double>(Fail("nil getMetresTravelledFunc")); m) {
    mission_report_.MetresTravelled = *m - mission_report_.startingMetresTravelled;
  } else {
    log_.error("failed to get metres travelled for mission report metrics update", {{"err", m.error()}});
  }
  if (auto d = motion ? motion(ctx) : Result<std::chrono::nanoseconds>(Fail("nil getDurationInMotionFunc")); d) {
    mission_report_.DurationInMotion = duration::Format(*d - mission_report_.startingDurationInMotion);
  } else {
    log_.error("failed to get duration in motion for mission report metrics update", {{"err", d.error()}});
  }
  mission_report_.MissionDuration = duration::Format(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time::Now() - mission_report_.startTime));
}

// Asked questions accumulate, one entry per id in the order first seen, so they remain after the
// state stops listing them. Answered ones are replaced by the state's whole list; an empty list
// leaves the earlier one in place.
void DefaultMissionClient::UpdateMissionReportWithQuestions(const mission_api::State& state) {
  core::WriterLock held(mission_report_lock_);
  if (mission_report_.finishedUpdating) {
    return;
  }
  for (const auto& question : state.questions()) {
    auto& asked = mission_report_.QuestionsAsked;
    const bool known = asked && std::any_of(asked->begin(), asked->end(),
                                            [&](const mission_api::Question& q) { return q.id() == question.id(); });
    if (!known) {
      if (!asked) {
        asked.emplace();
      }
      asked->push_back(question);
    }
  }
  if (!state.answered_questions().empty()) {
    mission_report_.QuestionsAnswered.emplace(state.answered_questions().begin(), state.answered_questions().end());
  }
}

// Closes the report under one writer lock, so no reader sees it half finished, and publishes the
// JSON after the lock is released.
void DefaultMissionClient::PublishFinalMissionReport(const Context& ctx, const MissionResult& result) {
  json report;
  bool run_by_agent = false;
  {
    core::WriterLock held(mission_report_lock_);
    if (result) {
      mission_report_.MissionError = result->what();
    }
    // The last reading has to come before finishedUpdating is set, which would make this call
    // return at once.
    UpdateMissionReportMetricsUnsafe(ctx);
    const auto now = time::Now();
    mission_report_.FinishTime = MissionTimeText(now);
    // Computed again from the instant used for FinishTime, so that the finish and the duration
    // agree.
    mission_report_.MissionDuration =
        duration::Format(std::chrono::duration_cast<std::chrono::nanoseconds>(now - mission_report_.startTime));
    report = MissionReportJSON(mission_report_);
    run_by_agent = mission_report_.RunByAgent;
    mission_report_.finishedUpdating = true;
  }
  Publish(kFinalMissionReportTopic, report);
  log_.debug("final mission report published", {{"missionRunByAgent", run_by_agent}});
}

namespace {

// Flattens the tree by node id, parent before children. If an id occurs twice, the node visited
// last stays. Each entry is a full copy, its own children included.
void AddNodeInfoForAllChildren(const mission_api::NodeInfo& node, std::map<std::int64_t, mission_api::NodeInfo>& out) {
  out[node.id()] = node;
  for (const auto& child : node.children()) {
    AddNodeInfoForAllChildren(child, out);
  }
}

}  // namespace

// Replaces the whole map of nodes by id. The new map is built without the lock and moved in at the
// end, so a failure on the way leaves the old map untouched.
Status DefaultMissionClient::UpdateStoredNodeInfo(const Context& ctx) {
  log_.debug("updating stored node info...");
  auto info = GetInfo(ctx);
  if (!info) {
    log_.error("error getting mission info", {{"err", info.error()}});
    return Fail(std::move(info.error()));
  }
  if (!info->has_mission_info()) {
    Error err("nil mission info");
    log_.error(err.what());
    return Fail(std::move(err));
  }
  std::map<std::int64_t, mission_api::NodeInfo> nodes;
  if (info->mission_info().has_root()) {
    AddNodeInfoForAllChildren(info->mission_info().root(), nodes);
  }
  if (nodes.empty()) {
    Error err("no nodes added to node info storage");
    log_.error(err.what());
    return Fail(std::move(err));
  }
  const std::size_t count = nodes.size();
  {
    core::WriterLock held(node_info_lock_);
    node_info_ = std::move(nodes);
  }
  log_.debug("successfully updated stored node info", {{"nodes", count}});
  return Ok();
}

// Sorts the node states of one tick into lists, where a node can be in several. An id missing from
// node_info_ fails the whole tick instead of giving partial lists.
Result<NodesExtractedAtTick> DefaultMissionClient::ExtractNodesFromTick(
    const mission_api::State::NodeStatesAtTick& tick) {
  NodesExtractedAtTick out;
  for (const auto& node_state : tick.node_states()) {
    std::string name;
    {
      core::ReaderLock held(node_info_lock_);
      const auto it = node_info_.find(node_state.id());
      if (it == node_info_.end()) {
        Error err(fmt::format("unknown node ID: {}", node_state.id()));
        log_.error("error getting node name for given node state",
                   {{"err", err}, {"nodeState", TextForm(node_state)}});
        return Fail(std::move(err));
      }
      name = it->second.name();
    }
    MissionNodeInfo entry{name, node_state.id(), EnumText(mission_api::Result_descriptor(), node_state.result()),
                          node_state.error()};
    // The action name replaces the tree name in entry but not in name. A node "Autowalk Element 2"
    // whose element is C is listed as "C" in nodeStates and under its tree name in runningNodes.
    if (auto action = IsActionNode(node_state.id())) {
      entry.Name = *action;
      out.actionNodes.push_back(entry);
    }
    if (node_state.result() == mission_api::RESULT_RUNNING) {
      out.runningNodes.push_back(name);
    }
    // An error text is enough to make a node an error node: a RUNNING node with a text is in both
    // runningNodes and errorNodes.
    if ((node_state.result() != mission_api::RESULT_SUCCESS && node_state.result() != mission_api::RESULT_RUNNING) ||
        !node_state.error().empty()) {
      out.errorNodes.push_back(entry);
    }
    out.nodeStates.push_back(std::move(entry));
  }
  return out;
}

// Gives the name to report for an action node, or no value for other nodes. When the report holds
// element names, the node's name decides; otherwise its user-data id does.
std::optional<std::string> DefaultMissionClient::IsActionNode(std::int64_t id) {
  mission_api::NodeInfo node;
  {
    core::ReaderLock held(node_info_lock_);
    const auto it = node_info_.find(id);
    if (it == node_info_.end()) {
      log_.error("error getting node from id", {{"err", Error(fmt::format("unknown node ID: {}", id))}});
      return std::nullopt;
    }
    node = it->second;
  }
  bool has_elements = false;
  {
    core::ReaderLock held(mission_report_lock_);
    has_elements = !mission_report_.elementNames.empty();
  }
  if (has_elements) {
    const std::string& name = node.name();
    if (!name.starts_with(kAutowalkElementPrefix)) {
      return std::nullopt;
    }
    const std::string_view number = std::string_view(name).substr(kAutowalkElementPrefix.size());
    std::int64_t index = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), index);
    // The whole rest of the name must be a number: "12" gives 12, while "12b" stops early and an
    // empty rest sets ec, and both count as no action.
    if (ec != std::errc() || end != number.data() + number.size()) {
      log_.error("error converting autowalk element number string to int",
                 {{"nodeName", name}, {"stringToConvert", std::string(number)}});
      return std::nullopt;
    }
    auto action = GetValidNodeNameFromStorage(index);
    if (!action) {
      log_.error("error getting action node name from node", {{"err", action.error()}, {"autowalkElementName", name}});
      return std::nullopt;
    }
    return *action;
  }
  if (node.user_data().id().starts_with("AW")) {
    return node.name();
  }
  return std::nullopt;
}

// Checks the range under its own lock, because the report may have changed since IsActionNode
// looked at it. With three stored names, indexes 0 to 2 are valid and 3 fails.
Result<std::string> DefaultMissionClient::GetValidNodeNameFromStorage(std::int64_t index) {
  core::WriterLock held(mission_report_lock_);
  const auto stored = static_cast<std::int64_t>(mission_report_.elementNames.size());
  if (index < 0) {
    log_.error("autowalk element index is less than zero", {{"index", index}, {"numStoredElements", stored}});
    return Fail("autowalk element index: {} is less than zero", index);
  }
  if (index >= stored) {
    log_.error("autowalk element index is bigger than stored length", {{"index", index}, {"numStoredElements", stored}});
    return Fail("autowalk element index: {} is bigger than stored length: {}", index, stored);
  }
  return mission_report_.elementNames[static_cast<std::size_t>(index)];
}

// Adds an action node when it is first seen, whatever its result, with that moment as its
// timestamp. Nodes are matched by id, so two nodes of the same name both get an entry.
void DefaultMissionClient::UpdateMissionReportActionNodes(const std::vector<MissionNodeInfo>& nodes) {
  core::WriterLock held(mission_report_lock_);
  for (const auto& node : nodes) {
    const bool known = std::any_of(mission_report_.NodesReport.begin(), mission_report_.NodesReport.end(),
                                   [&](const NodeReport& r) { return r.NodeId == node.Id; });
    if (known) {
      continue;
    }
    log_.debug("mission update; new running node added to mission report", {{"node", node.Name}});
    mission_report_.NodesReport.push_back(NodeReport{node.Name, MissionTimeText(time::Now()), node.Id});
  }
}

}  // namespace tarvo::spot
