/*
 * Checks the dump of every thread, and its text form, against the live test process, so the thread
 * counts are lower bounds and not exact values.
 */
#include "corelib/diagnostics/stacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace tarvo::diagnostics {
namespace {

// Three parked threads plus the test's own make the expected four. The latch holds back the count
// and the dump until all three run.
TEST(Stacks, EveryThreadGetsABlockAndBlocksAreSeparatedByAnEmptyLine) {
  std::atomic<bool> stop{false};
  std::latch started(3);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      started.count_down();
      stop.wait(false);
    });
  }
  started.wait();
  const std::size_t count = ThreadCount();
  EXPECT_GE(count, 4u);
  const std::string dump = AllStacks();
  stop = true;
  stop.notify_all();
  std::size_t blocks = 0;
  // Starting at 0 counts the first block, which has no separator before it.
  for (std::size_t at = 0; at != std::string::npos; at = dump.find("\n\nthread ", at + 1)) {
    ++blocks;
  }
  EXPECT_TRUE(dump.starts_with("thread ")) << dump.substr(0, 100);
  EXPECT_GE(blocks, 4u) << dump;
  EXPECT_NE(dump.find("#0 "), std::string::npos);
  EXPECT_EQ(dump.find("(no answer)"), std::string::npos) << dump;
}

TEST(Stacks, ALongDumpIsCutAndTheHeaderCountsWhatWasWritten) {
  const std::string cut = AllStacks(40);
  EXPECT_EQ(cut.size(), 40u);
  // The explicit length keeps the NULs: the header counts all 6 bytes, the body only "abc".
  const std::string text = StackTraceText(std::string("\0\0abc\0", 6));
  EXPECT_EQ(text, "Stack Trace: 6/524288 Bytes\n\nabc");
  EXPECT_EQ(StackTraceText(std::string(kStackBufferSize, 'x')).substr(0, 34), "Stack Trace: 524288/524288 Bytes\n\n");
}

}  // namespace
}  // namespace tarvo::diagnostics
