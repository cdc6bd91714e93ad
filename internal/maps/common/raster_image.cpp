/*
 * Implements pixel colours, half-open rectangles and images stored as tightly packed rows, top row
 * first. An image is created only through New or FromBytes, which bound the pixel count and match
 * the buffer to the rectangle; At, Set, Fill and CopyImage rely on that match. Colours are
 * converted to the image's kind when written, passing through premultiplied 16-bit channels when
 * the target is gray. Coordinates may lie anywhere in the signed 64-bit range, so differences are
 * taken in 128 bits.
 */
#include "internal/maps/common/raster_image.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tarvo::maps {

namespace {

__extension__ using Wide = __int128;

// Saturates instead of wrapping, so a rectangle shifted past the 64-bit range ends at its edge.
std::int64_t Clamp64(Wide v) {
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, kMin, kMax));
}

std::uint32_t Gray16Of(const Color::RGBA64& p) {
  // The weights add up to 65536, so equal channels keep their value, and 1U << 15 rounds to
  // nearest. Even full white stays below 2^32: 65535 * 65536 + 32768.
  return (19595 * p.R + 38470 * p.G + 7471 * p.B + (1U << 15)) >> 16;
}

}  // namespace

Color::RGBA64 Color::Premultiplied() const {
  switch (Kind) {
    case PixelKind::kGray8: {
      // Multiplying by 0x101 repeats the byte, so 0x80 becomes 0x8080 and 0xff becomes the full
      // 0xffff.
      const std::uint32_t y = (Y & 0xff) * 0x101;
      return {y, y, y, 0xffff};
    }
    case PixelKind::kGray16:
      return {Y, Y, Y, 0xffff};
    case PixelKind::kRGBA:
      break;
  }
  const std::uint32_t a = A;
  // Widens the channel to 16 bits, then scales it by alpha: 255 at alpha 128 gives 65535 * 128 /
  // 255 = 32896.
  auto channel = [a](std::uint32_t v) { return ((v | (v << 8)) * a) / 0xff; };
  return {channel(R), channel(G), channel(B), a | (a << 8)};
}

NRGBA Color::ToNRGBA() const {
  if (Kind == PixelKind::kRGBA) {
    return {R, G, B, A};
  }
  const auto y = static_cast<std::uint8_t>(Kind == PixelKind::kGray8 ? Y : Y >> 8);
  return {y, y, y, 255};
}

Color Color::To(PixelKind kind) const {
  if (kind == Kind) {
    return *this;
  }
  switch (kind) {
    case PixelKind::kRGBA:
      return FromNRGBA(ToNRGBA());
    case PixelKind::kGray8:
      // Going through premultiplied channels makes transparency darken the gray: a fully
      // transparent white becomes 0.
      return Gray8(static_cast<std::uint8_t>(Gray16Of(Premultiplied()) >> 8));
    case PixelKind::kGray16:
      return Gray16(static_cast<std::uint16_t>(Gray16Of(Premultiplied())));
  }
  return *this;
}

// The empty test comes first because a reversed rectangle would give a negative difference, which
// turns huge as unsigned.
std::uint64_t Rect::Width() const { return Empty() ? 0 : static_cast<std::uint64_t>(Wide(X1) - Wide(X0)); }
std::uint64_t Rect::Height() const { return Empty() ? 0 : static_cast<std::uint64_t>(Wide(Y1) - Wide(Y0)); }

Rect Rect::Intersect(const Rect& o) const {
  Rect r{std::max(X0, o.X0), std::max(Y0, o.Y0), std::min(X1, o.X1), std::min(Y1, o.Y1)};
  if (r.Empty()) {
    return Rect{};
  }
  return r;
}

namespace {

// The byte count of an image over r, or the size error.
Result<std::size_t> ByteSize(PixelKind kind, const Rect& r) {
  const std::uint64_t w = r.Width();
  const std::uint64_t h = r.Height();
  // Each factor is below 2^64 and the cap is 2^27: compare by division first.
  if (w != 0 && h != 0 && (w > static_cast<std::uint64_t>(kMaxImagePixels) ||
                           h > static_cast<std::uint64_t>(kMaxImagePixels) / w)) {
    return Fail("image of {} x {} pixels exceeds the maximum pixel count", w, h);
  }
  return static_cast<std::size_t>(w * h) * static_cast<std::size_t>(Image::BytesPerPixel(kind));
}

// Collapses an empty or reversed rectangle to zero size at its own corner.
Rect Normal(const Rect& r) { return r.Empty() ? Rect{r.X0, r.Y0, r.X0, r.Y0} : r; }

}  // namespace

Result<Image> Image::New(PixelKind kind, const Rect& r) {
  auto size = ByteSize(kind, r);
  if (!size) {
    return Fail(size.error());
  }
  // The vector is zero-filled, so new gray images start black and RGBA ones fully transparent.
  return Image(kind, Normal(r), std::vector<std::uint8_t>(*size));
}

Result<Image> Image::FromBytes(PixelKind kind, const Rect& r, std::vector<std::uint8_t> bytes) {
  auto size = ByteSize(kind, r);
  if (!size) {
    return Fail(size.error());
  }
  // An exact match is what keeps the offsets computed for pixels inside the rectangle within the
  // buffer.
  if (bytes.size() != *size) {
    return Fail("image pixel data does not match its size");
  }
  return Image(kind, Normal(r), std::move(bytes));
}

// Expects a point inside the bounds and does not check it. For an RGBA image at corner (10, 20)
// and width 4, the point (11, 22) gives (2 * 4 + 1) * 4 = 36.
std::size_t Image::offset(std::int64_t x, std::int64_t y) const {
  const auto dx = static_cast<std::size_t>(Wide(x) - Wide(r_.X0));
  const auto dy = static_cast<std::size_t>(Wide(y) - Wide(r_.Y0));
  return (dy * static_cast<std::size_t>(r_.Width()) + dx) * static_cast<std::size_t>(BytesPerPixel(kind_));
}

Color Image::At(std::int64_t x, std::int64_t y) const {
  const std::uint8_t* p = pix_.data() + offset(x, y);
  switch (kind_) {
    case PixelKind::kGray8:
      return Color::Gray8(p[0]);
    case PixelKind::kGray16:
      // Gray16 is stored high byte first; Set writes the same order.
      return Color::Gray16(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
    case PixelKind::kRGBA:
      break;
  }
  return Color::FromNRGBA(p[0], p[1], p[2], p[3]);
}

void Image::Set(std::int64_t x, std::int64_t y, const Color& c) {
  std::uint8_t* p = pix_.data() + offset(x, y);
  const Color v = c.To(kind_);
  switch (kind_) {
    case PixelKind::kGray8:
      p[0] = static_cast<std::uint8_t>(v.Y);
      return;
    case PixelKind::kGray16:
      p[0] = static_cast<std::uint8_t>(v.Y >> 8);
      p[1] = static_cast<std::uint8_t>(v.Y);
      return;
    case PixelKind::kRGBA:
      p[0] = v.R;
      p[1] = v.G;
      p[2] = v.B;
      p[3] = v.A;
      return;
  }
}

void Image::Fill(const Color& c) {
  if (pix_.empty()) {
    return;
  }
  // Set converts the colour once, and the copies then repeat raw bytes. Five gray bytes are filled
  // as 1, 2, 4, 5; n is at most done, so source and target of memcpy do not overlap.
  Set(r_.X0, r_.Y0, c);
  // The filled part doubles with each copy.
  std::size_t done = static_cast<std::size_t>(BytesPerPixel(kind_));
  while (done < pix_.size()) {
    const std::size_t n = std::min(done, pix_.size() - done);
    std::memcpy(pix_.data() + done, pix_.data(), n);
    done += n;
  }
}

void CopyImage(Image& dst, const Rect& r, const Image& src, std::int64_t spX, std::int64_t spY) {
  // The destination pixels whose source lies in src: r clipped to dst, and
  // to src's bounds moved by r's corner minus sp.
  Rect c = r.Intersect(dst.Bounds());
  if (c.Empty()) {
    return;
  }
  const Wide shiftX = Wide(r.X0) - Wide(spX);  // destination = source + shift
  const Wide shiftY = Wide(r.Y0) - Wide(spY);
  const Rect& s = src.Bounds();
  // With r.X0 = 10 and spX = 2 the shift is 8, so source columns 0 to 5 land on destination
  // columns 8 to 13.
  const Rect moved{Clamp64(Wide(s.X0) + shiftX), Clamp64(Wide(s.Y0) + shiftY), Clamp64(Wide(s.X1) + shiftX),
                   Clamp64(Wide(s.Y1) + shiftY)};
  c = c.Intersect(moved);
  if (c.Empty()) {
    return;
  }
  // Derived from the clipped corner, since clipping may have moved it away from r's and the source
  // must start equally far in.
  const auto sx0 = static_cast<std::int64_t>(Wide(c.X0) - shiftX);
  // Equal kinds share a byte layout, so whole rows can be copied; otherwise each pixel is
  // converted through At and Set.
  if (dst.Kind() == src.Kind()) {
    const auto bpp = static_cast<std::size_t>(Image::BytesPerPixel(dst.Kind()));
    const std::size_t rowBytes = static_cast<std::size_t>(c.Width()) * bpp;
    const std::size_t dstStride = static_cast<std::size_t>(dst.Bounds().Width()) * bpp;
    const std::size_t srcStride = static_cast<std::size_t>(s.Width()) * bpp;
    const auto dxOff = static_cast<std::size_t>(Wide(c.X0) - Wide(dst.Bounds().X0)) * bpp;
    const auto sxOff = static_cast<std::size_t>(Wide(sx0) - Wide(s.X0)) * bpp;
    std::uint8_t* out = dst.MutableBytes().data();
    const std::uint8_t* in = src.Bytes().data();
    for (std::int64_t y = c.Y0; y < c.Y1; ++y) {
      const auto dy = static_cast<std::size_t>(Wide(y) - Wide(dst.Bounds().Y0));
      const auto sy = static_cast<std::size_t>(Wide(y) - shiftY - Wide(s.Y0));
      std::memcpy(out + dy * dstStride + dxOff, in + sy * srcStride + sxOff, rowBytes);
    }
    return;
  }
  for (std::int64_t y = c.Y0; y < c.Y1; ++y) {
    const auto sy = static_cast<std::int64_t>(Wide(y) - shiftY);
    std::int64_t sx = sx0;
    for (std::int64_t x = c.X0; x < c.X1; ++x, ++sx) {
      dst.Set(x, y, src.At(sx, sy));
    }
  }
}

}  // namespace tarvo::maps
