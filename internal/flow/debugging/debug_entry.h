// Flow debug entries: every line a flow logs (its loader's own lines, the
// engine's lines about the instance, script console output, node messages)
// is also published as telemetry, so an operator can follow the flow live.
//
// One entry goes out three times, each message with the metadata
// {"flow.id", "flow.instanceid"}: the container {"id", "instance_id",
// "entry"} on "flows/agg/logs" and on "flows/<flow id>/agg/logs", and the
// entry alone on "flows/<flow id>/<instance id>/logs". The entry is {"content",
// "id", "level", "tim", "file", "kind"}: kind "logEntry" with the log record
// {"time", "level", "message", "fields"} as content, or kind "marker" when
// the message is a JSON object holding a marker ({"transform": {"pos",
// "rot", ...}, "settings", "id"}) or a bare transform ({"pos", "rot", ...}):
// then the content is the marker record with the line's fields under
// "fields". The level is the agent's verbosity number (trace 6 ... panic 0;
// 4 for a line without a level).
#pragma once

#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::embedded_types {
class DefaultSourcer;
}

namespace tarvo::flow::debugging {

inline constexpr const char* kAggregateLogsTopic = "flows/agg/logs";

// The verbosity number of a line's severity.
logging::Level DebugLevel(logging::Severity severity);

// Publishes one entry of the loader's instance through its host's sourcer.
void SendDebugEntry(types::FlowLoader& loader, logging::Severity level, std::string_view file, std::string_view id,
                    std::string_view message, const logging::Event& event);

// Builds and publishes one entry. A null sourcer publishes nothing.
void SendDebugEntrySourcer(embedded_types::DefaultSourcer* sourcer, std::string_view instance_id,
                           std::string_view flow_id, logging::Severity level, std::string_view file,
                           std::string_view id, std::string_view message, const logging::Event& event);

}  // namespace tarvo::flow::debugging
