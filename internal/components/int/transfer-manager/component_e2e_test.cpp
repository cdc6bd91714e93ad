// The transfer manager end to end: the agent on the harness runs the
// mandatory kind, the platform double subscribes to its status topics through
// the telemetry sender's stream, the policy services answer through the
// registry's callables, and a test component enqueues through the
// registry's TransferManager proxy.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/transfer-manager/manager.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"

namespace tarvo::kinds::transfer_manager {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;

// The setup waits for a stream of this method to open, while Received reads its messages from the
// other one.
constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";
// The first test compares this text whole with what SummaryTable builds, so every column width and
// the single space between columns count. MESSAGE has no padding, and nothing follows it because
// the table drops its last line feed.
const std::string kHeader =
    "ID                                   CREATOR                TYPE     STATE              COUNT  ATTS   PCT       "
    "TX_BYTES      REM_BYTES    TOTAL_BYTES ELIGIBILITY      MESSAGE";

// What the test component saw of its transfer.
struct ProbeRecord {
  // The probe fills the record while the test body polls it, so both sides take this mutex for
  // every access.
  core::Mutex mu;
  std::vector<tm::TransferConstraints> grants TARVO_GUARDED_BY(mu);
  std::string finalState TARVO_GUARDED_BY(mu);
  std::string enqueueError TARVO_GUARDED_BY(mu);
};

// The kind "transfer-probe": enqueues one transfer of 4096 bytes in chunks of
// at most 1 MiB through the registry's proxy, reports half of it, completes
// it and records the grant and the final state.
class Probe final : public types::Component {
 public:
  explicit Probe(std::shared_ptr<ProbeRecord> record) : record_(std::move(record)) {}
  Status Run(const Context& ctx) override {
    auto manager = dependency::Get<tm::TransferManager>(ctx);
    // The callback below captures this copy rather than the component, so the record stays alive
    // for it even if the component is gone.
    auto record = record_;
    auto item = manager->Enqueue(
        ctx, "probe-upload",
        tm::NewTransferCharacteristics(std::string(tm::TransferDirectionUpload))
            .WithExactBytesScale(4096)
            .WithChunking(1, 1048576, 1048576)
            .WithHighPriority(),
        [record](const Context&, const tm::TransferConstraints& grant, const std::any&,
                 tm::TransferProgressFn progress) {
          {
            // The lock ends before the progress call, which takes the manager's state lock, so the
            // two are not nested here.
            const core::MutexLock lock(record->mu);
            record->grants.push_back(grant);
          }
          // This one report carries the full 4096 bytes at 100 percent. The terminal record takes
          // its bytesTransferred from it; completing the run does not fill that field in.
          progress(tm::TransferProgress().WithBytesTransferred(4096).WithPercentComplete(100).WithMessage("sent"));
          return tm::TransferRunOutcome{tm::TransferRunResult::Complete(), Ok()};
        },
        {tm::WithRetries(2)});
    // A refusal is written down before the component fails, so that the test's wait ends with the
    // reason instead of running out of time.
    if (!item) {
      const core::MutexLock lock(record->mu);
      record->enqueueError = item.error().what();
      return Fail(item.error());
    }
    (*item)->Done().wait();
    {
      const core::MutexLock lock(record->mu);
      // The manager sets the state before it ends the Done context, so the value read after the
      // wait is the final one.
      record->finalState = (*item)->State();
    }
    // Waiting for the context keeps the component running after its transfer, until the agent ends
    // it.
    ctx.wait();
    return ctx.status();
  }

 private:
  std::shared_ptr<ProbeRecord> record_;
};

// Each test gets its own agent, with the telemetry sender connected to the platform double before
// the test body starts. The tests then act from outside only: they push settings or subscriptions,
// call services and read what reached the platform.
class TransferManagerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record has to exist before the definition below, whose builder captures the pointer by
    // value.
    record_ = std::make_shared<ProbeRecord>();
    auto probe = factory::BaseDefinition("transfer-probe", [record = record_](const Context&) -> Result<factory::ComponentPtr> {
      return std::make_shared<Probe>(record);
    });
    auto started = AgentHarness::Start({.kinds = {probe}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    // Only the telemetry sender is configured here. The transfer manager is still expected to run,
    // because its kind is mandatory.
    ASSERT_TRUE(agent_->PushSettings(json::array({TelemetrySender()})).has_value());
    ASSERT_TRUE(agent_->WaitForState("transfer-manager:transfer-manager", "running"));
    ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
    // The running state does not show that the sender has reached the platform. The tests
    // subscribe straight away, so the setup waits for the open stream too.
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }

  json TelemetrySender() {
    return {{"id", "telemetry-sender"},
            {"enabled", true},
            {"settings", {{"address", agent_->platform().grpc_address()}}}};
  }

  // Picks one topic's payloads out of everything received so far and parses them afresh on each
  // call. The platform's order is kept, so front() is the first message of the topic and back()
  // the latest.
  std::vector<json> Received(const std::string& source) {
    std::vector<json> payloads;
    for (const auto& message : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kStream)) {
      if (message.source() == source) {
        payloads.push_back(json::parse(message.payload()));
      }
    }
    return payloads;
  }

  // The final response of a policy service.
  types::CallableResponse CallPolicy(const std::string& service, const std::string& payload) {
    // The run defines its services one by one just after the state says
    // "running": a call of one not yet defined is refused before it runs,
    // so it is made again.
    auto responses = agent_->Call("transfer-manager", service, payload);
    // The loop ends on success or on any other error, so a real refusal is not retried until the
    // time runs out but shows up in the check below.
    EXPECT_TRUE(Eventually([&] {
      if (!responses && responses.error().what().find("no such service definition") != std::string::npos) {
        responses = agent_->Call("transfer-manager", service, payload);
      }
      return responses.has_value() ||
             responses.error().what().find("no such service definition") == std::string::npos;
    }));
    // An ASSERT macro can't be used here because it returns no value, so the check only records
    // the failure and an empty response goes back to the caller.
    EXPECT_TRUE(responses.has_value()) << responses.error().what();
    if (!responses || responses->empty()) {
      return {};
    }
    return responses->back();
  }

  std::shared_ptr<ProbeRecord> record_;
  // Declared after the record, so it is destroyed first.
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(TransferManagerEndToEnd, EmptyListsAndThePolicyReachThePlatform) {
  const std::vector<std::string> topics = {"/transfer-manager/queue", "/transfer-manager/queue/summary",
                                           "/transfer-manager/current", "/transfer-manager/terminal",
                                           "/transfer-manager/terminal/summary", "/transfer-manager/policy"};
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", topics).has_value());
  // All six topics must have a message before the checks below, since front() on an empty list is
  // undefined.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& t : topics) {
          if (Received(t).empty()) {
            return false;
          }
        }
        return true;
      },
      kTestWait));
  const json empty = {{"count", 0}, {"transfers", json::array()}};
  EXPECT_EQ(Received("/transfer-manager/queue").front(), empty);
  EXPECT_EQ(Received("/transfer-manager/current").front(), empty);
  EXPECT_EQ(Received("/transfer-manager/terminal").front(), empty);
  EXPECT_EQ(Received("/transfer-manager/queue/summary").front(), json("count: 0\n" + kHeader));
  const auto policy = Received("/transfer-manager/policy").front();
  EXPECT_EQ(policy["active"], "default");
  // The extra parentheses stop the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(policy["policy"], (json{{"all-traffic", {{"constraints", {{"window", "10s"}}}}}}));
}

TEST_F(TransferManagerEndToEnd, PolicyServices) {
  const auto got = CallPolicy("policy/get", "");
  ASSERT_EQ(got.Status, types::CallableStatusSuccess) << got.Msg;
  const auto status = json::parse(got.Payload);
  EXPECT_EQ(status["active"], "default");
  EXPECT_EQ(status["available"], json::array({"default"}));
  EXPECT_EQ(status["policy"], (json{{"all-traffic", {{"constraints", {{"window", "10s"}}}}}}));
  for (const char* direction : {"up", "down"}) {
    const auto& m = status[direction];
    EXPECT_TRUE(m.contains("observedBytesPerSecond")) << direction;
    // The default policy has a window but no rate, so the headrooms are left out of the answer
    // instead of being sent as zero.
    EXPECT_FALSE(m.contains("policyHeadroomBytesPerSecond")) << direction;
    EXPECT_FALSE(m.contains("agentHeadroomBytesPerSecond")) << direction;
    EXPECT_EQ(m["creditCommittedBytes"], 0) << direction;
    EXPECT_EQ(m["throttleReason"], "none") << direction;
  }

  // The payload is JSON, so the quotes belong to the name. The three bad payloads fail in
  // different ways: an unknown name, an empty name and text that is not JSON.
  const auto unknown = CallPolicy("policy/set", "\"weekend\"");
  EXPECT_EQ(unknown.Status, types::CallableStatusFailed);
  EXPECT_EQ(unknown.Msg, "policy 'weekend' does not exist");
  const auto empty = CallPolicy("policy/set", "\"\"");
  EXPECT_EQ(empty.Status, types::CallableStatusFailed);
  EXPECT_EQ(empty.Msg, "policy name is required");
  const auto garbled = CallPolicy("policy/set", "{");
  EXPECT_EQ(garbled.Status, types::CallableStatusFailed);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check; the parser's own words after it are left open.
  EXPECT_EQ(garbled.Msg.rfind("failed to unmarshal policy set request: ", 0), 0u) << garbled.Msg;

  // Choosing the policy that is already active succeeds without preempting anything or resetting
  // credit.
  const auto same = CallPolicy("policy/set", "\"default\"");
  ASSERT_EQ(same.Status, types::CallableStatusSuccess) << same.Msg;
  auto unchanged = json::parse(same.Payload);
  EXPECT_EQ(unchanged["active"], "default");
  EXPECT_EQ(unchanged["policy"], status["policy"]);
}

TEST_F(TransferManagerEndToEnd, AComponentsTransferRunsThroughTheManager) {
  // The sender is listed again beside the probe, as the test reads the terminal topics through it
  // later on.
  ASSERT_TRUE(agent_->PushSettings({TelemetrySender(), {{"id", "transfer-probe"}, {"enabled", true}}}, "2").has_value());
  ASSERT_TRUE(Eventually(
      [&] {
        const core::MutexLock lock(record_->mu);
        // Either outcome ends the wait; which of them it was is checked below, the error first so
        // that its text is shown.
        return !record_->finalState.empty() || !record_->enqueueError.empty();
      },
      kTestWait));
  {
    const core::MutexLock lock(record_->mu);
    ASSERT_EQ(record_->enqueueError, "");
    EXPECT_EQ(record_->finalState, "completed");
    // One grant means that the callback ran once, although two retries were allowed.
    ASSERT_EQ(record_->grants.size(), 1u);
    EXPECT_EQ(record_->grants[0].MaxBytes(), std::optional<std::uint64_t>(4096)) << "the exact size below the chunk";
    EXPECT_FALSE(record_->grants[0].MaxBytesPerSecond().has_value());
  }
  // Subscribed once the transfer has ended, its first messages list it (the
  // next ones follow only after the topics' default interval of 5 s).
  ASSERT_TRUE(agent_->platform()
                  .PushTelemetryConfig("subscribe", {"/transfer-manager/terminal", "/transfer-manager/terminal/summary"})
                  .has_value());
  // This count is the number of records in the message; the count inside a record says how many
  // transfers ended under its id.
  ASSERT_TRUE(Eventually([&] { return !Received("/transfer-manager/terminal").empty() &&
                                      Received("/transfer-manager/terminal").back()["count"] == 1; },
                         kTestWait));
  const auto terminal = Received("/transfer-manager/terminal").back()["transfers"][0];
  EXPECT_EQ(terminal["id"], "probe-upload");
  EXPECT_EQ(terminal["creator"], "transfer-probe");
  EXPECT_EQ(terminal["state"], "completed");
  EXPECT_EQ(terminal["bytesTransferred"], 4096);
  EXPECT_EQ(terminal["totalBytes"], 4096);
  // 4096 bytes in chunks of 1048576 give no whole chunk and a remainder, which counts as one.
  EXPECT_EQ(terminal["chunksTotal"], 1);
  EXPECT_EQ(terminal["count"], 1);
  // The summary is a topic of its own and may arrive later than the list, so it gets its own wait.
  ASSERT_TRUE(Eventually(
      [&] {
        auto summaries = Received("/transfer-manager/terminal/summary");
        return !summaries.empty() && summaries.back().get<std::string>().rfind("count: 1\n", 0) == 0;
      },
      kTestWait));
  const auto summary = Received("/transfer-manager/terminal/summary").back().get<std::string>();
  EXPECT_NE(summary.find("probe-upload"), std::string::npos) << summary;
  EXPECT_NE(summary.find("completed"), std::string::npos) << summary;
}

}  // namespace
}  // namespace tarvo::kinds::transfer_manager
