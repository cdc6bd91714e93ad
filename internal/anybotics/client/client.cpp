#include "internal/anybotics/client/client.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "anymal_api_proto/subscription.grpc.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/backoff.h"
#include "corelib/core/channel.h"
#include "corelib/core/clock.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/shared/grpcstatus/grpc_status.h"
#include "internal/shared/message-types/proto-fields/proto_fields.h"

namespace tarvo::anybotics {

namespace {

namespace ap = anymal_api_proto;
using namespace std::chrono_literals;

constexpr auto kFirstWait = 1s;
constexpr auto kLongestWait = 10s;
// A run longer than this starts the back-off again from its first wait.
constexpr auto kLongRun = 600s;
// The same receive error of one stream is logged at most this often.
constexpr auto kReceiveErrorInterval = 60s;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail("open {}: no such file or not readable", path);
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The certificate and key read as PEM and checked to belong together.
Status CheckPair(const std::string& cert_pem, const std::string& key_pem) {
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  Status result = Ok();
  if (cert == nullptr) {
    result = Fail("tls: failed to find any PEM data in certificate input");
  } else if (key == nullptr) {
    result = Fail("tls: failed to find any PEM data in key input");
  } else if (X509_check_private_key(cert, key) != 1) {
    result = Fail("tls: private key does not match public key");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return result;
}

Result<std::shared_ptr<grpc::ChannelCredentials>> TransportCredentials(const ClientConfig& config) {
  if (config.is_simulation) {
    config.log.info("simulation mode enabled - using insecure transport");
    return grpc::InsecureChannelCredentials();
  }
  const std::string cert_path =
      config.cert_path.empty() ? config.resource_dir + "/" + kDefaultCertFile : config.cert_path;
  const std::string key_path = config.key_path.empty() ? config.resource_dir + "/" + kDefaultKeyFile : config.key_path;
  auto cert = ReadFile(cert_path);
  if (!cert) {
    return Fail(cert.error());
  }
  auto key = ReadFile(key_path);
  if (!key) {
    return Fail(key.error());
  }
  if (Status pair = CheckPair(*cert, *key); !pair) {
    return Fail(pair.error());
  }
  grpc::SslCredentialsOptions tls;
  tls.pem_cert_chain = *cert;
  tls.pem_private_key = *key;
  if (!config.ca_cert_path.empty()) {
    auto roots = ReadFile(config.ca_cert_path);
    if (!roots) {
      return Fail(roots.error());
    }
    tls.pem_root_certs = *roots;
  }
  return grpc::SslCredentials(tls);
}

// One robot stream: its RPC, topic and log texts.
struct StreamSpec {
  const char* topic;
  const char* open_error;
  const char* closed;
  bool closed_at_info;
  const char* receive_error;
};

constexpr std::array<StreamSpec, 6> kStreams = {{
    {"state/controlStatus", "error calling subscribe ANYmal control state", "control status subscription closed", true,
     "error on ANYmal control status subscription"},
    {"state/state", "error calling subscribe ANYmal state", "state subscription closed", false,
     "error on ANYmal state subscription"},
    {"connection/event", "error calling subscribe connection", "connection subscription closed", false,
     "error on connection subscription"},
    {"mission/event", "error calling subscribe mission", "mission subscription closed", false,
     "error on mission subscription"},
    {"inspection/event", "error calling subscribe inspection", "inspection subscription closed", false,
     "error on inspection subscription"},
    {"physicalCondition/event", "error calling subscribe anymal physical condition",
     "physical condition subscription closed", false, "error on physical condition subscription"},
}};

enum StreamIndex { kControlStatus, kState, kConnection, kMission, kInspection, kPhysicalCondition };

class DefaultAnymalClient final : public AnymalClient {
 public:
  DefaultAnymalClient(ClientConfig config, std::shared_ptr<grpc::Channel> channel)
      : config_(std::move(config)),
        channel_(std::move(channel)),
        subscription_(ap::SubscriptionService::NewStub(channel_)) {}

  void PollData(const Context& ctx) override;

 private:
  // What PollData keeps of one stream between its attempts.
  struct StreamState {
    core::Backoff backoff{kFirstWait, kLongestWait};
    // Receive error texts and when each was logged last.
    std::map<std::string, core::SteadyClock::time_point> logged;
    core::Timer next;
  };

  // One attempt of stream i: open, read until it ends, log how it ended.
  void Attempt(const Context& ctx, int i);
  template <class Event, class Request>
  void Read(const Context& ctx, const StreamSpec& spec, StreamState& state,
            std::unique_ptr<grpc::ClientReader<Event>> (ap::SubscriptionService::Stub::*open)(grpc::ClientContext*,
                                                                                             const Request&),
            const std::function<void(Event&)>& before_publish);
  void Publish(const std::string& topic, std::shared_ptr<const google::protobuf::Message> message) const {
    if (config_.send_message) {
      config_.send_message(topic, protofields::NewProtoPayload(std::move(message)));
    }
  }

  const ClientConfig config_;
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<ap::SubscriptionService::Stub> subscription_;
  std::array<StreamState, kStreams.size()> streams_;
};

template <class Event, class Request>
void DefaultAnymalClient::Read(
    const Context& ctx, const StreamSpec& spec, StreamState& state,
    std::unique_ptr<grpc::ClientReader<Event>> (ap::SubscriptionService::Stub::*open)(grpc::ClientContext*,
                                                                                     const Request&),
    const std::function<void(Event&)>& before_publish) {
  Request request;
  request.set_anymal_name(config_.robot_name);
  grpc::ClientContext call;
  const auto hook = ctx.on_cancel([&call] { call.TryCancel(); });
  std::unique_ptr<grpc::ClientReader<Event>> reader = ((*subscription_).*open)(&call, request);
  bool received = false;
  while (true) {
    auto event = std::make_shared<Event>();
    if (!reader->Read(event.get())) {
      break;
    }
    received = true;
    if (before_publish) {
      before_publish(*event);
    }
    Publish(spec.topic, std::move(event));
  }
  const grpc::Status status = reader->Finish();
  if (ctx.done()) {
    return;
  }
  if (status.ok()) {
    if (spec.closed_at_info) {
      config_.log.info(spec.closed);
    } else {
      config_.log.error(spec.closed);
    }
    return;
  }
  const Error error = grpcstatus::GrpcError(status);
  if (!received && status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    // The stream never got going: the robot could not be reached.
    config_.log.error(spec.open_error, {{"err", error}});
    return;
  }
  const auto now = core::SteadyClock::now();
  auto [it, first] = state.logged.try_emplace(error.what(), now);
  if (first || now - it->second >= kReceiveErrorInterval) {
    it->second = now;
    config_.log.error(spec.receive_error, {{"err", error}});
  }
}

void DefaultAnymalClient::Attempt(const Context& ctx, int i) {
  const StreamSpec& spec = kStreams[static_cast<std::size_t>(i)];
  StreamState& state = streams_[static_cast<std::size_t>(i)];
  switch (i) {
    case kControlStatus:
      Read<ap::ControlStatus>(ctx, spec, state, &ap::SubscriptionService::Stub::SubscribeControlStatus, {});
      break;
    case kState:
      Read<ap::AnymalStateEvent>(ctx, spec, state, &ap::SubscriptionService::Stub::SubscribeAnymalState, {});
      break;
    case kConnection:
      Read<ap::ConnectionEvent>(ctx, spec, state, &ap::SubscriptionService::Stub::SubscribeConnection, {});
      break;
    case kMission:
      Read<ap::MissionEvent>(ctx, spec, state, &ap::SubscriptionService::Stub::SubscribeMission, {});
      break;
    case kInspection:
      config_.log.info("inspection event subscription started",
                       {{"thermal-inspection-output-formats", canonical_json::LenientDump(nlohmann::json(config_.thermal_image_types))}});
      Read<ap::InspectionEvent>(ctx, spec, state, &ap::SubscriptionService::Stub::SubscribeInspection, {});
      break;
    case kPhysicalCondition:
      Read<ap::AnymalPhysicalConditionEvent>(
          ctx, spec, state, &ap::SubscriptionService::Stub::SubscribeAnymalPhysicalCondition,
          [](ap::AnymalPhysicalConditionEvent& event) {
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

void DefaultAnymalClient::PollData(const Context& ctx) {
  core::TaskGroup group(ctx, "anymal-streams");
  // Which stream to open next; a stream's timer posts here when its wait is
  // over. Room for every stream, so a post never waits.
  core::Channel<int> due(kStreams.size());
  for (int i = 0; i < static_cast<int>(kStreams.size()); ++i) {
    due.try_send(i);
  }
  while (std::optional<int> i = due.receive(group.context())) {
    const int stream = *i;
    const Status spawned = group.spawn("anymal-stream", [this, stream, &due](const Context& task_ctx) {
      StreamState& state = streams_[static_cast<std::size_t>(stream)];
      const auto began = core::SteadyClock::now();
      Attempt(task_ctx, stream);
      if (task_ctx.done()) {
        return;
      }
      if (core::SteadyClock::now() - began > kLongRun) {
        state.backoff.Reset();
      }
      state.next.reset(state.backoff.Next(), [&due, stream] { due.try_send(stream); });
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
    state.next.stop();
  }
}

}  // namespace

Result<std::unique_ptr<AnymalClient>> NewAnymalClient(const Context& /*run_ctx*/, ClientConfig config) {
  auto credentials = TransportCredentials(config);
  if (!credentials) {
    config.log.error("error creating transport credentials", {{"err", credentials.error()}});
    return Fail(credentials.error());
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(config.address, *credentials, args);
  if (channel == nullptr) {
    config.log.error("error dialling ANYmal server");
    return Fail("error dialling ANYmal server: {}", config.address);
  }
  return std::unique_ptr<AnymalClient>(new DefaultAnymalClient(std::move(config), std::move(channel)));
}

}  // namespace tarvo::anybotics
