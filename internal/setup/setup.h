// The registration flow (`--init`): gives this machine a robot identity on
// the platform and leaves it, with its token and refresh token, in the
// "robot" section of the static configuration.
//
// Without a personal access token the flow is interactive: the person logs in
// with a code, chooses the account and project, and links the machine to an
// existing robot or creates a new one; the old telemetry caches are removed
// afterwards. With a personal access token it runs without prompts and every
// message goes to the log.
//
//   setup::SetupOptions options{log, pat, name, callsign, force, mode, no_registration};
//   if (auto st = setup::Setup(ctx, nullptr, options); !st) { ... "Setup failed." ... }
#pragma once

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::setup {

// The inputs of the flow, filled from the command line and the environment.
struct SetupOptions {
  logging::Logger logger;  // for the log UI of the non-interactive mode
  std::string pat;         // chooses the mode; never logged or stored
  std::string robotName;
  std::string callsign;
  bool force = false;
  std::string mode;  // TARVO_MODE; empty when unset
  bool noRegistration = false;
};

// How the flow reports progress.
class SetupUi {
 public:
  virtual ~SetupUi() = default;
  virtual void ShowError(const std::string& message, const std::optional<Error>& error) = 0;
  virtual void ShowInfo(const std::string& message) = 0;
};

// On a terminal: "message: error" in the error style, information in the
// result style.
class DefaultSetupUi final : public SetupUi {
 public:
  explicit DefaultSetupUi(std::ostream& out = std::cout) : out_(out) {}
  void ShowError(const std::string& message, const std::optional<Error>& error) override;
  void ShowInfo(const std::string& message) override;

 private:
  std::ostream& out_;
};

// In the log, with "task" = "setup": errors at error level (info when there
// is no error), information at info level. Nothing reaches the terminal.
class logSetupUi final : public SetupUi {
 public:
  explicit logSetupUi(const logging::Logger& log) : log_(log.with({{"task", "setup"}})) {}
  void ShowError(const std::string& message, const std::optional<Error>& error) override;
  void ShowInfo(const std::string& message) override;

 private:
  logging::Logger log_;
};

std::unique_ptr<SetupUi> newLogSetupUi(const logging::Logger& log);

// Runs the registration. ctx carries the dependency registry the
// non-interactive mode uses. The UI may be null (the terminal); with a
// personal access token the log UI is used whatever is given. No error means
// that the robot identity has been stored.
Status Setup(const Context& ctx, SetupUi* ui, const SetupOptions& options);

// The telemetry caches of an earlier registration in the cache directory.
// DeleteCache removes the persistent sender's store "telemetry.db": true when
// it was removed, false when there was none. DeletePersistentCache removes
// every per-source cache "telemetry.*.db": false when there was none; true
// when all are gone (one that vanished meanwhile counts as removed); else an
// error joining the failures with "; ".
Result<bool> DeleteCache(const std::string& directory);
Result<bool> DeletePersistentCache(const std::string& directory);

}  // namespace tarvo::setup
