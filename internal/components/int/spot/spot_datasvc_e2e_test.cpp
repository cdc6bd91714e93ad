// The data services and live streams in the whole agent: the Spot component
// with one data and one metadata stream, against the
// robot double, with the platform double calling services and subscribing
// through the telemetry sender.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "bosdyn/api/data_acquisition.pb.h"
#include "bosdyn/api/data_acquisition_store.pb.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_acquisition.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::spot {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
namespace api = bosdyn::api;
namespace rx = ::tarvo::kinds::service_receiver::testutil;

// The robot double lists its calls by this method path; the live stream test uses it to show that
// no live data was asked for.
constexpr const char* kLiveData = "/bosdyn.api.DataAcquisitionService/GetLiveData";

// Prepares the robot's answers before the agent starts, so that the component meets the capability
// and the live data from its first query on. Each test then changes only the capture statuses it
// needs.
class SpotDataServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(spot_));
    robot_ = spot_.robot.get();
    daq_ = spot_.daq;

    // One capability with one numeric parameter. The component offers it as the service
    // data/dataServices/GasReading, without the space, and the default of 0.25 reappears in that
    // service's request schema.
    api::GetServiceInfoResponse info;
    auto* gas = info.mutable_capabilities()->add_data_sources();
    gas->set_name("Gas Reading");
    (*gas->mutable_custom_params()->mutable_specs())["threshold"]
        .mutable_spec()
        ->mutable_double_spec()
        ->mutable_default_value()
        ->set_value(0.25);
    daq_->SetServiceInfo(info);

    // The answer to live data requests: one source, "gas", with a single signal of 1.5, which the
    // stream test expects back on its topic.
    api::LiveDataResponse live;
    live.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
    auto* data = live.add_live_data();
    data->set_name("gas");
    (*data->mutable_signals())["ppm"].mutable_signal_data()->mutable_data()->set_double_(1.5);
    daq_->SetLiveData(live);

    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_));
    // Both streams poll every 100 ms, so a silent stretch of 500 ms in a test spans about five
    // intervals in which an unwanted request would have appeared.
    const json items = json::array(
        {testutil::SpotEntry(
             *robot_,
             {{"dataAcquisitionUploadDirectory", dir_.path()},
              {"dataStreams", json::array({{{"serviceName", "gas"}, {"pollInterval", "100ms"}}})},
              {"metadataStreams", json::array({{{"serviceName", "meta"}, {"pollInterval", "100ms"}}})}}),
         testutil::ReceiverEntry(), testutil::TelemetrySenderEntry(*agent_)});
    ASSERT_TRUE(agent_->PushSettings(items).has_value());
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForSpotAndReceiver(*agent_));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForTelemetrySender(*agent_));
  }

  void TearDown() override { testutil::ResetAgent(agent_); }

  std::vector<json> Published(const std::string& topic) {
    return ::tarvo::testing::ReceivedOn(agent_->platform(), kKind, topic);
  }

  // Owns the robot double that robot_ points to, so it has to live at least as long as the agent's
  // connection; TearDown resets the agent before any member is destroyed.
  testutil::Robot spot_;
  ::tarvo::testing::RobotDouble* robot_ = nullptr;
  std::shared_ptr<::tarvo::testing::AcquisitionModel> daq_;
  std::unique_ptr<AgentHarness> agent_;
  ::tarvo::testing::TempDir dir_;
};

TEST_F(SpotDataServices, ACaptureShowsProgressAndSucceedsWhenTheRobotCompletesIt) {
  // Fifteen acquiring answers come before the complete one, keeping the call open long enough for
  // a progress acknowledgement to be sent.
  std::vector<int> statuses(15, api::GetAcquisitionStatusResponse::STATUS_ACQUIRING);
  statuses.push_back(api::GetAcquisitionStatusResponse::STATUS_COMPLETE);
  daq_->ScriptStatuses(statuses);
  const auto calls = testutil::PlatformCalls(*agent_, "cap-1", "data/captureDataAndSaveToSpotStorage",
                                             R"({"serviceName": "gas", "actionName": "round"})", kTestWait);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "result COMPLETE_SUCCESS");
  bool progressed = false;
  // Progress may stand anywhere among the call's summaries, so all of them are searched; only the
  // result has a fixed place, at the end.
  for (const auto& s : calls) {
    progressed = progressed || s.starts_with("ack PROGRESS acquiring data");
  }
  EXPECT_TRUE(progressed) << ::testing::PrintToString(calls);
  // Exactly one request also shows that the configured metadata stream, which has no subscriber,
  // made no capture of its own.
  ASSERT_EQ(daq_->Requests().size(), 1U);
  EXPECT_EQ(daq_->Requests()[0].action_id().action_name(), "round");
}

TEST_F(SpotDataServices, ACancelledCallEndsCancelledAndAsksNoMoreStatus) {
  // The script holds no complete status, so the capture cannot finish successfully and the
  // cancellation is what ends the call.
  daq_->ScriptStatuses({api::GetAcquisitionStatusResponse::STATUS_ACQUIRING});
  // The request is put together by hand because PlatformCalls returns only after the result, which
  // would leave no moment to cancel.
  auto header = rx::Header("data/captureDataAndSaveToSpotStorage", rx::pb::ALL);
  header.mutable_source()->mutable_path()->set_project(AgentHarness::kProject);
  header.mutable_source()->mutable_path()->set_callsign(AgentHarness::kCallsign);
  header.mutable_source()->mutable_path()->set_component(kKind);
  ASSERT_TRUE(
      agent_->platform().Push(rx::kRegister, rx::Request("cap-2", header, R"({"serviceName": "gas"})")).has_value());
  // A second status query shows that the capture was accepted and is being polled, so the
  // cancellation lands in the middle of that wait.
  ASSERT_TRUE(Eventually([&] { return daq_->StatusCalls() >= 2; }));
  ASSERT_TRUE(agent_->platform().Push(rx::kRegister, rx::Cancellation("cap-2")).has_value());
  // Heartbeats arrive on the same stream as the answers and are dropped first, so that back() is
  // the latest message about the call.
  const auto summaries = [&] {
    std::vector<rx::pb::ResponseChannelMessage> out;
    for (auto& m : agent_->platform().Received<rx::pb::ResponseChannelMessage>(rx::kRegister)) {
      if (!m.has_heartbeat()) {
        out.push_back(std::move(m));
      }
    }
    return rx::Summaries(out, "cap-2");
  };
  ASSERT_TRUE(Eventually([&] {
    const auto s = summaries();
    return !s.empty() && s.back().starts_with("result ");
  }));
  EXPECT_TRUE(summaries().back().starts_with("result CANCELLED")) << summaries().back();
  // The capture's wait ends with the call: no status is asked after it.
  ASSERT_TRUE(Eventually([&] {
    const std::size_t asked = daq_->StatusCalls();
    return !Eventually([&] { return daq_->StatusCalls() > asked; }, 300ms);
  }));
  // With the stragglers counted, the number must now hold for a further 500 ms.
  const std::size_t asked = daq_->StatusCalls();
  EXPECT_FALSE(Eventually([&] { return daq_->StatusCalls() > asked; }, 500ms));
}

TEST_F(SpotDataServices, TheLiveStreamReachesAPlatformSubscriberAndAsksNothingBefore) {
  // The metadata stream leaves its captures in the store: nothing before a
  // subscription either.
  EXPECT_FALSE(Eventually([&] { return !robot_->Calls(kLiveData).empty() || !daq_->Requests().empty(); }, 500ms));
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {std::string("/") + kKind + "/data/streams/gas?dqp=FIFO&ttl=1m"}).has_value());
  ASSERT_TRUE(Eventually([&] { return !Published("data/streams/gas").empty(); }, kTestWait));
  // The whole message is compared, which pins the published form: an array of sources, with the
  // protobuf oneof written as {"Value": {"Double": 1.5}}.
  EXPECT_EQ(Published("data/streams/gas")[0],
            json::parse(R"([{"signals": {"ppm": {"signal_data": {"data": {"Value": {"Double": 1.5}}}}},
                             "name": "gas"}])"));
  // Subscribing to the data stream must not wake the metadata stream.
  EXPECT_TRUE(daq_->Requests().empty()) << "the metadata stream has no subscriber";
}

TEST_F(SpotDataServices, ACapabilityBecomesAServiceWithItsSchemaAndItsParametersReachTheRobot) {
  std::shared_ptr<C> spot;
  // The service may be registered later than the component becomes ready, so its definition is
  // polled for. The lambda assigns to the outer pointer, which keeps the component found for the
  // checks below.
  ASSERT_TRUE(Eventually([&] {
    spot = testutil::FindSpot(*agent_);
    return spot != nullptr && spot->GetCallableDefinition("data/dataServices/GasReading").has_value();
  }));
  const auto definition = *spot->GetCallableDefinition("data/dataServices/GasReading");
  const json request = json::parse(definition->Schema.RequestSchema);
  EXPECT_EQ(request["$id"], std::string("/") + kKind + "/data/dataServices/GasReading");
  // The default is the 0.25 set in SetUp, carried from the robot's parameter spec into the JSON
  // schema.
  EXPECT_EQ(request["properties"]["customParams"]["properties"]["threshold"]["properties"]["doubleValue"]
                   ["properties"]["value"],
            (json{{"type", "number"}, {"default", 0.25}}));

  // Sends 0.5 and not the default of 0.25, so the check at the end can tell the caller's value
  // from one filled in from the schema.
  const auto calls = testutil::PlatformCalls(*agent_, "gas-1", "data/dataServices/GasReading",
                                             R"({"customParams": {"threshold": {"doubleValue": {"value": 0.5}}}})",
                                             kTestWait);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "result COMPLETE_SUCCESS");
  const auto requests = daq_->Requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& capture = requests[0].acquisition_requests().data_captures(0);
  // The robot is asked under its own name for the capability, with the space that the service name
  // lacks.
  EXPECT_EQ(capture.name(), "Gas Reading");
  const auto& param = capture.custom_params().values().at("threshold");
  // The case is checked before the value is read: a protobuf getter for a oneof member that is not
  // set returns a default, here 0, and does not fail.
  ASSERT_EQ(param.value_case(), api::CustomParam::kDoubleValue);
  EXPECT_EQ(param.double_value().value(), 0.5);
}

}  // namespace
}  // namespace tarvo::kinds::spot
