// "apply" as the platform calls it: through the double's service stream, the
// agent's service receiver and the inward service router.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "testing/agent_harness.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::provisioner {
namespace {

using namespace tarvo::kinds::service_receiver::testutil;
using nlohmann::json;
using tarvo::testing::AgentHarness;

TEST(ProvisionerThroughThePlatform, ApplyAnswersWithEachStepAndTheOutcome) {
  auto agent = AgentHarness::Start();
  ASSERT_TRUE(agent.has_value()) << agent.error().what();
  auto& platform = (*agent)->platform();
  registry::Register((*agent)->context(), std::shared_ptr<auth::Auther>(std::make_shared<FixedAuther>("t")));
  const tarvo::testing::TempDir recipes;
  tarvo::testing::WriteFile(recipes / "hello.target",
                            "#!/usr/bin/env sh\ncheck() { CHANGE_REQUIRED=1; }\napply() { echo hello; }\n");
  ASSERT_TRUE((*agent)
                  ->PushSettings({{{"id", "provisioner"}, {"enabled", true}, {"settings", {{"recipesDirectory", recipes.path()}}}},
                                  {{"id", "service-receiver"}, {"enabled", true}, {"settings", {{"name", "rx"}}}}})
                  .has_value());
  ASSERT_TRUE((*agent)->WaitForState("service-receiver:rx", "running"));
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    auto r = (*agent)->Call("provisioner", "apply", R"({"recipe": "hello"})");
    return r.has_value() && !r->empty() && r->back().Status == types::CallableStatusSuccess;
  }));
  ASSERT_TRUE(platform.WaitForOpenStreams(kRegister, 1, tarvo::testing::kTestWait));

  auto header = Header("apply", pb::ALL);
  header.mutable_source()->mutable_path()->set_project(AgentHarness::kProject);
  header.mutable_source()->mutable_path()->set_callsign(AgentHarness::kCallsign);
  header.mutable_source()->mutable_path()->set_component("provisioner");
  ASSERT_TRUE(platform.Push(kRegister, Heartbeat()).has_value());
  ASSERT_TRUE(platform.Push(kRegister, Request("a1", header, R"({"recipe": "hello"})")).has_value());
  ASSERT_TRUE(platform.Push(kRegister, Request("a2", header, R"({"recipe": ""})")).has_value());

  auto sent = [&] {
    std::vector<pb::ResponseChannelMessage> out;
    for (auto& message : platform.Received<pb::ResponseChannelMessage>(kRegister)) {
      if (!message.has_heartbeat()) {
        out.push_back(std::move(message));
      }
    }
    return out;
  };
  auto finished = [&](const std::string& tx) {
    for (const auto& s : Summaries(sent(), tx)) {
      if (s.starts_with("result ")) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return finished("a1") && finished("a2"); }));
  std::vector<std::string> steps;
  for (const auto& s : Summaries(sent(), "a1")) {
    if (s.starts_with("return ")) {
      steps.push_back(json::parse(s.substr(7)).at("message"));
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"BM_CONFIG_STEP_0=hello: CHECKING...", "BM_CONFIG_STEP_0=hello: APPLYING...",
                                             "BM_CONFIG_STEP_0=hello: APPLIED"}));
  EXPECT_EQ(Summaries(sent(), "a1").back(), "result COMPLETE_SUCCESS");
  const auto bad = Summaries(sent(), "a2");
  ASSERT_FALSE(bad.empty());
  EXPECT_NE(bad.back().find("invalid target created from request; err: empty target file path"), std::string::npos)
      << bad.back();
}

}  // namespace
}  // namespace tarvo::kinds::provisioner
