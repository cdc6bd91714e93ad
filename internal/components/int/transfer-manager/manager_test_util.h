// What the transfer manager's tests share: the agent's registry with the
// manager's and a caller's component scopes, a manual clock, and scripted
// run callbacks.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/transfer-manager/manager.h"
#include "internal/shared/networker/networker.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::transfer_manager::testutil {

using namespace std::chrono_literals;
using ::tarvo::testing::Eventually;

// One scripted end of a run: the result and error it returns, and whether it
// first waits until its context ends (then returning what the script says).
struct Step {
  tm::TransferRunResult result = tm::TransferRunResult::Complete();
  Status err = Ok();
  bool waitForCancel = false;
  std::optional<std::uint64_t> reportBytes;  // reported as bytes transferred

  Step Result(tm::TransferRunResult r) const { Step s = *this; s.result = std::move(r); return s; }
  Step Err(Status e) const { Step s = *this; s.err = std::move(e); return s; }
  Step WaitForCancel() const { Step s = *this; s.waitForCancel = true; return s; }
  Step Report(std::uint64_t bytes) const { Step s = *this; s.reportBytes = bytes; return s; }
};

// A run callback that plays its steps in order (the last one repeats) and
// records what each run was given.
class Script {
 public:
  explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) {}

  tm::TransferCB Callback() {
    return [this](const Context& ctx, const tm::TransferConstraints& grant, const std::any& resume,
                  tm::TransferProgressFn progress) {
      Step step;
      {
        const core::MutexLock lock(mu_);
        step = steps_[std::min(runs_.size(), steps_.size() - 1)];
        runs_.push_back({grant, resume});
      }
      cv_.notify_all();
      if (step.reportBytes) {
        progress(tm::TransferProgress().WithBytesTransferred(*step.reportBytes).WithMessage("moving"));
      }
      if (step.waitForCancel) {
        ctx.wait();
      }
      return tm::TransferRunOutcome{step.result, step.err};
    };
  }

  struct Run {
    tm::TransferConstraints grant;
    std::any resume;
  };
  std::size_t Runs() {
    const core::MutexLock lock(mu_);
    return runs_.size();
  }
  Run At(std::size_t i) {
    const core::MutexLock lock(mu_);
    return runs_.at(i);
  }
  bool WaitRuns(std::size_t n) {
    return Eventually([&] { return Runs() >= n; }, std::chrono::seconds(10));
  }

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  const std::vector<Step> steps_;
  std::vector<Run> runs_ TARVO_GUARDED_BY(mu_);
};

// A network-using component whose rates the test sets.
class FakeNetworker final : public networker::Networker {
 public:
  std::shared_ptr<types::ComponentName> ComponentName() override { return types::NewComponentName("fake", "fake"); }
  networker::NetworkerStats Stats(time::TimePoint) override {
    ++reads;
    networker::NetworkerStats s;
    s.Sent.Rate = sent.load();
    s.Received.Rate = received.load();
    return s;
  }
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<int> reads{0};  // every tick of the manager's loop reads the rates once
};

// The manager on a manual clock with a caller's scope. The loop is not
// started: tests call Tick (the loop's body) themselves unless they start it.
class ManagerFixture {
 public:
  explicit ManagerFixture(const nlohmann::json& settings = nlohmann::json::object())
      : lines(std::make_shared<logging::MemoryOutput>()) {
    log = logging::Logger().with_output(lines).with_level(logging::Severity::kTrace);
    std::tie(root, cancelRoot) = WithCancel(Context::Background());
    tenant = registry::ContextWithRegistry(root, std::make_shared<logging::Logger>(log));
    managerCtx = Scope("transfer-manager", "transfer-manager");
    caller = Scope("files", "files-main");
    manager = std::make_shared<C>(managerCtx, log);
    auto cfg = ReadConfig(settings);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().what();
    if (cfg) {
      manager->Configure(std::move(*cfg));
    }
  }
  ~ManagerFixture() {
    manager->Stop();
    manager.reset();
    cancelRoot();
  }

  Context Scope(const std::string& kind, const std::string& name) {
    Context ctx = dependency::Inherit(tenant);
    auto reg = dependency::FromContext(ctx);
    dependency::Register<types::ComponentName>(*reg, types::NewComponentName(kind, name), dependency::ComponentScope);
    dependency::Register<logging::Logger>(*reg, std::make_shared<logging::Logger>(log), dependency::ComponentScope);
    return ctx;
  }

  std::shared_ptr<tm::TransferItem> Enqueue(const std::string& id, const tm::TransferCharacteristics& c,
                                            Script& script, std::vector<tm::TransferOption> options = {},
                                            const Context* ctx = nullptr) {
    auto item = manager->Enqueue(ctx ? *ctx : caller, id, c, script.Callback(), std::move(options));
    EXPECT_TRUE(item.has_value()) << item.error().what();
    return item ? *item : nullptr;
  }

  bool WaitState(const std::shared_ptr<tm::TransferItem>& item, const std::string& state) {
    return Eventually([&] { return item->State() == state; }, std::chrono::seconds(10));
  }

  // The state of id in the queue list's eligibility, or "" when absent.
  std::string Eligibility(const std::string& id) {
    for (const auto& t : manager->QueueList().Transfers) {
      if (t.Id == id && t.Eligibility) {
        return t.Eligibility->Eligible ? "eligible" : t.Eligibility->Reason;
      }
    }
    return "";
  }

  std::size_t Logged(const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : lines->lines()) {
      if (line.find(text) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  ScopedManualClock clock;
  std::shared_ptr<logging::MemoryOutput> lines;
  logging::Logger log;
  Context root;
  CancelFunc cancelRoot;
  Context tenant;
  Context managerCtx;
  Context caller;
  std::shared_ptr<C> manager;
};

inline tm::TransferCharacteristics Upload() {
  return tm::NewTransferCharacteristics(std::string(tm::TransferDirectionUpload));
}
inline tm::TransferCharacteristics Download() {
  return tm::NewTransferCharacteristics(std::string(tm::TransferDirectionDownload));
}

}  // namespace tarvo::kinds::transfer_manager::testutil
