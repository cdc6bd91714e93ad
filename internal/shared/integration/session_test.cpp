// The device session against a scripted login: the retry of a refused
// operation, the one pending request that a burst of refusals brings, the
// worker that holds no thread while idle, and the back-off between failed
// logins, with the waits on a manual clock.
#include "internal/shared/integration/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::integration {
namespace {

using namespace std::chrono_literals;

const ErrorKind errSessionRefused("session refused");
const ErrorKind errSessionExhausted("refused every time");

// A login whose outcomes are scripted (Ok once the script runs out), and the
// reports the session makes.
struct ScriptedLogin {
  core::Mutex mu;
  std::deque<bool> logins TARVO_GUARDED_BY(mu);  // true: the login succeeds
  int login_count TARVO_GUARDED_BY(mu) = 0;
  std::vector<std::string> reports TARVO_GUARDED_BY(mu);
  std::vector<core::Backoff::Duration> waits TARVO_GUARDED_BY(mu);
  std::atomic<int> forgotten = 0;
  // While set, each login waits until it is opened.
  std::atomic<bool> hold = false;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();

  Status Login() {
    if (hold) {
      opened.wait();
    }
    core::MutexLock lock(mu);
    ++login_count;
    if (logins.empty()) {
      return Ok();
    }
    const bool ok = logins.front();
    logins.pop_front();
    return ok ? Ok() : Status(Fail("login refused"));
  }
  void Report(std::string what) {
    core::MutexLock lock(mu);
    reports.push_back(std::move(what));
  }
  int Logins() {
    core::MutexLock lock(mu);
    return login_count;
  }
  std::vector<std::string> Reports() {
    core::MutexLock lock(mu);
    return reports;
  }
  std::vector<core::Backoff::Duration> Waits() {
    core::MutexLock lock(mu);
    return waits;
  }
};

SessionOptions ScriptedOptions(ScriptedLogin& device, std::optional<std::pair<core::Backoff::Duration, core::Backoff::Duration>> backoff,
                       core::Backoff::Duration wait) {
  return SessionOptions{
      .task_name = "session-test",
      .login = [&device](const Context&) { return device.Login(); },
      .first_failure = [&device](const Error& e) { device.Report("first: " + e.what()); },
      .before_relogin = [&device] { device.Report("relogin"); },
      .relogin_failure =
          [&device](const Error& e, core::Backoff::Duration w) {
            device.Report("failed: " + e.what());
            core::MutexLock lock(device.mu);
            device.waits.push_back(w);
          },
      .backoff = backoff,
      .refusal = {.refused = &errSessionRefused,
                  .attempts = 3,
                  .wait = wait,
                  .forget = [&device] { ++device.forgotten; },
                  .exhausted = [] { return Error(errSessionExhausted); }},
  };
}

std::size_t SessionWorkerThreads() {
  return testing::ThreadsNamed([](std::string_view n) { return n.starts_with("session-test"); });
}

TEST(SessionCall, RefusalsAreRetriedUpToTheLimitAndOtherOutcomesEndTheCall) {
  const Error refused(errSessionRefused);
  const struct {
    const char* name;
    std::vector<Result<int>> outcomes;  // one an attempt
    std::optional<int> value;
    const ErrorKind* error;  // when no value; nullptr: the other failure
    int attempts;
    int forgotten;  // refusals, each forgetting the session
  } cases[] = {
      {"at once", {7}, 7, nullptr, 1, 0},
      {"after one refusal", {Fail(refused), 7}, 7, nullptr, 2, 1},
      {"other failure at once", {Fail("broken")}, std::nullopt, nullptr, 1, 0},
      {"other failure after a refusal", {Fail(refused), Fail("broken")}, std::nullopt, nullptr, 2, 1},
      {"every attempt refused", {Fail(refused), Fail(refused), Fail(refused), 7}, std::nullopt, &errSessionExhausted, 3, 3},
  };
  for (const auto& c : cases) {
    ScriptedLogin device;
    Session session(ScriptedOptions(device, std::nullopt, core::Backoff::Duration::zero()));
    std::size_t next = 0;
    auto result = session.Call<Result<int>>(Context::Background(), [&] { return c.outcomes.at(next++); });
    EXPECT_EQ(static_cast<int>(next), c.attempts) << c.name;
    EXPECT_EQ(device.forgotten.load(), c.forgotten) << c.name;
    if (c.value) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(*result, *c.value) << c.name;
    } else if (c.error != nullptr) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().is(*c.error)) << c.name << ": " << result.error().what();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().what(), "broken") << c.name;
    }
  }
}

TEST(SessionCall, WaitsAfterEachRefusalAndEndsWithTheContext) {
  core::ScopedManualClock clock;
  ScriptedLogin device;
  Session session(ScriptedOptions(device, std::nullopt, 1500ms));
  const auto start = clock.steady_now();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> attempts = 0;
  std::optional<Status> result;
  std::jthread caller([&, c = ctx] {
    result = session.Call<Status>(c, [&]() -> Status {
      ++attempts;
      return Fail(errSessionRefused);
    });
  });
  ASSERT_TRUE(clock.WaitForArmed(start + 1500ms));
  EXPECT_EQ(attempts.load(), 1);
  clock.Advance(1500ms);
  ASSERT_TRUE(clock.WaitForArmed(start + 3000ms));
  EXPECT_EQ(attempts.load(), 2);
  cancel();
  caller.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(core::ErrCanceled)) << result->error().what();
  EXPECT_EQ(attempts.load(), 2);
}

TEST(SessionWorker, ABurstOfRequestsBringsOneLoginAndTheIdleWorkerHoldsNoThread) {
  ScriptedLogin device;
  Session session(ScriptedOptions(device, std::nullopt, core::Backoff::Duration::zero()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    core::MutexLock lock(device.mu);
    device.logins = {false};  // the first login fails
  }
  ASSERT_TRUE(session.Start(ctx));
  ASSERT_TRUE(testing::Eventually([&] { return device.Reports().size() == 1; }));
  EXPECT_EQ(device.Reports()[0], "first: login refused");
  ASSERT_TRUE(testing::Eventually([] { return SessionWorkerThreads() == 0; }));

  // Held in its login, the worker leaves the other requests pending as one.
  device.hold = true;
  session.RequestLogin();
  ASSERT_TRUE(testing::Eventually([&] { return device.Reports().size() == 2; }));
  for (int i = 0; i < 5; ++i) {
    session.RequestLogin();
  }
  device.open.set_value();
  ASSERT_TRUE(testing::Eventually([&] { return device.Logins() == 3 && SessionWorkerThreads() == 0; }));
  EXPECT_EQ(device.Reports(), (std::vector<std::string>{"first: login refused", "relogin", "relogin"}));
  cancel();
  session.Wait();
  EXPECT_EQ(device.Logins(), 3);
}

TEST(SessionWorker, AFailedLoginWaitsTheBackOffBeforeThePendingRequest) {
  core::ScopedManualClock clock;
  ScriptedLogin device;
  Session session(ScriptedOptions(device, std::pair{core::Backoff::Duration(2s), core::Backoff::Duration(120s)},
                          core::Backoff::Duration::zero()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    core::MutexLock lock(device.mu);
    device.logins = {true, false};  // the first login succeeds, the next fails
  }
  ASSERT_TRUE(session.Start(ctx));
  ASSERT_TRUE(testing::Eventually([&] { return device.Logins() == 1 && SessionWorkerThreads() == 0; }));

  const auto start = clock.steady_now();
  session.RequestLogin();
  ASSERT_TRUE(clock.WaitForArmed(start + 2s));
  EXPECT_EQ(device.Waits(), (std::vector<core::Backoff::Duration>{2s}));
  // A request during the wait is served once it has passed, not before.
  session.RequestLogin();
  clock.Advance(1999ms);
  EXPECT_EQ(device.Logins(), 2);
  clock.Advance(1ms);
  ASSERT_TRUE(testing::Eventually([&] { return device.Logins() == 3 && SessionWorkerThreads() == 0; }));
  EXPECT_EQ(device.Reports(), (std::vector<std::string>{"relogin", "failed: login refused", "relogin"}));
  cancel();
  session.Wait();
}

TEST(SessionWorker, ARequestAfterTheContextEndedStartsNothing) {
  ScriptedLogin device;
  Session session(ScriptedOptions(device, std::nullopt, core::Backoff::Duration::zero()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(session.Start(ctx));
  ASSERT_TRUE(testing::Eventually([&] { return device.Logins() == 1 && SessionWorkerThreads() == 0; }));
  cancel();
  session.Wait();
  session.RequestLogin();
  session.Wait();
  EXPECT_EQ(device.Logins(), 1);
  EXPECT_EQ(SessionWorkerThreads(), 0u);
}

}  // namespace
}  // namespace tarvo::integration
