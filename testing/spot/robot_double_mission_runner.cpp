/*
 * Plays the robot's mission and autowalk services from a single State that the handlers and the
 * test-side model methods share under one mutex. A mission arrives through a load handler or
 * directly from a test, and State::Load gives it ids and resets its progress. Play and Restart
 * then set it running up to a pause time, and Pause, Stop, answers or SetStatus move it on. No
 * timer runs: the pause time is compared with the robot clock when the state is asked for or a
 * play arrives. The Set...Status methods choose what the handlers answer.
 */
#include "testing/spot/robot_double_mission_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/util/time_util.h>

#include "bosdyn/api/data_chunk.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "corelib/core/mutex.h"
#include "testing/spot/robot_double.h"

namespace tarvo::testing {
namespace {

namespace mission = bosdyn::api::mission;
namespace autowalk = bosdyn::api::autowalk;
using google::protobuf::util::TimeUtil;

// The gRPC code INVALID_ARGUMENT, returned when a request does not parse or lacks a part the
// handler needs.
constexpr int kInvalidArgument = 3;

// Serializes the message and cuts the bytes into DataChunks of at most piece bytes. Ten bytes with
// piece 4 give chunks of 4, 4 and 2, each with total_size 10. piece must be at least 1, or offset
// would not advance; SetDownloadChunkBytes keeps to that.
RobotDouble::Reply Chunked(const google::protobuf::MessageLite& message, std::size_t piece) {
  const std::string bytes = message.SerializeAsString();
  std::vector<bosdyn::api::DataChunk> chunks;
  // The offset == 0 test lets an empty message through once, so it still yields one chunk, with
  // total_size 0; the break then ends the loop.
  for (std::size_t offset = 0; offset < bytes.size() || offset == 0; offset += piece) {
    bosdyn::api::DataChunk& chunk = chunks.emplace_back();
    chunk.set_total_size(bytes.size());
    chunk.set_data(bytes.substr(offset, piece));
    if (bytes.empty()) {
      break;
    }
  }
  // Pointers are taken only once chunks is complete, since emplace_back may move the elements as
  // the vector grows.
  std::vector<const google::protobuf::MessageLite*> out;
  for (const auto& c : chunks) {
    out.push_back(&c);
  }
  return RobotDouble::Reply::Stream(out);
}

// Numbers the tree depth first, a parent before its children. A root with children A and C, where
// A holds B, gives root 1, A 2, B 3, C 4. next is passed by reference so that the count runs on
// across the recursion. Only sequence nodes are descended into; a node of another kind becomes a
// leaf.
void AddNodeInfo(const mission::Node& node, mission::NodeInfo& info, std::int64_t& next,
                 std::map<std::string, std::int64_t>& ids) {
  info.set_id(next++);
  info.set_name(node.name());
  if (node.has_user_data()) {
    *info.mutable_user_data() = node.user_data();
  }
  // emplace keeps the first entry, so when names repeat, the node with the lowest id is the one
  // found by name.
  ids.emplace(node.name(), info.id());
  if (node.has_sequence()) {
    for (const auto& child : node.sequence().children()) {
      AddNodeInfo(child, *info.add_children(), next, ids);
    }
  }
}

}  // namespace

// The data behind the model. The handlers hold it by shared_ptr, so it stays valid for them even
// after the model is released.
struct MissionRunnerModel::State {
  core::Mutex mu;
  std::optional<mission::Node> root TARVO_GUARDED_BY(mu);
  // -1 means that no mission is loaded.
  std::int64_t id TARVO_GUARDED_BY(mu) = -1;
  // Goes up by one with each load that draws its id from here, and is not set back by
  // ClearMission, so those ids do not repeat among themselves.
  std::int64_t next_id TARVO_GUARDED_BY(mu) = 1;
  mission::MissionInfo info TARVO_GUARDED_BY(mu);
  std::map<std::string, std::int64_t> node_ids TARVO_GUARDED_BY(mu);
  // The message that GetState returns: status, error, questions, answers and history all live
  // here.
  mission::State state TARVO_GUARDED_BY(mu);
  // Empty until a play or restart sets the loaded mission running.
  std::optional<google::protobuf::Timestamp> pause_time TARVO_GUARDED_BY(mu);
  // True when the clock ended the run, which tells that pause from one asked for through the Pause
  // handler.
  bool paused_at_pause_time TARVO_GUARDED_BY(mu) = false;
  int play_status TARVO_GUARDED_BY(mu) = mission::PlayMissionResponse::STATUS_OK;
  // 0 means that no scripted lease result is added to the play response.
  int play_lease_status TARVO_GUARDED_BY(mu) = 0;
  std::function<bool(const bosdyn::api::Lease&)> lease_is_current TARVO_GUARDED_BY(mu);
  int restart_status TARVO_GUARDED_BY(mu) = mission::RestartMissionResponse::STATUS_OK;
  int pause_status TARVO_GUARDED_BY(mu) = mission::PauseMissionResponse::STATUS_OK;
  int stop_status TARVO_GUARDED_BY(mu) = mission::StopMissionResponse::STATUS_OK;
  int load_status TARVO_GUARDED_BY(mu) = mission::LoadMissionResponse::STATUS_OK;
  // Shared by the compile and load handlers, so it is cast to the status enum of whichever
  // response is being filled.
  int compile_status TARVO_GUARDED_BY(mu) = autowalk::CompileAutowalkResponse::STATUS_OK;
  std::map<int, std::string> failed_elements TARVO_GUARDED_BY(mu);
  std::size_t chunk_bytes TARVO_GUARDED_BY(mu) = 64 * 1024;

  // A running mission pauses once the robot clock reaches its pause time.
  void ApplyPauseTime(const RobotDouble& robot) TARVO_REQUIRES(mu) {
    if (state.status() != mission::State::STATUS_RUNNING || !pause_time) {
      return;
    }
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(robot.RobotNow().time_since_epoch()).count();
    // The bound is inclusive: with a pause time of 100 s, a clock at exactly 100 s pauses the
    // mission.
    if (now >= TimeUtil::TimestampToNanoseconds(*pause_time)) {
      state.set_status(mission::State::STATUS_PAUSED);
      paused_at_pause_time = true;
    }
  }

  // Replaces the mission and forgets everything about the previous run, including its questions,
  // answers, history and error. The new mission waits in STATUS_UNKNOWN until a play or restart.
  void Load(const mission::Node& node, std::int64_t mission_id) TARVO_REQUIRES(mu) {
    root = node;
    id = mission_id;
    info.Clear();
    // Must be emptied before AddNodeInfo, whose emplace would otherwise keep ids from the previous
    // mission for names that recur.
    node_ids.clear();
    info.set_id(mission_id);
    // Node ids restart at 1 for each mission, apart from the mission ids drawn from next_id.
    std::int64_t next = 1;
    AddNodeInfo(node, *info.mutable_root(), next, node_ids);
    state.Clear();
    state.set_status(mission::State::STATUS_UNKNOWN);
    state.set_mission_id(mission_id);
    pause_time.reset();
    paused_at_pause_time = false;
  }

  // Fills in the scripted status and element errors, then builds the node tree whatever the status
  // is. The decltype picks the response's own status enum, so one template serves both the compile
  // and the load response.
  template <class Response>
  mission::Node Compile(const autowalk::Walk& walk, Response& response) TARVO_REQUIRES(mu) {
    response.set_status(static_cast<std::decay_t<decltype(response.status())>>(compile_status));
    for (const auto& [index, text] : failed_elements) {
      (*response.mutable_failed_elements())[index].add_errors(text);
    }
    return MissionRunnerModel::CompileWalk(walk);
  }

  // Sets a new end for the run; callers set STATUS_RUNNING themselves. A request without a pause
  // time passes the zero timestamp, which a clock past the epoch has already reached, so the next
  // ApplyPauseTime pauses the mission.
  void Run(const google::protobuf::Timestamp& until) TARVO_REQUIRES(mu) {
    pause_time = until;
    paused_at_pause_time = false;
  }
};

// Sets the state to "no mission" before it registers handlers, so even the first GetState sees
// mission id -1.
std::shared_ptr<MissionRunnerModel> MissionRunnerModel::Install(RobotDouble& robot) {
  auto model = std::make_shared<MissionRunnerModel>(robot);
  auto state = std::make_shared<State>();
  model->state_ = state;
  {
    core::MutexLock held(state->mu);
    state->state.set_status(mission::State::STATUS_UNKNOWN);
    state->state.set_mission_id(-1);
  }
  RobotDouble* r = &robot;
  robot.Handle(kMissionGetState, [state, r](const RobotDouble::Call&) {
    core::MutexLock held(state->mu);
    // Must come before the copy, or the client would still see RUNNING after the pause time.
    state->ApplyPauseTime(*r);
    mission::GetStateResponse response;
    *response.mutable_state() = state->state;
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kMissionGetInfo, [state](const RobotDouble::Call&) {
    core::MutexLock held(state->mu);
    mission::GetInfoResponse response;
    // Without a mission, mission_info stays unset, which a client can tell from an empty one.
    if (state->root) {
      *response.mutable_mission_info() = state->info;
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kMissionPlay, [state, r](const RobotDouble::Call& call) {
    mission::PlayMissionRequest request;
    if (!call.Request(request)) {
      return RobotDouble::Reply::Error(kInvalidArgument, "no play request");
    }
    core::MutexLock held(state->mu);
    // Settles an expired run first, so that this play counts as resuming a paused mission.
    state->ApplyPauseTime(*r);
    mission::PlayMissionResponse response;
    response.set_status(static_cast<mission::PlayMissionResponse::Status>(state->play_status));
    if (state->play_lease_status != 0) {
      response.add_lease_use_results()->set_status(
          static_cast<bosdyn::api::LeaseUseResult::Status>(state->play_lease_status));
    }
    // The robot checks every lease the play names; an older one is reported
    // and the mission does not run.
    bool leases_ok = true;
    // The callback is asked about each lease, even after one has failed, so results match the
    // request's order: current, old, current gives OK, OLDER, OK and leaves leases_ok false.
    if (state->lease_is_current) {
      for (const auto& lease : request.leases()) {
        const bool current = state->lease_is_current(lease);
        leases_ok = leases_ok && current;
        response.add_lease_use_results()->set_status(current ? bosdyn::api::LeaseUseResult::STATUS_OK
                                                             : bosdyn::api::LeaseUseResult::STATUS_OLDER);
      }
    }
    if (leases_ok && state->play_status == mission::PlayMissionResponse::STATUS_OK && state->root) {
      const auto status = state->state.status();
      // Play starts a fresh mission or resumes a paused one. One that is already running only gets
      // the new pause time, and one that was stopped or has ended stays as it is until a restart.
      if (status == mission::State::STATUS_PAUSED || status == mission::State::STATUS_UNKNOWN) {
        state->state.set_status(mission::State::STATUS_RUNNING);
      }
      if (state->state.status() == mission::State::STATUS_RUNNING) {
        state->Run(request.pause_time());
      }
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kMissionRestart, [state](const RobotDouble::Call& call) {
    mission::RestartMissionRequest request;
    if (!call.Request(request)) {
      return RobotDouble::Reply::Error(kInvalidArgument, "no restart request");
    }
    core::MutexLock held(state->mu);
    mission::RestartMissionResponse response;
    response.set_status(static_cast<mission::RestartMissionResponse::Status>(state->restart_status));
    // Unlike play, restart runs the loaded mission from any status, so this is the way back from
    // STATUS_STOPPED. Earlier answers are dropped, while questions still open stay open.
    if (state->restart_status == mission::RestartMissionResponse::STATUS_OK && state->root) {
      state->state.set_status(mission::State::STATUS_RUNNING);
      state->state.clear_error();
      state->state.clear_answered_questions();
      state->Run(request.pause_time());
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kMissionPause, [state](const RobotDouble::Call&) {
    core::MutexLock held(state->mu);
    mission::PauseMissionResponse response;
    response.set_status(static_cast<mission::PauseMissionResponse::Status>(state->pause_status));
    // A mission that is not running is left alone, but the response still carries the scripted
    // status. paused_at_pause_time is not set here.
    if (state->pause_status == mission::PauseMissionResponse::STATUS_OK &&
        state->state.status() == mission::State::STATUS_RUNNING) {
      state->state.set_status(mission::State::STATUS_PAUSED);
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kMissionStop, [state](const RobotDouble::Call&) {
    core::MutexLock held(state->mu);
    mission::StopMissionResponse response;
    response.set_status(static_cast<mission::StopMissionResponse::Status>(state->stop_status));
    // Stops a loaded mission in any status; with none loaded only the response is sent.
    if (state->stop_status == mission::StopMissionResponse::STATUS_OK && state->root) {
      state->state.set_status(mission::State::STATUS_STOPPED);
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kMissionAnswer, [state](const RobotDouble::Call& call) {
    mission::AnswerQuestionRequest request;
    if (!call.Request(request)) {
      return RobotDouble::Reply::Error(kInvalidArgument, "no answer request");
    }
    core::MutexLock held(state->mu);
    mission::AnswerQuestionResponse response;
    auto* questions = state->state.mutable_questions();
    // A question moves from the open list to the answered list when its answer comes. A second
    // answer to the same id is then found among the answered ones and gets
    // STATUS_ALREADY_ANSWERED; an id found in neither list gets STATUS_UNKNOWN.
    const auto asked = std::find_if(questions->begin(), questions->end(),
                                    [&](const mission::Question& q) { return q.id() == request.question_id(); });
    if (asked != questions->end()) {
      auto* answered = state->state.add_answered_questions();
      *answered->mutable_question() = *asked;
      answered->set_accepted_answer_code(request.code());
      // Erased only after the copy above, because asked points into this list.
      questions->erase(asked);
      response.set_status(mission::AnswerQuestionResponse::STATUS_OK);
    } else {
      const auto& done = state->state.answered_questions();
      const bool already = std::any_of(done.begin(), done.end(), [&](const mission::State::AnsweredQuestion& a) {
        return a.question().id() == request.question_id();
      });
      response.set_status(already ? mission::AnswerQuestionResponse::STATUS_ALREADY_ANSWERED
                                   : mission::AnswerQuestionResponse::STATUS_UNKNOWN);
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kMissionGetAsChunks, [state](const RobotDouble::Call&) {
    core::MutexLock held(state->mu);
    mission::GetMissionResponse response;
    // With no mission the reply still goes out, without a root and with id -1.
    if (state->root) {
      *response.mutable_root() = *state->root;
    }
    response.set_id(state->id);
    return Chunked(response, state->chunk_bytes);
  });
  robot.Handle(kMissionLoadAsChunks, [state](const RobotDouble::Call& call) {
    mission::LoadMissionRequest request;
    // The joined pieces must parse as one message with a root node and at least one lease.
    if (!request.ParseFromString(call.Joined()) || !request.has_root() || request.leases().empty()) {
      return RobotDouble::Reply::Error(kInvalidArgument, "the pieces do not make a load mission request");
    }
    core::MutexLock held(state->mu);
    mission::LoadMissionResponse response;
    response.set_status(static_cast<mission::LoadMissionResponse::Status>(state->load_status));
    // A scripted failure keeps the previous mission in place and uses up no id.
    if (state->load_status == mission::LoadMissionResponse::STATUS_OK) {
      state->Load(request.root(), state->next_id++);
      *response.mutable_mission_info() = state->info;
    }
    return Chunked(response, state->chunk_bytes);
  });
  robot.Handle(kAutowalkCompile, [state](const RobotDouble::Call& call) {
    autowalk::CompileAutowalkRequest request;
    if (!request.ParseFromString(call.Joined())) {
      return RobotDouble::Reply::Error(kInvalidArgument, "the pieces do not make a compile request");
    }
    // Compiling only answers with the tree; the loaded mission and next_id are untouched.
    core::MutexLock held(state->mu);
    autowalk::CompileAutowalkResponse response;
    *response.mutable_root() = state->Compile(request.walk(), response);
    return Chunked(response, state->chunk_bytes);
  });
  robot.Handle(kAutowalkLoad, [state](const RobotDouble::Call& call) {
    autowalk::LoadAutowalkRequest request;
    if (!request.ParseFromString(call.Joined()) || request.leases().empty()) {
      return RobotDouble::Reply::Error(kInvalidArgument, "the pieces do not make a load request");
    }
    core::MutexLock held(state->mu);
    autowalk::LoadAutowalkResponse response;
    mission::Node root = state->Compile(request.walk(), response);
    // The scripted number is compared with this response's own STATUS_OK. On any other status the
    // earlier mission stays and mission_id is left unset.
    if (response.status() == autowalk::LoadAutowalkResponse::STATUS_OK) {
      state->Load(root, state->next_id++);
      response.set_mission_id(state->id);
    }
    return Chunked(response, state->chunk_bytes);
  });
  return model;
}

// Builds a sequence with one child per walk element and packs the whole walk into the root's user
// data, so it can be unpacked from there later. Two elements give "Autowalk Element 0" with user
// data id "AW-0" and "Autowalk Element 1" with "AW-1". Once loaded, the root has node id 1 and
// element i has node id i + 2.
mission::Node MissionRunnerModel::CompileWalk(const autowalk::Walk& walk) {
  mission::Node root;
  root.set_name(walk.mission_name().empty() ? "Autowalk" : walk.mission_name());
  root.mutable_user_data()->mutable_source_representation()->PackFrom(walk);
  auto* sequence = root.mutable_sequence();
  for (int i = 0; i < walk.elements_size(); ++i) {
    auto* child = sequence->add_children();
    child->set_name("Autowalk Element " + std::to_string(i));
    child->mutable_user_data()->set_id("AW-" + std::to_string(i));
  }
  return root;
}

// Loads without going through a handler, so the scripted load status and the lease requirement do
// not apply.
std::int64_t MissionRunnerModel::LoadMission(const mission::Node& root) {
  core::MutexLock held(state_->mu);
  state_->Load(root, state_->next_id++);
  return state_->id;
}

// next_id does not move, so the next ordinary load takes the number that was already due.
void MissionRunnerModel::LoadMissionWithId(const mission::Node& root, std::int64_t id) {
  core::MutexLock held(state_->mu);
  state_->Load(root, id);
}

// Takes the mission away along with its questions, answers and history. Scripted statuses, the
// lease check and next_id are kept.
void MissionRunnerModel::ClearMission() {
  core::MutexLock held(state_->mu);
  state_->root.reset();
  state_->id = -1;
  state_->info.Clear();
  state_->node_ids.clear();
  state_->state.Clear();
  state_->state.set_mission_id(-1);
  state_->pause_time.reset();
}

std::optional<mission::Node> MissionRunnerModel::Root() const {
  core::MutexLock held(state_->mu);
  return state_->root;
}

std::int64_t MissionRunnerModel::MissionId() const {
  core::MutexLock held(state_->mu);
  return state_->id;
}

mission::MissionInfo MissionRunnerModel::Info() const {
  core::MutexLock held(state_->mu);
  return state_->info;
}

// Returns 0 for a name that is not in the loaded mission; real ids start at 1.
std::int64_t MissionRunnerModel::NodeId(const std::string& name) const {
  core::MutexLock held(state_->mu);
  const auto it = state_->node_ids.find(name);
  return it == state_->node_ids.end() ? 0 : it->second;
}

// Not const, since reading the status may first pause the mission. It reads the robot's clock, so
// the robot must still exist.
MissionRunnerModel::Status MissionRunnerModel::CurrentStatus() {
  core::MutexLock held(state_->mu);
  state_->ApplyPauseTime(*robot_);
  return state_->state.status();
}

// Sets the status directly, with no check of the current one, and replaces the error even when the
// new one is empty. The pause time is kept: after setting STATUS_RUNNING, a pause time already
// past pauses the mission at the next check.
void MissionRunnerModel::SetStatus(Status status, std::string error) {
  core::MutexLock held(state_->mu);
  state_->state.set_status(status);
  state_->state.set_error(std::move(error));
}

// Replaces the history with a single tick that holds these states. An empty vector leaves no tick
// at all, rather than one without nodes.
void MissionRunnerModel::SetNodeStates(const std::vector<mission::State::NodeStatesAtTick::NodeState>& states) {
  core::MutexLock held(state_->mu);
  state_->state.clear_history();
  if (states.empty()) {
    return;
  }
  auto* tick = state_->state.add_history();
  for (const auto& s : states) {
    *tick->add_node_states() = s;
  }
}

// Call it after loading, because Load discards open questions.
void MissionRunnerModel::AddQuestion(std::int64_t id, std::string text) {
  core::MutexLock held(state_->mu);
  auto* q = state_->state.add_questions();
  q->set_id(id);
  q->set_text(std::move(text));
}

// Returns copies, so the result stays usable after the lock is released and the state changes.
std::vector<mission::State::AnsweredQuestion> MissionRunnerModel::Answered() const {
  core::MutexLock held(state_->mu);
  return {state_->state.answered_questions().begin(), state_->state.answered_questions().end()};
}

// The value outlasts a pause or stop; loading or clearing a mission empties it.
std::optional<google::protobuf::Timestamp> MissionRunnerModel::LastPauseTime() const {
  core::MutexLock held(state_->mu);
  return state_->pause_time;
}

// Reports the flag as last set and does not look at the clock. After moving the clock, call
// CurrentStatus or send a GetState first.
bool MissionRunnerModel::PausedAtPauseTime() const {
  core::MutexLock held(state_->mu);
  return state_->paused_at_pause_time;
}

// Any value but STATUS_OK makes play answer with it and leave the mission's status and pause time
// unchanged.
void MissionRunnerModel::SetPlayStatus(int status) {
  core::MutexLock held(state_->mu);
  state_->play_status = status;
}
// Play calls the function while holding mu, so it should not call back into this model. An empty
// function turns the check off.
void MissionRunnerModel::FollowLease(std::function<bool(const bosdyn::api::Lease&)> lease_is_current) {
  core::MutexLock held(state_->mu);
  state_->lease_is_current = std::move(lease_is_current);
}

void MissionRunnerModel::SetPlayLeaseStatus(int status) {
  core::MutexLock held(state_->mu);
  state_->play_lease_status = status;
}
void MissionRunnerModel::SetRestartStatus(int status) {
  core::MutexLock held(state_->mu);
  state_->restart_status = status;
}
void MissionRunnerModel::SetPauseStatus(int status) {
  core::MutexLock held(state_->mu);
  state_->pause_status = status;
}
void MissionRunnerModel::SetStopStatus(int status) {
  core::MutexLock held(state_->mu);
  state_->stop_status = status;
}
void MissionRunnerModel::SetLoadStatus(int status) {
  core::MutexLock held(state_->mu);
  state_->load_status = status;
}
// Raised to at least 1, since Chunked advances by this amount.
void MissionRunnerModel::SetDownloadChunkBytes(std::size_t bytes) {
  core::MutexLock held(state_->mu);
  state_->chunk_bytes = std::max<std::size_t>(bytes, 1);
}
void MissionRunnerModel::SetCompileStatus(int status) {
  core::MutexLock held(state_->mu);
  state_->compile_status = status;
}
// Replaces the whole map, keyed by element index. The errors alone do not fail a load;
// SetCompileStatus decides that.
void MissionRunnerModel::SetFailedElements(std::map<int, std::string> errors) {
  core::MutexLock held(state_->mu);
  state_->failed_elements = std::move(errors);
}

}  // namespace tarvo::testing
