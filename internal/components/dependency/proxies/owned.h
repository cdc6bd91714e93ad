// The tasks of the remembering proxies.
//
// DoneWatchers runs a function when a context ends, without a thread of its
// own: the function runs on the task that ends the context (through
// Context::on_cancel), or at once when the context has already ended. Use it
// where a task would only wait for a context to end and then tidy up. The
// proxies' threads are TaskGroups (corelib/core/task.h).
//
// A DoneWatchers may be destroyed by one of its own callbacks: the values a
// proxy remembers hold their callers' contexts, and a context can hold the
// last reference to the registry that holds the proxy. Then the one callback
// that is running the destruction is not waited for (it is past its work and
// is returning): its registration is handed to the process-wide reaper and
// released once the callback has returned, since destroying a running
// callback's registration would destroy the function that is running. Every
// other callback is unregistered as usual.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/task.h"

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
    core::EndMark fired;  // set by the callback as its last act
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

}  // namespace tarvo::proxies
