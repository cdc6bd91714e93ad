// The file-transfer component's one-instance rule across a stop that takes
// its time: a successor waits for the instance that is stopping.
#include "internal/components/int/file-transfer/component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "corelib-shared/v2/types/component.h"
#include "corelib/auth/auth.h"
#include "internal/components/dependency/registry/registry.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::file_transfer {
namespace {

using namespace std::chrono_literals;

class FixedAuther final : public auth::Auther {
 public:
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override {
    return std::shared_ptr<auth::RobotIdentity>(auth::NewRobotIdentity("r2", "p1", "s", "tok", ""));
  }
  void RefreshTokenCB(auth::TokenRefresher) override {}
};

// The context an instance is started with: the robot's identity in its store.
Context StartContext(const Context& base = Context::Background()) {
  Context ctx = registry::ContextWithRegistry(base, std::make_shared<logging::Logger>(logging::Nop()));
  registry::Register(ctx, std::shared_ptr<auth::Auther>(std::make_shared<FixedAuther>()));
  return ctx;
}

// A component that dials a loopback port nobody listens on: it runs, and its
// stream keeps failing, which is all these tests need.
std::unique_ptr<C> Configured(const std::string& name, const Context& ctx) {
  auto c = std::make_unique<C>();
  c->DefaultPlatformerInit(ctx);  // as the factory does
  types::v1::ComponentConfig config;
  config.ID = kKind;
  config.Enabled = true;
  config.Settings = std::make_shared<const nlohmann::json>(nlohmann::json{{"name", name}, {"address", "127.0.0.1:1"}});
  EXPECT_TRUE(c->SetConfig(config));
  return c;
}

struct StoppingInstance : ::testing::Test {
  Context ctx = StartContext();
  std::unique_ptr<C> first = Configured("first", ctx);
  std::unique_ptr<C> second = Configured("second", ctx);
  std::latch release{1};
  std::jthread stopper;

  // Starts the first instance with an operation that ignores its context,
  // then begins its stop, which waits for that operation.
  void BeginSlowStop() {
    ASSERT_TRUE(first->Start(ctx));
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return first->State() == types::v1::ComponentStarted; }, 10s));
    // Refused for good while the first one runs.
    auto refused = second->Start(ctx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), "only one instance of file transfer component allowed");
    EXPECT_FALSE(refused.error().is(types::ErrRecoverable));
    EXPECT_EQ(second->State(), types::v1::ComponentStopped);

    first->Spawn([this](const Context&) { release.wait(); });
    stopper = std::jthread([this] { (void)first->Stop(); });
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return first->State() == types::v1::ComponentStopping; }, 10s));
  }
  void TearDown() override {
    release.count_down();
    if (stopper.joinable()) {
      stopper.join();
    }
    if (second->State() == types::v1::ComponentStarted || second->State() == types::v1::ComponentStarting) {
      (void)second->Stop();
    }
  }
};

TEST_F(StoppingInstance, SuccessorStartsOnceThePreviousStopHasEnded) {
  BeginSlowStop();
  if (HasFatalFailure()) {
    return;
  }
  auto started = std::async(std::launch::async, [&] { return second->Start(ctx); });
  EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout) << "did not wait for the stopping instance";
  release.count_down();
  stopper.join();
  auto result = started.get();
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return second->State() == types::v1::ComponentStarted; }, 10s));
}

TEST_F(StoppingInstance, SuccessorWhoseStartEndsWhileWaitingIsToldToTryAgain) {
  BeginSlowStop();
  if (HasFatalFailure()) {
    return;
  }
  auto [base, cancel] = WithCancel(ctx);
  auto started = std::async(std::launch::async, [&, start = base] { return second->Start(start); });
  EXPECT_EQ(started.wait_for(200ms), std::future_status::timeout);
  cancel();
  auto result = started.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), "only one instance of file transfer component allowed");
  EXPECT_TRUE(result.error().is(types::ErrRecoverable)) << "a refusal for good";
  EXPECT_EQ(second->State(), types::v1::ComponentStopped);
}

}  // namespace
}  // namespace tarvo::kinds::file_transfer
