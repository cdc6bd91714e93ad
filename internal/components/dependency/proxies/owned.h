// The tasks of the remembering proxies.
//
// DoneWatchers runs a function when a context ends, without a thread of its
// own: the function runs on the task that ends the context (through
// Context::on_cancel), or at once when the context has already ended. Use it
// where a task would only wait for a context to end and then tidy up.
//
// TaskSet runs functions on threads it owns and joins them when it is
// destroyed.
//
// Both may be destroyed by one of their own callbacks or threads: the values
// a proxy remembers hold their callers' contexts, and a context can hold the
// last reference to the registry that holds the proxy. Then the one callback
// or thread that is running the destruction is not waited for (it is past
// its work and is returning). Its registration or its thread is handed to a
// process-wide list and destroyed or joined by a later call, once the
// callback has returned or the thread has finished: destroying a running
// callback's registration would destroy the function that is running, and a
// thread cannot join itself. Every other callback and thread is unregistered
// or joined as usual.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corelib/core/context.h"

namespace tarvo::proxies {

class DoneWatchers {
 public:
  DoneWatchers() = default;
  ~DoneWatchers();
  DoneWatchers(const DoneWatchers&) = delete;
  DoneWatchers& operator=(const DoneWatchers&) = delete;

  // Runs fn once when ctx ends; at once, on this thread, when it has already
  // ended. fn must not destroy this DoneWatchers other than by releasing the
  // last reference to its owner as its very last action.
  void Watch(const Context& ctx, std::function<void()> fn);

  // Registrations not yet fired.
  std::size_t Pending() const;

 private:
  struct Entry {
    CancelCallback registration;
    std::atomic<bool> fired{false};  // set by the callback as its last act
  };

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// Takes the element that is key itself out of the list, keeping the order of
// the others; null when it is not there. Release the result after any lock
// that guards the list: it may hold the last reference to a caller's context.
template <class T>
std::shared_ptr<T> TakeByIdentity(std::vector<std::shared_ptr<T>>& list, const T* key) {
  auto it = std::find_if(list.begin(), list.end(), [&](const std::shared_ptr<T>& e) { return e.get() == key; });
  if (it == list.end()) {
    return nullptr;
  }
  auto taken = std::move(*it);
  list.erase(it);
  return taken;
}

class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs fn on a new thread. What fn captures is destroyed on that thread
  // when fn has returned.
  void Spawn(std::function<void()> fn);

  // Threads started and not yet finished.
  std::size_t Running() const;

 private:
  struct Slot {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  mutable std::mutex mu_;
  std::vector<Slot> slots_;
};

}  // namespace tarvo::proxies
