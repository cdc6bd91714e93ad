/*
 * Checks the metric families as the process-wide registry holds them, and the mock event service
 * through its two settable actions. The recordings go through the public functions and are read
 * back with Find, Describe and Snapshot. The metrics outlive each test, so the tests keep apart by
 * using their own project labels, "bounds", "p1" and "flood". The test that fills a metric up to
 * its limit does so in a child process.
 */
#include "marmalade/metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "marmalade/metrics/wicket.h"

namespace tarvo::marmalade::metrics {
namespace {

using namespace std::chrono_literals;

// Pins names, help texts, label names and bucket bounds, which dashboards and queries depend on.
// The label order matters too, because Find and the recording functions pass label values by
// position.
TEST(GatewayMetrics, TheSevenMetricsWithTheirHelpLabelsAndBuckets) {
  const GatewayMetrics& g = Metrics();
  const std::vector<double> sizes = {500, 1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000};
  const std::vector<double> durations = {0.0001, 0.001, 0.01, 0.1, 1, 10};
  struct Case {
    const tarvo::metrics::Description& got;
    std::string name;
    std::string help;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {g.incomingMessageSize->Describe(), "telemetry_incoming_message_size",
       "Size in bytes of a message incoming from agent, partitioned by projectID and source.",
       {"projectId", "source"}},
      {g.outgoingMessageSize->Describe(), "telemetry_outgoing_message_size",
       "Size in bytes of a message outgoing to a receiver, partitioned by projectID and source.",
       {"projectId", "source"}},
      {g.outgoingMessageSendDuration->Describe(), "telemetry_outgoing_message_send_duration_seconds",
       "Time it takes to grpc Send an outgoing message, partitioned by projectID and source.",
       {"projectId", "source"}},
      {g.outgoingMessageExpired->Describe(), "telemetry_outgoing_message_expired",
       "Number of times an outgoing message expired before being sent, partitioned by projectID and source.",
       {"projectId", "source"}},
      {g.senders->Describe(), "telemetry_senders", "Number of senders, partitioned by projectID and sender count.",
       {"projectId", "count"}},
      {g.receivers->Describe(), "telemetry_receivers",
       "Number of receivers, partitioned by projectID and receiver count.", {"projectId", "count"}},
      {g.sendersV2->Describe(), "telemetry_senders_v2", "Number of senders, partitioned by projectID and sender count.",
       {"projectId", "count"}},
  };
  for (const auto& c : cases) {
    // Names the metric in a failure message, since the loop runs the same three checks for each
    // case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.name, c.name);
    EXPECT_EQ(c.got.help, c.help);
    EXPECT_EQ(c.got.labelNames, c.labels);
  }
  // Find returns null for a label set that has not been recorded, so each histogram needs one
  // observation before its bounds can be read.
  RecordIncomingMessageSize("bounds", "/a/b", 1);
  RecordOutgoingMessageSize("bounds", "/a/b", 1);
  RecordOutgoingMessageSendDuration("bounds", "/a/b", 1ns);
  EXPECT_EQ(g.incomingMessageSize->Find({"bounds", "/a/b"})->Bounds(), sizes);
  EXPECT_EQ(g.outgoingMessageSize->Find({"bounds", "/a/b"})->Bounds(), sizes);
  const auto& d = g.outgoingMessageSendDuration->Find({"bounds", "/a/b"})->Bounds();
  ASSERT_EQ(d.size(), durations.size());
  // Compared with a tolerance of a few units in the last place, because powers of ten below one
  // have no exact binary form. The size bounds are whole numbers and compare exactly.
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_DOUBLE_EQ(d[i], durations[i]);
  }
  // Registered once, in the process-wide registry.
  EXPECT_FALSE(tarvo::metrics::DefaultRegistry().NewCounter("telemetry_senders", "", {}).has_value());
  // A later call hands out the same object and registers nothing again.
  EXPECT_EQ(&Metrics(), &g);
}

// Recordings with and without a query must meet in one series, so the counts below are sums over
// both spellings of the source.
TEST(GatewayMetrics, RecordingsLandInTheSeriesOfTheProjectAndTheSourceWithoutItsQuery) {
  const GatewayMetrics& g = Metrics();
  RecordIncomingMessageSize("p1", "/arm/state?rx.p=unary&dbg.trace=true", 1200);
  RecordIncomingMessageSize("p1", "/arm/state", 300);
  RecordOutgoingMessageSize("p1", "/arm/state?rx.p=unary", 200'000);
  RecordOutgoingMessageSendDuration("p1", "/arm/state?x=1", 1500ms);
  RecordOutgoingMessageSendDuration("p1", "/arm/state", 2s + 250ms);
  IncOutgoingMessageExpiredCount("p1", "/arm/state?rx.p=unary");
  IncOutgoingMessageExpiredCount("p1", "/arm/state");

  const auto* in = g.incomingMessageSize->Find({"p1", "/arm/state"});
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->Count(), 2u);
  // Nine bounds give ten counts, the last for values above 128000. 300 falls in the first bucket
  // (up to 500) and 1200 in the third (above 1000, up to 2000).
  EXPECT_EQ(in->BucketCounts(), (std::vector<std::uint64_t>{1, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // The full source must not have become a label set of its own, or each query variant would use
  // up part of the limit.
  EXPECT_EQ(g.incomingMessageSize->Find({"p1", "/arm/state?rx.p=unary&dbg.trace=true"}), nullptr);
  const auto* out = g.outgoingMessageSize->Find({"p1", "/arm/state"});
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->BucketCounts().back(), 1u) << "above the last bound";
  const auto* sent = g.outgoingMessageSendDuration->Find({"p1", "/arm/state"});
  ASSERT_NE(sent, nullptr);
  // 1.5 and 2.25 are exact in binary; the sum shows that the fractions of a second survive the
  // conversion from nanoseconds.
  EXPECT_DOUBLE_EQ(sent->Sum(), 1.5 + 2.25);
  EXPECT_EQ(sent->BucketCounts(), (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 2, 0})) << "1.5 s and 2.25 s fall in 10";
  const auto* expired = g.outgoingMessageExpired->Find({"p1", "/arm/state"});
  ASSERT_NE(expired, nullptr);
  // One increment came with a query and one without.
  EXPECT_EQ(expired->Value(), 2);
}

// In a child process, so that the full metric does not spill into the other
// cases of this program.
TEST(GatewayMetricsDeathTest, NewSourcesPastTheLimitAreCountedAsOtherWithOneWarning) {
  // This style runs the test program anew for the child instead of only forking, so the child's
  // metric starts without label sets from other tests and the exact snapshot size below holds.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the warning goes to the root logger's standard output
        const GatewayMetrics& g = Metrics();
        for (std::size_t i = 0; i < kMaxLabelSets + 5; ++i) {
          // Makes 10005 distinct sources. The first 10000 get their own series and the last five
          // go to "other", so the snapshot holds 10001 series and "other" counts 5. The extra
          // increment of "/spam/0" after the loop brings that series to 2, which shows that known
          // label sets still work at the limit.
          IncOutgoingMessageExpiredCount("flood", "/spam/" + std::to_string(i) + "?x=1");
        }
        IncOutgoingMessageExpiredCount("flood", "/spam/0");  // known before the limit: still its own
        const auto* other = g.outgoingMessageExpired->Find({"other", "other"});
        const auto* first = g.outgoingMessageExpired->Find({"flood", "/spam/0"});
        const bool ok = g.outgoingMessageExpired->Snapshot().size() == kMaxLabelSets + 1 && other != nullptr &&
                        other->Value() == 5 &&
                        first != nullptr && first->Value() == 2;
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "metric label sets exceeded, counting further sources as other");
}

// Covers both states of each action: unset, where the call succeeds, and set, where the action's
// own error must reach the caller unchanged.
TEST(GatewayWicket, TheMockRunsItsActionsWhenSet) {
  MockWicketService quiet;
  EXPECT_TRUE(quiet.SendPlatformEvent(Context::Background(), kEventTelemetryConnected, "p1", "r1", 42).has_value());
  // A null event will do here because the mock never reads its arguments.
  EXPECT_TRUE(quiet.SendAgentEvent(Context::Background(), nullptr, "x").has_value());

  MockWicketService failing;
  int calls = 0;
  failing.SendPlatformEventMockedAction = [&]() -> Status {
    // Counts the runs, to show that one call runs the action exactly once.
    ++calls;
    return Fail("event service down");
  };
  // A different text from the platform action's, so a mix-up of the two would show.
  failing.SendAgentEventMockedAction = [&]() -> Status { return Fail("agent events down"); };
  auto platform = failing.SendPlatformEvent(Context::Background(), kEventTelemetryDisconnected, "p1", "r1", {});
  ASSERT_FALSE(platform.has_value());
  EXPECT_EQ(platform.error().what(), "event service down");
  EXPECT_EQ(calls, 1);
  auto agent = failing.SendAgentEvent(Context::Background(), nullptr, "x");
  ASSERT_FALSE(agent.has_value());
  EXPECT_EQ(agent.error().what(), "agent events down");
}

}  // namespace
}  // namespace tarvo::marmalade::metrics
