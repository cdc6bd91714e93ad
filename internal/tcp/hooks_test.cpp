#include "internal/tcp/hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/support/temp_dir.h"

namespace tarvo::tcp {
namespace {

using namespace std::chrono_literals;

ServiceReply Reply(std::string txid, std::string payload) {
  return {.txid = std::move(txid), .status = ReplyStatus::kDone, .payload = std::move(payload), .msg = ""};
}

TEST(TcpReplyHooks, AReplyReachesOnlyAWaitingCallOfItsTransaction) {
  ReplyHooks hooks;
  EXPECT_FALSE(hooks.Offer(Reply("a", "1"))) << "no call: dropped";
  auto a = hooks.Add("a");
  auto b = hooks.Add("b");
  EXPECT_FALSE(hooks.Offer(Reply("a", "early"))) << "a call that is not waiting misses it";

  std::atomic<bool> taken{false};
  std::optional<ServiceReply> got;
  std::thread waiter([&] {
    got = a->Wait(Context::Background(), std::chrono::steady_clock::now() + 30s);
    taken = true;
  });
  ASSERT_TRUE(testing::Eventually([&] { return taken || hooks.Offer(Reply("a", "2")); }, 10s));
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, "2") << "the early reply was not kept";
  EXPECT_FALSE(hooks.Offer(Reply("b", "x"))) << "b is not waiting";

  hooks.Remove(a);
  std::thread again([&] { got = a->Wait(Context::Background(), std::chrono::steady_clock::now() + 50ms); });
  again.join();
  EXPECT_FALSE(got.has_value()) << "a removed call times out";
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
