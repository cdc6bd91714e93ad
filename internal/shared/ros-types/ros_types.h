// Fixed records of the ROS 1 messages the agent handles as data: headers and
// times, points, vectors, quaternions, poses and paths, transforms, odometry,
// IMU readings, satellite fixes, geographic poses and polygons, laser scans,
// occupancy grids and point clouds.
//
// JSON is how these messages travel inside the agent. Every record is
// written with its members in the order of its fields below, under the keys
// noted beside them. A field holding another record is optional and written
// as null when absent, and so is an absent list. Reading starts from the zero
// record: a missing key (or null) leaves its field at zero, empty or absent,
// unknown keys are ignored, and a value of the wrong kind fails. Fixed-size
// arrays (9 and 36 doubles) are lists of exactly that many numbers.
//
//   auto pose = UnmarshalJSON<PoseStamped>(text);
//   Result<std::string> out = MarshalJSON(*pose);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"
#include "corelib/transform/transform.h"

namespace tarvo::ros_types {

// A time as seconds and nanoseconds. Read from JSON as a number of seconds or
// as {"sec", "nsec"}; always written as {"sec", "nsec"}.
struct Time {
  std::int64_t Sec = 0;   // "sec"
  std::int64_t NSec = 0;  // "nsec"

  bool operator==(const Time&) const = default;
};

struct Header {
  std::uint32_t Seq = 0;     // "seq"
  std::optional<Time> Stamp;  // "stamp"
  std::string FrameId;       // "frame_id"

  bool operator==(const Header&) const = default;
};

struct Point {
  double X = 0, Y = 0, Z = 0;  // "x", "y", "z"

  // The pure translation matrix of the point.
  transform::Matrix4 ToMatrix4() const;
  transform::Vector3 ToTransformVector3() const;

  bool operator==(const Point&) const = default;
};

struct Vector3 {
  double X = 0, Y = 0, Z = 0;  // "x", "y", "z"

  transform::Vector3 ToTransformVector3() const;

  bool operator==(const Vector3&) const = default;
};

struct Quaternion {
  double X = 0, Y = 0, Z = 0, W = 0;  // "x", "y", "z", "w"

  transform::Quaternion ToTransformQuaternion() const;

  bool operator==(const Quaternion&) const = default;
};

struct Pose {
  std::optional<Point> Position;        // "position"
  std::optional<Quaternion> Orientation;  // "orientation"

  // The matrix of the normalised orientation and the position. Fails with
  // "pose has no position" or "pose has no orientation".
  Result<transform::Matrix4> ToMatrix4() const;

  bool operator==(const Pose&) const = default;
};

struct PoseStamped {
  std::optional<ros_types::Header> Header;  // "header"
  std::optional<ros_types::Pose> Pose;      // "pose"

  bool operator==(const PoseStamped&) const = default;
};

// A header with Seq 0, the zero Time and FrameId "pose"; a pose at the
// origin with the identity orientation.
PoseStamped CreatePoseStampedMessage();

struct PoseArray {
  std::optional<ros_types::Header> Header;  // "header"
  std::optional<std::vector<Pose>> Poses;   // "poses"

  bool operator==(const PoseArray&) const = default;
};

struct Path {
  std::optional<ros_types::Header> Header;        // "header"
  std::optional<std::vector<PoseStamped>> Poses;  // "poses"

  bool operator==(const Path&) const = default;
};

struct PoseWithCovariance {
  std::optional<ros_types::Pose> Pose;  // "pose"
  std::array<double, 36> Covariance{};  // "covariance"

  bool operator==(const PoseWithCovariance&) const = default;
};

struct Twist {
  std::optional<Vector3> Linear;   // "linear"
  std::optional<Vector3> Angular;  // "angular"

  bool operator==(const Twist&) const = default;
};

struct TwistWithCovariance {
  std::optional<ros_types::Twist> Twist;  // "twist"
  std::array<double, 36> Covariance{};    // "covariance"

  bool operator==(const TwistWithCovariance&) const = default;
};

struct Odometry {
  std::optional<ros_types::Header> Header;    // "header"
  std::string Child_frame_id;                  // "child_frame_id"
  std::optional<PoseWithCovariance> Pose;      // "pose"
  std::optional<TwistWithCovariance> Twist;    // "twist"

  bool operator==(const Odometry&) const = default;
};

struct Transform {
  std::optional<transform::Vector3> Translation;  // "translation"
  std::optional<transform::Quaternion> Rotation;  // "rotation"

  bool operator==(const Transform&) const = default;
};

struct TransformStamped {
  std::optional<ros_types::Header> Header;        // "header"
  std::string ChildFrameId;                       // "child_frame_id"
  std::optional<ros_types::Transform> Transform;  // "transform"

  bool operator==(const TransformStamped&) const = default;
};

struct TransformsMessage {
  std::optional<std::vector<TransformStamped>> Transforms;  // "transforms"

  bool operator==(const TransformsMessage&) const = default;
};

struct Imu {
  std::optional<ros_types::Header> Header;                  // "header"
  std::optional<transform::Quaternion> Orientation;         // "orientation"
  std::array<double, 9> OrientationCovariance{};            // "orientation_covariance"
  std::optional<transform::Vector3> AngularVelocity;        // "angular_velocity"
  std::array<double, 9> AngularVelocityCovariance{};        // "angular_velocity_covariance"
  std::optional<transform::Vector3> LinearAcceleration;     // "linear_acceleration"
  std::array<double, 9> LinearAccelerationCovariance{};     // "linear_acceleration_covariance"

  bool operator==(const Imu&) const = default;
};

using FixStatus = std::int8_t;
using PositionCovarianceType = std::uint8_t;

struct NavSatStatus {
  FixStatus Status = 0;       // "status"
  std::uint16_t Service = 0;  // "service"

  bool operator==(const NavSatStatus&) const = default;
};

struct NavSatFix {
  std::optional<ros_types::Header> Header;         // "header"
  std::optional<NavSatStatus> Status;              // "status"
  double Latitude = 0;                             // "latitude"
  double Longitude = 0;                            // "longitude"
  double Altitude = 0;                             // "altitude"
  std::array<double, 9> PositionCovariance{};      // "position_covariance"
  ros_types::PositionCovarianceType PositionCovarianceType = 0;  // "position_covariance_type"

  bool operator==(const NavSatFix&) const = default;
};

struct GeoPoint {
  double Latitude = 0, Longitude = 0, Altitude = 0;  // "latitude", "longitude", "altitude"

  bool operator==(const GeoPoint&) const = default;
};

struct GeoPose {
  std::optional<GeoPoint> Position;       // "position"
  std::optional<Quaternion> Orientation;  // "orientation"

  bool operator==(const GeoPose&) const = default;
};

struct GeoPoseStamped {
  std::optional<ros_types::Header> Header;  // "header"
  std::optional<GeoPose> Pose;              // "pose"

  bool operator==(const GeoPoseStamped&) const = default;
};

struct GeoPolygon {
  std::optional<std::vector<Point>> Points;  // "points"

  bool operator==(const GeoPolygon&) const = default;
};

struct PolygonStamped {
  std::optional<ros_types::Header> Header;  // "header"
  std::optional<GeoPolygon> Polygon;        // "polygon"

  bool operator==(const PolygonStamped&) const = default;
};

struct LaserScan {
  std::optional<ros_types::Header> Header;  // "header"
  float AngleMin = 0;                       // "angle_min"
  float AngleMax = 0;                       // "angle_max"
  float AngleIncrement = 0;                 // "angle_increment"
  float TimeIncrement = 0;                  // "time_increment"
  float ScanTime = 0;                       // "scan_time"
  float RangeMin = 0;                       // "range_min"
  float RangeMax = 0;                       // "range_max"
  // "ranges": the JSON list as read (its values may be of any kind: numbers,
  // null or texts for readings that are not numbers); null when absent.
  std::shared_ptr<const nlohmann::json> Ranges;
  std::optional<std::vector<float>> Intensities;  // "intensities"

  // Ranges compare by their JSON values.
  bool operator==(const LaserScan& other) const;
};

struct MapMetaData {
  std::optional<Time> MapLoadTime;  // "map_load_time"
  float Resolution = 0;             // "resolution"
  std::uint32_t Width = 0;          // "width"
  std::uint32_t Height = 0;         // "height"
  std::optional<Pose> Origin;       // "origin"

  bool operator==(const MapMetaData&) const = default;
};

struct OccupancyGrid {
  std::optional<std::vector<std::int8_t>> Data;    // "data"
  std::optional<ros_types::Header> Header;         // "header"
  std::optional<ros_types::MapMetaData> MapMetaData;  // "info"

  bool operator==(const OccupancyGrid&) const = default;
};

struct PointField {
  std::string Name;            // "name"
  std::uint32_t Offset = 0;    // "offset"
  std::uint8_t Datatype = 0;   // "datatype"
  std::uint32_t Count = 0;     // "count"

  bool operator==(const PointField&) const = default;
};

// A point cloud without its data.
struct PC2Meta {
  std::optional<std::vector<PointField>> Fields;  // "fields"
  std::optional<ros_types::Header> Header;        // "header"
  std::uint32_t Height = 0;                       // "height"
  bool Is_bigendian = false;                      // "is_bigendian"
  bool Is_dense = false;                          // "is_dense"
  std::uint32_t Point_step = 0;                   // "point_step"
  std::uint32_t Row_step = 0;                     // "row_step"
  std::uint32_t Width = 0;                        // "width"

  bool operator==(const PC2Meta&) const = default;
};

// The most bytes a cloud's "data" is read from as a list of byte values.
inline constexpr std::size_t kMaxPC2ListBytes = std::size_t{256} << 20;

struct PC2 {
  // "data": standard base64 with padding (as it is written), or a list of
  // byte values (at most kMaxPC2ListBytes); null when absent.
  std::optional<std::string> Data;
  std::optional<std::vector<PointField>> Fields;  // "fields"
  std::optional<ros_types::Header> Header;        // "header"
  std::uint32_t Height = 0;                       // "height"
  bool Is_bigendian = false;                      // "is_bigendian"
  bool Is_dense = false;                          // "is_dense"
  std::uint32_t Point_step = 0;                   // "point_step"
  std::uint32_t Row_step = 0;                     // "row_step"
  std::uint32_t Width = 0;                        // "width"

  // Every field but the data.
  PC2Meta Meta() const;

  bool operator==(const PC2&) const = default;
};

// The JSON text of a record (any record above). Fails for NaN and infinities,
// which JSON cannot hold.
template <class T>
Result<std::string> MarshalJSON(const T& record);

// The record the JSON text denotes; fails for malformed text and for values
// of the wrong kind.
template <class T>
Result<T> UnmarshalJSON(std::string_view text);

}  // namespace tarvo::ros_types
