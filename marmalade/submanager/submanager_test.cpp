/*
 * Tests the subscription manager over the real route manager, routers and sender registry, with
 * fakes only at the two ends: senders that record what they are asked and receivers that can
 * refuse sources. The tests compare those records, the routes, the log entries and the recorded
 * spans after each step. A separate test runs the conversion and evaluation of queries without a
 * manager.
 */
#include "marmalade/submanager/submanager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "marmalade/router/direct_router.h"
#include "marmalade/router/fake_receiver_test_util.h"
#include "marmalade/router/receiver-group/rg_router.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/marmalade/span_recorder.h"
#include "testing/support/log_entries.h"

namespace tarvo::marmalade::submanager {
namespace {

using Strings = std::vector<std::string>;
using router::FakeReceiver;

// A sender that records what it is asked to send and to stop, as
// "subscribe:a,b" and "unsubscribe:a".
class FakeSender final : public sender::Sender {
 public:
  FakeSender(std::string project, std::string callsign) : project_(std::move(project)), callsign_(std::move(callsign)) {}
  std::string ProjectID() const override { return project_; }
  std::string Callsign() const override { return callsign_; }
  void Stop(const Context&) override {}
  std::string TraceID() const override { return ""; }
  void ResetActiveSourceWatchdog(const std::string&) override {}
  std::vector<std::string> AuditSources() override { return {}; }
  Status Run(const Context&, std::vector<std::string>) override { return Ok(); }
  void Subscribe(const Context&, const std::vector<std::string>& sources) override { record("subscribe", sources); }
  void Unsubscribe(const Context&, const std::vector<std::string>& sources) override {
    record("unsubscribe", sources);
  }
  // Returns a copy made under the lock, so a test can keep it and compare it with a later state.
  Strings asked() {
    const core::MutexLock lock(mu_);
    return asked_;
  }

 private:
  // The colon at the end of the line marks the first source, which gets no comma: "/x/a" and
  // "/y/a" give "unsubscribe:/x/a,/y/a". An empty list leaves just "subscribe:". A source that
  // itself ended in a colon would lose the comma after it.
  void record(const std::string& what, const std::vector<std::string>& sources) {
    std::string line = what + ":";
    for (const auto& source : sources) {
      line += (line.back() == ':' ? "" : ",") + source;
    }
    const core::MutexLock lock(mu_);
    asked_.push_back(line);
  }
  const std::string project_;
  const std::string callsign_;
  core::Mutex mu_;
  Strings asked_ TARVO_GUARDED_BY(mu_);
};

// Two registered senders, r1 and r2, and two receivers, a and b, all in project p1. The order of
// the members matters: the context is built from out_, the registry from the context, and the
// manager keeps references to routes_ and senders_, which must be built before it and destroyed
// after it.
class SubManagerTest : public ::testing::Test {
 protected:
  SubManagerTest() {
    // Set before a test makes its first call, so that the spans counted later all reach spans_.
    manager_.SetProvider(tracer::NewProvider({spans_}));
    (void)senders_.Add(ctx_, r1_);
    (void)senders_.Add(ctx_, r2_);
  }
  std::size_t logged(const std::string& text) { return tarvo::testing::LogEntriesWith(*out_, text).size(); }

  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  // Debug level is needed because Unsubscribe logs its two "Not unsubscribing" messages at debug,
  // and a test counts them.
  Context ctx_ = logging::Insert(Context::Background(),
                                 logging::Root().with_output(out_).with_level(logging::Severity::kDebug));
  std::shared_ptr<tarvo::testing::marmalade::SpanRecorder> spans_ =
      std::make_shared<tarvo::testing::marmalade::SpanRecorder>();
  std::shared_ptr<router::DirectRouter> direct_ =
      std::make_shared<router::DirectRouter>(std::vector<router::SourceFilter>{router::NotContainsReceiverGroup});
  router::RouteManager routes_{{direct_, std::make_shared<router::rg::AgentRGRouter>()}};
  registry::SenderRegistry senders_{ctx_};
  std::shared_ptr<FakeSender> r1_ = std::make_shared<FakeSender>("p1", "r1");
  std::shared_ptr<FakeSender> r2_ = std::make_shared<FakeSender>("p1", "r2");
  SubManager manager_{ctx_, routes_, senders_, query::NewNoopQueryManager()};
  std::shared_ptr<FakeReceiver> a_ = std::make_shared<FakeReceiver>("p1", "a");
  std::shared_ptr<FakeReceiver> b_ = std::make_shared<FakeReceiver>("p1", "b");
};

TEST_F(SubManagerTest, ASubscriptionRoutesTheValidSourcesAndTellsEachCallsignsSender) {
  a_->refused = {"/s/acked?rx.p=unary"};
  // One call covers both special cases: a source the receiver refuses and a callsign, r3, that is
  // not in the registry.
  const auto invalid = manager_.Subscribe(ctx_, a_, {"/s/one", "/s/acked?rx.p=unary"}, {"r1", "r3"}, {});
  EXPECT_EQ(invalid, Strings{"/s/acked?rx.p=unary"});
  // r1 hears of the accepted source only, and r2, which the call did not name, hears nothing.
  EXPECT_EQ(r1_->asked(), Strings{"subscribe:/s/one"});
  EXPECT_TRUE(r2_->asked().empty());
  // r3 has no sender: the route stays for when it registers.
  const auto missing = tarvo::testing::LogEntriesWith(*out_, "Sender not found for the subscription.");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].value("callsign", ""), "r3");
  EXPECT_EQ(missing[0].value("subscriberID", ""), "a");
  EXPECT_EQ(missing[0].value("projectID", ""), "p1");
  // The missing sender did not prevent the route for r3, while the refused source has no route
  // even at r1, whose sender is present.
  EXPECT_TRUE(routes_.SourceHasRoutes("p1", "r3", "/s/one"));
  EXPECT_FALSE(routes_.SourceHasRoutes("p1", "r1", "/s/acked?rx.p=unary"));
  // This sender is never added to the registry. It is handed to the manager directly, so what it
  // is asked can come only from the stored routes.
  auto r3 = std::make_shared<FakeSender>("p1", "r3");
  manager_.AssignExistingSubscriptions(ctx_, *r3);
  EXPECT_EQ(r3->asked(), Strings{"subscribe:/s/one"});
  // A sender of a callsign nobody asked for is told so too.
  manager_.AssignExistingSubscriptions(ctx_, *r2_);
  // r2 has no routes, so its list is empty and the record ends at the colon.
  EXPECT_EQ(r2_->asked(), Strings{"subscribe:"});
  EXPECT_EQ(logged("Assigning existing subscriptions to sender"), 2u);

  // Only invalid sources: nothing is routed or told.
  b_->refused = {"/s/two?rx.p=unary"};
  EXPECT_EQ(manager_.Subscribe(ctx_, b_, {"/s/two?rx.p=unary"}, {"r1"}, {}), Strings{"/s/two?rx.p=unary"});
  // Still the one request from the first subscription: Subscribe returned before it touched routes
  // or senders, which is also why b is not active below.
  EXPECT_EQ(r1_->asked().size(), 1u);
  EXPECT_FALSE(manager_.SubscriberActive("p1", "b"));
}

// Follows one source with two receivers through both departures, then two calls that must change
// nothing. The four Unsubscribe calls are also checked by their spans, in call order.
TEST_F(SubManagerTest, TheSenderIsToldToStopOnlyWhenTheLastReceiverOfASourceGoes) {
  (void)manager_.Subscribe(ctx_, a_, {"/s/one"}, {"r1"}, {});
  (void)manager_.Subscribe(ctx_, b_, {"/s/one"}, {"r1"}, {});
  ASSERT_TRUE(manager_.Unsubscribe(ctx_, a_, {"/s/one"}, {"r1"}, {}));
  // Two entries because each Subscribe call tells the sender, even for a source already routed. No
  // unsubscribe follows yet, since b still has its route.
  EXPECT_EQ(r1_->asked(), (Strings{"subscribe:/s/one", "subscribe:/s/one"}));
  ASSERT_TRUE(manager_.Unsubscribe(ctx_, b_, {"/s/one"}, {"r1"}, {}));
  EXPECT_EQ(r1_->asked().back(), "unsubscribe:/s/one");
  EXPECT_EQ(logged("sub-m unsubscribe for sources: [/s/one], callsigns: [r1]"), 2u);

  // An empty list and a subscriber without routes change nothing.
  const auto before = r1_->asked();
  // a has no routes by now either, but the empty list is tested first, so this call logs the
  // message about the length.
  EXPECT_TRUE(manager_.Unsubscribe(ctx_, a_, {}, {"r1"}, {}));
  EXPECT_EQ(logged("Not unsubscribing as length of sources is 0"), 1u);
  // The list is not empty this time, so the call gets as far as the test for an active subscriber
  // and stops there.
  EXPECT_TRUE(manager_.Unsubscribe(ctx_, a_, {"/s/one", "/s/two"}, {"r1", "r2"}, {}));
  EXPECT_EQ(logged("sub-m unsubscribe for sources: [/s/one /s/two], callsigns: [r1 r2]"), 1u);
  EXPECT_EQ(logged("Not unsubscribing as subscriber ID does not exist"), 1u);
  EXPECT_EQ(r1_->asked(), before);
  const auto spans = spans_->Named("SubManagerUnsubscribe");
  // One span for each call, including the two that returned without a change: index 0 is a's
  // removal, 1 is b's, 2 the empty list and 3 the subscriber without routes.
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[3].attributes.at("source"), tracer::AttributeValue(std::string("/s/one,/s/two")));
  EXPECT_EQ(spans[3].attributes.at("callsigns"), tracer::AttributeValue(std::string("r1,r2")));
  ASSERT_EQ(spans[3].events.size(), 1u);
  EXPECT_EQ(spans[3].events[0].name, "subscriber doesn't exists");
  EXPECT_EQ(spans[3].events[0].attributes.at("subscriberID"), "a");
  // A removal that did take place adds no event to its span.
  EXPECT_TRUE(spans[1].events.empty());
}

// At r1 both receivers want /y/a, so removing a leaves only /x/a idle there. At r2 nobody but a
// was subscribed, so both sources stop.
TEST_F(SubManagerTest, ARemovedReceiverOfTwoCallsignsStopsExactlyTheSourcesEachSenderNoLongerNeeds) {
  (void)manager_.Subscribe(ctx_, a_, {"/x/a", "/y/a"}, {"r1", "r2"}, {});
  (void)manager_.Subscribe(ctx_, b_, {"/y/a"}, {"r1"}, {});
  manager_.RemoveSubscriber(ctx_, a_);
  EXPECT_EQ(r1_->asked().back(), "unsubscribe:/x/a");
  EXPECT_EQ(r2_->asked().back(), "unsubscribe:/x/a,/y/a");
  EXPECT_FALSE(manager_.SubscriberActive("p1", "a"));
  EXPECT_TRUE(manager_.SubscriberActive("p1", "b"));
  // A callsign whose sender has gone is skipped.
  senders_.Remove(ctx_, "p1", "r1");
  // This makes /y/a idle at r1, but the registry no longer has that sender. The fake still exists
  // and would show a call, so its unchanged last entry proves that it was skipped.
  manager_.RemoveSubscriber(ctx_, b_);
  EXPECT_EQ(r1_->asked().back(), "unsubscribe:/x/a");
}

// Takes a request from the wire form through the manager. The query manager accepts it without
// using its callbacks, so no route appears and no sender is asked.
TEST_F(SubManagerTest, AQuerySubscriptionIsAcceptedAndDeliversNothing) {
  ::marmalade::v1::TelemetryQueryRequest wire;
  wire.set_operation("subscribe");
  wire.set_subscriberid("a");
  wire.add_sources("cam/frames");
  // Attribute and comparison stay unset. The conversion accepts them, so their defaults are the
  // tag and equality values it requires.
  wire.mutable_callsignquery()->add_queryorpredicates()->mutable_predicate()->set_value("site-1");
  const auto request = query::IntoV1(&wire);
  ASSERT_TRUE(request);
  // The source was given without its leading slash; the conversion added it.
  EXPECT_EQ(request->Sources, Strings{"/cam/frames"});
  EXPECT_TRUE(manager_.SubscribeQuery(ctx_, a_, *request, "Bearer t"));
  EXPECT_FALSE(manager_.SubscriberActive("p1", "a"));
  EXPECT_TRUE(routes_.GetRoutedSources("p1", "r1").empty());
  EXPECT_TRUE(r1_->asked().empty());
  // Succeeds although no query is held for a.
  EXPECT_TRUE(manager_.UnsubscribeQuery(ctx_, a_));
}

TEST(QueryConversionTest, AV1RequestConvertsOrIsRefusedWithItsError) {
  namespace pb = ::marmalade::v1;
  // The top query has a predicate at index 0 and a nested query at index 1, so both kinds of entry
  // are converted. The cases below reach into the request by these indices, so changing the order
  // here breaks them.
  const auto base = [] {
    pb::TelemetryQueryRequest r;
    r.set_operation("subscribe");
    r.set_subscriberid("s1");
    auto* q = r.mutable_callsignquery();
    q->add_queryorpredicates()->mutable_predicate()->set_value("a");
    q->add_queryorpredicates()->mutable_query()->add_queryorpredicates()->mutable_predicate()->set_value("b");
    return r;
  };
  // change alters a fresh copy of the base request; an empty err means that the conversion must
  // succeed.
  struct Case {
    const char* name;
    std::function<void(pb::TelemetryQueryRequest&)> change;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"unsubscribe", [](auto& r) { r.set_operation("unsubscribe"); }, "request operation must be subscribe"},
      {"no query", [](auto& r) { r.clear_callsignquery(); }, "query request has no callsign query"},
      {"logical op", [](auto& r) { r.mutable_callsignquery()->set_operation(static_cast<pb::LogicalOperation>(3)); },
       "unknown logical operation in v1 query"},
      {"nested logical op",
       [](auto& r) {
         // Only the inner query is altered, which shows that the check is repeated at each level
         // and that the inner error comes out unchanged.
         r.mutable_callsignquery()->mutable_queryorpredicates(1)->mutable_query()->set_operation(
             static_cast<pb::LogicalOperation>(1));
       },
       "unknown logical operation in v1 query"},
      {"attribute and comparison",
       [](auto& r) {
         // Both fields are wrong here, and the expected error names the attribute because convert
         // checks it first. The next case leaves the attribute alone to reach the comparison.
         auto* p = r.mutable_callsignquery()->mutable_queryorpredicates(0)->mutable_predicate();
         p->set_attribute(static_cast<pb::PredicateAttribute>(1));
         p->set_operation(static_cast<pb::ComparisonOperation>(1));
       },
       "unknown predicate attribute"},
      {"comparison",
       [](auto& r) {
         r.mutable_callsignquery()->mutable_queryorpredicates(0)->mutable_predicate()->set_operation(
             static_cast<pb::ComparisonOperation>(1));
       },
       "unknown comparison operation"},
      {"neither", [](auto& r) { r.mutable_callsignquery()->add_queryorpredicates(); },
       "type error, queryOrPredicate is neither"},
      {"source", [](auto& r) { r.add_sources("/"); }, "local address requires component element"},
  };
  for (const auto& c : cases) {
    auto wire = base();
    c.change(wire);
    const auto got = query::IntoV1(&wire);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().what();
      EXPECT_EQ(got->SubscriberId, "s1");
      // The nested query counts as one condition beside the predicate.
      ASSERT_EQ(got->Query->Conditions.size(), 2u);
      // Called once for each predicate, giving {cs-a, cs-shared} and {cs-b, cs-shared}. The union
      // holds three callsigns, with the shared one kept once.
      const auto collected = got->Query->Evaluate([](const query::Predicate& p) -> Result<Strings> {
        return Strings{"cs-" + p.Value, "cs-shared"};
      });
      ASSERT_TRUE(collected);
      EXPECT_EQ(*collected, (query::Callsigns{"cs-a", "cs-b", "cs-shared"}));
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().what(), c.err) << c.name;
    }
  }
  EXPECT_EQ(query::IntoV1(nullptr).error().what(), "nil request");
  // A real message of another type: it passes the null test and fails at the cast.
  pb::TelemetryMessage other;
  EXPECT_EQ(query::IntoV1(&other).error().what(), "input is not a v1 query request");

  // Without conditions collect is never called, so the error can come only from the operation
  // code.
  query::Query unknown;
  unknown.Op = 1;
  EXPECT_EQ(unknown.Evaluate([](const query::Predicate&) -> Result<Strings> { return Strings{}; }).error().what(),
            "unknown query operation");
  // The operation is valid here, so the collect function's error must pass through the predicate
  // and the query with its text intact.
  query::Query failing;
  failing.Conditions.push_back(std::make_shared<query::Predicate>());
  EXPECT_EQ(failing.Evaluate([](const query::Predicate&) -> Result<Strings> { return Fail("no tags"); }).error().what(),
            "no tags");
}

}  // namespace
}  // namespace tarvo::marmalade::submanager
