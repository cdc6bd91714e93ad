/*
 * Builds the octree and reads it back. New checks the geometry; the constructor sets the bounds,
 * makes the root and derives the two matrices. InsertPoints turns each point into voxel units, and
 * insertPointLocked quantises it and walks from the root to a leaf, adding nodes through
 * newNodeLocked. Reading goes the other way: forEachNodeAtDepthLocked finds the nodes, and
 * toWorldPointLocked unpacks their addresses and applies the inverse matrix. Methods ending in
 * Locked expect the caller to hold nodeListLock_, which guards the nodes, the statistics and the
 * creation hook together.
 */
#include "internal/maps/nodes/voxelmap/libflatoctree/octree.h"

#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/duration/duration.h"

namespace tarvo::maps::flatoctree {

namespace {

std::int64_t unixNanos(time::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// As text: a hostile point may hold NaN or an infinity, which JSON cannot.
std::string vecText(Vec3 v) { return fmt::format("({}, {}, {})", v.X, v.Y, v.Z); }

}  // namespace

Status ValidateDepth(std::int64_t depth) {
  if (depth < 0 || depth > kMaxOctreeDepth) {
    return Fail("octree depth must be between 0 and {}, got {}", kMaxOctreeDepth, depth);
  }
  return Ok();
}

Status ValidateResolution(double resolution) {
  // NaN fails every ordered comparison, so `<= 0` alone would let it through; isfinite also stops
  // infinity.
  if (!std::isfinite(resolution) || resolution <= 0) {
    return Fail("octree resolution must be a positive finite number, got {}", resolution);
  }
  return Ok();
}

Matrix4 IdentityMatrix() {
  Matrix4 m{};
  m[0] = m[5] = m[10] = m[15] = 1;
  return m;
}

// The matrices from calculateTransform have the bottom row 0, 0, 0, 1, so w is 1 for them. One
// given to SetInverseTransform may differ, and the division then matters.
Vec3 MulPoint(const Matrix4& m, Vec3 v) {
  const double x = m[0] * v.X + m[4] * v.Y + m[8] * v.Z + m[12];
  const double y = m[1] * v.X + m[5] * v.Y + m[9] * v.Z + m[13];
  const double z = m[2] * v.X + m[6] * v.Y + m[10] * v.Z + m[14];
  const double w = m[3] * v.X + m[7] * v.Y + m[11] * v.Z + m[15];
  return {x / w, y / w, z / w};
}

nlohmann::json OctreeStatsToJSON(const OctreeStats& s) {
  return nlohmann::json{{"totalInsertedPoints", s.TotalInsertedPoints},
                        {"depth", s.Depth},
                        {"resolution", s.Resolution},
                        {"boundsSize", s.BoundsSize},
                        {"lastInsertDuration", s.LastInsertDuration},
                        {"lastPointsInserted", s.LastPointsInserted},
                        {"nodeCount", s.NodeCount},
                        {"lastUpdated", s.LastUpdated},
                        {"memoryUsage", s.MemoryUsage}};
}

std::uint64_t PackAddress(UintPoint p, std::uint8_t maxDepth) {
  std::uint64_t address = 0;
  // Level 0 reads bit maxDepth, which is 0 for coordinates below 2^maxDepth, so the root's nibble
  // is 7.
  for (int k = 0; k < 16; ++k) {
    // The bit position wraps in 8 bits; positions of 16 or more read 0.
    const auto b = static_cast<std::uint8_t>(maxDepth - k);
    auto bit = [b](std::uint16_t c) -> std::uint64_t { return b >= 16 ? 0 : (c >> b) & 1u; };
    const std::uint64_t nibble = ((bit(p.X) << 2) | (bit(p.Y) << 1) | bit(p.Z)) ^ 7u;
    address |= nibble << (60 - 4 * k);
  }
  return address;
}

// Stops at depth and leaves the lower bits 0, which gives an inner node its lowest corner. With
// maxDepth 2 and nibbles 7, 3, 2: 3 XOR 7 is 4 and sets x to 2; 2 XOR 7 is 5 and sets bit 0 of x
// and z, giving (3, 0, 1). Depth 1 gives (2, 0, 0).
UintPoint UnpackAddress(std::uint64_t address, std::uint8_t depth, std::uint8_t maxDepth) {
  unsigned x = 0, y = 0, z = 0;
  for (int k = 0; k <= depth && k <= maxDepth && k < 16; ++k) {
    const unsigned nibble = static_cast<unsigned>((address >> (60 - 4 * k)) & 0xf) ^ 7u;
    const int b = maxDepth - k;
    x |= ((nibble >> 2) & 1u) << b;
    y |= ((nibble >> 1) & 1u) << b;
    z |= (nibble & 1u) << b;
  }
  return {static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(z)};
}

Result<std::shared_ptr<Octree>> Octree::New(double resolution, std::int64_t maxDepth, logging::Logger log) {
  if (auto st = ValidateDepth(maxDepth); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = ValidateResolution(resolution); !st) {
    return std::unexpected(st.error());
  }
  // The cast must follow the check: it would turn a depth of 256 into 0.
  return std::shared_ptr<Octree>(new Octree(resolution, static_cast<std::uint8_t>(maxDepth), std::move(log)));
}

Octree::Octree(double resolution, std::uint8_t maxDepth, logging::Logger log)
    : log_(std::move(log)), resolution_(resolution), maxDepth_(maxDepth) {
  // Depth 8 at 0.02 gives a side of 256 × 0.02 = 5.12 and a half of 2.56. bounds_ must be set
  // before resetLocked and calculateTransform, which both read it.
  const double half = std::ldexp(1.0, maxDepth_) * resolution_ * 0.5;
  bounds_ = {{-half, -half, -half}, {half, half, half}};
  {
    core::MutexLock lock(nodeListLock_);
    nodes_.reserve(10'000);
    resetLocked(unixNanos(time::Now()));
  }
  calculateTransform();
}

void Octree::calculateTransform() {
  span_ = std::ldexp(1.0, maxDepth_);
  const double mins[3] = {bounds_.Min.X, bounds_.Min.Y, bounds_.Min.Z};
  const double maxs[3] = {bounds_.Max.X, bounds_.Max.Y, bounds_.Max.Z};
  transform_ = IdentityMatrix();
  inverseTransform_ = IdentityMatrix();
  for (int a = 0; a < 3; ++a) {
    const double scale = span_ / (maxs[a] - mins[a]);
    transform_[5 * a] *= scale;
    transform_[12 + a] = -(scale * mins[a]);
    inverseTransform_[5 * a] *= (maxs[a] - mins[a]) / span_;
    inverseTransform_[12 + a] = mins[a];
  }
}

bool Octree::Reset() {
  core::MutexLock lock(nodeListLock_);
  const bool had = !nodes_.empty();
  resetLocked(unixNanos(time::Now()));
  return had;
}

// Puts the root back at index 0, where every walk starts and which leaves 0 free to mean an empty
// child slot. clear keeps the array's capacity for the refill. A registered creation hook is told
// of the new root too.
void Octree::resetLocked(std::int64_t now) {
  nodes_.clear();
  stats_ = OctreeStats{};
  stats_.Depth = maxDepth_;
  stats_.Resolution = resolution_;
  stats_.BoundsSize = bounds_.Max.X - bounds_.Min.X;
  newNodeLocked(0, UintPoint{}, now);
}

// Stores the full path of the point that caused the node, even in an inner node, so readers must
// cut the address at the node's own depth. Appending may reallocate nodes_: references taken
// before the call become invalid, indices do not.
std::uint32_t Octree::newNodeLocked(std::uint8_t depth, UintPoint p, std::int64_t time) {
  Node& n = nodes_.emplace_back();
  n.Address = PackAddress(p, maxDepth_);
  n.Depth = depth;
  n.NodeType = kNodeTypeLeaf;
  n.LastUpdated = time;
  const auto index = static_cast<std::uint32_t>(nodes_.size() - 1);
  if (creationsCallback_) {
    creationsCallback_(index, depth);
  }
  return index;
}

void Octree::RegisterNodeCreationsCallback(NodeCreationsCallback cb) {
  core::MutexLock lock(nodeListLock_);
  creationsCallback_ = std::move(cb);
}

std::optional<UintPoint> Octree::QuantizePoint(Vec3 t) const {
  std::uint16_t out[3];
  const double in[3] = {t.X, t.Y, t.Z};
  for (int a = 0; a < 3; ++a) {
    // A non-finite coordinate fits nowhere; checked before any conversion.
    if (!std::isfinite(in[a])) {
      return std::nullopt;
    }
    // Rounds to the nearest voxel centre, so voxel 0 starts at -0.5. v is whole from here on, so
    // the tolerance admits only v == span_: with span_ 256, 256.25 rounds to 256, is lowered a
    // little and truncates to 255, while 256.75 rounds to 257 and is refused.
    double v = std::floor(in[a] + 0.5);
    if (v < 0) {
      return std::nullopt;
    }
    if (v >= span_) {
      if (std::fabs(v - span_) > 2e-6) {
        return std::nullopt;
      }
      v -= 2e-6;
    }
    out[a] = static_cast<std::uint16_t>(v);
  }
  return UintPoint{out[0], out[1], out[2]};
}

void Octree::insertPointLocked(const PointRGB& p, std::int64_t time) {
  const Vec3 t = TransformVector({double(p.X), double(p.Y), double(p.Z)});
  const auto q = QuantizePoint(t);
  if (!q) {
    log_.error("point doesn't fit", {{"p", vecText({double(p.X), double(p.Y), double(p.Z)})},
                                     {"tp", vecText(t)},
                                     {"bounds", vecText(bounds_.Min) + " - " + vecText(bounds_.Max)}});
    return;
  }
  if (!nodes_.empty()) {
    // Walk down creating the missing nodes, then update the path bottom up.
    std::array<std::uint32_t, 17> path{};
    int len = 0;
    // An index and not a pointer, because newNodeLocked can move the nodes; nodes_ is indexed
    // afresh after each creation.
    std::uint32_t cur = 0;
    bool ok = true;
    path[len++] = cur;
    while (nodes_[cur].Depth < maxDepth_) {
      // The same bit PackAddress reads for level Depth + 1, so slots and address nibbles agree. At
      // maxDepth_ 8 the root splits on bit 7 and a node of depth 7 on bit 0.
      const int b = maxDepth_ - nodes_[cur].Depth - 1;
      const unsigned octant = (((q->X >> b) & 1u) << 2) | (((q->Y >> b) & 1u) << 1) | ((q->Z >> b) & 1u);
      const unsigned slot = octant ^ 7u;
      if (!nodes_[cur].Children) {
        nodes_[cur].Children = std::make_unique<std::array<std::uint32_t, 8>>();
        nodes_[cur].NodeType = kNodeTypeInner;
      }
      std::uint32_t child = (*nodes_[cur].Children)[slot];
      if (child == 0) {
        const auto depth = static_cast<std::uint8_t>(nodes_[cur].Depth + 1);
        child = newNodeLocked(depth, *q, time);  // may move the array
        (*nodes_[cur].Children)[slot] = child;
      }
      if (child >= nodes_.size()) {
        ok = false;
        break;
      }
      cur = child;
      path[len++] = cur;
    }
    if (ok) {
      for (int i = len - 1; i >= 0; --i) {
        Node& n = nodes_[path[i]];
        // The first point sets the colour, since averaging with the initial black would darken it.
        // Later points weigh one fifth, in whole numbers: 255 followed by 0 gives 1020 / 5 = 204.
        // The result therefore depends on the order of insertion.
        if (n.ContainedPoints == 0) {
          n.AvgColor = {p.R, p.G, p.B};
        } else {
          const unsigned in[3] = {p.R, p.G, p.B};
          for (int c = 0; c < 3; ++c) {
            n.AvgColor[c] = static_cast<std::uint8_t>((4u * n.AvgColor[c] + in[c]) / 5u);
          }
        }
        ++n.ContainedPoints;
        n.LastUpdated = time;
      }
      stats_.NodeCount = static_cast<std::uint32_t>(nodes_.size());
      stats_.LastUpdated = nodes_[0].LastUpdated;
    }
  }
  ++stats_.TotalInsertedPoints;
}

void Octree::InsertPoints(const IngestionMessage& message, bool reset) {
  core::MutexLock outer(octreeLock_);
  const auto start = time::Now();
  const std::int64_t stamp = unixNanos(start);
  if (reset) {
    // Reset takes nodeListLock_ itself, so it is called before this function takes that lock.
    Reset();
  }
  core::MutexLock lock(nodeListLock_);
  const auto& points = message.GetPoints();
  for (const Point& pt : points) {
    const auto loc = pt.Location();
    const auto col = pt.Color();
    insertPointLocked(PointRGB{static_cast<float>(loc.X), static_cast<float>(loc.Y), static_cast<float>(loc.Z),
                               col.R, col.G, col.B},
                      stamp);
  }
  stats_.LastInsertDuration =
      duration::Format(std::chrono::duration_cast<std::chrono::nanoseconds>(time::Now() - start));
  stats_.LastPointsInserted = static_cast<std::int64_t>(points.size());
}

Vec3 Octree::toWorldPointLocked(const Node& n) const {
  return InverseTransformVector(UnpackAddress(n.Address, n.Depth, maxDepth_).ToVector());
}

void Octree::forEachNodeAtDepthLocked(std::uint8_t depth, const std::function<bool(const Node&)>& visit) const {
  if (nodes_.empty() || depth > maxDepth_) {
    return;
  }
  if (nodes_[0].Depth == depth) {
    visit(nodes_[0]);
    return;
  }
  // Depth first in slot order, with an explicit stack of (node, next slot):
  // at most one entry per level above the requested depth.
  std::array<std::pair<std::uint32_t, int>, 17> stack{};
  int top = 0;
  // slot refers into the stack entry and is advanced before a child is pushed, so the walk resumes
  // at the next slot once that child is popped. Nodes of the wanted depth are visited but not
  // pushed, so nothing beneath them is looked at.
  stack[0] = {0, 0};
  while (top >= 0) {
    auto& [index, slot] = stack[top];
    const Node& n = nodes_[index];
    if (!n.Children || slot >= 8) {
      --top;
      continue;
    }
    const std::uint32_t child = (*n.Children)[slot++];
    if (child == 0 || child >= nodes_.size()) {
      continue;
    }
    const Node& c = nodes_[child];
    if (c.Depth == depth) {
      if (!visit(c)) {
        return;
      }
    } else if (c.Children && top + 1 < static_cast<int>(stack.size())) {
      stack[++top] = {child, 0};
    }
  }
}

void Octree::ExtractVoxelsAsPoints(std::uint8_t depth, const PointSink& sink) const {
  core::MutexLock lock(nodeListLock_);
  // sink runs with nodeListLock_ held, so a slow one delays insertions and other readers, and it
  // must not call methods that take the lock, such as Stats.
  forEachNodeAtDepthLocked(depth, [&](const Node& n) TARVO_REQUIRES(nodeListLock_) {
    const Vec3 w = toWorldPointLocked(n);
    Point p;
    p.SetLocation(w.X, w.Y, w.Z);
    p.SetColor(n.AvgColor[0], n.AvgColor[1], n.AvgColor[2]);
    p.SetIntensity(255);
    return sink(p);
  });
}

OctreeStats Octree::Stats() const {
  core::MutexLock lock(nodeListLock_);
  return stats_;
}

std::uint32_t Octree::NodeCount() const {
  core::MutexLock lock(nodeListLock_);
  return static_cast<std::uint32_t>(nodes_.size());
}

// The child array is copied too, so the result outlives the lock and any later growth or reset.
// index must be in range; NodeAt checks it.
NodeInfo Octree::infoLocked(std::uint32_t index) const {
  const Node& n = nodes_[index];
  NodeInfo info;
  info.Index = index;
  if (n.Children) {
    info.Children = *n.Children;
  }
  info.LastUpdated = n.LastUpdated;
  info.Address = n.Address;
  info.ContainedPoints = n.ContainedPoints;
  info.AvgColor = n.AvgColor;
  info.NodeType = n.NodeType;
  info.Depth = n.Depth;
  return info;
}

std::optional<NodeInfo> Octree::NodeAt(std::uint32_t index) const {
  core::MutexLock lock(nodeListLock_);
  if (index >= nodes_.size()) {
    return std::nullopt;
  }
  return infoLocked(index);
}

}  // namespace tarvo::maps::flatoctree
