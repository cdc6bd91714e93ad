// roscpp's compiled PointCloud2 and JointState, the baseline of the run-time
// message types' benchmark. Debian's generated C++ message headers compile
// only as C++17, so this side is a library of its own (roscpp_messages.cpp)
// behind a header that names no ROS type.
#pragma once

#include <cstddef>
#include <string>

namespace tarvo::bench::roscpp_messages {

// The body of a PointCloud2 of width × height points (x, y, z as float32
// and rgb as uint32, 16 bytes a point) and of a JointState of n joints
// with a position, velocity and effort each, as roscpp writes them.
std::string PointCloudBody(int width, int height);
std::string JointStateBody(int joints);

// Decodes body into the compiled type and writes it again into out; returns
// false when roscpp refuses the body.
bool PointCloudRoundTrip(const std::string& body, std::string& out);
bool JointStateRoundTrip(const std::string& body, std::string& out);

}  // namespace tarvo::bench::roscpp_messages
