// JSON forms of the filter records of the agent clock:
// {"stage1": {"sampleSize", "maxSyncRetries"}, "stage2": {"numerators",
// "divider"}} and {"params", "rawOffset"}. Missing members keep their zero
// values.
#pragma once

#include <nlohmann/json.hpp>

#include "corelib-shared/time/sync.h"

namespace tarvo::time {

inline void to_json(nlohmann::json& j, const FilterStage1& s) {
  j = {{"sampleSize", s.SampleSize}, {"maxSyncRetries", s.MaxSyncRetries}};
}
// Only a missing member falls back to zero; one that is present with the wrong type, such as a
// string, throws.
inline void from_json(const nlohmann::json& j, FilterStage1& s) {
  s.SampleSize = j.value("sampleSize", 0);
  s.MaxSyncRetries = j.value("maxSyncRetries", 0);
}
inline void to_json(nlohmann::json& j, const FilterStage2& s) {
  j = {{"numerators", s.Numerators}, {"divider", s.Divider}};
}
inline void from_json(const nlohmann::json& j, FilterStage2& s) {
  // Without "stage2" members this leaves no numerators and a zero divider, values for which the
  // filter constructor uses its defaults.
  s.Numerators = j.value("numerators", std::vector<std::int64_t>{});
  // The type of the fallback decides the type read: a plain 0 would fetch an int and cut off
  // larger values.
  s.Divider = j.value("divider", std::int64_t{0});
}
inline void to_json(nlohmann::json& j, const FilterParams& p) { j = {{"stage1", p.Stage1}, {"stage2", p.Stage2}}; }
inline void from_json(const nlohmann::json& j, FilterParams& p) {
  p.Stage1 = j.value("stage1", FilterStage1{});
  p.Stage2 = j.value("stage2", FilterStage2{});
}
inline void to_json(nlohmann::json& j, const FilterStats& s) { j = {{"params", s.Params}, {"rawOffset", s.RawOffset}}; }
// {"rawOffset": 5} alone is accepted and leaves the parameters at their defaults.
inline void from_json(const nlohmann::json& j, FilterStats& s) {
  s.Params = j.value("params", FilterParams{});
  s.RawOffset = j.value("rawOffset", std::int64_t{0});
}

}  // namespace tarvo::time
