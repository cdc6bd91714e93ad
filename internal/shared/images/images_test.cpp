/*
 * Encodes small pictures, decodes them again with the testutil helpers and compares the two, then
 * checks the messages for refused input. JPEG loses detail, so its pixels are compared within a
 * tolerance and its quality setting by the size of the output. TIFF samples must come back
 * unchanged, together with the tags that describe them.
 */
#include "internal/shared/images/images.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/shared/images/images_test_util.h"

namespace tarvo::images {
namespace {

// A smooth picture of 16 x 8 pixels (JPEG keeps smooth pictures close, within
// its colour subsampling): each
// component a different ramp.
std::vector<std::uint8_t> Ramp(std::size_t components) {
  std::vector<std::uint8_t> px;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      for (std::size_t c = 0; c < components; ++c) {
        // x ends at 15 and y at 7, so the first component runs from 40 to 190 and the second from
        // 200 down to 116: none leaves the range of a byte, where the cast would wrap. The others
        // are flat, at 90 and 7.
        px.push_back(static_cast<std::uint8_t>(c == 0 ? 40 + 10 * x : c == 1 ? 200 - 12 * y : c == 2 ? 90 : 7));
      }
    }
  }
  return px;
}

TEST(ImagesJPEG, EachLayoutDecodesBackToItsPixels) {
  struct Case {
    JpegPixels layout;
    std::size_t components;  // given
    int decoded;             // read back (alpha is not stored)
  };
  for (const Case& c : {Case{JpegPixels::kGrey8, 1, 1}, Case{JpegPixels::kRGB8, 3, 3}, Case{JpegPixels::kRGBA8, 4, 3}}) {
    SCOPED_TRACE(c.components);
    const std::vector<std::uint8_t> px = Ramp(c.components);
    auto jpg = EncodeJPEG(px, {.width = 16, .height = 8}, c.layout, 100);
    ASSERT_TRUE(jpg.has_value()) << jpg.error().what();
    auto back = testutil::DecodeJPEG(*jpg);
    ASSERT_TRUE(back.has_value()) << back.error().what();
    EXPECT_EQ(back->width, 16u);
    EXPECT_EQ(back->height, 8u);
    // Stops the test on a mismatch, because the loop below computes its indexes into the decoded
    // pixels from this count.
    ASSERT_EQ(back->components, c.decoded);
    for (std::size_t i = 0; i < 16 * 8; ++i) {
      for (int k = 0; k < c.decoded; ++k) {
        // The steps through the two buffers differ for RGBA: pixel 2 starts at px[8] but at
        // back->pixels[6], as the alpha is gone.
        const int want = px[i * c.components + static_cast<std::size_t>(k)];
        const int got = back->pixels[i * static_cast<std::size_t>(c.decoded) + static_cast<std::size_t>(k)];
        ASSERT_LE(std::abs(want - got), 12) << "pixel " << i << " component " << k;
      }
    }
  }
}

TEST(ImagesJPEG, TheQualityIsTheEncoders) {
  // A noisy picture: a lower quality stores fewer bytes.
  std::vector<std::uint8_t> px(64 * 64 * 3);
  std::uint32_t seed = 1;
  for (auto& p : px) {
    // A fixed seed gives the same noise on every run, and unsigned overflow simply wraps. The top
    // byte is used because the low bits of such a generator repeat after a short period.
    seed = seed * 1103515245 + 12345;
    p = static_cast<std::uint8_t>(seed >> 24);
  }
  auto best = EncodeJPEG(px, {.width = 64, .height = 64}, JpegPixels::kRGB8, 100);
  auto poor = EncodeJPEG(px, {.width = 64, .height = 64}, JpegPixels::kRGB8, 20);
  ASSERT_TRUE(best.has_value() && poor.has_value());
  EXPECT_GT(best->size(), 2 * poor->size());
}

TEST(ImagesTIFF, SamplesAreStoredUnchangedAndUncompressed) {
  // Includes both ends of the range, and values such as 300 (0x012C) whose two bytes differ, so
  // that swapped bytes would show.
  const std::vector<std::uint16_t> grey = {0, 1, 300, 65535, 4096, 2};
  auto g = EncodeTIFFGrey16(grey, {.width = 3, .height = 2});
  ASSERT_TRUE(g.has_value()) << g.error().what();
  auto gb = testutil::DecodeTIFF(*g);
  ASSERT_TRUE(gb.has_value()) << gb.error().what();
  EXPECT_EQ(gb->width, 3u);
  EXPECT_EQ(gb->height, 2u);
  EXPECT_EQ(gb->samples, 1);
  EXPECT_EQ(gb->bits, 16);
  EXPECT_EQ(gb->photometric, 1);  // black at 0
  EXPECT_EQ(gb->compression, 1);  // none
  std::vector<std::uint16_t> read(grey.size());
  // rows holds bytes, two for each sample. This must hold before the memcpy, which would otherwise
  // write past the end of read.
  ASSERT_EQ(gb->rows.size(), read.size() * 2);
  std::memcpy(read.data(), gb->rows.data(), gb->rows.size());
  EXPECT_EQ(read, grey);

  const std::vector<std::uint8_t> rgba = {1, 2, 3, 255, 250, 128, 0, 255};
  auto c = EncodeTIFFRGBA8(rgba, {.width = 2, .height = 1});
  ASSERT_TRUE(c.has_value()) << c.error().what();
  auto cb = testutil::DecodeTIFF(*c);
  ASSERT_TRUE(cb.has_value()) << cb.error().what();
  EXPECT_EQ(cb->samples, 4);
  EXPECT_EQ(cb->bits, 8);
  EXPECT_EQ(cb->photometric, 2);  // RGB
  EXPECT_EQ(cb->compression, 1);
  EXPECT_EQ(cb->rows, std::string(rgba.begin(), rgba.end()));
}

TEST(ImagesErrors, EmptyPicturesAndPixelDataOfTheWrongSizeAreRefused) {
  const std::vector<std::uint8_t> six(6);
  const std::vector<std::uint16_t> six16(6);
  struct Case {
    const char* name;
    Result<std::string> encoded;
    const char* text;
  };
  // The encoders run while this table is built; the loop only looks at their results. Six bytes
  // are too few for 2 x 1 RGBA pixels, which need 8, and too many for one RGB pixel, which needs
  // 3.
  const Case cases[] = {
      {"jpeg short", EncodeJPEG(six, {.width = 2, .height = 1}, JpegPixels::kRGBA8, 90),
       "pixel data of 6 bytes does not match a 2 x 1 image of 4 bytes per pixel"},
      {"jpeg long", EncodeJPEG(six, {.width = 1, .height = 1}, JpegPixels::kRGB8, 90),
       "pixel data of 6 bytes does not match a 1 x 1 image of 3 bytes per pixel"},
      {"jpeg empty", EncodeJPEG({}, {.width = 0, .height = 4}, JpegPixels::kGrey8, 90),
       "empty image: 0 x 4"},
      {"grey16", EncodeTIFFGrey16(six16, {.width = 2, .height = 2}),
       "pixel data of 12 bytes does not match a 2 x 2 image of 2 bytes per pixel"},
      {"rgba", EncodeTIFFRGBA8(six, {.width = 3, .height = 0}), "empty image: 3 x 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.encoded.has_value());
    EXPECT_EQ(c.encoded.error().what(), c.text);
  }
}

}  // namespace
}  // namespace tarvo::images
