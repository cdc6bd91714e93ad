/*
 * Turns the instance's JSON settings into a Settings value through one declarative spec, built
 * once and shared by its callers. Each custom entry pairs a field with a reader that either writes
 * the field, leaves it alone so that the default stands, or returns a refusal text. Refusals of
 * entries with the kRequired policy reach the caller through the FailWith handler at the end of
 * the spec. The service blacklist goes through the same expression compiler as its built-in
 * default.
 */
#include "internal/components/int/ros/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/duration/duration.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::kinds::ros {

namespace {

using settings::Policy;

// A returned text is the reason for a refusal; nullopt means no complaint. As nullopt is also
// returned for a value of the wrong type, a reader must leave out untouched in that case.
template <class T>
using Reader = std::function<std::optional<std::string>(const nlohmann::json& value, T& out)>;

// The whole part of a JSON number, bounded so that the duration it makes
// stays representable in nanoseconds.
std::int64_t WholeNumber(const nlohmann::json& value, double bound) {
  // Truncation goes towards zero, so 1500.9 gives 1500 and -0.5 gives 0. The clamp has to come
  // before the cast, because converting a double outside the range of int64 is undefined
  // behaviour: 1e300 with a bound of 1e12 becomes 1e12.
  const double whole = std::trunc(value.get<double>());
  return static_cast<std::int64_t>(std::clamp(whole, -bound, bound));
}

// A number of the duration's unit, its fraction dropped; any other value
// keeps the default.
template <class D>
Reader<D> Whole(double bound) {
  // Never refuses: the setting either takes the number or keeps what it had. Negative numbers pass
  // through, down to -bound.
  return [bound](const nlohmann::json& value, D& out) -> std::optional<std::string> {
    if (value.is_number()) {
      out = D(WholeNumber(value, bound));
    }
    return std::nullopt;
  };
}

// A duration text; any other value keeps the default, and a text that does
// not parse refuses the settings in the setting's own words.
Reader<std::chrono::nanoseconds> DurationText(std::string refusal) {
  // The closure owns the refusal text, since the reader is stored in the spec and outlives this
  // call.
  return [refusal = std::move(refusal)](const nlohmann::json& value,
                                        std::chrono::nanoseconds& out) -> std::optional<std::string> {
    if (!value.is_string()) {
      return std::nullopt;
    }
    auto parsed = duration::Parse(value.get_ref<const std::string&>());
    if (!parsed) {
      // The setting's own words come first and the parser's cause follows them after a colon.
      return Error(refusal, parsed.error()).what();
    }
    out = *parsed;
    return std::nullopt;
  };
}

// Any text is taken, the empty one included, so an empty path is present and differs from an
// absent one.
std::optional<std::string> ReadPackagePath(const nlohmann::json& value, std::optional<std::string>& out) {
  if (value.is_string()) {
    out = value.get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> ReadLogLevel(const nlohmann::json& value, std::optional<logging::Level>& out) {
  if (value.is_number()) {
    out = logging::ConvertFloat64ToLevel(value.get<double>());
  }
  return std::nullopt;
}

// An array replaces the default list as a whole, and an empty array therefore leaves no
// expressions. Anything but an array keeps the default.
std::optional<std::string> ReadBlacklist(const nlohmann::json& value, Expressions& out) {
  if (!value.is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> texts;
  for (const auto& element : value) {
    if (element.is_string()) {
      texts.push_back(element.get<std::string>());
    }
  }
  auto compiled = CreateRegexpFromList(texts);
  if (!compiled) {
    return Error("failed to create regexp from blacklist", compiled.error()).what();
  }
  // Assigned only after the whole list has compiled, so a refused list never leaves a partial
  // result in out.
  out = std::move(*compiled);
  return std::nullopt;
}

// Both bounds come to 1e18 nanoseconds (1e12 ms times 1e6, 1e9 s times 1e9), which is below the
// int64 limit of about 9.2e18.
constexpr double kMillisecondsBound = 1e12;  // about 31 years
constexpr double kSecondsBound = 1e9;

}  // namespace

Result<Expressions> CreateRegexpFromList(const std::vector<std::string>& expressions) {
  Expressions out;
  RE2::Options options;
  // RE2 would otherwise write its own log line for a bad expression; here the cause travels in the
  // returned error instead.
  options.set_log_errors(false);
  for (const std::string& text : expressions) {
    // RE2 objects can't be copied. Holding them by shared pointer to const lets Expressions, and
    // the Settings containing it, be copied cheaply.
    auto re = std::make_shared<const re2::RE2>(text, options);
    if (!re->ok()) {
      return Fail(Error(re->error()), "failed to compile regexp {}", text);
    }
    out.push_back(std::move(re));
  }
  return out;
}

// Compiled on first use and then shared; the initialisation of a function-local static is
// thread-safe. The patterns need an underscore and a digit after the tool's name, so
// "/rviz_1700000000/get_loggers" matches while "/rviz/get_loggers" does not.
const Expressions& DefaultToolingServices() {
  static const Expressions defaults = [] {
    auto compiled = CreateRegexpFromList({".*rviz.*_[0-9]+", ".*rqt.*_[0-9]+", ".*rostopic.*_[0-9]+"});
    return compiled ? std::move(*compiled) : Expressions{};
  }();
  return defaults;
}

// The spec is built on the first call and lives until the program ends, so the returned reference
// stays valid. Custom values without an OnInvalid policy use readers that never return a refusal.
// Those that can refuse, the two duration texts and the blacklist, are kRequired.
const settings::Spec<Settings>& SettingsSpec() {
  using S = Settings;
  static const settings::Spec<Settings> spec =
      settings::Spec<Settings>(
          settings::InstanceName(&S::name).OnInvalid(Policy::kSilent),
          settings::Value("pollingPeriod", &S::pollingPeriod, Whole<std::chrono::milliseconds>(kMillisecondsBound))
              .Default(kDefaultPollingPeriod)
              .Shape(schema::JsonInt().WithDefault(kDefaultPollingPeriod.count()))
              .Describe("The discovery period in milliseconds.")
              .OnMissing(Policy::kSilent),
          settings::Bool("keepOldTopics", &S::keepOldTopics).Default(false).OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent),
          settings::Bool("runRosTests", &S::runRosTests).Default(false).OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent),
          settings::Bool("disambiguateNames", &S::disambiguateNames)
              .Default(false)
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kSilent),
          settings::Value("ROS_PACKAGE_PATH", &S::rosPackagePath, ReadPackagePath)
              .Shape(schema::JsonString())
              .Describe("Package path roots added to the ROS package path.")
              .OnMissing(Policy::kSilent),
          settings::String("ROS_NAMESPACE", &S::rosNamespace).Default("").OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent),
          settings::String("ROS_LOG_DIR", &S::rosLogDir).Default("").OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent),
          settings::String("ROS_HOSTNAME", &S::rosHostName).Default("").OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent),
          settings::String("ROS_MASTER_URI", &S::rosMasterURI).Default("").OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent),
          settings::Value("masterTimeout", &S::masterTimeout,
                          DurationText("invalid masterTimeout parameter; should be string duration"))
              .Default(std::chrono::nanoseconds(0))
              .Shape(schema::JsonString())
              .Describe("The master API time-out, a duration text.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired)
              .Unlogged(),
          settings::Value("actionClientTimeout", &S::actionClientTimeout,
                          DurationText("invalid actionClientTimeout parameter; should be string duration"))
              .Default(std::chrono::nanoseconds(kDefaultActionClientTimeout))
              .Shape(schema::JsonString().WithDefault("10m"))
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired)
              .Unlogged(),
          settings::Value("publisherLifetime", &S::publisherLifetime, Whole<std::chrono::seconds>(kSecondsBound))
              .Default(kDefaultPublisherLifetime)
              .Shape(schema::JsonInt().WithDefault(kDefaultPublisherLifetime.count()))
              .Describe("Seconds an idle control publisher is kept; 0 or less keeps it.")
              .OnMissing(Policy::kSilent),
          settings::Value("delayNewPubs", &S::delayNewPubs, Whole<std::chrono::milliseconds>(kMillisecondsBound))
              .Default(std::chrono::milliseconds(0))
              .Shape(schema::JsonInt().WithDefault(0))
              .Describe("Milliseconds waited after creating a control publisher.")
              .OnMissing(Policy::kSilent),
          settings::Value("rosLogLevel", &S::rosLogLevel, ReadLogLevel)
              .Shape(schema::JsonInt())
              .Describe("The level (0 panic to 6 trace) of the node's own log lines.")
              .OnMissing(Policy::kSilent),
          settings::Value("blacklistServices", &S::blacklistServices, ReadBlacklist)
              .Default(DefaultToolingServices())
              .Shape(schema::JsonArray<std::string>().WithItems(schema::JsonString()))
              .Describe("Expressions of services never offered.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired)
              .Unlogged(),
          settings::String("canaryPublisherName", &S::canaryPublisherName)
              .Default(kDefaultCanaryName)
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kSilent))
          .FailWith([](const std::vector<settings::Problem>& problems) {
            // The first kRequired problem gives the error its text unchanged, so with two bad
            // settings only the earlier one in the list is reported.
            for (const settings::Problem& p : problems) {
              if (p.policy == Policy::kRequired) {
                return Error(p.reason);
              }
            }
            return Error("failed to read settings");
          });
  return spec;
}

}  // namespace tarvo::kinds::ros
