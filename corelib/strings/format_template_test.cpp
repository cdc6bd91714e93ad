/*
 * Checks the filled text and the argument_used flag for good and malformed directives, then the
 * suffix that FormatTemplate adds.
 */
#include "corelib/strings/format_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::strings {
namespace {

// In "%n%d%d" the unknown verb n still takes the argument, so both d directives find none. In
// "%[1" the bracket is never closed, and the last byte, 1, is shown as the verb.
TEST(FormatTemplate, FillsDirectivesAndMarksTheRest) {
  struct Case {
    std::string tmpl;
    std::string want;
    bool used;
  };
  const std::vector<Case> cases = {
      {R"({"$id":"%s","type":"string"})", R"({"$id":"/a/b","type":"string"})", true},
      {"%[1]s and %[1]s", "/a/b and /a/b", true},
      {"100%% of %s", "100% of /a/b", true},
      // Directives that would read memory as a C format stay plain text.
      {"%n%d%d", "%!n(string=/a/b)%!d(MISSING)%!d(MISSING)", true},
      {"%s%s", "/a/b%!s(MISSING)", true},
      {"%[2]s", "%!s(BADINDEX)", false},
      {"%[1", "%!1(BADINDEX)", false},
      {"tail %", "tail %!(NOVERB)", false},
      {"", "", false},
      {"no placeholder", "no placeholder", false},
      {"%%", "%", false},
  };
  for (const auto& c : cases) {
    const FilledTemplate got = FillTemplate(c.tmpl, "/a/b");
    EXPECT_EQ(got.text, c.want) << c.tmpl;
    EXPECT_EQ(got.argument_used, c.used) << c.tmpl;
  }
}

// "%%" prints a percent sign without taking the argument, so the suffix follows it directly.
TEST(FormatTemplate, AppendsTheUnusedArgument) {
  EXPECT_EQ(FormatTemplate("plain", "/x"), "plain%!(EXTRA string=/x)");
  EXPECT_EQ(FormatTemplate("%%", "/x"), "%%!(EXTRA string=/x)");
  EXPECT_EQ(FormatTemplate("id %[1]s", "/x"), "id /x");
}

}  // namespace
}  // namespace tarvo::strings
