// The records the "tarvo" component publishes under "agent/", each with its
// own JSON Schema document (published exactly as the platform expects them,
// which for the version and the logs differs from the payload's keys).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/log_entry.h"
#include "corelib-shared/time/clock.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/networker/networker.h"

namespace tarvo::kinds::tarvo {

// Unix time in nanoseconds with 64-bit wrap-around arithmetic; the zero time
// point of the agent clock (TimePoint{}, "never") gives the count of the
// calendar's zero point, -6795364578871345152.
inline constexpr std::int64_t kZeroTimeUnixNanos = -6795364578871345152;
std::int64_t UnixNanos(time::TimePoint t);

// {"tim": agent clock now as Unix nanoseconds}.
struct Heartbeat final : instrumentation::Schemable {
  std::int64_t Timestamp = 0;
  std::string Schema(std::string_view id) const override;
};
void to_json(nlohmann::json& j, const Heartbeat& h);

// {"version", "build", "release"}.
struct VersionInfo final : instrumentation::Schemable {
  std::string Version;
  std::string Build;
  std::string Release;
  std::string Schema(std::string_view id) const override;
};
void to_json(nlohmann::json& j, const VersionInfo& v);

// {"pid", "cpu", "mem", "netUp", "netDn"}.
struct ProcessInfo final : instrumentation::Schemable {
  std::uint64_t PID = 0;
  float CPU = 0;
  std::uint64_t Mem = 0;
  std::uint64_t NetUp = 0;  // growth of InOctets (received) since the previous sample
  std::uint64_t NetDn = 0;  // growth of OutOctets (sent) since the previous sample
  std::string Schema(std::string_view id) const override;
};
void to_json(nlohmann::json& j, const ProcessInfo& p);

// {"entries": [...]}.
struct LogEntries final : instrumentation::Schemable {
  std::vector<std::shared_ptr<const logging::LogEntry>> Entries;
  std::string Schema(std::string_view id) const override;
};
void to_json(nlohmann::json& j, const LogEntries& l);

// {"up", "down"}.
struct NetworkStats {
  std::uint64_t Up = 0;
  std::uint64_t Down = 0;
};
// {"rate", "transferred"}.
struct BandwidthStats {
  NetworkStats Rate;
  NetworkStats Transferred;
};
void to_json(nlohmann::json& j, const NetworkStats& s);
void to_json(nlohmann::json& j, const BandwidthStats& s);
// {"agg", "components"}.
struct NetworkBandwidth final : instrumentation::Schemable {
  BandwidthStats Aggregate;
  std::map<std::string, BandwidthStats> Components;
  std::string Schema(std::string_view id) const override;
  // "aggregate - <figures>" and one line per component in key order, joined
  // by newlines; with no components the aggregate line and one newline.
  std::string Summary() const;
};
void to_json(nlohmann::json& j, const NetworkBandwidth& n);

// The gRPC statistics record with its plain object schema.
struct GRPCStatsRecord final : instrumentation::Schemable {
  networker::GRPCStats Stats;
  std::string Schema(std::string_view id) const override { return Stats.Schema(id); }
};

}  // namespace tarvo::kinds::tarvo
