// GraphNav: the agent's side of the robot's navigation map.
//
// The client keeps a copy of the robot's current map (the graph store: the
// graph, its waypoint and edge snapshots, and a transform tree from the
// map's seed frame "seed" to every anchored waypoint), moves maps between
// the robot, the agent and the agent's disk, keeps named maps in the
// configuration group "graph_nav" (never managed remotely, so they survive
// restarts and the platform never pushes them), asks the robot to process
// its map (topology and anchoring, only while the robot is idle), and turns
// the stored map into GeoJSON.
//
// Transfers. From robot software 4.1.0 on the graph moves in streamed chunks
// (DownloadGraphStreaming, UploadGraphStreaming); older robots exchange it
// in one message. Snapshots are always streamed. Uploads go in chunks of at
// most 204,800 bytes, each with a fresh header and the length of the whole.
// A snapshot download ends when the bytes received equal the latest
// total_size the robot announced; an early end or excess bytes fail it.
//
// Limits. Every transfer ends with its caller's context and under a limit
// of its own, so a stalled link cannot hold a service call for ever:
//  - each snapshot stream (download or upload) and each graph stream:
//    kGraphNavStreamLimit (60 s);
//  - the single-message graph transfers of 4.0.x robots: kGraphNavUnaryLimit
//    (60 s; their answers may be as large as the connection's 20 MiB
//    receive limit);
//  - map processing: the request's timeout_seconds (60 s when not given)
//    plus kProcessingLimitMargin (10 s).
// Errors of opening a call go to the redial client; errors met later on an
// open stream do not.
//
// Stored maps. Each is a full-graph record (FullGraphRecord below) kept
// under its name in the group's "configitems". Writes and deletes of stored
// maps are serialised by the client: each reads, changes and rewrites the
// whole "configitems" object, so two at once would otherwise lose one.
//
// Thread-safe. Lock order: the full-download lock before the graph store's.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/graph_nav/graph_nav.pb.h"
#include "bosdyn/api/graph_nav/nav.pb.h"
#include "bosdyn/api/graph_nav/recording.pb.h"

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/commands/command_client.h"
#include "internal/spot/client/docking/docking_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/client/time/time_client.h"
#include "internal/spot/common/topic_schema.h"

namespace bosdyn::api {
class SoftwareVersion;
}  // namespace bosdyn::api

namespace bosdyn::api::graph_nav {
class AnchoringHint;
class DownloadEdgeSnapshotResponse;
class DownloadWaypointSnapshotResponse;
class Edge_Id;
class Graph;
class ProcessAnchoringRequest_Params;
class ProcessTopologyRequest_Params;
class WaypointAnchorHint;
class WorldObjectAnchorHint;
}  // namespace bosdyn::api::graph_nav

namespace tarvo::spot {

inline constexpr std::string_view kGraphNavConfigGroup = "graph_nav";
inline constexpr std::string_view kGraphsSavedToDiskTopic = "graphnav/graphsSavedToDisk";
inline constexpr std::string_view kCurrentAnchoringTopic = "graphnav/processing/currentAnchoring";
inline constexpr std::string_view kGraphTopic = "graphnav/graph";
inline constexpr std::string_view kGraphGeojsonTopic = "graphnav/graphGeojson";
inline constexpr std::string_view kWorldObjectAnchoringsGeojsonTopic = "graphnav/worldObjectAnchoringsGeojson";
inline constexpr std::string_view kRemainingRouteGeojsonTopic = "graphnav/remainingRouteGeojson";
inline constexpr std::string_view kIsRecordingMapTopic = "graphnav/isRecordingMap";
inline constexpr std::string_view kWaypointsTopic = "graphnav/waypoints";
inline constexpr std::string_view kLocalizationStatusTopic = "graphnav/localizationStatus";
inline constexpr std::string_view kIsSpotLostTopic = "graphnav/isSpotLost";
inline constexpr std::string_view kRosAnchorTopic = "graphnav/ros/anchor";
inline constexpr std::string_view kNavigationFeedbackTopic = "graphnav/navigationFeedback";
inline constexpr std::string_view kNavigationInProgressTopic = "graphnav/navigationInProgress";
inline constexpr std::string_view kNavigationStatusTopic = "graphnav/navigationStatus";
// The topics the client publishes on, in the order they are advertised.
TopicSchemas GraphNavTopics();

// The largest piece of an upload.
inline constexpr std::size_t kGraphNavChunkBytes = 204800;
inline constexpr std::chrono::seconds kGraphNavStreamLimit{60};
inline constexpr std::chrono::seconds kGraphNavUnaryLimit{60};
// Map processing: the robot's time budget when the request gives none, and
// what the call may take beyond the budget.
inline constexpr std::chrono::seconds kDefaultProcessingTimeout{60};
inline constexpr std::chrono::seconds kProcessingLimitMargin{10};
// The period of the stored-names and anchoring publications.
inline constexpr std::chrono::seconds kGraphNavPublishInterval{1};
// The localisation state's publication period.
inline constexpr std::chrono::milliseconds kPublishLocalisationInterval{200};
// The periodic graph download's period when none (or one of 0 or less) is
// given.
inline constexpr std::chrono::seconds kDefaultDownloadGraphInterval{10};

// Navigation: the feedback poll of a blocking navigation, and the renewal
// of one without a time limit. A renewed command ends twice the renewal
// period after it was sent, so the robot stops by itself at most 30 s after
// the agent falls silent.
inline constexpr std::chrono::seconds kPollNavigationFeedbackInterval{1};
inline constexpr std::chrono::seconds kResendNavigationCommandInterval{15};
// How long a localisation settles before its state is asked.
inline constexpr std::chrono::seconds kLocalizationSettleTime{10};
// The retry periods of the automatic recording start and of a stop that the
// robot answers "not ready yet".
inline constexpr std::chrono::seconds kRetryAutomaticRecordInterval{1};
inline constexpr std::chrono::seconds kRetryStopRecordingInterval{1};
// How far in front of a dock's fiducial its preparation pose lies (metres).
inline constexpr double kDockPrepPoseOffset = 2.0;

// "no graph loaded on spot": a full download of a robot without waypoints.
extern const ErrorKind ErrNoGraph;
// "no graph name provided".
extern const ErrorKind ErrNoGraphName;

// The robot's software version, asked before every graph transfer.
using SoftwareVersionFunc = std::function<bosdyn::api::SoftwareVersion()>;

// One map with its snapshots: waypoint snapshots by waypoint id, edge
// snapshots by edge snapshot id, each an assembled download answer whose
// chunk holds the whole serialised snapshot.
struct FullGraph {
  std::shared_ptr<bosdyn::api::graph_nav::Graph> Graph;  // null: no graph
  std::map<std::string, std::shared_ptr<bosdyn::api::graph_nav::DownloadWaypointSnapshotResponse>>
      WaypointSnapshotResponses;
  std::map<std::string, std::shared_ptr<bosdyn::api::graph_nav::DownloadEdgeSnapshotResponse>>
      EdgeSnapshotResponses;
};

// The full-graph record: {"graph": text, "waypoint_snapshots": {id: text},
// "edge_snapshots": {id: text}}, each text a message in protobuf's JSON
// mapping (so it is escaped once more wherever the record is written).
using FullGraphRecord = nlohmann::json;
Result<FullGraphRecord> FullGraphToRecord(const FullGraph& graph);
// The full graph of a record (a request body's or a stored one).
Result<FullGraph> FullGraphFromRecord(const FullGraphRecord& record);

// What ProcessMapAnchoringAdvanced is given: hints and optional parameters
// ("waypoint_anchors", "world_objects", "params").
struct AnchoringParams {
  std::vector<std::shared_ptr<const bosdyn::api::graph_nav::WaypointAnchorHint>> WaypointAnchors;
  std::vector<std::shared_ptr<const bosdyn::api::graph_nav::WorldObjectAnchorHint>> WorldObjects;
  std::shared_ptr<const bosdyn::api::graph_nav::ProcessAnchoringRequest_Params> Params;  // null: none
};

// A goal in the map's seed frame. Tolerance and travel parameters go to the
// robot unchanged when given. TTL is a duration text ("30s") bounding the
// whole navigation; with DisableTimeout the command is renewed until it ends
// and TTL is not read.
struct NavigateToAnchorParams {
  bosdyn::api::SE3Pose AnchorGoal;
  std::optional<bosdyn::api::Vec3> Tolerance;
  std::optional<bosdyn::api::graph_nav::TravelParams> TravelParams;
  std::string TTL;
  bool DisableTimeout = false;
};

// A goal in Frame: "seed", or an anchored waypoint's id.
struct NavigateToParams {
  std::string Frame;
  bosdyn::api::SE3Pose Goal;
  std::optional<bosdyn::api::Vec3> Tolerance;
  std::optional<bosdyn::api::graph_nav::TravelParams> TravelParams;
  std::string TTL;
  bool DisableTimeout = false;
};

// Where the robot is: relative to a waypoint (WaypointID and WaypointPose,
// used when the pose has a rotation), else in the seed frame (AnchorPose,
// used when it has a rotation), else no guess. IgnoreFiducials wins over a
// FiducialId above 0; without either the nearest fiducial is used.
struct LocalizationParams {
  std::optional<bosdyn::api::SE3Pose> AnchorPose;
  std::optional<bosdyn::api::SE3Pose> WaypointPose;
  std::string WaypointID;
  bool IgnoreFiducials = false;
  std::int32_t FiducialId = 0;
};

// A named waypoint at the robot's place in the running recording; required
// fiducials of 0 or less are dropped.
struct CreateWaypointRequest {
  std::string WaypointName;
  std::vector<std::int32_t> RequiredFiducials;
  bool DisableLoopClosure = false;
};

// GeoJSON as the map views and the map adapters read it. In the process
// the collections travel as these objects; ToJSON writes the text form.
namespace geojson {

// "seed" or "odom": the frame of every position.
struct CRS {
  std::string Frame;
};

struct Geometry {
  enum class Kind { kPoint, kLineString };
  Kind Type = Kind::kPoint;
  // One position for a point, the two ends of a line.
  std::vector<std::array<double, 3>> Coordinates;
};

// A property: a text, an edge's id record ("edge_id"), or an object of
// texts ("waypoints_linked").
using Property =
    std::variant<std::string, std::shared_ptr<const bosdyn::api::graph_nav::Edge_Id>, std::map<std::string, std::string>>;

struct Feature {
  geojson::Geometry Geometry;
  std::map<std::string, Property> Properties;
  std::optional<CRS> Crs;
};
using FeaturePtr = std::shared_ptr<const Feature>;

struct FeatureCollection {
  std::vector<FeaturePtr> Features;
  std::optional<CRS> Crs;
};

// The text form: members in the order "type", "features" | "geometry",
// "properties", "crs"; the objects inside "properties" and "crs" with their
// keys sorted; an absent frame left out; an edge id record as
// {"from_waypoint", "to_waypoint"}, each left out when empty.
nlohmann::ordered_json ToJSON(const FeatureCollection& collection);
nlohmann::ordered_json ToJSON(const Feature& feature);

}  // namespace geojson

class GraphNavClient {
 public:
  virtual ~GraphNavClient() = default;

  virtual Status ClearGraph(const Context& ctx) = 0;
  virtual Status DeleteAllGraphsFromDisk() = 0;
  virtual Status DeleteGraphFromDisk(const std::string& name) = 0;
  virtual Status Dial() = 0;
  virtual Result<FullGraphRecord> DownloadAndStoreFullGraph(const Context& ctx) = 0;
  virtual Result<std::string> DownloadEdgeSnapshot(const Context& ctx, const std::string& edge_snapshot_id) = 0;
  virtual Status DownloadFullGraphAndWriteToDisk(const Context& ctx, const std::string& name) = 0;
  // The robot's graph; null when it answers none.
  virtual Result<std::shared_ptr<bosdyn::api::graph_nav::Graph>> DownloadGraph(const Context& ctx) = 0;
  virtual Result<std::string> DownloadWaypointSnapshot(const Context& ctx, const std::string& snapshot_id) = 0;
  virtual std::vector<std::string> GetStoredGraphNames() = 0;
  virtual bool IsProcessingMap() = 0;
  virtual Status ProcessMapAnchoring(const Context& ctx, const bosdyn::api::graph_nav::AnchoringHint& hint) = 0;
  virtual Status ProcessMapAnchoringAdvanced(const Context& ctx, const AnchoringParams& params) = 0;
  virtual Status ProcessMapTopology(const Context& ctx) = 0;
  virtual Status ProcessMapTopologyAdvanced(const Context& ctx,
                                            const bosdyn::api::graph_nav::ProcessTopologyRequest_Params& params) = 0;
  // Publishes {"graphs": [names]} every second while subscribed, until ctx
  // ends.
  virtual void PublishStoredGraphNames(const Context& ctx) = 0;
  virtual Status ReadGraphFromDiskAndUploadToSpot(const Context& ctx, const std::string& name,
                                                  bool append_to_existing_graph) = 0;
  virtual void SetIsIdleFunc(IsIdleFunc is_idle) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  virtual Status UploadEdgeSnapshot(const Context& ctx, const std::string& snapshot) = 0;
  virtual Status UploadFullGraphToSpot(const Context& ctx, const FullGraph& graph, bool append_to_existing_graph) = 0;
  virtual Status UploadGraphToSpot(const Context& ctx, const bosdyn::api::graph_nav::Graph& graph,
                                   bool append_to_existing_graph) = 0;
  virtual Status UploadWaypointSnapshot(const Context& ctx, const std::string& snapshot) = 0;
  // "nil isIdleFunc", "nil redialClient", "nil dialFunc", in that order.
  virtual Status VerifyCallbacks() const = 0;

  // Navigation. The blocking form powers the motors, takes one sublease and
  // waits for the robot's feedback; after success, or when the caller's
  // context ends, it stops the robot. A command overridden by another (or a
  // lease error) fails with an error wrapping ErrCommandOverridden; a
  // renewal after another operation took a sublease fails with
  // ErrOutdatedSublease. Neither stops the robot.
  virtual Status NavigateToAnchor_Blocking(const Context& ctx, const NavigateToAnchorParams& params) = 0;
  virtual Result<bosdyn::api::graph_nav::NavigateToAnchorResponse> NavigateToAnchor_NonBlocking(
      const Context& ctx, const NavigateToAnchorParams& params) = 0;
  virtual Status NavigateTo(const Context& ctx, const NavigateToParams& params) = 0;
  // Whether the robot follows a route, as last seen by the navigation-status
  // publisher. It is kept only while somebody subscribes to one of the
  // navigation topics; otherwise it keeps its last value.
  virtual bool IsNavigatingRoute() = 0;

  // Localisation; each waits kLocalizationSettleTime before confirming.
  virtual Status LocalizeToNearestFiducial(const Context& ctx) = 0;
  virtual Status Localize(const Context& ctx, const LocalizationParams& params) = 0;

  // Docks named in the stored map.
  virtual Status NavigateNextToDock(const Context& ctx, DockId dock_id) = 0;
  virtual Result<DockId> FindDockingStationId() = 0;

  // Recording.
  virtual Result<bosdyn::api::graph_nav::StartRecordingResponse> StartRecordingMap(
      const Context& ctx, const std::vector<std::int32_t>& required_fiducials) = 0;
  // Retries every second until a start succeeds; nothing when ctx ends first.
  virtual std::optional<bosdyn::api::graph_nav::StartRecordingResponse> AutomaticallyStartRecordingMap(
      const Context& ctx) = 0;
  virtual Result<bosdyn::api::graph_nav::StopRecordingResponse> StopRecordingMap(const Context& ctx) = 0;
  virtual Result<bosdyn::api::graph_nav::GetRecordStatusResponse> GetRecordingStatus(const Context& ctx) = 0;
  virtual Result<bosdyn::api::graph_nav::CreateWaypointResponse> CreateWaypoint(
      const Context& ctx, const CreateWaypointRequest& request) = 0;
  virtual Status DockAndFinishRecording(const Context& ctx, DockId dock_id) = 0;

  // The seven publishing tasks (graph download, graph, recording status,
  // waypoint count, localisation, navigation status, anchoring) until ctx
  // ends; returns once all have ended.
  virtual void PublishGraphInfo(const Context& ctx, std::chrono::nanoseconds download_interval) = 0;

  // Offers the 23 "graphnav/..." services, in their fixed order.
  virtual void OfferServices(integration::Face& face) = 0;
};

// Makes the group "graph_nav" through the ConfigManager of ctx's registry,
// dials, and loads the stored names. docking may be null until the
// navigation to docks is used.
Result<std::unique_ptr<GraphNavClient>> NewGraphNavClient(const Context& ctx, std::string client_id,
                                                          LeaseClient* lease,
                                                          TimeClient* time,
                                                          CommandClient* command,
                                                          DockingClient* docking, DialFunc dial,
                                                          std::shared_ptr<SpotSourcer> sourcer,
                                                          DockId default_docking_station_id,
                                                          SoftwareVersionFunc software_version, logging::Logger log);

}  // namespace tarvo::spot
