/*
 * Encodes pixels as JPEG through libjpeg and as TIFF through libtiff, with all output kept in
 * memory. The public encoders first check the pixel data against the picture's size, because the
 * libraries then get bare pointers and cannot tell where the data ends. For JPEG, Compress is a
 * frame of its own that libjpeg may leave by a long jump, and EncodeJPEG turns its outcome into a
 * Result. For TIFF, a set of callbacks makes a TiffBuffer behave like a seekable file, and its
 * bytes are taken once the TIFF is closed.
 */
#include "internal/shared/images/images.h"

#include <jpeglib.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "internal/shared/images/tiff_memory.h"

namespace tarvo::images {

namespace internal {

namespace {

// Copies what is left when fewer than n bytes remain: with 10 bytes and pos at 8, a read of 4
// returns 2. The test for pos at or past the end comes first because toff_t is unsigned, and size
// - pos would wrap.
tmsize_t TiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* b = static_cast<TiffBuffer*>(h);
  const toff_t size = b->bytes.size();
  if (b->pos >= size || n <= 0) {
    return 0;
  }
  const auto k = static_cast<tmsize_t>(std::min<toff_t>(static_cast<toff_t>(n), size - b->pos));
  std::memcpy(buf, b->bytes.data() + b->pos, static_cast<std::size_t>(k));
  b->pos += static_cast<toff_t>(k);
  return k;
}

// Overwrites bytes already there and grows the buffer only when the write ends past it. After a
// seek beyond the end the gap is filled with zeros: with 8 bytes and pos at 12, writing 4 gives 16
// bytes, of which 8 to 11 are zero.
tmsize_t TiffWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* b = static_cast<TiffBuffer*>(h);
  if (n <= 0) {
    return 0;
  }
  const toff_t end = b->pos + static_cast<toff_t>(n);
  if (end > b->bytes.size()) {
    b->bytes.resize(end);
  }
  std::memcpy(b->bytes.data() + b->pos, buf, static_cast<std::size_t>(n));
  b->pos = end;
  return n;
}

// Only moves pos, with no check against the size; TiffRead and TiffWrite deal with a place past
// the end. off is unsigned, so a negative offset arrives wrapped and the addition wraps it back.
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* b = static_cast<TiffBuffer*>(h);
  switch (whence) {
    case SEEK_SET:
      b->pos = off;
      break;
    case SEEK_CUR:
      b->pos += off;
      break;
    case SEEK_END:
      b->pos = b->bytes.size() + off;
      break;
    default:
      break;
  }
  return b->pos;
}

// Nothing to release: the buffer belongs to the caller, who reads its bytes after the close.
int TiffClose(thandle_t /*h*/) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffBuffer*>(h)->bytes.size(); }
// Returning 0 says that the file cannot be mapped, so libtiff uses TiffRead instead.
int TiffMap(thandle_t /*h*/, void** /*base*/, toff_t* /*size*/) { return 0; }
void TiffUnmap(thandle_t /*h*/, void* /*base*/, toff_t /*size*/) {}

}  // namespace

// The handle keeps the buffer's address, so the buffer must stay in place until TIFFClose.
// "memory" is only a name for libtiff's messages.
TIFF* OpenTiffBuffer(TiffBuffer& buffer, const char* mode) {
  return TIFFClientOpen("memory", mode, &buffer, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                        TiffUnmap);
}

}  // namespace internal

namespace {

// The pixel data holds exactly width × height pixels of the given size.
Status CheckPixels(std::size_t bytes, Size size, std::size_t pixel_bytes) {
  // Tested apart from the size, since an empty picture with no data would pass the comparison
  // below as 0 == 0.
  if (size.width == 0 || size.height == 0) {
    return Fail("empty image: {} x {}", size.width, size.height);
  }
  // The cast comes first so that the product is formed in size_t; in 32 bits, 65536 x 65536 would
  // come out as 0.
  const std::size_t want = static_cast<std::size_t>(size.width) * size.height * pixel_bytes;
  if (bytes != want) {
    return Fail("pixel data of {} bytes does not match a {} x {} image of {} bytes per pixel", bytes, size.width,
                size.height, pixel_bytes);
  }
  return Ok();
}

// base must stay the first member: the library hands back a pointer to it alone, and error_exit
// casts that to the whole struct.
struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  std::array<char, JMSG_LENGTH_MAX> message;
};

// Compresses the rows into a buffer the library allocates (*out, freed by the
// caller with free). False with the library's message in err when it fails.
// Nothing with a destructor lives in this frame, so the library's jump back
// out of a failure skips none.
bool Compress(const std::uint8_t* pixels, Size size, int components, J_COLOR_SPACE space, int quality,
              unsigned char** out, unsigned long* out_size,  // NOLINT(google-runtime-int): the library's type
              JpegErrorManager& err) {
  jpeg_compress_struct cinfo{};
  cinfo.err = jpeg_std_error(&err.base);
  // The library's default handler ends the process. A replacement must not return either, so it
  // keeps the message and jumps.
  err.base.error_exit = [](j_common_ptr info) {
    auto* e = reinterpret_cast<JpegErrorManager*>(info->err);
    (*info->err->format_message)(info, e->message.data());
    std::longjmp(e->jump, 1);
  };
  // Has to come before the first library call that can fail. Any later failure arrives here a
  // second time with a value other than 0.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = size.width;
  cinfo.image_height = size.height;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  // The defaults depend on in_color_space, so that is set before. They also set the quality, so
  // the chosen one must follow.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(size.width) * static_cast<std::size_t>(components);
  // jpeg_write_scanlines advances next_scanline, which both ends the loop and picks the next row.
  while (cinfo.next_scanline < cinfo.image_height) {
    // The library reads the rows only; its row type is not const.
    JSAMPROW row = const_cast<std::uint8_t*>(pixels + static_cast<std::size_t>(cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// One uncompressed strip holding every row.
Result<std::string> EncodeTIFF(const void* pixels, std::size_t bytes, Size size, int samples, int bits,
                               int photometric) {
  internal::TiffBuffer buffer;
  TIFF* tif = internal::OpenTiffBuffer(buffer, "w");
  if (tif == nullptr) {
    return Fail("cannot open the encoder");
  }
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, size.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, size.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // With all rows in one strip, the single write of strip 0 below covers the picture.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, size.height);
  // RGB accounts for three samples; the fourth must be declared as extra. Unassociated means that
  // the colours are not multiplied by the alpha.
  if (samples == 4) {
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  const auto n = static_cast<tmsize_t>(bytes);
  // libtiff swaps the samples of a strip in place only for a file of the
  // other byte order; this one is in the host's, so the pixels are only read.
  const bool written = TIFFWriteEncodedStrip(tif, 0, const_cast<void*>(pixels), n) == n;
  // Closing writes out the directory, so the bytes are complete only after it and are moved out
  // below.
  TIFFClose(tif);
  if (!written) {
    return Fail("strip not written");
  }
  return std::move(buffer.bytes);
}

}  // namespace

Result<std::string> EncodeJPEG(std::span<const std::uint8_t> pixels, Size size, JpegPixels layout, int quality) {
  int components = 1;
  J_COLOR_SPACE space = JCS_GRAYSCALE;
  switch (layout) {
    case JpegPixels::kGrey8:
      break;
    case JpegPixels::kRGB8:
      components = 3;
      space = JCS_RGB;
      break;
    case JpegPixels::kRGBA8:
      components = 4;
      space = JCS_EXT_RGBA;
      break;
  }
  if (auto ok = CheckPixels(pixels.size(), size, static_cast<std::size_t>(components)); !ok) {
    return Fail(std::move(ok.error()));
  }
  unsigned char* out = nullptr;
  unsigned long out_size = 0;  // NOLINT(google-runtime-int): the library's type
  JpegErrorManager err{};
  // Qualities outside the range are moved to its nearer end: -5 becomes 1 and 250 becomes 100.
  const bool ok = Compress(pixels.data(), size, components, space, std::clamp(quality, 1, 100), &out, &out_size, err);
  std::string bytes;
  if (ok) {
    bytes.assign(reinterpret_cast<const char*>(out), out_size);
  }
  std::free(out);  // NOLINT(cppcoreguidelines-no-malloc): allocated by the library
  if (!ok) {
    return Fail("{}", err.message.data());
  }
  return bytes;
}

Result<std::string> EncodeTIFFGrey16(std::span<const std::uint16_t> pixels, Size size) {
  // Compared in bytes, not samples: a 3 x 2 picture needs 12.
  if (auto ok = CheckPixels(pixels.size_bytes(), size, sizeof(std::uint16_t)); !ok) {
    return Fail(std::move(ok.error()));
  }
  return EncodeTIFF(pixels.data(), pixels.size_bytes(), size, 1, 16, PHOTOMETRIC_MINISBLACK);
}

Result<std::string> EncodeTIFFRGBA8(std::span<const std::uint8_t> pixels, Size size) {
  if (auto ok = CheckPixels(pixels.size(), size, 4); !ok) {
    return Fail(std::move(ok.error()));
  }
  return EncodeTIFF(pixels.data(), pixels.size(), size, 4, 8, PHOTOMETRIC_RGB);
}

}  // namespace tarvo::images
