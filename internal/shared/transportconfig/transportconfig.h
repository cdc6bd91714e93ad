// The transport settings of one telemetry source.
//
// A telemetry sender holds default settings (SenderConfig); the query of a
// source's URI may override them for that one source:
//
//   /arm/pose?int=100ms&ttl=5s&dl=2s&dqp=FILO&txp=stream&compress=gzip&persist
//
//   "int"             the source's nominal interval (a duration text)
//   "ttl"             how long a message stays worth sending (capped by MaxTTL)
//   "dl"              the time allowed for one send
//   "dqp"             FIFO, FILO or LAST (any letter case)
//   "txp"             unary, or stream (also "ff")
//   "compress"        gzip ("gz", "true") or none ("false")
//   "persist"         keep unsent messages on disk ("true", "1" or no value)
//   "persist.maxsize" the size limit of that disk cache ("20MB"); given alone
//                     it turns persistence on
//
// ExtractFromSource never fails: a bad value is logged and the setting keeps
// its default.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"

namespace tarvo::transportconfig {

enum class TxPolicy : std::uint8_t {
  Unary = 0,   // each message with its own unary call
  Stream = 1,  // messages on one long-lived client stream
};

enum class DQPolicy : std::uint8_t {
  FIFO = 0,  // oldest cached message first
  FILO = 1,  // newest cached message first
  LAST = 2,  // only the latest message is held and sent
};

enum class CompressionType : std::uint8_t {
  None = 0,
  Gzip = 1,
};

// "unary"/"stream", "FIFO"/"FILO"/"LAST", "none"/"gzip"; "unknown" for values
// outside the enumeration.
std::string_view Name(TxPolicy p);
std::string_view Name(DQPolicy p);
std::string_view Name(CompressionType c);

// The default transport settings of one sender.
struct SenderConfig {
  ::tarvo::transportconfig::TxPolicy TxPolicy = ::tarvo::transportconfig::TxPolicy::Unary;
  DQPolicy DequeuePolicy = DQPolicy::FIFO;
  CompressionType Compression = CompressionType::None;
  std::chrono::nanoseconds TTL{0};
  // Upper bound of any TTL; zero means no bound.
  std::chrono::nanoseconds MaxTTL{0};
  std::chrono::nanoseconds Deadline{0};
  // Default size limit of one source's disk cache, in bytes.
  std::int64_t PersistMaxTopicSize = 0;

  bool operator==(const SenderConfig&) const = default;
};

struct PersistConfig {
  // Size limit of the source's disk cache, in bytes.
  std::int64_t MaxTopicSize = 0;

  bool operator==(const PersistConfig&) const = default;
};

// The settings of one source.
struct SourceConfig {
  // The source URI, unchanged.
  std::string Source;
  ::tarvo::transportconfig::TxPolicy TxPolicy = ::tarvo::transportconfig::TxPolicy::Unary;
  DQPolicy DequeuePolicy = DQPolicy::FIFO;
  CompressionType Compression = CompressionType::None;
  std::chrono::nanoseconds TTL{0};
  std::chrono::nanoseconds Deadline{0};
  // The nominal interval between messages; zero when not given.
  std::chrono::nanoseconds Interval{0};
  // Present exactly when unsent messages are kept on disk.
  std::optional<PersistConfig> Persist;

  bool operator==(const SourceConfig&) const = default;
};

// The longest TTL of any source, whatever the query or the sender's defaults
// say (100 years): a message's expiry is its creation time plus its TTL, and
// that must stay a representable time. Longer TTLs are cut to it with the
// warning "restricting TTL to the longest TTL a message is kept".
inline constexpr std::chrono::nanoseconds kLongestTTL = std::chrono::hours(24 * 365 * 100);

// The settings of source under the defaults. Problems are logged on log
// ("error parsing source URI", "failed to parse interval duration", "failed
// to parse ttl duration", "failed to parse deadline duration" at error level,
// "restricting TTL to MaxTTL" at warn level); the affected setting keeps its
// default. For each query key only its first value counts.
SourceConfig ExtractFromSource(const logging::Logger& log, std::string_view source, const SenderConfig& defaults);

// A byte size: a decimal integer, optionally followed by "B", "KB", "MB" or
// "GB" (any letter case; powers of 1024). Nothing for a negative number, a
// fraction, blanks, an empty number or a size beyond 64 bits; callers take
// their fallback with value_or.
std::optional<std::int64_t> ByteSizeFromString(std::string_view text);

}  // namespace tarvo::transportconfig
