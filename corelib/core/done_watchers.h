// DoneWatchers runs a function when a context ends, without a thread of its
// own: the function runs on the task that ends the context (through
// Context::on_cancel), or at once when the context has already ended. Use it
// where a task would only wait for a context to end and then tidy up, or to
// let go of what a context's owner handed over as soon as that context ends.
//
// A DoneWatchers may be destroyed by one of its own callbacks: what a callback
// lets go of can hold the last reference to the DoneWatchers' owner (a
// provider holds a context, the context its registry, the registry the
// owner). Then the one callback that is running the destruction is not waited
// for (it is past its work and is returning): its registration is handed to
// the process-wide reaper and released once the callback has returned, since
// destroying a running callback's registration would destroy the function
// that is running. Every other callback is unregistered as usual.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"

namespace tarvo::core {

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

  mutable Mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::core
