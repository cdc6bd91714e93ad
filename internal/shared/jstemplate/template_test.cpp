#include "internal/shared/jstemplate/template.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvo::jstemplate {
namespace {

using namespace std::chrono_literals;

constexpr char kCommandTemplate[] = R"(/usr/bin/env bash -c "cd / ; ${$cmd}")";

TEST(EvalWithTemplate, ValuesEnterAsDataNeverAsSource) {
  // Texts that would run, end the literal or nest a substitution if they
  // were spliced into the script come out exactly as they went in.
  const std::vector<std::string> commands = {
      "echo hi",
      R"(echo "quoted" 'single')",
      "echo `date` ${$cmd} $(id)",
      "`; throw new Error('escaped'); `",
      "\\` + globalThis + \\`",
      "line\nbreak\\n",
  };
  for (const auto& cmd : commands) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto text = EvalWithTemplate(ctx, kCommandTemplate, {{"$cmd", cmd}});
    cancel();
    ASSERT_TRUE(text) << cmd << ": " << text.error().what();
    EXPECT_EQ(*text, "/usr/bin/env bash -c \"cd / ; " + cmd + "\"") << cmd;
  }
}

TEST(EvalWithTemplate, ReadsTheTemplateAsATemplateLiteral) {
  struct Case {
    std::string tmpl;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"", ""},
      {"a`b`c", "a`b`c"},                              // backquotes kept
      {"${$cmd.toUpperCase()}-${1 + 2}", "LS-3"},      // expressions over the values
      {"tab\\there", "tab\there"},                     // the escapes of template literals
      {"`pre-${$cmd}`", "pre-ls"},                     // enclosed already: as it stands
      {"`a` + `b`", "ab"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto text = EvalWithTemplate(ctx, c.tmpl, {{"$cmd", "ls"}});
    cancel();
    ASSERT_TRUE(text) << c.tmpl << ": " << text.error().what();
    EXPECT_EQ(*text, c.want) << c.tmpl;
  }
}

TEST(EvalWithTemplate, FailuresAndNonTextResultsAreErrors) {
  const std::vector<std::string> templates = {"${", "${undefinedName}", "${(() => { throw new Error('x'); })()}",
                                              "`x` && [1] || ``"};
  for (const auto& tmpl : templates) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto text = EvalWithTemplate(ctx, tmpl, {{"$cmd", "ls"}});
    cancel();
    EXPECT_FALSE(text) << tmpl << " gave " << (text ? *text : "");
  }
}

TEST(EvalWithTemplate, ARunawayTemplateIsInterruptedAtTheDeadlineOrTheLimit) {
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 250ms);
    const auto begin = std::chrono::steady_clock::now();
    auto text = EvalWithTemplate(ctx, "${(() => { for (;;) {} })()}", {});
    cancel();
    EXPECT_FALSE(text);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  }
  const auto begin = std::chrono::steady_clock::now();
  auto text = EvalWithTemplate(Context::Background(), "${(() => { for (;;) {} })()}", {}, 250ms);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().what().find("timed out"), std::string::npos) << text.error().what();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

// The command service's default bound of 250 ms holds for the default
// template in this build too (the test build carries the sanitizers), also
// on a machine busy enough that making the interpreter alone takes longer.
TEST(EvalWithTemplate, TheDefaultTemplateFitsInTheDefaultBound) {
  for (int i = 0; i < 5; ++i) {
    auto text = EvalWithTemplate(Context::Background(), kCommandTemplate, {{"$cmd", "uptime"}}, 250ms);
    ASSERT_TRUE(text) << text.error().what();
    EXPECT_EQ(*text, R"(/usr/bin/env bash -c "cd / ; uptime")");
  }
}

}  // namespace
}  // namespace tarvo::jstemplate
