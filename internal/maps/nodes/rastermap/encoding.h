// The encodings of raster images: the published PNG and TIFF formats
// (through libpng and libtiff, from and to memory) and this system's own
// "raw" layout: no header, pixels in row order from the image's corner,
// "gray8" one byte, "gray16" two bytes most significant first, "rgba" R, G,
// B, A with straight alpha; its length is exactly width × height × bytes a
// pixel. An encoded image carries no corner: decoded PNG and TIFF images
// start at (0, 0).
//
// Decoders read a PNG or TIFF header first and refuse an image of more than
// kMaxImagePixels pixels before they decode anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/core/error.h"
#include "internal/maps/common/raster_image.h"
#include "internal/maps/common/settings.h"

namespace tarvo::maps::rastermap {

// The pixel kind of a pixel format, or none for another text.
std::optional<PixelKind> pixelKindOf(std::string_view pixelFormat);

// A zero image of the configured pixel kind over the configured bounds,
// each axis's two bounds taken in order. "nil raster config", "cannot
// allocate image: raster config has no bounds", "unknown pixel format: <f>",
// or the image's size error.
Result<Image> allocateImage(const RasterMapConfig* config);

// "png" and "tiff" through the codecs ("failed to PNG-encode raster image:
// ...", "failed to TIFF-encode raster image: ..."), "raw" as laid out above;
// "unknown image format: <f>" for another format.
Result<std::string> encodeImage(const Image& image, std::string_view imageFormat);

// "png" and "tiff" only ("failed to PNG-decode raster image: ...", "failed
// to TIFF-decode raster image: ..."); "unknown image format: <f>" for
// another format, "raw" included. 8- and 16-bit grey images without
// transparency decode as grey; every other image as RGBA. maxPixels lowers
// the cap (never above kMaxImagePixels) for a caller that wants less.
Result<Image> decodeImage(std::string_view bytes, std::string_view imageFormat,
                          std::int64_t maxPixels = kMaxImagePixels);

// Raw bytes read with a configuration of four bounds and its pixel format.
Result<Image> decodeRawImage(std::string_view bytes, const RasterMapConfig* config);

// "png" for fewer than 4 bytes or the PNG signature, "tiff" for bytes that
// begin "II" or "MM", "png" for anything else.
ImageFormat detectImageFormat(std::string_view bytes);

// "gray16", "gray8" or "rgba" for the image's kind.
PixelFormat pixelFormatFromImage(const Image& image);

}  // namespace tarvo::maps::rastermap
