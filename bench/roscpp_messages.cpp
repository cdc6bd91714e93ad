/*
 * Builds message bodies with roscpp's generated types and runs bodies through a decode and
 * re-encode. Both paths end in the same Write template, so a built body can be fed straight to the
 * matching round trip. Nothing is kept between calls.
 */
#include "bench/roscpp_messages.h"

#include <cstdint>
#include <exception>

#include <ros/serialization.h>
#include <sensor_msgs/JointState.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/PointField.h>

namespace tarvo::bench::roscpp_messages {

namespace {

namespace ser = ros::serialization;

template <class M>
std::string Write(const M& message) {
  // OStream doesn't grow its memory and throws past its end, so the exact length is computed
  // first.
  std::string out(ser::serializationLength(message), '\0');
  ser::OStream stream(reinterpret_cast<std::uint8_t*>(&out[0]), static_cast<std::uint32_t>(out.size()));
  ser::serialize(stream, message);
  return out;
}

template <class M>
bool RoundTrip(const std::string& body, std::string& out) {
  M message;
  try {
    // IStream takes a mutable pointer, hence the cast; decoding only reads from body.
    ser::IStream stream(reinterpret_cast<std::uint8_t*>(const_cast<char*>(body.data())),
                        static_cast<std::uint32_t>(body.size()));
    ser::deserialize(stream, message);
  } catch (const std::exception&) {
    // A body cut short makes the stream throw, and out keeps its old content.
    return false;
  }
  out = Write(message);
  return true;
}

}  // namespace

std::string PointCloudBody(int width, int height) {
  sensor_msgs::PointCloud2 cloud;
  cloud.header.seq = 1;
  cloud.header.stamp = ros::Time(1700000000, 5);
  cloud.header.frame_id = "lidar";
  cloud.height = static_cast<std::uint32_t>(height);
  cloud.width = static_cast<std::uint32_t>(width);
  const char* names[] = {"x", "y", "z", "rgb"};
  for (std::uint32_t i = 0; i < 4; ++i) {
    sensor_msgs::PointField field;
    field.name = names[i];
    field.offset = 4 * i;
    field.datatype = i < 3 ? sensor_msgs::PointField::FLOAT32 : sensor_msgs::PointField::UINT32;
    field.count = 1;
    cloud.fields.push_back(field);
  }
  cloud.is_bigendian = false;
  cloud.point_step = 16;
  cloud.row_step = 16 * cloud.width;
  // Widening before the multiplication keeps the product from wrapping at 32 bits. A 640x480 cloud
  // has rows of 10,240 bytes and 4,915,200 bytes in all.
  cloud.data.resize(static_cast<std::size_t>(cloud.row_step) * cloud.height);
  for (std::size_t i = 0; i < cloud.data.size(); ++i) {
    // The cast keeps the low eight bits: byte 10 is 310 + 1 = 311, stored as 55.
    cloud.data[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
  }
  cloud.is_dense = true;
  return Write(cloud);
}

std::string JointStateBody(int joints) {
  sensor_msgs::JointState state;
  state.header.stamp = ros::Time(1700000000, 5);
  state.header.frame_id = "base";
  // Joint 2 gets position 0.25, velocity -3 and effort 6.5; a count of zero or less leaves the
  // four arrays empty.
  for (int i = 0; i < joints; ++i) {
    state.name.push_back("joint_" + std::to_string(i));
    state.position.push_back(i * 0.125);
    state.velocity.push_back(-i * 1.5);
    state.effort.push_back(i * 3.25);
  }
  return Write(state);
}

bool PointCloudRoundTrip(const std::string& body, std::string& out) {
  return RoundTrip<sensor_msgs::PointCloud2>(body, out);
}

bool JointStateRoundTrip(const std::string& body, std::string& out) {
  return RoundTrip<sensor_msgs::JointState>(body, out);
}

}  // namespace tarvo::bench::roscpp_messages
