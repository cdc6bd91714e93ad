// The wire form checked against Debian's generated Python message modules
// (genpy's serialize and deserialize, which share nothing with ours): the
// peer script writes messages of the common types with varied values; the
// agent's types, built from Debian's ".msg" files, decode each body and
// write the same bytes back; and what the agent writes from the values'
// JSON text the script reads back to equal messages.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/process/process.h"
#include "internal/shared/ros-types/ros_types.h"
#include "roswire/msgdefs/msgdefs_test_util.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/shared_context.h"
#include "roswire/ros/wire.h"
#include "testing/support/temp_dir.h"

namespace tarvo::ros {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the wire bytes as they are on disk. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the peer script in the given mode and waits for it to end. A child that cannot be started
// and one that ends without success both give false. Its output streams are inherited, so what the
// script prints appears in the test's own output.
bool RunPeer(const std::string& mode, const std::string& dir) {
  process::Options options;
  options.Argv = {"/usr/bin/python3", TARVO_GENPY_PEER, mode, dir};
  options.Env = {"ROS_HOME=" + dir};
  options.Stderr = process::Stream::kInherit;
  options.Stdout = process::Stream::kInherit;
  auto child = process::Process::Start(std::move(options));
  return child.has_value() && (*child)->Wait().Success();
}

// Builds a package tree in a temporary directory and points the shared package path at it. The
// constructor cannot end a test with a fatal assertion, so it records the first absent directory
// in missing_ and stops there; each test has to assert that missing_ is empty before it uses
// anything else.
class DebianForms : public ::testing::Test {
 protected:
  DebianForms() {
    // Debian's packages carry no "package.xml": copy them and write one each.
    for (const char* package : {"std_msgs", "geometry_msgs", "sensor_msgs", "nav_msgs", "diagnostic_msgs"}) {
      const fs::path installed = fs::path("/usr/share") / package / "msg";
      if (!fs::is_directory(installed)) {
        missing_ = installed;
        return;
      }
      const std::string root = dir_ / "share/" + package;
      // The package directory has to exist before the copy, because fs::copy creates the "msg"
      // directory itself but not the parents above it.
      msgdefs::testutil::WritePackage(root, package, {});
      fs::copy(installed, fs::path(root) / "msg", fs::copy_options::recursive);
    }
    fs::create_directories(dir_ / "peer");
    SetRosPkgPath(dir_ / "share");
  }
  // The package path outlives the fixture, so it is reset here; otherwise later tests in the
  // process would look for definitions in this fixture's temporary directory.
  ~DebianForms() override { SetRosPkgPath(""); }

  testing::TempDir dir_;
  std::string missing_;
};

// Runs in three steps that depend on each other: the peer writes its cases, the loop decodes them
// and leaves an ".ours" file beside each, and the peer then checks those files.
TEST_F(DebianForms, GenpyBodiesRoundTripAndOursReadBackEqual) {
  ASSERT_TRUE(missing_.empty()) << missing_
                                << " is missing (scripts/install-deps installs the ros-* definition packages)";
  const std::string peer = dir_ / "peer";
  ASSERT_TRUE(RunPeer("write", peer));
  std::ifstream index(peer + "/cases.txt");
  int cases = 0;
  // The index is read as pairs of a case label and a type name. The label names the case's files,
  // and the count goes up after a case has run through.
  for (std::string n, name; index >> n >> name; ++cases) {
    SCOPED_TRACE(n + " " + name);
    auto type = NewDynamicMessageTypeLiteral(name);
    ASSERT_TRUE(type.has_value()) << type.error().what();

    const std::string theirs = ReadAll(peer + "/" + n + ".bin");
    // Made without field values, so whatever is serialized below has to come from the decode and
    // not from zero defaults.
    auto decoded = std::make_shared<DynamicMessage>(*type);
    ByteReader reader(theirs);
    ASSERT_TRUE(decoded->Deserialize(reader).has_value());
    // A decode can succeed and still leave bytes unread; this demands that the whole body was
    // used.
    EXPECT_EQ(reader.Pos(), theirs.size());
    std::string again;
    ASSERT_TRUE(decoded->Serialize(again).has_value());
    EXPECT_EQ(again, theirs) << "the decoded message writes genpy's bytes";

    // From the values' JSON text, not from the decoded message.
    auto fromJSON = type->NewDynamicMessage();
    Status read = fromJSON->UnmarshalJSON(ReadAll(peer + "/" + n + ".json"));
    ASSERT_TRUE(read.has_value()) << read.error().what();
    std::string ours;
    ASSERT_TRUE(fromJSON->Serialize(ours).has_value());
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the peer opens the file.
    std::ofstream(peer + "/" + n + ".ours", std::ios::binary) << ours;
    // The two fallback texts differ on purpose: if both calls fail, "a" against "b" still fails
    // the comparison.
    EXPECT_EQ(fromJSON->MarshalJSON().value_or("a"), decoded->MarshalJSON().value_or("b"));
  }
  // Without this count an empty or unreadable index would run the loop zero times and the test
  // would pass having compared nothing.
  EXPECT_EQ(cases, 10);
  EXPECT_TRUE(RunPeer("check", peer)) << "genpy reads the agent's bodies back to the messages it wrote";
}

// The record written by the records' own writer reads into the run-time
// type, and what the run-time type writes reads back into an equal record:
// the map adapters and the Spot component speak this form.
template <class Record>
void ExpectSameForm(std::string_view type_name, const Record& record) {
  // The trace adds the type name to every failure below. A fatal assertion here returns from this
  // helper alone, so the calling test still goes on to its next record.
  SCOPED_TRACE(std::string(type_name));
  auto type = NewDynamicMessageTypeLiteral(type_name);
  ASSERT_TRUE(type.has_value()) << type.error().what();
  Result<std::string> theirs = ros_types::MarshalJSON(record);
  ASSERT_TRUE(theirs.has_value()) << theirs.error().what();
  // Starts with every field at zero, so a field that the record's text leaves out is written back
  // as zero.
  auto m = type->NewDynamicMessage();
  Status read = m->UnmarshalJSON(*theirs);
  ASSERT_TRUE(read.has_value()) << read.error().what() << " in " << *theirs;
  Result<std::string> ours = m->MarshalJSON();
  ASSERT_TRUE(ours.has_value()) << ours.error().what();
  Result<Record> back = ros_types::UnmarshalJSON<Record>(*ours);
  ASSERT_TRUE(back.has_value()) << back.error().what() << " in " << *ours;
  EXPECT_EQ(*back, record) << *ours;
}

TEST_F(DebianForms, TheRecordsOfTheAdaptersReadAndWriteTheSameForm) {
  ASSERT_TRUE(missing_.empty()) << missing_;
  const ros_types::Header header{.Seq = 7, .Stamp = ros_types::Time{.Sec = 1700000000, .NSec = 5}, .FrameId = "map"};
  const ros_types::Pose pose{.Position = ros_types::Point{.X = 1.5, .Y = -2, .Z = 1e-7},
                             .Orientation = ros_types::Quaternion{.X = 0, .Y = 0, .Z = 0.6, .W = 0.8}};

  ros_types::Odometry odometry;
  odometry.Header = header;
  odometry.Child_frame_id = "base_link";
  odometry.Pose = ros_types::PoseWithCovariance{.Pose = pose};
  // Setting the first and the last of the 36 entries makes a list that is cut short or shifted
  // show up in the comparison.
  odometry.Pose->Covariance[0] = 0.25;
  odometry.Pose->Covariance[35] = -1e10;
  odometry.Twist = ros_types::TwistWithCovariance{
      .Twist = ros_types::Twist{.Linear = ros_types::Vector3{.X = 0.5}, .Angular = ros_types::Vector3{.Z = -0.125}}};
  ExpectSameForm("nav_msgs/Odometry", odometry);

  ExpectSameForm("geometry_msgs/PoseStamped", ros_types::PoseStamped{.Header = header, .Pose = pose});

  ros_types::LaserScan scan;
  scan.Header = header;
  scan.AngleMin = -1.5F;
  scan.AngleMax = 1.5F;
  scan.AngleIncrement = 0.1F;
  scan.RangeMax = 30;
  // These three values are exact in binary floating point, so they come back equal even after
  // passing through 32-bit floats.
  scan.Ranges = std::make_shared<const nlohmann::json>(nlohmann::json::array({0.5, 1.25, 29.75}));
  scan.Intensities = std::vector<float>{1, 0.3F};
  ExpectSameForm("sensor_msgs/LaserScan", scan);

  ros_types::OccupancyGrid grid;
  grid.Header = header;
  grid.MapMetaData = ros_types::MapMetaData{.MapLoadTime = ros_types::Time{.Sec = 3, .NSec = 4},
                                            .Resolution = 0.05F,
                                            .Width = 3,
                                            .Height = 2,
                                            .Origin = pose};
  // One entry per cell: a width of 3 and a height of 2 need 6. The -1 entries check that the sign
  // survives.
  grid.Data = std::vector<std::int8_t>{-1, 0, 100, 50, -1, 0};
  ExpectSameForm("nav_msgs/OccupancyGrid", grid);

  ros_types::PC2 cloud;
  cloud.Header = header;
  cloud.Height = 1;
  cloud.Width = 2;
  cloud.Fields = std::vector<ros_types::PointField>{{.Name = "x", .Offset = 0, .Datatype = 7, .Count = 1},
                                                    {.Name = "y", .Offset = 4, .Datatype = 7, .Count = 1}};
  // The sizes agree with each other: two 4-byte fields make a point of 8 bytes, two points make a
  // row of 16, and Data decodes to those 16 bytes.
  cloud.Point_step = 8;
  cloud.Row_step = 16;
  cloud.Is_dense = true;
  cloud.Data = "AACAPwAAAEAAAEBAAACAQA==";  // base64 of the floats 1, 2, 3, 4
  ExpectSameForm("sensor_msgs/PointCloud2", cloud);
}

}  // namespace
}  // namespace tarvo::ros
