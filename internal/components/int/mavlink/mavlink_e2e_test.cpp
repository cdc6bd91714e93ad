// The "mavlink" kind end to end: the agent runs it on the harness against
// vehicles of node-mavlink (testing/mavlink/vehicle.js) over loopback links,
// and the platform double subscribes to the messages it publishes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/components/int/mavlink/component.h"
#include "internal/components/int/mavlink/e2e_test_util.h"
#include "testing/agent_harness_test_util.h"
#include "testing/mavlink/vehicle.h"
#include "testing/support/network_namespace.h"
#include "testing/support/process_resources.h"
#include "testing/support/pty_pair.h"
#include "testing/support/temp_dir.h"
#include "testing/support/udp_socket.h"

namespace tarvo::kinds::mavlink {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::Vehicle;

TEST_F(MavlinkE2E, AVehicleOnTheUdpServerIsPublishedAnsweredAndAskedForItsStreams) {
  const int port = FreePort(SOCK_DGRAM);
  ASSERT_NO_FATAL_FAILURE(PushRunning({{"systemId", 42},
                                       {"componentId", 190},
                                       {"heartbeatPeriod", 500},
                                       {"streamRequestEnable", true},
                                       {"streamRequestFrequency", 20},
                                       {"endpoints", {{{"type", "udpServer"}, {"address", "127.0.0.1:" + std::to_string(port)}}}}}));
  // Garbage first: parse errors, and the frames after it still count.
  Vehicle vehicle(dir_.path(), {"udp-send", "127.0.0.1:" + std::to_string(port), "--heartbeat-ms", "200",
                                "--sysid", "7", "--compid", "3", "--garbage", "3000"});
  ASSERT_TRUE(vehicle.started());
  ASSERT_TRUE(agent_->WaitForLogged({"found new MAVLink topic", "HEARTBEAT"})) << vehicle.Output();
  ASSERT_TRUE(::tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind,
                                            {"HEARTBEAT", "ATTITUDE", "GLOBAL_POSITION_INT"}))
      << vehicle.Output();

  // The JSON form with the sender's ids and sequence.
  ASSERT_TRUE(Eventually([&] { return !Received("HEARTBEAT").empty(); }, kTestWait));
  const auto hb = Received("HEARTBEAT").back();
  EXPECT_EQ(json::parse(hb.payload()),
            json::parse(R"({"autopilot":3,"base_mode":81,"custom_mode":0,"mavlink_version":3,"system_status":4,"type":2})"));
  EXPECT_EQ(hb.meta().at("mavlink.mID"), "0");
  EXPECT_EQ(hb.meta().at("mavlink.sID"), "7");
  EXPECT_EQ(hb.meta().at("mavlink.cID"), "3");
  EXPECT_LT(std::stoi(hb.meta().at("mavlink.seq")), 256);
  ASSERT_TRUE(Eventually([&] { return !Received("ATTITUDE").empty() && !Received("GLOBAL_POSITION_INT").empty(); },
                         kTestWait));
  EXPECT_EQ(json::parse(Received("GLOBAL_POSITION_INT").back().payload())["lat"], 473977420);

  // Its schema, and the topic listing of the built-in service.
  auto defs = agent_->SourceDefinitions(kKind);
  ASSERT_TRUE(defs.count("HEARTBEAT"));
  EXPECT_EQ(json::parse(defs.at("HEARTBEAT")->Schema())["$id"], "/mavlink/HEARTBEAT");
  auto listing = agent_->Call(kKind, "getTelemetry", R"({"query":{"type":1}})");
  ASSERT_TRUE(listing.has_value()) << listing.error().what();
  ASSERT_FALSE(listing->empty());
  const json topics = json::parse(listing->back().Payload);
  EXPECT_TRUE(topics.contains("HEARTBEAT")) << topics.dump();
  EXPECT_TRUE(topics.contains("ATTITUDE")) << topics.dump();

  // The agent's heartbeats reach the vehicle with their six fields, and its
  // first heartbeat is answered by seven stream requests.
  ASSERT_TRUE(vehicle.WaitForFrames([](const auto& f) { return WithId(f, 0).size() >= 2 && WithId(f, 66).size() >= 7; }))
      << vehicle.Output();
  const auto frames = vehicle.Frames();
  const json agent_hb = WithId(frames, 0).front();
  EXPECT_EQ(agent_hb["sysid"], 42);
  EXPECT_EQ(agent_hb["compid"], 190);
  EXPECT_EQ(agent_hb["fields"], json::parse(R"({"type":6,"autopilot":0,"base_mode":0,"custom_mode":0,)"
                                            R"("system_status":4,"mavlink_version":3})"));
  const auto requests = WithId(frames, 66);
  std::vector<int> streams;
  for (std::size_t i = 0; i < 7; ++i) {
    streams.push_back(requests[i]["fields"]["req_stream_id"]);
    EXPECT_EQ(requests[i]["fields"]["target_system"], 7);
    EXPECT_EQ(requests[i]["fields"]["target_component"], 3);
    EXPECT_EQ(requests[i]["fields"]["req_message_rate"], 20);
    EXPECT_EQ(requests[i]["fields"]["start_stop"], 1);
  }
  EXPECT_EQ(streams, (std::vector<int>{1, 2, 3, 6, 10, 11, 12}));
  // Not again within 30 s, though heartbeats keep coming.
  EXPECT_EQ(requests.size(), 7u);
}

TEST_F(MavlinkE2E, FramesAreForwardedBetweenAVehicleAndAGroundStationWithTheirHeadersAndSignatures) {
  const int port = FreePort(SOCK_DGRAM);
  Vehicle station(dir_.path(), {"tcp-listen", "--autopilot", "0", "--sysid", "255", "--compid", "190",
                                "--heartbeat-ms", "200", "--verify", kKeyHex});
  const auto station_port = station.ListeningPort();
  ASSERT_TRUE(station_port) << station.Output();
  ASSERT_NO_FATAL_FAILURE(PushRunning(
      {{"heartbeatEnable", false},
       {"endpoints",
        {{{"type", "udpServer"}, {"address", "127.0.0.1:" + std::to_string(port)}},
         {{"type", "tcpClient"}, {"address", "127.0.0.1:" + std::to_string(*station_port)}}}}}));
  Vehicle vehicle(dir_.path(), {"udp-send", "127.0.0.1:" + std::to_string(port), "--heartbeat-ms", "200",
                                "--sysid", "9", "--compid", "1", "--key", kKeyHex});

  // The vehicle's signed heartbeats reach the station as they were sent.
  ASSERT_TRUE(station.WaitForFrames([](const auto& f) {
    return std::count_if(f.begin(), f.end(), [](const json& x) { return x["sysid"] == 9; }) >= 3;
  })) << station.Output();
  std::set<int> seqs;
  for (const auto& f : station.Frames()) {
    EXPECT_EQ(f["sysid"], 9) << f.dump();  // nothing of the agent's own
    EXPECT_TRUE(f["signed"]) << f.dump();
    EXPECT_TRUE(f["sigok"]) << f.dump();
    seqs.insert(f["seq"].get<int>());
  }
  EXPECT_GE(seqs.size(), 3u);
  // The station's heartbeats reach the vehicle.
  ASSERT_TRUE(vehicle.WaitForFrames([](const auto& f) {
    return std::any_of(f.begin(), f.end(), [](const json& x) { return x["sysid"] == 255 && x["compid"] == 190; });
  })) << vehicle.Output();
}

TEST_F(MavlinkE2E, SigningKeysCheckWhatComesInSignWhatGoesOutAndAreNeverLogged) {
  const int port = FreePort(SOCK_DGRAM);
  ASSERT_NO_FATAL_FAILURE(PushRunning({{"heartbeatPeriod", 200},
                                       {"inKey", KeyArray(kKeyHex)},
                                       {"outKey", KeyArray(kKeyHex)},
                                       {"endpoints", {{{"type", "udpServer"}, {"address", "127.0.0.1:" + std::to_string(port)}}}}}));
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Vehicle signed_ok(dir_.path(), {"udp-send", address, "--heartbeat-ms", "100", "--sysid", "11", "--key", kKeyHex,
                                  "--verify", kKeyHex});
  Vehicle unsigned_(dir_.path(), {"udp-send", address, "--heartbeat-ms", "100", "--sysid", "12"});
  Vehicle other_key(dir_.path(), {"udp-send", address, "--heartbeat-ms", "100", "--sysid", "13", "--key",
                                  std::string(64, 'e')});
  ASSERT_TRUE(agent_->WaitForLogged({"found new MAVLink topic", "HEARTBEAT"}));
  ASSERT_TRUE(::tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind, {"HEARTBEAT"}));
  ASSERT_TRUE(Eventually([&] { return Received("HEARTBEAT").size() >= 5; }, kTestWait));
  for (const auto& m : Received("HEARTBEAT")) {
    EXPECT_EQ(m.meta().at("mavlink.sID"), "11");
  }
  // Every agent frame the vehicle got is signed with the key; none of the
  // refused vehicles' frames was forwarded to it.
  ASSERT_TRUE(signed_ok.WaitForFrames([](const auto& f) { return WithId(f, 0).size() >= 2; }));
  for (const auto& f : signed_ok.Frames()) {
    EXPECT_TRUE(f["sigok"]) << f.dump();
    EXPECT_NE(f["sysid"], 12);
    EXPECT_NE(f["sysid"], 13);
  }
  // The key in none of its forms.
  const json key = KeyArray(kKeyHex);
  std::string decimal;
  for (const auto& b : key) {
    decimal += (decimal.empty() ? "" : ",") + std::to_string(b.get<int>());
  }
  EXPECT_EQ(agent_->Logged({kKeyHex}), 0u);
  EXPECT_EQ(agent_->Logged({decimal}), 0u);
  EXPECT_EQ(agent_->Logged({"ASNFZ4mrze8AESIzRFVmd4iZqrvM3e7/Dx4tPEtaaXg"}), 0u);  // base64
}

TEST_F(MavlinkE2E, WithoutDefinitionsTheCommonSetIsWrittenIntoADirectoryOfItsOwn) {
  // A link planted as common.xml in the shared temporary directory.
  const std::string temp = TempDir();
  std::filesystem::create_directories(temp);
  const std::string canary = dir_.file("canary");
  ::tarvo::testing::WriteFile(canary, "untouched");
  std::filesystem::create_symlink(canary, temp + "/common.xml");

  const int a = FreePort(SOCK_DGRAM);
  const int b = FreePort(SOCK_DGRAM);
  // Two instances fall back at once.
  ASSERT_TRUE(Push({{{"name", "mav-a"}, {"endpoints", {{{"type", "udpServer"}, {"address", "127.0.0.1:" + std::to_string(a)}}}}},
                    {{"name", "mav-b"}, {"endpoints", {{{"type", "udpServer"}, {"address", "127.0.0.1:" + std::to_string(b)}}}}}})
                  .has_value());
  ASSERT_TRUE(agent_->WaitForState("mavlink:mav-a", "running"));
  ASSERT_TRUE(agent_->WaitForState("mavlink:mav-b", "running"));
  EXPECT_TRUE(agent_->WaitForLogged({"failed to parse MAVLink XML definitions; trying default path instead"}, 2));
  EXPECT_EQ(::tarvo::testing::ReadFile(canary), "untouched");

  std::set<std::string> dirs;
  for (const char* name : {"mav-a", "mav-b"}) {
    std::shared_ptr<C> c;
    // The manager reports the instance running as its Start begins.
    ASSERT_TRUE(Eventually([&] {
      c = ::tarvo::testing::FindInstance<C>(agent_->context(), name);
      return c != nullptr && c->State() == types::v1::ComponentStarted;
    }, kTestWait));
    const std::string dir = c->FallbackDirectory();
    EXPECT_EQ(std::filesystem::path(dir).parent_path(), std::filesystem::path(temp));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string listed;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      listed += e.path().filename().string() + " ";
    }
    ASSERT_EQ(::stat((dir + "/common.xml").c_str(), &st), 0) << dir << " holds " << listed;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    dirs.insert(dir);
  }
  EXPECT_EQ(dirs.size(), 2u);
  // The common set decodes a vehicle's heartbeat.
  Vehicle vehicle(dir_.path(), {"udp-send", "127.0.0.1:" + std::to_string(a), "--heartbeat-ms", "100"});
  EXPECT_TRUE(agent_->WaitForLogged({"found new MAVLink topic", "HEARTBEAT", "mav-a"}));
  // The directories go with their components.
  ASSERT_TRUE(agent_->PushSettings(json::array(), std::to_string(++version_)).has_value());
  ASSERT_TRUE(agent_->WaitForGone("mavlink:mav-a"));
  ASSERT_TRUE(agent_->WaitForGone("mavlink:mav-b"));
  EXPECT_TRUE(Eventually([&] {
    return std::none_of(dirs.begin(), dirs.end(), [](const std::string& d) { return std::filesystem::exists(d); });
  }, kTestWait));
}

TEST_F(MavlinkE2E, RefusedSettingsAndFailedStartsReportTheirError) {
  const std::string tcp = "127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM));
  struct Case {
    json settings;
    std::string error;  // a part of the instance's last error
  };
  const std::vector<Case> cases = {
      {json::object(), "could not set configuration for component: missing property 'endpoints'"},
      {{{"endpoints", json::array()}}, "at least one endpoint entry is required"},
      {{{"endpoints", {{{"type", "udp"}, {"address", "x"}}}}}, "unknown endpoint type"},
      {{{"endpoints", {{{"type", "null"}}}}, {"outKey", {1, "x"}}}, "outKey must be an array of bytes"},
      {{{"endpoints", {{{"type", "null"}}}}, {"systemId", 0}}, "failed to create MAVLink node: SystemId must be >= 1"},
      {{{"endpoints", {{{"type", "null"}}}}, {"outVersion", 0}}, "failed to create MAVLink node: OutVersion not provided"},
      {{{"endpoints", {{{"type", "null"}}}}, {"outVersion", 2}, {"outKey", json::array()}},
       "failed to create MAVLink node: OutKey requires V2 frames"},
      {{{"endpoints", {{{"type", "tcpServer"}, {"address", tcp}}, {{"type", "serial"}, {"address", "/nonexistent/tty:57600"}}}}},
       "failed to create MAVLink node: "},
  };
  // What the refused starts held is given back (counted once the agent's
  // other components run).
  std::optional<::tarvo::testing::ProcessResources> baseline;
  for (const auto& c : cases) {
    ASSERT_TRUE(Push({c.settings}).has_value());
    std::string last;
    EXPECT_TRUE(Eventually(
        [&] {
          auto info = agent_->Instance("mavlink:mavlink");
          last = info ? info->LastError : "";
          return last.find(c.error) != std::string::npos;
        },
        kTestWait))
        << c.settings.dump() << " gave " << last;
    if (!baseline) {
      baseline = ::tarvo::testing::ProcessResources::Now(MavlinkThread);
    }
  }
  ASSERT_TRUE(agent_->PushSettings(json::array(), std::to_string(++version_)).has_value());
  ASSERT_TRUE(agent_->WaitForGone("mavlink:mavlink"));
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(*baseline, 20s, {.threads = 0, .fds = 2}, MavlinkThread));
}

TEST_F(MavlinkE2E, StopWhileFramesFlowGivesBackEveryThreadAndDescriptor) {
  const int port = FreePort(SOCK_DGRAM);
  Vehicle vehicle(dir_.path(), {"udp-send", "127.0.0.1:" + std::to_string(port), "--heartbeat-ms", "5",
                                "--sysid", "3"});
  const json settings = {{"heartbeatPeriod", 100},
                         {"endpoints", {{{"type", "udpServer"}, {"address", "127.0.0.1:" + std::to_string(port)}}}}};
  ASSERT_NO_FATAL_FAILURE(PushRunning(settings));
  ASSERT_TRUE(agent_->WaitForLogged({"found new MAVLink topic", "HEARTBEAT"}));
  ASSERT_TRUE(agent_->PushSettings(json::array(), std::to_string(++version_)).has_value());
  ASSERT_TRUE(agent_->WaitForGone("mavlink:mavlink"));
  const auto baseline = ::tarvo::testing::ProcessResources::Now(MavlinkThread);
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(Push({settings}).has_value());
    ASSERT_TRUE(agent_->WaitForState("mavlink:mavlink", "running"));
    ASSERT_TRUE(agent_->PushSettings(json::array(), std::to_string(++version_)).has_value());
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent_->WaitForGone("mavlink:mavlink")) << "round " << round;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "round " << round;
  }
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, 20s, {.threads = 0, .fds = 2}, MavlinkThread));
}

// Junk from hundreds of ports of their own fills every place of the UDP
// server (64) and more; a vehicle that starts right after, from a new port,
// is heard and answered all the same, and the junk holds no more threads
// than the places allow.
TEST_F(MavlinkE2E, JunkFromHundredsOfPortsDoesNotLockAVehicleOutOfTheUdpServer) {
  const int port = FreePort(SOCK_DGRAM);
  ASSERT_NO_FATAL_FAILURE(PushRunning(
      {{"heartbeatPeriod", 200}, {"endpoints", {{{"type", "udpServer"}, {"address", "127.0.0.1:" + std::to_string(port)}}}}}));
  const auto baseline = ::tarvo::testing::ProcessResources::Now(MavlinkThread);
  const std::vector<std::uint8_t> junk(40, 0x55);
  const auto drained = [&] { return ::tarvo::testing::UDPQueued(port).value_or(1) == 0; };
  const auto flood = [&] {
    for (int i = 0; i < 200; ++i) {
      int from = 0;
      const int fd = ::tarvo::testing::BoundLoopback(from);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(::tarvo::testing::SendLoopback(fd, port, junk));
      ::close(fd);
      if (i % 50 == 49) {  // the kernel keeps only so many for the reader
        ASSERT_TRUE(Eventually(drained, kTestWait)) << i;
      }
    }
    ASSERT_TRUE(Eventually(drained, kTestWait));
    // Two threads per channel, for at most 64 places and 64 given up.
    EXPECT_LE(::tarvo::testing::ProcessResources::Now(MavlinkThread).threads, baseline.threads + 2 * 128);
  };
  ASSERT_NO_FATAL_FAILURE(flood());

  // A vehicle that sends one heartbeat only, so that it is idler than any
  // junk after it.
  Vehicle vehicle(dir_.path(), {"udp-send", "127.0.0.1:" + std::to_string(port), "--heartbeat-ms", "600000",
                                "--sysid", "9"});
  ASSERT_TRUE(vehicle.started());
  ASSERT_TRUE(agent_->WaitForLogged({"found new MAVLink topic", "HEARTBEAT"})) << vehicle.Output();
  ASSERT_TRUE(vehicle.WaitForFrames([](const auto& f) { return !WithId(f, 0).empty(); })) << vehicle.Output();
  EXPECT_EQ(WithId(vehicle.Frames(), 0).front()["sysid"], 1);

  // More junk cannot take the place of the one peer that sent a valid
  // frame: the agent's heartbeats still reach it over its channel.
  ASSERT_NO_FATAL_FAILURE(flood());
  const auto beats = WithId(vehicle.Frames(), 0).size();
  EXPECT_TRUE(vehicle.WaitForFrames([&](const auto& f) { return WithId(f, 0).size() >= beats + 3; }))
      << "the vehicle's channel was closed";
}

// Junk from a few hundred ports at once, beside a vehicle already heard:
// every one of the vehicle's heartbeats of those moments reaches the
// platform (their sequence numbers run on without a gap), and the junk
// starts no thread.
TEST_F(MavlinkE2E, AVehicleIsHeardWholeWhileJunkComesFromHundredsOfPortsAtOnce) {
  const int port = FreePort(SOCK_DGRAM);
  ASSERT_NO_FATAL_FAILURE(PushRunning(
      {{"heartbeatPeriod", 200}, {"endpoints", {{{"type", "udpServer"}, {"address", "127.0.0.1:" + std::to_string(port)}}}}}));
  Vehicle vehicle(dir_.path(), {"udp-send", "127.0.0.1:" + std::to_string(port), "--heartbeat-ms", "20",
                                "--sysid", "24"});
  ASSERT_TRUE(::tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind, {"HEARTBEAT"}))
      << vehicle.Output();
  const auto seqs = [&] {
    std::vector<int> out;
    for (const auto& m : Received("HEARTBEAT")) {
      if (m.meta().at("mavlink.sID") == "24") {
        out.push_back(std::stoi(m.meta().at("mavlink.seq")));
      }
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !seqs().empty(); }, kTestWait)) << vehicle.Output();
  const auto baseline = ::tarvo::testing::ProcessResources::Now(MavlinkThread);
  const auto before = seqs().size();

  // Five bursts of a hundred datagrams, each from a port of its own and all
  // of a burst sent at once, a moment apart.
  const std::vector<std::uint8_t> junk(40, 0x55);
  for (int burst = 0; burst < 5; ++burst) {
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
      int from = 0;
      fds.push_back(::tarvo::testing::BoundLoopback(from));
      ASSERT_GE(fds.back(), 0);
    }
    for (const int fd : fds) {
      EXPECT_TRUE(::tarvo::testing::SendLoopback(fd, port, junk));
    }
    for (const int fd : fds) {
      ::close(fd);
    }
    std::this_thread::sleep_for(20ms);
  }
  // Heartbeats of well after the bursts have come.
  ASSERT_TRUE(Eventually([&] { return seqs().size() >= before + 25; }, kTestWait));
  EXPECT_LE(::tarvo::testing::ProcessResources::Now(MavlinkThread).threads, baseline.threads)
      << "the junk started threads";
  const auto got = seqs();
  std::vector<int> gaps;
  for (std::size_t i = 1; i < got.size(); ++i) {
    if ((got[i] - got[i - 1] + 256) % 256 != 1) {
      gaps.push_back(got[i - 1]);
    }
  }
  EXPECT_TRUE(gaps.empty()) << gaps.size() << " gaps in " << got.size() << " heartbeats; kernel drops "
                            << ::tarvo::testing::UDPDrops(port).value_or(0);
}

// One process holding more connections than the TCP server has places,
// three junk bytes each and then nothing, cannot keep a vehicle off it: the
// vehicle takes the place of one of them and its heartbeats reach the
// platform, and more junk after it cannot take its place. Every thread and
// descriptor of their channels comes back once they are gone.
TEST_F(MavlinkE2E, JunkConnectionsDoNotLockAVehicleOutOfTheTcpServer) {
  const int port = FreePort(SOCK_STREAM);
  ASSERT_NO_FATAL_FAILURE(PushRunning(
      {{"heartbeatPeriod", 100}, {"endpoints", {{{"type", "tcpServer"}, {"address", "127.0.0.1:" + std::to_string(port)}}}}}));
  std::vector<int> junk;
  // A connection of this process to the server; -1 when refused.
  const auto connection = [&] {
    int from = 0;
    const int fd = ::tarvo::testing::BoundLoopback(from, SOCK_STREAM);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // The node opens the server once the instance runs.
  ASSERT_TRUE(Eventually(
      [&] {
        const int fd = connection();
        ::close(fd);
        return fd >= 0;
      },
      kTestWait));
  // Counted once the channel of that probe is gone.
  ASSERT_TRUE(Eventually(
      [] {
        return ::tarvo::testing::ThreadsNamed(
                   [](std::string_view n) { return n == "mavlink-read" || n == "mavlink-write"; }) == 0;
      },
      kTestWait));
  const auto baseline = ::tarvo::testing::ProcessResources::Now(MavlinkThread);
  const auto connect_junk = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = connection();
      ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
      junk.push_back(fd);
      ASSERT_EQ(::write(fd, "\x55\x55\x55", 3), 3);
    }
  };
  // Two threads per channel, 64 places.
  const auto full = [&] {
    return ::tarvo::testing::ProcessResources::Now(MavlinkThread).threads >= baseline.threads + 2 * 64;
  };
  ASSERT_NO_FATAL_FAILURE(connect_junk(70));
  ASSERT_TRUE(Eventually(full, kTestWait)) << ::tarvo::testing::ProcessResources::Now(MavlinkThread).ToString();

  const auto heard = [&] {
    const auto got = Received("HEARTBEAT");
    return std::count_if(got.begin(), got.end(), [](const auto& m) { return m.meta().at("mavlink.sID") == "25"; });
  };
  {
    Vehicle vehicle(dir_.path(), {"tcp-connect", "127.0.0.1:" + std::to_string(port), "--heartbeat-ms", "100",
                                  "--sysid", "25"});
    ASSERT_TRUE(::tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind, {"HEARTBEAT"}))
        << vehicle.Output();
    ASSERT_TRUE(Eventually([&] { return heard() > 0; }, kTestWait)) << vehicle.Output();
    ASSERT_TRUE(vehicle.WaitForFrames([](const auto& f) { return !WithId(f, 0).empty(); })) << vehicle.Output();

    ASSERT_NO_FATAL_FAILURE(connect_junk(70));
    ASSERT_TRUE(Eventually(full, kTestWait));
    const auto so_far = heard();
    EXPECT_TRUE(Eventually([&] { return heard() >= so_far + 5; }, kTestWait)) << "the vehicle's channel was closed";
    // 64 places, and at most 64 given up and still closing.
    EXPECT_LE(::tarvo::testing::ProcessResources::Now(MavlinkThread).threads, baseline.threads + 2 * 128);
  }
  for (const int fd : junk) {
    ::close(fd);
  }
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, 20s, {.threads = 0, .fds = 2}, MavlinkThread));
}

TEST_F(MavlinkE2E, AVehicleOnASerialLine) {
  ::tarvo::testing::PtyPair pty(dir_.path());
  ASSERT_TRUE(pty.Ready());
  ASSERT_NO_FATAL_FAILURE(PushRunning(
      {{"heartbeatPeriod", 200}, {"endpoints", {{{"type", "serial"}, {"address", dir_.file("dev") + ":57600"}}}}}));
  Vehicle vehicle(dir_.path(), {"file", dir_.file("feed"), "--heartbeat-ms", "100", "--sysid", "5"});
  ASSERT_TRUE(agent_->WaitForLogged({"found new MAVLink topic", "HEARTBEAT"})) << vehicle.Output();
  ASSERT_TRUE(vehicle.WaitForFrames([](const auto& f) { return !WithId(f, 0).empty(); })) << vehicle.Output();
  EXPECT_EQ(WithId(vehicle.Frames(), 0).front()["sysid"], 1);
}

TEST_F(MavlinkE2E, TheClientsAndTheTcpServerCarryTheVehicle) {
  struct Case {
    std::string type;
    std::vector<std::string> vehicle;  // its link; the agent's address follows from it
  };
  const int tcp = FreePort(SOCK_STREAM);
  const std::vector<Case> cases = {
      {"udpClient", {"udp-listen"}},
      {"tcpServer", {"tcp-connect", "127.0.0.1:" + std::to_string(tcp)}},
  };
  int system = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<std::string> args = c.vehicle;
    args.insert(args.end(), {"--heartbeat-ms", "100", "--sysid", std::to_string(++system)});
    Vehicle vehicle(dir_.path(), args);
    std::string address = "127.0.0.1:" + std::to_string(tcp);
    if (c.type == "udpClient") {
      const auto port = vehicle.ListeningPort();
      ASSERT_TRUE(port) << vehicle.Output();
      address = "127.0.0.1:" + std::to_string(*port);
    }
    ASSERT_NO_FATAL_FAILURE(PushRunning(
        {{"heartbeatPeriod", 100}, {"endpoints", {{{"type", c.type}, {"address", address}}}}}));
    ASSERT_TRUE(::tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind, {"HEARTBEAT"}))
        << vehicle.Output();
    EXPECT_TRUE(Eventually(
        [&] {
          const auto got = Received("HEARTBEAT");
          return std::any_of(got.begin(), got.end(),
                             [&](const auto& m) { return m.meta().at("mavlink.sID") == std::to_string(system); });
        },
        kTestWait));
    EXPECT_TRUE(vehicle.WaitForFrames([](const auto& f) { return !WithId(f, 0).empty(); })) << vehicle.Output();
  }
}

TEST_F(MavlinkE2E, ControlMessagesReachTheVehicleAsMessagesAndMissions) {
  with_control_ = true;
  Vehicle vehicle(dir_.path(), {"udp-listen", "--heartbeat-ms", "0", "--sysid", "1"});
  const auto port = vehicle.ListeningPort();
  ASSERT_TRUE(port) << vehicle.Output();
  ASSERT_NO_FATAL_FAILURE(PushRunning(
      {{"heartbeatEnable", false}, {"endpoints", {{{"type", "udpClient"}, {"address", "127.0.0.1:" + std::to_string(*port)}}}}}));
  ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kControlStream, 1, kTestWait));
  // The manager reports the instance running as its Start begins.
  ASSERT_TRUE(Eventually([&] {
    auto c = ::tarvo::testing::FindInstance<C>(agent_->context(), kKind);
    return c != nullptr && c->State() == types::v1::ComponentStarted;
  }, kTestWait));
  const auto texts = [](const std::vector<::quoits::v1::ControlAck>& acks) {
    std::vector<std::string> out;
    for (const auto& a : acks) {
      out.push_back(a.stage() + (a.success() ? " ok: " : " failed: ") + a.message());
    }
    return out;
  };

  // A command, from its JSON form.
  const auto arm = Control("COMMAND_LONG",
                           R"({"target_system":1,"target_component":1,"command":400,"confirmation":2,)"
                           R"("param1":1,"param2":21196,"param7":-0.5})",
                           "arm");
  EXPECT_EQ(texts(arm), std::vector<std::string>{"final ok: ok"});
  ASSERT_TRUE(vehicle.WaitForFrames([](const auto& f) { return !WithId(f, 76).empty(); })) << vehicle.Output();
  const json command = WithId(vehicle.Frames(), 76).front()["fields"];
  EXPECT_EQ(command["command"], 400);
  EXPECT_EQ(command["confirmation"], 2);
  EXPECT_EQ(command["param1"], 1);
  EXPECT_EQ(command["param2"], 21196);
  EXPECT_EQ(command["param3"], 0);
  EXPECT_EQ(command["param7"], -0.5);
  EXPECT_EQ(command["target_system"], 1);

  // A mission of three items, behind a header line without tabs.
  const std::string mission =
      "QGC WPL 110\n"
      "0\t1\t0\t16\t0\t0\t0\t0\t47.397742\t8.545594\t488\t1\n"
      "1\t0\t3\t22\t15\t0\t0\t0\t47.3978\t8.5457\t30.5\t1\n"
      "2\t0\t3\t21\t0\t0\t0\t1.25\t47.3979\t8.5459\t0\t0\n";
  const auto upload = Control("mission/upload", mission, "mission-1");
  EXPECT_EQ(texts(upload), (std::vector<std::string>{
                               "component ok: sent initial mission count",
                               "component ok: successfully sent waypoint 1 of 3",
                               "component ok: successfully sent waypoint 2 of 3",
                               "component ok: successfully sent waypoint 3 of 3",
                               "component ok: successfully sent 3 mission items",
                               "final ok: Control sent successfully",
                           }))
      << vehicle.Output();
  const auto frames = vehicle.Frames();
  ASSERT_FALSE(WithId(frames, 44).empty());
  EXPECT_EQ(WithId(frames, 44).front()["fields"]["count"], 3);
  // Each item by its number, with the text's values as 32-bit floats.
  std::vector<json> items(3);
  for (const auto& f : WithId(frames, 39)) {
    items.at(f["fields"]["seq"].get<std::size_t>()) = f["fields"];
  }
  struct Want {
    int frame, command, current, autocontinue;
    float param1, param4, x, y, z;
  };
  const Want want[] = {{0, 16, 1, 1, 0, 0, 47.397742f, 8.545594f, 488},
                       {3, 22, 0, 1, 15, 0, 47.3978f, 8.5457f, 30.5f},
                       {3, 21, 0, 0, 0, 1.25f, 47.3979f, 8.5459f, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const json& item = items[i];
    ASSERT_FALSE(item.is_null());
    EXPECT_EQ(item["frame"], want[i].frame);
    EXPECT_EQ(item["command"], want[i].command);
    EXPECT_EQ(item["current"], want[i].current);
    EXPECT_EQ(item["autocontinue"], want[i].autocontinue);
    EXPECT_EQ(item["param1"].get<double>(), static_cast<double>(want[i].param1));
    EXPECT_EQ(item["param4"].get<double>(), static_cast<double>(want[i].param4));
    EXPECT_EQ(item["x"].get<double>(), static_cast<double>(want[i].x));
    EXPECT_EQ(item["y"].get<double>(), static_cast<double>(want[i].y));
    EXPECT_EQ(item["z"].get<double>(), static_cast<double>(want[i].z));
    EXPECT_EQ(item["target_system"], 1);
    EXPECT_EQ(item["target_component"], 1);
  }
  // Items in file order: none before the request for it.
  int highest = -1;
  for (const auto& f : WithId(frames, 39)) {
    const int seq = f["fields"]["seq"];
    EXPECT_GE(seq, highest);
    highest = std::max(highest, seq);
  }
}

// A mission goes to the vehicle whose heartbeat the agent heard, addressed
// to its ids, each item in the form its request asks for: MISSION_ITEM for
// MISSION_REQUEST, MISSION_ITEM_INT (coordinates as integers, scaled by the
// frame) for MISSION_REQUEST_INT, as current autopilots ask.
TEST_F(MavlinkE2E, AMissionGoesToTheHeardVehicleInTheFormItAsksFor) {
  with_control_ = true;
  struct Case {
    std::string name;
    std::vector<std::string> asks;  // the vehicle's option
    int item;                       // the item message it is sent
  };
  const std::vector<Case> cases = {{"MISSION_REQUEST_INT", {"--mission-int", "1"}, 73},
                                   {"MISSION_REQUEST", {}, 39}};
  const std::string mission =
      "QGC WPL 110\n"
      "0\t1\t0\t16\t0\t0\t0\t0\t47.397742\t8.545594\t488\t1\n"  // global: degrees
      "1\t0\t1\t16\t0\t0\t0\t0\t12.5\t-3.25\t-10\t1\n"         // local: metres
      "2\t0\t2\t183\t9\t1500\t0\t0\t5\t6\t0\t1\n";             // a command's parameters
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = FreePort(SOCK_DGRAM);
    ASSERT_NO_FATAL_FAILURE(PushRunning({{"name", "mav-" + std::to_string(round)},
                                         {"heartbeatEnable", false},
                                         {"endpoints", {{{"type", "udpServer"}, {"address", "127.0.0.1:" + std::to_string(port)}}}}}));
    std::vector<std::string> args = {"udp-send", "127.0.0.1:" + std::to_string(port), "--heartbeat-ms", "200",
                                     "--sysid", "7", "--compid", "3"};
    args.insert(args.end(), c.asks.begin(), c.asks.end());
    Vehicle vehicle(dir_.path(), args);
    ASSERT_TRUE(agent_->WaitForLogged({"found new MAVLink topic", "HEARTBEAT"}, ++round)) << vehicle.Output();
    const auto acks = Control("mission/upload", mission, "mission-" + std::to_string(round), "mav-" + std::to_string(round - 1));
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().message(), "Control sent successfully") << vehicle.Output();
    EXPECT_TRUE(acks.back().success());

    const auto frames = vehicle.Frames();
    ASSERT_FALSE(WithId(frames, 44).empty());
    EXPECT_EQ(WithId(frames, 44).front()["fields"]["target_system"], 7);
    EXPECT_EQ(WithId(frames, 44).front()["fields"]["target_component"], 3);
    EXPECT_TRUE(WithId(frames, c.item == 73 ? 39 : 73).empty()) << "items of the other form";
    std::vector<json> items(3);
    for (const auto& f : WithId(frames, c.item)) {
      items.at(f["fields"]["seq"].get<std::size_t>()) = f["fields"];
    }
    for (const auto& item : items) {
      ASSERT_FALSE(item.is_null());
      EXPECT_EQ(item["target_system"], 7);
      EXPECT_EQ(item["target_component"], 3);
    }
    EXPECT_EQ(items[0]["z"].get<double>(), 488.0);
    EXPECT_EQ(items[1]["z"].get<double>(), -10.0);
    EXPECT_EQ(items[2]["command"], 183);
    EXPECT_EQ(items[2]["param2"].get<double>(), 1500.0);
    if (c.item == 73) {
      // 10^-7 degrees, to the precision of the item's 32-bit float.
      EXPECT_NEAR(items[0]["x"].get<double>(), 473977420, 20);
      EXPECT_NEAR(items[0]["y"].get<double>(), 85455940, 5);
      EXPECT_EQ(items[1]["x"], 125000);  // 10^-4 metres
      EXPECT_EQ(items[1]["y"], -32500);
      EXPECT_EQ(items[2]["x"], 5);
      EXPECT_EQ(items[2]["y"], 6);
    } else {
      EXPECT_EQ(items[0]["x"].get<double>(), static_cast<double>(47.397742f));
      EXPECT_EQ(items[1]["y"].get<double>(), -3.25);
      EXPECT_EQ(items[2]["x"].get<double>(), 5.0);
    }
  }
}

TEST_F(MavlinkE2E, ABroadcastLinkReachesTheVehicleThatAnswersItsSender) {
  if (!::tarvo::testing::InOwnNetworkNamespace()) {
    return;  // ran in a namespace of its own
  }
  ASSERT_EQ(std::system("ip link add mav0 type veth peer name mav1 && ip addr add 10.77.0.1/24 dev mav0 && "
                        "ip addr add 10.77.0.2/24 dev mav1 && ip link set mav0 up && ip link set mav1 up"),
            0);
  // The vehicle hears the broadcast address (a wildcard would collide with
  // the agent's port) and answers the sender.
  Vehicle vehicle(dir_.path(), {"udp-bind", "10.77.0.255:14550", "--heartbeat-ms", "100", "--sysid", "31"});
  ASSERT_TRUE(vehicle.ListeningPort()) << vehicle.Output();
  ASSERT_NO_FATAL_FAILURE(PushRunning(
      {{"heartbeatPeriod", 100}, {"endpoints", {{{"type", "udpBroadcast"}, {"address", "10.77.0.255:14550"}}}}}));
  ASSERT_TRUE(vehicle.WaitForFrames([](const auto& f) { return !WithId(f, 0).empty(); })) << vehicle.Output();
  EXPECT_TRUE(agent_->WaitForLogged({"found new MAVLink topic", "HEARTBEAT"})) << vehicle.Output();
}

}  // namespace
}  // namespace tarvo::kinds::mavlink
