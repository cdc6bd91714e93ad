/*
 * Runs value expressions end to end on real interpreters: compile a text, evaluate it, compare the
 * resulting text. The cases cover the choice between arrow function and template, the coercion of
 * results, the order of arguments, fresh provider values, errors and a time limit. The last test
 * evaluates two expressions on one interpreter from two threads to show that imports and run stay
 * together.
 */
#include "corelib/js/eval/eval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/js/host_json.h"

namespace tarvo::js::eval {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::shared_ptr<JSHelper> NewHelper() {
  return std::shared_ptr<JSHelper>(NewPureJSHelper(std::make_shared<SimpleJSTransformCache>()));
}

// The provider keeps its own copy of the document, so it may outlive the case that made it, and
// converts it anew at each call.
Provider Value(const json& v) {
  return [v] { return HostValueFromJson(v); };
}

TEST(ValueExpressions, EvaluateToText) {
  struct Case {
    std::string text;
    json msg;
    std::string want;
    bool arrow;
  };
  // Each case gives the text, the value of msg, the expected result and whether the text counts as
  // an arrow function. For "(msg) => msg.n / 2" with n = 3 the script returns the float 1.5, which
  // becomes text through its JSON form; "as sent" is already a string and so gets no quotes.
  const std::vector<Case> cases = {
      {"(msg) => msg.frame", {{"frame", "base"}}, "base", true},
      {"(msg) => msg.n * 3", {{"n", 1}}, "3", true},
      {"(msg) => msg.n / 2", {{"n", 3}}, "1.5", true},
      {"(msg) => ({a: msg.n, b: [true]})", {{"n", 1}}, R"({"a":1,"b":[true]})", true},
      {"(msg) => msg.missing", json::object(), "", true},
      {"(msg) => null", json::object(), "", true},
      {"(msg)=>msg", "as sent", "as sent", true},
      {"(msg) => msg", {{"k", "v"}}, R"({"k":"v"})", true},
      // Without parentheses around the parameter: plain text.
      {"msg => msg.frame", {{"frame", "base"}}, "msg => msg.frame", false},
      // A parameter list over two lines is no arrow function either.
      {"(msg,\n b) => msg", {{"frame", "base"}}, "(msg,\n b) => msg", false},
      {"robot_${msg.n}", {{"n", 3}}, "robot_3", false},
      {"base_link", {{"n", 3}}, "base_link", false},
      {"`already ${msg.n}`", {{"n", 4}}, "already 4", false},
      {"a`b${msg.n}", {{"n", 5}}, "a`b5", false},
      // A value that looks like code stays a value.
      {"${msg}", "`; throw 1; `", "`; throw 1; `", false},
  };
  // One interpreter serves all the cases, so each evaluation has to replace the msg that the case
  // before it left behind as a global.
  auto helper = NewHelper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto compiled = Compile(c.text, {WithVM(helper), WithArg("msg", Value(c.msg))});
    ASSERT_TRUE(compiled) << compiled.error().what();
    EXPECT_EQ((*compiled)->IsArrow(), c.arrow);
    auto got = (*compiled)->EvalString(Context::Background());
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ValueExpressions, ArrowFunctionsAreCalledWithTheArgumentsInOrder) {
  auto compiled = Compile("  (a, b) => a + '-' + b", {WithArg("a", Value("x")), WithArg("b", Value(2))});
  ASSERT_TRUE(compiled) << compiled.error().what();
  // The leading spaces stay in the script: the pattern allows them, and Compile wraps the text
  // untrimmed.
  EXPECT_EQ((*compiled)->Script(), "(  (a, b) => a + '-' + b)(a,b)");
  auto got = (*compiled)->EvalString(Context::Background());
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, "x-2");
}

TEST(ValueExpressions, TheProviderIsAskedAtEveryEvaluationAndGlobalsAreSeen) {
  int n = 0;
  // The provider counts its own calls. The first evaluation must give 1, which also shows that
  // Compile does not ask for the value.
  auto compiled = Compile("${robot.callsign}/${msg}", {WithGlobal("robot", vm::HostMap{{"callsign", "rover"}}),
                                                       WithArg("msg", [&] { return vm::HostValue(++n); })});
  ASSERT_TRUE(compiled) << compiled.error().what();
  EXPECT_EQ((*compiled)->EvalString(Context::Background()).value_or("?"), "rover/1");
  EXPECT_EQ((*compiled)->EvalString(Context::Background()).value_or("?"), "rover/2");
}

TEST(ValueExpressions, FailuresOfCompilationAndEvaluation) {
  // An unfinished member access, a surplus closing brace and an unclosed placeholder: each must
  // fail in Compile, before any evaluation.
  for (const std::string text : {"(msg) => msg.", "(msg) => { return ; ; }}", "${msg"}) {
    SCOPED_TRACE(text);
    auto compiled = Compile(text, {WithArg("msg", Value(1))});
    ASSERT_FALSE(compiled);
    EXPECT_TRUE(std::string(compiled.error().what()).starts_with("invalid value expression: ")) << compiled.error().what();
  }
  // A thrown error and a script that never ends (bounded by the context).
  auto thrown = Compile("(msg) => { throw new Error('no frame'); }", {WithArg("msg", Value(1))});
  ASSERT_TRUE(thrown);
  auto failed = (*thrown)->EvalString(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_NE(std::string(failed.error().what()).find("no frame"), std::string::npos) << failed.error().what();

  // Compile succeeds because it checks the syntax without running the loop.
  auto endless = Compile("(msg) => { for (;;) {} }", {WithArg("msg", Value(1))});
  ASSERT_TRUE(endless);
  // Without this limit EvalString would not return, since the script has no end of its own.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto stopped = (*endless)->EvalString(ctx);
  cancel();
  ASSERT_FALSE(stopped);
  // Both kinds are accepted; they are found as the cause inside the execution error that wraps
  // them.
  EXPECT_TRUE(stopped.error().is(ErrExecutionTimedOut) || stopped.error().is(ErrExecutionCancelled))
      << stopped.error().what();
}

// Two expressions with the same argument name on one interpreter, evaluated
// from two tasks at once: each sees its own value, never the other's.
TEST(ValueExpressions, ExpressionsSharingAnInterpreterKeepTheirOwnValues) {
  auto helper = NewHelper();
  auto left = Compile("(msg) => msg.side", {WithVM(helper), WithArg("msg", Value({{"side", "left"}}))});
  auto right = Compile("side-${msg.side}", {WithVM(helper), WithArg("msg", Value({{"side", "right"}}))});
  ASSERT_TRUE(left && right);
  // Atomic because both threads count their mismatches in it.
  std::atomic<int> wrong{0};
  auto run = [&](const Compiled& c, const std::string& want) {
    for (int i = 0; i < 200; ++i) {
      // A failed evaluation becomes "?", which matches neither expected text and so counts as
      // wrong too.
      if (c.EvalString(Context::Background()).value_or("?") != want) {
        ++wrong;
      }
    }
  };
  // std::thread copies its arguments; std::cref makes both threads use the compiled objects
  // themselves, which left and right keep alive until the joins.
  std::thread a(run, std::cref(**left), "left");
  std::thread b(run, std::cref(**right), "side-right");
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarvo::js::eval
