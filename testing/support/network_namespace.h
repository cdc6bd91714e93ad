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
// test run is).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarvo::testing {

// True inside the namespace. Outside, runs the case named by filter (the
// running case when empty) again in a new network namespace with only
// loopback up, checks through the test's result that it passed, and gives
// false: the caller returns.
inline bool InOwnNetworkNamespace(std::string filter = {}) {
  if (std::getenv("TARVO_IN_OWN_NETNS") != nullptr) {
    return true;
  }
  if (filter.empty()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    filter = std::string(info->test_suite_name()) + "." + info->name();
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command = "unshare -n sh -c 'ip link set lo up && TARVO_IN_OWN_NETNS=1 exec \"" + self +
                              "\" --gtest_filter=" + filter + "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status)) << command;
  EXPECT_EQ(WEXITSTATUS(status), 0) << command;
  return false;
}

}  // namespace tarvo::testing
