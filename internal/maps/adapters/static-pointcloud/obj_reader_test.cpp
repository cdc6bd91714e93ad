/*
 * Runs the vertex reader on short texts in memory and compares both output lists, so a point
 * without its colour would show. A second test checks that an overlong line fails but keeps the
 * earlier vertices.
 */
#include "internal/maps/adapters/static-pointcloud/obj_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tarvo::maps::staticpointcloud {
namespace {

using V = std::array<double, 3>;

TEST(OBJReader, VertexLines) {
  struct Case {
    std::string text;
    std::vector<V> points;
    std::vector<V> colors;
  };
  // In the fourth case "x" still takes the y position as 0, so +3 stays z and 1e-1 becomes red.
  // The tab case yields one value, "\t1\t2\t3", which is no number, hence a vertex of zeros.
  for (const Case& c : std::vector<Case>{
           {"v 1 2 3\n", {{1, 2, 3}}, {{0, 0, 0}}},
           {"v 1 2 3 1 0.5 0", {{1, 2, 3}}, {{1, 0.5, 0}}},
           {"v 1 2\r\n", {{1, 2, 0}}, {{0, 0, 0}}},
           {"v   1  x   +3 1e-1 ", {{1, 0, 3}}, {{0.1, 0, 0}}},
           {"v\t1\t2\t3\n", {{0, 0, 0}}, {{0, 0, 0}}},
           {"v 1 2 3 0 0 0 9 9\nv\n", {{1, 2, 3}}, {{0, 0, 0}}},
           {"# v 1 1 1\nvn 1 1 1\nvt 1 1\nvp 1 1\nf 1 2 3\no thing\n\n", {}, {}},
           {"v 1 1 1\nv 2 2 2\n", {{1, 1, 1}, {2, 2, 2}}, {{0, 0, 0}, {0, 0, 0}}},
       }) {
    SCOPED_TRACE(c.text);
    OBJVertices out;
    ASSERT_TRUE(ReadOBJVertices(c.text, out));
    EXPECT_EQ(out.points, c.points);
    EXPECT_EQ(out.colors, c.colors);
  }
}

TEST(OBJReader, ALineTooLongEndsTheReadingAndKeepsWhatCameBefore) {
  // The middle line is 2 + 65536 bytes, two over the limit. The vertex after it must not appear.
  const std::string text = "v 1 1 1\nv " + std::string(kMaxOBJLine, '1') + "\nv 2 2 2\n";
  OBJVertices out;
  auto read = ReadOBJVertices(text, out);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().what(), "line longer than 65536 bytes");
  EXPECT_EQ(out.points, (std::vector<V>{{1, 1, 1}}));
}

}  // namespace
}  // namespace tarvo::maps::staticpointcloud
