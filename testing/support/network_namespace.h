// Runs one test case again inside a network namespace of its own, for tests
// that need interfaces or addresses the host must not be touched for (a
// broadcast domain, a veth pair, an address nobody answers on).
//
//   TEST(Broadcast, ReachesTheWildcardSocket) {
//     if (!tarvo::testing::InOwnNetworkNamespace()) return;  // ran in a child
//     ...                                                    // inside it
//   }
//
// Needs unshare(1) and ip(8) and the right to make a namespace (root, as the
// test run is); CanMakeNetworkNamespace tells a test that should skip
// without them.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::testing {

// True inside a namespace of InOwnNetworkNamespace, or when one can be made
// here.
inline bool CanMakeNetworkNamespace() {
  return std::getenv("TARVO_IN_OWN_NETNS") != nullptr ||
         std::system("unshare -n sh -c 'ip link set lo up' >/dev/null 2>&1") == 0;
}

// True inside the namespace. Outside, runs the case named by filter (the
// running case when empty) again in a new network namespace with only
// loopback up, carrying the given extra addresses ("192.168.100.1", each a
// /32 on lo), checks through the test's result that it passed, and gives
// false: the caller returns.
inline bool InOwnNetworkNamespace(std::string filter = {}, const std::vector<std::string>& addresses = {}) {
  if (std::getenv("TARVO_IN_OWN_NETNS") != nullptr) {
    return true;
  }
  if (filter.empty()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    filter = std::string(info->test_suite_name()) + "." + info->name();
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string setup = "ip link set lo up";
  for (const std::string& address : addresses) {
    setup += " && ip addr add " + address + "/32 dev lo";
  }
  const std::string command = "unshare -n sh -c '" + setup + " && TARVO_IN_OWN_NETNS=1 exec env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_SHARD_STATUS_FILE \"" + self +
                              "\" --gtest_filter=" + filter + "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status)) << command;
  EXPECT_EQ(WEXITSTATUS(status), 0) << command;
  return false;
}

}  // namespace tarvo::testing
