// What one Start of the Spot component made: its settings, contexts, client
// set and tasks. Private to the component's files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/time/sync.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/components/int/spot/component.h"
#include "internal/spot/client/set/client_set.h"

namespace tarvo::kinds::spot {

namespace ts = ::tarvo::spot;

// The key of the robot time sync among the agent clock's callbacks: a type
// of this component's own, so no other registration can replace it, holding
// the run so that two instances keep their own.
struct TimeSyncKey {
  const void* run = nullptr;
  bool operator==(const TimeSyncKey&) const = default;
};

// What one Start made; ended by Stop, by the next Start or by the
// destructor.
struct C::Run {
  Settings settings;
  std::string clientName;
  logging::Logger log;
  Context startCtx;
  Context loopCtx;
  CancelFunc loopCancel;
  Context upkeepCtx;
  CancelFunc upkeepCancel;
  // The sub-clients' own context: it carries the component's registry but
  // outlives the event loop and Start's context, so that the E-Stop endpoint
  // and the lease are still held when the hand-back removes and returns them.
  Context clientsCtx;
  CancelFunc clientsCancel;
  std::shared_ptr<core::Channel<Upkeep>> inbox = std::make_shared<core::Channel<Upkeep>>();

  core::Mutex mu;
  std::shared_ptr<ts::Client> set TARVO_GUARDED_BY(mu);
  std::vector<std::string> pollNames TARVO_GUARDED_BY(mu);
  // Set once the start-up reached the E-Stop endpoint and the lease: a
  // failure from there on hands the robot back.
  bool tookControl TARVO_GUARDED_BY(mu) = false;
  bool timeCallback TARVO_GUARDED_BY(mu) = false;
  std::unique_ptr<core::Ticker> relogin TARVO_GUARDED_BY(mu);

  // Serialises redials; the times on the agent clock.
  core::Mutex redialMu;
  time::TimePoint loopStart TARVO_GUARDED_BY(redialMu);
  time::TimePoint lastRedial TARVO_GUARDED_BY(redialMu);

  // The polling tasks and the start-up's own tasks (map recording, capture
  // download), on the event-loop context; made before the main loop starts.
  std::unique_ptr<core::TaskGroup> polls;
  // The upkeep worker, on a child of Start's context.
  std::unique_ptr<core::TaskGroup> upkeep;
  // The main loop.
  std::unique_ptr<core::TaskGroup> main;

  std::shared_ptr<ts::Client> Set() {
    const core::MutexLock held(mu);
    return set;
  }

  // Ends every task of the run and waits for them; the sub-clients run on
  // until EndClients.
  void End() {
    {
      const core::MutexLock held(mu);
      relogin.reset();
    }
    time::Default().RemoveOnTimeSyncCallback(TimeSyncKeyOf(this));
    if (upkeep != nullptr) {
      upkeep->stop();
    }
    loopCancel();
    if (main != nullptr) {
      main->wait();
    }
    if (polls != nullptr) {
      polls->stop();
    }
  }

  // Ends the sub-clients' background work and drops the set, which joins
  // what it still runs.
  void EndClients() {
    clientsCancel();
    std::shared_ptr<ts::Client> dropped;
    {
      const core::MutexLock held(mu);
      dropped = std::move(set);
    }
  }

  static time::CallbackKey TimeSyncKeyOf(const Run* run) { return TimeSyncKey{run}; }
};

}  // namespace tarvo::kinds::spot
