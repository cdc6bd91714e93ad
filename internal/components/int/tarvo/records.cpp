#include "internal/components/int/tarvo/records.h"

#include <fmt/format.h>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/instrumentation/hub.h"

namespace tarvo::kinds::tarvo {
namespace {

using ojson = nlohmann::ordered_json;

std::string Document(std::string_view id, ojson rest) {
  ojson doc = {{"$id", id}, {"$schema", instrumentation::kDraft07}};
  for (auto& [key, value] : rest.items()) {
    doc[key] = value;
  }
  return canonical_json::LenientDump(doc);
}

ojson Type(std::string_view type) { return {{"type", type}}; }

std::string Figures(const BandwidthStats& s) {
  return fmt::format("up: {} B ({} B/s) down: {} B ({} B/s)", s.Transferred.Up, s.Rate.Up, s.Transferred.Down,
                     s.Rate.Down);
}

}  // namespace

void to_json(nlohmann::json& j, const NetworkStats& s) { j = {{"up", s.Up}, {"down", s.Down}}; }
void to_json(nlohmann::json& j, const BandwidthStats& s) { j = {{"rate", s.Rate}, {"transferred", s.Transferred}}; }

std::int64_t UnixNanos(time::TimePoint t) {
  if (t == time::TimePoint{}) {
    return kZeroTimeUnixNanos;
  }
  const auto since = t.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  // Unsigned: the product may leave the signed range, which must wrap, not overflow.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds.count()) * 1000000000ULL +
                                   static_cast<std::uint64_t>(nanos));
}

std::string Heartbeat::Schema(std::string_view id) const {
  return Document(id, {{"type", "object"}, {"properties", {{"tim", Type("integer")}}}});
}
void to_json(nlohmann::json& j, const Heartbeat& h) { j = {{"tim", h.Timestamp}}; }

std::string VersionInfo::Schema(std::string_view id) const {
  return Document(id, {{"type", "object"},
                       {"properties", {{"agent", Type("string")}, {"build", Type("string")}, {"config", Type("string")}}}});
}
void to_json(nlohmann::json& j, const VersionInfo& v) {
  j = {{"version", v.Version}, {"build", v.Build}, {"release", v.Release}};
}

std::string ProcessInfo::Schema(std::string_view id) const {
  return Document(id, {{"type", "object"},
                       {"properties",
                        {{"pid", Type("integer")},
                         {"cpu", Type("number")},
                         {"mem", Type("integer")},
                         {"netUp", Type("integer")},
                         {"netDn", Type("integer")}}}});
}
void to_json(nlohmann::json& j, const ProcessInfo& p) {
  j = {{"pid", p.PID}, {"cpu", p.CPU}, {"mem", p.Mem}, {"netUp", p.NetUp}, {"netDn", p.NetDn}};
}

std::string LogEntries::Schema(std::string_view id) const {
  const ojson entry = {{"type", "object"},
                       {"properties",
                        {{"time", Type("number")},
                         {"level", Type("string")},
                         {"message", Type("string")},
                         {"fields", Type("object")}}}};
  return Document(id, {{"type", "object"},
                       {"contentMediaType", "application/x.tarvo.logs+json"},
                       {"properties", {{"entries", {{"type", "array"}, {"items", entry}}}}}});
}
void to_json(nlohmann::json& j, const LogEntries& l) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& entry : l.Entries) {
    entries.push_back(*entry);
  }
  j = {{"entries", std::move(entries)}};
}

std::string NetworkBandwidth::Schema(std::string_view id) const {
  return Document(id, {{"type", "object"}, {"properties", {{"agg", Type("object")}, {"components", Type("object")}}}});
}

std::string NetworkBandwidth::Summary() const {
  std::string text = "aggregate - " + Figures(Aggregate);
  if (Components.empty()) {
    return text + "\n";
  }
  for (const auto& [key, stats] : Components) {  // the map keeps keys in byte order
    text += "\n" + key + " - " + Figures(stats);
  }
  return text;
}

void to_json(nlohmann::json& j, const NetworkBandwidth& n) {
  nlohmann::json components = nlohmann::json::object();
  for (const auto& [key, stats] : n.Components) {
    components[key] = stats;
  }
  j = {{"agg", n.Aggregate}, {"components", std::move(components)}};
}

}  // namespace tarvo::kinds::tarvo
