// The component outside the manager, on a registry of its own: what its
// event task logs (debug lines included) for unknown messages and garbage,
// and what it forwards without a subscriber.
#include "internal/components/int/mavlink/component.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/components/int/mavlink/component_test_util.h"
#include "mavwire/frame.h"
#include "mavwire/parser.h"
#include "testing/mavlink/udp_loopback.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::mavlink {
namespace {

using ::tarvo::testing::BoundLoopback;
using ::tarvo::testing::Eventually;

void SendTo(int fd, int port, std::span<const std::uint8_t> bytes) {
  ASSERT_TRUE(::tarvo::testing::SendLoopback(fd, port, bytes));
}

// A MAVLink 2 frame of a message id no dialect of ours holds: written with
// a dialect-less parser, as a raw message.
std::vector<std::uint8_t> UnknownFrame(std::uint8_t seq) {
  struct Keep final : mavwire::Writer {
    std::vector<std::uint8_t> bytes;
    Status Write(std::span<const std::uint8_t> b) override {
      bytes.assign(b.begin(), b.end());
      return Ok();
    }
  } out;
  struct None final : mavwire::Reader {
    Result<std::size_t> Read(std::span<std::uint8_t>) override { return 0; }
  } in;
  mavwire::ParserConf pc;
  pc.Reader = &in;
  pc.Writer = &out;
  pc.OutVersion = mavwire::Version::V2;
  pc.OutSystemId = 4;
  auto parser = mavwire::NewParser(std::move(pc));
  mavwire::FrameV2 frame;
  frame.SequenceId = seq;
  frame.SystemId = 4;
  frame.ComponentId = 1;
  frame.Message = std::make_shared<mavwire::MessageRaw>(60001, std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_TRUE((*parser)->WriteFrame(frame));
  return out.bytes;
}

TEST(MavlinkComponentTest, UnknownIdsAreLoggedOncePerStartGarbageOnlyAtDebugAndEveryFrameForwarded) {
  Standalone s;
  int agent_port = 0;
  ::close(BoundLoopback(agent_port));
  int sink_port = 0;
  const int sink = BoundLoopback(sink_port);
  int vehicle_port = 0;
  const int vehicle = BoundLoopback(vehicle_port);

  ASSERT_TRUE(s.Configure(nlohmann::json{
      {"heartbeatEnable", false},
      {"endpoints",
       {{{"type", "udpServer"}, {"address", "127.0.0.1:" + std::to_string(agent_port)}},
        {{"type", "udpClient"}, {"address", "127.0.0.1:" + std::to_string(sink_port)}}}}}));
  auto& c = s.c;
  auto& ctx = s.ctx;
  auto& out = s.out;
  const auto lines = [&](std::string_view msg) { return ::tarvo::testing::LogEntriesWith(*out, msg).size(); };
  // Subscriptions: refused while stopped, and for a name not seen yet.
  auto refused = c->Subscribe("HEARTBEAT?rate=1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "can't subscribe; component not started: mavlink");
  ASSERT_TRUE(c->Start(ctx));
  ASSERT_TRUE(Eventually([&] { return c->State() == types::v1::ComponentStarted; }));
  refused = c->Subscribe("HEARTBEAT?rate=1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "cant subscribe, no such source HEARTBEAT?rate=1");
  ASSERT_TRUE(c->Stop());
  // One round: garbage, then the unknown frame twice; each is forwarded
  // as it came.
  const auto round = [&](std::uint8_t first_seq) {
    ASSERT_TRUE(c->Start(ctx));
    ASSERT_TRUE(Eventually([&] { return c->State() == types::v1::ComponentStarted; }));
    const std::string garbage(200, '\x55');
    SendTo(vehicle, agent_port, std::span(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()));
    for (std::uint8_t seq = first_seq; seq < first_seq + 2; ++seq) {
      const auto frame = UnknownFrame(seq);
      SendTo(vehicle, agent_port, frame);
      std::vector<std::uint8_t> got(512);
      pollfd p{sink, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1) << s.AllLines();
      const ssize_t n = ::recv(sink, got.data(), got.size(), 0);
      got.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      EXPECT_EQ(got, frame);
    }
    ASSERT_TRUE(c->Stop());
  };
  ASSERT_NO_FATAL_FAILURE(round(0));
  EXPECT_EQ(lines("received unknown MAVlink message"), 1u);
  ASSERT_NO_FATAL_FAILURE(round(2));
  EXPECT_EQ(lines("received unknown MAVlink message"), 2u);
  const auto unknown = ::tarvo::testing::LogEntriesWith(*out, "received unknown MAVlink message").front();
  EXPECT_EQ(unknown["mID"], 60001);
  EXPECT_EQ(unknown["sID"], "04");
  EXPECT_EQ(unknown["level"], "debug");
  // Garbage costs parse errors at debug level only, and nothing is published.
  EXPECT_GT(lines("parse error"), 0u);
  for (const auto& e : ::tarvo::testing::LogEntries(*out)) {
    if (e.value("msg", "") == "parse error") {
      EXPECT_EQ(e["level"], "debug");
    }
  }
  EXPECT_EQ(s.router->routed.load(), 0);
  EXPECT_TRUE(c->GetSourceDefinitions({types::kTreelikeQueryAll, nullptr}).empty());

  ::close(sink);
  ::close(vehicle);
}

}  // namespace
}  // namespace tarvo::kinds::mavlink
