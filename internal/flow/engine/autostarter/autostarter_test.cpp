#include "internal/flow/engine/autostarter/autostarter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "testing/support/temp_dir.h"

namespace tarvo::flow::engine::autostarter {
namespace {

using definition::Definition;
using definition::DefinitionPtr;
using definition::Resource;
using ::testing::ElementsAre;
using ::tarvo::testing::Eventually;
using ::testing::IsEmpty;


// The engine as the autostarter sees it: instances by instance id with their
// flow id, a readiness flag per flow, and a record of every start and stop.
class Controller final : public FlowController {
 public:
  bool IsFlowRunning(const std::string& flow_id) override {
    const core::MutexLock lock(mu);
    for (const auto& [instance, flow] : instances) {
      if (flow == flow_id) return true;
    }
    return false;
  }
  Result<std::string> StartFlow(const Context&, const types::StartFlowInfo& info) override {
    const core::MutexLock lock(mu);
    starts.push_back(info);
    instances[info.InstanceID] = info.ID;
    return info.InstanceID;
  }
  Status StopFlow(const std::string& instance_id) override {
    const core::MutexLock lock(mu);
    stops.push_back(instance_id);
    if (instances.erase(instance_id) == 0) return Fail("flow instance id not found");
    return Ok();
  }
  Status WaitForFlowReadyStatus(const Context& ctx, const std::string& flow_id) override {
    while (!ready[flow_id].load()) {
      if (!ctx.wait_for(std::chrono::milliseconds(1))) return ctx.status();
    }
    return Ok();
  }
  std::size_t Starts() {
    const core::MutexLock lock(mu);
    return starts.size();
  }
  std::vector<std::string> Stops() {
    const core::MutexLock lock(mu);
    return stops;
  }
  core::Mutex mu;
  std::map<std::string, std::string> instances TARVO_GUARDED_BY(mu);
  std::vector<types::StartFlowInfo> starts TARVO_GUARDED_BY(mu);
  std::vector<std::string> stops TARVO_GUARDED_BY(mu);
  std::map<std::string, std::atomic<bool>> ready;  // entries made before the passes run
};

DefinitionPtr Def(bool autostart, std::vector<std::string> digests) {
  auto def = std::make_shared<Definition>();
  def->Autostart = autostart;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    def->Resources["r" + std::to_string(i)] = Resource{.Hash = digests[i]};
  }
  return def;
}

struct Fixture {
  Fixture() {
    for (const char* id : {"a", "b", "c", "hand"}) controller->ready[id] = true;
  }
  bool Logged(const std::string& text) {
    for (const auto& line : lines->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<Controller> controller = std::make_shared<Controller>();
  std::shared_ptr<logging::MemoryOutput> lines = std::make_shared<logging::MemoryOutput>();
  Autostarter starter{controller, logging::Logger().with_output(lines).with_level(logging::Severity::kDebug)};
};

TEST(FlowAutostarter, StartsReadyFlowsAsAlwaysRestartingInstancesNamedByTheirFlow) {
  Fixture f;
  f.controller->ready["a"] = false;
  f.starter.AutostartFlows(Context::Background(), {{"a", Def(true, {"h1"})}, {"off", Def(false, {"h2"})}});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.controller->Starts(), 0u);  // not before the files are ready
  f.controller->ready["a"] = true;
  ASSERT_TRUE(Eventually([&] { return f.starter.GetCache().Len() == 1; }));
  const core::MutexLock lock(f.controller->mu);
  ASSERT_EQ(f.controller->starts.size(), 1u);
  const types::StartFlowInfo& info = f.controller->starts[0];
  EXPECT_EQ(info.ID, "a");
  EXPECT_EQ(info.InstanceID, "a");
  ASSERT_TRUE(info.Settings.has_value());
  EXPECT_EQ(info.Settings->RestartPolicy, types::RestartFlowPolicy::kAlways);
  EXPECT_EQ(info.Settings->LogLevel, 5u);
  EXPECT_FALSE(info.Settings->Tracing);
  EXPECT_TRUE(info.Settings->Arguments.empty());
}

TEST(FlowAutostarter, KeepsUpToDateFlowsAndRestartsChangedOnes) {
  Fixture f;
  f.starter.AutostartFlows(Context::Background(), {{"a", Def(true, {"h1", "h2"})}, {"b", Def(true, {"h3"})},
                                                   {"c", Def(true, {"dup", "dup"})}});
  ASSERT_TRUE(Eventually([&] { return f.starter.GetCache().Len() == 3; }));
  // a unchanged, b's file changed, c has two resources of one digest.
  f.starter.AutostartFlows(Context::Background(), {{"a", Def(true, {"h2", "h1"})}, {"b", Def(true, {"h4"})},
                                                   {"c", Def(true, {"dup", "dup"})}});
  ASSERT_TRUE(Eventually([&] { return f.controller->Starts() == 5; }));
  std::vector<std::string> stops = f.controller->Stops();
  std::sort(stops.begin(), stops.end());
  EXPECT_THAT(stops, ElementsAre("b", "c"));
  EXPECT_TRUE(f.controller->IsFlowRunning("a"));
  EXPECT_TRUE(f.controller->IsFlowRunning("b"));
}

TEST(FlowAutostarter, RemovedFlowsAreStoppedAndForgotten) {
  Fixture f;
  f.starter.AutostartFlows(Context::Background(), {{"a", Def(true, {"h1"})}, {"b", Def(true, {"h2"})},
                                                   {"c", Def(true, {"h3"})}});
  ASSERT_TRUE(Eventually([&] { return f.starter.GetCache().Len() == 3; }));
  {
    const core::MutexLock lock(f.controller->mu);
    f.controller->instances.erase("c");  // c ended by itself
  }
  // a is dropped, b loses its mark, c is dropped while not running.
  f.starter.AutostartFlows(Context::Background(), {{"b", Def(false, {"h2"})}});
  EXPECT_EQ(f.starter.GetCache().Len(), 0u);
  std::vector<std::string> stops = f.controller->Stops();
  std::sort(stops.begin(), stops.end());
  EXPECT_THAT(stops, ElementsAre("a", "b"));
  EXPECT_FALSE(f.controller->IsFlowRunning("a"));
}

TEST(FlowAutostarter, AFlowStartedByHandIsNotStartedTwice) {
  Fixture f;
  {
    const core::MutexLock lock(f.controller->mu);
    f.controller->instances["manual-1"] = "hand";
  }
  f.starter.AutostartFlows(Context::Background(), {{"hand", Def(true, {"h"})}});
  ASSERT_TRUE(Eventually([&] { return f.Logged("failed to stop outdated autostart flow"); }));
  // The next pass waits for the first one's task.
  f.starter.AutostartFlows(Context::Background(), {});
  EXPECT_EQ(f.controller->Starts(), 0u);
  EXPECT_EQ(f.starter.GetCache().Len(), 0u);
  EXPECT_TRUE(f.Logged("flow instance id not found"));
}

TEST(FlowAutostarter, ANewPassCancelsTheWaitsOfThePreviousOne) {
  Fixture f;
  f.controller->ready["a"] = false;
  f.starter.AutostartFlows(Context::Background(), {{"a", Def(true, {"h1"})}});
  f.starter.AutostartFlows(Context::Background(), {});  // returns only once the waiting task has ended
  EXPECT_TRUE(f.Logged("failed to wait for flow ready status to autostart flow"));
  EXPECT_EQ(f.controller->Starts(), 0u);
  EXPECT_EQ(VerbosityOf(logging::Severity::kTrace), 6u);
  EXPECT_EQ(VerbosityOf(logging::Severity::kPanic), 0u);
  EXPECT_EQ(VerbosityOf(logging::Severity::kNoLevel), 4u);
}

}  // namespace
}  // namespace tarvo::flow::engine::autostarter
