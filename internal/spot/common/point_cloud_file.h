// Point clouds written as ASCII PLY files: the header ("ply", "format ascii
// 1.0", "element vertex N", the float properties x, y and z, "end_header"),
// then one line "x y z" per point, clouds in order and points in order. A
// coordinate is the shortest decimal text that reads back as the same 32-bit
// float, in exponent form when its decimal exponent is below -4 or is 6 or
// more (1e-05, 1.5e+06). Every line ends with a line feed.
#pragma once

#include <span>
#include <string>

#include "corelib/core/error.h"

namespace bosdyn::api {
class PointCloud;
}  // namespace bosdyn::api

namespace tarvo::spot {

// Writes the clouds (each ENCODING_XYZ_32F: x, y, z as little-endian 32-bit
// floats, 12 bytes a point) into one PLY file at path, replacing any file
// there only once the whole file is on disk. Every cloud is checked before
// anything is written:
//  - another encoding: "unsupported pointcloud encoding format: <name> for
//    point cloud source: <source name>";
//  - a negative point count: "invalid point cloud length; negative number of
//    points: <n> for point cloud source: <source name>";
//  - data shorter than the count's 12 bytes a point (in 64 bits): "unable to
//    decode xyz from bytes: ...".
// A null entry is a cloud of the unknown encoding without a source. The
// temporary file is a hidden one beside path. A failure to write leaves
// neither a file at path nor the temporary file.
Status WritePointCloudsToFile(const std::string& path, std::span<const bosdyn::api::PointCloud* const> clouds);

}  // namespace tarvo::spot
