/*
 * Decodes JPEG and TIFF bytes held in memory, so that tests can look at the pixels and tags
 * inside. DecodeJPEG leaves the libjpeg calls to Decompress, which reports a failure as false
 * after a long jump; DecodeTIFF reads through the same TiffBuffer callbacks that the encoder
 * writes with.
 */
#include "internal/shared/images/images_test_util.h"

#include <jpeglib.h>
#include <tiffio.h>

#include <array>
#include <csetjmp>
#include <cstddef>

#include "internal/shared/images/tiff_memory.h"

namespace tarvo::images::testutil {

namespace {

// base must come first, since error_exit casts the library's pointer to it back to this struct.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// Nothing with a destructor lives in this frame: the library may jump out.
bool Decompress(std::string_view bytes, DecodedJPEG& out) {
  jpeg_decompress_struct d{};
  ErrorManager err{};
  d.err = jpeg_std_error(&err.base);
  err.base.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); };
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&d, TRUE);
  // Set after the header, which tells the number of components, and before the start, which fixes
  // the output format. Colour pictures come out as RGB, not in the colour space they are stored
  // in.
  d.out_color_space = d.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&d);
  out.width = d.output_width;
  out.height = d.output_height;
  out.components = d.output_components;
  // The output sizes are known only once decompression has started.
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * static_cast<std::size_t>(out.components));
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.pixels.data() + static_cast<std::size_t>(d.output_scanline) * out.width *
                                           static_cast<std::size_t>(out.components);
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

}  // namespace

Result<DecodedJPEG> DecodeJPEG(std::string_view bytes) {
  // Lives here and not in Decompress, so a jump there skips no destructor.
  DecodedJPEG out;
  if (!Decompress(bytes, out)) {
    return Fail("not a JPEG");
  }
  return out;
}

Result<DecodedTIFF> DecodeTIFF(std::string_view bytes) {
  internal::TiffBuffer buffer{.bytes = std::string(bytes)};
  TIFF* tif = internal::OpenTiffBuffer(buffer, "r");
  if (tif == nullptr) {
    return Fail("not a TIFF");
  }
  DecodedTIFF out;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &out.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &out.height);
  // The defaulted getter supplies the standard's value when the tag is absent.
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &out.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &out.bits);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &out.photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &out.compression);
  // The bytes of one row, so row r starts at r * line in rows.
  const auto line = static_cast<std::size_t>(TIFFScanlineSize(tif));
  out.rows.resize(line * out.height);
  for (std::uint32_t row = 0; row < out.height; ++row) {
    if (TIFFReadScanline(tif, out.rows.data() + row * line, row, 0) != 1) {
      TIFFClose(tif);
      return Fail("row {} not read", row);
    }
  }
  TIFFClose(tif);
  return out;
}

}  // namespace tarvo::images::testutil
