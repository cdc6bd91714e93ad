/*
 * Publishes flight events through the double and reads back what the agent sent it. The two
 * readers filter a copy of all messages received so far and don't wait, so a test should first use
 * WaitFor for the message it expects.
 */
#include "testing/dji/dock_double_flight.h"

namespace tarvo::dji::testing {

Status PublishToPointProgress(DockDouble& dock, const std::string& method, const std::string& id,
                              const std::string& status, int result) {
  // Any method other than "fly_to_point_progress" gets "flight_id".
  const char* key = method == "fly_to_point_progress" ? "fly_to_id" : "flight_id";
  // The closing 0 is need_reply, in place of PublishEvent's default of 1.
  auto tid = dock.PublishEvent(method, {{key, id}, {"status", status}, {"result", result}}, 0);
  if (!tid) {
    return Fail(std::move(tid.error()));
  }
  return Ok();
}

Status PublishExitHoming(DockDouble& dock, int action, int reason) {
  auto tid = dock.PublishEvent("device_exit_homing_notify", {{"action", action}, {"reason", reason}}, 0);
  if (!tid) {
    return Fail(std::move(tid.error()));
  }
  return Ok();
}

std::vector<nlohmann::json> ServiceCalls(const DockDouble& dock, const std::string& method) {
  std::vector<nlohmann::json> out;
  const std::string topic = "thing/product/" + dock.options().DockSn + "/services";
  for (const auto& r : dock.AllReceived()) {
    if (r.Topic != topic) {
      continue;
    }
    const nlohmann::json j = r.Json();
    // Payloads that are no JSON object are skipped; a call without "data" still counts, as null.
    if (j.is_object() && j.value("method", "") == method) {
      out.push_back(j.value("data", nlohmann::json()));
    }
  }
  return out;
}

std::vector<nlohmann::json> PropertySets(const DockDouble& dock) {
  std::vector<nlohmann::json> out;
  const std::string topic = "thing/product/" + dock.options().DockSn + "/property/set";
  for (const auto& r : dock.AllReceived()) {
    if (r.Topic == topic) {
      const nlohmann::json j = r.Json();
      // Unlike in ServiceCalls, an unreadable payload adds a null, so the size equals the number
      // of messages on the topic.
      out.push_back(j.is_object() ? j.value("data", nlohmann::json()) : nlohmann::json());
    }
  }
  return out;
}

}  // namespace tarvo::dji::testing
