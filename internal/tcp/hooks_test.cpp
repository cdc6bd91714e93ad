#include "internal/tcp/hooks.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/support/temp_dir.h"

namespace tarvo::tcp {
namespace {

using namespace std::chrono_literals;

ServiceReply Reply(std::string txid, std::string payload) {
  return {.txid = std::move(txid), .status = ReplyStatus::kDone, .payload = std::move(payload), .msg = ""};
}

TEST(TcpReplyHooks, RepliesReachTheCallOfTheirTransactionInOrderAndAreDroppedWithoutOne) {
  ReplyHooks hooks;
  const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  EXPECT_FALSE(hooks.Offer(Reply("a", "0"))) << "no call: dropped";
  auto a = hooks.Add("a");
  auto b = hooks.Add("b");
  // Offered while the call is busy elsewhere: kept, in order.
  EXPECT_TRUE(hooks.Offer(Reply("a", "1")));
  EXPECT_TRUE(hooks.Offer(Reply("a", "2")));
  auto first = a->Wait(Context::Background(), soon());
  auto second = a->Wait(Context::Background(), soon());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->payload, "1");
  EXPECT_EQ(second->payload, "2");
  EXPECT_FALSE(a->Wait(Context::Background(), soon())) << "nothing else came";
  EXPECT_FALSE(b->Wait(Context::Background(), soon())) << "the other transaction got none";

  // A reply offered while the call waits wakes it.
  std::optional<ServiceReply> got;
  std::thread waiter([&] { got = a->Wait(Context::Background(), std::chrono::steady_clock::now() + 30s); });
  EXPECT_TRUE(hooks.Offer(Reply("a", "3")));
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, "3");

  // A device flooding one call fills its bound; the rest is dropped.
  for (std::size_t i = 0; i < kMaxKeptReplies; ++i) EXPECT_TRUE(hooks.Offer(Reply("b", std::to_string(i))));
  EXPECT_FALSE(hooks.Offer(Reply("b", "over")));

  hooks.Remove(a);
  EXPECT_FALSE(hooks.Offer(Reply("a", "late"))) << "a removed call takes nothing";
}

TEST(TcpReplyHooks, AWaitEndsWithItsContext) {
  ReplyHooks hooks;
  auto hook = hooks.Add("t");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Whichever comes first, the wait or the end, the wait returns.
  std::thread ender([cancel = cancel] {
    cancel();
  });
  EXPECT_FALSE(hook->Wait(ctx, std::chrono::steady_clock::now() + 60s).has_value());
  EXPECT_TRUE(ctx.done());
  ender.join();
  EXPECT_FALSE(hook->Wait(ctx, std::chrono::steady_clock::now() + 60s).has_value())
      << "an ended context returns at once";
}

}  // namespace
}  // namespace tarvo::tcp
