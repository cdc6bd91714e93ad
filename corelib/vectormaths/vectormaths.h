// Vectors, rotation representations, 3x3 rotation matrices and 4x4
// transformation matrices, with the conversions between the rotation forms
// and the re-expression of a vector, rotation or pose in another frame of a
// frame tree.
//
// Conventions:
//  - doubles throughout, angles in radians;
//  - a Quaternion holds x, y, z, w (scalar last) and is taken to be of unit
//    length: nothing here normalises it;
//  - matrices are held row by row; a RotationMatrix is 3x3, a
//    TransformationMatrix 4x4 with the rotation in the upper-left 3x3, the
//    translation in the first three rows of the last column and 0 0 0 1 as
//    its last row. Points are column vectors: a PositionVector multiplies as
//    (x, y, z, 1);
//  - EulerAngles are three angles and an axis sequence (Seq, 0 to 11, see
//    EulerAngles); sequence 10 (Z, Y, X) is the canonical one: every
//    conversion into EulerAngles from another kind gives sequence 10.
// Every conversion returns a new value or an error; converting a value to
// its own kind gives the value itself.
//
// The matrix and quaternion arithmetic is that of corelib/transform; this
// library adds the axis sequences, the axis-angle form, the lenient JSON
// reading and the frame-tree operations.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::transform {
class Matrix4;
}  // namespace tarvo::transform

namespace tarvo::vectormaths {

// The rows of a matrix; a vector's rows are three rows of one element.
using Rows = std::vector<std::vector<double>>;

class RotationMatrix;
class TransformationMatrix;
class PositionVector;
class Quaternion;
class AxisAngle;
class EulerAngles;
class TransformTree;

namespace detail {

// The elements of an N×N matrix: all zero until set. A matrix made without
// elements counts as set on first use, once (std::call_once), however many
// tasks use it at that moment; until then its JSON form has no elements.
template <std::size_t N>
class LazyElements {
 public:
  using Array = std::array<std::array<double, N>, N>;

  LazyElements() = default;
  explicit LazyElements(const Array& rows) : rows_(rows) { set_.store(true); }
  LazyElements(const LazyElements& other) : rows_(other.rows_) { set_.store(other.set_.load()); }
  LazyElements& operator=(const LazyElements& other) {
    if (this != &other) {
      rows_ = other.rows_;
      std::call_once(once_, [] {});  // the flag cannot be reset: set from now on
      set_.store(true);
    }
    return *this;
  }

  const Array& get() const {
    std::call_once(once_, [this] { set_.store(true); });
    return rows_;
  }
  bool set() const { return set_.load(); }

 private:
  mutable std::once_flag once_;
  mutable std::atomic<bool> set_{false};
  Array rows_{};
};

}  // namespace detail

// Everything that can be multiplied: its rows, and the product with another
// matrix, whose kind follows the result's shape (3x3 a RotationMatrix, 4x4 a
// TransformationMatrix, 4x1 a PositionVector of its first three rows).
class Matrix {
 public:
  virtual ~Matrix() = default;
  virtual Rows Elements() const = 0;
  virtual Result<std::shared_ptr<Matrix>> Multiply(const Matrix& other) const = 0;
};

// A free vector.
class Vector3 final : public Matrix {
 public:
  Vector3() = default;
  Vector3(double x, double y, double z) : X(x), Y(y), Z(z) {}

  Rows Elements() const override;
  double Magnitude() const;
  // This vector divided by its magnitude; the zero vector for a magnitude of 0.
  Vector3 UnitVector() const;
  // No operand forms a product with a vector: a vector operand fails with
  // "matrix dimensions are incompatible", a rotation or transformation
  // matrix with "cannot multiply position vector with ...", anything else
  // with "input type(s) are invalid".
  Result<std::shared_ptr<Matrix>> Multiply(const Matrix& other) const override;

  // {"x", "y", "z"}; fails for a non-finite component.
  Result<std::string> MarshalJSON() const;
  // The lenient reading (see ReadVector): this vector is replaced only on
  // success.
  Status UnmarshalJSON(std::string_view text);

  bool operator==(const Vector3& o) const { return X == o.X && Y == o.Y && Z == o.Z; }

  double X = 0, Y = 0, Z = 0;
};

Vector3 NewVector3(double x, double y, double z);

// A point: multiplied by a transformation matrix as (x, y, z, 1).
class PositionVector final : public Matrix {
 public:
  PositionVector() = default;
  PositionVector(double x, double y, double z) : X(x), Y(y), Z(z) {}

  Rows Elements() const override;
  double Magnitude() const;
  PositionVector UnitVector() const;
  // As Vector3's Multiply, with the same texts.
  Result<std::shared_ptr<Matrix>> Multiply(const Matrix& other) const override;
  // This point, given in frame from, expressed in frame to.
  Result<PositionVector> ToFrame(const TransformTree& tree, std::string_view from, std::string_view to) const;

  Result<std::string> MarshalJSON() const;
  Status UnmarshalJSON(std::string_view text);

  bool operator==(const PositionVector& o) const { return X == o.X && Y == o.Y && Z == o.Z; }

  double X = 0, Y = 0, Z = 0;
};

PositionVector NewPositionVector(double x, double y, double z);

// A 3x3 rotation matrix, row by row. A matrix made without elements gets all
// zeros on first use, once, however many tasks use it at that moment.
class RotationMatrix final : public Matrix {
 public:
  using Array = detail::LazyElements<3>::Array;

  RotationMatrix() = default;
  explicit RotationMatrix(const Array& rows);

  Rows Elements() const override;
  // Element (r, c), counted from 0.
  double At(int r, int c) const;
  Vector3 Col1() const;
  Vector3 Col2() const;
  Vector3 Col3() const;
  Vector3 Row1() const;
  Vector3 Row2() const;
  Vector3 Row3() const;
  // Accepts a RotationMatrix (a RotationMatrix product) and a PositionVector
  // (whose 3x1 product matches no result kind and fails with "matrix result
  // does not match available matrix objects"); a TransformationMatrix fails
  // with "cannot multiply rotation matrix with transformation matrix",
  // anything else with "input type is unknown".
  Result<std::shared_ptr<Matrix>> Multiply(const Matrix& other) const override;

  Result<RotationMatrix> ToRotm() const;
  Result<EulerAngles> ToEul() const;
  Result<Quaternion> ToQuat() const;
  Result<AxisAngle> ToAxAng() const;
  // GetRotation of frame from's pose expressed in frame to, times this matrix.
  Result<RotationMatrix> ToFrame(const TransformTree& tree, std::string_view from, std::string_view to) const;

  // {"elements": the rows, or null when the elements were never set}.
  std::string MarshalJSON() const;

 private:
  const Array& rows() const { return elements_.get(); }

  detail::LazyElements<3> elements_;
};

// A 4x4 transformation matrix, row by row; elements as for RotationMatrix.
class TransformationMatrix final : public Matrix {
 public:
  using Array = detail::LazyElements<4>::Array;

  TransformationMatrix() = default;
  explicit TransformationMatrix(const Array& rows);
  explicit TransformationMatrix(const transform::Matrix4& m);

  Rows Elements() const override;
  double At(int r, int c) const;
  // The matrix as the rigid-body maths' own type.
  transform::Matrix4 Matrix4() const;
  // The upper-left 3x3.
  RotationMatrix GetRotation() const;
  // The first three rows of the last column.
  PositionVector GetPosition() const;
  // Accepts a TransformationMatrix, a RotationMatrix (which fails with
  // "Matrix dimensions are incompatible") and a PositionVector as the column
  // (x, y, z, 1); anything else fails with "input type(s) are invalid".
  Result<std::shared_ptr<Matrix>> Multiply(const Matrix& other) const override;
  // The rigid inverse: rotation Rᵀ, translation −Rᵀ·t, last row 0 0 0 1; the
  // stored last row is ignored and the rotation is not validated.
  TransformationMatrix Inverse() const;
  // This matrix, given in frame from, expressed in frame to.
  Result<TransformationMatrix> ToFrame(const TransformTree& tree, std::string_view from, std::string_view to) const;

  std::string MarshalJSON() const;

 private:
  const Array& rows() const { return elements_.get(); }

  detail::LazyElements<4> elements_;
};

// A Hamilton quaternion, scalar part W last.
class Quaternion {
 public:
  Quaternion() = default;
  Quaternion(double x, double y, double z, double w) : X(x), Y(y), Z(z), W(w) {}

  Result<RotationMatrix> ToRotm() const;
  Result<EulerAngles> ToEul() const;
  Result<Quaternion> ToQuat() const;
  Result<AxisAngle> ToAxAng() const;
  Result<Quaternion> ToFrame(const TransformTree& tree, std::string_view from, std::string_view to) const;

  // {"w", "x", "y", "z"}; fails for a non-finite component.
  Result<std::string> MarshalJSON() const;
  // The lenient reading (see ReadQuaternion).
  Status UnmarshalJSON(std::string_view text);

  bool operator==(const Quaternion&) const = default;

  double X = 0, Y = 0, Z = 0, W = 0;
};

// A rotation by Angle about Axis; the axis is normalised when used, and an
// axis of zero length rotates nothing (the matrix is cos(Angle)·I).
class AxisAngle {
 public:
  AxisAngle() = default;
  AxisAngle(PositionVector axis, double angle) : Axis(axis), Angle(angle) {}

  Result<RotationMatrix> ToRotm() const;
  Result<EulerAngles> ToEul() const;
  Result<Quaternion> ToQuat() const;
  Result<AxisAngle> ToAxAng() const;
  Result<AxisAngle> ToFrame(const TransformTree& tree, std::string_view from, std::string_view to) const;

  // {"angle", "axis"}.
  Result<std::string> MarshalJSON() const;
  // "axis" is read as a PositionVector (leniently) and a missing one is the
  // zero axis; "angle" must be a number when present.
  Status UnmarshalJSON(std::string_view text);

  bool operator==(const AxisAngle& o) const { return Axis == o.Axis && Angle == o.Angle; }

  PositionVector Axis;
  double Angle = 0;
};

// Three angles and their axis sequence: R = R1(Alpha)·R2(Beta)·R3(Gamma),
// the right-handed elementary rotations about the sequence's axes:
//   0 X Z X   1 X Y X   2 Y X Y   3 Y Z Y   4 Z Y Z   5 Z X Z
//   6 X Z Y   7 X Y Z   8 Y X Z   9 Y Z X  10 Z Y X  11 Z X Y
// Any other sequence fails every conversion with "euler Angles object has
// unknown sequence".
class EulerAngles {
 public:
  static constexpr int kZYX = 10;

  EulerAngles() = default;
  EulerAngles(double alpha, double beta, double gamma, int seq) : Alpha(alpha), Beta(beta), Gamma(gamma), Seq(seq) {}

  Result<RotationMatrix> ToRotm() const;
  Result<EulerAngles> ToEul() const;
  // Sequence 10 by the closed half-angle formula; the other sequences
  // through their rotation matrix, so the quaternion is the rotation Seq
  // names.
  Result<Quaternion> ToQuat() const;
  Result<AxisAngle> ToAxAng() const;
  // The same rotation in sequence 10: the value itself when it is already.
  Result<EulerAngles> ToZYX() const;
  // In sequence 10.
  Result<EulerAngles> ToFrame(const TransformTree& tree, std::string_view from, std::string_view to) const;

  // {"alpha", "beta", "gamma", "seq"}.
  Result<std::string> MarshalJSON() const;
  Status UnmarshalJSON(std::string_view text);

  bool operator==(const EulerAngles&) const = default;

  double Alpha = 0, Beta = 0, Gamma = 0;
  int Seq = 0;
};

// One frame of a frame tree.
class Transform {
 public:
  virtual ~Transform() = default;
  virtual std::string ID() const = 0;
  virtual std::string ParentID() const = 0;
  virtual PositionVector Position() const = 0;
  virtual RotationMatrix Rotation() const = 0;
  virtual void SetParentID(std::string parent) = 0;
  virtual void SetTransformationMatrix(const vectormaths::TransformationMatrix& m) = 0;
  // The frame's TransformationMatrix expressed in frame to.
  virtual Result<vectormaths::TransformationMatrix> ToFrame(const TransformTree& tree, std::string_view to) const = 0;
  // The frame's pose in its parent frame.
  virtual vectormaths::TransformationMatrix TransformationMatrix() const = 0;
};

// A tree of frames, the frame-changing operations' view of one.
class TransformTree {
 public:
  virtual ~TransformTree() = default;
  virtual Status ChangeParent(std::string_view id, std::string_view parent) = 0;
  virtual Result<std::vector<std::string>> GetChildren(std::string_view id) const = 0;
  // The nearest common ancestor of a and b.
  virtual Result<std::string> GetCommonstring(std::string_view a, std::string_view b) const = 0;
  virtual Result<std::shared_ptr<const Transform>> GetFrame(std::string_view id) const = 0;
  virtual Result<std::string> GetParent(std::string_view id) const = 0;
  // The frames from a to b, both included, a first.
  virtual Result<std::vector<std::shared_ptr<const Transform>>> GetSeqDown(std::string_view a,
                                                                           std::string_view b) const = 0;
  // Whether a is an ancestor (a child, a descendant) of b; whether the two lie
  // on one branch.
  virtual bool IsAncestor(std::string_view a, std::string_view b) const = 0;
  virtual bool IsChild(std::string_view a, std::string_view b) const = 0;
  virtual bool IsDescendant(std::string_view a, std::string_view b) const = 0;
  virtual bool IsSameBranch(std::string_view a, std::string_view b) const = 0;
};

// The lenient readers. The text must parse as JSON (a syntax error is the
// parser's error) and be an object, else "invalid vector3" or "invalid
// quaternion". Each key, read in the order x, y, z (w): missing gives 0, a
// number itself, the texts "nan", "+inf" and "-inf" in any letter case a
// quiet NaN, +inf and -inf; any other value (null, a boolean, another text,
// an array or object) fails with "the <key> field is not supported".
Result<Vector3> ReadVector3(std::string_view text);
Result<PositionVector> ReadPositionVector(std::string_view text);
Result<Quaternion> ReadQuaternion(std::string_view text);

}  // namespace tarvo::vectormaths
