// The static map store: every static map the agent knows, deployed from the
// cloud through the configuration group "map" or local (saved from a dynamic
// map, imported from an archive), with the asset files their graphs refer
// to. It owns the "maps" and "assets" directories under map-resources,
// decides which files must be downloaded (through the Downloader, one
// transfer each), and removes the files no map needs any more.
//
// Deployment. Each content of the group "map" ("configitems" -> "maps", an
// object of {"id", "hash"} members) replaces the deployed table, unless it
// cannot be read ("cannot get maps from config"), which keeps the previous
// one. One deployed map per hash. A deployed map whose file is already on
// disk is registered without a download; an unparsable file is deleted and
// downloaded again. No asset is fetched until every map is registered. A map
// the deployment dropped (or whose hash the platform replaced) is removed
// once every deployed map is registered: a deployed map kept by the cloud id
// of a replacement that has not arrived stays until it has. Assets another
// map holds stay.
//
// Local maps. Maps saved or imported stay local; at start every map file on
// disk whose graph and assets are whole is registered as a local map (a
// deployed one becomes remote again with the first deployment), so that a
// restart loses none.
//
// Hashes. Every map and asset hash, wherever it comes from, is checked by
// the one rule (IsMapHash) before a path is built from it; an item that
// fails is refused with an error naming it and nothing else changes.
//
// Locks, in this order: the maps table, the assets table, the deployment.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/graph/map.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/resources/downloads/downloads.h"
#include "internal/maps/resources/static_map.h"

namespace tarvo::config {
class ConfigGroup;
}

namespace tarvo::maps::resources {

// One deployed map.
struct Config {
  std::string ID;
  std::string Hash;
};

// Bounds on an imported archive, checked before anything is extracted.
struct ImportLimits {
  std::uint64_t maxEntries = 100000;
  std::uint64_t maxBytes = std::uint64_t{8} << 30;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Makes the maps and assets directories (mode 0775), registers the map
  // files on disk as local maps, asks the registry's configuration manager
  // for the group "map" and applies its content when it has one.
  static Result<std::shared_ptr<Manager>> New(const Context& ctx, logging::Logger log,
                                              std::shared_ptr<downloads::Downloader> downloader,
                                              ImportLimits limits = {});

  Status ExportMap(const Context& ctx, const std::string& hash, const std::string& path);
  Result<Info> GetInfo(const std::string& hash);
  Result<std::string> ImportMap(const Context& ctx, const std::string& path);
  std::map<std::string, Info> ListMaps();
  Status LoadMap(const Context& ctx, DynamicMap& map, const std::string& hash);
  Status MergeMap(const Context& ctx, DynamicMap& map, const std::string& hash);
  Status ReadMap(const Context& ctx, const std::string& hash, const graph::Map::ReadFn& fn);
  Status RemoveLocalMap(const std::string& hash);
  Result<std::string> ResolveCloudMapID(const std::string& id);
  Result<std::string> SaveMap(const Context& ctx, DynamicMap& map);

  // Reads the group's content and applies the deployment (the group's change
  // callback).
  void Update();
  const std::string& MapsDir() const { return mapsDir_; }
  const std::string& AssetsDir() const { return assetsDir_; }

 private:
  Manager(const Context& ctx, logging::Logger log, std::shared_ptr<downloads::Downloader> downloader,
          ImportLimits limits);

  Status storeConfigs(const nlohmann::json& items);
  Status addMapFromCloud(const std::string& hash, const std::string& id);
  // The hash's map from the maps directory as a local map; when it was not
  // in the store and cannot be registered, it is taken out again (its file
  // is kept when keepFile).
  Status addMapFromDisk(const std::string& hash, bool keepFile);
  void adoptLocalMaps();
  Status enqueueMapDownloads();
  void onMapsRegistered();
  Status registerAssetsUnsafe(StaticMap& map, bool allowMissing) TARVO_REQUIRES(assetsMu_);
  Status removeMapUnsafe(const std::string& hash) TARVO_REQUIRES(mapsMu_, assetsMu_);
  Status removeAssetUnsafe(const std::string& hash) TARVO_REQUIRES(assetsMu_);
  Status cleanupAllUnsafe() TARVO_REQUIRES(mapsMu_, assetsMu_);
  Status enqueueAssetsDownloadsUnsafe() TARVO_REQUIRES(assetsMu_);
  Status onMapDownloaded(const Status& downloaded, const std::shared_ptr<StaticMap>& map);
  Status onAssetDownloaded(const Status& downloaded, const std::shared_ptr<Asset>& asset);
  std::shared_ptr<StaticMap> find(const std::string& hash);
  std::string cloudMapID(const std::string& hash);
  bool allRegisteredUnsafe() TARVO_REQUIRES(mapsMu_);

  const Context ctx_;
  const logging::Logger log_;
  const std::shared_ptr<downloads::Downloader> downloader_;
  const ImportLimits limits_;
  const std::string projectURI_;
  const std::string mapsDir_;
  const std::string assetsDir_;
  const std::string tempDir_;
  // Set once the group is made; the group's callback may run before that.
  core::Mutex groupMu_;
  std::shared_ptr<config::ConfigGroup> configGroup_ TARVO_GUARDED_BY(groupMu_);

  core::SharedMutex mapsMu_;
  std::map<std::string, std::shared_ptr<StaticMap>> managedMaps_ TARVO_GUARDED_BY(mapsMu_);
  core::SharedMutex assetsMu_;
  std::map<std::string, std::shared_ptr<Asset>> managedAssets_ TARVO_GUARDED_BY(assetsMu_);
  core::SharedMutex configMu_;
  std::map<std::string, Config> configMaps_ TARVO_GUARDED_BY(configMu_);
};

}  // namespace tarvo::maps::resources
