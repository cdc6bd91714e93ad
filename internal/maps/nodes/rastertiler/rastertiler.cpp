/*
 * Presents one large pixel plane as a grid of fixed-size raster nodes in a graph map, creating a
 * tile on the first write to it and deleting it once it holds nothing but the unknown color. A
 * write takes a snapshot of the config, turns pixels into tile keys by floor division, gets each
 * tile from the cache or the map, draws in tile-local coordinates, then prunes and reports. The
 * cache is shared with a watcher, which rebuilds it from the tiler's edges at the start and drops
 * tiles as the map announces their deletion. Where both are needed, the map's token comes before
 * the cache lock, so the lock is released before a call to ReadWrite.
 */
#include "internal/maps/nodes/rastertiler/rastertiler.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "corelib/core/serial.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/graph/errors.h"
#include "corelib/graph/events.h"
#include "corelib/graph/transform_edge.h"
#include "internal/maps/common/settings.h"
#include "internal/maps/nodes/rastermap/encoding.h"
#include "internal/maps/nodes/rastermap/layer_node.h"
#include "internal/maps/nodes/rastermap/rastermap.h"

namespace tarvo::maps::rastertiler {

using nlohmann::json;
using rastermap::RasterNode;

namespace {

// Products of a 64-bit tile index and a 64-bit tile size fit in 128 bits, so tile corners are
// computed here first and narrowed later. The __extension__ mark keeps pedantic builds quiet about
// the non-standard type.
__extension__ using Wide = __int128;

// How often a write goes after a tile that the map removed under it.
constexpr int kWriteAttempts = 3;

// Saturates instead of wrapping: 2^63 comes back as 2^63 - 1, and values already in range are
// unchanged.
std::int64_t Clamp64(Wide v) {
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, kMin, kMax));
}

// The defaulted comparison orders by x and then by y, which is what std::map needs, so walks over
// the tiles go column by column.
struct rasterTileKey {
  std::int64_t x = 0;
  std::int64_t y = 0;
  auto operator<=>(const rasterTileKey&) const = default;
};

using ConfigPtr = std::shared_ptr<const RasterTilerConfig>;

// A tiler without a config is written as JSON null, which construct and UnmarshalJSON both accept
// as "no config".
json ConfigJSON(const ConfigPtr& cfg) { return cfg == nullptr ? json(nullptr) : RasterTilerConfigToJSON(*cfg); }

// The absolute pixels of tile (tx, ty), held at the 64-bit limits.
Rect tileAbsoluteBounds(rasterTileKey k, std::int64_t w, std::int64_t h) {
  // The index is widened before the multiplication, as the product may not fit in 64 bits. With w
  // = 256, index -1 gives the half-open span from -256 to 0.
  const Wide x0 = Wide(k.x) * w;
  const Wide y0 = Wide(k.y) * h;
  return Rect{Clamp64(x0), Clamp64(y0), Clamp64(x0 + w), Clamp64(y0 + h)};
}

// The tile key of a node id: the prefix, then "<int>:<int>" (text after the
// second number is ignored).
std::optional<rasterTileKey> parseTileKey(std::string_view tilerID, std::string_view nodeID) {
  // Reads back what tileNodeID writes: for the tiler "a", "a_tile_-3:12" gives x = -3 and y = 12.
  // A number that is absent or does not fit in 64 bits gives nullopt.
  const std::string prefix = std::string(tilerID) + "_tile_";
  // An id equal to the bare prefix is refused too, so there is at least one character left to
  // parse.
  if (nodeID.size() <= prefix.size() || !nodeID.starts_with(prefix)) {
    return std::nullopt;
  }
  std::string_view rest = nodeID.substr(prefix.size());
  rasterTileKey key;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), key.x);
  // The test for the end of the text must stand before the read of *end, since the view need not
  // be followed by a readable character.
  if (ec != std::errc() || end == rest.data() + rest.size() || *end != ':') {
    return std::nullopt;
  }
  const char* second = end + 1;
  auto [end2, ec2] = std::from_chars(second, rest.data() + rest.size(), key.y);
  if (ec2 != std::errc()) {
    return std::nullopt;
  }
  (void)end2;
  return key;
}

// What the tiler shares with its watcher's jobs: the tile cache. The jobs
// hold it, never the tiler, so that no job ends the tiler that owns their
// Serial.
struct TileCache {
  // A copy of the node's id for the jobs, which have no tiler to ask. UnmarshalJSON must change it
  // together with id_, or the rebuild looks up the wrong node.
  std::string tilerID;
  std::optional<logging::Logger> log;
  core::SharedMutex tilesLock;
  // The two maps mirror each other, key to tile and node id to key, and change together under one
  // writer lock.
  std::map<rasterTileKey, std::shared_ptr<RasterNode>> tiles TARVO_GUARDED_BY(tilesLock);
  // The transparent std::less lets find take a string_view without building a string.
  std::map<std::string, rasterTileKey, std::less<>> tilesByID TARVO_GUARDED_BY(tilesLock);

  // A deletion event brings only a node id, so the key comes from the reverse index. Ids of nodes
  // that are not cached tiles are ignored. The tile goes first because its key is read out of the
  // index entry that is erased next.
  void evictFromCacheByNodeID(std::string_view id) {
    core::WriterLock lock(tilesLock);
    if (auto it = tilesByID.find(id); it != tilesByID.end()) {
      tiles.erase(it->second);
      tilesByID.erase(it);
    }
  }
  // Removes the key's entry when it still holds that tile.
  void evictIfSame(rasterTileKey key, const std::shared_ptr<RasterNode>& tile) {
    // Comparing pointers matters because another writer may already have cached a successor under
    // the same key and the same id; that one must stay.
    core::WriterLock lock(tilesLock);
    if (auto it = tiles.find(key); it != tiles.end() && it->second == tile) {
      tilesByID.erase(tile->ID());
      tiles.erase(it);
    }
  }
  void warn(std::string_view message, logging::Fields fields) const {
    if (log) {
      log->warn(message, fields);
    }
  }
};

// The config is an immutable object behind a shared pointer and is replaced as a whole. An
// operation calls getCfg once and works on that snapshot to its end, so the tile size cannot
// change halfway through its arithmetic.
class rasterTilerNode final : public RasterTiler {
 public:
  rasterTilerNode(std::weak_ptr<graph::Map> map, graph::ContentChangeHook hook, std::string id)
      : m_(std::move(map)), reportContentChange_(std::move(hook)), id_(std::move(id)) {
    cache_->tilerID = id_;
  }
  // Covers a tiler that goes away without OnRemoved. After OnRemoved, the same cancel and Finish
  // run a second time.
  ~rasterTilerNode() override { stopWatching(); }

  Status construct(const graph::DataMap& data);
  bool hasLog() const { return log_.has_value(); }
  bool hasConfig() { return getCfg() != nullptr; }
  void warnNoConfig() const {
    if (log_) {
      log_->warn("raster tiler node created without a valid config");
    }
  }
  // Starts the watcher: the rebuild of the cache once the map's token is
  // free, then the map's node deletions.
  void startWatching();

  // Node.
  void AddEdge(graph::XXX /*key*/, std::shared_ptr<graph::Edge> edge) override { edges_.Add(std::move(edge)); }
  void Data(graph::XXX /*key*/, const graph::DataVisitor& visit) const override { visit("cfg", ConfigJSON(getCfg())); }
  void Edges(graph::XXX /*key*/, const graph::EdgeVisitor& visit) const override { edges_.Visit(visit); }
  void ExternalData(graph::XXX /*key*/, const graph::ExternalDataVisitor& /*visit*/) const override {}
  Result<json> GetData(graph::XXX /*key*/, std::string_view name) const override {
    if (name == "cfg") {
      return ConfigJSON(getCfg());
    }
    return Fail(graph::ErrNoSuchData);
  }
  Result<std::shared_ptr<const graph::ExternalData>> GetExternalData(graph::XXX /*key*/,
                                                                     std::string_view /*name*/) const override {
    return Fail(graph::ErrNoSuchData);
  }
  std::string ID() const override { return id_; }
  Result<std::string> MarshalJSON() const override;
  void OnAdded(graph::XXX /*key*/, const Context& /*ctx*/) override { startWatching(); }
  void OnRemoved(graph::XXX /*key*/, const Context& /*ctx*/) override { stopWatching(); }
  void RemoveEdge(graph::XXX /*key*/, std::string_view edgeID) override { edges_.Remove(edgeID); }
  Status SetData(graph::XXX /*key*/, const Context& ctx, std::string_view name, const json& value) override {
    if (name == "cfg") {
      return setConfig(ctx, value);
    }
    return Fail("unknown data key for raster tiler node: {}", name);
  }
  Status SetExternalData(graph::XXX /*key*/, const Context& /*ctx*/, std::string_view /*name*/,
                         std::shared_ptr<const graph::ExternalData> /*reference*/) override {
    return Fail("raster tiler node does not support external data");
  }
  std::string Type() const override { return std::string(kRasterTilerNodeType); }
  Status UnmarshalJSON(std::string_view text) override;
  // The logger is stored twice because the watcher's jobs reach only the cache. The cache's copy
  // has no lock, so it has to be in place before startWatching sends the job that may read it.
  void SetLog(logging::Logger logger) override {
    log_ = logger;
    cache_->log = std::move(logger);
  }

  // Raster operations.
  Status SetImage(const Context& ctx, const Image& image) override;
  Status SetPixel(const Context& ctx, std::int64_t x, std::int64_t y, const Color& color) override;
  Result<Color> GetPixel(std::int64_t x, std::int64_t y) override;
  Result<std::shared_ptr<Image>> CompileImage(const Context& ctx) override;
  void Clear(const Context& ctx) override;

 private:
  // Copies the pointer under the lock; the caller's config then stays alive and unchanged even if
  // setConfig swaps in another.
  ConfigPtr getCfg() const {
    core::ReaderLock lock(cfgLock_);
    return cfg_;
  }
  void report(const Context& ctx) const {
    if (reportContentChange_) {
      reportContentChange_(ctx);
    }
  }
  Status setConfig(const Context& ctx, const json& value);
  Result<std::shared_ptr<RasterNode>> getOrCreateTile(const Context& ctx, rasterTileKey key,
                                                      const RasterTilerConfig& cfg);
  // Runs write on the tile of key, again on a fresh tile when the map
  // removed the one written meanwhile.
  Status writeTile(const Context& ctx, rasterTileKey key, const RasterTilerConfig& cfg,
                   const std::function<Status(RasterNode&)>& write, const std::function<Error(Error)>& gotError);
  void pruneEmptyTiles(const Context& ctx, const std::vector<rasterTileKey>& keys, const RasterTilerConfig& cfg);
  void deleteTile(const Context& ctx, rasterTileKey key);
  void stopWatching();

  // Held weakly so that the tiler does not keep its map alive. Each use locks it and must cope
  // with a map that is gone.
  const std::weak_ptr<graph::Map> m_;
  const graph::ContentChangeHook reportContentChange_;
  rastermap::EdgeTable edges_;
  std::string id_;
  mutable core::SharedMutex cfgLock_;
  ConfigPtr cfg_ TARVO_GUARDED_BY(cfgLock_);
  const std::shared_ptr<TileCache> cache_ = std::make_shared<TileCache>();
  std::optional<logging::Logger> log_;

  core::Mutex watchLock_;
  // Set once and not reset by stopWatching, so one tiler starts its watcher at most once.
  bool watching_ TARVO_GUARDED_BY(watchLock_) = false;
  std::optional<CancelFunc> cancelWatch_ TARVO_GUARDED_BY(watchLock_);
  // Shared with the event queue's consumer, which may outlive the tiler.
  std::shared_ptr<core::Serial> watcher_ TARVO_GUARDED_BY(watchLock_);
};

Status rasterTilerNode::construct(const graph::DataMap& data) {
  // All keys are checked before any value is parsed, so an unknown key fails while the tiler is
  // still untouched.
  for (const auto& entry : data) {
    if (entry.first != "cfg") {
      return Fail("failed to create raster tiler node; unknown data key: {}", entry.first);
    }
  }
  for (const auto& [key, value] : data) {
    if (value.is_null()) {
      continue;  // what an unconfigured tiler writes
    }
    auto parsed = ParseRasterTilerConfig(value);
    if (!parsed) {
      return Fail(parsed.error(), "failed to create raster tiler node; bad config");
    }
    core::WriterLock lock(cfgLock_);
    cfg_ = std::make_shared<const RasterTilerConfig>(std::move(*parsed));
  }
  return Ok();
}

void rasterTilerNode::startWatching() {
  // With the map already gone there is nothing to follow, and watching_ stays false.
  auto map = m_.lock();
  if (map == nullptr) {
    return;
  }
  core::MutexLock lock(watchLock_);
  // NewRasterTilerNode and OnAdded both lead here, and only the first call that finds a live map
  // sets up the watcher.
  if (watching_) {
    return;
  }
  watching_ = true;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancelWatch_ = cancel;
  // Rebuild and evictions go through this one Serial, the rebuild being sent first, so an eviction
  // works on tables that the rebuild has already filled.
  watcher_ = std::make_shared<core::Serial>("raster-tiler");
  std::weak_ptr<graph::Map> weakMap = m_;
  std::shared_ptr<TileCache> cache = cache_;
  // The rebuild waits for the map's token: it runs after the transaction or
  // the reading that brought the tiler in, and so sees every tile edge that
  // came with it.
  (void)watcher_->Send([weakMap, cache, ctx] {
    auto map = weakMap.lock();
    if (map == nullptr) {
      return;
    }
    (void)map->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
      // The job holds no reference to the tiler, so it finds it by id under the token. A tiler
      // that has left the map is not found, and the cache stays as it was.
      auto self = m.GetNode(cache->tilerID);
      if (!self) {
        return Ok();
      }
      auto* tiler = dynamic_cast<rasterTilerNode*>(self->Raw().get());
      if (tiler == nullptr || tiler->cache_ != cache) {
        return Ok();  // another node of that id: this tiler left the map
      }
      // Tiles are gathered before the cache lock is taken, which keeps readers out only for the
      // swap of the tables.
      std::vector<std::pair<rasterTileKey, std::shared_ptr<RasterNode>>> found;
      self->Edges().Run([&](const graph::EdgeAccessor& edge) {
        // getOrCreateTile links a tile with two edges, a transform edge and this one. Following
        // only this type takes such a tile once.
        if (edge.Type() != kContainsTileEdgeType) {
          return true;
        }
        auto to = edge.To();
        if (to.Type() != rastermap::kRasterNodeType) {
          return true;
        }
        auto tile = std::dynamic_pointer_cast<RasterNode>(to.Raw());
        if (tile == nullptr) {
          return true;
        }
        const std::string id = to.ID();
        auto key = parseTileKey(cache->tilerID, id);
        if (!key) {
          cache->warn("failed to parse tile key during cache rebuild; skipping", {{"tile", id}});
          return true;
        }
        found.emplace_back(*key, std::move(tile));
        return true;
      });
      // Clearing and refilling under one writer lock hides the half-filled state from readers. A
      // tile that getOrCreateTile made and cached before this point returns through its
      // contains-tile edge if it is still in the map.
      core::WriterLock tables(cache->tilesLock);
      cache->tiles.clear();
      cache->tilesByID.clear();
      for (auto& [key, tile] : found) {
        // The id must be read first, because the next statement moves the tile pointer away.
        cache->tilesByID.insert_or_assign(tile->ID(), key);
        cache->tiles.insert_or_assign(key, std::move(tile));
      }
      return Ok();
    });
    // The map goes from the reaper's thread should this be its last
    // reference: its nodes may own the Serial that runs this job.
    auto end = std::make_shared<core::EndMark>();
    core::Reap(std::jthread(), end, std::move(map));
    end->set();
  });
  // The queue is opened with the same ctx that stopWatching cancels.
  auto queue = map->Events(ctx);
  std::shared_ptr<core::Serial> serial = watcher_;
  // The consumer only hands the id on to the Serial, so waiting for the cache lock happens there
  // and not in the event queue. It captures the Serial and the cache but not the tiler.
  queue->serve(
      [serial, cache](std::shared_ptr<const graph::mapEvent> event) {
        if (event->EventType != graph::kNodeDeletedEvent) {
          return true;
        }
        // The job gets its own copy of the id, since the event may be gone by the time it runs.
        if (const auto* details = std::get_if<graph::NodeEventDetails>(&event->Details)) {
          (void)serial->Send([cache, id = details->ID] { cache->evictFromCacheByNodeID(id); });
        }
        return true;
      },
      [] {});
}

// Cancels first, so a rebuild running under that ctx is told to stop before Finish is called. The
// pointer is copied out so that Finish runs without watchLock_. If startWatching never got as far
// as creating a watcher, nothing happens.
void rasterTilerNode::stopWatching() {
  std::shared_ptr<core::Serial> watcher;
  {
    core::MutexLock lock(watchLock_);
    if (cancelWatch_) {
      (*cancelWatch_)();
    }
    watcher = watcher_;
  }
  if (watcher != nullptr) {
    watcher->Finish();
  }
}

// ordered_json keeps the order of insertion, so the record reads id, type, edges, data. The
// config's own keys come out sorted, because they pass through a plain json object first.
Result<std::string> rasterTilerNode::MarshalJSON() const {
  nlohmann::ordered_json out;
  out["id"] = id_;
  out["type"] = kRasterTilerNodeType;
  out["edges"] = edges_.Record();
  nlohmann::ordered_json data;
  data["cfg"] = nlohmann::ordered_json(ConfigJSON(getCfg()));
  out["data"] = std::move(data);
  return out.dump();
}

// A record without an id keeps the current one, and a null cfg keeps the current config. Unlike
// setConfig, this neither clears tiles nor reports a change.
Status rasterTilerNode::UnmarshalJSON(std::string_view text) {
  auto record = rastermap::ReadLayerRecord(text);
  if (!record) {
    return Fail(record.error());
  }
  if (record->id) {
    id_ = *record->id;
    cache_->tilerID = id_;
  }
  if (!record->cfg.is_null()) {
    auto parsed = ParseRasterTilerConfig(record->cfg);
    if (!parsed) {
      return Fail(parsed.error(), "error parsing raster tiler config in data");
    }
    core::WriterLock lock(cfgLock_);
    cfg_ = std::make_shared<const RasterTilerConfig>(std::move(*parsed));
  }
  return Ok();
}

// Parses before touching anything, so a bad value leaves the old config in force. Unlike
// construct, it does not skip null but hands it to the parser.
Status rasterTilerNode::setConfig(const Context& ctx, const json& value) {
  auto parsed = ParseRasterTilerConfig(value);
  if (!parsed) {
    return Fail(parsed.error(), "failed to set raster tiler config");
  }
  auto next = std::make_shared<const RasterTilerConfig>(std::move(*parsed));
  ConfigPtr old;
  {
    core::WriterLock lock(cfgLock_);
    old = cfg_;
    cfg_ = next;
  }
  // Tiles made under the old config may have another size, resolution or format, so a real change
  // drops them all. The new config is already published here, so a write that starts during the
  // clear uses it. Setting an equal config keeps the tiles and reports nothing.
  if (!IsEqual(old.get(), next.get())) {
    Clear(ctx);
    report(ctx);
  }
  return Ok();
}

// Copies the ids and releases the cache lock before asking for the map's token. The rebuild takes
// the two in the order token, then lock; holding the lock while waiting for the token could
// deadlock with it.
void rasterTilerNode::Clear(const Context& ctx) {
  std::vector<std::string> ids;
  {
    core::ReaderLock lock(cache_->tilesLock);
    for (const auto& entry : cache_->tilesByID) {
      ids.push_back(entry.first);
    }
  }
  if (auto map = m_.lock(); map != nullptr && !ids.empty()) {
    (void)map->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
      for (const auto& id : ids) {
        // A failed delete is logged and the loop goes on, so one stubborn tile does not keep the
        // others in the map.
        if (auto deleted = m.DeleteNode(id); !deleted && log_) {
          log_->warn("failed to delete raster tile during clear", {{"tile", id}, {"error", deleted.error()}});
        }
      }
      return Ok();
    });
  }
  // Runs even when the map is gone, so the cache ends up empty in that case too.
  core::WriterLock lock(cache_->tilesLock);
  cache_->tiles.clear();
  cache_->tilesByID.clear();
}

// Looks in the cache, then in the map under its token, and creates the tile only if both lack it.
// The cache lock is not held during the map call, so the cache is checked once more before the
// result is stored.
Result<std::shared_ptr<RasterNode>> rasterTilerNode::getOrCreateTile(const Context& ctx, rasterTileKey key,
                                                                     const RasterTilerConfig& cfg) {
  {
    core::ReaderLock lock(cache_->tilesLock);
    // Evictions arrive later through the watcher, so a cached tile may already be out of the map.
    // Removed() catches that, and the call goes on to the map.
    if (auto it = cache_->tiles.find(key); it != cache_->tiles.end() && !it->second->Removed()) {
      return it->second;
    }
  }
  auto map = m_.lock();
  if (map == nullptr) {
    return Fail("raster tiler is not in a map");
  }
  std::shared_ptr<RasterNode> tile;
  auto run = map->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    const std::string id = tileNodeID(id_, key.x, key.y);
    // Another writer may have created the tile between the cache miss and this point, or a loaded
    // tile may not have reached the cache yet. Looking it up under the token avoids a second node
    // with the same id.
    if (auto existing = m.GetNode(id)) {
      tile = std::dynamic_pointer_cast<RasterNode>(existing->Raw());
      if (tile == nullptr) {
        return Fail("existing tile node does not implement RasterNode");
      }
      return Ok();
    }
    // A tile counts its pixels from 0 in its own frame; its place in the plane is carried by the
    // transform edge below, not by its config.
    RasterMapConfig tileCfg;
    tileCfg.MinX = 0;
    tileCfg.MaxX = cfg.TileWidth;
    tileCfg.MinY = 0;
    tileCfg.MaxY = cfg.TileHeight;
    tileCfg.ResolutionX = cfg.ResolutionX;
    tileCfg.ResolutionY = cfg.ResolutionY;
    tileCfg.PixelFormat = cfg.PixelFormat;
    tileCfg.ImageFormat = cfg.ImageFormat;
    std::vector<graph::NodeOption> options;
    if (log_) {
      options.push_back(graph::WithNodeLogger(*log_));
    }
    auto [node, added] = m.AddNewNode(id, std::string(rastermap::kRasterNodeType),
                                      {{"cfg", RasterMapConfigToJSON(tileCfg)}}, {}, options);
    if (!added) {
      return Fail(added.error(), "failed to create raster tile node");
    }
    // Computed in doubles from the start, so the pixel product cannot overflow an integer. With
    // TileWidth 256, key.x = -2 and ResolutionX 0.05, tx is -25.6.
    const double tx = static_cast<double>(cfg.TileWidth) * static_cast<double>(key.x) * cfg.ResolutionX;
    const double ty = static_cast<double>(cfg.TileHeight) * static_cast<double>(key.y) * cfg.ResolutionY;
    // A row-major 4x4 matrix: identity rotation, with the translation in the last column and no
    // shift in z.
    const json matrix = {1, 0, 0, tx, 0, 1, 0, ty, 0, 0, 1, 0, 0, 0, 0, 1};
    if (auto [edge, linked] =
            m.AddNewEdge(id_, id, std::string(graph::kTransformEdgeType), {{std::string(graph::kTransformMatrixKey), matrix}}, {}, {});
        !linked) {
      return Fail(linked.error(), "failed to create transform edge for raster tile");
    }
    // This is the edge the rebuild follows; a tile without it would not be found again after the
    // map is loaded.
    if (auto [edge, linked] = m.AddNewEdge(id_, id, std::string(kContainsTileEdgeType), {}, {}, {}); !linked) {
      return Fail(linked.error(), "failed to create contains-tile edge for raster tile");
    }
    tile = std::dynamic_pointer_cast<RasterNode>(node->Raw());
    if (tile == nullptr) {
      return Fail("newly created tile node does not implement RasterNode");
    }
    return Ok();
  });
  if (!run) {
    return Fail(run.error());
  }
  core::WriterLock lock(cache_->tilesLock);
  // Two callers can get here with the same key, as the cache lock was free during the map call.
  // Both must end up with the same tile object.
  if (auto it = cache_->tiles.find(key); it != cache_->tiles.end() && !it->second->Removed()) {
    return it->second;  // the first one cached wins
  }
  // An entry still present here holds a removed tile. Its id leaves the reverse index before the
  // slot is overwritten, so that no id is left pointing at a tile it does not name.
  if (auto it = cache_->tiles.find(key); it != cache_->tiles.end()) {
    cache_->tilesByID.erase(it->second->ID());
  }
  cache_->tiles.insert_or_assign(key, tile);
  cache_->tilesByID.insert_or_assign(tile->ID(), key);
  return tile;
}

// The write may run more than once, each time on the current tile, so it must not depend on having
// run before. Only a failure to get the tile passes through gotError; an error from the write is
// returned as it is.
Status rasterTilerNode::writeTile(const Context& ctx, rasterTileKey key, const RasterTilerConfig& cfg,
                                  const std::function<Status(RasterNode&)>& write,
                                  const std::function<Error(Error)>& gotError) {
  for (int attempt = 1;; ++attempt) {
    auto tile = getOrCreateTile(ctx, key, cfg);
    if (!tile) {
      return Fail(gotError(tile.error()));
    }
    if (auto written = write(**tile); !written) {
      return written;
    }
    // A write into a tile the map has removed meanwhile is not in the map:
    // the tile goes from the cache and the write goes into its successor.
    if (!(*tile)->Removed() || attempt == kWriteAttempts) {
      return Ok();
    }
    cache_->evictIfSame(key, *tile);
  }
}

Status rasterTilerNode::SetImage(const Context& ctx, const Image& image) {
  const ConfigPtr cfg = getCfg();
  if (cfg == nullptr) {
    return Fail("raster tiler has no config");
  }
  const Rect& b = image.Bounds();
  // An empty image touches no tile but still counts as a change. Past this point X1 - 1 and Y1 - 1
  // are the last pixels inside the image.
  if (b.Empty()) {
    report(ctx);
    return Ok();
  }
  const std::int64_t w = cfg->TileWidth;
  const std::int64_t h = cfg->TileHeight;
  // The far edge is exclusive, hence the - 1. With w = 256, an image from X0 = -10 to X1 = 300
  // covers tiles -1, 0 and 1, while one ending at 256 stops at tile 0.
  const std::int64_t tx0 = pixelToTile(b.X0, w), tx1 = pixelToTile(b.X1 - 1, w);
  const std::int64_t ty0 = pixelToTile(b.Y0, h), ty1 = pixelToTile(b.Y1 - 1, h);
  std::vector<rasterTileKey> touched;
  // Both loops leave by equality before the increment, so a last index at the top of the 64-bit
  // range does not overflow.
  for (std::int64_t tx = tx0;; ++tx) {
    for (std::int64_t ty = ty0;; ++ty) {
      const rasterTileKey key{tx, ty};
      const Rect tileRect = tileAbsoluteBounds(key, w, h);
      const Rect in = b.Intersect(tileRect);
      if (!in.Empty()) {
        // Moves the overlap into the tile's own frame. For X0 = -10 in tile -1 of width 256, the
        // tile starts at -256, so the local span is 246 to 256. The source position passed to
        // DrawInto stays absolute.
        const Rect local{Clamp64(Wide(in.X0) - tileRect.X0), Clamp64(Wide(in.Y0) - tileRect.Y0),
                         Clamp64(Wide(in.X1) - tileRect.X0), Clamp64(Wide(in.Y1) - tileRect.Y0)};
        auto written = writeTile(
            ctx, key, *cfg, [&](RasterNode& tile) -> Status {
              if (auto drawn = tile.DrawInto(ctx, local, image, in.X0, in.Y0); !drawn) {
                return Fail(drawn.error(), "failed to draw into tile ({}, {})", tx, ty);
              }
              return Ok();
            },
            [&](Error cause) { return Error(fmt::format("failed to get or create tile ({}, {})", tx, ty), std::move(cause)); });
        if (!written) {
          return written;
        }
        touched.push_back(key);
      }
      if (ty == ty1) {
        break;
      }
    }
    if (tx == tx1) {
      break;
    }
  }
  // Drawing can leave a tile entirely in the unknown color, so pruning waits until the whole image
  // is down. The change is reported once for the image, not once per tile.
  pruneEmptyTiles(ctx, touched, *cfg);
  report(ctx);
  return Ok();
}

Status rasterTilerNode::SetPixel(const Context& ctx, std::int64_t x, std::int64_t y, const Color& color) {
  const ConfigPtr cfg = getCfg();
  if (cfg == nullptr) {
    return Fail("raster tiler has no config");
  }
  // Floor division keeps the local offset non-negative left of the origin: with width 256, x = -1
  // falls in tile -1, which starts at -256, and lx is 255.
  const rasterTileKey key{pixelToTile(x, cfg->TileWidth), pixelToTile(y, cfg->TileHeight)};
  const Rect tileRect = tileAbsoluteBounds(key, cfg->TileWidth, cfg->TileHeight);
  const auto lx = static_cast<std::int64_t>(Wide(x) - tileRect.X0);
  const auto ly = static_cast<std::int64_t>(Wide(y) - tileRect.Y0);
  auto written = writeTile(
      ctx, key, *cfg, [&](RasterNode& tile) { return tile.SetPixel(ctx, lx, ly, color); },
      [](Error cause) { return Error("failed to get or create tile for SetPixel", std::move(cause)); });
  if (!written) {
    return written;
  }
  // Writing the unknown color to an absent tile creates it first; if the tile then holds only that
  // color, it is removed again here.
  pruneEmptyTiles(ctx, {key}, *cfg);
  report(ctx);
  return Ok();
}

// Reads go to the cache alone and create no tile. Without a config the answer is transparent
// black; where no tile exists it is the config's unknown color.
Result<Color> rasterTilerNode::GetPixel(std::int64_t x, std::int64_t y) {
  const ConfigPtr cfg = getCfg();
  if (cfg == nullptr) {
    return Color::FromNRGBA(0, 0, 0, 0);
  }
  const rasterTileKey key{pixelToTile(x, cfg->TileWidth), pixelToTile(y, cfg->TileHeight)};
  // The copied pointer keeps the tile alive after the lock is released, even if it is evicted
  // before the read below.
  std::shared_ptr<RasterNode> tile;
  {
    core::ReaderLock lock(cache_->tilesLock);
    if (auto it = cache_->tiles.find(key); it != cache_->tiles.end()) {
      tile = it->second;
    }
  }
  if (tile == nullptr) {
    return Color::FromNRGBA(cfg->EffectiveUnknownColor());
  }
  const Rect tileRect = tileAbsoluteBounds(key, cfg->TileWidth, cfg->TileHeight);
  return tile->GetPixel(static_cast<std::int64_t>(Wide(x) - tileRect.X0),
                        static_cast<std::int64_t>(Wide(y) - tileRect.Y0));
}

void rasterTilerNode::pruneEmptyTiles(const Context& ctx, const std::vector<rasterTileKey>& keys,
                                      const RasterTilerConfig& cfg) {
  // A tile of only this color can go without changing what is seen, because GetPixel and
  // CompileImage give the same color where a tile is absent.
  const Color unknown = Color::FromNRGBA(cfg.EffectiveUnknownColor());
  std::vector<rasterTileKey> empty;
  {
    core::ReaderLock lock(cache_->tilesLock);
    for (const auto& key : keys) {
      if (auto it = cache_->tiles.find(key); it != cache_->tiles.end() && it->second->IsAllColor(unknown)) {
        empty.push_back(key);
      }
    }
  }
  // Deletion waits until the reader lock is released: deleteTile takes the map's token and then
  // the writer lock, which this thread could not get while still reading.
  for (const auto& key : empty) {
    deleteTile(ctx, key);
  }
}

void rasterTilerNode::deleteTile(const Context& ctx, rasterTileKey key) {
  std::shared_ptr<RasterNode> tile;
  {
    core::ReaderLock lock(cache_->tilesLock);
    if (auto it = cache_->tiles.find(key); it != cache_->tiles.end()) {
      tile = it->second;
    }
  }
  if (tile == nullptr) {
    return;
  }
  const std::string id = tile->ID();
  if (auto map = m_.lock()) {
    (void)map->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
      if (auto deleted = m.DeleteNode(id); !deleted && log_) {
        log_->warn("failed to delete empty raster tile", {{"tile", id}, {"error", deleted.error()}});
      }
      return Ok();
    });
  }
  // Passing the pointer as well as the key spares a new tile that another writer cached while this
  // one was being deleted.
  cache_->evictIfSame(key, tile);
}

// Merges the cached tiles into one image that spans the smallest and largest tile. The reader lock
// is held throughout, so the tiles copied are the same ones the bounds were taken from.
Result<std::shared_ptr<Image>> rasterTilerNode::CompileImage(const Context& /*ctx*/) {
  const ConfigPtr cfg = getCfg();
  if (cfg == nullptr) {
    return Fail("raster tiler has no config");
  }
  const auto kind = rastermap::pixelKindOf(cfg->PixelFormat);
  core::ReaderLock lock(cache_->tilesLock);
  // No tiles is not an error: the result is a null image.
  if (cache_->tiles.empty()) {
    return std::shared_ptr<Image>();
  }
  const std::int64_t w = cfg->TileWidth;
  const std::int64_t h = cfg->TileHeight;
  // The limits start reversed, so the first tile replaces all four. With 256-pixel tiles at (-1,
  // 0) and (1, 0), x runs from -256 to 512 and y from 0 to 256, which gives 768 by 256 pixels.
  Wide x0 = std::numeric_limits<std::int64_t>::max(), y0 = x0;
  Wide x1 = std::numeric_limits<std::int64_t>::min(), y1 = x1;
  for (const auto& entry : cache_->tiles) {
    const Wide tx = Wide(entry.first.x) * w;
    const Wide ty = Wide(entry.first.y) * h;
    x0 = std::min(x0, tx);
    y0 = std::min(y0, ty);
    x1 = std::max(x1, tx + w);
    y1 = std::max(y1, ty + h);
  }
  // Each side is below 2^65 and the cap is 2^27: compare by division first.
  const Wide width = x1 - x0;
  const Wide height = y1 - y0;
  // The product is evaluated only when both sides are within the cap, so it stays at or below
  // 2^54. Multiplying unchecked sides could overflow even 128 bits.
  if (width > kMaxImagePixels || height > kMaxImagePixels || width * height > kMaxImagePixels) {
    return Fail("compiled raster image would exceed maximum pixel count");
  }
  if (!kind) {
    return Fail("unknown pixel format: {}", cfg->PixelFormat);
  }
  const Rect bounds{Clamp64(x0), Clamp64(y0), Clamp64(x1), Clamp64(y1)};
  auto composite = Image::New(*kind, bounds);
  if (!composite) {
    return Fail(composite.error(), "failed to allocate composite image");
  }
  // Gaps between tiles, and tiles that have no image yet, keep this fill.
  composite->Fill(Color::FromNRGBA(cfg->EffectiveUnknownColor()));
  for (const auto& [key, tile] : cache_->tiles) {
    // A snapshot: writers replace tile images, never change one handed out.
    auto image = tile->Image();
    if (image == nullptr) {
      continue;
    }
    CopyImage(*composite, tileAbsoluteBounds(key, w, h), *image, image->Bounds().X0, image->Bounds().Y0);
  }
  return std::make_shared<Image>(std::move(*composite));
}

}  // namespace

// The size must not be zero. Plain division truncates toward zero and would put pixels -255 to 255
// all into tile 0 for a size of 256.
std::int64_t pixelToTile(std::int64_t pixel, std::int64_t size) {
  // Floor division in integers: exact over the whole 64-bit range.
  std::int64_t q = pixel / size;
  // With size 256, pixel -1 has quotient 0 and remainder -1, and the correction makes it -1. Pixel
  // -256 divides evenly and stays at -1.
  if ((pixel % size != 0) && ((pixel < 0) != (size < 0))) {
    --q;
  }
  return q;
}

// parseTileKey must be able to read this form back. If the two drift apart, the rebuild logs the
// tiles and leaves them out of the cache.
std::string tileNodeID(std::string_view tilerID, std::int64_t tx, std::int64_t ty) {
  return fmt::format("{}_tile_{}:{}", tilerID, tx, ty);
}

Result<std::shared_ptr<graph::Node>> NewRasterTilerNode(std::weak_ptr<graph::Map> map,
                                                        graph::ContentChangeHook reportContentChange,
                                                        const std::string& id, const std::string& /*nodeType*/,
                                                        const graph::DataMap& data,
                                                        const graph::ExternalDataMap& /*externalData*/,
                                                        std::span<const graph::NodeOption> options) {
  if (id.empty()) {
    return Fail("empty id");
  }
  auto node = std::make_shared<rasterTilerNode>(std::move(map), std::move(reportContentChange), id);
  auto built = rastermap::BuildLayerNode(node, options, data, "raster tiler node created without a valid logger");
  // Only a node that was built successfully gets a watcher.
  if (built) {
    // A tiler read from the map's JSON form gets no OnAdded: it starts
    // following the map from here, as one that is added does.
    node->startWatching();
  }
  return built;
}

}  // namespace tarvo::maps::rastertiler
