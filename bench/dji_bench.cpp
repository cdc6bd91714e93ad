// The DJI messaging layer beside bare libmosquitto clients on the same
// private mosquitto broker, in one run:
//  - dock OSD fan-out: 20,000 messages of about 3 KB published at once, to
//    the agent's socket and router with 100 OSD callbacks, and to a bare
//    subscriber; each side's time from the first publish to the last
//    message seen (by every callback, for the router). The router may drop
//    old OSD data for a callback that lags (only the latest matters): the
//    counters give the fewest messages a callback saw and the drops.
//  - service calls: CallService round trips answered by the dock double,
//    alternating with a bare request published and its reply awaited; also
//    the agent's publish acknowledged alone and a bare request to the dock
//    double, which tell where the round trip's time goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench/beside_bare.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/mqtt/socket.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "testing/dji/bare_client.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::Context;
using tarvo::TaskGroup;
namespace dji = tarvo::dji;
using Clock = std::chrono::steady_clock;

constexpr int kOsdMessages = 20000;
constexpr int kOsdCallbacks = 100;
constexpr std::size_t kOsdBytes = 3 * 1024;
const std::string kOsdTopic = "thing/product/DOCK1/osd";

// The agent's socket and router on the broker, the socket started.
struct Agent {
  std::shared_ptr<dji::testing::FakeComponent> cmpt =
      std::make_shared<dji::testing::FakeComponent>(tarvo::logging::Severity::kInfo);
  dji::mqtt::Config config;
  std::unique_ptr<dji::mqtt::Socket> socket;
  std::shared_ptr<dji::router::Router> router;
  std::unique_ptr<TaskGroup> run;

  static tarvo::Result<std::unique_ptr<Agent>> Start(const ::tarvo::testing::mqtt::Broker& broker) {
    auto a = std::make_unique<Agent>();
    a->config = {.Endpoint = broker.url(), .DockSn = "DOCK1", .AircraftSn = "AIR1"};
    auto socket = dji::mqtt::New(a->cmpt, &a->config);
    if (!socket) {
      return tarvo::Fail(std::move(socket.error()));
    }
    a->socket = std::move(*socket);
    auto router = dji::router::New(a->cmpt, *a->socket, nullptr);
    if (!router) {
      return tarvo::Fail(std::move(router.error()));
    }
    a->router = *router;
    a->run = std::make_unique<TaskGroup>(Context::Background());
    a->run->spawn([s = a->socket.get()](const Context& ctx) { (void)s->Start(ctx); });
    // Up once a dock OSD message published now reaches a callback.
    auto probe = dji::testing::BareClient::Connect(broker.port(), "readiness-probe", nullptr);
    if (!probe) {
      return tarvo::Fail(std::move(probe.error()));
    }
    auto seen = std::make_shared<std::atomic<bool>>(false);
    if (auto s = a->router->SubscribeDockOsd("readiness", [seen](const dji::messages::Data&) { *seen = true; }); !s) {
      return tarvo::Fail(std::move(s.error()));
    }
    const std::string osd = json{{"tid", "ready"}, {"bid", "ready"}, {"timestamp", 0}, {"gateway", "DOCK1"},
                                 {"data", json::object()}}
                                .dump();
    const auto until = Clock::now() + 10s;
    while (!*seen) {
      if (Clock::now() > until) {
        return tarvo::Fail("the agent's socket did not receive within 10 s");
      }
      (void)(*probe)->Publish(kOsdTopic, osd);
      std::this_thread::sleep_for(50ms);
    }
    (void)a->router->UnsubscribeDockOsd("readiness");
    return a;
  }

  ~Agent() {
    if (run) {
      run->stop();
    }
    router.reset();
  }
};

// Waits until the predicate holds, under the lock, for up to the time.
template <typename Pred>
bool WaitUntil(tarvo::core::Mutex& mu, std::condition_variable& cv, std::chrono::seconds within, Pred pred) {
  tarvo::core::UniqueLock lock(mu);
  return lock.WaitFor(cv, within, pred);
}

void BM_DjiOsdFanOutVsBareSubscriber(benchmark::State& state) {
  auto broker = ::tarvo::testing::mqtt::Broker::Start({.MaxQueuedMessages = 100000, .QuietLog = true});
  if (!broker) {
    state.SkipWithError(broker.error().what().c_str());
    return;
  }
  // What the callbacks touch is declared before the agent, which goes first.
  tarvo::core::Mutex mu;
  std::condition_variable cv;
  int run = 0;
  int callbacks_done = 0;
  Clock::time_point router_end;
  bool bare_done = false;
  Clock::time_point bare_end;
  std::string last_marker;
  std::vector<std::unique_ptr<std::atomic<std::int64_t>>> seen;
  auto agent = Agent::Start(**broker);
  if (!agent) {
    state.SkipWithError(agent.error().what().c_str());
    return;
  }
  for (int i = 0; i < kOsdCallbacks; ++i) {
    seen.push_back(std::make_unique<std::atomic<std::int64_t>>(0));
    auto* counter = seen.back().get();
    auto st = (*agent)->router->SubscribeDockOsd(fmt::format("osd-{}", i), [&, counter](const dji::messages::Data& d) {
      counter->fetch_add(1, std::memory_order_relaxed);
      if (!d || !d->is_object() || !d->value("last", false)) {
        return;
      }
      const tarvo::core::MutexLock lock(mu);
      if (d->value("run", -1) == run && ++callbacks_done == kOsdCallbacks) {
        router_end = Clock::now();
        cv.notify_all();
      }
    });
    if (!st) {
      state.SkipWithError(st.error().what().c_str());
      return;
    }
  }
  auto bare = dji::testing::BareClient::Connect((*broker)->port(), "bare-subscriber",
                                                [&](std::string_view, std::string_view payload) {
                                                  const tarvo::core::MutexLock lock(mu);
                                                  if (!last_marker.empty() &&
                                                      payload.find(last_marker) != std::string_view::npos) {
                                                    bare_done = true;
                                                    bare_end = Clock::now();
                                                    cv.notify_all();
                                                  }
                                                });
  if (!bare || !(*bare)->Subscribe(kOsdTopic)) {
    state.SkipWithError("bare subscriber did not subscribe");
    return;
  }
  auto publisher = dji::testing::BareClient::Connect((*broker)->port(), "osd-publisher", nullptr);
  if (!publisher) {
    state.SkipWithError(publisher.error().what().c_str());
    return;
  }

  // Each message the dock's header and "data" padded to about 3 KB.
  auto payloads = [](int r) {
    std::vector<std::string> out;
    out.reserve(kOsdMessages);
    for (int i = 0; i < kOsdMessages; ++i) {
      const bool last = i == kOsdMessages - 1;
      json msg = {{"tid", fmt::format("t{}", i)},
                  {"bid", fmt::format("b{}", i)},
                  {"timestamp", 1700000000000 + i},
                  {"gateway", "DOCK1"},
                  {"data", {{"seq", i}, {"run", r}, {"last", last}, {"mode_code", 0}}}};
      const std::string base = msg.dump();
      msg["data"]["pad"] = std::string(kOsdBytes > base.size() + 10 ? kOsdBytes - base.size() - 10 : 0, 'x');
      out.push_back(msg.dump());
    }
    return out;
  };

  double router_ms = 0;
  double bare_ms = 0;
  std::int64_t fewest = kOsdMessages;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> msgs = payloads(run + 1);
    {
      const tarvo::core::MutexLock lock(mu);
      ++run;
      callbacks_done = 0;
      bare_done = false;
      // The keys are dumped in order: "run" and "seq" come last.
      last_marker = fmt::format("\"run\":{},\"seq\":{}", run, kOsdMessages - 1);
    }
    for (auto& c : seen) {
      c->store(0);
    }
    state.ResumeTiming();
    const auto start = Clock::now();
    for (const auto& m : msgs) {
      if (auto s = (*publisher)->Publish(kOsdTopic, m); !s) {
        state.SkipWithError(s.error().what().c_str());
        return;
      }
    }
    if (!WaitUntil(mu, cv, 120s, [&] { return bare_done && callbacks_done == kOsdCallbacks; })) {
      state.SkipWithError("not every message arrived within 120 s");
      return;
    }
    router_ms += std::chrono::duration<double, std::milli>(router_end - start).count();
    bare_ms += std::chrono::duration<double, std::milli>(bare_end - start).count();
    for (auto& c : seen) {
      fewest = std::min(fewest, c->load());
    }
  }
  const double n = static_cast<double>(state.iterations());
  const auto stats = dji::router::Stats(*(*agent)->router);
  state.counters["router_ms"] = router_ms / n;
  state.counters["bare_ms"] = bare_ms / n;
  state.counters["router_vs_bare_ratio"] = bare_ms > 0 ? router_ms / bare_ms : 0;
  state.counters["fewest_seen_by_a_callback"] = static_cast<double>(fewest);
  state.counters["dropped"] = static_cast<double>(stats.Dropped);
  state.counters["peak_threads"] = static_cast<double>(stats.PeakThreads);
}
BENCHMARK(BM_DjiOsdFanOutVsBareSubscriber)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DjiCallServiceVsBareRoundTrip(benchmark::State& state) {
  auto broker = ::tarvo::testing::mqtt::Broker::Start({.QuietLog = true});
  if (!broker) {
    state.SkipWithError(broker.error().what().c_str());
    return;
  }
  auto dock = dji::testing::DockDouble::Start({.Port = (*broker)->port()});
  if (!dock) {
    state.SkipWithError(dock.error().what().c_str());
    return;
  }
  (*dock)->Script("cover_open", {.Result = 0, .Output = json{{"ok", true}}});
  auto agent = Agent::Start(**broker);
  if (!agent) {
    state.SkipWithError(agent.error().what().c_str());
    return;
  }

  // The bare pair: a responder that echoes each request as its reply.
  std::unique_ptr<dji::testing::BareClient> responder;
  auto made = dji::testing::BareClient::Connect(
      (*broker)->port(), "bare-responder", [&](std::string_view, std::string_view payload) {
        (void)responder->Publish("bench/reply", payload);
      });
  if (!made) {
    state.SkipWithError(made.error().what().c_str());
    return;
  }
  responder = std::move(*made);
  tarvo::core::Mutex mu;
  std::condition_variable cv;
  std::string awaited;
  bool answered = false;
  auto requester = dji::testing::BareClient::Connect(
      (*broker)->port(), "bare-requester", [&](std::string_view, std::string_view payload) {
        const tarvo::core::MutexLock lock(mu);
        if (payload.find(awaited) != std::string_view::npos) {
          answered = true;
          cv.notify_all();
        }
      });
  if (!requester || !responder->Subscribe("bench/req") || !(*requester)->Subscribe("bench/reply") ||
      !(*requester)->Subscribe("thing/product/DOCK1/services_reply")) {
    state.SkipWithError("bare clients did not subscribe");
    return;
  }

  int seq = 0;
  // A bare request to the echoing responder, or to the dock double.
  auto bare_call = [&](bool to_dock = false) -> double {
    const std::string tid = fmt::format("req-{}", ++seq);
    const std::string payload = json{{"tid", tid},        {"bid", tid},         {"timestamp", 0},
                                     {"gateway", "DOCK1"}, {"method", "cover_open"}, {"data", nullptr}}
                                    .dump();
    {
      const tarvo::core::MutexLock lock(mu);
      awaited = fmt::format("\"{}\"", tid);
      answered = false;
    }
    const auto start = Clock::now();
    if (auto s = (*requester)->Publish(to_dock ? "thing/product/DOCK1/services" : "bench/req", payload); !s) {
      state.SkipWithError(s.error().what().c_str());
      return 0;
    }
    if (!WaitUntil(mu, cv, 10s, [&] { return answered; })) {
      state.SkipWithError("no bare reply within 10 s");
      return 0;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  auto router_call = [&]() -> double {
    auto [ctx, cancel] = tarvo::WithTimeout(Context::Background(), 10s);
    const auto start = Clock::now();
    auto got = (*agent)->router->CallService(ctx, dji::types::ServiceType::kCoverOpen, "");
    const auto took = Clock::now() - start;
    cancel();
    if (!got) {
      state.SkipWithError(got.error().what().c_str());
      return 0;
    }
    return std::chrono::duration<double, std::micro>(took).count();
  };
  // The agent's publish alone, acknowledged by the broker (QoS 1).
  auto publish_only = [&]() -> double {
    auto [ctx, cancel] = tarvo::WithTimeout(Context::Background(), 10s);
    const auto start = Clock::now();
    auto s = (*agent)->socket->Publish(ctx, "bench/unread", "{}");
    const auto took = Clock::now() - start;
    cancel();
    if (!s) {
      state.SkipWithError(s.error().what().c_str());
      return 0;
    }
    return std::chrono::duration<double, std::micro>(took).count();
  };
  // Both paths warm before timing.
  router_call();
  bare_call();
  double publish_us = 0;
  double dock_bare_us = 0;
  for (int i = 0; i < 10; ++i) {
    publish_us += publish_only() / 10;
    dock_bare_us += bare_call(true) / 10;
  }

  tarvo::bench::ReportMeansBesideBare(
      state, tarvo::bench::SumBesideBare(state, router_call, [&] { return bare_call(); }), "call_us", "bare_us",
      "call_vs_bare_ratio");
  state.counters["publish_ack_us"] = publish_us;
  // The dock double's own share: a bare request answered by it.
  state.counters["bare_to_dock_double_us"] = dock_bare_us;
  agent->reset();
  responder.reset();
}
BENCHMARK(BM_DjiCallServiceVsBareRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace
