// The networking self-test: checks, from the robot, what the agent needs of
// the network. Five suites, selected by name:
//
//   "nameresolution"  "Name Resolution"  the platform's host names resolve
//   "webrtc"          "WebRTC"           ICE candidates and a relayed data channel (webrtc_selftest.h)
//   "timesync"        "Time Sync"        the platform's time service, an NTP server, the clock offset
//   "httpwithtls"     "Http w/ TLS"      TLS handshakes with the platform and two public hosts
//   "netspeed"        "Netspeed"         latency, download and upload rates (netspeed.h)
//
//   auto out = std::make_shared<Channel<std::shared_ptr<const TestData>>>(0);
//   std::jthread run([&] { RunWithChannel(ctx, out, {"timesync"}); });
//   while (auto suite = out->receive(ctx)) { ... }   // one record per suite, then closed
//
// Every target is a setting of the static configuration (Targets); the
// platform's own addresses come from the PlatformURI in the context's
// registry. The self-test keeps no state, writes no file and logs nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/webrtc/server_def.h"

namespace tarvo::selftest {

// The outcome of one check. JSON: "name" and "details" left out when empty,
// "success" always written.
struct TestResult {
  std::string Name;
  std::string Details;
  bool Success = false;
  bool operator==(const TestResult&) const = default;
};
void to_json(nlohmann::json& j, const TestResult& r);

// One suite's outcome. JSON: "test" and "results" left out when empty.
struct TestData {
  std::string Test;
  std::vector<TestResult> Results;
};
void to_json(nlohmann::json& j, const TestData& d);
using TestDataPtr = std::shared_ptr<const TestData>;
using TestDataQueue = std::shared_ptr<Channel<TestDataPtr>>;

// A suite: its name and its results in check order.
using TestFunc = std::function<std::pair<std::string, std::vector<TestResult>>(const Context& ctx)>;

// The built-in targets. Each is a key of the static configuration (also
// TARVO_ plus the key in the environment); an absent or empty key keeps the
// default below.
struct Targets {
  std::string apiHost = "api.tarvo.example:443";        // "selftest-api-host"
  std::string portalHost = "app.tarvo.example:443";     // "selftest-portal-host"
  std::string ntpHost = "pool.ntp.org";                 // "selftest-ntp-host", no port
  std::string webHost = "deb.debian.org:443";           // "selftest-web-host"
  std::string storageHost = "storage.googleapis.com:443";  // "selftest-storage-host"
  // "selftest-speedtest-url": the speed-test service's server list.
  std::string speedTestServersURL = "https://speedtest.tarvo.example/servers";
  // "webrtc-relay-host", "webrtc-relay-user", "webrtc-relay-password": the
  // platform's STUN/TURN relay, on port 443.
  std::string relayHost = "turn.tarvo.example";
  std::string relayUser = "turn-user";
  std::string relayPassword;

  // TURN over TCP and over UDP with the credentials, STUN without, STUN
  // over TLS with the credentials; all on relayHost:443.
  std::vector<webrtc::ServerDef> iceServers() const;
};

// The targets of the context's registry: its static configuration over the
// defaults.
Targets TargetsFromContext(const Context& ctx);

// The platform's REST URL followed by "/time"; apiHost + "/time" without one.
std::string TarvoTimeSyncAddress(const Context& ctx);
// host:port of the gRPC, REST and portal addresses (apiHost, apiHost and
// portalHost when absent), then the web and storage hosts; ":443" added
// where no port is given, empty entries and repeats dropped.
std::vector<std::string> TLSEndpoints(const Context& ctx);
// The TLS endpoints with a trailing ":443" removed.
std::vector<std::string> ResolutionTestNames(const Context& ctx);

// The first address of the name (a port, if the name carries one, is not
// part of the lookup), within 100 ms; "empty addresses returned" otherwise.
Result<std::string> ResolveNameSelfTest(const Context& ctx, const std::string& name);
// A GET of the URL: status 200 and a body of at least one byte.
Status HttpSelfTest(const Context& ctx, const std::string& url);
// A TCP connection and a verified TLS handshake with host:port within 5 s.
Status DialTLSSelfTest(const Context& ctx, const std::string& hostport);
// One NTP query of the host within 5 s; the answer must pass the client's
// validity checks.
Status NtpSelfTest(const Context& ctx, const std::string& host);

std::pair<std::string, std::vector<TestResult>> RunNameResolutionTestSuite(const Context& ctx);
std::pair<std::string, std::vector<TestResult>> RunTimeSyncTestSuite(const Context& ctx);
std::pair<std::string, std::vector<TestResult>> RunHttpTLSTestSuite(const Context& ctx);
std::pair<std::string, std::vector<TestResult>> RunNetSpeedTestSuite(const Context& ctx);
std::pair<std::string, std::vector<TestResult>> RunWebRTCTestSuite(const Context& ctx);

// The suites the names select: all five for no names or a first name "all";
// otherwise each name lower-cased without spaces, unknown ones skipped.
std::vector<TestFunc> getTestsFromNames(const std::vector<std::string>& names);

// Runs the selected suites at once, each offering its record on out (given
// up when ctx ends), and closes out when all have ended.
void RunWithChannel(const Context& ctx, const TestDataQueue& out, const std::vector<std::string>& names);

}  // namespace tarvo::selftest
