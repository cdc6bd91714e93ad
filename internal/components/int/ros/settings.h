// The "ros" kind's settings, declared once: the decoder of the instance's
// "settings" object and the document the kind publishes for it.
//
// A value of another JSON type than a setting takes counts as absent; list
// elements that are not texts are skipped. Numbers of milliseconds or
// seconds drop their fraction. The only refusals are a "masterTimeout" or
// "actionClientTimeout" text that is not a duration and a "blacklistServices"
// expression that does not compile.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::ros {

inline constexpr std::chrono::milliseconds kDefaultPollingPeriod{2000};
inline constexpr std::chrono::seconds kDefaultPublisherLifetime{300};
inline constexpr std::chrono::minutes kDefaultActionClientTimeout{10};
inline constexpr const char* kDefaultCanaryName = "canary";

// Compiled service expressions, matched anywhere in a name.
using Expressions = std::vector<std::shared_ptr<const re2::RE2>>;

struct Settings {
  std::string name;
  std::chrono::milliseconds pollingPeriod = kDefaultPollingPeriod;
  bool keepOldTopics = false;
  bool runRosTests = false;
  bool disambiguateNames = false;
  // Extends the library's package path; nothing when absent.
  std::optional<std::string> rosPackagePath;
  std::string rosNamespace;
  std::string rosLogDir;
  std::string rosHostName;
  std::string rosMasterURI;
  // 0: the node gets no master time-out argument.
  std::chrono::nanoseconds masterTimeout{0};
  std::chrono::nanoseconds actionClientTimeout = kDefaultActionClientTimeout;
  // 0 or less: publishers never expire.
  std::chrono::seconds publisherLifetime = kDefaultPublisherLifetime;
  std::chrono::milliseconds delayNewPubs{0};
  // The level of the node's own logger, derived from the component's; none:
  // the node logs as the library does by itself.
  std::optional<logging::Level> rosLogLevel;
  Expressions blacklistServices;
  std::string canaryPublisherName = kDefaultCanaryName;
};

const settings::Spec<Settings>& SettingsSpec();

// The services of the visualiser, the GUI tools and the command-line topic
// tool with a numbered node name.
const Expressions& DefaultToolingServices();

// Each expression compiled in order; the first that does not compile fails
// with "failed to compile regexp <expression>: <cause>".
Result<Expressions> CreateRegexpFromList(const std::vector<std::string>& expressions);

}  // namespace tarvo::kinds::ros
