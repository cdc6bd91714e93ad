// The SHA-256 digest of some bytes as lower-case hex, the form in which
// flow definitions name their resources.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarvo::testing {

inline std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += fmt::format("{:02x}", d[i]);
  }
  return out;
}

}  // namespace tarvo::testing
