// The raster map node, type "raster.v1": one two-dimensional image with its
// pixel bounds as a node of a map graph.
//
// Its data are "cfg" (the RasterMapConfig) and "img" (the image encoded in
// the configured format, then base64). The node keeps the image decoded for
// pixel work and its encoded bytes as a cache, so that serialising an
// unchanged image costs no new encoding; bytes given encoded are decoded only
// when a pixel is first needed. The image covers [MinX, MaxX) × [MinY, MaxY);
// its top-left pixel is the first of every encoding.
//
// Any task may call the node: one reader/writer lock guards the
// configuration, the image and the cache. Images handed out (Image) are
// snapshots that no later write changes, so they may be read after the lock
// is released. Content changes are reported after the lock is released.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/map.h"
#include "corelib/graph/objects.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/common/pixel_budget.h"
#include "internal/maps/common/raster_image.h"
#include "internal/maps/common/settings.h"

namespace tarvo::maps::rastermap {

inline constexpr std::string_view kRasterNodeType = "raster.v1";

// The raster nodes' interface; the raster tiler uses its tiles through it.
class RasterNode : public graph::LoggingNode, public RasterIngestor, public PixelRasterNode {
 public:
  // A blank image for the configuration, reported as a change; nothing
  // without an image or a configuration.
  virtual Status Clear(const Context& ctx) = 0;
  // Replaces the pixels of r (clipped to the image) with src's, from its
  // point sp for r's corner, converted to the image's kind; reports a
  // change, also when nothing was copied.
  virtual Status DrawInto(const Context& ctx, const Rect& r, const maps::Image& src, std::int64_t spX,
                          std::int64_t spY) = 0;
  // The image as it is now (decoding stored bytes first), or null without
  // one or when the bytes cannot be decoded.
  virtual std::shared_ptr<const maps::Image> Image() = 0;
  // Every pixel equals c as straight 8-bit RGBA; true without an image.
  virtual bool IsAllColor(const Color& c) = 0;
  // Stores encoded bytes; with a configuration of four bounds they are kept
  // undecoded until a pixel is needed.
  virtual Status SetEncodedImage(const Context& ctx, std::string_view bytes) = 0;
  // The configuration in force, or null; never changed once handed out.
  virtual std::shared_ptr<const RasterMapConfig> Config() = 0;
  // The one pixel write of both raster interfaces.
  Status SetPixel(const Context& ctx, std::int64_t x, std::int64_t y, const Color& color) override = 0;
  // Whether the map has removed the node: writes into it are lost.
  virtual bool Removed() const = 0;
};

// Charges the decoded image of a "raster.v1" node to the budget, refusing an
// image past it before it is allocated; other nodes are left alone.
graph::NodeOption WithPixelBudget(std::shared_ptr<PixelBudget> budget);

// The NodeConstructor of "raster.v1". "cfg" is applied before "img"; a null
// "cfg" is no configuration.
Result<std::shared_ptr<graph::Node>> NewRasterMapNode(std::weak_ptr<graph::Map> map,
                                                      graph::ContentChangeHook reportContentChange,
                                                      const std::string& id, const std::string& nodeType,
                                                      const graph::DataMap& data,
                                                      const graph::ExternalDataMap& externalData,
                                                      std::span<const graph::NodeOption> options);

}  // namespace tarvo::maps::rastermap
