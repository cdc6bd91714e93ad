// SBF blocks of Septentrio receivers: the header, the time stamp and the
// bodies of nineteen block numbers decoded into records under the JSON keys
// the platform reads; every other number keeps its body's bytes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tarvo::gnss {

// The CRC-16-CCITT of SBF (polynomial 0x1021, most significant bit first,
// initial value 0, no final exclusive-or), with its table made once.
class SbfCrc {
 public:
  SbfCrc();
  std::uint16_t operator()(std::span<const std::uint8_t> bytes) const;

 private:
  std::array<std::uint16_t, 256> table_{};
};

struct SbfBlock {
  std::string name;          // "pvtgeodetic", or the number in decimal
  std::uint16_t number = 0;  // ID bits 0 to 12
  std::uint8_t revision = 0; // ID bits 13 to 15
  // The SBFMessage ({"header", "timestamp", "data"}); null when the block
  // is too short for the fields of its number and revision.
  std::shared_ptr<const nlohmann::json> record;
};

// Decodes a whole block (from its "$"), whose CRC the caller has checked.
// The CRC, ID and Length are read from the block's own header.
SbfBlock DeserializeSBFData(std::span<const std::uint8_t> block);

// A point in time as seconds since the Unix epoch and nanoseconds within the
// second, which holds the years 0 to 9999 that the receivers' fields reach
// (64-bit nanoseconds end in 2262).
struct UnixTime {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  bool operator==(const UnixTime&) const = default;
};

// 6 January 1980 plus wnc weeks plus tow milliseconds, in GPS time written
// as UTC (no leap seconds).
UnixTime ConvertGPSTimestampToDateTime(std::uint32_t tow, std::uint16_t wnc);

// The ReceiverTime block's UTC fields (year counted from 2000); a field of
// -128 ("not available") becomes year 0, month 1, day 1, hour, minute or
// second 0. Out-of-range months, days and times carry over, as a calendar
// normalises them.
UnixTime ConvertReceiverTimeToDateTime(std::int8_t year, std::int8_t month, std::int8_t day, std::int8_t hour,
                                       std::int8_t minute, std::int8_t second);

}  // namespace tarvo::gnss
