/*
 * Turns a logged-in user into one chosen project. GetProjectFlow runs selectAccountFlow and then
 * selectProjectFlow; the first fetches and decodes the accounts through GetAccountsList, and the
 * second works on the projects nested in the chosen account, with no further request. Questions
 * and notices go through a SetupUi, whose terminal version prints numbered lists and reads answers
 * until one fits. Sorting happens before the UI sees a list, so the printed numbers follow the
 * name order. The module logger is shared by all calls and may be replaced by Initialize at any
 * time.
 */
#include "internal/setup/projects/projects.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "clientkit/auth/user/decode.h"
#include "clientkit/auth/user/rest.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/colour/colour.h"
#include "internal/config/static/static_config.h"
#include "internal/setup/prompt/module_log.h"
#include "internal/setup/prompt/prompt.h"

namespace tarvo::projects {

namespace {

using Json = nlohmann::json;

// The static is built on the first call, so logging works even when Initialize has not run; the
// logger is then a child of the root logger.
prompt::ModuleLog& Logs() {
  static prompt::ModuleLog logs("projects");
  return logs;
}

logging::Logger Log() { return Logs().Get(); }

// The members of one list in the answer: absent or null is an empty list;
// null entries are skipped.
Result<std::vector<const Json*>> ListMember(const Json& doc, std::string_view key) {
  // The result points into doc, so doc must outlive it. DecodeUserInfo holds the parsed document
  // until it has copied everything out.
  std::vector<const Json*> entries;
  const Json* list = clientkit::user::FindMember(doc, key);
  if (list == nullptr || list->is_null()) {
    return entries;
  }
  if (!list->is_array()) {
    return Fail("json: cannot unmarshal {} into field {} of type list", list->type_name(), key);
  }
  for (const auto& entry : *list) {
    if (entry.is_null()) {
      continue;
    }
    // One entry of a wrong type fails the whole list, while a null is only passed over: [null, {}]
    // gives one entry, [7] gives an error.
    if (!entry.is_object()) {
      return Fail("json: cannot unmarshal {} into an element of {}", entry.type_name(), key);
    }
    entries.push_back(&entry);
  }
  return entries;
}

Result<std::shared_ptr<Project>> DecodeProject(const Json& doc) {
  auto project = std::make_shared<Project>();
  auto read = clientkit::user::StringMembers(
      doc, {{"id", &project->ID}, {"name", &project->Name}, {"description", &project->Description}});
  if (!read) {
    return Fail(std::move(read.error()));
  }
  return project;
}

// Walks the answer from the outside in, accounts and then the projects of each, and stops at the
// first decoding error, so callers get a full tree or nothing. An account without projects stays
// in the result with an empty list; hiding it is left to the UI.
Result<UserInfo> DecodeUserInfo(const std::string& body) {
  auto doc = clientkit::user::ParseJSON(body);
  if (!doc) {
    return Fail(std::move(doc.error()));
  }
  if (!doc->is_object()) {
    return Fail("json: cannot unmarshal {} into the accounts answer", doc->type_name());
  }
  UserInfo info;
  auto accounts = ListMember(*doc, "accounts");
  if (!accounts) {
    return Fail(std::move(accounts.error()));
  }
  for (const Json* entry : *accounts) {
    auto account = std::make_shared<Account>();
    if (auto read = clientkit::user::StringMembers(*entry, {{"id", &account->ID}, {"name", &account->Name}}); !read) {
      return Fail(std::move(read.error()));
    }
    auto projects = ListMember(*entry, "projects");
    if (!projects) {
      return Fail(std::move(projects.error()));
    }
    for (const Json* p : *projects) {
      auto project = DecodeProject(*p);
      if (!project) {
        return Fail(std::move(project.error()));
      }
      account->Projects.push_back(std::move(*project));
    }
    info.Accounts.push_back(std::move(account));
  }
  return info;
}

// Reads lines until one is a number from 1 to count; nothing at the end of
// the input.
std::optional<std::size_t> AskNumber(std::istream& in, std::ostream& out, const std::string& question,
                                     std::size_t count) {
  while (true) {
    prompt::Ask(out, colour::Prompt(question));
    auto line = prompt::ReadLine(in);
    if (!line) {
      return std::nullopt;
    }
    auto number = prompt::ParseDecimal(*line);
    // The test for at least 1 comes before the cast, since a negative number cast to unsigned
    // would turn huge. With a count of 2, the answers 0, -1, 3 and x all lead to another question.
    if (number && *number >= 1 && static_cast<unsigned long long>(*number) <= count) {
      return static_cast<std::size_t>(*number);
    }
  }
}

}  // namespace

void Initialize(const logging::Logger& root) { Logs().Initialize(root); }

Result<std::vector<std::shared_ptr<Account>>> GetAccountsList(const Context& ctx, const auth::UserIdentity& user) {
  const logging::Logger log = Log().with({{"task", "list-accounts"}});
  auto config = config::static_config::StaticConfig();
  const std::string address = config ? config->String("accountsaddress") : "";
  log.trace("about to send request with bearer token");
  auto answer = clientkit::user::Call(ctx, log, "GET", address, user.Token(), "",
                                      {"could not create accounts request", "error getting response",
                                       "could not read response"});
  if (!answer) {
    return Fail(std::move(answer.error()));
  }
  // Any status but 200 is logged with its body, while the caller gets only the short text.
  if (answer->status != 200) {
    log.error("bad response from projects service", {{"statusCode", answer->status}, {"body", answer->body}});
    return Fail("invalid status code");
  }
  auto info = DecodeUserInfo(answer->body);
  if (!info) {
    log.error("could not unmarshal response to accounts object",
              {{"body", answer->body}, {logging::kErrorFieldName, info.error()}});
    return Fail(std::move(info.error()));
  }
  // std::sort promises no order among equal names, so two accounts called the same may swap places
  // between runs.
  std::sort(info->Accounts.begin(), info->Accounts.end(), byAccountName());
  for (auto& account : info->Accounts) {
    std::sort(account->Projects.begin(), account->Projects.end(), byProjectName());
  }
  return std::move(info->Accounts);
}

Result<std::shared_ptr<Account>> selectAccountFlow(const Context& ctx, SetupUi& ui, const auth::UserIdentity& user) {
  auto accounts = GetAccountsList(ctx, user);
  if (!accounts) {
    ui.ShowError("could not list accounts", accounts.error());
    return Fail(std::move(accounts.error()));
  }
  if (accounts->empty()) {
    Error error("setup at least one account online before adding a robot");
    ui.ShowError("select account error", error);
    return Fail(std::move(error));
  }
  // A single account is taken even when it has no projects; selectProjectFlow then reports that.
  // The terminal hides empty accounts only when there are two or more to choose from.
  if (accounts->size() == 1) {
    return accounts->front();
  }
  return ui.RequestAccountSelection(*accounts);
}

Result<std::shared_ptr<Project>> selectProjectFlow(SetupUi& ui, const Account& account) {
  if (account.Projects.empty()) {
    Error error("setup at least one project online before adding a robot");
    ui.ShowError("select project error", error);
    return Fail(std::move(error));
  }
  std::shared_ptr<Project> chosen;
  if (account.Projects.size() == 1) {
    chosen = account.Projects.front();
    ui.ShowInfo(fmt::format("There is only one project in this account ({} - {}), "
                            "so selecting this one automatically.",
                            chosen->Name, chosen->ID));
  } else {
    auto selected = ui.RequestProjectSelection(account.Projects);
    if (!selected) {
      return Fail(std::move(selected.error()));
    }
    chosen = std::move(*selected);
  }
  // The automatic and the asked path meet here, so both choices are traced alike.
  Log().trace("", {{"selected-project",
                    logging::RawJson{canonical_json::LenientDump(
                        Json{{"id", chosen->ID}, {"name", chosen->Name}, {"description", chosen->Description}})}}});
  return chosen;
}

Result<std::shared_ptr<Project>> GetProjectFlow(const Context& ctx, SetupUi* ui, const auth::UserIdentity& user) {
  // ui may point at this local object, so nothing called from here may keep the pointer beyond the
  // call.
  DefaultSetupUi terminal;
  if (ui == nullptr) {
    ui = &terminal;
  }
  auto account = selectAccountFlow(ctx, *ui, user);
  if (!account) {
    return Fail(std::move(account.error()));
  }
  return selectProjectFlow(*ui, **account);
}

Result<std::shared_ptr<Account>> DefaultSetupUi::RequestAccountSelection(
    const std::vector<std::shared_ptr<Account>>& accounts) {
  prompt::Line(out_);
  prompt::Line(out_, colour::Action("This robot needs to belong to a project. To start with, choose which account "
                                    "your target project belongs to."));
  prompt::Line(out_);
  // The printed numbers index kept, not accounts, so hidden accounts leave no gaps: if Alpha is
  // empty and Beta and Gamma are not, Beta is [1] and sits in kept[0].
  std::vector<std::shared_ptr<Account>> kept;
  std::size_t hidden = 0;
  for (const auto& account : accounts) {
    if (account->Projects.empty()) {
      ++hidden;
    } else {
      kept.push_back(account);
    }
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out_ << fmt::format("[{}] {} ({})\n", i + 1, kept[i]->Name, kept[i]->ID);
  }
  if (hidden > 0) {
    out_ << fmt::format("({} accounts hidden as they had no projects)\n", hidden);
  }
  if (kept.empty()) {
    // No number could ever be accepted.
    return Fail("setup at least one project online before adding a robot");
  }
  auto number = AskNumber(in_, out_, "Enter the number of the account: ", kept.size());
  if (!number) {
    return Fail("failed to capture user selection");
  }
  prompt::Line(out_);
  // AskNumber gives 1 to kept.size(), so taking one off yields a valid index.
  return kept[*number - 1];
}

Result<std::shared_ptr<Project>> DefaultSetupUi::RequestProjectSelection(
    const std::vector<std::shared_ptr<Project>>& projects) {
  prompt::Line(out_);
  prompt::Line(out_, colour::Action("Choose the project to which this robot should be added"));
  prompt::Line(out_);
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const auto& p = projects[i];
    // The blank before the description is printed even without one, so the line of a project with
    // no description ends in a blank.
    out_ << fmt::format("[{}] {} {}\n", i + 1, p->Name, p->Description.empty() ? "" : "- " + p->Description);
  }
  // With an empty list no number would be accepted and the question would repeat until the input
  // ends. selectProjectFlow comes here only with two or more projects.
  auto number = AskNumber(in_, out_, "Enter the number of the project: ", projects.size());
  if (!number) {
    return Fail("failed to capture user selection");
  }
  prompt::Line(out_);
  return projects[*number - 1];
}

void DefaultSetupUi::ShowError(const std::string& message, const Error& error) {
  prompt::Line(out_, colour::Error(fmt::format("{}: {}", message, error.what())));
}

void DefaultSetupUi::ShowInfo(const std::string& message) { prompt::Line(out_, colour::Result(message)); }

}  // namespace tarvo::projects
