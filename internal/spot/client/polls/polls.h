// The polling and publishing tasks of one connection to the robot. Each
// either hands over to the client whose data it publishes, which loops
// until the context ends, or runs on a periodic task of its own: the world
// objects, the local grids and the images (the clients' polls) and the
// robot's facts on "diagnostics/spotModel" every second. They start in
// this order:
//
//   pollRobotState, pollRobotMetrics, pollWorldObjects, pollLocalGridState,
//   pollImages, pollGraphInfo, pollMissionInfo, pollMissionsSavedToDisk,
//   pollGraphsSavedToDisk, pollAutowalksSavedToDisk, pollLeaseStatus,
//   pollEstopInfo, then pollSpotcamData and pollSpotcamLedBrightness with a
//   Spot CAM, pollDockingState on the enterprise model, then
//   publishRobotID, publishDataStreams, publishMetadataStreams,
//   publishControlStatus, publishKeepAliveStatus, publishFaults.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/periodic.h"
#include "corelib/core/task.h"
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"
#include "internal/spot/client/images/image_client.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/client/world/world_client.h"
#include "internal/spot/common/common.h"

namespace tarvo::spot {

class Client;

inline constexpr std::string_view kSpotModelTopic = "diagnostics/spotModel";
// The period of "diagnostics/spotModel".
inline constexpr std::chrono::seconds kSpotModelPeriod{1};

struct PollsConfig {
  // The tasks use its sub-clients: it outlives the polls.
  std::shared_ptr<Client> set;
  // The robot's facts when the polls start: which of them run.
  SpotModel model;
  // The facts published every kSpotModelPeriod.
  std::function<SpotModel()> currentModel;
  // Outlives the polls.
  SpotSourcer* sourcer = nullptr;
  // The image sources subscribed now.
  ImageSourcesFunc imageSources;
  std::chrono::nanoseconds worldObjectsPeriod{0};
  std::chrono::nanoseconds localGridsPeriod{0};
  std::chrono::nanoseconds imagesPeriod{0};
  // Handed to the GraphNav client's graph publishing.
  std::chrono::nanoseconds downloadGraphInterval{0};
  std::vector<DataStream> dataStreams;
  std::vector<DataStream> metadataStreams;
  logging::Logger log;
};

class Polls {
 public:
  // Starts every task on ctx.
  Polls(const Context& ctx, PollsConfig config);
  // Stop.
  ~Polls();
  Polls(const Polls&) = delete;
  Polls& operator=(const Polls&) = delete;

  // Ends every task and waits for them.
  void Stop();
  // The tasks' names, in start order.
  const std::vector<std::string>& Names() const { return names_; }

 private:
  void HandOver(const char* name, std::function<void(const Context&)> task);
  void Periodic(const char* name, std::unique_ptr<core::PeriodicTask> task);

  std::vector<std::string> names_;
  core::TaskGroup handovers_;
  std::vector<std::unique_ptr<core::PeriodicTask>> periodic_;
  std::unique_ptr<LocalGridsPoll> grids_;
};

}  // namespace tarvo::spot
