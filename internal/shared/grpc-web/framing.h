// The gRPC-Web wire pieces apart from any socket: length-prefixed frames,
// the base64 text form, the "grpc-timeout" header, the status trailer and
// which request headers become call metadata.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::grpcweb {

inline constexpr std::uint8_t kDataFlag = 0x00;
inline constexpr std::uint8_t kTrailerFlag = 0x80;
inline constexpr std::size_t kFrameHeaderBytes = 5;

// A frame: the flag byte, the 4-byte big-endian length, the payload.
std::string Frame(std::uint8_t flag, std::string_view payload);

// The messages of a request body: data frames only, each whole. Fails on
// a length beyond the body ("frame length beyond the body"), a frame flag
// other than data ("unexpected frame flag"), a message above max_message
// bytes ("message larger than the limit").
Result<std::vector<std::string>> ReadMessages(std::string_view body, std::size_t max_message);

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Standard base64 text that may be several padded pieces one after
// another (what a text-mode client writes); nothing when it is not base64.
std::optional<std::string> Base64Decode(std::string_view text);

// The duration of a "grpc-timeout" value (1 to 8 digits and a unit of H, M,
// S, m, u, n); nothing when it is malformed.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value);

// The percent-encoding of "grpc-message" (bytes outside printable ASCII and
// "%" itself).
std::string PercentEncode(std::string_view text);

// The trailer block "grpc-status:<code>\r\ngrpc-message:<encoded>\r\n".
std::string StatusTrailer(int code, std::string_view message);

// Whether a request header (lower-case name) is the transport's and does
// not become call metadata.
bool IsTransportHeader(std::string_view name);

}  // namespace tarvo::grpcweb
