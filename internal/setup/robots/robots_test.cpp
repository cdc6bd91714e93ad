/*
 * Runs the robot registration code against a test REST platform and checks each run by the text
 * shown, the requests received and the identity stored. The first cases cover the pure rules for
 * callsigns, display names and record JSON. The interactive cases go through Link, which feeds
 * typed lines to LinkRobotFlow; the later ones call the registration functions that take a
 * personal access token and ask nothing. Requests, robots and shown text pile up in the fixture
 * for the length of one test, so the order of steps within a test matters.
 */
#include "internal/setup/robots/robots.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentkit/dependency/dependency.h"
#include "corelib/colour/colour.h"
#include "internal/setup/setup_test_util.h"

namespace tarvo::robots {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Json = nlohmann::json;
using namespace tarvo::setup::testing;
using ApiRobot = tarvo::testing::PlatformRestApi::Robot;

// The rule lowercases the input, keeps the leading run of letters, digits and hyphens, then drops
// hyphens at the end. "My Robot-01" stops at the space and gives "my"; "a--b--" loses only its
// last two hyphens. A digit may come first, as in "7up".
TEST(CallsignRuleTest, KeepsTheLongestSafePrefix) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"Spot-01", "spot-01"}, Case{"My Robot-01", "my"}, Case{"robot.one", "robot"},
                        Case{"ubuntu-2204.local", "ubuntu-2204"}, Case{"a--b--", "a--b"}, Case{"7up", "7up"},
                        Case{"under_score", "under"}}) {
    EXPECT_EQ(safeCallsign(c.in), c.want) << c.in;
  }
  // Inputs with no usable first character, such as a hyphen, an underscore or a non-ASCII byte,
  // fall back to "robot-" and ten digits. The set needs just two different values among the four,
  // so a chance repeat does not fail the test.
  std::set<std::string> random;
  for (const char* in : {"", "-robot", "\xc3\x89lan", "_x"}) {
    const std::string got = safeCallsign(in);
    EXPECT_THAT(got, MatchesRegex("robot-[0-9]{10}")) << in;
    random.insert(got);
  }
  EXPECT_GT(random.size(), 1u);  // drawn anew each time
}

TEST(CallsignRuleTest, DisplayNames) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A hyphen starts a new capitalised word, while a dot becomes a space without a capital after
  // it: "robot.one" gives "Robot one", but "v1.2-x" gives "V1 2 X". The rest of a word is
  // lowercased, as "SPOT" shows.
  for (const Case& c : {Case{"spot-01", "Spot 01"}, Case{"SPOT", "Spot"}, Case{"my-big-robot", "My Big Robot"},
                        Case{"robot.one", "Robot one"}, Case{"v1.2-x", "V1 2 X"}, Case{"", ""}}) {
    EXPECT_EQ(CallsignToName(c.in), c.want) << c.in;
  }
}

TEST(RobotRecordTest, WrittenInOrderWithoutAnEmptyProfile) {
  // Comparing whole strings pins the key order and the compact form. An empty definition leaves
  // its key out altogether instead of sending an empty value.
  EXPECT_EQ(internal::RobotJSON({"c", "N", "def", "physical"}),
            R"({"callsign":"c","name":"N","robotDefinition":"def","mode":"physical"})");
  EXPECT_EQ(internal::RobotJSON({"c", "N", "", "virtual"}), R"({"callsign":"c","name":"N","mode":"virtual"})");
  EXPECT_EQ(internal::EscapePathSegment("spot-01"), "spot-01");
  // The slash and the question mark must be escaped, or the callsign would spill into another path
  // segment or the query. The percent sign becomes %25 so that it is not read as the start of an
  // escape.
  EXPECT_EQ(internal::EscapePathSegment("a/b c?%"), "a%2Fb%20c%3F%25");
}

// Gives each test a known user and a project "proj" with two profiles. Their order matters: the
// menu numbers them as listed, so "1" means def1 and "2" means def2.
class RobotsTest : public ::testing::Test {
 protected:
  RobotsTest() {
    Initialize(platform.captured.log);
    platform.api->AddUser("code", "user-token", Json::object());
    platform.api->SetRobotDefinitions("proj", Json::array({{{"id", "def1"}, {"name", "Spot"}, {"description", "dog"}},
                                                           {{"id", "def2"}, {"name", "Drone"}, {"description", ""}}}));
  }
  // The body of the destructor runs before the members are destroyed, so the robots code leaves
  // the captured log while that log still exists.
  ~RobotsTest() override { Initialize(); }

  // Runs the interactive flow with the typed lines.
  Status Link(const std::string& input, bool force = false, const std::string& mode = "") {
    // Once the given lines are used up, the next read meets the end of the input; the tests of
    // broken-off dialogues rely on this. The output goes to the shared stream, so a test that
    // calls Link again clears it first when it wants only the new text.
    std::istringstream in(input);
    DefaultSetupUi ui(in, out);
    return LinkRobotFlow(platform.ctx, &ui, user, "proj", force, mode);
  }

  // Picks the received requests by exact method and path, in the order recorded. The query is not
  // part of the path, so a create request is found with or without forceOverride. Requests of
  // earlier runs in the same test are counted too.
  std::vector<tarvo::testing::HttpRequest> Requests(const std::string& method, const std::string& path) const {
    std::vector<tarvo::testing::HttpRequest> found;
    for (const auto& r : platform.rest->Requests()) {
      if (r.method == method && r.path == path) {
        found.push_back(r);
      }
    }
    return found;
  }

  PlatformFixture platform;
  std::shared_ptr<auth::UserIdentity> user = auth::NewUserIdentity("user-token", "");
  std::ostringstream out;
};

// With no robots in the project, the choice between a new and an existing robot is skipped, and
// the first typed line answers the callsign prompt. Where a robot exists, the first line has to
// answer that choice instead.
TEST_F(RobotsTest, ANewRobotInAnEmptyProject) {
  // Callsign "Robot One" becomes "robot"; the name takes the default; "5" is
  // no profile number, "2" chooses the second.
  ASSERT_TRUE(Link("Robot One\n\n5\n2\n", false, "virtual"));

  const auto created = Requests("POST", "/projects/proj/robots");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Query("forceOverride"), "1");  // a new callsign is created with override
  // The empty second line took the default name "Robot", made from the callsign "robot". Menu
  // entry 2 gave def2, and the mode is the one passed to Link.
  EXPECT_EQ(created[0].body, R"({"callsign":"robot","name":"Robot","robotDefinition":"def2","mode":"virtual"})");
  EXPECT_EQ(created[0].Header("Authorization"), "Bearer user-token");

  const Json stored = platform.StoredRobot();
  EXPECT_EQ(stored["callsign"], "robot");
  EXPECT_EQ(stored["projectId"], "proj");
  EXPECT_EQ(stored["subsystem"], "");
  EXPECT_THAT(stored["token"].get<std::string>(), Not(""));
  EXPECT_THAT(stored["refreshToken"].get<std::string>(), ::testing::StartsWith("refresh-robot-"));

  const std::string shown = out.str();
  EXPECT_THAT(shown, Not(HasSubstr("Do you want to:")));  // no robots, no question
  EXPECT_THAT(shown, HasSubstr(colour::Action("Give your new robot a callsign") + "\n"));
  EXPECT_THAT(shown, HasSubstr(colour::Result("Callsign set to robot") + "\n\n"));
  EXPECT_THAT(shown, HasSubstr("Enter a name for this robot or hit enter for default 'Robot':\n"));
  EXPECT_THAT(shown, HasSubstr(colour::Result("Robot name set to Robot")));
  // Drone has an empty description, so its line ends after the name, without the " - " separator.
  EXPECT_THAT(shown, HasSubstr("[1] Spot - dog\n[2] Drone\n\n"));
  // One prompt was answered by the refused "5", the other by "2".
  EXPECT_EQ(Count(shown, colour::Prompt("Profile: ")), 2u);
  EXPECT_THAT(shown, HasSubstr("Robot profile Drone selected\n"));
  EXPECT_THAT(shown, HasSubstr(colour::Result("Creating robot...\n") + "\n"));
  EXPECT_THAT(shown, HasSubstr(colour::Result("Robot created.") + "\n"));
}

// The "x" is refused and the question is put again. With a single robot, "2" links to it at once,
// without a second menu.
TEST_F(RobotsTest, LinkingToTheOnlyRobot) {
  platform.api->AddRobot("proj", {"spot-7", "Spot 7", "", "physical"});
  ASSERT_TRUE(Link("x\n2\n"));
  EXPECT_THAT(out.str(), HasSubstr("[2] Link this robot to the existing robot 'spot-7' in this project\n"));
  EXPECT_THAT(out.str(), HasSubstr("Please enter valid selection\nYou choose: "));
  EXPECT_THAT(out.str(), HasSubstr(colour::Result("Linking this robot to existing callsign spot-7")));
  EXPECT_EQ(platform.StoredRobot()["callsign"], "spot-7");
  EXPECT_TRUE(Requests("POST", "/projects/proj/robots").empty());  // no record created or changed
  // Linking needs just a token for the existing callsign, fetched by one request to that robot's
  // own address.
  EXPECT_EQ(Requests("POST", "/projects/proj/robots/spot-7/token").size(), 1u);
}

TEST_F(RobotsTest, ChoosingAmongSeveralRobotsListsThemByName) {
  // The callsigns sort in the opposite order to the names, so a list ordered by callsign would
  // show aa-1 first and fail the test.
  platform.api->AddRobot("proj", {"zz-1", "Alpha", "", "physical"});
  platform.api->AddRobot("proj", {"aa-1", "Bravo", "", "physical"});
  ASSERT_TRUE(Link("2\n3\n2\n"));  // link; 3 is not listed; the second by name
  EXPECT_THAT(out.str(), HasSubstr("[1] zz-1 - Alpha\n[2] aa-1 - Bravo\n"));
  EXPECT_EQ(platform.StoredRobot()["callsign"], "aa-1");

  // The first run has already stored an identity, so this second run is judged by its error and
  // its output alone.
  out.str("");
  auto st = Link("2\n");  // the input ends at the robot prompt
  ASSERT_FALSE(st);
  // The caller gets the bare error; the text on the screen puts the failed step in front of it.
  EXPECT_EQ(st.error().what(), "failed to capture user selection");
  EXPECT_THAT(out.str(), HasSubstr(colour::Error("could not select existing robot: failed to capture user selection")));
}

TEST_F(RobotsTest, AnExistingCallsignIsOverwrittenOnlyWhenThePersonSaysSo) {
  platform.api->AddRobot("proj", {"taken", "Taken", "", "physical"});
  // New robot; "taken" exists: "maybe" is no answer, "no" asks for another
  // callsign; "taken" again and "YES " overrides it.
  ASSERT_TRUE(Link("1\ntaken\nmaybe\nno\ntaken\n YES \n\n1\n"));
  const std::string shown = out.str();
  // The message comes once for each time "taken" is entered. The unusable answer "maybe" repeats
  // the question but not this message, so the count is two and not three.
  EXPECT_EQ(Count(shown, colour::Error("That callsign already exists")), 2u);
  EXPECT_THAT(shown, HasSubstr(colour::Action("Do you want to overwrite the existing robot registration with this "
                                              "one? [Y/N]\n\n") +
                               "\n"));
  EXPECT_THAT(shown, HasSubstr(colour::Action("Enter a unique callsign")));
  EXPECT_THAT(shown, HasSubstr(colour::Result("Robot updated.")));
  // Refusing the overwrite sends nothing. The single create request comes after " YES ", which
  // counts as a yes despite its spaces and capitals, and it replaces the record: the project still
  // has one robot.
  const auto created = Requests("POST", "/projects/proj/robots");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Query("forceOverride"), "1");
  EXPECT_EQ(platform.api->Robots("proj").size(), 1u);
}

// In the dialogue, force does not mean overwriting. A callsign in use leads straight back to the
// callsign prompt without the overwrite question, so "taken" stays and "fresh" becomes the second
// robot. A registration with a personal access token treats force differently and overrides.
TEST_F(RobotsTest, AForcedRunAsksForAnotherCallsignInsteadOfOverwriting) {
  platform.api->AddRobot("proj", {"taken", "Taken", "", "physical"});
  ASSERT_TRUE(Link("1\ntaken\nfresh\n\n1\n", /*force=*/true));
  EXPECT_THAT(out.str(), Not(HasSubstr("That callsign already exists")));
  EXPECT_EQ(Count(out.str(), colour::Prompt("Callsign: ")), 2u);
  EXPECT_EQ(platform.StoredRobot()["callsign"], "fresh");
  EXPECT_EQ(platform.api->Robots("proj").size(), 2u);
}

TEST_F(RobotsTest, FailuresOfTheNewRobotStep) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string input;
    const char* error;
    std::vector<std::string> shown;
  };
  // The cases share one platform and must keep this order, because what one arranges stays for the
  // next. The first runs in a project without robots, so its input starts with the callsign "b".
  // From the second on, robot "c" exists and the input needs a leading "1" to ask for a new robot.
  const std::vector<Case> cases = {
      {"input ends at the profile prompt", [] {}, "b\n\n", "user did not select definition",
       {"Definition not selected: user did not select definition",
        "error creating a new robot: user did not select definition"}},
      {"callsign taken while the check failed",
       [&] {
         // The failing lookup leaves it open whether "c" exists. The dialogue still goes on
         // through name and profile, and the duplicate shows up when the robot is created. The run
         // then ends with an error and does not take over the existing robot.
         platform.api->AddRobot("proj", {"c", "C", "", "physical"});
         platform.rest->Handle("GET", "/projects/proj/robots/c", [](const tarvo::testing::HttpRequest&) {
           tarvo::testing::HttpResponse r;
           r.status = 500;
           return r;
         });
       },
       "1\nc\n\n1\n", "robot already exists",
       {"callsign c: robot already exists",
        "re-run setup with the --force flag set, or choose 'link to existing robot' if you want to update this "
        "robot's credentials",
        "error creating a new robot: robot already exists"}},
      {"no profiles", [&] { platform.api->SetRobotDefinitions("proj", Json::array()); }, "1\na\n\n",
       "no robot profiles are defined in this project. create one then re-run init",
       {"Error listing robot profiles: no robot profiles are defined in this project. create one then re-run init",
        "error creating a new robot: no robot profiles are defined"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Clearing the text keeps a line shown by an earlier case from satisfying the checks of this
    // one.
    out.str("");
    auto st = Link(c.input);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), c.error);
    for (const auto& line : c.shown) {
      EXPECT_THAT(out.str(), HasSubstr(line));
    }
    // This holds through the whole loop because no case gets as far as storing an identity.
    EXPECT_TRUE(platform.StoredRobot().is_null());
  }
}

// The callsign the dialogue offers on this machine.
std::string DefaultCallsign() {
  // The buffer starts zeroed and gethostname is told one byte less than its size, so the name is
  // terminated even when it is cut. If the call fails, the empty string makes safeCallsign draw a
  // random callsign.
  char name[HOST_NAME_MAX + 1] = {};
  return safeCallsign(::gethostname(name, sizeof name - 1) == 0 ? name : "");
}

TEST_F(RobotsTest, TheEndOfTheInputAtTheCallsignPromptEndsTheDialogue) {
  const std::string taken = DefaultCallsign();
  // The robot registered below must have the very callsign the dialogue will offer. A random
  // fallback would differ between this call and the one in the dialogue.
  if (taken.starts_with("robot-")) {
    GTEST_SKIP() << "this host name gives a new random callsign at every call";
  }
  platform.api->AddRobot("proj", {taken, "Taken", "", "physical"});
  // The platform says "taken" a bounded number of times, so that a dialogue
  // that keeps offering the default ends here too instead of hanging.
  std::atomic<int> checks{0};
  platform.rest->Handle("GET", "/projects/proj/robots/" + taken, [&](const tarvo::testing::HttpRequest&) {
    tarvo::testing::HttpResponse r;
    // Lookups 1 to 50 find the robot and the 51st does not, which lets a looping dialogue get past
    // the check.
    r.status = ++checks <= 50 ? 200 : 404;
    return r;
  });
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "with force" : "without force");
    // The counter and the text start afresh for each mode. The requests do not, but the check for
    // no create request still works, since neither mode may send one.
    checks = 0;
    out.str("");
    auto st = Link("1\n", force);  // a new robot; then nothing more is typed
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "failed to capture user selection");
    EXPECT_THAT(out.str(), HasSubstr(colour::Error("error creating a new robot: failed to capture user selection")));
    EXPECT_EQ(Count(out.str(), colour::Prompt("Callsign: ")), 1u);
    // The end of the input is not taken as an empty line, which would accept the offered default.
    // The dialogue stops before it looks up any callsign.
    EXPECT_EQ(checks.load(), 0);
    EXPECT_TRUE(Requests("POST", "/projects/proj/robots").empty());
    EXPECT_TRUE(platform.StoredRobot().is_null());
  }
}

TEST_F(RobotsTest, ARefusedTokenRequestWritesNothing) {
  platform.api->AddRobot("proj", {"spot-7", "Spot 7", "", "physical"});
  // This handler answers in place of the platform's usual token reply, so the link fails at its
  // last step, after the robot has been chosen.
  platform.rest->Handle("POST", "/projects/proj/robots/spot-7/token", [](const tarvo::testing::HttpRequest&) {
    tarvo::testing::HttpResponse r;
    r.status = 403;
    r.body = "not yours";
    return r;
  });
  auto st = Link("2\n");
  ASSERT_FALSE(st);
  EXPECT_THAT(out.str(), HasSubstr(colour::Error("could not register robot: " + st.error().what())));
  EXPECT_TRUE(platform.StoredRobot().is_null());
  const auto logged = platform.captured.With("failed to register");
  ASSERT_EQ(logged.size(), 1u);
  // The log entry keeps the numeric status and the response body, so the reason for a refusal can
  // be found there.
  EXPECT_EQ(logged[0]["code"], 403);
  EXPECT_EQ(logged[0]["response"], "not yours");
  EXPECT_EQ(logged[0]["task"], "fetch-robot-token");
}

// Adds a personal access token to the robot fixture. These tests call the registration functions
// directly and type nothing, so they look at requests, log and stored identity instead of shown
// text.
class PatTest : public RobotsTest {
 protected:
  // Searches the whole captured log and the configuration file for the token. It belongs at the
  // end of a test, once everything that could have written the token has run.
  void ExpectPATNeverKept() {
    EXPECT_THAT(platform.captured.All(), Not(HasSubstr(kPAT)));
    EXPECT_THAT(ReadFile(platform.dir.file("agent.json")), Not(HasSubstr(kPAT)));
  }
  const std::string kPAT = "pat-secret-0123";
};

TEST_F(PatTest, RegistersWithoutPrompts) {
  // The metadata of the token supplies the profile, as no argument of the call names one.
  platform.api->AddPAT(kPAT, "proj", {{"defaultRobotDefinitionId", "def1"}});
  ASSERT_TRUE(RegisterRobotWithPAT(platform.ctx, kPAT, "", "Spot-01", false, ""));

  const auto robots = platform.api->Robots("proj");
  ASSERT_EQ(robots.size(), 1u);
  EXPECT_EQ(robots[0].callsign, "spot-01");
  // The dialogue would have proposed "Spot 01" here; without prompts an empty name becomes the
  // callsign as it is. The empty mode likewise turns into "physical".
  EXPECT_EQ(robots[0].name, "spot-01");  // no name: the fixed callsign
  EXPECT_EQ(robots[0].robotDefinition, "def1");
  EXPECT_EQ(robots[0].mode, "physical");
  // The personal access token authorises the entire run, including the request for the robot's own
  // token.
  for (const auto& r : platform.rest->Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + kPAT) << r.path;
  }
  EXPECT_EQ(Requests("GET", "/users/pat/verify").size(), 1u);
  // Without force the parameter is left out, not sent with another value. The robot found above
  // shows that a create request exists, so front() has an element.
  EXPECT_FALSE(Requests("POST", "/projects/proj/robots").front().Query("forceOverride"));

  const Json stored = platform.StoredRobot();
  EXPECT_EQ(stored["callsign"], "spot-01");
  EXPECT_EQ(stored["projectId"], "proj");
  // The provisional holder and the platform addresses are in the registry.
  auto id = dependency::Get<auth::Auther>(platform.ctx)->GetID();
  ASSERT_TRUE(id);
  // The identity in the registry must carry the same token as the configuration, so code using
  // this context acts as the new robot without a restart.
  EXPECT_EQ((*id)->Token(), stored["token"].get<std::string>());
  EXPECT_EQ("http://" + dependency::Get<types::PlatformURI>(platform.ctx)->REST().Host, platform.api->robots_url());
  EXPECT_EQ(platform.captured.With("robot token acquired").size(), 1u);
  ExpectPATNeverKept();
}

TEST_F(PatTest, NameModeForceAndProfileAreTakenAsGiven) {
  // This token has no metadata, so no profile is known and the create request has no
  // robotDefinition key.
  platform.api->AddPAT(kPAT, "proj");
  platform.api->AddRobot("proj", {"spot-01", "Old", "", "physical"});
  ASSERT_TRUE(RegisterRobotWithPAT(platform.ctx, kPAT, "New Name", "spot-01", true, "simulated"));
  const auto created = Requests("POST", "/projects/proj/robots");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Query("forceOverride"), "1");
  EXPECT_EQ(created[0].body, R"({"callsign":"spot-01","name":"New Name","mode":"simulated"})");
  ExpectPATNeverKept();
}

TEST_F(PatTest, FailuresOfAPATRegistration) {
  platform.api->AddPAT(kPAT, "proj");
  platform.api->AddRobot("proj", {"taken", "Taken", "", "physical"});
  // The reply is well-formed JSON with an empty project id, which counts as malformed because no
  // robot can be registered without a project. The path prefix keeps it apart from the regular
  // verify address on the same server.
  platform.rest->Handle("GET", "/malformed/pat/verify", [](const tarvo::testing::HttpRequest&) {
    tarvo::testing::HttpResponse r;
    r.body = R"({"projectid": "", "metadata": {}})";
    return r;
  });
  struct Case {
    const char* name;
    std::string pat;
    std::string callsign;
    std::string error;
  };
  // The first case fails when the token is verified. The second passes that step and fails on
  // creating the robot, as force is false.
  const std::vector<Case> cases = {
      {"unknown token", "other-token", "x", "error response from PAT request"},
      {"callsign taken", kPAT, "taken", "robot already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = RegisterRobotWithPAT(platform.ctx, c.pat, "", c.callsign, false, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), c.error);
    EXPECT_TRUE(platform.StoredRobot().is_null());
  }
  const auto refused = platform.captured.With("error response from PAT request");
  // Just the unknown token was refused by the verify request, so there is one entry although two
  // registrations failed.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["status"], "401 Unauthorized");

  PlatformFixture malformed({{"accountsaddress", platform.rest->base_url() + "/malformed"}});
  // The log is switched to the second fixture so that the entry for the malformed record is
  // captured and counted there.
  Initialize(malformed.captured.log);
  auto st = RegisterRobotWithPAT(malformed.ctx, kPAT, "", "x", false, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "PAT record was malformed");
  EXPECT_EQ(malformed.captured.With("PAT record was malformed").size(), 1u);

  // An empty address is reported as a configuration error, not as a failed request.
  PlatformFixture no_accounts({{"accountsaddress", ""}});
  st = RegisterRobotWithPAT(no_accounts.ctx, kPAT, "", "x", false, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "accountsaddress must be set in config");
}

TEST_F(PatTest, FetchingTheTokenOfAnExistingRobotChangesNoRecord) {
  platform.api->AddPAT(kPAT, "proj");
  platform.api->AddRobot("proj", {"spot-01", "Spot", "", "physical"});
  // The callsign is normalised here as well: "SPOT-01" finds the robot "spot-01".
  ASSERT_TRUE(FetchTokenWithPAT(platform.ctx, kPAT, "SPOT-01"));
  EXPECT_EQ(platform.StoredRobot()["callsign"], "spot-01");
  EXPECT_TRUE(Requests("POST", "/projects/proj/robots").empty());

  // An unknown callsign fails and creates no robot. The stored identity is replaced only after a
  // token has been obtained.
  auto st = FetchTokenWithPAT(platform.ctx, kPAT, "nobody");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().what(), ::testing::StartsWith("could not fetch robot token: "));
  EXPECT_EQ(platform.StoredRobot()["callsign"], "spot-01");  // the earlier identity stays
  ExpectPATNeverKept();
}

}  // namespace
}  // namespace tarvo::robots
