/*
 * Checks the box reader and the parsers on boxes built in memory, without a media file. The
 * helpers Box and U32 write the big-endian layout that the parsers read, and nested Box calls form
 * the "moov" and "moof" trees. One test covers refused and cut-short input, the other the track
 * table and the fragment's id and time.
 */
#include "internal/components/int/video-file/boxes.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/components/int/video-file/component.h"

namespace tarvo::kinds::video_file {
namespace {

using namespace std::chrono_literals;

// Inside this anonymous namespace the name hides the struct Box, which is why results are held
// with auto. The size counts the 8 header bytes too: a body of 4 bytes declares 12.
std::string Box(const std::string& type, const std::string& body) {
  const auto size = static_cast<std::uint32_t>(8 + body.size());
  std::string out;
  out += static_cast<char>(size >> 24);
  // The narrowing cast keeps the low 8 bits of the shifted value, so no mask is needed.
  out += static_cast<char>(size >> 16);
  out += static_cast<char>(size >> 8);
  out += static_cast<char>(size);
  return out + type + body;
}

std::string U32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST(VideoFileBoxes, ReadNextBoxRefusesAndCutsShort) {
  struct Case {
    const char* name;
    std::string bytes;
    bool eof;
    const char* error;
  };
  // The explicit lengths matter: a literal with NUL bytes would otherwise end at the first one.
  // `eof` tells the two kinds of refusal apart, as only an end of file may finish a pass normally.
  const Case cases[] = {
      {"empty", "", true, nullptr},
      {"header cut short", std::string("\0\0\0", 3), true, nullptr},
      {"size below 8", U32(4) + "free", false, "invalid box: size field is less than 8"},
      {"64-bit size form", U32(1) + "mdat" + std::string(8, '\0'), false, "invalid box: size field is less than 8"},
      // A declared size of 4 GiB in a file of 16 bytes: the end of the file,
      // read without allocating the declared size.
      {"size beyond the file", U32(0xFFFFFFF0u) + "mdat" + std::string(8, 'x'), true, nullptr},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.bytes);
    auto box = ReadNextBox(in, c.bytes.size());
    ASSERT_FALSE(box) << c.name;
    EXPECT_EQ(box.error().is(ErrEndOfFile), c.eof) << c.name;
    if (c.error != nullptr) {
      EXPECT_EQ(box.error().what(), c.error) << c.name;
    }
  }
  // The second box proves that a read stops at the declared size: 12 of the 20 bytes come back.
  const std::string two = Box("ftyp", "isom") + Box("free", "");
  std::istringstream in(two);
  auto first = ReadNextBox(in, two.size());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "ftyp");
  EXPECT_EQ(first->data, Box("ftyp", "isom"));
}

TEST(VideoFileBoxes, TrackTableAndFragmentIds) {
  const std::string tkhd0 = Box("tkhd", std::string(12, '\0') + U32(7));  // version 0: id at 20
  const std::string mdhd0 = Box("mdhd", std::string(12, '\0') + U32(48000));
  const std::string tkhd1 = Box("tkhd", std::string(1, '\1') + std::string(19, '\0') + U32(9));  // version 1: at 28
  const std::string mdhd1 = Box("mdhd", std::string(1, '\1') + std::string(19, '\0') + U32(90000));
  const std::string moov = Box("moov", Box("trak", tkhd0 + Box("mdia", mdhd0)) + Box("trak", tkhd1 + Box("mdia", mdhd1)) +
                                           Box("trak", tkhd0));  // no mdhd: left out
  const auto table = ParseMoovTrackTimescales(moov);
  EXPECT_EQ(table, (std::map<std::uint32_t, std::uint32_t>{{7, 48000}, {9, 90000}}));

  const std::string tfhd = Box("tfhd", std::string(4, '\0') + U32(9));
  // Version 1 with a high word of 1 and a low word of 5, so a parser that read only 32 bits would
  // return 1 instead of 2^32 + 5.
  const std::string tfdt1 = Box("tfdt", std::string(1, '\1') + std::string(3, '\0') + U32(1) + U32(5));
  const std::string moof = Box("moof", Box("mfhd", U32(0) + U32(1)) + Box("traf", tfhd + tfdt1));
  EXPECT_EQ(MoofTrackID(moof), 9u);
  EXPECT_EQ(MoofDecodeTime(moof), (std::uint64_t{1} << 32) + 5);
  // Header and body make 10 bytes, below the 12 needed to reach past version and flags. The
  // parser's own message must come through both nested lookups.
  const std::string short_tfdt = Box("moof", Box("traf", Box("tfdt", std::string(2, '\0'))));
  EXPECT_EQ(MoofDecodeTime(short_tfdt).error().what(), "tfdt box too short");
  EXPECT_EQ(MoofTrackID(Box("moof", "")).error().what(), "traf box not found");
  // A child whose size runs past its parent ends the walk.
  EXPECT_FALSE(MoofTrackID(Box("moof", U32(1000) + "traf")));
}

}  // namespace
}  // namespace tarvo::kinds::video_file
