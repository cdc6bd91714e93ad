// Package trees for the definition tests: packages written into a test
// directory, and the few standard messages that definitions refer to.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "testing/support/temp_dir.h"

namespace tarvo::msgdefs::testutil {

// A package directory: a "package.xml" naming the package, then each file
// by its path relative to the directory.
inline void WritePackage(const std::string& dir, const std::string& name,
                         const std::map<std::string, std::string>& files) {
  std::filesystem::create_directories(dir);
  testing::WriteFile(dir + "/package.xml", "<package><name>" + name + "</name></package>");
  for (const auto& [path, text] : files) {
    const std::string full = dir + "/" + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    testing::WriteFile(full, text);
  }
}

inline const std::string kHeader = "uint32 seq\ntime stamp\nstring frame_id\n";
inline const std::string kPoint = "float64 x\nfloat64 y\nfloat64 z\n";
inline const std::string kGoalID = "time stamp\nstring id\n";
inline const std::string kGoalStatus =
    "GoalID goal_id\nuint8 status\nuint8 PENDING = 0\nuint8 ACTIVE = 1\nstring text\n";

// std_msgs/Header, geometry_msgs/Point and actionlib_msgs/GoalID and
// GoalStatus under root, as every ROS system has them.
inline void WriteStandardPackages(const std::string& root) {
  WritePackage(root + "/std_msgs", "std_msgs", {{"msg/Header.msg", kHeader}});
  WritePackage(root + "/geometry_msgs", "geometry_msgs", {{"msg/Point.msg", kPoint}});
  WritePackage(root + "/actionlib_msgs", "actionlib_msgs",
               {{"msg/GoalID.msg", kGoalID}, {"msg/GoalStatus.msg", kGoalStatus}});
}

}  // namespace tarvo::msgdefs::testutil
