/*
 * Turns the JSON settings of an instance into a Settings value, using one spec for the outer
 * struct and one for the nested retention object. SettingsSpec uses the nested spec twice:
 * ReadRetention decodes with it, and its Root() gives the shape. Defaults come in two stages: the
 * spec fills in absent keys, then WithDefaults, run on the decoded struct, replaces values that
 * are present but empty.
 */
#include "internal/mqtt/settings.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace tarvo::kinds::mqtt {

namespace {

// The spec is built on the first call and shared by reference from then on; C++ makes the
// initialization of a local static happen once even with concurrent callers.
const settings::Spec<Retention>& RetentionSpec() {
  static const settings::Spec<Retention> spec{
      settings::Bool("enabled", &Retention::enabled)
          .Default(true)
          .Describe("Whether retained messages are cached and replayed to later subscribers.")
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kRequired),
      settings::Duration("ttl", &Retention::ttl)
          .Default(std::chrono::nanoseconds(0))
          .Describe("How long a cached retained message stays valid, and the period of the cache sweep; 0s: "
                    "as long as the instance runs.")
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kRequired),
  };
  return spec;
}

// null switches the cache off; an object is read over the defaults.
std::optional<std::string> ReadRetention(const nlohmann::json& value, std::optional<Retention>& out) {
  // Null has to be tested first, since it is not an object either and would be refused by the next
  // check.
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!value.is_object()) {
    return std::string("expected an object or null");
  }
  auto decoded = RetentionSpec().Decode(value);
  // The first problem marked kRequired refuses the whole object, and problems of another policy
  // are passed over. As out is assigned only after this loop, a refusal leaves it as it was.
  for (const settings::Problem& p : decoded.problems) {
    if (p.policy == settings::Policy::kRequired) {
      return p.path + ": " + p.reason;
    }
  }
  out = decoded.value;
  return std::nullopt;
}

}  // namespace

const settings::Spec<Settings>& SettingsSpec() {
  using settings::Policy;
  // retention is marked NullIsAValue because null has a meaning of its own here: an absent key
  // gives Retention{}, an explicit null gives no cache.
  static const settings::Spec<Settings> spec =
      settings::Spec<Settings>(
          settings::String("name", &Settings::name)
              .Default(kDefaultName)
              .Describe("The instance name; its topics live under \"/\" + name.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::String("url", &Settings::url)
              .Default(kDefaultURL)
              .Describe("The broker's URL.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::StringList("subscribe", &Settings::subscribe)
              .Default({"#"})
              .Describe("Topic filters to subscribe, percent-encoded.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Value("retention", &Settings::retention, &ReadRetention)
              .Default(Retention{})
              .Shape(RetentionSpec().Root())
              .Describe("The cache of retained messages; null switches it off.")
              .NullIsAValue()
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::String("topicPrefix", &Settings::topicPrefix)
              .Describe("Template of the prefix of every MQTT topic, such as \"robots/${robot.callsign}\".")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::Uint64("maxPacketSize", &Settings::maxPacketSize)
              .Default(kDefaultMaxPacketSize)
              .Range(1, kMaxMaxPacketSize)
              .Describe("The largest MQTT packet taken from the broker, in bytes; the broker is told, and a larger "
                        "message is dropped.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::String("user", &Settings::user)
              .Describe("The broker user when no \"broker\" credential is stored.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired),
          settings::String("pass", &Settings::pass)
              .Describe("The broker password when no \"broker\" credential is stored.")
              .OnMissing(Policy::kSilent)
              .OnInvalid(Policy::kRequired))
          .FailWith([](const std::vector<settings::Problem>& problems) {
            // Only the first required problem becomes the cause of the error, so a map with two
            // bad settings names one of them.
            for (const settings::Problem& p : problems) {
              if (p.policy == settings::Policy::kRequired) {
                return Error("failed to unmarshal settings", Error(p.path + ": " + p.reason));
              }
            }
            return Error("failed to unmarshal settings");
          });
  return spec;
}

// Works on its own copy, so the caller has to use the returned value. An empty list cannot mean
// "subscribe to nothing": it becomes "#". An empty topicPrefix, user or pass stays empty.
Settings WithDefaults(Settings settings) {
  if (settings.name.empty()) {
    settings.name = kDefaultName;
  }
  if (settings.subscribe.empty()) {
    settings.subscribe = {"#"};
  }
  if (settings.url.empty()) {
    settings.url = kDefaultURL;
  }
  return settings;
}

}  // namespace tarvo::kinds::mqtt
