// Missions as the platform sends them: tab-separated text, one mission item
// a record, read into the items that the mission protocol uploads
// (MISSION_COUNT, one MISSION_ITEM per request, MISSION_ACK).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"

namespace tarvo::mavwire {

// The message ids of the mission protocol.
inline constexpr std::uint32_t kHeartbeat = 0;
inline constexpr std::uint32_t kMissionItem = 39;
inline constexpr std::uint32_t kMissionRequest = 40;
inline constexpr std::uint32_t kMissionRequestInt = 51;
inline constexpr std::uint32_t kMissionItemInt = 73;
inline constexpr std::uint32_t kMissionCount = 44;
inline constexpr std::uint32_t kMissionAck = 47;

// One mission item, in the fields of MISSION_ITEM.
struct MessageMissionItem {
  std::uint8_t TargetSystem = 0;
  std::uint8_t TargetComponent = 0;
  std::uint16_t Seq = 0;
  std::uint8_t Frame = 0;
  std::uint16_t Command = 0;
  std::uint8_t Current = 0;
  std::uint8_t Autocontinue = 0;
  float Param1 = 0;
  float Param2 = 0;
  float Param3 = 0;
  float Param4 = 0;
  float X = 0;
  float Y = 0;
  float Z = 0;
  std::uint8_t MissionType = 0;  // 0: the mission list

  bool operator==(const MessageMissionItem&) const = default;
};

// The mission's items, in the order of their records. The text: records of
// TAB-separated fields with RFC 4180 quoting (a double quote inside an
// unquoted field is a read error, as is an unterminated quote at the end),
// LF or CR LF line ends, blank lines skipped and leading spaces kept. A record
// of at most one field (a header line without tabs) is skipped; every other
// is one item, its columns
//
//   1 sequence, 2 current, 3 frame (0 to 255), 4 command (0 to 65535),
//   5 to 8 param1 to param4, 9 x, 10 y, 11 z (32-bit floats),
//   12 autocontinue (0 to 255)
//
// read in that order, the first that does not parse failing the mission with
// "could not convert <text> to <name>: <cause>"; columns after the twelfth
// are ignored. A record of two to eleven fields fails with "mission line N
// has M fields; 12 are needed" (N counting the text's records, skipped ones
// included), and nothing after it is read. The target fields are left 0.
// No item record is an empty mission, which is valid.
Result<std::vector<MessageMissionItem>> convertToMissionItems(std::string_view payload, const logging::Logger& log);

}  // namespace tarvo::mavwire
