// Forwards to corelib/files/regular_file.h: the reader of regular files
// lives in the core, whose own modules (the device trust of the HTTP client)
// use it; this path keeps the older includes and names working.
#pragma once

#include "corelib/files/regular_file.h"

namespace tarvo::filehelpers {

using files::FdReader;
using files::OpenRegularFile;
using files::ReadRegularFile;
using files::ReadRegularFileUpTo;
using files::RereadFile;
using files::UniqueFd;

}  // namespace tarvo::filehelpers
