/*
 * Creates the gateway's metric families once, in a function-local static, and turns each recording
 * into an update of one labelled series. A recording goes from its public function to a shared
 * helper, which trims the source, asks the family for the series under the label-set limit and
 * logs the first overflow. The families and the warning flags last as long as the process and are
 * shared by all callers, so recordings from several threads meet in them. The three gauges are
 * only registered here; the four recording functions serve the histograms and the counter.
 */
#include "marmalade/metrics/metrics.h"

#include <atomic>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/fatal.h"

namespace tarvo::marmalade::metrics {
namespace {

namespace m = tarvo::metrics;

// Unwraps a registration, so that a family pointer is never taken from a failed result. The
// dereference at the end relies on core::Fatal not returning.
template <class F>
F* mustRegister(Result<F*> family) {
  if (!family) {
    core::Fatal("failed to register the gateway metrics: " + family.error().what());
  }
  return *family;
}

GatewayMetrics registerAll() {
  m::Registry& registry = m::DefaultRegistry();
  // Start, factor and count: nine bounds in bytes, from 500 to 500 * 2^8 = 128000. A larger
  // message lands in the overflow bucket.
  const std::vector<double> sizes = m::ExponentialBuckets(500, 2, 9);
  // Six bounds in seconds, each ten times the last, from 0.0001 to 10.
  const std::vector<double> durations = m::ExponentialBuckets(0.0001, 10, 6);
  return GatewayMetrics{
      .incomingMessageSize = mustRegister(registry.NewHistogram(
          "telemetry_incoming_message_size",
          "Size in bytes of a message incoming from agent, partitioned by projectID and source.",
          {"projectId", "source"}, sizes)),
      .outgoingMessageSize = mustRegister(registry.NewHistogram(
          "telemetry_outgoing_message_size",
          "Size in bytes of a message outgoing to a receiver, partitioned by projectID and source.",
          {"projectId", "source"}, sizes)),
      .outgoingMessageSendDuration = mustRegister(registry.NewHistogram(
          "telemetry_outgoing_message_send_duration_seconds",
          "Time it takes to grpc Send an outgoing message, partitioned by projectID and source.",
          {"projectId", "source"}, durations)),
      .outgoingMessageExpired = mustRegister(registry.NewCounter(
          "telemetry_outgoing_message_expired",
          "Number of times an outgoing message expired before being sent, partitioned by projectID and source.",
          {"projectId", "source"})),
      .senders = mustRegister(registry.NewGauge(
          "telemetry_senders", "Number of senders, partitioned by projectID and sender count.", {"projectId", "count"})),
      .receivers = mustRegister(registry.NewGauge("telemetry_receivers",
                                                  "Number of receivers, partitioned by projectID and receiver count.",
                                                  {"projectId", "count"})),
      .sendersV2 = mustRegister(registry.NewGauge("telemetry_senders_v2",
                                                  "Number of senders, partitioned by projectID and sender count.",
                                                  {"projectId", "count"})),
  };
}

// One warning per metric when its label sets first overflow.
struct OverflowWarnings {
  // One flag per metric that has a recording function. They are atomic because concurrent
  // recordings may overflow the same metric at once.
  std::atomic<bool> incoming{false}, outgoing{false}, duration{false}, expired{false};
};

// Built on first use, so a recording made during static initialization finds the flags ready.
OverflowWarnings& warnings() {
  static OverflowWarnings w;
  return w;
}

// Without a "?", find returns npos and substr keeps the whole source: "/arm/state?x=1" and
// "/arm/state" give the same label. The view still points into the caller's text, so series copies
// it into a string.
std::string_view sourceLabel(std::string_view source) { return source.substr(0, source.find('?')); }

template <class Series>
Series& series(m::Family<Series>& family, std::atomic<bool>& warned, std::string_view project,
               std::string_view source) {
  auto [s, overflowed] = family.WithLimit({std::string(project), std::string(sourceLabel(source))}, kMaxLabelSets,
                                          {kOtherLabel, kOtherLabel});
  // exchange returns the previous value, so of several threads that overflow together just one
  // sees false and logs. The flag is not touched until an overflow happens.
  if (overflowed && !warned.exchange(true)) {
    logging::Root().warn("metric label sets exceeded, counting further sources as other",
                         {{"metric", family.Describe().name}, {"limit", kMaxLabelSets}});
  }
  return s;
}

}  // namespace

const GatewayMetrics& Metrics() {
  // The language runs this initializer once even under concurrent first calls. A second run would
  // end in mustRegister, since the names are already taken.
  static const GatewayMetrics metrics = registerAll();
  return metrics;
}

// Registered when the program starts, before any gateway exists.
[[maybe_unused]] static const GatewayMetrics& kRegisteredAtStart = Metrics();

void RecordIncomingMessageSize(std::string_view project, std::string_view source, std::uint64_t size) {
  series<m::Histogram>(*Metrics().incomingMessageSize, warnings().incoming, project, source)
      .Observe(static_cast<double>(size));
}

void RecordOutgoingMessageSize(std::string_view project, std::string_view source, std::uint64_t size) {
  series<m::Histogram>(*Metrics().outgoingMessageSize, warnings().outgoing, project, source)
      .Observe(static_cast<double>(size));
}

void RecordOutgoingMessageSendDuration(std::string_view project, std::string_view source,
                                       std::chrono::nanoseconds duration) {
  // Truncates toward zero, leaving the rest in nanoseconds: 1500 ms gives 1 + 500000000 / 1e9 =
  // 1.5.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const double seconds = static_cast<double>(whole.count()) + static_cast<double>((duration - whole).count()) / 1e9;
  series<m::Histogram>(*Metrics().outgoingMessageSendDuration, warnings().duration, project, source)
      .Observe(seconds);
}

void IncOutgoingMessageExpiredCount(std::string_view project, std::string_view source) {
  series<m::Counter>(*Metrics().outgoingMessageExpired, warnings().expired, project, source).Inc();
}

}  // namespace tarvo::marmalade::metrics
