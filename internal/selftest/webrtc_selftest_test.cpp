#include "internal/selftest/webrtc_selftest.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/selftest/selftest_test_util.h"
#include "internal/webrtc/peer_connection.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::selftest {
namespace {

using namespace std::chrono_literals;

CandidateInfo C(const char* protocol, const char* type, const char* address, int port = 5000) {
  return {protocol, type, address, port};
}

TEST(WebRTCCandidates, KindsFoundAgainstKindsExpected) {
  const CandidateKinds all{.Relay = true, .Reflexive = true, .Local = true};
  const CandidateKinds no_relay{.Relay = false, .Reflexive = true, .Local = true};
  struct Case {
    const char* what;
    std::vector<CandidateInfo> candidates;
    CandidateKinds expected;
    std::string details;
    std::string error;  // empty: success
  };
  for (const Case& c : std::vector<Case>{
           {"every kind found", {C("udp", "srflx", "203.0.113.7"), C("udp", "host", "192.168.1.5"), C("udp", "relay", "198.51.100.2")},
            all, "udp:host@192.168.1.5,udp:relay@198.51.100.2,udp:srflx@203.0.113.7", ""},
           {"a loopback relay counts as local", {C("udp", "host", "127.0.0.1"), C("udp", "relay", "127.0.0.1")}, all,
            "udp:host@127.0.0.1,udp:relay@127.0.0.1", "expected reflex candidate,expected relay candidate"},
           {"an unexpected relay", {C("udp", "host", "10.0.0.2"), C("udp", "prflx", "203.0.113.7"), C("udp", "relay", "198.51.100.2")},
            no_relay, "udp:host@10.0.0.2,udp:prflx@203.0.113.7,udp:relay@198.51.100.2", "unexpected relay candidate"},
           {"public host and TCP relay count for nothing", {C("udp", "host", "203.0.113.9"), C("tcp", "relay", "198.51.100.2")},
            all, "tcp:relay@198.51.100.2,udp:host@203.0.113.9",
            "expected local candidate,expected reflex candidate,expected relay candidate"},
           {"unknown protocol and type", {C("sctp", "weird", "10.1.1.1")}, no_relay, "unknown:unknown@10.1.1.1",
            "expected reflex candidate"},
       }) {
    auto [details, status] = processCandidates(c.candidates, c.expected);
    EXPECT_EQ(details, c.details) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.what << ": " << status.error().what();
    } else {
      ASSERT_FALSE(status) << c.what;
      EXPECT_EQ(status.error().what(), c.error) << c.what;
    }
  }
}

TEST(WebRTCCandidates, CandidateLinesAreRead) {
  auto info = ParseCandidate("candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host");
  ASSERT_TRUE(info);
  EXPECT_EQ(candidateToString(*info), "udp:host@127.0.0.1");
  EXPECT_EQ(info->Port, 40000);
  auto relay = ParseCandidate("a=candidate:2 1 udp 5000 ::1 3478 typ relay raddr ::1 rport 9");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->Type, "relay");
  EXPECT_FALSE(ParseCandidate("candidate:1 1 UDP 2015363327 127.0.0.1 40000 host"));
  EXPECT_FALSE(ParseCandidate("m=application 9"));
}

TEST(WebRTCMessages, EncodedMessagesValidateAndTamperedOnesDoNot) {
  Generator generator;
  const Message first = generator.newMessage();
  const Message second = generator.newMessage();
  EXPECT_EQ(first.Seq, 0);
  EXPECT_EQ(second.Seq, 1);
  EXPECT_EQ(first.Data.size(), 1024u);
  auto decoded = DecodeMessage(EncodeMessage(first));
  ASSERT_TRUE(decoded) << decoded.error().what();
  EXPECT_TRUE(decoded->Validate());
  EXPECT_EQ(decoded->Data, first.Data);
  Message tampered = *decoded;
  tampered.Data[0] = static_cast<char>(tampered.Data[0] ^ 1);
  EXPECT_FALSE(tampered.Validate());
  EXPECT_FALSE(DecodeMessage("not json"));
  EXPECT_FALSE(DecodeMessage(R"({"seq":1,"data":"@@@@","sum":[]})"));

  auto queue = generator.Generate(Context::Background(), 3);
  std::vector<std::int64_t> seqs;
  while (auto m = queue->receive(Context::Background())) {
    seqs.push_back(m->Seq);
  }
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{2, 3, 4}));
}

TEST(WebRTCMessages, TheReportSumsBothSides) {
  const auto start = SteadyClock::now();
  channelResults a{.sent = 51200, .received = 51200, .start = start};
  channelResults b{.sent = 51200, .received = 40960, .start = start};
  EXPECT_EQ(resultsToString(a, b, start + 1500ms), "100kb sent in 1.5s; 10.00% lost");
}

// coturn on a free UDP port of loopback with one long-term user, relaying to
// loopback peers, and the server list that names it; stopped when it goes.
class LoopbackRelay {
 public:
  LoopbackRelay()
      : port_(testutil::FreePort(SOCK_DGRAM)),
        turn_({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
               "--listening-port=" + std::to_string(port_), "--min-port=49152", "--max-port=49252", "--lt-cred-mech",
               "--user=selftest:relay-secret", "--realm=tarvo.test", "--no-tls", "--no-dtls", "--no-cli",
               "--allow-loopback-peers", "--log-file=" + dir_.file("turn.log"), "--pidfile=" + dir_.file("turn.pid")}),
        servers_{{.Urls = {"turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"},
                  .User = "selftest",
                  .Password = "relay-secret"}} {}

  bool started() const { return turn_.started(); }
  const std::vector<webrtc::ServerDef>& servers() const { return servers_; }

 private:
  const ::tarvo::testing::TempDir dir_;
  const int port_;
  testutil::Daemon turn_;
  const std::vector<webrtc::ServerDef> servers_;
};

// Against coturn on loopback, in a network namespace of the case's own: the
// relay candidates are loopback addresses, so they count as local, and the
// two peers still reach each other through the relay.
TEST(WebRTCSelfTestWithRelay, CandidatesAndTheRelayedDataChannel) {
  if (!testutil::InOwnNetworkNamespace("WebRTCSelfTestWithRelay.CandidatesAndTheRelayedDataChannel")) {
    return;
  }
  ASSERT_EQ(::access("/usr/bin/turnserver", X_OK), 0) << "coturn is not installed: run scripts/install-deps";
  webrtc::UseLoopbackOnlyForTests(true);
  const LoopbackRelay relay;
  ASSERT_TRUE(relay.started());
  const std::vector<webrtc::ServerDef>& servers = relay.servers();

  std::pair<std::string, Status> checked{"", Ok()};
  ASSERT_TRUE(::tarvo::testing::Eventually(
      [&] {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
        checked = WebRTCSelfTest(ctx, servers);
        return checked.first.find("relay@127.0.0.1") != std::string::npos;
      },
      30s))
      << checked.first;
  ASSERT_FALSE(checked.second);
  EXPECT_EQ(checked.second.error().what(), std::string("expected reflex candidate,expected relay candidate"));

  // On this loopback relay an association now and then never comes up within
  // the check's limit (about one run in four here): up to three attempts of
  // 10 s each.
  Result<std::string> relayed = Fail("not run");
  for (int attempt = 0; attempt < 3 && !relayed; ++attempt) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    relayed = WebRTCP2PSelfTest(ctx, servers);
  }
  ASSERT_TRUE(relayed) << relayed.error().what();
  // About 48 kB of JSON each way; a side may report before its own last
  // sends are counted, so the loss figure may come out at or below zero.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*relayed, m, std::regex(R"(^(\d+)kb sent in \S+; (-?\d+\.\d\d)% lost$)"))) << *relayed;
  EXPECT_GE(std::stoi(m[1]), 60) << *relayed;
  EXPECT_LE(std::stod(m[2]), 0.0) << *relayed;
  webrtc::UseLoopbackOnlyForTests(false);
}

// Nothing outlives a check: after several candidate checks and relay data
// checks the process holds the threads and descriptors it held before.
TEST(WebRTCSelfTestWithRelay, ChecksGiveBackTheirThreadsAndSockets) {
  if (!testutil::InOwnNetworkNamespace("WebRTCSelfTestWithRelay.ChecksGiveBackTheirThreadsAndSockets")) {
    return;
  }
  ASSERT_EQ(::access("/usr/bin/turnserver", X_OK), 0) << "coturn is not installed: run scripts/install-deps";
  webrtc::UseLoopbackOnlyForTests(true);
  const LoopbackRelay relay;
  ASSERT_TRUE(relay.started());
  const std::vector<webrtc::ServerDef>& servers = relay.servers();
  int relayed_ok = 0;
  const auto run_checks = [&] {
    {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
      (void)WebRTCSelfTest(ctx, servers);
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    relayed_ok += WebRTCP2PSelfTest(ctx, servers) ? 1 : 0;
  };
  // The first run makes the stack's process-wide parts; they stay.
  run_checks();
  std::this_thread::sleep_for(1s);
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 4; ++i) {
    run_checks();
  }
  // The peers did talk: the relayed check came through at least once.
  EXPECT_GE(relayed_ok, 1);
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline));
  webrtc::UseLoopbackOnlyForTests(false);
}

TEST(WebRTCSelfTestWithRelay, NoRelayMeansNoConnectionWithinTheLimit) {
  if (!testutil::InOwnNetworkNamespace("WebRTCSelfTestWithRelay.NoRelayMeansNoConnectionWithinTheLimit")) {
    return;
  }
  webrtc::UseLoopbackOnlyForTests(true);
  // Without any server no relay candidate exists: nothing is exchanged and
  // the check ends with its context (here shortened).
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  auto relayed = WebRTCP2PSelfTest(ctx, {});
  ASSERT_FALSE(relayed);
  EXPECT_TRUE(relayed.error().is(core::ErrDeadlineExceeded)) << relayed.error().what();
  webrtc::UseLoopbackOnlyForTests(false);
}

// Relays whose names do not resolve (the case's network has no name
// server): the candidate check ends at its own limit under a context that
// has none, and gives back the threads and sockets the gathering took.
TEST(WebRTCSelfTest, AGatheringThatNeverFinishesEndsAtTheChecksLimit) {
  if (!testutil::InOwnNetworkNamespace("WebRTCSelfTest.AGatheringThatNeverFinishesEndsAtTheChecksLimit")) {
    return;
  }
  webrtc::UseLoopbackOnlyForTests(true);
  const std::vector<webrtc::ServerDef> servers = {
      {.Urls = {"turn:relay.tarvo.invalid:443?transport=udp", "stun:relay.tarvo.invalid:443"},
       .User = "selftest",
       .Password = "relay-secret"}};
  // The first run makes the stack's process-wide parts; they stay.
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
    (void)WebRTCSelfTest(ctx, servers);
  }
  std::this_thread::sleep_for(1s);
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  // Only a guard, so that a check without a limit of its own still ends.
  auto [guard, cancel] = WithTimeout(Context::Background(), kCandidateGatheringLimit + 20s);
  const auto started = std::chrono::steady_clock::now();
  const auto [details, checked] = WebRTCSelfTest(guard, servers);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(checked);
  EXPECT_FALSE(guard.done()) << checked.error().what();
  EXPECT_LT(took, kCandidateGatheringLimit + 5s);
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline));
  webrtc::UseLoopbackOnlyForTests(false);
}

TEST(WebRTCSelfTest, AContextThatHasAlreadyEndedEndsTheCheckAtOnce) {
  // The wait for gathering registers its wake-up on the context; on an ended
  // context that runs at once, and must not find the connection's lock held.
  webrtc::UseLoopbackOnlyForTests(true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto relayed = WebRTCP2PSelfTest(ctx, {});
  ASSERT_FALSE(relayed);
  EXPECT_TRUE(relayed.error().is(core::ErrCanceled)) << relayed.error().what();
  webrtc::UseLoopbackOnlyForTests(false);
}

}  // namespace
}  // namespace tarvo::selftest
