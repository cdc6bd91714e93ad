#include "internal/dji/shared/task_runner.h"

#include <utility>

namespace tarvo::dji::shared {

TaskRunner::TaskRunner(const Context& ctx, std::shared_ptr<Gate> gate)
    : gate_(std::move(gate)), runs_(ctx), management_(ctx) {}

TaskRunner::~TaskRunner() {
  // Management first: none of them can start a run once they have ended.
  management_.stop();
  runs_.stop();
}

void TaskRunner::Register(TaskFunc task) {
  management_.spawn([this, task = std::move(task)](const Context& ctx) { Manage(ctx, task); });
}

void TaskRunner::Start() { gate_->Open(); }

void TaskRunner::Stop() { gate_->Close(); }

void TaskRunner::Manage(const Context& ctx, const TaskFunc& task) {
  while (!ctx.done()) {
    if (!gate_->Opened()->Wait(ctx)) {
      return;
    }
    auto [run_ctx, cancel] = WithCancel(runs_.context());
    runs_.spawn([task, run_ctx = run_ctx](const Context&) { task(run_ctx); });
    gate_->Closed()->Wait(ctx);
    cancel();
  }
}

std::unique_ptr<TaskRunner> NewTaskRunner(const Context& ctx, std::shared_ptr<Gate> gate) {
  return std::make_unique<TaskRunner>(ctx, std::move(gate));
}

}  // namespace tarvo::dji::shared
