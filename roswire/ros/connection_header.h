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

// Reads one header from the stream, fields in the order received.
Result<HeaderFields> ReadConnectionHeader(devio::Stream& stream);

// Decodes the fields of a header whose total length was read already (a
// header received as one frame): each field is split at its first "=", so
// the value may hold "=" and may be empty; duplicates are kept. A field
// without "=" is refused; a field that runs past the end gives
// "Header length overrrun".
Result<HeaderFields> DecodeConnectionHeaderPayload(std::string_view payload);

}  // namespace tarvo::ros
