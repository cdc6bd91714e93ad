// "leica" end to end on the agent harness, in a network namespace of its own:
// the component manager runs the kind at the scanner's default address
// against the scanner double, the platform double subscribes to a topic, and
// a download tags its file with the map stand-in's position.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "api/blk/capture.pb.h"
#include "corelib-shared/files/files.h"
#include "corelib/platform/platform.h"
#include "internal/components/int/leica/leica_test_util.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/kinds/map-standin/component.h"

namespace tarvo::kinds::leica {
namespace {

using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using tarvo::testing::ScannerDouble;

constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";

TEST(LeicaEndToEnd, TheDefaultScannerPublishesAndDownloadsWithThePosition) {
  LEICA_IN_OWN_NAMESPACE();
  ASSERT_EQ(platform::GetStaticResourcePath(), ".");
  tarvo::testing::TempDir dir;
  auto scanner = ScannerDouble::Start({.host = testutil::kScannerAddress});
  ASSERT_TRUE(scanner) << scanner.error().what();
  // The kind of the agent's table reads the integrator pair below the
  // static resource directory, the working directory outside an
  // installation: this case's own process works in its own directory.
  ASSERT_TRUE((*scanner)->WriteIntegratorFiles(dir.path()));
  std::filesystem::current_path(dir.path());
  api::blk::CaptureStatusResponse running;
  running.set_state(api::blk::CaptureStatusResponse::RUNNING);
  (*scanner)->server().Answer(ScannerDouble::kGetCaptureStatus, running);
  (*scanner)->SetScans({{.path = "/scan-data/scans/site-a", .content = std::string(150000, 's')}});

  auto started = AgentHarness::Start({.kinds = {map_standin::Definition()}, .timing = {}});
  ASSERT_TRUE(started) << started.error().what();
  auto& agent = *started;
  agent->RegisterIdentity("token-1");
  ASSERT_TRUE(agent
                  ->PushSettings({{{"id", "telemetry-sender"},
                                   {"enabled", true},
                                   {"settings", {{"address", agent->platform().grpc_address()}}}},
                                  {{"id", "map-standin"}, {"enabled", true}, {"settings", {{"name", "map"}}}},
                                  {{"id", "leica"}, {"enabled", true}, {"settings", {{"downloadDirectory", dir / "scans"}}}}})
                  .has_value());
  ASSERT_TRUE(agent->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  ASSERT_TRUE(agent->WaitForState("leica:leica", "running"));
  ASSERT_TRUE(agent->WaitForState("map-standin:map", "running"));
  ASSERT_TRUE(Eventually([&] {
    auto position = agent->Call("map", "position/get", "null");
    return position && !position->empty() && position->back().Status == types::CallableStatusSuccess;
  }));

  ASSERT_TRUE(agent->platform().PushTelemetryConfig("subscribe", {"/leica/capture/state?dqp=FIFO&ttl=1m"}));
  ASSERT_TRUE(Eventually([&] { return !tarvo::testing::ReceivedTextsOn(agent->platform(), "leica", "capture/state").empty(); },
                         kTestWait));
  EXPECT_EQ(tarvo::testing::ReceivedTextsOn(agent->platform(), "leica", "capture/state").front(), "\"RUNNING\"");
  EXPECT_EQ((*scanner)->server().Calls(ScannerDouble::kGetCaptureStatus).front().authority, "blkarc-scanner");

  ASSERT_TRUE(Eventually([&] {
    auto listed = agent->Call("leica", "getServices", R"({"query":{"type":1}})");
    return listed && !listed->empty() && listed->back().Payload.find("downloadLatestScan") != std::string::npos;
  }));
  auto responses = agent->Call("leica", "downloadLatestScan", "");
  ASSERT_TRUE(responses) << responses.error().what();
  ASSERT_FALSE(responses->empty());
  ASSERT_EQ(responses->back().Status, types::CallableStatusSuccess) << responses->back().Msg;
  const json result = json::parse(responses->back().Payload);
  const std::string file = result.at("file");
  EXPECT_EQ(result.at("scanID"), "site-a");
  EXPECT_EQ(std::filesystem::file_size(file), 150000u);
  for (const auto& [key, value] : {std::pair{"frame-id", "odom"}, std::pair{"x", "1"}, std::pair{"z", "0.5"}}) {
    auto attribute = files::ExtendedAttributeGet(file, key);
    ASSERT_TRUE(attribute) << key << ": " << attribute.error().what();
    EXPECT_EQ(*attribute, value) << key;
  }
}

}  // namespace
}  // namespace tarvo::kinds::leica
