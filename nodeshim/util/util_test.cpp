#include "nodeshim/util/util.h"

#include <gtest/gtest.h>

#include "nodeshim/require/require.h"
#include "nodeshim/vm/vm_test_util.h"

namespace tarvo::util {
namespace {

using vm::HostValue;

TEST(FormatTest, DirectivesTakeValuesInOrder) {
  auto rt = vm::Runtime::New();
  rt->Do([&] { require::Enable(std::make_shared<require::Registry>(), *rt); });
  struct Case {
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"'%s=%d', 'a', '7', 'x'", "a=7 x"},
      {"'100%%', 1", "100% 1"},
      {"'100%%'", "100%%"},
      {"'%q', 1", "%q 1"},
      {"'50%'", "50"},
      {"'%d', '1.50'", "1.5"},
      {"'%d', 'x'", "NaN"},
      {"'%j', {b: [1, 'x']}", "{\"b\":[1,\"x\"]}"},
      {"'%s and %s', 'one'", "one and %s"},
      {"'no directives', {}, null", "no directives [object Object] null"},
      {"", ""},
      {"undefined, 1", " 1"},
      {"42", "42"},
      {"'ü%sü', 'ß'", "üßü"},
  };
  for (const auto& c : cases) {
    auto got = vm::testing::EvalOn(*rt, "require('util').format(" + c.args + ")");
    ASSERT_TRUE(got) << c.args << ": " << got.error().what();
    EXPECT_EQ(*got, HostValue(c.want)) << c.args;
  }
}

TEST(FormatTest, JSONStringifyFailuresReachTheScript) {
  auto rt = vm::Runtime::New();
  rt->Do([&] { require::Enable(std::make_shared<require::Registry>(), *rt); });
  auto got = vm::testing::EvalOn(*rt, "var o = {}; o.o = o; try { require('util').format('%j', o) } catch (e) { e.name }");
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, HostValue("TypeError"));
  // Without a usable JSON the directive writes nothing but takes its value.
  got = vm::testing::EvalOn(*rt, "JSON = 1; require('util').format('[%j]', {}, 'rest')");
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, HostValue("[] rest"));
}

TEST(FormatTest, HostSideFormat) {
  auto rt = vm::Runtime::New();
  rt->Do([&] {
    auto a = rt->ToScript("a");
    auto n = rt->ToScript(3);
    auto got = Format(*rt, "%s-%d", {*a, *n});
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(*got, "a-3");
  });
}

}  // namespace
}  // namespace tarvo::util
