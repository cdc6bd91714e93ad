/*
 * Decodes a cloud message into points and writes them to a voxel layer, or flattens them into an
 * image for a raster layer. Handle drives this: it unmarshals, publishes measurements, calls
 * CloudPoints and, in a raster mode, ProjectCloud, then inserts the result. SetConfig fills the
 * colour choice, projection and byte limit that Handle reads. Sizes taken from the message are
 * checked before memory is reserved for them, both for the points and for the image.
 */
#include "internal/maps/adapters/ros/pointcloud2/pointcloud2.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/core/clock.h"
#include "corelib/duration/duration.h"
#include "corelib/strings/strings.h"

namespace tarvo::maps::ros {

namespace {

constexpr std::uint8_t kUnknownRGB[3] = {244, 0, 255};

// The value of a field of the record at start: UINT16, UINT32 and FLOAT32,
// little-endian; 0 for the other codes and past the data.
float FieldValue(const std::string& data, std::uint64_t start, std::uint8_t code) {
  // Bytes per value, indexed by code - 1: code 7 reads kSizes[6], which is 4.
  static constexpr std::uint64_t kSizes[8] = {1, 1, 2, 2, 4, 4, 4, 8};
  // start is compared with the size first, so the subtraction cannot wrap. A value that ends
  // exactly at the end of the data is read: 12 bytes, start 8, size 4.
  if (code < 1 || code > 8 || start > data.size() || data.size() - start < kSizes[code - 1]) {
    return 0;
  }
  // The step through unsigned char keeps a byte such as 0xFF from being sign-extended over the
  // higher bits where char is signed.
  const auto byte = [&](std::uint64_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[start + i])); };
  switch (code) {
    case 4: return static_cast<float>(byte(0) | byte(1) << 8);
    // Here the number is converted, so integers above 2^24 may be rounded; code 7 below takes the
    // same four bytes as the float's bits.
    case 6: return static_cast<float>(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24);
    case 7: return std::bit_cast<float>(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24);
    default: return 0;
  }
}

// Drops the fraction and wraps modulo 256: 300.7 gives 300 and then 44, while -1 gives -1 + 256 =
// 255. The way through double is needed because casting a float outside the range of uint8 is
// undefined; NaN and infinities give 0 for the same reason.
std::uint8_t LowByte(float v) {
  if (!std::isfinite(v)) {
    return 0;
  }
  double m = std::fmod(std::trunc(static_cast<double>(v)), 256.0);
  if (m < 0) {
    m += 256;
  }
  return static_cast<std::uint8_t>(m);
}

// The standard library has no hash for pairs. Multiplying the first half before the xor keeps (1,
// 2) and (2, 1) apart and stops all pixels with x = y from falling on one hash.
struct PixelHash {
  std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const {
    return std::hash<std::int64_t>()(p.first) * 0x9E3779B97F4A7C15ull ^ std::hash<std::int64_t>()(p.second);
  }
};

}  // namespace

// Checks the sizes first, then walks the data record by record and the fields within each record.
// Points keep the order of their records, but skipped ones leave no gap, so an index in the result
// is not a record number.
Result<std::vector<Point>> CloudPoints(const ros_types::PC2& cloud, ColorTransformer colors, std::uint64_t maxBytes) {
  const std::string empty;
  const std::string& data = cloud.Data ? *cloud.Data : empty;
  if (data.size() > maxBytes) {
    return Fail("pointcloud data of {} bytes exceeds the limit of {}", data.size(), maxBytes);
  }
  // The product of two 32-bit numbers fits into 64 bits; only the further factor step can
  // overflow, which the division below rules out before multiplying.
  const std::uint64_t cells = std::uint64_t{cloud.Width} * std::uint64_t{cloud.Height};
  const std::uint64_t step = cloud.Point_step;
  if ((step != 0 && cells > std::numeric_limits<std::uint64_t>::max() / step) || cells * step != data.size()) {
    return Fail("the length of the received bytes does not match the specified width x height x point_step");
  }
  std::vector<Point> points;
  // A step of 0 gets this far only with empty data. It must leave here, as the division below and
  // the loop's increment both need a step above 0.
  if (step == 0) {
    return points;
  }
  const std::uint64_t records = data.size() / step;
  // A second bound, on the decoded side: a Point can take more memory than its record, and with a
  // step of 1 every byte would become a point.
  if (records > maxBytes / sizeof(Point)) {
    return Fail("pointcloud of {} points exceeds the limit of {} bytes", records, maxBytes);
  }
  // Without fields each record still yields a point, at the origin.
  const std::vector<ros_types::PointField> fields = cloud.Fields.value_or(std::vector<ros_types::PointField>{});
  bool hasRGB = false;
  bool hasIntensity = false;
  // Only the name counts here. An "rgb" field with a code that reads 0 still makes the cloud one
  // with rgb, and its points black.
  for (const auto& f : fields) {
    hasRGB = hasRGB || f.Name == "rgb";
    hasIntensity = hasIntensity || f.Name == "intensity";
  }
  points.reserve(records);
  for (std::uint64_t offset = 0; offset < data.size(); offset += step) {
    double xyz[3] = {0, 0, 0};
    std::uint32_t rgb = 0;
    std::uint8_t intensity = 0;
    bool valid = true;
    for (const auto& f : fields) {
      const std::uint64_t start = offset + f.Offset;
      if (f.Name == "x" || f.Name == "y" || f.Name == "z") {
        const double v = FieldValue(data, start, f.Datatype);
        // One coordinate that is not finite spoils the point; a coordinate with no field stays 0
        // and does not.
        valid = valid && std::isfinite(v);
        // Maps "x", "y", "z" to 0, 1, 2.
        xyz[f.Name[0] - 'x'] = v;
      } else if (f.Name == "rgb") {
        rgb = std::bit_cast<std::uint32_t>(FieldValue(data, start, f.Datatype));
      } else if (f.Name == "intensity") {
        intensity = LowByte(FieldValue(data, start, f.Datatype));
      }
    }
    if (!valid) {
      continue;
    }
    Point p;
    p.SetLocation(xyz[0], xyz[1], xyz[2]);
    // The casts keep the low eight bits: 0x000A141E gives 10, 20, 30.
    const auto r = static_cast<std::uint8_t>(rgb >> 16);
    const auto g = static_cast<std::uint8_t>(rgb >> 8);
    const auto b = static_cast<std::uint8_t>(rgb);
    switch (colors) {
      case ColorTransformer::kIntensity:
        hasIntensity ? p.SetColor(intensity, intensity, intensity)
                     : p.SetColor(kUnknownRGB[0], kUnknownRGB[1], kUnknownRGB[2]);
        break;
      case ColorTransformer::kRGB:
        hasRGB ? p.SetColor(r, g, b) : p.SetColor(kUnknownRGB[0], kUnknownRGB[1], kUnknownRGB[2]);
        break;
      case ColorTransformer::kAuto:
        if (hasRGB) {
          p.SetColor(r, g, b);
        } else if (hasIntensity) {
          p.SetColor(intensity, intensity, intensity);
        }
        break;
    }
    // Stored whatever the colour choice, so a cloud coloured by rgb keeps its intensity too.
    if (hasIntensity) {
      p.SetIntensity(intensity);
    }
    points.push_back(p);
  }
  return points;
}

// Works in two passes. The first keeps one point per pixel in a sparse map and tracks the extent;
// the second paints an image of just that extent. No image memory is taken until the extent has
// passed the limit, however far apart the points lie.
Result<std::optional<Image>> ProjectCloud(const std::vector<Point>& points, const ProjectionSettings& settings) {
  struct Entry {
    double Z;
    Point::RGB Color;
  };
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, Entry, PixelHash> entries;
  // The bounds start inverted so that the first pixel sets all four; they mean nothing while
  // entries is empty.
  std::int64_t minX = std::numeric_limits<std::int64_t>::max();
  std::int64_t minY = minX;
  std::int64_t maxX = std::numeric_limits<std::int64_t>::min();
  std::int64_t maxY = maxX;
  for (const Point& p : points) {
    const auto at = p.Location();
    // Both bounds are inclusive, and the negated form also drops a NaN height. With both bounds
    // left at 0 only points at exactly z = 0 remain.
    if (settings.Method == Projection::kZFilter && !(settings.ZFilterMin <= at.Z && at.Z <= settings.ZFilterMax)) {
      continue;
    }
    const auto x = PixelOf(at.X, settings.ResolutionX);
    const auto y = PixelOf(at.Y, settings.ResolutionY);
    // One point without a pixel fails the whole cloud, not just that point.
    if (!x || !y) {
      return Fail("pointcloud2 raster image too large: a point lies beyond any image; frame dropped");
    }
    // Inserts only if the pixel is free; otherwise it returns the entry already there, to be
    // judged below.
    const auto [it, added] = entries.try_emplace({*x, *y}, Entry{at.Z, p.Color()});
    if (!added) {
      // The comparisons are strict, so the earlier of two equal heights stays. The remaining
      // methods always replace, which leaves the last point.
      const bool replace = settings.Method == Projection::kZMax   ? at.Z > it->second.Z
                           : settings.Method == Projection::kZMin ? at.Z < it->second.Z
                                                                  : true;
      if (replace) {
        it->second = Entry{at.Z, p.Color()};
      }
    }
    minX = std::min(minX, *x);
    maxX = std::max(maxX, *x);
    minY = std::min(minY, *y);
    maxY = std::max(maxY, *y);
  }
  // No points, or none within the filter, is a normal outcome and not an error. It must return
  // before the inverted bounds are subtracted.
  if (entries.empty()) {
    return std::optional<Image>();
  }
  const std::int64_t width = maxX - minX + 1;
  const std::int64_t height = maxY - minY + 1;
  // Divides instead of multiplying so that the check itself cannot overflow; height is at least 1
  // here. A product that does not fit is reported as the largest int64, which is over the limit as
  // well.
  const bool fits = width <= std::numeric_limits<std::int64_t>::max() / height;
  const std::int64_t pixels = fits ? width * height : std::numeric_limits<std::int64_t>::max();
  if (pixels > kMaxImagePixels) {
    return Fail("pointcloud2 raster image too large: {}x{} = {} pixels (max {}); frame dropped", width, height,
                pixels, kMaxImagePixels);
  }
  // The upper corner of the Rect is exclusive: a lone pixel (2, 1) gives {2, 1, 3, 2}.
  auto image = Image::New(settings.Kind, Rect{minX, minY, maxX + 1, maxY + 1});
  if (!image) {
    return std::unexpected(image.error());
  }
  for (const auto& [pixel, entry] : entries) {
    image->Set(pixel.first, pixel.second, Color::FromNRGBA(entry.Color.R, entry.Color.G, entry.Color.B, 255));
  }
  return std::optional<Image>(std::move(*image));
}

PointCloud2Adapter::PointCloud2Adapter(std::string name, std::shared_ptr<const maps::ComponentDependencies> deps,
                                       const logging::Logger& log)
    : LayerMessageAdapter(std::move(name), kPointCloud2Type, std::move(deps), log) {}

// A setting that is missing or of the wrong JSON type leaves the current value, whereas an unknown
// name in a string selects kAuto or kZDiscard. The source is parsed last, so the other settings
// have been taken over even when this returns false.
bool PointCloud2Adapter::SetConfig(const nlohmann::json& settings) {
  const nlohmann::json own = settings.is_object() ? settings : nlohmann::json::object();
  if (const auto it = own.find("colorTransformer"); it != own.end() && it->is_string()) {
    const std::string name = strings::ToLower(it->get_ref<const std::string&>());
    colors_ = name == "rgb8" || name == "rgb" ? ColorTransformer::kRGB
              : name == "intensity"           ? ColorTransformer::kIntensity
                                              : ColorTransformer::kAuto;
  }
  if (const auto raster = own.find("rasterSettings"); raster != own.end() && raster->is_object()) {
    if (const auto it = raster->find("projectionMethod"); it != raster->end() && it->is_string()) {
      const std::string method = strings::ToLower(it->get_ref<const std::string&>());
      projection_.Method = method == "z-max"      ? Projection::kZMax
                           : method == "z-min"    ? Projection::kZMin
                           : method == "z-filter" ? Projection::kZFilter
                                                  : Projection::kZDiscard;
    }
    if (const auto it = raster->find("zFilterMin"); it != raster->end() && it->is_number()) {
      projection_.ZFilterMin = it->get<double>();
    }
    if (const auto it = raster->find("zFilterMax"); it != raster->end() && it->is_number()) {
      projection_.ZFilterMax = it->get<double>();
    }
  }
  // Only the unsigned number kind of nlohmann::json passes. Parsed text gives it to non-negative
  // integers; a value built from a C++ int is of the signed kind and is ignored, as is 0.
  if (const auto it = own.find("maxDataBytes"); it != own.end() && it->is_number_unsigned() &&
                                                 it->get<std::uint64_t>() > 0) {
    maxBytes_ = it->get<std::uint64_t>();
  }
  if (!SetSource(settings, "unable to parse the pointcloud source uri")) {
    return false;
  }
  return RasterResolutionSet();
}

void PointCloud2Adapter::Handle(const Context& ctx, std::string_view json) {
  const auto start = core::SteadyClock::now();
  auto cloud = ros_types::UnmarshalJSON<ros_types::PC2>(json);
  if (!cloud) {
    Log.error("error unmarshalling ROS pointcloud", {{"error", cloud.error()}});
    Log.error("failed to decode pointcloud from payload", {{"error", cloud.error()}});
    return;
  }
  if (!cloud->Header) {
    Log.error("failed to decode pointcloud from payload", {{"error", "header is nil"}});
    return;
  }
  const std::string frame = FrameOf(cloud->Header->FrameId);
  InstrumentSync("sourceFrameID", frame);
  InstrumentSync("lastUnmarshalDuration", duration::Format(core::SteadyClock::now() - start));
  // The second measurement starts here, so lastDecodeDuration includes marshalling the metadata.
  const auto unpacking = core::SteadyClock::now();
  if (auto metadata = ros_types::MarshalJSON(cloud->Meta())) {
    InstrumentSync("rosPC2Metadata", *metadata);
  } else {
    Log.error("error marshalling ROS pointcloud Metadata", {{"error", metadata.error()}});
  }
  std::vector<Point> points;
  // A cloud that cannot be unpacked does not end the handling: points stays empty, the voxel
  // branch still inserts, and the raster branch finds no image. The two instruments keep the
  // values of the cloud before.
  if (auto unpacked = CloudPoints(*cloud, colors_, maxBytes_); !unpacked) {
    Log.error("error returned when decoding the received pointcloud", {{"error", unpacked.error()}});
  } else {
    points = std::move(*unpacked);
    InstrumentSync("lastDecodeDuration", duration::Format(core::SteadyClock::now() - unpacking));
    InstrumentSync("lastPointsIngested", points.size());
  }
  cloud->Data.reset();  // not needed for the write
  if (IsRaster(OutputMode)) {
    const auto raster = RasterConfig();
    if (raster == nullptr) {
      Log.error("raster output mode selected but no rasterSettings configured");
      return;
    }
    // Works on a copy, so projection_ keeps only what SetConfig put there; resolution and pixel
    // kind come from the raster configuration for each cloud.
    ProjectionSettings settings = projection_;
    settings.ResolutionX = raster->ResolutionX;
    settings.ResolutionY = raster->ResolutionY;
    settings.Kind = PixelKindOf(raster->PixelFormat);
    auto image = ProjectCloud(points, settings);
    if (!image) {
      Log.error(image.error().what());
      return;
    }
    // No pixel was reached, so nothing is inserted and the raster layer is left alone.
    if (!*image) {
      return;
    }
    if (auto inserted = InsertRaster(ctx, **image, frame, kPointCloud2Observation); !inserted) {
      Log.error("error inserting points into raster map", {{"error", inserted.error()}});
    }
    return;
  }
  if (auto inserted = InsertVoxels(ctx, std::move(points), frame, kPointCloud2Observation); !inserted) {
    Log.error("error inserting points into voxel map", {{"error", inserted.error()}});
  }
}

Result<std::shared_ptr<Adapter>> NewPointCloud2Adapter(const std::string& name,
                                                       std::shared_ptr<const maps::ComponentDependencies> deps,
                                                       const nlohmann::json& settings, logging::Logger log) {
  return ConfigureLayer<PointCloud2Adapter>(
      deps, settings, [&] { return std::make_shared<PointCloud2Adapter>(name, deps, log); });
}

}  // namespace tarvo::maps::ros
