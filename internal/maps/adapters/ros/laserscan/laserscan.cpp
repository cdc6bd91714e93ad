/*
 * Turns a laser scan message into coloured points and puts them into a map layer, as voxels or as
 * an image of the hit cells. Handle decodes the JSON, has LaserScanPoints convert it and then
 * picks the output by mode; raster output goes through HitCellImage first. A message that cannot
 * be decoded, converted or inserted is logged and given up.
 */
#include "internal/maps/adapters/ros/laserscan/laserscan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/core/clock.h"
#include "corelib/duration/duration.h"

namespace tarvo::maps::ros {

Result<std::vector<Point>> LaserScanPoints(const ros_types::LaserScan& scan) {
  if (!scan.Header) {
    return Fail("header is nil");
  }
  std::vector<Point> points;
  // Missing or non-array ranges give an empty list, not an error, and the intensities are then not
  // checked.
  if (scan.Ranges == nullptr || !scan.Ranges->is_array()) {
    return points;
  }
  const nlohmann::json& ranges = *scan.Ranges;
  const std::vector<float> intensities = scan.Intensities.value_or(std::vector<float>{});
  // Extra intensities are accepted and still count towards the largest: {10, 20, 40} for two
  // ranges scales to 63 and 127.
  if (!intensities.empty() && intensities.size() < ranges.size()) {
    return Fail("intensities has {} values for {} ranges", intensities.size(), ranges.size());
  }
  // Starting from 0 means that intensities which are all negative leave it at 0, and no point is
  // then given one.
  float largest = 0;
  for (float v : intensities) {
    largest = std::max(largest, v);
  }
  const double rangeMin = scan.RangeMin;
  const double rangeMax = scan.RangeMax;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!ranges[i].is_number()) {
      continue;
    }
    const double r = ranges[i].get<double>();
    // A NaN range would pass, as both comparisons are false; the finite check on x and y below
    // drops it.
    if (r > rangeMax || r < rangeMin) {
      continue;
    }
    // Uses the index in the message, not the number of points kept, so skipped ranges do not shift
    // the angles after them.
    const float angle = scan.AngleMin + static_cast<float>(i) * scan.AngleIncrement;
    const double a = angle;
    const double x = std::cos(a) * r;
    const double y = std::sin(a) * r;
    if (!std::isfinite(x) || !std::isfinite(y)) {
      continue;  // an angle no number holds: the map takes finite points only
    }
    Point p;
    p.SetLocation(x, y, 0);
    p.SetColor(0, 255, 0);
    if (!intensities.empty() && largest != 0) {
      const float scaled = intensities[i] / largest * 255.0f;
      // Converting a float beyond the 64-bit range is undefined, hence the bound before the cast.
      // Negative values wrap to their low byte: -5 with a largest of 10 gives -127.5, cut to -127,
      // stored as 129.
      if (std::isfinite(scaled) && std::fabs(scaled) < 0x1p62f) {
        p.SetIntensity(static_cast<std::uint8_t>(static_cast<std::int64_t>(scaled) & 0xff));
      }
    }
    points.push_back(p);
  }
  return points;
}

std::optional<Image> HitCellImage(const std::vector<Point>& points, const RasterTilerConfig& raster,
                                  const MappingRasterConfig& mapping) {
  if (points.empty()) {
    return std::nullopt;
  }
  std::set<std::pair<std::int64_t, std::int64_t>> cells;
  // The limits start inverted so that the first point sets all four; the empty check above ensures
  // there is one.
  std::int64_t minX = std::numeric_limits<std::int64_t>::max();
  std::int64_t minY = minX;
  std::int64_t maxX = std::numeric_limits<std::int64_t>::min();
  std::int64_t maxY = maxX;
  for (const Point& p : points) {
    const auto x = PixelOf(p.Location().X, raster.ResolutionX);
    const auto y = PixelOf(p.Location().Y, raster.ResolutionY);
    if (!x || !y) {
      return std::nullopt;  // far beyond any image the layer can hold
    }
    cells.emplace(*x, *y);
    minX = std::min(minX, *x);
    maxX = std::max(maxX, *x);
    minY = std::min(minY, *y);
    maxY = std::max(maxY, *y);
  }
  const std::int64_t width = maxX - minX + 1;
  const std::int64_t height = maxY - minY + 1;
  // Each side is tested before the product, so the multiplication cannot overflow.
  if (width > kMaxImagePixels || height > kMaxImagePixels || width * height > kMaxImagePixels) {
    return std::nullopt;
  }
  // The upper bounds are exclusive: cells -1 to 1 give an x range of -1 to 2, and cells are set by
  // their own coordinates.
  auto image = Image::New(PixelKindOf(raster.PixelFormat), Rect{minX, minY, maxX + 1, maxY + 1});
  if (!image) {
    return std::nullopt;
  }
  const RasterColor occupied = mapping.OccupiedColor.value_or(kDefaultOccupiedColor);
  const Color color = Color::FromNRGBA(occupied.R, occupied.G, occupied.B, occupied.A);
  for (const auto& [x, y] : cells) {
    image->Set(x, y, color);
  }
  return std::move(*image);
}

LaserScanAdapter::LaserScanAdapter(std::string name, std::shared_ptr<const maps::ComponentDependencies> deps,
                                   const logging::Logger& log)
    : LayerMessageAdapter(std::move(name), kLaserScanType, std::move(deps), log) {}

bool LaserScanAdapter::SetConfig(const nlohmann::json& settings) {
  if (!SetSource(settings, "unable to parse the laserScan source uri")) {
    return false;
  }
  return RasterResolutionSet();
}

void LaserScanAdapter::Handle(const Context& ctx, std::string_view json) {
  const auto start = core::SteadyClock::now();
  auto scan = ros_types::UnmarshalJSON<ros_types::LaserScan>(json);
  if (!scan) {
    Log.error("error unmarshalling ROS laserScan", {{"error", scan.error()}});
    Log.error("failed to decode laserscan from payload", {{"error", scan.error()}});
    return;
  }
  // Published before conversion, so a scan without a header still updates the frame and the
  // unmarshal duration before it is dropped.
  const std::string frame = FrameOf(scan->Header ? scan->Header->FrameId : "");
  InstrumentSync("sourceFrameID", frame);
  InstrumentSync("lastUnmarshalDuration", duration::Format(core::SteadyClock::now() - start));
  auto points = LaserScanPoints(*scan);
  if (!points) {
    Log.error("failed to decode laserscan from payload", {{"error", points.error()}});
    return;
  }
  if (points->empty()) {
    // Does not return: a count of 0 is still published. Raster output then ends without an image,
    // while voxel output still gets the empty list.
    Log.debug("no valid points in laser scan message");
  }
  // Measured from the same start as the unmarshal duration, so it includes that time.
  InstrumentSync("lastDecodeDuration", duration::Format(core::SteadyClock::now() - start));
  InstrumentSync("lastPointsIngested", points->size());
  if (IsRaster(OutputMode)) {
    const auto raster = RasterConfig();
    const auto mapping = MappingConfig();
    if (raster == nullptr || mapping == nullptr) {
      return;
    }
    auto image = HitCellImage(*points, *raster, *mapping);
    if (!image) {
      return;
    }
    if (auto inserted = InsertRaster(ctx, *image, frame, kLaserScanObservation); !inserted) {
      Log.error("error inserting points into raster map", {{"error", inserted.error()}});
    }
    return;
  }
  if (auto inserted = InsertVoxels(ctx, std::move(*points), frame, kLaserScanObservation); !inserted) {
    Log.error("error inserting points into voxel map", {{"error", inserted.error()}});
  }
}

Result<std::shared_ptr<Adapter>> NewLaserScanAdapter(const std::string& name,
                                                     std::shared_ptr<const maps::ComponentDependencies> deps,
                                                     const nlohmann::json& settings, logging::Logger log) {
  // An unknown outputMode makes the result an error; a missing or bad source still yields an
  // adapter, which Run reports as incorrectly configured.
  return ConfigureLayer<LaserScanAdapter>(deps, settings,
                                          [&] { return std::make_shared<LaserScanAdapter>(name, deps, log); });
}

}  // namespace tarvo::maps::ros
