/*
 * Pins the behaviour of the transform maths and of its JSON form, with expected values worked by
 * hand, taken from an independent Eigen rotation or drawn from identities such as q ⊗ q⁻¹ = 1. The
 * tests build up from vectors through quaternions and matrices to stamped transforms, so a change
 * low down shows in later groups too. Exact comparison marks results that must come out bit for
 * bit, ExpectNear allows for rounding, and ExpectSameRotation also accepts the opposite sign. The
 * JSON tests of transforms run under a fixed time zone, because stamps are written in local time.
 */
#include "corelib/transform/transform.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "corelib/time/scoped_time_zone.h"
#include "corelib/transform/transform_json.h"
#include "corelib/transform/transform_test_util.h"

namespace tarvo::transform {
namespace {

using std::numbers::pi;
using namespace std::chrono_literals;

using testing::ExpectNear;
using testing::kTol;

// The same rotation: q and -q are equal rotations.
void ExpectSameRotation(const Quaternion& a, const Quaternion& b, double tol) {
  // Normalizing first makes the check blind to scale, and fabs folds q and -q together. The dot is
  // the cosine of half the angle between the rotations, so it is flat near 1: a tol of 1e-12 still
  // lets through an angle of about 2.8e-6 rad.
  EXPECT_NEAR(std::fabs(a.Normalized().Dot(b.Normalized())), 1.0, tol);
}

// A translation by zero leaves the identity matrix.
Matrix4 Identity() { return Vector3{}.Matrix4(); }

// The rotation matrix of yaw about z, then pitch about the new y, then roll
// about the new x, built independently of the library.
Eigen::Matrix3d ReferenceRotation(double roll, double pitch, double yaw) {
  // The rightmost factor acts on a vector first. Rolling about fixed x, pitching about fixed y and
  // yawing about fixed z gives the same matrix as the turns about the moving axes.
  return (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

// Coarser durations convert to nanoseconds without loss, so callers can mix units, as in At(1s +
// 4ns).
TimePoint At(std::chrono::nanoseconds since_epoch) { return TimePoint(since_epoch); }

// Sets both optional parts and stores the rotation as given, without normalizing it. The default
// stamp is not zero, since a zero stamp has a meaning of its own in JSON.
Transform MakeTransform(std::string parent, std::string frame, Quaternion rot, Vector3 pos,
                        TimePoint stamp = At(1'700'000'000s)) {
  Transform t;
  t.Stamp = stamp;
  t.ParentId = std::move(parent);
  t.FrameId = std::move(frame);
  t.Rotation = rot;
  t.Translation = pos;
  return t;
}

// ---------------------------------------------------------------------------
// Vectors

TEST(Vector3Test, Arithmetic) {
  const Vector3 v{1, 2, 3};
  const Vector3 u{-4, 0.5, 2};
  EXPECT_EQ(v.Inverse(), (Vector3{-1, -2, -3}));
  EXPECT_EQ(v.Scaled(2), (Vector3{2, 4, 6}));
  EXPECT_EQ(v.Add(u), (Vector3{-3, 2.5, 5}));
  EXPECT_EQ(v.Sub(u), (Vector3{5, 1.5, 1}));
  // 1·(−4) + 2·0.5 + 3·2 = 3.
  EXPECT_DOUBLE_EQ(v.Dot(u), -4 + 1 + 6);
  // v × u = (vy·uz − uy·vz, ux·vz − uz·vx, vx·uy − ux·vy)
  EXPECT_EQ(v.Cross(u), (Vector3{2 * 2 - 0.5 * 3, -4 * 3 - 2 * 1, 1 * 0.5 + 4 * 2}));
  // 9 + 16 + 144 = 169, the square of 13.
  EXPECT_DOUBLE_EQ((Vector3{3, 4, 12}).Length(), 13);
  // The differences are 0, 3 and 4, so the distance is 5.
  EXPECT_DOUBLE_EQ(v.Dist(Vector3{1, 5, 7}), 5);
  EXPECT_EQ(v, (Vector3{1, 2, 3})) << "operations leave their input unchanged";
}

TEST(Vector3Test, NormalizeLeavesZeroVectorAlone) {
  Vector3 zero;
  // Dividing by the zero length would give NaN, which is unequal even to itself and would fail the
  // comparison below.
  zero.Normalize();
  EXPECT_EQ(zero, (Vector3{}));
  ExpectNear((Vector3{0, 3, 4}).Normalized(), Vector3{0, 0.6, 0.8});
}

TEST(Vector3Test, MatrixIsPureTranslation) {
  const Matrix4 m = (Vector3{1, -2, 3}).Matrix4();
  Matrix4 want = Identity();
  // The translation belongs in the last column, rows 0 to 2; the rest must stay as in the
  // identity.
  want(0, 3) = 1;
  want(1, 3) = -2;
  want(2, 3) = 3;
  EXPECT_EQ(m, want);
}

// ---------------------------------------------------------------------------
// Quaternions

TEST(QuaternionTest, NormAndNormalize) {
  EXPECT_DOUBLE_EQ((Quaternion{1, 1, 1, 1}).Norm(), 4) << "the squared norm, not 2";
  EXPECT_EQ((Quaternion{0, 0, 0, 0}).Normalized(), (Quaternion{0, 0, 0, 0}));
  EXPECT_EQ((Quaternion{0, 0, 0, 2}).Normalized(), (Quaternion{0, 0, 0, 1}));
  ExpectNear((Quaternion{1, 1, 1, 1}).Normalized(), Quaternion{0.5, 0.5, 0.5, 0.5});

  // Elements are given in the order x, y, z, w, with the scalar part last.
  Quaternion q{1, 2, 3, 4};
  // Scale changes q in place, unlike Scaled, which returns a copy. The squared norm is now 4 + 16
  // + 36 + 64 = 120, the divisor that Inverse needs below.
  q.Scale(2);
  EXPECT_EQ(q, (Quaternion{2, 4, 6, 8}));
  EXPECT_EQ(q.Conjugate(), (Quaternion{-2, -4, -6, 8}));
  // Inverse: the conjugate over the squared norm, so q ⊗ q⁻¹ is the identity.
  ExpectNear(q.Multiply(q.Inverse()), QuaternionIdentity());
}

TEST(QuaternionTest, HamiltonProduct) {
  // The unit quaternions along the axes show both the order of the factors and the signs: ij = k,
  // ji = −k, jk = i and i² = −1.
  const Quaternion i{1, 0, 0, 0}, j{0, 1, 0, 0}, k{0, 0, 1, 0};
  EXPECT_EQ(i.Multiply(j), k);
  EXPECT_EQ(j.Multiply(i), k.Scaled(-1));
  EXPECT_EQ(j.Multiply(k), i);
  EXPECT_EQ(i.Multiply(i), (Quaternion{0, 0, 0, -1}));
  const Quaternion a{0.1, -0.2, 0.3, 0.9};
  EXPECT_DOUBLE_EQ(a.Dot(Quaternion{1, 2, 3, 4}), 0.1 - 0.4 + 0.9 + 3.6);
}

TEST(QuaternionTest, AxisAngleConstructors) {
  const double a = 0.7;
  // The sine of the half angle goes to the element of the turning axis and the cosine to w. The
  // comparison is exact, so the constructors must halve the angle before taking the sine and
  // cosine, as done here.
  EXPECT_EQ(QuaternionFromXAxisAngle(a), (Quaternion{std::sin(a / 2), 0, 0, std::cos(a / 2)}));
  EXPECT_EQ(QuaternionFromYAxisAngle(a), (Quaternion{0, std::sin(a / 2), 0, std::cos(a / 2)}));
  EXPECT_EQ(QuaternionFromZAxisAngle(a), (Quaternion{0, 0, std::sin(a / 2), std::cos(a / 2)}));
  EXPECT_EQ(QuaternionIdentity(), (Quaternion{0, 0, 0, 1}));
}

TEST(QuaternionTest, EulerOfQuarterTurnYaw) {
  const Quaternion q = QuaternionFromEuler(0, 0, pi / 2);
  ExpectNear(q, Quaternion{0, 0, std::sin(pi / 4), std::cos(pi / 4)});
  const EulerAngles e = EulerFromQuaternion(q);
  EXPECT_NEAR(e.Yaw, pi / 2, kTol);
  EXPECT_NEAR(e.Pitch, 0, kTol);
  EXPECT_NEAR(e.Roll, 0, kTol);
  // An absent quaternion gives zero angles rather than an error.
  EXPECT_EQ(EulerFromQuaternion(std::nullopt), (EulerAngles{}));
  // EulerAngles declares its fields as yaw, pitch, roll, while QuaternionFromEuler takes roll,
  // pitch, yaw. Both ways must give the same bits.
  EXPECT_EQ((EulerAngles{.Yaw = pi / 2, .Pitch = 0, .Roll = 0}).Quaternion(), q);
}

// Angles in radians, in the argument order of QuaternionFromEuler, so a row of kEulerCases reads
// roll, pitch, yaw.
struct EulerCase {
  double roll, pitch, yaw;
};

// Angles well inside (−π/2, π/2) pitch, including near-±π yaw and roll, and
// pitches in the neighbourhood of gimbal lock.
const std::vector<EulerCase> kEulerCases = {
    {0, 0, 0},
    {0.1, 0.2, 0.3},
    {-0.5, 0.4, -1.2},
    {1.0, -1.0, 2.5},
    {3.1, 0.3, -3.1},
    {-3.1, -0.7, 3.1},
    {0.25, 1.5, -0.75},
    {0.3, pi / 2 - 1e-4, 0.2},
    {-0.3, -(pi / 2 - 1e-4), 1.2},
    {0.3, pi / 2 - 1e-7, -0.2},
    {0.0, pi / 2, 0.0},
    {0.4, pi / 2, 0.1},
    {-1.1, -pi / 2, 2.0},
};

TEST(QuaternionTest, EulerMatchesIndependentRotationMatrix) {
  for (const auto& c : kEulerCases) {
    // The cases share the same source lines, so the trace is what tells which one failed.
    SCOPED_TRACE(::testing::Message() << "roll " << c.roll << " pitch " << c.pitch << " yaw " << c.yaw);
    // Going from angles to a rotation is well defined even at gimbal lock; only the way back is
    // ambiguous. That is why all cases can share one tight tolerance here.
    const Matrix4 m = QuaternionFromEuler(c.roll, c.pitch, c.yaw).Matrix4();
    const Eigen::Matrix3d want = ReferenceRotation(c.roll, c.pitch, c.yaw);
    for (int r = 0; r < 3; ++r) {
      for (int col = 0; col < 3; ++col) {
        EXPECT_NEAR(m(r, col), want(r, col), 1e-12);
      }
    }
  }
}

TEST(QuaternionTest, EulerRoundTrip) {
  for (const auto& c : kEulerCases) {
    SCOPED_TRACE(::testing::Message() << "roll " << c.roll << " pitch " << c.pitch << " yaw " << c.yaw);
    const Quaternion q = QuaternionFromEuler(c.roll, c.pitch, c.yaw);
    const EulerAngles e = EulerFromQuaternion(q);
    // The angles may change near gimbal lock (roll and yaw trade places),
    // but the rotation they give back may not.
    ExpectSameRotation(QuaternionFromEuler(e.Roll, e.Pitch, e.Yaw), q, 1e-12);
    // Matrix elements change in proportion to a small angle error, while the dot product above
    // changes with its square. So this catches errors of about 1e-7 rad that the check above would
    // let pass.
    ExpectNear(QuaternionFromEuler(e.Roll, e.Pitch, e.Yaw).Matrix4(), q.Matrix4(), 1e-7);
    // Near ±π/2 the sine of the pitch is flat: an error of 1e-16 in the sine is worth about 1.5e-8
    // in the angle. Hence a far wider tolerance than for roll and yaw below.
    EXPECT_NEAR(e.Pitch, c.pitch, 1e-6);
    // There is no tolerance here: rounding must not push the pitch past a quarter turn.
    EXPECT_LE(std::fabs(e.Pitch), pi / 2);
    // The limit also leaves out the case with pitch exactly 1.5, so the angles are compared for
    // the first six cases. Their rolls and yaws lie within (−π, π), so no wrapping is needed.
    if (std::fabs(c.pitch) < 1.5) {
      EXPECT_NEAR(e.Roll, c.roll, 1e-12);
      EXPECT_NEAR(e.Yaw, c.yaw, 1e-12);
    }
  }
}

TEST(QuaternionTest, EulerAtGimbalLockPutsTheTurnIntoYaw) {
  // At pitch +90° only yaw − roll is defined, at −90° only yaw + roll.
  const EulerAngles up = EulerFromQuaternion(QuaternionFromEuler(0.4, pi / 2, 0.1));
  // The comparison is exact because in the locked zone roll is set to zero, not computed.
  EXPECT_EQ(up.Roll, 0);
  EXPECT_NEAR(up.Pitch, pi / 2, 1e-7);
  // The turn left for yaw is yaw − roll = −0.3.
  EXPECT_NEAR(up.Yaw, 0.1 - 0.4, 1e-7);
  const EulerAngles down = EulerFromQuaternion(QuaternionFromEuler(-1.1, -pi / 2, 2.0));
  EXPECT_EQ(down.Roll, 0);
  EXPECT_NEAR(down.Pitch, -pi / 2, 1e-7);
  // Here it is yaw + roll = 2.0 + (−1.1) = 0.9.
  EXPECT_NEAR(down.Yaw, 2.0 - 1.1, 1e-7);
  // Just outside the locked zone the angles are still separated.
  const EulerAngles near = EulerFromQuaternion(QuaternionFromEuler(0.4, pi / 2 - 1e-6, 0.1));
  // The cosine of the pitch is about 1e-6 here, so rounding of 1e-16 in the terms that hold roll
  // and yaw can grow to about 1e-10. The tolerance leaves room for that.
  EXPECT_NEAR(near.Roll, 0.4, 1e-6);
  EXPECT_NEAR(near.Yaw, 0.1, 1e-6);
}

TEST(QuaternionTest, EulerOfUnnormalisedQuaternionUsesNormalisedCopy) {
  const Quaternion q = QuaternionFromEuler(0.2, -0.4, 1.1);
  // The squared norm is now 9. Used as stored, the sine of the pitch would come out near 9·(−0.39)
  // = −3.5, outside the range of an arcsine.
  const EulerAngles e = EulerFromQuaternion(q.Scaled(3));
  EXPECT_NEAR(e.Roll, 0.2, kTol);
  EXPECT_NEAR(e.Pitch, -0.4, kTol);
  EXPECT_NEAR(e.Yaw, 1.1, kTol);
}

// The rotation is quadratic in the quaternion, so doubling the elements multiplies the rotated
// vector by 4, as the last check expects.
TEST(QuaternionTest, RotatedVec3) {
  const Quaternion q = QuaternionFromZAxisAngle(pi / 2);
  ExpectNear(q.RotatedVec3(Vector3{1, 0, 0}), Vector3{0, 1, 0});
  // Agrees with the rotation matrix for unit quaternions.
  const Quaternion r = QuaternionFromEuler(0.3, -0.8, 2.2);
  const Vector3 v{0.5, -1.5, 2};
  ExpectNear(r.RotatedVec3(v), r.Matrix4().MulVec3(v));
  // Not normalised first: the squared norm scales the result.
  ExpectNear(r.Scaled(2).RotatedVec3(v), r.RotatedVec3(v).Scaled(4), 1e-12);
}

TEST(QuaternionTest, MatrixUsesStoredQuaternion) {
  // Rotation (1, 0, 0, 1) is not normalised first.
  const Matrix4 m = (Quaternion{1, 0, 0, 1}).Matrix4();
  // With x = w = 1 the diagonal holds 1 − 2x² = −1 and the off-diagonal pair ∓2xw = ∓2.
  // Normalizing first would make it a quarter turn about x, with 0 and ∓1 in those places.
  const double want[3][3] = {{1, 0, 0}, {0, -1, -2}, {0, 2, -1}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_DOUBLE_EQ(m(r, c), want[r][c]);
    }
    EXPECT_EQ(m(r, 3), 0);
    EXPECT_EQ(m(3, r), 0);
  }
  EXPECT_EQ(m(3, 3), 1);
}

// ---------------------------------------------------------------------------
// Slerp

TEST(SlerpTest, InterpolatesAlongTheArc) {
  const Quaternion a = QuaternionIdentity();
  // Yaw grows evenly with t from 0 to 90°, so t = 0.25 must give 22.5°, which is π/8.
  const Quaternion b = QuaternionFromZAxisAngle(pi / 2);
  ExpectNear(Slerp(a, b, 0), a);
  ExpectNear(Slerp(a, b, 1), b);
  ExpectNear(Slerp(a, b, 0.5), QuaternionFromZAxisAngle(pi / 4));
  ExpectNear(Slerp(a, b, 0.25), QuaternionFromZAxisAngle(pi / 8));
  // t is clamped.
  ExpectNear(Slerp(a, b, -3), a);
  // Without the clamp, t = 7 would run on to 630° of yaw.
  ExpectNear(Slerp(a, b, 7), b);
}

TEST(SlerpTest, NegativeDotTakesTheLongerArc) {
  const Quaternion a = QuaternionIdentity();
  const Quaternion b = QuaternionFromZAxisAngle(pi / 2).Scaled(-1);  // same rotation as +90° yaw
  // The dot of a and b is −√½, so the arc between them is 135° in quaternion space, or 270° of
  // rotation. Half of that, turned backwards, is −135°.
  const EulerAngles mid = EulerFromQuaternion(Slerp(a, b, 0.5));
  // Halfway the long way round from 0 to +90° (through −135°), not +45°.
  EXPECT_NEAR(mid.Yaw, -3 * pi / 4, 1e-12);
}

TEST(SlerpTest, DegenerateInputsGiveFiniteRotations) {
  const Quaternion q = QuaternionFromEuler(0.1, 0.2, 0.3);
  struct Case {
    const char* name;
    Quaternion a, b;
    // The result wanted is the first input in each case, since there is no usable arc to follow.
    Quaternion want;  // at t = 0.3
  };
  // q.X is about 0.034, so the bump lifts the dot product by about 3e-14 above 1, where an arc
  // cosine gives NaN.
  const Quaternion q_bumped{q.X + 1e-12, q.Y, q.Z, q.W};
  const std::vector<Case> cases = {
      {"equal", q, q, q},
      {"dot above 1 by rounding", q, q_bumped, q},
      {"opposite", q, q.Scaled(-1), q},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the opposite pair the dot is −1 and the arc is π. Its sine is zero up to rounding, so
    // the usual weights, which divide by that sine, would be useless.
    const Quaternion got = Slerp(c.a, c.b, 0.3);
    for (double v : got.Elements()) {
      EXPECT_TRUE(std::isfinite(v));
    }
    ExpectNear(got, c.want, 1e-9);
  }
}

// ---------------------------------------------------------------------------
// Matrix4

TEST(Matrix4Test, FromSlice) {
  std::vector<double> values(16);
  // Stored row by row, element (r, c) holds 4r + c: (1, 2) is 6 and (3, 0) is 12. After the
  // transpose (1, 2) reads the old (2, 1), which is 9.
  for (int i = 0; i < 16; ++i) values[static_cast<std::size_t>(i)] = i;
  auto m = NewMatrix4FromSlice(values);
  // ASSERT ends the test here on an error, before *m is read.
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ((*m)(1, 2), 6);
  EXPECT_EQ((*m)(3, 0), 12);
  EXPECT_EQ(m->Slice(), values);
  EXPECT_EQ(m->Transpose()(1, 2), 9);

  // Fifteen values are one too few, and the wording of the error is part of what is checked.
  values.pop_back();
  auto bad = NewMatrix4FromSlice(values);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "unable to create matrix4; expected 16 element slice");
}

TEST(Matrix4Test, ComposeAndInvertRigidTransforms) {
  const Matrix4 a = NewMatrix4FromQuaternionAndTranslation(QuaternionFromEuler(0.3, -0.2, 1.4), Vector3{1, -2, 3});
  const Matrix4 b = NewMatrix4FromQuaternionAndTranslation(QuaternionFromEuler(-1.0, 0.6, -2.9), Vector3{-4, 5, 0.5});
  // Multiplying from both sides checks that the translation of the inverse is turned back as well
  // as negated.
  ExpectNear(a.Dot(a.Inverse()), Identity(), 1e-12);
  ExpectNear(a.Inverse().Dot(a), Identity(), 1e-12);
  // (a·b)⁻¹ = b⁻¹·a⁻¹
  ExpectNear(a.Dot(b).Inverse(), b.Inverse().Dot(a.Inverse()), 1e-12);
  // Composition applies the right-hand matrix first.
  const Vector3 p{0.7, 0.1, -2};
  ExpectNear(a.Dot(b).MulVec3(p), a.MulVec3(b.MulVec3(p)), 1e-12);
}

TEST(Matrix4Test, PointThroughKnownTransform) {
  // A quarter turn about z, then a shift by (1, 2, 3).
  const Matrix4 m = NewMatrix4FromQuaternionAndTranslation(QuaternionFromZAxisAngle(pi / 2), Vector3{1, 2, 3});
  // (1, 0, 0) turns to (0, 1, 0) and then shifts to (1, 3, 3). Shifting first would give (−2, 2,
  // 3).
  ExpectNear(m.MulVec3(Vector3{1, 0, 0}), Vector3{1, 3, 3});
  ExpectNear(m.MulVec3(Vector3{0, 1, 0}), Vector3{0, 2, 3});
  ExpectNear(m.Inverse().MulVec3(Vector3{1, 3, 3}), Vector3{1, 0, 0});
  const Vector4 w = m.MulVec4(Vector4{1, 0, 0, 0});  // a direction: no translation
  EXPECT_NEAR(w.X, 0, kTol);
  EXPECT_NEAR(w.Y, 1, kTol);
  EXPECT_NEAR(w.Z, 0, kTol);
  EXPECT_NEAR(w.W, 0, kTol);
  ExpectNear(m.Translation(), Vector3{1, 2, 3});
}

// Quaternion::Matrix4 uses the elements as stored, but this constructor normalises them, so the
// two give different matrices for the same unnormalised quaternion.
TEST(Matrix4Test, FromQuaternionNormalisesFirst) {
  const Quaternion q = QuaternionFromEuler(0.5, 0.1, -0.3);
  ExpectNear(NewMatrix4FromQuaternionAndTranslation(q.Scaled(5), Vector3{}),
             NewMatrix4FromQuaternionAndTranslation(q, Vector3{}), 1e-12);
  // The zero quaternion stays zero, whose matrix has an identity block.
  ExpectNear(NewMatrix4FromQuaternionAndTranslation(Quaternion{}, Vector3{}), Identity());
}

TEST(Matrix4Test, InverseIgnoresScaleAndBottomRow) {
  Matrix4 m = (Vector3{1, 0, 0}).Matrix4();
  m(0, 0) = m(1, 1) = m(2, 2) = 2;
  m(3, 0) = 5;  // ignored
  const Matrix4 inv = m.Inverse();
  Matrix4 want = (Vector3{-2, 0, 0}).Matrix4();
  want(0, 0) = want(1, 1) = want(2, 2) = 2;
  EXPECT_EQ(inv, want);
}

TEST(Matrix4Test, MulVec3IgnoresBottomRow) {
  Matrix4 m = (Vector3{1, 2, 3}).Matrix4();
  // With this bottom row the point's fourth coordinate would be 9·1 + 2 = 11. The result shows
  // that MulVec3 does not divide by it.
  m(3, 3) = 2;
  m(3, 0) = 9;
  EXPECT_EQ(m.MulVec3(Vector3{1, 1, 1}), (Vector3{2, 3, 4}));
}

TEST(Matrix4Test, QuaternionOfMatrixCoversEveryBranch) {
  struct Case {
    const char* name;
    Quaternion q;
  };
  // A half turn has a trace of −1, so 1 + trace, the pivot of the trace branch, is zero and cannot
  // be divided by. The near half turns mix the axes, so the smaller elements have to come out
  // right too.
  const std::vector<Case> cases = {
      {"identity (trace branch)", QuaternionIdentity()},
      {"general (trace branch)", QuaternionFromEuler(0.3, 0.2, 0.1)},
      {"half turn about x (m22 < 0, m00 > m11)", QuaternionFromXAxisAngle(pi)},
      {"near half turn about x", QuaternionFromEuler(pi - 0.2, 0.1, 0.05)},
      {"half turn about y (m22 < 0, m00 <= m11)", QuaternionFromYAxisAngle(pi)},
      {"near half turn about y", QuaternionFromEuler(0.1, pi - 0.3, 0.02)},
      {"half turn about z (m00 < -m11)", QuaternionFromZAxisAngle(pi)},
      {"near half turn about z", QuaternionFromEuler(0.05, 0.1, pi - 0.25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // q and −q have the same matrix, so the sign cannot be recovered and the result is compared as
    // a rotation.
    const Quaternion got = c.q.Matrix4().Quaternion();
    ExpectSameRotation(got, c.q, 1e-12);
    // ExpectSameRotation normalizes both sides and would hide a wrong length, so the norm is
    // checked on its own.
    EXPECT_NEAR(got.Norm(), 1, 1e-12);
  }
}

TEST(Matrix4Test, QuaternionOfMatrixIsNotNormalised) {
  // A uniform scale of 4 on the trace branch: t = 1 + 12 = 13, w = t/(2√t).
  Matrix4 m = Identity();
  m(0, 0) = m(1, 1) = m(2, 2) = 4;
  const Quaternion q = m.Quaternion();
  // √13 / 2 is about 1.8, more than an element of a unit quaternion can be.
  EXPECT_NEAR(q.W, std::sqrt(13.0) / 2, kTol);
  // X comes from a difference of off-diagonal elements, which are zero here, so it is exactly
  // zero.
  EXPECT_EQ(q.X, 0);
}

// ---------------------------------------------------------------------------
// Transform

TEST(TransformTest, MatrixUsesStoredRotationAndTranslation) {
  const Transform t = MakeTransform("a", "b", Quaternion{1, 0, 0, 1}, Vector3{1, 2, 3});
  // The key puts the parent before the frame.
  EXPECT_EQ(t.Key(), "a-b");
  const Matrix4 m = t.Matrix4();
  // 1 − 2x² with x = 1. A normalised rotation would give 0 here, so this shows that the stored
  // rotation is used as it is.
  EXPECT_DOUBLE_EQ(m(1, 1), -1);
  EXPECT_DOUBLE_EQ(m(1, 2), -2);
  EXPECT_DOUBLE_EQ(m(2, 1), 2);
  EXPECT_DOUBLE_EQ(m(2, 2), -1);
  ExpectNear(m.Translation(), Vector3{1, 2, 3});
  EXPECT_EQ(m(3, 3), 1);
}

TEST(TransformTest, ConcatenateAndInverse) {
  // The stamps differ so that the result shows which one is kept: the left-hand transform's, 5 s.
  const Transform ab = MakeTransform("a", "b", QuaternionFromZAxisAngle(pi / 2), Vector3{1, 0, 0}, At(5s));
  const Transform bc = MakeTransform("b", "c", QuaternionIdentity(), Vector3{1, 0, 0}, At(9s));
  const Transform ac = ab.Concatenate(bc);
  EXPECT_EQ(ac.ParentId, "a");
  EXPECT_EQ(ac.FrameId, "c");
  EXPECT_EQ(ac.Stamp, At(5s));
  // c's origin is one step along b's x axis, which is a's y axis.
  ExpectNear(*ac.Translation, Vector3{1, 1, 0});
  ExpectSameRotation(*ac.Rotation, QuaternionFromZAxisAngle(pi / 2), 1e-12);

  // Inverting swaps the two frame names along with the geometry and keeps the stamp.
  const Transform ba = ab.Inverse();
  EXPECT_EQ(ba.ParentId, "b");
  EXPECT_EQ(ba.FrameId, "a");
  EXPECT_EQ(ba.Stamp, At(5s));
  // The transform named a-b takes coordinates in b to coordinates in a, so applying its inverse
  // afterwards must give the point back.
  ExpectNear(ba.MulVector3(ab.MulVector3(Vector3{0.3, -0.2, 4})), Vector3{0.3, -0.2, 4}, 1e-12);
  ExpectNear(ab.Concatenate(ba).Matrix4(), Identity(), 1e-12);

  // (1, 0, 0) turns to (0, 1, 0) and then shifts by (1, 0, 0) to (1, 1, 0). The results keep the
  // order of the inputs.
  const std::vector<Vector3> moved = ab.TransformVector3s({Vector3{0, 0, 0}, Vector3{1, 0, 0}});
  ASSERT_EQ(moved.size(), 2u);
  ExpectNear(moved[0], Vector3{1, 0, 0});
  ExpectNear(moved[1], Vector3{1, 1, 0});
}

TEST(TransformTest, FromMatrix) {
  const Matrix4 m = NewMatrix4FromQuaternionAndTranslation(QuaternionFromXAxisAngle(0.4), Vector3{7, 8, 9});
  const Transform t = NewTransformFromMatrix(At(3s), "parent", "child", m);
  EXPECT_EQ(t.ParentId, "parent");
  EXPECT_EQ(t.FrameId, "child");
  EXPECT_EQ(t.Stamp, At(3s));
  // A turn of 0.4 rad takes the trace branch, which gives a positive w, so the elements can be
  // compared directly without regard to a flipped sign.
  ExpectNear(*t.Rotation, QuaternionFromXAxisAngle(0.4));
  ExpectNear(*t.Translation, Vector3{7, 8, 9});
}

TEST(TransformTest, Interpolate) {
  // T is the later transform, U the earlier one.
  const Transform u = MakeTransform("a", "b", QuaternionIdentity(), Vector3{0, 0, 0}, At(10s));
  const Transform t = MakeTransform("a", "b", QuaternionFromZAxisAngle(pi / 2), Vector3{10, -4, 2}, At(20s));

  // The call is made on the later transform and given the earlier one. The ratio runs from T
  // towards U: (15 − 20) / (10 − 20) = 0.5.
  const Transform mid = t.Interpolate(u, At(15s));
  EXPECT_EQ(mid.Stamp, At(15s));
  EXPECT_EQ(mid.FrameId, "b");
  EXPECT_EQ(mid.ParentId, "a");
  ExpectNear(*mid.Translation, Vector3{5, -2, 1});
  ExpectNear(*mid.Rotation, QuaternionFromZAxisAngle(pi / 4));

  const Transform at_u = t.Interpolate(u, At(10s));
  ExpectNear(*at_u.Translation, *u.Translation);
  ExpectNear(*at_u.Rotation, *u.Rotation);
  const Transform at_t = t.Interpolate(u, At(20s));
  ExpectNear(*at_t.Translation, *t.Translation);
  ExpectNear(*at_t.Rotation, *t.Rotation);

  // Before U's stamp both the translation and the rotation stay U's.
  const Transform before = t.Interpolate(u, At(2s));
  // At 2 s the ratio would be (2 − 20) / (10 − 20) = 1.8; it is held at 1, which is U.
  ExpectNear(*before.Translation, *u.Translation);
  ExpectNear(*before.Rotation, *u.Rotation);
  // The stamp is still the time asked for, not U's.
  EXPECT_EQ(before.Stamp, At(2s));

  // Equal stamps give T itself.
  Transform same = u;
  same.Stamp = t.Stamp;
  // Equal stamps would make the ratio divide by zero. T comes back whole, so its stamp stays at 20
  // s instead of the 15 s asked for.
  EXPECT_EQ(t.Interpolate(same, At(15s)), t);

  // Equal rotations are kept as they are, even unnormalised ones.
  Transform t2 = t, u2 = u;
  t2.Rotation = u2.Rotation = Quaternion{0, 0, 0, 2};
  // The exact comparison would fail if this rotation were normalized on the way.
  EXPECT_EQ(*t2.Interpolate(u2, At(12s)).Rotation, (Quaternion{0, 0, 0, 2}));
}

TEST(TransformTest, InterpolateUsesNanosecondRatio) {
  const Transform u = MakeTransform("a", "b", QuaternionIdentity(), Vector3{0, 0, 0}, At(1s));
  // At 4 ns apart, a ratio taken in whole microseconds or seconds would be 0/0. Three quarters of
  // the way from 1 to 0 leaves an x of 0.25.
  const Transform t = MakeTransform("a", "b", QuaternionIdentity(), Vector3{1, 0, 0}, At(1s + 4ns));
  // r = (s − T) / (U − T) = (−3 ns) / (−4 ns): three quarters of the way to U.
  EXPECT_NEAR(t.Interpolate(u, At(1s + 1ns)).Translation->X, 0.25, 1e-12);
}

TEST(TransformTest, AbsentPartsReadAsIdentityInMaths) {
  // Built by hand, because MakeTransform fills in both parts.
  Transform t;
  t.ParentId = "world";
  t.FrameId = "arm";
  EXPECT_EQ(t.Matrix4(), Identity());
  t.Translation = Vector3{1, 2, 3};
  // The rotation is still absent here, so the point is only shifted.
  EXPECT_EQ(t.MulVector3(Vector3{1, 1, 1}), (Vector3{2, 3, 4}));
}

// ---------------------------------------------------------------------------
// Frame transform JSON

class TransformJSONTest : public ::testing::Test {
 protected:
  // Held as a member so that it covers the whole of each test; otherwise the expected texts would
  // depend on the zone of the machine.
  time::ScopedTimeZone utc_{"UTC0"};
};

TEST_F(TransformJSONTest, WritesKeysInOrderWithShortestNumbers) {
  const Transform t = MakeTransform("a", "b", Quaternion{0, 0, 0.1, 1}, Vector3{1, -2, 0.5},
                                    At(1'704'164'645s + 123'456'789ns));
  auto text = TransformToJSON(t);
  ASSERT_TRUE(text) << text.error().what();
  // Comparing the whole text fixes the key order, the lack of spaces and the number format: 0.1
  // has no extra digits and 1 has no decimal point.
  EXPECT_EQ(*text,
            R"({"tim":"2024-01-02T03:04:05.123456789Z","id":"b","parent":"a",)"
            R"("rot":{"x":0,"y":0,"z":0.1,"w":1},"pos":{"x":1,"y":-2,"z":0.5}})");
}

TEST_F(TransformJSONTest, TimeFraction) {
  struct Case {
    std::chrono::nanoseconds since_epoch;
    const char* tim;
  };
  // Trailing zeros of the fraction are dropped, so 500 ms is .5 while 1 ns needs nine digits. A
  // stamp of −1 ns must round down to the previous second and add 999999999 ns.
  const std::vector<Case> cases = {
      {1'704'164'645s, "2024-01-02T03:04:05Z"},
      {1'704'164'645s + 500ms, "2024-01-02T03:04:05.5Z"},
      {1'704'164'645s + 1ns, "2024-01-02T03:04:05.000000001Z"},
      {1s, "1970-01-01T00:00:01Z"},
      {-1ns, "1969-12-31T23:59:59.999999999Z"},
      {0s, "0001-01-01T00:00:00Z"},  // the zero stamp is year 1, not the Unix epoch
  };
  for (const auto& c : cases) {
    Transform t;
    t.Stamp = At(c.since_epoch);
    auto text = TransformToJSON(t);
    ASSERT_TRUE(text);
    EXPECT_EQ(nlohmann::json::parse(*text)["tim"], c.tim);
    auto back = TransformFromJSON(*text);
    ASSERT_TRUE(back) << back.error().what();
    // The year 1 text must also read back as a time point of zero.
    EXPECT_EQ(back->Stamp, t.Stamp);
  }
}

TEST_F(TransformJSONTest, AbsentRotationAndTranslationAreNull) {
  Transform t;
  t.FrameId = "b";
  auto text = TransformToJSON(t);
  ASSERT_TRUE(text);
  // An empty parent is written as an empty string; only the rotation and translation become null.
  EXPECT_EQ(*text, R"({"tim":"0001-01-01T00:00:00Z","id":"b","parent":"","rot":null,"pos":null})");
  auto back = TransformFromJSON(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

TEST_F(TransformJSONTest, RoundTrip) {
  // The numbers are small and large enough to need an exponent in short form, the frame name holds
  // angle brackets, and the stamp lies before the epoch with a fraction: second −5 plus 7 ns.
  const Transform t = MakeTransform("odom", "base<link>", QuaternionFromEuler(0.1, 0.2, 0.3),
                                    Vector3{1e-7, 1e21, -0.3}, At(-5s + 7ns));
  auto text = TransformToJSON(t);
  ASSERT_TRUE(text);
  auto back = TransformFromJSON(*text);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, t) << *text;  // exact: numbers round-trip bit for bit
}

TEST_F(TransformJSONTest, ReadsOffsetsMissingAndUnknownKeys) {
  auto t = TransformFromJSON(R"({"tim":"2024-01-02T05:34:05.25+02:30","id":"b","extra":[1,2],"pos":{"x":4}})");
  ASSERT_TRUE(t) << t.error().what();
  // 05:34:05.25 at +02:30 is 03:04:05.25 in UTC. The unknown key "extra" is passed over without an
  // error.
  EXPECT_EQ(t->Stamp, At(1'704'164'645s + 250ms));
  EXPECT_EQ(t->FrameId, "b");
  EXPECT_EQ(t->ParentId, "");
  EXPECT_FALSE(t->Rotation);
  // Once "pos" is present, its missing y and z read as 0, whereas the missing "rot" leaves the
  // rotation absent.
  EXPECT_EQ(t->Translation, (Vector3{4, 0, 0}));

  // A null time reads like a missing one and gives the zero stamp.
  auto empty = TransformFromJSON(R"({"tim":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Transform{});

  // The zero stamp, in any offset, is the zero time point.
  for (const char* tim : {"0001-01-01T00:00:00Z", "0001-01-01T05:30:00+05:30"}) {
    auto zero = TransformFromJSON(std::string(R"({"tim":")") + tim + "\"}");
    ASSERT_TRUE(zero) << tim << ": " << zero.error().what();
    EXPECT_EQ(zero->Stamp, TimePoint{}) << tim;
  }
}

TEST_F(TransformJSONTest, WritesLocalZoneOffset) {
  // Overrides the fixture's UTC within this test. The sign in such a zone string is reversed:
  // IST-5:30 lies east of UTC, so 03:04:05 is written as 08:34:05+05:30.
  time::ScopedTimeZone india("IST-5:30");
  Transform zero;
  auto zero_text = TransformToJSON(zero);
  ASSERT_TRUE(zero_text);
  EXPECT_EQ(nlohmann::json::parse(*zero_text)["tim"], "0001-01-01T00:00:00Z") << "the zero stamp is always UTC";

  Transform t;
  t.Stamp = At(1'704'164'645s);
  auto text = TransformToJSON(t);
  ASSERT_TRUE(text);
  EXPECT_EQ(nlohmann::json::parse(*text)["tim"], "2024-01-02T08:34:05+05:30");
  auto back = TransformFromJSON(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Stamp, t.Stamp);
}

TEST_F(TransformJSONTest, ReadErrors) {
  // The times fail for a wrong type, free text, a day that does not exist, a missing offset, hour
  // 24 and a year past 2262, where 64-bit nanoseconds since 1970 run out. The rest are values of
  // the wrong type, a document that is not an object and text that is cut off.
  const std::vector<const char*> bad = {
      R"({"tim":5})",
      R"({"tim":"yesterday"})",
      R"({"tim":"2024-02-30T00:00:00Z"})",
      R"({"tim":"2024-01-02T03:04:05"})",
      R"({"tim":"2024-01-02T24:00:00Z"})",
      R"({"tim":"9999-01-01T00:00:00Z"})",
      R"({"id":7})",
      R"({"rot":"none"})",
      R"({"pos":{"x":"1"}})",
      R"([1,2])",
      R"({"id":)",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(TransformFromJSON(text)) << text;
  }
}

TEST_F(TransformJSONTest, NonFiniteNumbersCannotBeWritten) {
  Transform t = MakeTransform("a", "b", QuaternionIdentity(), Vector3{std::numeric_limits<double>::quiet_NaN(), 0, 0});
  // JSON has no way to write NaN or infinity, so writing must report an error.
  EXPECT_FALSE(TransformToJSON(t));
  // Makes the translation finite again, so that the second failure can come only from the
  // rotation.
  t.Translation = Vector3{};
  t.Rotation = Quaternion{0, 0, 0, std::numeric_limits<double>::infinity()};
  EXPECT_FALSE(TransformToJSON(t));
}

TEST(Matrix4JSONTest, RoundTripAndLengthErrors) {
  const Matrix4 m = NewMatrix4FromQuaternionAndTranslation(QuaternionFromEuler(0.1, 0.2, 0.3), Vector3{1, 2, 3});
  auto text = Matrix4ToJSON(m);
  ASSERT_TRUE(text);
  // The matrix is written as one flat array, not as four rows.
  EXPECT_EQ(nlohmann::json::parse(*text).size(), 16u);
  Matrix4 back;
  ASSERT_TRUE(Matrix4FromJSON(*text, back));
  EXPECT_EQ(back, m);

  // Kept to show that a failed read leaves the output matrix as it was.
  const Matrix4 before = back;
  auto seventeen = Matrix4FromJSON("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]", back);
  ASSERT_FALSE(seventeen);
  EXPECT_EQ(seventeen.error().what(), "expected a 16 element array");
  EXPECT_EQ(back, before);
  EXPECT_FALSE(Matrix4FromJSON(R"({"m":1})", back));
  // The length is right here, so it is the type of the third element that must be refused.
  EXPECT_FALSE(Matrix4FromJSON(R"([1,2,"3",4,5,6,7,8,9,10,11,12,13,14,15,16])", back));
  EXPECT_FALSE(Matrix4FromJSON("[1,2", back));
  // null reads as a list of no numbers.
  auto null = Matrix4FromJSON("null", back);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().what(), "expected a 16 element array");
  EXPECT_EQ(back, before);
  // The array is read row by row, so 4, 5 and 6 at indexes 3, 7 and 11 land in the last column.
  ASSERT_TRUE(Matrix4FromJSON("[1,0,0,4,0,1,0,5,0,0,1,6,0,0,0,1]", back));
  EXPECT_EQ(back.Translation(), (Vector3{4, 5, 6}));
}

}  // namespace
}  // namespace tarvo::transform
