#include "internal/components/int/telemetry-sender/component.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/v2/types/control.h"

namespace tarvo::kinds::telemetry_sender {

Sender::Sender()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions()
                                    // A client that does not start leaves the sender starting.
                                    .FailedStartLeaves(std::nullopt)
                                    .Logs("", "", "stopping telemetry sender...", "stopped telemetry sender")) {}

Sender::~Sender() {
  std::shared_ptr<SenderClient> client;
  {
    const core::MutexLock lock(client_mu_);
    client = std::move(client_);
  }
  if (client != nullptr) {
    client->Stop();
  }
}

Status Sender::OnConfigure(const types::v1::ComponentConfig& config) {
  SetInstanceName(kKind);
  const nlohmann::json none;
  auto read = ReadSettings(config.Settings ? *config.Settings : none, Log);
  if (!read) {
    return Fail(read.error());
  }
  settings_ = std::move(*read);
  if (!settings_.name.empty()) {
    SetInstanceName(settings_.name);
  }
  return Ok();
}

std::string Sender::UID() { return ComponentID() + ":" + InstanceName(); }

Status Sender::OnStart(const Context& ctx) {
  if (GetToken().empty()) {
    SetState(types::v1::ComponentStopped);
    return Fail("cannot start without auth manager");
  }
  Log.debug("starting telemetry sender...");
  ClientConfig config;
  config.Name = InstanceName();
  config.UID = UID();
  config.Address = settings_.address.value_or(Address().Host);
  config.SubManager = [ctx] { return dependency::Get<types::Subber>(ctx); };
  config.AuthCallOptsFunc = [this] {
    CallOptions options;
    for (auto& creds : GetAuthCallOpts()) {
      options.emplace_back([creds](grpc::ClientContext& call) { call.set_credentials(creds); });
    }
    return options;
  };
  config.HandleGRPCErrorFunc = [this](const grpc::Status& status) { HandleGRPCErrorCommon(&status); };
  config.WaitForAuthFunc = [this](const Context& c) { return WaitForAuth(c); };
  config.DefaultSenderConfig = settings_.defaults;
  config.PersistMaxSize = settings_.persistMaxSize;
  config.MemoryCache = settings_.memoryCache;
  config.ConfigStreamTimeout = settings_.configStreamTimeout;
  config.Networker = this;
  config.Instrumentation = [this] { return Instrumentation(); };

  std::string version = "unknown";
  if (auto registry = dependency::FromContext(ctx); registry != nullptr) {
    if (auto host = dependency::GetFromRegistry<types::Host>(*registry);
        host != nullptr && host->Version() != nullptr) {
      version = host->Version()->String();
    }
  }
  const std::string callsign = GetCallsign();
  const std::string project = GetProjectID();
  const std::string subsystem = GetSubsystem();
  const Context call_ctx = ctxmeta::AppendToOutgoingContext(
      ctx, {{"r-cs", callsign}, {"r-p", project}, {"r-s", subsystem}, {"r-v", version}});

  auto client = std::make_shared<SenderClient>(call_ctx, Log, std::move(config));
  if (auto started = client->Start(); !started) {
    return started;
  }
  {
    const core::MutexLock lock(client_mu_);
    client_ = std::move(client);
  }
  return Ok();
}

void Sender::OnStop() {
  std::shared_ptr<SenderClient> client;
  {
    const core::MutexLock lock(client_mu_);
    client = std::move(client_);
  }
  if (client != nullptr) {
    client->Stop();
  }
}

Status Sender::Send(types::TelemetryMessagePtr message) {
  std::shared_ptr<SenderClient> client;
  if (State() == types::v1::ComponentStarted) {
    const core::MutexLock lock(client_mu_);
    client = client_;
  }
  if (client == nullptr) {
    Log.trace("can't send - not started");
    return Ok();
  }
  return client->Send(message);
}

std::shared_ptr<SenderClient> Sender::Client() {
  const core::MutexLock lock(client_mu_);
  return client_;
}

}  // namespace tarvo::kinds::telemetry_sender
