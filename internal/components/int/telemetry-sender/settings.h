// The settings of the telemetry sender, read from its configuration's
// "settings" map (declared once in settings.cpp); every bad value is logged
// and keeps its default, except an unparsable "address".
//
//   "name"                        instance name (a non-empty text)
//   "address"                     gateway address (host:port, or a URL whose host part is used)
//   "defaultDeadline", "defaultTtl", "maxTTL"   milliseconds (numbers; held at the longest duration)
//   "defaultPersistMaxTopicSize", "persistMaxSize"   byte sizes ("10MB")
//   "defaultDQPolicy", "defaultTxPolicy", "defaultCompressionType"   policy words
//   "memoryCacheMaxSize"          byte size ("8MB"): what one memory send cache may hold
//   "memoryCacheMaxLength"        number: how many messages one memory send cache may hold
//   "brokerHeartbeatTimeout"      duration text: the configuration stream's silence limit
//   "version"                     1 or 2 (the protocol spoken is the same)
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/shared/telemetry-cache/memory_cache.h"
#include "internal/shared/transportconfig/transportconfig.h"

namespace tarvo::kinds::telemetry_sender {

inline constexpr const char* kKind = "telemetry-sender";

// The built-in transport defaults of a sender's sources.
transportconfig::SenderConfig BuiltInSenderConfig();

struct Settings {
  std::string name;                    // empty: the kind
  std::optional<std::string> address;  // host:port; none: the platform's gRPC address
  transportconfig::SenderConfig defaults = BuiltInSenderConfig();
  std::int64_t persistMaxSize = 1LL << 30;
  // The bounds of each memory send cache; past them its oldest messages go.
  telemetry_cache::MemoryBounds memoryCache;
  std::chrono::nanoseconds configStreamTimeout = std::chrono::seconds(10);
  std::uint64_t version = 1;
};

// Fails with "failed to parse address: <cause>" for an unusable "address".
Result<Settings> ReadSettings(const nlohmann::json& settings, const logging::Logger& log);

}  // namespace tarvo::kinds::telemetry_sender
