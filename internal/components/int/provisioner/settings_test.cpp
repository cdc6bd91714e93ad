#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "internal/components/int/provisioner/provisioner.h"

namespace tarvo::kinds::provisioner {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A name or recipes directory that cannot be used leaves the default without
// a word; an empty directory is the installed recipes' directory.
TEST(ProvisionerSettings, UnusableNamesAndDirectoriesKeepTheDefaultsSilently) {
  const struct {
    json settings;
    std::string name;
    std::string directory;
  } cases[] = {
      {json{{"name", "p"}, {"recipesDirectory", "/srv/recipes"}}, "p", "/srv/recipes"},
      {json{{"name", ""}, {"recipesDirectory", ""}}, kKind, "recipes"},
      {json{{"name", 3}, {"recipesDirectory", 5}}, kKind, "recipes"},
      {json{{"recipesDirectory", nullptr}}, kKind, "recipes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    auto lines = std::make_shared<logging::MemoryOutput>();
    C component;
    component.SetLog(logging::Logger().with_output(lines).with_level(logging::Severity::kInfo));
    types::v1::ComponentConfig config;
    config.Settings = std::make_shared<const json>(c.settings);
    ASSERT_TRUE(component.SetConfig(config).has_value());
    EXPECT_EQ(component.InstanceName(), c.name);
    EXPECT_EQ(component.RecipesDirectory(), c.directory);
    EXPECT_TRUE(lines->lines().empty()) << lines->lines().front();
  }
}

// The boot targets are read in order: a target without a text "recipe" is
// logged and skipped, the first entry that is no object ends the reading, and
// "retry" and "credentials" given as null are refused like other non-objects.
TEST(ProvisionerSettings, BootTargetsAreReadInOrderUpToTheFirstRefusal) {
  struct Case {
    json targets;  // discarded: no "targetsOnBoot" at all
    std::string error;               // "" when accepted
    std::vector<std::string> lines;  // the messages logged, in order
    std::vector<std::string> recipes;
  };
  const std::string added = "added configuration for target on boot";
  const std::string none = "no targetsOnBoot specified in settings";
  const std::string no_recipe = "missing recipe in targetsOnBoot entry";
  const std::vector<Case> cases = {
      {json(json::value_t::discarded), "", {none}, {}},
      {nullptr, "", {none}, {}},
      {json{{"recipe", "a"}}, "", {none}, {}},
      {json::array({{{"recipe", "a"}, {"params", "x"}}, {{"recipe", nullptr}}, {{"recipe", "b"}, {"params", {{"k", 1}}}}}),
       "",
       {added, no_recipe, added},
       {"a", "b"}},
      {json::array({{{"recipe", "a"}}, {{"recipe", 7}}, 5, {{"recipe", "c"}}}),
       "unable to extract target settings",
       {added, no_recipe},
       {}},
      {json::array({{{"recipe", "a"}, {"retry", nullptr}}}), "retry must be an object",
       {"error parsing retry policy in target on boot"}, {}},
      {json::array({{{"recipe", "a"}, {"credentials", nullptr}}}), "credentials must be an array",
       {"error parsing credentials in target on boot"}, {}},
      {json::array({{{"recipe", ""}}}), "empty target file path", {"error validating target on boot"}, {}},
  };
  for (const auto& c : cases) {
    json settings = json::object();
    if (!c.targets.is_discarded()) {
      settings["targetsOnBoot"] = c.targets;
    }
    SCOPED_TRACE(settings.dump());
    auto lines = std::make_shared<logging::MemoryOutput>();
    C component;
    component.SetLog(logging::Logger().with_output(lines).with_level(logging::Severity::kTrace));
    types::v1::ComponentConfig config;
    config.Settings = std::make_shared<const json>(settings);
    const auto set = component.SetConfig(config);
    if (c.error.empty()) {
      ASSERT_TRUE(set.has_value()) << set.error().what();
      std::vector<std::string> recipes;
      for (const auto& t : component.TargetsOnBoot()) {
        recipes.push_back(t.TargetRecipeFilePath);
      }
      EXPECT_EQ(recipes, c.recipes);
    } else {
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().what(), c.error);
    }
    std::vector<std::string> messages;
    for (const auto& line : lines->lines()) {
      messages.push_back(json::parse(line)["msg"]);
    }
    EXPECT_EQ(messages, c.lines);
  }
  // Params are kept only as an object.
  C component;
  types::v1::ComponentConfig config;
  config.Settings = std::make_shared<const json>(json{
      {"targetsOnBoot", json::array({{{"recipe", "a"}, {"params", "x"}}, {{"recipe", "b"}, {"params", {{"k", 1}}}}})}});
  ASSERT_TRUE(component.SetConfig(config).has_value());
  ASSERT_EQ(component.TargetsOnBoot().size(), 2u);
  EXPECT_TRUE(component.TargetsOnBoot()[0].TargetRecipeParams.is_null());
  EXPECT_EQ(component.TargetsOnBoot()[1].TargetRecipeParams, (json{{"k", 1}}));
}

TEST(ProvisionerSettings, RetryPolicies) {
  struct Case {
    std::string retry;  // JSON, or "" for absent
    std::string error;  // "" when accepted
    retryPolicy want = {};
  };
  const std::vector<Case> cases = {
      {"", "", {1, 30s, 5min}},
      {R"({"maxAttempts": -1, "initialDelay": "1s", "maxDelay": "1s"})", "", {-1, 1s, 1s}},
      {R"({"maxAttempts": 3.0})", "", {3, 30s, 5min}},
      {R"({"maxAttempts": 0})", "retry maxAttempts must be a positive integer, or -1 for unlimited retries, got 0"},
      {R"({"maxAttempts": 2.5})", "retry maxAttempts must be a positive integer, or -1 for unlimited retries, got 2.5"},
      {R"({"maxAttempts": "3"})", "retry maxAttempts must be a positive integer, or -1 for unlimited retries, got \"3\""},
      {R"({"initialDelay": "0s"})", "retry initialDelay must be positive, got 0s"},
      {R"({"initialDelay": 30})", "retry initialDelay must be a duration string, got 30"},
      {R"({"maxDelay": "soon"})", ""},  // error text from the duration parser, checked below
      {R"({"initialDelay": "1m", "maxDelay": "10s"})", "retry maxDelay (10s) must not be shorter than initialDelay (1m0s)"},
      {R"([1])", "retry must be an object"},
  };
  for (const auto& c : cases) {
    const json doc = c.retry.empty() ? json() : json::parse(c.retry);
    auto policy = parseRetryPolicy(c.retry.empty() ? nullptr : &doc);
    if (c.retry == R"({"maxDelay": "soon"})") {
      ASSERT_FALSE(policy);
      EXPECT_TRUE(policy.error().what().starts_with("retry maxDelay: ")) << policy.error().what();
      continue;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(policy) << c.retry;
      EXPECT_EQ(policy.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(policy) << c.retry << ": " << policy.error().what();
    EXPECT_EQ(policy->MaxAttempts, c.want.MaxAttempts);
    EXPECT_EQ(policy->InitialDelay, c.want.InitialDelay);
    EXPECT_EQ(policy->MaxDelay, c.want.MaxDelay);
  }
}

TEST(ProvisionerSettings, RetryDelaysGrowWithinBounds) {
  const retryPolicy policy{-1, 1s, 10s};
  for (int k = 0; k < 8; ++k) {
    for (int i = 0; i < 20; ++i) {
      const auto d = retryDelay(policy, k);
      EXPECT_GE(d, 1s);
      EXPECT_LE(d, std::min<std::chrono::nanoseconds>(10s, std::chrono::seconds(1LL << k)));
    }
  }
  EXPECT_EQ(retryDelay({-1, 2s, 2s}, 5), 2s);
}

TEST(ProvisionerSettings, CredentialReferencesAndTargets) {
  struct Case {
    std::string credentials;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"([{"system": "registry", "idParam": "u", "keyParam": "p"}])", ""},
      {R"([{"system": "registry", "keyParam": "p"}])", ""},
      {R"({"system": "x"})", "credentials must be an array"},
      {R"(["x"])", "credential reference must be an object"},
      {R"([{"idParam": "u"}])", "credential reference missing system"},
      {R"([{"system": "registry"}])", "credential reference must set idParam and/or keyParam"},
  };
  for (const auto& c : cases) {
    const json doc = json::parse(c.credentials);
    auto refs = parseCredentialRefs(&doc);
    EXPECT_EQ(refs ? "" : refs.error().what(), c.error) << c.credentials;
  }
  EXPECT_EQ(validate(nullptr).error().what(), "nil target params");
  provisioningTarget target;
  EXPECT_EQ(validate(&target).error().what(), "empty target file path");
  target.TargetRecipeFilePath = "apt";
  EXPECT_TRUE(validate(&target));
  target.Credentials.push_back({"registry", "", ""});
  EXPECT_EQ(validate(&target).error().what(), "credential reference must set idParam and/or keyParam");
}

TEST(ProvisionerSettings, ApplyRequests) {
  auto target = decodeTarget(
      R"({"recipe": "docker-pull", "params": {"image": "x"}, "dryRun": true,
          "credentials": [{"system": "s", "keyParam": "k"}], "retry": {"maxAttempts": 2, "initialDelay": 5}})");
  ASSERT_TRUE(target);
  ASSERT_TRUE(*target);
  EXPECT_EQ((*target)->TargetRecipeFilePath, "docker-pull");
  EXPECT_EQ((*target)->TargetRecipeParams, json({{"image", "x"}}));
  EXPECT_TRUE((*target)->DryRun);
  ASSERT_EQ((*target)->Credentials.size(), 1U);
  EXPECT_EQ((*target)->Credentials[0].KeyParam, "k");
  auto null = decodeTarget("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(*null);
  for (const char* bad : {R"({"retry": {"initialDelay": "10s"}})", R"({"recipe": 7})", R"({"params": []})",
                          R"({"dryRun": "yes"})", "{", R"({"credentials": [{"system": 1}]})"}) {
    EXPECT_FALSE(decodeTarget(bad)) << bad;
  }
}

TEST(ProvisionerOutput, LevelsAndTopics) {
  EXPECT_EQ(determineScriptOutputLogLevel("APPLIED"), "debug");
  EXPECT_EQ(determineScriptOutputLogLevel("noise BM_CONFIG_STEP_0=apt: CHECKING..."), "info");
  EXPECT_EQ(determineScriptOutputLogLevel("BM_CONFIG_STEP_0=apt: UNCHANGED"), "info");
  EXPECT_EQ(determineScriptOutputLogLevel("BM_CONFIG_STEP_0=apt: FAILED - exit status: 1"), "error");
  EXPECT_EQ(determineScriptOutputLogLevel("BM_CONFIG_STEP_0=apt: APPLYING... - DRY RUN ONLY"), "warn");
  EXPECT_EQ(determineScriptOutputLogLevel("BM_CONFIG_STEP_0=apt: APPLIED"), "warn");
  EXPECT_EQ(trimRecipeFilePath("/x/"), "x");
  EXPECT_EQ(trimRecipeFilePath("//x//"), "/x/");
  EXPECT_EQ(trimRecipeFilePath("apt.target"), "apt.target");
  const std::string time = FormatEntryTime(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1500000000)));
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:01\.5 [+-]\d{4} \S+)"))) << time;
}

}  // namespace
}  // namespace tarvo::kinds::provisioner
