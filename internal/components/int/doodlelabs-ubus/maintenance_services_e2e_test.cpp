// The radio's raw UCI, maintenance, Wi-Fi scan and traceroute services and
// its whole service catalogue end to end on the agent harness: calls go
// through the registry's callables to the running kind, which runs the
// radio's programs through "file" "exec" inside the radio double's tree
// (BusyBox's ash and start-stop-daemon, recording stubs of uci, the init
// scripts, firstboot, reboot, sleep and batctl) and scans through its
// "iwinfo" object.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "internal/components/int/doodlelabs-ubus/services_e2e_test_util.h"
#include "internal/doodlelabs/maintenance.h"

namespace tarvo::kinds::doodlelabs_ubus::e2e {
namespace {

using Argv = std::vector<std::vector<std::string>>;

// Tests on this fixture set up the radio double first, start the agent with Run, then compare the
// text of each answer with the programs and ubus calls the double has recorded. Checking both
// sides shows that a refused request was not only answered with an error but also left the radio
// untouched.
class RadioMaintenanceServices : public RadioServicesTest {
 protected:
  // The recorded calls of the named programs only (the device reader runs
  // others while it polls).
  Argv ArgvOf(const std::set<std::string>& programs) {
    // Programs are matched by the exact first word, so an init script must be named by its full
    // path. The order in which they ran is kept, which lets tests compare whole sequences.
    Argv out;
    for (auto& argv : radio_->ProgramArgv()) {
      if (programs.contains(argv.front())) {
        out.push_back(argv);
      }
    }
    return out;
  }
};

// An open call read to its end on a thread of its own: a handler's
// responses wait until they are taken, so every open call is read at once,
// whichever ends first. The clock may stand still: no timed wait here (the
// handler always closes its queue).
class Drained {
 public:
  // The thread starts here and works on this object's own members, which is why the class can be
  // neither copied nor assigned.
  explicit Drained(AgentHarness::OpenCall call)
      : call_(std::move(call)), reader_([this] {
          // The loop ends when the queue is closed and drained. Progress responses are dropped, so
          // last_ keeps the latest response of any other status.
          while (auto got = call_.queue->receive()) {
            if (got->Status != types::CallableStatusProgress) {
              last_ = *got;
            }
          }
        }) {}
  // A call still open (a test that stopped early) is ended first.
  ~Drained() {
    // Still joinable means that Final was never called. Ending the call has to come before the
    // join, or the join would wait for a handler that may be stuck on a held answer.
    if (reader_.joinable()) {
      call_.end();
      reader_.join();
    }
  }
  Drained(const Drained&) = delete;
  Drained& operator=(const Drained&) = delete;

  // The response that ended the call.
  std::optional<types::CallableResponse> Final() {
    // The join both waits for the end of the call and makes last_ readable without a lock, since
    // the thread that writes it is gone. A second Final skips this and returns the same response.
    if (reader_.joinable()) {
      reader_.join();
      call_.end();
    }
    return last_;
  }

 private:
  AgentHarness::OpenCall call_;
  std::optional<types::CallableResponse> last_;
  // Declared last so that call_ and last_ exist before the thread starts and outlive it on
  // destruction.
  std::jthread reader_;
};

TEST_F(RadioMaintenanceServices, RawUCIRunsTheRadiosUciWithOneArgumentPerValue) {
  // The program tree is enabled before Run; the services under test reach uci through it.
  ASSERT_TRUE(radio_->EnableExec());
  ASSERT_NO_FATAL_FAILURE(Run());
  // Spaces, both kinds of quotes, a command substitution, a semicolon and backticks would all be
  // changed by a shell that parsed them. The value also holds an equals sign of its own, besides
  // the one that joins it to the path.
  const std::string odd = R"(two words = "quoted" 'single' $(reboot) ; `id`)";
  // Cases run in order and build on each other: the get reads what the second set wrote, and the
  // del-list removes what the first add-list added. The first case shows that a set takes an empty
  // value and sends an argument ending in the equals sign.
  const struct {
    const char* service;
    json body;
    json reply;
    std::vector<std::string> argv;
  } ran[] = {
      {"uci/set", {{"path", "wireless.@wifi-iface[0].ssid"}, {"value", ""}}, MessageReply("ok"),
       {"uci", "set", "wireless.@wifi-iface[0].ssid="}},
      {"uci/set", {{"path", "wireless.wifi0.ssid"}, {"value", odd}}, MessageReply("ok"),
       {"uci", "set", "wireless.wifi0.ssid=" + odd}},
      {"uci/get", {{"path", "wireless.wifi0.ssid"}}, json{{"value", odd}}, {"uci", "get", "wireless.wifi0.ssid"}},
      {"uci/add-list", {{"path", "network.lan.dns"}, {"value", "10.0.0.1"}}, MessageReply("ok"),
       {"uci", "add_list", "network.lan.dns=10.0.0.1"}},
      {"uci/add-list", {{"path", "network.lan.dns"}, {"value", "10.0.0.2"}}, MessageReply("ok"),
       {"uci", "add_list", "network.lan.dns=10.0.0.2"}},
      {"uci/del-list", {{"path", "network.lan.dns"}, {"value", "10.0.0.1"}}, MessageReply("ok"),
       {"uci", "del_list", "network.lan.dns=10.0.0.1"}},
      {"uci/delete", {{"path", "wireless.@wifi-iface[0].ssid"}}, MessageReply("ok"),
       {"uci", "delete", "wireless.@wifi-iface[0].ssid"}},
      {"uci/commit", {{"config", "network"}}, MessageReply("committed network"), {"uci", "commit", "network"}},
      {"uci/revert", {{"path", "wireless"}}, MessageReply("reverted"), {"uci", "revert", "wireless"}},
  };
  // Compared as one list after the loop, so a missing, repeated or reordered uci run fails the
  // test as well as a wrong argument.
  Argv want;
  for (const auto& c : ran) {
    EXPECT_EQ(Answer(c.service, c.body.dump()), c.reply) << c.service << " " << c.body;
    want.push_back(c.argv);
  }
  EXPECT_EQ(ArgvOf({"uci"}), want);
  // The value read from the double's store equals the one sent, so nothing on the way has split or
  // expanded it.
  EXPECT_EQ(radio_->Uci("wireless.wifi0.ssid"), std::vector<std::string>{odd});
  EXPECT_EQ(radio_->Uci("network.lan.dns"), std::vector<std::string>{"10.0.0.2"});
  EXPECT_TRUE(radio_->Uci("wireless.@wifi-iface[0].ssid").empty());

  // Refused before anything runs.
  const struct {
    // The cases stop at different steps: decoding, the path or config check, and the value check.
    // A body of null is taken as an object without fields and misses its key, while an array is
    // refused as the wrong type.
    const char* service;
    std::string body;
    std::string error;
  } refused[] = {
      {"uci/add-list", R"({"path": "network.lan.dns", "value": ""})", "value is required"},
      {"uci/del-list", R"({"path": "network.lan.dns"})", "value is required"},
      {"uci/set", R"({"path": "wireless.radio0.ssid;reboot", "value": "x"})",
       R"(invalid UCI path: "wireless.radio0.ssid;reboot")"},
      {"uci/set", json{{"path", "wireless.wifi0.ssid"}, {"value", "a\rb"}}.dump(),
       "value must not contain newlines or null bytes"},
      {"uci/get", "{}", "path is required"},
      {"uci/delete", R"({"path": 7})", R"(invalid request: cannot read JSON number as string "path")"},
      {"uci/commit", R"({"config": "net/work"})", R"(invalid config name: "net/work")"},
      {"uci/commit", "null", "config is required"},
      {"uci/revert", "[]", "invalid request: cannot read JSON array as the request object"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Call(c.service, c.body).msg, c.error) << c.service << " " << c.body;
  }
  // An empty payload is not JSON. The parser's own wording is left open: the prefix is 17
  // characters long, so a longer message shows that some reason follows it.
  const Outcome empty = Call("uci/get", "");
  EXPECT_EQ(empty.status, types::CallableStatusFailed);
  EXPECT_TRUE(empty.msg.starts_with("invalid request: ") && empty.msg.size() > 17) << empty.msg;
  EXPECT_EQ(ArgvOf({"uci"}), want) << "nothing more ran";

  // The radio's own words, or its exit code when it says nothing.
  EXPECT_EQ(Call("uci/get", R"({"path": "wireless.nothing"})").msg, "uci get: uci: Entry not found");
  // From here uci get prints nothing and exits with 1, so the exit code is all that is left to
  // report.
  radio_->SetProgramFor("uci", "get", "", 1);
  EXPECT_EQ(Call("uci/get", R"({"path": "wireless.wifi0.ssid"})").msg, "uci get: exit code 1");
}

// Covers the refusals, the single shell line and which script's failure reaches the caller.
TEST_F(RadioMaintenanceServices, RestartsRunAsOneShellLineOfCheckedNames) {
  ASSERT_TRUE(radio_->EnableExec());
  radio_->AddInitScript("network");
  radio_->AddInitScript("firewall");
  ASSERT_NO_FATAL_FAILURE(Run());
  const std::set<std::string> scripts = {"/etc/init.d/network", "/etc/init.d/firewall"};
  // The valid name stands first, so a handler that restarted services while it was still checking
  // would be caught by the empty exec list below.
  EXPECT_EQ(Call("service/restart", R"({"services": ["network", "bad name"]})").msg,
            R"(invalid service name: "bad name")");
  EXPECT_EQ(Call("service/restart", R"({"services": ["network", "x;reboot"]})").msg,
            R"(invalid service name: "x;reboot")");
  EXPECT_EQ(Call("service/restart", R"({"services": []})").msg, "at least one service is required");
  EXPECT_EQ(Call("service/restart", R"({"services": "network"})").msg,
            R"(invalid request: cannot read JSON string as array "services")");
  EXPECT_TRUE(radio_->Calls("file", "exec").empty()) << "nothing restarted";

  EXPECT_EQ(Answer("service/restart", R"({"services": ["network", "firewall"]})"), MessageReply("restarted"));
  const auto execs = radio_->Calls("file", "exec");
  // Both services go out in one exec, so the radio needs no second request after the first
  // restart.
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].args, json({{"command", "/bin/sh"},
                                 {"params", {"-c", "/etc/init.d/network restart; /etc/init.d/firewall restart"}}}));
  // The stubs record what the shell really started, which shows that the line above also parses
  // into two commands.
  EXPECT_EQ(ArgvOf(scripts), (Argv{{"/etc/init.d/network", "restart"}, {"/etc/init.d/firewall", "restart"}}));
  EXPECT_TRUE(agent_->WaitForLogged({"Restarting services...", R"(["network","firewall"])"}));

  // Each one is tried; the last one's failure is the line's.
  radio_->AddInitScript("firewall", "firewall: no such table\n", 1);
  // The failing script runs first here, so the exit code 0 of network is the one the shell
  // returns. The reversed order below ends on the failure and reports it.
  EXPECT_EQ(Answer("service/restart", R"({"services": ["firewall", "network"]})"), MessageReply("restarted"));
  EXPECT_EQ(Call("service/restart", R"({"services": ["network", "firewall"]})").msg,
            "restart failed: firewall: no such table");
  // Three accepted restarts of two scripts each make 6 runs. The failing script did not keep
  // network from running after it.
  EXPECT_EQ(ArgvOf(scripts).size(), 6u);
}

// The answer comes from the launch alone, so what the script does is checked separately, by
// waiting for its programs to appear.
TEST_F(RadioMaintenanceServices, AResetAndARebootStartADetachedScriptAndReturnAtOnce) {
  ASSERT_TRUE(radio_->EnableExec());
  ASSERT_NO_FATAL_FAILURE(Run());
  const std::set<std::string> programs = {"sleep", "firstboot", "reboot"};
  EXPECT_EQ(Answer("factory-reset", "{}"), MessageReply("factory reset initiated \u2014 radio will reboot"));
  EXPECT_TRUE(agent_->WaitForLogged({"Factory reset initiated \u2014 radio will reboot with firmware defaults"}));
  // The script goes on after the answer, so its programs have to be awaited. Three runs are
  // expected: sleep, firstboot and reboot.
  ASSERT_TRUE(Eventually([&] { return ArgvOf(programs).size() == 3; }));
  EXPECT_EQ(ArgvOf(programs), (Argv{{"sleep", "1"}, {"firstboot", "-y"}, {"reboot"}}));
  // The launch line has to write the script to its path before starting it, and the text must
  // arrive there unchanged.
  EXPECT_EQ(tarvo::testing::ReadFile(radio_->rootDir() + doodlelabs::kFactoryResetScriptPath), doodlelabs::factoryResetScript());

  EXPECT_EQ(Answer("reboot", "{}"), MessageReply("reboot initiated"));
  EXPECT_TRUE(agent_->WaitForLogged({"Reboot initiated"}));
  // The record is cumulative: 3 runs from the reset and 2 from the reboot.
  ASSERT_TRUE(Eventually([&] { return ArgvOf(programs).size() == 5; }));
  EXPECT_EQ(ArgvOf(programs), (Argv{{"sleep", "1"}, {"firstboot", "-y"}, {"reboot"}, {"sleep", "1"}, {"reboot"}}));
  EXPECT_EQ(tarvo::testing::ReadFile(radio_->rootDir() + doodlelabs::kRebootScriptPath), "#!/bin/sh\nsleep 1\nreboot\n");
  const auto execs = radio_->Calls("file", "exec");
  // One exec for each launch. The programs run by the scripts are not requests of their own.
  ASSERT_EQ(execs.size(), 2u);
  // The first parameter is -c and the second is the line itself.
  EXPECT_EQ(execs[1].args["params"][1], doodlelabs::launchLine(doodlelabs::kRebootScriptPath, doodlelabs::rebootScript()));

  // A launch the radio's shell refuses says what the shell said.
  radio_->Script("file", "exec", {UbusAnswer{.reply = {.code = 0, .data = json{{"code", 2}, {"stdout", ""},
                                                                              {"stderr", "sh: can't create\n"}}}}});
  // The exec request succeeded and the shell inside it exited with 2, so the text for a failed
  // script is used, with the trailing newline trimmed from the shell's words.
  EXPECT_EQ(Call("reboot", "{}").msg, "reboot failed: sh: can't create");
  // Here the ubus call itself returns 4 and carries no data, so there is no exit code to judge and
  // the text for a script that was not started applies.
  radio_->Script("file", "exec", {UbusAnswer{.reply = {.code = 4, .data = std::nullopt}}});
  EXPECT_EQ(Call("factory-reset", "{}").msg, "failed to initiate factory reset: file exec failed with error code 4");
}

// Shows which services share the configuration lock: the restart and the sets do, the get does
// not.
TEST_F(RadioMaintenanceServices, AHeldRestartHoldsTheLockButNotAGet) {
  ASSERT_TRUE(radio_->EnableExec());
  radio_->SetUci("network.lan.proto", {"static"});
  ASSERT_NO_FATAL_FAILURE(Run());
  // Installed only after Run, so the agent starts on the real clock. From here timeouts pass only
  // when the test advances the time.
  core::ScopedManualClock clock;
  const auto start = clock.steady_now();
  // Only the first exec is held. Later ones run in the radio's tree as usual.
  radio_->Script("file", "exec", {UbusAnswer{.reply = {.code = 0, .data = json{{"code", 0}}}, .hold = true}});
  // The calls' own limit lies beyond the times the clock is moved.
  constexpr auto kLong = std::chrono::minutes(5);
  auto started = agent_->StartCall(kSettingsInstance, "service/restart", R"({"services": ["network"]})", kLong);
  ASSERT_TRUE(started);
  Drained restart(std::move(*started));
  // The handler takes the lock before it sends its exec, so once the request has arrived the lock
  // is surely held. Without this wait a set could get in first.
  ASSERT_TRUE(radio_->WaitForCalls("file", "exec", 1));
  // The get runs beside the held restart; a set waits for it.
  auto first =
      agent_->StartCall(kSettingsInstance, "uci/set", R"({"path": "network.lan.proto", "value": "dhcp"})", kLong);
  ASSERT_TRUE(first);
  Drained set(std::move(*first));
  // Two sets wait at once, and which of them gets the lock first is not fixed. They write
  // different options, so the checks below hold in either order.
  auto second = agent_->StartCall(kSettingsInstance, "uci/set", R"({"path": "network.lan.mtu", "value": "1400"})", kLong);
  ASSERT_TRUE(second);
  Drained other(std::move(*second));
  // Still the old value, although a set to dhcp has been started.
  EXPECT_EQ(Answer("uci/get", R"({"path": "network.lan.proto"})"), json({{"value", "static"}}));
  // The held restart and the get make 2.
  EXPECT_EQ(radio_->Calls("file", "exec").size(), 2u) << "no set has reached the radio";

  // The radio holds the restart past the client's 30 s.
  ASSERT_TRUE(clock.WaitForArmed(start + std::chrono::seconds(30)));
  // Reaching the deadline fails the held exec; the restart handler then returns and gives up the
  // lock, which lets the sets go on.
  clock.Advance(std::chrono::seconds(30));
  const auto failed = restart.Final();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, types::CallableStatusFailed);
  EXPECT_TRUE(failed->Msg.starts_with("restart command failed (radio may be restarting): ")) << failed->Msg;
  EXPECT_NE(failed->Msg.find("deadline"), std::string::npos) << failed->Msg;
  // Waits for the set to end, so the store can be read afterwards without polling.
  const auto done = set.Final();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Status, types::CallableStatusSuccess) << done->Msg;
  const auto alsoDone = other.Final();
  ASSERT_TRUE(alsoDone);
  EXPECT_EQ(alsoDone->Status, types::CallableStatusSuccess) << alsoDone->Msg;
  EXPECT_EQ(radio_->Uci("network.lan.proto"), std::vector<std::string>{"dhcp"});
  EXPECT_EQ(radio_->Uci("network.lan.mtu"), std::vector<std::string>{"1400"});
  EXPECT_EQ(ArgvOf({"uci"}).size(), 3u) << "the get and both sets, one after the other";
  // The held answer is let go only now. The sets ended before it, so the client's timeout freed
  // the lock and not the radio's answer.
  radio_->Release();
}

// Covers the accepted and refused forms of a destination, then how hops, exit code and stderr
// decide the answer.
TEST_F(RadioMaintenanceServices, ATracerouteRunsBatctlWithTheNormalisedDestination) {
  ASSERT_TRUE(radio_->EnableExec());
  ASSERT_NO_FATAL_FAILURE(Run());
  // Pairs of the dest as sent and as batctl receives it. Upper case is lowered, twelve bare digits
  // gain their colons, and an IPv4 address mapped into IPv6 is reduced to plain IPv4.
  const struct {
    const char* dest;
    const char* ran;
  } accepted[] = {
      {"00:30:1A:3D:3A:1E", "00:30:1a:3d:3a:1e"},
      {"00301a3d3a1e", "00:30:1a:3d:3a:1e"},
      {"10.9.8.221", "10.9.8.221"},
      {"::ffff:10.9.8.221", "10.9.8.221"},
  };
  Argv want;
  for (const auto& c : accepted) {
    // batctl prints nothing here, so there are neither hops nor words on stderr. That is a success
    // with null hops, not an error.
    EXPECT_EQ(Answer("traceroute/get", json{{"dest", c.dest}}.dump()), json({{"hops", nullptr}})) << c.dest;
    want.push_back({"batctl", "traceroute", "-n", c.ran});
  }
  EXPECT_EQ(ArgvOf({"batctl"}), want);
  // A plain IPv6 address, a host name, a MAC with dashes and an empty text are all refused, and
  // the message ends in exactly what was sent.
  for (const char* dest : {"fe80::1", "mesh-node-7", "00-30-1a-3d-3a-1e", ""}) {
    EXPECT_EQ(Call("traceroute/get", json{{"dest", dest}}.dump()).msg,
              std::string("dest must be a MAC address \u2014 colon-separated (00:30:1a:3d:3a:1e) or 12 hex digits "
                          "(00301a3d3a1e) \u2014 or an IPv4 address (10.9.8.221); got: ") +
                  dest);
  }
  EXPECT_EQ(ArgvOf({"batctl"}), want) << "nothing more ran";

  // Hops as printed, whatever the exit code.
  radio_->SetProgramForArgs("batctl", {"traceroute", "-n", "02:11:22:33:44:02"},
                            "traceroute to 02:11:22:33:44:02 (02:11:22:33:44:02), 50 hops max\n"
                            " 1: 02:11:22:33:44:01  0.812 ms  0.703 ms  0.690 ms\n"
                            "    not a hop line\n"
                            " 2: 02:11:22:33:44:02  1.520 ms  1.433 ms  1.401 ms\n",
                            1);
  // The program exits with 1 and the answer is still a success, because hops were found. The
  // heading and the line that is no hop are left out.
  EXPECT_EQ(Answer("traceroute/get", R"({"dest": "02:11:22:33:44:02"})"),
            json({{"hops", {"02:11:22:33:44:01", "02:11:22:33:44:02"}}}));
  radio_->Script("file", "exec", {UbusAnswer{.reply = {.code = 0, .data = json{{"code", 1}, {"stdout", "no route\n"},
                                                                              {"stderr", " Destination unknown \n"}}}}});
  // The stdout text holds no hop, so stderr decides. Its surrounding white space is trimmed before
  // it is reported.
  EXPECT_EQ(Call("traceroute/get", R"({"dest": "10.9.8.7"})").msg, "traceroute: Destination unknown");
  // A failure of the exec request itself carries its own prefix, unlike the one above that passes
  // on batctl's words.
  radio_->Script("file", "exec", {UbusAnswer{.reply = {.code = 4, .data = std::nullopt}}});
  EXPECT_EQ(Call("traceroute/get", R"({"dest": "10.9.8.7"})").msg,
            "traceroute failed: file exec failed with error code 4");
}

TEST_F(RadioMaintenanceServices, WithoutARadioEveryServiceSaysSo) {
  // With a device configured the scan service is filed and can be called, so its refusal below
  // comes from the missing reader and not from a missing setting.
  wifi_ = {{"device", "wlan0"}};
  ASSERT_NO_FATAL_FAILURE(Run(/*withoutRadio=*/true));
  const struct {
    // Several bodies are malformed or incomplete on purpose. Each still gets the radio message,
    // which shows that the radio is checked before the payload is decoded.
    const char* service;
    const char* body;
    const char* error;
  } cases[] = {
      {"uci/get", "{not json", "no radio configured"},
      {"uci/set", R"({"path": "a;b"})", "no radio configured"},
      {"uci/delete", "{}", "no radio configured"},
      {"uci/add-list", "[]", "no radio configured"},
      {"uci/del-list", "{}", "no radio configured"},
      {"uci/commit", "", "no radio configured"},
      {"uci/revert", "{}", "no radio configured"},
      {"service/restart", "{not json", "no radio configured"},
      {"factory-reset", "{}", "no radio configured"},
      {"reboot", "{}", "no radio configured"},
      {"traceroute/get", "{not json", "no radio configured"},
      {"wifi/scan", R"({"device": "wlan1"})", "wifi station support is not configured on this radio (set wifiDevice)"},
      {"wifi/scan", "", "wifi station support is not configured on this radio (set wifiDevice)"},
  };
  for (const auto& c : cases) {
    const Outcome out = Call(c.service, c.body);
    EXPECT_EQ(out.status, types::CallableStatusFailed) << c.service;
    EXPECT_EQ(out.msg, c.error) << c.service;
  }
  // No service tried to reach the double, not even to find out that nothing is configured.
  EXPECT_EQ(radio_->RequestCount(), 0u);
}

// The scan of 20 access points: 18 distinct ones (one BSSID again in lower
// case, one without BSSID), the first six on the station's SSID.
json TwentyAccessPoints() {
  json results = json::array();
  // Numbers 0 to 5 are fleet, and the rest alternate between lab and cafe. The first ten lie at
  // 2412 MHz and the other eight at 5180. The signal falls by 5 dBm each time, from -40 down to
  // -125.
  for (int i = 0; i < 18; ++i) {
    results.push_back({{"ssid", i < 6 ? "fleet" : (i % 2 == 0 ? "lab" : "cafe")},
                       {"bssid", fmt::format("02:00:00:00:00:{:02X}", 0xA0 + i)},
                       {"mhz", i < 10 ? 2412 : 5180},
                       {"signal", -40 - 5 * i}});
  }
  // The same address as the first entry in lower case, on another band and with a stronger signal.
  // Were it counted, the strongest signal would be -10 and not -40.
  results.push_back({{"ssid", "fleet"}, {"bssid", "02:00:00:00:00:a0"}, {"mhz", 5180}, {"signal", -10}});
  // Stronger still, but without an address to count it by, so it must not appear in any figure.
  results.push_back({{"ssid", "fleet"}, {"bssid", ""}, {"mhz", 5180}, {"signal", -5}});
  return json{{"results", results}};
}

TEST_F(RadioMaintenanceServices, AScanIsSummarisedForTheStationsSSID) {
  ASSERT_NO_FATAL_FAILURE(OnlineRadio());
  // The limit is set to the exact signal of the fourth fleet entry, to test whether the limit
  // itself counts.
  wifi_ = {{"device", "wlan0"}, {"fairSignalDbm", -55}};
  radio_->Handle("iwinfo", "info", [](const json&) { return UbusReply{.code = 0, .data = json{{"ssid", "fleet"}}}; });
  radio_->Handle("iwinfo", "scan", [](const json&) { return UbusReply{.code = 0, .data = TwentyAccessPoints()}; });
  ASSERT_NO_FATAL_FAILURE(Run());
  // The SSID is used only while the station's link state is fresh. A scan sent before the reader's
  // first successful poll would leave the same-SSID fields null.
  ASSERT_TRUE(Eventually([&] {
    const auto radio = tarvo::testing::FindInstance<C>(agent_->context(), kSettingsInstance);
    return radio != nullptr && radio->reader() != nullptr && radio->reader()->state().wifiFresh;
  }));
  const json summary = Answer("wifi/scan", "");
  // fleet, lab and cafe.
  EXPECT_EQ(summary["ssid_count"], 3);
  EXPECT_EQ(summary["ap_count"], 18);
  // 2412 MHz falls under "2" and 5180 MHz under "5". The two counts add up to the 18 distinct
  // access points.
  EXPECT_EQ(summary["ap_count_by_band"], json({{"2", 10}, {"5", 8}}));
  EXPECT_EQ(summary["same_ssid_ap_count"], 6);
  EXPECT_EQ(summary["same_ssid_strongest_dbm"], -40);
  // The fleet signals are -40, -45, -50, -55, -60 and -65, and four of them reach the limit of
  // -55.
  EXPECT_EQ(summary["same_ssid_fair_or_better_count"], 4) << "-55 itself counts";
  // The real clock runs in this test, so only the type can be checked, not the value.
  EXPECT_TRUE(summary["duration_ms"].is_number_integer()) << summary;

  // The device: the payload's when it names one, the configured one else.
  const struct {
    const char* payload;
    const char* device;
  } devices[] = {{R"({"device": "wlan1"})", "wlan1"}, {"", "wlan0"}, {"{}", "wlan0"},
                 {R"({"device": ""})", "wlan0"},    {"{not json", "wlan0"}, {R"({"device": 5})", "wlan0"}};
  // A payload that does not decode, or whose device is not a text, still scans the configured
  // device and succeeds instead of being refused.
  for (const auto& c : devices) {
    EXPECT_EQ(Call("wifi/scan", c.payload).status, types::CallableStatusSuccess) << c.payload;
    // The last recorded scan is the one this payload caused, since the calls run one after
    // another.
    EXPECT_EQ(radio_->Calls("iwinfo", "scan").back().args, json({{"device", c.device}})) << c.payload;
  }
}

TEST_F(RadioMaintenanceServices, OneScanAtATimeBoundedByItsTimeout) {
  wifi_ = {{"device", "wlan0"}, {"scanTimeout", "10s"}};
  // Answers the scans that have no scripted answer, with one access point.
  radio_->Handle("iwinfo", "scan", [](const json&) {
    return UbusReply{.code = 0, .data = json{{"results", {{{"ssid", "fleet"}, {"bssid", "02:00:00:00:00:01"}}}}}};
  });
  ASSERT_NO_FATAL_FAILURE(Run());
  core::ScopedManualClock clock;
  const auto start = clock.steady_now();
  // Scripted for the first scan only. Its empty list differs from the handler's one entry, so the
  // count at the end tells which of the two was used.
  radio_->Script("iwinfo", "scan", {UbusAnswer{.reply = {.code = 0, .data = json{{"results", json::array()}}},
                                               .hold = true}});
  auto started = agent_->StartCall(kSettingsInstance, "wifi/scan", "", std::chrono::minutes(5));
  ASSERT_TRUE(started);
  Drained first(std::move(*started));
  // The scan lock is taken before the radio is asked, so the arrival of the request proves that it
  // is held.
  ASSERT_TRUE(radio_->WaitForCalls("iwinfo", "scan", 1));
  // Answered while the first scan still hangs, so the second call did not wait for it.
  EXPECT_EQ(Call("wifi/scan", "").msg, "a wifi scan is already in progress on this radio");
  // The radio takes 15 s; the scan gives up at 10 s.
  ASSERT_TRUE(clock.WaitForArmed(start + std::chrono::seconds(10)));
  // Moves the clock exactly to the configured limit. The call's own limit of 5 minutes stays far
  // off, so only scanTimeout can have ended the scan.
  clock.Advance(std::chrono::seconds(10));
  // The handler unlocks before its queue closes, so after this the next scan cannot meet a lock
  // that is still held.
  const auto timedOut = first.Final();
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->Status, types::CallableStatusFailed);
  EXPECT_TRUE(timedOut->Msg.starts_with("wifi scan failed: ")) << timedOut->Msg;
  EXPECT_NE(timedOut->Msg.find("deadline"), std::string::npos) << timedOut->Msg;
  radio_->Release();
  // The next scan runs; no station link: the same-SSID fields are null.
  const json summary = Answer("wifi/scan", "");
  // The one entry comes from the handler above; the late answer to the first scan has not leaked
  // into this one.
  EXPECT_EQ(summary["ap_count"], 1) << summary;
  EXPECT_TRUE(summary["same_ssid_ap_count"].is_null() && summary["same_ssid_strongest_dbm"].is_null() &&
              summary["same_ssid_fair_or_better_count"].is_null())
      << summary;
  EXPECT_EQ(summary["duration_ms"], 0) << "the manual clock stood still";
}

// The catalogue as filed: every name in its order, 42 with a Wi-Fi device.
std::vector<std::string> Catalogue(bool withScan) {
  // The order is part of the contract, because the lists are compared element by element.
  std::vector<std::string> names = {
      "pending-changes/commit", "pending-changes/view", "pending-changes/clear", "distance/set",
      "channel/set", "bandwidth/set", "band/set", "txpower/set", "htmode/set", "tpc_enabled/set",
      "tpc_aggressive/set", "mesh_id/set", "mesh_key/set", "qdetection/set", "diversity_rates/set",
      "nodes_in_network/set", "board_info/get", "traceroute/get", "distance/get", "channel/get",
      "bandwidth/get", "band/get", "txpower/get", "htmode/get", "tpc_enabled/get", "tpc_aggressive/get",
      "mesh_id/get", "mesh_key/get", "qdetection/get", "diversity_rates/get", "nodes_in_network/get",
      "uci/get", "uci/set", "uci/delete", "uci/add-list", "uci/del-list", "uci/commit", "uci/revert",
      "service/restart", "factory-reset", "reboot"};
  if (withScan) {
    // Places the scan after board_info/get, which has index 16, and before traceroute/get.
    names.insert(names.begin() + 17, "wifi/scan");
  }
  return names;
}

// Reads what the running instance has filed, with no call to the radio's services needed.
class RadioServiceCatalogue : public RadioServicesTest {
 protected:
  std::shared_ptr<C> Radio() { return tarvo::testing::FindInstance<C>(agent_->context(), kSettingsInstance); }
  // The request and response schemas of every filed service, as JSON.
  std::map<std::string, std::pair<json, json>> Schemas() {
    types::TreelikeQuery all;
    all.Type = types::kTreelikeQueryAll;
    std::map<std::string, std::pair<json, json>> out;
    // json::parse throws on text that is not JSON, so a malformed schema fails the test here,
    // before any of its fields is compared.
    for (const auto& [name, def] : Radio()->GetCallableDefinitions(all)) {
      out[name] = {json::parse(def->Schema.RequestSchema), json::parse(def->Schema.ResponseSchema)};
    }
    return out;
  }
};

TEST_F(RadioServiceCatalogue, FortyOneServicesInTheirOrderWithTheirSchemas) {
  ASSERT_NO_FATAL_FAILURE(Run());
  // Checks names and order together. The map of schemas is sorted by name and could not show the
  // order.
  EXPECT_EQ(Radio()->serviceCatalogue(), Catalogue(false));
  auto schemas = Schemas();
  for (const auto& name : Catalogue(false)) {
    ASSERT_TRUE(schemas.contains(name)) << name;
    EXPECT_EQ(schemas[name].first["$id"], "/" + std::string(kSettingsInstance) + "/" + name);
  }
  // No Wi-Fi device is set in this test, so the scan must be absent from the definitions, not
  // merely refused when called.
  EXPECT_FALSE(schemas.contains("wifi/scan"));
  // The call itself fails in the registry; no response with a failed status comes back from a
  // handler.
  auto unfiled = agent_->Call(kSettingsInstance, "wifi/scan", "");
  ASSERT_FALSE(unfiled);
  EXPECT_NE(unfiled.error().what().find("no such service definition: /doodlelabs-ubus/wifi/scan"), std::string::npos)
      << unfiled.error().what();

  const json txpower = schemas["txpower/set"].first;
  EXPECT_EQ(txpower["properties"]["txpower"], json({{"type", "integer"}, {"default", 0}, {"minimum", 1}, {"maximum", 32}}));
  EXPECT_EQ(txpower["properties"]["commit"], json({{"type", "boolean"}, {"default", false}}));
  EXPECT_EQ(schemas["distance/set"].first["properties"]["distance_m"],
            json({{"type", "integer"}, {"default", 0}, {"minimum", 1}, {"maximum", 100000}}));
  EXPECT_EQ(schemas["distance/set"].second["properties"],
            json({{"distance_m", {{"type", "string"}, {"default", ""}}}, {"message", {{"type", "string"}, {"default", ""}}}}));
  // Only the value is required; "commit" never is.
  const std::pair<const char*, const char*> setters[] = {
      {"distance/set", "distance_m"},   {"channel/set", "channel"},       {"bandwidth/set", "bandwidth"},
      {"band/set", "band"},             {"txpower/set", "txpower"},       {"htmode/set", "htmode"},
      {"tpc_enabled/set", "tpc_enabled"}, {"tpc_aggressive/set", "tpc_aggressive"}, {"mesh_id/set", "mesh_id"},
      {"mesh_key/set", "mesh_key"},     {"qdetection/set", "qdetection"}, {"diversity_rates/set", "diversity_rates"},
      {"nodes_in_network/set", "nodes_in_network"}};
  for (const auto& [service, key] : setters) {
    // The whole array is compared, so a second required key would fail as well.
    EXPECT_EQ(schemas[service].first["required"], json::array({key})) << service;
    EXPECT_TRUE(schemas[service].first["properties"].contains("commit")) << service;
  }
  // A list of types: the number of nodes may be sent as text or as an integer.
  EXPECT_EQ(schemas["nodes_in_network/set"].first["properties"]["nodes_in_network"]["type"],
            json::array({"string", "integer"}));
  // For uci/set the value is required as a key, yet it may be empty. The refusal of an empty value
  // by add-list and del-list is made by the handler and does not show in these lists.
  const std::pair<const char*, json> required[] = {{"uci/get", json::array({"path"})},
                                                   {"uci/set", json::array({"path", "value"})},
                                                   {"uci/delete", json::array({"path"})},
                                                   {"uci/add-list", json::array({"path", "value"})},
                                                   {"uci/del-list", json::array({"path", "value"})},
                                                   {"uci/commit", json::array({"config"})},
                                                   {"uci/revert", json::array({"path"})},
                                                   {"service/restart", json::array({"services"})},
                                                   {"traceroute/get", json::array({"dest"})}};
  for (const auto& [service, keys] : required) {
    EXPECT_EQ(schemas[service].first["required"], keys) << service;
  }
  EXPECT_EQ(schemas["service/restart"].first["properties"]["services"]["items"], json({{"type", "string"}, {"default", ""}}));
  EXPECT_EQ(schemas["traceroute/get"].second["properties"]["hops"]["type"], "array");
  // These two take an object without declared fields, which fits their handlers: neither reads the
  // payload.
  for (const char* service : {"factory-reset", "reboot"}) {
    EXPECT_EQ(schemas[service].first["type"], "object") << service;
    EXPECT_FALSE(schemas[service].first.contains("properties")) << service;
    EXPECT_FALSE(schemas[service].first.contains("required")) << service;
  }
  for (const auto& name : Catalogue(false)) {
    // uci/get and traceroute/get are left out because they take a path and a dest. The other
    // getters take no request, which the schema writes as type null.
    if (name.ends_with("/get") && name != "uci/get" && name != "traceroute/get") {
      EXPECT_EQ(schemas[name].first["type"], "null") << name;
      // board_info/get answers with something other than a single text value, so only its request
      // is checked.
      if (name != "board_info/get") {
        EXPECT_EQ(schemas[name].second["properties"], json({{"value", {{"type", "string"}, {"default", ""}}}}))
            << name;
      }
    }
  }
  for (const char* service : {"pending-changes/commit", "pending-changes/view", "pending-changes/clear"}) {
    EXPECT_EQ(schemas[service].first["type"], "null") << service;
  }
}

// Filing the scan depends on the Wi-Fi setting alone. A missing radio shows only when the service
// is called.
TEST_F(RadioServiceCatalogue, AWifiDeviceAddsTheScanEvenWithoutARadio) {
  wifi_ = {{"device", "wlan0"}};
  ASSERT_NO_FATAL_FAILURE(Run(/*withoutRadio=*/true));
  EXPECT_EQ(Radio()->serviceCatalogue(), Catalogue(true));
  auto schemas = Schemas();
  const json scan = schemas["wifi/scan"].first;
  EXPECT_EQ(scan["properties"], json({{"device", {{"type", "string"}, {"default", ""}}}}));
  // The device may be left out, since the handler then falls back to the configured one.
  EXPECT_FALSE(scan.contains("required"));
  const json summary = schemas["wifi/scan"].second["properties"];
  // Declared without fixed keys, because the keys are the bands that the scan happened to find.
  EXPECT_EQ(summary["ap_count_by_band"], json({{"type", "object"}}));
  for (const char* key : {"ssid_count", "ap_count", "same_ssid_ap_count", "same_ssid_strongest_dbm",
                          "same_ssid_fair_or_better_count", "duration_ms"}) {
    EXPECT_EQ(summary[key], json({{"type", "integer"}, {"default", 0}})) << key;
  }
}

}  // namespace
}  // namespace tarvo::kinds::doodlelabs_ubus::e2e
