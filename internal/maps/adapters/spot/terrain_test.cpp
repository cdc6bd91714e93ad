/*
 * Feeds hand-built grids to the decoder and the octree settings, and heights to the colour ramp,
 * and compares whole results or exact error texts. Bytes packs typed values into the data string
 * and Grid wraps it in a message, so each case states just its sizes, runs and values. The refusal
 * cases contradict themselves on purpose, and their texts pin which check answers. No state is
 * shared between the tests, so they can run in any order.
 */
#include "internal/maps/adapters/spot/terrain.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bosdyn/api/local_grid.pb.h"

namespace tarvo::maps::spot {
namespace {

namespace lg = bosdyn::api;

// Copies the values' memory as it lies, so the bytes are in the host's order: two floats become 8
// bytes, two int16 values 4.
template <class T>
std::string Bytes(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Checks nothing, so a test can ask for counts, sizes and data that disagree. The scale and offset
// stay unset, which protobuf reads back as 0.
lg::LocalGrid Grid(int nx, int ny, std::vector<int> counts, const std::string& data,
                   lg::LocalGrid::CellFormat format = lg::LocalGrid::CELL_FORMAT_FLOAT32) {
  lg::LocalGrid g;
  g.set_local_grid_type_name("terrain");
  g.mutable_extent()->set_num_cells_x(nx);
  g.mutable_extent()->set_num_cells_y(ny);
  g.mutable_extent()->set_cell_size(0.03);
  g.set_cell_format(format);
  g.set_encoding(lg::LocalGrid::ENCODING_RLE);
  g.set_data(data);
  for (int c : counts) {
    g.add_rle_counts(c);
  }
  return g;
}

TEST(DecodeRLEGrid, ExpandsRunsWithScaleAndOffset) {
  // Runs of 3 and 1 over the values 2 and 5. With offset 1 and no scale that is 2 + 1 = 3 three
  // times, then 5 + 1 = 6.
  auto g = Grid(2, 2, {3, 1}, Bytes<float>({2.0F, 5.0F}));
  g.set_cell_value_offset(1);
  EXPECT_EQ(DecodeRLEGrid(g).value(), (std::vector<double>{3, 3, 3, 6})) << "scale 0 is no scale";
  // The scale applies before the offset: 2 × 0.5 + 1 = 2 and 5 × 0.5 + 1 = 3.5.
  g.set_cell_value_scale(0.5);
  EXPECT_EQ(DecodeRLEGrid(g).value(), (std::vector<double>{2, 2, 2, 3.5}));

  struct Format {
    lg::LocalGrid::CellFormat format;
    std::string data;
    std::vector<double> want;
  };
  // The values tell signed from unsigned and narrow from wide: 250 would read as -6 in a signed
  // byte and 60000 as -5536 in a signed 16-bit value, while -300 does not fit one byte.
  const std::vector<Format> formats = {
      {lg::LocalGrid::CELL_FORMAT_FLOAT64, Bytes<double>({-1.5, 2.25}), {-1.5, -1.5, -1.5, 2.25}},
      {lg::LocalGrid::CELL_FORMAT_INT8, Bytes<std::int8_t>({-3, 4}), {-3, -3, -3, 4}},
      {lg::LocalGrid::CELL_FORMAT_UINT8, Bytes<std::uint8_t>({250, 4}), {250, 250, 250, 4}},
      {lg::LocalGrid::CELL_FORMAT_INT16, Bytes<std::int16_t>({-300, 7}), {-300, -300, -300, 7}},
      {lg::LocalGrid::CELL_FORMAT_UINT16, Bytes<std::uint16_t>({60000, 7}), {60000, 60000, 60000, 7}},
  };
  for (const auto& f : formats) {
    EXPECT_EQ(DecodeRLEGrid(Grid(2, 2, {3, 1}, f.data, f.format)).value(), f.want)
        << lg::LocalGrid::CellFormat_Name(f.format);
  }
}

TEST(DecodeRLEGrid, RefusesWhatDoesNotFitWithoutReadingPastEitherList) {
  struct Case {
    const char* name;
    lg::LocalGrid grid;
    std::string error;
  };
  // Apart from its encoding this grid is consistent, one run of 4 over 4 cells, so nothing but the
  // encoding can refuse it.
  auto raw = Grid(2, 2, {4}, Bytes<float>({1}));
  raw.set_encoding(lg::LocalGrid::ENCODING_RAW);
  // The sizes are picked for overflow as well: a run of the largest int must be refused before it
  // is expanded, and 65536 × 65536 is 2^32, which would wrap to 0 in 32 bits and slip under the
  // limit.
  const std::vector<Case> cases = {
      {"raw", raw, "unsupported local grid encoding: ENCODING_RAW"},
      {"ten bytes of float32", Grid(2, 2, {4}, std::string(10, '\0')),
       "failed to unpack local grid: failed to unpack local grid for float32 type: invalid data length; expected a "
       "multiple of 4, got 10"},
      {"unknown format", Grid(2, 2, {4}, "x", lg::LocalGrid::CELL_FORMAT_UNKNOWN),
       "failed to unpack local grid: unsupported local grid cell format: CELL_FORMAT_UNKNOWN"},
      {"one cell short", Grid(2, 2, {2, 1}, Bytes<float>({1, 2})), "unpacked data length does not match total cells"},
      {"past the last cell", Grid(2, 2, {3, 2}, Bytes<float>({1, 2})), "local grid runs pass the last of its 4 cells"},
      {"a huge run", Grid(2, 2, {std::numeric_limits<int>::max()}, Bytes<float>({1})),
       "local grid runs pass the last of its 4 cells"},
      {"more runs than values", Grid(2, 2, {1, 1, 1, 1}, Bytes<float>({1, 2})), "local grid has 4 runs but 2 values"},
      {"negative run", Grid(2, 2, {1, -1}, Bytes<float>({1, 2})), "invalid local grid run length -1 at run 1"},
      {"zero run", Grid(2, 2, {0, 4}, Bytes<float>({1, 2})), "invalid local grid run length 0 at run 0"},
      {"negative extent", Grid(-2, 2, {4}, Bytes<float>({1})), "invalid local grid extent: -2 x 2 cells"},
      {"2^16 x 2^16 claimed", Grid(1 << 16, 1 << 16, {1}, Bytes<float>({1})),
       "local grid of 65536 x 65536 cells is larger than the limit of 4194304 cells"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeRLEGrid(c.grid);
    // Stops the test here when a grid decodes after all, since error() may not be read from a
    // result that holds a value.
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().what(), c.error) << c.name;
  }
}

TEST(TerrainConfig, TakesDepthFromTheLargerSideAndRefusesWhatTheOctreeCannotHold) {
  // 128 is 2^7 and takes 8 bits, while 100 takes 7, so a depth of 8 shows that the larger side
  // counts.
  auto g = Grid(128, 100, {}, "");
  const auto config = TerrainConfig(g).value();
  EXPECT_EQ(config.OctreeDepth, 8);
  EXPECT_DOUBLE_EQ(config.OctreeResolution, 0.03);
  EXPECT_TRUE(config.RefreshOctree);
  // 40000 lies between 2^15 = 32768 and 2^16, so it takes 16 bits, one more than the octree's
  // limit. The larger side is y here, where it was x above.
  EXPECT_EQ(TerrainConfig(Grid(3, 40000, {}, "")).error().what(),
            "local grid of 40000 cells a side needs an octree depth of 16, outside 1 to 15");
  // The same grid passed above, so the cell size alone can cause these refusals. NaN and infinity
  // are listed because a plain test for "not positive" would let both through.
  for (double size : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    g.mutable_extent()->set_cell_size(size);
    EXPECT_FALSE(TerrainConfig(g).has_value()) << size;
  }
}

TEST(HeightColor, FollowsTheRampAndHoldsItsEnds) {
  struct Case {
    double height;
    Point::RGB want;
  };
  const std::vector<Case> cases = {
      {-1.0, {0, 0, 205}},     // mediumblue
      {-0.6, {0, 0, 205}},
      {-0.4, {46, 139, 87}},   // seagreen
      {-0.35, {98, 139, 65}},  // a quarter on to darkorange: 46 + 209/4, 139 + 1/4, 87 - 87/4, truncated after + 0.5
      {-0.2, {255, 140, 0}},   // darkorange
      {0.0, {220, 20, 60}},    // crimson
      {0.5, {220, 20, 60}},
      {std::numeric_limits<double>::quiet_NaN(), {0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto got = HeightColor(c.height);
    EXPECT_EQ(got.R, c.want.R) << c.height;
    EXPECT_EQ(got.G, c.want.G) << c.height;
    EXPECT_EQ(got.B, c.want.B) << c.height;
  }
}

}  // namespace
}  // namespace tarvo::maps::spot
