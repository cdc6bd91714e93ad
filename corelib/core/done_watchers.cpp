#include "corelib/core/done_watchers.h"

#include <utility>

namespace tarvo::core {

namespace {

// The DoneWatchers callbacks running on this thread, innermost first.
struct RunningCallback {
  const void* entry;
  RunningCallback* outer;
};
thread_local RunningCallback* running = nullptr;

bool RunningHere(const void* entry) {
  for (const RunningCallback* r = running; r != nullptr; r = r->outer) {
    if (r->entry == entry) {
      return true;
    }
  }
  return false;
}

}  // namespace

void DoneWatchers::Watch(const Context& ctx, std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  std::vector<std::shared_ptr<Entry>> fired;  // unregistered outside the lock
  {
    MutexLock lock(mu_);
    std::erase_if(entries_, [&](std::shared_ptr<Entry>& e) {
      if (!e->fired.is_set()) {
        return false;
      }
      fired.push_back(std::move(e));
      return true;
    });
    entries_.push_back(entry);
  }
  fired.clear();
  // The entry outlives its callback: entries_ (or, once this object is gone,
  // the reaper) keeps it until the callback has set fired as its last act.
  Entry* raw = entry.get();
  entry->registration = ctx.on_cancel([raw, fn = std::move(fn)]() mutable {
    Entry* self = raw;  // nothing of this closure is used after run()
    auto run = std::move(fn);
    RunningCallback frame{self, running};
    running = &frame;
    run();
    running = frame.outer;
    self->fired.set();
  });
}

std::size_t DoneWatchers::Pending() const {
  MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_) {
    n += e->fired.is_set() ? 0 : 1;
  }
  return n;
}

DoneWatchers::~DoneWatchers() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    MutexLock lock(mu_);
    entries.swap(entries_);
  }
  for (auto& e : entries) {
    if (RunningHere(e.get())) {
      // Destroyed from inside this entry's own callback: its registration
      // (and the function running now) is released by the reaper once the
      // callback has returned.
      std::shared_ptr<const EndMark> fired(e, &e->fired);
      Reap(std::jthread(), std::move(fired), std::move(e));
    }
    e.reset();  // unregisters; waits for a callback running on another thread
  }
}

}  // namespace tarvo::core
