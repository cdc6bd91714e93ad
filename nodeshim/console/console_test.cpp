#include "nodeshim/console/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "nodeshim/vm/vm_test_util.h"

namespace tarvo::console {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

struct Recorder final : Printer {
  std::vector<std::pair<std::string, std::string>> lines;
  void Error(std::string_view t) override { lines.emplace_back("error", t); }
  void Log(std::string_view t) override { lines.emplace_back("log", t); }
  void Warn(std::string_view t) override { lines.emplace_back("warn", t); }
};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = std::make_shared<require::Registry>();
    registry->RegisterNativeModule("console", RequireWithPrinter(printer));
    rt->Do([&] {
      require::Enable(registry, *rt);
      ASSERT_TRUE(Enable(*rt));
    });
  }
  std::shared_ptr<Recorder> printer = std::make_shared<Recorder>();
  std::unique_ptr<vm::Runtime> rt = vm::Runtime::New();
};

TEST_F(ConsoleTest, PrintsFormattedTextsToThePrinter) {
  auto got = vm::testing::EvalOn(*rt, "console.log('%s has %d', 'spot', 4, 'legs'); console.log();"
                                      "console.warn('careful'); console.error({}); typeof console.log('x')");
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, vm::HostValue("undefined"));
  EXPECT_THAT(printer->lines, ElementsAre(Pair("log", "spot has 4 legs"), Pair("log", ""), Pair("warn", "careful"),
                                          Pair("error", "[object Object]"), Pair("log", "x")));
}

TEST_F(ConsoleTest, PrintingNeedsUtilFormat) {
  auto got = vm::testing::EvalOn(*rt, "require('util').format = 1; try { console.log('x') } catch (e) { String(e) }");
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, vm::HostValue("TypeError: util.format is not a function"));
}

TEST(ConsoleDefaultTest, TheProcessWideModuleWritesToStandardError) {
  auto rt = vm::Runtime::New();
  ::testing::internal::CaptureStderr();
  rt->Do([&] {
    require::Enable(std::make_shared<require::Registry>(), *rt);
    ASSERT_TRUE(Enable(*rt));
  });
  ASSERT_TRUE(vm::testing::EvalOn(*rt, "console.log('hello', 1)"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} hello 1\n"));
}

}  // namespace
}  // namespace tarvo::console
