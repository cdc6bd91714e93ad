#include "internal/shared/transportconfig/transportconfig.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "corelib/duration/duration.h"
#include "corelib/strings/strings.h"
#include "corelib/url/url.h"

namespace tarvo::transportconfig {
namespace {

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The first value of key, when the key is present.
const std::string* First(const url::Values& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) {
    return nullptr;
  }
  return &it->second.front();
}

// Applies a duration key: on success the target takes the value, otherwise
// the failure is logged and the target keeps its value.
void ApplyDuration(const logging::Logger& log, const url::Values& values, const char* key, const char* failure,
                   std::chrono::nanoseconds& target) {
  const std::string* text = First(values, key);
  if (text == nullptr) {
    return;
  }
  auto parsed = duration::Parse(*text);
  if (!parsed) {
    log.error(failure, {{key, *text}, {"err", parsed.error()}});
    return;
  }
  target = *parsed;
}

bool PersistIsTrue(const std::string& value) {
  return value.empty() || value == "1" || strings::ToUpper(value) == "TRUE";
}

}  // namespace

std::string_view Name(TxPolicy p) {
  switch (p) {
    case TxPolicy::Unary:
      return "unary";
    case TxPolicy::Stream:
      return "stream";
  }
  return "unknown";
}

std::string_view Name(DQPolicy p) {
  switch (p) {
    case DQPolicy::FIFO:
      return "FIFO";
    case DQPolicy::FILO:
      return "FILO";
    case DQPolicy::LAST:
      return "LAST";
  }
  return "unknown";
}

std::string_view Name(CompressionType c) {
  switch (c) {
    case CompressionType::None:
      return "none";
    case CompressionType::Gzip:
      return "gzip";
  }
  return "unknown";
}

SourceConfig ExtractFromSource(const logging::Logger& log, std::string_view source, const SenderConfig& defaults) {
  SourceConfig config;
  config.Source = std::string(source);
  config.TxPolicy = defaults.TxPolicy;
  config.DequeuePolicy = defaults.DequeuePolicy;
  config.Compression = defaults.Compression;
  config.TTL = defaults.TTL;
  config.Deadline = defaults.Deadline;

  auto uri = url::Parse(source);
  if (!uri) {
    log.error("error parsing source URI", {{"uri", source}, {"err", uri.error()}});
    return config;
  }
  const url::Values query = url::ParseQuery(uri->RawQuery);

  ApplyDuration(log, query, "int", "failed to parse interval duration", config.Interval);
  ApplyDuration(log, query, "ttl", "failed to parse ttl duration", config.TTL);
  if (defaults.MaxTTL > std::chrono::nanoseconds::zero() && config.TTL > defaults.MaxTTL) {
    log.warn("restricting TTL to MaxTTL",
             {{"ttl", duration::Format(config.TTL)}, {"MaxTTL", duration::Format(defaults.MaxTTL)}});
    config.TTL = defaults.MaxTTL;
  }
  if (config.TTL > kLongestTTL) {
    log.warn("restricting TTL to the longest TTL a message is kept",
             {{"ttl", duration::Format(config.TTL)}, {"max", duration::Format(kLongestTTL)}});
    config.TTL = kLongestTTL;
  }
  ApplyDuration(log, query, "dl", "failed to parse deadline duration", config.Deadline);

  if (const std::string* dqp = First(query, "dqp")) {
    const std::string word = strings::ToUpper(*dqp);
    if (word == "FIFO") {
      config.DequeuePolicy = DQPolicy::FIFO;
    } else if (word == "FILO") {
      config.DequeuePolicy = DQPolicy::FILO;
    } else if (word == "LAST") {
      config.DequeuePolicy = DQPolicy::LAST;
    }
  }
  if (const std::string* txp = First(query, "txp")) {
    const std::string word = strings::ToUpper(*txp);
    if (word == "UNARY") {
      config.TxPolicy = TxPolicy::Unary;
    } else if (word == "STREAM" || word == "FF") {
      config.TxPolicy = TxPolicy::Stream;
    }
  }
  if (const std::string* compress = First(query, "compress")) {
    const std::string word = strings::ToUpper(*compress);
    if (word == "GZIP" || word == "GZ" || word == "TRUE") {
      config.Compression = CompressionType::Gzip;
    } else if (word == "NONE" || word == "FALSE") {
      config.Compression = CompressionType::None;
    }
  }

  const std::string* persist = First(query, "persist");
  if (persist != nullptr && PersistIsTrue(*persist)) {
    config.Persist = PersistConfig{.MaxTopicSize = defaults.PersistMaxTopicSize};
  }
  // An explicit "persist" that is not true wins over "persist.maxsize".
  const bool persist_refused = persist != nullptr && !PersistIsTrue(*persist);
  if (const std::string* max_size = First(query, "persist.maxsize"); max_size != nullptr && !persist_refused) {
    if (auto size = ByteSizeFromString(*max_size)) {
      if (!config.Persist) {
        config.Persist.emplace();
      }
      config.Persist->MaxTopicSize = *size;
    }
  }
  return config;
}

std::optional<std::int64_t> ByteSizeFromString(std::string_view text) {
  std::string upper = strings::ToUpper(text);
  std::string_view number = upper;
  std::int64_t multiplier = 1;
  if (EndsWith(number, "GB")) {
    number.remove_suffix(2);
    multiplier = std::int64_t{1} << 30;
  } else if (EndsWith(number, "MB")) {
    number.remove_suffix(2);
    multiplier = std::int64_t{1} << 20;
  } else if (EndsWith(number, "KB")) {
    number.remove_suffix(2);
    multiplier = std::int64_t{1} << 10;
  } else if (EndsWith(number, "B")) {
    number.remove_suffix(1);
  }
  // A decimal integer with an optional sign; from_chars takes "-" but not "+".
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
      return std::nullopt;
    }
  }
  std::int64_t value = 0;
  const char* end = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(number.data(), end, value);
  if (number.empty() || ec != std::errc() || ptr != end || value < 0) {
    return std::nullopt;
  }
  if (value > std::numeric_limits<std::int64_t>::max() / multiplier) {
    return std::nullopt;
  }
  return value * multiplier;
}

}  // namespace tarvo::transportconfig
