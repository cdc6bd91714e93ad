// A package path for the run-time type tests: the standard messages and a
// test package, set as the process's package path for one test case.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "roswire/msgdefs/msgdefs_test_util.h"
#include "roswire/ros/shared_context.h"
#include "testing/support/temp_dir.h"

namespace tarvo::ros::testutil {

// Each case gets a fresh package path and shared context (the process's
// shared state is reset before and after the case).
class PackagePath : public ::testing::Test {
 protected:
  PackagePath() {
    msgdefs::testutil::WriteStandardPackages(dir_ / "std");
    SetRosPkgPath(dir_ / "std" + ":" + dir_ / "ws");
  }
  ~PackagePath() override { SetRosPkgPath(""); }

  // Writes a package under the workspace root (before the first type is
  // built, or the shared context has indexed without it).
  void Package(const std::string& name, const std::map<std::string, std::string>& files) {
    msgdefs::testutil::WritePackage(dir_ / "ws" + "/" + name, name, files);
  }

  testing::TempDir dir_;
};

}  // namespace tarvo::ros::testutil
