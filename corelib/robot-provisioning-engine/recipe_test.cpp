#include "corelib/robot-provisioning-engine/recipe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support/temp_dir.h"

namespace tarvo::robot_provisioning_engine {
namespace {

using nlohmann::json;

TEST(RecipeHeader, PrefixRuleAndYaml) {
  struct Case {
    std::string text;
    std::string yaml;
  };
  const std::vector<Case> cases = {
      // The prefix is "#" and one space: deeper indentation survives.
      {"#!/usr/bin/env sh\n# description:\n#   word\n#\n# host: {}\n", "description:\n  word"},
      // A tab after "#" makes the prefix "#" and the tab.
      {"#!/usr/bin/env sh\n#\tdescription: x\n#\tparams: {}\n# other: 1\n", "description: x\nparams: {}"},
      // Without a blank after "#" the prefix stays "#".
      {"#description: x\n#host: y\necho\n", "description: x\nhost: y"},
      // "#!" lines are skipped wherever they stand; code before the header is skipped.
      {"echo first\n#!/bin/sh\n# a: 1\n#!x\n# b: 2\nls\n", "a: 1\nb: 2"},
      // No interpreter line: a document marker first.
      {"# ---\n# description: d\n", "---\ndescription: d"},
      {"echo only\n", ""},
  };
  for (const auto& c : cases) {
    auto yaml = ReadRecipeHeader(c.text);
    ASSERT_TRUE(yaml);
    EXPECT_EQ(*yaml, c.yaml) << c.text;
  }
  EXPECT_FALSE(ReadRecipeHeader("# a: 1\n# b: " + std::string(70000, 'x') + "\n"));
}

TEST(RecipeHeader, Decoding) {
  auto details = ExtractRecipeDetailsFromYaml(
      "description: |\n  line one\n  line two\n"
      "params:\n"
      "  package: {compulsory: True}\n"
      "  version:\n"
      "  suite: {compulsory: False, default: stable}\n"
      "  count: {default: 3}\n"
      "  quoted: {default: \"True\"}\n"
      "dependencies:\n"
      "  - name: mkdir.target\n"
      "    params: {directory: /x, deep: {a: [1, two]}}\n"
      "  - name: net/x.target\n"
      "  - name: a.b/c\n");
  ASSERT_TRUE(details) << details.error().what();
  EXPECT_EQ(details->Description, "line one\nline two\n");
  ASSERT_NE(details->Host, nullptr);
  EXPECT_EQ(details->Host->Address, "");
  EXPECT_TRUE(details->ParamsRequirements.at("package").Compulsory);
  EXPECT_FALSE(details->ParamsRequirements.at("version").Compulsory);
  EXPECT_FALSE(details->ParamsRequirements.at("version").Default);
  EXPECT_EQ(*details->ParamsRequirements.at("suite").Default, "stable");
  EXPECT_EQ(*details->ParamsRequirements.at("count").Default, 3);
  EXPECT_EQ(*details->ParamsRequirements.at("quoted").Default, "True");
  ASSERT_EQ(details->Dependencies.size(), 3U);
  EXPECT_EQ(details->Dependencies[0].Name, "mkdir");
  EXPECT_EQ(*details->Dependencies[0].Params, json::parse(R"({"directory":"/x","deep":{"a":[1,"two"]}})"));
  EXPECT_EQ(details->Dependencies[1].Name, "net/x");
  EXPECT_FALSE(details->Dependencies[1].Params);
  EXPECT_EQ(details->Dependencies[2].Name, "a.b/c");

  auto empty = ExtractRecipeDetailsFromYaml("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Dependencies.empty());
  EXPECT_FALSE(ExtractRecipeDetailsFromYaml("a: [1, 2"));
  EXPECT_FALSE(ExtractRecipeDetailsFromYaml("params: {p: {compulsory: maybe}}"));
}

TEST(RecipeHost, LocalAddresses) {
  for (const char* local : {"", "  ", "LocalHost", " 127.0.0.1 ", "::1", "localhost"}) {
    EXPECT_TRUE(IsLocalAddress(local)) << local;
  }
  for (const char* remote : {"localhost:22", "127.0.0.1:2222", "[::1]:22", "robot", "10.0.0.2", "127.0.0.2"}) {
    EXPECT_FALSE(IsLocalAddress(remote)) << remote;
  }
}

TEST(RecipeHost, SSHCommandQuotesAndRefuses) {
  struct Case {
    Host host;
    std::string want;  // empty: refused, "local": empty command
  };
  const std::string base = "ssh -T -o ConnectTimeout=10 -o StrictHostKeyChecking=accept-new";
  const std::vector<Case> cases = {
      {{"bob", "", ""}, "local"},
      {{"bob", "robot", ""}, base + " -- 'bob'@'robot'"},
      {{"bob", "10.0.0.2:2222", ""}, base + " -p 2222 -- 'bob'@'10.0.0.2'"},
      {{"b'o", "robot", "p'w $(x)"}, "SSHPASS='p'\\''w $(x)' sshpass -e " + base + " -- 'b'\\''o'@'robot'"},
      {{"-oProxyCommand=touch PWNED", "robot", ""}, ""},
      {{"bob", "-oProxyCommand=x", ""}, ""},
      {{"bob\n", "robot", ""}, ""},
      {{"bob", "robot:22;x", ""}, ""},
      {{"bob", "robot:", ""}, ""},
  };
  for (const auto& c : cases) {
    auto command = BuildSSHCommand(c.host);
    if (c.want.empty()) {
      EXPECT_FALSE(command) << c.host.User << "@" << c.host.Address;
    } else {
      ASSERT_TRUE(command) << command.error().what();
      EXPECT_EQ(*command, c.want == "local" ? "" : c.want);
    }
  }
}

TEST(RecipeSources, ResolveOrderAndPolicies) {
  const tarvo::testing::TempDir a;
  const tarvo::testing::TempDir b;
  tarvo::testing::WriteFile(a / "apt.target", "first");
  tarvo::testing::WriteFile(b / "apt.target", "second");
  tarvo::testing::WriteFile(b / "apt", "bare");
  {
    SourceSet set;
    set.AddDir(a.path());
    set.AddDir(b.path());
    // "apt" tries "apt" and then "apt.target" in the first source first.
    auto r = set.Resolve("apt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, "first");
    EXPECT_EQ(r->path, "apt.target");
    EXPECT_EQ(set.Resolve("./apt.target")->content, "first");
    set.SetDuplicatePolicy(DuplicatePolicy::DuplicateLastMatch);
    EXPECT_EQ(set.Resolve("apt.target")->content, "second");
    set.SetDuplicatePolicy(DuplicatePolicy::DuplicateError);
    auto both = set.Resolve("apt.target");
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().what(), "multiple recipes matched \"apt.target\": dir:" + a.path() + ":apt.target, dir:" +
                                       b.path() + ":apt.target");
    EXPECT_EQ(set.Resolve("").error().what(), "empty identifier");
    EXPECT_EQ(set.Resolve("nope").error().what(), "recipe not found: nope");
    // A directory source reads below its directory only.
    EXPECT_FALSE(set.Resolve("../" + std::filesystem::path(b.path()).filename().string() + "/apt.target"));
  }
  {
    SourceSet set;
    set.AddBytes({{"./mem.target", "m1"}});
    set.AddDir(a.path());
    set.AddBytes({{"mem.target", "m2"}, {"apt.target", "mem-apt"}});
    set.SetDefaultExtension("target");
    EXPECT_EQ(set.Resolve("mem")->content, "m2");
    EXPECT_EQ(set.Resolve("apt")->content, "mem-apt");  // memory stays first in the order
  }
}

}  // namespace
}  // namespace tarvo::robot_provisioning_engine
