// The bags the tests replay, written by Debian's rosbag through
// testing/ros/bag_writer.py (its header says which), with the JSON form of
// every message as rosbag reads it back. For tests that link
// tarvo_recording_bag_peer.
#pragma once

#include <string>

#include "internal/shared/process/process.h"

namespace tarvo::recording::testutil {

// Writes the bags into dir; false when Debian's rosbag did not.
inline bool WriteDebianBags(const std::string& dir) {
  process::Options options;
  options.Argv = {"/usr/bin/python3", TARVO_BAG_WRITER, dir};
  options.Stderr = process::Stream::kInherit;
  options.Stdout = process::Stream::kInherit;
  auto child = process::Process::Start(std::move(options));
  return child.has_value() && (*child)->Wait().Success();
}

}  // namespace tarvo::recording::testutil
