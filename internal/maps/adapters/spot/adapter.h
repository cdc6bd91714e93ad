// SpotGraphNavAdapter, type "spot": keeps a dynamic map in step with the
// GraphNav map of the Spot robot that the agent's Spot component drives.
//
// Settings, after the common layer settings ("outputMode", default
// "voxeltiler"; "disabled" turns the waypoint voxel tilers off):
//   "frame"             the seed frame node's name (default "seed", one
//                       leading "/" dropped; a value that is not a string is
//                       ignored);
//   "maxSnapshotBytes"  the largest snapshot the adapter stores (default
//                       256 MiB); a larger download is refused.
//
// Run. Without a Spot graph provider the adapter logs "error getting spot
// component" and does nothing. Otherwise it subscribes to the Spot
// component's "graphnav/graph" and publishes its uptime every second
// ("adapters/<name>/uptime"). Deliveries only keep the newest message per
// topic and hand it to the adapter's one worker (the base's core::Serial),
// so downloads from the robot never hold up a telemetry delivery, and an
// adapter whose robot sends nothing holds no thread. When the run context
// ends, the worker is finished before the clean-up returns.
//
// Mirroring a graph (mirror.cpp). A graph that differs from what was last
// mirrored is converted (converter.h) and merged into the map under the
// adapter's context key; then each waypoint snapshot not yet stored is
// downloaded, its world objects and point cloud added below the waypoint
// (snapshot_content.cpp), its point data emptied (unless output is
// "disabled") and the rest stored as a snapshot file of the map, named by
// its hash, which the waypoint's "bdSnapshot" then carries. Edge snapshots
// are stored as downloaded. Downloads happen outside every map transaction;
// the references are written afterwards in short transactions, once the
// node or edge is found still to want that snapshot. A graph without
// waypoints clears the Spot part of the map.
//
// The Spot part of a map (IsGraphNavNode, IsAdapterNode): waypoints and
// objects; "FRAME" nodes with an edge to one of them (seed, odometry);
// voxel tilers hanging from one of them or the terrain tiler; and the voxel
// layers and frames hanging from any of these. Other adapters' content, the
// live pose, the vision frame and the route are not part of it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/serial.h"
#include "corelib/core/timer.h"
#include "corelib/graph/accessors.h"
#include "corelib/graph/events.h"
#include "internal/maps/adapters/spot/converter.h"
#include "internal/maps/common/transaction/reporter.h"
#include "internal/maps/common/adapter_base.h"

namespace bosdyn::api {
class SE3Pose;
}  // namespace bosdyn::api

namespace bosdyn::api::graph_nav {
class Graph;
class Waypoint;
class WaypointSnapshot;
}  // namespace bosdyn::api::graph_nav

namespace tarvo::types {
class SpotGraphProvider;
class Suppression;
}  // namespace tarvo::types

namespace tarvo::maps::spot {

inline constexpr std::string_view kAdapterType = "spot";
inline constexpr std::string_view kTerrainTilerID = "bd.spot.localgrids.terrain";
inline constexpr std::string_view kLivePoseID = "spot-pose-seed-live";
inline constexpr std::string_view kLivePoseType = "bd.spot.pose.seed.live.v1";
inline constexpr std::string_view kVisionFrame = "vision";
inline constexpr std::string_view kVoxelTilerType = "voxels.tiler.v1";
inline constexpr std::uint64_t kDefaultMaxSnapshotBytes = std::uint64_t{256} << 20;

// The value the adapter's run context carries, under which its own map
// writes are known: the context key "spot-adapter".
struct AdapterCtxKey {
  const void* adapter = nullptr;
};

class SpotGraphNavAdapter final : public DefaultVoxelAdapter,
                                  public std::enable_shared_from_this<SpotGraphNavAdapter> {
 public:
  // The registry's constructor.
  static Result<std::shared_ptr<Adapter>> New(const std::string& name, std::shared_ptr<const maps::ComponentDependencies> deps,
                                              const nlohmann::json& settings, logging::Logger log);

  ~SpotGraphNavAdapter() override;

  void Run(const Context& ctx) override;
  std::string Type() const override { return std::string(kAdapterType); }

  // The Spot component's topics the adapter follows, in subscription order.
  enum class Topic : std::size_t { kGraph, kLocalization, kKinematicState, kLocalGrids, kRoute, kCount };

  // A message of the topic as its subscription delivers it (from any task):
  // kept as the topic's newest and handled on the worker.
  void Deliver(Topic topic, const types::TelemetryMessagePtr& message);
  void ReceiveGraph(const types::TelemetryMessagePtr& message) { Deliver(Topic::kGraph, message); }

  // The seed frame's node id.
  const std::string& AnchorFrame() const { return anchorFrame_; }
  std::uint64_t MaxSnapshotBytes() const { return maxSnapshotBytes_; }

  // A new map of the Spot part of map that goes onto the robot: its
  // GraphNav nodes with their data and external data, and the traversable,
  // observation and TRANSFORM edges among them.
  static Result<std::shared_ptr<graph::Map>> ExtractSpotRelevantMap(const Context& ctx, graph::Map& map);

  static bool IsGraphNavNode(const graph::MapReadAccessor& map, std::string_view id);
  static bool IsAdapterNode(const graph::MapReadAccessor& map, std::string_view id);

  // Deletes the Spot part of the map and forgets what was mirrored. Only on
  // the worker (or before Run).
  Status ClearMap(const Context& ctx);

 private:
  SpotGraphNavAdapter() = default;

  void stop();
  void handle(Topic topic);
  Status subscribe(const Context& runCtx);

  // live.cpp, on the worker.
  void receiveSeedPose(const Context& ctx, const types::TelemetryMessagePtr& message);
  void receiveVisionPose(const Context& ctx, const types::TelemetryMessagePtr& message);
  void receiveRemainingRoute(const Context& ctx, const types::TelemetryMessagePtr& message);
  // terrain.cpp, on the worker.
  void receiveLocalGrid(const Context& ctx, const types::TelemetryMessagePtr& message);

  // The update lock, held while a graph is mirrored and from the start to
  // the end of a transaction of another writer (a state under mu_, never a
  // mutex held across jobs).
  bool tryHoldUpdate();
  // Waits until the lock is free or either context ends; false then.
  bool holdUpdate(const Context& ctx, const Context& transaction);
  void releaseUpdate();

  // events.cpp: the map's events, one at a time on events_.
  void startEvents(const Context& runCtx);
  void onMapEvent(const Context& runCtx, const std::shared_ptr<const graph::mapEvent>& event);
  void endTransaction(const Context& runCtx);
  bool isGraphNavEdgeEvent(const Context& ctx, const graph::EdgeEventDetails& details);
  Status loadMapOntoSpot(const Context& ctx);
  Status uploadWaypointSnapshots(const Context& ctx, const SnapshotList& snapshots);
  Status uploadEdgeSnapshots(const Context& ctx, const SnapshotList& snapshots);
  Result<std::string> readStoredSnapshot(const graph::ExternalData& ref);

  // mirror.cpp, on the worker.
  void receiveGraph(const Context& ctx, const types::TelemetryMessagePtr& message);
  void handleEmptyMap(const Context& ctx);
  Result<bool> isMapEmpty(const Context& ctx);
  Result<bool> isSameGraph(const Context& ctx, const bosdyn::api::graph_nav::Graph& graph);
  Result<bool> updateMap(const Context& ctx, const bosdyn::api::graph_nav::Graph& graph);
  Status ingestWaypointSnapshots(const Context& ctx, const bosdyn::api::graph_nav::Graph& graph);
  Result<bool> ingestWaypointSnapshot(const Context& ctx, const bosdyn::api::graph_nav::Waypoint& waypoint);
  Status ingestEdgeSnapshots(const Context& ctx);
  Result<std::string> download(const Context& ctx, bool waypoint, const std::string& snapshotID);

  // snapshot_content.cpp, on the worker.
  Status addVoxelNodeAndIngestPoints(const Context& ctx, const bosdyn::api::graph_nav::Waypoint& waypoint,
                                     const bosdyn::api::graph_nav::WaypointSnapshot& snapshot);
  void addSnapshotWorldObjectsToMap(const Context& ctx, const bosdyn::api::graph_nav::WaypointSnapshot& snapshot,
                                    const std::string& waypointID);

  std::shared_ptr<maps::DynamicMap> dynamicMap() const { return DynamicMap.lock(); }

  std::string anchorFrame_ = "seed";
  std::uint64_t maxSnapshotBytes_ = kDefaultMaxSnapshotBytes;
  std::shared_ptr<types::Suppression> logSuppressor_;

  // Touched only by the worker's jobs, one at a time.
  std::map<std::string, bosdyn::api::SE3Pose> anchorPoses_;
  std::map<std::string, std::string> snapshotsSaved_;
  std::shared_ptr<types::SpotGraphProvider> spotComponent_;
  // Taken from the first terrain grid and kept.
  std::optional<maps::VoxelMapConfig> localGridConfig_;

  core::Mutex mu_;
  std::optional<Context> runCtx_ TARVO_GUARDED_BY(mu_);
  std::optional<CancelFunc> cancelRun_ TARVO_GUARDED_BY(mu_);
  bool stopped_ TARVO_GUARDED_BY(mu_) = false;
  // Per topic, the newest message not yet taken by the worker, and whether
  // a job of the worker will take it.
  struct Slot {
    types::TelemetryMessagePtr newest;
    bool queued = false;
  };
  std::array<Slot, static_cast<std::size_t>(Topic::kCount)> slots_ TARVO_GUARDED_BY(mu_);
  std::string remainingRouteParentNodeID_;
  // The update lock: held while a graph is mirrored and during another
  // writer's transaction; a graph that finds it held is dropped.
  bool updateHeld_ TARVO_GUARDED_BY(mu_) = false;
  std::condition_variable_any updateFree_;
  // The map's event queue is served until the run context ends.
  bool listening_ TARVO_GUARDED_BY(mu_) = false;
  std::condition_variable_any listenerEnded_;

  // Touched only by the jobs of events_, one at a time: the transaction of
  // another writer under way.
  struct Transaction {
    bool changed = false;
    std::optional<Error> error;
    std::shared_ptr<transaction::TransactionReporter> reporter;
    bool holdsUpdate = false;
  };
  Transaction tx_;

  // Whether the adapter still takes part in the map's transactions.
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<core::Ticker> uptime_;
  core::Serial events_{"spot-map-events", std::chrono::milliseconds(2000)};
  core::DoneWatchers watchers_;
};

}  // namespace tarvo::maps::spot
