#include "marmalade/router/receiver-group/rg_router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/logging/memory_output.h"
#include "marmalade/router/fake_receiver_test_util.h"
#include "testing/support/log_entries.h"

namespace tarvo::marmalade::router::rg {
namespace {

using Strings = std::vector<std::string>;
const std::string kSource = "/cam/frames?rg=workers";

class RGRouterTest : public ::testing::Test {
 protected:
  RGRouterTest() {
    for (const auto* id : {"a", "b", "c"}) {
      members_.push_back(std::make_shared<FakeReceiver>("p1", id));
    }
  }
  Status join(const std::shared_ptr<FakeReceiver>& rx, const std::string& source = kSource) {
    return router_.RegisterSubscription(ctx_, "p1", "r1", source, rx, {});
  }
  Status route(const std::string& source, const std::string& uid = "u") {
    return router_.RouteMessage(ctx_, MessageOf("p1", "r1", source, uid));
  }
  std::size_t logged(const std::string& text) { return tarvo::testing::LogEntriesWith(*out_, text).size(); }

  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  Context ctx_ = logging::Insert(Context::Background(), logging::Root().with_output(out_));
  AgentRGRouter router_;
  std::vector<std::shared_ptr<FakeReceiver>> members_;
};

TEST_F(RGRouterTest, EachMessageReachesExactlyOneMemberAndAllOfThemAreSharedOut) {
  for (const auto& rx : members_) {
    ASSERT_TRUE(join(rx));
  }
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(route(kSource, "m" + std::to_string(i)));
  }
  // The member that has waited longest takes the next message.
  for (const auto& rx : members_) {
    EXPECT_EQ(rx->count(), 10u) << rx->SubscriberID();
  }
  EXPECT_EQ(members_[1]->got().front(), kSource + "#m1");

  // A stopped member is passed over; one that left gets nothing; the others
  // take every message.
  members_[0]->stopped = true;
  ASSERT_TRUE(router_.RemoveSubscription(ctx_, "p1", "r1", kSource, members_[1], {}));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(route(kSource));
  }
  EXPECT_EQ(members_[0]->count(), 10u);
  EXPECT_EQ(members_[1]->count(), 10u);
  EXPECT_EQ(members_[2]->count(), 20u);
  EXPECT_FALSE(router_.SubscriberHasRoutes("p1", "b"));
  EXPECT_EQ(router_.GetSubscribersBySource(ctx_, "p1", "r1", kSource).size(), 2u);
}

TEST_F(RGRouterTest, AGroupIsTheWholeSourceAndOnlyMessagesOfExactlyThatSourceReachIt) {
  ASSERT_TRUE(join(members_[0]));
  ASSERT_TRUE(join(members_[1], "/cam/frames?rg=others"));
  ASSERT_TRUE(join(members_[2], "/cam/frames?q=1&rg=workers"));
  for (const auto& [source, member] : std::vector<std::pair<std::string, int>>{
           {kSource, 0}, {"/cam/frames?rg=others", 1}, {"/cam/frames?q=1&rg=workers", 2}}) {
    ASSERT_TRUE(route(source)) << source;
    EXPECT_EQ(members_[member]->count(), 1u) << source;
  }
  // Without "rg", or with a group nobody made, no group takes it.
  for (const std::string source : {"/cam/frames", "/cam/frames?rg=nobody"}) {
    const auto routed = route(source);
    ASSERT_FALSE(routed);
    EXPECT_TRUE(routed.error().is(ErrNoReceivers));
  }
  EXPECT_EQ(router_.GetRoutedSources("p1", "r1"),
            (Strings{"/cam/frames?q=1&rg=workers", "/cam/frames?rg=others", kSource}));
  EXPECT_TRUE(router_.RouteMessage(ctx_, message::Telemetry{}).error().is(ErrNilMessage));
}

TEST_F(RGRouterTest, BadAndForeignSubscriptionsChangeNothing) {
  // A source without "rg" belongs to the other routers.
  EXPECT_TRUE(join(members_[0], "/cam/frames"));
  EXPECT_TRUE(router_.RemoveSubscription(ctx_, "p1", "r1", "/cam/frames", members_[0], {}));
  for (const std::string source : {"/cam/frames?rg=", "/cam/frames?rg"}) {
    const auto joined = join(members_[0], source);
    ASSERT_FALSE(joined) << source;
    EXPECT_TRUE(joined.error().is(ErrInvalidGroup));
  }
  EXPECT_EQ(logged("cannot register routing subscriber for receiver group"), 2u);
  EXPECT_FALSE(router_.SubscriberHasRoutes("p1", "a"));
  EXPECT_TRUE(router_.GetRoutedSources("p1", "r1").empty());

  // Joining twice is refused; the member stays once.
  ASSERT_TRUE(join(members_[0]));
  const auto again = join(members_[0]);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrSubscriberExists));
  EXPECT_EQ(router_.GetSubscribersBySource(ctx_, "p1", "r1", kSource).size(), 1u);
  // Leaving a group one is not in is a warning.
  ASSERT_TRUE(router_.RemoveSubscription(ctx_, "p1", "r1", kSource, members_[1], {}));
  EXPECT_EQ(logged("failed to remove subscription from group"), 1u);
}

TEST_F(RGRouterTest, AnEmptyGroupStaysRoutedUntilTerminationDissolvesIt) {
  ASSERT_TRUE(join(members_[0]));
  ASSERT_TRUE(join(members_[1]));
  ASSERT_TRUE(join(members_[2], "/other/topic?rg=w"));
  // Leaving members never make a source idle.
  EXPECT_TRUE(router_.RemoveSubscriber(ctx_, members_[0]).Empty());
  EXPECT_TRUE(router_.RemoveSubscriber(ctx_, members_[1]).Empty());
  EXPECT_TRUE(router_.SourceHasRoutes("p1", "r1", kSource));
  const auto routed = route(kSource);
  ASSERT_FALSE(routed);
  EXPECT_TRUE(routed.error().is(ErrNoActiveReceivers));

  // A newcomer joins the same group; its termination removes the others'
  // routes too and the source is no longer routed.
  ASSERT_TRUE(join(members_[0]));
  ASSERT_TRUE(join(members_[1]));
  const auto group = router_.GetGroupBySource("p1", "r1", kSource);
  ASSERT_NE(group, nullptr);
  ASSERT_TRUE(router_.RemoveSubscription(ctx_, "p1", "r1", kSource, members_[0],
                                         {.receiverGroup = ReceiverGroupUnsubscribeOptions{.terminate = true}}));
  EXPECT_FALSE(router_.SourceHasRoutes("p1", "r1", kSource));
  EXPECT_FALSE(router_.SubscriberHasRoutes("p1", "b"));
  EXPECT_EQ(router_.GetRoutedSources("p1", "r1"), Strings{"/other/topic?rg=w"});
  EXPECT_TRUE(route(kSource).error().is(ErrNoReceivers));
  // A message still handed to the dissolved group gets its cancellation.
  EXPECT_TRUE(group->Send(ctx_, MessageOf("p1", "r1", kSource)).error().is(core::ErrCanceled));
  EXPECT_TRUE(router_.SubscriberHasRoutes("p1", "c"));

  // A disabled source keeps its group but is not routed.
  router_.DisableSource("p1", "r1", "/other/topic?rg=w");
  EXPECT_FALSE(router_.SourceHasRoutes("p1", "r1", "/other/topic?rg=w"));
  EXPECT_TRUE(route("/other/topic?rg=w"));
}

}  // namespace
}  // namespace tarvo::marmalade::router::rg
