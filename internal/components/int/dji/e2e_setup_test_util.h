// What the component's end-to-end tests share: starting the private broker,
// the dock double and the agent, pushing the component's settings and
// waiting until it runs, finding the running component in the agent's
// registry, subscribing the platform double to its topics until the
// component sees each subscriber, and reading back what reached the
// platform. The instance is "dji" unless a test names it otherwise.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"
#include "internal/components/int/dji/component.h"
#include "testing/platform_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::dji::testutil {

inline constexpr const char* kTelemetryStream = ::tarvo::testing::kTelemetryStream;
inline constexpr const char* kTelemetryRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";

// The dock's report of one stream's live status: {"live_status": [...]}
// with the stream's element.
inline nlohmann::json LiveStatusOsd(const std::string& video_id, int status, int error = 0, int quality = 1,
                                    const std::string& type = "normal") {
  nlohmann::json osd;
  osd["live_status"] = nlohmann::json::array({{{"video_id", video_id},
                                               {"status", status},
                                               {"error_status", error},
                                               {"video_quality", quality},
                                               {"video_type", type}}});
  return osd;
}

// Sends `report` (one of the dock's reports, say) again and again until
// `seen` holds within 300 ms of one, for at most `within`: a manager or a
// property of the component reads the reports only once it listens to
// them, which may come after the first one was sent.
inline bool RepeatUntilSeen(const std::function<void()>& report, const std::function<bool()>& seen,
                            std::chrono::milliseconds within = std::chrono::seconds(5)) {
  return ::tarvo::testing::Eventually(
      [&] {
        report();
        return ::tarvo::testing::Eventually(seen, std::chrono::milliseconds(300));
      },
      within);
}

// Starts the private broker with the agent's user and the dock double on it.
// Call it in ASSERT_NO_FATAL_FAILURE.
inline void StartBrokerAndDock(std::unique_ptr<::tarvo::testing::mqtt::Broker>& broker,
                               std::unique_ptr<::tarvo::dji::testing::DockDouble>& dock) {
  // Every manager of the component reads each of the dock's reports: a burst
  // of them waits at the broker beyond its default queue of a thousand.
  auto started_broker = ::tarvo::testing::mqtt::Broker::Start(
      {.Users = {{.Name = "agent", .Password = "pw"}}, .MaxQueuedMessages = 20000});
  ASSERT_TRUE(started_broker.has_value()) << started_broker.error().what();
  broker = std::move(*started_broker);
  auto started_dock = ::tarvo::dji::testing::DockDouble::Start({.Port = broker->port(), .User = "agent", .Password = "pw"});
  ASSERT_TRUE(started_dock.has_value()) << started_dock.error().what();
  dock = std::move(*started_dock);
}

// Starts the agent with these options and registers its identity with the
// platform. Call it in ASSERT_NO_FATAL_FAILURE.
inline void StartAgent(std::unique_ptr<::tarvo::testing::AgentHarness>& agent,
                       ::tarvo::testing::AgentHarness::Options options) {
  auto started = ::tarvo::testing::AgentHarness::Start(std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error().what();
  agent = std::move(*started);
  agent->RegisterIdentity("token-1");
}

// The component's "mqtt" settings for the broker, with the agent's user.
inline nlohmann::json MqttSettings(const ::tarvo::testing::mqtt::Broker& broker) {
  return {{"endpoint", broker.url()}, {"dockSn", "DOCK1"}, {"aircraftSn", "AIR1"}, {"user", "agent"}, {"pass", "pw"}};
}

// An "objectstorage" section on a closed port on loopback with keys of its
// own, for tests that push their settings themselves and need no store.
inline nlohmann::json LoopbackStore() {
  return {{"endpoint", "http://127.0.0.1:9"}, {"keyId", "dock-key"}, {"keySecret", "dock-secret"}};
}

// True when the settings' "cameras" section offers the stream credentials
// itself (the older keys).
inline bool HasStreamDefaults(const nlohmann::json& settings) {
  const auto it = settings.find("cameras");
  return it != settings.end() && it->is_object() &&
         ((it->contains("streamUser") && it->contains("streamPass")) || it->contains("auth"));
}

// True when the settings' "objectstorage" section offers a key of its own
// (the older keys).
inline bool HasStoreDefaults(const nlohmann::json& settings) {
  const auto it = settings.find("objectstorage");
  return it != settings.end() && it->is_object() && it->contains("keyId");
}

// Pushes the component's settings (with a store on loopback when they name
// none) and the platform's telemetry sender, then
// the device records the component reads besides the broker's ("rtmp",
// "media-dock" and "media-agent", each unless the settings offer it), then the settings
// again. The credentials group exists once the first start has read it; a
// start without those records fails, and the instance is then made anew.
// False when a push fails.
inline bool PushHostSettings(::tarvo::testing::AgentHarness& agent, nlohmann::json settings,
                             const std::string& version = "1") {
  // The store's default address is outside this machine: a test without a
  // store of its own gets a closed port on loopback.
  if (!settings.contains("objectstorage")) {
    settings["objectstorage"] = {{"endpoint", "http://127.0.0.1:9"}};
  }
  const nlohmann::json components = {{{"id", kKind}, {"enabled", true}, {"settings", settings}},
                                     {{"id", "telemetry-sender"},
                                      {"enabled", true},
                                      {"settings", {{"address", agent.platform().grpc_address()}}}}};
  if (!agent.PushSettings(components, version).has_value()) {
    return false;
  }
  nlohmann::json records = nlohmann::json::object();
  if (!HasStoreDefaults(settings)) {
    records["media-dock"] = {{"id", "dock-key"}, {"key", "dock-secret"}};
    records["media-agent"] = {{"id", "agent-key"}, {"key", "agent-secret"}};
  }
  if (!HasStreamDefaults(settings)) {
    records["rtmp"] = {{"id", "stream-user"}, {"key", "stream-pass"}};
  }
  if (!agent.PushGroup("credentials", {{"credentials", {{"credentials", {{kKind, records}}}}}}, "0").has_value()) {
    return false;
  }
  // The same settings again are no change: the instance goes and comes back.
  nlohmann::json disabled = components;
  disabled[0] = {{"id", kKind}, {"enabled", false}};
  return agent.PushSettings(disabled, version + ".1").has_value() && agent.WaitForGone(std::string(kKind) + ":" + kKind) &&
         agent.PushSettings(components, version + ".2").has_value();
}

// Pushes the instance's object-store credentials "media-dock" and
// "media-agent" into the credentials group, with the stream's "rtmp" that the
// component reads too; false when the push fails.
inline bool PushStoreCredentials(::tarvo::testing::AgentHarness& agent, const std::string& instance = kKind) {
  return agent
      .PushGroup("credentials",
                 {{"credentials",
                   {{"credentials",
                     {{instance,
                       {{"media-dock", {{"id", "dock-key"}, {"key", "dock-secret"}}},
                        {"media-agent", {{"id", "agent-key"}, {"key", "agent-secret"}}},
                        {"rtmp", {{"id", "stream-user"}, {"key", "stream-pass"}}}}}}}}}},
                 "1")
      .has_value();
}

// Waits until the instance and the telemetry sender run. Call it in
// ASSERT_NO_FATAL_FAILURE.
inline void WaitUntilRunning(::tarvo::testing::AgentHarness& agent, const std::string& instance = kKind) {
  for (const std::string& key : {std::string(kKind) + ":" + instance, std::string("telemetry-sender:telemetry-sender")}) {
    ASSERT_TRUE(agent.WaitForState(key, "running")) << key;
  }
}

// Whether the broker's log shows the agent's subscriptions in place on a
// connection that is still up: the last subscription to the last topic of
// the set ("<client> <qos> thing/product/AIR1/drc/up"), with no end of that
// client's connection and no new connection of it after. Pushing the host
// settings starts an instance and then makes it anew once the credentials
// are in place; the first may have subscribed before it went, and its
// subscription does not count for the instance that runs now.
inline bool AgentSubscribed(const std::string& log) {
  const std::string topic = " thing/product/AIR1/drc/up\n";
  const std::size_t at = log.rfind(topic);
  if (at == std::string::npos) {
    return false;
  }
  // The line is "<time>: <client> <qos> <topic>".
  const std::size_t newline = log.rfind('\n', at);
  const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
  const std::string line = log.substr(begin, at - begin);
  const std::size_t colon = line.find(": ");
  const std::size_t qos = line.rfind(' ');
  if (colon == std::string::npos || qos == std::string::npos || qos <= colon + 2) {
    return false;
  }
  const std::string client = line.substr(colon + 2, qos - colon - 2);
  const std::string after = log.substr(at);
  for (const std::string& end : {"Client " + client + " disconnected", "Client " + client + " closed its connection",
                                 "Client " + client + " already connected", " as " + client + " ("}) {
    if (after.find(end) != std::string::npos) {
      return false;
    }
  }
  return true;
}

// Waits until the agent's subscriptions on the broker are in place on its
// current connection (AgentSubscribed). Call it in ASSERT_NO_FATAL_FAILURE.
inline void WaitForAgentSubscriptions(const ::tarvo::testing::mqtt::Broker& broker) {
  ASSERT_TRUE(::tarvo::testing::Eventually([&] { return AgentSubscribed(broker.Log()); }, ::tarvo::testing::kTestWait))
      << broker.Log();
}

// The running component; null until it has registered.
inline std::shared_ptr<C> FindHost(const Context& agent, const std::string& instance = kKind) {
  return ::tarvo::testing::FindInstance<C>(agent, instance);
}

// Waits until the running component offers each of the services; false when that
// does not happen in time.
inline bool WaitForHostServices(const Context& agent, const std::vector<std::string>& services,
                                const std::string& instance = kKind) {
  return ::tarvo::testing::Eventually(
      [&] {
        auto host = FindHost(agent, instance);
        if (host == nullptr) {
          return false;
        }
        types::TreelikeQuery all;
        all.Type = types::kTreelikeQueryAll;
        for (const auto& service : services) {
          if (!host->GetCallableDefinitions(all).contains(service)) {
            return false;
          }
        }
        return true;
      },
      ::tarvo::testing::kTestWait);
}

// Subscribes the platform to the component's topics once it defines them,
// and waits until it sees a subscriber on each (testing::SubscribeTo).
inline bool SubscribeTo(::tarvo::testing::PlatformDouble& platform, const Context& agent,
                        const std::vector<std::string>& topics) {
  return ::tarvo::testing::SubscribeTo(platform, agent, kKind, topics);
}

// The values the platform received on one of the component's topics, in
// order.
inline std::vector<nlohmann::json> ReceivedOn(::tarvo::testing::PlatformDouble& platform, const std::string& topic) {
  return ::tarvo::testing::ReceivedOn(platform, kKind, topic);
}

// The payloads the platform received on the topic as the text that came,
// for the records whose member order counts.
inline std::vector<std::string> ReceivedTextsOn(::tarvo::testing::PlatformDouble& platform, const std::string& topic) {
  return ::tarvo::testing::ReceivedTextsOn(platform, kKind, topic);
}

// The last value the platform received on the topic once `accept` takes it;
// null when none arrives in time.
inline nlohmann::json WaitForLast(::tarvo::testing::PlatformDouble& platform, const std::string& topic,
                                  const std::function<bool(const nlohmann::json&)>& accept) {
  return ::tarvo::testing::WaitForLast(platform, kKind, topic, accept);
}

// The whole content of the file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Those of the running component's managers that a test reads the getters
// of.
struct Observers {
  std::function<void(std::shared_ptr<::tarvo::dji::system::Manager>)> system;
  std::function<void(std::shared_ptr<::tarvo::dji::maintenance::Manager>, std::shared_ptr<::tarvo::dji::weather::Manager>)>
      reports;
  std::function<void(std::shared_ptr<::tarvo::dji::cameras::Manager>)> cameras;
};

// Hands the running component's managers to the observers. Call it in
// ASSERT_NO_FATAL_FAILURE once the component runs.
inline void HandManagers(const Context& agent, const Observers& observers) {
  // The instance runs a moment before its start has built the managers.
  std::shared_ptr<C> host;
  ASSERT_TRUE(::tarvo::testing::Eventually(
      [&] {
        host = FindHost(agent);
        return host != nullptr && host->State() == types::v1::ComponentStarted;
      },
      ::tarvo::testing::kTestWait));
  if (observers.system) {
    auto m = host->SystemManager();
    ASSERT_NE(m, nullptr);
    observers.system(std::move(m));
  }
  if (observers.reports) {
    auto m = host->MaintenanceManager();
    auto w = host->WeatherManager();
    ASSERT_NE(m, nullptr);
    ASSERT_NE(w, nullptr);
    observers.reports(std::move(m), std::move(w));
  }
  if (observers.cameras) {
    auto m = host->CamerasManager();
    ASSERT_NE(m, nullptr);
    observers.cameras(std::move(m));
  }
}

// The names of the directory's entries, sorted; none when it does not exist.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) {
    return out;
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarvo::kinds::dji::testutil
