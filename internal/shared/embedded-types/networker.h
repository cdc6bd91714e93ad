// DefaultNetworker: the byte counters of a component that moves bytes over
// the network. The pieces doing the input and output report each read and
// write (RegisterReceived, RegisterSent); the agent's status component reads
// Stats from every member of the Networker group.
//
// Each direction keeps its total and the samples of the last second:
// adding a sample at time t drops the samples 1 s or more older than t, and
// the rate read at time t is the sum of the samples, newest first, up to the
// first one more than 1.5 s older than t (a byte count over that window, not
// a per-second figure).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/networker/networker.h"

namespace tarvo::embedded_types {

// One direction's counter. Safe to use from several tasks.
class rawByteStats {
 public:
  void Add(time::TimePoint t, std::uint64_t bytes);
  networker::ByteStats Read(time::TimePoint t) const;

 private:
  struct byteStatsDatum {
    time::TimePoint time;
    std::uint64_t value = 0;
  };

  mutable core::SharedMutex lock_;
  std::uint64_t total_ TARVO_GUARDED_BY(lock_) = 0;
  std::deque<byteStatsDatum> rateData_ TARVO_GUARDED_BY(lock_);  // oldest first
};

class DefaultNetworker : public networker::Networker,
                         public virtual networker::Provider,
                         public DefaultNetworkerInitializer {
 public:
  // Takes the component's ComponentName from the registry that ctx carries.
  void DefaultNetworkerInit(const Context& ctx) override;
  // The component the figures belong to; null before initialisation.
  std::shared_ptr<types::ComponentName> ComponentName() override { return name_; }
  void RegisterReceived(time::TimePoint t, std::uint64_t bytes) override { received_.Add(t, bytes); }
  void RegisterSent(time::TimePoint t, std::uint64_t bytes) override { sent_.Add(t, bytes); }
  networker::NetworkerStats Stats(time::TimePoint now) override;

 private:
  std::shared_ptr<types::ComponentName> name_;
  rawByteStats sent_;
  rawByteStats received_;
};

}  // namespace tarvo::embedded_types
