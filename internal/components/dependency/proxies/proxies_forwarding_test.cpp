#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "internal/components/dependency/proxies/owned.h"
#include "internal/components/dependency/proxies/proxies.h"
#include "internal/components/dependency/proxies/proxies_test_util.h"

namespace tarvo::proxies {
namespace {

using tarvo::testing::Eventually;
using types::CallableRequest;
using types::CallableResponseQueue;
using types::ControlAck;
using types::ControlAckCallback;
using types::ControlMessage;

// One provider of every forwarding capability. Each operation counts its
// call and answers with something a fallback never gives.
class FakeProvider final : public types::Commandable,
                           public types::InwardControlRouter,
                           public types::OutwardControlRouter,
                           public types::InwardServiceRouter,
                           public types::OutwardServiceRouter,
                           public types::OutwardTelemetryRouter,
                           public types::Resetter,
                           public types::SpotGraphProvider,
                           public instrumentation::Instrumentation {
 public:
  explicit FakeProvider(std::string name = "provider") : name_(std::move(name)) {}

  bool CmdStatus(const types::CommandTransactionID&) override { return count(), true; }
  Status StartCmd(const types::CommandTransactionID&, const types::TarvoURI&, const std::map<std::string, std::string>&,
                  types::TimePoint, types::CommandResultCallback on_result) override {
    count();
    types::CommandResponse response;
    response.Status = types::CommandStatusSuccess;
    on_result(response);
    return Fail("{}: start", name_);
  }
  Status StopCmd(const types::CommandTransactionID&) override { return count(), Fail("{}: stop", name_); }
  void RouteInward(std::shared_ptr<ControlMessage>, ControlAckCallback ack) override {
    count();
    ControlAck a{.TxID = "tx", .Message = name_, .Success = true, .Stage = "final"};
    (void)ack(&a);
  }
  void RouteOutward(std::shared_ptr<ControlMessage> m, ControlAckCallback ack) override { RouteInward(m, ack); }
  Result<CallableResponseQueue> RouteInward(const Context&, std::shared_ptr<CallableRequest>) override {
    return count(), Fail("{}: route in", name_);
  }
  Result<CallableResponseQueue> RouteOutward(const Context&, std::shared_ptr<CallableRequest>) override {
    return count(), Fail("{}: route out", name_);
  }
  void OutwardRouter() override { count(); }
  void RouteMessage(types::TelemetryMessagePtr) override { count(); }
  Status ResetComponent(const std::string&) override {
    count();
    if (reset_gate_ != nullptr) {
      reset_entered_.count_down();
      reset_gate_->wait();
    }
    return Fail("{}: reset", name_);
  }
  Status ClearGraph(const Context&) override { return count(), Fail("{}: clear", name_); }
  Result<std::string> DownloadEdgeSnapshot(const Context&, const std::string& id) override {
    return count(), name_ + ":" + id;
  }
  Result<std::string> DownloadWaypointSnapshot(const Context&, const std::string& id) override {
    return count(), name_ + ":" + id;
  }
  Status UploadEdgeSnapshot(const Context&, const std::string&) override { return count(), Fail("{}: edge", name_); }
  Status UploadGraph(const Context&, const bosdyn::api::graph_nav::Graph&) override {
    return count(), Fail("{}: graph", name_);
  }
  Status UploadWaypointSnapshot(const Context&, const std::string&) override {
    return count(), Fail("{}: waypoint", name_);
  }
  instrumentation::EndpointPtr Endpoint(std::string_view topic) override {
    count();
    auto ep = instrumentation::NoopEndpoint(name_ + "/" + std::string(topic));
    endpoints.push_back(ep);
    return ep;
  }

  // Makes ResetComponent wait on gate; reset_entered() ends once it waits.
  void BlockResetOn(std::latch* gate) { reset_gate_ = gate; }
  void WaitResetEntered() { reset_entered_.wait(); }

  int calls() const { return calls_.load(); }
  const std::string& name() const { return name_; }
  std::vector<instrumentation::EndpointPtr> endpoints;

 private:
  void count() { calls_.fetch_add(1); }

  std::string name_;
  std::atomic<int> calls_{0};
  std::latch* reset_gate_ = nullptr;
  std::latch reset_entered_{1};
};

// The nine forwarding proxies.
struct Proxies {
  std::shared_ptr<Commandable> commandable = NewCommandable();
  std::shared_ptr<ControlRouterIn> control_in = NewControlRouterIn();
  std::shared_ptr<ControlRouterOut> control_out = NewControlRouterOut();
  std::shared_ptr<ServiceRouterIn> service_in = NewServiceRouterIn();
  std::shared_ptr<ServiceRouterOut> service_out = NewServiceRouterOut();
  std::shared_ptr<TelemetryRouterOut> telemetry_out = NewTelemetryRouterOut();
  std::shared_ptr<Resetter> resetter = NewResetter();
  std::shared_ptr<SpotGraphProvider> spot = NewSpotGraphProvider();
  std::shared_ptr<Instrumentation> instrumentation = NewInstrumentation(instrumentation::NoopInstrumentation());

  void AddAll(const Context& ctx, const std::shared_ptr<FakeProvider>& p) {
    commandable->Add(ctx, p);
    control_in->Add(ctx, p);
    control_out->Add(ctx, p);
    service_in->Add(ctx, p);
    service_out->Add(ctx, p);
    telemetry_out->Add(ctx, p);
    resetter->Add(ctx, p);
    spot->Add(ctx, p);
    instrumentation->Add(ctx, p);
  }
};

std::string Text(const Status& s) { return s ? "ok" : s.error().what(); }
template <class T>
std::string Text(const Result<T>& r) {
  if (!r) {
    return r.error().what();
  }
  if constexpr (std::is_same_v<T, std::string>) {
    return "value " + *r;
  } else {
    return "value";
  }
}

// Calls one operation and describes what the caller got back.
struct OperationCase {
  std::string name;
  std::function<std::string(Proxies&)> call;
  std::string without_provider;  // what every state without a live provider gives
  std::string with_provider;     // what FakeProvider("provider") gives
};

std::vector<OperationCase> OperationCases() {
  const Context ctx;
  // Routes a control message with an acknowledgement callback and describes
  // the acknowledgements it received.
  auto ack_text = [](const std::function<void(ControlAckCallback)>& route) {
    int acks = 0;
    std::string last;
    route([&](const ControlAck* a) {
      ++acks;
      last = a->Message;
      return Ok();
    });
    return acks == 0 ? std::string("no ack") : "ack " + last;
  };
  return {
      {"CmdStatus", [](Proxies& p) { return std::string(p.commandable->CmdStatus("tx") ? "true" : "false"); }, "false",
       "true"},
      {"StartCmd",
       [](Proxies& p) {
         int results = 0;
         auto s = p.commandable->StartCmd("tx", types::TarvoURI{}, {}, {},
                                          [&](const types::CommandResponse&) { ++results; });
         return Text(s) + ", results " + std::to_string(results);
       },
       "commandable unavailable, could not start command, results 0", "provider: start, results 1"},
      {"StopCmd", [](Proxies& p) { return Text(p.commandable->StopCmd("tx")); },
       "commandable unavailable, could not stop command", "provider: stop"},
      {"RouteInward (control)",
       [ack_text](Proxies& p) {
         return ack_text([&](ControlAckCallback ack) {
           p.control_in->RouteInward(types::agent::NilControlMessage(), std::move(ack));
         });
       },
       "no ack", "ack provider"},
      {"RouteOutward (control)",
       [ack_text](Proxies& p) {
         return ack_text([&](ControlAckCallback ack) {
           p.control_out->RouteOutward(types::agent::NilControlMessage(), std::move(ack));
         });
       },
       "no ack", "ack provider"},
      {"RouteInward (service)",
       [ctx](Proxies& p) {
         auto r = p.service_in->RouteInward(ctx, std::make_shared<types::DefaultCallableRequest>());
         return Text(r);
       },
       "inwardServiceRouter is unavailable, unable to route call", "provider: route in"},
      {"RouteOutward (service)",
       [ctx](Proxies& p) {
         auto r = p.service_out->RouteOutward(ctx, std::make_shared<types::DefaultCallableRequest>());
         return Text(r);
       },
       "outwardServiceRouter is unavailable, unable to route call", "provider: route out"},
      {"RouteMessage",
       [](Proxies& p) {
         p.telemetry_out->RouteMessage(types::NewTelemetryMessage(nullptr));
         return std::string("returned");
       },
       "returned", "returned"},
      {"ResetComponent", [](Proxies& p) { return Text(p.resetter->ResetComponent("files:files")); },
       "resetter unavailable, could not reset component", "provider: reset"},
      {"ClearGraph", [ctx](Proxies& p) { return Text(p.spot->ClearGraph(ctx)); },
       "spotGraphProvider unavailable, could not clear graph", "provider: clear"},
      {"DownloadEdgeSnapshot", [ctx](Proxies& p) { return Text(p.spot->DownloadEdgeSnapshot(ctx, "e1")); },
       "spotGraphProvider unavailable, could not download edge snapshot", "value provider:e1"},
      {"DownloadWaypointSnapshot", [ctx](Proxies& p) { return Text(p.spot->DownloadWaypointSnapshot(ctx, "w1")); },
       "spotGraphProvider unavailable, could not download waypoint snapshot", "value provider:w1"},
      {"UploadEdgeSnapshot", [ctx](Proxies& p) { return Text(p.spot->UploadEdgeSnapshot(ctx, "bytes")); },
       "spotGraphProvider unavailable, could not upload edge snapshot", "provider: edge"},
      {"UploadGraph",
       [ctx](Proxies& p) {
         // Only the reference is passed through; the fake never reads it.
         alignas(std::max_align_t) static const char storage[1] = {};
         return Text(p.spot->UploadGraph(ctx, reinterpret_cast<const bosdyn::api::graph_nav::Graph&>(storage)));
       },
       "spotGraphProvider unavailable, could not upload graph", "provider: graph"},
      {"UploadWaypointSnapshot", [ctx](Proxies& p) { return Text(p.spot->UploadWaypointSnapshot(ctx, "bytes")); },
       "spotGraphProvider unavailable, could not upload waypoint snapshot", "provider: waypoint"},
      {"Endpoint",
       [](Proxies& p) {
         auto ep = p.instrumentation->Endpoint("a/b");
         return ep->Topic() + " schema '" + ep->Schema("x") + "'";
       },
       "a/b schema ''", "provider/a/b schema ''"},
  };
}

// The states in which no provider is live.
struct NoProviderState {
  std::string name;
  // Brings the proxies into the state; the provider it may store must never
  // be called afterwards.
  std::function<void(Proxies&, const std::shared_ptr<FakeProvider>&)> setup;
};

std::vector<NoProviderState> NoProviderStates() {
  return {
      {"before any registration", [](Proxies&, const std::shared_ptr<FakeProvider>&) {}},
      {"after the provider's context ended",
       [](Proxies& p, const std::shared_ptr<FakeProvider>& provider) {
         auto [ctx, cancel] = WithCancel(Context());
         p.AddAll(ctx, provider);
         cancel();
       }},
      {"after Add with an ended context replaced a live provider",
       [](Proxies& p, const std::shared_ptr<FakeProvider>& provider) {
         p.AddAll(Context(), std::make_shared<FakeProvider>("live"));
         auto [ended, cancel] = WithCancel(Context());
         cancel();
         p.AddAll(ended, provider);
       }},
      {"after a deadline passed",
       [](Proxies& p, const std::shared_ptr<FakeProvider>& provider) {
         auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(1));
         p.AddAll(ctx, provider);
         ctx.wait();
       }},
  };
}

TEST(ProxiesForwardingTest, EveryOperationGivesItsFallbackWithoutALiveProvider) {
  for (const auto& state : NoProviderStates()) {
    for (const auto& op : OperationCases()) {
      SCOPED_TRACE(op.name + " " + state.name);
      Proxies proxies;
      auto stored = std::make_shared<FakeProvider>("stored");
      state.setup(proxies, stored);
      EXPECT_EQ(op.call(proxies), op.without_provider);
      EXPECT_EQ(stored->calls(), 0);
    }
  }
}

// Between a provider's deadline and the moment its timer ends the context,
// the provider counts as absent, and finding that out does not end the
// context on the caller's thread: ending it runs the proxy's release, which
// takes the write side of the lock the call holds (the call would wait for
// itself for ever).
TEST(ProxiesForwardingTest, APassedDeadlineWhoseTimerHasNotRunCountsAsAbsent) {
  core::ScopedManualClock clock;
  std::promise<void> holding;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  // Due at the deadline's moment and scheduled first: the deadline's timer
  // waits behind it while the clock reads the deadline.
  core::Timer blocker(std::chrono::milliseconds(1), [&] {
    holding.set_value();
    released.wait();
  });
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(1));
  Proxies proxies;
  auto provider = std::make_shared<FakeProvider>();
  proxies.AddAll(ctx, provider);
  std::thread advancing([&] { clock.Advance(std::chrono::milliseconds(1)); });
  holding.get_future().wait();
  for (const auto& op : OperationCases()) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call(proxies), op.without_provider);
  }
  EXPECT_EQ(provider->calls(), 0);
  release.set_value();
  advancing.join();
  EXPECT_TRUE(ctx.done());
}

TEST(ProxiesForwardingTest, EveryOperationReachesTheLiveProviderUnchanged) {
  for (const auto& op : OperationCases()) {
    SCOPED_TRACE(op.name);
    Proxies proxies;
    auto provider = std::make_shared<FakeProvider>();
    auto [ctx, cancel] = WithCancel(Context());
    proxies.AddAll(ctx, provider);
    EXPECT_EQ(op.call(proxies), op.with_provider);
    EXPECT_EQ(provider->calls(), 1);
  }
}

TEST(ProxiesForwardingTest, OutwardRouterMarkerIsNotForwarded) {
  Proxies proxies;
  auto provider = std::make_shared<FakeProvider>();
  proxies.telemetry_out->Add(Context(), provider);
  proxies.telemetry_out->OutwardRouter();
  EXPECT_EQ(provider->calls(), 0);
}

TEST(ProxiesForwardingTest, TheLastRegistrationWinsAndAnEndedOneDoesNotFallBack) {
  auto proxy = NewResetter();
  auto first = std::make_shared<FakeProvider>("first");
  auto second = std::make_shared<FakeProvider>("second");
  auto [first_ctx, cancel_first] = WithCancel(Context());
  auto [second_ctx, cancel_second] = WithCancel(Context());

  proxy->Add(first_ctx, first);
  EXPECT_EQ(Text(proxy->ResetComponent("x")), "first: reset");
  proxy->Add(second_ctx, second);
  EXPECT_EQ(Text(proxy->ResetComponent("x")), "second: reset");  // the first is still live
  cancel_second();
  EXPECT_EQ(Text(proxy->ResetComponent("x")), "resetter unavailable, could not reset component");
  EXPECT_EQ(first->calls(), 1);
  EXPECT_EQ(second->calls(), 1);
}

TEST(ProxiesForwardingTest, AddWaitsForACallInProgress) {
  auto proxy = NewResetter();
  auto slow = std::make_shared<FakeProvider>("slow");
  auto next = std::make_shared<FakeProvider>("next");
  std::latch gate(1);
  slow->BlockResetOn(&gate);
  proxy->Add(Context(), slow);

  std::string in_progress;
  std::jthread caller([&] { in_progress = Text(proxy->ResetComponent("x")); });
  slow->WaitResetEntered();

  std::atomic<bool> added{false};
  std::jthread adder([&] {
    proxy->Add(Context(), next);
    added = true;
  });
  // Add cannot finish while the forwarded call holds the proxy.
  EXPECT_FALSE(Eventually([&] { return added.load(); }, std::chrono::milliseconds(100)));
  gate.count_down();
  adder.join();
  caller.join();
  EXPECT_EQ(in_progress, "slow: reset");
  EXPECT_EQ(Text(proxy->ResetComponent("x")), "next: reset");
}

// A resetter that calls into its proxy when it is released.
class ReleasingResetter final : public types::Resetter {
 public:
  ReleasingResetter(std::shared_ptr<testutil::ReleaseRecord> record, std::function<void()> call)
      : release_(std::move(record), std::move(call)) {}
  Status ResetComponent(const std::string&) override { return Ok(); }

 private:
  testutil::CallOnRelease release_;
};

// The proxy may hold the last reference to the provider it replaces (a
// component whose run has ended); that provider's destructor may wait for
// tasks that call the proxy, so it is released after the proxy's lock.
TEST(ProxiesForwardingTest, AReplacedProviderIsReleasedAfterTheProxysLock) {
  EXPECT_TRUE(testutil::ReplacedProviderCallsBackInTime<ReleasingResetter>(
      std::shared_ptr<Resetter>(NewResetter()), [](Resetter& p) { (void)p.ResetComponent("files:files"); }));
}

TEST(ProxiesForwardingTest, NoopEndpointStaysNoopAfterTheInstrumentationRegisters) {
  auto proxy = NewInstrumentation(instrumentation::NoopInstrumentation());
  auto early = proxy->Endpoint("stream/healthy");
  auto hub = std::make_shared<FakeProvider>("hub");
  proxy->Add(Context(), hub);

  early->Sync(nlohmann::json(true));
  early->Async(nlohmann::json(1));
  EXPECT_EQ(early->Topic(), "stream/healthy");
  EXPECT_EQ(early->Schema("prefix"), "");
  EXPECT_EQ(hub->calls(), 0);  // nothing reached the hub through the early endpoint

  auto late = proxy->Endpoint("stream/healthy");
  ASSERT_EQ(hub->endpoints.size(), 1u);
  EXPECT_EQ(late, hub->endpoints[0]);
}

// ---------------------------------------------------------------------------
// The base and its forwarding functions

struct Counter {
  int n = 0;
  int bump() { return ++n; }
  std::pair<int, std::string> two() { return {++n, "two"}; }
};

TEST(ProxyBaseTest, ForwardingFunctionsReportErrNoComponentOnlyWithoutALiveProvider) {
  ProxyBase<Counter> base;
  EXPECT_EQ(base.C(), nullptr);

  auto none = Do(base, [](Counter& c) { c.bump(); });
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNoComponent));
  EXPECT_EQ(none.error().what(), "no underlying implementer to proxy");
  auto r = DoWithReturn(base, [](Counter& c) { return c.bump(); });
  EXPECT_TRUE(!r && r.error().is(ErrNoComponent));
  EXPECT_EQ(r.value_or(-1), -1);
  auto two = DoWithReturn(base, [](Counter& c) { return c.two(); });
  EXPECT_TRUE(!two && two.error().is(ErrNoComponent));
  auto failing = DoWithReturn(base, [](Counter&) -> Status { return Fail("provider failed"); });
  ASSERT_FALSE(failing);
  EXPECT_TRUE(failing.error().is(ErrNoComponent)) << "no provider: the call did not run";

  auto counter = std::make_shared<Counter>();
  auto [ctx, cancel] = WithCancel(Context());
  base.Add(ctx, counter);
  EXPECT_TRUE(Do(base, [](Counter& c) { c.bump(); }));
  EXPECT_EQ(DoWithReturn(base, [](Counter& c) { return c.bump(); }).value_or(-1), 2);
  EXPECT_EQ(DoWithReturn(base, [](Counter& c) { return c.two(); }), (std::pair<int, std::string>{3, "two"}));
  auto failed = DoWithReturn(base, [](Counter&) -> Status { return Fail("provider failed"); });
  ASSERT_TRUE(failed) << "the provider ran";
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().what(), "provider failed") << "the provider's own failure is its result, not the proxy's";

  cancel();
  EXPECT_EQ(base.C(), nullptr);  // no longer live, and let go of
  EXPECT_FALSE(Do(base, [](Counter& c) { c.bump(); }));
  EXPECT_EQ(counter->n, 3);
}

// A provider usually holds a context that carries the registry, and the
// registry holds the proxy: the proxy lets go of the provider once its
// context ends, so that the cycle breaks. The end of an earlier provider's
// context releases nothing that replaced it.
TEST(ProxyBaseTest, AProviderIsLetGoOfWhenItsContextEndsAndNotBefore) {
  struct Owner {
    ProxyBase<Counter> proxy;
  };
  struct Provider : Counter {
    std::shared_ptr<Owner> owner;  // the cycle: provider -> owner -> proxy -> provider
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> watched = owner;

  auto [first_ctx, end_first] = WithCancel(Context::Background());
  auto [second_ctx, end_second] = WithCancel(Context::Background());
  auto first = std::make_shared<Provider>();
  std::weak_ptr<Provider> first_watched = first;
  owner->proxy.Add(first_ctx, first);
  first.reset();

  auto second = std::make_shared<Provider>();
  second->owner = owner;
  std::weak_ptr<Provider> second_watched = second;
  owner->proxy.Add(second_ctx, second);
  second.reset();
  EXPECT_TRUE(first_watched.expired());  // replaced, and held by nobody else

  end_first();  // the replaced provider's context: the live one stays
  ASSERT_FALSE(second_watched.expired());
  EXPECT_TRUE(Do(owner->proxy, [](Counter& c) { c.bump(); }));

  owner.reset();  // the provider alone keeps the owner now
  ASSERT_FALSE(watched.expired());
  end_second();  // breaks the cycle: provider, owner and proxy all go
  EXPECT_TRUE(second_watched.expired());
  EXPECT_TRUE(watched.expired());
}

// A provider added with a context that has already ended is never kept.
TEST(ProxyBaseTest, AProviderAddedWithAnEndedContextIsNotKept) {
  ProxyBase<Counter> base;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto provider = std::make_shared<Counter>();
  base.Add(ctx, provider);
  EXPECT_EQ(base.C(), nullptr);
  EXPECT_EQ(provider.use_count(), 1);
}

TEST(SharedMutexTest, ReadersArrivingWhileAWriterWaitsGoAfterIt) {
  SharedMutex mu;
  std::vector<std::string> order;
  core::Mutex order_mu;
  auto note = [&](const std::string& s) {
    core::MutexLock l(order_mu);
    order.push_back(s);
  };

  mu.lock_shared();
  std::jthread writer([&] {
    mu.lock();
    note("writer");
    mu.unlock();
  });
  if (!Eventually([&] { return mu.writers_waiting() == 1; })) {
    mu.unlock_shared();  // lets the writer end, so that its thread can be joined
    FAIL() << "the writer never waited for the lock";
  }
  std::jthread reader([&] {
    mu.lock_shared();
    note("late reader");
    mu.unlock_shared();
  });
  // The late reader must not get in while the writer waits.
  EXPECT_FALSE(Eventually(
      [&] {
        core::MutexLock l(order_mu);
        return !order.empty();
      },
      std::chrono::milliseconds(50)));
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_THAT(order, ::testing::ElementsAre("writer", "late reader"));
}

TEST(ProxiesForwardingTest, ManyTasksRegisteringCallingAndLeavingAtOnce) {
  auto proxy = NewResetter();
  constexpr int kRegistrars = 4;
  constexpr int kCallers = 6;
  constexpr int kRounds = 200;
  std::atomic<int> provider_answers{0};
  std::atomic<int> fallbacks{0};
  std::atomic<int> other{0};
  std::vector<std::shared_ptr<FakeProvider>> providers;
  core::Mutex providers_mu;
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kRegistrars; ++r) {
      threads.emplace_back([&, r] {
        std::vector<CancelFunc> staying;
        for (int i = 0; i < kRounds; ++i) {
          auto p = std::make_shared<FakeProvider>("p");
          {
            core::MutexLock l(providers_mu);
            providers.push_back(p);
          }
          auto [ctx, cancel] = WithCancel(Context());
          proxy->Add(ctx, p);
          if ((i + r) % 2 == 0) {
            cancel();  // leaves at once
          } else {
            staying.push_back(cancel);
          }
        }
        for (const auto& cancel : staying) {
          cancel();
        }
      });
    }
    for (int c = 0; c < kCallers; ++c) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          const std::string got = Text(proxy->ResetComponent("x"));
          if (got == "p: reset") {
            ++provider_answers;
          } else if (got == "resetter unavailable, could not reset component") {
            ++fallbacks;
          } else {
            ++other;
          }
        }
      });
    }
  }
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(provider_answers + fallbacks, kCallers * kRounds);
  int calls = 0;
  for (const auto& p : providers) {
    calls += p->calls();
  }
  EXPECT_EQ(calls, provider_answers.load());
  // Every registration context has ended by now.
  EXPECT_EQ(Text(proxy->ResetComponent("x")), "resetter unavailable, could not reset component");
}

// ---------------------------------------------------------------------------
// Owned callbacks and threads

TEST(DoneWatchersTest, RunsWhenTheContextEndsOrAtOnceWhenItHasEnded) {
  DoneWatchers watchers;
  std::atomic<int> runs{0};
  auto [ctx, cancel] = WithCancel(Context());
  watchers.Watch(ctx, [&] { ++runs; });
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(watchers.Pending(), 1u);
  cancel();
  EXPECT_EQ(runs.load(), 1);
  watchers.Watch(ctx, [&] { ++runs; });  // already ended: runs here
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(watchers.Pending(), 0u);
  cancel();
  EXPECT_EQ(runs.load(), 2);
}

TEST(DoneWatchersTest, DestroyedWatchersNeverRun) {
  std::atomic<int> runs{0};
  auto [ctx, cancel] = WithCancel(Context());
  {
    DoneWatchers watchers;
    watchers.Watch(ctx, [&] { ++runs; });
  }
  cancel();
  EXPECT_EQ(runs.load(), 0);
}

// An owner whose last reference sits with what its own callback releases,
// as a remembered request holding a context holds the registry.
struct Owner {
  DoneWatchers watchers;
};

TEST(DoneWatchersTest, OwnerMayBeDestroyedFromInsideItsOwnCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  auto owner = std::make_shared<Owner>();
  auto slot = std::make_shared<std::shared_ptr<Owner>>(owner);
  std::weak_ptr<Owner> weak = owner;
  owner->watchers.Watch(ctx, [slot] { slot->reset(); });
  owner.reset();
  cancel();  // the callback releases the last reference
  EXPECT_TRUE(weak.expired());
  // The running callback's registration is released once it has returned.
  EXPECT_TRUE(Eventually([] { return core::ReaperPending() == 0; }));
}

}  // namespace
}  // namespace tarvo::proxies
