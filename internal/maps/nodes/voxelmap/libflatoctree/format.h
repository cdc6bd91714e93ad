// The binary voxel format: the byte form of an octree's nodes at one depth.
//
// All values big-endian, floats IEEE single precision. An 86-byte header:
// version (u8, 0), messageID (u64), numChunks (u32, 1), voxelCount (u32),
// resolution (f32), maxDepth (u8), the inverse transform (16 f32, column by
// column); then one 11-byte record per node: 00 10, x, y, z (u16 each, the
// node's lowest voxel corner), r, g, b. An octree without nodes at the depth
// exports zero bytes. Octree::ExtractVoxelsAsBytes writes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/maps/nodes/voxelmap/libflatoctree/octree.h"

namespace tarvo::maps::flatoctree {

inline constexpr std::size_t kVoxelHeaderSize = 86;
inline constexpr std::size_t kVoxelRecordSize = 11;

// A new octree of the header's resolution and the caller's depth, with the
// header's inverse transform, holding one point per record (at the record's
// position by that transform, intensity 0). A cut inside the header gives
// "failed to read header: failed to read <field>: ...", a cut inside a
// record "failed to read node from voxel byte array: failed to read <field>:
// ...". A depth outside 0..15 (the caller's or the header's) and a resolution
// that is not a positive finite number are refused before anything is made.
Result<std::shared_ptr<Octree>> BytesToOctree(std::string_view bytes, std::int64_t depth, logging::Logger log);

}  // namespace tarvo::maps::flatoctree
