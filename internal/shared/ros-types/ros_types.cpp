/*
 * Reads and writes ROS message records as JSON and converts the geometric ones to the maths types.
 * One Visit overload per record names its members in writing order, and both directions run on it:
 * ToValue builds ordered JSON from the visited members, ReadValue fills them. Both recurse through
 * optionals, lists, arrays and nested records, with overloads of their own where a plain walk will
 * not do, such as a cloud's bytes. The four public templates at the end only wrap these, and they
 * exist for the types instantiated there.
 */
#include "internal/shared/ros-types/ros_types.h"

#include <cmath>
#include <concepts>
#include <type_traits>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control_json.h"
#include "corelib/strings/strings.h"
#include "corelib/transform/transform_json.h"
#include "internal/shared/ros-types/ros_types_json.h"

namespace tarvo::ros_types {

// ---------------------------------------------------------------------------
// Conversions to the maths types

transform::Matrix4 Point::ToMatrix4() const { return transform::Vector3{X, Y, Z}.Matrix4(); }
transform::Vector3 Point::ToTransformVector3() const { return {X, Y, Z}; }
transform::Vector3 Vector3::ToTransformVector3() const { return {X, Y, Z}; }
transform::Quaternion Quaternion::ToTransformQuaternion() const { return {X, Y, Z, W}; }

// Both parts are required, with no identity or origin put in for a missing one. Position is
// checked first, so a pose with neither reports the position.
Result<transform::Matrix4> Pose::ToMatrix4() const {
  if (!Position) {
    return Fail("pose has no position");
  }
  if (!Orientation) {
    return Fail("pose has no orientation");
  }
  return transform::NewMatrix4FromQuaternionAndTranslation(Orientation->ToTransformQuaternion(),
                                                           Position->ToTransformVector3());
}

PoseStamped CreatePoseStampedMessage() {
  PoseStamped p;
  p.Header = ros_types::Header{.Seq = 0, .Stamp = Time{}, .FrameId = "pose"};
  // W = 1 makes this the identity rotation. Four zeros would be no rotation at all.
  p.Pose = ros_types::Pose{.Position = Point{0, 0, 0}, .Orientation = Quaternion{0, 0, 0, 1}};
  return p;
}

PC2Meta PC2::Meta() const {
  // Everything but Data, so the point bytes are not copied. Designated initializers must follow
  // the declaration order of PC2Meta, which a reordering there has to respect.
  return PC2Meta{.Fields = Fields,
                 .Header = Header,
                 .Height = Height,
                 .Is_bigendian = Is_bigendian,
                 .Is_dense = Is_dense,
                 .Point_step = Point_step,
                 .Row_step = Row_step,
                 .Width = Width};
}

bool LaserScan::operator==(const LaserScan& o) const {
  // Ranges sit behind a pointer, so two scans with separate but equal lists must compare by
  // content. When either is null, comparing the pointers is true only if both are.
  const bool same_ranges = (Ranges == nullptr || o.Ranges == nullptr) ? Ranges == o.Ranges : *Ranges == *o.Ranges;
  return same_ranges && Header == o.Header && AngleMin == o.AngleMin && AngleMax == o.AngleMax &&
         AngleIncrement == o.AngleIncrement && TimeIncrement == o.TimeIncrement && ScanTime == o.ScanTime &&
         RangeMin == o.RangeMin && RangeMax == o.RangeMax && Intensities == o.Intensities;
}

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using transform::internal::Member;

// Drops const, so that one Visit serves the writers, which pass a const record, and the readers,
// which pass one they fill. The match is exact: types that merely convert to T do not qualify.
template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// ---------------------------------------------------------------------------
// The members of each record, in writing order: f(key, member). Time, PC2
// and LaserScan's ranges have readers or writers of their own below.

template <class R> requires Is<R, Time>
void Visit(R& r, auto&& f) { f("sec", r.Sec); f("nsec", r.NSec); }

// The strings are the JSON keys for both directions, so changing one changes what is written and
// what is accepted. The order of the calls is the order of the output and also decides which of
// several bad members is reported.
template <class R> requires Is<R, Header>
void Visit(R& r, auto&& f) { f("seq", r.Seq); f("stamp", r.Stamp); f("frame_id", r.FrameId); }

// Point and Vector3 are separate types with the same JSON form.
template <class R> requires(Is<R, Point> || Is<R, Vector3>)
void Visit(R& r, auto&& f) { f("x", r.X); f("y", r.Y); f("z", r.Z); }

template <class R> requires Is<R, Quaternion>
void Visit(R& r, auto&& f) { f("x", r.X); f("y", r.Y); f("z", r.Z); f("w", r.W); }

template <class R> requires Is<R, Pose>
void Visit(R& r, auto&& f) { f("position", r.Position); f("orientation", r.Orientation); }

template <class R> requires Is<R, PoseStamped>
void Visit(R& r, auto&& f) { f("header", r.Header); f("pose", r.Pose); }

// Each entry of poses goes through the list overloads and from there to the Visit of its own type.
template <class R> requires(Is<R, PoseArray> || Is<R, Path>)
void Visit(R& r, auto&& f) { f("header", r.Header); f("poses", r.Poses); }

template <class R> requires Is<R, PoseWithCovariance>
void Visit(R& r, auto&& f) { f("pose", r.Pose); f("covariance", r.Covariance); }

template <class R> requires Is<R, Twist>
void Visit(R& r, auto&& f) { f("linear", r.Linear); f("angular", r.Angular); }

template <class R> requires Is<R, TwistWithCovariance>
void Visit(R& r, auto&& f) { f("twist", r.Twist); f("covariance", r.Covariance); }

template <class R> requires Is<R, Odometry>
void Visit(R& r, auto&& f) {
  f("header", r.Header);
  f("child_frame_id", r.Child_frame_id);
  f("pose", r.Pose);
  f("twist", r.Twist);
}

template <class R> requires Is<R, Transform>
void Visit(R& r, auto&& f) { f("translation", r.Translation); f("rotation", r.Rotation); }

template <class R> requires Is<R, TransformStamped>
void Visit(R& r, auto&& f) { f("header", r.Header); f("child_frame_id", r.ChildFrameId); f("transform", r.Transform); }

template <class R> requires Is<R, TransformsMessage>
void Visit(R& r, auto&& f) { f("transforms", r.Transforms); }

template <class R> requires Is<R, Imu>
void Visit(R& r, auto&& f) {
  f("header", r.Header);
  f("orientation", r.Orientation);
  f("orientation_covariance", r.OrientationCovariance);
  f("angular_velocity", r.AngularVelocity);
  f("angular_velocity_covariance", r.AngularVelocityCovariance);
  f("linear_acceleration", r.LinearAcceleration);
  f("linear_acceleration_covariance", r.LinearAccelerationCovariance);
}

template <class R> requires Is<R, NavSatStatus>
void Visit(R& r, auto&& f) { f("status", r.Status); f("service", r.Service); }

template <class R> requires Is<R, NavSatFix>
void Visit(R& r, auto&& f) {
  f("header", r.Header);
  f("status", r.Status);
  f("latitude", r.Latitude);
  f("longitude", r.Longitude);
  f("altitude", r.Altitude);
  f("position_covariance", r.PositionCovariance);
  f("position_covariance_type", r.PositionCovarianceType);
}

template <class R> requires Is<R, GeoPoint>
void Visit(R& r, auto&& f) { f("latitude", r.Latitude); f("longitude", r.Longitude); f("altitude", r.Altitude); }

template <class R> requires Is<R, GeoPose>
void Visit(R& r, auto&& f) { f("position", r.Position); f("orientation", r.Orientation); }

template <class R> requires Is<R, GeoPoseStamped>
void Visit(R& r, auto&& f) { f("header", r.Header); f("pose", r.Pose); }

template <class R> requires Is<R, GeoPolygon>
void Visit(R& r, auto&& f) { f("points", r.Points); }

template <class R> requires Is<R, PolygonStamped>
void Visit(R& r, auto&& f) { f("header", r.Header); f("polygon", r.Polygon); }

template <class R> requires Is<R, LaserScan>
void Visit(R& r, auto&& f) {
  f("header", r.Header);
  f("angle_min", r.AngleMin);
  f("angle_max", r.AngleMax);
  f("angle_increment", r.AngleIncrement);
  f("time_increment", r.TimeIncrement);
  f("scan_time", r.ScanTime);
  f("range_min", r.RangeMin);
  f("range_max", r.RangeMax);
  // Held as a shared JSON list and not as numbers, so this member takes the shared_ptr overloads
  // of ToValue and ReadValue.
  f("ranges", r.Ranges);
  f("intensities", r.Intensities);
}

template <class R> requires Is<R, MapMetaData>
void Visit(R& r, auto&& f) {
  f("map_load_time", r.MapLoadTime);
  f("resolution", r.Resolution);
  f("width", r.Width);
  f("height", r.Height);
  f("origin", r.Origin);
}

// The key "info" differs from the member's name, and data is written before the header.
template <class R> requires Is<R, OccupancyGrid>
void Visit(R& r, auto&& f) { f("data", r.Data); f("header", r.Header); f("info", r.MapMetaData); }

template <class R> requires Is<R, PointField>
void Visit(R& r, auto&& f) { f("name", r.Name); f("offset", r.Offset); f("datatype", r.Datatype); f("count", r.Count); }

// The members of a cloud after its data (PC2) or of its metadata (PC2Meta).
template <class R> requires(Is<R, PC2> || Is<R, PC2Meta>)
void Visit(R& r, auto&& f) {
  // Data is left out here, so a PC2Meta read from a whole cloud ignores its bytes, and the PC2
  // overloads have to treat "data" themselves.
  f("fields", r.Fields);
  f("header", r.Header);
  f("height", r.Height);
  f("is_bigendian", r.Is_bigendian);
  f("is_dense", r.Is_dense);
  f("point_step", r.Point_step);
  f("row_step", r.Row_step);
  f("width", r.Width);
}

// A type is a record once a Visit accepts it. The overload has to stand above this concept:
// argument-dependent lookup does not reach into the unnamed namespace, so one added further down
// would not be found.
template <class R>
concept Record = requires(R& r) { Visit(r, [](const char*, auto&) {}); };

// ---------------------------------------------------------------------------
// Writing

OJson ToValue(double v) { return OJson(v); }
// Through the double overload a float would be widened first, 0.1f to 0.10000000149011612; here
// FloatToJSONNumber gets the float itself.
OJson ToValue(float v) { return OJson(transform::internal::FloatToJSONNumber(v)); }
OJson ToValue(bool v) { return OJson(v); }
OJson ToValue(const std::string& v) { return OJson(v); }
// Covers integers of any width by widening to 64 bits with their sign kept. bool is shut out
// because it counts as integral and has an overload of its own.
template <class T> requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
OJson ToValue(T v) {
  if constexpr (std::is_signed_v<T>) {
    return OJson(static_cast<std::int64_t>(v));
  } else {
    return OJson(static_cast<std::uint64_t>(v));
  }
}
// This is the maths type, whose JSON form transform decides. The Vector3 of this namespace is a
// record and goes through Visit instead.
OJson ToValue(const transform::Vector3& v) { return transform::ToJSON(v); }
OJson ToValue(const transform::Quaternion& q) { return transform::ToJSON(q); }
OJson ToValue(const std::shared_ptr<const Json>& ranges) { return ranges ? OJson(*ranges) : OJson(nullptr); }
// Declared ahead because the templates below call one another, as with an optional record that
// holds a list of records. A call inside a template finds only the overloads declared before it,
// for the reason given at Record.
template <Record R>
OJson ToValue(const R& r);
OJson ToValue(const PC2& r);
template <class T>
OJson ToValue(const std::optional<T>& v);
template <class T>
OJson ToValue(const std::vector<T>& v);
template <std::size_t N>
OJson ToValue(const std::array<double, N>& v);

template <class T>
OJson ToValue(const std::optional<T>& v) {
  // An unset member is still written, as null, so the keys of a record do not depend on its
  // contents.
  return v ? ToValue(*v) : OJson(nullptr);
}

template <class T>
OJson ToValue(const std::vector<T>& v) {
  OJson out = OJson::array();
  for (const T& e : v) out.push_back(ToValue(e));
  return out;
}

template <std::size_t N>
OJson ToValue(const std::array<double, N>& v) {
  OJson out = OJson::array();
  for (double e : v) out.push_back(e);
  return out;
}

template <Record R>
OJson ToValue(const R& r) {
  OJson out = OJson::object();
  // ordered_json keeps keys in the order they are inserted, which is how the order in Visit
  // reaches the output.
  Visit(r, [&](const char* key, const auto& member) { out[key] = ToValue(member); });
  return out;
}

// PC2 satisfies Record as well, but a non-template overload wins over a template for the same
// argument. Without it a cloud would be written without its data.
OJson ToValue(const PC2& r) {
  OJson out = OJson::object();
  // Base64 text for the bytes, put in first so that "data" leads the object. Unset data is null,
  // which keeps it apart from data that is set but empty.
  out["data"] = r.Data ? OJson(types::internal::EncodeBase64(*r.Data)) : OJson(nullptr);
  Visit(r, [&](const char* key, const auto& member) { out[key] = ToValue(member); });
  return out;
}

// ---------------------------------------------------------------------------
// Reading: each reader leaves its target alone for null.

Status ReadValue(const Json& j, std::string_view field, double& out) {
  return transform::internal::ReadDouble(j, field, out);
}
Status ReadValue(const Json& j, std::string_view field, float& out) {
  return transform::internal::ReadFloat(j, field, out);
}
Status ReadValue(const Json& j, std::string_view field, bool& out) {
  return transform::internal::ReadBool(j, field, out);
}
Status ReadValue(const Json& j, std::string_view field, std::string& out) {
  return transform::internal::ReadString(j, field, out);
}
template <class T> requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Status ReadValue(const Json& j, std::string_view field, T& out) {
  return transform::internal::ReadInteger(j, field, out);
}

// The field name is not used: the error is passed on as transform words it.
Status ReadValue(const Json& j, std::string_view, transform::Vector3& out) {
  if (j.is_null()) return Ok();
  auto v = transform::Vector3FromJSONValue(j);
  if (!v) return Fail(v.error());
  out = *v;
  return Ok();
}

Status ReadValue(const Json& j, std::string_view, transform::Quaternion& out) {
  if (j.is_null()) return Ok();
  auto q = transform::QuaternionFromJSONValue(j);
  if (!q) return Fail(q.error());
  out = *q;
  return Ok();
}

Status ReadValue(const Json& j, std::string_view field, std::shared_ptr<const Json>& out) {
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Fail(transform::internal::TypeError(j, field, "[]interface {}"));
  // Only the outer type is checked; the entries are kept as they came, whatever they are. The list
  // is const, so copies of a scan can share it.
  out = std::make_shared<const Json>(j);
  return Ok();
}

// Seconds as a number, or {"sec", "nsec"}.
Status ReadValue(const Json& j, std::string_view field, Time& out) {
  if (j.is_null()) return Ok();
  if (j.is_number()) {
    // The range is tested as a double before the cast, since converting an out-of-range double to
    // an integer is undefined. Written as a negated "inside", the test also refuses NaN, for which
    // every comparison is false.
    const double ns = j.get<double>() * 1e9;
    // int64 holds [-2^63, 2^63).
    if (!(ns >= -9223372036854775808.0 && ns < 9223372036854775808.0)) {
      return Fail(transform::internal::TypeError(j, field, "Time"));
    }
    const auto n = static_cast<std::int64_t>(ns);  // toward zero
    const double secs = static_cast<double>(n / 1'000'000'000) + static_cast<double>(n % 1'000'000'000) / 1e9;
    // 1.5 gives Sec 1 and NSec 500000000; -1.5 gives -1 and -500000000, both parts carrying the
    // sign. NSec is what Sec leaves of n, so the two always add up to n again.
    out.Sec = static_cast<std::int64_t>(std::trunc(secs));
    out.NSec = n - out.Sec * 1'000'000'000;
    return Ok();
  }
  if (!j.is_object()) return Fail(transform::internal::TypeError(j, field, "Time"));
  // Filled on the side and copied at the end, so a bad "nsec" does not leave a new Sec beside an
  // old NSec.
  Time t;
  if (auto s = ReadValue(Member(j, "sec"), "sec", t.Sec); !s) return s;
  if (auto s = ReadValue(Member(j, "nsec"), "nsec", t.NSec); !s) return s;
  out = t;
  return Ok();
}

// Declared ahead for the same reason as the writers. The PC2 and Time readers are not templates
// and so win over the one for records.
template <Record R>
Status ReadValue(const Json& j, std::string_view field, R& out);
Status ReadValue(const Json& j, std::string_view field, PC2& out);
template <class T>
Status ReadValue(const Json& j, std::string_view field, std::optional<T>& out);
template <class T>
Status ReadValue(const Json& j, std::string_view field, std::vector<T>& out);
template <std::size_t N>
Status ReadValue(const Json& j, std::string_view field, std::array<double, N>& out);

template <class T>
Status ReadValue(const Json& j, std::string_view field, std::optional<T>& out) {
  // Null does not clear an optional that is already set; it keeps its value.
  if (j.is_null()) return Ok();
  // Starts from a new T, so an object replaces the former value as a whole and is not merged into
  // it. On failure the former value stays.
  T value{};
  if (auto s = ReadValue(j, field, value); !s) return s;
  out = std::move(value);
  return Ok();
}

template <class T>
Status ReadValue(const Json& j, std::string_view field, std::vector<T>& out) {
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Fail(transform::internal::TypeError(j, field, "list"));
  std::vector<T> values;
  values.reserve(j.size());
  for (const auto& e : j) {
    // A null entry in a list of records leaves this default in place, so it becomes an empty
    // record and the list keeps its length.
    T value{};
    if (auto s = ReadValue(e, field, value); !s) return s;
    values.push_back(std::move(value));
  }
  // The target changes only once every entry has been read: a list replaces the former one
  // entirely or not at all.
  out = std::move(values);
  return Ok();
}

template <std::size_t N>
Status ReadValue(const Json& j, std::string_view field, std::array<double, N>& out) {
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Fail(transform::internal::TypeError(j, field, fmt::format("[{}]float64", N)));
  // The length must be exact, with no padding or cutting: for N = 9, lists of 8 and of 10 both
  // fail.
  if (j.size() != N) {
    return Fail("cannot unmarshal a list of {} numbers into {}: expected {}", j.size(), field, N);
  }
  std::array<double, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    if (auto s = ReadValue(j[i], field, values[i]); !s) return s;
  }
  out = values;
  return Ok();
}

template <Record R>
Status ReadMembers(const Json& j, R& out) {
  Status status = Ok();
  Visit(out, [&](const char* key, auto& member) {
    // Visit cannot be stopped midway, so after the first failure the remaining members are passed
    // over and that first error is returned. Members read before it keep their new values. Keys
    // that no Visit names are never looked at.
    if (status) status = ReadValue(Member(j, key), key, member);
  });
  return status;
}

template <Record R>
Status ReadValue(const Json& j, std::string_view field, R& out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(transform::internal::TypeError(j, field, "object"));
  return ReadMembers(j, out);
}

Status ReadValue(const Json& j, std::string_view field, PC2& out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(transform::internal::TypeError(j, field, "object"));
  const Json& data = Member(j, "data");
  if (data.is_array()) {
    // The bytes one by one, as some writers give them.
    if (data.size() > kMaxPC2ListBytes) {
      return Fail("data has {} bytes, more than {} as a list", data.size(), kMaxPC2ListBytes);
    }
    std::string bytes;
    bytes.reserve(data.size());
    for (const Json& b : data) {
      // is_number_integer holds for signed and unsigned numbers but not for 1.0, so 0 to 255 pass
      // while -1, 256 and 1.0 are refused. The type is tested first because get on a string would
      // throw.
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
        return Fail(transform::internal::TypeError(b, "data", "uint8"));
      }
      bytes.push_back(static_cast<char>(b.get<std::int64_t>()));
    }
    out.Data = std::move(bytes);
  } else if (!data.is_null()) {
    if (!data.is_string()) return Fail(transform::internal::TypeError(data, "data", "[]uint8"));
    // get_ref borrows the text from the JSON value, which saves copying a large cloud before
    // decoding.
    auto bytes = strings::Base64Decode(data.get_ref<const std::string&>());
    if (!bytes) return Fail(bytes.error());
    out.Data = std::move(*bytes);
  }
  // The members other than data come last, so an error in one of them is returned with out.Data
  // already replaced.
  return ReadMembers(j, out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Public forms

template <class T>
nlohmann::ordered_json ToJSON(const T& record) {
  return ToValue(record);
}

template <class T>
Status FromJSON(const nlohmann::json& j, T& record) {
  // Reads into the caller's record, so members given as null keep what they held. "value" stands
  // for the unnamed top level in error texts.
  return ReadValue(j, "value", record);
}

template <class T>
Result<std::string> MarshalJSON(const T& record) {
  return transform::WriteOrderedJSON(ToValue(record));
}

template <class T>
Result<T> UnmarshalJSON(std::string_view text) {
  auto j = transform::ParseJSON(text);
  if (!j) return Fail(j.error());
  T record{};
  // The text "null" is accepted and gives a default record, because every reader takes null as
  // nothing to read.
  if (auto s = ReadValue(*j, "value", record); !s) return Fail(s.error());
  return record;
}

// The templates are defined in this source file, so other files can link only against the types
// instantiated here. A new record needs a line in the list as well as its Visit.
#define TARVO_ROS_TYPES_INSTANTIATE(T)                                   \
  template nlohmann::ordered_json ToJSON<T>(const T&);                   \
  template Status FromJSON<T>(const nlohmann::json&, T&);                \
  template Result<std::string> MarshalJSON<T>(const T&);                 \
  template Result<T> UnmarshalJSON<T>(std::string_view);

TARVO_ROS_TYPES_INSTANTIATE(Time)
TARVO_ROS_TYPES_INSTANTIATE(Header)
TARVO_ROS_TYPES_INSTANTIATE(Point)
TARVO_ROS_TYPES_INSTANTIATE(Vector3)
TARVO_ROS_TYPES_INSTANTIATE(Quaternion)
TARVO_ROS_TYPES_INSTANTIATE(Pose)
TARVO_ROS_TYPES_INSTANTIATE(PoseStamped)
TARVO_ROS_TYPES_INSTANTIATE(PoseArray)
TARVO_ROS_TYPES_INSTANTIATE(Path)
TARVO_ROS_TYPES_INSTANTIATE(PoseWithCovariance)
TARVO_ROS_TYPES_INSTANTIATE(Twist)
TARVO_ROS_TYPES_INSTANTIATE(TwistWithCovariance)
TARVO_ROS_TYPES_INSTANTIATE(Odometry)
TARVO_ROS_TYPES_INSTANTIATE(Transform)
TARVO_ROS_TYPES_INSTANTIATE(TransformStamped)
TARVO_ROS_TYPES_INSTANTIATE(TransformsMessage)
TARVO_ROS_TYPES_INSTANTIATE(Imu)
TARVO_ROS_TYPES_INSTANTIATE(NavSatStatus)
TARVO_ROS_TYPES_INSTANTIATE(NavSatFix)
TARVO_ROS_TYPES_INSTANTIATE(GeoPoint)
TARVO_ROS_TYPES_INSTANTIATE(GeoPose)
TARVO_ROS_TYPES_INSTANTIATE(GeoPoseStamped)
TARVO_ROS_TYPES_INSTANTIATE(GeoPolygon)
TARVO_ROS_TYPES_INSTANTIATE(PolygonStamped)
TARVO_ROS_TYPES_INSTANTIATE(LaserScan)
TARVO_ROS_TYPES_INSTANTIATE(MapMetaData)
TARVO_ROS_TYPES_INSTANTIATE(OccupancyGrid)
TARVO_ROS_TYPES_INSTANTIATE(PointField)
TARVO_ROS_TYPES_INSTANTIATE(PC2)
TARVO_ROS_TYPES_INSTANTIATE(PC2Meta)

#undef TARVO_ROS_TYPES_INSTANTIATE

}  // namespace tarvo::ros_types
