// What the shell's tests share: a component built outside the agent with a
// log the test reads, and checks on the children the sessions leave.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "internal/components/int/shell/ops.h"
#include "internal/components/int/shell/shell.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/process/process_testing.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::shell::testutil {

using namespace std::chrono_literals;

// A login shell that reads commands from its terminal and has no start-up
// files; bash -i answers a hang-up by hanging up its jobs and exiting.
inline constexpr char kInteractiveBash[] = "/bin/bash --norc --noprofile -i";

inline types::v1::ComponentConfig Config(nlohmann::json settings) {
  return {.ID = "shell", .Enabled = true, .Settings = std::make_shared<const nlohmann::json>(std::move(settings)),
          .AgentVersion = "",
          .Hash = 0};
}

// No child of the test process is left (the pids given aside) and none is a
// zombie, within the wait.
inline ::testing::AssertionResult NoChildrenLeft(const std::vector<pid_t>& except = {},
                                                 std::chrono::milliseconds within = 5s) {
  if (tarvo::testing::Eventually([&] { return process::testing::Children(except).empty(); }, within)) {
    return ::testing::AssertionSuccess();
  }
  std::string left;
  for (const auto& child : process::testing::Children(except)) {
    left += " " + std::to_string(child.pid) + "(" + child.state + ")";
  }
  return ::testing::AssertionFailure() << "children left:" << left;
}

struct ShellFixture : ::testing::Test {
  void TearDown() override {
    if (c != nullptr) {
      embedded_types::StopEmbeddedTypes(*c);
      c.reset();
    }
  }
  // Configures and starts the component on the context.
  void StartShell(const nlohmann::json& settings, const Context& ctx = Context::Background()) {
    c->SetLog(logging::Logger().with_output(lines).with_level(logging::Severity::kTrace));
    ASSERT_TRUE(c->SetConfig(Config(settings)));
    ASSERT_TRUE(c->Start(ctx));
  }
  std::size_t Logged(std::string_view msg) const { return tarvo::testing::LogEntriesWith(*lines, msg).size(); }
  bool WaitForLogged(std::string_view msg, std::size_t n = 1, std::chrono::milliseconds within = 10s) const {
    return tarvo::testing::Eventually([&] { return Logged(msg) >= n; }, within);
  }

  std::shared_ptr<logging::MemoryOutput> lines = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<C> c = std::make_shared<C>();
};

}  // namespace tarvo::kinds::shell::testutil
