// The settings records of the layer nodes and of the adapters that feed them:
// voxel settings (voxel maps and tilers), raster map settings, raster tiler
// settings, the colours grid adapters paint cells with, and their colour.
//
// Each record has a JSON form (stored in a node's data under "cfg", given in
// adapter settings and service requests). The parsers take either a record
// or any JSON value, which they read as the record's JSON form would be
// read: unknown keys are ignored, a missing or null key leaves its field at
// zero, a key of the wrong JSON type fails (an integer field takes any
// number with an integral value). Defaults and checks then follow each
// parser's rule, and every failure reads "failed to parse ...: <cause>".
//
// Records are plain values; an absent record is a null pointer or an empty
// optional, and the equality tests take pointers so that two absent records
// are equal and an absent and a present one are not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"

namespace tarvo::maps {

using PixelFormat = std::string;
using ImageFormat = std::string;

inline constexpr std::string_view kPixelFormatRGBA = "rgba";
inline constexpr std::string_view kPixelFormatGray8 = "gray8";
inline constexpr std::string_view kPixelFormatGray16 = "gray16";
inline constexpr std::string_view kImageFormatPNG = "png";
inline constexpr std::string_view kImageFormatRaw = "raw";
inline constexpr std::string_view kImageFormatTIFF = "tiff";

// An 8-bit colour, not premultiplied.
struct NRGBA {
  std::uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const NRGBA&) const = default;
};

// A layer's colour: four bytes, not premultiplied; A 255 is opaque. Its JSON
// form is {"r", "g", "b", "a"}; it reads from that object (a missing channel
// is 0, so a missing "a" is fully transparent) or from a string holding any
// CSS colour (css_color.h), each channel the fraction × 255 + 0.5, truncated.
struct RasterColor {
  std::uint8_t R = 0, G = 0, B = 0, A = 0;

  NRGBA AsColor() const { return {R, G, B, A}; }
  bool MatchesColor(const NRGBA& c) const { return R == c.R && G == c.G && B == c.B && A == c.A; }
  // For an opaque colour with a CSS name, a name (the first alphabetically
  // where several share the value); else "#rrggbb", with "aa" appended when
  // not opaque.
  std::string Name() const;

  bool operator==(const RasterColor&) const = default;
};

nlohmann::json RasterColorToJSON(const RasterColor& c);
// "failed to parse color string: <cause>" for a string that is no CSS
// colour, "failed to parse color object: <cause>" for anything else that is
// not the object form.
Result<RasterColor> RasterColorFromJSON(const nlohmann::json& value);

// The voxel settings of voxel maps and tilers.
struct VoxelMapConfig {
  std::int64_t OctreeDepth = 0;    // "octreeDepth": levels of the octree
  double OctreeResolution = 0;     // "octreeResolution": edge of one voxel, metres
  bool RefreshOctree = false;      // "refreshOctree": a frame replaces the content

  VoxelMapConfig Copy() const { return *this; }
  bool operator==(const VoxelMapConfig&) const = default;
};

nlohmann::json VoxelMapConfigToJSON(const VoxelMapConfig& c);
// The value read into a zero record, without defaults or checks; a JSON null
// gives no record (null) and no error. "failed to parse voxel map config:
// <cause>".
Result<std::shared_ptr<VoxelMapConfig>> ParseConfig(const nlohmann::json& value);
// A record held by reference: that same record.
Result<std::shared_ptr<VoxelMapConfig>> ParseConfig(std::shared_ptr<VoxelMapConfig> config);
// The entry "voxelSettings" of an adapter's settings object: the defaults
// (8, 0.02, true) when it is missing or not an object; else each key of the
// right type over its default ("octreeDepth" any number, truncated toward
// zero), then "octree depth must be greater than 0", "octree depth must be
// at most 15" and "octree resolution must be greater than 0".
Result<VoxelMapConfig> VoxelMapConfigFromAdapterSettings(const nlohmann::json& settings);
bool IsEqual(const VoxelMapConfig* a, const VoxelMapConfig* b);

// The settings of a raster map.
struct RasterMapConfig {
  std::optional<std::int64_t> MinX, MaxX, MinY, MaxY;  // pixel bounds, left out when absent
  double ResolutionX = 0, ResolutionY = 0;              // metres per pixel
  maps::PixelFormat PixelFormat;
  maps::ImageFormat ImageFormat;

  // All four bounds present.
  bool HasBounds() const;
  // MaxX − MinX (MaxY − MinY) with all four bounds, else 0; a difference
  // beyond the integer's range is held at its limit.
  std::int64_t Width() const;
  std::int64_t Height() const;
  RasterMapConfig Copy() const { return *this; }
  bool operator==(const RasterMapConfig&) const = default;
};

nlohmann::json RasterMapConfigToJSON(const RasterMapConfig& c);
// The record (a copy of one held by reference, or the value read into a zero
// record), checked: bounds on both axes or neither, each axis's maximum above
// its minimum, at least one positive resolution, a known pixel and image
// format; then a single positive resolution is copied to the other axis.
// "failed to parse raster map config: <cause>".
Result<RasterMapConfig> ParseRasterConfig(const nlohmann::json& value);
Result<RasterMapConfig> ParseRasterConfig(const std::shared_ptr<const RasterMapConfig>& config);
bool IsEqual(const RasterMapConfig* a, const RasterMapConfig* b);
// As IsEqual over the four bounds and the pixel format only.
bool DimensionsEqual(const RasterMapConfig* a, const RasterMapConfig* b);

// The settings of a raster tiler.
struct RasterTilerConfig {
  std::int64_t TileWidth = 0, TileHeight = 0;  // pixels
  double ResolutionX = 0, ResolutionY = 0;     // metres per pixel
  maps::PixelFormat PixelFormat;
  maps::ImageFormat ImageFormat;
  std::optional<RasterColor> UnknownColor;     // pixels no data reached; left out when absent

  // UnknownColor, else transparent black.
  NRGBA EffectiveUnknownColor() const;
  RasterTilerConfig Copy() const { return *this; }
  bool operator==(const RasterTilerConfig&) const = default;
};

nlohmann::json RasterTilerConfigToJSON(const RasterTilerConfig& c);
// The record with its defaults (tiles below 1 pixel become 512, a single
// positive resolution is copied to the other axis, an empty pixel format is
// "rgba" and an empty image format "png"), checked: both resolutions
// positive, a known pixel and image format. "failed to parse raster tiler
// config: <cause>".
Result<RasterTilerConfig> ParseRasterTilerConfig(const nlohmann::json& value);
Result<RasterTilerConfig> ParseRasterTilerConfig(const RasterTilerConfig& config);
// The same, but the resolution may stay unresolved (0 on both axes), for
// adapters that learn it from their data.
Result<RasterTilerConfig> ParseRasterTilerConfigOptionalResolution(const nlohmann::json& value);
Result<RasterTilerConfig> ParseRasterTilerConfigOptionalResolution(const RasterTilerConfig& config);
bool IsEqual(const RasterTilerConfig* a, const RasterTilerConfig* b);

// The colours a grid adapter paints cells with.
struct MappingRasterConfig {
  std::optional<RasterColor> UnexploredColor;  // "unexploredColor": not yet observed
  std::optional<RasterColor> UnoccupiedColor;  // "unoccupiedColor": observed free
  std::optional<RasterColor> OccupiedColor;    // "occupiedColor": observed occupied

  bool operator==(const MappingRasterConfig&) const = default;
};

inline constexpr RasterColor kDefaultOccupiedColor{0, 200, 0, 255};

nlohmann::json MappingRasterConfigToJSON(const MappingRasterConfig& c);
// The record (an empty one for a JSON null), with the occupied colour
// (0, 200, 0, 255) when it has none. "failed to parse mapping raster config:
// <cause>".
Result<MappingRasterConfig> ParseMappingRasterConfig(const nlohmann::json& value);
Result<MappingRasterConfig> ParseMappingRasterConfig(const MappingRasterConfig& config);

}  // namespace tarvo::maps
