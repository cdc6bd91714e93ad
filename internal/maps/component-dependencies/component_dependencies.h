// The record of hooks through which a dynamic map and its adapters reach the
// services of the map component: its name, the URI builder, topics,
// instrumentation, services, subscriptions, the Spot graph operations and
// control messages. The map component fills one record per dynamic map and
// hands the same record to the map and to each of its adapters; the map
// layers only pass the shared types on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"

namespace tarvo::types {
class SpotGraphProvider;
}  // namespace tarvo::types

namespace tarvo::embedded_types {
class DefaultSourceDefinition;
struct SendTelemetryConfig;
}  // namespace tarvo::embedded_types

namespace tarvo::maps {

// The option types of the telemetry-source part (the same types as
// embedded_types::SourceDefinitionOption and SendTelemetryOption).
using SourceDefinitionOption = std::function<void(embedded_types::DefaultSourceDefinition&)>;
using SendTelemetryOption = std::function<void(embedded_types::SendTelemetryConfig&)>;

struct ComponentDependencies {
  // The map component's name, the root of its local addresses.
  std::function<std::string()> Root;
  std::function<std::shared_ptr<types::TarvoURIBuilder>()> GetURIBuilder;
  // The topic prefix of this dynamic map.
  std::function<std::string()> GetTopicPrefix;
  // Publishes one instrumentation value under the name.
  std::function<void(const std::string& name, const nlohmann::json& value)> InstrumentSync;
  std::function<void(const std::string& topic, const std::string& schema,
                     const std::vector<SourceDefinitionOption>& options)>
      AddSourceDefinition;
  std::function<void(const std::string& topic)> RemoveSourceDefinition;
  std::function<void(const std::string& topic, types::TelemetryMessagePtr message,
                     const std::vector<SendTelemetryOption>& options)>
      SendTelemetryMessage;
  std::function<bool(const std::string& topic)> CheckForTopicSubscribers;
  std::function<void(const std::string& name, types::CallableImp imp)> AddCallableDefinition;
  std::function<Status(const Context& ctx, const types::TarvoURI& source,
                       std::function<void(types::TelemetryMessagePtr)> callback)>
      SubscribeTo;
  std::function<std::shared_ptr<types::SpotGraphProvider>()> GetSpotGraphProvider;
  std::function<Status(const types::TarvoURI& destination, const std::string& payload,
                       const std::map<std::string, std::string>& metadata, types::ControlAckCallback ack)>
      SendControl;
};

// Whether the record exists and holds every hook but GetSpotGraphProvider
// (which may be absent): the first one missing, in the record's order, is
// reported ("nil component dependencies", "nil get root func", ...).
Status Validate(const ComponentDependencies* deps);

}  // namespace tarvo::maps
