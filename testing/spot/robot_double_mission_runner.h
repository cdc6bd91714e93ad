// The robot's mission runner and Autowalk service as the robot double serves
// them: the loaded mission (its root node, id and node tree), the mission's
// state (status, questions, node history), the play renewals with their
// pause times, pause, stop, restart and answers, the chunked mission
// transfers and the Autowalk compile and load.
//
//   auto runner = MissionRunnerModel::Install(*robot);
//   runner->LoadMission(root);                 // id 1, node tree from root
//   runner->SetStatus(State::STATUS_PAUSED);
//   ... the agent plays: each PlayMission renews the pause time ...
//   runner->Status();                          // STATUS_PAUSED once the robot
//                                              // clock passes the last one
//
// A running mission pauses by itself when the robot clock reaches the pause
// time of the last play or restart request (the robot clock follows the
// test's manual clock). PlayMission runs a paused or unknown mission; a
// finished one stays as it is (it needs a restart). A mission without a root
// has the id -1. Loading a mission gives it the next id (from 1) and a node
// tree whose ids count from 1 in depth-first order; compiling an Autowalk
// gives a root named after the walk's mission, with the walk packed in its
// user data and one child "Autowalk Element <i>" per element (user data id
// "AW-<i>"). Answers of each request are STATUS_OK unless scripted.
// Thread-safe; it lives as long as the handlers it installs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/timestamp.pb.h>

#include "bosdyn/api/autowalk/autowalk.pb.h"
#include "bosdyn/api/mission/mission.pb.h"
#include "bosdyn/api/mission/nodes.pb.h"

namespace tarvo::testing {

class RobotDouble;

inline constexpr char kMissionGetState[] = "/bosdyn.api.mission.MissionService/GetState";
inline constexpr char kMissionGetInfo[] = "/bosdyn.api.mission.MissionService/GetInfo";
inline constexpr char kMissionPlay[] = "/bosdyn.api.mission.MissionService/PlayMission";
inline constexpr char kMissionRestart[] = "/bosdyn.api.mission.MissionService/RestartMission";
inline constexpr char kMissionPause[] = "/bosdyn.api.mission.MissionService/PauseMission";
inline constexpr char kMissionStop[] = "/bosdyn.api.mission.MissionService/StopMission";
inline constexpr char kMissionAnswer[] = "/bosdyn.api.mission.MissionService/AnswerQuestion";
inline constexpr char kMissionGetAsChunks[] = "/bosdyn.api.mission.MissionService/GetMissionAsChunks";
inline constexpr char kMissionLoadAsChunks[] = "/bosdyn.api.mission.MissionService/LoadMissionAsChunks2";
inline constexpr char kAutowalkCompile[] = "/bosdyn.api.autowalk.AutowalkService/CompileAutowalk";
inline constexpr char kAutowalkLoad[] = "/bosdyn.api.autowalk.AutowalkService/LoadAutowalk";

class MissionRunnerModel {
 public:
  using Status = bosdyn::api::mission::State::Status;

  static std::shared_ptr<MissionRunnerModel> Install(RobotDouble& robot);
  explicit MissionRunnerModel(RobotDouble& robot) : robot_(&robot) {}

  // The loaded mission: a new id and the node tree of root.
  std::int64_t LoadMission(const bosdyn::api::mission::Node& root);
  // The mission under a chosen id (0 included).
  void LoadMissionWithId(const bosdyn::api::mission::Node& root, std::int64_t id);
  // No mission (id -1), status unknown.
  void ClearMission();
  std::optional<bosdyn::api::mission::Node> Root() const;
  std::int64_t MissionId() const;
  bosdyn::api::mission::MissionInfo Info() const;
  // The node id the tree gave the node of that name (0 when none).
  std::int64_t NodeId(const std::string& name) const;

  // The state, with the pause time applied first.
  Status CurrentStatus();
  void SetStatus(Status status, std::string error = "");
  // The node states of the latest tick (the history's first entry); empty
  // clears the history.
  void SetNodeStates(const std::vector<bosdyn::api::mission::State::NodeStatesAtTick::NodeState>& states);
  void AddQuestion(std::int64_t id, std::string text);
  std::vector<bosdyn::api::mission::State::AnsweredQuestion> Answered() const;

  // The pause time of the last play or restart request.
  std::optional<google::protobuf::Timestamp> LastPauseTime() const;
  // Whether the mission paused at its pause time (not by a request).
  bool PausedAtPauseTime() const;

  void SetPlayStatus(int status);
  // Every play answer carries one lease result of this status (0: none).
  void SetPlayLeaseStatus(int status);
  // Checks the leases of every play with lease_is_current (for example
  // [lease](const auto& l) { return lease->Use(l); }): each gets its lease
  // result, STATUS_OK or STATUS_OLDER, and with any older one the mission
  // does not run. Without it every lease is taken as it comes.
  void FollowLease(std::function<bool(const bosdyn::api::Lease&)> lease_is_current);
  void SetRestartStatus(int status);
  void SetPauseStatus(int status);
  void SetStopStatus(int status);
  void SetLoadStatus(int status);
  void SetDownloadChunkBytes(std::size_t bytes);
  void SetCompileStatus(int status);
  void SetFailedElements(std::map<int, std::string> errors);

  // The mission a walk compiles to.
  static bosdyn::api::mission::Node CompileWalk(const bosdyn::api::autowalk::Walk& walk);

  struct State;

 private:
  RobotDouble* robot_;
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::testing
