// What the file-transfer kind's end-to-end tests share: the whole agent with
// the kind running against the platform double's cloud file service, its
// own temporary directory, and the operations pushed and answered.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "lacework/lacework.pb.h"
#include "testing/agent_harness.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::file_transfer::e2e {

inline constexpr char kGetOps[] = "/lacework.v1.Lacework/AgentGetOps";
inline constexpr char kSendInfo[] = "/lacework.v1.Lacework/SendInfo";

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) {
    c = static_cast<char>(rng());
  }
  return out;
}

inline std::string MD5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

struct AgentFixture : ::testing::Test {
  tarvo::testing::TempDir robot;  // the robot's files
  tarvo::testing::TempDir tmp;    // the agent's temporary directory
  std::optional<tarvo::testing::ScopedEnv> tmpdir;
  std::unique_ptr<tarvo::testing::AgentHarness> agent;
  std::chrono::seconds limit{30};  // for every wait on the agent

  // Starts the agent with TMPDIR at `tmp`; `before_kind` runs once the
  // robot's identity is registered, before the kind is configured. Check
  // HasFatalFailure() after it.
  void StartAgent(const std::function<void(tarvo::testing::AgentHarness&)>& before_kind = {}) {
    tmpdir.emplace("TMPDIR", tmp.path());
    auto started = tarvo::testing::AgentHarness::Start();
    ASSERT_TRUE(started) << started.error().what();
    agent = std::move(*started);
    agent->RegisterIdentity("robot-token");
    if (before_kind) {
      before_kind(*agent);
      if (HasFatalFailure()) {
        return;
      }
    }
    ASSERT_TRUE(agent->PushSettings({{{"id", "file-transfer"}, {"enabled", true}}}).has_value());
    ASSERT_TRUE(agent->WaitForState("file-transfer:file-transfer", "running"));
    ASSERT_TRUE(agent->platform().WaitForOpenStreams(kGetOps, 1, limit));
  }
  void TearDown() override {
    agent.reset();
    tmpdir.reset();
  }

  // The agent's temporary files (the harness keeps its own directory there).
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      const std::string name = e.path().filename();
      if (!name.starts_with("tarvo-files-test-")) {
        out.push_back(name);
      }
    }
    return out;
  }
  std::size_t Reported() { return agent->platform().Received<::lacework::v1::OpResults>(kSendInfo).size(); }
  void Push(const ::lacework::v1::OpRequest& request) {
    ::lacework::v1::OpRequests batch;
    *batch.add_requests() = request;
    EXPECT_TRUE(agent->platform().Push(kGetOps, batch));
  }
  // The first result after `before` results, once it came.
  ::lacework::v1::OpResult ResultAfter(std::size_t before) {
    EXPECT_TRUE(agent->platform().WaitForReceived(kSendInfo, before + 1, limit));
    auto all = agent->platform().Received<::lacework::v1::OpResults>(kSendInfo);
    if (all.size() <= before) {
      return {};
    }
    EXPECT_EQ(all[before].results_size(), 1);
    return all[before].results(0);
  }
  // Pushes one operation and waits for its result.
  ::lacework::v1::OpResult Op(const ::lacework::v1::OpRequest& request) {
    const std::size_t before = Reported();
    Push(request);
    return ResultAfter(before);
  }
};

}  // namespace tarvo::kinds::file_transfer::e2e
