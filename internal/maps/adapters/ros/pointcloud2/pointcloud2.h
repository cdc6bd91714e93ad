// "ros.pointcloud2": point clouds (sensor_msgs/PointCloud2) into a voxel
// layer node, or projected from above into a raster layer node, named after
// the adapter under a node of the cloud's frame.
//
// Unpacking. The data must be exactly width × height × point_step bytes
// (computed without overflow). Each record's "x", "y" and "z" must be
// finite or the point is skipped; "rgb" is a 32-bit float's raw bits
// (red in bits 16-23), "intensity" its integer part's low byte. Only the
// codes UINT16, UINT32 and FLOAT32 are read, little-endian whatever
// "is_bigendian" says; every other code, and a field past the data, reads
// 0. The colour comes from "colorTransformer": "rgb"/"rgb8", "intensity"
// (grey), or "auto" (rgb when there is such a field, else grey from the
// intensity, else black); a named field that is missing gives (244, 0, 255).
//
// Projection ("rasterSettings"."projectionMethod"): the pixel of a point is
// x / resolutionX, y / resolutionY rounded half away from zero; per pixel
// "z-max" keeps the highest point (the first of equals), "z-min" the lowest,
// "z-filter" (only zFilterMin ≤ z ≤ zFilterMax) and "z-discard" (the
// default) the last. The image spans the pixels reached, its corner the
// lowest; one of more than 2^27 pixels is dropped before it is made.
//
// "maxDataBytes" (default 256 MiB) bounds a cloud's data and the points
// decoded from it; a cloud beyond it carries no points.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/maps/adapters/ros/frame/layer_frame.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/common/raster_image.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::maps::ros {

inline constexpr std::string_view kPointCloud2Type = "ros.pointcloud2";
inline constexpr std::string_view kPointCloud2Observation = "ros.pc2.observation.v1";
inline constexpr std::uint64_t kDefaultMaxCloudBytes = std::uint64_t{256} << 20;

enum class ColorTransformer : std::uint8_t { kRGB = 0, kIntensity = 1, kAuto = 2 };
enum class Projection : std::uint8_t { kZMax, kZMin, kZFilter, kZDiscard };

// The valid points of a cloud, or why its data cannot be read.
Result<std::vector<Point>> CloudPoints(const ros_types::PC2& cloud, ColorTransformer colors,
                                       std::uint64_t maxBytes = kDefaultMaxCloudBytes);

struct ProjectionSettings {
  Projection Method = Projection::kZDiscard;
  double ZFilterMin = 0, ZFilterMax = 0;
  double ResolutionX = 0, ResolutionY = 0;
  PixelKind Kind = PixelKind::kRGBA;
};

// The image of the points seen from above, none when no point reaches a
// pixel; too large an image is the error (its text as logged).
Result<std::optional<Image>> ProjectCloud(const std::vector<Point>& points, const ProjectionSettings& settings);

class PointCloud2Adapter final : public LayerMessageAdapter {
 public:
  PointCloud2Adapter(std::string name, std::shared_ptr<const maps::ComponentDependencies> deps,
                     const logging::Logger& log);
  bool SetConfig(const nlohmann::json& settings);

  ColorTransformer Colors() const { return colors_; }
  const ProjectionSettings& ProjectionOf() const { return projection_; }

 private:
  void Handle(const Context& ctx, std::string_view json) override;

  ColorTransformer colors_ = ColorTransformer::kAuto;
  ProjectionSettings projection_;
  std::uint64_t maxBytes_ = kDefaultMaxCloudBytes;
};

Result<std::shared_ptr<Adapter>> NewPointCloud2Adapter(const std::string& name,
                                                       std::shared_ptr<const maps::ComponentDependencies> deps,
                                                       const nlohmann::json& settings, logging::Logger log);

}  // namespace tarvo::maps::ros
