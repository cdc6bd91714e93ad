// Big-endian packing of the octree's byte forms.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

namespace tarvo::maps::flatoctree::bytes {

// The cast changes the type and not the bits, so bytes above 0x7F are stored as they are.
inline void PutU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
// High byte first: 0x1234 becomes 12 34.
inline void PutU16(std::string& out, std::uint16_t v) {
  PutU8(out, static_cast<std::uint8_t>(v >> 8));
  PutU8(out, static_cast<std::uint8_t>(v));
}
inline void PutU32(std::string& out, std::uint32_t v) {
  // The counter must be signed, or the test s >= 0 would not end the loop after shift 0.
  for (int s = 24; s >= 0; s -= 8) {
    PutU8(out, static_cast<std::uint8_t>(v >> s));
  }
}
inline void PutU64(std::string& out, std::uint64_t v) {
  // Eight bytes, from shift 56 down to 0.
  for (int s = 56; s >= 0; s -= 8) {
    PutU8(out, static_cast<std::uint8_t>(v >> s));
  }
}
// The value narrowed to single precision.
inline void PutF32(std::string& out, double v) { PutU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(v))); }

}  // namespace tarvo::maps::flatoctree::bytes
