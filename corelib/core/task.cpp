#include "corelib/core/task.h"

namespace tarvo::core {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { stop(); }

void TaskGroup::spawn(std::function<void(const Context&)> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::jthread> done;  // joined outside the lock
  {
    std::lock_guard lock(mu_);
    reap_finished_locked(done);
    slots_.push_back(Slot{std::jthread([ctx = ctx_, fn = std::move(fn), finished] {
                            fn(ctx);
                            finished->store(true);
                          }),
                          finished});
  }
}

void TaskGroup::reap_finished_locked(std::vector<std::jthread>& out) {
  std::erase_if(slots_, [&](Slot& s) {
    if (!s.finished->load()) {
      return false;
    }
    out.push_back(std::move(s.thread));
    return true;
  });
}

void TaskGroup::wait() {
  for (;;) {
    std::vector<Slot> slots;
    {
      std::lock_guard lock(mu_);
      slots.swap(slots_);
    }
    if (slots.empty()) {
      return;
    }
    for (auto& s : slots) {
      if (s.thread.joinable()) {
        s.thread.join();
      }
    }
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& s : slots_) {
    n += s.finished->load() ? 0 : 1;
  }
  return n;
}

}  // namespace tarvo::core
