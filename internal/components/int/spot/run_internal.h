// What one Start of the Spot component made: its settings, contexts, client
// set and tasks. Private to the component's files.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/time/sync.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/components/int/spot/component.h"
#include "internal/spot/client/polls/polls.h"
#include "internal/spot/client/remote-mission-servers/remote_mission_servers.h"
#include "internal/spot/client/remote-mission-servers/remote_missions.h"
#include "internal/spot/client/set/client_set.h"
#include "internal/spot/client/set/upkeep.h"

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
  // The connection's upkeep (re-login, redial, robot time sync), made by
  // Start before anything that posts to it.
  std::unique_ptr<ts::ConnectionUpkeep> connection;

  core::Mutex mu;
  std::shared_ptr<ts::Client> set TARVO_GUARDED_BY(mu);
  std::vector<std::string> pollNames TARVO_GUARDED_BY(mu);
  // Set once the start-up reached the E-Stop endpoint and the lease: a
  // failure from there on hands the robot back.
  bool tookControl TARVO_GUARDED_BY(mu) = false;
  bool timeCallback TARVO_GUARDED_BY(mu) = false;
  std::unique_ptr<core::Ticker> relogin TARVO_GUARDED_BY(mu);

  // The remote mission servers of the run, made by the start-up task when
  // any is configured; touched only by the main loop, then by the run's end
  // once the main loop has been joined.
  std::unique_ptr<ts::remote_mission_servers::RemoteMissions> missions;
  std::unique_ptr<ts::remote_mission_servers::RemoteMissionServers> servers;

  // The start-up's own tasks (map recording, capture download, the Spot
  // CAM's bitrate, the data acquisition plug-ins' services), on the
  // event-loop context; made before the main loop starts.
  std::unique_ptr<core::TaskGroup> polls;
  // The polling tasks of the run, on the event-loop context.
  std::unique_ptr<ts::Polls> spotPolls TARVO_GUARDED_BY(mu);
  // The image-source advertiser, on the event-loop context too; no thread
  // between its passes.
  std::vector<std::unique_ptr<core::PeriodicTask>> periodic TARVO_GUARDED_BY(mu);
  // The upkeep worker, on a child of Start's context.
  std::unique_ptr<core::TaskGroup> upkeep;
  // The main loop.
  std::unique_ptr<core::TaskGroup> main;

  // The Spot CAM stream on demand. spotcamMu orders the stream's starts and
  // stops: a change of the subscriber set and the start or stop that follows
  // from it run under it, one change after the other in the order they came,
  // while the set's own lock is held only for the change and its check. So a
  // stop always completes (the start tasks it waits for never need
  // spotcamMu) and a subscription that comes during a stop is served after
  // it. Every start task, the start-up's included, runs on a context of its
  // own whose cancel is kept here until a stop ends them all.
  core::Mutex spotcamMu;
  std::vector<CancelFunc> spotcamCancels TARVO_GUARDED_BY(spotcamMu);
  // Set when the run ends: no start task after that.
  bool spotcamClosed TARVO_GUARDED_BY(spotcamMu) = false;
  // A robot without a Spot CAM is told once a run, at the first request
  // that finds none.
  bool spotcamAbsenceTold TARVO_GUARDED_BY(spotcamMu) = false;
  // The start tasks. Declared last, so destroyed (and joined) first: no
  // start task outlives what of the run it reads.
  std::unique_ptr<core::TaskGroup> spotcamStarts =
      std::make_unique<core::TaskGroup>(Context::Background(), "spotcam-start");

  std::shared_ptr<ts::Client> Set() {
    const core::MutexLock held(mu);
    return set;
  }

  // Ends every start task of the Spot CAM stream and waits for them; the
  // stream itself, when one of them started it, runs on.
  void EndSpotcamStarts() TARVO_REQUIRES(spotcamMu) {
    for (const CancelFunc& cancel : std::exchange(spotcamCancels, {})) {
      cancel();
    }
    spotcamStarts->wait();
  }

  // Ends every task of the run and waits for them; the sub-clients run on
  // until EndClients.
  void End() {
    {
      const core::MutexLock order(spotcamMu);
      spotcamClosed = true;
      EndSpotcamStarts();
    }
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
    StopPolls();
    // Every server stops with the event loop and leaves the directory.
    if (servers != nullptr) {
      servers->WaitForRemoteMissionServersShutdown();
    }
  }

  // Ends the polling tasks and the periodic polls and waits for them.
  void StopPolls() {
    if (polls != nullptr) {
      polls->stop();
    }
    std::vector<std::unique_ptr<core::PeriodicTask>> stopping;
    std::unique_ptr<ts::Polls> spot;
    {
      const core::MutexLock held(mu);
      stopping = std::move(periodic);
      spot = std::move(spotPolls);
    }
    // Each stops its tasks and waits for a pass under way.
    spot.reset();
    stopping.clear();
  }

  // Ends the sub-clients' background work and drops the set, which joins
  // what it still runs.
  void EndClients() {
    clientsCancel();
    // The remote mission servers use the set's directory and lease clients:
    // every one of them has stopped before the set goes.
    if (servers != nullptr) {
      servers->WaitForRemoteMissionServersShutdown();
    }
    std::shared_ptr<ts::Client> dropped;
    {
      const core::MutexLock held(mu);
      dropped = std::move(set);
    }
  }

  static time::CallbackKey TimeSyncKeyOf(const Run* run) { return TimeSyncKey{run}; }
};

}  // namespace tarvo::kinds::spot
