// Limits and log forms of the JSON payloads exchanged with the dock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::dji::shared {

// The deepest nesting of arrays and objects a received payload may have.
inline constexpr int kMaxPayloadNesting = 64;

// True when no array or object in the JSON text nests deeper than max_depth
// (brackets inside strings do not count). The text need not be valid JSON:
// this only bounds what a parser of it would have to hold.
bool WithinNesting(std::string_view json, int max_depth = kMaxPayloadNesting);

// The payload as it may be written to a log: the JSON text with the value of
// every member named "device_secret", "nonce", "password", "secret",
// "token", "access_key_secret" or "security_token" (at any depth) replaced by
// "***", and the credentials in every text that is a URL masked as by
// MaskStreamUrl. Nothing when the payload is not JSON (or nests too deep): such a
// payload is logged by its length only.
std::optional<std::string> RedactForLog(std::string_view payload);

// The URL as it may be written to a log: the values of its "auth", "user"
// and "pass" query parameters and any user information before the host
// ("user:pass@") replaced by "xxxxx"; the rest is kept as it was.
std::string MaskStreamUrl(std::string_view url);

// True for the member names whose values never reach a log.
bool IsSecretKey(std::string_view key);

}  // namespace tarvo::dji::shared
