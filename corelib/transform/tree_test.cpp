/*
 * Checks the frame tree and its two cache kinds through their public calls, with expected values
 * worked out by hand or by composing the same matrices another way. Most tests build transforms
 * with one helper, store them in a fresh tree or cache, and compare the answer, the error text or
 * the written file. Static edges are used where time should play no part; stamped edges sit near
 * one fixed instant so that interpolation and the storage window can be traced in whole seconds.
 * The document tests and the storage window test run under a fixed time zone, because the texts
 * they compare contain printed times. One test runs writers and readers in parallel.
 */
#include "corelib/transform/tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corelib/time/scoped_time_zone.h"
#include "corelib/transform/transform_json.h"
#include "corelib/transform/transform_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::transform {
namespace {

using std::numbers::pi;
using namespace std::chrono_literals;

// A fixed time well after the epoch.
const TimePoint t0 = TimePoint(1'700'000'000s);

// Builds the record for a frame whose origin lies at pos in its parent. The defaults, no rotation
// and stamp t0, let tests about the graph alone name just the frames and an offset; tests about
// time pass the rotation as well, because the stamp comes after it.
Transform Edge(std::string parent, std::string frame, Vector3 pos, Quaternion rot = QuaternionIdentity(),
               TimePoint stamp = t0) {
  Transform t;
  t.Stamp = stamp;
  t.ParentId = std::move(parent);
  t.FrameId = std::move(frame);
  t.Rotation = rot;
  t.Translation = pos;
  return t;
}

using testing::ExpectNear;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;

// ---------------------------------------------------------------------------
// Lookups

TEST(TreeLookupTest, SameFrameIsIdentityEvenWhenUnknown) {
  Tree tree;
  // Nothing has been stored, so the answer cannot come from a cache: it has to be built from the
  // arguments, with the asked time as its stamp.
  auto t = tree.LookupTransform("a", "a", t0 + 3s);
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_EQ(t->ParentId, "a");
  EXPECT_EQ(t->FrameId, "a");
  EXPECT_EQ(t->Stamp, t0 + 3s);
  EXPECT_EQ(t->Rotation, QuaternionIdentity());
  EXPECT_EQ(t->Translation, (Vector3{}));
}

TEST(TreeLookupTest, SiblingsWalkUpInvertedAndDownForwards) {
  Tree tree;
  ASSERT_TRUE(tree.SetTransform(Edge("a", "b", {1, 0, 0}), {Static()}));
  ASSERT_TRUE(tree.SetTransform(Edge("a", "c", {0, 2, 0}), {Static()}));
  // The path goes b to a, then a to c. The first edge is stored as b in a, so it is inverted to
  // (-1, 0, 0); the second is used as stored and adds (0, 2, 0), giving (-1, 2, 0).
  auto bc = tree.LookupTransform("b", "c", t0);
  ASSERT_TRUE(bc) << bc.error().what();
  EXPECT_EQ(bc->ParentId, "b");
  EXPECT_EQ(bc->FrameId, "c");
  ExpectNear(*bc->Translation, Vector3{-1, 2, 0});
}

TEST(TreeLookupTest, ParentToChildAndBack) {
  Tree tree;
  // Turned about all three axes, so the backward lookup has to invert the rotation too; merely
  // negating the translation would not give the inverse matrix.
  const Transform ab = Edge("a", "b", {1, 2, 3}, QuaternionFromEuler(0.2, -0.1, 0.7));
  ASSERT_TRUE(tree.SetTransform(ab, {Static()}));
  // Asks an hour after the stamp, which a static edge must answer as if no time had passed.
  auto forward = tree.LookupTransform("a", "b", t0 + 1h);
  ASSERT_TRUE(forward);
  ExpectNear(forward->Matrix4(), ab.Matrix4());
  auto backward = tree.LookupTransform("b", "a", t0);
  ASSERT_TRUE(backward);
  ExpectNear(backward->Matrix4(), ab.Matrix4().Inverse());
}

TEST(TreeLookupTest, ThroughSeveralJoints) {
  // world → base (turned a quarter about z) → arm (rolled a quarter) → tool,
  // and world → camera on a second branch.
  const Transform wb = Edge("world", "base", {1, 0, 0}, QuaternionFromZAxisAngle(pi / 2));
  const Transform ba = Edge("base", "arm", {0, 1, 0}, QuaternionFromXAxisAngle(pi / 2));
  const Transform at = Edge("arm", "tool", {0, 0, 1});
  const Transform wc = Edge("world", "camera", {0, 0, 5}, QuaternionFromYAxisAngle(0.3));
  Tree tree;
  // Parents come before children here, but the camera edge attaches to a frame that already has a
  // child, so the tree branches at world.
  for (const auto& t : {wb, ba, at, wc}) {
    ASSERT_TRUE(tree.SetTransform(t, {Static()}));
  }

  auto tool = tree.LookupTransform("world", "tool", t0);
  ASSERT_TRUE(tool) << tool.error().what();
  ExpectNear(tool->Matrix4(), wb.Concatenate(ba).Concatenate(at).Matrix4());
  // By hand: the arm's origin is at (1, 0, 0) + Rz·(0, 1, 0) = (0, 0, 0); the
  // tool sits one unit along the arm's z axis, which is −y of base, i.e. +x
  // of world.
  ExpectNear(*tool->Translation, Vector3{1, 0, 0});

  // The point lies one more unit along the tool's z axis. The tool edge does not turn, so that is
  // again +x of world: 1 for the tool's origin plus 1 for the point gives 2.
  auto v = tree.TransformVector3("world", "tool", Vector3{0, 0, 1}, t0);
  ASSERT_TRUE(v);
  ExpectNear(*v, Vector3{2, 0, 0});

  auto reverse = tree.LookupTransform("tool", "world", t0);
  ASSERT_TRUE(reverse);
  ExpectNear(reverse->Matrix4(), tool->Matrix4().Inverse());

  // Up from the tool to the world and down to the camera.
  auto cam = tree.LookupTransform("camera", "tool", t0);
  ASSERT_TRUE(cam);
  // Camera from tool is camera from world, the inverse of the stored edge, followed by world from
  // tool, which was checked above.
  ExpectNear(cam->Matrix4(), wc.Inverse().Concatenate(*tool).Matrix4());
}

TEST(TreeLookupTest, UnknownOrUnconnectedFrames) {
  Tree tree;
  // Two edges without a common frame make two separate parts of the graph, so a and y are both
  // known and still not joined.
  ASSERT_TRUE(tree.SetTransform(Edge("a", "b", {1, 0, 0})));
  ASSERT_TRUE(tree.SetTransform(Edge("x", "y", {0, 1, 0})));
  // The pairs cover known frames in different parts, an unknown source, an unknown target and two
  // unknown frames; each must give the same error.
  for (auto [target, source] : std::vector<std::pair<std::string, std::string>>{
           {"a", "y"}, {"a", "nowhere"}, {"nowhere", "b"}, {"p", "q"}}) {
    auto t = tree.LookupTransform(target, source, t0);
    ASSERT_FALSE(t) << target << " " << source;
    EXPECT_EQ(t.error().what(), "target vertex not reachable from source");
    // Moving a vector needs the same lookup, and its error has to come through unchanged.
    auto v = tree.TransformVector3(target, source, Vector3{1, 1, 1}, t0);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().what(), "target vertex not reachable from source");
  }
}

TEST(TreeLookupTest, CacheErrorsPassThrough) {
  Tree tree;
  ASSERT_TRUE(tree.SetTransform(Edge("a", "b", {0, 0, 0}, QuaternionIdentity(), t0)));
  // The second stamp matters: a cache holding a single transform answers every time, so the lookup
  // below would succeed with the first one alone.
  ASSERT_TRUE(tree.SetTransform(Edge("a", "b", {1, 0, 0}, QuaternionIdentity(), t0 + 10s)));
  // One second past the newest stamp, and asked against the edge's direction, so the cache's error
  // has to survive the inverted step as well.
  auto t = tree.LookupTransform("b", "a", t0 + 11s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().what(), "target time is after latest stored transform time");
}

TEST(TreeLookupTest, FrameIdsWithDashesKeepSeparateEdges) {
  // Both edges would be keyed "a-b-c" if the key were the joined text.
  Tree tree;
  ASSERT_TRUE(tree.SetTransform(Edge("a-b", "c", {1, 0, 0}), {Static()}));
  ASSERT_TRUE(tree.SetTransform(Edge("a", "b-c", {0, 1, 0}), {Static()}));
  auto first = tree.LookupTransform("a-b", "c", t0);
  auto second = tree.LookupTransform("a", "b-c", t0);
  // With a shared static cache the second transform would have replaced the first, and both
  // lookups would give (0, 1, 0).
  ASSERT_TRUE(first && second);
  ExpectNear(*first->Translation, Vector3{1, 0, 0});
  ExpectNear(*second->Translation, Vector3{0, 1, 0});
}

// ---------------------------------------------------------------------------
// Setting transforms

TEST(TreeSetTest, RefusesCycles) {
  Tree tree;
  ASSERT_TRUE(tree.SetTransform(Edge("a", "b", {1, 0, 0})));
  ASSERT_TRUE(tree.SetTransform(Edge("b", "c", {1, 0, 0})));
  // c and a are already joined through b, so a direct edge would give a second path between them.
  auto cycle = tree.SetTransform(Edge("c", "a", {1, 0, 0}));
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().what(), "edge would create a cycle");
  // A frame cannot be its own parent, even one the tree has not seen before.
  auto self = tree.SetTransform(Edge("x", "x", {1, 0, 0}));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().what(), "edge would create a cycle");
  // The tree still answers over its two edges.
  auto ac = tree.LookupTransform("a", "c", t0);
  ASSERT_TRUE(ac);
  // Two steps of 1 along x add up to 2, so the refused edges have changed nothing on this path.
  ExpectNear(*ac->Translation, Vector3{2, 0, 0});
}

// The rule is about paths, not about how many parents a frame has: a and b are not joined when the
// second edge arrives, so c may hang below both. From a to b the path goes down to c by (1, 0, 0)
// and up to b by the inverse (0, -1, 0).
TEST(TreeSetTest, SecondParentWhenNotYetJoined) {
  Tree tree;
  ASSERT_TRUE(tree.SetTransform(Edge("a", "c", {1, 0, 0}), {Static()}));
  ASSERT_TRUE(tree.SetTransform(Edge("b", "c", {0, 1, 0}), {Static()}));
  auto ab = tree.LookupTransform("a", "b", t0);
  ASSERT_TRUE(ab) << ab.error().what();
  ExpectNear(*ab->Translation, Vector3{1, -1, 0});
}

TEST(TreeSetTest, ReversedEdgeIsRefusedAndLeavesTheEdgeAlone) {
  Tree tree;
  ASSERT_TRUE(tree.SetTransform(Edge("a", "b", {1, 0, 0}), {Static()}));
  // The offset (5, 5, 5) is unlike the stored one or its inverse, so the lookup below would reveal
  // any part of this record that was kept.
  auto reversed = tree.SetTransform(Edge("b", "a", {5, 5, 5}), {Static()});
  ASSERT_FALSE(reversed);
  auto ab = tree.LookupTransform("a", "b", t0);
  ASSERT_TRUE(ab);
  ExpectNear(*ab->Translation, Vector3{1, 0, 0});
}

TEST(TreeSetTest, RecordsWithoutRotationOrTranslationAreRefused) {
  Tree tree;
  Transform t = Edge("a", "b", {1, 0, 0});
  // Rotation and translation are optional in a record, so each can be cleared separately to test
  // the two halves of the check.
  t.Rotation.reset();
  EXPECT_FALSE(tree.SetTransform(t));
  t = Edge("a", "b", {1, 0, 0});
  t.Translation.reset();
  EXPECT_FALSE(tree.SetTransform(t, {Static()}));
  // Both refused calls named the same edge, so this one lookup covers them both: the frames must
  // still be unjoined.
  EXPECT_FALSE(tree.LookupTransform("a", "b", t0)) << "nothing was added";
}

TEST(TreeSetTest, FirstSetFixesTheCacheKind) {
  Tree tree;
  ASSERT_TRUE(tree.SetTransform(Edge("a", "b", {0, 0, 0}, QuaternionIdentity(), t0 + 10s)));
  // Static is ignored for an existing edge: this goes into its time cache.
  ASSERT_TRUE(tree.SetTransform(Edge("a", "b", {10, 0, 0}, QuaternionIdentity(), t0 + 20s), {Static()}));
  // Halfway between the stamps at 10 s and 20 s, x is halfway between 0 and 10. Had the second
  // call made the edge static, the answer would be 10.
  auto mid = tree.LookupTransform("a", "b", t0 + 15s);
  ASSERT_TRUE(mid) << mid.error().what();
  ExpectNear(*mid->Translation, Vector3{5, 0, 0});

  // A static edge answers every time with its latest transform.
  ASSERT_TRUE(tree.SetTransform(Edge("a", "s", {1, 0, 0}, QuaternionIdentity(), t0), {Static()}));
  // The stamp is an hour older than the first one. A time cache would refuse it as outside its 100
  // s window; a static cache ignores stamps and takes it as the latest.
  ASSERT_TRUE(tree.SetTransform(Edge("a", "s", {2, 0, 0}, QuaternionIdentity(), t0 - 1h)));
  auto s = tree.LookupTransform("a", "s", t0 + 24h);
  ASSERT_TRUE(s);
  ExpectNear(*s->Translation, Vector3{2, 0, 0});
  EXPECT_EQ(s->Stamp, t0 + 24h) << "a lookup is stamped with the asked time";
}

TEST(TreeSetTest, ConcurrentWritersAndReaders) {
  Tree tree;
  ASSERT_TRUE(tree.SetTransform(Edge("world", "base", {0, 0, 0}), {Static()}));
  // Atomic because the worker threads write it while others run; it is read after they have been
  // joined.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  // Each writer owns one frame, arm0 or arm1, so its stamps arrive in order. They lie 1 ms apart
  // and span 199 ms, far inside the 100 s window, so no insert is refused.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        const Transform t = Edge("base", "arm" + std::to_string(w), {double(i), 0, 0}, QuaternionIdentity(),
                                 t0 + std::chrono::milliseconds(i));
        if (!tree.SetTransform(t)) failed = true;
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The zero time asks for the newest transform, so the answer does not depend on how far
        // the writer has got. Before its first insert arm0 is not in the graph; that failed lookup
        // is expected and is not counted.
        auto t = tree.LookupTransform("world", "arm0", TimePoint{});
        // The writers store x from 0 to 199, and base adds nothing, so a value outside that range
        // could not have come from a whole record.
        if (t && (t->Translation->X < 0 || t->Translation->X > 199)) failed = true;
      }
    });
  }
  // The threads use the tree and the flag by reference, so they must end before either is checked
  // or destroyed.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  auto last = tree.LookupTransform("world", "arm1", TimePoint{});
  ASSERT_TRUE(last);
  // The second writer's last round has i = 199, and its stamp is the newest.
  EXPECT_EQ(last->Translation->X, 199);
}

// ---------------------------------------------------------------------------
// Caches

TEST(StaticCacheTest, HoldsTheLatestTransformForEveryTime) {
  StaticCache cache;
  EXPECT_TRUE(cache.IsStatic());
  EXPECT_EQ(cache.Length(), 0u);
  // Two levels are checked: the call itself succeeds, and the optional inside it is empty. An
  // empty time cache reports an error instead.
  auto empty = cache.Get(t0);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  auto nil = cache.Insert(std::nullopt);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().what(), "nil transform");

  ASSERT_TRUE(cache.Insert(Edge("a", "b", {1, 0, 0})));
  ASSERT_TRUE(cache.Insert(Edge("p", "q", {2, 0, 0})));  // frame ids are not checked
  EXPECT_EQ(cache.Length(), 1u);
  // The epoch has a special meaning for a time cache; here it is a time like the others.
  for (TimePoint at : {TimePoint{}, t0 - 1000h, t0 + 1000h}) {
    auto got = cache.Get(at);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->FrameId, "q");
  }
}

TEST(TimeCacheTest, InterpolatesBetweenStampsWithoutExtrapolating) {
  TimeCache cache;
  EXPECT_FALSE(cache.IsStatic());
  auto none = cache.Get(t0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "no transforms stored");

  ASSERT_TRUE(cache.Insert(Edge("a", "b", {0, 0, 0}, QuaternionIdentity(), t0 + 10s)));
  ASSERT_TRUE(cache.Insert(Edge("a", "b", {4, 2, 0}, QuaternionFromZAxisAngle(pi / 2), t0 + 20s)));

  // The middle of the two stamps: the translation is the mean of (0, 0, 0) and (4, 2, 0), the yaw
  // is half of the quarter turn, and the result carries the asked time.
  auto mid = cache.Get(t0 + 15s);
  ASSERT_TRUE(mid && *mid);
  ExpectNear(*(*mid)->Translation, Vector3{2, 1, 0});
  EXPECT_NEAR(EulerFromQuaternion((*mid)->Rotation).Yaw, pi / 4, 1e-12);
  EXPECT_EQ((*mid)->Stamp, t0 + 15s);

  auto after = cache.Get(t0 + 25s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().what(), "target time is after latest stored transform time");
  auto before = cache.Get(t0 + 5s);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().what(), "target time is before earliest stored transform time");

  // The zero time selects the newest entry, which keeps its own stamp of 20 s instead of taking
  // the asked time.
  auto epoch = cache.Get(TimePoint{});
  ASSERT_TRUE(epoch && *epoch);
  EXPECT_EQ((*epoch)->Stamp, t0 + 20s);
  // The stamps at the ends belong to the range, so asking for the oldest one exactly is not a time
  // before it.
  auto oldest = cache.Get(t0 + 10s);
  ASSERT_TRUE(oldest && *oldest);
  EXPECT_EQ((*oldest)->Translation, (Vector3{0, 0, 0}));
}

TEST(TimeCacheTest, BracketsAmongManyStamps) {
  TimeCache cache;
  // Inserted out of order; stored newest first.
  for (int s : {30, 10, 50, 20, 40}) {
    // x equals the seconds after t0, so a correct interpolation returns the asked offset itself:
    // at 12.5, a quarter of the way from 10 to 20, x is 12.5.
    ASSERT_TRUE(cache.Insert(Edge("a", "b", {double(s), 0, 0}, QuaternionIdentity(), t0 + std::chrono::seconds(s))));
  }
  EXPECT_EQ(cache.Length(), 5u);
  for (double at : {12.5, 25.0, 39.0, 49.5}) {
    // The offset is converted to whole nanoseconds first, because a time point with a
    // floating-point duration does not convert implicitly to one with an integer count.
    auto got = cache.Get(t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(at)));
    ASSERT_TRUE(got && *got) << at;
    EXPECT_NEAR((*got)->Translation->X, at, 1e-9);
  }
}

TEST(TimeCacheTest, OneTransformAnswersEveryTime) {
  TimeCache cache;
  ASSERT_TRUE(cache.Insert(Edge("a", "b", {3, 0, 0}, QuaternionIdentity(), t0)));
  for (TimePoint at : {t0 - 1000h, t0, t0 + 1000h}) {
    auto got = cache.Get(at);
    ASSERT_TRUE(got && *got);
    // The single entry is handed out as stored: its stamp stays t0 rather than becoming the asked
    // time.
    EXPECT_EQ((*got)->Stamp, t0);
  }
}

TEST(TimeCacheTest, StorageWindow) {
  // The refusal below prints the stamp together with its zone, so the zone has to be fixed for the
  // text to match.
  time::ScopedTimeZone utc("UTC0");
  TimeCache cache;
  ASSERT_TRUE(cache.Insert(Edge("a", "b", {200, 0, 0}, QuaternionIdentity(), t0 + 200s)));
  // With the newest stamp at 200 s and a window of 100 s the limit is 100 s; 99.5 s misses it by
  // half a second.
  auto too_old = cache.Insert(Edge("a", "b", {99, 0, 0}, QuaternionIdentity(), t0 + 99s + 500ms));
  ASSERT_FALSE(too_old);
  // t0 is 22:13:20 UTC, and 99.5 s later is 22:14:59.5. The limit of 100 s is printed as 1m40s.
  EXPECT_EQ(too_old.error().what(),
            "transform to insert has timestamp: 2023-11-14 22:14:59.5 +0000 UTC that exceeds max storage time: 1m40s");
  EXPECT_EQ(cache.Length(), 1u);

  ASSERT_TRUE(cache.Insert(Edge("a", "b", {100, 0, 0}, QuaternionIdentity(), t0 + 100s))) << "on the limit stays";
  EXPECT_EQ(cache.Length(), 2u);
  // The limit moves to 200 s, so the entry at 100 s is dropped while those at 200 s and 300 s
  // stay.
  ASSERT_TRUE(cache.Insert(Edge("a", "b", {300, 0, 0}, QuaternionIdentity(), t0 + 300s)));
  // Everything older than t0 + 200 s is gone; t0 + 200 s itself stays.
  EXPECT_EQ(cache.Length(), 2u);
  auto oldest = cache.Get(t0 + 200s);
  ASSERT_TRUE(oldest && *oldest);
  EXPECT_EQ((*oldest)->Translation->X, 200);
  // Before the last insert this time lay between the entries at 100 s and 200 s. Now it is earlier
  // than the oldest one, and with two entries left the rule for a single transform does not apply.
  EXPECT_FALSE(cache.Get(t0 + 150s));
}

TEST(TimeCacheTest, EqualStampReplaces) {
  TimeCache cache;
  ASSERT_TRUE(cache.Insert(Edge("a", "b", {1, 0, 0}, QuaternionIdentity(), t0)));
  ASSERT_TRUE(cache.Insert(Edge("a", "b", {2, 0, 0}, QuaternionIdentity(), t0 + 1s)));
  // Replaces the older of the two entries, so a match has to be found behind the newest one too;
  // the length stays 2.
  ASSERT_TRUE(cache.Insert(Edge("a", "b", {7, 0, 0}, QuaternionIdentity(), t0)));
  EXPECT_EQ(cache.Length(), 2u);
  auto got = cache.Get(t0);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Translation->X, 7);
}

TEST(TimeCacheTest, RefusesOtherFramesAndNil) {
  TimeCache cache;
  ASSERT_TRUE(cache.Insert(Edge("a", "b", {1, 0, 0})));
  // One record differs in the frame, the other in the parent. Their stamps are new and inside the
  // window, so the frame check is the one that can refuse them.
  for (const Transform& other : {Edge("a", "c", {1, 0, 0}, QuaternionIdentity(), t0 + 1s),
                                 Edge("z", "b", {1, 0, 0}, QuaternionIdentity(), t0 + 1s)}) {
    auto s = cache.Insert(other);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), "cache can only store one frame");
  }
  auto nil = cache.Insert(std::nullopt);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().what(), "nil transform");
  // None of the three refused inserts may leave anything behind.
  EXPECT_EQ(cache.Length(), 1u);
}

// ---------------------------------------------------------------------------
// JSON and DOT

class TreeDocumentTest : public ::testing::Test {
 protected:
  // A member, so it is in force for the whole of each test body; the stamps in the expected JSON
  // end in Z.
  time::ScopedTimeZone utc_{"UTC0"};
};

TEST_F(TreeDocumentTest, WritesEveryEdgeAndReadsBackStatic) {
  Tree tree;
  ASSERT_TRUE(tree.SetTransform(Edge("a", "b", {1, 0, 0}), {Static()}));
  ASSERT_TRUE(tree.SetTransform(Edge("b", "c", {0, 1, 0}, QuaternionIdentity(), t0)));
  // Of the two entries in this time cache the document takes the newest: y is 3 and the time is
  // 22:13:25, five seconds after t0.
  ASSERT_TRUE(tree.SetTransform(Edge("b", "c", {0, 3, 0}, QuaternionIdentity(), t0 + 5s)));
  auto text = tree.ToJSON();
  ASSERT_TRUE(text) << text.error().what();
  const auto doc = nlohmann::json::parse(*text);
  ASSERT_EQ(doc["transforms"].size(), 2u);
  // Compares the whole text, so the order of the edges, the order of the keys and the number
  // format are all fixed by this test.
  EXPECT_EQ(*text,
            R"({"transforms":[)"
            R"({"tim":"2023-11-14T22:13:20Z","id":"b","parent":"a","rot":{"x":0,"y":0,"z":0,"w":1},"pos":{"x":1,"y":0,"z":0}},)"
            R"({"tim":"2023-11-14T22:13:25Z","id":"c","parent":"b","rot":{"x":0,"y":0,"z":0,"w":1},"pos":{"x":0,"y":3,"z":0}}]})");

  Tree copy;
  ASSERT_TRUE(copy.SetTransform(Edge("old", "content", {0, 0, 0})));
  ASSERT_TRUE(copy.FromJSON(*text));
  EXPECT_FALSE(copy.LookupTransform("old", "content", t0)) << "reading replaces the content";
  // Every edge read back is static: the time edge's newest answers any time.
  auto ac = copy.LookupTransform("a", "c", t0 - 1000h);
  ASSERT_TRUE(ac) << ac.error().what();
  ExpectNear(*ac->Translation, Vector3{1, 3, 0});
  // Set without Static() and with a far older stamp: a time cache holding the stamp from the
  // document would refuse it, so success shows that the edge was read back as static.
  ASSERT_TRUE(copy.SetTransform(Edge("a", "b", {9, 0, 0}, QuaternionIdentity(), t0 - 1000h)));
  auto ab = copy.LookupTransform("a", "b", t0 + 1000h);
  ASSERT_TRUE(ab);
  ExpectNear(*ab->Translation, Vector3{9, 0, 0});
}

TEST_F(TreeDocumentTest, EmptyTreeAndCacheErrors) {
  Tree tree;
  auto text = tree.ToJSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"transforms":[]})");

  Transform nan = Edge("a", "b", {std::nan(""), 0, 0});
  // The cache accepts the record because it does not look at the numbers. JSON has no way to write
  // NaN, so the failure must appear when the document is written.
  ASSERT_TRUE(tree.SetTransform(nan, {Static()}));
  EXPECT_FALSE(tree.ToJSON());
}

TEST_F(TreeDocumentTest, ReadFailures) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;         // empty: any
    std::vector<std::string> kept;  // frames of edges set before the failure ("parent child")
  };
  // The kept lists show two stages. An entry of the wrong type makes the document malformed, so
  // even the good entry before it is not set; a null or reversed entry fails while entries are
  // being set, so the earlier edge stays.
  const std::vector<Case> cases = {
      {"malformed", R"({"transforms":[)", "", {}},
      {"bad entry", R"({"transforms":[{"id":"b","parent":"a","rot":{"w":1},"pos":{}},{"id":5}]})", "", {}},
      {"null entry", R"({"transforms":[{"id":"b","parent":"a","rot":{"w":1},"pos":{}},null]})", "nil transform",
       {"a b"}},
      {"reversed edge", R"({"transforms":[{"id":"b","parent":"a","rot":{"w":1},"pos":{}},{"id":"a","parent":"b","rot":{"w":1},"pos":{}}]})",
       "", {"a b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    // An edge from before the call, to show that a failing read still discards the old content.
    ASSERT_TRUE(tree.SetTransform(Edge("old", "content", {0, 0, 0})));
    auto s = tree.FromJSON(c.text);
    ASSERT_FALSE(s);
    if (*c.error != '\0') {
      EXPECT_EQ(s.error().what(), c.error);
    }
    EXPECT_FALSE(tree.LookupTransform("old", "content", t0));
    for (const auto& kept : c.kept) {
      // Splits at the space: "a b" gives the parent "a" and the child "b".
      const auto space = kept.find(' ');
      EXPECT_TRUE(tree.LookupTransform(kept.substr(0, space), kept.substr(space + 1), t0)) << kept;
    }
    if (c.kept.empty()) {
      EXPECT_FALSE(tree.LookupTransform("a", "b", t0));
    }
  }
}

TEST(TreeGraphVizTest, WritesEveryFrameAndEachEdgeFromBothEnds) {
  TempDir dir;
  Tree tree;
  ASSERT_TRUE(tree.SetTransform(Edge("a", "b", {1, 0, 0}), {Static()}));
  const auto path = std::filesystem::path(dir.path()) / "tree.dot";
  { std::ofstream(path) << "old content that is longer than the graph text itself, to be truncated\n" << std::string(500, 'x'); }
  ASSERT_TRUE(tree.SaveToGraphVizFile(path.string()));
  // Each edge is listed under both of its frames. In a strict graph DOT merges repeated edges
  // between the same two nodes, so it is still drawn once.
  EXPECT_EQ(ReadFile(path),
            "strict graph {\n"
            "\n"
            "\n"
            "\t\"a\" [  weight=0];\n"
            "\n"
            "\t\"a\" -- \"b\" [  weight=0];\n"
            "\n"
            "\t\"b\" [  weight=0];\n"
            "\n"
            "\t\"b\" -- \"a\" [  weight=0];\n"
            "\n"
            "}\n");
}

TEST(TreeGraphVizTest, NewFileModeAndOpenErrors) {
  TempDir dir;
  Tree tree;
  const auto path = std::filesystem::path(dir.path()) / "new.dot";
  // With this mask the requested 0666 becomes 0666 & ~022 = 0644. The mask belongs to the whole
  // process, so the old one is put back before any assertion can leave the test early.
  const mode_t old_mask = ::umask(022);
  auto s = tree.SaveToGraphVizFile(path.string());
  ::umask(old_mask);
  ASSERT_TRUE(s) << s.error().what();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A tree without frames still writes a complete, empty graph.
  EXPECT_EQ(ReadFile(path), "strict graph {\n\n\n}\n");

  // The directory does not exist and is not created for the caller, so opening the file fails and
  // the system's message has to reach the error text.
  auto missing = tree.SaveToGraphVizFile((std::filesystem::path(dir.path()) / "no-such-dir" / "x.dot").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().what().find("No such file or directory"), std::string::npos) << missing.error().what();
}

TEST(TreeGraphVizTest, FailedWriteRemovesTheFile) {
  // On Linux, writes to this device fail as if the disk were full, which gives a failing write
  // without filling one. Systems without it skip the test.
  if (::access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "/dev/full is not available for writing";
  }
  TempDir dir;
  const auto link = std::filesystem::path(dir.path()) / "full.dot";
  // Opening the link reaches the device, while removing the path deletes just the link in the
  // temporary directory.
  std::filesystem::create_symlink("/dev/full", link);
  Tree tree;
  ASSERT_TRUE(tree.SetTransform(Edge("a", "b", {1, 0, 0})));
  auto s = tree.SaveToGraphVizFile(link.string());
  ASSERT_FALSE(s);
  // Looks at the link itself. A plain exists() would follow it to the device and could not tell a
  // link that is gone from one that is left.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "the file is removed";
}

}  // namespace
}  // namespace tarvo::transform
