/*
 * Spreads point frames over a grid of tile nodes in the same map. InsertFrame groups the points by
 * tile, shifts them into the tile's local frame and passes them on; createNewTileGroup makes a
 * missing tile and links it with a transform edge and a containment edge. The tiler keeps no
 * voxels or tile list itself: tiles are found again through the containment edges, and
 * CompilePoints uses the transform edges to move voxels back into the tiler's frame. Tile work
 * runs inside ReadWrite of the map and is skipped once the map is gone.
 */
#include "internal/maps/nodes/voxeltiler/voxeltiler.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/graph/errors.h"
#include "corelib/graph/transform_edge.h"
#include "corelib/transform/transform.h"
#include "internal/maps/nodes/external-voxelmap/external_voxelmap.h"
#include "internal/maps/nodes/voxelmap/edge_table.h"
#include "internal/maps/nodes/voxelmap/voxelmap.h"

namespace tarvo::maps::voxeltiler {

namespace {

using json = nlohmann::json;
using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
constexpr const char* kMustIngest = "can't write data to tiler node, must ingest points";
// Tile indices beyond this are refused: a product with the side then stays
// far inside the range of doubles and of 64-bit integers.
constexpr double kMaxTileIndex = 4611686018427387904.0;  // 2^62

// Tiles are ordinary nodes of the map and not members of this class. Which type they must have is
// decided by storeExternally_ at each use, not when the tile was made.
class voxelTilerNode final : public VoxelTilerNode {
 public:
  voxelTilerNode(std::weak_ptr<graph::Map> map, graph::ContentChangeHook report, std::string id)
      : m_(std::move(map)), report_(std::move(report)), id_(std::move(id)) {}

  void AddEdge(graph::XXX /*key*/, std::shared_ptr<graph::Edge> edge) override { edges_.Add(std::move(edge)); }
  void Data(graph::XXX /*key*/, const graph::DataVisitor& visit) const override {
    // The visitor returns false to stop, in which case the second entry is not offered.
    if (visit("cfg", cfgJSON())) {
      visit("storeExternally", json(storeExternally_));
    }
  }
  void Edges(graph::XXX /*key*/, const graph::EdgeVisitor& visit) const override { edges_.Visit(visit); }
  void ExternalData(graph::XXX /*key*/, const graph::ExternalDataVisitor& /*visit*/) const override {}
  Result<json> GetData(graph::XXX /*key*/, std::string_view name) const override {
    if (name == "cfg") {
      return cfgJSON();
    }
    if (name == "storeExternally") {
      return json(storeExternally_);
    }
    return Fail(graph::ErrNoSuchData);
  }
  Result<std::shared_ptr<const graph::ExternalData>> GetExternalData(graph::XXX /*key*/,
                                                                     std::string_view /*name*/) const override {
    return Fail(graph::ErrNoSuchData);
  }
  std::string ID() const override { return id_; }
  Result<std::string> MarshalJSON() const override;
  void OnAdded(graph::XXX /*key*/, const Context& /*ctx*/) override {}
  void OnRemoved(graph::XXX /*key*/, const Context& /*ctx*/) override {}
  void RemoveEdge(graph::XXX /*key*/, std::string_view edgeID) override { edges_.Remove(edgeID); }
  Status SetData(graph::XXX /*key*/, const Context& ctx, std::string_view name, const json& value) override;
  Status SetExternalData(graph::XXX /*key*/, const Context& /*ctx*/, std::string_view /*name*/,
                         std::shared_ptr<const graph::ExternalData> /*reference*/) override {
    return Fail(kMustIngest);
  }
  std::string Type() const override { return std::string(kVoxelTilerNodeType); }
  Status UnmarshalJSON(std::string_view text) override;
  void SetLog(logging::Logger logger) override {
    log_ = std::move(logger);
    hasLog_ = true;
  }

  void InsertFrame(const Context& ctx, const IngestionMessage& frame) override;
  void SetVoxelConfig(const VoxelMapConfig& config) override { cfg_ = std::make_shared<VoxelMapConfig>(config); }
  void Clear(const Context& ctx) override;
  graph::Iter<Result<Point>> CompilePoints(const Context& ctx) override;
  std::uint32_t NodeCount(const Context& ctx) override;
  void SetStoreVoxelsExternally() override { storeExternally_ = true; }

  bool HasLog() const { return hasLog_; }
  bool HasConfig() const { return cfg_ != nullptr; }
  const logging::Logger& Log() const { return log_; }
  void SetConfig(std::shared_ptr<VoxelMapConfig> cfg) { cfg_ = std::move(cfg); }
  void SetStore(bool v) { storeExternally_ = v; }

 private:
  // Null stands for "no settings", so that the "cfg" key is present in records and reads.
  json cfgJSON() const { return cfg_ ? VoxelMapConfigToJSON(*cfg_) : json(nullptr); }
  std::string expectedType() const {
    return std::string(storeExternally_ ? externalvoxelmap::kExternalVoxelNodeType : voxelmap::kVoxelNodeType);
  }
  Result<PointIngestor*> confirmCorrectTileType(const graph::NodeAccessor& n) const;
  void createNewTileGroup(const Context& ctx, const graph::MapAccessor& m, const TileID& tile, double side,
                          std::vector<Point> points);
  void deleteEmptyTiles(const Context& ctx);
  Status clearTiles(const Context& ctx);
  // The targets of the tiler's "contains.tile" edges.
  std::vector<graph::NodeAccessor> tiles(const graph::MapAccessor& m) const;

  // Weak, because the map holds this node and a strong pointer back could keep both alive. Each
  // use locks it and gives up if the map is gone.
  std::weak_ptr<graph::Map> m_;
  graph::ContentChangeHook report_;
  voxelmap::EdgeTable edges_;
  std::string id_;
  std::shared_ptr<VoxelMapConfig> cfg_;
  logging::Logger log_;
  bool hasLog_ = false;
  bool storeExternally_ = false;
};

// Copies the accessors into a vector, so that callers can delete tiles in their loops without
// disturbing the walk over the edges. A tiler that is not in the map gets an empty list.
std::vector<graph::NodeAccessor> voxelTilerNode::tiles(const graph::MapAccessor& m) const {
  std::vector<graph::NodeAccessor> out;
  auto self = m.GetNode(id_);
  if (!self) {
    return out;
  }
  self->EdgesOut().Run([&](const graph::EdgeAccessor& e) {
    // Each tile is also the target of a transform edge; without this filter it would be listed
    // twice.
    if (e.Type() == kContainsTileEdgeType) {
      out.push_back(e.To());
    }
    return true;
  });
  return out;
}

// Checks the type name, then the interface that the storage mode needs, then the ingestor. The
// pointer returned belongs to the node, so it must not be used after the tile is deleted.
Result<PointIngestor*> voxelTilerNode::confirmCorrectTileType(const graph::NodeAccessor& n) const {
  const std::string expected = expectedType();
  if (n.Type() != expected) {
    return Fail("unexpected tile type; expected: {}, got: {}", expected, n.Type());
  }
  auto raw = n.Raw();
  if (!storeExternally_ && dynamic_cast<voxelmap::VoxelNode*>(raw.get()) == nullptr) {
    return Fail("failed to create correct voxel node type for tile");
  }
  if (storeExternally_ && dynamic_cast<externalvoxelmap::ExternalDataVoxelNode*>(raw.get()) == nullptr) {
    return Fail("failed to create correct external data voxel node type for tile");
  }
  auto* ingestor = dynamic_cast<PointIngestor*>(raw.get());
  if (ingestor == nullptr) {
    return Fail("failed to create node of correct point ingestor type for tile");
  }
  return ingestor;
}

// A 4x4 identity written row by row, with the shift in the last column. Index (1, 0, -2) with side
// 8 puts 8, 0 and -16 at positions 3, 7 and 11.
json tileMatrix(const Key& k, double s) {
  const auto [x, y, z] = k;
  return json::array({1, 0, 0, double(x) * s, 0, 1, 0, double(y) * s, 0, 0, 1, double(z) * s, 0, 0, 0, 1});
}

// The node comes first, as both edges need it, and the points go in last. A failure on the way is
// logged and ends this group without inserting its points; the caller carries on with the next
// tile.
void voxelTilerNode::createNewTileGroup(const Context& ctx, const graph::MapAccessor& m, const TileID& tile,
                                        double side, std::vector<Point> points) {
  const std::string name = tile.String();
  auto fail = [&](std::string_view msg, const Error& e) { log_.error(msg, {{"tile", name}, {"error", e}}); };
  std::optional<graph::NodeAccessor> node;
  // cfg_ is dereferenced here, which relies on the check at the start of InsertFrame. The tile
  // receives a copy of the settings as they are now.
  auto added = m.AddNewNode(name, expectedType(), {}, {},
                            {graph::WithNodeLogger(log_), voxelmap::WithVoxelConfig(*cfg_)});
  if (added.second) {
    node = added.first;
  } else if (added.second.error().is(graph::ErrExists)) {
    // The map can hold a node of this name that has no containment edge from this tiler, so
    // tiles() did not list it. Such a node is taken over if its type fits.
    auto existing = m.GetNode(name);
    if (!existing) {
      return fail("failed to create new tile while inserting", existing.error());
    }
    node = *existing;
  } else {
    return fail("failed to create new tile while inserting", added.second.error());
  }
  auto ingestor = confirmCorrectTileType(*node);
  if (!ingestor) {
    return fail("failed to create correct tile type while inserting", ingestor.error());
  }
  // This matrix is the inverse of the shift that InsertFrame applied to the points, and
  // CompilePoints cannot place the tile without it.
  auto transformEdge = m.AddNewEdge(id_, name, std::string(graph::kTransformEdgeType),
                                    {{std::string(graph::kTransformMatrixKey),
                                      tileMatrix({tile.X, tile.Y, tile.Z}, side)}},
                                    {}, {});
  if (!transformEdge.second) {
    return fail("failed to create transform edge for new tile", transformEdge.second.error());
  }
  // This edge makes the node a tile: without it, tiles() would not find the node for later frames,
  // pruning or clearing.
  auto contains = m.AddNewEdge(id_, name, std::string(kContainsTileEdgeType), {}, {}, {});
  if (!contains.second) {
    return fail("failed to create containment edge for new tile", contains.second.error());
  }
  (*ingestor)->InsertFrame(ctx, *CompileIngestionMessage(std::move(points), name));
}

// One ReadWrite covers the whole frame: grouping, inserting, removing tiles the frame missed when
// refresh is on, then pruning. Callers get no status; problems appear only in the log.
void voxelTilerNode::InsertFrame(const Context& ctx, const IngestionMessage& frame) {
  if (cfg_ == nullptr) {
    log_.error("failed to insert frame into tiler; no voxel configuration set");
    return;
  }
  // Settings given by an option are not checked on the way in; a depth or
  // resolution no octree can have has no tiling.
  const double s = cfg_->OctreeResolution * std::ldexp(1.0, static_cast<int>(std::clamp<std::int64_t>(cfg_->OctreeDepth, -1, 64)));
  // Depth 4 with resolution 0.5 gives a side of 0.5 * 16 = 8. The clamp above only keeps the cast
  // to int in range, so the depth itself is tested here; the tests on s refuse a resolution that
  // is zero, negative or not finite.
  if (cfg_->OctreeDepth < 0 || cfg_->OctreeDepth > 15 || !std::isfinite(s) || !(s > 0)) {
    log_.error("failed to insert frame into tiler; invalid voxel configuration",
               {{"depth", cfg_->OctreeDepth}, {"resolution", cfg_->OctreeResolution}});
    return;
  }
  auto map = m_.lock();
  if (map == nullptr) {
    return;
  }
  (void)map->ReadWrite(ctx, [&](const Context& tx, graph::MapAccessor m) -> Status {
    // Ordered by index, so tiles are handled in the same order however the points arrive.
    std::map<Key, std::vector<Point>> groups;
    std::size_t dropped = 0;
    for (const Point& p : frame.GetPoints()) {
      const auto loc = p.Location();
      // Adding 0.5 centres each tile on its index times the side. With s = 8, tile 0 covers -4 up
      // to but not including 4: 3.9 gives floor(0.9875) = 0, while 4 gives floor(1.0) = 1.
      const double q[3] = {std::floor(loc.X / s + 0.5), std::floor(loc.Y / s + 0.5), std::floor(loc.Z / s + 0.5)};
      bool ok = true;
      // Must come before the casts below, since converting a NaN or a value too large for 64 bits
      // is undefined. One bad axis is enough to drop the point.
      for (double v : q) {
        ok = ok && std::isfinite(v) && std::fabs(v) < kMaxTileIndex;
      }
      if (!ok) {
        ++dropped;
        continue;
      }
      const Key k{static_cast<std::int64_t>(q[0]), static_cast<std::int64_t>(q[1]), static_cast<std::int64_t>(q[2])};
      Point local = p;
      // Relative to the tile's centre: with s = 8, x = 5 falls in tile 1 and becomes 5 - 8 = -3.
      // The rest of the point, such as its colour, comes along with the copy.
      local.SetLocation(loc.X - q[0] * s, loc.Y - q[1] * s, loc.Z - q[2] * s);
      groups[k].push_back(local);
    }
    // Logged once per frame with a count, so that a bad frame does not write one line per point.
    if (dropped > 0) {
      log_.error("points outside any tile dropped", {{"tile", id_}, {"count", dropped}});
    }
    std::map<std::string, graph::NodeAccessor> existing;
    // Taken before any tile is made, so a name missing here means that the tile still has to be
    // linked.
    for (auto& t : tiles(m)) {
      existing.emplace(t.ID(), t);
    }
    std::set<std::string> touched;
    for (auto& [k, points] : groups) {
      const TileID tile{id_, std::get<0>(k), std::get<1>(k), std::get<2>(k)};
      const std::string name = tile.String();
      if (auto it = existing.find(name); it != existing.end()) {
        // A tile of the wrong type ends the frame: later groups, the refresh and the pruning are
        // skipped. A failure in createNewTileGroup, by contrast, costs only its own group.
        if (it->second.Type() != expectedType()) {
          log_.error("failed to read tile while inserting; node wasn't the right type",
                     {{"tile", id_}, {"type", kVoxelTilerNodeType}});
          return Fail("failed to read tile while inserting; node wasn't the right type");
        }
        auto* ingestor = dynamic_cast<PointIngestor*>(it->second.Raw().get());
        if (ingestor == nullptr) {
          log_.error("failed to read tile while inserting; tile didn't cast into ingestor",
                     {{"tile", id_}, {"type", kVoxelTilerNodeType}});
          return Fail("failed to read tile while inserting; tile didn't cast into ingestor");
        }
        ingestor->InsertFrame(tx, *CompileIngestionMessage(std::move(points), name));
      } else {
        (void)map->ReadWrite(tx, [&](const Context& inner, graph::MapAccessor nested) -> Status {
          createNewTileGroup(inner, nested, tile, s, std::move(points));
          return Ok();
        });
      }
      touched.insert(name);
    }
    // A tile applies refresh only when it gets a frame. Tiles that got no points are not called,
    // so their old content has to be removed here by deleting them.
    if (cfg_->RefreshOctree) {
      for (auto& t : tiles(m)) {
        if (t.Type() != expectedType()) {
          // A tile of the wrong type is logged and left in the map.
          log_.error("failed to read tile while clearing; node wasn't the right type", {{"tile", t.ID()}});
        } else if (!touched.contains(t.ID())) {
          (void)m.DeleteNode(t.ID());
        }
      }
    }
    // Comes last, so that it sees the tiles as the frame and the refresh left them.
    deleteEmptyTiles(tx);
    return Ok();
  });
}

// Deletes tiles that hold nothing below the root. The ids are gathered first and the nodes deleted
// after the loop.
void voxelTilerNode::deleteEmptyTiles(const Context& ctx) {
  auto map = m_.lock();
  if (map == nullptr) {
    return;
  }
  (void)map->ReadWrite(ctx, [&](const Context& tx, graph::MapAccessor m) -> Status {
    std::vector<std::string> empty;
    for (auto& t : tiles(m)) {
      if (auto ok = confirmCorrectTileType(t); !ok) {
        log_.error("failed to read tile after inserting; node wasn't the right type",
                   {{"tile", id_}, {"type", kVoxelTilerNodeType}, {"error", ok.error()}});
        // Leaves the loop only, so tiles already found empty are still deleted below.
        break;
      }
      if (t.Type() != voxelmap::kVoxelNodeType) {
        continue;  // external tiles are never pruned here
      }
      auto* voxel = dynamic_cast<voxelmap::VoxelNode*>(t.Raw().get());
      if (voxel == nullptr) {
        log_.error("failed to read tile after inserting; tile didn't cast into voxelmap", {{"tile", id_}});
        break;
      }
      // 0 means no octree and 1 means just the root. A single voxel at depth 4 already makes 5
      // nodes.
      if (voxel->NodeCount(tx) < 2) {
        empty.push_back(t.ID());
      }
    }
    for (const auto& id : empty) {
      (void)m.DeleteNode(id);
    }
    return Ok();
  });
}

// Stops at the first tile that cannot be deleted and returns its error. With the map gone there is
// nothing to clear, which counts as success.
Status voxelTilerNode::clearTiles(const Context& ctx) {
  auto map = m_.lock();
  if (map == nullptr) {
    return Ok();
  }
  return map->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    for (auto& t : tiles(m)) {
      if (auto st = m.DeleteNode(t.ID()); !st) {
        return Fail(st.error(), "failed to clear tile: {}", t.ID());
      }
    }
    return Ok();
  });
}

// The interface has no status here, so a failure is only logged. This does not call report_;
// SetData does so itself after clearing.
void voxelTilerNode::Clear(const Context& ctx) {
  if (auto st = clearTiles(ctx); !st) {
    log_.error("failed to clear tiler", {{"tile", id_}, {"error", st.error()}});
  }
}

// Adds up the tiles that cast to VoxelNode; others contribute nothing, and without a map the total
// is 0.
std::uint32_t voxelTilerNode::NodeCount(const Context& ctx) {
  std::uint32_t total = 0;
  if (auto map = m_.lock()) {
    (void)map->ReadWrite(ctx, [&](const Context& tx, graph::MapAccessor m) -> Status {
      for (auto& t : tiles(m)) {
        if (auto* voxel = dynamic_cast<voxelmap::VoxelNode*>(t.Raw().get())) {
          total += voxel->NodeCount(tx);
        }
      }
      return Ok();
    });
  }
  return total;
}

// Nothing is read until the iterator runs, and each run uses the settings and tiles of that
// moment. The lambda holds a plain this, so the node must outlive the iterator. An error is passed
// to the visitor as an item and ends the run.
graph::Iter<Result<Point>> voxelTilerNode::CompilePoints(const Context& ctx) {
  return graph::Iter<Result<Point>>([this, ctx](const graph::Iter<Result<Point>>::Visitor& visit) {
    auto map = m_.lock();
    if (map == nullptr || cfg_ == nullptr) {
      return;
    }
    // Settings from an option are not range checked, so the depth is clamped before the cast: 300
    // becomes 255, where a bare cast would give 44.
    const auto depth = static_cast<std::uint8_t>(std::clamp<std::int64_t>(cfg_->OctreeDepth, 0, 255));
    (void)map->ReadWrite(ctx, [&](const Context& tx, graph::MapAccessor m) -> Status {
      struct Tile {
        graph::NodeAccessor node;
        transform::Matrix4 matrix;
      };
      std::vector<Tile> found;
      // All matrices are gathered before the first voxel is read, so a tile without a usable
      // transform ends the run before any point is visited.
      for (auto& t : tiles(m)) {
        if (t.Type() != expectedType()) {
          // Such a tile is skipped with a warning, while the failures below end the run.
          log_.warn("ignoring tile with unexpected type",
                    {{"tile", t.ID()}, {"actualType", t.Type()}, {"expectedType", expectedType()}});
          continue;
        }
        auto edge = m.GetEdge(id_, t.ID(), std::string(graph::kTransformEdgeType));
        Result<transform::Matrix4> matrix = Fail("");
        if (!edge) {
          matrix = Fail(edge.error(), "failed to get transform edge from {} to {}", id_, t.ID());
        } else if (auto* te = dynamic_cast<graph::TransformEdge*>(edge->Raw().get()); te == nullptr) {
          matrix = Fail("failed to cast edge {} to transform edge", edge->ID());
        } else if (auto got = te->GetTransform(); !got) {
          matrix = Fail(got.error(), "failed to get transform from edge {}", edge->ID());
        } else {
          matrix = *got;
        }
        if (!matrix) {
          visit(Fail(matrix.error(), "failed to get tiles from node: {}", id_));
          return Ok();
        }
        found.push_back({t, *matrix});
      }
      for (auto& tile : found) {
        auto* exporter = dynamic_cast<voxelmap::OctreeExporter*>(tile.node.Raw().get());
        if (exporter == nullptr) {
          visit(Fail("unable to cast to octree exporter: {}", tile.node.ID()));
          return Ok();
        }
        // A tile whose octree was not yet made fails here and ends the run, after the points of
        // earlier tiles were visited.
        auto tree = exporter->Octree(tx);
        if (!tree) {
          visit(Fail(tree.error(), "failed to read octree from node: {}", tile.node.ID()));
          return Ok();
        }
        bool more = true;
        (*tree)->ExtractVoxelsAsPoints(depth, [&](const Point& p) {
          const auto loc = p.Location();
          // Undoes the shift made on insertion: a local x of -3 in tile 1 with side 8 comes out as
          // 5.
          const auto w = tile.matrix.MulVec3({loc.X, loc.Y, loc.Z});
          Point out = p;
          out.SetLocation(w.X, w.Y, w.Z);
          more = visit(out);
          return more;
        });
        // The false returned above ends only the extraction from this tile; this check stops the
        // loop over the others.
        if (!more) {
          return Ok();
        }
      }
      return Ok();
    });
  });
}

// Writes only the tiler's own settings and edges. The tiles are nodes of the map and are not part
// of this record.
Result<std::string> voxelTilerNode::MarshalJSON() const {
  auto data = canonical_json::Encode(json{{"cfg", cfgJSON()}, {"storeExternally", storeExternally_}});
  auto out = voxelmap::RecordOpening(id_, kVoxelTilerNodeType, edges_);
  if (!data || !out) {
    return Fail(!data ? data.error() : out.error());
  }
  *out += "\"data\":" + *data + "}";
  return out;
}

// A cfg that fails to parse, or that equals the current one, returns before the tiles are touched.
Status voxelTilerNode::SetData(graph::XXX /*key*/, const Context& ctx, std::string_view name, const json& value) {
  if (name == "cfg") {
    auto parsed = voxelmap::ParseNodeConfig(value);
    if (!parsed) {
      return Fail(parsed.error(), "failed to set voxel config; failed to parse");
    }
    if (IsEqual(cfg_.get(), parsed->get())) {
      return Ok();
    }
    // Tiles keep the settings they were made with, and their names and shifts depend on the old
    // side. They are therefore removed before the new settings apply, and later frames build new
    // ones.
    Clear(ctx);
    cfg_ = *parsed ? std::make_shared<VoxelMapConfig>(**parsed) : nullptr;
    if (report_) {
      report_(ctx);
    }
    return Ok();
  }
  if (name == "storeExternally") {
    if (!value.is_boolean()) {
      return Fail("unable to case store externally value to bool");
    }
    // Sets just the flag, without a report. Existing tiles keep their type and are from now on
    // compared with the one the flag asks for.
    storeExternally_ = value.get<bool>();
    return Ok();
  }
  return Fail(kMustIngest);
}

// Members are assigned only after all checks have passed, so a refused record leaves the node as
// it was. Both "cfg" and "storeExternally" must be there, and MarshalJSON writes both.
Status voxelTilerNode::UnmarshalJSON(std::string_view text) {
  auto doc = canonical_json::Parse(text);
  if (!doc) {
    return Fail(doc.error());
  }
  const json data = doc->is_object() && doc->contains("data") ? (*doc)["data"] : json();
  if (!data.is_object() || !data.contains("cfg")) {
    return Fail("missing voxel map config in data");
  }
  auto parsed = voxelmap::ParseNodeConfig(data["cfg"]);
  if (!parsed) {
    return Fail(parsed.error(), "error parsing tiler voxel cfg in data");
  }
  if (!data.contains("storeExternally") || !data["storeExternally"].is_boolean()) {
    return Fail("missing or invalid store externally key in data");
  }
  if (auto id = doc->find("id"); id != doc->end() && id->is_string()) {
    id_ = id->get<std::string>();
  }
  cfg_ = *parsed;
  storeExternally_ = data["storeExternally"].get<bool>();
  return Ok();
}

}  // namespace

// Serves as the tile's node id and as the key by which InsertFrame finds it again, so another
// format would no longer match tiles already in a map. Tiler "a" with index (1, 0, -2) gives
// "a_tile_1:0:-2".
std::string TileID::String() const { return fmt::format("{}_tile_{}:{}:{}", Tiler, X, Y, Z); }

// On a node that is no tiler this does nothing and still succeeds, whereas WithVoxelConfig refuses
// nodes it cannot serve.
graph::NodeOption WithExternalDataVoxels() {
  return [](graph::Node& node) -> Status {
    if (auto* tiler = dynamic_cast<VoxelTilerNode*>(&node)) {
      tiler->SetStoreVoxelsExternally();
    }
    return Ok();
  };
}

Result<std::shared_ptr<graph::Node>> NewVoxelTilerNode(std::weak_ptr<graph::Map> map,
                                                       graph::ContentChangeHook reportContentChange,
                                                       const std::string& id, const std::string& /*nodeType*/,
                                                       const graph::DataMap& data,
                                                       const graph::ExternalDataMap& /*externalData*/,
                                                       std::span<const graph::NodeOption> options) {
  if (id.empty()) {
    return Fail("empty name");
  }
  auto node = std::make_shared<voxelTilerNode>(std::move(map), std::move(reportContentChange), id);
  for (const auto& option : options) {
    if (auto st = option(*node); !st) {
      return Fail(st.error());
    }
  }
  // Data is applied after the options and replaces what they set; a null "cfg" even removes
  // settings given by an option. Keys are checked in every case, unlike in NewVoxelMapNode, which
  // skips the data once it has settings.
  for (const auto& [key, value] : data) {
    if (key == "cfg") {
      auto parsed = voxelmap::ParseNodeConfig(value);
      if (!parsed) {
        return Fail(parsed.error(), "failed to create voxel tiler; bad voxel config; failed to parse");
      }
      node->SetConfig(*parsed ? std::make_shared<VoxelMapConfig>(**parsed) : nullptr);
    } else if (key == "storeExternally") {
      if (!value.is_boolean()) {
        return Fail("missing or invalid store externally key in data");
      }
      node->SetStore(value.get<bool>());
    } else {
      return Fail("failed to created voxel tiler; not allowed to add additional data");
    }
  }
  // Required because most failures on tiles are reported through the log alone, and because
  // createNewTileGroup passes this logger on to new tiles.
  if (!node->HasLog()) {
    return Fail("voxel tiler created without a valid logger");
  }
  // Not an error, as SetData can bring the settings later; until then InsertFrame logs and drops
  // each frame.
  if (!node->HasConfig()) {
    node->Log().warn("voxel tiler node created without a valid voxel configuration");
  }
  return node;
}

}  // namespace tarvo::maps::voxeltiler
