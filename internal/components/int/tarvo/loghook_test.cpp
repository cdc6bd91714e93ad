#include "internal/components/int/tarvo/loghook.h"

#include <gtest/gtest.h>

#include "corelib-shared/logging/memory_output.h"

namespace tarvo::kinds::tarvo {
namespace {

// A logger whose every line runs the hook.
logging::Logger Hooked(const std::shared_ptr<TarvoLogHook>& hook) {
  return logging::Nop()
      .with_output(std::make_shared<logging::MemoryOutput>())
      .with_level(logging::Severity::kTrace)
      .with_hook(hook->AsHook());
}

TEST(TarvoLogHook, EntriesComeInOrderAndEachBatchOnlyOnce) {
  auto hook = std::make_shared<TarvoLogHook>();
  const auto log = Hooked(hook).with({{"component", "x"}});
  log.info("one", {{"n", 1}});
  log.debug("two");
  auto batch = hook->PopEntries();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]->message, "one");
  EXPECT_EQ(batch[0]->level, "info");
  EXPECT_EQ(batch[0]->fields.at("n"), 1);
  EXPECT_EQ(batch[0]->fields.at("component"), "x");
  EXPECT_EQ(batch[1]->level, "debug");
  EXPECT_TRUE(hook->PopEntries().empty());
  log.warn("three");
  batch = hook->PopEntries();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]->message, "three");
}

TEST(TarvoLogHook, TrimmingKeepsTenThousandWithTheWarningFirst) {
  struct Case {
    std::size_t logged;
    std::size_t kept;
    bool warned;
  };
  for (const Case c : {Case{10000, 10000, false}, Case{10001, 10000, true}, Case{12500, 10000, true}}) {
    SCOPED_TRACE(c.logged);
    auto hook = std::make_shared<TarvoLogHook>();
    const auto log = Hooked(hook);
    for (std::size_t i = 1; i <= c.logged; ++i) {
      log.info(std::to_string(i));
    }
    hook->RotateEntries();
    const auto batch = hook->PopEntries();
    ASSERT_EQ(batch.size(), c.kept);
    if (c.warned) {
      EXPECT_EQ(batch[0]->message, "log buffer grew too large: some log entries will be missing");
      EXPECT_EQ(batch[0]->level, "warn");
      EXPECT_EQ(batch[0]->fields.at("module"), "TarvoLogHook");
      EXPECT_EQ(batch[1]->message, std::to_string(c.logged - 9998));  // the newest 9999
    } else {
      EXPECT_EQ(batch[0]->message, "1");
    }
    EXPECT_EQ(batch.back()->message, std::to_string(c.logged));
  }
}

TEST(TarvoLogHook, ADetachedOrReleasedHookCollectsNothing) {
  auto hook = std::make_shared<TarvoLogHook>();
  const auto log = Hooked(hook);
  log.info("before");
  hook->Detach();
  log.info("after");
  EXPECT_EQ(hook->Size(), 0u);
  hook.reset();
  log.info("released");  // the logger's hook now holds nothing
}

}  // namespace
}  // namespace tarvo::kinds::tarvo
