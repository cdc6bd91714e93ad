#include "internal/dji/functions/system/debug.h"

#include <vector>
#include <string>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/dji/shared/whole_number.h"

namespace tarvo::dji::system {

namespace {

// The names of the steps' methods, joined with "+": "drone_open+cover_open".
std::string JoinMethods(const std::vector<debugAction>& steps) {
  std::string out;
  for (const debugAction& step : steps) {
    if (!out.empty()) {
      out += "+";
    }
    out += types::String(step.method);
  }
  return out;
}

// The event that reports the progress of a step, when it has one.
types::EventType EventOf(const debugAction& step) {
  return types::EventTypeFromString(types::String(step.method));
}

// Runs its operations, last added first, when it goes out of scope.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    for (auto it = ops_.rbegin(); it != ops_.rend(); ++it) {
      (*it)();
    }
  }
  void Add(std::function<void()> op) { ops_.push_back(std::move(op)); }

 private:
  std::vector<std::function<void()>> ops_;
};

}  // namespace

Status DebugProgress::Error() const {
  if (result_ != 0) {
    return jobs::ResultToError(result_);
  }
  switch (status_) {
    case jobs::Status::kPartiallyDone:
    case jobs::Status::kRejected:
    case jobs::Status::kFailed:
    case jobs::Status::kCanceled:
    case jobs::Status::kTimeout:
      return Fail("DJI reported job status: {}", jobs::String(status_));
    default:
      return Ok();
  }
}

bool DebugProgress::IsLast() const {
  switch (status_) {
    case jobs::Status::kPartiallyDone:
    case jobs::Status::kOk:
    case jobs::Status::kRejected:
    case jobs::Status::kFailed:
    case jobs::Status::kCanceled:
    case jobs::Status::kTimeout:
      return true;
    default:
      return false;
  }
}

std::string DebugProgress::Print() const {
  return fmt::format("status: {}; progress: {:3d}%", jobs::String(status_), percent_);
}

Result<shared::ProgressPtr> parseProgress(const messages::RawJson& data) {
  jobs::Result result = 0;
  jobs::Status status = jobs::Status::kUnknown;
  std::int64_t percent = 0;
  bool has_output = false;
  try {
    const nlohmann::json j = nlohmann::json::parse(data);
    if (!j.is_object()) {
      return Fail("json: cannot unmarshal {} into progress", j.type_name());
    }
    if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
      auto whole = shared::WholeNumber<jobs::Result>(*it);
      if (!whole) {
        return Fail("json: cannot unmarshal result: {}", whole.error().what());
      }
      result = *whole;
    }
    if (auto out = j.find("output"); out != j.end() && !out->is_null()) {
      if (!out->is_object()) {
        return Fail("json: cannot unmarshal {} into output", out->type_name());
      }
      has_output = true;
      if (auto st = out->find("status"); st != out->end() && !st->is_null()) {
        auto parsed = jobs::UnmarshalStatus(st->dump());
        if (!parsed) {
          return Fail(std::move(parsed.error()));
        }
        status = *parsed;
      }
      if (auto prg = out->find("progress"); prg != out->end() && !prg->is_null()) {
        if (!prg->is_object()) {
          return Fail("json: cannot unmarshal {} into progress", prg->type_name());
        }
        if (auto pc = prg->find("percent"); pc != prg->end() && !pc->is_null()) {
          if (!pc->is_number_integer()) {
            return Fail("json: cannot unmarshal {} into percent", pc->type_name());
          }
          auto whole = shared::WholeNumber<std::int64_t>(*pc);
          if (!whole) {
            return Fail("json: cannot unmarshal percent: {}", whole.error().what());
          }
          percent = *whole;
        }
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail("json: {}", canonical_json::BoundedErrorText(e.what()));
  }
  if (!has_output) {
    return Fail("no progress in event msg");
  }
  return shared::ProgressPtr(std::make_shared<DebugProgress>(result, status, percent));
}

DebugModes::DebugModes(logging::Logger log, std::shared_ptr<router::Router> router, Options options)
    : log_(std::move(log)), router_(std::move(router)), options_(options) {
  const core::MutexLock lock(eventsLock_);
  released_ = std::make_shared<Channel<int>>();
}

std::uint8_t DebugModes::Counter() {
  const core::MutexLock lock(debugModeLock_);
  return debugModeAutoCounter_;
}

bool DebugModes::ManualOverride() {
  const core::MutexLock lock(debugModeLock_);
  return debugModeManualOverride_;
}

Status DebugModes::enterDebugModeInternal(const Context& ctx) {
  log_.debug("entering debug mode...");
  if (auto r = router_->CallService(ctx, types::ServiceType::kDebugModeOpen, ""); !r) {
    return Fail(std::move(r.error()), "failed to enter debug mode");
  }
  log_.debug("debug mode entered");
  return Ok();
}

Status DebugModes::exitDebugModeInternal(const Context& ctx) {
  if (debugModeManualOverride_) {
    log_.debug("not exiting debug mode now because of manual override");
    return Ok();
  }
  if (debugModeAutoCounter_ != 0) {
    log_.debug("not exiting debug mode now because a debug task is still running");
    return Ok();
  }
  log_.debug("exiting debug mode...");
  if (auto r = router_->CallService(ctx, types::ServiceType::kDebugModeClose, ""); !r) {
    return Fail(std::move(r.error()), "failed to exit debug mode");
  }
  log_.debug("debug mode exited");
  return Ok();
}

Status DebugModes::enterDebugModeAuto(const Context& ctx) {
  log_.debug("enter debug mode (auto)");
  const core::MutexLock lock(debugModeLock_);
  // The counter is 8 bits wide: one more action would wrap it to 0 and let
  // the next exit leave debug mode under the running ones.
  if (debugModeAutoCounter_ == std::numeric_limits<std::uint8_t>::max()) {
    return Fail("too many debug actions running");
  }
  if (auto s = enterDebugModeInternal(ctx); !s) {
    return s;
  }
  ++debugModeAutoCounter_;
  return Ok();
}

Status DebugModes::exitDebugModeAuto(const Context& ctx) {
  log_.debug("exit debug mode (auto)");
  const core::MutexLock lock(debugModeLock_);
  if (debugModeAutoCounter_ > 0) {
    --debugModeAutoCounter_;
  }
  return exitDebugModeInternal(ctx);
}

Status DebugModes::EnterDebugMode(const Context& ctx) {
  log_.debug("enter debug mode (manual)");
  const core::MutexLock lock(debugModeLock_);
  if (auto s = enterDebugModeInternal(ctx); !s) {
    return s;
  }
  debugModeManualOverride_ = true;
  return Ok();
}

Status DebugModes::ExitDebugMode(const Context& ctx) {
  log_.debug("exit debug mode (manual)");
  const core::MutexLock lock(debugModeLock_);
  debugModeManualOverride_ = false;
  return exitDebugModeInternal(ctx);
}

Status DebugModes::acquireEvents(const Context& ctx, const std::set<types::EventType>& events) {
  if (events.empty()) {
    return Ok();
  }
  for (;;) {
    std::shared_ptr<Channel<int>> released;
    {
      const core::MutexLock lock(eventsLock_);
      bool busy = false;
      for (types::EventType e : events) {
        busy = busy || awaited_.contains(e);
      }
      if (!busy) {
        awaited_.insert(events.begin(), events.end());
        return Ok();
      }
      released = released_;
    }
    // A release closes the channel and so wakes every waiter.
    (void)released->receive(ctx);
    if (ctx.done()) {
      return ctx.status();
    }
  }
}

void DebugModes::releaseEvents(const std::set<types::EventType>& events) {
  if (events.empty()) {
    return;
  }
  std::shared_ptr<Channel<int>> released;
  {
    const core::MutexLock lock(eventsLock_);
    for (types::EventType e : events) {
      awaited_.erase(e);
    }
    released = std::exchange(released_, std::make_shared<Channel<int>>());
  }
  released->close();
}

Status DebugModes::runDebugActions(const Context& ctx, const shared::ProgressQueue& progress,
                                   std::chrono::steady_clock::duration timeout,
                                   const std::vector<debugAction>& steps) {
  const logging::Logger log = log_.with({{"method", JoinMethods(steps)}});
  log.info("running debug method...");

  std::set<types::EventType> events;
  for (const debugAction& step : steps) {
    if (const types::EventType e = EventOf(step); e != types::EventType::kUnknown) {
      events.insert(e);
    }
  }
  if (auto s = acquireEvents(ctx, events); !s) {
    return s;
  }
  // Declared first, so it runs last: the events are free again only once
  // this action's monitors have stopped.
  Deferred release;
  release.Add([this, &events] { releaseEvents(events); });

  if (auto s = enterDebugModeAuto(ctx); !s) {
    return s;
  }
  // The exit has a context of its own: a call that was cancelled or timed
  // out must still take the dock out of debug mode.
  Deferred exit;
  exit.Add([this] {
    auto [exit_ctx, cancel] = WithTimeout(Context::Background(), options_.ExitTimeout);
    (void)exitDebugModeAuto(exit_ctx);
    cancel();
  });

  Deferred monitors;
  for (const debugAction& step : steps) {
    messages::RawJson data;
    if (step.action) {
      try {
        data = nlohmann::json{{"action", *step.action}}.dump();
      } catch (const nlohmann::json::exception& e) {
        return Fail(Error(e.what()), "failed to marshal service data");
      }
    }
    auto results = std::make_shared<Channel<Status>>(0);
    const types::EventType event = EventOf(step);
    if (event != types::EventType::kUnknown) {
      auto stop = router_->MonitorDockProgressUpdate(
          ctx, {.Timeout = timeout, .Method = event, .Parse = parseProgress, .PrgCh = progress, .ResCh = results});
      if (!stop) {
        return Fail(std::move(stop.error()), "failed to listen for debug event");
      }
      monitors.Add(std::move(*stop));
    }
    if (auto r = router_->CallService(ctx, step.method, data); !r) {
      return Fail(std::move(r.error()));
    }
    if (event != types::EventType::kUnknown) {
      auto outcome = results->receive(ctx);
      if (!outcome) {
        return ctx.status();
      }
      if (!*outcome) {
        return *outcome;
      }
    }
  }
  log.info("debug method ran");
  return Ok();
}

}  // namespace tarvo::dji::system
