#include "internal/maps/dynamic-map/dynamic_map.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"
#include "internal/maps/dynamic-map/services.h"
#include "internal/maps/nodes/external-voxelmap/external_voxelmap.h"
#include "internal/maps/nodes/rastermap/rastermap.h"
#include "internal/maps/nodes/rastertiler/rastertiler.h"
#include "internal/maps/nodes/voxelmap/voxelmap.h"
#include "internal/maps/nodes/voxeltiler/voxeltiler.h"
#include "internal/shared/filehelpers/filehelpers.h"

namespace tarvo::maps::dynamicmap {

namespace fs = std::filesystem;

namespace {

// The path of the snapshot file of the name, when the name can name one (an
// MD5 digest) and a regular file of that name is there.
std::optional<std::string> snapshotPath(const std::string& dir, const std::string& name) {
  if (!externalvoxelmap::IsSnapshotName(name)) {
    return std::nullopt;
  }
  const fs::path path = fs::path(dir) / name;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
    return std::nullopt;
  }
  return path.string();
}

Result<std::string> writeSnapshot(const std::string& dir, const logging::Logger& log, std::istream& data) {
  std::string bytes{std::istreambuf_iterator<char>(data), std::istreambuf_iterator<char>()};
  std::string name = strings::Md5Hex(bytes);
  if (!snapshotPath(dir, name)) {
    // A file of the name holds these bytes: the name is their digest.
    if (auto written = filehelpers::AtomicWriteToFile((fs::path(dir) / name).string(), bytes); !written) {
      return Fail(written.error(), "failed to write snapshot {}", name);
    }
    log.trace("wrote new snapshot to disk", {{"hash", name}});
  }
  return name;
}

// Removes the snapshot file of the name; a name that cannot name one, or
// no file, removes nothing.
Status removeSnapshot(const std::string& dir, const std::string& name) {
  auto path = snapshotPath(dir, name);
  if (!path) {
    return Ok();
  }
  std::error_code ec;
  if (!fs::remove(*path, ec) && ec) {
    return Fail("failed to remove snapshot {}: {}", name, ec.message());
  }
  return Ok();
}

// Removes the snapshot files of the hashes that nothing in the map names
// any more: run at the end of a transaction that let go of them, still
// inside it, so no change can name one again meanwhile. A file is only ever
// written inside the transaction that names it, and a crash between the
// change and the removal leaves a file that the next start's emptying of the
// directory takes.
void removeUnnamed(const std::string& dir, const logging::Logger& log, const graph::MapReadAccessor& map,
                   const std::set<std::string>& hashes) {
  const auto listed = ListExternalDataHashes(map);
  const std::unordered_set<std::string> named(listed.begin(), listed.end());
  for (const auto& hash : hashes) {
    if (named.contains(hash)) {
      continue;
    }
    if (auto removed = removeSnapshot(dir, hash); !removed) {
      log.warn("failed to remove snapshot nothing in the map names", {{"hash", hash}, {"error", removed.error()}});
    }
  }
}

Result<std::unique_ptr<std::istream>> readSnapshot(const std::string& dir, const std::string& name) {
  auto path = snapshotPath(dir, name);
  if (!path) {
    return Fail("snapshot not found: {}", name);
  }
  auto in = std::make_unique<std::ifstream>(*path, std::ios::binary);
  if (!in->is_open()) {
    return Fail("snapshot not found: {}", name);
  }
  return std::unique_ptr<std::istream>(std::move(in));
}

}  // namespace

std::shared_ptr<graph::Map> CreateMapWithNodeConstructors(const logging::Logger& log,
                                                          WriteExternalDataToDiskFunc write,
                                                          ReadExternalDataFromDiskFunc read,
                                                          externalvoxelmap::RemoveExternalDataFromDiskFunc remove,
                                                          std::shared_ptr<PixelBudget> pixels) {
  auto m = graph::NewMap();
  const auto logged = graph::WithNodeLogger(log);
  m->RegisterNodeConstructor(std::string(voxelmap::kVoxelNodeType), voxelmap::NewVoxelMapNode, {logged});
  m->RegisterNodeConstructor(std::string(voxeltiler::kVoxelTilerNodeType), voxeltiler::NewVoxelTilerNode, {logged});
  std::vector<graph::NodeOption> external{logged, externalvoxelmap::WithWriteExternalDataToDiskFunc(std::move(write)),
                                          externalvoxelmap::WithReadExternalDataFromDiskFunc(std::move(read))};
  if (remove) {
    external.push_back(externalvoxelmap::WithRemoveExternalDataFromDiskFunc(std::move(remove)));
  }
  m->RegisterNodeConstructor(std::string(externalvoxelmap::kExternalVoxelNodeType),
                             externalvoxelmap::NewExternalDataVoxelMapNode, std::move(external));
  std::vector<graph::NodeOption> raster{logged};
  if (pixels != nullptr) {
    raster.push_back(rastermap::WithPixelBudget(std::move(pixels)));
  }
  m->RegisterNodeConstructor(std::string(rastermap::kRasterNodeType), rastermap::NewRasterMapNode, std::move(raster));
  m->RegisterNodeConstructor(std::string(rastertiler::kRasterTilerNodeType), rastertiler::NewRasterTilerNode,
                             {logged});
  return m;
}

Status CleanDirectory(const std::string& directory) {
  std::error_code ec;
  // remove_all looks at each entry's own status: a symbolic link (the
  // directory itself, or one inside it) is removed as a link.
  fs::remove_all(directory, ec);
  if (ec) {
    return Fail("failed to remove dynamic directory: {}: {}", directory, ec.message());
  }
  fs::create_directories(directory, ec);
  if (!ec) {
    fs::permissions(directory, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                   fs::perms::others_exec,
                    ec);
  }
  if (ec) {
    return Fail("failed to create dynamic directory: {}: {}", directory, ec.message());
  }
  return Ok();
}

DefaultDynamicMap::DefaultDynamicMap(std::string id, std::shared_ptr<const ComponentDependencies> deps,
                                     nlohmann::json settings, std::string directory, logging::Logger log)
    : id_(std::move(id)),
      directory_(std::move(directory)),
      deps_(std::move(deps)),
      settings_(std::move(settings)),
      log_(std::move(log)) {
  // The snapshot hooks name only the directory: a layer node that outlives
  // this map (held by a reader) still writes and reads where it did.
  m_ = CreateMapWithNodeConstructors(
      log_, [dir = directory_, log = log_](std::istream& data) { return writeSnapshot(dir, log, data); },
      [dir = directory_](const std::string& name) { return readSnapshot(dir, name); },
      [dir = directory_](const std::string& name) { return removeSnapshot(dir, name); }, pixels_);
  m_->SetReleasedExternalDataHook(
      [dir = directory_, log = log_](const Context&, graph::MapReadAccessor m, const std::set<std::string>& hashes) {
        removeUnnamed(dir, log, m, hashes);
      });
}

DefaultDynamicMap::~DefaultDynamicMap() {
  std::optional<CancelFunc> stop;
  {
    const core::MutexLock lock(eventsLock_);
    stop = stopEvents_;
  }
  if (stop) {
    (*stop)();
  }
  {
    core::UniqueLock lock(eventsLock_);
    lock.Wait(eventsEnded_, [&]() TARVO_REQUIRES(eventsLock_) { return !listening_; });
  }
  events_.Finish();
}

Result<std::shared_ptr<DefaultDynamicMap>> NewDefaultDynamicMap(std::string id,
                                                                std::shared_ptr<const ComponentDependencies> deps,
                                                                nlohmann::json settings, std::string directory,
                                                                logging::Logger log) {
  auto map = std::make_shared<DefaultDynamicMap>(std::move(id), std::move(deps), std::move(settings),
                                                 std::move(directory), std::move(log));
  // Inside a write transaction of the new map, as every change of the map's
  // files is: nothing reads the directory meanwhile.
  if (auto clean = map->Map()->ReadWrite(Context::Background(),
                                         [&](const Context&, graph::MapAccessor) {
                                           return CleanDirectory(map->Directory());
                                         });
      !clean) {
    return std::unexpected(clean.error());
  }
  return map;
}

std::map<std::string, std::shared_ptr<Adapter>> DefaultDynamicMap::Adapters() {
  const core::MutexLock lock(adaptersLock_);
  std::map<std::string, std::shared_ptr<Adapter>> out;
  for (const auto& [name, ref] : adapters_) {
    out.emplace(name, ref.adapter);
  }
  return out;
}

void DefaultDynamicMap::AttachAdapter(const std::string& name, std::shared_ptr<Adapter> adapter) {
  const core::MutexLock lock(adaptersLock_);
  log_.debug("attaching dynamic map adapter", {{"adapter", name}, {"type", adapter->Type()}});
  if (adapters_.contains(name)) {
    // The earlier adapter of the name is stopped, not left running untracked.
    detachUnsafe(name);
  }
  auto& ref = adapters_[name];
  ref.adapter = std::move(adapter);
  ref.adapter->Attach(weak_from_this());
  if (runCtx_) {
    log_.warn("map already up; running adapter", {{"adapter", name}, {"type", ref.adapter->Type()}});
    startAdapter(*runCtx_, name, ref);
  }
}

void DefaultDynamicMap::startAdapter(const Context& ctx, const std::string& /*name*/, AdapterRef& ref) {
  auto [adapterCtx, cancel] = WithCancel(ctx);
  ref.ctx = adapterCtx;
  ref.cancel = cancel;
  ref.adapter->Run(adapterCtx);
}

void DefaultDynamicMap::DetachAdapter(const std::string& name) {
  const core::MutexLock lock(adaptersLock_);
  detachUnsafe(name);
}

void DefaultDynamicMap::DetachAllAdapters() {
  const core::MutexLock lock(adaptersLock_);
  while (!adapters_.empty()) {
    detachUnsafe(adapters_.begin()->first);
  }
}

void DefaultDynamicMap::detachUnsafe(const std::string& name) {
  auto it = adapters_.find(name);
  if (it == adapters_.end()) {
    log_.error("cannot detach map adapter; no such adapter", {{"adapter", name}});
    return;
  }
  log_.warn("detaching dynamic map adapter...", {{"adapter", name}, {"type", it->second.adapter->Type()}});
  {
    const core::MutexLock held(participantsLock_);
    participants_.erase(name);
  }
  // An adapter that never started has nothing to end. For one that did, the
  // end of its context runs its clean-up here, on this task, before the
  // entry goes.
  if (it->second.cancel) {
    (*it->second.cancel)();
  }
  adapters_.erase(it);
  log_.warn("dynamic map adapter detached", {{"adapter", name}});
}

Status DefaultDynamicMap::Read(const Context& ctx, const graph::Map::ReadFn& fn) { return m_->Read(ctx, fn); }

void DefaultDynamicMap::Clear(const Context& ctx) {
  log_.info("clearing dynamic map...");
  auto cleared = m_->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) {
    m.Clear();
    return CleanDirectory(directory_);
  });
  if (!cleared) {
    log_.error("failed to clear dynamic map directory", {{"error", cleared.error()}});
    return;
  }
  log_.info("successfully cleared dynamic map");
}

void DefaultDynamicMap::TakePartInTransactions(const std::string& adapterID,
                                               std::function<bool(const Context& ctx)> wants) {
  const core::MutexLock held(participantsLock_);
  participants_[adapterID] = std::move(wants);
}

std::optional<std::string> DefaultDynamicMap::IsSnapshotSavedToDisk(const std::string& name) {
  return snapshotPath(directory_, name);
}

Result<std::unique_ptr<std::istream>> DefaultDynamicMap::ReadSnapshotFromDisk(const std::string& name) {
  return readSnapshot(directory_, name);
}

Result<std::string> DefaultDynamicMap::WriteSnapshotToDisk(std::istream& data) {
  return writeSnapshot(directory_, log_, data);
}

void DefaultDynamicMap::Run(const Context& ctx) {
  {
    const core::MutexLock lock(adaptersLock_);
    runCtx_ = ctx;
  }
  const std::string prefix = deps_->GetTopicPrefix();
  const nlohmann::json schema{{"$id", fmt::format("/{}/{}", deps_->Root(), prefix)},
                              {"$schema", "http://json-schema.org/draft-04/schema#"},
                              {"type", "array"}};
  deps_->AddSourceDefinition(prefix, canonical_json::LenientDump(schema), {});
  advertiseServices(ctx);
  startEvents(ctx);
  const core::MutexLock lock(adaptersLock_);
  for (auto& [name, ref] : adapters_) {
    log_.debug("starting map; running adapter", {{"adapter", name}, {"type", ref.adapter->Type()}});
    startAdapter(ctx, name, ref);
  }
}

void DefaultDynamicMap::advertiseServices(const Context& ctx) {
  AdvertiseMapServices(ctx, shared_from_this());
  AdvertiseNodeServices(shared_from_this());
  AdvertiseEdgeServices(shared_from_this());
  AdvertisePathServices(shared_from_this());
  AdvertiseRasterServices(shared_from_this());
  AdvertiseTraversalServices(shared_from_this());
}

void DefaultDynamicMap::Wait() {
  {
    core::UniqueLock lock(eventsLock_);
    lock.Wait(eventsEnded_, [&]() TARVO_REQUIRES(eventsLock_) { return !listening_; });
  }
  // Every event taken before the listener ended is published (or dropped)
  // before Wait returns; the adapters ended with their contexts.
  events_.Finish();
}

void DefaultDynamicMap::startEvents(const Context& ctx) {
  auto [listenCtx, cancel] = WithCancel(ctx);
  {
    const core::MutexLock lock(eventsLock_);
    if (listening_) {
      return;
    }
    listening_ = true;
    stopEvents_ = cancel;
  }
  auto queue = m_->Events(listenCtx);
  // The consumer runs on the task that pushes the event, under the graph's
  // listener lock: it only hands the event to the map's Serial.
  queue->serve(
      [this](std::shared_ptr<const graph::mapEvent> event) {
        (void)events_.Send([this, event = std::move(event)] { onEvent(event); });
        return true;
      },
      [this] {
        (void)events_.Send([this] {
          log_.debug("stop dynamic map event listener");
          batch_.clear();
          transactionOpen_ = false;
        });
        const core::MutexLock lock(eventsLock_);
        listening_ = false;
        eventsEnded_.notify_all();
      });
}

void DefaultDynamicMap::onEvent(const std::shared_ptr<const graph::mapEvent>& event) {
  const std::string& type = event->EventType;
  if (type == graph::kTransactionStartEvent) {
    transactionOpen_ = true;
  }
  if (transactionOpen_ && type != graph::kTransactionEndEvent) {
    batch_.push_back(event);
    return;
  }
  std::vector<std::shared_ptr<const graph::mapEvent>> taken;
  if (transactionOpen_) {
    batch_.push_back(event);
    transactionOpen_ = false;
    taken.swap(batch_);
    if (taken.size() <= 2) {
      return;  // a transaction that changed nothing
    }
  } else {
    taken.push_back(event);
  }
  publish(std::move(taken));
}

void DefaultDynamicMap::publish(std::vector<std::shared_ptr<const graph::mapEvent>> batch) {
  const std::string prefix = deps_->GetTopicPrefix();
  if (!deps_->CheckForTopicSubscribers(prefix)) {
    return;  // nobody listens: nothing is serialised
  }
  nlohmann::json array = nlohmann::json::array();
  for (const auto& event : batch) {
    auto text = event->MarshalJSON();
    if (!text) {
      log_.error("failed to marshal map event", {{"error", text.error()}});
      continue;
    }
    auto value = canonical_json::Parse(*text);
    if (!value) {
      log_.error("failed to marshal map event", {{"error", value.error()}});
      continue;
    }
    array.push_back(std::move(*value));
  }
  deps_->SendTelemetryMessage(prefix, types::NewTelemetryMessage(types::NewValuePayload(types::PayloadValue(array))),
                              {});
}

}  // namespace tarvo::maps::dynamicmap
