// The voxel tiler node, type "voxels.tiler.v1": an unbounded voxel layer
// kept as cubic tiles, each a voxel map node of its own ("voxels.v1", or
// "voxels.external.v1" when the tiler stores voxels externally), joined to
// the tiler by a "contains.tile" edge and placed by a "TRANSFORM" edge that
// carries the tile centre. A tile's side is the settings' resolution × 2^depth;
// tile (x, y, z) covers the half-open cube of that side around (x·s, y·s, z·s).
//
// The tiler has no lock of its own: it works inside the map's transactions,
// nesting its own in the caller's through the context.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "corelib/graph/iter.h"
#include "corelib/graph/map.h"
#include "corelib/graph/objects.h"
#include "internal/maps/common/contracts.h"

namespace tarvo::maps::voxeltiler {

inline constexpr std::string_view kVoxelTilerNodeType = "voxels.tiler.v1";
inline constexpr std::string_view kContainsTileEdgeType = "contains.tile";

// A tile's address: the tiler and the tile's indices.
struct TileID {
  std::string Tiler;
  std::int64_t X = 0, Y = 0, Z = 0;
  // "<tiler>_tile_<x>:<y>:<z>", the tile node's id.
  std::string String() const;
};

class VoxelTilerNode : public graph::LoggingNode, public PointIngestor {
 public:
  // Deletes every tile.
  virtual void Clear(const Context& ctx) = 0;
  // Every tile's voxels as points in the tiler's frame; a failure is one
  // error element that ends the sequence.
  virtual graph::Iter<Result<Point>> CompilePoints(const Context& ctx) = 0;
  // The sum of the voxel map tiles' node counts.
  virtual std::uint32_t NodeCount(const Context& ctx) = 0;
  virtual void SetStoreVoxelsExternally() = 0;
};

// A node option that makes a tiler keep its voxels in external tiles;
// other nodes are left alone.
graph::NodeOption WithExternalDataVoxels();

// The NodeConstructor of "voxels.tiler.v1": data "cfg" and "storeExternally"
// only; a logger option is required.
Result<std::shared_ptr<graph::Node>> NewVoxelTilerNode(std::weak_ptr<graph::Map> map,
                                                       graph::ContentChangeHook reportContentChange,
                                                       const std::string& id, const std::string& nodeType,
                                                       const graph::DataMap& data,
                                                       const graph::ExternalDataMap& externalData,
                                                       std::span<const graph::NodeOption> options);

}  // namespace tarvo::maps::voxeltiler
