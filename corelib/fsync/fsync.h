// Flushing a directory's entries to disk.
#pragma once

#include <string>

#include "corelib/core/error.h"

namespace tarvo::fsync {

// Flushes the entries of directory dir to disk, so that a file just created
// in it or renamed into it is found there after a crash. Fails with "failed
// to open directory <dir>: <system error>" or "failed to flush directory
// <dir>: <system error>". A file system that has no way to flush a
// directory (EINVAL: /proc, some FUSE and network file systems) is not a
// failure: there is nothing more that could be done there.
Status SyncDirectory(const std::string& dir);

}  // namespace tarvo::fsync
