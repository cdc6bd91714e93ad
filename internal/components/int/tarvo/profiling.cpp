// The profile captures of the "tarvo" component: a CPU profile over a
// requested time and a heap profile at once, each summarised per function.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/diagnostics/profile.h"
#include "corelib/diagnostics/server.h"
#include "corelib/duration/duration.h"
#include "internal/components/int/tarvo/component.h"
#include "internal/components/int/tarvo/services.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::kinds::tarvo {

using nlohmann::json;

namespace {

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

void SendResponse(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                  const types::CallableResponseQueue& responses, types::CallableResultStatus status,
                  std::string message, std::string payload = "") {
  servicehelpers::SendServiceResponse(ctx, request->TxID(), status, std::move(message), std::move(payload), responses);
}

}  // namespace

json ToJSON(const profilingResults& results) {
  json top = json::array();
  for (const auto& f : results.Top) {
    top.push_back({{"name", f.SystemName}, {"percent", f.Percent}, {"percentCum", f.PercentCumulative}});
  }
  json j = {{"top", std::move(top)}, {"raw", Base64(results.Raw)}};
  if (results.Mem) {
    j["mem"] = *results.Mem;
  }
  return j;
}

Result<profilingResults> processResults(const logging::Logger& log, std::string_view buffer) {
  profilingResults results;
  results.Raw = std::string(buffer);
  auto profile = diagnostics::ParseProfile(buffer);
  if (!profile) {
    log.error("unable to parse profiling results", {{logging::kErrorFieldName, profile.error()}});
    return results;
  }
  log.debug("collating samples...", {{"samples", profile->samples.size()}});
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < profile->sample_types.size(); ++i) {
    if (profile->strings[static_cast<std::size_t>(profile->sample_types[i].type)] == "samples") {
      index = i;
      break;
    }
  }
  if (!index) {
    return results;
  }
  log.trace("found value index for sample count", {{"index", *index}});
  std::unordered_map<std::uint64_t, const diagnostics::ProfileMessage::Location*> locations;
  for (const auto& l : profile->locations) {
    locations[l.id] = &l;
  }
  std::unordered_map<std::uint64_t, const std::string*> function_names;
  for (const auto& f : profile->functions) {
    function_names[f.id] = &profile->strings[static_cast<std::size_t>(f.system_name)];
  }
  std::unordered_map<std::string, funcStats> stats;
  std::int64_t grand_total = 0;
  for (const auto& sample : profile->samples) {
    if (*index >= sample.values.size()) {
      continue;
    }
    const std::int64_t v = sample.values[*index];
    for (std::size_t depth = 0; depth < sample.location_ids.size(); ++depth) {
      auto location = locations.find(sample.location_ids[depth]);
      if (location == locations.end()) {
        continue;
      }
      for (const auto& line : location->second->lines) {
        auto name = function_names.find(line.function_id);
        if (name == function_names.end()) {
          continue;
        }
        funcStats& entry = stats[*name->second];
        entry.SystemName = *name->second;
        entry.totalCount += v;
        if (depth == 0) {
          entry.selfCount += v;
        }
      }
    }
    grand_total += v;
  }
  log.debug("sorting results...", {{"totalCount", grand_total}});
  for (auto& [name, entry] : stats) {
    if (grand_total != 0) {
      entry.Percent = 100.0 * static_cast<double>(entry.selfCount) / static_cast<double>(grand_total);
      entry.PercentCumulative = static_cast<double>(entry.totalCount) * 100.0 / static_cast<double>(grand_total);
    }
    results.Top.push_back(std::move(entry));
  }
  std::sort(results.Top.begin(), results.Top.end(),
            [](const funcStats& a, const funcStats& b) { return a.selfCount > b.selfCount; });
  if (results.Top.size() > kTopFunctions) {
    results.Top.resize(kTopFunctions);
  }
  return results;
}

void C::cbProfileCPU(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                     types::CallableResponseQueue responses) {
  struct Closer {
    types::CallableResponseQueue q;
    ~Closer() { q->close(); }
  } closer{responses};
  // Outside text: its nesting is bounded before it is parsed.
  auto read = canonical_json::Parse(request->Payload());
  if (!read || !read->is_object()) {
    const std::string cause = !read ? "invalid JSON in the request" : "the request is not a JSON object";
    Log.error("failed to unmarshal request", {{logging::kErrorFieldName, cause}});
    SendResponse(ctx, request, responses, types::CallableStatusFailed, "Failed to parse request: " + cause);
    return;
  }
  const json& req = *read;
  std::string text;
  if (auto d = req.find("duration"); d != req.end() && !d->is_null()) {
    if (!d->is_string()) {
      const std::string cause = "\"duration\" is not a text";
      Log.error("failed to unmarshal request", {{logging::kErrorFieldName, cause}});
      SendResponse(ctx, request, responses, types::CallableStatusFailed, "Failed to parse request: " + cause);
      return;
    }
    text = d->get<std::string>();
  }
  auto duration = duration::Parse(text);
  if (!duration) {
    Log.error("bad duration in request", {{logging::kErrorFieldName, duration.error()}});
    SendResponse(ctx, request, responses, types::CallableStatusFailed,
                 std::string("Failed to parse duration: ") + duration.error().what());
    return;
  }
  const diagnostics::CpuProfiler profiler = diagnostics::GetCpuProfiler();
  if (!profiler) {
    Log.error("failed to start CPU profiling", {{logging::kErrorFieldName, "no CPU profiler in this program"}});
    SendResponse(ctx, request, responses, types::CallableStatusFailed,
                 "Failed to start CPU profiling: no CPU profiler in this program");
    return;
  }
  Log.warn("beginning CPU profiling...", {{"duration", duration::Format(*duration)}});
  // The profiler runs for the whole duration, or until the call ends; a
  // profiler already in use fails at once.
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  helper->SetProgressMessage("Collecting data...");
  auto profile = profiler(ctx, *duration);
  helper->StopProgress();
  if (!profile) {
    Log.error("failed to start CPU profiling", {{logging::kErrorFieldName, profile.error()}});
    SendResponse(ctx, request, responses, types::CallableStatusFailed,
                 std::string("Failed to start CPU profiling: ") + profile.error().what());
    return;
  }
  if (ctx.done()) {
    return;  // the call has gone: the profile is dropped
  }
  Log.debug("stopping sampling...");
  Log.debug("reading results...");
  SendResponse(ctx, request, responses, types::CallableStatusProgress, "Processing results...");
  auto results = processResults(Log, *profile);
  if (!results) {
    Log.error("completed CPU profiling, but failed to process results", {{logging::kErrorFieldName, results.error()}});
    SendResponse(ctx, request, responses, types::CallableStatusFailed, "Failed to process profile results.");
    return;
  }
  const std::string payload = canonical_json::LenientDump(ToJSON(*results));
  Log.warn("completed CPU profiling", {{"bytes", results->Raw.size()}});
  SendResponse(ctx, request, responses, types::CallableStatusSuccess, "", payload);
}

void C::cbProfileHeap(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                      types::CallableResponseQueue responses) {
  struct Closer {
    types::CallableResponseQueue q;
    ~Closer() { q->close(); }
  } closer{responses};
  Log.debug("collecting heap profile...");
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  helper->SetProgressMessage("Collecting heap profile...");
  const diagnostics::HeapFigures figures = diagnostics::ReadHeapFigures();
  auto profile = diagnostics::WriteHeapProfile();
  helper->StopProgress();
  if (!profile) {
    Log.error("failed to write heap profile", {{logging::kErrorFieldName, profile.error()}});
    helper->ReportErrorS(std::string("Failed to write heap profile: ") + profile.error().what());
    return;
  }
  Log.debug("processing results...");
  helper->ReportProgress("Processing results...");
  auto results = processResults(Log, *profile);
  if (!results) {
    Log.error("completed heap profile, but failed to process results", {{logging::kErrorFieldName, results.error()}});
    helper->ReportErrorS("Failed to process profile results.");
    return;
  }
  results->Mem = json{{"Allocator", figures.allocator},
                      {"HeapInuse", figures.in_use},
                      {"HeapSys", figures.heap},
                      {"HeapIdle", figures.free},
                      {"HeapReleased", figures.released}};
  const std::string payload = canonical_json::LenientDump(ToJSON(*results));
  Log.debug("completed heap profile", {{"bytes", results->Raw.size()}});
  helper->ReportResult(payload);
}

}  // namespace tarvo::kinds::tarvo
