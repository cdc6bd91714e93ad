// Random identifiers for transactions, sessions and similar.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "corelib/core/error.h"

namespace tarvo::randomid {

// 32 lower-case hexadecimal characters encoding 16 bytes from the kernel's
// cryptographically secure random source, two characters per byte, high half
// first. Fails only with "failed to generate new id".
Result<std::string> GenerateRandomID();

// A version-4 (random) UUID in its canonical text form
// ("xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx", N one of 8, 9, a, b), from the
// same source. Fails like GenerateRandomID.
Result<std::string> NewUUID();

namespace internal {

// A source of random bytes with the contract of getrandom(2): fills up to len
// bytes of buf and returns how many, or -1 with errno set.
using RandomSource = std::function<ssize_t(void* buf, std::size_t len)>;

// GenerateRandomID reading from the given source; retries on EINTR and on
// short reads.
Result<std::string> GenerateRandomIDFrom(const RandomSource& source);
// NewUUID reading from the given source.
Result<std::string> NewUUIDFrom(const RandomSource& source);

}  // namespace internal
}  // namespace tarvo::randomid
