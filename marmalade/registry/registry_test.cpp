/*
 * Checks the sender and receiver tables, the version rule and the sender factory through a fake
 * client that can act as sender or receiver. The client reports when its Stop has begun and can
 * keep it from returning, so a test can look at a table while a stop is under way. Log entries and
 * spans are captured by the fixture and serve as evidence of which path a call took. Threads are
 * ordered by waiting on these signals: a test first sees that the other thread has reached a point
 * and only then takes its next step.
 */
#include "marmalade/registry/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "testing/support/log_entries.h"
#include "testing/marmalade/span_recorder.h"
#include "testing/support/temp_dir.h"

namespace tarvo::marmalade::registry {
namespace {

using namespace std::chrono_literals;

using Recorder = tarvo::testing::marmalade::SpanRecorder;

// A client whose Stop is counted and, once held, waits until released.
class Client final : public RegisteredSender, public RegisteredReceiver {
 public:
  // The one id serves as callsign or as subscriber id, depending on the registry the client is
  // added to.
  Client(std::string project, std::string id) : project_(std::move(project)), id_(std::move(id)) {}
  std::string ProjectID() const override { return project_; }
  std::string Callsign() const override { return id_; }
  std::string SubscriberID() const override { return id_; }
  void Stop(const Context&) override {
    // A promise can be set only once, and a second set_value would throw. The exchange lets the
    // first Stop alone report, so repeated stops are allowed.
    if (!stopBegan_.exchange(true)) {
      stopping_.set_value();
    }
    // Waits on the stopping thread until release() is called. The future can be taken from
    // release_ only once, so a held client can go through just one Stop.
    if (hold_) {
      release_.get_future().wait();
    }
    // Counted after the wait, so a held client still shows 0 stops until it is released;
    // stopBegun() is the way to see that a stop is under way.
    stops++;
  }

  // Must be called before another thread can reach Stop, because hold_ is a plain bool that Stop
  // reads without a lock.
  void hold() { hold_ = true; }
  // May come before Stop gets to its wait: the promise keeps the value and the wait then returns
  // at once. May be called only once per client.
  void release() { release_.set_value(); }
  // Waits until Stop has begun; false when it does not within the limit.
  bool stopBegun() { return stoppingFuture_.wait_for(10s) == std::future_status::ready; }

  // Atomic because Stop may run on a registry's task or a test's thread while the test body reads
  // the count.
  std::atomic<int> stops{0};

 private:
  std::string project_;
  std::string id_;
  bool hold_ = false;
  std::atomic<bool> stopBegan_{false};
  std::promise<void> stopping_;
  // Has to be declared after stopping_, since members are initialized in declaration order and
  // this one takes its future from that promise.
  std::future<void> stoppingFuture_ = stopping_.get_future();
  std::promise<void> release_;
};

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  // Carries a logger that writes to out_ from debug level up, so that tests can find the
  // registries' entries by their message.
  Context ctx_ = logging::Insert(Context::Background(),
                                 logging::Root().with_output(out_).with_level(logging::Severity::kDebug));
  std::shared_ptr<Recorder> spans_ = std::make_shared<Recorder>();

  // Sends the registry's spans to spans_. Tests that look at spans call it before the first
  // operation they want recorded.
  template <class Registry>
  void trace(Registry& registry) {
    registry.SetProvider(tracer::NewProvider({spans_}));
  }
};

TEST_F(RegistryTest, ASecondSenderForACallsignIsRefusedAndTheFirstStoppedButKept) {
  SenderRegistry registry(ctx_);
  auto first = std::make_shared<Client>("p1", "r1");
  ASSERT_TRUE(registry.Add(ctx_, first));
  // The same callsign in another project is a different pair and is let in, so it is still counted
  // at the end of the test.
  ASSERT_TRUE(registry.Add(ctx_, std::make_shared<Client>("p2", "r1")));

  auto second = std::make_shared<Client>("p1", "r1");
  const auto refused = registry.Add(ctx_, second);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrSenderExists));
  EXPECT_EQ(refused.error().what(), "sender already registered");
  // The first sender is stopped on a task of its own, so the refusal may return before the stop
  // has begun; the test waits for it instead of reading the count.
  ASSERT_TRUE(first->stopBegun());
  EXPECT_EQ(second->stops, 0);
  EXPECT_EQ(registry.Get("p1", "r1"), first);
  EXPECT_EQ(tarvo::testing::LogEntriesWith(*out_, "Sender already exists, stopping the old one.").size(), 1u);

  // A refused registration that removes only its own sender leaves the pair.
  registry.Remove(ctx_, "p1", "r1", second.get());
  EXPECT_EQ(registry.Get("p1", "r1"), first);
  // Once the first registration ends and removes it, the callsign is free.
  registry.Remove(ctx_, "p1", "r1", first.get());
  EXPECT_EQ(registry.Get("p1", "r1"), nullptr);
  EXPECT_TRUE(registry.Add(ctx_, second));
  EXPECT_EQ(registry.Get("p1", "r1"), second);
  // The two are p2's sender and the second one, which took the freed place in p1.
  EXPECT_EQ(registry.Count(), 2u);
  const auto map = registry.GetProjectCallsignMap();
  EXPECT_EQ(map, (std::map<std::string, std::vector<std::string>>{{"p1", {"r1"}}, {"p2", {"r1"}}}));
}

// The client of a sender stopped for a newcomer may see its call end
// before its registration has removed the sender, and register again at
// once: that registration waits for the removal and takes the place.
TEST_F(RegistryTest, ASenderComingWhileTheStoppedOneLeavesTakesItsPlace) {
  SenderRegistry registry(ctx_);
  auto first = std::make_shared<Client>("p1", "r1");
  ASSERT_TRUE(registry.Add(ctx_, first));
  // This refusal is what marks the first sender as being stopped; without it the third one would
  // itself be refused at once and not wait.
  ASSERT_FALSE(registry.Add(ctx_, std::make_shared<Client>("p1", "r1")));
  ASSERT_TRUE(first->stopBegun());

  auto third = std::make_shared<Client>("p1", "r1");
  std::promise<Status> added;
  // Declared after everything it uses, so it is joined before those are destroyed. Should an
  // assertion end the test early, Add gives up after kLeaveLimit and the join still ends.
  std::jthread registering([&] { added.set_value(registry.Add(ctx_, third)); });
  (void)tarvo::testing::Eventually(
      [&] { return !tarvo::testing::LogEntriesWith(*out_, "Waiting for the stopped sender to leave.").empty(); },
      tarvo::testing::kTestWait);
  // The removal must not come before Add has found the stopped sender in the table. Otherwise the
  // third sender would find the place free, and the test would pass without covering the wait.
  ASSERT_EQ(tarvo::testing::LogEntriesWith(*out_, "Waiting for the stopped sender to leave.").size(), 1u);
  // Frees the place and wakes the waiting Add, which then stores the third sender and returns
  // success.
  registry.Remove(ctx_, "p1", "r1", first.get());
  EXPECT_TRUE(added.get_future().get());
  EXPECT_EQ(registry.Get("p1", "r1"), third);
  EXPECT_EQ(third->stops, 0);
}

// Nothing removes the sender that gets in. The next one is refused and has it stopped, and those
// that come during that stop wait up to kLeaveLimit and are refused too, so of eight one is
// accepted and seven are not.
TEST_F(RegistryTest, ConcurrentRegistrationsOfOneCallsignLetExactlyOneIn) {
  SenderRegistry registry(ctx_);
  std::vector<std::shared_ptr<Client>> senders;
  for (int i = 0; i < 8; ++i) {
    senders.push_back(std::make_shared<Client>("p", "r"));
  }
  std::atomic<int> accepted{0};
  {
    // The threads live in a block of their own: its end joins them, so the counts are read only
    // after every Add has returned.
    std::vector<std::jthread> threads;
    for (const auto& sender : senders) {
      threads.emplace_back([&, sender] {
        if (registry.Add(ctx_, sender)) {
          accepted++;
        }
      });
    }
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(registry.Count(), 1u);
}

TEST_F(RegistryTest, RemoveStopsTheSenderOutsideTheLockUnderItsSpan) {
  SenderRegistry registry(ctx_);
  trace(registry);
  // Removing a pair that is not there does nothing and records no span, which is why exactly one
  // span is expected at the end.
  registry.Remove(ctx_, "p1", "none");
  EXPECT_TRUE(spans_->Spans().empty());

  auto sender = std::make_shared<Client>("p1", "r1");
  sender->hold();
  ASSERT_TRUE(registry.Add(ctx_, sender));
  std::jthread remover([&] { registry.Remove(ctx_, "p1", "r1"); });
  ASSERT_TRUE(sender->stopBegun());
  // While the stop is under way the table answers.
  EXPECT_EQ(registry.Count(), 1u);
  EXPECT_TRUE(registry.Add(ctx_, std::make_shared<Client>("p1", "r2")));
  sender->release();
  remover.join();
  EXPECT_EQ(sender->stops, 1);
  EXPECT_EQ(registry.Get("p1", "r1"), nullptr);
  const auto spans = spans_->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "RemoveSender");
  EXPECT_EQ(spans[0].attributes.at("projectID"), tracer::AttributeValue(std::string("p1")));
  EXPECT_EQ(spans[0].attributes.at("callsign"), tracer::AttributeValue(std::string("r1")));
}

TEST_F(RegistryTest, AnOldSenderThatIsSlowToStopDoesNotHoldUpTheNewcomer) {
  // Made outside the registry's block so that its count can be read after the registry is gone.
  auto first = std::make_shared<Client>("p1", "r1");
  first->hold();
  {
    SenderRegistry registry(ctx_);
    ASSERT_TRUE(registry.Add(ctx_, first));
    // Returns while the first sender's Stop is held, which shows that Add does not wait for the
    // stop it starts.
    EXPECT_FALSE(registry.Add(ctx_, std::make_shared<Client>("p1", "r1")));
    ASSERT_TRUE(first->stopBegun());
    EXPECT_EQ(registry.Count(), 1u);
    // Has to come before the block ends, because the registry's destructor waits for this stop.
    first->release();
  }
  // The registry waited for the stop it started.
  EXPECT_EQ(first->stops, 1);
}

TEST_F(RegistryTest, TheReceiverLimitCountsPerProject) {
  struct Case {
    int limit;
    int accepted;  // of three receivers of one project
  };
  // With a limit of 2, "a" and "b" get in and "c" is refused; with -1 or 0 there is no limit and
  // all three get in.
  for (const Case c : {Case{2, 2}, Case{-1, 3}, Case{0, 3}}) {
    SCOPED_TRACE(c.limit);
    ReceiverRegistry registry(ctx_, c.limit);
    int accepted = 0;
    for (const char* id : {"a", "b", "c"}) {
      const auto added = registry.Add(ctx_, std::make_shared<Client>("p1", id));
      if (added) {
        accepted++;
      } else {
        EXPECT_TRUE(added.error().is(ErrLimitReached));
        EXPECT_EQ(added.error().what(), "project has reached the receiver limit");
      }
    }
    EXPECT_EQ(accepted, c.accepted);
    // Accepted even when p1 is full, as each project has its own count. With limit 2 the total is
    // then 2 + 1 = 3.
    EXPECT_TRUE(registry.Add(ctx_, std::make_shared<Client>("p2", "a")));
    EXPECT_EQ(registry.Count(), static_cast<std::size_t>(c.accepted) + 1);
    EXPECT_EQ(registry.GetProjectCountMap(),
              (std::map<std::string, std::size_t>{{"p1", static_cast<std::size_t>(c.accepted)}, {"p2", 1}}));
  }
}

TEST_F(RegistryTest, SubscriptionIDsAreSortedAcrossProjects) {
  ReceiverRegistry registry(ctx_, -1);
  trace(registry);
  EXPECT_EQ(registry.GetReceiverSubscriptionIDs(), "nil");
  // The later id goes into the earlier project: going through the projects in order would give
  // "[b],[a]", so the expected text shows that the ids are sorted over all projects.
  auto b = std::make_shared<Client>("p1", "b");
  ASSERT_TRUE(registry.Add(ctx_, b));
  ASSERT_TRUE(registry.Add(ctx_, std::make_shared<Client>("p2", "a")));
  EXPECT_EQ(registry.GetReceiverSubscriptionIDs(), "[a],[b]");

  registry.Remove(ctx_, "p1", "missing");
  EXPECT_TRUE(spans_->Spans().empty());
  registry.Remove(ctx_, "p1", "b");
  registry.Remove(ctx_, "p2", "a");
  EXPECT_EQ(b->stops, 1);
  // Empty and not "nil": that word is kept for a registry to which no receiver was ever added.
  EXPECT_EQ(registry.GetReceiverSubscriptionIDs(), "");
  EXPECT_EQ(registry.Count(), 0u);
  const auto spans = spans_->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "RemoveReceiver");
  EXPECT_EQ(spans[0].attributes.at("subscriberID"), tracer::AttributeValue(std::string("b")));
  const auto removed = tarvo::testing::LogEntriesWith(*out_, "Removed receiver from registry");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0]["subscriberID"], "b");
  EXPECT_EQ(tarvo::testing::LogEntriesWith(*out_, "Removing receiver from registry...").size(), 2u);
}

// While Remove waits in the old receiver's Stop, another takes the same id. Remove must then take
// out only the receiver it stopped, not whatever the id now leads to.
TEST_F(RegistryTest, RemovingAReplacedReceiverLeavesItsReplacement) {
  ReceiverRegistry registry(ctx_, -1);
  auto old = std::make_shared<Client>("p1", "a");
  old->hold();
  ASSERT_TRUE(registry.Add(ctx_, old));
  std::jthread remover([&] { registry.Remove(ctx_, "p1", "a"); });
  ASSERT_TRUE(old->stopBegun());
  auto replacement = std::make_shared<Client>("p1", "a");
  ASSERT_TRUE(registry.Add(ctx_, replacement));
  old->release();
  remover.join();
  EXPECT_EQ(registry.Get("p1", "a"), replacement);
  EXPECT_EQ(replacement->stops, 0);
}

TEST(RequestSendSubsFirst, FollowsTheAgentVersion) {
  struct Case {
    const char* version;
    bool want;
  };
  // Pre-release numbers compare as numbers: 887 is below 8862, though as text "887" would sort
  // after "8862". A plain 0.0.11 ranks above its own pre-releases and so passes, and "unknown"
  // does not parse.
  for (const Case c : {Case{"", true}, Case{"dev", true}, Case{"1.2.3-dev", true}, Case{"0.0.11-8862", true},
                       Case{"0.0.11-9000", true}, Case{"0.0.11", true}, Case{"0.0.12", true}, Case{"v1.0.0", true},
                       Case{"0.0.11-8000", false}, Case{"0.0.11-887", false}, Case{"0.0.10", false},
                       Case{"unknown", false}}) {
    EXPECT_EQ(RequestSendSubsFirst(c.version), c.want) << c.version;
  }
}

TEST_F(RegistryTest, TheSenderFactoryReadsTheCallersIdentity) {
  struct Made {
    std::string project, callsign, traceID;
    bool subsFirst = false, events = true;
  };
  struct Case {
    ctxmeta::Metadata md;
    bool hasMetadata;
    std::string wantError;  // empty: made
    Made want;
  };
  // A missing or empty "r-v" gives subsFirst false here, although RequestSendSubsFirst itself
  // answers true for an empty version.
  const std::vector<Case> cases = {
      {{{"r-p", "p1"}, {"r-cs", "r1"}, {"r-v", "0.0.12"}, {"r-tid", "t1"}}, true, "", {"p1", "r1", "t1", true, false}},
      {{{"r-p", "p1"}, {"r-cs", "r1"}}, true, "", {"p1", "r1", "", false, false}},  // version "unknown"
      {{{"r-p", "p1"}, {"r-cs", "r1"}, {"r-v", ""}}, true, "", {"p1", "r1", "", false, false}},
      {{{"r-cs", "r1"}}, true, "no project info found in context for key 'r-p'", {}},
      {{{"r-p", "p1"}}, true, "no callsign found in context for key 'r-cs'", {}},
      {{}, false, "context has no fields", {}},
  };
  SimpleSenderFactory factory;
  for (const auto& c : cases) {
    // The last case passes a context with no incoming metadata at all, which is reported
    // differently from metadata that lacks a key.
    const Context call = c.hasMetadata ? ctxmeta::NewIncomingContext(ctx_, c.md) : ctx_;
    std::optional<Made> made;
    const auto sender = factory.New(
        call,
        [&](const Context&, const std::string& project, const std::string& callsign, bool subsFirst, bool events,
            const std::string& traceID) -> std::shared_ptr<RegisteredSender> {
          // The trace id comes last in the constructor's arguments but third in Made, so the order
          // changes here.
          made = Made{project, callsign, traceID, subsFirst, events};
          return std::make_shared<Client>(project, callsign);
        },
        {"/a/b"});
    if (c.wantError.empty()) {
      ASSERT_TRUE(sender) << sender.error().what();
      ASSERT_TRUE(made);
      EXPECT_EQ(made->project, c.want.project);
      EXPECT_EQ(made->callsign, c.want.callsign);
      EXPECT_EQ(made->traceID, c.want.traceID);
      EXPECT_EQ(made->subsFirst, c.want.subsFirst);
      EXPECT_EQ(made->events, c.want.events);
      EXPECT_EQ((*sender)->Callsign(), c.want.callsign);
    } else {
      ASSERT_FALSE(sender);
      // Looks for the text anywhere in the message, so context added around it does not matter.
      EXPECT_NE(sender.error().what().find(c.wantError), std::string::npos) << sender.error().what();
      // Still empty, which shows that the constructor was not called when the identity was
      // incomplete.
      EXPECT_FALSE(made);
    }
  }
}

}  // namespace
}  // namespace tarvo::marmalade::registry
