// The robot double with a logged-in AuthClient, for the Spot client tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bosdyn/api/auth.pb.h"
#include "corelib-shared/logging/memory_output.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "testing/spot/robot_double.h"

namespace tarvo::spot::testing {

class LoggedInRobot : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvo::testing::RobotDouble::Options options;
    options.clock_skew = skew_;
    auto started = tarvo::testing::RobotDouble::Start(options);
    ASSERT_TRUE(started.has_value()) << started.error().what();
    robot_ = std::move(*started);
    log_out_ = std::make_shared<logging::MemoryOutput>();
    log_ = logging::Root().with_output(log_out_).with_level(logging::Severity::kTrace);
    bosdyn::api::GetAuthTokenResponse login;
    login.set_status(bosdyn::api::GetAuthTokenResponse::STATUS_OK);
    login.set_token(robot_->IssueToken(std::chrono::hours(24)));
    robot_->Answer("/bosdyn.api.AuthService/GetAuthToken", login);
    auto client = NewAuthClient(robot_->address(), log_, robot_->root_pem());
    ASSERT_TRUE(client.has_value()) << client.error().what();
    auth_ = *client;
    ASSERT_TRUE(auth_->Authenticate(Context::Background(), "user", "password").has_value());
  }

  DialFunc Dial() {
    return [auth = auth_](std::string_view authority) { return auth->Dial(authority); };
  }

  std::chrono::nanoseconds skew_{0};
  std::unique_ptr<tarvo::testing::RobotDouble> robot_;
  std::shared_ptr<logging::MemoryOutput> log_out_;
  logging::Logger log_;
  std::shared_ptr<AuthClient> auth_;
};

}  // namespace tarvo::spot::testing
