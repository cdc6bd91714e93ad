// The telemetry gateway's metrics: message sizes in and out, send durations,
// expired deliveries and the numbers of senders and receivers per project.
// They are registered in the process-wide registry when the program starts,
// before any gateway exists, and every gateway of the process shares them.
//
// The "source" label is the source up to its first "?". Since senders choose
// their sources, each metric keeps at most kMaxLabelSets label sets; later
// new ones are counted under {"other", "other"}, with one warning per metric.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corelib/metrics/metrics.h"

namespace tarvo::marmalade::metrics {

inline constexpr std::size_t kMaxLabelSets = 10'000;
inline constexpr const char* kOtherLabel = "other";

struct GatewayMetrics {
  tarvo::metrics::HistogramFamily* incomingMessageSize;
  tarvo::metrics::HistogramFamily* outgoingMessageSize;
  tarvo::metrics::HistogramFamily* outgoingMessageSendDuration;
  tarvo::metrics::CounterFamily* outgoingMessageExpired;
  tarvo::metrics::GaugeFamily* senders;
  tarvo::metrics::GaugeFamily* receivers;
  tarvo::metrics::GaugeFamily* sendersV2;
};

// The seven metrics, in the process-wide registry.
const GatewayMetrics& Metrics();

void RecordIncomingMessageSize(std::string_view project, std::string_view source, std::uint64_t size);
void RecordOutgoingMessageSize(std::string_view project, std::string_view source, std::uint64_t size);
// Observed in seconds: whole seconds plus the nanosecond remainder / 1e9.
void RecordOutgoingMessageSendDuration(std::string_view project, std::string_view source,
                                       std::chrono::nanoseconds duration);
void IncOutgoingMessageExpiredCount(std::string_view project, std::string_view source);

}  // namespace tarvo::marmalade::metrics
