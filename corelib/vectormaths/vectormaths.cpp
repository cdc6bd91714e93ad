/*
 * Converts orientations between rotation matrices, quaternions, axis-angle and Euler angles, and
 * moves positions, orientations and transforms from one frame of a TransformTree to another. The
 * rotation matrix is the hub: most conversions and the orientation ToFrame methods turn the value
 * into one, work on it and convert back, with Then passing the first failure through. Matrix
 * products go through Product, which picks the result type from its shape, and frame changes rest
 * on ChainProduct, which multiplies the transforms along a path in the tree. Matrices act on
 * column vectors, so in a product the rightmost factor applies first. The JSON readers fill a
 * local value and assign it at the end, so a failed read leaves the target as it was.
 */
#include "corelib/vectormaths/vectormaths.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"
#include "corelib/transform/transform.h"

namespace tarvo::vectormaths {
namespace {

using Array3 = RotationMatrix::Array;
using Array4 = TransformationMatrix::Array;

// Half the square root of 2, the two equal components of a unit axis midway between two coordinate
// axes. RotationMatrix::ToAxAng uses it for its fallback axes.
constexpr double kHalfSqrt2 = 0.70710678118;

// ---------------------------------------------------------------------------
// Products over rows.

// The kind of a product's receiver, as its error texts name it.
enum class Receiver { kRotation, kTransformation, kPosition, kVector3 };

// Used for the text of the empty-operand failure in Product.
std::string_view KindName(Receiver r) {
  switch (r) {
    case Receiver::kRotation:
      return "rotation matrix";
    case Receiver::kTransformation:
      return "transformation matrix";
    case Receiver::kPosition:
      return "position vector";
    case Receiver::kVector3:
      return "vector3";
  }
  return "";
}

// The product receiver × operand, its kind taken from its shape. A
// transformation matrix receiver writes its texts with a capital letter.
Result<std::shared_ptr<Matrix>> Product(const Rows& a, const Rows& b, Receiver receiver) {
  const bool capital = receiver == Receiver::kTransformation;
  // Must come before the width of b is read from b.front() below.
  if (b.empty()) {
    return Fail("empty matrix elements returned; unable to multiply {}", KindName(receiver));
  }
  // The width of a is taken from its first row, and the loop below indexes all rows of a to that
  // width, so a must be rectangular. A vector receiver is 3x1, so its width is 1.
  const std::size_t columns = a.empty() ? 0 : a.front().size();
  if (b.size() != columns) {
    return Fail(Error(capital ? "Matrix dimensions are incompatible" : "matrix dimensions are incompatible"));
  }
  const std::size_t n = a.size();
  const std::size_t q = b.front().size();
  Rows out(n, std::vector<double>(q, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < q; ++j) {
      double sum = 0;
      for (std::size_t k = 0; k < columns; ++k) {
        // An entry beyond the end of a short row of b counts as 0, which keeps the read in bounds
        // when b is ragged.
        sum += a[i][k] * (j < b[k].size() ? b[k][j] : 0.0);
      }
      out[i][j] = sum;
    }
  }
  // The shape alone decides the result type: 3x3 is a rotation, 4x4 a transformation and 4x1 a
  // position. Whatever else comes out ends in the failure below, and the entries are not checked
  // for being a real rotation.
  if (n == 3 && q == 3) {
    Array3 r{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        r[i][j] = out[i][j];
      }
    }
    return std::make_shared<RotationMatrix>(r);
  }
  if (n == 4 && q == 4) {
    Array4 r{};
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        r[i][j] = out[i][j];
      }
    }
    return std::make_shared<TransformationMatrix>(r);
  }
  // The fourth component is dropped without dividing by it. That is exact while the left matrix
  // has 0 0 0 1 as its last row, since the component is then 1.
  if (n == 4 && q == 1) {
    return std::make_shared<PositionVector>(out[0][0], out[1][0], out[2][0]);
  }
  return Fail(Error(capital ? "Matrix result does not match available matrix objects"
                            : "matrix result does not match available matrix objects"));
}

// The products of a vector receiver: none forms one.
Result<std::shared_ptr<Matrix>> VectorProduct(const Rows& self, const Matrix& other, Receiver receiver) {
  // Matrices are refused by type before any shape is compared, so the caller gets a text naming
  // the operand.
  if (dynamic_cast<const RotationMatrix*>(&other) != nullptr) {
    return Fail("cannot multiply position vector with rotation matrix");
  }
  if (dynamic_cast<const TransformationMatrix*>(&other) != nullptr) {
    return Fail("cannot multiply position vector with transformation matrix");
  }
  if (dynamic_cast<const PositionVector*>(&other) != nullptr || dynamic_cast<const Vector3*>(&other) != nullptr) {
    // Both sides are 3x1 here, so Product compares 3 rows with 1 column and returns its dimension
    // failure.
    return Product(self, other.Elements(), receiver);
  }
  return Fail("input type(s) are invalid");
}

// Plain a times b, in that order. The sums build up directly in out, so it has to start zeroed.
Array3 Mul3(const Array3& a, const Array3& b) {
  Array3 out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) {
        out[i][j] += a[i][k] * b[k][j];
      }
    }
  }
  return out;
}

// Keeps row and column indices unchanged.
transform::Matrix4 ToMatrix4(const Array4& rows) {
  transform::Matrix4::Elements4x4 e{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      e[i][j] = rows[i][j];
    }
  }
  return transform::Matrix4(e);
}

// The rotation block in a Matrix4 (zero translation, last row 0 0 0 1).
transform::Matrix4 RotationToMatrix4(const RotationMatrix& r) {
  // The loops and the line after them write ten entries. The other six, the translation and the
  // rest of the last row, keep what the default constructor put there and have to be zero.
  transform::Matrix4 m;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      m(i, j) = r.At(i, j);
    }
  }
  m(3, 3) = 1;
  return m;
}

// Takes the upper-left 3x3 block and ignores the translation and the last row. Nothing is
// renormalised, so any scale in the block stays in the result.
RotationMatrix RotationFromMatrix4(const transform::Matrix4& m) {
  Array3 r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r[i][j] = m(i, j);
    }
  }
  return RotationMatrix(r);
}

// ---------------------------------------------------------------------------
// Euler sequences.

enum class Axis { kX, kY, kZ };

// EulerAngles::Seq indexes this table and is also written to JSON, so reordering entries would
// change the meaning of stored angles. Entries 0 to 5 repeat the first axis as the third, 6 to 11
// use three different axes.
constexpr std::array<std::array<Axis, 3>, 12> kSequences = {{
    {Axis::kX, Axis::kZ, Axis::kX},  // 0
    {Axis::kX, Axis::kY, Axis::kX},  // 1
    {Axis::kY, Axis::kX, Axis::kY},  // 2
    {Axis::kY, Axis::kZ, Axis::kY},  // 3
    {Axis::kZ, Axis::kY, Axis::kZ},  // 4
    {Axis::kZ, Axis::kX, Axis::kZ},  // 5
    {Axis::kX, Axis::kZ, Axis::kY},  // 6
    {Axis::kX, Axis::kY, Axis::kZ},  // 7
    {Axis::kY, Axis::kX, Axis::kZ},  // 8
    {Axis::kY, Axis::kZ, Axis::kX},  // 9
    {Axis::kZ, Axis::kY, Axis::kX},  // 10
    {Axis::kZ, Axis::kX, Axis::kY},  // 11
}};

// The right-handed rotation by angle about the axis.
Array3 Elementary(Axis axis, double angle) {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  switch (axis) {
    case Axis::kX:
      return {{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
    case Axis::kY:
      // The minus sign sits in the lower left here, unlike the other two axes, because a
      // right-handed turn about y carries z towards x.
      return {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
    case Axis::kZ:
      // The first column is (c, s, 0), so a quarter turn takes the x axis (1, 0, 0) to (0, 1, 0).
      return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
  }
  return {};
}

// f of the value, or the failure as it is: one conversion after another.
template <class T, class F>
auto Then(Result<T> r, F&& f) -> decltype(f(*r)) {
  // On failure f is not called. Since f receives a reference to the local r, it must not return
  // anything that points into it.
  if (!r) {
    return std::unexpected(r.error());
  }
  return f(*r);
}

Error UnknownSequence() { return Error("euler Angles object has unknown sequence"); }

// ---------------------------------------------------------------------------
// Frames.

TransformationMatrix Dot(const TransformationMatrix& a, const TransformationMatrix& b) {
  // Works on Matrix4 directly, which spares the Result and the cast that Multiply needs.
  return TransformationMatrix(a.Matrix4().Dot(b.Matrix4()));
}

// The product of the chain of frames: the first frame's matrix, with every
// further frame's but the last's multiplied on the left; inverted on request.
Result<TransformationMatrix> ChainProduct(const std::vector<std::shared_ptr<const Transform>>& seq, bool inverse) {
  // Checked first because seq.front() needs at least one frame.
  if (seq.empty()) {
    return Fail("empty seq input");
  }
  TransformationMatrix product = seq.front()->TransformationMatrix();
  // Stops before the last frame, which is the one the chain leads into, so its own transform is
  // not part of the path. For frames f0, f1, f2, f3 with matrices T0 to T3 the product is T2 * T1
  // * T0; for two frames it is T0 alone.
  for (std::size_t i = 1; i + 1 < seq.size(); ++i) {
    auto next = seq[i]->TransformationMatrix().Multiply(product);
    if (!next) {
      return std::unexpected(next.error());
    }
    // Multiply returns the base type, so the concrete matrix that Product chose by shape has to be
    // recovered before it can be the next right-hand factor.
    auto* m = dynamic_cast<TransformationMatrix*>(next->get());
    if (m == nullptr) {
      return Fail("unable to convert matrix to transformation matrix");
    }
    product = *m;
  }
  return inverse ? product.Inverse() : product;
}

// Callers pass the lower frame as a and the one above it as b. Without inverse the product leads
// from a up to b, with inverse from b down to a.
Result<TransformationMatrix> Chain(const TransformTree& tree, std::string_view a, std::string_view b, bool inverse) {
  auto seq = tree.GetSeqDown(a, b);
  if (!seq) {
    return std::unexpected(seq.error());
  }
  return ChainProduct(*seq, inverse);
}

// ---------------------------------------------------------------------------
// JSON.

Result<nlohmann::json> ParseText(std::string_view text) {
  // The depth is measured on the raw text, before a value tree is built from it. A depth of
  // exactly kMaxDepth is still accepted.
  if (canonical_json::NestingDepth(text, canonical_json::kMaxDepth) > canonical_json::kMaxDepth) {
    return Fail("json nested too deeply");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    // The parser reports bad text by throwing, and this turns it into a failed Result. The message
    // goes in as an argument, so braces quoted from the input are not taken for placeholders.
    return Fail("{}", e.what());
  }
}

bool EqualsFold(std::string_view s, std::string_view lower) { return strings::EqualFold(s, lower); }

// One key of a leniently read vector or quaternion.
Result<double> CheckValue(const nlohmann::json& object, const char* key) {
  // A missing key counts as 0, but a key that is present with null, a boolean or a nested value is
  // refused.
  const auto it = object.find(key);
  if (it == object.end()) {
    return 0.0;
  }
  if (it->is_number()) {
    return it->get<double>();
  }
  // JSON has no number form for these values, so they arrive as strings in any letter case. Other
  // strings are refused, including "inf" without a sign and digits such as "1.5".
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (EqualsFold(s, "nan")) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    if (EqualsFold(s, "+inf")) {
      return std::numeric_limits<double>::infinity();
    }
    if (EqualsFold(s, "-inf")) {
      return -std::numeric_limits<double>::infinity();
    }
  }
  return Fail("the {} field is not supported", key);
}

// V needs double members X, Y and Z. Unknown keys are ignored and missing ones read as 0, so {"x":
// 1, "z": 3} gives (1, 0, 3).
template <class V>
Result<V> ReadVector(std::string_view text, std::string_view invalid) {
  auto json = ParseText(text);
  if (!json) {
    return std::unexpected(json.error());
  }
  if (!json->is_object()) {
    return Fail("{}", invalid);
  }
  V v;
  // Fields and keys are paired by index, so both arrays must keep the same order.
  double* fields[] = {&v.X, &v.Y, &v.Z};
  const char* keys[] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    auto value = CheckValue(*json, keys[i]);
    if (!value) {
      return std::unexpected(value.error());
    }
    *fields[i] = *value;
  }
  return v;
}

// Taking a json value lets callers pass a braced list of key and value pairs, which nlohmann::json
// turns into an object.
Result<std::string> Encode(const nlohmann::json& value) { return canonical_json::Encode(value); }

template <std::size_t N>
Rows ToRows(const std::array<std::array<double, N>, N>& rows) {
  Rows out;
  for (const auto& row : rows) {
    out.emplace_back(row.begin(), row.end());
  }
  return out;
}

// {"elements": the rows, or null while they were never set}.
template <std::size_t N>
std::string ElementsJSON(const detail::LazyElements<N>& elements) {
  nlohmann::json out = nlohmann::json::object();
  // Null goes in first so that the key is present even for a matrix whose elements were never set;
  // such a matrix stays distinct from one set to zeros.
  out["elements"] = nullptr;
  if (elements.set()) {
    out["elements"] = ToRows(elements.get());
  }
  return canonical_json::LenientDump(out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Vectors.

Vector3 NewVector3(double x, double y, double z) { return Vector3(x, y, z); }
PositionVector NewPositionVector(double x, double y, double z) { return PositionVector(x, y, z); }

namespace {

// The two vector kinds share their arithmetic and JSON.
template <class V>
double MagnitudeOf(const V& v) {
  return std::sqrt(v.X * v.X + v.Y * v.Y + v.Z * v.Z);
}
template <class V>
V UnitOf(const V& v) {
  // The zero vector has no direction, so it gives a default-constructed vector instead of dividing
  // by 0. For (3, 0, 4) the magnitude is 5 and the result (0.6, 0, 0.8).
  const double m = MagnitudeOf(v);
  return m == 0 ? V() : V(v.X / m, v.Y / m, v.Z / m);
}
template <class V>
Result<std::string> VectorJSON(const V& v) {
  return Encode({{"x", v.X}, {"y", v.Y}, {"z", v.Z}});
}
template <class V>
Status ReadInto(V& v, std::string_view text) {
  // Both vector kinds report "invalid vector3" for text that is not an object.
  auto read = ReadVector<V>(text, "invalid vector3");
  if (!read) {
    return std::unexpected(read.error());
  }
  v = *read;
  return Ok();
}

}  // namespace

// A column of three rows. The fourth coordinate needed for a 4x4 product is added by
// TransformationMatrix::Multiply, not here.
Rows Vector3::Elements() const { return {{X}, {Y}, {Z}}; }
double Vector3::Magnitude() const { return MagnitudeOf(*this); }
Vector3 Vector3::UnitVector() const { return UnitOf(*this); }
Result<std::shared_ptr<Matrix>> Vector3::Multiply(const Matrix& other) const {
  return VectorProduct(Elements(), other, Receiver::kVector3);
}
Result<std::string> Vector3::MarshalJSON() const { return VectorJSON(*this); }
Status Vector3::UnmarshalJSON(std::string_view text) { return ReadInto(*this, text); }

Rows PositionVector::Elements() const { return {{X}, {Y}, {Z}}; }
double PositionVector::Magnitude() const { return MagnitudeOf(*this); }
PositionVector PositionVector::UnitVector() const { return UnitOf(*this); }
Result<std::shared_ptr<Matrix>> PositionVector::Multiply(const Matrix& other) const {
  return VectorProduct(Elements(), other, Receiver::kPosition);
}
Result<std::string> PositionVector::MarshalJSON() const { return VectorJSON(*this); }
Status PositionVector::UnmarshalJSON(std::string_view text) { return ReadInto(*this, text); }

Result<PositionVector> PositionVector::ToFrame(const TransformTree& tree, std::string_view from,
                                               std::string_view to) const {
  auto a = tree.GetFrame(from);
  if (!a) {
    return std::unexpected(a.error());
  }
  auto b = tree.GetFrame(to);
  if (!b) {
    return std::unexpected(b.error());
  }
  // Compared after both lookups, so an unknown name fails even when from and to are the same text.
  // TransformationMatrix::ToFrame differs: it compares the names first and looks nothing up.
  if ((*a)->ID() == (*b)->ID()) {
    return *this;
  }
  auto t = (*a)->ToFrame(tree, to);
  if (!t) {
    return std::unexpected(t.error());
  }
  // The product includes the translation. With no rotation and a translation of (10, 0, 0), the
  // position (1, 2, 3) becomes (11, 2, 3).
  auto product = t->Multiply(*this);
  if (!product) {
    return std::unexpected(product.error());
  }
  auto* p = dynamic_cast<PositionVector*>(product->get());
  if (p == nullptr) {
    return Fail("matrix is not a position vector");
  }
  return *p;
}

Result<Vector3> ReadVector3(std::string_view text) { return ReadVector<Vector3>(text, "invalid vector3"); }
Result<PositionVector> ReadPositionVector(std::string_view text) {
  return ReadVector<PositionVector>(text, "invalid vector3");
}

// ---------------------------------------------------------------------------
// Rotation matrix.

RotationMatrix::RotationMatrix(const Array& rows) : elements_(rows) {}

Rows RotationMatrix::Elements() const { return ToRows(rows()); }
// Indices count from 0 and are not range-checked, so both must lie in 0 to 2.
double RotationMatrix::At(int r, int c) const { return rows()[r][c]; }
// The names of the column and row getters count from 1 while At counts from 0, so Col1 is column
// 0.
Vector3 RotationMatrix::Col1() const { return {At(0, 0), At(1, 0), At(2, 0)}; }
Vector3 RotationMatrix::Col2() const { return {At(0, 1), At(1, 1), At(2, 1)}; }
Vector3 RotationMatrix::Col3() const { return {At(0, 2), At(1, 2), At(2, 2)}; }
Vector3 RotationMatrix::Row1() const { return {At(0, 0), At(0, 1), At(0, 2)}; }
Vector3 RotationMatrix::Row2() const { return {At(1, 0), At(1, 1), At(1, 2)}; }
Vector3 RotationMatrix::Row3() const { return {At(2, 0), At(2, 1), At(2, 2)}; }

Result<std::shared_ptr<Matrix>> RotationMatrix::Multiply(const Matrix& other) const {
  if (dynamic_cast<const TransformationMatrix*>(&other) != nullptr) {
    return Fail("cannot multiply rotation matrix with transformation matrix");
  }
  // A Vector3 is refused here by type; a rotation matrix or a position vector goes on to the shape
  // rules of Product.
  if (dynamic_cast<const RotationMatrix*>(&other) == nullptr && dynamic_cast<const PositionVector*>(&other) == nullptr) {
    return Fail("input type is unknown");
  }
  return Product(Elements(), other.Elements(), Receiver::kRotation);
}

Result<RotationMatrix> RotationMatrix::ToRotm() const { return *this; }

// Reads the matrix as Rz(Alpha) * Ry(Beta) * Rx(Gamma), where r[2][0] is -sin(Beta). For a quarter
// turn about z, r[2][0] is 0 and r[1][0] is 1, which gives Alpha pi/2 and the other angles 0.
Result<EulerAngles> RotationMatrix::ToEul() const {
  const Array& r = rows();
  EulerAngles e(0, 0, 0, EulerAngles::kZYX);
  // At Beta = -pi/2 or pi/2 the first and third turns share one axis and only their combination
  // can be read. Alpha stays 0 and Gamma takes the whole turn. The comparison is exact, so values
  // merely close to 1 or -1 use the general branch.
  if (r[2][0] == 1) {
    e.Beta = -std::numbers::pi / 2;
    e.Gamma = std::atan2(-r[0][1], -r[0][2]);
  } else if (r[2][0] == -1) {
    e.Beta = std::numbers::pi / 2;
    e.Gamma = std::atan2(r[0][1], r[0][2]);
  } else {
    // std::asin keeps Beta within -pi/2 to pi/2, so its cosine is not negative and the divisions
    // below leave the quadrant seen by std::atan2 unchanged.
    e.Beta = -std::asin(r[2][0]);
    const double c = std::cos(e.Beta);
    e.Gamma = std::atan2(r[2][1] / c, r[2][2] / c);
    e.Alpha = std::atan2(r[1][0] / c, r[0][0] / c);
  }
  return e;
}

Result<Quaternion> RotationMatrix::ToQuat() const {
  const transform::Quaternion q = RotationToMatrix4(*this).Quaternion();
  return Quaternion(q.X, q.Y, q.Z, q.W);
}

// The difference of mirrored entries is proportional to the sine of the angle. When all three
// differences are small the angle is near 0 or pi and they no longer give a usable axis, so those
// two cases are handled apart.
Result<AxisAngle> RotationMatrix::ToAxAng() const {
  const Array& r = rows();
  if (std::abs(r[0][1] - r[1][0]) < 0.01 && std::abs(r[0][2] - r[2][0]) < 0.01 &&
      std::abs(r[1][2] - r[2][1]) < 0.01) {
    // Separates the identity from a half turn: off-diagonal sums near 0 and a trace near 3 mean no
    // turn. Any axis would do for angle 0, and x is returned.
    if (std::abs(r[0][1] + r[1][0]) < 0.1 && std::abs(r[0][2] + r[2][0]) < 0.1 &&
        std::abs(r[1][2] + r[2][1]) < 0.1 && std::abs(r[0][0] + r[1][1] + r[2][2] - 3) < 0.1) {
      return AxisAngle(PositionVector(1, 0, 0), 0);
    }
    // A half turn about the unit axis u has the matrix 2 * u * uT - I, so these are the squares
    // and pairwise products of the axis components. For the diagonal (-1, -1, 1) they give zz = 1
    // and the rest 0, hence axis (0, 0, 1).
    const double xx = (r[0][0] + 1) / 2;
    const double yy = (r[1][1] + 1) / 2;
    const double zz = (r[2][2] + 1) / 2;
    const double xy = (r[0][1] + r[1][0]) / 4;
    const double xz = (r[0][2] + r[2][0]) / 4;
    const double yz = (r[1][2] + r[2][1]) / 4;
    PositionVector axis;
    // The largest square is used for the root and as divisor, which keeps the divisor away from 0.
    // On a tie the later axis wins.
    if (xx > yy && xx > zz) {
      // The three squares add up to 1 for an exact half turn, so the largest is at least 1/3. The
      // constant axes here and in the branches below therefore serve input that is not a proper
      // rotation.
      if (xx < 0.01) {
        axis = PositionVector(0, kHalfSqrt2, kHalfSqrt2);
      } else {
        axis.X = std::sqrt(xx);
        axis.Y = xy / axis.X;
        axis.Z = xz / axis.X;
      }
    } else if (yy > zz) {
      if (yy < 0.01) {
        axis = PositionVector(kHalfSqrt2, 0, kHalfSqrt2);
      } else {
        axis.Y = std::sqrt(yy);
        axis.X = xy / axis.Y;
        axis.Z = yz / axis.Y;
      }
    } else {
      if (zz < 0.01) {
        axis = PositionVector(kHalfSqrt2, kHalfSqrt2, 0);
      } else {
        axis.Z = std::sqrt(zz);
        axis.X = xz / axis.Z;
        axis.Y = yz / axis.Z;
      }
    }
    return AxisAngle(axis, std::numbers::pi);
  }
  // These differences are 2 * sin(angle) times the unit axis, so dividing by their length s leaves
  // the axis.
  const double dx = r[2][1] - r[1][2];
  const double dy = r[0][2] - r[2][0];
  const double dz = r[1][0] - r[0][1];
  double s = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (std::abs(s) < 0.001) {
    s = 1;
  }
  // The angle is the arc cosine of (trace - 1) / 2, written through std::asin, and lies in 0 to
  // pi. For a quarter turn about z the trace is 1, the argument 0 and the angle pi/2.
  return AxisAngle(PositionVector(dx / s, dy / s, dz / s),
                   std::numbers::pi / 2 - std::asin((r[0][0] + r[1][1] + r[2][2] - 1) / 2));
}

Result<RotationMatrix> RotationMatrix::ToFrame(const TransformTree& tree, std::string_view from,
                                               std::string_view to) const {
  auto frame = tree.GetFrame(from);
  if (!frame) {
    return std::unexpected(frame.error());
  }
  auto t = (*frame)->ToFrame(tree, to);
  if (!t) {
    return std::unexpected(t.error());
  }
  // An orientation has no position, so the translation between the frames is dropped and just the
  // rotation is applied, on the left.
  const RotationMatrix rotation = t->GetRotation();
  return RotationMatrix(Mul3(rotation.rows(), rows()));
}

std::string RotationMatrix::MarshalJSON() const { return ElementsJSON(elements_); }

// ---------------------------------------------------------------------------
// Transformation matrix.

TransformationMatrix::TransformationMatrix(const Array& rows) : elements_(rows) {}
TransformationMatrix::TransformationMatrix(const transform::Matrix4& m) {
  Array rows{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      rows[i][j] = m(i, j);
    }
  }
  elements_ = detail::LazyElements<4>(rows);
}

Rows TransformationMatrix::Elements() const { return ToRows(rows()); }
double TransformationMatrix::At(int r, int c) const { return rows()[r][c]; }
transform::Matrix4 TransformationMatrix::Matrix4() const { return ToMatrix4(rows()); }

RotationMatrix TransformationMatrix::GetRotation() const { return RotationFromMatrix4(Matrix4()); }
// The translation is the fourth column.
PositionVector TransformationMatrix::GetPosition() const { return {At(0, 3), At(1, 3), At(2, 3)}; }

Result<std::shared_ptr<Matrix>> TransformationMatrix::Multiply(const Matrix& other) const {
  // Tested before the general path because a position has three rows and the matrix four columns.
  // The added 1 is what brings the translation into the result.
  if (const auto* p = dynamic_cast<const PositionVector*>(&other); p != nullptr) {
    return Product(Elements(), {{p->X}, {p->Y}, {p->Z}, {1}}, Receiver::kTransformation);
  }
  // A rotation matrix passes this type test but is then refused by Product, as its 3 rows do not
  // match 4 columns. A Vector3 is refused here.
  if (dynamic_cast<const TransformationMatrix*>(&other) == nullptr &&
      dynamic_cast<const RotationMatrix*>(&other) == nullptr) {
    return Fail("input type(s) are invalid");
  }
  return Product(Elements(), other.Elements(), Receiver::kTransformation);
}

TransformationMatrix TransformationMatrix::Inverse() const { return TransformationMatrix(Matrix4().Inverse()); }

Result<TransformationMatrix> TransformationMatrix::ToFrame(const TransformTree& tree, std::string_view from,
                                                           std::string_view to) const {
  // Equal names return at once, without checking that the tree knows the frame.
  if (from == to) {
    return *this;
  }
  // The target lies above, so the path from this frame up to it is used as it is.
  if (tree.IsDescendant(from, to)) {
    auto chain = Chain(tree, from, to, false);
    if (!chain) {
      return std::unexpected(chain.error());
    }
    return Dot(*chain, *this);
  }
  // The target lies below. The path is collected from the target up to this frame and then
  // inverted.
  if (tree.IsAncestor(from, to)) {
    auto chain = Chain(tree, to, from, true);
    if (!chain) {
      return std::unexpected(chain.error());
    }
    return Dot(*chain, *this);
  }
  // Neither frame is above the other, so the path goes up to a shared ancestor and down again.
  auto common = tree.GetCommonstring(from, to);
  if (!common) {
    return std::unexpected(common.error());
  }
  auto down = Chain(tree, to, *common, true);
  if (!down) {
    return std::unexpected(down.error());
  }
  auto up = Chain(tree, from, *common, false);
  if (!up) {
    return std::unexpected(up.error());
  }
  // Read from the right: this transform, then up from the source to the common frame, then down to
  // the target. Swapping the two chains would apply the inverted one in the wrong frame.
  return Dot(Dot(*down, *up), *this);
}

std::string TransformationMatrix::MarshalJSON() const { return ElementsJSON(elements_); }

// ---------------------------------------------------------------------------
// Quaternion.

Result<RotationMatrix> Quaternion::ToRotm() const {
  return RotationFromMatrix4(transform::Quaternion{.X = X, .Y = Y, .Z = Z, .W = W}.Matrix4());
}

// Gives the same Z-Y-X angles as RotationMatrix::ToEul without building the matrix. The formulas
// assume a unit quaternion; nothing is normalised here.
Result<EulerAngles> Quaternion::ToEul() const {
  EulerAngles e(0, 0, 0, EulerAngles::kZYX);
  e.Alpha = std::atan2(2 * (X * Y + W * Z), 1 - 2 * (Y * Y + Z * Z));
  const double sinBeta = 2 * (W * Y - X * Z);
  // Rounding can push the sine slightly past 1, where std::asin would give NaN. With Y and W both
  // 0.7072 it is about 1.0003, and Beta becomes pi/2.
  e.Beta = std::abs(sinBeta) >= 1 ? std::copysign(std::numbers::pi / 2, sinBeta) : std::asin(sinBeta);
  e.Gamma = std::atan2(2 * (W * X + Y * Z), 1 - 2 * (X * X + Y * Y));
  return e;
}

Result<Quaternion> Quaternion::ToQuat() const { return *this; }

Result<AxisAngle> Quaternion::ToAxAng() const {
  return Then(ToRotm(), [](const RotationMatrix& r) { return r.ToAxAng(); });
}

// A quaternion and its negative describe the same matrix, so the sign of the input does not
// survive this route.
Result<Quaternion> Quaternion::ToFrame(const TransformTree& tree, std::string_view from, std::string_view to) const {
  return Then(Then(ToRotm(), [&](const RotationMatrix& r) { return r.ToFrame(tree, from, to); }),
              [](const RotationMatrix& r) { return r.ToQuat(); });
}

Result<std::string> Quaternion::MarshalJSON() const { return Encode({{"x", X}, {"y", Y}, {"z", Z}, {"w", W}}); }

Status Quaternion::UnmarshalJSON(std::string_view text) {
  auto q = ReadQuaternion(text);
  if (!q) {
    return std::unexpected(q.error());
  }
  *this = *q;
  return Ok();
}

Result<Quaternion> ReadQuaternion(std::string_view text) {
  auto json = ParseText(text);
  if (!json) {
    return std::unexpected(json.error());
  }
  if (!json->is_object()) {
    return Fail("invalid quaternion");
  }
  // A missing w also reads as 0, so an empty object gives four zeros, not the identity rotation.
  Quaternion q;
  double* fields[] = {&q.X, &q.Y, &q.Z, &q.W};
  const char* keys[] = {"x", "y", "z", "w"};
  for (int i = 0; i < 4; ++i) {
    auto value = CheckValue(*json, keys[i]);
    if (!value) {
      return std::unexpected(value.error());
    }
    *fields[i] = *value;
  }
  return q;
}

// ---------------------------------------------------------------------------
// Axis and angle.

Result<RotationMatrix> AxisAngle::ToRotm() const {
  // The axis is normalised here, so its stored length does not matter.
  const PositionVector u = Axis.UnitVector();
  const double c = std::cos(Angle);
  const double s = std::sin(Angle);
  const double t = 1 - c;
  const double x = u.X, y = u.Y, z = u.Z;
  // The usual axis-angle formula, with t = 1 - cos. For axis (0, 0, 2) and angle pi/2, u is (0, 0,
  // 1) and the rows are (0, -1, 0), (1, 0, 0), (0, 0, 1).
  return RotationMatrix(Array3{{
      {c + t * x * x, t * x * y - s * z, t * x * z + s * y},
      {t * x * y + s * z, c + t * y * y, t * y * z - s * x},
      {t * x * z - s * y, t * y * z + s * x, c + t * z * z},
  }});
}

Result<EulerAngles> AxisAngle::ToEul() const {
  return Then(ToRotm(), [](const RotationMatrix& r) { return r.ToEul(); });
}

Result<Quaternion> AxisAngle::ToQuat() const {
  return Then(ToRotm(), [](const RotationMatrix& r) { return r.ToQuat(); });
}

Result<AxisAngle> AxisAngle::ToAxAng() const { return *this; }

// The result is rebuilt from a matrix, so its angle falls in 0 to pi. Where the frames do not
// differ in rotation, 3 * pi / 2 about z comes back as pi/2 about -z.
Result<AxisAngle> AxisAngle::ToFrame(const TransformTree& tree, std::string_view from, std::string_view to) const {
  return Then(Then(ToRotm(), [&](const RotationMatrix& r) { return r.ToFrame(tree, from, to); }),
              [](const RotationMatrix& r) { return r.ToAxAng(); });
}

Result<std::string> AxisAngle::MarshalJSON() const {
  return Encode({{"axis", {{"x", Axis.X}, {"y", Axis.Y}, {"z", Axis.Z}}}, {"angle", Angle}});
}

Status AxisAngle::UnmarshalJSON(std::string_view text) {
  auto json = ParseText(text);
  if (!json) {
    return std::unexpected(json.error());
  }
  if (!json->is_object()) {
    return Fail("invalid axis angle");
  }
  // Starts from a default value, not from this object, so a field that is absent or null is reset
  // and does not keep its old value.
  AxisAngle out;
  if (auto it = json->find("axis"); it != json->end() && !it->is_null()) {
    // Writing the axis back to text lets it follow the same lenient rules as a standalone vector,
    // including "nan" strings and missing keys.
    auto axis = ReadPositionVector(it->dump());
    if (!axis) {
      return std::unexpected(axis.error());
    }
    out.Axis = *axis;
  }
  if (auto it = json->find("angle"); it != json->end() && !it->is_null()) {
    // Stricter than the axis components: a string such as "nan" is refused.
    if (!it->is_number()) {
      return Fail("the angle field is not a number");
    }
    out.Angle = it->get<double>();
  }
  *this = out;
  return Ok();
}

// ---------------------------------------------------------------------------
// Euler angles.

Result<RotationMatrix> EulerAngles::ToRotm() const {
  // UnmarshalJSON accepts whatever fits an int, so the table index is checked here, before the
  // cast to an unsigned type.
  if (Seq < 0 || Seq >= static_cast<int>(kSequences.size())) {
    return std::unexpected(UnknownSequence());
  }
  const auto& axes = kSequences[static_cast<std::size_t>(Seq)];
  // The product is R1(Alpha) * R2(Beta) * R3(Gamma) for the three listed axes, so a column vector
  // meets the Gamma turn first.
  return RotationMatrix(
      Mul3(Mul3(Elementary(axes[0], Alpha), Elementary(axes[1], Beta)), Elementary(axes[2], Gamma)));
}

Result<EulerAngles> EulerAngles::ToEul() const { return *this; }

Result<Quaternion> EulerAngles::ToQuat() const {
  if (Seq != kZYX) {
    return Then(ToRotm(), [](const RotationMatrix& r) { return r.ToQuat(); });
  }
  // For Z-Y-X the half-angle products give the quaternion directly, in the order X, Y, Z, W. With
  // Alpha = pi and the others 0, ca is 0 and sa is 1, so the result is (0, 0, 1, 0).
  const double ca = std::cos(Alpha / 2), sa = std::sin(Alpha / 2);
  const double cb = std::cos(Beta / 2), sb = std::sin(Beta / 2);
  const double cg = std::cos(Gamma / 2), sg = std::sin(Gamma / 2);
  return Quaternion(ca * sg * cb - sa * cg * sb, sg * cb * sa + ca * cg * sb, cg * cb * sa - ca * sg * sb,
                    sg * sb * sa + ca * cg * cb);
}

Result<AxisAngle> EulerAngles::ToAxAng() const {
  return Then(ToRotm(), [](const RotationMatrix& r) { return r.ToAxAng(); });
}

Result<EulerAngles> EulerAngles::ToZYX() const {
  // Returned as they are, so angles outside the range that ToEul produces stay outside it.
  if (Seq == kZYX) {
    return *this;
  }
  return Then(ToRotm(), [](const RotationMatrix& r) { return r.ToEul(); });
}

Result<EulerAngles> EulerAngles::ToFrame(const TransformTree& tree, std::string_view from, std::string_view to) const {
  // Whatever sequence the angles came in, the moved result is in Z-Y-X order, because
  // RotationMatrix::ToEul produces that one.
  auto moved = Then(Then(ToZYX(), [](const EulerAngles& e) { return e.ToRotm(); }),
                    [&](const RotationMatrix& r) { return r.ToFrame(tree, from, to); });
  return Then(std::move(moved), [](const RotationMatrix& r) { return r.ToEul(); });
}

Result<std::string> EulerAngles::MarshalJSON() const {
  return Encode({{"alpha", Alpha}, {"beta", Beta}, {"gamma", Gamma}, {"seq", Seq}});
}

Status EulerAngles::UnmarshalJSON(std::string_view text) {
  auto json = ParseText(text);
  if (!json) {
    return std::unexpected(json.error());
  }
  if (!json->is_object()) {
    return Fail("invalid euler angles");
  }
  EulerAngles out;
  double* fields[] = {&out.Alpha, &out.Beta, &out.Gamma};
  const char* keys[] = {"alpha", "beta", "gamma"};
  for (int i = 0; i < 3; ++i) {
    if (auto it = json->find(keys[i]); it != json->end() && !it->is_null()) {
      if (!it->is_number()) {
        return Fail("the {} field is not a number", keys[i]);
      }
      *fields[i] = it->get<double>();
    }
  }
  if (auto it = json->find("seq"); it != json->end() && !it->is_null()) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each
    // kind needs checking against just one limit of int. With a 32-bit int, 10 and -1 pass and
    // 3000000000 is refused, as is 3.0, which is stored as a float. A value outside the sequence
    // table passes here and fails later in ToRotm.
    const bool fits = it->is_number_unsigned()
                          ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                          : it->is_number_integer() && it->get<std::int64_t>() >= std::numeric_limits<int>::min();
    if (!fits) {
      return Fail("the seq field is not an integer");
    }
    out.Seq = static_cast<int>(it->get<std::int64_t>());
  }
  *this = out;
  return Ok();
}

}  // namespace tarvo::vectormaths
