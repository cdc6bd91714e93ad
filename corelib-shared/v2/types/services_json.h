#pragma once
// JSON forms of the shared small types. The from_json functions throw
// nlohmann::json::exception on malformed input, as nlohmann's own do; the
// *FromJSON functions give the same results as values.

#include <memory>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/services.h"

namespace tarvo::types {

// The duration text; read from a text (the empty text is zero) or a number of
// nanoseconds (fractions truncated). Other values: "invalid duration"; text
// that does not parse: the parser's error.
Result<Duration> DurationFromJSON(const nlohmann::json& j);
void to_json(nlohmann::json& j, const Duration& d);
void from_json(const nlohmann::json& j, Duration& d);

// {"type", "uri", "request" (base64), "meta"}.
void to_json(nlohmann::json& j, const ActionConfig& action);
void from_json(const nlohmann::json& j, ActionConfig& action);

// {} when running without retries or error, else {"state", "retries", "lastError"}.
void to_json(nlohmann::json& j, const ManagedConfigDiagnosticInfo& info);
void from_json(const nlohmann::json& j, ManagedConfigDiagnosticInfo& info);

// {"mandatory", "schema"}.
void to_json(nlohmann::json& j, const DefinitionInfo& info);
void from_json(const nlohmann::json& j, DefinitionInfo& info);

// {"health": number, "readiness": number}.
nlohmann::json RobotStatusToJSON(const RobotStatus& status);
Result<std::shared_ptr<RobotStatus>> RobotStatusFromJSON(const nlohmann::json& j);

}  // namespace tarvo::types
