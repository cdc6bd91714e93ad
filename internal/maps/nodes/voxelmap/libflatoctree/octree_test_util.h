// Points and filled octrees for the octree's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "corelib-shared/logging/logging.h"
#include "internal/maps/nodes/voxelmap/libflatoctree/octree.h"

namespace tarvo::maps::flatoctree::testutil {

inline Point Pt(double x, double y, double z, std::uint8_t r = 0, std::uint8_t g = 0, std::uint8_t b = 0) {
  Point p;
  p.SetLocation(x, y, z);
  p.SetColor(r, g, b);
  return p;
}

// An octree holding the points.
inline std::shared_ptr<Octree> Tree(double res, int depth, std::vector<Point> points,
                                    logging::Logger log = logging::Nop()) {
  auto t = Octree::New(res, depth, std::move(log));
  EXPECT_TRUE(t.has_value());
  (*t)->InsertPoints(*CompileIngestionMessage(std::move(points), ""), false);
  return *t;
}

// Every voxel at the depth, in extraction order.
inline std::vector<Point> Voxels(const Octree& t, int depth) {
  std::vector<Point> out;
  t.ExtractVoxelsAsPoints(static_cast<std::uint8_t>(depth), [&](const Point& p) {
    out.push_back(p);
    return true;
  });
  return out;
}

}  // namespace tarvo::maps::flatoctree::testutil
