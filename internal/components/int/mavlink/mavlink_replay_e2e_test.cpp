// The "mavlink" kind end to end with a recording: a vehicle of node-mavlink
// replays it at a steady pace, and a subscriber of every name receives it
// whole. A program of its own: its pace is wall time that the other
// end-to-end cases need not wait behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/components/int/mavlink/e2e_test_util.h"
#include "mavwire/commands/dialgen/libgen/libgen.h"
#include "mavwire/definitions/definitions.h"
#include "mavwire/dialect.h"
#include "mavwire/parser.h"
#include "testing/agent_harness_test_util.h"
#include "testing/mavlink/vehicle.h"
#include "testing/support/peer_cache.h"
#include "testing/support/temp_dir.h"
#include "testing/support/udp_socket.h"

namespace tarvo::kinds::mavlink {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::Vehicle;

// The recording's frames per message name, read with the library's own
// parser: what a subscriber of every name must receive per pass.
std::map<std::string, std::size_t> RecordedPerName(const std::string& path, std::set<std::uint32_t>& unknown) {
  struct FileReader final : mavwire::Reader {
    std::string bytes;
    std::size_t at = 0;
    Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
      const std::size_t n = std::min(buffer.size(), bytes.size() - at);
      std::memcpy(buffer.data(), bytes.data() + at, n);
      at += n;
      return n;
    }
  } reader;
  struct NoWriter final : mavwire::Writer {
    Status Write(std::span<const std::uint8_t>) override { return Ok(); }
  } writer;
  reader.bytes = ::tarvo::testing::ReadFile(path);
  ::tarvo::testing::TempDir dir;
  ::tarvo::testing::WriteFile(dir / "common.xml", std::string(mavwire::CommonDefinitions()));
  auto defs = libgen::XMLToFields(dir / "common.xml", {});
  auto dialect = mavwire::NewDialectRT(static_cast<std::uint64_t>(defs->version), std::move(defs->definitions));
  mavwire::ParserConf pc;
  pc.Reader = &reader;
  pc.Writer = &writer;
  pc.D = *dialect;
  pc.OutVersion = mavwire::Version::V2;
  pc.OutSystemId = 1;
  auto parser = mavwire::NewParser(std::move(pc));
  std::map<std::string, std::size_t> out;
  while (true) {
    auto f = (*parser)->Read();
    if (!f) {
      if (f.error().is(mavwire::ParserError)) {
        continue;
      }
      break;
    }
    if (const auto* m = dynamic_cast<const mavwire::DynamicMessage*>((*f)->GetMessage().get())) {
      ++out[m->GetName()];
    } else {
      unknown.insert((*f)->GetMessage()->GetId());
    }
  }
  return out;
}

TEST_F(MavlinkE2E, ARecordingAtASteadyPaceArrivesWholePerName) {
  const std::string recording =
      ::tarvo::testing::PeerCacheDir() + "/mavlink-peers/node_modules/node-mavlink/examples/mavlink-v2-3412-packets.bin";
  ASSERT_TRUE(std::filesystem::exists(recording)) << "node-mavlink is not installed (scripts/install-deps)";
  std::set<std::uint32_t> unknown;
  const auto expected = RecordedPerName(recording, unknown);
  ASSERT_FALSE(expected.empty());

  const int port = FreePort(SOCK_DGRAM);
  ASSERT_NO_FATAL_FAILURE(PushRunning(
      {{"heartbeatEnable", false}, {"endpoints", {{{"type", "udpServer"}, {"address", "127.0.0.1:" + std::to_string(port)}}}}}));
  const auto replay = [&](bool distinct) {
    Vehicle vehicle(dir_.path(), {"udp-send", "127.0.0.1:" + std::to_string(port), "--heartbeat-ms", "0",
                                  "--replay", recording, "--pace-us", "8000", "--distinct", distinct ? "1" : "0"});
    EXPECT_TRUE(Eventually(
        [&] {
          const auto printed = vehicle.Printed();
          return std::any_of(printed.begin(), printed.end(), [](const json& l) { return l.contains("replayed"); });
        },
        60s))
        << vehicle.Output();
  };
  // A first pass of one frame per id defines every name; a subscriber of
  // each counts the whole recording.
  replay(true);
  std::vector<std::string> names;
  for (const auto& [name, count] : expected) {
    names.push_back(name);
  }
  ASSERT_TRUE(::tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind, names));
  std::map<std::string, std::size_t> before;
  for (const auto& name : names) {
    before[name] = Received(name).size();
  }
  replay(false);
  std::map<std::string, std::size_t> got;
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& name : names) {
          got[name] = Received(name).size() - before[name];
        }
        return got == expected;
      },
      30s));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(::tarvo::testing::UDPDrops(port).value_or(1), 0u);
}

}  // namespace
}  // namespace tarvo::kinds::mavlink
