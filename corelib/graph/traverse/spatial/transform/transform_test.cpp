/*
 * Checks LookupTransform on small maps built by TestMap, where an edge of type "TRANSFORM" gets a
 * matrix from its translation and yaw. One test compares poses with values worked out by hand, the
 * other pins the identity answer and the exact error texts. Lookups run inside ReadMap, because
 * the accessors belong to a read transaction.
 */
#include "corelib/graph/traverse/spatial/transform/transform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/graph/traverse/traverse_test_util.h"

namespace tarvo::graph::traverse::spatial::transform {
namespace {

using ::tarvo::transform::Quaternion;
using ::tarvo::transform::Vector3;

// Compares with a tolerance because the matrices come from floating-point sines and cosines:
// cos(90°) computed from M_PI is tiny but not zero.
void ExpectNear(const Vector3& got, const Vector3& want) {
  EXPECT_NEAR(got.X, want.X, 1e-9);
  EXPECT_NEAR(got.Y, want.Y, 1e-9);
  EXPECT_NEAR(got.Z, want.Z, 1e-9);
}
void ExpectNear(const Quaternion& got, const Quaternion& want) {
  // q and -q are one rotation.
  const double sign = got.Dot(want) < 0 ? -1 : 1;
  EXPECT_NEAR(sign * got.X, want.X, 1e-9);
  EXPECT_NEAR(sign * got.Y, want.Y, 1e-9);
  EXPECT_NEAR(sign * got.Z, want.Z, 1e-9);
  EXPECT_NEAR(sign * got.W, want.W, 1e-9);
}

TEST(LookupTransformTest, ChainsEdgesInvertingThoseWalkedBackwards) {
  // A quarter turn about z is the quaternion (0, 0, sin 45°, cos 45°), and both of these equal h.
  const double h = std::sqrt(0.5);
  // A -(turn 90° about z)-> B -(1, 0, 0)-> C; A -(1, 2, 3)-> D; and a longer
  // chain A -> E -> F -> C that is not taken.
  auto map = TestMap({"A", "B", "C", "D", "E", "F"},
                     {{"A", "B", "TRANSFORM", 0, 0, 0, 90},
                      {"B", "C", "TRANSFORM", 1, 0, 0},
                      {"A", "D", "TRANSFORM", 1, 2, 3},
                      {"A", "E", "TRANSFORM", 5, 0, 0},
                      {"E", "F", "TRANSFORM", 5, 0, 0},
                      {"F", "C", "TRANSFORM", 5, 0, 0}});
  struct Case {
    const char* from;
    const char* to;
    Vector3 translation;
    Quaternion rotation;
  };
  // For D to C, the inverse of A to D gives (-1, -2, -3), and the quarter turn of A to B swings
  // the step (1, 0, 0) of B to C into (0, 1, 0), so the sum is (-1, -1, -3). A to C gives (0, 1,
  // 0) by the two-edge chain; the longer one would give (15, 0, 0).
  for (const Case& c : std::vector<Case>{
           {"A", "D", {1, 2, 3}, {0, 0, 0, 1}},
           {"D", "A", {-1, -2, -3}, {0, 0, 0, 1}},
           {"A", "C", {0, 1, 0}, {0, 0, h, h}},
           {"C", "A", {-1, 0, 0}, {0, 0, -h, h}},
           {"D", "C", {-1, -1, -3}, {0, 0, h, h}},
       }) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.to);
    ReadMap(*map, [&](const Context& ctx, const MapReadAccessor& m) {
      auto t = LookupTransform(ctx, m, c.from, c.to);
      ASSERT_TRUE(t) << t.error().what();
      // The ids must be those of the two ends, whatever nodes and reversed edges lie between them.
      EXPECT_EQ(t->ParentId, c.from);
      EXPECT_EQ(t->FrameId, c.to);
      ExpectNear(t->Translation.value_or(Vector3{}), c.translation);
      ExpectNear(t->Rotation.value_or(Quaternion{}), c.rotation);
    });
  }
}

TEST(LookupTransformTest, IdentityForEqualIdsAndTheErrorTexts) {
  auto map = TestMap({"A", "B", "C", "D"},
                     {{"A", "B", "path.edge.v1"}, {"A", "C", "TRANSFORM"}, {"C", "D", "TRANSFORM"}});
  Write(*map, [](const MapAccessor& m) {
    // Replaces the valid matrix from TestMap by 12 numbers. The walk looks at edge types, not
    // matrices, so A to D is still found through C and fails when the chain is multiplied.
    ASSERT_TRUE(m.GetEdgeByID("TRANSFORM_C_to_D")->SetData("TransformMatrix", nlohmann::json::array({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0})));
  });
  ReadMap(*map, [](const Context& ctx, const MapReadAccessor& m) {
    // No node "ghost" exists, yet equal ids succeed without a look at the map.
    for (const char* id : {"A", "ghost"}) {
      auto same = LookupTransform(ctx, m, id, id);
      ASSERT_TRUE(same) << id;
      EXPECT_EQ(same->ParentId, id);
      EXPECT_EQ(same->FrameId, id);
      EXPECT_EQ(same->Translation, (Vector3{0, 0, 0}));
      ExpectNear(same->Rotation.value_or(Quaternion{}), Quaternion{0, 0, 0, 1});
    }
    // The cancelled context is used for A to C, which are joined by a valid transform edge, so the
    // context alone can cause that failure.
    auto [cancelled, cancel] = WithCancel(ctx);
    cancel();
    struct Case {
      const char* name;
      Context ctx;
      const char* from;
      const char* to;
      std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"joined by another type only", ctx, "A", "B", "unable to find transform from node \"A\" to node \"B\""},
             {"a missing to node", ctx, "A", "ghost", "unable to find transform from node \"A\" to node \"ghost\""},
             {"a missing from node", ctx, "ghost", "A",
              "traversal error while looking up transform: current node not found: ghost"},
             {"a matrix of 12 numbers", ctx, "A", "D",
              "error calculating accumulated transform: error getting transform for edge: TRANSFORM_C_to_D: "
              "unable to create matrix4; expected 16 element slice"},
             {"an ended context", cancelled, "A", "C",
              "traversal error while looking up transform: context canceled"},
         }) {
      SCOPED_TRACE(c.name);
      auto t = LookupTransform(c.ctx, m, c.from, c.to);
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().what(), c.error);
    }
  });
}

}  // namespace
}  // namespace tarvo::graph::traverse::spatial::transform
