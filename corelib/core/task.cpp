#include "corelib/core/task.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <system_error>
#include <utility>

namespace tarvo::core {

namespace {

// The process-wide reaper. Its thread starts with the first hand-over and
// runs until the process ends; the reaper itself is never destroyed, so
// threads may be handed over during exit too.
class Reaper {
 public:
  struct Grave {
    std::jthread thread;
    std::shared_ptr<const EndMark> end;
    std::shared_ptr<void> keep;
  };

  void Take(Grave grave) {
    {
      MutexLock lock(mu_);
      graves_.push_back(std::move(grave));
      pending_.fetch_add(1);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] {
            SetThreadName("reaper");
            Loop();
          });
        } catch (const std::system_error&) {
          // The system refused the thread: the graves wait here, and the
          // next hand-over tries again. None is lost: the reaper is never
          // destroyed, so no unjoined thread is ever destroyed with it.
        }
      }
    }
    cv_.notify_one();
  }

  // Called after a mark was set. pending_ is raised under mu_ before the
  // loop looks at the marks, so a mark set while pending_ reads zero belongs
  // to a grave that the loop has not looked at yet: it sees the mark then.
  void Wake() {
    if (pending_.load() == 0) {
      return;
    }
    MutexLock lock(mu_);
    cv_.notify_one();
  }

  std::size_t Pending() const { return pending_.load(); }

 private:
  void Loop() {
    UniqueLock lock(mu_);
    for (;;) {
      lock.Wait(cv_, [this]() TARVO_REQUIRES(mu_) {
        return std::any_of(graves_.begin(), graves_.end(), [](const Grave& g) { return g.end->is_set(); });
      });
      std::vector<Grave> ready;
      std::erase_if(graves_, [&](Grave& g) {
        if (!g.end->is_set()) {
          return false;
        }
        ready.push_back(std::move(g));
        return true;
      });
      // Joined and released without the lock: what keep holds may hand
      // over further threads.
      lock.Unlock();
      for (auto& g : ready) {
        if (g.thread.joinable()) {
          g.thread.join();
        }
        g.keep.reset();
        g.end.reset();
      }
      const std::size_t released = ready.size();
      ready.clear();
      pending_.fetch_sub(released);
      lock.Lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::vector<Grave> graves_ TARVO_GUARDED_BY(mu_);
  std::atomic<std::size_t> pending_{0};
  std::thread thread_ TARVO_GUARDED_BY(mu_);
};

Reaper& TheReaper() {
  static auto* reaper = new Reaper();
  return *reaper;
}

}  // namespace

void EndMark::set() {
  set_.store(true);
  // Nothing of this object is touched from here on: the reaper may release
  // it as soon as it sees the mark.
  TheReaper().Wake();
}

void Reap(std::jthread thread, std::shared_ptr<const EndMark> end, std::shared_ptr<void> keep) {
  TheReaper().Take({std::move(thread), std::move(end), std::move(keep)});
}

std::size_t ReaperPending() { return TheReaper().Pending(); }

void SetThreadName(std::string_view name) {
  std::array<char, kThreadNameMax + 1> text{};
  name.copy(text.data(), kThreadNameMax);
  // Fails only for a name too long, which the copy rules out.
  (void)pthread_setname_np(pthread_self(), text.data());
}

std::string ThreadName() {
  // The kernel's buffer: the name and its terminating zero.
  std::array<char, kThreadNameMax + 1> text{};
  if (pthread_getname_np(pthread_self(), text.data(), text.size()) != 0) {
    return {};
  }
  return text.data();
}

std::string ThreadNameOfSource(std::string_view file) {
  // A task made through a library's helper (std::make_unique<Task>) has
  // that helper for its caller, whose folder says nothing.
  if (file.starts_with("/usr/")) {
    return "task";
  }
  const auto slash = file.find_last_of('/');
  if (slash == std::string_view::npos) {
    return std::string(file.substr(0, kThreadNameMax));
  }
  std::string_view folder = file.substr(0, slash);
  if (const auto parent = folder.find_last_of('/'); parent != std::string_view::npos) {
    folder.remove_prefix(parent + 1);
  }
  return std::string(folder.substr(0, kThreadNameMax));
}

TaskGroup::TaskGroup(const Context& parent, std::string name) : name_(std::move(name)) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { stop(); }

Status TaskGroup::spawn(std::function<void(const Context&)> fn, std::source_location where) {
  return start(name_.empty() ? ThreadNameOfSource(where.file_name()) : name_, std::move(fn));
}

Status TaskGroup::spawn(std::string_view name, std::function<void(const Context&)> fn) {
  return start(std::string(name), std::move(fn));
}

Status TaskGroup::start(std::string name, std::function<void(const Context&)> fn) {
  auto finished = std::make_shared<EndMark>();
  // Held apart from the thread's function, so that a refused start leaves
  // it here, to be destroyed outside the lock (it may hold anything).
  auto held = std::make_shared<std::function<void(const Context&)>>(std::move(fn));
  std::vector<std::jthread> done;  // finished tasks, joined outside the lock
  Status started;
  {
    MutexLock lock(mu_);
    reap_finished_locked(done);
    try {
      std::jthread thread([ctx = ctx_, held, finished, name]() mutable {
        SetThreadName(name);
        {
          // What the task holds goes before it counts as finished: a join
          // of a finished task never waits for a destructor, and a
          // destructor that ends this group runs while the group still
          // knows this thread.
          auto run = std::move(*held);
          held.reset();
          const Context task_ctx = std::move(ctx);
          run(task_ctx);
        }
        finished->set();
      });
      slots_.push_back(Slot{std::move(thread), finished});
    } catch (const std::system_error& e) {
      started = Fail("failed to start thread {}: {}", name, e.code().message());
    }
  }
  return started;
}

void TaskGroup::reap_finished_locked(std::vector<std::jthread>& out) {
  std::erase_if(slots_, [&](Slot& s) {
    if (!s.finished->is_set()) {
      return false;
    }
    out.push_back(std::move(s.thread));
    return true;
  });
}

void TaskGroup::reap() {
  std::vector<std::jthread> done;
  {
    MutexLock lock(mu_);
    reap_finished_locked(done);
  }
  // Joined outside the lock: each has set its mark as its last act and
  // only leaves its thread now.
  for (auto& t : done) {
    t.join();
  }
}

std::vector<TaskGroup::Slot> TaskGroup::take_all() {
  std::vector<Slot> slots;
  MutexLock lock(mu_);
  slots.swap(slots_);
  return slots;
}

void TaskGroup::wait() {
  const auto self = std::this_thread::get_id();
  for (auto slots = take_all(); !slots.empty(); slots = take_all()) {
    for (auto& s : slots) {
      if (s.thread.get_id() == self) {
        // A task waiting for its own group: it is past its work once it
        // returns, and is joined then by the reaper.
        Reap(std::move(s.thread), std::move(s.finished));
      } else if (s.thread.joinable()) {
        s.thread.join();
      }
    }
  }
}

void TaskGroup::abandon() {
  cancel();
  const auto self = std::this_thread::get_id();
  for (auto slots = take_all(); !slots.empty(); slots = take_all()) {
    for (auto& s : slots) {
      if (s.finished->is_set() && s.thread.get_id() != self) {
        s.thread.join();
      } else {
        Reap(std::move(s.thread), std::move(s.finished));
      }
    }
  }
}

std::size_t TaskGroup::held() const {
  MutexLock lock(mu_);
  return slots_.size();
}

std::size_t TaskGroup::running() const {
  MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& s : slots_) {
    n += s.finished->is_set() ? 0 : 1;
  }
  return n;
}

}  // namespace tarvo::core
