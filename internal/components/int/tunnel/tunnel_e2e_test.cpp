// "tunnel" end to end on the agent harness, inside a network namespace of
// its own with only loopback: one agent plays both roles, its tunnel client
// naming the agent's own robot, so that the call of "start" takes the local
// route to the same component's host. The target is a socat echo server.
// Stacks of another kind stand in for the far robot on the other side of
// the platform.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/devio/net.h"
#include "corelib/devio/stream.h"
#include "internal/components/int/tunnel/component.h"
#include "internal/components/int/tunnel/messages.h"
#include "internal/shared/process/process.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/testpeers/peer_process.h"
#include "protoshelf/placemat/v1/placemat.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/support/network_namespace.h"
#include "testing/support/process_resources.h"
#include "testing/tunnel/tunnel_peers.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVO_ADDRESS_SANITIZER 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace tarvo::kinds::tunnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::tunnel::EchoTarget;

// The client waits 5 s before its first run; the set-up on loopback then
// takes well under a second.
constexpr auto kTunnelUp = 30s;

// A TCP port on 127.0.0.1 that the system gave out a moment ago.
int SystemChosenPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The bytes this process's heap holds for it now: what the resident memory
// check below reads. (The sanitizer keeps what was freed for a while before
// the memory is used again, up to 256 MiB, so the resident size lags far
// behind what is held.)
std::size_t HeapInUse() {
#if TARVO_ADDRESS_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  return ::mallinfo2().uordblks;
#endif
}

// The most the heap held above what it held at the start, sampled every
// 20 ms until Stop.
class HeapGrowth {
 public:
  HeapGrowth() : before_(HeapInUse()), most_(before_), sampler_([this] {
    while (sampling_) {
      most_ = std::max(most_.load(), HeapInUse());
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~HeapGrowth() { (void)Stop(); }
  HeapGrowth(const HeapGrowth&) = delete;
  HeapGrowth& operator=(const HeapGrowth&) = delete;

  std::size_t Stop() {
    sampling_ = false;
    if (sampler_.joinable()) {
      sampler_.join();
    }
    return most_ - before_;
  }

 private:
  const std::size_t before_;
  std::atomic<std::size_t> most_;
  std::atomic<bool> sampling_{true};
  std::thread sampler_;
};

std::string RandomBytes(std::size_t n) {
  std::mt19937_64 rng(n);
  std::string out(n, '\0');
  for (auto& c : out) {
    c = static_cast<char>(rng());
  }
  return out;
}

// The far client's side, on the agent's own stack: an offer with a "data"
// channel and every candidate, as a tunnel client makes it.
struct FarClient {
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<webrtc::DataChannel> data;
  json request;

  static std::unique_ptr<FarClient> Offer(const std::string& address) {
    auto far = std::make_unique<FarClient>();
    auto pc = webrtc::PeerConnection::New({}, logging::Nop());
    EXPECT_TRUE(pc.has_value());
    if (!pc) {
      return nullptr;
    }
    far->pc = *pc;
    auto data = far->pc->CreateDataChannel("data", {});
    EXPECT_TRUE(data.has_value());
    far->data = data ? *data : nullptr;
    auto offer = far->pc->CreateOffer();
    EXPECT_TRUE(offer.has_value() && far->pc->SetLocalDescription(*offer).has_value());
    EXPECT_TRUE(far->pc->WaitGatheringComplete(Context::Background(), 20s).has_value());
    Request request{.Address = address, .SDP = {}, .Candidates = {}};
    request.SDP = FromSessionDescription(*far->pc->LocalDescription());
    for (const auto& c : far->pc->LocalCandidates()) {
      if (auto parsed = FromAttribute(c.Candidate)) {
        request.Candidates.push_back(*parsed);
      }
    }
    far->request = json::parse(EncodeRequest(request));
    return far;
  }

  // Applies the host's tunnel response.
  bool Apply(const std::string& payload) {
    auto response = DecodeResponse(payload);
    if (!response) {
      return false;
    }
    auto answer = ToSessionDescription(response->SDP);
    if (!answer || !pc->SetRemoteDescription(*answer)) {
      return false;
    }
    for (const auto& c : response->Candidates) {
      if (!pc->AddICECandidate(ToAttribute(c), 0)) {
        return false;
      }
    }
    return true;
  }
};

// A target whose dials hang: it listens with room for one connection in
// its queue and never accepts, so the probe of "start" gets in and every
// later dial waits until its time-out.
class HangingTarget {
 public:
  HangingTarget() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "the hanging target could not listen";
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~HangingTarget() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  HangingTarget(const HangingTarget&) = delete;
  HangingTarget& operator=(const HangingTarget&) = delete;
  const std::string& Address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

class TunnelE2E : public ::testing::Test {
 protected:
  // False outside the namespace: the case ran in a child there.
  bool Enter() {
    if (!tarvo::testing::InOwnNetworkNamespace()) {
      return false;
    }
    webrtc::UseLoopbackOnlyForTests(true);
    auto agent = AgentHarness::Start();
    EXPECT_TRUE(agent.has_value()) << agent.error().what();
    if (!agent) {
      return false;
    }
    agent_ = std::move(*agent);
    agent_->RegisterIdentity("token-1");
    return true;
  }

  void TearDown() override {
    agent_.reset();
    echoEnd_();  // socat's whole group, the children of each connection included
    echo_.reset();
  }

  // socat echoing every connection on 127.0.0.1; the address.
  std::string StartEcho() {
    const int port = SystemChosenPort();
    auto socat = process::Process::Start(
        {.Argv = {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"},
         .NewProcessGroup = true});
    EXPECT_TRUE(socat.has_value()) << socat.error().what();
    if (!socat) {
      return "";
    }
    echo_ = std::move(*socat);
    std::tie(echoCtx_, echoEnd_) = WithCancel(Context::Background());
    echo_->BindContext(echoCtx_);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(Eventually([&] { return devio::DialTCP(Context::Background(), address, devio::Family::kAny, 1s).has_value(); },
                           tarvo::testing::kTestWait));
    return address;
  }

  // The telemetry sender takes what reaches the platform.
  json Sender() {
    return {{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", agent_->platform().grpc_address()}}}};
  }

  Status PushTunnel(const json& clients, const std::string& version = "1") {
    return agent_->PushSettings(
        {Sender(), {{"id", "tunnel"}, {"enabled", true}, {"settings", {{"clients", clients}}}}}, version);
  }

  std::shared_ptr<C> Instance() { return tarvo::testing::FindInstance<C>(agent_->context(), "tunnel"); }

  json StatusNow() {
    auto c = Instance();
    return c != nullptr ? json::parse(c->StatusRecord()) : json();
  }

  // Waits until the status holds what `accept` takes; the last status read.
  json WaitForStatus(const std::function<bool(const json&)>& accept, std::chrono::milliseconds within = kTunnelUp) {
    json last;
    (void)Eventually(
        [&] {
          last = StatusNow();
          return last.is_object() && accept(last);
        },
        within);
    return last;
  }

  static std::size_t HostConnections(const json& status) {
    std::size_t n = 0;
    for (const auto& [id, host] : status["hosts"].items()) {
      n += host.value("connections", 0U);
    }
    return n;
  }

  // The local address of the client "echo" once its tunnel is up.
  std::string WaitForTunnel() {
    const json status = WaitForStatus([](const json& s) {
      return s["clients"].contains("echo") && s["clients"]["echo"]["connections"] == 1 && HostConnections(s) == 1;
    });
    EXPECT_EQ(status["clients"]["echo"]["connections"], 1) << status.dump();
    const std::string client = status["clients"]["echo"].value("client", "");
    EXPECT_TRUE(client.starts_with("localhost:")) << status.dump();
    return "127.0.0.1:" + client.substr(client.find(':') + 1);
  }

  // Sends bytes through the tunnel and reads the echo back, both at once.
  static void RoundTrip(devio::Stream& stream, const std::string& bytes) {
    stream.SetWriteDeadline(std::chrono::steady_clock::now() + 60s);
    std::thread writer([&] {
      for (std::size_t at = 0; at < bytes.size(); at += 65536) {
        ASSERT_TRUE(stream.Write(std::string_view(bytes).substr(at, 65536)).has_value());
      }
    });
    std::string back;
    back.reserve(bytes.size());
    std::string buffer(65536, '\0');
    stream.SetReadDeadline(std::chrono::steady_clock::now() + 60s);
    while (back.size() < bytes.size()) {
      auto n = stream.Read(std::span<char>(buffer.data(), buffer.size()));
      if (!n) {
        ADD_FAILURE() << "read after " << back.size() << " bytes: " << n.error().what();
        break;
      }
      back.append(buffer, 0, *n);
    }
    writer.join();
    EXPECT_EQ(back.size(), bytes.size());
    EXPECT_TRUE(back == bytes) << "the bytes that came back differ";
  }

  json EchoClient(const std::string& target) {
    return {{"echo",
             {{"address", target},
              {"callsign", agent_->callsign()},
              {"project", AgentHarness::kProject},
              {"port", "0"}}}};
  }

  // A peer of another stack, from a script of testing/tunnel.
  static Result<std::unique_ptr<webrtc::testpeers::PeerProcess>> StartPeer(const std::string& script,
                                                                           const json& argument) {
    // The peer runner takes its scripts beside its own.
    return webrtc::testpeers::PeerProcess::Start(
        std::filesystem::relative(std::filesystem::path(TARVO_TUNNEL_PEERS_DIR) / script, TARVO_WEBRTC_PEERS_DIR),
        argument, "werift");
  }

  std::unique_ptr<AgentHarness> agent_;
  std::unique_ptr<process::Process> echo_;
  Context echoCtx_;
  CancelFunc echoEnd_;
};

TEST_F(TunnelE2E, BothRolesCarryTenMebibytesAndCountEveryChannel) {
  if (!Enter()) {
    return;
  }
  const std::string target = StartEcho();
  ASSERT_TRUE(PushTunnel(EchoClient(target)).has_value());
  ASSERT_TRUE(agent_->WaitForState("tunnel:tunnel", "running"));
  const std::string local = WaitForTunnel();

  auto first = devio::DialTCP(Context::Background(), local, devio::Family::kAny, 5s);
  ASSERT_TRUE(first.has_value()) << first.error().what();
  RoundTrip(**first, RandomBytes(10 * 1024 * 1024));

  auto second = devio::DialTCP(Context::Background(), local, devio::Family::kAny, 5s);
  ASSERT_TRUE(second.has_value()) << second.error().what();
  RoundTrip(**second, "second connection");
  const json both = WaitForStatus(
      [](const json& s) { return s["clients"]["echo"]["connections"] == 3 && HostConnections(s) == 3; }, 10s);
  EXPECT_EQ(both["clients"]["echo"]["connections"], 3) << both.dump();
  EXPECT_EQ(HostConnections(both), 3U) << both.dump();
  EXPECT_EQ(both["clients"]["echo"]["host"],
            agent_->callsign() + "." + AgentHarness::kProject + "(" + target + ")");

  // The record reaches the platform while "status" has a subscriber.
  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "tunnel", {"status"}));
  const json published = tarvo::testing::WaitForLast(agent_->platform(), "tunnel", "status", [](const json& s) {
    return s.contains("hosts") && s.contains("clients") && s["clients"].contains("echo");
  });
  EXPECT_EQ(published["hosts"].size(), 1U) << published.dump();
}

// The robot's network must not reach the far robot's target: the client
// listens on loopback alone unless its settings name another address.
TEST_F(TunnelE2E, TheClientListensOnLoopbackUnlessItsSettingsNameAnotherAddress) {
  if (!Enter()) {
    return;
  }
  // An address of the robot's network, in the test's own namespace.
  auto ip = process::Process::Start({.Argv = {"ip", "addr", "add", "10.77.0.1/32", "dev", "lo"}});
  ASSERT_TRUE(ip.has_value()) << ip.error().what();
  const auto added = (*ip)->Wait();
  ASSERT_TRUE(added.Exited && added.Code == 0);
  const std::string target = StartEcho();

  struct Case {
    std::string bind;  // none: the default
    bool reachable;
  };
  int version = 0;
  for (const Case& c : {Case{"", false}, Case{"0.0.0.0", true}}) {
    SCOPED_TRACE(c.bind);
    json clients = EchoClient(target);
    if (!c.bind.empty()) {
      clients["echo"]["bind"] = c.bind;
    }
    ASSERT_TRUE(PushTunnel(clients, std::to_string(++version)).has_value());
    const std::string local = WaitForTunnel();
    auto conn = devio::DialTCP(Context::Background(), local, devio::Family::kAny, 5s);
    ASSERT_TRUE(conn.has_value()) << conn.error().what();
    RoundTrip(**conn, "over loopback");
    const std::string outside = "10.77.0.1" + local.substr(local.find(':'));
    auto other = devio::DialTCP(Context::Background(), outside, devio::Family::kAny, 5s);
    EXPECT_EQ(other.has_value(), c.reachable) << outside;
    if (other) {
      RoundTrip(**other, "over the robot's network");
    }
    ASSERT_TRUE(agent_->PushSettings(json::array({Sender()}), std::to_string(++version)).has_value());
    ASSERT_TRUE(agent_->WaitForGone("tunnel:tunnel"));
  }
}

TEST_F(TunnelE2E, RemovedComponentClosesItsHostAndGivesBackThreadsAndDescriptors) {
  if (!Enter()) {
    return;
  }
  const std::string target = StartEcho();
  // One session first: the media framework's process-wide threads stay.
  int version = 0;
  const auto session = [&] {
    ASSERT_TRUE(PushTunnel(EchoClient(target), std::to_string(++version)).has_value());
    ASSERT_TRUE(agent_->WaitForState("tunnel:tunnel", "running"));
    const std::string local = WaitForTunnel();
    auto conn = devio::DialTCP(Context::Background(), local, devio::Family::kAny, 5s);
    ASSERT_TRUE(conn.has_value()) << conn.error().what();
    RoundTrip(**conn, RandomBytes(100000));
    ASSERT_TRUE(agent_->PushSettings(json::array({Sender()}), std::to_string(++version)).has_value());
    ASSERT_TRUE(agent_->WaitForGone("tunnel:tunnel"));
    // The tunnelled connection ends with the component.
    std::string buffer(16, '\0');
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto read = (*conn)->Read(std::span<char>(buffer.data(), buffer.size()));
    EXPECT_TRUE(!read.has_value() && read.error().is(devio::ErrEndOfStream));
  };
  session();
  const auto baseline = tarvo::testing::ProcessResources::Now();
  session();
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

TEST_F(TunnelE2E, ClosedChannelsResumeAndAnEndedTargetIsDialledAgain) {
  if (!Enter()) {
    return;
  }
  EchoTarget target;
  ASSERT_TRUE(PushTunnel(EchoClient(target.Address())).has_value());
  const std::string local = WaitForTunnel();
  // The host's probe of the address, then the channel "data".
  ASSERT_TRUE(Eventually([&] { return target.Connections() == 2; }));

  auto conn = devio::DialTCP(Context::Background(), local, devio::Family::kAny, 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().what();
  RoundTrip(**conn, "one");
  ASSERT_EQ(target.Connections(), 3U);
  EXPECT_EQ(target.Received(2), "one");

  // The target ends the connection: the host closes that channel and
  // forgets the pair, while the local connection stays.
  target.End(2);
  const json closed = WaitForStatus(
      [](const json& s) { return s["clients"]["echo"]["connections"] == 1 && HostConnections(s) == 1; }, 10s);
  ASSERT_EQ(closed["clients"]["echo"]["connections"], 1) << closed.dump();

  // The next bytes open a channel of the same label, and the host dials
  // the target anew for it; they come back whole and in order.
  const std::string more = RandomBytes(300000);
  RoundTrip(**conn, more);
  ASSERT_EQ(target.Connections(), 4U);
  EXPECT_TRUE(target.Received(3) == more);
  const json resumed = WaitForStatus([](const json& s) { return HostConnections(s) == 2; }, 10s);
  EXPECT_EQ(resumed["clients"]["echo"]["connections"], 2) << resumed.dump();
}

TEST_F(TunnelE2E, StartAnswersBadRequestsBeforeAnyWebRTCWorkAndAFarClientConnects) {
  if (!Enter()) {
    return;
  }
  EchoTarget target;
  ASSERT_TRUE(PushTunnel(json::object()).has_value());
  ASSERT_TRUE(agent_->WaitForState("tunnel:tunnel", "running"));
  auto far = FarClient::Offer(target.Address());
  ASSERT_NE(far, nullptr);

  const int closedPort = SystemChosenPort();
  json nowhere = far->request;
  nowhere["address"] = "127.0.0.1:" + std::to_string(closedPort);
  json named = far->request;
  named["sdp"]["type"] = "offer";
  json empty = far->request;
  empty["candidates"] = json::array();
  struct Case {
    const char* name;
    std::string payload;
    std::vector<types::CallableResultStatus> statuses;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"nothing listens", nowhere.dump(), {types::CallableStatusFailed}, "dial failed: "},
      {"kind as a name", named.dump(), {types::CallableStatusFailed},
       R"(invalid request: json: cannot unmarshal string "offer" into field "type" of an integer type)"},
      {"no JSON", "{", {types::CallableStatusFailed}, "invalid request: "},
      {"no candidates", empty.dump(), {types::CallableStatusProgress, types::CallableStatusFailed},
       "start webrtc failed: candidates are empty"},
  };
  for (const auto& c : cases) {
    auto responses = agent_->Call("tunnel", "start", c.payload, 30s);
    ASSERT_TRUE(responses.has_value()) << c.name << ": " << responses.error().what();
    ASSERT_EQ(responses->size(), c.statuses.size()) << c.name;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_EQ((*responses)[i].Status, c.statuses[i]) << c.name;
    }
    EXPECT_TRUE(responses->back().Msg.starts_with(c.failure)) << c.name << ": " << responses->back().Msg;
  }
  EXPECT_TRUE(Instance()->HostIDs().empty());
  // A refused request is logged with its cause.
  EXPECT_TRUE(agent_->WaitForLogged({"invalid request", "into field", "of an integer type"}));

  // A refused candidate is logged and the others are added.
  json refused = far->request;
  refused["candidates"].insert(refused["candidates"].begin(),
                               json::parse(EncodeRequest({.Address = "",
                                                          .SDP = {},
                                                          .Candidates = {Candidate{.Foundation = "x",
                                                                                   .Address = "not an address"}}}))
                                   ["candidates"][0]);
  auto responses = agent_->Call("tunnel", "start", refused.dump(), 30s);
  ASSERT_TRUE(responses.has_value()) << responses.error().what();
  ASSERT_EQ(responses->size(), 2U);
  EXPECT_EQ((*responses)[0].Status, types::CallableStatusProgress);
  EXPECT_EQ((*responses)[0].Msg, "Setting up WebRTC connection");
  EXPECT_EQ((*responses)[1].Status, types::CallableStatusSuccess) << (*responses)[1].Msg;
  EXPECT_TRUE(agent_->WaitForLogged({"failed to add candidate"}));
  auto answer = DecodeResponse((*responses)[1].Payload);
  ASSERT_TRUE(answer.has_value()) << answer.error().what();
  EXPECT_EQ(answer->ID.size(), 20U);
  EXPECT_EQ(answer->SDP.Kind, 3);
  ASSERT_EQ(Instance()->HostIDs(), std::vector<std::string>{answer->ID});

  // The far client connects: its "data" channel is a pair of the host too.
  const std::size_t probed = target.Connections();
  ASSERT_TRUE(far->Apply((*responses)[1].Payload));
  ASSERT_TRUE(Eventually([&] { return target.Connections() == probed + 1; }, kTunnelUp));
  EXPECT_EQ(WaitForStatus([](const json& s) { return HostConnections(s) == 1; })["hosts"][answer->ID]["address"],
            target.Address());

  // The far side goes: the host, which sends on, hears nothing back, so
  // its connection fails; the host is closed with its TCP connection and
  // leaves the table.
  far->pc->Close();
  EXPECT_TRUE(Eventually(
      [&] {
        (void)target.Send(probed, "anyone there?");
        return Instance()->HostIDs().empty();
      },
      kTunnelUp));
  EXPECT_TRUE(Eventually([&] { return target.Send(probed, "x") == false; }, 10s))
      << "the host's TCP connection to the target stays open";
}

TEST_F(TunnelE2E, AFarClientOfAnotherStackCarriesBytesBothWays) {
  if (!Enter()) {
    return;
  }
  EchoTarget target;
  ASSERT_TRUE(PushTunnel(json::object()).has_value());
  ASSERT_TRUE(agent_->WaitForState("tunnel:tunnel", "running"));
  auto far = StartPeer("werift_tunnel_client.js", {{"address", target.Address()}});
  ASSERT_TRUE(far.has_value()) << far.error().what();
  auto request = (*far)->Next("request", kTunnelUp);
  ASSERT_TRUE(request.has_value());
  const json& sent = (*request)["request"];
  EXPECT_EQ(sent["sdp"]["type"], 1);
  ASSERT_FALSE(sent["candidates"].empty());
  EXPECT_EQ(sent["candidates"][0]["protocol"], 1);
  EXPECT_EQ(sent["candidates"][0]["type"], 1);

  auto responses = agent_->Call("tunnel", "start", sent.dump(), 30s);
  ASSERT_TRUE(responses.has_value()) << responses.error().what();
  ASSERT_EQ(responses->back().Status, types::CallableStatusSuccess) << responses->back().Msg;
  (*far)->Send({{"cmd", "answer"}, {"response", json::parse(responses->back().Payload)}});
  const std::size_t probed = target.Connections();
  ASSERT_TRUE(Eventually([&] { return target.Connections() == probed + 1; }, kTunnelUp));  // "data"

  (*far)->Send({{"cmd", "open"}, {"label", "127.0.0.1:5555"}});
  ASSERT_TRUE((*far)->Next("open", kTunnelUp).has_value());
  (*far)->Send({{"cmd", "send"}, {"label", "127.0.0.1:5555"}, {"text", "to the target"}});
  ASSERT_TRUE(Eventually([&] { return target.Received(probed + 1) == "to the target"; }, kTunnelUp));
  auto echoed = (*far)->Next("data", kTunnelUp);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ((*echoed)["text"], "to the target");
  ASSERT_TRUE(target.Send(probed + 1, "from the target"));
  auto pushed = (*far)->Next("data", kTunnelUp);
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ((*pushed)["text"], "from the target");
}

// A werift client asks this agent's host for a tunnel to the target; the
// far client's process once its "data" channel is up.
std::unique_ptr<webrtc::testpeers::PeerProcess> StartFarClient(AgentHarness& agent, const std::string& target,
                                                              const std::function<Result<std::unique_ptr<webrtc::testpeers::PeerProcess>>(const json&)>& start) {
  auto far = start({{"address", target}});
  EXPECT_TRUE(far.has_value()) << far.error().what();
  if (!far) {
    return nullptr;
  }
  auto request = (*far)->Next("request", kTunnelUp);
  EXPECT_TRUE(request.has_value());
  if (!request) {
    return nullptr;
  }
  auto responses = agent.Call("tunnel", "start", (*request)["request"].dump(), 30s);
  EXPECT_TRUE(responses.has_value() && responses->back().Status == types::CallableStatusSuccess);
  if (!responses || responses->back().Status != types::CallableStatusSuccess) {
    return nullptr;
  }
  (*far)->Send({{"cmd", "answer"}, {"response", json::parse(responses->back().Payload)}});
  return std::move(*far);
}

// One peer that opens channel after channel takes no more of the host than
// its bound: the channels past it are refused and closed, the target sees
// no connection for them, and the admitted ones are copied by one task, not
// a thread each.
TEST_F(TunnelE2E, AHostCarriesAtMostItsBoundOfChannelsAndCopiesThemWithoutAThreadEach) {
  if (!Enter()) {
    return;
  }
  constexpr std::size_t kMax = 4;
  EchoTarget target;
  ASSERT_TRUE(agent_
                  ->PushSettings({Sender(),
                                  {{"id", "tunnel"},
                                   {"enabled", true},
                                   {"settings", {{"clients", json::object()}, {"maxChannelsPerHost", kMax}}}}})
                  .has_value());
  ASSERT_TRUE(agent_->WaitForState("tunnel:tunnel", "running"));
  auto far = StartFarClient(*agent_, target.Address(), [](const json& a) { return StartPeer("werift_tunnel_client.js", a); });
  ASSERT_NE(far, nullptr);
  const std::size_t probed = 1;
  ASSERT_TRUE(Eventually([&] { return target.Connections() == probed + 1; }, kTunnelUp));  // "data"

  // Every thread of the process but gRPC's pools, which come and go with
  // the platform's calls.
  const auto counted = [](std::string_view name) { return !tarvo::testing::IsGrpcPoolThread(name); };
  const auto baseline = tarvo::testing::ProcessResources::Now(counted);

  // "data" and three more fill the bound; the next three are refused.
  std::vector<std::string> labels;
  for (int i = 0; i < 6; ++i) {
    labels.push_back("127.0.0.1:" + std::to_string(6000 + i));
    far->Send({{"cmd", "open"}, {"label", labels.back()}});
  }
  std::set<std::string> closed;
  for (int i = 0; i < 3; ++i) {
    auto event = far->Next("closed", kTunnelUp);
    ASSERT_TRUE(event.has_value()) << "only " << closed.size() << " channels were refused";
    closed.insert((*event)["label"].get<std::string>());
  }
  EXPECT_TRUE(agent_->WaitForLogged({"channel refused", "too many channels: a host carries at most 4"}, 3));
  std::vector<std::string> admitted;
  for (const auto& label : labels) {
    if (!closed.contains(label)) {
      admitted.push_back(label);
    }
  }
  ASSERT_EQ(admitted.size(), 3U);
  for (const auto& label : admitted) {
    far->Send({{"cmd", "send"}, {"label", label}, {"text", "via " + label}});
  }
  std::set<std::string> echoed;
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    auto data = far->Next("data", kTunnelUp);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ((*data)["text"], "via " + (*data)["label"].get<std::string>());
    echoed.insert((*data)["label"].get<std::string>());
  }
  EXPECT_EQ(echoed, std::set<std::string>(admitted.begin(), admitted.end()));
  EXPECT_EQ(target.Connections(), probed + kMax) << "a refused channel dialled the target";
  EXPECT_EQ(HostConnections(WaitForStatus([&](const json& st) { return HostConnections(st) == kMax; }, 10s)), kMax);
  const auto threads = tarvo::testing::ThreadsByName();
  EXPECT_LE(threads.contains("tunnel-copy") ? threads.at("tunnel-copy") : 0U, 1U) << "one copy task for the host";
  EXPECT_EQ(threads.contains("tunnel-pair") ? threads.at("tunnel-pair") : 0U, 0U) << "no pairing left running";

  // Many more channels, all refused: none keeps a thread of the stack (nor
  // anything else). The admitted channels cost the stack two threads each
  // (its sending and receiving streams); the host's writer and copy tasks
  // and the pool's idle threads fit in the rest of the slack.
  constexpr int kRefused = 40;
  for (int i = 0; i < kRefused; ++i) {
    far->Send({{"cmd", "open"}, {"label", "127.0.0.1:" + std::to_string(6100 + i)}});
  }
  for (int i = 0; i < kRefused; ++i) {
    ASSERT_TRUE(far->Next("closed", kTunnelUp).has_value()) << "only " << i << " more channels were refused";
  }
  EXPECT_EQ(target.Connections(), probed + kMax) << "a refused channel dialled the target";
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline, 20s, {.threads = 2 * (kMax - 1) + 4, .fds = 4 * kMax + 8},
                                             counted));
  // The admitted channels still carry bytes.
  far->Send({{"cmd", "send"}, {"label", admitted.back()}, {"text", "still there"}});
  auto data = far->Next("data", kTunnelUp);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ((*data)["text"], "still there");
}

// A target that takes its connection and never reads it: what the far
// client sends on that channel waits for it only up to a bound, then the
// channel and the connection are closed with the reason logged. Meanwhile
// another channel of the same host still carries bytes both ways, and the
// agent's memory stays flat.
TEST_F(TunnelE2E, AStalledTargetHoldsABoundedShareOfWhatComesAndHoldsUpNoOtherChannel) {
  if (!Enter()) {
    return;
  }
  EchoTarget target;
  ASSERT_TRUE(PushTunnel(json::object()).has_value());
  ASSERT_TRUE(agent_->WaitForState("tunnel:tunnel", "running"));
  auto far = StartFarClient(*agent_, target.Address(), [](const json& a) { return StartPeer("werift_tunnel_client.js", a); });
  ASSERT_NE(far, nullptr);
  const std::size_t probed = 1;
  ASSERT_TRUE(Eventually([&] { return target.Connections() == probed + 1; }, kTunnelUp));  // "data"
  const std::string stalled = "127.0.0.1:7100";
  const std::string live = "127.0.0.1:7101";
  target.LeaveUnread(probed + 1);
  for (const auto& label : {stalled, live}) {
    far->Send({{"cmd", "open"}, {"label", label}});
    ASSERT_TRUE(far->Next("open", kTunnelUp).has_value()) << label;
    ASSERT_TRUE(Eventually([&] { return target.Connections() == probed + (label == stalled ? 2 : 3); }, kTunnelUp));
  }

  HeapGrowth growth;
  // 32 MiB as fast as the far client sends, far more than the target's
  // buffers take; then a few bytes on the other channel, which the far
  // client sends after them.
  far->Send({{"cmd", "send"}, {"label", stalled}, {"text", std::string(64 * 1024, 's')}, {"repeat", 512}});
  far->Send({{"cmd", "send"}, {"label", live}, {"text", "past the stalled one"}});
  // The few bytes leave the far client only after the 32 MiB queued before
  // them have crossed the connection (the host drops what comes for the
  // closed channel): a minute or more on a busy machine. A host held up by
  // the stalled target would stop taking them and never echo.
  auto echoed = far->Next("data", 240s);
  auto closed = far->Next("closed", kTunnelUp);
  const std::size_t grew = growth.Stop();
  ASSERT_TRUE(echoed.has_value()) << "the stalled target held up the host's other channel";
  EXPECT_EQ((*echoed)["label"], live);
  EXPECT_EQ((*echoed)["text"], "past the stalled one");
  ASSERT_TRUE(closed.has_value()) << "the stalled target's channel stayed open";
  EXPECT_EQ((*closed)["label"], stalled);
  EXPECT_TRUE(agent_->WaitForLogged(
      {"channel closed", "\"label\":\"" + stalled + "\"", "more than 1048576 bytes wait for it"}));
  EXPECT_LT(grew, std::size_t{8} << 20) << "what came for the stalled target piled up: " << (grew >> 20) << " MiB more";
  // The stalled target's connection is closed; the live one still echoes.
  EXPECT_TRUE(Eventually([&] { return !target.Send(probed + 1, "x"); }, 10s)) << "the stalled connection stays open";
  far->Send({{"cmd", "send"}, {"label", live}, {"text", "and again"}});
  auto again = far->Next("data", kTunnelUp);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["text"], "and again");
}

// The client's side of the same: a local program that sends through the
// tunnel and never reads what comes back holds a bounded share of it, then
// its connection is closed with the reason logged; another local connection
// of the same client goes on carrying bytes both ways.
TEST_F(TunnelE2E, ALocalConnectionThatNeverReadsHoldsABoundedShareAndHoldsUpNoOtherConnection) {
  if (!Enter()) {
    return;
  }
  const std::string target = StartEcho();
  ASSERT_TRUE(PushTunnel(EchoClient(target)).has_value());
  const std::string local = WaitForTunnel();
  auto stalled = devio::DialTCP(Context::Background(), local, devio::Family::kAny, 5s);
  ASSERT_TRUE(stalled.has_value()) << stalled.error().what();
  auto live = devio::DialTCP(Context::Background(), local, devio::Family::kAny, 5s);
  ASSERT_TRUE(live.has_value()) << live.error().what();
  RoundTrip(**live, "before");

  HeapGrowth growth;
  // 32 MiB out, echoed back to a connection that reads none of it; the
  // writes fail once the client has closed it.
  (*stalled)->SetWriteDeadline(std::chrono::steady_clock::now() + 60s);
  const std::string chunk(64 * 1024, 'c');
  bool closed = false;
  for (int i = 0; i < 512 && !closed; ++i) {
    closed = !(*stalled)->Write(chunk).has_value();
  }
  RoundTrip(**live, "past the stalled one");
  const std::size_t grew = growth.Stop();
  EXPECT_TRUE(agent_->WaitForLogged({"connection closed", "more than 1048576 bytes wait for it"}));
  EXPECT_LT(grew, std::size_t{8} << 20)
      << "what came back for the stalled connection piled up: " << (grew >> 20) << " MiB more";
  // What the connection's buffers took, then its end.
  std::string buffer(65536, '\0');
  (*stalled)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  Result<std::size_t> read = 0;
  while (read) {
    read = (*stalled)->Read(std::span<char>(buffer.data(), buffer.size()));
  }
  EXPECT_TRUE(read.error().is(devio::ErrEndOfStream)) << "the stalled connection stays open: " << read.error().what();
}

// While its target's dial hangs a channel holds what its client sends only
// up to a bound; past it the channel is closed and the bytes are let go.
TEST_F(TunnelE2E, AChannelWhoseTargetHangsHoldsABoundedShareOfWhatComesAndIsThenClosed) {
  if (!Enter()) {
    return;
  }
  HangingTarget target;
  ASSERT_TRUE(PushTunnel(json::object()).has_value());
  ASSERT_TRUE(agent_->WaitForState("tunnel:tunnel", "running"));
  auto far = StartFarClient(*agent_, target.Address(), [](const json& a) { return StartPeer("werift_tunnel_client.js", a); });
  ASSERT_NE(far, nullptr);
  const std::string label = "127.0.0.1:7000";
  far->Send({{"cmd", "open"}, {"label", label}});
  ASSERT_TRUE(far->Next("open", kTunnelUp).has_value());
  // 1.5 MiB, more than a channel may hold while it waits (and soon sent,
  // well within the dial's time-out).
  far->Send({{"cmd", "send"}, {"label", label}, {"text", std::string(64 * 1024, 'x')}, {"repeat", 24}});
  auto closed = far->Next("closed", kTunnelUp);
  ASSERT_TRUE(closed.has_value()) << "the channel kept everything while its dial hung";
  EXPECT_EQ((*closed)["label"], label);
  EXPECT_EQ(agent_->Logged({"channel setup failed", "dial failed", "\"label\":\"" + label + "\""}), 0U)
      << "closed by its dial's time-out, not by the bound";
  EXPECT_TRUE(agent_->WaitForLogged({"channel setup failed", "more than 1048576 bytes came before the target was connected"}));
  // The dial still ends by its time-out, and the pair is not made.
  EXPECT_TRUE(agent_->WaitForLogged({"channel setup failed", "dial failed"}, 1, 30s));
  EXPECT_EQ(HostConnections(StatusNow()), 0U);
}

// A client naming another robot: its call of "start" leaves through the
// service sender for the platform, which hands it to the far robot (a
// werift host here) and brings back its progress, its return and its
// result, in that order.
TEST_F(TunnelE2E, AFarHostOfAnotherStackAnswersThroughThePlatform) {
  if (!Enter()) {
    return;
  }
  namespace pb = ::placemat::v1;
  constexpr const char* kCalls = "/placemat.v1.ServiceCaller/CallServices";
  auto& platform = agent_->platform();
  pb::ResponseChannelMessage heartbeat;
  heartbeat.mutable_heartbeat();
  ASSERT_TRUE(platform.KeepAlive(kCalls, heartbeat, 1s).has_value());
  pb::ReceiverRecords records;
  records.add_records()->set_project(AgentHarness::kProject);
  records.mutable_records(0)->set_callsign("other");
  ASSERT_TRUE(platform.SetReply("/placemat.v1.ServiceCaller/ListKnownReceivers", records).has_value());

  EchoTarget target;
  const json clients = {{"far",
                         {{"address", "10.1.2.3:8080"},
                          {"callsign", "other"},
                          {"project", AgentHarness::kProject},
                          {"port", "0"}}}};
  ASSERT_TRUE(agent_
                  ->PushSettings({Sender(),
                                  {{"id", "service-sender"}, {"enabled", true}, {"settings", {{"name", "tx"}}}},
                                  {{"id", "tunnel"}, {"enabled", true}, {"settings", {{"clients", clients}}}}})
                  .has_value());

  // The call as the platform receives it.
  std::optional<pb::ServiceRequest> call;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& message : platform.Received<pb::RequestChannelMessage>(kCalls)) {
          for (const auto& request : message.requests().requests()) {
            call = request;
          }
        }
        return call.has_value();
      },
      kTunnelUp));
  const auto& path = call->header().source().path();
  EXPECT_EQ(path.project(), AgentHarness::kProject);
  EXPECT_EQ(path.callsign(), "other");
  EXPECT_EQ(path.component(), "tunnel");
  EXPECT_EQ(path.topic(), "start");
  EXPECT_EQ(call->uid().hash().size(), 20U);
  const json request = json::parse(call->payload());
  EXPECT_EQ(request["address"], "10.1.2.3:8080");

  auto far = StartPeer("werift_tunnel_host.js", {{"target", target.Address()}});
  ASSERT_TRUE(far.has_value()) << far.error().what();
  (*far)->Send({{"cmd", "offer"}, {"request", request}});
  auto answered = (*far)->Next("response", kTunnelUp);
  ASSERT_TRUE(answered.has_value());

  pb::ResponseChannelMessage progress;
  auto* ack = progress.mutable_responses()->add_responses();
  *ack->mutable_uid() = call->uid();
  ack->mutable_ack()->set_status(pb::PROGRESS);
  ack->mutable_ack()->set_message("Setting up WebRTC connection");
  pb::ResponseChannelMessage returned;
  auto* ret = returned.mutable_responses()->add_responses();
  *ret->mutable_uid() = call->uid();
  ret->mutable_return_()->mutable_header()->set_created(std::time(nullptr));
  ret->mutable_return_()->set_payload((*answered)["response"].dump());
  pb::ResponseChannelMessage result;
  auto* done = result.mutable_responses()->add_responses();
  *done->mutable_uid() = call->uid();
  done->mutable_result()->set_status(pb::COMPLETE_SUCCESS);
  for (const auto* message : {&progress, &returned, &result}) {
    ASSERT_TRUE(platform.Push(kCalls, *message).has_value());
  }

  // The far host pairs "data" with a connection to its target; then a
  // local connection's bytes go there and come back.
  ASSERT_TRUE(Eventually([&] { return target.Connections() == 1; }, kTunnelUp));
  const json up = WaitForStatus([](const json& s) { return s["clients"]["far"]["connections"] == 1; });
  const std::string client = up["clients"]["far"].value("client", "");
  ASSERT_TRUE(client.starts_with("localhost:")) << up.dump();
  EXPECT_EQ(up["clients"]["far"]["host"], "other." + std::string(AgentHarness::kProject) + "(10.1.2.3:8080)");
  auto conn = devio::DialTCP(Context::Background(), "127.0.0.1:" + client.substr(client.find(':') + 1),
                             devio::Family::kAny, 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().what();
  const std::string bytes = RandomBytes(200000);
  RoundTrip(**conn, bytes);
  ASSERT_EQ(target.Connections(), 2U);
  EXPECT_TRUE(target.Received(1) == bytes);
}

}  // namespace
}  // namespace tarvo::kinds::tunnel
