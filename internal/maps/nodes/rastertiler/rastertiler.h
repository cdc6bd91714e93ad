// The raster tiler node, type "raster.tiler.v1": a raster layer of unbounded
// extent cut into tiles of a fixed pixel size.
//
// The tiler holds only its settings (RasterTilerConfig, data "cfg"); each
// tile is a "raster.v1" node of the same map, named after the tiler plus
// "_tile_<tx>:<ty>", joined to it by a "TRANSFORM" edge that places it and a
// "contains.tile" edge. Writers address absolute pixel indices, which may be
// negative: the pixel (X, Y) lies in the tile (floor(X / W), floor(Y / H)).
// Tiles are created on demand, and every tile a write touched that then
// holds only the unknown colour is deleted again. Readers ask for single
// pixels (a missing tile reads as the unknown colour) or for one composite
// image of all tiles.
//
// A cache maps tile keys to tile nodes. From the moment the tiler enters a
// map (added, or read from the map's JSON form) it rebuilds the cache from
// its "contains.tile" edges and follows the map's node deletions, until the
// map removes it. Both run as jobs of one core::Serial fed by the map's
// event queue: the tiler holds no thread while nothing happens.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/map.h"
#include "corelib/graph/objects.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/common/raster_image.h"

namespace tarvo::maps::rastertiler {

inline constexpr std::string_view kRasterTilerNodeType = "raster.tiler.v1";
inline constexpr std::string_view kContainsTileEdgeType = "contains.tile";

// The tiler's operations beyond the node and the raster contracts.
class RasterTiler : public graph::LoggingNode, public RasterIngestor, public PixelRasterNode {
 public:
  Status SetPixel(const Context& ctx, std::int64_t x, std::int64_t y, const Color& color) override = 0;
  // One image of all cached tiles over the union of their bounds, gaps in the
  // unknown colour; null without tiles. Refuses composites of more than
  // kMaxImagePixels pixels ("compiled raster image would exceed maximum pixel
  // count").
  virtual Result<std::shared_ptr<Image>> CompileImage(const Context& ctx) = 0;
  // Deletes every cached tile and empties the cache.
  virtual void Clear(const Context& ctx) = 0;
};

// The NodeConstructor of "raster.tiler.v1"; "cfg" is its only data key.
Result<std::shared_ptr<graph::Node>> NewRasterTilerNode(std::weak_ptr<graph::Map> map,
                                                        graph::ContentChangeHook reportContentChange,
                                                        const std::string& id, const std::string& nodeType,
                                                        const graph::DataMap& data,
                                                        const graph::ExternalDataMap& externalData,
                                                        std::span<const graph::NodeOption> options);

// The tile of an absolute pixel index along one axis of tile size `size`.
std::int64_t pixelToTile(std::int64_t pixel, std::int64_t size);
// The tile node's id: tiler id, "_tile_", tx, ":", ty.
std::string tileNodeID(std::string_view tilerID, std::int64_t tx, std::int64_t ty);

}  // namespace tarvo::maps::rastertiler
