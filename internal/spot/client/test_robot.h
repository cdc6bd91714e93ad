// The robot double with a logged-in AuthClient, for the Spot client tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bosdyn/api/auth.pb.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/channel.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/services/services.h"
#include "testing/spot/robot_double.h"

namespace tarvo::spot::testing {

// The services a Bootstrap...ServiceDefinitions operation adds, by name, for
// the instance "spot".
struct AddedServices {
  std::vector<std::string> order;
  std::map<std::string, types::CallableImp> by_name;

  UIDFunc uid() const {
    return [] { return ComponentUID{"spot", "spot"}; };
  }
  AddServiceFunc add() {
    return [this](const std::string& name, types::CallableImp imp) {
      order.push_back(name);
      by_name[name] = std::move(imp);
    };
  }
  // Runs the service's handler with the payload as the request of
  // transaction "tx-1" and gives every response it sends before it closes
  // the queue (nothing more if it never closes it).
  std::vector<types::CallableResponse> Call(const std::string& name, std::string payload,
                                            const Context& ctx = Context::Background()) {
    auto request = std::make_shared<types::DefaultCallableRequest>(nullptr, std::move(payload), "tx-1",
                                                                   std::map<std::string, std::string>{},
                                                                   time::Now());
    auto queue = std::make_shared<core::Channel<types::CallableResponse>>();
    by_name.at(name).Imp(ctx, request, queue);
    std::vector<types::CallableResponse> out;
    while (auto response = queue->try_receive()) {
      out.push_back(std::move(*response));
    }
    closed = queue->closed();
    return out;
  }
  // Whether the last Call's handler closed its queue.
  bool closed = false;
};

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
    (void)robot_->AnswerLogin();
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
