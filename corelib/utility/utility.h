// Small helpers shared across the agent.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::utility {

// Whether a "host:port" address ("[host]:port" for IPv6) names a literal IP
// address inside one of the private blocks 127.0.0.0/8, 10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16, ::1/128, fe80::/10 and fc00::/7. An
// IPv4-mapped IPv6 address counts as its IPv4 address. Host names, an address
// without a port and any malformed text give false.
bool IsPrivateIP(std::string_view address);

// The bytes as lower-case hexadecimal text, two characters per byte.
std::string HexEncode(std::string_view bytes);

}  // namespace tarvo::utility
