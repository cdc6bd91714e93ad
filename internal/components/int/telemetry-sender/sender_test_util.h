// Helpers of the telemetry sender's tests: a captured logger and messages.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"

namespace tarvo::kinds::telemetry_sender::testutil {

struct CapturedLog {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);

  // Lines holding the text ("\"msg\":\"...\"" to match one message exactly).
  std::size_t Count(const std::string& text) const { return out->count(text); }
  std::size_t Msg(const std::string& msg) const { return out->count("\"msg\":\"" + msg + "\""); }
};

inline types::TelemetryMessagePtr JsonMessage(const nlohmann::json& value, types::Metadata meta = {}) {
  return types::NewTelemetryMessage(types::NewValuePayload(value), std::move(meta));
}

}  // namespace tarvo::kinds::telemetry_sender::testutil
