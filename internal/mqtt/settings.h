// The settings of an "mqtt" instance, decoded from its configuration's
// "settings" map at the start of each run:
//
//   "name"         instance name (default "mqtt", also when empty)
//   "url"          broker URL (default "mqtt://127.0.0.1:1883", also when empty)
//   "subscribe"    topic filters in percent-encoded form (default ["#"], also
//                  when the list is empty)
//   "user", "pass" the login used when no "broker" credential is stored
//   "retention"    {"enabled" (default true), "ttl" (duration, default 0: no
//                  expiry and no sweep)}; null switches the cache off
//   "topicPrefix"  template of the prefix added to every filter and outgoing
//                  topic and removed from every incoming one
//   "maxPacketSize" the largest MQTT packet taken from the broker, in bytes
//                  (default 4 MiB, at most MQTT's 268435455); larger
//                  messages are dropped
//
// A value of the wrong type fails the run with "failed to unmarshal settings:
// <setting>: <reason>".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::mqtt {

inline constexpr const char* kKind = "mqtt";
inline constexpr const char* kDefaultName = "mqtt";
inline constexpr const char* kDefaultURL = "mqtt://127.0.0.1:1883";
inline constexpr std::uint64_t kDefaultMaxPacketSize = 4ULL << 20;
// The largest packet MQTT can describe.
inline constexpr std::uint64_t kMaxMaxPacketSize = 268435455;

struct Retention {
  bool enabled = true;
  // Zero or negative: valid as long as the instance lives, and no sweep.
  std::chrono::nanoseconds ttl{0};

  bool operator==(const Retention&) const = default;
};

struct Settings {
  std::string name;
  std::string url;
  std::vector<std::string> subscribe;
  std::string user;
  std::string pass;  // never logged
  // Absent (null in the settings): no cache of retained messages.
  std::optional<Retention> retention = Retention{};
  std::string topicPrefix;
  std::uint64_t maxPacketSize = kDefaultMaxPacketSize;

  bool operator==(const Settings&) const = default;
};

// The one declaration of the settings: their decoder and their schema.
const settings::Spec<Settings>& SettingsSpec();

// The settings with the defaults that also replace empty values: "name",
// "url" and "subscribe".
Settings WithDefaults(Settings settings);

}  // namespace tarvo::kinds::mqtt
