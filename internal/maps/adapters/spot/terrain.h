// The robot's local grids as terrain: the run-length decoding of a grid, the
// terrain tiler's settings taken from a grid, and the height ramp.
//
// Sizes come from the robot, so they are checked before anything is
// allocated: an extent of at most kMaxLocalGridCells cells (the product in
// 64 bits), positive cell counts and run lengths, no more runs than values,
// runs that end at the last cell exactly, a finite positive cell size and an
// octree depth of at most 15.
#pragma once

#include <cstdint>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/transform/transform.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/common/settings.h"

namespace bosdyn::api {
class LocalGrid;
}  // namespace bosdyn::api

namespace tarvo::maps::spot {

// 2048 × 2048 cells.
inline constexpr std::int64_t kMaxLocalGridCells = std::int64_t{1} << 22;
inline constexpr std::int64_t kMaxOctreeDepth = 15;

// The cells' values, x the fastest: each run's value v as v × scale +
// offset (v + offset when the scale is 0). Only ENCODING_RLE is read
// ("unsupported local grid encoding: <name>").
Result<std::vector<double>> DecodeRLEGrid(const bosdyn::api::LocalGrid& grid);

// Depth = the bits of the larger cell count, resolution = the cell size,
// refresh on.
Result<VoxelMapConfig> TerrainConfig(const bosdyn::api::LocalGrid& grid);

// The points of the valid cells (mask value not 0) at their cells' centres
// in the grid frame, x the fastest, each coloured by its height carried into
// the body frame.
Result<std::vector<Point>> TerrainPoints(const bosdyn::api::LocalGrid& terrain, const bosdyn::api::LocalGrid& valid,
                                         const transform::Transform& bodyTformGrid);

// The colour of a height in metres on the ramp mediumblue -0.6, seagreen
// -0.4, darkorange -0.2, crimson 0.0 (linear per channel, held at both
// ends); black for NaN.
Point::RGB HeightColor(double height);

}  // namespace tarvo::maps::spot
