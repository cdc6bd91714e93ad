// The images of the raster layers: three pixel kinds (8-bit straight RGBA,
// 8-bit grey, 16-bit grey) over a half-open rectangle of integer pixel
// indices whose corner may lie anywhere, the colours that cross the layers'
// interfaces, the conversions between them and the clipping copy.
//
// Conversions follow one model: a colour is first taken as 16-bit
// premultiplied R, G, B, A; grey is (19595·R + 38470·G + 7471·B + 32768) /
// 65536 of those (its top byte for 8-bit grey, so a fully transparent colour
// is black); straight RGBA divides by alpha (alpha 0 gives 0, 0, 0, 0); grey
// becomes its value in all three channels with full alpha.
//
// Every image holds at most kMaxImagePixels pixels: sizes that come from
// outside (bounds, encoded headers, tile sizes) are checked against it, in
// 64-bit arithmetic, before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "corelib/core/error.h"
#include "internal/maps/common/settings.h"

namespace tarvo::maps {

// 2^27 pixels: 512 MiB in "rgba".
inline constexpr std::int64_t kMaxImagePixels = std::int64_t{1} << 27;

enum class PixelKind : std::uint8_t { kRGBA, kGray8, kGray16 };

// A colour of one of the three kinds.
struct Color {
  PixelKind Kind = PixelKind::kRGBA;
  std::uint8_t R = 0, G = 0, B = 0, A = 0;  // kRGBA, straight alpha
  std::uint16_t Y = 0;                      // kGray8 (0..255) and kGray16

  static Color FromNRGBA(NRGBA c) { return Color{PixelKind::kRGBA, c.R, c.G, c.B, c.A, 0}; }
  static Color FromNRGBA(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return Color{PixelKind::kRGBA, r, g, b, a, 0};
  }
  static Color Gray8(std::uint8_t y) { return Color{PixelKind::kGray8, 0, 0, 0, 0, y}; }
  static Color Gray16(std::uint16_t y) { return Color{PixelKind::kGray16, 0, 0, 0, 0, y}; }

  // 16-bit premultiplied channels.
  struct RGBA64 {
    std::uint32_t R, G, B, A;
  };
  RGBA64 Premultiplied() const;
  // The colour as straight 8-bit RGBA (how the layers compare colours).
  NRGBA ToNRGBA() const;
  // The colour converted to a kind.
  Color To(PixelKind kind) const;

  bool operator==(const Color&) const = default;
};

// A rectangle [X0, X1) × [Y0, Y1); empty when either side is not positive.
struct Rect {
  std::int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;

  bool Empty() const { return X1 <= X0 || Y1 <= Y0; }
  // Width and height, 0 for an empty rectangle; each fits in 63 bits since
  // both ends are 64-bit (the difference is taken without overflow).
  std::uint64_t Width() const;
  std::uint64_t Height() const;
  bool Contains(std::int64_t x, std::int64_t y) const { return x >= X0 && x < X1 && y >= Y0 && y < Y1; }
  Rect Intersect(const Rect& o) const;
  bool operator==(const Rect&) const = default;
};

class Image {
 public:
  // A zero-filled image (transparent black, or black grey) over r; a
  // rectangle of more than kMaxImagePixels pixels fails with "image of <w> x
  // <h> pixels exceeds the maximum pixel count". An empty rectangle gives an
  // image without pixels.
  static Result<Image> New(PixelKind kind, const Rect& r);
  // An image over r holding the pixel bytes (the layout of Bytes), which must
  // be exactly as many as r needs: "image pixel data does not match its size"
  // otherwise; the size is checked as New checks it.
  static Result<Image> FromBytes(PixelKind kind, const Rect& r, std::vector<std::uint8_t> bytes);

  PixelKind Kind() const { return kind_; }
  const Rect& Bounds() const { return r_; }
  // The pixel at (x, y), which must lie in the bounds.
  Color At(std::int64_t x, std::int64_t y) const;
  // Stores c converted to the image's kind at (x, y), which must lie in the
  // bounds.
  void Set(std::int64_t x, std::int64_t y, const Color& c);
  // Every pixel set to c.
  void Fill(const Color& c);

  // The pixel bytes in row order from the corner: one byte a pixel for 8-bit
  // grey, two (most significant first) for 16-bit grey, four (R, G, B, A)
  // for RGBA.
  const std::vector<std::uint8_t>& Bytes() const { return pix_; }
  std::vector<std::uint8_t>& MutableBytes() { return pix_; }
  static int BytesPerPixel(PixelKind kind) { return kind == PixelKind::kRGBA ? 4 : kind == PixelKind::kGray16 ? 2 : 1; }

 private:
  Image(PixelKind kind, Rect r, std::vector<std::uint8_t> pix) : kind_(kind), r_(r), pix_(std::move(pix)) {}
  std::size_t offset(std::int64_t x, std::int64_t y) const;

  PixelKind kind_ = PixelKind::kRGBA;
  Rect r_;
  std::vector<std::uint8_t> pix_;
};

// Replaces every pixel p of dst inside both r and dst's bounds with src's
// pixel p − (r.X0, r.Y0) + sp, converted to dst's kind, when that lies in
// src; no blending. Other pixels stay as they are.
void CopyImage(Image& dst, const Rect& r, const Image& src, std::int64_t spX, std::int64_t spY);

}  // namespace tarvo::maps
