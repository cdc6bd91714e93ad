/*
 * Wakes a consumer when log lines can be taken, and routes a tenant logger's lines to the LogHook
 * of the current run. The consumer waits on the context from NotifyAvailable, takes a batch with
 * PopAvailable and may then hold off wake-ups with InhibitNotification. Run stores the line first
 * and takes entriesLock_ only when waiting_ is set. Code holding entriesLock_ may take the
 * buffer's own lock, never the other way round.
 */
#include "internal/shared/agent-status/log_hook.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "corelib/core/mutex.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::agent_status {

void to_json(nlohmann::json& j, const LogBatch& batch) {
  // Starting from an array makes an empty batch render as an empty list, not as null.
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& entry : batch.entries) {
    entries.push_back(*entry);
  }
  j = {{"entries", std::move(entries)}};
}

LogHook::LogHook(const Context& run) : run_(run) {}

LogHook::~LogHook() = default;

LogHook::Signal LogHook::NewSignal() {
  // Firing a signal means cancelling its context. That context descends from the background one,
  // so the end of run_ does not fire it.
  auto [ctx, fire] = WithCancel(Context::Background());
  return Signal{ctx, fire};
}

Context LogHook::Fired() {
  auto [ctx, fire] = WithCancel(Context::Background());
  fire();
  return ctx;
}

void LogHook::Run(const logging::Event& event, logging::Severity severity, std::string_view message) {
  if (run_.done()) {
    return;
  }
  buffer_->Run(event, severity, message);
  // The first line after a wait fires the signal and clears the flag, so the lines that follow
  // skip the lock until a consumer call sets it again.
  if (waiting_.load()) {
    core::MutexLock lock(entriesLock_);
    if (entriesAvailable_) {
      entriesAvailable_->fire();
      entriesAvailable_.reset();
    }
    waiting_ = false;
  }
}

void LogHook::endBackoff(std::vector<std::unique_ptr<core::Timer>>& gone) {
  if (inhibitCh_) {
    inhibitCh_->fire();
    inhibitCh_.reset();
  }
  gone.push_back(std::move(inhibitTimer_));
  // The default time point is the clock's epoch, which NotifyAvailable reads as no back-off.
  inhibitUntil_ = {};
}

void LogHook::armTimer(core::Timer::Clock::duration left) {
  auto timer = std::make_unique<core::Timer>();
  // The address identifies this timer in its callback. The caller holds entriesLock_ until
  // inhibitTimer_ is assigned below, so even a timer that fires at once compares against the new
  // value.
  const core::Timer* key = timer.get();
  std::weak_ptr<LogHook> weak = weak_from_this();
  timer->reset(left, [weak, key] {
    auto self = weak.lock();
    if (self == nullptr) {
      return;
    }
    core::MutexLock lock(self->entriesLock_);
    if (self->inhibitTimer_.get() != key) {
      return;  // replaced meanwhile
    }
    if (self->inhibitCh_) {
      self->inhibitCh_->fire();
      self->inhibitCh_.reset();
    }
    // The spent timer stays until the next arming lets go of it: a timer
    // is not destroyed from its own callback.
    self->inhibitUntil_ = {};
  });
  inhibitTimer_ = std::move(timer);
}

Context LogHook::NotifyAvailable() {
  std::vector<std::unique_ptr<core::Timer>> gone;  // released after the lock
  core::MutexLock lock(entriesLock_);
  const auto now = core::Timer::Clock::now();
  if (now < inhibitUntil_) {
    if (!inhibitCh_) {
      inhibitCh_ = NewSignal();
    }
    if (inhibitTimer_ == nullptr) {
      armTimer(inhibitUntil_ - now);
    }
    return inhibitCh_->ctx;
  }
  // Set before the size is read: a line stored after that read finds the flag set and fires the
  // signal, and a line stored earlier is counted. In the opposite order a line could slip between
  // the two and wake nobody.
  waiting_ = true;
  if (buffer_->Size() > 0) {
    // The flag stays set only if an unfired signal exists, since someone may still hold its
    // context.
    waiting_ = entriesAvailable_.has_value();
    return Fired();
  }
  if (!entriesAvailable_) {
    entriesAvailable_ = NewSignal();
  }
  return entriesAvailable_->ctx;
}

LogBatch LogHook::PopAvailable() {
  buffer_->RotateEntries();
  LogBatch batch{buffer_->PopEntries()};
  core::MutexLock lock(entriesLock_);
  // An unfired signal is kept, not replaced, because a waiter may hold its context and would
  // otherwise never be woken.
  if (!entriesAvailable_) {
    entriesAvailable_ = NewSignal();
  }
  waiting_ = true;
  return batch;
}

void LogHook::InhibitNotification(std::chrono::nanoseconds d) {
  std::vector<std::unique_ptr<core::Timer>> gone;  // released after the lock
  core::MutexLock lock(entriesLock_);
  const auto now = core::Timer::Clock::now();
  inhibitUntil_ = d > std::chrono::nanoseconds(0) ? now + d : now;
  // Restarting a back-off keeps the signal, so earlier waiters follow the new end: 10 s renewed
  // after 4 s with 5 s wakes them at 9 s.
  if (!inhibitCh_) {
    inhibitCh_ = NewSignal();
  }
  // Moving the old timer out also makes its late callback fail the key comparison, so it cannot
  // end the new back-off early.
  gone.push_back(std::move(inhibitTimer_));
  if (d <= std::chrono::nanoseconds(0)) {
    endBackoff(gone);
    return;
  }
  armTimer(d);
}

namespace {

// The one root hook of a tenant logger and the run it serves.
struct rootSlot {
  core::SharedMutex mu;
  std::weak_ptr<LogHook> current TARVO_GUARDED_BY(mu);
  std::size_t added = 0;  // guarded by the registry's lock below
};

struct attachedLogger {
  std::weak_ptr<tenant_logger::TenantLogger> logger;
  std::shared_ptr<rootSlot> slot;
};

core::Mutex& registryLock() {
  static core::Mutex mu;
  return mu;
}

std::vector<attachedLogger>& registry() TARVO_REQUIRES(registryLock()) {
  static std::vector<attachedLogger> all;
  return all;
}

// Compares ownership, not addresses, which also works for expired references and cannot confuse a
// new logger with a dead one at the same address.
bool sameLogger(const std::weak_ptr<tenant_logger::TenantLogger>& a,
                const std::shared_ptr<tenant_logger::TenantLogger>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

void AttachRunHook(const std::shared_ptr<tenant_logger::TenantLogger>& logger, const std::shared_ptr<LogHook>& hook) {
  if (logger == nullptr) {
    return;
  }
  std::shared_ptr<rootSlot> slot;
  {
    // Held across both the search and AddRootHook, so that two simultaneous calls for one logger
    // cannot each add a root hook.
    core::MutexLock lock(registryLock());
    auto& all = registry();
    std::erase_if(all, [](const attachedLogger& a) { return a.logger.expired(); });
    auto it = std::find_if(all.begin(), all.end(), [&](const attachedLogger& a) { return sameLogger(a.logger, logger); });
    if (it == all.end()) {
      slot = std::make_shared<rootSlot>();
      all.push_back({logger, slot});
      slot->added = 1;
      logger->AddRootHook([slot](const logging::Event& event, logging::Severity severity, std::string_view message) {
        std::shared_ptr<LogHook> run;
        {
          // The lock covers only the copy of the pointer. The shared pointer then keeps the run's
          // hook alive through the call, even if another run is attached meanwhile.
          core::ReaderLock l(slot->mu);
          run = slot->current.lock();
        }
        if (run != nullptr) {
          run->Run(event, severity, message);
        }
      });
    } else {
      slot = it->slot;
    }
  }
  core::WriterLock l(slot->mu);
  // A null hook empties the slot, and lines are dropped until the next attachment.
  slot->current = hook;
}

std::size_t AttachedRootHooks(const std::shared_ptr<tenant_logger::TenantLogger>& logger) {
  core::MutexLock lock(registryLock());
  std::size_t n = 0;
  for (const auto& a : registry()) {
    if (sameLogger(a.logger, logger)) {
      // Each slot counts 1 and a logger has one slot, so the sum is 1 after attaching, however
      // often, and 0 before.
      n += a.slot->added;
    }
  }
  return n;
}

std::string LogEntriesSchema(const types::ComponentName& component, std::string_view topic) {
  // Describes the JSON that to_json writes for a batch, so the two have to change together.
  const auto entry = schema::JsonObject()
                         .WithProperty("time", schema::JsonNum())
                         .WithProperty("level", schema::JsonString())
                         .WithProperty("message", schema::JsonString())
                         .WithProperty("fields", schema::JsonObject());
  const auto root = schema::JsonObject()
                        .WithKeyword("contentMediaType", "application/x.tarvo.logs+json")
                        .WithProperty("entries", schema::JsonArray<schema::JsonObject>().WithItems(entry));
  return schema::NewTelemetrySchema(component, topic, root)->Render();
}

}  // namespace tarvo::agent_status
