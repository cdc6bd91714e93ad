/*
 * Drives a route manager over a direct router and a receiver-group router, and checks who gets a
 * message, which sources become idle and what is logged or traced. The fixture registers
 * subscriptions through the manager, sends messages with route, and reads the outcome from two
 * fake receivers, a log kept in memory and a span recorder shared by the manager and the direct
 * router. Registration and removal are finished when the manager returns, so the tests assert at
 * once, without waiting. One test replaces the group router with a router that fails, and the last
 * exercises IdleSources without any router.
 */
#include "marmalade/router/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/tracer/tracer.h"
#include "marmalade/router/direct_router.h"
#include "marmalade/router/fake_receiver_test_util.h"
#include "marmalade/router/receiver-group/rg_router.h"
#include "testing/marmalade/span_recorder.h"
#include "testing/support/log_entries.h"

namespace tarvo::marmalade::router {
namespace {

using Strings = std::vector<std::string>;

using Recorder = tarvo::testing::marmalade::SpanRecorder;

// A router that fails every message with its own error.
class FailingRouter final : public Router {
 public:
  std::vector<std::string> GetRoutedSources(const std::string&, const std::string&) override { return {}; }
  std::vector<ReceiverPtr> GetSubscribersBySource(const Context&, const std::string&, const std::string&,
                                                  const std::string&) override {
    return {};
  }
  Status RegisterSubscription(const Context&, const std::string&, const std::string&, const std::string&,
                              const ReceiverPtr&, const SubscribeOptions&) override {
    // AddSubscriptions returns nothing, so this refusal reaches a test only as a log line.
    return Fail("refused");
  }
  IdleSources RemoveSubscriber(const Context&, const ReceiverPtr&) override { return {}; }
  Status RemoveSubscription(const Context&, const std::string&, const std::string&, const std::string&,
                            const ReceiverPtr&, const UnsubscribeOptions&) override {
    return Ok();
  }
  // Not ErrNoReceivers, so the manager has to pass it on even when another router delivered.
  Status RouteMessage(const Context&, const message::Telemetry&) override { return Fail("boom"); }
  bool SourceHasRoutes(const std::string&, const std::string&, const std::string&) override { return false; }
  bool SubscriberHasRoutes(const std::string&, const std::string&) override { return false; }
};

class RouterTest : public ::testing::Test {
 protected:
  // The body runs after the members below are built, so both objects exist here. The group router
  // gets no provider from the fixture.
  RouterTest() {
    direct_->SetProvider(tracer::NewProvider({spans_}));
    manager_.SetProvider(tracer::NewProvider({spans_}));
  }
  // Counts over the whole test so far, not since the last step: an expected number includes the
  // lines of earlier calls.
  std::size_t logged(const std::string& text) { return tarvo::testing::LogEntriesWith(*out_, text).size(); }
  // The message is local, so a uid filled in by the manager would be lost on return; a test that
  // wants to see one builds the message itself.
  Status route(const std::string& project, const std::string& callsign, const std::string& source,
               const std::string& uid = "u1") {
    auto msg = MessageOf(project, callsign, source, uid);
    return manager_.RouteMessage(ctx_, &msg);
  }

  // Members are initialised in declaration order: the output has to come before the context that
  // logs to it, and both routers before the manager that takes their pointers. The debug level
  // lets tests count debug lines too.
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  Context ctx_ = logging::Insert(Context::Background(),
                                 logging::Root().with_output(out_).with_level(logging::Severity::kDebug));
  std::shared_ptr<Recorder> spans_ = std::make_shared<Recorder>();
  // The filter makes this router pass over sources with an "rg" query, which are left to the group
  // router.
  std::shared_ptr<DirectRouter> direct_ = std::make_shared<DirectRouter>(std::vector<SourceFilter>{NotContainsReceiverGroup});
  std::shared_ptr<rg::AgentRGRouter> groups_ = std::make_shared<rg::AgentRGRouter>();
  RouteManager manager_{{direct_, groups_}};
  // Both receivers belong to p1. Subscriptions are stored under the receiver's own project, which
  // is why AddSubscriptions takes none.
  std::shared_ptr<FakeReceiver> a_ = std::make_shared<FakeReceiver>("p1", "a");
  std::shared_ptr<FakeReceiver> b_ = std::make_shared<FakeReceiver>("p1", "b");
};

TEST_F(RouterTest, AMessageReachesEveryReceiverOfExactlyItsProjectCallsignAndSource) {
  // "comp/topic" and "/comp/topic?x=1" normalise to two sources; "/" cannot
  // be normalised and is left out while the others go on.
  manager_.AddSubscriptions(ctx_, a_, {"r1"}, {"comp/topic", "/", "/comp/topic?x=1"}, {});
  manager_.AddSubscriptions(ctx_, b_, {"r1"}, {"/comp/topic"}, {});
  manager_.AddSubscriptions(ctx_, a_, {"r1"}, {"/comp/topic"}, {});  // again: stored once
  EXPECT_EQ(logged("did not register subscription for source which can not be normalized"), 1u);

  EXPECT_TRUE(route("p1", "r1", "/comp/topic", "m1"));
  EXPECT_TRUE(route("p1", "r1", "/comp/topic?x=1", "m2"));
  // Entries read source#uid. Receiver a registered the plain topic twice, as "comp/topic" and
  // "/comp/topic", yet m1 arrives once because both normalise to the same source.
  EXPECT_EQ(a_->got(), (Strings{"/comp/topic#m1", "/comp/topic?x=1#m2"}));
  EXPECT_EQ(b_->got(), (Strings{"/comp/topic#m1"}));

  // Another project, callsign or query is another source: nobody takes it.
  for (const auto& [project, callsign, source] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"p2", "r1", "/comp/topic"}, {"p1", "r2", "/comp/topic"}, {"p1", "r1", "/comp/topic?x=2"},
           {"p1", "r1", "/comp/other"}}) {
    const auto routed = route(project, callsign, source);
    ASSERT_FALSE(routed) << project << callsign << source;
    EXPECT_TRUE(routed.error().is(ErrNoReceivers));
  }
  // One line per unrouted message, although two routers were asked about it.
  EXPECT_EQ(logged("There is no receiver interested in this source."), 4u);
  // a holds m1 and m2 and b holds m1, so 2 + 1 = 3: the four misses delivered nothing.
  EXPECT_EQ(a_->count() + b_->count(), 3u);

  EXPECT_EQ(manager_.GetRoutedSources("p1", "r1"), (Strings{"/comp/topic", "/comp/topic?x=1"}));
  EXPECT_TRUE(manager_.GetRoutedSources("p1", "nobody").empty());
  EXPECT_EQ(manager_.GetSubscribersBySource(ctx_, "p1", "r1", "/comp/topic")->size(), 2u);
  EXPECT_TRUE(manager_.GetSubscribersBySource(ctx_, "p1", "r1", "/none")->empty());

  // A message without a uid gets one before any router sees it.
  auto msg = MessageOf("p1", "r1", "/comp/topic", "");
  ASSERT_TRUE(manager_.RouteMessage(ctx_, &msg));
  EXPECT_EQ(msg.Uid.size(), 32u);
  EXPECT_EQ(msg.Uid.find_first_not_of("0123456789abcdef"), std::string::npos);
  // b saw the same uid that was written back into msg, so it was set before delivery.
  EXPECT_EQ(b_->got().back(), "/comp/topic#" + msg.Uid);

  message::Telemetry nil;
  // A default-constructed message is refused with the same error as a null pointer.
  EXPECT_EQ(manager_.RouteMessage(ctx_, &nil).error().what(), "nil message");
  EXPECT_EQ(manager_.RouteMessage(ctx_, nullptr).error().what(), "nil message");
}

// The stop is noticed while a message is being routed, and only that message's callsign and source
// are dropped. The caller gets ErrNoReceivers, as if nobody had subscribed.
TEST_F(RouterTest, AStoppedReceiverLosesOnlyTheSubscriptionItWasFoundOn) {
  manager_.AddSubscriptions(ctx_, a_, {"r1"}, {"/s/one", "/s/two"}, {});
  a_->stopped = true;
  const auto routed = route("p1", "r1", "/s/one");
  ASSERT_FALSE(routed);
  EXPECT_TRUE(routed.error().is(ErrNoReceivers));
  EXPECT_EQ(a_->count(), 0u);
  EXPECT_EQ(logged("Receiver is stopping or stopped, couldn't not route message in direct msg route"), 1u);
  EXPECT_EQ(logged("Removed subscription from the router"), 1u);
  EXPECT_FALSE(manager_.SourceHasRoutes("p1", "r1", "/s/one"));
  // No message was routed to this source, so its entry stays although the receiver has stopped.
  EXPECT_TRUE(manager_.SourceHasRoutes("p1", "r1", "/s/two"));
  EXPECT_TRUE(manager_.SubscriberHasRoutes("p1", "a"));
}

TEST_F(RouterTest, RemovingTheLastSubscriberOfASourceMakesItIdle) {
  manager_.AddSubscriptions(ctx_, a_, {"r1", "r2"}, {"/s/one"}, {});
  manager_.AddSubscriptions(ctx_, b_, {"r1"}, {"/s/one"}, {});

  // One of two subscribers leaves: nothing is idle.
  EXPECT_TRUE(manager_.RemoveSubscriptions(ctx_, a_, {"r1"}, {"/s/one"}, {}).Empty());
  // The second leaves; a pair nobody ever routed is idle too.
  const auto idle = manager_.RemoveSubscriptions(ctx_, b_, {"r1"}, {"/s/one", "/s/never"}, {});
  EXPECT_EQ(idle.Callsigns(), Strings{"r1"});
  // Sources come out of a set, so they are sorted rather than in the order passed in.
  EXPECT_EQ(idle.Sources("r1"), (Strings{"/s/never", "/s/one"}));
  EXPECT_FALSE(manager_.SubscriberHasRoutes("p1", "b"));

  // Removals follow the order of the given sources, so the last span is the one for "/s/never". It
  // reports success although b never subscribed to it.
  const auto spans = spans_->Named("DirectRouter.RemoveSubscription");
  ASSERT_FALSE(spans.empty());
  const auto& attrs = spans.back().attributes;
  EXPECT_EQ(attrs.at("tarvo.operation"), tracer::AttributeValue(std::string("RemoveSubscribersBySource")));
  EXPECT_EQ(attrs.at("tarvo.success"), tracer::AttributeValue(true));
  EXPECT_EQ(attrs.at("tarvo.callsign"), tracer::AttributeValue(std::string("r1")));
  EXPECT_EQ(attrs.at("tarvo.projectId"), tracer::AttributeValue(std::string("p1")));
  EXPECT_EQ(attrs.at("tarvo.marmalade.subscriberId"), tracer::AttributeValue(std::string("b")));
  EXPECT_EQ(attrs.at("tarvo.marmalade.telem_message_source"), tracer::AttributeValue(std::string("/s/never")));
  EXPECT_FALSE(spans_->Named("RemoveSubscribersBySource").empty());
  // One span per call, not per source: two calls so far, the second with two sources.
  EXPECT_EQ(spans_->Named("RouterManager.RemoveSubscriptions").size(), 2u);

  // The receiver's remaining subscription goes with it.
  const auto gone = manager_.RemoveSubscriber(ctx_, a_);
  // a already left r1 above, so r2 is the only callsign its removal can make idle.
  EXPECT_EQ(gone.Callsigns(), Strings{"r2"});
  EXPECT_EQ(gone.Sources("r2"), Strings{"/s/one"});
  EXPECT_FALSE(manager_.SubscriberHasRoutes("p1", "a"));
  EXPECT_TRUE(manager_.GetRoutedSources("p1", "r1").empty());
  EXPECT_TRUE(manager_.RemoveSubscriber(ctx_, a_).Empty());
}

// Repeated 50 times so that a registration finishing late would show up as a route left behind.
// One source goes to each router, so both are covered.
TEST_F(RouterTest, ASubscribeFollowedAtOnceByAnUnsubscribeLeavesNoRoute) {
  for (int i = 0; i < 50; ++i) {
    manager_.AddSubscriptions(ctx_, a_, {"r1", "r2"}, {"/s/one", "/s/g?rg=w"}, {});
    // terminate asks for the receiver group of "/s/g?rg=w" to be dissolved; the direct source has
    // no group.
    const auto idle = manager_.RemoveSubscriptions(ctx_, a_, {"r1", "r2"}, {"/s/one", "/s/g?rg=w"},
                                                   {.receiverGroup = ReceiverGroupUnsubscribeOptions{.terminate = true}});
    ASSERT_EQ(idle.Sources("r1"), (Strings{"/s/g?rg=w", "/s/one"}));
    ASSERT_FALSE(manager_.SubscriberHasRoutes("p1", "a"));
    ASSERT_TRUE(manager_.GetRoutedSources("p1", "r1").empty());
  }
}

TEST_F(RouterTest, GroupSourcesStayOutOfTheDirectRouter) {
  for (const std::string source : {"/c/t?rg=", "/c/t?rg=w1"}) {
    // A filtered source is reported as success, not as an error, so the manager logs no refusal
    // when the group router takes it.
    EXPECT_TRUE(direct_->RegisterSubscription(ctx_, "p1", "r1", source, a_, {}));
    EXPECT_FALSE(direct_->SourceHasRoutes("p1", "r1", source)) << source;
  }
  manager_.AddSubscriptions(ctx_, a_, {"r1"}, {"/c/t?rg=w1"}, {});
  EXPECT_FALSE(direct_->SourceHasRoutes("p1", "r1", "/c/t?rg=w1"));
  EXPECT_TRUE(groups_->SourceHasRoutes("p1", "r1", "/c/t?rg=w1"));
  EXPECT_EQ(manager_.GetRoutedSources("p1", "r1"), Strings{"/c/t?rg=w1"});
  // An empty "rg" is served by no router.
  manager_.AddSubscriptions(ctx_, b_, {"r1"}, {"/c/t?rg="}, {});
  // The direct router accepts silently, as seen above, so this single line is the group router's
  // refusal. The count also shows that registering "rg=w1" logged none.
  EXPECT_EQ(logged("Failed to register routing subscriber for the msg router"), 1u);
  EXPECT_FALSE(manager_.SubscriberHasRoutes("p1", "b"));
}

TEST_F(RouterTest, TheErrorOfAFailingRouterWinsOverOneThatDelivered) {
  RouteManager manager({direct_, std::make_shared<FailingRouter>()});
  manager.AddSubscriptions(ctx_, a_, {"r1"}, {"/s/one"}, {});
  // The refusal does not undo the registration with the direct router, which is why a still gets
  // the message below.
  EXPECT_EQ(logged("Failed to register routing subscriber for the msg router"), 1u);
  auto msg = MessageOf("p1", "r1", "/s/one");
  const auto routed = manager.RouteMessage(ctx_, &msg);
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().what(), "boom");
  // The direct router is asked first and delivers. A caller that sees "boom" therefore can't
  // conclude that nobody received the message.
  EXPECT_EQ(a_->count(), 1u);
}

// Nothing was ever added to the first object, so its map is unset; lookups and unions have to cope
// with that on either side.
TEST(IdleSourcesTest, UnionKeepsEachCallsignsSources) {
  IdleSources empty;
  EXPECT_TRUE(empty.Sources("r1").empty());
  IdleSources one;
  one.Add("r1", "/a");
  IdleSources two;
  two.Add("r1", "/b");
  two.Add("r2", "/a");
  const auto both = one.Union(two).Union(empty);
  EXPECT_EQ(both.Callsigns(), (Strings{"r1", "r2"}));
  // r1 is in both operands and its sources are merged, not replaced: "/a" from one and "/b" from
  // two.
  EXPECT_EQ(both.Sources("r1"), (Strings{"/a", "/b"}));
  EXPECT_EQ(empty.Union(one).Sources("r1"), Strings{"/a"});
  // Union returns a new object: one still holds only "/a" after being merged with two.
  EXPECT_EQ(one.Sources("r1"), Strings{"/a"});
}

}  // namespace
}  // namespace tarvo::marmalade::router
