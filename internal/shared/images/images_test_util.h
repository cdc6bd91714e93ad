// Decoders for the tests of code that writes pictures: a JPEG back to its
// pixels, a TIFF back to its tags and samples.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::images::testutil {

struct DecodedJPEG {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;  // 1 grey, 3 RGB
  std::vector<std::uint8_t> pixels;
};

// Decodes to grey for a grey picture and to RGB otherwise.
Result<DecodedJPEG> DecodeJPEG(std::string_view bytes);

struct DecodedTIFF {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t samples = 0;
  std::uint16_t bits = 0;
  std::uint16_t photometric = 0;
  std::uint16_t compression = 0;
  // The rows' bytes as stored, row after row.
  std::string rows;
};

Result<DecodedTIFF> DecodeTIFF(std::string_view bytes);

}  // namespace tarvo::images::testutil
