/*
 * Drives the account and project selection against the fixture's platform, with string streams in
 * place of the terminal. The fixture points the module logger at its captured log, and User puts
 * an account listing on the platform and returns the identity that may fetch it. The tests then
 * check the sides of a run that can be seen from outside: the request sent, the text printed, the
 * log entries written and the result returned.
 */
#include "internal/setup/projects/projects.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corelib/colour/colour.h"
#include "internal/setup/setup_test_util.h"

namespace tarvo::projects {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;
using namespace tarvo::setup::testing;

// nlohmann turns a brace list of string-keyed pairs into an object. The projects value is stored
// as given, so callers pass an array.
Json AccountJSON(const std::string& id, const std::string& name, Json projects) {
  return {{"id", id}, {"name", name}, {"projects", std::move(projects)}};
}
Json ProjectJSON(const std::string& id, const std::string& name, const std::string& description = "") {
  return {{"id", id}, {"name", name}, {"description", description}};
}

// The module logger is process-wide, so the constructor points it at this fixture's log and the
// destructor puts it back on the root. The destructor body runs before platform is destroyed, so
// the logger is moved away while the capture still exists.
class ProjectsTest : public ::testing::Test {
 protected:
  ProjectsTest() { Initialize(platform.captured.log); }
  ~ProjectsTest() override { Initialize(); }

  // A user whose account listing is the given accounts.
  std::shared_ptr<auth::UserIdentity> User(Json accounts) {
    // The identity below carries the same token as this entry; the failure test uses an
    // unregistered one to have its listing refused.
    platform.api->AddUser("code", "user-token", {{"accounts", std::move(accounts)}});
    return auth::NewUserIdentity("user-token", "");
  }

  PlatformFixture platform;
};

TEST_F(ProjectsTest, AccountsAreFetchedWithTheUsersTokenAndSortedByName) {
  // Accounts and projects are given out of name order, so the checks below fail if either sort is
  // left out: Alpha has to move before beta, and Eta before zeta.
  auto user = User({AccountJSON("b", "beta", {ProjectJSON("p2", "zeta"), ProjectJSON("p1", "Eta")}),
                    AccountJSON("a", "Alpha", Json::array())});
  auto accounts = GetAccountsList(platform.ctx, *user);
  ASSERT_TRUE(accounts) << accounts.error().what();
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[0]->Name, "Alpha");  // upper case sorts first
  EXPECT_EQ((*accounts)[1]->Name, "beta");
  ASSERT_EQ((*accounts)[1]->Projects.size(), 2u);
  EXPECT_EQ((*accounts)[1]->Projects[0]->Name, "Eta");
  EXPECT_EQ((*accounts)[1]->Projects[1]->ID, "p2");

  const auto requests = platform.rest->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/users");  // the address itself
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer user-token");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // The token belongs in the request header but must not show up in the captured log.
  EXPECT_THAT(platform.captured.All(), ::testing::Not(HasSubstr("user-token")));
}

TEST_F(ProjectsTest, FailedListingsAreLoggedAndShown) {
  platform.rest->Handle("GET", "/garbled", [](const tarvo::testing::HttpRequest&) {
    tarvo::testing::HttpResponse r;
    // The JSON is well formed, but id is a number where a string is read, so the failure comes
    // from decoding and not from parsing.
    r.body = R"({"accounts": [{"id": 7}]})";
    return r;
  });
  struct Case {
    std::string address;
    std::string logged;
    const char* error;  // null: any
  };
  const std::vector<Case> cases = {
      {platform.api->accounts_url(), "bad response from projects service", "invalid status code"},  // unknown user
      {platform.rest->base_url() + "/garbled", "could not unmarshal response to accounts object", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Each case has a platform with its own address and log. Initialize has to follow, or the
    // entries would land in the outer fixture's log and the search below would find none.
    PlatformFixture local({{"accountsaddress", c.address}});
    Initialize(local.captured.log);
    std::istringstream in;
    std::ostringstream out;
    DefaultSetupUi ui(in, out);
    auto project = GetProjectFlow(local.ctx, &ui, *auth::NewUserIdentity("nobody", ""));
    ASSERT_FALSE(project);
    if (c.error != nullptr) {
      EXPECT_EQ(project.error().what(), c.error);
    }
    // The comparison is exact, so it also proves that the failure is shown once and that no prompt
    // was printed.
    EXPECT_EQ(out.str(), colour::Error("could not list accounts: " + project.error().what()) + "\n");
    const auto logged = local.captured.With(c.logged);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["level"], "error");
    EXPECT_EQ(logged[0]["component"], "projects");
    EXPECT_EQ(logged[0]["task"], "list-accounts");
  }
  // The last local platform is destroyed by now, so the logger is moved off its captured log.
  Initialize(platform.captured.log);
  // Nothing listening.
  PlatformFixture gone({{"accountsaddress", "http://127.0.0.1:1/users"}});
  Initialize(gone.captured.log);
  EXPECT_FALSE(GetAccountsList(gone.ctx, *auth::NewUserIdentity("t", "")));
  EXPECT_EQ(gone.captured.With("error getting response").size(), 1u);
}

TEST_F(ProjectsTest, ChoosingAnAccountAndAProjectAtTheTerminal) {
  // Sorted by name the accounts are Empty, First and Second. Empty is hidden, so 1 means First;
  // its projects sort to Alpha and Bravo, so +2 means Bravo, whose id is p1.
  auto user = User({AccountJSON("a1", "First", {ProjectJSON("p1", "Bravo", "second one"), ProjectJSON("p0", "Alpha")}),
                    AccountJSON("a2", "Second", Json::array({ProjectJSON("p3", "Only")})),
                    AccountJSON("a3", "Empty", Json::array())});
  // 3 is beyond the two listed accounts; " 2" has a blank; 0 and 1.5 are no
  // project numbers; "+2" chooses the second project.
  std::istringstream in("3\n 2\n1\n0\n1.5\n+2\n");
  std::ostringstream out;
  DefaultSetupUi ui(in, out);
  auto project = GetProjectFlow(platform.ctx, &ui, *user);
  ASSERT_TRUE(project) << project.error().what();
  EXPECT_EQ((*project)->ID, "p1");

  const std::string shown = out.str();
  EXPECT_THAT(shown, HasSubstr("\n" + colour::Action("This robot needs to belong to a project. To start with, choose "
                                                     "which account your target project belongs to.") +
                               "\n\n[1] First (a1)\n[2] Second (a2)\n(1 accounts hidden as they had no projects)\n"));
  // Two refused answers and an accepted one make three prompts, here and in the project dialogue.
  EXPECT_EQ(Count(shown, colour::Prompt("Enter the number of the account: ")), 3u);
  EXPECT_THAT(shown, HasSubstr(colour::Action("Choose the project to which this robot should be added") +
                               "\n\n[1] Alpha \n[2] Bravo - second one\n"));
  EXPECT_EQ(Count(shown, colour::Prompt("Enter the number of the project: ")), 3u);
}

TEST_F(ProjectsTest, SingleChoicesAreTakenWithoutAsking) {
  {
    // One-element lists are wrapped in Json::array because braces around a single Json value may
    // be taken as a copy of that value instead of an array holding it.
    auto user = User(Json::array({AccountJSON("a1", "Solo", Json::array({ProjectJSON("p9", "Main")}))}));
    // The input is empty, so a question would end in a failed selection.
    std::istringstream in;
    std::ostringstream out;
    DefaultSetupUi ui(in, out);
    auto project = GetProjectFlow(platform.ctx, &ui, *user);
    ASSERT_TRUE(project);
    EXPECT_EQ((*project)->ID, "p9");
    EXPECT_EQ(out.str(), colour::Result("There is only one project in this account (Main - p9), so selecting this "
                                        "one automatically.") +
                             "\n");
  }
  struct Case {
    Json accounts;
    std::string shown;
  };
  // Neither case reaches a prompt: the first has no account, and in the second the only account is
  // taken and then found to have no projects.
  const std::vector<Case> cases = {
      {Json::array(), "select account error: setup at least one account online before adding a robot"},
      {Json::array({AccountJSON("a1", "Solo", Json::array())}),
       "select project error: setup at least one project online before adding a robot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto user = User(c.accounts);
    std::istringstream in;
    std::ostringstream out;
    DefaultSetupUi ui(in, out);
    auto project = GetProjectFlow(platform.ctx, &ui, *user);
    ASSERT_FALSE(project);
    EXPECT_EQ(out.str(), colour::Error(c.shown) + "\n");
  }
}

TEST_F(ProjectsTest, PromptsEndWithTheInput) {
  const Json two_projects = {ProjectJSON("p1", "A"), ProjectJSON("p2", "B")};
  struct Case {
    const char* name;
    Json accounts;
    std::string input;
    const char* error;
  };
  // With one account the x goes straight to the project prompt; with two, the 9 is refused at the
  // account prompt. The input then ends. In the last case the 1 is not read, as both accounts are
  // hidden and no choice is left.
  const std::vector<Case> cases = {
      {"project prompt", Json::array({AccountJSON("a", "A", two_projects)}), "x\n", "failed to capture user selection"},
      {"account prompt", {AccountJSON("a", "A", two_projects), AccountJSON("b", "B", two_projects)}, "9\n",
       "failed to capture user selection"},
      {"no account to offer", {AccountJSON("a", "A", Json::array()), AccountJSON("b", "B", Json::array())}, "1\n",
       "setup at least one project online before adding a robot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = User(c.accounts);
    std::istringstream in(c.input);
    std::ostringstream out;
    DefaultSetupUi ui(in, out);
    auto project = GetProjectFlow(platform.ctx, &ui, *user);
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().what(), c.error);
  }
}

}  // namespace
}  // namespace tarvo::projects
