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

#include <string>
#include <utility>

#include <fmt/format.h>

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
  auto setting = settings::String(key, member).LogMissing(Rejected(key)).LogInvalid(Rejected(key));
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
      .LogMissing(Rejected(key))
      .LogInvalid(Rejected(key))
      .LogKept(key);
}

}  // namespace tarvo::dji::section
