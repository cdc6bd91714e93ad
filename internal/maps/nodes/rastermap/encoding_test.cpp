/*
 * Checks the raster codecs and the pixel operations beneath them against exact bytes, bounds and
 * error texts. The small helpers build configurations, blank images and patterned images; the
 * tests pass these through the encoders and decoders and compare kinds, corners and bytes. Files
 * with false sizes are made by patching the headers of real ones, or by writing a TIFF directory
 * by hand. Under the address sanitizer one further test watches the largest allocation while such
 * files are decoded. The last two tests cover colour conversion and clipped copying without any
 * codec.
 */
#include "internal/maps/nodes/rastermap/encoding.h"

#include <gtest/gtest.h>
#include <png.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/maps/common/raster_image.h"
#include "internal/maps/common/settings.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The two conditions are nested because a preprocessor without __has_feature could not parse the
// call if both stood in one expression.
#define TARVO_RASTER_ALLOCATION_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace tarvo::maps::rastermap {
namespace {

// The arguments run minX, maxX, minY, maxY, whereas Rect lists X0, Y0, X1, Y1. The bounds are
// stored as given, not sorted, so a test can pass them swapped.
RasterMapConfig Bounded(std::int64_t minX, std::int64_t maxX, std::int64_t minY, std::int64_t maxY,
                        std::string pixelFormat) {
  RasterMapConfig c;
  c.MinX = minX;
  c.MaxX = maxX;
  c.MinY = minY;
  c.MaxY = maxY;
  c.ResolutionX = c.ResolutionY = 1;
  c.PixelFormat = std::move(pixelFormat);
  c.ImageFormat = "raw";
  return c;
}

// EXPECT_TRUE records a failure but does not leave the function, so callers pass rectangles that
// Image::New accepts.
Image Make(PixelKind kind, Rect r) {
  auto image = Image::New(kind, r);
  EXPECT_TRUE(image) << image.error().what();
  return std::move(*image);
}

// A pattern that differs in every channel of every pixel.
Image Pattern(PixelKind kind, Rect r) {
  Image image = Make(kind, r);
  // i counts pixels in row order, and the casts wrap it to the channel's width. For grey 16, i = 1
  // gives 4102, or 0x1006: its two bytes differ, so a swapped byte order would show in a
  // comparison.
  int i = 0;
  for (std::int64_t y = r.Y0; y < r.Y1; ++y) {
    for (std::int64_t x = r.X0; x < r.X1; ++x, ++i) {
      switch (kind) {
        case PixelKind::kRGBA:
          image.Set(x, y, Color::FromNRGBA(static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i * 13),
                                           static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i * 29 + 1)));
          break;
        case PixelKind::kGray8:
          image.Set(x, y, Color::Gray8(static_cast<std::uint8_t>(i * 11)));
          break;
        case PixelKind::kGray16:
          image.Set(x, y, Color::Gray16(static_cast<std::uint16_t>(i * 4099 + 3)));
          break;
      }
    }
  }
  return image;
}

// Each byte is followed by a space, the last one too, so expected strings end in a space. The loop
// variable is unsigned so that bytes from 0x80 up print as two digits.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out += fmt::format("{:02X} ", c);
  }
  return out;
}

TEST(RasterEncoding, RawLayoutIsRowMajorBigEndianStraightRGBA) {
  Image gray16 = Make(PixelKind::kGray16, {0, 0, 2, 1});
  gray16.Set(0, 0, Color::Gray16(0x1234));
  gray16.Set(1, 0, Color::Gray16(0xABCD));
  EXPECT_EQ(Hex(*encodeImage(gray16, "raw")), "12 34 AB CD ");

  // The corner is away from (0, 0) to show that raw bytes begin at the image's own first pixel,
  // whatever its coordinates.
  Image rgba = Make(PixelKind::kRGBA, {-3, 4, -2, 6});  // 1 × 2: the first row first
  rgba.Set(-3, 4, Color::FromNRGBA(255, 0, 0, 128));
  rgba.Set(-3, 5, Color::FromNRGBA(1, 2, 3, 4));
  EXPECT_EQ(Hex(*encodeImage(rgba, "raw")), "FF 00 00 80 01 02 03 04 ");

  Image gray8 = Make(PixelKind::kGray8, {0, 0, 1, 1});
  gray8.Set(0, 0, Color::FromNRGBA(255, 0, 0, 128));
  // Alpha darkens the grey. Opaque red at the usual weight of 0.299 would be about 76; at alpha
  // 128 of 255 about half of that is left, 38, which is 0x26 in the raw byte below.
  EXPECT_EQ(gray8.At(0, 0), Color::Gray8(38));
  EXPECT_EQ(Hex(*encodeImage(gray8, "raw")), "26 ");

  // And back, at the configured corner.
  const RasterMapConfig cfg = Bounded(10, 12, -1, 0, "gray16");
  auto decoded = decodeRawImage(std::string("\x12\x34\xAB\xCD", 4), &cfg);
  ASSERT_TRUE(decoded) << decoded.error().what();
  EXPECT_EQ(decoded->Bounds(), (Rect{10, -1, 12, 0}));
  EXPECT_EQ(decoded->At(11, -1), Color::Gray16(0xABCD));
}

// The bounds 0..3 by 0..2 hold 6 pixels, so the right lengths are 6, 12 and 24 bytes. The cases
// are one byte short, and for rgba also one byte over; the unknown format must be reported by name
// instead.
TEST(RasterEncoding, RawLengthAndConfigurationErrors) {
  struct Case {
    std::string pixelFormat;
    std::size_t bytes;
    std::string error;
  } cases[] = {
      {"gray8", 5, "raw image data length does not match expected size for gray8"},
      {"gray16", 11, "raw image data length does not match expected size for gray16"},
      {"rgba", 23, "raw image data length does not match expected size for rgba"},
      {"rgba", 25, "raw image data length does not match expected size for rgba"},
      {"cmyk", 6, "unknown pixel format for raw decode: cmyk"},
  };
  for (const auto& c : cases) {
    const RasterMapConfig cfg = Bounded(0, 3, 0, 2, c.pixelFormat);
    auto decoded = decodeRawImage(std::string(c.bytes, '\0'), &cfg);
    ASSERT_FALSE(decoded) << c.pixelFormat << " " << c.bytes;
    EXPECT_EQ(decoded.error().what(), c.error);
  }
  RasterMapConfig unbounded = Bounded(0, 3, 0, 2, "gray8");
  // A single missing bound is enough for the refusal, just as a null configuration is.
  unbounded.MaxY.reset();
  EXPECT_EQ(decodeRawImage("abcdef", &unbounded).error().what(),
            "cannot decode raw image: cfg with full bounds required");
  EXPECT_EQ(decodeRawImage("abcdef", nullptr).error().what(), "cannot decode raw image: cfg with full bounds required");
  // Bounds of 2^33 pixels are refused before anything is allocated.
  const RasterMapConfig huge = Bounded(0, std::int64_t{1} << 17, 0, std::int64_t{1} << 16, "gray8");
  // One byte is the wrong length for these bounds as well, so the expected text also fixes which
  // of the two errors is reported.
  auto refused = decodeRawImage("x", &huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(),
            "failed to allocate image for raw decode: image of 131072 x 65536 pixels exceeds the maximum pixel count");
}

// Lengths are passed explicitly because a plain literal stops at its first zero byte: "II*"
// without its zero would be three bytes, too few for the TIFF test, and would be taken for "png".
TEST(RasterEncoding, DetectImageFormat) {
  struct Case {
    std::string bytes;
    std::string format;
  } cases[] = {
      {std::string("\x49\x49", 2), "png"},
      {std::string("\x49\x49\x2A\x00", 4), "tiff"},
      {std::string("MM\x00\x2A", 4), "tiff"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "png"},
      {std::string(4, '\0'), "png"},
      {"", "png"},
      {"GIF89a", "png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectImageFormat(c.bytes), c.format) << Hex(c.bytes);
  }
}

TEST(RasterEncoding, AllocateImage) {
  RasterMapConfig swapped = Bounded(5, 2, 3, -1, "gray16");
  auto image = allocateImage(&swapped);
  ASSERT_TRUE(image) << image.error().what();
  // The swapped pairs 5..2 and 3..-1 are put in order, which gives 3 × 4 pixels. The upper bounds
  // are exclusive, so (4, 2) below is the last pixel.
  EXPECT_EQ(image->Bounds(), (Rect{2, -1, 5, 3}));
  EXPECT_EQ(image->Kind(), PixelKind::kGray16);
  EXPECT_EQ(image->At(4, 2), Color::Gray16(0));

  EXPECT_EQ(allocateImage(nullptr).error().what(), "nil raster config");
  RasterMapConfig unbounded = swapped;
  unbounded.MinY.reset();
  EXPECT_EQ(allocateImage(&unbounded).error().what(), "cannot allocate image: raster config has no bounds");
  RasterMapConfig unknown = swapped;
  // Format names are case-sensitive: "rgba" is known and "RGBA" is not.
  unknown.PixelFormat = "RGBA";
  EXPECT_EQ(allocateImage(&unknown).error().what(), "unknown pixel format: RGBA");
  // Extremes of the 64-bit range: the size is computed without overflow.
  RasterMapConfig extreme = Bounded(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                    0, 1, "rgba");
  auto refused = allocateImage(&extreme);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("exceeds the maximum pixel count"), std::string::npos);
}

TEST(RasterEncoding, PNGAndTIFFRoundTripEveryKindFromTheCorner) {
  for (const std::string_view format : {"png", "tiff"}) {
    for (PixelKind kind : {PixelKind::kRGBA, PixelKind::kGray8, PixelKind::kGray16}) {
      const Image source = Pattern(kind, {-7, 3, -2, 6});
      auto encoded = encodeImage(source, format);
      ASSERT_TRUE(encoded) << encoded.error().what();
      EXPECT_EQ(detectImageFormat(*encoded), format);
      auto decoded = decodeImage(*encoded, format);
      ASSERT_TRUE(decoded) << format << ": " << decoded.error().what();
      EXPECT_EQ(decoded->Bounds(), (Rect{0, 0, 5, 3})) << format;
      EXPECT_EQ(decoded->Kind(), kind) << format;
      // Bytes() is compared rather than pixels by coordinate, because the source starts at (-7, 3)
      // and the decoded image at (0, 0).
      EXPECT_EQ(decoded->Bytes(), source.Bytes()) << format;
      EXPECT_EQ(pixelFormatFromImage(*decoded),
                kind == PixelKind::kRGBA ? "rgba" : kind == PixelKind::kGray8 ? "gray8" : "gray16");
    }
  }
}

TEST(RasterEncoding, ALowerCapRefusesLargerImagesAndNeverRaisesTheCap) {
  for (const std::string_view format : {"png", "tiff"}) {
    auto encoded = encodeImage(Pattern(PixelKind::kRGBA, {0, 0, 5, 3}), format);
    ASSERT_TRUE(encoded);
    // The image has 15 pixels. A cap of 14 refuses it and the cap of 15 below admits it, so the
    // cap itself is an allowed size.
    auto refused = decodeImage(*encoded, format, 14);
    ASSERT_FALSE(refused) << format;
    EXPECT_TRUE(refused.error().what().ends_with("image of 5 x 3 pixels exceeds the maximum pixel count"))
        << refused.error().what();
    auto decoded = decodeImage(*encoded, format, 15);
    ASSERT_TRUE(decoded) << format << ": " << decoded.error().what();
    EXPECT_EQ(decoded->Bounds(), (Rect{0, 0, 5, 3}));
    // Zero or negative is the smallest cap, not "no cap".
    EXPECT_FALSE(decodeImage(*encoded, format, 0)) << format;
  }
}

TEST(RasterEncoding, UnknownFormatsAndUndecodableBytes) {
  const Image image = Make(PixelKind::kGray8, {0, 0, 1, 1});
  EXPECT_EQ(encodeImage(image, "jpeg").error().what(), "unknown image format: jpeg");
  // "raw" has no header to take a size from, so it is decoded through decodeRawImage with a
  // configuration.
  EXPECT_EQ(decodeImage("abc", "raw").error().what(), "unknown image format: raw");
  for (const std::string& bytes : {std::string("abc"), std::string("\x89PNG\r\n\x1a\n garbage", 17)}) {
    auto png = decodeImage(bytes, "png");
    ASSERT_FALSE(png);
    EXPECT_TRUE(png.error().what().starts_with("failed to PNG-decode raster image: ")) << png.error().what();
    // Something must follow the prefix: the codec's own reason may not be lost.
    EXPECT_GT(png.error().what().size(), std::string("failed to PNG-decode raster image: ").size());
  }
  for (const std::string& bytes : {std::string("II*\0garbage", 11), std::string("MM")}) {
    auto tiff = decodeImage(bytes, "tiff");
    ASSERT_FALSE(tiff);
    EXPECT_TRUE(tiff.error().what().starts_with("failed to TIFF-decode raster image: ")) << tiff.error().what();
  }
}

// The bitwise CRC-32 that PNG chunks carry, with the register starting at all ones and inverted at
// the end. The text "123456789" gives 0xCBF43926.
std::uint32_t CRC32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffU;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) {
      // 0U - (crc & 1U) is all ones when the low bit is set and zero otherwise, so the polynomial
      // is applied without a branch. Unsigned wrap-around is well defined.
      crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

// Overwrites four bytes in place, most significant first; s must already reach at + 4. 1U << 30
// becomes 40 00 00 00.
void PutBE32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  }
}

TEST(RasterEncoding, HeadersClaimingHugeImagesAreRefusedBeforeDecoding) {
  // A 1 × 1 PNG whose header (with a valid checksum) claims 2^30 × 2^30.
  auto png = encodeImage(Make(PixelKind::kRGBA, {0, 0, 1, 1}), "png");
  ASSERT_TRUE(png);
  std::string bomb = *png;
  // In a PNG the 8-byte signature is followed by the header chunk's length at 8, its type at 12,
  // the width at 16 and the height at 20.
  PutBE32(bomb, 16, 1U << 30);
  PutBE32(bomb, 20, 1U << 30);
  // The checksum at 29 covers the type and the 13 data bytes, 17 bytes from offset 12. It has to
  // match, or libpng would reject the header for its checksum and the size check would not be what
  // is tested.
  PutBE32(bomb, 29, CRC32(std::string_view(bomb).substr(12, 17)));
  auto refused = decodeImage(bomb, "png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(),
            "failed to PNG-decode raster image: image of 1073741824 x 1073741824 pixels exceeds the maximum pixel count");

  // A little-endian TIFF directory of 100000 × 100000 8-bit grey pixels.
  std::string tiff("II*\0\x08\0\0\0", 8);
  // Values go in least significant byte first, as the "II" mark at the start promises.
  auto put16 = [&](std::uint16_t v) { tiff.append({static_cast<char>(v), static_cast<char>(v >> 8)}); };
  auto put32 = [&](std::uint32_t v) {
    put16(static_cast<std::uint16_t>(v));
    put16(static_cast<std::uint16_t>(v >> 16));
  };
  // A directory entry is 12 bytes: tag, type, count and value. In little-endian order a 16-bit
  // value sits in the first two bytes of its 4-byte field, so put32 serves both types. The entries
  // stand in ascending tag order, as TIFF requires.
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t value;
  } entries[] = {{256, 4, 100000}, {257, 4, 100000}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
                 {273, 4, 8},      {277, 3, 1},      {278, 4, 100000}, {279, 4, 1}};
  put16(static_cast<std::uint16_t>(std::size(entries)));
  for (const auto& e : entries) {
    put16(e.tag);
    put16(e.type);
    put32(1);
    put32(e.value);
  }
  // A zero offset says that no further directory follows. The whole file is 8 + 2 + 9 × 12 + 4 =
  // 122 bytes, yet claims 10^10 pixels.
  put32(0);
  auto tooBig = decodeImage(tiff, "tiff");
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().what(),
            "failed to TIFF-decode raster image: image of 100000 x 100000 pixels exceeds the maximum pixel count");
  // A caller's cap never raises the system's own.
  auto stillTooBig = decodeImage(tiff, "tiff", std::numeric_limits<std::int64_t>::max());
  ASSERT_FALSE(stillTooBig);
  EXPECT_EQ(stillTooBig.error().what(), tooBig.error().what());
}

#ifdef TARVO_RASTER_ALLOCATION_HOOKS
// The sanitizer calls the hooks on whichever thread allocates, so the maximum is atomic.
std::atomic<std::size_t> largestAllocation{0};

void NoteAllocation(const volatile void* /*ptr*/, std::size_t size) {
  std::size_t seen = largestAllocation.load();
  // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
  // has stored one at least as large. The hook must not allocate, since that would call it again.
  while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
  }
}
void NoteFree(const volatile void* /*ptr*/) {}

// A file that claims a size under the cap but holds one row of it fails
// before that size is allocated.
TEST(RasterEncoding, ShortFilesClaimingLargeImagesFailBeforeTheirSizeIsAllocated) {
  // A static local installs the hooks once, even if the test is repeated in the same process.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(NoteAllocation, NoteFree) != 0;
  ASSERT_TRUE(installed);
  auto png = encodeImage(Make(PixelKind::kGray8, {0, 0, 10000, 1}), "png");
  ASSERT_TRUE(png);
  std::string claim = *png;
  PutBE32(claim, 20, 10000);  // 10000 x 10000: 10^8 pixels, under the cap
  PutBE32(claim, 29, CRC32(std::string_view(claim).substr(12, 17)));
  // Reset after the encoding, so that the encoder's own buffers do not count.
  largestAllocation = 0;
  auto decoded = decodeImage(claim, "png");
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().what().starts_with("failed to PNG-decode raster image: ")) << decoded.error().what();
  // The limit is 16 MiB, 16777216 bytes; the claimed image would need 10^8 at one byte a pixel.
  EXPECT_LT(largestAllocation.load(), std::size_t{16} << 20);

  auto tiff = encodeImage(Make(PixelKind::kGray8, {0, 0, 10000, 1}), "tiff");
  ASSERT_TRUE(tiff);
  // Its length tag (257) claims 10000 rows; the strips say otherwise.
  std::string tall = *tiff;
  // Bytes 4 to 7 of a TIFF hold the directory's offset, read here as little-endian. The casts to
  // unsigned char keep bytes from 0x80 up from being sign-extended into the higher ones.
  const std::uint32_t ifd = static_cast<unsigned char>(tall[4]) | (static_cast<unsigned char>(tall[5]) << 8) |
                            (static_cast<unsigned char>(tall[6]) << 16) | (static_cast<std::uint32_t>(static_cast<unsigned char>(tall[7])) << 24);
  const std::size_t count = static_cast<unsigned char>(tall[ifd]) | (static_cast<unsigned char>(tall[ifd + 1]) << 8);
  for (std::size_t e = 0; e < count; ++e) {
    const std::size_t at = ifd + 2 + 12 * e;
    const int tag = static_cast<unsigned char>(tall[at]) | (static_cast<unsigned char>(tall[at + 1]) << 8);
    // Rows per strip (278) is raised along with the length (257), so that the one strip claims all
    // 10000 rows.
    if (tag == 257 || tag == 278) {
      const int type = static_cast<unsigned char>(tall[at + 2]);
      // 10000 is 0x2710: 0x10 goes into the first value byte and 0x27 into the second. Type 4 is a
      // 32-bit value, so its upper two bytes are cleared as well.
      tall[at + 8] = static_cast<char>(10000 & 0xff);
      tall[at + 9] = static_cast<char>(10000 >> 8);
      if (type == 4) {
        tall[at + 10] = tall[at + 11] = 0;
      }
    }
  }
  largestAllocation = 0;
  auto tooTall = decodeImage(tall, "tiff");
  ASSERT_FALSE(tooTall);
  EXPECT_TRUE(tooTall.error().what().starts_with("failed to TIFF-decode raster image: ")) << tooTall.error().what();
  EXPECT_LT(largestAllocation.load(), std::size_t{16} << 20);
}
#endif

// PNG files of kinds this system does not write, made by libpng's own
// simplified writer.
TEST(RasterEncoding, ForeignPNGKindsDecodeAsRGBA) {
  struct Case {
    png_uint_32 format;
    std::vector<std::uint8_t> pixels;  // two pixels
    std::vector<std::uint8_t> rgba;
  } cases[] = {
      {PNG_FORMAT_GA, {10, 255, 200, 0}, {10, 10, 10, 255, 200, 200, 200, 0}},
      {PNG_FORMAT_RGB, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
  };
  for (const auto& c : cases) {
    // The simplified API needs a zeroed structure with its version set before any call.
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = 2;
    img.height = 1;
    img.format = c.format;
    png_alloc_size_t size = 0;
    // This is a macro that takes the structure and the size by name; it writes nothing and puts
    // the size needed into size. The second call does the writing and sets size again, hence the
    // resize.
    ASSERT_NE(png_image_write_get_memory_size(img, size, 0, c.pixels.data(), 0, nullptr), 0);
    std::string bytes(size, '\0');
    ASSERT_NE(png_image_write_to_memory(&img, bytes.data(), &size, 0, c.pixels.data(), 0, nullptr), 0);
    bytes.resize(size);
    auto decoded = decodeImage(bytes, "png");
    ASSERT_TRUE(decoded) << decoded.error().what();
    EXPECT_EQ(decoded->Kind(), PixelKind::kRGBA);
    EXPECT_EQ(decoded->Bytes(), c.rgba);
    EXPECT_EQ(pixelFormatFromImage(*decoded), "rgba");
  }
}

// Widening repeats the byte (0x12 to 0x1212) and narrowing keeps the high one (0xABCD to 0xAB).
// Fully transparent white becomes black in grey, since alpha is weighed in.
TEST(RasterImage, ColourConversions) {
  struct Case {
    Color in;
    PixelKind to;
    Color out;
  } cases[] = {
      {Color::FromNRGBA(255, 0, 0, 128), PixelKind::kGray8, Color::Gray8(38)},
      {Color::FromNRGBA(255, 255, 255, 0), PixelKind::kGray8, Color::Gray8(0)},
      {Color::FromNRGBA(255, 255, 255, 255), PixelKind::kGray16, Color::Gray16(0xffff)},
      {Color::Gray8(0x12), PixelKind::kGray16, Color::Gray16(0x1212)},
      {Color::Gray16(0xABCD), PixelKind::kGray8, Color::Gray8(0xAB)},
      {Color::Gray16(0xABCD), PixelKind::kRGBA, Color::FromNRGBA(0xAB, 0xAB, 0xAB, 255)},
      {Color::Gray8(0), PixelKind::kRGBA, Color::FromNRGBA(0, 0, 0, 255)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.To(c.to), c.out);
  }
}

TEST(RasterImage, CopyClipsToBothImages) {
  Image dst = Make(PixelKind::kGray8, {0, 0, 4, 4});
  Image src = Make(PixelKind::kRGBA, {10, 10, 12, 12});
  src.Fill(Color::FromNRGBA(255, 255, 255, 255));
  // r covers dst's lower right and beyond; only the pixels with a source are
  // replaced, the rest of r stays.
  CopyImage(dst, Rect{3, 3, 8, 8}, src, 11, 11);
  // r's corner (3, 3) is paired with source point (11, 11), the last pixel of a source that ends
  // before 12. Exactly one pixel is therefore copied, and its neighbours stay zero.
  EXPECT_EQ(dst.At(3, 3), Color::Gray8(255));
  EXPECT_EQ(dst.At(2, 3), Color::Gray8(0));
  EXPECT_EQ(dst.At(3, 2), Color::Gray8(0));
  // Source points far outside either image, at the 64-bit limits.
  CopyImage(dst, Rect{0, 0, 4, 4}, src, std::numeric_limits<std::int64_t>::max(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(dst.At(3, 3), Color::Gray8(255));
}

}  // namespace
}  // namespace tarvo::maps::rastermap
