// "ros.laser-scan": the valid ranges of each laser scan (sensor_msgs/LaserScan)
// as points in the scan's frame, into a voxel layer node or, as an image of
// the hit cells, into a raster layer node named after the adapter.
//
// A range is kept when it is a JSON number within ["range_min",
// "range_max"] (the limits are the message's 32-bit values, widened); its
// angle follows its index in "ranges", angle_min + i × angle_increment in
// 32-bit arithmetic. A point's colour is (0, 255, 0), its intensity the
// integer part of intensity / the largest intensity × 255 in 32-bit floats,
// its low byte (0 without intensities or when the largest is 0). A scan
// without a header, or whose intensities are fewer than its ranges, cannot
// be converted and is dropped with an error line.
//
// Raster cells are x / resolutionX and y / resolutionY rounded half away
// from zero, each hit cell set to the mapping settings' occupied colour; an
// image of more than 2^27 pixels is not made.
#pragma once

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

inline constexpr std::string_view kLaserScanType = "ros.laser-scan";
inline constexpr std::string_view kLaserScanObservation = "ros.laserscan.observation.v1";

// The points of a scan, or why it cannot be converted.
Result<std::vector<Point>> LaserScanPoints(const ros_types::LaserScan& scan);

// The image of the points' cells, or none (no point, or more than 2^27
// pixels).
std::optional<Image> HitCellImage(const std::vector<Point>& points, const RasterTilerConfig& raster,
                                  const MappingRasterConfig& mapping);

class LaserScanAdapter final : public LayerMessageAdapter {
 public:
  LaserScanAdapter(std::string name, std::shared_ptr<const maps::ComponentDependencies> deps, const logging::Logger& log);
  bool SetConfig(const nlohmann::json& settings);

 private:
  void Handle(const Context& ctx, std::string_view json) override;
};

Result<std::shared_ptr<Adapter>> NewLaserScanAdapter(const std::string& name,
                                                     std::shared_ptr<const maps::ComponentDependencies> deps,
                                                     const nlohmann::json& settings, logging::Logger log);

}  // namespace tarvo::maps::ros
