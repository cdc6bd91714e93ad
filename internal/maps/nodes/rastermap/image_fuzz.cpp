// Fuzz target: the raster image decoders (PNG, TIFF and raw) over any bytes.
// Whatever they are given, they return an image or an error; a decoded image
// encodes again and decodes to the same pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/maps/nodes/rastermap/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::maps;
  using namespace tarvo::maps::rastermap;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A few bytes of a compressed TIFF or PNG can legally claim an image at
  // the cap, which takes seconds to decode under the sanitizers: the search
  // is held to images of a million pixels, which reach every decoding path.
  constexpr std::int64_t kFuzzMaxPixels = std::int64_t{1} << 20;
  for (const std::string_view format : {kImageFormatPNG, kImageFormatTIFF}) {
    auto image = decodeImage(bytes, format, kFuzzMaxPixels);
    // Large images are not encoded again: the round trip would only slow
    // the search down.
    if (!image || image->Bytes().size() > (std::size_t{1} << 20)) {
      continue;
    }
    auto again = encodeImage(*image, format);
    if (!again) {
      std::abort();
    }
    auto back = decodeImage(*again, format);
    if (!back || back->Bytes() != image->Bytes() || back->Kind() != image->Kind()) {
      std::abort();
    }
  }
  // Raw: the first byte chooses the shape and the pixel format.
  if (size > 0) {
    RasterMapConfig cfg;
    cfg.MinX = -static_cast<std::int64_t>(data[0] & 0x0f);
    cfg.MaxX = 1 + (data[0] & 0x07);
    cfg.MinY = 0;
    cfg.MaxY = 1 + (data[0] >> 5);
    const std::string_view kinds[] = {kPixelFormatGray8, kPixelFormatGray16, kPixelFormatRGBA, kPixelFormatRGBA};
    cfg.PixelFormat = std::string(kinds[(data[0] >> 3) & 3]);
    if (auto raw = decodeRawImage(bytes.substr(1), &cfg)) {
      auto again = encodeImage(*raw, kImageFormatRaw);
      if (!again || *again != bytes.substr(1)) {
        std::abort();
      }
    }
  }
  return 0;
}
