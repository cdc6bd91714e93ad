/*
 * Keeps the table of static maps and their shared assets in step with two directories on disk and
 * with the "map" configuration group. A configuration change runs from Update through storeConfigs
 * and addMapFromCloud to the map downloads; once every managed map is registered, unused files are
 * cleaned up and missing assets fetched. Local maps enter through addMapFromDisk, at start, on
 * saving and on importing, and must be complete at once. Locks nest in the order mapsMu_,
 * assetsMu_, configMu_, and the methods ending in Unsafe expect their caller to hold the map and
 * asset locks they rely on.
 */
#include "internal/maps/resources/store.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/files/files.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/url/url.h"
#include "internal/config/group/config_manager.h"
#include "internal/maps/resources/files/files.h"
#include "internal/maps/resources/resources.h"
#include "internal/shared/tgz/tgz.h"

namespace tarvo::maps::resources {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kConfigGroup = "map";

bool isRegularFile(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link to a regular file gives false, as does a path that
  // cannot be examined.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Counts the archive's entries and the bytes its files unpack to, stopping
// as soon as either passes its bound.
Status scanArchive(const std::string& path, const ImportLimits& limits) {
  // The deleter releases the reader on each of the early returns below.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Makes a zero-length file an archive without entries instead of one of unknown format.
  archive_read_support_format_empty(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Fail("failed to open tgz file: {}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "");
  }
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) {
      break;
    }
    // A warning still delivers a usable entry, so it is counted like any other.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Fail("failed to read archive: {}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "");
    }
    if (++entries > limits.maxEntries) {
      return Fail("archive holds more than {} entries", limits.maxEntries);
    }
    const la_int64_t size = archive_entry_size(entry);
    // These are the sizes the headers declare, and nothing is unpacked to learn them. With a bound
    // of 100, entries of 60 and 50 bytes stop the scan at 110; a negative size adds nothing.
    bytes += size > 0 ? static_cast<std::uint64_t>(size) : 0;
    if (bytes > limits.maxBytes) {
      return Fail("archive unpacks to more than {} bytes", limits.maxBytes);
    }
  }
  return Ok();
}

}  // namespace

// projectURI_ is read through the member downloader_, because the parameter of that name has been
// moved from by then. The member must therefore be initialised before projectURI_.
Manager::Manager(const Context& ctx, logging::Logger log, std::shared_ptr<downloads::Downloader> downloader,
                 ImportLimits limits)
    : ctx_(ctx),
      log_(std::move(log)),
      downloader_(std::move(downloader)),
      limits_(limits),
      projectURI_(downloader_->ProjectURI()),
      mapsDir_(MapsDirPath(ctx)),
      assetsDir_(AssetsDirPath(ctx)),
      tempDir_(dependency::Get<types::Paths>(ctx)->Temp()) {}

Result<std::shared_ptr<Manager>> Manager::New(const Context& ctx, logging::Logger log,
                                              std::shared_ptr<downloads::Downloader> downloader,
                                              ImportLimits limits) {
  log.debug("starting new maps manager...");
  std::shared_ptr<Manager> m(new Manager(ctx, std::move(log), std::move(downloader), limits));
  if (auto made = tarvo::files::MkdirAll(m->mapsDir_, 0775); !made) {
    return Fail(made.error(), "failed create map directory");
  }
  if (auto made = tarvo::files::MkdirAll(m->assetsDir_, 0775); !made) {
    return Fail(made.error(), "failed create assets directory");
  }
  // Local maps have to be in the table before any configuration is applied: the cleanup that
  // follows an update deletes files in both directories that no record claims.
  m->adoptLocalMaps();
  auto registry = dependency::FromContext(ctx);
  auto manager = registry ? dependency::GetFromRegistry<config::ConfigManager>(*registry) : nullptr;
  if (manager == nullptr) {
    return Fail(Errorf("no configuration manager"), "failed to create config group receiver for maps");
  }
  // The callback holds the manager weakly, so the configuration group does not keep it alive. It
  // has its own logger because it logs before it knows whether the manager still exists.
  std::weak_ptr<Manager> weak = m;
  const logging::Logger callbackLog = m->log_;
  auto group = manager->NewConfigGroup(ctx, kConfigGroup,
                                       {config::WithManagement(config::ManagementAuto),
                                        config::WithCallback([weak, callbackLog](const Context&) {
                                          callbackLog.debug("new config-group received");
                                          if (auto self = weak.lock()) {
                                            self->Update();
                                          }
                                        })});
  if (!group) {
    return Fail(group.error(), "failed to create config group receiver for maps");
  }
  {
    // Until this is set, an Update started by the callback returns without doing anything.
    const core::MutexLock lock(m->groupMu_);
    m->configGroup_ = *group;
  }
  // Without this test, a start with no map configuration would go through Update and be logged as
  // a failed one.
  if ((*group)->Config()->Get("configitems").is_object()) {
    m->Update();
  }
  m->log_.debug("new maps manager has started");
  return m;
}

// The caller gets a shared owner, so the record stays usable after the lock is released even if
// the map is removed from the table meanwhile.
std::shared_ptr<StaticMap> Manager::find(const std::string& hash) {
  const core::ReaderLock lock(mapsMu_);
  auto it = managedMaps_.find(hash);
  return it == managedMaps_.end() ? nullptr : it->second;
}

void Manager::adoptLocalMaps() {
  auto names = files::ListFilesInDir(mapsDir_);
  if (!names) {
    log_.error("failed to list maps on disk", {{"error", names.error()}});
    // A directory that cannot be listed does not stop the start; the manager just begins without
    // local maps.
    return;
  }
  for (const auto& name : *names) {
    if (!IsMapHash(name)) {
      continue;  // not a map file; the first cleanup removes it
    }
    // The file is kept when registration fails, for example for a missing asset, so a deployment
    // of the same hash can still pick it up. One bad map does not stop the others.
    if (auto added = addMapFromDisk(name, true); !added) {
      log_.warn("map file on disk not registered", {{"hash", name}, {"error", added.error()}});
    }
  }
}

// ---------------------------------------------------------------------------
// Deployment

Status Manager::storeConfigs(const json& items) {
  log_.debug("store configs");
  if (!items.is_object()) {
    return Fail("cannot get items from config");
  }
  const auto maps = items.find("maps");
  if (maps == items.end() || !maps->is_object()) {
    return Fail("cannot get maps from config");
  }
  log_.trace("parsed config items", {{"itemConfig", logging::RawJson{canonical_json::LenientDump(*maps)}}});
  // The new table is built apart and swapped in whole at the end. A bad member is only skipped,
  // whereas a missing "maps" object returns early and leaves the former deployment in force. An
  // empty "maps" object does replace it, which makes every deployed map unused.
  std::map<std::string, Config> table;
  for (const auto& [key, member] : maps->items()) {
    if (!member.is_object()) {
      log_.error("cannot unmarshal config", {{"error", "not an object"}, {"mapKey", key}});
      continue;
    }
    const auto id = member.find("id");
    const auto hash = member.find("hash");
    // Only a member of the wrong type is refused here; an absent one becomes an empty text and is
    // reported by name below.
    if ((id != member.end() && !id->is_string()) || (hash != member.end() && !hash->is_string())) {
      log_.error("cannot unmarshal config", {{"error", "\"id\" and \"hash\" must be texts"}, {"mapKey", key}});
      continue;
    }
    Config c{id == member.end() ? "" : id->get<std::string>(), hash == member.end() ? "" : hash->get<std::string>()};
    if (c.Hash.empty()) {
      log_.error("missing \"hash\" parameter in map config", {{"mapKey", key}});
      continue;
    }
    if (c.ID.empty()) {
      log_.error("missing \"id\" parameter in map config", {{"mapKey", key}});
      continue;
    }
    // The hash names the map's file: refused before anything is built of it.
    if (auto valid = ValidateMapHash("map", c.Hash); !valid) {
      log_.error("refusing deployed map", {{"mapKey", key}, {"error", valid.error()}});
      continue;
    }
    // The table is keyed by hash, so of two members naming the same hash the one read later wins.
    table[c.Hash] = std::move(c);
  }
  log_.trace("parsed maps config", {{"configs", table.size()}});
  const core::WriterLock lock(configMu_);
  configMaps_ = std::move(table);
  return Ok();
}

void Manager::Update() {
  log_.info("update maps deployed from cloud");
  std::shared_ptr<config::ConfigGroup> group;
  {
    const core::MutexLock lock(groupMu_);
    // The pointer is copied so that groupMu_ is free again before the long work below.
    group = configGroup_;
  }
  if (group == nullptr) {
    return;  // a change told while the group is made: New applies the content next
  }
  if (auto stored = storeConfigs(group->Config()->Get("configitems")); !stored) {
    log_.error("failed to update configs", {{"error", stored.error()}});
    return;
  }
  std::map<std::string, Config> deployed;
  {
    const core::ReaderLock lock(configMu_);
    // Works on a copy because addMapFromCloud takes mapsMu_, while the cleanup takes configMu_
    // with mapsMu_ already held. Keeping configMu_ through the loop would reverse that order and
    // could deadlock.
    deployed = configMaps_;
  }
  for (const auto& [hash, c] : deployed) {
    if (auto added = addMapFromCloud(hash, c.ID); !added) {
      log_.error("failed to add maps from cloud",
                 {{"error", Error(fmt::format("failed to add map from cloud: {}", c.ID), added.error())}});
      // The remaining maps are given up for this update, but those already added still get their
      // downloads below.
      break;
    }
  }
  if (auto queued = enqueueMapDownloads(); !queued) {
    log_.error("failed to enqueue map downloads", {{"error", queued.error()}});
  }
}

Status Manager::addMapFromCloud(const std::string& hash, const std::string& id) {
  const core::WriterLock lock(mapsMu_);
  if (auto it = managedMaps_.find(hash); it != managedMaps_.end()) {
    // A map already present, local ones included, is taken over with its file as it stands. From
    // here on it belongs to the deployment, so RemoveLocalMap refuses it and cleanup may remove
    // it.
    it->second->SetIsRemote(true);
    it->second->SetCloudID(id);
    return Ok();
  }
  // The file on disk is named by the hash, but the download address is made from the cloud id.
  auto file = downloads::File::New(ctx_, "map", hash, mapsDir_, projectURI_ + "/maps/" + url::PathSegmentEscape(id, "-._~"));
  if (!file) {
    return std::unexpected(file.error());
  }
  auto map = std::make_shared<StaticMap>(*file);
  map->SetCloudID(id);
  // Entered before loading, since removeMapUnsafe finds the record through the table when a later
  // step fails.
  managedMaps_[hash] = map;
  // Success means the file was on disk already, so the map is registered at once and needs no
  // download. Otherwise it stays unregistered, which is how enqueueMapDownloads recognises the
  // maps it has to fetch.
  if (auto loaded = map->LoadGraph(); !loaded) {
    // Absent, unreadable or no map: downloaded again.
    if (auto deleted = map->File()->Delete(); !deleted) {
      const core::WriterLock assets(assetsMu_);
      (void)removeMapUnsafe(hash);
      return deleted;
    }
  } else {
    const core::WriterLock assets(assetsMu_);
    // Missing assets are accepted for a deployed map, because the asset pass fetches them later.
    if (auto registered = registerAssetsUnsafe(*map, true); !registered) {
      (void)removeMapUnsafe(hash);
      return Fail(registered.error(), "error registering map");
    }
  }
  map->SetIsRemote(true);
  return Ok();
}

bool Manager::allRegisteredUnsafe() {
  // An empty table counts as fully registered, so the cleanup still runs after the last map has
  // been withdrawn.
  for (const auto& [hash, map] : managedMaps_) {
    if (!map->IsRegistered()) {
      return false;
    }
  }
  return true;
}

Status Manager::enqueueMapDownloads() {
  const core::WriterLock lock(mapsMu_);
  // While a map file is outstanding, only map downloads are started, because the assets it needs
  // are unknown until its graph is loaded. The asset pass is then left to onMapsRegistered.
  if (!allRegisteredUnsafe()) {
    std::vector<std::shared_ptr<StaticMap>> waiting;
    for (const auto& [hash, map] : managedMaps_) {
      if (!map->IsRegistered()) {
        waiting.push_back(map);
      }
    }
    std::weak_ptr<Manager> weak = weak_from_this();
    for (const auto& map : waiting) {
      log_.trace("enqueue map download", {{"hash", map->File()->Hash()}});
      // The callback owns the map record, so it has one to work on even if the map has left the
      // table, but it does not keep the manager alive.
      auto started = map->File()->DownloadAsync(downloader_, [weak, map](const Status& downloaded) -> Status {
        auto self = weak.lock();
        return self == nullptr ? Ok() : self->onMapDownloaded(downloaded, map);
      });
      if (!started) {
        return Fail(started.error(), "failed to enqueue map download");
      }
    }
    return Ok();
  }
  log_.debug("all map files are ready");
  const core::WriterLock assets(assetsMu_);
  // Cleaning first drops the assets of withdrawn maps, so they are not downloaded for nothing.
  if (auto cleaned = cleanupAllUnsafe(); !cleaned) {
    return Fail(cleaned.error(), "failed to cleanup maps");
  }
  if (auto queued = enqueueAssetsDownloadsUnsafe(); !queued) {
    return Fail(queued.error(), "failed to download assets");
  }
  return Ok();
}

Status Manager::enqueueAssetsDownloadsUnsafe() {
  std::weak_ptr<Manager> weak = weak_from_this();
  for (const auto& [hash, asset] : managedAssets_) {
    if (asset->IsReady()) {
      continue;
    }
    log_.trace("enqueue asset download", {{"hash", hash}});
    auto started = asset->File()->DownloadAsync(downloader_, [weak, asset](const Status& downloaded) -> Status {
      auto self = weak.lock();
      return self == nullptr ? Ok() : self->onAssetDownloaded(downloaded, asset);
    });
    if (!started) {
      return Fail(started.error(), "failed to start asset download");
    }
  }
  return Ok();
}

Status Manager::onMapDownloaded(const Status& downloaded, const std::shared_ptr<StaticMap>& map) {
  const std::string hash = map->File()->Hash();
  log_.info("map file download complete", {{"hash", hash}, {"assetValidation", map->ValidateAssets()}});
  // Collects the outcome of three steps, download, graph loading and asset registration, so that
  // they share one way out on failure.
  Status ingested = Ok();
  if (!downloaded) {
    ingested = Fail(downloaded.error(), "map file download failed");
  } else {
    log_.trace("map file successfully downloaded", {{"hash", hash}});
    if (auto loaded = map->LoadGraph(); !loaded) {
      ingested = Fail(loaded.error(), "cannot load graph from map file");
    } else {
      const core::WriterLock assets(assetsMu_);
      if (auto registered = registerAssetsUnsafe(*map, true); !registered) {
        ingested = Fail(registered.error(), "cannot register map assets");
      }
    }
  }
  Status result = Ok();
  if (!ingested) {
    {
      // The asset lock used for registering has been released by now. Taking mapsMu_ while still
      // holding it would reverse the lock order used elsewhere.
      const core::WriterLock maps(mapsMu_);
      const core::WriterLock assets(assetsMu_);
      // Only this very record: a later one of the hash is not touched.
      if (auto it = managedMaps_.find(hash); it != managedMaps_.end() && it->second == map) {
        (void)removeMapUnsafe(hash);
      }
    }
    log_.error("map file download ended but couldn't be ingested", {{"error", ingested.error()}});
    result = Fail(ingested.error(), "map file download ended but couldn't be ingested");
  } else {
    log_.trace("map file successfully ingested", {{"hash", hash}});
  }
  // Called after a failure as well: the failed map has normally left the table and no longer holds
  // up the others. The locks above sit in their own scope because this call takes mapsMu_ again.
  onMapsRegistered();
  return result;
}

void Manager::onMapsRegistered() {
  const core::WriterLock lock(mapsMu_);
  // Runs at the end of each map download, but gets past this test only when none is outstanding.
  // With three maps arriving one by one, the first two calls return here and the third goes on.
  if (!allRegisteredUnsafe()) {
    return;
  }
  log_.debug("all map files are downloaded");
  const core::WriterLock assets(assetsMu_);
  // A failed cleanup is only logged, so that the assets of the remaining maps are fetched all the
  // same.
  if (auto cleaned = cleanupAllUnsafe(); !cleaned) {
    log_.error("failed to cleanup maps", {{"error", cleaned.error()}});
  }
  if (auto queued = enqueueAssetsDownloadsUnsafe(); !queued) {
    log_.error("asset-level update procedure failed", {{"error", queued.error()}});
  }
}

Status Manager::onAssetDownloaded(const Status& downloaded, const std::shared_ptr<Asset>& asset) {
  const std::string hash = asset->File()->Hash();
  if (!downloaded) {
    log_.error("asset file download failed", {{"error", downloaded.error()}, {"hash", hash}});
  } else if (auto valid = asset->ValidateContent(); !valid) {
    log_.error("asset file content is corrupted", {{"error", valid.error()}, {"hash", hash}});
    // A file that is not what its name says is not kept: the asset is
    // absent again, so its maps are not ready, and the next asset pass
    // fetches it anew.
    if (auto deleted = asset->File()->Delete(); !deleted) {
      log_.error("failed to delete corrupt asset file", {{"error", deleted.error()}, {"hash", hash}});
    }
  } else {
    log_.trace("asset file successfully ingested", {{"hash", hash}});
    return Ok();
  }
  const core::WriterLock lock(assetsMu_);
  // The record goes only when no map holds the asset; otherwise it stays for a later attempt. The
  // status returned is that of the removal, so a failed download by itself still gives Ok.
  return removeAssetUnsafe(hash);
}

Status Manager::registerAssetsUnsafe(StaticMap& map, bool allowMissing) {
  // Makes a repeated call harmless, for example when a map that is already managed is added from
  // disk again.
  if (map.IsRegistered()) {
    return Ok();
  }
  auto required = map.RequiredAssets();
  if (!required) {
    return Fail(required.error(), "error getting required assets");
  }
  const bool validate = map.ValidateAssets();
  for (const auto& hash : *required) {
    std::shared_ptr<Asset> asset;
    if (auto it = managedAssets_.find(hash); it != managedAssets_.end()) {
      // An asset already managed is shared as it is, even while it is still being downloaded. That
      // is why addMapFromDisk tests IsReady again after registering.
      asset = it->second;
    } else {
      auto file = downloads::File::New(ctx_, "asset", hash, assetsDir_, projectURI_ + "/maps/externaldata/" + hash);
      if (!file) {
        return std::unexpected(file.error());
      }
      // Validation is chosen once, by the map that first needs the asset.
      asset = std::make_shared<Asset>(*file, validate);
      // A missing file is fetched (cloud maps) or refused (local maps) below.
      Status valid = asset->IsReady() ? asset->ValidateContent() : Status(Ok());
      if (!valid) {
        log_.warn("deleting corrupt asset file", {{"hash", hash}, {"error", valid.error()}});
        if (auto deleted = asset->File()->Delete(); !deleted) {
          return Fail(deleted.error(), "failed to delete corrupt asset file: {}", hash);
        }
      }
      // Reached for a file that was absent and for one just deleted as corrupt. Only maps from
      // disk are refused here, as nothing would fetch the file for them.
      if (!allowMissing && !asset->IsReady()) {
        return Fail("cannot create new asset from file; hash: {}", hash);
      }
      managedAssets_[hash] = asset;
    }
    map.RegisterAsset(asset);
  }
  // Set last: after a failure midway the map is unregistered but still holds the assets it took so
  // far, and the callers take those back.
  map.SetIsRegistered(true);
  return Ok();
}

Status Manager::removeMapUnsafe(const std::string& hash) {
  auto it = managedMaps_.find(hash);
  if (it == managedMaps_.end()) {
    return Ok();
  }
  auto map = it->second;
  // Cleared first, so that a caller who got this record from find earlier sees the map as not
  // ready while its assets go.
  map->SetIsRegistered(false);
  for (const auto& [assetHash, asset] : map->RegisteredAssets()) {
    map->DeregisterAsset(assetHash);
    // Deregistering has just dropped this map's reference, so the asset is deleted only if that
    // was the last one. One shared by two maps goes from 2 to 1 and stays.
    if (auto removed = removeAssetUnsafe(assetHash); !removed) {
      return removed;
    }
  }
  if (auto deleted = map->File()->Delete(); !deleted) {
    return deleted;
  }
  // Erased only after the file is gone. When a deletion fails the record remains, unregistered,
  // and the removal can be tried again.
  managedMaps_.erase(hash);
  return Ok();
}

Status Manager::removeAssetUnsafe(const std::string& hash) {
  auto it = managedAssets_.find(hash);
  // An unknown hash and an asset still in use are both a success with nothing to do, so callers
  // need not check first.
  if (it == managedAssets_.end() || !it->second->IsDangling()) {
    return Ok();
  }
  if (auto deleted = it->second->File()->Delete(); !deleted) {
    return deleted;
  }
  managedAssets_.erase(it);
  return Ok();
}

Status Manager::cleanupAllUnsafe() {
  // Gathered first and removed in a second loop, because removeMapUnsafe erases from the table
  // being walked here.
  std::vector<std::string> unused;
  {
    const core::ReaderLock lock(configMu_);
    for (const auto& [hash, map] : managedMaps_) {
      // Local maps are never candidates, and neither is a map whose hash is still deployed.
      if (!map->IsRemote() || configMaps_.contains(hash)) {
        continue;
      }
      // A map whose cloud id is still deployed under a hash that has not
      // been registered (its download failed, say) stays until the
      // replacement has arrived.
      bool replacementPending = false;
      for (const auto& [deployedHash, c] : configMaps_) {
        if (c.ID == map->CloudID()) {
          // Say id "m1" moves from hash A to hash B. While B is absent or unregistered, A is kept
          // and still usable; once B is registered, the next cleanup removes A.
          auto r = managedMaps_.find(deployedHash);
          replacementPending = replacementPending || r == managedMaps_.end() || !r->second->IsRegistered();
        }
      }
      if (!replacementPending) {
        unused.push_back(hash);
      }
    }
  }
  for (const auto& hash : unused) {
    log_.trace("clean up unused map", {{"hash", hash}});
    if (auto removed = removeMapUnsafe(hash); !removed) {
      return Fail(removed.error(), "failed to remove unused map");
    }
  }
  auto maps = files::ListFilesInDir(mapsDir_);
  if (!maps) {
    return Fail(maps.error(), "failed to list maps on disk");
  }
  for (const auto& name : *maps) {
    // Whatever the table does not claim goes, including names that are no hash and maps that
    // failed to register. An error is ignored, and the file is met again at the next cleanup.
    if (!managedMaps_.contains(name)) {
      std::error_code ec;
      fs::remove(fs::path(mapsDir_) / name, ec);
    }
  }
  auto assets = files::ListFilesInDir(assetsDir_);
  if (!assets) {
    return Fail(assets.error(), "failed to list assets on disk");
  }
  // Comes after the unused maps are removed, so the table now lists only assets that are still
  // wanted.
  for (const auto& name : *assets) {
    if (!managedAssets_.contains(name)) {
      std::error_code ec;
      fs::remove(fs::path(assetsDir_) / name, ec);
    }
  }
  return Ok();
}

Result<std::string> Manager::ResolveCloudMapID(const std::string& id) {
  const core::ReaderLock lock(configMu_);
  // Ids are not the key, so the table is searched in hash order. If two hashes carry the same id,
  // the smaller hash is returned.
  for (const auto& [hash, c] : configMaps_) {
    if (c.ID == id) {
      return hash;
    }
  }
  return Fail("no deployed map with id: {}", id);
}

std::string Manager::cloudMapID(const std::string& hash) {
  const core::ReaderLock lock(configMu_);
  auto it = configMaps_.find(hash);
  return it == configMaps_.end() ? std::string() : it->second.ID;
}

// ---------------------------------------------------------------------------
// Single maps

Result<Info> Manager::GetInfo(const std::string& hash) {
  auto map = find(hash);
  if (map == nullptr) {
    return Fail("no map exists with hash: {}", hash);
  }
  Info info = map->MakeInfo();
  // Taken from the current deployment, not from the map's own record. An old map kept until its
  // replacement arrives therefore shows an empty id.
  info.CloudID = cloudMapID(hash);
  return info;
}

std::map<std::string, Info> Manager::ListMaps() {
  std::map<std::string, Info> list;
  {
    const core::ReaderLock lock(mapsMu_);
    for (const auto& [hash, map] : managedMaps_) {
      list[hash] = map->MakeInfo();
    }
  }
  // The ids are looked up after mapsMu_ is released, so a deployment change in between can show in
  // them but not in the other fields.
  for (auto& [hash, info] : list) {
    info.CloudID = cloudMapID(hash);
  }
  return list;
}

Status Manager::ReadMap(const Context& ctx, const std::string& hash, const graph::Map::ReadFn& fn) {
  auto map = find(hash);
  if (map == nullptr) {
    return Fail("no map exists with hash: {}", hash);
  }
  // Unlike loading and merging, reading does not ask for readiness; a map whose graph is not
  // loaded yet reads as an empty one.
  return map->Read(ctx, fn);
}

Status Manager::LoadMap(const Context& ctx, DynamicMap& target, const std::string& hash) {
  log_.info("loading map...", {{"hash", hash}});
  auto map = find(hash);
  if (map == nullptr) {
    return Fail("no map exists with hash: {}", hash);
  }
  if (!map->IsReady()) {
    return Fail("map is not ready");
  }
  // The insertion runs inside the static map's read transaction, so the target is filled from one
  // consistent view.
  auto loaded = map->Read(ctx, [&](const Context& c, graph::MapReadAccessor view) { return target.Insert(c, view); });
  if (loaded) {
    log_.info("successfully loaded map", {{"hash", hash}});
  }
  return loaded;
}

Status Manager::MergeMap(const Context& ctx, DynamicMap& target, const std::string& hash) {
  log_.info("merging map...", {{"hash", hash}});
  auto map = find(hash);
  if (map == nullptr) {
    return Fail("no map exists with hash: {}", hash);
  }
  // The source must have all its assets, just as for loading; a refusal leaves the target
  // untouched.
  if (!map->IsReady()) {
    return Fail("map to merge is not ready");
  }
  auto merged = map->Read(ctx, [&](const Context& c, graph::MapReadAccessor view) { return target.Merge(c, view); });
  if (merged) {
    log_.info("successfully merged map", {{"hash", hash}});
  }
  return merged;
}

Status Manager::addMapFromDisk(const std::string& hash, bool keepFile) {
  if (auto valid = ValidateMapHash("map", hash); !valid) {
    return valid;
  }
  // Held to the end, so no other thread finds the map in the table before it is either complete or
  // taken out again.
  const core::WriterLock lock(mapsMu_);
  std::shared_ptr<StaticMap> map;
  bool added = false;
  if (auto it = managedMaps_.find(hash); it != managedMaps_.end()) {
    map = it->second;
    if (!map->IsRegistered()) {
      // Its file is on its way for a deployed map: that map is left alone,
      // and the caller tries again once it is ready.
      return Fail("map with hash {} is still being downloaded", hash);
    }
  } else {
    auto file = downloads::File::New(ctx_, "map", hash, mapsDir_, "");
    if (!file) {
      return std::unexpected(file.error());
    }
    map = std::make_shared<StaticMap>(*file);
    // Loaded before it enters the table, so a failure here needs no undo. The file stays in either
    // case, and the caller that put it there takes it back.
    if (auto loaded = map->LoadGraph(); !loaded) {
      return Fail(loaded.error(), "cannot create new map from file");
    }
    managedMaps_[hash] = map;
    added = true;
    log_.debug("created new managed map", {{"hash", hash}});
  }
  const core::WriterLock assets(assetsMu_);
  // Takes out only a map this call added; its files stay when asked.
  auto undo = [&]() TARVO_REQUIRES(mapsMu_, assetsMu_) {
    if (!added) {
      return;
    }
    map->SetIsRegistered(false);
    for (const auto& [assetHash, asset] : map->RegisteredAssets()) {
      map->DeregisterAsset(assetHash);
      if (!keepFile) {
        (void)removeAssetUnsafe(assetHash);
      } else if (asset->IsDangling()) {
        managedAssets_.erase(assetHash);  // its file stays for the map that needs it
      }
    }
    if (!keepFile) {
      (void)map->File()->Delete();
    }
    managedMaps_.erase(hash);
  };
  if (auto registered = registerAssetsUnsafe(*map, false); !registered) {
    undo();
    return Fail(registered.error(), "error registering map");
  }
  // For a map that was managed before, this only reports the state: undo does nothing unless this
  // call added the map.
  if (!map->IsReady()) {
    undo();
    return Fail("map is not fully available on disk");
  }
  return Ok();
}

Result<std::string> Manager::SaveMap(const Context& ctx, DynamicMap& source) {
  log_.info("saving map...");
  // The files are written straight into the managed directories, and adding them from disk then
  // goes through the same checks as any local map.
  auto written = source.WriteToDisk(ctx, mapsDir_, assetsDir_);
  if (!written) {
    return Fail(written.error(), "error saving dynamic map");
  }
  if (auto added = addMapFromDisk(written->Name, false); !added) {
    written->Undo();
    return Fail(added.error(), "error registering map after writing dynamic map to disk");
  }
  log_.info("successfully saved map", {{"hash", written->Name}});
  return written->Name;
}

Status Manager::RemoveLocalMap(const std::string& hash) {
  const core::WriterLock lock(mapsMu_);
  log_.info("removing local map...", {{"hash", hash}});
  auto it = managedMaps_.find(hash);
  if (it == managedMaps_.end()) {
    return Fail("unable to remove non-existent map with hash: {}", hash);
  }
  // Deployed maps are removed by the cleanup, once the configuration no longer lists them.
  // Deleting one here would only have the next update fetch it again.
  if (it->second->IsRemote()) {
    return Fail("maps deployed by config-group can only be removed by config group");
  }
  const core::WriterLock assets(assetsMu_);
  if (auto removed = removeMapUnsafe(hash); !removed) {
    return removed;
  }
  log_.info("successfully removed local map", {{"hash", hash}});
  return Ok();
}

Status Manager::ExportMap(const Context& ctx, const std::string& hash, const std::string& path) {
  log_.info("exporting map...", {{"hash", hash}, {"path", path}});
  // The table lock is not held during the export, so a large archive does not block other maps.
  auto map = find(hash);
  if (map == nullptr) {
    return Fail("no map exists with hash: {}", hash);
  }
  if (auto exported = map->ExportToTgz(ctx, path); !exported) {
    return Fail(exported.error(), "error exporting to tgz");
  }
  log_.info("successfully exported map", {{"hash", hash}});
  return Ok();
}

Result<std::string> Manager::ImportMap(const Context& ctx, const std::string& path) {
  log_.info("importing map...", {{"path", path}});
  // Both bounds are applied before anything is unpacked, so an oversized archive leaves nothing on
  // disk.
  if (auto scanned = scanArchive(path, limits_); !scanned) {
    return Fail(scanned.error(), "cannot extract map from archive");
  }
  if (auto made = tarvo::files::MkdirAll(tempDir_, 0775); !made) {
    return std::unexpected(made.error());
  }
  std::string pattern = (fs::path(tempDir_) / "map-import-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, which is why it gets the
  // string's own buffer and why tmp is copied from it afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail("failed to create temporary directory in {}: {}", tempDir_, std::generic_category().message(errno));
  }
  const std::string tmp = pattern;
  // The destructor clears the extracted files on every return below, the successful one included.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removeTmp{tmp};
  auto extracted = tgz::ExtractFromCompressedArchive(ctx, tmp, path);
  if (!extracted) {
    return Fail(extracted.error(), "cannot extract map from archive");
  }
  const fs::path mapsIn = fs::path(tmp) / kMapsDirName;
  const fs::path assetsIn = fs::path(tmp) / kAssetsDirName;
  std::vector<std::string> mapFiles;
  std::vector<std::string> assetFiles;
  for (const auto& entry : *extracted) {
    const fs::path p(entry);
    if (!isRegularFile(entry)) {
      continue;  // directories, and links, which extraction never makes
    }
    // Only direct children count: maps/<hash> is taken, while maps/sub/<hash> or a file at the top
    // level is ignored.
    if (p.parent_path() == mapsIn) {
      mapFiles.push_back(p.filename().string());
    } else if (p.parent_path() == assetsIn) {
      assetFiles.push_back(p.filename().string());
    }
  }
  if (mapFiles.empty()) {
    return Fail("no maps found in archive");
  }
  if (mapFiles.size() > 1) {
    return Fail("multiple maps found in archive");
  }
  const std::string hash = mapFiles.front();
  if (auto valid = ValidateMapHash("map", hash); !valid) {
    return std::unexpected(valid.error());
  }
  // Only the names are checked here. The bytes of an asset are compared with its hash on
  // registration, if the map asks for validation and the asset is not managed yet.
  for (const auto& asset : assetFiles) {
    if (auto valid = ValidateMapHash("asset", asset); !valid) {
      return std::unexpected(valid.error());
    }
  }
  // A map file is named by the digest of its bytes.
  auto digest = files::Md5HexOfFile((mapsIn / hash).string());
  if (!digest) {
    return std::unexpected(digest.error());
  }
  if (*digest != hash) {
    return Fail("map file {} of the archive does not hold the bytes its name says (their MD5 is {})", hash, *digest);
  }
  // The assets go in ahead of the map file, so the map does not stand in its directory before the
  // files it needs.
  auto [undoAssets, assetsMoved] = files::MoveFiles(ctx, assetFiles, assetsIn.string(), assetsDir_);
  if (!assetsMoved) {
    undoAssets();
    return Fail(assetsMoved.error(), "cannot move extracted assets in managed directory");
  }
  auto [undoMap, mapMoved] = files::MoveFiles(ctx, {hash}, mapsIn.string(), mapsDir_);
  if (!mapMoved) {
    // A failed move still hands back its undo, and the steps are taken back in reverse order.
    undoMap();
    undoAssets();
    return Fail(mapMoved.error(), "cannot move extracted map in managed directory");
  }
  // The files are kept on failure so that the two undo calls decide what goes. They touch only
  // what this import moved, whereas deleting by name would also hit files that were there before.
  if (auto added = addMapFromDisk(hash, true); !added) {
    // The managed directories hold what they held before.
    undoMap();
    undoAssets();
    return std::unexpected(added.error());
  }
  log_.info("successfully imported map", {{"path", path}});
  return hash;
}

}  // namespace tarvo::maps::resources
