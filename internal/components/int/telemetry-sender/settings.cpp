#include "internal/components/int/telemetry-sender/settings.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/services.h"
#include "corelib/duration/duration.h"

namespace tarvo::kinds::telemetry_sender {
namespace {

using namespace std::chrono_literals;

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// A JSON number as whole milliseconds (truncated).
std::optional<std::int64_t> Millis(const nlohmann::json& value) {
  if (!value.is_number()) {
    return std::nullopt;
  }
  if (value.is_number_float()) {
    return static_cast<std::int64_t>(value.get<double>());
  }
  if (value.is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX));
  }
  return value.get<std::int64_t>();
}

const nlohmann::json* Find(const nlohmann::json& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? nullptr : &*it;
}

}  // namespace

transportconfig::SenderConfig BuiltInSenderConfig() {
  transportconfig::SenderConfig config;
  config.TxPolicy = transportconfig::TxPolicy::Stream;
  config.DequeuePolicy = transportconfig::DQPolicy::LAST;
  config.Compression = transportconfig::CompressionType::Gzip;
  config.TTL = 1s;
  config.MaxTTL = 0s;
  config.Deadline = 1s;
  config.PersistMaxTopicSize = 10 * 1024 * 1024;
  return config;
}

Result<Settings> ReadSettings(const nlohmann::json& settings, const logging::Logger& log) {
  Settings out;
  if (!settings.is_object()) {
    return out;
  }
  if (auto* v = Find(settings, "name"); v != nullptr && v->is_string() && !v->get<std::string>().empty()) {
    out.name = v->get<std::string>();
  }
  if (auto* v = Find(settings, "address"); v != nullptr && v->is_string()) {
    auto parsed = types::ParseAddress(v->get<std::string>(), "dns");
    if (!parsed) {
      return Fail(parsed.error(), "failed to parse address");
    }
    out.address = parsed->Host;
  }
  if (auto* v = Find(settings, "defaultDeadline"); v != nullptr) {
    if (auto ms = Millis(*v)) {
      out.defaults.Deadline = std::chrono::milliseconds(*ms);
    }
  }
  std::optional<std::int64_t> ttl_setting;
  if (auto* v = Find(settings, "defaultTtl"); v != nullptr) {
    if ((ttl_setting = Millis(*v))) {
      out.defaults.TTL = std::chrono::milliseconds(*ttl_setting);
    }
  }
  if (auto* v = Find(settings, "maxTTL"); v != nullptr) {
    if (auto ms = Millis(*v); ms && *ms > 0) {
      out.defaults.MaxTTL = std::chrono::milliseconds(*ms);
      if (out.defaults.MaxTTL < out.defaults.TTL) {
        log.warn("defaultTTL higher than maxTTL, defaultTTL has been set to maxTTL",
                 {{"defaultTTL", ttl_setting.value_or(0)}, {"maxTTL", *ms}});
        out.defaults.TTL = out.defaults.MaxTTL;
      }
    }
  }
  if (auto* v = Find(settings, "defaultPersistMaxTopicSize"); v != nullptr && v->is_string()) {
    if (auto size = transportconfig::ByteSizeFromString(v->get<std::string>())) {
      out.defaults.PersistMaxTopicSize = *size;
    } else {
      log.error("invalid persistence topic size", {{"persistMaxTopicSize", v->get<std::string>()}});
    }
  }
  if (auto* v = Find(settings, "defaultDQPolicy"); v != nullptr && v->is_string()) {
    const auto word = Upper(v->get<std::string>());
    if (word == "FIFO") {
      out.defaults.DequeuePolicy = transportconfig::DQPolicy::FIFO;
    } else if (word == "FILO") {
      out.defaults.DequeuePolicy = transportconfig::DQPolicy::FILO;
    } else if (word == "LAST") {
      out.defaults.DequeuePolicy = transportconfig::DQPolicy::LAST;
    } else {
      log.error("invalid DQ policy", {{"dqp", v->get<std::string>()}});
    }
  }
  if (auto* v = Find(settings, "defaultTxPolicy"); v != nullptr && v->is_string()) {
    const auto word = Upper(v->get<std::string>());
    if (word == "UNARY") {
      out.defaults.TxPolicy = transportconfig::TxPolicy::Unary;
    } else if (word == "STREAM" || word == "FF") {
      out.defaults.TxPolicy = transportconfig::TxPolicy::Stream;
    } else {
      log.error("invalid TX policy", {{"txp", v->get<std::string>()}});
    }
  }
  if (auto* v = Find(settings, "defaultCompressionType"); v != nullptr && v->is_string()) {
    const auto word = Upper(v->get<std::string>());
    if (word == "GZIP" || word == "GZ" || word == "TRUE") {
      out.defaults.Compression = transportconfig::CompressionType::Gzip;
    } else if (word == "NONE" || word == "FALSE") {
      out.defaults.Compression = transportconfig::CompressionType::None;
    } else {
      log.error("invalid compression type", {{"type", v->get<std::string>()}});
    }
  }
  if (auto* v = Find(settings, "persistMaxSize"); v != nullptr && v->is_string()) {
    if (auto size = transportconfig::ByteSizeFromString(v->get<std::string>())) {
      out.persistMaxSize = *size;
    } else {
      log.error("invalid persistence size", {{"persistMaxSize", v->get<std::string>()}});
    }
  }
  if (auto* v = Find(settings, "memoryCacheMaxSize"); v != nullptr && v->is_string()) {
    if (auto size = transportconfig::ByteSizeFromString(v->get<std::string>()); size && *size > 0) {
      out.memoryCache.MaxBytes = static_cast<std::uint64_t>(*size);
    } else {
      log.error("invalid memory cache size", {{"memoryCacheMaxSize", v->get<std::string>()}});
    }
  }
  if (auto* v = Find(settings, "memoryCacheMaxLength"); v != nullptr) {
    if (auto n = Millis(*v); n && *n > 0) {
      out.memoryCache.MaxLength = static_cast<std::uint64_t>(*n);
    } else {
      log.error("invalid memory cache length", {{"memoryCacheMaxLength", v->dump()}});
    }
  }
  if (auto* v = Find(settings, "brokerHeartbeatTimeout"); v != nullptr && v->is_string()) {
    if (auto timeout = duration::Parse(v->get<std::string>())) {
      out.configStreamTimeout = *timeout;
    } else {
      log.error("invalid broker heartbeat timeout", {{"err", timeout.error()}, {"timeout", v->get<std::string>()}});
    }
  }
  if (auto* v = Find(settings, "version"); v != nullptr && v->is_number()) {
    const auto version = Millis(*v).value_or(0);
    if (version == 1 || version == 2) {
      out.version = static_cast<std::uint64_t>(version);
    } else {
      log.error("invalid sender version, using default", {{"version", version}, {"default", 1}});
    }
  }
  return out;
}

}  // namespace tarvo::kinds::telemetry_sender
