// A busy machine for a test: every thread of the process is moved onto a
// few processors of its affinity, the last ones (and the threads it starts
// later follow, as they inherit their creator's), and threads that never
// sleep keep those processors full. A thread of the test that has used its
// turn there then waits until each of the spinning threads has had one, as
// on a robot's computer that other work keeps busy. The spinning stops at
// the hog's end or after its time limit, whichever comes first, and the
// threads get their processors back.
//
//   CpuHog hog({.processors = 2, .spinners_per_processor = 8, .limit = 60s});
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvo::testing {

class CpuHog {
 public:
  struct Options {
    int processors = 2;
    int spinners_per_processor = 8;
    std::chrono::seconds limit{60};
  };

  explicit CpuHog(Options options) {
    if (::sched_getaffinity(0, sizeof original_, &original_) != 0) {
      return;  // nothing to pin to: no hog
    }
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &original_)) {
        allowed.push_back(cpu);
      }
    }
    const auto kept = static_cast<std::size_t>(std::max(1, options.processors));
    CPU_ZERO(&pinned_);
    for (std::size_t i = allowed.size() > kept ? allowed.size() - kept : 0; i < allowed.size(); ++i) {
      CPU_SET(allowed[i], &pinned_);
      processors_.push_back(allowed[i]);
    }
    SetEveryThread(pinned_);
    const auto until = std::chrono::steady_clock::now() + options.limit;
    for (int cpu : processors_) {
      for (int i = 0; i < options.spinners_per_processor; ++i) {
        spinners_.emplace_back([this, cpu, until] {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpu, &one);
          (void)::sched_setaffinity(0, sizeof one, &one);
          std::uint64_t spins = 0;
          while (!stop_.load(std::memory_order_relaxed)) {
            if (++spins % 4096 == 0 && std::chrono::steady_clock::now() >= until) {
              return;
            }
          }
        });
      }
    }
  }
  ~CpuHog() {
    stop_.store(true);
    for (std::thread& t : spinners_) {
      t.join();
    }
    if (!processors_.empty()) {
      SetEveryThread(original_);
    }
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

  // The processors the process runs on meanwhile; none when its affinity
  // could not be read.
  const std::vector<int>& processors() const { return processors_; }

 private:
  static void SetEveryThread(const cpu_set_t& set) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
      (void)::sched_setaffinity(0, sizeof set, &set);
      return;
    }
    while (const dirent* entry = ::readdir(tasks)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (tid > 0) {
        (void)::sched_setaffinity(tid, sizeof set, &set);
      }
    }
    ::closedir(tasks);
  }

  cpu_set_t original_{};
  cpu_set_t pinned_{};
  std::vector<int> processors_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

}  // namespace tarvo::testing
