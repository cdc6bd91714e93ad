#include "internal/components/int/events/actions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control_json.h"
#include "internal/components/int/events/events_test_util.h"

namespace tarvo::kinds::events {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::RecordingActioner;

// The list of one action under the name, compiled; the error when it fails.
Result<ActionList> Configure(const std::string& name, const json& action,
                             std::shared_ptr<RecordingActioner> actioner = nullptr) {
  auto list = DecodeActions(json::array({{{name, action}}}));
  if (!list) {
    return Fail(list.error());
  }
  ActionerSource source = [actioner]() -> std::shared_ptr<types::Actioner> { return actioner; };
  if (auto configured = ConfigureActions(*list, "e1", logging::Nop(), source); !configured) {
    return Fail(configured.error());
  }
  return list;
}

TEST(EventActions, LocalActionsCompileToTheirTargetRequestAndLimit) {
  const std::string object = R"({"speed": 1.5, "label": "dock"})";
  struct Case {
    std::string name;
    json action;
    std::uint32_t type;
    std::string uri;
    std::string request;
    std::chrono::nanoseconds limit;
  };
  const std::vector<Case> cases = {
      // The command's "uri" and "payload" are not used.
      {"command",
       {{"id", "reboot"}, {"uri", "/x/y"}, {"payload", "!!"}, {"parameters", {{"force", "true"}}},
        {"timeoutMS", "5000"}, {"executeLocally", true}},
       types::ActionTypeCommand, "/command-executor/reboot", R"({"force":"true"})", 5s},
      {"sendCommand", {{"id", "dock"}, {"timeout", "1m"}, {"executeLocally", true}}, types::ActionTypeCommand,
       "/command-executor/dock", "", 60s},
      // Exactly the bytes the base64 text stands for; "timeout" wins.
      {"service",
       {{"uri", "/arm/stow"}, {"payload", types::internal::EncodeBase64(object)}, {"timeout", "2s"},
        {"timeoutMS", "9000"}, {"executeLocally", true}},
       types::ActionTypeService, "/arm/stow", object, 2s},
      {"control",
       {{"uri", "rover9.p-beta/arm/move"}, {"payload", types::internal::EncodeBase64("left")}, {"timeoutMS", "250"},
        {"executeLocally", true}},
       types::ActionTypeControl, "rover9.p-beta/arm/move", "left", 250ms},
  };
  for (const auto& c : cases) {
    auto list = Configure(c.name, c.action);
    ASSERT_TRUE(list.has_value()) << c.name << ": " << list.error().what();
    const Action& a = list->at(0).at(c.name);
    EXPECT_EQ(a.actionType, c.type) << c.name;
    EXPECT_EQ(a.uri.ToCanonical(), c.uri) << c.name;
    EXPECT_EQ(a.decodedPayload, c.request) << c.name;
    EXPECT_EQ(a.timeout, c.limit) << c.name;
    EXPECT_EQ(a.actionFunctions.size(), 1u) << c.name;
  }
}

TEST(EventActions, ABadLocalActionFailsWithItsCauseAndOnlyLocalOnesAreChecked) {
  struct Case {
    std::string name;
    json action;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"notify", {{"timeout", "1s"}, {"executeLocally", true}}, "error compiling action params: unknown action: notify"},
      {"notify", {{"timeout", "1s"}}, ""},  // left to the platform
      {"service", {{"uri", "/arm/stow"}, {"payload", "YW!j"}, {"timeout", "1s"}, {"executeLocally", true}},
       "error compiling action params: unable to decode base64 payload: illegal base64 data at input byte 2"},
      {"service", {{"uri", "/arm/stow"}, {"payload", ""}, {"executeLocally", true}},
       "error compiling action params: invalid number of milliseconds: \"\""},
      {"control", {{"uri", "/arm/move"}, {"timeoutMS", "5s"}, {"executeLocally", true}},
       "error compiling action params: invalid number of milliseconds: \"5s\""},
      {"control", {{"uri", "/arm/move"}, {"timeout", "soon"}, {"executeLocally", true}}, "error compiling action params"},
      {"service", {{"uri", "arm"}, {"timeout", "1s"}, {"executeLocally", true}}, "error compiling action params"},
  };
  for (const auto& c : cases) {
    auto list = Configure(c.name, c.action);
    if (c.error.empty()) {
      ASSERT_TRUE(list.has_value()) << c.name << ": " << list.error().what();
      EXPECT_TRUE(list->at(0).at(c.name).actionFunctions.empty());
      continue;
    }
    ASSERT_FALSE(list.has_value()) << c.name << " " << c.action.dump();
    EXPECT_TRUE(list.error().what().starts_with(c.error)) << list.error().what();
  }
  // A shape that is not a list of objects of actions is refused as a whole.
  EXPECT_FALSE(DecodeActions(json{{"service", json::object()}}).has_value());
  EXPECT_FALSE(DecodeActions(json::array({{{"service", {{"parameters", {{"n", 1}}}}}}})).has_value());
}

TEST(EventActions, RunnablesRunInOrderEachUnderItsOwnLimitAndAFailureDoesNotStopTheRest) {
  auto actioner = std::make_shared<RecordingActioner>();
  auto list = DecodeActions(json::array(
      {{{"service", {{"uri", "/arm/fail"}, {"timeout", "2s"}, {"executeLocally", true}}}},
       {{"control", {{"uri", "/arm/move"}, {"payload", types::internal::EncodeBase64("go")}, {"timeout", "7s"},
                     {"executeLocally", true}}}},
       {{"command", {{"id", "ignored"}, {"timeout", "1s"}}}}}));
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(ConfigureActions(*list, "e1", logging::Nop(), [actioner] { return actioner; }).has_value());
  const auto runnables = CollectLocalActions(*list, "e1");
  ASSERT_EQ(runnables.size(), 2u);
  auto lines = std::make_shared<logging::MemoryOutput>();
  std::vector<LocalRunnable> logged = runnables;
  for (auto& r : logged) {
    r.log = r.log.with_output(lines).with_level(logging::Severity::kTrace);
  }
  RunLocalActions(Context::Background(), logged);

  const auto all = actioner->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].action.URI.ToCanonical(), "/arm/fail");
  EXPECT_EQ(all[1].action.URI.ToCanonical(), "/arm/move");
  EXPECT_EQ(all[1].action.Request, "go");
  EXPECT_GT(all[0].limit, 1s);
  EXPECT_LE(all[0].limit, 2s);
  EXPECT_GT(all[1].limit, 6s);  // counted from its own start
  EXPECT_LE(all[1].limit, 7s);
  const auto failed = tarvo::testing::LogEntriesWith(*lines, "error executing local action");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["action"], "service");
  EXPECT_EQ(failed[0]["timeout"], "2s");
  EXPECT_EQ(tarvo::testing::LogEntriesWith(*lines, "successfully executed local action").size(), 1u);
}

TEST(EventActions, WithoutAnActionerARunnableFails) {
  auto list = Configure("service", {{"uri", "/arm/stow"}, {"timeout", "1s"}, {"executeLocally", true}});
  ASSERT_TRUE(list.has_value());
  Status st = list->at(0).at("service").actionFunctions.at(0)(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().what(), "no actioner available");
}

}  // namespace
}  // namespace tarvo::kinds::events
