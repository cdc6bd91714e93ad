#include "internal/auth/setup/auth_setup.h"

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corelib/colour/colour.h"
#include "internal/setup/setup_test_util.h"

namespace tarvo::auth::setup {
namespace {

using ::testing::HasSubstr;
using namespace tarvo::setup::testing;

TEST(UserAuthSetupTest, TheSecondCodeLogsIn) {
  PlatformFixture platform;
  const std::string token = UserToken();
  platform.api->AddUser("good-code", token, {});
  std::istringstream in("wrong\ngood-code\n");
  std::ostringstream out;
  DefaultSetupUi ui(in, out);

  auto user = UserAuthSetup(platform.ctx, &ui);
  ASSERT_TRUE(user) << user.error().what();
  EXPECT_EQ((*user)->Token(), token);
  EXPECT_EQ((*user)->RefreshToken(), "");

  const std::string shown = out.str();
  EXPECT_THAT(shown, HasSubstr(colour::Action(
                         "Click on the URL below, or copy and paste it into a browser to authenticate yourself.")));
  EXPECT_THAT(shown, HasSubstr("\nOnce you have a code come back and enter it below:\n\n"));
  const std::string link_style = colour::Link("").substr(0, colour::Link("").find("\x1b[0m"));
  EXPECT_THAT(shown, HasSubstr(link_style + platform.api->redirect_url() + "?code_challenge="));
  EXPECT_EQ(Count(shown, colour::Prompt("Code: ")), 2u);
  EXPECT_THAT(shown, HasSubstr(colour::Error("failed to authenticate agent: recieved invalid status 401") + "\n"));
  // The address is shown once; both codes go with the same verifier.
  EXPECT_EQ(Count(shown, "?code_challenge="), 1u);
  const auto requests = platform.rest->Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto verifier = [](const tarvo::testing::HttpRequest& r) { return nlohmann::json::parse(r.body)["verifier"]; };
  EXPECT_EQ(verifier(requests[0]), verifier(requests[1]));
}

TEST(UserAuthSetupTest, FiveFailedCodesEndTheLogin) {
  PlatformFixture platform;
  std::istringstream in("");  // the input has ended: every code is empty
  std::ostringstream out;
  DefaultSetupUi ui(in, out);

  auto user = UserAuthSetup(platform.ctx, &ui);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().what(), "challenge failed");
  const auto requests = platform.rest->Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    EXPECT_EQ(nlohmann::json::parse(r.body)["inviteCode"], "");
  }
  const std::string shown = out.str();
  EXPECT_EQ(Count(shown, colour::Prompt("Code: ")), 5u);
  EXPECT_EQ(Count(shown, "failed to authenticate agent: "), 5u);
  EXPECT_THAT(shown, HasSubstr(colour::Result("You have exceeded the maximum number of challenge attempts.") + "\n"));
}

TEST(UserAuthSetupTest, BothAddressesAreNeeded) {
  for (const char* key : {"redirecturl", "accountsaddress"}) {
    SCOPED_TRACE(key);
    PlatformFixture platform({{key, ""}});
    std::istringstream in("code\n");
    std::ostringstream out;
    DefaultSetupUi ui(in, out);
    auto user = UserAuthSetup(platform.ctx, &ui);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().what(), "could not read auth urls from config");
    EXPECT_EQ(out.str(), colour::Error("could not read auth urls from config") + "\n");
    EXPECT_TRUE(platform.rest->Requests().empty());
  }
}

}  // namespace
}  // namespace tarvo::auth::setup
