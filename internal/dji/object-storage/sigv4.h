// Request signing of the object-store client (AWS signature version 4 for
// the "s3" service), the encodings it relies on, and the digests.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::dji::objectstorage::sigv4 {

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The SHA-256 of no bytes, the payload hash of a request without a body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex); "/" too unless
// keep_slash.
std::string UriEncode(std::string_view s, bool keep_slash);

std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Md5Base64(std::string_view data);
std::string Hex(std::string_view bytes);

// "20130524T000000Z" and "20130524" of a time (UTC).
std::string AmzDate(std::chrono::system_clock::time_point t);
std::string DateStamp(std::chrono::system_clock::time_point t);

struct Signer {
  std::string KeyID;
  std::string Secret;
  std::string SessionToken;
  std::string Region;
};

// One request to sign. Path is already encoded; query values are raw (they
// are encoded here); header names in any case.
struct SignInput {
  std::string Method;
  std::string Path;
  std::vector<std::pair<std::string, std::string>> Query;
  std::vector<std::pair<std::string, std::string>> Headers;  // host and x-amz-* and content-md5 among them
  std::string PayloadHash;
  std::chrono::system_clock::time_point Time;
};

// The canonical request text, with the signed header names joined by ";".
std::pair<std::string, std::string> CanonicalRequest(const SignInput& in);

// The value of the Authorization header of the request.
std::string Authorization(const Signer& signer, const SignInput& in);

// The query string of the canonical form: pairs sorted by encoded name, then
// value, each encoded, joined by "&".
std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> query);

// The query of a presigned GET of the path on the host, valid for the
// lifetime from t, extra parameters included; the signature last.
std::string PresignQuery(const Signer& signer, const std::string& host, const std::string& path,
                         std::chrono::seconds lifetime, const std::map<std::string, std::string>& extra,
                         std::chrono::system_clock::time_point t);

}  // namespace tarvo::dji::objectstorage::sigv4
