// The flat octree: a cube of 2^depth voxels per side centred on the origin of
// a layer node's frame, kept as one growable array of node records in which
// children are referenced by array index. Every inserted point walks from the
// root to a leaf at the full depth; each node on the way counts the point,
// keeps a running average colour and the time of its last update.
//
// Geometry: a voxel is `resolution` metres wide; voxel i along an axis is
// centred at (i − 2^depth / 2) × resolution. Matrices are 16 doubles stored
// column by column (element 4·c + r is row r, column c).
//
// Locks: insertions are serialised by the octree lock; the node list lock
// guards the node array during insertion, reset and every read. Order: the
// octree lock, then the node list lock, then whatever the creation hook takes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/maps/common/contracts.h"

namespace tarvo::maps::flatoctree {

// The packed address holds sixteen levels (the root's first) and voxel
// coordinates are 16-bit, so a depth lies in 0..15.
inline constexpr std::int64_t kMaxOctreeDepth = 15;

// "octree depth must be between 0 and 15, got <depth>".
Status ValidateDepth(std::int64_t depth);
// "octree resolution must be a positive finite number, got <resolution>".
Status ValidateResolution(double resolution);

struct Vec3 {
  double X = 0, Y = 0, Z = 0;
  bool operator==(const Vec3&) const = default;
};

struct Box {
  Vec3 Min, Max;
};

// Column by column.
using Matrix4 = std::array<double, 16>;
Matrix4 IdentityMatrix();
// m × (v, 1), divided by the fourth component.
Vec3 MulPoint(const Matrix4& m, Vec3 v);

// A point as it is inserted: single-precision coordinates and a colour.
struct PointRGB {
  float X = 0, Y = 0, Z = 0;
  std::uint8_t R = 0, G = 0, B = 0;
  bool Equals(const PointRGB& o) const {
    return X == o.X && Y == o.Y && Z == o.Z && R == o.R && G == o.G && B == o.B;
  }
};

// Quantised voxel coordinates, 0 to 2^depth − 1.
struct UintPoint {
  std::uint16_t X = 0, Y = 0, Z = 0;
  Vec3 ToVector() const { return {double(X), double(Y), double(Z)}; }
  bool operator==(const UintPoint&) const = default;
};

struct OctreeStats {
  std::int64_t TotalInsertedPoints = 0;  // accepted points since the last reset
  std::int64_t Depth = 0;
  double Resolution = 0;
  double BoundsSize = 0;
  std::string LastInsertDuration;
  std::int64_t LastPointsInserted = 0;  // rejected points included
  std::uint32_t NodeCount = 0;
  std::int64_t LastUpdated = 0;
  std::int64_t MemoryUsage = 0;
};
nlohmann::json OctreeStatsToJSON(const OctreeStats& s);

inline constexpr std::uint8_t kNodeTypeInner = 0;
inline constexpr std::uint8_t kNodeTypeLeaf = 1;

// One octree node. Children are indices into the node array; 0 (the root,
// nobody's child) means "no child in this slot". A leaf has no array.
struct Node {
  std::unique_ptr<std::array<std::uint32_t, 8>> Children;
  std::int64_t LastUpdated = 0;  // Unix nanoseconds
  std::uint64_t Address = 0;     // packed address, see PackAddress
  std::uint32_t ContainedPoints = 0;
  std::array<std::uint8_t, 3> AvgColor{};
  std::uint8_t NodeType = kNodeTypeLeaf;
  std::uint8_t Depth = 0;
};

// A copy of a node's values (children as a plain array, 0 for none).
struct NodeInfo {
  std::uint32_t Index = 0;
  std::optional<std::array<std::uint32_t, 8>> Children;
  std::int64_t LastUpdated = 0;
  std::uint64_t Address = 0;
  std::uint32_t ContainedPoints = 0;
  std::array<std::uint8_t, 3> AvgColor{};
  std::uint8_t NodeType = kNodeTypeLeaf;
  std::uint8_t Depth = 0;
};

// The JSON stub tree of a node: "c" (eight stubs or nulls), "t", "av_co",
// "lu", "cp", "d".
struct NodeStub {
  std::array<std::unique_ptr<NodeStub>, 8> Children;
  std::uint8_t NodeType = 0;
  std::array<std::uint8_t, 3> Color{};
  std::int64_t LastUpdated = 0;
  std::uint32_t Counts = 0;
  std::uint8_t Depth = 0;
};
nlohmann::json NodeStubToJSON(const NodeStub& s);

// Sixteen nibbles, the first in the most significant bits: nibble k is the
// slot (octant XOR 7) of the level-k child on the way to the point; levels
// beyond maxDepth are 7.
std::uint64_t PackAddress(UintPoint p, std::uint8_t maxDepth);
// The lowest voxel corner of a node of the depth with the address.
UintPoint UnpackAddress(std::uint64_t address, std::uint8_t depth, std::uint8_t maxDepth);

class Octree {
 public:
  // Called for every node the octree creates, with its index and depth,
  // while the octree's locks are held; it must not call into the octree.
  using NodeCreationsCallback = std::function<void(std::uint32_t index, std::uint8_t depth)>;
  // Takes one voxel as a point; false stops the walk.
  using PointSink = std::function<bool(const Point&)>;

  // An octree with a root only. Refuses a depth outside 0..15 and a
  // resolution that is not a positive finite number.
  static Result<std::shared_ptr<Octree>> New(double resolution, std::int64_t maxDepth, logging::Logger log);

  Octree(const Octree&) = delete;
  Octree& operator=(const Octree&) = delete;

  // Empties the octree to a single root with the same geometry; true when
  // it had nodes (always, for a made octree).
  bool Reset();
  // Inserts the frame's points (colour and position only), emptying the
  // octree first when reset is set. Points outside the cube are logged as
  // "point doesn't fit" and dropped.
  void InsertPoints(const IngestionMessage& message, bool reset);
  // The voxel of a position in voxel units, or none outside the cube.
  std::optional<UintPoint> QuantizePoint(Vec3 t) const;
  Vec3 TransformVector(Vec3 v) const { return MulPoint(transform_, v); }
  Vec3 InverseTransformVector(Vec3 v) const { return MulPoint(inverseTransform_, v); }
  void RegisterNodeCreationsCallback(NodeCreationsCallback cb);

  // Every node of the depth, depth first in slot order, as the point at its
  // lowest voxel corner (a voxel centre at the leaf depth), colour its
  // average, intensity 255; until sink declines.
  void ExtractVoxelsAsPoints(std::uint8_t depth, const PointSink& sink) const;
  // The binary voxel form of the nodes of the depth; empty when there is
  // none (see format.h).
  std::string ExtractVoxelsAsBytes(std::uint8_t depth, std::uint64_t messageID) const;

  // Collision check of a straight path of the width and height: an octree
  // of resolution × 2^factor holding a red voxel at every coarse cell on the
  // path that holds points of this octree.
  Result<std::shared_ptr<Octree>> CollisionCheck(Vec3 start, Vec3 end, double height, double width, int factor) const;
  // The node reached by following the slots from the root; none past a leaf
  // or an empty slot. A slot outside 0..7 also gives none.
  std::optional<NodeInfo> ExtractNode(const std::vector<int>& path) const;
  std::unique_ptr<NodeStub> ExtractTreeStub(std::uint8_t depthLimit, const std::vector<int>& path) const;
  // The breadth-first byte tree of the whole octree (10,000,000 byte limit).
  std::string ExtractTreeBytes(std::uint8_t depthLimit) const;
  std::string ExtractTreeBytesBreadthFirst(std::uint32_t node, std::uint8_t depthLimit, std::size_t byteLimit) const;
  // The depth-first byte tree of a node.
  std::string ExtractTreeBytesDepthFirst(std::uint32_t node, std::uint8_t depthLimit) const;
  // The node's own 26-byte record (child mask 0).
  std::string ExtractNodeBytes(std::uint32_t node) const;

  OctreeStats Stats() const;
  std::uint32_t NodeCount() const;
  std::optional<NodeInfo> NodeAt(std::uint32_t index) const;
  std::uint8_t MaxDepth() const { return maxDepth_; }
  double Resolution() const { return resolution_; }
  double Span() const { return span_; }
  Box Bounds() const { return bounds_; }
  const Matrix4& Transform() const { return transform_; }
  const Matrix4& InverseTransform() const { return inverseTransform_; }
  // Replaces the inverse transform (an octree read from bytes keeps the
  // geometry its header carries); the forward transform stays. Only before
  // the octree is shared.
  void SetInverseTransform(const Matrix4& m) { inverseTransform_ = m; }
  const logging::Logger& Log() const { return log_; }

 private:
  Octree(double resolution, std::uint8_t maxDepth, logging::Logger log);
  void calculateTransform();
  void resetLocked(std::int64_t now) TARVO_REQUIRES(nodeListLock_);
  std::uint32_t newNodeLocked(std::uint8_t depth, UintPoint p, std::int64_t time) TARVO_REQUIRES(nodeListLock_);
  void insertPointLocked(const PointRGB& p, std::int64_t time) TARVO_REQUIRES(nodeListLock_);
  Vec3 toWorldPointLocked(const Node& n) const TARVO_REQUIRES(nodeListLock_);
  // The nodes of the depth, depth first in slot order, until visit declines.
  void forEachNodeAtDepthLocked(std::uint8_t depth, const std::function<bool(const Node&)>& visit) const
      TARVO_REQUIRES(nodeListLock_);
  NodeInfo infoLocked(std::uint32_t index) const TARVO_REQUIRES(nodeListLock_);
  std::optional<std::uint32_t> findLocked(const std::vector<int>& path) const TARVO_REQUIRES(nodeListLock_);
  std::unique_ptr<NodeStub> stubLocked(std::uint32_t index, std::uint8_t depthLimit) const
      TARVO_REQUIRES(nodeListLock_);
  void nodeRecordLocked(std::string& out, const Node& n, bool withPosition) const TARVO_REQUIRES(nodeListLock_);
  void depthFirstLocked(std::string& out, std::uint32_t index, std::uint8_t depthLimit) const
      TARVO_REQUIRES(nodeListLock_);
  static Status traverseForCollisions(const Octree& mask, std::uint32_t m, const Octree& tree, std::uint32_t t,
                                      Octree& collision, int depth) TARVO_REQUIRES(mask.nodeListLock_, tree.nodeListLock_);

  core::Mutex octreeLock_;
  mutable core::Mutex nodeListLock_;
  NodeCreationsCallback creationsCallback_ TARVO_GUARDED_BY(nodeListLock_);
  logging::Logger log_;
  std::vector<Node> nodes_ TARVO_GUARDED_BY(nodeListLock_);
  OctreeStats stats_ TARVO_GUARDED_BY(nodeListLock_);
  Matrix4 inverseTransform_{};
  Matrix4 transform_{};
  Box bounds_;
  double span_ = 1;
  double resolution_ = 0;
  std::uint8_t maxDepth_ = 0;
};

// The nearest depth and cube for a box: the cube of side resolution ×
// 2^depth around the box's centre, depth the smaller of the required depth
// and maxDepth; the resolution is extent / 2^maxDepth.
struct SquareBounds {
  Vec3 Min, Max;
  double Resolution = 0;
};
SquareBounds CalculateSquareBounds(Vec3 min, Vec3 max, double resolution, int maxDepth, const logging::Logger& log);

// The most points a collision check's path mask may hold; a longer, wider or
// taller path is refused before any point is made.
inline constexpr std::int64_t kMaxPathMaskPoints = 10'000'000;

}  // namespace tarvo::maps::flatoctree
