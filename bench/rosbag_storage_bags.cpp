/*
 * Makes a bag of synthetic point clouds and reads bags back through rosbag_storage. The two
 * functions share only the path, so a bag must be written and closed before it is read. Library
 * exceptions stop here and become false or -1.
 */
#include "bench/rosbag_storage_bags.h"

#include <exception>
#include <vector>

#include <ros/serialization.h>
#include <rosbag/bag.h>
#include <rosbag/view.h>
#include <sensor_msgs/PointCloud2.h>

namespace tarvo::bench::rosbag_storage {

bool WriteLz4Bag(const std::string& path, std::uint64_t bytes) {
  try {
    rosbag::Bag bag;
    bag.open(path, rosbag::bagmode::Write);
    bag.setCompression(rosbag::compression::LZ4);
    sensor_msgs::PointCloud2 cloud;
    cloud.height = 64;
    cloud.width = 64;
    cloud.point_step = 16;
    cloud.row_step = 16 * 64;
    cloud.data.resize(64 * 64 * 16);
    for (std::size_t i = 0; i < cloud.data.size(); ++i) {
      cloud.data[i] = static_cast<std::uint8_t>((i * 7919) % 251);
    }
    // Whole messages only, counted by their 65,536 data bytes: 200,000 bytes give 3 messages, and
    // fewer than 65,536 give an empty bag that still counts as success.
    const std::uint64_t count = bytes / cloud.data.size();
    for (std::uint64_t i = 0; i < count; ++i) {
      cloud.header.seq = static_cast<std::uint32_t>(i);
      cloud.data[i % cloud.data.size()] ^= 0x5a;
      // The split keeps the nanoseconds below one second: message 2345 is stamped 2 s and 345 ms
      // after the start.
      bag.write("/points", ros::Time(1700000000, 0) + ros::Duration(0, static_cast<std::int32_t>(i % 1000) * 1000000) +
                               ros::Duration(static_cast<std::int32_t>(i / 1000), 0),
                cloud);
    }
    bag.close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::int64_t ReadAll(const std::string& path) {
  try {
    rosbag::Bag bag;
    bag.open(path, rosbag::bagmode::Read);
    rosbag::View view(bag);
    std::vector<std::uint8_t> buffer;
    std::int64_t total = 0;
    for (const rosbag::MessageInstance& m : view) {
      // The stream writes into fixed memory, so the buffer must have the message's size first.
      buffer.resize(m.size());
      ros::serialization::OStream stream(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
      m.write(stream);
      total += static_cast<std::int64_t>(buffer.size());
    }
    return total;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace tarvo::bench::rosbag_storage
