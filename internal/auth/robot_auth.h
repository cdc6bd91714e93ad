// The robot identity under which the agent talks to the platform, and the
// task that keeps its access token valid for as long as the agent runs.
//
//   auto robot_auth = auth::NewRobotAuth(ctx);   // ctx carries the registry
//   auto id = robot_auth->GetID();               // first load; starts the refresher
//   registry::Register(ctx, robot_auth);         // as RobotAuth and as Auther
//
// The identity comes from the "robot" section of the registry's Config (the
// static configuration "agent" in the daemon), either as an object or as
// JSON text that the environment put there. The token is refreshed through
// the platform's REST API 60 s before it expires, whenever a component
// reports an authentication problem or asks for a refresh, and again with
// back-off after a failed attempt (200 ms to 60 s, or 30 s to 30 min while
// the platform calls the refresh token invalid, or what its Retry-After
// says); a new token that is due as it arrives (shorter-lived than the lead)
// waits for the retry back-off too. Every new token is stored back into the
// Config and persisted. A failed refresh never replaces the tokens in use,
// and repeated failures are logged once per kind until a refresh succeeds
// again.
//
// Thread-safe: components call GetID, IsAuthOk, WaitForAuth and the reports
// from any task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/auth/auth.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"

namespace tarvo::auth {

using TimePoint = std::chrono::system_clock::time_point;

// The outcome of one refresh attempt of the refresh loop: the new token's
// expiry, or the error.
struct TokenUpdate {
  std::optional<TimePoint> Expiration;  // nothing when the attempt failed
  std::optional<Error> Err;
};

// A refresh the platform refused.
struct RefreshError {
  Error cause;
  bool Invalid = false;                  // the platform called the refresh token invalid
  std::chrono::nanoseconds RetryAfter{};  // 0 when the platform gave none
};

// The platform's answer to a refresh ("token", "refreshtoken" in any case).
struct RefreshAuth {
  std::string Token;
  std::string RefreshToken;
};

// The reasons of ReportAuthIssue.
inline const types::AuthIssueReason kAuthIssueExpired = "expired";
inline const types::AuthIssueReason kAuthIssueInvalid = "invalid";

// GetTokenExpiry without a readable token: the zero time point (1 January of
// year 1, UTC) in nanoseconds since the epoch, wrapped to 64 bits.
inline constexpr std::int64_t kNoTokenExpiry = -6795364578871345152;

class RobotAuth final : public Auther, public types::AuthWaiter, public types::AuthIssueReporter {
 public:
  // The times of the refresh loop. The defaults are the agent's; tests
  // shorten them.
  struct Timing {
    std::chrono::nanoseconds lead = std::chrono::seconds(60);  // refresh this long before expiry
    std::chrono::nanoseconds tick = std::chrono::seconds(60);  // re-check of the refresh point
    std::chrono::nanoseconds retry_min = std::chrono::milliseconds(200);
    std::chrono::nanoseconds retry_max = std::chrono::seconds(60);
    std::chrono::nanoseconds invalid_min = std::chrono::seconds(30);
    std::chrono::nanoseconds invalid_max = std::chrono::minutes(30);
    std::chrono::nanoseconds force_wait = std::chrono::seconds(5);  // ForceTokenRefresh's limit
    std::function<TimePoint()> now;  // empty: the agent clock
  };

  // ctx carries the dependency registry (its Config and logger) and ends the
  // refresh loop when it ends.
  explicit RobotAuth(const Context& ctx);
  RobotAuth(const Context& ctx, Timing timing);
  ~RobotAuth() override;
  RobotAuth(const RobotAuth&) = delete;
  RobotAuth& operator=(const RobotAuth&) = delete;

  // The identity, always the same record. The first successful call loads it
  // (refreshing an expired token right away) and starts the refresh loop;
  // while none could be loaded every call tries again.
  Result<std::shared_ptr<RobotIdentity>> GetID() override;
  // Asks for a refresh now and waits at most 5 s for the outcome of the
  // loop's next (or latest untaken) attempt.
  Status ForceTokenRefresh();
  // Asks for a refresh now and returns at once.
  void ForceTokenExpire() override;
  void RefreshTokenCB(TokenRefresher refresher) override;
  void ReportAuthIssue(const types::AuthIssueReason& reason) override;
  void ReportExpiredToken() { ReportAuthIssue(kAuthIssueExpired); }
  void ReportInvalidToken() { ReportAuthIssue(kAuthIssueInvalid); }
  // Whether the last refresh attempt succeeded (true before any).
  bool IsAuthOk() override;
  // Returns once authentication is healthy, or the context's error.
  Status WaitForAuth(const Context& ctx) override;
  // The current token's expiry in nanoseconds since the Unix epoch;
  // kNoTokenExpiry without an identity or a readable token.
  std::int64_t GetTokenExpiry();

 private:
  struct Fired {
    std::uint64_t generation;
  };
  struct RefreshSignal {};
  struct Tick {};
  struct PersistRetry {};
  using Event = std::variant<Fired, RefreshSignal, Tick, PersistRetry>;

  // One refresh-and-store.
  struct Attempt {
    std::optional<TimePoint> expiry;  // set on success
    std::optional<Error> error;
    std::optional<RefreshError> refused;
  };

  TimePoint Now() const;
  // log: the caller's logger (the refresh loop's carries its task).
  Attempt RefreshAndStore(const Context& ctx, const logging::Logger& log);
  // The refresh request: the refresh token buys a new token.
  std::expected<RefreshAuth, RefreshError> RequestRefresh(const Context& ctx, const logging::Logger& log,
                                                          const std::string& refresh_token);
  // internal::TokenExpiry, with its trace line.
  Result<TimePoint> Expiry(std::string_view token) const;
  Status StoreTokens(const Context& ctx, const logging::Logger& log, const RefreshAuth& answer);
  // Writes the identity into the static configuration and persists it; a
  // failure (a write that stored other tokens included) leaves
  // persist_pending_ set for the refresh loop to try again.
  // Called under refreshLock.
  bool PersistLocked(const logging::Logger& log, const DefaultRobotIdentity& id);
  void RefreshLoop(const Context& ctx);
  void SetAuthOK(bool ok);
  void Offer(TokenUpdate update);
  std::shared_ptr<DefaultRobotIdentity> Identity() const;
  // Logs a failure line at error level the first time, at debug while the
  // same failure repeats.
  void LogFailure(const logging::Logger& log, std::string_view message, logging::Fields fields = {});
  // Info lines of an attempt, at debug while attempts keep failing.
  void LogAttempt(const logging::Logger& log, std::string_view message);

  const Context ctx_;
  const Timing timing_;
  const logging::Logger log_;
  const std::shared_ptr<types::Suppression> failures_ = types::NewSuppression();

  core::Mutex idLock;                            // held by every GetID, a whole first load included
  mutable core::Mutex id_mu_;                    // guards the pointer id_ for readers
  std::shared_ptr<DefaultRobotIdentity> id_ TARVO_GUARDED_BY(id_mu_);

  core::SharedMutex refreshLock;                // held while new tokens are set and stored
  std::vector<TokenRefresher> refreshers TARVO_GUARDED_BY(refreshLock);

  std::atomic<bool> refresh_pending_{false};    // a refresh request waits in the inbox
  std::atomic<bool> tick_pending_{false};       // a tick waits in the inbox
  // The tokens in use are not on disk: the platform has rotated the refresh
  // token, so a start from the stored one would be refused.
  std::atomic<bool> persist_pending_{false};
  core::Channel<Event> inbox_;                  // the refresh loop's timer, requests and ticks
  core::Channel<TokenUpdate> tokenUpdate{1};    // the latest untaken outcome
  core::Mutex offer_mu_;
  bool tokenRefresherStarted TARVO_GUARDED_BY(idLock) = false;

  core::Mutex authStateLock;
  std::condition_variable_any authReady;
  bool authOK TARVO_GUARDED_BY(authStateLock) = true;

  TaskGroup tasks_;  // last: stopped and joined first
};

std::shared_ptr<RobotAuth> NewRobotAuth(const Context& ctx);

namespace internal {
// The token's expiry ("exp"; the epoch without one), read without verifying
// it. Fails with "failed to parse token: " and the cause: the token does not
// decode ("parsing token failed: ..."), is not signed with RSA and SHA-2
// ("unexpected token signing method: <alg>"), or its claims are not an
// object ("claims not parsed correctly").
Result<TimePoint> TokenExpiry(std::string_view token);
// The wait a Retry-After value asks for: whole seconds above 0, or the time
// until an HTTP date (RFC 1123 in GMT, RFC 850 or asctime) after now; 0 for
// anything else.
std::chrono::nanoseconds ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);
}  // namespace internal

}  // namespace tarvo::auth
