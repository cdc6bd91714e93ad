/*
 * Tests the octree through its public methods: the limits on its geometry, node creation,
 * quantisation at the cube's faces, colour averaging, reset, extraction order, address packing and
 * the creation hook. Most tests build a Fixture, insert points and then read nodes by index or
 * voxels by depth. Several rely on nodes being appended in the order of the walk, so that the
 * first point's nodes follow the root from index 1. The last test compares the octree with a
 * separate voxelisation of random points.
 */
#include "internal/maps/nodes/voxelmap/libflatoctree/octree.h"
#include "internal/maps/nodes/voxelmap/libflatoctree/octree_test_util.h"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "corelib-shared/logging/memory_output.h"

namespace tarvo::maps::flatoctree {
namespace {

using namespace testutil;

struct Fixture {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<Octree> tree;
  Fixture(double res, int depth) {
    // The memory output keeps the log entries, so a test can count the refused points.
    auto t = Octree::New(res, depth, logging::Nop().with_output(out).with_level(logging::Severity::kTrace));
    EXPECT_TRUE(t.has_value());
    tree = *t;
  }
  void Insert(std::vector<Point> points, bool reset = false) {
    tree->InsertPoints(*CompileIngestionMessage(std::move(points), "f"), reset);
  }
  std::vector<Point> Voxels(int depth) const {
    std::vector<Point> all;
    tree->ExtractVoxelsAsPoints(static_cast<std::uint8_t>(depth), [&](const Point& p) {
      all.push_back(p);
      return true;
    });
    return all;
  }
};

TEST(OctreeTest, NewOctreeRefusesDepthsAndResolutionsOutsideTheFormat) {
  struct Case {
    double res;
    std::int64_t depth;
    const char* error;
  } cases[] = {
      {0.02, 16, "octree depth must be between 0 and 15, got 16"},
      {0.02, -1, "octree depth must be between 0 and 15, got -1"},
      {0, 8, "octree resolution must be a positive finite number, got 0"},
      {std::numeric_limits<double>::quiet_NaN(), 8, "octree resolution must be a positive finite number, got nan"},
      {std::numeric_limits<double>::infinity(), 8, "octree resolution must be a positive finite number, got inf"},
  };
  for (const auto& c : cases) {
    auto t = Octree::New(c.res, c.depth, logging::Nop());
    ASSERT_FALSE(t.has_value()) << c.depth;
    EXPECT_EQ(t.error().what(), c.error);
  }
  // 15 is the largest depth accepted; 16, the first one refused above it, is among the cases.
  ASSERT_TRUE(Octree::New(0.02, 15, logging::Nop()).has_value());
}

TEST(OctreeTest, NewOctreeHasOnlyItsRoot) {
  Fixture f(0.02, 8);
  EXPECT_EQ(f.tree->NodeCount(), 1u);
  auto root = f.tree->NodeAt(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Depth, 0);
  EXPECT_EQ(root->NodeType, kNodeTypeLeaf);
  EXPECT_EQ(root->ContainedPoints, 0u);
  EXPECT_FALSE(root->Children);
  // Half of 2^8 × 0.02 = 5.12.
  EXPECT_DOUBLE_EQ(f.tree->Bounds().Max.X, 2.56);
  EXPECT_DOUBLE_EQ(f.tree->Bounds().Min.Z, -2.56);
}

TEST(OctreeTest, OnePointCreatesOneNodePerLevelWithItsColour) {
  Fixture f(0.02, 8);
  f.Insert({Pt(0.1, -0.2, 0.3, 1, 2, 3)});
  // The root and one node for each of the 8 levels below it. They are appended on the way down, so
  // in the loop the index equals the depth.
  ASSERT_EQ(f.tree->NodeCount(), 9u);
  for (std::uint32_t i = 0; i < 9; ++i) {
    auto n = f.tree->NodeAt(i);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Depth, i);
    EXPECT_EQ(n->ContainedPoints, 1u);
    EXPECT_EQ(n->AvgColor, (std::array<std::uint8_t, 3>{1, 2, 3}));
    EXPECT_EQ(n->NodeType, i == 8 ? kNodeTypeLeaf : kNodeTypeInner);
  }
  EXPECT_EQ(f.tree->Stats().NodeCount, 9u);
}

TEST(OctreeTest, QuantisationAtTheCubesFaces) {
  // Depth 8 at 0.02: the cube runs from -2.56 to +2.56.
  struct Case {
    // In voxel units x becomes x / 0.02 + 128, then is rounded. 2.565 gives 256.25, rounds to 256
    // and is pulled back to 255; 2.575 gives 256.75 and rounds to 257, outside. -2.565 gives -0.25
    // and rounds to 0; -2.571 gives -0.55 and rounds to -1, outside.
    double x;
    std::optional<std::uint16_t> voxel;
  } cases[] = {
      {2.565, 255}, {2.575, std::nullopt}, {-2.565, 0}, {-2.571, std::nullopt}, {0.0, 128},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
      {1e300, std::nullopt}, {-1e300, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new octree and log for each case, so the totals below are 0 or 1 for this point alone.
    Fixture f(0.02, 8);
    auto q = f.tree->QuantizePoint(f.tree->TransformVector({c.x, 0, 0}));
    ASSERT_EQ(q.has_value(), c.voxel.has_value()) << c.x;
    if (q) {
      EXPECT_EQ(q->X, *c.voxel) << c.x;
    }
    // Inserting the point behaves the same way, and a refused one is logged.
    f.Insert({Pt(c.x, 0, 0)});
    EXPECT_EQ(f.tree->Stats().TotalInsertedPoints, c.voxel ? 1 : 0) << c.x;
    EXPECT_EQ(f.tree->Stats().LastPointsInserted, 1);
    EXPECT_EQ(f.out->count("point doesn't fit"), c.voxel ? 0u : 1u) << c.x;
  }
}

TEST(OctreeTest, ColourIsTheWeightedRunningAverage) {
  Fixture f(0.02, 8);
  f.Insert({Pt(0.01, 0.01, 0.01, 255, 0, 0), Pt(0.01, 0.01, 0.01, 0, 0, 255)});
  auto leaf = f.tree->NodeAt(8);
  ASSERT_TRUE(leaf);
  // Red is (4 × 255 + 0) / 5 = 204 and blue (4 × 0 + 255) / 5 = 51. The root has seen the same two
  // points, so it holds the same colour.
  EXPECT_EQ(leaf->AvgColor, (std::array<std::uint8_t, 3>{204, 0, 51}));
  EXPECT_EQ(leaf->ContainedPoints, 2u);
  auto root = f.tree->NodeAt(0);
  EXPECT_EQ(root->AvgColor, (std::array<std::uint8_t, 3>{204, 0, 51}));
  EXPECT_EQ(root->ContainedPoints, 2u);
}

TEST(OctreeTest, ResetReplacesTheContent) {
  Fixture f(0.5, 3);
  f.Insert({Pt(0.1, 0.1, 0.1), Pt(-1, -1, -1)});
  f.Insert({Pt(1.1, 1.1, 1.1)}, true);
  auto v = f.Voxels(3);
  ASSERT_EQ(v.size(), 1u);
  // The cube runs from -2 to 2, so 1.1 is 3.1 / 0.5 = 6.2 voxel units, rounds to voxel 6 and comes
  // back as 6 × 0.5 - 2 = 1.
  EXPECT_DOUBLE_EQ(v[0].Location().X, 1.0);
  EXPECT_EQ(f.tree->Stats().TotalInsertedPoints, 1);
  EXPECT_TRUE(f.tree->Reset());
  EXPECT_EQ(f.tree->NodeCount(), 1u);
}

TEST(OctreeTest, DepthZeroHoldsEverythingInTheRoot) {
  Fixture f(1.0, 0);
  EXPECT_EQ(f.tree->Span(), 1);
  // With a span of 1 the cube runs from -0.5 to 0.5. 0.2 becomes 0.7 and rounds to 1, which equals
  // the span and is pulled back to voxel 0; -0.3 becomes 0.2 and rounds to 0. No child is made,
  // and the root itself is the voxel.
  f.Insert({Pt(0.2, -0.3, 0.4, 9, 9, 9)});
  EXPECT_EQ(f.tree->NodeCount(), 1u);
  auto v = f.Voxels(0);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Color().R, 9);
}

TEST(OctreeTest, ExtractionIsLazyAndInSlotOrder) {
  Fixture f(1.0, 2);
  // Voxel centres: (i - 2) for i in 0..3.
  f.Insert({Pt(-2, -2, -2), Pt(1, 1, 1), Pt(-2, 1, -2)});
  // The points are voxels (0, 0, 0), (3, 3, 3) and (0, 3, 0). Their octants under the root are 0,
  // 7 and 2, so their slots are 7, 0 and 5, and the walk meets the second point first, then the
  // third, then the first.
  auto v = f.Voxels(2);
  ASSERT_EQ(v.size(), 3u);
  // Descending interleaved order with x most significant.
  EXPECT_EQ(v[0].Location().X, 1);
  EXPECT_EQ(v[1].Location().Y, 1);
  EXPECT_EQ(v[2].Location().Y, -2);
  EXPECT_EQ(v[0].Intensity(), 255);
  int pulled = 0;
  f.tree->ExtractVoxelsAsPoints(2, [&](const Point&) {
    ++pulled;
    return false;
  });
  EXPECT_EQ(pulled, 1);
  // Depth 3 lies below the leaves of this octree, so nothing is visited.
  EXPECT_TRUE(f.Voxels(3).empty());
  // A shallower depth gives the nodes' lowest voxel corners.
  auto coarse = f.Voxels(1);
  // Each point lies in a different octant of the root, so depth 1 has three nodes as well.
  EXPECT_EQ(coarse.size(), 3u);
}

TEST(OctreeTest, PackedAddressNibblesAreTheChildSlots) {
  // Depth 2: voxel (3, 0, 1) has octant bits (1,0,0) at level 1 and (1,0,1)
  // at level 2, so slots 3 and 2; nibble 0 and levels past 2 are 7.
  EXPECT_EQ(PackAddress({3, 0, 1}, 2), 0x7327777777777777ull);
  EXPECT_EQ(UnpackAddress(0x7327777777777777ull, 2, 2), (UintPoint{3, 0, 1}));
  EXPECT_EQ(UnpackAddress(0x7327777777777777ull, 1, 2), (UintPoint{2, 0, 0}));
}

TEST(OctreeTest, CreationHookGetsIndicesThatStayValid) {
  Fixture f(0.02, 8);
  std::vector<std::pair<std::uint32_t, std::uint8_t>> created;
  // Registered after construction, so the root is not reported; hence the + 1 in the count below.
  f.tree->RegisterNodeCreationsCallback([&](std::uint32_t i, std::uint8_t d) { created.emplace_back(i, d); });
  std::vector<Point> points;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-2.5, 2.5);
  for (int i = 0; i < 3000; ++i) {
    points.push_back(Pt(u(rng), u(rng), u(rng)));
  }
  f.Insert(points);  // grows the array past its first 10,000 records
  ASSERT_EQ(created.size() + 1, f.tree->NodeCount());
  for (auto [i, d] : created) {
    // Reads back by index after the array has grown: an index given to the hook must still name
    // the node of that depth.
    EXPECT_EQ(f.tree->NodeAt(i)->Depth, d);
  }
}

// The octree's voxels against a brute-force voxelisation of the same points.
TEST(OctreeTest, VoxelsMatchABruteForceVoxelisation) {
  std::mt19937 rng(42);
  for (int depth : {1, 4, 7}) {
    const double res = 0.1;
    Fixture f(res, depth);
    const double half = std::ldexp(1.0, depth) * res / 2;
    // Reaches a fifth beyond the cube on each side, so that some points are refused.
    std::uniform_real_distribution<double> u(-half * 1.2, half * 1.2);
    std::vector<Point> points;
    std::map<std::tuple<long, long, long>, std::pair<std::array<unsigned, 3>, int>> expected;
    for (int i = 0; i < 2000; ++i) {
      Point p = Pt(u(rng), u(rng), u(rng), rng() % 256, rng() % 256, rng() % 256);
      points.push_back(p);
      long idx[3];
      bool in = true;
      const double c[3] = {p.Location().X, p.Location().Y, p.Location().Z};
      const long span = 1L << depth;
      for (int a = 0; a < 3; ++a) {
        // The cast to float repeats the narrowing in InsertPoints; without it a point near a voxel
        // border could fall into a different voxel here.
        const double units = (static_cast<float>(c[a]) + half) / res;
        long v = static_cast<long>(std::floor(units + 0.5));
        // Repeats the pull-back at the upper face: an index equal to the span counts as the last
        // voxel.
        if (v == span) {
          v = span - 1;
        }
        in = in && v >= 0 && v < span;
        idx[a] = v;
      }
      if (!in) {
        continue;
      }
      auto& e = expected[{idx[0], idx[1], idx[2]}];
      const unsigned col[3] = {p.Color().R, p.Color().G, p.Color().B};
      for (int k = 0; k < 3; ++k) {
        // The average depends on order, so the points are taken here in the order in which they
        // are inserted later.
        e.first[k] = e.second == 0 ? col[k] : (4 * e.first[k] + col[k]) / 5;
      }
      ++e.second;
    }
    f.Insert(points);
    auto voxels = f.Voxels(depth);
    // Equal sizes catch a missing voxel, which the loop below, going only over the voxels found,
    // would not notice.
    ASSERT_EQ(voxels.size(), expected.size()) << depth;
    for (const Point& v : voxels) {
      // Undoes (i - 2^depth / 2) × res to get the index i back; lround absorbs the rounding error
      // of the division.
      const auto key = std::make_tuple(std::lround(v.Location().X / res + std::ldexp(1.0, depth - 1)),
                                       std::lround(v.Location().Y / res + std::ldexp(1.0, depth - 1)),
                                       std::lround(v.Location().Z / res + std::ldexp(1.0, depth - 1)));
      auto it = expected.find(key);
      ASSERT_NE(it, expected.end()) << depth;
      EXPECT_EQ(v.Color().R, it->second.first[0]);
      EXPECT_EQ(v.Color().B, it->second.first[2]);
    }
  }
}

}  // namespace
}  // namespace tarvo::maps::flatoctree
