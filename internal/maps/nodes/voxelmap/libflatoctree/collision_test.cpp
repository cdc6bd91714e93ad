#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "internal/maps/nodes/voxelmap/libflatoctree/octree.h"
#include "internal/maps/nodes/voxelmap/libflatoctree/octree_test_util.h"

namespace tarvo::maps::flatoctree {
namespace {

using namespace testutil;

TEST(OctreeCollisionTest, PathThroughOccupiedVoxelsCollides) {
  // Depth 4 at 0.5: a cube from -4 to +4; an obstacle of three points.
  auto t = Tree(0.5, 4, {Pt(1, 0, 0), Pt(1, 0, 0), Pt(1, 0.1, 0), Pt(-3, 3, 3)});
  auto hit = t->CollisionCheck({-2, 0, 0}, {2, 0, 0}, 0.5, 0.5, 0);
  ASSERT_TRUE(hit.has_value()) << hit.error().what();
  auto v = Voxels(**hit, 4);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_DOUBLE_EQ(v[0].Location().X, 1);
  EXPECT_EQ(v[0].Color().R, 255);
  EXPECT_EQ(v[0].Color().G, 0);
  EXPECT_EQ((*hit)->NodeAt(0)->ContainedPoints, 3u);
  // A path that passes beside the obstacle finds nothing.
  auto miss = t->CollisionCheck({-2, -2, 0}, {2, -2, 0}, 0.5, 0.5, 0);
  ASSERT_TRUE(miss.has_value());
  EXPECT_TRUE(Voxels(**miss, 4).empty());
  // Vertical path through the obstacle (side direction from (0, 1, 0)).
  auto vertical = t->CollisionCheck({1, 0, -2}, {1, 0, 2}, 0.5, 0.5, 0);
  ASSERT_TRUE(vertical.has_value());
  EXPECT_EQ(Voxels(**vertical, 4).size(), 1u);
  // Factor 1: coarse cells of 1 m, one level fewer.
  auto coarse = t->CollisionCheck({-2, 0, 0}, {2, 0, 0}, 0.5, 0.5, 1);
  ASSERT_TRUE(coarse.has_value());
  EXPECT_EQ((*coarse)->MaxDepth(), 3);
  EXPECT_EQ(Voxels(**coarse, 3).size(), 1u);
}

TEST(OctreeCollisionTest, DegenerateFarAndOversizedPaths) {
  auto t = Tree(0.5, 4, {Pt(1, 0, 0)});
  auto same = t->CollisionCheck({1, 1, 1}, {1, 1, 1}, 1, 1, 0);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().what(), std::string("error building mask octree for collision check: error generating grid "
                                             "points for octree cube: start and end points are too close to generate "
                                             "a grid"));
  // Out of the octree: an empty result, even for a degenerate path.
  for (auto [s, e] : {std::pair<Vec3, Vec3>{{100, 100, 100}, {100, 100, 100}}, {{100, 0, 0}, {200, 0, 0}}}) {
    auto far = t->CollisionCheck(s, e, 1, 1, 0);
    ASSERT_TRUE(far.has_value());
    EXPECT_EQ((*far)->NodeCount(), 1u);
  }
  // A mask too large for memory is refused before a point is made.
  auto huge = t->CollisionCheck({-1, 0, 0}, {1, 0, 0}, 1e6, 1e6, 0);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().what().find("exceeds the limit of 10000000 points"), std::string::npos);
  auto nan = t->CollisionCheck({-1, 0, 0}, {1, 0, 0}, std::numeric_limits<double>::quiet_NaN(), 1, 0);
  // A NaN box overlaps nothing: an empty result, no mask made.
  ASSERT_TRUE(nan.has_value());
  EXPECT_EQ((*nan)->NodeCount(), 1u);
}

TEST(OctreeCollisionTest, SquareBounds) {
  auto log = logging::Nop();
  auto b = CalculateSquareBounds({0, 0, 0}, {8, 2, 1}, 1, 10, log);
  EXPECT_DOUBLE_EQ(b.Max.X - b.Min.X, 16);
  EXPECT_DOUBLE_EQ(b.Min.X, -4);
  EXPECT_DOUBLE_EQ(b.Resolution, 8.0 / 1024);
  auto out = std::make_shared<logging::MemoryOutput>();
  auto capped = CalculateSquareBounds({0, 0, 0}, {8, 8, 8}, 1, 2, logging::Nop().with_output(out).with_level(logging::Severity::kTrace));
  EXPECT_DOUBLE_EQ(capped.Max.X - capped.Min.X, 4);
  EXPECT_EQ(out->count("required depth for this resolution is greater than max depth"), 1u);
}

TEST(OctreeViewsTest, NodeByPathAndStubs) {
  auto t = Tree(1.0, 2, {Pt(1, 1, 1)});  // voxel (3, 3, 3): slots 0, 0
  auto root = t->ExtractNode({});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Depth, 0);
  auto leaf = t->ExtractNode({0, 0});
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->NodeType, kNodeTypeLeaf);
  EXPECT_FALSE(t->ExtractNode({0, 0, 0}));  // through a leaf
  EXPECT_FALSE(t->ExtractNode({1}));        // an empty slot
  EXPECT_FALSE(t->ExtractNode({9}));        // no such slot

  auto stub = t->ExtractTreeStub(5, {0, 0});
  ASSERT_TRUE(stub);
  auto j = NodeStubToJSON(*stub);
  EXPECT_EQ(j["c"], nlohmann::json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}));
  EXPECT_EQ(j["av_co"].size(), 3u);
  EXPECT_EQ(j["t"], 1);
  auto whole = NodeStubToJSON(*t->ExtractTreeStub(1, {}));
  EXPECT_FALSE(whole["c"][0].is_null());
  EXPECT_TRUE(whole["c"][0]["c"][0].is_null());  // stopped at the limit
}

TEST(OctreeViewsTest, ByteTrees) {
  auto t = Tree(1.0, 2, {Pt(1, 1, 1), Pt(-2, -2, -2)});
  // Root with children in slots 0 and 7, each with one leaf.
  const std::string bf = t->ExtractTreeBytes(5);
  ASSERT_EQ(bf.size(), 26u + 8 + 2 * (26 + 4) + 2 * 26);
  EXPECT_EQ(static_cast<unsigned char>(bf[25]), 0x81);
  const auto le = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(bf[at])) | std::uint32_t(std::uint8_t(bf[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(bf[at + 2])) << 16 | std::uint32_t(std::uint8_t(bf[at + 3])) << 24;
  };
  EXPECT_EQ(le(26), 34u);
  EXPECT_EQ(static_cast<int>(bf[le(26) + 1]), 1);  // the child's depth
  EXPECT_EQ(static_cast<int>(bf[le(30) + 1]), 1);
  const std::string df = t->ExtractTreeBytesDepthFirst(0, 5);
  EXPECT_EQ(df.size(), bf.size());
  EXPECT_EQ(static_cast<unsigned char>(df[25]), 0x81);
  const std::string shallow = t->ExtractTreeBytesDepthFirst(0, 0);
  EXPECT_EQ(shallow.size(), 26u);
  EXPECT_EQ(shallow[25], 0);
  EXPECT_EQ(t->ExtractNodeBytes(0).size(), 26u);
}

}  // namespace
}  // namespace tarvo::maps::flatoctree
