#include "internal/dji/mqtt/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/dji/messaging/v1/messages/messages.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/messaging/v1/types/types.h"
#include "internal/dji/shared/property/property.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"
#include "testing/support/gate.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"
#include "testing/tcp_relay.h"

namespace tarvo::dji::mqtt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;

// The captured log, for failure messages.
std::string Dump(testing::FakeComponent& cmpt) {
  std::string out;
  for (const auto& line : cmpt.Lines()) {
    out += line;
  }
  return out;
}

// A broker that grants only subscriptions written out in full, with the
// one user both the agent and the dock double log in as.
::tarvo::testing::mqtt::BrokerOptions LiteralOnly() {
  std::vector<std::string> topics = TopicList("DOCK1", "AIR1");
  for (const char* t : {"thing/product/DOCK1/services", "thing/product/DOCK1/property/set",
                        "thing/product/DOCK1/drc/down", "thing/product/DOCK1/events_reply",
                        "thing/product/AIR1/events_reply", "thing/product/DOCK1/requests_reply",
                        "sys/product/DOCK1/status_reply"}) {
    topics.emplace_back(t);
  }
  return {.LiteralOnly = ::tarvo::testing::mqtt::LiteralSubscriptions{.Name = "agent", .Password = "pw", .Topics = topics}};
}

// Quick reconnections for tests; the library's other waits stay as they are.
Options FastOptions() {
  Options o;
  o.ReconnectDelay = 200ms;
  o.ConnectTimeout = 2s;
  o.DisconnectTimeout = 1000ms;
  return o;
}

struct Inbox {
  core::Mutex mu;
  std::vector<std::pair<std::string, std::string>> got TARVO_GUARDED_BY(mu);
  MessageReceiver Receiver() {
    return [this](const std::string& topic, const std::string& payload) {
      const core::MutexLock lock(mu);
      got.emplace_back(topic, payload);
    };
  }
  std::size_t CountOn(const std::string& topic) {
    const core::MutexLock lock(mu);
    std::size_t n = 0;
    for (auto& [t, p] : got) {
      n += t == topic ? 1 : 0;
    }
    return n;
  }
  bool Has(const std::string& topic, const std::string& needle) {
    const core::MutexLock lock(mu);
    for (auto& [t, p] : got) {
      if (t == topic && p.find(needle) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

// The socket's Start on a task of its own.
struct Running {
  Running(Socket& socket) : group(Context::Background()) {
    group.spawn([&](const Context& ctx) { result = socket.Start(ctx); });
  }
  ~Running() { group.stop(); }
  TaskGroup group;
  Status result = Ok();
};

Config ConfigFor(const std::string& endpoint, std::string dock = "DOCK1", std::string aircraft = "AIR1") {
  return Config{.Endpoint = endpoint, .User = "", .Password = "", .DockSn = std::move(dock),
                .AircraftSn = std::move(aircraft)};
}

// A broker with the dock double on it, and the socket of a fake component
// that connects to it; with learn_serials the socket is given no serial
// numbers and learns the dock's. Nothing runs until the test starts the
// socket.
struct BrokerRig {
  void Build(::tarvo::testing::mqtt::BrokerOptions options = {}, bool learn_serials = false) {
    auto started = ::tarvo::testing::mqtt::Broker::Start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().what();
    broker = std::move(*started);
    auto docked = dji::testing::DockDouble::Start({.Port = broker->port()});
    ASSERT_TRUE(docked.has_value()) << docked.error().what();
    dock = std::move(*docked);
    cfg = learn_serials ? ConfigFor(broker->url(), "", "") : ConfigFor(broker->url());
    auto made = New(cmpt, &cfg, FastOptions());
    ASSERT_TRUE(made.has_value());
    socket = std::move(*made);
  }

  // Build, with a router on the socket.
  void BuildRouted(::tarvo::testing::mqtt::BrokerOptions options = {}, bool learn_serials = false) {
    ASSERT_NO_FATAL_FAILURE(Build(std::move(options), learn_serials));
    auto routed = dji::router::New(cmpt, *socket, nullptr);
    ASSERT_TRUE(routed.has_value());
    router = *routed;
  }

  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker;
  std::unique_ptr<dji::testing::DockDouble> dock;
  std::shared_ptr<testing::FakeComponent> cmpt = std::make_shared<testing::FakeComponent>();
  Config cfg;
  std::unique_ptr<Socket> socket;
  std::shared_ptr<router::Router> router;
};

TEST(DjiMqttConfig, SettingsOverDefaults) {
  struct Case {
    json settings;
    Config expected;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {json::object(),
       {.Endpoint = "mqtts://127.0.0.1:8883", .User = "u", .Password = "p"},
       {"no 'mqtt' settings specified in agent settings; using default"}},
      {json{{"mqtt", {{"endpoint", "mqtt://broker:1883"}, {"dockSn", "D"}, {"aircraftSn", "A"}}}},
       {.Endpoint = "mqtt://broker:1883", .User = "u", .Password = "p", .DockSn = "D", .AircraftSn = "A"},
       {"parsed mqtt configuration"}},
      // Values of another type count as missing.
      {json{{"mqtt", {{"endpoint", 5}, {"dockSn", 123}, {"aircraftSn", ""}}}},
       {.Endpoint = "mqtts://127.0.0.1:8883", .User = "u", .Password = "p"},
       {"invalid/missing 'endpoint' specified in agent settings; using default",
        "connecting to remote server but no 'dockSn' specified in agent settings; subscription might be rejected",
        "connecting to remote server but no 'aircraftSn' specified in agent settings; subscription might be rejected"}},
  };
  for (const Case& c : cases) {
    testing::FakeComponent cmpt;
    Config got = Configure(cmpt, c.settings, "u", "p");
    EXPECT_EQ(got.Endpoint, c.expected.Endpoint) << c.settings;
    EXPECT_EQ(got.User, c.expected.User);
    EXPECT_EQ(got.Password, c.expected.Password);
    EXPECT_EQ(got.DockSn, c.expected.DockSn) << c.settings;
    EXPECT_EQ(got.AircraftSn, c.expected.AircraftSn) << c.settings;
    for (const auto& text : c.logged) {
      EXPECT_EQ(cmpt.Logged(text), 1u) << text;
    }
    // The password never reaches the records that show the configuration.
    EXPECT_EQ(cmpt.Logged("\"p\""), 0u);
    EXPECT_EQ(cmpt.Logged("Password"), 0u);
  }
}

TEST(DjiMqttConfig, TopicListAndConstruction) {
  const std::vector<std::string> expected = {
      "sys/product/+/status",        "thing/product/+/osd",         "thing/product/+/state",
      "thing/product/+/services_reply", "thing/product/+/events",   "thing/product/+/requests",
      "thing/product/+/property/set_reply", "thing/product/+/drc/up", "thing/product/A/osd",
      "thing/product/A/state",       "thing/product/A/services_reply", "thing/product/A/events",
      "thing/product/A/requests",    "thing/product/A/property/set_reply", "thing/product/A/drc/up"};
  EXPECT_EQ(TopicList("", "A"), expected);
  EXPECT_EQ(TopicList("D", "A").front(), "sys/product/D/status");

  auto cmpt = std::make_shared<testing::FakeComponent>();
  EXPECT_EQ(New(cmpt, nullptr).error().what(), "config is nil");
  Config bad = ConfigFor("::not a url");
  EXPECT_TRUE(New(cmpt, &bad).error().what().starts_with("failed to parse server URL"));

  Config empty_sn = ConfigFor("mqtt://127.0.0.1:1", "", "");
  auto socket = New(cmpt, &empty_sn);
  ASSERT_TRUE(socket.has_value());
  EXPECT_TRUE((*socket)->GetDockSn().error().is(ErrNoSetting));
  EXPECT_TRUE((*socket)->GetAircraftSn().error().is(ErrNoSetting));
  EXPECT_EQ((*socket)->Start(Context::Background()).error().what(), "receiver not set; call Connect before Start");
  ASSERT_TRUE((*socket)->Connect([](const std::string&, const std::string&) {}));
  EXPECT_EQ((*socket)->Connect([](const std::string&, const std::string&) {}).error().what(),
            "receiver already set");
}

TEST(DjiMqttSocket, SubscribesDeliversAndPublishes) {
  BrokerRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Build());
  Inbox inbox;
  ASSERT_TRUE(rig.socket->Connect(inbox.Receiver()));
  {
    Running run(*rig.socket);
    ASSERT_TRUE(Eventually([&] { return rig.cmpt->Logged("subscribed all MQTT topics") == 1; }, 10s))
        << Dump(*rig.cmpt);
    // The client id is the project and callsign.
    EXPECT_NE(rig.broker->Log().find("proj.robot-1"), std::string::npos);

    ASSERT_TRUE(rig.dock->PublishOsd(json{{"mode_code", 3}}));
    ASSERT_TRUE(Eventually([&] { return inbox.Has("thing/product/DOCK1/osd", "\"mode_code\":3"); }));
    ASSERT_TRUE(rig.dock->PublishStatus(json{{"device_secret", "hidden-secret"}}));
    ASSERT_TRUE(Eventually([&] { return inbox.CountOn("sys/product/DOCK1/status") == 1; }));
    // The receive record masks the secret.
    EXPECT_GE(rig.cmpt->Logged("receive packet"), 2u);
    EXPECT_EQ(rig.cmpt->Logged("hidden-secret"), 0u);

    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    ASSERT_TRUE(rig.socket->Publish(ctx, "thing/product/DOCK1/drc/down", R"({"method":"heart_beat","seq":1})"));
    cancel();
    ASSERT_TRUE(rig.dock->WaitFor("/drc/down").has_value());
  }
  EXPECT_GE(rig.cmpt->Logged("MQTT client stopped"), 1u);
}

// Managers publish from their own tasks at once (two dock actions entering
// debug mode together): every publish reaches the broker.
TEST(DjiMqttSocket, ConcurrentPublishesAllGoOut) {
  BrokerRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Build());
  Inbox inbox;
  ASSERT_TRUE(rig.socket->Connect(inbox.Receiver()));
  Running run(*rig.socket);
  ASSERT_TRUE(Eventually([&] { return rig.cmpt->Logged("subscribed all MQTT topics") == 1; }, 10s)) << Dump(*rig.cmpt);
  constexpr int kPublishers = 8;
  std::vector<Status> results(kPublishers);
  {
    std::vector<std::jthread> publishers;
    for (int i = 0; i < kPublishers; ++i) {
      publishers.emplace_back([&, i] {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
        results[static_cast<std::size_t>(i)] =
            rig.socket->Publish(ctx, "thing/product/DOCK1/drc/down", fmt::format(R"({{"seq":{}}})", i));
        cancel();
      });
    }
  }
  for (int i = 0; i < kPublishers; ++i) {
    EXPECT_TRUE(results[static_cast<std::size_t>(i)].has_value())
        << i << ": " << results[static_cast<std::size_t>(i)].error().what();
  }
  EXPECT_TRUE(Eventually([&] { return rig.dock->CountReceived("/drc/down") == kPublishers; }));
}

// A connection that has subscribed and delivered gives back every thread and
// descriptor the MQTT library opened for it once the socket is gone.
TEST(DjiMqttSocket, EndedConnectionsGiveBackTheirThreadsAndDescriptors) {
  auto broker = ::tarvo::testing::mqtt::Broker::Start();
  ASSERT_TRUE(broker.has_value()) << broker.error().what();
  auto dock = dji::testing::DockDouble::Start({.Port = (*broker)->port()});
  ASSERT_TRUE(dock.has_value()) << dock.error().what();
  auto session = [&](int round) {
    auto cmpt = std::make_shared<testing::FakeComponent>();
    Config cfg = ConfigFor((*broker)->url());
    auto socket = New(cmpt, &cfg, FastOptions());
    ASSERT_TRUE(socket.has_value());
    Inbox inbox;
    ASSERT_TRUE((*socket)->Connect(inbox.Receiver()));
    Running run(**socket);
    ASSERT_TRUE(Eventually([&] { return cmpt->Logged("subscribed all MQTT topics") == 1; }, 10s)) << Dump(*cmpt);
    ASSERT_TRUE((*dock)->PublishOsd(json{{"mode_code", round}}));
    ASSERT_TRUE(Eventually([&] { return inbox.CountOn("thing/product/DOCK1/osd") == 1; }));
  };
  session(0);  // the library's process-wide set-up happens once
  const auto baseline = tarvo::testing::ProcessResources::Now();
  for (int round = 1; round <= 4; ++round) {
    session(round);
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

TEST(DjiMqttSocket, PublishBeforeSubscribingWaitsForItsContextAndSendsNothing) {
  // The broker refuses wildcard subscriptions: without serial numbers the
  // socket never subscribes, so a publish never goes out.
  auto broker = ::tarvo::testing::mqtt::Broker::Start(LiteralOnly());
  ASSERT_TRUE(broker.has_value()) << broker.error().what();
  auto dock = dji::testing::DockDouble::Start({.Port = (*broker)->port(), .User = "agent", .Password = "pw"});
  ASSERT_TRUE(dock.has_value()) << dock.error().what();
  auto cmpt = std::make_shared<testing::FakeComponent>();
  Config cfg = ConfigFor((*broker)->url(), "", "");
  cfg.User = "agent";
  cfg.Password = "pw";
  auto socket = New(cmpt, &cfg, FastOptions());
  ASSERT_TRUE(socket.has_value());
  Inbox inbox;
  ASSERT_TRUE((*socket)->Connect(inbox.Receiver()));
  Running run(**socket);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  auto published = (*socket)->Publish(ctx, "thing/product/DOCK1/services", R"({"method":"cover_open"})");
  cancel();
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().what(), "context deadline exceeded");
  EXPECT_EQ((*dock)->CountReceived("/services"), 0u);
  ASSERT_TRUE(Eventually([&] { return cmpt->Logged("failed to subscribe MQTT topics") >= 1; })) << Dump(*cmpt);
}

TEST(DjiMqttSocket, RebuildsAfterRefusedSubscriptionsBackOff) {
  auto broker = ::tarvo::testing::mqtt::Broker::Start(LiteralOnly());
  ASSERT_TRUE(broker.has_value()) << broker.error().what();
  core::ScopedManualClock clock;
  auto cmpt = std::make_shared<testing::FakeComponent>();
  Config cfg = ConfigFor((*broker)->url(), "", "");
  cfg.User = "agent";
  cfg.Password = "pw";
  auto socket = New(cmpt, &cfg, FastOptions());
  ASSERT_TRUE(socket.has_value());
  Inbox inbox;
  ASSERT_TRUE((*socket)->Connect(inbox.Receiver()));
  Running run(**socket);
  const auto retry_in = [&](std::size_t i) -> std::string {
    std::size_t n = 0;
    for (const auto& line : cmpt->Lines()) {
      if (line.find("rebuilding MQTT connection") == std::string::npos) {
        continue;
      }
      if (n++ == i) {
        auto at = line.find("\"retryIn\":\"");
        return line.substr(at + 11, line.find('"', at + 11) - at - 11);
      }
    }
    return "";
  };
  // The first rebuild is at once, the second after 10 s.
  ASSERT_TRUE(Eventually([&] { return cmpt->Logged("rebuilding MQTT connection") == 2; }, 20s)) << Dump(*cmpt);
  EXPECT_EQ(retry_in(0), "0ms");
  EXPECT_EQ(retry_in(1), "10000ms");
  clock.Advance(9s);
  EXPECT_FALSE(Eventually([&] { return cmpt->Logged("rebuilding MQTT connection") > 2; }, 300ms));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return cmpt->Logged("rebuilding MQTT connection") == 3; }, 20s)) << Dump(*cmpt);
  // The third wait is drawn between 10 and 20 s.
  const long third = std::stol(retry_in(2));
  EXPECT_GE(third, 10000);
  EXPECT_LE(third, 20000);
  run.group.stop();
  EXPECT_TRUE(run.result.has_value());
}

TEST(DjiMqttSocket, WrongCredentialsAreRefusedLoggedAndRetried) {
  auto broker = ::tarvo::testing::mqtt::Broker::Start({.Users = {{.Name = "agent", .Password = "right"}}});
  ASSERT_TRUE(broker.has_value()) << broker.error().what();
  auto cmpt = std::make_shared<testing::FakeComponent>();
  Config cfg = ConfigFor((*broker)->url());
  cfg.User = "agent";
  cfg.Password = "wrong-password";
  auto socket = New(cmpt, &cfg, FastOptions());
  ASSERT_TRUE(socket.has_value());
  Inbox inbox;
  ASSERT_TRUE((*socket)->Connect(inbox.Receiver()));
  Running run(**socket);
  ASSERT_TRUE(Eventually([&] { return cmpt->Logged("mqtt connection error") >= 3; }, 20s)) << Dump(*cmpt);
  EXPECT_EQ(cmpt->Logged("subscribed all MQTT topics"), 0u);
  EXPECT_EQ(cmpt->Logged("wrong-password"), 0u);
}

TEST(DjiMqttSocket, UntrustedBrokerCertificateIsRefused) {
  auto cert = tarvo::testing::MakeTestCert();
  auto broker = ::tarvo::testing::mqtt::Broker::Start({.TlsCertPem = cert.cert_pem, .TlsKeyPem = cert.key_pem});
  ASSERT_TRUE(broker.has_value()) << broker.error().what();
  auto cmpt = std::make_shared<testing::FakeComponent>();
  Config cfg = ConfigFor("mqtts://localhost:" + std::to_string((*broker)->tls_port()));
  auto socket = New(cmpt, &cfg, FastOptions());
  ASSERT_TRUE(socket.has_value());
  Inbox inbox;
  ASSERT_TRUE((*socket)->Connect(inbox.Receiver()));
  Running run(**socket);
  ASSERT_TRUE(Eventually([&] { return cmpt->Logged("mqtt connection error") >= 1; }, 20s)) << Dump(*cmpt);
  EXPECT_EQ(cmpt->Logged("subscribed all MQTT topics"), 0u);
}

TEST(DjiMqttSocket, ResumedSessionDeliversWhatWasSentWhileCutOff) {
  auto broker = ::tarvo::testing::mqtt::Broker::Start();
  ASSERT_TRUE(broker.has_value()) << broker.error().what();
  auto relay = tarvo::testing::TcpRelay::Start((*broker)->port());
  ASSERT_TRUE(relay.has_value()) << relay.error().what();
  auto dock = dji::testing::DockDouble::Start({.Port = (*broker)->port()});
  ASSERT_TRUE(dock.has_value());
  auto cmpt = std::make_shared<testing::FakeComponent>();
  Config cfg = ConfigFor("mqtt://127.0.0.1:" + std::to_string((*relay)->port()));
  auto socket = New(cmpt, &cfg, FastOptions());
  ASSERT_TRUE(socket.has_value());
  Inbox inbox;
  ASSERT_TRUE((*socket)->Connect(inbox.Receiver()));
  Running run(**socket);
  ASSERT_TRUE(Eventually([&] { return cmpt->Logged("subscribed all MQTT topics") == 1; }, 10s)) << Dump(*cmpt);

  // Cut the link and hold new connections, then wait until the broker has
  // seen the agent go.
  (*relay)->Stall();
  (*relay)->Cut();
  ASSERT_TRUE(Eventually([&] {
    const std::string log = (*broker)->Log();
    return log.find("Client proj.robot-1 closed its connection") != std::string::npos ||
           log.find("Client proj.robot-1 disconnected") != std::string::npos;
  }, 15s));
  ASSERT_TRUE((*dock)->PublishOsd(json{{"while", "cut off"}}));
  (*relay)->Restore();
  ASSERT_TRUE(Eventually([&] { return inbox.Has("thing/product/DOCK1/osd", "cut off"); }, 20s));
  // The session came back with its queued message; the topics are
  // subscribed again on the new connection as on every one.
  ASSERT_TRUE(Eventually([&] { return cmpt->Logged("subscribed all MQTT topics") >= 2; })) << Dump(*cmpt);
}

TEST(DjiMqttSocket, BrokerRestartRenewsSubscriptionsAndCallsEndByTheirContext) {
  BrokerRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.BuildRouted());
  Running run(*rig.socket);
  ASSERT_TRUE(Eventually([&] { return rig.cmpt->Logged("subscribed all MQTT topics") == 1; }, 10s)) << Dump(*rig.cmpt);

  // The dock answers this call only after a while; the broker goes away
  // meanwhile, and the call ends with its own context.
  rig.dock->Script("cover_open", {.NoReply = true});
  std::atomic<bool> returned{false};
  Result<std::string> got = Fail("not called");
  std::thread caller([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
    got = rig.router->CallService(ctx, types::ServiceType::kCoverOpen, "");
    cancel();
    returned = true;
  });
  ASSERT_TRUE(rig.dock->WaitFor("/services").has_value());
  ASSERT_TRUE(rig.broker->Stop());
  caller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().what(), "context deadline exceeded");

  ASSERT_TRUE(rig.broker->Restart());
  ASSERT_TRUE(Eventually([&] { return rig.cmpt->Logged("subscribed all MQTT topics") == 2; }, 20s)) << Dump(*rig.cmpt);
  // The dock double does not reconnect by itself: a fresh one stands in.
  rig.dock.reset();
  auto dock2 = dji::testing::DockDouble::Start({.Port = rig.broker->port(), .ClientId = "dock-double-2"});
  ASSERT_TRUE(dock2.has_value());
  (*dock2)->Script("cover_open", {.Result = 0, .Output = json{{"ok", true}}});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto after = rig.router->CallService(ctx, types::ServiceType::kCoverOpen, "");
  cancel();
  ASSERT_TRUE(after.has_value()) << after.error().what();
  EXPECT_EQ(json::parse(*after), json({{"ok", true}}));
}

TEST(DjiMqttSocket, RouterAnswersEventsAndCallsOnTheSameConnection) {
  // A dock event that asks for a reply, then a service call: both need a
  // publish acknowledged while messages are being delivered.
  BrokerRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.BuildRouted({}, true));
  Running run(*rig.socket);
  ASSERT_TRUE(Eventually([&] { return rig.cmpt->Logged("subscribed all MQTT topics") == 1; }, 10s)) << Dump(*rig.cmpt);

  auto tid = rig.dock->PublishEvent("hms", json{{"list", json::array()}});
  ASSERT_TRUE(tid.has_value());
  auto reply = rig.dock->WaitFor("/events_reply", [&](const dji::testing::Received& r) {
    return r.Json().value("tid", "") == *tid;
  });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Json()["data"], json({{"result", 0}}));
  EXPECT_EQ(rig.router->GetDockSn().value(), "DOCK1");

  rig.dock->Script("cover_open", {.Result = 314000});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto failed = rig.router->CallService(ctx, types::ServiceType::kCoverOpen, "");
  cancel();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(),
            "service call failed: DJI returned an error: operation not supported; check device status");
  rig.dock->Script("cover_open", {});
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(rig.router->CallService(ctx2, types::ServiceType::kCoverOpen, "").has_value());
  cancel2();
  EXPECT_EQ(rig.dock->Model().CoverState, 1);
}

// The dock's reports through the broker, the socket and the router to a
// property: a listener slower than the dock hears every value, in order.
TEST(DjiMqttSocket, ASlowPropertyListenerHearsEveryReportInOrder) {
  BrokerRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.BuildRouted());
  auto count = property::New(rig.cmpt->GetLogger("count"), rig.cmpt, rig.router, "probe/count")
                   .Telemetry("", nullptr)
                   .ReadSimple(property::Source::kDock, {"count"})
                   .AsInt()
                   .FromInt()
                   .BuildReadOnly();
  count->Begin();
  struct Heard {
    core::Mutex mu;
    std::vector<std::int64_t> values TARVO_GUARDED_BY(mu);
    std::vector<std::int64_t> Values() {
      const core::MutexLock lock(mu);
      return values;
    }
  } heard;
  ASSERT_TRUE(count->Subscribe(
      "slow",
      [&heard](const property::Value& v) {
        std::this_thread::sleep_for(2ms);
        const core::MutexLock lock(heard.mu);
        heard.values.push_back(v.ToJson().get<std::int64_t>());
      },
      true));
  {
    Running run(*rig.socket);
    ASSERT_TRUE(Eventually([&] { return rig.cmpt->Logged("subscribed all MQTT topics") == 1; }, 10s))
        << Dump(*rig.cmpt);
    // The first report is sent until it is heard: the dock double may be
    // subscribed before the socket is.
    ASSERT_TRUE(Eventually([&] {
      (void)rig.dock->PublishOsd(json{{"count", 0}});
      return Eventually([&] { return !heard.Values().empty(); }, 300ms);
    }));
    std::vector<std::int64_t> want;
    for (int i = 1; i <= 100; ++i) {
      ASSERT_TRUE(rig.dock->PublishOsd(json{{"count", i}}));
      want.push_back(i);
    }
    const auto after_first = [&] {
      auto all = heard.Values();
      all.erase(all.begin(), std::find(all.begin(), all.end(), 1));
      return all;
    };
    ASSERT_TRUE(Eventually([&] { return after_first().size() >= want.size(); }, 30s)) << after_first().size();
    EXPECT_EQ(after_first(), want);
  }
  ASSERT_TRUE(count->Unsubscribe("slow"));
  count->End();
}

TEST(DjiMqttSocket, PacketTraceMasksStreamAndStorageCredentialsButSendsThem) {
  BrokerRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.BuildRouted({}, true));
  Running run(*rig.socket);
  ASSERT_TRUE(Eventually([&] { return rig.cmpt->Logged("subscribed all MQTT topics") == 1; }, 10s)) << Dump(*rig.cmpt);
  ASSERT_TRUE(rig.dock->PublishOsd());
  ASSERT_TRUE(Eventually([&] { return rig.router->GetDockSn().has_value(); }));

  // A live push request carries the stream URL with its credentials.
  const std::string url = "rtmp://me:hunter2@live.example:1935/app/cam?auth=t0k3n&user=me&pass=hunter2&ch=1";
  rig.dock->Script("live_start_push", {});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto pushed = rig.router->CallService(ctx, types::ServiceTypeFromString("live_start_push"),
                                       json{{"url_type", 1}, {"url", url}, {"video_id", "A/0-0-0/normal-0"}}.dump());
  cancel();
  ASSERT_TRUE(pushed.has_value()) << pushed.error().what();
  auto request = rig.dock->WaitFor("/services", [](const dji::testing::Received& r) {
    return r.Json().value("method", "") == "live_start_push";
  });
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->Json()["data"]["url"], url);  // the dock gets the URL whole

  // The agent's answer to the dock's storage request carries keys.
  ASSERT_TRUE(rig.router->RegisterRequestAnswerer(
      types::RequestTypeFromString("storage_config_get"), [](const messages::RawJson&) {
        return messages::RequestAnswer{
            .Data = json{{"result", 0},
                         {"output",
                          {{"bucket", "b"},
                           {"credentials",
                            {{"access_key_id", "AKID"}, {"access_key_secret", "sk-s3cret"}, {"security_token", "st-t0k"}}}}}}
                        .dump(),
            .Err = Ok()};
      }));
  auto tid = rig.dock->PublishRequest("storage_config_get", json{{"module", 0}});
  ASSERT_TRUE(tid.has_value());
  auto reply = rig.dock->WaitFor("/requests_reply", [&](const dji::testing::Received& r) {
    return r.Json().value("tid", "") == *tid;
  });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Json()["data"]["output"]["credentials"]["access_key_secret"], "sk-s3cret");

  EXPECT_GE(rig.cmpt->Logged("send packet"), 2u);
  EXPECT_GE(rig.cmpt->Logged("rtmp://xxxxx@live.example:1935/app/cam?auth=xxxxx&user=xxxxx&pass=xxxxx&ch=1"), 1u)
      << Dump(*rig.cmpt);
  EXPECT_GE(rig.cmpt->Logged("AKID"), 1u);
  for (const char* secret : {"hunter2", "t0k3n", "me:", "sk-s3cret", "st-t0k"}) {
    EXPECT_EQ(rig.cmpt->Logged(secret), 0u) << secret;
  }
}

TEST(DjiMqttSocket, PayloadsOverTheMaximumPacketSizeAreNotDeliveredAndTheNextOsdIs) {
  // The broker takes and forwards 8 MiB; the agent's CONNECT allows 4 MiB.
  BrokerRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.BuildRouted({.MaxPacketSize = 8 * 1024 * 1024}));
  core::Mutex mu;
  std::vector<std::string> osd_marks;
  ASSERT_TRUE(rig.router->SubscribeDockOsd("big", [&](const messages::Data& data) {
    const core::MutexLock lock(mu);
    osd_marks.push_back(data && data->is_object() ? data->value("mark", std::string("?")) : std::string("?"));
  }));
  Running run(*rig.socket);
  ASSERT_TRUE(Eventually([&] { return rig.cmpt->Logged("subscribed all MQTT topics") == 1; }, 10s)) << Dump(*rig.cmpt);

  const std::string big(5 * 1024 * 1024, 'x');
  // Each would be answered or dispatched if it arrived.
  ASSERT_TRUE(rig.dock->PublishEvent("hms", json{{"list", json::array()}, {"pad", big}}).has_value());
  ASSERT_TRUE(rig.dock->PublishStatus(json{{"pad", big}}).has_value());
  ASSERT_TRUE(rig.dock->PublishOsd(json{{"mark", "big"}, {"pad", big}}));
  // The broker does forward 5 MiB: the double gets its own copy on a topic it
  // listens to.
  ASSERT_TRUE(rig.dock->PublishRaw("thing/product/DOCK1/events_reply", big));
  ASSERT_TRUE(rig.dock
                  ->WaitFor("/events_reply",
                            [&](const dji::testing::Received& r) { return r.Payload.size() == big.size(); })
                  .has_value());

  ASSERT_TRUE(rig.dock->PublishOsd(json{{"mark", "after"}}));
  ASSERT_TRUE(Eventually([&] {
    const core::MutexLock lock(mu);
    return !osd_marks.empty();
  }, 10s)) << Dump(*rig.cmpt);
  {
    const core::MutexLock lock(mu);
    EXPECT_EQ(osd_marks, std::vector<std::string>{"after"});
  }
  // An ordinary event is still answered on the same connection, and the big
  // ones were not.
  auto tid = rig.dock->PublishEvent("hms", json{{"list", json::array()}});
  ASSERT_TRUE(tid.has_value());
  ASSERT_TRUE(rig.dock->WaitFor("/events_reply", [&](const dji::testing::Received& r) {
    return r.Json().is_object() && r.Json().value("tid", "") == *tid;
  }));
  for (const auto& r : rig.dock->AllReceived()) {
    if (r.Topic.ends_with("/events_reply") && r.Payload.size() != big.size()) {
      EXPECT_EQ(r.Json().value("tid", ""), *tid) << "a big event was answered";
    }
  }
  EXPECT_EQ(rig.dock->CountReceived("/status_reply"), 0u);
  EXPECT_EQ(rig.cmpt->Logged("mqtt connection error"), 0u) << Dump(*rig.cmpt);
  EXPECT_EQ(rig.cmpt->Logged("subscribed all MQTT topics"), 1u) << Dump(*rig.cmpt);
}

// While the routing worker is held, a burst fills the receive queue, by
// count or by bytes: the oldest OSD and state messages make room, counted
// and logged at most once a second; the event in the middle of the burst and
// the newest report are routed once the worker goes on.
TEST(DjiMqttSocket, AFullReceiveQueueDropsOnlyTheOldestReports) {
  struct Case {
    const char* name;
    std::size_t count;  // the queue's bounds
    std::size_t bytes;
    std::size_t pad;  // bytes of each report
  };
  const Case cases[] = {
      {"by count", 8, Options{}.ReceiveQueueBytes, 16},
      {"by bytes", Options{}.ReceiveQueue, 1024 * 1024, 128 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = ::tarvo::testing::mqtt::Broker::Start({});
    ASSERT_TRUE(broker.has_value()) << broker.error().what();
    auto dock = dji::testing::DockDouble::Start({.Port = (*broker)->port()});
    ASSERT_TRUE(dock.has_value());
    auto cmpt = std::make_shared<testing::FakeComponent>();
    Config cfg = ConfigFor((*broker)->url());
    Options options = FastOptions();
    options.ReceiveQueue = c.count;
    options.ReceiveQueueBytes = c.bytes;
    auto socket = New(cmpt, &cfg, options);
    ASSERT_TRUE(socket.has_value());
    tarvo::testing::Gate held;
    held.Close();
    core::Mutex mu;
    std::vector<std::string> osd;  // the marks of the routed reports
    std::vector<std::string> others;  // the topics of everything else
    std::atomic<int> arrived{0};
    ASSERT_TRUE((*socket)->Connect([&](const std::string& topic, const std::string& payload) {
      ++arrived;
      held.Pass();
      const json msg = json::parse(payload, nullptr, false);
      const core::MutexLock lock(mu);
      if (topic.ends_with("/osd") || topic.ends_with("/state")) {
        osd.push_back(msg["data"].value("mark", std::string("?")));
      } else {
        others.push_back(topic);
      }
    }));
    Running run(**socket);
    // However the case ends, the receiver lets the routing worker go first.
    struct Release {
      tarvo::testing::Gate& gate;
      ~Release() { gate.Open(); }
    } release{held};
    ASSERT_TRUE(Eventually([&] { return cmpt->Logged("subscribed all MQTT topics") == 1; }, 10s)) << Dump(*cmpt);

    constexpr std::size_t kReports = 60;
    const std::size_t room = std::min(c.count, c.bytes / c.pad);
    const std::string pad(c.pad, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kReports; ++i) {
      const json data = {{"mark", std::to_string(i)}, {"pad", pad}};
      ASSERT_TRUE(i % 2 == 0 ? (*dock)->PublishOsd(data) : (*dock)->PublishState(data));
      if (i == 0) {
        // The first is held in the receiver before the others come.
        ASSERT_TRUE(Eventually([&] { return arrived.load() == 1; }, 10s));
      }
      if (i == kReports / 2) {
        ASSERT_TRUE((*dock)->PublishEvent("hms", json{{"list", json::array()}}, 0).has_value());
      }
    }
    // One report is held in the receiver, the queue is full, the rest went.
    ASSERT_TRUE(Eventually([&] { return Stats(**socket).Dropped >= kReports - 1 - room; }, 20s))
        << Stats(**socket).Dropped;
    held.Open();
    ASSERT_TRUE(Eventually([&] {
      const core::MutexLock lock(mu);
      return !osd.empty() && osd.back() == std::to_string(kReports - 1);
    }, 20s));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const core::MutexLock lock(mu);
    EXPECT_EQ(others, std::vector<std::string>{"thing/product/DOCK1/events"});
    EXPECT_EQ(Stats(**socket).Dropped, kReports - osd.size());
    // The held one, and what the queue's bound let wait behind it.
    EXPECT_EQ(osd.front(), "0");
    EXPECT_LE(osd.size() - 1, room);
    EXPECT_TRUE(std::is_sorted(osd.begin(), osd.end(), [](const std::string& a, const std::string& b) {
      return std::stoi(a) < std::stoi(b);
    }));
    EXPECT_GE(cmpt->Logged("receive queue full"), 1u);
    EXPECT_LE(cmpt->Logged("receive queue full"), 1u + static_cast<std::size_t>(seconds.count()));
  }
}

TEST(DjiMqttSocket, BrokerCertificateFromATrustedRootConnectsWhenItsNameMatches) {
  // The socket trusts the system store; OpenSSL's SSL_CERT_FILE points that
  // store at a root made for this run.
  const auto root = tarvo::testing::MakeTestRoot();
  const tarvo::testing::TempDir dir;
  tarvo::testing::WriteFile(dir / "ca.pem", root.cert_pem);
  const tarvo::testing::ScopedEnv trust("SSL_CERT_FILE", dir / "ca.pem");
  struct Case {
    const char* name;
    std::vector<std::string> cert_names;
    bool connects;
  };
  for (const Case& c : {Case{"name matches", {"localhost"}, true}, Case{"other name", {"broker.invalid"}, false}}) {
    SCOPED_TRACE(c.name);
    const auto server = tarvo::testing::MakeServerCert(root, c.cert_names);
    auto broker = ::tarvo::testing::mqtt::Broker::Start({.TlsCertPem = server.cert_pem, .TlsKeyPem = server.key_pem});
    ASSERT_TRUE(broker.has_value()) << broker.error().what();
    auto dock = dji::testing::DockDouble::Start({.Port = (*broker)->port()});
    ASSERT_TRUE(dock.has_value());
    auto cmpt = std::make_shared<testing::FakeComponent>();
    Config cfg = ConfigFor("mqtts://localhost:" + std::to_string((*broker)->tls_port()));
    auto socket = New(cmpt, &cfg, FastOptions());
    ASSERT_TRUE(socket.has_value());
    auto router = dji::router::New(cmpt, **socket, nullptr);
    ASSERT_TRUE(router.has_value());
    Running run(**socket);
    if (!c.connects) {
      ASSERT_TRUE(Eventually([&] { return cmpt->Logged("mqtt connection error") >= 2; }, 20s)) << Dump(*cmpt);
      EXPECT_EQ(cmpt->Logged("subscribed all MQTT topics"), 0u) << Dump(*cmpt);
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return cmpt->Logged("subscribed all MQTT topics") == 1; }, 10s)) << Dump(*cmpt);
    (*dock)->Script("cover_open", {.Result = 0, .Output = json{{"ok", true}}});
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto called = (*router)->CallService(ctx, types::ServiceType::kCoverOpen, "");
    cancel();
    ASSERT_TRUE(called.has_value()) << called.error().what();
    EXPECT_EQ(json::parse(*called), json({{"ok", true}}));
    EXPECT_EQ(cmpt->Logged("mqtt connection error"), 0u) << Dump(*cmpt);
  }
}

}  // namespace
}  // namespace tarvo::dji::mqtt
