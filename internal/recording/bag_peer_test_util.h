// The bags the tests replay, written by Debian's rosbag through
// testing/ros/bag_writer.py (its header says which), with the JSON form of
// every message as rosbag reads it back. For tests that link
// tarvo_recording_bag_peer.
#pragma once

#include <string>
#include <vector>

#include "internal/shared/process/process.h"

namespace tarvo::recording::testutil {

// Runs the writer with args after its path; false when it failed.
inline bool RunBagWriter(std::vector<std::string> args) {
  process::Options options;
  options.Argv = {"/usr/bin/python3", TARVO_BAG_WRITER};
  options.Argv.insert(options.Argv.end(), args.begin(), args.end());
  options.Stderr = process::Stream::kInherit;
  options.Stdout = process::Stream::kInherit;
  auto child = process::Process::Start(std::move(options));
  return child.has_value() && (*child)->Wait().Success();
}

// Writes the bags into dir; false when Debian's rosbag did not.
inline bool WriteDebianBags(const std::string& dir) { return RunBagWriter({dir}); }

// Writes dir/large.bag: one lz4 chunk of mib messages of 1 MiB of random
// bytes each on "/noise"; false when Debian's rosbag did not.
inline bool WriteLargeDebianBag(const std::string& dir, int mib) {
  return RunBagWriter({dir, "large", std::to_string(mib)});
}

}  // namespace tarvo::recording::testutil
