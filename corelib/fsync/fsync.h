// Flushing a directory's entries to disk.
#pragma once

#include <string>

#include "corelib/core/error.h"

namespace tarvo::fsync {

// Flushes the entries of directory dir to disk, so that a file just created
// in it or renamed into it is found there after a crash. Fails with "failed
// to open directory <dir>: <system error>" or "failed to flush directory
// <dir>: <system error>"; a file system that cannot flush a directory fails
// too, and the caller decides whether that matters.
Status SyncDirectory(const std::string& dir);

}  // namespace tarvo::fsync
