// The settings of a service receiver, read from its configuration's
// "settings" map:
//
//   "name"       the instance name (only a non-empty text is taken)
//   "chunkSize"  answers with a payload longer than this many bytes go in
//                chunks; a number is truncated to an integer, anything else
//                (and a value below 1, with which no payload could be cut)
//                gives 102400
//   "address"    the gateway, a host with an optional port or a URL; absent
//                or not a text: the platform's gRPC address
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace tarvo::kinds::service_receiver {

inline constexpr std::int64_t kDefaultChunkSize = 102400;

struct Settings {
  std::string name;
  std::int64_t chunkSize = kDefaultChunkSize;
  std::optional<std::string> address;

  bool operator==(const Settings&) const = default;
};

// The settings of the map (anything but an object reads as {}).
Settings ReadSettings(const nlohmann::json& settings);

}  // namespace tarvo::kinds::service_receiver
