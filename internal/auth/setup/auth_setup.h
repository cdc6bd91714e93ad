// The login dialogue of an interactive registration: the person opens the
// login address in a browser, types the code the login page gives them, and
// gets five tries.
//
//   auto user = auth::setup::UserAuthSetup(ctx, nullptr);   // terminal dialogue
//   if (!user) { ... the dialogue has shown what went wrong ... }
//   (*user)->Token();                                      // the user's bearer token
#pragma once

#include <iostream>
#include <memory>
#include <string>

#include "corelib/auth/auth.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::auth::setup {

// How many codes a person may try with one login address.
inline constexpr int kMaxChallengeAttempts = 5;

class SetupUi {
 public:
  virtual ~SetupUi() = default;
  // The code typed by the person.
  virtual std::string RequestChallengeCode() = 0;
  // Shows the login address.
  virtual void ShowChallenge(const std::string& address) = 0;
  virtual void ShowError(const Error& error) = 0;
  virtual void ShowInfo(const std::string& message) = 0;
};

// The dialogue on a terminal: lines are read from in, everything is written
// to out.
class DefaultSetupUi final : public SetupUi {
 public:
  explicit DefaultSetupUi(std::istream& in = std::cin, std::ostream& out = std::cout) : in_(in), out_(out) {}

  // "Code: " as a prompt, then one line; the end of the input, or a line too
  // long to read, gives the empty code.
  std::string RequestChallengeCode() override;
  void ShowChallenge(const std::string& address) override;
  void ShowError(const Error& error) override;
  void ShowInfo(const std::string& message) override;

 private:
  std::istream& in_;
  std::ostream& out_;
};

// Reads "redirecturl" and "accountsaddress" of the static configuration,
// shows the login address and sends up to five codes. Returns the user's
// identity (the user token and an empty refresh token). Failures have been
// shown through the UI (null: the terminal dialogue) before they are
// returned: "could not read auth urls from config", "failed to generate
// challenge URL: ...", and "challenge failed" after the fifth failed code.
Result<std::shared_ptr<UserIdentity>> UserAuthSetup(const Context& ctx, SetupUi* ui);

}  // namespace tarvo::auth::setup
