// The component in the agent's own wiring: the platform double calls its
// services over the service-call stream, subscribes to its progress topics
// over the telemetry stream, and the agent's transfer manager runs the
// transfers against the loopback object store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/components/int/files-transfer-gcs/storage_double.h"
#include "internal/components/int/service-receiver/platform_calls_test_util.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"

namespace tarvo::kinds::files_transfer_gcs {
namespace {

using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
namespace rx = service_receiver::testutil;

constexpr const char* kTelemetryRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kTelemetryStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    ASSERT_TRUE(agent_->PushSettings(Components(true)).has_value());
    for (const char* key : {"files-transfer-gcs:files-transfer-gcs", "service-receiver:rx",
                            "telemetry-sender:telemetry-sender", "transfer-manager:transfer-manager"}) {
      ASSERT_TRUE(agent_->WaitForState(key, "running")) << key;
    }
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(rx::kRegister, 1, kTestWait));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
    ASSERT_TRUE(rx::KeepServiceStreamAlive(*agent_));
  }

  json Components(bool with_transfers) {
    json items = {{{"id", "service-receiver"}, {"enabled", true}, {"settings", {{"name", "rx"}}}},
                  {{"id", "telemetry-sender"},
                   {"enabled", true},
                   {"settings", {{"address", agent_->platform().grpc_address()}}}}};
    if (with_transfers) {
      items.push_back({{"id", "files-transfer-gcs"}, {"enabled", true}});
    }
    return items;
  }

  // Calls the service as the platform does and returns the summaries of
  // what came back, once the call has its result.
  std::vector<std::string> PlatformCall(const std::string& tx, const std::string& service, const json& payload) {
    auto header = rx::Header(service, rx::pb::ALL);
    header.mutable_source()->mutable_path()->set_project(AgentHarness::kProject);
    header.mutable_source()->mutable_path()->set_callsign(AgentHarness::kCallsign);
    header.mutable_source()->mutable_path()->set_component("files-transfer-gcs");
    EXPECT_TRUE(agent_->platform().Push(rx::kRegister, rx::Request(tx, header, payload.dump())).has_value());
    std::vector<std::string> summaries;
    EXPECT_TRUE(Eventually(
        [&] {
          summaries = rx::Summaries(agent_->platform().Received<rx::pb::ResponseChannelMessage>(rx::kRegister), tx);
          return !summaries.empty() && summaries.back().starts_with("result");
        },
        kTestWait));
    return summaries;
  }

  void SubscribeUploads() {
    ASSERT_TRUE(
        agent_->platform().PushTelemetryConfig("subscribe", {"/files-transfer-gcs/transfers/uploads"}).has_value());
  }
  std::vector<json> Uploads() {
    std::vector<json> out;
    for (const auto& m : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kTelemetryStream)) {
      if (m.source() == "/files-transfer-gcs/transfers/uploads") {
        out.push_back(json::parse(m.payload()));
      }
    }
    return out;
  }

  std::unique_ptr<AgentHarness> agent_;
  tarvo::testing::TempDir dir_;
  testing::StorageDouble store_;
};

TEST_F(EndToEnd, AnUploadStartedByThePlatformReachesStorageWithItsProgressOnTheTopic) {
  SubscribeUploads();
  // The topic is defined by its first publication; an empty one comes every
  // second.
  ASSERT_TRUE(Eventually([&] { return !Uploads().empty() && Uploads().back() == json::object(); }, kTestWait));

  const std::string path = dir_ / "flight.log";
  std::string bytes(20 * 1024 * 1024, 'x');
  bytes.replace(0, 5, "first");
  bytes.replace(bytes.size() - 4, 4, "last");
  tarvo::testing::WriteFile(path, bytes);
  // The second chunk waits until the platform has seen the first one's
  // progress.
  store_.AddRule({"PUT", "/session/", 1, testing::StorageDouble::Action::kHold});
  const auto answers =
      PlatformCall("up-1", "transfers/uploads/start",
                   {{"id", "flight"}, {"method", "resumable"},
                    {"params", {{"source", path}, {"destination", store_.URL("/resumable/flight.log")}}}});
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.front(), "ack RECEIVED");
  EXPECT_EQ(answers.back(), "result COMPLETE_SUCCESS");

  std::string id;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& progress : Uploads()) {
          for (const auto& [key, record] : progress.items()) {
            if (record.value("bytesCompleted", 0) == 8388608) {
              id = key;
              return true;
            }
          }
        }
        return false;
      },
      kTestWait));
  EXPECT_TRUE(id.starts_with("flight (")) << id;
  ASSERT_TRUE(Eventually([&] { return store_.Held() == 1; }, kTestWait)) << "the second chunk waits";
  store_.Release();
  ASSERT_TRUE(Eventually([&] { return store_.Get("flight.log").has_value(); }, kTestWait));
  EXPECT_TRUE(store_.Get("flight.log")->bytes == bytes) << "the stored object differs from the file";
  // Once done, the work item leaves the topic.
  ASSERT_TRUE(Eventually([&] { return Uploads().back() == json::object(); }, kTestWait));

  // A stop that names only the caller's id finds nothing.
  const auto stopped = PlatformCall("stop-1", "transfers/uploads/stop", {{"id", "flight"}});
  EXPECT_EQ(stopped.back(), "result COMPLETE_ERROR upload 'flight' not found");
}

TEST_F(EndToEnd, EndingTheInstanceMidUploadLeavesTheAttemptSound) {
  const std::string path = dir_ / "big.bin";
  tarvo::testing::WriteFile(path, std::string(9 * 1024 * 1024, 'b'));
  store_.AddRule({"PUT", "/session/", 0, testing::StorageDouble::Action::kHold});
  const auto answers =
      PlatformCall("up-2", "transfers/uploads/start",
                   {{"id", "big"}, {"method", "resumable"},
                    {"params", {{"source", path}, {"destination", store_.URL("/resumable/big.bin")}}}});
  ASSERT_EQ(answers.back(), "result COMPLETE_SUCCESS");
  ASSERT_TRUE(Eventually([&] { return store_.Held() == 1; }, kTestWait));

  // The instance goes while its attempt waits on the store.
  ASSERT_TRUE(agent_->PushSettings(Components(false), "2").has_value());
  ASSERT_TRUE(agent_->WaitForGone("files-transfer-gcs:files-transfer-gcs"));
  store_.Release();
  // The attempt ends with its transfer's cancellation and reports it with
  // the logger it holds.
  EXPECT_TRUE(agent_->WaitForLogged({"failed to perform upload"}));
  EXPECT_FALSE(store_.Get("big.bin").has_value());
}

}  // namespace
}  // namespace tarvo::kinds::files_transfer_gcs
