// The "spot" component: one Spot robot connected to the agent.
//
// Start returns at once; the main loop then builds the Spot client set, logs
// in, reads the robot's id, creates the sub-clients, synchronises time (and
// again after every synchronisation of the agent clock), initialises data
// acquisition, detects the arm and the Spot CAM, advertises the robot's
// telemetry topics and starts the polling tasks that publish them, takes the
// E-Stop endpoint and the body lease when asked to, and logs "spot is ready".
// Any failed step fails the component (state failed); a failure after the
// E-Stop endpoint was registered first hands the robot back (endpoint
// removed, lease returned) so no dead endpoint keeps the robot stopped.
//
// Upkeep runs on one worker of the component: a new login every 3 h, a
// redial when the robot refuses a call as unauthenticated (at most one per
// 60 s, counted from the start of the main loop and from the last accepted
// redial, publishing true on "diagnostics/redialRequired"), and the robot
// time syncs the agent clock asks for.
//
// Stop waits for running spot checks, powers the motors off, ends the main
// loop and every task, stops the Spot CAM stream, removes the E-Stop endpoint
// and returns the lease, all within one budget of 5 s; every step runs even
// when the one before failed.
//
// Every control message to the component is a robot command request in
// protobuf's JSON form ("spot.ttl" its time-to-live, 1 s by default), sent
// with the command client and answered by one final acknowledgement ("ok" or
// the error's text). Every sub-client offers its services once the robot is
// ready, through one gate on the robot's software version; the services of
// the robot's data acquisition plug-ins follow as the robot lists them.
//
// The Spot CAM's WebRTC stream runs while somebody watches it: the first
// subscriber of "spotcam/streams/video" or "spotcam/streams/audio" starts it
// on a start task of its own, which retries (1 s to 10 s apart) while
// anybody is still subscribed; the last unsubscription, and the stop, end
// every start task and then the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/forwarding_face.h"
#include "internal/shared/integration/sourcer_face.h"
#include "internal/spot/client/images/image_client.h"
#include "internal/spot/client/polls/polls.h"
#include "internal/spot/client/spot-sourcer/face_sourcer.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/client/spotcam/body_pose.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/topic_schema.h"
#include "internal/spot/settings.h"

namespace bosdyn::api::autowalk {
class CompileAutowalkResponse;
class LoadAutowalkResponse;
class Walk;
}  // namespace bosdyn::api::autowalk

namespace tarvo::spot {
class AutowalkCompilerClient;
class Client;
class GraphNavClient;
struct Config;
}  // namespace tarvo::spot

namespace tarvo::kinds::spot {

// The settings the component reads and the stored login they take, from the
// robot's library (internal/spot/settings.h).
using ::tarvo::spot::ReadSettings;
using ::tarvo::spot::Settings;
using ::tarvo::spot::StoredLogin;

inline constexpr const char* kKind = "spot";
// The budget of the whole stop and of the hand-back after a failed start-up.
inline constexpr std::chrono::seconds kStopBudget{5};
// Redials need this much time since the start and since the last one.
inline constexpr std::chrono::seconds kRedialBackoff{60};
inline constexpr std::chrono::hours kReloginPeriod{3};
// The period of "diagnostics/spotModel".
inline constexpr std::chrono::seconds kInfoPeriod = ::tarvo::spot::kSpotModelPeriod;

inline constexpr std::string_view kRedialRequiredTopic = "diagnostics/redialRequired";
inline constexpr std::string_view kSpotModelTopic = ::tarvo::spot::kSpotModelTopic;
inline constexpr std::string_view kSpotcamStreamsPrefix = "spotcam/streams";
// The back-off of the Spot CAM stream's start task.
inline constexpr std::chrono::seconds kSpotcamStartBackoffMin{1};
inline constexpr std::chrono::seconds kSpotcamStartBackoffMax{10};

// The texts of the start-up failures, in step order.
inline constexpr const char* kErrCreateClient = "error creating spot client";
inline constexpr const char* kErrAuthenticate = "failed to authenticate with spot with fatal error; exiting";
inline constexpr const char* kErrRobotID = "could not get spot robot ID";
inline constexpr const char* kErrCreateClients = "error creating spot clients";
inline constexpr const char* kErrTimeSync = "error on time sync";
inline constexpr const char* kErrTimeSyncCallback = "error setting time sync callback";
inline constexpr const char* kErrDataAcquisition = "error initializing data acquisition client";
inline constexpr const char* kErrPayloads = "error detecting payloads";
inline constexpr const char* kErrAdvertise = "error advertising spot telemetry sources";
inline constexpr const char* kErrRegisterEndpoint = "error registering endpoint at startup";
inline constexpr const char* kErrTakeLease = "error taking lease";
inline constexpr const char* kErrInitialisePayloads = "error initialising attached payloads";

// The Spot CAM's pose in the body frame from the robot's payload list, from
// the camera's library.
using ::tarvo::spot::SpotcamBodyPose;

// Control messages: a robot command request in protobuf's JSON form, sent
// with the time-to-live of its "spot.ttl" metadata (a duration text, used as
// given whenever it parses), else kDefaultCommandTTL.
inline constexpr std::string_view kTTLMetadataKey = "spot.ttl";
inline constexpr std::chrono::seconds kDefaultCommandTTL{1};
inline constexpr const char* kErrUnmarshalControl = "error unmarshalling message from json";
inline constexpr const char* kErrSendCommand = "error sending command to robot";

// The robot's map operations without the clients they need.
inline constexpr const char* kErrNilSpotClient = "nil spot client";
inline constexpr const char* kErrNilGraphNavClient = "nil graphnav client";
inline constexpr const char* kErrNilAutowalkCompilerClient = "nil autowalk compiler client";

// The one service with a minimum robot software version (3.2.0).
inline constexpr std::string_view kFanPowerService = "power/fan/setPower";

// What a component's test may change of its surroundings.
struct Hooks {
  // The only root the robot's connections trust (PEM); the built-in CA when
  // empty.
  std::string robot_root_pem;
  // The login of the credentials group; when unset it is read through the
  // component's context.
  std::function<StoredLogin()> stored_login;
  // The period of the new logins.
  std::chrono::nanoseconds relogin_period = kReloginPeriod;
  // Runs in every stop of the Spot CAM stream once the stop holds the order
  // of starts and stops, before it ends the start tasks.
  std::function<void()> spotcam_stopping;
};

// Tests only: the root the robot's connections trust in every component
// whose hooks name none (the built-in CA when empty).
void SetRobotRootForTests(std::string pem);

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultControllable,
                public types::SpotGraphProvider {
 public:
  // ctx: the creation context, whose registry serves the credentials and
  // the tenant's callsign.
  explicit C(Context ctx, Hooks hooks = {});
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override { return DefaultControllable::Root(); }

  // The one publishing path of every sub-client and of the component's own
  // polls, over the component's face.
  ::tarvo::spot::SpotSourcer& Sourcer() { return sourcer_; }

  // The robot's GraphNav map, for the agent's maps: "nil spot client" while
  // no client set exists (before the main loop made it, after it failed or
  // after the stop), "nil graphnav client" before the sub-clients exist;
  // otherwise the GraphNav client's outcome. Safe from any task.
  Status ClearGraph(const Context& ctx) override;
  Result<std::string> DownloadEdgeSnapshot(const Context& ctx, const std::string& edge_snapshot_id) override;
  Result<std::string> DownloadWaypointSnapshot(const Context& ctx, const std::string& waypoint_snapshot_id) override;
  Status UploadEdgeSnapshot(const Context& ctx, const std::string& snapshot) override;
  // Clears the robot's graph, then uploads this one (an empty one too).
  Status UploadGraph(const Context& ctx, const bosdyn::api::graph_nav::Graph& graph) override;
  Status UploadWaypointSnapshot(const Context& ctx, const std::string& snapshot) override;
  // The same through the Autowalk compiler ("nil autowalk compiler client").
  Result<bosdyn::api::autowalk::CompileAutowalkResponse> CompileAutowalk(const Context& ctx,
                                                                         const bosdyn::api::autowalk::Walk& walk);
  Result<bosdyn::api::autowalk::LoadAutowalkResponse> LoadAutowalk(const Context& ctx,
                                                                   const bosdyn::api::autowalk::Walk& walk);

  // The settings of the last SetConfig.
  Settings CurrentSettings() const;
  // The robot facts of the current run.
  ::tarvo::spot::SpotModel Model() const;
  // The names of the polling tasks the current run started, in start order.
  std::vector<std::string> PollingTasks() const;
  // The image subscriptions: the full source text to its topic.
  std::map<std::string, std::string> SubscribedImageSources() const;
  // The Spot CAM stream subscriptions.
  std::set<std::string> SpotcamStreamSubscribers() const;
  // The services the gate let through in this run, in the order they were
  // offered.
  std::vector<std::string> OfferedServices() const;
  // The client name of the current run ("tarvo-agent.<callsign>.spot").
  std::string ClientName() const;

 private:
  struct Run;

  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  // The default control handler, installed by Start.
  embedded_types::ControllableResult handleControl(const std::shared_ptr<types::ControlMessage>& message);

  // The version gate of every service: true when the service has no
  // minimum robot software version, or when the robot's (absent: 0.0.0) is
  // equal to or later than it.
  bool serviceMeetsMinimumVersion(std::string_view name) const;
  // Offers the services of every sub-client of the run's set through the
  // gate, then the robot's data acquisition plug-ins' on a polling task.
  void advertiseSpotServices(const std::shared_ptr<Run>& run);

  ::tarvo::spot::Config clientConfig(const std::shared_ptr<Run>& run);
  void eventLoop(const std::shared_ptr<Run>& run, const Context& loop);
  Status startUp(const std::shared_ptr<Run>& run, const Context& loop);
  void failStartUp(const std::shared_ptr<Run>& run);
  // Gives the attached Spot CAM its pose in the body frame and starts the
  // task that sets its default bitrate.
  Status initialiseSpotcam(const std::shared_ptr<Run>& run, const Context& loop);
  Status startRemoteMissionServers(const std::shared_ptr<Run>& run, const Context& loop);
  void completeShutdown(const std::shared_ptr<Run>& run, const Context& budget);

  // The Spot CAM stream on demand (spotcam_stream.cpp). Subscribe hands the
  // path every new "spotcam/streams" source, Unsubscribe every known one.
  void subscribeToSpotcamWebrtcStream(const std::shared_ptr<Run>& run, const std::string& source);
  void unsubscribeFromSpotcamWebrtcStream(const std::shared_ptr<Run>& run, const std::string& source);
  // The start-up's start task, on a child of the event-loop context, for
  // the subscriptions that came while the start-up ran.
  void startSpotcamWebrtcStreamAtStartUp(const std::shared_ptr<Run>& run, const Context& loop);
  // With run.spotcamMu held: a start task on a child of parent.
  void startSpotcamWebrtcTask(Run& run, const Context& parent);
  void tryStartSpotcamWebrtcStreamUntilSuccessful(Run& run, const Context& ctx);
  Status attemptStartSpotcamWebrtcStream(Run& run, const Context& ctx);
  bool isSpotcamWebrtcSubscribedTo() const;
  // With run.spotcamMu held: ends every start task, then the stream.
  Status stopSpotcamWebrtcStream(Run& run);

  Status advertiseTelemetrySources(const std::shared_ptr<Run>& run, const Context& loop);
  Status advertiseImageSources(Run& run, const Context& ctx);
  void addTopic(std::string_view topic, const nlohmann::json& body, bool draft07 = false);
  void addTopics(const ::tarvo::spot::TopicSchemas& topics);
  // Starts the run's polling tasks (Run::StopPolls ends them).
  void pollSpotData(const std::shared_ptr<Run>& run);
  // What the image-source advertising asks: whether a topic is new (marking
  // it advertised), and the registration of one.
  ::tarvo::spot::ClaimTopicFunc claimImageTopic();
  ::tarvo::spot::AdvertiseTopicFunc advertiseTopic();
  // The source names of the image subscriptions, in map order (one per
  // subscription, so a source subscribed with two queries twice).
  std::vector<std::string> subscribedImageNames() const;

  std::shared_ptr<Run> currentRun() const;
  // The current run's client set and its map clients, or the error that
  // names what is missing.
  Result<std::shared_ptr<::tarvo::spot::Client>> clientSet() const;
  Result<std::shared_ptr<::tarvo::spot::GraphNavClient>> graphNav() const;
  Result<std::shared_ptr<::tarvo::spot::AutowalkCompilerClient>> autowalkCompiler() const;

  const Context creation_;
  const Hooks hooks_;
  // The face the device code reaches the component through, and the Spot
  // clients' publishing path over it.
  integration::SourcerFace face_;
  ::tarvo::spot::FaceSourcer sourcer_{face_};
  // The face the sub-clients offer their services on: the component's face
  // behind the version gate, which notes each service it lets through.
  class ServiceGate final : public integration::ForwardingFace {
   public:
    ServiceGate(C& component, integration::Face& inner) : ForwardingFace(inner), component_(component) {}
    void DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> request,
                       std::shared_ptr<const schema::JsonType> response,
                       integration::ServiceCallback callback) override;

   private:
    C& component_;
  };
  ServiceGate services_{*this, face_};

  mutable core::Mutex mu_;
  Settings settings_ TARVO_GUARDED_BY(mu_);
  ::tarvo::spot::SpotModel model_ TARVO_GUARDED_BY(mu_);
  std::set<std::string> advertisedImageSources_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> offeredServices_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<Run> run_ TARVO_GUARDED_BY(mu_);

  mutable core::SharedMutex subsMu_;
  std::map<std::string, std::string> subbedImageSources_ TARVO_GUARDED_BY(subsMu_);
  std::set<std::string> spotcamWebrtcSubscribers_ TARVO_GUARDED_BY(subsMu_);
};

}  // namespace tarvo::kinds::spot
