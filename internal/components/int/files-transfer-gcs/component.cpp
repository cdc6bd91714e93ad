#include "internal/components/int/files-transfer-gcs/component.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/randomid/randomid.h"
#include "internal/components/int/files-transfer-gcs/processors.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::files_transfer_gcs {
namespace {

using ojson = nlohmann::ordered_json;

std::string ServiceRequestSchema(const std::string& instance, const std::string& service, bool start) {
  ojson doc;
  doc["$id"] = "/" + instance + "/" + service;
  doc["$schema"] = std::string(schema::kDraft07);
  doc["hidden"] = true;
  doc["type"] = "object";
  doc["properties"]["id"] = {{"type", "string"}};
  if (start) {
    doc["properties"]["params"] = {{"type", "object"}};
  }
  return doc.dump();
}

std::string ServiceResponseSchema(const std::string& instance, const std::string& service) {
  ojson doc;
  doc["$id"] = "/" + instance + "/" + service;
  doc["$schema"] = std::string(schema::kDraft07);
  doc["type"] = "object";
  doc["properties"] = ojson::object();
  return doc.dump();
}

nlohmann::json RecordJSON(const file_progress::FileDownloadUploadData& record) {
  return {{"completed", record.Completed},
          {"speed", record.Speed},
          {"bytesTotal", record.BytesTotal},
          {"bytesCompleted", record.BytesCompleted},
          {"bytesRemaining", record.BytesRemaining},
          {"startTime", record.StartTime},
          {"elapsedDuration", record.ElapsedDuration},
          {"remainingDuration", record.RemainingDuration},
          {"path", record.Path}};
}

}  // namespace

// Counts the bytes of every exchange into the component while it exists;
// attempts that outlive it count nowhere.
class C::byteRelay final : public http::ByteCounter {
 public:
  explicit byteRelay(C* component) : component_(component) {}
  void RegisterSent(std::chrono::system_clock::time_point t, std::uint64_t bytes) override {
    const core::MutexLock guard(lock_);
    if (component_ != nullptr) {
      component_->RegisterSent(t, bytes);
    }
  }
  void RegisterReceived(std::chrono::system_clock::time_point t, std::uint64_t bytes) override {
    const core::MutexLock guard(lock_);
    if (component_ != nullptr) {
      component_->RegisterReceived(t, bytes);
    }
  }
  void Clear() {
    const core::MutexLock guard(lock_);
    component_ = nullptr;
  }

 private:
  core::Mutex lock_;
  C* component_ TARVO_GUARDED_BY(lock_);
};

// One start of the component: the start context (every work item's is a
// child of it), the run loop's context, the environment of the attempts, the
// topics' schemas, the watchers of the enqueued transfers and the run loop.
struct C::runState {
  runState(const Context& start, std::shared_ptr<transferEnv> environment)
      : ctx(start), runCtx(WithCancel(start)), env(std::move(environment)), watchers(runCtx.first) {}

  Context ctx;
  std::pair<Context, CancelFunc> runCtx;
  std::shared_ptr<transferEnv> env;
  std::string downloadWorkItemsSchema;
  std::string uploadWorkItemsSchema;
  TaskGroup watchers;
  std::unique_ptr<PeriodicTask> loop;  // the publication each second
};

C::C()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions()
                                    // Started is set before the publishing loop begins.
                                    .StartedByKind()
                                    .Logs("starting files-transfer-gcs source", "", "stopping files-transfer-gcs source...",
                                          "stopped files-transfer-gcs source")),
      counter_(std::make_shared<byteRelay>(this)) {}

C::~C() {
  endRun();
  counter_->Clear();
}

const settings::Spec<Settings>& SettingsSpec() {
  // Only a non-empty text names the instance; any other value is ignored.
  static const settings::Spec<Settings> spec{
      settings::InstanceName(&Settings::name).OnInvalid(settings::Policy::kSilent)};
  return spec;
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  if (auto settings = SettingsSpec().Read(config.Settings, Log); !settings.name.empty()) {
    SetInstanceName(settings.name);
  }
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  const std::string instance = InstanceName();
  auto run = std::make_shared<runState>(ctx, std::make_shared<transferEnv>(transferEnv{Log, counter_}));
  run->downloadWorkItemsSchema = file_progress::CreateMonitorDownloadsSchema(instance, true);
  run->uploadWorkItemsSchema = file_progress::CreateMonitorUploadsSchema(instance, true);
  {
    const core::MutexLock guard(lock_);
    workItems_.clear();
    run_ = run;
  }
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  createCallableDefinition("transfers/downloads/start", true, false);
  createCallableDefinition("transfers/uploads/start", true, true);
  createCallableDefinition("transfers/downloads/stop", false, false);
  createCallableDefinition("transfers/uploads/stop", false, true);
  SetState(types::v1::ComponentStarted);
  run->loop = std::make_unique<PeriodicTask>(run->runCtx.first, "gcs-transfers", std::chrono::seconds(1),
                                             [this](const Context&) { sendWorkItemUpdate(); },
                                             PeriodicTask::Options{.phase = Ticker::Phase::kShared});
  return Ok();
}

void C::OnStop() {
  endRun();
  // After the watchers have ended: their last publications define the
  // topics again when missing.
  ClearSourceDefinitions();
  ClearSubscribers();
}

void C::endRun() {
  std::shared_ptr<runState> run;
  {
    const core::MutexLock guard(lock_);
    run = std::move(run_);
  }
  if (run == nullptr) {
    return;
  }
  run->runCtx.second();
  if (run->loop != nullptr) {
    run->loop->stop();
  }
  // Every watcher ends with the run's context, removes its work item and
  // publishes once. Transfers go on at the transfer manager.
  run->watchers.wait();
  // Work items hold contexts that carry the registry, whose entries hold
  // this component: none outlives the run.
  const core::MutexLock guard(lock_);
  workItems_.clear();
}

std::shared_ptr<C::runState> C::currentRun() {
  const core::MutexLock guard(lock_);
  return run_;
}

std::vector<std::string> C::WorkItemIDs() {
  const core::MutexLock guard(lock_);
  std::vector<std::string> ids;
  for (const auto& [id, item] : workItems_) {
    ids.push_back(id);
  }
  return ids;
}

void C::createCallableDefinition(const std::string& service, bool start, bool upload) {
  const std::string instance = InstanceName();
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {ServiceRequestSchema(instance, service, start), ServiceResponseSchema(instance, service)};
  types::CallableHandler handler = [this, service, start, upload](const Context& ctx,
                                                                  std::shared_ptr<types::CallableRequest> request,
                                                                  types::CallableResponseQueue responses) {
    auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
    helper->SetProgressMessage("in progress...");
    const Status handled = start ? startTransferCB(upload, request->Payload())
                                 : stopTransferCallback(upload ? "upload" : "download", request->Payload());
    helper->StopProgress();
    if (!handled) {
      Log.error("transfer service call failed", {{logging::kErrorFieldName, handled.error()}, {"service", service}});
      helper->ReportErrorS(handled.error().what());
    } else {
      helper->ReportResult("");
    }
    responses->close();
  };
  AddCallableDefinition(service, types::CallableImp{std::move(definition), std::move(handler)});
}

Status C::startTransferCB(bool upload, std::string_view payload) {
  auto run = currentRun();
  if (run == nullptr) {
    return Fail("can't start a transfer; component not started: {}", kKind);
  }
  std::shared_ptr<workItem> data;
  if (upload) {
    auto parsed = parseWorkItemStartUpload(payload);
    if (!parsed) {
      return Fail(std::move(parsed).error());
    }
    data = std::move(*parsed);
  } else {
    auto parsed = parseWorkItemStartDownload(payload);
    if (!parsed) {
      return Fail(std::move(parsed).error());
    }
    data = std::move(*parsed);
  }
  auto uuid = randomid::NewUUID();
  if (!uuid) {
    return Fail(std::move(uuid).error());
  }
  data->SetID(data->ID() + " (" + *uuid + ")");
  auto [item_ctx, item_cancel] = WithCancel(run->ctx);
  auto item = std::make_shared<filesWorkItem>(data, upload, item_ctx, item_cancel);
  item->setStartTime(time::Now());

  if (!addWorkItem(item)) {
    item->cancel();
    Log.info("transfer currently in progress; ignoring duplicate request",
             {{"id", data->ID()}, {"path", data->LocalPath()}, {"type", item->direction()}});
    return Ok();
  }
  Status enqueued = enqueueTransferItem(item);
  if (!enqueued) {
    removeWorkItem(data->ID());
    item->cancel();
  }
  sendWorkItemUpdate();
  if (!enqueued) {
    return Fail(std::move(enqueued).error(), "failed to enqueue transfer item");
  }
  return Ok();
}

bool C::addWorkItem(const std::shared_ptr<filesWorkItem>& item) {
  const core::MutexLock guard(lock_);
  for (const auto& [id, present] : workItems_) {
    if (present->data().LocalPath() == item->data().LocalPath()) {
      return false;
    }
  }
  workItems_[item->data().ID()] = item;
  return true;
}

void C::removeWorkItem(const std::string& id) {
  const core::MutexLock guard(lock_);
  workItems_.erase(id);
}

Status C::enqueueTransferItem(const std::shared_ptr<filesWorkItem>& item) {
  auto run = currentRun();
  if (run == nullptr) {
    return Fail("transfer manager not running");
  }
  auto characteristics = tm::NewTransferCharacteristics(std::string(item->direction()));
  if (item->isUpload()) {
    const auto& upload = static_cast<const workItemStartUpload&>(item->data());
    auto size = file_progress::GetFileSize(upload.LocalPath());
    if (!size) {
      return Fail(std::move(size).error());
    }
    item->setTotalBytes(static_cast<std::uint64_t>(*size));
    characteristics = characteristics.WithExactBytesScale(static_cast<std::uint64_t>(*size));
    if (upload.method == kMethodMultipart || upload.method == kMethodResumable) {
      characteristics = characteristics.WithChunking(kChunkBytes, kChunkBytes, kChunkBytes);
    }
  }
  auto registry = dependency::FromContext(run->ctx);
  auto manager = registry != nullptr ? dependency::GetFromRegistry<tm::TransferManager>(*registry) : nullptr;
  if (manager == nullptr) {
    return Fail("unable to access item in dependency registry");
  }
  // The attempt holds what it works with: it runs on the transfer manager's
  // tasks and may outlive this component.
  tm::TransferCB attempt = [env = run->env, item](const Context& ctx, const tm::TransferConstraints&, const std::any&,
                                                  tm::TransferProgressFn progress) -> tm::TransferRunOutcome {
    item->resetProgress();
    if (item->isUpload()) {
      if (auto s = processUploadRequest(*env, ctx, *item, progress); !s) {
        env->log.error("failed to perform upload", {{logging::kErrorFieldName, s.error()}});
        return {tm::TransferRunResult::Incomplete(), std::move(s)};
      }
    } else if (auto s = processDownloadRequest(*env, ctx, *item, progress); !s) {
      env->log.error("failed to perform download",
                     {{logging::kErrorFieldName, s.error()},
                      {"params", LogForm(static_cast<const workItemStartDownload&>(item->data()).params)}});
      return {tm::TransferRunResult::Incomplete(), std::move(s)};
    }
    return {tm::TransferRunResult::Complete(), Ok()};
  };
  auto transfer = manager->Enqueue(item->context(), item->data().ID(), characteristics, std::move(attempt),
                                   {tm::WithRetries(kTransferRetries), tm::WithBackoff(kTransferBackoffMin, kTransferBackoffMax)});
  if (!transfer) {
    return Fail(std::move(transfer).error());
  }
  if (*transfer != nullptr) {
    // Until the transfer has ended for good or the run loop stops.
    run->watchers.spawn([this, id = item->data().ID(), done = (*transfer)->Done()](const Context& watching) {
      {
        auto [either, end] = WithCancel(watching);
        const CancelCallback ended = done.on_cancel([end] { end(); });
        either.wait();
      }
      removeWorkItem(id);
      sendWorkItemUpdate();
    });
  }
  Log.debug("transfer enqueued",
            {{"id", item->data().ID()}, {"path", item->data().LocalPath()}, {"type", item->direction()}});
  return Ok();
}

Status C::stopTransferCallback(std::string_view kind, std::string_view payload) {
  auto request = parseWorkItemStop(payload, kind);
  if (!request) {
    return Fail(std::move(request).error());
  }
  std::shared_ptr<filesWorkItem> item;
  {
    const core::MutexLock guard(lock_);
    if (auto it = workItems_.find(request->id); it != workItems_.end()) {
      item = it->second;
    }
  }
  if (item == nullptr) {
    return Fail("{} '{}' not found", kind, request->id);
  }
  item->cancel();
  return Ok();
}

void C::sendWorkItemUpdate() {
  std::vector<std::shared_ptr<filesWorkItem>> items;
  std::shared_ptr<runState> run;
  {
    const core::MutexLock guard(lock_);
    for (const auto& [id, item] : workItems_) {
      items.push_back(item);
    }
    run = run_;
  }
  nlohmann::json downloads = nlohmann::json::object();
  nlohmann::json uploads = nlohmann::json::object();
  for (const auto& item : items) {
    const auto record = RecordJSON(ProgressRecord(*item, time::Now()));
    (item->isUpload() ? uploads : downloads)[item->data().ID()] = record;
  }
  const std::string instance = InstanceName();
  sendMessage(std::string(kDownloadsTopic),
              run != nullptr ? run->downloadWorkItemsSchema : file_progress::CreateMonitorDownloadsSchema(instance, true),
              downloads);
  sendMessage(std::string(kUploadsTopic),
              run != nullptr ? run->uploadWorkItemsSchema : file_progress::CreateMonitorUploadsSchema(instance, true),
              uploads);
  Log.trace("active work items", {{"downloads", logging::RawJson{downloads.dump()}},
                                  {"uploads", logging::RawJson{uploads.dump()}}});
}

void C::sendMessage(const std::string& topic, const std::string& schema, const nlohmann::json& value) {
  if (GetSourceDefinition(topic) == nullptr) {
    AddSourceDefinition(topic, schema);
  }
  SendTelemetryMessage(topic, types::NewTelemetryMessage(types::NewValuePayload(value)));
}

Status C::Subscribe(const std::string& source) {
  return SubscribeDefinedSource(State() == types::v1::ComponentStarted, kKind, source, Log);
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
}

}  // namespace tarvo::kinds::files_transfer_gcs
