#include "internal/components/int/subscription-manager/manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/fatal.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::subscription_manager {
namespace {

using namespace std::chrono_literals;
using embedded_types::testutil::ComponentContext;
using embedded_types::testutil::RecordingRouter;

// A producer with fixed definitions that records what it is asked. Its
// Subscribe and Unsubscribe never call back into the manager.
class FakeSourcer final : public types::Sourcer {
 public:
  explicit FakeSourcer(std::string root, std::vector<std::string> topics) : root_(std::move(root)) {
    for (auto& topic : topics) {
      definitions_[topic] = std::make_shared<embedded_types::DefaultSourceDefinition>("{}");
    }
  }
  types::SourceDefinitionPtr GetSourceDefinition(const std::string& path) override {
    const core::MutexLock lock(mu_);
    auto it = definitions_.find(path);
    return it == definitions_.end() ? nullptr : it->second;
  }
  types::SourceDefinitionMap GetSourceDefinitions(const types::TreelikeQuery&) override {
    const core::MutexLock lock(mu_);
    return definitions_;
  }
  void RegisterSourceDefinitionsCB(const std::string&, const types::TreelikeQuery&,
                                   types::SourceDefinitionsCallback cb) override {
    const core::MutexLock lock(mu_);
    listener_ = std::move(cb);
  }
  std::string Root() override { return root_; }
  Status Subscribe(const std::string& source) override {
    const core::MutexLock lock(mu_);
    calls_.push_back("+" + source);
    return Ok();
  }
  void Unsubscribe(const std::string& source) override {
    const core::MutexLock lock(mu_);
    calls_.push_back("-" + source);
  }
  // Adds a definition and tells the listener, as a producer does.
  void Announce(const std::string& topic) {
    types::SourceDefinitionsCallback cb;
    types::SourceDefinitionMap changed;
    {
      const core::MutexLock lock(mu_);
      definitions_[topic] = changed[topic] = std::make_shared<embedded_types::DefaultSourceDefinition>("{}");
      cb = listener_;
    }
    if (cb) {
      cb("k", root_, changed);
    }
  }
  std::vector<std::string> Calls() {
    const core::MutexLock lock(mu_);
    return calls_;
  }

 private:
  core::Mutex mu_;
  const std::string root_;
  types::SourceDefinitionMap definitions_ TARVO_GUARDED_BY(mu_);
  types::SourceDefinitionsCallback listener_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> calls_ TARVO_GUARDED_BY(mu_);
};

struct ManagerFixture {
  ManagerFixture() {
    registry::Register(env.ctx, std::shared_ptr<types::OutwardTelemetryRouter>(router));
    manager = std::make_shared<SubscriptionManager>(env.ctx);
    manager->SetLog(*dependency::Get<logging::Logger>(env.ctx));
    types::v1::ComponentConfig config;
    config.ID = kKind;
    EXPECT_TRUE(manager->SetConfig(config).has_value());
    auto [c, end] = WithCancel(env.ctx);
    run_end = end;
    EXPECT_TRUE(manager->Start(c).has_value());
  }
  ~ManagerFixture() {
    run_end();
    (void)manager->Stop();
  }

  // Joins the Sourcer group for as long as the returned context lasts.
  std::shared_ptr<FakeSourcer> Producer(const std::string& root, std::vector<std::string> topics,
                                        CancelFunc* leave = nullptr) {
    auto producer = std::make_shared<FakeSourcer>(root, std::move(topics));
    auto [c, end] = WithCancel(env.ctx);
    registry::Register(c, std::shared_ptr<types::Sourcer>(producer));
    kept.push_back(c);  // a cancel function holds its context weakly
    if (leave != nullptr) {
      *leave = end;
    } else {
      ends.push_back(end);
    }
    return producer;
  }

  // A context in the scope of an advertising component named root, and its
  // end.
  std::pair<Context, CancelFunc> Scope(const std::string& root) {
    auto scoped = dependency::Inherit(env.ctx);
    registry::Register(scoped, types::NewComponentName("cam", root));
    auto [c, end] = WithCancel(scoped);
    ends.push_back(end);
    kept.push_back(c);
    return {c, end};
  }
  Context Advertiser(const std::string& root) { return Scope(root).first; }

  ComponentContext env{kKind, kKind};
  std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>();
  std::shared_ptr<SubscriptionManager> manager;
  CancelFunc run_end;
  std::vector<CancelFunc> ends;
  std::vector<Context> kept;
};

TEST(SubscriptionManagerTest, APendingSubscriptionCompletesWhenItsProducerAppears) {
  ManagerFixture f;
  f.manager->Subscribe("/cam/images?int=1s", "sender");
  EXPECT_FALSE(f.manager->IsSubscribed("/cam/images?int=1s", "other"));
  EXPECT_EQ(f.manager->Report(), "-- /cam/images?int=1s (to:sender)");

  CancelFunc leave;
  auto producer = f.Producer("cam", {"images", "depth"}, &leave);
  f.manager->FollowSourcers();
  EXPECT_EQ(producer->Calls(), std::vector<std::string>{"+images?int=1s"});
  EXPECT_EQ(f.manager->Report(), "OK /cam/images?int=1s\t(to:sender)");

  // A producer that leaves turns its keys pending without being asked; a new
  // instance under the same root is subscribed again.
  leave();
  f.manager->FollowSourcers();
  EXPECT_EQ(producer->Calls().size(), 1u);
  EXPECT_EQ(f.manager->Report(), "-- /cam/images?int=1s\t(to:sender)");
  auto again = f.Producer("cam", {"images"});
  f.manager->FollowSourcers();
  EXPECT_EQ(again->Calls(), std::vector<std::string>{"+images?int=1s"});
  // A definitions change from the old instance is ignored.
  producer->Announce("images");
  EXPECT_EQ(producer->Calls().size(), 1u);
}

// The rounds of every second run on the manager's worker: a started manager
// costs that one thread, and a round comes each second of the (manual) clock.
TEST(SubscriptionManagerTest, TheRoundsOfEverySecondCostNoThreadOfTheirOwn) {
  ScopedManualClock clock;
  const auto before = tarvo::testing::ProcessResources::Now().threads;
  ManagerFixture f;
  // A thread of an earlier test may still be ending as the count is taken:
  // what counts is the count the manager settles at.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return tarvo::testing::ProcessResources::Now().threads <= before + 1; }))
      << "more than the worker: " << tarvo::testing::ProcessResources::Now().threads << " against " << before;

  f.manager->Subscribe("/cam/images?int=1s", "sender");
  auto producer = f.Producer("cam", {"images"});
  clock.Advance(999ms);
  EXPECT_TRUE(producer->Calls().empty()) << "a round before its second";
  clock.Advance(1ms);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return producer->Calls().size() == 1; }));
  EXPECT_EQ(f.manager->Report(), "OK /cam/images?int=1s\t(to:sender)");

  // No round once the context given to Start has ended (which the manager
  // keeps: the fixture lets go of it at once).
  ManagerFixture ended;
  ended.run_end();
  ended.manager->Subscribe("/late/images", "sender");
  auto later = ended.Producer("late", {"images"});
  clock.Advance(5s);
  EXPECT_TRUE(later->Calls().empty()) << ::testing::PrintToString(later->Calls());
}

TEST(SubscriptionManagerTest, SourcesSharingAKeySubscribeTheProducerOnce) {
  ManagerFixture f;
  auto producer = f.Producer("cam", {"a", "b"});
  f.manager->FollowSourcers();
  f.manager->Subscribe("/cam/*", "s1");
  f.manager->Subscribe("/cam/a", "s2");
  f.manager->Subscribe("/cam/a", "s3");  // joins only
  auto calls = producer->Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"+a", "+b"}));
  EXPECT_TRUE(f.manager->IsSubscribed("/cam/a", "s1"));
  EXPECT_TRUE(f.manager->IsSubscribed("/cam/b", "s1"));
  EXPECT_FALSE(f.manager->IsSubscribed("/cam/b", "s2"));
  EXPECT_EQ(f.manager->Report(), "** /cam/*\t(to:s1)\n\tOK /cam/a\n\tOK /cam/b\nOK /cam/a\t(to:s2 s3)");

  f.manager->Unsubscribe("/cam/a", "s2");
  f.manager->Unsubscribe("/cam/a", "s3");
  EXPECT_EQ(producer->Calls().size(), 2u) << "/cam/* still holds /cam/a";
  f.manager->UnsubscribeAll("s1");
  calls = producer->Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"+a", "+b", "-a", "-b"}));
  EXPECT_EQ(f.manager->Report(), "");
  EXPECT_FALSE(f.manager->IsSubscribed("/cam/a", "s1"));
}

TEST(SubscriptionManagerTest, ADefinitionAnnouncedLaterCompletesTheSubscription) {
  ManagerFixture f;
  auto producer = f.Producer("cam", {"a"});
  f.manager->FollowSourcers();
  f.manager->Subscribe("/cam/later", "s");
  EXPECT_TRUE(producer->Calls().empty());
  producer->Announce("later");
  EXPECT_EQ(producer->Calls(), std::vector<std::string>{"+later"});
  EXPECT_TRUE(f.manager->IsSubscribed("/cam/later", "s"));
}

TEST(SubscriptionManagerTest, SenderIdsWithADetailAndBadSources) {
  ManagerFixture f;
  f.Producer("cam", {"t"});
  f.manager->FollowSourcers();
  f.manager->Subscribe("/cam/t", "router::viewer");
  EXPECT_TRUE(f.manager->IsSubscribed("/cam/t", "router"));
  EXPECT_TRUE(f.manager->IsSubscribed("/cam/t", "router::viewer"));
  EXPECT_FALSE(f.manager->IsSubscribed("/cam/t", "route"));
  EXPECT_FALSE(f.manager->IsSubscribed("/cam/t", "router::other"));

  const std::string before = f.manager->Report();
  f.manager->Subscribe("noslash", "s");
  f.manager->Subscribe("/null/t", "s");
  f.manager->Unsubscribe("/cam/none", "s");
  f.manager->Unsubscribe("/cam/t", "stranger");
  EXPECT_EQ(f.manager->Report(), before);
  EXPECT_EQ(f.env.LinesWith("couldn't subscribe; malformed source").size(), 1u);
  EXPECT_EQ(f.env.LinesWith("ignored obsolete unsubscribe").size(), 2u);
  EXPECT_FALSE(f.manager->IsSubscribed("", ""));
  EXPECT_FALSE(f.manager->IsSubscribed("?", "s"));
}

// An advertised topic whose callback counts its runs and emits on demand.
struct Topic {
  struct Run {
    types::TarvoURI uri;
    types::TelemetryEmitCallback emit;
    Context ctx;
  };
  types::OnSubscribeCallback Callback() {
    return [this](const Context& ctx, const types::TarvoURI& uri, types::TelemetryEmitCallback emit) {
      {
        const core::MutexLock lock(mu);
        runs.push_back({uri, emit, ctx});
      }
      ctx.wait();
    };
  }
  std::vector<Run> Runs() {
    const core::MutexLock lock(mu);
    return runs;
  }
  core::Mutex mu;
  std::vector<Run> runs TARVO_GUARDED_BY(mu);
};

TEST(SubscriptionManagerTest, AdvertisedTopicsGroupSubscriptionsByHandledKeys) {
  Topic topic;
  ManagerFixture f;  // after the topics: its tasks end before they go
  f.manager->AdvertiseTopic(f.Advertiser("c"), "t", topic.Callback(),
                            {[](types::TelemetryEndpointConfig& c) { c.ApplyHandledQueryParams({"mode"}); }});
  f.manager->Subscribe("/c/t?int=1s", "s1");
  f.manager->Subscribe("/c/t?int=5s&mode=", "s2");
  f.manager->Subscribe("/c/t?mode=a", "s3");
  ASSERT_TRUE(testing::Eventually([&] { return topic.Runs().size() == 2; }));
  (void)Context().wait_for(20ms);
  const auto runs = topic.Runs();
  ASSERT_EQ(runs.size(), 2u) << "one callback per group";
  std::set<std::string> queries;
  for (const auto& run : runs) {
    queries.insert(run.uri.ToCanonical());
  }
  EXPECT_TRUE(queries.contains("rover7.p-alpha/c/t?mode=a")) << *queries.begin();

  EXPECT_TRUE(f.manager->IsSubscribed("/c/t?int=1s", "s1"));
  EXPECT_FALSE(f.manager->IsSubscribed("/c/t?int=1s", "s2"));
  // One emission on the shared group reaches both of its senders.
  const auto& shared = runs[0].uri.Query && !runs[0].uri.Query->empty() ? runs[1] : runs[0];
  shared.emit(types::NewTelemetryMessage(nullptr));
  ASSERT_EQ(f.router->Messages().size(), 1u);
  EXPECT_EQ(embedded_types::testutil::SortedEndpoints(*f.router->Messages()[0]),
            (std::vector<std::string>{"/c/t?int=1s", "/c/t?int=5s&mode="}));

  f.manager->Unsubscribe("/c/t?int=1s", "s1");
  EXPECT_FALSE(shared.ctx.done()) << "s2 still in the group";
  f.manager->Unsubscribe("/c/t?int=5s&mode=", "s2");
  EXPECT_TRUE(testing::Eventually([&] { return shared.ctx.done(); }));
  EXPECT_FALSE(f.manager->IsSubscribed("/c/t?int=5s&mode=", "s2"));
}

TEST(SubscriptionManagerTest, ASubscriptionBeforeTheAdvertisementAndAfterARestartOfTheAdvertiser) {
  Topic other;
  Topic first;
  Topic second;
  ManagerFixture f;  // after the topics: its tasks end before they go
  f.manager->AdvertiseTopic(f.Advertiser("c"), "other", other.Callback(), {});
  f.manager->Subscribe("/c/t", "s");
  EXPECT_EQ(f.manager->Report(), "-- /c/t (to:s)");
  EXPECT_EQ(f.env.LinesWith("advertiser: topic not yet advertised; deferring subscription").size(), 1u);

  auto [first_ctx, end_first] = f.Scope("c");
  f.manager->AdvertiseTopic(first_ctx, "t", first.Callback(), {});
  ASSERT_TRUE(testing::Eventually([&] { return first.Runs().size() == 1; }));
  EXPECT_TRUE(f.manager->IsSubscribed("/c/t", "s"));

  // A newer advertisement of the same topic takes the subscription over once
  // the older one ends.
  auto [second_ctx, end_second] = f.Scope("c");
  f.manager->AdvertiseTopic(second_ctx, "t", second.Callback(), {});
  (void)Context().wait_for(50ms);
  EXPECT_TRUE(second.Runs().empty());
  end_first();
  ASSERT_TRUE(testing::Eventually([&] { return second.Runs().size() == 1; }));
  EXPECT_TRUE(first.Runs()[0].ctx.done());
  EXPECT_TRUE(testing::Eventually([&] { return f.manager->IsSubscribed("/c/t", "s"); }));

  // Withdrawn for good: pending again.
  end_second();
  EXPECT_TRUE(testing::Eventually([&] { return f.manager->Report() == "-- /c/t (to:s)"; })) << f.manager->Report();
  EXPECT_TRUE(testing::Eventually([&] { return second.Runs()[0].ctx.done(); }));
}

TEST(SubscriptionManagerTest, WildcardsJoinEveryMatchingTopic) {
  Topic a;
  Topic b;
  ManagerFixture f;  // after the topics: its tasks end before they go
  auto scope = f.Advertiser("c");
  f.manager->AdvertiseTopic(scope, "a", a.Callback(), {});
  f.manager->Subscribe("/c/*", "w");
  f.manager->AdvertiseTopic(scope, "b", b.Callback(), {});
  ASSERT_TRUE(testing::Eventually([&] { return a.Runs().size() == 1 && b.Runs().size() == 1; }));
  EXPECT_TRUE(f.manager->IsSubscribed("/c/a", "w"));
  EXPECT_TRUE(f.manager->IsSubscribed("/c/b", "w"));
  EXPECT_FALSE(f.manager->IsSubscribed("/c/*", "x"));
  f.manager->Unsubscribe("/c/*", "w");
  EXPECT_FALSE(f.manager->IsSubscribed("/c/a", "w"));
  EXPECT_FALSE(f.manager->IsSubscribed("/c/b", "w"));
  EXPECT_TRUE(a.Runs()[0].ctx.done());
  EXPECT_TRUE(b.Runs()[0].ctx.done());
}

// The table the outward router asks for gives each pair the answer of
// IsSubscribed: producers' topics held directly, through a wildcard and by a
// member with a detail, advertised topics, and sources nobody holds.
TEST(SubscriptionManagerTest, TheTableOfAnswersIsIsSubscribedPairByPair) {
  Topic advertised;
  ManagerFixture f;  // after the topic: its tasks end before it goes
  f.Producer("cam", {"t", "u/a", "u/b"});
  f.manager->FollowSourcers();
  f.manager->AdvertiseTopic(f.Advertiser("c"), "t", advertised.Callback(), {});
  f.manager->Subscribe("/cam/t", "router::viewer");
  f.manager->Subscribe("/cam/u/*", "cloud");
  f.manager->Subscribe("/c/t", "store");
  ASSERT_TRUE(testing::Eventually([&] { return advertised.Runs().size() == 1; }));
  ASSERT_TRUE(testing::Eventually([&] { return f.manager->IsSubscribed("/cam/u/a", "cloud"); }));

  const std::vector<std::string> sources{"/cam/t", "/cam/u/a", "/cam/u/b", "/c/t", "/cam/none", "noslash", ""};
  const std::vector<std::string> senders{"router", "router::viewer", "route", "cloud", "store", "nobody"};
  const std::vector<bool> table = f.manager->AreSubscribed(sources, senders);
  ASSERT_EQ(table.size(), sources.size() * senders.size());
  int held = 0;
  for (std::size_t s = 0; s < senders.size(); ++s) {
    for (std::size_t e = 0; e < sources.size(); ++e) {
      SCOPED_TRACE(senders[s] + " " + sources[e]);
      const bool one = f.manager->IsSubscribed(sources[e], senders[s]);
      EXPECT_EQ(table[s * sources.size() + e], one);
      held += one ? 1 : 0;
    }
  }
  // router and router::viewer on /cam/t, cloud on both topics of its
  // wildcard, store on the advertised topic.
  EXPECT_EQ(held, 5);
  EXPECT_TRUE(f.manager->AreSubscribed({}, senders).empty());
  EXPECT_TRUE(f.manager->AreSubscribed(sources, {}).empty());
}

TEST(SubscriptionManagerTest, TheLastSenderEndsTheTopicsActivity) {
  Topic topic;
  core::Mutex mu;
  std::vector<Context> activity;
  ManagerFixture f;  // after the topics: its tasks end before they go
  f.manager->AdvertiseTopic(f.Advertiser("c"), "t", topic.Callback(),
                            {[&](types::TelemetryEndpointConfig& c) {
                              c.ApplyOnTopicActive([&](const Context& ctx) {
                                const core::MutexLock lock(mu);
                                activity.push_back(ctx);
                              });
                            }});
  f.manager->Subscribe("/c/t", "s");
  f.manager->Subscribe("/c/t?x=1", "s2");
  {
    const core::MutexLock lock(mu);
    ASSERT_EQ(activity.size(), 1u);
  }
  f.manager->UnsubscribeAll("s");
  f.manager->UnsubscribeAll("s2");
  {
    const core::MutexLock lock(mu);
    EXPECT_TRUE(activity[0].done());
  }
  f.manager->Subscribe("/c/t", "s");
  const core::MutexLock lock(mu);
  ASSERT_EQ(activity.size(), 2u);
  EXPECT_FALSE(activity[1].done());
}

// A component on the landed source part, subscribed in the common form. The
// manager calls its Subscribe and Unsubscribe under the ledger lock: a call
// back into the manager from them (or from the part's AddSubscriber and
// RemoveSubscriber) would deadlock the calls below.
class PartSourcer final : public types::Component, public embedded_types::DefaultSourcer {
 public:
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
  Status Subscribe(const std::string& source) override {
    AddSubscriber(source);
    subscribes.fetch_add(1);
    return Ok();
  }
  void Unsubscribe(const std::string& source) override { RemoveSubscriber(source); }
  std::vector<std::string> Subscribers() {
    auto sources = GetSubscribers();
    std::sort(sources.begin(), sources.end());
    return sources;
  }
  std::atomic<int> subscribes{0};
};

// The source part set up in a component scope named root, and stopped before
// it goes.
struct PartProducer {
  PartProducer(ManagerFixture& f, const std::string& root) {
    auto [c, end] = f.Scope(root);
    part = std::make_shared<PartSourcer>();
    embedded_types::InitEmbeddedTypes(*part, c);
    scope = c;
  }
  ~PartProducer() { embedded_types::StopEmbeddedTypes(*part); }
  // Joins the Sourcer group until the returned function is called.
  CancelFunc Join() {
    auto [c, end] = WithCancel(scope);
    registry::Register(c, std::shared_ptr<types::Sourcer>(part));
    joins.push_back(c);
    return end;
  }
  std::shared_ptr<PartSourcer> part;
  Context scope;
  std::vector<Context> joins;
};

// Runs fn on a task and waits for it within a bound; a deadlock fails the
// test instead of hanging it.
void Bounded(const std::function<void()>& fn, std::chrono::milliseconds within = 30s) {
  std::atomic<bool> done = false;
  Task task(Context::Background(), [&](const Context&) {
    fn();
    done = true;
  });
  if (!testing::Eventually([&] { return done.load(); }, within)) {
    core::Fatal("the calls did not return: a producer called back into the manager under its lock?");
  }
  task.stop();
}

TEST(SubscriptionManagerTest, TheLandedSourcePartIsSubscribedAndUnsubscribedUnderTheLedgerLock) {
  ManagerFixture f;
  PartProducer producer(f, "cam");
  producer.part->AddSourceDefinition("a", "{}");
  Bounded([&] {
    f.manager->Subscribe("/cam/a?int=1s", "s1");
    f.manager->Subscribe("/cam/later", "s2");
    const auto leave = producer.Join();
    f.manager->FollowSourcers();  // the listener call subscribes under the ledger lock
    producer.part->AddSourceDefinition("later", "{\"type\":\"object\"}");
    EXPECT_EQ(producer.part->Subscribers(), (std::vector<std::string>{"a?int=1s", "later"}));
    // Published messages carry the endpoint the ledger knows.
    producer.part->SendTelemetryMessage("later", types::NewTelemetryMessage(nullptr));
    ASSERT_EQ(f.router->Messages().size(), 1u);
    EXPECT_EQ(f.router->Messages()[0]->Endpoints(), std::vector<std::string>{"/cam/later"});
    EXPECT_TRUE(f.manager->IsSubscribed("/cam/later", "s2"));
    // A removed definition reverts its key to pending and unsubscribes it.
    producer.part->RemoveSourceDefinition("later");
    EXPECT_EQ(producer.part->Subscribers(), std::vector<std::string>{"a?int=1s"});
    f.manager->Unsubscribe("/cam/a?int=1s", "s1");
    f.manager->UnsubscribeAll("s2");
    EXPECT_TRUE(producer.part->Subscribers().empty());
    EXPECT_EQ(f.manager->Report(), "");
    leave();
    f.manager->FollowSourcers();  // the group lets go of the part
  });
}

// Senders subscribing and leaving, a Sourcer joining and leaving the group
// and changing its definitions, and an advertiser advertising and
// withdrawing, all at once. Bounded loops; run under ThreadSanitizer too
// (-DTARVO_TSAN=ON), which reports any lock-order inversion among the
// manager's locks and the producers'.
TEST(SubscriptionManagerTest, JoinLeaveAndSubscribeConcurrently) {
  Topic advertised;
  ManagerFixture f;  // after the topic: its tasks end before it goes
  PartProducer producer(f, "cam");
  constexpr int kRounds = 150;
  const std::vector<std::string> sources = {"/cam/t0?int=10ms", "/cam/t1", "/cam/*", "/adv/x", "/adv/*", "/adv/x?int=5ms"};
  Bounded([&] {
    TaskGroup storm;
    for (int s = 0; s < 3; ++s) {
      storm.spawn([&, s](const Context&) {
        const std::string sender = "sender" + std::to_string(s) + (s == 2 ? "::local" : "");
        for (int i = 0; i < kRounds; ++i) {
          const auto& source = sources[static_cast<std::size_t>(i + s) % sources.size()];
          f.manager->Subscribe(source, sender);
          (void)f.manager->IsSubscribed("/cam/t1", "sender2");
          if (i % 3 == 0) {
            f.manager->Unsubscribe(source, sender);
          }
          if (i % 17 == 0) {
            f.manager->UnsubscribeAll(sender);
          }
        }
      });
    }
    storm.spawn([&](const Context&) {
      for (int i = 0; i < kRounds / 3; ++i) {
        const auto leave = producer.Join();
        f.manager->FollowSourcers();
        leave();
        f.manager->FollowSourcers();
      }
    });
    storm.spawn([&](const Context&) {
      for (int i = 0; i < kRounds; ++i) {
        const std::string topic = fmt::format("t{}", i % 2);
        producer.part->AddSourceDefinition(topic, fmt::format(R"({{"n":{}}})", i));
        producer.part->SendTelemetryMessage(topic, types::NewTelemetryMessage(nullptr));
        if (i % 5 == 0) {
          producer.part->RemoveSourceDefinition(topic);
        }
      }
    });
    storm.spawn([&](const Context&) {
      for (int i = 0; i < kRounds / 3; ++i) {
        auto [scope, end] = f.Scope("adv");
        f.manager->AdvertiseTopic(scope, "x", advertised.Callback(), {});
        (void)f.manager->Report();
        end();
      }
    });
    storm.wait();

    // Whatever the interleaving, the ledger ends consistent: with every
    // sender gone it is empty, and a new subscription is completed at the
    // joined producer.
    for (const char* sender : {"sender0", "sender1", "sender2::local"}) {
      f.manager->UnsubscribeAll(sender);
    }
    EXPECT_EQ(f.manager->Report(), "");
    const auto leave = producer.Join();
    f.manager->FollowSourcers();
    producer.part->AddSourceDefinition("t0", "{\"final\":true}");
    const int before = producer.part->subscribes.load();
    f.manager->Subscribe("/cam/t0?final", "last");
    EXPECT_EQ(producer.part->subscribes.load(), before + 1);
    EXPECT_TRUE(f.manager->IsSubscribed("/cam/t0?final", "last"));
    EXPECT_FALSE(f.manager->IsSubscribed("/cam/t1", "sender2"));
    f.manager->UnsubscribeAll("last");
    EXPECT_EQ(f.manager->Report(), "");
    leave();
    f.manager->FollowSourcers();  // the group lets go of the part
  }, 120s);
}

}  // namespace
}  // namespace tarvo::kinds::subscription_manager
