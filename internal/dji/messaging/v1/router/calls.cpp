// The calls the agent originates through the router: services, property
// sets, remote-control messages and progress monitors, and the matching of
// their replies.
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "corelib-shared/time/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/randomid/randomid.h"
#include "internal/dji/messaging/v1/router/router_imp.h"
#include "internal/dji/shared/payload_log.h"

namespace tarvo::dji::router::internal {
namespace {

// Removes a waiter on every way out of its call.
template <class Reply>
struct WaiterGuard {
  WaiterTable<Reply>& table;
  std::string tid;
  ~WaiterGuard() {
    const core::WriterLock lock(table.mu);
    table.waiters.erase(tid);
  }
};

template <class Reply>
Result<std::shared_ptr<Waiter<Reply>>> AddWaiter(WaiterTable<Reply>& table, const std::string& tid,
                                                 const Context& ctx) {
  const core::WriterLock lock(table.mu);
  if (table.waiters.contains(tid)) {
    return Fail("task id already in use");
  }
  auto w = std::make_shared<Waiter<Reply>>();
  w->ctx = ctx;
  table.waiters.emplace(tid, w);
  return w;
}

// Hands a reply to its waiter without blocking; false when the waiter
// already holds one.
template <class Reply>
bool HandOver(WaiterTable<Reply>& table, const std::string& tid, const std::shared_ptr<const Reply>& reply,
              bool& found) {
  std::shared_ptr<Waiter<Reply>> w;
  {
    const core::ReaderLock lock(table.mu);
    auto it = table.waiters.find(tid);
    if (it == table.waiters.end()) {
      found = false;
      return true;
    }
    w = it->second;
  }
  found = true;
  if (w->ctx.done()) {
    return true;
  }
  return w->replies.try_send(reply);
}

std::string PathText(const std::vector<std::string>& path) { return fmt::format("[{}]", fmt::join(path, " ")); }

// The time limit of a progress monitor, restarted by each progress event.
class ProgressMonitor {
 public:
  ProgressMonitor(const Context& parent, std::chrono::steady_clock::duration limit, logging::Logger log,
                  std::shared_ptr<Channel<Status>> res)
      : limit_(limit), log_(std::move(log)), res_(std::move(res)) {
    auto [ctx, cancel] = WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    watchdog_ = std::jthread([this] { RunWatchdog(); });
  }
  ~ProgressMonitor() { Stop(); }

  const Context& ctx() const { return ctx_; }
  void Restart() { restarts_.try_send(0); }
  void Stop() {
    cancel_();
    if (watchdog_.joinable() && watchdog_.get_id() != std::this_thread::get_id()) {
      watchdog_.join();
    }
  }

 private:
  void RunWatchdog() {
    while (!ctx_.done()) {
      auto [wait, cancel] = WithTimeout(ctx_, limit_);
      auto restarted = restarts_.receive(wait);
      cancel();
      if (ctx_.done()) {
        return;
      }
      if (restarted) {
        continue;
      }
      log_.warn("progress update timeout",
                {{"timeout", fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(limit_).count())}});
      if (res_) {
        res_->send(ctx_, Fail("progress update timeout"));
      }
      cancel_();
      return;
    }
  }

  const std::chrono::steady_clock::duration limit_;
  const logging::Logger log_;
  const std::shared_ptr<Channel<Status>> res_;
  Context ctx_;
  CancelFunc cancel_;
  Channel<int> restarts_{1};
  std::jthread watchdog_;
};

}  // namespace

Result<messages::Header> RouterImp::NewHeader(const std::string& gateway) {
  auto tid = randomid::NewUUID();
  if (!tid) {
    return Fail(std::move(tid.error()));
  }
  auto bid = randomid::NewUUID();
  if (!bid) {
    return Fail(std::move(bid.error()));
  }
  return messages::Header{.TaskID = *tid, .BusinessID = *bid, .Timestamp = NowMillis(), .GatewaySN = gateway};
}

Result<messages::RawJson> RouterImp::CallService(const Context& ctx, types::ServiceType method,
                                                 const messages::RawJson& data) {
  log_.debug("call service", {{"method", types::String(method)}});
  if (method == types::ServiceType::kUnknown) {
    return Fail("invalid service method");
  }
  auto dock = DockSn();
  if (!dock) {
    return Fail("dock not discovered yet");
  }
  messages::Service msg;
  auto header = NewHeader(*dock);
  if (!header) {
    return Fail(std::move(header.error()));
  }
  msg.header = std::move(*header);
  msg.Method = method;
  msg.Data = data.empty() ? std::string("null") : data;

  auto waiter = AddWaiter(service_waiters_, msg.header.TaskID, ctx);
  if (!waiter) {
    return Fail(waiter.error(), "error registering service reply channel");
  }
  WaiterGuard<messages::ServiceReply> guard{service_waiters_, msg.header.TaskID};

  auto payload = msg.Marshal();
  if (!payload) {
    return Fail(std::move(payload.error()));
  }
  if (auto s = Publish(ctx, types::BuildTopic(types::MessageType::kServices, *dock), *payload); !s) {
    return Fail(std::move(s.error()));
  }
  auto [wait, cancel] = WithTimeout(ctx, options_.ServiceTimeout);
  auto reply = (*waiter)->replies.receive(wait);
  cancel();
  if (!reply) {
    if (ctx.done()) {
      return Fail(ctx.status().error());
    }
    return Fail("service timed out while awaiting reply from dock");
  }
  if (auto s = jobs::ResultToError((*reply)->Data.Result); !s) {
    return Fail(s.error(), "service call failed");
  }
  return (*reply)->Data.Output;
}

void RouterImp::MatchServiceReply(const std::shared_ptr<messages::ServiceReply>& msg) {
  log_.debug("handling service reply", {{"TaskID", msg->header.TaskID}, {"method", types::String(msg->Method)}});
  bool found = false;
  if (!HandOver<messages::ServiceReply>(service_waiters_, msg->header.TaskID, msg, found)) {
    log_.warn("dropping duplicate service reply",
              {{"TaskID", msg->header.TaskID}, {"method", types::String(msg->Method)}});
  }
}

Status RouterImp::SetProperty(const Context& ctx, const messages::PropertySetData& data) {
  if (log_.enabled(logging::Severity::kDebug)) {
    log_.debug("setting property", {{"name", PathText(data.Name)},
                                    {"value", data.Value ? *data.Value : std::string("null")}});
  }
  if (data.Name.empty()) {
    return Fail("property name is nil");
  }
  if (!data.Value) {
    return Fail("property value is nil");
  }
  if (!AircraftSn()) {
    return Fail("aircraft not discovered yet");
  }
  auto dock = DockSn();
  if (!dock) {
    return Fail("dock not discovered yet");
  }
  messages::PropertySet msg;
  auto header = NewHeader(*dock);
  if (!header) {
    return Fail(std::move(header.error()));
  }
  msg.header = std::move(*header);
  msg.Data = data;

  auto waiter = AddWaiter(property_waiters_, msg.header.TaskID, ctx);
  if (!waiter) {
    return Fail(std::move(waiter.error()));
  }
  WaiterGuard<messages::PropertySetReply> guard{property_waiters_, msg.header.TaskID};

  auto payload = msg.Marshal();
  if (!payload) {
    return Fail(std::move(payload.error()));
  }
  if (auto s = Publish(ctx, types::BuildTopic(types::MessageType::kPropertySet, *dock), *payload); !s) {
    return Fail(std::move(s.error()));
  }
  auto reply = (*waiter)->replies.receive(ctx);
  if (!reply) {
    return Fail(ctx.status().error());
  }
  log_.debug("received property-set reply",
             {{"reply", fmt::format("{} {}", PathText((*reply)->Data.Name), (*reply)->Data.Result)}});
  if ((*reply)->Data.Name != data.Name) {
    return Fail("unexpected name in property-set reply; expected: {}, got: {}", PathText(data.Name),
                PathText((*reply)->Data.Name));
  }
  if (auto s = jobs::ResultToError((*reply)->Data.Result); !s) {
    return Fail(s.error(), "failed to set property");
  }
  return Ok();
}

void RouterImp::MatchPropertySetReply(const std::shared_ptr<messages::PropertySetReply>& msg) {
  log_.debug("handling property-set reply", {{"TaskID", msg->header.TaskID}});
  bool found = false;
  if (!HandOver<messages::PropertySetReply>(property_waiters_, msg->header.TaskID, msg, found)) {
    log_.warn("dropping duplicate property-set reply", {{"TaskID", msg->header.TaskID}});
  }
}

Status RouterImp::PublishDrc(const Context& ctx, types::DrcType method, std::int32_t seq,
                             const messages::RawJson& data) {
  log_.trace("publish drc down", {{"method", types::String(method)}});
  if (method == types::DrcType::kUnknown) {
    return Fail("invalid drc method");
  }
  auto dock = DockSn();
  if (!dock) {
    return Fail("dock not discovered yet");
  }
  messages::DrcDown msg;
  msg.Method = method;
  msg.Seq = seq;
  msg.Data = data.empty() ? std::string("null") : data;
  auto payload = msg.Marshal();
  if (!payload) {
    return Fail(std::move(payload.error()));
  }
  return Publish(ctx, types::BuildTopic(types::MessageType::kDrcDown, *dock), *payload);
}

Result<StopFunc> RouterImp::MonitorDockProgressUpdate(const Context& ctx, MonitorDockProgressUpdateParams params) {
  const logging::Logger log = log_.with({{"method", types::String(params.Method)}});
  log.trace("listening for progress event");
  const auto limit = params.Timeout > std::chrono::steady_clock::duration::zero() ? params.Timeout
                                                                                  : options_.ProgressTimeout;
  auto monitor = std::make_shared<ProgressMonitor>(ctx, limit, log, params.ResCh);

  auto id = randomid::NewUUID();
  if (!id) {
    monitor->Stop();
    return Fail(std::move(id.error()));
  }
  std::weak_ptr<ProgressMonitor> weak_monitor = monitor;
  auto callback = [weak_monitor, log, parse = params.Parse, prg = params.PrgCh,
                   res = params.ResCh](const messages::RawJson& data) {
    auto monitor = weak_monitor.lock();
    if (!monitor || monitor->ctx().done()) {
      return;
    }
    if (log.enabled(logging::Severity::kTrace)) {
      if (auto shown = shared::RedactForLog(data)) {
        log.trace("progress event received", {{"data", logging::RawJson{std::move(*shown)}}});
      }
    }
    monitor->Restart();
    if (!parse) {
      return;
    }
    auto progress = parse(data);
    if (!progress) {
      log.error("failed to parse event msg", {{"err", progress.error()}});
      return;
    }
    const shared::ProgressPtr prg_value = *progress;
    log.trace("event msg parsed", {{"prg", prg_value ? prg_value->Print() : std::string()}});
    if (prg) {
      log.trace("push progress update");
      if (!prg->send(monitor->ctx(), prg_value)) {
        return;
      }
      log.debug("progress update pushed");
    }
    if (prg_value && prg_value->IsLast()) {
      log.trace("this is the last progress update");
      if (res) {
        log.trace("push result");
        if (res->send(monitor->ctx(), prg_value->Error())) {
          log.debug("result pushed");
        }
      }
    }
  };
  if (auto s = SubscribeDockEvent(params.Method, *id, std::move(callback)); !s) {
    monitor->Stop();
    return Fail(std::move(s.error()));
  }
  std::weak_ptr<RouterImp> weak = weak_from_this();
  const types::EventType method = params.Method;
  return StopFunc([weak, monitor, method, id = *id] {
    if (auto self = weak.lock()) {
      (void)self->UnsubscribeDockEvent(method, id);
    }
    monitor->Stop();
  });
}

}  // namespace tarvo::dji::router::internal
