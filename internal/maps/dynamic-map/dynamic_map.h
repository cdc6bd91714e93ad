// DefaultDynamicMap: one live graph map of the map component, with its
// adapters, its event topic, its snapshot directory and its services.
//
// The graph is built with the constructors of the five layer node types, so
// that layer nodes are made as such whenever they are added or read. The
// directory (map-resources/dynamic/<id>) is emptied when the map is made and
// by Clear; it holds the snapshot files of the map's external data.
//
// Events. Run registers a listener of the graph whose queue is served into
// the map's own core::Serial: while events come a task publishes them, none
// after a short linger. Every write transaction that changed something goes
// out as one message on the topic prefix ("dynamicMaps/<id>"): the array of
// its events from the start event to the end event. A transaction without
// changes publishes nothing, and nothing is serialised while the topic has no
// subscriber. An event pushed outside a transaction goes out alone.
//
// Adapters. An adapter attached before Run starts with Run; one attached
// later starts at once. Starting an adapter calls its Run with a context of
// its own (a child of the map's run context): Run sets the adapter up and
// returns, and the adapter ends its work when that context ends (a
// DoneWatchers clean-up, on the task that ends the context). Attach, Run and
// the context's end all come under the adapter table's lock, so an adapter
// must not call the table's operations (Adapters, AttachAdapter,
// DetachAdapter) from them. Attaching a name already present first detaches
// the adapter that held it.
//
// Services, registered by Run under the topic prefix as services of the
// component: "get", "clear" and "transact" (services.cpp), then the node and
// edge services (element_services.cpp, placed_nodes.cpp), the path services
// (path_services.cpp), the raster services (raster_services.cpp) and the
// traversal services (traversal_services.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/serial.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/graph/events.h"
#include "corelib/graph/map.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/common/external-data-writer/external_data_writer.h"
#include "internal/maps/common/pixel_budget.h"
#include "internal/maps/dynamic-map/node_id_template.h"
#include "internal/maps/nodes/external-voxelmap/external_voxelmap.h"

namespace tarvo::maps::dynamicmap {

// How long the event task waits for the next event before it ends.
inline constexpr std::chrono::seconds kEventLinger{2};

// A new empty graph whose layer nodes ("voxels.v1", "voxels.tiler.v1",
// "voxels.external.v1", "raster.v1", "raster.tiler.v1") are built by their
// constructors with the logger and, for the external voxel map, the snapshot
// hooks: a remove hook, when given, takes away the snapshot a new frame
// replaced once nothing in the map refers to it. With a pixel budget, the
// images of the graph's "raster.v1" nodes (raster tiles included) are
// charged to it.
std::shared_ptr<graph::Map> CreateMapWithNodeConstructors(
    const logging::Logger& log, WriteExternalDataToDiskFunc write, ReadExternalDataFromDiskFunc read,
    externalvoxelmap::RemoveExternalDataFromDiskFunc remove = nullptr, std::shared_ptr<PixelBudget> pixels = nullptr);

// Removes the directory with everything in it, never following a symbolic
// link (a link inside is removed, not its target), and makes it again with
// its parents, mode 0775.
Status CleanDirectory(const std::string& directory);

// The largest value one external-data service call may store unless the
// component's settings give another.
inline constexpr std::uint64_t kDefaultMaxExternalDataBytes = std::uint64_t{64} << 20;

// The most bytes of decoded pixels the raster layers of one map may hold
// unless the component's settings give another.
inline constexpr std::uint64_t kDefaultMaxPixelBytes = std::uint64_t{512} << 20;

// What the services of a map take from its component.
struct ServiceOptions {
  // The node id templates' interpreter, shared by the component's maps.
  std::shared_ptr<NodeIDTemplates> templates = std::make_shared<NodeIDTemplates>();
  // The most bytes "/nodes/set/externalData/byKey" and its edge twin store.
  std::uint64_t maxExternalDataBytes = kDefaultMaxExternalDataBytes;
  // The bound of the map's pixel budget.
  std::uint64_t maxPixelBytes = kDefaultMaxPixelBytes;
};

class DefaultDynamicMap final : public DynamicMap, public std::enable_shared_from_this<DefaultDynamicMap> {
 public:
  // Use NewDefaultDynamicMap.
  DefaultDynamicMap(std::string id, std::shared_ptr<const ComponentDependencies> deps, nlohmann::json settings,
                    std::string directory, logging::Logger log);
  // Ends the event listener and waits for the event task.
  ~DefaultDynamicMap() override;
  DefaultDynamicMap(const DefaultDynamicMap&) = delete;
  DefaultDynamicMap& operator=(const DefaultDynamicMap&) = delete;

  std::map<std::string, std::shared_ptr<Adapter>> Adapters() override;
  void AttachAdapter(const std::string& name, std::shared_ptr<Adapter> adapter) override;
  void Clear(const Context& ctx) override;
  void DetachAdapter(const std::string& name) override;
  void DetachAllAdapters() override;
  std::shared_ptr<const ComponentDependencies> GetComponentDependencies() override { return deps_; }
  std::string ID() override { return id_; }
  // Loading and merging static maps and saving the map (persistence.cpp).
  // Insert and Merge copy the source's assets from the store's assets
  // directory (map-resources/assets beside the map's map-resources/dynamic)
  // before they change anything, keep the source's edge ids, and
  // wait for the adapters that took part in the transaction.
  Status Insert(const Context& ctx, graph::MapReadAccessor source) override;
  std::optional<std::string> IsSnapshotSavedToDisk(const std::string& name) override;
  std::shared_ptr<graph::Map> Map() override { return m_; }
  Status Merge(const Context& ctx, graph::MapReadAccessor source) override;
  Status Read(const Context& ctx, const graph::Map::ReadFn& fn) override;
  Result<std::unique_ptr<std::istream>> ReadSnapshotFromDisk(const std::string& name) override;
  void Run(const Context& ctx) override;
  void Wait() override;
  // Stores the bytes as the file named by their MD5 (lower-case hex) in the
  // map's directory; equal bytes give one file.
  Result<std::string> WriteSnapshotToDisk(std::istream& data) override;
  Result<WrittenMap> WriteToDisk(const Context& ctx, const std::string& mapDir, const std::string& assetDir) override;
  void TakePartInTransactions(const std::string& adapterID, std::function<bool(const Context& ctx)> wants) override;

  const std::string& Directory() const { return directory_; }
  // Set before Run; the services read them.
  void SetServiceOptions(ServiceOptions options) {
    pixels_->SetLimit(options.maxPixelBytes);
    serviceOptions_ = std::move(options);
  }
  // What the map's raster layers hold of its pixel bound.
  const PixelBudget& Pixels() const { return *pixels_; }
  const ServiceOptions& Services() const { return serviceOptions_; }

  // A source map read whole, as plain records (persistence.cpp).
  struct Element;
  struct Content;
  const nlohmann::json& Settings() const { return settings_; }
  const logging::Logger& Log() const { return log_; }

 private:
  struct AdapterRef {
    std::shared_ptr<Adapter> adapter;
    // The adapter's own context, kept while the adapter is attached (a
    // clean-up the adapter registered on it fires when it ends), and its
    // cancel function; none until the adapter is started.
    std::optional<Context> ctx;
    std::optional<CancelFunc> cancel;
  };

  Status loadSource(const Context& ctx, graph::MapReadAccessor source, const std::string& op,
                    const std::function<Status(graph::MapAccessor, const Content&)>& apply);
  void startAdapter(const Context& ctx, const std::string& name, AdapterRef& ref) TARVO_REQUIRES(adaptersLock_);
  void detachUnsafe(const std::string& name) TARVO_REQUIRES(adaptersLock_);
  void advertiseServices(const Context& ctx);
  void startEvents(const Context& ctx);
  // On the event task, in push order.
  void onEvent(const std::shared_ptr<const graph::mapEvent>& event);
  void publish(std::vector<std::shared_ptr<const graph::mapEvent>> batch);

  const std::string id_;
  const std::shared_ptr<PixelBudget> pixels_ = std::make_shared<PixelBudget>(kDefaultMaxPixelBytes);
  std::shared_ptr<graph::Map> m_;
  const std::string directory_;
  const std::shared_ptr<const ComponentDependencies> deps_;
  const nlohmann::json settings_;
  const logging::Logger log_;
  ServiceOptions serviceOptions_;

  // The adapters that take part in inserts and merges, with the test of a
  // transaction's context that says whether they take part in it.
  core::Mutex participantsLock_;
  std::map<std::string, std::function<bool(const Context&)>> participants_ TARVO_GUARDED_BY(participantsLock_);

  core::Mutex adaptersLock_;
  std::map<std::string, AdapterRef> adapters_ TARVO_GUARDED_BY(adaptersLock_);
  std::optional<Context> runCtx_ TARVO_GUARDED_BY(adaptersLock_);

  // The listener's end: set by the served queue's end callback.
  core::Mutex eventsLock_;
  std::condition_variable eventsEnded_;
  bool listening_ TARVO_GUARDED_BY(eventsLock_) = false;
  std::optional<CancelFunc> stopEvents_ TARVO_GUARDED_BY(eventsLock_);

  // Touched only by the jobs of events_, one at a time.
  bool transactionOpen_ = false;
  std::vector<std::shared_ptr<const graph::mapEvent>> batch_;
  core::Serial events_{"dynamic-map", std::chrono::duration_cast<std::chrono::milliseconds>(kEventLinger)};
};

// A dynamic map with a clean directory: "failed to remove dynamic directory:
// <dir>: <cause>" or "failed to create dynamic directory: <dir>: <cause>"
// when the directory cannot be made clean.
Result<std::shared_ptr<DefaultDynamicMap>> NewDefaultDynamicMap(std::string id,
                                                                std::shared_ptr<const ComponentDependencies> deps,
                                                                nlohmann::json settings, std::string directory,
                                                                logging::Logger log);

// Registers the map-level services "get", "clear" and "transact" of the map
// under its topic prefix (services.cpp). The handlers hold the map weakly: a
// call after the map has gone answers that it is unknown.
void AdvertiseMapServices(const Context& ctx, const std::shared_ptr<DefaultDynamicMap>& map);

}  // namespace tarvo::maps::dynamicmap
