// A replay component built outside the factory and run on a task of its
// own, as the component manager would run it, for the replay kinds' tests.
// Stop (or destruction) ends the run and then stops the component's parts,
// which a component made outside the factory must have done for it.
#pragma once

#include <memory>
#include <string>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/task.h"
#include "internal/recording/replay.h"
#include "internal/shared/embedded-types/init.h"

namespace tarvo::recording::testutil {

template <class Component>
class ReplayRun {
 public:
  ReplayRun() = default;
  ReplayRun(const ReplayRun&) = delete;
  ReplayRun& operator=(const ReplayRun&) = delete;
  ~ReplayRun() { Stop(); }

  // A new component of the settings on ctx (whose registry gives the
  // logger), running until Stop.
  void Start(const Context& ctx, ReplaySettings settings) {
    component = std::make_shared<Component>(std::move(settings), *dependency::Get<logging::Logger>(ctx));
    embedded_types::InitEmbeddedTypes(*component, ctx);
    auto [run_ctx, cancel] = WithCancel(ctx);
    end_ = cancel;
    task_ = std::make_unique<Task>(run_ctx, [this](const Context& c) { result = component->Run(c); });
  }
  void Stop() {
    if (task_) {
      end_();
      task_->stop();
      task_.reset();
      embedded_types::StopEmbeddedTypes(*component);
    }
  }
  bool Running() const { return task_ != nullptr; }

  std::shared_ptr<Component> component;
  // What Run returned, once Stop has been called.
  Status result = Ok();

 private:
  CancelFunc end_;
  std::unique_ptr<Task> task_;
};

}  // namespace tarvo::recording::testutil
