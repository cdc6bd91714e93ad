// The provisioner in the whole agent: the kind of the kind table configured
// as the platform would, "apply" called as the inward service router calls
// it, script output watched as a local subscriber of the inward telemetry
// router.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/provisioner/provisioner.h"
#include "testing/agent_harness.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::provisioner {
namespace {

using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;

std::string Step(const std::string& check, const std::string& apply, const std::string& header = "") {
  return "#!/usr/bin/env sh\n" + header + "check() {\n" + check + "\n}\napply() {\n" + apply + "\n}\n";
}

struct Provisioner : ::testing::Test {
  void SetUp() override {
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started) << started.error().what();
    agent = std::move(*started);
    recipes = std::make_unique<tarvo::testing::TempDir>();
    work = std::make_unique<tarvo::testing::TempDir>();
    Put("ok.target", Step("  echo checking\n  CHANGE_REQUIRED=1", "  echo applying\n  echo done > \"$WORK/ok\"",
                          "# params:\n#   work: {compulsory: True}\n") +
                         "WORK={{ work }}\n");
    Put("fails.target", Step("  CHANGE_REQUIRED=1", "  echo before\n  exit 3\n  echo never"));
  }

  void Put(const std::string& name, const std::string& content) {
    tarvo::testing::WriteFile(*recipes / name, content);
  }

  void Boot(json settings = json::object()) {
    settings["recipesDirectory"] = recipes->path();
    ASSERT_TRUE(agent->PushSettings({{{"id", "provisioner"}, {"enabled", true}, {"settings", settings}}}).has_value());
    ASSERT_TRUE(agent->WaitForState("provisioner:provisioner", "running"));
    // Running once its service is there and the shipped recipes are written.
    ASSERT_TRUE(Eventually([&] {
      auto component = Component();
      return component != nullptr && component->State() == types::v1::ComponentStarted &&
             component->GetCallableDefinition("apply") && std::filesystem::exists(*recipes / "tarvo-agent.target");
    }));
  }

  std::shared_ptr<C> Component() {
    std::shared_ptr<C> found;
    dependency::group::GetAll<types::Sourcer>(agent->context())([&](const std::shared_ptr<types::Sourcer>& member) {
      found = std::dynamic_pointer_cast<C>(member);
      return found == nullptr;
    });
    return found;
  }

  struct Inbox {
    core::Mutex mu;
    std::vector<json> values TARVO_GUARDED_BY(mu);
    std::vector<json> Values() {
      const core::MutexLock lock(mu);
      return values;
    }
  };
  std::shared_ptr<Inbox> Watch(const std::string& local) {
    auto inbox = std::make_shared<Inbox>();
    const Context& ctx = agent->context();
    auto uri = dependency::Get<types::TarvoURIBuilder>(ctx)->FromLocal(local);
    EXPECT_TRUE(uri.has_value());
    // The router keeps the subscription's context: one without the agent's
    // registry, ended (with the subscriptions) before the agent goes.
    auto subscribed = dependency::Get<types::InwardTelemetryRouter>(ctx)->Subscribe(
        watching.first, "viewer", *uri, [inbox](types::TelemetryMessagePtr m) {
          auto value = m->Payload()->Value();
          if (value && std::holds_alternative<json>(**value)) {
            const core::MutexLock lock(inbox->mu);
            inbox->values.push_back(std::get<json>(**value));
          }
        });
    EXPECT_TRUE(subscribed.has_value()) << subscribed.error().what();
    return inbox;
  }

  void TearDown() override {
    if (agent != nullptr) {
      if (auto router = dependency::Get<types::InwardTelemetryRouter>(agent->context())) {
        router->UnsubscribeAll("viewer");
      }
    }
    watching.second();
  }

  std::pair<Context, CancelFunc> watching = WithCancel(Context::Background());
  std::unique_ptr<AgentHarness> agent;
  std::unique_ptr<tarvo::testing::TempDir> recipes;
  std::unique_ptr<tarvo::testing::TempDir> work;
};

// The responses that carry a marker line, without the progress responses a
// slow run puts between them.
std::vector<json> Markers(const std::vector<types::CallableResponse>& responses) {
  std::vector<json> markers;
  for (const auto& r : responses) {
    if (r.Status == types::CallableStatusSuccess && !r.Payload.empty()) {
      markers.push_back(json::parse(r.Payload));
    }
  }
  return markers;
}

std::vector<std::string> Messages(const std::vector<types::CallableResponse>& responses) {
  std::vector<std::string> messages;
  for (const auto& marker : Markers(responses)) {
    messages.push_back(marker.at("message"));
  }
  return messages;
}

TEST_F(Provisioner, ApplyReportsEachMarkerThenTheOutcome) {
  Boot();
  // The shipped recipes are written beside the test's own.
  EXPECT_TRUE(std::filesystem::exists(*recipes / "apt.target"));
  auto responses = agent->Call("provisioner", "apply", json{{"recipe", "ok"}, {"params", {{"work", work->path()}}}}.dump());
  ASSERT_TRUE(responses) << responses.error().what();
  EXPECT_EQ(Messages(*responses), (std::vector<std::string>{"BM_CONFIG_STEP_0=ok: CHECKING...",
                                                            "BM_CONFIG_STEP_0=ok: APPLYING...",
                                                            "BM_CONFIG_STEP_0=ok: APPLIED"}));
  const auto markers = Markers(*responses);
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers[0].at("level"), "info");
  EXPECT_EQ(markers[0].at("fields"), json::object());
  EXPECT_EQ(markers[1].at("level"), "warn");
  EXPECT_EQ(responses->back().Status, types::CallableStatusSuccess);
  EXPECT_EQ(responses->back().Payload, "");
  EXPECT_EQ(tarvo::testing::ReadFile(*work / "ok"), "done\n");

  auto failed = agent->Call("provisioner", "apply", json{{"recipe", "fails"}}.dump());
  ASSERT_TRUE(failed);
  EXPECT_EQ(Messages(*failed).back(), "BM_CONFIG_STEP_0=fails: FAILED - exit status: 3");
  EXPECT_EQ(Markers(*failed).back().at("level"), "error");
  EXPECT_EQ(failed->back().Status, types::CallableStatusFailed);
  EXPECT_EQ(failed->back().Msg, "error executing script: script exit code 3");

  // A marker line that is not UTF-8 still reaches the caller, each stray
  // byte as U+FFFD.
  Put("bytes.target", Step("  printf 'BM_CONFIG_STEP_9=caf\\351 \\377!\\n'", "  true"));
  auto bytes = agent->Call("provisioner", "apply", json{{"recipe", "bytes"}}.dump());
  ASSERT_TRUE(bytes);
  const auto said = Messages(*bytes);
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said[1], "BM_CONFIG_STEP_9=caf\xEF\xBF\xBD \xEF\xBF\xBD!");

  // A dry run checks and applies nothing.
  std::filesystem::remove(*work / "ok");
  auto dry = agent->Call("provisioner", "apply",
                         json{{"recipe", "ok"}, {"dryRun", true}, {"params", {{"work", work->path()}}}}.dump());
  ASSERT_TRUE(dry);
  EXPECT_EQ(Messages(*dry).back(), "BM_CONFIG_STEP_0=ok: APPLIED - DRY RUN ONLY");
  EXPECT_FALSE(std::filesystem::exists(*work / "ok"));
}

TEST_F(Provisioner, BadRequestsGetTheirFailureTexts) {
  Boot();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid request"},
      {"{", "failed to unmarshal request"},
      {R"({"recipe": "ok", "retry": {"initialDelay": "10s"}})", "failed to unmarshal request"},
      // Parameters nested far deeper than any writer accepts: refused, not
      // copied level by level until the stack runs out.
      {R"({"recipe": "ok", "params": {"v": )" + std::string(100000, '[') + std::string(100000, ']') + "}}",
       "failed to unmarshal request; err: json: nested deeper than 512 levels"},
      {R"({"recipe": ""})", "invalid target created from request; err: empty target file path"},
      {"null", "invalid target created from request; err: nil target params"},
      {R"({"recipe": "ok", "credentials": [{"system": "s"}]})",
       "invalid target created from request; err: credential reference must set idParam and/or keyParam"},
      {R"({"recipe": "nope"})", "error executing script: recipe not found: nope"},
      {R"({"recipe": "ok"})", "error executing script: invalid params for config: ok; compulsory param missing: work"},
  };
  for (const auto& [payload, message] : cases) {
    auto responses = agent->Call("provisioner", "apply", payload);
    ASSERT_TRUE(responses) << payload;
    ASSERT_EQ(responses->size(), 1U) << payload;
    EXPECT_EQ(responses->back().Status, types::CallableStatusFailed) << payload;
    EXPECT_EQ(responses->back().Msg, message) << payload;
  }
}

TEST_F(Provisioner, ProgressWhileRunningAndCancellationEndsTheScript) {
  Put("gate.target", Step("  i=0\n  while [ ! -f \"$WORK/open\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                          "  echo $$ > \"$WORK/pid\"",
                          "  :", "# params: {work: {compulsory: True}}\n") +
                         "WORK={{ work }}\n");
  Boot();
  auto call = agent->StartCall("provisioner", "apply", json{{"recipe", "gate"}, {"params", {{"work", work->path()}}}}.dump());
  ASSERT_TRUE(call);
  // On a slow machine a progress response may come before the first marker.
  auto marker = call->queue->receive(call->context);
  while (marker && marker->Status == types::CallableStatusProgress) {
    marker = call->queue->receive(call->context);
  }
  ASSERT_TRUE(marker);
  EXPECT_EQ(json::parse(marker->Payload).at("message"), "BM_CONFIG_STEP_0=gate: CHECKING...");
  auto progress = call->queue->receive(call->context);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->Status, types::CallableStatusProgress);
  EXPECT_TRUE(progress->Msg.starts_with("applying")) << progress->Msg;
  // Cancelling the call ends the script: it never gets past its gate.
  call->end();
  while (call->queue->receive()) {
  }
  tarvo::testing::WriteFile(*work / "open", "");
  EXPECT_TRUE(agent->WaitForLogged({"error executing script and monitoring output"}));
  EXPECT_FALSE(std::filesystem::exists(*work / "pid"));
}

// Recipes that put a value where the shell would not read a single-quoted
// word as one word of data: the apply fails before any script runs, and the
// command hidden in the value never runs.
TEST_F(Provisioner, HostileValuesInsideSubstitutionsNeverRun) {
  const std::string pwned = *work / "PWNED";
  struct Case {
    std::string line;  // the apply line of the recipe
    std::string value;
  };
  const std::vector<Case> cases = {
      {"  echo `printf '%s' {{ name }}` > \"$WORK/out\"", "x` ; touch " + pwned + " ; echo `"},
      {"  echo \"$(printf '%s' \"{{ name }}\")\" > \"$WORK/out\"", "$(touch " + pwned + ")"},
      {"  echo \"$(printf '%s' \"{{ name }}\")\" > \"$WORK/out\"", "`touch " + pwned + "`"},
      {"  echo $(( {{ name }} )) > \"$WORK/out\"", "a[$(touch " + pwned + ")]"},
      {"  echo \"${UNSET:-{{ name }}}\" > \"$WORK/out\"", "$(touch " + pwned + ")"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Put(fmt::format("hostile{}.target", i), Step("  CHANGE_REQUIRED=1", cases[i].line,
                                                "# params: {work: {compulsory: True}, name: {compulsory: True}}\n") +
                                               "WORK={{ work }}\n");
  }
  Boot();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto responses = agent->Call(
        "provisioner", "apply",
        json{{"recipe", fmt::format("hostile{}", i)}, {"params", {{"work", work->path()}, {"name", cases[i].value}}}}
            .dump());
    ASSERT_TRUE(responses) << cases[i].line;
    EXPECT_EQ(responses->back().Status, types::CallableStatusFailed) << cases[i].line;
    EXPECT_NE(responses->back().Msg.find("a value must be a word of its own"), std::string::npos)
        << cases[i].line << ": " << responses->back().Msg;
    EXPECT_FALSE(std::filesystem::exists(pwned)) << cases[i].line;
    EXPECT_FALSE(std::filesystem::exists(*work / "out")) << cases[i].line;
  }
  // The same value as a word of its own is data and the step applies.
  Put("plain.target", Step("  CHANGE_REQUIRED=1", "  printf '%s' \"$NAME\" > \"$WORK/out\"",
                           "# params: {work: {compulsory: True}, name: {compulsory: True}}\n") +
                          "WORK={{ work }}\nNAME={{ name }}\n");
  auto plain = agent->Call("provisioner", "apply",
                           json{{"recipe", "plain"}, {"params", {{"work", work->path()}, {"name", cases[0].value}}}}.dump());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->back().Status, types::CallableStatusSuccess) << plain->back().Msg;
  EXPECT_EQ(tarvo::testing::ReadFile(*work / "out"), cases[0].value);
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

// A script's standard error is kept up to the limit for its log; the rest is
// read (the script never blocks on it) and dropped, and the drop is logged.
TEST_F(Provisioner, StandardErrorIsKeptOnlyUpToTheLimit) {
  Put("noisy.target", Step("  CHANGE_REQUIRED=1",
                           "  head -c 300000 /dev/zero | tr '\\0' e >&2\n  echo applied > \"$WORK/out\"",
                           "# params: {work: {compulsory: True}}\n") +
                          "WORK={{ work }}\n");
  Boot();
  auto component = Component();
  ASSERT_NE(component, nullptr);
  component->SetStderrLimit(1000);
  auto responses =
      agent->Call("provisioner", "apply", json{{"recipe", "noisy"}, {"params", {{"work", work->path()}}}}.dump());
  ASSERT_TRUE(responses);
  EXPECT_EQ(responses->back().Status, types::CallableStatusSuccess) << responses->back().Msg;
  EXPECT_EQ(tarvo::testing::ReadFile(*work / "out"), "applied\n");
  EXPECT_TRUE(agent->WaitForLogged({"script standard error truncated", "299000"}));
  // Under the limit nothing is dropped.
  component->SetStderrLimit(kDefaultStderrLimit);
  ASSERT_TRUE(agent->Call("provisioner", "apply", json{{"recipe", "noisy"}, {"params", {{"work", work->path()}}}}.dump()));
  EXPECT_EQ(agent->Logged({"script standard error truncated"}), 1U);
}

TEST_F(Provisioner, ScriptOutputReachesSubscribers) {
  Boot();
  auto component = Component();
  ASSERT_NE(component, nullptr);
  auto early = component->Subscribe("status/targets/ok/raw");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().what(), "can't subscribe; no such topic: status/targets/ok/raw");
  auto applied = agent->Call("provisioner", "apply", json{{"recipe", "ok"}, {"params", {{"work", work->path()}}}}.dump());
  ASSERT_TRUE(applied);
  ASSERT_EQ(applied->back().Status, types::CallableStatusSuccess) << applied->back().Msg;
  EXPECT_TRUE(agent->SourceDefinitions("provisioner").contains("status/targets/ok/raw"));
  auto raw = Watch("/provisioner/status/targets/ok/raw");
  auto filtered = Watch("/provisioner/status/targets/ok/filtered");
  ASSERT_TRUE(Eventually([&] { return !raw->Values().empty() && !filtered->Values().empty(); }))
      << fmt::format("{}", fmt::join(component->GetSubscribers(), ", "));
  const json entries = raw->Values().back().at("entries");
  std::vector<std::string> messages;
  for (const auto& e : entries) {
    messages.push_back(e.at("message"));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"BM_CONFIG_STEP_0=ok: CHECKING...", "checking",
                                                "BM_CONFIG_STEP_0=ok: APPLYING...", "applying",
                                                "BM_CONFIG_STEP_0=ok: APPLIED"}));
  EXPECT_EQ(entries[1].at("level"), "debug");
  EXPECT_EQ(filtered->Values().back().at("entries").size(), 3U);
  // The aggregate follows every line of the latest run.
  auto agg = Watch("/provisioner/status/agg/filtered");
  ASSERT_TRUE(agent->Call("provisioner", "apply", json{{"recipe", "fails"}}.dump()));
  ASSERT_TRUE(Eventually([&] {
    auto values = agg->Values();
    return !values.empty() && values.back().at("entries").size() == 3U;
  }));
  // Between publications the publisher holds no thread.
  const auto seen = raw->Values().size();
  ASSERT_TRUE(Eventually([&] { return raw->Values().size() > seen; })) << "published each poll interval";
  EXPECT_TRUE(Eventually([] {
    return tarvo::testing::ThreadsNamed([](std::string_view name) { return name == "provisioner"; }) == 0;
  }));
}

TEST_F(Provisioner, BootTargetsRunInOrderWithRetries) {
  Put("flaky.target", Step("  CHANGE_REQUIRED=1",
                           "  echo x >> \"$WORK/flaky\"\n  [ \"$(wc -l < \"$WORK/flaky\")\" -ge 3 ]\n"
                           "  echo flaky >> \"$WORK/order\"",
                           "# params: {work: {compulsory: True}}\n") +
                          "WORK={{ work }}\n");
  Put("second.target", Step("  CHANGE_REQUIRED=1", "  echo second >> \"$WORK/order\"",
                            "# params: {work: {compulsory: True}}\n") +
                           "WORK={{ work }}\n");
  Boot({{"targetsOnBoot",
         {{{"recipe", "flaky"},
           {"params", {{"work", work->path()}}},
           {"retry", {{"maxAttempts", 3}, {"initialDelay", "10ms"}, {"maxDelay", "20ms"}}}},
          {{"recipe", 7}},  // skipped
          {{"recipe", "fails"}, {"retry", {{"maxAttempts", 2}, {"initialDelay", "10ms"}, {"maxDelay", "10ms"}}}},
          {{"recipe", "second"}, {"params", {{"work", work->path()}}}}}}});
  EXPECT_TRUE(agent->WaitForLogged({"successfully applied target on boot", "second"}));
  EXPECT_EQ(agent->Logged({"error applying target on boot; no attempts remaining", "fails", "script exit code 3"}), 1U);
  EXPECT_EQ(agent->Logged({"error applying target on boot; retrying", "fails"}), 1U);
  EXPECT_EQ(agent->Logged({"error applying target on boot; retrying", "flaky"}), 2U);
  EXPECT_EQ(tarvo::testing::ReadFile(*work / "order"), "flaky\nsecond\n");
}

TEST_F(Provisioner, StopEndsARetryWait) {
  Boot({{"targetsOnBoot", {{{"recipe", "fails"}, {"retry", {{"maxAttempts", -1}, {"initialDelay", "1h"}, {"maxDelay", "2h"}}}}}}});
  ASSERT_TRUE(agent->WaitForLogged({"error applying target on boot; retrying"}));
  ASSERT_TRUE(agent->PushSettings(json::array(), "2").has_value());
  EXPECT_TRUE(agent->WaitForLogged({"stopped applying target on boot; component is shutting down"}));
  EXPECT_TRUE(agent->WaitForGone("provisioner:provisioner"));
}

TEST_F(Provisioner, SettingsAreChecked) {
  auto component = std::make_shared<C>();
  types::v1::ComponentConfig config;
  auto set = [&](const json& settings) {
    config.Settings = std::make_shared<const json>(settings);
    return component->SetConfig(config);
  };
  EXPECT_EQ(set({{"targetsOnBoot", {1}}}).error().what(), "unable to extract target settings");
  EXPECT_EQ(set({{"targetsOnBoot", {{{"recipe", "a"}, {"credentials", {{{"system", "s"}}}}}}}}).error().what(),
            "credential reference must set idParam and/or keyParam");
  EXPECT_EQ(set({{"targetsOnBoot", {{{"recipe", "a"}, {"retry", {{"maxAttempts", 0}}}}}}}).error().what(),
            "retry maxAttempts must be a positive integer, or -1 for unlimited retries, got 0");
  ASSERT_TRUE(set({{"name", "p"}, {"targetsOnBoot", {{{"recipe", "a"}}, {{"params", {}}}}}}));
  EXPECT_EQ(component->InstanceName(), "p");
  EXPECT_EQ(component->TargetsOnBoot().size(), 1U);
  EXPECT_EQ(component->RecipesDirectory(), "recipes");
  provisioningTarget target;
  target.TargetRecipeFilePath = "ok";
  target.Credentials = {{"s", "u", ""}};
  auto unstarted = component->applyTarget(Context::Background(), target, nullptr);
  EXPECT_EQ(unstarted.error().what(), "cannot resolve credentials: component not started");
}

TEST_F(Provisioner, CredentialsBecomeParametersAndAreNeverLogged) {
  Put("creds.target", Step("  CHANGE_REQUIRED=1", "  printf '%s' \"$U\" > \"$WORK/user\"\n  printf '%s' \"$P\" > \"$WORK/pass\"",
                           "# params: {work: {compulsory: True}, user: {compulsory: True}, pass: {compulsory: True}}\n") +
                          "WORK={{ work }}\nU={{ user }}\nP={{ pass }}\n");
  Boot();
  const std::string secret = "s3cr'et $(touch PWNED)";
  const json items = {{"credentials", {{"credentials", {{"provisioner", {{"registry", {{"id", "bob"}, {"key", secret}}}}}}}}}};
  // The group is there once a read has opened it.
  ASSERT_TRUE(Eventually([&] {
    agent->Call("provisioner", "apply",
                json{{"recipe", "creds"}, {"credentials", {{{"system", "registry"}, {"keyParam", "pass"}}}}}.dump());
    return agent->PushGroup("credentials", items, "1").has_value();
  }));
  const json request = {{"recipe", "creds"},
                        {"params", {{"work", work->path()}}},
                        {"credentials", {{{"system", "registry"}, {"idParam", "user"}, {"keyParam", "pass"}}}}};
  std::vector<types::CallableResponse> last;
  ASSERT_TRUE(Eventually([&] {
    auto responses = agent->Call("provisioner", "apply", request.dump());
    return responses && responses->back().Status == types::CallableStatusSuccess;
  }));
  EXPECT_EQ(tarvo::testing::ReadFile(*work / "user"), "bob");
  EXPECT_EQ(tarvo::testing::ReadFile(*work / "pass"), secret);
  EXPECT_FALSE(std::filesystem::exists(*recipes / "PWNED"));
  EXPECT_EQ(agent->Logged({"s3cr"}), 0U);
  auto missing = agent->Call("provisioner", "apply",
                             json{{"recipe", "creds"}, {"credentials", {{{"system", "other"}, {"keyParam", "pass"}}}}}.dump());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->back().Msg.starts_with("error executing script: failed to read credentials for system \"other\""))
      << missing->back().Msg;
}

}  // namespace
}  // namespace tarvo::kinds::provisioner
