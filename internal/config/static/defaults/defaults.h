// The default documents built into the program, one per release
// ("defaults/agent-" + release + ".json"), and their readers.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"

namespace tarvo::config::static_config {

// The kind of every error of the readers below. Such an error marks the error
// it wraps: its text is that error's text.
extern const ErrorKind ErrNoFileExist;

// The named document of the built-in file set.
Result<std::string> ReadDefault(std::string_view name);

// Writes the named document to path (mode 0644) when path does not exist, or
// always with overwrite. An existing file without overwrite is left alone and
// is no error.
Status CreateFileFromDefault(const std::string& path, std::string_view name, bool overwrite);

// The named document decoded as a JSON object.
Result<nlohmann::json> UnmarshalUsingDefault(std::string_view name);

}  // namespace tarvo::config::static_config
