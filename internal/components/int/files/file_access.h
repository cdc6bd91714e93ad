// Reading whole files for operators: the shared reader of regular files
// (devices, FIFOs and sockets are refused, so that no read runs without end
// and no open waits for a writer).
#pragma once

#include "internal/shared/filehelpers/regular_file.h"

namespace tarvo::kinds::files {

using filehelpers::FdReader;
using filehelpers::OpenRegularFile;
using filehelpers::ReadRegularFile;
// "file <path> is <size> bytes, more than the limit of <max> bytes" past its
// bound.
using filehelpers::ReadRegularFileUpTo;
using filehelpers::UniqueFd;

}  // namespace tarvo::kinds::files
