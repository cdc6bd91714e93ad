// The records of the static map store: a static map (a map file of the
// "maps" directory with its graph, once loaded, and the assets it holds) and
// an asset (a file of the "assets" directory shared by every map that holds
// it, counted by a reference counter), and the summary of a map (Info).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/graph/map.h"
#include "internal/maps/resources/downloads/downloads.h"

namespace tarvo::maps::resources {

// The summary of one static map, the value of the services and of the
// "staticMaps" topic.
struct Info {
  std::string Hash;
  std::string CloudID;  // "id", left out when empty
  std::int64_t Timestamp = 0;
  std::uint32_t Nodes = 0;
  std::uint32_t Edges = 0;
  bool Cloud = false;
  bool Ready = false;
  bool ValidateAssets = false;
};

// {"hash", "id" (when set), "timestamp", "nodes", "edges", "cloud", "ready",
// "validateAssets"}.
nlohmann::json InfoJSON(const Info& info);

// A new empty graph of a static map: the voxel layer nodes are built by
// their constructors, the external voxel map's external data can be neither
// read ("read external data func not implemented") nor written ("write
// external data func not implemented"), and every node logger discards.
std::shared_ptr<graph::Map> CreateStaticMapGraph();

class Asset {
 public:
  Asset(std::shared_ptr<downloads::File> file, bool validate) : file_(std::move(file)), validate_(validate) {}

  const std::shared_ptr<downloads::File>& File() const { return file_; }
  bool IsDangling();
  bool IsReady() { return file_->Status() == downloads::StatusReady; }
  bool IsValidationRequired() const { return validate_; }
  void Link();
  void Unlink();
  // With validation: the file's MD5 must be its hash ("cannot open asset
  // file: <path>: ...", "cannot hash asset file: <path>: ...", "asset file
  // content is corrupted; expected: <hash>; got: <digest>"); without,
  // succeeds at once.
  Status ValidateContent();

 private:
  const std::shared_ptr<downloads::File> file_;
  const bool validate_;
  core::SharedMutex mu_;
  std::uint32_t refs_ TARVO_GUARDED_BY(mu_) = 0;
};

class StaticMap {
 public:
  explicit StaticMap(std::shared_ptr<downloads::File> file) : file_(std::move(file)) {}

  const std::shared_ptr<downloads::File>& File() const { return file_; }
  bool IsRemote() const { return remote_.load(); }
  void SetIsRemote(bool remote) { remote_.store(remote); }
  bool IsRegistered() const { return registered_.load(); }
  void SetIsRegistered(bool registered) { registered_.store(registered); }
  // The cloud id the map was last deployed under; empty for a local map.
  std::string CloudID();
  void SetCloudID(std::string id);

  // Reads the ready file into a new graph that replaces the map's: "file is
  // not ready yet", "cannot read file: ...", "error unmarshaling file data
  // into map: ...".
  Status LoadGraph();
  bool GraphLoaded();
  // fn in a read transaction of the map's graph; of an empty graph while
  // none is loaded.
  Status Read(const Context& ctx, const graph::Map::ReadFn& fn);
  // The distinct hashes of the graph's external data ("graph data is not
  // loaded yet").
  Result<std::vector<std::string>> RequiredAssets();
  // Whether validateAssets is set in the graph's map information.
  bool ValidateAssets();

  void RegisterAsset(const std::shared_ptr<Asset>& asset);
  void DeregisterAsset(const std::string& hash);
  // The assets the map holds ("assets have not been registered yet").
  Result<std::vector<std::string>> ListRegisteredAssets();
  std::map<std::string, std::shared_ptr<Asset>> RegisteredAssets();
  // Registered, and every asset it holds ready.
  bool IsReady();
  Info MakeInfo();
  // The gzip tar archive of the map file ("maps/<hash>") and its assets
  // ("assets/<hash>"), written to a temporary beside the path and renamed
  // onto it, so a link at the path is replaced, never followed: "map is not
  // ready." (nothing is written) or "error creating compressed archive
  // file: ...".
  Status ExportToTgz(const Context& ctx, const std::string& path);

 private:
  std::shared_ptr<graph::Map> graph();

  const std::shared_ptr<downloads::File> file_;
  std::atomic<bool> remote_{false};
  std::atomic<bool> registered_{false};
  core::Mutex graphMu_;
  std::shared_ptr<graph::Map> graph_ TARVO_GUARDED_BY(graphMu_);
  std::string cloudID_ TARVO_GUARDED_BY(graphMu_);
  core::SharedMutex assetsMu_;
  std::map<std::string, std::shared_ptr<Asset>> assets_ TARVO_GUARDED_BY(assetsMu_);
};

}  // namespace tarvo::maps::resources
