// What the host kind's end-to-end tests share: finding the running host in
// the agent's registry, subscribing the platform double to its topics until
// the host sees each subscriber, and reading back what reached the platform.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "corelib/core/context.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/kinds/dji-host/definition.h"
#include "testing/platform_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::dji_host::testutil {

inline constexpr const char* kTelemetryStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";

// The running host's sourcer; null until it has registered.
inline std::shared_ptr<embedded_types::DefaultSourcer> FindHost(const Context& agent) {
  std::shared_ptr<embedded_types::DefaultSourcer> found;
  dependency::group::GetAll<types::Sourcer>(agent)([&](const std::shared_ptr<types::Sourcer>& s) {
    if (s->Root() == kKind) {
      found = std::dynamic_pointer_cast<embedded_types::DefaultSourcer>(s);
      return false;
    }
    return true;
  });
  return found;
}

// Subscribes the platform to the host's topics (in order, first in first out,
// a minute to live) and waits until the host sees a subscriber on each;
// false when that does not happen in time.
inline bool SubscribeTo(::tarvo::testing::PlatformDouble& platform, const Context& agent,
                        const std::vector<std::string>& topics) {
  std::vector<std::string> sources;
  sources.reserve(topics.size());
  for (const auto& topic : topics) {
    sources.push_back("/" + std::string(kKind) + "/" + topic + "?dqp=FIFO&ttl=1m");
  }
  if (!platform.PushTelemetryConfig("subscribe", sources).has_value()) {
    return false;
  }
  return ::tarvo::testing::Eventually(
      [&] {
        auto host = FindHost(agent);
        if (host == nullptr) {
          return false;
        }
        for (const auto& topic : topics) {
          if (!host->CheckForTopicSubscribers(topic)) {
            return false;
          }
        }
        return true;
      },
      ::tarvo::testing::kTestWait);
}

// The values the platform received on one of the host's topics, in order.
inline std::vector<nlohmann::json> ReceivedOn(::tarvo::testing::PlatformDouble& platform, const std::string& topic) {
  const std::string source = "/" + std::string(kKind) + "/" + topic;
  std::vector<nlohmann::json> out;
  for (const auto& m : platform.Received<marmalade::v1::TelemetryMessage>(kTelemetryStream)) {
    if (m.source().substr(0, m.source().find('?')) == source) {
      out.push_back(nlohmann::json::parse(m.payload(), nullptr, false));
    }
  }
  return out;
}

}  // namespace tarvo::kinds::dji_host::testutil
