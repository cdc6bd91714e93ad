// The checks of the raw UCI and maintenance services, the radio's uci run
// with one argument vector, the shell lines they send, and a traceroute's
// destination and hops.
#include "internal/doodlelabs/maintenance.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvo::doodlelabs {
namespace {

// Flattens a status to text, so that one table can hold both accepted and refused inputs.
std::string Checked(const Status& s) { return s ? "ok" : s.error().what(); }

// Each validator is tried with an accepted input, the empty one and refused ones. Only the value
// check accepts the empty string, and it lets quotes and $(x) through, since a value travels as an
// argument and not in a shell line. The messages are compared in full, including how the refused
// text is quoted.
TEST(RadioMaintenance, TheChecksOfWhatAnOperatorSends) {
  const struct {
    Status got;
    const char* want;
  } cases[] = {
      {validateUCIPath("wireless.@wifi-iface[0].ssid"), "ok"},
      {validateUCIPath("network"), "ok"},
      {validateUCIPath(""), "path is required"},
      {validateUCIPath("wireless.radio0.ssid;reboot"), R"(invalid UCI path: "wireless.radio0.ssid;reboot")"},
      {validateUCIPath("a b"), R"(invalid UCI path: "a b")"},
      {validateUCIPath("a\n"), R"(invalid UCI path: "a\n")"},
      {validateUCIValue(""), "ok"},
      {validateUCIValue(R"(two words = "quoted" 'too' $(x))"), "ok"},
      {validateUCIValue("a\rb"), "value must not contain newlines or null bytes"},
      {validateUCIValue("a\nb"), "value must not contain newlines or null bytes"},
      {validateUCIValue(std::string_view("a\0b", 3)), "value must not contain newlines or null bytes"},
      {validateUCIConfig("network"), "ok"},
      {validateUCIConfig(""), "config is required"},
      {validateUCIConfig("net/work"), R"(invalid config name: "net/work")"},
      {validateUCIConfig("wireless.radio0"), R"(invalid config name: "wireless.radio0")"},
      {validateServiceName("dnsmasq_2-b"), "ok"},
      {validateServiceName(""), "service name is required"},
      {validateServiceName("bad name"), R"(invalid service name: "bad name")"},
      {validateServiceName("../x"), R"(invalid service name: "../x")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Checked(c.got), c.want);
  }
}

// Answers every command as scripted and keeps what it was given.
class Executor final : public doodlelabs::commandExecutor {
 public:
  // Records the call before deciding on the answer, so the command and arguments can be inspected
  // even when the radio is set unreachable.
  Result<doodlelabs::fileExecResult> fileExec(const Context&, const std::string& command,
                                              const std::vector<std::string>& params) override {
    command_ = command;
    params_ = params;
    if (!reachable) {
      return Fail("file exec: radio unreachable");
    }
    return answer;
  }
  bool reachable = true;
  // Returned by copy, so the same answer serves each call until a test replaces it.
  doodlelabs::fileExecResult answer;
  std::string command_;
  std::vector<std::string> params_;
};

TEST(RadioMaintenance, UciRunsWithItsArgumentsAsGivenAndSaysWhyItFailed) {
  Executor radio;
  radio.answer = {.code = 0, .stdout_ = "  fleet mesh\n", .stderr_ = "ignored"};
  // Spaces and both kinds of quote sit in one argument; it must arrive unsplit and unescaped,
  // which the comparison of params_ with args proves.
  const std::vector<std::string> args = {"set", "wireless.wifi0.ssid=a b 'c' \"d\"=e"};
  auto out = execUCI(Context::Background(), radio, args);
  ASSERT_TRUE(out) << out.error().what();
  // Only the ends are trimmed: the space inside "fleet mesh" stays, and standard error is ignored
  // when the exit code is 0.
  EXPECT_EQ(*out, "fleet mesh");
  EXPECT_EQ(radio.command_, "uci");
  EXPECT_EQ(radio.params_, args);

  // One case for each step of the fallback: standard error wins over standard output, a standard
  // error of mere whitespace counts as empty, and with both empty the exit code is named.
  const struct {
    doodlelabs::fileExecResult answer;
    const char* error;
  } failures[] = {
      {{.code = 1, .stdout_ = "out", .stderr_ = " uci: Entry not found\n"}, "uci set: uci: Entry not found"},
      {{.code = 2, .stdout_ = " only out \n", .stderr_ = "\n"}, "uci set: only out"},
      {{.code = 1, .stdout_ = "", .stderr_ = ""}, "uci set: exit code 1"},
  };
  for (const auto& c : failures) {
    radio.answer = c.answer;
    auto failed = execUCI(Context::Background(), radio, args);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().what(), c.error);
  }
  // Here the call itself fails and there is no exit code, so the executor's own error must come
  // through behind the "uci get" prefix.
  radio.reachable = false;
  auto unreachable = execUCI(Context::Background(), radio, {"get", "network.lan"});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().what(), "uci get: file exec: radio unreachable");
}

TEST(RadioMaintenance, TheShellLinesOfARestartAResetAndAReboot) {
  EXPECT_EQ(restartLine({"network"}), "/etc/init.d/network restart");
  EXPECT_EQ(restartLine({"network", "firewall"}), "/etc/init.d/network restart; /etc/init.d/firewall restart");
  EXPECT_EQ(rebootScript(), "#!/bin/sh\nsleep 1\nreboot\n");
  const std::string reset = factoryResetScript();
  // Only the start and the end of the reset script are pinned, which leaves the wording of its
  // shell comments free to change. The end matters most: the reboot must depend on firstboot
  // succeeding.
  EXPECT_TRUE(reset.starts_with("#!/bin/sh\n# ")) << reset;
  EXPECT_TRUE(reset.ends_with("\nsleep 1\nfirstboot -y && reboot\n")) << reset;
  // Compared as a whole, because the newline before the closing SCRIPT word and the order of
  // write, chmod and start all decide whether the line works.
  EXPECT_EQ(launchLine(kRebootScriptPath, rebootScript()),
            "cat > /tmp/reboot.sh << 'SCRIPT'\n#!/bin/sh\nsleep 1\nreboot\nSCRIPT\n"
            "chmod +x /tmp/reboot.sh && start-stop-daemon -S -b -x /tmp/reboot.sh");
}

// Both hexadecimal and dotted spellings of a mapped address must give the same result: a09 is the
// bytes 10 and 9, 8dd is 8 and 221. The refused inputs are near misses, such as five pairs,
// thirteen digits, an octet of 256 and a leading space, which shows that nothing is trimmed or
// completed.
TEST(RadioMaintenance, ATracerouteGoesToAMACOrAnIPv4Address) {
  const struct {
    const char* given;
    std::optional<std::string> want;
  } cases[] = {
      {"00:30:1A:3D:3A:1E", "00:30:1a:3d:3a:1e"},
      {"00301a3d3a1e", "00:30:1a:3d:3a:1e"},
      {"00301A3D3A1E", "00:30:1a:3d:3a:1e"},
      {"10.9.8.221", "10.9.8.221"},
      {"::ffff:10.9.8.221", "10.9.8.221"},
      {"::FFFF:a09:8dd", "10.9.8.221"},
      {"00-30-1a-3d-3a-1e", std::nullopt},
      {"00:30:1a:3d:3a", std::nullopt},
      {"00301a3d3a1e0", std::nullopt},
      {"fe80::1", std::nullopt},
      {"::1", std::nullopt},
      {"mesh-node-7", std::nullopt},
      {"10.9.8.256", std::nullopt},
      {"10.9.8", std::nullopt},
      {" 10.9.8.221", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The input is printed on failure, since the line number is the same for every case.
    EXPECT_EQ(normalizeDest(c.given), c.want) << c.given;
  }
}

TEST(RadioMaintenance, TheHopsAreTheMACsOfTheHopLinesAsPrinted) {
  // Two of the six lines are hops. The heading has no number and colon before its address, "not a
  // hop" has no address, the "x" keeps its line from starting with a number, and "0400" runs on
  // past the last pair. The second hop follows a tab and keeps its capital AB, as hops are not
  // normalized.
  const std::string output =
      "traceroute to 02:11:22:33:44:02 (02:11:22:33:44:02), 50 hops max, 20 byte packets\n"
      " 1: 02:11:22:33:44:01  1.312 ms  1.040 ms  0.983 ms\n"
      "    3: not a hop\n"
      "2:\t02:11:22:33:44:AB  2.611 ms\n"
      "x 3: 02:11:22:33:44:03  3 ms\n"
      " 4: 02:11:22:33:44:0400 ms\n";
  EXPECT_EQ(parseTracerouteHops(output), (std::vector<std::string>{"02:11:22:33:44:01", "02:11:22:33:44:AB"}));
  // With empty output the search still runs once at offset 0, finds nothing and leaves the list
  // empty.
  EXPECT_TRUE(parseTracerouteHops("").empty());
  EXPECT_TRUE(parseTracerouteHops("Destination host unreachable\n").empty());
}

}  // namespace
}  // namespace tarvo::doodlelabs
