#include "internal/components/int/video/video.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corelib/auth/auth.h"
#include "corelib/core/mutex.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/video/video_test_util.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/webrtc/peer_connection.h"
#include "testing/platform_double.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::video {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using embedded_types::testutil::ComponentContext;
using embedded_types::testutil::RecordingRouter;
using nlohmann::json;
using ::tarvo::testing::Eventually;

class SwitchableAuther final : public auth::Auther {
 public:
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override {
    core::MutexLock lock(mu_);
    if (id_ == nullptr) {
      return Fail("no robot identity");
    }
    return id_;
  }
  void RefreshTokenCB(auth::TokenRefresher) override {}
  void Set(std::shared_ptr<auth::RobotIdentity> id) {
    core::MutexLock lock(mu_);
    id_ = std::move(id);
  }

 private:
  core::Mutex mu_;
  std::shared_ptr<auth::RobotIdentity> id_ TARVO_GUARDED_BY(mu_);
};

const std::vector<webrtc::ServerDef> kDeployment = webrtc::DefaultServerDefs("relay.example", "pw");

struct VideoComponent : ::testing::Test {
  void SetUp() override {
    webrtc::UseLoopbackOnlyForTests(true);
    auto platform = tarvo::testing::PlatformDouble::Start();
    ASSERT_TRUE(platform) << platform.error().what();
    platform_ = std::move(*platform);
    registry::Register(env.ctx, router);
    registry::Register(env.ctx, std::shared_ptr<auth::Auther>(auther));
    auther->Set(auth::NewRobotIdentity("r2", "p1", "", "token", ""));
    c = std::make_shared<C>(devices, kDeployment);
    embedded_types::InitEmbeddedTypes(*c, env.ctx);
    c->SetLog(logging::Nop().with_output(env.lines).with_level(logging::Severity::kTrace));
    c->SetPeriod(1h);  // the tests tick by hand
  }
  void TearDown() override {
    if (c->State() == types::v1::ComponentStarted || c->State() == types::v1::ComponentStarting) {
      (void)c->Stop();
    }
    embedded_types::StopEmbeddedTypes(*c);
  }

  Status Configure(json settings) {
    types::v1::ComponentConfig config;
    config.ID = kKind;
    if (!settings.is_null()) {
      config.Settings = std::make_shared<const json>(std::move(settings));
    }
    return c->SetConfig(config);
  }
  void Run(json settings = json::object()) {
    if (!settings.contains("address")) {
      settings["address"] = platform_->grpc_address();
    }
    ASSERT_TRUE(Configure(std::move(settings)));
    ASSERT_TRUE(c->Start(env.ctx));
    ASSERT_TRUE(Eventually([&] { return c->State() == types::v1::ComponentStarted; }));
  }
  std::vector<std::string> Fds() {
    std::vector<std::string> out;
    for (const auto& [key, id] : c->Cameras()) {
      out.push_back(key.fd + (key.properties ? "+" : ""));
    }
    return out;
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> out;
    for (const auto& [key, id] : c->Cameras()) {
      out.push_back(id);
    }
    return out;
  }
  std::size_t Lines(std::string_view msg) const { return env.LinesWith(msg).size(); }
  // The camera list of the n-th published message, as the platform reads it.
  nlohmann::ordered_json CameraList(std::size_t n) {
    auto bytes = router->Messages().at(n)->Payload()->Bytes(types::JSONPayloadCodec);
    EXPECT_TRUE(bytes);
    return bytes ? nlohmann::ordered_json::parse(*bytes) : nlohmann::ordered_json();
  }

  ComponentContext env{"video", "video"};
  std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>();
  std::shared_ptr<SwitchableAuther> auther = std::make_shared<SwitchableAuther>();
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  std::unique_ptr<tarvo::testing::PlatformDouble> platform_;
  std::shared_ptr<C> c;
};

TEST_F(VideoComponent, SettingsAreReadOverTheDefaults) {
  // No settings at all: the deployment's servers, no names, every candidate.
  ASSERT_TRUE(Configure(nullptr));
  EXPECT_TRUE(c->Configured());
  EXPECT_EQ(c->StunServers(), kDeployment);
  EXPECT_TRUE(c->NamedStreams().empty());
  EXPECT_EQ(c->IceTransportPolicy(), "");
  EXPECT_TRUE(c->AllowedPipelineElements().empty());

  ASSERT_TRUE(Configure({{"namedStreams", {"front", "/rear", "front"}},
                         {"servers", {{{"urls", {"stun:127.0.0.1:3478"}}, {"user", "u"}, {"password", "p"}}}},
                         {"rtcIceTransportPolicy", "relay"},
                         {"allowedPipelineElements", {"filesink", 3, "", "rtmp://"}}}));
  EXPECT_EQ(c->AllowedPipelineElements(), (std::set<std::string>{"filesink", "rtmp://"}));
  EXPECT_EQ(c->NamedStreams(), (std::set<std::string>{"/rear", "front"}));
  EXPECT_EQ(c->StunServers(), (std::vector<webrtc::ServerDef>{{{"stun:127.0.0.1:3478"}, "u", "p"}}));
  EXPECT_EQ(c->IceTransportPolicy(), "relay");

  // A wrong policy text is logged and leaves the last one.
  ASSERT_TRUE(Configure({{"rtcIceTransportPolicy", "Relay"}, {"servers", json::array()}}));
  EXPECT_EQ(Lines("invalid RTCIceTransportPolicy"), 1u);
  EXPECT_EQ(c->IceTransportPolicy(), "relay");
  EXPECT_TRUE(c->StunServers().empty()) << "an empty list stays empty";

  struct Bad {
    json settings;
    std::string error;
  } bad[] = {
      {{{"namedStreams", "front"}}, "namedStreams should be an array"},
      {{{"namedStreams", {"front", 7}}}, "namedStreams elements should be strings"},
      {{{"address", "[::1"}}, "failed to parse address"},
  };
  for (const auto& b : bad) {
    auto configured = Configure(b.settings);
    ASSERT_FALSE(configured) << b.settings.dump();
    EXPECT_TRUE(configured.error().what().starts_with(b.error)) << configured.error().what();
    EXPECT_FALSE(c->Configured());
  }
}

// Given at all, null included, "namedStreams" must be a list of texts; the
// other settings of a wrong type keep what they had, without a line.
TEST_F(VideoComponent, NullNamedStreamsAreRefusedAndOtherWrongTypesIgnored) {
  auto null_names = Configure({{"namedStreams", nullptr}});
  ASSERT_FALSE(null_names);
  EXPECT_EQ(null_names.error().what(), "namedStreams should be an array");

  ASSERT_TRUE(Configure({{"rtcIceTransportPolicy", "all"}}));
  ASSERT_TRUE(Configure({{"rtcIceTransportPolicy", 1},
                         {"allowedPipelineElements", "filesink"},
                         {"address", 5},
                         {"namedStreams", json::array()}}));
  EXPECT_EQ(c->IceTransportPolicy(), "all");
  EXPECT_TRUE(c->AllowedPipelineElements().empty());
  EXPECT_TRUE(c->NamedStreams().empty());
  EXPECT_EQ(Lines("invalid RTCIceTransportPolicy"), 0u);
}

TEST_F(VideoComponent, ABadServerListLeavesTheComponentUnconfiguredSoStartFails) {
  ASSERT_TRUE(Configure({{"servers", {{{"urls", "stun:x"}}}}}));
  EXPECT_EQ(Lines("could not remarshal server settings"), 1u);
  auto started = c->Start(env.ctx);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().what(), "attempted to start component without configuration loaded");
  EXPECT_EQ(c->State(), types::v1::ComponentFailed);
  // Accepted again from the failed state.
  ASSERT_TRUE(Configure(json::object()));
}

TEST_F(VideoComponent, LifecycleAndSubscriptions) {
  EXPECT_EQ(c->Subscribe("camera").error().what(), "can't subscribe; component not started: video");
  Run();
  // Between two listings of the devices the component holds no thread.
  EXPECT_TRUE(Eventually([] {
    return tarvo::testing::ThreadsNamed([](std::string_view name) { return name == "video"; }) == 0;
  }));
  EXPECT_EQ(c->Start(env.ctx).error().what(), "attempted to start component which is already started");
  EXPECT_EQ(Configure(json::object()).error().what(), "attempted to load configuration while started");
  EXPECT_TRUE(c->Subscribe("camera?rate=2"));
  EXPECT_TRUE(c->CheckSubscriber("camera?rate=2"));
  auto wrong = c->Subscribe("cameras");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().what(), "cant subscribe, no such source cameras");
  c->Unsubscribe("camera");
  EXPECT_EQ(Lines("can't unsubscribe; not subscribed"), 1u);
  c->Unsubscribe("camera?rate=2");
  EXPECT_FALSE(c->CheckSubscriber("camera?rate=2"));

  c->Tick();
  EXPECT_EQ(Fds(), std::vector<std::string>{"videotest"});
  ASSERT_TRUE(c->Stop());
  EXPECT_TRUE(c->Cameras().empty());
  EXPECT_EQ(c->Stop().error().what(), "attempted to stop component which is not started");

  // A restart begins with an empty table and fresh log suppression.
  ASSERT_TRUE(c->Start(env.ctx));
  ASSERT_TRUE(Eventually([&] { return c->State() == types::v1::ComponentStarted; }));
  c->Tick();
  EXPECT_EQ(Fds(), std::vector<std::string>{"videotest"});
  EXPECT_EQ(Lines("did not find any V4L2 camera devices"), 2u);
}

TEST_F(VideoComponent, DiscoveryOpensOneAccepterPerCaptureDeviceAndStream) {
  devices->Set("/dev/video0", CaptureNode());
  devices->Set("/dev/video1", MetadataNode());
  Run({{"namedStreams", {"front", "/rear"}}});
  c->Tick();
  EXPECT_EQ(Fds(), (std::vector<std::string>{"/dev/video0+", "/rear", "front", "videotest"}));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"/p1/r2/dev/video0", "/p1/r2/rear", "/p1/r2/front", "/p1/r2/videotest"}));
  auto skipped = env.LinesWith("skipping device - unsuitable V4L2 properties");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["device"], "/dev/video1");
  EXPECT_EQ(skipped[0]["no-dvc-msg"], "device is not a video capture device");
  EXPECT_EQ(Lines("found new V4L2 camera device"), 1u);
  EXPECT_EQ(Lines("did not find any V4L2 camera devices"), 0u);

  // Unsuitable devices are asked again every pass, silently; new devices
  // join; devices that go keep their entry.
  devices->Set("/dev/video2", CaptureNode("second"));
  devices->Set("/dev/video3", [] {
    FakeNode broken = CaptureNode();
    broken.formats[0].sizes.push_back({9, 0, 0});
    return broken;
  }());
  devices->Remove("/dev/video0");
  c->Tick();
  c->Tick();
  EXPECT_EQ(Fds(), (std::vector<std::string>{"/dev/video0+", "/dev/video2+", "/rear", "front", "videotest"}));
  EXPECT_EQ(devices->Queries("/dev/video1"), 3);
  EXPECT_EQ(devices->Queries("/dev/video0"), 1) << "a known device is not asked again";
  EXPECT_EQ(Lines("skipping device - unsuitable V4L2 properties"), 1u);
  EXPECT_EQ(Lines("skipping device - error fetching V4L2 properties"), 0u) << "suppressed after the first skip";
  EXPECT_EQ(devices->Opens(), 0);
}

TEST_F(VideoComponent, AFailingDeviceIsLoggedOnceAndAHostWithoutDevicesOnce) {
  FakeNode broken = CaptureNode();
  broken.formats[1].sizes.push_back({9, 0, 0});
  devices->Set("/dev/video4", broken);
  devices->FailListing(true);
  Run();
  c->Tick();  // the listing fails: no device at all
  EXPECT_EQ(Lines("/dev/video*"), 1u);
  EXPECT_EQ(Lines("did not find any V4L2 camera devices"), 1u);
  devices->FailListing(false);
  c->Tick();
  c->Tick();
  EXPECT_EQ(Lines("did not find any V4L2 camera devices"), 1u);
  EXPECT_EQ(Lines("skipping device - error fetching V4L2 properties"), 0u) << "logs stay quiet once suppressed";
  EXPECT_EQ(Fds(), std::vector<std::string>{"videotest"});

  // In a fresh run the failing device is the first message.
  ASSERT_TRUE(c->Stop());
  ASSERT_TRUE(c->Start(env.ctx));
  ASSERT_TRUE(Eventually([&] { return c->State() == types::v1::ComponentStarted; }));
  c->Tick();
  auto failed = env.LinesWith("skipping device - error fetching V4L2 properties");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["device"], "/dev/video4");
  EXPECT_NE(failed[0]["error"].get<std::string>().find("unsupported framesize type"), std::string::npos);
  EXPECT_EQ(Lines("did not find any V4L2 camera devices"), 1u);
}

TEST_F(VideoComponent, WithoutARobotIdentityNoAccepterIsMadeUntilOneIsThere) {
  auther->Set(nullptr);
  Run();
  c->Tick();
  EXPECT_TRUE(c->Cameras().empty());
  EXPECT_GE(Lines("no auth"), 1u);
  auther->Set(auth::NewRobotIdentity("", "p1", "", "token", ""));
  c->Tick();
  EXPECT_TRUE(c->Cameras().empty()) << "no stream id without a callsign";
  auther->Set(auth::NewRobotIdentity("r2", "p1", "", "token", ""));
  c->Tick();
  EXPECT_EQ(Ids(), std::vector<std::string>{"/p1/r2/videotest"});
}

TEST_F(VideoComponent, TheCameraListIsPublishedOnlyWithSubscribersInFdOrder) {
  devices->Set("/dev/video0", CaptureNode());
  Run({{"namedStreams", {"front"}}});
  c->Tick();
  EXPECT_TRUE(router->Messages().empty()) << "no subscriber";
  ASSERT_TRUE(c->Subscribe("camera"));
  c->Tick();
  ASSERT_EQ(router->Messages().size(), 1u);
  const auto payload = CameraList(0);
  ASSERT_EQ(payload["cameras"].size(), 3u);
  std::vector<std::string> fds;
  for (const auto& record : payload["cameras"]) {
    fds.push_back(record["fd"]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) {
      keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"fd", "properties", "pipeline", "kbps", "framerate", "offer", "answer",
                                              "stream"}));
    EXPECT_EQ(record["pipeline"], "");
    EXPECT_EQ(record["kbps"], 0);
    EXPECT_EQ(record["framerate"], 0);
    EXPECT_EQ(record["offer"].dump(), R"({"type":"unknown","sdp":""})");
    EXPECT_EQ(record["answer"].dump(), R"({"type":"unknown","sdp":""})");
    EXPECT_TRUE(record["stream"].is_null());
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"/dev/video0", "front", "videotest"}));
  EXPECT_EQ(payload["cameras"][0]["properties"]["name"], "USB Camera: HD Webcam");
  EXPECT_TRUE(payload["cameras"][1]["properties"].is_null());

  auto schema = c->GetSourceDefinition("camera");
  ASSERT_NE(schema, nullptr);
  const auto doc = json::parse(schema->Schema());
  EXPECT_EQ(doc["$id"], "/video/camera");
  EXPECT_TRUE(doc["properties"]["cameras"]["items"]["properties"].contains("stats"));
}

// A driver may name its card with bytes that are not UTF-8: the camera is
// listed all the same, each stray byte as U+FFFD.
TEST_F(VideoComponent, ACardNameThatIsNotUtf8IsListedWithReplacements) {
  devices->Set("/dev/video0", CaptureNode("cam\xE9ra \xFF"));
  devices->Set("/dev/video1", CaptureNode("cam\xE9ra \xFE"));
  Run();
  ASSERT_TRUE(c->Subscribe("camera"));
  c->Tick();
  ASSERT_EQ(router->Messages().size(), 1u);
  const auto payload = CameraList(0);
  std::vector<std::string> names;
  for (const auto& record : payload["cameras"]) {
    if (record["properties"].is_object()) {
      names.push_back(record["properties"]["name"]);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"cam\xEF\xBF\xBDra \xEF\xBF\xBD", "cam\xEF\xBF\xBDra \xEF\xBF\xBD"}));
}

TEST_F(VideoComponent, AnIdleCameraShowsNothingAndItsStopClosesTheSignallingStream) {
  const url::URL address{.Scheme = "grpc", .Host = platform_->grpc_address()};
  auto camera = Camera::NewCameraConnection(env.ctx, address, "/p1/r2/front",
                                            {{.Urls = {"stun:127.0.0.1:9"}}}, logging::Nop().with_output(env.lines).with_level(logging::Severity::kTrace), "", nullptr);
  ASSERT_TRUE(platform_->WaitForOpenStreams("/kestrel.v1.camera/connect", 1, 30s));
  EXPECT_EQ(camera->CameraID(), "/p1/r2/front");
  EXPECT_EQ(camera->GetPipelineCmd(), "");
  EXPECT_EQ(camera->GetBitrateLastPeriod(), 0u);
  EXPECT_EQ(camera->GetFramerateLastPeriod(), 0u);
  EXPECT_EQ(camera->CurrentPipeline(), nullptr);
  camera->stop();
  EXPECT_TRUE(platform_->WaitForOpenStreams("/kestrel.v1.camera/connect", 0, 30s));
  camera->stop();  // once more: nothing left to end

  // Without servers the helper cannot open: the camera stays idle.
  auto idle = Camera::NewCameraConnection(env.ctx, address, "/p1/r2/rear", {}, logging::Nop(), "", nullptr);
  idle.reset();
}

TEST(CameraRecord, RatesAndDescriptionsOfASession) {
  CameraState state{.pipeline = "videotestsrc ! x264enc",
                    .bitrate = 1048576,
                    .framerate = 30,
                    .offer = webrtc::SessionDescription{.Type = webrtc::SDPType::kOffer, .SDP = "v=0"},
                    .answer = webrtc::SessionDescription{.Type = webrtc::SDPType::kAnswer, .SDP = "v=1"},
                    .stats = networker::WebRTCStatsReport{}};
  const auto record = CameraRecord({.fd = "front", .properties = std::nullopt}, state);
  EXPECT_EQ(record.dump(),
            R"({"fd":"front","properties":null,"pipeline":"videotestsrc ! x264enc","kbps":1024,"framerate":30,)"
            R"("offer":{"type":"offer","sdp":"v=0"},"answer":{"type":"answer","sdp":"v=1"},"stream":{}})");
  state.bitrate = 1048575;
  EXPECT_EQ(CameraRecord({.fd = "front", .properties = std::nullopt}, state)["kbps"], 1023) << "rounded down";
}

TEST(CameraStreamID, OneLeadingSlashOfTheNameIsDropped) {
  EXPECT_EQ(StreamID("p1", "r2", "/dev/video0"), "/p1/r2/dev/video0");
  EXPECT_EQ(StreamID("p1", "r2", "front"), "/p1/r2/front");
  EXPECT_EQ(StreamID("p1", "r2", "//x"), "/p1/r2//x");
  EXPECT_EQ(StreamID("p1", "r2", "videotest"), "/p1/r2/videotest");
}

}  // namespace
}  // namespace tarvo::kinds::video
