/*
 * Builds one debug entry from a logged line and publishes it on three topics. SendDebugEntry takes
 * the sourcer and ids from the loader and passes them to SendDebugEntrySourcer, which makes the
 * log record and asks ReadMarker whether the message is a marker. If it is not, the record itself
 * becomes the content.
 */
#include "internal/flow/debugging/debug_entry.h"

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/log_entry.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/flow/providers/kinds.h"
#include "internal/flow/types/json.h"
#include "internal/flow/types/json_tree.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::flow::debugging {
namespace {

using Json = nlohmann::json;

// The marker record of a message, with the line's fields, or nothing when
// the message is neither a marker nor a bare transform. Why it is not one is
// not reported: the entry falls back to a plain log record.
std::optional<Json> ReadMarker(std::string_view message, const nlohmann::json::object_t& line_fields) {
  auto tree = types::ParseJSONText(message);
  if (!tree || !tree->is_object()) {
    return std::nullopt;
  }
  const Json& m = *tree;
  // Looks only for the presence of both keys; whether their values fit is left to the conversions
  // below.
  auto has_pose = [](const Json& j) { return j.is_object() && j.contains("pos") && j.contains("rot"); };
  const Context background = Context::Background();
  // The conversions work from the original message text; the parsed tree only decides which one to
  // use.
  const types::Value text = types::Value::Of(types::JSONString{std::string(message)});
  Json record;
  Json fields = Json::object();
  // Tested before the bare pose, so a message with a posed "transform" and its own "pos" and "rot"
  // is read as a marker.
  if (auto t = m.find("transform"); t != m.end() && has_pose(*t)) {
    auto marker = providers::ConvertValueToSignatureType(background, text, providers::KindByName("Marker"));
    if (!marker) {
      return std::nullopt;
    }
    auto encoded = types::ToJSONText(*marker);
    if (!encoded) {
      return std::nullopt;
    }
    record = Json::parse(*encoded);
    if (auto f = m.find("fields"); f != m.end()) {
      // A null "fields" counts as none, but an array or a number there turns the whole message
      // back into a plain log entry.
      if (!f->is_object() && !f->is_null()) {
        return std::nullopt;  // the record's fields are a map
      }
      if (f->is_object()) {
        fields = *f;
      }
    }
  } else if (has_pose(m)) {
    auto transform = providers::ConvertValueToSignatureType(background, text, providers::KindByName("Transform"));
    if (!transform) {
      return std::nullopt;
    }
    types::Marker marker;
    marker.Transform = *transform->get<std::shared_ptr<const types::TransformResponseMessage>>();
    // The bare transform is wrapped in a marker and encoded the same way, so both forms give a
    // marker record.
    auto encoded = types::ToJSONText(types::Value::Of(std::move(marker)));
    if (!encoded) {
      return std::nullopt;
    }
    record = Json::parse(*encoded);
  } else {
    return std::nullopt;
  }
  // The line's fields are written last and win: a message field "a" of 1 and a line field "a" of 2
  // give 2.
  for (const auto& [k, v] : line_fields) {
    fields[k] = v;
  }
  record["fields"] = std::move(fields);
  return record;
}

void Publish(embedded_types::DefaultSourcer& sourcer, const std::string& topic, Json value,
             const tarvo::types::Metadata& meta) {
  sourcer.SendTelemetryMessage(
      topic, tarvo::types::NewTelemetryMessage(tarvo::types::NewValuePayload(tarvo::types::PayloadValue(std::move(value))),
                                               meta));
}

}  // namespace

logging::Level DebugLevel(logging::Severity severity) {
  return logging::ConvertLoggerLevelToLevel(severity);
}

void SendDebugEntry(types::FlowLoader& loader, logging::Severity level, std::string_view file, std::string_view id,
                    std::string_view message, const logging::Event& event) {
  auto host = loader.GetHostAccessor();
  // Without a host there is no sourcer to publish through, so the entry is dropped silently.
  if (host == nullptr) {
    return;
  }
  SendDebugEntrySourcer(host->GetHostAsDefaultSourcer(), loader.GetFlowInstanceId(), loader.GetFlowId(), level, file,
                        id, message, event);
}

void SendDebugEntrySourcer(embedded_types::DefaultSourcer* sourcer, std::string_view instance_id,
                           std::string_view flow_id, logging::Severity level, std::string_view file,
                           std::string_view id, std::string_view message, const logging::Event& event) {
  if (sourcer == nullptr) {
    return;
  }
  // Made before the marker check because both outcomes need it: a marker takes only its fields, a
  // log entry the whole record.
  const logging::LogEntry record = logging::CreateLogEntry(event, level, time::Now(), message);
  Json entry;
  if (auto marker = ReadMarker(message, record.fields)) {
    entry["content"] = std::move(*marker);
    entry["kind"] = "marker";
  } else {
    Json content;
    logging::to_json(content, record);
    entry["content"] = std::move(content);
    entry["kind"] = "logEntry";
  }
  entry["id"] = std::string(id);
  entry["file"] = std::string(file);
  entry["level"] = DebugLevel(level);
  entry["tim"] = time::FormatRFC3339Nano(time::Now());

  const tarvo::types::Metadata meta{{"flow.id", std::string(flow_id)}, {"flow.instanceid", std::string(instance_id)}};
  // Copies the entry, which is still needed for the third message.
  Json container{{"id", std::string(flow_id)}, {"instance_id", std::string(instance_id)}, {"entry", entry}};
  // Passes a copy of the container, since the next message sends the same one and may then move
  // it.
  Publish(*sourcer, kAggregateLogsTopic, container, meta);
  Publish(*sourcer, "flows/" + std::string(flow_id) + "/agg/logs", std::move(container), meta);
  // For flow "f1" and instance "i1" the topic is "flows/f1/i1/logs", and the one before it
  // "flows/f1/agg/logs". This is the entry's last use, so it is moved.
  Publish(*sourcer, "flows/" + std::string(flow_id) + "/" + std::string(instance_id) + "/logs", std::move(entry),
          meta);
}

}  // namespace tarvo::flow::debugging
