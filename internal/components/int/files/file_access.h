// Reading whole files for operators: the shared reader of regular files
// (devices, FIFOs and sockets are refused, so that no read runs without end
// and no open waits for a writer).
#pragma once

#include <cstdint>
#include <string>

#include "internal/shared/filehelpers/regular_file.h"

namespace tarvo::kinds::files {

using filehelpers::FdReader;
using filehelpers::OpenRegularFile;
using filehelpers::ReadRegularFile;
using filehelpers::UniqueFd;

// The whole content of a regular file of at most max bytes. A larger file is
// refused before any of it is read: "file <path> is <size> bytes, more than
// the limit of <max> bytes"; other errors as ReadRegularFile's.
Result<std::string> ReadRegularFileUpTo(const std::string& path, std::uint64_t max);

}  // namespace tarvo::kinds::files
