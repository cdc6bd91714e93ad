// The names of the robot's API that code outside the generated files depends
// on: method paths, service type texts, the Autowalk type inside a mission,
// the choice groups whose names appear in JSON, and the enumeration rules.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bosdyn/api/auth.grpc.pb.h"
#include "bosdyn/api/autowalk/autowalk.grpc.pb.h"
#include "bosdyn/api/autowalk/walks.pb.h"
#include "bosdyn/api/data_acquisition.grpc.pb.h"
#include "bosdyn/api/data_acquisition_store.grpc.pb.h"
#include "bosdyn/api/directory.grpc.pb.h"
#include "bosdyn/api/docking/docking.grpc.pb.h"
#include "bosdyn/api/graph_nav/graph_nav.grpc.pb.h"
#include "bosdyn/api/graph_nav/map_processing.grpc.pb.h"
#include "bosdyn/api/graph_nav/nav.pb.h"
#include "bosdyn/api/graph_nav/recording.grpc.pb.h"
#include "bosdyn/api/image.grpc.pb.h"
#include "bosdyn/api/lease.grpc.pb.h"
#include "bosdyn/api/mission/mission.grpc.pb.h"
#include "bosdyn/api/mission/nodes.pb.h"
#include "bosdyn/api/mission/remote.grpc.pb.h"
#include "bosdyn/api/payload.pb.h"
#include "bosdyn/api/payload_registration.pb.h"
#include "bosdyn/api/robot_state.grpc.pb.h"
#include "bosdyn/api/spot/robot_command.pb.h"
#include "bosdyn/api/spot/spot_check.pb.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "spotapi/authorities.h"
#include "spotapi/registry.h"

namespace {

namespace gp = google::protobuf;

// Compares the generated protobuf descriptors with names and numbers written out by hand, so a
// schema edit that still compiles fails here. No call is sent: the tests read descriptors and
// build messages in memory. FindByPath turns a method path into its descriptor, or null when the
// path is malformed or names nothing known. The kRpcs list feeds it in two tests, one for stream
// shapes and one for authorities. The remaining tests cover message types, enumerations and the
// graph provider interface.
const gp::MethodDescriptor* FindByPath(const std::string& path) {
  // "/package.Service/Method"
  const std::size_t slash = path.find('/', 1);
  // The search for the second slash starts at index 1 to step over the leading one. Without a
  // second slash there is no method part, and the substr calls below would be cut at a meaningless
  // position.
  if (path.size() < 2 || path[0] != '/' || slash == std::string::npos) {
    // Malformed paths give the same null as unknown names, so callers need a single check.
    return nullptr;
  }
  // Cuts out the text between the slashes. For "/bosdyn.api.LeaseService/TakeLease" the second
  // slash is at index 24, so the 23 characters from index 1 are the service name. The generated
  // pool knows the schemas whose generated code is linked into this binary.
  const gp::ServiceDescriptor* service =
      gp::DescriptorPool::generated_pool()->FindServiceByName(path.substr(1, slash - 1));
  // The method is looked up by its short name within the service, here "TakeLease" from index 25
  // on.
  return service == nullptr ? nullptr : service->FindMethodByName(path.substr(slash + 1));
}

// Each shape stands for a pair of flags, client streaming and server streaming: kUnary has neither
// set, kBidi has both.
enum class Shape { kUnary, kServerStream, kClientStream, kBidi };

// One expected method; the test list is an aggregate of these, so the field order matters to its
// initialisers.
struct Rpc {
  // Written as a gRPC path with the leading slash, the form FindByPath accepts.
  const char* path;
  Shape shape;
};

// Every RPC the Spot clients call or serve, with the shape of its exchange.
const std::vector<Rpc> kRpcs = {
    {"/bosdyn.api.AuthService/GetAuthToken", Shape::kUnary},
    {"/bosdyn.api.RobotIdService/GetRobotId", Shape::kUnary},
    {"/bosdyn.api.TimeSyncService/TimeSyncUpdate", Shape::kUnary},
    {"/bosdyn.api.KeepaliveService/GetStatus", Shape::kUnary},
    {"/bosdyn.api.DirectoryService/ListServiceEntries", Shape::kUnary},
    {"/bosdyn.api.DirectoryService/GetServiceEntry", Shape::kUnary},
    {"/bosdyn.api.DirectoryRegistrationService/RegisterService", Shape::kUnary},
    {"/bosdyn.api.DirectoryRegistrationService/UnregisterService", Shape::kUnary},
    {"/bosdyn.api.LeaseService/TakeLease", Shape::kUnary},
    {"/bosdyn.api.LeaseService/RetainLease", Shape::kUnary},
    {"/bosdyn.api.LeaseService/ReturnLease", Shape::kUnary},
    {"/bosdyn.api.EstopService/GetEstopConfig", Shape::kUnary},
    {"/bosdyn.api.EstopService/GetEstopSystemStatus", Shape::kUnary},
    {"/bosdyn.api.EstopService/SetEstopConfig", Shape::kUnary},
    {"/bosdyn.api.EstopService/RegisterEstopEndpoint", Shape::kUnary},
    {"/bosdyn.api.EstopService/DeregisterEstopEndpoint", Shape::kUnary},
    {"/bosdyn.api.EstopService/EstopCheckIn", Shape::kUnary},
    {"/bosdyn.api.ImageService/ListImageSources", Shape::kUnary},
    {"/bosdyn.api.ImageService/GetImage", Shape::kUnary},
    {"/bosdyn.api.DataAcquisitionService/AcquireData", Shape::kUnary},
    {"/bosdyn.api.DataAcquisitionService/GetStatus", Shape::kUnary},
    {"/bosdyn.api.DataAcquisitionService/GetServiceInfo", Shape::kUnary},
    {"/bosdyn.api.DataAcquisitionService/GetLiveData", Shape::kUnary},
    {"/bosdyn.api.DataAcquisitionStoreService/QueryMaxCaptureId", Shape::kUnary},
    {"/bosdyn.api.DataAcquisitionStoreService/QueryStoredCaptures", Shape::kServerStream},
    {"/bosdyn.api.WorldObjectService/ListWorldObjects", Shape::kUnary},
    {"/bosdyn.api.LocalGridService/GetLocalGridTypes", Shape::kUnary},
    {"/bosdyn.api.LocalGridService/GetLocalGrids", Shape::kUnary},
    {"/bosdyn.api.PointCloudService/ListPointCloudSources", Shape::kUnary},
    {"/bosdyn.api.PointCloudService/GetPointCloud", Shape::kUnary},
    {"/bosdyn.api.RobotCommandService/RobotCommand", Shape::kUnary},
    {"/bosdyn.api.RobotCommandService/RobotCommandFeedback", Shape::kUnary},
    {"/bosdyn.api.RobotCommandService/ClearBehaviorFault", Shape::kUnary},
    {"/bosdyn.api.RobotStateService/GetRobotState", Shape::kUnary},
    {"/bosdyn.api.RobotStateService/GetRobotMetrics", Shape::kUnary},
    {"/bosdyn.api.PowerService/PowerCommand", Shape::kUnary},
    {"/bosdyn.api.PowerService/FanPowerCommand", Shape::kUnary},
    {"/bosdyn.api.ManipulationApiService/ManipulationApi", Shape::kUnary},
    {"/bosdyn.api.ManipulationApiService/ManipulationApiFeedback", Shape::kUnary},
    {"/bosdyn.api.docking.DockingService/DockingCommand", Shape::kUnary},
    {"/bosdyn.api.docking.DockingService/DockingCommandFeedback", Shape::kUnary},
    {"/bosdyn.api.docking.DockingService/GetDockingConfig", Shape::kUnary},
    {"/bosdyn.api.docking.DockingService/GetDockingState", Shape::kUnary},
    {"/bosdyn.api.auto_return.AutoReturnService/Start", Shape::kUnary},
    {"/bosdyn.api.graph_nav.GraphNavService/SetLocalization", Shape::kUnary},
    {"/bosdyn.api.graph_nav.GraphNavService/GetLocalizationState", Shape::kUnary},
    {"/bosdyn.api.graph_nav.GraphNavService/NavigateToAnchor", Shape::kUnary},
    {"/bosdyn.api.graph_nav.GraphNavService/NavigationFeedback", Shape::kUnary},
    {"/bosdyn.api.graph_nav.GraphNavService/ClearGraph", Shape::kUnary},
    {"/bosdyn.api.graph_nav.GraphNavService/DownloadGraph", Shape::kUnary},
    {"/bosdyn.api.graph_nav.GraphNavService/DownloadGraphStreaming", Shape::kServerStream},
    {"/bosdyn.api.graph_nav.GraphNavService/UploadGraph", Shape::kUnary},
    {"/bosdyn.api.graph_nav.GraphNavService/UploadGraphStreaming", Shape::kClientStream},
    {"/bosdyn.api.graph_nav.GraphNavService/DownloadWaypointSnapshot", Shape::kServerStream},
    {"/bosdyn.api.graph_nav.GraphNavService/DownloadEdgeSnapshot", Shape::kServerStream},
    {"/bosdyn.api.graph_nav.GraphNavService/UploadWaypointSnapshot", Shape::kClientStream},
    {"/bosdyn.api.graph_nav.GraphNavService/UploadEdgeSnapshot", Shape::kClientStream},
    {"/bosdyn.api.graph_nav.GraphNavRecordingService/SetRecordingEnvironment", Shape::kUnary},
    {"/bosdyn.api.graph_nav.GraphNavRecordingService/StartRecording", Shape::kUnary},
    {"/bosdyn.api.graph_nav.GraphNavRecordingService/StopRecording", Shape::kUnary},
    {"/bosdyn.api.graph_nav.GraphNavRecordingService/GetRecordStatus", Shape::kUnary},
    {"/bosdyn.api.graph_nav.GraphNavRecordingService/CreateWaypoint", Shape::kUnary},
    {"/bosdyn.api.graph_nav.MapProcessingService/ProcessTopology", Shape::kServerStream},
    {"/bosdyn.api.graph_nav.MapProcessingService/ProcessAnchoring", Shape::kServerStream},
    {"/bosdyn.api.mission.MissionService/GetState", Shape::kUnary},
    {"/bosdyn.api.mission.MissionService/GetInfo", Shape::kUnary},
    {"/bosdyn.api.mission.MissionService/PlayMission", Shape::kUnary},
    {"/bosdyn.api.mission.MissionService/RestartMission", Shape::kUnary},
    {"/bosdyn.api.mission.MissionService/PauseMission", Shape::kUnary},
    {"/bosdyn.api.mission.MissionService/StopMission", Shape::kUnary},
    {"/bosdyn.api.mission.MissionService/AnswerQuestion", Shape::kUnary},
    {"/bosdyn.api.mission.MissionService/GetMissionAsChunks", Shape::kServerStream},
    {"/bosdyn.api.mission.MissionService/LoadMissionAsChunks2", Shape::kBidi},
    {"/bosdyn.api.mission.RemoteMissionService/EstablishSession", Shape::kUnary},
    {"/bosdyn.api.mission.RemoteMissionService/Tick", Shape::kUnary},
    {"/bosdyn.api.mission.RemoteMissionService/Stop", Shape::kUnary},
    {"/bosdyn.api.mission.RemoteMissionService/TeardownSession", Shape::kUnary},
    {"/bosdyn.api.mission.RemoteMissionService/GetRemoteMissionServiceInfo", Shape::kUnary},
    {"/bosdyn.api.autowalk.AutowalkService/CompileAutowalk", Shape::kBidi},
    {"/bosdyn.api.autowalk.AutowalkService/LoadAutowalk", Shape::kBidi},
    {"/bosdyn.api.PayloadService/ListPayloads", Shape::kUnary},
    {"/bosdyn.api.PayloadRegistrationService/RegisterPayload", Shape::kUnary},
    {"/bosdyn.api.PayloadRegistrationService/UpdatePayloadVersion", Shape::kUnary},
    {"/bosdyn.api.PayloadRegistrationService/GetPayloadAuthToken", Shape::kUnary},
    {"/bosdyn.api.PayloadRegistrationService/UpdatePayloadAttached", Shape::kUnary},
    {"/bosdyn.api.spot.SpotCheckService/SpotCheckCommand", Shape::kUnary},
    {"/bosdyn.api.spot.SpotCheckService/SpotCheckFeedback", Shape::kUnary},
    {"/bosdyn.api.spot.SpotCheckService/CameraCalibrationCommand", Shape::kUnary},
    {"/bosdyn.api.spot.SpotCheckService/CameraCalibrationFeedback", Shape::kUnary},
    {"/bosdyn.api.spot_cam.HealthService/GetTemperature", Shape::kUnary},
    {"/bosdyn.api.spot_cam.HealthService/GetBITStatus", Shape::kUnary},
    {"/bosdyn.api.spot_cam.HealthService/ClearBITEvents", Shape::kUnary},
    {"/bosdyn.api.spot_cam.PowerService/GetPowerStatus", Shape::kUnary},
    {"/bosdyn.api.spot_cam.PowerService/SetPowerStatus", Shape::kUnary},
    {"/bosdyn.api.spot_cam.PowerService/CyclePower", Shape::kUnary},
    {"/bosdyn.api.spot_cam.LightingService/GetLEDBrightness", Shape::kUnary},
    {"/bosdyn.api.spot_cam.LightingService/SetLEDBrightness", Shape::kUnary},
    {"/bosdyn.api.spot_cam.StreamQualityService/GetStreamParams", Shape::kUnary},
    {"/bosdyn.api.spot_cam.StreamQualityService/SetStreamParams", Shape::kUnary},
    {"/bosdyn.api.spot_cam.NetworkService/GetICEConfiguration", Shape::kUnary},
    {"/bosdyn.api.spot_cam.NetworkService/SetICEConfiguration", Shape::kUnary},
    {"/bosdyn.api.spot_cam.VersionService/GetSoftwareVersion", Shape::kUnary},
    {"/bosdyn.api.spot_cam.CompositorService/ListScreens", Shape::kUnary},
    {"/bosdyn.api.spot_cam.CompositorService/GetScreen", Shape::kUnary},
    {"/bosdyn.api.spot_cam.CompositorService/SetScreen", Shape::kUnary},
    {"/bosdyn.api.spot_cam.CompositorService/GetVisibleCameras", Shape::kUnary},
    {"/bosdyn.api.spot_cam.CompositorService/SetIrColormap", Shape::kUnary},
    {"/bosdyn.api.spot_cam.CompositorService/GetIrColormap", Shape::kUnary},
    {"/bosdyn.api.spot_cam.CompositorService/SetIrMeterOverlay", Shape::kUnary},
    {"/bosdyn.api.spot_cam.AudioService/LoadSound", Shape::kClientStream},
    {"/bosdyn.api.spot_cam.MediaLogService/Retrieve", Shape::kServerStream},
    {"/bosdyn.api.spot_cam.MediaLogService/ListLogpoints", Shape::kServerStream},
};

// Changing a method between single and streamed messages leaves its path as it was, so the path
// lookup alone would miss it. That is why both flags are compared too.
TEST(SpotApiNames, EveryMethodPathExistsWithItsStreamShape) {
  for (const Rpc& rpc : kRpcs) {
    // Adds the path to any failure below, whose own text would show just the variable names.
    SCOPED_TRACE(rpc.path);
    const gp::MethodDescriptor* method = FindByPath(rpc.path);
    // Has to be fatal because the next lines dereference the pointer; the first missing path
    // therefore ends the test.
    ASSERT_NE(method, nullptr);
    // The shape is spread over two flags. UploadGraphStreaming, listed as kClientStream, must give
    // true here and false on the next line, while LoadAutowalk, a kBidi, must give true on both.
    EXPECT_EQ(method->client_streaming(), rpc.shape == Shape::kClientStream || rpc.shape == Shape::kBidi);
    // Checked without stopping, so a method with both flags wrong reports both.
    EXPECT_EQ(method->server_streaming(), rpc.shape == Shape::kServerStream || rpc.shape == Shape::kBidi);
  }
}

// Looks at the response side of four methods, then at the chunk message itself. GetMissionAsChunks
// streams one way and the other three both ways, but all four answer with the same message type.
TEST(SpotApiNames, ChunkedTransfersCarryDataChunks) {
  // The large transfers travel as pieces of {total_size, data}.
  for (const char* path : {"/bosdyn.api.mission.MissionService/GetMissionAsChunks",
                           "/bosdyn.api.mission.MissionService/LoadMissionAsChunks2",
                           "/bosdyn.api.autowalk.AutowalkService/CompileAutowalk",
                           "/bosdyn.api.autowalk.AutowalkService/LoadAutowalk"}) {
    // The four paths share the assertions below, so the trace tells which one failed.
    SCOPED_TRACE(path);
    const gp::MethodDescriptor* method = FindByPath(path);
    // The output type is read through this pointer, so a missing method has to end the test here.
    ASSERT_NE(method, nullptr);
    // Compared by full name, package included, so a chunk message of the same short name in
    // another package would not pass.
    EXPECT_EQ(method->output_type()->full_name(), "bosdyn.api.DataChunk");
  }
  // Taken from the generated class, so this line also needs the C++ type to exist under that name.
  const gp::Descriptor* chunk = bosdyn::api::DataChunk::descriptor();
  // Pins the declared type as well as the name: another 64-bit type such as fixed64 would be
  // encoded differently on the wire.
  EXPECT_EQ(chunk->FindFieldByName("total_size")->type(), gp::FieldDescriptor::TYPE_UINT64);
  // Has to be bytes and not string, because a piece cut from serialised data need not be valid
  // UTF-8.
  EXPECT_EQ(chunk->FindFieldByName("data")->type(), gp::FieldDescriptor::TYPE_BYTES);
}

// The generated function returns a C string; wrapping the expected text in std::string makes each
// comparison one of contents and not of pointers.
TEST(SpotApiNames, ServiceTypeTextsAreTheServicesFullNames) {
  // Directory entries are recognised, and the agent's own servers registered,
  // by these texts.
  EXPECT_EQ(bosdyn::api::ImageService::service_full_name(), std::string("bosdyn.api.ImageService"));
  // This service sits in the mission subpackage, and the subpackage is part of its text. The
  // authority test below skips the service by the same text.
  EXPECT_EQ(bosdyn::api::mission::RemoteMissionService::service_full_name(),
            std::string("bosdyn.api.mission.RemoteMissionService"));
  // The same text is a key of the authority table, where a differing name would find no entry.
  EXPECT_EQ(bosdyn::api::LeaseService::service_full_name(), std::string("bosdyn.api.LeaseService"));
}

// Joins the method list to the authority table. The service name is taken from the descriptor, so
// a service with several methods is looked up once for each of them.
TEST(SpotApiNames, EveryServiceHasAnAuthorityAndTheSharedOnesAgree) {
  for (const Rpc& rpc : kRpcs) {
    const gp::MethodDescriptor* method = FindByPath(rpc.path);
    ASSERT_NE(method, nullptr) << rpc.path;
    const std::string& service = method->service()->full_name();
    // The table has no entry for this service, so the lookup below would give an empty view and
    // fail.
    if (service == "bosdyn.api.mission.RemoteMissionService") {
      continue;  // served by the agent, registered under kRemoteMissionAuthority
    }
    // An empty view is how AuthorityOf reports a missing entry. The table cannot hold an empty
    // authority, so a non-empty result means that the service has one.
    EXPECT_FALSE(tarvo::spotapi::AuthorityOf(service).empty()) << service;
  }
  // The three services named from here on must resolve to one authority. The lease and
  // registration cases are also checked at compile time; here the lookup takes part in a test run.
  EXPECT_EQ(tarvo::spotapi::AuthorityOf("bosdyn.api.LeaseService"), tarvo::spotapi::kDirectoryAuthority);
  EXPECT_EQ(tarvo::spotapi::AuthorityOf("bosdyn.api.DirectoryRegistrationService"),
            tarvo::spotapi::kDirectoryAuthority);
  EXPECT_EQ(tarvo::spotapi::AuthorityOf("bosdyn.api.DirectoryService"), tarvo::spotapi::kDirectoryAuthority);
  // Compares with the literal text, so a table that gives another name for remote missions fails
  // here.
  EXPECT_EQ(tarvo::spotapi::kRemoteMissionAuthority, "remote-mission");
  // A name that matches no entry runs through the whole table and comes back as an empty view.
  EXPECT_TRUE(tarvo::spotapi::AuthorityOf("bosdyn.api.NoSuchService").empty());
}

// Follows a walk through two layers of encoding: it is packed into an Any inside the mission's
// root node, the node is serialised and parsed into a second one, and the walk is unpacked from
// there.
TEST(SpotApiNames, AMissionCarriesItsAutowalkAsAPackedWalk) {
  bosdyn::api::autowalk::Walk walk;
  walk.set_mission_name("yard round");
  // add_elements appends an element and returns a pointer to it, so the name is set in place. One
  // element is enough to show that repeated content survives.
  walk.add_elements()->set_name("Go to Waypoint: w1");
  bosdyn::api::mission::Node root;
  // The mutable accessors create the nested messages on first use. PackFrom stores the serialised
  // walk together with its type URL, and returns false if it cannot serialise.
  ASSERT_TRUE(root.mutable_user_data()->mutable_source_representation()->PackFrom(walk));

  // A mission travels in wire form; the Autowalk is found again by its type.
  bosdyn::api::mission::Node received;
  // Parsing into a separate node makes sure that nothing checked below is left over from the
  // sender's object.
  ASSERT_TRUE(received.ParseFromString(root.SerializeAsString()));
  // A reference into the received node, so that node must outlive it.
  const google::protobuf::Any& any = received.user_data().source_representation();
  // PackFrom puts protobuf's default prefix before the message's full name. Renaming Walk or
  // moving it to another package changes this text, and missions stored earlier would no longer
  // match.
  EXPECT_EQ(any.type_url(), "type.googleapis.com/bosdyn.api.autowalk.Walk");
  bosdyn::api::autowalk::Walk unpacked;
  // Returns false when the type URL names another message or the bytes do not parse, so success
  // confirms both.
  ASSERT_TRUE(any.UnpackTo(&unpacked));
  // Fatal because the next line reads element 0, which must exist.
  ASSERT_EQ(unpacked.elements_size(), 1);
  EXPECT_EQ(unpacked.elements(0).name(), "Go to Waypoint: w1");
  EXPECT_EQ(unpacked.mission_name(), "yard round");
}

// The graph provider interface forward-declares the map type; a provider
// built on the generated one must receive it whole.
class RecordingGraphProvider : public tarvo::types::SpotGraphProvider {
 public:
  // The methods this test does not exercise return success at once; they are here because the
  // class must override them to be instantiated.
  tarvo::Status ClearGraph(const tarvo::Context&) override { return tarvo::Ok(); }
  // Returns the id in place of snapshot data, so the result holds a value without any stored map.
  tarvo::Result<std::string> DownloadEdgeSnapshot(const tarvo::Context&, const std::string& id) override {
    return id;
  }
  tarvo::Result<std::string> DownloadWaypointSnapshot(const tarvo::Context&, const std::string& id) override {
    return id;
  }
  tarvo::Status UploadEdgeSnapshot(const tarvo::Context&, const std::string&) override { return tarvo::Ok(); }
  // The parameter must be the very type the interface declares in advance. If the two differed,
  // even just in namespace, override would make this a compile error.
  tarvo::Status UploadGraph(const tarvo::Context&, const bosdyn::api::graph_nav::Graph& graph) override {
    // CopyFrom clears the target before copying, so a second upload replaces the first and does
    // not merge with it. The copy is deep and does not depend on the caller's graph.
    uploaded.CopyFrom(graph);
    return tarvo::Ok();
  }
  tarvo::Status UploadWaypointSnapshot(const tarvo::Context&, const std::string&) override { return tarvo::Ok(); }

  // Empty until UploadGraph runs, then the last graph given. Public so that the test can look into
  // it.
  bosdyn::api::graph_nav::Graph uploaded;
};

// Sends a graph in through the interface and reads it back from the concrete provider.
TEST(SpotApiNames, TheGraphProviderTakesTheGeneratedGraph) {
  bosdyn::api::graph_nav::Graph graph;
  graph.add_waypoints()->set_id("w1");
  // Filled besides the waypoint list so that a nested message is also seen to arrive.
  graph.mutable_anchoring()->add_anchors()->set_id("w1");
  RecordingGraphProvider provider;
  // Calling through the base reference uses the interface's own signature and virtual dispatch, as
  // a caller that knows nothing of the concrete class would.
  tarvo::types::SpotGraphProvider& as_interface = provider;
  // The upload must have succeeded before the stored copy is worth reading.
  ASSERT_TRUE(as_interface.UploadGraph(tarvo::Context::Background(), graph).has_value());
  // Guards the access to waypoint 0 on the next line.
  ASSERT_EQ(provider.uploaded.waypoints_size(), 1);
  EXPECT_EQ(provider.uploaded.waypoints(0).id(), "w1");
  // The anchor lies two levels down, so finding it shows that the copy goes beyond the top-level
  // list.
  EXPECT_EQ(provider.uploaded.anchoring().anchors(0).id(), "w1");
}

// Renaming a oneof group leaves the wire format unchanged, since only field numbers are sent, so a
// binary round trip would not notice it. The first case, "service_type", is the group behind the
// JSON name "ServiceType".
TEST(SpotApiNames, ChoiceGroupsAreNamedAsTheirJsonMembers) {
  // The JSON of these messages writes a choice under its group's name in upper
  // camel case ("ServiceType", "CameraModels", "AcceptedAnswer", "Type").
  struct Case {
    // Descriptors belong to the generated pool and live as long as the program, so a plain pointer
    // is enough.
    const gp::Descriptor* message;
    // The declared name in snake case, as the descriptor lookup expects it, not the JSON form.
    const char* group;
    // One field that must belong to the group, or null to check just that the group exists, as for
    // the mission node.
    const char* member;
  };
  const Case cases[] = {
      {bosdyn::api::ServiceEntry::descriptor(), "service_type", "type"},
      {bosdyn::api::ImageSource::descriptor(), "camera_models", "pinhole"},
      {bosdyn::api::QueryStoredCaptureResult::descriptor(), "result", "alert_data"},
      {bosdyn::api::SignalData::Data::descriptor(), "value", "string"},
      {bosdyn::api::CustomParam::descriptor(), "value", "one_of_value"},
      {bosdyn::api::CustomParam::Spec::descriptor(), "spec", "one_of_spec"},
      {bosdyn::api::ImageSourceAndService::descriptor(), "request", "image_source"},
      {bosdyn::api::mission::State::AnsweredQuestion::descriptor(), "accepted_answer", "accepted_answer_code"},
      {bosdyn::api::mission::Node::descriptor(), "type", nullptr},
      {bosdyn::api::graph_nav::TravelParams::descriptor(), "distance_threshold", "max_distance"},
      {bosdyn::api::mission::Value::descriptor(), "source", "constant"},
      {bosdyn::api::autowalk::Target::descriptor(), "target", "navigate_to"},
      {bosdyn::api::autowalk::Action::descriptor(), "action", "remote_grpc"},
      {bosdyn::api::autowalk::PlaybackMode::descriptor(), "mode", "once"},
      {bosdyn::api::autowalk::FailureBehavior::descriptor(), "default_behavior", "proceed_if_able"},
      {bosdyn::api::Parameter::descriptor(), "values", "float_value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message->full_name());
    // Searches this message's own groups, so a group of the same name in a nested message does not
    // count.
    const gp::OneofDescriptor* oneof = c.message->FindOneofByName(c.group);
    ASSERT_NE(oneof, nullptr);
    // Without this check the null of the mission node would be passed on as a field name.
    if (c.member != nullptr) {
      const gp::FieldDescriptor* field = c.message->FindFieldByName(c.member);
      ASSERT_NE(field, nullptr);
      // Each group has one descriptor in the pool, so comparing pointers is enough. A field
      // outside every group gives null and fails, which catches a member moved out of its choice.
      EXPECT_EQ(field->containing_oneof(), oneof);
    }
  }
}

// Gathers the enumerations of all listed schema files first, at file level and inside messages at
// any depth, then checks the value numbered 0 in each.
TEST(SpotApiNames, EveryEnumerationReadsAnAbsentFieldAsUnknown) {
  // 0 is always the unknown or unspecified value, so an absent field reads as
  // that and never as a real state.
  std::vector<const gp::EnumDescriptor*> enums;
  // A std::function, because the lambda has to call itself by name. It captures itself and the
  // result vector by reference, so it must not be used after this test returns.
  std::function<void(const gp::Descriptor*)> collect = [&](const gp::Descriptor* message) {
    for (int i = 0; i < message->enum_type_count(); ++i) enums.push_back(message->enum_type(i));
    // Goes down into nested messages, whose enumerations the file's own list does not include.
    for (int i = 0; i < message->nested_type_count(); ++i) collect(message->nested_type(i));
  };
  const auto files = tarvo::spotapi::AllFiles();
  // An exact count: adding or removing a schema file means changing this number, and a file lost
  // from the list cannot go unnoticed.
  ASSERT_EQ(files.size(), 50u);
  for (const gp::FileDescriptor* file : files) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    // "bosdyn.api.spot_cam" gives 0 and passes; a package that begins otherwise gives npos.
    ASSERT_EQ(file->package().rfind("bosdyn.api", 0), 0u) << file->name();
    // Enumerations declared directly in the file belong to no message, so collect would not reach
    // them.
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
    for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i));
  }
  // Guards against an empty pass: if the walk found few or no enumerations, the loop below would
  // succeed without having checked much.
  ASSERT_GT(enums.size(), 60u);
  // The camera payload's media log numbers these itself: a log point's type
  // has the one value 0, and its status reads 0 for a failed capture (and -1
  // for an unknown one).
  const std::set<std::string> camera_numbered = {"bosdyn.api.spot_cam.Logpoint.RecordType",
                                                 "bosdyn.api.spot_cam.Logpoint.LogStatus"};
  for (const gp::EnumDescriptor* e : enums) {
    // Matched by full name, so an enumeration called LogStatus in another message is still
    // checked.
    if (camera_numbered.contains(e->full_name())) {
      continue;
    }
    // Looks up by number, not by position, so the order in which the values are declared does not
    // matter.
    const gp::EnumValueDescriptor* zero = e->FindValueByNumber(0);
    ASSERT_NE(zero, nullptr) << e->full_name();
    const std::string& name = zero->name();
    // A substring test, because value names carry a prefix of their own: HINT_UNKNOWN would pass
    // and HINT_AUTO would not. The check is not fatal, so one run lists every enumeration that
    // breaks the rule.
    EXPECT_TRUE(name.find("UNKNOWN") != std::string::npos || name.find("UNSPECIFIED") != std::string::npos)
        << e->full_name() << " has " << name << " at 0";
  }
}

// Code that uses these constants by name compiles just as well after a renumbering, but the wire
// carries the number. Writing the numbers out here makes such a change fail.
TEST(SpotApiNames, PayloadAndSpotCheckNumbersAreTheOnesTheRobotSpeaks) {
  namespace api = bosdyn::api;
  EXPECT_EQ(api::UpdatePayloadAttachedRequest::REQUEST_ATTACH, 1);
  EXPECT_EQ(api::UpdatePayloadAttachedRequest::REQUEST_DETACH, 2);
  // The four payload responses each declare their own STATUS_OK, so each is pinned separately. It
  // is 1 and not 0, which keeps a response with no status set from reading as success.
  EXPECT_EQ(api::RegisterPayloadResponse::STATUS_OK, 1);
  EXPECT_EQ(api::UpdatePayloadVersionResponse::STATUS_OK, 1);
  EXPECT_EQ(api::GetPayloadAuthTokenResponse::STATUS_OK, 1);
  EXPECT_EQ(api::UpdatePayloadAttachedResponse::STATUS_OK, 1);
  // The register's records are written under their declared names, "GUID"
  // in capitals.
  EXPECT_NE(api::Payload::descriptor()->FindFieldByName("GUID"), nullptr);
  // Start is 1, so a request whose command was left unset, which reads as 0, does not ask for a
  // start.
  EXPECT_EQ(api::spot::SpotCheckCommandRequest::COMMAND_START, 1);
  EXPECT_EQ(api::spot::SpotCheckCommandRequest::COMMAND_ABORT, 2);
  // These three states are not consecutive, 7, 9 and 10, so none can be worked out from another by
  // counting.
  EXPECT_EQ(api::spot::SpotCheckFeedbackResponse::STATE_FINISHED, 7);
  EXPECT_EQ(api::spot::SpotCheckFeedbackResponse::STATE_ERROR, 9);
  EXPECT_EQ(api::spot::SpotCheckFeedbackResponse::STATE_WAITING_FOR_COMMAND, 10);
  EXPECT_EQ(api::spot::CameraCalibrationCommandRequest::COMMAND_START, 1);
  // Cancel here has the same number as abort in the spot check command, yet they belong to
  // separate enumerations and can change independently.
  EXPECT_EQ(api::spot::CameraCalibrationCommandRequest::COMMAND_CANCEL, 2);
  EXPECT_EQ(api::spot::CameraCalibrationFeedbackResponse::STATUS_PROCESSING, 1);
  // Pinned together with STATUS_PROCESSING: if the two numbers were swapped, a running calibration
  // would read as a finished one.
  EXPECT_EQ(api::spot::CameraCalibrationFeedbackResponse::STATUS_SUCCESS, 2);
}

// Names looked up as text at run time are not checked by the compiler, so a renamed hint would
// surface only when the lookup returns null.
TEST(SpotApiNames, LocomotionHintsAreFoundByTheNamesTheAgentWrites) {
  const gp::EnumDescriptor* hints = bosdyn::api::spot::LocomotionHint_descriptor();
  for (const char* name : {"HINT_UNKNOWN", "HINT_AUTO", "HINT_TROT"}) {
    // The lookup is exact and case-sensitive. A missing name is reported and the loop goes on to
    // the next.
    EXPECT_NE(hints->FindValueByName(name), nullptr) << name;
  }
  // Finding the name does not fix its value, so the number sent for this hint is pinned as well.
  EXPECT_EQ(hints->FindValueByName("HINT_AUTO")->number(), 1);
}

}  // namespace
