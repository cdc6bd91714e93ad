// Gives this machine a robot identity on the platform: the calls to the
// platform's robots and accounts REST APIs, the terminal dialogue of the
// interactive robot step, and the rules that turn free text into a callsign
// and a callsign into a display name.
//
//   robots::Initialize();
//   // interactive, after the login and the project choice:
//   auto st = robots::LinkRobotFlow(ctx, nullptr, user, project_id, force, mode);
//   // unattended, from a personal access token:
//   auto st = robots::RegisterRobotWithPAT(ctx, pat, name, callsign, force, mode);
//
// Each entry point ends with the robot identity written under "robot" of a
// configuration group and persisted. The personal access token is sent only
// as a bearer token: it is never logged and never stored.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/auth/auth.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::robots {

// A robot record of the platform; written compactly with its members in this
// order, "robotDefinition" left out when empty.
struct Robot {
  std::string Callsign;
  std::string Name;
  std::string RobotDefinition;
  std::string Mode;
};

// A robot profile.
struct RobotDefinition {
  std::string ID;
  std::string Name;
  std::string Description;
};

// The answer of the first question.
enum SetupType : int {
  SetupTypeNew = 0,   // add this machine as a new robot
  SetupTypeLink = 1,  // link it to an existing robot
};

class SetupUi {
 public:
  virtual ~SetupUi() = default;
  // Fails with "failed to capture user selection" when the input has ended.
  virtual Result<std::string> RequestCallsign(const std::string& default_callsign,
                                              const std::function<std::string(const std::string&)>& fix) = 0;
  // True: overwrite the existing registration.
  virtual bool RequestForceCallsignOption() = 0;
  virtual std::string RequestName(const std::string& default_name) = 0;
  // The chosen profile, or nothing.
  virtual std::optional<RobotDefinition> RequestRobotProfile(const std::vector<RobotDefinition>& profiles) = 0;
  virtual SetupType RequestSetupType(const std::vector<Robot>& robots) = 0;
  // The chosen robot's callsign.
  virtual Result<std::string> SelectExistingRobot(const std::vector<Robot>& robots) = 0;
  virtual void ShowCreateStatus(int status, const std::string& callsign) = 0;
  virtual void ShowError(const std::string& message, const Error& error) = 0;
  virtual void ShowInfo(const std::string& message) = 0;
};

// The dialogue on a terminal: lines are read from in, everything is written
// to out.
class DefaultSetupUi final : public SetupUi {
 public:
  explicit DefaultSetupUi(std::istream& in = std::cin, std::ostream& out = std::cout) : in_(in), out_(out) {}

  Result<std::string> RequestCallsign(const std::string& default_callsign,
                                      const std::function<std::string(const std::string&)>& fix) override;
  bool RequestForceCallsignOption() override;
  std::string RequestName(const std::string& default_name) override;
  std::optional<RobotDefinition> RequestRobotProfile(const std::vector<RobotDefinition>& profiles) override;
  SetupType RequestSetupType(const std::vector<Robot>& robots) override;
  Result<std::string> SelectExistingRobot(const std::vector<Robot>& robots) override;
  void ShowCreateStatus(int status, const std::string& callsign) override;
  void ShowError(const std::string& message, const Error& error) override;
  void ShowInfo(const std::string& message) override;

  int callsignRequestCount() const { return callsignRequestCount_; }

 private:
  std::istream& in_;
  std::ostream& out_;
  int callsignRequestCount_ = 0;
};

// The provisional identity holder registered when a registration with a
// personal access token finishes: it hands out the identity and never
// refreshes its token.
class tempAuther final : public auth::Auther {
 public:
  explicit tempAuther(std::shared_ptr<auth::RobotIdentity> id) : id_(std::move(id)) {}
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override { return id_; }
  void RefreshTokenCB(auth::TokenRefresher /*refresher*/) override {}

 private:
  std::shared_ptr<auth::RobotIdentity> id_;
};

// Sets up this module's logger from root, with "component" = "robots".
void Initialize(const logging::Logger& root = logging::Root());

// The interactive robot step: links the machine to an existing robot of the
// project or creates a new one, fetches its tokens and stores the identity in
// the static configuration. The UI may be null (the terminal dialogue).
// Failures have been shown through the UI before they are returned.
Status LinkRobotFlow(const Context& ctx, SetupUi* ui, std::shared_ptr<auth::UserIdentity> user,
                     const std::string& project_id, bool force, const std::string& mode);

// Registers the robot without prompts: verifies the personal access token,
// creates (or, with force, overrides) the robot record in the token's
// project, fetches its tokens and stores the identity in the Config of ctx's
// registry; then registers a tempAuther and the platform addresses there and
// sets up the tenant's configuration.
Status RegisterRobotWithPAT(const Context& ctx, const std::string& pat, const std::string& name,
                            const std::string& callsign, bool force, const std::string& mode);

// As RegisterRobotWithPAT for an existing robot: no robot record is created
// or changed.
Status FetchTokenWithPAT(const Context& ctx, const std::string& pat, const std::string& callsign);

// The display name of a callsign: lower-cased, each word title-cased, every
// "." and "-" a blank ("spot-01" gives "Spot 01").
std::string CallsignToName(const std::string& callsign);

// The callsign rule: the lower-cased text's longest prefix of ASCII letters,
// digits and "-" that begins with a letter or digit and does not end with
// "-"; "robot-" and 10 random digits when there is none.
std::string safeCallsign(const std::string& text);

// The robots of a project, sorted by name.
Result<std::vector<Robot>> List(const Context& ctx, const std::string& robots_address, const auth::UserIdentity& user,
                                const std::string& project_id);

// The robot's tokens as a robot identity with the callsign and project (and
// an empty subsystem).
Result<std::shared_ptr<auth::RobotIdentity>> FetchRobotToken(const Context& ctx, const std::string& robots_address,
                                                             const auth::UserIdentity& user,
                                                             const std::string& callsign,
                                                             const std::string& project_id);

namespace internal {
// count decimal digits, each drawn uniformly at random.
std::string randomNumberString(int count);
// The text as one path segment (RFC 3986): letters, digits, "-", ".", "_",
// "~" and the segment-safe ":@&=+$" stay, every other byte is %XX.
std::string EscapePathSegment(const std::string& text);
// The robot record's JSON text.
std::string RobotJSON(const Robot& robot);
}  // namespace internal

}  // namespace tarvo::robots
