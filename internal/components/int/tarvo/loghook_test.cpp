#include "internal/components/int/tarvo/loghook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/manual_clock.h"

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

// The entry is made when the batch is taken, from what the line carried when
// it was logged: its time is the logging call's, not the taking's, and the
// fields are the line's whatever the text holds.
TEST(TarvoLogHook, EntriesAreTheLinesAsLogged) {
  using namespace std::chrono_literals;
  ScopedManualClock clock;
  auto hook = std::make_shared<TarvoLogHook>();
  const auto logged_at = time::Now();
  // Lines as the logger hands them over: with its field text (a "time" text
  // in it wins), a text cut off by a fault, and no text at all.
  hook->Run(logging::Event(logging::Severity::kInfo, R"({"level":"info","n":7,"s":"a\"b")"), logging::Severity::kInfo,
            "plain");
  hook->Run(logging::Event(logging::Severity::kWarn, R"({"level":"warn","time":"2024-01-02T03:04:05.006Z")"),
            logging::Severity::kWarn, "stamped");
  hook->Run(logging::Event(logging::Severity::kError, R"({"level":"error","n":1,"bad":)"), logging::Severity::kError,
            "cut");
  hook->Run(logging::Event(logging::Severity::kDebug), logging::Severity::kDebug, "");
  clock.Advance(90s);
  const auto batch = hook->PopEntries();
  ASSERT_EQ(batch.size(), 4u);

  EXPECT_EQ(batch[0]->time, logging::FormatTimestamp(logged_at));
  EXPECT_EQ(batch[0]->level, "info");
  EXPECT_EQ(batch[0]->message, "plain");
  EXPECT_EQ(batch[0]->fields.size(), 2u);  // "level" is not a field of the entry
  EXPECT_EQ(batch[0]->fields.at("n"), 7);
  EXPECT_EQ(batch[0]->fields.at("s"), "a\"b");

  EXPECT_EQ(batch[1]->time, "2024-01-02T03:04:05.006Z");
  EXPECT_EQ(batch[1]->message, "stamped");
  EXPECT_TRUE(batch[1]->fields.empty());

  EXPECT_EQ(batch[2]->level, "error");
  EXPECT_EQ(batch[2]->fields.at("n"), 1);  // the fields before the fault are kept
  EXPECT_TRUE(batch[2]->fields.contains("err"));

  EXPECT_EQ(batch[3]->time, logging::FormatTimestamp(logged_at));
  EXPECT_EQ(batch[3]->message, "");
  EXPECT_EQ(batch[3]->fields.at("err"), "fields unavailable");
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
