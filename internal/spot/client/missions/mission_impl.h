// The mission client's implementation, shared by its source files and its
// tests. Include from .cpp files only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "bosdyn/api/mission/mission.grpc.pb.h"
#include "bosdyn/api/mission/nodes.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/weak.h"
#include "internal/config/group/config_manager.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/client/missions/mission_client.h"

namespace tarvo::spot {

namespace mission_api = bosdyn::api::mission;

// The name of a mission state's status ("STATUS_RUNNING").
std::string MissionStatusName(int status);

// The time intervals of the client; tests may shorten the hand-over.
struct MissionTimings {
  std::chrono::nanoseconds play_check_in = kPlayMissionCheckInInterval;
  std::chrono::nanoseconds publish = kPublishMissionInfoInterval;
  std::chrono::nanoseconds report_send_timeout = kMissionReportErrorSendTimeout;
};

// One node state of a tick as published: {"name", "id", "result", "error"}.
struct MissionNodeInfo {
  std::string Name;
  std::int64_t Id = 0;
  std::string Result;
  std::string Error;
};

// One action node of a run: {"name", "timestamp"}.
struct NodeReport {
  std::string Name;
  std::string Timestamp;
  std::int64_t NodeId = 0;
};

struct MissionReport {
  bool finishedUpdating = false;
  std::string MissionName;
  std::int64_t MissionID = 0;
  std::vector<NodeReport> NodesReport;
  std::string MissionError;
  bool RunByAgent = false;
  std::optional<std::vector<mission_api::Question>> QuestionsAsked;
  std::optional<std::vector<mission_api::State::AnsweredQuestion>> QuestionsAnswered;
  double startingMetresTravelled = 0;
  double MetresTravelled = 0;
  std::chrono::nanoseconds startingDurationInMotion{0};
  std::string DurationInMotion;
  time::TimePoint startTime{};
  std::string StartTime;
  std::string FinishTime;
  std::string MissionDuration;
  std::shared_ptr<const bosdyn::api::autowalk::Walk> decodedAutowalk;
  std::vector<std::string> elementNames;
};

// The report's published form (a copy: later ticks change the record).
nlohmann::json MissionReportJSON(const MissionReport& report);
nlohmann::json MissionNodeInfoJSON(const MissionNodeInfo& info);

// An agent-clock time as the reports write it: "2006-01-02
// 15:04:05.123456789 +0000 UTC m=+12.000000000" (fraction without trailing
// zeros, the zone's offset and abbreviation, then the steady clock's
// reading in seconds).
std::string MissionTimeText(time::TimePoint t);

// The nodes of one tick.
struct NodesExtractedAtTick {
  std::vector<std::string> runningNodes;
  std::vector<MissionNodeInfo> actionNodes;
  std::vector<MissionNodeInfo> errorNodes;
  std::vector<MissionNodeInfo> nodeStates;
};

// The play loop's result as handed to the report: an error, or none.
using MissionResult = std::optional<Error>;

class DefaultMissionClient final : public ClientBase<MissionClient> {
 public:
  DefaultMissionClient(LeaseClient* lease, TimeClient* time,
                       CommandClient* command, DialFunc dial, std::shared_ptr<SpotSourcer> sourcer,
                       logging::Logger log);

  // Service calls under way end before anything they use goes.
  ~DefaultMissionClient() override { weak_.Invalidate(); }

  void SetConfigGroup(std::shared_ptr<config::ConfigGroup> group) { config_group_ = std::move(group); }
  void SetTimings(MissionTimings timings) { timings_ = timings; }

  // Play, state and questions.
  Status AnswerQuestion(const Context& ctx, std::int64_t question_id, std::int64_t code) override;
  Status Dial() override;
  Result<mission_api::GetInfoResponse> GetInfo(const Context& ctx) override;
  Result<mission_api::GetStateResponse> GetState(const Context& ctx) override;
  bool IsMissionInProgress() override { return is_mission_in_progress_.load(); }
  Status PauseMission(const Context& ctx) override;
  Status PlayMission(const Context& ctx, std::optional<PlayMissionSettings> settings) override;
  Status RestartMission(const Context& ctx, std::optional<PlayMissionSettings> settings) override;
  void SetGetDurationInMotionFunc(DurationInMotionFunc f) override;
  void SetGetMetresTravelledFunc(MetresTravelledFunc f) override;
  void SetSpotModel(SpotModel model) override;
  Status StopMission(const Context& ctx) override;
  Status VerifyCallbacks() override;
  bool IsMissionRunByAgent() const;

  // Reports.
  void PublishMissionInfo(const Context& ctx) override;
  // One tick of the mission-info task (paused filter included).
  void MissionInfoTick(const Context& ctx, int& paused_count);
  MissionReport Report() const;

  // Storage and transfer.
  Status DeleteAllMissionsFromDisk() override;
  Status DeleteMissionFromDisk(const std::string& name) override;
  Result<mission_api::GetMissionResponse> DownloadMissionFromSpot(const Context& ctx) override;
  Status DownloadMissionFromSpotAndWriteToDisk(const Context& ctx, const std::string& name) override;
  Result<std::int64_t> GetIDOfCurrentMissionOnSpot(const Context& ctx) override;
  Result<std::shared_ptr<bosdyn::api::autowalk::Walk>> GetMissionAsAutowalk(const Context& ctx) override;
  std::vector<StoredMissionInfo> GetStoredMissionInfo() override;
  void PublishStoredMissions(const Context& ctx) override;
  Status ReadMissionFromDiskAndUploadToSpot(const Context& ctx, const std::string& name) override;
  Result<mission_api::LoadMissionResponse> UploadMissionToSpot(const Context& ctx,
                                                               const mission_api::Node& root) override;
  Status UpdateStoredMissionInfo();
  Status WriteMissionToDisk(const mission_api::Node& root, std::int64_t id, const std::string& name);
  struct StoredMission {
    mission_api::Node root;
    std::int64_t id = 0;
  };
  Result<StoredMission> ReadMissionFromDisk(const std::string& name);

  // Services.
  void OfferServices(integration::Face& face) override;

 private:
  SpotModel GetSpotModel() const;

  // Play loop.
  Status PlayOrRestartMission(const Context& ctx, const PlayMissionSettings& settings, bosdyn::api::Lease sublease);
  Status RestartMissionWithLease(const Context& ctx, const PlayMissionSettings& settings,
                                 bosdyn::api::Lease sublease);
  Status PlayLoop(const Context& ctx, const PlayMissionSettings& settings, bosdyn::api::Lease sublease);
  Status SendPlayMissionRequest(const Context& ctx, const PlayMissionSettings& settings, bosdyn::api::Lease& sublease,
                                bool first);
  Status SendRestartMissionRequest(const Context& ctx, const PlayMissionSettings& settings,
                                   const bosdyn::api::Lease& sublease);
  Result<mission_api::PlaySettings> MakePlaySettings(const PlayMissionSettings& settings) const;
  Status EnsureSingletonMission();
  void SetMissionStartedByAgentToFalse();
  void SetManuallyStopped(bool stopped);
  bool ManuallyStopped() const;
  void SendMissionErrorForReporting(MissionResult result);
  void PublishMissionQuestions(const mission_api::State& state);
  void PublishMissionComplete(const MissionResult& result);
  // Sends the value on the topic while somebody subscribes to it.
  void Publish(std::string_view topic, const nlohmann::json& value);
  template <class Request, class Response>
  Status PauseOrStop(const Context& ctx, bool pause);

  // Reports.
  void UpdateMissionReport(const Context& ctx, const mission_api::GetStateResponse& state);
  void CreateNewMissionReport(const Context& ctx);
  void PublishFinalMissionReport(const Context& ctx, const MissionResult& result);
  void UpdateMissionReportMetricsUnsafe(const Context& ctx) TARVO_REQUIRES(mission_report_lock_);
  void UpdateMissionReportWithQuestions(const mission_api::State& state);
  void UpdateMissionReportActionNodes(const std::vector<MissionNodeInfo>& nodes);
  Status UpdateStoredNodeInfo(const Context& ctx);
  Result<NodesExtractedAtTick> ExtractNodesFromTick(const mission_api::State::NodeStatesAtTick& tick);
  std::optional<std::string> IsActionNode(std::int64_t id);
  Result<std::string> GetValidNodeNameFromStorage(std::int64_t index);
  void DecodeAndStoreAutowalkUnsafe(const mission_api::GetMissionResponse& mission)
      TARVO_REQUIRES(mission_report_lock_);

  // Storage.
  Result<nlohmann::json> GetConfigItems();
  Status SetConfigItems(const nlohmann::json& items);

  LeaseClient* const lease_;
  TimeClient* const time_;
  CommandClient* const command_;
  const std::shared_ptr<SpotSourcer> sourcer_;
  const logging::Logger log_;
  MissionTimings timings_;

  mutable core::SharedMutex mission_service_client_lock_;
  std::shared_ptr<grpc::Channel> channel_ TARVO_GUARDED_BY(mission_service_client_lock_);
  std::unique_ptr<mission_api::MissionService::Stub> mission_service_client_;

  std::atomic<bool> is_mission_in_progress_{false};
  mutable core::SharedMutex is_mission_run_by_agent_lock_;
  bool is_mission_run_by_agent_ TARVO_GUARDED_BY(is_mission_run_by_agent_lock_) = false;
  mutable core::SharedMutex is_mission_manually_stopped_lock_;
  bool is_mission_manually_stopped_ TARVO_GUARDED_BY(is_mission_manually_stopped_lock_) = false;

  // The play loop's result, handed to the mission-info task (a rendezvous).
  core::Channel<MissionResult> mission_report_error_chan_{0};
  // Only the mission-info task reads and writes these two.
  std::optional<mission_api::GetStateResponse> mission_report_previous_response_;
  mutable core::SharedMutex node_info_lock_;
  std::map<std::int64_t, mission_api::NodeInfo> node_info_ TARVO_GUARDED_BY(node_info_lock_);
  mutable core::SharedMutex mission_report_lock_;
  MissionReport mission_report_ TARVO_GUARDED_BY(mission_report_lock_);

  // Serialises writes and deletes of the stored missions (each rewrites the
  // whole "configitems").
  core::Mutex disk_write_lock_;
  mutable core::SharedMutex mission_storage_lock_;
  std::vector<std::string> mission_names_stored_to_disk_ TARVO_GUARDED_BY(mission_storage_lock_);
  std::vector<StoredMissionInfo> mission_info_stored_to_disk_ TARVO_GUARDED_BY(mission_storage_lock_);
  std::shared_ptr<config::ConfigGroup> config_group_;

  mutable core::SharedMutex spot_model_lock_;
  SpotModel spot_model_ TARVO_GUARDED_BY(spot_model_lock_);

  mutable core::Mutex wiring_mu_;
  MetresTravelledFunc get_metres_travelled_ TARVO_GUARDED_BY(wiring_mu_);
  DurationInMotionFunc get_duration_in_motion_ TARVO_GUARDED_BY(wiring_mu_);

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultMissionClient> weak_{this};
};

}  // namespace tarvo::spot
