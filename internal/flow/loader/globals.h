// The blackboard of one flow instance and the wait groups that count its
// threads.
//
// Globals holds named values that every thread of the flow reads and
// writes. Flow values are immutable, so a stored value is never shared with
// a caller in a way that lets either side change the other's view (opaque
// references and telemetry messages are the objects they refer to, as
// everywhere in the runtime). After each Set the snapshot callback receives
// the whole board, under the board's lock (it must not call back into the
// board); then, after the lock is released and on the setter's thread, each
// callback of the key receives the new value (it may Get or Set).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <source_location>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::flow::loader {

using types::GlobalsSnapshotCallbackFunc;
using types::GlobalUnsubFunc;
using types::GlobalUpdateCallbackFunc;
using types::Value;
using types::ValueMap;

class Globals {
 public:
  Globals();

  // The stored value, or "global value for key '<key>' not found".
  Result<Value> Get(const std::string& key) const;
  // Adds a callback of the key; the returned remover may be called any
  // number of times.
  GlobalUnsubFunc RegisterCallback(const std::string& key, GlobalUpdateCallbackFunc cb);
  // Replaces the snapshot callback.
  void RegisterSnapshotCallback(GlobalsSnapshotCallbackFunc cb);
  Status Set(const std::string& key, const Value& value);
  ValueMap Snapshot() const;
  // Whether the key has a callback table (for tests of the remover).
  bool HasCallbacks(const std::string& key) const;

 private:
  struct State {
    mutable core::SharedMutex lock;
    ValueMap items TARVO_GUARDED_BY(lock);
    std::map<std::string, std::map<std::uint64_t, GlobalUpdateCallbackFunc>> callbacks TARVO_GUARDED_BY(lock);
    GlobalsSnapshotCallbackFunc snapshot TARVO_GUARDED_BY(lock);
    std::uint64_t nextID TARVO_GUARDED_BY(lock) = 0;
  };
  // Shared with the removers, which may outlive the board.
  std::shared_ptr<State> state_;
};

// The wait group of an instance without tracing.
class PlainWaitGroup : public types::FlowWaitGroup {
 public:
  explicit PlainWaitGroup(logging::Logger log = logging::Nop()) : log_(std::move(log)) {}
  void Add(std::int64_t delta, std::source_location site = std::source_location::current()) override;
  // A Done without a matching Add is logged and leaves the count at zero.
  void Done(std::source_location site = std::source_location::current()) override;
  void Wait() override;
  std::int64_t Count() const;

 private:
  logging::Logger log_;
  mutable core::Mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ TARVO_GUARDED_BY(mu_) = 0;
};

// The wait group of a traced instance: also the net count per call site
// ("file:line").
class InstrumentedWaitGroup : public types::FlowWaitGroup {
 public:
  explicit InstrumentedWaitGroup(logging::Logger log = logging::Nop()) : wg_(log), log_(std::move(log)) {}
  void Add(std::int64_t delta, std::source_location site = std::source_location::current()) override;
  void Done(std::source_location site = std::source_location::current()) override;
  void Wait() override;
  std::int64_t Count() const;
  std::map<std::string, std::int64_t> Consumers() const;

 private:
  PlainWaitGroup wg_;
  logging::Logger log_;
  mutable core::Mutex mu_;  // short: guards the statistics only
  std::map<std::string, std::int64_t> consumers_ TARVO_GUARDED_BY(mu_);
  std::int64_t count_ TARVO_GUARDED_BY(mu_) = 0;
};

}  // namespace tarvo::flow::loader
