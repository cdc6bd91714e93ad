// Runs the router's callbacks: one ordered queue per subscriber key, lent a
// thread only while it has work. A key's items run one at a time in the
// order they were posted; a callback that blocks holds only its own queue.
// Threads follow busy subscribers, never messages: at most one per queue and
// at most a fixed number in all; a thread with nothing to do retires after a
// short idle time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"

namespace tarvo::dji::router {

struct DispatcherOptions {
  std::size_t MaxThreads = 64;
  // Items one key may hold; beyond it the oldest droppable item goes.
  std::size_t MaxQueue = 256;
  // How long a thread without work waits before it retires (real time).
  std::chrono::milliseconds IdleRetire{2000};
};

class Dispatcher {
 public:
  using Work = std::function<void()>;

  Dispatcher(logging::Logger log, DispatcherOptions options);
  // Drops what is queued and joins every thread.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues work under the key. Droppable work (OSD and state data, of which
  // only the latest matters) makes room when the key's queue is full; when
  // none of the queued work is droppable, the oldest item goes.
  void Post(const std::string& key, bool droppable, Work work);
  // Queues each work under its key as Post does, all under one lock: the
  // fan-out of one message to its subscribers.
  void PostEach(bool droppable, std::vector<std::pair<std::string, Work>> works);

  // Work dropped so far because a queue was full.
  std::uint64_t Dropped() const;
  // Threads running now.
  std::size_t Threads() const;
  // The most threads that ran at once.
  std::size_t PeakThreads() const;

 private:
  struct Item {
    bool droppable;
    Work work;
  };
  struct Queue {
    std::string key;
    std::deque<Item> items;
    bool running = false;  // a thread is working this queue
    bool ready = false;    // in ready_
  };

  // Queues one item; counts the threads to start and the idle ones to wake.
  void EnqueueLocked(const std::string& key, bool droppable, Work work, std::size_t& spawn, std::size_t& wake)
      TARVO_REQUIRES(mu_);
  void StartWorkers(std::size_t spawn, std::size_t wake);
  void RunWorker();

  const logging::Logger log_;
  DispatcherOptions options_;

  mutable core::Mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::shared_ptr<Queue>> queues_ TARVO_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Queue>> ready_ TARVO_GUARDED_BY(mu_);
  std::size_t threads_ TARVO_GUARDED_BY(mu_) = 0;
  std::size_t idle_ TARVO_GUARDED_BY(mu_) = 0;
  std::size_t peak_ TARVO_GUARDED_BY(mu_) = 0;
  std::uint64_t dropped_ TARVO_GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point last_drop_log_ TARVO_GUARDED_BY(mu_){};
  bool stopping_ TARVO_GUARDED_BY(mu_) = false;
  TaskGroup workers_;
};

}  // namespace tarvo::dji::router
