// The TCPROS connection header: a little-endian 32-bit length, then each
// field as a little-endian 32-bit length and "name=value".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/devio/stream.h"

namespace tarvo::ros {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Headers longer than this are refused when read.
inline constexpr std::size_t kMaxConnectionHeader = 1024 * 1024;

// The header's bytes, fields in the order given.
std::string EncodeConnectionHeader(const HeaderFields& fields);

// Reads one header from the stream, fields in the order received (a field
// without "=" has an empty value).
Result<HeaderFields> ReadConnectionHeader(devio::Stream& stream);

}  // namespace tarvo::ros
