// The voxel map node, type "voxels.v1": one flat octree filled from point
// frames, as a node of a map graph.
//
// Its data is "voxelData", the base64 text of the octree's binary voxel form
// at the configured depth ("" without voxels), and its settings are "cfg".
// Frames arrive through InsertFrame inside a write transaction of the map;
// the node holds no lock of its own beyond the octree's and the creation
// list's, and reports content changes after releasing them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/map.h"
#include "corelib/graph/objects.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/common/settings.h"
#include "internal/maps/nodes/voxelmap/libflatoctree/octree.h"

namespace tarvo::maps::voxelmap {

inline constexpr std::string_view kVoxelNodeType = "voxels.v1";

// A node whose voxels can be read back as an octree.
class OctreeExporter {
 public:
  virtual ~OctreeExporter() = default;
  virtual Result<std::shared_ptr<flatoctree::Octree>> Octree(const Context& ctx) = 0;
};

// The voxel map node's interface; the voxel tiler uses its tiles through it.
class VoxelNode : public graph::LoggingNode, public PointIngestor, public OctreeExporter {
 public:
  // Empties the octree; reports a change when there was one.
  virtual void Clear(const Context& ctx) = 0;
  // The octree's node count, 0 without an octree.
  virtual std::uint32_t NodeCount(const Context& ctx) = 0;
};

// A node option that gives a PointIngestor a copy of the settings; other
// nodes refuse it with "can't apply option WithVoxelConfig on node of type:
// <type>".
graph::NodeOption WithVoxelConfig(const VoxelMapConfig& config);

// The voxel settings of node data: ParseConfig, then the depth (0..15) and
// resolution (positive, finite) an octree can have.
Result<std::shared_ptr<VoxelMapConfig>> ParseNodeConfig(const nlohmann::json& value);

// The NodeConstructor of "voxels.v1". Data holds "cfg" and "voxelData" only;
// "voxelData" (checked as any voxel bytes from outside) rebuilds the octree.
Result<std::shared_ptr<graph::Node>> NewVoxelMapNode(std::weak_ptr<graph::Map> map,
                                                     graph::ContentChangeHook reportContentChange,
                                                     const std::string& id, const std::string& nodeType,
                                                     const graph::DataMap& data,
                                                     const graph::ExternalDataMap& externalData,
                                                     std::span<const graph::NodeOption> options);

}  // namespace tarvo::maps::voxelmap
