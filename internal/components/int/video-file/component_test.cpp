#include "internal/components/int/video-file/component.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/shared/message-types/gst_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::video_file {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kTelemetry[] = "/marmalade.v1.TelemetryGateway/SendTelemetry";

class VideoFileEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = media_testing::GstLaunchMissing()) {
      GTEST_SKIP() << *missing;
    }
    file_ = dir_ / "clip.mp4";
    // 30 fps, a fragment every 100 ms: 3 frames each.
    ASSERT_TRUE(media_testing::GstLaunch(
        "videotestsrc num-buffers=60 ! video/x-raw,width=64,height=48,framerate=30/1 ! x264enc key-int-max=3 ! "
        "h264parse ! mp4mux fragment-duration=100 ! filesink location='" + file_ + "'"));
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
  }

  void Run(const json& settings) {
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                    {{"id", "video-file"}, {"enabled", true}, {"settings", settings}}})
                    .has_value());
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }

  std::vector<marmalade::v1::TelemetryMessage> Received(const std::string& source) {
    std::vector<marmalade::v1::TelemetryMessage> out;
    for (const auto& message : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kTelemetry)) {
      if (message.source() == source) {
        out.push_back(message);
      }
    }
    return out;
  }

  tarvo::testing::TempDir dir_;
  std::string file_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(VideoFileEndToEnd, PlaysFragmentsAtTheFilesPaceAndLoops) {
  ASSERT_NO_FATAL_FAILURE(Run({{"path", file_}}));
  ASSERT_TRUE(agent_->WaitForState("video-file:video-file", "running"));
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/video-file/video"}));
  // 20 fragments a pass: 25 received means the file looped.
  ASSERT_TRUE(Eventually([&] { return Received("/video-file/video").size() >= 25; }, 30s));
  const auto got = Received("/video-file/video");
  ASSERT_TRUE(got.front().meta().contains("mimetype"));
  EXPECT_EQ(got.front().meta().at("mimetype"), "video.fmp4.v0");
  EXPECT_EQ(got.front().meta().at("codec"), "H264");
  // A pass's fragments follow each other 100 ms apart; the turn from one
  // pass to the next takes 0 to 100 ms. Twenty intervals in a row hold
  // exactly one turn wherever the subscription began in the pass: 1.9 to 2 s.
  // A busy machine can only make the player late, never early: the bound
  // below is tight (an unpaced player sends the twenty at once), the one
  // above leaves room for the machine's delays but not for half the pace.
  const double span_ms = static_cast<double>(got[21].created() - got[1].created()) / 1e6;
  EXPECT_GE(span_ms, 1850.0) << "fragments are published at the file's pace";
  EXPECT_LE(span_ms, 2600.0) << "fragments are published at the file's pace";
  const auto payload = json::parse(got.front().payload());
  EXPECT_TRUE(payload.contains("init"));
  EXPECT_TRUE(payload.contains("media"));
}

TEST_F(VideoFileEndToEnd, ACutFileStopsPlayback) {
  // Cut inside the last fragment's mdat: the pass fails there.
  std::string bytes = tarvo::testing::ReadFile(file_);
  const std::string cut = dir_ / "cut.mp4";
  {
    std::ofstream out(cut, std::ios::binary);
    const auto mdat = bytes.rfind("mdat");
    ASSERT_NE(mdat, std::string::npos);
    out << bytes.substr(0, mdat + 8);
  }
  ASSERT_NO_FATAL_FAILURE(Run({{"path", cut}, {"loop", true}}));
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/video-file/video"}));
  ASSERT_TRUE(agent_->WaitForLogged({"video file read error; stopping playback", "failed to read mdat after moof"}, 1,
                                    30s));
  // What was sent before the failure arrives within the uplink's delay; a
  // second pass would add a fragment every 100 ms.
  std::this_thread::sleep_for(1s);
  const auto sent = Received("/video-file/video").size();
  EXPECT_GE(sent, 5u) << "the whole fragments before the cut were published";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Received("/video-file/video").size(), sent) << "playback stopped, also when looping";
}

}  // namespace
}  // namespace tarvo::kinds::video_file
