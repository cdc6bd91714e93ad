// What the end-to-end tests of a device integration do on the agent harness
// besides pushing settings and calling services: find the running instance
// as its own type, subscribe the platform double to the instance's topics
// and read back what reached the platform. Resources back to their baseline
// after a session are testing/support/process_resources.h.
//
//   ASSERT_TRUE(testing::SubscribeTo(agent->platform(), agent->context(), "echo-device", {"echo/state"}));
//   auto values = testing::ReceivedOn(agent->platform(), "echo-device", "echo/state");
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/platform_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::testing {

// The platform's telemetry stream, on which the agent's sender publishes.
inline constexpr const char* kTelemetryStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";

// The running instance (its telemetry source's root) as T; null while there
// is none or it is not a T.
template <class T>
std::shared_ptr<T> FindInstance(const Context& agent, std::string_view instance) {
  std::shared_ptr<T> found;
  dependency::group::GetAll<types::Sourcer>(agent)([&](const std::shared_ptr<types::Sourcer>& s) {
    if (s->Root() == instance) {
      found = std::dynamic_pointer_cast<T>(s);
      return false;
    }
    return true;
  });
  return found;
}

// Waits until the instance owning each source ("/<instance>/<topic>") has
// taken the platform's subscription of it, so that what it publishes from
// then on reaches the platform; false when that does not happen in time.
inline bool WaitForSubscribers(const Context& agent, const std::vector<std::string>& sources) {
  using Sourcer = embedded_types::DefaultSourcer;
  const auto taken = [&](const std::string& source) {
    const auto slash = source.find('/', 1);
    const std::string instance = source.substr(1, slash - 1);
    const std::string topic = slash == std::string::npos ? "" : source.substr(slash + 1);
    auto host = FindInstance<Sourcer>(agent, instance);
    return host != nullptr && host->CheckForTopicSubscribers(topic);
  };
  return Eventually([&] { return std::all_of(sources.begin(), sources.end(), taken); }, kTestWait);
}

// Subscribes the platform to the instance's topics (in order, first in
// first out, a minute to live; a topic may carry a query of its own,
// "cameras/demand?path=dock") once the instance defines each of them, and
// waits until it sees a subscriber on each; false when that does not happen
// in time.
inline bool SubscribeTo(PlatformDouble& platform, const Context& agent, const std::string& instance,
                        const std::vector<std::string>& queried) {
  using Sourcer = embedded_types::DefaultSourcer;
  std::vector<std::string> topics;
  std::vector<std::string> sources;
  for (const auto& t : queried) {
    topics.push_back(t.substr(0, t.find('?')));
    sources.push_back("/" + instance + "/" + t + (t.find('?') == std::string::npos ? "?" : "&") + "dqp=FIFO&ttl=1m");
  }
  // The instance defines its topics while it starts, and the subscription
  // manager matches every pending subscription against each definition as
  // it comes: pushed before the topics are there, the subscriptions would
  // make every later definition of the start pay for all of them, and a busy
  // machine would see these topics defined only after the wait below.
  const bool defined = Eventually(
      [&] {
        auto host = FindInstance<Sourcer>(agent, instance);
        return host != nullptr && std::all_of(topics.begin(), topics.end(), [&](const std::string& topic) {
                 return host->GetSourceDefinition(topic) != nullptr;
               });
      },
      kTestWait);
  if (!defined) {
    return false;
  }
  std::vector<std::string> unqueried;
  for (const auto& topic : topics) {
    unqueried.push_back("/" + instance + "/" + topic);
  }
  // A busy machine can make the instance define a topic after the
  // subscription for it was looked at: the platform asks again, as it does
  // for a subscription that has not taken.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!platform.PushTelemetryConfig("subscribe", sources).has_value()) {
      return false;
    }
    if (WaitForSubscribers(agent, unqueried)) {
      return true;
    }
  }
  return false;
}

// Calls fn with each telemetry message of the platform's stream whose
// source, without its query, is source ("/<instance>/<topic>"), in order.
// Tests poll this every few milliseconds over everything a run received, so
// only the messages of that source are looked into.
template <typename Fn>
void ForEachReceivedFrom(PlatformDouble& platform, const std::string& stream, std::string_view source, Fn&& fn) {
  for (const auto& message : platform.ReceivedMessages(stream)) {
    if (message->GetDescriptor() != marmalade::v1::TelemetryMessage::descriptor()) {
      continue;
    }
    const auto& m = static_cast<const marmalade::v1::TelemetryMessage&>(*message);
    const std::string_view from = m.source();
    if (from.substr(0, from.find('?')) == source) {
      fn(m);
    }
  }
}

// The telemetry messages of the platform's stream whose source, without its
// query, is source ("/<instance>/<topic>"), in order.
inline std::vector<marmalade::v1::TelemetryMessage> ReceivedFrom(PlatformDouble& platform, const std::string& stream,
                                                                 const std::string& source) {
  std::vector<marmalade::v1::TelemetryMessage> out;
  ForEachReceivedFrom(platform, stream, source, [&](const marmalade::v1::TelemetryMessage& m) { out.push_back(m); });
  return out;
}

// The payloads the platform received on one of the instance's topics, in
// order, as the text that came (for the records whose member order counts).
inline std::vector<std::string> ReceivedTextsOn(PlatformDouble& platform, const std::string& instance,
                                                const std::string& topic) {
  std::vector<std::string> out;
  ForEachReceivedFrom(platform, kTelemetryStream, "/" + instance + "/" + topic,
                      [&](const marmalade::v1::TelemetryMessage& m) { out.push_back(m.payload()); });
  return out;
}

// The same as JSON values (a payload that does not parse is discarded).
inline std::vector<nlohmann::json> ReceivedOn(PlatformDouble& platform, const std::string& instance,
                                              const std::string& topic) {
  std::vector<nlohmann::json> out;
  for (const auto& text : ReceivedTextsOn(platform, instance, topic)) {
    out.push_back(nlohmann::json::parse(text, nullptr, false));
  }
  return out;
}

// The last value the platform received on the topic once `accept` takes it;
// null when none arrives in time.
inline nlohmann::json WaitForLast(PlatformDouble& platform, const std::string& instance, const std::string& topic,
                                  const std::function<bool(const nlohmann::json&)>& accept) {
  nlohmann::json found;
  (void)Eventually(
      [&] {
        const auto values = ReceivedOn(platform, instance, topic);
        if (!values.empty() && accept(values.back())) {
          found = values.back();
          return true;
        }
        return false;
      },
      kTestWait);
  return found;
}

}  // namespace tarvo::testing
