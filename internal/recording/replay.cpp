/*
 * Builds the settings rules, topic names and schema text for replaying a recording. The format
 * name given to the settings rules ends up only in their description and refusal text.
 * ReplayTopic's result is a plain topic name, and ReplaySchema puts its own slashes around the
 * instance and topic it receives.
 */
#include "internal/recording/replay.h"

#include <fmt/format.h>

#include <vector>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::recording {

settings::Spec<ReplaySettings> ReplaySettingsSpec(std::string format) {
  // The text is built here and captured by value, because the handler stays in the returned Spec
  // after format is gone.
  const std::string required = fmt::format("requires {} file path", format);
  return settings::Spec<ReplaySettings>(
             settings::String("path", &ReplaySettings::path)
                 .Default("")
                 .Describe(fmt::format("The path of the {} file to replay.", format))
                 .Required(),
             settings::InstanceName(&ReplaySettings::name).OnInvalid(settings::Policy::kSilent))
      .FailWith([required](const std::vector<settings::Problem>& problems) {
        for (const settings::Problem& p : problems) {
          // A required setting that is present but still refused has the wrong form, so its own
          // reason is reported; otherwise the plain "requires" text is used.
          if (p.policy == settings::Policy::kRequired && !p.missing) {
            return Error("failed to unmarshal settings", Error(p.path + ": " + p.reason));
          }
        }
        return Error(required);
      });
}

// Only one slash goes: "//a" becomes "/a", and an empty topic stays empty.
std::string ReplayTopic(std::string_view recorded) {
  if (recorded.starts_with('/')) {
    recorded.remove_prefix(1);
  }
  return std::string(recorded);
}

std::string ReplaySchema(std::string_view instance, std::string_view topic) {
  // The identifier goes in as a JSON string, so a recorded topic holding a
  // quote or a control character still gives a valid document.
  std::string id;
  canonical_json::AppendQuoted(id, fmt::format("/{}/{}", instance, topic));
  // The doubled braces are literal braces to fmt. The id brings its own quotes: instance "bag" and
  // topic "a/b" give "/bag/a/b".
  return fmt::format(
      "{{\"$id\": {},\n\t\"$schema\": \"http://json-schema.org/draft-07/schema#\",\n\t\"type\": \"object\",\n"
      "\t\"properties\": {{}}\n\t}}",
      id);
}

}  // namespace tarvo::recording
