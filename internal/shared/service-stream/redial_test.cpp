#include "internal/shared/service-stream/redial.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/auth/auth.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/shared/service-stream/stream.h"
#include "testing/platform_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::service_stream {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;

// The robot identity's holder: not ready until the test says so.
class Identity final : public auth::Auther, public types::AuthWaiter {
 public:
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override { return Fail("no identity"); }
  void RefreshTokenCB(auth::TokenRefresher) override {}
  bool IsAuthOk() override {
    const core::MutexLock lock(mu_);
    return ready_;
  }
  Status WaitForAuth(const Context& ctx) override {
    core::UniqueLock lock(mu_);
    ++waits_;
    lock.Wait(cv_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return ready_; });
    return ready_ ? Ok() : ctx.status();
  }
  void Ready() {
    const core::MutexLock lock(mu_);
    ready_ = true;
    cv_.notify_all();
  }
  int Waits() {
    const core::MutexLock lock(mu_);
    return waits_;
  }

 private:
  core::Mutex mu_;
  std::condition_variable_any cv_;
  bool ready_ TARVO_GUARDED_BY(mu_) = false;
  int waits_ TARVO_GUARDED_BY(mu_) = 0;
};

// A platformer whose registry holds the identity.
struct Platform {
  Platform() {
    auto [base, end] = WithCancel(Context::Background());
    cancel = end;
    ctx = registry::ContextWithRegistry(base, std::make_shared<logging::Logger>());
    registry::Register(ctx, std::static_pointer_cast<auth::Auther>(identity));
    platformer.DefaultPlatformerInit(ctx);
  }
  ~Platform() { cancel(); }

  std::shared_ptr<Identity> identity = std::make_shared<Identity>();
  Context ctx;
  CancelFunc cancel;
  embedded_types::DefaultPlatformer platformer;
};

struct Logged {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
};

// The loop waits its back-off before every attempt, hands each attempt the
// back-off it waits on (so an attempt's reset shortens the next wait), says
// the stream unhealthy before every wait and at its end, and ends with the
// working context, tracing its give-up text.
TEST(RunRedial, WaitsTheBackoffBeforeEachAttemptAndEndsWithWorking) {
  ScopedManualClock clock;
  Logged logged;
  Platform platform;
  platform.identity->Ready();
  core::Mutex mu;
  std::vector<std::string> events;
  std::vector<std::chrono::nanoseconds> waited;  // manual time from the last "unhealthy" to each attempt
  std::vector<std::uint32_t> attempts_seen;
  core::SteadyClock::time_point unhealthy_at;
  auto [working, cancel] = WithCancel(Context::Background());
  Redial redial{.backoffMin = 100ms,
                .backoffMax = 10s,
                .backoffGiveUp = "exiting listen for test stream",
                .authGiveUp = "exiting listen for test stream while waiting for auth",
                .health =
                    [&](bool healthy) {
                      const core::MutexLock lock(mu);
                      events.push_back(healthy ? "healthy" : "unhealthy");
                      unhealthy_at = core::SteadyClock::now();
                    },
                .attempt =
                    [&](core::Backoff& backoff) {
                      const core::MutexLock lock(mu);
                      events.push_back("attempt");
                      waited.push_back(core::SteadyClock::now() - unhealthy_at);
                      attempts_seen.push_back(backoff.Attempt());
                      if (attempts_seen.size() == 2) {
                        backoff.Reset();  // as a received message does
                      }
                    }};
  auto count_attempts = [&] {
    const core::MutexLock lock(mu);
    return attempts_seen.size();
  };
  {
    Task run(working, [&](const Context& w) { RunRedial(w, platform.platformer, logged.log, redial); });
    for (std::size_t n = 1; n <= 3; ++n) {
      ASSERT_TRUE(Eventually([&] {
        clock.Advance(10ms);
        return count_attempts() >= n;
      })) << "attempt " << n;
    }
    cancel();
  }
  const core::MutexLock lock(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"unhealthy", "attempt", "unhealthy", "attempt", "unhealthy", "attempt",
                                              "unhealthy", "unhealthy"}))
      << "unhealthy before each wait, and once more at the end";
  EXPECT_EQ(attempts_seen, (std::vector<std::uint32_t>{1, 2, 1})) << "the attempt holds the loop's own back-off";
  for (const auto w : waited) {
    EXPECT_GE(w, 100ms) << "no attempt before the back-off's wait";
  }
  EXPECT_EQ(logged.out->count("exiting listen for test stream\""), 1u);
  EXPECT_EQ(logged.out->count("while waiting for auth"), 0u);
}

TEST(RunRedial, AnEndedContextMakesNoAttempt) {
  Logged logged;
  Platform platform;
  platform.identity->Ready();
  auto [working, cancel] = WithCancel(Context::Background());
  cancel();
  int attempts = 0;
  int unhealthy = 0;
  RunRedial(working, platform.platformer, logged.log,
            {.authGiveUp = "auth",
             .health = [&](bool) { ++unhealthy; },
             .attempt = [&](core::Backoff&) { ++attempts; }});
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(unhealthy, 1) << "only the closing report";
  EXPECT_TRUE(logged.out->lines().empty()) << "no give-up text given, none traced";
}

// No attempt before the robot identity is ready; a working context that
// ends in that wait ends the loop with the identity give-up text.
TEST(RunRedial, AttemptsOnlyOnceTheIdentityIsReady) {
  Logged logged;
  Platform platform;
  std::atomic<int> attempts{0};
  auto [working, cancel] = WithCancel(Context::Background());
  const Redial redial{.backoffMin = 1ms,
                      .backoffMax = 1ms,
                      .authGiveUp = "exiting listen for test stream while waiting for auth",
                      .attempt = [&](core::Backoff&) { ++attempts; }};
  {
    Task run(working, [&](const Context& w) { RunRedial(w, platform.platformer, logged.log, redial); });
    ASSERT_TRUE(Eventually([&] { return platform.identity->Waits() == 1; }));
    EXPECT_EQ(attempts.load(), 0);
    platform.identity->Ready();
    ASSERT_TRUE(Eventually([&] { return attempts.load() >= 1; }));
    cancel();
  }
  Platform waiting;
  auto [working2, cancel2] = WithCancel(Context::Background());
  {
    Task run(working2, [&](const Context& w) { RunRedial(w, waiting.platformer, logged.log, redial); });
    ASSERT_TRUE(Eventually([&] { return waiting.identity->Waits() == 1; }));
    cancel2();
  }
  EXPECT_EQ(logged.out->count("exiting listen for test stream while waiting for auth"), 1u);
}

// A client that opens its first stream at once and resets its own back-off
// elsewhere: the first attempt comes without a wait, every later one after
// the wait that waiting was told, each attempt holds the caller's back-off,
// and the loop says nothing about health at its end when asked not to.
TEST(RunRedial, FirstAttemptAtOnceOnTheCallersOwnBackoff) {
  ScopedManualClock clock;
  Logged logged;
  core::Mutex mu;
  std::vector<std::string> events;
  std::vector<core::Backoff::Duration> told;
  std::vector<std::chrono::nanoseconds> since_start;
  bool own_backoff = true;
  core::Backoff mine(100ms, 10s);
  const auto start = core::SteadyClock::now();
  auto [working, cancel] = WithCancel(Context::Background());
  const Redial redial{.backoff = &mine,
                      .backoffFirst = false,
                      .backoffGiveUp = "exiting listen for test stream",
                      .waiting =
                          [&](core::Backoff::Duration wait) {
                            const core::MutexLock lock(mu);
                            events.push_back("wait");
                            told.push_back(wait);
                          },
                      .health =
                          [&](bool healthy) {
                            const core::MutexLock lock(mu);
                            events.push_back(healthy ? "healthy" : "unhealthy");
                          },
                      .unhealthyAtEnd = false,
                      .attempt =
                          [&](core::Backoff& backoff) {
                            const core::MutexLock lock(mu);
                            events.push_back("attempt");
                            own_backoff = own_backoff && &backoff == &mine;
                            since_start.push_back(core::SteadyClock::now() - start);
                          }};
  auto count_attempts = [&] {
    const core::MutexLock lock(mu);
    return since_start.size();
  };
  {
    Task run(working, [&](const Context& w) { RunRedial(w, IdentityWait{}, logged.log, redial); });
    ASSERT_TRUE(Eventually([&] { return count_attempts() == 1; })) << "the first attempt needs no time to pass";
    for (std::size_t n = 2; n <= 3; ++n) {
      ASSERT_TRUE(Eventually([&] {
        clock.Advance(10ms);
        return count_attempts() >= n;
      })) << "attempt " << n;
    }
    ASSERT_TRUE(Eventually([&] {
      const core::MutexLock lock(mu);
      return told.size() == 3;
    })) << "the third wait begins";
    cancel();
  }
  const core::MutexLock lock(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"unhealthy", "attempt", "unhealthy", "wait", "attempt", "unhealthy",
                                              "wait", "attempt", "unhealthy", "wait"}))
      << "no wait before the first attempt, none told at the end";
  EXPECT_TRUE(own_backoff) << "every attempt holds the caller's back-off";
  EXPECT_EQ(mine.Attempt(), 3u) << "the waits were drawn from the caller's back-off";
  ASSERT_EQ(since_start.size(), 3u);
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(since_start[0], 0ns);
  EXPECT_GE(since_start[1], told[0]) << "the second attempt after the first wait told";
  EXPECT_GE(since_start[2] - since_start[1], told[1]);
  EXPECT_EQ(logged.out->count("exiting listen for test stream\""), 1u);
}

// The identity is waited for through the caller's function before every
// attempt; when it fails, the loop ends with the identity give-up text.
TEST(RunRedial, WaitsForTheIdentityThroughTheCallersFunction) {
  Logged logged;
  int waits = 0;
  int attempts = 0;
  auto [working, cancel] = WithCancel(Context::Background());
  const IdentityWait identity = [&](const Context&) -> Status {
    ++waits;
    return waits < 3 ? Ok() : Fail("no identity");
  };
  RunRedial(working, identity, logged.log,
            {.backoffMin = 0ms,
             .backoffMax = 0ms,
             .authGiveUp = "exiting listen for test stream while waiting for auth",
             .attempt = [&](core::Backoff&) { ++attempts; }});
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(logged.out->count("exiting listen for test stream while waiting for auth"), 1u);
  cancel();
}

TEST(WaitUntilReady, ReadyAtALiveServerRefusedAtNoneAndEndedWithTheContext) {
  auto platform = tarvo::testing::PlatformDouble::Start();
  ASSERT_TRUE(platform.has_value()) << platform.error().what();
  auto live = grpc::CreateChannel((*platform)->grpc_address(), grpc::InsecureChannelCredentials());
  EXPECT_TRUE(WaitUntilReady(Context::Background(), *live));
  EXPECT_EQ(live->GetState(false), GRPC_CHANNEL_READY);

  auto refused = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  auto failed = WaitUntilReady(Context::Background(), *refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "connection TRANSIENT_FAILURE");

  auto idle = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  auto [ended, end] = WithCancel(Context::Background());
  end();
  auto cancelled = WaitUntilReady(ended, *idle);
  ASSERT_FALSE(cancelled) << "an ended context is checked before any wait";
  EXPECT_EQ(cancelled.error().what(), "context canceled");
}

}  // namespace
}  // namespace tarvo::service_stream
