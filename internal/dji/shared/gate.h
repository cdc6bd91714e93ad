// A two-state latch (open or closed) that tasks wait on in either direction.
//
// Opened() and Closed() hand out a one-shot signal: while the gate is closed,
// Opened() gives the signal that fires when it next opens and Closed() one
// that has already fired; while it is open, the other way round. A waiter
// that took Opened() while the gate was closed wakes when the gate opens,
// even if it closes again before the waiter runs.
#pragma once

#include <condition_variable>
#include <memory>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"

namespace tarvo::dji::shared {

// A one-shot broadcast signal.
class Signal {
 public:
  // Fires the signal; later calls do nothing.
  void Fire();
  bool Fired() const;
  // Waits until the signal fires or ctx ends; true when it fired.
  bool Wait(const Context& ctx) const;

 private:
  mutable core::Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ TARVO_GUARDED_BY(mu_) = false;
};

class Gate {
 public:
  virtual ~Gate() = default;
  virtual void Close() = 0;
  virtual std::shared_ptr<const Signal> Closed() = 0;
  virtual void Open() = 0;
  virtual std::shared_ptr<const Signal> Opened() = 0;
};

// A new gate, closed.
std::shared_ptr<Gate> NewGate();

}  // namespace tarvo::dji::shared
