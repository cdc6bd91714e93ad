// The agent's link to one legged robot's gRPC API: one channel (TLS with a
// client certificate, or plain text for a simulated robot) shared by every
// call, and the data engine that keeps the robot's six event streams open and
// publishes each event in the value form of its message.
//
//   auto client = anybotics::NewAnymalClient(run_ctx, config);   // sends nothing
//   (*client)->PollData(run_ctx);   // returns once run_ctx has ended
//
// Each stream is opened again after it ends or breaks, on a back-off of its
// own (1 s doubling to 10 s, with jitter; back to 1 s after a run of more than
// 600 s). An open stream is read by one thread of PollData's task group;
// between attempts no thread waits: the stream's timer asks PollData's loop to
// start the next attempt.
//
// A held lease is kept by one thread that, every 7.5 s, sends a heartbeat and
// then waits for the robot's answer, for at most two periods: a robot that
// stops answering on a connection that stays open loses the agent's lease
// within 15 s instead of holding "control/held" true for ever.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/context.h"
#include "internal/livekit/room.h"
#include "corelib/core/error.h"
#include "internal/anybotics/client/missions.h"

namespace tarvo::anybotics {

// The largest message the client accepts: inspection events carry images.
inline constexpr int kMaxReceiveMessageBytes = 20 * 1024 * 1024;
// The default client pair, below the agent's static resource directory.
inline constexpr char kDefaultCertFile[] = "certificates/anymal.crt";
inline constexpr char kDefaultKeyFile[] = "certificates/anymal.key";

struct ClientConfig {
  // The gRPC target, "host:port" as configured.
  std::string address;
  // Sent as anymal_name.
  std::string robot_name;
  // The client pair; an empty one selects the default file of that half.
  std::string cert_path;
  std::string key_path;
  // PEM roots the robot's certificate is checked against; empty: the host's.
  std::string ca_cert_path;
  // The agent's static resource directory (where the default pair lies).
  std::string resource_dir;
  std::string upload_data_directory;
  // Publishes a value on a topic (the component's telemetry send).
  std::function<void(const std::string& topic, types::PayloadValue value)> send_message;
  logging::Logger log = logging::Nop();
  std::vector<std::string> thermal_image_types;
  bool is_simulation = false;
  // The live view: the send of its tracks' access units, the definition of
  // each track's topic with its schema, the schema identifiers' prefix ("/"
  // + the instance name) and the room client it joins the robot's rooms
  // with (livekit::DefaultRoomClient() when none is given).
  rtp::SendTelemetryFunc send_telemetry;
  std::function<void(const std::string& topic, const std::string& schema)> advertise_topic;
  std::function<std::string()> address_prefix;
  std::shared_ptr<livekit::RoomClient> room_client;
};

// The client name the agent takes the control lease under.
inline constexpr char kLeaseClientName[] = "Brindlemoor-Agent";
// The call metadata key that carries the lease id.
inline constexpr char kLeaseMetadataKey[] = "control-authority-id";

// A zoom to a rectangle of the zoom camera's picture of the given size.
struct ZoomRectangle {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  float image_width = 0;
  float image_height = 0;
};

class AnymalClient {
 public:
  virtual ~AnymalClient() = default;
  // Runs the event streams and the two control polls (the authority status on
  // "control/status", whether the agent holds the lease on "control/held",
  // every 3 s) until ctx ends; returns once all have stopped.
  virtual void PollData(const Context& ctx) = 0;

  // Takes the control lease unless the agent holds it, proves it by reading
  // the authority status back and keeps it with a heartbeat every 7.5 s,
  // until a heartbeat fails, ReturnControl or the end of the run context.
  virtual Status AcquireControl(const Context& ctx) = 0;
  // Stops the heartbeats and sends a release of the last lease id (an empty
  // one when none was ever held).
  virtual Status ReturnControl(const Context& ctx) = 0;
  virtual bool IsControlHeld() const = 0;
  virtual std::string LeaseID() const = 0;

  // The safety stops: engaging never carries the lease id, disengaging does.
  virtual Status EngagePowerCut(const Context& ctx) = 0;
  virtual Status DisengagePowerCut(const Context& ctx) = 0;
  virtual Status EngageProtectiveStop(const Context& ctx) = 0;
  virtual Status DisengageProtectiveStop(const Context& ctx) = 0;

  struct Version {
    std::string version;
    std::string git_version;
  };
  virtual Result<Version> GetVersionDetails(const Context& ctx) = 0;

  // Missions, each carrying the lease id. A start or a resume returns once
  // the robot reports the mission's end (its outcome), refuses, or ctx ends:
  // then the mission is paused and the answer is ctx's error.
  virtual Status StartPredefinedMission(const Context& ctx, const PredefinedMissionSettings& settings) = 0;
  virtual Status StartAdHocAssetMission(const Context& ctx, const AssetMissionSettings& settings) = 0;
  virtual Status StartDockMission(const Context& ctx) = 0;
  virtual Status StartNavigateToPoseMission(const Context& ctx, const NavigateToPoseRequest& request) = 0;
  virtual Status PauseMission(const Context& ctx) = 0;
  virtual Status ResumeMission(const Context& ctx) = 0;
  virtual Result<std::vector<MissionMetadata>> ListPredefinedMissions(const Context& ctx) = 0;

  // The inspection payload, commanded in manual mode with the mode found put
  // back afterwards; the lease id goes with every call that changes
  // something.
  virtual Status SetLEDIntensity(const Context& ctx, float intensity) = 0;
  virtual Status SetZoom(const Context& ctx, float level) = 0;
  virtual Status SetZoomRectangle(const Context& ctx, const ZoomRectangle& rectangle) = 0;
  virtual Status SetPanTilt(const Context& ctx, float pan, float tilt) = 0;
  // The user interaction mode (0 to 4, UserInteractionMode of the API).
  virtual Result<int> GetUserInteractionMode(const Context& ctx) = 0;
  virtual Status SetUserInteractionMode(const Context& ctx, int mode) = 0;
};

// Makes the client and its channel; nothing is sent to the robot. Fails for
// credentials that cannot be read or do not match.
Result<std::unique_ptr<AnymalClient>> NewAnymalClient(const Context& run_ctx, ClientConfig config);

}  // namespace tarvo::anybotics
