// The HCBF and PWBF state machines and the address tables.
#include "internal/tcp/framing.h"

#include <bit>

#include <fmt/format.h>

#include "corelib/strings/number_text.h"

namespace tarvo::tcp {
namespace {

float FloatFromBits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Built by shifts, so the result depends neither on the host's byte order nor on p's alignment: 00
// 00 80 3F gives 0x3F800000, which is 1.0 as a float.
std::uint32_t Little32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint32_t Big32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

std::uint16_t Big16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

// state_ is also the index of the next byte in frame_: 0 hunts for FE, 1 to 7 store data and 8 to
// 12 demand FF.
std::optional<HcbfFrame> HcbfParser::Push(std::uint8_t byte) {
  if (state_ == 0) {
    if (byte == 0xFE) {
      frame_[0] = byte;
      state_ = 1;
    }
    return std::nullopt;
  }
  // Data is taken by position and not inspected, so an FE or FF here neither restarts nor ends the
  // frame.
  if (state_ < 8) {
    frame_[state_++] = byte;
    return std::nullopt;
  }
  if (byte != 0xFF) {
    state_ = 0;  // the byte is consumed, even a 0xFE
    return std::nullopt;
  }
  frame_[state_] = byte;
  if (state_ < kHcbfFrameBytes - 1) {
    ++state_;
    return std::nullopt;
  }
  state_ = 0;
  return HcbfFrame{.address = frame_[1], .counter = frame_[2], .check = frame_[3],
                   .value = FloatFromBits(Little32(frame_ + 4))};
}

// States 0 to 3 and 16 to 19 demand marker bytes; 4 to 15 store data unchecked. After a broken
// marker, four new FF are needed before data is read again.
std::optional<PwbfFrame> PwbfParser::Push(std::uint8_t byte) {
  if (state_ < 4 || state_ >= 16) {
    if (byte != 0xFF) {
      state_ = 0;
      return std::nullopt;
    }
    frame_[state_] = byte;
    if (state_ < kPwbfFrameBytes - 1) {
      ++state_;
      return std::nullopt;
    }
    state_ = 4;  // the end marker just read opens the next frame
    return PwbfFrame{.address = Big16(frame_ + 4), .hours = static_cast<std::uint16_t>(Big16(frame_ + 6) >> 1),
                     .microseconds = Big32(frame_ + 8), .value = FloatFromBits(Big32(frame_ + 12))};
  }
  frame_[state_++] = byte;
  return std::nullopt;
}

AddressTable BuildAddressTable(const std::map<std::string, std::string>& keys, unsigned bits) {
  AddressTable table;
  std::map<std::uint32_t, std::string> winners;  // address -> its key
  // With 32 bits or more the mask is fixed, which also keeps the shift below the width of the
  // type. For 8 bits it is 0xFF, so key "256" names address 0 and is not rejected as too large.
  const std::uint64_t mask = bits >= 32 ? 0xFFFFFFFFu : ((std::uint64_t{1} << bits) - 1);
  for (const auto& [key, topic] : keys) {
    auto number = strings::ParseUint(key, 0, 64);
    if (!number) {
      table.invalid.emplace_back(key, number.error());
      continue;
    }
    const auto address = static_cast<std::uint32_t>(*number & mask);
    // On a clash emplace leaves the earlier entry in place and returns it, so at->second is the
    // winning key; the loser's topic is dropped.
    auto [at, inserted] = winners.emplace(address, key);
    if (!inserted) {
      table.duplicates.emplace_back(at->second, key);
      continue;
    }
    table.topics.emplace(address, topic);
  }
  return table;
}

// The fallback prints the address in decimal, whatever base the keys were written in.
std::string TopicFor(const AddressTable& table, std::uint32_t address) {
  if (auto it = table.topics.find(address); it != table.topics.end()) return it->second;
  return fmt::format("unknown/{}", address);
}

}  // namespace tarvo::tcp
