// The account and project of an interactive registration: the person's
// accounts and their projects come from the platform's accounts service, and
// the person picks one of each at the terminal; a single account, or a single
// project in the chosen account, is taken without asking.
//
//   projects::Initialize();
//   auto project = projects::GetProjectFlow(ctx, nullptr, *user);
//   if (project) use((*project)->ID);
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/auth/auth.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::projects {

struct Project {
  std::string ID;
  std::string Name;
  std::string Description;
};

struct Account {
  std::string ID;
  std::string Name;
  std::vector<std::shared_ptr<Project>> Projects;
};

// The accounts service's answer.
struct UserInfo {
  std::vector<std::shared_ptr<Account>> Accounts;
};

// By Name, in ascending byte order.
struct byAccountName {
  bool operator()(const std::shared_ptr<Account>& a, const std::shared_ptr<Account>& b) const {
    return a->Name < b->Name;
  }
};
struct byProjectName {
  bool operator()(const std::shared_ptr<Project>& a, const std::shared_ptr<Project>& b) const {
    return a->Name < b->Name;
  }
};

class SetupUi {
 public:
  virtual ~SetupUi() = default;
  // The chosen account among the sorted accounts; an error when no answer
  // can be had.
  virtual Result<std::shared_ptr<Account>> RequestAccountSelection(
      const std::vector<std::shared_ptr<Account>>& accounts) = 0;
  virtual Result<std::shared_ptr<Project>> RequestProjectSelection(
      const std::vector<std::shared_ptr<Project>>& projects) = 0;
  virtual void ShowError(const std::string& message, const Error& error) = 0;
  virtual void ShowInfo(const std::string& message) = 0;
};

// The selection on a terminal: lines are read from in, everything is written
// to out.
class DefaultSetupUi final : public SetupUi {
 public:
  explicit DefaultSetupUi(std::istream& in = std::cin, std::ostream& out = std::cout) : in_(in), out_(out) {}

  // Lists the accounts that have projects (numbered from 1) and asks until a
  // listed number is typed. Ends with "failed to capture user selection" at
  // the end of the input, and with "setup at least one project online before
  // adding a robot" when no account has a project to offer.
  Result<std::shared_ptr<Account>> RequestAccountSelection(
      const std::vector<std::shared_ptr<Account>>& accounts) override;
  // Lists the projects and asks until a listed number is typed; "failed to
  // capture user selection" at the end of the input.
  Result<std::shared_ptr<Project>> RequestProjectSelection(
      const std::vector<std::shared_ptr<Project>>& projects) override;
  void ShowError(const std::string& message, const Error& error) override;
  void ShowInfo(const std::string& message) override;

 private:
  std::istream& in_;
  std::ostream& out_;
};

// Sets up this module's logger from root, with "component" = "projects".
void Initialize(const logging::Logger& root = logging::Root());

// The user's accounts with their projects, from a GET on the static key
// "accountsaddress" with the user's token as bearer token; accounts and each
// account's projects sorted by name.
Result<std::vector<std::shared_ptr<Account>>> GetAccountsList(const Context& ctx, const auth::UserIdentity& user);

// The whole selection (the UI may be null: the terminal dialogue). Failures
// have been shown through the UI before they are returned.
Result<std::shared_ptr<Project>> GetProjectFlow(const Context& ctx, SetupUi* ui, const auth::UserIdentity& user);

// Its two halves.
Result<std::shared_ptr<Account>> selectAccountFlow(const Context& ctx, SetupUi& ui, const auth::UserIdentity& user);
Result<std::shared_ptr<Project>> selectProjectFlow(SetupUi& ui, const Account& account);

}  // namespace tarvo::projects
