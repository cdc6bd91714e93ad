/*
 * Holds the in-memory state of static maps and of the assets they share. A StaticMap begins with
 * only its file: LoadGraph parses that, RequiredAssets names the hashes it needs, and the owner
 * registers an Asset for each before setting the registered flag. Readiness is worked out on
 * demand from that flag and the file status of the assets. The graph and cloud id are guarded by
 * one lock, the asset table by another, and each asset's reference count by its own.
 */
#include "internal/maps/resources/static_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/maps/common/contracts.h"
#include "internal/maps/nodes/external-voxelmap/external_voxelmap.h"
#include "internal/maps/nodes/voxelmap/voxelmap.h"
#include "internal/maps/nodes/voxeltiler/voxeltiler.h"
#include "internal/maps/resources/files/files.h"
#include "internal/shared/tgz/tgz.h"

namespace tarvo::maps::resources {

namespace fs = std::filesystem;

nlohmann::json InfoJSON(const Info& info) {
  nlohmann::json j = nlohmann::json::object();
  j["hash"] = info.Hash;
  if (!info.CloudID.empty()) {
    j["id"] = info.CloudID;
  }
  j["timestamp"] = info.Timestamp;
  j["nodes"] = info.Nodes;
  j["edges"] = info.Edges;
  j["cloud"] = info.Cloud;
  j["ready"] = info.Ready;
  j["validateAssets"] = info.ValidateAssets;
  return j;
}

std::shared_ptr<graph::Map> CreateStaticMapGraph() {
  auto m = graph::NewMap();
  const auto quiet = graph::WithNodeLogger(logging::Nop());
  m->RegisterNodeConstructor(std::string(voxelmap::kVoxelNodeType), voxelmap::NewVoxelMapNode, {quiet});
  m->RegisterNodeConstructor(std::string(voxeltiler::kVoxelTilerNodeType), voxeltiler::NewVoxelTilerNode, {quiet});
  m->RegisterNodeConstructor(
      std::string(externalvoxelmap::kExternalVoxelNodeType), externalvoxelmap::NewExternalDataVoxelMapNode,
      {quiet,
       externalvoxelmap::WithWriteExternalDataToDiskFunc(
           [](std::istream&) -> Result<std::string> { return Fail("write external data func not implemented"); }),
       externalvoxelmap::WithReadExternalDataFromDiskFunc(
           [](const std::string&) -> Result<std::unique_ptr<std::istream>> {
             return Fail("read external data func not implemented");
           })});
  return m;
}

bool Asset::IsDangling() {
  const core::ReaderLock lock(mu_);
  return refs_ == 0;
}

void Asset::Link() {
  const core::WriterLock lock(mu_);
  ++refs_;
}

void Asset::Unlink() {
  const core::WriterLock lock(mu_);
  // The count is unsigned: without this test an unmatched call would wrap 0 to 4294967295, and
  // IsDangling would stay false.
  if (refs_ > 0) {
    --refs_;
  }
}

Status Asset::ValidateContent() {
  if (!validate_) {
    return Ok();
  }
  // Opening and hashing fail apart, so that each failure says which it was.
  const int fd = ::open(file_->LocalURI().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Error(std::strerror(errno)), "cannot open asset file: {}", file_->LocalURI());
  }
  ::close(fd);
  auto digest = files::Md5HexOfFile(file_->LocalURI());
  if (!digest) {
    return Fail(digest.error(), "cannot hash asset file: {}", file_->LocalURI());
  }
  // The comparison is exact, so it relies on the file's hash being lower case like the digest.
  if (*digest != file_->Hash()) {
    return Fail("asset file content is corrupted; expected: {}; got: {}", file_->Hash(), *digest);
  }
  return Ok();
}

std::string StaticMap::CloudID() {
  const core::MutexLock lock(graphMu_);
  return cloudID_;
}

void StaticMap::SetCloudID(std::string id) {
  const core::MutexLock lock(graphMu_);
  cloudID_ = std::move(id);
}

// Hands out a shared owner, so a reader can go on using its graph after the lock is released, even
// when LoadGraph puts another in its place meanwhile.
std::shared_ptr<graph::Map> StaticMap::graph() {
  const core::MutexLock lock(graphMu_);
  return graph_;
}

bool StaticMap::GraphLoaded() { return graph() != nullptr; }

Status StaticMap::LoadGraph() {
  if (file_->Status() != downloads::StatusReady) {
    return Fail("file is not ready yet");
  }
  std::ifstream in(file_->LocalURI(), std::ios::binary);
  if (!in) {
    return Fail(Errorf("open {}: {}", file_->LocalURI(), std::generic_category().message(errno)), "cannot read file");
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    return Fail(Errorf("read {}", file_->LocalURI()), "cannot read file");
  }
  // Parsing happens on a separate graph outside the lock. A failed parse therefore leaves the
  // former graph in place, and readers never meet a half-filled one.
  auto m = CreateStaticMapGraph();
  if (auto parsed = m->UnmarshalJSON(bytes); !parsed) {
    return Fail(parsed.error(), "error unmarshaling file data into map");
  }
  const core::MutexLock lock(graphMu_);
  graph_ = std::move(m);
  return Ok();
}

Status StaticMap::Read(const Context& ctx, const graph::Map::ReadFn& fn) {
  auto m = graph();
  if (m == nullptr) {
    m = graph::NewMap();
  }
  return m->Read(ctx, fn);
}

Result<std::vector<std::string>> StaticMap::RequiredAssets() {
  auto m = graph();
  if (m == nullptr) {
    return Fail("graph data is not loaded yet");
  }
  std::vector<std::string> hashes;
  auto read = m->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor view) {
    hashes = ListExternalDataHashes(view);
    return Ok();
  });
  if (!read) {
    return std::unexpected(read.error());
  }
  return hashes;
}

bool StaticMap::ValidateAssets() {
  auto m = graph();
  bool validate = false;
  if (m != nullptr) {
    (void)m->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor view) {
      auto v = ParseValidateAssets(view);
      // No graph, or map information that cannot be parsed, counts as validation not being asked
      // for.
      validate = v && *v;
      return Ok();
    });
  }
  return validate;
}

void StaticMap::RegisterAsset(const std::shared_ptr<Asset>& asset) {
  const core::WriterLock lock(assetsMu_);
  // emplace leaves a hash that is already held alone, and Link runs only on a real insertion. A
  // map thus adds one reference per asset, however often it registers it.
  if (assets_.emplace(asset->File()->Hash(), asset).second) {
    asset->Link();
  }
}

void StaticMap::DeregisterAsset(const std::string& hash) {
  const core::WriterLock lock(assetsMu_);
  // Unlink is tied to finding the entry, so a second call for the same hash cannot take away
  // another map's reference.
  if (auto it = assets_.find(hash); it != assets_.end()) {
    it->second->Unlink();
    assets_.erase(it);
  }
}

Result<std::vector<std::string>> StaticMap::ListRegisteredAssets() {
  if (!IsRegistered()) {
    return Fail("assets have not been registered yet");
  }
  const core::ReaderLock lock(assetsMu_);
  std::vector<std::string> out;
  for (const auto& [hash, asset] : assets_) {
    out.push_back(hash);
  }
  return out;
}

std::map<std::string, std::shared_ptr<Asset>> StaticMap::RegisteredAssets() {
  const core::ReaderLock lock(assetsMu_);
  // Returning a copy lets a caller deregister assets while it walks the result, as removing a map
  // does.
  return assets_;
}

bool StaticMap::IsReady() {
  if (!IsRegistered()) {
    return false;
  }
  const core::ReaderLock lock(assetsMu_);
  // A registered map that holds no assets passes this loop and is ready.
  for (const auto& [hash, asset] : assets_) {
    if (!asset->IsReady()) {
      return false;
    }
  }
  return true;
}

// CloudID is left empty here, and the manager fills it in from its deployment table. Without a
// graph, the counts and the timestamp stay 0.
Info StaticMap::MakeInfo() {
  Info info;
  info.Hash = file_->Hash();
  info.Cloud = IsRemote();
  info.Ready = IsReady();
  if (auto m = graph()) {
    (void)m->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor view) {
      info.Nodes = static_cast<std::uint32_t>(view.NumNodes());
      info.Edges = static_cast<std::uint32_t>(view.NumEdges());
      if (auto ts = ParseTimestamp(view)) {
        info.Timestamp = *ts;
      }
      if (auto v = ParseValidateAssets(view)) {
        info.ValidateAssets = *v;
      }
      return Ok();
    });
  }
  return info;
}

Status StaticMap::ExportToTgz(const Context& ctx, const std::string& path) {
  // Held until the archive is finished, so no asset can be deregistered from this map while its
  // file is being packed.
  const core::ReaderLock lock(assetsMu_);
  // Repeats the test of IsReady instead of calling it, because that would take assetsMu_ a second
  // time on this thread.
  bool ready = IsRegistered();
  for (const auto& [hash, asset] : assets_) {
    ready = ready && asset->IsReady();
  }
  if (!ready) {
    return Fail("map is not ready.");
  }
  std::vector<tgz::FileInfo> entries;
  // The "maps/" and "assets/" prefixes are the layout the import looks for.
  entries.push_back({file_->LocalURI(), "maps/" + file_->Hash()});
  for (const auto& [hash, asset] : assets_) {
    entries.push_back({asset->File()->LocalURI(), "assets/" + hash});
  }
  // A fresh temporary beside the target, made here so that nothing else is
  // at its name, renamed onto the target once the archive is whole.
  static std::atomic<unsigned> counter{0};
  const fs::path target(path);
  // For /out/m.tgz in process 42 the first name is /out/.m.tgz.42-0.tmp. The process id separates
  // processes and the counter separates calls within one. Sharing the target's directory matters
  // because rename cannot cross file systems.
  const std::string tmp =
      (target.parent_path() / fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), counter++))
          .string();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Fail(Errorf("create {}: {}", tmp, std::generic_category().message(errno)),
                "error creating compressed archive file");
  }
  ::close(fd);
  if (auto written = tgz::CreateCompressedArchive(ctx, entries, tmp); !written) {
    ::unlink(tmp.c_str());
    return Fail(written.error(), "error creating compressed archive file");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("rename {} to {}: {}", tmp, path, std::generic_category().message(err)),
                "error creating compressed archive file");
  }
  return Ok();
}

}  // namespace tarvo::maps::resources
