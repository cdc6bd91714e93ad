/*
 * Talks to one robot over a single gRPC channel: it takes, keeps alive and gives back the control
 * lease, sends commands, and forwards events to the configured send_message callback.
 * NewAnymalClient prepares the credentials and channel and returns the client. AcquireControl
 * opens the lease stream and leaves a heartbeat task running on it, which clears held_ when the
 * lease ends; ReturnControl stops that task before it sends the release. PollData runs beside this
 * until its context ends, reopening each of the six event streams after a back-off. The mission
 * and payload helpers get LeaseID as a callback, not a copy of one lease.
 */
#include "internal/anybotics/client/client.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/sync_stream.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "anymal_api_proto/control.grpc.pb.h"
#include "anymal_api_proto/inspection_payload.grpc.pb.h"
#include "anymal_api_proto/introspection.grpc.pb.h"
#include "anymal_api_proto/mission.grpc.pb.h"
#include "anymal_api_proto/power_cut.grpc.pb.h"
#include "anymal_api_proto/protective_stop.grpc.pb.h"
#include "anymal_api_proto/subscription.pb.h"
#include "anymal_api_proto/user_interaction_mode.grpc.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/retry.h"
#include "corelib/core/channel.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "corelib/files/regular_file.h"
#include "internal/anybotics/client/call.h"
#include "internal/anybotics/client/inspection_files.h"
#include "internal/anybotics/client/mission_runner.h"
#include "internal/anybotics/client/payload_control.h"
#include "internal/shared/grpcstatus/grpc_status.h"
#include "internal/shared/message-types/proto-fields/proto_fields.h"
#include "internal/anybotics/client/liveview.h"

namespace tarvo::anybotics {

namespace {

namespace ap = anymal_api_proto;
using namespace std::chrono_literals;

// Both bounds go to each stream's RetryTimer, so a stream that fails at once is not reopened at
// once.
constexpr auto kFirstWait = 1s;
constexpr auto kLongestWait = 10s;
// A run longer than this starts the back-off again from its first wait.
constexpr auto kLongRun = 600s;
// The same receive error of one stream is logged at most this often.
constexpr auto kReceiveErrorInterval = 60s;

// The certificate and key read as PEM and checked to belong together.
Status CheckPair(const std::string& cert_pem, const std::string& key_pem) {
  // BIO_new_mem_buf reads in place without copying, so the text must stay alive until the read is
  // over. The parsed certificate and key stand on their own, which is why each BIO can be freed
  // right after its read.
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  // Takes the first certificate in the text. In a chain file the client's own certificate must
  // therefore come first, as it is the one compared with the key.
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  Status result = Ok();
  // Only the first problem is reported: when neither input can be read, the message is about the
  // certificate.
  if (cert == nullptr) {
    result = Fail("tls: failed to find any PEM data in certificate input");
  } else if (key == nullptr) {
    result = Fail("tls: failed to find any PEM data in key input");
  } else if (X509_check_private_key(cert, key) != 1) {
    result = Fail("tls: private key does not match public key");
  }
  // Both free functions accept null, so this one exit serves the failed reads as well.
  X509_free(cert);
  EVP_PKEY_free(key);
  return result;
}

Result<std::shared_ptr<grpc::ChannelCredentials>> TransportCredentials(const ClientConfig& config) {
  // Simulation returns before any file is read, so it needs no certificate or key on disk.
  if (config.is_simulation) {
    config.log.info("simulation mode enabled - using insecure transport");
    return grpc::InsecureChannelCredentials();
  }
  // An explicit path wins; an empty one falls back to the default file below resource_dir. The
  // certificate and the key fall back separately, so one may be configured and the other not.
  const std::string cert_path =
      config.cert_path.empty() ? config.resource_dir + "/" + kDefaultCertFile : config.cert_path;
  const std::string key_path = config.key_path.empty() ? config.resource_dir + "/" + kDefaultKeyFile : config.key_path;
  auto cert = ::tarvo::files::ReadPemFile(cert_path);
  if (!cert) {
    return Fail(cert.error());
  }
  auto key = ::tarvo::files::ReadPemFile(key_path);
  if (!key) {
    return Fail(key.error());
  }
  // A mismatched pair is reported here, while the client is being made, rather than later as a
  // failing connection.
  if (Status pair = CheckPair(*cert, *key); !pair) {
    return Fail(pair.error());
  }
  grpc::SslCredentialsOptions tls;
  tls.pem_cert_chain = *cert;
  tls.pem_private_key = *key;
  // Without a CA path pem_root_certs stays empty, and gRPC then verifies the robot against its
  // default roots.
  if (!config.ca_cert_path.empty()) {
    auto roots = ::tarvo::files::ReadPemFile(config.ca_cert_path);
    if (!roots) {
      return Fail(roots.error());
    }
    tls.pem_root_certs = *roots;
  }
  return grpc::SslCredentials(tls);
}

// One robot stream: its RPC, topic and log texts.
struct StreamSpec {
  // The full method name of its RPC.
  const char* method;
  const char* topic;
  // Logged when an attempt ends as UNAVAILABLE before a single message came. It is not held back
  // by kReceiveErrorInterval, so it appears after each such attempt.
  const char* open_error;
  const char* closed;
  // Whether a regular end of the stream is logged at info instead of error. Only the control
  // status stream sets it.
  bool closed_at_info;
  const char* receive_error;
};

// The position in this table is the stream's number: StreamIndex, streams_ and the switch in
// Attempt all rely on the same order. A new stream needs an entry here, an enumerator at the same
// position and a case in Attempt.
constexpr std::array<StreamSpec, 6> kStreams = {{
    {"/anymal_api_proto.SubscriptionService/SubscribeControlStatus", "state/controlStatus", "error calling subscribe ANYmal control state", "control status subscription closed", true,
     "error on ANYmal control status subscription"},
    {"/anymal_api_proto.SubscriptionService/SubscribeAnymalState", "state/state", "error calling subscribe ANYmal state", "state subscription closed", false,
     "error on ANYmal state subscription"},
    {"/anymal_api_proto.SubscriptionService/SubscribeConnection", "connection/event", "error calling subscribe connection", "connection subscription closed", false,
     "error on connection subscription"},
    {"/anymal_api_proto.SubscriptionService/SubscribeMission", "mission/event", "error calling subscribe mission", "mission subscription closed", false,
     "error on mission subscription"},
    {"/anymal_api_proto.SubscriptionService/SubscribeInspection", "inspection/event", "error calling subscribe inspection", "inspection subscription closed", false,
     "error on inspection subscription"},
    {"/anymal_api_proto.SubscriptionService/SubscribeAnymalPhysicalCondition", "physicalCondition/event", "error calling subscribe anymal physical condition",
     "physical condition subscription closed", false, "error on physical condition subscription"},
}};

constexpr auto kPollInterval = 3s;
// If the robot falls silent right after an answer, the next beat goes out 7.5 s later and its
// answer is awaited for 15 s, so the loss shows after about 22.5 s.
constexpr auto kHeartbeatInterval = 7500ms;
// How long a heartbeat's answer may take: two periods.
constexpr auto kHeartbeatAnswerLimit = 2 * kHeartbeatInterval;

using internal::CallError;
using internal::CallUnary;

// The name of a status, or its number when it has none.
std::string StatusName(int status) { return internal::EnumName(static_cast<ap::ServiceCallStatus>(status)); }

// The lease stream with the call it runs in.
struct LeaseStream {
  // The order of the members matters, as they are destroyed in reverse: first the hook that points
  // at the call, then the stream, and last the call context, which gRPC needs for as long as the
  // stream exists.
  grpc::ClientContext call;
  std::unique_ptr<grpc::ClientReaderWriter<ap::ControlAuthorityClientMsg, ap::ControlAuthorityServerMsg>> stream;
  core::CancelCallback hook;

  // The status the stream ended with, once a read or write failed.
  grpc::Status End() { return stream->Finish(); }
};

// Values count from 0 and index kStreams: kMission is 3, and kStreams[3] is the entry with topic
// "mission/event".
enum StreamIndex { kControlStatus, kState, kConnection, kMission, kInspection, kPhysicalCondition };

class DefaultAnymalClient final : public AnymalClient {
 public:
  // Members are initialised in the order of their declaration, so config_ and channel_ come first
  // and each stub comes before the helper that refers to it. The initialisers read config_,
  // because the parameter has been moved from by then. The LeaseID callbacks must not be called
  // while the helpers are constructed: lease_mu_ and lease_id_ are declared later and do not exist
  // yet.
  DefaultAnymalClient(const Context& run_ctx, ClientConfig config, std::shared_ptr<grpc::Channel> channel)
      : config_(std::move(config)),
        channel_(std::move(channel)),
        control_(ap::ControlAuthorityService::NewStub(channel_)),
        power_cut_(ap::PowerCutService::NewStub(channel_)),
        protective_stop_(ap::ProtectiveStopService::NewStub(channel_)),
        introspection_(ap::IntrospectionService::NewStub(channel_)),
        mission_(ap::MissionService::NewStub(channel_)),
        missions_(*mission_, config_.robot_name, config_.log, [this] { return LeaseID(); }),
        inspection_payload_(ap::InspectionPayloadService::NewStub(channel_)),
        user_interaction_mode_(ap::UserInteractionModeService::NewStub(channel_)),
        payload_(*inspection_payload_, *user_interaction_mode_, config_.robot_name, config_.log,
                 [this] { return LeaseID(); }),
        inspections_(config_.upload_data_directory, config_.thermal_image_types, config_.log),
        run_ctx_(run_ctx),
        control_tasks_(run_ctx, "anymal-lease") {}

  ~DefaultAnymalClient() override {
    // The lease context is the run context's child, not the group's: end it
    // too, so that a held lease's heartbeats stop with the client.
    {
      const core::MutexLock lock(lease_mu_);
      lease_cancel_();
    }
    control_tasks_.cancel();
    // The tasks use this object's members, so they have to be over before the first member is
    // destroyed.
    control_tasks_.wait();
  }

  void PollData(const Context& ctx) override;
  Status AcquireControl(const Context& ctx) override;
  Status ReturnControl(const Context& ctx) override;
  // Blocks while AcquireControl holds the lock, which can last for several exchanges with the
  // robot. It must not be called from a step that the acquisition itself waits for.
  bool IsControlHeld() const override {
    const core::ReaderLock lock(held_mu_);
    return held_;
  }
  // Returns a copy made under the lock. It is the ID of the last verified lease, also after that
  // lease has ended, so a caller who needs a live lease has to ask IsControlHeld.
  std::string LeaseID() const override {
    const core::MutexLock lock(lease_mu_);
    return lease_id_;
  }
  Status EngagePowerCut(const Context& ctx) override { return PowerCut(ctx, true); }
  Status DisengagePowerCut(const Context& ctx) override { return PowerCut(ctx, false); }
  Status EngageProtectiveStop(const Context& ctx) override { return ProtectiveStop(ctx, true); }
  Status DisengageProtectiveStop(const Context& ctx) override { return ProtectiveStop(ctx, false); }
  Result<Version> GetVersionDetails(const Context& ctx) override;
  // The mission calls go straight to missions_. This class hands mission events to it only from
  // the mission stream in Attempt, so it gets none from here while PollData is not running.
  Status StartPredefinedMission(const Context& ctx, const PredefinedMissionSettings& settings) override {
    return missions_.StartPredefined(ctx, settings);
  }
  Status StartAdHocAssetMission(const Context& ctx, const AssetMissionSettings& settings) override {
    return missions_.StartAdHocAssets(ctx, settings);
  }
  Status StartDockMission(const Context& ctx) override { return missions_.StartDock(ctx); }
  Status StartNavigateToPoseMission(const Context& ctx, const NavigateToPoseRequest& request) override {
    return missions_.StartNavigateToPose(ctx, request);
  }
  Status PauseMission(const Context& ctx) override { return missions_.Pause(ctx); }
  Status ResumeMission(const Context& ctx) override { return missions_.Resume(ctx); }
  Result<std::vector<MissionMetadata>> ListPredefinedMissions(const Context& ctx) override {
    return missions_.ListPredefined(ctx);
  }
  Status SetLEDIntensity(const Context& ctx, float intensity) override {
    return payload_.SetLEDIntensity(ctx, intensity);
  }
  Status SetZoom(const Context& ctx, float level) override { return payload_.SetZoom(ctx, level); }
  Status SetZoomRectangle(const Context& ctx, const ZoomRectangle& rectangle) override {
    return payload_.SetZoomRectangle(ctx, rectangle);
  }
  Status SetPanTilt(const Context& ctx, float pan, float tilt) override { return payload_.SetPanTilt(ctx, pan, tilt); }
  Result<int> GetUserInteractionMode(const Context& ctx) override { return payload_.GetUserInteractionMode(ctx); }
  Status SetUserInteractionMode(const Context& ctx, int mode) override {
    return payload_.SetUserInteractionMode(ctx, mode);
  }

 private:
  // What PollData keeps of one stream between its attempts.
  struct StreamState {
    core::RetryTimer retry{kFirstWait, kLongestWait};
    // Receive error texts and when each was logged last.
    std::map<std::string, core::SteadyClock::time_point> logged;
  };

  // One attempt of stream i: open, read until it ends, log how it ended.
  void Attempt(const Context& ctx, int i);
  template <class Event, class Request>
  void Read(const Context& ctx, const StreamSpec& spec, StreamState& state,
            const std::function<void(Event&)>& before_publish);
  // Does nothing when no send_message is configured. The message is passed on as shared and const,
  // so the caller must not change it afterwards.
  void Publish(const std::string& topic, std::shared_ptr<const google::protobuf::Message> message) const {
    if (config_.send_message) {
      config_.send_message(topic, protofields::NewProtoPayload(std::move(message)));
    }
  }

  // The lease taken and verified: its context and stream.
  struct Lease {
    // A child of run_ctx_, not of the context AcquireControl was called with.
    Context ctx;
    std::shared_ptr<LeaseStream> stream;
  };
  // The caller holds held_mu_ for writing throughout. The step task started inside must therefore
  // never take held_mu_, or both would wait for each other; lease_mu_ is fine.
  Result<Lease> Acquire(const Context& ctx) TARVO_REQUIRES(held_mu_);
  Status LeaseAndVerify(const Context& lease_ctx, LeaseStream& lease);
  void Heartbeats(const Context& lease_ctx, const std::shared_ptr<LeaseStream>& lease, const CancelFunc& done);
  Status PowerCut(const Context& ctx, bool engage);
  Status ProtectiveStop(const Context& ctx, bool engage);
  void PollControlStatus(const Context& ctx);
  void PollIsControlHeld();
  Status HeartbeatFailure(LeaseStream& lease, const Context& lease_ctx, std::string_view what);

  const ClientConfig config_;
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<ap::ControlAuthorityService::Stub> control_;
  const std::unique_ptr<ap::PowerCutService::Stub> power_cut_;
  const std::unique_ptr<ap::ProtectiveStopService::Stub> protective_stop_;
  const std::unique_ptr<ap::IntrospectionService::Stub> introspection_;
  const std::unique_ptr<ap::MissionService::Stub> mission_;
  internal::MissionRunner missions_;
  const std::unique_ptr<ap::InspectionPayloadService::Stub> inspection_payload_;
  const std::unique_ptr<ap::UserInteractionModeService::Stub> user_interaction_mode_;
  internal::PayloadControl payload_;
  const InspectionFiles inspections_;
  const Context run_ctx_;
  // Has no lock: an entry is used by the one running task of its stream, and by PollData once
  // those tasks are joined. Two PollData calls must therefore not overlap on one client. Back-off
  // and log times carry over from one call to the next.
  std::array<StreamState, kStreams.size()> streams_;

  // Held for writing through a whole acquisition, so that the "control/held"
  // poll waits for its outcome.
  mutable core::SharedMutex held_mu_;
  // Set by AcquireControl and cleared by the heartbeat task as it leaves, or by AcquireControl
  // itself when that task cannot be started.
  bool held_ TARVO_GUARDED_BY(held_mu_) = false;
  // Read by other tasks without held_mu_: a small lock of its own, so that a
  // read never sees half a text.
  mutable core::Mutex lease_mu_;
  // Written once a lease is verified and not cleared when it ends, because ReturnControl still
  // sends it after the heartbeats have stopped.
  std::string lease_id_ TARVO_GUARDED_BY(lease_mu_);
  CancelFunc lease_cancel_ TARVO_GUARDED_BY(lease_mu_);
  // Ended by the heartbeat task as it leaves; waited for by ReturnControl.
  std::optional<Context> heartbeats_done_ TARVO_GUARDED_BY(lease_mu_);
  // The acquisition steps and the heartbeat task.
  core::TaskGroup control_tasks_;
};

// Asks for the lease on the stream, then checks with a separate unary call who holds control, and
// stores the lease ID only after both succeeded. A failed attempt thus leaves lease_id_ as it was.
Status DefaultAnymalClient::LeaseAndVerify(const Context& lease_ctx, LeaseStream& lease) {
  ap::ControlAuthorityClientMsg request;
  request.set_anymal_name(config_.robot_name);
  request.mutable_lease_control()->set_client_name(kLeaseClientName);
  request.mutable_lease_control()->set_client_type(ap::CACT_SOFTWARE_WITHOUT_OPERATOR);
  // A failed write on a synchronous stream means the stream is over; the cause is only known from
  // its final status, which End fetches.
  if (!lease.stream->Write(request)) {
    return Fail(Error(CallError(lease_ctx, lease.End()).what()), "error sending acquire control request: error sending lease control request");
  }
  ap::ControlAuthorityServerMsg answer;
  if (!lease.stream->Read(&answer)) {
    return Fail(Error(CallError(lease_ctx, lease.End()).what()), "error sending acquire control request: error receiving lease control response");
  }
  if (answer.status() != ap::SCS_OK) {
    return Fail("error sending acquire control request: lease control status not ok: {}; msg: {}",
                StatusName(answer.status()), answer.message());
  }
  // An OK answer on the stream is not taken as proof. The robot's own status must name this client
  // as holder, and that status is also where the lease ID comes from.
  ap::GetControlAuthorityStatusRequest status_request;
  status_request.set_anymal_name(config_.robot_name);
  auto status = CallUnary(lease_ctx, *control_, &ap::ControlAuthorityService::Stub::GetControlAuthorityStatus,
                          status_request);
  if (!status) {
    return Fail(status.error(), "error verifying control status: error getting control authority status");
  }
  if (status->status() != ap::SCS_OK) {
    return Fail("error verifying control status: control authority status is not ok: {}",
                StatusName(status->status()));
  }
  const std::string& holder = status->control_authority_status().client_name();
  if (holder != kLeaseClientName) {
    return Fail("error verifying control status: status doesn't match expected client name; got: {}, expected: {}",
                holder, kLeaseClientName);
  }
  const core::MutexLock lock(lease_mu_);
  lease_id_ = status->control_authority_status().lease_id();
  return Ok();
}

Result<DefaultAnymalClient::Lease> DefaultAnymalClient::Acquire(const Context& ctx) {
  // The lease has to outlive the request that asked for it. Were its context a child of ctx, the
  // heartbeats would stop as soon as the caller's context ended.
  auto [lease_ctx, lease_cancel] = WithCancel(run_ctx_);
  {
    const core::MutexLock lock(lease_mu_);
    lease_cancel_ = lease_cancel;
  }
  // Shared, because the step task uses it now and the heartbeat task takes it over later.
  auto lease = std::make_shared<LeaseStream>();
  // Ending the lease context cancels the call, which makes a blocked Read or Write return. The
  // hook captures a plain pointer: a shared one would let the lease keep itself alive.
  lease->hook = lease_ctx.on_cancel([call = &lease->call] { call->TryCancel(); });
  lease->stream = control_->ControlAuthority(&lease->call);
  // The steps run in a task of their own, so that the caller can give up.
  auto outcome = std::make_shared<core::Channel<Status>>(1);
  // A child of Background, so that neither the caller's nor the client's end can mark the step as
  // finished while it is still running.
  auto [step_done, step_finished] = WithCancel(Context::Background());
  const Status spawned = control_tasks_.spawn(
      "anymal-acquire", [this, lease_ctx, lease, outcome, step_finished](const Context& /*task_ctx*/) {
        // Handed over even after the lease context ended (then as an error),
        // so that the caller never waits for a step that has given up.
        outcome->try_send(LeaseAndVerify(lease_ctx, *lease));
        step_finished();
      });
  if (!spawned) {
    lease_cancel();
    return Fail(spawned.error());
  }
  // Comes back empty when ctx ends before the step has delivered its outcome.
  std::optional<Status> result = outcome->receive(ctx);
  if (!result) {
    // Cancel first, then wait: the cancel breaks off a pending exchange, and without it the wait
    // could last as long as the robot stays silent. Without the wait, the abandoned step could
    // still write lease_id_ after a later acquisition had begun.
    lease_cancel();
    step_done.wait();
    if (ctx.done()) {
      return Fail(ctx.status().error(), "context cancelled before control acquired");
    }
    return Fail(run_ctx_.status().error());
  }
  step_done.wait();
  if (!*result) {
    lease_cancel();
    return Fail(result->error());
  }
  return Lease{lease_ctx, lease};
}

Status DefaultAnymalClient::AcquireControl(const Context& ctx) {
  // Callers arriving together queue here. The second one finds held_ set by the first and returns
  // without a request of its own.
  const core::WriterLock lock(held_mu_);
  if (held_) {
    return Ok();
  }
  auto lease = Acquire(ctx);
  if (!lease) {
    return Fail(lease.error(), "error acquiring control and verifying");
  }
  // Also independent of the other contexts: it ends only when finished is called, so waiting for
  // it really means waiting for the heartbeat task.
  auto [done, finished] = WithCancel(Context::Background());
  {
    const core::MutexLock lease_lock(lease_mu_);
    heartbeats_done_ = done;
  }
  // Set while the writer lock is still held. A heartbeat task that fails at once has to wait for
  // this lock before it clears held_, so its false cannot be overwritten by this true.
  held_ = true;
  const Status spawned = control_tasks_.spawn(
      "anymal-heartbeat", [this, lease = std::move(*lease), finished](const Context& /*task_ctx*/) {
        Heartbeats(lease.ctx, lease.stream, finished);
      });
  if (!spawned) {
    held_ = false;
    // No task will report the end, so it is done here; otherwise ReturnControl would wait forever
    // on heartbeats_done_.
    finished();
    return Fail(spawned.error(), "error acquiring control and verifying");
  }
  return Ok();
}

Status DefaultAnymalClient::HeartbeatFailure(LeaseStream& lease, const Context& lease_ctx, std::string_view what) {
  // An ended lease context has cancelled the call itself, so the stream's status would say no more
  // than that. The context's own status is the real cause and goes first.
  if (lease_ctx.done()) {
    return Fail(lease_ctx.status().error());
  }
  // The text is passed as an argument to "{}", so it is never read as a format string.
  return Fail(Error(CallError(lease_ctx, lease.End()).what()), "{}", what);
}

// Runs until the lease ends or a beat fails. There is no second try: one failed write, late answer
// or status that is not OK gives the lease up, and a new AcquireControl is needed.
void DefaultAnymalClient::Heartbeats(const Context& lease_ctx, const std::shared_ptr<LeaseStream>& lease,
                                     const CancelFunc& done) {
  Status reason = Ok();
  // Each period: send, then wait for the answer to what was sent, for at
  // most two periods.
  while (true) {
    // The wait comes before the first beat, since the lease request has only just been answered.
    // It returns false as soon as the lease context ends, so a release does not have to sit out
    // the period.
    if (!lease_ctx.wait_for(kHeartbeatInterval)) {
      reason = Fail(lease_ctx.status().error());
      break;
    }
    ap::ControlAuthorityClientMsg beat;
    beat.set_anymal_name(config_.robot_name);
    beat.mutable_heartbeat()->set_lease_id(LeaseID());
    // Nanoseconds since the clock's epoch: 1.5 s after it gives 1500000000.
    beat.mutable_heartbeat()->mutable_timestamp()->set_value(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time::Now().time_since_epoch()).count());
    if (!lease->stream->Write(beat)) {
      reason = HeartbeatFailure(*lease, lease_ctx, "error sending control heartbeat");
      break;
    }
    // Atomic, because the timer sets it while this task is blocked in Read. The flag is what tells
    // a missed deadline from other ends of the call, as a cancelled Read merely returns false.
    std::atomic<bool> late{false};
    core::Timer bound(kHeartbeatAnswerLimit, [&late, call = &lease->call] {
      late = true;
      call->TryCancel();
    });
    ap::ControlAuthorityServerMsg answer;
    // Exactly one answer is read for each beat, as for the lease request before. Skipping one
    // would leave the next Read with the answer to an older message.
    const bool ok = lease->stream->Read(&answer);
    bound.stop();
    if (!ok) {
      // When the deadline and the end of the lease coincide, the end of the lease counts as the
      // reason.
      if (late && !lease_ctx.done()) {
        lease->End();
        reason = Fail("error receiving control heartbeat: context deadline exceeded");
      } else {
        reason = HeartbeatFailure(*lease, lease_ctx, "error receiving control heartbeat");
      }
      break;
    }
    if (answer.status() != ap::SCS_OK) {
      reason = Fail("error receiving control heartbeat: control heartbeat status not ok: {}",
                    StatusName(answer.status()));
      break;
    }
  }
  config_.log.error("error sending and receiving control heartbeats", {{"err", reason.error()}});
  {
    // Takes held_mu_ for writing, so whoever waits for this task to end must not be holding that
    // lock.
    const core::WriterLock lock(held_mu_);
    held_ = false;
  }
  // Ends the stream if it is still open.
  lease->call.TryCancel();
  // Comes last: once ReturnControl wakes up, held_ is already false and the old stream is
  // cancelled.
  done();
}

// Stops the heartbeats, then sends the release on a stream of its own, as the lease stream is
// cancelled by then. The release is sent even if this client never took a lease. Success means
// that the release was written; answers and the final status are not evaluated.
Status DefaultAnymalClient::ReturnControl(const Context& ctx) {
  std::optional<Context> done;
  {
    const core::MutexLock lock(lease_mu_);
    if (heartbeats_done_) {
      lease_cancel_();
      done = heartbeats_done_;
    }
  }
  if (done) {
    // Waits with no lock held. The heartbeat task takes lease_mu_ for the lease ID and held_mu_ on
    // its way out, so waiting under either lock could block both sides for good.
    done->wait();
  }
  grpc::ClientContext call;
  const auto hook = ctx.on_cancel([&call] { call.TryCancel(); });
  auto stream = control_->ControlAuthority(&call);
  ap::ControlAuthorityClientMsg release;
  release.set_anymal_name(config_.robot_name);
  release.mutable_release_control()->set_lease_id(LeaseID());
  config_.log.info("releasing control");
  if (!stream->Write(release)) {
    return Fail(Error(CallError(ctx, stream->Finish()).what()), "error sending release control request");
  }
  // Half-close and give the robot a moment to end the stream, so that the
  // release reaches the wire before the call is cancelled.
  stream->WritesDone();
  // Bounds the reads below to one second: if the robot keeps the stream open, the cancel makes
  // Read return false and ends the loop.
  core::Timer give_up(1s, [&call] { call.TryCancel(); });
  ap::ControlAuthorityServerMsg ignored;
  while (stream->Read(&ignored)) {
  }
  (void)stream->Finish();
  give_up.stop();
  config_.log.info("successfully released control");
  return Ok();
}

// Fails in two ways: the call itself may fail, or it may succeed with a status other than OK. The
// first is logged here and returned, the second is only returned.
Status DefaultAnymalClient::PowerCut(const Context& ctx, bool engage) {
  config_.log.info(engage ? "engaging power cut stop..." : "disengaging power cut stop...");
  ap::PowerCutRequest request;
  request.set_anymal_name(config_.robot_name);
  request.set_command(engage ? ap::SC_ENGAGE : ap::SC_DISENGAGE);
  // A named copy, because CallUnary is given a pointer to it. The lease ID goes along only when
  // disengaging; engaging passes null, so this client does not tie the stop to holding control.
  const std::string lease_id = LeaseID();
  auto response = CallUnary(ctx, *power_cut_, &ap::PowerCutService::Stub::PowerCut, request,
                            engage ? nullptr : &lease_id);
  if (!response) {
    config_.log.error(engage ? "error engaging power cut stop" : "error disengaging power cut stop",
                      {{"err", response.error()}});
    return Fail(response.error());
  }
  config_.log.debug("power cut response", {{"response", internal::StatusSummary(*response)}});
  if (response->status() != ap::SCS_OK) {
    return Fail("{}; status: {}", engage ? "error engaging power cut stop" : "error disengaging power cut stop",
                StatusName(response->status()));
  }
  config_.log.info(engage ? "successfully engaged power cut stop" : "successfully disengaged power cut stop");
  return Ok();
}

// Works like PowerCut, with the same split between failed calls and refused statuses.
Status DefaultAnymalClient::ProtectiveStop(const Context& ctx, bool engage) {
  config_.log.info(engage ? "engaging protective stop..." : "disengaging protective stop...");
  ap::ProtectiveStopRequest request;
  request.set_anymal_name(config_.robot_name);
  request.set_command(engage ? ap::SC_ENGAGE : ap::SC_DISENGAGE);
  // As in PowerCut, passed on only for disengaging.
  const std::string lease_id = LeaseID();
  auto response = CallUnary(ctx, *protective_stop_, &ap::ProtectiveStopService::Stub::ProtectiveStop, request,
                            engage ? nullptr : &lease_id);
  if (!response) {
    config_.log.error(engage ? "error engaging protective stop" : "error disengaging protective stop",
                      {{"err", response.error()}});
    return Fail(response.error());
  }
  config_.log.debug("protective stop response", {{"response", internal::StatusSummary(*response)}});
  if (response->status() != ap::SCS_OK) {
    return Fail("{}; status: {}", engage ? "error engaging protective stop" : "error disengaging protective stop",
                StatusName(response->status()));
  }
  config_.log.info(engage ? "successfully engaged protective stop" : "successfully disengaged protective stop");
  return Ok();
}

// Failures are returned without a log line, so reporting them is up to the caller.
Result<AnymalClient::Version> DefaultAnymalClient::GetVersionDetails(const Context& ctx) {
  config_.log.info("getting version details...");
  auto response = CallUnary(ctx, *introspection_, &ap::IntrospectionService::Stub::VersionDetails,
                            ap::VersionDetailsRequest());
  if (!response) {
    return Fail(response.error());
  }
  config_.log.debug("version details response",
                    {{"response", logging::RawJson{canonical_json::LenientDump(nlohmann::json{
                                      {"version", response->version().version()},
                                      {"gitVersion", response->version().git_version()}})}}});
  config_.log.info("successfully got version details");
  return Version{response->version().version(), response->version().git_version()};
}

void DefaultAnymalClient::PollControlStatus(const Context& ctx) {
  ap::GetControlAuthorityStatusRequest request;
  request.set_anymal_name(config_.robot_name);
  auto response =
      CallUnary(ctx, *control_, &ap::ControlAuthorityService::Stub::GetControlAuthorityStatus, request);
  if (!response) {
    // A call broken off because polling ends is no error and stays out of the log.
    if (!ctx.done()) {
      config_.log.error("error getting control authority status", {{"err", response.error()}});
    }
    return;
  }
  if (response->status() != ap::SCS_OK) {
    config_.log.error("not ok control authority status", {{"status", StatusName(response->status())}});
    return;
  }
  // The status is moved out of the response, which is not used again.
  Publish("control/status",
          std::make_shared<ap::ControlAuthorityLease>(std::move(*response->mutable_control_authority_status())));
}

void DefaultAnymalClient::PollIsControlHeld() {
  const bool held = IsControlHeld();
  if (config_.send_message) {
    config_.send_message("control/held", nlohmann::json(held));
  }
}

template <class Event, class Request>
void DefaultAnymalClient::Read(const Context& ctx, const StreamSpec& spec, StreamState& state,
                               const std::function<void(Event&)>& before_publish) {
  Request request;
  request.set_anymal_name(config_.robot_name);
  grpc::ClientContext call;
  // Reader's Read blocks without a limit of its own; this hook is what ends it when ctx does.
  const auto hook = ctx.on_cancel([&call] { call.TryCancel(); });
  // Read as bytes and parsed here: a message that does not parse is then
  // told apart from the end of the stream, and ends this attempt (gRPC's
  // own reader would stop reading and leave the call open).
  const grpc::internal::RpcMethod method(spec.method, grpc::internal::RpcMethod::SERVER_STREAMING, channel_);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel_.get(), method, &call, request));
  // Separates a robot that was never reached from a stream that broke off after it had delivered
  // something.
  bool received = false;
  std::optional<Error> unparsable;
  grpc::ByteBuffer bytes;
  while (reader->Read(&bytes)) {
    // A new object for each message, since the one published before may still be in use by its
    // receiver.
    auto event = std::make_shared<Event>();
    grpc::ProtoBufferReader input(&bytes);
    if (!event->ParseFromZeroCopyStream(&input)) {
      unparsable = Error(fmt::format("failed to parse {} received", Event::descriptor()->full_name()));
      call.TryCancel();
      break;
    }
    received = true;
    // An empty function means there is nothing to do first. This is the last point where the event
    // may be changed.
    if (before_publish) {
      before_publish(*event);
    }
    Publish(spec.topic, std::move(event));
  }
  const grpc::Status status = reader->Finish();
  // The stream was ended on purpose, so nothing is logged.
  if (ctx.done()) {
    return;
  }
  if (status.ok() && !unparsable) {
    if (spec.closed_at_info) {
      config_.log.info(spec.closed);
    } else {
      config_.log.error(spec.closed);
    }
    return;
  }
  // The parse failure takes precedence: its TryCancel makes the call end as cancelled, and that
  // status would hide the cause.
  const Error error = unparsable ? *unparsable : grpcstatus::GrpcError(status);
  if (!unparsable && !received && status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    // The stream never got going: the robot could not be reached.
    config_.log.error(spec.open_error, {{"err", error}});
    return;
  }
  const auto now = core::SteadyClock::now();
  // Throttled by error text within one stream. An error logged at 0 s is dropped when it returns
  // at 30 s and logged again at 60 s, while a different text at 30 s is logged at once.
  auto [it, first] = state.logged.try_emplace(error.what(), now);
  if (first || now - it->second >= kReceiveErrorInterval) {
    it->second = now;
    config_.log.error(spec.receive_error, {{"err", error}});
  }
}

// Blocks for the life of one stream. The case chooses the event and request types, which have to
// match the method in the kStreams entry with the same number; the bytes are parsed as whatever
// type is named here.
void DefaultAnymalClient::Attempt(const Context& ctx, int i) {
  const StreamSpec& spec = kStreams[static_cast<std::size_t>(i)];
  StreamState& state = streams_[static_cast<std::size_t>(i)];
  switch (i) {
    case kControlStatus:
      Read<ap::ControlStatus, ap::SubscribeControlStatusRequest>(ctx, spec, state, {});
      break;
    case kState:
      Read<ap::AnymalStateEvent, ap::SubscribeAnymalStateRequest>(ctx, spec, state, {});
      break;
    case kConnection:
      Read<ap::ConnectionEvent, ap::SubscribeConnectionRequest>(ctx, spec, state, {});
      break;
    case kMission:
      // Every mission waiter takes the event before it is published.
      Read<ap::MissionEvent, ap::SubscribeMissionRequest>(
          ctx, spec, state, [this, &ctx](ap::MissionEvent& event) { missions_.HandOver(ctx, event); });
      break;
    case kInspection:
      config_.log.info("inspection event subscription started",
                       {{"thermal-inspection-output-formats", canonical_json::LenientDump(nlohmann::json(config_.thermal_image_types))}});
      // The event's files are written before it is published, whatever
      // became of them.
      Read<ap::InspectionEvent, ap::SubscribeInspectionRequest>(
          ctx, spec, state, [this, &ctx](ap::InspectionEvent& event) {
            if (Status written = inspections_.HandleInspectionEvent(ctx, event); !written) {
              config_.log.error("error handling inspection event", {{"err", written.error()}});
            }
          });
      break;
    case kPhysicalCondition:
      Read<ap::AnymalPhysicalConditionEvent, ap::SubscribeAnymalPhysicalConditionRequest>(
          ctx, spec, state, [](ap::AnymalPhysicalConditionEvent& event) {
            // A voltage of NaN is published as -1; other values stay as they are. The has_ checks
            // come first because the mutable_ accessors would otherwise add a battery state or
            // voltage the robot did not send.
            if (event.has_battery_state() && event.battery_state().has_voltage() &&
                std::isnan(event.battery_state().voltage().measurement())) {
              event.mutable_battery_state()->mutable_voltage()->set_measurement(-1);
            }
          });
      break;
    default:
      break;
  }
}

// Blocks until ctx ends, while the polls, the live view and the streams run in tasks of their own.
// Those tasks refer to locals of this function, so the order of declarations and the clean-up at
// the end both matter.
void DefaultAnymalClient::PollData(const Context& ctx) {
  core::PeriodicTask status_poll(ctx, "anymal-status", kPollInterval,
                                 [this](const Context& poll_ctx) { PollControlStatus(poll_ctx); });
  // Kept apart from the status poll because it can stall: IsControlHeld waits for a running
  // acquisition, and the control status should still be published meanwhile.
  core::PeriodicTask held_poll(ctx, "anymal-held", kPollInterval,
                               [this](const Context& /*poll_ctx*/) { PollIsControlHeld(); });
  // The live view on a task of its own: its failures leave the rest alone.
  LiveView live_view(channel_, {.robot_name = config_.robot_name,
                                .send_telemetry = config_.send_telemetry,
                                .advertise_topic = config_.advertise_topic,
                                .address_prefix = config_.address_prefix,
                                .room_client = config_.room_client,
                                .log = config_.log});
  // Declared after live_view, which it refers to, and therefore destroyed before it.
  core::Task live(ctx, "anymal-live", [this, &live_view](const Context& live_ctx) {
    if (Status started = live_view.StartLiveStream(live_ctx); !started) {
      config_.log.error("error starting live stream", {{"err", started.error()}});
    }
  });
  core::TaskGroup group(ctx, "anymal-streams");
  // Which stream to open next; a stream's timer posts here when its wait is
  // over. Room for every stream, so a post never waits.
  core::Channel<int> due(kStreams.size());
  // Every stream is due at once on the first round, without a back-off.
  for (int i = 0; i < static_cast<int>(kStreams.size()); ++i) {
    due.try_send(i);
  }
  // Ends when the group's context does. A number is in the channel at most once: it is posted here
  // at the start and later only by the timer that the stream's finished task has armed. That is
  // why one stream never has two tasks and six places are enough.
  while (std::optional<int> i = due.receive(group.context())) {
    const int stream = *i;
    const Status spawned = group.spawn("anymal-stream", [this, stream, &due](const Context& task_ctx) {
      StreamState& state = streams_[static_cast<std::size_t>(stream)];
      const auto began = core::SteadyClock::now();
      Attempt(task_ctx, stream);
      // No timer is armed after the end of the context.
      if (task_ctx.done()) {
        return;
      }
      // A stream that held for more than ten minutes counts as healthy, so its next wait is short
      // again. One that ran for exactly 600 s keeps its back-off.
      if (core::SteadyClock::now() - began > kLongRun) {
        state.retry.Reset();
      }
      // The task ends instead of sleeping through the wait; the timer posts the number and the
      // loop above opens the stream again. The returned wait is only used for the log.
      const auto wait = state.retry.Arm([&due, stream] { due.try_send(stream); });
      config_.log.debug("stream reopens after its back-off",
                        {{"reopens", kStreams[static_cast<std::size_t>(stream)].topic},
                         {"wait_ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()}});
    });
    if (!spawned) {
      config_.log.error("error starting anymal stream", {{"err", spawned.error()}});
    }
  }
  // The timers go before the channel they post into, and before the group's
  // tasks are joined none of them is armed again.
  group.cancel();
  group.wait();
  for (StreamState& state : streams_) {
    state.retry.Stop();
  }
}

}  // namespace

// Success does not mean the robot was reached: gRPC connects in the background, so a wrong address
// shows up only in the first calls and streams.
Result<std::unique_ptr<AnymalClient>> NewAnymalClient(const Context& run_ctx, ClientConfig config) {
  auto credentials = TransportCredentials(config);
  if (!credentials) {
    config.log.error("error creating transport credentials", {{"err", credentials.error()}});
    return Fail(credentials.error());
  }
  grpc::ChannelArguments args;
  // Applies to every call on the channel, unary and streaming; gRPC fails a call whose incoming
  // message is larger.
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(config.address, *credentials, args);
  if (channel == nullptr) {
    config.log.error("error dialling ANYmal server");
    return Fail("error dialling ANYmal server: {}", config.address);
  }
  // config is moved here, after its last use for credentials, address and logging.
  return std::unique_ptr<AnymalClient>(new DefaultAnymalClient(run_ctx, std::move(config), std::move(channel)));
}

}  // namespace tarvo::anybotics
