#include "internal/components/int/persistent-sender/component.h"

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "clientkit/common/dialer.h"
#include "corelib/auth/auth.h"
#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/url/url.h"
#include "internal/config/group/config_manager.h"
#include "internal/shared/settings/settings.h"
#include "pipeline/lantern.pb.h"

namespace tarvo::kinds::persistent_sender {

namespace {

constexpr const char* kStreamsGroup = "streams";
// How long the inbox's worker waits (real time) for the next message
// before it ends.
constexpr std::chrono::milliseconds kInboxLinger{2000};

// The settings as declared. The four numbers are truncated towards zero
// (held at the range of int64) below; a missing or unusable one reads as 0
// with a debug line of the component's own.
struct Declared {
  std::string name;
  std::string address;
  double dbPurgeTimerMins = 0;
  double maxStoredMB = 0;
  double sendBatchSize = 0;
  double sendDeadline = 0;
  bool disableAlwaysOn = false;
};

constexpr std::array<std::pair<const char*, double Declared::*>, 4> kNumbers = {{
    {"dbPurgeTimerMins", &Declared::dbPurgeTimerMins},
    {"maxStoredMB", &Declared::maxStoredMB},
    {"sendBatchSize", &Declared::sendBatchSize},
    {"sendDeadline", &Declared::sendDeadline},
}};

settings::NumberSetting<Declared> NumberOf(const char* name, double Declared::*member, const char* what) {
  return settings::Number(name, member).Describe(what).OnMissing(settings::Policy::kSilent).OnInvalid(
      settings::Policy::kSilent);
}

const settings::Spec<Declared>& DeclaredSpec() {
  static const settings::Spec<Declared> spec{
      settings::InstanceName(&Declared::name).OnInvalid(settings::Policy::kSilent),
      settings::String("address", &Declared::address)
          .Describe("The pipeline endpoint: a host with an optional port, or a URL.")
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      NumberOf("dbPurgeTimerMins", &Declared::dbPurgeTimerMins, "Minutes between purges; 0: 10 s."),
      NumberOf("maxStoredMB", &Declared::maxStoredMB, "The store's limit in MiB; 0: 1024."),
      NumberOf("sendBatchSize", &Declared::sendBatchSize, "Records per send, 1 to 100."),
      NumberOf("sendDeadline", &Declared::sendDeadline, "Kept; calls have their own deadline."),
      settings::Bool("disableAlwaysOn", &Declared::disableAlwaysOn)
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
  };
  return spec;
}

// A declared number truncated towards zero, held at the range of int64;
// nothing for NaN.
std::optional<std::int64_t> Truncated(double number) {
  const double value = std::trunc(number);
  if (std::isnan(value)) {
    return std::nullopt;
  }
  constexpr double kLimit = 9.2e18;
  return static_cast<std::int64_t>(std::clamp(value, -kLimit, kLimit));
}

int ClampInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

PersistentSender::PersistentSender()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().PrepareFirst().Logs("", "", "stopping persistent sender", "")) {}

PersistentSender::~PersistentSender() {
  if (workingWG_ != nullptr) {
    stopWorking();
  }
}

Status PersistentSender::OnConfigure(const types::v1::ComponentConfig& config) {
  SetInstanceName(kKind);
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& settings = config.Settings != nullptr && config.Settings->is_object() ? *config.Settings : empty;
  const auto read = DeclaredSpec().Decode(settings);
  if (!read.value.name.empty()) {
    SetInstanceName(read.value.name);
  }
  address_.reset();
  if (read.given("address")) {
    auto parsed = types::ParseAddress(read.value.address, "dns");
    if (!parsed) {
      return Fail(std::move(parsed.error()), "failed to parse address");
    }
    address_ = std::move(*parsed);
  }
  std::array<std::int64_t, kNumbers.size()> numbers{};
  for (std::size_t i = 0; i < kNumbers.size(); ++i) {
    const auto& [key, member] = kNumbers[i];
    const auto value = read.given(key) ? Truncated(read.value.*member) : std::nullopt;
    if (!value) {
      Log.debug(fmt::format("could not set configuration for component: {} not found", key), {{"id", UID()}});
    }
    numbers[i] = value.value_or(0);
  }
  store_ = StoreSettings{};
  store_.purgeInterval = ClampInt(numbers[0]);
  store_.dbMax = std::max<std::int64_t>(0, std::min<std::int64_t>(numbers[1], std::int64_t{1} << 40));
  store_.batchSize = numbers[2];
  store_.deadline = ClampInt(numbers[3]);
  disableAlwaysOn_ = read.value.disableAlwaysOn;
  agentVersion_ = config.AgentVersion;
  return Ok();
}

void PersistentSender::DefaultPlatformerInit(const Context& ctx) {
  DefaultPlatformer::DefaultPlatformerInit(ctx);
  componentCtx_ = ctx;
}

bool PersistentSender::HasAuthManager() const {
  auto registry = dependency::FromContext(componentCtx_);
  return registry != nullptr && dependency::GetFromRegistry<auth::Auther>(*registry) != nullptr;
}

std::string PersistentSender::UID() { return ComponentID() + ":" + InstanceName(); }

Context PersistentSender::addMetadataToContext(const Context& ctx) {
  const std::string callsign = GetCallsign();
  const std::string project = GetProjectID();
  const std::string subsystem = GetSubsystem();
  return ctxmeta::AppendToOutgoingContext(
      ctx, {{"r-cs", callsign}, {"r-p", project}, {"r-s", subsystem}, {"r-v", agentVersion_}});
}

std::shared_ptr<SafeSender> PersistentSender::Store() {
  const core::MutexLock lock(mu_);
  return safeSender_;
}

Status PersistentSender::PrepareStart(const Context& /*ctx*/) {
  Log.info("starting persistent sender");
  // The requirements.
  if (address_) {
    SetAddress(*address_);
  }
  const bool configured = Configured();
  const std::string host = configured ? Address().Host : std::string();
  bool satisfied = true;
  if (configured && host.empty()) {
    Log.error("address must be set");
    satisfied = false;
  }
  if (configured && (!HasAuthManager() || GetID() == nullptr)) {
    Log.error("auth manager must be set");
    satisfied = false;
  }
  if (!satisfied) {
    return Fail("invalid configuration");
  }
  return Ok();
}

Status PersistentSender::OnStart(const Context& ctx) {
  const std::string host = Address().Host;
  if (GetToken().empty()) {
    return Fail("could not retrieve robot identity");
  }
  // Messages routed from here on wait for the store; a failed start drops
  // them.
  auto inbox = std::make_shared<core::Channel<types::TelemetryMessagePtr>>();
  {
    const core::MutexLock lock(mu_);
    inbox_ = inbox;
  }
  const auto drop_inbox = [&] {
    const core::MutexLock lock(mu_);
    inbox_.reset();
  };
  if (statsHandler_ == nullptr) {
    statsHandler_ = networker::NewGRPCStatsHandler(*this);
  }
  auto dialer = clientkit::common::NewSecureDialer(
      host, {[](grpc::ChannelArguments& args) { SetPipelineChannelArguments(args); },
             clientkit::common::WithInterceptors(
                 [handler = statsHandler_] { return networker::StatsInterceptors(handler); })});
  auto channel = dialer->Dial();
  if (!channel) {
    Log.error("couldn't connect", {{"err", channel.error()}});
    Log.error("could not create new client", {{"err", channel.error()}});
    drop_inbox();
    return Fail(std::move(channel.error()));
  }

  auto [working, cancel] = WithCancel(ctx);
  const auto fail = [&](Error error) -> Status {
    cancel();
    drop_inbox();
    return Fail(std::move(error));
  };

  StoreDeps deps;
  deps.log = Log;
  deps.cacheDirectory = dependency::Get<types::Paths>(ctx)->Cache();
  deps.addMetadataToContext = [this](const Context& c) { return addMetadataToContext(c); };
  deps.callCredentials = [this] { return GetAuthCallOpts(); };
  deps.handleGRPCError = [this](const grpc::Status& status) { HandleGRPCErrorCommon(&status); };
  deps.instrumentation = [this] { return Instrumentation(); };
  auto store = SafeSender::NewSafeSender(working, std::move(deps), *channel, store_);
  if (!store) {
    return fail(Errorf("could not initialize safe sender: {}", store.error().what()));
  }
  // A link that is back ends the drain's wait after failed runs.
  HandleConnStateChanges(working, *channel,
                         [log = Log, weak = std::weak_ptr<SafeSender>(*store)](grpc_connectivity_state from,
                                                                              grpc_connectivity_state to) {
                           log.info("gRPC connection state change",
                                    {{"from", networker::StateName(from)}, {"to", networker::StateName(to)}});
                           if (auto store = weak.lock(); store != nullptr && to == GRPC_CHANNEL_READY) {
                             store->LinkReady();
                           }
                         });

  // Group changes run updateConfig on a task of the component, not under
  // the configuration manager's lock that the callback runs under. A change
  // that comes before the component's tasks are there waits for them.
  auto changes = std::make_shared<Changes>();
  auto group = dependency::Get<config::ConfigManager>(ctx)->NewConfigGroup(
      working, kStreamsGroup,
      {config::WithManagement(config::ManagementAuto),
       config::WithCallback([changes](const Context&) { Changed(changes); })});
  if (!group) {
    return fail(Error("failed to create config group receiver"));
  }
  cg_ = std::move(*group);
  registryCtx_ = ctx;
  cancelWorking_ = cancel;
  changes_ = changes;
  updateConfig();

  (*store)->Start(working);
  {
    const core::MutexLock lock(mu_);
    safeSender_ = *store;
  }
  workingWG_ = std::make_unique<TaskGroup>(working);
  {
    const core::MutexLock lock(mu_);
    inboxWorker_ = std::make_unique<core::Serial>("persist-inbox", kInboxLinger);
  }
  // What was routed during the start.
  postDrain();
  {
    const core::MutexLock lock(changes->mu);
    changes->owner = this;
    if (changes->waiting) {
      StartApplying(changes);
    }
  }
  return Ok();
}

void PersistentSender::Changed(const std::shared_ptr<Changes>& changes) {
  const core::MutexLock lock(changes->mu);
  if (changes->ended) {
    return;
  }
  changes->waiting = true;
  if (!changes->applying && changes->owner != nullptr) {
    StartApplying(changes);
  }
}

void PersistentSender::StartApplying(const std::shared_ptr<Changes>& changes) {
  changes->applying = true;
  PersistentSender* owner = changes->owner;
  owner->workingWG_->spawn("persist-config",
                           [owner, changes](const Context& c) { owner->applyChanges(c, changes); });
}

void PersistentSender::applyChanges(const Context& ctx, const std::shared_ptr<Changes>& changes) {
  for (;;) {
    {
      const core::MutexLock lock(changes->mu);
      if (!changes->waiting || ctx.done()) {
        changes->applying = false;
        return;
      }
      changes->waiting = false;
    }
    updateConfig();
  }
}

void PersistentSender::stopWorking() {
  if (changes_ != nullptr) {
    const core::MutexLock lock(changes_->mu);
    changes_->ended = true;
    changes_->owner = nullptr;
  }
  cancelWorking_();
  if (workingWG_ != nullptr) {
    workingWG_->stop();
  }
}

void PersistentSender::postDrain() {
  const core::MutexLock lock(mu_);
  if (inboxWorker_ == nullptr || inbox_ == nullptr || drainPosted_.exchange(true)) {
    return;
  }
  // Cleared as the drain begins: a message queued after that posts the
  // next, so none is left behind the drain's last look.
  (void)inboxWorker_->Send([this, inbox = inbox_] {
    drainPosted_ = false;
    while (auto message = inbox->try_receive()) {
      sendPersistentMessage(*message);
    }
  });
}

void PersistentSender::OnStop() {
  std::unique_ptr<core::Serial> worker;
  {
    const core::MutexLock lock(mu_);
    if (inbox_ != nullptr) {
      inbox_->close_discarding();
    }
    inbox_.reset();
    worker = std::move(inboxWorker_);
  }
  // The inbox's worker has stored its last record before the store closes.
  worker.reset();
  drainPosted_ = false;
  stopWorking();
  workingWG_.reset();
  changes_.reset();
  std::shared_ptr<SafeSender> store;
  {
    const core::MutexLock lock(mu_);
    store = std::move(safeSender_);
  }
  if (store != nullptr) {
    store->Stop();
  }
  store.reset();
  cg_.reset();
  registryCtx_ = Context();
  cancelWorking_ = CancelFunc();
}

Status PersistentSender::Send(types::TelemetryMessagePtr message) {
  std::shared_ptr<core::Channel<types::TelemetryMessagePtr>> inbox;
  {
    const core::MutexLock lock(mu_);
    inbox = inbox_;
  }
  if (inbox == nullptr) {
    Log.trace("can't send - not started");
    return Ok();
  }
  (void)inbox->send(std::move(message));
  postDrain();
  return Ok();
}

void PersistentSender::updateConfig() {
  const std::string uid = UID();
  auto subber = dependency::Get<types::Subber>(registryCtx_);
  subber->UnsubscribeAll(uid);
  if (!disableAlwaysOn_) {
    for (const char* topic : kAlwaysOnTopics) {
      auto source = withStreamID(topic, kAlwaysOnStream);
      if (!source) {
        Log.error("could not build always-on subscription", {{"err", source.error()}, {"topic", topic}});
        continue;
      }
      subber->Subscribe(*source, uid);
    }
  }
  auto config = cg_ != nullptr ? cg_->Config() : nullptr;
  if (config == nullptr || !config->Exists("configitems")) {
    Log.info("no items in storage stream config");
    return;
  }
  const nlohmann::json items = config->Get("configitems");
  if (!items.is_object()) {
    Log.error("couldn't get items from config");
    return;
  }
  auto streams = ReadStreams(items);
  if (!streams) {
    Log.error("unable to unmarshal data element in stream definition", {{"err", streams.error()}});
    return;
  }
  std::size_t topics = 0;
  for (const auto& stream : *streams) {
    topics += stream.Data.size();
  }
  Log.info("received storage stream configuration", {{"streams", streams->size()}, {"topics", topics}});
  for (const auto& stream : *streams) {
    for (const auto& data : stream.Data) {
      subber->Subscribe(StreamSource(data), uid);
    }
  }
}

void PersistentSender::sendPersistentMessage(const types::TelemetryMessagePtr& message) {
  if (message == nullptr) {
    Log.error("send failed, received nil message");
    return;
  }
  const auto now = time::Now();
  const auto created =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  const auto endpoints = message->Endpoints();
  auto payload = message->Payload() != nullptr ? message->Payload()->Bytes(types::JSONPayloadCodec)
                                               : Result<types::Bytes>(types::Bytes("{}"));
  if (!payload) {
    Log.error("failed to extract bytes from payload",
              {{"err", payload.error()}, {"endpoints", fmt::format("[{}]", fmt::join(endpoints, " "))}});
    return;
  }
  auto safe = Store();
  if (safe == nullptr) {
    return;
  }
  const std::string callsign = GetCallsign();
  const std::string project = GetProjectID();
  const auto meta = message->Meta();
  for (const auto& endpoint : endpoints) {
    auto ids = parseSourceAndDataIDs(endpoint);
    if (!ids) {
      Log.error("could not parse source and data IDs", {{"err", ids.error()}, {"source", endpoint}});
      continue;
    }
    const auto question = endpoint.find('?');
    if (question == std::string::npos) {
      Log.error("got message without any query params", {{"source", endpoint}});
      continue;
    }
    const std::string raw_query = endpoint.substr(question + 1);
    if (auto checked = url::Parse("?" + raw_query); !checked) {
      Log.error("failed to parse query parameters", {{"err", checked.error()}, {"source", endpoint}});
      continue;
    }
    const auto query = url::ParseQuery(raw_query);
    auto stream = query.find(kStreamKey);
    if (stream == query.end() || stream->second.empty() || stream->second.front().empty()) {
      Log.error("no stream ID on message", {{"source", endpoint}});
      continue;
    }
    const std::string& stream_id = stream->second.front();
    const std::size_t size =
        EstimateRecordSize(ids->dataId, *payload, stream_id, ids->sourceId, callsign, project, meta);
    if (size > kMaxRecordBytes) {
      Log.warn("dropped persistent message due to oversize",
               {{"endpoints", fmt::format("[{}]", fmt::join(endpoints, " "))}, {"size", size}});
      continue;
    }
    pipeline::v1::DataMessage record;
    record.set_dataid(ids->dataId);
    record.set_payload(*payload);
    record.set_projectid(project);
    record.set_callsign(callsign);
    record.set_datecreated(created);
    record.set_streamid(stream_id);
    record.set_sourceid(ids->sourceId);
    for (const auto& [key, value] : meta) {
      (*record.mutable_meta())[key] = value;
    }
    safe->Send(record);
  }
}

}  // namespace tarvo::kinds::persistent_sender
