// The contracts that tie the map layers together: what a map adapter is,
// what a dynamic map offers its adapters, the point frame adapters hand to
// voxel layer nodes, the node interface through which they reach a layer
// without knowing its kind, and a few operations that read the graph.
//
// A layer node offers an interface by implementing it; callers find it on
// the node's raw value (NodeAccessor::Raw) with dynamic_cast, and a node
// that does not offer it gives null.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/accessors.h"
#include "corelib/graph/map.h"
#include "corelib/vectormaths/vectormaths.h"
#include "internal/maps/common/raster_image.h"
#include "internal/maps/common/settings.h"
#include "internal/maps/component-dependencies/component_dependencies.h"

namespace tarvo::maps {

// One sample of a point frame: a location in metres in the frame of the node
// that receives it, a colour and an intensity.
class Point {
 public:
  struct XYZ {
    double X = 0, Y = 0, Z = 0;
  };
  struct RGB {
    std::uint8_t R = 0, G = 0, B = 0;
  };

  XYZ Location() const { return {x_, y_, z_}; }
  void SetLocation(double x, double y, double z) {
    x_ = x;
    y_ = y;
    z_ = z;
  }
  RGB Color() const { return {r_, g_, b_}; }
  void SetColor(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    r_ = r;
    g_ = g;
    b_ = b;
  }
  std::uint8_t Intensity() const { return intensity_; }
  void SetIntensity(std::uint8_t v) { intensity_ = v; }

 private:
  double x_ = 0, y_ = 0, z_ = 0;
  std::uint8_t r_ = 0, g_ = 0, b_ = 0;
  std::uint8_t intensity_ = 0;
};

// A per-point channel's description (JSON "name", "data", "type"). Frames
// built here carry none; layer nodes do not read them.
struct PointField {
  std::string Name;
  std::vector<std::uint8_t> Data;
  std::uint16_t Datatype = 0;
};

struct IngestionHeader {
  std::string FrameID;         // "frame": the coordinate frame of the points
  std::uint64_t Length = 0;    // "length": the number of points
  std::uint64_t Timestamp = 0; // "timestamp": nanoseconds since the Unix epoch
};

// A point frame.
class IngestionMessage {
 public:
  virtual ~IngestionMessage() = default;
  virtual const std::vector<PointField>& GetFields() const = 0;
  virtual IngestionHeader GetHeader() const = 0;
  virtual const std::optional<vectormaths::Vector3>& GetOrigin() const = 0;
  virtual const std::vector<Point>& GetPoints() const = 0;
};

// The point frame as a plain record; the getters hand out its fields.
class StandardPointcloudIngestionMessage final : public IngestionMessage {
 public:
  const std::vector<PointField>& GetFields() const override { return Fields; }
  IngestionHeader GetHeader() const override { return Header; }
  const std::optional<vectormaths::Vector3>& GetOrigin() const override { return Origin; }
  const std::vector<Point>& GetPoints() const override { return Points; }

  std::optional<vectormaths::Vector3> Origin;
  std::vector<PointField> Fields;
  std::vector<Point> Points;
  IngestionHeader Header;
};

// A frame of the points (taken over, not copied) named frame: origin (0, 0,
// 0), no fields, Length the number of points, Timestamp the agent clock's
// time in nanoseconds since the Unix epoch.
std::shared_ptr<StandardPointcloudIngestionMessage> CompileIngestionMessage(std::vector<Point> points,
                                                                            std::string frame);

// The kind of layer node an adapter writes into.
using GridMapOutputMode = std::string;
inline constexpr std::string_view kOutputModeVoxelMap = "voxelmap";
inline constexpr std::string_view kOutputModeVoxelTiler = "voxeltiler";
inline constexpr std::string_view kOutputModeRasterMap = "rastermap";
inline constexpr std::string_view kOutputModeRasterTiler = "rastertiler";
inline constexpr std::string_view kOutputModeDisabled = "disabled";

// "rastertiler" and "rastermap"; "voxeltiler" and "voxelmap". "disabled" and
// any other text are neither.
bool IsRaster(std::string_view mode);
bool IsVoxel(std::string_view mode);

enum class AdapterState : std::uint32_t {
  kStopped = 0,
  kIdle = 1,
  kProcessing = 2,
};

class DynamicMap;

// A map adapter: turns data of some source into map content.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // The dynamic map hands itself over when the adapter is attached; it
  // outlives the adapter's run.
  virtual void Attach(std::weak_ptr<DynamicMap> map) = 0;
  // The instance name (the key it was configured under).
  virtual std::string ID() const = 0;
  // Starts the adapter's work, which lasts until ctx ends, and returns: the
  // work runs on the adapter's own worker (its core::Serial), and what it
  // holds is let go when ctx ends (a DoneWatchers clean-up, run on the task
  // that ends ctx). An idle adapter holds no thread.
  virtual void Run(const Context& ctx) = 0;
  // The adapter kind, such as "ros.laser-scan".
  virtual std::string Type() const = 0;
};

// How each adapter kind is registered: (instance name, hooks, settings
// object, logger) to the adapter or the error that kept it from being made.
using AdapterConstructor = std::function<Result<std::shared_ptr<Adapter>>(
    const std::string& name, std::shared_ptr<const ComponentDependencies> deps, const nlohmann::json& settings,
    logging::Logger log)>;

// What WriteToDisk wrote: the content name and the operation that removes it.
struct WrittenMap {
  std::string Name;
  std::function<void()> Undo;
};

// A live map with its adapters.
class DynamicMap {
 public:
  virtual ~DynamicMap() = default;
  virtual std::map<std::string, std::shared_ptr<Adapter>> Adapters() = 0;
  virtual void AttachAdapter(const std::string& name, std::shared_ptr<Adapter> adapter) = 0;
  virtual void Clear(const Context& ctx) = 0;
  virtual void DetachAdapter(const std::string& name) = 0;
  virtual void DetachAllAdapters() = 0;
  virtual std::shared_ptr<const ComponentDependencies> GetComponentDependencies() = 0;
  virtual std::string ID() = 0;
  // Replaces (merges into) the content a copy of the graph, then waits for
  // the adapters' results (internal/maps/common/transaction).
  virtual Status Insert(const Context& ctx, graph::MapReadAccessor source) = 0;
  // Where a snapshot file of the name would lie, when it exists.
  virtual std::optional<std::string> IsSnapshotSavedToDisk(const std::string& name) = 0;
  virtual std::shared_ptr<graph::Map> Map() = 0;
  virtual Status Merge(const Context& ctx, graph::MapReadAccessor source) = 0;
  virtual Status Read(const Context& ctx, const graph::Map::ReadFn& fn) = 0;
  virtual Result<std::unique_ptr<std::istream>> ReadSnapshotFromDisk(const std::string& name) = 0;
  virtual void Run(const Context& ctx) = 0;
  virtual void Wait() = 0;
  virtual Result<std::string> WriteSnapshotToDisk(std::istream& data) = 0;
  virtual Result<WrittenMap> WriteToDisk(const Context& ctx, const std::string& mapDir, const std::string& assetDir) = 0;
  // The adapter of that name takes part in every insert and merge whose
  // context wants accepts: the transaction reporter expects its result from
  // the start (internal/maps/common/transaction). Detaching the adapter ends
  // it. A map that reports no transactions ignores it.
  virtual void TakePartInTransactions(const std::string& /*adapterID*/,
                                      std::function<bool(const Context& ctx)> /*wants*/) {}
};

// A voxel layer node (voxel map, external voxel map, voxel tiler). Neither
// operation fails: a node that cannot take a frame logs and drops it.
class PointIngestor {
 public:
  virtual ~PointIngestor() = default;
  virtual void InsertFrame(const Context& ctx, const IngestionMessage& frame) = 0;
  // The voxel settings of later frames.
  virtual void SetVoxelConfig(const VoxelMapConfig& config) = 0;
};

// A raster layer node (raster map, raster tiler) that takes whole images and
// single pixels; what is written is converted to the layer's pixel kind.
class RasterIngestor {
 public:
  virtual ~RasterIngestor() = default;
  // A raster map takes the image as its whole content; a raster tiler writes
  // the area the image covers.
  virtual Status SetImage(const Context& ctx, const Image& image) = 0;
  virtual Status SetPixel(const Context& ctx, std::int64_t x, std::int64_t y, const Color& color) = 0;
};

// A raster layer node with pixel access; a pixel is read in the kind of the
// layer's image.
class PixelRasterNode {
 public:
  virtual ~PixelRasterNode() = default;
  virtual Result<Color> GetPixel(std::int64_t x, std::int64_t y) = 0;
  virtual Status SetPixel(const Context& ctx, std::int64_t x, std::int64_t y, const Color& color) = 0;
};

// The adapter's Type, ".", and its ID: the prefix of the ids of the nodes it
// owns.
std::string ParentAdapterSignature(const Adapter& adapter);

// Every distinct hash of the external data of the graph's nodes and edges,
// in no defined order. An empty hash (a reference whose file is not stored
// yet) names no file and is left out.
std::vector<std::string> ListExternalDataHashes(const graph::MapReadAccessor& map);

// The map information's "timestamp", a decimal text: "graph is missing the
// MapInfo node." without map information, "no timestamp available in MapInfo
// node." without a text there, the integer reader's error for another text.
Result<std::int64_t> ParseTimestamp(const graph::MapReadAccessor& map);
// The map information's "validateAssets" boolean ("no validateAssets
// available in MapInfo node." without one).
Result<bool> ParseValidateAssets(const graph::MapReadAccessor& map);

}  // namespace tarvo::maps
