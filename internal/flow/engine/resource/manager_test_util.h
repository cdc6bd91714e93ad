// What the resource manager's tests share: the digest of a text and a robot
// identity with a fixed token.
#pragma once


#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "corelib/auth/auth.h"
#include "corelib/core/error.h"
#include "testing/support/sha256.h"

namespace tarvo::flow::engine::resource::testutil {

inline constexpr const char* kToken = "tok-123";

// The name the folder keeps bytes under.
using ::tarvo::testing::Sha256Hex;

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
