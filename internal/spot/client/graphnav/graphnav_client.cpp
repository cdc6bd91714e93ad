// Construction, dialling, the injected functions, clearing the graph, the
// seed-to-waypoint transforms and the graph telemetry.
#include "internal/spot/client/graphnav/graphnav_client.h"

#include <memory>
#include <string>
#include <utility>

#include <grpcpp/channel.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "bosdyn/api/lease.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/config/group/config_manager.h"
#include "internal/spot/client/graphnav/graphnav_impl.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/schemas.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {

const ErrorKind ErrNoGraph("no graph loaded on spot");
const ErrorKind ErrNoGraphName("no graph name provided");

// Only stores what it is given and opens no connection. The client is not ready for calls until
// Dial has made the stubs, and VerifyCallbacks fails until SetIsIdleFunc has supplied a function.
// ClearGraph calls through lease, so it has to point to a live client by then.
DefaultGraphNavClient::DefaultGraphNavClient(std::string client_id, LeaseClient* lease,
                                             TimeClient* time, CommandClient* command,
                                             DockingClient* docking, DialFunc dial,
                                             std::shared_ptr<SpotSourcer> sourcer, DockId default_docking_station_id,
                                             SoftwareVersionFunc software_version, logging::Logger log)
    : ClientBase(std::move(dial)),
      client_id_(std::move(client_id)),
      lease_(std::move(lease)),
      time_(std::move(time)),
      command_(std::move(command)),
      docking_(std::move(docking)),
      sourcer_(std::move(sourcer)),
      default_docking_station_id_(default_docking_station_id),
      software_version_(std::move(software_version)),
      log_(std::move(log)) {}

// Gets all three connections before it touches a member. If the second or third fails, the stubs
// of an earlier Dial are still in place as a full set, not half replaced.
Status DefaultGraphNavClient::Dial() {
  log_.debug("dialing spot graphnav service clients...");
  auto service = Connection(spotapi::AuthorityOf("bosdyn.api.graph_nav.GraphNavService"));
  if (!service) {
    log_.error("failed to get graph-nav conn", {{"err", service.error()}});
    return Fail(std::move(service.error()));
  }
  auto recording = Connection(spotapi::AuthorityOf("bosdyn.api.graph_nav.GraphNavRecordingService"));
  if (!recording) {
    log_.error("failed to get graph-nav recording conn", {{"err", recording.error()}});
    return Fail(std::move(recording.error()));
  }
  auto processing = Connection(spotapi::AuthorityOf("bosdyn.api.graph_nav.MapProcessingService"));
  if (!processing) {
    log_.error("failed to get graph-nav map processing conn", {{"err", processing.error()}});
    return Fail(std::move(processing.error()));
  }
  {
    // The lock covers only the exchange, not the connecting above, so calls wait just for the few
    // assignments. CallUnary is handed the same lock along with the stub, so it must be this one
    // that guards the stubs.
    core::WriterLock held(service_clients_lock_);
    service_channel_ = *service;
    service_client_ = graph_nav_api::GraphNavService::NewStub(*service);
    recording_service_client_ = graph_nav_api::GraphNavRecordingService::NewStub(*recording);
    map_processing_client_ = graph_nav_api::MapProcessingService::NewStub(*processing);
  }
  log_.debug("successfully dialed spot graphnav service clients");
  return Ok();
}

void DefaultGraphNavClient::SetIsIdleFunc(IsIdleFunc is_idle) {
  core::MutexLock held(wiring_mu_);
  is_idle_ = std::move(is_idle);
}

// Reports a missing idle function before it looks at the connections, so with both absent the
// caller sees "nil isIdleFunc". VerifyDialled runs while wiring_mu_ is still held.
Status DefaultGraphNavClient::VerifyCallbacks() const {
  core::MutexLock held(wiring_mu_);
  if (!is_idle_) {
    return Fail("nil isIdleFunc");
  }
  return VerifyDialled();
}

// Returns a copy, so the caller can run the function after wiring_mu_ is released. Running it
// under the lock would block SetIsIdleFunc for as long as it takes.
IsIdleFunc DefaultGraphNavClient::IdleFunc() const {
  core::MutexLock held(wiring_mu_);
  return is_idle_;
}

// Obtains a sublease for the clearing and leaves the rest to ClearGraphWithSpecifiedLease. If
// either step fails, the stored graph stays as it was.
Status DefaultGraphNavClient::ClearGraph(const Context& ctx) {
  auto sublease = lease_->GetSublease();
  if (!sublease) {
    log_.error("failed to get sublease to clear graph", {{"err", sublease.error()}});
    return Fail(std::move(sublease.error()));
  }
  if (auto cleared = ClearGraphWithSpecifiedLease(ctx, *sublease); !cleared) {
    log_.error("failed to clear graph", {{"err", cleared.error()}});
    return cleared;
  }
  return Ok();
}

// Asks the robot first and drops the agent's copy only once the call has returned a response. A
// failed call returns early, so the store, its indexes and the telemetry remain untouched.
Status DefaultGraphNavClient::ClearGraphWithSpecifiedLease(const Context& ctx, const bosdyn::api::Lease& lease) {
  log_.info("clearing graph on spot...");
  graph_nav_api::ClearGraphRequest request;
  *request.mutable_lease() = lease;
  auto response = CallUnary(ctx, service_clients_lock_, service_client_, &graph_nav_api::GraphNavService::Stub::ClearGraph,
                            std::move(request), Redial().get());
  if (!response) {
    log_.error("error clearing graph", {{"err", response.error()}, {"response", ""}});
    return Fail(std::move(response.error()));
  }
  // The answer's status is not examined: the robot's map is the robot's
  // business, and the agent's copy goes either way.
  ReplaceStore();
  ClearAnchoringsStorage();
  // Has to follow ReplaceStore: subscribers are then sent a null graph and empty collections, not
  // the map just cleared. It takes graph_storage_lock_ itself, so the lock must not be held here.
  PublishGraphTelemetry();
  log_.info("successfully cleared graph on spot");
  return Ok();
}

// Assigning a fresh GraphStorage drops the graph, the transforms and the feature indexes together.
// A remaining route with entries can't be converted afterwards until a graph has been stored and
// converted again. StoreGraph, by contrast, leaves the indexes alone.
void DefaultGraphNavClient::ReplaceStore() {
  core::WriterLock held(graph_storage_lock_);
  graph_storage_ = GraphStorage{};
}

// The result shares the graph message with the store instead of duplicating it, so it is cheap to
// take but must be treated as read-only. It stays valid after the store moves on to another graph.
FullGraph DefaultGraphNavClient::StoredGraph() const {
  core::ReaderLock held(graph_storage_lock_);
  return graph_storage_.Graph;
}

// Hands out the shared tree itself. A later StoreGraph puts a new tree in the store and doesn't
// alter this one, so a caller that needs current transforms has to ask again.
std::shared_ptr<transform::Tree> DefaultGraphNavClient::AnchorToWaypointTransforms() const {
  core::ReaderLock held(graph_storage_lock_);
  return graph_storage_.AnchorToWaypointTransforms;
}

// Builds the transforms before it takes the lock, which keeps the lock short and means that a
// graph with a bad anchor changes nothing. Graph and tree are then replaced under one lock, so no
// reader meets the graph of one map while the tree is still that of another. The feature indexes
// keep describing the last converted graph until the next conversion.
Status DefaultGraphNavClient::StoreGraph(FullGraph graph) {
  auto tree = BuildAnchorToWaypointTransforms(graph.Graph.get());
  if (!tree) {
    return Fail(std::move(tree.error()));
  }
  core::WriterLock held(graph_storage_lock_);
  graph_storage_.Graph = std::move(graph);
  graph_storage_.AnchorToWaypointTransforms = std::move(*tree);
  return Ok();
}

// Makes one transform per anchor, with "seed" as the parent and the anchor's id as the frame. A
// null graph, or one without anchors, gives an empty tree and no error. Waypoints without an
// anchor are simply not in the tree.
Result<std::shared_ptr<transform::Tree>> BuildAnchorToWaypointTransforms(const graph_nav_api::Graph* graph) {
  std::shared_ptr<transform::Tree> tree = transform::NewTransformTree();
  if (graph == nullptr) {
    return tree;
  }
  // Serves two purposes: it gives each anchor the creation time of its waypoint, and it tells
  // which ids are waypoints at all. It therefore has to be complete before the first anchor is
  // looked at.
  std::map<std::string, transform::TimePoint> created;
  for (const auto& waypoint : graph->waypoints()) {
    transform::TimePoint stamp{};  // the Unix epoch
    if (waypoint.has_annotations() && waypoint.annotations().has_creation_time()) {
      const auto& t = waypoint.annotations().creation_time();
      // Adds whole seconds and nanoseconds before converting, so the fraction survives as far as
      // the clock's resolution allows: 5 s and 250000000 ns become 5.25 s after the epoch.
      stamp = transform::TimePoint(std::chrono::duration_cast<transform::TimePoint::duration>(
          std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos())));
    }
    // emplace doesn't overwrite, so if an id occurs twice the first waypoint's time is kept.
    created.emplace(waypoint.id(), stamp);
  }
  for (const auto& anchor : graph->anchoring().anchors()) {
    const auto found = created.find(anchor.id());
    if (found == created.end()) {
      return Fail("no waypoint found for anchor: {}", anchor.id());
    }
    const auto& pose = anchor.seed_tform_waypoint();
    transform::Transform t;
    t.Stamp = found->second;
    t.FrameId = anchor.id();
    t.ParentId = "seed";
    t.Rotation = transform::Quaternion{pose.rotation().x(), pose.rotation().y(), pose.rotation().z(), pose.rotation().w()};
    t.Translation = transform::Vector3{pose.position().x(), pose.position().y(), pose.position().z()};
    // The first transform the tree refuses ends the build. The partly filled tree is dropped with
    // the error, so StoreGraph never stores it.
    if (auto set = tree->SetTransform(t, {transform::Static()}); !set) {
      return Fail(std::move(set.error()));
    }
  }
  return tree;
}

// Does work only for topics somebody is subscribed to; without a sourcer it does nothing. It
// returns no status, so a failed conversion is logged and the remaining topics still get their
// turn. The caller must not hold graph_storage_lock_, which is taken anew for each part.
void DefaultGraphNavClient::PublishGraphTelemetry() {
  if (sourcer_ == nullptr) {
    return;
  }
  if (sourcer_->IsSubscribed({kGraphTopic})) {
    // Only the pointer is fetched under the lock. The message is sent after its release, and the
    // shared ownership keeps the graph alive even if the store is replaced meanwhile.
    std::shared_ptr<const graph_nav_api::Graph> graph;
    {
      core::ReaderLock held(graph_storage_lock_);
      graph = graph_storage_.Graph.Graph;
    }
    sourcer_->SendValueMessage(kGraphTopic, graph, {});
  }
  // A subscriber to the remaining route alone also triggers the conversion, because that is what
  // fills the indexes ConvertRemainingRouteToGeojson reads. The collection is then not sent, hence
  // the second check below.
  if (sourcer_->IsSubscribed({kGraphGeojsonTopic, kRemainingRouteGeojsonTopic})) {
    // A writer lock, as the conversion replaces the indexes. The Unsafe form is called because the
    // public one would ask for the same lock again.
    core::WriterLock held(graph_storage_lock_);
    auto collection = ConvertGraphToGeojsonUnsafe();
    if (!collection) {
      log_.error("failed to convert graphnav graph to geojson", {{"err", collection.error()}});
    } else if (sourcer_->IsSubscribed({kGraphGeojsonTopic})) {
      SendOrderedDocument(*sourcer_, kGraphGeojsonTopic, geojson::ToJSON(*collection), {});
    }
  }
  if (sourcer_->IsSubscribed({kWorldObjectAnchoringsGeojsonTopic})) {
    core::WriterLock held(graph_storage_lock_);
    auto collection = ConvertWorldObjectsUnsafe();
    if (!collection) {
      log_.error("failed to convert world object anchorings to geojson", {{"err", collection.error()}});
    } else {
      SendOrderedDocument(*sourcer_, kWorldObjectAnchoringsGeojsonTopic, geojson::ToJSON(*collection), {});
    }
  }
}

// Creates the client, gives it its config group, dials and then loads what is known of the stored
// maps. A failure in one of the first steps returns the error and destroys the client, so a caller
// never gets one without a group or connections.
Result<std::unique_ptr<GraphNavClient>> NewGraphNavClient(const Context& ctx, std::string client_id,
                                                          LeaseClient* lease,
                                                          TimeClient* time,
                                                          CommandClient* command,
                                                          DockingClient* docking, DialFunc dial,
                                                          std::shared_ptr<SpotSourcer> sourcer,
                                                          DockId default_docking_station_id,
                                                          SoftwareVersionFunc software_version, logging::Logger log) {
  // The log is passed as a copy, not moved like the other arguments, because the error branch
  // below still writes to it.
  auto client = std::make_unique<DefaultGraphNavClient>(std::move(client_id), std::move(lease), std::move(time),
                                                        std::move(command), std::move(docking), std::move(dial),
                                                        std::move(sourcer), default_docking_station_id,
                                                        std::move(software_version), log);
  // Without a registry or a manager in it, no client: the stored maps need
  // their group.
  const auto registry = dependency::FromContext(ctx);
  const auto manager = registry ? dependency::GetFromRegistry<config::ConfigManager>(*registry) : nullptr;
  // A missing manager is turned into a failed result of the same type, so this case and a refused
  // group share one check, one log line and one way out.
  auto group = manager != nullptr
                   ? manager->NewConfigGroup(ctx, kGraphNavConfigGroup, {config::WithManagement(config::ManagementNever)})
                   : Result<std::shared_ptr<config::ConfigGroup>>(Fail(Error(std::string(dependency::kGetFailure))));
  if (!group) {
    log.error("failed to create config group receiver for graphnav client", {{"err", group.error()}});
    return Fail(std::move(group.error()));
  }
  // Set before UpdateStoredGraphInfo is called below, since the stored maps depend on the group.
  client->SetConfigGroup(std::move(*group));
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  // A group that holds no maps yet is no failure here.
  (void)client->UpdateStoredGraphInfo();
  return std::unique_ptr<GraphNavClient>(std::move(client));
}

// Gives the schema for each topic by name. A topic added to the telemetry needs its entry here as
// well, and the entry has to match what is sent: the graph topic allows null, for instance,
// because a cleared store is published as a null graph.
TopicSchemas GraphNavTopics() {
  using namespace schema_parts;
  nlohmann::json anchoring = {{"type", "object"}};
  // The hint schema is kept as text and parsed here. If it doesn't parse, the anchoring topic
  // still gets an object schema, with empty "properties", and the other topics are not affected.
  auto hints = canonical_json::Parse(AnchoringHintSchemaString());
  anchoring["properties"] = hints ? std::move(*hints) : nlohmann::json::object();
  return {
      {std::string(kGraphTopic), NullOrAnyObject()},
      {std::string(kGraphGeojsonTopic), Geojson()},
      {std::string(kWorldObjectAnchoringsGeojsonTopic), Geojson()},
      {std::string(kRemainingRouteGeojsonTopic), Geojson()},
      {std::string(kIsRecordingMapTopic), Type("boolean")},
      {std::string(kWaypointsTopic), Type("integer")},
      {std::string(kLocalizationStatusTopic), NullOrAnyObject()},
      {std::string(kIsSpotLostTopic), Type("boolean")},
      {std::string(kNavigationInProgressTopic), Type("boolean")},
      {std::string(kNavigationFeedbackTopic), NullOrAnyObject()},
      {std::string(kNavigationStatusTopic), Type("string")},
      {std::string(kCurrentAnchoringTopic), anchoring, true},
      {std::string(kRosAnchorTopic), RosOdometry(), true},
      {std::string(kGraphsSavedToDiskTopic), Object({{"graphs", ArrayOf(Type("string"))}})},
  };
}

}  // namespace tarvo::spot
