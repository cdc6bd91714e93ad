/*
 * Turns the gRPC statistics into JSON through to_json overloads that nlohmann finds by
 * argument-dependent lookup, so converting a GRPCStats converts its nested records in turn.
 * Separately, Schema writes a small fixed schema text around the given id.
 */
#include "internal/shared/networker/networker.h"

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/networker/networker_json.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::networker {

std::string GRPCStats::Schema(std::string_view id) const {
  const nlohmann::json doc = {{"$id", id}, {"$schema", schema::kDraft07}, {"type", "object"}};
  // A failed encoding gives an empty string, so the caller sees no separate error.
  auto text = canonical_json::Encode(doc);
  return text ? *text : std::string();
}

void to_json(nlohmann::json& j, const GRPCConnectionStats& stats) {
  j = {{"state", stats.State}, {"stateChanges", stats.StateChanges}};
}

void to_json(nlohmann::json& j, const GRPCStreamStats& stats) {
  // The errors key is set to an empty object first, so it is present as {} even when the loop
  // below adds nothing.
  j = {{"opened", stats.Opened}, {"closed", stats.Closed}, {"errors", nlohmann::json::object()}};
  for (const auto& [code, count] : stats.Errors) {
    j["errors"][code] = count;
  }
  if (stats.SinceLastClosed) {
    j["sinceLastClosed"] = stats.SinceLastClosed->count();
  }
}

void to_json(nlohmann::json& j, const GRPCMessageStats& stats) {
  j = {{"sent", stats.Sent}, {"received", stats.Received}};
  if (stats.SinceLastMessage) {
    j["sinceLastMessage"] = stats.SinceLastMessage->count();
  }
}

void to_json(nlohmann::json& j, const GRPCMethodStats& stats) {
  j = {{"messages", stats.Messages}, {"opened", stats.Opened}, {"closed", stats.Closed}};
}

void to_json(nlohmann::json& j, const GRPCStats& stats) {
  j = {{"connection", stats.Connection}, {"streams", stats.Streams}, {"rpcs", nlohmann::json::object()}};
  for (const auto& [method, method_stats] : stats.RPCs) {
    j["rpcs"][method] = method_stats;
  }
}

}  // namespace tarvo::networker
