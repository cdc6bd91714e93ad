// Missions: the agent's side of the robot's mission runner.
//
// The client plays, restarts, pauses and stops the mission loaded on the
// robot, answers its questions and reads its state and node tree. Playing
// blocks: PlayMission returns when the mission has ended, failed, been
// stopped or paused, or the caller's context ends. While it runs, the play
// loop renews the play request once a second, each with the loop's sublease
// advanced by one and a pause time 3 s ahead on the robot's clock, so the
// robot pauses the mission by itself 3 s after the agent falls silent. Any
// other sublease taken later (another play, a pause, a robot command) makes
// the loop's outdated, and the loop ends with "outdated sublease". One play
// loop runs at a time per client; a second play or restart is refused with
// "mission already in progress" before it takes a sublease, so it cannot
// end the running loop.
//
// Reports. PublishMissionInfo reads the mission's state every second and
// publishes it ("missions/missionInfo") with a report of the current run
// ("missions/liveMissionReport", and once "missions/finalMissionReport"
// when the run ends). A run the agent's play loop started ends with the
// loop's result, handed over within 5 s; any other run ends when the robot
// reports it no longer running (a single paused reading is ignored).
//
// Storage. Missions are kept by name in the configuration group "missions"
// (never managed remotely): {"rootNode": base64 of the root node's wire
// form, "missionID": the robot's id, "spotModel": the robot facts as a JSON
// text}. Writes and deletes are serialised by the client: each reads,
// changes and rewrites the whole "configitems" object, so two at once would
// otherwise lose one. Missions cross to and from the robot in chunks of at
// most 204,800 bytes.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/commands/command_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/client/time/time_client.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/topic_schema.h"

namespace bosdyn::api::autowalk {
class Walk;
}  // namespace bosdyn::api::autowalk

namespace bosdyn::api::mission {
class GetInfoResponse;
class GetMissionResponse;
class GetStateResponse;
class LoadMissionResponse;
class Node;
}  // namespace bosdyn::api::mission

namespace tarvo::spot {

inline constexpr std::string_view kMissionsConfigGroup = "missions";
inline constexpr std::string_view kQuestionsToAnswerTopic = "missions/questionsToAnswer";
inline constexpr std::string_view kMissionStartTopic = "missions/missionStart";
inline constexpr std::string_view kMissionSuccessTopic = "missions/missionSuccess";
inline constexpr std::string_view kMissionFailedTopic = "missions/missionFailed";
inline constexpr std::string_view kMissionInfoTopic = "missions/missionInfo";
inline constexpr std::string_view kLiveMissionReportTopic = "missions/liveMissionReport";
inline constexpr std::string_view kFinalMissionReportTopic = "missions/finalMissionReport";
inline constexpr std::string_view kMissionsSavedToDiskTopic = "missions/missionsSavedToDisk";
// The topics the client publishes on, in the order they are advertised.
TopicSchemas MissionTopics();

// The period of the play loop's renewals.
inline constexpr std::chrono::seconds kPlayMissionCheckInInterval{1};
// The period of the mission-info and stored-missions publications.
inline constexpr std::chrono::seconds kPublishMissionInfoInterval{1};
// How long the play loop offers its result to the mission-info task.
inline constexpr std::chrono::seconds kMissionReportErrorSendTimeout = 5 * kPublishMissionInfoInterval;
// How far ahead on the robot's clock each play request has the robot pause.
inline constexpr std::chrono::seconds kMissionPauseTimeAhead{3};
// The largest piece of a mission upload.
inline constexpr std::size_t kMissionChunkBytes = 204800;

// "mission already in progress".
extern const ErrorKind ErrMissionAlreadyInProgress;
// "no mission name provided".
extern const ErrorKind ErrNoMissionName;
// "no mission loaded on spot".
extern const ErrorKind ErrNoMissionLoadedOnSpot;

// The settings of a play or restart.
struct PlayMissionSettings {
  bool DisableDirectedExploration = false;    // "disableDirectedExploration"
  bool DisableAlternateRouteFinding = false;  // "disableAlternateRouteFinding"
  bool FollowStrictPath = false;              // "followStrictPath": strict path mode
  bool AvoidGroundClutter = false;            // "avoidGroundClutter": clutter from footfalls
};

// The settings used when none are given.
PlayMissionSettings DefaultPlayMissionSettings();

// One stored mission as reported: {"mission_name", "mission_id",
// "spot_model" (left out when absent)}.
struct StoredMissionInfo {
  std::string MissionName;
  std::int64_t MissionID = 0;
  std::shared_ptr<const SpotModel> Model;
};
nlohmann::json StoredMissionInfoJSON(const StoredMissionInfo& info);

using MetresTravelledFunc = std::function<Result<double>(const Context&)>;
using DurationInMotionFunc = std::function<Result<std::chrono::nanoseconds>(const Context&)>;

class MissionClient {
 public:
  virtual ~MissionClient() = default;

  virtual Status AnswerQuestion(const Context& ctx, std::int64_t question_id, std::int64_t code) = 0;
  // Offers the "missions/..." services, in their fixed order.
  virtual void OfferServices(integration::Face& face) = 0;
  virtual Status DeleteAllMissionsFromDisk() = 0;
  virtual Status DeleteMissionFromDisk(const std::string& name) = 0;
  virtual Status Dial() = 0;
  virtual Result<bosdyn::api::mission::GetMissionResponse> DownloadMissionFromSpot(const Context& ctx) = 0;
  virtual Status DownloadMissionFromSpotAndWriteToDisk(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::int64_t> GetIDOfCurrentMissionOnSpot(const Context& ctx) = 0;
  virtual Result<bosdyn::api::mission::GetInfoResponse> GetInfo(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<bosdyn::api::autowalk::Walk>> GetMissionAsAutowalk(const Context& ctx) = 0;
  virtual Result<bosdyn::api::mission::GetStateResponse> GetState(const Context& ctx) = 0;
  virtual std::vector<StoredMissionInfo> GetStoredMissionInfo() = 0;
  virtual bool IsMissionInProgress() = 0;
  virtual Status PauseMission(const Context& ctx) = 0;
  virtual Status PlayMission(const Context& ctx, std::optional<PlayMissionSettings> settings) = 0;
  // Runs until ctx ends.
  virtual void PublishMissionInfo(const Context& ctx) = 0;
  // Publishes {"missions": [...]} every second while subscribed, until ctx
  // ends.
  virtual void PublishStoredMissions(const Context& ctx) = 0;
  virtual Status ReadMissionFromDiskAndUploadToSpot(const Context& ctx, const std::string& name) = 0;
  virtual Status RestartMission(const Context& ctx, std::optional<PlayMissionSettings> settings) = 0;
  virtual void SetGetDurationInMotionFunc(DurationInMotionFunc f) = 0;
  virtual void SetGetMetresTravelledFunc(MetresTravelledFunc f) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  virtual void SetSpotModel(SpotModel model) = 0;
  virtual Status StopMission(const Context& ctx) = 0;
  virtual Result<bosdyn::api::mission::LoadMissionResponse> UploadMissionToSpot(
      const Context& ctx, const bosdyn::api::mission::Node& root) = 0;
  // "nil getMetresTravelledFunc", "nil getDurationInMotionFunc", "nil
  // redialClient", "nil dialFunc", in that order.
  virtual Status VerifyCallbacks() = 0;
};

// Makes the group "missions" through the ConfigManager of ctx's registry,
// dials, and loads the stored mission list.
Result<std::unique_ptr<MissionClient>> NewMissionClient(const Context& ctx, LeaseClient* lease,
                                                        TimeClient* time,
                                                        CommandClient* command, DialFunc dial,
                                                        std::shared_ptr<SpotSourcer> sourcer, logging::Logger log);

// The "rootNode" text: standard base64 of the node's wire form, and back.
Result<std::string> MarshalRootNodeAndEncodeToBase64String(const bosdyn::api::mission::Node& root);
Result<bosdyn::api::mission::Node> DecodeBase64StringAndUnmarshalToRootNode(std::string_view text);

}  // namespace tarvo::spot
