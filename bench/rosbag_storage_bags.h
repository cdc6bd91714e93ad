// Debian's rosbag_storage library, the baseline of bag_read_bench.cpp, behind
// a C++17 wall: its headers and the generated message headers it writes
// with compile only as C++17, so nothing of them reaches the benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo::bench::rosbag_storage {

// Writes a bag of lz4 chunks to path with rosbag_storage's own writer: 64 KiB
// point clouds up to about bytes in all, one millisecond of log time apart.
// False when the library failed.
bool WriteLz4Bag(const std::string& path, std::uint64_t bytes);

// Reads every message of the bag in log-time order through a view, each
// copied out of the library into one reused buffer; the bytes read, or -1.
std::int64_t ReadAll(const std::string& path);

}  // namespace tarvo::bench::rosbag_storage
