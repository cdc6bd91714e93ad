// The log manager's run: its services, its topic, the dock's progress events
// and the collection of finished archives.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/files/files.h"
#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "corelib/core/weak.h"
#include "corelib/randomid/randomid.h"
#include "corelib/strings/strings.h"
#include "internal/dji/functions/logs/logs.h"
#include "internal/dji/shared/json_member.h"
#include "internal/dji/shared/while_alive.h"
#include "internal/shared/integration/operation.h"
#include "internal/shared/integration/operation_json.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/telemetryhelpers/ordered_payload.h"

namespace tarvo::dji::logs {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kUploadTopic = "logs/upload";
constexpr const char* kListService = "logs/list";
constexpr const char* kCancelService = "logs/upload/cancel";
constexpr const char* kStartService = "logs/upload/start";
// The ticker resends the whole upload state at this period even when no event arrives; a progress
// event also publishes at once, without waiting for the next tick.
constexpr auto kPublishPeriod = 1s;

types::ServiceType ListMethod() { return types::ServiceTypeFromString("fileupload_list"); }
types::ServiceType StartMethod() { return types::ServiceTypeFromString("fileupload_start"); }
// Cancelling goes through the update method with a status of "cancel", which is why kCancelService
// has no method name of its own here.
types::ServiceType UpdateMethod() { return types::ServiceTypeFromString("fileupload_update"); }
types::EventType ProgressMethod() { return types::EventTypeFromString("fileupload_progress"); }

// An empty device list means both modules, so a request without "devices" covers dock and
// aircraft. A list with entries passes through as it is, in its order and with any duplicates.
std::vector<Device> OrBoth(const std::vector<Device>& devices) {
  if (!devices.empty()) {
    return devices;
  }
  return {Device(kDock), Device(kAircraft)};
}

ordered_json ModuleList(const std::vector<Device>& devices) {
  // Starting from an explicit array makes an empty device list encode as [] rather than null.
  ordered_json modules = ordered_json::array();
  for (const auto& d : devices) {
    modules.push_back(Module(d));
  }
  return modules;
}

using shared::FoldedMember;
using shared::ReadFolded;

// The request as a JSON object; null is an empty request.
Result<json> RequestObject(std::string_view payload) {
  // A parse failure comes back as a discarded value, which has to be tested before the type
  // checks. Of the inputs that parse, null gives {} and so leaves the request fields at their
  // defaults, while [1] or "x" fails as not an object.
  const json j = canonical_json::ParseOrDiscarded(payload);
  if (j.is_discarded()) {
    return Fail(Error("syntax error while parsing the request"), "failed to unmarshal request");
  }
  if (j.is_null()) {
    return json::object();
  }
  if (!j.is_object()) {
    return Fail(Error("request is not an object"), "failed to unmarshal request");
  }
  return j;
}

// What the router's callback, the ticker and the collection worker share;
// it outlives the manager's run while the router may still call back.
struct Shared {
  Shared(logging::Logger l, std::shared_ptr<shared::Component> c) : log(std::move(l)), cmpt(std::move(c)) {}
  // The logger and component are held by this struct itself, so a tick that holds only the shared
  // state can still publish without reaching into the manager.
  const logging::Logger log;
  const std::shared_ptr<shared::Component> cmpt;
  // The object keys to collect, in the order they were reported final.
  Channel<std::string> collect;
  // Guards upload and running together: whoever sees running as true under this lock can publish
  // before Start is able to clear it.
  core::Mutex mu;
  Upload upload TARVO_GUARDED_BY(mu);
  // True from the point in Start where the topic has been defined until shutdown clears it. While
  // it is false, ticks send nothing and progress events are dropped.
  bool running TARVO_GUARDED_BY(mu) = false;

  // Publishing under the lock keeps the topic in the order of the states:
  // a tick never sends an older state after an event's newer one.
  void Publish() {
    const core::MutexLock lock(mu);
    if (running) {
      cmpt->SendTelemetryObject(kUploadTopic, telemetryhelpers::NewOrderedPayload(UploadJSON(upload)));
    }
  }
};

// Requests go out to the dock through the router, while upload status comes back separately as
// progress events. StartUpload and CancelUpload therefore leave the stored upload alone; it
// changes when Start clears it or an event replaces it. Finished archives pass from the event
// handler through the channel to one worker task, so downloads do not hold up event handling.
class ManagerImp final : public Manager {
 public:
  // Members are initialised in declaration order, so log_ reads cmpt before cmpt_ moves it away,
  // and state_ is built from the members rather than from the emptied parameters.
  ManagerImp(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
             std::shared_ptr<objectstorage::Client> client, Config cfg)
      : log_(cmpt->GetLogger("logs")),
        cfg_(std::move(cfg)),
        cmpt_(std::move(cmpt)),
        router_(std::move(router)),
        client_(std::move(client)),
        state_(std::make_shared<Shared>(log_, cmpt_)) {}
  // A service call or an event under way ends before the manager goes.
  ~ManagerImp() override { weak_.Invalidate(); }
  ManagerImp(const ManagerImp&) = delete;
  ManagerImp& operator=(const ManagerImp&) = delete;

  // Returns a copy taken under the lock, so the caller holds a consistent snapshot that later
  // events do not alter.
  Upload GetUpload() override {
    const core::MutexLock lock(state_->mu);
    return state_->upload;
  }

  // Asks the dock for its logs and narrows the reply with the filter. A successful result has at
  // least one log for the dock or the aircraft, because both empty cases are turned into errors.
  Result<List> ListLogs(const Context& ctx, const std::vector<Device>& devices, const Filter* filter) override {
    log_.info("listing logs...");
    const ordered_json request = {{"module_list", ModuleList(OrBoth(devices))}};
    auto reply = router_->CallService(ctx, ListMethod(), request.dump());
    if (!reply) {
      return Fail(std::move(reply.error()), "failed to call list log DJI service");
    }
    auto list = parseListReply(*reply);
    if (!list) {
      return Fail(std::move(list.error()));
    }
    // Checked before filtering so that the caller can tell a device without logs from a filter
    // that excluded everything.
    if (list->Dock.empty() && list->Aircraft.empty()) {
      return Fail("no existing logs found for the specified devices");
    }
    List filtered = filterList(*list, filter);
    if (filtered.Dock.empty() && filtered.Aircraft.empty()) {
      return Fail("no existing logs match the specified filter");
    }
    log_.info("logs listed");
    return filtered;
  }

  // Builds one archive entry for each module that has logs and hands the dock the store's address,
  // credentials and bucket. Success means the service call was accepted, not that the upload is
  // finished; that is learned from progress events.
  Status StartUpload(const Context& ctx, const List* list) override {
    log_.info("starting logs upload...");
    if (list == nullptr || (list->Dock.empty() && list->Aircraft.empty())) {
      return Fail("no logs specified for upload");
    }
    // Without a store the dock is handed no credentials and no place to use them.
    if (client_->Endpoint().empty()) {
      return Fail(objectstorage::ErrNoEndpoint);
    }
    // The credentials are fetched for each start request, and their expiry travels with them in
    // the request.
    const objectstorage::Credentials creds = client_->SharedCredentials();
    ordered_json files = ordered_json::array();
    // A module without logs adds no entry. With dock boot indexes 3 and 4 and no aircraft logs,
    // files holds one element whose list is [{"boot_index":3},{"boot_index":4}].
    auto append = [&](const Device& device, const std::vector<Log>& logs) {
      if (logs.empty()) {
        return;
      }
      ordered_json items = ordered_json::array();
      for (const auto& l : logs) {
        items.push_back({{"boot_index", l.BootIndex}});
      }
      // The object key is built with the configured prefix; the same prefix is used in collect to
      // recognise the key when the dock reports it back.
      files.push_back({{"module", Module(device)},
                       {"object_key", ArchiveKey(cfg_.ObjectPrefix, ArchiveName(time::Now(), device))},
                       {"list", std::move(items)}});
    };
    append(Device(kDock), list->Dock);
    append(Device(kAircraft), list->Aircraft);
    const ordered_json request = {{"endpoint", client_->Endpoint()},
                                  {"provider", client_->Provider()},
                                  {"region", client_->Region()},
                                  {"credentials",
                                   {{"access_key_id", creds.KeyID},
                                    {"access_key_secret", creds.KeySecret},
                                    {"expire", creds.ExpireTime},
                                    {"security_token", creds.SessionToken}}},
                                  {"bucket", cfg_.BucketName},
                                  {"params", {{"files", std::move(files)}}}};
    // The request carries the shared secret and token: it is never logged
    // here, and the router leaves both out of its own records.
    if (auto s = router_->CallService(ctx, StartMethod(), request.dump()); !s) {
      return Fail(std::move(s.error()), "failed to call start log upload DJI service");
    }
    log_.info("logs upload started");
    return Ok();
  }

  // Cancels by module, not by single file, and an empty list cancels both. The stored upload keeps
  // its old status until the dock reports a new one.
  Status CancelUpload(const Context& ctx, const std::vector<Device>& devices) override {
    log_.info("cancelling logs upload...");
    const ordered_json request = {{"status", "cancel"}, {"module_list", ModuleList(OrBoth(devices))}};
    if (auto s = router_->CallService(ctx, UpdateMethod(), request.dump()); !s) {
      return Fail(std::move(s.error()), "failed to call cancel log upload DJI service");
    }
    log_.info("logs upload cancelled");
    return Ok();
  }

  // Runs the manager and blocks until ctx ends. The directory and bucket are prepared first, so a
  // failure there returns before any topic, subscription, task or service exists that would need
  // undoing.
  Status Start(const Context& ctx) override {
    log_.debug("starting manager...");
    // Declared first and so destroyed last: the message is logged on each return path, after the
    // ticker and the task group are gone.
    struct Stopped {
      const logging::Logger& log;
      ~Stopped() { log.debug("manager stopped"); }
    } stopped{log_};
    {
      const core::MutexLock lock(state_->mu);
      // A new run starts with no remembered files, so the first event has no earlier statuses to
      // be compared with.
      state_->upload.clear();
    }
    if (auto made = files::MkdirAll(cfg_.TargetDir, 0755); !made) {
      return Fail(std::move(made.error()));
    }
    if (auto opened = client_->OpenBucket(ctx, cfg_.BucketName, 0); !opened) {
      return Fail(std::move(opened.error()));
    }

    // The telemetry.
    log_.debug("starting telemetry");
    // The topic is defined before running becomes true, since that flag is what lets ticks and
    // events send to it.
    cmpt_->DefineTelemetry(kUploadTopic, false);
    {
      const core::MutexLock lock(state_->mu);
      state_->running = true;
    }
    // The callback holds the shared state rather than the manager, so a tick does not depend on
    // the manager's lifetime.
    Ticker ticker(kPublishPeriod, [state = state_] { state->Publish(); });

    // The events, and the worker that collects what they report finished:
    // listened to before the services are offered, so that the dock's
    // reports on an upload the platform starts never come before anyone
    // listens.
    TaskGroup tasks(ctx);
    // A single worker takes the keys one at a time, so archives are collected in the order they
    // were reported. It uses the manager directly, which is why Start waits for it before
    // returning.
    tasks.spawn("dji-logs", [this](const Context& c) {
      while (auto key = state_->collect.receive(c)) {
        collect(c, *key);
      }
    });
    log_.debug("listening for events...");
    // The same id is needed again to unsubscribe. If no UUID can be made, a fixed name is used
    // instead of failing the start.
    const std::string id = randomid::NewUUID().value_or("logs-upload-progress");
    (void)router_->SubscribeDockEvent(ProgressMethod(), id, [weak = weak_.GetWeak()](const messages::RawJson& data) {
      if (auto self = weak.lock()) {
        self->handleProgressEvent(data);
      }
    });

    // The services.
    defineServices();
    log_.debug("manager started");

    // Everything above is now running on other threads; this thread just waits for the stop. The
    // teardown below cuts off the sources of work first (events, then services), then publishing,
    // and last the worker.
    ctx.wait();
    log_.debug("stopping manager...");

    (void)router_->UnsubscribeDockEvent(ProgressMethod(), id);
    log_.debug("stopped listening for events");
    cmpt_->RemoveService(kStartService);
    cmpt_->RemoveService(kCancelService);
    cmpt_->RemoveService(kListService);
    {
      // An event still being handled publishes nothing after this.
      const core::MutexLock lock(state_->mu);
      // Taking the lock waits for a publish already under way, so none is left in progress when
      // the topic is removed below.
      state_->running = false;
    }
    ticker.stop();
    cmpt_->RemoveTelemetry(kUploadTopic);
    log_.debug("telemetry stopped");
    // Closing ends the worker's receive loop. Keys still queued are discarded, so their archives
    // stay in the bucket.
    state_->collect.close_discarding();
    tasks.wait();
    return Ok();
  }

  // A payload that cannot be parsed is logged and leaves the last good upload state in place,
  // which the ticker goes on publishing.
  void handleProgressEvent(const messages::RawJson& data) {
    log_.debug("handling upload progress event...");
    auto next = parseEventProgress(data);
    if (!next) {
      log_.error("failed to unmarshal log upload progress event",
                 {{"data", std::string(data)}, {"err", next.error()}});
      return;
    }
    onProgressEvent(std::move(*next));
    log_.debug("upload progress event handled");
  }

 private:
  // Each event replaces the whole upload, and the work to do is found by comparing it with the one
  // it replaced. For a file reported as in progress, success, success, the second report queues
  // the collection and the third is skipped.
  void onProgressEvent(Upload next) {
    Upload previous;
    {
      const core::MutexLock lock(state_->mu);
      if (!state_->running) {
        log_.warn("log upload progress event after the manager stopped; dropped");
        return;
      }
      // Swapping under the lock pairs each event with exactly the state it replaced, even if two
      // are handled at once. next is copied, not moved, because the loops below still read it.
      previous = std::exchange(state_->upload, next);
      cmpt_->SendTelemetryObject(kUploadTopic, telemetryhelpers::NewOrderedPayload(UploadJSON(state_->upload)));
    }
    // A file that was still in progress and is missing from the new event is logged as an error;
    // it is not queued, since no final status was seen for it. A file that had already finished
    // may disappear without notice.
    for (const auto& [key, file] : previous) {
      if (IsInProgress(file.Status) && !next.contains(key)) {
        log_.error("dock stopped reporting log upload status", {{"file", key}});
      }
    }
    for (const auto& [key, file] : next) {
      if (IsInProgress(file.Status)) {
        continue;
      }
      // A file whose first report is already final has no entry in previous and so falls through
      // to be acted on.
      if (auto it = previous.find(key); it != previous.end() && !IsInProgress(it->second.Status)) {
        continue;  // acted on at its first final report
      }
      if (IsSuccess(file.Status)) {
        log_.info("log upload completed successfully; syncing to dir...", {{"file", key}});
        // Queuing happens after the lock is released. A refused key means the channel was closed
        // by Start's shutdown, and the archive then stays in the bucket.
        if (!state_->collect.try_send(key)) {
          log_.warn("log archive finished after the manager stopped; left in the bucket", {{"file", key}});
        }
      } else {
        log_.error("dock failed to upload log file", {{"file", key}, {"status", file.Status}});
      }
    }
  }

  // Runs on the worker task. Failures are logged and not passed on, so one bad archive does not
  // stop the keys queued behind it.
  void collect(const Context& ctx, const std::string& key) {
    // The dock names the object that is downloaded and then deleted: only
    // an archive this manager asked for is touched.
    const auto name = CollectableName(cfg_.ObjectPrefix, key);
    if (!name) {
      log_.error("unexpected log archive key", {{"file", key}});
      return;
    }
    if (auto s = syncToDir(ctx, *client_, cfg_.BucketName, key, cfg_.TargetDir, *name); !s) {
      log_.error("agent failed to sync log file to dir", {{"err", s.error()}, {"file", key}});
      return;
    }
    log_.info("log synced to dir successfully", {{"file", key}});
  }

  void defineServices() {
    // Each call makes a separate copy of the static schema, so the list and start services do not
    // share one object.
    auto schema = [] { return std::make_shared<schema::JsonObject>(fullRequestSchema()); };
    using integration::OperationCall;
    // Wraps a handler so that it is given the manager as self through a weak reference; the
    // handlers capture nothing and reach the manager through that argument alone.
    const auto service = [this](const char* desc, auto handler) {
      return integration::OperationService(log_, desc, shared::WhileAlive(weak_.GetWeak(), std::move(handler)));
    };
    cmpt_->DefineService(kListService, false, schema(), nullptr,
                         service("list logs", [](ManagerImp& self, const OperationCall& op) {
                           // When decoding fails the handler stops here, so the operation below
                           // can dereference the request without checking it.
                           auto request = op.Param(decodeFullRequest);
                           if (!request) {
                             return;
                           }
                           // The lambda refers to the local request, so this relies on Run
                           // finishing with it before the handler returns. The times are parsed
                           // inside, so a bad one becomes the operation's error.
                           op.Run(
                               [&](const Context& ctx) -> Result<List> {
                                 auto parsed = parseFullRequest(*request);
                                 if (!parsed) {
                                   return Fail(std::move(parsed.error()));
                                 }
                                 return self.ListLogs(ctx, parsed->first, &parsed->second);
                               },
                               integration::EncodeJson<List>);
                         }));
    cmpt_->DefineService(kCancelService, false, std::make_shared<schema::JsonObject>(deviceRequestSchema()), nullptr,
                         service("cancel logs upload", [](ManagerImp& self, const OperationCall& op) {
                           auto request = op.Param(decodeDeviceRequest);
                           if (!request) {
                             return;
                           }
                           op.Run([&](const Context& ctx) { return self.CancelUpload(ctx, request->Devices); });
                         }));
    cmpt_->DefineService(kStartService, false, schema(), nullptr,
                         service("start upload logs file", [](ManagerImp& self, const OperationCall& op) {
                           auto request = op.Param(decodeFullRequest);
                           if (!request) {
                             return;
                           }
                           op.Run([&](const Context& ctx) -> Status {
                             auto parsed = parseFullRequest(*request);
                             if (!parsed) {
                               return Fail(std::move(parsed.error()));
                             }
                             // The start service lists the logs again with the same devices and
                             // filter, and uploads what matches at that moment. If nothing
                             // matches, ListLogs fails and the dock is not asked to upload.
                             auto list = self.ListLogs(ctx, parsed->first, &parsed->second);
                             if (!list) {
                               return Fail(std::move(list.error()));
                             }
                             return self.StartUpload(ctx, &*list);
                           });
                         }));
  }

  // The order of these members matters: they are initialised from top to bottom, and state_ is
  // built from log_ and cmpt_.
  const logging::Logger log_;
  const Config cfg_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  const std::shared_ptr<objectstorage::Client> client_;
  const std::shared_ptr<Shared> state_;
  core::WeakFactory<ManagerImp> weak_{this};  // last: invalidated first
};

schema::JsonArray<json> DevicesSchema() {
  return schema::JsonArray<json>().WithItems(schema::JsonString().WithDefault(""));
}

}  // namespace

const schema::JsonObject& fullRequestSchema() {
  // Built once on first use, with initialisation that is thread-safe in C++; the returned
  // reference stays valid for later callers.
  static const schema::JsonObject s = [] {
    // The same text stands in for an empty time in parseFullRequest, so the advertised default and
    // the real one must be changed together.
    const std::string epoch = "1970-01-01T00:00:00+00:00";
    return schema::JsonObject()
        .WithProperty("devices", DevicesSchema())
        .WithProperty("filter", schema::JsonObject()
                                    .WithProperty("afterTime", schema::JsonString().WithDefault(epoch))
                                    .WithProperty("beforeTime", schema::JsonString().WithDefault(epoch))
                                    .WithProperty("bootIndexes", schema::JsonArray<json>().WithItems(
                                                                     schema::JsonNum().WithDefault(0))));
  }();
  return s;
}

const schema::JsonObject& deviceRequestSchema() {
  static const schema::JsonObject s = schema::JsonObject().WithProperty("devices", DevicesSchema());
  return s;
}

Result<fullRequest> decodeFullRequest(std::string_view payload) {
  auto j = RequestObject(payload);
  if (!j) {
    return Fail(std::move(j.error()));
  }
  // A JSON exception raised while reading a member is turned into a failed Result here, so callers
  // have one error path.
  try {
    fullRequest r;
    ReadFolded(*j, "devices", r.Devices);
    // A missing or null filter is accepted and leaves the filter fields at their defaults, whereas
    // "filter": [] is rejected. Member names are looked up through the folded helpers at both
    // levels.
    if (const json* f = FoldedMember(*j, "filter"); f != nullptr && !f->is_null()) {
      if (!f->is_object()) {
        return Fail(Error("\"filter\" is not an object"), "failed to unmarshal request");
      }
      ReadFolded(*f, "afterTime", r.Filter.AfterTime);
      ReadFolded(*f, "beforeTime", r.Filter.BeforeTime);
      ReadFolded(*f, "bootIndexes", r.Filter.BootIndexes);
    }
    return r;
  } catch (const json::exception& e) {
    return Fail(Error(e.what()), "failed to unmarshal request");
  }
}

Result<deviceRequest> decodeDeviceRequest(std::string_view payload) {
  auto j = RequestObject(payload);
  if (!j) {
    return Fail(std::move(j.error()));
  }
  try {
    deviceRequest r;
    ReadFolded(*j, "devices", r.Devices);
    return r;
  } catch (const json::exception& e) {
    return Fail(Error(e.what()), "failed to unmarshal request");
  }
}

// Turns the decoded text times into parsed ones. The devices pass through unchanged, and an empty
// list is widened to both modules later, in ListLogs.
Result<std::pair<std::vector<Device>, Filter>> parseFullRequest(const fullRequest& request) {
  constexpr std::string_view kEpoch = "1970-01-01T00:00:00+00:00";
  Filter filter;
  // An empty time is read as the epoch rather than as an error, so a request may leave out either
  // bound or both.
  auto after = ParseRFC3339(request.Filter.AfterTime.empty() ? kEpoch : std::string_view(request.Filter.AfterTime));
  if (!after) {
    return Fail(std::move(after.error()), "failed to parse afterTime");
  }
  auto before =
      ParseRFC3339(request.Filter.BeforeTime.empty() ? kEpoch : std::string_view(request.Filter.BeforeTime));
  if (!before) {
    return Fail(std::move(before.error()), "failed to parse beforeTime");
  }
  filter.AfterTime = *after;
  filter.BeforeTime = *before;
  filter.BootIndexes = request.Filter.BootIndexes;
  return std::make_pair(request.Devices, std::move(filter));
}

// Moves one archive from the bucket to dir in the order download, rename, directory sync, delete.
// A failure at any step before the delete leaves the object in the bucket, so the archive is not
// lost.
Status syncToDir(const Context& ctx, objectstorage::Client& client, const std::string& bucket, const std::string& key,
                 const std::string& dir, const std::string& name) {
  // A hidden name of its own in the target directory: never a shared
  // temporary directory, never the path of another collection of the name,
  // and always the target's file system, so the rename below is atomic.
  auto unique = randomid::NewUUID();
  if (!unique) {
    return Fail(std::move(unique.error()), "failed to copy file from object storage");
  }
  // For name a.tar the download goes to dir/.a.tar.<uuid>.download, so a reader looking for the
  // final name does not find a half-written file.
  const std::string temp = (std::filesystem::path(dir) / ("." + name + "." + *unique + ".download")).string();
  const std::string target = (std::filesystem::path(dir) / name).string();
  // A failed download may leave part of a file behind. It is unlinked by hand here because the
  // guard that covers the later returns is declared further down.
  if (auto got = client.FGetObject(ctx, bucket, key, temp, {}); !got) {
    ::unlink(temp.c_str());
    return Fail(std::move(got.error()), "failed to copy file from object storage");
  }
  // Removes the temporary file if the rename fails. After a successful rename the path no longer
  // exists, so the unlink finds nothing and its result is ignored.
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } remove_temp{temp};
  // An existing file with the target name is replaced in one step. On failure errno goes into the
  // error before the guard's unlink runs and can change it.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return Fail(files::PathError("rename", temp, errno), "failed to move file to upload dir");
  }
  // The store's copy goes only once the moved file is known to be on disk.
  if (auto synced = files::SyncDirectory(dir); !synced) {
    return Fail(std::move(synced.error()), "failed to move file to upload dir");
  }
  // If this fails the archive is already in dir under its final name, yet the call still reports
  // an error because the bucket keeps its copy.
  if (auto removed = client.RemoveObject(ctx, bucket, key, {}); !removed) {
    return Fail(std::move(removed.error()), "failed to remove file from object storage");
  }
  return Ok();
}

// Nothing runs until Start is called on the result; building the manager makes no calls to the
// router or the store.
std::unique_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                             std::shared_ptr<objectstorage::Client> client, Config cfg) {
  return std::make_unique<ManagerImp>(std::move(cmpt), std::move(router), std::move(client), std::move(cfg));
}

}  // namespace tarvo::dji::logs
