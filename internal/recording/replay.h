// What the two replay kinds ("rosbag" and "mcap") share: their settings
// (the recording's "path" and the instance "name"), the refusal texts of
// those settings, the topic a recorded topic becomes and the generic JSON
// Schema every replayed topic is advertised with.
#pragma once

#include <string>
#include <string_view>

#include "internal/shared/settings/settings.h"

namespace tarvo::recording {

struct ReplaySettings {
  std::string path;
  std::string name;
};

// The settings of a replay kind whose file kind reads as format ("ROSBAG",
// "MCAP"): a missing or empty "path" refuses the settings with "requires
// <format> file path", a "path" that is not text with "failed to unmarshal
// settings: <reason>". A "name" that is not text is left as if absent.
settings::Spec<ReplaySettings> ReplaySettingsSpec(std::string format);

// The recorded topic with one leading "/" removed.
std::string ReplayTopic(std::string_view recorded);

// The JSON Schema of a replayed topic: an object schema with "$id"
// "/<instance>/<topic>", written as the kinds have always published it.
std::string ReplaySchema(std::string_view instance, std::string_view topic);

}  // namespace tarvo::recording
