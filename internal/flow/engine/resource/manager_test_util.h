// What the resource manager's tests share: the digest of a text and a robot
// identity with a fixed token.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "corelib/auth/auth.h"
#include "corelib/core/error.h"

namespace tarvo::flow::engine::resource::testutil {

inline constexpr const char* kToken = "tok-123";

// The lower-case hexadecimal SHA-256 of bytes: the name the folder keeps
// them under.
inline std::string Sha(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += fmt::format("{:02x}", d[i]);
  }
  return out;
}

// A robot identity whose token is kToken.
class FixedAuther final : public auth::Auther {
 public:
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override {
    return std::shared_ptr<auth::RobotIdentity>(auth::NewRobotIdentity("r", "p", "s", kToken, "refresh"));
  }
  void RefreshTokenCB(auth::TokenRefresher) override {}
};

}  // namespace tarvo::flow::engine::resource::testutil
