// "ros.occupancy-grid": occupancy grids (nav_msgs/OccupancyGrid) as map
// layers. In the voxel modes every included cell becomes a point at its
// centre, (ox + c·r + r/2, oy + i·r + r/2, 0) in 32-bit arithmetic, coloured
// by its class; in the raster modes the grid becomes one image at its own
// resolution, cell for pixel, placed at the origin divided by the resolution
// (rounded half away from zero) and filled with the unknown colour where no
// included cell lies.
//
// Classes: -1 unexplored (off by default), 0 unoccupied (off by default),
// 100 occupied and 1..99, 101..127 occupied of another value (on by
// default, the latter in the fixed colour 244, 0, 255); -128..-2 never.
//
// A grid whose data is shorter than width × height is read as far as it
// goes. A grid without a header, "info" or origin cannot become points; one
// without "info", or with a resolution, origin that no number holds, cannot
// become an image, and neither can one of another resolution than the
// configured one (1 % apart) or of more than 2^27 cells. Repeated image
// failures log once until a grid succeeds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/maps/adapters/ros/frame/layer_frame.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/common/raster_image.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::maps::ros {

inline constexpr std::string_view kOccupancyGridType = "ros.occupancy-grid";
inline constexpr std::string_view kOccupancyGridObservation = "ros.occgrid.observation.v1";

// Which classes become content, and their colours.
struct CellClasses {
  bool Unexplored = false;
  bool Unoccupied = false;
  bool Occupied = true;
  std::array<std::uint8_t, 3> UnexploredColor{255, 255, 255};
  std::array<std::uint8_t, 3> UnoccupiedColor{50, 255, 50};
  std::array<std::uint8_t, 3> OccupiedColor{20, 20, 20};

  // The colour of an included cell value; false for an excluded one.
  bool ColorOf(std::int8_t value, std::array<std::uint8_t, 3>& color) const;
};

// The points of a grid's included cells, or why it cannot be converted.
Result<std::vector<Point>> GridPoints(const ros_types::OccupancyGrid& grid, const CellClasses& classes);

// The grid as an image at the raster settings' resolution (which must be
// the grid's own, to 1 %), or why it cannot become one.
Result<Image> GridImage(const ros_types::OccupancyGrid& grid, const CellClasses& classes,
                        const RasterTilerConfig& raster);

class OccupancyGridAdapter final : public LayerMessageAdapter {
 public:
  OccupancyGridAdapter(std::string name, std::shared_ptr<const maps::ComponentDependencies> deps,
                       const logging::Logger& log);
  bool SetConfig(const nlohmann::json& settings);
  const CellClasses& Classes() const { return classes_; }

 private:
  void Handle(const Context& ctx, std::string_view json) override;
  void HandleImage(const Context& ctx, std::string_view json);

  CellClasses classes_;
  std::shared_ptr<types::Suppression> suppression_ = types::NewSuppression();
};

Result<std::shared_ptr<Adapter>> NewOccupancyGridAdapter(const std::string& name,
                                                         std::shared_ptr<const maps::ComponentDependencies> deps,
                                                         const nlohmann::json& settings, logging::Logger log);

}  // namespace tarvo::maps::ros
