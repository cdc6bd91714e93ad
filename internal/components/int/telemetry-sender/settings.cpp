#include "internal/components/int/telemetry-sender/settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/services.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/duration/duration.h"
#include "corelib/strings/strings.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::telemetry_sender {
namespace {

using namespace std::chrono_literals;

// The settings as declared. Every setting is silent: a value of the wrong
// type keeps the default without a line, and the lines of values of the
// right type that cannot be used are written below, each with its own text.
struct Declared {
  std::string name;
  std::string address;
  double defaultDeadline = 0;
  double defaultTtl = 0;
  double maxTTL = 0;
  std::string defaultPersistMaxTopicSize;
  std::string defaultDQPolicy;
  std::string defaultTxPolicy;
  std::string defaultCompressionType;
  std::string persistMaxSize;
  std::string memoryCacheMaxSize;
  double memoryCacheMaxLength = 0;
  std::string brokerHeartbeatTimeout;
  double version = 0;
};

template <class B>
B Quiet(B builder) {
  return std::move(builder.OnMissing(settings::Policy::kSilent).OnInvalid(settings::Policy::kSilent));
}

const settings::Spec<Declared>& DeclaredSpec() {
  static const settings::Spec<Declared> spec{
      settings::InstanceName(&Declared::name).OnInvalid(settings::Policy::kSilent),
      Quiet(settings::String("address", &Declared::address).Describe("The gateway: host:port, or a URL.")),
      Quiet(settings::Number("defaultDeadline", &Declared::defaultDeadline).Describe("Milliseconds.")),
      Quiet(settings::Number("defaultTtl", &Declared::defaultTtl).Describe("Milliseconds.")),
      Quiet(settings::Number("maxTTL", &Declared::maxTTL).Describe("Milliseconds; 0: no bound.")),
      Quiet(settings::String("defaultPersistMaxTopicSize", &Declared::defaultPersistMaxTopicSize)
                .Describe("A byte size (\"10MB\").")),
      Quiet(settings::String("defaultDQPolicy", &Declared::defaultDQPolicy).Describe("FIFO, FILO or LAST.")),
      Quiet(settings::String("defaultTxPolicy", &Declared::defaultTxPolicy).Describe("UNARY, STREAM or FF.")),
      Quiet(settings::String("defaultCompressionType", &Declared::defaultCompressionType)
                .Describe("GZIP, GZ, TRUE, NONE or FALSE.")),
      Quiet(settings::String("persistMaxSize", &Declared::persistMaxSize).Describe("A byte size (\"1GB\").")),
      Quiet(settings::String("memoryCacheMaxSize", &Declared::memoryCacheMaxSize)
                .Describe("A byte size: what one memory send cache may hold.")),
      // Any value given, null included, that is no positive number is logged.
      Quiet(settings::Number("memoryCacheMaxLength", &Declared::memoryCacheMaxLength)
                .Describe("How many messages one memory send cache may hold.")
                .NullIsAValue()),
      Quiet(settings::String("brokerHeartbeatTimeout", &Declared::brokerHeartbeatTimeout)
                .Describe("A duration text: the configuration stream's silence limit.")),
      Quiet(settings::Number("version", &Declared::version).Describe("1 or 2.")),
  };
  return spec;
}

// A JSON number as whole milliseconds: truncated, held at the range of int64.
std::int64_t Millis(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= 9223372036854775807.0) {
    return INT64_MAX;
  }
  if (value <= -9223372036854775808.0) {
    return INT64_MIN;
  }
  return static_cast<std::int64_t>(value);
}

// Milliseconds as a duration, held at the range of nanoseconds.
std::chrono::nanoseconds MillisDuration(std::int64_t ms) {
  constexpr std::int64_t kLimit = std::chrono::nanoseconds::max().count() / 1000000;
  if (ms > kLimit) {
    return std::chrono::nanoseconds::max();
  }
  if (ms < -kLimit) {
    return std::chrono::nanoseconds::min();
  }
  return std::chrono::milliseconds(ms);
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
  const auto read = DeclaredSpec().Decode(settings);
  const Declared& v = read.value;
  const auto given = [&](std::string_view key) { return read.given(key); };
  if (!v.name.empty()) {
    out.name = v.name;
  }
  if (given("address")) {
    auto parsed = types::ParseAddress(v.address, "dns");
    if (!parsed) {
      return Fail(parsed.error(), "failed to parse address");
    }
    out.address = parsed->Host;
  }
  if (given("defaultDeadline")) {
    out.defaults.Deadline = MillisDuration(Millis(v.defaultDeadline));
  }
  std::optional<std::int64_t> ttl_setting;
  if (given("defaultTtl")) {
    ttl_setting = Millis(v.defaultTtl);
    out.defaults.TTL = MillisDuration(*ttl_setting);
  }
  if (given("maxTTL")) {
    if (const auto ms = Millis(v.maxTTL); ms > 0) {
      out.defaults.MaxTTL = MillisDuration(ms);
      if (out.defaults.MaxTTL < out.defaults.TTL) {
        log.warn("defaultTTL higher than maxTTL, defaultTTL has been set to maxTTL",
                 {{"defaultTTL", ttl_setting.value_or(0)}, {"maxTTL", ms}});
        out.defaults.TTL = out.defaults.MaxTTL;
      }
    }
  }
  if (given("defaultPersistMaxTopicSize")) {
    if (auto size = transportconfig::ByteSizeFromString(v.defaultPersistMaxTopicSize)) {
      out.defaults.PersistMaxTopicSize = *size;
    } else {
      log.error("invalid persistence topic size", {{"persistMaxTopicSize", v.defaultPersistMaxTopicSize}});
    }
  }
  if (given("defaultDQPolicy")) {
    const auto word = strings::ToUpper(v.defaultDQPolicy);
    if (word == "FIFO") {
      out.defaults.DequeuePolicy = transportconfig::DQPolicy::FIFO;
    } else if (word == "FILO") {
      out.defaults.DequeuePolicy = transportconfig::DQPolicy::FILO;
    } else if (word == "LAST") {
      out.defaults.DequeuePolicy = transportconfig::DQPolicy::LAST;
    } else {
      log.error("invalid DQ policy", {{"dqp", v.defaultDQPolicy}});
    }
  }
  if (given("defaultTxPolicy")) {
    const auto word = strings::ToUpper(v.defaultTxPolicy);
    if (word == "UNARY") {
      out.defaults.TxPolicy = transportconfig::TxPolicy::Unary;
    } else if (word == "STREAM" || word == "FF") {
      out.defaults.TxPolicy = transportconfig::TxPolicy::Stream;
    } else {
      log.error("invalid TX policy", {{"txp", v.defaultTxPolicy}});
    }
  }
  if (given("defaultCompressionType")) {
    const auto word = strings::ToUpper(v.defaultCompressionType);
    if (word == "GZIP" || word == "GZ" || word == "TRUE") {
      out.defaults.Compression = transportconfig::CompressionType::Gzip;
    } else if (word == "NONE" || word == "FALSE") {
      out.defaults.Compression = transportconfig::CompressionType::None;
    } else {
      log.error("invalid compression type", {{"type", v.defaultCompressionType}});
    }
  }
  if (given("persistMaxSize")) {
    if (auto size = transportconfig::ByteSizeFromString(v.persistMaxSize)) {
      out.persistMaxSize = *size;
    } else {
      log.error("invalid persistence size", {{"persistMaxSize", v.persistMaxSize}});
    }
  }
  if (given("memoryCacheMaxSize")) {
    if (auto size = transportconfig::ByteSizeFromString(v.memoryCacheMaxSize); size && *size > 0) {
      out.memoryCache.MaxBytes = static_cast<std::uint64_t>(*size);
    } else {
      log.error("invalid memory cache size", {{"memoryCacheMaxSize", v.memoryCacheMaxSize}});
    }
  }
  if (const auto* p = read.problem("memoryCacheMaxLength"); p == nullptr && Millis(v.memoryCacheMaxLength) > 0) {
    out.memoryCache.MaxLength = static_cast<std::uint64_t>(Millis(v.memoryCacheMaxLength));
  } else if (p == nullptr || !p->missing) {
    // The line names the value as it was written.
    log.error("invalid memory cache length",
              {{"memoryCacheMaxLength", canonical_json::LenientDump(settings.at("memoryCacheMaxLength"))}});
  }
  if (given("brokerHeartbeatTimeout")) {
    if (auto timeout = duration::Parse(v.brokerHeartbeatTimeout)) {
      out.configStreamTimeout = *timeout;
    } else {
      log.error("invalid broker heartbeat timeout", {{"err", timeout.error()}, {"timeout", v.brokerHeartbeatTimeout}});
    }
  }
  if (given("version")) {
    const auto version = Millis(v.version);
    if (version == 1 || version == 2) {
      out.version = static_cast<std::uint64_t>(version);
    } else {
      log.error("invalid sender version, using default", {{"version", version}, {"default", 1}});
    }
  }
  return out;
}

}  // namespace tarvo::kinds::telemetry_sender
