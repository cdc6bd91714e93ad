// The GraphNav client's implementation, shared by its source files and its
// tests (which reach the GeoJSON conversions, the anchoring publisher and
// the transfer limits through it). Include from .cpp files only.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bosdyn/api/graph_nav/graph_nav.grpc.pb.h"
#include "bosdyn/api/graph_nav/map_processing.grpc.pb.h"
#include "bosdyn/api/graph_nav/recording.grpc.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "corelib/core/mutex.h"
#include "corelib/core/weak.h"
#include "corelib/transform/tree.h"
#include "internal/config/group/config_manager.h"
#include "internal/shared/integration/service_call.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/client/graphnav/graphnav_client.h"

namespace tarvo::spot {

namespace graph_nav_api = bosdyn::api::graph_nav;

// The limits of the transfers; tests shorten them.
struct GraphNavLimits {
  std::chrono::nanoseconds stream = kGraphNavStreamLimit;
  std::chrono::nanoseconds unary = kGraphNavUnaryLimit;
  std::chrono::nanoseconds processing_margin = kProcessingLimitMargin;
};

struct WaypointFeatureInfo {
  std::string HumanReadableWaypointName;
  geojson::FeaturePtr WaypointFeature;
};

// The graph store: the map, its GeoJSON indexes and the seed-to-waypoint
// transforms. Indexes and tree are absent in an empty store.
struct GraphStorage {
  FullGraph Graph;
  std::optional<std::map<std::string, WaypointFeatureInfo>> WaypointFeatures;
  std::optional<std::map<std::string, geojson::FeaturePtr>> EdgeFeatures;
  std::optional<std::map<std::string, geojson::FeaturePtr>> WorldObjectFeatures;
  std::optional<geojson::FeatureCollection> WorldObjectFeatureCollection;
  std::shared_ptr<transform::Tree> AnchorToWaypointTransforms;
};

// The hints of the last successful anchoring request.
struct AnchoringStorage {
  std::vector<graph_nav_api::WaypointAnchorHint> WaypointHints;
  std::vector<graph_nav_api::WorldObjectAnchorHint> ObjectHints;
};

// The seed-to-waypoint transforms of a graph (an absent graph, or one
// without anchors, gives an empty tree).
Result<std::shared_ptr<transform::Tree>> BuildAnchorToWaypointTransforms(const graph_nav_api::Graph* graph);

// The position of a waypoint: its anchor's when the graph has anchors, else
// -Rᵀ·t of its waypoint_tform_ko.
Result<std::array<double, 3>> CalculateWaypointPosition(const graph_nav_api::Waypoint& waypoint,
                                                        const std::map<std::string, graph_nav_api::Anchor>& anchors);

// The reading steps of a full-graph record, shared by request bodies and
// stored maps: the "graph" member, and an object of snapshot texts.
Result<std::shared_ptr<graph_nav_api::Graph>> ExtractGraphFromMap(const nlohmann::json& record,
                                                                  const logging::Logger& log);
Result<std::map<std::string, std::shared_ptr<graph_nav_api::DownloadWaypointSnapshotResponse>>>
ConvertMapToWaypointSnapshots(const nlohmann::json& object);
Result<std::map<std::string, std::shared_ptr<graph_nav_api::DownloadEdgeSnapshotResponse>>>
ConvertMapToEdgeSnapshots(const nlohmann::json& object);

// Sends the document on the topic with its members in their order.
void SendOrderedDocument(SpotSourcer& sourcer, std::string_view topic, nlohmann::ordered_json document,
                         std::map<std::string, std::string> metadata);

// The robot's impaired state as one text: its status, then each fault.
std::string GetImpairedStateErrorMsg(const bosdyn::api::RobotImpairedState* state);

// A dock's preparation pose from its fiducial's pose in the seed frame.
bosdyn::api::SE3Pose CalculateDockPrepPoseAnchor(const bosdyn::api::SE3Pose& seed_tform_fiducial);

// The anchoring parameters of an advanced anchoring body: "params" by the
// typed decoding, the hint lists by protobuf's JSON mapping.
Result<AnchoringParams> AnchoringParamsFromAdvancedRequest(const std::string& payload);

// The key of an edge in the edge index.
std::string EdgeKey(const graph_nav_api::Edge_Id& id);

class DefaultGraphNavClient final : public ClientBase<GraphNavClient> {
 public:
  DefaultGraphNavClient(std::string client_id, LeaseClient* lease, TimeClient* time,
                        CommandClient* command, DockingClient* docking, DialFunc dial,
                        std::shared_ptr<SpotSourcer> sourcer, DockId default_docking_station_id,
                        SoftwareVersionFunc software_version, logging::Logger log);

  // Service calls under way end before anything they use goes.
  ~DefaultGraphNavClient() override { weak_.Invalidate(); }

  // Construction's step after the dial: the group, then the names.
  void SetConfigGroup(std::shared_ptr<config::ConfigGroup> group) { config_group_ = std::move(group); }
  void SetLimits(GraphNavLimits limits) { limits_ = limits; }

  // 17.101
  Status ClearGraph(const Context& ctx) override;
  Status Dial() override;
  Status VerifyCallbacks() const override;

  // Transfers.
  Result<FullGraphRecord> DownloadAndStoreFullGraph(const Context& ctx) override;
  Result<std::string> DownloadEdgeSnapshot(const Context& ctx, const std::string& edge_snapshot_id) override;
  Result<std::shared_ptr<graph_nav_api::Graph>> DownloadGraph(const Context& ctx) override;
  Result<std::string> DownloadWaypointSnapshot(const Context& ctx, const std::string& snapshot_id) override;
  Result<FullGraph> DownloadFullGraph(const Context& ctx);
  Status UploadEdgeSnapshot(const Context& ctx, const std::string& snapshot) override;
  Status UploadFullGraphToSpot(const Context& ctx, const FullGraph& graph, bool append_to_existing_graph) override;
  Status UploadGraphToSpot(const Context& ctx, const graph_nav_api::Graph& graph, bool append_to_existing_graph) override;
  Status UploadWaypointSnapshot(const Context& ctx, const std::string& snapshot) override;

  // Disk storage.
  Status DeleteAllGraphsFromDisk() override;
  Status DeleteGraphFromDisk(const std::string& name) override;
  Status DownloadFullGraphAndWriteToDisk(const Context& ctx, const std::string& name) override;
  std::vector<std::string> GetStoredGraphNames() override;
  void PublishStoredGraphNames(const Context& ctx) override;
  Status ReadGraphFromDiskAndUploadToSpot(const Context& ctx, const std::string& name,
                                          bool append_to_existing_graph) override;
  Status UpdateStoredGraphInfo();

  // Processing.
  bool IsProcessingMap() override { return is_processing_map_.load(); }
  Status ProcessMapAnchoring(const Context& ctx, const graph_nav_api::AnchoringHint& hint) override;
  Status ProcessMapAnchoringAdvanced(const Context& ctx, const AnchoringParams& params) override;
  Status ProcessMapTopology(const Context& ctx) override;
  Status ProcessMapTopologyAdvanced(const Context& ctx, const graph_nav_api::ProcessTopologyRequest_Params& params) override;
  void SetIsIdleFunc(IsIdleFunc is_idle) override;
  // Publishes the stored hints every second while subscribed, until ctx ends.
  void PublishCurrentAnchorings(const Context& ctx);
  void ClearAnchoringsStorage();
  AnchoringStorage Anchorings() const;

  // GeoJSON. The two graph conversions replace the store's indexes and
  // take the store's lock for writing themselves.
  Result<geojson::FeatureCollection> ConvertGraphToGeojson();
  Result<geojson::FeatureCollection> ConvertGraphWorldObjectAnchoringsToGeoJson();
  Result<geojson::FeatureCollection> ConvertRemainingRouteToGeojson(const graph_nav_api::Route* route);
  // The raw graph and the two collections, each while subscribed.
  void PublishGraphTelemetry();

  // Navigation.
  Status NavigateToAnchor_Blocking(const Context& ctx, const NavigateToAnchorParams& params) override;
  Result<graph_nav_api::NavigateToAnchorResponse> NavigateToAnchor_NonBlocking(
      const Context& ctx, const NavigateToAnchorParams& params) override;
  Status NavigateTo(const Context& ctx, const NavigateToParams& params) override;
  bool IsNavigatingRoute() override { return is_navigating_route_.load(); }
  // The navigation-status task: once a second while one of its topics has
  // a subscriber.
  void PublishNavigationStatus(const Context& ctx);
  Result<NavigateToAnchorParams> ConvertToAnchorFrame(const NavigateToParams& params);

  // Localisation.
  Status LocalizeToNearestFiducial(const Context& ctx) override;
  Status Localize(const Context& ctx, const LocalizationParams& params) override;
  Result<graph_nav_api::SetLocalizationRequest> BuildSetLocalizationRequest(const LocalizationParams& params);
  Result<graph_nav_api::GetLocalizationStateResponse> GetLocalizationState(const Context& ctx);

  // Docks.
  Status NavigateNextToDock(const Context& ctx, DockId dock_id) override;
  Result<DockId> FindDockingStationId() override;
  Result<bosdyn::api::SE3Pose> GetDockPrepPoseAnchor(DockId dock_id);

  // Recording.
  Result<graph_nav_api::StartRecordingResponse> StartRecordingMap(
      const Context& ctx, const std::vector<std::int32_t>& required_fiducials) override;
  std::optional<graph_nav_api::StartRecordingResponse> AutomaticallyStartRecordingMap(const Context& ctx) override;
  Result<graph_nav_api::StopRecordingResponse> StopRecordingMap(const Context& ctx) override;
  Result<graph_nav_api::GetRecordStatusResponse> GetRecordingStatus(const Context& ctx) override;
  Result<graph_nav_api::CreateWaypointResponse> CreateWaypoint(const Context& ctx,
                                                               const CreateWaypointRequest& request) override;
  Status DockAndFinishRecording(const Context& ctx, DockId dock_id) override;

  // Services.
  void OfferServices(integration::Face& face) override;

  // Publishing.
  void PublishGraphInfo(const Context& ctx, std::chrono::nanoseconds download_interval) override;
  Status DownloadGraphAndUpdateStorage(const Context& ctx);
  std::size_t GetNumWaypoints() const;

  // The store, for tests and the map's readers.
  FullGraph StoredGraph() const;
  std::shared_ptr<transform::Tree> AnchorToWaypointTransforms() const;
  // Puts a graph in the store as a full download does.
  Status StoreGraph(FullGraph graph);

 private:
  IsIdleFunc IdleFunc() const;
  bool MeetsStreamingVersion() const;

  Status ClearGraphWithSpecifiedLease(const Context& ctx, const bosdyn::api::Lease& lease);
  void ReplaceStore();

  // The stream open makes on the service stub, with the stub's channel kept
  // in channel for as long as the caller holds it (a redial may replace the
  // stub meanwhile); null when no stub is dialled.
  template <class Stream, class Open>
  std::unique_ptr<Stream> OpenServiceStream(std::shared_ptr<grpc::Channel>& channel, Open open) {
    core::ReaderLock held(service_clients_lock_);
    if (service_client_ == nullptr) {
      return nullptr;
    }
    channel = service_channel_;
    return open(*service_client_);
  }

  Result<std::shared_ptr<graph_nav_api::Graph>> DownloadGraphInChunks(const Context& ctx);
  Result<graph_nav_api::DownloadWaypointSnapshotResponse> DownloadWaypointSnapshotResponse(const Context& ctx,
                                                                                          const std::string& id);
  Result<graph_nav_api::DownloadEdgeSnapshotResponse> DownloadEdgeSnapshotResponse(const Context& ctx,
                                                                                  const std::string& id);
  Status UploadGraph(const Context& ctx, const graph_nav_api::Graph& graph, const bosdyn::api::Lease& lease);
  Status UploadWaypointSnapshotWithLease(const Context& ctx, const std::string& snapshot, const bosdyn::api::Lease& lease);
  Status UploadEdgeSnapshotWithLease(const Context& ctx, const std::string& snapshot, const bosdyn::api::Lease& lease);
  Result<FullGraphRecord> CreateMapFromGraphComponentsUnsafe() const TARVO_REQUIRES_SHARED(graph_storage_lock_);

  Result<nlohmann::json> GetConfigItems();
  Status SetConfigItems(const nlohmann::json& items);

  Status ProcessTopologyRequest(const Context& ctx, graph_nav_api::ProcessTopologyRequest request);
  Status ProcessAnchoringRequest(const Context& ctx, const AnchoringParams& params);

  // The service callbacks, one per service.
  void CbStartRecordingMap(const integration::ServiceCall& call);
  void CbStopRecordingMap(const integration::ServiceCall& call);
  void CbDockAndFinishRecordingMap(const integration::ServiceCall& call);
  void CbGetRecordingStatus(const integration::ServiceCall& call);
  void CbCreateWaypoint(const integration::ServiceCall& call);
  void CbDownloadGraph(const integration::ServiceCall& call);
  void CbUploadGraph(const integration::ServiceCall& call);
  void CbClearGraph(const integration::ServiceCall& call);
  void CbNavigateToAnchorBlocking(const integration::ServiceCall& call);
  void CbNavigateToAnchorNonBlocking(const integration::ServiceCall& call);
  void CbNavigateTo(const integration::ServiceCall& call);
  void CbNavigateNextToDock(const integration::ServiceCall& call);
  void CbProcessMapTopology(const integration::ServiceCall& call);
  void CbProcessMapTopologyAdvanced(const integration::ServiceCall& call);
  void CbProcessFullMapAnchoring(const integration::ServiceCall& call);
  void CbProcessFullMapAnchoringAdvanced(const integration::ServiceCall& call);
  void CbProcessWaypointAnchoring(const integration::ServiceCall& call);
  void CbProcessWorldObjectAnchoring(const integration::ServiceCall& call);
  void CbClearMapAnchoringCache(const integration::ServiceCall& call);
  void CbDownloadGraphAndWriteToDisk(const integration::ServiceCall& call);
  void CbReadGraphFromDiskAndUploadToSpot(const integration::ServiceCall& call);
  void CbLocalizeToNearestFiducial(const integration::ServiceCall& call);
  void CbLocalize(const integration::ServiceCall& call);

  // Navigation steps.
  Result<graph_nav_api::NavigateToAnchorResponse> NavigateOnce(const Context& ctx, const NavigateToAnchorParams& params,
                                                               bosdyn::api::Lease& sublease);
  Status NavigateToAnchorWithTTL(const Context& ctx, const NavigateToAnchorParams& params, bosdyn::api::Lease& sublease);
  Status NavigateToAnchorWithoutTTL(const Context& ctx, const NavigateToAnchorParams& params,
                                    bosdyn::api::Lease& sublease);
  // Whether the command has finished; its failure.
  Result<bool> GetNavigationCommandStatus(const Context& ctx, std::int32_t command_id);
  Result<graph_nav_api::NavigationFeedbackResponse> GetNavigationFeedback(const Context& ctx, std::int32_t command_id);

  Status TryLocalization(const Context& ctx, const graph_nav_api::SetLocalizationRequest& request);

  Status StopRecordingIfRecording(const Context& ctx);
  Result<graph_nav_api::CreateWaypointResponse> CreateAnnotatedWaypoint(const Context& ctx,
                                                                        const CreateWaypointRequest* request);
  Status ClearRecordingEnvironment(const Context& ctx, bool disable_loop_closure);
  Status CanStartRecording(const Context& ctx);

  // One pass of each poll of PublishGraphInfo.
  void DownloadGraphPass(const Context& ctx);
  void PublishRecordingStatusPass(const Context& ctx);
  void PublishNumberOfWaypointsPass();
  void PublishLocalizationStatusPass(const Context& ctx);
  void SendAnchorFrameAsROSOdom(const graph_nav_api::GetLocalizationStateResponse& state);

  Result<geojson::FeatureCollection> ConvertGraphToGeojsonUnsafe() TARVO_REQUIRES(graph_storage_lock_);
  Result<geojson::FeatureCollection> ConvertWorldObjectsUnsafe() TARVO_REQUIRES(graph_storage_lock_);

  const std::string client_id_;
  LeaseClient* const lease_;
  TimeClient* const time_;
  CommandClient* const command_;
  DockingClient* const docking_;
  const std::shared_ptr<SpotSourcer> sourcer_;
  const DockId default_docking_station_id_;
  const SoftwareVersionFunc software_version_;
  const logging::Logger log_;
  GraphNavLimits limits_;

  // The stubs and the channel they were made on (kept by a stream while it
  // runs, so a redial may replace the stubs between streams).
  mutable core::SharedMutex service_clients_lock_;
  std::shared_ptr<grpc::Channel> service_channel_ TARVO_GUARDED_BY(service_clients_lock_);
  std::unique_ptr<graph_nav_api::GraphNavService::Stub> service_client_;
  std::unique_ptr<graph_nav_api::GraphNavRecordingService::Stub> recording_service_client_;
  std::unique_ptr<graph_nav_api::MapProcessingService::Stub> map_processing_client_;

  // Taken before graph_storage_lock_, never after it.
  core::Mutex download_full_graph_lock_;
  mutable core::SharedMutex graph_storage_lock_;
  GraphStorage graph_storage_ TARVO_GUARDED_BY(graph_storage_lock_);

  // Serialises writes and deletes of the stored maps (each rewrites the
  // whole "configitems").
  core::Mutex disk_write_lock_;
  mutable core::SharedMutex graph_disk_storage_lock_;
  std::vector<std::string> list_of_graphs_stored_to_disk_ TARVO_GUARDED_BY(graph_disk_storage_lock_);
  std::shared_ptr<config::ConfigGroup> config_group_;

  mutable core::SharedMutex anchoring_storage_lock_;
  AnchoringStorage anchoring_storage_ TARVO_GUARDED_BY(anchoring_storage_lock_);

  std::atomic<bool> is_processing_map_{false};
  std::atomic<bool> is_navigating_route_{false};
  // The sequence of the anchor odometry records; only the localisation task
  // touches it.
  std::uint32_t localisation_state_sequence_number_ = 0;

  mutable core::Mutex wiring_mu_;
  IsIdleFunc is_idle_ TARVO_GUARDED_BY(wiring_mu_);

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultGraphNavClient> weak_{this};
};

}  // namespace tarvo::spot
