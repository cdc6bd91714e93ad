// Receiver streams for the GNSS tests, made by testing/gnss/gnss_frames.py
// from the published frame layouts (its checks are Python's and its own, not
// the agent's), and the output of other programs that read such streams.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::testing::gnss {

struct GeneratedStream {
  std::vector<std::uint8_t> bytes;
  // One entry per frame, in stream order: "kind" (sbf, ubx, nmea, rtcm,
  // reply), "name", "offset", "length" and, where the generator knows it,
  // "data" (the record's values).
  nlohmann::json frames;
};

// kind "septentrio" or "ublox"; files are written in dir. Fails the test
// (and gives an empty stream) when the generator does not run.
GeneratedStream Generate(const std::string& kind, const std::string& dir);

// The generator's RTCM v3 1005 frame (a station reference point), CRC-24Q
// included; empty when the generator does not run.
std::vector<std::uint8_t> Rtcm1005();

// What a command printed on standard output, and whether it exited 0.
struct CommandOutput {
  bool ok = false;
  std::string out;
};
CommandOutput Run(const std::string& command);

}  // namespace tarvo::testing::gnss
