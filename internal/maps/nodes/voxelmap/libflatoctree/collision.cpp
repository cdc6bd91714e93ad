// The octree's collision check of a straight path, the cubic box around a
// point cloud, and the read-only views of the tree (node by path, stub tree,
// byte trees).
#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/maps/nodes/voxelmap/libflatoctree/bytes.h"
#include "internal/maps/nodes/voxelmap/libflatoctree/octree.h"

namespace tarvo::maps::flatoctree {

namespace {

using namespace bytes;

Vec3 sub(Vec3 a, Vec3 b) { return {a.X - b.X, a.Y - b.Y, a.Z - b.Z}; }
Vec3 add(Vec3 a, Vec3 b) { return {a.X + b.X, a.Y + b.Y, a.Z + b.Z}; }
Vec3 scale(Vec3 a, double s) { return {a.X * s, a.Y * s, a.Z * s}; }
double length(Vec3 a) { return std::sqrt(a.X * a.X + a.Y * a.Y + a.Z * a.Z); }
// Right-handed: X × Y gives Z. The order of the arguments decides the sign.
Vec3 cross(Vec3 a, Vec3 b) { return {a.Y * b.Z - a.Z * b.Y, a.Z * b.X - a.X * b.Z, a.X * b.Y - a.Y * b.X}; }
// A vector of squared length 0 or 1 stays as it is.
Vec3 normalised(Vec3 a) {
  const double sq = a.X * a.X + a.Y * a.Y + a.Z * a.Z;
  // Zero has to be caught here, as the scaling below would divide by it.
  if (sq == 0 || sq == 1) {
    return a;
  }
  return scale(a, 1 / std::sqrt(sq));
}

// Overwrites four bytes in place, so the caller must have appended them beforehand. The value 34
// becomes 22 00 00 00 in little-endian order and 00 00 00 22 otherwise.
void patchU32(std::string& out, std::size_t at, std::uint32_t v, bool littleEndian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = littleEndian ? 8 * i : 24 - 8 * i;
    out[at + i] = static_cast<char>(static_cast<std::uint8_t>(v >> shift));
  }
}

// 1 byte type, 1 depth, 3 colour, 8 update time, 12 position and 1 child mask. It has to match
// what nodeRecordLocked writes, since offset slots are located with it.
constexpr std::size_t kNodeRecordSize = 26;
constexpr std::size_t kTreeByteLimit = 10'000'000;

// The coarse geometry of a factor: resolution × 2^factor, depth
// log2(side / coarse resolution) clamped to 1..15.
std::pair<double, int> resolutionAndDepthByFactor(const Octree& tree, int factor) {
  // With a side of 64, a resolution of 0.5 and factor 1, the coarse resolution is 1 and the depth
  // log2(64) = 6.
  const double res = tree.Resolution() * std::ldexp(1.0, factor);
  const double raw = std::log2((tree.Bounds().Max.X - tree.Bounds().Min.X) / res);
  // Makes the value finite before the cast to int: positive infinity becomes 16 and is clamped to
  // 15, while negative infinity and NaN become 0 and are clamped to 1.
  const double depth = std::isfinite(raw) ? std::trunc(raw) : (raw > 0 ? 16.0 : 0.0);
  if (depth < 1) {
    tree.Log().warn("calculated octree depth less than 1; clamping to 1", {{"depth", depth}});
    return {res, 1};
  }
  if (depth > 15) {
    tree.Log().warn("calculated octree depth greater than 15; clamping to 15", {{"depth", depth}});
    return {res, 15};
  }
  return {res, static_cast<int>(depth)};
}

// The new tree gets just a resolution and a depth. CollisionCheck calls this twice with the same
// factor, so the mask and the result share one geometry.
Result<std::shared_ptr<Octree>> buildCoarseOctree(const Octree& tree, int factor) {
  auto [res, depth] = resolutionAndDepthByFactor(tree, factor);
  return Octree::New(res, depth, tree.Log());
}

// Pads the box of the two end points by half the width in X and Y and half the height in Z,
// whatever the direction. From (0, 0, 0) to (10, 0, 0) with width 2 and height 4 it runs from (-1,
// -1, -2) to (11, 1, 2).
Box calculatePathBounds(Vec3 start, Vec3 end, double height, double width) {
  Box b{{std::min(start.X, end.X), std::min(start.Y, end.Y), std::min(start.Z, end.Z)},
        {std::max(start.X, end.X), std::max(start.Y, end.Y), std::max(start.Z, end.Z)}};
  b.Min = sub(b.Min, {width / 2, width / 2, height / 2});
  b.Max = add(b.Max, {width / 2, width / 2, height / 2});
  return b;
}

// Boxes that merely touch count as overlapping.
bool doOctreeBoundsOverlapPath(const Box& a, const Box& b) {
  return a.Min.X <= b.Max.X && b.Min.X <= a.Max.X && a.Min.Y <= b.Max.Y && b.Min.Y <= a.Max.Y &&
         a.Min.Z <= b.Max.Z && b.Min.Z <= a.Max.Z;
}

// Fills the path's volume with a lattice of spacing m: j steps along the path, k across it and l
// upwards. A path of length 10, width 2 and height 1 with m = 0.5 gives 21 × 5 × 3 = 315 points.
Result<std::vector<Point>> generatePathMaskPoints(Vec3 start, Vec3 end, double height, double width, double m) {
  const Vec3 d = sub(end, start);
  const double r = length(d);
  // Written as a negation so that a NaN length is refused too.
  if (!(r >= 1e-10)) {
    return Fail("start and end points are too close to generate a grid");
  }
  const Vec3 dir = normalised(scale(d, 1 / r));
  // For a path along X this gives Y, and the next cross product gives Z as up.
  Vec3 side = cross(normalised({0, 0, 1}), dir);
  // A vertical path is parallel to Z and has no cross product with it, so Y serves as the
  // reference instead.
  if (length(side) < 1e-10) {
    side = cross(normalised({0, 1, 0}), dir);
  }
  const Vec3 up = cross(normalised(dir), side);
  // Rounded up, so the lattice reaches at least the far end: length 9.8 with m = 0.5 gives 20
  // steps and a last point at 10.
  const double K = std::ceil(width / m), L = std::ceil(height / m), J = std::ceil(r / m);
  // The sizes come from a request: refuse a mask too large to make before
  // making any of it (and any size that is not a finite count).
  if (!std::isfinite(K) || !std::isfinite(L) || !std::isfinite(J) || K < 0 || L < 0 || J < 0 ||
      (K + 1) * (L + 1) * (J + 1) > static_cast<double>(kMaxPathMaskPoints)) {
    return Fail("path mask of {} x {} x {} points exceeds the limit of {} points", J + 1, K + 1, L + 1,
                kMaxPathMaskPoints);
  }
  // The test above has bounded these values, so the casts and the product below cannot overflow.
  const auto k = static_cast<std::int64_t>(K), l = static_cast<std::int64_t>(L), j = static_cast<std::int64_t>(J);
  std::vector<Point> points;
  points.reserve(static_cast<std::size_t>((k + 1) * (l + 1) * (j + 1)));
  // Inclusive bounds, as j steps have j + 1 points.
  for (std::int64_t a = 0; a <= j; ++a) {
    for (std::int64_t b = 0; b <= k; ++b) {
      for (std::int64_t c = 0; c <= l; ++c) {
        // Subtracting half the count centres the lattice on the path: K = 4 and m = 0.5 give
        // offsets from -1 to 1.
        const Vec3 p = add(add(add(start, scale(dir, double(a) * m)), scale(side, (double(b) - K / 2) * m)),
                           scale(up, (double(c) - L / 2) * m));
        Point& pt = points.emplace_back();
        pt.SetLocation(p.X, p.Y, p.Z);
        pt.SetColor(255, 255, 255);
      }
    }
  }
  return points;
}

}  // namespace

// Walks both trees together, pairing nodes by child slot, and records a hit where both hold points
// and one of them is a leaf. It reads both node lists directly, so the caller must hold the locks
// of both trees.
Status Octree::traverseForCollisions(const Octree& mask, std::uint32_t m, const Octree& tree, std::uint32_t t,
                                     Octree& collision, int depth) {
  if (m >= mask.nodes_.size() || t >= tree.nodes_.size()) {
    return Fail("invalid node indices for octree traversal");
  }
  const Node& mn = mask.nodes_[m];
  const Node& tn = tree.nodes_[t];
  // An empty node on either side rules out a hit below it, which ends most of the walk early.
  if (mn.ContainedPoints == 0 || tn.ContainedPoints == 0) {
    return Ok();
  }
  // The walk ends at whichever leaf comes first, so a leaf high up in one tree matches everything
  // below its partner in the other.
  if (mn.NodeType == kNodeTypeLeaf || tn.NodeType == kNodeTypeLeaf) {
    const Vec3 w = mask.toWorldPointLocked(mn);
    // One red point for each point of the tree's node, all at the mask node's position: a node of
    // 40 points adds 40, so the result also tells how much was hit.
    std::vector<Point> points(tn.ContainedPoints);
    for (Point& p : points) {
      p.SetLocation(w.X, w.Y, w.Z);
      p.SetColor(255, 0, 0);
    }
    collision.InsertPoints(*CompileIngestionMessage(std::move(points), ""), false);
    return Ok();
  }
  if (depth < mask.maxDepth_ && depth < tree.maxDepth_) {
    for (int s = 0; s < 8; ++s) {
      // Index 0 is the root and cannot be a child, so it stands for an empty slot. The child
      // arrays are dereferenced directly: a node with points that is not a leaf has to have one.
      const std::uint32_t mc = (*mn.Children)[s], tc = (*tn.Children)[s];
      if (mc != 0 && tc != 0) {
        if (auto st = traverseForCollisions(mask, mc, tree, tc, collision, depth + 1); !st) {
          return st;
        }
      }
    }
  }
  return Ok();
}

// Builds a mask tree from the path's lattice and intersects it with this tree. The result is a
// coarse tree of the hits, empty when there are none; errors are kept for paths that cannot be
// masked and trees that cannot be built.
Result<std::shared_ptr<Octree>> Octree::CollisionCheck(Vec3 start, Vec3 end, double height, double width,
                                                       int factor) const {
  auto collision = buildCoarseOctree(*this, factor);
  if (!collision) {
    return std::unexpected(collision.error());
  }
  // Settles distant paths before the costly mask is made.
  if (!doOctreeBoundsOverlapPath(bounds_, calculatePathBounds(start, end, height, width))) {
    return collision;
  }
  auto mask = buildCoarseOctree(*this, factor);
  if (!mask) {
    return std::unexpected(mask.error());
  }
  // The spacing is the mask's own resolution, so neighbouring points are one coarse cell apart.
  auto points = generatePathMaskPoints(start, end, height, width, (*mask)->Resolution());
  if (!points) {
    return Fail(Error("error generating grid points for octree cube", std::move(points).error()),
                "error building mask octree for collision check");
  }
  if (!points->empty()) {
    (*mask)->InsertPoints(*CompileIngestionMessage(std::move(*points), ""), false);
  }
  const Octree& maskTree = **mask;
  // The collision octree is a third tree with locks of its own.
  core::MutexLock maskLock(maskTree.nodeListLock_);
  // Held for the entire walk, which keeps references into this tree's node list.
  core::MutexLock treeLock(nodeListLock_);
  if (auto st = traverseForCollisions(maskTree, 0, *this, 0, **collision, 0); !st) {
    return Fail(std::move(st).error(), "error traversing octrees for collision check");
  }
  return collision;
}

// A cube around the centre of the box whose side is the resolution times a power of two. For an
// extent of 10 at resolution 1, log2 is 3.32, plus 0.5 rounds to 4, and the side is 16.
SquareBounds CalculateSquareBounds(Vec3 min, Vec3 max, double resolution, int maxDepth, const logging::Logger& log) {
  const Vec3 size = sub(max, min);
  const double extent = std::max({size.X, size.Y, size.Z});
  // Adding 0.5 before rounding leads to the next power of two, also for an exact one: extent 8
  // gives 3.5, which rounds to 4.
  const double required = std::round(0.5 + std::log2(extent / resolution));
  double depth = std::min(required, double(maxDepth));
  const double resulting = extent / std::ldexp(1.0, maxDepth);
  if (required > maxDepth) {
    log.warn("required depth for this resolution is greater than max depth. Using the provided max depth",
             {{"requiredDepth", required}, {"maxDepth", maxDepth}, {"resultingResolution", resulting}});
  }
  const double half = resolution * std::exp2(depth) / 2;
  const Vec3 centre = scale(add(min, max), 0.5);
  return {sub(centre, {half, half, half}), add(centre, {half, half, half}), resulting};
}

// Follows child slots from the root, so {3, 0} is child 0 of child 3 and an empty path is the root
// itself. An empty tree, a slot outside 0 to 7 or a missing child gives no result. The caller
// holds nodeListLock_.
std::optional<std::uint32_t> Octree::findLocked(const std::vector<int>& path) const {
  if (nodes_.empty()) {
    return std::nullopt;
  }
  std::uint32_t cur = 0;
  for (int slot : path) {
    if (slot < 0 || slot > 7 || !nodes_[cur].Children) {
      return std::nullopt;
    }
    const std::uint32_t child = (*nodes_[cur].Children)[slot];
    if (child == 0 || child >= nodes_.size()) {
      return std::nullopt;
    }
    cur = child;
  }
  return cur;
}

std::optional<NodeInfo> Octree::ExtractNode(const std::vector<int>& path) const {
  core::MutexLock lock(nodeListLock_);
  auto index = findLocked(path);
  if (!index) {
    return std::nullopt;
  }
  return infoLocked(*index);
}

// The limit is compared with the node's depth in the whole tree, not with the distance from the
// start: from depth 3 with limit 5 the stub goes two levels down. A start at or below the limit's
// depth gives a single stub without children.
std::unique_ptr<NodeStub> Octree::stubLocked(std::uint32_t index, std::uint8_t depthLimit) const {
  const Node& n = nodes_[index];
  auto stub = std::make_unique<NodeStub>();
  stub->NodeType = n.NodeType;
  stub->Color = n.AvgColor;
  stub->LastUpdated = n.LastUpdated;
  stub->Counts = n.ContainedPoints;
  stub->Depth = n.Depth;
  if (n.Depth < depthLimit && n.Children) {
    for (int s = 0; s < 8; ++s) {
      const std::uint32_t c = (*n.Children)[s];
      if (c != 0 && c < nodes_.size()) {
        stub->Children[s] = stubLocked(c, depthLimit);
      }
    }
  }
  return stub;
}

std::unique_ptr<NodeStub> Octree::ExtractTreeStub(std::uint8_t depthLimit, const std::vector<int>& path) const {
  core::MutexLock lock(nodeListLock_);
  auto index = findLocked(path);
  if (!index) {
    return nullptr;
  }
  return stubLocked(*index, depthLimit);
}

// Missing children are written as null, so a child's position in "c" remains its slot number.
nlohmann::json NodeStubToJSON(const NodeStub& s) {
  nlohmann::json children = nlohmann::json::array();
  for (const auto& c : s.Children) {
    children.push_back(c ? NodeStubToJSON(*c) : nlohmann::json(nullptr));
  }
  return nlohmann::json{{"c", std::move(children)},
                        {"t", s.NodeType},
                        {"av_co", {s.Color[0], s.Color[1], s.Color[2]}},
                        {"lu", s.LastUpdated},
                        {"cp", s.Counts},
                        {"d", s.Depth}};
}

// Byte 0 is the type, 1 the depth, 2 to 4 the colour, 5 to 12 the update time, 13 to 24 the
// position and 25 the child mask. Without position the same 12 bytes are still written, so the
// layout does not shift.
void Octree::nodeRecordLocked(std::string& out, const Node& n, bool withPosition) const {
  PutU8(out, n.NodeType);
  PutU8(out, n.Depth);
  PutU8(out, n.AvgColor[0]);
  PutU8(out, n.AvgColor[1]);
  PutU8(out, n.AvgColor[2]);
  PutU64(out, static_cast<std::uint64_t>(n.LastUpdated));
  const Vec3 p = withPosition ? toWorldPointLocked(n) : Vec3{};
  PutF32(out, p.X);
  PutF32(out, p.Y);
  PutF32(out, p.Z);
  // Placeholder for the child mask, which the tree writers patch at offset 25 once they know the
  // children.
  PutU8(out, 0);
}

std::string Octree::ExtractNodeBytes(std::uint32_t node) const {
  core::MutexLock lock(nodeListLock_);
  std::string out;
  if (node < nodes_.size()) {
    nodeRecordLocked(out, nodes_[node], true);
  }
  return out;
}

std::string Octree::ExtractTreeBytes(std::uint8_t depthLimit) const {
  return ExtractTreeBytesBreadthFirst(0, depthLimit, kTreeByteLimit);
}

// Each record is followed by one 4-byte slot per existing child, holding the child's offset from
// the start of the output in little-endian order. A root with two children takes 26 + 8 = 34
// bytes, so its first slot holds 34.
std::string Octree::ExtractTreeBytesBreadthFirst(std::uint32_t node, std::uint8_t depthLimit,
                                                 std::size_t byteLimit) const {
  core::MutexLock lock(nodeListLock_);
  std::string out;
  if (node >= nodes_.size()) {
    return out;
  }
  struct Entry {
    std::uint32_t index;
    std::size_t record;  // where its record starts
    bool slots;          // whether its record carries offset slots
  };
  // Must apply the same test as the loop below: the slots reserved from this count are the ones
  // patched there.
  auto childCount = [&](const Node& n) TARVO_REQUIRES(nodeListLock_) {
    int c = 0;
    if (n.Children) {
      for (std::uint32_t i : *n.Children) {
        c += (i != 0 && i < nodes_.size()) ? 1 : 0;
      }
    }
    return c;
  };
  std::deque<Entry> queue;
  nodeRecordLocked(out, nodes_[node], true);
  out.append(4 * static_cast<std::size_t>(childCount(nodes_[node])), '\0');
  queue.push_back({node, 0, true});
  // The limit is soft, as it is tested after a node's children are written. Beyond it children
  // become bare records and are no longer queued, so the rest of the queue drains and the output
  // ends.
  bool passed = out.size() > byteLimit;
  while (!queue.empty()) {
    const Entry e = queue.front();
    queue.pop_front();
    const Node& n = nodes_[e.index];
    if (n.Depth < depthLimit && n.Children) {
      std::uint8_t mask = 0;
      int k = 0;
      for (int s = 0; s < 8; ++s) {
        const std::uint32_t c = (*n.Children)[s];
        if (c == 0 || c >= nodes_.size()) {
          continue;
        }
        mask |= static_cast<std::uint8_t>(1u << s);
        // Taken before the record is appended, as this is the offset the parent's slot will hold.
        const std::size_t at = out.size();
        nodeRecordLocked(out, nodes_[c], true);
        if (!passed) {
          out.append(4 * static_cast<std::size_t>(childCount(nodes_[c])), '\0');
          queue.push_back({c, at, true});
        }
        if (e.slots) {
          // Slots are packed by existing children, not by slot number: children 2 and 5 use slots
          // 0 and 1, and the mask 0x24 tells which they are.
          patchU32(out, e.record + kNodeRecordSize + 4 * static_cast<std::size_t>(k), static_cast<std::uint32_t>(at),
                   true);
        }
        ++k;
      }
      if (!passed) {
        out[e.record + 25] = static_cast<char>(mask);
      }
    }
    passed = passed || out.size() > byteLimit;
  }
  return out;
}

// Writes a node, then each child's whole subtree. Unlike the breadth-first form, offsets count
// from the start of the parent's own record and are big-endian, and positions are left out.
void Octree::depthFirstLocked(std::string& out, std::uint32_t index, std::uint8_t depthLimit) const {
  const Node& n = nodes_[index];
  const std::size_t start = out.size();
  nodeRecordLocked(out, n, false);
  // A node cut off by the limit ends after its 26 bytes, with a zero mask and no slots.
  if (n.Depth >= depthLimit || !n.Children) {
    return;
  }
  std::vector<std::uint32_t> children;
  std::uint8_t mask = 0;
  for (int s = 0; s < 8; ++s) {
    const std::uint32_t c = (*n.Children)[s];
    if (c != 0 && c < nodes_.size()) {
      children.push_back(c);
      mask |= static_cast<std::uint8_t>(1u << s);
    }
  }
  out[start + 25] = static_cast<char>(mask);
  const std::size_t slots = out.size();
  // Reserved before any child is written, since the recursion appends straight after them.
  out.append(4 * children.size(), '\0');
  for (std::size_t i = 0; i < children.size(); ++i) {
    // Must come before the recursion, while the end of the output is where this child will start.
    // With two leaf children the slots hold 34 and 34 + 26 = 60.
    patchU32(out, slots + 4 * i, static_cast<std::uint32_t>(out.size() - start), false);
    depthFirstLocked(out, children[i], depthLimit);
  }
}

// There is no byte limit here; the depth limit alone bounds the output. An index outside the node
// list gives an empty string.
std::string Octree::ExtractTreeBytesDepthFirst(std::uint32_t node, std::uint8_t depthLimit) const {
  core::MutexLock lock(nodeListLock_);
  std::string out;
  if (node < nodes_.size()) {
    depthFirstLocked(out, node, depthLimit);
  }
  return out;
}

}  // namespace tarvo::maps::flatoctree
