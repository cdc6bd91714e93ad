// The external voxel map node, type "voxels.external.v1": a voxel layer
// whose voxels live in a content-addressed snapshot file beside the map.
//
// The node holds its settings ("cfg") and one external-data reference,
// "voxelData", naming the snapshot: the base64 text of the binary voxel form
// of the last frame (message id 1, so equal voxels give an equal name). Each
// frame is voxelised on its own and written through the write hook; Octree
// reads the snapshot back through the read hook and rebuilds an octree.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "corelib/graph/map.h"
#include "corelib/graph/objects.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/common/external-data-writer/external_data_writer.h"
#include "internal/maps/nodes/voxelmap/voxelmap.h"

namespace tarvo::maps::externalvoxelmap {

inline constexpr std::string_view kExternalVoxelNodeType = "voxels.external.v1";

// Removes the snapshot file of the name; the node calls it for a snapshot
// its new frame replaced once no node or edge of the map refers to it. It
// looks for other references in a read transaction nested (through the
// context InsertFrame was given) in the caller's transaction.
using RemoveExternalDataFromDiskFunc = std::function<Status(const std::string& name)>;

class ExternalDataVoxelNode : public graph::LoggingNode,
                              public PointIngestor,
                              public voxelmap::OctreeExporter,
                              public ExternalDataWriter,
                              public ExternalDataReader {
 public:
  virtual void SetRemoveExternalDataFromDiskFunc(RemoveExternalDataFromDiskFunc remove) = 0;
};

// Node options installing the hooks; nodes of other kinds are left alone.
graph::NodeOption WithWriteExternalDataToDiskFunc(WriteExternalDataToDiskFunc write);
graph::NodeOption WithReadExternalDataFromDiskFunc(ReadExternalDataFromDiskFunc read);
graph::NodeOption WithRemoveExternalDataFromDiskFunc(RemoveExternalDataFromDiskFunc remove);

// Whether the text can name a snapshot file: 32 lower-case hex digits (an
// MD5 digest), so that a name from map data never leaves the snapshot folder.
bool IsSnapshotName(std::string_view name);

// The NodeConstructor of "voxels.external.v1". Needs a configuration (an
// option or data "cfg") and both the write and the read hook.
Result<std::shared_ptr<graph::Node>> NewExternalDataVoxelMapNode(std::weak_ptr<graph::Map> map,
                                                                 graph::ContentChangeHook reportContentChange,
                                                                 const std::string& id, const std::string& nodeType,
                                                                 const graph::DataMap& data,
                                                                 const graph::ExternalDataMap& externalData,
                                                                 std::span<const graph::NodeOption> options);

}  // namespace tarvo::maps::externalvoxelmap
