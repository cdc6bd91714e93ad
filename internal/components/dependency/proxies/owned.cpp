#include "internal/components/dependency/proxies/owned.h"

#include <utility>

namespace tarvo::proxies {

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

// What a destruction from inside one of its own callbacks or threads leaves
// behind: a callback's registration, released once the callback has
// returned, or a thread, joined once it has finished. Reaped by later calls
// of DoneWatchers and TaskSet from any owner. Never destroyed itself, so it
// is usable during exit.
struct Graveyard {
  struct Grave {
    std::shared_ptr<const std::atomic<bool>> finished;
    std::shared_ptr<void> registration;
    std::thread thread;
  };
  std::mutex mu;
  std::vector<Grave> graves;
};

Graveyard& Graves() {
  static auto* graves = new Graveyard();
  return *graves;
}

void Bury(Graveyard::Grave grave) {
  Graveyard& g = Graves();
  std::lock_guard lock(g.mu);
  g.graves.push_back(std::move(grave));
}

// Joins and releases, outside the lock, every grave whose callback has
// returned or whose thread has finished.
void Reap() {
  Graveyard& g = Graves();
  std::vector<Graveyard::Grave> ready;
  {
    std::lock_guard lock(g.mu);
    std::erase_if(g.graves, [&](Graveyard::Grave& grave) {
      if (!grave.finished->load()) {
        return false;
      }
      ready.push_back(std::move(grave));
      return true;
    });
  }
  for (auto& grave : ready) {
    if (grave.thread.joinable()) {
      grave.thread.join();
    }
  }
}

}  // namespace

void DoneWatchers::Watch(const Context& ctx, std::function<void()> fn) {
  Reap();
  auto entry = std::make_shared<Entry>();
  std::vector<std::shared_ptr<Entry>> fired;  // unregistered outside the lock
  {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](std::shared_ptr<Entry>& e) {
      if (!e->fired.load()) {
        return false;
      }
      fired.push_back(std::move(e));
      return true;
    });
    entries_.push_back(entry);
  }
  fired.clear();
  // The entry outlives its callback: entries_ (or, once this object is gone,
  // the graveyard) keeps it until the callback has set fired as its last act.
  Entry* raw = entry.get();
  entry->registration = ctx.on_cancel([raw, fn = std::move(fn)]() mutable {
    Entry* self = raw;  // nothing of this closure is used after run()
    auto run = std::move(fn);
    RunningCallback frame{self, running};
    running = &frame;
    run();
    running = frame.outer;
    self->fired.store(true);
  });
}

std::size_t DoneWatchers::Pending() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_) {
    n += e->fired.load() ? 0 : 1;
  }
  return n;
}

DoneWatchers::~DoneWatchers() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    entries.swap(entries_);
  }
  for (auto& e : entries) {
    if (RunningHere(e.get())) {
      // Destroyed from inside this entry's own callback: its registration
      // (and the function running now) is released later, elsewhere.
      std::shared_ptr<const std::atomic<bool>> fired(e, &e->fired);
      Bury({.finished = std::move(fired), .registration = std::move(e), .thread = {}});
    }
    e.reset();  // unregisters; waits for a callback running on another thread
  }
  Reap();
}

void TaskSet::Spawn(std::function<void()> fn) {
  Reap();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> done;  // finished threads, joined outside the lock
  {
    std::lock_guard lock(mu_);
    std::erase_if(slots_, [&](Slot& s) {
      if (!s.finished->load()) {
        return false;
      }
      done.push_back(std::move(s.thread));
      return true;
    });
    slots_.push_back(Slot{std::thread([fn = std::move(fn), finished]() mutable {
                            fn();
                            fn = nullptr;  // what fn holds goes before the thread counts as finished
                            finished->store(true);
                          }),
                          finished});
  }
  for (auto& t : done) {
    t.join();
  }
}

std::size_t TaskSet::Running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& s : slots_) {
    n += s.finished->load() ? 0 : 1;
  }
  return n;
}

TaskSet::~TaskSet() {
  std::vector<Slot> slots;
  {
    std::lock_guard lock(mu_);
    slots.swap(slots_);
  }
  const auto self = std::this_thread::get_id();
  for (auto& s : slots) {
    if (s.thread.get_id() == self) {
      // This thread is destroying its owner on its way out: it is joined by
      // a later call, once it has finished.
      Bury({.finished = std::move(s.finished), .registration = nullptr, .thread = std::move(s.thread)});
    } else if (s.thread.joinable()) {
      s.thread.join();
    }
  }
  Reap();
}

}  // namespace tarvo::proxies
