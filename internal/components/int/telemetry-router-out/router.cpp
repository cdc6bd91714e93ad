#include "internal/components/int/telemetry-router-out/router.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/core/clock.h"
#include "corelib/core/fatal.h"
#include "corelib/core/timer.h"
#include "internal/components/int/telemetry-router-out/settings.h"

namespace tarvo::kinds::telemetry_router_out {
namespace {

using namespace std::chrono_literals;

// The endpoints for the log lines: every endpoint of the message, as a list.
// A producer may name an endpoint after outside bytes: a stray byte is logged
// as U+FFFD.
std::string EndpointList(const std::vector<std::string>& endpoints) {
  return canonical_json::LenientDump(nlohmann::json(endpoints));
}

}  // namespace

// What the worker of one run keeps between messages. Only that worker uses
// it, one message at a time, so nothing here is locked.
class Routing {
 public:
  explicit Routing(std::shared_ptr<Stats> stats) : stats(std::move(stats)) {}

  // Offers the message to every sender with only its subscribed endpoints.
  // The Subber answers for every sender and endpoint in one call; the
  // senders are then offered their copies in the group's order.
  void Route(const Context& ctx, const types::TelemetryMessage& message, const logging::Logger& log);

  const std::shared_ptr<Stats> stats;

 private:
  // The members as the group holds them now, and their UIDs.
  void Refresh(const Context& ctx, std::uint64_t version);

  std::shared_ptr<types::Subber> subber_;
  std::shared_ptr<dependency::group::Group<types::TelemetrySender>> group_;
  bool known_ = false;
  std::uint64_t version_ = 0;  // the membership count members_ was read at
  // Held weakly: a sender that leaves the group is let go of at once.
  std::vector<std::weak_ptr<types::TelemetrySender>> members_;
  std::vector<std::string> uids_;
  // Per message, kept for their capacity.
  std::vector<std::shared_ptr<types::TelemetrySender>> senders_;
  std::vector<types::TelemetryMessagePtr> copies_;
  // The senders whose last Send failed, by UID: when that was last logged,
  // and the failures since.
  struct Failures {
    core::SteadyClock::time_point logged;
    std::uint64_t unlogged = 0;
  };
  std::map<std::string, Failures> failing_;
};

void Routing::Refresh(const Context& ctx, std::uint64_t version) {
  members_.clear();
  uids_.clear();
  group_->All(ctx)([&](const std::shared_ptr<types::TelemetrySender>& sender) {
    uids_.push_back(sender->UID());
    members_.push_back(sender);
    return true;
  });
  version_ = version;
  known_ = true;
}

void Routing::Route(const Context& ctx, const types::TelemetryMessage& message, const logging::Logger& log) {
  if (group_ == nullptr) {
    subber_ = dependency::Get<types::Subber>(ctx);
    auto registry = dependency::FromContext(ctx);
    group_ = registry ? dependency::GetFromRegistry<dependency::group::Group<types::TelemetrySender>>(*registry)
                      : nullptr;
    if (group_ == nullptr) {
      core::Fatal(dependency::kGetAllFailure);
    }
  }
  if (ctx.done()) {
    return;
  }
  // Read before the traversal it may cause: a change after the read moves
  // the count again and is taken up by the next message.
  if (const std::uint64_t version = group_->Version(); !known_ || version != version_) {
    Refresh(ctx, version);
  }
  if (members_.empty()) {
    return;
  }
  const auto endpoints = message.Endpoints();
  const std::size_t n = endpoints.size();
  const std::vector<bool> subscribed = subber_->AreSubscribed(endpoints, uids_);
  senders_.clear();
  copies_.assign(members_.size(), nullptr);
  for (std::size_t s = 0; s < members_.size(); ++s) {
    senders_.push_back(members_[s].lock());  // null: it left meanwhile
  }
  for (std::size_t s = 0; s < senders_.size(); ++s) {
    if (senders_[s] == nullptr) {
      continue;
    }
    const std::string& uid = uids_[s];
    bool any = false;
    for (std::size_t e = 0; e < n; ++e) {
      if (subscribed[s * n + e]) {
        any = true;
      } else {
        log.trace("routing - skipping unsubscribed sender", {{"sender", uid}, {"endpoint", endpoints[e]}});
      }
    }
    if (!any) {
      continue;
    }
    // An earlier sender's copy when it holds the same endpoints.
    for (std::size_t t = 0; t < s && copies_[s] == nullptr; ++t) {
      if (copies_[t] != nullptr &&
          std::equal(subscribed.begin() + static_cast<std::ptrdiff_t>(t * n),
                     subscribed.begin() + static_cast<std::ptrdiff_t>((t + 1) * n),
                     subscribed.begin() + static_cast<std::ptrdiff_t>(s * n))) {
        copies_[s] = copies_[t];
      }
    }
    if (copies_[s] == nullptr) {
      copies_[s] = message.CloneWithoutEndpoints();
      for (std::size_t e = 0; e < n; ++e) {
        if (subscribed[s * n + e]) {
          copies_[s]->AddEndpoint(endpoints[e]);
        }
      }
    }
    if (auto sent = senders_[s]->Send(copies_[s]); !sent) {
      const auto now = core::SteadyClock::now();
      auto [failing, first] = failing_.try_emplace(uid);
      if (!first && now - failing->second.logged < kSendFailureLogPeriod) {
        ++failing->second.unlogged;
        continue;
      }
      const std::uint64_t unlogged = failing->second.unlogged;
      failing->second = {now, 0};
      const logging::RawJson list{EndpointList(endpoints)};
      if (unlogged > 0) {
        log.warn("routing - failed to send message",
                 {{"err", sent.error()}, {"sender", uid}, {"endpoints", list}, {"unlogged", unlogged}});
      } else {
        log.warn("routing - failed to send message", {{"err", sent.error()}, {"sender", uid}, {"endpoints", list}});
      }
      continue;
    }
    if (!failing_.empty()) {
      failing_.erase(uid);
    }
    if (log.enabled(logging::Severity::kTrace)) {
      log.trace("routing - sent message", {{"sender", uid}, {"endpoints", logging::RawJson{EndpointList(endpoints)}}});
    }
  }
  // Nothing of this message outlives its routing here.
  senders_.clear();
  copies_.clear();
}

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
  // A source that sends in bursts (a ROS topic's messages back to back)
  // wakes the worker a few times per burst, not once per message: each wake
  // would take the processor of the source's own task.
  std::shared_ptr<job_queue::JobQueue> queue = job_queue::New(
      queueSize_, {job_queue::WithLogger(Log),
                   job_queue::WithOnSizeExceeded([stats] { stats->AddDropDueToQueueFull(); }),
                   job_queue::WithBatchedWakes(kBurstWakeWindow)});
  queue->Run(run_ctx);
  {
    const core::MutexLock lock(run_mu_);
    stats_ = stats;
    run_ = Run{stats, queue, std::make_shared<Routing>(stats)};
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
  auto& stats = run.stats;
  // The item's logger only tells of a failed deadline: without one there is
  // nothing for it to log.
  std::vector<job_queue::WorkItemOption> options;
  if (queueTimeout_ > 0ns) {
    options.push_back(job_queue::WithWorkItemLogger(Log));
    options.push_back(job_queue::WithTimeout(queueTimeout_, {[stats] { stats->AddDropDueToTimeout(); }}));
  }
  auto item = job_queue::NewWorkItem(
      [message = std::move(message), routing = run.routing, log = Log](const Context& ctx) {
        routing->Route(ctx, *message, log);
        routing->stats->AddDequeued();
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
