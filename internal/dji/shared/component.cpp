/*
 * Sends an object as JSON telemetry, silently dropping null values, topics without subscribers and
 * failed conversions.
 */
#include "internal/dji/shared/component.h"

#include <nlohmann/json.hpp>

namespace tarvo::dji::shared {

void Component::SendTelemetryObject(const std::string& topic,
                                    std::shared_ptr<const tarvo::types::PayloadObject> value) {
  // Checking subscribers first spares the conversion when nobody listens.
  if (!value || !CheckForTopicSubscribers(topic)) {
    return;
  }
  auto tree = value->ToJSONValue();
  if (!tree) {
    return;
  }
  SendTelemetry(topic, *tree);
}

}  // namespace tarvo::dji::shared
