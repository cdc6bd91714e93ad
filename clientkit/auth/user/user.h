// The user-authentication client of an interactive registration: a person
// logs in to the platform in a browser and the agent receives that person's
// user token (a JWT) by the proof-key exchange of RFC 7636 (PKCE).
//
//   user::Challenge challenge(redirect_url, accounts_url);
//   auto address = challenge.NewChallengeURL();   // shown to the person
//   auto info = challenge.VerifyCode(ctx, code);  // the code the login page gave
//   (*info)->Token()->Raw();                      // the user's bearer token
//
// The verifier stays inside the Challenge; the login address carries only its
// SHA-256 digest.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/randomid/randomid.h"

namespace tarvo::clientkit::user {

using TimePoint = std::chrono::system_clock::time_point;

// Read-only views of what the user token says about its user.
class Project {
 public:
  virtual ~Project() = default;
  virtual std::string Description() const = 0;
  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
};

class Account {
 public:
  virtual ~Account() = default;
  virtual std::string Name() const = 0;
  // In the token's order.
  virtual std::vector<std::shared_ptr<const Project>> Projects() const = 0;
};

class Token {
 public:
  virtual ~Token() = default;
  // The "exp" claim, read again from the token without verifying it; the
  // Unix epoch when the claims cannot be read.
  virtual TimePoint Expiry() const = 0;
  // The JWT text as received.
  virtual std::string Raw() const = 0;
};

class Info {
 public:
  virtual ~Info() = default;
  // In the token's order.
  virtual std::vector<std::shared_ptr<const Account>> Accounts() const = 0;
  virtual std::string Email() const = 0;
  virtual std::string Name() const = 0;
  virtual std::shared_ptr<const user::Token> Token() const = 0;
};

// One login attempt series.
class Challenge {
 public:
  // redirect_url: the login page (static key "redirecturl"); auth_url: the
  // accounts service (static key "accountsaddress").
  Challenge(std::string redirect_url, std::string auth_url);
  // As above, drawing the verifier's bytes from source.
  Challenge(std::string redirect_url, std::string auth_url, randomid::internal::RandomSource source);

  // Makes a new verifier (32 random bytes in base64url, 43 characters),
  // replacing any earlier one, and returns the login address: the redirect
  // URL, "?code_challenge=" and the verifier's SHA-256 digest in base64url.
  // Fails when the random source fails.
  Result<std::string> NewChallengeURL();

  // Trades the code and the kept verifier for the user's token: POST
  // auth_url + "/agent-install/auth" with {"verifier", "inviteCode"}. Fails
  // with the transport error, "recieved invalid status <code>" for any status
  // but 200, "json error: ..." for an unreadable answer, or the error of
  // infoFromJwt.
  Result<std::shared_ptr<const Info>> VerifyCode(const Context& ctx, const std::string& code);

  const std::string& redirectURL() const { return redirect_url_; }
  const std::string& authURL() const { return auth_url_; }
  // Empty until NewChallengeURL has run.
  const std::string& verifier() const { return verifier_; }

 private:
  std::string redirect_url_;
  std::string auth_url_;
  std::string verifier_;
  randomid::internal::RandomSource source_;
};

// Decodes the user token without verifying its signature and checks its
// claims at the agent clock's time: the tenant claim (TenantClaim() of the
// cloud clients) must name the user and their e-mail address ("missing fields
// in token tenant claims"), and the dates must fit the clock. When they do
// not, the clock is synchronised once (SetTimeSyncCheck) and the dates are
// checked again; only that second verdict counts.
Result<std::shared_ptr<const Info>> infoFromJwt(std::string_view token);

// The one synchronisation of the agent clock against the platform that a
// token whose dates do not fit the clock triggers. Start-up installs the
// agent clock's time check here; without one, the first verdict stands.
void SetTimeSyncCheck(std::function<Status()> check);

}  // namespace tarvo::clientkit::user
