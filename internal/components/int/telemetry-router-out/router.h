// The outward telemetry router: the one entry of telemetry into the uplink.
//
// Every telemetry source hands its finished messages to RouteMessage, which
// only queues them. The queue's single worker offers each message, one
// sender after another, to every member of the TelemetrySender group, with a
// copy holding only the endpoints the Subber reports subscribed for that
// sender's UID; a sender with none is not called. Senders subscribed to the
// same endpoints of a message share one copy: a sender only reads what it is
// sent. Messages of a burst (closer together than kBurstWakeWindow) wake the
// worker once per window, not once each. The counters are published to the
// instrumentation once a second.
//
// The worker looks the Subber and the sender group up once per run, and
// keeps the members with their UIDs while the group's membership count
// stands: a sender that joined or left before a message is routed is
// honoured for that message. The Subber is asked for every message.
//
// A message that arrives while the router is not running is dropped (debug
// "can't route; component not started"); so is one whose put races Stop:
// the queue refuses puts once its context has ended, and RouteMessage never
// waits for routing or for a sender.
//
// A sender that fails message after message is logged once per
// kSendFailureLogPeriod, with the number of failures since its last line;
// its next success ends the episode.
//
// The instrumentation is looked up in the run context's registry at every
// publication. Nothing of the router outlives its run that holds a context
// carrying the registry: the registry's proxy holds the router, and such a
// reference back would keep both alive for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "corelib/job-queue/job_queue.h"
#include "internal/components/int/telemetry-router-out/stats.h"

namespace tarvo::kinds::telemetry_router_out {

inline constexpr const char* kKind = "telemetry-router-out";
inline constexpr std::chrono::seconds kSendFailureLogPeriod{10};
// Messages that come closer together than this wake the worker once per
// this span instead of once each; each waits at most this much longer.
inline constexpr std::chrono::microseconds kBurstWakeWindow{500};

class Routing;

class Router final : public types::v1::LifecycleComponent, public types::OutwardTelemetryRouter {
 public:
  Router();
  ~Router() override;

  void OutwardRouter() override {}
  void RouteMessage(types::TelemetryMessagePtr message) override;

  // The counters of the current run (zero while stopped).
  StatsData Counters() const;
  // The configured bounds: the queue's maximum (0 when unbounded), the size
  // charged per message (1 when "queueSize" is set, else 0) and the deadline
  // span (0: none).
  std::uint64_t QueueSize() const { return queueSize_; }
  std::uint64_t QueueItemSize() const { return queueItemSize_; }
  std::chrono::nanoseconds QueueTimeout() const { return queueTimeout_; }

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  // One run: what Start makes and Stop ends.
  struct Run {
    std::shared_ptr<Stats> stats;
    std::shared_ptr<job_queue::JobQueue> queue;
    std::shared_ptr<Routing> routing;  // used by the queue's worker alone
  };

  std::uint64_t queueSize_ = 0;
  std::uint64_t queueItemSize_ = 0;
  std::chrono::nanoseconds queueTimeout_{0};

  mutable core::Mutex run_mu_;  // guards run_ and the swaps of stats_
  Run run_ TARVO_GUARDED_BY(run_mu_);
  std::shared_ptr<Stats> stats_ TARVO_GUARDED_BY(run_mu_) = std::make_shared<Stats>();
  CancelFunc cancel_;
  // The publication of the run's counters every second, and its end with
  // the run's context.
  std::unique_ptr<Ticker> publisher_;
  CancelCallback stopPublisher_;

  void StopPublisher();
};

}  // namespace tarvo::kinds::telemetry_router_out
