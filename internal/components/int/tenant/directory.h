// The tenant's own directory: its configuration (with the robot's tokens)
// and its caches, made fresh under the temporary directory for each run and
// removed with everything in it when the run ends.
#pragma once

#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::kinds::tenant {

// Whether the name is one plain path segment: letters, digits, ".", "_" and
// "-" only, neither empty nor "." nor "..".
bool IsPlainSegment(std::string_view name);

// Makes "<parent>/<name><random suffix>" as mkdtemp does: a name nobody can
// guess, created exclusively (never an existing directory or link), mode
// 0700. A name that is not a plain segment is refused; every failure is
// "failed to create tenantPath".
Result<std::string> MakeTenantDirectory(const std::string& parent, std::string_view name);

// Creates the file with the content, mode 0600, exclusively (never over an
// existing file or link).
Status WriteNewFile(const std::string& path, std::string_view content);

// Removes the directory and everything in it without following a symbolic
// link anywhere: a link inside is removed itself, its target left alone. A
// path that is a link itself is removed as the link. Nothing there is no
// error.
Status RemoveTree(const std::string& path);

}  // namespace tarvo::kinds::tenant
