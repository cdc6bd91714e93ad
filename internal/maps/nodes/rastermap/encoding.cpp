/*
 * Converts raster images between memory and PNG, TIFF or raw bytes, and maps pixel format names to
 * pixel kinds and back. encodeImage and decodeImage choose a codec by format name; each codec
 * works on a job or memory struct that its library callbacks receive as a pointer, and turns
 * library errors into a Result. Both decoders check the header's size against a pixel cap before
 * they allocate pixels. Sixteen-bit gray is held big-endian in an Image, which PNG shares and TIFF
 * rows must be converted to and from. Raw bytes carry no header, so decoding them needs the raster
 * config.
 */
#include "internal/maps/nodes/rastermap/encoding.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace tarvo::maps::rastermap {

namespace {

// The first four bytes of the PNG signature; detectImageFormat's minimum length matches them. The
// hex escape ends before `P`, which is no hex digit.
constexpr std::string_view kPNGSignature = "\x89PNG";

// Decoded files give a width and height but no position, so their images start at (0, 0).
Rect ZeroCorner(std::uint64_t w, std::uint64_t h) {
  return Rect{0, 0, static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)};
}

// The header's size against the cap, before any pixel is decoded.
Status CheckSize(std::uint64_t w, std::uint64_t h, std::int64_t maxPixels) {
  // Also keeps the division below from dividing by zero.
  if (w == 0 || h == 0) {
    return Fail("image of {} x {} pixels has no pixels", w, h);
  }
  // A cap of zero or less becomes 1, and no caller can raise it above kMaxImagePixels.
  const auto cap = static_cast<std::uint64_t>(std::clamp<std::int64_t>(maxPixels, 1, kMaxImagePixels));
  // Dividing instead of multiplying keeps w * h from overflowing. With a cap of 100 and w = 30,
  // cap / w is 3: h = 3 passes (90 pixels) and h = 4 is refused (120).
  if (w > cap || h > cap / w) {
    return Fail("image of {} x {} pixels exceeds the maximum pixel count", w, h);
  }
  return Ok();
}

// PNG. libpng reports errors by longjmp: the functions that call it hold
// nothing with a destructor in their own frame; what they fill lives in the
// caller's PNGJob.

struct PNGJob {
  // Reading: the input; writing: the output.
  std::string_view in;
  // Never exceeds in.size(); PNGRead relies on that for its subtraction.
  std::size_t pos = 0;
  std::string out;
  // A fixed array, so PNGError can fill it without allocating; longer texts are cut to 255
  // characters.
  char message[256] = {};
  // Reading: the header, then the pixels.
  png_uint_32 width = 0, height = 0;
  PixelKind kind = PixelKind::kRGBA;
  // These two vectors belong to DecodePNG, whose frame the longjmp does not skip, so they are
  // destroyed normally after an error.
  std::vector<std::uint8_t>* pixels = nullptr;
  std::vector<png_bytep>* rows = nullptr;
  // Tells DecodePNG that `message` is empty and that the reason must come from CheckSize.
  bool sizeRefused = false;
  std::int64_t maxPixels = kMaxImagePixels;
  // Writing: the image.
  const Image* image = nullptr;
};

// libpng requires that an error handler does not return. The jump lands at the setjmp of the
// running RunPNG function, which frees the libpng structs and returns false.
void PNGError(png_structp png, png_const_charp message) {
  auto* job = static_cast<PNGJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", message);
  png_longjmp(png, 1);
}

void PNGWarning(png_structp /*png*/, png_const_charp /*message*/) {}

void PNGRead(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<PNGJob*>(png_get_io_ptr(png));
  // Compares with what is left rather than adding to pos, which could overflow. png_error does not
  // return, so the copy below never reads past the input.
  if (job->in.size() - job->pos < length) {
    png_error(png, "unexpected end of data");
  }
  std::memcpy(data, job->in.data() + job->pos, length);
  job->pos += length;
}

void PNGWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<PNGJob*>(png_get_io_ptr(png));
  job->out.append(reinterpret_cast<const char*>(data), length);
}

// Must exist although there is nothing to flush: given a null flush function, libpng would install
// its own, which expects a stdio file.
void PNGFlush(png_structp /*png*/) {}

// True on success; job->message holds libpng's text otherwise.
bool RunPNGDecode(PNGJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, PNGError, PNGWarning);
  if (png == nullptr) {
    std::snprintf(job->message, sizeof job->message, "%s", "cannot create PNG reader");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // No jump target is set yet, so this failure is cleaned up by hand.
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(job->message, sizeof job->message, "%s", "cannot create PNG reader");
    return false;
  }
  // Errors raised by libpng further down come back here. `png` and `info` are set before the
  // setjmp and not changed after it, so their values are still valid after the jump; a local
  // modified later would not be.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, job, PNGRead);
  // The header's size is checked below, against the pixel cap, with a clear
  // text; libpng allocates rows only after that.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  // Limits the memory for a single chunk to 8 MiB.
  png_set_chunk_malloc_max(png, 8U << 20);
  // Reads all chunks ahead of the pixel data, so the size, color type and transparency queried
  // below are known.
  png_read_info(png, info);
  job->width = png_get_image_width(png, info);
  job->height = png_get_image_height(png, info);
  // The Status is a temporary that is gone before the next libpng call, so no jump can skip its
  // destructor. Width and height stay in the job for DecodePNG to rebuild the error.
  if (!CheckSize(job->width, job->height, job->maxPixels)) {
    job->sizeRefused = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const int colorType = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool transparent = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // Gray stays gray only without a tRNS chunk; a transparent gray value needs an alpha channel and
  // so takes the RGBA branch.
  if (colorType == PNG_COLOR_TYPE_GRAY && !transparent && depth == 16) {
    job->kind = PixelKind::kGray16;  // PNG's samples are big-endian, as ours
  } else if (colorType == PNG_COLOR_TYPE_GRAY && !transparent) {
    job->kind = PixelKind::kGray8;
    // Scales the samples to the full range as well as unpacking them: a 2-bit sample of 2 becomes
    // 170.
    if (depth < 8) {
      png_set_expand_gray_1_2_4_to_8(png);
    }
  } else {
    job->kind = PixelKind::kRGBA;
    // Turns palettes into RGB, tRNS into alpha and small gray samples into 8 bits. The steps after
    // it bring what remains to four 8-bit channels; 16-bit samples keep their high byte only.
    png_set_expand(png);
    png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
      png_set_gray_to_rgb(png);
    }
    // Without an alpha channel or tRNS a pixel has just three bytes here; the filler adds an
    // opaque 255 as the fourth.
    if ((colorType & PNG_COLOR_MASK_ALPHA) == 0 && !transparent) {
      png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    }
  }
  // Has to precede png_read_update_info, which fixes the row layout from the transformations
  // requested so far. It returns 1 for an image that is not interlaced.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t rowBytes = static_cast<std::size_t>(job->width) * Image::BytesPerPixel(job->kind);
  // The buffer is sized from rowBytes while libpng writes its own row size, so the two must agree
  // before any row is read.
  if (png_get_rowbytes(png, info) != rowBytes) {
    png_error(png, "unexpected row layout");
  }
  if (passes == 1) {
    // Row by row, the image growing with the rows read: a short file that
    // claims a large size fails before its size is allocated.
    for (png_uint_32 y = 0; y < job->height; ++y) {
      job->pixels->resize(rowBytes * (static_cast<std::size_t>(y) + 1));
      // The row pointer is computed after the resize, which may have moved the buffer.
      png_read_row(png, job->pixels->data() + rowBytes * y, nullptr);
    }
  } else {
    // Interlaced passes come back to the same rows, so the whole image must be in place first, and
    // no resize may follow once the row pointers are taken.
    job->pixels->resize(rowBytes * job->height);
    job->rows->resize(job->height);
    for (png_uint_32 y = 0; y < job->height; ++y) {
      (*job->rows)[y] = job->pixels->data() + rowBytes * y;
    }
    png_read_image(png, job->rows->data());
  }
  // Reads on to the end chunk, so a file cut off after its last pixel still fails.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Follows the same error scheme as RunPNGDecode; job->image must be set, and the encoded file is
// gathered in job->out.
bool RunPNGEncode(PNGJob* job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, PNGError, PNGWarning);
  if (png == nullptr) {
    std::snprintf(job->message, sizeof job->message, "%s", "cannot create PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(job->message, sizeof job->message, "%s", "cannot create PNG writer");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const Image& image = *job->image;
  const Rect& r = image.Bounds();
  // Checked before the casts to 32 bits below, which would otherwise cut a larger size silently.
  if (r.Width() > PNG_UINT_31_MAX || r.Height() > PNG_UINT_31_MAX) {
    png_error(png, "image too large for PNG");
  }
  png_set_write_fn(png, job, PNGWrite, PNGFlush);
  const int colorType = image.Kind() == PixelKind::kRGBA ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_GRAY;
  const int depth = image.Kind() == PixelKind::kGray16 ? 16 : 8;
  png_set_IHDR(png, info, static_cast<png_uint_32>(r.Width()), static_cast<png_uint_32>(r.Height()), depth,
               colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t rowBytes = static_cast<std::size_t>(r.Width()) * Image::BytesPerPixel(image.Kind());
  const std::uint8_t* pix = image.Bytes().data();
  for (std::uint64_t y = 0; y < r.Height(); ++y) {
    // Rows are packed without padding, and 16-bit samples are already in PNG's byte order, so they
    // go out as stored.
    png_write_row(png, pix + rowBytes * y);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

Result<std::string> EncodePNG(const Image& image) {
  PNGJob job;
  job.image = &image;
  if (!RunPNGEncode(&job)) {
    return Fail(Error(job.message), "failed to PNG-encode raster image");
  }
  // A member is not moved implicitly on return; without std::move the whole file would be copied.
  return std::move(job.out);
}

Result<Image> DecodePNG(std::string_view bytes, std::int64_t maxPixels) {
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
  PNGJob job;
  job.in = bytes;
  job.maxPixels = maxPixels;
  job.pixels = &pixels;
  job.rows = &rows;
  if (!RunPNGDecode(&job)) {
    if (job.sizeRefused) {
      // Runs the check again with the same numbers, so it is bound to fail again and yields the
      // text that RunPNGDecode could not carry out.
      return Fail(CheckSize(job.width, job.height, maxPixels).error(), "failed to PNG-decode raster image");
    }
    return Fail(Error(job.message), "failed to PNG-decode raster image");
  }
  auto image = Image::FromBytes(job.kind, ZeroCorner(job.width, job.height), std::move(pixels));
  if (!image) {
    return Fail(image.error(), "failed to PNG-decode raster image");
  }
  return image;
}

// TIFF, through libtiff's client procedures over memory.

struct TIFFMemory {
  std::string data;
  // May lie past the end of `data` after a seek; reading there gives 0 bytes and writing there
  // extends the data.
  std::uint64_t pos = 0;
  std::string message;  // the first error libtiff reported
};

tmsize_t TIFFReadProc(thandle_t h, void* buf, tmsize_t size) {
  auto* m = static_cast<TIFFMemory*>(h);
  if (size <= 0 || m->pos >= m->data.size()) {
    return 0;
  }
  // A request across the end gives a short read: with 10 bytes, pos 8 and size 4, it returns 2.
  // The test above keeps the subtraction from wrapping.
  const auto n = static_cast<tmsize_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m->data.size() - m->pos));
  std::memcpy(buf, m->data.data() + m->pos, static_cast<std::size_t>(n));
  m->pos += static_cast<std::uint64_t>(n);
  return n;
}

tmsize_t TIFFWriteProc(thandle_t h, void* buf, tmsize_t size) {
  auto* m = static_cast<TIFFMemory*>(h);
  if (size <= 0) {
    return 0;
  }
  const auto n = static_cast<std::uint64_t>(size);
  // Grows but never shrinks, because libtiff goes back to fill in offsets: 4 bytes written at
  // position 2 of 10 leave the length at 10. A gap left by a seek is filled with zeros.
  if (m->pos + n > m->data.size()) {
    m->data.resize(m->pos + n);
  }
  std::memcpy(m->data.data() + m->pos, buf, n);
  m->pos += n;
  return size;
}

toff_t TIFFSeekProc(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TIFFMemory*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) {
    base = m->pos;
  } else if (whence == SEEK_END) {
    base = m->data.size();
  }
  // An offset past what memory can hold is refused rather than wrapped.
  if (off > (std::uint64_t{1} << 40) || base + off > (std::uint64_t{1} << 40)) {
    return static_cast<toff_t>(-1);
  }
  m->pos = base + off;
  return m->pos;
}

// Nothing to release: the TIFFMemory belongs to the caller, who still needs its data after the
// close.
int TIFFCloseProc(thandle_t /*h*/) { return 0; }
toff_t TIFFSizeProc(thandle_t h) { return static_cast<TIFFMemory*>(h)->data.size(); }
// Returning 0 says that mapping is not available, so libtiff uses the read procedure.
int TIFFMapProc(thandle_t /*h*/, void** /*base*/, toff_t* /*size*/) { return 0; }
void TIFFUnmapProc(thandle_t /*h*/, void* /*base*/, toff_t /*size*/) {}

int TIFFErrorProc(TIFF* /*tif*/, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<TIFFMemory*>(user);
  // Later errors are dropped, so the text kept is the one nearest to the cause.
  if (m->message.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, fmt, ap);
    m->message = module != nullptr ? std::string(module) + ": " + text : std::string(text);
  }
  // A nonzero result marks the error as handled and keeps libtiff from calling its global handler,
  // which by default prints to stderr.
  return 1;
}

int TIFFWarningProc(TIFF* /*tif*/, void* /*user*/, const char* /*module*/, const char* /*fmt*/, va_list /*ap*/) {
  return 1;
}

struct TIFFCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TIFFHandle = std::unique_ptr<TIFF, TIFFCloser>;

// libtiff keeps the address of `m`, so `m` must outlive the handle and must not move. A failed
// open gives an empty handle, with the reason in m.message if libtiff reported one.
TIFFHandle OpenTIFF(TIFFMemory& m, const char* mode) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) {
    return nullptr;
  }
  // Caps any single allocation by libtiff at the largest image allowed, at four bytes a pixel,
  // plus 1 MiB.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxImagePixels * 4 + (tmsize_t{1} << 20));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, TIFFErrorProc, &m);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, TIFFWarningProc, &m);
  TIFF* tif = TIFFClientOpenExt("memory", mode, &m, TIFFReadProc, TIFFWriteProc, TIFFSeekProc, TIFFCloseProc,
                                TIFFSizeProc, TIFFMapProc, TIFFUnmapProc, opts);
  // The options are needed only during the open call, so they are freed whether it succeeded or
  // not.
  TIFFOpenOptionsFree(opts);
  return TIFFHandle(tif);
}

Error TIFFCause(const TIFFMemory& m, std::string_view fallback) {
  return Error(m.message.empty() ? std::string(fallback) : m.message);
}

Result<std::string> EncodeTIFF(const Image& image) {
  TIFFMemory m;
  const Rect& r = image.Bounds();
  if (r.Width() > std::numeric_limits<std::uint32_t>::max() || r.Height() > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(Error("image too large for TIFF"), "failed to TIFF-encode raster image");
  }
  {
    // The handle lives in an inner block because closing it may still write through TIFFWriteProc;
    // m.data may be moved out only after that.
    TIFFHandle tif = OpenTIFF(m, "w");
    if (tif == nullptr) {
      return Fail(TIFFCause(m, "cannot open TIFF writer"), "failed to TIFF-encode raster image");
    }
    const auto w = static_cast<std::uint32_t>(r.Width());
    const auto h = static_cast<std::uint32_t>(r.Height());
    const bool rgba = image.Kind() == PixelKind::kRGBA;
    const bool wide = image.Kind() == PixelKind::kGray16;
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, wide ? 16 : 8);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, rgba ? 4 : 1);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, rgba ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    if (rgba) {
      // Marks the alpha as not multiplied into the colors, which is also the layout that ReadTIFF
      // reads back without conversion.
      const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // The suggested strip size depends on the bytes in a row, so the width, sample and compression
    // tags have to be set before this.
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif.get(), 0));
    const std::size_t rowBytes = static_cast<std::size_t>(w) * Image::BytesPerPixel(image.Kind());
    // A scratch row, since the image is const and 16-bit samples must be reordered before writing.
    std::vector<std::uint8_t> row(rowBytes);
    const std::uint8_t* pix = image.Bytes().data();
    for (std::uint32_t y = 0; y < h; ++y) {
      std::memcpy(row.data(), pix + rowBytes * y, rowBytes);
      if (wide) {
        // libtiff writes samples in the machine's order and marks the file so.
        for (std::size_t i = 0; i < rowBytes; i += 2) {
          // The bytes 0x12 0x34 form 0x1234, which memcpy then stores in the machine's order: 0x34
          // 0x12 on a little-endian one.
          const std::uint16_t v = static_cast<std::uint16_t>((row[i] << 8) | row[i + 1]);
          std::memcpy(row.data() + i, &v, 2);
        }
      }
      if (TIFFWriteScanline(tif.get(), row.data(), y, 0) < 0) {
        return Fail(TIFFCause(m, "cannot write a TIFF row"), "failed to TIFF-encode raster image");
      }
    }
    // Written explicitly because TIFFClose returns nothing, so a failure at that point would go
    // unseen.
    if (TIFFWriteDirectory(tif.get()) == 0) {
      return Fail(TIFFCause(m, "cannot write the TIFF directory"), "failed to TIFF-encode raster image");
    }
  }
  return std::move(m.data);
}

// Reads rows of the image as they are stored: samples of 8 bits, or of 16
// bits to big-endian.
// The image grows with the rows read: a short file that claims a large size
// fails before its size is allocated.
Result<Image> ReadScanlines(TIFF* tif, TIFFMemory& m, PixelKind kind, std::uint32_t w, std::uint32_t h,
                            int bytesPerSample) {
  const std::size_t rowBytes = static_cast<std::size_t>(w) * Image::BytesPerPixel(kind);
  // TIFFReadScanline writes a row of libtiff's own size, so a mismatch would run past the row
  // reserved for it.
  if (TIFFScanlineSize64(tif) != rowBytes) {
    return Fail("unexpected TIFF row layout");
  }
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < h; ++y) {
    pixels.resize(rowBytes * (static_cast<std::size_t>(y) + 1));
    // Taken anew for each row, as the resize may move the buffer.
    std::uint8_t* row = pixels.data() + rowBytes * y;
    if (TIFFReadScanline(tif, row, y, 0) < 0) {
      return Fail(TIFFCause(m, "cannot read a TIFF row"));
    }
    if (bytesPerSample == 2) {
      for (std::size_t i = 0; i < rowBytes; i += 2) {
        // libtiff delivers samples in the machine's order whatever the file uses; 0x1234 is stored
        // back as 0x12, 0x34.
        std::uint16_t v;
        std::memcpy(&v, row + i, 2);
        row[i] = static_cast<std::uint8_t>(v >> 8);
        row[i + 1] = static_cast<std::uint8_t>(v);
      }
    }
  }
  return Image::FromBytes(kind, ZeroCorner(w, h), std::move(pixels));
}

Result<Image> ReadTIFF(TIFF* tif, TIFFMemory& m, std::int64_t maxPixels) {
  std::uint32_t w = 0, h = 0;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) == 0 || TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) == 0) {
    return Fail(TIFFCause(m, "TIFF image without a size"));
  }
  if (auto sized = CheckSize(w, h, maxPixels); !sized) {
    return Fail(sized.error());
  }
  // The photometric tag has no default in libtiff, so the initial value here stands when the file
  // lacks it. The other tags are read with libtiff's defaults.
  std::uint16_t bps = 1, spp = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  (void)TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  std::uint16_t extraCount = 0;
  std::uint16_t* extra = nullptr;
  // The array remains libtiff's and must not be freed here.
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  const Rect bounds = ZeroCorner(w, h);
  // Only this layout can be read a scanline at a time with all the samples of a pixel side by
  // side.
  const bool plain = !TIFFIsTiled(tif) && planar == PLANARCONFIG_CONTIG && format == SAMPLEFORMAT_UINT;
  if (plain && spp == 1 && (bps == 8 || bps == 16) &&
      (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)) {
    auto image = ReadScanlines(tif, m, bps == 16 ? PixelKind::kGray16 : PixelKind::kGray8, w, h, bps / 8);
    if (!image) {
      return image;
    }
    if (photometric == PHOTOMETRIC_MINISWHITE) {
      // Inverting each byte also inverts 16-bit samples correctly: 0x1234 becomes 0xEDCB, which is
      // 65535 minus the value.
      for (auto& b : image->MutableBytes()) {
        b = static_cast<std::uint8_t>(~b);
      }
    }
    return image;
  }
  // Straight RGBA is read directly, since a trip through premultiplied pixels would lose color
  // precision at low alpha.
  if (plain && spp == 4 && bps == 8 && photometric == PHOTOMETRIC_RGB && extraCount == 1 && extra != nullptr &&
      extra[0] == EXTRASAMPLE_UNASSALPHA) {
    return ReadScanlines(tif, m, PixelKind::kRGBA, w, h, 1);
  }
  // Every other layout through libtiff's RGBA reader, which gives
  // premultiplied pixels; it stops at the first read error rather than
  // filling a short file's missing rows.
  char why[1024] = {};
  if (TIFFRGBAImageOK(tif, why) == 0) {
    return Fail(Error(why));
  }
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  // The orientation argument puts the top row first, as in Image; the final 1 is the stop-on-error
  // flag.
  if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1) == 0) {
    return Fail(TIFFCause(m, "cannot read the TIFF image"));
  }
  auto image = Image::New(PixelKind::kRGBA, bounds);
  if (!image) {
    return image;
  }
  std::uint8_t* out = image->MutableBytes().data();
  for (std::size_t i = 0; i < raster.size(); ++i) {
    const std::uint32_t p = raster[i];
    const std::uint32_t a = TIFFGetA(p);
    auto straight = [a](std::uint32_t v) {
      // Divides the alpha out again, rounding to nearest: v = 64 with a = 128 gives (16320 + 64) /
      // 128 = 128. Zero alpha gives black instead of dividing by zero, and a color larger than its
      // alpha is held at 255.
      return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, (v * 255 + a / 2) / a));
    };
    out[4 * i] = straight(TIFFGetR(p));
    out[4 * i + 1] = straight(TIFFGetG(p));
    out[4 * i + 2] = straight(TIFFGetB(p));
    out[4 * i + 3] = static_cast<std::uint8_t>(a);
  }
  return image;
}

Result<Image> DecodeTIFF(std::string_view bytes, std::int64_t maxPixels) {
  TIFFMemory m;
  // Copies the input, as TIFFMemory owns its bytes; being declared before the handle, it is also
  // destroyed after it.
  m.data.assign(bytes);
  // The `m` turns off memory mapping, so the data comes through TIFFReadProc.
  TIFFHandle tif = OpenTIFF(m, "rm");
  if (tif == nullptr) {
    return Fail(TIFFCause(m, "not a TIFF image"), "failed to TIFF-decode raster image");
  }
  auto image = ReadTIFF(tif.get(), m, maxPixels);
  if (!image) {
    return Fail(image.error(), "failed to TIFF-decode raster image");
  }
  return image;
}

}  // namespace

// Matches the names exactly and leaves the error to the callers, which word it differently.
std::optional<PixelKind> pixelKindOf(std::string_view pixelFormat) {
  if (pixelFormat == kPixelFormatRGBA) {
    return PixelKind::kRGBA;
  }
  if (pixelFormat == kPixelFormatGray8) {
    return PixelKind::kGray8;
  }
  if (pixelFormat == kPixelFormatGray16) {
    return PixelKind::kGray16;
  }
  return std::nullopt;
}

Result<Image> allocateImage(const RasterMapConfig* config) {
  if (config == nullptr) {
    return Fail("nil raster config");
  }
  // Must come before the four bounds are dereferenced below.
  if (!config->HasBounds()) {
    return Fail("cannot allocate image: raster config has no bounds");
  }
  auto kind = pixelKindOf(config->PixelFormat);
  if (!kind) {
    return Fail("unknown pixel format: {}", config->PixelFormat);
  }
  // Accepts corners in either order: MinX = 5 and MaxX = 2 give a rectangle from 2 to 5.
  const Rect r{std::min(*config->MinX, *config->MaxX), std::min(*config->MinY, *config->MaxY),
               std::max(*config->MinX, *config->MaxX), std::max(*config->MinY, *config->MaxY)};
  return Image::New(*kind, r);
}

Result<std::string> encodeImage(const Image& image, std::string_view imageFormat) {
  if (imageFormat == kImageFormatPNG) {
    return EncodePNG(image);
  }
  if (imageFormat == kImageFormatTIFF) {
    return EncodeTIFF(image);
  }
  if (imageFormat != kImageFormatRaw) {
    return Fail("unknown image format: {}", imageFormat);
  }
  // The images of the layers hold the raw layout already.
  const auto& bytes = image.Bytes();
  // The result records neither size nor pixel kind; decodeRawImage needs a config with matching
  // bounds and format to read it.
  return std::string(bytes.begin(), bytes.end());
}

Result<Image> decodeImage(std::string_view bytes, std::string_view imageFormat, std::int64_t maxPixels) {
  if (imageFormat == kImageFormatPNG) {
    return DecodePNG(bytes, maxPixels);
  }
  if (imageFormat == kImageFormatTIFF) {
    return DecodeTIFF(bytes, maxPixels);
  }
  // The raw format ends here too, because its bytes alone do not tell the image's size.
  return Fail("unknown image format: {}", imageFormat);
}

Result<Image> decodeRawImage(std::string_view bytes, const RasterMapConfig* config) {
  if (config == nullptr || !config->HasBounds()) {
    return Fail("cannot decode raw image: cfg with full bounds required");
  }
  // Checked ahead of allocateImage, which would also refuse the format but with a text that does
  // not mention raw decoding.
  const auto kind = pixelKindOf(config->PixelFormat);
  if (!kind) {
    return Fail("unknown pixel format for raw decode: {}", config->PixelFormat);
  }
  auto image = allocateImage(config);
  if (!image) {
    return Fail(image.error(), "failed to allocate image for raw decode");
  }
  // The length must match exactly, which also bounds the copy below: a 3 x 2 image in 16-bit gray
  // takes 12 bytes, no more and no fewer.
  if (bytes.size() != image->Bytes().size()) {
    return Fail("raw image data length does not match expected size for {}", config->PixelFormat);
  }
  std::memcpy(image->MutableBytes().data(), bytes.data(), bytes.size());
  return image;
}

ImageFormat detectImageFormat(std::string_view bytes) {
  // Short input is called PNG even if it begins with a TIFF mark. Unknown content gets the same
  // answer at the end, so the caller's error then comes from the PNG decoder.
  if (bytes.size() < 4 || bytes.starts_with(kPNGSignature)) {
    return ImageFormat(kImageFormatPNG);
  }
  // The two byte-order marks of TIFF, little-endian and big-endian; the version number after them
  // is left for libtiff to check.
  if (bytes.starts_with("II") || bytes.starts_with("MM")) {
    return ImageFormat(kImageFormatTIFF);
  }
  return ImageFormat(kImageFormatPNG);
}

// The inverse of pixelKindOf. With no default case, compilers can warn when a new PixelKind is not
// handled here.
PixelFormat pixelFormatFromImage(const Image& image) {
  switch (image.Kind()) {
    case PixelKind::kGray16:
      return PixelFormat(kPixelFormatGray16);
    case PixelKind::kGray8:
      return PixelFormat(kPixelFormatGray8);
    case PixelKind::kRGBA:
      break;
  }
  return PixelFormat(kPixelFormatRGBA);
}

}  // namespace tarvo::maps::rastermap
