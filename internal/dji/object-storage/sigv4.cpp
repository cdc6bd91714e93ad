/*
 * Signs object-store requests by reducing each one to a canonical text, hashing that text, and
 * keying an HMAC over the hash with a key derived from the secret, date and region. Authorization
 * takes a ready SignInput and returns a header value, while PresignQuery builds its own SignInput
 * and returns a query string; both pass through CanonicalRequest and then Signature. The functions
 * keep no state between calls, and the time comes in as an argument, so equal arguments give equal
 * signatures.
 */
#include "internal/dji/object-storage/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "corelib/strings/strings.h"

namespace tarvo::dji::objectstorage::sigv4 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kService = "s3";

// Spelled out as ASCII ranges because isalnum depends on the locale, and a letter accepted there
// would go out unencoded and change the signed text.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Blanks at both ends cut and inner runs of blanks made one.
std::string TrimValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written once a later character follows, so trailing blanks
      // vanish; while out is empty nothing is noted, which drops the leading ones. "  a \t b "
      // becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) {
      out.push_back(' ');
      blank = false;
    }
    out.push_back(c);
  }
  return out;
}

// The date is the eight-digit stamp. The same scope goes into the credential and into the string
// to sign, so both must come from here with equal arguments.
std::string Scope(std::string_view date, std::string_view region) {
  return fmt::format("{}/{}/{}/aws4_request", date, region, kService);
}

// Each HMAC result, as raw bytes rather than hex, is the key of the next step, so the order date,
// region, service, terminator is fixed. The resulting key holds for one day, region and service
// only.
std::string SigningKey(const Signer& signer, std::string_view date) {
  std::string k = HmacSha256("AWS4" + signer.Secret, date);
  k = HmacSha256(k, signer.Region);
  k = HmacSha256(k, kService);
  return HmacSha256(k, "aws4_request");
}

std::string Signature(const Signer& signer, const SignInput& in, const std::string& canonical) {
  // The day stamp and the full timestamp below both derive from in.Time, so they cannot fall on
  // different days around midnight.
  const std::string date = DateStamp(in.Time);
  const std::string to_sign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, AmzDate(in.Time), Scope(date, signer.Region),
                                          Sha256Hex(canonical));
  return Hex(HmacSha256(SigningKey(signer, date), to_sign));
}

std::tm Utc(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local tm, whereas gmtime would return a buffer shared between threads.
  gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Plain char may be signed, so bytes from 0x80 up must be made unsigned before they are
    // compared and formatted: the bytes C3 A9 become "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    out += fmt::format("{:02x}", static_cast<unsigned char>(ch));
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &len);
  // The digest is binary and may hold zero bytes, so the string is built with the length HMAC
  // reported.
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Md5Base64(std::string_view data) {
  return strings::Base64Encode(strings::Md5Sum(data));
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  const std::tm tm = Utc(t);
  // tm_year counts from 1900 and tm_mon from 0, so May 2013 arrives as 113 and 4 and prints as
  // "201305".
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string DateStamp(std::chrono::system_clock::time_point t) { return AmzDate(t).substr(0, 8); }

std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> query) {
  for (auto& [k, v] : query) {
    // Encoding comes before sorting because the order is that of the encoded bytes: "a-" sorts
    // before "a/" when raw, but "a%2F" sorts before "a-". The query is taken by value, so the
    // caller's pairs stay as they were.
    k = UriEncode(k, false);
    v = UriEncode(v, false);
  }
  std::sort(query.begin(), query.end());
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) {
      out.push_back('&');
    }
    out += k + "=" + v;
  }
  return out;
}

std::pair<std::string, std::string> CanonicalRequest(const SignInput& in) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(in.Headers.size());
  for (const auto& [k, v] : in.Headers) {
    // Names are lowered before the sort, since upper-case letters would otherwise sort ahead of
    // lower-case ones.
    headers.emplace_back(strings::ToLower(k), TrimValue(v));
  }
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [k, v] : headers) {
    // Each header line ends in its own newline, so the join below leaves an empty line between the
    // headers and the list of signed names.
    canonical_headers += k + ":" + v + "\n";
    if (!signed_headers.empty()) {
      signed_headers.push_back(';');
    }
    signed_headers += k;
  }
  // The path goes in exactly as given; encoding it again would turn "%20" into "%2520".
  std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", in.Method, in.Path, CanonicalQuery(in.Query),
                                 canonical_headers, signed_headers, in.PayloadHash);
  return {std::move(text), std::move(signed_headers)};
}

// SessionToken is not read here: a token is covered by the signature only if the caller has put
// its header into in.Headers.
std::string Authorization(const Signer& signer, const SignInput& in) {
  auto [canonical, signed_headers] = CanonicalRequest(in);
  return fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm, signer.KeyID,
                     Scope(DateStamp(in.Time), signer.Region), signed_headers, Signature(signer, in, canonical));
}

std::string PresignQuery(const Signer& signer, const std::string& host, const std::string& path,
                         std::chrono::seconds lifetime, const std::map<std::string, std::string>& extra,
                         std::chrono::system_clock::time_point t) {
  // Host is the one signed header, matching the X-Amz-SignedHeaders value below; a request sent to
  // another host name would not match the signature.
  SignInput in{.Method = "GET", .Path = path, .Query = {}, .Headers = {{"host", host}},
               .PayloadHash = std::string(kUnsignedPayload), .Time = t};
  for (const auto& [k, v] : extra) {
    in.Query.emplace_back(k, v);
  }
  in.Query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  in.Query.emplace_back("X-Amz-Credential", signer.KeyID + "/" + Scope(DateStamp(t), signer.Region));
  in.Query.emplace_back("X-Amz-Date", AmzDate(t));
  in.Query.emplace_back("X-Amz-Expires", std::to_string(lifetime.count()));
  in.Query.emplace_back("X-Amz-SignedHeaders", "host");
  // The token must join the query before the canonical request is built, so that the signature
  // covers it.
  if (!signer.SessionToken.empty()) {
    in.Query.emplace_back("X-Amz-Security-Token", signer.SessionToken);
  }
  auto [canonical, signed_headers] = CanonicalRequest(in);
  // The signature cannot cover itself, so it is appended after signing. The rest is produced by
  // the same CanonicalQuery call that CanonicalRequest made, which keeps the sent text equal to
  // the signed text.
  return CanonicalQuery(in.Query) + "&X-Amz-Signature=" + Signature(signer, in, canonical);
}

}  // namespace tarvo::dji::objectstorage::sigv4
