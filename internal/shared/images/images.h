// Pictures encoded to files in memory: JPEG at a chosen quality (8-bit grey,
// RGB or RGBA pixels) and uncompressed TIFF (16-bit grey or 8-bit RGBA).
//
//   auto jpg = images::EncodeJPEG(rgb, {.width = 640, .height = 480}, images::JpegPixels::kRGB8, 100);
//   auto tif = images::EncodeTIFFRGBA8(rgba, {.width = 640, .height = 512});
//
// Pixels are given row after row, each row from its first column, with no
// padding between rows. Every encoder refuses an empty picture and pixel data
// whose size is not exactly width × height pixels.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "corelib/core/error.h"

namespace tarvo::images {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The pixel layouts a JPEG is made from. The alpha of RGBA pixels is not
// stored (JPEG has none).
enum class JpegPixels { kGrey8, kRGB8, kRGBA8 };

// A baseline JPEG (4:2:0 for colour pictures, the encoder's defaults) at the
// quality, 1 (smallest) to 100 (best); other qualities are clamped to it.
Result<std::string> EncodeJPEG(std::span<const std::uint8_t> pixels, Size size, JpegPixels layout, int quality);

// An uncompressed TIFF of one strip: one unsigned 16-bit grey sample per
// pixel, black at 0.
Result<std::string> EncodeTIFFGrey16(std::span<const std::uint16_t> pixels, Size size);
// An uncompressed TIFF of one strip: red, green, blue and an unassociated
// alpha byte per pixel.
Result<std::string> EncodeTIFFRGBA8(std::span<const std::uint8_t> pixels, Size size);

}  // namespace tarvo::images
