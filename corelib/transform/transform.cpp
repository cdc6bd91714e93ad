/*
 * Does the arithmetic for moving points between frames: vectors, quaternions, Euler angles, 4x4
 * matrices and time-stamped transforms. Matrices are row-major and act on column vectors, with the
 * rotation in the upper-left block and the translation in the last column. Transform builds a
 * matrix from its optional rotation and translation, inverts or chains in that form, then reads
 * both parts back through NewTransformFromMatrix. Interpolate skips matrices, blending
 * translations linearly and rotations with Slerp.
 */
#include "corelib/transform/transform.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include <Eigen/Core>
#include <Eigen/Geometry>  // cross products

namespace tarvo::transform {
namespace {

// Views of the row-major storage as Eigen matrices.
using RowMajor4 = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;

// Reads 16 doubles on from the first row, so the rows must lie back to back. The map copies
// nothing and must not outlive e.
Eigen::Map<const RowMajor4> View(const Matrix4::Elements4x4& e) { return Eigen::Map<const RowMajor4>(e[0].data()); }

Matrix4 MatrixFromEigen(const RowMajor4& m) {
  Matrix4 out;
  Eigen::Map<RowMajor4>(&out(0, 0)) = m;
  return out;
}

Eigen::Vector3d ToEigen(const Vector3& v) { return {v.X, v.Y, v.Z}; }
Vector3 VectorFromEigen(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

// The rotation matrix of q as stored, written into the upper-left block.
void SetRotation(Matrix4& m, const Quaternion& q) {
  // Writes only the nine rotation entries; callers fill in the last column and m(3, 3). q is not
  // normalised here, so the block is a pure rotation only for a unit q.
  const double x = q.X, y = q.Y, z = q.Z, w = q.W;
  m(0, 0) = 1 - 2 * y * y - 2 * z * z;
  m(0, 1) = 2 * x * y - 2 * w * z;
  m(0, 2) = 2 * w * y + 2 * x * z;
  m(1, 0) = 2 * w * z + 2 * x * y;
  m(1, 1) = 1 - 2 * x * x - 2 * z * z;
  m(1, 2) = 2 * y * z - 2 * w * x;
  m(2, 0) = 2 * x * z - 2 * w * y;
  m(2, 1) = 2 * w * x + 2 * y * z;
  m(2, 2) = 1 - 2 * x * x - 2 * y * y;
}

void SetTranslation(Matrix4& m, const Vector3& t) {
  m(0, 3) = t.X;
  m(1, 3) = t.Y;
  m(2, 3) = t.Z;
}

// A time difference in seconds: whole seconds plus the remaining nanoseconds.
double Seconds(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  // Splitting first keeps precision where the full count would not fit a double's 53 bits. Both
  // parts take the sign of d: -1.5 s gives -1 + -0.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// |cos pitch| below which the roll and yaw of a rotation are not separable
// in double precision.
constexpr double kGimbalLock = 1e-9;

Quaternion Sum(const Quaternion& a, const Quaternion& b) { return {a.X + b.X, a.Y + b.Y, a.Z + b.Z, a.W + b.W}; }

}  // namespace

// ---------------------------------------------------------------------------
// Vector3

Vector3 Vector3::Inverse() const { return {-X, -Y, -Z}; }
Vector3 Vector3::Scaled(double s) const { return {s * X, s * Y, s * Z}; }
Vector3 Vector3::Add(const Vector3& u) const { return {X + u.X, Y + u.Y, Z + u.Z}; }
Vector3 Vector3::Sub(const Vector3& u) const { return {X - u.X, Y - u.Y, Z - u.Z}; }
double Vector3::Dist(const Vector3& u) const { return (ToEigen(*this) - ToEigen(u)).norm(); }
double Vector3::Length() const { return ToEigen(*this).norm(); }

void Vector3::Normalize() {
  const double length = Length();
  if (length == 0) {
    return;
  }
  X /= length;
  Y /= length;
  Z /= length;
}

Vector3 Vector3::Normalized() const {
  Vector3 v = *this;
  v.Normalize();
  return v;
}

double Vector3::Dot(const Vector3& u) const { return X * u.X + Y * u.Y + Z * u.Z; }

Vector3 Vector3::Cross(const Vector3& u) const { return VectorFromEigen(ToEigen(*this).cross(ToEigen(u))); }

Matrix4 Vector3::Matrix4() const {
  transform::Matrix4 m;
  for (int i = 0; i < 4; ++i) {
    m(i, i) = 1;
  }
  SetTranslation(m, *this);
  return m;
}

// ---------------------------------------------------------------------------
// Quaternion

double Quaternion::Norm() const { return X * X + Y * Y + Z * Z + W * W; }

void Quaternion::Scale(double s) {
  X *= s;
  Y *= s;
  Z *= s;
  W *= s;
}

Quaternion Quaternion::Scaled(double s) const {
  Quaternion q = *this;
  q.Scale(s);
  return q;
}

void Quaternion::Normalize() {
  const double n = Norm();
  // n is the squared length, hence the root below: {0, 0, 0, 2} has n = 4 and is scaled by 0.5. A
  // zero quaternion stays zero.
  if (n == 0 || n == 1) {
    return;
  }
  Scale(1 / std::sqrt(n));
}

Quaternion Quaternion::Normalized() const {
  Quaternion q = *this;
  q.Normalize();
  return q;
}

Quaternion Quaternion::Conjugate() const { return {-X, -Y, -Z, W}; }

Quaternion Quaternion::Inverse() const {
  // Dividing by the squared length makes this right for non-unit quaternions too: {0, 0, 0, 2}
  // gives W = 2 / 4 = 0.5. The quaternion must not be zero.
  const double n = Norm();
  return {-X / n, -Y / n, -Z / n, W / n};
}

// Hamilton product: the result turns a vector by p first, then by this quaternion, so the order
// matters.
Quaternion Quaternion::Multiply(const Quaternion& p) const {
  const double x1 = X, y1 = Y, z1 = Z, w1 = W;
  const double x2 = p.X, y2 = p.Y, z2 = p.Z, w2 = p.W;
  return {
      w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
      w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
      w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2,
      w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2,
  };
}

double Quaternion::Dot(const Quaternion& p) const { return X * p.X + Y * p.Y + Z * p.Z + W * p.W; }

Vector3 Quaternion::RotatedVec3(const Vector3& v) const {
  const Eigen::Vector3d u(X, Y, Z);
  const Eigen::Vector3d p = ToEigen(v);
  // Expands the product q v q* without building quaternions. The length of q is not divided out:
  // {0, 0, 0, 2} returns 4v, while SetRotation makes the identity from it.
  return VectorFromEigen(2 * u.dot(p) * u + (W * W - u.dot(u)) * p + 2 * W * u.cross(p));
}

Matrix4 Quaternion::Matrix4() const {
  transform::Matrix4 m;
  SetRotation(m, *this);
  m(3, 3) = 1;
  return m;
}

Quaternion QuaternionIdentity() { return {0, 0, 0, 1}; }
Quaternion QuaternionFromXAxisAngle(double a) { return {std::sin(a / 2), 0, 0, std::cos(a / 2)}; }
Quaternion QuaternionFromYAxisAngle(double a) { return {0, std::sin(a / 2), 0, std::cos(a / 2)}; }
Quaternion QuaternionFromZAxisAngle(double a) { return {0, 0, std::sin(a / 2), std::cos(a / 2)}; }

Quaternion QuaternionFromEuler(double roll, double pitch, double yaw) {
  // The rightmost factor acts first: roll about X, then pitch about Y, then yaw about Z, each
  // about the fixed axes.
  return QuaternionFromZAxisAngle(yaw).Multiply(QuaternionFromYAxisAngle(pitch)).Multiply(QuaternionFromXAxisAngle(roll));
}

Quaternion Slerp(const Quaternion& q1, const Quaternion& q2, double t) {
  // Interpolate passes its ratio unclamped and relies on this.
  t = std::clamp(t, 0.0, 1.0);
  const double d = q1.Dot(q2);
  // Within this distance of ±1 the arc is too short (or too ill-defined) for
  // sin θ to divide by.
  constexpr double kDegenerate = 1e-9;
  if (d > 1 - kDegenerate) {
    return Sum(q1.Scaled(1 - t), q2.Scaled(t)).Normalized();
  }
  // For unit quaternions q2 is nearly -q1 here, which is the same rotation, and a blend could
  // cancel to zero, so the nearer end is taken.
  if (d < -1 + kDegenerate) {
    return (t < 0.5 ? q1 : q2).Normalized();
  }
  // Equals acos(d). The two branches above keep d strictly inside ±1, so asin is defined and s is
  // not zero. At d = 0 and t = 0.5 both weights are sin(45°) / 1, about 0.707.
  const double theta = std::numbers::pi / 2 - std::asin(d);
  const double s = std::sin(theta);
  return Sum(q1.Scaled(std::sin((1 - t) * theta) / s), q2.Scaled(std::sin(t * theta) / s)).Normalized();
}

// ---------------------------------------------------------------------------
// Euler angles

Quaternion EulerAngles::Quaternion() const { return QuaternionFromEuler(Roll, Pitch, Yaw); }

EulerAngles EulerFromQuaternion(const std::optional<Quaternion>& quaternion) {
  if (!quaternion) {
    return {};
  }
  const Quaternion q = quaternion->Normalized();
  const double x = q.X, y = q.Y, z = q.Z, w = q.W;
  EulerAngles e;
  const double sin_roll_cos_pitch = 2 * (w * x + y * z);
  const double cos_roll_cos_pitch = 1 - 2 * (x * x + y * y);
  // Rounding can push the value just past 1, where asin would return NaN.
  e.Pitch = std::asin(std::clamp(2 * (w * y - x * z), -1.0, 1.0));
  if (std::hypot(sin_roll_cos_pitch, cos_roll_cos_pitch) < kGimbalLock) {
    // Pitch at ±90°: roll and yaw turn about the same axis and only their
    // difference (or sum) is defined, while both atan2 below would see only
    // rounding noise. Put the whole turn into the yaw.
    e.Roll = 0;
    // With roll zero, these are -m(0, 1) and m(1, 1) of the rotation matrix, the sine and cosine
    // of the yaw.
    e.Yaw = std::atan2(2 * (w * z - x * y), 1 - 2 * (x * x + z * z));
    return e;
  }
  // Both arguments carry the factor cos pitch, which is positive here because asin keeps the pitch
  // within ±90°, so it cancels inside atan2. The same holds for the yaw.
  e.Roll = std::atan2(sin_roll_cos_pitch, cos_roll_cos_pitch);
  e.Yaw = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
  return e;
}

// ---------------------------------------------------------------------------
// Matrix4

std::vector<double> Matrix4::Slice() const {
  std::vector<double> out;
  out.reserve(16);
  for (const auto& row : elements_) {
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

Matrix4 Matrix4::Transpose() const { return MatrixFromEigen(View(elements_).transpose()); }

Matrix4 Matrix4::Dot(const Matrix4& n) const { return MatrixFromEigen(View(elements_) * View(n.elements_)); }

Matrix4 Matrix4::Inverse() const {
  const auto m = View(elements_);
  // Valid only for a rotation plus a translation: the transpose undoes the rotation, and -rt times
  // the old translation undoes the shift. The bottom row is not read. A pure shift of (1, 2, 3)
  // becomes (-1, -2, -3).
  const Eigen::Matrix3d rt = m.topLeftCorner<3, 3>().transpose();
  RowMajor4 out = RowMajor4::Zero();
  out.topLeftCorner<3, 3>() = rt;
  out.topRightCorner<3, 1>() = -rt * m.topRightCorner<3, 1>();
  out(3, 3) = 1;
  return MatrixFromEigen(out);
}

Quaternion Matrix4::Quaternion() const {
  const auto& m = elements_;
  double t = 0;
  transform::Quaternion q;
  // For a rotation matrix, t is four times the square of one component, and the signs tested here
  // keep it at least 1 in each branch, so the root and division below lose little precision. A
  // half turn about X has the diagonal 1, -1, -1: t = 4, q = {4, 0, 0, 0}, and the scale 0.25
  // gives {1, 0, 0, 0}.
  if (m[2][2] < 0 && m[0][0] > m[1][1]) {
    t = 1 + m[0][0] - m[1][1] - m[2][2];
    q = {t, m[0][1] + m[1][0], m[0][2] + m[2][0], m[2][1] - m[1][2]};
  } else if (m[2][2] < 0) {
    t = 1 - m[0][0] + m[1][1] - m[2][2];
    q = {m[0][1] + m[1][0], t, m[1][2] + m[2][1], m[0][2] - m[2][0]};
  } else if (m[0][0] < -m[1][1]) {
    t = 1 - m[0][0] - m[1][1] + m[2][2];
    q = {m[0][2] + m[2][0], m[1][2] + m[2][1], t, m[1][0] - m[0][1]};
  } else {
    t = 1 + m[0][0] + m[1][1] + m[2][2];
    q = {m[2][1] - m[1][2], m[0][2] - m[2][0], m[1][0] - m[0][1], t};
  }
  q.Scale(0.5 / std::sqrt(t));
  return q;
}

Vector3 Matrix4::Translation() const { return {elements_[0][3], elements_[1][3], elements_[2][3]}; }

Vector4 Matrix4::MulVec4(const Vector4& v) const {
  const Eigen::Vector4d r = View(elements_) * Eigen::Vector4d(v.X, v.Y, v.Z, v.W);
  return {r.x(), r.y(), r.z(), r.w()};
}

Vector3 Matrix4::MulVec3(const Vector3& v) const {
  const Eigen::Vector4d r = View(elements_) * Eigen::Vector4d(v.X, v.Y, v.Z, 1);
  return {r.x(), r.y(), r.z()};
}

Matrix4 NewMatrix4FromQuaternionAndTranslation(const Quaternion& q, const Vector3& t) {
  Matrix4 m;
  SetRotation(m, q.Normalized());
  SetTranslation(m, t);
  m(3, 3) = 1;
  return m;
}

Result<Matrix4> NewMatrix4FromSlice(std::span<const double> values) {
  if (values.size() != 16) {
    return Fail("unable to create matrix4; expected 16 element slice");
  }
  Matrix4 m;
  for (int i = 0; i < 16; ++i) {
    m(i / 4, i % 4) = values[static_cast<std::size_t>(i)];
  }
  return m;
}

// ---------------------------------------------------------------------------
// Transform

std::string Transform::Key() const { return ParentId + "-" + FrameId; }

Matrix4 Transform::Matrix4() const {
  transform::Matrix4 m;
  SetRotation(m, Rotation.value_or(QuaternionIdentity()));
  SetTranslation(m, Translation.value_or(Vector3{}));
  m(3, 3) = 1;
  return m;
}

Vector3 Transform::MulVector3(const Vector3& v) const { return Matrix4().MulVec3(v); }

std::vector<Vector3> Transform::TransformVector3s(const std::vector<Vector3>& vectors) const {
  // Built once for the whole batch, where MulVector3 would rebuild it for each vector.
  const transform::Matrix4 m = Matrix4();
  std::vector<Vector3> out;
  out.reserve(vectors.size());
  for (const Vector3& v : vectors) {
    out.push_back(m.MulVec3(v));
  }
  return out;
}

// NewTransformFromMatrix takes the parent first, so passing FrameId there swaps the two frames to
// match the inverted matrix.
Transform Transform::Inverse() const { return NewTransformFromMatrix(Stamp, FrameId, ParentId, Matrix4().Inverse()); }

Transform Transform::Concatenate(const Transform& u) const {
  // Meaningful when u's parent is this frame, which the caller must ensure: map-base with base-arm
  // gives map-arm, stamped as this transform.
  return NewTransformFromMatrix(Stamp, ParentId, u.FrameId, Matrix4().Dot(u.Matrix4()));
}

Transform Transform::Interpolate(const Transform& u, TimePoint s) const {
  // Equal stamps would make the ratio divide by zero; the result then keeps this stamp rather than
  // s.
  if (Stamp == u.Stamp) {
    return *this;
  }
  // Stamps of 10 s and 12 s with s at 11 s give r = 0.5. At 13 s r is 1.5 and e is 1, so the
  // result holds u's translation though it is stamped 13 s.
  const double r = Seconds(s - Stamp) / Seconds(u.Stamp - Stamp);
  const double e = std::clamp(r, 0.0, 1.0);
  const Vector3 a = Translation.value_or(Vector3{});
  const Vector3 b = u.Translation.value_or(Vector3{});

  Transform out;
  out.Stamp = s;
  out.FrameId = FrameId;
  out.ParentId = ParentId;
  out.Translation = Vector3{a.X + (b.X - a.X) * e, a.Y + (b.Y - a.Y) * e, a.Z + (b.Z - a.Z) * e};
  if (Rotation == u.Rotation) {
    // One rotation on both sides: nothing to interpolate (and Slerp would
    // divide by sin 0).
    out.Rotation = Rotation;
  } else {
    out.Rotation =
        Slerp(Rotation.value_or(QuaternionIdentity()), u.Rotation.value_or(QuaternionIdentity()), r);
  }
  return out;
}

Transform NewTransformFromMatrix(TimePoint stamp, std::string parent_id, std::string frame_id, const Matrix4& m) {
  Transform t;
  t.Stamp = stamp;
  t.FrameId = std::move(frame_id);
  t.ParentId = std::move(parent_id);
  t.Rotation = m.Quaternion();
  t.Translation = m.Translation();
  return t;
}

}  // namespace tarvo::transform
