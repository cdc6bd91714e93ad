// Test helpers of the self-test: a registry holding the platform's addresses
// and a static configuration, and peers run in the test's own network
// namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "testing/support/json_config.h"
#include "testing/support/network_namespace.h"

extern char** environ;

namespace tarvo::selftest::testutil {

// A context whose registry holds the platform's addresses (none when rest is
// empty) and the settings.
inline Context WithPlatform(const std::string& rest, const std::string& grpc, const std::string& portal,
                            nlohmann::json settings = nlohmann::json::object()) {
  auto registry = std::make_shared<dependency::Registry>(nullptr);
  if (!rest.empty() || !grpc.empty() || !portal.empty()) {
    auto platform = types::NewPlatformURI(rest, grpc, "", portal);
    EXPECT_TRUE(platform.has_value()) << platform.error().what();
    dependency::Register(*registry, *platform, dependency::TenantScope);
  }
  dependency::Register(*registry, std::shared_ptr<types::Config>(std::make_shared<::tarvo::testing::JsonConfig>(std::move(settings))),
                       dependency::TenantScope);
  return dependency::WithRegistry(Context::Background(), registry);
}

// True inside the network namespace the case made for itself. Outside, runs
// the case again in a new namespace with only loopback up and reports its
// exit status through the test's result.
inline bool InOwnNetworkNamespace(const std::string& filter) { return ::tarvo::testing::InOwnNetworkNamespace(filter); }

// A program started from its argument vector and stopped with SIGTERM.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
    }
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A port nothing listens on at the moment (bound to 0 and released).
inline int FreePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tarvo::selftest::testutil
