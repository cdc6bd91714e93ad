/*
 * Checks the library through its public interface: JSON reading and writing, conversions between
 * the rotation forms, matrix products with their error texts, first use of unset matrices from
 * several threads, and frame changes. Rotations are mostly compared as matrices, element by
 * element, because different angles can name the same rotation. Expected matrices are written by
 * hand or come from a small independent quaternion routine, so a mistake in the library cannot
 * hide in both sides. The frame tests run on an in-memory tree that answers the library's
 * questions by walking parent ids. Where a result is dereferenced, success is usually asserted
 * first.
 */
#include "corelib/vectormaths/vectormaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::vectormaths {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kEps = 1e-9;

// Elements are checked with EXPECT, so one run reports each element that differs. A NaN on either
// side fails, and an eps of 0 demands equal values.
void ExpectNear(const RotationMatrix& a, const RotationMatrix& b, double eps = kEps) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(a.At(r, c), b.At(r, c), eps) << "element " << r << "," << c;
    }
  }
}

// All four rows are compared, so a wrong last row fails just as a wrong rotation or translation
// does.
void ExpectNear(const TransformationMatrix& a, const TransformationMatrix& b, double eps = kEps) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(a.At(r, c), b.At(r, c), eps) << "element " << r << "," << c;
    }
  }
}

RotationMatrix Identity3() { return RotationMatrix({{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}); }

// The rotation about a unit axis by an angle, written out independently of
// the library (the rotation of the vector by the quaternion sandwich).
RotationMatrix ByQuaternionSandwich(double ax, double ay, double az, double angle) {
  // The axis must already have length 1, since nothing here normalises it. A quarter turn about z
  // gives q = (0, 0, 0.7071) and w = 0.7071; for v = (1, 0, 0) the first cross product is (0,
  // 0.7071, 0), the second (-0.5, 0, 0), and v' = (0, 1, 0).
  const double s = std::sin(angle / 2), w = std::cos(angle / 2);
  const double x = ax * s, y = ay * s, z = az * s;
  auto rotate = [&](double vx, double vy, double vz) {
    // v' = v + 2w(q×v) + 2 q×(q×v)
    const double cx = y * vz - z * vy, cy = z * vx - x * vz, cz = x * vy - y * vx;
    const double ccx = y * cz - z * cy, ccy = z * cx - x * cz, ccz = x * cy - y * cx;
    return std::array<double, 3>{vx + 2 * (w * cx + ccx), vy + 2 * (w * cy + ccy), vz + 2 * (w * cz + ccz)};
  };
  // The images of the three basis vectors are the columns of the matrix, so each row below takes
  // one component from all three. Filling them in as rows would give the transpose, which is the
  // opposite rotation.
  const auto c0 = rotate(1, 0, 0), c1 = rotate(0, 1, 0), c2 = rotate(0, 0, 1);
  return RotationMatrix({{{c0[0], c1[0], c2[0]}, {c0[1], c1[1], c2[1]}, {c0[2], c1[2], c2[2]}}});
}

TEST(VectorMathsJSON, LenientVectorReading) {
  struct Case {
    std::string text;
    double x, y, z;
    std::string error;  // empty for success
  } cases[] = {
      {R"({"x": 1})", 1, 0, 0, ""},
      {R"({"x": 1.5, "y": -2, "z": 3e2})", 1.5, -2, 300, ""},
      {R"({"x": "+INF", "y": "-Inf", "z": 0})", INFINITY, -INFINITY, 0, ""},
      {R"({"x": "inf"})", 0, 0, 0, "the x field is not supported"},
      {R"({"x": null})", 0, 0, 0, "the x field is not supported"},
      {R"({"x": 0, "y": true})", 0, 0, 0, "the y field is not supported"},
      {R"({"z": [1]})", 0, 0, 0, "the z field is not supported"},
      {R"({"y": {"a": 1}})", 0, 0, 0, "the y field is not supported"},
      {R"([1, 2, 3])", 0, 0, 0, "invalid vector3"},
      {R"("x")", 0, 0, 0, "invalid vector3"},
  };
  // Both readers run on the same table and must agree in values and error text, so a bad position
  // vector also reports "invalid vector3". In failing rows the numbers are placeholders that are
  // not compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ReadVector3(c.text);
    auto p = ReadPositionVector(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().what();
      ASSERT_TRUE(p.has_value());
      // Exact comparison works for the infinities, which equal themselves. A NaN does not, so it
      // has its own check after the loop.
      EXPECT_EQ(*v, Vector3(c.x, c.y, c.z));
      EXPECT_EQ(*p, PositionVector(c.x, c.y, c.z));
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().what(), c.error);
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().what(), c.error);
    }
  }
  auto nan = ReadVector3(R"({"x": "NaN"})");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->X));
  EXPECT_FALSE(ReadVector3("{").has_value());  // the parser's error

  // The starting values are non-zero so that a reset to zero or a partly written vector would show
  // after the failed read.
  Vector3 kept(7, 8, 9);
  EXPECT_FALSE(kept.UnmarshalJSON(R"({"x": null})").has_value());
  EXPECT_EQ(kept, Vector3(7, 8, 9));
}

TEST(VectorMathsJSON, QuaternionReadingAndWriting) {
  auto q = ReadQuaternion(R"({"w": 1})");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, Quaternion(0, 0, 0, 1));
  auto r = q->ToRotm();
  ASSERT_TRUE(r.has_value());
  // With the three missing keys read as 0 this is the identity quaternion, and its matrix must be
  // exact, hence the tolerance of 0.
  ExpectNear(*r, Identity3(), 0);
  EXPECT_EQ(ReadQuaternion("[0, 0, 0, 1]").error().what(), "invalid quaternion");
  EXPECT_EQ(ReadQuaternion(R"({"w": "one"})").error().what(), "the w field is not supported");

  // These components are exact in binary, so the round trip can be compared for equality. The
  // quaternion has length 1.25, so the check also fails if writing or reading normalises it.
  auto text = Quaternion(0.5, -0.5, 0.25, 1).MarshalJSON();
  ASSERT_TRUE(text.has_value());
  Quaternion back;
  ASSERT_TRUE(back.UnmarshalJSON(*text).has_value());
  EXPECT_EQ(back, Quaternion(0.5, -0.5, 0.25, 1));

  // Asking for the JSON form does not count as use: a matrix whose elements were never read still
  // writes null.
  EXPECT_EQ(RotationMatrix().MarshalJSON(), R"({"elements":null})");
  EXPECT_EQ(Identity3().MarshalJSON(), R"({"elements":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]]})");

  // The axis starts as (1, 1, 1) to show that a missing "axis" key overwrites it with zero instead
  // of keeping the old one.
  AxisAngle noAxis(PositionVector(1, 1, 1), 1);
  ASSERT_TRUE(noAxis.UnmarshalJSON(R"({"angle": 2})").has_value());
  EXPECT_EQ(noAxis, AxisAngle(PositionVector(0, 0, 0), 2));
  EulerAngles e;
  ASSERT_TRUE(e.UnmarshalJSON(R"({"alpha": 1, "seq": 7})").has_value());
  EXPECT_EQ(e, EulerAngles(1, 0, 0, 7));
}

TEST(VectorMathsRotation, EverySequenceIsTheProductOfItsAxes) {
  // The three angles' rotations about the sequence's axes, built from the
  // axis-angle form independently of the sequence table.
  const double ux[] = {1, 0, 0}, uy[] = {0, 1, 0}, uz[] = {0, 0, 1};
  // The row index is the Seq value, so the order of the rows must match the numbering documented
  // at EulerAngles.
  const double* axes[12][3] = {{ux, uz, ux}, {ux, uy, ux}, {uy, ux, uy}, {uy, uz, uy}, {uz, uy, uz}, {uz, ux, uz},
                               {ux, uz, uy}, {ux, uy, uz}, {uy, ux, uz}, {uy, uz, ux}, {uz, uy, ux}, {uz, ux, uy}};
  // Three different non-zero angles make a swapped angle, axis or order of multiplication visible
  // in the product.
  const double a = 0.3, b = -1.1, g = 2.2;
  for (int seq = 0; seq < 12; ++seq) {
    SCOPED_TRACE(seq);
    auto r1 = ByQuaternionSandwich(axes[seq][0][0], axes[seq][0][1], axes[seq][0][2], a);
    auto r2 = ByQuaternionSandwich(axes[seq][1][0], axes[seq][1][1], axes[seq][1][2], b);
    auto r3 = ByQuaternionSandwich(axes[seq][2][0], axes[seq][2][1], axes[seq][2][2], g);
    auto r12 = r1.Multiply(r2);
    ASSERT_TRUE(r12.has_value());
    // The first dereference opens the Result, the second the shared pointer to Matrix. The cast to
    // a reference throws if the product is not a RotationMatrix.
    auto want = dynamic_cast<RotationMatrix&>(**r12).Multiply(r3);
    ASSERT_TRUE(want.has_value());
    const EulerAngles e(a, b, g, seq);
    auto got = e.ToRotm();
    ASSERT_TRUE(got.has_value());
    ExpectNear(*got, dynamic_cast<RotationMatrix&>(**want));

    // Every other conversion keeps the rotation and lands in sequence 10.
    auto zyx = e.ToZYX();
    ASSERT_TRUE(zyx.has_value());
    EXPECT_EQ(zyx->Seq, 10);
    ExpectNear(*zyx->ToRotm(), *got);
    auto q = e.ToQuat();
    ASSERT_TRUE(q.has_value());
    ExpectNear(*q->ToRotm(), *got);
    auto aa = e.ToAxAng();
    ASSERT_TRUE(aa.has_value());
    ExpectNear(*aa->ToRotm(), *got, 1e-6);
  }
}

TEST(VectorMathsRotation, UnknownSequenceFailsEveryConversion) {
  // -1 and 12 lie just outside the valid range of 0 to 11.
  for (int seq : {-1, 12, 100}) {
    const EulerAngles e(0.1, 0.2, 0.3, seq);
    EXPECT_EQ(e.ToRotm().error().what(), "euler Angles object has unknown sequence");
    EXPECT_EQ(e.ToQuat().error().what(), "euler Angles object has unknown sequence");
    EXPECT_EQ(e.ToAxAng().error().what(), "euler Angles object has unknown sequence");
    EXPECT_EQ(e.ToZYX().error().what(), "euler Angles object has unknown sequence");
  }
}

TEST(VectorMathsRotation, EulerFromMatrixAndQuaternion) {
  auto identity = Identity3().ToEul();
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(*identity, EulerAngles(0, 0, 0, 10));

  // r20 exactly -1: pitch +90 degrees, the roll carries the rest.
  const RotationMatrix up({{{0, std::sin(0.4), std::cos(0.4)}, {0, std::cos(0.4), -std::sin(0.4)}, {-1, 0, 0}}});
  auto e = up.ToEul();
  ASSERT_TRUE(e.has_value());
  // At the pole the first and last angles turn about the same line, so the matrix fixes only their
  // combination. The conversion settles this with Alpha = 0, which leaves the whole 0.4 in Gamma.
  EXPECT_EQ(e->Alpha, 0);
  EXPECT_DOUBLE_EQ(e->Beta, kPi / 2);
  EXPECT_NEAR(e->Gamma, 0.4, kEps);
  ExpectNear(*e->ToRotm(), up);

  // r20 exactly 1: pitch -90 degrees.
  const RotationMatrix down({{{0, -std::sin(0.4), -std::cos(0.4)}, {0, std::cos(0.4), -std::sin(0.4)}, {1, 0, 0}}});
  auto d = down.ToEul();
  ASSERT_TRUE(d.has_value());
  // Only the pitch is checked directly; how the rest is split between the other angles is covered
  // by rebuilding the matrix.
  EXPECT_DOUBLE_EQ(d->Beta, -kPi / 2);
  ExpectNear(*d->ToRotm(), down);

  // The quaternion's angles, also past the pole.
  for (const Quaternion& q : {Quaternion(0.1, 0.2, 0.3, std::sqrt(1 - 0.14)),
                              Quaternion(0, std::sqrt(0.5), 0, std::sqrt(0.5))}) {
    // The second quaternion is a quarter turn about y. sqrt(0.5) rounds up, so 2·w·y comes out
    // just above 1, where a plain asin gives NaN; ExpectNear would then fail.
    auto qe = q.ToEul();
    ASSERT_TRUE(qe.has_value());
    EXPECT_EQ(qe->Seq, 10);
    ExpectNear(*qe->ToRotm(), *q.ToRotm(), 1e-6);
  }
}

TEST(VectorMathsRotation, AxisAngle) {
  auto none = Identity3().ToAxAng();
  ASSERT_TRUE(none.has_value());
  // No rotation has no definite axis, so the result is pinned to the x axis with angle 0.
  EXPECT_EQ(*none, AxisAngle(PositionVector(1, 0, 0), 0));

  const RotationMatrix halfTurnZ({{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}});
  // A half turn's matrix is symmetric, so the differences of opposite elements, which otherwise
  // give the axis, are all zero. The axis has to come from the diagonal, and of the two equally
  // valid signs +z is expected.
  auto half = halfTurnZ.ToAxAng();
  ASSERT_TRUE(half.has_value());
  EXPECT_NEAR(half->Axis.X, 0, kEps);
  EXPECT_NEAR(half->Axis.Y, 0, kEps);
  EXPECT_NEAR(half->Axis.Z, 1, kEps);
  EXPECT_DOUBLE_EQ(half->Angle, kPi);

  // Rodrigues against the independent rotation, with an unnormalised axis.
  auto r = AxisAngle(PositionVector(0, 3, 4), 0.7).ToRotm();
  ASSERT_TRUE(r.has_value());
  // The axis (0, 3, 4) has length 5 and is used as (0, 0.6, 0.8), the unit axis passed to the
  // independent routine.
  ExpectNear(*r, ByQuaternionSandwich(0, 0.6, 0.8, 0.7));
  auto back = r->ToAxAng();
  ASSERT_TRUE(back.has_value());
  EXPECT_NEAR(back->Angle, 0.7, 1e-9);
  EXPECT_NEAR(back->Axis.Y, 0.6, 1e-9);

  // A zero axis leaves cos(angle) times the identity.
  auto zero = AxisAngle(PositionVector(0, 0, 0), kPi / 3).ToRotm();
  ASSERT_TRUE(zero.has_value());
  ExpectNear(*zero, RotationMatrix({{{0.5, 0, 0}, {0, 0.5, 0}, {0, 0, 0.5}}}));
}

TEST(VectorMathsMatrix, ProductsAndTheirErrors) {
  const TransformationMatrix t({{{0, -1, 0, 1}, {1, 0, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}}});
  // The rotation part is a quarter turn about z: (1, 0, 0) becomes (0, 1, 0), and adding the
  // translation (1, 2, 3) gives (1, 3, 3).
  auto moved = t.Multiply(PositionVector(1, 0, 0));
  ASSERT_TRUE(moved.has_value());
  auto* p = dynamic_cast<PositionVector*>(moved->get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, PositionVector(1, 3, 3));

  // Rᵀ·t is (2, -1, 3), so the inverse carries the translation (-2, 1, -3), which cancels t's own
  // in the product.
  auto identity = t.Inverse().Multiply(t);
  ASSERT_TRUE(identity.has_value());
  auto* tm = dynamic_cast<TransformationMatrix*>(identity->get());
  ASSERT_NE(tm, nullptr);
  ExpectNear(*tm, TransformationMatrix({{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}));

  struct Case {
    const Matrix* receiver;
    const Matrix* operand;
    std::string error;
  };
  const RotationMatrix r = Identity3();
  const PositionVector pv(1, 2, 3);
  const Vector3 v(1, 2, 3);
  // The texts are compared in full, including the capital M that only the transformation matrix's
  // message has. The rows point at the locals above, which outlive the table.
  const Case cases[] = {
      {&t, &r, "Matrix dimensions are incompatible"},
      {&t, &v, "input type(s) are invalid"},
      {&r, &t, "cannot multiply rotation matrix with transformation matrix"},
      {&r, &v, "input type is unknown"},
      {&r, &pv, "matrix result does not match available matrix objects"},
      {&pv, &pv, "matrix dimensions are incompatible"},
      {&pv, &r, "cannot multiply position vector with rotation matrix"},
      {&pv, &t, "cannot multiply position vector with transformation matrix"},
      {&v, &v, "matrix dimensions are incompatible"},
      {&v, &pv, "matrix dimensions are incompatible"},
      {&v, &r, "cannot multiply position vector with rotation matrix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto product = c.receiver->Multiply(*c.operand);
    ASSERT_FALSE(product.has_value());
    EXPECT_EQ(product.error().what(), c.error);
  }

  EXPECT_EQ(t.GetPosition(), PositionVector(1, 2, 3));
  // The first column and first row differ in sign, so mixing up rows and columns would fail here.
  EXPECT_EQ(t.GetRotation().Col1(), Vector3(0, 1, 0));
  EXPECT_EQ(t.GetRotation().Row1(), Vector3(0, -1, 0));
  EXPECT_DOUBLE_EQ(Vector3(3, 4, 0).Magnitude(), 5);
  EXPECT_EQ(Vector3(0, 0, 0).UnitVector(), Vector3(0, 0, 0));
  EXPECT_EQ(PositionVector(0, 0, 2).UnitVector(), PositionVector(0, 0, 1));
}

TEST(VectorMathsMatrix, LazyZeroElementsAreMadeOnceAcrossTasks) {
  // Both matrices are const and made without elements, so the threads may race to the first use,
  // which changes the mutable state inside.
  const RotationMatrix r;
  const TransformationMatrix t;
  std::vector<std::thread> tasks;
  // The vector has its full size before the threads start, so each writes its own element without
  // a lock and nothing is reallocated.
  std::vector<double> sums(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    tasks.emplace_back([&, i] {
      double s = 0;
      for (const auto& row : r.Elements()) {
        for (double e : row) {
          s += std::abs(e);
        }
      }
      for (const auto& row : t.Elements()) {
        s += static_cast<double>(row.size());
      }
      sums[i] = s;
    });
  }
  // Joining makes the sums visible to this thread before they are read; destroying an unjoined
  // thread would end the program.
  for (auto& task : tasks) {
    task.join();
  }
  for (double s : sums) {
    EXPECT_EQ(s, 16);  // all zeros, four rows of four
  }
  EXPECT_EQ(r.Elements().size(), 3u);
  // Now that the elements have been used, the JSON form lists zeros instead of null.
  EXPECT_EQ(r.MarshalJSON(), R"({"elements":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]})");
}

// A frame tree for the frame-changing operations: frames by id with their
// pose in the parent.
class TestFrame final : public Transform {
 public:
  // The type is written with its namespace because the member function TransformationMatrix hides
  // the class name inside this class.
  TestFrame(std::string id, std::string parent, vectormaths::TransformationMatrix pose)
      : id_(std::move(id)), parent_(std::move(parent)), pose_(std::move(pose)) {}
  std::string ID() const override { return id_; }
  std::string ParentID() const override { return parent_; }
  PositionVector Position() const override { return pose_.GetPosition(); }
  RotationMatrix Rotation() const override { return pose_.GetRotation(); }
  void SetParentID(std::string parent) override { parent_ = std::move(parent); }
  void SetTransformationMatrix(const vectormaths::TransformationMatrix& m) override { pose_ = m; }
  Result<vectormaths::TransformationMatrix> ToFrame(const TransformTree& tree, std::string_view to) const override {
    // The frame's own origin and axes, seen from frame to.
    return vectormaths::TransformationMatrix({{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}})
        .ToFrame(tree, id_, to);
  }
  vectormaths::TransformationMatrix TransformationMatrix() const override { return pose_; }

 private:
  std::string id_, parent_;
  vectormaths::TransformationMatrix pose_;
};

class TestTree final : public TransformTree {
 public:
  // An id added again replaces the old frame, and the parent is not checked. A root has an empty
  // parent, which is where the upward walks stop; parents must not form a loop, or those walks may
  // never end.
  void Add(const std::string& id, const std::string& parent, const TransformationMatrix& pose) {
    frames_[id] = std::make_shared<TestFrame>(id, parent, pose);
  }
  // The interface requires this method and the next; they fail with a fixed text, so an unexpected
  // call shows up as an error.
  Status ChangeParent(std::string_view, std::string_view) override { return Fail("not used"); }
  Result<std::vector<std::string>> GetChildren(std::string_view) const override { return Fail("not used"); }
  // Climbs from a and returns the first frame that is b or lies above it. For arm and dock, arm
  // and body are passed over and world is returned.
  Result<std::string> GetCommonstring(std::string_view a, std::string_view b) const override {
    for (std::string x(a); !x.empty(); x = parent(x)) {
      if (x == b || IsDescendant(b, x)) {
        return x;
      }
    }
    return Fail("no common frame");
  }
  Result<std::shared_ptr<const Transform>> GetFrame(std::string_view id) const override {
    auto it = frames_.find(std::string(id));
    if (it == frames_.end()) {
      return Fail("no frame {}", id);
    }
    return std::shared_ptr<const Transform>(it->second);
  }
  Result<std::string> GetParent(std::string_view id) const override { return parent(std::string(id)); }
  // Walks upwards through the parents, so arm to world gives arm, body, world. b must be a itself
  // or an ancestor of it: otherwise the walk passes the root and ends in GetFrame's error for the
  // empty id.
  Result<std::vector<std::shared_ptr<const Transform>>> GetSeqDown(std::string_view a,
                                                                   std::string_view b) const override {
    std::vector<std::shared_ptr<const Transform>> out;
    for (std::string x(a);; x = parent(x)) {
      auto f = GetFrame(x);
      if (!f) {
        return std::unexpected(f.error());
      }
      out.push_back(*f);
      if (x == b) {
        return out;
      }
    }
  }
  bool IsAncestor(std::string_view a, std::string_view b) const override { return IsDescendant(b, a); }
  bool IsChild(std::string_view a, std::string_view b) const override { return parent(std::string(a)) == b; }
  // A frame is not its own descendant, which is why IsSameBranch tests equality separately.
  bool IsDescendant(std::string_view a, std::string_view b) const override {
    for (std::string x = parent(std::string(a)); !x.empty(); x = parent(x)) {
      if (x == b) {
        return true;
      }
    }
    return false;
  }
  bool IsSameBranch(std::string_view a, std::string_view b) const override {
    return a == b || IsDescendant(a, b) || IsDescendant(b, a);
  }

 private:
  // Gives an empty string both for a root and for an unknown id, so callers cannot tell the two
  // apart.
  std::string parent(const std::string& id) const {
    auto it = frames_.find(id);
    return it == frames_.end() ? "" : it->second->ParentID();
  }
  std::map<std::string, std::shared_ptr<TestFrame>> frames_;
};

// The pose turns about z by yaw and then shifts, so it takes a point in the child frame to the
// parent frame.
TransformationMatrix Pose(double yaw, double x, double y, double z) {
  const double c = std::cos(yaw), s = std::sin(yaw);
  return TransformationMatrix({{{c, -s, 0, x}, {s, c, 0, y}, {0, 0, 1, z}, {0, 0, 0, 1}}});
}

TEST(VectorMathsFrames, PointsAndRotationsMoveBetweenFrames) {
  // world <- body <- arm, and world <- dock.
  TestTree tree;
  tree.Add("world", "", Pose(0, 0, 0, 0));
  // The body's x axis points along the world's y axis. The arm point (1, 0, 0) is therefore (2, 0,
  // 0) in the body and (10, 2, 0) in the world; the arm's origin is (10, 1, 0) there, and (10, -4,
  // 0) from the dock.
  tree.Add("body", "world", Pose(kPi / 2, 10, 0, 0));
  tree.Add("arm", "body", Pose(0, 1, 0, 0));
  tree.Add("dock", "world", Pose(0, 0, 5, 0));

  struct Case {
    std::string from, to;
    PositionVector in, want;
  } cases[] = {
      {"arm", "arm", {1, 2, 3}, {1, 2, 3}},
      {"arm", "body", {0, 0, 0}, {1, 0, 0}},
      {"arm", "world", {1, 0, 0}, {10, 2, 0}},  // descendant to ancestor
      {"world", "arm", {10, 2, 0}, {1, 0, 0}},  // ancestor to descendant
      {"arm", "dock", {0, 0, 0}, {10, -4, 0}},  // across the common frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto got = c.in.ToFrame(tree, c.from, c.to);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    // The comparison needs a tolerance because the cosine of the rounded kPi / 2 is not exactly 0.
    EXPECT_NEAR(got->X, c.want.X, kEps);
    EXPECT_NEAR(got->Y, c.want.Y, kEps);
    EXPECT_NEAR(got->Z, c.want.Z, kEps);
  }

  // A rotation given in the body, seen from the world, turns by the body's yaw.
  auto q = Quaternion(0, 0, 0, 1).ToFrame(tree, "arm", "world");
  ASSERT_TRUE(q.has_value());
  ExpectNear(*q->ToRotm(), Pose(kPi / 2, 0, 0, 0).GetRotation());
  // Zero angles mean no rotation in any valid sequence, so the result is the body's yaw alone. In
  // sequence 10 the turn about z is Alpha.
  auto e = EulerAngles(0, 0, 0, 7).ToFrame(tree, "arm", "world");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Seq, 10);
  EXPECT_NEAR(e->Alpha, kPi / 2, kEps);

  // The tree's own error for the unknown frame must reach the caller unchanged.
  EXPECT_EQ(PositionVector().ToFrame(tree, "arm", "nowhere").error().what(), "no frame nowhere");
}

}  // namespace
}  // namespace tarvo::vectormaths
