/*
 * Exercises three telemetry proxies, for subscription bookkeeping, inward routing and topic
 * advertisement, which accept requests with or without a provider behind them. The tests make
 * requests, register recording fakes with Add and compare what was replayed to a new provider with
 * what was forwarded to a live one. The proxies differ in what they remember: the subber keeps a
 * set of source and sender pairs until they are unsubscribed, while the router and the advertiser
 * tie each request to its context and drop it when that ends. Shared tests at the end release
 * replaced providers and run all three proxies from many threads.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/proxies/proxies_test_util.h"
#include "internal/components/dependency/proxies/telemetry_proxies.h"

namespace tarvo::proxies {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testutil::ComponentScope;

using Pair = std::pair<std::string, std::string>;  // source, sender

// ---------------------------------------------------------------------------
// Subber

class FakeSubber final : public types::Subber {
 public:
  // Answers from the set of current pairs, not from the call logs, so it turns true only once a
  // Subscribe has reached this provider.
  bool IsSubscribed(const std::string& source, const std::string& sender) override {
    core::MutexLock l(mu);
    return subscribed.count({source, sender}) > 0;
  }
  void Subscribe(const std::string& source, const std::string& sender) override {
    core::MutexLock l(mu);
    // The list keeps repeats and the set does not: a pair replayed twice would be hidden in
    // subscribed but shows up here.
    subscribes.emplace_back(source, sender);
    subscribed.insert({source, sender});
  }
  void Unsubscribe(const std::string& source, const std::string& sender) override {
    core::MutexLock l(mu);
    unsubscribes.emplace_back(source, sender);
    subscribed.erase({source, sender});
  }
  void UnsubscribeAll(const std::string& sender) override {
    core::MutexLock l(mu);
    unsubscribe_alls.push_back(sender);
  }

  std::vector<Pair> Subscribes() {
    core::MutexLock l(mu);
    return subscribes;
  }

  core::Mutex mu;
  std::vector<Pair> subscribes;
  std::vector<Pair> unsubscribes;
  std::vector<std::string> unsubscribe_alls;
  std::set<Pair> subscribed;
};

// Before the first provider comes, eight calls boil down to three pairs: the repeated /gnss/fix
// counts once, /odom is taken back by pair and /battery by sender. While the provider is live,
// /cam is added, /imu/data of sender-a is removed and all of sender-b goes, which leaves two pairs
// for the second provider.
TEST(ProxiesSubberTest, RemembersSubscriptionsAndReplaysThemToEachNewProvider) {
  auto proxy = NewSubber();
  proxy->Subscribe("/gnss/fix", "sender-a");
  proxy->Subscribe("/gnss/fix", "sender-a");  // a set: replayed once
  proxy->Subscribe("/imu/data", "sender-a");
  proxy->Subscribe("/gnss/fix", "sender-b");
  proxy->Subscribe("/odom", "sender-c");
  proxy->Unsubscribe("/odom", "sender-c");  // its set is now empty
  proxy->Subscribe("/battery", "sender-d");
  proxy->UnsubscribeAll("sender-d");
  // Nothing was recorded for this pair and no provider is there, so the call must simply do
  // nothing.
  proxy->Unsubscribe("/unknown", "nobody");
  EXPECT_FALSE(proxy->IsSubscribed("/gnss/fix", "sender-a"));  // the record is not consulted

  auto first = std::make_shared<FakeSubber>();
  proxy->Add(Context(), first);
  // Compared without order, since the replay order of the pairs is not part of what is checked.
  EXPECT_THAT(first->Subscribes(), UnorderedElementsAre(Pair{"/gnss/fix", "sender-a"}, Pair{"/imu/data", "sender-a"},
                                                        Pair{"/gnss/fix", "sender-b"}));
  // The same question as before Add now gets a yes, because the provider learned the pair from the
  // replay.
  EXPECT_TRUE(proxy->IsSubscribed("/gnss/fix", "sender-a"));

  // Live: recorded and forwarded.
  proxy->Subscribe("/cam", "sender-e");
  proxy->Unsubscribe("/imu/data", "sender-a");
  proxy->UnsubscribeAll("sender-b");
  EXPECT_THAT(first->unsubscribes, ElementsAre(Pair{"/imu/data", "sender-a"}));
  EXPECT_THAT(first->unsubscribe_alls, ElementsAre("sender-b"));

  // The provider being replaced is told nothing.
  auto second = std::make_shared<FakeSubber>();
  proxy->Add(Context(), second);
  EXPECT_THAT(second->Subscribes(), UnorderedElementsAre(Pair{"/gnss/fix", "sender-a"}, Pair{"/cam", "sender-e"}));
  // Still the one call for /imu/data: replacing a provider does not unsubscribe the pairs it was
  // given.
  EXPECT_EQ(first->unsubscribes.size(), 1u);
}

// The whole table: all "no" and of the full size without a provider (or
// once its registration ended), the provider's answers while it is live.
TEST(ProxiesSubberTest, AnswersTheTableThroughTheLiveProviderOnly) {
  const std::vector<std::string> sources = {"/gnss/fix", "/imu/data"};
  const std::vector<std::string> senders = {"sender-a", "sender-b", "sender-c"};
  auto proxy = NewSubber();
  // Two sources by three senders make six answers, so a caller can index the result even when no
  // provider is there.
  EXPECT_EQ(proxy->AreSubscribed(sources, senders), std::vector<bool>(6, false));

  auto provider = std::make_shared<FakeSubber>();
  auto [live, end] = WithCancel(Context::Background());
  proxy->Add(live, provider);
  proxy->Subscribe("/imu/data", "sender-a");
  proxy->Subscribe("/gnss/fix", "sender-c");
  // Answers are grouped by sender, at index sender * 2 + source. /imu/data (1) for sender-a (0) is
  // entry 1, and /gnss/fix (0) for sender-c (2) is entry 4. FakeSubber has no table method of its
  // own, so these answers can only come from its IsSubscribed.
  EXPECT_EQ(proxy->AreSubscribed(sources, senders), (std::vector<bool>{false, true, false, false, true, false}));
  EXPECT_TRUE(proxy->AreSubscribed({}, senders).empty());

  // The provider object lives on and would still answer yes for both pairs; the proxy must stop
  // asking it because its registration has ended.
  end();
  EXPECT_EQ(proxy->AreSubscribed(sources, senders), std::vector<bool>(6, false));
}

// Covers both ways a pair could reach an ended provider: the replay inside Add, and forwarding of
// a Subscribe made afterwards.
TEST(ProxiesSubberTest, ARegistrationWithAnEndedContextReceivesNoReplay) {
  auto proxy = NewSubber();
  proxy->Subscribe("/gnss/fix", "sender-a");
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  auto provider = std::make_shared<FakeSubber>();
  proxy->Add(ended, provider);
  EXPECT_THAT(provider->Subscribes(), IsEmpty());
  proxy->Subscribe("/imu", "sender-a");
  EXPECT_THAT(provider->Subscribes(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Inward telemetry router

class FakeInwardRouter final : public types::InwardTelemetryRouter {
 public:
  // Topics named here are refused by Subscribe; by default every topic is accepted.
  explicit FakeInwardRouter(std::set<std::string> refuse = {}) : refuse_(std::move(refuse)) {}

  void InwardRouter() override { ++markers; }
  Status Subscribe(const Context& ctx, const std::string& subscriber, const types::TarvoURI& uri,
                   types::TelemetryCallback cb) override {
    core::MutexLock l(mu);
    // Recorded before the refusal is decided, so Names also shows attempts that were refused. The
    // entry keeps its own copy of the context and callback, which a test about lifetimes has to
    // clear.
    subscriptions.push_back(Sub{ctx, subscriber, uri.Path.Topic, std::move(cb)});
    if (refuse_.count(uri.Path.Topic) > 0) {
      return Fail("refused {}", uri.Path.Topic);
    }
    return Ok();
  }
  void UnsubscribeAll(const std::string& subscriber) override {
    core::MutexLock l(mu);
    unsubscribe_alls.push_back(subscriber);
  }

  struct Sub {
    Context ctx;
    std::string subscriber;
    std::string topic;
    types::TelemetryCallback cb;
  };
  // Gives each attempt as subscriber and topic, such as "flow a", in the order the calls came in.
  std::vector<std::string> Names() {
    core::MutexLock l(mu);
    std::vector<std::string> out;
    for (const auto& s : subscriptions) {
      out.push_back(s.subscriber + " " + s.topic);
    }
    return out;
  }

  core::Mutex mu;
  std::vector<Sub> subscriptions;
  std::vector<std::string> unsubscribe_alls;
  int markers = 0;

 private:
  std::set<std::string> refuse_;
};

// Fills in the topic alone, the only part of the address that the fake router reads.
types::TarvoURI Uri(const std::string& topic) {
  types::TarvoURI uri;
  uri.Path.Topic = topic;
  return uri;
}

// Five subscriptions are made without a provider and three are left to replay: "gone" lost its
// context and "dropped" was unsubscribed by name.
TEST(ProxiesTelemetryRouterInTest, ReplaysLiveSubscriptionsInOrderAndDropsEndedOnes) {
  auto proxy = NewTelemetryRouterIn();
  auto [ended_ctx, end] = WithCancel(Context());
  std::vector<std::string> delivered;
  EXPECT_TRUE(
      proxy->Subscribe(Context(), "flow", Uri("a"), [&](types::TelemetryMessagePtr) { delivered.push_back("a"); }));
  EXPECT_TRUE(proxy->Subscribe(ended_ctx, "flow", Uri("gone"), nullptr));
  EXPECT_TRUE(proxy->Subscribe(Context(), "flow", Uri("b"), nullptr));
  EXPECT_TRUE(proxy->Subscribe(Context(), "script", Uri("c"), nullptr));
  EXPECT_TRUE(proxy->Subscribe(Context(), "dropped", Uri("d"), nullptr));
  proxy->UnsubscribeAll("dropped");
  end();

  auto router = std::make_shared<FakeInwardRouter>();
  proxy->Add(Context(), router);
  EXPECT_THAT(router->Names(), UnorderedElementsAre("flow a", "flow b", "script c"));
  // The order within one subscriber is the order of subscription.
  auto names = router->Names();
  // Both searches run on one copy, since iterators from two Names() results could not be compared.
  EXPECT_LT(std::find(names.begin(), names.end(), "flow a"), std::find(names.begin(), names.end(), "flow b"));
  // The callback handed over is the caller's own.
  for (auto& s : router->subscriptions) {
    // The other subscriptions were made with a null callback, so "a" is the only one that can be
    // called.
    if (s.topic == "a") {
      s.cb(nullptr);
    }
  }
  EXPECT_THAT(delivered, ElementsAre("a"));

  proxy->InwardRouter();
  // The marker call ends at the proxy and is not forwarded to the live provider.
  EXPECT_EQ(router->markers, 0);
}

// A subscription's record lets go of the caller's callback and context as
// soon as that context ends, with no further subscription or provider: the
// context carries the registry that holds the proxy, so a record kept until
// a next subscription that never comes holds the whole registry for good.
TEST(ProxiesTelemetryRouterInTest, AnEndedSubscriptionIsLetGoWhenItsContextEnds) {
  auto proxy = NewTelemetryRouterIn();
  auto router = std::make_shared<FakeInwardRouter>();
  proxy->Add(Context(), router);
  auto held = std::make_shared<int>(0);
  auto carried = std::make_shared<std::string>("carried by the context");
  std::weak_ptr<int> callback = held;
  std::weak_ptr<std::string> value = carried;
  // The value is moved into the context, so the test keeps no reference of its own and the weak
  // pointer shows when the last copy of the context is gone.
  auto [ended_ctx, end] = WithCancel(WithValue(Context(), std::move(carried)));
  // The lambda's copy of held is the thing being tracked: it lives as long as some copy of this
  // callback does.
  EXPECT_TRUE(proxy->Subscribe(ended_ctx, "flow", Uri("once"), [held](types::TelemetryMessagePtr) {}));
  EXPECT_TRUE(proxy->Subscribe(Context(), "flow", Uri("stays"), nullptr));
  held.reset();
  // Replaces the test's handle only and does not end the old context. With held reset and the
  // fake's list cleared as well, the proxy's record is what still keeps the callback.
  ended_ctx = Context();
  router->subscriptions.clear();  // the provider's own copy is not the proxy's
  EXPECT_FALSE(callback.expired()) << "a live subscription keeps its callback";
  end();
  // Checked straight after end() without waiting, so the record must be dropped as part of ending
  // the context.
  EXPECT_TRUE(callback.expired());
  EXPECT_TRUE(value.expired());
  // Only the live one is offered to the next provider.
  auto next = std::make_shared<FakeInwardRouter>();
  proxy->Add(Context(), next);
  EXPECT_THAT(next->Names(), ElementsAre("flow stays"));
}

// Without a provider a subscription is accepted at once, so a refusal during replay has no caller
// to go to and the record is kept. With a live provider the refusal is returned to the caller, and
// that subscription is remembered too.
TEST(ProxiesTelemetryRouterInTest, ARefusedReplayIsKeptForTheNextProviderAndLiveErrorsReachTheCaller) {
  auto proxy = NewTelemetryRouterIn();
  EXPECT_TRUE(proxy->Subscribe(Context(), "flow", Uri("picky"), nullptr));
  auto refusing = std::make_shared<FakeInwardRouter>(std::set<std::string>{"picky"});
  proxy->Add(Context(), refusing);
  EXPECT_THAT(refusing->Names(), ElementsAre("flow picky"));

  auto live = proxy->Subscribe(Context(), "flow", Uri("picky"), nullptr);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().what(), "refused picky");

  auto next = std::make_shared<FakeInwardRouter>();
  proxy->Add(Context(), next);
  // One entry from before the first provider and one from the refused live call. Unlike the
  // subber's pairs, equal subscriptions are remembered separately.
  EXPECT_THAT(next->Names(), ElementsAre("flow picky", "flow picky"));

  // Has two effects: the live provider is told, and both records are dropped, so the last provider
  // is offered nothing.
  proxy->UnsubscribeAll("flow");
  EXPECT_THAT(next->unsubscribe_alls, ElementsAre("flow"));
  auto last = std::make_shared<FakeInwardRouter>();
  proxy->Add(Context(), last);
  EXPECT_THAT(last->Names(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Advertiser

class FakeEndpoint final : public types::TelemetryEndpoint {
 public:
  FakeEndpoint(std::shared_ptr<types::ComponentName> c, std::string topic, std::string schema)
      : c_(std::move(c)), topic_(std::move(topic)), schema_(std::move(schema)) {}
  std::shared_ptr<types::ComponentName> Component() override { return c_; }
  std::string JSONSchema() override { return schema_; }
  std::string Topic() override { return topic_; }

 private:
  std::shared_ptr<types::ComponentName> c_;
  std::string topic_;
  std::string schema_;
};

class FakeAdvertiser final : public types::TelemetryAdvertiser {
 public:
  explicit FakeAdvertiser(std::string name, bool list = true)
      : name_(types::NewComponentName(name, name)), list_(list) {}

  // The endpoint tells the test who answered and what arrived: its topic is prefixed with the
  // provider's name, such as "sm:a", and its schema is the number of options received.
  types::TelemetryEndpointPtr AdvertiseTopic(const Context& ctx, const std::string& topic,
                                             types::OnSubscribeCallback on_subscribe,
                                             std::vector<types::TelemetryAdvertisementOption> options) override {
    core::MutexLock l(mu);
    auto ep = std::make_shared<FakeEndpoint>(name_, name_->Name() + ":" + topic, std::to_string(options.size()));
    ads.push_back(Ad{ctx, topic, std::move(on_subscribe), ep});
    return ep;
  }
  std::vector<types::TelemetryEndpointPtr> AdvertisedTopics() override {
    core::MutexLock l(mu);
    std::vector<types::TelemetryEndpointPtr> out;
    if (list_) {
      for (const auto& a : ads) {
        out.push_back(a.ep);
      }
    }
    return out;
  }

  struct Ad {
    Context ctx;
    std::string topic;
    types::OnSubscribeCallback on_subscribe;
    types::TelemetryEndpointPtr ep;
  };
  // Gives the topics as they were asked for, without the provider's prefix, so a replay can be
  // compared with the caller's own names.
  std::vector<std::string> Topics() {
    core::MutexLock l(mu);
    std::vector<std::string> out;
    for (const auto& a : ads) {
      out.push_back(a.topic);
    }
    return out;
  }

  core::Mutex mu;
  std::vector<Ad> ads;

 private:
  std::shared_ptr<types::ComponentName> name_;
  bool list_;
};

types::TelemetryAdvertisementOption Schema(const std::string& s) {
  return [s](types::TelemetryEndpointConfig& c) { c.ApplyJSONSchema(s); };
}
types::TelemetryAdvertisementOption MinInterval() {
  return [](types::TelemetryEndpointConfig& c) { c.ApplyMinInterval(std::chrono::seconds(1)); };
}

// Asks each endpoint at the time of the call, so an endpoint that has since moved to another
// provider gives its new topic.
std::vector<std::string> TopicsOf(const std::vector<types::TelemetryEndpointPtr>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) {
    out.push_back(e->Topic());
  }
  return out;
}

// The caller keeps the endpoint it first got. Its answers come from the request itself at first
// and then from each provider in turn, so no caller has to advertise again when a provider
// changes.
TEST(ProxiesAdvertiserTest, PlaceholderAnswersUntilAProviderTakesTheAdvertisement) {
  auto proxy = NewTelemetryAdvertiserProxy();
  ComponentScope gnss("gnss", "gnss-front");
  auto [ctx, cancel] = WithCancel(gnss.ctx);
  int subscriptions = 0;
  auto ep = proxy->AdvertiseTopic(
      ctx, "fix", [&](const Context&, const types::TarvoURI&, types::TelemetryEmitCallback) { ++subscriptions; },
      {Schema("{\"type\":\"number\"}"), MinInterval(), Schema("{\"type\":\"object\"}")});
  auto plain = proxy->AdvertiseTopic(ctx, "status", nullptr, {MinInterval()});

  // The placeholder takes its component from the context, which is why the advertisement is made
  // with a context from ComponentScope.
  EXPECT_EQ(ep->Component()->String(), "gnss:gnss-front");
  EXPECT_EQ(ep->Topic(), "fix");
  EXPECT_EQ(ep->JSONSchema(), "{\"type\":\"object\"}");  // the last schema given
  EXPECT_EQ(plain->JSONSchema(), "");
  EXPECT_THAT(TopicsOf(proxy->AdvertisedTopics()), ElementsAre("fix", "status"));

  auto first = std::make_shared<FakeAdvertiser>("subscription-manager");
  proxy->Add(Context(), first);
  // Both advertisements were made before Add and are replayed in the order they were made.
  EXPECT_THAT(first->Topics(), ElementsAre("fix", "status"));
  EXPECT_EQ(ep->Topic(), "subscription-manager:fix");
  // Three options were given, two of them schemas. The provider gets all three, although the
  // placeholder's own answer used only the last schema.
  EXPECT_EQ(ep->JSONSchema(), "3");  // the options reach the provider unchanged
  // Calls the callback the fake was handed and sees the caller's counter move, so the replay
  // passes on the real callback.
  first->ads[0].on_subscribe(Context(), types::TarvoURI{}, nullptr);
  EXPECT_EQ(subscriptions, 1);

  auto second = std::make_shared<FakeAdvertiser>("second");
  proxy->Add(Context(), second);
  EXPECT_THAT(second->Topics(), ElementsAre("fix", "status"));
  EXPECT_EQ(ep->Topic(), "second:fix");
  EXPECT_THAT(TopicsOf(proxy->AdvertisedTopics()), ElementsAre("second:fix", "second:status"));

  // A live provider takes a new advertisement at once.
  auto late = proxy->AdvertiseTopic(ctx, "late", nullptr, {});
  // The prefix shows that the endpoint came straight from the live provider, with no replay in
  // between.
  EXPECT_EQ(late->Topic(), "second:late");
}

// An advertisement can end at three points: before any provider comes, after one has come, or
// before it is even made. The first and the last are covered here, next to one that stays.
TEST(ProxiesAdvertiserTest, EndedAdvertisementsLeaveAndAreNotReplayed) {
  auto proxy = NewTelemetryAdvertiserProxy();
  ComponentScope component("files", "files");
  auto [short_ctx, end] = WithCancel(component.ctx);
  auto kept = proxy->AdvertiseTopic(component.ctx, "kept", nullptr, {});
  auto gone = proxy->AdvertiseTopic(short_ctx, "gone", nullptr, {});
  // Ends "gone" alone: its context is a child of the component's, which "kept" uses directly.
  end();
  EXPECT_THAT(TopicsOf(proxy->AdvertisedTopics()), ElementsAre("kept"));

  auto provider = std::make_shared<FakeAdvertiser>("sm");
  proxy->Add(Context(), provider);
  EXPECT_THAT(provider->Topics(), ElementsAre("kept"));
  EXPECT_EQ(gone->Topic(), "gone");  // keeps what it answered

  // An advertisement made with an ended context is never listed or replayed.
  auto [ended, cancel] = WithCancel(component.ctx);
  cancel();
  auto dead = proxy->AdvertiseTopic(ended, "dead", nullptr, {});
  EXPECT_EQ(dead->Topic(), "sm:dead");  // a live provider still answered for it
  auto next = std::make_shared<FakeAdvertiser>("next");
  proxy->Add(Context(), next);
  EXPECT_THAT(next->Topics(), ElementsAre("kept"));
}

// Makes one advertisement while a provider is live and one after it has gone, then lists both
// without a provider.
TEST(ProxiesAdvertiserTest, ListsRememberedEndpointsWhenTheProviderIsGone) {
  auto proxy = NewTelemetryAdvertiserProxy();
  ComponentScope component("files", "files");
  auto [provider_ctx, provider_end] = WithCancel(Context());
  proxy->Add(provider_ctx, std::make_shared<FakeAdvertiser>("sm"));
  // The returned endpoint is dropped, so the later listing can only come from what the proxy
  // remembers.
  proxy->AdvertiseTopic(component.ctx, "a", nullptr, {});
  provider_end();
  proxy->AdvertiseTopic(component.ctx, "b", nullptr, {});
  // The endpoint taken from the earlier provider and the new placeholder.
  EXPECT_THAT(TopicsOf(proxy->AdvertisedTopics()), ElementsAre("sm:a", "b"));
}

// Sets the two proxies side by side, because they treat a registration that has already ended
// differently: the advertiser still replays to it and takes its endpoints, while the subber sends
// it nothing.
TEST(ProxiesAdvertiserTest, AnEndedRegistrationStillReceivesAdvertisementsButNoSubscriptions) {
  // The subscription manager provides both capabilities.
  auto advertiser = NewTelemetryAdvertiserProxy();
  auto subber = NewSubber();
  ComponentScope component("files", "files");
  advertiser->AdvertiseTopic(component.ctx, "a", nullptr, {});
  subber->Subscribe("/files/a", "sender");

  auto [ended, cancel] = WithCancel(Context());
  cancel();
  auto ads = std::make_shared<FakeAdvertiser>("sm");
  auto subs = std::make_shared<FakeSubber>();
  advertiser->Add(ended, ads);
  subber->Add(ended, subs);
  EXPECT_THAT(ads->Topics(), ElementsAre("a"));
  EXPECT_THAT(subs->Subscribes(), IsEmpty());
  // Not live, though: listing falls back to the remembered endpoints.
  EXPECT_THAT(TopicsOf(advertiser->AdvertisedTopics()), ElementsAre("sm:a"));
}

// Providers that call into their proxy when they are released.
class ReleasingSubber final : public types::Subber {
 public:
  ReleasingSubber(std::shared_ptr<testutil::ReleaseRecord> record, std::function<void()> call)
      : release_(std::move(record), std::move(call)) {}
  // The methods do nothing, because only the moment this provider is destroyed matters to the test
  // that uses it.
  bool IsSubscribed(const std::string&, const std::string&) override { return false; }
  void Subscribe(const std::string&, const std::string&) override {}
  void Unsubscribe(const std::string&, const std::string&) override {}
  void UnsubscribeAll(const std::string&) override {}

 private:
  testutil::CallOnRelease release_;
};

class ReleasingInwardRouter final : public types::InwardTelemetryRouter {
 public:
  ReleasingInwardRouter(std::shared_ptr<testutil::ReleaseRecord> record, std::function<void()> call)
      : release_(std::move(record), std::move(call)) {}
  void InwardRouter() override {}
  // Accepts everything, so the subscription remembered by the proxy is replayed without an error.
  Status Subscribe(const Context&, const std::string&, const types::TarvoURI&, types::TelemetryCallback) override {
    return Ok();
  }
  void UnsubscribeAll(const std::string&) override {}

 private:
  testutil::CallOnRelease release_;
};

class ReleasingAdvertiser final : public types::TelemetryAdvertiser {
 public:
  ReleasingAdvertiser(std::shared_ptr<testutil::ReleaseRecord> record, std::function<void()> call)
      : release_(std::move(record), std::move(call)) {}
  types::TelemetryEndpointPtr AdvertiseTopic(const Context&, const std::string&, types::OnSubscribeCallback,
                                             std::vector<types::TelemetryAdvertisementOption>) override {
    // Gives no endpoint, so the proxy also has to cope with a null answer when it replays or
    // forwards an advertisement.
    return nullptr;
  }
  std::vector<types::TelemetryEndpointPtr> AdvertisedTopics() override { return {}; }

 private:
  testutil::CallOnRelease release_;
};

// A replaced provider may be the last reference to a component whose
// destructor waits for tasks that call the proxy: each proxy releases it
// after its own locks, with remembered requests to replay.
TEST(ProxiesTelemetryTest, AReplacedProviderIsReleasedAfterTheProxysLocks) {
  ComponentScope component("files", "files");
  {
    SCOPED_TRACE("subber");
    std::shared_ptr<Subber> proxy = NewSubber();
    proxy->Subscribe("/gnss/fix", "sender");
    // The callback makes an ordinary request of the proxy. If the provider were released under a
    // lock that this request needs, it could not finish in time.
    EXPECT_TRUE(testutil::ReplacedProviderCallsBackInTime<ReleasingSubber>(
        proxy, [](Subber& p) { p.Subscribe("/imu", "sender"); }));
  }
  {
    SCOPED_TRACE("inward router");
    std::shared_ptr<TelemetryRouterIn> proxy = NewTelemetryRouterIn();
    EXPECT_TRUE(proxy->Subscribe(component.ctx, "flow", Uri("a"), nullptr));
    // Nothing was recorded for "script". The call need not change anything; it only has to get
    // into the proxy and back.
    EXPECT_TRUE(testutil::ReplacedProviderCallsBackInTime<ReleasingInwardRouter>(
        proxy, [](TelemetryRouterIn& p) { p.UnsubscribeAll("script"); }));
  }
  {
    SCOPED_TRACE("advertiser");
    std::shared_ptr<TelemetryAdvertiserProxy> proxy = NewTelemetryAdvertiserProxy();
    proxy->AdvertiseTopic(component.ctx, "fix", nullptr, {});
    // A copy of the context, so the callback does not depend on a reference to component.
    const Context ctx = component.ctx;
    EXPECT_TRUE(testutil::ReplacedProviderCallsBackInTime<ReleasingAdvertiser>(
        proxy, [ctx](TelemetryAdvertiserProxy& p) { p.AdvertiseTopic(ctx, "late", nullptr, {}); }));
  }
}

TEST(ProxiesTelemetryTest, ManyTasksSubscribingAdvertisingAndProvidersComingAndGoing) {
  auto subber = NewSubber();
  auto router = NewTelemetryRouterIn();
  auto advertiser = NewTelemetryAdvertiserProxy();
  ComponentScope component("stress", "stress");
  constexpr int kClients = 4;
  constexpr int kRounds = 100;
  {
    // Destroying this vector joins the jthreads, so the checks after the block run when no task is
    // left.
    std::vector<std::jthread> threads;
    for (int c = 0; c < kClients; ++c) {
      // The loop variable is captured by value, since it changes while earlier threads are already
      // running.
      threads.emplace_back([&, c] {
        for (int i = 0; i < kRounds; ++i) {
          auto [ctx, cancel] = WithCancel(component.ctx);
          const std::string name = fmt::format("s{}", c);
          // Each client keeps returning to the five topics /t0 to /t4, so the same pairs are added
          // again and again while providers change.
          subber->Subscribe(fmt::format("/t{}", i % 5), name);
          (void)router->Subscribe(ctx, name, Uri("t"), nullptr);
          // Client and round make each topic unique, from "s0-0" to "s3-99", 400 in all.
          auto ep = advertiser->AdvertiseTopic(ctx, name + "-" + std::to_string(i), nullptr, {});
          // Whether the placeholder or some provider answers at this moment, the endpoint must
          // always have a topic.
          EXPECT_FALSE(ep->Topic().empty());
          (void)advertiser->AdvertisedTopics();
          // Happens in 34 of the 100 rounds. In the others it is the context alone that removes
          // the router subscription.
          if (i % 3 == 0) {
            subber->UnsubscribeAll(name);
            router->UnsubscribeAll(name);
          }
          cancel();
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds / 2; ++i) {
        auto [ctx, cancel] = WithCancel(Context());
        auto ads = std::make_shared<FakeAdvertiser>("sm");
        auto subs = std::make_shared<FakeSubber>();
        // One context is shared by all three registrations, so they end together, as for a
        // component that provides several capabilities.
        advertiser->Add(ctx, ads);
        subber->Add(ctx, subs);
        router->Add(ctx, std::make_shared<FakeInwardRouter>());
      }
    });
  }
  // Every advertisement's context has ended: none is remembered any more.
  auto ads = std::make_shared<FakeAdvertiser>("final");
  advertiser->Add(Context(), ads);
  EXPECT_THAT(ads->Topics(), IsEmpty());
  auto router_after = std::make_shared<FakeInwardRouter>();
  router->Add(Context(), router_after);
  // Each client subscription had its own context, which was cancelled at the end of its round, so
  // nothing may be left for a new router.
  EXPECT_THAT(router_after->Names(), IsEmpty());
}

}  // namespace
}  // namespace tarvo::proxies
