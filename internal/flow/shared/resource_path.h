// The flow resource folder: every file of a flow lies directly in it, named
// by the lower-case hexadecimal SHA-256 digest of its content.
#pragma once

#include <string>
#include <string_view>

#include "corelib/core/context.h"

namespace tarvo::flow::shared {

// The folder's name inside the agent's cache directory.
inline constexpr std::string_view kResourceFolderName = "flow-resources";

// The folder "flow-resources" in the cache directory of the Paths entry of
// ctx's dependency registry.
std::string GetResourcePath(const Context& ctx);

// True for exactly 64 lower-case hexadecimal characters. A resource's digest
// becomes a file name in the folder, so only this form is ever read,
// written or downloaded: any other text (a "/", "..", upper case) could name
// a file outside the folder.
bool IsResourceDigest(std::string_view digest);

}  // namespace tarvo::flow::shared
