// PLY files of point clouds: read back point by point, the number forms,
// refused clouds and failed writes that leave nothing behind.
#include "internal/spot/common/point_cloud_file.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "bosdyn/api/point_cloud.pb.h"
#include "testing/support/file_size_limit.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

// Writes each float's bits lowest byte first on any host, the layout the writer decodes: 1.5f is
// 0x3FC00000 and becomes 00 00 C0 3F. Going through the bits keeps the sign of -0 and the tiniest
// values intact.
std::string PackFloats(const std::vector<float>& values) {
  std::string out;
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) {
      out += static_cast<char>((bits >> (8 * i)) & 0xff);
    }
  }
  return out;
}

// Makes a cloud whose count and data agree, with three floats to a point. Tests that need a bad
// cloud change one field afterwards.
bosdyn::api::PointCloud Cloud(const std::string& source, const std::vector<float>& xyz) {
  bosdyn::api::PointCloud c;
  c.mutable_source()->set_name(source);
  c.set_encoding(bosdyn::api::PointCloud::ENCODING_XYZ_32F);
  c.set_num_points(static_cast<std::int32_t>(xyz.size() / 3));
  c.set_data(PackFloats(xyz));
  return c;
}

// getline drops the line feed and gives no extra entry for the one that ends the text, so a
// missing final line feed would not show here and needs its own check.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

const std::vector<std::string> kHeaderTail = {"property float x", "property float y", "property float z",
                                              "end_header"};

// Hidden files are listed too, so a temporary whose name starts with a dot would show up. The
// order is unspecified, which does not matter while the tests expect at most one name.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(WritePointCloudsToFile, TwoCloudsReadBackPointByPointInOrder) {
  testing::TempDir dir;
  // Includes values that are easily lost in text: negative zero, the smallest subnormal (1e-45f)
  // and the largest finite float.
  const std::vector<float> first = {1.5f, -2.25f, 0.1f, 3e-5f, 1e7f, -0.0f, 123456.7f, 1e-45f, 3.4028235e38f};
  const std::vector<float> second = {0.3f, 0.6f, 0.9f, -7.0f, 1e6f, 42.0f};
  const auto a = Cloud("front", first);
  const auto b = Cloud("back", second);
  const bosdyn::api::PointCloud* clouds[] = {&a, &b};
  const std::string path = dir / "scan.ply";
  auto st = WritePointCloudsToFile(path, clouds);
  ASSERT_TRUE(st.has_value()) << st.error().what();

  const std::string text = testing::ReadFile(path);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = Lines(text);
  // Seven header lines, then three points of the first cloud and two of the second.
  ASSERT_EQ(lines.size(), 7u + 5u);
  EXPECT_EQ(lines[0], "ply");
  EXPECT_EQ(lines[1], "format ascii 1.0");
  EXPECT_EQ(lines[2], "element vertex 5");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 7), kHeaderTail);

  std::vector<float> all = first;
  all.insert(all.end(), second.begin(), second.end());
  for (std::size_t i = 0; i < 5; ++i) {
    std::istringstream line(lines[7 + i]);
    for (int k = 0; k < 3; ++k) {
      std::string word;
      ASSERT_TRUE(line >> word) << lines[7 + i];
      const float read = std::strtof(word.c_str(), nullptr);
      // Compared as bits because == would take -0 and 0 as equal and hide a lost sign.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(read), std::bit_cast<std::uint32_t>(all[i * 3 + k]))
          << "point " << i << " coordinate " << k << ": " << word;
    }
  }
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"scan.ply"}) << "no temporary file is left";
}

// The cases sit on both sides of each switch to exponent form: 0.0001 stays plain while 1e-05 does
// not, and 999999 stays plain while 1e+06 does not.
TEST(WritePointCloudsToFile, CoordinatesTakeTheShortestTextAndSwitchToExponentsAtTheLimits) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},           {1.5f, "1.5"},          {-2.25f, "-2.25"},         {42.0f, "42"},
      {0.0f, "0"},             {-0.0f, "-0"},          {0.0001f, "0.0001"},       {1e-05f, "1e-05"},
      {1.5e-05f, "1.5e-05"},   {123456.7f, "123456.7"}, {999999.0f, "999999"},    {1e6f, "1e+06"},
      {1.5e6f, "1.5e+06"},     {1234567.0f, "1.234567e+06"}, {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},       {16777216.0f, "1.6777216e+07"},
  };
  testing::TempDir dir;
  std::vector<float> values;
  for (const Case& c : cases) {
    values.insert(values.end(), {c.value, 0.0f, 0.0f});
  }
  const auto cloud = Cloud("numbers", values);
  const bosdyn::api::PointCloud* clouds[] = {&cloud};
  ASSERT_TRUE(WritePointCloudsToFile(dir / "n.ply", clouds).has_value());
  const auto lines = Lines(testing::ReadFile(dir / "n.ply"));
  ASSERT_EQ(lines.size(), 7u + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[7 + i], std::string(cases[i].text) + " 0 0");
  }
}

// With an empty list the total is 0 and the text ends right after the header; this is a valid
// file, not an error.
TEST(WritePointCloudsToFile, ZeroCloudsGiveTheHeaderAlone) {
  testing::TempDir dir;
  ASSERT_TRUE(WritePointCloudsToFile(dir / "empty.ply", {}).has_value());
  EXPECT_EQ(testing::ReadFile(dir / "empty.ply"),
            "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\nproperty float z\n"
            "end_header\n");
}

// Bad clouds are placed first, last and alone, since a check made while writing would pass the
// good cloud before meeting the bad one. Each case writes over an existing file, to show that a
// refusal leaves its content alone.
TEST(WritePointCloudsToFile, ARefusedCloudAnywhereLeavesNoFileAndTheOldOneInPlace) {
  const auto good = Cloud("front", {1, 2, 3, 4, 5, 6});
  auto unknown = Cloud("lidar", {1, 2, 3});
  unknown.set_encoding(bosdyn::api::PointCloud::ENCODING_UNKNOWN);
  auto unnamed_encoding = Cloud("lidar", {1, 2, 3});
  // A number without a name in the enumeration, so the expected error shows 7 itself.
  unnamed_encoding.set_encoding(static_cast<bosdyn::api::PointCloud::Encoding>(7));
  auto negative = Cloud("rear", {});
  negative.set_num_points(-3);
  auto short_data = Cloud("rear", {1, 2, 3, 4, 5, 6});
  // Three points need 36 bytes, but the data holds the 24 bytes of two.
  short_data.set_num_points(3);
  auto huge = Cloud("rear", {1, 2, 3});
  // The needed size is 25769803764 bytes. Cut to 32 bits it would be -12, which is below the 12
  // bytes held, so this case fails if the product is not made in 64 bits.
  huge.set_num_points(std::numeric_limits<std::int32_t>::max());

  struct Case {
    const char* name;
    std::vector<const bosdyn::api::PointCloud*> clouds;
    const char* error;
  };
  const Case cases[] = {
      {"unknown encoding last", {&good, &unknown},
       "unsupported pointcloud encoding format: ENCODING_UNKNOWN for point cloud source: lidar"},
      {"encoding without a name first", {&unnamed_encoding, &good},
       "unsupported pointcloud encoding format: 7 for point cloud source: lidar"},
      {"absent cloud", {&good, nullptr}, "unsupported pointcloud encoding format: ENCODING_UNKNOWN for point cloud source: "},
      {"negative count", {&good, &negative},
       "invalid point cloud length; negative number of points: -3 for point cloud source: rear"},
      {"short data", {&short_data}, "unable to decode xyz from bytes: "},
      {"count beyond the data", {&huge}, "unable to decode xyz from bytes: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::WriteFile(dir / "old.ply", "old");
    auto st = WritePointCloudsToFile(dir / "old.ply", c.clouds);
    ASSERT_FALSE(st.has_value());
    // Only the start is compared, because the errors about short data go on with the point, the
    // source and the byte count.
    EXPECT_TRUE(st.error().what().starts_with(c.error)) << st.error().what();
    EXPECT_EQ(testing::ReadFile(dir / "old.ply"), "old");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"old.ply"});
  }
}

TEST(WritePointCloudsToFile, AFailedWriteLeavesNeitherTheFileNorATemporary) {
  testing::TempDir dir;
  // Each point gives the 15 bytes of "1.25 1.25 1.25" and a line feed, so the text is about 300000
  // bytes: far over the limit set below, and more than one batch of the writer's text.
  std::vector<float> values(3 * 20000, 1.25f);
  const auto cloud = Cloud("front", values);
  const bosdyn::api::PointCloud* clouds[] = {&cloud};
  Status st;
  {
    // The limit object lives only in this block, so the checks and the second write run after it
    // is destroyed.
    testing::FileSizeLimit full(4096);  // the disk fills after 4 KiB
    ASSERT_TRUE(full.ok());
    st = WritePointCloudsToFile(dir / "scan.ply", clouds);
  }
  ASSERT_FALSE(st.has_value());
  // The colon straight after "file" matters: when the temporary cannot be removed, the message has
  // a note about it in that place, and this check fails.
  EXPECT_TRUE(st.error().what().starts_with("unable to write point cloud file: ")) << st.error().what();
  EXPECT_TRUE(Entries(dir.path()).empty());

  // A target folder that does not exist fails before anything is made.
  auto missing = WritePointCloudsToFile(dir / "no/such/folder/scan.ply", clouds);
  EXPECT_FALSE(missing.has_value());
  EXPECT_TRUE(Entries(dir.path()).empty());
}

}  // namespace
}  // namespace tarvo::spot
