/*
 * Checks the voxel byte form in both directions: exact bytes for a small octree, a read and second
 * export that must match the first, and the error text for cut or altered input. Most inputs start
 * as a real export that is then shortened or patched at fixed header offsets, so a change of the
 * layout means changing those offsets too.
 */
#include "internal/maps/nodes/voxelmap/libflatoctree/format.h"
#include "internal/maps/nodes/voxelmap/libflatoctree/octree_test_util.h"

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corelib/strings/strings.h"

namespace tarvo::maps::flatoctree {
namespace {

using namespace testutil;

// Two upper-case digits per byte. The loop variable is unsigned because a negative char would give
// a negative index into the digits.
std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(VoxelFormatTest, WorkedExampleByteForByte) {
  // Depth 1 at 1.0 is a cube from -1 to +1 with two voxels per axis. Adding 1 and rounding down
  // turns (0.4, -0.6, 0.2) into voxel (1, 0, 1), the x, y, z of the record; BF800000 in the last
  // matrix column is the offset -1.
  auto t = Tree(1.0, 1, {Pt(0.4, -0.6, 0.2, 10, 20, 30)});
  const std::string bytes = t->ExtractVoxelsAsBytes(1, 1);
  ASSERT_EQ(bytes.size(), 97u);
  EXPECT_EQ(hex(bytes),
            "00" "0000000000000001" "00000001" "00000001" "3F800000" "01"
            "3F800000000000000000000000000000"
            "000000003F8000000000000000000000"
            "00000000000000003F80000000000000"
            "BF800000BF800000BF8000003F800000"
            "0010" "0001" "0000" "0001" "0A141E");
}

TEST(VoxelFormatTest, NoVoxelsExportZeroBytes) {
  auto t = Tree(0.02, 8, {});
  EXPECT_EQ(t->ExtractVoxelsAsBytes(8, 5), "");
  EXPECT_EQ(strings::Base64Encode(t->ExtractVoxelsAsBytes(8, 5)), "");
  // A depth past the leaves has no nodes either.
  auto full = Tree(0.02, 8, {Pt(0, 0, 0)});
  EXPECT_EQ(full->ExtractVoxelsAsBytes(9, 5), "");
}

TEST(VoxelFormatTest, ExportReadExportGivesEqualBytes) {
  std::mt19937 rng(3);
  // 256 voxels of 0.02 span -2.56 to +2.56, so the points all lie inside the cube.
  std::uniform_real_distribution<double> u(-2.5, 2.5);
  std::vector<Point> points;
  for (int i = 0; i < 5000; ++i) {
    points.push_back(Pt(u(rng), u(rng), u(rng), rng() % 256, rng() % 256, rng() % 256));
  }
  auto t = Tree(0.02, 8, points);
  const std::string first = t->ExtractVoxelsAsBytes(8, 77);
  auto back = BytesToOctree(first, 8, logging::Nop());
  ASSERT_TRUE(back.has_value()) << back.error().what();
  // Points are read back on voxel corners, right at the border to the next voxel, so a small
  // rounding error in the transform would move some of them and change the bytes. The message id
  // is part of the header and has to be the same in both exports.
  EXPECT_EQ((*back)->ExtractVoxelsAsBytes(8, 77), first);
}

TEST(VoxelFormatTest, ShallowerExportCarriesCornersAndTheTreesDepth) {
  auto t = Tree(1.0, 2, {Pt(1, 1, 1, 5, 5, 5)});  // voxel (3, 3, 3)
  const std::string bytes = t->ExtractVoxelsAsBytes(1, 1);
  ASSERT_EQ(bytes.size(), kVoxelHeaderSize + kVoxelRecordSize);
  // Offset 21 is 1 + 8 + 4 + 4 + 4. The byte holds the octree's depth 2, not the exported depth 1.
  EXPECT_EQ(static_cast<int>(bytes[21]), 2);  // maxDepth
  // A node at depth 1 spans two voxels per axis here, so the one holding voxel 3 covers 2 and 3
  // and is written as 2.
  EXPECT_EQ(hex(bytes.substr(86, 8)), "0010000200020002");
}

// A valid 86-byte header with the voxel count, resolution and depth replaced; the other fields
// keep the values of a real export.
std::string header(std::uint32_t count, float res, std::uint8_t depth) {
  auto t = Tree(1.0, 1, {Pt(0.1, 0.1, 0.1)});
  std::string h = t->ExtractVoxelsAsBytes(1, 1).substr(0, kVoxelHeaderSize);
  for (int i = 0; i < 4; ++i) {
    // Big-endian, so the top byte goes first: the count is at 13 to 16 and the resolution at 17 to
    // 20.
    h[13 + i] = static_cast<char>(count >> (24 - 8 * i));
    h[17 + i] = static_cast<char>(std::bit_cast<std::uint32_t>(res) >> (24 - 8 * i));
  }
  h[21] = static_cast<char>(depth);
  return h;
}

TEST(VoxelFormatTest, CutsAndHostileHeadersGiveClearErrors) {
  auto t = Tree(1.0, 1, {Pt(0.4, -0.6, 0.2, 10, 20, 30)});
  const std::string full = t->ExtractVoxelsAsBytes(1, 1);
  // A cut between two fields gives "EOF" for the next one, a cut within a field "unexpected EOF".
  // At 87 bytes the inner "failed to read header" means the record's own two-byte field, since the
  // 86-byte header was read whole.
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"", "failed to read header: failed to read version: EOF"},
      {full.substr(0, 1), "failed to read header: failed to read messageID: EOF"},
      {full.substr(0, 5), "failed to read header: failed to read messageID: unexpected EOF"},
      {full.substr(0, 12), "failed to read header: failed to read numChunks: unexpected EOF"},
      {full.substr(0, 15), "failed to read header: failed to read voxelCount: unexpected EOF"},
      {full.substr(0, 19), "failed to read header: failed to read resolution: unexpected EOF"},
      {full.substr(0, 21), "failed to read header: failed to read maxDepth: EOF"},
      {full.substr(0, 85), "failed to read header: failed to read inverseTransformArray: unexpected EOF"},
      {full.substr(0, 87), "failed to read node from voxel byte array: failed to read header: unexpected EOF"},
      {full.substr(0, 88), "failed to read node from voxel byte array: failed to read x: EOF"},
      {full.substr(0, 93), "failed to read node from voxel byte array: failed to read z: unexpected EOF"},
      {full.substr(0, 96), "failed to read node from voxel byte array: failed to read b: EOF"},
      {header(1, 1.0f, 16), "failed to read header: octree depth must be between 0 and 15, got 16"},
      {header(1, 1.0f, 255), "failed to read header: octree depth must be between 0 and 15, got 255"},
      {header(1, std::numeric_limits<float>::quiet_NaN(), 1),
       "failed to read header: octree resolution must be a positive finite number, got nan"},
      {header(1, -1.0f, 1), "failed to read header: octree resolution must be a positive finite number, got -1"},
  };
  for (const auto& c : cases) {
    auto r = BytesToOctree(c.bytes, 1, logging::Nop());
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().what(), std::string(c.error));
  }
  // The caller's depth is checked as well.
  auto r = BytesToOctree(full, 16, logging::Nop());
  ASSERT_FALSE(r.has_value());
  // No "failed to read header" prefix, which tells the caller's depth from a bad one in the bytes.
  EXPECT_EQ(r.error().what(), std::string("octree depth must be between 0 and 15, got 16"));
}

TEST(VoxelFormatTest, CountsAreNotTrusted) {
  // Three different voxels, (0, 0, 0), (3, 3, 3) and (1, 2, 3), so three records are written.
  auto t = Tree(1.0, 2, {Pt(-2, -2, -2), Pt(1, 1, 1), Pt(-1, 0, 1)});
  std::string bytes = t->ExtractVoxelsAsBytes(2, 1);
  // A header claiming 5 (or four thousand million) records with 3 present.
  for (std::uint32_t claimed : {5u, 0xffffffffu}) {
    for (int i = 0; i < 4; ++i) {
      bytes[13 + i] = static_cast<char>(claimed >> (24 - 8 * i));
    }
    auto r = BytesToOctree(bytes, 2, logging::Nop());
    ASSERT_TRUE(r.has_value());
    int n = 0;
    (*r)->ExtractVoxelsAsPoints(2, [&](const Point&) { return ++n > 0; });
    EXPECT_EQ(n, 3);
  }
  // Just a header: an octree without voxels.
  auto empty = BytesToOctree(bytes.substr(0, kVoxelHeaderSize), 2, logging::Nop());
  // The header still claims 0xffffffff records here, left by the last turn of the loop.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->NodeCount(), 1u);
}

TEST(VoxelFormatTest, ReadingAtAnotherDepthKeepsTheHeadersGeometry) {
  auto t = Tree(1.0, 2, {Pt(1, 1, 1, 7, 7, 7)});
  const std::string bytes = t->ExtractVoxelsAsBytes(2, 1);
  auto r = BytesToOctree(bytes, 3, logging::Nop());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->MaxDepth(), 3);
  EXPECT_EQ((*r)->InverseTransform(), t->InverseTransform());
  const std::string again = (*r)->ExtractVoxelsAsBytes(3, 1);
  ASSERT_EQ(again.size(), kVoxelHeaderSize + kVoxelRecordSize);
  // Bytes 22 to 85 are the 16 matrix floats. The depth byte just before them is left out, as it is
  // now 3 instead of 2.
  EXPECT_EQ(hex(again.substr(22, 64)), hex(bytes.substr(22, 64)));
}

}  // namespace
}  // namespace tarvo::maps::flatoctree
