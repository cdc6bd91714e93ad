// The key-set client of the gateways' token check: it holds the identity
// provider's JSON Web Key Set, fetched from a URL and refreshed in the
// background, and checks a token's signature, time claims, audience and
// issuer against it.
//
//   auto client = keyset::JwksClient::Start(url, kInternal, kApi, kIssuer);   // never waits
//   auto token = client->ValidateToken(text);        // fails at once while no key set is held
//   if (token) { st = client->ValidateClaims(*token); }
//
// Fetching follows one schedule: a first try at once, then after a failed
// try waits of 1, 2, 4, 8 and 16 s, and after the sixth failure one try
// every 5 minutes until a key set is held; from then on a refresh every
// hour. A token naming a key id the set lacks refreshes the set first when
// the last fetch began at least 5 minutes ago, and otherwise fails at once.
// A failed refresh keeps the keys held. Timers of the process's scheduler
// drive the schedule and each fetch runs on a one-off task, so a client
// holds no thread between fetches.
//
// NewJwksClient is the blocking form: it waits until the first key set is
// held, or the sixth try failed, or ctx ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/auth/jwk.h"
#include "corelib/core/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"

namespace tarvo::http {
class Client;
}

namespace tarvo::keyset {

struct Options {
  // Waits after each failed try of the first six.
  std::vector<std::chrono::seconds> retry_waits{std::chrono::seconds(1), std::chrono::seconds(2),
                                                std::chrono::seconds(4), std::chrono::seconds(8),
                                                std::chrono::seconds(16)};
  std::chrono::seconds refresh_interval{3600};
  // Least time between the starts of two fetches after the first six tries.
  std::chrono::seconds min_refresh_interval{300};
  std::chrono::seconds fetch_timeout{10};
  // The largest key set read; a larger one fails the fetch.
  std::size_t max_body_bytes = 1 << 20;
  // The clock skew allowed on "exp", "nbf" and "iat".
  std::chrono::seconds allowed_skew{60};
  // Where the client logs; a copy of the root logger with "component" =
  // "JwksClient" when none is given.
  std::optional<logging::Logger> log;
};

class JwksClient : public std::enable_shared_from_this<JwksClient> {
 public:
  // A client that starts fetching at once on its own schedule.
  static std::shared_ptr<JwksClient> Start(std::string url, std::string audience_internal, std::string audience,
                                           std::string issuer, Options options = {});
  ~JwksClient();
  JwksClient(const JwksClient&) = delete;
  JwksClient& operator=(const JwksClient&) = delete;

  // The verified token: signature by a key of the set, registered claims
  // well formed, times valid. Logs "Failed to parse token" (warning, with
  // the error) and fails "Failed to parse JWT token" otherwise.
  Result<auth::jwk::VerifiedToken> ValidateToken(std::string_view token);
  // Times again ("Failed to validate token claims"), then "aud" holding one
  // of the two audiences ("Invalid token audience"), then "iss" equal to the
  // issuer ("Invalid token issuer"), each logged at warning level.
  Status ValidateClaims(const auth::jwk::VerifiedToken& token);

  // Whether a key set is held.
  bool Ready() const;
  // Waits until a key set is held, the first six tries have failed (the
  // last error), or ctx ends.
  Status WaitFirst(const Context& ctx);
  // Fetches begun so far.
  std::size_t Fetches() const;

  // Stops the schedule and ends a fetch under way; also done by the
  // destructor.
  void Shutdown();

  const std::string& audience_internal() const { return audience_internal_; }
  const std::string& audience() const { return audience_; }
  const std::string& issuer() const { return issuer_; }

 private:
  JwksClient(std::string url, std::string audience_internal, std::string audience, std::string issuer,
             Options options);

  Result<auth::jwk::PublicKey> Lookup(const std::string& kid);
  // One fetch; replaces the keys on success and gives the text fetched.
  Result<std::string> Fetch(const Context& ctx) TARVO_REQUIRES(fetch_mu_);
  // Starts a one-off task that fetches and then arms the next timer.
  void FetchOnTask();
  // Arms the schedule's next fetch after the outcome of the last one.
  void ScheduleAfter(bool ok) TARVO_REQUIRES(mu_);

  const std::string url_;
  const std::string audience_internal_;
  const std::string audience_;
  const std::string issuer_;
  const Options options_;
  const logging::Logger log_;
  std::unique_ptr<http::Client> http_;

  core::Mutex fetch_mu_;  // one fetch at a time; taken before mu_

  mutable core::Mutex mu_;
  mutable std::condition_variable_any changed_;
  std::optional<auth::jwk::KeySet> keys_ TARVO_GUARDED_BY(mu_);
  bool held_ TARVO_GUARDED_BY(mu_) = false;  // keys_ set and "Retrieved JWKS" logged
  std::optional<SteadyClock::time_point> last_fetch_ TARVO_GUARDED_BY(mu_);
  std::size_t fetches_ TARVO_GUARDED_BY(mu_) = 0;
  std::size_t failed_tries_ TARVO_GUARDED_BY(mu_) = 0;  // of the first six
  std::optional<Error> first_failure_ TARVO_GUARDED_BY(mu_);
  bool shut_down_ TARVO_GUARDED_BY(mu_) = false;

  Timer timer_;
  TaskGroup tasks_;
};

// Makes a client and waits for its first key set, logging each try
// ("Attempting to create JWKS from resource at the given URL"), and then
// "Retrieved JWKS" or "Failed to create JWKS from resource at the given
// URL" with the last error, which it returns. The waits between tries are
// not cut short by ctx; a try after ctx ended fails at once.
Result<std::shared_ptr<JwksClient>> NewJwksClient(const Context& ctx, std::string url, std::string audience_internal,
                                                  std::string audience, std::string issuer, Options options = {});

}  // namespace tarvo::keyset
