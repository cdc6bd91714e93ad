/*
 * Runs TemplateString through the interpreter and checks its results, refusals, time limit,
 * cancellation, isolation and use of the program cache. The fixture registers one tenant (project
 * proj-1, callsign robot-7) in a context that the tests pass on, and the expected identity texts
 * come from those two values. Failures are checked by the common message prefix or the error kind,
 * not by the interpreter's own wording.
 */
#include "internal/config/helpers/template.h"

#include <gtest/gtest.h>

#include <atomic>

#include "corelib-shared/v2/types/component.h"
#include "corelib/js/js.h"
#include "internal/components/dependency/registry/registry.h"

namespace tarvo::config::helpers {
namespace {

class TemplateStringTest : public ::testing::Test {
 protected:
  // scope is already initialized when this body runs, so the registry context can be built on its
  // cancellable one.
  TemplateStringTest() {
    ctx = registry::ContextWithRegistry(scope.first, nullptr);
    registry::Register(ctx, types::NewTenant("proj-1", "robot-7", "arm"));
  }
  ~TemplateStringTest() override { scope.second(); }

  std::pair<Context, CancelFunc> scope = WithCancel(Context());
  Context ctx;
};

TEST_F(TemplateStringTest, EvaluatesTextsAsTemplateLiterals) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Texts such as "admin" and the empty one take the shortcut that returns them as they are. "cost
  // $5" is evaluated because of its "$", and stays the same since only "${" opens a substitution.
  const std::vector<Case> cases = {
      {"${robot.callsign}-uplink", "robot-7-uplink"},
      {"${robot.project}-user", "proj-1-user"},
      {"${tenant.callsign}.${tenant.project}", "robot-7.proj-1"},
      {"admin", "admin"},
      {"", ""},
      {"user@example.com:8080/a b", "user@example.com:8080/a b"},
      // Not plain ASCII: evaluated, and still unchanged.
      {"pässwörd-ü", "pässwörd-ü"},
      {"cost $5", "cost $5"},
      // Escapes are those of a template literal.
      {R"(a\`b)", "a`b"},
      {R"(tab\there)", "tab\there"},
      {R"(back\\slash)", R"(back\slash)"},
      {"${1 + 2}", "3"},
      {"${robot.callsign.toUpperCase()}", "ROBOT-7"},
  };
  for (const auto& c : cases) {
    auto got = TemplateString(ctx, c.text);
    // An ASSERT, because the next line dereferences got, which needs a value.
    ASSERT_TRUE(got) << c.text << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST_F(TemplateStringTest, InjectedValuesAreVisibleUnderTheirNames) {
  // port is injected as a number; the literal's own conversion makes it text.
  auto got = TemplateString(ctx, "${prefix}/${robot.project}/${port}",
                            {WithInjectedValue("prefix", "fleet"), WithInjectedValue("port", 8883)});
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, "fleet/proj-1/8883");

  // Injected after the identity, so an injected "robot" replaces it.
  auto replaced = TemplateString(ctx, "${robot}", {WithInjectedValue("robot", "other")});
  ASSERT_TRUE(replaced) << replaced.error().what();
  EXPECT_EQ(*replaced, "other");
}

TEST_F(TemplateStringTest, FailuresReadFailedToEvaluateTemplate) {
  // The first four are refused by the backquote check before an evaluator exists; the others fail
  // in the interpreter. In the third, two backslashes precede the first backquote: an even count,
  // so it is not escaped.
  const std::vector<std::string> texts = {
      "a`b",                      // closes the literal
      "a`+`b",                    // would be a script of two literals
      R"(a\\`+`b)",               // the backslash is escaped, the backquote is not
      "${`nested`}",              // a nested literal
      R"(\x)",                    // invalid escape
      R"(\u{zz})",                // invalid escape
      "${",                       // unterminated substitution
      "${unknownName}",           // not in reach
      "${robot.nothing.deeper}",  // a failing expression
      "${(() => { throw new Error('boom'); })()}",
  };
  for (const auto& text : texts) {
    auto got = TemplateString(ctx, text);
    // *got is evaluated only when the assertion fails, which is when got does hold a value.
    ASSERT_FALSE(got) << text << " gave " << *got;
    EXPECT_TRUE(got.error().what().starts_with("failed to evaluate template: ")) << got.error().what();
  }
}

TEST_F(TemplateStringTest, ATemplateThatRunsTooLongIsStopped) {
  // Nothing cancels ctx here, so only the time limit can end the loop, and its error kind must
  // survive the added prefix.
  auto got = TemplateString(ctx, "${(() => { for (;;) {} })()}");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().what().starts_with("failed to evaluate template: ")) << got.error().what();
  EXPECT_TRUE(got.error().is(js::ErrExecutionTimedOut)) << got.error().what();
}

TEST_F(TemplateStringTest, ATemplateEndsWithItsContext) {
  auto [ended, end] = WithCancel(ctx);
  end();
  // The text needs a substitution on purpose: a plain one would come back without being evaluated.
  auto got = TemplateString(ended, "${robot.callsign}");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(js::ErrExecutionCancelled)) << got.error().what();
}

TEST_F(TemplateStringTest, TemplatesReachOnlyTheirOwnValues) {
  // Nothing of the host beyond the interpreter's built-ins.
  auto host = TemplateString(ctx, "${typeof require},${typeof process},${typeof console},${typeof load}");
  ASSERT_TRUE(host) << host.error().what();
  EXPECT_EQ(*host, "undefined,undefined,undefined,undefined");

  // What one template leaves behind is gone for the next, even with a shared
  // cache of programs.
  auto cache = std::make_shared<js::SimpleJSTransformCache>();
  // Both assignments must succeed; otherwise the next template would prove nothing about
  // isolation.
  auto left = TemplateString(ctx, "${globalThis.leftover = 'x'}${robot.callsign = 'changed'}", {WithCache(cache)});
  ASSERT_TRUE(left) << left.error().what();
  auto next = TemplateString(ctx, "${typeof leftover}:${robot.callsign}", {WithCache(cache)});
  ASSERT_TRUE(next) << next.error().what();
  EXPECT_EQ(*next, "undefined:robot-7");
}

// Counts the programs asked for and stored.
class CountingCache final : public js::JSTransformCache {
 public:
  // inner does the storing; the counters only record whether each lookup found a program.
  std::optional<vm::Program> Get(const std::string& key) override {
    auto found = inner.Get(key);
    (found ? hits : misses)++;
    return found;
  }
  void Put(const std::string& key, vm::Program program) override {
    ++puts;
    inner.Put(key, std::move(program));
  }
  js::SimpleJSTransformCache inner;
  std::atomic<int> hits{0}, misses{0}, puts{0};
};

TEST_F(TemplateStringTest, TheGivenCacheKeepsCompiledTemplates) {
  auto cache = std::make_shared<CountingCache>();
  for (int i = 0; i < 3; ++i) {
    auto got = TemplateString(ctx, "${robot.callsign}-${robot.project}", {WithCache(cache)});
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(*got, "robot-7-proj-1");
  }
  // The first round misses and stores the program, the other two find it: 1 put and 2 hits for 3
  // calls.
  EXPECT_EQ(cache->puts.load(), 1);
  EXPECT_EQ(cache->hits.load(), 2);

  // Plain texts need no program.
  ASSERT_TRUE(TemplateString(ctx, "plain", {WithCache(cache)}));
  EXPECT_EQ(cache->puts.load(), 1);
}

}  // namespace
}  // namespace tarvo::config::helpers
