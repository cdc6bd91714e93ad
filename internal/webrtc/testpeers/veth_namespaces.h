// Two network namespaces of a test's own joined by a veth pair: one for the
// agent, one for the operator, each with its end of the pair, an address
// only it has, and its loopback up. A session between them runs with the
// ICE configuration of a real robot (every interface, TCP candidates)
// without touching the machine's own interfaces.
//
// The test case runs itself again inside the agent's namespace:
//
//   if (!testpeers::InAgentNamespace()) {
//     auto pair = testpeers::VethNamespaces::Make();
//     if (!pair) GTEST_SKIP() << pair.error().what();
//     EXPECT_EQ((*pair)->RunCase("Suite.Case"), 0);
//     return;
//   }
//   ... PeerProcess::Start(script, args, package, OperatorPrefix()) ...
//
// Deleting the namespaces (the destructor) removes the pair with them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::webrtc::testpeers {

inline constexpr char kAgentNamespaceAddress[] = "10.99.0.1";
inline constexpr char kOperatorNamespaceAddress[] = "10.99.0.2";
// Set in the case that runs inside the agent's namespace: the operator's
// namespace.
inline constexpr char kOperatorNamespaceEnv[] = "TARVO_VETH_OPERATOR_NS";

inline bool InAgentNamespace() { return std::getenv(kOperatorNamespaceEnv) != nullptr; }

// The command prefix that runs an operator in the operator's namespace.
inline std::vector<std::string> OperatorPrefix() {
  const char* ns = std::getenv(kOperatorNamespaceEnv);
  return {"ip", "netns", "exec", ns != nullptr ? ns : ""};
}

// Whether this network namespace has joined the SSDP multicast group
// (239.255.255.250, ff02::c) on any interface: what UPnP discovery does.
inline bool JoinedSSDPGroup() {
  const auto contains = [](const char* path, const char* group) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(group) != std::string::npos;
  };
  return contains("/proc/self/net/igmp", "FAFFFFEF") ||
         contains("/proc/self/net/igmp6", "ff02000000000000000000000000000c");
}

class VethNamespaces {
 public:
  // Fails with the reason when the namespaces cannot be made (not root, no
  // iproute2); what was made is removed again.
  static Result<std::unique_ptr<VethNamespaces>> Make() {
    if (geteuid() != 0) {
      return Fail("network namespaces need root");
    }
    if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0 && access("/usr/bin/ip", X_OK) != 0) {
      return Fail("iproute2 (ip) is not installed");
    }
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(getpid()) + "x" + std::to_string(counter++);
    std::unique_ptr<VethNamespaces> made(new VethNamespaces("tarvo-a" + tag, "tarvo-o" + tag));
    const std::string a = made->agent_;
    const std::string o = made->operator_;
    const std::string va = "tva" + tag;
    const std::string vo = "tvo" + tag;
    if (va.size() > 15) {
      return Fail("interface name {} is too long", va);
    }
    for (const std::string& command : {
             "ip netns add " + a,
             "ip netns add " + o,
             "ip link add " + va + " netns " + a + " type veth peer name " + vo + " netns " + o,
             "ip -n " + a + " addr add " + kAgentNamespaceAddress + "/24 dev " + va,
             "ip -n " + o + " addr add " + kOperatorNamespaceAddress + "/24 dev " + vo,
             "ip -n " + a + " link set " + va + " up",
             "ip -n " + o + " link set " + vo + " up",
             "ip -n " + a + " link set lo up",
             "ip -n " + o + " link set lo up",
         }) {
      const int status = std::system((command + " >/dev/null 2>&1").c_str());
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Fail("failed to make the test's network namespaces: {}", command);
      }
    }
    return made;
  }

  ~VethNamespaces() {
    for (const auto& ns : {agent_, operator_}) {
      [[maybe_unused]] const int status = std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
    }
  }
  VethNamespaces(const VethNamespaces&) = delete;
  VethNamespaces& operator=(const VethNamespaces&) = delete;

  const std::string& agent() const { return agent_; }
  const std::string& operator_side() const { return operator_; }

  // Runs one case of this test program inside the agent's namespace; its
  // exit status (-1 when it did not exit).
  int RunCase(const std::string& filter) const {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string command = "ip netns exec " + agent_ + " env " + kOperatorNamespaceEnv + "=" + operator_ +
                                " \"" + self + "\" --gtest_filter=" + filter;
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  VethNamespaces(std::string agent, std::string op) : agent_(std::move(agent)), operator_(std::move(op)) {}
  std::string agent_;
  std::string operator_;
};

}  // namespace tarvo::webrtc::testpeers
