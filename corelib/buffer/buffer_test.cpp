#include "corelib/buffer/buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corelib/core/task.h"

namespace tarvo::buffer {
namespace {

using namespace std::chrono_literals;

TEST(InfiniteBufferedChannel, ItemsPutWithoutAReaderArriveInOrder) {
  auto [ctx, cancel] = WithCancel(Context());
  auto buf = NewInfiniteBufferedChannel<int>(ctx);
  for (int i : {1, 2, 3}) {
    ASSERT_TRUE(buf->send(i));
  }
  for (int want : {1, 2, 3}) {
    EXPECT_EQ(buf->receive(ctx).value(), want);
  }
}

TEST(InfiniteBufferedChannel, AMillionItemsAreAcceptedWithoutAReader) {
  auto [ctx, cancel] = WithCancel(Context());
  auto buf = NewInfiniteBufferedChannel<int>(ctx);
  constexpr int kItems = 1'000'000;
  for (int i = 0; i < kItems; ++i) {
    ASSERT_TRUE(buf->send(i));  // never waits: there is no reader yet
  }
  EXPECT_EQ(buf->size(), std::size_t{kItems});
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(buf->receive(ctx).value(), i);
  }
}

TEST(InfiniteBufferedChannel, ClearDropsEverythingNotYetTaken) {
  auto [ctx, cancel] = WithCancel(Context());
  auto buf = NewInfiniteBufferedChannel<int>(ctx);
  for (int i = 0; i < 5; ++i) {
    buf->send(i);
  }
  buf->clear();
  buf->send(99);
  EXPECT_EQ(buf->receive(ctx).value(), 99) << "none of the five cleared items is received";
  EXPECT_FALSE(buf->try_receive().has_value());
}

TEST(InfiniteBufferedChannel, ClosingTheInputDrainsThenReportsClosed) {
  auto [ctx, cancel] = WithCancel(Context());
  auto buf = NewInfiniteBufferedChannel<std::string>(ctx);
  buf->send("a");
  buf->send("b");
  buf->close();
  EXPECT_EQ(buf->receive(ctx).value(), "a");
  EXPECT_EQ(buf->receive(ctx).value(), "b");
  EXPECT_FALSE(buf->receive(ctx).has_value());
  EXPECT_FALSE(ctx.done()) << "closed by its producer, not by the context";
}

TEST(InfiniteBufferedChannel, EndingTheContextStopsTheBuffer) {
  auto [ctx, cancel] = WithCancel(Context());
  auto buf = NewInfiniteBufferedChannel<int>(ctx);
  buf->send(1);
  buf->send(2);
  auto [reader_ctx, unused] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(buf->receive(reader_ctx).has_value()) << "items not yet received are gone";
  EXPECT_FALSE(buf->send(3)) << "a put after the end is refused, never held";
}

TEST(InfiniteBufferedChannel, ABlockedReaderWakesWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Context());
  auto buf = NewInfiniteBufferedChannel<int>(ctx);
  std::atomic<bool> closed{false};
  Task reader(Context(), [&](const Context&) { closed = !buf->receive().has_value(); });
  std::this_thread::sleep_for(10ms);
  cancel();
  reader.wait();
  EXPECT_TRUE(closed.load());
}

}  // namespace
}  // namespace tarvo::buffer
