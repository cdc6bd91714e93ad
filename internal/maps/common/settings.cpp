/*
 * Reads the settings records from JSON or from existing records, fills in defaults, checks them
 * and writes them back as JSON. A JSON value passes through a Read function, which starts from a
 * zero record and stores the keys it finds; a Finish function then applies defaults and checks.
 * Raster map, tiler and mapping records given directly enter at the Finish step, so both routes
 * obey the same rules. Voxel settings differ: ParseConfig neither fills in defaults nor checks
 * ranges, while the adapter route does both. No state is shared between calls; failures travel up
 * as Status or Result, gaining a prefix on the way.
 */
#include "internal/maps/common/settings.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/maps/common/css_color.h"

namespace tarvo::maps {
namespace {

using nlohmann::json;

// Stands in for a tile side below 1, each side on its own.
constexpr std::int64_t kDefaultTileSize = 512;
// The two octree defaults apply only to adapter settings; ParseConfig leaves missing voxel fields
// at zero.
constexpr std::int64_t kDefaultOctreeDepth = 8;
constexpr double kDefaultOctreeResolution = 0.02;

// ---------------------------------------------------------------------------
// Reading a record's JSON form: each field of a JSON object, by type.

std::string_view TypeName(const json& v) { return v.type_name(); }

// Without this test a string or an array would pass as a record with every key missing, since
// Member finds nothing in a value that is no object.
Status ExpectObject(const json& value) {
  if (!value.is_object()) {
    return Fail("cannot read {} as an object", TypeName(value));
  }
  return Ok();
}

// The member, or null for a missing or null one.
const json* Member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return nullptr;
  }
  // The pointer refers into the caller's object, so it may be used only while that object lives
  // unchanged.
  return &*it;
}

// A number with an integral value that fits the integer.
Result<std::int64_t> Integer(const json& v, const char* key) {
  if (v.is_number_integer()) {
    // is_number_integer also holds for unsigned values, and one above 2^63 − 1 would turn negative
    // in the signed read below. It is therefore refused first.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(
                                                               std::numeric_limits<std::int64_t>::max())) {
      return Fail("{}: number {} out of range", key, v.get<std::uint64_t>());
    }
    return v.get<std::int64_t>();
  }
  // A float counts when it has no fraction: 8.0 gives 8, 8.5 fails. NaN fails because it differs
  // from itself, infinity because of the range test. Both limits must be tested before the cast,
  // which is undefined for a value outside the integer's range.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 is the first double beyond the integer's range.
    if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return Fail("{}: cannot read number {} as an integer", key, d);
    }
    return static_cast<std::int64_t>(d);
  }
  return Fail("{}: cannot read {} as an integer", key, TypeName(v));
}

// Leaves out untouched when the key is missing or null, so the caller's initial value acts as the
// default. The other Read functions for single fields do the same.
Status ReadInt(const json& object, const char* key, std::int64_t& out) {
  if (const json* v = Member(object, key); v != nullptr) {
    auto n = Integer(*v, key);
    if (!n) {
      return std::unexpected(n.error());
    }
    out = *n;
  }
  return Ok();
}

// The optional keeps a given 0 apart from a missing key, which matters for bounds, where 0 is an
// ordinary pixel index.
Status ReadOptionalInt(const json& object, const char* key, std::optional<std::int64_t>& out) {
  if (const json* v = Member(object, key); v != nullptr) {
    auto n = Integer(*v, key);
    if (!n) {
      return std::unexpected(n.error());
    }
    out = *n;
  }
  return Ok();
}

// Takes integers and floats alike and checks no range; a negative resolution gets through here and
// is dealt with by the later checks.
Status ReadDouble(const json& object, const char* key, double& out) {
  if (const json* v = Member(object, key); v != nullptr) {
    if (!v->is_number()) {
      return Fail("{}: cannot read {} as a number", key, TypeName(*v));
    }
    out = v->get<double>();
  }
  return Ok();
}

Status ReadBool(const json& object, const char* key, bool& out) {
  if (const json* v = Member(object, key); v != nullptr) {
    if (!v->is_boolean()) {
      return Fail("{}: cannot read {} as a boolean", key, TypeName(*v));
    }
    out = v->get<bool>();
  }
  return Ok();
}

Status ReadString(const json& object, const char* key, std::string& out) {
  if (const json* v = Member(object, key); v != nullptr) {
    if (!v->is_string()) {
      return Fail("{}: cannot read {} as a string", key, TypeName(*v));
    }
    out = v->get<std::string>();
  }
  return Ok();
}

Status ReadColor(const json& object, const char* key, std::optional<RasterColor>& out) {
  if (const json* v = Member(object, key); v != nullptr) {
    auto c = RasterColorFromJSON(*v);
    if (!c) {
      // RasterColorFromJSON does not know which field it is reading, so the key is added here.
      return Fail(c.error(), "{}", key);
    }
    out = *c;
  }
  return Ok();
}

// Runs the readers in order; the first failure ends it.
template <class... Readers>
Status ReadAll(Readers&&... readers) {
  // The fold runs left to right, and once status holds a failure the remaining readers are not
  // called. The order of the readers thus decides which of several bad keys is reported.
  Status status = Ok();
  ((status = status ? readers() : status), ...);
  return status;
}

// The match is exact: "RGBA" and the empty string are both unknown. A default for an empty format
// must therefore be set before this test.
bool KnownPixelFormat(std::string_view f) {
  return f == kPixelFormatRGBA || f == kPixelFormatGray8 || f == kPixelFormatGray16;
}
bool KnownImageFormat(std::string_view f) {
  return f == kImageFormatPNG || f == kImageFormatRaw || f == kImageFormatTIFF;
}

// Rounds to the nearest byte: 0.5 gives 127.5 + 0.5 = 128, and 1 gives 255.5, cut to 255. The
// fraction must lie in 0..1, or the result may not fit the byte.
std::uint8_t Channel(double fraction) { return static_cast<std::uint8_t>(fraction * 255 + 0.5); }

// The builtin reports overflow instead of running into undefined signed arithmetic. With min −1
// and max 2^63 − 1 the true difference is 2^63, one too many, so the result is held at 2^63 − 1.
// On overflow the order of the two ends tells which limit applies.
std::int64_t Span(std::int64_t min, std::int64_t max) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(max, min, &out)) {
    return max > min ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reading each record.

// A record read from its JSON form: a zero record for null, else the object's
// fields read by fill.
template <class C, class Fill>
Result<C> ReadRecord(const json& value, Fill fill) {
  C c;
  if (value.is_null()) {
    return c;
  }
  if (auto s = ExpectObject(value); !s) {
    return std::unexpected(s.error());
  }
  // A failing reader may leave c partly filled; only the error is returned, so no caller sees the
  // half-read record.
  if (auto s = fill(c); !s) {
    return std::unexpected(s.error());
  }
  return c;
}

Result<VoxelMapConfig> ReadVoxel(const json& value) {
  return ReadRecord<VoxelMapConfig>(value, [&](VoxelMapConfig& c) {
    return ReadAll([&] { return ReadInt(value, "octreeDepth", c.OctreeDepth); },
                   [&] { return ReadDouble(value, "octreeResolution", c.OctreeResolution); },
                   [&] { return ReadBool(value, "refreshOctree", c.RefreshOctree); });
  });
}

// Keeps what the JSON says without judging it; bounds, resolutions and format names are checked in
// ValidateRasterMap.
Result<RasterMapConfig> ReadRasterMap(const json& value) {
  return ReadRecord<RasterMapConfig>(value, [&](RasterMapConfig& c) {
    return ReadAll([&] { return ReadOptionalInt(value, "minX", c.MinX); },
                   [&] { return ReadOptionalInt(value, "maxX", c.MaxX); },
                   [&] { return ReadOptionalInt(value, "minY", c.MinY); },
                   [&] { return ReadOptionalInt(value, "maxY", c.MaxY); },
                   [&] { return ReadDouble(value, "resolutionX", c.ResolutionX); },
                   [&] { return ReadDouble(value, "resolutionY", c.ResolutionY); },
                   [&] { return ReadString(value, "pixelFormat", c.PixelFormat); },
                   [&] { return ReadString(value, "imageFormat", c.ImageFormat); });
  });
}

Result<RasterTilerConfig> ReadRasterTiler(const json& value) {
  return ReadRecord<RasterTilerConfig>(value, [&](RasterTilerConfig& c) {
    return ReadAll([&] { return ReadInt(value, "tileWidth", c.TileWidth); },
                   [&] { return ReadInt(value, "tileHeight", c.TileHeight); },
                   [&] { return ReadDouble(value, "resolutionX", c.ResolutionX); },
                   [&] { return ReadDouble(value, "resolutionY", c.ResolutionY); },
                   [&] { return ReadString(value, "pixelFormat", c.PixelFormat); },
                   [&] { return ReadString(value, "imageFormat", c.ImageFormat); },
                   [&] { return ReadColor(value, "unknownColor", c.UnknownColor); });
  });
}

Result<MappingRasterConfig> ReadMapping(const json& value) {
  return ReadRecord<MappingRasterConfig>(value, [&](MappingRasterConfig& c) {
    return ReadAll([&] { return ReadColor(value, "unexploredColor", c.UnexploredColor); },
                   [&] { return ReadColor(value, "unoccupiedColor", c.UnoccupiedColor); },
                   [&] { return ReadColor(value, "occupiedColor", c.OccupiedColor); });
  });
}

// ---------------------------------------------------------------------------
// Checks and defaults.

Status ValidateRasterMap(const RasterMapConfig& c) {
  // Only the presence of some bound on each axis is compared here. A lone minX with a lone minY
  // passes, and for such a record HasBounds is false and Width and Height are 0.
  const int xs = (c.MinX ? 1 : 0) + (c.MaxX ? 1 : 0);
  const int ys = (c.MinY ? 1 : 0) + (c.MaxY ? 1 : 0);
  if ((xs > 0) != (ys > 0)) {
    return Fail("raster config must specify bounds on both axes or neither");
  }
  // The comparison is strict: minX 5 with maxX 5 fails, so a full pair of bounds spans at least
  // one pixel.
  if (c.MinX && c.MaxX && !(*c.MinX < *c.MaxX)) {
    return Fail("raster config maxX must be greater than minX");
  }
  if (c.MinY && c.MaxY && !(*c.MinY < *c.MaxY)) {
    return Fail("raster config maxY must be greater than minY");
  }
  // Written as !(x > 0) rather than x <= 0 so that a NaN in a record counts as no resolution too.
  if (!(c.ResolutionX > 0) && !(c.ResolutionY > 0)) {
    return Fail("raster config must specify at least one of resolutionX or resolutionY");
  }
  // A raster map gets no default formats, unlike a tiler: an empty pixel or image format is
  // refused.
  if (!KnownPixelFormat(c.PixelFormat)) {
    return Fail("raster config unknown pixel format: {}", c.PixelFormat);
  }
  if (!KnownImageFormat(c.ImageFormat)) {
    return Fail("raster config unknown image format: {}", c.ImageFormat);
  }
  return Ok();
}

// Copies only when exactly one axis is positive: (0, 0.05) becomes (0.05, 0.05), and a negative
// value is overwritten in the same way. Two positive values may differ and are kept; with none
// positive nothing changes.
template <class C>
void NormaliseResolution(C& c) {
  if (!(c.ResolutionX > 0) && c.ResolutionY > 0) {
    c.ResolutionX = c.ResolutionY;
  } else if (!(c.ResolutionY > 0) && c.ResolutionX > 0) {
    c.ResolutionY = c.ResolutionX;
  }
}

// Last step of both ParseRasterConfig overloads. The check guarantees at least one positive
// resolution, so after the copy both axes are positive.
Result<RasterMapConfig> FinishRasterMap(RasterMapConfig c) {
  if (auto s = ValidateRasterMap(c); !s) {
    return Fail(s.error(), "failed to parse raster map config");
  }
  NormaliseResolution(c);
  return c;
}

// Last step of all four tiler parsers. The defaults come before the checks, because an empty
// format name would otherwise be refused as unknown.
Result<RasterTilerConfig> FinishRasterTiler(RasterTilerConfig c, bool requireResolution) {
  // Zero and negative sizes are replaced, not refused: a 256 × 0 tile becomes 256 × 512.
  if (c.TileWidth < 1) {
    c.TileWidth = kDefaultTileSize;
  }
  if (c.TileHeight < 1) {
    c.TileHeight = kDefaultTileSize;
  }
  NormaliseResolution(c);
  if (c.PixelFormat.empty()) {
    c.PixelFormat = kPixelFormatRGBA;
  }
  if (c.ImageFormat.empty()) {
    c.ImageFormat = kImageFormatPNG;
  }
  Status check = Ok();
  // The resolutions have already been evened out, so this fails only when neither axis was given a
  // positive value.
  if (requireResolution && (!(c.ResolutionX > 0) || !(c.ResolutionY > 0))) {
    check = Fail(
        "raster tiler config must specify resolutionX and/or resolutionY (normalize() copies a single value to both "
        "axes, so both must be positive after normalization)");
  } else if (!KnownPixelFormat(c.PixelFormat)) {
    check = Fail("raster tiler config unknown pixel format: {}", c.PixelFormat);
  } else if (!KnownImageFormat(c.ImageFormat)) {
    check = Fail("raster tiler config unknown image format: {}", c.ImageFormat);
  }
  if (!check) {
    return Fail(check.error(), "failed to parse raster tiler config");
  }
  return c;
}

// A value that cannot be read gets the same prefix as one that fails the checks in
// FinishRasterTiler.
Result<RasterTilerConfig> ParseTiler(const json& value, bool requireResolution) {
  auto c = ReadRasterTiler(value);
  if (!c) {
    return Fail(c.error(), "failed to parse raster tiler config");
  }
  return FinishRasterTiler(std::move(*c), requireResolution);
}

// Only the occupied colour has a default; the other two stay empty when not given.
MappingRasterConfig FinishMapping(MappingRasterConfig c) {
  if (!c.OccupiedColor) {
    c.OccupiedColor = kDefaultOccupiedColor;
  }
  return c;
}

// Two absent colours are equal, but an absent one differs from an explicit transparent black.
bool ColorsEqual(const std::optional<RasterColor>& a, const std::optional<RasterColor>& b) { return a == b; }

}  // namespace

// ---------------------------------------------------------------------------
// Colours.

std::string RasterColor::Name() const {
  // Names are looked up for opaque colours only, as the name would lose the alpha: (255, 0, 0,
  // 128) gives "#ff000080".
  if (A == 255) {
    const auto names = ColorNames(R, G, B);
    if (!names.empty()) {
      return std::string(names.front());
    }
    return fmt::format("#{:02x}{:02x}{:02x}", R, G, B);
  }
  return fmt::format("#{:02x}{:02x}{:02x}{:02x}", R, G, B, A);
}

// A braced list whose entries are all pairs starting with a string becomes a JSON object, not an
// array; the other ToJSON functions build on this too.
json RasterColorToJSON(const RasterColor& c) { return {{"r", c.R}, {"g", c.G}, {"b", c.B}, {"a", c.A}}; }

// A string goes to the CSS parser and anything else must be an object, so a JSON null fails here.
// ReadColor filters nulls out beforehand.
Result<RasterColor> RasterColorFromJSON(const json& value) {
  if (value.is_string()) {
    auto parsed = ParseCSSColor(value.get_ref<const std::string&>());
    if (!parsed) {
      return Fail(parsed.error(), "failed to parse color string");
    }
    return RasterColor{Channel(parsed->R), Channel(parsed->G), Channel(parsed->B), Channel(parsed->A)};
  }
  // The lambda gathers the early returns so that the prefix is added in one place.
  auto read = [&]() -> Result<RasterColor> {
    if (auto s = ExpectObject(value); !s) {
      return std::unexpected(s.error());
    }
    RasterColor c;
    // Channels and keys are paired by index, so both arrays must keep the same order.
    std::uint8_t* channels[] = {&c.R, &c.G, &c.B, &c.A};
    const char* keys[] = {"r", "g", "b", "a"};
    for (int i = 0; i < 4; ++i) {
      // Starts at 0 for each channel, which is what a missing key leaves in place.
      std::int64_t v = 0;
      if (auto s = ReadInt(value, keys[i], v); !s) {
        return std::unexpected(s.error());
      }
      // Must come before the narrowing: 256 would otherwise be stored as 0 and −1 as 255.
      if (v < 0 || v > 255) {
        return Fail("{}: number {} out of range", keys[i], v);
      }
      *channels[i] = static_cast<std::uint8_t>(v);
    }
    return c;
  };
  auto c = read();
  if (!c) {
    return Fail(c.error(), "failed to parse color object");
  }
  return c;
}

// ---------------------------------------------------------------------------
// Voxel settings.

json VoxelMapConfigToJSON(const VoxelMapConfig& c) {
  return {{"octreeDepth", c.OctreeDepth}, {"octreeResolution", c.OctreeResolution}, {"refreshOctree", c.RefreshOctree}};
}

// Success may carry a null pointer, so a caller has to test the pointer as well as the result. An
// empty object gives a record of zeros instead.
Result<std::shared_ptr<VoxelMapConfig>> ParseConfig(const json& value) {
  if (value.is_null()) {
    return std::shared_ptr<VoxelMapConfig>();
  }
  auto c = ReadVoxel(value);
  if (!c) {
    return Fail(c.error(), "failed to parse voxel map config");
  }
  return std::make_shared<VoxelMapConfig>(*c);
}

// Ownership is shared, not copied: a change made through one pointer shows through the other, and
// null passes through as null.
Result<std::shared_ptr<VoxelMapConfig>> ParseConfig(std::shared_ptr<VoxelMapConfig> config) { return config; }

// More lenient than ParseConfig: a key of the wrong type is skipped, not reported, so
// "octreeDepth": "9" leaves the depth at 8. Only the final values are checked.
Result<VoxelMapConfig> VoxelMapConfigFromAdapterSettings(const json& settings) {
  VoxelMapConfig c{kDefaultOctreeDepth, kDefaultOctreeResolution, true};
  const json* voxel = settings.is_object() ? Member(settings, "voxelSettings") : nullptr;
  if (voxel == nullptr || !voxel->is_object()) {
    return c;
  }
  if (const json* v = Member(*voxel, "octreeDepth"); v != nullptr && v->is_number()) {
    const double d = std::trunc(v->get<double>());
    // Clamps before the cast, which is undefined outside the integer's range. 8.9 has become 8;
    // 1e30 becomes the largest integer and fails the upper limit below; 0.9 and −3 become 0 and
    // fail the lower one.
    c.OctreeDepth = d >= 9223372036854775808.0 ? std::numeric_limits<std::int64_t>::max()
                    : d < 1                    ? 0
                                               : static_cast<std::int64_t>(d);
  }
  if (const json* v = Member(*voxel, "octreeResolution"); v != nullptr && v->is_number()) {
    c.OctreeResolution = v->get<double>();
  }
  if (const json* v = Member(*voxel, "refreshOctree"); v != nullptr && v->is_boolean()) {
    c.RefreshOctree = v->get<bool>();
  }
  if (c.OctreeDepth < 1) {
    return Fail("octree depth must be greater than 0");
  }
  // An octree's packed addresses hold sixteen levels and its coordinates are
  // 16-bit: a deeper tree cannot be made.
  if (c.OctreeDepth > 15) {
    return Fail("octree depth must be at most 15");
  }
  if (!(c.OctreeResolution > 0)) {
    return Fail("octree resolution must be greater than 0");
  }
  return c;
}

// With a null on either side, a == b holds only when both are null; past this test both can be
// dereferenced. The other pointer comparisons follow the same pattern.
bool IsEqual(const VoxelMapConfig* a, const VoxelMapConfig* b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  // Resolutions are compared exactly, without tolerance.
  return *a == *b;
}

// ---------------------------------------------------------------------------
// Raster map settings.

bool RasterMapConfig::HasBounds() const { return MinX && MaxX && MinY && MaxY; }
// HasBounds guards the dereferences and asks for all four bounds, so complete X bounds without Y
// bounds still give 0. With minX −100 and maxX 150 the width is 250.
std::int64_t RasterMapConfig::Width() const { return HasBounds() ? Span(*MinX, *MaxX) : 0; }
std::int64_t RasterMapConfig::Height() const { return HasBounds() ? Span(*MinY, *MaxY) : 0; }

json RasterMapConfigToJSON(const RasterMapConfig& c) {
  json out = {{"resolutionX", c.ResolutionX},
              {"resolutionY", c.ResolutionY},
              {"pixelFormat", c.PixelFormat},
              {"imageFormat", c.ImageFormat}};
  // Holds pointers to the optionals, so one loop can write the bounds that are present and leave
  // out the keys of the others.
  const std::pair<const char*, const std::optional<std::int64_t>*> bounds[] = {
      {"minX", &c.MinX}, {"maxX", &c.MaxX}, {"minY", &c.MinY}, {"maxY", &c.MaxY}};
  for (const auto& [key, bound] : bounds) {
    if (bound->has_value()) {
      out[key] = **bound;
    }
  }
  return out;
}

// A JSON null reads as a zero record and then fails the check for a resolution.
Result<RasterMapConfig> ParseRasterConfig(const json& value) {
  auto c = ReadRasterMap(value);
  if (!c) {
    return Fail(c.error(), "failed to parse raster map config");
  }
  return FinishRasterMap(std::move(*c));
}

Result<RasterMapConfig> ParseRasterConfig(const std::shared_ptr<const RasterMapConfig>& config) {
  if (config == nullptr) {
    // Sends an absent record through the JSON route, so that it fails with the same error as a
    // JSON null.
    return ParseRasterConfig(json(nullptr));
  }
  // Works on a copy; the caller's shared record keeps its unfilled resolution.
  return FinishRasterMap(config->Copy());
}

bool IsEqual(const RasterMapConfig* a, const RasterMapConfig* b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return *a == *b;
}

// Records that differ only in resolution or image format count as equal here. An absent bound does
// not equal a bound of 0.
bool DimensionsEqual(const RasterMapConfig* a, const RasterMapConfig* b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return a->MinX == b->MinX && a->MaxX == b->MaxX && a->MinY == b->MinY && a->MaxY == b->MaxY &&
         a->PixelFormat == b->PixelFormat;
}

// ---------------------------------------------------------------------------
// Raster tiler settings.

NRGBA RasterTilerConfig::EffectiveUnknownColor() const { return UnknownColor ? UnknownColor->AsColor() : NRGBA{}; }

json RasterTilerConfigToJSON(const RasterTilerConfig& c) {
  json out = {{"tileWidth", c.TileWidth},     {"tileHeight", c.TileHeight},   {"resolutionX", c.ResolutionX},
              {"resolutionY", c.ResolutionY}, {"pixelFormat", c.PixelFormat}, {"imageFormat", c.ImageFormat}};
  // The key is left out rather than written as transparent black, so reading the JSON back gives
  // an absent colour again.
  if (c.UnknownColor) {
    out["unknownColor"] = RasterColorToJSON(*c.UnknownColor);
  }
  return out;
}

Result<RasterTilerConfig> ParseRasterTilerConfig(const json& value) { return ParseTiler(value, true); }
Result<RasterTilerConfig> ParseRasterTilerConfig(const RasterTilerConfig& config) {
  return FinishRasterTiler(config, true);
}
// Lifts only the demand for a resolution; a single positive value is still copied to the other
// axis, and the formats are still checked.
Result<RasterTilerConfig> ParseRasterTilerConfigOptionalResolution(const json& value) {
  return ParseTiler(value, false);
}
Result<RasterTilerConfig> ParseRasterTilerConfigOptionalResolution(const RasterTilerConfig& config) {
  return FinishRasterTiler(config, false);
}

bool IsEqual(const RasterTilerConfig* a, const RasterTilerConfig* b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  // Lists the fields by hand: a field added to the record has to be added here as well, or this
  // comparison will ignore it.
  return a->TileWidth == b->TileWidth && a->TileHeight == b->TileHeight && a->ResolutionX == b->ResolutionX &&
         a->ResolutionY == b->ResolutionY && a->PixelFormat == b->PixelFormat && a->ImageFormat == b->ImageFormat &&
         ColorsEqual(a->UnknownColor, b->UnknownColor);
}

// ---------------------------------------------------------------------------
// Mapping colours.

json MappingRasterConfigToJSON(const MappingRasterConfig& c) {
  // A default-made json is null; starting from an object makes a record without colours come out
  // as {}.
  json out = json::object();
  if (c.UnexploredColor) {
    out["unexploredColor"] = RasterColorToJSON(*c.UnexploredColor);
  }
  if (c.UnoccupiedColor) {
    out["unoccupiedColor"] = RasterColorToJSON(*c.UnoccupiedColor);
  }
  if (c.OccupiedColor) {
    out["occupiedColor"] = RasterColorToJSON(*c.OccupiedColor);
  }
  return out;
}

// A JSON null or an empty object succeeds and yields just the default occupied colour; only a
// malformed value fails.
Result<MappingRasterConfig> ParseMappingRasterConfig(const json& value) {
  auto c = ReadMapping(value);
  if (!c) {
    return Fail(c.error(), "failed to parse mapping raster config");
  }
  return FinishMapping(std::move(*c));
}

// Cannot fail, since filling in the default involves no check.
Result<MappingRasterConfig> ParseMappingRasterConfig(const MappingRasterConfig& config) {
  return FinishMapping(config);
}

}  // namespace tarvo::maps
