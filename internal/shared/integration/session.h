// Session: the login a device client keeps with its device, renewed on
// demand by one worker.
//
// A device that hands out a session (a token, a cookie) after a login refuses
// a request whose session has expired. The client's operations then run
// through Call: a refused attempt forgets the session, asks the worker for a
// new login and is tried again after a fixed wait, a bounded number of times.
// The worker logs in once at its start, then once for every request; one
// pending request stands for any number of refusals, so a burst of them
// brings one login (two when one arrives while the worker is logging in).
// The worker runs as a task only while a login is asked for: a session with
// nothing to do holds no thread.
//
//   integration::Session session(
//       {.task_name = "device-auth",
//        .login = [&](const Context& c) { return client.Login(c); },
//        .first_failure = [&](const Error& e) { log.warn("initial login failed", {{"error", e}}); },
//        .relogin_failure = [&](const Error& e, core::Backoff::Duration) { log.warn("re-login failed", {{"error", e}}); },
//        .refusal = {.refused = &errExpired, .attempts = 3, .wait = 1500ms,
//                    .forget = [&] { client.ClearToken(); },
//                    .exhausted = [] { return Error("refused after 3 attempts"); }}});
//   session.Start(run);
//   auto status = session.Call<Status>(ctx, [&] { return client.Read(ctx); });
//
// With a back-off, a failed re-login is followed by the back-off's next wait
// before the next pending request is served (a request that arrives meanwhile
// stays pending); a successful one resets it. Without one, the next request
// is served at once. The texts of the reports are the caller's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corelib/core/backoff.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/retry.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::integration {

// The login a device client sends, read afresh for every request or login:
// ID is the user name, Key the password.
class DeviceLogin {
 public:
  virtual ~DeviceLogin() = default;
  virtual std::string ID() const = 0;
  virtual std::string Key() const = 0;
};

// A DeviceLogin over a live store entry (anything with ID() and Key(), the
// credentials group's entry, say): each read asks the entry.
template <typename Entry>
class LiveDeviceLogin final : public DeviceLogin {
 public:
  explicit LiveDeviceLogin(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  std::string ID() const override { return entry_->ID(); }
  std::string Key() const override { return entry_->Key(); }

 private:
  std::shared_ptr<Entry> entry_;
};

// How an operation refused for its session is tried again.
struct SessionRefusal {
  // The error by which an operation reports that the device refused its
  // session; any other outcome is the call's result at once.
  const ErrorKind* refused = nullptr;
  // The most attempts of one call.
  int attempts = 1;
  // The wait after each refusal before the next attempt (and after the last,
  // before the call gives up).
  core::Backoff::Duration wait{};
  // Forgets the refused session, before the new login is asked for.
  std::function<void()> forget;
  // The error of a call whose every attempt was refused.
  std::function<Error()> exhausted;
};

struct SessionOptions {
  // The name of the worker's task group.
  std::string task_name;
  // One login; on success the client holds the new session.
  std::function<Status(const Context&)> login;
  // Told a failed first login, unless the context has ended.
  std::function<void(const Error&)> first_failure;
  // Told before each login on request (none: nothing).
  std::function<void()> before_relogin;
  // Told a failed login on request with the wait before the next one (zero
  // without a back-off), unless the context has ended.
  core::RetryFailure relogin_failure;
  // The smallest and largest wait after a failed login on request (none: no
  // wait).
  std::optional<std::pair<core::Backoff::Duration, core::Backoff::Duration>> backoff;
  SessionRefusal refusal;
};

class Session {
 public:
  explicit Session(SessionOptions options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the worker on a task group of ctx; later requests for a login
  // start it again whenever it has ended. Call once. Fails when the task
  // cannot be started; the first refusal then starts it once it can.
  Status Start(const Context& ctx);
  // Waits until the worker has ended (after ctx ended, at once).
  void Wait();
  // The worker: one login at once, then one for each pending request;
  // returns when no request is pending or ctx has ended.
  void Worker(const Context& ctx);
  // Asks for a login unless one is pending; starts the worker when it is not
  // running.
  void RequestLogin();

  // Runs op (returning a Result or a Status) until it is not refused, at most
  // refusal.attempts times: after each refusal the session is forgotten, a
  // login is asked for and the call waits refusal.wait (the context's error
  // when it ends first). The outcome of the last attempt, or
  // refusal.exhausted().
  template <typename Outcome, typename Op>
  Outcome Call(const Context& ctx, Op&& op) {
    core::Backoff spacing(options_.refusal.wait, options_.refusal.wait);
    int attempts = 0;
    return core::Retry(
        ctx, spacing,
        [&](const Context&) -> Outcome {
          if (attempts == options_.refusal.attempts) {
            return Outcome(std::unexpect, core::Permanent(options_.refusal.exhausted()));
          }
          ++attempts;
          Outcome outcome = op();
          if (outcome.has_value() || !outcome.error().is(*options_.refusal.refused)) {
            if (!outcome.has_value()) {
              return Outcome(std::unexpect, core::Permanent(std::move(outcome.error())));
            }
            return outcome;
          }
          options_.refusal.forget();
          RequestLogin();
          return outcome;
        },
        nullptr);
  }

 private:
  // Logs in for each pending request until none is left.
  void Drain(const Context& ctx);

  SessionOptions options_;
  // Touched only by the running worker: one at a time.
  core::Backoff backoff_;
  core::Mutex mu_;
  bool pending_ TARVO_GUARDED_BY(mu_) = false;  // the one slot of the request queue
  bool running_ TARVO_GUARDED_BY(mu_) = false;
  std::unique_ptr<core::TaskGroup> group_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::integration
