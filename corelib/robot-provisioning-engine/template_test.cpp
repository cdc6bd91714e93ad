#include "corelib/robot-provisioning-engine/template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "corelib/robot-provisioning-engine/engine_test_util.h"
#include "corelib/robot-provisioning-engine/recipe.h"

namespace tarvo::robot_provisioning_engine {
namespace {

using nlohmann::json;
using testutil::HostileValues;
using testutil::RunShell;

std::string Render(std::string_view tmpl, const json& vars) {
  auto r = RenderRecipeTemplate(tmpl, vars);
  EXPECT_TRUE(r) << r.error().what();
  return r ? r->text : "";
}

TEST(RecipeTemplate, BodyValuesReachTheShellAsOneUnchangedWord) {
  const tarvo::testing::TempDir dir;
  for (const auto& value : HostileValues()) {
    const std::string script = Render(
        "#!/usr/bin/env sh\n"
        "V={{ v }}\n"
        "printf '%s|' \"$V\"\n"
        "printf '%s|' {{ v }}\n"
        "set -f; for w in {{ v }}; do printf '[%s]' \"$w\"; done\n",
        {{"v", value}});
    auto run = RunShell(script, dir.path());
    EXPECT_EQ(run.exitCode, 0) << script;
    EXPECT_EQ(run.out, value + "|" + value + "|[" + value + "]") << script;
    EXPECT_FALSE(std::filesystem::exists(dir / "PWNED")) << value;
  }
}

TEST(RecipeTemplate, HeaderValuesAreOneScalarAndAddNoKeys) {
  const std::string tmpl =
      "#!/usr/bin/env sh\n"
      "# description: test\n"
      "# host:\n"
      "#   user: {{ user }}\n"
      "#   addr: {{ addr }}\n"
      "# dependencies:\n"
      "#   - name: mkdir\n"
      "#     params:\n"
      "#       directory: {{ dir }}\n"
      "#       path: \"{{ dir }}/raw\"\n"
      "#       count: {{ count }}\n"
      "#       flag: {{ flag }}\n"
      "#       missing: {{ nothing }}\n"
      "echo hi\n";
  for (const auto& value : HostileValues()) {
    const std::string text = Render(tmpl, {{"user", value}, {"addr", value}, {"dir", value}, {"count", 3}, {"flag", true}});
    auto yaml = ReadRecipeHeader(text);
    ASSERT_TRUE(yaml);
    auto details = ExtractRecipeDetailsFromYaml(*yaml);
    ASSERT_TRUE(details) << details.error().what() << "\n" << *yaml;
    EXPECT_EQ(details->Host->User, value);
    EXPECT_EQ(details->Host->Address, value);
    EXPECT_EQ(details->Host->Password, "");
    ASSERT_EQ(details->Dependencies.size(), 1U) << *yaml;
    const json& params = *details->Dependencies[0].Params;
    EXPECT_EQ(params, json({{"directory", value}, {"path", value + "/raw"}, {"count", 3}, {"flag", true},
                            {"missing", ""}}))
        << *yaml;
  }
}

TEST(RecipeTemplate, FiltersAndNames) {
  struct Case {
    std::string tmpl;
    json vars;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"X={{ storage-dir }}", {{"storage-dir", "/data"}}, "X='/data'"},
      {"X={{ unset }}", json::object(), "X=''"},
      {"X={{ suite | default: \"stable\" }}", json::object(), "X='stable'"},
      {"X={{ suite | default: 'stable' }}", {{"suite", ""}}, "X='stable'"},
      {"X={{ suite | default: \"stable\" }}", {{"suite", "dev"}}, "X='dev'"},
      {"X={{ flag | default: true }}", {{"flag", false}}, "X='true'"},
      {"X={{ a | default: b }}", {{"b", "from-b"}}, "X='from-b'"},
      {"X={{ n }} Y={{ f }} Z={{ t }}", {{"n", 42}, {"f", 1.5}, {"t", true}}, "X='42' Y='1.5' Z='true'"},
      {"X={{ v | keep_comment: \"#  \" }}", {{"v", "a\nb\nc"}}, "X='a\n#  b\n#  c'"},
      {"X={{\"lit\"}}", json::object(), "X='lit'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.tmpl, c.vars), c.want) << c.tmpl;
  }
  // keep_comment leaves a header value as it is: it is one scalar already.
  const std::string header = Render("# content: {{ v | keep_comment: \"#   \" }}\n", {{"v", "a\nb"}});
  EXPECT_EQ(header, "# content: \"a\\nb\"\n");
}

TEST(RecipeTemplate, RefusesWhatItCannotRenderSafely) {
  const std::vector<std::string> refused = {
      "{% if x %}y{% endif %}",        // tags are not part of the subset
      "X={{ v | upcase }}",            // nor other filters
      "X={{ v | default }}",           // default needs its argument
      "X={{ v ",                       // not closed
      "X={{ 'a'b' }}",                 // malformed literal
      "X={{ v w }}",                   // not a name
      "echo \"{{ v }}\"",              // inside a double-quoted string
      "echo 'x {{ v }}'",              // inside a single-quoted string
      "echo x # {{ v }}",              // inside a comment
      "cat <<EOF\n{{ v }}\nEOF",       // inside a here-document
      "cat <<-'E'\n\tx\n{{ v }}\n\tE",  // also a quoted and indented one
  };
  for (const auto& tmpl : refused) {
    EXPECT_FALSE(RenderRecipeTemplate(tmpl, {{"v", "x"}})) << tmpl;
  }
  // Quotes that close, escaped quotes, a here-document that has ended and a
  // "#" inside a word leave the next output in a word position.
  const std::vector<std::string> accepted = {
      "echo \"a\" {{ v }}", "echo \\\" {{ v }}", "cat <<EOF\nx\nEOF\necho {{ v }}", "echo a#b {{ v }}",
      "x=$((1 + 2)) {{ v }}", "echo <<< {{ v }}",
  };
  for (const auto& tmpl : accepted) {
    auto r = RenderRecipeTemplate(tmpl, {{"v", "x"}});
    EXPECT_TRUE(r) << tmpl << ": " << r.error().what();
  }
}

// Shell contexts in which a single-quoted word is not one word of data: the
// shell finds the end of a backquoted command before it reads quotes, a
// double quote inside $( ) opens a new string there, arithmetic and ${ }
// read their text in ways of their own, and so on. Every output there fails,
// whatever its value.
TEST(RecipeTemplate, RefusesOutputsInsideSubstitutionsAndExpansions) {
  const std::vector<std::string> refused = {
      "echo `printf '%s' {{ v }}`",                    // backquotes
      "echo \"`printf '%s' {{ v }}`\"",                // backquotes in a string
      "echo $(printf '%s' {{ v }})",                   // $( )
      "echo \"$(printf '%s' \"{{ v }}\")\"",           // a string inside $( ) inside a string
      "echo \"$(printf ')' {{ v }})\"",                // a ")" in quotes does not end $( )
      "echo $(echo a # )\n{{ v }})",                   // nor one in a comment
      "X=$(cat <<EOF\n{{ v }}\nEOF\n)",                // a here-document in $( )
      "echo $(( {{ v }} + 1 ))",                       // arithmetic
      "(( {{ v }} ))",                                 // the arithmetic command
      "echo ${X:-{{ v }}}",                            // ${ }
      "echo \"${X:-{{ v }}}\"",
      "echo \\{{ v }}",                                // an escaped quote would open none
      "echo ${{ v }}",                                 // $'...' in some shells
      "cat <<{{ v }}\nx\n",                            // a delimiter
      "cat << {{ v }}\nx\n",
      "cat <<-E{{ v }}\nx\n",
      "X='\n{{ v }}\n'",                               // a string over lines
      "echo \"a\nb {{ v }}\"",
      "echo $'a\\' {{ v }}'",                          // shells end $'...' at different quotes
      "echo \"$(case a in a) echo \"{{ v }}\";; esac)\"",  // a case pattern's ")" does not end $( )
      "echo \"${X:-\"a\"}\"\nY={{ v }}",               // quotes inside ${ }: not followed any further
      "(( x << 1 ))\nY={{ v }}",                       // "((" read as two subshells would open a here-document
      "echo $((a) b)\nY={{ v }}",
      "[[ {{ v }} -eq 1 ]]",                           // bash evaluates -eq operands as arithmetic
      "if [[ -n \"$A\" && {{ v }} -gt 0 ]]; then :; fi",
      "let x=1\nY={{ v }}",                            // arithmetic on arguments: not followed further
      "declare -i N\nY={{ v }}",
      "local -ri N\nY={{ v }}",
  };
  for (const auto& tmpl : refused) {
    for (const auto& value : HostileValues()) {
      EXPECT_FALSE(RenderRecipeTemplate("#!/usr/bin/env sh\n" + tmpl, {{"v", value}})) << tmpl << "\nvalue: " << value;
    }
  }
}

// Where the shell is back in its own commands after a substitution,
// expansion, comment or here-document, an output renders, and the shell
// reads the value back unchanged without running any of it.
TEST(RecipeTemplate, OutputsAfterSubstitutionsStayData) {
  const std::vector<std::string> prefixes = {
      "A=`printf '%s' x`",
      "A=\"`printf '%s' '\\`'`\"",
      "A=$(printf '%s' \"$(printf ')')\")",
      "A=$(printf '%s' a # ) b\n)",
      "A=$(cat <<EOF\n)\nEOF\n)",
      "A=$(cat <<'EOF'\n`\nEOF\n)",
      "A=$((1 + (2 * 3) << 1))",
      "A=\"${HOME:-/}\" B=${HOME#/}",
      "A=$( (echo sub) )",
      "cat >/dev/null <<EOF\n$(echo ')')\nEOF",
      "cat >/dev/null <<-\"E\"\n\t'\n\tE",
      "A=x\\\nB=y",
      "f() { echo f; }",
      "case x in *[[:space:]]*) ;; esac",
      "if [ 1 -eq 1 ]; then :; fi",
      "[ -n \"$A\" ] && [ 1 -lt 2 ]",
  };
  const tarvo::testing::TempDir dir;
  for (const auto& prefix : prefixes) {
    for (const auto& value : HostileValues()) {
      auto r = RenderRecipeTemplate("#!/usr/bin/env sh\n" + prefix + "\nV={{ v }}\nprintf '%s' \"$V\"\n",
                                    {{"v", value}});
      ASSERT_TRUE(r) << prefix << ": " << r.error().what();
      auto run = RunShell(r->text, dir.path());
      EXPECT_EQ(run.exitCode, 0) << r->text;
      EXPECT_EQ(run.out, value) << r->text;
      EXPECT_FALSE(std::filesystem::exists(dir / "PWNED")) << r->text;
    }
  }
}

// bash reads a variable's value again where it takes it for an arithmetic
// expression or a variable name, and an array subscript in it is expanded
// there, command substitutions included; the same holds for a compound array
// assignment given to declare -a. A quoted word does not help: the value
// itself is read. Values that would run that way are refused, in every
// position, and what remains stays data under bash as under sh. Ordinary
// texts with brackets and dollars (an apt source, a unit file, a Compose file,
// a password) still render.
TEST(RecipeTemplate, ValuesStayDataWhereBashEvaluatesThem) {
  const std::vector<std::string> uses = {
      "N={{ v }}\n(( N > 0 )) || :",
      "N={{ v }}\n[[ $N -gt 0 ]] || :",
      "N={{ v }}\necho $((N + 1))",
      "N={{ v }}\necho \"${!N}\"",
      "N={{ v }}\nx=abc; echo \"${x:N}\"",
      "N={{ v }}\ndeclare -n R=\"$N\"; echo \"$R\"",
      "N={{ v }}\ndeclare -a \"$N\"",
      "a[{{ v }}]=1",
      "declare {{ v }}",
      "declare -a {{ v }}",
      "f() { local {{ v }}; }; f",
      "printf -v {{ v }} x",
      "read {{ v }} </dev/null",
      "[ -v {{ v }} ]",
  };
  const std::vector<std::string> evaluable = {
      "b[$(touch PWNED)]", "b[`touch PWNED`]", "1 + b[$(touch PWNED)]", "a=($(touch PWNED))",
      "a+=([k]=$(touch PWNED))", "x[${HOME@P}]",
  };
  const tarvo::testing::TempDir dir;
  std::vector<std::string> values = HostileValues();
  values.insert(values.end(), evaluable.begin(), evaluable.end());
  for (const auto& use : uses) {
    for (const auto& value : values) {
      auto r = RenderRecipeTemplate("#!/usr/bin/env bash\n" + use + "\n", {{"v", value}});
      if (std::find(evaluable.begin(), evaluable.end(), value) != evaluable.end()) {
        EXPECT_FALSE(r) << use << "\nvalue: " << value;
      }
      if (r) {
        RunShell(r->text, dir.path(), "", "bash");
      }
      EXPECT_FALSE(std::filesystem::exists(dir / "PWNED")) << use << "\nvalue: " << value;
      std::filesystem::remove(dir / "PWNED");
    }
  }
  // Inside brackets of a word, bash expands the value itself where the word
  // is an array element: one with "$" or a backquote is refused there, a
  // plain one is used (here in a pattern).
  EXPECT_FALSE(RenderRecipeTemplate("a[\"k\"{{ v }}]=1", {{"v", "$(touch PWNED)"}}));
  auto pattern = RenderRecipeTemplate("case x2 in x[{{ v }}]) echo match;; esac\n", {{"v", "12"}});
  ASSERT_TRUE(pattern) << pattern.error().what();
  EXPECT_EQ(RunShell(pattern->text, dir.path(), "", "bash").out, "match\n");

  const std::vector<std::string> data = {
      "deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] https://example.invalid/$distro main",
      "[Service]\nExecReload=/bin/kill -HUP $MAINPID\n",
      "services:\n  nav:\n    image: ${REGISTRY}/nav\n    command: [\"run\", \"$(date)\"]\n",
      "p$ss[1]word", "arr[0]", "a=(1 2)",
  };
  for (const auto& value : data) {
    auto r = RenderRecipeTemplate("V={{ v }}\nprintf '%s' \"$V\"\n", {{"v", value}});
    ASSERT_TRUE(r) << value << ": " << r.error().what();
    for (const char* shell : {"sh", "bash"}) {
      EXPECT_EQ(RunShell(r->text, dir.path(), "", shell).out, value) << shell;
    }
  }
}

// The header is read from the template's own header lines: a value in the
// body above them, whatever it holds, is never a header line, and one with a
// line break there is refused outright.
TEST(RecipeTemplate, AValueAboveTheHeaderIsNeitherHeaderNorLineBreaks) {
  const std::string tmpl =
      "#!/usr/bin/env sh\n"
      "LABEL={{ label }}\n"
      "# params:\n"
      "#   label: {compulsory: True}\n"
      "#   note: {default: {{ note }}}\n"
      "CONTENT={{ label }}\n"
      "echo \"$LABEL\"\n";
  const std::string planted = "a\n# params: {}\n# host:\n#   addr: 127.0.0.1:44921\n#   user: probe";
  auto multi = RenderRecipeTemplate(tmpl, {{"label", planted}, {"note", "n"}});
  ASSERT_FALSE(multi);
  EXPECT_NE(std::string(multi.error().what()).find("line 2"), std::string::npos) << multi.error().what();

  // One line that looks like a header line stays body text; the header is the
  // template's, with its value in it.
  auto one = RenderRecipeTemplate(tmpl, {{"label", "# host: {addr: 127.0.0.1:44921, user: probe}"}, {"note", "a\nb"}});
  ASSERT_TRUE(one) << one.error().what();
  EXPECT_EQ(one->header, "# params:\n#   label: {compulsory: True}\n#   note: {default: \"a\\nb\"}\n");
  auto yaml = ReadRecipeHeader(one->header);
  ASSERT_TRUE(yaml);
  auto details = ExtractRecipeDetailsFromYaml(*yaml);
  ASSERT_TRUE(details) << details.error().what();
  EXPECT_EQ(details->Host->Address, "");
  EXPECT_EQ(details->ParamsRequirements.size(), 2U);

  // Below the header a line break is data (file contents carry them).
  auto below = RenderRecipeTemplate("#!/usr/bin/env sh\n# params: {}\nCONTENT={{ c }}\n", {{"c", planted}});
  ASSERT_TRUE(below) << below.error().what();
  EXPECT_EQ(below->header, "# params: {}\n");

  // A "#" line the shell reads as part of a string is no place for a header
  // value: its JSON text would end the string.
  EXPECT_FALSE(RenderRecipeTemplate("#!/usr/bin/env sh\nX='\n# a: {{ v }}\n'\n", {{"v", "'; touch PWNED; '"}}));
}

TEST(RecipeTemplate, MarksTheBytesOfValues) {
  auto r = RenderRecipeTemplate("a {{ v }}\nb", {{"v", "x\ny"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "a 'x\ny'\nb");
  ASSERT_EQ(r->fromValue.size(), r->text.size());
  EXPECT_FALSE(r->fromValue[1]);
  EXPECT_TRUE(r->fromValue[2]);
  EXPECT_TRUE(r->fromValue[4]);  // the value's own line break
  EXPECT_FALSE(r->fromValue[7]);  // the template's
}

}  // namespace
}  // namespace tarvo::robot_provisioning_engine
