// The binary framings that TCP devices stream to the agent, decoded byte by
// byte in the order read, and the address tables that name their topics.
//
// HCBF: 13-byte frames FE, address, counter, check byte (0x80 when good), a
// little-endian float and five FF. PWBF: 20-byte frames FF FF FF FF, a
// 16-bit address, an hours word, microseconds and a float, all big-endian,
// then FF FF FF FF, which also open the next frame. A byte that breaks a
// frame is consumed and never looked at again as the start of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::tcp {

inline constexpr std::size_t kHcbfFrameBytes = 13;
inline constexpr std::uint8_t kHcbfGoodCheck = 0x80;
inline constexpr std::size_t kPwbfFrameBytes = 20;

struct HcbfFrame {
  std::uint8_t address = 0;
  std::uint8_t counter = 0;
  std::uint8_t check = 0;  // good only when kHcbfGoodCheck
  float value = 0;
};

class HcbfParser {
 public:
  // Takes one byte; gives the frame it completes, good or not.
  std::optional<HcbfFrame> Push(std::uint8_t byte);

 private:
  std::size_t state_ = 0;  // frame bytes matched so far
  std::uint8_t frame_[kHcbfFrameBytes] = {};
};

struct PwbfFrame {
  std::uint16_t address = 0;
  std::uint16_t hours = 0;  // the hours word shifted right by one
  std::uint32_t microseconds = 0;
  float value = 0;
};

class PwbfParser {
 public:
  // Takes one byte; gives the frame it completes.
  std::optional<PwbfFrame> Push(std::uint8_t byte);

 private:
  std::size_t state_ = 0;
  std::uint8_t frame_[kPwbfFrameBytes] = {};
};

// Every frame in bytes, in order, handed to fn as it completes.
template <typename Parser, typename Fn>
void ParseAll(Parser& parser, std::span<const std::uint8_t> bytes, Fn&& fn) {
  for (std::uint8_t b : bytes) {
    if (auto frame = parser.Push(b)) fn(*frame);
  }
}

// An address table built from the settings' keys: each key an unsigned
// number with a base prefix ("0x", "0o" or a leading "0", "0b") and single
// underscores, of which the low `bits` bits are the address. Keys are taken
// in byte order, so of two keys naming one address the first wins.
struct AddressTable {
  std::map<std::uint32_t, std::string> topics;
  std::vector<std::pair<std::string, Error>> invalid;            // key, why
  std::vector<std::pair<std::string, std::string>> duplicates;  // winner, loser
};
AddressTable BuildAddressTable(const std::map<std::string, std::string>& keys, unsigned bits);

// The table's topic for address, else "unknown/<address>".
std::string TopicFor(const AddressTable& table, std::uint32_t address);

}  // namespace tarvo::tcp
