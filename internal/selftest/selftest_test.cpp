/*
 * Exercises the self-test from suite selection and target settings, through single checks, to
 * whole suites. Cases that need a peer start one on loopback (an HTTP or TLS server, a silent UDP
 * socket, a chronyd) and steer the checks to it, either by passing its address directly or through
 * settings that WithPlatform puts into the context. The TLS and time cases also touch state shared
 * by the whole process: the SSL_CERT_FILE variable and the server address of the default time
 * sync. The WebRTC suite is compared by function pointer and never run here.
 */
#include "internal/selftest/selftest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/sync.h"
#include "corelib/core/clock.h"
#include "internal/selftest/netspeed.h"
#include "internal/selftest/selftest_test_util.h"
#include "internal/shared/http/test_server.h"
#include "testing/support/temp_dir.h"

namespace tarvo::selftest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::WithPlatform;

using SuiteFn = std::pair<std::string, std::vector<TestResult>> (*)(const Context&);

// std::function objects cannot be compared with each other, so the plain function pointer inside
// each one is taken out. target() yields null when the held callable has another type, a lambda
// for instance; that becomes a null entry, which fails the comparison instead of crashing.
std::vector<SuiteFn> Selected(const std::vector<std::string>& names) {
  std::vector<SuiteFn> out;
  for (const auto& test : getTestsFromNames(names)) {
    const SuiteFn* fn = test.target<SuiteFn>();
    out.push_back(fn == nullptr ? nullptr : *fn);
  }
  return out;
}

TEST(SelfTestSelection, NamesSelectSuitesInTheirOrder) {
  // The comparison is by position, so this list also fixes the order in which the suites are
  // returned when everything is selected.
  const std::vector<SuiteFn> all = {RunNameResolutionTestSuite, RunWebRTCTestSuite, RunTimeSyncTestSuite,
                                    RunHttpTLSTestSuite, RunNetSpeedTestSuite};
  struct Case {
    std::vector<std::string> names;
    std::vector<SuiteFn> want;
  };
  // "all" counts only in lower case and only as the first name: {"ALL"} selects nothing, and after
  // "webrtc" it is just another unknown name. Normalising removes spaces but not hyphens, so "HTTP
  // with TLS" becomes "httpwithtls" and matches, while "time-sync" does not. A suite named twice
  // is returned twice.
  for (const Case& c : std::vector<Case>{
           {{}, all},
           {{"all", "webrtc"}, all},
           {{"ALL"}, {}},
           {{"webrtc", "all"}, {RunWebRTCTestSuite}},
           {{"Name Resolution", "HTTP with TLS"}, {RunNameResolutionTestSuite, RunHttpTLSTestSuite}},
           {{"time-sync", "nope"}, {}},
           {{"TimeSync", "timesync"}, {RunTimeSyncTestSuite, RunTimeSyncTestSuite}},
           {{"NetSpeed"}, {RunNetSpeedTestSuite}},
       }) {
    EXPECT_EQ(Selected(c.names), c.want) << ::testing::PrintToString(c.names);
  }
}

TEST(SelfTestTargets, EndpointsAndNamesFollowThePlatformAddresses) {
  // The storage host carries no port, so each row also shows that ":443" is added to a host that
  // comes from the settings.
  const json settings = {{"selftest-web-host", "web.test:443"}, {"selftest-storage-host", "store.test"},
                         {"selftest-api-host", "api.test:443"}, {"selftest-portal-host", "portal.test:443"}};
  struct Case {
    const char* what;
    std::string rest, grpc, portal;
    std::vector<std::string> endpoints, names;
    std::string time_url;
  };
  // Repeats are dropped after the port has been added. In the second row REST and portal both
  // become "robots.test:443", leaving four endpoints of five; in the last row gRPC and REST both
  // fall back to "api.test:443". That row's time address has no scheme, because it is the bare
  // host setting followed by "/time".
  for (const Case& c : std::vector<Case>{
           {"bare hosts get the TLS port", "robots.test", "grpc.test", "portal2.test",
            {"grpc.test:443", "robots.test:443", "portal2.test:443", "web.test:443", "store.test:443"},
            {"grpc.test", "robots.test", "portal2.test", "web.test", "store.test"},
            "https://robots.test/time"},
           {"another port is kept, also in the name", "https://robots.test", "grpc.test:8443", "https://robots.test",
            {"grpc.test:8443", "robots.test:443", "web.test:443", "store.test:443"},
            {"grpc.test:8443", "robots.test", "web.test", "store.test"},
            "https://robots.test/time"},
           {"no platform addresses: the built-in hosts", "", "", "",
            {"api.test:443", "portal.test:443", "web.test:443", "store.test:443"},
            {"api.test", "portal.test", "web.test", "store.test"},
            "api.test:443/time"},
       }) {
    const Context ctx = WithPlatform(c.rest, c.grpc, c.portal, settings);
    EXPECT_EQ(TLSEndpoints(ctx), c.endpoints) << c.what;
    EXPECT_EQ(ResolutionTestNames(ctx), c.names) << c.what;
    EXPECT_EQ(TarvoTimeSyncAddress(ctx), c.time_url) << c.what;
  }
}

TEST(SelfTestTargets, TheRelayListIsBuiltFromItsSettings) {
  // No user is set, so the "turn-user" expected below is the built-in default, while host and
  // password come from the settings.
  const auto servers =
      TargetsFromContext(WithPlatform("", "", "", {{"webrtc-relay-host", "relay.test"}, {"webrtc-relay-password", "pw"}}))
          .iceServers();
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_EQ(servers[0].Urls, std::vector<std::string>{"turn:relay.test:443?transport=tcp"});
  EXPECT_EQ(servers[1].Urls, std::vector<std::string>{"turn:relay.test:443?transport=udp"});
  EXPECT_EQ(servers[2].Urls, std::vector<std::string>{"stun:relay.test:443"});
  EXPECT_TRUE(servers[2].User.empty() && servers[2].Password.empty());
  EXPECT_EQ(servers[3].Urls, std::vector<std::string>{"stuns:relay.test:443"});
  // Index 2 is left out: it is the plain STUN entry, checked above to carry no credentials.
  for (std::size_t i : {0u, 1u, 3u}) {
    EXPECT_EQ(servers[i].User, "turn-user");
    EXPECT_EQ(servers[i].Password, "pw");
  }
}

TEST(SelfTestChecks, NameResolutionLooksTheHostUpWithoutItsPort) {
  EXPECT_EQ(ResolveNameSelfTest(Context::Background(), "127.0.0.1").value_or(""), "127.0.0.1");
  EXPECT_EQ(ResolveNameSelfTest(Context::Background(), "127.0.0.1:8443").value_or(""), "127.0.0.1");
  // The top-level domain "invalid" is reserved and has no hosts, so this lookup finds nothing on a
  // working resolver.
  auto missing = ResolveNameSelfTest(Context::Background(), "nothing.invalid");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), std::string("empty addresses returned"));
  // An address written as such needs no lookup: it is read even when no
  // time is left for one.
  auto [ended, end] = WithCancel(Context::Background());
  // The context is ended before the calls, so an implementation that looked at it first would fail
  // here. The second address also shows that the brackets of an IPv6 literal go together with its
  // port: "[::1]:53" gives "::1".
  end();
  EXPECT_EQ(ResolveNameSelfTest(ended, "127.0.0.1:8443").value_or(""), "127.0.0.1");
  EXPECT_EQ(ResolveNameSelfTest(ended, "[::1]:53").value_or(""), "::1");
}

TEST(SelfTestChecks, HttpNeeds200AndABody) {
  http::testing::TestServer server;
  server.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/plain"); });
  // This reply has no body either, so it would fail both conditions; the error expected below
  // shows that the status is judged first.
  server.server().Get("/busy", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  server.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  server.Start();
  EXPECT_TRUE(HttpSelfTest(Context::Background(), server.url("/ok")));
  auto busy = HttpSelfTest(Context::Background(), server.url("/busy"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().what(), std::string("unexpected status 503 Service Unavailable"));
  auto empty = HttpSelfTest(Context::Background(), server.url("/empty"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), std::string("received empty body"));
}

TEST(SelfTestChecks, TlsHandshakeIsVerifiedAgainstTheTrustStore) {
  const auto cert = ::tarvo::testing::MakeTestCert();
  http::testing::TestServer server(cert);
  server.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server.Start();
  // The port is the server's alone: no other listener (of another test
  // program asking for a free port at the same moment) can share it and take
  // some of the connections the checks below make.
  {
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    // Both reuse options are set so that the probe is as permissive as it can be. On Linux a
    // second listener gets in through SO_REUSEPORT only if both sockets set it, so a refused bind
    // shows that the server did not.
    const int yes = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    const int bound = ::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved at once, because close() may overwrite errno.
    const int why = errno;
    ::close(other);
    EXPECT_NE(bound, 0) << "another listener shares the server's port";
    EXPECT_EQ(why, EADDRINUSE);
  }
  const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
  // This must come before SSL_CERT_FILE is set below. The server and certificate are the same in
  // both dials and only the trust store differs, so the change of result comes from verification.
  EXPECT_FALSE(DialTLSSelfTest(Context::Background(), endpoint)) << "a self-signed certificate is not trusted";
  const ::tarvo::testing::TempDir dir;
  ::tarvo::testing::WriteFile(dir / "ca.pem", cert.cert_pem);
  // OpenSSL takes its default CA file from this variable. The success that follows depends on the
  // store being read again for the dial, not kept from the earlier one.
  const ::tarvo::testing::ScopedEnv trust("SSL_CERT_FILE", dir / "ca.pem");
  auto ok = DialTLSSelfTest(Context::Background(), endpoint);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // success.
  EXPECT_TRUE(ok) << ok.error().what();
  EXPECT_FALSE(DialTLSSelfTest(Context::Background(), "127.0.0.1:" + std::to_string(testutil::FreePort(SOCK_STREAM))));
}

TEST(SelfTestChecks, NtpEndsWithTheContext) {
  // A server that never answers: the check gives up when the context ends.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back
  // for the address given to the check.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Far shorter than the check's own 5 s limit, so it is the context that ends the query, as the
  // expected message confirms.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto status = NtpSelfTest(ctx, "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ::close(fd);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().what(), std::string("ntp self-test cancelled"));
}

TEST(SelfTestRun, EverySelectedSuiteReportsOnceThenTheQueueCloses) {
  const json settings = {{"selftest-web-host", "127.0.0.1:1"}, {"selftest-storage-host", "localhost:1"}};
  const Context ctx = WithPlatform("https://127.0.0.1:1", "127.0.0.1:1", "https://127.0.0.1:1", settings);
  struct Case {
    std::vector<std::string> names;
    // A multiset because the suites run at once and may report in any order, while a suite
    // selected twice must still be counted twice.
    std::multiset<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{{"ALL"}, {}},
                                         {{"httpwithtls", "nameresolution"}, {"Http w/ TLS", "Name Resolution"}},
                                         {{"nameresolution", "nameresolution"}, {"Name Resolution", "Name Resolution"}}}) {
    auto queue = std::make_shared<Channel<TestDataPtr>>(0);
    // The thread uses the queue and the names by reference. It is declared after the queue, so its
    // destructor joins it before the queue variable goes away.
    std::jthread run([&] { RunWithChannel(ctx, queue, c.names); });
    std::multiset<std::string> got;
    // The context here never ends, so only the closing of the queue stops the loop. The "ALL" case
    // selects no suite and relies on the close happening even then.
    while (auto record = queue->receive(Context::Background())) {
      got.insert((*record)->Test);
      if ((*record)->Test == "Http w/ TLS") {
        ASSERT_EQ((*record)->Results.size(), 2u);
        EXPECT_EQ((*record)->Results[0].Name, "127.0.0.1:1");
        EXPECT_FALSE((*record)->Results[0].Success);
      }
      if ((*record)->Test == "Name Resolution") {
        ASSERT_EQ((*record)->Results.size(), 2u);
        EXPECT_EQ((*record)->Results[0].Details, "IP: 127.0.0.1");
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(SelfTestJson, EmptyFieldsAreLeftOut) {
  // The JSON library keeps object keys sorted, which is why "details" precedes "name" in the next
  // expectation, whatever the order of the fields.
  EXPECT_EQ(json(TestResult{"", "", false}).dump(), R"({"success":false})");
  EXPECT_EQ(json(TestResult{"n", "d", true}).dump(), R"({"details":"d","name":"n","success":true})");
  EXPECT_EQ(json(TestData{}).dump(), "{}");
}

// A speed-test service of our own protocol on loopback.
class SpeedService {
 public:
  // Serves a list of two servers, or an empty one. Only "near" has measuring routes, so a run in
  // which every row succeeds must have picked it. The list is built inside the handler because its
  // URLs need the server's port, and requests arrive only after Start().
  explicit SpeedService(bool with_servers) {
    server_.server().Get("/servers", [this, with_servers](const httplib::Request&, httplib::Response& res) {
      json list = json::array();
      if (with_servers) {
        list.push_back({{"name", "near"}, {"url", server_.url("/near")}});
        list.push_back({{"name", "far"}, {"url", server_.url("/far")}});
      }
      res.set_content(list.dump(), "application/json");
    });
    server_.server().Get("/near/latency", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    server_.server().Get("/near/download", [](const httplib::Request& req, httplib::Response& res) {
      // The client chooses the size of the download through the "bytes" parameter and gets exactly
      // that many.
      res.set_content(std::string(std::stoul(req.get_param_value("bytes")), 'd'), "application/octet-stream");
    });
    server_.server().Post("/near/upload", [this](const httplib::Request& req, httplib::Response& res) {
      uploaded_ = req.body.size();
      res.set_content("ok", "text/plain");
    });
    server_.Start();
  }
  std::string url() const { return server_.url("/servers"); }
  std::size_t uploaded() const { return uploaded_; }

 private:
  http::testing::TestServer server_;
  // Atomic because the upload handler writes it on a server thread while the test reads it. Each
  // upload overwrites the value, so it holds the size of the latest one and not a sum.
  std::atomic<std::size_t> uploaded_{0};
};

TEST(SelfTestNetSpeed, TheNearestServerIsMeasuredThreeWays) {
  SpeedService service(true);
  const Context ctx = WithPlatform("", "", "", {{"selftest-speedtest-url", service.url()}});
  auto [name, results] = RunNetSpeedTestSuite(ctx);
  EXPECT_EQ(name, "Netspeed");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].Name, "Get Server");
  EXPECT_TRUE(results[0].Details.starts_with("near http://127.0.0.1:")) << results[0].Details;
  EXPECT_EQ(results[1].Name, "Latency");
  EXPECT_EQ(results[2].Name, "Download Mbps");
  EXPECT_EQ(results[3].Name, "Upload Mbps");
  for (const auto& r : results) {
    EXPECT_TRUE(r.Success) << r.Name << ": " << r.Details;
  }
  // The rate depends on the machine, so either of the two upper grades is accepted.
  EXPECT_TRUE(results[2].Details.ends_with(" Mbps (good)") || results[2].Details.ends_with(" Mbps (moderate)"))
      << results[2].Details;
  EXPECT_EQ(service.uploaded(), kNetSpeedSavingBytes);
}

TEST(SelfTestNetSpeed, NoServerOrNoServiceGivesOneFailedRow) {
  SpeedService service(false);
  // One service answers with an empty list, the other address is expected to have no listener.
  // Both must end in the same single row, with no latency or rate rows after it.
  for (const std::string& url : {service.url(), std::string("http://127.0.0.1:1/servers")}) {
    auto [name, results] = RunNetSpeedTestSuite(WithPlatform("", "", "", {{"selftest-speedtest-url", url}}));
    EXPECT_EQ(results, (std::vector<TestResult>{{"Get Server", "no available servers", false}})) << url;
  }
}

TEST(SelfTestNetSpeed, GradesAtTheirBounds) {
  // Each bound belongs to the better grade: 10 ms is still good and 100 ms still moderate, as are
  // 8 and 1 Mbps. One nanosecond above 10 ms already changes the grade, so the latency must not be
  // rounded to milliseconds before grading.
  EXPECT_EQ(GradeLatency(10ms), NetSpeedGood);
  EXPECT_EQ(GradeLatency(10ms + 1ns), NetSpeedModerate);
  EXPECT_EQ(GradeLatency(100ms), NetSpeedModerate);
  EXPECT_EQ(GradeLatency(101ms), NetSpeedPoor);
  EXPECT_EQ(GradeMbps(8), NetSpeedGood);
  EXPECT_EQ(GradeMbps(7.99), NetSpeedModerate);
  EXPECT_EQ(GradeMbps(1), NetSpeedModerate);
  EXPECT_EQ(GradeMbps(0.99), NetSpeedPoor);
  // A value outside the enumeration gives an empty text.
  EXPECT_EQ(ToString(static_cast<NetSpeedHealth>(7)), "");
}

// The time suite against real peers: chronyd on the standard NTP port and an
// HTTP time server, in a network namespace of the case's own.
TEST(SelfTestTimeSync, EveryCheckPassesAgainstRealServers) {
  // The string spells this case's own suite and name, so renaming the case means changing it too.
  // The namespace keeps port 123 from clashing with a time service already running on the host.
  if (!testutil::InOwnNetworkNamespace("SelfTestTimeSync.EveryCheckPassesAgainstRealServers")) {
    return;
  }
  ASSERT_EQ(::access("/usr/sbin/chronyd", X_OK), 0) << "chrony is not installed: run scripts/install-deps";
  const ::tarvo::testing::TempDir dir;
  ::tarvo::testing::WriteFile(dir / "chrony.conf",
                              "port 123\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\n"
                              "driftfile " + dir.file("drift") + "\npidfile " + dir.file("chronyd.pid") + "\n");
  // With -x chronyd leaves the system clock alone, and -d keeps it in the foreground. "local
  // stratum 8" in its configuration lets it answer as a synchronised server although it has no
  // source of its own.
  testutil::Daemon chronyd({"/usr/sbin/chronyd", "-x", "-d", "-f", dir / "chrony.conf"});
  ASSERT_TRUE(chronyd.started());

  http::testing::TestServer time_server;
  time_server.server().Get("/time", [](const httplib::Request&, httplib::Response& res) {
    // The reply carries the wall clock as nanoseconds since the epoch under "now".
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now().time_since_epoch());
    res.set_content(json{{"now", now.count()}}.dump(), "application/json");
  });
  time_server.Start();
  const std::string rest = "http://127.0.0.1:" + std::to_string(time_server.port());
  // The default time sync does not take its address from the context built below, so it is pointed
  // at the same server separately.
  time::Default().SetTimeSyncServerAddress(rest + "/time");
  const Context ctx = WithPlatform(rest, "", "", {{"selftest-ntp-host", "127.0.0.1"}});

  // A started process may not have opened its socket yet, so the suite waits for a first good NTP
  // answer.
  ASSERT_TRUE(::tarvo::testing::Eventually([&] { return NtpSelfTest(ctx, "127.0.0.1").has_value(); }))
      << NtpSelfTest(ctx, "127.0.0.1").error().what();
  auto [name, results] = RunTimeSyncTestSuite(ctx);
  // Reset ahead of the assertions below, since a failed ASSERT leaves the function at once and
  // would skip it.
  time::Default().SetTimeSyncServerAddress("");
  EXPECT_EQ(name, "Time Sync");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (TestResult{"HTTP Connection to Tarvo Time Server", rest + "/time", true}));
  EXPECT_EQ(results[1], (TestResult{"NTP Connection to NTP Server Pool", "127.0.0.1", true}));
  // The details of this row hold a measured value, so only its name and success are compared.
  EXPECT_EQ(results[2].Name, "Estimated System Clock Offset");
  EXPECT_TRUE(results[2].Success) << results[2].Details;
}

}  // namespace
}  // namespace tarvo::selftest
