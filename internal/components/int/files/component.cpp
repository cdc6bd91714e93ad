#include "internal/components/int/files/component.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "corelib/randomid/randomid.h"
#include "internal/shared/file-progress/progress.h"
#include "internal/shared/integration/service_call.h"

namespace tarvo::kinds::files {

using filehelpers::FileOperation;

// What the transfer topics' callbacks reach: the component while it runs.
struct C::Relay {
  core::Mutex lock;
  C* component TARVO_GUARDED_BY(lock) = nullptr;

  void Send(std::string_view topic, const types::TelemetryMessagePtr& message) {
    const core::MutexLock guard(lock);
    if (component != nullptr) {
      component->SendTelemetryMessage(std::string(topic), message->CloneWithoutEndpoints());
    }
  }
  void Clear() {
    const core::MutexLock guard(lock);
    component = nullptr;
  }
};

C::C(const Context& ctx)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().StartedByKind().Logs("starting files source", "", "", "")),
      registry_(dependency::FromContext(ctx)) {}

C::~C() {
  endRun();
}

downloadUploadConfig C::DownloadConfig() const {
  const core::MutexLock lock(configLock_);
  return downloadConfig_;
}

downloadUploadConfig C::UploadConfig() const {
  const core::MutexLock lock(configLock_);
  return uploadConfig_;
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  auto registry = registry_.lock();
  if (registry == nullptr) {
    return Fail("the component's registry has ended");
  }
  const auto builder =
      dependency::Get<types::TarvoURIBuilder>(dependency::WithRegistry(Context::Background(), std::move(registry)));
  static const nlohmann::json kNoSettings = nlohmann::json::object();
  auto settings = ParseSettings(config.Settings != nullptr ? *config.Settings : kNoSettings, *builder);
  if (!settings) {
    return Fail(std::move(settings).error());
  }
  if (settings->name) {
    SetInstanceName(*settings->name);
  }
  {
    const core::MutexLock lock(configLock_);
    downloadConfig_ = std::move(settings->download);
    uploadConfig_ = std::move(settings->upload);
    maxContentBytes_ = settings->maxContentBytes;
  }
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  const std::string instance = InstanceName();

  auto [run, cancel] = WithCancel(ctx);
  auto relay = std::make_shared<Relay>();
  {
    const core::MutexLock lock(relay->lock);  // not shared yet: never contended
    relay->component = this;
  }
  auto processor = filesProcessor::NewFilesProcessor(
      run, [this](const activeMonitoringProcessesMessage& message) { sendActiveMonitoringProcessesMessage(message); },
      [this](const fileChangeEvent& event) { sendFileChangeMessage(event); },
      Log.with({{"component", std::string(kKind) + ":" + instance + ":processor"}}));
  {
    const core::MutexLock lock(configLock_);
    processor->SetMaxContentBytes(maxContentBytes_);
  }
  {
    const core::MutexLock lock(runLock_);
    runLoopCancel_ = cancel;
    serviceCaller_ = types::NewCaller(run);
    relay_ = relay;
    processor_ = std::move(processor);
  }

  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  for (const auto& service : kServices) {
    createCallableDefinition(service);
  }
  if (auto s = subscribeTransferTopics(run); !s) {
    endRun();
    return Fail(std::move(s).error(), "failed to start telemetry subscriptions");
  }
  SetState(types::v1::ComponentStarted);
  // Defined once running: the subscription manager subscribes when a
  // definition appears, and a subscription it made while the component was
  // still starting would be refused and only tried again at the topic's
  // next change of definition.
  AddSourceDefinition(std::string(kDownloadsTopic), file_progress::CreateMonitorDownloadsSchema(instance, false));
  AddSourceDefinition(std::string(kUploadsTopic), file_progress::CreateMonitorUploadsSchema(instance, false));
  return Ok();
}

Status C::subscribeTransferTopics(const Context& run) {
  const std::string instance = InstanceName();
  // The subscriptions' context ends with the run but carries none of its
  // values: the router keeps it, and the registry in it would keep the
  // registry alive through its own entries.
  auto [subscriptions, cancel] = WithCancel(Context::Background());
  std::shared_ptr<Relay> relay;
  {
    const core::MutexLock lock(runLock_);
    subscriptionsCancel_ = cancel;
    relay = relay_;
  }
  auto builder = dependency::Get<types::TarvoURIBuilder>(run);
  auto subscriber = types::NewSubscriber(run);
  struct Direction {
    std::string monitor;
    std::string_view suffix;
    std::string_view topic;
    std::string_view what;
  };
  const Direction directions[] = {{DownloadConfig().monitor, "::downloads", kDownloadsTopic, "downloads"},
                                  {UploadConfig().monitor, "::uploads", kUploadsTopic, "uploads"}};
  for (const auto& direction : directions) {
    Status subscribed = Ok();
    if (auto uri = builder->FromLocal(direction.monitor); !uri) {
      subscribed = Fail(std::move(uri).error());
    } else {
      subscribed = subscriber->Subscribe(
          subscriptions, "/" + instance + std::string(direction.suffix), *uri,
          [relay, topic = direction.topic](types::TelemetryMessagePtr message) { relay->Send(topic, message); });
    }
    if (!subscribed) {
      return Fail(std::move(subscribed).error(), "could not subscribe to the in-progress {} topic: {}",
                  direction.what, direction.monitor);
    }
  }
  return Ok();
}

void C::createCallableDefinition(const ServiceSpec& service) {
  auto [request, response] = ServiceSchemas(InstanceName(), service.name);
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {std::move(request), std::move(response)};
  types::CallableHandler handler;
  if (service.forward != Forward::kNone) {
    handler = [this, forward = service.forward](const Context& ctx, std::shared_ptr<types::CallableRequest> req,
                                                 types::CallableResponseQueue responses) {
      handleForward(forward, ctx, req, responses);
    };
  } else {
    handler = [this, opcode = std::string(service.name)](const Context& ctx,
                                                         std::shared_ptr<types::CallableRequest> req,
                                                         types::CallableResponseQueue responses) {
      handleLocal(opcode, ctx, req, responses);
    };
  }
  AddCallableDefinition(std::string(service.path), types::CallableImp{std::move(definition), std::move(handler)});
}

void C::handleLocal(const std::string& opcode, const Context& ctx,
                    const std::shared_ptr<types::CallableRequest>& request,
                    const types::CallableResponseQueue& responses) {
  std::shared_ptr<filesProcessor> processor;
  {
    const core::MutexLock lock(runLock_);
    processor = processor_;
  }
  const integration::ServiceCall call(ctx, request, responses);  // closes the stream when it goes
  Result<std::string> reply = Fail("can't handle file operation; component not started: {}", kKind);
  if (processor != nullptr) {
    reply = processor->Process(ctx, opcode, call.Payload());
  }
  if (reply) {
    call.Answer(std::move(*reply));
  } else {
    call.Fail(reply.error().what());
  }
}

void C::handleForward(Forward forward, const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                      const types::CallableResponseQueue& responses) {
  const downloadUploadConfig config =
      forward == Forward::kDownloadStart || forward == Forward::kDownloadStop ? DownloadConfig() : UploadConfig();
  const std::string& target = forward == Forward::kDownloadStart || forward == Forward::kUploadStart ? config.start
                                                                                                     : config.stop;
  std::shared_ptr<types::Caller> caller;
  {
    const core::MutexLock lock(runLock_);
    caller = serviceCaller_;
  }
  auto forwarded = [&]() -> Result<types::CallableResponseQueue> {
    if (caller == nullptr) {
      return Fail("can't forward call; component not started: {}", kKind);
    }
    auto registry = registry_.lock();
    if (registry == nullptr) {
      return Fail("the component's registry has ended");
    }
    auto endpoint = dependency::Get<types::TarvoURIBuilder>(
                        dependency::WithRegistry(Context::Background(), std::move(registry)))
                        ->FromLocal(target);
    if (!endpoint) {
      return Fail(std::move(endpoint).error());
    }
    auto tx_id = randomid::NewUUID();
    if (!tx_id) {
      return Fail(std::move(tx_id).error());
    }
    auto call = std::make_shared<types::DefaultCallableRequest>(
        std::make_shared<types::TarvoURI>(std::move(*endpoint)), request->Payload(), std::move(*tx_id),
        request->Meta(), time::Now());
    return caller->Call(ctx, std::move(call));
  }();
  const integration::ServiceCall call(ctx, request, responses);  // closes the stream when it goes
  if (!forwarded) {
    call.Fail(forwarded.error().what());
    return;
  }
  // The other side's responses go on as they come.
  while (auto response = (*forwarded)->receive(ctx)) {
    if (!responses->send(ctx, std::move(*response))) {
      break;
    }
  }
}

void C::sendActiveMonitoringProcessesMessage(const activeMonitoringProcessesMessage& message) {
  const std::string topic(kStatusTopic);
  if (GetSourceDefinition(topic) == nullptr) {
    AddSourceDefinition(topic, MonitoringStatusSchema(InstanceName()));
  }
  SendTelemetryMessage(topic, types::NewTelemetryMessage(types::NewValuePayload(ToJSON(message))));
}

void C::sendFileChangeMessage(const fileChangeEvent& event) {
  std::string_view name = event.Name;
  if (name.starts_with('/')) {
    name.remove_prefix(1);
  }
  const std::string topic = std::string(kChangesTopicPrefix) + std::string(name);
  if (GetSourceDefinition(topic) == nullptr) {
    AddSourceDefinition(topic, FileChangeSchema(InstanceName(), topic),
                        {embedded_types::WithSourceDefinitionDefaultExpiry()});
  }
  types::Metadata meta = {{"files.operation", event.Operations.String()},
                          {"files.path", event.Name},
                          {"files.modified_time", std::to_string(event.ModifiedTime)},
                          {"files.is_dir", event.IsDir ? "true" : "false"}};
  SendTelemetryMessage(topic, types::NewTelemetryMessage(types::NewValuePayload(nlohmann::json(event.Content)),
                                                         std::move(meta)));
  if (event.Operations.Contains(FileOperation::REMOVE) || event.Operations.Contains(FileOperation::RENAME)) {
    RemoveSourceDefinition(topic);
  }
}

Status C::Subscribe(const std::string& source) {
  return SubscribeDefinedSource(State() == types::v1::ComponentStarted, kKind, source, Log);
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
}

void C::endRun() {
  std::shared_ptr<filesProcessor> processor;
  std::shared_ptr<Relay> relay;
  CancelFunc run;
  CancelFunc subscriptions;
  {
    const core::MutexLock lock(runLock_);
    processor = std::move(processor_);
    relay = std::move(relay_);
    run = runLoopCancel_;
    subscriptions = subscriptionsCancel_;
    serviceCaller_.reset();
  }
  if (relay != nullptr) {
    relay->Clear();
  }
  subscriptions();
  run();
  if (processor != nullptr) {
    processor->Wait();
  }
  // The inward router's proxy also lets go of what it recorded for the
  // ended subscriptions.
  if (auto registry = registry_.lock()) {
    const std::string instance = GetInstanceName().empty() ? std::string(kKind) : GetInstanceName();
    auto router =
        dependency::GetFromRegistry<types::InwardTelemetryRouter>(*registry);
    if (router != nullptr) {
      router->UnsubscribeAll("/" + instance + "::downloads");
      router->UnsubscribeAll("/" + instance + "::uploads");
    }
  }
}

// Its stop lines are at info level.
void C::OnStop() {
  Log.info("stopping files source...");
  endRun();
  ClearSourceDefinitions();
  ClearSubscribers();
}

void C::AfterStop() { Log.info("stopped files source"); }

}  // namespace tarvo::kinds::files
