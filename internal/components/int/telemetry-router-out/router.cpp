#include "internal/components/int/telemetry-router-out/router.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/channel.h"
#include "corelib/core/timer.h"
#include "internal/components/int/telemetry-router-out/settings.h"

namespace tarvo::kinds::telemetry_router_out {
namespace {

using namespace std::chrono_literals;

// The endpoints for the log lines: every endpoint of the message, as a list.
std::string EndpointList(const std::vector<std::string>& endpoints) {
  return nlohmann::json(endpoints).dump();
}

// Offers the message to every sender with only its subscribed endpoints. The
// Subber answers for every sender and endpoint in one call; the senders are
// then offered their copies in the group's order.
void RouteToSenders(const Context& ctx, const types::TelemetryMessage& message, const logging::Logger& log) {
  const auto endpoints = message.Endpoints();
  auto subber = dependency::Get<types::Subber>(ctx);
  std::vector<std::shared_ptr<types::TelemetrySender>> senders;
  std::vector<std::string> uids;
  dependency::group::GetAll<types::TelemetrySender>(ctx)([&](const std::shared_ptr<types::TelemetrySender>& sender) {
    uids.push_back(sender->UID());
    senders.push_back(sender);
    return true;
  });
  if (senders.empty()) {
    return;
  }
  const std::vector<bool> subscribed = subber->AreSubscribed(endpoints, uids);
  for (std::size_t s = 0; s < senders.size(); ++s) {
    const std::string& uid = uids[s];
    types::TelemetryMessagePtr copy;
    for (std::size_t e = 0; e < endpoints.size(); ++e) {
      const std::string& endpoint = endpoints[e];
      if (subscribed[s * endpoints.size() + e]) {
        if (copy == nullptr) {
          copy = message.CloneWithoutEndpoints();
        }
        copy->AddEndpoint(endpoint);
      } else {
        log.trace("routing - skipping unsubscribed sender", {{"sender", uid}, {"endpoint", endpoint}});
      }
    }
    if (copy == nullptr) {
      continue;
    }
    if (auto sent = senders[s]->Send(copy); !sent) {
      log.warn("routing - failed to send message",
               {{"err", sent.error()}, {"sender", uid}, {"endpoints", logging::RawJson{EndpointList(endpoints)}}});
    } else if (log.enabled(logging::Severity::kTrace)) {
      log.trace("routing - sent message", {{"sender", uid}, {"endpoints", logging::RawJson{EndpointList(endpoints)}}});
    }
  }
}

}  // namespace

Router::Router()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().Logs("starting outward telemetry router...", "",
                                                                   "stopping outward telemetry router...",
                                                                   "stopped outward telemetry router")) {}

Router::~Router() {
  // Ends a run the adaptor did not stop (a component dropped while running).
  cancel_();
  StopPublisher();
  const core::MutexLock lock(run_mu_);
  run_.queue.reset();
}

Status Router::OnConfigure(const types::v1::ComponentConfig& config) {
  queueSize_ = 0;
  queueItemSize_ = 0;
  queueTimeout_ = 0ns;
  const nlohmann::json none;
  const Settings settings = ReadSettings(config.Settings ? *config.Settings : none, Log);
  if (!settings.name.empty()) {
    SetInstanceName(settings.name);
  }
  if (settings.queueSize >= 0) {
    queueSize_ = static_cast<std::uint64_t>(settings.queueSize);
    queueItemSize_ = 1;
  }
  queueTimeout_ = settings.queueTimeout;
  return Ok();
}

Status Router::OnStart(const Context& ctx) {
  auto stats = std::make_shared<Stats>();
  auto [run_ctx, cancel] = WithCancel(ctx);
  std::shared_ptr<job_queue::JobQueue> queue =
      job_queue::New(queueSize_, {job_queue::WithLogger(Log), job_queue::WithOnSizeExceeded([stats] {
                                    stats->AddDropDueToQueueFull();
                                  })});
  queue->Run(run_ctx);
  {
    const core::MutexLock lock(run_mu_);
    stats_ = stats;
    run_ = Run{stats, queue};
  }
  cancel_ = cancel;
  // Running from here on, so that a message routed once Start has returned
  // is queued.
  SetState(types::v1::ComponentStarted);
  Log.debug("started outward telemetry router");
  // The counters are published every second from here on, at the moments
  // every 1 s status ticker of the agent shares (the first within a second
  // of the start), on the timer thread: a publication takes a
  // snapshot and posts it into the instrumentation's inbox, a short step.
  // The ticker ends with the run's context.
  StopPublisher();
  publisher_ = std::make_unique<Ticker>(1s, [stats, run_ctx = run_ctx] {
    stats->Publish(*dependency::Get<instrumentation::Instrumentation>(run_ctx));
  }, Ticker::Phase::kShared);
  stopPublisher_ = run_ctx.on_cancel([publisher = publisher_.get()] { publisher->stop(); });
  return Ok();
}

void Router::StopPublisher() {
  // Unregistering waits for a stop in progress on another thread.
  stopPublisher_.reset();
  publisher_.reset();
}

void Router::OnStop() {
  // Ending the run context makes the queue refuse puts and its worker stop
  // after the job in progress; waiting messages are abandoned uncounted.
  cancel_();
  StopPublisher();
  std::shared_ptr<job_queue::JobQueue> queue;
  {
    const core::MutexLock lock(run_mu_);
    queue = std::move(run_.queue);
    run_ = Run{};
    stats_ = std::make_shared<Stats>();
  }
  queue.reset();  // joins the worker unless a RouteMessage still holds it
}

void Router::RouteMessage(types::TelemetryMessagePtr message) {
  if (message == nullptr) {
    Log.debug("won't route; received nil message");
    return;
  }
  if (State() != types::v1::ComponentStarted) {
    Log.debug("can't route; component not started");
    return;
  }
  Run run;
  {
    const core::MutexLock lock(run_mu_);
    run = run_;
  }
  if (run.queue == nullptr) {
    Log.debug("can't route; component not started");
    return;
  }
  auto stats = run.stats;
  auto log = Log;
  std::vector<job_queue::WorkItemOption> options{job_queue::WithWorkItemLogger(Log)};
  if (queueTimeout_ > 0ns) {
    options.push_back(job_queue::WithTimeout(queueTimeout_, {[stats] { stats->AddDropDueToTimeout(); }}));
  }
  auto item = job_queue::NewWorkItem(
      [message = std::move(message), stats, log](const Context& ctx) {
        RouteToSenders(ctx, *message, log);
        stats->AddDequeued();
      },
      queueItemSize_, std::move(options));
  if (item == nullptr) {
    return;
  }
  if (!run.queue->In().send(std::move(item))) {
    Log.debug("can't route; component not started");
    return;
  }
  stats->AddQueued();
}

StatsData Router::Counters() const {
  const core::MutexLock lock(run_mu_);
  return stats_->Peek();
}

}  // namespace tarvo::kinds::telemetry_router_out
