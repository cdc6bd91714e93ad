// Three small file operations for flow providers and flow builders that
// write flow files to disk. They keep no state; errors are values wrapped
// with a text of their own.
#pragma once

#include <string>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::flow::filemanager {

// The names of the directory's entries (files and subdirectories), sorted
// by byte order. An unreadable directory: "list failed to read directory"
// around the cause.
Result<std::vector<std::string>> List(const std::string& directory);

// A new directory with a random decimal name in TMPDIR (else /tmp),
// permissions 0700. It is never removed here. Failure: "tempDir failed to
// create directory" around the cause.
Result<std::string> TempDir();

// Writes the whole content as the file (0666 less the umask; parent
// directories are not made), atomically: through a hidden temporary file
// beside it, flushed and renamed over it. Failures: "write failed to create
// file <path>" or "could not write to file <path>" around the cause; a failed
// write leaves the file as it was.
Status Write(const std::string& path, const std::string& content);

}  // namespace tarvo::flow::filemanager
