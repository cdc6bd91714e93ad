// Unsigned tokens for tests: base64url of a header and of the claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvo::clientkit::common::test_tokens {

inline std::string B64Url(std::string_view in, bool pad = false) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8) |
                   static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) {
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    }
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) {
      out += kAlphabet[(n >> 6) & 63];
    }
    if (pad) {
      out.append(3 - rest, '=');
    }
  }
  return out;
}

// header.claims.signature, the signature being arbitrary text; with exp, the
// claims also get that "exp" (seconds since the epoch).
inline std::string MakeToken(nlohmann::json claims, std::optional<std::int64_t> exp = std::nullopt) {
  if (exp && claims.is_object()) {
    claims["exp"] = *exp;
  }
  return B64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + B64Url(claims.dump()) + ".c2lnbmF0dXJl";
}

}  // namespace tarvo::clientkit::common::test_tokens
