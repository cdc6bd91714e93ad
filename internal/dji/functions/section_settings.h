// The settings of the DJI managers' sections as they are declared through
// settings::Spec: a key a section cannot use keeps the value there is and
// says so in the section's own words, with the value kept.
//
//   static const settings::Spec<Config> spec{
//       section::Text("bucketName", &Config::BucketName).Default(Config{}.BucketName),
//       section::Text("objectPrefix", &Config::ObjectPrefix, section::kEmptyAllowed),
//   };
//   auto decoded = spec.DecodeOnto(*section, std::move(cfg), log);
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::dji::section {

// "invalid/missing '<key>' specified in agent settings; using defaults" at
// info level.
inline settings::LogText Rejected(const char* key) {
  return {logging::Severity::kInfo, fmt::format("invalid/missing '{}' specified in agent settings; using defaults", key),
          ""};
}

// Whether a text setting takes the empty text.
inline constexpr bool kEmptyAllowed = true;

// A text of the section (the empty one only where `empty` allows it); any
// other value keeps the text there is, logged as Rejected with the text kept
// (never for a secret, not even its default).
template <class C>
settings::StringSetting<C> Text(const char* key, std::string C::*member, bool empty = false, bool secret = false) {
  auto setting = settings::String(key, member).LogRejected(Rejected(key));
  if (!secret) {
    setting.LogKept(key);
  }
  if (!empty) {
    setting.MinLength(1);
  }
  return setting;
}

// A value the section reads with a function of its own (a number whose
// fraction it cuts off, a range of its own); any other value keeps the one
// there is, logged as Rejected with the value kept.
template <class C, class T>
settings::ValueSetting<C, T> Value(const char* key, T C::*member, typename settings::ValueSetting<C, T>::Reader read) {
  return settings::Value<C, T>(key, member, std::move(read))
      .LogRejected(Rejected(key))
      .LogKept(key);
}

// A positive JSON number with its fraction cut off, from min to max (a
// fraction below min is as unusable as any other value), as a whole number.
template <class C, class I>
settings::ValueSetting<C, I> Truncated(const char* key, I C::*member, double min, double max) {
  return Value<C, I>(key, member, [min, max](const nlohmann::json& v, I& out) -> std::optional<std::string> {
    const double d = v.is_number() ? v.get<double>() : 0;
    const double whole = std::trunc(d);
    if (!(d > 0) || !std::isfinite(d) || whole < min || whole > max) {
      return fmt::format("not a positive number from {} to {}", min, max);
    }
    out = static_cast<I>(whole);
    return std::nullopt;
  });
}

// The section of a manager that keeps objects in a bucket for a time and
// hands out links to them: "bucketName", "objectPrefix" (trimmed by the
// reader), "objectExpiryDays" (whole days from min_days) and
// "urlExpirySeconds" (from 1 s to max_url_seconds: a lifetime that truncates
// to 0 or exceeds a week is one no store presigns, so every dock request
// would fail, and the default stays).
template <class C>
settings::Spec<C> BucketSection(double min_days, double max_url_seconds) {
  return settings::Spec<C>{
      Text("bucketName", &C::BucketName).Default(C{}.BucketName),
      Text("objectPrefix", &C::ObjectPrefix, kEmptyAllowed)
          .Describe("The objects' prefix, without leading or trailing \"/\"; the project and the callsign by default."),
      Truncated("objectExpiryDays", &C::ObjectExpiryDays, min_days, std::numeric_limits<int>::max())
          .Default(C{}.ObjectExpiryDays),
      Truncated("urlExpirySeconds", &C::UrlExpirySeconds, 1, max_url_seconds).Default(C{}.UrlExpirySeconds),
  };
}

}  // namespace tarvo::dji::section
