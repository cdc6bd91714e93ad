// The MD5 sums of Debian's ROS definition packages against the ones the ROS
// tools print (rosmsg md5, rossrv md5), for every message, service and
// action wrapper the packages hold.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/shared/process/process.h"
#include "roswire/msgdefs/context.h"
#include "roswire/msgdefs/msgdefs_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::msgdefs {
namespace {

namespace fs = std::filesystem;

// Debian's definition packages (ros-<name> with its python3-<name> module,
// which is what the tools read the sums from).
const std::vector<std::string> kPackages = {"std_msgs",       "geometry_msgs", "sensor_msgs",   "nav_msgs",
                                            "actionlib_msgs", "rosgraph_msgs", "std_srvs",      "diagnostic_msgs",
                                            "tf2_msgs",       "visualization_msgs"};

// For each line "<tool> <type>" of the job file, what "<tool> md5 <type>"
// prints, and writes "<type> <printed text>" lines: the tools' own function
// behind that command (the same class lookup and "Cannot locate" on a type
// it cannot load), called in one interpreter instead of one per type.
constexpr const char* kRunTools = R"(
import sys
import rosmsg
modes = {"rosmsg": rosmsg.MODE_MSG, "rossrv": rosmsg.MODE_SRV}
with open(sys.argv[2], "w") as result:
    for line in open(sys.argv[1]):
        if not line.strip():
            continue
        tool, name = line.split()
        try:
            text = rosmsg.rosmsg_md5(modes[tool], name)
        except IOError:
            text = "Cannot locate [%s]" % name
        result.write(name + " " + text + "\n")
)";

TEST(DebianDefinitions, SumsAgreeWithTheROSTools) {
  testing::TempDir dir;
  const std::string root = dir / "share";
  // Debian's packages carry no "package.xml": copy them and write one each.
  for (const std::string& package : kPackages) {
    const fs::path installed = fs::path("/usr/share") / package;
    ASSERT_TRUE(fs::is_directory(installed / "msg") || fs::is_directory(installed / "srv"))
        << installed << " is missing (scripts/install-deps installs ros-* and python3-* definition packages)";
    testutil::WritePackage(root + "/" + package, package, {});
    for (const char* kind : {"msg", "srv", "action"}) {
      if (fs::is_directory(installed / kind)) {
        fs::copy(installed / kind, fs::path(root) / package / kind, fs::copy_options::recursive);
      }
    }
  }
  auto ctx = NewPkgContext({root});
  ASSERT_GT(ctx->msgPathMap().size(), 100U);

  std::map<std::string, std::string> ours;
  std::ostringstream jobs;
  for (const auto& [name, path] : ctx->msgPathMap()) {
    auto spec = ctx->LoadMsg(name);
    ASSERT_TRUE(spec.has_value()) << spec.error().what();
    ours[name] = (*spec)->MD5Sum;
    jobs << "rosmsg " << name << "\n";
  }
  for (const auto& [name, path] : ctx->srvPathMap()) {
    auto spec = ctx->LoadSrv(name);
    ASSERT_TRUE(spec.has_value()) << spec.error().what();
    ours[name] = (*spec)->MD5Sum;
    jobs << "rossrv " << name << "\n";
  }
  // An action's six messages have generated modules of their own.
  ASSERT_FALSE(ctx->actionPathMap().empty());
  for (const auto& [name, path] : ctx->actionPathMap()) {
    auto spec = ctx->LoadAction(name);
    ASSERT_TRUE(spec.has_value()) << spec.error().what();
    for (const auto* part : {&(*spec)->Goal, &(*spec)->Feedback, &(*spec)->Result, &(*spec)->ActionGoal,
                             &(*spec)->ActionFeedback, &(*spec)->ActionResult}) {
      ours[(*part)->FullName] = (*part)->MD5Sum;
      jobs << "rosmsg " << (*part)->FullName << "\n";
    }
  }
  EXPECT_EQ(ours.at("std_msgs/String"), "992ce8a1687cec8c8bd883ec73ca41d1");
  EXPECT_EQ(ours.at("std_srvs/Empty"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ours.at("geometry_msgs/Twist"), "9f195f881246fdfa2798d1d3eebca84a");

  testing::WriteFile(dir / "jobs.txt", jobs.str());
  fs::create_directories(dir / "ros_home");
  process::Options options;
  options.Argv = {"/usr/bin/python3", "-c", kRunTools, dir / "jobs.txt", dir / "sums.txt"};
  options.Env = {"ROS_HOME=" + dir / "ros_home"};
  options.Stderr = process::Stream::kInherit;
  auto child = process::Process::Start(std::move(options));
  ASSERT_TRUE(child.has_value()) << child.error().what();
  ASSERT_TRUE((*child)->Wait().Success());

  std::map<std::string, std::string> theirs;
  std::ifstream sums(dir / "sums.txt");
  for (std::string line; std::getline(sums, line);) {
    const std::size_t space = line.find(' ');
    theirs[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  EXPECT_EQ(theirs, ours);
}

}  // namespace
}  // namespace tarvo::msgdefs
