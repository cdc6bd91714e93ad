// Rigid-body maths in three dimensions: vectors, quaternions, Euler angles,
// 4x4 homogeneous matrices and the stamped frame transform record.
//
// Conventions every operation follows:
//  - doubles throughout, angles in radians;
//  - a quaternion holds x, y, z, w (vector part first); the identity is
//    (0, 0, 0, 1);
//  - a Matrix4 is stored row by row and maps column vectors (p' = M·p); the
//    upper-left 3x3 block is the rotation, the last column the translation;
//  - a Transform describes FrameId relative to ParentId: its matrix maps
//    coordinates given in FrameId into ParentId.
// Operations return new values and leave their inputs alone, except the few
// named as working in place (Normalize, Scale).
//
// JSON forms: the frame transform JSON is {"tim", "id", "parent", "rot",
// "pos"} in that order (TransformToJSON, TransformFromJSON); a Matrix4 is a
// list of 16 numbers in row-major order. The nlohmann-level forms are in
// transform_json.h.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/time/clock.h"

namespace tarvo::transform {

using TimePoint = time::TimePoint;

class Matrix4;

struct Vector4 {
  double X = 0, Y = 0, Z = 0, W = 0;

  std::array<double, 4> Elements() const { return {X, Y, Z, W}; }
  std::vector<double> Slice() const { return {X, Y, Z, W}; }
  Vector4 Copy() const { return *this; }

  bool operator==(const Vector4&) const = default;
};

struct Vector3 {
  double X = 0, Y = 0, Z = 0;

  std::array<double, 3> Array() const { return {X, Y, Z}; }
  std::vector<double> Slice() const { return {X, Y, Z}; }
  // -v.
  Vector3 Inverse() const;
  Vector3 Scaled(double s) const;
  Vector3 Add(const Vector3& u) const;
  Vector3 Sub(const Vector3& u) const;
  // Euclidean distance between this vector and u.
  double Dist(const Vector3& u) const;
  double Length() const;
  // Divides by the length in place; a zero vector is left unchanged.
  void Normalize();
  Vector3 Normalized() const;
  double Dot(const Vector3& u) const;
  Vector3 Cross(const Vector3& u) const;
  // The pure translation matrix: identity rotation, this vector as translation.
  transform::Matrix4 Matrix4() const;
  Vector3 Copy() const { return *this; }

  bool operator==(const Vector3&) const = default;
};

struct Quaternion {
  double X = 0, Y = 0, Z = 0, W = 0;

  std::array<double, 4> Elements() const { return {X, Y, Z, W}; }
  std::vector<double> Slice() const { return {X, Y, Z, W}; }
  // The squared norm x² + y² + z² + w² (no square root).
  double Norm() const;
  // Multiplies every component by s, in place.
  void Scale(double s);
  Quaternion Scaled(double s) const;
  // Divides by the square root of the squared norm, in place; left unchanged
  // when the squared norm is exactly 0 or exactly 1.
  void Normalize();
  Quaternion Normalized() const;
  Quaternion Conjugate() const;
  // The conjugate divided by the squared norm (not guarded against zero).
  Quaternion Inverse() const;
  // The Hamilton product this ⊗ p.
  Quaternion Multiply(const Quaternion& p) const;
  double Dot(const Quaternion& p) const;
  // v rotated by this quaternion, which is not normalised first: a non-unit
  // quaternion also scales v by its squared norm.
  Vector3 RotatedVec3(const Vector3& v) const;
  // The rotation matrix of the quaternion as stored (not normalised), zero
  // translation.
  transform::Matrix4 Matrix4() const;
  Quaternion Copy() const { return *this; }

  bool operator==(const Quaternion&) const = default;
};

Quaternion QuaternionIdentity();
Quaternion QuaternionFromXAxisAngle(double a);
Quaternion QuaternionFromYAxisAngle(double a);
Quaternion QuaternionFromZAxisAngle(double a);
// Qz(yaw) ⊗ Qy(pitch) ⊗ Qx(roll): rotate about z by yaw, then about the new y
// by pitch, then about the new x by roll.
Quaternion QuaternionFromEuler(double roll, double pitch, double yaw);

// Spherical interpolation from q1 (t = 0) to q2 (t = 1); t is clamped to
// [0, 1]. The arc is the one the two quaternions span as given: no sign is
// flipped, so a negative dot product takes the longer way. When the two are
// (nearly) the same quaternion, or their dot product leaves [-1, 1] through
// rounding, the result is their normalised linear blend; when they are
// (nearly) opposite, the endpoint nearer to t. The result is normalised.
Quaternion Slerp(const Quaternion& q1, const Quaternion& q2, double t);

struct EulerAngles {
  double Yaw = 0, Pitch = 0, Roll = 0;

  // QuaternionFromEuler(Roll, Pitch, Yaw).
  transform::Quaternion Quaternion() const;

  bool operator==(const EulerAngles&) const = default;
};

// The yaw, pitch and roll of the normalised q (pitch from an asin argument
// clamped to [-1, 1]); all zero for an absent quaternion. At a pitch of ±90°
// (|cos pitch| < 1e-9), where only the sum or difference of roll and yaw is
// defined, the roll is 0 and the yaw carries the whole turn.
EulerAngles EulerFromQuaternion(const std::optional<Quaternion>& q);

class Matrix4 {
 public:
  using Elements4x4 = std::array<std::array<double, 4>, 4>;

  // The zero matrix.
  Matrix4() = default;
  explicit Matrix4(const Elements4x4& elements) : elements_(elements) {}

  const Elements4x4& Elements() const { return elements_; }
  // Element (r, c) for reading and writing.
  double& operator()(int r, int c) { return elements_[r][c]; }
  double operator()(int r, int c) const { return elements_[r][c]; }
  // The 16 numbers in row-major order.
  std::vector<double> Slice() const;
  Matrix4 Transpose() const;
  // The matrix product this · n.
  Matrix4 Dot(const Matrix4& n) const;
  // The rigid-body inverse: rotation block Rᵀ, translation −Rᵀ·t, bottom row
  // (0, 0, 0, 1). The bottom row and any scale or shear are ignored, so this
  // is the true inverse only for a rotation plus a translation.
  Matrix4 Inverse() const;
  // The rotation block as a quaternion (not normalised; a block for which the
  // chosen branch's trace term is 0 gives non-finite components).
  transform::Quaternion Quaternion() const;
  Vector3 Translation() const;
  Vector4 MulVec4(const Vector4& v) const;
  // The first three components of M·(x, y, z, 1); the bottom row is ignored.
  Vector3 MulVec3(const Vector3& v) const;
  Matrix4 Copy() const { return *this; }

  bool operator==(const Matrix4&) const = default;

 private:
  Elements4x4 elements_{};
};

// Rotation of the normalised copy of q (the Quaternion::Normalized rule),
// translation t, bottom row (0, 0, 0, 1).
Matrix4 NewMatrix4FromQuaternionAndTranslation(const Quaternion& q, const Vector3& t);
// The matrix of 16 numbers in row-major order; any other count fails with
// "unable to create matrix4; expected 16 element slice".
Result<Matrix4> NewMatrix4FromSlice(std::span<const double> values);

// FrameId relative to ParentId at Stamp. Records read from JSON may lack a
// rotation or a translation; the maths below reads an absent rotation as the
// identity and an absent translation as zero.
struct Transform {
  TimePoint Stamp{};
  std::string FrameId;
  std::string ParentId;
  std::optional<transform::Quaternion> Rotation;
  std::optional<Vector3> Translation;

  // ParentId + "-" + FrameId.
  std::string Key() const;
  // Rotation block from the stored rotation (not normalised), translation
  // column from the translation, bottom row (0, 0, 0, 1).
  transform::Matrix4 Matrix4() const;
  // The matrix applied to v with MulVec3.
  Vector3 MulVector3(const Vector3& v) const;
  std::vector<Vector3> TransformVector3s(const std::vector<Vector3>& vectors) const;
  // ParentId and FrameId exchanged, the rigid inverse of the matrix, same stamp.
  Transform Inverse() const;
  // This transform followed by u: parent ParentId, frame u.FrameId, matrix
  // this · u, this stamp. That FrameId is u's parent is not checked.
  Transform Concatenate(const Transform& u) const;
  // The transform between this one (the later) and u (the earlier) at time
  // s: translation blended linearly with the ratio clamped to [0, 1],
  // rotation by Slerp (equal rotations are taken unchanged), stamp s, this
  // record's frame and parent. Equal stamps give this record itself.
  Transform Interpolate(const Transform& u, TimePoint s) const;
  Transform Copy() const { return *this; }

  bool operator==(const Transform&) const = default;
};

// {stamp, FrameId = frame_id, ParentId = parent_id, Rotation = m.Quaternion(),
// Translation = m.Translation()}.
Transform NewTransformFromMatrix(TimePoint stamp, std::string parent_id, std::string frame_id, const Matrix4& m);

// The frame transform JSON text of t: keys "tim" (RFC 3339 with up to nine
// fraction digits, in the local zone; the zero TimePoint is the zero stamp
// "0001-01-01T00:00:00Z"), "id", "parent", "rot" and "pos" (null when
// absent), numbers in shortest round-trip form. A non-finite number cannot be
// written and fails.
Result<std::string> TransformToJSON(const Transform& t);
// The record the frame transform JSON text denotes. Missing keys leave zero,
// empty or absent fields; unknown keys are ignored; "tim" is an RFC 3339 text
// or null (the zero time; "0001-01-01T00:00:00Z" is the zero time too). Fails
// with the reader's error.
Result<Transform> TransformFromJSON(std::string_view text);

// The list of 16 numbers in row-major order; fails for non-finite numbers.
Result<std::string> Matrix4ToJSON(const Matrix4& m);
// Reads a list of exactly 16 numbers into m; m is replaced only on success.
// A list of another length fails with "expected a 16 element array".
Status Matrix4FromJSON(std::string_view text, Matrix4& m);

}  // namespace tarvo::transform
