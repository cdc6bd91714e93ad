// The GNSS component end to end: the agent runs the kind against receivers
// played by socat (pseudo-terminal pairs for serial lines, loopback TCP and
// UDP), the platform double subscribes to its topics, calls "passthrough"
// and sends "rtcmIn" through the control receiver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/strings/strings.h"
#include "internal/components/int/gnss/component.h"
#include "quoits/quoits.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/gnss/epochs.h"
#include "testing/gnss/gnss_test_util.h"
#include "testing/gnss/receiver_double.h"
#include "testing/support/process_resources.h"
#include "testing/support/pty_pair.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::gnss {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::PtyPair;
namespace rx = ::tarvo::testing::gnss;

constexpr const char* kControlStream = "/quoits.v1.RobotControl/ConnectRobotWithAckStream";
constexpr const char* kRegisterSender = "/marmalade.v1.TelemetryGateway/RegisterSender";

// A reply to "ldi" in two parts, as a Septentrio receiver sends it.
const std::string kLdiReply = "$R; ldi, DSK1\r\n  file list part one\r\n---->$-- part two\r\n\nCOM1>";

std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Base64(const std::vector<std::uint8_t>& b) {
  return strings::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

json Instance(const std::string& name, const std::string& protocol, const json& endpoint) {
  return {{"id", kKind}, {"enabled", true}, {"settings", {{"name", name}, {"protocol", protocol}, {"endpoint", endpoint}}}};
}

class GnssE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto agent = AgentHarness::Start({.kinds = {}, .timing = {}});
    ASSERT_TRUE(agent.has_value()) << agent.error().what();
    agent_ = std::move(*agent);
    agent_->RegisterIdentity("token-1");
  }

  // Pushes the instances with the telemetry sender and the control receiver,
  // and waits until they run. Call it in ASSERT_NO_FATAL_FAILURE.
  void Push(std::vector<json> instances, const std::string& version = "1") {
    json components = json::array();
    for (auto& i : instances) {
      components.push_back(i);
    }
    components.push_back({{"id", "telemetry-sender"},
                          {"enabled", true},
                          {"settings", {{"address", agent_->platform().grpc_address()}}}});
    components.push_back({{"id", "control-receiver"}, {"enabled", true}, {"settings", {{"name", "ctl"}}}});
    ASSERT_TRUE(agent_->PushSettings(components, version).has_value());
    for (const auto& i : instances) {
      ASSERT_TRUE(agent_->WaitForState("gnss:" + i["settings"]["name"].get<std::string>(), "running"));
    }
    ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegisterSender, 1, kTestWait));
  }

  std::shared_ptr<C> Component(const std::string& name) {
    return ::tarvo::testing::FindInstance<C>(agent_->context(), name);
  }
  bool Linked(const std::string& name, std::chrono::milliseconds within = kTestWait) {
    return Eventually(
        [&] {
          auto c = Component(name);
          auto session = c ? c->Session() : nullptr;
          return session != nullptr && session->Connected();
        },
        within);
  }
  bool Subscribe(const std::string& name, const std::vector<std::string>& topics) {
    return ::tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), name, topics);
  }
  std::vector<json> On(const std::string& name, const std::string& topic) {
    return ::tarvo::testing::ReceivedOn(agent_->platform(), name, topic);
  }
  // Each topic reaches the platform on a worker of its own, so topics are
  // awaited one by one, never inferred from the order of another.
  bool WaitForCount(const std::string& name, const std::string& topic, std::size_t n) {
    return Eventually([&] { return On(name, topic).size() >= n; }, kTestWait);
  }
  json First(const std::string& name, const std::string& topic) {
    return WaitForCount(name, topic, 1) ? On(name, topic).at(0) : json();
  }

  types::CallableResponse Passthrough(const std::string& name, const std::string& payload) {
    auto responses = agent_->Call(name, "passthrough", payload);
    EXPECT_TRUE(responses.has_value()) << responses.error().what();
    if (!responses || responses->size() != 1) {
      ADD_FAILURE() << "expected one response";
      return {};
    }
    return responses->front();
  }

  // Sends "rtcmIn" to the instance and gives its final acknowledgement.
  std::optional<::quoits::v1::ControlAck> RtcmIn(const std::string& name, const std::string& tx,
                                                 const std::string& payload) {
    ::quoits::v1::ControlMessage message;
    message.set_destination(std::string(AgentHarness::kCallsign) + "." + AgentHarness::kProject + "/" + name +
                            "/rtcmIn");
    message.set_txid(tx);
    message.set_payload(payload);
    if (!agent_->platform().Push(kControlStream, message).has_value()) {
      return std::nullopt;
    }
    std::optional<::quoits::v1::ControlAck> found;
    (void)Eventually(
        [&] {
          for (const auto& ack : agent_->platform().Received<::quoits::v1::ControlAck>(kControlStream)) {
            if (ack.txid() == tx && ack.stage() == "final") {
              found = ack;
              return true;
            }
          }
          return false;
        },
        kTestWait);
    return found;
  }

  ::tarvo::testing::TempDir dir_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(GnssE2E, ASerialSeptentrioReceiverReachesThePlatformRawParsedSimplifiedAndAsRos) {
  auto pair = std::make_unique<PtyPair>(dir_.path() + "/rover", dir_.path() + "/rover-feed");
  ASSERT_TRUE(pair->Ready());
  ASSERT_NO_FATAL_FAILURE(Push({Instance("rover", "sbf", {{"type", "serial"}, {"address", pair->dev()}})}));
  ASSERT_TRUE(Linked("rover"));
  EXPECT_EQ(rx::LineSpeed(pair->dev()), B115200);

  // No DOP block yet: no such topic.
  const auto refused = Component("rover")->Subscribe("parsed/dop");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "cant subscribe, no such source parsed/dop");

  const auto pass = Concat({rx::SeptentrioEpoch(), Bytes(kLdiReply)});
  int feed = ::tarvo::testing::OpenFeed(pair->feed());
  ASSERT_GE(feed, 0);
  ASSERT_TRUE(rx::WriteInPieces(feed, pass, 1));
  const std::vector<std::string> topics = {"parsed/position", "parsed/dop", "ros/navsatfix", "raw/sbf", "logs/files"};
  ASSERT_TRUE(Subscribe("rover", topics));
  const auto definitions = agent_->SourceDefinitions("rover");
  ASSERT_TRUE(definitions.contains("parsed/dop"));
  EXPECT_EQ(json::parse(definitions.at("parsed/dop")->Schema())["$id"], "/rover/parsed/dop");

  // The receiver is unplugged and plugged in again under the same names: a
  // fresh link, whose fixes are numbered from 0.
  ::close(feed);
  pair->Kill();
  // A killed socat leaves its links behind, and they come to life again when
  // the system hands their terminals' numbers out: gone with the device.
  std::filesystem::remove(pair->dev());
  std::filesystem::remove(pair->feed());
  // The hang-up ends the link, and the device is gone until plugged in again.
  ASSERT_TRUE(Eventually(
      [&] {
        auto session = Component("rover")->Session();
        return session != nullptr && !session->Connected();
      },
      kTestWait));
  pair = std::make_unique<PtyPair>(dir_.path() + "/rover", dir_.path() + "/rover-feed");
  ASSERT_TRUE(pair->Ready());
  ASSERT_TRUE(Linked("rover"));
  feed = ::tarvo::testing::OpenFeed(pair->feed());
  ASSERT_GE(feed, 0);
  ASSERT_TRUE(rx::WriteInPieces(feed, Concat({pass, pass}), 2));
  ASSERT_TRUE(WaitForCount("rover", "ros/navsatfix", 2));
  ASSERT_TRUE(WaitForCount("rover", "logs/files", 2));

  const auto fixes = On("rover", "ros/navsatfix");
  EXPECT_EQ(fixes[0]["header"]["seq"], 0);
  EXPECT_EQ(fixes[1]["header"]["seq"], 1);
  EXPECT_EQ(fixes[0]["header"]["stamp"], (json{{"sec", 1798472304}, {"nsec", 0}}));
  EXPECT_NEAR(fixes[0]["latitude"].get<double>(), 45, 1e-9);
  EXPECT_EQ(fixes[0]["status"], (json{{"status", 1}, {"service", 9}}));
  EXPECT_EQ(fixes[0]["position_covariance_type"], 3);
  EXPECT_NEAR(First("rover", "parsed/position")["latitude"].get<double>(), 45, 1e-9);
  EXPECT_EQ(First("rover", "parsed/dop")["pdop"], 1.5);
  // One "logs/files" per two-part reply, with both parts.
  EXPECT_EQ(On("rover", "logs/files").size(), 2U);
  EXPECT_EQ(On("rover", "logs/files").at(0), Base64(Bytes(kLdiReply)));
  // "raw/sbf" carries each block's bytes: the epoch's first is its PVTGeodetic.
  const auto first = rx::PVTGeodetic(std::numbers::pi / 4, std::numbers::pi / 8, 100.5, 6, 0x00020001);
  EXPECT_EQ(First("rover", "raw/sbf"), Base64(first));

  // "passthrough" writes both of its forms to the receiver.
  EXPECT_EQ(Passthrough("rover", R"({"message": "AAEC"})").Status, types::CallableStatusSuccess);
  EXPECT_EQ(rx::ReadFor(feed, 3, kTestWait), (std::vector<std::uint8_t>{0, 1, 2}));
  const auto plain = Passthrough("rover", R"("AwQ=")");
  EXPECT_EQ(plain.Status, types::CallableStatusSuccess) << plain.Msg;
  EXPECT_EQ(rx::ReadFor(feed, 2, kTestWait), (std::vector<std::uint8_t>{3, 4}));
  ::close(feed);
}

TEST_F(GnssE2E, TwoInstancesOnTwoLinesEachWithItsLineSettings) {
  PtyPair a(dir_.path() + "/a", dir_.path() + "/a-feed");
  PtyPair b(dir_.path() + "/b", dir_.path() + "/b-feed");
  ASSERT_TRUE(a.Ready());
  ASSERT_TRUE(b.Ready());
  ASSERT_NO_FATAL_FAILURE(
      Push({Instance("gps-a", "ubx", {{"type", "serial"}, {"address", a.dev()}, {"baud", 57600}, {"stopbits", 2}}),
            Instance("gps-b", "sbf", {{"type", "usb"}, {"address", b.dev()}, {"baud", 115200}})}));
  ASSERT_TRUE(Linked("gps-a"));
  ASSERT_TRUE(Linked("gps-b"));
  EXPECT_EQ(rx::LineSpeed(a.dev()), B57600);
  EXPECT_EQ(rx::LineSpeed(b.dev()), B9600);  // a USB adaptor opens at 9600 whatever "baud" says

  const int feed_a = ::tarvo::testing::OpenFeed(a.feed());
  const int feed_b = ::tarvo::testing::OpenFeed(b.feed());
  ASSERT_TRUE(rx::WriteInPieces(feed_a, rx::UbloxEpoch(), 3));
  ASSERT_TRUE(rx::WriteInPieces(feed_b, rx::SeptentrioEpoch(), 4));
  ASSERT_TRUE(Eventually(
      [&] {
        auto ca = Component("gps-a");
        auto cb = Component("gps-b");
        return ca && cb && ca->GetSourceDefinition("parsed/ubx/naveoe") && cb->GetSourceDefinition("parsed/sbf/dop");
      },
      kTestWait));
  // Each instance publishes its own receiver's frames only.
  EXPECT_EQ(Component("gps-a")->GetSourceDefinition("parsed/sbf/dop"), nullptr);
  EXPECT_EQ(Component("gps-b")->GetSourceDefinition("parsed/ubx/naveoe"), nullptr);
  ::close(feed_a);
  ::close(feed_b);
}

TEST_F(GnssE2E, ATcpReceiverThatComesAndGoesIsReopenedAndItsEpochGivesOneFix) {
  const auto port = rx::FreePort("tcp");
  ASSERT_NE(port, 0);
  const std::string file = dir_.path() + "/stream.ubx";
  ASSERT_TRUE(rx::WriteFile(file, rx::UbloxEpoch()));
  auto receiver = std::make_unique<rx::Process>(rx::TcpReceiverCommand(file, port));
  ASSERT_TRUE(receiver->Started());
  ASSERT_NO_FATAL_FAILURE(Push({Instance(
      "base", "ubx", {{"type", "tcp"}, {"address", "127.0.0.1:" + std::to_string(port)}})}));
  const std::vector<std::string> topics = {"ros/navsatfix", "raw/ubx", "parsed/status"};
  ASSERT_TRUE(Subscribe("base", topics));

  // socat has served its stream and gone; started again on the same port, the
  // component dials it again (the back-off waits at most 10 s between tries).
  ASSERT_TRUE(Eventually([&] { return receiver->Exited(); }, kTestWait));
  receiver = std::make_unique<rx::Process>(rx::TcpReceiverCommand(file, port));
  ASSERT_TRUE(Eventually(
      [&] { return On("base", "raw/ubx").size() >= 6 && !On("base", "ros/navsatfix").empty(); }, 30s));
  EXPECT_EQ(On("base", "ros/navsatfix").size(), 1U);
  const json fix = On("base", "ros/navsatfix").at(0);
  EXPECT_EQ(fix["status"], (json{{"status", 0}, {"service", 0}}));
  EXPECT_NEAR(fix["latitude"].get<double>(), 45, 1e-9);
  EXPECT_EQ(First("base", "parsed/status")["mode"], "rtk-fixed");
}

TEST_F(GnssE2E, AUdpReceiverSendsOnceItHearsThePassthroughCall) {
  const auto port = rx::FreePort("udp");
  ASSERT_NE(port, 0);
  const std::string file = dir_.path() + "/stream.ubx";
  // What socat hears goes into the file too: padding takes it.
  ASSERT_TRUE(rx::WriteFile(file, Concat({std::vector<std::uint8_t>(64, 0), rx::UbloxEpoch()})));
  auto receiver = std::make_unique<rx::Process>(rx::UdpReceiverCommand(file, port));
  ASSERT_TRUE(receiver->Started());
  ASSERT_NO_FATAL_FAILURE(Push({Instance(
      "rover-udp", "ubx", {{"type", "udp"}, {"address", "127.0.0.1:" + std::to_string(port)}})}));
  ASSERT_TRUE(Linked("rover-udp"));
  // Heard once socat listens; a datagram sent before that is lost, so ask
  // until the stream comes.
  ASSERT_TRUE(Eventually(
      [&] {
        (void)Passthrough("rover-udp", R"("AAEC")");
        auto c = Component("rover-udp");
        return c && c->GetSourceDefinition("ros/navsatfix") != nullptr;
      },
      kTestWait));
  ASSERT_TRUE(Subscribe("rover-udp", {"ros/navsatfix"}));
  ASSERT_TRUE(Eventually([&] { return receiver->Exited(); }, kTestWait));
  receiver = std::make_unique<rx::Process>(rx::UdpReceiverCommand(file, port));
  ASSERT_TRUE(Eventually(
      [&] {
        (void)Passthrough("rover-udp", R"("AAEC")");
        return !On("rover-udp", "ros/navsatfix").empty();
      },
      30s));
  EXPECT_EQ(On("rover-udp", "ros/navsatfix").at(0)["status"]["status"], 0);
}

TEST_F(GnssE2E, RtcmInWritesTheCorrectionAndAcknowledges) {
  PtyPair pair(dir_.path() + "/rx", dir_.path() + "/rx-feed");
  ASSERT_TRUE(pair.Ready());
  ASSERT_NO_FATAL_FAILURE(Push({Instance("rover", "ubx", {{"type", "serial"}, {"address", pair.dev()}}),
                                Instance("absent", "ubx", {{"type", "serial"}, {"address", dir_.path() + "/none"}})}));
  ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kControlStream, 1, kTestWait));
  ASSERT_TRUE(Linked("rover"));
  const int feed = ::tarvo::testing::OpenFeed(pair.feed());
  ASSERT_GE(feed, 0);

  const auto frame = rx::Rtcm1005();
  ASSERT_FALSE(frame.empty());
  const auto ok = RtcmIn("rover", "rtcm-1", json(Base64(frame)).dump());
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success());
  EXPECT_EQ(ok->message(), "ok");
  const auto written = rx::ReadFor(feed, frame.size(), kTestWait);
  EXPECT_EQ(written, frame);
  // What reached the receiver is a station reference point to gpsd's decoder.
  const std::string saved = dir_.path() + "/rtcm.bin";
  ASSERT_TRUE(rx::WriteFile(saved, written));
  const auto decoded = rx::Run("gpsdecode -j < '" + saved + "'");
  EXPECT_NE(decoded.out.find("\"type\":1005"), std::string::npos) << decoded.out;

  const auto empty = RtcmIn("rover", "rtcm-2", "{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->success());
  EXPECT_EQ(empty->message(), "ok");
  const auto bad = RtcmIn("rover", "rtcm-3", R"("A")");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->success());
  EXPECT_EQ(bad->message(), "failed to write data to port: illegal base64 data at input byte 0");
  // Neither wrote anything: the next bytes on the line are the next write's.
  EXPECT_EQ(Passthrough("rover", R"("BQ==")").Status, types::CallableStatusSuccess);
  EXPECT_EQ(rx::ReadFor(feed, 1, kTestWait), (std::vector<std::uint8_t>{5}));

  // No link: refused with the cause.
  const auto none = Passthrough("absent", R"("AAEC")");
  EXPECT_EQ(none.Status, types::CallableStatusFailed);
  EXPECT_EQ(none.Msg, "failed to write data to port: no open connection to the GNSS device");
  const auto unsent = RtcmIn("absent", "rtcm-4", json(Base64(frame)).dump());
  ASSERT_TRUE(unsent.has_value());
  EXPECT_FALSE(unsent->success());
  EXPECT_EQ(unsent->message(), "failed to write data to port: no open connection to the GNSS device");
  // Why it cannot open is said once.
  EXPECT_TRUE(agent_->WaitForLogged({"unable to open connection to GNSS device"}));
  ::close(feed);
}

TEST_F(GnssE2E, NoiseBeforeAFrameLosesNothingAfterIt) {
  PtyPair pair(dir_.path() + "/noisy", dir_.path() + "/noisy-feed");
  ASSERT_TRUE(pair.Ready());
  ASSERT_NO_FATAL_FAILURE(Push({Instance("noisy", "sbf", {{"type", "serial"}, {"address", pair.dev()}})}));
  ASSERT_TRUE(Linked("noisy"));
  const int feed = ::tarvo::testing::OpenFeed(pair.feed());
  ASSERT_GE(feed, 0);
  // A megabyte of noise. A "$R" in it starts a command reply, which gathers
  // up to its 1 MiB bound before it is dropped: zeros after the noise carry
  // every frame begun by chance to its bound.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> noise(std::size_t{1} << 20);
  for (auto& b : noise) {
    b = static_cast<std::uint8_t>(rng());
  }
  ASSERT_TRUE(rx::WriteInPieces(feed, Concat({noise, std::vector<std::uint8_t>((std::size_t{1} << 20) + 4096, 0),
                                              rx::Dop(150)}),
                                5));
  ASSERT_TRUE(Eventually([&] { return Component("noisy")->GetSourceDefinition("parsed/dop") != nullptr; }, 30s));
  ASSERT_TRUE(Subscribe("noisy", {"parsed/dop"}));
  ASSERT_TRUE(rx::WriteInPieces(feed, rx::Dop(150), 6));
  ASSERT_TRUE(WaitForCount("noisy", "parsed/dop", 1));
  EXPECT_EQ(On("noisy", "parsed/dop").at(0)["pdop"], 1.5);
  EXPECT_EQ(agent_->Instance("gnss:noisy")->State, "running");
  ::close(feed);
}

TEST_F(GnssE2E, StartAndStopRoundsGiveBackThreadsAndDescriptors) {
  PtyPair pair(dir_.path() + "/r", dir_.path() + "/r-feed");
  ASSERT_TRUE(pair.Ready());
  const json gnss = Instance("rounds", "sbf", {{"type", "serial"}, {"address", pair.dev()}});
  int version = 0;
  const auto round = [&] {
    ASSERT_NO_FATAL_FAILURE(Push({gnss}, std::to_string(++version)));
    ASSERT_TRUE(Linked("rounds"));
    ASSERT_NO_FATAL_FAILURE(Push({}, std::to_string(++version)));
    ASSERT_TRUE(agent_->WaitForGone("gnss:rounds"));
  };
  ASSERT_NO_FATAL_FAILURE(round());
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_NO_FATAL_FAILURE(round());
  }
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline));
}

}  // namespace
}  // namespace tarvo::kinds::gnss
