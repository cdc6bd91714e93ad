// A little-endian reader over one frame's bytes that never passes the
// frame's end: a read beyond it gives 0 and marks the cursor as overrun, so
// a decoder can read a whole layout and ask once whether it fitted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace tarvo::gnss {

class Cursor {
 public:
  Cursor(std::span<const std::uint8_t> bytes, std::size_t position) : bytes_(bytes), pos_(position) {
    if (pos_ > bytes_.size()) {
      overrun_ = true;
    }
  }

  // False once any read or skip went past the end.
  bool ok() const { return !overrun_; }
  std::size_t position() const { return pos_; }
  // Moves to an offset from the frame's start (past the end marks it overrun).
  void Seek(std::size_t position) {
    pos_ = position;
    if (pos_ > bytes_.size()) {
      overrun_ = true;
    }
  }
  void Skip(std::size_t n) { Seek(pos_ + n); }

  std::uint8_t U8() { return Read<std::uint8_t>(); }
  std::int8_t I8() { return static_cast<std::int8_t>(Read<std::uint8_t>()); }
  std::uint16_t U16() { return Read<std::uint16_t>(); }
  std::int16_t I16() { return static_cast<std::int16_t>(Read<std::uint16_t>()); }
  std::uint32_t U32() { return Read<std::uint32_t>(); }
  std::int32_t I32() { return static_cast<std::int32_t>(Read<std::uint32_t>()); }
  float F32() {
    const std::uint32_t bits = U32();
    float f = 0;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
  }
  double F64() {
    std::uint64_t bits = 0;
    if (Fits(8)) {
      for (int i = 7; i >= 0; --i) {
        bits = (bits << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
      }
    }
    Skip(8);
    double d = 0;
    std::memcpy(&d, &bits, sizeof(d));
    return d;
  }
  // The next n bytes (fewer, and the cursor overrun, when the frame ends
  // first).
  std::span<const std::uint8_t> Take(std::size_t n) {
    const std::size_t start = pos_ < bytes_.size() ? pos_ : bytes_.size();
    const std::size_t have = bytes_.size() - start;
    Skip(n);
    return bytes_.subspan(start, n < have ? n : have);
  }

 private:
  bool Fits(std::size_t n) const { return !overrun_ && pos_ <= bytes_.size() && bytes_.size() - pos_ >= n; }

  template <class T>
  T Read() {
    T value = 0;
    if (Fits(sizeof(T))) {
      for (std::size_t i = sizeof(T); i-- > 0;) {
        value = static_cast<T>((static_cast<std::uint64_t>(value) << 8) | bytes_[pos_ + i]);
      }
    }
    Skip(sizeof(T));
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
  bool overrun_ = false;
};

}  // namespace tarvo::gnss
