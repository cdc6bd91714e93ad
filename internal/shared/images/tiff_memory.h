// libtiff's file callbacks over a buffer in memory, for the encoders and the
// test decoders of this folder.
#pragma once

#include <tiffio.h>

#include <string>

namespace tarvo::images::internal {

// The file: its bytes and the position of the next read or write.
struct TiffBuffer {
  std::string bytes;
  toff_t pos = 0;
};

// Opens the buffer as a TIFF file ("r" or "w"); null when libtiff refuses.
TIFF* OpenTiffBuffer(TiffBuffer& buffer, const char* mode);

}  // namespace tarvo::images::internal
