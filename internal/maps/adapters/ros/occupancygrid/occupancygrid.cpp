/*
 * Turns a decoded occupancy grid into voxel points or a raster image, sharing one table of cell
 * classes between both paths. SetConfig fills that table from the settings; Handle then sends each
 * message down the point path or, in a raster mode, to HandleImage. Both conversions walk the
 * cells in row order, ask ColorOf whether a cell is included and in which colour, and stop where
 * the data ends. GridPoints and GridImage do not touch the adapter, so they can be run on a grid
 * alone, while the adapter adds decoding, instruments, logging and insertion.
 */
#include "internal/maps/adapters/ros/occupancygrid/occupancygrid.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/core/clock.h"
#include "corelib/duration/duration.h"

namespace tarvo::maps::ros {

namespace {

// Given to included cells above 0 other than 100. No setting changes it, and it is not the raster
// fill, which comes from EffectiveUnknownColor.
constexpr std::array<std::uint8_t, 3> kUnknownColor{244, 0, 255};

// The low byte of a number's integer part.
std::uint8_t LowByte(double v) {
  // Casting a double outside 0..255 straight to a byte is undefined, so the value is wrapped
  // first: 300 gives 44, 10.9 gives 10, and -1 stays -1 after fmod and becomes 255 by the addition
  // below.
  double m = std::fmod(std::trunc(v), 256.0);
  if (m < 0) {
    m += 256;
  }
  return static_cast<std::uint8_t>(m);
}

// A colour setting: not a list keeps the default, a list of three numbers
// gives their low bytes, a list of another length black; three entries that
// are not all numbers keep the default.
std::array<std::uint8_t, 3> ColorSetting(const nlohmann::json& settings, const char* key,
                                         std::array<std::uint8_t, 3> fallback) {
  const auto it = settings.find(key);
  if (it == settings.end() || !it->is_array()) {
    return fallback;
  }
  if (it->size() != 3) {
    return {0, 0, 0};
  }
  std::array<std::uint8_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(*it)[i].is_number()) {
      return fallback;
    }
    out[i] = LowByte((*it)[i].get<double>());
  }
  return out;
}

// A value of another kind, such as 1 or "true", counts as missing.
bool BoolSetting(const nlohmann::json& settings, const char* key, bool fallback) {
  const auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// How many cells the loops read: the data, as far as width × height go.
std::uint64_t CellsRead(const ros_types::OccupancyGrid& grid) {
  // MapMetaData must not be null; both callers check it first. The result bounds every index into
  // Data, and is 0 for null data or a zero width, so the loops never divide by a zero width.
  const auto& info = *grid.MapMetaData;
  const std::uint64_t cells = std::uint64_t{info.Width} * std::uint64_t{info.Height};
  return std::min<std::uint64_t>(cells, grid.Data ? grid.Data->size() : 0);
}

}  // namespace

// For -1 and 0 the colour is written even when the class is off, and below -1 it is left alone, so
// callers must go by the returned flag. With the defaults, 0 sets the colour but returns false,
// while 50 returns true with the fixed colour.
bool CellClasses::ColorOf(std::int8_t value, std::array<std::uint8_t, 3>& color) const {
  if (value == -1) {
    color = UnexploredColor;
    return Unexplored;
  }
  if (value == 0) {
    color = UnoccupiedColor;
    return Unoccupied;
  }
  if (value < -1) {
    return false;
  }
  color = value == 100 ? OccupiedColor : kUnknownColor;
  return Occupied;
}

Result<std::vector<Point>> GridPoints(const ros_types::OccupancyGrid& grid, const CellClasses& classes) {
  if (!grid.Header) {
    return Fail("header is nil");
  }
  if (!grid.MapMetaData) {
    return Fail("info is nil");
  }
  const auto& info = *grid.MapMetaData;
  // Only the position is used; the origin's orientation has no effect on the points.
  if (!info.Origin || !info.Origin->Position) {
    return Fail("info.origin.position is nil");
  }
  const float r = info.Resolution;
  const float ox = static_cast<float>(info.Origin->Position->X);
  const float oy = static_cast<float>(info.Origin->Position->Y);
  // Tested after the narrowing to float, so that a coordinate too large for 32 bits is caught too,
  // not just one that was already infinite.
  if (!std::isfinite(r) || !std::isfinite(ox) || !std::isfinite(oy)) {
    return Fail("resolution or origin is not finite");
  }
  std::vector<Point> points;
  const std::uint64_t cells = CellsRead(grid);
  for (std::uint64_t k = 0; k < cells; ++k) {
    std::array<std::uint8_t, 3> color{};
    if (!classes.ColorOf((*grid.Data)[k], color)) {
      continue;
    }
    // Cells are stored row by row. In a grid of width 2 and resolution 0.5 at (1, 2), k = 3 is
    // column 1, row 1, and lands at x = 1 + 0.5 + 0.25 = 1.75 and y = 2 + 0.5 + 0.25 = 2.75.
    const auto c = static_cast<float>(k % info.Width);
    const auto i = static_cast<float>(k / info.Width);
    const float x = ox + c * r + 0.5f * r;
    const float y = oy + i * r + 0.5f * r;
    // Finite inputs can still overflow a float far from the origin; such a cell is dropped and the
    // rest of the grid is kept.
    if (!std::isfinite(x) || !std::isfinite(y)) {
      continue;
    }
    Point p;
    p.SetLocation(x, y, 0);
    p.SetColor(color[0], color[1], color[2]);
    points.push_back(p);
  }
  return points;
}

Result<Image> GridImage(const ros_types::OccupancyGrid& grid, const CellClasses& classes,
                        const RasterTilerConfig& raster) {
  if (!grid.MapMetaData) {
    return Fail("occupancyGrid has no MapMetaData");
  }
  const auto& info = *grid.MapMetaData;
  const double g = info.Resolution;
  if (!std::isfinite(g)) {
    return Fail("occupancyGrid native resolution is not finite");
  }
  // Must come before the comparison below, which divides by g.
  if (g <= 0) {
    return Fail("occupancyGrid native resolution is zero or negative");
  }
  // The difference is relative to the grid's own resolution: 0.05 configured against 0.0504 is 0.8
  // % and passes, against 0.051 it is about 2 % and fails.
  if (std::fabs(raster.ResolutionX - g) / g > 0.01 || std::fabs(raster.ResolutionY - g) / g > 0.01) {
    return Fail(
        "occupancyGrid raster resolution mismatch: configured ({:.6f}, {:.6f}) vs native {:.6f}; omit "
        "resolutionX/Y in rasterSettings to use native resolution automatically",
        raster.ResolutionX, raster.ResolutionY, g);
  }
  // Widened before multiplying, since a 32-bit product could wrap to a small number and slip under
  // the limit. The declared size counts here, not the length of the data, because the image covers
  // the whole grid.
  const std::uint64_t pixels = std::uint64_t{info.Width} * std::uint64_t{info.Height};
  if (pixels > static_cast<std::uint64_t>(kMaxImagePixels)) {
    return Fail("occupancyGrid raster image too large: {}x{} = {} pixels (max {})", info.Width, info.Height, pixels,
                kMaxImagePixels);
  }
  double ox = 0;
  double oy = 0;
  // Unlike GridPoints, a grid without an origin is accepted and placed at (0, 0).
  if (info.Origin && info.Origin->Position) {
    ox = info.Origin->Position->X;
    oy = info.Origin->Position->Y;
  }
  const auto x0 = PixelOf(ox, raster.ResolutionX);
  const auto y0 = PixelOf(oy, raster.ResolutionY);
  if (!x0 || !y0) {
    return Fail("occupancyGrid origin lies beyond any image");
  }
  // The maximum corner is exclusive: a 2 × 2 grid starting at pixel (2, 4) has the bounds (2, 4)
  // to (4, 6).
  auto image = Image::New(PixelKindOf(raster.PixelFormat),
                          Rect{*x0, *y0, *x0 + std::int64_t{info.Width}, *y0 + std::int64_t{info.Height}});
  if (!image) {
    return std::unexpected(image.error());
  }
  // Filled before any cell is drawn, so excluded cells and those past the end of short data keep
  // this colour.
  image->Fill(Color::FromNRGBA(raster.EffectiveUnknownColor()));
  const std::uint64_t cells = CellsRead(grid);
  for (std::uint64_t k = 0; k < cells; ++k) {
    std::array<std::uint8_t, 3> color{};
    if (!classes.ColorOf((*grid.Data)[k], color)) {
      continue;
    }
    image->Set(*x0 + static_cast<std::int64_t>(k % info.Width), *y0 + static_cast<std::int64_t>(k / info.Width),
               Color::FromNRGBA(color[0], color[1], color[2], 255));
  }
  // Dereferencing the result names an object inside it, so without the move the image would be
  // copied.
  return std::move(*image);
}

OccupancyGridAdapter::OccupancyGridAdapter(std::string name, std::shared_ptr<const maps::ComponentDependencies> deps,
                                           const logging::Logger& log)
    : LayerMessageAdapter(std::move(name), kOccupancyGridType, std::move(deps), log) {}

bool OccupancyGridAdapter::SetConfig(const nlohmann::json& settings) {
  // A failed source does not end the method: the classes and colours are still applied, and the
  // failure is returned last.
  const bool source = SetSource(settings, "unable to parse the occupancyGrid source uri");
  const nlohmann::json own = settings.is_object() ? settings : nlohmann::json::object();
  classes_.Unexplored = BoolSetting(own, "ingestUnexplored", false);
  if (classes_.Unexplored) {
    Log.warn(
        "occupancy adapter has been configured to ingest unexplored points grid points, this could result in a "
        "performance impact");
  }
  classes_.Unoccupied = BoolSetting(own, "ingestUnoccupied", false);
  classes_.Occupied = BoolSetting(own, "ingestOccupied", true);
  // The fallbacks come from a fresh table rather than from classes_, so a second call without a
  // colour returns to the default instead of keeping the earlier setting.
  const CellClasses defaults;
  classes_.UnexploredColor = ColorSetting(own, "unexploredColor", defaults.UnexploredColor);
  classes_.OccupiedColor = ColorSetting(own, "occupiedColor", defaults.OccupiedColor);
  classes_.UnoccupiedColor = ColorSetting(own, "unoccupiedColor", defaults.UnoccupiedColor);
  return source;
}

void OccupancyGridAdapter::Handle(const Context& ctx, std::string_view json) {
  if (IsRaster(OutputMode)) {
    HandleImage(ctx, json);
    return;
  }
  // Both durations below count from here, so the decode duration includes the unmarshalling.
  const auto start = core::SteadyClock::now();
  auto grid = ros_types::UnmarshalJSON<ros_types::OccupancyGrid>(json);
  if (!grid) {
    Log.error("error unmarshalling ROS occupancyGrid", {{"error", grid.error()}});
    Log.error("failed to decode occupancyGrid from payload", {{"error", grid.error()}});
    return;
  }
  const std::string frame = FrameOf(grid->Header ? grid->Header->FrameId : "");
  InstrumentSync("sourceFrameID", frame);
  InstrumentSync("lastUnmarshalDuration", duration::Format(core::SteadyClock::now() - start));
  if (grid->MapMetaData) {
    if (auto metadata = ros_types::MarshalJSON(*grid->MapMetaData)) {
      InstrumentSync("occupancyGridMetadata", *metadata);
    } else {
      // The metadata is only an instrument; failing to write it does not stop the points.
      Log.error("error marshalling ROS occupancy grid metadata", {{"error", metadata.error()}});
    }
  }
  auto points = GridPoints(*grid, classes_);
  if (!points) {
    Log.error("failed to decode occupancyGrid from payload", {{"error", points.error()}});
    return;
  }
  InstrumentSync("lastDecodeDuration", duration::Format(core::SteadyClock::now() - start));
  // The size has to be read before the points are moved into InsertVoxels.
  InstrumentSync("lastPointsIngested", points->size());
  if (auto inserted = InsertVoxels(ctx, std::move(*points), frame, kOccupancyGridObservation); !inserted) {
    Log.error("error inserting points into voxel map", {{"error", inserted.error()}});
  }
}

void OccupancyGridAdapter::HandleImage(const Context& ctx, std::string_view json) {
  const auto start = core::SteadyClock::now();
  std::string frame;
  // Every decoding failure leaves through this one result, so that a single place below can log
  // and suppress it. The frame is declared outside because the insertion needs it after the grid
  // is gone.
  auto image = [&]() -> Result<Image> {
    auto grid = ros_types::UnmarshalJSON<ros_types::OccupancyGrid>(json);
    if (!grid) {
      return Fail(std::move(grid.error()), "error unmarshalling ROS occupancyGrid");
    }
    if (!grid->MapMetaData) {
      return Fail("occupancyGrid has no MapMetaData");
    }
    frame = FrameOf(grid->Header ? grid->Header->FrameId : "");
    InstrumentSync("sourceFrameID", frame);
    InstrumentSync("lastUnmarshalDuration", duration::Format(core::SteadyClock::now() - start));
    const double g = grid->MapMetaData->Resolution;
    // Refused before the raster settings are resolved, so a zero or negative resolution is never
    // passed on to them.
    if (std::isfinite(g) && g <= 0) {
      return Fail("occupancyGrid native resolution is zero or negative");
    }
    auto raster = UpdateRasterCfgIfUnresolved(g);
    if (!raster) {
      return std::unexpected(raster.error());
    }
    if (*raster == nullptr) {
      return Fail("raster output mode selected but no rasterSettings configured");
    }
    auto made = GridImage(*grid, classes_, **raster);
    if (made) {
      InstrumentSync("lastDecodeDuration", duration::Format(core::SteadyClock::now() - start));
      // Counts all data entries, excluded cells among them, whereas the voxel path counts the
      // points it made.
      InstrumentSync("lastPointsIngested", grid->Data ? grid->Data->size() : 0);
    }
    return made;
  }();
  if (!image) {
    if (suppression_->Do("decodeError")) {
      Log.error("failed to decode occupancyGrid as raster image (further errors suppressed)",
                {{"error", image.error()}});
    }
    return;
  }
  // Reset once a grid has decoded, before the insertion, so insertion errors are neither
  // suppressed nor keep the suppression alive.
  suppression_->Reset("decodeError");
  if (auto inserted = InsertRaster(ctx, *image, frame, kOccupancyGridObservation); !inserted) {
    Log.error("error inserting image into raster map", {{"error", inserted.error()}});
  }
}

Result<std::shared_ptr<Adapter>> NewOccupancyGridAdapter(const std::string& name,
                                                         std::shared_ptr<const maps::ComponentDependencies> deps,
                                                         const nlohmann::json& settings, logging::Logger log) {
  return ConfigureLayer<OccupancyGridAdapter>(
      deps, settings, [&] { return std::make_shared<OccupancyGridAdapter>(name, deps, log); });
}

}  // namespace tarvo::maps::ros
