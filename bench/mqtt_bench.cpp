// The "mqtt" component beside bare Paho C clients on one private mosquitto,
// in one run:
//   - 100,000 PUBLISHes of 200 bytes at QoS 0 from a libmosquitto publisher,
//     received by the component (each one a telemetry message whose JSON form
//     a counting router makes, as a sender would) and by a bare asynchronous
//     Paho subscriber on the same filter; each side's time runs from the
//     first publish to its last message: mqtt_bridge_to_bare_subscriber_ratio;
//   - 10,000 control messages published one after another through the
//     component's control handler, beside the same number of bare Paho
//     publishes each awaited to its completion: control_publish_to_bare_publish_ratio.
// What limits them: the bridge's extra costs are the copy off Paho's thread
// into the routing queue, the topic's encoding and definition check, the
// message record and its JSON encoding; a control message adds the metadata
// reading, the properties and a fresh 1 s context per publish.

#include <benchmark/benchmark.h>
#include <MQTTAsync.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/auth/auth.h"
#include "corelib/core/context.h"
#include "corelib/core/task.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/mqtt/component.h"
#include "internal/config/group/config_manager.h"
#include "internal/shared/embedded-types/init.h"
#include "testing/mqtt/broker.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100000;
constexpr std::size_t kPayloadBytes = 200;
constexpr int kControls = 10000;

class CountingRouter final : public types::OutwardTelemetryRouter {
 public:
  void OutwardRouter() override {}
  void RouteMessage(types::TelemetryMessagePtr message) override {
    auto bytes = message->Payload()->Bytes(types::JSONPayloadCodec);
    benchmark::DoNotOptimize(bytes);
    if (routed.fetch_add(1, std::memory_order_relaxed) + 1 == kMessages) {
      last = Clock::now();
    }
  }
  std::atomic<std::int64_t> routed{0};
  std::atomic<Clock::time_point> last{};
};

class FixedAuther final : public auth::Auther {
 public:
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override {
    return std::shared_ptr<auth::RobotIdentity>(auth::NewRobotIdentity("rover", "p-bench", "", "t", ""));
  }
  void RefreshTokenCB(auth::TokenRefresher) override {}
};

// A bare asynchronous Paho client: counts what it receives and publishes one
// message at a time, each awaited.
class BarePaho {
 public:
  BarePaho(const std::string& url, const std::string& id) {
    // The create options the agent's client uses, so that both sides queue
    // their publishes alike.
    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer5;
    co.sendWhileDisconnected = 0;
    co.maxBufferedMessages = 1024;
    co.persistQoS0 = 0;
    co.restoreMessages = 0;
    MQTTAsync_createWithOptions(&client_, url.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co);
    MQTTAsync_setCallbacks(client_, this, nullptr, &OnMessage, nullptr);
    MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer5;
    o.cleanstart = 1;
    o.onSuccess5 = [](void* c, MQTTAsync_successData5*) { static_cast<BarePaho*>(c)->Signal(); };
    o.context = this;
    if (MQTTAsync_connect(client_, &o) == MQTTASYNC_SUCCESS) {
      ok_ = Await();
    }
  }
  ~BarePaho() {
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
    MQTTAsync_disconnect(client_, &d);
    std::this_thread::sleep_for(100ms);
    MQTTAsync_destroy(&client_);
  }
  bool ok() const { return ok_; }
  bool Subscribe(const std::string& filter) {
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess5 = [](void* c, MQTTAsync_successData5*) { static_cast<BarePaho*>(c)->Signal(); };
    ro.context = this;
    return MQTTAsync_subscribe(client_, filter.c_str(), 0, &ro) == MQTTASYNC_SUCCESS && Await();
  }
  bool Publish(const std::string& topic, const std::string& payload) {
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess5 = [](void* c, MQTTAsync_successData5*) { static_cast<BarePaho*>(c)->Signal(); };
    ro.context = this;
    return MQTTAsync_sendMessage(client_, topic.c_str(), &m, &ro) == MQTTASYNC_SUCCESS && Await();
  }
  std::atomic<std::int64_t> received{0};
  std::atomic<Clock::time_point> last{};

 private:
  static int OnMessage(void* c, char* topic, int, MQTTAsync_message* m) {
    auto* self = static_cast<BarePaho*>(c);
    benchmark::DoNotOptimize(m->payload);
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    if (self->received.fetch_add(1, std::memory_order_relaxed) + 1 == kMessages) {
      self->last = Clock::now();
    }
    return 1;
  }
  void Signal() {
    const std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool Await() {
    std::unique_lock lock(mu_);
    const bool done = cv_.wait_for(lock, 10s, [&] { return done_; });
    done_ = false;
    return done;
  }
  MQTTAsync client_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
};

template <class F>
bool WaitUntil(F done, std::chrono::seconds within) {
  const auto end = Clock::now() + within;
  while (!done()) {
    if (Clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void BM_MqttBridgeAndControlBesideBarePaho(benchmark::State& state) {
  auto broker = tarvo::testing::mqtt::Broker::Start({.MaxQueuedMessages = 200000, .QuietLog = true});
  if (!broker) {
    state.SkipWithError(broker.error().what().c_str());
    return;
  }
  const std::string url = (*broker)->url();
  tarvo::testing::TempDir dir;
  auto [base, cancel] = WithCancel(Context::Background());
  auto log = std::make_shared<logging::Logger>(logging::Nop());
  Context ctx = registry::ContextWithRegistry(base, log);
  registry::Register(ctx, log);
  registry::Register(ctx, types::NewComponentName("mqtt", "mqtt"));
  registry::Register(ctx, std::shared_ptr<types::TarvoURIBuilder>(
                              types::NewTarvoURIBuilder({.Project = "p-bench", .Callsign = "rover"})));
  registry::Register(ctx, types::NewPaths(dir.path(), dir.path(), dir.path()));
  auto configs = config::NewManager(ctx, *log);
  registry::Register(ctx, config::NewWeakManager(configs));
  registry::Register(ctx, std::shared_ptr<auth::Auther>(std::make_shared<FixedAuther>()));
  auto router = std::make_shared<CountingRouter>();
  registry::Register(ctx, std::shared_ptr<types::OutwardTelemetryRouter>(router));
  auto settings = std::make_shared<types::ComponentConfig>();
  settings->ID = "mqtt";
  settings->Settings = std::make_shared<const nlohmann::json>(nlohmann::json{{"url", url}, {"subscribe", {"bench/#"}}});
  registry::Register(ctx, settings);

  auto component = std::make_shared<kinds::mqtt::Mqtt>(ctx, logging::Nop());
  embedded_types::InitEmbeddedTypes(*component, ctx);
  TaskGroup run(ctx);
  (void)run.spawn([component](const Context& c) { (void)component->Run(c); });

  BarePaho bare(url, "bare-subscriber");
  // The bare publisher has no subscription of its own, as the component's
  // connection has none on the control topic.
  BarePaho bare_pub(url, "bare-publisher");
  mosquitto_lib_init();
  mosquitto* pub = mosquitto_new("bench-publisher", true, nullptr);
  const bool connected = bare.ok() && bare_pub.ok() && bare.Subscribe("bench/#") && pub != nullptr &&
                         mosquitto_connect(pub, "127.0.0.1", (*broker)->port(), 60) == MOSQ_ERR_SUCCESS &&
                         mosquitto_loop_start(pub) == MOSQ_ERR_SUCCESS;
  // The component defines the topic at its first message; then it takes a
  // subscriber.
  const std::string payload(kPayloadBytes, 'x');
  const bool defined = connected && WaitUntil(
                                        [&] {
                                          mosquitto_publish(pub, nullptr, "bench/t", 1, "1", 0, false);
                                          std::this_thread::sleep_for(10ms);
                                          return component->GetSourceDefinition("bench/t") != nullptr;
                                        },
                                        30s);
  if (!defined || !component->Subscribe("bench/t")) {
    state.SkipWithError("the component did not connect or define its topic");
  } else {
    WaitUntil([&] { return bare.received.load() > 0; }, 10s);
    for (auto _ : state) {
      router->routed = 0;
      bare.received = 0;
      const auto start = Clock::now();
      for (int i = 0; i < kMessages; ++i) {
        while (mosquitto_publish(pub, nullptr, "bench/t", static_cast<int>(payload.size()), payload.data(), 0,
                                 false) == MOSQ_ERR_NOMEM) {
          std::this_thread::sleep_for(1ms);
        }
      }
      const bool all = WaitUntil([&] { return router->routed >= kMessages && bare.received >= kMessages; }, 120s);
      const double bridge_ms = std::chrono::duration<double, std::milli>(router->last.load() - start).count();
      const double bare_ms = std::chrono::duration<double, std::milli>(bare.last.load() - start).count();
      state.counters["bridge_received"] = static_cast<double>(router->routed.load());
      state.counters["bare_received"] = static_cast<double>(bare.received.load());
      state.counters["bridge_ms"] = all ? bridge_ms : 0;
      state.counters["bare_subscriber_ms"] = all ? bare_ms : 0;
      state.counters["mqtt_bridge_to_bare_subscriber_ratio"] = all && bare_ms > 0 ? bridge_ms / bare_ms : 0;

      // Control messages through the handler, beside bare publishes; the
      // two take turns at going first.
      types::TarvoURI uri;
      uri.Path.Component = "mqtt";
      uri.Path.Topic = "cmd/go";
      const std::string destination = uri.ToCanonical();
      std::int64_t acked = 0;
      std::int64_t bare_sent = 0;
      double control_s = 0;
      double bare_pub_s = 0;
      for (int turn = 0; turn < 4; ++turn) {
        for (int side = 0; side < 2; ++side) {
          const bool through_component = (side == 0) == (turn == 0);
          const auto t0 = Clock::now();
          for (int i = 0; i < kControls / 4; ++i) {
            if (through_component) {
              auto message = types::NewControlMessageAtTimeFromTopic(payload, {{"mqtt.user.k", "v"}}, time::Now(),
                                                                     destination, "tx");
              (void)component->HandleControl(message, [&](const types::ControlAck* ack) {
                acked += ack != nullptr && ack->Success ? 1 : 0;
                return Ok();
              });
            } else {
              bare_sent += bare_pub.Publish("cmd/go", payload) ? 1 : 0;
            }
          }
          (through_component ? control_s : bare_pub_s) += std::chrono::duration<double>(Clock::now() - t0).count();
        }
      }
      state.counters["control_published"] = static_cast<double>(acked);
      state.counters["bare_published"] = static_cast<double>(bare_sent);
      state.counters["control_publish_us"] = control_s * 1e6 / kControls;
      state.counters["bare_publish_us"] = bare_pub_s * 1e6 / kControls;
      state.counters["control_publish_to_bare_publish_ratio"] = bare_pub_s > 0 ? control_s / bare_pub_s : 0;
    }
  }
  if (pub != nullptr) {
    mosquitto_disconnect(pub);
    mosquitto_loop_stop(pub, false);
    mosquitto_destroy(pub);
  }
  mosquitto_lib_cleanup();
  cancel();
  run.stop();
  embedded_types::StopEmbeddedTypes(*component);
}
BENCHMARK(BM_MqttBridgeAndControlBesideBarePaho)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
